// Small vector helpers of the planning geometry: arrays of reals in and out of
// spatial vectors, over 2 or 3 elements.
#pragma once

#include <cmath>

#include "curve_math/vec.h"

namespace rml_geometry {

using V3 = qel::math::Vec3<double>;

// Reads N elements; a missing z counts as 0.
template <int N>
inline V3 Load(const double* p) {
  if constexpr (N == 2) {
    return {p[0], p[1], 0.0};
  } else {
    return {p[0], p[1], p[2]};
  }
}

template <int N>
inline void Store(const V3& v, double* out) {
  out[0] = v.x;
  out[1] = v.y;
  if constexpr (N == 3) out[2] = v.z;
}

inline double Length2(const V3& v) { return v.dot(v); }

inline bool IsFinite(const V3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Row-major 3 x 3 matrix times v, and its transpose times v, over N elements
// (the upper-left N x N block).
template <int N>
inline V3 MulMatrix(const double* m, const V3& v) {
  if constexpr (N == 2) {
    return {m[0] * v.x + m[1] * v.y, m[3] * v.x + m[4] * v.y, 0.0};
  } else {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
  }
}

template <int N>
inline V3 MulTransposed(const double* m, const V3& v) {
  if constexpr (N == 2) {
    return {m[0] * v.x + m[3] * v.y, m[1] * v.x + m[4] * v.y, 0.0};
  } else {
    return {m[0] * v.x + m[3] * v.y + m[6] * v.z, m[1] * v.x + m[4] * v.y + m[7] * v.z,
            m[2] * v.x + m[5] * v.y + m[8] * v.z};
  }
}

}  // namespace rml_geometry
