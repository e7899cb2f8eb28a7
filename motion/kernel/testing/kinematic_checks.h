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
// noise taken off, and the sample where it occurs.
struct PathRatios {
  double speed = 0, acceleration = 0, jerk = 0;
  std::size_t speedAt = 0, accelerationAt = 0, jerkAt = 0;
};
PathRatios MeasurePath(const std::vector<const std::vector<AxisSample>*>& members, const KinematicLimits& limits,
                       double cycleTimeS);

// The worst ratio of an axis's set-point velocity, acceleration and jerk
// (each also by finite differences) to its own limits.
KinematicLimits MeasureAxis(const std::vector<AxisSample>& samples, const KinematicLimits& limits, double cycleTimeS);

// The first path quantity above limit x slack, as text; "" when none.
std::string VerifyPath(const std::vector<const std::vector<AxisSample>*>& members, const KinematicLimits& limits,
                       double cycleTimeS, double slack = kLimitSlack);

}  // namespace Qel::Axo::Test
