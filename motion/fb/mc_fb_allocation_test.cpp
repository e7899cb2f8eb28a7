// Allocation of blocks: every failed allocation of Create gives 258, writes
// nothing and holds nothing; Run, the handlers and the adapters allocate
// nothing, neither from the heap nor from the host, in the block's thread or
// in the cycle's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "command_bench.h"
#include "host_os/qel_osal.h"
#include "cam_images.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_fb_admin.h"
#include "motion_engine/axo_fb_halt.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_relative.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_read.h"
#include "motion_engine/axo_fb_reset.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_unsync.h"
#include "motion_engine/axo_fb_combine_axes.h"
#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_read.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_group_trajectory.h"
#include "group_bench.h"
#include "phase_counter.h"
#include "qel_test_support/counting_allocator.h"
#include "fb/mc_power.h"
#include "motion_engine/axo_fb_home.h"
#include "motion_engine/axo_fb_power.h"
#include "motion_engine/axo_fb_stop.h"
#include "motion_engine/axo_fb_cam.h"
#include "motion_engine/axo_fb_gear_in_pos.h"
#include "motion_engine/axo_fb_path.h"
#include "motion_engine/axo_fb_profile.h"
#include "motion_engine/axo_path_data.h"
#include "motion_engine/axo_time_data.h"

namespace Qel::Axo::Test {
namespace {

// Drives function blocks on a bench of simulated drives and watches two allocators, the heap and
// the host's. The failure tests let one more allocation pass in each round, through skip, until
// Create succeeds, and look at what the refused calls left behind. The counting tests read both
// thread counters just before and just after the Runs and add up the differences, while a
// subscribed PhaseCounter collects what the cycle's Begin and Commit allocate. They also require
// that the blocks reached Done, Active or InSync, so that a count of zero cannot come from blocks
// that never worked.
TEST(FbAllocation, EveryFailedAllocationOfCreateGives258AndHoldsNothing) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  // A marker that is never dereferenced. Being neither null nor a real block, it shows a write by
  // a failed Create even when that write would only be a null.
  AXO_FbHalt* const untouched = reinterpret_cast<AXO_FbHalt*>(0x1234);
  // The heap (the block, the movable) and the host allocator (the movable's
  // sequences), each failed in turn until Create gets through.
  for (const bool host : {false, true}) {
    // Taken anew for each allocator, after the bench has made its own allocations, so the
    // comparison below sees just what a failed Create left behind.
    const std::int64_t live = QelOsalTestLiveAllocations();
    std::uint32_t skip = 0;
    // If Create made three allocations, skip 0, 1 and 2 would each make one of them fail and skip
    // 3 would let Create through. The 100 is only a bound that ends the loop should Create never
    // succeed.
    for (; skip < 100; ++skip) {
      AXO_FbHalt* r = untouched;
      if (host) {
        QelOsalTestFailAllocationAfter(skip);
      } else {
        qel_test::FailAllocationAfter(skip);
      }
      const AXO_Result result = AXO_FbHaltCreate(bench.Registry(), &r);
      // Both injections are withdrawn whichever was armed, and before the checks and the release:
      // a failing expectation builds its message on the heap and must not meet an injected failure
      // itself.
      qel_test::StopFailingAllocations();
      QelOsalTestFailNextAllocations(0);
      if (result == AXO_OK) {
        AXO_FbHaltRelease(r);
        break;
      }
      EXPECT_EQ(result, AXO_E_NO_MEMORY) << (host ? "host " : "heap ") << skip;
      EXPECT_EQ(r, untouched) << skip;
      // This count covers the host allocator. It must be back at its starting value after each
      // refused Create, wherever in the sequence the failure fell, so partly built blocks have to
      // undo their earlier allocations.
      EXPECT_EQ(QelOsalTestLiveAllocations(), live) << skip;
    }
    // The loop leaves skip at the number of refused Creates. Above 0 means that a failure really
    // was injected and reported; below 100, checked next, means that the loop ended through a
    // success and not at its bound.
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
  // One binary table is enough here: the test is about allocation failures in the reader, not
  // about the variety of tables.
  const std::vector<std::uint8_t> image = CamImageCases()[0].image;
  const std::string text = "0,2,0,0\n0,0,POLYNOM,0,0\n90,45,POLYNOM,0.8,0\n180,90,POLYNOM,0,0\n";
  for (const bool csv : {false, true}) {
    std::uint32_t skip = 0;
    for (; skip < 1000; ++skip) {
      // Set again for each attempt, so a handle written by one failed call cannot be hidden by the
      // next. The value is just a recognisable non-zero marker.
      std::uint32_t h = 0xDEADu;
      // Only the heap is made to fail in this test. The injection is armed after the text, the
      // image and the bench exist, so the first allocation it can hit belongs to the reader.
      qel_test::FailAllocationAfter(skip);
      const AXO_Result result =
          csv ? AXO_CamRefCreateFromCsv(bench.Registry(), text.data(), static_cast<std::uint32_t>(text.size()), &h)
              : AXO_CamRefCreate(bench.Registry(), image.data(), static_cast<std::uint32_t>(image.size()), &h);
      qel_test::StopFailingAllocations();
      if (result == AXO_OK) {
        // The successful attempt leaves a table in the registry, which is released at once so that
        // the next reader starts with the same registry contents.
        EXPECT_EQ(AXO_CamRefRelease(bench.Registry(), h), AXO_OK);
        break;
      }
      EXPECT_EQ(result, AXO_E_NO_MEMORY) << (csv ? "csv " : "binary ") << skip;
      EXPECT_EQ(h, 0xDEADu) << skip;
    }
    // More than 3 means that at least four different allocations failed in turn, so the failures
    // reached past the first object and into the parts the reader builds after it.
    EXPECT_GT(skip, 3u) << (csv ? "csv" : "binary") << " allocations failed and were seen";
    EXPECT_LT(skip, 1000u);
  }
}

// Interrupts a running move with a Halt, round after round, and counts allocations on both sides:
// around Run for the block's thread, and through the phase hooks for the cycle. The move is
// commanded by a plain requester, not by a second block, so the Halt's Run is the only block code
// inside the counted span.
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
    // The braces end the guard before the test goes on. The cycle takes the axis's lock for
    // itself, so the lock must not still be held here when the bench is stepped.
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
  // The loop works on the plain record, because the runner's own Run keeps rows, which allocate
  // and would be counted against the block.
  AXO_FbHalt* r = h.Record();
  std::uint64_t inRun = 0;
  std::uint32_t ends = 0;
  // Moves interrupted by Halts in every buffer mode, with edges while busy
  // and the limits changed by them.
  for (std::uint32_t cycle = 0; cycle < 6000; ++cycle) {
    if (cycle % 600 == 0) {
      // The same requester is used in each round, so its old command is taken off the axis before
      // the new one is attached.
      AxoAxisDetachCommand(a, move.Bufferable());
      // The target alternates: 20 at cycles 0, 1200, 2400 and so on, 0 at 600, 1800 and so on.
      // Each round therefore asks for travel again, where a repeated target would leave the axis
      // standing and give the Halt nothing to stop.
      const AxoCommandCfgPart1 cfg = MoveTo(cycle % 1200 == 0 ? 20.0 : 0.0);
      ASSERT_EQ(AxoAxisAttachCommand(a, move.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
                AXO_OK);
    }
    const std::uint32_t phase = cycle % 600;
    // Execute rises at phase 300, drops for the single cycle 320 and rises again at 321, which
    // gives a second edge shortly after the first. It falls at 580, so the block sees a low input
    // before the next round.
    r->Execute = phase >= 300 && phase != 320 && phase < 580 ? 1 : 0;
    // 6000 cycles make ten rounds of 600, so the quotient runs from 0 to 9 and the mode goes 0 to
    // 5 and then 0 to 3: each of the six modes is used at least once.
    r->BufferMode = static_cast<AXO_BufferMode>((cycle / 600) % 6);
    // The value changes at 321, the same cycle as the second rising edge, so that edge starts the
    // Halt with a new limit instead of repeating the old one.
    r->Deceleration = phase < 321 ? 400.0 : 500.0;
    const std::uint64_t host = QelOsalTestThreadAllocations();
    const std::size_t heap = qel_test::ThreadAllocationCount();
    r->Run(r);
    // The difference is taken before the assertions and the step. Allocations of the test
    // framework stay out of the sum, and those of the cycle are judged separately through phases.
    inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    // Done is added once per cycle, so this is a number of cycles with Done set, not a number of
    // Halts; the test needs it only to be above zero.
    ends += r->Done;
    ASSERT_EQ(r->Error, 0u) << "cycle " << cycle << ": " << r->ErrorID;
    ASSERT_EQ(bench.Step(1), 0u);
  }
  EXPECT_EQ(inRun, 0u);
  EXPECT_EQ(phases.inBegin, 0u);
  EXPECT_EQ(phases.inCommit, 0u);
  EXPECT_GT(ends, 0u) << "the Halts completed";
  // The cycle was given a pointer into the local phases, so the subscription must end before that
  // object goes out of scope.
  QelCycleProcUnsubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks);
  h.Destroy();
  AxoAxisDetachCommand(a, move.Bufferable());
}

// Sets a block's input and calls its Run directly, with nothing in between that could allocate.
// The member is chosen at compile time: a record with an Execute member gets its input there,
// another one must have Enable or the call does not compile. The function produces no edge by
// itself; a caller that wants one has to call it with false and then with true.
template <class T>
void RunThroughRecord(T& r, bool input) {
  if constexpr (requires { r.Execute; }) {
    r.Execute = input ? 1 : 0;
  } else {
    r.Enable = input ? 1 : 0;
  }
  // Run is a function pointer kept in the record and needs the record passed to it as well.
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
  // All six blocks work on the same axis, so the reading blocks follow the moves, the fault and
  // the reset of the writing ones within the same cycles.
  move->Axis = velocity->Axis = reset->Axis = position->Axis = status->Axis = motion->Axis = bench.Handle(0);
  move->Velocity = velocity->Velocity = 20.0;
  move->Acceleration = velocity->Acceleration = 500.0;
  move->Jerk = velocity->Jerk = 5000.0;
  // Execute stays high from phase 400 to 799, so there is no further edge in that time. The
  // continuous update is what lets the changing Position count as new input.
  move->ContinuousUpdate = 1;
  std::uint64_t inRun = 0;
  std::uint32_t moved = 0, resets = 0;
  // Three rounds of 1000 cycles. The second and third start on an axis that has already been
  // through a fault and a reset, so the blocks are also counted when they are used again.
  for (std::uint32_t cycle = 0; cycle < 3000; ++cycle) {
    const std::uint32_t phase = cycle % 1000;
    // 0-399 a velocity, 400-799 a move to a target changed every cycle,
    // 800 a drive fault, 850-999 a reset.
    if (phase == 800) {
      QelDriveSimFaults f{};
      f.faultState = 1;
      ASSERT_EQ(QelDriveSimSetFaults(bench.Drive(0), &f), QEL_DRIVE_SIM_OK);
    }
    // The fault is withdrawn ten cycles before the reset starts at phase 850, so that the reset
    // finds its cause gone.
    if (phase == 840) {
      const QelDriveSimFaults none{};
      ASSERT_EQ(QelDriveSimSetFaults(bench.Drive(0), &none), QEL_DRIVE_SIM_OK);
    }
    // Between phases 400 and 799 this goes from 5.4 to 5.799 in steps of 0.001, a slightly
    // different target for each Run of the move.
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
    // The counters only grow, so each difference is what the six Runs allocated in this thread.
    // Host and heap are added together because the test demands zero of both.
    inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    moved += move->Active;
    resets += reset->Done;
    // From phase 800 on the injected fault may rightly show up as an error in these blocks, so
    // errors are ruled out only for the part of the round before it.
    if (phase < 800) {
      ASSERT_EQ(move->Error + velocity->Error + position->Error, 0) << "cycle " << cycle;
    }
    // The last cycle of a round, so that the velocity's rising edge at phase 0 of the next round
    // meets a powered axis. It lies after the counters were read, which keeps this call out of the
    // sum.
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

// The group blocks that allocate at Create (GroupReset's Reset blocks, the
// coordinate arrays): each failed allocation, of the heap or the host, in
// turn gives 258, writes nothing and holds nothing.
TEST(FbAllocation, EveryFailedAllocationOfAGroupBlockCreateGives258) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  // A template lambda: the record type is deduced from the Create function and must agree with
  // that of Release, so one body serves blocks with different records. The assertions inside are
  // EXPECTs, so a failure in one block does not keep the following ones from being checked.
  auto check = [&bench]<class T>(const char* name, AXO_Result (*create)(QelRefRegistryEntity*, T**),
                                 void (*release)(T*)) {
    T* const untouched = reinterpret_cast<T*>(0x1234);
    for (const bool host : {false, true}) {
      const std::int64_t live = QelOsalTestLiveAllocations();
      std::uint32_t skip = 0;
      // The bound is higher than for a single block, since some of these build several inner
      // blocks. It only ends the loop; the check after it fails if it is reached.
      for (; skip < 1000; ++skip) {
        T* r = untouched;
        if (host) {
          QelOsalTestFailAllocationAfter(skip);
        } else {
          qel_test::FailAllocationAfter(skip);
        }
        const AXO_Result result = create(bench.Registry(), &r);
        qel_test::StopFailingAllocations();
        QelOsalTestFailNextAllocations(0);
        if (result == AXO_OK) {
          release(r);
          break;
        }
        EXPECT_EQ(result, AXO_E_NO_MEMORY) << name << (host ? " host " : " heap ") << skip;
        EXPECT_EQ(r, untouched) << name << " " << skip;
        EXPECT_EQ(QelOsalTestLiveAllocations(), live) << name << " " << skip;
      }
      // This is required for the heap and for the host pass alike, so a block belongs in the list
      // below only if its Create allocates from both. One that uses a single allocator would
      // succeed at skip 0 in the other pass and fail here.
      EXPECT_GT(skip, 0u) << name << (host ? " host" : " heap") << " allocations failed and were seen";
      EXPECT_LT(skip, 1000u) << name;
    }
  };
  check("GroupReset", AXO_FbGroupResetCreate, AXO_FbGroupResetRelease);
  check("GroupSetPosition", AXO_FbGroupSetPositionCreate, AXO_FbGroupSetPositionRelease);
  check("GroupReadActualPosition", AXO_FbGroupReadActualPositionCreate, AXO_FbGroupReadActualPositionRelease);
  check("GroupReadActualVelocity", AXO_FbGroupReadActualVelocityCreate, AXO_FbGroupReadActualVelocityRelease);
  check("GroupReadActualAcceleration", AXO_FbGroupReadActualAccelerationCreate,
        AXO_FbGroupReadActualAccelerationRelease);
  // MovePath: its array, itself, its movable and its ten inner blocks.
  check("MovePath", AXO_FbMovePathCreate, AXO_FbMovePathRelease);
  check("AccelerationProfile", AXO_FbAccelerationProfileCreate, AXO_FbAccelerationProfileRelease);
  check("PositionProfile", AXO_FbPositionProfileCreate, AXO_FbPositionProfileRelease);
}

// MovePath over a path of eight lines on a 2-axis group, the add blocks and
// push-backs within the capacity, and both profile blocks on a third axis:
// no Run, push-back or cycle phase allocates.
TEST(FbAllocation, PathAndProfileBlocksAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  // Axes 0 and 1 form the group that follows the path; axis 2 stays free for the two profile
  // blocks, which take turns on it.
  config.axes = 3;
  config.createLock = 1;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(30), 0u);
  QelRefRegistryEntity* const reg = bench.Registry();
  std::uint32_t group = 0;
  ASSERT_EQ(MakeGroup(reg, {bench.Handle(0), bench.Handle(1)}, &group), AXO_OK);
  // The capacity of 10 covers what is pushed below, for example 3 acceleration entries, 4 position
  // entries and 8 lines. An array grows only when an entry is appended to a full one, and that
  // growth would be counted.
  AXO_DataRefCreateDesc desc{10, "alloc_path"};
  std::uint32_t path = 0, scratch = 0, ta = 0, tp = 0;
  ASSERT_EQ(AXO_PathRefCreate_Ex(reg, &path, &desc), AXO_OK);
  // The descriptor is used again for the second path, so it gets a name of its own.
  std::strcpy(desc.name, "alloc_scratch");
  ASSERT_EQ(AXO_PathRefCreate_Ex(reg, &scratch, &desc), AXO_OK);
  desc.name[0] = '\0';
  ASSERT_EQ(AXO_TimeAccelerationDataRefCreate(reg, &ta, &desc), AXO_OK);
  // The creation before this one was given an empty name and wrote the generated name back into
  // desc. Without clearing it again, the second table would be attached under the first one's
  // name.
  desc.name[0] = '\0';
  ASSERT_EQ(AXO_TimePositionDataRefCreate(reg, &tp, &desc), AXO_OK);
  BlockRunner<AXO_FbMovePath> move(AXO_FbMovePathCreate, AXO_FbMovePathRelease);
  BlockRunner<AXO_FbAddLinearToPath> line(AXO_FbAddLinearToPathCreate, AXO_FbAddLinearToPathRelease,
                                             NoStates<AXO_FbAddLinearToPath>);
  BlockRunner<AXO_FbAddCircularToPath> arc(AXO_FbAddCircularToPathCreate, AXO_FbAddCircularToPathRelease,
                                             NoStates<AXO_FbAddCircularToPath>);
  BlockRunner<AXO_FbPathSelect> select(AXO_FbPathSelectCreate, AXO_FbPathSelectRelease, NoStates<AXO_FbPathSelect>);
  BlockRunner<AXO_FbAccelerationProfile> acc(AXO_FbAccelerationProfileCreate, AXO_FbAccelerationProfileRelease);
  BlockRunner<AXO_FbPositionProfile> pos(AXO_FbPositionProfileCreate, AXO_FbPositionProfileRelease);
  // The list is evaluated completely before the loop body runs, so all six blocks are made first
  // and then judged. This happens before any counting, as Create is allowed to allocate.
  for (const AXO_Result made : {move.Make(reg), line.Make(reg), arc.Make(reg), select.Make(reg), acc.Make(reg),
                                pos.Make(reg)}) {
    ASSERT_EQ(made, AXO_OK);
  }
  PhaseCounter phases;
  ASSERT_EQ(QelCycleProcSubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks), 0u);
  std::uint64_t outside = 0;
  // Adds up what f allocates in this thread, on the heap and from the host. It serves both the
  // single filling of the tables and the Runs of each cycle, so outside covers everything measured
  // apart from the cycle's phases.
  const auto counted = [&](const auto& f) {
    const std::uint64_t host = QelOsalTestThreadAllocations();
    const std::size_t heap = qel_test::ThreadAllocationCount();
    f();
    outside += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
  };
  // An ASSERT in this lambda returns from the lambda, not from the test: after a failure the rest
  // of the filling is left out, and the code following the call still runs.
  counted([&] {
    const AXO_TA entries[] = {{0, 0}, {0.2, 2}, {0.4, 0}};
    for (const AXO_TA& e : entries) ASSERT_EQ(AXO_TimeAccelerationRefPushBack(reg, ta, &e), AXO_OK);
    const AXO_TP points[] = {{0, 0, 0}, {0.5, 5, 0}, {0.7, 5, 0}, {1.2, 0, 0}};
    for (const AXO_TP& e : points) ASSERT_EQ(AXO_TimePositionRefPushBack(reg, tp, &e), AXO_OK);
    line->Path = arc->Path = scratch;
    arc->EndPoint[0] = 1.0;
    arc->AuxPoint[1] = 1.0;
    // Both add blocks work on the scratch path first, three times each, so the path that is really
    // travelled holds just the eight lines added later.
    for (int i = 0; i < 3; ++i) {
      RunThroughRecord(*line, 1);
      // The Run with a low input lets the block see a falling edge. Without it the next Run with a
      // high input would bring no rising edge and would add nothing.
      RunThroughRecord(*line, 0);
      RunThroughRecord(*arc, 1);
      RunThroughRecord(*arc, 0);
    }
    line->Path = path;
    line->Velocity = 50.0;
    line->Acceleration = 500.0;
    line->Jerk = 5000.0;
    // The points form a zigzag: (2, 2), (4, 0), (6, 2) and so on to (16, 0). Consecutive lines
    // thus differ in direction, and none has zero length.
    for (int i = 1; i <= 8; ++i) {
      line->Position[0] = 2.0 * i;
      line->Position[1] = (i % 2) * 2.0;
      RunThroughRecord(*line, 1);
      // Read while the input is still high, before the following Run with a low input can change
      // the outputs.
      ASSERT_EQ(line->ErrorID, AXO_OK);
      RunThroughRecord(*line, 0);
    }
    select->AxesGroup = group;
    select->Path = scratch;
    select->SourcePath = path;
    RunThroughRecord(*select, 1);
    ASSERT_EQ(select->ErrorID, AXO_OK);
  });
  move->AxesGroup = group;
  move->Path = path;
  acc->Axis = pos->Axis = bench.Handle(2);
  acc->TimeAcceleration = ta;
  pos->TimePosition = tp;
  std::uint32_t done = 0;
  for (std::uint32_t cycle = 0; cycle < 3000; ++cycle) {
    // The acceleration profile from 0 until a halt-free switch at 1000 to
    // the position profile (aborting).
    counted([&] {
      // The input stays high for the whole loop, so the path is started once, in cycle 0, and the
      // remaining Runs only follow it.
      RunThroughRecord(*move, 1);
      RunThroughRecord(*acc, cycle < 1000);
      RunThroughRecord(*pos, cycle >= 1000);
    });
    // Counts cycles in which Done is set. Either block can supply them, so the check after the
    // loop asks for at least one completed motion in total.
    done += move->Done + pos->Done;
    ASSERT_EQ(move->Error + acc->Error + pos->Error, 0)
        << "cycle " << cycle << ": " << move->ErrorID << " " << acc->ErrorID << " " << pos->ErrorID;
    ASSERT_EQ(bench.Step(1), 0u);
  }
  EXPECT_EQ(outside, 0u);
  EXPECT_EQ(phases.inBegin, 0u);
  EXPECT_EQ(phases.inCommit, 0u);
  EXPECT_GT(done, 0u);
  QelCycleProcUnsubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks);
  AxoGroupSetDisabled(AxoFbResolveGroup(reg, group));
}

// A group made by the add block, then the group blocks run through the
// records while the group moves, stops in ErrorStop and is reset: no Run
// allocates (the group's own creation is the add block's, before counting).
TEST(FbAllocation, GroupBlocksAllocateNothingInRun) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 2;
  config.createLock = 1;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(30), 0u);
  QelRefRegistryEntity* const e = bench.Registry();
  std::uint32_t group = 0;
  ASSERT_EQ(MakeGroup(e, {bench.Handle(0), bench.Handle(1)}, &group, false), AXO_OK);
  BenchTransform identity;
  AxoAxesGroup* const g = AxoFbResolveGroup(e, group);
  ASSERT_NE(g, nullptr);
  g->kinTransform = identity.Table();
// Declares a record pointer, makes the block and gives it the group. The last statement has no
// semicolon because the use supplies it. These are plain records without a runner, so each one
// listed here also needs its Release at the end of the test.
#define GROUP_BLOCK_(var, Name)                                                                  \
  AXO_Fb##Name* var = nullptr;                                                                   \
  ASSERT_EQ(AXO_Fb##Name##Create(e, &var), AXO_OK);                                              \
  var->AxesGroup = group
  GROUP_BLOCK_(enable, GroupEnable);
  GROUP_BLOCK_(reset, GroupReset);
  GROUP_BLOCK_(setPosition, GroupSetPosition);
  // override is a keyword only in certain places of a declaration, so it may serve as a variable
  // name here.
  GROUP_BLOCK_(override, GroupSetOverride);
  GROUP_BLOCK_(position, GroupReadActualPosition);
  GROUP_BLOCK_(velocity, GroupReadActualVelocity);
  GROUP_BLOCK_(acceleration, GroupReadActualAcceleration);
  GROUP_BLOCK_(status, GroupReadStatus);
  GROUP_BLOCK_(configuration, GroupReadConfiguration);
  GROUP_BLOCK_(error, GroupReadError);
#undef GROUP_BLOCK_
  position->CoordSystem = 1;
  velocity->CoordSystem = 1;
  override->VelFactor = 0.8;
  TestRequester move(bench.Env());
  std::uint64_t inRun = 0;
  std::uint32_t resets = 0;
  // The loop is exactly one round long, so phase equals cycle.
  for (std::uint32_t cycle = 0; cycle < 1200; ++cycle) {
    // 0 enable, 10 a set position, 20-399 a group move, 400 a drive fault,
    // 450-1199 a reset.
    const std::uint32_t phase = cycle % 1200;
    // By now the enable and the set position have had their inputs lowered again, at 5 and 15, so
    // the move starts after both. The command comes from a requester, since the group's move
    // blocks have a test of their own.
    if (phase == 20) {
      const double target[AXO_ENV_GROUP_MAX_AXES] = {3.0, 4.0};
      AxoCommandCfgPart4 cfg{};
      cfg.target = target;
      cfg.velocityLimit = 10.0;
      cfg.accelerationLimit = 100.0;
      cfg.jerkLimit = 1000.0;
      cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
      ASSERT_EQ(AxoGroupAppendCommand(g, move.Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &cfg),
                AXO_OK);
      // No move block is involved that would change the group's state, so the test sets it to
      // moving after the command has been accepted.
      AxoGroupSetMoving(g);
    }
    // One branch sets and clears the fault: faultState is 1 at 400 and 0 at 460. The reset's input
    // rises at 450, so for ten cycles the reset runs while the drive still has its fault. Only the
    // second axis's drive is affected.
    if (phase == 400 || phase == 460) {
      QelDriveSimFaults f{};
      f.faultState = phase == 400 ? 1 : 0;
      ASSERT_EQ(QelDriveSimSetFaults(bench.Drive(1), &f), QEL_DRIVE_SIM_OK);
    }
    const std::uint64_t host = QelOsalTestThreadAllocations();
    const std::size_t heap = qel_test::ThreadAllocationCount();
    RunThroughRecord(*enable, phase < 5);
    RunThroughRecord(*setPosition, phase >= 10 && phase < 15);
    RunThroughRecord(*override, phase >= 20 && phase < 400);
    RunThroughRecord(*reset, phase >= 450);
    RunThroughRecord(*position, true);
    RunThroughRecord(*velocity, true);
    RunThroughRecord(*acceleration, true);
    RunThroughRecord(*status, true);
    RunThroughRecord(*configuration, true);
    RunThroughRecord(*error, true);
    inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    // Counts cycles with Done. It shows that the reset did come to an end, although the fault was
    // still there when it started.
    resets += reset->Done;
    // These three must stay without an error throughout, also while the drive has its fault and
    // the group is being reset. The sum is compared after the counters have been read.
    ASSERT_EQ(velocity->Error + status->Error + override->Error, 0) << "cycle " << cycle << ": " << velocity->ErrorID;
    ASSERT_EQ(bench.Step(1), 0u);
  }
  EXPECT_EQ(inRun, 0u);
  EXPECT_GT(resets, 0u) << "the group reset completed";
  EXPECT_EQ(AxoFbGroupState(g), AXO_GROUP_STATE_STANDBY);
  AxoGroupReleaseCommandId(g, move.Bufferable());
  // The records were made without runners, so no destructor frees them. They go before the group
  // is taken apart below.
  AXO_FbGroupEnableRelease(enable);
  AXO_FbGroupResetRelease(reset);
  AXO_FbGroupSetPositionRelease(setPosition);
  AXO_FbGroupSetOverrideRelease(override);
  AXO_FbGroupReadActualPositionRelease(position);
  AXO_FbGroupReadActualVelocityRelease(velocity);
  AXO_FbGroupReadActualAccelerationRelease(acceleration);
  AXO_FbGroupReadStatusRelease(status);
  AXO_FbGroupReadConfigurationRelease(configuration);
  AXO_FbGroupReadErrorRelease(error);
  BlockRunner<AXO_FbUngroupAllAxes> ungroup(AXO_FbUngroupAllAxesCreate, AXO_FbUngroupAllAxesRelease,
                                            ExecuteStates<AXO_FbUngroupAllAxes>);
  ASSERT_EQ(ungroup.Make(e), AXO_OK);
  ungroup->AxesGroup = group;
  // Goes through the runner, whose own checks and rows may allocate, because nothing is counted
  // any more at this point.
  ungroup.Run(1);
  EXPECT_EQ(ungroup->Done, 1u);
}


// Power's Create makes the block, its internal Stop and the Stop's movable:
// each failed allocation in turn gives 258 and holds nothing.
TEST(FbAllocation, EveryFailedAllocationOfPowerCreateGives258) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  for (const bool host : {false, true}) {
    const std::int64_t live = QelOsalTestLiveAllocations();
    std::uint32_t skip = 0;
    for (; skip < 100; ++skip) {
      // Here the pointer starts as null, so the check after a failure says that it is still null.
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
    // The heap pass must have seen at least two failures, one is enough for the host. If only the
    // first heap allocation could fail, the undoing of a partly built Power would never have been
    // exercised.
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
  // Unlike the other counting tests of single axes, this one does not call PowerAll: the Power
  // block itself has to bring the axis up, and its waiting for the drive belongs to the counted
  // Runs.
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
  // Power, homing and Stop share the axis; their inputs are high in turn, with power held during
  // the other two.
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
      // Attached 100 cycles before the power input falls at 600, so that switching off meets a
      // move that has to be braked first.
      AxoAxisSetDiscreteMotion(a);
      const AxoCommandCfgPart1 cfg = MoveTo(20.0);
      ASSERT_EQ(AxoAxisAttachCommand(a, move.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
                AXO_OK);
    }
    const std::uint64_t host = QelOsalTestThreadAllocations();
    const std::size_t heap = qel_test::ThreadAllocationCount();
    // Power runs first in each cycle, so the homing and the Stop after it already see what this
    // cycle's Run of Power has done.
    RunThroughRecord(*power, cycle < 600 || cycle >= 800);
    RunThroughRecord(*home, cycle >= 100 && cycle < 300);
    RunThroughRecord(*stop, cycle >= 350 && cycle < 450);
    inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    homed += home->Done;
    stopped += stop->Done;
    // Valid counts only from cycle 800 on. The first power-up also sets it, and without this
    // condition that alone would satisfy the check for the second one.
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

// The group moves, GroupHalt, GroupStop and the travelled length through a
// line, an arc, a halt and a held stop: no allocation in Run or the cycle.
TEST(FbAllocation, GroupMotionBlocksAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 2;
  config.createLock = 1;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(30), 0u);
  std::uint32_t group = 0;
  ASSERT_EQ(MakeGroup(bench.Registry(), {bench.Handle(0), bench.Handle(1)}, &group), AXO_OK);
  PhaseCounter phases;
  ASSERT_EQ(QelCycleProcSubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks), 0u);
  BlockRunner<AXO_FbMoveLinearAbsolute> line(AXO_FbMoveLinearAbsoluteCreate, AXO_FbMoveLinearAbsoluteRelease);
  BlockRunner<AXO_FbMoveCircularAbsolute> arc(AXO_FbMoveCircularAbsoluteCreate, AXO_FbMoveCircularAbsoluteRelease);
  BlockRunner<AXO_FbGroupHalt> halt(AXO_FbGroupHaltCreate, AXO_FbGroupHaltRelease);
  BlockRunner<AXO_FbGroupStop> stop(AXO_FbGroupStopCreate, AXO_FbGroupStopRelease);
  BlockRunner<AXO_FbGroupTrajectoryTraveledLength> length(
      AXO_FbGroupTrajectoryTraveledLengthCreate, AXO_FbGroupTrajectoryTraveledLengthRelease,
      NoStates<AXO_FbGroupTrajectoryTraveledLength>);
  BlockRunner<AXO_FbGroupTrajectoryRemainingLength> remaining(
      AXO_FbGroupTrajectoryRemainingLengthCreate, AXO_FbGroupTrajectoryRemainingLengthRelease,
      NoStates<AXO_FbGroupTrajectoryRemainingLength>);
  // The six blocks are made while the list is being built, before the first assertion and before
  // the counted loop.
  for (const AXO_Result made : {line.Make(bench.Registry()), arc.Make(bench.Registry()), halt.Make(bench.Registry()),
                     stop.Make(bench.Registry()), length.Make(bench.Registry()), remaining.Make(bench.Registry())}) {
    ASSERT_EQ(made, AXO_OK);
  }
  line->AxesGroup = arc->AxesGroup = halt->AxesGroup = stop->AxesGroup = length->AxesGroup = group;
  remaining->AxesGroup = group;
  // The remaining length's cache is made in its first Run, once.
  RunThroughRecord(*remaining, 1);
  double remainingMax = 0.0;
  // The line ends at (10, 5). That point, the auxiliary point (20, 15) and the end point (10, 25)
  // each lie 10 away from (10, 15), so they are three distinct points on one circle and do not
  // fall on a line.
  line->Position[0] = 10.0;
  line->Position[1] = 5.0;
  arc->AuxPoint[0] = 20.0;
  arc->AuxPoint[1] = 15.0;
  arc->EndPoint[0] = 10.0;
  arc->EndPoint[1] = 25.0;
  // The arc's input rises in the same cycle as the line's. Buffered, it waits behind the line
  // instead of replacing it.
  arc->BufferMode = AXO_BUFFER_MODE_BUFFERED;
  line->Velocity = arc->Velocity = 50.0;
  line->Acceleration = arc->Acceleration = halt->Deceleration = stop->Deceleration = 500.0;
  line->Jerk = arc->Jerk = halt->Jerk = stop->Jerk = 5000.0;
  std::uint64_t inRun = 0;
  std::uint32_t done = 0;
  for (std::uint32_t cycle = 0; cycle < 2000; ++cycle) {
    // 0 the line and the arc queued, 1200 a halt, 1500-1799 a stop held.
    const std::uint64_t host = QelOsalTestThreadAllocations();
    const std::size_t heap = qel_test::ThreadAllocationCount();
    // The order matters in cycle 0: the line must be commanded before the arc, or the arc would
    // have nothing to queue behind and the two would be travelled the other way round.
    RunThroughRecord(*line, cycle < 1100);
    RunThroughRecord(*arc, cycle < 1100);
    RunThroughRecord(*halt, cycle >= 1200 && cycle < 1300);
    RunThroughRecord(*stop, cycle >= 1500 && cycle < 1800);
    RunThroughRecord(*length, 1);
    RunThroughRecord(*remaining, 1);
    // The remaining length shrinks towards the end of the motion, so its last value says little.
    // The largest value seen is kept and checked after the loop.
    remainingMax = std::max(remainingMax, remaining->RemainingLength);
    inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    done += line->Done + arc->Done + halt->Done + stop->Done;
    ASSERT_EQ(line->Error + arc->Error + halt->Error + stop->Error, 0)
        << "cycle " << cycle << ": " << line->ErrorID << " " << arc->ErrorID << " " << halt->ErrorID << " " << stop->ErrorID;
    ASSERT_EQ(bench.Step(1), 0u);
  }
  EXPECT_EQ(inRun, 0u);
  EXPECT_EQ(phases.inBegin, 0u);
  EXPECT_EQ(phases.inCommit, 0u);
  EXPECT_GT(done, 0u);
  // A line from (0, 0) to (10, 5) is about 11.2 long, so a length above 20 cannot come from the
  // line alone and shows that the arc was travelled as well.
  EXPECT_GT(length->TraveledLength, 20.0);
  EXPECT_GT(remainingMax, 20.0);
  QelCycleProcUnsubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks);
  AxoGroupSetDisabled(AxoFbResolveGroup(bench.Registry(), group));
}

// The coupling blocks through their ramps, a ratio update while in gear,
// Unsync and a combination, every Run counted; the cycle's phases too.
TEST(FbAllocation, CouplingBlocksAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  // Axis 0 is the master of the gearing and the first master of the combination, axis 1 the geared
  // slave, axis 2 the second master and axis 3 the combined slave. The gearing and the combination
  // thus share a master but no slave.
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
  // The ratio changes at phase 450 while the gear's input stays high. With no new edge there, the
  // continuous update is what makes the block take it over.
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
    // The masters' inputs are high from the first cycle on and never fall, so they start once. In
    // the second and third round they are already at velocity when the couplings begin.
    RunThroughRecord(*m1, true);
    RunThroughRecord(*m2, true);
    RunThroughRecord(*gear, phase >= 200 && phase < 700);
    // In cycle 700 the gear's input has just fallen, and its Run comes before this one, so Unsync
    // meets a slave whose gear block has already seen the falling edge.
    RunThroughRecord(*unsync, phase >= 700 && phase < 750);
    RunThroughRecord(*combine, phase >= 200);
    inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    ASSERT_EQ(gear->Error + unsync->Error + combine->Error, 0)
        << "cycle " << cycle << ": " << gear->ErrorID << " " << unsync->ErrorID << " " << combine->ErrorID;
    inGear += gear->InGear;
    inSync += combine->InSync;
    // InGear, InSync and Done are added per cycle. Each has its own check at the end, so a
    // coupling that stayed idle cannot hide behind the others.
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

// The administration blocks through their steps: Detach, Attach, a
// SetPosition, the parameter writes and a TouchProbe in turn, SetOverride
// enabled throughout with factors that change every cycle; every Run
// counted.
TEST(FbAllocation, AdministrationBlocksAllocateNothing) {
  AxisBench bench;
  AxisBenchConfig config;
  config.createLock = 1;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  QelDriveSimDrive* const drive = bench.Drive(0);
  ASSERT_EQ(QelDriveSimSetScripted(drive, 1), QEL_DRIVE_SIM_OK);
  // Detach stays busy until the drive reports a valid operating mode, so the script provides one.
  // It is set before power-up, long before the first Detach.
  QelDriveSimItemScript mode{};
  mode.hasValue = 1;
  mode.value = AXO_APPLICATION_MODE_POSITION;
  QelDriveSimItemScript latch{};
  latch.hasValue = 1;
  latch.value = 1234;
  latch.confirmAfter = 3;
  ASSERT_EQ(QelDriveSimScriptInput(drive, 1, &mode), QEL_DRIVE_SIM_OK);
  ASSERT_EQ(QelDriveSimScriptInput(drive, 13, &latch), QEL_DRIVE_SIM_OK);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(30), 0u);
  PhaseCounter phases;
  ASSERT_EQ(QelCycleProcSubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks), 0u);
  BlockRunner<AXO_FbDetach> detach(AXO_FbDetachCreate, AXO_FbDetachRelease, ExecuteStates<AXO_FbDetach>);
  BlockRunner<AXO_FbAttach> attach(AXO_FbAttachCreate, AXO_FbAttachRelease, ExecuteStates<AXO_FbAttach>);
  BlockRunner<AXO_FbSetPosition> set(AXO_FbSetPositionCreate, AXO_FbSetPositionRelease,
                                     ExecuteStates<AXO_FbSetPosition>);
  BlockRunner<AXO_FbSetOverride> override(AXO_FbSetOverrideCreate, AXO_FbSetOverrideRelease,
                                          NoStates<AXO_FbSetOverride>);
  BlockRunner<AXO_FbTouchProbe> probe(AXO_FbTouchProbeCreate, AXO_FbTouchProbeRelease,
                                      ExecuteStates<AXO_FbTouchProbe>);
  BlockRunner<AXO_FbWriteParameter> write(AXO_FbWriteParameterCreate, AXO_FbWriteParameterRelease,
                                          ExecuteStates<AXO_FbWriteParameter>);
  BlockRunner<AXO_FbWriteBoolParameter> flag(AXO_FbWriteBoolParameterCreate, AXO_FbWriteBoolParameterRelease,
                                             ExecuteStates<AXO_FbWriteBoolParameter>);
  // The registry is named in the loop's own initialiser, so e exists only within this statement.
  // All blocks are made before the first result is judged.
  for (QelRefRegistryEntity* e = bench.Registry(); const AXO_Result made : {detach.Make(e), attach.Make(e), set.Make(e),
                                                                  override.Make(e), probe.Make(e), write.Make(e),
                                                                  flag.Make(e)}) {
    ASSERT_EQ(made, AXO_OK);
  }
  detach->Axis = attach->Axis = set->Axis = override->Axis = probe->Axis = write->Axis = flag->Axis =
      bench.Handle(0);
  set->Relative = 1;
  set->Position = 1.0;
  write->ParameterNumber = AXO_PARAM_MaxVelocity;
  flag->ParameterNumber = AXO_PARAM_PositionLagMonitoring;
  // Written before the loop, so a lag value is in place when the flag write at phase 260 turns the
  // monitoring on.
  ASSERT_EQ(AXO_WriteParameterAxisRef(bench.Registry(), bench.Handle(0), AXO_PARAM_PositionLagValue, 1.0), AXO_OK);
  std::uint64_t inRun = 0;
  std::uint32_t ends = 0;
  for (std::uint32_t cycle = 0; cycle < 2000; ++cycle) {
    const std::uint32_t phase = cycle % 500;
    // The factor alternates between 1.0 and 0.9, so no two Runs in a row see the same value and a
    // path that merely finds nothing to change is not the one being counted.
    override->VelFactor = cycle % 2 == 0 ? 1.0 : 0.9;
    // The value switches at 300, between the two write pulses at 250 and 350, so each round writes
    // 90 and then 100 and each write changes something. The flag below follows the same pattern
    // with 1 and 0.
    write->Value = phase < 300 ? 90.0 : 100.0;
    flag->Value = phase < 300 ? 1 : 0;
    const std::uint64_t host = QelOsalTestThreadAllocations();
    const std::size_t heap = qel_test::ThreadAllocationCount();
    // Detach comes first and Attach takes over at 100, so the axis is attached again before the
    // position, parameter and probe blocks get their inputs from 200 on.
    RunThroughRecord(*detach, phase < 100);
    RunThroughRecord(*attach, phase >= 100 && phase < 200);
    // The input is high for a single Run. The block's later Runs with a low input are counted too,
    // as they are for the two writes below.
    RunThroughRecord(*set, phase == 200);
    RunThroughRecord(*write, phase == 250 || phase == 350);
    RunThroughRecord(*flag, phase == 260 || phase == 360);
    RunThroughRecord(*probe, phase >= 300 && phase < 400);
    RunThroughRecord(*override, true);
    inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    ASSERT_EQ(detach->Error + attach->Error + set->Error + write->Error + flag->Error + probe->Error +
                  override->Error,
              0)
        << "cycle " << cycle;
    ends += detach->Done + attach->Done + set->Done + write->Done + flag->Done + probe->Done;
    ASSERT_EQ(bench.Step(1), 0u);
  }
  EXPECT_EQ(inRun, 0u);
  EXPECT_EQ(phases.inBegin, 0u);
  EXPECT_EQ(phases.inCommit, 0u);
  // 2000 cycles are four rounds of 500 and six blocks have a Done output in the sum, which gives
  // the 24. SetOverride is left out, being enabled throughout rather than started.
  EXPECT_GT(ends, 4u * 6u) << "every block completed in every round";
  QelCycleProcUnsubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks);
}

// The cam and arrival blocks: the table copy is made at CamIn's start (in
// the block's thread); the cycle and the later Runs allocate nothing.
TEST(FbAllocation, CamAndArrivalBlocksAllocateNothingInTheCycle) {
  AxisBench bench;
  AxisBenchConfig config;
  // Axis 0 leads the cam slave on axis 1, axis 2 leads the geared slave on axis 3, and axis 4
  // makes the timed arrival by itself, so the three blocks under test never compete for an axis.
  config.axes = 5;
  config.createLock = 1;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(30), 0u);
  const char text[] = "0,2,0,0\n0,0,POLYNOM,0,0\n180,50,POLYNOM,0,0\n360,100,POLYNOM,0,0\n";
  std::uint32_t table = 0;
  // The length leaves out the terminating zero that sizeof includes, because the call takes the
  // number of characters of the text.
  ASSERT_EQ(AXO_CamRefCreateFromCsv(bench.Registry(), text, sizeof text - 1, &table), AXO_OK);
  PhaseCounter phases;
  ASSERT_EQ(QelCycleProcSubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks), 0u);
  BlockRunner<AXO_FbMoveVelocity> m1(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  BlockRunner<AXO_FbMoveVelocity> m2(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  BlockRunner<AXO_FbCamTableSelect> select(AXO_FbCamTableSelectCreate, AXO_FbCamTableSelectRelease,
                                           ExecuteStates<AXO_FbCamTableSelect>);
  BlockRunner<AXO_FbCamIn> cam(AXO_FbCamInCreate, AXO_FbCamInRelease);
  BlockRunner<AXO_FbGearInPos> gear(AXO_FbGearInPosCreate, AXO_FbGearInPosRelease);
  BlockRunner<Axo_FbMoveAbsoluteSync> arrival(AXO_FbPrivateMoveAbsoluteSyncCreate,
                                              AXO_FbPrivateMoveAbsoluteSyncRelease);
  for (auto* m : {&m1, &m2}) {
    ASSERT_EQ(m->Make(bench.Registry()), AXO_OK);
    (*m)->Velocity = 20.0;
    (*m)->Acceleration = 500.0;
    (*m)->Jerk = 5000.0;
  }
  ASSERT_EQ(select.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(cam.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(gear.Make(bench.Registry()), AXO_OK);
  ASSERT_EQ(arrival.Make(bench.Registry()), AXO_OK);
  m1->Axis = select->Master = cam->Master = bench.Handle(0);
  select->Slave = cam->Slave = bench.Handle(1);
  select->CamTable = table;
  select->Periodic = 1;
  select->MasterAbsolute = select->SlaveAbsolute = 1;
  cam->MasterSyncPosition = 180;
  m2->Axis = gear->Master = bench.Handle(2);
  gear->Slave = bench.Handle(3);
  gear->MasterSyncPosition = 30;
  gear->SlaveSyncPosition = 10;
  gear->Velocity = 100;
  gear->Acceleration = 1000;
  gear->Deceleration = 10000;
  arrival->Axis = bench.Handle(4);
  arrival->Position = 5;
  arrival->Velocity = 2;
  arrival->Acceleration = 1000;
  arrival->Deceleration = 10000;
  arrival->ArrivalCycles = 500;
  // The selection has to run before CamIn, since its CamTableID output is CamIn's input. It is
  // done once, ahead of the loop, so it is not part of the count.
  RunThroughRecord(*select, true);
  ASSERT_EQ(select->Done, 1u) << select->ErrorID;
  cam->CamTableID = select->CamTableID;
  std::uint64_t inRun = 0;
  std::uint32_t camInSync = 0, gearInSync = 0, arrived = 0;
  // At velocity 20 the cam's master needs 180 / 20 = 9 time units to get from 0 to its
  // synchronising position, against 30 / 20 = 1.5 for the gear's master. The loop must be long
  // enough for the slower of the two.
  for (std::uint32_t cycle = 0; cycle < 12000; ++cycle) {
    // The masters hold their velocity from 200 on; the blocks start at 300.
    if (cycle == 300) {
      RunThroughRecord(*cam, true);
      RunThroughRecord(*gear, true);
      RunThroughRecord(*arrival, true);
      // What the phases allocated up to here is forgotten, so the cycle is judged from the step
      // that follows the three starts. Those starts run ahead of the counter readings below and
      // are likewise left out.
      phases.inBegin = phases.inCommit = 0;
    }
    const std::uint64_t host = QelOsalTestThreadAllocations();
    const std::size_t heap = qel_test::ThreadAllocationCount();
    RunThroughRecord(*m1, true);
    RunThroughRecord(*m2, true);
    if (cycle > 300) {
      RunThroughRecord(*cam, true);
      RunThroughRecord(*gear, true);
      RunThroughRecord(*arrival, true);
      // The counters are read in each cycle but used only after 300. Since the readings lie ahead
      // of the masters' Runs, those Runs are included from cycle 301 on.
      inRun += (QelOsalTestThreadAllocations() - host) + (qel_test::ThreadAllocationCount() - heap);
    }
    ASSERT_EQ(cam->Error + gear->Error + arrival->Error, 0)
        << "cycle " << cycle << ": " << cam->ErrorID << " " << gear->ErrorID << " " << arrival->ErrorID;
    camInSync += cam->InSync;
    gearInSync += gear->InSync;
    arrived += arrival->InSync;
    ASSERT_EQ(bench.Step(1), 0u);
  }
  EXPECT_EQ(inRun, 0u);
  EXPECT_EQ(phases.inBegin, 0u);
  EXPECT_EQ(phases.inCommit, 0u);
  EXPECT_GT(camInSync, 0u);
  EXPECT_GT(gearInSync, 0u);
  EXPECT_GT(arrived, 0u);
  QelCycleProcUnsubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks);
  // The blocks that were given the table go first; the table is released after them, and that
  // release must then succeed.
  cam.Destroy();
  select.Destroy();
  EXPECT_EQ(AXO_CamRefRelease(bench.Registry(), table), AXO_OK);
}

// The scenarios side by side for 5,000 cycles: Power, buffered moves, a
// drive fault, Reset and a new move on one axis; blended relative moves, a
// MoveVelocity and an aborting MoveAbsolute on another; a moving master held
// by a Stop and let go, a slave geared 2:1 to it, unsynchronised and halted,
// a second on a cam, left through CamOut; a MovePath restarted on a 2-axis
// group. Every Run after its block's first start, and the cycle's Begin and
// Commit, allocate nothing; Create and the first starts (CamIn copies its
// table there) are counted apart and reported.
TEST(FbAllocation, ScenariosOverFiveThousandCycles) {
  AxisBench bench;
  AxisBenchConfig config;
  // Axis 0 is the master, 1 the geared slave, 2 the cam slave, 3 carries the blended and aborting
  // moves, 4 and 5 form the path group, and 6 goes through power, fault and reset.
  config.axes = 7;
  config.createLock = 1;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  constexpr std::uint32_t kPowered = 6;  // the axis its Power block brings up
  ASSERT_EQ(QelDriveSimSetScripted(bench.Drive(kPowered), 1), QEL_DRIVE_SIM_OK);
  QelDriveSimItemScript attained{};
  attained.hasValue = 1;
  attained.value = 1;
  attained.valueAfter = 20;
  ASSERT_EQ(QelDriveSimScriptInput(bench.Drive(kPowered), 7, &attained), QEL_DRIVE_SIM_OK);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(30), 0u);
  QelRefRegistryEntity* const e = bench.Registry();
  const auto counted = [] { return QelOsalTestThreadAllocations() + qel_test::ThreadAllocationCount(); };

  // Outside the count: the group, the path and the cam table.
  std::uint32_t group = 0;
  ASSERT_EQ(MakeGroup(e, {bench.Handle(4), bench.Handle(5)}, &group), AXO_OK);
  std::uint32_t path = 0;
  ASSERT_EQ(AXO_PathRefCreate(e, &path, 4), AXO_OK);
  // The points are (2, 1), (4, 2) and (0, 0). The path ends at the origin, so when it is started
  // again the first point is a real distance away once more.
  for (const double x : {2.0, 4.0, 0.0}) {
    AXO_MovePoint p{};
    p.position[0] = x;
    p.position[1] = x / 2;
    p.pointType = 1;
    p.velocity = 20.0;
    p.acceleration = 200.0;
    p.deceleration = 2000.0;
    p.bufferMode = AXO_BUFFER_MODE_BLENDING_PREVIOUS;
    ASSERT_EQ(AXO_PathRefPushBack(e, path, &p), AXO_OK);
  }
  const char text[] = "0,2,0,0\n0,0,POLYNOM,0,0\n5,2,POLYNOM,0,0\n10,4,POLYNOM,0,0\n";
  std::uint32_t table = 0;
  ASSERT_EQ(AXO_CamRefCreateFromCsv(e, text, sizeof text - 1, &table), AXO_OK);

  // A block whose Runs are counted once its input has first risen.
  struct Counted {
    std::function<void(bool)> run;  // sets the input, then Run
    bool started = false;
  };
  std::vector<Counted> blocks;
  std::uint64_t inCreate = 0, inStarts = 0, inRuns = 0;
  std::vector<std::function<void()>> releases;
  // Makes a block, books its allocations under Create and returns the record, so that inputs can
  // be set in the same expression. Call it once per runner; later accesses go through the arrow.
  // It uses EXPECT because ASSERT needs a function without a return value.
  auto make = [&](auto& runner) -> auto& {
    const std::uint64_t before = counted();
    EXPECT_EQ(runner.Make(e), AXO_OK);
    inCreate += counted() - before;
    return *runner;
  };
  // started is updated after the sum, so the Run in which the input first rises still belongs to
  // the starts. The gear, high from 400 on, has cycles 0 to 400 booked there and those from 401 on
  // in inRuns, which must stay 0.
  auto run = [&](std::size_t i, bool input) {
    Counted& c = blocks[i];
    const std::uint64_t before = counted();
    c.run(input);
    (c.started ? inRuns : inStarts) += counted() - before;
    c.started = c.started || input;
  };
#define ALLOC_RUNNER(var, Name) BlockRunner<AXO_Fb##Name> var(AXO_Fb##Name##Create, AXO_Fb##Name##Release)
  ALLOC_RUNNER(master, MoveVelocity);
  ALLOC_RUNNER(hold, Stop);
  ALLOC_RUNNER(gear, GearIn);
  BlockRunner<AXO_FbUnsync> unsync(AXO_FbUnsyncCreate, AXO_FbUnsyncRelease, ExecuteStates<AXO_FbUnsync>);
  ALLOC_RUNNER(halt, Halt);
  BlockRunner<AXO_FbCamTableSelect> select(AXO_FbCamTableSelectCreate, AXO_FbCamTableSelectRelease,
                                           ExecuteStates<AXO_FbCamTableSelect>);
  ALLOC_RUNNER(cam, CamIn);
  // CamOut has its own Create and Release but uses the record type of Unsync.
  BlockRunner<AXO_FbUnsync> camOut(AXO_FbCamOutCreate, AXO_FbCamOutRelease, ExecuteStates<AXO_FbUnsync>);
  ALLOC_RUNNER(velocity, MoveVelocity);
  ALLOC_RUNNER(aborting, MoveAbsolute);
  ALLOC_RUNNER(movePath, MovePath);
  BlockRunner<AXO_FbReset> reset(AXO_FbResetCreate, AXO_FbResetRelease, ExecuteStates<AXO_FbReset>);
  BlockRunner<AXO_FbPower> power(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
  // The runners sit behind pointers, so they stay where they are when the vector grows. The
  // functions added to the table later keep references to them.
  std::vector<std::unique_ptr<BlockRunner<AXO_FbMoveRelative>>> steps;
  std::vector<std::unique_ptr<BlockRunner<AXO_FbMoveAbsolute>>> buffered;
#undef ALLOC_RUNNER
  make(master).Axis = make(hold).Axis = bench.Handle(0);
  master->Velocity = 10.0;
  master->Acceleration = hold->Deceleration = 500.0;
  master->Jerk = hold->Jerk = 5000.0;
  make(gear).Master = bench.Handle(0);
  gear->Slave = make(unsync).Axis = make(halt).Axis = bench.Handle(1);
  gear->RatioNumerator = 2;
  gear->Acceleration = 1000.0;
  gear->Deceleration = 10000.0;
  halt->Deceleration = 1000.0;
  halt->Jerk = 10000.0;
  make(select).Master = make(cam).Master = bench.Handle(0);
  select->Slave = cam->Slave = make(camOut).Axis = bench.Handle(2);
  select->CamTable = table;
  select->Periodic = select->MasterAbsolute = select->SlaveAbsolute = 1;
  for (int k = 0; k < 5; ++k) {
    steps.push_back(std::make_unique<BlockRunner<AXO_FbMoveRelative>>(AXO_FbMoveRelativeCreate,
                                                                       AXO_FbMoveRelativeRelease));
    AXO_FbMoveRelative& m = make(*steps.back());
    m.Axis = bench.Handle(3);
    m.Distance = 2.0;
    m.Velocity = 40.0;
    m.Acceleration = m.Deceleration = 500.0;
    m.Jerk = 5000.0;
    // The first of the five moves takes over the axis and the other four blend onto their
    // predecessor, 5 times 2.0 or 10.0 in distance. They start in the same cycle, so their order
    // in the vector is the order of the motion.
    m.BufferMode = k == 0 ? AXO_BUFFER_MODE_ABORTING : AXO_BUFFER_MODE_BLENDING_PREVIOUS;
  }
  make(velocity).Axis = make(aborting).Axis = bench.Handle(3);
  velocity->Velocity = 20.0;
  velocity->Acceleration = aborting->Acceleration = aborting->Deceleration = 500.0;
  velocity->Jerk = aborting->Jerk = 5000.0;
  velocity->BufferMode = AXO_BUFFER_MODE_BLENDING_PREVIOUS;
  aborting->Position = 100.0;
  aborting->Velocity = 50.0;
  make(movePath).AxesGroup = group;
  movePath->Path = path;
  make(power).Axis = make(reset).Axis = bench.Handle(kPowered);
  power->EnablePositive = power->EnableNegative = 1;
  for (const double target : {5.0, -3.0, 10.0}) {
    buffered.push_back(std::make_unique<BlockRunner<AXO_FbMoveAbsolute>>(AXO_FbMoveAbsoluteCreate,
                                                                          AXO_FbMoveAbsoluteRelease));
    AXO_FbMoveAbsolute& m = make(*buffered.back());
    m.Axis = bench.Handle(kPowered);
    m.Position = target;
    m.Velocity = 50.0;
    m.Acceleration = m.Deceleration = 500.0;
    m.Jerk = 5000.0;
    m.BufferMode = AXO_BUFFER_MODE_BUFFERED;
  }
  // Runs before the counted loop because cam needs the selection's CamTableID before its own start
  // at cycle 400.
  select.Run(1);
  ASSERT_EQ(select->ErrorID, AXO_OK);
  cam->CamTableID = select->CamTableID;

  // Each block in the table with the cycles its input is high.
  const auto through = [](auto& r) { return [&r](bool input) { RunThroughRecord(*r.Record(), input); }; };
  struct Window {
    // from is included, to is not: {1600, 1700} gives the reset a high input in the 100 cycles
    // 1600 to 1699.
    std::uint32_t from, to;
  };
  std::vector<Window> windows;
  std::uint32_t now = 0;  // the cycle, for the blocks whose input has a gap
  // blocks and windows grow together, so one index serves both. A block whose input has a gap
  // ignores the argument, works its input out from now and gets the full window. It therefore
  // counts as started after cycle 0, and for the first buffered move even the real start at 300
  // falls into the sum that must be 0.
  auto add = [&](std::function<void(bool)> f, Window w) {
    blocks.push_back({std::move(f), false});
    windows.push_back(w);
  };
  // The order of these calls is the order of the Runs within a cycle: the master before its
  // slaves, and queued moves one after the other.
  add(through(master), {0, 5000});
  add(through(hold), {2500, 2800});
  add(through(gear), {400, 5000});
  add(through(unsync), {1500, 5000});
  add(through(halt), {1800, 5000});
  add(through(cam), {400, 5000});
  // CamIn's input stays high when CamOut takes over at 2200, so the slave leaves the cam through
  // CamOut and not through a falling edge of CamIn.
  add(through(camOut), {2200, 5000});
  for (auto& m : steps) add(through(*m), {300, 5000});
  add(through(velocity), {1200, 5000});
  add(through(aborting), {2000, 5000});
  // Power falls while the faulted axis is reset and rises again after.
  add([&](bool) { RunThroughRecord(*power.Record(), now < 1600 || now >= 1700); }, {0, 5000});
  // The first buffered move runs again once the axis is reset and powered.
  add([&](bool) { RunThroughRecord(*buffered[0]->Record(), (now >= 300 && now < 1500) || now >= 2600); }, {0, 5000});
  for (std::size_t k = 1; k < buffered.size(); ++k) add(through(*buffered[k]), {300, 1500});
  // Matches the gap in Power's input, 1600 to 1699. The drive's fault lasts from 1500 to 1549, so
  // it is gone before the reset begins.
  add(through(reset), {1600, 1700});
  // The size before the next add is the index that add will use, so the two lines have to stay
  // together.
  const std::size_t pathIndex = blocks.size();
  add(through(movePath), {300, 5000});

  PhaseCounter phases;
  ASSERT_EQ(QelCycleProcSubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks), 0u);
  std::uint32_t pathsDone = 0;
  for (std::uint32_t cycle = 0; cycle < 5000; ++cycle) {
    // Must be set before the blocks run: the functions with a gap in their input read now through
    // a reference and would otherwise work with the previous cycle.
    now = cycle;
    if (cycle == 1500) {
      QelDriveSimFaults f{};
      f.faultState = 1;
      ASSERT_EQ(QelDriveSimSetFaults(bench.Drive(kPowered), &f), QEL_DRIVE_SIM_OK);
    }
    if (cycle == 1550) {
      const QelDriveSimFaults none{};
      ASSERT_EQ(QelDriveSimSetFaults(bench.Drive(kPowered), &none), QEL_DRIVE_SIM_OK);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      bool input = windows[i].from <= cycle && cycle < windows[i].to;
      // The path starts again once it is done.
      if (i == pathIndex && movePath->Done != 0) {
        // Done from the previous Run lowers the input for one Run. The window makes it high again
        // in the next cycle, and that rising edge starts the path anew, this time with its
        // allocations counted.
        ++pathsDone;
        input = false;
      }
      run(i, input);
    }
    ASSERT_EQ(bench.Step(1), 0u);
  }
  QelCycleProcUnsubscribe(AXO_EnvToCycleProc(bench.Env()), &phases.hooks);
  EXPECT_EQ(inRuns, 0u) << "Runs after their block's first start";
  EXPECT_EQ(phases.inBegin, 0u);
  EXPECT_EQ(phases.inCommit, 0u);
  EXPECT_GT(pathsDone, 0u);
  // This move's second start comes at 2600, after fault, reset and power-up, and its input then
  // stays high to the end, so Done here belongs to the second run. The first star reaches the
  // runner, the second its record.
  EXPECT_EQ((**buffered[0]).Done, 1u) << (**buffered[0]).ErrorID;
  EXPECT_EQ(aborting->Done, 1u) << aborting->ErrorID;
  EXPECT_EQ(halt->Done, 1u) << halt->ErrorID;
  // Only the last figure is tested above; allocations in Create and in the first starts are
  // permitted and are printed for information.
  std::printf("5000 cycles of the scenarios: %llu allocations in Create, %llu in the first starts, %llu after\n",
              static_cast<unsigned long long>(inCreate), static_cast<unsigned long long>(inStarts),
              static_cast<unsigned long long>(inRuns));
  // The path is restarted again and again, so its block may still hold it here. A data object in
  // use refuses to be released, therefore the blocks go before the path and the table.
  movePath.Destroy();
  cam.Destroy();
  select.Destroy();
  EXPECT_EQ(AXO_PathRefRelease(e, path), AXO_OK);
  EXPECT_EQ(AXO_CamRefRelease(e, table), AXO_OK);
}

}  // namespace
}  // namespace Qel::Axo::Test
