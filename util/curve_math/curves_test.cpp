/*
 * Checks the planar and spatial line and arc classes, and the free functions that intersect curves
 * or find a common plane, on small shapes whose answers can be worked out by hand. A position
 * along a curve is a length measured from its start, not an angle or a fraction, so many checks
 * pass a length in and compare the point that comes out. Calls that can refuse their input return
 * a value-or-error result, read through error() on refusal and dereferenced otherwise. Each test
 * builds its own curves, so they can run in any order.
 */
#include "curve_math/curves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace qel::math {
namespace {

constexpr double kPi = std::numbers::pi;

// The tolerance is absolute and applies to each axis separately, so checks on very large or very
// small shapes must pass their own.
void ExpectNear(const Point2& a, const Point2& b, double tol = 1e-9) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
}

void ExpectNear(const Point3& a, const Point3& b, double tol = 1e-9) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

TEST(Line2, LengthDirectionPositionAndAngles) {
  const Line2 l({0, 0}, {3, 4});
  EXPECT_DOUBLE_EQ(l.Length(), 5.0);
  ExpectNear(l.Direction(), {0.6, 0.8}, 1e-15);
  ExpectNear(*l.Position(5), {3, 4});
  EXPECT_EQ(l.Position(5.1).error(), MathUtilResult::ArgumentOutOfRange);
  EXPECT_EQ(l.Position(-0.1).error(), MathUtilResult::ArgumentOutOfRange);

  // Angles run counter-clockwise from +x within one non-negative turn: straight down is 3*pi/2,
  // not -pi/2.
  const struct {
    Point2 to;
    double angle;
    bool vertical, horizontal;
  } cases[] = {
      {{-1, 0}, kPi, false, true},   {{0, -2}, 3 * kPi / 2, true, false}, {{0, 2}, kPi / 2, true, false},
      {{2, 0}, 0.0, false, true},    {{1, -1}, 7 * kPi / 4, false, false}, {{-1, 1}, 3 * kPi / 4, false, false},
  };
  for (const auto& c : cases) {
    const Line2 line({0, 0}, c.to);
    EXPECT_NEAR(line.Angle(), c.angle, 1e-12) << c.to.x << "," << c.to.y;
    EXPECT_EQ(line.IsVertical(), c.vertical);
    EXPECT_EQ(line.IsHorizontal(), c.horizontal);
  }
}

TEST(Line2, PointTestsProjectionSidesAndInverse) {
  Line2 l({0, 0}, {4, 2});
  EXPECT_TRUE(l.IsPointBelong({2, 1}));
  EXPECT_TRUE(l.IsPointBelong({4, 2}));
  EXPECT_FALSE(l.IsPointBelong({6, 3}));  // on the line, beyond the end
  EXPECT_FALSE(l.IsPointBelong({2, 1.1}));
  EXPECT_TRUE(Line2({0, 1}, {5, 1}).IsPointBelong({3, 1 + 1e-9}));
  EXPECT_FALSE(Line2({1, 0}, {1, 5}).IsPointBelong({1, 6}));

  // The foot of (0, 5) lies at (0*4 + 5*2) / (4*4 + 2*2) = 0.5 of the way along, which is (2, 1);
  // the offset (-2, 4) then has length sqrt(20).
  ExpectNear(l.PointProjection({0, 5}), {2, 1});
  EXPECT_NEAR(l.PointDistance({0, 5}), std::sqrt(20.0), 1e-12);
  ExpectNear(Line2({1, 0}, {1, 5}).PointProjection({4, 2}), {1, 2});

  EXPECT_TRUE(l.PtsSameSide({0, 5}, {3, 9}));
  EXPECT_FALSE(l.PtsSameSide({0, 5}, {3, -9}));
  EXPECT_TRUE(l.PtsSameSide({2, 1}, {0, 5}));  // on the line counts as upper
  // A vertical line has no upper side, so left and right must be told apart instead.
  EXPECT_FALSE(Line2({1, 0}, {1, 5}).PtsSameSide({0, 0}, {2, 0}));

  l.Inverse();
  ExpectNear(l.StartPoint(), {4, 2});
  ExpectNear(*l.Position(0), {4, 2});
  // After the swap the line runs along (-4, -2), so its angle is half a turn more than the
  // original atan(0.5).
  EXPECT_NEAR(l.Angle(), kPi + std::atan(0.5), 1e-12);

  const Line3 l3 = l.ConvertTo3D(7);
  ExpectNear(l3.StartPoint(), {4, 2, 7});
  ExpectNear(l3.EndPoint(), {0, 0, 7});
}

TEST(Line3, PositionPointTestRotationAndFlatness) {
  Line3 l({1, 1, 1}, {1, 1, 4});
  EXPECT_DOUBLE_EQ(l.Length(), 3.0);
  ExpectNear(*l.Position(2), {1, 1, 3});
  EXPECT_TRUE(l.IsPointBelong({1, 1, 2.5}));
  EXPECT_FALSE(l.IsPointBelong({1, 1, 4.5}));
  EXPECT_FALSE(l.IsPointBelong({1, 1.1, 2}));
  // The two calls ask different things: conversion needs the same z at both ends, while IsFlat
  // also accepts this line, which runs along z.
  EXPECT_EQ(l.ConvertTo2D().error(), MathUtilResult::NotFlat);
  EXPECT_TRUE(l.IsFlat());

  // Quarter turn about z.
  l.Rotate(Matrix3{{0, -1, 0, 1, 0, 0, 0, 0, 1}});
  // The nine matrix values are read row by row: (1, 1, 1) gives x = -1, y = 1, z = 1. Reading them
  // by columns would turn the line the other way.
  ExpectNear(l.StartPoint(), {-1, 1, 1});
  ExpectNear(*l.Position(3), {-1, 1, 4});
  l.Move({0, 0, 1});
  ExpectNear(*l.Position(0), {-1, 1, 2});

  const auto flat = Line3({0, 0, 2}, {3, 4, 2}).ConvertTo2D();
  ASSERT_TRUE(flat);
  EXPECT_DOUBLE_EQ(flat->Length(), 5.0);
}

TEST(Arc2, LengthPositionAndMembership) {
  // Both arcs have the same end angles, and the rotation alone picks the part of the circle: a
  // quarter, 2 * pi/2 = pi long, or the remaining three quarters, 3*pi long.
  const Arc2 ccw({0, 0}, 2, 0, kPi / 2, Rot::CounterClockwise);
  const Arc2 cw({0, 0}, 2, 0, kPi / 2, Rot::Clockwise);
  EXPECT_NEAR(ccw.Length(), kPi, 1e-12);
  EXPECT_NEAR(cw.Length(), 3 * kPi, 1e-12);
  ExpectNear(*ccw.Position(kPi), {0, 2});
  // A length of pi on radius 2 is a turn of pi/2, taken downwards from (2, 0) because the arc is
  // clockwise.
  ExpectNear(*cw.Position(kPi), {0, -2});
  ExpectNear(*cw.Position(2 * kPi), {-2, 0});
  ExpectNear(*cw.Position(3 * kPi), {0, 2});
  EXPECT_EQ(ccw.Position(kPi + 0.01).error(), MathUtilResult::ArgumentOutOfRange);
  ExpectNear(ccw.StartPoint(), {2, 0});
  ExpectNear(ccw.EndPoint(), {0, 2});

  EXPECT_FALSE(ccw.IsPointBelong({0, -2}));
  EXPECT_TRUE(cw.IsPointBelong({0, -2}));
  EXPECT_TRUE(ccw.IsPointBelong({std::sqrt(2.0), std::sqrt(2.0)}));
  EXPECT_FALSE(ccw.IsPointBelong({1, 1}));
  // The start point, even a rounding error below the +x axis.
  EXPECT_TRUE(ccw.IsPointBelong({2, -1e-12}));

  // The tangent follows the direction of travel, so the same point gives opposite vectors on the
  // two arcs.
  ExpectNear(*ccw.Tangent({2, 0}), {0, 1});
  ExpectNear(*cw.Tangent({2, 0}), {0, -1});
  // This point is on the circle but outside the arc. Tangent answers InvalidArgument for it,
  // whereas PathToPoint below answers ArgumentOutOfRange.
  EXPECT_EQ(ccw.Tangent({0, -2}).error(), MathUtilResult::InvalidArgument);
  EXPECT_NEAR(*ccw.PathToPoint({0, 2}), kPi, 1e-12);
  EXPECT_NEAR(*cw.PathToPoint({0, -2}), kPi, 1e-12);
  // Taken literally, this point's angle is almost a full turn past the start, which would give a
  // path near 4*pi; it has to count as the start itself.
  EXPECT_NEAR(*ccw.PathToPoint({2, -1e-12}), 0.0, 1e-9);
  EXPECT_EQ(ccw.PathToPoint({0, -2}).error(), MathUtilResult::ArgumentOutOfRange);
  // The distance is measured along the radius, |3 - 2| and |0.5 - 2|, so it works from outside and
  // inside the circle alike.
  EXPECT_DOUBLE_EQ(ccw.PointDistance({3, 0}), 1.0);
  EXPECT_DOUBLE_EQ(ccw.PointDistance({0.5, 0}), 1.5);

  // Equality allows for rounding: centers 1e-9 apart still match, while a different rotation does
  // not.
  EXPECT_TRUE(ccw == Arc2({1e-9, 0}, 2, 0, kPi / 2, Rot::CounterClockwise));
  EXPECT_TRUE(ccw != cw);
}

TEST(Arc2, InverseRunsTheSameArcBackwards) {
  Arc2 arc({1, 1}, 2, 0, kPi / 2, Rot::CounterClockwise);
  // Reversing must exchange the end angles and flip the rotation together. Doing only one of these
  // would select the other three quarters of the circle, with length 3*pi instead of pi.
  arc.Inverse();
  EXPECT_EQ(arc.Rotation(), Rot::Clockwise);
  EXPECT_NEAR(arc.Length(), kPi, 1e-12);
  ExpectNear(arc.StartPoint(), {1, 3});
  ExpectNear(arc.EndPoint(), {3, 1});
  ExpectNear(*arc.Position(0), arc.StartPoint());
  const Arc3 spatial = arc.ConvertTo3D(5);
  ExpectNear(spatial.StartPoint(), {1, 3, 5});
  ExpectNear(spatial.EndPoint(), {3, 1, 5});
  ExpectNear(*spatial.Position(kPi), {3, 1, 5});
}

TEST(Arc3, FromPlanarArcAndBack) {
  const Arc2 ccw({1, 2}, 1, 0, kPi, Rot::CounterClockwise);
  const Arc2 cw({1, 2}, 1, 0, kPi, Rot::Clockwise);
  const Arc3 a(ccw, 3);
  const Arc3 b(cw, 3);
  // In space the direction of travel is carried by the normal, counter-clockwise as seen from its
  // tip, so a clockwise planar arc gets -z.
  ExpectNear(a.Normal(), {0, 0, 1});
  ExpectNear(b.Normal(), {0, 0, -1});
  ExpectNear(*a.Position(kPi / 2), {1, 3, 3});
  ExpectNear(*b.Position(kPi / 2), {1, 1, 3});
  EXPECT_TRUE(a.IsPointBelong({1, 3, 3}));
  EXPECT_FALSE(a.IsPointBelong({1, 1, 3}));
  EXPECT_FALSE(a.IsPointBelong({1, 3, 3.1}));
  const auto back = b.ConvertTo2D();
  ASSERT_TRUE(back);
  // The rotation has to be recovered from the sign of the normal; losing it would turn the lower
  // half circle into the upper one.
  EXPECT_TRUE(*back == cw);
}

TEST(Arc3, CreateFrom3PointsRunsThroughTheMiddlePoint) {
  // Counter-clockwise about +z: the normal is +z and the arc is the short one through p2.
  const auto arc = Arc3::CreateFrom3Points({1, 0, 0}, {0, 1, 0}, {-1, 0, 0});
  ASSERT_TRUE(arc);
  ExpectNear(arc->Normal(), {0, 0, 1});
  ExpectNear(arc->Center(), {0, 0, 0});
  EXPECT_NEAR(arc->Radius(), 1.0, 1e-12);
  EXPECT_NEAR(arc->Length(), kPi, 1e-12);
  ExpectNear(*arc->Position(0), {1, 0, 0});
  ExpectNear(*arc->Position(kPi / 2), {0, 1, 0});
  ExpectNear(*arc->Position(kPi), {-1, 0, 0});

  // The same points in the other order: clockwise about +z.
  const auto back = Arc3::CreateFrom3Points({-1, 0, 0}, {0, 1, 0}, {1, 0, 0});
  ASSERT_TRUE(back);
  ExpectNear(back->Normal(), {0, 0, -1});
  ExpectNear(*back->Position(kPi / 2), {0, 1, 0});
  const auto planar = back->ConvertTo2D();
  ASSERT_TRUE(planar);
  EXPECT_EQ(planar->Rotation(), Rot::Clockwise);
  ExpectNear(*planar->Position(kPi / 2), {0, 1});

  // A tilted plane: short arc from p1 through p2 to p3 of a circle about (1, 1, 1).
  const Point3 c{1, 1, 1};
  const Point3 u{1 / std::sqrt(2.0), 0, 1 / std::sqrt(2.0)};
  const Point3 v{0, 1, 0};
  // u and v are perpendicular unit vectors, so on(t) walks a circle of radius 3 about c, with t as
  // the angle from u towards v. The samples at 0.2, 0.9 and 1.7 span 1.5 radians, a length of 4.5,
  // and the middle one lies 0.7 * 3 = 2.1 from the start.
  auto on = [&](double t) { return c + u * (3 * std::cos(t)) + v * (3 * std::sin(t)); };
  const auto tilted = Arc3::CreateFrom3Points(on(0.2), on(0.9), on(1.7));
  ASSERT_TRUE(tilted);
  EXPECT_NEAR(tilted->Length(), 1.5 * 3, 1e-9);
  ExpectNear(tilted->Center(), c);
  ExpectNear(*tilted->Position(0.7 * 3), on(0.9));
  ExpectNear(*tilted->Position(1.5 * 3), on(1.7));
  EXPECT_TRUE(tilted->IsPointBelong(on(1.0)));
  // on(2.0) is on the same circle but past the end at 1.7.
  EXPECT_FALSE(tilted->IsPointBelong(on(2.0)));
  ExpectNear(tilted->Normal(), u.cross(v));
  EXPECT_EQ(tilted->ConvertTo2D().error(), MathUtilResult::NotFlat);

  EXPECT_EQ(Arc3::CreateFrom3Points({0, 0, 0}, {1, 1, 1}, {2, 2, 2}).error(), MathUtilResult::DegeneratePoints);
  EXPECT_EQ(Arc3::CreateFrom3Points({0, 0, 0}, {0, 0, 0}, {2, 1, 0}).error(), MathUtilResult::DegeneratePoints);
}

// Collinearity is judged relative to the size of the three points, so the
// same shape gives the same answer at any scale.
TEST(Arc3, CreateFrom3PointsJudgesInputAtItsOwnScale) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* text;
    Point3 p1, p2, p3;
    MathUtilResult expected;
    double radius;  // when expected is Ok
  };
  // The shallow arc has half chord 1e6 and height 1e3, so its radius is (1e12 + 1e6) / 2e3 =
  // 500000500. With height 1e298 on half chord 1e305 the same formula gives about 5e311, more than
  // a double holds. At 1e200 the points and the radius fit but their squares do not, so the
  // computation has to scale its input first. The 5e-5 case has a cross product of only 5e-9 and
  // must still not be taken for a straight line.
  const Case cases[] = {
      {"NaN coordinate", {nan, 0, 0}, {0, 1, 0}, {-1, 0, 0}, MathUtilResult::InvalidArgument, 0},
      {"infinite coordinate", {1, 0, 0}, {0, kInf, 0}, {-1, 0, 0}, MathUtilResult::InvalidArgument, 0},
      {"span overflows", {1e308, 0, 0}, {0, 1e308, 0}, {-1e308, 0, 0}, MathUtilResult::InvalidArgument, 0},
      {"1e-9 off a line at 1e6", {0, 0, 0}, {1e6, 1e-9, 0}, {2e6, 0, 0}, MathUtilResult::DegeneratePoints, 0},
      {"1e-9 off a skew line at 1e6", {1e6, 1e6, 1e6}, {2e6, 2e6, 2e6 + 1e-9}, {3e6, 3e6, 3e6},
       MathUtilResult::DegeneratePoints, 0},
      {"half circle at 1e6", {1e6, 0, 0}, {0, 1e6, 0}, {-1e6, 0, 0}, MathUtilResult::Ok, 1e6},
      {"shallow arc at 1e6", {-1e6, 0, 0}, {0, 1e3, 0}, {1e6, 0, 0}, MathUtilResult::Ok, (1e12 + 1e6) / 2e3},
      {"center beyond the doubles", {-1e305, 0, 0}, {0, 1e298, 0}, {1e305, 0, 0}, MathUtilResult::InvalidArgument,
       0},
      {"only p2 - p1 overflows", {-1e308, 1, 0}, {1e308, 0, 0}, {0, 0, 0}, MathUtilResult::InvalidArgument, 0},
      {"half circle at 1e200", {1e200, 0, 0}, {0, 1e200, 0}, {-1e200, 0, 0}, MathUtilResult::Ok, 1e200},
      {"half circle of radius 5e-5", {5e-5, 0, 0}, {0, 5e-5, 0}, {-5e-5, 0, 0}, MathUtilResult::Ok, 5e-5},
  };
  for (const Case& c : cases) {
    const auto arc = Arc3::CreateFrom3Points(c.p1, c.p2, c.p3);
    EXPECT_EQ(arc ? MathUtilResult::Ok : arc.error(), c.expected) << c.text;
    const auto center = Arc3::CenterFrom3Points(c.p1, c.p2, c.p3);
    EXPECT_EQ(center ? MathUtilResult::Ok : center.error(), c.expected) << c.text;
    // Refused inputs have no geometry to check, and an unexpected refusal must not be
    // dereferenced; the EXPECT lines above have already recorded it.
    if (!arc || !center || c.expected != MathUtilResult::Ok) continue;
    // The tolerance grows with the radius, because near 1e200 neighboring doubles are much further
    // apart than any fixed small tolerance.
    const double tol = c.radius * 1e-9;
    EXPECT_NEAR(arc->Radius(), c.radius, tol) << c.text;
    const Point3 r = *center - c.p1;
    // hypot avoids the overflow that squaring coordinates near 1e200 would cause.
    EXPECT_NEAR(std::hypot(r.x, r.y, r.z), c.radius, tol) << c.text;
    ExpectNear(*arc->Position(0), c.p1, tol);
    ExpectNear(*arc->Position(arc->Length()), c.p3, tol);
  }

  // Chord 2h about (m, m) of a circle of radius 1.85e308 whose center lies
  // diagonally inside: each coordinate of the center is finite, the radius not.
  const double k = std::numbers::sqrt2 / 2;
  const double m = 0.6e308;
  const double h = 1e302;
  // The height of the arc over its chord is h * h / (2 * radius). Neither h * h nor 1.85e308 fits
  // in a double, so the division is done in steps that stay in range, giving about 2.7e295.
  const double sag = h * (h / 1.85 / 1e308) / 2;
  const Point3 p1{m - k * h - k * sag, m + k * h - k * sag, 0};
  const Point3 p3{m + k * h - k * sag, m - k * h - k * sag, 0};
  // Each center coordinate is about 0.6e308 - 0.707 * 1.85e308 = -0.71e308, so the center alone
  // can be returned, but an arc also has to store the radius.
  EXPECT_TRUE(Arc3::CenterFrom3Points(p1, {m, m, 0}, p3));
  EXPECT_EQ(Arc3::CreateFrom3Points(p1, {m, m, 0}, p3).error(), MathUtilResult::InvalidArgument);
}

TEST(Arc3, RotateAndMoveKeepTheArc) {
  auto arc = *Arc3::CreateFrom3Points({1, 0, 0}, {0, 1, 0}, {-1, 0, 0});
  arc.Rotate(Matrix3{{1, 0, 0, 0, 0, -1, 0, 1, 0}});  // quarter turn about x
  ExpectNear(arc.Normal(), {0, -1, 0});
  ExpectNear(*arc.Position(kPi / 2), {0, 0, 1});
  arc.Move({0, 5, 0});
  ExpectNear(*arc.Position(kPi / 2), {0, 5, 1});
  EXPECT_TRUE(arc.IsPointBelong({0, 5, 1}));
  EXPECT_NEAR(arc.Length(), kPi, 1e-12);
}

// Taking both curves through the base type lets the tests swap a line and an arc without changing
// the call.
CrossPointList Cross(const ICurve2& a, const ICurve2& b) { return curves_utility::GetCrossPoints2D(a, b); }

TEST(CrossPoints, LinesAndArcs) {
  // Lines: general, horizontal/vertical mixes, parallel, missing segments.
  const struct {
    Line2 a, b;
    std::size_t count;
    Point2 p;
  } lines[] = {
      {Line2({0, 0}, {2, 2}), Line2({0, 2}, {2, 0}), 1, {1, 1}},
      {Line2({0, 1}, {4, 1}), Line2({2, 0}, {2, 5}), 1, {2, 1}},
      {Line2({2, 0}, {2, 5}), Line2({0, 1}, {4, 1}), 1, {2, 1}},
      {Line2({0, 1}, {4, 1}), Line2({0, 0}, {4, 2}), 1, {2, 1}},
      {Line2({3, -5}, {3, 5}), Line2({0, 0}, {4, 2}), 1, {3, 1.5}},
      {Line2({0, 0}, {1, 1}), Line2({0, 1}, {1, 2}), 0, {}},
      {Line2({0, 0}, {1, 1}), Line2({3, 0}, {2, 1}), 0, {}},
  };
  for (const auto& c : lines) {
    const auto r = c.a.CrossPoints(c.b);
    // ASSERT leaves the test on a wrong count, so r[0] is not read from an empty list.
    ASSERT_EQ(r.size(), c.count);
    if (c.count == 1) ExpectNear(r[0], c.p);
  }

  // Line and arc, in either order: crossing twice, touching, missing.
  const Arc2 circle({0, 0}, 1, 0, 2 * kPi - 1e-3, Rot::CounterClockwise);
  const Line2 through({-2, 0.5}, {2, 0.5});
  auto two = Cross(through, circle);
  ASSERT_EQ(two.size(), 2u);
  for (const Point2& p : two) EXPECT_NEAR(p.x * p.x + p.y * p.y, 1.0, 1e-12);
  EXPECT_EQ(Cross(circle, through).size(), 2u);
  const auto touch = Cross(Line2({-2, 1}, {2, 1}), circle);
  ASSERT_EQ(touch.size(), 1u);
  ExpectNear(touch[0], {0, 1});
  EXPECT_EQ(Cross(Line2({-2, 1.5}, {2, 1.5}), circle).size(), 0u);
  const Arc2 upper({0, 0}, 1, 0, kPi, Rot::CounterClockwise);
  EXPECT_EQ(Cross(Line2({-2, -0.5}, {2, -0.5}), upper).size(), 0u);
}

TEST(CrossPoints, ArcsOutsideTouchingNestedAndConcentric) {
  // Makes a nearly full circle whose small gap lies just before begin. Callers choose begin so
  // that the gap misses the expected contact points. The end angle is wrapped: begin = pi/2 gives
  // an end of pi/2 - 1e-3.
  auto full = [](Point2 c, double r, double begin) {
    return Arc2(c, r, begin, AngleModule(begin + 2 * kPi - 1e-3), Rot::CounterClockwise);
  };
  const auto touching = Cross(full({0, 0}, 1, kPi / 2), full({2, 0}, 1, 3 * kPi / 2));
  ASSERT_EQ(touching.size(), 1u);
  ExpectNear(touching[0], {1, 0});

  const auto crossing = Cross(full({0, 0}, 1, kPi), full({1, 0}, 1, kPi / 2 + 1));
  ASSERT_EQ(crossing.size(), 2u);
  for (const Point2& p : crossing) {
    EXPECT_NEAR(p.x, 0.5, 1e-12);
    EXPECT_NEAR(std::fabs(p.y), std::sqrt(0.75), 1e-12);
  }

  EXPECT_EQ(Cross(full({0, 0}, 3, 1), full({0.5, 0}, 1, 1)).size(), 0u);  // nested
  // Center and radius are both equal, so the arcs overlap along most of their length; the answer
  // is no points rather than endlessly many.
  EXPECT_EQ(Cross(full({0, 0}, 3, 1), full({0, 0}, 3, 2)).size(), 0u);    // concentric
  EXPECT_EQ(Cross(full({0, 0}, 1, 1), full({5, 0}, 1, 1)).size(), 0u);    // apart
  // Touching from inside: one point where the small circle meets the big one.
  const auto inside = Cross(full({0, 0}, 3, 1), full({2, 0}, 1, 1));
  ASSERT_EQ(inside.size(), 1u);
  ExpectNear(inside[0], {3, 0});
  // Swapping the arguments puts the small circle first, and the contact point must not depend on
  // that order.
  const auto inside_swapped = Cross(full({2, 0}, 1, 1), full({0, 0}, 3, 1));
  ASSERT_EQ(inside_swapped.size(), 1u);
  ExpectNear(inside_swapped[0], {3, 0});
}

TEST(CurvesUtility, AxisCrossingsAndContainingPlane) {
  ExpectNear(curves_utility::HorizontalCrossNoneHorizontal(2, {0, 0}, {1, 4}), {0.5, 2});
  // x = 3 is outside the two given points, so they define an endless line: from (1, 1) with slope
  // 2, y = 1 + 2 * 2 = 5.
  ExpectNear(curves_utility::VerticalCrossNoneVertical(3, {1, 1}, {2, 3}), {3, 5});

  const Line3 l1({0, 0, 1}, {1, 0, 1});
  const Line3 l2({0, 1, 1}, {2, 3, 1});
  const auto plane = curves_utility::ContainingPlane(l1, l2);
  ASSERT_TRUE(plane);
  EXPECT_NEAR(std::fabs(plane->normal.z), 1.0, 1e-12);
  // The normal may point either way, and the offset changes sign with it, so only their product is
  // fixed for the plane z = 1.
  EXPECT_NEAR(plane->normal.z * plane->offset, 1.0, 1e-12);

  const Arc3 arc(Arc2({0, 0}, 1, 0, kPi, Rot::CounterClockwise), 1);
  EXPECT_TRUE(curves_utility::ContainingPlane(arc, l1));
  EXPECT_EQ(curves_utility::ContainingPlane(l1, Line3({0, 1, 0}, {0, 1, 5})).error(),
            MathUtilResult::SolutionNotFound);
  // A line of zero length has no direction, which is reported as bad input rather than as a
  // missing plane.
  EXPECT_EQ(curves_utility::ContainingPlane(Line3({1, 1, 1}, {1, 1, 1}), l1).error(),
            MathUtilResult::InvalidArgument);
  // Two pieces of one straight line lie in a plane.
  EXPECT_TRUE(curves_utility::ContainingPlane(l1, Line3({2, 0, 1}, {3, 0, 1})));
}

}  // namespace
}  // namespace qel::math
