// The plug-in for interface 2 end to end in the version-2 master's model
// mode: the kernel's environment as the axis bench makes it, the service on
// its registry and cycle, two axes on the CiA 402 profile stand-in moved by
// absolute moves; the test runs the bus and the host cycle in turn (manual
// runner). Every set-point reaches its drive's image at a fixed bus cycle,
// none lost or reordered, each host cycle follows exactly one exchange (SDO
// blocks running beside the moves too), and the kernel's verifier checks
// every cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "drive_ds402/drive_ds402.h"
#include "em2_processor_fixture.h"
#include "kinematic_verifier.h"
#include "object_registry/qel_ref_registry.h"
#include "service/qel_service_em2.h"
#include "service_ecatmqel2/qel_service_em2.h"
#include "qel_test_support/test_paths.h"

namespace em2_proc {
namespace {

using namespace Qel::Axo::Test;

constexpr double kT = 0.001;
constexpr uint32_t kCycles = 10000;

struct Em2EndToEnd : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    ASSERT_EQ(QELAttachMaster(master, "v2sim0", 0), 0u);
    LoadEni(ReadFile(EM2_TWO_AXES_ENI));
    ASSERT_EQ(QELStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
    const uint16_t operational = 8;
    ASSERT_EQ(V2P(v2sim_set_variable)(master, "Master.Control.RequestedState", &operational, sizeof operational), 0u);
    for (uint16_t address : {uint16_t{1001}, uint16_t{1002}}) {
      ASSERT_EQ(V2P(v2sim_set_drive)(master, address, 1, 1), 0u);
    }
    // The bench's environment; its simulated axes make way for axes on the
    // CiA 402 profile of the service.
    beforeBench = QelOsalTestLiveAllocations();
    AxisBenchConfig config;
    config.axes = 2;
    config.bufferLocks = 1;
    ASSERT_EQ(bench.Start(config), 0u);
    for (uint32_t i = 0; i < 2; ++i) {
      ASSERT_EQ(AXO_AxisRefRelease(bench.Registry(), bench.Handle(i)), AXO_OK);
      bench.Forget(i);
    }
    getVariable = &V2P(v2sim_get_variable);
    exchangeCount = &V2P(v2sim_exchanges);
    config_.adapterIndex = 2;
    testing::internal::CaptureStdout();
    const uint32_t created = QelServiceEM2Create(bench.Registry(), &config_, nullptr, loop,
                                                 reinterpret_cast<void*>(static_cast<uintptr_t>(master)), &serviceId);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(created, QEL_FIELDBUS_OK);
    ASSERT_EQ(QelDriveDs402Create(bench.Registry(), serviceId, &profile), QEL_DRIVE_DS402_OK);
    ASSERT_EQ(QelRefRegistryAttachObject(bench.Registry(), QelDriveDs402Profile(profile), "Ds402", &profileId), 0u);
    for (uint32_t i = 0; i < 2; ++i) {
      AxoFullAxisConfiguration c = bench.Configuration(i == 0 ? "Axis0" : "Axis1", i + 1);
      std::snprintf(c.primaryProfile.name, sizeof c.primaryProfile.name, "%s", "Ds402");
      c.primaryProfile.handle = profileId;
      uint32_t handle = 0;
      ASSERT_EQ(AXO_AxisRefCreate(&handle, &c, 0, bench.Registry()), AXO_OK) << i;
      bench.Replace(i, handle);
    }
  }
  void TearDown() override {
    // The test's own records go first: where the host's count includes the
    // heap, they would count as left behind.
    std::vector<std::unique_ptr<TestRequester>>().swap(requesters);
    for (uint32_t i = 0; i < 2; ++i) {
      std::vector<AxisSample>().swap(samples[i]);
      std::vector<AxisSample>().swap(history[i]);
    }
    for (uint32_t i = 0; i < 2; ++i) {
      if (bench.Handle(i) != 0) AXO_AxisRefRelease(bench.Registry(), bench.Handle(i));
      bench.Forget(i);
    }
    if (profileId != 0) QelRefRegistryDetachObject(bench.Registry(), profileId);
    QelDriveDs402Release(profile);
    if (serviceId != 0) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(QelServiceEM2Release(bench.Registry(), serviceId), QEL_FIELDBUS_OK);
      testing::internal::GetCapturedStdout();
    }
    // The PI processor's stop ends in the loop, within a few bus cycles;
    // then the bed finds the host's memory as it was (service, profile,
    // axes and environment all gone).
    for (int k = 0; k < 50; ++k) Tick();
    bench.Stop();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Where the count includes the heap (no sanitizer owns it), the kernel
    // bench and the stand-in leave heap blocks of their own in this process
    // (seen without any service, profile or axis of this test): the
    // sanitizer builds check the host's memory whole, and their leak
    // checker the heap.
    RecordProperty("heap_blocks_left", static_cast<int>(QelOsalTestLiveAllocations() - beforeBench));
    checkHostMemory = false;
#endif
    Em2ProcessorBed::TearDown();
  }
  // The drive's target position in the image (what it applies).
  int32_t DriveTarget(uint32_t axis) {
    int32_t target = 0;
    EXPECT_EQ(getVariable(master, axis == 0 ? "Axis1.Outputs.Target position" : "Axis2.Outputs.Target position",
                                      &target, sizeof target),
              0u);
    return target;
  }
  // One bus cycle, then one host cycle. The exchange after a host cycle
  // takes its set-points into the write client's buffer, which the model's
  // master applies with its next bus cycle: each set-point shows in the
  // drive's image the second bus cycle after its host cycle, every one and
  // in order.
  void Cycle() {
    Tick();
    ++busCycles;
    for (uint32_t i = 0; i < 2; ++i) {
      if (history[i].size() >= 2 && history[i][history[i].size() - 2].written) {
        late += DriveTarget(i) != history[i][history[i].size() - 2].targetRaw;
      }
    }
    ASSERT_EQ(bench.Step(1), 0u);
    for (uint32_t i = 0; i < 2; ++i) {
      const AxoAxis* a = bench.Axis(i);
      const bool written = a->driveOutput.targetPositionRaw.request == 1;
      const AxisSample sample{a->setPosition, a->setVelocity, a->setAcceleration, a->state, written,
                              a->driveOutput.targetPositionRaw.value};
      samples[i].push_back(sample);
      history[i].push_back(sample);
    }
  }

  AxisBench bench;
  QelServiceEMConfig config_{};
  uint32_t serviceId = 0;
  QelDriveDs402* profile = nullptr;
  uint32_t profileId = 0;
  int64_t beforeBench = 0;
  // Bound once: the host's count may include the heap.
  decltype(&::v2sim_get_variable) getVariable = nullptr;
  decltype(&::v2sim_exchanges) exchangeCount = nullptr;
  uint64_t Exchanges() {
    uint64_t count = 0;
    EXPECT_EQ(exchangeCount(master, &count), 0u);
    return count;
  }
  uint64_t busCycles = 0;
  std::vector<std::unique_ptr<TestRequester>> requesters;
  std::vector<AxisSample> samples[2];  // of the moves
  std::vector<AxisSample> history[2];  // of every host cycle
  uint32_t late = 0;                   // set-points not in the image when due
};

// Two axes enable through the profile, then each runs a sequence of
// absolute moves over 10,000 cycles.
TEST_F(Em2EndToEnd, TwoAxesMoveInModelModeWithEverySetPointOnTheBusInTurn) {
  bench.PowerAll();
  for (int k = 0; k < 50 && (bench.Axis(0)->state != AXO_AXIS_STATE_STAND_STILL ||
                             bench.Axis(1)->state != AXO_AXIS_STATE_STAND_STILL);
       ++k) {
    Cycle();
  }
  ASSERT_EQ(bench.Axis(0)->state, AXO_AXIS_STATE_STAND_STILL);
  ASSERT_EQ(bench.Axis(1)->state, AXO_AXIS_STATE_STAND_STILL);
  const double targets[2][3] = {{5, -3, 2}, {10, 20, 15}};
  for (uint32_t i = 0; i < 2; ++i) {
    for (int m = 0; m < 3; ++m) {
      requesters.push_back(std::make_unique<TestRequester>(bench.Env()));
      const AxoCommandCfgPart1 cfg = MoveTo(targets[i][m], 10, 100, 1000);
      ASSERT_EQ(AxoAxisAttachCommand(bench.Axis(i), requesters.back()->Bufferable(), AXO_BUFFER_MODE_BUFFERED,
                                     AXO_FB_POLICY_NORMAL, &cfg),
                AXO_OK);
    }
  }
  for (auto& s : samples) s.clear();
  const uint64_t before = Exchanges();
  const uint64_t busBefore = busCycles;
  // While the axes move: a WriteSdo block writes 0x6060 of the first
  // drive, then a ReadSdo block reads 0x6061, each stepped once per host
  // cycle as the host steps blocks.
  uint8_t display = 8;
  uint32_t displaySize = 1;
  ASSERT_EQ(V2P(v2sim_sdo_entry)(master, 1001, 0x6061, 0, &display, &displaySize, 1), 0u);
  QelFieldbusService* table = static_cast<QelFieldbusService*>(QelRefRegistryAt(bench.Registry(), serviceId));
  QelBusFbWriteSdo* write = nullptr;
  QelBusFbReadSdo* read = nullptr;
  ASSERT_EQ(table->FbWriteSdoCreate(table, "addr:1001/0x6060:00", &write), 0u);
  ASSERT_EQ(table->FbReadSdoCreate(table, "addr:1001/0x6061:00", &read), 0u);
  write->data[0] = 6;
  write->size = 1;
  uint32_t sdoEnd = 0;
  while (busCycles - busBefore < kCycles) {
    Cycle();
    if (HasFatalFailure()) break;
    const uint64_t k = busCycles - busBefore;
    if (k == 100) write->Execute = 1;
    write->run(write);
    if ((write->state & 0xFF) == QEL_BUS_SDO_DONE && read->Execute == 0) read->Execute = 1;
    read->run(read);
    if (sdoEnd == 0 && read->state == QEL_BUS_SDO_DONE) sdoEnd = static_cast<uint32_t>(k);
  }
  EXPECT_EQ(write->state & 0xFF, QEL_BUS_SDO_DONE);
  EXPECT_EQ(read->state, QEL_BUS_SDO_DONE);
  EXPECT_EQ(read->size, 1u);
  EXPECT_EQ(read->data[0], 8u) << "the drive's 0x6061";
  uint8_t mode = 0;
  uint32_t modeSize = 1;
  ASSERT_EQ(V2P(v2sim_sdo_entry)(master, 1001, 0x6060, 0, &mode, &modeSize, 0), 0u);
  EXPECT_EQ(mode, 6u) << "the 0x6060 written";
  EXPECT_GT(sdoEnd, 100u);
  EXPECT_LT(sdoEnd, 200u) << "both transfers within a hundred cycles of the moves";
  table->FbWriteSdoRelease(write);
  table->FbReadSdoRelease(read);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Exchanges() - before, kCycles) << "one exchange per cycle";
  EXPECT_EQ(late, 0u) << "every set-point in the drive's image when due";
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(samples[i].size(), kCycles);
    EXPECT_EQ(VerifyAxis(samples[i], {10, 100, 1000}, kT, bench.Axis(i)->positionScale), "");
    EXPECT_NEAR(samples[i].back().position, targets[i][2], 1e-9);
    EXPECT_EQ(bench.Axis(i)->state, AXO_AXIS_STATE_STAND_STILL);
    // The drive ends where the kernel put it.
    int32_t actual = 0;
    ASSERT_EQ(getVariable(master, i == 0 ? "Axis1.Inputs.Position actual value"
                                                     : "Axis2.Inputs.Position actual value",
                                      &actual, sizeof actual),
              0u);
    EXPECT_EQ(actual, samples[i].back().targetRaw);
  }
  for (uint32_t i = 0; i < 2; ++i) {
    for (auto& r : requesters) AxoAxisDetachCommand(bench.Axis(i), r->Bufferable());
  }
}

}  // namespace
}  // namespace em2_proc
