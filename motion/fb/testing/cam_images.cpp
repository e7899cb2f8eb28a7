/*
 * Builds binary cam tables byte by byte and lists them as named cases, each with the result code
 * expected for it. CamImage lays out version, count, masters and segments in that order, and each
 * image here starts from it. Faults come in two ways: a count, length or type that disagrees with
 * the data is written while the image is built, while Truncated and WithByte damage finished
 * bytes. The helpers share no state and take images by value, so one image can serve several
 * cases.
 */
#include "cam_images.h"

#include <cstring>
#include <limits>

namespace Qel::Axo::Test {
namespace {

// The type of the argument fixes the field's width, so callers cast where the format wants 16 or
// 32 bits. The bytes are copied with memcpy in the host's order, since a double after a four-byte
// segment header need not be aligned.
template <class T>
void Put(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

std::vector<std::uint8_t> Truncated(std::vector<std::uint8_t> image, std::size_t size) {
  image.resize(size);
  return image;
}

// The index is not checked: at must lie inside the image.
std::vector<std::uint8_t> WithByte(std::vector<std::uint8_t> image, std::size_t at, std::uint8_t value) {
  image[at] = value;
  return image;
}

}  // namespace

std::vector<std::uint8_t> CamImage(const std::vector<double>& masters, const std::vector<CamSegment>& segments,
                                   std::int64_t count) {
  std::vector<std::uint8_t> out = {0, 1, 0, 0};
  // A 64-bit count leaves room for -1 as "use the real number" beside the full 32-bit range:
  // 0xFFFFFFFF is positive here and is written as given, and so is 0.
  Put(out, static_cast<std::uint32_t>(count < 0 ? static_cast<std::int64_t>(masters.size()) : count));
  for (double m : masters) Put(out, m);
  for (const CamSegment& s : segments) {
    Put(out, s.type);
    // The length covers the two floats and the coefficients but not type and length themselves:
    // six coefficients give 16 + 48 = 64, while the segment takes 68 bytes.
    Put(out, static_cast<std::uint16_t>(s.length >= 0 ? s.length : 16 + 8 * s.coefficients.size()));
    Put(out, 0.0);
    Put(out, 0.0);
    for (double c : s.coefficients) Put(out, c);
  }
  return out;
}

std::vector<std::uint8_t> RisingCamImage() {
  // 50 * (x / 180)^2 up to 180, then the mirror image up to 100 at 360.
  const double k = 50.0 / (180.0 * 180.0);
  // Coefficients count from the segment's own start. At 180 the first gives 50 with slope 2 * k *
  // 180 = 100 / 180, which the second takes over; 180 further on it gives 50 + 100 - 50 = 100.
  return CamImage({0, 180, 360}, {{{0, 0, k}}, {{50, 100.0 / 180.0, -k}}});
}

std::vector<std::uint8_t> LongCamImage(std::uint32_t segments) {
  std::vector<double> masters;
  std::vector<CamSegment> pieces;
  for (std::uint32_t i = 0; i <= segments; ++i) masters.push_back(i);
  // Each piece ends at 0 + 1 + 0.5 - 0.25 = 1.25 and the next starts at 0, so the segments do not
  // meet.
  for (std::uint32_t i = 0; i < segments; ++i) pieces.push_back({{0, 1, 0.5, -0.25}});
  return CamImage(masters, pieces);
}

std::vector<CamImageCase> CamImageCases() {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::uint8_t> valid =
      CamImage({0, 90, 180, 360}, {{{0, 1}}, {{90, 1, -0.01}}, {{5, 0, 0, 1e-4, 0, 1e-9}}});
  // Two segments of no coefficients: 72 bytes, at most (72 - 16) / 12 + 1 = 5 masters.
  const std::vector<CamSegment> empty2 = {{}, {}};
  CamSegment wrongType{{1, 2, 3, 4, 5, 6}};
  wrongType.type = 2;
  // Wrong in type only while whole. With its last 8 bytes cut it must give 361 and not 357, which
  // pins that the size is tested before the type.
  const std::vector<std::uint8_t> pastEnd = CamImage({0, 10, 20}, {{{0, 1}}, wrongType});
  const auto withLength = [](std::int32_t length) {
    CamSegment s{{1, 2}};
    s.length = length;
    return CamImage({0, 10, 20}, {{{0, 1}}, s});
  };
  // Sizes follow from the layout: 28 bytes are version and count (8), two masters (16) and one
  // segment header (4). With three masters and an empty first segment the second header spans
  // bytes 52 to 55, so a cut to 54 splits it.
  return {
      {"valid-three-segments", valid, 0},
      {"rising", RisingCamImage(), 0},
      {"empty-segment-continues", CamImage({0, 10, 20}, {{{0, 2}}, {}}), 0},
      {"segments-not-meeting", CamImage({0, 10, 20}, {{{0, 1}}, {{999, 1}}}), 0},
      {"bytes-after-the-last-segment", CamImage({0, 10}, {{{0, 1}}, {{7, 7}}}), 0},
      {"size-27", Truncated(valid, 27), 1207},
      {"size-28-two-masters", Truncated(CamImage({0, 10}, {{}}), 28), 361},
      {"version-0-2-0-0", WithByte(valid, 1, 2), 358},
      {"version-1-1-0-0", WithByte(valid, 0, 1), 358},
      {"one-master", Truncated(CamImage({0, 0, 0}, {}, 1), 28), 359},
      {"count-zero", CamImage({0, 10, 20}, empty2, 0), 359},
      // At the limit the count test passes; the fourth master is then read
      // from the first segment's header, below the third.
      {"count-at-limit", CamImage({0, 10, 20}, empty2, 5), 360},
      {"count-above-limit", CamImage({0, 10, 20}, empty2, 6), 359},
      {"count-huge", CamImage({0, 10, 20}, empty2, 0xFFFFFFFFll), 359},
      {"equal-masters", CamImage({0, 10, 10}, empty2), 360},
      {"decreasing-masters", CamImage({0, 10, 5}, empty2), 360},
      {"nan-master", CamImage({0, nan, 20}, empty2), 360},
      {"infinite-master", CamImage({-inf, 10, 20}, empty2), 360},
      {"wrong-type-past-the-end", Truncated(pastEnd, pastEnd.size() - 8), 361},
      {"second-header-past-the-end", Truncated(CamImage({0, 10, 20}, empty2), 54), 361},
      {"type-2", CamImage({0, 10, 20}, {{{0, 1}}, wrongType}), 357},
      {"length-0", withLength(0), 357},
      {"length-8", withLength(8), 357},
      {"length-12", withLength(12), 357},
      {"length-72", CamImage({0, 10, 20}, {{{0, 1}}, {{1, 2, 3, 4, 5, 6, 7}}}), 357},
      {"nan-coefficient-first-segment", CamImage({0, 10, 20}, {{{nan, 1}}, {{0, 1}}}), 357},
      {"infinite-coefficient", CamImage({0, 10, 20}, {{{0, 1}}, {{0, inf}}}), 357},
      {"values-overflow-inside", CamImage({0, 1e10}, {{{0, 0, 0, 0, 0, 1e300}}}), 357},
      {"powers-overflow-with-zero-coefficients", CamImage({0, 1e70}, {{{0, 0, 0, 0, 0, 0}}}), 357},
      {"master-range-overflows", CamImage({-1e308, 1e308}, {{}}), 360},
      {"end-value-overflows", CamImage({0, 10, 20}, {{{0, 1e308}}, {{0, 1}}}), 357},
      // Lifting the second segment by 2e308 overflows the join.
      {"join-overflows", CamImage({0, 10, 20}, {{{1e308}}, {{-1e308, 0}}}), 322},
  };
}

}  // namespace Qel::Axo::Test
