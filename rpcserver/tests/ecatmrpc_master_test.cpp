// The remote-access server against the real master, opened by name as the
// server opens it, started from INI text against the stand-in broker, over
// the simulated segment (the end-to-end fixture of the master's own runs):
// the library's exports, the server object's own master, the bind address,
// failed starts, the image copies and the binding of every master function.
//
// Binding cases without the library, or with an empty one under its name,
// run as their own processes (the loader keeps what a process opened):
// NoMasterLibrary.* and EmptyMasterLibrary.*.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#include "binding/rpc_executor_user.h"
#include "ecatmrpc/ecatmrpc.h"
#include "osal/ecat_osal.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "rpc_alloc_switch.h"
#include "rpc_client.h"
#include "rpc_test_server.h"
#include "server/ecat_simple_master_server.h"
#include "qel_test_support/test_paths.h"

// The OS-layer types the binding declares for itself are the master's.
static_assert(std::is_same_v<ecat_rpc_osal::EcatSyncCreateEvent, decltype(&::EcatSyncCreateEvent)>);
static_assert(std::is_same_v<ecat_rpc_osal::EcatSyncDestroyEvent, decltype(&::EcatSyncDestroyEvent)>);
static_assert(std::is_same_v<ecat_rpc_osal::EcatSyncSetEvent, decltype(&::EcatSyncSetEvent)>);
static_assert(std::is_same_v<ecat_rpc_osal::EcatSyncResetEvent, decltype(&::EcatSyncResetEvent)>);
static_assert(std::is_same_v<ecat_rpc_osal::EcatSyncWaitEvent, decltype(&::EcatSyncWaitEvent)>);
static_assert(std::is_same_v<ecat_rpc_osal::EcatTimerNsGetCurTimeStamp, decltype(&::EcatTimerNsGetCurTimeStamp)>);
static_assert(std::is_same_v<ecat_rpc_osal::EcatTimerNsSleep, decltype(&::EcatTimerNsSleep)>);
static_assert(std::is_same_v<ecat_rpc_osal::EcatGenericFileOpen, decltype(&::EcatGenericFileOpen)>);
static_assert(std::is_same_v<ecat_rpc_osal::EcatGenericFileClose, decltype(&::EcatGenericFileClose)>);
static_assert(std::is_same_v<ecat_rpc_osal::EcatGenericFileWrite, decltype(&::EcatGenericFileWrite)>);

namespace {

using ecat_e2e::kAdapter;

// Sanitizer and emulator runs map shadow regions that must not be locked.
const bool kNoMemoryLock = setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1) == 0;

// A master handle the master never gave out: a "given" master that the
// tests below never let the server touch.
constexpr uint32_t kForeignMaster = 0x7FFF0001u;

// Whether a TCP connection to address:port is accepted.
bool Reachable(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  inet_pton(AF_INET, address, &target.sin_addr);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  close(fd);
  return connected;
}

// One request of code 8 answered by the job thread: what it returned.
bool RoundTrip(uint16_t port, rpc_test::RpcAnswer* answer) {
  rpc_test::RpcTcpClient client(port);
  const auto request = rpc_test::MakeRequest(8);
  rpc_test::RpcFrame frame;
  return client.Connected() && client.Send(request.frame) && client.Next(&frame, 30) &&
         rpc_test::ReadAnswer(frame, answer) && answer->tag == request.id;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The server object with the answer of its driver look-up chosen.
class ServerWithoutDriver : public CEcatSimpleMasterServer {
 public:
  using CEcatSimpleMasterServer::CEcatSimpleMasterServer;
  uint32_t GetDriver(tagEcatDriver** driver) override {
    *driver = nullptr;
    return 0;
  }
};

class ServerEndToEnd : public ecat_e2e::ApiEndToEnd {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiEndToEnd::SetUp());
    ASSERT_EQ(StartLibrary(""), 0u);
  }
  // The library restarted by the fixture's own bring-up.
  void UpToOperationalAfresh() {
    api_.destroy();
    UpToOperational();
  }
  void TearDown() override {
    for (void* server : servers_) EcatMasterServerDelete(server);
    if (api_.destroy == nullptr) return;  // the library was not found
    if (master_ != 0) {
      api_.stop(master_);
      api_.disconnect(master_);
      api_.free(master_);
    }
    api_.destroy();
    ApiEndToEnd::TearDown();
  }

  // The library (re)started from the fixture's INI with the RPC section.
  uint32_t StartLibrary(const std::string& bindAddress) {
    api_.destroy();
    return api_.init((Ini() + "[QELMasterRPC]\nRpcBindAddress=" + bindAddress + "\n").c_str());
  }
  // Kept for TearDown.
  void* Keep(void* server) {
    servers_.push_back(server);
    return server;
  }
  // The segment of the ENI behind a threaded driver, for a master the
  // server connects itself.
  void BuildSegment() {
    eni_ = Eni();
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    ASSERT_EQ(ecatsim::ImportEni(eni_, overlay_, &description, nullptr, &error), ecatsim::SimStatus::Ok)
        << error.message;
    segment_ = ecatsim::CreateSegment(description, &error);
    ASSERT_NE(segment_, nullptr) << error.message;
    driver_ = std::make_unique<ecatsim::ThreadedDriver>(*segment_, std::chrono::microseconds(50));
  }
  template <typename F>
  F Export(const char* name) {
    return reinterpret_cast<F>(dlsym(library_, name));
  }
  uint32_t OutputSize(uint32_t master) {
    uint32_t inputs = 0, outputs = 0;
    EXPECT_EQ(Export<decltype(&EcatGetProcessImageSizeEx)>("EcatGetProcessImageSizeEx")(master, &inputs, &outputs), 0u);
    return outputs;
  }
  uint32_t InputSize(uint32_t master) {
    uint32_t inputs = 0, outputs = 0;
    EXPECT_EQ(Export<decltype(&EcatGetProcessImageSizeEx)>("EcatGetProcessImageSizeEx")(master, &inputs, &outputs), 0u);
    return inputs;
  }
  // The outputs the segment applied at the in-out slave's place.
  uint32_t Applied() {
    std::array<uint8_t, 4> bytes{};
    driver_->WithSegment([&](ecatsim::Segment& s) { s.AppliedOutputs(0, 0x1100, bytes); });
    return ecat_e2e::Load32(bytes.data());
  }

  std::vector<void*> servers_;
};

TEST_F(ServerEndToEnd, ExportsCreateStartStopDeleteAndRefuseUnknownHandles) {
  void* server = nullptr;
  EXPECT_EQ(EcatMasterServerCreate(nullptr, 0, 0, 5000, 0, kForeignMaster, nullptr), 0x8002u);
  EXPECT_EQ(EcatMasterServerCreate(&server, 1, 0, 5000, 0, kForeignMaster, nullptr), 0x8002u);
  EXPECT_EQ(server, nullptr) << "no object for a reserved value";
  EXPECT_EQ(EcatStartMasterServer(&server, 1, 5000, 0, kForeignMaster), 0x8002u);

  // Null and foreign handles, on every export.
  int foreign = 0;
  for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(&foreign)}) {
    EXPECT_EQ(EcatMasterServerStart(handle), 0x8002u);
    EXPECT_EQ(EcatMasterServerStop(handle), 0x8002u);
    EXPECT_EQ(EcatMasterServerSetCmdCallback(handle, nullptr), 0x8002u);
    EXPECT_EQ(EcatMasterServerStartTask(handle, 0, nullptr), 0x8002u);
    EXPECT_EQ(EcatMasterServerDelete(handle), 0x8002u);
    EXPECT_EQ(EcatStopMasterServer(handle), 0x8002u);
  }

  // Created, not started: no port, no thread.
  const uint16_t port = rpc_test::FreeTcpPort();
  ASSERT_EQ(EcatMasterServerCreate(&server, 0, 0, port, 0, kForeignMaster, nullptr), 0u);
  ASSERT_NE(server, nullptr);
  auto* object = dynamic_cast<CEcatSimpleMasterServer*>(static_cast<CRPCExecutor*>(server));
  ASSERT_NE(object, nullptr);
  EXPECT_FALSE(Reachable("127.0.0.1", port));
  EXPECT_FALSE(object->IsThreadRunning());

  // Start, Start, Stop, Start: it listens and serves again each time.
  rpc_test::RpcAnswer answer;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(EcatMasterServerStart(server), 0u) << round;
    EXPECT_EQ(EcatMasterServerStart(server), 0x8041u) << round;
    ASSERT_TRUE(RoundTrip(port, &answer)) << round;
    EXPECT_EQ(answer.result, 0x8002u) << "code 8 without its state argument";
    EXPECT_TRUE(object->IsThreadRunning());
    EXPECT_EQ(EcatMasterServerStop(server), 0u);
    EXPECT_FALSE(Reachable("127.0.0.1", port)) << round;
    EXPECT_FALSE(object->IsThreadRunning()) << round;
  }
  EXPECT_EQ(EcatMasterServerStop(server), 0u) << "Stop at any time";
  EXPECT_EQ(EcatMasterServerDelete(server), 0u);
  EXPECT_EQ(EcatMasterServerDelete(server), 0x8002u) << "a deleted server is unknown";

  // The short form starts at once.
  const uint16_t other = rpc_test::FreeTcpPort();
  ASSERT_EQ(EcatStartMasterServer(&server, 0, other, 0, kForeignMaster), 0u);
  Keep(server);
  EXPECT_TRUE(RoundTrip(other, &answer));
  // Port 0: a server without a listener, its job thread running.
  void* quiet = nullptr;
  ASSERT_EQ(EcatMasterServerCreate(&quiet, 0, 1, 0, 0, kForeignMaster, nullptr), 0u);
  Keep(quiet);
  EXPECT_TRUE(dynamic_cast<CEcatSimpleMasterServer*>(static_cast<CRPCExecutor*>(quiet))->IsThreadRunning());
}

// (bind address, address connected to) -> reachable; a bind outside the
// loopback net warns once per start that anyone may drive the master; an
// address that is none, or one this machine does not have, fails the start
// with nothing left running.
TEST_F(ServerEndToEnd, BindAddressDecidesWhoReachesTheServer) {
  struct Row {
    const char* bind;
    const char* target;
    bool reachable;
    bool warns;
  };
  const Row rows[] = {
      {"", "127.0.0.1", true, true},
      {"127.0.0.1", "127.0.0.1", true, false},
      {"127.0.0.2", "127.0.0.1", false, false},
      {"127.0.0.2", "127.0.0.2", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.bind) + " -> " + row.target);
    ASSERT_EQ(StartLibrary(row.bind), 0u);
    const uint16_t port = rpc_test::FreeTcpPort();
    void* server = nullptr;
    testing::internal::CaptureStderr();
    const uint32_t created = EcatMasterServerCreate(&server, 0, 1, port, 0, kForeignMaster, nullptr);
    const std::string text = testing::internal::GetCapturedStderr();
    ASSERT_EQ(created, 0u);
    EXPECT_EQ(Reachable(row.target, port), row.reachable);
    const std::string warning = "Warning: remote-access server on 0.0.0.0:" + std::to_string(port) +
                                " accepts unauthenticated clients\n";
    EXPECT_EQ(Count(text, warning), row.warns ? 1u : 0u) << text;
    EXPECT_EQ(EcatMasterServerDelete(server), 0u);
  }

  struct Failure {
    const char* bind;
    uint32_t code;
  };
  // 192.0.2.1 is nobody's address: no port of the 1000 opens.
  for (const Failure& row : {Failure{"localhost", 0x8002u}, Failure{"192.0.2.1", 0x8205u}}) {
    SCOPED_TRACE(row.bind);
    ASSERT_EQ(StartLibrary(row.bind), 0u);
    const uint16_t port = rpc_test::FreeTcpPort();
    void* server = nullptr;
    EXPECT_EQ(EcatMasterServerCreate(&server, 0, 1, port, 0, kForeignMaster, nullptr), row.code);
    EXPECT_EQ(server, nullptr) << "no handle for a server that does not run";
    ASSERT_EQ(EcatMasterServerCreate(&server, 0, 0, port, 0, kForeignMaster, nullptr), 0u);
    Keep(server);
    auto* object = dynamic_cast<CEcatSimpleMasterServer*>(static_cast<CRPCExecutor*>(server));
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(EcatMasterServerStart(server), row.code) << "a later start tries again";
      EXPECT_FALSE(object->IsStarted());
      EXPECT_FALSE(object->IsThreadRunning());
      EXPECT_FALSE(Reachable("127.0.0.1", port));
    }
  }
}

// With no master given the server creates one, brings it up over the
// segment to Operational, and Stop takes it down (Init, 500 ms, stop,
// disconnect, free); a later Start creates a new one.
TEST_F(ServerEndToEnd, OwnMasterBroughtUpAndFreedByStop) {
  ASSERT_NO_FATAL_FAILURE(BuildSegment());
  CEcatSimpleMasterServer server(0, 0, 0, &driver_->Table());
  ASSERT_EQ(server.StartServer(), 0u);
  const uint32_t own = server.Master();
  ASSERT_NE(own, 0u);
  EXPECT_EQ(server.OwnsMaster(), 1u);
  ASSERT_EQ(server.StartMaster(kAdapter, nullptr, 1000, 1000, 0, ECAT_E2E_ENI, nullptr), 0u);
  master_ = own;
  EXPECT_TRUE(WaitFor([&] { return AllOperational(); }, kOperationalBound));
  EXPECT_EQ(server.StartMaster(kAdapter, nullptr, 1000, 1000, 0, ECAT_E2E_ENI, nullptr), 0u) << "started already";
  // The pass-throughs reach the own master.
  uint16_t slaves = 0;
  EXPECT_EQ(server.SSGetSlaveCount(&slaves), 0u);
  EXPECT_EQ(slaves, slaves_);
  uint16_t position = 0, status = 0;
  EXPECT_EQ(server.GetDLStatus(1, &position, &status), 0u);
  tagEcatStatistics statistics{};
  EXPECT_EQ(server.GetStatistics(&statistics), 0u);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(server.StopServer(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  uint8_t state = 0;
  EXPECT_NE(api_.masterState(own, &state), 0u) << "the own master is freed";
  master_ = 0;
  EXPECT_EQ(server.Master(), 0u);

  ASSERT_EQ(server.StartServer(), 0u);
  EXPECT_NE(server.Master(), 0u) << "a new master after the free";
  uint32_t created = 0;
  EXPECT_EQ(server.CreateMaster(&created), 0u);
  EXPECT_EQ(created, server.Master());
  EXPECT_EQ(server.CreateMaster(nullptr), 0x8015u);
  EXPECT_EQ(server.StopServer(), 0u);
  ReleaseSegment();
}

TEST_F(ServerEndToEnd, StartMasterRefusals) {
  // A master whose started state cannot be read.
  CEcatSimpleMasterServer given(0, 0, kForeignMaster, nullptr);
  ASSERT_EQ(given.StartServer(), 0u);
  EXPECT_EQ(given.StartMaster(kAdapter, nullptr, 1000, 1000, 0, ECAT_E2E_ENI, nullptr), 0x803Au);
  EXPECT_EQ(given.ConnectMasterManual(kAdapter, nullptr), 0x803Au);
  // No driver to connect its own master with.
  ServerWithoutDriver own(0, 0, 0, nullptr);
  ASSERT_EQ(own.StartServer(), 0u);
  EXPECT_EQ(own.StartMaster(kAdapter, nullptr, 1000, 1000, 0, ECAT_E2E_ENI, nullptr), 0x800Du);
  EXPECT_EQ(own.StopServer(), 0u);
}

// A master the host runs is served and left running by Stop and Delete.
TEST_F(ServerEndToEnd, GivenMasterRunsOnAfterTheServerStops) {
  ASSERT_NO_FATAL_FAILURE(UpToOperationalAfresh());
  void* server = nullptr;
  const uint16_t port = rpc_test::FreeTcpPort();
  ASSERT_EQ(EcatMasterServerCreate(&server, 0, 1, port, 0, master_, nullptr), 0u);
  rpc_test::RpcAnswer answer;
  EXPECT_TRUE(RoundTrip(port, &answer));
  EXPECT_EQ(EcatMasterServerStop(server), 0u);
  EXPECT_EQ(EcatMasterServerDelete(server), 0u);
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(100));
  EXPECT_TRUE(OperationalOrBack());
  ReportAndShutDown();
  master_ = 0;
}

// The copies of the images: taken whole, every start released (a failed
// copy's too), the outputs as sent; an empty image gives no array.
TEST_F(ServerEndToEnd, ImageCopies) {
  // Counts the releases of the input image.
  class Counting : public CEcatSimpleMasterServer {
   public:
    using CEcatSimpleMasterServer::CEcatSimpleMasterServer;
    uint32_t EcatDoneReadInputs(uint32_t master) override {
      ++releases;
      return CEcatSimpleMasterServer::EcatDoneReadInputs(master);
    }
    int releases = 0;
  };
  Counting server(0, 0, kForeignMaster, nullptr);
  uint8_t* array = reinterpret_cast<uint8_t*>(&server);
  uint32_t size = 7;
  int releases = 0;
  auto released = [&] { return server.releases == ++releases; };

  // A master without configuration: an empty image.
  uint32_t empty = 0;
  ASSERT_EQ(api_.create(&empty), 0u);
  EXPECT_EQ(server.StartReadInputs(empty, &array, &size), 0u);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(released());
  EXPECT_EQ(api_.free(empty), 0u);

  exchanging_ = false;
  ASSERT_NO_FATAL_FAILURE(UpToOperationalAfresh());
  ASSERT_EQ(server.StartReadInputs(master_, &array, &size), 0u);
  EXPECT_EQ(size, InputSize(master_));
  EXPECT_NE(array, nullptr);
  EcatRPCFree(array);
  EXPECT_TRUE(released());

  rpc_test::FailAllocationAfter(0);
  EXPECT_EQ(server.StartReadInputs(master_, &array, &size), 0x8001u);
  rpc_test::StopFailingAllocations();
  EXPECT_EQ(array, nullptr);
  EXPECT_TRUE(released()) << "the image is released after a failed copy";

  // Written through the master's write start (refused) and done; read back
  // by both output copies once sent.
  const uint32_t outputs = OutputSize(master_);
  ASSERT_GT(outputs, ecat_e2e::kInOutOutputs + 4);
  std::vector<uint8_t> written(outputs, 0);
  ecat_e2e::Store32(written.data() + ecat_e2e::kInOutOutputs, 0x5A5AA5A5u);
  ASSERT_EQ(server.DoneWriteOutputs(master_, written.data(), outputs) & 0x8000u, 0u);
  EXPECT_TRUE(WaitFor([&] { return Applied() == 0x5A5AA5A5u; }, std::chrono::seconds(10)));
  for (bool shadow : {false, true}) {
    ASSERT_EQ(shadow ? server.GetOutputsShadow(master_, &array, &size) : server.StartWriteOutputs(master_, &array, &size), 0u);
    ASSERT_EQ(size, outputs);
    EXPECT_EQ(std::vector<uint8_t>(array, array + size), written) << shadow;
    EcatRPCFree(array);
  }
  rpc_test::FailAllocationAfter(0);
  EXPECT_EQ(server.StartWriteOutputs(master_, &array, &size), 0x8001u);
  rpc_test::StopFailingAllocations();
  EXPECT_EQ(array, nullptr);
}

// A remote poller of the output copies does not keep a silent
// application's outputs alive: its watchdog still fires and the outputs
// fall back to their defaults.
TEST_F(ServerEndToEnd, PollingTheOutputCopiesLetsTheWatchdogFire) {
  exchanging_ = false;
  ASSERT_NO_FATAL_FAILURE(UpToOperationalAfresh());
  CEcatSimpleMasterServer server(0, 0, kForeignMaster, nullptr);
  const uint32_t outputs = OutputSize(master_);
  std::vector<uint8_t> written(outputs, 0);
  ecat_e2e::Store32(written.data() + ecat_e2e::kInOutOutputs, 0x5A5AA5A5u);
  ASSERT_EQ(Export<decltype(&EcatEnableWatchdog)>("EcatEnableWatchdog")(master_, 1, 200), 0u);
  // Written again until applied: a stall past the 200 ms before the slave
  // applied them lets the watchdog take them back first.
  ASSERT_TRUE(WaitFor(
      [&] {
        EXPECT_EQ(server.DoneWriteOutputs(master_, written.data(), outputs) & 0x8000u, 0u);
        return Applied() == 0x5A5AA5A5u;
      },
      kOperationalBound));
  // Polled for 1.5 s against a 200 ms watchdog: in the second half the
  // outputs are the defaults throughout (a re-arming poll brings the
  // application's outputs back again and again). A stalled machine or the
  // emulator can take most of the time over one poll: the polls go on until
  // the second half has samples of its own.
  constexpr uint32_t kLateSamples = 20;
  const auto begin = std::chrono::steady_clock::now();
  uint32_t late = 0, lateKept = 0;
  for (auto now = begin; now - begin < std::chrono::milliseconds(1500) || late < kLateSamples;
       now = std::chrono::steady_clock::now()) {
    uint8_t* array = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(server.StartWriteOutputs(master_, &array, &size), 0u);
    EcatRPCFree(array);
    ASSERT_EQ(server.GetOutputsShadow(master_, &array, &size), 0u);
    EcatRPCFree(array);
    if (now - begin >= std::chrono::milliseconds(750)) {
      ++late;
      lateKept += Applied() != 0 ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(lateKept, 0u) << "the copies re-armed the watchdog (" << late << " samples)";
}

// Every master function the library exports binds, the others answer
// 0x8004 with the loader's text on each call; a freed master's entries
// leave the handle table and the library stays usable.
TEST_F(ServerEndToEnd, BindingOfTheBuiltLibrary) {
  CRPCExecutorUserToUser binding;
  for (uint32_t id = 0; id < kBoundCount; ++id) {
    const bool exported = dlsym(library_, kEcatRpcBoundNames[id]) != nullptr;
    EXPECT_EQ(binding.BoundFunction(static_cast<EcatRpcBound>(id)) != nullptr, exported) << kEcatRpcBoundNames[id];
    // Every master function of the full set is there.
    if (id < kBound_EcatSyncCreateEvent && std::string(getenv("ECAT_E2E_FEATURES") ?: "").find("MBXBRIDGE") !=
                                               std::string::npos) {
      EXPECT_TRUE(exported) << kEcatRpcBoundNames[id];
    }
  }
  // The gateway comes with the five bridge functions (every set exports
  // them; those without the bridge answer 0x8004).
  bool bridge = true;
  for (uint32_t id = 0; id <= kBound_ApiEcatGetSlaveMailBoxBridgeDataByFixAddr; ++id)
    bridge = bridge && dlsym(library_, kEcatRpcBoundNames[id]) != nullptr;
  CEcatOverTCPUDPHandler* gateway = binding.GetOverUDPHandler();
  EXPECT_EQ(gateway != nullptr, bridge);
  // Without the bridge feature its functions fail (0x8004 once the master
  // has slaves), and the gateway drops every request.
  uint8_t supported = 0;
  uint32_t own = 0;
  if (gateway != nullptr && std::string(getenv("ECAT_E2E_FEATURES") ?: "").find("MBXBRIDGE") == std::string::npos &&
      api_.create(&own) == 0u) {
    EXPECT_NE(static_cast<CEcatOverUDP*>(gateway)->CheckSlaveFeatureByFixAddr(own, 1001, 1, &supported) & 0x8000u, 0u);
    api_.free(own);
  }

  uint32_t version = 0, build = 0, expected = 0;
  EXPECT_EQ(binding.GetMasterVersion(&version, &build), 0u);
  EXPECT_EQ(Export<decltype(&EcatGetMasterVersion)>("EcatGetMasterVersion")(&expected, nullptr), 0u);
  EXPECT_EQ(version, expected);

  // The look-up's own results.
  void* handle = nullptr;
  void* address = nullptr;
  EXPECT_EQ(CRPCExecutorUserToUser::GetDynLibFunctionPtr(nullptr, "libecatmqel.so", &address, "EcatCreateMaster"), -1);
  EXPECT_EQ(CRPCExecutorUserToUser::GetDynLibFunctionPtr(&handle, "libecatmqel.so", &address, nullptr), -1);
  EXPECT_EQ(CRPCExecutorUserToUser::GetDynLibFunctionPtr(&handle, "libecatmqel.so", &address, "EcatCreateMaster"), 0);
  EXPECT_EQ(address, dlsym(library_, "EcatCreateMaster"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(CRPCExecutorUserToUser::GetDynLibFunctionPtr(&handle, "libecatmqel.so", &address, "EcatNoSuchName"), -3);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("undefined symbol: EcatNoSuchName"), std::string::npos);
  EXPECT_EQ(address, nullptr);
  handle = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(CRPCExecutorUserToUser::GetDynLibFunctionPtr(&handle, "libnosuchlibrary.so", &address, "Any"), -2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error loading library libnosuchlibrary.so\n"),
            std::string::npos);

  uint32_t master = 0;
  ASSERT_EQ(binding.CreateMaster(&master), 0u);
  uint32_t index = 0, object = 0, other = 0;
  ASSERT_EQ(binding.Objects().Handle2Index(master, kEcatObjectMaster, &index), 0u);
  ASSERT_EQ(binding.Objects().Handle2Index(0x1234, kEcatObjectSlaveOD, &object, master), 0u);
  ASSERT_EQ(binding.Objects().Handle2Index(0x5678, kEcatObjectSlaveOD, &other, master + 1), 0u);
  EXPECT_EQ(binding.FreeMaster(master), 0u);
  EXPECT_EQ(binding.Objects().Index2Handle(index, kEcatObjectMaster), 0u);
  EXPECT_EQ(binding.Objects().Index2Handle(object, kEcatObjectSlaveOD), 0u);
  EXPECT_EQ(binding.Objects().Index2Handle(other, kEcatObjectSlaveOD), 0x5678u) << "another master's object";
  ASSERT_EQ(binding.CreateMaster(&master), 0u) << "bound still after the free";
  EXPECT_EQ(binding.FreeMaster(master), 0u);
}

// No master library on the search path.
TEST(NoMasterLibrary, EverySlotAnswersNotImplementedAndReportsEachCall) {
  CRPCExecutorUserToUser binding;
  testing::internal::CaptureStderr();
  for (uint32_t id = 0; id < kBoundCount; ++id) {
    EXPECT_EQ(binding.BoundFunction(static_cast<EcatRpcBound>(id)), nullptr) << kEcatRpcBoundNames[id];
  }
  uint16_t count = 0;
  EXPECT_EQ(binding.CallMaster<kBound_EcatGetSlaveCount>(1u, &count), 0x8004u);
  uint32_t master = 0;
  EXPECT_EQ(binding.CreateMaster(&master), 0x8004u);
  uint8_t* array = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(binding.StartReadInputs(1, &array, &size), 0x8004u);
  const std::string text = testing::internal::GetCapturedStderr();
  // Each search: the file name, then the loader's text.
  EXPECT_GE(Count(text, "Error loading library libecatmqel.so\n"), kBoundCount + 3u);
  EXPECT_NE(text.find("libecatmqel.so: cannot open shared object file"), std::string::npos) << text;

  // A server that would create its own master does not start.
  void* server = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(EcatMasterServerCreate(&server, 0, 1, rpc_test::FreeTcpPort(), 0, 0, nullptr), 0x8004u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(server, nullptr);
}

// A shared object under the master's name that exports nothing.
TEST(EmptyMasterLibrary, NoGatewayAndNoSlot) {
  // The emulator sets the loader's path itself: the test opens the object
  // by its folder, and the binding then finds it loaded under its name.
  const char* folder = getenv("ECATMRPC_EMPTY_LIBRARY_DIR");
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(dlopen((std::string(folder) + "/libecatmqel.so").c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  CRPCExecutorUserToUser binding;
  testing::internal::CaptureStderr();
  EXPECT_EQ(binding.GetOverUDPHandler(), nullptr);
  uint32_t master = 0;
  EXPECT_EQ(binding.CreateMaster(&master), 0x8004u);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(text, "Error loading library"), 0u) << text;
  EXPECT_NE(text.find("undefined symbol: ApiEcatCheckSlaveFeatureByFixAddr"), std::string::npos) << text;
  EXPECT_NE(text.find("undefined symbol: EcatCreateMaster"), std::string::npos) << text;
}

}  // namespace
