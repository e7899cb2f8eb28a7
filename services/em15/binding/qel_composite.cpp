// The plug-in's composite wrappers: those it shares with the plug-in for
// interface 2 (qel_composites.inc), and the copies of the shadow image into
// the caller's buffer, its own.
#include <cstring>

#include "binding/qel_entries.h"

using namespace qel15;

#include "qel_composites.inc"

namespace {

template <Bound shadow, typename Size>
uint32_t CopyShadow(uint32_t master, uint8_t* buffer, Size size) {
  using F = uint32_t(uint32_t, uint8_t**, Size*);
  auto* function = reinterpret_cast<F*>(BindEntry(shadow));
  if (function == nullptr) return ECAT_E_NOTIMPL;
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  uint8_t* image = nullptr;
  Size imageSize = 0;
  const uint32_t code = function(master, &image, &imageSize);
  if (ECAT_FAILED(code)) return code;
  if (imageSize != size) return ECAT_E_INVALIDARG;
  if (size != 0 && image != nullptr) std::memcpy(buffer, image, size);
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

uint32_t QELGetInputsShadow(uint32_t master, uint8_t* buffer, uint16_t size) {
  return CopyShadow<kBound_GetInputsShadow>(master, buffer, size);
}
uint32_t QELGetOutputsShadow(uint32_t master, uint8_t* buffer, uint16_t size) {
  return CopyShadow<kBound_GetOutputsShadow>(master, buffer, size);
}
uint32_t QELGetInputsShadowDw(uint32_t master, uint8_t* buffer, uint32_t size) {
  return CopyShadow<kBound_GetInputsShadowDw>(master, buffer, size);
}
uint32_t QELGetOutputsShadowDw(uint32_t master, uint8_t* buffer, uint32_t size) {
  return CopyShadow<kBound_GetOutputsShadowDw>(master, buffer, size);
}

}  // extern "C"
