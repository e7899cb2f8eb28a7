// Allocation of blocks: every failed allocation of Create gives 258, writes
// nothing and holds nothing; Run, the handlers and the adapters allocate
// nothing, neither from the heap nor from the host, in the block's thread or
// in the cycle's.
#include <gtest/gtest.h>

#include "axis_bench.h"
#include "block_runner.h"
#include "command_bench.h"
#include "host_os/qel_osal.h"
#include "cam_images.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_fb_halt.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_read.h"
#include "motion_engine/axo_fb_reset.h"
#include "phase_counter.h"
#include "qel_test_support/counting_allocator.h"

namespace Qel::Axo::Test {
namespace {

TEST(FbAllocation, EveryFailedAllocationOfCreateGives258AndHoldsNothing) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  AXO_FbHalt* const untouched = reinterpret_cast<AXO_FbHalt*>(0x1234);
  // The heap (the block, the movable) and the host allocator (the movable's
  // sequences), each failed in turn until Create gets through.
  for (const bool host : {false, true}) {
    const std::int64_t live = QelOsalTestLiveAllocations();
    std::uint32_t skip = 0;
    for (; skip < 100; ++skip) {
      AXO_FbHalt* r = untouched;
      if (host) {
        QelOsalTestFailAllocationAfter(skip);
      } else {
        qel_test::FailAllocationAfter(skip);
      }
      const AXO_Result result = AXO_FbHaltCreate(bench.Registry(), &r);
      qel_test::StopFailingAllocations();
      QelOsalTestFailNextAllocations(0);
      if (result == AXO_OK) {
        AXO_FbHaltRelease(r);
        break;
      }
      EXPECT_EQ(result, AXO_E_NO_MEMORY) << (host ? "host " : "heap ") << skip;
      EXPECT_EQ(r, untouched) << skip;
      EXPECT_EQ(QelOsalTestLiveAllocations(), live) << skip;
    }
    EXPECT_GT(skip, 0u) << (host ? "host" : "heap") << " allocations failed and were seen";
    EXPECT_LT(skip, 100u);
  }
}

// Both cam readers: each failed allocation (the table, its pieces, the CSV
// parser's lines, cells and rows) in turn gives 258 and writes no handle;
// ASan's leak check sees anything held.
TEST(FbAllocation, EveryFailedAllocationOfACamTableGives258) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  const std::vector<std::uint8_t> image = CamImageCases()[0].image;
  const std::string text = "0,2,0,0\n0,0,POLYNOM,0,0\n90,45,POLYNOM,0.8,0\n180,90,POLYNOM,0,0\n";
  for (const bool csv : {false, true}) {
    std::uint32_t skip = 0;
    for (; skip < 1000; ++skip) {
      std::uint32_t h = 0xDEADu;
      qel_test::FailAllocationAfter(skip);
      const AXO_Result result =
          csv ? AXO_CamRefCreateFromCsv(bench.Registry(), text.data(), static_cast<std::uint32_t>(text.size()), &h)
              : AXO_CamRefCreate(bench.Registry(), image.data(), static_cast<std::uint32_t>(image.size()), &h);
      qel_test::StopFailingAllocations();
      if (result == AXO_OK) {
        EXPECT_EQ(AXO_CamRefRelease(bench.Registry(), h), AXO_OK);
        break;
      }
      EXPECT_EQ(result, AXO_E_NO_MEMORY) << (csv ? "csv " : "binary ") << skip;
      EXPECT_EQ(h, 0xDEADu) << skip;
    }
    EXPECT_GT(skip, 3u) << (csv ? "csv" : "binary") << " allocations failed and were seen";
    EXPECT_LT(skip, 1000u);
  }
}

TEST(FbAllocation, RunAndTheCycleAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 1;
  config.bufferLocks = 1;
  config.createLock = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(2), 0u);
  PhaseCounter phases;
  ASSERT_EQ(QelCycleProcSubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks), 0u);
  AxoAxis* a = bench.Axis(0);
  {
    AxoAxisLockGuard lock(a);
    a->windowMonitoring = 1;
    a->windowSize = 0.001;
    a->windowCycles = 3;
  }
  TestRequester move(bench.Env());
  AxoAxisSetDiscreteMotion(a);
  BlockRunner<AXO_FbHalt> h(AXO_FbHaltCreate, AXO_FbHaltRelease);
  ASSERT_EQ(h.Make(bench.Registry()), AXO_OK);
  h->Axis = bench.Handle(0);
  h->Deceleration = 400;
  h->Jerk = 4000;
  AXO_FbHalt* r = h.Record();
  std::uint64_t inRun = 0;
  std::uint32_t ends = 0;
  // Moves interrupted by Halts in every buffer mode, with edges while busy
  // and the limits changed by them.
  for (std::uint32_t cycle = 0; cycle < 6000; ++cycle) {
    if (cycle % 600 == 0) {
      AxoAxisDetachCommand(a, move.Bufferable());
      const AxoCommandCfgPart1 cfg = MoveTo(cycle % 1200 == 0 ? 20.0 : 0.0);
      ASSERT_EQ(AxoAxisAttachCommand(a, move.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
                AXO_OK);
    }
    const std::uint32_t phase = cycle % 600;
    r->Execute = phase >= 300 && phase != 320 && phase < 580 ? 1 : 0;
    r->BufferMode = static_cast<AXO_BufferMode>((cycle / 600) % 6);
    r->Deceleration = phase < 321 ? 400.0 : 500.0;
    const std::uint64_t host = QelOsalTestThreadAllocations();
    const std::size_t heap = qel_test::ThreadAllocationCount();
    r->Run(r);
    inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    ends += r->Done;
    ASSERT_EQ(r->Error, 0u) << "cycle " << cycle << ": " << r->ErrorID;
    ASSERT_EQ(bench.Step(1), 0u);
  }
  EXPECT_EQ(inRun, 0u);
  EXPECT_EQ(phases.inBegin, 0u);
  EXPECT_EQ(phases.inCommit, 0u);
  EXPECT_GT(ends, 0u) << "the Halts completed";
  QelCycleProcUnsubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks);
  h.Destroy();
  AxoAxisDetachCommand(a, move.Bufferable());
}

template <class T>
void RunThroughRecord(T& r, bool input) {
  if constexpr (requires { r.Execute; }) {
    r.Execute = input ? 1 : 0;
  } else {
    r.Enable = input ? 1 : 0;
  }
  r.Run(&r);
}

// Moves with updates, a Reset through its steps and the read blocks, every
// Run counted; the cycle's Begin and Commit counted by the phase counter.
TEST(FbAllocation, MovesResetAndReadsAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  config.createLock = 1;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(30), 0u);
  PhaseCounter phases;
  ASSERT_EQ(QelCycleProcSubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks), 0u);
  BlockRunner<AXO_FbMoveAbsolute> move(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
  BlockRunner<AXO_FbMoveVelocity> velocity(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  BlockRunner<AXO_FbReset> reset(AXO_FbResetCreate, AXO_FbResetRelease, ExecuteStates<AXO_FbReset>);
  BlockRunner<AXO_FbReadActualPosition> position(AXO_FbReadActualPositionCreate, AXO_FbReadActualPositionRelease,
                                                 NoStates<AXO_FbReadActualPosition>);
  BlockRunner<AXO_FbReadStatus> status(AXO_FbReadStatusCreate, AXO_FbReadStatusRelease, NoStates<AXO_FbReadStatus>);
  BlockRunner<AXO_FbReadMotionState> motion(AXO_FbReadMotionStateCreate, AXO_FbReadMotionStateRelease,
                                            NoStates<AXO_FbReadMotionState>);
  ASSERT_EQ(move.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(velocity.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(reset.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(position.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(status.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(motion.Make(bench.Registry()), AXO_OK);
  move->Axis = velocity->Axis = reset->Axis = position->Axis = status->Axis = motion->Axis = bench.Handle(0);
  move->Velocity = velocity->Velocity = 20.0;
  move->Acceleration = velocity->Acceleration = 500.0;
  move->Jerk = velocity->Jerk = 5000.0;
  move->ContinuousUpdate = 1;
  std::uint64_t inRun = 0;
  std::uint32_t moved = 0, resets = 0;
  for (std::uint32_t cycle = 0; cycle < 3000; ++cycle) {
    const std::uint32_t phase = cycle % 1000;
    // 0-399 a velocity, 400-799 a move to a target changed every cycle,
    // 800 a drive fault, 850-999 a reset.
    if (phase == 800) {
      QelDriveSimFaults f{};
      f.faultState = 1;
      ASSERT_EQ(QelDriveSimSetFaults(bench.Drive(0), &f), QEL_DRIVE_SIM_OK);
    }
    if (phase == 840) {
      const QelDriveSimFaults none{};
      ASSERT_EQ(QelDriveSimSetFaults(bench.Drive(0), &none), QEL_DRIVE_SIM_OK);
    }
    move->Position = 5.0 + 0.001 * phase;
    const std::uint64_t host = QelOsalTestThreadAllocations();
    const std::size_t heap = qel_test::ThreadAllocationCount();
    // Through the records, as the host does (the runners' rows allocate).
    RunThroughRecord(*velocity, phase < 400);
    RunThroughRecord(*move, phase >= 400 && phase < 800);
    RunThroughRecord(*reset, phase >= 850);
    RunThroughRecord(*position, true);
    RunThroughRecord(*status, true);
    RunThroughRecord(*motion, true);
    inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    moved += move->Active;
    resets += reset->Done;
    if (phase < 800) {
      ASSERT_EQ(move->Error + velocity->Error + position->Error, 0) << "cycle " << cycle;
    }
    if (phase == 999) {
      // Power back after the reset, as the power block would.
      bench.PowerAll();
    }
    ASSERT_EQ(bench.Step(1), 0u);
  }
  EXPECT_EQ(inRun, 0u);
  EXPECT_EQ(phases.inBegin, 0u);
  EXPECT_EQ(phases.inCommit, 0u);
  EXPECT_GT(moved, 0u);
  EXPECT_GT(resets, 0u);
  QelCycleProcUnsubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks);
}

}  // namespace
}  // namespace Qel::Axo::Test

// Stop, Home and Power.
#include "fb/mc_power.h"
#include "motion_engine/axo_fb_home.h"
#include "motion_engine/axo_fb_power.h"
#include "motion_engine/axo_fb_stop.h"

namespace Qel::Axo::Test {
namespace {

// Power's Create makes the block, its internal Stop and the Stop's movable:
// each failed allocation in turn gives 258 and holds nothing.
TEST(FbAllocation, EveryFailedAllocationOfPowerCreateGives258) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  for (const bool host : {false, true}) {
    const std::int64_t live = QelOsalTestLiveAllocations();
    std::uint32_t skip = 0;
    for (; skip < 100; ++skip) {
      AXO_FbPower* r = nullptr;
      if (host) {
        QelOsalTestFailAllocationAfter(skip);
      } else {
        qel_test::FailAllocationAfter(skip);
      }
      const AXO_Result result = AXO_FbPowerCreate(bench.Registry(), &r);
      qel_test::StopFailingAllocations();
      QelOsalTestFailNextAllocations(0);
      if (result == AXO_OK) {
        AXO_FbPowerRelease(r);
        break;
      }
      EXPECT_EQ(result, AXO_E_NO_MEMORY) << (host ? "host " : "heap ") << skip;
      EXPECT_EQ(r, nullptr) << skip;
      EXPECT_EQ(QelOsalTestLiveAllocations(), live) << skip;
    }
    EXPECT_GT(skip, host ? 0u : 1u) << (host ? "host" : "heap") << " allocations failed and were seen";
    EXPECT_LT(skip, 100u);
  }
}

// A power-up that sets the mode, a homing, a Stop held and let go, a move
// braked by the Power's internal Stop before power off and a second
// power-up, every Run counted; the cycle's Begin and Commit counted by the
// phase counter.
TEST(FbAllocation, StopHomeAndPowerAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  config.createLock = 1;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  AxoAxis* a = bench.Axis(0);
  ASSERT_EQ(QelDriveSimSetScripted(bench.Drive(0), 1), QEL_DRIVE_SIM_OK);
  QelDriveSimItemScript attained{};
  attained.hasValue = 1;
  attained.value = 1;
  attained.valueAfter = 80;
  ASSERT_EQ(QelDriveSimScriptInput(bench.Drive(0), 7, &attained), QEL_DRIVE_SIM_OK);
  ASSERT_EQ(bench.Step(2), 0u);
  a->stopPolicy = 1;
  PhaseCounter phases;
  ASSERT_EQ(QelCycleProcSubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks), 0u);
  BlockRunner<AXO_FbPower> power(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
  BlockRunner<AXO_FbHome> home(AXO_FbHomeCreate, AXO_FbHomeRelease);
  BlockRunner<AXO_FbStop> stop(AXO_FbStopCreate, AXO_FbStopRelease);
  ASSERT_EQ(power.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(home.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(stop.Make(bench.Registry()), AXO_OK);
  power->Axis = home->Axis = stop->Axis = bench.Handle(0);
  power->EnablePositive = power->EnableNegative = 1;
  stop->Deceleration = 500.0;
  stop->Jerk = 5000.0;
  TestRequester move(bench.Env());
  std::uint64_t inRun = 0;
  std::uint32_t homed = 0, stopped = 0, poweredAgain = 0;
  for (std::uint32_t cycle = 0; cycle < 1400; ++cycle) {
    // 0-599 powered, 100-299 homing, 350-449 a Stop held, 500 a move,
    // 600-799 power off (braked first), 800 on again.
    if (cycle == 500) {
      AxoAxisSetDiscreteMotion(a);
      const AxoCommandCfgPart1 cfg = MoveTo(20.0);
      ASSERT_EQ(AxoAxisAttachCommand(a, move.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
                AXO_OK);
    }
    const std::uint64_t host = QelOsalTestThreadAllocations();
    const std::size_t heap = qel_test::ThreadAllocationCount();
    RunThroughRecord(*power, cycle < 600 || cycle >= 800);
    RunThroughRecord(*home, cycle >= 100 && cycle < 300);
    RunThroughRecord(*stop, cycle >= 350 && cycle < 450);
    inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    homed += home->Done;
    stopped += stop->Done;
    poweredAgain += cycle >= 800 ? power->Valid : 0;
    ASSERT_EQ(home->Error + stop->Error, 0) << "cycle " << cycle << ": " << home->ErrorID << " " << stop->ErrorID;
    ASSERT_EQ(bench.Step(1), 0u);
  }
  EXPECT_EQ(inRun, 0u);
  EXPECT_EQ(phases.inBegin, 0u);
  EXPECT_EQ(phases.inCommit, 0u);
  EXPECT_GT(homed, 0u);
  EXPECT_GT(stopped, 0u);
  EXPECT_GT(poweredAgain, 0u);
  QelCycleProcUnsubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks);
  AxoAxisDetachCommand(a, move.Bufferable());
}

}  // namespace
}  // namespace Qel::Axo::Test
