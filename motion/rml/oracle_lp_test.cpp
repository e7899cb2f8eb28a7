// Time-optimality oracle, independent of the generator's mathematics: the
// jerk is piecewise constant on a grid of N steps over a given duration T, and
// whether some such jerk reaches the target state under the limits is a linear
// programme. The smallest feasible T (coarse scan, then bisection) must agree
// with the generator's execution time within a few grid steps.
//
// Run with RML_ORACLE_TABLE=<file> to write the cases and answers as the table
// that the fast suite checks on every build.
#include <glpk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "motion_engine/rml/rml_generators.h"
#include "profile1d.h"
#include "profile_check.h"
#include "replan_check.h"

namespace {

using rml::test::Case1D;

constexpr int kSteps = rml::test::kOracleSteps;

// Velocity bound of a start whose velocity lies, or must run, outside the
// limit: the fastest return into the limit (full jerk towards the largest
// opposing acceleration, then released so that the velocity arrives at the
// limit with zero acceleration), simulated step by step.
double ReturnEnvelope(const Case1D& c, double t) {
  const double stop = c.v0 + c.a0 * std::fabs(c.a0) / (2.0 * c.J);
  const double edge = stop > c.V || c.v0 > c.V ? c.V : (stop < -c.V || c.v0 < -c.V ? -c.V : 0.0);
  if (edge == 0.0) return 0.0;
  const double dir = edge > 0.0 ? -1.0 : 1.0;  // direction of the return
  double v = c.v0, a = c.a0, time = 0.0;
  const double dt = 1e-4 / c.J;
  while (time < t) {
    // Release when the velocity left at full release reaches the edge.
    const double left = v + a * std::fabs(a) / (2.0 * c.J);
    double j;
    if (dir * (left - edge) >= 0.0) {
      j = a == 0.0 ? 0.0 : (a > 0.0 ? -c.J : c.J);
    } else {
      j = dir * a < c.A ? dir * c.J : 0.0;
    }
    if (dir * (v - edge) >= 0.0 && std::fabs(a) < 1e-12) return edge;
    const double step = std::min(dt, t - time);
    v += a * step + j * step * step / 2;
    a += j * step;
    if (j != 0.0 && ((j > 0 && a > 0 && dir * a >= c.A) || (j < 0 && a < 0 && dir * a >= c.A))) a = dir * c.A;
    time += step;
  }
  return v;
}

bool Feasible(const Case1D& c, double T) {
  if (T <= 0.0) return c.p0 == c.pt && c.v0 == c.vt && c.a0 == 0.0;
  const int n = kSteps;
  const double h = T / n;
  glp_term_out(GLP_OFF);
  glp_prob* lp = glp_create_prob();
  glp_set_obj_dir(lp, GLP_MIN);
  // Columns: p_k, v_k, a_k for k = 0..n, then j_k for k = 0..n-1.
  const int np = 1, nv = np + n + 1, na = nv + n + 1, nj = na + n + 1;
  glp_add_cols(lp, nj + n - 1);
  for (int k = 0; k <= n; ++k) {
    const double t = k * h;
    const double abound = std::max(c.A, std::fabs(c.a0) - c.J * t);
    glp_set_col_bnds(lp, na + k, GLP_DB, -abound, abound);
    double vlo = -c.V, vhi = c.V;
    const double env = ReturnEnvelope(c, t);
    vhi = std::max(vhi, env);
    vlo = std::min(vlo, env);
    glp_set_col_bnds(lp, nv + k, GLP_DB, vlo, vhi);
    glp_set_col_bnds(lp, np + k, GLP_FR, 0.0, 0.0);
  }
  for (int k = 0; k < n; ++k) glp_set_col_bnds(lp, nj + k, GLP_DB, -c.J, c.J);
  glp_set_col_bnds(lp, np, GLP_FX, c.p0, c.p0);
  glp_set_col_bnds(lp, nv, GLP_FX, c.v0, c.v0);
  glp_set_col_bnds(lp, na, GLP_FX, c.a0, c.a0);
  glp_set_col_bnds(lp, np + n, GLP_FX, c.pt, c.pt);
  glp_set_col_bnds(lp, nv + n, GLP_FX, c.vt, c.vt);
  glp_set_col_bnds(lp, na + n, GLP_FX, 0.0, 0.0);
  glp_add_rows(lp, 3 * n);
  std::vector<int> ia(1), ja(1);
  std::vector<double> ar(1);
  auto put = [&](int row, int col, double value) {
    ia.push_back(row);
    ja.push_back(col);
    ar.push_back(value);
  };
  for (int k = 0; k < n; ++k) {
    const int r = 3 * k + 1;
    for (int i = 0; i < 3; ++i) glp_set_row_bnds(lp, r + i, GLP_FX, 0.0, 0.0);
    put(r, na + k + 1, 1.0);
    put(r, na + k, -1.0);
    put(r, nj + k, -h);
    put(r + 1, nv + k + 1, 1.0);
    put(r + 1, nv + k, -1.0);
    put(r + 1, na + k, -h);
    put(r + 1, nj + k, -h * h / 2);
    put(r + 2, np + k + 1, 1.0);
    put(r + 2, np + k, -1.0);
    put(r + 2, nv + k, -h);
    put(r + 2, na + k, -h * h / 2);
    put(r + 2, nj + k, -h * h * h / 6);
  }
  glp_load_matrix(lp, static_cast<int>(ia.size()) - 1, ia.data(), ja.data(), ar.data());
  glp_scale_prob(lp, GLP_SF_AUTO);
  glp_smcp parm;
  glp_init_smcp(&parm);
  parm.msg_lev = GLP_MSG_OFF;
  parm.presolve = GLP_ON;
  const int rc = glp_simplex(lp, &parm);
  const bool ok = rc == 0 && glp_get_status(lp) == GLP_OPT;
  glp_delete_prob(lp);
  return ok;
}

// Smallest feasible duration: scan upwards from a lower bound, then bisect.
double MinimumTime(const Case1D& c, double hint) {
  const double upper = 1.5 * hint + 1.0;
  constexpr int kScan = 12;
  double lo = 0.0, hi = -1.0;
  for (int i = 1; i <= kScan; ++i) {
    const double t = upper * i / kScan;
    if (Feasible(c, t)) {
      hi = t;
      break;
    }
    lo = t;
  }
  if (hi < 0.0) return INFINITY;
  while (hi - lo > 0.25 * hi / kSteps) {
    const double mid = 0.5 * (lo + hi);
    (Feasible(c, mid) ? hi : lo) = mid;
  }
  return hi;
}

// The 200 seeded cases in four blocks of 50, so that the blocks can run on
// different cores (each block draws and skips the cases before its own).
class TimeOptimalityOracleBlock : public testing::TestWithParam<int> {};

TEST_P(TimeOptimalityOracleBlock, GeneratorTimeIsTheSmallestFeasibleTime) {
  constexpr int kBlock = 50;
  const int first = GetParam() * kBlock;
  rml::test::CaseSource source(424242);
  for (int i = 0; i < first; ++i) source.Next(false);
  FILE* table = nullptr;
  // The blocks run in order in one process: the first starts the table.
  if (const char* path = std::getenv("RML_ORACLE_TABLE")) table = std::fopen(path, first == 0 ? "w" : "a");
  for (int i = first; i < first + kBlock; ++i) {
    const Case1D c = source.Next(false);
    TypeIVRMLMath::MotionPolynomials seg;
    double T = 0.0;
    ASSERT_TRUE(rml::core::PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &seg, &T));
    // Motions of minutes (a long return after a forced overshoot) are beyond
    // what a grid of this size resolves and only cost time here.
    if (!table && T > 60.0) continue;
    const double lp = MinimumTime(c, T);
    // Grid-step tolerance: switching times fall between grid points.
    const double tol = 3.0 * std::max(T, lp) / kSteps + 1e-9;
    rml::test::ExpectOracleAgreement(c, T, lp, tol, kSteps);
    if (table && std::isfinite(lp)) {
      std::fprintf(table, "    {{%.17g, %.17g, %.17g, %.17g, %.17g, %.17g, %.17g, %.17g}, %.17g, %.17g},\n", c.p0,
                   c.v0, c.a0, c.pt, c.vt, c.V, c.A, c.J, lp, tol);
    }
  }
  if (table) std::fclose(table);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeOptimalityOracleBlock, testing::Range(0, 4));

// Profiles of an exact duration (starts that need not leave the limits): the
// generator finds one exactly where the programme with that end time is
// feasible. Durations within the grid
// tolerance of a change of the answer are not judged.
//
// Run with RML_ORACLE_FIXED_TABLE=<file> to write the judged durations as the
// table that the fast suite checks on every build.
TEST(TimeOptimalityOracle, ExactDurationsOutsideTheBlockedIntervals) {
  rml::test::CaseSource source(97531);
  FILE* table = nullptr;
  if (const char* path = std::getenv("RML_ORACLE_FIXED_TABLE")) table = std::fopen(path, "w");
  int judged = 0;
  // Cruising at the limit to a target at the limit: every longer duration up
  // to a reversal is blocked.
  const Case1D pacing[] = {{0.0, 100.0, 0.0, 0.2, 100.0, 100.0, 10.0, 100.0},
                           {0.0, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0}};
  for (int i = 0; i < 122; ++i) {
    const Case1D c = i < 2 ? pacing[i] : source.Next(false);
    TypeIVRMLMath::MotionPolynomials optimal, seg;
    double Tmin = 0.0;
    ASSERT_TRUE(rml::core::PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &optimal, &Tmin));
    // The programme bounds an out-of-limit start's velocity by the fastest
    // return alone, which is stricter than needed once the motion is longer.
    const double stop = c.v0 + c.a0 * std::fabs(c.a0) / (2.0 * c.J);
    if (Tmin > 30.0 || Tmin == 0.0 || std::fabs(c.v0) > c.V || std::fabs(stop) > c.V || std::fabs(c.a0) > c.A)
      continue;
    // Inside a blocked interval just above the minimum time, where there is
    // one: the middle between the minimum and the first duration found.
    double blocked_middle = 0.0;
    if (!rml::core::PlanPositionAtTime({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, Tmin * 1.001, optimal, &seg)) {
      for (double f = 1.01; f < 64.0; f *= 1.1) {
        if (rml::core::PlanPositionAtTime({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, Tmin * f, optimal, &seg)) {
          blocked_middle = 0.5 * (1.0 + f / 1.1);
          break;
        }
      }
    }
    for (double factor : {1.05, 1.3, 1.7, 2.5, 4.0, blocked_middle}) {
      if (factor == 0.0) continue;
      const double T = Tmin * factor;
      const double tol = 3.0 * T / kSteps;
      const bool lp = Feasible(c, T);
      if (Feasible(c, T - tol) != lp || Feasible(c, T + tol) != lp) continue;
      const bool found =
          rml::core::PlanPositionAtTime({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, T, optimal, &seg);
      EXPECT_EQ(found, lp) << rml::test::Describe(c) << " T " << T << " Tmin " << Tmin;
      ++judged;
      if (table) {
        std::fprintf(table, "    {{%.17g, %.17g, %.17g, %.17g, %.17g, %.17g, %.17g, %.17g}, %.17g, %d},\n", c.p0,
                     c.v0, c.a0, c.pt, c.vt, c.V, c.A, c.J, T, lp ? 1 : 0);
      }
    }
  }
  EXPECT_GT(judged, 0);
  if (table) std::fclose(table);
}

// Time synchronisation of three moves against the programme, which judges
// each move on its own grid at a given end time. For the generator's common
// duration T: the programme finds no common motion at 99.9 % of T (some move
// has none), and each move has one at T within the grid tolerance (at T, or
// three grid steps above or below, the grid not resolving a motion that is
// tight at T). Every duration at which the programme finds a motion for a
// move (its grid motions are admissible) has a profile of the exact-duration
// planner. Starts outside the limits are judged only by the first check: the
// programme bounds them by the fastest return alone. Every plan passes the
// sampling verifier.
TEST(TimeSyncOracle, CommonDurationAndExactDurations) {
  struct Row {
    Case1D moves[3];
  };
  const Row fixed[] = {
      // Once 23.0015 s; 10.76237 s is the third move's minimum and the first
      // has a profile of that duration.
      {{{-11.935016996884045, 1.3134856959812087, 0.11958101055742383, 19.36697749123903, 4.3539930074975723,
         4.7377895991903802, 6.8176671481943742, 0.10649553112469763},
        {0.019171744637027966, 0.47543245939414286, -0.28743238149980782, -0.011916282626398654,
         4.0843069481805641, 4.6243936314269076, 1.7843561020979257, 89.711196710269846},
        {-0.90425008816556163, 7.5885667197206317, 1.7427254467511581, -0.72727277345362384, -3.6003973531134266,
         12.623277255398452, 2.8157225369443002, 1.726484184779872}}},
  };
  rml::test::CaseSource source(8642);
  TypeIVRMLPosition gen(3, 0.001);
  RMLPositionInputParameters in(3);
  RMLPositionOutputParameters out(3);
  RMLPositionFlags flags;
  flags.sync_behaviour = rml::kSyncTimeOnly;
  const int count = 200;
  int stretched = 0, durations_judged = 0, feasible_durations = 0, infeasible_durations = 0;
  for (int k = 0; k < count + static_cast<int>(std::size(fixed)); ++k) {
    Case1D moves[3];
    for (unsigned i = 0; i < 3; ++i) {
      if (k < static_cast<int>(std::size(fixed))) {
        moves[i] = fixed[k].moves[i];
        continue;
      }
      Case1D& c = moves[i];
      c = source.Next(false);
      // Two cases of three: moves that run on in one direction over a short
      // distance, whose durations are blocked often (the move cannot slow
      // down enough without turning back).
      if (k % 3 != 0) {
        const double s = k % 2 != 0 ? 1.0 : -1.0;
        c.v0 = s * c.V * (0.3 + 0.35 * std::fabs(c.v0) / c.V);
        c.vt = s * c.V * (0.3 + 0.7 * std::fabs(c.vt) / c.V);
        c.a0 *= std::fabs(c.a0) > 2.0 * c.A ? 0.25 : 0.5;
        c.pt = c.p0 + s * (0.2 + std::fabs(c.pt - c.p0)) * 0.3 * c.V * c.V / c.A;
      }
    }
    double Tmin[3], lower = 0.0;
    TypeIVRMLMath::MotionPolynomials optimal[3], seg;
    for (unsigned i = 0; i < 3; ++i) {
      const Case1D& c = moves[i];
      ASSERT_TRUE(rml::core::PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &optimal[i], &Tmin[i]));
      lower = std::max(lower, Tmin[i]);
      rml::test::Put(in, i, c);
    }
    // Motions of minutes are beyond what the grid resolves.
    if (lower > 60.0 || lower == 0.0) continue;
    ASSERT_GE(gen.GetNextStateOfMotion(in, &out, flags), 0) << "case " << k;
    const double T = out.execution_times[out.greatest_time_dof];
    SCOPED_TRACE("case " + std::to_string(k) + " T " + std::to_string(T));
    if (T > lower * (1.0 + 1e-9)) ++stretched;
    bool none_below = false;
    for (const Case1D& c : moves) none_below = none_below || !Feasible(c, 0.999 * T);
    EXPECT_TRUE(none_below) << "a common motion at 99.9 % of the duration";
    for (unsigned i = 0; i < 3; ++i) {
      const Case1D& c = moves[i];
      SCOPED_TRACE(rml::test::Describe(c));
      if (Tmin[i] > 0.0) rml::test::VerifyProfile(c, out.polynomials[i], T, true, 2000);
      const double stop = c.v0 + c.a0 * std::fabs(c.a0) / (2.0 * c.J);
      if (Tmin[i] == 0.0 || std::fabs(c.v0) > c.V || std::fabs(stop) > c.V || std::fabs(c.a0) > c.A) continue;
      const double tol = 3.0 * T / kSteps;
      EXPECT_TRUE(Feasible(c, T) || Feasible(c, T + tol) || Feasible(c, T - tol)) << "no motion near the duration";
      rml::core::ExactTimePlanner planner({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, optimal[i]);
      for (double factor : {1.02, 1.1, 1.25, 1.5, 2.0, 3.0}) {
        for (double base : {Tmin[i], T}) {
          const double D = base * factor;
          if (D > 90.0) continue;
          ++durations_judged;
          if (!Feasible(c, D)) {
            ++infeasible_durations;
            continue;
          }
          ++feasible_durations;
          EXPECT_TRUE(planner.Plan(D, &seg)) << "refused " << D << " (minimum " << Tmin[i] << ")";
          if (!HasFailure()) rml::test::VerifyProfile(c, seg, D, true, 1000);
        }
      }
    }
    if (HasFailure()) return;
  }
  std::printf("cases %d, stretched past the least minimum time %d; durations judged %d: %d with a grid motion, %d "
              "without\n",
              count + static_cast<int>(std::size(fixed)), stretched, durations_judged, feasible_durations,
              infeasible_durations);
  RecordProperty("stretched", stretched);
  RecordProperty("feasible_durations", feasible_durations);
  EXPECT_GT(stretched, 0);
}

}  // namespace
