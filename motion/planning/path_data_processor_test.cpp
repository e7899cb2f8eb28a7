// Corner optimiser: settings, lists, enumeration, the straight corner cases,
// the smooth joint, the tools and the failure codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "corner_test_support.h"
#include "planning/calculate_helper.h"

namespace {

using namespace corner_test;
using planning_test::kPi;

// The corner most tests share: legs of 10 along x, then y, turning by 90 degrees at (10, 0). The
// expected numbers follow from these lengths: half a leg is 5, a third is 10/3.
const Target kStart = Tgt({0, 0, 0});
const Target kCorner = Tgt({10, 0, 0});
const Target kEnd = Tgt({10, 10, 0});

// Walks one instance through its states: refused settings, a zero distance, usable settings, and
// Reset. Code 293 means no settings are in force, 307 a refused value, 1060 a distance that the
// run itself cannot work with.
TEST(PathDataProcessor, SettingsAndOrderOfCalls) {
  CPathDataProcessor p;
  p.Reset();
  EXPECT_EQ(p.SetupSettings(-1, 1, AXOM_OPTIMIZATION_INSIDE), 307u);
  EXPECT_EQ(p.SetupSettings(1, -1, AXOM_OPTIMIZATION_INSIDE), 307u);
  // NaN compares false with everything, so a plain "less than zero" test would let it through; the
  // setup has to refuse it explicitly.
  EXPECT_EQ(p.SetupSettings(NAN, 1, AXOM_OPTIMIZATION_INSIDE), 307u);
  EXPECT_EQ(p.DoOptimizeTargets(), 293u) << "a refused setting leaves the settings unset";

  p.PushTargetsForOptimizing(3, kStart, kCorner, kEnd);
  // Zero passes the setup and is refused only by the run over three targets. The pushed targets
  // survive this failure: the run with distance 2 below uses the same list.
  EXPECT_EQ(p.SetupSettings(0, 0, AXOM_OPTIMIZATION_INSIDE), 0u);
  EXPECT_EQ(p.DoOptimizeTargets(), 1060u);

  ASSERT_EQ(p.SetupSettings(2, 2, AXOM_OPTIMIZATION_INSIDE), 0u);
  EXPECT_EQ(p.DoOptimizeTargets(), 0u);
  p.Reset();
  EXPECT_EQ(p.DoOptimizeTargets(), 293u);
}

TEST(PathDataProcessor, StraightRunAndShortListsPassThrough) {
  CPathDataProcessor p;
  unsigned id0 = 0, id = 0, n = 0;
  // Three targets on one line: unchanged, id advanced.
  const Target line[3] = {Tgt({1, 2, 3}), Tgt({2, 4, 6}), Tgt({4, 8, 12})};
  // The points are multiples of (1, 2, 3), so the direction at the middle one does not change and
  // there is no corner to cut. The results must still be in the caller's coordinates.
  p.PushTargetsForOptimizing(3, line[0], line[1], line[2]);
  ASSERT_EQ(p.SetupSettings(0.5, 0.5, AXOM_OPTIMIZATION_INSIDE), 0u);
  ASSERT_EQ(p.DoOptimizeTargets(), 0u);
  ASSERT_EQ(p.EnumOptimizedTargetsID(id0), 0u);
  ASSERT_EQ(p.EnumOptimizedTargetsAmount(id0, n), 0u);
  ASSERT_EQ(n, 3u);
  for (int i = 0; i < 3; ++i) {
    Target t;
    ASSERT_EQ(p.EnumOptimizedTargetsNext(id0, t), 0u);
    EXPECT_TRUE(t.processed);
    ExpectAt(t.position, Pos(line[i].position), 1e-12);
  }
  // No Reset and no new push: the input list outlives a run, so the same three targets are
  // processed again and the id grows by exactly one.
  ASSERT_EQ(p.DoOptimizeTargets(), 0u);
  ASSERT_EQ(p.EnumOptimizedTargetsID(id), 0u);
  EXPECT_EQ(id, id0 + 1) << "every optimisation of three targets advances the id";

  // Two targets: unchanged, id not advanced.
  p.Reset();
  p.PushTargetForOptimizing(kStart);
  p.PushTargetForOptimizing(kEnd);
  ASSERT_EQ(p.SetupSettings(0.5, 0.5, AXOM_OPTIMIZATION_OUTSIDE), 0u);
  ASSERT_EQ(p.DoOptimizeTargets(), 0u);
  ASSERT_EQ(p.EnumOptimizedTargetsID(id0), 0u);
  // The id also outlives Reset. A list of two targets is therefore readable under the id of the
  // previous result, and a caller cannot tell from the id alone that the list has changed.
  EXPECT_EQ(id0, id);
  ASSERT_EQ(p.EnumOptimizedTargetsAmount(id0, n), 0u);
  ASSERT_EQ(n, 2u);
  Target t;
  // The loop above left the cursor at 3, beyond this list of two; reading the first target here
  // needs a cursor that has been rewound since.
  ASSERT_EQ(p.EnumOptimizedTargetsNext(id0, t), 0u);
  Target expected = kStart;
  expected.processed = true;
  // Comparing the bytes covers all fields at once: a passed-through target may differ from the
  // pushed one in the processed flag only.
  EXPECT_EQ(std::memcmp(&t, &expected, sizeof t), 0);
}

TEST(PathDataProcessor, EnumerationGuardsAndEnd) {
  CPathDataProcessor p;
  unsigned id = 0, n = 0;
  EXPECT_EQ(p.EnumOptimizedTargetsID(id), 310u) << "no result yet";
  const Outcome o = Optimise(p, kStart, kCorner, kEnd, 2, 0);
  ASSERT_EQ(o.code, 0u);
  ASSERT_EQ(p.EnumOptimizedTargetsID(id), 0u);
  Target t;
  // Older and newer ids are refused alike, and with the same code 308 in the four guarded calls.
  // Code 310 is kept for "nothing to read": no result yet, or the cursor at the end.
  EXPECT_EQ(p.EnumOptimizedTargetsNext(id - 1, t), 308u);
  EXPECT_EQ(p.EnumOptimizedTargetsAmount(id + 1, n), 308u);
  EXPECT_EQ(p.EnumOptimizedTargetsReset(id - 1), 308u);
  EXPECT_EQ(p.EnumOptimizedTargetsSkip(id - 1), 308u);

  // Rewinding first makes the loop start at the first result, whatever has been read before.
  ASSERT_EQ(p.EnumOptimizedTargetsReset(id), 0u);
  for (const Target& r : o.results) {
    ASSERT_EQ(p.EnumOptimizedTargetsNext(id, t), 0u);
    EXPECT_EQ(std::memcmp(&t, &r, sizeof t), 0);
  }
  EXPECT_EQ(p.EnumOptimizedTargetsNext(id, t), 310u);

  // Skipping past the end is allowed; the next read reports the end.
  ASSERT_EQ(p.EnumOptimizedTargetsReset(id), 0u);
  // With four results this skips six times, so the cursor may stand beyond the end; a read must
  // compare with the size and not just test for the last index.
  for (std::size_t i = 0; i < o.results.size() + 2; ++i) EXPECT_EQ(p.EnumOptimizedTargetsSkip(id), 0u);
  EXPECT_EQ(p.EnumOptimizedTargetsNext(id, t), 310u);

  // Optimising again does not rewind the cursor.
  ASSERT_EQ(p.DoOptimizeTargets(), 0u);
  ASSERT_EQ(p.EnumOptimizedTargetsID(id), 0u);
  // The new list has a new id but is read from the old cursor position, so a caller has to call
  // EnumOptimizedTargetsReset before reading a repeated result.
  EXPECT_EQ(p.EnumOptimizedTargetsNext(id, t), 310u);
}

// A failed optimisation must not leave a partial list behind the old id.
TEST(PathDataProcessor, FailedOptimisationLeavesNothingToEnumerate) {
  CPathDataProcessor p;
  ASSERT_EQ(Optimise(p, kStart, kCorner, kEnd, 2, 0).code, 0u);
  unsigned id = 0, n = 0;
  ASSERT_EQ(p.EnumOptimizedTargetsID(id), 0u);
  // Type 1 with a corner distance beyond half a leg fails after the start
  // target was already appended.
  ASSERT_EQ(p.SetupSettings(6, 6, AXOM_OPTIMIZATION_OUTSIDE), 0u);
  // Half of a 10 long leg is 5, so a distance of 6 is refused. The input list is still the one
  // pushed for the successful run above.
  ASSERT_EQ(p.DoOptimizeTargets(), 307u);
  unsigned after = 0;
  EXPECT_EQ(p.EnumOptimizedTargetsID(after), 310u);
  Target t;
  // The number in id has not changed, yet it no longer opens the list: after a failure the guarded
  // calls answer 308 even for the last id handed out.
  EXPECT_EQ(p.EnumOptimizedTargetsAmount(id, n), 308u);
  EXPECT_EQ(p.EnumOptimizedTargetsReset(id), 308u);
  EXPECT_EQ(p.EnumOptimizedTargetsSkip(id), 308u);
  EXPECT_EQ(p.EnumOptimizedTargetsNext(id, t), 308u);
  EXPECT_EQ(p.GetOptimizedCornerDistance(), 0.0);
  // Settings dropped by Reset fail as well, with the same effect.
  ASSERT_EQ(p.SetupSettings(2, 2, AXOM_OPTIMIZATION_INSIDE), 0u);
  ASSERT_EQ(p.DoOptimizeTargets(), 0u);
  ASSERT_EQ(p.EnumOptimizedTargetsID(after), 0u);
  EXPECT_EQ(after, id + 1) << "the failure did not advance the id";
  ASSERT_EQ(p.EnumOptimizedTargetsAmount(after, n), 0u);
  // Start, shortened line, connecting arc and end. A start target left over from the failed run
  // would make it five.
  EXPECT_EQ(n, 4u);
}

// The 90 degree corner with legs of 10 (start, corner, end as above).
TEST(PathDataProcessor, RightAngleInsideNeighbourhood) {
  struct Case {
    double cd;
    double cut;
  };
  // In this mode the distance is the length cut off each leg. A distance of 2 is used as it is; 6
  // is too long for the legs, and the cut becomes a third of the leg, 10/3.
  for (const Case c : {Case{2, 2}, Case{6, 10.0 / 3.0}}) {
    SCOPED_TRACE(c.cd);
    CPathDataProcessor p;
    Target corner = kCorner;
    corner.tag = 77;
    const Outcome o = Optimise(p, kStart, corner, kEnd, c.cd, 0);
    ASSERT_EQ(o.code, 0u);
    ASSERT_EQ(o.results.size(), 4u);
    const Target &a = o.results[1], &b = o.results[2];
    ExpectAt(o.results[0].position, {0, 0, 0}, 1e-12);
    ExpectAt(a.startPoint, {0, 0, 0}, 1e-12);
    ExpectAt(a.position, {10 - c.cut, 0, 0}, 1e-12);
    EXPECT_EQ(a.movementType, AXOM_MOVEMENT_LINEAR);
    ExpectAt(b.startPoint, {10 - c.cut, 0, 0}, 1e-12);
    ExpectAt(b.position, {10, c.cut, 0}, 1e-12);
    EXPECT_EQ(b.movementType, AXOM_MOVEMENT_CIRCULAR);
    // For a right angle the arc's radius equals the cut, and its centre lies sqrt(2) * cut from
    // the corner, so the arc's middle is (sqrt(2) - 1) * cut away. Dividing by sqrt(2) gives the
    // share along each axis: a cut of 2 puts the aux point at about (9.414, 0.586).
    const double back = (std::sqrt(2.0) - 1.0) * c.cut / std::sqrt(2.0);
    ExpectAt(b.auxPoint, {10 - back, back, 0}, 1e-12);
    EXPECT_EQ(a.tag, 77u);
    // Both segments that replace the corner carry the corner target's tag, so progress along
    // either can be related to the original target.
    EXPECT_EQ(b.tag, 77u);
    for (const Target& t : o.results) EXPECT_TRUE(t.processed);
    // Rebuilding the circle from start, aux and end point checks that the three agree. A centre at
    // (10 - cut, cut) stands square to both legs at the cut points, which makes the joints
    // tangent.
    const Circle3 k = CircleThrough(Pos(b.startPoint), Pos(b.auxPoint), Pos(b.position));
    ExpectAt(k.centre.data(), {10 - c.cut, c.cut, 0}, 1e-9);
    EXPECT_NEAR(k.radius, c.cut, 1e-9);
    // The arc passes the corner at about 0.83 for a cut of 2, yet the getter stays 0: a straight
    // corner does not report its deviation here.
    EXPECT_EQ(p.GetOptimizedCornerDistance(), 0.0);
  }
}

TEST(PathDataProcessor, RightAngleOutsideNeighbourhood) {
  CPathDataProcessor p;
  const Outcome o = Optimise(p, kStart, kCorner, kEnd, 1, 1);
  ASSERT_EQ(o.code, 0u);
  ASSERT_EQ(o.results.size(), 4u);
  const Target& b = o.results[2];
  // In this mode the distance is measured from the corner to the nearest point of the arc, not
  // along the legs.
  EXPECT_NEAR(Dist(Pos(b.auxPoint), {10, 0, 0}), 1.0, 1e-12) << "passes the corner at the corner distance";
  const Circle3 k = CircleThrough(Pos(b.startPoint), Pos(b.auxPoint), Pos(b.position));
  // A circle touching both legs has its centre r / s from the corner, with s the sine of half the
  // angle between the legs. From r / s - r = 1 follows r = s / (1 - s), about 2.414, and a centre
  // about 3.414 away.
  const double s = std::sin(kPi / 4);
  EXPECT_NEAR(k.radius, s / (1 - s), 1e-9);
  EXPECT_NEAR(Dist(k.centre, {10, 0, 0}), 1 + s / (1 - s), 1e-9);

  // The legs are 10 and 3 long; half the shorter one is 1.5, so 1.6 is refused although it would
  // fit on either leg.
  EXPECT_EQ(Optimise(p, kStart, kCorner, Tgt({10, 3, 0}), 1.6, 1).code, 307u) << "beyond half the shorter leg";
}

TEST(PathDataProcessor, ScreeningCodes) {
  CPathDataProcessor p;
  struct Case {
    const char* what;
    Target s, m, e;
    std::uint32_t type;
    AXO_Result code;
    std::size_t count;  // results on success
  };
  // The end (20, 0.5) turns the path by only about 2.9 degrees, which passes through unblended. An
  // unknown corner type gets 1067 before a right-angle line but 1069 on a straight run: the code
  // depends on the geometry as well as on the type.
  const Case cases[] = {
      {"turns back", kStart, kCorner, Tgt({3, 0, 0}), 0, 1070u, 0},
      {"turns back, outside", kStart, kCorner, Tgt({3, 0, 0}), 1, 1070u, 0},
      {"no real corner", kStart, kCorner, Tgt({20, 0.5, 0}), 0, 0u, 3},
      {"zero-length leg", kStart, kCorner, kCorner, 0, 0u, 3},
      {"optimisation type 2", kStart, kCorner, kEnd, 2, 309u, 0},
      {"aux on the chord", kStart, Tgt({10, 0, 0}, AXOM_MOVEMENT_CIRCULAR, {5, 0, 0}), kEnd, 0, 1062u, 0},
      {"outgoing aux on the chord", kStart, kCorner, Tgt({10, 10, 0}, AXOM_MOVEMENT_CIRCULAR, {10, 4, 0}), 0,
       1062u, 0},
      {"neither line nor arc", kStart, Tgt({10, 0, 0}, 0), Tgt({10, 10, 0}, 0), 0, 1063u, 0},
      {"another type, corner", kStart, Tgt({10, 0, 0}, 0), kEnd, 0, 1067u, 0},
      {"another type, corner, outside", kStart, Tgt({10, 0, 0}, 0), kEnd, 1, 1067u, 0},
      {"another type, smooth", kStart, Tgt({10, 0, 0}, 0), Tgt({20, 0, 0}), 0, 1069u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Optimise(p, c.s, c.m, c.e, 1, c.type);
    EXPECT_EQ(o.code, c.code);
    if (c.code == 0) {
      ASSERT_EQ(o.results.size(), c.count);
      // In the rows that succeed, the corner target comes through at its own position, neither
      // shortened nor replaced.
      ExpectAt(o.results[1].position, Pos(c.m.position), 1e-12);
    }
  }
}

// An arc of the circle about `centre` with `radius` between the two angles
// (radians), its aux point halfway.
Target ArcTo(const P3& centre, double radius, double from, double to) {
  // The target holds no start, so the path must already stand at angle `from`. A `to` below `from`
  // gives a clockwise arc. Angles must not be wrapped: from 3 to -3 the aux point falls at angle
  // 0, which is the long way round.
  const auto at = [&](double a) { return P3{centre[0] + radius * std::cos(a), centre[1] + radius * std::sin(a), 0}; };
  return Tgt(at(to), AXOM_MOVEMENT_CIRCULAR, at(0.5 * (from + to)));
}
P3 OnCircle(const P3& centre, double radius, double a) {
  return {centre[0] + radius * std::cos(a), centre[1] + radius * std::sin(a), 0};
}

TEST(PathDataProcessor, ArcsOfOneCirclePassThrough) {
  CPathDataProcessor p;
  const P3 c{1, 2, 0};
  // Both arcs lie on one circle, so they join without a kink at angle 1 and there is nothing to
  // blend, in either mode.
  for (std::uint32_t type : {0u, 1u}) {
    const Outcome o = Optimise(p, Tgt(OnCircle(c, 5, 0)), ArcTo(c, 5, 0, 1), ArcTo(c, 5, 1, 2.5), 0.5, type);
    ASSERT_EQ(o.code, 0u);
    ASSERT_EQ(o.results.size(), 3u);
    ExpectAt(o.results[1].position, OnCircle(c, 5, 1), 1e-9);
  }
}

// Chords a few hundredths long on a circle of radius 2 are arcs, not lines;
// only points on one line (exactly or within rounding) are refused.
TEST(PathDataProcessor, ShortChordsOfAWideCircle) {
  CPathDataProcessor p;
  const P3 c{1, 2, 0};
  const double r = 2;
  struct Case {
    const char* what;
    Target s, m, e;
    AXO_Result code;
  };
  const auto arcs = [&](double chord) {
    // A chord on a circle of radius r spans the angle 2 asin(chord / (2 r)). For a chord of 0.01
    // and r = 2 the arc rises only about 6e-6 above it, which must still count as an arc, while
    // the 1e-15 in the rows below is rounding.
    const double step = 2 * std::asin(chord / (2 * r));
    return Case{"", Tgt(OnCircle(c, r, 0.3)), ArcTo(c, r, 0.3, 0.3 + step), ArcTo(c, r, 0.3 + step, 0.3 + 2 * step),
                0u};
  };
  Case chord01 = arcs(0.01), chord05 = arcs(0.05), chord1 = arcs(0.1);
  chord01.what = "chords of 0.01";
  chord05.what = "chords of 0.05";
  chord1.what = "chords of 0.1";
  // A line into an arc: the plane comes from the arc's aux point alone.
  const double step = 2 * std::asin(0.02 / (2 * r));
  // At angle 0 the circle stands at (3, 2) and runs along +y, so a line that starts 0.02 below
  // this point enters it without a kink.
  const P3 a = OnCircle(c, r, 0.0), b = OnCircle(c, r, step);
  const Case lineIntoArc{"line of 0.02 into an arc of 0.02",
                         Tgt({a[0] - 0.02 * std::cos(kPi / 2), a[1] - 0.02 * std::sin(kPi / 2), 0}), Tgt(a),
                         ArcTo(c, r, step, 2 * step), 0u};
  const Case cases[] = {
      chord01,
      chord05,
      chord1,
      lineIntoArc,
      {"aux on a short chord", Tgt({0, 0, 0}), Tgt({0.05, 0, 0}, AXOM_MOVEMENT_CIRCULAR, {0.025, 0, 0}),
       Tgt({0.05, 0.05, 0}), 1062u},
      {"aux on a short chord within rounding", Tgt({0, 0, 0}),
       Tgt({0.05, 0, 0}, AXOM_MOVEMENT_CIRCULAR, {0.025, 1e-15, 0}), Tgt({0.05, 0.05, 0}), 1062u},
      {"short arc on one line", Tgt(a), Tgt(b, AXOM_MOVEMENT_CIRCULAR, {0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]), 0}),
       ArcTo(c, r, step, 2 * step), 1062u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Outcome o = Optimise(p, k.s, k.m, k.e, 0.001, 0);
    EXPECT_EQ(o.code, k.code);
    if (k.code == 0) {
      // Passing through and blending are both acceptable here; what matters is that the arcs are
      // accepted and the path still ends at its target.
      ASSERT_GE(o.results.size(), 3u);
      ExpectAt(o.results.back().position, Pos(k.e.position), 1e-12);
    }
  }
}

TEST(PathDataProcessor, SmoothJoint) {
  CPathDataProcessor p;
  // From an arc onto a line that leaves it with a kink of 2 degrees: the
  // directions differ by less than 0.1 and a marked straight piece follows.
  const double k = 2 * kPi / 180;
  const P3 c1{0, -20, 0};
  // The arc runs clockwise over the top of its circle and reaches the origin heading along +x, so
  // the outgoing line's angle k is the whole kink.
  const Target arcIn = ArcTo(c1, 20, kPi / 2 + 0.5, kPi / 2);
  const Target s = Tgt(OnCircle(c1, 20, kPi / 2 + 0.5));
  const Target e = Tgt({10 * std::cos(k), 10 * std::sin(k), 0});
  struct Case {
    double cd, eps, cutIn, cutOut;
  };
  // The incoming chord is 40 sin(0.25), about 9.90, and a quarter of it about 2.47; a quarter of
  // the 10 long line is 2.5. The second case asks for 4 on both sides and gets these quarters. The
  // first shows that the corner distance sets the incoming cut and epsilon the outgoing one.
  const double quarterIn = 0.25 * 40 * std::sin(0.25);
  for (const Case c : {Case{1, 1.5, 1, 1.5}, Case{4, 4, quarterIn, 2.5}}) {
    SCOPED_TRACE(c.cd);
    const Outcome o = Optimise(p, s, arcIn, e, c.cd, 0, c.eps);
    ASSERT_EQ(o.code, 0u);
    ASSERT_EQ(o.results.size(), 4u);
    const Target &a = o.results[1], &b = o.results[2];
    EXPECT_NEAR(Dist(Pos(a.position), {0, 0, 0}), c.cutIn, 1e-9);
    EXPECT_NEAR(Dist(Pos(a.position), c1), 20, 1e-9) << "on the incoming arc";
    EXPECT_LT(Pos(a.position)[0], 0);
    EXPECT_EQ(a.movementType, AXOM_MOVEMENT_CIRCULAR);
    EXPECT_EQ(b.movementType, AXOM_MOVEMENT_LINEAR_UNMIRRORED);
    // Unlike a connecting arc, the marked piece keeps the original corner as its start point,
    // although the incoming segment now ends before it.
    ExpectAt(b.startPoint, {0, 0, 0}, 1e-12);
    ExpectAt(b.position, {c.cutOut * std::cos(k), c.cutOut * std::sin(k), 0}, 1e-9);
    ExpectAt(b.auxPoint, {0.5 * c.cutOut * std::cos(k), 0.5 * c.cutOut * std::sin(k), 0}, 1e-9);
    const P3 from = Pos(a.position);
    // The cross product is the distance of the shortened segment's end from the outgoing line; the
    // ratio scales it to the corner's place between the two cuts. For cuts of 1 and 1.5 that is
    // about 0.0099 * 0.6 = 0.0059.
    const double ratio = c.cutOut / (c.cutIn + c.cutOut);
    EXPECT_NEAR(p.GetOptimizedCornerDistance(), ratio * std::fabs(std::cos(k) * from[1] - std::sin(k) * from[0]),
                1e-12);
  }
  // Into an arc that leaves the line almost tangentially: the piece follows the arc.
  const P3 centre{10, 20, 0};
  // The arc starts 0.02 radians past its lowest point, so it climbs at that angle while the
  // incoming line is nearly level: a kink of about 0.02, well below 0.1.
  const double start = -kPi / 2 + 0.02;
  const Target mid = Tgt(OnCircle(centre, 20, start));
  const Outcome o = Optimise(p, kStart, mid, ArcTo(centre, 20, start, start + 0.5), 1, 0);
  ASSERT_EQ(o.code, 0u);
  ASSERT_EQ(o.results.size(), 4u);
  const Target& b = o.results[2];
  EXPECT_EQ(b.movementType, AXOM_MOVEMENT_CIRCULAR_UNMIRRORED);
  EXPECT_NEAR(Dist(Pos(b.position), Pos(mid.position)), 1.0, 1e-9);
  EXPECT_NEAR(Dist(Pos(b.position), centre), 20, 1e-9);
  EXPECT_NEAR(Dist(Pos(b.auxPoint), centre), 20, 1e-9);
  EXPECT_GT(p.GetOptimizedCornerDistance(), 0.0);
  // Type 1 shrinks the cut until the deviation stays within the distance.
  const Outcome o1 = Optimise(p, kStart, mid, ArcTo(centre, 20, start, start + 0.5), 0.01, 1);
  ASSERT_EQ(o1.code, 0u);
  ASSERT_EQ(o1.results.size(), 4u);
  EXPECT_LE(p.GetOptimizedCornerDistance(), 0.01);
}

TEST(PathDataProcessor, Tools) {
  // With r = 10 epsilon is the smaller bound: sqrt(2 * 10 * 0.5) = 3.162. With r = 1 the bound 0.1
  // r takes over: sqrt(2 * 1 * 0.1) = 0.447.
  EXPECT_NEAR(Heuristic_Epsilon(10, 0.5), 3.16227766016838, 1e-12);
  EXPECT_NEAR(Heuristic_Epsilon(1, 0.5), 0.447213595499958, 1e-12);

  QelVector3R p1, p2;
  double rho1 = 0, rho2 = 0;
  // The point (2, 1.5) is 2.5 from all three centres, so |rho + 1| = 2.5 gives rho = 1.5 or -3.5:
  // one centre, two radii. The negative radius is a valid solution, and callers have to choose by
  // sign.
  ASSERT_EQ(OptimizeCircular_Helper::Trilateration({0, 0, 0}, 1, {4, 0, 0}, 1, {2, 4, 0}, 1, p1, rho1, p2, rho2),
            0u);
  for (const QelVector3R& p : {p1, p2}) {
    EXPECT_NEAR(p.x, 2, 1e-12);
    EXPECT_NEAR(p.y, 1.5, 1e-12);
  }
  EXPECT_NEAR(rho1, -3.5, 1e-12);
  EXPECT_NEAR(rho2, 1.5, 1e-12);
  // Centres on one line: the mirror images across it.
  ASSERT_EQ(OptimizeCircular_Helper::Trilateration({0, 0, 0}, 1, {6, 0, 0}, 1, {3, 0, 0}, 0.5, p1, rho1, p2, rho2),
            0u);
  // By symmetry both centres have x = 3. The three distances then give rho = 8.25 and y = 8.75 on
  // either side of the line.
  EXPECT_NEAR(rho1, rho2, 1e-12);
  for (const QelVector3R& p : {p1, p2}) {
    EXPECT_NEAR(std::hypot(p.x, p.y), rho1 + 1, 1e-9);
    EXPECT_NEAR(std::hypot(p.x - 6, p.y), rho1 + 1, 1e-9);
    EXPECT_NEAR(std::hypot(p.x - 3, p.y), rho1 + 0.5, 1e-9);
  }
  EXPECT_NEAR(p1.y, -p2.y, 1e-12);
  // Three nested circles about one point have no common touching circle.
  EXPECT_EQ(OptimizeCircular_Helper::Trilateration({0, 0, 0}, 1, {0, 0, 0}, 2, {0, 0, 0}, 3, p1, rho1, p2, rho2),
            1061u);
  // The call before left 8.25 here, so a failure must clear the radius and not leave the old one
  // standing.
  EXPECT_EQ(rho1, 0.0);

  using OptimizeCircular_Helper::PointOnLineAtDistance;
  const QelVector3R a{0, 0, 0}, b{4, 0, 2};
  const auto x = [](const QelVector3R& v) { return v.x; };
  // There are 3 units of room towards a, so the point at x = 2 is taken and not the equally
  // distant one at x = 4.
  EXPECT_NEAR(x(PointOnLineAtDistance(a, b, {3, 0, 0}, 1)), 2, 1e-12) << "towards a";
  EXPECT_NEAR(x(PointOnLineAtDistance(a, b, {1, 0, 0}, 2)), 3, 1e-12) << "no room towards a";
  // Neither side has 9 units of room, so b itself is returned with its own z, whereas computed
  // points have z = 0.
  EXPECT_EQ(PointOnLineAtDistance(a, b, {1, 0, 0}, 9).z, 2) << "the far end, z included";

  // The negative radius counts by its size: from (1, 1) two units towards (1, 5) is (1, 3), and
  // the z of 7 is ignored.
  const QelVector3R t = OptimizeCircular_Helper::ArcTangency({1, 1, 0}, -2, {1, 5, 7});
  EXPECT_NEAR(t.y, 3, 1e-12);
  EXPECT_EQ(t.z, 0);
  EXPECT_FALSE(std::isfinite(OptimizeCircular_Helper::ArcTangency({1, 1, 0}, 2, {1, 1, 0}).x));

  // Of the two points at the distance, the one on the arc.
  const QelVector3R q = OptimizeCircular_Helper::PointOnArcAtDistance({5, 0, 0}, {0, 5, 0}, {-5, 0, 0}, {0, 0, 0},
                                                                      5, {5, 0, 0}, 5 * std::sqrt(2.0));
  EXPECT_NEAR(q.x, 0, 1e-9);
  EXPECT_NEAR(q.y, 5, 1e-9);
  EXPECT_FALSE(std::isfinite(
      OptimizeCircular_Helper::PointOnArcAtDistance({5, 0, 0}, {0, 5, 0}, {-5, 0, 0}, {0, 0, 0}, 5, {5, 0, 0}, 11).x));

  EXPECT_NEAR(calculate_helper::_DistanceBetweenPoints({1, 2, 3}, {4, 6, 3}), 5, 1e-12);
  EXPECT_TRUE(calculate_helper::_IsDistanceToPointEqual({1, 0, 0}, {0, 1, 0}, {0, 0, 0}));
  EXPECT_FALSE(calculate_helper::_IsDistanceToPointEqual({1, 0, 0}, {0, 1.0001, 0}, {0, 0, 0}));
}

// Codes of the cases with arcs that the screening cannot see.
TEST(PathDataProcessor, ArcCaseCodes) {
  CPathDataProcessor p;
  // Line into an arc whose circle meets the line again behind the start:
  // the blend exists (a line shorter than the chord is no reason to refuse
  // it), within the corner distance of the corner.
  const P3 c{-2.5, 1, 0};
  // The circle passes through the corner at the origin, and `am` is the corner's angle seen from
  // the centre. It meets the line's axis again at x = -5, behind the start at -1.
  const double r = std::hypot(2.5, 1), am = std::atan2(-1, 2.5);
  const Outcome o = Optimise(p, Tgt({-1, 0, 0}), Tgt({0, 0, 0}), ArcTo(c, r, am, am + 0.5), 0.3, 0);
  EXPECT_EQ(o.code, 0u);
  ASSERT_EQ(o.results.size(), 4u);
  EXPECT_LE(std::hypot(o.results[1].position[0], o.results[1].position[1]), 0.3 + 1e-9);
  EXPECT_LE(std::hypot(o.results[2].position[0], o.results[2].position[1]), 0.3 + 1e-9);

  // Two short, flat arcs meeting at a gentle corner: a connecting circle that
  // passes the corner at the corner distance touches their circles far
  // beyond the arcs.
  {
    const double r = 100, turn = 20 * kPi / 180;
    const P3 c1{0, -r, 0}, c2{r * std::sin(turn), -r * std::cos(turn), 0};
    const double m2 = std::atan2(-c2[1], -c2[0]);
    // Each arc is about 2 long, so 0.5 passes the check against half a leg. With straight legs in
    // place of these flat arcs, the circle would touch about 5.7 from the corner, far past their
    // ends.
    const Outcome arcs = Optimise(p, Tgt(OnCircle(c1, r, kPi / 2 + 0.02)), ArcTo(c1, r, kPi / 2 + 0.02, kPi / 2),
                                  ArcTo(c2, r, m2, m2 - 0.02), 0.5, 1);
    EXPECT_EQ(arcs.code, 298u);
  }

  // The case methods are called directly from here on, so the settings they read have to be in
  // place first.
  ASSERT_EQ(p.SetupSettings(0.5, 0.5, AXOM_OPTIMIZATION_OUTSIDE), 0u);
  const Target up = Tgt({0, 0, 3});
  EXPECT_EQ(p.Optimize3Points_Linear_Circular_OutsideNeighborhood({-2, -2, 0}, ArcTo({-2, 0, 0}, 2, -kPi / 2, 0), up),
            1068u)
      << "a line along z only";
  // Two lines are handed to methods that expect arcs: each checks the movement types itself and
  // does not rely on the dispatch before it.
  EXPECT_EQ(p.Optimize3Points_Linear_Circular_OutsideNeighborhood({0, 0, 0}, kCorner, kEnd), 1067u);
  EXPECT_EQ(p.Optimize3Points_Linear_Circular_InsideNeighborhood({0, 0, 0}, kCorner, kEnd), 1067u);
  EXPECT_EQ(p.Optimize3Points_Circular_Circular_InsideNeighborhood({0, 0, 0}, kCorner, kEnd), 1063u);
  EXPECT_EQ(p.Optimize3Points_Circular_Circular_OutsideNeighborhood({0, 0, 0}, kCorner, kEnd), 1063u);
  ASSERT_EQ(p.SetupSettings(1, 1, AXOM_OPTIMIZATION_OUTSIDE), 0u);
  EXPECT_EQ(p.Optimize3Points_SmoothSegment_OutsideNeighborhood({0, 0, 0}, Tgt({10, 0, 0}, 0), kEnd, 1, 1), 1063u);
}

TEST(PathDataProcessor, TiltedPlaneComesBackInItself) {
  // The right-angle corner turned into a plane tilted about every axis, and
  // into planes whose normal lies along or close to x.
  for (const P3 rpy : {P3{0.3, -0.7, 1.1}, P3{0, kPi / 2, 0}, P3{0, kPi / 2 - 3e-5, 2e-5}, P3{0.4, kPi / 2, 0.1}}) {
    double m[9];
    RML_3D_RotMatrixFromRPYAnglesInRad(rpy[0], rpy[1], rpy[2], m);
    const auto turn = [&](const P3& v) {
      P3 out;
      // The matrix is used row by row, so its third column is the turned z axis, the plane's
      // normal. The offset (0, 5, 10) moves the plane's corner points off the origin, so a missing
      // shift back would show.
      for (int i = 0; i < 3; ++i) out[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2] + 5.0 * i;
      return out;
    };
    const P3 s = turn({0, 0, 0}), c = turn({10, 0, 0}), e = turn({10, 10, 0});
    const P3 normal = Unit({m[2], m[5], m[8]});
    CPathDataProcessor p;
    const Outcome o = Optimise(p, Tgt(s), Tgt(c), Tgt(e), 2, 0);
    ASSERT_EQ(o.code, 0u);
    ASSERT_EQ(o.results.size(), 4u);
    ExpectAt(o.results[0].position, s, 1e-12);
    ExpectAt(o.results[3].position, e, 1e-12);
    for (const Target& t : o.results) {
      EXPECT_NEAR(Dot(Sub(Pos(t.position), s), normal), 0, 1e-12);
      if (t.movementType == AXOM_MOVEMENT_CIRCULAR) {
        EXPECT_NEAR(Dot(Sub(Pos(t.auxPoint), s), normal), 0, 1e-12);
      }
    }
    // The same points as in the flat case with a cut of 2: turning the corner into the plane and
    // back must not change the blend.
    ExpectAt(o.results[1].position, turn({8, 0, 0}), 1e-12);
    ExpectAt(o.results[2].position, turn({10, 2, 0}), 1e-12);
  }
}

// The kernel optimises the same three targets again with smaller distances.
TEST(PathDataProcessor, RepeatedSettingsOnTheSameInput) {
  CPathDataProcessor p;
  p.Reset();
  p.PushTargetsForOptimizing(3, kStart, kCorner, kEnd);
  for (double cd : {3.0, 1.5, 0.75}) {
    // Each run starts from the pushed targets, not from the previous result: the cut points come
    // out at x = 7, 8.5 and 9.25, and the list is rebuilt at four targets each time.
    ASSERT_EQ(p.SetupSettings(cd, cd, AXOM_OPTIMIZATION_INSIDE), 0u);
    ASSERT_EQ(p.DoOptimizeTargets(), 0u);
    unsigned id = 0, n = 0;
    ASSERT_EQ(p.EnumOptimizedTargetsID(id), 0u);
    ASSERT_EQ(p.EnumOptimizedTargetsAmount(id, n), 0u);
    ASSERT_EQ(n, 4u);
    EXPECT_NEAR(Pos(p.Results()[1].position)[0], 10 - cd, 1e-12);
  }
}

TEST(PathDataProcessor, LongerListsWalkEveryCorner) {
  CPathDataProcessor p;
  p.PushTargetsForOptimizing(5, kStart, kCorner, kEnd, Tgt({0, 10, 0}), Tgt({-10, 10, 0}));
  ASSERT_EQ(p.SetupSettings(1, 1, AXOM_OPTIMIZATION_INSIDE), 0u);
  ASSERT_EQ(p.DoOptimizeTargets(), 0u);
  // Two corners replaced, the straight joint at (0, 10) passed through.
  ASSERT_EQ(p.Results().size(), 7u);
  // Each corner starts from the unshortened target before it.
  ExpectAt(p.Results()[3].startPoint, {10, 0, 0}, 1e-12);
  // The piece before this one ends at (10, 1), but this target still names (10, 0) as its start.
  // The seven results are the start, two pairs of line and arc, the joint at (0, 10) and the end.
  ExpectAt(p.Results()[3].position, {10, 9, 0}, 1e-12);
  ExpectAt(p.Results()[5].position, {0, 10, 0}, 1e-12);
}

}  // namespace
