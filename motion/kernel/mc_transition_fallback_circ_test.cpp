// The fall-back's arc step: refused arcs, arcs in one piece and mirrored arcs
// split at their middle, every sample on the circle.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kernel/mc_transition_fallback.h"
#include "transition_test_support.h"
#include "test_values.h"

namespace {

using namespace transition_test;

using kernel_test::kS;

// Each test works on a processor of its own, created in SetUp and released in TearDown. gtest runs
// TearDown even after a fatal failure in SetUp, so p_ starts as null, which the release call
// accepts.
class FallBackArc : public ::testing::Test {
 protected:
  void SetUp() override {
    KeepAllMessages();
    ASSERT_EQ(AxoTransitionFallBackCreate(&p_, kCycle), AXO_OK);
  }
  void TearDown() override { AxoTransitionFallBackRelease(p_); }

  // Takes the limits out of t itself, so a test that edits t.constraints changes both arguments of
  // the set-up together.
  AXO_Result SetUpWith(const AxoCommandTransitionData& t, const AXO_StateOfMotion3d& from) {
    return AxoTransitionFallBackSetUp(p_, &t.constraints, &from, &t);
  }
  Delivery RunToEnd() { return Deliver(&p_->entries, 20000, p_); }

  AxoTransitionFallBack* p_ = nullptr;
};

// On the circle of radius 2 about the origin, moving along it: the
// centripetal acceleration included.
AXO_StateOfMotion3d Moving(QelVector3R position, QelVector3R velocity) {
  // The 4.0 is the radius squared, so the acceleration is -v^2/r^2 times the position. For (2, 0)
  // at velocity (0, 0.5), k is -0.25 / 4 = -0.0625 and the acceleration (-0.125, 0), which is
  // v^2/r = 0.25 / 2 towards the centre.
  const double k = -(velocity.x * velocity.x + velocity.y * velocity.y) / 4.0;
  return {position, velocity, {k * position.x, k * position.y, 0.0}};
}

// Every sample within 1e-9 of the circle, within the path velocity limit.
void ExpectOnCircle(const Delivery& run, const QelVector3R& centre, double radius, double vmax, const char* text) {
  // A fatal failure in this loop returns from the helper, not from the calling test, which goes on
  // with its remaining checks.
  for (std::size_t k = 0; k < run.states.size(); ++k) {
    const AXO_StateOfMotion3d& s = run.states[k];
    ASSERT_NEAR(Distance(s.position, centre), radius, 1e-9) << text << ", state " << k;
    ASSERT_LE(Length(s.velocity), vmax * (1.0 + 1e-9)) << text << ", state " << k;
  }
}

TEST_F(FallBackArc, RefusedArcs) {
  struct Case {
    const char* text;
    AxoCommandTransitionData t;
    AXO_Result want;
    std::size_t notRound;  // 0x30000134 messages
    // Start for the cases that name none, 20 away from the origin; the arc of tiny radius brings
    // its own.
    QelVector3R from = {20.0, 0.0, 0.0};
  };
  auto centred = [](QelVector3R target) { return ArcTo({0.0, 0.0, 0.0}, target, AXO_CIRCULAR_MODE_CENTER); };
  // Start radius 20 against target radius 21 is a difference of 5 % of 20 and still accepted. The
  // next arc ends 1e-9 further out and must be refused with one message.
  AxoCommandTransitionData ccw = centred({0.0, 21.0, 0.0});
  ccw.ext.choice = AXO_PATHCHOICE_COUNTER_CLOCKWISE;
  AxoCommandTransitionData far = centred({0.0, 21.0 + 1e-9, 0.0});
  far.ext.choice = AXO_PATHCHOICE_COUNTER_CLOCKWISE;
  const Case cases[] = {
      {"centre mode, radii 5 % apart", ccw, 0, 0},
      {"centre mode, radii just over 5 % apart", far, 1058, 1},
      {"radius below 1e-6", ArcTo({0.0, 9e-7, 0.0}, {-9e-7, 0.0, 0.0}), 282, 0, {9e-7, 0.0, 0.0}},
      {"circular mode 2", ArcTo({0.0, 0.0, 0.0}, {0.0, 20.0, 0.0}, AXO_CIRCULAR_MODE_RADIUS), 309, 0},
      {"circular mode 7", ArcTo({0.0, 0.0, 0.0}, {0.0, 20.0, 0.0}, 7), 309, 0},
  };
  for (const Case& c : cases) {
    // Drops what earlier cases left behind, so the counts below belong to this set-up alone.
    TakeMessages();
    AxoCommandTransitionData t = c.t;
    t.constraints = {1.0, 4.0, 40.0};
    EXPECT_EQ(SetUpWith(t, At(c.from)), c.want) << c.text;
    const std::vector<QelMessageRecord> messages = TakeMessages();
    EXPECT_EQ(Count(messages, kAxoArcNotRoundMessage), c.notRound) << c.text;
    for (const QelMessageRecord& m : messages) {
      if (m.code == kAxoArcNotRoundMessage) {
        EXPECT_EQ(m.length, 96u) << c.text;
      }
    }
    // A refusal must show in the processor as well as in the return value: the code stays in
    // lastError and the sequence holds no state to deliver.
    if (c.want != AXO_OK) {
      EXPECT_EQ(p_->lastError, c.want) << c.text;
      EXPECT_EQ(p_->entries.size_(&p_->entries), 0) << c.text;
    }
  }
}

TEST_F(FallBackArc, ArcsInOnePiece) {
  struct Case {
    const char* text;
    AxoCommandTransitionData t;
    AXO_StateOfMotion3d from;
    QelVector3R centre;
    double radius;
  };
  // Start (1, -1) and target (3, 1) both lie 2 away from the centre (1, 1) in the plane z = 0.5,
  // so the radii agree.
  AxoCommandTransitionData centreMode = ArcTo({1.0, 1.0, 0.5}, {3.0, 1.0, 0.5}, AXO_CIRCULAR_MODE_CENTER);
  centreMode.ext.choice = AXO_PATHCHOICE_CLOCKWISE;
  AxoCommandTransitionData stillMirrored = ArcTo({2.0 * kS, 2.0 * kS, 0.0}, {0.0, 2.0, 0.0});
  stillMirrored.mirrored = 1;
  const Case cases[] = {
      {"border mode quarter, rest to rest", ArcTo({2.0 * kS, 2.0 * kS, 0.0}, {0.0, 2.0, 0.0}), At({2.0, 0.0, 0.0}),
       {0.0, 0.0, 0.0}, 2.0},
      {"border mode, tilted plane", ArcTo({0.0, 0.5 * kS, 0.5 * kS}, {-0.5, 0.0, 0.0}), At({0.5, 0.0, 0.0}),
       {0.0, 0.0, 0.0}, 0.5},
      {"centre mode", centreMode, At({1.0, -1.0, 0.5}), {1.0, 1.0, 0.5}, 2.0},
      {"mirrored without momentum", stillMirrored, At({2.0, 0.0, 0.0}), {0.0, 0.0, 0.0}, 2.0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetUpWith(c.t, c.from), AXO_OK) << c.text;
    const Delivery run = RunToEnd();
    ASSERT_TRUE(run.ended) << c.text;
    EXPECT_EQ(p_->lastError, AXO_OK) << c.text;
    ExpectOnCircle(run, c.centre, c.radius, c.t.constraints.maxVelocity, c.text);
    EXPECT_LT(Distance(run.states.back().position, c.t.targetPosition), 1e-9) << c.text;
    EXPECT_LT(Length(run.states.back().velocity), 1e-9) << c.text;
    EXPECT_EQ(p_->mirroredHalf, 0) << c.text << ": in one piece";
    // An unsplit arc may show at most one generator call, where the split test below allows 3.
    EXPECT_LE(run.mostCalls, 1u) << c.text;
  }
}

TEST_F(FallBackArc, BorderModeIgnoresThePathChoice) {
  std::vector<AXO_StateOfMotion3d> first;
  for (std::uint32_t choice : {0u, 1u, 2u, 9u}) {
    AxoCommandTransitionData t = ArcTo({kS, kS, 0.0}, {-1.0, 0.0, 0.0});
    t.ext.choice = choice;
    ASSERT_EQ(SetUpWith(t, At({1.0, 0.0, 0.0})), AXO_OK) << choice;
    const Delivery run = RunToEnd();
    // The run for choice 0 becomes the reference that the later choices are compared with.
    if (first.empty()) {
      first = run.states;
      continue;
    }
    // Equal lengths are required first, because the loop below indexes both runs with the same k.
    // It then asks for a distance of exactly 0.0: the choice must not enter the calculation at
    // all, not even as a rounding difference.
    ASSERT_EQ(run.states.size(), first.size()) << choice;
    for (std::size_t k = 0; k < first.size(); ++k)
      ASSERT_EQ(Distance(run.states[k].position, first[k].position), 0.0) << choice << ", state " << k;
  }
}

// Steps the sequence by hand instead of calling RunToEnd, because mirroredHalf has to be looked at
// after each pop to find where the second half begins.
TEST_F(FallBackArc, MirroredArcWithMomentumSplitsAtItsMiddle) {
  struct Case {
    const char* text;
    AxoCommandTransitionData t;
    AXO_StateOfMotion3d from;
    QelVector3R half;
  };
  // Radius 2 about the origin; the start moves along the circle at 0.5.
  AxoCommandTransitionData border = ArcTo({2.0 * kS, 2.0 * kS, 0.0}, {0.0, 2.0, 0.0});
  border.mirrored = 1;
  // From (0, -2) counter-clockwise to (-2, 0) is 270 degrees. The middle lies 135 degrees on from
  // -90, at 45 degrees, which is also the middle of the quarter arc from 0 to 90. Both cases
  // therefore share one half point.
  AxoCommandTransitionData centre = ArcTo({0.0, 0.0, 0.0}, {-2.0, 0.0, 0.0}, AXO_CIRCULAR_MODE_CENTER);
  centre.ext.choice = AXO_PATHCHOICE_COUNTER_CLOCKWISE;
  centre.mirrored = 1;
  const Case cases[] = {
      {"border mode quarter", border, Moving({2.0, 0.0, 0.0}, {0.0, 0.5, 0.0}), {2.0 * kS, 2.0 * kS, 0.0}},
      {"centre mode, three quarters", centre, Moving({0.0, -2.0, 0.0}, {0.5, 0.0, 0.0}), {2.0 * kS, 2.0 * kS, 0.0}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetUpWith(c.t, c.from), AXO_OK) << c.text;
    Delivery run;
    std::size_t halfStart = 0;
    while (p_->entries.size_(&p_->entries) != 0 && run.states.size() < 20000) {
      // Copies the state before the pop, since front_ points into the processor and the pop
      // replaces what is there.
      run.states.push_back(*p_->entries.front_(&p_->entries));
      p_->entries.pop_front_(&p_->entries);
      // The flag is read after the pop, when the next state is ready but not yet recorded. If it
      // appears after the third pop, halfStart is 3 and states[2] is the last state of the first
      // half. Zero can stand for "not seen", as one state has been recorded by then.
      if (halfStart == 0 && p_->mirroredHalf) halfStart = run.states.size();
      run.mostCalls = std::max(run.mostCalls, p_->generatorCalls);
    }
    // An exhausted sequence also has the status kAxoStepFailed; lastError tells a normal end from
    // an error. A loop stopped by its bound of 20000 states fails here too.
    ASSERT_TRUE(p_->status == kAxoStepFailed && p_->lastError == AXO_OK) << c.text << ": " << p_->lastError;
    ASSERT_GT(halfStart, 0u) << c.text;
    // The sample may miss the middle by one cycle of travel at the start speed of 0.5.
    EXPECT_LT(Distance(run.states[halfStart - 1].position, c.half), 0.5 * kCycle + 1e-8)
        << c.text << ": the first half ends at the middle";
    ExpectOnCircle(run, {0.0, 0.0, 0.0}, 2.0, c.t.constraints.maxVelocity, c.text);
    EXPECT_LT(Distance(run.states.back().position, c.t.targetPosition), 1e-9) << c.text;
    EXPECT_NEAR(Length(run.states.back().velocity), 0.5, 1e-9) << c.text << ": ends at the initial speed";
    EXPECT_EQ(p_->mirrored, 0) << c.text;
    EXPECT_EQ(p_->mirroredHalf, 0) << c.text;
    EXPECT_EQ(p_->arcTimeOffset, 0.0) << c.text;
    EXPECT_LE(run.mostCalls, 3u) << c.text;
    // Continuous: no step longer than a cycle at the limit.
    for (std::size_t k = 1; k < run.states.size(); ++k)
      ASSERT_LE(Distance(run.states[k].position, run.states[k - 1].position), 1.0 * kCycle * (1.0 + 1e-9) + 1e-12)
          << c.text << ", state " << k;
  }
}

}  // namespace
