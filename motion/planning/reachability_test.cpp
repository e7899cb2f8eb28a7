/*
 * Tests the planning of straight moves from the generator set up to the final verdict. The
 * overshoot test runs first on hand-written velocity segments, whose signs can be worked out on
 * paper; the range search is then compared with plans from a separate generator. The deviation
 * check joins the overshoot test with a check of the position span, and its findings feed the
 * message report. Allocation counts, yield counts and the message ring outlive a single test, so
 * the tests compare with a value taken beforehand or drain the ring first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host_os/qel_osal.h"
#include "message_ring/message_ring.h"
#include "motion_engine/planning/rml_reachability.h"

namespace {

using Spec = RMLVelocityRangeCalculator::OvershootingSpec;
using Calc = RMLVelocityRangeCalculator;

// ---- Generator set ----

TEST(ReflexxesHelper, CreateGivesThreeDofsAndTheDefaultFlags) {
  tagAxoReflexxesHelper set{};
  ASSERT_EQ(RML_CreateReflexxesHelper(&set, 0.002), 0u);
  EXPECT_EQ(set.cycleTime, 0.002);
  EXPECT_EQ(set.dofs, 3);
  ASSERT_NE(set.kit, nullptr);
  EXPECT_EQ(set.kit->GetNumberOfDOFs(), 3u);
  EXPECT_EQ(set.kit->GetCycleTime(), 0.002);
  EXPECT_EQ(set.flags.sync_behaviour, rml::kSyncTimeOnly);
  EXPECT_EQ(set.flags.positional_limits_behaviour, 0);
  EXPECT_TRUE(set.flags.extremum_states);
  EXPECT_EQ(set.flags.after_final_state, 0);
  EXPECT_EQ(set.flags.further_flag, 1);
  EXPECT_FALSE(set.flags.keep_current_velocity_in_fallback);
  ASSERT_NE(set.input, nullptr);
  ASSERT_NE(set.output, nullptr);
  EXPECT_EQ(set.input->dofs, 3u);
  EXPECT_EQ(set.output->dofs, 3u);
  EXPECT_EQ(set.input->override_value, 1.0);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(set.input->current_position[i], 0.0);
    EXPECT_EQ(set.input->target_position[i], 0.0);
    EXPECT_EQ(set.input->max_velocity[i], 0.0);
  }
  // The corner optimizer is not part of what creation sets up; the pointer stays null from the
  // value initialization above.
  EXPECT_EQ(set.cornerOptimizer, nullptr);
  RML_FreeReflexxesHelper(&set);
  EXPECT_EQ(set.kit, nullptr);
  RML_FreeReflexxesHelper(&set);  // a second free finds nothing to free
  RML_FreeReflexxesHelper(nullptr);
}

TEST(ReflexxesHelper, EveryFailedAllocationGives258AndHoldsNothing) {
  // The count is taken before the loop because other code may already hold allocations. A failed
  // creation has to come back to exactly this number, which also shows that the parts allocated
  // before the failure were released.
  const int64_t live = QelOsalTestLiveAllocations();
  // Skipping 0, 1 and 2 allocations makes the first, second and third one fail in turn, so the
  // cleanup is run with nothing, one part and two parts already held.
  for (uint32_t skip = 0; skip < 3; ++skip) {
    tagAxoReflexxesHelper set{};
    QelOsalTestFailAllocationAfter(skip);
    EXPECT_EQ(RML_CreateReflexxesHelper(&set, 0.001), 258u) << "allocation " << skip;
    // Clears the request for failures, so that none is left over for an allocation made later in
    // the test.
    QelOsalTestFailNextAllocations(0);
    EXPECT_EQ(set.kit, nullptr);
    EXPECT_EQ(set.input, nullptr);
    EXPECT_EQ(set.output, nullptr);
    EXPECT_EQ(QelOsalTestLiveAllocations(), live);
  }
  tagAxoReflexxesHelper set{};
  QelOsalTestFailNextAllocations(3);
  EXPECT_EQ(RML_CreateReflexxesHelper(&set, 0.001), 258u);
  QelOsalTestFailNextAllocations(0);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
  // A null set gives the same code as a failed allocation, so a caller can't tell the two apart by
  // the result.
  EXPECT_EQ(RML_CreateReflexxesHelper(nullptr, 0.001), 258u);
}

// ---- Overshoot test on hand-built segment records ----

// A velocity segment in its own time: v(tau) = v0 + a*tau + h*tau^2 for the duration.
struct Seg {
  double v0, a, h, duration;
};

// Input and output records filled by hand in place of a generator run. SetDof writes what the
// overshoot test reads for one DOF, and the other DOFs keep the values their constructors gave
// them.
struct Records {
  RMLPositionInputParameters in;
  RMLPositionOutputParameters out;
  explicit Records(unsigned dofs) : in(dofs), out(dofs) {}

  void SetDof(unsigned d, double p0, double v0, double pT, double vT, const std::vector<Seg>& segs) {
    in.current_position[d] = p0;
    in.current_velocity[d] = v0;
    // An arbitrary value that no segment produces: finding 0.25 in the result shows that it was
    // copied from the input record.
    in.current_acceleration[d] = 0.25;
    in.target_position[d] = pT;
    in.target_velocity[d] = vT;
    // The margins below and above differ, 1.5 against 2.5, so a mix-up of the two extrema would
    // show in the comparisons.
    out.min_extremum_position[d] = std::min(p0, pT) - 1.5;
    out.max_extremum_position[d] = std::max(p0, pT) + 2.5;
    TypeIVRMLMath::MotionPolynomials& m = out.polynomials[d];
    m.valid_count = static_cast<int32_t>(segs.size());
    double t = 0.0;
    // Coefficients stay in the segment's own time, while its start and end are stored as times
    // from the start of motion. Durations 1, 4, 1, 1 give starts 0, 1, 5, 6 and end times 1, 5, 6,
    // 7. The second bound keeps the writes inside the 14 segments of the arrays, whatever the
    // length of the list.
    for (size_t i = 0; i < segs.size() && i < 14; ++i) {
      m.velocity[i] = {{segs[i].v0, segs[i].a, segs[i].h, 0.0}, t, 2};
      t += segs[i].duration;
      m.end_times[i] = t;
    }
  }
};

// Rest to rest from 0 to 10.
const std::vector<Seg> kRiseAndFall = {{0, 2, 0, 1}, {2, 0, 0, 4}, {2, -2, 0, 1}, {0, 0, 0, 1}};

// One motion with its expected verdict. The excess counts sign changes of the velocity beyond
// those a direct approach needs: rising to 2 and falling to 0 has none, while dipping to -1 before
// rising to 2 has one. Turning from 2 to -1 is no excess either when the target velocity itself is
// -1.
struct OvershootCase {
  const char* name;
  double p0, v0, pT, vT;
  std::vector<Seg> segs;
  bool overshoot;
  int excess;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages; without it the struct would appear as raw bytes.
void PrintTo(const OvershootCase& c, std::ostream* os) { *os << c.name; }

class OvershootTable : public ::testing::TestWithParam<OvershootCase> {};

TEST_P(OvershootTable, CountsSignChangesBeyondTheStraightApproach) {
  const OvershootCase& c = GetParam();
  Records r(1);
  r.SetDof(0, c.p0, c.v0, c.pT, c.vT, c.segs);
  Spec spec;
  // Filled with a pattern first, so that a field the call leaves unwritten can't pass as zero. The
  // branch without an overshoot relies on this: its zeros must have been written by the call.
  std::memset(&spec, 0x55, sizeof spec);
  EXPECT_EQ(Calc::CheckWhetherAnOvershootingWillHappen(r.in, r.out, 0, &spec), c.overshoot);
  // The record is optional: without it the verdict has to be the same.
  EXPECT_EQ(Calc::CheckWhetherAnOvershootingWillHappen(r.in, r.out, 0, nullptr), c.overshoot);
  // The excess and the initial sign are reported with either verdict, unlike the positions and
  // velocities below, which are filled in just for an overshoot.
  EXPECT_EQ(spec.signChanges, c.excess);
  EXPECT_EQ(spec.initialVelocitySign, Calc::GetSign(c.v0));
  if (c.overshoot) {
    EXPECT_EQ(spec.dof, 0);
    EXPECT_EQ(spec.currentPosition, c.p0);
    EXPECT_EQ(spec.currentVelocity, c.v0);
    EXPECT_EQ(spec.currentAcceleration, 0.25);
    EXPECT_EQ(spec.targetPosition, c.pT);
    EXPECT_EQ(spec.targetVelocity, c.vT);
    EXPECT_EQ(spec.minExtremumPosition, std::min(c.p0, c.pT) - 1.5);
    EXPECT_EQ(spec.maxExtremumPosition, std::max(c.p0, c.pT) + 2.5);
  } else {
    EXPECT_EQ(spec.dof, 0);
    EXPECT_EQ(spec.currentPosition, 0.0);
    EXPECT_EQ(spec.targetVelocity, 0.0);
    EXPECT_EQ(spec.maxExtremumPosition, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OvershootTable,
    ::testing::Values(
        OvershootCase{"rise_and_fall", 0, 0, 10, 0, kRiseAndFall, false, 0},
        OvershootCase{"dip_below_zero", 0, 0, 10, 0, {{0, -1, 0, 1}, {-1, 3, 0, 1}, {2, -2, 0, 1}, {0, 0, 0, 1}},
                      true, 1},
        OvershootCase{"through_zero_to_minus_one", 0, 0, 10, -1, {{0, 2, 0, 1}, {2, -3, 0, 1}, {-1, 0, 0, 1}},
                      false, 0},
        OvershootCase{"at_target_moves_away", 5, 0, 5 + 1e-7, 0, {{0, 1, 0, 1}, {1, -1, 0, 1}, {0, 0, 0, 1}}, true, 2},
        OvershootCase{"at_target_stays", 5, 0, 5, 0, {{0, 0, 0, 1}}, false, 0},
        // Each segment's coefficients run in its own time: evaluated at the
        // end time from the start of motion, the second and third segments
        // would read -1 and report an overshoot that is not there.
        OvershootCase{"local_time", 0, 0, 10, 0, {{0, 2, 0, 1}, {2, -1.5, 0, 1}, {0.5, -0.5, 0, 1}, {0, 0, 0, 1}},
                      false, 0},
        // The reverse: a real dip at the end of the braking segment
        // (-1.375) that the end time from the start (5.5, giving +0.625) would hide.
        OvershootCase{"local_time_dip", 0, 0, 10, 0, {{0, 2, 0, 1}, {2, 0, 0, 3}, {2, -3, 0.5, 1.5}, {0, 0, 0, 1}},
                      true, 1},
        // Under constant jerk the velocity turns back and forward again
        // inside one segment (-1.25 at tau 1.5), with both ends positive.
        OvershootCase{"reversal_inside_a_segment", 0, 1, 10, 1, {{1, -3, 1, 3}, {1, 0, 0, 1}}, true, 2},
        OvershootCase{"slowing_inside_a_segment", 0, 1, 10, 1, {{1, -1, 0.5, 2}, {1, 0, 0, 1}}, false, 0},
        OvershootCase{"no_segment", 0, 0, 10, 0, {}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Overshoot, SegmentSignsAreRecordedForTheFirst14) {
  Records r(1);
  r.SetDof(0, 0, 0, 10, 0, {{0, 2, 0, 1}, {2, -3, 0, 1}, {-1, 2, 0, 1}, {1, -1, 0, 1}});
  Spec spec{};
  EXPECT_TRUE(Calc::CheckWhetherAnOvershootingWillHappen(r.in, r.out, 0, &spec));
  EXPECT_EQ(spec.signChanges, 2);
  // Signs are those at the end of the segments, where the velocity is 2, -1, 1 and 0. Taken at the
  // starts (0, 2, -1, 1) they would read 0, 1, -1, 1 instead.
  const int expected[4] = {1, -1, 1, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(spec.segmentVelocitySigns[i], expected[i]) << i;
}

TEST(Overshoot, OutOfRangeIndexTakesTheGreatestTimeDof) {
  Records r(2);
  r.SetDof(0, 0, 0, 10, 0, kRiseAndFall);
  r.SetDof(1, 0, 0, 10, 0, {{0, -1, 0, 1}, {-1, 3, 0, 1}, {2, -2, 0, 1}, {0, 0, 0, 1}});
  // DOF 0 approaches directly and DOF 1 dips first, so the verdict alone tells which of them was
  // examined. The index 2 is the first one past the two DOFs.
  r.out.greatest_time_dof = 1;
  Spec spec{};
  EXPECT_FALSE(Calc::CheckWhetherAnOvershootingWillHappen(r.in, r.out, 0, &spec));
  for (int32_t d : {-1, 2, 1000}) {
    EXPECT_TRUE(Calc::CheckWhetherAnOvershootingWillHappen(r.in, r.out, d, &spec)) << d;
    EXPECT_EQ(spec.dof, 1);
  }
}

TEST(Overshoot, SegmentCountsOutsideTheArraysAreClamped) {
  Records r(1);
  std::vector<Seg> many(14, Seg{1, 0, 0, 1});
  // Thirteen segments run at velocity 1 and the last rests at 0, so a sign of 0 at index 13 shows
  // that the final array element was still evaluated after the count of 1000 was cut down.
  many.back() = {0, 0, 0, 1};
  r.SetDof(0, 0, 0, 10, 0, many);
  Spec spec{};
  r.out.polynomials[0].valid_count = 1000;
  EXPECT_FALSE(Calc::CheckWhetherAnOvershootingWillHappen(r.in, r.out, 0, &spec));
  EXPECT_EQ(spec.segmentVelocitySigns[13], 0);
  // A negative count is taken as no segments at all, which can't overshoot.
  r.out.polynomials[0].valid_count = -5;
  EXPECT_FALSE(Calc::CheckWhetherAnOvershootingWillHappen(r.in, r.out, 0, &spec));
}

// ---- Helpers of the calculator ----

TEST(VelocityRangeCalculator, SignPrecisionAndVectors) {
  struct {
    double v;
    int sign;
  } const signs[] = {{1e-6, 1}, {-1e-6, -1}, {0.99e-6, 0}, {-0.99e-6, 0}, {0.0, 0}, {5.0, 1}, {-5.0, -1}};
  for (const auto& s : signs) EXPECT_EQ(Calc::GetSign(s.v), s.sign) << s.v;

  Calc calc(3u);
  EXPECT_EQ(calc.GetPrecision(), 0.1);
  // Zero and negative values are refused and leave the old precision in force. A positive value
  // that is too small is accepted but raised: 1e-12 becomes 1e-10.
  EXPECT_EQ(calc.SetPrecision(-1.0), -1);
  EXPECT_EQ(calc.SetPrecision(0.0), -1);
  EXPECT_EQ(calc.GetPrecision(), 0.1);
  EXPECT_EQ(calc.SetPrecision(1e-12), 0);
  EXPECT_EQ(calc.GetPrecision(), 1e-10);
  EXPECT_EQ(calc.SetPrecision(0.5), 0);
  EXPECT_EQ(calc.GetPrecision(), 0.5);

  RMLDoubleVector v(3);
  v[0] = 3;
  v[1] = 4;
  EXPECT_DOUBLE_EQ(Calc::GetVectorLength(v), 5.0);
  // An empty vector has length 0 and is not an error.
  EXPECT_EQ(Calc::GetVectorLength(RMLDoubleVector(0)), 0.0);
  RMLDoubleVector scaled(3);
  Calc::SetTargetVelocityVector(v, 2.0, &scaled);
  EXPECT_EQ(scaled[0], 6.0);
  EXPECT_EQ(scaled[1], 8.0);
  // Coefficients come in rising order with the time last: 1 + 2 * 2 + 3 * 4 = 17.
  EXPECT_DOUBLE_EQ(Calc::ComputeVelocityFromPolynomial(1, 2, 3, 2), 17.0);
}

// ---- Velocity range search with the generator ----

struct RangeInput {
  RMLDoubleVector p{3}, v{3}, a{3}, vmax{3}, amax{3}, jmax{3}, target{3}, dir{3}, lo{3}, hi{3};
  RangeInput() {
    vmax.Set(1.0);
    amax.Set(1.0);
    jmax.Set(1.0);
  }
  // The default index -1 names no DOF. It is used for the refused inputs, where no range comes
  // out; the searches that succeed name DOF 0.
  int Run(Calc& calc, int32_t dof = -1) {
    return calc.ComputeVelocityRange(p, v, a, vmax, amax, jmax, target, dir, nullptr, dof, &lo, &hi);
  }
};

// True when planning with target velocity dir * w overshoots on the DOF.
bool Overshoots(const RangeInput& r, double w, int32_t dof) {
  // Plans afresh with its own generator instead of asking the calculator, so the bounds of the
  // search are checked by something other than the search itself.
  ReflexxesAPI kit(3, 0.001, 0, 2.0);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3);
  RMLPositionFlags flags;
  // The overshoot record takes its minimum and maximum positions from the plan, so the generator
  // is asked to compute them.
  flags.extremum_states = true;
  in.current_position = r.p;
  in.current_velocity = r.v;
  in.current_acceleration = r.a;
  in.max_velocity = r.vmax;
  in.max_acceleration = r.amax;
  in.max_jerk = r.jmax;
  in.target_position = r.target;
  in.selection.Set(true);
  const double len = Calc::GetVectorLength(r.dir);
  // Normalizing makes w the length of the target velocity whatever the length of the direction:
  // direction (1, 1, 0) with w = 2 gives about (1.41, 1.41, 0). The direction must not be zero,
  // since its length is the divisor.
  for (unsigned i = 0; i < 3; ++i) in.target_velocity[i] = r.dir[i] / len * w;
  // Negative results of the generator are errors; the records would then hold no plan worth
  // judging.
  EXPECT_GE(kit.RMLPosition(in, &out, flags, false), 0);
  return Calc::CheckWhetherAnOvershootingWillHappen(in, out, dof, nullptr);
}

TEST(VelocityRange, RefusedInputs) {
  Calc calc(3u);
  RangeInput r;
  r.target[0] = 10;
  EXPECT_EQ(r.Run(calc), -2);  // direction (0, 0, 0)
  // From here on the direction is valid, and each bad value is put right before the next is tried,
  // so every refusal has a single cause.
  r.dir[0] = 1;
  r.vmax[1] = 0.0;
  EXPECT_EQ(r.Run(calc), -6);
  r.vmax[1] = 1.0;
  r.target[2] = NAN;
  EXPECT_EQ(r.Run(calc), -6);
  r.target[2] = 0;
  ASSERT_EQ(calc.SetPrecision(0.6), 0);  // V = 1: half of it is below the precision
  EXPECT_EQ(r.Run(calc), -4);
  RangeInput wrongSize;
  // The direction is set so that -6 can come from the mismatch of three elements against two DOFs
  // and not from a zero direction, which would give -2.
  wrongSize.dir[0] = 1;
  Calc two(2u);
  EXPECT_EQ(wrongSize.Run(two), -6);
}

TEST(VelocityRange, DiagonalBoundIsSqrtTwo) {
  Calc calc(3u);
  RangeInput r;
  // The target is far enough away for every speed in the range to be reached without overshooting,
  // so the limits alone set the upper bound and the lower one is 0.
  r.target[0] = r.target[1] = 50;
  r.dir[0] = r.dir[1] = 1;
  ASSERT_EQ(r.Run(calc, 0), 0);
  const double high = Calc::GetVectorLength(r.hi);
  // A speed w along the diagonal puts w / sqrt(2) on both axes, and with a maximum of 1 on each
  // this allows w up to sqrt(2), about 1.414. The bound found stays 1e-6 below that.
  EXPECT_NEAR(high, std::sqrt(2.0) - 1e-6, 1e-9);
  EXPECT_EQ(Calc::GetVectorLength(r.lo), 0.0);
}

TEST(VelocityRange, AtTargetAtRestEveryMagnitudeOvershoots) {
  Calc calc(3u);
  RangeInput r;
  r.dir[0] = 1;
  // Already standing on the target, the motion has to move away and come back to arrive with any
  // speed at all. No sample is free of overshoot, and the search reports that with -5.
  EXPECT_EQ(r.Run(calc, 0), -5);
  // Eight ever finer levels: 1 + 2 + ... + 128 samples, and no more.
  EXPECT_EQ(calc.GetSamplePlanCount(), 255u);
}

TEST(VelocityRange, BoundsSeparateOvershootFromNone) {
  Calc calc(3u);
  ASSERT_EQ(calc.SetPrecision(0.01), 0);
  RangeInput r;
  // With a maximum of 10 but a distance of just 1, the distance limits the speed at the target and
  // not the maximum, which places the upper bound inside the range.
  r.vmax[0] = 10.0;
  r.target[0] = 1.0;
  r.dir[0] = 1;
  ASSERT_EQ(r.Run(calc, 0), 0);
  EXPECT_GE(calc.GetSamplePlanCount(), 1u);
  EXPECT_LE(calc.GetSamplePlanCount(), 255u);
  const double low = r.lo[0], high = r.hi[0];
  ASSERT_LE(low, high);
  EXPECT_FALSE(Overshoots(r, low, 0));
  EXPECT_FALSE(Overshoots(r, high, 0));
  // Needed for the next check: there has to be room for one step of the precision below the
  // maximum. The bisection stops within that step, so high + 0.01 must lie on the overshooting
  // side.
  ASSERT_LT(high, 10.0 - 0.01);  // an interior upper bound
  EXPECT_TRUE(Overshoots(r, high + 0.01, 0));
}

// ---- Deviation check and overshoot report ----

TEST(DeviationExcess, SpanOfTheOtherDofsAndOvershoot) {
  Records r(3);
  for (unsigned d = 0; d < 3; ++d) r.SetDof(d, 0, 0, 10, 0, kRiseAndFall);
  // SetDof leaves the extrema outside the span on purpose. Here they are put exactly on it, from 0
  // to 10, so that the cases below can add one deviation at a time.
  for (unsigned d = 0; d < 3; ++d) {
    r.out.min_extremum_position[d] = 0.0;
    r.out.max_extremum_position[d] = 10.0;
  }
  const uint8_t three = 3, none = 0;
  const int32_t skip = 0;
  Spec spec{};
  EXPECT_EQ(RML_CheckDeviationExcess(three, 0.1, skip, r.in, r.out, &spec), 0u);
  r.out.max_extremum_position[0] = 11.0;  // the skipped DOF may leave the span
  EXPECT_EQ(RML_CheckDeviationExcess(three, 0.1, skip, r.in, r.out, &spec), 0u);
  // The tolerance is a distance and not a share of the span: 10.2 lies 0.2 beyond the end, which
  // is too much for 0.1 and fine for 0.25. As a share, 0.1 would allow 1.0 here and let it pass.
  r.out.max_extremum_position[2] = 10.2;
  EXPECT_EQ(RML_CheckDeviationExcess(three, 0.1, skip, r.in, r.out, &spec), 292u);
  EXPECT_EQ(RML_CheckDeviationExcess(three, 0.25, skip, r.in, r.out, &spec), 0u);
  r.out.max_extremum_position[2] = 10.0;
  r.out.min_extremum_position[1] = -0.2;
  EXPECT_EQ(RML_CheckDeviationExcess(three, 0.1, skip, r.in, r.out, &spec), 292u);
  // A tolerance of 0 switches the span check off instead of making it strict: DOF 1 still reaches
  // -0.2 and is accepted.
  EXPECT_EQ(RML_CheckDeviationExcess(three, 0.0, skip, r.in, r.out, &spec), 0u);
  EXPECT_EQ(RML_CheckDeviationExcess(none, 0.1, skip, r.in, r.out, &spec), 0u);
  const uint8_t tooMany = 200;  // never read past the records
  EXPECT_EQ(RML_CheckDeviationExcess(tooMany, 0.1, skip, r.in, r.out, &spec), 292u);

  r.SetDof(0, 0, 0, 10, 0, {{0, -1, 0, 1}, {-1, 3, 0, 1}, {2, -2, 0, 1}, {0, 0, 0, 1}});
  // Back on the span, since otherwise DOF 1 would be reported with 292 and the overshoot of DOF 0
  // would not be what is tested.
  r.out.min_extremum_position[1] = 0.0;
  EXPECT_EQ(RML_CheckDeviationExcess(three, 0.1, skip, r.in, r.out, &spec), 296u);
  EXPECT_EQ(spec.signChanges, 1);
  // The overshoot test does not depend on the span check: it still gives 296 with no DOFs to
  // compare, a tolerance of 0 and no record to fill.
  EXPECT_EQ(RML_CheckDeviationExcess(none, 0.0, skip, r.in, r.out, nullptr), 296u);
}

template <typename T>
T Read(const uint8_t* p) {
  T v;
  // Copying the bytes works at any offset, whereas reading through a cast pointer would depend on
  // the alignment of the payload and break the aliasing rules.
  std::memcpy(&v, p, sizeof v);
  return v;
}

class OvershootReport : public ::testing::Test {
 protected:
  void SetUp() override {
    QelMessageBufferSetup(0x70000000u, 0x0FFFFF00u);
    QelMessageRecord rec;
    // A 0 ends one batch, so the first loop may stop with later records still queued, and the
    // second loop takes those. Records left by an earlier test would otherwise be read in place of
    // the report.
    while (QelMessageBufferGet(&rec) == 1) {
    }
    while (QelMessageBufferGet(&rec) == 1) {
    }
  }
  Spec spec_ = [] {
    Spec s{};
    s.signChanges = 3;
    s.dof = 1;
    s.currentPosition = 1.0;
    s.currentVelocity = 0.0;
    s.currentAcceleration = -0.5;
    s.targetPosition = 4.0;
    s.targetVelocity = 2.0;
    s.minExtremumPosition = 0.5;
    s.maxExtremumPosition = 4.75;
    s.initialVelocitySign = -1;
    // The signs repeat as -1, 0, 1, so a shifted or reversed copy would not match.
    for (int i = 0; i < 14; ++i) s.segmentVelocitySigns[i] = (i % 3) - 1;
    return s;
  }();
};

TEST_F(OvershootReport, PostsBothPayloadsByteByByte) {
  RML_DumpOvershootingSpec("Axis_7", &spec_, 0.125);
  QelMessageRecord rec;
  ASSERT_EQ(QelMessageBufferGet(&rec), 1);
  EXPECT_STREQ(rec.name, "Axis_7");
  EXPECT_EQ(rec.code, 0x40000131u);
  ASSERT_EQ(rec.length, 60u);
  // In order: overshoot, tolerance, current and target position, current and target velocity,
  // current acceleration. Seven doubles take 56 bytes, and the number of sign changes follows as a
  // 32-bit integer, 60 in all. The values have exact binary forms, so they can be compared for
  // equality. At rest below the target counts as forwards, even though the initial sign in the
  // record is -1.
  const double reals[7] = {0.75, 0.125, 1.0, 4.0, 0.0, 2.0, -0.5};  // forwards: |4.75 - 4|
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Read<double>(rec.payload + 8 * i), reals[i]) << i;
  EXPECT_EQ(Read<int32_t>(rec.payload + 56), 3);

  ASSERT_EQ(QelMessageBufferGet(&rec), 1);
  EXPECT_EQ(rec.code, 0x70000131u);
  // Sixteen 32-bit integers: the initial sign, the 14 segment signs and a closing 0.
  ASSERT_EQ(rec.length, 64u);
  EXPECT_EQ(Read<int32_t>(rec.payload), -1);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(Read<int32_t>(rec.payload + 4 + 4 * i), (i % 3) - 1) << i;
  EXPECT_EQ(Read<int32_t>(rec.payload + 60), 0);
  EXPECT_EQ(QelMessageBufferGet(&rec), 0);
}

TEST_F(OvershootReport, DirectionDecidesWhichExtremumCounts) {
  struct {
    double v, p0, pT, overshoot;
  } const cases[] = {
      {0.5, 1.0, 4.0, 0.75},   // moving forwards
      {-0.5, 1.0, 4.0, 3.5},   // moving backwards: |4 - 0.5|
      {0.0, 5.0, 4.0, 3.5},    // at rest above the target: backwards
  };
  for (const auto& c : cases) {
    spec_.currentVelocity = c.v;
    spec_.currentPosition = c.p0;
    spec_.targetPosition = c.pT;
    RML_DumpOvershootingSpec("a", &spec_, 0.0);
    QelMessageRecord rec;
    ASSERT_EQ(QelMessageBufferGet(&rec), 1);
    EXPECT_EQ(Read<double>(rec.payload), c.overshoot) << c.v;
    ASSERT_EQ(QelMessageBufferGet(&rec), 1);
    // Reading the end of the batch here also clears the way for the next pass, whose first read
    // then returns its own record.
    ASSERT_EQ(QelMessageBufferGet(&rec), 0);  // end of the batch
  }
  // Without a record nothing is posted, not even an empty message.
  RML_DumpOvershootingSpec("a", nullptr, 0.0);
  QelMessageRecord rec;
  EXPECT_EQ(QelMessageBufferGet(&rec), 0);
}

// ---- Reachability of lines and of prepared records ----

class LineReachability : public ::testing::Test {
 protected:
  // A fresh set for each test, so that flags and records changed by one plan can't influence
  // another test.
  void SetUp() override { ASSERT_EQ(RML_CreateReflexxesHelper(&set_, 0.001), 0u); }
  void TearDown() override { RML_FreeReflexxesHelper(&set_); }

  int32_t Line(uint8_t dofs = 3, double tol = 0.01) {
    return RML_IsLinearTrajectoryReacheable(&set_, dofs, p_, v_, a_, target_, vT_, &limits_, tol);
  }

  tagAxoReflexxesHelper set_{};
  double p_[3] = {0, 0, 0}, v_[3] = {0, 0, 0}, a_[3] = {0, 0, 0}, target_[3] = {10, 0, 0}, vT_[3] = {0, 0, 0};
  AxoConstraints limits_{1.0, 1.0, 1.0};
};

TEST_F(LineReachability, JudgesDurationAndOvershoot) {
  const uint64_t yields = QelOsalTestYieldCount();
  EXPECT_EQ(Line(), 1);
  EXPECT_TRUE(set_.flags.extremum_states);
  EXPECT_EQ(set_.flags.further_flag, 1);
  target_[0] = 3;
  target_[1] = 4;
  EXPECT_EQ(Line(), 1);  // along a diagonal: planned in the line's basis
  // The line's basis has its first axis along the move: (3, 4, 0) becomes a length of 5 with
  // nothing across it. Limits and deviations then apply along the line and at right angles to it.
  EXPECT_NEAR(set_.input->target_position[0], 5.0, 1e-12);
  EXPECT_NEAR(set_.input->target_position[1], 0.0, 1e-12);

  target_[0] = 1e-6;  // reached within one cycle with stiff limits
  target_[1] = 0;
  // From rest to rest under a jerk limit j the time is the cube root of 32 * d / j. For 1e-6 and a
  // jerk of 1e9 that is about 0.00003 s, less than the cycle of 0.001 s. With a jerk of 1 it is
  // about 0.03 s, so the same move is then accepted.
  limits_ = {1e3, 1e6, 1e9};
  EXPECT_EQ(Line(), 0);
  limits_ = {1.0, 1.0, 1.0};
  EXPECT_EQ(Line(), 1);
  // Reaching velocity 1 from rest with acceleration and jerk 1 takes 2 s and a distance of 1, a
  // hundred times what is available here.
  target_[0] = 0.01;  // too short to reach velocity 1: it has to pass the target and come back
  vT_[0] = 1.0;
  EXPECT_EQ(Line(), 0);
  EXPECT_EQ(QelOsalTestYieldCount(), yields);  // the direct call does not yield
}

TEST_F(LineReachability, TinyTargetVelocitiesAreZeroed) {
  vT_[0] = 1e-8;
  EXPECT_EQ(Line(), 1);
  // The threshold includes 1e-8 itself, and the result is compared with exactly 0, not with a
  // small number.
  EXPECT_EQ(set_.input->target_velocity[0], 0.0);
  vT_[0] = 0.5;
  EXPECT_EQ(Line(), 1);
  EXPECT_DOUBLE_EQ(set_.input->target_velocity[0], 0.5);
}

TEST_F(LineReachability, BadInputIsNotReachableAndNotPlanned) {
  // A marker in the generator's output: a plan would overwrite it, so finding it unchanged at the
  // end shows that every one of these inputs was refused before planning.
  set_.output->new_position[0] = 123.0;
  EXPECT_EQ(RML_IsLinearTrajectoryReacheable(nullptr, 3, p_, v_, a_, target_, vT_, &limits_, 0.01), 0);
  EXPECT_EQ(Line(0), 0);
  EXPECT_EQ(Line(4), 0);
  EXPECT_EQ(RML_IsLinearTrajectoryReacheable(&set_, 3, p_, v_, a_, target_, vT_, nullptr, 0.01), 0);
  target_[2] = NAN;
  EXPECT_EQ(Line(), 0);
  // The finite target is restored, which leaves the infinite jerk as the one reason for the next
  // refusal.
  target_[2] = 0;
  limits_.maxJerk = INFINITY;
  EXPECT_EQ(Line(), 0);
  EXPECT_EQ(set_.output->new_position[0], 123.0);
}

TEST_F(LineReachability, RecordFormYieldsOnceAndKeepsTheCallersFlags) {
  RMLPositionInputParameters& in = *set_.input;
  in.selection.Set(true);
  in.max_velocity.Set(1.0);
  in.max_acceleration.Set(1.0);
  in.max_jerk.Set(1.0);
  in.target_position[0] = 10;
  // The verdict needs the extrema, yet these flags don't ask for them. The call has to request
  // them itself without writing to the caller's object, which the last line of the test confirms.
  RMLPositionFlags flags;  // extremum states off, further flag 0
  const double cycle = 0.001, tol = 0.01;
  const uint8_t dofs = 3;
  const uint64_t yields = QelOsalTestYieldCount();
  EXPECT_TRUE(RML_IsTrajectoryReacheableByReflexxes(dofs, cycle, *set_.kit, flags, in, set_.output, tol));
  EXPECT_EQ(QelOsalTestYieldCount(), yields + 1);
  // The move of 10 at velocity 1 takes 10 s, plus 1 s each for the limits on acceleration and
  // jerk, so 12 s in all: far more than 0.001 s but less than 100 s.
  const double longCycle = 100.0;  // the motion ends within one cycle
  EXPECT_FALSE(RML_IsTrajectoryReacheableByReflexxes(dofs, longCycle, *set_.kit, flags, in, set_.output, tol));
  in.target_velocity[1] = 0.5;  // DOF 1 must pass its target: outside the span
  EXPECT_FALSE(RML_IsTrajectoryReacheableByReflexxes(dofs, cycle, *set_.kit, flags, in, set_.output, tol));
  // With the velocity back at 0 the record is the one accepted at first, so the refusals below
  // come from the DOF count or the missing output.
  in.target_velocity[1] = 0.0;
  const uint8_t tooMany = 4, none = 0;
  EXPECT_FALSE(RML_IsTrajectoryReacheableByReflexxes(tooMany, cycle, *set_.kit, flags, in, set_.output, tol));
  EXPECT_FALSE(RML_IsTrajectoryReacheableByReflexxes(none, cycle, *set_.kit, flags, in, set_.output, tol));
  EXPECT_FALSE(RML_IsTrajectoryReacheableByReflexxes(dofs, cycle, *set_.kit, flags, in, nullptr, tol));
  EXPECT_FALSE(flags.extremum_states);
}

}  // namespace
