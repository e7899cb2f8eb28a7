// Command transition data: comparison, copy, and the geometric questions
// against analytic geometry.
#include "kernel/mc_transition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "motion_engine_types/axo_types.h"
#include "planning/axom_target.h"
#include "test_values.h"

namespace {

using kernel_test::kS;

// Builds the base record that the tests vary. The identity matters to the comparisons: its high
// word is 5 and its low byte 1, so adding 1 gives another identity with the same high word, while
// 0 or another high word is a different situation.
AxoCommandTransitionData Line(QelVector3R target) {
  AxoCommandTransitionData t;
  t.identity = 0x0000000500000101ull;
  t.constraints = {1.0, 2.0, 3.0};
  t.ext.movementType = AXOM_MOVEMENT_LINEAR;
  t.targetPosition = target;
  return t;
}

// Starts from Line, so an arc has the same identity and limits and differs only in its ext words
// and aux point. What aux means depends on the mode: in the default border mode it is a point the
// arc passes through, in the mode 1 cases below it is the centre of the circle.
AxoCommandTransitionData Arc(QelVector3R aux, QelVector3R target, std::uint32_t mode = AXO_CIRCULAR_MODE_BORDER,
                             std::uint32_t choice = AXO_PATHCHOICE_UNSPECIFIED) {
  AxoCommandTransitionData t = Line(target);
  t.ext.movementType = AXOM_MOVEMENT_CIRCULAR;
  t.ext.mode = mode;
  t.ext.choice = choice;
  t.auxPoint = aux;
  return t;
}

void ExpectVector(const QelVector3R& got, const QelVector3R& want, double tol, const char* text) {
  EXPECT_NEAR(got.x, want.x, tol) << text;
  EXPECT_NEAR(got.y, want.y, tol) << text;
  EXPECT_NEAR(got.z, want.z, tol) << text;
}

// Pins down the three answers of Compare: 0 for the same transition, 1 for related identities with
// different contents, 2 when the identities cannot be matched at all. A new compared field needs a
// row here that changes it together with the identity.
TEST(TransitionCompare, IdentityAndParameters) {
  struct Case {
    const char* text;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(AxoCommandTransitionData& a, AxoCommandTransitionData& b);
    std::int32_t want;
  };
  const Case cases[] = {
      {"equal identities, every field different",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) {
         // The identity stays untouched here, and that alone must give 0. This is why the other
         // rows that expect a 1 also change the identity: without that their field changes would
         // not be seen.
         b.constraints.maxVelocity = 9.0;
         b.ext.movementType = AXOM_MOVEMENT_CIRCULAR;
         b.targetPosition = {5.0, 6.0, 7.0};
         b.endVelocity = {1.0, 1.0, 1.0};
         b.mirrored = 1;
       },
       0},
      {"other low byte, all within 1e-8",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) {
         // Turns 0x...0101 into 0x...0102: the high word still matches, so the answer now rests on
         // the fields. Offsets of 0.9e-8 stay inside the tolerance of 1e-8, in both directions.
         b.identity += 1;
         b.targetPosition.y += 0.9e-8;
         b.endVelocity.z += 0.9e-8;
         b.constraints.maxJerk -= 0.9e-8;
       },
       0},
      {"end velocity off by 2e-8",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) {
         b.identity += 1;
         // Twice the tolerance, so just this one component must turn the answer to 1.
         b.endVelocity.y += 2e-8;
       },
       1},
      {"end acceleration off by 2e-8",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) {
         b.identity += 1;
         b.endAcceleration.x -= 2e-8;
       },
       1},
      {"start position z differs",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) {
         b.identity += 1;
         b.startPosition.z = 1.0;
       },
       1},
      {"transition mode differs",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) {
         b.identity += 1;
         b.transitionMode = 3;
       },
       1},
      {"movement type differs",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) {
         b.identity += 1;
         b.ext.movementType = AXOM_MOVEMENT_VELOCITY;
       },
       1},
      {"line direction word differs",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) {
         b.identity += 1;
         b.ext.mode = 1;
       },
       1},
      {"blend-segment flag differs",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) {
         b.identity += 1;
         b.blendSegment = 1;
       },
       1},
      {"a NaN counts as a difference",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) {
         b.identity += 1;
         // Comparisons such as "difference greater than tolerance" are false for a NaN, so a check
         // written that way would report equality. This row guards against it.
         b.extraLimit = std::nan("");
       },
       1},
      {"fields outside the comparison",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) {
         b.identity += 1;
         // These values may differ between two records of the same transition without making them
         // different. A field moved into the comparison has to leave this row.
         b.appliedBlendingDistance = 4.0;
         b.hasStart = 1;
         b.targetCurvature = {1.0, 0.0, 0.0};
         b.backupEndVelocity = {3.0, 0.0, 0.0};
         b.remainingPathLength = 8.0;
       },
       0},
      {"identity 0 on this side",
       [](AxoCommandTransitionData& a, AxoCommandTransitionData&) { a.identity = 0; }, 2},
      {"identity 0 on the other side",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) { b.identity = 0; }, 2},
      {"high words differ",
       [](AxoCommandTransitionData&, AxoCommandTransitionData& b) { b.identity += 1ull << 32; }, 2},
  };
  for (const Case& c : cases) {
    // Both records are made anew for each row, so no change carries over to the next one.
    AxoCommandTransitionData a = Line({1.0, 2.0, 3.0});
    AxoCommandTransitionData b = a;
    c.change(a, b);
    EXPECT_EQ(a.Compare(&b), c.want) << c.text;
  }
  const AxoCommandTransitionData a = Line({1.0, 0.0, 0.0});
  // No record to compare with gives the same answer as an identity of 0.
  EXPECT_EQ(a.Compare(nullptr), 2);
}

// The mode and choice words of an arc are compared exactly like the other fields, one at a time.
TEST(TransitionCompare, ArcWordsCount) {
  AxoCommandTransitionData a = Arc({0.0, 1.0, 0.0}, {-1.0, 0.0, 0.0});
  AxoCommandTransitionData b = a;
  b.identity += 1;
  EXPECT_EQ(a.Compare(&b), 0);
  b.ext.choice = 1;
  EXPECT_EQ(a.Compare(&b), 1);
  // The copy brings back the equal identity, which would give 0 whatever the mode says, so the
  // identity has to be changed again before the second check.
  b = a;
  b.identity += 1;
  b.ext.mode = 1;
  EXPECT_EQ(a.Compare(&b), 1);
}

// Values are put into fields far apart in the record before the copy, so that a copy which stops
// early or skips one of them is noticed.
TEST(TransitionAssign, CopiesEverythingAndIgnoresNull) {
  AxoCommandTransitionData source = Arc({0.0, 1.0, 0.0}, {-1.0, 0.0, 0.0});
  source.remainingPathLength = 3.5;
  source.backupEndAcceleration = {1.0, 2.0, 3.0};
  source.ext.rangeEnd = 360.0;
  AxoCommandTransitionData copy;
  copy.Assign(&source);
  // Compares the whole object byte by byte, so Assign has to reproduce the complete record and not
  // just selected fields.
  EXPECT_EQ(std::memcmp(&copy, &source, sizeof copy), 0);
  // A null source must leave the earlier contents as they were, not clear them.
  copy.Assign(nullptr);
  EXPECT_EQ(std::memcmp(&copy, &source, sizeof copy), 0);
  const AxoCommandTransitionData zero;
  EXPECT_EQ(zero.identity, 0u);
  EXPECT_EQ(zero.ext.movementType, 0u);
  EXPECT_EQ(zero.remainingPathLength, 0.0);
}

// The length still to travel from a given point to the target, measured along the path. A velocity
// move has no path to a target, so its answer is 0 even though its target position is 3 away.
TEST(TransitionGeometry, RemainingLength) {
  struct Case {
    const char* text;
    AxoCommandTransitionData t;
    QelVector3R from;
    double want;
  };
  AxoCommandTransitionData velocity = Line({3.0, 0.0, 0.0});
  velocity.ext.movementType = AXOM_MOVEMENT_VELOCITY;
  // A three-quarter circle with its start set, seen from a point past its
  // aux point (the look-ahead point late in the arc): what is left of it,
  // not the arc from there through the aux point round the other way.
  AxoCommandTransitionData started = Arc({0.0, -1.0, 0.0}, {0.0, 1.0, 0.0});
  // The stored start fixes the circle's sense: {1, 0, 0} through {0, -1, 0} to {0, 1, 0} is
  // clockwise. Taking {-1, 0, 0} as the start instead would give a counter-clockwise arc of 1.5 pi
  // where only 0.5 pi is left.
  started.hasStart = 1;
  started.startPosition = {1.0, 0.0, 0.0};
  // The expected values follow from radius times angle. From {kS, -kS, 0} the started arc has done
  // 45 of its 270 degrees, so 225 degrees or 1.25 pi remain; the quarter circle of radius 2 gives
  // 2 * pi / 2 = pi. Three collinear points fall back to the straight distance, and an arc whose
  // target equals its start counts as 0, not as a full turn.
  const Case cases[] = {
      {"three-quarter circle from past its aux point", started, {-1.0, 0.0, 0.0}, std::numbers::pi / 2.0},
      {"three-quarter circle from before its aux point", started, {kS, -kS, 0.0}, 1.25 * std::numbers::pi},
      {"half circle", Arc({0.0, 1.0, 0.0}, {-1.0, 0.0, 0.0}), {1.0, 0.0, 0.0}, std::numbers::pi},
      {"quarter circle of radius 2 in a plane of constant z", Arc({2.0 * kS, 2.0 * kS, 5.0}, {0.0, 2.0, 5.0}),
       {2.0, 0.0, 5.0}, std::numbers::pi},
      {"three-quarter circle", Arc({0.0, -1.0, 0.0}, {0.0, 1.0, 0.0}), {1.0, 0.0, 0.0}, 1.5 * std::numbers::pi},
      {"centre mode, counter-clockwise quarter", Arc({0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 1, 1), {1.0, 0.0, 0.0},
       std::numbers::pi / 2.0},
      {"collinear arc is its chord", Arc({1.0, 1.0, 1.0}, {3.0, 3.0, 3.0}), {0.0, 0.0, 0.0}, 3.0 * std::sqrt(3.0)},
      {"line", Line({3.0, 4.0, 0.0}), {0.0, 0.0, 0.0}, 5.0},
      {"arc ending where it starts", Arc({0.0, 1.0, 0.0}, {1.0, 0.0, 0.0}), {1.0, 0.0, 0.0}, 0.0},
      {"velocity move", velocity, {0.0, 0.0, 0.0}, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.t.RemainingLength(c.from), c.want, 1e-9) << c.text;
}

// Asks for the unit direction of travel on arrival at the target. Where there is none, the answer
// is the zero vector, so a caller can't assume length 1.
TEST(TransitionGeometry, DirectionAtTarget) {
  struct Case {
    const char* text;
    AxoCommandTransitionData t;
    QelVector3R from;
    QelVector3R want;
  };
  AxoCommandTransitionData velocity = Line({0.0, 0.0, 0.0});
  velocity.ext.movementType = AXOM_MOVEMENT_VELOCITY;
  // Has length 5, so the direction is {0, -0.6, 0.8}. It comes from the end velocity alone; the
  // position passed in plays no part.
  velocity.endVelocity = {0.0, -3.0, 4.0};
  AxoCommandTransitionData still = velocity;
  // Below 1e-8 a speed counts as standing still. Normalising it would turn a rounding remainder
  // into a full unit direction.
  still.endVelocity = {0.5e-8, 0.0, 0.0};
  AxoCommandTransitionData other = Line({1.0, 0.0, 0.0});
  // The target would give {1, 0, 0} if this were treated as a line; a type without a direction
  // must give zero instead.
  other.ext.movementType = 3;
  // From the stored start the direction would be {0, 1, 0}; from the passed origin it is {0.6,
  // 0.8, 0}. The second is expected, so here a line ignores its stored start, unlike the arc below
  // and unlike TransitionDirectionAtPosition.
  AxoCommandTransitionData fixedStart = Line({3.0, 4.0, 0.0});
  fixedStart.hasStart = 1;
  fixedStart.startPosition = {3.0, 0.0, 0.0};
  // Clockwise at the top of the circle means {1, 0, 0}. An arc recomputed from the passed point
  // {-1, 0, 0} would arrive counter-clockwise with the opposite sign.
  AxoCommandTransitionData started = Arc({0.0, -1.0, 0.0}, {0.0, 1.0, 0.0});
  started.hasStart = 1;
  started.startPosition = {1.0, 0.0, 0.0};
  const Case cases[] = {
      {"three-quarter clockwise circle from past its aux point", started, {-1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}},
      {"counter-clockwise quarter circle", Arc({kS, kS, 0.0}, {0.0, 1.0, 0.0}), {1.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}},
      {"clockwise quarter circle", Arc({kS, -kS, 0.0}, {0.0, -1.0, 0.0}), {1.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}},
      {"quarter circle in the xz plane", Arc({kS, 0.0, kS}, {0.0, 0.0, 1.0}), {1.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}},
      {"collinear arc has none", Arc({1.0, 0.0, 0.0}, {2.0, 0.0, 0.0}), {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
      {"line", Line({3.0, 4.0, 0.0}), {0.0, 0.0, 0.0}, {0.6, 0.8, 0.0}},
      {"line of no length", Line({1.0, 1.0, 1.0}), {1.0, 1.0, 1.0 + 0.5e-8}, {0.0, 0.0, 0.0}},
      {"line: the given start even with has-start", fixedStart, {0.0, 0.0, 0.0}, {0.6, 0.8, 0.0}},
      {"velocity move", velocity, {9.0, 9.0, 9.0}, {0.0, -0.6, 0.8}},
      {"velocity move standing still", still, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
      {"other type", other, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) ExpectVector(c.t.TransitionDirection(c.from), c.want, 1e-9, c.text);
}

// The direction at a point along the path, with a result code: 309 when the movement or circular
// mode has no answer. For a counter-clockwise arc the tangent is the radius turned by 90 degrees,
// so {kS, kS, 0} gives {-kS, kS, 0}.
TEST(TransitionGeometry, DirectionAtPosition) {
  struct Case {
    const char* text;
    AxoCommandTransitionData t;
    QelVector3R start, point, want;
    AXO_Result code;
  };
  // Runs from {1, 0, 0} to {1, 1, 0}, hence {0, 1, 0}. The passed start {-5, -5, 0} would give a
  // diagonal, so the stored one must win; the passed point is off the line and has no influence.
  AxoCommandTransitionData fixed = Line({1.0, 1.0, 0.0});
  fixed.hasStart = 1;
  fixed.startPosition = {1.0, 0.0, 0.0};
  AxoCommandTransitionData radiusMode = Arc({0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 2);
  AxoCommandTransitionData velocity = Line({1.0, 0.0, 0.0});
  velocity.ext.movementType = AXOM_MOVEMENT_VELOCITY;
  const Case cases[] = {
      {"arc at its start", Arc({kS, kS, 0.0}, {0.0, 1.0, 0.0}), {1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 0},
      {"arc at its middle", Arc({kS, kS, 0.0}, {0.0, 1.0, 0.0}), {1.0, 0.0, 0.0}, {kS, kS, 0.0}, {-kS, kS, 0.0}, 0},
      {"centre mode, clockwise", Arc({0.0, 0.0, 0.0}, {0.0, -1.0, 0.0}, 1, 0), {1.0, 0.0, 0.0}, {1.0, 0.0, 0.0},
       {0.0, -1.0, 0.0}, 0},
      {"line from its stored start", fixed, {-5.0, -5.0, 0.0}, {7.0, 7.0, 7.0}, {0.0, 1.0, 0.0}, 0},
      {"circular mode 2", radiusMode, {1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 309},
      {"velocity move", velocity, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 309},
  };
  for (const Case& c : cases) {
    // Starts at zero, so in the refused rows the vector check shows that no direction was
    // delivered.
    QelVector3R out{0.0, 0.0, 0.0};
    EXPECT_EQ(c.t.TransitionDirectionAtPosition(c.start, c.point, &out), c.code) << c.text;
    ExpectVector(out, c.want, 1e-9, c.text);
  }
}

// Runs the same inputs through two calls with separate code columns. The position that
// TransitionCenterPosition delivers is the point halfway along the path, not the centre of the
// circle.
TEST(TransitionGeometry, MiddlePoints) {
  struct Case {
    const char* text;
    AxoCommandTransitionData t;
    bool nullStart, nullOut;
    AXO_Result border, centre;
    QelVector3R want;  // of the centre position
  };
  // Halfway from {2, 0, 0} to {4, 2, 0} is {3, 1, 0}; the passed start {1, 0, 0} would give {2.5,
  // 1, 0}.
  AxoCommandTransitionData fixedLine = Line({4.0, 2.0, 0.0});
  fixedLine.hasStart = 1;
  fixedLine.startPosition = {2.0, 0.0, 0.0};
  AxoCommandTransitionData velocity = Line({1.0, 0.0, 0.0});
  velocity.ext.movementType = AXOM_MOVEMENT_VELOCITY;
  // The direction of rotation decides which side the middle lies on. From {1, 0, 0} to {0, 1, 0}
  // the short way it is at 45 degrees; clockwise the arc covers 270 degrees, so its middle is 135
  // degrees back, at {-kS, -kS, 0}. A line is refused by the border call only, and a null pointer
  // has its own code in each call.
  const Case cases[] = {
      {"border arc", Arc({0.0, 1.0, 0.0}, {-1.0, 0.0, 0.0}), false, false, 0, 0, {0.0, 1.0, 0.0}},
      {"centre arc, counter-clockwise quarter", Arc({0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 1, 1), false, false, 0, 0,
       {kS, kS, 0.0}},
      {"centre arc, clockwise three quarters", Arc({0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 1, 0), false, false, 0, 0,
       {-kS, -kS, 0.0}},
      {"line with has-start ignores the argument", fixedLine, false, false, 309, 0, {3.0, 1.0, 0.0}},
      {"circular mode 2", Arc({0.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}, 2), false, false, 309, 309, {0.0, 0.0, 0.0}},
      {"circular mode 7", Arc({0.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}, 7), false, false, 310, 310, {0.0, 0.0, 0.0}},
      {"velocity move", velocity, false, false, 309, 309, {0.0, 0.0, 0.0}},
      {"null start", Arc({0.0, 1.0, 0.0}, {-1.0, 0.0, 0.0}), true, false, 1055, 1053, {0.0, 0.0, 0.0}},
      {"null output", Arc({0.0, 1.0, 0.0}, {-1.0, 0.0, 0.0}), false, true, 1055, 1053, {0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const double start[3] = {1.0, 0.0, 0.0};
    double out[3] = {0.0, 0.0, 0.0};
    const double* s = c.nullStart ? nullptr : start;
    double* o = c.nullOut ? nullptr : out;
    EXPECT_EQ(c.t.TransitionAuxBorderPosition(s, o), c.border) << c.text;
    // Clears what the border call wrote, so the position checked below can come only from the
    // centre call.
    out[0] = out[1] = out[2] = 0.0;
    EXPECT_EQ(c.t.TransitionCenterPosition(s, o), c.centre) << c.text;
    ExpectVector({out[0], out[1], out[2]}, c.want, 1e-12, c.text);
  }
}

// The circle has radius 2 about the origin, so at {0, 2, 0} the curvature is 1/2 pointing down to
// the centre. Cases without a circle give exactly zero.
TEST(TransitionGeometry, TargetCurvature) {
  const double start[3] = {2.0, 0.0, 0.0};
  const double target[3] = {0.0, 2.0, 0.0};
  const AxoCommandTransitionData arc = Arc({2.0 * kS, 2.0 * kS, 0.0}, {0.0, 2.0, 0.0});
  // Length 1/radius, towards the centre.
  ExpectVector(arc.TransitionTargetCurvature(start, target), {0.0, -0.5, 0.0}, 1e-12, "on the circle");
  ExpectVector(arc.TransitionTargetCurvature(nullptr, target), {0.0, 0.0, 0.0}, 0.0, "null start");
  ExpectVector(Line({0.0, 2.0, 0.0}).TransitionTargetCurvature(start, target), {0.0, 0.0, 0.0}, 0.0, "line");
  // The points {2, 0, 0}, {1, 1, 0} and {0, 2, 0} all satisfy x + y = 2, so no circle passes
  // through them.
  const AxoCommandTransitionData collinear = Arc({1.0, 1.0, 0.0}, {0.0, 2.0, 0.0});
  ExpectVector(collinear.TransitionTargetCurvature(start, target), {0.0, 0.0, 0.0}, 0.0, "no circle");
}

}  // namespace
