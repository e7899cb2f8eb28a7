// The service object over an adopted loop and master of the version-2
// stand-in, on a cycle processor of the host stand-ins: creation and release
// through the registry, the ENI CRC check, and a release while the host's
// periodic cycle waits for the bus.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "cycle_runner/qel_cycle_proc.h"
#include "message_ring/message_ring.h"
#include "em2_processor_fixture.h"
#include "object_registry/qel_ref_registry.h"
#include "service/qel_service_em2.h"
#include "service_ecatmqel2/qel_service_em2.h"
#include "qel_test_support/test_paths.h"

namespace em2_proc {
namespace {

void* ServiceMasterArg(uint32_t master) { return reinterpret_cast<void*>(static_cast<uintptr_t>(master)); }

struct Em2Service : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    config.adapterIndex = 3;
    config.sdoTimeoutMs = 500;
    // A configured master in cyclic operation, as a host hands it over.
    ASSERT_EQ(QELAttachMaster(master, "v2sim0", 0), 0u);
    LoadEni(ReadFile(EM2_TWO_AXES_ENI));
    ASSERT_EQ(QELStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
  }
  void TearDown() override {
    if (cycleUp) {
      EXPECT_EQ(QelCycleProcUninit(&cycle), 0u);
    }
    Em2ProcessorBed::TearDown();
  }
  // Periodic (1 ms) or manual cycles (0).
  void StartCycle(uint32_t periodUs) {
    ASSERT_EQ(QelCycleProcInit(&cycle, periodUs, 0, 0), 0u);
    cycleUp = true;
    registry = QelCycleProcToRefRegistry(&cycle);
  }
  uint32_t Create(uint32_t* id) {
    return QelServiceEM2Create(registry, &config, nullptr, loop, ServiceMasterArg(master), id);
  }

  QelCycleProcEntity cycle{};
  bool cycleUp = false;
  QelRefRegistryEntity* registry = nullptr;
  QelServiceEMConfig config{};
};

// A subscriber whose hook does nothing.
struct IdleSubscriber {
  QelCycleSubscriberInterface record{[](QelCycleSubscriberInterface*) {}, nullptr, nullptr, nullptr};
};

TEST_F(Em2Service, CreateRegistersTheTableUnderItsAdapterIndexAndReleaseRemovesIt) {
  StartCycle(0);
  uint32_t id = 0;
  ASSERT_EQ(Create(&id), QEL_FIELDBUS_OK);
  uint32_t found = 0;
  ASSERT_EQ(QelRefRegistryFind(registry, "QEL ServiceEM2, adapter index: 3", &found), QEL_REF_REGISTRY_OK);
  EXPECT_EQ(found, id);
  auto* table = static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, id));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, QEL_FIELDBUS_SERVICE_SIZE);
  EXPECT_EQ(table->kind, QEL_FIELDBUS_KIND_EM2);
  EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK);
  EXPECT_EQ(QelRefRegistryAt(registry, id), nullptr);
  EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_E_REGISTRY) << "an id no longer resolved";
}

TEST_F(Em2Service, FiftyCreationsAndReleasesLeaveNothingBehind) {
  StartCycle(0);
  const int64_t live = QelOsalTestLiveAllocations();
  const uint32_t threads = ThreadCount();
  for (int round = 0; round < 50; ++round) {
    uint32_t id = 0;
    ASSERT_EQ(Create(&id), QEL_FIELDBUS_OK) << round;
    ASSERT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK) << round;
  }
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
  EXPECT_TRUE(ThreadsBackTo(threads));
  // The stand-in's objects are counted by the fixture's tear-down.
}

TEST_F(Em2Service, BadArgumentsAndNoMemoryRegisterNothing) {
  StartCycle(0);
  const int64_t live = QelOsalTestLiveAllocations();
  struct Row {
    const char* what;
    QelRefRegistryEntity* registry;
    QelServiceEMConfig* config;
    QelEm2SyncLoop* loop;
    void* master;
    bool id;
  };
  const Row rows[] = {
      {"loop without master", registry, &config, loop, nullptr, true},
      {"master without loop", registry, &config, nullptr, ServiceMasterArg(master), true},
      {"no registry", nullptr, &config, loop, ServiceMasterArg(master), true},
      {"no configuration", registry, nullptr, loop, ServiceMasterArg(master), true},
      {"no id", registry, &config, loop, ServiceMasterArg(master), false},
  };
  for (const Row& row : rows) {
    uint32_t id = 0;
    EXPECT_EQ(QelServiceEM2Create(row.registry, row.config, nullptr, row.loop, row.master, row.id ? &id : nullptr),
              QEL_FIELDBUS_E_NULL)
        << row.what;
    uint32_t found = 0;
    EXPECT_EQ(QelRefRegistryFind(registry, "QEL ServiceEM2, adapter index: 3", &found),
              QEL_REF_REGISTRY_E_NOT_ATTACHED)
        << row.what;
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << row.what;
  }
  uint32_t id = 0;
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(Create(&id), QEL_FIELDBUS_E_NO_MEMORY);
  QelOsalTestFailNextAllocations(0);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live) << "no memory";
  // The writer's queue (the allocation after the service's own), and the
  // two events: 15.
  QelOsalTestFailAllocationAfter(1);
  EXPECT_EQ(Create(&id), QEL_FIELDBUS_E_QUEUES) << "no queue";
  QelOsalTestFailNextAllocations(0);
  for (uint32_t skip : {0u, 1u}) {
    QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, skip);
    EXPECT_EQ(Create(&id), QEL_FIELDBUS_E_QUEUES) << "event " << skip;
    QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, QEL_OSAL_TEST_DISARM);
  }
  EXPECT_EQ(QelOsalTestLiveAllocations(), live) << "nothing left";
  // Nothing was left subscribed or waiting: a manual cycle runs through.
  EXPECT_EQ(QelCycleProcStep(&cycle, 2), 0u);
}

TEST_F(Em2Service, ReleaseRefusesWhatIsNotItsOwnTable) {
  StartCycle(0);
  QelFieldbusService other{};
  other.size = QEL_FIELDBUS_SERVICE_SIZE;
  other.kind = QEL_FIELDBUS_KIND_EM15;
  uint32_t otherId = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(registry, &other, "the other plug-in", &otherId), QEL_REF_REGISTRY_OK);
  EXPECT_EQ(QelServiceEM2Release(registry, otherId), QEL_FIELDBUS_E_HEADER_KIND);
  EXPECT_EQ(QelRefRegistryAt(registry, otherId), &other) << "released nothing";
  other.size = 36;
  EXPECT_EQ(QelServiceEM2Release(registry, otherId), QEL_FIELDBUS_E_REGISTRY);
  EXPECT_EQ(QelServiceEM2Release(registry, 0xBADu), QEL_FIELDBUS_E_REGISTRY);
  EXPECT_EQ(QelServiceEM2Release(nullptr, otherId), QEL_FIELDBUS_E_NULL);
  EXPECT_EQ(QelRefRegistryDetachObject(registry, otherId), QEL_REF_REGISTRY_OK);
}

TEST_F(Em2Service, EniCrcIsComparedWithTheMastersAndAMismatchUndoesEverything) {
  StartCycle(0);
  ASSERT_EQ(V2P(v2sim_set_crc)("0xCAFE"), ECAT_S_NOERROR);
  // All subscriber slots but one taken: a subscription left behind by a
  // failed creation makes the next creation fail.
  IdleSubscriber others[QEL_CYCLE_PROC_MAX_SUBSCRIBERS - 1];
  for (IdleSubscriber& counter : others) ASSERT_EQ(QelCycleProcSubscribe(&cycle, &counter.record), 0u);
  const int64_t live = QelOsalTestLiveAllocations();
  struct Row {
    const char* crc;
    uint32_t result;
    const char* line;
  };
  const Row rows[] = {
      {"", QEL_FIELDBUS_OK, "Crc verification is disabled ((QelServiceEMConfig*)config->crc[0] == '\\0')\n"},
      {"0xCAFE", QEL_FIELDBUS_OK, ""},
      {"0xCAFF", QEL_FIELDBUS_E_ENI_CRC, "Failed crc verification (config crc and bus crc doesn't match).\n"},
      {"0xCAF", QEL_FIELDBUS_E_ENI_CRC, "Failed crc verification (config crc and bus crc doesn't match).\n"},
      {"0xCAFE0", QEL_FIELDBUS_E_ENI_CRC, "Failed crc verification (config crc and bus crc doesn't match).\n"},
  };
  for (const Row& row : rows) {
    std::memset(config.eniCrc, 0, sizeof config.eniCrc);
    std::strncpy(config.eniCrc, row.crc, sizeof config.eniCrc - 1);
    uint32_t id = 0;
    testing::internal::CaptureStdout();
    const uint32_t result = Create(&id);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(row.line), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Failed crc") == std::string::npos, result == QEL_FIELDBUS_OK) << printed;
    EXPECT_EQ(result, row.result) << row.crc;
    if (result == QEL_FIELDBUS_OK) {
      EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK);
    } else {
      // No wait on a freed service or event is left: the cycle runs.
      EXPECT_EQ(QelCycleProcStep(&cycle, 1), 0u) << row.crc;
    }
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << row.crc;
  }
  for (IdleSubscriber& counter : others) EXPECT_EQ(QelCycleProcUnsubscribe(&cycle, &counter.record), 0u);
}

TEST_F(Em2Service, ReleaseEndsWhileThePeriodicCycleWaitsForTheBus) {
  StartCycle(1000);
  for (int round = 0; round < 3; ++round) {
    uint32_t id = 0;
    ASSERT_EQ(Create(&id), QEL_FIELDBUS_OK);
    // Nothing sets the PI update event here: within a few periods the cycle
    // thread waits in the service's sync wait, holding the runner's cycle
    // lock (no hook tells when it entered the wait).
    QelOsalSleep(20000);
    EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK) << round;
  }
}


// No bus cycle sets the PI update event here: the host cycle's wait gives up
// after its bound instead of holding the host's cycle thread.
TEST_F(Em2Service, TheHostCycleWaitEndsWithinItsBoundWhenNoBusCycleComes) {
  StartCycle(0);
  uint32_t id = 0;
  ASSERT_EQ(Create(&id), QEL_FIELDBUS_OK);
  auto* service = static_cast<Qel::ServiceEM2*>(
      Qel::ServiceFieldbus::From(static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, id))));
  ASSERT_NE(service, nullptr);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Qel::ServiceEM2::SyncWait(service), QEL_OSAL_E_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::microseconds(QEL_SERVICE_EM2_SYNC_WAIT_BOUND_US))
      << "it waited for its bound";
  EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK);
}

// ---- A master of the service's own, in a thread processor ----

// The stand-in's cycle thread runs the bus at 1 ms; the host's cycle is
// stepped by hand (or periodic where a row says so).
struct Em2ServiceOwn : Em2Service {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    config.cycleTimeUs = 1000;
    config.autoRecoveryTimeoutMs = 500;
    config.sdoTimeoutMs = 500;
    config.eniPath = EM2_TWO_AXES_ENI;
    ASSERT_EQ(V2P(v2sim_cycle_start)(1000), 0u);
    threads = ThreadCount();
    masters = V2P(v2sim_live)(V2SIM_MASTER);
  }
  void TearDown() override {
    EXPECT_TRUE(ThreadsBackTo(threads)) << "no thread is left behind";
    V2P(v2sim_cycle_stop)();
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_MASTER), masters);
    Em2Service::TearDown();
  }
  uint32_t CreateOwn(uint32_t* id) { return QelServiceEM2Create(registry, &config, nullptr, nullptr, nullptr, id); }
  static Qel::ServiceEM2* Service(QelRefRegistryEntity* registry, uint32_t id) {
    return static_cast<Qel::ServiceEM2*>(
        Qel::ServiceFieldbus::From(static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, id))));
  }
  // Positions of the lines in text, in order; npos when one is missing or
  // out of order.
  static bool InOrder(const std::string& text, std::initializer_list<const char*> lines) {
    size_t at = 0;
    for (const char* line : lines) {
      at = text.find(line, at);
      if (at == std::string::npos) return false;
    }
    return true;
  }

  uint32_t threads = 0;
  uint32_t masters = 0;
};

// Adapter by index (its low 16 bits) or by name; the master comes up, its
// PI processor paces the host's cycle, and the release stops it all.
TEST_F(Em2ServiceOwn, CreateBringsUpItsMasterByAdapterIndexOrNameAndReleaseEndsIt) {
  StartCycle(0);
  const struct {
    const char* what;
    const char* name;
    uint32_t index;
    uint32_t result;
    const char* line;
  } rows[] = {
      {"index 0", nullptr, 0, QEL_FIELDBUS_OK, "Get 0 network adapter name"},
      {"index 65536: its low 16 bits", nullptr, 65536, QEL_FIELDBUS_OK, "Get 0 network adapter name"},
      {"index 70000: no adapter 4464", nullptr, 70000, QEL_FIELDBUS_E_INTERFACE, "Get 4464 network adapter name"},
      {"an empty name: the index", "", 1, QEL_FIELDBUS_OK, "Get 1 network adapter name"},
      {"by name", "v2sim1", 7, QEL_FIELDBUS_OK, "v2sim1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    config.adapterName = row.name;
    config.adapterIndex = row.index;
    uint32_t lists = 0;
    V2P(v2sim_reset)();
    uint32_t id = 0;
    testing::internal::CaptureStdout();
    const uint32_t created = CreateOwn(&id);
    const uint32_t stepped = created == QEL_FIELDBUS_OK ? QelCycleProcStep(&cycle, 5) : 0;
    const uint32_t released = created == QEL_FIELDBUS_OK ? QelServiceEM2Release(registry, id) : 0;
    const std::string printed = testing::internal::GetCapturedStdout();
    V2P(v2sim_calls)("EcatGetAdapterList", &lists);
    EXPECT_EQ(created, row.result) << printed;
    EXPECT_NE(printed.find(row.line), std::string::npos) << printed;
    EXPECT_EQ(lists, row.name != nullptr && row.name[0] != '\0' ? 1u : 0u) << "the adapter list only for a name";
    EXPECT_EQ(stepped, 0u);
    EXPECT_EQ(released, 0u);
    if (created == QEL_FIELDBUS_OK) {
      EXPECT_TRUE(InOrder(printed, {"\n*********************Initialize master 2 start****************************",
                                    "Start Thread Processor ...", "Master was created successfully.",
                                    "Master initialization completed", "Thread Processor initialization completed",
                                    "\n*********************Initialize master 2 finish****************************"}))
          << printed;
      EXPECT_NE(printed.find("\n Ready to read/write Process Image data."), std::string::npos) << printed;
    }
    EXPECT_TRUE(ThreadsBackTo(threads)) << printed;
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_MASTER), masters) << printed;
  }
  config.adapterName = "v2sim1";
  ASSERT_EQ(V2P(v2sim_inject)("EcatGetAdapterList", 1, 0x8001), 0u);
  uint32_t id = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(CreateOwn(&id), 0xFFFFu);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Can't get adapters list: 0x8001"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Start Thread Processor"), std::string::npos) << printed;
}

// Reads the service's image inside the host's cycle (its begin-done hook),
// where the bus cycle leaves the front buffer alone.
struct InCycleReader {
  QelCycleSubscriberInterface record{nullptr, &InCycleReader::Read, nullptr, nullptr};
  Qel::ServiceEM2* service = nullptr;
  uint32_t byteOffset = 0;
  std::atomic<uint32_t> cycles{0};
  std::atomic<uint16_t> value{0};
  static void Read(QelCycleSubscriberInterface* record) {
    auto* self = reinterpret_cast<InCycleReader*>(record);
    uint16_t word = 0;
    std::memcpy(&word, self->service->reader.front() + self->byteOffset, sizeof word);
    self->value = word;
    ++self->cycles;
  }
};

uint32_t BitOffsetOf(uint32_t master, const char* name) {
  EcatV2PiVariableRecord info{};
  EXPECT_EQ(QELMasterPiGetVariableEx(master, name, &info), 0u) << name;
  return info.bitOffset;
}

// With the master's own threads (model 0) and without (model 3, the master
// thread's loop drives the master): the host's cycle runs once per bus
// cycle exchanged, and sees the inputs of the bus.
TEST_F(Em2ServiceOwn, EveryThreadingModelPacesTheHostCycleOnTheBus) {
  StartCycle(0);
  for (int32_t masterThreads : {4, 0}) {
    SCOPED_TRACE(masterThreads);
    ASSERT_EQ(V2P(v2sim_set_init_parameter)("threads.count", masterThreads), 0u);
    uint32_t id = 0;
    testing::internal::CaptureStdout();
    const uint32_t created = CreateOwn(&id);
    InCycleReader reader;
    uint64_t before = 0, after = 0;
    if (created == QEL_FIELDBUS_OK) {
      reader.service = Service(registry, id);
      const uint32_t bus = reader.service->master;
      reader.byteOffset = BitOffsetOf(bus, "Axis2.Inputs.Status word") / 8;
      ASSERT_EQ(QelCycleProcSubscribe(&cycle, &reader.record), 0u);
      ASSERT_EQ(V2P(v2sim_set_drive)(bus, 1002, 0, 0), 0u) << "plain inputs, set by the test";
      const uint16_t word = static_cast<uint16_t>(0x4000 + masterThreads);
      ASSERT_EQ(V2P(v2sim_set_variable)(bus, "Axis2.Inputs.Status word", &word, sizeof word), 0u);
      for (int k = 0; k < 2000 && reader.value != word; ++k) ASSERT_EQ(QelCycleProcStep(&cycle, 1), 0u);
      EXPECT_EQ(reader.value, word);
      V2P(v2sim_exchanges)(bus, &before);
      ASSERT_EQ(QelCycleProcStep(&cycle, 20), 0u);
      V2P(v2sim_exchanges)(bus, &after);
      EXPECT_EQ(QelCycleProcUnsubscribe(&cycle, &reader.record), 0u);
      EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(created, QEL_FIELDBUS_OK) << printed;
    // One signal may predate the first count.
    EXPECT_GE(after - before, 19u) << "each host cycle waited for a bus cycle of its own";
    EXPECT_TRUE(ThreadsBackTo(threads));
  }
}

TEST_F(Em2ServiceOwn, ACrcMismatchLeavesNoMasterThreadOrSubscription) {
  StartCycle(0);
  ASSERT_EQ(V2P(v2sim_set_crc)("0xCAFE"), ECAT_S_NOERROR);
  IdleSubscriber others[QEL_CYCLE_PROC_MAX_SUBSCRIBERS - 1];
  for (IdleSubscriber& counter : others) ASSERT_EQ(QelCycleProcSubscribe(&cycle, &counter.record), 0u);
  for (const char* crc : {"0xCAFF", "0xCAFE"}) {
    std::strncpy(config.eniCrc, crc, sizeof config.eniCrc - 1);
    uint32_t id = 0;
    testing::internal::CaptureStdout();
    const uint32_t created = CreateOwn(&id);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (created == QEL_FIELDBUS_OK) {
      EXPECT_EQ(QelCycleProcStep(&cycle, 2), 0u);
      EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK);
    }
    EXPECT_EQ(created, std::string(crc) == "0xCAFE" ? QEL_FIELDBUS_OK : QEL_FIELDBUS_E_ENI_CRC) << printed;
    EXPECT_TRUE(ThreadsBackTo(threads)) << crc;
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_MASTER), masters) << crc;
    // No sync wait on a freed event: a manual cycle runs through.
    EXPECT_EQ(QelCycleProcStep(&cycle, 1), 0u) << crc;
  }
  for (IdleSubscriber& counter : others) EXPECT_EQ(QelCycleProcUnsubscribe(&cycle, &counter.record), 0u);
}

// A PI processor that does not come up fails the creation with 14, the
// master stopped again: never a registered service whose cycle nobody
// paces.
TEST_F(Em2ServiceOwn, APiProcessorThatDoesNotComeUpFailsTheCreation) {
  StartCycle(0);
  // The service's calls are the last ones of a clean bring-up: fromEnd 1 is
  // the last.
  const struct {
    const char* what;
    const char* call;
    uint32_t fromEnd;
    uint32_t result;
    const char* line;
  } rows[] = {
      {"its write client refused", "EcatPIClientCreate", 2, 0x8001, "Can't start Process Image Processor: 0x8001"},
      // Refused once the write client is up: reported through OnInitComplete.
      {"its read client refused", "EcatPIClientCreate", 1, 0x8001,
       "Process Image Processor initialization failed: 0x8001"},
      // A PI processor without regions starts as nothing, with 0.
      {"no variable to exchange", "EcatMasterPiVariableList", 2, 0,
       "Neither inputs nor outputs regions are specified for PI Processor: 0x0000"},
      {"the variables not listed", "EcatMasterPiVariableList", 1, 0x8001,
       "Can't get Process Image variables list: 0x8001"},
      {"the image size unknown", "EcatGetProcessImageSizeEx", 2, 0x8007, "Can't get process image size: 0x8007"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    V2P(v2sim_reset)();
    uint32_t id = 0;
    testing::internal::CaptureStdout();
    const uint32_t clean = CreateOwn(&id);
    uint32_t total = 0;
    V2P(v2sim_calls)(row.call, &total);
    if (clean == QEL_FIELDBUS_OK) {
      EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK);
    }
    V2P(v2sim_reset)();
    ASSERT_EQ(V2P(v2sim_inject)(row.call, total - row.fromEnd + 1, row.result), 0u);
    const uint32_t created = CreateOwn(&id);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(clean, QEL_FIELDBUS_OK) << printed;
    EXPECT_EQ(created, QEL_FIELDBUS_E_INTERFACE) << printed;
    EXPECT_NE(printed.find(row.line), std::string::npos) << printed;
    if (created == QEL_FIELDBUS_OK) {
      QelServiceEM2Release(registry, id);
    }
    uint32_t found = 0;
    EXPECT_NE(QelRefRegistryFind(registry, "QEL ServiceEM2, adapter index: 0", &found), QEL_REF_REGISTRY_OK);
    EXPECT_TRUE(ThreadsBackTo(threads));
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_MASTER), masters);
    EXPECT_EQ(QelCycleProcStep(&cycle, 1), 0u);
  }
}

TEST_F(Em2ServiceOwn, FiftyCreationsAndReleasesLeaveNothingBehind) {
  StartCycle(0);
  const int64_t allocations = QelOsalTestLiveAllocations();
  std::vector<uint32_t> objects;
  for (uint32_t family : kFamilies) objects.push_back(V2P(v2sim_live)(family));
  testing::internal::CaptureStdout();
  for (int round = 0; round < 50; ++round) {
    uint32_t id = 0;
    ASSERT_EQ(CreateOwn(&id), QEL_FIELDBUS_OK) << round << testing::internal::GetCapturedStdout();
    ASSERT_EQ(QelCycleProcStep(&cycle, 1), 0u);
    ASSERT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK) << round;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(QelOsalTestLiveAllocations(), allocations);
  EXPECT_TRUE(ThreadsBackTo(threads));
  for (size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(V2P(v2sim_live)(kFamilies[i]), objects[i]) << kFamilies[i];
}

TEST_F(Em2ServiceOwn, ReleaseEndsWhileThePeriodicCycleWaitsForTheBus) {
  StartCycle(1000);
  threads = ThreadCount();  // with the runner's own
  testing::internal::CaptureStdout();
  for (int round = 0; round < 3; ++round) {
    uint32_t id = 0;
    ASSERT_EQ(CreateOwn(&id), QEL_FIELDBUS_OK) << testing::internal::GetCapturedStdout();
    // The bus runs, then stops with the master: the host's cycle thread is
    // left waiting in the service's sync wait, holding the runner's lock.
    QelOsalSleep(20000);
    EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK) << round;
  }
  testing::internal::GetCapturedStdout();
}

// ---- The variables the service exchanges ----

// A one-slave document ("S", fixed address 1001) whose image holds the
// given variables; sizes in bytes.
struct DocVariable {
  const char* name;
  const char* type;
  uint32_t bitSize;
  uint32_t bitOffset;
};
std::string Document(uint32_t inputBytes, std::initializer_list<DocVariable> inputs, uint32_t outputBytes,
                     std::initializer_list<DocVariable> outputs) {
  auto list = [](std::initializer_list<DocVariable> variables) {
    std::string text;
    for (const DocVariable& v : variables) {
      text += "<Variable><Name>" + std::string(v.name) + "</Name><DataType>" + v.type + "</DataType><BitSize>" +
              std::to_string(v.bitSize) + "</BitSize><BitOffs>" + std::to_string(v.bitOffset) + "</BitOffs></Variable>";
    }
    return text;
  };
  return "<?xml version=\"1.0\"?><EtherCATConfig Version=\"1.3\"><Config><Master><Info><Name>M</Name>"
         "<Destination>ffffffffffff</Destination><Source>001122334455</Source><EtherType>a488</EtherType></Info>"
         "</Master><Slave><Info><Name>S</Name><PhysAddr>1001</PhysAddr><AutoIncAddr>0</AutoIncAddr><VendorId>2</VendorId>"
         "<ProductCode>1</ProductCode><RevisionNo>1</RevisionNo></Info></Slave><ProcessImage><Inputs><ByteSize>" +
         std::to_string(inputBytes) + "</ByteSize>" + list(inputs) + "</Inputs><Outputs><ByteSize>" +
         std::to_string(outputBytes) + "</ByteSize>" + list(outputs) + "</Outputs></ProcessImage></Config></EtherCATConfig>";
}

// An INI tree of the axis list ("Axises_List", key Names) and axis
// sections ("CiA402", or "Short" of another record size).
struct IniTree {
  explicit IniTree(const std::string& text) {
    static const QelIniKeyRow kList[] = {{"Names", QEL_INI_TEXT, 0, 256}, {nullptr, 0, 0, 0}};
    static const QelIniKeyRow kShort[] = {{"ControlWord", QEL_INI_TEXT, 4, 128}, {nullptr, 0, 0, 0}};
    static const QelIniSectionEntry kSections[] = {
        {"Axises_List", [] { return &kList[0]; }, 256},
        {"CiA402", &Qel::CiA402AxisVariables, Qel::kCiA402RecordSize},
        {"Short", [] { return &kShort[0]; }, 200},
    };
    static const QelIniModule kModule{3, kSections};
    tagQelIniParser* parser = nullptr;
    EXPECT_EQ(QelIniParserCreate(&kModule, 1, &parser), QEL_INI_OK);
    EXPECT_EQ(QelIniParserParse(parser, text.data(), static_cast<uint32_t>(text.size())), QEL_INI_OK) << text;
    EXPECT_EQ(QelIniParserRelease(parser, &root), QEL_INI_OK) << text;
  }
  ~IniTree() {
    if (root != nullptr) QelIniSectionRelease(root);
  }
  tagQelIniSection* root = nullptr;
};

struct Em2ServiceMap : Em2Service {
  void SetUp() override {
    Em2Service::SetUp();
    StartCycle(0);
  }
  void Reload(const std::string& document) {
    ASSERT_EQ(QELStopCyclicOperationAsync(master, 0), 0u);
    LoadEni(document);
    ASSERT_EQ(QELStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
  }
  // Creates over the bed's master with ini; the names of the variables
  // taken, "in:" or "out:" first, and the service's image sizes.
  struct Taken {
    uint32_t result;
    std::set<std::string> names;
    uint32_t inputSize;
    uint32_t outputSize;
    std::string printed;
  };
  Taken CreateWith(tagQelIniSection* ini, const std::vector<const char*>& candidates) {
    Taken taken{};
    uint32_t id = 0;
    testing::internal::CaptureStdout();
    taken.result = QelServiceEM2Create(registry, &config, ini, loop, ServiceMasterArg(master), &id);
    uint32_t inputBytes = 0, outputBytes = 0;
    EXPECT_EQ(QELGetProcessImageSizeEx(master, &inputBytes, &outputBytes), 0u);
    if (taken.result == QEL_FIELDBUS_OK) {
      auto* service = static_cast<Qel::ServiceEM2*>(
          Qel::ServiceFieldbus::From(static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, id))));
      for (const Qel::MappedPdoVariable& v : service->pdoList) {
        bool named = false;
        for (const char* name : candidates) {
          EcatV2PiVariableRecord info{};
          if (QELMasterPiGetVariableEx(master, name, &info) == 0 && info.bitOffset == v.bitOffset &&
              (info.direction != 0) == (v.isInput != 0)) {
            taken.names.insert(std::string(v.isInput ? "in:" : "out:") + name);
            named = true;
          }
        }
        EXPECT_TRUE(named) << "a variable of the candidates";
        EXPECT_NE(v.slaveAddress, 0u) << "never the master's own";
        EXPECT_LE(uint64_t{v.bitOffset} + v.bitSize, uint64_t{v.isInput ? inputBytes : outputBytes} * 8)
            << "never one past its image";
      }
      taken.inputSize = service->inputSize;
      taken.outputSize = service->outputSize;
      EXPECT_EQ(service->reader.size(), service->inputSize);
      EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK);
    }
    taken.printed = testing::internal::GetCapturedStdout();
    return taken;
  }
};

constexpr const char* kTwoAxesVariables[] = {
    "Axis1.Inputs.Status word", "Axis1.Inputs.Position actual value", "Axis1.Inputs.Modes of operation display",
    "Axis2.Inputs.Status word", "Axis2.Inputs.Position actual value", "Axis2.Inputs.Modes of operation display",
    "Axis1.Outputs.Control word", "Axis1.Outputs.Target position", "Axis1.Outputs.Modes of operation",
    "Axis2.Outputs.Control word", "Axis2.Outputs.Target position", "Axis2.Outputs.Modes of operation",
    // The slaves' own state variables, and the master's own (owner 0).
    "Axis1.Control.RequestedState", "Axis1.InfoData.State", "Axis2.Control.RequestedState", "Axis2.InfoData.State",
    "Master.Control.RequestedState", "Master.InfoData.CurrentState", "Transition.BusStatus"};

std::set<std::string> AllInputsAnd(std::initializer_list<const char*> outputs) {
  std::set<std::string> names;
  for (const char* axis : {"Axis1", "Axis2"}) {
    for (const char* input : {".Inputs.Status word", ".Inputs.Position actual value", ".Inputs.Modes of operation display",
                              ".InfoData.State"}) {
      names.insert(std::string("in:") + axis + input);
    }
  }
  for (const char* output : outputs) names.insert(std::string("out:") + output);
  return names;
}

// Every input; the outputs the axis sections name, or every output when
// none does. Never the master's own, never one past its image.
TEST_F(Em2ServiceMap, TheAxisSectionsSelectTheOutputs) {
  const std::set<std::string> everything =
      AllInputsAnd({"Axis1.Outputs.Control word", "Axis1.Outputs.Target position", "Axis1.Outputs.Modes of operation",
                    "Axis2.Outputs.Control word", "Axis2.Outputs.Target position", "Axis2.Outputs.Modes of operation",
                    "Axis1.Control.RequestedState", "Axis2.Control.RequestedState"});
  const struct {
    const char* what;
    const char* ini;  // null: no INI section
    std::set<std::string> taken;
  } rows[] = {
      {"no INI section", nullptr, everything},
      {"no axis list", "[CiA402:CiA402A]\nControlWord = Axis1.Outputs.Control word\n", everything},
      {"the first axis only has a section",
       "[Axises_List]\nNames = A, B\n[CiA402:CiA402A]\nControlWord = Axis1.Outputs.Control word\n",
       AllInputsAnd({"Axis1.Outputs.Control word"})},
      {"a space after the comma stays in the name",
       "[Axises_List]\nNames = A, B\n[CiA402:CiA402A]\nControlWord = Axis1.Outputs.Control word\n"
       "[CiA402:CiA402 B]\nSetPosition = Axis2.Outputs.Target position\n"
       "[CiA402:CiA402B]\nModesOfOperation = Axis2.Outputs.Modes of operation\n",
       AllInputsAnd({"Axis1.Outputs.Control word", "Axis2.Outputs.Target position"})},
      {"a name two axes list, once",
       "[Axises_List]\nNames = A,B\n[CiA402:CiA402A]\nControlWord = Axis1.Outputs.Control word\n"
       "SetPosition = Axis1.Outputs.Target position\n[CiA402:CiA402B]\nStatusWord = Axis1.Outputs.Control word\n",
       AllInputsAnd({"Axis1.Outputs.Control word", "Axis1.Outputs.Target position"})},
      {"an axis record of another size", "[Axises_List]\nNames = A\n[Short:CiA402A]\nControlWord = Axis1.Outputs.Control word\n",
       everything},
      {"ObjId fields are no names",
       "[Axises_List]\nNames = A\n[CiA402:CiA402A]\nControlWordObjId = Axis1.Outputs.Control word\n"
       "GetPosition = Axis2.Outputs.Target position\n",
       AllInputsAnd({"Axis2.Outputs.Target position"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    IniTree tree(row.ini != nullptr ? row.ini : "");
    const Taken taken = CreateWith(row.ini != nullptr ? tree.root : nullptr,
                                   {std::begin(kTwoAxesVariables), std::end(kTwoAxesVariables)});
    ASSERT_EQ(taken.result, QEL_FIELDBUS_OK) << taken.printed;
    EXPECT_EQ(taken.names, row.taken) << taken.printed;
    const bool listed = row.ini != nullptr && std::string(row.ini).find("Axises_List") != std::string::npos;
    EXPECT_EQ(taken.printed.find("Can't get list axes names: can't find section named: Axises_List.\n") !=
                  std::string::npos,
              row.ini != nullptr && !listed);
  }
}

// The sizes follow the largest bit end per direction, and the 32-bit size
// query keeps an image above 64 KiB whole.
TEST_F(Em2ServiceMap, ImageSizesFollowTheVariablesTaken) {
  const struct {
    const char* what;
    std::string document;
    std::vector<const char*> candidates;
    std::set<std::string> taken;
    uint32_t inputSize;
    uint32_t outputSize;
  } rows[] = {
      // The slave's state variables are placed by the document, first.
      {"29 bits: 4 bytes", Document(4, {{"S.InfoData.State", "UINT", 16, 0}, {"S.Bits", "BITARR16", 13, 16}}, 4,
                                    {{"S.Control.RequestedState", "UINT", 16, 0}, {"S.Out", "USINT", 8, 16}}),
       {"S.InfoData.State", "S.Bits", "S.Control.RequestedState", "S.Out"},
       {"in:S.InfoData.State", "in:S.Bits", "out:S.Control.RequestedState", "out:S.Out"}, 4, 3},
      {"an image above 64 KiB",
       Document(70000, {{"S.InfoData.State", "UINT", 16, 0}, {"S.High", "UINT", 16, 69990 * 8}}, 2,
                {{"S.Control.RequestedState", "UINT", 16, 0}}),
       {"S.InfoData.State", "S.High", "S.Control.RequestedState"},
       {"in:S.InfoData.State", "in:S.High", "out:S.Control.RequestedState"}, 69992, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Reload(row.document);
    const Taken taken = CreateWith(nullptr, row.candidates);
    ASSERT_EQ(taken.result, QEL_FIELDBUS_OK) << taken.printed;
    EXPECT_EQ(taken.names, row.taken);
    EXPECT_EQ(taken.inputSize, row.inputSize);
    EXPECT_EQ(taken.outputSize, row.outputSize);
  }
}

// A PI processor whose clients detach in steps: the release returns, the
// service stays until its OnDestroy, which comes in the loop.
TEST_F(Em2ServiceMap, TheServiceOutlivesItsReleaseUntilThePiProcessorHasEnded) {
  const int64_t before = QelOsalTestLiveAllocations();
  uint32_t id = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(Create(&id), QEL_FIELDBUS_OK);
  ASSERT_EQ(V2P(v2sim_set_underway)("EcatPIClientDetach", 2), 0u);
  EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK);
  const int64_t kept = QelOsalTestLiveAllocations();
  for (int cycle = 0; cycle < 8 && QelOsalTestLiveAllocations() != before; ++cycle) Tick();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_GT(kept, before) << "kept for the PI processor's OnDestroy";
  EXPECT_EQ(QelOsalTestLiveAllocations(), before) << printed;
  EXPECT_EQ(QelRefRegistryAt(registry, id), nullptr);
}

// Each bus cycle copies the inputs and writes the queued writes, then the
// pending ones (the later of two wins); while the host's cycle runs (busy)
// the bus cycle exchanges nothing.
TEST_F(Em2ServiceMap, TheBusCycleExchangesUnlessTheHostCycleRuns) {
  uint32_t id = 0;
  testing::internal::CaptureStdout();
  const uint32_t created = Create(&id);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(created, QEL_FIELDBUS_OK);
  auto* service = static_cast<Qel::ServiceEM2*>(
      Qel::ServiceFieldbus::From(static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, id))));
  ASSERT_EQ(V2P(v2sim_set_drive)(master, 1002, 0, 0), 0u) << "plain inputs, set by the test";
  const uint32_t status = BitOffsetOf(master, "Axis2.Inputs.Status word");
  auto input = [&] {
    uint16_t word = 0;
    std::memcpy(&word, service->reader.front() + status / 8, sizeof word);
    return word;
  };
  auto output = [&](const char* name) {
    uint32_t value = 0;
    EXPECT_EQ(V2P(v2sim_get_variable)(master, name, &value, sizeof value), 0u) << name;
    return value;
  };
  auto setInput = [&](uint16_t word) {
    ASSERT_EQ(V2P(v2sim_set_variable)(master, "Axis2.Inputs.Status word", &word, sizeof word), 0u);
  };
  // Bus cycles until ready() (a write takes a few to reach the image).
  auto tickUntil = [&](auto ready) {
    for (int cycle = 0; cycle < 10 && !ready(); ++cycle) Tick();
    return ready();
  };
  setInput(0x1111);
  EXPECT_TRUE(tickUntil([&] { return input() == 0x1111; }));
  const uint32_t control1 = BitOffsetOf(master, "Axis1.Outputs.Control word");
  const uint32_t control2 = BitOffsetOf(master, "Axis2.Outputs.Control word");
  const uint32_t mode = BitOffsetOf(master, "Axis1.Outputs.Modes of operation");
  EXPECT_TRUE(service->writer.Set(true, {control1, 16, 0x1234}));
  EXPECT_TRUE(service->writer.Set(false, {control2, 16, 1}));
  EXPECT_TRUE(service->writer.Set(false, {control2, 16, 2}));
  // A single bit, through the master's bit copy.
  EXPECT_TRUE(service->writer.Set(true, {mode + 3, 1, 1}));
  EXPECT_TRUE(tickUntil([&] { return (output("Axis1.Outputs.Modes of operation") & 0xFF) == 0x08; }));
  EXPECT_EQ(output("Axis1.Outputs.Control word") & 0xFFFF, 0x1234u);
  EXPECT_EQ(output("Axis2.Outputs.Control word") & 0xFFFF, 2u) << "the later pending write";
  // Busy: neither inputs nor outputs move, and each skipped bus cycle is
  // reported once.
  QelMessageRecord record{};
  while (QelMessageBufferGet(&record) != 0 || QelMessageBufferGet(&record) != 0) {
  }
  QelMessageBufferSetup(0x40000000, 0x0FFFFF00);
  service->cycleState = Qel::ServiceEM2::kCycleBusy;
  setInput(0x2222);
  EXPECT_TRUE(service->writer.Set(true, {control1, 16, 0x5678}));
  for (int cycle = 0; cycle < 10; ++cycle) Tick();
  int violations = 0;
  while (QelMessageBufferGet(&record) != 0 || QelMessageBufferGet(&record) != 0) {
    violations += record.code == 0x4FFFFFFFu && std::string(record.name) == "ServiceEM2" &&
                  std::string(reinterpret_cast<const char*>(record.payload)) == "Cycle time violation detected.";
  }
  QelMessageBufferSetup(0x30000000, 0x0FFFFF00);
  EXPECT_EQ(violations, 10);
  EXPECT_EQ(input(), 0x1111u);
  EXPECT_EQ(output("Axis1.Outputs.Control word") & 0xFFFF, 0x1234u);
  service->cycleState = Qel::ServiceEM2::kCycleIdle;
  EXPECT_TRUE(tickUntil([&] { return (output("Axis1.Outputs.Control word") & 0xFFFF) == 0x5678; }))
      << "kept for the next exchange";
  EXPECT_EQ(input(), 0x2222u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK);
  testing::internal::GetCapturedStdout();
}

// ---- A loop and master that the host runs in a thread processor ----

struct HostThread {
  QelEm2SyncLoop* loop = nullptr;
  uint32_t master = 0;
  std::thread::id runner;
};

void HostMasterUp(QelEm2SyncLoop* loop, uint32_t master, uint32_t result, void* context) {
  auto* host = static_cast<HostThread*>(context);
  if ((result & 0x8000u) != 0) return;
  host->loop = loop;
  host->master = master;
  host->runner = std::this_thread::get_id();
}

// The PI processor starts and stops in the loop's own thread (a start from
// the creator's thread would meet the loop running there), and the service
// pacing the host's cycle is released before the host stops its thread.
TEST_F(Em2ServiceOwn, AnAdoptedLoopRunsThePiProcessorInItsOwnThread) {
  StartCycle(0);
  HostThread host;
  QelCfgWord* loader = MakePool(0x4, {qel2::NewValueItem(0x401, reinterpret_cast<QelCfgWord>(EM2_TWO_AXES_ENI))});
  QelCfgWord* masterPool =
      MakePool(0x3, {qel2::NewValueItem(0x301, 0), qel2::NewValueItem(0x30B, 6), qel2::NewValueItem(0x303, 500),
                     qel2::NewValueItem(0x302, 1000), loader,
                     qel2::NewCallbackItem(0x308, reinterpret_cast<void*>(&HostMasterUp), &host)});
  masterPool[0] = 0xB05 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG;
  QelCfgWord* transports = MakePool(0xC, {});
  transports[0] = 0xB10 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG;
  void* processor = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(qel2::ThreadProcessorStart(nullptr, 0, MakePool(0xB, {transports, masterPool}), &processor), 0u)
      << testing::internal::GetCapturedStdout();
  ASSERT_NE(host.loop, nullptr);
  const int64_t allocations = QelOsalTestLiveAllocations();
  for (int round = 0; round < 3; ++round) {
    uint32_t id = 0;
    ASSERT_EQ(QelServiceEM2Create(registry, &config, nullptr, host.loop, ServiceMasterArg(host.master), &id),
              QEL_FIELDBUS_OK)
        << testing::internal::GetCapturedStdout();
    EXPECT_EQ(QelCycleProcStep(&cycle, 5), 0u) << "paced by the host's bus";
    EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK);
    // The PI processor's end comes in the loop: the service goes with it,
    // and the hand-overs leave nothing.
    for (int k = 0; k < 20000 && QelOsalTestLiveAllocations() > allocations; ++k) QelOsalSleep(100);
    EXPECT_EQ(QelOsalTestLiveAllocations(), allocations) << round;
  }
  EXPECT_EQ(qel2::ThreadProcessorStop(nullptr, processor), qel2::kUnderWay);
  const std::string printed = testing::internal::GetCapturedStdout();
  // A failure reported while the output was captured is in it.
  if (HasFailure()) std::fputs(printed.c_str(), stdout);
  EXPECT_NE(host.runner, std::this_thread::get_id());
  EXPECT_NE(printed.find("Process Image Processor the stop is completed."), std::string::npos) << printed;
}

}  // namespace
}  // namespace em2_proc
