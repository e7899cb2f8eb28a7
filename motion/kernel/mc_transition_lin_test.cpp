// The linear processor: its set-up codes, rest-to-rest lines against the
// closed-form time, the sample count at and just past whole cycles, the
// velocity tail for a target speed above the limit, and the overshoot
// refusal; a short line entered across a kept kink that must speed up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/mc_transition_lin.h"
#include "transition_test_support.h"
#include "test_values.h"

namespace {

using namespace transition_test;

using kernel_test::kNaN;
using kernel_test::kInf;

QelVector3R Plus(const QelVector3R& a, const QelVector3R& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
QelVector3R Times(double k, const QelVector3R& v) { return {k * v.x, k * v.y, k * v.z}; }
double Dot(const QelVector3R& a, const QelVector3R& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The largest second difference of the path speed (the jerk along the
// path), from `from` on.
double PathSpeedJerk(const AXO_StateOfMotion3d& from, const std::vector<AXO_StateOfMotion3d>& states) {
  if (states.empty()) return 0.0;
  double previous = Length(from.velocity), speed = Length(states[0].velocity), worst = 0.0;
  for (std::size_t k = 1; k < states.size(); ++k) {
    const double next = Length(states[k].velocity);
    worst = std::max(worst, std::fabs(next - 2.0 * speed + previous) / (kCycle * kCycle));
    previous = speed;
    speed = next;
  }
  return worst;
}

class Line : public ::testing::Test {
 protected:
  void SetUp() override {
    KeepAllMessages();
    ASSERT_EQ(AxoTransitionLinCreate(&p_, kCycle), AXO_OK);
  }
  void TearDown() override { AxoTransitionLinRelease(p_); }

  AXO_Result SetUpWith(const AXO_StateOfMotion3d& from, const AXO_StateOfMotion3d& to, const AxoConstraints& limits) {
    return AxoTransitionLinSetUp(p_, &limits, &from, &to);
  }
  AxoTransitionInterface* E() { return &p_->sequence.entries; }

  AxoTransitionLin* p_ = nullptr;
};

TEST_F(Line, SetUpCodesInOrder) {
  const AxoConstraints ok{1.0, 4.0, 40.0};
  const AXO_StateOfMotion3d here = At({0.0, 0.0, 0.0});
  const AXO_StateOfMotion3d there = At({1.0, 0.0, 0.0});
  EXPECT_EQ(AxoTransitionLinSetUp(nullptr, &ok, &here, &there), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionLinSetUp(p_, nullptr, &here, &there), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionLinSetUp(p_, &ok, nullptr, &there), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionLinSetUp(p_, &ok, &here, nullptr), AXO_E_NULL_ARGUMENT);

  struct Case {
    const char* text;
    AxoConstraints limits;
    AXO_StateOfMotion3d from;
    AXO_StateOfMotion3d to;
    AXO_Result want;
  };
  const Case cases[] = {
      {"velocity limit 0", {0.0, 4.0, 40.0}, here, there, 1188},
      {"every limit 0", {0.0, 0.0, 0.0}, here, there, 1188},
      {"velocity limit negative, the others 0", {-1.0, 0.0, 0.0}, here, there, 1188},
      {"acceleration limit 0", {1.0, 0.0, 40.0}, here, there, 1189},
      {"acceleration limit negative, jerk 0", {1.0, -4.0, 0.0}, here, there, 1189},
      {"jerk limit 0", {1.0, 4.0, 0.0}, here, there, 1190},
      {"velocity limit infinite", {kInf, 4.0, 40.0}, here, there, 1207},
      {"jerk limit not a number", {1.0, 4.0, kNaN}, here, there, 1207},
      {"start position not a number", ok, At({kNaN, 0.0, 0.0}), there, 1207},
      {"start velocity infinite", ok, At({0.0, 0.0, 0.0}, {0.0, kInf, 0.0}), there, 1207},
      {"target not a number", ok, here, At({1.0, 0.0, kNaN}), 1207},
      {"target velocity infinite", ok, here, At({1.0, 0.0, 0.0}, {-kInf, 0.0, 0.0}), 1207},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetUpWith(here, there, ok), AXO_OK) << c.text;
    ASSERT_GT(E()->size_(E()), 0) << c.text;
    EXPECT_EQ(SetUpWith(c.from, c.to, c.limits), c.want) << c.text;
    EXPECT_EQ(E()->size_(E()), 0) << c.text << ": nothing of the earlier plan is delivered";
    EXPECT_EQ(E()->at_(E(), 0), nullptr) << c.text;
  }
}

TEST_F(Line, RestToRestTakesTheClosedFormTimeAlongTheLine) {
  struct Case {
    const char* text;
    QelVector3R from;
    QelVector3R direction;  // unit
    double length;
    AxoConstraints limits;
  };
  const double r = 1.0 / std::sqrt(2.0);
  const Case cases[] = {
      {"10 units along (1, 1, 0), velocity limit reached", {1.0, 2.0, 3.0}, {r, r, 0.0}, 10.0, {5.0, 20.0, 200.0}},
      {"acceleration limit reached, velocity limit not", {0.0, 0.0, 0.0}, {0.0, 0.0, -1.0}, 0.3, {1.0, 2.0, 200.0}},
      {"jerk-limited only", {-1.0, 0.5, 0.0}, {0.6, 0.0, 0.8}, 0.05, {1.0, 4.0, 40.0}},
  };
  for (const Case& c : cases) {
    const QelVector3R target = Plus(c.from, Times(c.length, c.direction));
    ASSERT_EQ(SetUpWith(At(c.from), At(target), c.limits), AXO_OK) << c.text;
    const double T = RestToRestTime(c.length, c.limits.maxVelocity, c.limits.maxAcceleration, c.limits.maxJerk);
    const Delivery run = Deliver(E());
    ASSERT_TRUE(run.ended) << c.text;
    EXPECT_EQ(run.states.size(), Samples(T)) << c.text << ", T = " << T;
    EXPECT_EQ(Verify(At(c.from), run.states, c.limits), "") << c.text;
    double worst = 0.0;
    for (const AXO_StateOfMotion3d& s : run.states) {
      const QelVector3R d = Minus(s.position, c.from);
      worst = std::max(worst, Distance(d, Times(Dot(d, c.direction), c.direction)));
    }
    EXPECT_LT(worst, 1e-9) << c.text << ": off the line";
    const AXO_StateOfMotion3d& last = run.states.back();
    EXPECT_LT(Distance(last.position, target), 1e-9) << c.text;
    EXPECT_LT(Length(last.velocity), 1e-9) << c.text;
    EXPECT_LT(Length(last.acceleration), 1e-9) << c.text;
  }
}

TEST_F(Line, SampleCountAtAndJustPastWholeCycles) {
  // Jerk-limited only: T = 4 (d / 2j)^(1/3), so d = 2 j (T / 4)^3.
  const AxoConstraints limits{100.0, 1e4, 1e6};
  struct Case {
    const char* text;
    double cycles;
    std::size_t states;
  };
  const Case cases[] = {
      {"10 cycle times", 10.0, 10},
      {"10.5 cycle times", 10.5, 11},
  };
  for (const Case& c : cases) {
    const double T = c.cycles * kCycle;
    const double d = 2.0 * limits.maxJerk * std::pow(T / 4.0, 3.0);
    ASSERT_NEAR(RestToRestTime(d, limits.maxVelocity, limits.maxAcceleration, limits.maxJerk), T, 1e-15) << c.text;
    ASSERT_EQ(SetUpWith(At({0.0, 0.0, 0.0}), At({0.0, d, 0.0}), limits), AXO_OK) << c.text;
    const Delivery run = Deliver(E());
    EXPECT_EQ(run.states.size(), c.states) << c.text;
    EXPECT_EQ(Verify(At({0.0, 0.0, 0.0}), run.states, limits), "") << c.text;
    EXPECT_LT(Distance(run.states.back().position, {0.0, d, 0.0}), 1e-12) << c.text;
  }
}

TEST_F(Line, TargetSpeedAboveTheLimitAddsATail) {
  // 2 units along (0.6, 0.8, 0) at 1 / 4 / 40. The tail from 1 to 1.5 takes
  // 0.5 / 4 + 4 / 40 = 0.225 s over 1.25 x 0.225 = 0.28125 units; the
  // position part reaches speed 1 in 0.35 s over 0.175 units and runs the
  // rest at speed 1.
  const AxoConstraints limits{1.0, 4.0, 40.0};
  const QelVector3R u{0.6, 0.8, 0.0};
  const QelVector3R target = Times(2.0, u);
  struct Case {
    const char* text;
    double speed;
    double positionPart;  // seconds; 0: no tail
    double tail;
  };
  const Case cases[] = {
      {"within 1e-8 of the limit", 1.0 + 5e-9, 0.0, 0.0},
      {"above the limit", 1.5, 0.35 + (2.0 - 0.28125 - 0.175), 0.225},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetUpWith(At({0.0, 0.0, 0.0}), At(target, Times(c.speed, u)), limits), AXO_OK) << c.text;
    EXPECT_NEAR(p_->positionPhaseDuration, c.positionPart, 1e-9) << c.text;
    EXPECT_NEAR(p_->tailDuration, c.tail, 1e-9) << c.text;
    const Delivery run = Deliver(E());
    const double end = c.tail > 0.0 ? c.positionPart + c.tail : 0.35 + (2.0 - 0.175) / 1.0;
    ASSERT_EQ(run.states.size(), Samples(end)) << c.text;
    const AxoConstraints reached{std::max(c.speed, 1.0), limits.maxAcceleration, limits.maxJerk};
    EXPECT_EQ(Verify(At({0.0, 0.0, 0.0}), run.states, reached), "") << c.text;
    // The last sample lies at or just after the end, where the motion goes
    // on at the target velocity.
    const double speed = c.tail > 0.0 ? c.speed : 1.0;
    const double after = static_cast<double>(run.states.size()) * kCycle - end;
    const AXO_StateOfMotion3d& last = run.states.back();
    EXPECT_LT(Distance(last.position, Plus(target, Times(after * speed, u))), 1e-9) << c.text;
    EXPECT_LT(Distance(last.velocity, Times(speed, u)), 1e-9) << c.text;
    if (c.tail == 0.0) continue;
    // Up to the end of the position part no faster than the limit and short
    // of the target by the tail's distance at least; the tail after it.
    std::size_t inTail = 0;
    for (std::size_t j = 1; j <= run.states.size(); ++j) {
      const AXO_StateOfMotion3d& s = run.states[j - 1];
      if (static_cast<double>(j) * kCycle <= c.positionPart) {
        ASSERT_LE(Length(s.velocity), 1.0 + 1e-9) << c.text << ", sample " << j;
        ASSERT_GE(Dot(Minus(target, s.position), u), 0.28125 - 1e-9) << c.text << ", sample " << j;
      } else {
        ++inTail;
        ASSERT_GE(Length(s.velocity), 1.0 - 1e-9) << c.text << ", sample " << j;
      }
    }
    EXPECT_EQ(inTail, Samples(end) - static_cast<std::size_t>(c.positionPart / kCycle)) << c.text;
  }
}

TEST_F(Line, ShortLineAfterAKinkSpeedsUpWithinThePathLimits) {
  // A chord of 0.035 entered at 0.9 across a kink of 0.8 degrees (its
  // speed and acceleration across the line returned onto it) that the
  // look-ahead gave an end speed of 1.1 within the path's limits. With the
  // return's share taken off, the motion along could not reach 1.1 without
  // running back (an overshoot: the move went to the fall-back, which moved
  // along and across at full jerk each, 1.41 J Cartesian and 1.014 J along
  // the path). It takes what the return leaves instead.
  const AxoConstraints limits{10.0, 100.0, 1000.0};
  const AXO_StateOfMotion3d from{{0.0, 0.0, 0.0}, {0.900899, -0.0127228, 0.0}, {0.500179, 0.499821, 0.0}};
  const AXO_StateOfMotion3d to = At({0.03504, 0.0, 0.0}, {1.10154, -0.000518148, 0.0});
  ASSERT_EQ(SetUpWith(from, to, limits), AXO_OK);
  const Delivery run = Deliver(E());
  ASSERT_FALSE(run.states.empty());
  EXPECT_EQ(Verify(from, run.states, limits), "");
  EXPECT_LE(PathSpeedJerk(from, run.states), limits.maxJerk * (1.0 + 1e-9));
  EXPECT_LT(Distance(run.states.back().velocity, to.velocity), 1e-9);
  for (const AXO_StateOfMotion3d& s : run.states) ASSERT_GT(s.velocity.x, 0.0) << "never back along the line";
}

TEST_F(Line, StopWithoutRoomBrakesToRestThenMovesBack) {
  // A stop asked with less room than braking needs (a look-ahead that found
  // no way on after the running chord). Planned at once it ran past the
  // target and turned back while braking at full; refused as an overshoot,
  // the fall-back planned it at full jerk per coordinate (path jerk 15 to 20
  // times its limit, Cartesian 1.41 J). It brakes to rest within the path's
  // limits, then moves back to the target from rest.
  struct Case {
    const char* text;
    AXO_StateOfMotion3d from;
    QelVector3R target;
    AxoConstraints limits;
  } cases[] = {
      {"a chord of 0.03 entered at 0.998 across a kink of 0.032",
       {{0.0, 0.0, 0.0}, {0.998 * std::cos(0.032), 0.998 * std::sin(0.032), 0.0}, {0.0, 0.0, 0.0}},
       {0.03, 0.0, 0.0},
       {1.0, 100.0, 1000.0}},
      {"a millimetre left at full speed", At({1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}), {1.001, 0.0, 0.0}, {1.0, 4.0, 40.0}},
      {"still braking, along a diagonal",
       {{0.0, 0.0, 0.0}, {0.5, 0.5, 0.0}, {-10.0, -10.0, 0.0}},
       {0.002, 0.002, 0.0},
       {1.0, 100.0, 1000.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(SetUpWith(c.from, At(c.target), c.limits), AXO_OK);
    const Delivery run = Deliver(E());
    ASSERT_FALSE(run.states.empty());
    EXPECT_EQ(Verify(c.from, run.states, c.limits), "");
    EXPECT_LE(PathSpeedJerk(c.from, run.states), c.limits.maxJerk * (1.0 + 1e-9));
    EXPECT_LT(Distance(run.states.back().position, c.target), 1e-9) << "ends on its target";
    EXPECT_LT(Length(run.states.back().velocity), 1e-9) << "at rest";
  }
}

TEST_F(Line, OvershootIsRefusedSilentlyAndNoLengthPlansNothing) {
  const AxoConstraints limits{1.0, 4.0, 40.0};
  TakeMessages();
  // Moving on at the target: no stop to brake into first.
  EXPECT_EQ(SetUpWith(At({1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}), At({1.001, 0.0, 0.0}, {0.5, 0.0, 0.0}), limits),
            AXO_E_OVERSHOOT);
  EXPECT_EQ(E()->size_(E()), 0);
  EXPECT_TRUE(TakeMessages().empty()) << "no message";

  EXPECT_EQ(SetUpWith(At({1.0, 2.0, 3.0}), At({1.0, 2.0, 3.0}), limits), AXO_OK);
  EXPECT_EQ(E()->size_(E()), 0) << "T = 0: no state";
}

}  // namespace
