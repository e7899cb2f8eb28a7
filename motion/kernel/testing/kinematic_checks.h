// Test support: the kinematic checks over recorded cycles, apart from any
// recorder, so that a suite that reaches the kernel only through the shared
// library can use them (this library links no kernel object). The samples
// are an axis's set-point and state per cycle; see kinematic_verifier.h for
// what each check holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Qel::Axo::Test {

struct AxisSample {
  double position, velocity, acceleration;  // the axis's set-point
  std::uint32_t state;
  bool written;               // the drive took a record in this cycle
  std::int32_t targetRaw;     // the raw target position it took
};

struct KinematicLimits {
  double velocity, acceleration, jerk;
};

// The tolerance of every limit check: the generators round at the last digits.
inline constexpr double kLimitSlack = 1.0 + 1e-6;

// The first violation as text (with the sample's index), or "" when none.
// positionScale: drive increments per user unit (0: the raw targets are not
// checked).
std::string VerifyAxis(const std::vector<AxisSample>& samples, const KinematicLimits& limits, double cycleTimeS,
                       double positionScale, double slack = kLimitSlack);

// The first cycle whose path speed (the norm of the members' set-point
// velocities) is above limit x slack, as text; "" when none.
std::string VerifyPathSpeed(const std::vector<const std::vector<AxisSample>*>& members, double limit,
                            double slack = kLimitSlack);

// The worst ratio of each path quantity to its limit over a run, rounding
// noise taken off, and the sample where it occurs. Besides the tangential
// ones, the Cartesian acceleration and jerk: the norms of the members'
// velocity vectors' first and second differences over the cycle time (on a
// curve they hold the centripetal acceleration v^2/r and its change).
struct PathRatios {
  double speed = 0, acceleration = 0, jerk = 0;
  double cartesianAcceleration = 0, cartesianJerk = 0;
  std::size_t speedAt = 0, accelerationAt = 0, jerkAt = 0;
  std::size_t cartesianAccelerationAt = 0, cartesianJerkAt = 0;
};
PathRatios MeasurePath(const std::vector<const std::vector<AxisSample>*>& members, const KinematicLimits& limits,
                       double cycleTimeS);

// The worst ratio of an axis's set-point velocity, acceleration and jerk
// (each also by finite differences) to its own limits.
KinematicLimits MeasureAxis(const std::vector<AxisSample>& samples, const KinematicLimits& limits, double cycleTimeS);

// The first path quantity above limit x slack, as text; "" when none. The
// Cartesian jerk is judged with `cartesianJerk`: true judges it as the
// others; false leaves it to the caller (MeasurePath reports it).
std::string VerifyPath(const std::vector<const std::vector<AxisSample>*>& members, const KinematicLimits& limits,
                       double cycleTimeS, double slack = kLimitSlack, bool cartesianJerk = false);

// The programmed geometry of a path: lines and arcs, each from the end of
// the one before (the first from `origin`); an arc is given by a point on it.
struct GeometryPoint {
  double x = 0, y = 0, z = 0;
};
struct GeometryPiece {
  bool arc = false;
  GeometryPoint target, aux;
};
struct PathGeometry {
  GeometryPoint origin;
  std::vector<GeometryPiece> pieces;
};

// The distance of a point from the nearest piece of the path.
double DistanceFromGeometry(const PathGeometry& geometry, const GeometryPoint& p);

// The farthest any sample (the first three members' set-points) lies from
// the geometry, and where.
struct GeometryDistance {
  double distance = 0;
  std::size_t at = 0;
};
GeometryDistance MeasureGeometry(const std::vector<const std::vector<AxisSample>*>& members,
                                 const PathGeometry& geometry);

// The first sample farther than `tolerance` from the geometry, as text; ""
// when none.
std::string VerifyGeometry(const std::vector<const std::vector<AxisSample>*>& members, const PathGeometry& geometry,
                           double tolerance);

}  // namespace Qel::Axo::Test
