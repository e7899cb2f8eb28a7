// Synchronisation, online continuation, sampling at a given time and the
// fall-back of the generators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "motion_engine/rml/rml_generators.h"
#include "profile1d.h"
#include "profile_check.h"
#include "qel_test_support/counting_allocator.h"
#include "replan_check.h"

namespace {

using rml::core::State1D;
using rml::test::Case1D;
using rml::test::CaseOf;
using rml::test::Put;

constexpr double kCycle = 0.001;

RMLPositionFlags Flags(uint8_t sync, int32_t after = rml::kKeepTargetVelocity) {
  RMLPositionFlags f;
  f.sync_behaviour = sync;
  f.after_final_state = after;
  return f;
}

// The state after the cycle fed back as the next call's current state.
template <typename In, typename Out>
void FeedBack(const Out& out, In* in) {
  for (unsigned i = 0; i < in->dofs; ++i) {
    in->current_position[i] = out.new_position[i];
    in->current_velocity[i] = out.new_velocity[i];
    in->current_acceleration[i] = out.new_acceleration[i];
  }
}

// Replanned afresh from the states at T * (1 - left) of the trajectory `gen`
// planned from `in` (duration T), plans keep the remaining duration; with
// `steps` > 0 every DOF's new plan also passes the sampling verifier.
void ExpectRemainingDurationKept(TypeIVRMLPosition& gen, const RMLPositionInputParameters& in, unsigned dofs,
                                 double T, std::initializer_list<double> lefts, uint8_t sync, int steps) {
  TypeIVRMLPosition again(dofs, kCycle);
  RMLPositionOutputParameters at(dofs), out2(dofs);
  for (double left : lefts) {
    SCOPED_TRACE(left);
    const double t = T * (1.0 - left);
    gen.GetNextStateOfMotionAtTime(t, &at);
    const RMLPositionInputParameters re = rml::test::StateAt(in, at, dofs);
    ASSERT_GE(again.GetNextStateOfMotion(re, &out2, Flags(sync)), 0);
    EXPECT_NEAR(out2.execution_times[out2.greatest_time_dof], T - t, 1e-9 * T);
    for (unsigned i = 0; steps > 0 && i < dofs; ++i)
      rml::test::VerifyProfile(CaseOf(re, i), out2.polynomials[i], out2.execution_times[i], true, steps);
  }
}

double MinimumTime(const Case1D& c) {
  TypeIVRMLMath::MotionPolynomials seg;
  double t = 0.0;
  EXPECT_TRUE(rml::core::PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &seg, &t));
  return t;
}

bool HasProfileOf(const Case1D& c, double T) {
  TypeIVRMLMath::MotionPolynomials optimal, seg;
  double t = 0.0;
  rml::core::PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &optimal, &t);
  return rml::core::PlanPositionAtTime({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, T, optimal, &seg);
}

// Time synchronisation on seeded random 3-DOF cases: every moving DOF ends
// at one time T, a valid profile of its own; T is the smallest time at
// least every DOF's minimum time (and the minimum synchronisation time) that
// every DOF can meet.
TEST(TimeSync, RandomCasesEndTogetherAtTheSmallestAdmissibleTime) {
  rml::test::CaseSource source(2024);
  TypeIVRMLPosition gen(3, kCycle);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3);
#if defined(__arm__)
  const int count = 150;
#else
  const int count = 1500;
#endif
  int stretched_past_minimum = 0;
  for (int k = 0; k < count; ++k) {
    for (unsigned i = 0; i < 3; ++i) Put(in, i, source.Next());
    in.min_sync_time = k % 7 == 0 ? 30.0 : 0.0;
    const int r = gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncTimeOnly));
    ASSERT_GE(r, 0) << "case " << k;
    double lower = in.min_sync_time;
    for (unsigned i = 0; i < 3; ++i) lower = std::max(lower, MinimumTime(CaseOf(in, i)));
    const double T = out.execution_times[out.greatest_time_dof];
    ASSERT_GE(T, lower * (1.0 - 1e-12));
    for (unsigned i = 0; i < 3; ++i) {
      SCOPED_TRACE(k);
      const Case1D c = CaseOf(in, i);
      if (MinimumTime(c) == 0.0) {
        EXPECT_EQ(out.execution_times[i], 0.0);
        continue;
      }
      EXPECT_EQ(out.execution_times[i], T);
      rml::test::VerifyProfile(c, out.polynomials[i], T, true, 2000);
    }
    if (T > lower * (1.0 + 1e-9)) {
      ++stretched_past_minimum;
      // Just below T some DOF has no profile of that exact duration.
      const double below = T * (1.0 - 1e-6);
      bool blocked = false;
      for (unsigned i = 0; i < 3; ++i) blocked = blocked || !HasProfileOf(CaseOf(in, i), below);
      EXPECT_TRUE(blocked) << "case " << k << " T " << T << " lower " << lower;
    }
    if (HasFatalFailure()) return;
  }
  RecordProperty("stretched_past_minimum", stretched_past_minimum);
}

// A minimum synchronisation time longer than every minimum time stretches
// every moving DOF to it; the pacing move ends exactly at n cycles.
TEST(TimeSync, MinimumSyncTimeAndPacing) {
  TypeIVRMLPosition gen(3, kCycle);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3);
  Put(in, 0, {0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 1.0, 1.0});
  Put(in, 1, {2.0, 0.5, 0.0, -1.0, 0.0, 1.0, 2.0, 3.0});
  Put(in, 2, {5.0, 0.0, 0.0, 5.0, 0.0, 1.0, 1.0, 1.0});  // already there
  in.min_sync_time = 12.5;
  ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncTimeOnly)), rml::kResultRunning);
  EXPECT_EQ(out.execution_times[0], 12.5);
  EXPECT_EQ(out.execution_times[1], 12.5);
  EXPECT_EQ(out.execution_times[2], 0.0);
  EXPECT_EQ(out.new_position[2], 5.0);
  EXPECT_EQ(out.new_velocity[2], 0.0);
  for (unsigned i = 0; i < 2; ++i) rml::test::VerifyProfile(CaseOf(in, i), out.polynomials[i], 12.5, true, 5000);

  // Pacing: DOF 1 cruises at 100 to 100 n cycle; DOF 0 follows its time.
  TypeIVRMLPosition pace(2, kCycle);
  RMLPositionInputParameters pin(2);
  RMLPositionOutputParameters pout(2);
  for (int n : {50, 500, 1234}) {
    for (double far : {1e-4, 1e4}) {
      SCOPED_TRACE(n);
      SCOPED_TRACE(far);
      Put(pin, 0, {0.0, 0.0, 0.0, far, 0.0, 100.0, 10.0, 100.0});
      Put(pin, 1, {0.0, 100.0, 0.0, 100.0 * n * kCycle, 100.0, 100.0, 10.0, 100.0});
      RMLPositionFlags f = Flags(rml::kSyncTimeOnly, rml::kRecomputeTrajectory);
      f.extremum_states = true;
      f.further_flag = 1;
      ASSERT_GE(pace.GetNextStateOfMotion(pin, &pout, f), 0);
      const double T = pout.execution_times[pout.greatest_time_dof];
      const double own = MinimumTime(CaseOf(pin, 0));
      if (own < n * kCycle) {
        EXPECT_NEAR(T, n * kCycle, 1e-9);
        EXPECT_EQ(std::floor((T - 1e-6) / kCycle + 1), n);
      } else {
        // DOF 1 slows down and catches up again within DOF 0's time.
        EXPECT_EQ(T, own);
      }
      for (unsigned i = 0; i < 2; ++i) rml::test::VerifyProfile(CaseOf(pin, i), pout.polynomials[i], T, true, 2000);
    }
  }
}

// Phase synchronisation keeps a line a line.
TEST(PhaseSync, LinesStayLinesAndOtherInputFollowsTheFlags) {
  TypeIVRMLPosition gen(3, kCycle);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3), at(3);
  // A line in a segment basis: only DOF 0 moves.
  Put(in, 0, {1.0, 0.3, -0.2, 4.0, 0.1, 1.0, 1.0, 2.0});
  Put(in, 1, {2.0, 0.0, 0.0, 2.0, 0.0, 0.5, 0.5, 0.5});
  Put(in, 2, {-3.0, 0.0, 0.0, -3.0, 0.0, 0.5, 0.5, 0.5});
  ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncPhaseOnly)), rml::kResultRunning);
  const double T = out.execution_times[0];
  EXPECT_EQ(T, MinimumTime(CaseOf(in, 0)));
  EXPECT_EQ(out.execution_times[1], 0.0);
  for (int k = 0; k <= 100; ++k) {
    gen.GetNextStateOfMotionAtTime(T * k / 90.0, &at);
    EXPECT_EQ(at.new_position[1], 2.0);
    EXPECT_EQ(at.new_position[2], -3.0);
    EXPECT_EQ(at.new_velocity[1], 0.0);
    EXPECT_EQ(at.new_acceleration[2], 0.0);
  }
  // An oblique line: p(t) - p0 stays parallel to pT - p0.
  const double d[3] = {3.0, -1.5, 0.75};
  for (unsigned i = 0; i < 3; ++i)
    Put(in, i, {1.0 + i, 0.2 * d[i], 0.05 * d[i], 1.0 + i + d[i], 0.1 * d[i], 1.0 + i, 2.0, 3.0 - i});
  for (uint8_t sync : {rml::kSyncPhaseIfPossible, rml::kSyncPhaseOnly}) {
    ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, Flags(sync)), rml::kResultRunning);
    const double Tl = out.execution_times[0];
    EXPECT_EQ(out.execution_times[1], Tl);
    for (int k = 0; k <= 200; ++k) {
      gen.GetNextStateOfMotionAtTime(Tl * k / 180.0, &at);
      const double s = (at.new_position[0] - in.current_position[0]) / d[0];
      for (unsigned i = 1; i < 3; ++i)
        EXPECT_NEAR(at.new_position[i] - in.current_position[i], s * d[i], 1e-12 * (std::fabs(s * d[i]) + 1e-300) + 1e-15);
    }
    for (unsigned i = 0; i < 3; ++i) {
      // Each DOF's motion respects its own limits and meets its target.
      rml::test::VerifyProfile(CaseOf(in, i), out.polynomials[i], Tl, true, 2000);
    }
  }
  // Not collinear: 0 as 1, 2 refuses.
  in.current_velocity[2] = 0.5;
  RMLPositionOutputParameters out1(3);
  ASSERT_GE(gen.GetNextStateOfMotion(in, &out1, Flags(rml::kSyncTimeOnly)), 0);
  ASSERT_GE(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncPhaseIfPossible)), 0);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(out.execution_times[i], out1.execution_times[i]);
    EXPECT_EQ(out.new_position[i], out1.new_position[i]);
  }
  EXPECT_EQ(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncPhaseOnly)), rml::kErrorPhaseSyncImpossible);
}

// Replanned from a state near the end of a line, whose distance to the
// target and acceleration are down to the rounding of the fed-back values,
// phase synchronisation keeps the line and the remaining duration instead of
// refusing a direction that rounding has bent.
TEST(PhaseSync, ReplannedNearTheEndOfALine) {
  TypeIVRMLPosition gen(3, kCycle);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3);
  const double d[3] = {3.0, -1.5, 0.75};
  for (unsigned i = 0; i < 3; ++i)
    Put(in, i, {10.0 + i, 0.2 * d[i], 0.05 * d[i], 10.0 + i + d[i], 0.1 * d[i], 1.0 + i, 2.0, 3.0 - i});
  ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncPhaseOnly)), rml::kResultRunning);
  ExpectRemainingDurationKept(gen, in, 3, out.execution_times[0], {1e-3, 1e-5, 1e-7, 1e-9}, rml::kSyncPhaseOnly, 0);
}

// Every selected DOF already on its target: phase synchronisation has no
// direction to keep and reaches the final state at once, as time
// synchronisation does; the state stays (or runs on at the target velocity).
TEST(PhaseSync, EveryDofOnItsTargetIsTheFinalState) {
  struct Case {
    const char* text;
    Case1D moves[3];
    bool selected[3];
  };
  const Case cases[] = {
      {"all at rest on their targets",
       {{1.0, 0.0, 0.0, 1.0, 0.0, 1.0, 1.0, 1.0}, {-2.0, 0.0, 0.0, -2.0, 0.0, 2.0, 3.0, 4.0},
        {0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0}},
       {true, true, true}},
      {"at rest, the unselected DOF moving",
       {{1.0, 0.0, 0.0, 1.0, 0.0, 1.0, 1.0, 1.0}, {-2.0, 0.0, 0.0, -2.0, 0.0, 2.0, 3.0, 4.0},
        {0.0, 0.5, 0.2, 3.0, 0.0, 1.0, 1.0, 1.0}},
       {true, true, false}},
      {"one DOF at rest, nothing else selected",
       {{5.0, 0.0, 0.0, 5.0, 0.0, 1.0, 1.0, 1.0}, {0.0, 0.3, 0.0, 1.0, 0.0, 1.0, 1.0, 1.0},
        {0.0, -0.3, 0.0, 1.0, 0.0, 1.0, 1.0, 1.0}},
       {true, false, false}},
      {"passing the targets at the target velocities",
       {{1.0, 0.5, 0.0, 1.0, 0.5, 1.0, 1.0, 1.0}, {-2.0, -0.25, 0.0, -2.0, -0.25, 2.0, 3.0, 4.0},
        {0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0}},
       {true, true, true}},
  };
  TypeIVRMLPosition gen(3, kCycle);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3);
  for (const Case& c : cases) {
    for (uint8_t sync : {rml::kSyncPhaseOnly, rml::kSyncPhaseIfPossible}) {
      SCOPED_TRACE(c.text);
      SCOPED_TRACE(int(sync));
      for (unsigned i = 0; i < 3; ++i) {
        Put(in, i, c.moves[i]);
        in.selection[i] = c.selected[i];
      }
      ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, Flags(sync)), rml::kResultFinalStateReached);
      for (unsigned i = 0; i < 3; ++i) {
        const Case1D& m = c.moves[i];
        EXPECT_EQ(out.execution_times[i], 0.0);
        EXPECT_EQ(out.new_position[i], c.selected[i] ? m.p0 + m.v0 * kCycle : m.p0);
        EXPECT_EQ(out.new_velocity[i], m.v0);
        EXPECT_EQ(out.new_acceleration[i], m.a0);
      }
    }
  }
}

// Replanned from a state of its own trajectory near the end, where every
// axis is on its last velocity change and their minimum times agree but for
// rounding, a synchronised plan keeps its remaining duration: the axes whose
// minimum time comes out a rounding below it keep their time-optimal motion
// instead of being stretched into the blocked interval just above it.
TEST(TimeSync, ReplanWhereMinimumTimesAgreeButForRounding) {
  struct Case {
    const char* text;
    Case1D moves[3];
  };
  const Case cases[] = {
      {"one move at rest on its target position",
       {{4.652202596255437, 5.9932261904887971, -0.48039636343255709, -4.0787007850120203, -2.8513360506502625,
         9.43892049662389, 0.60456466757893546, 1.2107279429500546},
        {-2.0864301750125493, 0.064125320089954793, 0.67676949469640213, -2.0864301750125493, -0.07588467861703363,
         0.15368841534013608, 0.90276032395993333, 0.47614373525345594},
        {0.57984940500976112, -0.090175372327793477, 0.46617684644303431, -1.963626179716738, -0.029880455195403728,
         0.17726217773193104, 0.60493205118879889, 1.220001343147634}}},
      {"low limits on one move",
       {{1.3625910691958303, 0.11072722319778264, 0.0042278208283310784, -0.71545817835129411, -0.19362237684918593,
         0.54830473107179245, 0.0048620450249308401, 0.0084258654410407936},
        {2.7599689269859269, 0.36957760086914476, 1.0931389690870792, 3.0810030155936623, -0.64756234934818779,
         1.4245368207638276, 2.1279847818001025, 0.32344760701099279},
        {-1.1250111559685272, -4.9812056857430669, 0.26401947536692461, 2.7657482306878265, 1.5595693026341286,
         5.4686743734562313, 0.39803668498438799, 0.37382668311298306}}},
      {"short remaining time",
       {{0.39273992592909313, 1.5783533840257886, 1.421149854507374, 0.493300178592464, 1.0778126105405876,
         1.9422848042302585, 2.0772202000603324, 2.3656100478803492},
        {-3.421477203256456, -0.12638623305927055, 0.6927752398974536, -3.421477203256456, -0.085310077723894401,
         0.23270593491824598, 1.003912331892352, 2.4593199663887466},
        {-2.609097507156561, 0.19993585236268474, 0.20208496148543162, 3.0569888120730084, 0.25000519797226733,
         0.31835702285264106, 0.16600577149855589, 0.35325562007305866}}},
  };
  TypeIVRMLPosition gen(3, kCycle);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (unsigned i = 0; i < 3; ++i) Put(in, i, c.moves[i]);
    ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncTimeOnly)), rml::kResultRunning);
    ExpectRemainingDurationKept(gen, in, 3, out.execution_times[out.greatest_time_dof], {1e-1, 3e-2, 1e-2, 1e-3, 1e-4},
                                rml::kSyncTimeOnly, 1000);
  }
}

// Replanned afresh from states of their own trajectories, with the same
// target and limits, plans keep their remaining duration: time-optimal
// single moves, time-synchronised and phase-synchronised three-DOF moves
// (a seeded sample; the slow suite replans many more).
TEST(Online, ReplanningKeepsTheRemainingDuration) {
  struct Case {
    const char* text;
    unsigned dofs;
    uint8_t sync;
  };
  const Case cases[] = {
      {"one DOF", 1, rml::kSyncTimeOnly},
      {"three DOFs, time synchronised", 3, rml::kSyncTimeOnly},
      {"three DOFs, phase synchronised", 3, rml::kSyncPhaseOnly},
  };
#if defined(__arm__)
  const int plans = 40;
#else
  const int plans = 300;
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rml::test::ReplanTally tally;
    rml::test::CheckReplans(31 + c.dofs + c.sync, c.dofs, c.sync, plans, 3, 500, &tally);
    if (HasFatalFailure()) return;
    EXPECT_GE(tally.replans, plans * 2);
  }
}

// A state on the first change of a time-optimal plan whose last change is
// short (2.75e-8 in velocity, 1.85e-4 s): the distance left moves with the
// square root of that change, so the rounding of the state's velocities
// left no junction near it reaching the target, and the search took a plan
// of 23.6 s where the rest of the plan it lies on takes 2.2944 s. That
// state and its neighbours up to 2e-6 along the axis plan the release and
// the short change, and re-plans from states along that plan keep the rest
// of it; so do re-plans from states on seeded plans.
TEST(Online, ReplansOnAShortLastChangeKeepTheRestOfTheirPlan) {
  const Case1D reported{140.95020202696668,   -37.136711858696778,  -7.3770936876179718, 42.801146000433818,
                        -45.598886461943501,  52.630398582958037,   46.955949398087256,  3.2155748167887475};
  // The release of the acceleration, then the short change into vT.
  const double vs = reported.v0 + reported.a0 * std::fabs(reported.a0) / (2.0 * reported.J);
  const double T = std::fabs(reported.a0) / reported.J + 2.0 * std::sqrt(std::fabs(vs - reported.vt) / reported.J);
  ASSERT_NEAR(T, 2.2944, 1e-4);
  TypeIVRMLPosition gen(1, kCycle), again(1, kCycle);
  RMLPositionInputParameters in(1), re(1);
  RMLPositionOutputParameters out(1), at(1), out2(1);
  for (int k = -2000; k <= 2000; ++k) {
    Case1D c = reported;
    c.p0 += k * 1e-9;
    Put(in, 0, c);
    ASSERT_GE(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncTimeOnly)), 0);
    // A shift moves the end by as much at vT.
    ASSERT_NEAR(out.execution_times[0], T, 1e-9 + 2.0 * std::abs(k) * 1e-9 / std::fabs(c.vt))
        << "shifted by " << k << "e-9: " << rml::test::Describe(c);
    if (k % 500 == 0) rml::test::VerifyProfile(c, gen.GetPolynomials(0), out.execution_times[0], true, 2000);
  }

  // Re-plans from states sampled along the reported plan, and along seeded
  // single-axis plans: none longer than the rest of the plan beyond 1e-9 s
  // (relative for plans longer than 1 s).
  struct Family {
    const char* text;
    int plans, samples;
  };
  // About 120,000 re-plans: some 4 s under the sanitizers, 15 s under
  // qemu-arm.
  const Family families[] = {{"along the reported plan", 1, 20000}, {"seeded plans", 10000, 10}};
  rml::test::CaseSource source(20261217);
  std::mt19937_64 rng(137);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int replans = 0;
  for (const Family& family : families) {
    SCOPED_TRACE(family.text);
    for (int p = 0; p < family.plans; ++p) {
      const Case1D c = family.plans == 1 ? reported : source.Next();
      Put(in, 0, c);
      if (in.ValidityCode() != 0) continue;
      ASSERT_GE(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncTimeOnly)), 0) << rml::test::Describe(c);
      const double whole = out.execution_times[0];
      for (int k = 0; k < family.samples; ++k) {
        const double t = whole * unit(rng);
        ASSERT_GE(gen.GetNextStateOfMotionAtTime(t, &at), 0);
        re = rml::test::StateAt(in, at, 1);
        if (re.ValidityCode() != 0) continue;
        ASSERT_GE(again.GetNextStateOfMotion(re, &out2, Flags(rml::kSyncTimeOnly)), 0);
        ++replans;
        ASSERT_LE(out2.execution_times[0], whole - t + 1e-9 * std::max(1.0, whole))
            << "replanned at " << t << " s of " << whole << " s from " << rml::test::Describe(CaseOf(re, 0));
      }
    }
  }
  RecordProperty("replans", replans);
  std::printf("re-plans from states on the generator's plans: %d\n", replans);
}

// States the wider search found, each on a plan of the generator's own:
// the re-plan from it keeps the rest of that plan (each planned longer
// before, most of them far longer; the start at 0 is itself the state, its
// plan the one such a search finds).
TEST(Online, ReplansFromStatesNextToTheDirectChangesRows) {
  struct Row {
    const char* text;
    Case1D plan;
    double at;  // of the plan's duration
  };
  const Row rows[] = {
      {"vs taken as vT at the start, not on its release: 6.8 s instead of 4.3e-6 s",
       {0.34043987359471473, 0.43063051624235138, -0.24520813817984063, 0.8933285139464181, 0.158964462799836,
        7.5831783293076507, 0.40357244387226071, 0.11066349708751699},
       0.9999980668},
      {"a root 1.9e-9 off the target, shorter by the square root of the miss",
       {-1.7591090157636584, -0.14946450995354676, 0.27970317244652088, -1.7953629330356613, -0.10782116731439965,
        0.2614251005742867, 0.34074602339122007, 0.93933229299685339},
       0.941},
      {"the end state one time rounding past the target: 56 s instead of 0",
       {1167.6754209325611, 2857.3961854913659, 22.798352828302974, 3.5154412805170976, -546.59056817539556,
        2385.6638607147793, 39.281955482180315, 2647.4030909878238},
       1.0},
      {"vs taken as vT, its short change into vT beyond the turn: 3.44 s from the start (7.7 s searched on one side)",
       {0.035507462292873271, -2.5097735303253224, 0.99971770278013539, -4.6540733185048175, -0.79168129262781639,
        3.2528530664505197, 6.6816517587107365, 0.29085617855469237},
       0.0},
      {"vs taken as vT, the release alone 1.1e-10 beyond the target: 26.5 s instead of 0.54 s",
       {-64.304861258192162, 7.4828186486889683, -0.95766831911429262, -20.518377366328053, 2.0854768113893534,
        11.101075309847516, 1.3666030306977126, 0.084961138008949971},
       0.95190323019949463},
      {"vs taken as vT, the release alone 2.7e-7 short (small scale): 79.5 s instead of 0.74 s",
       {-0.011002172170244677, 0.0011618766293182289, -5.011497468379479e-05, 0.0091942930800892608,
        0.00030602466094818795, 0.0018864033960118624, 0.00017559615509672011, 1.467257645244215e-06},
       0.97842565545340254},
      {"vs taken as vT, a junction of it ending a whole snap off vT: 1.59 s instead of 0.017 s",
       {-2.07334742015997, 0.10666538307714556, -0.68947455950854319, -2.0890744550528262, -0.093883571603837174,
        0.11186857006043835, 3.5428885106266099, 1.1851848566409273},
       0.97085713728634904},
      {"a short last change, the state's velocity one rounding off its plan: 1.26e-9 s longer",
       {2779.7253606119248, 1.1911203008666342, -0.0031363494386868478, 2780.768435287684, 1.1897461331437968,
        1.6322219244861031, 0.030670400249363364, 0.0035791437887654864},
       0.91872075860959435},
      {"a short change after the release, the state's velocity one rounding off its plan: 1.18e-9 s longer",
       {0.8589268735481338, -0.0012429212659697691, 0.0, 0.85891983109924874, -0.0012429212656199611,
        0.0050920729669082631, 6.6205139898725932e-06, 4.3584257308870439e-08},
       0.43521544701877957},
      {"vs taken as vT at a phase boundary next to a target by zero, the release 3.2e-14 beyond it: 8.7e-5 s longer",
       {4.0794247479283854, 4.2560724049050416, 0.0, -0.0051055892889326771, 0.0, 4.7158786397312777,
        0.14833470451786845, 1.5753435968497354},
       0.9986693654759603},
  };
  TypeIVRMLPosition gen(1, kCycle), again(1, kCycle);
  RMLPositionInputParameters in(1);
  RMLPositionOutputParameters out(1), at(1), out2(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Put(in, 0, row.plan);
    ASSERT_GE(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncTimeOnly)), 0);
    const double whole = out.execution_times[0], t = whole * row.at;
    ASSERT_GE(gen.GetNextStateOfMotionAtTime(t, &at), 0);
    const RMLPositionInputParameters re = rml::test::StateAt(in, at, 1);
    ASSERT_GE(again.GetNextStateOfMotion(re, &out2, Flags(rml::kSyncTimeOnly)), 0);
    EXPECT_NEAR(out2.execution_times[0], whole - t, 1e-9 * std::max(1.0, whole)) << "planned " << whole << " s";
    if (row.at == 0.0) {
      EXPECT_LT(whole, 3.44);
    }
    if (out2.execution_times[0] > 0.0)
      rml::test::VerifyProfile(CaseOf(re, 0), again.GetPolynomials(0), out2.execution_times[0], true, 2000);
  }
}

// Re-plans from states on plans next to the direct changes (a short last
// change after the release or on its own, a target pushed off the direct
// change, the phase boundaries of seeded plans), where the rounding of a
// state moved the profile the search found: none longer than the rest of
// its plan beyond 1e-9 s, and any shorter one within the limits and on the
// target. The slow suite runs a hundred times as many.
TEST(Online, ReplansNextToTheDirectChangesKeepTheRestOfTheirPlan) {
  struct Row {
    const char* text;
    rml::test::EdgeFamily family;
    int plans, samples;
  };
  // About 115,000 re-plans.
  const Row rows[] = {
      {"a short change after the release", rml::test::EdgeFamily::kShortChangeAfterRelease, 2400, 20},
      {"a short single change", rml::test::EdgeFamily::kShortSingleChange, 2400, 20},
      {"targets pushed off the direct change", rml::test::EdgeFamily::kPushedOffTheDirectChange, 2400, 20},
      {"phase boundaries", rml::test::EdgeFamily::kPhaseBoundaries, 3000, 0},
  };
  int replans = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    rml::test::EdgeTally tally;
    rml::test::CheckEdgeReplans(row.family, 20261217 + static_cast<uint32_t>(row.family), row.plans, row.samples, 200,
                                false, &tally);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
    replans += tally.replans;
  }
  EXPECT_GE(replans, 100000);
  RecordProperty("replans", replans);
}

// Feeding each new state back continues the plan; changes re-plan.
TEST(Online, ContinuationReproducesTheOneShotPlan) {
  for (uint8_t sync : {rml::kSyncPhaseIfPossible, rml::kSyncTimeOnly, rml::kSyncNone}) {
    SCOPED_TRACE(int(sync));
    ReflexxesAPI api(3, kCycle);
    TypeIVRMLPosition once(3, kCycle);
    RMLPositionInputParameters in(3);
    RMLPositionOutputParameters out(3), ref(3), at(3);
    Put(in, 0, {0.0, 0.5, 0.0, 1.0, 0.2, 1.0, 2.0, 4.0});
    Put(in, 1, {1.0, -0.2, 0.3, -0.5, 0.0, 1.0, 2.0, 4.0});
    Put(in, 2, {0.0, 0.0, 0.0, 0.3, 0.0, 1.0, 2.0, 4.0});
    ASSERT_GE(once.GetNextStateOfMotion(in, &ref, Flags(sync)), 0);
    const double T = ref.execution_times[ref.greatest_time_dof];
    const int steps = static_cast<int>(T / kCycle) + 50;
    int r = 0;
    for (int k = 1; k <= steps; ++k) {
      r = api.RMLPosition(in, &out, Flags(sync), false);
      ASSERT_GE(r, 0);
      EXPECT_EQ(out.new_calculation, k == 1) << k;
      once.GetNextStateOfMotionAtTime(k * kCycle, &at);
      for (unsigned i = 0; i < 3; ++i) {
        EXPECT_NEAR(out.new_position[i], at.new_position[i], 1e-9) << k;
        EXPECT_NEAR(out.new_velocity[i], at.new_velocity[i], 1e-9) << k;
      }
      EXPECT_EQ(r, k * kCycle >= T ? rml::kResultFinalStateReached : rml::kResultRunning) << k;
      if (k == 100) {
        // Remaining times; the segments stay those of the calculation, with
        // times from its start; sampling starts at this call's input.
        const double remaining = T - 99 * kCycle;
        EXPECT_NEAR(out.execution_times[out.greatest_time_dof], remaining, 1e-12);
        const State1D s0 = rml::core::Sample(out.polynomials[0], 99 * kCycle);
        EXPECT_NEAR(s0.position, in.current_position[0], 1e-12);
        EXPECT_NEAR(s0.velocity, in.current_velocity[0], 1e-12);
        EXPECT_EQ(out.polynomials[0].valid_count, ref.polynomials[0].valid_count);
        RMLPositionOutputParameters a2(3);
        ASSERT_GE(api.RMLPositionAtAGivenSampleTime(0.0, &a2), 0);
        EXPECT_NEAR(a2.new_position[1], in.current_position[1], 1e-12);
      }
      FeedBack(out, &in);
    }
    // Past the end the target velocity continues (behaviour 0).
    EXPECT_EQ(r, rml::kResultFinalStateReached);
    EXPECT_EQ(out.new_velocity[0], 0.2);
    // A changed target re-plans.
    in.target_position[2] = 0.0;
    ASSERT_GE(api.RMLPosition(in, &out, Flags(sync), false), 0);
    EXPECT_TRUE(out.new_calculation);
    ASSERT_GE(api.RMLPosition(in, &out, Flags(sync), false), 0);
    EXPECT_TRUE(out.new_calculation);  // the state was not fed back
  }
}

// Three calls (a new plan, then two continued), each state fed back, then
// `change`, then one more call: whether that one planned anew.
template <typename In, typename Out, typename Call, typename Change>
void ExpectAnewAfter(Call call, In& in, const Out& out, Change change, bool anew) {
  for (int k = 0; k < 3; ++k) {
    ASSERT_GE(call(), 0);
    EXPECT_EQ(out.new_calculation, k == 0);
    FeedBack(out, &in);
  }
  change();
  ASSERT_GE(call(), 0);
  EXPECT_EQ(out.new_calculation, anew);
}

// A continued call goes on with its plan only while everything the plan was
// made from is unchanged: any changed value of any DOF plans anew, a zero of
// the other sign does not.
TEST(Online, EveryChangedInputPlansAnew) {
  struct Row {
    const char* name;
    void (*change)(RMLPositionInputParameters&, RMLPositionFlags&);
    bool anew;
  };
  const Row rows[] = {
      {"nothing", [](auto&, auto&) {}, false},
      {"target velocity 0 as -0", [](auto& in, auto&) { in.target_velocity[2] = -0.0; }, false},
      {"selection", [](auto& in, auto&) { in.selection[2] = false; }, true},
      {"max acceleration", [](auto& in, auto&) { in.max_acceleration[2] *= 1.01; }, true},
      {"max jerk", [](auto& in, auto&) { in.max_jerk[2] *= 1.01; }, true},
      {"target velocity", [](auto& in, auto&) { in.target_velocity[2] = 0.01; }, true},
      {"max position", [](auto& in, auto&) { in.max_position[2] = 5.0; }, true},
      {"min position", [](auto& in, auto&) { in.min_position[2] = -5.0; }, true},
      {"max velocity", [](auto& in, auto&) { in.max_velocity[2] *= 1.01; }, true},
      {"target position", [](auto& in, auto&) { in.target_position[2] += 0.01; }, true},
      {"alternative target velocity", [](auto& in, auto&) { in.alternative_target_velocity[2] = 0.1; }, true},
      {"min sync time", [](auto& in, auto&) { in.min_sync_time = 0.5; }, true},
      {"override", [](auto& in, auto&) { in.override_value = 0.5; }, true},
      {"sync behaviour", [](auto&, auto& f) { f.sync_behaviour = rml::kSyncNone; }, true},
      {"after final state", [](auto&, auto& f) { f.after_final_state = rml::kRecomputeTrajectory; }, true},
      {"extremum states", [](auto&, auto& f) { f.extremum_states = !f.extremum_states; }, true},
      {"keep velocity in fall-back", [](auto&, auto& f) { f.keep_current_velocity_in_fallback = true; }, true},
      {"current velocity", [](auto& in, auto&) { in.current_velocity[2] += 1e-6; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TypeIVRMLPosition gen(3, kCycle);
    RMLPositionInputParameters in(3);
    RMLPositionOutputParameters out(3);
    for (unsigned i = 0; i < 3; ++i) Put(in, i, {0.0, 0.1 * i, 0.0, 1.0 + i, 0.0, 1.0, 2.0, 4.0});
    RMLPositionFlags flags = Flags(rml::kSyncTimeOnly);
    ExpectAnewAfter([&] { return gen.GetNextStateOfMotion(in, &out, flags, false); }, in, out,
                    [&] { row.change(in, flags); }, row.anew);
  }
  // The velocity generator compares its own inputs the same way.
  const struct {
    const char* name;
    void (*change)(RMLVelocityInputParameters&, RMLVelocityFlags&);
    bool anew;
  } velocity_rows[] = {
      {"nothing", [](auto&, auto&) {}, false},
      {"selection", [](auto& in, auto&) { in.selection[2] = false; }, true},
      {"target velocity", [](auto& in, auto&) { in.target_velocity[2] += 0.01; }, true},
      {"max acceleration", [](auto& in, auto&) { in.max_acceleration[2] *= 1.01; }, true},
      {"max jerk", [](auto& in, auto&) { in.max_jerk[2] *= 1.01; }, true},
      {"override", [](auto& in, auto&) { in.override_value = 0.5; }, true},
      {"sync behaviour", [](auto&, auto& f) { f.sync_behaviour = rml::kSyncNone; }, true},
      {"current acceleration", [](auto& in, auto&) { in.current_acceleration[2] += 1e-6; }, true},
  };
  for (const auto& row : velocity_rows) {
    SCOPED_TRACE(row.name);
    TypeIVRMLVelocity gen(3, kCycle);
    RMLVelocityInputParameters in(3);
    RMLVelocityOutputParameters out(3);
    for (unsigned i = 0; i < 3; ++i) Put(in, i, {0.0, 0.1 * i, 0.0, 0.0, 0.5 + i, 1.0, 2.0, 4.0});
    RMLVelocityFlags flags;
    flags.sync_behaviour = rml::kSyncTimeOnly;
    ExpectAnewAfter([&] { return gen.GetNextStateOfMotion(in, &out, flags); }, in, out,
                    [&] { row.change(in, flags); }, row.anew);
  }
}

TEST(Online, AfterTheFinalStateRecomputeAndAtTimeSampling) {
  TypeIVRMLPosition gen(1, kCycle);
  RMLPositionInputParameters in(1);
  RMLPositionOutputParameters out(1), at(1);
  Put(in, 0, {0.0, 0.0, 0.0, 0.01, 0.5, 1.0, 10.0, 100.0});
  const RMLPositionFlags f = Flags(rml::kSyncTimeOnly, rml::kRecomputeTrajectory);
  int r = 0, k = 0, new_plans = 0;
  for (; k < 2000 && r != rml::kResultFinalStateReached; ++k) {
    r = gen.GetNextStateOfMotion(in, &out, f, false);
    ASSERT_GE(r, 0);
    in.current_position[0] = out.new_position[0];
    in.current_velocity[0] = out.new_velocity[0];
    in.current_acceleration[0] = out.new_acceleration[0];
  }
  ASSERT_EQ(r, rml::kResultFinalStateReached);
  // The state is now beyond the target at 0.5: a new plan comes back to it.
  r = gen.GetNextStateOfMotion(in, &out, f, false);
  EXPECT_TRUE(out.new_calculation);
  EXPECT_GT(out.execution_times[0], 0.0);
  (void)new_plans;
  // Sampling at k cycles equals the online sequence; beyond the end at vT.
  Put(in, 0, {0.0, 0.0, 0.0, 0.5, 0.25, 1.0, 2.0, 4.0});
  TypeIVRMLPosition online(1, kCycle);
  ASSERT_GE(gen.GetNextStateOfMotion(in, &out, f), 0);
  const double T = out.execution_times[0];
  for (int j = 1; j < 1500; ++j) {
    ASSERT_GE(online.GetNextStateOfMotion(in, &out, Flags(rml::kSyncTimeOnly), false), 0);
    const int ra = gen.GetNextStateOfMotionAtTime(j * kCycle, &at);
    EXPECT_EQ(ra, j * kCycle >= T ? 1 : 0);
    EXPECT_NEAR(at.new_position[0], out.new_position[0], 1e-9) << j;
    in.current_position[0] = out.new_position[0];
    in.current_velocity[0] = out.new_velocity[0];
    in.current_acceleration[0] = out.new_acceleration[0];
  }
  gen.GetNextStateOfMotionAtTime(T + 2.0, &at);
  EXPECT_NEAR(at.new_position[0], 0.5 + 0.5, 1e-9);
  EXPECT_EQ(at.new_velocity[0], 0.25);
  EXPECT_EQ(at.new_acceleration[0], 0.0);
}

// Velocity mode in 3 DOFs: phase-synchronised when collinear, and continued
// online.
TEST(VelocitySync, PhaseAndTimeFlags) {
  TypeIVRMLVelocity gen(3, kCycle);
  RMLVelocityInputParameters in(3);
  RMLVelocityOutputParameters out(3), at(3);
  const double dir[3] = {1.0, -2.0, 0.0};
  for (unsigned i = 0; i < 3; ++i) {
    in.selection[i] = true;
    in.current_position[i] = i;
    in.current_velocity[i] = 0.5 * dir[i];
    in.current_acceleration[i] = 0.0;
    in.target_velocity[i] = -1.0 * dir[i];
    in.max_acceleration[i] = 1.0 + i;
    in.max_jerk[i] = 2.0;
  }
  RMLVelocityFlags f;
  f.sync_behaviour = rml::kSyncPhaseIfPossible;
  ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, f), rml::kResultRunning);
  EXPECT_EQ(out.execution_times[0], out.execution_times[1]);
  EXPECT_EQ(out.execution_times[2], 0.0);
  const double T = out.execution_times[0];
  for (int k = 0; k <= 50; ++k) {
    gen.GetNextStateOfMotionAtTime(T * k / 45.0, &at);
    EXPECT_NEAR(at.new_velocity[1], -2.0 * at.new_velocity[0], 1e-12);
    EXPECT_EQ(at.new_position[2], 2.0);
  }
  for (unsigned i = 0; i < 2; ++i) {
    const Case1D c{in.current_position[i], in.current_velocity[i], 0.0, 0.0, in.target_velocity[i], 0.0,
                   in.max_acceleration[i], in.max_jerk[i]};
    rml::test::VerifyProfile(c, out.polynomials[i], T, false, 2000);
    EXPECT_NEAR(out.target_reached_position[i], rml::core::Sample(out.polynomials[i], T).position, 1e-9);
  }
  // Time flag (braking): each DOF stops within its limits; fed back, the
  // plan continues without a new calculation.
  f.sync_behaviour = rml::kSyncTimeOnly;
  for (unsigned i = 0; i < 3; ++i) in.target_velocity[i] = 0.0;
  in.current_velocity[2] = 0.3;
  ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, f), rml::kResultRunning);
  EXPECT_TRUE(out.new_calculation);
  for (int k = 0; k < 5; ++k) {
    FeedBack(out, &in);
    ASSERT_GE(gen.GetNextStateOfMotion(in, &out, f), 0);
    EXPECT_FALSE(out.new_calculation);
  }
}

// A failed position plan still writes a usable next state.
TEST(FallBack, FailedPlansWriteTheVelocityGeneratorsState) {
  TypeIVRMLPosition gen(2, kCycle);
  TypeIVRMLVelocity vel(2, kCycle);
  RMLPositionInputParameters in(2);
  RMLVelocityInputParameters vin(2);
  RMLPositionOutputParameters out(2);
  RMLVelocityOutputParameters vout(2);
  struct Row {
    const char* name;
    bool invalid;  // else not collinear under "phase only"
    bool keep;
    int code;
  };
  const Row rows[] = {{"phase impossible", false, false, rml::kErrorPhaseSyncImpossible},
                      {"phase impossible, keep", false, true, rml::kErrorPhaseSyncImpossible},
                      {"invalid input", true, false, rml::kErrorInvalidInput},
                      {"invalid input, keep", true, true, rml::kErrorInvalidInput}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Put(in, 0, {0.0, 0.4, 0.1, 1.0, 0.0, 1.0, 1.0, 1.0});
    Put(in, 1, {1.0, -0.3, 0.0, 1.0, 0.0, 1.0, 1.0, 1.0});
    in.alternative_target_velocity[0] = -0.5;
    in.alternative_target_velocity[1] = 0.25;
    if (row.invalid) in.max_velocity[1] = 0.0;  // invalid position input, valid velocity input
    RMLPositionFlags f = Flags(rml::kSyncPhaseOnly);
    f.keep_current_velocity_in_fallback = row.keep;
    EXPECT_EQ(gen.GetNextStateOfMotion(in, &out, f), row.code);
    for (unsigned i = 0; i < 2; ++i) {
      vin.selection[i] = true;
      vin.current_position[i] = in.current_position[i];
      vin.current_velocity[i] = in.current_velocity[i];
      vin.current_acceleration[i] = in.current_acceleration[i];
      vin.target_velocity[i] = row.keep ? in.current_velocity[i] : in.alternative_target_velocity[i];
      vin.max_acceleration[i] = in.max_acceleration[i];
      vin.max_jerk[i] = in.max_jerk[i];
    }
    RMLVelocityFlags vf;
    vf.sync_behaviour = rml::kSyncNone;
    ASSERT_GE(vel.GetNextStateOfMotion(vin, &vout, vf), 0);
    for (unsigned i = 0; i < 2; ++i) {
      EXPECT_EQ(out.new_position[i], vout.new_position[i]);
      EXPECT_EQ(out.new_velocity[i], vout.new_velocity[i]);
      EXPECT_EQ(out.new_acceleration[i], vout.new_acceleration[i]);
    }
  }
  // Invalid jerk: the velocity generator cannot help either; the state stays.
  in.max_jerk[0] = 0.0;
  EXPECT_EQ(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncTimeOnly)), rml::kErrorInvalidInput);
  for (unsigned i = 0; i < 2; ++i) {
    EXPECT_EQ(out.new_position[i], in.current_position[i]);
    EXPECT_EQ(out.new_velocity[i], in.current_velocity[i]);
    EXPECT_EQ(out.new_acceleration[i], in.current_acceleration[i]);
  }
  // Wrong DOF count and a too long minimum synchronisation time.
  RMLPositionInputParameters in3(3);
  out.new_position[0] = 42.0;
  EXPECT_EQ(gen.GetNextStateOfMotion(in3, &out, Flags(rml::kSyncTimeOnly)), rml::kErrorDofCountMismatch);
  EXPECT_EQ(out.new_position[0], 42.0);
  in.max_jerk[0] = 1.0;
  in.min_sync_time = 1e11;
  EXPECT_EQ(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncTimeOnly)), rml::kErrorInvalidInput);
  EXPECT_EQ(in.ValidityCode(), rml::kErrorValueRange);
  EXPECT_TRUE(std::isfinite(out.new_position[0]));
}

// Extreme but valid 3-DOF inputs under every behaviour: no crash and finite
// output; plans, continuations, samples and fall-backs allocate nothing.
TEST(Robustness, ExtremeInputsAndNoAllocation) {
  std::mt19937_64 rng(7);
  auto log_uniform = [&](double lo, double hi) {
    return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng));
  };
  auto sign = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) ? 1.0 : -1.0; };
  TypeIVRMLPosition gen(3, kCycle);
  TypeIVRMLVelocity vel(3, kCycle);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3), at(3);
  RMLVelocityInputParameters vin(3);
  RMLVelocityOutputParameters vout(3);
#if defined(__arm__)
  const int count = 300;
#else
  const int count = 3000;
#endif
  const std::size_t before = qel_test::AllocationCount();
  for (int k = 0; k < count; ++k) {
    const double base = log_uniform(1e-4, 1e4);
    for (unsigned i = 0; i < 3; ++i) {
      in.selection[i] = (k + i) % 5 != 0;
      in.max_velocity[i] = base * log_uniform(1.0, 1e4);
      in.max_acceleration[i] = base * log_uniform(1.0, 1e4);
      in.max_jerk[i] = base * log_uniform(1.0, 1e4);
      const double range = base * 9e7;
      in.current_position[i] = sign() * log_uniform(1e-12, 1.0) * range;
      in.target_position[i] = sign() * log_uniform(1e-12, 1.0) * range;
      in.current_velocity[i] = sign() * std::min(range, in.max_velocity[i] * log_uniform(1e-6, 3.0));
      in.current_acceleration[i] = sign() * std::min(range, in.max_acceleration[i] * log_uniform(1e-6, 3.0));
      in.target_velocity[i] =
          k % 4 == 0 ? sign() * in.max_velocity[i] : sign() * in.max_velocity[i] * log_uniform(1e-6, 1.0);
      in.alternative_target_velocity[i] = 0.0;
    }
    if (in.ValidityCode() != 0) continue;
    const uint8_t sync = static_cast<uint8_t>(k % 4);
    for (unsigned i = 0; i < 3; ++i) {
      vin.selection[i] = in.selection[i];
      vin.current_position[i] = in.current_position[i];
      vin.current_velocity[i] = in.current_velocity[i];
      vin.current_acceleration[i] = in.current_acceleration[i];
      vin.target_velocity[i] = in.target_velocity[i];
      vin.max_acceleration[i] = in.max_acceleration[i];
      vin.max_jerk[i] = in.max_jerk[i];
    }
    RMLVelocityFlags vf;
    vf.sync_behaviour = sync;
    const int rv = vel.GetNextStateOfMotion(vin, &vout, vf);
    ASSERT_TRUE(rv >= 0 || rv == rml::kErrorPhaseSyncImpossible || rv == rml::kErrorExecutionTimeTooBig) << rv;
    for (unsigned i = 0; i < 3; ++i)
      ASSERT_TRUE(std::isfinite(vout.new_position[i]) && std::isfinite(vout.target_reached_position[i]));
    const int r = gen.GetNextStateOfMotion(in, &out, Flags(sync));
    ASSERT_TRUE(r >= 0 || r == rml::kErrorExecutionTimeTooBig || r == rml::kErrorPhaseSyncImpossible)
        << r << " case " << k;
    for (unsigned i = 0; i < 3; ++i)
      ASSERT_TRUE(std::isfinite(out.new_position[i]) && std::isfinite(out.new_velocity[i]) &&
                  std::isfinite(out.new_acceleration[i]))
          << "case " << k;
    if (r < 0) continue;
    FeedBack(out, &in);
    ASSERT_GE(gen.GetNextStateOfMotion(in, &out, Flags(sync), false), 0);
    ASSERT_GE(gen.GetNextStateOfMotionAtTime(0.5, &at), 0);
    for (unsigned i = 0; i < 3; ++i) ASSERT_TRUE(std::isfinite(at.new_position[i])) << "case " << k;
  }
  EXPECT_EQ(qel_test::AllocationCount() - before, 0u);
}

}  // namespace

namespace {

// Velocity mode, time flag: the changes end together within the limits.
TEST(VelocitySync, TimeFlagStretchesEveryChange) {
  TypeIVRMLVelocity gen(3, kCycle);
  RMLVelocityInputParameters in(3);
  RMLVelocityOutputParameters out(3);
  const double v0[3] = {1.0, -0.5, 0.2}, a0[3] = {0.0, 0.4, -1.5}, vt[3] = {-2.0, 0.5, 0.1};
  for (unsigned i = 0; i < 3; ++i) {
    in.selection[i] = true;
    in.current_position[i] = i;
    in.current_velocity[i] = v0[i];
    in.current_acceleration[i] = a0[i];
    in.target_velocity[i] = vt[i];
    in.max_acceleration[i] = 1.0 + i;
    in.max_jerk[i] = 2.0;
  }
  RMLVelocityFlags f;
  f.sync_behaviour = rml::kSyncTimeOnly;
  ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, f), rml::kResultRunning);
  const double T = out.execution_times[0];
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_NEAR(out.execution_times[i], T, 1e-12 * T);
    const Case1D c{in.current_position[i], v0[i], a0[i], 0.0, vt[i], 0.0, in.max_acceleration[i], in.max_jerk[i]};
    rml::test::VerifyProfile(c, out.polynomials[i], out.execution_times[i], false, 2000);
  }
}

// The time-synchronised velocity plan works each DOF's change out once and
// stretches the others with their known minimum: on seeded cases (tiny and
// huge units, starts beyond the acceleration limit, DOFs already at their
// target velocity) it is the plan of each DOF's change worked out afresh,
// bit for bit.
TEST(VelocitySync, TimeFlagPlanEqualsEachChangeWorkedOutAfresh) {
  using TypeIVRMLMath::MotionPolynomials;
  TypeIVRMLVelocity gen(3, kCycle);
  RMLVelocityInputParameters in(3);
  RMLVelocityOutputParameters out(3);
  RMLVelocityFlags f;
  f.sync_behaviour = rml::kSyncTimeOnly;
  rml::test::CaseSource source(129);
  for (int n = 0; n < 3000; ++n) {
    Case1D c[3];
    for (unsigned i = 0; i < 3; ++i) {
      c[i] = source.Next();
      if (n % 7 == static_cast<int>(i)) {  // already at its target velocity
        c[i].vt = c[i].v0;
        c[i].a0 = 0.0;
      }
      Put(in, i, c[i]);
    }
    ASSERT_GE(gen.GetNextStateOfMotion(in, &out, f), 0) << n;
    double times[3];
    unsigned slowest = 3;
    for (unsigned i = 0; i < 3; ++i) {
      times[i] = rml::core::VelocityChangeTime({c[i].p0, c[i].v0, c[i].a0}, c[i].vt, c[i].A, c[i].J);
      if (times[i] > (slowest < 3 ? times[slowest] : 0.0)) slowest = i;
    }
    for (unsigned i = 0; i < 3; ++i) {
      SCOPED_TRACE("case " + std::to_string(n) + " dof " + std::to_string(i) + " " + rml::test::Describe(c[i]));
      MotionPolynomials seg;
      double T = 0.0;
      const State1D start{c[i].p0, c[i].v0, c[i].a0};
      if (i != slowest && slowest < 3 &&
          rml::core::PlanVelocityAtTime(start, c[i].vt, c[i].A, c[i].J, times[slowest], &seg)) {
        T = times[slowest];
      } else {
        ASSERT_TRUE(rml::core::PlanVelocity(start, c[i].vt, c[i].A, c[i].J, &seg, &T));
      }
      const MotionPolynomials& got = out.polynomials[i];
      EXPECT_EQ(out.execution_times[i], T);
      ASSERT_EQ(got.valid_count, seg.valid_count);
      for (int k = 0; k < seg.valid_count; ++k) {
        EXPECT_EQ(got.end_times[k], seg.end_times[k]) << k;
        for (int j = 0; j < 4; ++j) {
          EXPECT_EQ(got.position[k].a[j], seg.position[k].a[j]) << k;
          EXPECT_EQ(got.velocity[k].a[j], seg.velocity[k].a[j]) << k;
          EXPECT_EQ(got.acceleration[k].a[j], seg.acceleration[k].a[j]) << k;
        }
      }
    }
    if (HasFailure()) break;
  }
}

}  // namespace

namespace {

// The linear programme's answers on frozen cases: a profile of exactly the
// duration exists (outside the blocked intervals) or not (inside).
TEST(TimeSync, ExactDurationsAgreeWithTheFrozenOracleTable) {
  struct Row {
    Case1D c;
    double T;
    int feasible;
  };
  static const Row rows[] = {
#include "oracle_fixed_table.inc"
  };
  for (const Row& row : rows) {
    const Case1D& c = row.c;
    TypeIVRMLMath::MotionPolynomials optimal, seg;
    double Tmin = 0.0;
    ASSERT_TRUE(rml::core::PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &optimal, &Tmin));
    const bool found =
        rml::core::PlanPositionAtTime({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, row.T, optimal, &seg);
    EXPECT_EQ(found, row.feasible != 0) << rml::test::Describe(c) << " T " << row.T;
    if (found) rml::test::VerifyProfile(c, seg, row.T, true, 1000);
  }
}

}  // namespace

namespace {

// Above a duration without a profile, the least duration with one is taken
// straight from what the failed search learnt. It must not jump over a
// window with profiles: durations between, each tried by a fresh search,
// have none, and the one found has a valid profile.
TEST(TimeSync, LeastDurationAboveABlockedOneSkipsNoWindow) {
  rml::test::CaseSource source(4711);
  int blocked = 0;
#if defined(__arm__)
  const int count = 60;
#else
  const int count = 600;
#endif
  // Moves whose durations just above the minimum are blocked, then random ones.
  const Case1D fixed[] = {{0, 100, 0, 0.2, 100, 100, 10, 100},
                          {0, 1, 0, 1, 1, 1, 1, 1},
                          {3.7678, -2.73724, -0.170974, -0.685084, -2.02905, 3.1086, 0.508047, 3.85883},
                          {-1.7049, 2.08209, -0.216939, 0.920853, 2.42365, 3.27252, 1.1631, 1.5258}};
  for (int k = 0; k < count + static_cast<int>(std::size(fixed)); ++k) {
    const Case1D c = k < static_cast<int>(std::size(fixed)) ? fixed[k] : source.Next();
    const State1D s{c.p0, c.v0, c.a0};
    TypeIVRMLMath::MotionPolynomials optimal, seg;
    double Tmin = 0.0;
    ASSERT_TRUE(rml::core::PlanPosition(s, c.pt, c.vt, c.V, c.A, c.J, &optimal, &Tmin));
    if (Tmin == 0.0) continue;
    for (double factor : {1.01, 1.3}) {
      SCOPED_TRACE(rml::test::Describe(c) + " factor " + std::to_string(factor));
      const double T0 = Tmin * factor;
      rml::core::ExactTimePlanner planner(s, c.pt, c.vt, c.V, c.A, c.J, optimal);
      double found = 0.0;
      ASSERT_TRUE(planner.PlanFrom(T0, rml::kMaxTime, &seg, &found));
      ASSERT_GE(found, T0);
      rml::test::VerifyProfile(c, seg, found, true, 1000);
      if (found == T0) continue;
      ++blocked;
      for (int i = 0; i <= 40; ++i) {
        const double T = T0 + (found * (1.0 - 1e-6) - T0) * i / 40.0;
        EXPECT_FALSE(rml::core::PlanPositionAtTime(s, c.pt, c.vt, c.V, c.A, c.J, T, optimal, &seg)) << "T " << T;
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(blocked, 0);
}

}  // namespace

namespace {

// A blocked interval whose ends are the two junction profiles around a hump
// of the distance that lies between the samples of the search (the target at
// the velocity limit, a short way ahead; the linear programme agrees: no
// motion at 3.52 s to 3.75 s, motions at 3.45 s and 3.80 s). Its upper end is
// the least duration above a blocked one, exactly.
TEST(TimeSync, BlockedIntervalBetweenTheSamplesOfTheSearch) {
  const Case1D c{-3.3768934972761109, 1.5298455202381276, 0.11789422037743093, 2.6623025857578053,
                 3.2383950706922127,  3.2383950706922127, 4.2471235358868675,  1.946458043208724};
  struct Case {
    const char* text;
    double T;
    bool has_profile;
  };
  const Case cases[] = {
      {"below", 3.45, true},          {"its lower end", 3.48837311794973, true}, {"inside", 3.52, false},
      {"inside", 3.7, false},         {"its upper end", 3.77322510997151, true}, {"above", 3.80, true},
  };
  TypeIVRMLMath::MotionPolynomials optimal, seg;
  double Tmin = 0.0;
  ASSERT_TRUE(rml::core::PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &optimal, &Tmin));
  rml::core::ExactTimePlanner planner({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, optimal);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(planner.Plan(row.T, &seg), row.has_profile) << row.T;
    if (row.has_profile) rml::test::VerifyProfile(c, seg, row.T, true, 2000);
  }
  double found = 0.0;
  ASSERT_TRUE(planner.PlanFrom(3.6, rml::kMaxTime, &seg, &found));
  EXPECT_NEAR(found, 3.77322510997151, 1e-12 * found);
}

// Three moves whose least common duration lies in a narrow window of one
// move's durations with a profile (just above a blocked interval, or just
// below one): it is found, not a later one past a window that probing at
// spaced durations, sampling the cruise velocities or the profiles through
// zero acceleration alone miss.
TEST(TimeSync, LeastCommonDurationPastANarrowWindow) {
  struct Row {
    Case1D moves[3];
    double T;
  };
  const Row rows[] = {
      // 6.329 s, not 6.815 s.
      {{{-3.1823467531783245, -0.10626143890314224, 0.62355263327952559, -2.471553876131888, -1.6960021431816599,
         2.7446623530627581, 1.1635082240704626, 0.80481257206265822},
        {-2.975767758366628, 0.14769094090605023, 0.088022671475778566, -2.4744943986266952, 0.39294728078932906,
         1.0358580365943642, 0.42076398628757972, 2.8665041455946145},
        {-4.5748149789867991, -1.4945760000316672, 1.2834268307741763, -3.8100230540863635, 1.1942047520659504,
         3.3587094371517181, 2.8159796608866658, 0.51989802032807986}},
       6.3290572976633},
      // 3.231 s, not 8.356 s.
      {{{3.2823906427194638, 0.13509554443483049, -1.0021157516458352, -2.6340496320605862, -2.2702299260924996,
         2.5367131550518764, 2.2854742521653164, 2.4300957101070564},
        {-4.4038443851425004, 2.3977892232974947, -0.47559507750376168, 3.1093335802342583, 3.1912325401324915,
         4.0753552737134369, 1.0592557703253747, 1.3388169901113671},
        {0.18194045398791991, 0.41197446386183989, 1.2388327710104463, -0.7610786875014719, -2.2650268250428511,
         2.980612152846942, 1.5097669184227271, 4.3482241759820273}},
       3.2308359076674025},
      // 101.7 s, not 321.2 s: one move in tiny units.
      {{{-0.93273295081477325, -0.80689328321118103, 0.095532749615932305, -1.0312827637316859, 0.04792347912585105,
         2.8077447251130634, 0.16196217841186619, 0.5733763305677565},
        {-2.4396727894863632, -0.19393835097913861, 2.1821718663421148, -3.6221845636940215, 0.2126838895966881,
         0.40898255465608424, 2.9534417042983399, 0.43660725733043071},
        {0.12453872594637373, -0.0014161159418476976, 1.0272587396948298e-05, -0.031878235426790004,
         -0.0019582227667790534, 0.0071913859268216652, 1.7853977913891276e-05, 4.8679493146679613e-07}},
       101.69926139533951},
      // 4.023 s, not 7.384 s: one move in huge units.
      {{{3.4565596362593496, -0.71719707866797011, -0.29469953390870668, -0.083708594531427316, -1.2275683672001272,
         2.341559786671005, 0.69339019106816202, 0.4189313086772542},
        {-307.72371097177574, 1554.6915535903549, 385280.88772907353, 370.9695591425139, 801.05113125261585,
         1300.3643419771295, 1220755.1360055362, 128124947.70710427},
        {-4.3265452151009081, -0.27616173511508851, 1.3464227198813172, 1.0032260419942389, 0.31658423839232352,
         2.4116416807390211, 8.549023778317185, 1.7731094054558834}},
       4.0225318208799132},
      // 10.762 s (the third move's own minimum), not 23.002 s: the first
      // move, slow in jerk, has a profile of 10.762 s only where its
      // acceleration does not return to zero between its two changes.
      {{{-11.935016996884045, 1.3134856959812087, 0.11958101055742383, 19.36697749123903, 4.3539930074975723,
         4.7377895991903802, 6.8176671481943742, 0.10649553112469763},
        {0.019171744637027966, 0.47543245939414286, -0.28743238149980782, -0.011916282626398654,
         4.0843069481805641, 4.6243936314269076, 1.7843561020979257, 89.711196710269846},
        {-0.90425008816556163, 7.5885667197206317, 1.7427254467511581, -0.72727277345362384, -3.6003973531134266,
         12.623277255398452, 2.8157225369443002, 1.726484184779872}},
       10.76236902694885},
  };
  TypeIVRMLPosition gen(3, kCycle);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.T);
    for (unsigned i = 0; i < 3; ++i) Put(in, i, row.moves[i]);
    // The search past blocked intervals allocates nothing either.
    const std::size_t before = qel_test::AllocationCount();
    ASSERT_EQ(gen.GetNextStateOfMotion(in, &out, Flags(rml::kSyncTimeOnly)), rml::kResultRunning);
    EXPECT_EQ(qel_test::AllocationCount() - before, 0u);
    const double T = out.execution_times[0];
    EXPECT_NEAR(T, row.T, 1e-9 * row.T);
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ(out.execution_times[i], T);
      rml::test::VerifyProfile(row.moves[i], out.polynomials[i], T, true, 2000);
    }
    bool blocked = false;
    for (const Case1D& c : row.moves) blocked = blocked || !HasProfileOf(c, T * (1.0 - 1e-6));
    EXPECT_TRUE(blocked);
  }
}

}  // namespace

namespace {

// Exact durations where the closed forms of the planner (the ends of the
// runs of junction velocities whose changes fit into the duration) and its
// search for the cruise velocity go wrong: the junction on the edge of a
// piece (at vs or vT, where a change starts to hold its limit), durations
// a rounding above the minimum (the run shrinks to a point, the root is
// double), a cruise velocity near zero (it comes from a difference), limits
// 12 orders of magnitude apart, a target 1e-12 from the start and starts
// outside the limits. Each
// duration, or the least one above it with a profile, is planned and the
// profile is valid. (With the acceleration 1e-12 times the jerk, the cruise
// velocity of 1.3 times the minimum is 1e-5 of the changes' velocities: the
// rounding of the distance keeps the cruise from closing it within 1e-13 of
// the duration, and a duration 3e-8 longer is planned instead.)
TEST(TimeSync, ExactDurationsAtTheEdgesOfTheClosedForms) {
  struct Row {
    const char* text;
    Case1D c;
  };
  const Row rows[] = {
      {"both changes hold the limit", {0, 0, 0, 100, 0, 10, 1, 1}},
      {"the first change peaks below it, the second holds it", {0, 2, 0, 50, -3, 5, 1, 2}},
      {"the first holds it, the second peaks below it", {0, -3, 0, 50, 2, 5, 1, 2}},
      {"both peak below it", {0, 0.1, 0.05, 1, 0.2, 1, 10, 1}},
      {"the start's acceleration beyond the limit", {0, 0, 3, 20, 0, 5, 1, 1}},
      {"the start's acceleration against the change", {0, 1, -0.8, 30, 1, 4, 1, 3}},
      {"the junction at the target velocity", {0, 0, 0, 10, 1, 2, 1, 1}},
      {"the junction at the start's velocity", {0, 1, 0, 10, 0, 2, 1, 1}},
      {"acceleration 1e12 times the velocity limit", {0, 0, 0, 1, 0, 1e-6, 1e6, 1}},
      {"jerk 1e12 times the acceleration limit", {0, 0, 0, 1, 0, 1, 1e-3, 1e9}},
      {"acceleration 1e-12 times the jerk, fast", {0, 0.5, 0, 2, -0.5, 1, 1e-6, 1e6}},
      {"a target 1e-12 from the start", {1, 0, 0, 1 + 1e-12, 0, 1, 1, 1}},
      {"a target 1e-12 from the start, moving", {1, 0.5, 0.1, 1 + 1e-12, 0.5, 1, 1, 1}},
      {"a start beyond the velocity limit", {0, 3, 0, 20, 0, 1, 1, 1}},
      {"a start beyond both limits, backwards", {0, -3, -2, -20, 0.5, 1, 1, 1}},
      {"huge units", {-3e5, 1e3, 4e5, 3.7e5, 8e2, 1.3e3, 1.2e6, 1.3e8}},
      {"tiny units", {1e-6, -2e-7, 1e-9, 3e-6, 1e-7, 5e-7, 2e-8, 1e-9}},
  };
  const double factors[] = {1 + 1e-12, 1 + 1e-11, 1 + 1e-9, 1 + 1e-6, 1.001, 1.05, 1.3, 2.0, 10.0, 1e3, 1e5};
  for (const Row& row : rows) {
    const Case1D& c = row.c;
    const State1D s{c.p0, c.v0, c.a0};
    TypeIVRMLMath::MotionPolynomials optimal, seg;
    double Tmin = 0.0;
    ASSERT_TRUE(rml::core::PlanPosition(s, c.pt, c.vt, c.V, c.A, c.J, &optimal, &Tmin)) << row.text;
    rml::core::ExactTimePlanner planner(s, c.pt, c.vt, c.V, c.A, c.J, optimal);
    for (double factor : factors) {
      SCOPED_TRACE(std::string(row.text) + " factor " + std::to_string(factor - 1.0));
      const double T0 = Tmin * factor;
      double found = 0.0;
      ASSERT_TRUE(planner.PlanFrom(T0, rml::kMaxTime, &seg, &found));
      ASSERT_GE(found, T0);
      rml::test::VerifyProfile(c, seg, found, true, 2000);
    }
  }
}

// The same on seeded cases in all units, at durations from a rounding above
// the minimum to a thousand times it.
TEST(TimeSync, ExactDurationsOnSeededCasesFromTheMinimumUp) {
  rml::test::CaseSource source(129);
  std::mt19937_64 rng(129);
  std::uniform_real_distribution<double> exponent(-12.0, 3.0);
#if defined(__arm__)
  const int count = 60;
#else
  const int count = 600;
#endif
  for (int k = 0; k < count; ++k) {
    const Case1D c = source.Next();
    const State1D s{c.p0, c.v0, c.a0};
    TypeIVRMLMath::MotionPolynomials optimal, seg;
    double Tmin = 0.0;
    ASSERT_TRUE(rml::core::PlanPosition(s, c.pt, c.vt, c.V, c.A, c.J, &optimal, &Tmin));
    if (Tmin == 0.0) continue;
    rml::core::ExactTimePlanner planner(s, c.pt, c.vt, c.V, c.A, c.J, optimal);
    for (int i = 0; i < 4; ++i) {
      const double T0 = Tmin * (1.0 + std::pow(10.0, exponent(rng)));
      SCOPED_TRACE(rml::test::Describe(c) + " T " + std::to_string(T0));
      double found = 0.0;
      ASSERT_TRUE(planner.PlanFrom(T0, rml::kMaxTime, &seg, &found));
      ASSERT_GE(found, T0);
      rml::test::VerifyProfile(c, seg, found, true, 1000);
      if (found > T0) {
        EXPECT_FALSE(planner.Plan(0.5 * (T0 + found), &seg));
      }
    }
    if (HasFailure()) return;
  }
}

}  // namespace
