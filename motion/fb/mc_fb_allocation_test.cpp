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
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_unsync.h"
#include "motion_engine/axo_fb_combine_axes.h"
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

// The coupling blocks through their ramps, a ratio update while in gear,
// Unsync and a combination, every Run counted; the cycle's phases too.
TEST(FbAllocation, CouplingBlocksAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 4;
  config.createLock = 1;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(30), 0u);
  PhaseCounter phases;
  ASSERT_EQ(QelCycleProcSubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks), 0u);
  BlockRunner<AXO_FbMoveVelocity> m1(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  BlockRunner<AXO_FbMoveVelocity> m2(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  BlockRunner<AXO_FbGearIn> gear(AXO_FbGearInCreate, AXO_FbGearInRelease);
  BlockRunner<AXO_FbUnsync> unsync(AXO_FbUnsyncCreate, AXO_FbUnsyncRelease, ExecuteStates<AXO_FbUnsync>);
  BlockRunner<AXO_FbCombineAxes> combine(AXO_FbCombineAxesCreate, AXO_FbCombineAxesRelease);
  ASSERT_EQ(m1.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(m2.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(gear.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(unsync.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(combine.Make(bench.Registry()), AXO_OK);
  m1->Axis = gear->Master = combine->Master1 = bench.Handle(0);
  gear->Slave = unsync->Axis = bench.Handle(1);
  m2->Axis = combine->Master2 = bench.Handle(2);
  combine->Slave = bench.Handle(3);
  m1->Velocity = 10.0;
  m2->Velocity = 4.0;
  m1->Acceleration = m2->Acceleration = gear->Acceleration = 500.0;
  m1->Jerk = m2->Jerk = gear->Deceleration = 5000.0;
  gear->ContinuousUpdate = 1;
  std::uint64_t inRun = 0;
  std::uint32_t inGear = 0, inSync = 0, unsynced = 0;
  for (std::uint32_t cycle = 0; cycle < 3000; ++cycle) {
    const std::uint32_t phase = cycle % 1000;
    // The masters reach their velocities by 200; gear 200-699 with a new
    // ratio from 450 on, Unsync at 700; the combination from 200 on.
    gear->RatioNumerator = phase < 450 ? 1 : 2;
    const std::uint64_t host = QelOsalTestThreadAllocations();
    const std::size_t heap = qel_test::ThreadAllocationCount();
    RunThroughRecord(*m1, true);
    RunThroughRecord(*m2, true);
    RunThroughRecord(*gear, phase >= 200 && phase < 700);
    RunThroughRecord(*unsync, phase >= 700 && phase < 750);
    RunThroughRecord(*combine, phase >= 200);
    inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    ASSERT_EQ(gear->Error + unsync->Error + combine->Error, 0)
        << "cycle " << cycle << ": " << gear->ErrorID << " " << unsync->ErrorID << " " << combine->ErrorID;
    inGear += gear->InGear;
    inSync += combine->InSync;
    unsynced += unsync->Done;
    ASSERT_EQ(bench.Step(1), 0u);
  }
  EXPECT_EQ(inRun, 0u);
  EXPECT_EQ(phases.inBegin, 0u);
  EXPECT_EQ(phases.inCommit, 0u);
  EXPECT_GT(inGear, 0u);
  EXPECT_GT(inSync, 0u);
  EXPECT_GT(unsynced, 0u);
  QelCycleProcUnsubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks);
}

}  // namespace
}  // namespace Qel::Axo::Test
