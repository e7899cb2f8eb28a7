// Walks arbitrary binary cam images: nothing is read outside the image, and
// every segment handed on has a finite, increasing interval and at most six
// finite coefficients.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fb/mc_cam_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > UINT32_MAX) return 0;
  const auto length = static_cast<std::uint32_t>(size);
  if (AxoCamImageCheckHeader(data, length) != AXO_OK) return 0;
  double last = -INFINITY;
  AxoCamImageWalk(data, length, [&last](const AxoCamImageSegment& s) {
    if (!(s.from < s.to) || !std::isfinite(s.from) || !std::isfinite(s.to) || s.count > 6 || !(s.from >= last)) {
      __builtin_trap();
    }
    for (std::uint32_t k = 0; k < s.count; ++k) {
      if (!std::isfinite(s.coefficients[k])) __builtin_trap();
    }
    last = s.to;
    return AXO_OK;
  });
  return 0;
}
