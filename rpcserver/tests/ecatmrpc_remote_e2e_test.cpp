// The remote-access server as a host application runs it, driven end to end
// by the scripted Python client over TCP on loopback. The program does what
// a plug-in does: it opens "libecatmrpc.so" by name and binds the functions a
// plug-in binds; the server opens "libecatmqel.so" by name and finds the
// master library this program started (one run per feature set). Nothing of
// the server or the master is linked in.
//
// (a) HostedMaster: the host brings its master up over the in-process
//     segment (the end-to-end fixture, without its control task while the
//     client runs: the client owns the outputs) and serves it.
// (b) OwnedMaster: the server owns its master, which the client creates,
//     connects (through the driver table the host gave), loads and starts.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ecatmrpc/ecatmrpc.h"
#include "mailbox_overlay.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "qel_test_support/ecat_tshark.h"

// The server's threads lock all memory; sanitizer shadow regions and the
// emulator's mappings must not be locked, so this program keeps its memory
// unlocked (exported: the library's call binds here).
extern "C" __attribute__((visibility("default"))) int mlockall(int) { return 0; }

namespace {

// The mailbox ENI's drive (station address 1002) and its object that
// answers late; the client's requests of it: over UDP a gateway download
// and an RPC download and upload, over TCP the same and a gateway upload.
constexpr uint16_t kDrivePosition = 1, kSlowObject = 0x4200;
constexpr std::size_t kSlowObjectRequests = 7;

// The run's feature set has `feature` (all of them when none is named).
bool HasFeature(const char* feature) {
  const char* features = getenv("ECAT_E2E_FEATURES");
  if (features == nullptr) return true;
  return (std::string(",") + features + ",").find(std::string(",") + feature + ",") != std::string::npos;
}

// The pattern the test task library's task writes at the in-out slave's
// outputs each cycle once a client starts it.
constexpr uint32_t kTaskPattern = 0x7A5E0001u;

// KiB the host's resident size may grow while the hostile clients work;
// under ASan its quarantine grows it, and its leak check judges instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kResidentBoundKiB = 0;
#else
constexpr uint32_t kResidentBoundKiB = 16 * 1024;
#endif

// The host's command filter: code 58 (register writes) is refused.
constexpr uint16_t kRefusedCode = 58;
uint8_t Filter(uint16_t code) { return code == kRefusedCode ? 0 : 1; }

// A port of `type` on loopback that was free a moment ago.
uint16_t FreePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Rounds of the client's process-image step: two commands each, one per
// 1 ms job-thread pass; fewer under the emulator.
uint32_t Rounds() {
#if defined(__arm__)
  return 200;
#else
  return 1000;
#endif
}

// The functions a plug-in binds, by name.
struct ServerLibrary {
  decltype(&EcatMasterServerCreate) create = nullptr;
  decltype(&EcatMasterServerCreateEx) createEx = nullptr;
  decltype(&EcatMasterServerStart) start = nullptr;
  decltype(&EcatMasterServerStop) stop = nullptr;
  decltype(&EcatMasterServerDelete) remove = nullptr;
  decltype(&EcatMasterServerSetCmdCallback) setCallback = nullptr;
  decltype(&EcatMasterServerStartTask) startTask = nullptr;

  // Empty, or what could not be opened or bound.
  std::string Open() {
    void* library = dlopen("libecatmrpc.so", RTLD_NOW | RTLD_LOCAL);
    const char* folder = getenv("ECATMRPC_LIBRARY_DIR");  // the emulator sets the search path of its own
    if (library == nullptr && folder != nullptr) {
      library = dlopen((std::string(folder) + "/libecatmrpc.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (library == nullptr) return dlerror();
    std::string missing;
    const auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
      if (slot == nullptr) missing += std::string(" ") + name;
    };
    bind(create, "EcatMasterServerCreate");
    bind(createEx, "EcatMasterServerCreateEx");
    bind(start, "EcatMasterServerStart");
    bind(stop, "EcatMasterServerStop");
    bind(remove, "EcatMasterServerDelete");
    bind(setCallback, "EcatMasterServerSetCmdCallback");
    bind(startTask, "EcatMasterServerStartTask");
    return missing.empty() ? missing : "not exported:" + missing;
  }
};

class RemoteClient : public ecat_e2e::ApiEndToEnd {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiEndToEnd::SetUp());
    ASSERT_EQ(server_.Open(), "");
#if defined(__SANITIZE_THREAD__) || defined(__arm__)
    // Outputs written over RPC reach the wire up to tens of cycles late
    // under ThreadSanitizer and the emulator: the client reports their
    // staleness only.
    setenv("ECATMRPC_JUDGE_STALE", "0", 1);
#endif
    // This machine only; the test task library allowed.
    iniSections_ = std::string("[QELMasterRPC]\nRpcBindAddress=127.0.0.1\nProcessTaskList=\"") + ECATMRPC_TEST_TASK +
                   "\"\n";
    task_ = dlopen(ECATMRPC_TEST_TASK, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(task_, nullptr) << dlerror();
    const auto setPattern = reinterpret_cast<void (*)(uint32_t, uint32_t)>(dlsym(task_, "QelTestTaskSetPattern"));
    ASSERT_NE(setPattern, nullptr);
    setPattern(ecat_e2e::kInOutOutputs, kTaskPattern);
  }
  void TearDown() override {
    if (handle_ != nullptr) server_.remove(handle_);
    ApiEndToEnd::TearDown();
    if (task_ != nullptr) dlclose(task_);
  }

  // The server created and started on free ports for `master` (0: its own)
  // with `driver`, the host's filter set. A port free a moment ago may be
  // taken by then (the gateway's number is also bound on TCP, and the tests
  // running beside this one open many connections): new ports, a few times.
  void CreateServer(uint32_t master, tagEcatDriver* driver) {
    constexpr uint32_t kPortsTaken = 0x8205;
    uint32_t created = kPortsTaken;
    for (int attempt = 0; attempt < 5 && created == kPortsTaken; ++attempt) {
      port_ = FreePort(SOCK_STREAM);
      gatewayPort_ = FreePort(SOCK_DGRAM);
      handle_ = nullptr;
      created = server_.createEx(&handle_, 0, 1, port_, gatewayPort_, master, driver);
    }
    ASSERT_EQ(created, 0u);
    ASSERT_EQ(server_.setCallback(handle_, &Filter), 0u);
  }

  // The scripted client's whole conversation in `mode` with `steps` on the
  // fixture's ENI; 0 when every check held.
  int RunClient(const char* mode, const char* steps, uint32_t rounds = Rounds()) {
    std::string command = std::string(ECATMRPC_PYTHON) + " " + ECATMRPC_REMOTE_CLIENT;
    for (const std::string& argument :
         {std::to_string(port_), std::to_string(gatewayPort_), std::to_string(getpid()),
          std::to_string(kResidentBoundKiB), std::string(mode), std::string(eniPath_), std::to_string(slaves_),
          std::string(steps), std::to_string(rounds), std::string(ECATMRPC_TEST_TASK), std::to_string(kTaskPattern),
          dir_}) {
      command += " " + argument;
    }
    return std::system(command.c_str());
  }

  // (b) with `steps`: the server's own master over the fixture's segment;
  // `prepare` runs on the built segment before the client does.
  void RunOwned(const char* steps, uint32_t rounds = Rounds(), const std::function<void()>& prepare = {}) {
    ASSERT_EQ(api_.init(Ini().c_str()), 0u);
    ASSERT_EQ(line_.Build(ecat_e2e::ReadFile(eniPath_), overlay_), "");
    if (prepare) prepare();
    ASSERT_NO_FATAL_FAILURE(CreateServer(0, &driver_->Table()));
    EXPECT_EQ(RunClient("owned", steps, rounds), 0);
    if (driver_ != nullptr) driver_->StopCapture();
    StopAndDelete();
    EXPECT_EQ(api_.destroy(), 0u);
    down_ = true;
    ReleaseSegment();
    broker_.Stop();
    ExpectNothingLeft();
  }

  // Stop and Delete, each answering 0; the handle then refused.
  void StopAndDelete() {
    EXPECT_EQ(server_.stop(handle_), 0u);
    EXPECT_EQ(server_.remove(handle_), 0u);
    EXPECT_EQ(server_.remove(handle_), 0x8002u) << "a deleted handle";
    handle_ = nullptr;
  }

  // Stop and Delete while users are connected: one idle, one halfway
  // through a frame, one that sends requests and never reads, and a
  // gateway sender on UDP throughout. Each connection is closed by the
  // server (end of stream or reset), within a bound only a hang reaches.
  void DeleteUnderUsers() {
    const auto user = [&] {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
      return fd;
    };
    const int idle = user(), halfway = user(), unread = user();
    const uint8_t header[] = {0x01, 0x00, 0x00};  // the start of a frame header
    EXPECT_EQ(send(halfway, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
    std::atomic<bool> stop{false};
    std::thread unreadSender([&] {
      // Code 60 requests (a valid frame each) until the server closes.
      const std::vector<uint8_t> request = VersionRequest();
      while (!stop.load() && send(unread, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != -1) {
      }
    });
    std::thread gatewaySender([&] {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(gatewayPort_);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const uint8_t frame[] = {0x10, 0x50, 0x0A, 0x00, 0xE9, 0x03, 0x00, 0x13, 0x00, 0x20,
                               0x40, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
      while (!stop.load()) {
        sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(fd);
    });
    // The never-reading client has filled what the server takes in.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    StopAndDelete();
    for (const int fd : {idle, halfway, unread}) {
      pollfd wait{fd, POLLIN, 0};
      bool closed = false;
      for (int round = 0; round < 100 && !closed; ++round) {
        char bytes[4096];
        if (poll(&wait, 1, 100) != 1) continue;
        const ssize_t got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      }
      EXPECT_TRUE(closed) << "a connection the deleted server left open";
    }
    stop.store(true);
    unreadSender.join();
    gatewaySender.join();
    for (const int fd : {idle, halfway, unread}) close(fd);
  }

  // A request of code 60 (the version; no master index) in our byte order.
  static std::vector<uint8_t> VersionRequest();

  ServerLibrary server_;
  void* handle_ = nullptr;
  void* task_ = nullptr;  // the test task library, held open
  uint16_t port_ = 0, gatewayPort_ = 0;
};

std::vector<uint8_t> RemoteClient::VersionRequest() {
  std::vector<uint8_t> body;
  const auto word = [](std::vector<uint8_t>& to, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) to.push_back(static_cast<uint8_t>(value >> shift));
  };
  // An item: id, type, direction, byte-order marker (0: ours), size, data.
  const auto item = [&](uint32_t id, uint32_t type, uint32_t direction, const std::vector<uint8_t>& data) {
    for (const uint32_t value : {id, type, direction, 0u, static_cast<uint32_t>(20 + data.size())}) word(body, value);
    body.insert(body.end(), data.begin(), data.end());
  };
  const auto number = [&](uint32_t value) {
    std::vector<uint8_t> data;
    word(data, value);
    return data;
  };
  constexpr uint32_t kIn = 1, kOut = 2, kBoth = 3, kText = 17, kNumber = 2, kU32 = 1;
  item(0, kText, kBoth, {'C', 'o', 'm', 'm', 'a', 'n', 'd', 0});  // name, type, id, time-out
  item(2, kNumber, kBoth, number(1));
  item(1, kNumber, kBoth, number(1));
  item(0x7FFFFFFF, kNumber, kBoth, number(20000));
  item(5, kU32, kIn, number(60));  // code, result, version, build
  item(6, kU32, kOut, number(0x5555));
  item(7, kU32, kOut, number(0));
  item(8, kU32, kOut, number(0));
  std::vector<uint8_t> frame;
  for (const uint32_t value : {0u, 1u, 1u, static_cast<uint32_t>(body.size())}) word(frame, value);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// (a): the client's conversation against the host's master; after Stop and
// Delete the master keeps cycling (the host's task exchanges and checks its
// patterns), and the shut-down leaves no thread or descriptor behind.
TEST_F(RemoteClient, HostedMaster) {
  exchanging_ = false;
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(CreateServer(master_, nullptr));
  EXPECT_EQ(RunClient("hosted", "image"), 0);
  // A second server whose gateway port is in use fails to start (0x8205),
  // and nothing of it stays.
  void* second = nullptr;
  EXPECT_EQ(server_.createEx(&second, 0, 1, FreePort(SOCK_STREAM), gatewayPort_, master_, nullptr), 0x8205u);
  if (second != nullptr) server_.remove(second);
  ASSERT_NO_FATAL_FAILURE(DeleteUnderUsers());
  exchanging_ = true;
  ASSERT_EQ(api_.setTask(master_, &ecat_e2e::Exchange::Task, &exchange_), 0u);
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
  EXPECT_TRUE(AllOperational());
  ReportAndShutDown();
}

// (b): the client creates, connects, loads and starts the server's own
// master and takes it down (codes 21, 4, 2); Stop and Delete then leave no
// thread or descriptor behind.
TEST_F(RemoteClient, OwnedMaster) { RunOwned("image"); }

// (b) on the mailbox ENI: CoE transfers, the drive's dictionary, a batch of
// uploads, the gateway's rows and a 64 KiB file through FoE. The drive's
// 0x4200 answers 300 ms late: the segment's capture holds each request the
// client made of it once (a gateway that handed an accepted request over
// again, or a short frame's stale bytes, would add requests).
TEST_F(RemoteClient, OwnedMasterMailboxes) {
  eniPath_ = ECAT_E2E_MAILBOX_ENI;
  overlay_ = kMailboxOverlay;
  slaves_ = 4;
  const std::string capture = dir_ + "/remote_mailboxes.pcap";
  RunOwned("mailbox", Rounds(), [&] {
    driver_->WithSegment([&](ecatsim::Segment&) {
      EXPECT_TRUE(servers_->Slave(kDrivePosition)->Dictionary().ScriptDelay(kSlowObject, 300000000u));
    });
    EXPECT_TRUE(driver_->Capture(capture.c_str()));
  });
  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  if (!HasFeature("MBXBRIDGE")) {
    std::printf("segment capture not checked: the set has no mailbox bridge\n");
  } else if (ecat_test::Tshark(capture, {"ecat_mailbox.coe.sdoidx"}, &frames, &why,
                               "ecat.cnt == 1 && ecat_mailbox.coe.sdoreq && ecat_mailbox.coe.sdoidx == 0x4200")) {
    EXPECT_EQ(frames.size(), kSlowObjectRequests) << "requests that reached the slow object";
  } else {
    std::printf("segment capture not checked: %s\n", why.c_str());
  }
  unlink(capture.c_str());
}

// A developer's server, run by hand (README, "Running the remote-access
// server by hand"): the host's master brought up on ECATMRPC_SERVE_ENI (the
// three slaves by default; "mailbox" names the mailbox ENI with its
// overlay) over the in-process segment, served on port ECATMRPC_SERVE_PORT
// of ECATMRPC_SERVE_BIND (127.0.0.1 by default), with the gateway on
// ECATMRPC_SERVE_GATEWAY_PORT when set, until standard input closes.
TEST_F(RemoteClient, ServeByHand) {
  const char* port = getenv("ECATMRPC_SERVE_PORT");
  if (port == nullptr) GTEST_SKIP() << "run by hand only: ECATMRPC_SERVE_PORT is not set";
  const char* eni = getenv("ECATMRPC_SERVE_ENI");
  const char* bind = getenv("ECATMRPC_SERVE_BIND");
  const char* gateway = getenv("ECATMRPC_SERVE_GATEWAY_PORT");
  if (eni != nullptr && std::string(eni) == "mailbox") {
    eniPath_ = ECAT_E2E_MAILBOX_ENI;
    overlay_ = kMailboxOverlay;
    slaves_ = 4;
  } else if (eni != nullptr) {
    eniPath_ = eni;
  }
  iniSections_ = std::string("[QELMasterRPC]\nRpcBindAddress=") + (bind != nullptr ? bind : "127.0.0.1") +
                 "\nProcessTaskList=\"" + ECATMRPC_TEST_TASK + "\"\n";
  exchanging_ = false;
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_EQ(server_.createEx(&handle_, 0, 1, static_cast<uint32_t>(atoi(port)),
                             gateway != nullptr ? static_cast<uint32_t>(atoi(gateway)) : 0, master_, nullptr),
            0u);
  std::printf("serving the master of %s on port %s; close standard input to stop\n", eniPath_, port);
  std::fflush(stdout);
  while (getchar() != EOF) {
  }
  StopAndDelete();
  ShutDown();
}

// Three scripted clients at once (two readers, one writer of the outputs),
// a gateway client and a running data log: 20 s under ThreadSanitizer,
// shorter elsewhere (run on its own, full set only).
TEST_F(RemoteClient, Soak) {
#if defined(__SANITIZE_THREAD__)
  RunOwned("soak", 20);
#else
  RunOwned("soak", 5);
#endif
}

}  // namespace
