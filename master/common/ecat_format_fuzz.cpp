// libFuzzer target: random formats and sizes never write beyond the size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/ecat_format.h"

// The first byte picks the buffer size and the low bit of the second picks the narrow or wide
// form; the remaining bytes are the format. Results are ignored, as only writes past the size
// count as failures.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // At most 63, so more than half of the 128-character buffer stays as guard area.
  const uint32_t room = data[0] % 64;
  const bool wide = (data[1] & 1) != 0;
  data += 2;
  size -= 2;
  // Arguments are all strings, so every conversion reads something valid;
  // floating-point conversions are kept out (they read a register slot).
  static const char text[] = "fuzz argument";
  static const char16_t wtext[] = u"fuzz argument";
  constexpr uint8_t kGuard = 0xA5;
  if (!wide) {
    char format[33];  // at most 16 conversions, fewer than the arguments passed
    size_t n = size < sizeof format - 1 ? size : sizeof format - 1;
    std::memcpy(format, data, n);
    format[n] = '\0';
    // strchr also finds the terminator, so a zero byte must be excluded first or it would be
    // turned into 'd'.
    for (size_t i = 0; i < n; ++i)
      if (format[i] != 0 && std::strchr("eEfgG", format[i]) != nullptr) format[i] = 'd';
    char buffer[128];
    std::memset(buffer, kGuard, sizeof buffer);
    EcatFormat(buffer, room, format, text, text, text, text, text, text, text, text, text, text, text, text, text,
               text, text, text, text, text, text, text, text, text, text, text, text, text, text, text, text, text);
    for (size_t i = room; i < sizeof buffer; ++i)
      if (static_cast<uint8_t>(buffer[i]) != kGuard) std::abort();
  } else {
    char16_t format[33];
    // Two input bytes make one UTF-16 unit, and an odd last byte is dropped.
    size_t n = size / 2 < 32 ? size / 2 : 32;
    for (size_t i = 0; i < n; ++i) {
      format[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
      // Without the check against 128 the cast could cut a unit such as 0x0165 down to 'e' and
      // replace it.
      if (format[i] != 0 && format[i] < 128 && std::strchr("eEfgG", static_cast<char>(format[i])) != nullptr) format[i] = u'd';
    }
    format[n] = 0;
    char16_t buffer[128];
    std::memset(buffer, kGuard, sizeof buffer);
    ecatwsprintf(buffer, room, format, wtext, wtext, wtext, wtext, wtext, wtext, wtext, wtext, wtext, wtext, wtext,
                 wtext, wtext, wtext, wtext, wtext, wtext, wtext, wtext, wtext, wtext, wtext, wtext, wtext, wtext,
                 wtext, wtext, wtext, wtext, wtext, wtext, wtext);
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    // The room counts UTF-16 units while the guard is compared byte by byte, hence the factor.
    for (size_t i = room * sizeof(char16_t); i < sizeof buffer; ++i)
      if (bytes[i] != kGuard) std::abort();
  }
  return 0;
}
