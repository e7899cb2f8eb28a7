// Planar and spatial path elements (lines and circular arcs) parametrised by
// path length, and the cross points of two planar elements. Comparisons use
// a tolerance of 1e-8 unless stated otherwise.
#pragma once

#include <cstdint>
#include <memory>

#include "curve_math/math_util.h"
#include "curve_math/static_vector.h"
#include "curve_math/vec.h"

namespace qel::math {

using Point2 = Vec2<double>;
using Point3 = Vec3<double>;
using Matrix3 = Matrix3x3<double>;
// Up to two cross points.
using CrossPointList = StaticVector<Point2, 2u>;

enum class CurveKind : std::uint32_t { Line = 0, Arc = 1 };

class QEL_MATH_API ICurve2 {
 public:
  virtual ~ICurve2() = default;
  virtual std::unique_ptr<ICurve2> Copy() const = 0;
  virtual void Move(const Point2& v) = 0;
  // Point at path length s from the start; 1 outside [0, length].
  virtual Result<Point2> Position(double s) const = 0;
  virtual bool IsPointBelong(const Point2& p) const = 0;

 protected:
  ICurve2() = default;
  ICurve2(const ICurve2&) = default;
  ICurve2& operator=(const ICurve2&) = default;
};

class QEL_MATH_API ICurve3 {
 public:
  virtual ~ICurve3() = default;
  virtual std::unique_ptr<ICurve3> Copy() const = 0;
  virtual void Rotate(const Matrix3& m) = 0;
  virtual void Move(const Point3& v) = 0;
  virtual Result<Point3> Position(double s) const = 0;
  virtual bool IsPointBelong(const Point3& p) const = 0;
  virtual bool IsFlat() const = 0;

 protected:
  ICurve3() = default;
  ICurve3(const ICurve3&) = default;
  ICurve3& operator=(const ICurve3&) = default;
};

class Line3;
class Arc3;

class QEL_MATH_API Line2 : public ICurve2 {
 public:
  Line2(const Point2& p1, const Point2& p2);

  std::unique_ptr<ICurve2> Copy() const override;
  void Move(const Point2& v) override;
  Result<Point2> Position(double s) const override;
  bool IsPointBelong(const Point2& p) const override;

  const Point2& StartPoint() const { return start_; }
  const Point2& EndPoint() const { return end_; }
  double Length() const { return length_; }
  CurveKind Kind() const { return kind_; }
  const Point2& Direction() const { return direction_; }
  double Angle() const { return angle_; }
  bool IsVertical() const { return vertical_; }
  bool IsHorizontal() const { return horizontal_; }

  // Foot of the perpendicular from p on the infinite line.
  Point2 PointProjection(const Point2& p) const;
  double PointDistance(const Point2& p) const;
  void Inverse();
  // A point on the line counts with the upper (or right) side.
  bool PtsSameSide(const Point2& a, const Point2& b) const;
  CrossPointList CrossPoints(const ICurve2& curve) const;
  Line3 ConvertTo3D(double z) const;

 private:
  __attribute__((visibility("hidden"))) void Update();

  Point2 start_;
  Point2 end_;
  double length_ = 0.0;
  CurveKind kind_ = CurveKind::Line;
  Point2 direction_;
  double angle_ = 0.0;
  bool vertical_ = false;
  bool horizontal_ = false;
};

class QEL_MATH_API Line3 : public ICurve3 {
 public:
  Line3(const Point3& p1, const Point3& p2);

  std::unique_ptr<ICurve3> Copy() const override;
  void Rotate(const Matrix3& m) override;
  void Move(const Point3& v) override;
  Result<Point3> Position(double s) const override;
  bool IsPointBelong(const Point3& p) const override;
  bool IsFlat() const override;

  const Point3& StartPoint() const { return start_; }
  const Point3& EndPoint() const { return end_; }
  double Length() const { return length_; }
  const Point3& Direction() const { return direction_; }
  // 18 unless both ends lie at one height.
  Result<Line2> ConvertTo2D() const;

 private:
  Point3 start_;
  Point3 end_;
  double length_ = 0.0;
  Point3 direction_;
};

class QEL_MATH_API Arc2 : public ICurve2 {
 public:
  Arc2();
  Arc2(const Point2& center, double radius, double begin_angle, double end_angle, Rot rotation);

  std::unique_ptr<ICurve2> Copy() const override;
  void Move(const Point2& v) override;
  Result<Point2> Position(double s) const override;
  bool IsPointBelong(const Point2& p) const override;

  const Point2& StartPoint() const { return start_; }
  const Point2& EndPoint() const { return end_; }
  double Length() const { return length_; }
  CurveKind Kind() const { return kind_; }
  const Point2& Center() const { return center_; }
  double Radius() const { return radius_; }
  double BeginAngle() const { return begin_angle_; }
  double EndAngle() const { return end_angle_; }
  Rot Rotation() const { return rotation_; }

  // Unit tangent in the running direction; 3 when p is not on the arc.
  Result<Point2> Tangent(const Point2& p) const;
  // Runs the same arc the other way round.
  void Inverse();
  double PointDistance(const Point2& p) const;
  // Path length from the start to p; 1 when p is not on the arc.
  Result<double> PathToPoint(const Point2& p) const;
  bool operator==(const Arc2& other) const;
  bool operator!=(const Arc2& other) const;
  CrossPointList CrossPoints(const ICurve2& curve) const;
  Arc3 ConvertTo3D(double z) const;

 private:
  Point2 start_;
  Point2 end_;
  double length_ = 0.0;
  CurveKind kind_ = CurveKind::Arc;
  Point2 center_;
  double radius_ = 0.0;
  double begin_angle_ = 0.0;
  double end_angle_ = 0.0;
  Rot rotation_ = Rot::CounterClockwise;
};

class QEL_MATH_API Arc3 : public ICurve3 {
 public:
  Arc3();
  // The planar arc in the plane at height z; normal +z for a counter-clockwise
  // arc, -z for a clockwise one.
  Arc3(const Arc2& arc, double z);

  // 3 for a coordinate that is not finite or a center beyond the doubles;
  // 13 for coincident points (1e-8) or points collinear relative to their
  // own scale (the cross product of two sides, divided by the square of
  // their largest coordinate difference, within 1e-8).
  static Result<Point3> CenterFrom3Points(const Point3& p1, const Point3& p2, const Point3& p3);
  // The arc from p1 through p2 to p3; its normal points so that it runs
  // counter-clockwise around it. The errors of CenterFrom3Points.
  static Result<Arc3> CreateFrom3Points(const Point3& p1, const Point3& p2, const Point3& p3);

  std::unique_ptr<ICurve3> Copy() const override;
  void Rotate(const Matrix3& m) override;
  void Move(const Point3& v) override;
  Result<Point3> Position(double s) const override;
  bool IsPointBelong(const Point3& p) const override;
  bool IsFlat() const override;

  const Point3& StartPoint() const { return start_; }
  const Point3& EndPoint() const { return end_; }
  double Length() const { return length_; }
  const Point3& Normal() const { return normal_; }
  const Point3& Center() const { return center_; }
  double Radius() const { return radius_; }
  // 18 unless the normal is (0, 0, +-1).
  Result<Arc2> ConvertTo2D() const;

 private:
  // Rotation of the normal onto +z, the plane offset and the planar arc.
  __attribute__((visibility("hidden"))) void CalculateProjectedArc();

  Point3 start_;
  Point3 end_;
  double length_ = 0.0;
  Point3 center_;
  Point3 normal_;
  double radius_ = 0.0;
  Arc2 planar_;
  double plane_offset_ = 0.0;
  Matrix3 to_plane_ = Matrix3::identity();
  Matrix3 from_plane_ = Matrix3::identity();
};

// The points p with normal . p = offset.
struct Plane {
  Point3 normal;
  double offset = 0.0;
};

namespace curves_utility {

// Cross points of two planar lines or arcs, each accepted by both elements.
QEL_MATH_API CrossPointList GetCrossPoints2D(const ICurve2& a, const ICurve2& b);
// Point of the line through p1 and p2 at height y.
QEL_MATH_API Point2 HorizontalCrossNoneHorizontal(double y, const Point2& p1, const Point2& p2);
// Point of the line through p1 and p2 at abscissa x.
QEL_MATH_API Point2 VerticalCrossNoneVertical(double x, const Point2& p1, const Point2& p2);
// The plane holding both flat elements (lines or arcs), found from their
// start, middle and end points: 3 for an element that is not a flat line or
// arc or a first element of zero length, 9 when no single plane holds both.
QEL_MATH_API Result<Plane> ContainingPlane(const ICurve3& c1, const ICurve3& c2);

}  // namespace curves_utility
}  // namespace qel::math
