// Group paths end to end, judged cycle by cycle: arcs, blended corners,
// tangent seams, S-curves and mixed paths on groups of two and three axes
// whose maxima lie above or at the path limits. Every run passes the
// path-limit verifier (speed, tangential acceleration and jerk, and the
// Cartesian acceleration and jerk, against the command's own limits) and
// the axis verifier (each member against its own maxima); no member may go
// to ErrorStop; each seam blends, runs through or falls back as its row
// says. A blend stays within its epsilon of the programmed path (the
// deviation it allows) and, in transition mode 3, comes within epsilon of
// the corner (the cut is bounded there; in mode 4 the blend passes the
// corner at epsilon); without a blend the set-points lie on the programmed
// lines and arcs.
//
// The normal run takes a representative subset of the grid; the program
// built with QEL_PATH_FULL_GRID (label "slow") takes all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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
#include "kernel/mc_sequence.h"
#include "motion_engine/axo_group.h"
#include "planning/path_plan_limits.h"

namespace Qel::Axo::Test {
namespace {

constexpr double kT = 0.001;
constexpr double kPi = std::numbers::pi;
#ifdef QEL_PATH_FULL_GRID
constexpr bool kFullGrid = true;
#else
constexpr bool kFullGrid = false;
#endif
// The slowest rows of the full grid run a minute and more.
constexpr std::uint32_t kMaxCycles = kFullGrid ? 200000 : 40000;

using V3 = QelVector3R;
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(double k, V3 a) { return {k * a.x, k * a.y, k * a.z}; }
double Norm(V3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
V3 Unit(V3 a) { return (1.0 / Norm(a)) * a; }
double Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// What a seam (the end of a move that another follows) must do.
enum class Seam : std::uint8_t {
  kBlend,  // a blend within epsilon, passed without stopping
  kKept,   // a nearly straight corner the optimiser keeps: passed through
  kStop,   // no blend: the first move ends at rest on its target
  kAny,    // not judged (the joint of a circle's two halves)
  kTangent,  // directions equal: passed without stopping, on the geometry
};

struct Move {
  std::uint32_t type;  // AXOM_MOVEMENT_LINEAR or AXOM_MOVEMENT_CIRCULAR
  V3 target;
  V3 aux;  // arcs: a point on the arc (border mode) or the centre
  std::uint32_t circularMode = AXO_CIRCULAR_MODE_BORDER;
  std::uint32_t choice = AXO_PATHCHOICE_UNSPECIFIED;
  AXO_BufferMode mode = AXO_BUFFER_MODE_BUFFERED;
  std::uint32_t transitionMode = 0;
  double epsilon = 0;
  V3 through{};  // arcs in centre mode: a point on the arc (for the geometry)
};

struct PathCase {
  std::string family;  // the rows whose worst ratios are reported together
  std::string text;
  std::uint32_t axes;
  KinematicLimits path;     // every move's limits
  KinematicLimits members;  // each member axis's maxima
  std::vector<Move> moves;
  std::vector<Seam> seams;  // seam i follows move i; missing entries: kBlend
  AXO_Result refusal = AXO_OK;  // the code a refused seam reports
  AXO_Result failure = AXO_OK;  // the code a refused move fails with
  // The group's velocity override set to this factor (0: none) once the
  // path comes within `overrideNear` of the target of move `overrideAt`
  // (inside its blend or arc), or at cycle `overrideCycle` when
  // overrideNear is 0.
  double overrideFactor = 0;
  std::size_t overrideAt = 0;
  double overrideNear = 0;
  std::uint32_t overrideCycle = 0;
  std::int16_t slots = 4;  // the group's command slots (the bench's default)
};

// How far from the programmed geometry a path without blends may lie,
// relative to its size: the rounding of the planners and conversions.
constexpr double kOnPath = 1e-6;

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.text; }

// The worst ratios of each family, printed at the end of the program.
struct Worst {
  PathRatios path;
  KinematicLimits axis{0, 0, 0};
  double distance = 0;  // from the programmed geometry, over the row's size
  std::uint32_t rows = 0;
};
std::map<std::string, Worst>& Families() {
  static std::map<std::string, Worst> families;
  return families;
}

class PathRun : public GroupPathRun {
 public:
  explicit PathRun(const PathCase& c) : c_(c) {}

  void Run() {
    GroupPathRun::Run({.axes = c_.axes,
                       .members = c_.members,
                       .commandSlots = c_.slots,
                       .maxCycles = kMaxCycles,
                       .stopOnFailure = true});
  }

  // Records the row's worst ratios in its family.
  void Measure() {
    Worst& w = Families()[c_.family];
    ++w.rows;
    KeepWorst(&w.path, MeasurePath(Members(), c_.path, kT));
    w.distance = std::max(w.distance, MeasureGeometry(Members(), Geometry()).distance / Size());
    KeepWorst(&w.axis, MeasureMembers(c_.members, kT));
  }

  // Every judgement of the row, after measuring it.
  void Judge() {
    const std::string& text = c_.text;
    Measure();
    const std::vector<const std::vector<AxisSample>*> members = Members();
    EXPECT_EQ(VerifyPath(members, c_.path, kT, kLimitSlack, true), "") << text;
    ExpectMembers(text, c_.members, kT);
    EXPECT_EQ(Failure(), c_.failure) << text << ": the moves' result";
    if (c_.failure != AXO_OK) return;
    ASSERT_EQ(Queued(), c_.moves.size()) << text;
    ASSERT_TRUE(LastReachedGoal()) << text << ": the last move reached its goal";
    const std::size_t last = Samples() - 1;
    EXPECT_LE(Norm(At(last) - c_.moves.back().target), 1e-9 * (1 + Norm(c_.moves.back().target)))
        << text << ": ends on the last target";

    for (std::size_t i = 0; i + 1 < c_.moves.size(); ++i) {
      const Seam seam = i < c_.seams.size() ? c_.seams[i] : Seam::kBlend;
      const V3 corner = c_.moves[i].target;
      const double epsilon = c_.moves[i + 1].epsilon;
      double distance = 0;
      const std::size_t k = Nearest(corner, &distance);
      const std::string at = text + ": seam " + std::to_string(i);
      if (seam == Seam::kTangent) {
        EXPECT_GT(Speed(k), 0.0) << at << ": no stop at the tangent seam (sample " << k << ")";
      } else if (seam == Seam::kBlend || seam == Seam::kKept) {
        if (c_.moves[i + 1].transitionMode == 3 || seam == Seam::kKept) {
          EXPECT_LE(distance, epsilon * kLimitSlack + 1e-9) << at << ": within epsilon of the corner";
        }
        EXPECT_GT(Speed(k), 0.0) << at << ": no stop at the seam (sample " << k << ")";
      } else if (seam == Seam::kStop) {
        EXPECT_LE(distance, 1e-9 * (1 + Norm(corner))) << at << ": on the corner";
        EXPECT_EQ(Speed(k), 0.0) << at << ": at rest on the corner";
      }
    }
    double tube = 0;
    for (std::size_t i = 0; i + 1 < c_.moves.size(); ++i) {
      const Seam seam = i < c_.seams.size() ? c_.seams[i] : Seam::kBlend;
      // A kept corner strays by the run through its kink only.
      if (seam == Seam::kBlend) tube = std::max(tube, c_.moves[i + 1].epsilon + Stray(i));
      if (seam == Seam::kKept) tube = std::max(tube, Stray(i));
      if (seam == Seam::kTangent && c_.moves[i + 1].transitionMode != 0) tube = std::max(tube, c_.moves[i + 1].epsilon);
    }
    // Without a blend the set-points lie on the programmed lines and arcs,
    // within the rounding of the path's size.
    EXPECT_EQ(VerifyGeometry(members, Geometry(), std::max(tube * kLimitSlack + 1e-9, kOnPath * Size())), "") << text;
    for (const std::string& label : refusals_) {
      EXPECT_TRUE(c_.refusal != AXO_OK && label == AXO_ErrorDescription(c_.refusal))
          << text << ": a blend refused with \"" << label << "\"";
    }
    if (c_.refusal != AXO_OK) {
      EXPECT_FALSE(refusals_.empty()) << text << ": the refusal is reported";
    }
  }

 private:
  std::size_t Commands() const override { return c_.moves.size(); }
  AXO_Result Append(std::size_t i) override {
    const Move& m = c_.moves[i];
    return AppendPath({m.type, m.target, m.aux, m.mode, m.transitionMode, m.epsilon, m.circularMode, m.choice}, c_.path);
  }
  void Standby() override { Drain(); }
  void Cycle(std::uint32_t k) override {
    Override(k);
    Drain();
  }

  // Sets the row's override once, when its moment has come.
  void Override(std::uint32_t k) {
    if (c_.overrideFactor == 0 || overridden_) return;
    const bool now = c_.overrideNear > 0
                         ? Norm(At(Samples() - 1) - c_.moves[c_.overrideAt].target) < c_.overrideNear
                         : k >= c_.overrideCycle;
    if (!now) return;
    overridden_ = true;
    const AxoOverride factors{c_.overrideFactor, 1.0, 1.0};
    // As the GroupSetOverride block: under the buffer's lock.
    AxoCommandBuffer* b = G()->commandBuffer;
    QelOsalCSEnter(*b->lock);
    const AXO_Result r = AxoCommandBufferSetOverride(b, &factors);
    QelOsalCSLeave(*b->lock);
    ASSERT_EQ(r, AXO_OK);
  }

  V3 At(std::size_t k) const {
    V3 p{0, 0, 0};
    double* c[3] = {&p.x, &p.y, &p.z};
    for (std::uint32_t i = 0; i < c_.axes && i < 3; ++i) *c[i] = Recorder().Samples(i)[k].position;
    return p;
  }
  std::size_t Nearest(V3 point, double* distance) const {
    std::size_t closest = 0;
    *distance = 1e300;
    for (std::size_t k = 0; k < Samples(); ++k) {
      const double d = Norm(At(k) - point);
      if (d < *distance) {
        *distance = d;
        closest = k;
      }
    }
    return closest;
  }
  // How far the motion may stray beyond epsilon at seam i: what the return
  // onto the path takes that the kernel plans for (across a kept kink, the
  // speed across the new line; onto the arc of a mode-4 corner from its
  // straight leg, the arc's centripetal acceleration), at the speed the
  // seam is passed with. 0 elsewhere: the blend keeps its epsilon.
  double Stray(std::size_t i) const {
    const Move& a = c_.moves[i];
    const Move& b = c_.moves[i + 1];
    if (a.type != AXOM_MOVEMENT_LINEAR || b.type != AXOM_MOVEMENT_LINEAR) return 0;
    const V3 from = i == 0 ? V3{0, 0, 0} : c_.moves[i - 1].target;
    const V3 in = Unit(a.target - from), out = Unit(b.target - a.target);
    const double sine = Norm(Cross(in, out)), half = std::acos(std::clamp(-Dot(in, out), -1.0, 1.0)) / 2;
    double distance = 0;
    const double v = Speed(Nearest(a.target, &distance));
    axo_path_plan::OffPath off;
    const Seam seam = i < c_.seams.size() ? c_.seams[i] : Seam::kBlend;
    if (seam == Seam::kKept) {
      off.speed = v * sine;
    } else if (b.transitionMode == 4) {
      const double e = b.epsilon, s = e * std::sin(half);
      off.acceleration = v * v * (e - s) / (e * s);  // v^2 / r, r = e s / (e - s)
    } else {
      return 0;
    }
    const AxoConstraints limits{c_.path.velocity, c_.path.acceleration, c_.path.jerk};
    return axo_path_plan::ReturnOnto(off, limits).stray;
  }

  // The programmed lines and arcs from the origin on, and their size.
  PathGeometry Geometry() const {
    PathGeometry g;
    for (const Move& m : c_.moves) {
      const V3 on = m.circularMode == AXO_CIRCULAR_MODE_CENTER ? m.through : m.aux;
      g.pieces.push_back({m.type == AXOM_MOVEMENT_CIRCULAR, {m.target.x, m.target.y, m.target.z}, {on.x, on.y, on.z}});
    }
    return g;
  }
  double Size() const {
    double size = 0;
    V3 from{0, 0, 0};
    for (const Move& m : c_.moves) {
      size = std::max(size, Norm(m.target - from));
      from = m.target;
    }
    return size;
  }
  // Keeps the labels of refused blends (the buffer's dump of a failed
  // sequence names the result's description after "Invalid").
  void Drain() {
    for (const QelMessageRecord& m : KernelBench::Messages()) {
      if (m.code != kAxoSequenceShortMessage || m.length != sizeof(AxoSequenceShortRecord)) continue;
      AxoSequenceShortRecord r;
      std::memcpy(&r, m.payload, sizeof r);
      const std::string label(r.label, strnlen(r.label, sizeof r.label));
      if (invalid_) refusals_.push_back(label);
      invalid_ = label == "Invalid";
    }
  }

  const PathCase& c_;
  std::vector<std::string> refusals_;
  bool invalid_ = false;  // the last dump was a failed sequence's first
  bool overridden_ = false;
};

constexpr auto kLine = AXOM_MOVEMENT_LINEAR;
constexpr auto kArc = AXOM_MOVEMENT_CIRCULAR;
constexpr auto kLow = AXO_BUFFER_MODE_BLENDING_LOW;
constexpr auto kHigh = AXO_BUFFER_MODE_BLENDING_HIGH;
constexpr KinematicLimits kBenchAxes{100, 1000, 10000};

Move Line(V3 target, AXO_BufferMode mode = AXO_BUFFER_MODE_BUFFERED, std::uint32_t transition = 0, double epsilon = 0) {
  return {kLine, target, {}, AXO_CIRCULAR_MODE_BORDER, AXO_PATHCHOICE_UNSPECIFIED, mode, transition, epsilon};
}
Move Arc(V3 aux, V3 target, AXO_BufferMode mode = AXO_BUFFER_MODE_BUFFERED, std::uint32_t transition = 0,
         double epsilon = 0) {
  return {kArc, target, aux, AXO_CIRCULAR_MODE_BORDER, AXO_PATHCHOICE_UNSPECIFIED, mode, transition, epsilon};
}

// The rows of the examples, with the members' maxima above the
// path limits and equal to them.
std::vector<PathCase> ReportedCases() {
  const KinematicLimits path{10, 100, 1000};
  const KinematicLimits path100{100, 500, 5000};
  std::vector<PathCase> rows;
  for (const bool equal : {false, true}) {
    const std::string maxima = equal ? ", members at the path limits" : ", members above the path limits";
    const KinematicLimits members = equal ? path : kBenchAxes;
    const KinematicLimits members100 = equal ? path100 : kBenchAxes;
    rows.push_back({"reported", "half circle of radius 5 at the path limits" + maxima, 2, path, members,
                    {Arc({5, 5, 0}, {10, 0, 0})}, {}});
    rows.push_back({"reported", "line to (10,0), line to (10,10), low blending, mode 3, epsilon 0.5" + maxima, 2, path,
                    members, {Line({10, 0, 0}), Line({10, 10, 0}, kLow, 3, 0.5)}, {}});
    rows.push_back({"reported", "arc to (20,0) through (10,10), tangent line to (20,-10), epsilon 0.5" + maxima, 2,
                    path, members, {Arc({10, 10, 0}, {20, 0, 0}), Line({20, -10, 0}, kLow, 3, 0.5)}, {}});
    rows.push_back({"reported", "line to (10,0), arc to (10,20) through (15,10), epsilon 0.5" + maxima, 2, path,
                    members, {Line({10, 0, 0}), Arc({15, 10, 0}, {10, 20, 0}, kLow, 3, 0.5)}, {}});
    rows.push_back({"reported", "arc to (200,0) through (100,100), tangent line to (200,-100), epsilon 0.5" + maxima,
                    2, path100, members100, {Arc({100, 100, 0}, {200, 0, 0}), Line({200, -100, 0}, kLow, 3, 0.5)},
                    {}});
  }
  return rows;
}


// A plane through the origin: two orthonormal directions and the members
// it needs.
struct Plane {
  const char* name;
  V3 u, w;
  std::uint32_t axes;
};
const Plane kPlanes[] = {{"XY", {1, 0, 0}, {0, 1, 0}, 2},
                         {"XZ", {1, 0, 0}, {0, 0, 1}, 3},
                         {"tilted", Unit({1, 1, 0}), Unit({-1, 1, 2}), 3}};

// Arcs from the origin on a circle of radius r in the plane, the centre at
// r u: a quarter, a half, and a full circle as two halves joined without a
// kink (transition mode 0); in border mode (a point on the arc) and in
// centre mode.
std::vector<PathCase> CircleCases() {
  struct Size {
    double r;
    KinematicLimits path;
    bool normal;  // in the normal run (else the full grid only)
  };
  const Size sizes[] = {{0.1, {0.1, 1, 10}, true},       {0.1, {1e-2, 1e-2, 1e-2}, false},
                        {10, {10, 100, 1000}, true},      {10, {100, 1e3, 1e4}, false},
                        {1000, {1e4, 1e4, 1e4}, true},    {1000, {1e2, 1e2, 1e2}, false}};
  std::vector<PathCase> rows;
  for (const Size& z : sizes) {
    for (const Plane& plane : kPlanes) {
      const V3 centre = z.r * plane.u;
      auto on = [&](double angle) { return centre + z.r * (std::cos(angle) * plane.u + std::sin(angle) * plane.w); };
      for (const bool equal : {false, true}) {
        const KinematicLimits members = equal ? z.path : kBenchAxes;
        for (const std::uint32_t circular : {AXO_CIRCULAR_MODE_BORDER, AXO_CIRCULAR_MODE_CENTER}) {
          const bool border = circular == AXO_CIRCULAR_MODE_BORDER;
          auto arc = [&](double from, double to, AXO_BufferMode mode) {
            Move m = Arc(border ? on((from + to) / 2) : centre, on(to), mode);
            m.circularMode = circular;
            m.choice = border ? AXO_PATHCHOICE_UNSPECIFIED : AXO_PATHCHOICE_COUNTER_CLOCKWISE;
            // In the XZ plane counter-clockwise is about +y, against the
            // sense of u x w: the arc goes round the other way.
            const bool reversed = std::string(plane.name) == "XZ";
            m.through = on((from + to) / 2 + (reversed ? kPi : 0.0));
            return m;
          };
          struct Shape {
            const char* name;
            std::vector<Move> moves;
          };
          const Shape shapes[] = {{"quarter", {arc(kPi, 1.5 * kPi, AXO_BUFFER_MODE_BUFFERED)}},
                                  {"half", {arc(kPi, 2 * kPi, AXO_BUFFER_MODE_BUFFERED)}},
                                  {"full", {arc(kPi, 2 * kPi, AXO_BUFFER_MODE_BUFFERED), arc(0, kPi, kLow)}}};
          for (const Shape& shape : shapes) {
            // The normal run: each size once per plane and mode, members at
            // the path limits, the quarter on its own and the full circle.
            const bool normal = z.normal && equal && std::string(shape.name) != "half";
            if (!kFullGrid && !normal) continue;
            char text[160];
            std::snprintf(text, sizeof text, "%s circle, radius %g, limits %g/%g/%g, %s plane, %s mode%s", shape.name,
                          z.r, z.path.velocity, z.path.acceleration, z.path.jerk, plane.name,
                          border ? "border" : "centre", equal ? ", members at the path limits" : "");
            // Start and end of a half circle lie opposite each other about
            // the centre: the centre does not tell the circle's plane, and
            // the arc is refused.
            const bool ambiguous = !border && std::string(shape.name) != "quarter";
            rows.push_back({"circles", text, plane.axes, z.path, members, shape.moves, {Seam::kAny}, AXO_OK,
                            ambiguous ? AXO_E_NO_CIRCLE : AXO_OK});
          }
        }
      }
    }
  }
  return rows;
}

// Where the corner optimiser finds no blend for two legs of 10 meeting at
// an interior angle (the first leg as seen from the look-ahead point, a
// little past its start), the seam falls back to a stop with the refusal's
// code; AXO_OK where a blend is made. Mode 3 cuts d = min(epsilon, 10 / 3)
// off each leg; mode 4 passes the corner at e = epsilon on an arc of
// radius r = e s / (e - s), s = e sin(angle / 2), touching the legs
// sqrt(e^2 + 2 e r) from the corner.
AXO_Result CornerRefusal(double angle, double epsilon, std::uint32_t transition) {
  if (angle == 179.9) {
    // Nearly straight (the legs' directions differ by less than 0.1): the
    // corner is kept, except that in mode 4 an epsilon of half the first
    // leg exceeds half of what is left of it.
    return transition == 4 && epsilon == 5.0 ? AXO_E_CORNER_DISTANCE : AXO_OK;
  }
  if (epsilon == 1e-4) {
    // The circle helpers take points within 1e-4 of each other as one, and
    // an arc of radius 1e-4 or less as having no direction: the check of
    // the result finds a kink (320); at 90 degrees in mode 4 the arc is
    // shorter than the blending's 0.001 (309). Only the flat arc of mode 4
    // at 170 degrees (radius 0.026) is long enough.
    if (transition == 3) return AXO_E_OPTIMISED_TARGETS;
    if (angle == 90.0) return AXO_E_NOT_SUPPORTED;
    return angle == 10.0 ? AXO_E_OPTIMISED_TARGETS : AXO_OK;
  }
  if (transition == 3) return AXO_OK;
  // Mode 4: epsilon 5 is more than half of the first leg's rest; at 170
  // degrees the tangent length (11.5 for epsilon 0.5) exceeds the legs.
  return epsilon == 5.0 || angle == 170.0 ? AXO_E_CORNER_DISTANCE : AXO_OK;
}

// Two lines of 10 meeting at an interior angle, blended within epsilon.
std::vector<PathCase> CornerCases() {
  const KinematicLimits path{10, 100, 1000};
  std::vector<PathCase> rows;
  for (const double angle : {10.0, 90.0, 170.0, 179.9}) {
    const double turn = (180.0 - angle) * kPi / 180.0;
    const V3 corner{10, 0, 0};
    const V3 end = corner + 10.0 * V3{std::cos(turn), std::sin(turn), 0};
    for (const double epsilon : {1e-4, 0.5, 5.0}) {
      for (const std::uint32_t transition : {3u, 4u}) {
        for (const AXO_BufferMode mode : {kLow, kHigh}) {
          for (const bool equal : {false, true}) {
            const bool normal = mode == kLow && transition == 3 && (epsilon == 0.5 || (epsilon == 5.0 && equal));
            if (!kFullGrid && !normal) continue;
            char text[160];
            std::snprintf(text, sizeof text, "corner of %g degrees, epsilon %g, transition mode %u, %s blending%s",
                          angle, epsilon, transition, mode == kLow ? "low" : "high",
                          equal ? ", members at the path limits" : "");
            const AXO_Result refusal = CornerRefusal(angle, epsilon, transition);
            const Seam seam = refusal != AXO_OK ? Seam::kStop : angle == 179.9 ? Seam::kKept : Seam::kBlend;
            rows.push_back({"corners", text, 2, path, equal ? path : kBenchAxes,
                            {Line(corner), Line(end, mode, transition, epsilon)}, {seam}, refusal});
          }
        }
      }
    }
  }
  return rows;
}

// Twenty lines and arcs blended end to end: lines of 5 turning 60 degrees,
// each followed by an arc bulging to one side, alternately.
std::vector<PathCase> MixedCases() {
  const KinematicLimits path{10, 100, 1000};
  std::vector<Move> moves;
  V3 at{0, 0, 0};
  double heading = 0;
  for (int i = 0; i < 20; ++i) {
    const V3 d{std::cos(heading), std::sin(heading), 0};
    const V3 side{-d.y, d.x, 0};
    const AXO_BufferMode mode = i == 0 ? AXO_BUFFER_MODE_BUFFERED : kLow;
    const std::uint32_t transition = i == 0 ? 0 : 3;
    if (i % 2 == 0) {
      at = at + 5.0 * d;
      moves.push_back(Line(at, mode, transition, 0.5));
    } else {
      const double bulge = (i % 4 == 1) ? 1.0 : -1.0;
      const V3 target = at + 4.0 * d;
      moves.push_back(Arc(at + 2.0 * d + bulge * 1.0 * side, target, mode, transition, 0.5));
      at = target;
      heading += (i % 4 == 1 ? 1 : -1) * kPi / 3;
    }
  }
  std::vector<PathCase> rows;
  for (const bool equal : {false, true}) {
    rows.push_back({"mixed", std::string("20 lines and arcs blended end to end") +
                                 (equal ? ", members at the path limits" : ""),
                    2, path, equal ? path : kBenchAxes, moves, {}});
  }
  return rows;
}

// A line along x into an arc of radius r tangent to it (turning left by
// `sweep`), then a line tangent to the arc's end: the moves and the arc's end.
std::vector<Move> LineArcLine(double r, double sweep, std::uint32_t transition, double epsilon) {
  const V3 a{5, 0, 0}, centre{5, r, 0};
  auto on = [&](double phi) { return centre + r * V3{std::sin(phi), -std::cos(phi), 0}; };
  const V3 b = on(sweep), out{std::cos(sweep), std::sin(sweep), 0};
  return {Line(a), Arc(on(sweep / 2), b, kLow, transition, epsilon), Line(b + 5.0 * out, kLow, transition, epsilon)};
}

// Two arcs of radius r tangent to each other (an S: left by `sweep`, then
// right by as much), from the origin along x.
std::vector<Move> SCurve(double r, double sweep, std::uint32_t transition, double epsilon) {
  const V3 c1{0, r, 0};
  auto left = [&](double phi) { return c1 + r * V3{std::sin(phi), -std::cos(phi), 0}; };
  const V3 b = left(sweep);
  const V3 c2 = b + r * V3{std::sin(sweep), -std::cos(sweep), 0};  // across the seam from c1
  auto right = [&](double phi) { return c2 + r * V3{-std::sin(sweep - phi), std::cos(sweep - phi), 0}; };
  return {Arc(left(sweep / 2), b), Arc(right(sweep / 2), right(sweep), kLow, transition, epsilon)};
}

// Tangent seams (line-arc, arc-line, arc-arc) that need no blend: each is
// passed without a stop at the speed both neighbours allow, on the circle,
// within the path limits and the members' maxima, Cartesian jerk included.
std::vector<PathCase> TangentCases() {
  const KinematicLimits path{10, 100, 1000};
  std::vector<PathCase> rows;
  for (const double r : {0.1, 1.0, 10.0, 1000.0}) {
    // Arcs of about 10 at most: a radius of 1000 turns by 0.01.
    const double sweep = std::min(kPi / 2, 10.0 / r);
    for (const std::uint32_t transition : {0u, 3u, 4u}) {
      const double epsilon = transition == 0 ? 0.0 : 0.1 * std::min(r, 1.0);
      for (const bool equal : {false, true}) {
        const bool normal = (r == 1.0 || (transition == 0 && equal)) && (transition != 4 || equal);
        if (!kFullGrid && !normal) continue;
        const KinematicLimits members = equal ? path : kBenchAxes;
        char text[160];
        std::snprintf(text, sizeof text, "%%s, radius %g, transition mode %u%s", r, transition,
                      equal ? ", members at the path limits" : "");
        char named[200];
        std::snprintf(named, sizeof named, text, "tangent line, arc, line");
        rows.push_back({"tangent", named, 2, path, members, LineArcLine(r, sweep, transition, epsilon),
                        {Seam::kTangent, Seam::kTangent}});
        std::snprintf(named, sizeof named, text, "S-curve of two arcs");
        rows.push_back({"tangent", named, 2, path, members, SCurve(r, sweep, transition, epsilon), {Seam::kTangent}});
      }
    }
  }
  // In three axes: the line, arc, line in a tilted plane.
  PathCase tilted{"tangent", "tangent line, arc, line of radius 1 in a tilted plane, transition mode 0", 3, path,
                  path, {}, {Seam::kTangent, Seam::kTangent}};
  const V3 u = Unit({1, 1, 0}), w = Unit({-1, 1, 2});
  for (Move m : LineArcLine(1.0, kPi / 2, 0, 0)) {
    auto turn = [&](V3 p) { return p.x * u + p.y * w; };
    m.target = turn(m.target);
    m.aux = turn(m.aux);
    tilted.moves.push_back(m);
  }
  rows.push_back(tilted);
  return rows;
}

// A reversal cannot be blended: the first line ends at rest and the refusal
// has its own text.
std::vector<PathCase> ReversalCases() {
  const KinematicLimits path{10, 100, 1000};
  return {{"reversal", "line to (10,0), back to (0,0), low blending, mode 3, epsilon 0.5", 2, path, path,
           {Line({10, 0, 0}), Line({0, 0, 0}, kLow, 3, 0.5)}, {Seam::kStop}, AXO_E_TURNS_BACK}};
}

// Short chords of a circle fed as command slots free up: the path keeps
// moving through them (the chords meet at small kinks, blended in mode 3).
// Thirty chords of 0.052 fit the 32 slots the group is given and run
// through; streamed through 4 slots, runs of them merge into arcs whose
// ends are slower seams (their change of curvature) that the motion,
// planned at full jerk, reaches only within the command's own limits, and
// run through as well. The streams of 200 chords run through at V 1, 10 and
// 100: a few cycles before a chord's end, where the running motion cannot
// be planned into another end speed, its own plan's end speed stands, and a
// chord entered across a kink a little below an end speed it cannot reach
// keeps the speed it has.
std::vector<PathCase> ChordCases() {
  std::vector<PathCase> rows;
  struct Stream {
    std::uint32_t chords;
    double radius, velocity;
    std::int16_t slots;
    bool equalInNormalRun;  // members at the path limits in the normal run too
  };
  for (const Stream& z : {Stream{30, 1.0, 10, 32, false}, Stream{30, 1.0, 10, 4, false}, Stream{200, 2.0, 1, 32, false},
                          Stream{200, 2.0, 10, 32, true}, Stream{200, 2.0, 100, 32, false}}) {
    const KinematicLimits path{z.velocity, 100, 1000};
    std::vector<Move> moves;
    // Chords of 0.052 (30) or from 0.01 to 0.1 (200) along a circle of the
    // radius, the first from the origin.
    const V3 centre{0, z.radius, 0};
    double phi = 0;
    for (std::uint32_t i = 0; i < z.chords; ++i) {
      const double length = z.chords == 30 ? 0.052 : 0.01 + 0.09 * ((i * 37) % 200) / 199.0;
      phi += 2 * std::asin(length / (2 * z.radius));
      const V3 p = centre + z.radius * V3{std::sin(phi), -std::cos(phi), 0};
      moves.push_back(i == 0 ? Line(p) : Line(p, kLow, 3, 0.005));
    }
    for (const bool equal : {false, true}) {
      if (!kFullGrid && equal && !z.equalInNormalRun) continue;
      char text[160];
      std::snprintf(text, sizeof text, "%u chords of a circle of radius %g at V %g, fed as %d slots free up%s",
                    z.chords, z.radius, z.velocity, z.slots, equal ? ", members at the path limits" : "");
      PathCase row{"chords", text, 2, path, equal ? path : kBenchAxes, moves, {}};
      row.slots = z.slots;
      rows.push_back(row);
    }
  }
  return rows;
}

// Chords of the 200-chord stream at V 1, from 8 or 9 before a chord of
// 0.013 to 2 after it, from rest, fed through the bench's 4 slots (runs of
// chords merge into arcs whose aux points lie close to their chords); each
// row runs through without a stop. From 9 before, the chord of 0.03 after
// the short one is entered across a kink of 0.032 as fast as it ends: the
// speed into it must come down to one from which it can be planned.
std::vector<PathCase> ChordSliceCases(std::uint32_t before) {
  const KinematicLimits path{1, 100, 1000};
  std::vector<PathCase> rows;
  for (const std::uint32_t shortChord : {11u, 184u}) {
    const V3 centre{0, 2.0, 0};
    double phi = 0;
    std::vector<Move> moves;
    for (std::uint32_t i = shortChord - before; i <= shortChord + 2; ++i) {
      const double length = 0.01 + 0.09 * ((i * 37) % 200) / 199.0;
      phi += 2 * std::asin(length / (2 * 2.0));
      const V3 p = centre + 2.0 * V3{std::sin(phi), -std::cos(phi), 0};
      moves.push_back(i == shortChord - before ? Line(p) : Line(p, kLow, 3, 0.005));
    }
    char text[160];
    std::snprintf(text, sizeof text, "chords %u to %u of the stream at V 1, fed as 4 slots free up",
                  shortChord - before, shortChord + 2);
    rows.push_back({"chords", text, 2, path, kBenchAxes, moves, {}});
  }
  return rows;
}

// Override steps inside and outside a blend and an arc: the path goes on
// at the new speed without stopping where no stop is needed. Inside a blend
// the blend keeps its geometry and its plan; the next move takes the new
// factor.
std::vector<PathCase> OverrideCases() {
  const KinematicLimits path{10, 100, 1000};
  std::vector<PathCase> rows;
  for (const double factor : {0.1, 0.3, 1.0}) {
    for (const bool inside : {true, false}) {
      char text[160];
      std::snprintf(text, sizeof text, "corner of 90 degrees, mode 3, epsilon 0.5, override %g %s the blend", factor,
                    inside ? "inside" : "before");
      PathCase corner{"override", text, 2, path, path, {Line({10, 0, 0}), Line({10, 10, 0}, kLow, 3, 0.5)}, {}};
      corner.overrideFactor = factor;
      corner.overrideNear = inside ? 0.4 : 0;
      corner.overrideCycle = 300;
      rows.push_back(corner);
    }
    char text[160];
    std::snprintf(text, sizeof text, "tangent line, arc, line of radius 1, override %g inside the arc", factor);
    PathCase arc{"override", text, 2, path, path, LineArcLine(1.0, kPi / 2, 0, 0), {Seam::kTangent, Seam::kTangent}};
    arc.overrideFactor = factor;
    arc.overrideAt = 1;
    arc.overrideNear = 1.0;
    rows.push_back(arc);
  }
  return rows;
}

class GroupPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(GroupPath, RunsToItsEndWithinEveryLimit) {
  const PathCase& c = GetParam();
  SCOPED_TRACE(c.text);
  PathRun run(c);
  run.Run();
  if (HasFatalFailure()) return;
  run.Judge();
}

std::string RowName(const ::testing::TestParamInfo<PathCase>& info) {
  return info.param.family + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Reported, GroupPath, ::testing::ValuesIn(ReportedCases()), RowName);
INSTANTIATE_TEST_SUITE_P(Circles, GroupPath, ::testing::ValuesIn(CircleCases()), RowName);
INSTANTIATE_TEST_SUITE_P(Corners, GroupPath, ::testing::ValuesIn(CornerCases()), RowName);
INSTANTIATE_TEST_SUITE_P(Mixed, GroupPath, ::testing::ValuesIn(MixedCases()), RowName);
INSTANTIATE_TEST_SUITE_P(Tangent, GroupPath, ::testing::ValuesIn(TangentCases()), RowName);
INSTANTIATE_TEST_SUITE_P(Override, GroupPath, ::testing::ValuesIn(OverrideCases()), RowName);
INSTANTIATE_TEST_SUITE_P(Reversal, GroupPath, ::testing::ValuesIn(ReversalCases()), RowName);
INSTANTIATE_TEST_SUITE_P(Chords, GroupPath, ::testing::ValuesIn(ChordCases()), RowName);
INSTANTIATE_TEST_SUITE_P(ChordSlices, GroupPath, ::testing::ValuesIn(ChordSliceCases(8)), RowName);
INSTANTIATE_TEST_SUITE_P(ChordSlicesFromNine, GroupPath, ::testing::ValuesIn(ChordSliceCases(9)), RowName);

// Prints the worst ratios of every family judged in this program.
class Report : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const auto& [name, w] : Families()) {
      std::printf("[ratios] %-10s rows %3u | path v %.4f a %.4f j %.4f | Cartesian a %.4f j %.4f | axis v %.4f a %.4f "
                  "j %.4f | off path %.3g\n",
                  name.c_str(), w.rows, w.path.speed, w.path.acceleration, w.path.jerk, w.path.cartesianAcceleration,
                  w.path.cartesianJerk, w.axis.velocity, w.axis.acceleration, w.axis.jerk, w.distance);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kReport = ::testing::AddGlobalTestEnvironment(new Report);

}  // namespace
}  // namespace Qel::Axo::Test
