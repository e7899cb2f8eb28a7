/*
 * Implements line segments and circular arcs in 2D and 3D, their intersections, and the plane that
 * holds two 3D curves. Each curve stores its defining points together with derived values such as
 * length and direction, so whatever changes the points must keep or rebuild the rest. A 3D arc
 * does its work through a 2D arc in a turned frame where its plane is horizontal, and two matrices
 * lead there and back. Intersections are computed for unbounded lines and full circles, and the
 * candidates are then filtered by each curve's own membership test.
 */
#include "curve_math/curves.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace qel::math {
namespace {

// One absolute tolerance serves lengths, angles and fractions alike; it does not grow with the
// size of the coordinates.
constexpr double kEps = 1e-8;
constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Counter-clockwise angle of d from the +x axis in [0, 2*pi).
double vector_angle(const Point2& d) {
  // The axes are answered exactly, without acos. A zero vector gets angle 0 here, which also keeps
  // the division by the length below from being 0/0.
  if (d.y == 0.0) return d.x < 0.0 ? kPi : 0.0;
  if (d.x == 0.0) return d.y > 0.0 ? kPi / 2.0 : 3.0 * kPi / 2.0;
  // acos covers only the upper half, 0 to pi; a negative y mirrors it. For (1, -1) it gives pi/4,
  // and the result is 2*pi - pi/4 = 7*pi/4.
  const double a = std::acos(d.x / d.length());
  return d.y < 0.0 ? kTwoPi - a : a;
}

// The bounds may come in either order, as a segment may run towards smaller coordinates.
bool within(double v, double a, double b) {
  return v >= std::min(a, b) - kEps && v <= std::max(a, b) + kEps;
}

// phi in the sweep from first to second (counter-clockwise). An angle just
// below 2*pi is also tried as just below 0 (and the other way round), so that
// rounding at the 0/2*pi seam does not drop the arc's own ends.
bool angle_in_sweep(double phi, double first, double second) {
  if (first < second) {
    const auto inside = [&](double a) { return a >= first - kEps && a <= second + kEps; };
    return inside(phi) || inside(phi - kTwoPi) || inside(phi + kTwoPi);
  }
  // The sweep passes through angle 0: from 3*pi/2 to pi/2 it accepts angles from 3*pi/2 up as well
  // as those up to pi/2. Equal ends accept every angle.
  return phi >= first - kEps || phi <= second + kEps;
}

Point3 normalized(const Point3& v) {
  const double l = v.length();
  // A zero vector stays zero instead of being divided by its length; callers see a direction of
  // length 0.
  return l > 0.0 ? v * (1.0 / l) : Point3{};
}

bool finite(const Point3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

double max_abs(const Point3& u) { return std::max({std::fabs(u.x), std::fabs(u.y), std::fabs(u.z)}); }

// Sides p1 - p3 and p2 - p3 divided by the largest coordinate difference of
// the three points (0 when it overflows): the shape at unit scale.
struct ScaledSides {
  Point3 a;
  Point3 b;
  double scale;
};

ScaledSides scaled_sides(const Point3& p1, const Point3& p2, const Point3& p3) {
  // p2 - p1 counts too, as it can be up to twice as large as the other two differences. The points
  // must not all coincide, or 1 / scale divides by zero; callers rule that out beforehand.
  const double scale = std::max({max_abs(p1 - p3), max_abs(p2 - p3), max_abs(p2 - p1)});
  if (!std::isfinite(scale)) return {{}, {}, 0.0};
  return {(p1 - p3) * (1.0 / scale), (p2 - p3) * (1.0 / scale), scale};
}

bool same_point(const Point3& a, const Point3& b) {
  return real_equals(a.x, b.x, kEps) && real_equals(a.y, b.y, kEps) && real_equals(a.z, b.z, kEps);
}

// Keeps the candidates both elements accept.
void add_if_on_both(CrossPointList& out, const Point2& p, const ICurve2& a, const ICurve2& b) {
  // Candidates lie on the unbounded line or full circle; this test cuts them down to the segment
  // and the sweep.
  if (a.IsPointBelong(p) && b.IsPointBelong(p)) out.push_back(p);
}

CrossPointList cross_line_line(const Line2& l1, const Line2& l2) {
  CrossPointList out;
  const Point2 d1 = l1.Direction();
  const Point2 d2 = l2.Direction();
  // Both directions have unit length, so det is the sine of the angle between the lines and the
  // limit below does not depend on their lengths. Overlapping segments count as parallel and give
  // no points.
  const double det = d1.x * d2.y - d1.y * d2.x;
  if (std::fabs(det) <= kEps) return out;  // parallel (or a line without length)
  const Point2 p1 = l1.StartPoint();
  const Point2 q1 = l2.StartPoint();
  Point2 p;
  // Lines parallel to an axis hand over their fixed coordinate unchanged, so no rounding enters
  // it.
  if (l1.IsHorizontal() && l2.IsVertical()) {
    p = {q1.x, p1.y};
  } else if (l1.IsVertical() && l2.IsHorizontal()) {
    p = {p1.x, q1.y};
  } else if (l1.IsHorizontal()) {
    p = curves_utility::HorizontalCrossNoneHorizontal(p1.y, q1, l2.EndPoint());
  } else if (l2.IsHorizontal()) {
    p = curves_utility::HorizontalCrossNoneHorizontal(q1.y, p1, l1.EndPoint());
  } else if (l1.IsVertical()) {
    p = curves_utility::VerticalCrossNoneVertical(p1.x, q1, l2.EndPoint());
  } else if (l2.IsVertical()) {
    p = curves_utility::VerticalCrossNoneVertical(q1.x, p1, l1.EndPoint());
  } else {
    const Point2 w = q1 - p1;
    // Crossing p1 + d1 * t = q1 + d2 * s with d2 removes s and leaves t, the distance from p1
    // along the first line.
    const double t = (w.x * d2.y - w.y * d2.x) / det;
    p = p1 + d1 * t;
  }
  add_if_on_both(out, p, l1, l2);
  return out;
}

CrossPointList cross_line_arc(const Line2& line, const Arc2& arc) {
  CrossPointList out;
  const double r = arc.Radius();
  const double h = line.PointDistance(arc.Center());
  const Point2 foot = line.PointProjection(arc.Center());
  // Touching is tested before cutting: within the tolerance the line gives one point, the foot of
  // the perpendicular, rather than two nearly equal ones.
  if (real_equals(h, r, kEps)) {
    add_if_on_both(out, foot, line, arc);
  } else if (h < r) {
    // Half the chord by Pythagoras: radius 5 and distance 3 give w = 4, so the points lie 4 to
    // either side of the foot.
    const double w = std::sqrt(r * r - h * h);
    add_if_on_both(out, foot + line.Direction() * w, line, arc);
    add_if_on_both(out, foot - line.Direction() * w, line, arc);
  }
  return out;
}

CrossPointList cross_arc_arc(const Arc2& a1, const Arc2& a2) {
  CrossPointList out;
  const Point2 c1 = a1.Center();
  const Point2 c2 = a2.Center();
  const double r1 = a1.Radius();
  const double r2 = a2.Radius();
  const double d = (c2 - c1).length();
  // Without a distance between the centers there is no direction u. Coinciding circles end here as
  // well and give no points.
  if (d <= kEps) return out;  // concentric
  const Point2 u = (c2 - c1) * (1.0 / d);
  // Outer touch comes before the check for circles too far apart, which would otherwise drop a
  // pair separated by a rounding error.
  if (real_equals(d, r1 + r2, kEps)) {
    add_if_on_both(out, c1 + u * r1, a1, a2);
    return out;
  }
  if (d > r1 + r2) return out;
  // One circle inside the other: no point, or one where they touch inside.
  const double inner = std::fabs(r1 - r2);
  if (real_equals(d, inner, kEps)) {
    // The touching point lies on the far side of the smaller circle's center, seen from the larger
    // one's. With r1 = 5, r2 = 2 and d = 3 it is 5 from c1 along u, which is 2 beyond c2.
    add_if_on_both(out, r1 >= r2 ? c1 + u * r1 : c2 - u * r2, a1, a2);
    return out;
  }
  if (d < inner) return out;
  // The chord common to both circles stands across the line of centers, this far from c1. For r1 =
  // 3, r2 = 4 and d = 5 it is (9 - 16 + 25) / 10 = 1.8, and half the chord is sqrt(9 - 3.24) =
  // 2.4.
  const double along = (r1 * r1 - r2 * r2 + d * d) / (2.0 * d);
  // Close to touching, rounding can push the difference below zero, which sqrt would turn into
  // NaN.
  const double across = std::sqrt(std::max(0.0, r1 * r1 - along * along));
  const Point2 mid = c1 + u * along;
  const Point2 perp{-u.y, u.x};
  add_if_on_both(out, mid + perp * across, a1, a2);
  add_if_on_both(out, mid - perp * across, a1, a2);
  return out;
}

// Start, middle and end point of a flat line or arc.
bool sample_points(const ICurve3& c, Point3 (&pts)[3], double& length) {
  if (!c.IsFlat()) return false;
  if (const auto* l = dynamic_cast<const Line3*>(&c)) {
    length = l->Length();
    pts[0] = l->StartPoint();
    pts[2] = l->EndPoint();
  } else if (const auto* a = dynamic_cast<const Arc3*>(&c)) {
    length = a->Length();
    pts[0] = a->StartPoint();
    pts[2] = a->EndPoint();
  } else {
    return false;
  }
  // The middle point matters for arcs: together with the ends it fixes their plane, while a line's
  // three points leave it open.
  const auto mid = c.Position(length / 2.0);
  if (!mid) return false;
  pts[1] = *mid;
  return true;
}

}  // namespace

// ---- Line2 ----

Line2::Line2(const Point2& p1, const Point2& p2) : start_(p1), end_(p2) { Update(); }

// Rebuilds everything derived from the two ends, and must run after any change to them other than
// a shift. A segment without length gets a zero direction, angle 0 and both axis flags.
void Line2::Update() {
  const Point2 d = end_ - start_;
  length_ = d.length();
  direction_ = length_ > 0.0 ? d * (1.0 / length_) : Point2{};
  angle_ = vector_angle(d);
  vertical_ = real_equals(start_.x, end_.x, kEps);
  horizontal_ = real_equals(start_.y, end_.y, kEps);
}

std::unique_ptr<ICurve2> Line2::Copy() const { return std::make_unique<Line2>(*this); }

// A shift leaves the difference of the ends alone, so length, direction, angle and flags still
// hold without Update.
void Line2::Move(const Point2& v) {
  start_ = start_ + v;
  end_ = end_ + v;
}

Result<Point2> Line2::Position(double s) const {
  // Written as a negated range test so that NaN is refused too, since every comparison with it is
  // false.
  if (!(s >= 0.0 && s <= length_)) return Error(MathUtilResult::ArgumentOutOfRange);
  return start_ + direction_ * s;
}

bool Line2::IsPointBelong(const Point2& p) const {
  // The two axis cases come first because the fractions below divide by the differences in x and
  // in y.
  if (horizontal_) return real_equals(p.y, start_.y, kEps) && within(p.x, start_.x, end_.x);
  if (vertical_) return real_equals(p.x, start_.x, kEps) && within(p.y, start_.y, end_.y);
  const double tx = (p.x - start_.x) / (end_.x - start_.x);
  const double ty = (p.y - start_.y) / (end_.y - start_.y);
  // A point on the line has covered the same fraction in x as in y. On (0,0)-(4,2) the point (2,1)
  // gives 0.5 and 0.5, while (2,2) gives 0.5 and 1.
  return real_equals(tx, ty, kEps) && within(p.x, start_.x, end_.x) && within(p.y, start_.y, end_.y);
}

// The foot is taken on the unbounded line and may lie beyond the ends. cross_line_arc relies on
// this and checks the ends later.
Point2 Line2::PointProjection(const Point2& p) const {
  if (vertical_) return {start_.x, p.y};
  if (horizontal_) return {p.x, start_.y};
  return start_ + direction_ * (p - start_).dot(direction_);
}

double Line2::PointDistance(const Point2& p) const { return (p - PointProjection(p)).length(); }

void Line2::Inverse() {
  std::swap(start_, end_);
  Update();
}

// Judged against the unbounded line. A point exactly on it counts with the right side of a
// vertical line and with the upper side of the others.
bool Line2::PtsSameSide(const Point2& a, const Point2& b) const {
  if (vertical_) return (a.x >= start_.x) == (b.x >= start_.x);
  if (horizontal_) return (a.y >= start_.y) == (b.y >= start_.y);
  const double k = (end_.y - start_.y) / (end_.x - start_.x);
  const double c = start_.y - k * start_.x;
  return (a.y < c + k * a.x) == (b.y < c + k * b.x);
}

CrossPointList Line2::CrossPoints(const ICurve2& curve) const {
  return curves_utility::GetCrossPoints2D(*this, curve);
}

Line3 Line2::ConvertTo3D(double z) const { return Line3({start_.x, start_.y, z}, {end_.x, end_.y, z}); }

// ---- Line3 ----

Line3::Line3(const Point3& p1, const Point3& p2) : start_(p1), end_(p2) {
  length_ = (p2 - p1).length();
  direction_ = normalized(p2 - p1);
}

std::unique_ptr<ICurve3> Line3::Copy() const { return std::make_unique<Line3>(*this); }

// length_ is kept and direction_ is not normalized again, so m must be a pure rotation.
void Line3::Rotate(const Matrix3& m) {
  start_ = m * start_;
  end_ = m * end_;
  direction_ = m * direction_;
}

void Line3::Move(const Point3& v) {
  start_ = start_ + v;
  end_ = end_ + v;
}

Result<Point3> Line3::Position(double s) const {
  if (!(s >= 0.0 && s <= length_)) return Error(MathUtilResult::ArgumentOutOfRange);
  return start_ + direction_ * s;
}

bool Line3::IsPointBelong(const Point3& p) const {
  const Point3 w = p - start_;
  // The direction has unit length, so the length of this cross product is the point's distance
  // from the line.
  const Point3 c = w.cross(direction_);
  if (!real_equals_zero(c.x, kEps) || !real_equals_zero(c.y, kEps) || !real_equals_zero(c.z, kEps)) {
    return false;
  }
  // On the line, a point lies between the ends when it is no farther than the segment's length
  // from either of them.
  return compare_real(w.length(), length_, kEps) != 1 && compare_real((p - end_).length(), length_, kEps) != 1;
}

bool Line3::IsFlat() const { return true; }

Result<Line2> Line3::ConvertTo2D() const {
  // The common z is dropped, so a caller that needs it back must keep it for Line2::ConvertTo3D.
  if (!real_equals(start_.z, end_.z, kEps)) return Error(MathUtilResult::NotFlat);
  return Line2({start_.x, start_.y}, {end_.x, end_.y});
}

// ---- Arc2 ----

Arc2::Arc2() = default;

Arc2::Arc2(const Point2& center, double radius, double begin_angle, double end_angle, Rot rotation)
    : center_(center), radius_(radius), begin_angle_(begin_angle), end_angle_(end_angle), rotation_(rotation) {
  // The angles change places for a clockwise arc, so the sweep is measured along the direction of
  // travel. From 0 to pi/2 counter-clockwise with radius 2 the length is pi.
  const double sweep =
      rotation == Rot::CounterClockwise ? AngleDiff(begin_angle, end_angle) : AngleDiff(end_angle, begin_angle);
  length_ = sweep * radius;
  // Position checks against length_, so the length has to be set first. Where it refuses, as for a
  // negative or NaN length, the center stands in for the end.
  start_ = Position(0.0).value_or(center);
  end_ = Position(length_).value_or(center);
}

std::unique_ptr<ICurve2> Arc2::Copy() const { return std::make_unique<Arc2>(*this); }

// Angles, radius and length do not depend on the place, so only the three points move.
void Arc2::Move(const Point2& v) {
  start_ = start_ + v;
  end_ = end_ + v;
  center_ = center_ + v;
}

Result<Point2> Arc2::Position(double s) const {
  if (!(s >= 0.0 && s <= length_)) return Error(MathUtilResult::ArgumentOutOfRange);
  // Keeps the division below from dividing by zero; an arc without radius is just its center.
  if (radius_ == 0.0) return center_;
  const double step = s / radius_;
  const double angle = AngleModule(rotation_ == Rot::CounterClockwise ? begin_angle_ + step : begin_angle_ - step);
  return center_ + Point2{std::cos(angle), std::sin(angle)} * radius_;
}

bool Arc2::IsPointBelong(const Point2& p) const {
  if (!real_equals((p - center_).length(), radius_, kEps)) return false;
  const double phi = vector_angle(p - center_);
  // A clockwise arc covers the same angles as the counter-clockwise one from its end to its begin,
  // so swapping the bounds is enough.
  return rotation_ == Rot::CounterClockwise ? angle_in_sweep(phi, begin_angle_, end_angle_)
                                            : angle_in_sweep(phi, end_angle_, begin_angle_);
}

Result<Point2> Arc2::Tangent(const Point2& p) const {
  if (!IsPointBelong(p)) return Error(MathUtilResult::InvalidArgument);
  // The radius vector turned by a quarter in the direction of travel. At (1, 0) on the unit circle
  // this is (0, 1) counter-clockwise and (0, -1) clockwise; dividing by the radius gives unit
  // length.
  const Point2 t = rotation_ == Rot::CounterClockwise ? Point2{center_.y - p.y, p.x - center_.x}
                                                      : Point2{p.y - center_.y, center_.x - p.x};
  return t * (1.0 / radius_);
}

void Arc2::Inverse() {
  // The ends change places with the angles, or the stored points would
  // describe the old direction.
  std::swap(begin_angle_, end_angle_);
  std::swap(start_, end_);
  rotation_ = InverseRot(rotation_);
}

// Measured to the full circle, whether or not the nearest point falls within the sweep.
double Arc2::PointDistance(const Point2& p) const { return std::fabs(radius_ - (p - center_).length()); }

Result<double> Arc2::PathToPoint(const Point2& p) const {
  if (!IsPointBelong(p)) return Error(MathUtilResult::ArgumentOutOfRange);
  const double phi = vector_angle(p - center_);
  // For a counter-clockwise unit arc from 0 to pi/2, phi = pi/4 gives the path pi/4. With phi just
  // below 2*pi the sweep is almost a full turn, longer than the arc, and is set back to 0 below.
  double sweep = rotation_ == Rot::CounterClockwise ? AngleDiff(begin_angle_, phi) : AngleDiff(phi, begin_angle_);
  // A point a rounding error before the start is the start.
  if (sweep * radius_ > length_ + kEps) sweep = 0.0;
  return sweep * radius_;
}

// Angles are compared as plain numbers, so 0 and 2*pi differ, and an arc is not equal to its own
// inverse.
bool Arc2::operator==(const Arc2& other) const {
  return std::fabs(center_.x - other.center_.x) < kEps && std::fabs(center_.y - other.center_.y) < kEps &&
         real_equals(radius_, other.radius_, kEps) && real_equals(begin_angle_, other.begin_angle_, kEps) &&
         real_equals(end_angle_, other.end_angle_, kEps) && rotation_ == other.rotation_;
}

bool Arc2::operator!=(const Arc2& other) const { return !(*this == other); }

CrossPointList Arc2::CrossPoints(const ICurve2& curve) const {
  return curves_utility::GetCrossPoints2D(*this, curve);
}

Arc3 Arc2::ConvertTo3D(double z) const { return Arc3(*this, z); }

// ---- Arc3 ----

Arc3::Arc3() = default;

// A clockwise arc gets its normal along -z, around which it runs counter-clockwise. planar_ holds
// the given arc with its own rotation until CalculateProjectedArc replaces it by a
// counter-clockwise one.
Arc3::Arc3(const Arc2& arc, double z)
    : start_{arc.StartPoint().x, arc.StartPoint().y, z},
      end_{arc.EndPoint().x, arc.EndPoint().y, z},
      length_(arc.Length()),
      center_{arc.Center().x, arc.Center().y, z},
      normal_{0.0, 0.0, arc.Rotation() == Rot::CounterClockwise ? 1.0 : -1.0},
      radius_(arc.Radius()),
      planar_(arc),
      plane_offset_(z) {}

Result<Point3> Arc3::CenterFrom3Points(const Point3& p1, const Point3& p2, const Point3& p3) {
  // Comes first because the comparisons that follow say nothing useful about NaN or infinity.
  if (!finite(p1) || !finite(p2) || !finite(p3)) return Error(MathUtilResult::InvalidArgument);
  if (same_point(p1, p2) || same_point(p2, p3) || same_point(p1, p3)) {
    return Error(MathUtilResult::DegeneratePoints);
  }
  // At unit scale collinearity is judged relative to the points' own size,
  // and the products below cannot overflow.
  const auto [a, b, scale] = scaled_sides(p1, p2, p3);
  if (scale == 0.0) return Error(MathUtilResult::InvalidArgument);
  const Point3 axb = a.cross(b);
  const double n2 = axb.dot(axb);
  // At unit scale the cross product shrinks towards zero as the points approach one line, where no
  // finite circle passes through them.
  if (std::sqrt(n2) <= kEps) return Error(MathUtilResult::DegeneratePoints);
  // The circumcenter relative to p3 is (|a|^2 b - |b|^2 a) x (a x b) / (2 |a x b|^2). For p1 =
  // (1,0,0), p2 = (0,1,0) and p3 at the origin, num is (1,1,0) and n2 is 1, so the center is (0.5,
  // 0.5, 0).
  const Point3 num = (b * a.dot(a) - a * b.dot(b)).cross(axb);
  // Unit scale first: scale / n2 alone can overflow for a finite center.
  const Point3 center = p3 + (num * (0.5 / n2)) * scale;
  // Nearly collinear points far out can put the center beyond the doubles.
  if (!finite(center)) return Error(MathUtilResult::InvalidArgument);
  return center;
}

Result<Arc3> Arc3::CreateFrom3Points(const Point3& p1, const Point3& p2, const Point3& p3) {
  const auto center = CenterFrom3Points(p1, p2, p3);
  if (!center) return Error(center.error());
  Arc3 arc;
  arc.start_ = p1;
  arc.end_ = p3;
  arc.center_ = *center;
  // The turn p1 -> p2 -> p3, (p2 - p1) x (p3 - p2) = (p1 - p3) x (p2 - p3),
  // gives the normal around which the arc runs counter-clockwise.
  const ScaledSides sides = scaled_sides(p1, p2, p3);
  arc.normal_ = normalized(sides.a.cross(sides.b));
  const Point3 r = *center - p2;
  arc.radius_ = std::hypot(r.x, r.y, r.z);
  if (!std::isfinite(arc.radius_)) return Error(MathUtilResult::InvalidArgument);
  // Must come last: it reads the ends, center, normal and radius set above, and fills in the
  // length and the planar arc.
  arc.CalculateProjectedArc();
  return arc;
}

// Builds the turn that takes the normal to +z, then the arc as seen in that frame. It has to run
// after every change to the points or the normal, as Position and IsPointBelong work from its
// results.
void Arc3::CalculateProjectedArc() {
  const Point3 n = normalized(normal_);
  const Point3 z{0.0, 0.0, 1.0};
  // For unit vectors the cross product with z has the sine of the angle between them as its
  // length, and n.z is the cosine.
  const Point3 axis = n.cross(z);
  const double sin_t = axis.length();
  const double cos_t = n.z;
  if (sin_t <= 1e-12) {
    // Along +z nothing turns; along -z a half turn about x.
    to_plane_ = cos_t >= 0.0 ? Matrix3::identity() : Matrix3{{1, 0, 0, 0, -1, 0, 0, 0, -1}};
  } else {
    const Point3 k = axis * (1.0 / sin_t);
    const double c1 = 1.0 - cos_t;
    // Rotation about the unit axis k by that angle. For n = (1,0,0) the axis is (0,-1,0), and the
    // matrix takes n to (0,0,1).
    to_plane_ = Matrix3{{cos_t + k.x * k.x * c1, k.x * k.y * c1 - k.z * sin_t, k.x * k.z * c1 + k.y * sin_t,
                         k.y * k.x * c1 + k.z * sin_t, cos_t + k.y * k.y * c1, k.y * k.z * c1 - k.x * sin_t,
                         k.z * k.x * c1 - k.y * sin_t, k.z * k.y * c1 + k.x * sin_t, cos_t + k.z * k.z * c1}};
  }
  // The inverse of a rotation is its transpose.
  from_plane_ = to_plane_.transposed();
  const Point3 c = to_plane_ * center_;
  const Point3 s = to_plane_ * start_;
  const Point3 e = to_plane_ * end_;
  // In the turned frame all points of the arc share this z, which Position puts back before
  // turning the result.
  plane_offset_ = c.z;
  const Point2 c2{c.x, c.y};
  // Counter-clockwise fits every case because the normal carries the direction: for one along -z
  // the half turn mirrors y and so reverses a clockwise arc.
  planar_ = Arc2(c2, radius_, vector_angle(Point2{s.x, s.y} - c2), vector_angle(Point2{e.x, e.y} - c2),
                 Rot::CounterClockwise);
  length_ = planar_.Length();
}

std::unique_ptr<ICurve3> Arc3::Copy() const { return std::make_unique<Arc3>(*this); }

// radius_ is kept as it is, so m must be a pure rotation here too.
void Arc3::Rotate(const Matrix3& m) {
  start_ = m * start_;
  end_ = m * end_;
  center_ = m * center_;
  normal_ = m * normal_;
  CalculateProjectedArc();
}

void Arc3::Move(const Point3& v) {
  start_ = start_ + v;
  end_ = end_ + v;
  center_ = center_ + v;
  CalculateProjectedArc();
}

Result<Point3> Arc3::Position(double s) const {
  const auto p = planar_.Position(s);
  if (!p) return Error(p.error());
  return from_plane_ * Point3{p->x, p->y, plane_offset_};
}

bool Arc3::IsPointBelong(const Point3& p) const {
  if (!real_equals((p - center_).length(), radius_, kEps)) return false;
  // The stored ends are accepted directly, so that rounding in the turn to the plane cannot
  // exclude them.
  if (same_point(p, start_) || same_point(p, end_)) return true;
  const Point3 q = to_plane_ * p;
  return planar_.IsPointBelong({q.x, q.y}) && real_equals(q.z, plane_offset_, kEps);
}

bool Arc3::IsFlat() const { return true; }

Result<Arc2> Arc3::ConvertTo2D() const {
  // Only an arc whose plane is parallel to x/y converts; its normal may point either way along z.
  if (!real_equals_zero(normal_.x, kEps) || !real_equals_zero(normal_.y, kEps) ||
      !real_equals(std::fabs(normal_.z), 1.0, kEps)) {
    return Error(MathUtilResult::NotFlat);
  }
  // Built from the points in x/y, so that a normal along -z gives the
  // clockwise arc rather than a mirrored one.
  const Point2 c{center_.x, center_.y};
  return Arc2(c, radius_, vector_angle(Point2{start_.x, start_.y} - c), vector_angle(Point2{end_.x, end_.y} - c),
              normal_.z > 0.0 ? Rot::CounterClockwise : Rot::Clockwise);
}

// ---- curves_utility ----

namespace curves_utility {

CrossPointList GetCrossPoints2D(const ICurve2& a, const ICurve2& b) {
  const auto* la = dynamic_cast<const Line2*>(&a);
  const auto* lb = dynamic_cast<const Line2*>(&b);
  const auto* aa = dynamic_cast<const Arc2*>(&a);
  const auto* ab = dynamic_cast<const Arc2*>(&b);
  if (la != nullptr && lb != nullptr) return cross_line_line(*la, *lb);
  if (la != nullptr && ab != nullptr) return cross_line_arc(*la, *ab);
  // The arc-line pair reuses the line-arc function with its arguments swapped. Curves of other
  // types match no case and give an empty list.
  if (aa != nullptr && lb != nullptr) return cross_line_arc(*lb, *aa);
  if (aa != nullptr && ab != nullptr) return cross_arc_arc(*aa, *ab);
  return {};
}

// Divides by the difference in y, so the line through p1 and p2 must not be horizontal. For y = 1
// and the line (0,0)-(4,2) the result is (2, 1).
Point2 HorizontalCrossNoneHorizontal(double y, const Point2& p1, const Point2& p2) {
  return {p1.x + (y - p1.y) * (p2.x - p1.x) / (p2.y - p1.y), y};
}

Point2 VerticalCrossNoneVertical(double x, const Point2& p1, const Point2& p2) {
  return {x, p1.y + (x - p1.x) * (p2.y - p1.y) / (p2.x - p1.x)};
}

Result<Plane> ContainingPlane(const ICurve3& c1, const ICurve3& c2) {
  Point3 first[3];
  Point3 second[3];
  double len1 = 0.0;
  double len2 = 0.0;
  // The first curve must have length, as its ends give the direction when all points lie on one
  // line. The second may be a single point.
  if (!sample_points(c1, first, len1) || !sample_points(c2, second, len2) || len1 <= kEps) {
    return Error(MathUtilResult::InvalidArgument);
  }
  const Point3 pts[6] = {first[0], first[1], first[2], second[0], second[1], second[2]};
  // The widest triangle through the first start point gives the normal.
  Point3 best;
  for (int i = 1; i < 6; ++i) {
    for (int j = i + 1; j < 6; ++j) {
      const Point3 n = (pts[i] - pts[0]).cross(pts[j] - pts[0]);
      // The longest cross product belongs to the largest triangle, whose normal suffers least from
      // rounding.
      if (n.length() > best.length()) best = n;
    }
  }
  Point3 normal;
  if (best.length() > kEps) {
    normal = normalized(best);
  } else {
    // All on one line: any plane through it; take one across the axis
    // least aligned with the line.
    const Point3 u = normalized(pts[2] - pts[0]);
    // The least aligned axis keeps the cross product well away from zero. For a line along x this
    // picks the y axis, and the normal becomes z.
    const Point3 axis = std::fabs(u.x) <= std::fabs(u.y) && std::fabs(u.x) <= std::fabs(u.z)
                            ? Point3{1, 0, 0}
                            : (std::fabs(u.y) <= std::fabs(u.z) ? Point3{0, 1, 0} : Point3{0, 0, 1});
    normal = normalized(u.cross(axis));
  }
  const double offset = normal.dot(pts[0]);
  // All six points must have the same distance along the normal; two skew lines fail here.
  for (const Point3& p : pts) {
    if (!real_equals(normal.dot(p), offset, kEps)) return Error(MathUtilResult::SolutionNotFound);
  }
  return Plane{normal, offset};
}

}  // namespace curves_utility
}  // namespace qel::math
