/*
 * Plans velocity and position routes and judges them by sampling the finished polynomials. A start
 * state, a target state and limits go into a builder; what comes back is either a route, whose
 * state is read at its ends or along its length, or an error code compared as a number. The
 * helpers reduce a route to states and peak values for the tests. Each test makes its own builder
 * and calls it repeatedly, so a plan or refusal that disturbed later calls would show up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "motion_engine/planning/route_builder.h"

namespace {

using qel::axo::Constraints;
using qel::axo::Route1D;
using qel::axo::Route1DProc;
using qel::axo::Route1DState;

constexpr Constraints kLimits{2.0, 4.0, 40.0};

// Dereferences the samples unchecked, so t must lie between 0 and the route's end.
Route1DState StateAt(const Route1D& r, double t) {
  return {*r.position.val(t), *r.velocity.val(t), *r.acceleration.val(t)};
}

void ExpectState(const Route1DState& got, const Route1DState& want, double tol, const char* what) {
  EXPECT_NEAR(got.position, want.position, tol) << what;
  EXPECT_NEAR(got.velocity, want.velocity, tol) << what;
  EXPECT_NEAR(got.acceleration, want.acceleration, tol) << what;
}

// Largest velocity, acceleration and jerk magnitudes seen along the route.
Constraints Extremes(const Route1D& r) {
  Constraints m{0, 0, 0};
  const int n = 2000;
  for (int i = 0; i <= n; ++i) {
    // Velocity and acceleration are read at 2001 times, both ends included, so a peak between two
    // samples reads slightly low.
    const Route1DState s = StateAt(r, r.EndTime() * i / n);
    m.max_velocity = std::max(m.max_velocity, std::fabs(s.velocity));
    m.max_acceleration = std::max(m.max_acceleration, std::fabs(s.acceleration));
  }
  // Jerk needs no sampling: an acceleration piece is linear, so its coefficient 1 is the jerk over
  // the whole piece.
  for (std::uint32_t k = 0; k < r.acceleration.piece_count(); ++k)
    m.max_jerk = std::max(m.max_jerk, std::fabs(r.acceleration.piece(k).coeffs()[1]));
  return m;
}

TEST(Route1DProc, RefusesBeforePlanning) {
  Route1DProc builder(0.001);
  struct Case {
    const char* name;
    Route1DState start, target;
    unsigned dof;
    std::uint32_t vel, pos;  // expected codes of both operations
  } cases[] = {
      {"dof 1", {0, 0, 0}, {1, 1, 0}, 1, 309, 309},
      {"dof 1 at target", {0, 2, 0}, {0, 2, 0}, 1, 309, 309},
      {"at target velocity", {0, 2, 0}, {5, 2, 0}, 0, 1306, 0},
      {"at target state, target acceleration", {1, 2, 0}, {1, 2, 0.1}, 0, 1306, 1306},
      {"target acceleration", {0, 0, 0}, {1, 1, 0.1}, 0, 1311, 1311},
      {"target acceleration below the tolerance", {0, 0, 0}, {1, 1, 5e-9}, 0, 0, 0},
  };
  // The expected codes fix the order of the checks. 309 for the dof comes first, even at the
  // target, and 1306 for being there already comes before 1311 for a target acceleration: going
  // from {1, 2, 0} to {1, 2, 0.1} meets both conditions and must give 1306.
  for (const Case& c : cases) {
    const auto v = builder.BuildRouteToVel(c.start, c.target, kLimits, c.dof);
    const auto p = builder.BuildRouteToPos(c.start, c.target, kLimits, c.dof);
    EXPECT_EQ(v ? 0u : v.error(), c.vel) << c.name;
    EXPECT_EQ(p ? 0u : p.error(), c.pos) << c.name;
  }
  // From velocity 2 with acceleration it plans.
  const auto moving = builder.BuildRouteToVel({0, 2, 0.5}, {0, 2, 0}, kLimits, 0);
  ASSERT_TRUE(moving);
  EXPECT_TRUE(moving->IsValid());
  // The wanted position is the route's own end position, so this compares velocity and
  // acceleration alone.
  ExpectState(StateAt(*moving, moving->EndTime()), {StateAt(*moving, moving->EndTime()).position, 2, 0}, 1e-9, "end");
}

TEST(Route1DProc, VelocityRoutesStartInTheStartStateAndReachTheVelocity) {
  Route1DProc builder(0.001);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 0; i < 100; ++i) {
    // Velocities reach 3 either way while the limit is 2, so starts and targets beyond the limit
    // must plan too; accelerations stay below their limit of 4.
    const Route1DState start{3 * u(rng), 3 * u(rng), 3 * u(rng)};
    const double target_velocity = 3 * u(rng);
    const auto r = builder.BuildRouteToVel(start, {0, target_velocity, 0}, kLimits, 0);
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(r->IsValid()) << i;
    ExpectState(StateAt(*r, 0), start, 1e-12, "start");
    EXPECT_NEAR(*r->velocity.val(r->EndTime()), target_velocity, 1e-9) << i;
    EXPECT_NEAR(*r->acceleration.val(r->EndTime()), 0, 1e-9) << i;
  }
}

TEST(Route1DProc, PositionRoutesEndInTheTargetState) {
  Route1DProc builder(0.001);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int planned = 0;
  for (int i = 0; i < 300; ++i) {
    const Route1DState start{5 * u(rng), 2 * u(rng), 3 * u(rng)};
    // Target speeds up to twice the limit take the ramp beyond it.
    const Route1DState target{5 * u(rng), 4 * u(rng), 0};
    const auto r = builder.BuildRouteToPos(start, target, kLimits, 0);
    if (!r) {
      EXPECT_EQ(r.error(), 1308u) << i;
      continue;
    }
    ++planned;
    ASSERT_TRUE(r->IsValid()) << i;
    ExpectState(StateAt(*r, 0), start, 1e-12, "start");
    ExpectState(StateAt(*r, r->EndTime()), target, 1e-7, "end");
    const Constraints seen = Extremes(*r);
    // A start accelerating beyond the limit can only be brought back at full jerk.
    const double carried = std::fabs(start.velocity) + start.acceleration * start.acceleration / (2 * kLimits.max_jerk);
    // With start velocity 2 and acceleration 3, taking the acceleration to zero at jerk 40 adds 3
    // * 3 / 80 = 0.1125, so 2.1125 is allowed although the limit is 2.
    const double top = std::max({kLimits.max_velocity, carried, std::fabs(target.velocity)});
    EXPECT_LE(seen.max_velocity, top + 1e-7) << i;
    EXPECT_LE(seen.max_jerk, kLimits.max_jerk * (1 + 1e-9)) << i;
  }
  // Refused cases skip the checks above, so without this count the test would pass even if no
  // route were planned.
  EXPECT_GT(planned, 200);
}

TEST(Route1DProc, TargetVelocityAtTheLimitIsPlannedAtExactlyTheLimit) {
  Route1DProc builder(0.001);
  const Constraints limits{1.0, 10.0, 100.0};
  for (double v : {1.0 + 5e-9, 1.0 - 5e-9, -1.0 - 5e-9}) {
    const auto r = builder.BuildRouteToPos({0, 0, 0}, {v > 0 ? 1.0 : -1.0, v, 0}, limits, 0);
    // Beyond the limit the generator would refuse the target.
    ASSERT_TRUE(r) << v;
    // The offset of 5e-9 is far above the tolerance of 1e-12, so the route must end at the limit
    // itself and not at the requested velocity, also when the request lies just below the limit.
    EXPECT_NEAR(*r->velocity.val(r->EndTime()), std::copysign(1.0, v), 1e-12) << v;
  }
}

TEST(Route1DProc, VelocityChangeThatPassesTheTargetIsRefused) {
  Route1DProc builder(0.001);
  const Constraints limits{10.0, 10.0, 100.0};
  // Slowing from 5 to 1 at acceleration 10 and jerk 100 takes 4 / 10 + 10 / 100 = 0.5 s at a mean
  // velocity of 3. That is 1.5 of travel, while the target is 0.01 away.
  const auto r = builder.BuildRouteToPos({0, 5, 0}, {0.01, 1, 0}, limits, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 1308u);
  // Moving away from the target is the generator's to plan.
  const auto back = builder.BuildRouteToPos({0, -5, 0}, {0.01, 1, 0}, limits, 0);
  ASSERT_TRUE(back);
  ExpectState(StateAt(*back, back->EndTime()), {0.01, 1, 0}, 1e-7, "end");
  // A failed plan leaves the builder usable.
  const auto again = builder.BuildRouteToPos({0, 0, 0}, {1, 0, 0}, limits, 0);
  ASSERT_TRUE(again);
  ExpectState(StateAt(*again, again->EndTime()), {1, 0, 0}, 1e-9, "after failure");
}

TEST(Route1DProc, TargetVelocityAboveTheLimitEndsWithTheRampFromTheLimit) {
  Route1DProc builder(0.001);
  const Constraints limits{1.0, 2.0, 10.0};
  const auto r = builder.BuildRouteToPos({0, 0, 0}, {10, 2, 0}, limits, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsValid());
  ExpectState(StateAt(*r, r->EndTime()), {10, 2, 0}, 1e-7, "end");
  // The ramp from 1 to 2 takes 1 / 2 + 2 / 10 = 0.7 s at a mean velocity of 1.5 and so covers
  // 1.05. The part before it has to arrive at 8.95 with velocity 1.
  const auto ramp = builder.BuildRouteToVel({0, 1, 0}, {0, 2, 0}, limits, 0);
  ASSERT_TRUE(ramp);
  // The ramp's pieces are the route's last ones, starting at the limit velocity.
  const std::uint32_t n = r->velocity.piece_count(), m = ramp->velocity.piece_count();
  // The unsigned n - m below needs n above m; equal counts would mean that nothing comes before
  // the ramp.
  ASSERT_GT(n, m);
  const double ramp_start = r->velocity.breakpoint(n - m);
  EXPECT_NEAR(r->EndTime() - ramp_start, ramp->EndTime(), 1e-12);
  EXPECT_NEAR(*r->velocity.val(ramp_start), 1.0, 1e-9);
  for (double t : {0.1, 0.3, 0.5}) {
    const double local = std::min(t, ramp->EndTime());
    EXPECT_NEAR(*r->velocity.val(ramp_start + local), *ramp->velocity.val(local), 1e-9);
  }

  // Too close to reach the limit first: re-planned with the limit raised to the larger speed.
  // Braking from 1.9 to the limit alone would pass the point where the ramp
  // to 2 must begin.
  const auto near = builder.BuildRouteToPos({0, 1.9, 0}, {1.5, 2, 0}, limits, 0);
  ASSERT_TRUE(near) << near.error();
  ExpectState(StateAt(*near, near->EndTime()), {1.5, 2, 0}, 1e-7, "near end");
  EXPECT_GE(Extremes(*near).max_velocity, 1.9);
  EXPECT_LE(Extremes(*near).max_velocity, 2.0 + 1e-7);
  // The first part alone is refused, as the re-plan presumes.
  const auto ramp_travel = ramp->position.val(ramp->EndTime()).value() - ramp->position.val(0).value();
  // The first part would have to end at 1.5 - 1.05 = 0.45, but slowing from 1.9 to 1 takes 0.65 s
  // and covers about 0.94.
  const auto first = builder.BuildRouteToPos({0, 1.9, 0}, {1.5 - ramp_travel, 1, 0}, limits, 0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), 1308u);
}

TEST(Route1DProc, GeneratorErrorsComeBackMapped) {
  Route1DProc builder(0.001);
  struct Case {
    Constraints limits;
  } cases[] = {{{0, 1, 1}}, {{1, 0, 1}}, {{1, 1, -1}}, {{NAN, 1, 1}}, {{1, INFINITY, 1}}};
  // Zero, negative, NaN and infinite limits share one code.
  for (const Case& c : cases) {
    const auto p = builder.BuildRouteToPos({0, 0, 0}, {1, 0, 0}, c.limits, 0);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), 1024u);
  }
  const auto v = builder.BuildRouteToVel({0, 0, 0}, {0, 1, 0}, {1, -1, 1}, 0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), 1024u);
  // The constructor has no way to report the zero cycle time, so the error is expected from the
  // first plan.
  Route1DProc bad_cycle(0.0);
  const auto c = bad_cycle.BuildRouteToPos({0, 0, 0}, {1, 0, 0}, kLimits, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), 278u);
}

}  // namespace
