// Command buffers of real axes on simulated drives, with commands queued by
// the bench's test requester: slots and the order, selection under the
// aborting policies, the end of commands, the commands one cycle may run,
// overrides, the maintain-velocity command, the environment's rebuild, and
// moves run end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "kinematic_verifier.h"
#include "kernel/mc_blend_request_queue.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "transition_test_support.h"
#include "test_values.h"

namespace Qel::Axo::Test {
namespace {

using kernel_test::kNaN;
constexpr double kT = 0.001;

AXO_StateOfMotion3d SetPoint(const AxoAxis* a) {
  AXO_StateOfMotion3d s{};
  s.position.x = a->setPosition;
  s.velocity.x = a->setVelocity;
  s.acceleration.x = a->setAcceleration;
  return s;
}

class Buffers : public ::testing::Test {
 protected:
  void SetUp() override {
    AxisBenchConfig config;
    config.axes = 2;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(2), 0u);
    ASSERT_EQ(A(0)->state, AXO_AXIS_STATE_STAND_STILL);
  }
  AxoAxis* A(std::uint32_t i) { return bench_.Axis(i); }
  AxoCommandBuffer* B(std::uint32_t i = 0) { return A(i)->commandBuffer; }
  AXO_Result Attach(TestRequester& r, AXO_BufferMode mode, AxoFbAbortingPolicy policy = AXO_FB_POLICY_NORMAL,
                    const AxoCommandCfgPart1& cfg = MoveTo(10), std::uint32_t axis = 0) {
    return AxoAxisAttachCommand(A(axis), r.Bufferable(), mode, policy, &cfg);
  }
  void Step(std::uint32_t cycles = 1) { ASSERT_EQ(bench_.Step(cycles), 0u); }
  AxisBench bench_;
};

// ---- Slots ----

TEST_F(Buffers, InitializeRefusals) {
  AxoCommandBuffer b{};
  EXPECT_EQ(AxoCommandBufferInitialize(nullptr, kT, 4, 2, 0, "cb", 0), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoCommandBufferInitialize(&b, kT, 4, 2, 0, nullptr, 0), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoCommandBufferInitialize(&b, kT, 0, 2, 0, "cb", 0), AXO_E_INVALID_VALUE);
  const std::string longName(70, 'n');
  ASSERT_EQ(AxoCommandBufferInitialize(&b, kT, 2, 7, 0, longName.c_str(), 1), AXO_OK);
  EXPECT_EQ(b.slotCount, 3);
  EXPECT_EQ(b.orderCapacity, 3);
  EXPECT_EQ(b.activePosition, -1);
  EXPECT_EQ(b.forwardCycles, 7u);
  EXPECT_EQ(b.slots[2]->absorbedCapacity, 3);
  EXPECT_EQ(std::string(b.name).size(), 63u);
  EXPECT_NE(b.lock, nullptr);
  EXPECT_NE(b.kitHelper.kit, nullptr);
  EXPECT_NE(b.kitHelper.cornerOptimizer, nullptr);
  EXPECT_NE(b.processor.current, nullptr);
  ASSERT_NE(b.blendQueue, nullptr) << "the look-ahead worker";
  EXPECT_EQ(b.blendQueue->capacity, b.orderCapacity);
  AxoCommandBufferUninitialize(&b);
  EXPECT_EQ(b.blendQueue, nullptr);
  EXPECT_EQ(b.slotCount, 0);
  EXPECT_EQ(b.lock, nullptr);
  AxoCommandBufferUninitialize(&b);  // twice is harmless
  AxoCommandBufferUninitialize(nullptr);
  // The size the owners allocate, for the record: the kit's flag record sits
  // inline, so it is not the 200 bytes of the original target.
  RecordProperty("sizeof_AxoCommandBuffer", static_cast<int>(sizeof(AxoCommandBuffer)));
  std::printf("sizeof(AxoCommandBuffer) = %zu\n", sizeof(AxoCommandBuffer));
}

TEST_F(Buffers, AppendTakesTheFirstFreeSlot) {
  TestRequester r[6] = {TestRequester(bench_.Env()), TestRequester(bench_.Env()), TestRequester(bench_.Env()),
                        TestRequester(bench_.Env()), TestRequester(bench_.Env()), TestRequester(bench_.Env())};
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_EQ(Attach(r[i], AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  EXPECT_EQ(B()->orderCount, 5);
  const AxoCommandCfgPart1 move = MoveTo(1);
  const AxoFbMovableCfg cfg = AxoCommandCfgPart1ToAxoFbMovableCfg(&move, A(0));
  EXPECT_EQ(AxoCommandBufferAppend(B(), r[5].Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &cfg),
            AXO_COMMAND_ID_NONE)
      << "every slot Pending";
  AxoAxisDetachCommand(A(0), r[2].Bufferable());
  EXPECT_EQ(AxoCommandBufferAppend(B(), r[5].Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &cfg), 2u);
  EXPECT_EQ(B()->order[4], 2) << "the newest last, the released slot's old place dropped";
  EXPECT_EQ(B()->orderCount, 5);

  // A requester that queues again gives up its old slot first, even on a
  // full buffer.
  r[5].Bufferable()->commandId = 2;
  ASSERT_EQ(Attach(r[1], AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  EXPECT_EQ(r[1].CommandId(), 1u);
  for (std::uint32_t s = 0; s < 5; ++s) EXPECT_EQ(B()->slots[s]->state, AXO_COMMAND_PENDING) << s;
  AxoAxisDetachCommand(A(0), r[0].Bufferable());
  ASSERT_EQ(Attach(r[3], AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  EXPECT_EQ(r[3].CommandId(), 0u) << "the first Free slot";
  EXPECT_EQ(B()->slots[3]->state, AXO_COMMAND_FREE) << "the old slot is not left Pending";
  EXPECT_EQ(AxoActiveIndex2Movable(B(), 4), r[3].Bufferable()->movable) << "queued last";
  EXPECT_EQ(AxoActiveIndex2Movable(B(), -1), nullptr);
  EXPECT_EQ(AxoActiveIndex2Movable(B(), 5), nullptr);
  EXPECT_EQ(AxoActiveIndex2Movable(nullptr, 0), nullptr);
  AxoCommandBufferReset(B());
  EXPECT_EQ(B()->orderCount, 0);
  for (std::uint32_t s = 0; s < 5; ++s) EXPECT_EQ(B()->slots[s]->state, AXO_COMMAND_FREE) << s;
  EXPECT_EQ(r[1].aborts.load() + r[1].errors.load(), 0u) << "a reset calls no adapter";
}

// The owner goes: its live commands (running, queued) end through
// their error adapters with the given code; a finished command has told its
// requester already and is not told again; none holds an id any more.
TEST_F(Buffers, EndCommandsTellsEveryLiveRequesterOnce) {
  TestRequester finished(bench_.Env()), running(bench_.Env()), queued(bench_.Env());
  finished.mode = TestRequester::Mode::kScripted;
  finished.Script({AXO_FB_FINISHED});
  ASSERT_EQ(Attach(finished, AXO_BUFFER_MODE_ABORTING), AXO_OK);
  ASSERT_EQ(Attach(running, AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, MoveTo(100)), AXO_OK);
  ASSERT_EQ(Attach(queued, AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, MoveTo(200)), AXO_OK);
  for (int k = 0; k < 10 && running.processes.load() == 0; ++k) Step();
  ASSERT_EQ(B()->slots[finished.CommandId()]->state, AXO_COMMAND_FINISHED);
  ASSERT_EQ(B()->slots[running.CommandId()]->state, AXO_COMMAND_BUSY);
  ASSERT_EQ(B()->slots[queued.CommandId()]->state, AXO_COMMAND_PENDING);
  AxoCommandBufferEndCommands(B(), AXO_E_NO_AXIS);
  EXPECT_EQ(finished.errors.load(), 0u);
  EXPECT_EQ(finished.CommandId(), AXO_COMMAND_ID_NONE);
  for (TestRequester* r : {&running, &queued}) {
    EXPECT_EQ(r->errors.load(), 1u);
    EXPECT_EQ(r->lastError.load(), AXO_E_NO_AXIS);
    EXPECT_EQ(r->aborts.load(), 0u);
    EXPECT_EQ(r->CommandId(), AXO_COMMAND_ID_NONE);
  }
  EXPECT_EQ(B()->orderCount, 0);
  for (std::int32_t s = 0; s < B()->slotCount; ++s) EXPECT_EQ(B()->slots[s]->state, AXO_COMMAND_FREE) << s;
  AxoCommandBufferEndCommands(B(), AXO_E_NO_AXIS);
  EXPECT_EQ(running.errors.load(), 1u) << "an empty buffer tells nobody";
  AxoCommandBufferEndCommands(nullptr, AXO_E_NO_AXIS);
}

// ---- Selection ----

TEST_F(Buffers, SelectionUnderTheAbortingPolicies) {
  struct Case {
    const char* text;
    AxoFbAbortingPolicy running;
    std::uint32_t answer;  // of the running command: 0 busy, 1 done
    AXO_BufferMode mode;   // of the queued one
    AxoFbAbortingPolicy queued;
    bool aborted, refused, started;
  };
  constexpr auto kNormal = AXO_FB_POLICY_NORMAL;
  constexpr auto kHoming = AXO_FB_POLICY_HOMING;
  constexpr auto kStopping = AXO_FB_POLICY_STOPPING;
  constexpr auto kAborting = AXO_BUFFER_MODE_ABORTING;
  constexpr auto kBuffered = AXO_BUFFER_MODE_BUFFERED;
  const Case cases[] = {
      {"normal running, Stop supersedes it", kNormal, 0, kAborting, kStopping, true, false, true},
      {"normal running, normal Aborting supersedes it", kNormal, 0, kAborting, kNormal, true, false, true},
      {"normal running, Home is refused", kNormal, 0, kAborting, kHoming, false, true, false},
      {"homing running, normal Aborting is refused", kHoming, 0, kAborting, kNormal, false, true, false},
      {"homing running, Home supersedes it", kHoming, 0, kAborting, kHoming, true, false, true},
      {"homing running, Stop supersedes it", kHoming, 0, kAborting, kStopping, true, false, true},
      {"stopping running, normal is refused", kStopping, 0, kAborting, kNormal, false, true, false},
      {"stopping running, Home is refused", kStopping, 0, kAborting, kHoming, false, true, false},
      {"stopping running, Stop supersedes it", kStopping, 0, kAborting, kStopping, true, false, true},
      {"stopping running, Buffered is refused", kStopping, 0, kBuffered, kNormal, false, true, false},
      {"stopping running, blending is refused", kStopping, 0, AXO_BUFFER_MODE_BLENDING_PREVIOUS, kNormal, false, true,
       false},
      {"busy, Buffered waits", kNormal, 0, kBuffered, kNormal, false, false, false},
      {"busy, blending waits", kNormal, 0, AXO_BUFFER_MODE_BLENDING_LOW, kNormal, false, false, false},
      {"done and last, Buffered: done aborted, new one starts", kNormal, 1, kBuffered, kNormal, true, false, true},
      {"done and last, a Home: done aborted, Home starts", kStopping, 1, kAborting, kHoming, true, false, true},
  };
  for (const Case& c : cases) {
    TestRequester running(bench_.Env());
    TestRequester queued(bench_.Env());
    running.Script({c.answer});
    queued.Script({0});
    ASSERT_EQ(Attach(running, kBuffered, c.running), AXO_OK) << c.text;
    Step(2);
    ASSERT_EQ(running.processes.load(), 2u) << c.text;
    ASSERT_EQ(Attach(queued, c.mode, c.queued), AXO_OK) << c.text;
    Step();
    EXPECT_EQ(running.aborts.load(), c.aborted ? 1u : 0u) << c.text;
    EXPECT_EQ(running.processes.load(), c.aborted ? 2u : 3u) << c.text << ": the running one goes on unless aborted";
    EXPECT_EQ(queued.errors.load(), c.refused ? 1u : 0u) << c.text;
    EXPECT_EQ(queued.lastError.load(), c.refused ? AXO_E_AXIS_NOT_IDLE : AXO_OK) << c.text;
    EXPECT_EQ(queued.actives.load(), c.started ? 1u : 0u) << c.text;
    EXPECT_EQ(queued.processes.load(), c.started ? 1u : 0u) << c.text;
    AxoAxisDetachCommand(A(0), running.Bufferable());
    AxoAxisDetachCommand(A(0), queued.Bufferable());
    AxoCommandBufferReset(B());
  }
}

TEST_F(Buffers, ABufferedCommandStartsTheCycleAfterTheFinishedOne) {
  TestRequester first(bench_.Env());
  TestRequester second(bench_.Env());
  TestRequester third(bench_.Env());
  first.Script({0, 2});
  second.Script({0, 0, 2});
  third.Script({1});
  AxoAxisSetDiscreteMotion(A(0));
  ASSERT_EQ(Attach(first, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  ASSERT_EQ(Attach(second, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  struct Expect {
    std::uint32_t firstCalls, secondCalls;
    std::uint8_t finished;
    std::uint32_t axisState;
  };
  const Expect steps[] = {
      {1, 0, 0, AXO_AXIS_STATE_DISCRETE_MOTION},
      {2, 0, 1, AXO_AXIS_STATE_DISCRETE_MOTION},  // finished, not the last in the order
      {2, 1, 0, AXO_AXIS_STATE_DISCRETE_MOTION},  // the next one starts a cycle later
      {2, 2, 0, AXO_AXIS_STATE_DISCRETE_MOTION},
      {2, 3, 1, AXO_AXIS_STATE_STAND_STILL},      // the last one: the owner's callback
  };
  for (std::size_t k = 0; k < std::size(steps); ++k) {
    Step();
    EXPECT_EQ(first.processes.load(), steps[k].firstCalls) << "cycle " << k + 1;
    EXPECT_EQ(second.processes.load(), steps[k].secondCalls) << "cycle " << k + 1;
    EXPECT_EQ(B()->finished, steps[k].finished) << "cycle " << k + 1;
    EXPECT_EQ(A(0)->state, steps[k].axisState) << "cycle " << k + 1;
  }
  EXPECT_EQ(second.actives.load(), 1u);
  // Done keeps the flag as it was.
  ASSERT_EQ(Attach(third, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  Step(3);
  EXPECT_EQ(third.processes.load(), 3u);
  EXPECT_EQ(B()->finished, 1);
  EXPECT_EQ(B()->slots[third.CommandId()]->state, AXO_COMMAND_DONE);
  AxoAxisDetachCommand(A(0), first.Bufferable());
  AxoAxisDetachCommand(A(0), second.Bufferable());
  AxoAxisDetachCommand(A(0), third.Bufferable());
}

TEST_F(Buffers, AReleasedSlotInTheOrderIsDroppedAndSelectionGoesOn) {
  TestRequester running(bench_.Env());
  TestRequester next(bench_.Env());
  running.Script({0});
  next.Script({0});
  ASSERT_EQ(Attach(running, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  ASSERT_EQ(Attach(next, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  Step(2);
  AxoAxisDetachCommand(A(0), running.Bufferable());
  Step();
  EXPECT_EQ(running.processes.load(), 2u) << "no adapter of a released command";
  EXPECT_EQ(running.errors.load() + running.aborts.load(), 0u);
  EXPECT_EQ(next.processes.load(), 1u) << "the next one runs in the same cycle";
  EXPECT_EQ(B()->order[0], kAxoOrderEmpty);
  AxoAxisDetachCommand(A(0), next.Bufferable());
}

TEST_F(Buffers, AReleasedAbortingCommandSupersedesNothing) {
  TestRequester running(bench_.Env());
  TestRequester withdrawn(bench_.Env());
  running.Script({1});  // holding its goal
  ASSERT_EQ(Attach(running, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  Step();
  ASSERT_EQ(Attach(withdrawn, AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_STOPPING), AXO_OK);
  AxoAxisDetachCommand(A(0), withdrawn.Bufferable());
  Step(2);
  EXPECT_EQ(running.aborts.load(), 0u);
  EXPECT_EQ(running.processes.load(), 3u);
  EXPECT_EQ(withdrawn.actives.load() + withdrawn.processes.load() + withdrawn.errors.load(), 0u);
  AxoAxisDetachCommand(A(0), running.Bufferable());
}

// Halts on their own thread met it: a slot released while its place is
// still listed is taken by the next command. That command is the newest,
// so it must not sit ahead of an Aborting command queued before it, which
// would then supersede it.
TEST_F(Buffers, ACommandInAReleasedSlotIsQueuedBehindTheOlderOnes) {
  TestRequester running(bench_.Env());
  TestRequester older(bench_.Env());
  TestRequester newest(bench_.Env());
  running.Script({0});
  older.Script({0});
  newest.Script({0});
  ASSERT_EQ(Attach(running, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  Step();
  ASSERT_EQ(running.CommandId(), 0u);
  // Between two cycles: an Aborting command, the running one released, and
  // the newest Aborting command into the freed slot.
  ASSERT_EQ(Attach(older, AXO_BUFFER_MODE_ABORTING), AXO_OK);
  AxoAxisDetachCommand(A(0), running.Bufferable());
  ASSERT_EQ(Attach(newest, AXO_BUFFER_MODE_ABORTING), AXO_OK);
  EXPECT_EQ(newest.CommandId(), 0u) << "the first Free slot";
  Step();
  EXPECT_EQ(newest.aborts.load() + newest.errors.load(), 0u) << "the newest command was superseded";
  EXPECT_EQ(newest.processes.load(), 1u);
  EXPECT_EQ(older.aborts.load(), 1u) << "the older Aborting command gives way";
  EXPECT_EQ(older.processes.load(), 0u);
  // Its old place is gone: the slot is listed once.
  std::int32_t listed = 0;
  for (std::int32_t p = 0; p < B()->orderCount; ++p) listed += B()->order[p] == 0 ? 1 : 0;
  EXPECT_EQ(listed, 1);
  AxoAxisDetachCommand(A(0), older.Bufferable());
  AxoAxisDetachCommand(A(0), newest.Bufferable());
}

// ---- The owner left without its command ----

// The command that drives the axis goes away with nothing behind it (its
// block released it, or it failed): no set-point comes any more. Moving,
// fast or too slowly for the set-point check to notice the frozen velocity,
// the axis goes into ErrorStop 269 in that cycle and brakes within its
// limits to a set-point exactly at rest; at rest it is held there in
// StandStill. A command behind it takes over instead.
TEST_F(Buffers, AnAxisLeftWithoutItsCommandComesToRest) {
  enum class Cut { kRelease, kFail, kReleaseTheNext };
  struct Case {
    const char* text;
    double velocity;  // of the move to 10
    bool holdAtGoal;
    bool next;        // a Buffered move to 20 behind it
    Cut cut;
    std::uint32_t cutAt;  // cycle
    std::uint32_t inCycle;  // the state in the cycle of the cut
    std::uint32_t atEnd;
  };
  constexpr std::uint32_t kStop = AXO_AXIS_STATE_ERROR_STOP;
  constexpr std::uint32_t kStill = AXO_AXIS_STATE_STAND_STILL;
  constexpr std::uint32_t kMoving = AXO_AXIS_STATE_DISCRETE_MOTION;
  const Case cases[] = {
      {"fast move released", 50, false, false, Cut::kRelease, 100, kStop, kStop},
      {"slow move released", 0.5, false, false, Cut::kRelease, 100, kStop, kStop},
      {"move failed", 50, false, false, Cut::kFail, 100, kStop, kStop},
      {"goal held, released", 50, true, false, Cut::kRelease, 600, kStill, kStill},
      {"released, the next one runs", 50, false, true, Cut::kRelease, 100, kMoving, kStill},
      {"finished, the next one released", 50, false, true, Cut::kReleaseTheNext, 100, kMoving, kStill},
  };
  for (const Case& c : cases) {
    bench_.Stop();
    SetUp();
    TestRequester first(bench_.Env());
    TestRequester second(bench_.Env());
    first.holdAtGoal = c.holdAtGoal;
    first.ownerState = &A(0)->state;
    first.requiredState = AXO_AXIS_STATE_DISCRETE_MOTION;
    AxoAxisSetDiscreteMotion(A(0));
    ASSERT_EQ(Attach(first, AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, MoveTo(10, c.velocity)), AXO_OK);
    if (c.next) {
      ASSERT_EQ(Attach(second, AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, MoveTo(20)), AXO_OK);
    }
    CycleRecorder recorder(bench_);
    ASSERT_TRUE(recorder.Run(c.cutAt)) << c.text;
    switch (c.cut) {
      case Cut::kRelease:
        AxoAxisDetachCommand(A(0), first.Bufferable());
        break;
      case Cut::kFail:  // the block's own check fails it
        AxoAxisSetContinuousMotion(A(0));
        break;
      case Cut::kReleaseTheNext:
        AxoAxisDetachCommand(A(0), second.Bufferable());
        break;
    }
    ASSERT_TRUE(recorder.Run(1)) << c.text;
    EXPECT_EQ(A(0)->state, c.inCycle) << c.text << ": in the cycle";
    if (c.inCycle == kStop) {
      EXPECT_EQ(A(0)->errorId, AXO_E_COMMAND_NOT_ACTIVE) << c.text;
    }
    ASSERT_TRUE(recorder.Run(1500)) << c.text;
    EXPECT_EQ(A(0)->state, c.atEnd) << c.text;
    EXPECT_EQ(A(0)->setVelocity, 0.0) << c.text;
    EXPECT_EQ(A(0)->setAcceleration, 0.0) << c.text;
    EXPECT_EQ(VerifyAxis(recorder.Samples(0), {100, 1000, 10000}, kT, 0.0), "") << c.text;
    if (c.next && c.cut == Cut::kRelease) {
      EXPECT_NEAR(A(0)->setPosition, 20, 1e-6) << c.text;
    }
    AxoAxisDetachCommand(A(0), first.Bufferable());
    AxoAxisDetachCommand(A(0), second.Bufferable());
  }
}

// ---- Bounded work per cycle ----

// Requesters whose commands fail in their process adapter; with queueNext,
// each failing one also gives up the slot of the one that failed before it
// and queues the next, as blocks that retry at once would.
struct FailingChain {
  AxoCommandBuffer* buffer = nullptr;
  AxoFbMovableCfg cfg{};
  bool queueNext = false;
  std::vector<TestRequester*> links;
  std::vector<std::uint32_t> processed;  // per link
  std::uint32_t calls = 0;
};
FailingChain g_chain;

std::uint32_t FailAndQueueNext(AxoFbBufferable* b, const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) {
  FailingChain& c = g_chain;
  *out = *in;
  ++c.calls;
  std::size_t k = 0;
  while (k < c.links.size() && c.links[k]->Bufferable() != b) ++k;
  if (k == c.links.size()) return AXO_FB_ERROR;
  ++c.processed[k];
  if (c.queueNext && k + 1 < c.links.size()) {
    if (k > 0) AxoCommandBufferReleaseCommandId(c.buffer, c.links[k - 1]->Bufferable());
    // As the axis's attach does: the requester keeps its slot.
    AxoFbBufferable* next = c.links[k + 1]->Bufferable();
    next->commandId = AxoCommandBufferAppend(c.buffer, next, AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &c.cfg);
  }
  return AXO_FB_ERROR;
}

// A failed command gives way to the next in the same cycle, so one Process
// runs several commands; their number is bounded by the slot count: every
// command of a full order once, and when adapters keep queuing new ones,
// one more than the slots (the order's entries and the one queued last),
// the rest in the next cycles.
TEST_F(Buffers, OneProcessRunsAtMostTheSlotCountOfFailingCommandsAndOneMore) {
  const auto slots = static_cast<std::uint32_t>(B()->slotCount);
  ASSERT_EQ(slots, 5u) << "the rows are written for five slots";
  struct Case {
    const char* text;
    bool queueNext;
    std::uint32_t links;
    std::uint32_t queuedFirst;
    std::uint32_t perCycle[3];  // process calls in each of three cycles
  };
  const Case cases[] = {
      {"a full order of failing commands: each once, in one cycle", false, 5, 5, {5, 0, 0}},
      {"each failing command queues the next: slot count + 1 per cycle", true, 14, 1, {6, 6, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<TestRequester>> pool;
    g_chain = FailingChain{};
    const AxoCommandCfgPart1 move = MoveTo(1);
    g_chain.buffer = B();
    g_chain.cfg = AxoCommandCfgPart1ToAxoFbMovableCfg(&move, A(0));
    g_chain.queueNext = c.queueNext;
    g_chain.processed.assign(c.links, 0);
    for (std::uint32_t k = 0; k < c.links; ++k) {
      pool.push_back(std::make_unique<TestRequester>(bench_.Env()));
      pool.back()->Bufferable()->process = FailAndQueueNext;
      g_chain.links.push_back(pool.back().get());
    }
    for (std::uint32_t k = 0; k < c.queuedFirst; ++k) {
      ASSERT_EQ(Attach(*pool[k], AXO_BUFFER_MODE_BUFFERED), AXO_OK) << c.text;
    }
    for (std::uint32_t cycle = 0; cycle < 3; ++cycle) {
      const std::uint32_t before = g_chain.calls;
      Step();
      EXPECT_EQ(g_chain.calls - before, c.perCycle[cycle]) << c.text << ", cycle " << cycle + 1;
      EXPECT_LE(g_chain.calls - before, slots + 1) << c.text << ", cycle " << cycle + 1;
    }
    for (std::uint32_t k = 0; k < c.links; ++k) {
      EXPECT_EQ(g_chain.processed[k], 1u) << c.text << ": command " << k << " ran once";
    }
    for (auto& r : pool) AxoAxisDetachCommand(A(0), r->Bufferable());
    AxoCommandBufferReset(B());
    g_chain = FailingChain{};
  }
}

// ---- Overrides ----

TEST_F(Buffers, SetOverrideRefusalsAndUnchangedFactors) {
  TestRequester r(bench_.Env());
  ASSERT_EQ(Attach(r, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  const AxoFbMovableInterface* m = r.Bufferable()->movable;
  struct Case {
    const char* text;
    AxoOverride factors;
    AXO_Result expected;
    bool touches;
  };
  const Case cases[] = {
      {"velocity above 1", {1.1, 1, 1}, AXO_E_INVALID_VALUE, false},
      {"velocity below 0", {-0.1, 1, 1}, AXO_E_INVALID_VALUE, false},
      {"velocity NaN", {kNaN, 1, 1}, AXO_E_INVALID_VALUE, false},
      {"acceleration 0", {0.5, 0, 1}, AXO_E_INVALID_VALUE, false},
      {"acceleration above 1", {0.5, 1.5, 1}, AXO_E_INVALID_VALUE, false},
      {"jerk 0", {0.5, 1, 0}, AXO_E_INVALID_VALUE, false},
      {"jerk NaN", {0.5, 1, kNaN}, AXO_E_INVALID_VALUE, false},
      {"velocity 0", {0, 1, 1}, AXO_E_NOT_SUPPORTED, false},
      {"the stored factors", {1, 1, 1}, AXO_OK, false},
      {"new factors", {0.5, 0.8, 0.25}, AXO_OK, true},
      {"the same again", {0.5, 0.8, 0.25}, AXO_OK, false},
  };
  for (const Case& c : cases) {
    const std::uint64_t identity = m->base.identity;
    const AxoOverride before = B()->override;
    EXPECT_EQ(AxoCommandBufferSetOverride(B(), &c.factors), c.expected) << c.text;
    EXPECT_EQ(m->base.identity != identity, c.touches) << c.text;
    const AxoOverride& now = B()->override;
    const AxoOverride& want = c.touches ? c.factors : before;
    EXPECT_EQ(now.velocity, want.velocity) << c.text;
    EXPECT_EQ(now.jerk, want.jerk) << c.text;
  }
  EXPECT_DOUBLE_EQ(m->base.constraints.maxVelocity, 50 * 0.5);
  EXPECT_DOUBLE_EQ(m->base.constraints.maxJerk, 5000 * 0.25);
  EXPECT_EQ(AxoCommandBufferSetOverride(nullptr, &B()->override), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoCommandBufferSetOverride(B(), nullptr), AXO_E_NULL_ARGUMENT);
  // A command queued later takes the stored factors.
  TestRequester later(bench_.Env());
  ASSERT_EQ(Attach(later, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  EXPECT_DOUBLE_EQ(later.Bufferable()->movable->base.constraints.maxAcceleration, 500 * 0.8);
  AxoAxisDetachCommand(A(0), r.Bufferable());
  AxoAxisDetachCommand(A(0), later.Bufferable());
}

TEST_F(Buffers, AnOverrideRescalesTheRunningCommandFromItsState) {
  TestRequester r(bench_.Env());
  ASSERT_EQ(Attach(r, AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, MoveTo(100, 50, 500, 5000)), AXO_OK);
  std::vector<AXO_StateOfMotion3d> before;
  for (int k = 0; k < 400; ++k) {
    Step();
    before.push_back(SetPoint(A(0)));
  }
  ASSERT_NEAR(A(0)->setVelocity, 50, 1e-9) << "cruising";
  const AxoOverride half{0.5, 0.5, 0.5};
  {
    HoldBuffer hold(B());
    ASSERT_EQ(AxoCommandBufferSetOverride(B(), &half), AXO_OK);
  }
  const AXO_StateOfMotion3d changed = SetPoint(A(0));
  std::vector<AXO_StateOfMotion3d> after;
  for (int k = 0; k < 10000 && r.goalCall.load() == 0; ++k) {
    Step();
    after.push_back(SetPoint(A(0)));
  }
  ASSERT_NE(r.goalCall.load(), 0u) << "the move ends";
  EXPECT_NEAR(after.back().position.x, 100, 1e-9);
  // The new acceleration and jerk hold from the change on; the velocity
  // comes down to the new limit and stays there.
  EXPECT_EQ(transition_test::Verify(changed, after, {50, 250, 2500}), "");
  std::size_t slowed = 0;
  while (slowed < after.size() && after[slowed].velocity.x > 25 + 1e-9) {
    if (slowed > 0) {
      EXPECT_LE(after[slowed].velocity.x, after[slowed - 1].velocity.x + 1e-9) << slowed;
    }
    ++slowed;
  }
  ASSERT_LT(slowed, after.size());
  const std::vector<AXO_StateOfMotion3d> tail(after.begin() + static_cast<std::ptrdiff_t>(slowed) + 1, after.end());
  EXPECT_EQ(transition_test::Verify(after[slowed], tail, {25, 250, 2500}), "");
  AxoAxisDetachCommand(A(0), r.Bufferable());
}

// ---- The maintain-velocity command ----

// Each maintain-velocity command, as the Unsync block queues it, first runs
// its movable from the state it found, then coasts. Started while the axis
// still accelerates, it brings the acceleration to 0 within the limits; the
// second one, after a new move (a fresh coupling) ended the first, does the
// same instead of coasting at once with the acceleration it found.
TEST_F(Buffers, MaintainVelocityCoastsAtTheVelocityItFound) {
  AxoFbBufferable* mv = &A(0)->maintainVelocity;
  for (const char* round : {"first", "second"}) {
    TestRequester move(bench_.Env());
    // Aborting: the second one ends the first maintain-velocity command.
    ASSERT_EQ(Attach(move, AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, MoveTo(1000, 20, 500, 5000)), AXO_OK);
    Step(20);
    ASSERT_GT(A(0)->setAcceleration, 50.0) << round << ": still accelerating";
    EXPECT_EQ(mv->commandId, AXO_COMMAND_ID_NONE) << round;
    // As the Unsync block queues it: an aborting velocity move to the
    // velocity the axis has.
    AxoCommandCfgPart1 keep{};
    keep.endVelocity = A(0)->setVelocity;
    keep.velocityLimit = 100;
    keep.accelerationLimit = 500;
    keep.jerkLimit = 5000;
    keep.ext.movementType = AXOM_MOVEMENT_VELOCITY;
    ASSERT_EQ(AxoAxisAttachCommand(A(0), mv, AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &keep), AXO_OK);
    CycleRecorder recorder(bench_);
    ASSERT_TRUE(recorder.Run(1));
    EXPECT_EQ(A(0)->maintainVelocityCoasting, 0) << round << ": the movable runs first";
    ASSERT_TRUE(recorder.Run(200));
    EXPECT_EQ(A(0)->errorId, AXO_OK) << round;
    EXPECT_EQ(move.aborts.load(), 1u) << round;
    EXPECT_EQ(A(0)->state, AXO_AXIS_STATE_CONTINUOUS_MOTION) << round;
    EXPECT_EQ(A(0)->maintainVelocityCoasting, 1) << round;
    EXPECT_EQ(B()->slots[mv->commandId]->state, AXO_COMMAND_DONE) << round;
    EXPECT_NEAR(A(0)->setAcceleration, 0.0, 1e-9) << round;
    EXPECT_EQ(VerifyAxis(recorder.Samples(0), {100, 500, 5000}, kT, 0.0), "") << round;
    for (int k = 0; k < 5; ++k) {
      const double p = A(0)->setPosition;
      const double v = A(0)->setVelocity;
      Step();
      EXPECT_DOUBLE_EQ(A(0)->setPosition, p + kT * v) << round << ", " << k;
      EXPECT_EQ(A(0)->setVelocity, v) << round << ", " << k;
    }
    AxoAxisDetachCommand(A(0), move.Bufferable());
  }
  // A new command ends it: the abort releases its id under the lock.
  TestRequester stop(bench_.Env());
  stop.Script({0});
  ASSERT_EQ(Attach(stop, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  Step();
  EXPECT_EQ(mv->commandId, AXO_COMMAND_ID_NONE);
  EXPECT_EQ(stop.actives.load(), 1u);
  AxoAxisDetachCommand(A(0), stop.Bufferable());
}

// ---- Rebuild by the environment ----

TEST_F(Buffers, ReconfigureRebuildsEveryBuffer) {
  BenchGroup group;
  ASSERT_EQ(group.Make(bench_.Env(), {A(1)}), 0u);
  AxoCommandBuffer* buffers[3] = {B(0), B(1), group.Buffer()};
  const AxoOverride half{0.5, 0.5, 0.5};
  for (AxoCommandBuffer* b : buffers) ASSERT_EQ(AxoCommandBufferSetOverride(b, &half), AXO_OK);
  TestRequester r(bench_.Env());
  ASSERT_EQ(Attach(r, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  struct Owner {
    void* owner;
    AxoBufferGetState get;
    AxoBufferSetState set;
    AxoBufferLastFinished last;
    AxoBufferCommandLost lost;
  };
  Owner owners[3];
  for (int i = 0; i < 3; ++i) {
    const AxoCommandBuffer* b = buffers[i];
    owners[i] = {b->owner, b->getState, b->setState, b->lastFinished, b->commandLost};
  }

  ASSERT_EQ(AXO_EnvReconfigure(bench_.Env(), 6, 3, kT), AXO_ENV_OK);
  for (int i = 0; i < 3; ++i) {
    const AxoCommandBuffer* b = buffers[i];
    EXPECT_EQ(b->slotCount, 7) << i;
    EXPECT_EQ(b->forwardCycles, 3u) << i;
    EXPECT_EQ(b->override.velocity, 1.0) << i;
    EXPECT_EQ(b->override.jerk, 1.0) << i;
    EXPECT_EQ(b->orderCount, 0) << i << ": the queued commands are gone";
    EXPECT_NE(b->lock, nullptr) << i;
    EXPECT_EQ(b->owner, owners[i].owner) << i;
    EXPECT_EQ(b->getState, owners[i].get) << i;
    EXPECT_EQ(b->setState, owners[i].set) << i;
    EXPECT_EQ(b->lastFinished, owners[i].last) << i;
    EXPECT_EQ(b->commandLost, owners[i].lost) << i;
  }
  EXPECT_STREQ(B(0)->name, "cb_Axis0");
  EXPECT_STREQ(group.Buffer()->name, "cb_BenchGroup");

  // A rebuild that runs out of memory leaves every buffer uninitialised; the
  // cycle runs on and commands are refused until a rebuild succeeds.
  const std::int64_t live = QelOsalTestLiveAllocations();
  QelOsalTestFailAllocationAfter(40);
  EXPECT_EQ(AXO_EnvReconfigure(bench_.Env(), 4, 2, kT), AXO_ENV_E_NO_MEMORY);
  QelOsalTestFailNextAllocations(0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(buffers[i]->slotCount, 0) << i;
    EXPECT_EQ(buffers[i]->slots, nullptr) << i;
    EXPECT_EQ(buffers[i]->order, nullptr) << i;
    EXPECT_EQ(buffers[i]->lock, nullptr) << i;
    EXPECT_EQ(buffers[i]->processor.current, nullptr) << i;
  }
  EXPECT_LT(QelOsalTestLiveAllocations(), live);
  EXPECT_EQ(Attach(r, AXO_BUFFER_MODE_BUFFERED), AXO_E_NO_COMMAND_SLOT);
  EXPECT_EQ(r.CommandId(), AXO_COMMAND_ID_NONE);
  const AxoCommandCfgPart1 cfg = MoveTo(1);
  EXPECT_EQ(AxoAxisUpdateCommand(A(0), r.Bufferable(), &cfg), AXO_E_COMMAND_NOT_ACTIVE);
  AxoAxisDetachCommand(A(0), r.Bufferable());
  const AxoOverride any{0.5, 1, 1};
  EXPECT_EQ(AxoCommandBufferSetOverride(B(0), &any), AXO_OK);
  Step(5);
  ASSERT_EQ(AXO_EnvReconfigure(bench_.Env(), 4, 2, kT), AXO_ENV_OK);
  EXPECT_EQ(Attach(r, AXO_BUFFER_MODE_BUFFERED), AXO_OK);
  AxoAxisDetachCommand(A(0), r.Bufferable());
}

// ---- End to end ----

TEST_F(Buffers, MovesRunToTheirTargetsOneAfterTheOther) {
  TestRequester out(bench_.Env());
  TestRequester back(bench_.Env());
  const AxoConstraints limits{50, 500, 5000};
  ASSERT_EQ(Attach(out, AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, MoveTo(100, 50, 500, 5000)), AXO_OK);
  ASSERT_EQ(Attach(back, AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, MoveTo(0, 50, 500, 5000)), AXO_OK);
  AxoAxisSetDiscreteMotion(A(0));
  const AXO_StateOfMotion3d start = SetPoint(A(0));
  std::vector<AXO_StateOfMotion3d> stream;
  CycleRecorder recorder(bench_);
  std::uint32_t reachedOut = 0;
  std::uint32_t reachedBack = 0;
  for (std::uint32_t k = 1; k <= 20000 && back.goalCall.load() == 0; ++k) {
    Step();
    recorder.Record();
    const AXO_StateOfMotion3d s = SetPoint(A(0));
    stream.push_back(s);
    const bool still = std::fabs(s.velocity.x) <= 1e-9 && std::fabs(s.acceleration.x) <= 1e-9;
    if (reachedOut == 0 && still && std::fabs(s.position.x - 100) <= 1e-9) reachedOut = k;
    if (reachedOut != 0 && reachedBack == 0 && still && std::fabs(s.position.x) <= 1e-9) reachedBack = k;
  }
  ASSERT_NE(back.goalCall.load(), 0u);
  EXPECT_EQ(transition_test::Verify(start, stream, limits), "");
  EXPECT_EQ(VerifyAxis(recorder.Samples(0), {50, 500, 5000}, kT, A(0)->positionScale), "") << "as the drive took it";
  EXPECT_GT(reachedOut, 0u);
  EXPECT_EQ(out.goalCall.load(), reachedOut) << "Done in the cycle the target is reached";
  EXPECT_EQ(back.actives.load(), 1u);
  // The second started in the cycle after the first finished.
  EXPECT_EQ(out.goalCall.load() + back.goalCall.load(), reachedBack);
  EXPECT_EQ(A(0)->state, AXO_AXIS_STATE_STAND_STILL);
  EXPECT_EQ(A(0)->errorId, AXO_OK);
  AxoAxisDetachCommand(A(0), out.Bufferable());
  AxoAxisDetachCommand(A(0), back.Bufferable());
}

}  // namespace
}  // namespace Qel::Axo::Test
