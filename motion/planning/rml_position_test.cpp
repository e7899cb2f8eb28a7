// The position generator with a velocity phase for target velocities above
// the maximum velocity.
#include <gtest/gtest.h>

#include <cmath>

#include "motion_engine/planning/rml_reachability.h"

namespace {

constexpr double kCycle = 0.001;

struct Move {
  RMLPositionInputParameters in{3};
  RMLPositionOutputParameters out{3};
  RMLPositionFlags flags;

  Move() {
    in.selection.Set(true);
    in.max_velocity.Set(1.0);
    in.max_acceleration.Set(1.0);
    in.max_jerk.Set(1.0);
  }
};

// The state of the planned motion at time t, read as a transition reads it.
struct Sample {
  double position, velocity;
};
Sample SampleAt(const RmlPosition& gen, double t, unsigned dof) {
  if (gen.GetVelocityPhaseDuration() > 0.0 && t > gen.GetVelocityPhaseStart()) {
    RMLVelocityOutputParameters v(gen.GetNumberOfDOFs());
    EXPECT_GE(gen.GetVelocityGenerator().GetNextStateOfMotionAtTime(t - gen.GetVelocityPhaseStart(), &v), 0);
    return {v.new_position[dof] + gen.GetPositionOffset()[dof], v.new_velocity[dof]};
  }
  RMLPositionOutputParameters p(gen.GetNumberOfDOFs());
  EXPECT_GE(gen.GetNextStateOfMotionAtTime(t, &p), 0);
  return {p.new_position[dof], p.new_velocity[dof]};
}

TEST(RmlPosition, OneDofAboveItsMaximumGetsAVelocityPhase) {
  Move m;
  m.in.selection[2] = false;  // DOF 1 takes part without moving
  m.in.target_position[0] = 10.0;
  m.in.target_velocity[0] = 2.0;
  m.in.target_position[1] = 0.0;
  RmlPosition gen(3, kCycle);
  ASSERT_EQ(gen.GetNextStateOfMotion(m.in, &m.out, m.flags), 0);

  // With jerk and acceleration 1 the ramp from 1 to 2 takes 2 s over 3 units.
  const double ramp = gen.GetVelocityPhaseDuration();
  EXPECT_NEAR(ramp, 2.0, 1e-6);
  EXPECT_NEAR(gen.GetPositionOffset()[0], 7.0, 1e-6);
  EXPECT_NEAR(gen.GetPositionOffset()[1], 0.0, 1e-12);

  // The position phase is the plain plan to the moved-back target at velocity 1.
  Move plain;
  plain.in.selection[2] = false;
  plain.in.target_position[0] = gen.GetPositionOffset()[0];
  plain.in.target_velocity[0] = 1.0;
  TypeIVRMLPosition reference(3, kCycle);
  ASSERT_EQ(reference.GetNextStateOfMotion(plain.in, &plain.out, plain.flags), 0);
  const double start = gen.GetVelocityPhaseStart();
  EXPECT_DOUBLE_EQ(start, plain.out.execution_times[0]);
  EXPECT_DOUBLE_EQ(m.out.execution_times[0], start + ramp);
  EXPECT_EQ(m.out.new_position[0], plain.out.new_position[0]);

  // Sampled through both phases: no jump anywhere, and the target at the end.
  Sample previous = SampleAt(gen, 0.0, 0);
  const unsigned steps = static_cast<unsigned>((start + ramp + 0.5) / kCycle);
  for (unsigned k = 1; k <= steps; ++k) {
    const Sample s = SampleAt(gen, k * kCycle, 0);
    ASSERT_NEAR(s.position - previous.position, 0.5 * (s.velocity + previous.velocity) * kCycle, 1e-6) << k;
    ASSERT_NEAR(s.velocity, previous.velocity, 2e-3) << k;
    previous = s;
  }
  const Sample end = SampleAt(gen, start + ramp, 0);
  EXPECT_NEAR(end.position, 10.0, 1e-6);
  EXPECT_NEAR(end.velocity, 2.0, 1e-6);
  const Sample still = SampleAt(gen, start + ramp, 1);
  EXPECT_NEAR(still.position, 0.0, 1e-12);

  // Negative target velocities ramp the other way.
  m.in.target_position[0] = -10.0;
  m.in.target_velocity[0] = -2.0;
  ASSERT_EQ(gen.GetNextStateOfMotion(m.in, &m.out, m.flags), 0);
  EXPECT_NEAR(gen.GetPositionOffset()[0], -7.0, 1e-6);
  EXPECT_NEAR(SampleAt(gen, gen.GetVelocityPhaseStart() + gen.GetVelocityPhaseDuration(), 0).position, -10.0, 1e-6);
}

// Without exactly one moving DOF above its maximum the position generator
// alone answers, also with its error and fall-back state.
TEST(RmlPosition, OtherInputsGoToThePositionGeneratorUnchanged) {
  struct Case {
    const char* name;
    double vT0, vT1, target1;
  };
  const Case cases[] = {
      {"two moving, one above", 2.0, 0.5, 5.0},
      {"two moving, within", 0.8, 0.5, 5.0},
      {"one moving, within", 0.8, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    Move m;
    m.in.target_position[0] = 10.0;
    m.in.target_velocity[0] = c.vT0;
    m.in.target_velocity[1] = c.vT1;
    m.in.target_position[1] = c.target1;
    RmlPosition gen(3, kCycle);
    TypeIVRMLPosition reference(3, kCycle);
    Move r = m;
    const int expected = reference.GetNextStateOfMotion(r.in, &r.out, r.flags);
    EXPECT_EQ(gen.GetNextStateOfMotion(m.in, &m.out, m.flags), expected) << c.name;
    EXPECT_EQ(gen.GetVelocityPhaseDuration(), 0.0) << c.name;
    EXPECT_EQ(m.out.greatest_time_dof, r.out.greatest_time_dof) << c.name;
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ(m.out.new_position[i], r.out.new_position[i]) << c.name;
      EXPECT_EQ(m.out.new_velocity[i], r.out.new_velocity[i]) << c.name;
      EXPECT_EQ(m.out.new_acceleration[i], r.out.new_acceleration[i]) << c.name;
      EXPECT_EQ(m.out.execution_times[i], r.out.execution_times[i]) << c.name;
    }
  }
}

TEST(RmlPosition, RefusesRecordsOfAnotherDofCount) {
  RmlPosition gen(3, kCycle);
  Move ok;
  ok.in.target_position[0] = 10.0;
  ok.in.target_velocity[0] = 2.0;
  ASSERT_EQ(gen.GetNextStateOfMotion(ok.in, &ok.out, ok.flags), 0);
  ASSERT_GT(gen.GetVelocityPhaseDuration(), 0.0);

  RMLPositionInputParameters in2(2);
  RMLPositionOutputParameters out2(2);
  EXPECT_EQ(gen.GetNextStateOfMotion(in2, &ok.out, ok.flags), -103);
  EXPECT_EQ(gen.GetVelocityPhaseDuration(), 0.0);  // no stale phase to sample
  EXPECT_EQ(gen.GetNextStateOfMotion(ok.in, &out2, ok.flags), -103);
  EXPECT_EQ(gen.GetNextStateOfMotion(ok.in, nullptr, ok.flags), -105);

  // A ramp that cannot be planned reports the velocity generator's error.
  ok.in.max_jerk[0] = 0.0;
  EXPECT_LT(gen.GetNextStateOfMotion(ok.in, &ok.out, ok.flags), 0);
  EXPECT_EQ(gen.GetVelocityPhaseDuration(), 0.0);
}

}  // namespace
