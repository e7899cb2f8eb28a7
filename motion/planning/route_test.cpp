/*
 * Tests how a route is made from a generator's segment records and how an iterator samples it.
 * Hand-built records cover the trailing segment, segments without duration and small jumps at the
 * joints; records from the real generator are compared with the generator's own samples. The
 * iterator tests then fix how steps are counted, which times are refused, and how the start time
 * and the current step shift a requested time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "motion_engine/planning/route_1d.h"
#include "motion_engine/rml/rml_generators.h"
#include "planning/route_test_support.h"

namespace {

using qel::axo::Route1D;
using qel::axo::Route1DState;
using qel::axo::test::Phase;
using qel::axo::test::Record;

constexpr std::uint32_t kInvalidArgument = 1207;
constexpr std::uint32_t kTimeOutside = 1305;

TEST(Route1D, TakesEverySegmentButTheTrailingOne) {
  const auto rec = Record({1.0, 0.5, 0.0}, {{0.2, 3.0}, {0.3, 0.0}, {0.2, -3.0}, {0.5, 0.0}});
  ASSERT_EQ(rec.valid_count, 5);
  const Route1D route(rec);
  EXPECT_EQ(route.position.piece_count(), 4u);
  EXPECT_EQ(route.velocity.piece_count(), 4u);
  EXPECT_EQ(route.acceleration.piece_count(), 4u);
  // The end is that of the fourth phase, 1.2 s; the trailing segment's end lies 1e6 later and must
  // not count.
  EXPECT_DOUBLE_EQ(route.EndTime(), rec.end_times[3]);
  EXPECT_EQ(route.position.piece(0).coeffs().size(), 4u);
  EXPECT_EQ(route.velocity.piece(0).coeffs().size(), 3u);
  EXPECT_EQ(route.acceleration.piece(0).coeffs().size(), 2u);
  EXPECT_TRUE(route.IsValid());

  // Records without motion, and counts beyond the record, read nothing past it.
  for (int n : {1, 0, -3}) {
    // A count of 1 leaves just the trailing segment, so it yields an empty route like 0 and -3 do.
    auto r = rec;
    r.valid_count = n;
    const Route1D empty(r);
    EXPECT_TRUE(empty.position.empty()) << n;
    EXPECT_FALSE(empty.IsValid()) << n;
  }
  auto over = Record({0, 0, 0}, std::vector<Phase>(13, Phase{0.1, 1.0}));
  over.valid_count = 1000;
  EXPECT_EQ(Route1D(over).position.piece_count(), 13u);
}

TEST(Route1D, SkipsSegmentsWithoutDuration) {
  const auto rec = Record({0.0, 0.0, 0.0}, {{0.1, 10.0}, {0.0, 0.0}, {0.1, -10.0}, {0.0, 5.0}, {0.2, 0.0}});
  const Route1D route(rec);
  // The two phases of zero length vanish, leaving breakpoints 0, 0.1, 0.2 and 0.4. Keeping them
  // would give two equal breakpoints in a row.
  EXPECT_EQ(route.position.piece_count(), 3u);
  EXPECT_EQ(route.position.breakpoint_count(), 4u);
  EXPECT_DOUBLE_EQ(route.position.breakpoint(2), 0.2);
  EXPECT_TRUE(route.IsValid());
}

TEST(Route1D, JointsTakeTheValueTheSegmentBeforeReached) {
  auto rec = Record({0.0, 1.0, 0.0}, {{0.1, 10.0}, {0.2, 0.0}, {0.1, -10.0}});
  const double reached = rec.position[0].a[0] + rec.position[0].a[1] * 0.1 + rec.position[0].a[2] * 0.01 +
                         rec.position[0].a[3] * 0.001;
  // Both jumps are a million times the tolerance of 1e-15 used below, so the joint passes only if
  // the later piece was shifted to the value the earlier one reached.
  rec.position[1].a[0] += 1e-9;
  rec.velocity[2].a[0] -= 1e-9;
  const Route1D route(rec);
  EXPECT_TRUE(route.IsValid());
  EXPECT_NEAR(*route.position.val(0.1), reached, 1e-15);
  EXPECT_NEAR(*route.position.piece(1).val(0.1), reached, 1e-15);

  // Values that cannot be compared, or functions out of step, are not continuous.
  Route1D broken(rec);
  broken.velocity = qel::axo::RouteFunction();
  EXPECT_FALSE(broken.IsValid());
  auto nan_rec = rec;
  nan_rec.acceleration[1].a[1] = NAN;
  EXPECT_FALSE(Route1D(nan_rec).IsValid());
}

TEST(Route1D, SamplesAsTheGenerator) {
  std::mt19937 rng(16);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  TypeIVRMLPosition gen(1, 0.001);
  RMLPositionInputParameters in(1);
  RMLPositionOutputParameters out(1), sample(1);
  RMLPositionFlags flags;
  in.selection[0] = true;
  for (int i = 0; i < 200; ++i) {
    in.current_position[0] = 5 * u(rng);
    in.current_velocity[0] = 2 * u(rng);
    in.current_acceleration[0] = 3 * u(rng);
    in.target_position[0] = 5 * u(rng);
    in.max_velocity[0] = 2.5 + u(rng);
    // Scaling by the limit just drawn keeps the target velocity within it.
    in.target_velocity[0] = in.max_velocity[0] * u(rng);
    in.max_acceleration[0] = 4 + 2 * u(rng);
    in.max_jerk[0] = 30 + 20 * u(rng);
    ASSERT_GE(gen.GetNextStateOfMotion(in, &out, flags), 0);
    const Route1D route(gen.GetPolynomials(0));
    ASSERT_TRUE(route.IsValid()) << i;
    // The iterator holds a pointer to a route that is not const, so it gets a copy that outlives
    // it.
    Route1D copy = route;
    const auto it = Route1D::Iterator::Create(copy, 0.01, 0.0);
    ASSERT_TRUE(it) << i;
    for (int s = 0; s <= 50; ++s) {
      // The last sample takes the end time itself, because EndTime() * 50 / 50 may round to just
      // past the end, where sampling fails.
      const double t = s == 50 ? route.EndTime() : route.EndTime() * s / 50;
      const auto state = it->StateAtTime(t, false);
      ASSERT_TRUE(state) << i << " " << t;
      ASSERT_GE(gen.GetNextStateOfMotionAtTime(t, &sample), 0);
      EXPECT_NEAR(state->position, sample.new_position[0], 1e-9) << i << " " << t;
      EXPECT_NEAR(state->velocity, sample.new_velocity[0], 1e-9) << i << " " << t;
      EXPECT_NEAR(state->acceleration, sample.new_acceleration[0], 1e-9) << i << " " << t;
    }
  }
}

TEST(Route1DIterator, CreationCountsWholeSteps) {
  Route1D route(Record({2.0, 1.0, 0.0}, {{0.0105, 0.0}}));
  Route1D empty;
  struct Case {
    Route1D* route;
    double step, start;
    bool ok;
    std::uint32_t count;
  } cases[] = {
      {&route, 0.001, 0.0, true, 10},
      {&route, 0.001, 0.0005, true, 10},
      {&route, 0.002, 0.0, true, 5},
      {&route, 1.0, 0.0, true, 0},
      {&route, 1e-300, 0.0, true, 0xFFFFFFFFu},  // saturates
      {&route, 0.001, 0.0105, false, 0},          // start at the end
      {&route, 0.0, 0.0, false, 0},
      {&route, -0.001, 0.0, false, 0},
      {&route, NAN, 0.0, false, 0},
      {&route, 0.001, -1e-9, false, 0},
      {&route, 0.001, NAN, false, 0},
      {&empty, 0.001, 0.0, false, 0},
  };
  // Steps that do not fit whole are dropped: 0.0105 / 0.002 = 5.25 gives 5, and a step of 1.0
  // gives 0 yet still succeeds. Starting exactly at the end is refused.
  for (const Case& c : cases) {
    const auto it = Route1D::Iterator::Create(*c.route, c.step, c.start);
    ASSERT_EQ(it.has_value(), c.ok) << c.step << " " << c.start;
    if (!c.ok) {
      EXPECT_EQ(it.error(), kInvalidArgument);
      continue;
    }
    EXPECT_EQ(it->step_count, c.count) << c.step << " " << c.start;
    EXPECT_EQ(it->step_index, 0u);
    // The iterator refers to the caller's route and does not copy it, so the route must stay alive
    // and in place.
    EXPECT_EQ(it->route, c.route);
  }
}

TEST(Route1DIterator, SamplesInsideTheRouteOnly) {
  Route1D route(Record({2.0, 1.0, 0.0}, {{0.5, 4.0}, {0.5, -4.0}}));
  const auto it = Route1D::Iterator::Create(route, 0.1, 0.25);
  ASSERT_TRUE(it);
  const auto start = it->StateAtTime(0.0, false);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->position, it->start_state.position);
  EXPECT_EQ(start->velocity, it->start_state.velocity);
  EXPECT_EQ(start->acceleration, it->start_state.acceleration);
  // The start lies 0.25 s into a phase of jerk 4 that begins without acceleration, so the
  // acceleration is 4 * 0.25 = 1.
  EXPECT_DOUBLE_EQ(it->start_state.acceleration, 1.0);

  // Times count from the iterator's start at 0.25 s, so a route of 1 s allows -0.25 to 0.75.
  EXPECT_TRUE(it->StateAtTime(0.75, false));                  // exactly the end
  EXPECT_EQ(it->StateAtTime(0.75 + 1e-9, false).error(), kTimeOutside);
  EXPECT_EQ(it->StateAtTime(-0.25 - 1e-9, false).error(), kTimeOutside);
  EXPECT_TRUE(it->StateAtTime(-0.25, false));                 // time 0
  EXPECT_EQ(it->StateAtTime(NAN, false).error(), kTimeOutside);
  EXPECT_EQ(it->StateAtTime(INFINITY, true).error(), kTimeOutside);

  auto moved = *it;
  // With true, the time counts from the current step: 3 * 0.1 + 0.05 = 0.35, the same moment as
  // 0.35 with false. Likewise 0.5 becomes 0.8, past the 0.75 that remain.
  moved.step_index = 3;
  const auto later = moved.StateAtTime(0.05, true);
  const auto same = moved.StateAtTime(0.35, false);
  ASSERT_TRUE(later && same);
  EXPECT_DOUBLE_EQ(later->position, same->position);
  EXPECT_EQ(moved.StateAtTime(0.5, true).error(), kTimeOutside);
}

}  // namespace
