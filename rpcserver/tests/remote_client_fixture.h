/* The host program of the remote-access server's end-to-end runs: what a
 * plug-in does with "libecatmrpc.so" (opened by name, its functions bound),
 * and the fixture that brings a master up (the host's, or the server's
 * own), creates the server on free loopback ports and runs the scripted
 * Python client against it. Included by one translation unit per test
 * program (it defines the program's mlockall). */
#ifndef ECATMRPC_TESTS_REMOTE_CLIENT_FIXTURE_H
#define ECATMRPC_TESTS_REMOTE_CLIENT_FIXTURE_H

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
#include "qel_test_support/ecat_mailbox_capture.h"
#include "qel_test_support/ecat_tshark.h"
#include "qel_test_support/free_port.h"
#include "qel_test_support/script_run.h"
#include "qel_test_support/test_paths.h"

// The server's threads lock all memory; sanitizer shadow regions and the
// emulator's mappings must not be locked, so this program keeps its memory
// unlocked (exported: the library's call binds here).
extern "C" __attribute__((visibility("default"))) int mlockall(int) { return 0; }

namespace {

// The mailbox ENI's drive (station address 1002, SM-out at 0x1000) and its objects that
// answer late: the gateway's rows on the first (the client's requests of it:
// over UDP a gateway download and an RPC download and upload, over TCP the
// same and a gateway upload; without the mailbox bridge only the RPC
// requests, a download and an upload over each), the blocked reactor's on
// the second.
constexpr uint16_t kDrivePosition = 1, kDriveAddress = 1002, kDriveSmOut = 0x1000, kSlowObject = 0x4200, kReactorObject = 0x3000;
constexpr std::size_t kSlowObjectRequests = 7, kSlowObjectRpcRequests = 4;

// The run's feature set has `feature` (all of them when none is named).
[[maybe_unused]] bool HasFeature(const char* feature) {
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
[[maybe_unused]] uint8_t Filter(uint16_t code) { return code == kRefusedCode ? 0 : 1; }

using qel_test::FreePort;

// Rounds of the client's process-image step: two commands each, one per
// 1 ms job-thread pass (2000 rounds take about 4 s); under the emulator a
// round takes several times as long, and 200 keep the run's time in bounds.
[[maybe_unused]] uint32_t Rounds() {
#if defined(__arm__)
  return 200;
#else
  return 2000;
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
    // This machine only; the test task library allowed. The client's
    // connection rests while it converts and decodes its logs (tshark may
    // take up to 120 s on a loaded machine), longer than the default idle
    // time: not what these rows check.
    iniSections_ = std::string("[QELMasterRPC]\nRpcBindAddress=127.0.0.1\nRpcIdleTimeout=3600\nProcessTaskList=\"") +
                   ECATMRPC_TEST_TASK + "\"\n";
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
  // `gatewayPort` 0: a free one too.
  void CreateServer(uint32_t master, tagEcatDriver* driver, uint16_t gatewayPort = 0) {
    constexpr uint32_t kPortsTaken = 0x8205;
    uint32_t created = kPortsTaken;
    for (int attempt = 0; attempt < 5 && created == kPortsTaken; ++attempt) {
      port_ = FreePort(SOCK_STREAM);
      gatewayPort_ = gatewayPort != 0 ? gatewayPort : FreePort(SOCK_DGRAM);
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
    return qel_test::RunScript(command, &clientFailures_);
  }

  // (b) with `steps`: the server's own master over the fixture's segment;
  // `prepare` runs on the built segment before the client does.
  void RunOwned(const char* steps, uint32_t rounds = Rounds(), const std::function<void()>& prepare = {}) {
    ASSERT_EQ(api_.init(Ini().c_str()), 0u);
    ASSERT_EQ(line_.Build(ecat_e2e::ReadFile(eniPath_), overlay_), "");
    if (prepare) prepare();
    ASSERT_NO_FATAL_FAILURE(CreateServer(0, &driver_->Table()));
    EXPECT_EQ(RunClient("owned", steps, rounds), 0) << clientFailures_;
    StopAndDelete();
    EXPECT_EQ(api_.destroy(), 0u);
    // No frame goes after this: the capture and the drive's counters end
    // at the same message.
    if (driver_ != nullptr) {
      driver_->StopCapture();
      driver_->WithSegment([&](ecatsim::Segment& s) { s.MailboxCounters(kDrivePosition, &driveMailbox_); });
    }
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
  static std::vector<uint8_t> VersionRequest() {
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

  ServerLibrary server_;
  void* handle_ = nullptr;
  void* task_ = nullptr;  // the test task library, held open
  uint16_t port_ = 0, gatewayPort_ = 0;
  std::string clientFailures_;  // the last client run's "FAIL" lines
  ecatsim::MailboxStats driveMailbox_{};  // the drive's mailbox at the end of RunOwned
};

}  // namespace

#endif
