// Test support of the command queue and the connection server
// (rpc_test_server.h).
#include "rpc_test_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace rpc_test {

// Gives tests both ends of a command exchange and measures of the process around it. The executor
// notes what arrives before the real queue handles it; a client frames a request, sends it over
// loopback TCP, cuts the reply stream into frames and reduces one to its return value and result.
// The recorded lists are shared with the test's thread under one lock, the channel and preset
// answer as atomics. Memory and thread figures come from /proc.
uint32_t RecordingExecutor::AddRPCCommand(CEcatPipe& pipe) {
  if (recordFrames) {
    std::lock_guard<std::mutex> guard(lock_);
    framesPerCall_.push_back(pipe.GetFrameCount());
  }
  lastChannel.store(pipe.GetChannelId());
  return CRPCExecutor::AddRPCCommand(pipe);
}

uint32_t RecordingExecutor::PreProcessCommand(CRPCCommand&) { return preProcessAnswer.load(); }

uint32_t RecordingExecutor::HandleCommand(uint32_t code, CRPCCommand&, _ECAT_VALUE& result, _ECAT_VALUE*) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    handled_.push_back(code);
  }
  if (code != 43) return 0;
  result.value = 0x43;
  return 43;
}

// Hands out a copy made under the lock, so a test can look while commands still run.
std::vector<uint32_t> RecordingExecutor::Handled() {
  std::lock_guard<std::mutex> guard(lock_);
  return handled_;
}

std::vector<uint32_t> RecordingExecutor::FramesPerCall() {
  std::lock_guard<std::mutex> guard(lock_);
  return framesPerCall_;
}

RpcTestRequest MakeRequest(uint32_t code, bool master, uint32_t codeType, const void* bytes, uint32_t byteCount) {
  RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, codeType, kRpcDirIn, code);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, 0x5555);
  if (master) request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, code == 0 ? kRpcDirOut : kRpcDirIn, 1);
  // The ids are fixed: the bytes stay at custom parameter 3 even when the master index at 2 is
  // left out.
  if (bytes != nullptr) request.AddArray(kRpcIdCustom + 3, kRpcTypeBytes, kRpcDirIn, bytes, byteCount);
  // Frame() uses this same id as the frame's tag, so a test can match an answer's tag to its
  // request.
  return {request.Frame(), request.command.GetId()};
}

// The frame must hold at least its header: the body size is an unsigned difference and would wrap
// for a shorter one.
std::unique_ptr<CRPCCommand> ReceivedCommand(const std::vector<uint8_t>& frame) {
  auto command = std::make_unique<CRPCCommand>();
  CEcatBlob* blob = CEcatBlob::FromBytes(frame.data() + kPipeHeaderSize,
                                         static_cast<uint32_t>(frame.size() - kPipeHeaderSize));
  command->SetRcvData(blob);
  blob->Release();
  command->RcvList().DeSerializeData();
  return command;
}

RpcTcpClient::RpcTcpClient(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

RpcTcpClient::~RpcTcpClient() { Close(); }

void RpcTcpClient::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a second call, such as the destructor's after an explicit Close(), do nothing.
  fd_ = -1;
  connected_ = false;
}

bool RpcTcpClient::Send(const void* bytes, size_t length) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  while (length != 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the test program. One call may take only part of the bytes, hence the loop.
    const ssize_t sent = send(fd_, from, length, MSG_NOSIGNAL);
    if (sent <= 0) {
      closed_ = true;
      return false;
    }
    from += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

bool RpcTcpClient::Next(RpcFrame* frame, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Frames already buffered are returned without touching the socket: one recv can bring several,
  // and the rest wait in the reader for later calls.
  while (!reader_.Next(frame)) {
    if (std::chrono::steady_clock::now() > until) return false;
    pollfd waiting{fd_, POLLIN, 0};
    // The 100 ms slices bring a quiet connection back to the deadline check, so a time-out is
    // noticed at most about one slice late.
    if (poll(&waiting, 1, 100) <= 0) continue;
    uint8_t buffer[65536];
    const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    reader_.Feed(buffer, static_cast<size_t>(got));
  }
  return true;
}

bool RpcTcpClient::WaitClosed(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    uint8_t buffer[65536];
    // Data still arriving is thrown away, not given to the reader; end of stream and a read error
    // both count as closed.
    if (recv(fd_, buffer, sizeof(buffer), 0) <= 0) return true;
  }
  return false;
}

long ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(statm);
  // statm counts in pages: with 4096-byte pages, 256 resident pages give 256 * 4 = 1024 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

ThreadWatch::ThreadWatch(const char* name) {
  if (name == nullptr) {
    // thread-self is resolved at the open, so the descriptors stay with the thread that made this
    // object, even if another one calls Read().
    schedstat_ = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    status_ = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
    return;
  }
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + task->d_name + "/";
    FILE* comm = fopen((dir + "comm").c_str(), "r");
    if (comm == nullptr) continue;  // ended meanwhile
    char line[64] = {};
    const bool read = fgets(line, sizeof line, comm) != nullptr;
    fclose(comm);
    // comm ends in a newline, which would defeat the whole-name comparison below. The first thread
    // with the name is taken.
    line[strcspn(line, "\n")] = '\0';
    if (!read || strcmp(line, name) != 0) continue;
    schedstat_ = open((dir + "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    status_ = open((dir + "status").c_str(), O_RDONLY | O_CLOEXEC);
    break;
  }
  closedir(tasks);
}

ThreadWatch::~ThreadWatch() {
  if (schedstat_ >= 0) close(schedstat_);
  if (status_ >= 0) close(status_);
}

bool ThreadWatch::Read(Reading* reading) const {
  if (!Found()) return false;
  // "run-ns wait-ns timeslices" and the status lines: read afresh at offset 0.
  char text[4096];
  ssize_t got = pread(schedstat_, text, sizeof text - 1, 0);
  if (got <= 0) return false;
  text[got] = '\0';
  unsigned long long runNs = 0, waitNs = 0;
  if (sscanf(text, "%llu %llu", &runNs, &waitNs) != 2) return false;
  got = pread(status_, text, sizeof text - 1, 0);
  if (got <= 0) return false;
  text[got] = '\0';
  // The leading newline ties the match to a line's start; without it the text would also be found
  // inside nonvoluntary_ctxt_switches.
  const char* line = strstr(text, "\nvoluntary_ctxt_switches:");
  unsigned long long sleeps = 0;
  if (line == nullptr || sscanf(line + 1, "voluntary_ctxt_switches: %llu", &sleeps) != 1) return false;
  // Filled in only once both files have parsed, so a failed read leaves the caller's earlier
  // reading intact. 1500000000 ns becomes 1.5 s.
  reading->cpuSeconds = static_cast<double>(runNs) / 1e9;
  reading->waitSeconds = static_cast<double>(waitNs) / 1e9;
  reading->sleeps = sleeps;
  return true;
}

bool ReadAnswer(const RpcFrame& frame, RpcAnswer* answer) {
  CRPCCommand response;
  if (!RpcReadResponse(response, frame)) return false;
  const _ECAT_VALUE* returned = response.GetRcvCmdRetValue();
  // An empty response body has no return value and ends here, with the answer untouched.
  if (returned == nullptr) return false;
  answer->tag = frame.tag;
  answer->returned = returned->value;
  const _ECAT_VALUE* result = response.GetRcvCustomParam(1);
  // Tells a response without a result from one whose result is 0, as both leave 0 in the result
  // field.
  answer->hasResult = result != nullptr;
  answer->result = result != nullptr ? result->value : 0;
  return true;
}

}  // namespace rpc_test
