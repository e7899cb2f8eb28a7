// Parses and applies arbitrary patch bodies to memories of several sizes:
// what parse accepts applies, nothing outside the block changes, and the
// patch the applied change gives back rebuilds it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdarg>

#include "motion_gateway/qel_sm_memory.h"

namespace {
int Quiet(const char*, va_list) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kWords[] = {1, 2, 3, 8, 9, 33, 64, 300};
  if (size < 1) return 0;
  QelProxySetLogCallback(Quiet);
  const uint32_t words = kWords[data[0] % (sizeof kWords / sizeof kWords[0])];
  const uint8_t* body = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);

  // The block sits between two guard words the apply must not touch.
  uint32_t block[302];
  for (uint32_t i = 0; i < words + 2; ++i) block[i] = 0xA5A5A5A5u ^ i;
  uint32_t before[300];
  memcpy(before, block + 1, 4 * words);

  QelSmPatch patch{};
  if (QelSmPatchCreate(&patch, 4 * words) != 0) __builtin_trap();
  const uint32_t parsed = QelSmPatchParse(&patch, body, length);
  if (parsed == 0) {
    if (QelSmPatchApply(&patch, block + 1) != 0) __builtin_trap();  // accepted but not applied
  } else if (parsed != QEL_PS_E_PATCH && parsed != QEL_PS_E_PATCH_OP) {
    __builtin_trap();
  }
  if (block[0] != 0xA5A5A5A5u || block[words + 1] != (0xA5A5A5A5u ^ (words + 1))) __builtin_trap();

  // The change rebuilt from a fresh patch of it.
  QelSmPatch again{};
  if (QelSmPatchCreate(&again, 4 * words) != 0) __builtin_trap();
  if (QelSmPatchGet(&again, before, block + 1) != 0) __builtin_trap();
  if (QelSmPatchParse(&patch, again.buffer, again.length) != 0) __builtin_trap();
  uint32_t rebuilt[300];
  memcpy(rebuilt, before, 4 * words);
  if (QelSmPatchApply(&patch, rebuilt) != 0 || memcmp(rebuilt, block + 1, 4 * words) != 0) __builtin_trap();
  QelSmPatchRelease(&again);
  QelSmPatchRelease(&patch);
  return 0;
}
