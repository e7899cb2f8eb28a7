// The plug-in for interface 2 end to end: the kernel's environment as the
// axis bench makes it, the service on its registry and cycle, two axes on
// the CiA 402 profile stand-in moved by absolute moves, and the kernel's
// verifier over every host cycle. Two buses:
// - the version-2 master's model mode, the test running the bus and the
//   host cycle in turn (manual runner): every set-point reaches its drive's
//   image at a fixed bus cycle, none lost or reordered, each host cycle
//   follows exactly one exchange (SDO blocks running beside the moves too);
// - its segment mode: this system's master at 1 ms over a simulated segment
//   of two CiA 402 drives, a thread dispatching the loop, the host cycle
//   waiting on the plug-in's event: the drives apply only set-points the
//   kernel wrote, in order, and end where the moves end; SDO blocks while
//   the axes move; the service released while they move.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "cycle_runner/qel_cycle_proc.h"
#include "drive_ds402/drive_ds402.h"
#include "em2_processor_fixture.h"
#include "em2_segment_line.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_env.h"
#include "object_registry/qel_ref_registry.h"
#include "service/qel_service_em2.h"
#include "service_ecatmqel2/qel_service_em2.h"
#include "qel_test_support/test_paths.h"
#include "qel_test_support/within.h"

namespace em2_proc {
namespace {

using namespace Qel::Axo::Test;

constexpr double kT = 0.001;
constexpr uint16_t kOperational = 8;
constexpr uint32_t kPiClientFamily = 6;  // index of V2SIM_PI_CLIENT in the bed's families
const char* const kTargetNames[2] = {"Axis1.Outputs.Target position", "Axis2.Outputs.Target position"};
const char* const kActualNames[2] = {"Axis1.Inputs.Position actual value", "Axis2.Inputs.Position actual value"};

// The kernel's verifier over an axis's set-points in each stretch its drive
// was powered (the axis not Disabled): "" or the first failure. `losses`:
// how often the drive lost its power (each run of Disabled samples, one at
// the start included); each must be an expiry of its watchdog (`expiries`).
// While a drive is out the kernel holds the set-point at the drive's actual
// position, as for any unpowered axis, and a move that starts then starts
// from there: no step is judged across such a run.
std::string VerifyPoweredSetPoints(const std::vector<AxisSample>& samples, uint32_t expiries, double positionScale,
                                   uint32_t* losses) {
  std::vector<AxisSample> stretch;
  size_t first = 0;
  std::string failed;
  auto judge = [&] {
    if (failed.empty() && !stretch.empty()) {
      const std::string found = VerifyAxis(stretch, {10, 100, 1000}, kT, positionScale);
      if (!found.empty()) failed = "in the samples from " + std::to_string(first) + ": " + found;
    }
    stretch.clear();
  };
  *losses = 0;
  for (size_t k = 0; k < samples.size(); ++k) {
    if (samples[k].state != AXO_AXIS_STATE_DISABLED) {
      if (stretch.empty()) first = k;
      stretch.push_back(samples[k]);
      continue;
    }
    if (k == 0 || samples[k - 1].state != AXO_AXIS_STATE_DISABLED) ++*losses;
    judge();
  }
  judge();
  if (failed.empty() && *losses > expiries) {
    failed = "the drive lost its power " + std::to_string(*losses) + " time(s), its watchdog expired " +
             std::to_string(expiries);
  }
  return failed;
}

// The kernel's environment, a service over the bed's master, the profile
// stand-in and two axes on it; a fixture below brings the bus up first.
// A row runs thousands of host cycles, each waiting for the bus thread and
// the loop's dispatcher: 8-50 s in an ordinary run, far longer where the
// tests' masters' real-time threads take the cores (beside other test runs
// the ordinary threads got 5% of a core, a host cycle 100-300 ms instead of
// 1.4 ms). A hang is this long without a host cycle or a new phase: the
// phases and stacks then say where it stood.
constexpr auto kRowLimit = std::chrono::minutes(3);

struct Em2AxesBed : Em2ProcessorBed {
  Em2AxesBed() : Em2ProcessorBed(kRowLimit) {}
  // The master attached, configured, cycling and Operational.
  virtual void BusUp() = 0;
  // The service's PI processor ended after its release.
  virtual void Settle() = 0;
  // No other thread dispatches the loop from here on.
  virtual void Quiet() {}
  // How often the watchdog of the drive of axis i expired: the bus's frames
  // stayed away past its time, and the drive left operation enabled. The
  // model mode's drives have no watchdog.
  virtual uint32_t WatchdogExpiries(uint32_t) { return 0; }
  // Both axes powered again, when a drive left operation enabled in the
  // last cycles (the model mode's drives never do).
  virtual void AwaitPowered() {}
  // Each host cycle: what the bed records of the bus, kept for the checks.
  virtual void KeepRecords() {}
  virtual void BusDown() {}

  void SetUp() override {
    Em2ProcessorBed::SetUp();
    timeout.Phase("bus up");
    ASSERT_NO_FATAL_FAILURE(BusUp());
    timeout.Phase("bench and service");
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
    ASSERT_EQ(QelCycleProcSubscribe(AXO_EnvToCycleProc(bench.Env()), &cycleRuns.hooks), 0u);
    cycleSubscribed = true;
    getVariable = &V2P(v2sim_get_variable);
    exchangeCount = &V2P(v2sim_exchanges);
    config_.adapterIndex = 2;
    testing::internal::CaptureStdout();
    const uint32_t created = CreateService(&serviceId);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(created, QEL_FIELDBUS_OK) << printed;
    busMaster = BusMaster();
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
    // The axes go before the requesters their commands name: a released
    // axis ends its commands through their requesters. The test's own
    // records go before the host's count is taken: where it includes the
    // heap, they would count as left behind.
    for (uint32_t i = 0; i < bench.Axes(); ++i) {
      if (bench.Handle(i) != 0) AXO_AxisRefRelease(bench.Registry(), bench.Handle(i));
      bench.Forget(i);
    }
    timeout.Phase("tear-down");
    std::vector<std::unique_ptr<TestRequester>>().swap(requesters);
    for (uint32_t i = 0; i < 2; ++i) {
      std::vector<AxisSample>().swap(samples[i]);
      std::vector<AxisSample>().swap(history[i]);
    }
    if (cycleSubscribed) {
      EXPECT_EQ(QelCycleProcUnsubscribe(AXO_EnvToCycleProc(bench.Env()), &cycleRuns.hooks), 0u);
      cycleSubscribed = false;
    }
    if (profileId != 0) QelRefRegistryDetachObject(bench.Registry(), profileId);
    QelDriveDs402Release(profile);
    Quiet();
    timeout.Phase("release");
    ReleaseService();
    timeout.Phase("settle");
    // The PI processor's stop ends in the loop, within a few bus cycles;
    // then the bed finds the host's memory as it was (service, profile,
    // axes and environment all gone).
    Settle();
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
    timeout.Phase("bus down");
    BusDown();
    Em2ProcessorBed::TearDown();
  }
  // The service over the bed's loop and master, as a host hands them over.
  virtual uint32_t CreateService(uint32_t* id) {
    return QelServiceEM2Create(bench.Registry(), &config_, nullptr, loop,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(master)), id);
  }
  // The master whose image the drives' variables are in.
  virtual uint32_t BusMaster() { return master; }
  void ReleaseService() {
    if (serviceId == 0) return;
    testing::internal::CaptureStdout();
    EXPECT_EQ(QelServiceEM2Release(bench.Registry(), serviceId), QEL_FIELDBUS_OK);
    testing::internal::GetCapturedStdout();
    serviceId = 0;
  }

  // The drive's target position in the stand-in's image (what goes out).
  int32_t DriveTarget(uint32_t axis) {
    int32_t target = 0;
    EXPECT_EQ(getVariable(busMaster, kTargetNames[axis], &target, sizeof target), 0u);
    return target;
  }
  // One host cycle and its samples (set-point, and whether the profile
  // wrote it). A cycle the host skipped (its sync wait ran out: no exchange
  // within the bound, a stalled bus or dispatcher) ran no kernel and has no
  // sample: the axis's record as the last cycle left it, taken again, would
  // read as a set-point held for a cycle while the axis moves.
  void HostCycle() {
    timeout.Step();
    KeepRecords();
    const uint64_t ran = cycleRuns.count;
    ASSERT_EQ(bench.Step(1), 0u);
    if (cycleRuns.count == ran) {
      ++skipped;
      return;
    }
    for (uint32_t i = 0; i < 2; ++i) {
      const AxoAxis* a = bench.Axis(i);
      const bool written = a->driveOutput.targetPositionRaw.request == 1;
      const AxisSample sample{a->setPosition, a->setVelocity, a->setAcceleration, a->state, written,
                              a->driveOutput.targetPositionRaw.value};
      samples[i].push_back(sample);
      history[i].push_back(sample);
    }
  }
  // Whether axis i stopped because its drive went off the bus: its answers
  // stayed away past the master's error limit and it got the configuration's
  // default inputs, which the kernel never takes for a position. A machine
  // whose cores are all busy elsewhere (or the emulator under load) brings
  // that about.
  bool OffTheBus(uint32_t i) {
    const AxoAxis* axis = bench.Axis(i);
    return axis->state == AXO_AXIS_STATE_ERROR_STOP && axis->errorId == AXO_E_DRIVE_READ;
  }
  // Powered and enabled through the profile: both at stand-still within
  // `cycles` cycles. A drive off the bus meanwhile leaves nothing to move:
  // the test is skipped, saying so (callers return on IsSkipped()).
  template <typename C>
  void Enable(C cycle, int cycles) {
    timeout.Phase("enable");
    bench.PowerAll();
    for (int k = 0; k < cycles && (bench.Axis(0)->state != AXO_AXIS_STATE_STAND_STILL ||
                                   bench.Axis(1)->state != AXO_AXIS_STATE_STAND_STILL);
         ++k) {
      ASSERT_NO_FATAL_FAILURE(cycle());
    }
    if (OffTheBus(0) || OffTheBus(1)) GTEST_SKIP() << "a drive went off the bus while enabling (lost answers)";
    ASSERT_EQ(bench.Axis(0)->state, AXO_AXIS_STATE_STAND_STILL);
    ASSERT_EQ(bench.Axis(1)->state, AXO_AXIS_STATE_STAND_STILL);
  }
  // Three buffered absolute moves per axis; the samples start here.
  void AttachMoves(const double (&targets)[2][3]) {
    timeout.Phase("moves");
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
  }
  // The kernel's verifier over the set-points of axis i; the times its drive
  // lost its power. A drive whose watchdog expired (the bus's frames stayed
  // away past its time: a stalled machine) leaves operation enabled until
  // the profile enables it again; a move that starts meanwhile starts from
  // where the drive was held, up to its lag behind the last set-point (one
  // increment at rest). The set-points are judged while it was enabled.
  uint32_t VerifySetPoints(uint32_t i, const std::vector<AxisSample>& moves) {
    uint32_t losses = 0;
    EXPECT_EQ(VerifyPoweredSetPoints(moves, WatchdogExpiries(i), bench.Axis(i)->positionScale, &losses), "");
    if (losses != 0) {
      std::printf("axis %u: its drive left operation enabled %u time(s) (its watchdog expired: the bus stalled "
                  "past it); the set-points are judged while it was enabled, the moves' end is not\n", i, losses);
    }
    return losses;
  }
  // The kernel's verifier over every sample, the moves ended at their last
  // targets, and the drives' actual positions where the kernel put them.
  // A drive whose answers stayed away past the master's error limit gets the
  // configuration's default inputs: to the kernel it is off the bus (its
  // axis stops on the drive-read error), never a position. A machine whose
  // cores are all busy elsewhere brings that about, and so a drive's
  // watchdog expiry (see VerifySetPoints); the moves' ends are then not
  // judged (said so), the set-points are, always.
  void CheckMoves(const double (&targets)[2][3]) {
    timeout.Phase("check moves");
    if (skipped != 0) {
      std::printf("host cycles skipped (no exchange within the sync wait's bound): %u\n", skipped);
    }
    ASSERT_NO_FATAL_FAILURE(AwaitPowered());
    for (uint32_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ASSERT_FALSE(samples[i].empty());
      if (OffTheBus(i)) {
        // The moves' set-points up to the error stop (its ramp keeps limits
        // of its own).
        std::vector<AxisSample> moving;
        for (const AxisSample& sample : samples[i]) {
          if (sample.state == AXO_AXIS_STATE_ERROR_STOP) break;
          moving.push_back(sample);
        }
        VerifySetPoints(i, moving);
        std::printf("axis %u: its drive went off the bus (default inputs after lost answers); the end of its "
                    "moves is not judged\n", i);
        continue;
      }
      // (A drive that lost its power moved on from where it was held: its
      // axis need not end at the target, but stands where its drive is.)
      if (VerifySetPoints(i, samples[i]) == 0) {
        EXPECT_NEAR(samples[i].back().position, targets[i][2], 1e-9);
      }
      EXPECT_EQ(bench.Axis(i)->state, AXO_AXIS_STATE_STAND_STILL);
      int32_t actual = 0;
      ASSERT_EQ(getVariable(busMaster, kActualNames[i], &actual, sizeof actual), 0u);
      EXPECT_EQ(actual, samples[i].back().targetRaw);
    }
  }
  void DetachMoves() {
    for (uint32_t i = 0; i < 2; ++i) {
      for (auto& r : requesters) AxoAxisDetachCommand(bench.Axis(i), r->Bufferable());
    }
  }
  uint64_t Exchanges() {
    uint64_t count = 0;
    EXPECT_EQ(exchangeCount(busMaster, &count), 0u);
    return count;
  }
  QelFieldbusService* Table() { return static_cast<QelFieldbusService*>(QelRefRegistryAt(bench.Registry(), serviceId)); }

  AxisBench bench;
  QelServiceEMConfig config_{};
  uint32_t serviceId = 0;
  uint32_t busMaster = 0;
  QelDriveDs402* profile = nullptr;
  uint32_t profileId = 0;
  int64_t beforeBench = 0;
  // Bound once: the host's count may include the heap.
  decltype(&::v2sim_get_variable) getVariable = nullptr;
  decltype(&::v2sim_exchanges) exchangeCount = nullptr;
  std::vector<std::unique_ptr<TestRequester>> requesters;
  // Counts the host cycles that ran: one whose sync wait ran out (no
  // exchange within its bound) is skipped whole, the kernel not run.
  struct CycleRuns {
    QelCycleSubscriberInterface hooks{[](QelCycleSubscriberInterface* h) { ++reinterpret_cast<CycleRuns*>(h)->count; },
                                      nullptr, nullptr, nullptr};
    uint64_t count = 0;
  } cycleRuns;
  bool cycleSubscribed = false;
  uint32_t skipped = 0;  // host cycles skipped
  std::vector<AxisSample> samples[2];  // of the moves
  std::vector<AxisSample> history[2];  // of every host cycle that ran
};

// The powered-stretch verifier on planted runs at 1 unit/s: a step of one
// more increment is a jump while the drive is enabled; where the drive is
// out (a watchdog expiry) it is where a move starts from the held actual
// position. A loss of power without an expiry, and a jump after the drive
// is back, still fail.
TEST(Em2PoweredSetPoints, JudgesEachStretchTheDriveWasEnabledAndCountsItsLosses) {
  const struct {
    const char* what;
    size_t outFrom, outTo;  // the Disabled samples [from, to)
    bool jump;              // one more increment from sample 10 on
    uint32_t expiries;
    const char* failure;    // its beginning; "" for none
    uint32_t losses;
  } rows[] = {
      {"smooth and enabled throughout", 0, 0, false, 0, "", 0},
      {"a jump while enabled", 0, 0, true, 0, "in the samples from 0: jump at sample 10:", 0},
      {"the step while the drive is out", 8, 12, true, 1, "", 1},
      {"out from the first sample", 0, 2, false, 1, "", 1},
      {"out without a watchdog expiry", 8, 12, true, 0, "the drive lost its power 1 time(s), its watchdog expired 0",
       1},
      {"a jump after the drive is back", 3, 5, true, 1, "in the samples from 5: jump at sample 5:", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<AxisSample> samples;
    for (size_t k = 0; k < 20; ++k) {
      const double position = 0.001 * static_cast<double>(k) + (row.jump && k >= 10 ? 0.001 : 0.0);
      const uint32_t state = k >= row.outFrom && k < row.outTo ? AXO_AXIS_STATE_DISABLED : AXO_AXIS_STATE_STAND_STILL;
      samples.push_back(AxisSample{position, 1.0, 0.0, state, false, 0});
    }
    uint32_t losses = 99;
    const std::string found = VerifyPoweredSetPoints(samples, row.expiries, 0.0, &losses);
    EXPECT_EQ(found.substr(0, std::strlen(row.failure)), row.failure);
    if (*row.failure == '\0') {
      EXPECT_EQ(found, "");
    }
    EXPECT_EQ(losses, row.losses);
  }
}

// --- Model mode ------------------------------------------------------------

constexpr uint32_t kCycles = 10000;

struct Em2EndToEnd : Em2AxesBed {
  void BusUp() override {
    ASSERT_EQ(QELAttachMaster(master, "v2sim0", 0), 0u);
    LoadEni(ReadFile(EM2_TWO_AXES_ENI));
    ASSERT_EQ(QELStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
    ASSERT_EQ(V2P(v2sim_set_variable)(master, "Master.Control.RequestedState", &kOperational, sizeof kOperational),
              0u);
    for (uint16_t address : {uint16_t{1001}, uint16_t{1002}}) {
      ASSERT_EQ(V2P(v2sim_set_drive)(master, address, 1, 1), 0u);
    }
  }
  void Settle() override {
    for (int k = 0; k < 50; ++k) Tick();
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
    HostCycle();
  }

  uint64_t busCycles = 0;
  uint32_t late = 0;  // set-points not in the image when due
};

// Two axes enable through the profile, then each runs a sequence of
// absolute moves over 10,000 cycles.
TEST_F(Em2EndToEnd, TwoAxesMoveInModelModeWithEverySetPointOnTheBusInTurn) {
  ASSERT_NO_FATAL_FAILURE(Enable([this] { Cycle(); }, 50));
  const double targets[2][3] = {{5, -3, 2}, {10, 20, 15}};
  ASSERT_NO_FATAL_FAILURE(AttachMoves(targets));
  const uint64_t before = Exchanges();
  const uint64_t busBefore = busCycles;
  // While the axes move: a WriteSdo block writes 0x6060 of the first
  // drive, then a ReadSdo block reads 0x6061, each stepped once per host
  // cycle as the host steps blocks.
  uint8_t display = 8;
  uint32_t displaySize = 1;
  ASSERT_EQ(V2P(v2sim_sdo_entry)(master, 1001, 0x6061, 0, &display, &displaySize, 1), 0u);
  QelFieldbusService* table = Table();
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
  for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(samples[i].size(), kCycles) << i;
  CheckMoves(targets);
  DetachMoves();
}

// --- Segment mode ------------------------------------------------------------

// The drives answer on the segment (lag 1) and hold the mode objects.
#define EM2_DRIVE                      \
  "application cia402 lag 1\n"         \
  "object 0x6060 var \"Modes of operation\" SINT\n" \
  "entry 0 SINT 8 rw 0\n"              \
  "object 0x6061 var \"Modes of operation display\" SINT\n" \
  "entry 0 SINT 8 ro 0\n"
constexpr char kTwoDrivesOverlay[] = "slave @0\n" EM2_DRIVE "slave @1\n" EM2_DRIVE;

// Host cycles of the moves (about 1.7 s of motion), fewer runs of the
// whole program fit the emulator's time.
constexpr uint32_t kSegmentCycles = 3000;
const double kSegmentTargets[2][3] = {{2, -1, 1}, {4, 8, 6}};

// A bound only a hang exceeds, on a loaded machine and under the emulator.
constexpr auto kHang = std::chrono::seconds(60);

using qel_test::Within;

struct Em2SegmentEndToEnd : Em2AxesBed {
  void BusUp() override {
    threadsBefore = ThreadCount();
    ASSERT_EQ(QELAttachMaster(master, "v2sim0", 0), 0u);
    const std::string eni = ReadFile(EM2_TWO_DRIVES_ENI);
    ASSERT_EQ(line.Start(eni, kTwoDrivesOverlay), "");
    const std::string library = std::string(EM2_MASTER_DIR) + "/libecatmqel.so";
    ASSERT_EQ(V2P(v2sim_segment_open)(master, library.c_str(), line.Ini().c_str(), line.DriverTable()), 0u);
    segmentOpen = true;
    ASSERT_NO_FATAL_FAILURE(LoadEni(eni));
    ASSERT_EQ(QELStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
    ASSERT_EQ(V2P(v2sim_set_variable)(master, "Master.Control.RequestedState", &kOperational, sizeof kOperational),
              0u);
    ASSERT_TRUE(Within([this] { return MasterState() == kOperational; }, kHang))
        << "the master did not reach Operational; state " << MasterState();
  }
  // From here a thread dispatches the loop: the master's cycle posts into
  // it, and the host's cycle waits for the exchange it runs.
  void StartPump() {
    pumping.store(true);
    pump = std::thread([this] {
      while (pumping.load()) {
        Drain();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  void StopPump() {
    pumping.store(false);
    if (pump.joinable()) pump.join();
  }
  void Quiet() override { StopPump(); }
  void Settle() override {
    StartPump();
    EXPECT_TRUE(Within([this] { return V2P(v2sim_live)(V2SIM_PI_CLIENT) == live[kPiClientFamily]; }, kHang))
        << "the PI processor did not end";
    StopPump();
  }
  void BusDown() override {
    if (segmentOpen) {
      EXPECT_EQ(QELStopCyclicOperationAsync(master, 0), 0u);
      EXPECT_EQ(V2P(v2sim_segment_close)(), 0u);
      segmentOpen = false;
    }
    line.Release();
#if !defined(__SANITIZE_THREAD__)
    // (ThreadSanitizer keeps a thread of its own that starts on first use.)
    // A joined thread can stay listed a moment longer under the emulator.
    EXPECT_TRUE(ThreadsBackTo(threadsBefore))
        << "threads left: " << ThreadCount() << " of " << threadsBefore;
#endif
  }

  uint32_t WatchdogExpiries(uint32_t axis) override { return line.WatchdogExpiries(axis); }
  void KeepRecords() override {
    for (std::size_t i = 0; i < 2; ++i) line.KeepDriveTargets(i);
  }
  // The profile enables a drive again as the host cycles on, once the master
  // has its slave back in Op; then the drive takes the kernel's set-point.
  void AwaitPowered() override {
    auto powered = [this] {
      for (uint32_t i = 0; i < 2; ++i) {
        if (bench.Axis(i)->state == AXO_AXIS_STATE_DISABLED) return false;
        int32_t actual = 0;
        if (getVariable(busMaster, kActualNames[i], &actual, sizeof actual) != 0 ||
            actual != history[i].back().targetRaw) {
          return false;
        }
      }
      return true;
    };
    if (bench.Axis(0)->state != AXO_AXIS_STATE_DISABLED && bench.Axis(1)->state != AXO_AXIS_STATE_DISABLED) return;
    EXPECT_TRUE(Within(
        [&] {
          if (powered() || HasFatalFailure()) return true;
          HostCycle();
          return false;
        },
        kHang))
        << "the drives were not enabled again";
  }

  uint16_t MasterState() {
    uint16_t state = 0;
    EXPECT_EQ(V2P(v2sim_get_variable)(busMaster != 0 ? busMaster : master, "Master.InfoData.CurrentState", &state,
                                      sizeof state),
              0u);
    return state;
  }

  void HostCycles(uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) ASSERT_NO_FATAL_FAILURE(HostCycle());
  }

  // What the drive of axis i applied against what the kernel wrote: each
  // target applied is one written, in the order written (a frame that left
  // before the exchange's outputs reached the master's image carries the
  // one before, so a set-point can pass unseen on a starved machine: those
  // are counted and reported); the last one written is applied.
  void CheckApplied(uint32_t i) {
    timeout.Phase("check applied");
    SCOPED_TRACE(i);
    std::vector<int32_t> written;
    for (const AxisSample& s : history[i]) {
      if (s.written && (written.empty() || written.back() != s.targetRaw)) written.push_back(s.targetRaw);
    }
    ASSERT_FALSE(written.empty());
    uint32_t dropped = 0;
    std::vector<em2_segment::AppliedTarget> record;
    EXPECT_TRUE(Within(
        [&] {
          record = line.DriveTargets(i, &dropped);
          return !record.empty() && record.back().target == written.back();
        },
        kHang))
        << "the last set-point " << written.back() << " was not applied";
    EXPECT_EQ(dropped, 0u);
    std::vector<int32_t> applied;
    for (const em2_segment::AppliedTarget& t : record) {
      if (applied.empty() || applied.back() != t.target) applied.push_back(t.target);
    }
    // Applied must be a subsequence of written.
    size_t at = 0;
    uint32_t foreign = 0;
    for (int32_t target : applied) {
      size_t found = at;
      while (found < written.size() && written[found] != target) ++found;
      if (found == written.size()) {
        ++foreign;
      } else {
        at = found + 1;
      }
    }
    EXPECT_EQ(foreign, 0u) << "targets applied that were never written, or out of their order";
    std::printf("axis %u: set-points written %zu, applied %zu\n", i, written.size(), applied.size());
  }

  em2_segment::Line line;
  bool segmentOpen = false;
  std::atomic<bool> pumping{false};
  std::thread pump;
  uint32_t threadsBefore = 0;
};

// Master and slaves Operational through state control, the drives enabled
// through the profile, and each axis runs its moves at 1 ms on the segment.
TEST_F(Em2SegmentEndToEnd, TwoAxesMoveOnTheSegmentAtOneMillisecond) {
  StartPump();
  ASSERT_NO_FATAL_FAILURE(Enable([this] { HostCycle(); }, 5000));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(AttachMoves(kSegmentTargets));
  const uint64_t before = Exchanges();
  ASSERT_NO_FATAL_FAILURE(HostCycles(kSegmentCycles));
  // Each host cycle waits for an exchange of its own; the first may take
  // one already counted in `before` (counted, its host not yet woken).
  EXPECT_GE(Exchanges() - before + 1, kSegmentCycles);
  CheckMoves(kSegmentTargets);
  for (uint32_t i = 0; i < 2; ++i) CheckApplied(i);
  DetachMoves();
}

// While the axes move: a WriteSdo block writes 0x6060 of the first drive,
// a ReadSdo block reads it back, another reads 0x6061 (the drive's display
// of the mode); the transfers run on the segment and the moves stay whole.
TEST_F(Em2SegmentEndToEnd, SdoBlocksRunWhileTheAxesMove) {
  StartPump();
  ASSERT_NO_FATAL_FAILURE(Enable([this] { HostCycle(); }, 5000));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(AttachMoves(kSegmentTargets));
  QelFieldbusService* table = Table();
  QelBusFbWriteSdo* write = nullptr;
  QelBusFbReadSdo* readBack = nullptr;
  QelBusFbReadSdo* display = nullptr;
  ASSERT_EQ(table->FbWriteSdoCreate(table, "addr:1001/0x6060:00", &write), 0u);
  ASSERT_EQ(table->FbReadSdoCreate(table, "addr:1001/0x6060:00", &readBack), 0u);
  ASSERT_EQ(table->FbReadSdoCreate(table, "addr:1001/0x6061:00", &display), 0u);
  write->data[0] = 6;
  write->size = 1;
  uint32_t k = 0;
  for (; k < kSegmentCycles && !HasFatalFailure(); ++k) {
    HostCycle();
    if (k == 100) write->Execute = 1;
    write->run(write);
    if ((write->state & 0xFF) == QEL_BUS_SDO_DONE && readBack->Execute == 0) readBack->Execute = 1;
    readBack->run(readBack);
    if (readBack->state == QEL_BUS_SDO_DONE && display->Execute == 0) display->Execute = 1;
    display->run(display);
  }
  EXPECT_EQ(write->state & 0xFF, QEL_BUS_SDO_DONE);
  EXPECT_EQ(readBack->state, QEL_BUS_SDO_DONE);
  EXPECT_EQ(display->state, QEL_BUS_SDO_DONE);
  EXPECT_EQ(readBack->size, 1u);
  EXPECT_EQ(readBack->data[0], 6u) << "the 0x6060 written, read back from the drive";
  EXPECT_EQ(display->data[0], 6u) << "the drive's 0x6061 shows the mode written";
  table->FbWriteSdoRelease(write);
  table->FbReadSdoRelease(readBack);
  table->FbReadSdoRelease(display);
  if (HasFatalFailure()) return;
  CheckMoves(kSegmentTargets);
  for (uint32_t i = 0; i < 2; ++i) CheckApplied(i);
  DetachMoves();
}

// The loop's dispatcher stalls (a starved thread of the host) past the sync
// wait's bound while the axes move: a host cycle waits for its exchange in
// vain and is skipped, the kernel not run; the moves go on from where they
// were, their set-points whole.
TEST_F(Em2SegmentEndToEnd, AHostCycleSkippedWhileTheAxesMoveStepsNoSetPoint) {
  StartPump();
  ASSERT_NO_FATAL_FAILURE(Enable([this] { HostCycle(); }, 5000));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(AttachMoves(kSegmentTargets));
  ASSERT_NO_FATAL_FAILURE(HostCycles(500));
  timeout.Phase("dispatcher stalled");
  StopPump();
  // An exchange dispatched since the last host cycle lets the next one run.
  const uint32_t before = skipped;
  for (int k = 0; k < 3 && skipped == before; ++k) ASSERT_NO_FATAL_FAILURE(HostCycle());
  EXPECT_EQ(skipped, before + 1);
  StartPump();
  timeout.Phase("moves");
  ASSERT_NO_FATAL_FAILURE(HostCycles(kSegmentCycles - 500));
  CheckMoves(kSegmentTargets);
  for (uint32_t i = 0; i < 2; ++i) CheckApplied(i);
  DetachMoves();
}

// The service released while the axes move and the bus runs: the release
// returns; the tear-down then finds the stand-in's objects, the host's
// memory and the threads as before.
TEST_F(Em2SegmentEndToEnd, ReleaseWhileTheAxesMove) {
  StartPump();
  ASSERT_NO_FATAL_FAILURE(Enable([this] { HostCycle(); }, 5000));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(AttachMoves(kSegmentTargets));
  ASSERT_NO_FATAL_FAILURE(HostCycles(300));
  for (uint32_t i = 0; i < 2; ++i) {
    // (Stopped when its drive went off the bus: the release is judged all
    // the same.)
    if (OffTheBus(i)) {
      std::printf("axis %u: its drive went off the bus before the release\n", i);
      continue;
    }
    ASSERT_NE(bench.Axis(i)->setVelocity, 0.0) << i << ": not moving at " << bench.Axis(i)->setPosition;
  }
  // The release's stop of the PI processor runs in the releasing thread
  // when no thread processor owns the loop: the pump stands aside.
  StopPump();
  ReleaseService();
  Settle();
  DetachMoves();
}

// --- Segment mode: the service brings up a master of its own -----------------

// The service's own master over the two drives' segment, at 1 ms.
void OwnMasterConfig(QelServiceEMConfig* config) {
  config->adapterIndex = 0;
  config->eniPath = EM2_TWO_DRIVES_ENI;
  config->cycleTimeUs = 1000;
  config->autoRecoveryTimeoutMs = 2000;
  config->sdoTimeoutMs = 2000;
}

std::string SegmentLibrary() { return std::string(EM2_MASTER_DIR) + "/libecatmqel.so"; }

// The stand-in armed with the segment: the service's own master (created,
// attached, loaded in chunks, started and brought to Operational by the
// plug-in's thread processor, master processor and state control) is the
// one the segment backs; nothing is poked by the test. Its destruction at
// the release closes the segment.
// The drives of kTwoDrivesOverlay; the first also has a 20-byte object
// (a segmented transfer) and a 4-byte one.
constexpr char kOwnOverlay[] =
    "slave @0\n" EM2_DRIVE
    "object 0x2000 var \"Tool data\" OCTETS\n"
    "entry 0 OCTETS 160 rw 0000000000000000000000000000000000000000\n"
    "object 0x2001 var \"Tool word\" UDINT\n"
    "entry 0 UDINT 32 rw 0\n"
    "slave @1\n" EM2_DRIVE;

struct Em2SegmentOwnMaster : Em2SegmentEndToEnd {
  void BusUp() override {
    threadsBefore = ThreadCount();
    ASSERT_EQ(line.Start(ReadFile(EM2_TWO_DRIVES_ENI), kOwnOverlay), "");
    ASSERT_EQ(V2P(v2sim_segment_arm)(SegmentLibrary().c_str(), line.Ini().c_str(), line.DriverTable()), 0u);
  }
  uint32_t CreateService(uint32_t* id) override {
    OwnMasterConfig(&config_);
    const auto start = std::chrono::steady_clock::now();
    const uint32_t created = QelServiceEM2Create(bench.Registry(), &config_, nullptr, nullptr, nullptr, id);
    bringUp = std::chrono::steady_clock::now() - start;
    return created;
  }
  uint32_t BusMaster() override {
    auto* service = static_cast<Qel::ServiceEM2*>(Qel::ServiceFieldbus::From(Table()));
    return service != nullptr ? service->master : 0;
  }
  // The release ends the master, its thread and the segment before it returns.
  void Settle() override {}
  void BusDown() override {
    EXPECT_EQ(V2P(v2sim_segment_close)(), ECAT_E_NOTCONNECTED) << "the segment closed with its master";
    V2P(v2sim_segment_arm)(nullptr, nullptr, nullptr);
    line.Release();
#if !defined(__SANITIZE_THREAD__)
    EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << "threads left: " << ThreadCount() << " of " << threadsBefore;
#endif
  }
  std::chrono::steady_clock::duration bringUp{};
};

// Create returns at Operational by itself; the drives enable and both axes
// run their moves through the service table on the segment.
TEST_F(Em2SegmentOwnMaster, CreateReachesOperationalByItselfAndTheAxesMove) {
  RecordProperty("bring_up_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(bringUp).count()));
  std::printf("bring-up to Operational: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(bringUp).count()));
  // A stall of the bus just after Create can let a drive's watchdog fire:
  // the master is then on its way back from SafeOp, and the enable below
  // waits for it.
  const uint32_t state = MasterState() & 0xF;
  if (state != kOperational) {
    EXPECT_NE(WatchdogExpiries(0) + WatchdogExpiries(1), 0u) << "Create returned in state " << state;
  }
  ASSERT_NO_FATAL_FAILURE(Enable([this] { HostCycle(); }, 5000));
  ASSERT_NO_FATAL_FAILURE(AttachMoves(kSegmentTargets));
  ASSERT_NO_FATAL_FAILURE(HostCycles(kSegmentCycles));
  CheckMoves(kSegmentTargets);
  for (uint32_t i = 0; i < 2; ++i) CheckApplied(i);
  DetachMoves();
}

// A transfer through the plug-in's wrappers on the own master: the request
// made, its data written, waited for (bounded); what an upload read.
std::vector<uint8_t> Transfer(uint32_t master, uint16_t index, const std::vector<uint8_t>& download) {
  uint32_t queue = 0, request = 0;
  EXPECT_EQ(QELSyncQueueCreate(16, &queue), 0u);
  const uint32_t created =
      download.empty() ? QELMailboxCoESDOUploadRequestCreate(master, 1001, index, 0, queue, &request)
                       : QELMailboxCoESDODownloadRequestCreate(master, 1001, index, 0,
                                                               static_cast<uint32_t>(download.size()), queue, &request);
  EXPECT_EQ(created, 0u);
  if (!download.empty()) {
    uint32_t written = 0;
    EXPECT_EQ(QELMailboxRequestWrite(request, download.data(), static_cast<uint32_t>(download.size()), 1, &written), 0u);
    EXPECT_EQ(written, download.size());
  }
  uint32_t result = 0, flags = 0;
  EXPECT_TRUE(Within(
      [&] { return QELMailboxRequestGetStatus(request, &result, &flags) == 0 && (flags & ECAT_V2_MAILBOX_FINISHED) != 0; },
      kHang));
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(flags & ECAT_V2_MAILBOX_ERROR_DATA, 0u) << "the transfer was aborted";
  std::vector<uint8_t> read(64);
  uint32_t length = 0;
  if (download.empty()) {
    EXPECT_EQ(QELMailboxRequestRead(request, read.data(), static_cast<uint32_t>(read.size()), &length), 0u);
  }
  read.resize(length);
  QELMailboxRequestDestroy(request);
  QELSyncQueueDestroy(queue);
  return read;
}

// While the axes move: an object of 20 bytes (segmented) downloaded and
// uploaded through the plug-in's mailbox wrappers, and one of 4 bytes
// through the service table's SDO blocks; all on the segment's drive.
TEST_F(Em2SegmentOwnMaster, SdoTransfersOfMoreThanEightAndOfFourBytesRunOnTheSegment) {
  ASSERT_NO_FATAL_FAILURE(Enable([this] { HostCycle(); }, 5000));
  ASSERT_NO_FATAL_FAILURE(AttachMoves(kSegmentTargets));
  ASSERT_NO_FATAL_FAILURE(HostCycles(200));
  std::vector<uint8_t> block(20);
  for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>(0xA0 + k);
  EXPECT_TRUE(Transfer(busMaster, 0x2000, block).empty());
  EXPECT_EQ(Transfer(busMaster, 0x2000, {}), block) << "the 20 bytes written, read back from the drive";

  QelFieldbusService* table = Table();
  QelBusFbWriteSdo* write = nullptr;
  QelBusFbReadSdo* read = nullptr;
  ASSERT_EQ(table->FbWriteSdoCreate(table, "addr:1001/0x2001:00", &write), 0u);
  ASSERT_EQ(table->FbReadSdoCreate(table, "addr:1001/0x2001:00", &read), 0u);
  const uint8_t word[4] = {0x78, 0x56, 0x34, 0x12};
  std::memcpy(write->data, word, sizeof word);
  write->size = 4;
  write->Execute = 1;
  for (uint32_t k = 0; k < kSegmentCycles && read->state != QEL_BUS_SDO_DONE && !HasFatalFailure(); ++k) {
    HostCycle();
    write->run(write);
    if ((write->state & 0xFF) == QEL_BUS_SDO_DONE && read->Execute == 0) read->Execute = 1;
    read->run(read);
  }
  EXPECT_EQ(write->state & 0xFF, QEL_BUS_SDO_DONE);
  EXPECT_EQ(read->state, QEL_BUS_SDO_DONE);
  EXPECT_EQ(read->size, 4u);
  EXPECT_EQ(std::memcmp(read->data, word, sizeof word), 0) << "the 4 bytes written, read back";
  table->FbWriteSdoRelease(write);
  table->FbReadSdoRelease(read);
  ASSERT_NO_FATAL_FAILURE(HostCycles(kSegmentCycles / 2));
  DetachMoves();
}

// Create and Release of a service with its own master on the armed
// segment, without axes: the host's cycle stepped by hand.
struct Em2SegmentOwnRounds : Em2ProcessorBed {
  Em2SegmentOwnRounds() : Em2ProcessorBed(kRowLimit) {}
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    threadsBefore = ThreadCount();
    ASSERT_EQ(QelCycleProcInit(&cycle, 0, 0, 0), 0u);
    cycleUp = true;
    registry = QelCycleProcToRefRegistry(&cycle);
    ASSERT_EQ(line.Start(ReadFile(EM2_TWO_DRIVES_ENI), kTwoDrivesOverlay), "");
    ASSERT_EQ(V2P(v2sim_segment_arm)(SegmentLibrary().c_str(), line.Ini().c_str(), line.DriverTable()), 0u);
    OwnMasterConfig(&config);
  }
  void TearDown() override {
    EXPECT_EQ(V2P(v2sim_segment_close)(), ECAT_E_NOTCONNECTED) << "the segment closed with its master";
    V2P(v2sim_segment_arm)(nullptr, nullptr, nullptr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Where the count includes the heap, the segment's line and this
    // system's master keep heap blocks of their own: the sanitizer builds
    // check the host's memory whole, and their leak checker the heap.
    checkHostMemory = false;
#endif
    if (cycleUp) {
      EXPECT_EQ(QelCycleProcUninit(&cycle), 0u);
    }
    line.Release();
#if !defined(__SANITIZE_THREAD__)
    EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << "threads left: " << ThreadCount() << " of " << threadsBefore;
#endif
    Em2ProcessorBed::TearDown();
  }
  // Create, timed; what it printed in *printed.
  uint32_t Create(uint32_t* id, std::chrono::steady_clock::duration* took, std::string* printed) {
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    const uint32_t created = QelServiceEM2Create(registry, &config, nullptr, nullptr, nullptr, id);
    *took = std::chrono::steady_clock::now() - start;
    *printed = testing::internal::GetCapturedStdout();
    return created;
  }
  uint32_t Release(uint32_t id, std::chrono::steady_clock::duration* took) {
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    const uint32_t released = QelServiceEM2Release(registry, id);
    *took = std::chrono::steady_clock::now() - start;
    testing::internal::GetCapturedStdout();
    return released;
  }
  uint16_t State(uint32_t id) {
    auto* service = static_cast<Qel::ServiceEM2*>(
        Qel::ServiceFieldbus::From(static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, id))));
    uint16_t state = 0;
    if (service != nullptr) {
      EXPECT_EQ(V2P(v2sim_get_variable)(service->master, "Master.InfoData.CurrentState", &state, sizeof state), 0u);
    }
    return state;
  }
  static long long Ms(std::chrono::steady_clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  QelCycleProcEntity cycle{};
  bool cycleUp = false;
  QelRefRegistryEntity* registry = nullptr;
  QelServiceEMConfig config{};
  em2_segment::Line line;
  uint32_t threadsBefore = 0;
};

// Rounds in a row on one segment: each Create reaches Operational by itself,
// each Release ends master, threads and segment; the bring-up times. A few
// rounds keep the run cheap; EM2_ROUNDS asks for more (a new master and
// segment each round: a fault left by one shows in the next).
TEST_F(Em2SegmentOwnRounds, CreateAndReleaseInARowLeaveNothingBehind) {
  const char* asked = std::getenv("EM2_ROUNDS");
  const int kRounds = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 4;
  std::chrono::steady_clock::duration longest{}, total{}, releases{};
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    uint32_t id = 0;
    std::chrono::steady_clock::duration took{}, released{};
    std::string printed;
    ASSERT_EQ(Create(&id, &took, &printed), QEL_FIELDBUS_OK) << printed;
    EXPECT_EQ(State(id) & 0xF, kOperational);
    EXPECT_EQ(Release(id, &released), QEL_FIELDBUS_OK);
    EXPECT_EQ(V2P(v2sim_segment_close)(), ECAT_E_NOTCONNECTED) << "the segment closed with its master";
    longest = std::max(longest, took);
    total += took;
    releases += released;
  }
  std::printf("bring-up to Operational over %d rounds: average %lld ms, longest %lld ms; release average %lld ms\n",
              kRounds, Ms(total) / kRounds, Ms(longest), Ms(releases) / kRounds);
}

// The segment stops answering before Create: the master never reaches
// Operational, Create fails within its bound and leaves nothing; a slave
// that refuses Operational does the same with the bus answering.
TEST_F(Em2SegmentOwnRounds, CreateFailsWithinItsBoundWhenTheBusDoesNotComeUp) {
  const struct {
    const char* what;
    bool silent;
  } rows[] = {{"the segment answers nothing", true}, {"a slave refuses every state", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(row.silent ? line.Silence() : line.Refuse(1), "");
    uint32_t id = 0;
    std::chrono::steady_clock::duration took{};
    std::string printed;
    const uint32_t created = Create(&id, &took, &printed);
    EXPECT_NE(created, QEL_FIELDBUS_OK) << printed;
    EXPECT_LT(took, kHang);
    std::printf("%s: Create gave %u after %lld ms\n", row.what, created, Ms(took));
    if (created == QEL_FIELDBUS_OK) QelServiceEM2Release(registry, id);
    EXPECT_EQ(V2P(v2sim_segment_close)(), ECAT_E_NOTCONNECTED) << "the segment closed with its master";
    // A fresh segment for the next row.
    line.Release();
    ASSERT_EQ(line.Start(ReadFile(EM2_TWO_DRIVES_ENI), kTwoDrivesOverlay), "");
    ASSERT_EQ(V2P(v2sim_segment_arm)(SegmentLibrary().c_str(), line.Ini().c_str(), line.DriverTable()), 0u);
  }
}

// The segment stops answering while the service runs: Release returns
// within its bound and ends master, threads and segment.
TEST_F(Em2SegmentOwnRounds, ReleaseReturnsWithinItsBoundWhenTheSegmentStopsAnswering) {
  uint32_t id = 0;
  std::chrono::steady_clock::duration took{}, released{};
  std::string printed;
  ASSERT_EQ(Create(&id, &took, &printed), QEL_FIELDBUS_OK) << printed;
  ASSERT_EQ(line.Silence(), "");
  EXPECT_EQ(Release(id, &released), QEL_FIELDBUS_OK);
  EXPECT_LT(released, kHang);
  std::printf("Release with a silent segment: %lld ms\n", Ms(released));
}

}  // namespace
}  // namespace em2_proc
