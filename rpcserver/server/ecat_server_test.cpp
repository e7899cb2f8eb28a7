// The connection server on loopback with the command queue and the test job
// thread; clients written here, hostile ones included.
#include "server/ecat_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ecatmqel/ecat_result.h"
#include "gateway/ecat_over_udp.h"
#include "qel_test_support/ecat_netns.h"
#include "rpc_job_thread.h"
#include "rpc_test_server.h"

namespace {

using rpc_test::MakeRequest;
using rpc_test::ReadAnswer;
using rpc_test::RecordingExecutor;
using rpc_test::RpcAnswer;
using rpc_test::RpcFrame;
using rpc_test::RpcTcpClient;
using rpc_test::ThreadWatch;

std::string g_outsideNamespace;

// Waits for a condition another thread makes true; the bound only a hang
// exceeds.
template <typename Test>
bool WaitUntil(Test test, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!test()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A listening socket that keeps a port busy.
struct BusyPort {
  explicit BusyPort(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ok = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 1) == 0;
  }
  ~BusyPort() { close(fd); }
  int fd;
  bool ok;
};

// Resident memory in bytes.
size_t ResidentBytes() {
  FILE* statm = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  unsigned long resident = 0;
  if (statm != nullptr) {
    if (fscanf(statm, "%lu %lu", &pages, &resident) != 2) resident = 0;
    fclose(statm);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The gateway's slot: records which channels' bytes reached it and takes
// them.
class RecordingGateway : public CEcatOverTCPUDPHandler {
 public:
  explicit RecordingGateway(uint16_t port) : port_(port) {}
  uint32_t ProcessInputData(uint32_t channelId, uint32_t bytesWaiting, uint8_t datagram) override {
    std::vector<uint8_t> bytes(bytesWaiting);
    if (reactor_ == nullptr || reactor_->GetData(channelId, bytes.data(), bytesWaiting) != kFsOk) return 0;
    (datagram != 0 ? datagramBytes : streamBytes).fetch_add(bytesWaiting);
    return 1;
  }
  void SetSocketThread(CSocketThread* socketThread) override { reactor_ = socketThread; }
  uint32_t GetPort() override { return port_; }

  std::atomic<uint32_t> streamBytes{0};
  std::atomic<uint32_t> datagramBytes{0};

 private:
  CSocketThread* reactor_ = nullptr;
  const uint16_t port_;
};

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    job_.Stop();
    server_.Stop();
  }
  // Starts the server on a free port with the executor as its sink, and the
  // job thread.
  void StartServing() {
    server_.SetCommandSink(&executor_);
    server_.SetPort(rpc_test::FreeTcpPort());
    ASSERT_EQ(server_.Start(), 0);
    job_.Start();
  }
  // One round trip: the answer of a request of code 7.
  bool RoundTrip(RpcTcpClient& client, RpcAnswer* answer) {
    const auto request = MakeRequest(7);
    RpcFrame frame;
    return client.Send(request.frame) && client.Next(&frame) && ReadAnswer(frame, answer) &&
           answer->tag == request.id;
  }

  RecordingExecutor executor_;
  CEcatServer server_;
  rpc_test::RpcJobThread job_{executor_, server_};
};

TEST_F(ServerTest, PortSearch) {
  EXPECT_EQ(server_.GetPort(), kRpcDefaultPort);
  server_.SetPort(0);
  EXPECT_EQ(server_.Start(), -1) << "port 0: no service";
  EXPECT_EQ(server_.PipeCount(), 0u);
  EXPECT_EQ(server_.SetBindAddress("localhost"), -1) << "addresses only";
  ASSERT_EQ(server_.SetBindAddress("127.0.0.1"), 0);

  if (!g_outsideNamespace.empty()) GTEST_SKIP() << "fixed ports need a private namespace: " << g_outsideNamespace;
  {
    BusyPort busy(5000);
    ASSERT_TRUE(busy.ok);
    EXPECT_EQ(server_.Restart(5000), 0);
    EXPECT_EQ(server_.GetPort(), 5001) << "the next port";
    EXPECT_EQ(server_.Start(), -1) << "runs already";
    RpcTcpClient client(5001);
    EXPECT_TRUE(client.Connected());
  }
  {
    BusyPort busy(65535);
    ASSERT_TRUE(busy.ok);
    EXPECT_EQ(server_.Restart(65535), 0);
    EXPECT_EQ(server_.GetPort(), 1) << "65535 is followed by 1";
  }
}

TEST_F(ServerTest, RefusedWakeUpSocketLeavesNoReactor) {
  server_.SetPort(rpc_test::FreeTcpPort());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // No descriptor left for the wake-up socket.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const int32_t refused = server_.Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(refused, static_cast<int32_t>(ECAT_E_NOMEMORY));
  EXPECT_EQ(server_.Start(), 0) << "no reactor was left behind";
}

// Many clients connecting under a descriptor limit, from a child process
// (whose own limit is raised): past the cap each is closed at once; with no
// descriptor left the listener rests instead of spinning the reactor; the
// established connection is served throughout.
TEST_F(ServerTest, ConnectionsPastTheCapOrTheDescriptorsLeft) {
  StartServing();
  RpcTcpClient established(server_.GetPort());
  RpcAnswer answer;
  ASSERT_TRUE(RoundTrip(established, &answer));
  // What a resting reactor may use: a little without sleeping (the passes
  // that answer the established client), and per sleep a pass over its
  // channels: 0.1-0.8 ms under the sanitizers on a busy machine. A spin
  // hardly ever sleeps, however small its share of a processor.
  constexpr double kCpuAlone = 0.01;
  constexpr double kCpuPerSleep = 0.002;
  // Opened before the limit is lowered: read with no descriptor left.
  const ThreadWatch reactor(kFsThreadName);
  ASSERT_TRUE(reactor.Found());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Row {
    const char* name;
    rlim_t limit;  // 0: 4 descriptors above the lowest free one
    int clients;
    bool cappedCloses;  // every client past the cap is closed by the server
  } const rows[] = {
      {"limit 1024, 1100 clients", 1024, 1100, true},
      {"4 descriptors left, 64 clients", 0, 64, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < static_cast<rlim_t>(row.clients + 64)) {
      GTEST_SKIP() << "hard descriptor limit " << saved.rlim_max;
    }
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const uint16_t port = server_.GetPort();
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    // The server's limit from before the first client connects.
    rlimit limited = saved;
    limited.rlim_cur = row.limit != 0 ? row.limit : static_cast<rlim_t>(lowest + 4);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Plain system calls only: the parent has threads.
      close(ready[0]);
      close(done[1]);
      rlimit raised = saved;
      raised.rlim_cur = saved.rlim_max;
      setrlimit(RLIMIT_NOFILE, &raised);
      std::vector<int> sockets;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int pastTheCap = row.clients - static_cast<int>(kRpcMaxConnections);
      const auto closedNow = [&] {
        int closed = 0;
        for (int fd : sockets) {
          uint8_t got;
          const ssize_t n = recv(fd, &got, 1, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
        }
        return closed;
      };
      // Waits (at most 30 s) until the server has closed at least wanted.
      const auto closedAtLeast = [&](int wanted) {
        int closed = closedNow();
        for (int pass = 0; pass < 300 && closed < wanted; ++pass) {
          const timespec pause{0, 100000000};
          nanosleep(&pause, nullptr);
          closed = closedNow();
        }
        return closed;
      };
      for (int i = 0; i < row.clients; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) _exit(2);
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        sockets.push_back(fd);
        // In groups within the listen backlog, a group on once the server
        // has taken most of the last ones (however slowly a busy machine
        // lets it): a handshake the kernel answers past a full backlog
        // leaves a client connected to nothing, or its SYN is sent again
        // seconds later.
        if (i % 32 == 31) {
          const timespec pause{0, 30000000};
          nanosleep(&pause, nullptr);
          if (row.cappedCloses) closedAtLeast(i + 1 - static_cast<int>(kRpcMaxConnections) - 64);
        }
      }
      // The parent measures once the server has had what there is to take:
      // the connections past the cap taken and closed (a busy machine only
      // delays that), or, with no descriptor left, the backlog waiting.
      if (row.cappedCloses) closedAtLeast(pastTheCap);
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(3);
      (void)read(done[0], &byte, 1);  // the parent's measurement is over
      const int closed = row.cappedCloses ? closedAtLeast(pastTheCap) : closedNow();
      _exit(write(ready[1], &closed, sizeof closed) == sizeof closed ? 0 : 4);
    }
    close(ready[1]);
    close(done[0]);
    // The established connection stays in use meanwhile, so that it is never
    // the idle one a new client may take the place of.
    bool served = true;
    for (pollfd waiting{ready[0], POLLIN, 0}; poll(&waiting, 1, 1000) == 0;)
      served = RoundTrip(established, &answer) && served;
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // One second of the reactor thread with the backlog taken or waiting: a
    // reactor that spins on its listener or on EMFILE runs without sleeping,
    // one that rests sleeps in every select() it passes idle. So processor
    // time is held against its sleeps, not against the second: on a busy
    // machine a spinning thread may get a small share of a processor, and a
    // resting one's passes cost more (a stall of the machine shrinks both).
    ThreadWatch::Reading before, after;
    ASSERT_TRUE(reactor.Read(&before));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
      served = RoundTrip(established, &answer) && served;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(reactor.Read(&after));
    const double cpu = after.cpuSeconds - before.cpuSeconds;
    const uint64_t sleeps = after.sleeps - before.sleeps;
    const size_t pipes = server_.PipeCount();
    const bool capped = !row.cappedCloses || WaitUntil([&] { return server_.PipeCount() == kRpcMaxConnections; }, 30);
    // Reported with the limit lifted (a failure's report needs descriptors).
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    printf("%s: reactor %.3f s of CPU in 1 s, %llu sleeps (%.0f us each)\n", row.name, cpu,
           static_cast<unsigned long long>(sleeps), sleeps == 0 ? 0.0 : cpu * 1e6 / static_cast<double>(sleeps));
    EXPECT_TRUE(served) << "the established connection is served";
    EXPECT_LE(cpu, kCpuAlone + kCpuPerSleep * static_cast<double>(sleeps))
        << sleeps << " sleeps: the reactor spins";
    EXPECT_LE(pipes, kRpcMaxConnections);
    EXPECT_TRUE(capped);
    close(done[1]);
    int closed = 0;
    EXPECT_EQ(read(ready[0], &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (row.cappedCloses) {
      EXPECT_GE(closed, row.clients - static_cast<int>(kRpcMaxConnections)) << "closed past the cap";
    }
    EXPECT_TRUE(WaitUntil([&] { return server_.PipeCount() == 1; }, 30));
    EXPECT_TRUE(RoundTrip(established, &answer));
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  StartServing();
  RpcTcpClient client(server_.GetPort());
  ASSERT_TRUE(client.Connected());
  // Stop cyclic operation, load a configuration, start it: one write.
  std::vector<rpc_test::RpcTestRequest> requests = {MakeRequest(12), MakeRequest(17), MakeRequest(11)};
  std::vector<uint8_t> bytes;
  for (const auto& request : requests) bytes.insert(bytes.end(), request.frame.begin(), request.frame.end());
  ASSERT_TRUE(client.Send(bytes));
  for (const auto& request : requests) {
    RpcFrame frame;
    RpcAnswer answer;
    ASSERT_TRUE(client.Next(&frame));
    ASSERT_TRUE(ReadAnswer(frame, &answer));
    EXPECT_EQ(answer.tag, request.id);
    EXPECT_EQ(answer.returned, 0u);
  }
  EXPECT_EQ(executor_.Handled(), (std::vector<uint32_t>{12, 17, 11}));
  // The frames of one read reach the queue in one call.
  const std::vector<uint32_t> calls = executor_.FramesPerCall();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), 3u);
}

TEST_F(ServerTest, HostileCodesGetTheirAnswers) {
  StartServing();
  RpcTcpClient client(server_.GetPort());
  struct Row {
    rpc_test::RpcTestRequest request;
    uint32_t returned;
    uint32_t result;
  };
  const std::vector<Row> rows = {
      {MakeRequest(129), 0, ECAT_E_NOTIMPL},
      {MakeRequest(0xFFFF), 0, ECAT_E_NOTIMPL},
      {MakeRequest(0xFFFFFFFF), 0, ECAT_E_NOTIMPL},
      {MakeRequest(7, true, kRpcTypeObject), 0xFFFFFFFF, 0x5555},
      {MakeRequest(26), 0, ECAT_E_NOTIMPL},
  };
  std::vector<uint8_t> bytes;
  for (const Row& row : rows) bytes.insert(bytes.end(), row.request.frame.begin(), row.request.frame.end());
  ASSERT_TRUE(client.Send(bytes));
  for (const Row& row : rows) {
    RpcFrame frame;
    RpcAnswer answer;
    ASSERT_TRUE(client.Next(&frame));
    ASSERT_TRUE(ReadAnswer(frame, &answer));
    EXPECT_EQ(answer.tag, row.request.id);
    EXPECT_EQ(answer.returned, row.returned) << row.request.id;
    EXPECT_EQ(answer.result, row.result) << row.request.id;
  }
  EXPECT_TRUE(executor_.Handled().empty());
}

TEST_F(ServerTest, AnswerToAClosedConnectionIsDroppedAndTheCommandRuns) {
  server_.SetCommandSink(&executor_);
  server_.SetPort(rpc_test::FreeTcpPort());
  ASSERT_EQ(server_.Start(), 0);
  {
    RpcTcpClient client(server_.GetPort());
    ASSERT_TRUE(client.Send(MakeRequest(9).frame));
    ASSERT_TRUE(WaitUntil([&] { return executor_.QueuedCount() == 1; }));
  }
  const uint32_t channel = executor_.lastChannel.load();
  ASSERT_TRUE(WaitUntil([&] { return server_.PipeCount() == 0; }));
  EXPECT_EQ(executor_.Run(server_), 1u);
  EXPECT_EQ(executor_.Handled(), std::vector<uint32_t>{9}) << "the command still runs";
  CRPCCommand response;
  EXPECT_EQ(server_.SendCommand(channel, &response), 0u) << "no pipe for a closed connection";
}

// A command still queued when the server stops is answered to nobody after
// a restart: the new reactor's first connection gets a new channel id.
TEST_F(ServerTest, RestartNeverAnswersAGoneConnectionsCommandToANewOne) {
  server_.SetCommandSink(&executor_);
  server_.SetPort(rpc_test::FreeTcpPort());
  ASSERT_EQ(server_.Start(), 0);
  {
    RpcTcpClient gone(server_.GetPort());
    ASSERT_TRUE(gone.Send(MakeRequest(9).frame));
    ASSERT_TRUE(WaitUntil([&] { return executor_.QueuedCount() == 1; }));
  }
  const uint32_t goneChannel = executor_.lastChannel.load();
  ASSERT_EQ(server_.Restart(server_.GetPort()), 0);
  const size_t queued = executor_.QueuedCount();
  RpcTcpClient fresh(server_.GetPort());
  const auto request = MakeRequest(7);
  ASSERT_TRUE(fresh.Send(request.frame));
  ASSERT_TRUE(WaitUntil([&] { return executor_.QueuedCount() == queued + 1; }));
  EXPECT_NE(executor_.lastChannel.load(), goneChannel) << "the new connection took the gone one's channel id";
  job_.Start();
  RpcFrame frame;
  RpcAnswer answer;
  ASSERT_TRUE(fresh.Next(&frame) && ReadAnswer(frame, &answer));
  EXPECT_EQ(answer.tag, request.id) << "answered with the gone connection's command";
  EXPECT_EQ(executor_.Handled(), (std::vector<uint32_t>{9, 7})) << "the gone connection's command still runs";
}

TEST_F(ServerTest, AliveCheckRemovesQuietConnections) {
  StartServing();
  RpcTcpClient quiet(server_.GetPort());
  ASSERT_TRUE(WaitUntil([&] { return server_.PipeCount() == 1; }));
  // Past the alive time-out of 3 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server_.CheckChannelAlive(0);
  EXPECT_EQ(server_.PipeCount(), 0u);
  EXPECT_TRUE(quiet.WaitClosed());
}

TEST_F(ServerTest, GatewayPortBytesGoToTheGateway) {
  RecordingGateway gateway(rpc_test::FreeTcpPort());
  server_.SetGatewayHandler(&gateway);
  StartServing();
  ASSERT_NE(server_.GetGatewayChannel(), kRpcNoChannel);
  RpcTcpClient stream(static_cast<uint16_t>(gateway.GetPort()));
  ASSERT_TRUE(stream.Connected());
  ASSERT_TRUE(stream.Send("\x05\x50\x00\x00", 4));
  ASSERT_TRUE(WaitUntil([&] { return gateway.streamBytes.load() == 4; }));
  EXPECT_EQ(server_.PipeCount(), 0u) << "no pipe for a gateway connection";

  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(gateway.GetPort()));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(udp, "\x05\x50", 2, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target)), 2);
  close(udp);
  ASSERT_TRUE(WaitUntil([&] { return gateway.datagramBytes.load() != 0; }));
  EXPECT_EQ(gateway.datagramBytes.load(), sizeof(FSUdpRecordHead) + 2) << "one record with its head";

  // Streams past the gateway's cap are closed at once, the established ones
  // stay; a stream that closed makes room.
  std::vector<std::unique_ptr<RpcTcpClient>> streams;
  for (uint32_t i = 1; i < kGatewayStreams; ++i)
    streams.push_back(std::make_unique<RpcTcpClient>(static_cast<uint16_t>(gateway.GetPort())));
  RpcTcpClient over(static_cast<uint16_t>(gateway.GetPort()));
  EXPECT_TRUE(over.WaitClosed(30)) << "past the cap";
  ASSERT_TRUE(stream.Send("\x05\x50\x00\x00", 4));
  EXPECT_TRUE(WaitUntil([&] { return gateway.streamBytes.load() == 8; })) << "the established stream stays";
  streams.clear();
  std::unique_ptr<RpcTcpClient> later;
  EXPECT_TRUE(WaitUntil([&] {
    later = std::make_unique<RpcTcpClient>(static_cast<uint16_t>(gateway.GetPort()));
    return later->Send("\x05\x50\x00\x00", 4) && WaitUntil([&] { return gateway.streamBytes.load() == 12; }, 1);
  }));

  RpcTcpClient rpc(server_.GetPort());
  RpcAnswer answer;
  EXPECT_TRUE(RoundTrip(rpc, &answer)) << "the RPC port is served beside the gateway";
  job_.Stop();
  server_.Stop();  // before the gateway goes
}

// A gateway port that is taken (its UDP port, or its TCP port) fails the
// start, and nothing stays running: the RPC port is closed again.
TEST_F(ServerTest, TakenGatewayPortFailsTheStartAndLeavesNothingRunning) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "UDP" : "TCP");
    const uint16_t taken = rpc_test::FreeTcpPort();
    const int holder = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(taken);
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(listen(holder, 1), 0);
    }
    RecordingGateway gateway(taken);
    server_.SetGatewayHandler(&gateway);
    server_.SetCommandSink(&executor_);
    const uint16_t port = rpc_test::FreeTcpPort();
    server_.SetPort(port);
    EXPECT_NE(server_.Start(), 0);
    EXPECT_EQ(server_.GetGatewayChannel(), kRpcNoChannel);
    RpcTcpClient rpc(port);
    EXPECT_FALSE(rpc.Connected()) << "the RPC port is closed again";
    // The same server starts once the port is free.
    close(holder);
    server_.SetPort(port);
    EXPECT_EQ(server_.Start(), 0);
    server_.Stop();
    server_.SetGatewayHandler(nullptr);
  }
}

// A client that floods the server with requests and reads nothing is held
// back (not read past its budgets) while the other keeps its round trips;
// memory stays flat, and once it goes its commands drain.
TEST_F(ServerTest, FloodingClientIsHeldBackWhileOthersKeepTheirRoundTrips) {
  executor_.recordFrames = false;
  StartServing();
  RpcTcpClient other(server_.GetPort());
  RpcAnswer answer;
  ASSERT_TRUE(RoundTrip(other, &answer));
  const size_t residentBefore = ResidentBytes();

  RpcTcpClient flooder(server_.GetPort());
  std::thread flood([&] {
    const std::vector<uint8_t> frame = MakeRequest(5).frame;
    std::vector<uint8_t> batch;
    for (int i = 0; i < 100; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
    for (int sent = 0; sent < 100000; sent += 100)
      if (!flooder.Send(batch)) return;  // its connection shut below
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(RoundTrip(other, &answer)) << i;
  EXPECT_LE(executor_.QueuedCount(), kRpcQueuePerChannel + 1u) << "held back within its budget";
  EXPECT_LT(ResidentBytes(), residentBefore + (48u << 20)) << "memory stays flat";
  shutdown(flooder.Fd(), SHUT_RDWR);
  flood.join();
  flooder.Close();
  ASSERT_TRUE(WaitUntil([&] { return server_.PipeCount() == 1 && executor_.QueuedCount() == 0; }, 120));
  ASSERT_TRUE(RoundTrip(other, &answer));
}

TEST_F(ServerTest, SlowClientsDelayNobody) {
  // Not the idle check's row: on a loaded machine the never-reading client
  // below fills its budget in longer than the idle time, which would close
  // the other client between its round trips.
  server_.SetIdleTimeOut(3600);
  StartServing();
  // One byte every 10 ms, the last one only after the other client's ten
  // round trips: they must not wait for the slow request, however slowly
  // the machine runs them.
  std::atomic<size_t> slowSent{0};
  std::atomic<bool> othersServed{false};
  const auto slowRequest = MakeRequest(3);
  std::thread slow([&] {
    RpcTcpClient client(server_.GetPort());
    for (size_t i = 0; i < slowRequest.frame.size(); ++i) {
      if (i + 1 == slowRequest.frame.size()) WaitUntil([&] { return othersServed.load(); });
      if (!client.Send(&slowRequest.frame[i], 1)) return;
      slowSent.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RpcFrame frame;
    EXPECT_TRUE(client.Next(&frame));
  });
  RpcTcpClient other(server_.GetPort());
  RpcAnswer answer;
  ASSERT_TRUE(WaitUntil([&] { return slowSent.load() != 0; }));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(RoundTrip(other, &answer)) << i;
  EXPECT_LT(slowSent.load(), slowRequest.frame.size()) << "ten round trips before the slow request is complete";
  othersServed = true;
  slow.join();

  // A client that never reads: once its unsent answers reach its budget its
  // later commands wait, the others are served, and nothing is dropped.
  RpcTcpClient deaf(server_.GetPort());
  const std::vector<uint8_t> payload(65536, 0xA5);
  const auto big = MakeRequest(4, true, kRpcTypeUInt32, payload.data(), static_cast<uint32_t>(payload.size()));
  constexpr uint32_t kDeafRequests = 250;  // 16 MiB of answers, beyond any socket buffer
  for (uint32_t i = 0; i < kDeafRequests; ++i) ASSERT_TRUE(deaf.Send(big.frame)) << i;
  // Its answers fill its budget but for less than one more.
  ASSERT_TRUE(WaitUntil(
      [&] { return server_.UnsentBytes() + 2 * big.frame.size() + kRpcAnswerOverhead >= kRpcAnswerBytesPerConnection; }));
  const uint32_t deafChannel = executor_.lastChannel.load();
  ASSERT_TRUE(RoundTrip(other, &answer));
  EXPECT_GT(executor_.QueuedCount(deafChannel), 0u) << "its commands wait";
  const auto pipe = server_.GetPipe(deafChannel);
  ASSERT_NE(pipe, nullptr);
  EXPECT_LE(pipe->GetUnsentBytes(), kRpcAnswerBytesPerConnection) << "an answer over the budget waits";
  for (uint32_t i = 0; i < kDeafRequests; ++i) {
    RpcFrame frame;
    ASSERT_TRUE(deaf.Next(&frame)) << "answer " << i << " lost";
    EXPECT_GT(frame.body.size(), payload.size()) << i;
  }
}

TEST_F(ServerTest, RacingClosesWhileAnswersAreSent) {
  executor_.recordFrames = false;
  StartServing();
  const auto request = MakeRequest(6);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
      clients.emplace_back([&] {
        RpcTcpClient client(server_.GetPort());
        client.Send(request.frame);
      });
    }
    for (std::thread& client : clients) client.join();
  }
  ASSERT_TRUE(WaitUntil([&] { return executor_.QueuedCount() == 0 && server_.PipeCount() == 0; }));
  EXPECT_LE(executor_.Handled().size(), 100u);
  RpcTcpClient survivor(server_.GetPort());
  RpcAnswer answer;
  EXPECT_TRUE(RoundTrip(survivor, &answer));
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1);
  // Before any thread: the namespace is the process's only while it has one.
  g_outsideNamespace = EcatTestEnterPrivateNetns();
  ::testing::InitGoogleTest(&argc, argv);
  if (!g_outsideNamespace.empty())
    printf("Outside a private network namespace (%s): ephemeral ports, fixed-port cases skipped\n",
           g_outsideNamespace.c_str());
  return RUN_ALL_TESTS();
}
