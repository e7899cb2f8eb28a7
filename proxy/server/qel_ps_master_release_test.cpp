// The server's master release against a real master: the master started
// against the stand-in broker and brought to Operational on the in-process
// simulated segment, the v1.5 plug-in's service on its process-image
// interface published as "ECATMQEL15" in the host's registry, the host's
// cycle runner periodic on the bus. A client whose state runs and that
// stops reading trips the watchdog: the server's release block takes the
// master down and removes the service, and nothing is left behind. A client
// that ends its state with the stop word leaves the master running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"
#include "echo_adapter.h"
#include "em15_drive_profile.h"
#include "em15_fixture.h"
#include "kept_log.h"
#include "motion_gateway/qel_proxy_server.h"
#include "object_registry/qel_ref_registry.h"
#include "ps_sm_client.h"
#include "service_ecatmqel15/qel_binding.h"
#include "service_ecatmqel15/qel_ecatmqel15.h"
#include "service_ecatmqel15/qel_service_em1.h"

namespace {

using Qel::Proxy::Test::KeptLog;
using Qel::Proxy::Test::ListEntry;
using Qel::Proxy::Test::SmClient;

// The drive and I/O slave of the plug-in's end-to-end runs.
constexpr char kDriveOverlay[] =
    "slave @0\n"
    "application counter\n"
    "slave @1\n"
    "application cia402 lag 2\n";

// A bound that only a hang exceeds, on a loaded machine and under the
// emulator.
constexpr auto kHang = std::chrono::seconds(120);

// Between the client and the server: forwards both ways until told to stop
// reading what the server sends, as a client that stops reading does. Its
// receive buffer towards the server is small, so the server's sends stall
// soon after.
class Relay {
 public:
  ~Relay() { Stop(); }

  // Connected to the server's port, listening on a port of its own for the
  // client; false on any failure.
  bool Start(std::uint32_t serverPort) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      return false;
    }
    port_ = ntohs(a.sin_port);
    server_ = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(server_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    a.sin_port = htons(static_cast<std::uint16_t>(serverPort));
    if (connect(server_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    thread_ = std::thread([this] { Pump(); });
    return true;
  }
  std::uint32_t Port() const { return port_; }
  void StopReading() { reading_.store(false); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&client_, &server_, &listen_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

 private:
  void Pump() {
    while (!stop_.load() && client_ < 0) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) client_ = accept(listen_, nullptr, nullptr);
    }
    std::vector<char> buffer(65536);
    while (!stop_.load()) {
      pollfd p[2] = {{client_, POLLIN, 0}, {server_, POLLIN, 0}};
      const bool reading = reading_.load();
      if (poll(p, reading ? 2 : 1, 50) <= 0) continue;
      if (p[0].revents != 0 && !Forward(client_, server_, buffer)) return;
      if (reading && p[1].revents != 0 && !Forward(server_, client_, buffer)) return;
    }
  }
  static bool Forward(int from, int to, std::vector<char>& buffer) {
    const ssize_t n = recv(from, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t k = send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (k <= 0) return false;
      sent += k;
    }
    return true;
  }

  int listen_ = -1, server_ = -1, client_ = -1;
  std::uint32_t port_ = 0;
  std::atomic<bool> stop_{false}, reading_{true};
  std::thread thread_;
};

class MasterRelease : public em15_test::Em15Master {
 protected:
  void SetUp() override {
    KeptLog::Clear();
    QelProxySetLogCallback(KeptLog::Keep);
    overlay_ = kDriveOverlay;
    slaves_ = 2;
    exchanging_ = false;  // the plug-in's sync hook is the master's task
    eniPath_ = ECAT_E2E_DRIVE_ENI;
    ASSERT_NO_FATAL_FAILURE(Em15Master::SetUp());

    // Operational, the interface on the master, the host cycling on its
    // wait, the service published as ECATMQEL15.
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
    ASSERT_EQ(QelEcatmqel15ProcessImageCreate(&pi_, master_), 0u);
    ASSERT_EQ(QelCycleProcInit(&host_.entity, 1000, 0, 0), 0u);
    hostUp_ = true;
    host_.pi = pi_;
    __atomic_store_n(&host_.entity.commit, &em15_test::Host::Commit, __ATOMIC_RELEASE);
    ASSERT_EQ(QelCycleSetSyncEvent(&host_.entity, &em15_test::Host::Wait, &host_), 0u);
    QelEcatmqel15ServiceConfig record{};
    record.size = QEL_ECATMQEL15_SERVICE_CONFIG_SIZE;
    std::snprintf(record.registryName, sizeof record.registryName, "%s", QEL_ECATMQEL15_DEFAULT_NAME);
    ASSERT_EQ(QelEcatmqel15CreateService(Registry(), &record, pi_, &id_), 0u);
    ASSERT_TRUE(em15_test::Within([&] { return host_.cycles.load() > 20; }, kHang));

    // The server on the host's registry, one state of echo blocks.
    static const QelPsFbAdapter* adapters[1] = {&Qel::Proxy::Stub::kEcho};
    ASSERT_EQ(Qel::Proxy::Test::StartServer(&server_, "Echo", adapters, 1, Registry(), &port_), 0u);
  }
  void TearDown() override {
    StopServer();
    // A test that stopped early may have left the state running: its
    // watchdog then fires as the connection goes, and the release block
    // gives back the interface and the master, which must not be released
    // twice.
    if (id_ != 0 && QelRefRegistryAt(Registry(), id_) == nullptr) {
      id_ = 0;
      pi_ = nullptr;
      master_ = 0;
    }
    if (hostUp_) QelCycleProcUninit(&host_.entity);
    if (id_ != 0) QelEcatmqel15DestroyService(Registry(), id_);
    Em15Master::TearDown();
    QelProxySetLogCallback(vprintf);
  }

  QelRefRegistryEntity* Registry() { return QelCycleProcToRefRegistry(&host_.entity); }

  // The client, the relay and the server gone.
  void StopServer() {
    client_.Close();
    relay_.Stop();
    if (server_ != nullptr) {
      QelProxyServerStop(server_);
      QelProxyServerRelease(server_);
    }
    server_ = nullptr;
  }

  // Through the relay: a state of `blocks` echo blocks entered, its inputs
  // sent and the first outputs read.
  void EnterAndRun(std::uint32_t blocks, std::uint32_t watchdogUs) {
    ASSERT_TRUE(relay_.Start(port_));
    ASSERT_TRUE(client_.Enter(relay_.Port(), 1, std::vector<ListEntry>(blocks, {Qel::Proxy::Stub::kEchoType, 4, 8}),
                              watchdogUs));
    for (std::uint32_t i = 0; i < blocks; ++i) std::memcpy(client_.Input() + 4 + 4 * i, &i, 4);
    ASSERT_TRUE(client_.Send());
    ASSERT_NE(client_.NextOutput(), nullptr);
  }

  em15_test::Host host_;
  std::uint32_t id_ = 0;
  bool hostUp_ = false;
  QelProxyServer* server_ = nullptr;
  std::uint32_t port_ = 0;
  Relay relay_;
  SmClient client_;
};

TEST_F(MasterRelease, AClientThatStopsReadingHasTheMasterReleased) {
  // The server also waits up to the watchdog time for the block list when
  // the state is entered: 2 s, which a loaded machine's client does not
  // outrun where 0.3 s was.
  ASSERT_NO_FATAL_FAILURE(EnterAndRun(1000, 2000000));
  relay_.StopReading();
  ASSERT_TRUE(em15_test::Within([] { return KeptLog::Has("Ecat was released due to communication timeout.\n"); }, kHang))
      << KeptLog::Text();
  EXPECT_TRUE(KeptLog::Has("PS CommunicationProcessor watchdog timeout\n"));
  EXPECT_FALSE(KeptLog::Has("Service wasn't created.")) << KeptLog::Text();

  // The master is down: the service is gone from the registry, and the
  // block gave back the interface and the master.
  EXPECT_EQ(QelRefRegistryAt(Registry(), id_), nullptr);
  EXPECT_EQ(QelEcatmqel15GetProcessImage(Registry(), id_), nullptr);
  id_ = 0;
  pi_ = nullptr;
  master_ = 0;

  // The client goes; the state's threads end with its connection.
  ASSERT_NO_FATAL_FAILURE(StopServer());
  ASSERT_EQ(QelCycleProcUninit(&host_.entity), 0u);
  hostUp_ = false;
  EXPECT_EQ(QELMqelDestroy(), 0u);
  down_ = true;
  ReleaseSegment();
  broker_.Stop();
  ExpectNothingLeft();
}

TEST_F(MasterRelease, TheStopWordLeavesTheMasterRunning) {
  ASSERT_NO_FATAL_FAILURE(EnterAndRun(4, 5000000));
  const std::uint32_t stop = 1;
  std::memcpy(client_.Input(), &stop, 4);
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(client_.Idle());
  ASSERT_NO_FATAL_FAILURE(StopServer());
  EXPECT_FALSE(KeptLog::Has("watchdog")) << KeptLog::Text();
  EXPECT_FALSE(KeptLog::Has("Ecat")) << KeptLog::Text();
  EXPECT_NE(QelRefRegistryAt(Registry(), id_), nullptr);
  EXPECT_EQ(QelEcatmqel15GetProcessImage(Registry(), id_), pi_);
  EXPECT_TRUE(OperationalOrBack());
}

}  // namespace
