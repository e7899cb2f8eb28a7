// The binary cam image, walked segment by segment: every bound, type, length
// and number test of the reader, free of the curve library (the fuzzing
// compiler cannot build <expected>), so that the walk is fuzzed on its own.
// The image is read in place, little-endian, and never written.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "motion_engine/axo_result.h"

static_assert(std::endian::native == std::endian::little, "the image is read in place as little-endian");

// One segment: its master interval and its coefficients c0, c1, ...
struct AxoCamImageSegment {
  double from;
  double to;
  double coefficients[6];
  std::uint32_t count;  // 0 to 6
};

namespace AxoCamImage {

// Segments hold at least the two unused floats and at most six coefficients.
inline constexpr std::uint32_t kMinLength = 16;
inline constexpr std::uint32_t kMaxLength = 16 + 8 * 6;
inline constexpr std::uint16_t kPolynomial = 1;
inline constexpr std::uint32_t kMasters = 8;

template <class T>
T ReadAt(const std::uint8_t* image, std::uint32_t offset) {
  T value;
  std::memcpy(&value, image + offset, sizeof value);
  return value;
}

}  // namespace AxoCamImage

// The tests of AXO_CamRefCreate before the reader: 1207 fewer than 28 bytes,
// 358 a version other than 0, 1, 0, 0.
inline AXO_Result AxoCamImageCheckHeader(const std::uint8_t* image, std::uint32_t size) {
  if (size < 28) return AXO_E_INVALID_VALUE;
  constexpr std::uint8_t kVersion[4] = {0, 1, 0, 0};
  return std::memcmp(image, kVersion, sizeof kVersion) == 0 ? AXO_OK : AXO_E_CAM_VERSION;
}

// Walks an image whose header passed AxoCamImageCheckHeader: 359 a count
// below 2 or too large for the size; 360 master positions not finite and
// strictly increasing, or without a finite range; then per segment in order
// 361 its header or body past the end (tested before the rest), 357 another
// type, a length outside 16 to 64 or not a multiple of 8, or a coefficient
// that is not finite; otherwise visit(segment), whose non-zero code ends the
// walk and is returned. Bytes after the last segment are not read.
template <class Visit>
AXO_Result AxoCamImageWalk(const std::uint8_t* image, std::uint32_t size, Visit&& visit) {
  using namespace AxoCamImage;
  const std::uint32_t n = ReadAt<std::uint32_t>(image, 4);
  // The header, n positions and n - 1 segment headers fit: 12n + 4 <= size.
  if (n < 2 || n > (size - 16) / 12 + 1) return AXO_E_CAM_POINT_COUNT;
  for (std::uint32_t i = 0; i < n; ++i) {
    const double m = ReadAt<double>(image, kMasters + 8 * i);
    if (!std::isfinite(m) || (i > 0 && !(m > ReadAt<double>(image, kMasters + 8 * (i - 1))))) {
      return AXO_E_CAM_MASTER_ORDER;
    }
  }
  // The periodic extension needs a finite period.
  if (!std::isfinite(ReadAt<double>(image, kMasters + 8 * (n - 1)) - ReadAt<double>(image, kMasters))) {
    return AXO_E_CAM_MASTER_ORDER;
  }
  std::uint32_t at = kMasters + 8 * n;
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    // at stays below size + 4 + 65535: no wrap-around.
    if (at + 4 >= size) return AXO_E_CAM_SEGMENT_BOUNDS;
    const auto type = ReadAt<std::uint16_t>(image, at);
    const std::uint32_t length = ReadAt<std::uint16_t>(image, at + 2);
    if (at + 4 + length > size) return AXO_E_CAM_SEGMENT_BOUNDS;
    if (type != kPolynomial || length < kMinLength || length > kMaxLength || length % 8 != 0) {
      return AXO_E_CAM_SEGMENT;
    }
    AxoCamImageSegment segment;
    segment.from = ReadAt<double>(image, kMasters + 8 * i);
    segment.to = ReadAt<double>(image, kMasters + 8 * (i + 1));
    segment.count = length / 8 - 2;
    std::memcpy(segment.coefficients, image + at + 20, 8 * segment.count);
    for (std::uint32_t k = 0; k < segment.count; ++k) {
      if (!std::isfinite(segment.coefficients[k])) return AXO_E_CAM_SEGMENT;
    }
    const AXO_Result visited = visit(static_cast<const AxoCamImageSegment&>(segment));
    if (visited != AXO_OK) return visited;
    at += 4 + length;
  }
  return AXO_OK;
}
