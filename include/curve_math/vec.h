// Small value types of the geometry: planar and spatial vectors and 3x3 matrices.
#pragma once

#include <array>
#include <cmath>

namespace qel::math {

// Plain aggregates with arithmetic that returns new values and leaves the operands unchanged.
// Members start value-initialised, so for numeric types a default vector or matrix is all zeros.
// Matrix3x3 builds on Vec3, mapping one column vector to another.
template <class T>
struct Vec2 {
  T x{};
  T y{};

  friend constexpr Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
  friend constexpr Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
  friend constexpr Vec2 operator*(Vec2 a, T k) { return {a.x * k, a.y * k}; }
  friend constexpr Vec2 operator*(T k, Vec2 a) { return {a.x * k, a.y * k}; }
  friend constexpr bool operator==(Vec2 a, Vec2 b) { return a.x == b.x && a.y == b.y; }
  constexpr T dot(Vec2 o) const { return x * o.x + y * o.y; }
  T length() const { return std::hypot(x, y); }
};

template <class T>
struct Vec3 {
  T x{};
  T y{};
  T z{};

  friend constexpr Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend constexpr Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend constexpr Vec3 operator*(Vec3 a, T k) { return {a.x * k, a.y * k, a.z * k}; }
  friend constexpr Vec3 operator*(T k, Vec3 a) { return {a.x * k, a.y * k, a.z * k}; }
  // Exact comparison without tolerance: rounding differences make vectors unequal, and a NaN
  // component makes a vector unequal even to itself.
  friend constexpr bool operator==(Vec3 a, Vec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
  constexpr T dot(Vec3 o) const { return x * o.x + y * o.y + z * o.z; }
  // Order matters, since swapping the operands flips the sign: (1,0,0) cross (0,1,0) gives
  // (0,0,1).
  constexpr Vec3 cross(Vec3 o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
  // Unlike the hypot in Vec2, the squares can overflow: a double component of 1e200 gives
  // infinity.
  T length() const { return std::sqrt(x * x + y * y + z * z); }
};

// Nine values row by row; a point p is transformed as M * p.
template <class T>
struct Matrix3x3 {
  std::array<T, 9> m{};

  static constexpr Matrix3x3 identity() { return {{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }
  // Indices are zero-based and unchecked; (1, 2) reads m[5].
  constexpr T operator()(int row, int col) const { return m[row * 3 + col]; }
  constexpr Vec3<T> operator*(Vec3<T> p) const {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z, m[3] * p.x + m[4] * p.y + m[5] * p.z,
            m[6] * p.x + m[7] * p.y + m[8] * p.z};
  }
  // Equals the inverse only for orthogonal matrices, such as pure rotations.
  constexpr Matrix3x3 transposed() const { return {{m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}}; }
};

}  // namespace qel::math
