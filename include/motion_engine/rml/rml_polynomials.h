// The planned motion of one degree of freedom as polynomial segments.
#pragma once

#include <cstdint>

namespace TypeIVRMLMath {

// Value a[0] + a[1]*tau + a[2]*tau^2 + a[3]*tau^3, tau = t - time_offset, where
// time_offset is the segment's start time from the start of the motion.
struct SegmentPolynomial {
  double a[4];
  double time_offset;
  int32_t degree;
};

struct MotionPolynomials {
  static constexpr int kMaxSegments = 14;
  // Valid segments; the last valid one is the motion after the target state
  // (target velocity, zero acceleration), continuing without end.
  int32_t valid_count;
  // End time of each segment from the start of the motion, non-decreasing.
  double end_times[kMaxSegments];
  SegmentPolynomial position[kMaxSegments];
  SegmentPolynomial velocity[kMaxSegments];
  SegmentPolynomial acceleration[kMaxSegments];
};

}  // namespace TypeIVRMLMath
