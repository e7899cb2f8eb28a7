// The velocity processor: its set-up codes (the velocity limit takes no
// part), the sample count at and just past whole cycles, the final state at
// the target velocity, and no state when the target velocity is held
// already.
#include <gtest/gtest.h>

#include <limits>

#include "kernel/mc_transition_vel.h"
#include "transition_test_support.h"
#include "test_values.h"

namespace {

using namespace transition_test;

using kernel_test::kNaN;
using kernel_test::kInf;

// Gives each test its own processor, so no plan survives from one test to another.
class Velocity : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AxoTransitionVelCreate(&p_, kCycle), AXO_OK); }
  void TearDown() override { AxoTransitionVelRelease(p_); }
  // Takes the start first and the limits last, the reverse of the call it wraps.
  AXO_Result SetUpWith(const AXO_StateOfMotion3d& from, const QelVector3R& velocity, const AxoConstraints& limits) {
    return AxoTransitionVelSetUp(p_, &limits, &from, &velocity);
  }
  // The entries are function pointers that need the interface itself as argument, hence the form
  // E()->size_(E()).
  AxoTransitionInterface* E() { return &p_->sequence.entries; }

  AxoTransitionVel* p_ = nullptr;
};

TEST_F(Velocity, SetUpCodes) {
  const AxoConstraints ok{1.0, 4.0, 40.0};
  const AXO_StateOfMotion3d here = At({0.0, 0.0, 0.0});
  const QelVector3R v{0.5, 0.0, 0.0};
  EXPECT_EQ(AxoTransitionVelSetUp(nullptr, &ok, &here, &v), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionVelSetUp(p_, nullptr, &here, &v), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionVelSetUp(p_, &ok, nullptr, &v), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionVelSetUp(p_, &ok, &here, nullptr), AXO_E_NULL_ARGUMENT);

  struct Case {
    const char* text;
    AxoConstraints limits;
    AXO_StateOfMotion3d from;
    QelVector3R velocity;
    AXO_Result want;
  };
  // The first three rows succeed with a velocity limit of 0, of 0.1 below the target speed 0.5,
  // and of NaN. The row with both other limits at 0 expects 1189, which fixes that acceleration is
  // checked before jerk. An infinite jerk limit is above 0 and is therefore refused as a value,
  // 1207.
  const Case cases[] = {
      {"velocity limit 0: not used", {0.0, 4.0, 40.0}, here, v, 0},
      {"velocity limit below the target speed: not used", {0.1, 4.0, 40.0}, here, v, 0},
      {"velocity limit not a number: not used", {kNaN, 4.0, 40.0}, here, v, 0},
      {"acceleration limit 0", {1.0, 0.0, 0.0}, here, v, 1189},
      {"acceleration limit negative", {1.0, -4.0, 40.0}, here, v, 1189},
      {"jerk limit 0", {1.0, 4.0, 0.0}, here, v, 1190},
      {"jerk limit infinite", {1.0, 4.0, kInf}, here, v, 1207},
      {"start acceleration not a number", ok, {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, kNaN, 0.0}}, v, 1207},
      {"target velocity infinite", ok, here, {0.0, 0.0, -kInf}, 1207},
      {"refused by the generator: values 1e12 apart", ok, here, {1e12, 0.0, 0.0}, 1207},
  };
  for (const Case& c : cases) {
    // Puts samples into the sequence first. Only then does a size of 0 after a refusal prove that
    // the failed set-up removed them.
    ASSERT_EQ(SetUpWith(here, v, ok), AXO_OK) << c.text;
    EXPECT_EQ(SetUpWith(c.from, c.velocity, c.limits), c.want) << c.text;
    if (c.want != AXO_OK) {
      EXPECT_EQ(E()->size_(E()), 0) << c.text;
    } else {
      EXPECT_GT(E()->size_(E()), 0) << c.text;
    }
  }
}

TEST_F(Velocity, SampleCountAndFinalState) {
  // From rest at 4 / 40 to a speed v >= 0.4: T = v / 4 + 0.1.
  const AxoConstraints limits{1.0, 4.0, 40.0};
  struct Case {
    const char* text;
    AXO_StateOfMotion3d from;
    QelVector3R velocity;
    std::size_t states;
  };
  // A speed of 1.6 takes 1.6 / 4 + 0.1 = 0.5 s, or 500 cycles; 1.602 takes 0.5005 s and needs a
  // 501st state to reach the end. With three axes the one changing by 1.6 decides. From 1.0 to
  // -0.6 the change is again 1.6, so the formula applies to the difference, not to the target
  // speed.
  const Case cases[] = {
      {"500 cycles", At({1.0, 2.0, 3.0}), {1.6, 0.0, 0.0}, 500},
      {"500.5 cycles: the last after the end", At({1.0, 2.0, 3.0}), {1.602, 0.0, 0.0}, 501},
      {"500 cycles in the slowest of three", At({0.0, 0.0, 0.0}), {0.3, -1.6, 0.5}, 500},
      {"already moving", At({0.0, 0.0, 0.0}, {0.0, 0.0, 1.0}), {0.0, 0.0, -0.6}, Samples(1.6 / 4.0 + 0.1)},
      {"target velocity held already: no state", At({0.0, 0.0, 0.0}, {0.3, 0.0, 0.0}), {0.3, 0.0, 0.0}, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetUpWith(c.from, c.velocity, limits), AXO_OK) << c.text;
    EXPECT_EQ(E()->size_(E()), static_cast<std::int32_t>(c.states)) << c.text;
    const Delivery run = Deliver(E());
    ASSERT_EQ(run.states.size(), c.states) << c.text;
    // A plan without states has no last element to look at, so the checks below must be skipped.
    if (c.states == 0) continue;
    // The processor ignores the velocity limit of 1.0 and the cases reach 1.6, so the verification
    // gets a velocity limit of 10 while acceleration and jerk stay as planned.
    const AxoConstraints reached{10.0, limits.maxAcceleration, limits.maxJerk};
    EXPECT_EQ(Verify(c.from, run.states, reached, kMachineAxes), "") << c.text;
    const AXO_StateOfMotion3d& last = run.states.back();
    // The last state lies at or after the end of the plan, so the target velocity must be reached
    // and the acceleration gone.
    EXPECT_LT(Distance(last.velocity, c.velocity), 1e-12) << c.text;
    EXPECT_LT(Length(last.acceleration), 1e-12) << c.text;
  }
}

}  // namespace
