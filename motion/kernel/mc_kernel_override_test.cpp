// A feed override written while a group runs a path, end to end on the
// bench: lowered to 0.01, 0.1 or 0.5 on a line, on an arc and inside a
// blend (at its start, its middle and near its end), then back to 1.0. The
// lowered factor acts at once: the path brakes along its own geometry to
// the new speed, within the time its limits allow, and never beyond the
// path limits or a member's own maxima (with the maxima equal to the path
// limits a curve leaves the braking less than the path's full jerk). Every
// run passes the path-limit verifier (the Cartesian jerk included) and the
// axis verifier, stays within the blending tolerance of the programmed
// lines and arcs, ends on its last target, and no member goes to
// ErrorStop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "group_bench.h"
#include "group_path_run.h"
#include "kernel_bench.h"
#include "kinematic_verifier.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "kernel/mc_group.h"
#include "motion_engine/axo_group.h"

namespace Qel::Axo::Test {
namespace {

constexpr double kCycle = 0.001;
constexpr std::uint32_t kOverrideCycles = 20000;

struct Point {
  double x, y;
};
double Length(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// A move of the path: a line, or an arc through `aux`.
struct Leg {
  bool arc;
  Point target, aux;
  AXO_BufferMode mode;
  std::uint32_t transition;
  double epsilon;
};

// Where the lowered factor is written: the first cycle within `within` of
// `near`, or (with `turned` above 0) the first cycle whose heading has
// turned by `turned` degrees from the start's (inside a blend of two lines).
struct Moment {
  Point near;
  double within;
  double turned;
};

struct OverrideRow {
  std::string family;  // the rows whose worst ratios are reported together
  std::string text;
  KinematicLimits path;     // every move's limits
  KinematicLimits members;  // each member's maxima
  std::vector<Leg> legs;
  double factor;   // written at `lowered`, then 1.0 `restoreAfter` cycles later
  Moment lowered;
  std::uint32_t restoreAfter;
};

void PrintTo(const OverrideRow& row, std::ostream* os) { *os << row.text; }

// The least time a path at speed v0 without acceleration needs to slow to
// v1 within the acceleration and jerk limits.
double BrakingTime(double v0, double v1, const KinematicLimits& l) {
  const double dv = v0 - v1;
  if (!(dv > 0)) return 0;
  if (dv >= l.acceleration * l.acceleration / l.jerk) return dv / l.acceleration + l.acceleration / l.jerk;
  return 2 * std::sqrt(dv / l.jerk);
}

struct OverrideWorst {
  PathRatios path;
  KinematicLimits axis{0, 0, 0};
  double distance = 0;  // from the programmed geometry
  double braking = 0;   // time to the new speed over the least braking time
  std::uint32_t rows = 0;
};
std::map<std::string, OverrideWorst>& OverrideFamilies() {
  static std::map<std::string, OverrideWorst> families;
  return families;
}

class OverrideRun : public GroupPathRun {
 public:
  explicit OverrideRun(const OverrideRow& row) : row_(row) {}

  void Run() {
    GroupPathRun::Run({.axes = 2,
                       .members = row_.members,
                       .commandSlots = AxisBenchConfig{}.commandSlots,
                       .maxCycles = kOverrideCycles,
                       .stopOnFailure = true});
  }

  void Judge() {
    const std::string& text = row_.text;
    const auto members = Members();
    ASSERT_GT(loweredAt_, 0u) << text << ": the override was written";
    EXPECT_EQ(VerifyPath(members, row_.path, kCycle, kLimitSlack, true), "") << text;
    ExpectMembers(text, row_.members, kCycle);
    EXPECT_EQ(Failure(), AXO_OK) << text << ": the moves' result";
    ASSERT_EQ(Queued(), row_.legs.size()) << text;
    ASSERT_TRUE(LastReachedGoal()) << text << ": the last move reached its goal";
    const Point end = row_.legs.back().target;
    EXPECT_LE(Length(At(Samples() - 1), end), 1e-9 * (1 + Length(end, {0, 0}))) << text << ": ends on the last target";
    EXPECT_EQ(VerifyGeometry(members, Geometry(), Tube()), "") << text;

    // The new speed is reached within the least braking time from the speed
    // at the write, a curve's share of the path limits and a few cycles.
    // The new speed: the factor times the speed at the write, or, once the
    // path runs on its last move (a blend left before its braking ended),
    // the factor times that move's speed limit; within 10 % (a blend's
    // speed varies by some per cent along it).
    const double v0 = Speed(loweredAt_), v1 = row_.factor * std::min(v0, row_.path.velocity);
    const double last = row_.factor * row_.path.velocity;
    std::size_t reached = loweredAt_;
    while (reached < Samples() && Speed(reached) > 1.1 * (OnLastMove(reached) ? last : v1)) ++reached;
    const double taken = static_cast<double>(reached - loweredAt_) * kCycle;
    const double least = BrakingTime(v0, v1, row_.path);
    EXPECT_LE(taken, kCurveShare * least + kFewCycles * kCycle)
        << text << ": from " << v0 << " to " << v1 << " in " << taken << " s, the least braking time " << least
        << " s";
    Measure(least > 0 ? taken / least : 0);
  }

 private:
  // A curve leaves the braking less than the path's acceleration and jerk:
  // on the blend of these rows (radius 0.5 at 2.8, turning at 5.6 rad/s)
  // the change of the centripetal acceleration and the normal jerk of
  // braking take most of the jerk, and the braking along it runs at about
  // a sixth of the path acceleration; late in the blend its plan runs on to
  // its end, a few tens of cycles.
  static constexpr double kCurveShare = 2.5;
  static constexpr double kFewCycles = 10;

  std::size_t Commands() const override { return row_.legs.size(); }
  AXO_Result Append(std::size_t i) override {
    const Leg& l = row_.legs[i];
    // The rows leave an arc's path choice 0, which border mode ignores.
    return AppendPath({l.arc ? AXOM_MOVEMENT_CIRCULAR : AXOM_MOVEMENT_LINEAR, {l.target.x, l.target.y, 0},
                       {l.aux.x, l.aux.y, 0}, l.mode, l.transition, l.epsilon, AXO_CIRCULAR_MODE_BORDER,
                       AXO_PATHCHOICE_CLOCKWISE},
                      row_.path);
  }
  void Cycle(std::uint32_t k) override { Write(k); }

  Point At(std::size_t k) const { return {Recorder().Samples(0)[k].position, Recorder().Samples(1)[k].position}; }
  // The speed in the plane, as hypot rounds it.
  double Speed(std::size_t k) const {
    return std::hypot(Recorder().Samples(0)[k].velocity, Recorder().Samples(1)[k].velocity);
  }
  double Heading(std::size_t k) const {
    return std::atan2(Recorder().Samples(1)[k].velocity, Recorder().Samples(0)[k].velocity) * 180 / std::numbers::pi;
  }

  // Whether sample k lies on the last move, a line (within rounding).
  bool OnLastMove(std::size_t k) const {
    if (row_.legs.size() < 2 || row_.legs.back().arc) return true;
    const Point a = row_.legs[row_.legs.size() - 2].target, b = row_.legs.back().target, p = At(k);
    const double along = ((p.x - a.x) * (b.x - a.x) + (p.y - a.y) * (b.y - a.y)) / (Length(a, b) * Length(a, b));
    const Point foot{a.x + along * (b.x - a.x), a.y + along * (b.y - a.y)};
    return along > 0 && Length(p, foot) <= 1e-9;
  }

  // Writes the row's factor at its moment, and 1.0 again later; as the
  // GroupSetOverride block does, under the buffer's lock.
  void Write(std::uint32_t k) {
    const std::size_t last = Samples() - 1;
    double factor = 0;
    if (loweredAt_ == 0) {
      const Moment& m = row_.lowered;
      const bool now = m.turned > 0 ? Speed(last) > 0 && std::fabs(Heading(last)) >= m.turned
                                    : Length(At(last), m.near) < m.within;
      if (!now) return;
      loweredAt_ = last;
      restoreCycle_ = k + row_.restoreAfter;
      factor = row_.factor;
    } else if (k == restoreCycle_) {
      factor = 1.0;
    } else {
      return;
    }
    const AxoOverride factors{factor, 1.0, 1.0};
    AxoCommandBuffer* b = G()->commandBuffer;
    QelOsalCSEnter(*b->lock);
    const AXO_Result r = AxoCommandBufferSetOverride(b, &factors);
    QelOsalCSLeave(*b->lock);
    ASSERT_EQ(r, AXO_OK) << row_.text;
  }

  void Measure(double braking) {
    OverrideWorst& w = OverrideFamilies()[row_.family];
    ++w.rows;
    KeepWorst(&w.path, MeasurePath(Members(), row_.path, kCycle));
    w.distance = std::max(w.distance, MeasureGeometry(Members(), Geometry()).distance);
    w.braking = std::max(w.braking, braking);
    KeepWorst(&w.axis, MeasureMembers(row_.members, kCycle));
  }

  PathGeometry Geometry() const {
    PathGeometry g;
    for (const Leg& l : row_.legs) g.pieces.push_back({l.arc, {l.target.x, l.target.y, 0}, {l.aux.x, l.aux.y, 0}});
    return g;
  }
  // A blend stays within its epsilon; without one the set-points lie on the
  // programmed lines and arcs within rounding.
  double Tube() const {
    double epsilon = 0, size = 0;
    Point from{0, 0};
    for (const Leg& l : row_.legs) {
      epsilon = std::max(epsilon, l.epsilon);
      size = std::max(size, Length(from, l.target));
      from = l.target;
    }
    return std::max(epsilon * kLimitSlack + 1e-9, 1e-6 * size);
  }
  const OverrideRow& row_;
  std::size_t loweredAt_ = 0;  // the sample after which the lowered factor was written
  std::uint32_t restoreCycle_ = 0;
};

constexpr KinematicLimits kPath{10, 100, 1000};
constexpr KinematicLimits kTenfold{100, 1000, 10000};

Leg Straight(Point target, AXO_BufferMode mode = AXO_BUFFER_MODE_BUFFERED, std::uint32_t transition = 0,
             double epsilon = 0) {
  return {false, target, {}, mode, transition, epsilon};
}

// Every factor, with the members' maxima equal to the path limits and at
// ten times them: on the first of two lines blended at (10,0) (mode 3,
// epsilon 0.5), on the half circle (0,0) through (10,10) to (20,0) near its
// top, and inside the blend at (10,0), where the path has turned by 2, 45
// and 85 of its 90 degrees, and within 0.4 of the corner (as an operator
// met it).
std::vector<OverrideRow> OverrideRows() {
  const std::vector<Leg> corner{Straight({10, 0}),
                                Straight({10, 10}, AXO_BUFFER_MODE_BLENDING_LOW, 3, 0.5)};
  const std::vector<Leg> halfCircle{{true, {20, 0}, {10, 10}, AXO_BUFFER_MODE_BUFFERED, 0, 0}};
  struct Place {
    const char* family;
    const char* text;
    const std::vector<Leg>* legs;
    Moment moment;
  };
  const Place places[] = {
      {"line", "on the first line at (5,0)", &corner, {{5, 0}, 0.05, 0}},
      {"arc", "on the half circle within 0.3 of (10,10)", &halfCircle, {{10, 10}, 0.3, 0}},
      {"blend", "at the blend's start (turned 2 degrees)", &corner, {{}, 0, 2}},
      {"blend", "within 0.4 of the corner", &corner, {{10, 0}, 0.4, 0}},
      {"blend", "in the blend's middle (turned 45 degrees)", &corner, {{}, 0, 45}},
      {"blend", "near the blend's end (turned 85 degrees)", &corner, {{}, 0, 85}},
  };
  std::vector<OverrideRow> rows;
  for (const Place& place : places) {
    for (const bool equal : {true, false}) {
      for (const double factor : {0.01, 0.1, 0.5}) {
        char text[200];
        std::snprintf(text, sizeof text, "override %g %s, back to 1.0 after 0.3 s, members %s the path limits", factor,
                      place.text, equal ? "at" : "at ten times");
        rows.push_back({place.family, text, kPath, equal ? kPath : kTenfold, *place.legs, factor, place.moment, 300});
      }
    }
  }
  return rows;
}

class OverrideOnPath : public ::testing::TestWithParam<OverrideRow> {};

TEST_P(OverrideOnPath, BrakesAtOnceWithinEveryLimit) {
  const OverrideRow& row = GetParam();
  SCOPED_TRACE(row.text);
  OverrideRun run(row);
  run.Run();
  if (HasFatalFailure()) return;
  run.Judge();
}

std::string OverrideRowName(const ::testing::TestParamInfo<OverrideRow>& info) {
  return info.param.family + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Rows, OverrideOnPath, ::testing::ValuesIn(OverrideRows()), OverrideRowName);

// Prints the worst ratios of every family of rows.
class OverrideReport : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const auto& [name, w] : OverrideFamilies()) {
      std::printf("[override] %-6s rows %2u | path v %.4f a %.4f j %.4f | Cartesian a %.4f j %.4f | axis v %.4f "
                  "a %.4f j %.4f | off path %.3g | braking %.3f of the least\n",
                  name.c_str(), w.rows, w.path.speed, w.path.acceleration, w.path.jerk, w.path.cartesianAcceleration,
                  w.path.cartesianJerk, w.axis.velocity, w.axis.acceleration, w.axis.jerk, w.distance, w.braking);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kOverrideReport = ::testing::AddGlobalTestEnvironment(new OverrideReport);

}  // namespace
}  // namespace Qel::Axo::Test
