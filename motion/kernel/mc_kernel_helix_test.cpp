// Arcs in space: a run of arcs is merged into one only when its pieces lie on
// one circle, the plane's offset counted; a helix fed as quarter-turn arcs
// keeps its arcs and runs them, blended or not, within every limit and near
// its programmed arcs, and a circle in a tilted plane split into arcs is
// still merged. Judged cycle by cycle on the bench with the path and axis
// verifiers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "group_bench.h"
#include "group_path_run.h"
#include "kinematic_verifier.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "kernel/mc_group.h"
#include "motion_engine/axo_group.h"
#include "transition_test_support.h"

// Named, as the kernel's test programs build their sources together.
namespace Qel::Axo::Test::ArcsInSpaceRows {
namespace {

constexpr double kT = 0.001;
constexpr double kPi = std::numbers::pi;

using V3 = QelVector3R;
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator*(double k, V3 a) { return {k * a.x, k * a.y, k * a.z}; }
double Norm(V3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
V3 Unit(V3 a) { return (1.0 / Norm(a)) * a; }

// The helix of radius 2 and pitch 1 through the origin, about the axis
// x = 2, y = 0, at angle phi from the origin.
V3 Helix(double phi) { return {2 - 2 * std::cos(phi), 2 * std::sin(phi), phi / (2 * kPi)}; }

// ---- The distance of a piece from a circle ----

TEST(ArcDistance, CountsTheOffsetFromTheCirclesPlane) {
  using transition_test::LineTo;
  // Circle of radius 5 about the origin in the plane of normal N.
  const V3 C{0, 0, 0};
  const V3 tilted = Unit({1, 1, 1});
  struct Case {
    const char* text;
    V3 normal;
    V3 from;
    V3 to;  // a line piece: its middle point is measured too
    double distance;
  };
  const Case cases[] = {
      {"in the xy plane, on the circle", {0, 0, 1}, {5, 0, 0}, {5, 0, 0}, 0},
      {"in the xy plane, radially out", {0, 0, 1}, {6, 0, 0}, {6, 0, 0}, 1},
      // |S - C| = 5: on the sphere through the circle, 3 above the plane.
      {"on the sphere, off the plane", {0, 0, 1}, {4, 0, 3}, {4, 0, 3}, std::hypot(1.0, 3.0)},
      {"above the centre", {0, 0, 1}, {0, 0, 2}, {0, 0, 2}, std::hypot(5.0, 2.0)},
      {"the middle point off the plane", {0, 0, 1}, {5, 0, 0}, {5, 0, 2}, 1.0},
      {"a tilted plane, a point on its circle", tilted, 5 * Unit({1, -1, 0}), 5 * Unit({1, -1, 0}), 0},
      {"a tilted plane, a point along its normal", tilted, 5 * Unit({1, -1, 0}) + 0.002 * tilted,
       5 * Unit({1, -1, 0}) + 0.002 * tilted, 0.002},
  };
  for (const Case& c : cases) {
    const AxoCommandTransitionData piece = LineTo(c.to);
    EXPECT_NEAR(AxoDistanceSegmentToArc(C, 5, c.from, &piece, c.normal), c.distance, 1e-12) << c.text;
  }
}

// Two quarter turns of the helix lie 6.65e-4 from the sphere through their
// circle, but their middle points lie further than the tolerance from the
// circle itself; a tilted circle's own arcs lie on it.
TEST(ArcDistance, ATwoQuarterHelixIsOffItsCircleAndATiltedCircleIsOn) {
  struct Case {
    const char* text;
    V3 p0, mid0, p1, mid1, p2;
    bool onCircle;
  };
  const V3 u = Unit({1, 1, 0}), w = Unit({-1, 1, 2});
  auto tilted = [&](double phi) { return 3 * std::cos(phi) * u + 3 * std::sin(phi) * w; };
  const Case cases[] = {
      {"two quarters of the helix", Helix(0), Helix(kPi / 4), Helix(kPi / 2), Helix(3 * kPi / 4), Helix(kPi), false},
      {"two eighths of a tilted circle", tilted(0), tilted(kPi / 8), tilted(kPi / 4), tilted(3 * kPi / 8),
       tilted(kPi / 2), true},
  };
  for (const Case& c : cases) {
    const double p0[3] = {c.p0.x, c.p0.y, c.p0.z}, p1[3] = {c.p1.x, c.p1.y, c.p1.z}, p2[3] = {c.p2.x, c.p2.y, c.p2.z};
    std::int32_t choice = 0;
    double centre[3], radius = 0;
    ASSERT_EQ(InternalAxoComputeCircleAbsorbtion(3, p0, p1, p2, &choice, centre, &radius), 1) << c.text;
    const V3 C{centre[0], centre[1], centre[2]};
    // The plane through the three points.
    const V3 a{p0[0] - p1[0], p0[1] - p1[1], p0[2] - p1[2]}, b{p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
    const V3 N = Unit({a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x});
    const AxoCommandTransitionData first = transition_test::ArcTo(c.mid0, c.p1);
    const AxoCommandTransitionData second = transition_test::ArcTo(c.mid1, c.p2);
    const double distance = std::max(AxoDistanceSegmentToArc(C, radius, c.p0, &first, N),
                                     AxoDistanceSegmentToArc(C, radius, c.p1, &second, N));
    if (c.onCircle) {
      EXPECT_LT(distance, 1e-9) << c.text;
    } else {
      EXPECT_GT(distance, 0.003) << c.text;
    }
  }
}

// ---- Runs on the bench ----

struct Arc3 {
  V3 aux, target;
};

struct HelixCase {
  std::string text;
  std::vector<Arc3> arcs;  // from the origin
  std::uint32_t transition;
  double epsilon;
  bool merged;  // the run is merged into fewer commands than it has arcs
};

class ArcRun : public GroupPathRun {
 public:
  explicit ArcRun(const HelixCase& c) : c_(c) {}

  // A failed arc does not end the run: the judgement asks for the last
  // arc's goal.
  void Run() {
    GroupPathRun::Run({.axes = 3, .members = kPath, .commandSlots = 8, .maxCycles = 40000, .stopOnFailure = false});
  }

  void Judge(PathRatios* worstPath, KinematicLimits* worstAxis, double* worstDistance) {
    const std::string& text = c_.text;
    const std::vector<const std::vector<AxisSample>*> members = Members();
    KeepWorst(worstPath, MeasurePath(members, kPath, kT));
    PathGeometry geometry;
    for (const Arc3& a : c_.arcs) {
      geometry.pieces.push_back({true, {a.target.x, a.target.y, a.target.z}, {a.aux.x, a.aux.y, a.aux.z}});
    }
    const double distance = MeasureGeometry(members, geometry).distance;
    *worstDistance = std::max(*worstDistance, distance);
    EXPECT_EQ(VerifyPath(members, kPath, kT, kLimitSlack, true), "") << text;
    KeepWorst(worstAxis, MeasureMembers(kPath, kT));
    ExpectMembers(text, kPath, kT);
    EXPECT_EQ(merged_, c_.merged) << text << ": fewest commands queued " << fewestQueued_;
    ASSERT_EQ(Queued(), c_.arcs.size()) << text;
    ASSERT_TRUE(LastReachedGoal()) << text << ": the last arc reached its goal";
    AxisBench& bench = Bench();
    const V3 end{bench.Axis(0)->setPosition, bench.Axis(1)->setPosition, bench.Axis(2)->setPosition};
    const V3 goal = c_.arcs.back().target;
    EXPECT_LE(Norm(end + -1.0 * goal), 1e-9 * (1 + Norm(goal))) << text << ": ends on the last target";
    // Without a blend the set-points lie on the programmed arcs but for
    // rounding; a blend in mode 3 stays within its epsilon of them. A blend
    // in mode 4 passes each seam at epsilon on an arc of radius
    // r = e s / (e - s), s = e sin(half the interior angle), that touches
    // the legs' tangents sqrt(e^2 + 2 e r) from the seam: the programmed
    // arcs of radius R bend away from those tangents by the square of that
    // length over 2 R.
    double tube = c_.transition == 0 ? 1e-6 : c_.epsilon;
    if (c_.transition == 4) tube += Bend();
    EXPECT_LE(distance, tube * kLimitSlack + 1e-9) << text << ": off the programmed arcs";
  }

  static constexpr KinematicLimits kPath{10, 100, 1000};

 private:
  std::size_t Commands() const override { return c_.arcs.size(); }
  AXO_Result Append(std::size_t i) override {
    const Arc3& a = c_.arcs[i];
    const AXO_BufferMode mode = i == 0 ? AXO_BUFFER_MODE_BUFFERED : AXO_BUFFER_MODE_BLENDING_LOW;
    return AppendPath({AXOM_MOVEMENT_CIRCULAR, a.target, a.aux, mode, i == 0 ? 0 : c_.transition, c_.epsilon}, kPath);
  }
  // Once every arc is queued: the fewest commands the buffer holds, and
  // whether any were merged.
  void Idle(bool allQueued) override {
    const std::int32_t order = G()->commandBuffer->orderCount;
    if (allQueued && order > 0) fewestQueued_ = std::min(fewestQueued_, order);
    if (allQueued && !merged_) merged_ = Merged();
  }

  // The largest bend of the arcs away from a mode-4 blend's tangents.
  double Bend() const {
    double bend = 0;
    V3 from{0, 0, 0};
    for (std::size_t i = 0; i + 1 < c_.arcs.size(); ++i) {
      const Arc3& a = c_.arcs[i];
      const Arc3& b = c_.arcs[i + 1];
      double radius = 0;
      const V3 in = Tangent(from, a.aux, a.target, a.target, &radius);
      double next = 0;
      const V3 out = Tangent(a.target, b.aux, b.target, a.target, &next);
      const double turn = std::acos(std::clamp(in.x * out.x + in.y * out.y + in.z * out.z, -1.0, 1.0));
      if (turn > 1e-9) {
        const double e = c_.epsilon, s = e * std::cos(turn / 2), r = e * s / (e - s);
        bend = std::max(bend, (e * e + 2 * e * r) / (2 * std::min(radius, next)));
      }
      from = a.target;
    }
    return bend;
  }
  // The unit tangent, in the sense of travel, of the arc from p through m to
  // q at its point x, and the arc's radius.
  static V3 Tangent(V3 p, V3 m, V3 q, V3 x, double* radius) {
    const double p0[3] = {p.x, p.y, p.z}, p1[3] = {m.x, m.y, m.z}, p2[3] = {q.x, q.y, q.z};
    std::int32_t choice = 0;
    double c[3];
    EXPECT_EQ(InternalAxoComputeCircleAbsorbtion(3, p0, p1, p2, &choice, c, radius), 1);
    // The normal in the sense of travel, from p through m to q.
    const V3 pm{m.x - p.x, m.y - p.y, m.z - p.z}, pq{q.x - p.x, q.y - p.y, q.z - p.z};
    const V3 n = Unit({pm.y * pq.z - pm.z * pq.y, pm.z * pq.x - pm.x * pq.z, pm.x * pq.y - pm.y * pq.x});
    const V3 r{x.x - c[0], x.y - c[1], x.z - c[2]};
    const V3 t = Unit({n.y * r.z - n.z * r.y, n.z * r.x - n.x * r.z, n.x * r.y - n.y * r.x});
    return t;
  }
  // Whether the arcs are merged: a command holds absorbed ones.
  bool Merged() const {
    const AxoCommandBuffer* b = G()->commandBuffer;
    for (std::int32_t p = 0; p < b->orderCount; ++p) {
      const std::int32_t slot = b->order[p];
      if (slot == kAxoOrderEmpty || slot >= b->slotCount) continue;
      const AxoCommand* c = b->slots[slot];
      if (c->absorbedEnd > c->absorbedBegin) return true;
    }
    return false;
  }

  const HelixCase& c_;
  std::int32_t fewestQueued_ = 1 << 30;
  bool merged_ = false;
};

// Quarter turns of the helix from the origin, and a circle of radius 3 in a
// tilted plane through the origin split in four quarters.
std::vector<HelixCase> Cases() {
  std::vector<HelixCase> rows;
  for (const int quarters : {3, 4, 8}) {
    for (const std::uint32_t transition : {0u, 3u, 4u}) {
      HelixCase c;
      char text[120];
      std::snprintf(text, sizeof text, "helix of %d quarter arcs, low blending, transition mode %u", quarters,
                    transition);
      c.text = text;
      for (int k = 0; k < quarters; ++k) c.arcs.push_back({Helix((k + 0.5) * kPi / 2), Helix((k + 1) * kPi / 2)});
      c.transition = transition;
      c.epsilon = transition == 0 ? 0.0 : 0.01;
      c.merged = false;
      rows.push_back(c);
    }
  }
  const V3 u = Unit({1, 1, 0}), w = Unit({-1, 1, 2});
  auto tilted = [&](double phi) { return 3 * (1 - std::cos(phi)) * u + 3 * std::sin(phi) * w; };
  HelixCase circle{"circle of radius 3 in a tilted plane as four quarter arcs, low blending, transition mode 0", {},
                   0, 0.0, true};
  for (int k = 0; k < 4; ++k) circle.arcs.push_back({tilted((k + 0.5) * kPi / 2), tilted((k + 1) * kPi / 2)});
  rows.push_back(circle);
  return rows;
}

class ArcsInSpace : public ::testing::Test {};

TEST_F(ArcsInSpace, RunWithinEveryLimitNearTheirArcs) {
  PathRatios path;
  KinematicLimits axis{0, 0, 0};
  double distance = 0;
  for (const HelixCase& c : Cases()) {
    SCOPED_TRACE(c.text);
    ArcRun run(c);
    run.Run();
    if (HasFatalFailure()) return;
    run.Judge(&path, &axis, &distance);
  }
  std::printf("[ratios] arcs in space | path v %.4f a %.4f j %.4f | Cartesian a %.4f j %.4f | axis v %.4f a %.4f j %.4f "
              "| off the arcs %.3g\n",
              path.speed, path.acceleration, path.jerk, path.cartesianAcceleration, path.cartesianJerk, axis.velocity,
              axis.acceleration, axis.jerk, distance);
}

}  // namespace
}  // namespace Qel::Axo::Test::ArcsInSpaceRows
