/*
 * Checks the position and velocity generators and their input and output records through their
 * public calls. Two fill helpers build valid inputs; a test then spoils or tunes some fields,
 * plans with GetNextStateOfMotion and compares the result code, the new state, the segments and
 * the samples taken at chosen times. GetNextStateOfMotionAtTime reads the stored result of an
 * earlier plan, so a successful plan has to come first. Expected values come from hand-computed
 * motions, from direct evaluation of the returned segments, or from marker numbers such as 42.0
 * that show whether an output was written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "motion_engine/rml/rml_generators.h"
#include "profile1d.h"
#include "profile_check.h"
#include "qel_test_support/counting_allocator.h"

namespace {

// Passed to the generators as their cycle time, so the new state after a plan is the motion
// evaluated at t = 0.001.
constexpr double kCycle = 0.001;

// A valid 3-DOF position input: DOF i moves from rest at 0 to 1 + i.
void FillPosition(RMLPositionInputParameters& in) {
  // Three DOFs get targets 1, 2 and 3. The override value, the minimum synchronisation time, the
  // position bounds and the alternative target velocities keep their constructed values, which the
  // validity check has to accept as they are.
  for (unsigned i = 0; i < in.dofs; ++i) {
    in.selection[i] = true;
    in.current_position[i] = 0.0;
    in.current_velocity[i] = 0.0;
    in.current_acceleration[i] = 0.0;
    in.target_position[i] = 1.0 + i;
    in.target_velocity[i] = 0.0;
    in.max_velocity[i] = 1.0;
    in.max_acceleration[i] = 1.0;
    in.max_jerk[i] = 1.0;
  }
}

// Both generators with their records, for n DOFs.
struct Kit {
  // Two tests unpack this struct with structured bindings, which follow declaration order.
  // Reordering the members would silently give the names in those tests to other objects, or stop
  // them compiling.
  explicit Kit(unsigned n) : pos(n, kCycle), vel(n, kCycle), in(n), out(n), vin(n), vout(n) {}
  TypeIVRMLPosition pos;
  TypeIVRMLVelocity vel;
  RMLPositionInputParameters in;
  RMLPositionOutputParameters out;
  RMLVelocityInputParameters vin;
  RMLVelocityOutputParameters vout;
};

// Starts DOF i at rest at position i, with target velocities 0.5, 1.0 and 1.5 for three DOFs.
// There is no target position and no velocity limit to fill in.
void FillVelocity(RMLVelocityInputParameters& in) {
  for (unsigned i = 0; i < in.dofs; ++i) {
    in.selection[i] = true;
    in.current_position[i] = 1.0 * i;
    in.current_velocity[i] = 0.0;
    in.current_acceleration[i] = 0.0;
    in.target_velocity[i] = 0.5 * (i + 1);
    in.max_acceleration[i] = 1.0;
    in.max_jerk[i] = 1.0;
  }
}

// Each check changes the source after the copy. Storage shared between the two objects would let
// that change show through in the copy.
TEST(Records, VectorsAndRecordsCopyByValue) {
  RMLDoubleVector v(3);
  EXPECT_EQ(v.GetVecDim(), 3u);
  EXPECT_EQ(v[2], 0.0);
  v[1] = 4.5;
  RMLDoubleVector w(3);
  w = v;
  v[1] = 0.0;
  EXPECT_EQ(w[1], 4.5);
  RMLBoolVector b(2);
  EXPECT_FALSE(b[0]);

  RMLPositionInputParameters in(2), copy(2);
  FillPosition(in);
  copy = in;
  // FillPosition gave DOF 1 the target 1.0 + 1 = 2.0, which is what the copy must still hold.
  in.target_position[1] = 99.0;
  EXPECT_EQ(copy.target_position[1], 2.0);

  RMLPositionOutputParameters out(2);
  out.polynomials[1].valid_count = 3;
  // This goes through the copy constructor, while the cases above use assignment.
  RMLPositionOutputParameters out_copy(out);
  out.polynomials[1].valid_count = 5;
  EXPECT_EQ(out_copy.polynomials[1].valid_count, 3);
}

// Other tests here pass a default-constructed flags object, so a changed default would also alter
// what those plans do.
TEST(Records, FlagDefaults) {
  RMLPositionFlags flags;
  EXPECT_EQ(flags.sync_behaviour, rml::kSyncPhaseIfPossible);
  EXPECT_EQ(flags.after_final_state, rml::kKeepTargetVelocity);
  EXPECT_FALSE(flags.keep_current_velocity_in_fallback);
}

// Bad input: the plan answers -100, the validity check the specific code.
TEST(Validation, PositionInputCodes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so the NaN and infinity
    // values are handed in as the second and third arguments.
    void (*spoil)(RMLPositionInputParameters&, double, double);
    int code;
  };
  const Row rows[] = {
      {"max acceleration 0", [](auto& in, double, double) { in.max_acceleration[1] = 0.0; }, rml::kErrorMaxAcceleration},
      {"max jerk -1", [](auto& in, double, double) { in.max_jerk[2] = -1.0; }, rml::kErrorMaxJerk},
      {"max velocity 0", [](auto& in, double, double) { in.max_velocity[0] = 0.0; }, rml::kErrorMaxVelocity},
      {"target speed above max", [](auto& in, double, double) { in.target_velocity[0] = -1.5; },
       rml::kErrorTargetVelocity},
      {"ratio 1e9", [](auto& in, double, double) { in.target_position[1] = 1e9; }, rml::kErrorValueRange},
      {"NaN position", [](auto& in, double n, double) { in.current_position[0] = n; }, rml::kErrorValueRange},
      {"NaN max velocity", [](auto& in, double n, double) { in.max_velocity[0] = n; }, rml::kErrorValueRange},
      {"NaN max acceleration", [](auto& in, double n, double) { in.max_acceleration[2] = n; }, rml::kErrorValueRange},
      {"+inf target", [](auto& in, double, double i) { in.target_position[2] = i; }, rml::kErrorValueRange},
      {"-inf jerk", [](auto& in, double, double i) { in.max_jerk[0] = -i; }, rml::kErrorValueRange},
      {"NaN in an unselected DOF",
       [](auto& in, double n, double) {
         // Clearing the selection exempts a DOF from the checks on its limits, but not from the
         // range check: a NaN in it still spoils the whole record.
         in.selection[1] = false;
         in.current_velocity[1] = n;
       },
       rml::kErrorValueRange},
      {"NaN override", [](auto& in, double n, double) { in.override_value = n; }, rml::kErrorValueRange},
      {"override 101", [](auto& in, double, double) { in.override_value = 101.0; }, rml::kErrorOverrideOutOfRange},
      {"override -1", [](auto& in, double, double) { in.override_value = -1.0; }, rml::kErrorOverrideOutOfRange},
      {"min sync time 1e11", [](auto& in, double, double) { in.min_sync_time = 1e11; }, rml::kErrorValueRange},
      {"+inf min sync time", [](auto& in, double, double i) { in.min_sync_time = i; }, rml::kErrorValueRange},
      {"NaN alternative target velocity", [](auto& in, double n, double) { in.alternative_target_velocity[2] = n; },
       rml::kErrorValueRange},
      {"-inf min position", [](auto& in, double, double i) { in.min_position[1] = -i; }, rml::kErrorValueRange},
      // A value out of range anywhere comes before a DOF's own code.
      {"NaN in a later DOF than a zero max acceleration",
       [](auto& in, double n, double) {
         // The zero in DOF 0 alone would give kErrorMaxAcceleration. The NaN sits in DOF 2, so the
         // range check has to cover the later DOFs before a limit code is returned.
         in.max_acceleration[0] = 0.0;
         in.current_acceleration[2] = n;
       },
       rml::kErrorValueRange},
      {"override 101 beside a negative jerk",
       [](auto& in, double, double) {
         // The jerk alone would give kErrorMaxJerk, so this row fixes the order: the override code
         // is reported ahead of a DOF's limit code.
         in.override_value = 101.0;
         in.max_jerk[0] = -1.0;
       },
       rml::kErrorOverrideOutOfRange},
      {"max position one element short", [](auto& in, double, double) { in.max_position = RMLDoubleVector(2); },
       rml::kErrorValueRange},
      {"selection one element short", [](auto& in, double, double) { in.selection = RMLBoolVector(2); },
       rml::kErrorValueRange},
  };
  TypeIVRMLPosition gen(3, kCycle);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RMLPositionInputParameters in(3);
    FillPosition(in);
    // Proves the record valid before it is spoilt, so the code found afterwards can come only from
    // the row's own change.
    ASSERT_EQ(in.ValidityCode(), 0);
    row.spoil(in, nan, inf);
    EXPECT_EQ(in.ValidityCode(), row.code);
    RMLPositionOutputParameters out(3);
    // A marker: if 42.0 is still there after the call, the generator did not write the output.
    out.new_position[0] = 42.0;
    EXPECT_EQ(gen.GetNextStateOfMotion(in, &out, RMLPositionFlags{}), rml::kErrorInvalidInput);
    // The fall-back state is written (checked in the synchronisation tests),
    // except from a record too short to read it from.
    if (in.selection.GetVecDim() == 3)
      EXPECT_NE(out.new_position[0], 42.0);
    else
      EXPECT_EQ(out.new_position[0], 42.0);
  }
}

// In an unselected DOF a zero acceleration limit and a target speed of 5.0 against a maximum of
// 1.0 are both ignored, though either would be refused in a selected one.
TEST(Validation, UnselectedDofsAreNotChecked) {
  RMLPositionInputParameters in(3);
  FillPosition(in);
  in.selection[1] = false;
  in.max_acceleration[1] = 0.0;
  in.target_velocity[1] = 5.0;
  EXPECT_EQ(in.ValidityCode(), 0);
  // The override range includes both of its ends: 100 and 0 pass here, while the table above has
  // 101 and -1 refused.
  in.override_value = 100.0;
  EXPECT_EQ(in.ValidityCode(), 0);
  in.override_value = 0.0;
  EXPECT_EQ(in.ValidityCode(), 0);
}

TEST(Validation, VelocityInputCodes) {
  RMLVelocityInputParameters in(3);
  FillVelocity(in);
  EXPECT_EQ(in.ValidityCode(), 0);
  in.target_velocity[0] = 1e6;  // no velocity limit in velocity mode
  EXPECT_EQ(in.ValidityCode(), 0);
  // The copy is renewed from the valid record before each new fault, so faults do not pile up and
  // hide one another.
  RMLVelocityInputParameters bad = in;
  bad.max_acceleration[1] = 0.0;
  EXPECT_EQ(bad.ValidityCode(), rml::kErrorMaxAcceleration);
  bad = in;
  bad.max_jerk[1] = -1.0;
  EXPECT_EQ(bad.ValidityCode(), rml::kErrorMaxJerk);
  bad = in;
  // 2e8 is out of range, while the target velocity of 1e6 already in this record is accepted.
  bad.current_velocity[2] = 2e8;
  EXPECT_EQ(bad.ValidityCode(), rml::kErrorValueRange);
  bad = in;
  bad.current_acceleration[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(bad.ValidityCode(), rml::kErrorValueRange);
  bad = in;
  bad.override_value = 101.0;
  EXPECT_EQ(bad.ValidityCode(), rml::kErrorOverrideOutOfRange);

  TypeIVRMLVelocity gen(3, kCycle);
  RMLVelocityOutputParameters out(3);
  // The record still carries the override of 101 from the last check. Resetting it leaves the zero
  // jerk as the only fault the generator can refuse.
  bad.override_value = 1.0;
  bad.max_jerk[0] = 0.0;
  EXPECT_EQ(gen.GetNextStateOfMotion(bad, &out, RMLVelocityFlags{}), rml::kErrorInvalidInput);
}

// A record whose vectors are shorter or longer than its DOF count, handed
// in where the last plan could continue: refused without reading past any
// vector. The position generator's fall-back state is written only where the
// vectors it reads fit; otherwise the output is left as it was.
TEST(Validation, VectorsOfAnotherLengthAreNotReadPastTheirEnd) {
  struct Row {
    const char* name;
    void (*spoil_position)(RMLPositionInputParameters&);
    void (*spoil_velocity)(RMLVelocityInputParameters&);
    // Concerns the position generator only. The velocity generator is expected to leave its output
    // alone in each row.
    bool falls_back;
  };
  // Only the row with a long target velocity falls back, so that vector is not needed for the
  // fall-back state. A wrong length in the current position, the maximum acceleration, the
  // selection or the alternative target velocity prevents it. A vector that is too long is refused
  // just like one that is too short.
  const Row rows[] = {
      {"current position short", [](auto& in) { in.current_position = RMLDoubleVector(2); },
       [](auto& in) { in.current_position = RMLDoubleVector(2); }, false},
      {"max acceleration long", [](auto& in) { in.max_acceleration = RMLDoubleVector(4); },
       [](auto& in) { in.max_acceleration = RMLDoubleVector(4); }, false},
      {"selection short", [](auto& in) { in.selection = RMLBoolVector(1); },
       [](auto& in) { in.selection = RMLBoolVector(1); }, false},
      {"target velocity long", [](auto& in) { in.target_velocity = RMLDoubleVector(5); },
       [](auto& in) { in.target_velocity = RMLDoubleVector(5); }, true},
      {"alternative target velocity short", [](auto& in) { in.alternative_target_velocity = RMLDoubleVector(2); },
       [](auto& in) { in.current_acceleration = RMLDoubleVector(2); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Kit k(3);
    FillPosition(k.in);
    FillVelocity(k.vin);
    // A successful plan must exist first; otherwise the spoilt call below could not reach the path
    // that continues an earlier motion.
    ASSERT_EQ(k.pos.GetNextStateOfMotion(k.in, &k.out, RMLPositionFlags{}), rml::kResultRunning);
    ASSERT_EQ(k.vel.GetNextStateOfMotion(k.vin, &k.vout, RMLVelocityFlags{}), rml::kResultRunning);
    // Fed back as a continuing caller would, then spoilt.
    for (unsigned i = 0; i < 3; ++i) {
      k.in.current_position[i] = k.out.new_position[i];
      k.in.current_velocity[i] = k.out.new_velocity[i];
      k.in.current_acceleration[i] = k.out.new_acceleration[i];
      k.vin.current_position[i] = k.vout.new_position[i];
      k.vin.current_velocity[i] = k.vout.new_velocity[i];
      k.vin.current_acceleration[i] = k.vout.new_acceleration[i];
    }
    row.spoil_position(k.in);
    row.spoil_velocity(k.vin);
    // Set after the feedback loop, which reads these outputs; setting the marker earlier would
    // feed 42.0 back in as the current position.
    k.out.new_position[0] = k.vout.new_position[0] = 42.0;
    EXPECT_EQ(k.pos.GetNextStateOfMotion(k.in, &k.out, RMLPositionFlags{}, false), rml::kErrorInvalidInput);
    EXPECT_EQ(k.vel.GetNextStateOfMotion(k.vin, &k.vout, RMLVelocityFlags{}), rml::kErrorInvalidInput);
    // Compares two truth values: whether the marker was overwritten, and whether the row expects
    // it to be.
    EXPECT_EQ(k.out.new_position[0] != 42.0, row.falls_back);
    EXPECT_EQ(k.vout.new_position[0], 42.0);
  }
}

TEST(Generators, DofCountNullOutputAndSampleTime) {
  TypeIVRMLPosition gen(3, kCycle);
  RMLPositionInputParameters in(3), in2(2);
  FillPosition(in);
  // The smaller record is valid in itself, so its DOF count is the only thing wrong in the next
  // call.
  FillPosition(in2);
  RMLPositionOutputParameters out(3), out2(2);
  // Shows that a call refused for its DOF count leaves the output untouched.
  out2.new_position[0] = 7.0;
  EXPECT_EQ(gen.GetNextStateOfMotion(in2, &out, RMLPositionFlags{}), rml::kErrorDofCountMismatch);
  EXPECT_EQ(gen.GetNextStateOfMotion(in, &out2, RMLPositionFlags{}), rml::kErrorDofCountMismatch);
  EXPECT_EQ(out2.new_position[0], 7.0);
  EXPECT_EQ(gen.GetNextStateOfMotion(in, nullptr, RMLPositionFlags{}), rml::kErrorNullOutput);
  // Sampling before any plan.
  EXPECT_EQ(gen.GetNextStateOfMotionAtTime(0.5, &out), rml::kErrorInvalidInput);
  // The first successful plan of this generator. From here on a sampling error is due to the time
  // or the output argument, not to a missing plan.
  ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, RMLPositionFlags{}), rml::kResultRunning);
  // There is no tolerance below zero: even -1e-9 is refused.
  EXPECT_EQ(gen.GetNextStateOfMotionAtTime(-1e-9, &out), rml::kErrorSampleTimeOutOfRange);
  EXPECT_EQ(gen.GetNextStateOfMotionAtTime(std::numeric_limits<double>::quiet_NaN(), &out),
            rml::kErrorSampleTimeOutOfRange);
  EXPECT_EQ(gen.GetNextStateOfMotionAtTime(std::numeric_limits<double>::infinity(), &out),
            rml::kErrorSampleTimeOutOfRange);
  EXPECT_EQ(gen.GetNextStateOfMotionAtTime(0.5, nullptr), rml::kErrorNullOutput);
  EXPECT_EQ(gen.GetNextStateOfMotionAtTime(0.5, &out2), rml::kErrorDofCountMismatch);

  // The constructor takes a zero cycle time without complaint; the error appears only when a plan
  // is requested.
  TypeIVRMLPosition bad_cycle(3, 0.0);
  EXPECT_EQ(bad_cycle.GetNextStateOfMotion(in, &out, RMLPositionFlags{}), rml::kErrorSampleTimeOutOfRange);

  TypeIVRMLVelocity vel(3, kCycle);
  RMLVelocityInputParameters vin(3);
  FillVelocity(vin);
  RMLVelocityOutputParameters vout(3), vout2(2);
  EXPECT_EQ(vel.GetNextStateOfMotion(vin, nullptr, RMLVelocityFlags{}), rml::kErrorNullOutput);
  EXPECT_EQ(vel.GetNextStateOfMotion(vin, &vout2, RMLVelocityFlags{}), rml::kErrorDofCountMismatch);
  // Both planning calls above were refused, yet the negative time is what gets reported here.
  EXPECT_EQ(vel.GetNextStateOfMotionAtTime(-1.0, &vout), rml::kErrorSampleTimeOutOfRange);
}

// DOF 0 starts in motion and ends moving backwards, DOF 1 is unselected but has a velocity, and
// DOF 2 ends exactly at the velocity limit. The same plan is then checked through the output
// record, the segments and the sampling call.
TEST(Generators, PositionOutputMatchesTheSegmentsAndTheSamples) {
  TypeIVRMLPosition gen(3, kCycle);
  RMLPositionInputParameters in(3);
  FillPosition(in);
  in.current_velocity[0] = 0.4;
  in.current_acceleration[0] = -0.3;
  in.target_velocity[0] = -0.5;
  in.target_velocity[2] = 1.0;
  in.selection[1] = false;
  in.current_position[1] = 3.0;
  in.current_velocity[1] = 0.7;
  RMLPositionOutputParameters out(3);
  RMLPositionFlags flags;
  flags.extremum_states = true;
  ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, flags), rml::kResultRunning);
  EXPECT_TRUE(out.new_calculation);
  // Unselected DOF: unchanged, no time, no segment.
  EXPECT_EQ(out.new_position[1], 3.0);
  // With velocity 0.7 a moving DOF would reach about 3.0007 after one cycle. An unselected DOF
  // keeps its input position, and both extrema equal it.
  EXPECT_EQ(out.min_extremum_position[1], 3.0);
  EXPECT_EQ(out.max_extremum_position[1], 3.0);
  EXPECT_EQ(out.new_velocity[1], 0.7);
  EXPECT_EQ(out.execution_times[1], 0.0);
  EXPECT_EQ(out.polynomials[1].valid_count, 0);
  // The strict comparison below keeps the lower index when two times are equal, so the generator
  // is expected to break ties the same way.
  unsigned greatest = 0;
  for (unsigned i : {0u, 2u}) {
    const auto& seg = out.polynomials[i];
    // The output must hold its own copy of the segments, not refer to those inside the generator.
    EXPECT_EQ(&gen.GetPolynomials(i) != &seg, true);
    EXPECT_EQ(seg.valid_count, gen.GetPolynomials(i).valid_count);
    EXPECT_DOUBLE_EQ(rml::core::MotionEndTime(seg), out.execution_times[i]);
    if (out.execution_times[i] > out.execution_times[greatest]) greatest = i;
    const rml::test::Case1D c{in.current_position[i], in.current_velocity[i], in.current_acceleration[i],
                              in.target_position[i],  in.target_velocity[i],  in.max_velocity[i],
                              in.max_acceleration[i], in.max_jerk[i]};
    rml::test::VerifyProfile(c, seg, out.execution_times[i], true, 5000);
    // Compared for exact equality, so the generator has to evaluate the segments just as Sample
    // does; a differently rounded formula would fail.
    const rml::core::State1D first = rml::core::Sample(seg, kCycle);
    EXPECT_EQ(out.new_position[i], first.position);
    EXPECT_EQ(out.new_velocity[i], first.velocity);
    EXPECT_EQ(out.new_acceleration[i], first.acceleration);
    double lo, hi;
    rml::core::Extrema(seg, &lo, &hi);
    EXPECT_EQ(out.min_extremum_position[i], lo);
    EXPECT_EQ(out.max_extremum_position[i], hi);
  }
  EXPECT_EQ(out.greatest_time_dof, greatest);
  // The segments and the sampling at a given time agree everywhere, also
  // beyond the end.
  const double T = out.execution_times[greatest];
  RMLPositionOutputParameters at(3);
  for (int k = 0; k <= 200; ++k) {
    // Runs in 201 steps from 0 to half a time unit past the slowest DOF's end, which covers the
    // extrapolated part as well.
    const double t = (T + 0.5) * k / 200;
    const int r = gen.GetNextStateOfMotionAtTime(t, &at);
    // The end instant itself already counts as final, hence >= and not >.
    EXPECT_EQ(r, t >= T ? rml::kResultFinalStateReached : rml::kResultRunning);
    for (unsigned i : {0u, 2u}) {
      const rml::core::State1D s = rml::core::Sample(out.polynomials[i], t);
      EXPECT_EQ(at.new_position[i], s.position);
      EXPECT_EQ(at.new_velocity[i], s.velocity);
    }
    EXPECT_EQ(at.new_position[1], 3.0);
  }
  // Without the flag a new plan leaves the extremum positions alone.
  TypeIVRMLPosition plain(3, kCycle);
  RMLPositionOutputParameters untouched(3);
  // Marker values that the plan without extremum_states must leave in place, for selected and
  // unselected DOFs alike.
  for (unsigned i = 0; i < 3; ++i) untouched.min_extremum_position[i] = untouched.max_extremum_position[i] = -7.0;
  ASSERT_EQ(plain.GetNextStateOfMotion(in, &untouched, RMLPositionFlags{}), rml::kResultRunning);
  EXPECT_EQ(untouched.polynomials[0].valid_count, out.polynomials[0].valid_count);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(untouched.min_extremum_position[i], -7.0);
    EXPECT_EQ(untouched.max_extremum_position[i], -7.0);
  }
}

TEST(Generators, FinalStateWithinTheCycleAndAlreadyAtTarget) {
  TypeIVRMLPosition gen(1, kCycle);
  RMLPositionInputParameters in(1);
  FillPosition(in);
  in.target_position[0] = 0.0;
  RMLPositionOutputParameters out(1);
  EXPECT_EQ(gen.GetNextStateOfMotion(in, &out, RMLPositionFlags{}), rml::kResultFinalStateReached);
  EXPECT_EQ(out.execution_times[0], 0.0);
  // A selected DOF already at its target still gets one segment, unlike an unselected DOF, which
  // has none.
  EXPECT_EQ(out.polynomials[0].valid_count, 1);
  EXPECT_EQ(out.new_position[0], 0.0);
  // A move shorter than one cycle ends within it.
  in.target_position[0] = 1e-12;
  // With jerk 1, a rest-to-rest move over d = 1e-12 has four jerk phases' worth of time t with 2 *
  // t^3 = d. That gives t of about 7.9e-5 and a total of about 0.00032, well inside the 0.001
  // cycle.
  EXPECT_EQ(gen.GetNextStateOfMotion(in, &out, RMLPositionFlags{}), rml::kResultFinalStateReached);
  EXPECT_LE(out.execution_times[0], kCycle);
  EXPECT_EQ(out.new_position[0], 1e-12);
  // Moving at the target velocity, through the target: continues at it.
  in.target_position[0] = 0.0;
  in.target_velocity[0] = 0.5;
  in.current_velocity[0] = 0.5;
  // The motion goes on at the target velocity after arrival, so one cycle later the position is
  // 0.5 * 0.001 = 0.0005 and not the target 0.
  EXPECT_EQ(gen.GetNextStateOfMotion(in, &out, RMLPositionFlags{}), rml::kResultFinalStateReached);
  EXPECT_DOUBLE_EQ(out.new_position[0], 0.5 * kCycle);
  // Nothing selected: final state with the input state.
  in.selection[0] = false;
  // The velocity is still 0.5, but an unselected DOF is not advanced, so the position stays at
  // 0.0.
  EXPECT_EQ(gen.GetNextStateOfMotion(in, &out, RMLPositionFlags{}), rml::kResultFinalStateReached);
  EXPECT_EQ(out.new_position[0], 0.0);
}

TEST(Generators, VelocityModeThreeIndependentDofs) {
  TypeIVRMLVelocity gen(3, kCycle);
  RMLVelocityInputParameters in(3);
  FillVelocity(in);
  in.current_acceleration[1] = 0.6;   // inside the limit
  in.current_acceleration[2] = -2.5;  // beyond the limit
  in.target_velocity[0] = 2.0;
  RMLVelocityOutputParameters out(3);
  RMLVelocityFlags independent;
  // DOF 2 needs 2.5 just to bring its acceleration of -2.5 back to zero and loses 3.125 of
  // velocity meanwhile, so it finishes well after DOF 0. Synchronisation could stretch DOF 0 to
  // match and upset the time expected below.
  independent.sync_behaviour = rml::kSyncNone;
  ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, independent), rml::kResultRunning);
  // From rest to velocity 2 with both limits at 1, the acceleration rises for 1, holds for 1 and
  // falls for 1. The velocity gains are 0.5 + 1 + 0.5 = 2, and the mean velocity of 1 over a time
  // of 3 gives position 3.
  EXPECT_NEAR(out.execution_times[0], 3.0, 1e-9);
  EXPECT_NEAR(out.target_reached_position[0], 3.0, 1e-9);
  for (unsigned i = 0; i < 3; ++i) {
    // Velocity mode has no target position and no velocity limit, so zeros fill those places and
    // the fourth argument of VerifyProfile is false, where the position test passes true.
    const rml::test::Case1D c{in.current_position[i], in.current_velocity[i], in.current_acceleration[i], 0.0,
                              in.target_velocity[i],  0.0,
                              in.max_acceleration[i], in.max_jerk[i]};
    rml::test::VerifyProfile(c, out.polynomials[i], out.execution_times[i], false, 5000);
    const rml::core::State1D end = rml::core::Sample(out.polynomials[i], out.execution_times[i]);
    EXPECT_NEAR(out.target_reached_position[i], end.position, 1e-9);
  }
  RMLVelocityOutputParameters at(3);
  EXPECT_EQ(gen.GetNextStateOfMotionAtTime(out.execution_times[out.greatest_time_dof] + 1.0, &at),
            rml::kResultFinalStateReached);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(at.new_velocity[i], in.target_velocity[i]);
    // Each DOF coasts at its target velocity from its own end time, not from the common one. DOF 0
    // stops accelerating at time 3 and position 3, so at a later time t it is at 3 + 2 * (t - 3).
    EXPECT_NEAR(at.new_position[i],
                out.target_reached_position[i] +
                    in.target_velocity[i] * (out.execution_times[out.greatest_time_dof] + 1.0 - out.execution_times[i]),
                1e-9);
  }
}

// Extreme but valid inputs (value ratios up to the accepted 1e8, tiny and
// huge limits, target speed at the limit, out-of-limit starts): every plan
// succeeds with finite output.
TEST(Generators, ExtremeValidInputsGiveFiniteOutput) {
  // The fixed seed repeats the same cases on each run of one build, so the case number in a
  // failure message can be found again. Another standard library may draw different values.
  std::mt19937_64 rng(99);
  // Spreads the draws evenly over the exponent, so tiny values come up as often as large ones.
  // Both bounds must be above zero because of the logarithm.
  auto log_uniform = [&](double lo, double hi) {
    return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng));
  };
  auto sign = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) ? 1.0 : -1.0; };
  Kit kit(1);
  auto& [pos, vel, in, out, vin, vout] = kit;
#if defined(__arm__)
  const int count = 2000;
#else
  const int count = 20000;
#endif
  for (int k = 0; k < count; ++k) {
    const double base = log_uniform(1e-4, 1e4);
    in.selection[0] = true;
    in.max_velocity[0] = base * log_uniform(1.0, 1e4);
    in.max_acceleration[0] = base * log_uniform(1.0, 1e4);
    in.max_jerk[0] = base * log_uniform(1.0, 1e4);
    // Each limit is at least base, so no start or target value exceeds 9e7 times the smallest
    // limit, which stays under the accepted ratio of 1e8.
    const double range = base * 9e7;
    in.current_position[0] = sign() * log_uniform(1e-12, 1.0) * range;
    in.target_position[0] = sign() * log_uniform(1e-12, 1.0) * range;
    // Factors up to 3 put many starts beyond the velocity limit; the acceleration below is treated
    // the same way.
    in.current_velocity[0] = sign() * std::min(range, in.max_velocity[0] * log_uniform(1e-6, 3.0));
    in.current_acceleration[0] = sign() * std::min(range, in.max_acceleration[0] * log_uniform(1e-6, 3.0));
    // Each fifth case sets the target speed exactly at the limit, a boundary that random factors
    // would hardly ever hit.
    in.target_velocity[0] = k % 5 == 0 ? sign() * in.max_velocity[0] : sign() * in.max_velocity[0] * log_uniform(1e-6, 1.0);
    ASSERT_EQ(in.ValidityCode(), 0);
    const int r = pos.GetNextStateOfMotion(in, &out, RMLPositionFlags{});
    // A plan that would take too long is an accepted answer for a valid input; its output is then
    // not examined.
    ASSERT_TRUE(r == rml::kResultRunning || r == rml::kResultFinalStateReached || r == rml::kErrorExecutionTimeTooBig)
        << r << " case " << k;
    if (r >= 0) {
      ASSERT_TRUE(std::isfinite(out.new_position[0]) && std::isfinite(out.new_velocity[0]) &&
                  std::isfinite(out.new_acceleration[0]) && std::isfinite(out.execution_times[0]) &&
                  std::isfinite(out.min_extremum_position[0]) && std::isfinite(out.max_extremum_position[0]))
          << "case " << k;
      const rml::core::State1D end = rml::core::Sample(out.polynomials[0], out.execution_times[0]);
      // The tolerance grows with the distances involved, because rounding error does too. With
      // base 1 the range is 9e7, so the allowed error is at least 90.
      ASSERT_NEAR(end.position, in.target_position[0], 1e-6 * (range + in.max_velocity[0] * out.execution_times[0]))
          << rml::test::Describe({in.current_position[0], in.current_velocity[0], in.current_acceleration[0],
                                  in.target_position[0], in.target_velocity[0], in.max_velocity[0],
                                  in.max_acceleration[0], in.max_jerk[0]});
    }
    vin.selection[0] = true;
    vin.current_position[0] = in.current_position[0];
    vin.current_velocity[0] = in.current_velocity[0];
    vin.current_acceleration[0] = in.current_acceleration[0];
    vin.target_velocity[0] = in.target_velocity[0];
    vin.max_acceleration[0] = in.max_acceleration[0];
    vin.max_jerk[0] = in.max_jerk[0];
    const int rv = vel.GetNextStateOfMotion(vin, &vout, RMLVelocityFlags{});
    // The same start state has to succeed in velocity mode without exception; an overlong
    // execution time is not excused here.
    ASSERT_GE(rv, 0);
    ASSERT_TRUE(std::isfinite(vout.new_position[0]) && std::isfinite(vout.target_reached_position[0]));
  }
}

// The generators and records are built and filled before counting begins, so only planning and
// sampling fall within the counted stretch.
TEST(Generators, PlanningAndSamplingDoNotAllocate) {
  Kit kit(3);
  auto& [pos, vel, in, out, vin, vout] = kit;
  FillPosition(in);
  FillVelocity(vin);
  // Puts DOF 1 above its velocity limit and DOF 2 beyond its acceleration limit, so the count also
  // covers planning from starts outside the limits.
  in.current_velocity[1] = 2.0;
  in.current_acceleration[2] = -3.0;
  const std::size_t before = qel_test::AllocationCount();
  int results = 0;
  for (int k = 0; k < 50; ++k) {
    // The target moves from 0 to 4.9 over the loop, so consecutive plans do not see the same
    // input.
    in.target_position[0] = 0.1 * k;
    results += pos.GetNextStateOfMotion(in, &out, RMLPositionFlags{});
    results += pos.GetNextStateOfMotionAtTime(0.01 * k, &out);
    results += vel.GetNextStateOfMotion(vin, &vout, RMLVelocityFlags{});
    results += vel.GetNextStateOfMotionAtTime(0.01 * k, &vout);
  }
  // Checked after the loop, with the results merely summed inside it, because an assertion within
  // the loop might allocate and disturb the count.
  EXPECT_EQ(qel_test::AllocationCount() - before, 0u);
  EXPECT_GE(results, 0);
}

}  // namespace
