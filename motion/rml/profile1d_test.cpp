#include "profile1d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "profile1d_internal.h"
#include "profile1d_roots.h"
#include "profile_check.h"

namespace rml::core {
namespace {

using test::Case1D;
using TypeIVRMLMath::MotionPolynomials;

struct Planned {
  bool ok;
  double T;
  MotionPolynomials seg;
};

Planned PlanCase(const Case1D& c) {
  Planned r{};
  r.ok = PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &r.seg, &r.T);
  return r;
}

Planned PlanVel(const Case1D& c) {
  Planned r{};
  r.ok = PlanVelocity({c.p0, c.v0, c.a0}, c.vt, c.A, c.J, &r.seg, &r.T);
  return r;
}

TEST(PositionProfile, ClosedForms) {
  struct Row {
    const char* name;
    Case1D c;
    double T;
    double peak_velocity;  // NaN: not checked
  };
  const double nan = std::nan("");
  const Row rows[] = {
      {"all seven phases", {0, 0, 0, 10, 0, 1, 1, 1}, 12.0, 1.0},
      {"no cruise, no constant acceleration", {0, 0, 0, 1, 0, 1, 1, 1}, 4.0 * std::cbrt(0.5), nan},
      {"constant acceleration, no cruise", {0, 0, 0, 10, 0, 10, 1, 1}, 7.403124237, 2.701562119},
      {"backwards", {0, 0, 0, -10, 0, 1, 1, 1}, 12.0, -1.0},
      {"translated", {1e3, 0, 0, 1e3 + 10, 0, 1, 1, 1}, 12.0, 1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Planned p = PlanCase(row.c);
    ASSERT_TRUE(p.ok);
    EXPECT_NEAR(p.T, row.T, 1e-9);
    if (!std::isnan(row.peak_velocity)) {
      double peak = 0.0;
      for (int i = 0; i <= 10000; ++i) {
        const double v = Sample(p.seg, p.T * i / 10000).velocity;
        if (std::fabs(v) > std::fabs(peak)) peak = v;
      }
      EXPECT_NEAR(peak, row.peak_velocity, 1e-6);
    }
    test::VerifyProfile(row.c, p.seg, p.T, true);
  }
}

TEST(PositionProfile, StartEqualToTargetTakesNoTime) {
  for (const Case1D& c : {Case1D{0, 0, 0, 0, 0, 1, 1, 1}, Case1D{5, 0.5, 0, 5, 0.5, 1, 1, 1},
                          Case1D{-3, -1, 0, -3, -1, 1, 2, 3}}) {
    const Planned p = PlanCase(c);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.T, 0.0);
    EXPECT_EQ(p.seg.valid_count, 1);
    const State1D s = Sample(p.seg, 2.0);
    EXPECT_DOUBLE_EQ(s.position, c.pt + 2.0 * c.vt);
    EXPECT_EQ(s.velocity, c.vt);
  }
}

TEST(PositionProfile, EdgeCases) {
  const Case1D cases[] = {
      {0, 0, 0, 1e-12, 0, 1, 1, 1},            // tiny distance
      {0, 0, 0, 1e7, 0, 1e2, 1e1, 1e1},        // long cruise
      {0, 0, 0, 10, 1, 1, 1, 1},               // target velocity at the limit
      {0, 0, 0, 10, -1, 1, 1, 1},              // target velocity at the limit against the travel
      {0, 0, 0, 0.1, -0.9, 1, 1, 1},           // overshoot and return
      {0, 0.9, 0.9, 0.2, 0, 1, 1, 1},          // must pass the target and come back
      {0, 2.5, 0, 10, 0, 1, 1, 1},             // velocity above the limit
      {0, -2.5, 0, 10, 0, 1, 1, 1},            // velocity above the limit, wrong way
      {0, 0, 3, 10, 0, 1, 1, 1},               // acceleration above the limit
      {0, 0, -3, -10, 0.5, 1, 1, 1},           // acceleration above the limit, backwards
      {0, 0.99, 0.9, 5, 0, 1, 1, 1},           // unavoidable overshoot of the velocity limit
      {0, 0, 0, 1e-3, 0, 1e-4, 1e3, 1e4},      // tiny velocity limit
      {1e7, 0, 0, 1e7 + 1, 0, 1, 1, 1},        // large positions
      {0, 1e-3, 0, 0, 1e-3, 1, 1, 1},          // at the target, moving at the target velocity
      {0, 0, 1e-9, 0, 0, 1, 1, 1},             // almost at rest on the target
      {-5, 3, -2, 5, -3, 3, 2, 0.5},           // everything non-zero
      // At the velocity limit, accelerating past it, a tiny move: near the
      // limit the residual is rounding noise, whose sign changes are no
      // solutions.
      {0.26157621697263561, -728.5584629605022, -0.00049648607339670048, 0.00022177243987427342, -728.5584629605022,
       728.5584629605022, 0.0026243578521068936, 38.040041055024489},
      // The same with vs a few 1e-9 above a break point: next to it the
      // residual changes faster than the search variable resolves, and a
      // root there would miss the target.
      {-0.16459478582388815, 829.78225048887475, -0.00047730736949639746, -0.050466098446722604, 829.78225048887475,
       829.78225048887475, 0.0012367002374838068, 298.05839481836864},
      // A jerk twelve orders above the velocity limit: its phases last less
      // than the rounding of the long cruise, yet each swings the
      // acceleration through its whole range (dropped, the hold after them
      // ran at the start's acceleration, snapped to a cruise).
      {4.3076448520628921e-05, 6.9236294105466546e-07, -3.29521256723703e-07, -0.0048695082329962029,
       1.4946873754877531e-07, 9.9999999999999995e-07, 2.3961035291904607e-06, 1000000},
  };
  for (const Case1D& c : cases) {
    const Planned p = PlanCase(c);
    ASSERT_TRUE(p.ok) << test::Describe(c);
    test::VerifyProfile(c, p.seg, p.T, true);
  }
}

// Cases with their shortest time, known from elsewhere.
struct TimedCase {
  Case1D c;
  double T;
};

template <size_t N>
void ExpectShortestTimes(const TimedCase (&rows)[N]) {
  for (const auto& row : rows) {
    const Planned p = PlanCase(row.c);
    ASSERT_TRUE(p.ok);
    EXPECT_NEAR(p.T, row.T, 1e-9) << test::Describe(row.c);
    test::VerifyProfile(row.c, p.seg, p.T, true);
  }
}

// Cases whose shortest profile lies in a narrow window of the search (a dip
// of the acceleration, a pair of close roots); their times come from a search
// sampled sixteen times more densely (the first two also from the linear
// programme: 1.7497 and 9.1240 on its grid).
TEST(PositionProfile, NarrowSolutionWindowsAreFound) {
  const TimedCase rows[] = {
      {{3.0510115261251016, -1.4321927532997223, 1.2202629384121702, 3.1466554218958134, 1.1228733005608105,
        1.6046592709768073, 2.5190383314562466, 2.3640993980760889},
       1.748511211016},
      {{1.138483038127954, 3.0656516900609123, -0.73063797090169569, 0.31035553784828362, -3.0417341651253249,
        3.9361013162835556, 4.6855127293006573, 0.30124495564856546},
       9.114312961413},
      {{1.4448077999999853, 1.8301367889329172, -2.6766837538612336, -4.8210030129309542, -4.6889196609766497,
        9.6331040322299515, 4.6187656316549486, 1.9029869389191614},
       3.024527934133},
      {{-1.6959992650194655, -1.0530195547657362, 1.6760659505612552, 2.3505421102386412, 2.3202493671548781,
        2.6351033226516094, 3.1546572790624063, 0.57951070842245234},
       3.453130892280},
      {{2.189007215221844, 6.6106063333051788, -3.6731655169110504, 1.9386991477178872, -4.0046820162232892,
        7.5672002580064497, 8.8321206210188485, 0.94920678109468393},
       5.559147021030},
      {{2.1679727476258979, 2.5201312376808254, -3.5895581774090193, -0.50860309120001834, -2.884395071794644,
        2.9616831397355692, 4.3914146148157966, 1.577121132828746},
       2.748934310415},
      {{-0.022806619220167579, -8.2597033671732394, 5.2286808549026009, -0.6263191743912927, 4.7405092101820667,
        9.3624636413724769, 9.9201157569223497, 1.6101727828045675},
       4.661762593002},
      {{-0.89806768478822685, 0.89581602463221155, -6.3119881208896329, -2.3640709016063588, -2.6376938316570691,
        7.5995525176141827, 7.8387525742841646, 6.9627126424373422},
       1.014486800931},
      {{-4.2410420163646814, -1.9845739325431948, 2.1805783527622578, -0.72134329251521356, 2.6732609416117485,
        3.4507951474159038, 6.9615486568924574, 0.82181561382165991},
       3.620773195607},
      {{-4.3314712878397543, -2.0352705746732811, 5.408257138308719, -3.8494154932055373, 2.0278406491679264,
        4.9334257537345296, 6.4047701938561206, 7.6260427600968805},
       1.377238461317},
  };
  ExpectShortestTimes(rows);
}

// Shortest profiles that start with a phase of full jerk before a single
// velocity change: the phase lowers the start acceleration without reaching
// zero, raises it, or carries it through zero (the last two also being
// junction profiles). Times from a search that tried every such first phase
// up to the acceleration limit.
TEST(PositionProfile, ProfilesStartingWithAFullJerkPhase) {
  const TimedCase rows[] = {
      // Lowered.
      {{-1.6151942848558325, -2.4911279367002015, 3.0041068215510021, -1.0585077450084956, 2.3686429665859743,
        3.0171551279693452, 3.5557287948696512, 3.3454013911952765},
       2.201992331822},
      {{-3.9576762249414021, -2.0566782231298668, 0.7447423524062371, -3.3139609517945265, 2.4553835351869155,
        3.2818236471067745, 3.1829997367204759, 4.7151561137972005},
       1.977848246536},
      {{1.9135253019469212, 2.1349065108451986, -1.1419749579282241, 2.0009498861873363, -1.8967311997743534,
        4.1076945361992196, 4.6127428716442722, 3.3178717270192286},
       2.136550401979},
      // Narrow windows of first phases (the first about 0.12 s of 1.23 s),
      // where a sampled search found only profiles of 5.63 s, 5.12 s and
      // 0.386 s. The linear programme agrees (no motion at 99% of these
      // times, one at 101%).
      {{-2.1201727211819419, -0.15678109325500081, 0.58822908428833942, -1.5735820566914671, 0.55747862176685148,
        0.56908041584537949, 2.4361801656606805, 0.47703038674909937},
       1.818518328684},
      {{0.46214616164617084, 0.61012389818746082, -3.0019446121117741, -1.4847921963813544, -2.30534728819267,
        2.8831880249014419, 7.5200692031801326, 2.6969766206967432},
       1.510793671172},
      {{2.4839979595205408, -0.049053411736930903, 0.91361840605857547, 2.4839979595205408, 0.027125764075052867,
        0.17149124655892015, 2.1853826691103033, 7.0113079721404841},
       0.159480620307},
      // Raised.
      {{-2.303666359512953, -2.1278673116178912, 2.9791756113859393, 0.9557386901191911, 1.6047686756078503,
        4.785717922682819, 4.5647116144522757, 1.815615240401196},
       3.203514253993},
      {{2.7848279679165455, -0.07171655108170899, -0.063504536380912191, 1.4815051320457462, 1.6481198365839118,
        2.1362944184443466, 1.4883429020251531, 0.81910828148411441},
       6.300510883190},
      {{2.360993604888443, -1.1518730954015501, 2.5666928859897196, 4.996781237627923, 0.61719753615912709,
        3.7812408222492886, 3.7015392347103986, 1.6565318941578919},
       3.256721917966},
      // Carried through zero.
      {{2.1216218592416003, -0.093473029457154938, -2.1947786562070641, 1.3014748371957208, -0.54765734265213051,
        1.4017472176628325, 4.0961976425976738, 2.0859667584210912},
       4.828212064142},
      {{-0.21477334341129362, 3.5024665291042276, -2.1370306376864816, 4.9410635310861668, -4.2346311839051571,
        4.9082334137455392, 4.023944514879628, 2.0239879527242572},
       6.313969990943},
      {{-4.5900825393374127, 1.757588136055279, -2.6041382619212512, 3.8796813370304672, -1.2012650402118481,
        4.7201021154427982, 2.8947625120501828, 2.0933574417216039},
       6.701974646805},
  };
  ExpectShortestTimes(rows);
}

// The first-phase family's roots are found by Newton's method with a slope
// in closed form (a wrong slope would only slow the safeguarded search, so
// no duration shows it): the slope agrees with the residual's central
// difference where the change after the first phase stays below the
// acceleration limit, where it holds the limit, and, for a start beyond
// the limit, where the first phase has not yet brought the acceleration
// within it (every member the same motion: no slope).
TEST(PositionProfile, FirstPhaseSlopeMatchesTheResidual) {
  using namespace internal;
  struct Row {
    const char* name;
    double a0_over_A, J;  // the change towards vT is small (below the limit) or large (holding it)
    double dv;            // vT - vs over V
  };
  const Row rows[] = {{"below the limit", 0.8, 4.0, 0.05}, {"holding the limit", 0.8, 4.0, 0.9},
                      {"start beyond the limit", 1.8, 2.0, 0.6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937_64 rng(129);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    int compared = 0, below = 0, held = 0, beyond = 0;
    for (int i = 0; i < 200; ++i) {
      const double V = uniform(1.0, 3.0), A = uniform(0.5, 2.0), J = row.J * uniform(0.5, 1.5);
      const double a0 = (i % 2 == 0 ? 1.0 : -1.0) * row.a0_over_A * A;
      const double vs = uniform(-0.3, 0.3) * V, v0 = vs - a0 * std::fabs(a0) / (2.0 * J);
      const double vt = vs + (a0 > 0.0 ? 1.0 : -1.0) * row.dv * V * uniform(0.5, 1.0);
      if (std::fabs(v0) > V || std::fabs(vt) > V) continue;
      const Case1D c{0.0, v0, a0, uniform(-3.0, 3.0), vt, V, A, J};
      Search s;
      SetUpSearch({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &s);
      const double tmax = std::fabs(s.from.a0) / J, h = 1e-6 * tmax;
      for (int k = 1; k < 10; ++k) {
        const double tau = tmax * k / 10.0;
        const double alpha = std::fabs(s.from.a0) - J * tau;
        const double w2 = alpha * alpha + J * std::fabs(vt - s.from.vs);
        // Away from the joins of the three forms, where the slope has a kink.
        if (std::fabs(alpha - A) < 1e-3 * A || std::fabs(w2 - A * A) < 1e-3 * A * A) continue;
        double slope, unused;
        FirstPhaseResidual(s, tau, &slope);
        const double fd = (FirstPhaseResidual(s, tau + h, &unused) - FirstPhaseResidual(s, tau - h, &unused)) / (2 * h);
        ASSERT_NEAR(slope, fd, 1e-6 * (std::fabs(fd) + V)) << test::Describe(c) << " tau " << tau;
        ++compared;
        (alpha > A ? beyond : w2 > A * A ? held : below)++;
      }
    }
    EXPECT_GT(compared, 300);
    // The row reaches the form it is named after.
    EXPECT_GT(std::max({below, held, beyond}), compared / 3) << below << " " << held << " " << beyond;
  }
}

// A start on a limit, a rounding step beyond it or just inside plans alike:
// beyond the velocity limit with the acceleration already pointing back the
// start returns by releasing it, along which the shortest motion may turn
// off as it does just inside. Each row's velocity (or acceleration) is taken
// at the factors 1 - 2e-9, 1 - 1e-9, 1 and 1 + 1e-15: the duration on the
// limit continues the trend of the two inside within 1e-9 relative, and a
// rounding step beyond it changes it by no more than that.
TEST(PositionProfile, StartsOnTheLimitsPlanLikeStartsJustInside) {
  struct Case {
    const char* text;
    Case1D c;
    bool velocity;  // else the acceleration is scaled
  };
  const Case cases[] = {
      {"at -V, acceleration pointing in, slow target",
       {3.7687802263243437, -0.81542625054303353, 0.11812364347045598, 3.8210452495315987, 0.81542625054303353,
        0.81542625054303353, 0.17295254482374722, 0.48466456930613244},
       true},
      {"at -V, acceleration pointing in, target behind",
       {0.40062728396927394, -9.9623605775826523, 2.9558985775472122, 0.40062728396927394, 7.3035421735679549,
        9.9623605775826523, 2.7201383563336949, 0.60000498984918815},
       true},
      {"at -V, acceleration pointing in, short move",
       {1.254134111635218, -3.5082040650865469, 1.8031413823207965, 2.5138083844959924, 2.560948003460088,
        3.5082040650865469, 2.0798521983492759, 0.7903633411285057},
       true},
      {"at +V, acceleration pointing in, target behind",
       {-0.40062728396927394, 9.9623605775826523, -2.9558985775472122, -0.40062728396927394, -7.3035421735679549,
        9.9623605775826523, 2.7201383563336949, 0.60000498984918815},
       true},
      {"at +V, acceleration pointing out", {0.0, 2.0, 0.5, 6.0, 0.5, 2.0, 1.0, 1.0}, true},
      {"at +V, no acceleration", {0.0, 2.0, 0.0, 6.0, -0.5, 2.0, 1.0, 1.0}, true},
      {"at +A, velocity rising to the limit", {0.0, 1.5, 1.0, 8.0, 0.0, 2.0, 1.0, 1.0}, false},
      {"at -A, velocity falling from the limit", {0.0, 1.5, -1.0, 8.0, 0.0, 2.0, 1.0, 1.0}, false},
      {"at +A, reversing", {0.0, -1.0, 1.0, -3.0, 0.5, 2.0, 1.0, 2.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const double factors[] = {1.0 - 2e-9, 1.0 - 1e-9, 1.0, 1.0 + 1e-15};
    double T[4];
    for (int i = 0; i < 4; ++i) {
      Case1D start = c.c;
      (c.velocity ? start.v0 : start.a0) *= factors[i];
      const Planned p = PlanCase(start);
      ASSERT_TRUE(p.ok) << factors[i];
      test::VerifyProfile(start, p.seg, p.T, true, 5000);
      T[i] = p.T;
    }
    EXPECT_NEAR(T[2], 2.0 * T[1] - T[0], 1e-9 * T[2]) << "on the limit";
    EXPECT_NEAR(T[3], T[2], 1e-9 * T[2]) << "a rounding step beyond";
  }
}

// Starts whose velocity at full release of the acceleration lies beyond the
// limit must return at full jerk; the shortest motion may leave that return
// while it releases into the limit. The linear programme (oracle_lp_test) on
// a grid of 400 steps, whose motions are admissible, finds these durations
// (earlier plans took 2 % to 26 % longer): no plan may be slower, and the
// grid is at most 0.1 % slower than the continuous optimum here.
TEST(PositionProfile, StartsBeyondTheLimitsLeaveTheReturnEarly) {
  const TimedCase rows[] = {
      {{1.5239229994695878, -0.17738269094656123, -0.70055020499799681, 0.84612994995601909, -0.17150463010482589,
        0.28675811228807424, 1.0987855448057087, 0.95598514208142427},
       2.14370609},
      {{-0.62249320874627312, 0.51651674511691148, 1.0071260696847886, 3.2175278408998533, 0.0, 0.55635399242700834,
        2.7200220829094954, 0.66588280052454363},
       5.18759194},
      {{-4.3348230117815802, 8.6079075815644117, 1.1767813665531608, 0.84887448813472766, -8.7622866542756679,
        8.7622866542756679, 7.4017714145353679, 2.7018809065764708},
       5.67739087},
      {{0.096445402511888809, 0.015777783457349689, -0.13557378453214927, 0.082429942387814592,
        0.019792193036164748, 0.022430707881262769, 0.24767288364161411, 0.20751799352452821},
       1.66050523},
  };
  for (const TimedCase& row : rows) {
    const Planned p = PlanCase(row.c);
    ASSERT_TRUE(p.ok);
    EXPECT_LE(p.T, row.T) << test::Describe(row.c);
    EXPECT_GE(p.T, row.T * (1.0 - 1e-3)) << test::Describe(row.c);
    test::VerifyProfile(row.c, p.seg, p.T, true);
  }
}

TEST(PositionProfile, RandomCasesPassTheSamplingVerifier) {
#if defined(__arm__)
  const int count = 300, steps = 2000;
#else
  const int count = 3000, steps = 20000;
#endif
  test::CaseSource source(20261213);
  for (int i = 0; i < count; ++i) {
    const Case1D c = source.Next();
    const Planned p = PlanCase(c);
    ASSERT_TRUE(p.ok) << test::Describe(c);
    test::VerifyProfile(c, p.seg, p.T, true, steps);
    if (HasFailure()) break;
  }
}

// Seeded cases where a closed-form root is easily lost or misplaced: limits
// eight orders of magnitude apart, targets within 1e-12 of the start,
// starts beyond the velocity and acceleration limits.
TEST(PositionProfile, SeededHardCasesPassTheSamplingVerifier) {
  struct Family {
    const char* name;
    Case1D (*draw)(std::mt19937_64& rng);
  };
  static auto uniform = [](std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  static auto decades = [](std::mt19937_64& rng, double lo, double hi) {
    return std::pow(10.0, std::uniform_real_distribution<double>(lo, hi)(rng));
  };
  const Family families[] = {
      {"limits eight orders apart",
       [](std::mt19937_64& rng) {
         // One limit 1e4 times the unit, another 1e-4 times it (the largest
         // ratio the generators accept; beyond it they answer
         // kErrorValueRange); positions,
         // velocities and accelerations on the scale of a motion lasting
         // about tau (a start acceleration whose release alone would run
         // the velocity far beyond its limit is beyond its resolution).
         double lim[3] = {1e4, 1e-4, decades(rng, -4.0, 4.0)};
         std::shuffle(std::begin(lim), std::end(lim), rng);
         Case1D c{0.0, 0.0, 0.0, 0.0, 0.0, lim[0], lim[1], lim[2]};
         const double tau = decades(rng, -3.0, 3.0);
         const double a = std::min({c.A, c.J * tau, std::sqrt(c.V * c.J)}), v = std::min(c.V, a * tau);
         c.p0 = uniform(rng, -1.0, 1.0) * v * tau;
         c.pt = uniform(rng, -1.0, 1.0) * v * tau;
         c.v0 = uniform(rng, -1.0, 1.0) * v;
         c.a0 = uniform(rng, -1.0, 1.0) * a;
         c.vt = uniform(rng, -1.0, 1.0) * v;
         return c;
       }},
      {"target 1e-12 from the start",
       [](std::mt19937_64& rng) {
         Case1D c{uniform(rng, -5.0, 5.0), 0.0, 0.0, 0.0, 0.0, decades(rng, -1.0, 1.0), decades(rng, -1.0, 1.0),
                  decades(rng, -1.0, 1.0)};
         c.pt = c.p0 + (uniform(rng, 0.0, 1.0) < 0.5 ? 1e-12 : -1e-12);
         // At rest, moving slowly, or at the target velocity already.
         const double kind = uniform(rng, 0.0, 1.0);
         c.v0 = kind < 0.3 ? 0.0 : uniform(rng, -1.0, 1.0) * c.V * (kind < 0.6 ? 1e-6 : 1.0);
         c.a0 = kind < 0.3 ? 0.0 : uniform(rng, -1.0, 1.0) * c.A * (kind < 0.6 ? 1e-6 : 1.0);
         c.vt = kind < 0.8 ? c.v0 : uniform(rng, -1.0, 1.0) * c.V;
         return c;
       }},
      {"start beyond the limits",
       [](std::mt19937_64& rng) {
         Case1D c{uniform(rng, -5.0, 5.0), 0.0, 0.0, uniform(rng, -5.0, 5.0), 0.0, decades(rng, -1.0, 1.0),
                  decades(rng, -1.0, 1.0), decades(rng, -1.0, 1.0)};
         c.v0 = uniform(rng, -3.0, 3.0) * c.V;
         c.a0 = uniform(rng, -3.0, 3.0) * c.A;
         c.vt = uniform(rng, -1.0, 1.0) * c.V;
         return c;
       }},
  };
#if defined(__arm__)
  const int count = 100, steps = 2000;
#else
  const int count = 1000, steps = 5000;
#endif
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < count; ++i) {
      const Case1D c = family.draw(rng);
      const Planned p = PlanCase(c);
      ASSERT_TRUE(p.ok) << test::Describe(c);
      test::VerifyProfile(c, p.seg, p.T, true, steps);
      if (HasFailure()) return;
    }
  }
}

// The cruise at the velocity limit taken without a search must be the
// profile the full search finds (never longer but for rounding) and pass
// the sampling verifier, over seeded families that reach it often: mixed
// cases, long moves, starts beyond the limits, target velocities against
// the travel, starts running away from the target (the cruise then runs
// back), limits twelve orders of magnitude apart.
TEST(PositionProfile, CruiseTakenWithoutSearchIsTheShortestProfile) {
  static auto uniform = [](std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  struct Family {
    const char* name;
    Case1D (*draw)(std::mt19937_64& rng, test::CaseSource& source);
  };
  const Family families[] = {
      {"mixed", [](std::mt19937_64&, test::CaseSource& source) { return source.Next(); }},
      {"long moves",
       [](std::mt19937_64& rng, test::CaseSource& source) {
         Case1D c = source.Next();
         c.pt = c.p0 + (c.pt - c.p0) * uniform(rng, 1.0, 100.0);
         return c;
       }},
      {"start beyond the limits",
       [](std::mt19937_64& rng, test::CaseSource& source) {
         Case1D c = source.Next();
         c.v0 = uniform(rng, -3.0, 3.0) * c.V;
         c.a0 = uniform(rng, -3.0, 3.0) * c.A;
         return c;
       }},
      {"target velocity against the travel",
       [](std::mt19937_64& rng, test::CaseSource& source) {
         Case1D c = source.Next();
         c.vt = (c.pt > c.p0 ? -1.0 : 1.0) * uniform(rng, 0.0, 1.0) * c.V;
         return c;
       }},
      {"start running away from the target",
       [](std::mt19937_64& rng, test::CaseSource& source) {
         // Moving or accelerating away, or decelerating into a dip below
         // zero velocity, with the target at the start or just behind.
         Case1D c = source.Next();
         const double away = uniform(rng, 0.0, 1.0) < 0.5 ? 1.0 : -1.0;
         c.v0 = away * uniform(rng, -0.5, 1.0) * c.V;
         c.a0 = away * uniform(rng, -2.0, 2.0) * c.A;
         c.pt = c.p0 - away * uniform(rng, 0.0, 1.0) * c.V * c.V / c.A * (uniform(rng, 0.0, 1.0) < 0.2 ? 0.0 : 1.0);
         return c;
       }},
      {"limits twelve orders apart",
       [](std::mt19937_64& rng, test::CaseSource&) {
         // States on the scale of a motion lasting about tau (as in the
         // hard cases above), moves up to a hundred times its length.
         double lim[3] = {1e6, 1e-6, std::pow(10.0, uniform(rng, -6.0, 6.0))};
         std::shuffle(std::begin(lim), std::end(lim), rng);
         Case1D c{0.0, 0.0, 0.0, 0.0, 0.0, lim[0], lim[1], lim[2]};
         const double tau = std::pow(10.0, uniform(rng, -3.0, 3.0));
         const double a = std::min({c.A, c.J * tau, std::sqrt(c.V * c.J)}), v = std::min(c.V, a * tau);
         c.p0 = uniform(rng, -1.0, 1.0) * v * tau;
         c.pt = c.p0 + uniform(rng, -100.0, 100.0) * (c.V * tau + v * tau);
         c.v0 = uniform(rng, -1.0, 1.0) * v;
         c.a0 = uniform(rng, -1.0, 1.0) * a;
         c.vt = uniform(rng, -1.0, 1.0) * v;
         return c;
       }},
  };
#if defined(__arm__)
  const int count = 4000, verify_every = 200;
#else
  const int count = 40000, verify_every = 100;
#endif
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    std::mt19937_64 rng(20261216);
    test::CaseSource source(1216);
    int taken = 0;
    for (int i = 0; i < count; ++i) {
      const Case1D c = family.draw(rng, source);
      internal::Search s;
      internal::SetUpSearch({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &s);
      internal::Found direct, full;
      if (!internal::FindCruiseAtLimit(s, &direct)) continue;
      ++taken;
      ASSERT_TRUE(internal::FindProfiles(s, &full, nullptr)) << test::Describe(c);
      ASSERT_LE(direct.time, full.time * (1.0 + 1e-12)) << test::Describe(c);
      if (taken % verify_every == 1) {
        const Planned p = PlanCase(c);
        ASSERT_TRUE(p.ok) << test::Describe(c);
        EXPECT_NEAR(p.T, direct.time, 1e-12 * direct.time) << test::Describe(c);
        test::VerifyProfile(c, p.seg, p.T, true, 2000);
        if (HasFailure()) return;
      }
    }
    // Each family reaches the shortcut often enough to test it.
    EXPECT_GT(taken, count / 20);
  }
}

// Targets at a turning point of the distance the junction profiles cover
// (a change to vc, then a change to vT, no cruise) as vc runs over the
// velocity range: the distance residual has a double root there, touching
// zero without crossing it. That profile reaches the target, so the planned
// one is no longer.
TEST(PositionProfile, TargetsAtADoubleRootOfTheResidual) {
  using namespace internal;
  std::mt19937_64 rng(4242);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  int tangents = 0;
  for (int i = 0; i < 400; ++i) {
    Case1D c{uniform(-5.0, 5.0), 0.0, 0.0, 0.0, 0.0, uniform(0.2, 5.0), uniform(0.2, 5.0), uniform(0.2, 5.0)};
    c.v0 = uniform(-0.9, 0.9) * c.V;
    c.a0 = uniform(-0.9, 0.9) * c.A;
    c.vt = uniform(-0.9, 0.9) * c.V;
    const Limits lim = MakeLimits(c.A, c.J);
    const double vs = c.v0 + c.a0 * std::fabs(c.a0) / (2.0 * c.J);
    auto distance = [&](double vc, double* time) {
      const Leg l1 = ComputeLeg(c.a0, vc - vs, lim), l2 = ComputeLeg(0.0, c.vt - vc, lim);
      *time = l1.time + l2.time;
      return Travel(l1.phase, 3, c.v0, c.a0) + 0.5 * (vc + c.vt) * l2.time;
    };
    // A local extremum of the distance on a grid, refined by golden section.
    constexpr int kGrid = 400;
    double prev_d = 0.0, prev2_d = 0.0, t = 0.0;
    for (int k = 0; k <= kGrid; ++k) {
      const double vc = -c.V + 2.0 * c.V * k / kGrid;
      const double d = distance(vc, &t);
      if (k >= 2 && (d - prev_d) * (prev_d - prev2_d) < 0.0) {
        const double sign = d < prev_d ? 1.0 : -1.0;  // maximum: +1
        double a = vc - 4.0 * c.V / kGrid, b = vc;
        for (int it = 0; it < 200; ++it) {
          const double m1 = b - 0.6180339887498949 * (b - a), m2 = a + 0.6180339887498949 * (b - a);
          if (sign * distance(m1, &t) > sign * distance(m2, &t)) {
            b = m2;
          } else {
            a = m1;
          }
        }
        const double vc_star = 0.5 * (a + b);
        double t_star;
        const double d_star = distance(vc_star, &t_star);
        Case1D tc = c;
        tc.pt = c.p0 + d_star;
        // The tangent profile must itself keep the velocity limit (its
        // velocity runs through vs, where the start's acceleration is zero,
        // and to vc).
        if (std::max(std::fabs(vc_star), std::fabs(vs)) > c.V) break;
        const Planned p = PlanCase(tc);
        ASSERT_TRUE(p.ok) << test::Describe(tc);
        EXPECT_LE(p.T, t_star * (1.0 + 1e-9)) << test::Describe(tc) << " tangent at vc " << vc_star;
        test::VerifyProfile(tc, p.seg, p.T, true, 5000);
        ++tangents;
        break;
      }
      prev2_d = prev_d;
      prev_d = d;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(tangents, 50);
}

// Real roots of polynomials on an interval: simple, double (a turning
// point touching zero), close pairs, roots on the ends, a leading
// coefficient of zero, none.
TEST(PolynomialRoots, AllRootsInTheIntervalAreFound) {
  using namespace internal;
  struct Row {
    const char* name;
    std::vector<double> roots;  // of the monic polynomial built from them
    double scale;               // multiplies the polynomial
    double lo, hi;
    std::vector<double> expected;
    std::vector<bool> touching;
  };
  const Row rows[] = {
      {"quadratic", {1.0, 3.0}, 1.0, 0.0, 4.0, {1.0, 3.0}, {false, false}},
      {"quadratic, one root outside", {1.0, 5.0}, -2.0, 0.0, 4.0, {1.0}, {false}},
      {"double root", {2.0, 2.0}, 1.0, 0.0, 4.0, {2.0}, {true}},
      {"double root and a simple one", {0.5, 2.0, 2.0}, 1.0, 0.0, 4.0, {0.5, 2.0}, {false, true}},
      {"close pair", {1.0, 1.0 + 1e-6, 3.0, -1.0}, 1.0, 0.0, 4.0, {1.0, 1.0 + 1e-6, 3.0}, {false, false, false}},
      {"roots on both ends", {0.0, 4.0, 2.0}, 3.0, 0.0, 4.0, {0.0, 2.0, 4.0}, {false, false, false}},
      {"six roots inside", {0.1, 0.7, 1.3, 2.2, 3.1, 3.9}, 1e-3, 0.0, 4.0, {0.1, 0.7, 1.3, 2.2, 3.1, 3.9},
       {false, false, false, false, false, false}},
      {"sextic with a double root and no other inside", {1.5, 1.5, 5.0, 6.0, -1.0, -2.0}, 1.0, 0.0, 4.0, {1.5},
       {true}},
      {"quartic without real roots in the interval", {-3.0, -1.0, 5.0, 7.0}, 1.0, 0.0, 4.0, {}, {}},
      {"huge and tiny scales", {1e-9, 3e-9, 2e-9}, 1e20, 0.0, 4e-9, {1e-9, 2e-9, 3e-9}, {false, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    double c[kMaxPolyDegree + 1] = {row.scale};
    int deg = 0;
    for (double r : row.roots) {
      // Multiply by (x - r).
      for (int i = deg + 1; i >= 0; --i) c[i] = (i > 0 ? c[i - 1] : 0.0) - r * c[i];
      ++deg;
    }
    double found[kMaxPolyDegree];
    bool touching[kMaxPolyDegree];
    const double width = row.hi - row.lo;
    const int n = PolyRootsIn(c, deg, row.lo, row.hi, 1e-9 * std::fabs(PolyValue(c, deg, row.lo)) + 1e-300, found,
                              touching);
    ASSERT_EQ(n, static_cast<int>(row.expected.size()));
    std::vector<std::pair<double, bool>> got;
    for (int i = 0; i < n; ++i) got.emplace_back(found[i], touching[i]);
    std::sort(got.begin(), got.end());
    for (int i = 0; i < n; ++i) {
      // A double root is only as exact as the square root of the rounding.
      EXPECT_NEAR(got[i].first, row.expected[i], (row.touching[i] ? 1e-6 : 1e-9) * width) << i;
      // Only a turning point may be marked (the caller checks it); a root
      // that rounding puts exactly at zero need not be.
      EXPECT_TRUE(!got[i].second || row.touching[i]) << i;
    }
  }
  // A leading coefficient of zero lowers the degree.
  const double linear[4] = {-2.0, 1.0, 0.0, 0.0};
  double r[3];
  ASSERT_EQ(PolyRootsIn(linear, 3, 0.0, 4.0, 0.0, r), 1);
  EXPECT_EQ(r[0], 2.0);
}

// Quadratics in closed form: a small root beside a large one to full
// precision, a turning point that only comes near zero, roots that rounding
// puts past an end, and a discriminant beyond the range of doubles (left to
// the isolation).
TEST(PolynomialRoots, QuadraticsInClosedForm) {
  using namespace internal;
  struct Row {
    const char* name;
    double c[3];
    double lo, hi, tangent;
    std::vector<double> expected;
    std::vector<bool> touching;
  };
  const Row rows[] = {
      {"roots eighteen orders apart", {1.0, -(1e9 + 1e-9), 1.0}, 0.0, 2e9, 0.0, {1e-9, 1e9}, {false, false}},
      {"opening downwards", {-3.0, 4.0, -1.0}, 0.0, 4.0, 0.0, {1.0, 3.0}, {false, false}},
      {"no real root", {1.0, 0.0, 1.0}, -2.0, 2.0, 0.5, {}, {}},
      {"turn within the tangent", {1.0 + 1e-12, -2.0, 1.0}, 0.0, 4.0, 1e-10, {1.0}, {true}},
      {"turn beyond the tangent", {1.0 + 1e-12, -2.0, 1.0}, 0.0, 4.0, 1e-14, {}, {}},
      {"turn within the tangent outside the interval", {1.0 + 1e-12, -2.0, 1.0}, 2.0, 4.0, 1e-10, {}, {}},
      {"roots on both ends", {0.1 * 0.3, -0.4, 1.0}, 0.1, 0.3, 0.0, {0.1, 0.3}, {false, false}},
      {"a root on one end only", {0.1 * 0.3, -0.4, 1.0}, 0.2, 0.3, 0.0, {0.3}, {false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    double found[2];
    bool touching[2];
    const int n = QuadraticRootsIn(row.c, row.lo, row.hi, row.tangent, found, touching);
    ASSERT_EQ(n, static_cast<int>(row.expected.size()));
    for (int i = 0; i < n; ++i) {
      EXPECT_GE(found[i], row.lo) << i;
      EXPECT_LE(found[i], row.hi) << i;
      EXPECT_NEAR(found[i], row.expected[i], 4.0 * DBL_EPSILON * std::fabs(row.expected[i])) << i;
      EXPECT_EQ(touching[i], row.touching[i]) << i;
    }
  }
  // x^2 + 1e200 x + 1e200: the discriminant overflows; the isolation finds
  // the root near -1.
  const double huge[3] = {1e200, 1e200, 1.0};
  double r[2];
  EXPECT_EQ(QuadraticRootsIn(huge, -2.0, 0.0, 0.0, r, nullptr), -1);
  ASSERT_EQ(PolyRootsIn(huge, 2, -2.0, 0.0, 0.0, r), 1);
  EXPECT_NEAR(r[0], -1.0, 1e-9);
}

TEST(PositionProfile, NegatedSignsMirrorTheTrajectory) {
  test::CaseSource source(7);
  for (int i = 0; i < 300; ++i) {
    const Case1D c = source.Next();
    const Case1D m{-c.p0, -c.v0, -c.a0, -c.pt, -c.vt, c.V, c.A, c.J};
    const Planned a = PlanCase(c), b = PlanCase(m);
    ASSERT_TRUE(a.ok && b.ok);
    const test::Scales sc = test::ScalesOf(c, a.T);
    EXPECT_NEAR(a.T, b.T, 1e-9 * (1.0 + a.T)) << test::Describe(c);
    for (int k = 0; k <= 50; ++k) {
      const double t = a.T * k / 50;
      const State1D x = Sample(a.seg, t), y = Sample(b.seg, t);
      EXPECT_NEAR(x.position, -y.position, 1e-8 * sc.p);
      EXPECT_NEAR(x.velocity, -y.velocity, 1e-8 * sc.v);
    }
    if (HasFailure()) break;
  }
}

TEST(PositionProfile, TranslationShiftsTheTrajectory) {
  test::CaseSource source(8);
  for (int i = 0; i < 300; ++i) {
    const Case1D c = source.Next(false);
    const double shift = 123.25;
    const Case1D m{c.p0 + shift, c.v0, c.a0, c.pt + shift, c.vt, c.V, c.A, c.J};
    const Planned a = PlanCase(c), b = PlanCase(m);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_NEAR(a.T, b.T, 1e-8 * (1.0 + a.T)) << test::Describe(c);
    for (int k = 0; k <= 20; ++k) {
      const double t = a.T * k / 20;
      EXPECT_NEAR(Sample(a.seg, t).position + shift, Sample(b.seg, t).position, 1e-8 * (shift + 10.0));
    }
    if (HasFailure()) break;
  }
}

TEST(PositionProfile, ReplanningFromAnIntermediateStateContinuesTheSameTrajectory) {
  test::CaseSource source(9);
  for (int i = 0; i < 300; ++i) {
    const Case1D c = source.Next(false);
    const Planned a = PlanCase(c);
    ASSERT_TRUE(a.ok);
    if (a.T == 0.0) continue;
    const test::Scales sc = test::ScalesOf(c, a.T);
    for (double frac : {0.13, 0.5, 0.87}) {
      const double t = a.T * frac;
      const State1D s = Sample(a.seg, t);
      const Case1D r{s.position, s.velocity, s.acceleration, c.pt, c.vt, c.V, c.A, c.J};
      const Planned b = PlanCase(r);
      ASSERT_TRUE(b.ok);
      EXPECT_NEAR(b.T, a.T - t, 1e-6 * (1.0 + a.T)) << test::Describe(c) << " at " << t;
      for (int k = 0; k <= 20; ++k) {
        const double tau = b.T * k / 20;
        EXPECT_NEAR(Sample(b.seg, tau).position, Sample(a.seg, t + tau).position, 1e-6 * sc.p);
      }
    }
    if (HasFailure()) break;
  }
}

// Cases and smallest feasible times of the linear-programme oracle
// (oracle_lp_test), frozen so that every build checks them.
TEST(PositionProfile, AgreesWithTheFrozenOracleTable) {
  struct Row {
    Case1D c;
    double lp;
    double tol;
  };
  static const Row rows[] = {
#include "oracle_table.inc"
  };
  ASSERT_GE(sizeof rows / sizeof rows[0], 100u);
  for (const Row& row : rows) {
    const Planned p = PlanCase(row.c);
    ASSERT_TRUE(p.ok);
    test::ExpectOracleAgreement(row.c, p.T, row.lp, row.tol, test::kOracleSteps);
  }
}

TEST(VelocityProfile, ClosedForms) {
  struct Row {
    Case1D c;
    double T;
    double reached;
  };
  const Row rows[] = {
      {{0, 0, 0, 0, 2, 0, 1, 1}, 3.0, 3.0},
      {{0, 0, 0, 0, 0.25, 0, 1, 1}, 1.0, 0.125},
      {{0, 0, 0, 0, -2, 0, 1, 1}, 3.0, -3.0},
      {{0, 1, 0, 0, 1, 0, 1, 1}, 0.0, 0.0},
      {{0, 0, 1, 0, 0.5, 0, 1, 1}, 1.0, 1.0 / 3.0},  // acceleration released at once
  };
  for (const Row& row : rows) {
    const Planned p = PlanVel(row.c);
    ASSERT_TRUE(p.ok);
    EXPECT_NEAR(p.T, row.T, 1e-9) << test::Describe(row.c);
    EXPECT_NEAR(p.seg.position[p.seg.valid_count - 1].a[0], row.reached, 1e-9) << test::Describe(row.c);
    test::VerifyProfile(row.c, p.seg, p.T, false);
  }
}

// A velocity change stretched to a longer duration: raising the acceleration
// to a lower peak, lowering a start acceleration beyond the peak first, or
// against a start acceleration that opposes the change; ends exactly then.
TEST(VelocityProfile, StretchedToAGivenDuration) {
  const Case1D table[] = {
      {0, 0, 0.5, 0, 2, 0, 1, 1}, {0, 0, -0.5, 0, 2, 0, 1, 1}, {0, 0, 3, 0, 2, 0, 1, 1},
      {0, 0, 0.9, 0, 0.5, 0, 1, 1}, {0, 1, 0, 0, -1, 0, 2, 5}, {1, 5, 2.5, 0, 5, 0, 1, 2},
  };
  test::CaseSource source(12);
  for (int i = 0; i < 300 + static_cast<int>(std::size(table)); ++i) {
    const Case1D c = i < static_cast<int>(std::size(table)) ? table[i] : source.Next();
    const Planned p = PlanVel(c);
    ASSERT_TRUE(p.ok);
    const double vs = c.v0 + c.a0 * std::fabs(c.a0) / (2.0 * c.J);
    if (p.T == 0.0 || vs == c.vt) continue;
    for (double factor : {1.000001, 1.5, 10.0, 1e3}) {
      SCOPED_TRACE(test::Describe(c) + " factor " + std::to_string(factor));
      const double T = p.T * factor;
      MotionPolynomials seg;
      ASSERT_TRUE(PlanVelocityAtTime({c.p0, c.v0, c.a0}, c.vt, c.A, c.J, T, &seg));
      EXPECT_NEAR(MotionEndTime(seg), T, 1e-12 * T);
      test::VerifyProfile(c, seg, T, false, 1000);
    }
    if (HasFailure()) break;
  }
}

TEST(VelocityProfile, StartAccelerationInsideAndBeyondTheLimit) {
  const Case1D cases[] = {
      {0, 0, 0.5, 0, 2, 0, 1, 1},  {0, 0, -0.5, 0, 2, 0, 1, 1}, {0, 0, 3, 0, 2, 0, 1, 1},
      {0, 0, 3, 0, -2, 0, 1, 1},   {0, 0, -3, 0, 20, 0, 1, 1},  {1, 5, 2.5, 0, 5, 0, 1, 2},
      {0, 0, 1e-9, 0, 0, 0, 1, 1},
  };
  for (const Case1D& c : cases) {
    const Planned p = PlanVel(c);
    ASSERT_TRUE(p.ok);
    test::VerifyProfile(c, p.seg, p.T, false);
  }
  test::CaseSource source(11);
  for (int i = 0; i < 1000; ++i) {
    const Case1D c = source.Next();
    const Planned p = PlanVel(c);
    ASSERT_TRUE(p.ok);
    test::VerifyProfile(c, p.seg, p.T, false, 2000);
    if (HasFailure()) break;
  }
}

// The search decides the side of the junction (above or below both direct
// junctions, vc = vs and vc = vT) from their residuals and searches only that
// side's pieces; the shortest profile must be the one every piece gives.
// Rows near the deciding distances: targets at the direct change's end
// position, moved by a few parts in 1e9 to 1e5 (either side of the
// tolerance that hands them to the full search).
// The families of SideDecidedFromTheDirectJunctionsKeepsTheShortestProfile.
enum class SideFamily { kMixed, kNaturalUnits, kBeyondTheLimits, kLimitsFarApart, kNextToTheDirectChange };

Case1D DrawSideCase(SideFamily family, std::mt19937_64& rng, test::CaseSource& source) {
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  Case1D c = source.Next(family != SideFamily::kNaturalUnits);
  if (family == SideFamily::kBeyondTheLimits) {
    c.v0 = uniform(-2.0, 2.0) * c.V;
    c.a0 = uniform(-3.0, 3.0) * c.A;
  } else if (family == SideFamily::kLimitsFarApart) {
    // Eight orders apart (the most the generators accept), states on the
    // scale of a motion lasting about tau.
    double lim[3] = {1e4, 1e-4, std::pow(10.0, uniform(-4.0, 4.0))};
    std::shuffle(std::begin(lim), std::end(lim), rng);
    c = {0.0, 0.0, 0.0, 0.0, 0.0, lim[0], lim[1], lim[2]};
    const double tau = std::pow(10.0, uniform(-3.0, 3.0));
    const double a = std::min({c.A, c.J * tau, std::sqrt(c.V * c.J)}), v = std::min(c.V, a * tau);
    c.pt = uniform(-10.0, 10.0) * v * tau;
    c.v0 = uniform(-1.0, 1.0) * v;
    c.a0 = uniform(-1.0, 1.0) * a;
    c.vt = uniform(-1.0, 1.0) * v;
  } else if (family == SideFamily::kNextToTheDirectChange) {
    c.v0 = std::clamp(c.v0, -c.V, c.V);
    c.a0 = std::clamp(c.a0, -c.A, c.A);
    MotionPolynomials seg;
    double T = 0.0;
    if (!PlanVelocity({c.p0, c.v0, c.a0}, c.vt, c.A, c.J, &seg, &T)) return c;
    const double end = Sample(seg, T).position;
    const double shift = std::pow(10.0, uniform(-9.0, -5.0)) * (uniform(0.0, 1.0) < 0.5 ? -1.0 : 1.0);
    c.pt = end + shift * (std::fabs(end - c.p0) + c.V * T);
  }
  return c;
}

// The search decides the side of the junction (above or below both direct
// junctions, vc = vs and vc = vT), or the first-phase family, from their
// residuals and searches only there; the profile must be no longer than the
// search over every side gives. Rows next to the deciding distances:
// targets at the direct change's end position, moved by a few parts in 1e9
// to 1e5 (either side of the tolerance that hands them to the full search).
TEST(PositionProfile, SideDecidedFromTheDirectJunctionsKeepsTheShortestProfile) {
#if defined(__arm__)
  const int count = 5000, verify_every = 250;
#else
  const int count = 50000, verify_every = 250;
#endif
  for (const SideFamily family : {SideFamily::kMixed, SideFamily::kNaturalUnits, SideFamily::kBeyondTheLimits,
                                  SideFamily::kLimitsFarApart, SideFamily::kNextToTheDirectChange}) {
    SCOPED_TRACE(static_cast<int>(family));
    std::mt19937_64 rng(20261217);
    test::CaseSource source(1217);
    for (int i = 0; i < count; ++i) {
      const Case1D c = DrawSideCase(family, rng, source);
      internal::Search s;
      internal::SetUpSearch({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &s);
      internal::Found sided{}, full{};
      const bool full_ok = internal::FindProfilesOnEverySide(s, &full);
      ASSERT_EQ(internal::FindProfiles(s, &sided, nullptr), full_ok) << test::Describe(c);
      if (!full_ok) continue;
      ASSERT_LE(sided.time, full.time * (1.0 + 1e-12)) << test::Describe(c);
      if (i % verify_every == 0) {
        const Planned p = PlanCase(c);
        ASSERT_TRUE(p.ok) << test::Describe(c);
        test::VerifyProfile(c, p.seg, p.T, true, 2000);
        if (HasFailure()) return;
      }
    }
  }
}

// A velocity or acceleration limit far above what the motion reaches must
// not change its plan: the profile ends at its target on the scale of the
// move, and lasts as long as with that limit lowered to a value still out of
// the motion's reach. Rows from the limits-eight-orders-apart family, where
// a root missing the target by most of the move was taken (the miss was
// judged on the scale of the limit), or one resolved only to the limit's
// rounding.
TEST(PositionProfile, LimitsFarAboveTheMotionDoNotChangeItsPlan) {
  struct Row {
    const char* name;
    Case1D c;
    double V, A;  // the limits lowered, still out of reach
  };
  const Row rows[] = {
      {"missed a target of -9.0e-8 by 8.0e-8",
       {0, -5.0538242549935054e-07, -9.4075018572173093e-05, -8.9846356819908335e-08, -1.2807760927456115e-06, 1e4,
        1e-4, 0.29403915576799045},
       1e-4,
       1e-4},
      {"missed a target of 3.8e-8 by 3.6e-8",
       {0, 5.3926448475492691e-08, 9.2340992777985729e-05, 3.7586071336135538e-08, 5.2030688999992962e-07, 1e4, 1e-4,
        601.32211456952405},
       1e-4,
       1e-4},
      {"junction resolved to the limit's rounding",
       {0, 1.1986767128516545e-05, -1.1270964171667753e-05, -0.001293131934209214, 2.2926850747055604e-05, 1e4, 1e-4,
        7.491813317730041},
       1e-2,
       1e-4},
      {"backwards, missed by 1.6e-14",
       {0, 1.9819447556541975e-07, -7.2993597368477503e-05, -7.4037438440850067e-08, 8.4320755948300744e-07, 1e4, 1e-4,
        11.693840649017091},
       1e-4,
       1e-4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Planned p = PlanCase(row.c);
    ASSERT_TRUE(p.ok) << test::Describe(row.c);
    Case1D lowered = row.c;
    lowered.V = row.V;
    lowered.A = row.A;
    const Planned ref = PlanCase(lowered);
    ASSERT_TRUE(ref.ok) << test::Describe(lowered);
    double peak_v = 0.0, peak_a = 0.0;
    for (int i = 0; i <= 1000; ++i) {
      const State1D st = Sample(ref.seg, ref.T * i / 1000);
      peak_v = std::max(peak_v, std::fabs(st.velocity));
      peak_a = std::max(peak_a, std::fabs(st.acceleration));
    }
    ASSERT_LT(peak_v, 0.5 * row.V) << "the lowered velocity limit is reached";
    ASSERT_LE(peak_a, row.A * (1.0 + 1e-12));
    EXPECT_NEAR(Sample(p.seg, p.T).position, row.c.pt, 1e-6 * std::fabs(row.c.pt - row.c.p0));
    EXPECT_NEAR(p.T, ref.T, 1e-12 * ref.T);
    test::VerifyProfile(row.c, p.seg, p.T, true);
  }
}

}  // namespace
}  // namespace rml::core
