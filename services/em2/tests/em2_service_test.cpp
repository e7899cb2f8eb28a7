// The service object over an adopted loop and master of the version-2
// stand-in, on a cycle processor of the host stand-ins: creation and release
// through the registry, the ENI CRC check, and a release while the host's
// periodic cycle waits for the bus.
#include <cstdint>
#include <cstring>
#include <string>

#include "cycle_runner/qel_cycle_proc.h"
#include "em2_processor_fixture.h"
#include "object_registry/qel_ref_registry.h"
#include "service_ecatmqel2/qel_service_em2.h"

namespace em2_proc {
namespace {

void* ServiceMasterArg(uint32_t master) { return reinterpret_cast<void*>(static_cast<uintptr_t>(master)); }

struct Em2Service : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    config.adapterIndex = 3;
    config.sdoTimeoutMs = 500;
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
  EXPECT_EQ(ThreadCount(), threads);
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
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.line) << row.crc;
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

}  // namespace
}  // namespace em2_proc
