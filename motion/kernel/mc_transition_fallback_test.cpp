// The fall-back processor: creation, its one-state sequence, refused input,
// velocity moves and lines (approach, mirrored half, overshoot), each run
// judged by the kinematic verifier.
#include "kernel/mc_transition_fallback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "transition_test_support.h"
#include "test_values.h"

namespace {

using namespace transition_test;

using kernel_test::kInf;

// Gives each test a newly created processor, whose status is kAxoStepFinal and whose line phase is
// kAxoLineMove. NullArgumentsChangeNothing relies on that starting state.
class FallBack : public ::testing::Test {
 protected:
  void SetUp() override {
    KeepAllMessages();
    ASSERT_EQ(AxoTransitionFallBackCreate(&p_, kCycle), AXO_OK);
  }
  void TearDown() override { AxoTransitionFallBackRelease(p_); }

  // The sequence is a table of function pointers embedded in the processor. Its functions take the
  // table's own address as first argument, hence calls such as e->size_(e).
  AxoTransitionInterface* Entries() { return &p_->entries; }
  AXO_Result SetUpWith(const AxoCommandTransitionData& t, const AXO_StateOfMotion3d& from) {
    return AxoTransitionFallBackSetUp(p_, &t.constraints, &from, &t);
  }
  Delivery RunToEnd() { return Deliver(Entries(), 20000, p_); }

  AxoTransitionFallBack* p_ = nullptr;
};

// Uses no fixture, because creation itself is under test and each case needs its own result field.
TEST(FallBackCreate, RefusesBadArguments) {
  struct Case {
    const char* text;
    bool nullOut;
    double cycle;
    AXO_Result want;
  };
  const Case cases[] = {
      {"null result field", true, kCycle, 257},   {"cycle time 0", false, 0.0, 1207},
      {"negative cycle time", false, -1e-3, 1207}, {"NaN cycle time", false, std::nan(""), 1207},
      {"infinite cycle time", false, kInf, 1207},  {"usable", false, kCycle, 0},
  };
  for (const Case& c : cases) {
    // A recognisable non-null address that is not dereferenced. A refused create must leave the
    // field as it was, so finding anything else there, even null, fails the case.
    auto* sentinel = reinterpret_cast<AxoTransitionFallBack*>(0x10);
    AxoTransitionFallBack* out = sentinel;
    EXPECT_EQ(AxoTransitionFallBackCreate(c.nullOut ? nullptr : &out, c.cycle), c.want) << c.text;
    if (c.want == AXO_OK) {
      ASSERT_NE(out, nullptr) << c.text;
      EXPECT_EQ(out->status, kAxoStepFinal) << c.text;
      EXPECT_EQ(out->linePhase, kAxoLineMove) << c.text;
      AxoTransitionFallBackRelease(out);
    } else {
      EXPECT_EQ(out, sentinel) << c.text << ": field untouched";
    }
  }
  // Releasing null must be accepted: the fixtures do just that when their SetUp could not create a
  // processor.
  AxoTransitionFallBackRelease(nullptr);
}

// The sequence computes one state at a time, so size_ answers 1 or 0 and not the number of states
// left. Front, back and index 0 are the same address inside the processor, so a state to be kept
// must be copied before the next pop.
TEST_F(FallBack, SequenceHoldsOneStateAndEndsAfterTheFinalPop) {
  const AxoCommandTransitionData t = LineTo({0.01, 0.0, 0.0});
  ASSERT_EQ(SetUpWith(t, At({0.0, 0.0, 0.0})), AXO_OK);
  AxoTransitionInterface* e = Entries();
  int finals = 0;
  // The bound of 1000 keeps a sequence that does not end from hanging the test; finals would then
  // still be 0 and the check after the loop fails.
  for (int cycle = 0; cycle < 1000 && e->size_(e) != 0; ++cycle) {
    EXPECT_EQ(e->size_(e), 1);
    EXPECT_TRUE(p_->status == kAxoStepBusy || p_->status == kAxoStepFinal);
    EXPECT_EQ(e->front_(e), &p_->current);
    EXPECT_EQ(e->back_(e), &p_->current);
    EXPECT_EQ(e->at_(e, 0), &p_->current);
    EXPECT_EQ(e->at_(e, 1), nullptr);
    EXPECT_EQ(e->at_(e, -1), nullptr);
    // Counted before the pop, because the pop that removes the final state also changes the
    // status.
    finals += p_->status == kAxoStepFinal ? 1 : 0;
    e->pop_front_(e);
  }
  EXPECT_EQ(finals, 1) << "the final state is delivered once";
  EXPECT_EQ(e->size_(e), 0);
  EXPECT_EQ(p_->lastError, AXO_OK);
  e->pop_front_(e);
  EXPECT_EQ(e->size_(e), 0) << "an exhausted sequence stays exhausted";
  // The table's functions accept a null sequence and treat it as an empty one.
  EXPECT_EQ(e->front_(nullptr), nullptr);
  EXPECT_EQ(e->at_(nullptr, 0), nullptr);
  EXPECT_EQ(e->size_(nullptr), 0);
  e->pop_front_(nullptr);
}

TEST_F(FallBack, RefusedInputCallsNoGenerator) {
  struct Case {
    const char* text;
    // Lambdas without captures convert to this plain function pointer. Each one spoils a single
    // value of an otherwise usable command or start state.
    void (*change)(AxoCommandTransitionData& t, AXO_StateOfMotion3d& from);
    AXO_Result want;
  };
  // Non-finite numbers give 1207 wherever they stand, so an infinite jerk limit is 1207 while a
  // jerk limit of 0 is 1190. The aux point is checked too, although the command is a line.
  const Case cases[] = {
      {"NaN position", [](AxoCommandTransitionData&, AXO_StateOfMotion3d& s) { s.position.y = std::nan(""); }, 1207},
      {"infinite velocity", [](AxoCommandTransitionData&, AXO_StateOfMotion3d& s) { s.velocity.x = kInf; }, 1207},
      {"NaN acceleration", [](AxoCommandTransitionData&, AXO_StateOfMotion3d& s) { s.acceleration.z = std::nan(""); },
       1207},
      {"infinite jerk limit", [](AxoCommandTransitionData& t, AXO_StateOfMotion3d&) { t.constraints.maxJerk = kInf; },
       1207},
      {"NaN target", [](AxoCommandTransitionData& t, AXO_StateOfMotion3d&) { t.targetPosition.x = std::nan(""); },
       1207},
      {"NaN end velocity", [](AxoCommandTransitionData& t, AXO_StateOfMotion3d&) { t.endVelocity.z = std::nan(""); },
       1207},
      {"infinite aux point", [](AxoCommandTransitionData& t, AXO_StateOfMotion3d&) { t.auxPoint.x = -kInf; }, 1207},
      {"velocity limit 0", [](AxoCommandTransitionData& t, AXO_StateOfMotion3d&) { t.constraints.maxVelocity = 0.0; },
       1188},
      {"negative acceleration limit",
       [](AxoCommandTransitionData& t, AXO_StateOfMotion3d&) { t.constraints.maxAcceleration = -1.0; }, 1189},
      {"jerk limit 0", [](AxoCommandTransitionData& t, AXO_StateOfMotion3d&) { t.constraints.maxJerk = 0.0; }, 1190},
      {"movement type 0", [](AxoCommandTransitionData& t, AXO_StateOfMotion3d&) { t.ext.movementType = 0; }, 309},
      {"movement type 3", [](AxoCommandTransitionData& t, AXO_StateOfMotion3d&) { t.ext.movementType = 3; }, 309},
      {"movement type 5", [](AxoCommandTransitionData& t, AXO_StateOfMotion3d&) { t.ext.movementType = 5; }, 309},
  };
  for (const Case& c : cases) {
    // Command and start state are built anew for each case, so one case's bad value cannot leak
    // into the next. The processor is shared, and each refusal has to overwrite the code of the
    // one before.
    AxoCommandTransitionData t = LineTo({1.0, 0.0, 0.0});
    AXO_StateOfMotion3d from = At({0.0, 0.0, 0.0});
    c.change(t, from);
    EXPECT_EQ(SetUpWith(t, from), c.want) << c.text;
    // The refusal must come before any planning: the generator has not been called once.
    EXPECT_EQ(p_->generatorCalls, 0u) << c.text;
    EXPECT_EQ(p_->status, kAxoStepFailed) << c.text;
    EXPECT_EQ(p_->lastError, c.want) << c.text;
    EXPECT_EQ(Entries()->size_(Entries()), 0) << c.text;
  }
}

// Null arguments are handled differently from bad values. A bad value sets the status to
// kAxoStepFailed and records its code, whereas a null leaves the processor as creation left it,
// and the caller learns of it through the returned 257.
TEST_F(FallBack, NullArgumentsChangeNothing) {
  const AxoCommandTransitionData t = LineTo({1.0, 0.0, 0.0});
  const AXO_StateOfMotion3d from = At({0.0, 0.0, 0.0});
  EXPECT_EQ(AxoTransitionFallBackSetUp(nullptr, &t.constraints, &from, &t), 257u);
  EXPECT_EQ(AxoTransitionFallBackSetUp(p_, nullptr, &from, &t), 257u);
  EXPECT_EQ(AxoTransitionFallBackSetUp(p_, &t.constraints, nullptr, &t), 257u);
  EXPECT_EQ(AxoTransitionFallBackSetUp(p_, &t.constraints, &from, nullptr), 257u);
  EXPECT_EQ(p_->status, kAxoStepFinal);
  EXPECT_EQ(p_->firstStep, 0);
  AXO_StateOfMotion3d out{};
  // The step functions check their own pointers as well. The line step lacks its output, the
  // velocity step its limits, and the arc step its processor and last argument; each reports
  // status and code in its result.
  const AxoStepResult lin = InternalAxoProcessMoveToPositionLin(p_, &t.constraints, &from, nullptr);
  const AxoStepResult vel = InternalAxoProcessMoveAtVelocity(p_, nullptr, &from, &out);
  const AxoStepResult circ = InternalAxoProcessMoveToPositionCirc(nullptr, &t.constraints, &from, &out, 0, 2, nullptr);
  for (const AxoStepResult& r : {lin, vel, circ}) {
    EXPECT_EQ(r.status, kAxoStepFailed);
    EXPECT_EQ(r.code, 257u);
  }
}

TEST_F(FallBack, VelocityMoveEndsAtItsVelocity) {
  struct Case {
    const char* text;
    AXO_StateOfMotion3d from;
    QelVector3R velocity;
  };
  const Case cases[] = {
      {"from rest", At({0.0, 0.0, 0.0}), {0.5, -0.2, 0.1}},
      {"to rest", At({1.0, 2.0, 3.0}, {-0.3, 0.0, 0.4}), {0.0, 0.0, 0.0}},
      {"reversing", At({0.0, 0.0, 0.0}, {0.4, 0.0, 0.0}), {-0.4, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    AxoCommandTransitionData t = LineTo({0.0, 0.0, 0.0});
    // Turns the line command into a velocity move. The target stays at the origin and is not
    // checked; the end velocity decides the outcome.
    t.ext.movementType = AXOM_MOVEMENT_VELOCITY;
    t.endVelocity = c.velocity;
    ASSERT_EQ(SetUpWith(t, c.from), AXO_OK) << c.text;
    const Delivery run = RunToEnd();
    ASSERT_TRUE(run.ended) << c.text;
    ASSERT_FALSE(run.states.empty()) << c.text;
    EXPECT_LT(Distance(run.states.back().velocity, c.velocity), 1e-12) << c.text;
    // The acceleration must have died away too, so the move settles at its velocity instead of
    // passing through it.
    EXPECT_LT(Length(run.states.back().acceleration), 1e-9) << c.text;
    // The velocity algorithm limits each machine coordinate.
    const AxoConstraints noSpeedLimit{1e9, t.constraints.maxAcceleration, t.constraints.maxJerk};
    // Judged along the machine axes, unlike the line tests, which pass the processor's rotation.
    // With a limit on each axis, the combined speed of three axes may reach sqrt(3) times that
    // limit, so the speed check is opened up to 1e9.
    EXPECT_EQ(Verify(c.from, run.states, noSpeedLimit, kMachineAxes), "") << c.text;
    EXPECT_LE(run.mostCalls, 1u) << c.text;
  }
}

TEST_F(FallBack, LineWithinTheVelocityLimitRunsFromTheFirstCycle) {
  struct Case {
    const char* text;
    AXO_StateOfMotion3d from;
    QelVector3R target;
    QelVector3R endVelocity;
  };
  // With both components at 0.5 * s, the end speed is sqrt(2 * 0.25 * 0.5) = 0.5, half the limit
  // of 1.0.
  const double s = std::sqrt(0.5);
  // The last case marks the boundary: an end speed equal to the limit still needs no approach. The
  // moving start has its velocity along x and its target along y, so it has to shed sideways
  // motion on the way.
  const Case cases[] = {
      {"rest to rest along x", At({0.0, 0.0, 0.0}), {0.5, 0.0, 0.0}, {0.0, 0.0, 0.0}},
      {"rest to rest, diagonal in space", At({1.0, -1.0, 2.0}), {1.3, -0.6, 2.2}, {0.0, 0.0, 0.0}},
      {"moving start", At({0.0, 0.0, 0.0}, {0.4, 0.0, 0.0}), {0.0, 0.8, 0.0}, {0.0, 0.0, 0.0}},
      {"end speed below the limit", At({0.0, 0.0, 0.0}), {0.6, 0.6, 0.0}, {0.5 * s, 0.5 * s, 0.0}},
      {"end speed exactly the limit", At({0.0, 0.0, 0.0}), {2.0, 0.0, 0.0}, {1.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const AxoCommandTransitionData t = LineTo(c.target, {1.0, 4.0, 40.0}, c.endVelocity);
    ASSERT_EQ(SetUpWith(t, c.from), AXO_OK) << c.text;
    // Looked at before the run, since the phase is already chosen by the set-up.
    EXPECT_EQ(p_->linePhase, kAxoLineMove) << c.text << ": no approach";
    const Delivery run = RunToEnd();
    ASSERT_TRUE(run.ended) << c.text;
    // The generator limits each degree of freedom of the line's basis.
    EXPECT_EQ(Verify(c.from, run.states, t.constraints, p_->rotation), "") << c.text;
    // The final cycle runs on at the end velocity after the target.
    EXPECT_LT(Distance(run.states.back().position, c.target), Length(c.endVelocity) * kCycle + 1e-8) << c.text;
    EXPECT_LT(Distance(run.states.back().velocity, c.endVelocity), 1e-9) << c.text;
    EXPECT_LE(run.mostCalls, 2u) << c.text;
    EXPECT_EQ(p_->lastError, AXO_OK) << c.text;
  }
}

// The end speed of 1.5 lies above the limit of 1.0, so the line first cruises below the limit and
// starts its final move when the remaining way has shrunk to the braking distance. The target lies
// on the x axis, so plain differences in x are enough to measure that way.
TEST_F(FallBack, LineAboveTheVelocityLimitApproachesUntilItsBrakingDistance) {
  const AxoConstraints limits{1.0, 4.0, 40.0};
  const QelVector3R target{3.0, 0.0, 0.0};
  const QelVector3R endVelocity{1.5, 0.0, 0.0};
  const AxoCommandTransitionData t = LineTo(target, limits, endVelocity);
  const AXO_StateOfMotion3d from = At({0.0, 0.0, 0.0});
  ASSERT_EQ(SetUpWith(t, from), AXO_OK);
  EXPECT_EQ(p_->linePhase, kAxoLineApproach);
  EXPECT_NEAR(Length({p_->targetVelocity[0], p_->targetVelocity[1], p_->targetVelocity[2]}), 1.0 - 1e-8, 1e-15)
      << "the approach runs just below the limit";
  const double braking = p_->brakingDistance[0];
  ASSERT_GT(braking, 0.0);

  Delivery run;
  std::size_t switched = 0;
  AxoTransitionInterface* e = Entries();
  while (e->size_(e) != 0 && run.states.size() < 20000) {
    run.states.push_back(*e->front_(e));
    // The phase is read before the pop here, so it belongs to the state just recorded. If the
    // change shows with the fourth state, switched is 4, states[3] is the state at the switch and
    // states[2] the one before it.
    if (switched == 0 && p_->linePhase == kAxoLineMove) switched = run.states.size();
    e->pop_front_(e);
    run.mostCalls = std::max(run.mostCalls, p_->generatorCalls);
  }
  // Also keeps the index switched - 2 from wrapping round, as the count is unsigned.
  ASSERT_GT(switched, 2u) << "the approach does not end at the first cycle";
  // Before the switch the state was outside the braking distance, at the
  // switch within it (one cycle of travel included).
  const AXO_StateOfMotion3d& before = run.states[switched - 2];
  const AXO_StateOfMotion3d& at = run.states[switched - 1];
  EXPECT_GT(target.x - before.position.x, braking);
  EXPECT_LE(target.x - at.position.x - at.velocity.x * kCycle, braking + 1e-8);
  // Compared with 1.0 without a tolerance, which the 1e-8 kept below the limit by the approach
  // makes possible.
  for (std::size_t k = 0; k + 1 < switched; ++k) EXPECT_LE(Length(run.states[k].velocity), 1.0) << "cycle " << k;

  ASSERT_TRUE(p_->status == kAxoStepFailed && p_->lastError == AXO_OK) << p_->lastError;
  // The processor raises its own copy of the limit for the final move; the command itself is const
  // and keeps 1.0. The whole run is therefore verified against 1.5, and the loop above covers the
  // lower limit of the approach.
  EXPECT_EQ(p_->constraints.maxVelocity, 1.5) << "raised to the end speed";
  EXPECT_EQ(Verify(from, run.states, {1.5, limits.maxAcceleration, limits.maxJerk}), "");
  EXPECT_LT(Distance(run.states.back().position, target), 1.5 * kCycle);
  EXPECT_LT(Distance(run.states.back().velocity, endVelocity), 1e-9);
  EXPECT_LE(run.mostCalls, 2u);
}

TEST_F(FallBack, MirroredLineReachesTheMidpointThenRunsBackwardsInTime) {
  struct Case {
    const char* text;
    AXO_StateOfMotion3d from;
    QelVector3R target;
    QelVector3R endVelocity;
  };
  const Case cases[] = {
      {"rest to rest", At({0.0, 0.0, 0.0}), {1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
      {"moving, diagonal", At({0.0, 0.0, 0.0}, {0.3, 0.3, 0.0}), {1.0, 1.0, 0.5}, {0.4, 0.4, 0.2}},
  };
  for (const Case& c : cases) {
    AxoCommandTransitionData t = LineTo(c.target, {1.0, 4.0, 40.0}, c.endVelocity);
    t.mirrored = 1;
    ASSERT_EQ(SetUpWith(t, c.from), AXO_OK) << c.text;
    // Halfway between start and target: for the diagonal case this is (0.5, 0.5, 0.25).
    const QelVector3R middle{(c.target.x + c.from.position.x) / 2.0, (c.target.y + c.from.position.y) / 2.0,
                             (c.target.z + c.from.position.z) / 2.0};
    Delivery run;
    std::size_t halfStart = 0;
    AxoTransitionInterface* e = Entries();
    while (e->size_(e) != 0 && run.states.size() < 20000) {
      run.states.push_back(*e->front_(e));
      e->pop_front_(e);
      // Read after the pop, so the state waiting in the processor is the first of the second half
      // and states[halfStart - 1] the last of the first.
      if (halfStart == 0 && p_->mirroredHalf) halfStart = run.states.size();
      run.mostCalls = std::max(run.mostCalls, p_->generatorCalls);
    }
    ASSERT_GT(halfStart, 0u) << c.text;
    // The tolerance is one cycle of travel at the end speed: 0.6 * kCycle in the diagonal case, as
    // (0.4, 0.4, 0.2) has length 0.6, and just 1e-8 for the case at rest.
    EXPECT_LT(Distance(run.states[halfStart - 1].position, middle), Length(c.endVelocity) * kCycle + 1e-8)
        << c.text << ": the first half ends at the midpoint";
    EXPECT_EQ(Verify(c.from, run.states, t.constraints, p_->rotation), "") << c.text;
    // Tighter than for a plain line, which may run on past its target for one cycle at the end
    // velocity. A mirrored line has to end on the target even when it is still moving.
    EXPECT_LT(Distance(run.states.back().position, c.target), 1e-9) << c.text;
    EXPECT_LT(Distance(run.states.back().velocity, c.endVelocity), 1e-9) << c.text;
    EXPECT_EQ(p_->mirroredHalf, 0) << c.text;
    EXPECT_LE(run.mostCalls, 2u) << c.text;
    EXPECT_EQ(p_->lastError, AXO_OK) << c.text;
  }
}

// A new set-up may come at any moment of a running move, here in the middle of the mirrored half.
// It must clear the mirror flags, or the plain line would be played by the rules of the old one.
TEST_F(FallBack, InterruptedMirroredLineLeavesNothingBehind) {
  AxoCommandTransitionData mirrored = LineTo({1.0, 0.0, 0.0});
  mirrored.mirrored = 1;
  ASSERT_EQ(SetUpWith(mirrored, At({0.0, 0.0, 0.0})), AXO_OK);
  AxoTransitionInterface* e = Entries();
  for (int k = 0; k < 20000 && !p_->mirroredHalf; ++k) e->pop_front_(e);
  // The loop above also ends at its bound, so this confirms that the second half was really
  // reached.
  ASSERT_TRUE(p_->mirroredHalf);
  for (int k = 0; k < 100; ++k) e->pop_front_(e);
  ASSERT_EQ(e->size_(e), 1);

  // A plain line to a new target from where the mirrored one stands.
  const AXO_StateOfMotion3d from = *e->front_(e);
  const AxoCommandTransitionData plain = LineTo({0.2, 0.4, 0.0});
  ASSERT_EQ(SetUpWith(plain, from), AXO_OK);
  EXPECT_EQ(p_->mirroredHalf, 0);
  EXPECT_EQ(p_->mirroredPlanned, 0);
  const Delivery run = RunToEnd();
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(Verify(from, run.states, plain.constraints, p_->rotation), "");
  EXPECT_LT(Distance(run.states.back().position, plain.targetPosition), 1e-9);
  EXPECT_LT(Length(run.states.back().velocity), 1e-9);

}

TEST_F(FallBack, ApproachInterruptedByAPlainLineMovesAtOnce) {
  const AxoCommandTransitionData fast = LineTo({5.0, 0.0, 0.0}, {1.0, 4.0, 40.0}, {2.0, 0.0, 0.0});
  ASSERT_EQ(SetUpWith(fast, At({0.0, 0.0, 0.0})), AXO_OK);
  AxoTransitionInterface* e = Entries();
  for (int k = 0; k < 50; ++k) e->pop_front_(e);
  // After 50 cycles the fast line must still be approaching, otherwise the set-up below would not
  // interrupt an approach.
  ASSERT_EQ(p_->linePhase, kAxoLineApproach);
  const AXO_StateOfMotion3d from = *e->front_(e);
  const AxoCommandTransitionData plain = LineTo({0.0, 0.5, 0.0});
  ASSERT_EQ(SetUpWith(plain, from), AXO_OK);
  EXPECT_EQ(p_->linePhase, kAxoLineMove);
  // The limit is the plain line's own and not 2.0, the end speed of the line it replaces.
  EXPECT_EQ(p_->constraints.maxVelocity, 1.0);
  const Delivery run = RunToEnd();
  EXPECT_EQ(Verify(from, run.states, plain.constraints, p_->rotation), "");
  EXPECT_LT(Distance(run.states.back().position, plain.targetPosition), 1e-9);
}

TEST_F(FallBack, Overshoot) {
  struct Case {
    const char* text;
    QelVector3R endVelocity;
    double tolerated;
    AXO_Result want;
    std::size_t dumps;      // 0x40000131
    std::size_t failures;   // 0x30000131
  };
  // For a move ending at rest the tolerance decides whether a dump is written, and the move is
  // accepted either way. For a move ending in motion the tolerance of 10 does not help: it is
  // refused with 296 and leaves both messages.
  const Case cases[] = {
      {"ending at rest, within the tolerance", {0.0, 0.0, 0.0}, 10.0, 0, 0, 0},
      {"ending at rest, beyond the tolerance", {0.0, 0.0, 0.0}, 0.0, 0, 1, 0},
      {"ending in motion", {0.2, 0.0, 0.0}, 10.0, 296, 1, 1},
  };
  for (const Case& c : cases) {
    // Too fast to stop before the target: the plan runs past it.
    AxoCommandTransitionData t = LineTo({0.05, 0.0, 0.0}, {1.0, 2.0, 20.0}, c.endVelocity);
    t.extraLimit = c.tolerated;
    // At speed 1 and a deceleration of 2, stopping takes at least 1 / (2 * 2) = 0.25, five times
    // the 0.05 to the target; the jerk limit makes it longer still.
    const AXO_StateOfMotion3d from = At({0.0, 0.0, 0.0}, {1.0, 0.0, 0.0});
    TakeMessages();
    EXPECT_EQ(SetUpWith(t, from), c.want) << c.text;
    // Fetched before the first pop, so the messages come from the planning in the set-up and not
    // from the run.
    const std::vector<QelMessageRecord> messages = TakeMessages();
    EXPECT_EQ(Count(messages, 0x40000131u), c.dumps) << c.text;
    EXPECT_EQ(Count(messages, kAxoOvershootMessage), c.failures) << c.text;
    for (const QelMessageRecord& m : messages) {
      if (m.code == kAxoOvershootMessage) {
        EXPECT_EQ(m.length, 8u) << c.text;
      }
    }
    if (c.want != AXO_OK) {
      EXPECT_EQ(p_->lastError, c.want) << c.text;
      EXPECT_EQ(Entries()->size_(Entries()), 0) << c.text;
      continue;
    }
    const Delivery run = RunToEnd();
    // The accepted moves run past the target and must come back to it.
    EXPECT_LT(Distance(run.states.back().position, t.targetPosition), 1e-9) << c.text;
  }
}

TEST_F(FallBack, AFailingStepKeepsItsCodeAndEndsTheSequence) {
  // An approach whose braking distance is taken away ends so close to the
  // target that the final move cannot reach its end speed without turning.
  const AxoCommandTransitionData t = LineTo({1.0, 0.0, 0.0}, {1.0, 4.0, 40.0}, {1.5, 0.0, 0.0});
  ASSERT_EQ(SetUpWith(t, At({0.0, 0.0, 0.0})), AXO_OK);
  // Done after the set-up, which computes these distances, and before the first pop, so that the
  // approach finds zeros when it looks for its switching point.
  p_->brakingDistance[0] = p_->brakingDistance[1] = p_->brakingDistance[2] = 0.0;
  const Delivery run = RunToEnd();
  // An ended run means that the sequence is empty, not that it succeeded. The set-up has already
  // returned AXO_OK, so a later failure has to be read from lastError.
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(p_->lastError, AXO_E_OVERSHOOT);
  EXPECT_EQ(p_->status, kAxoStepFailed);
  EXPECT_EQ(Entries()->size_(Entries()), 0);
  EXPECT_GT(Distance(run.states.back().position, t.targetPosition), 1e-6) << "stopped short of its target";
}

}  // namespace
