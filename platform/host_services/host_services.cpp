// Stand-in for the host's services library: SDO ident parsing (format in
// the header).
#include "host_services/qel_host_services.h"

#include <cstring>

namespace Qel {

namespace {

int Digit(char c, unsigned base) {
  unsigned value = 0;
  if (c >= '0' && c <= '9') {
    value = static_cast<unsigned>(c - '0');
  } else if (base == 16 && c >= 'a' && c <= 'f') {
    value = static_cast<unsigned>(c - 'a' + 10);
  } else if (base == 16 && c >= 'A' && c <= 'F') {
    value = static_cast<unsigned>(c - 'A' + 10);
  } else {
    return -1;
  }
  return static_cast<int>(value);
}

// Reads 1 to maxDigits digits of base at *at into *value (at most limit);
// false when there are none, too many or the value is above limit.
bool Number(const char*& at, unsigned base, unsigned maxDigits, uint32_t limit, uint32_t* value) {
  uint32_t v = 0;
  unsigned n = 0;
  for (int d = Digit(*at, base); d >= 0; d = Digit(*at, base)) {
    if (++n > maxDigits) return false;
    v = v * base + static_cast<uint32_t>(d);
    ++at;
  }
  if (n == 0 || v > limit) return false;
  *value = v;
  return true;
}

bool Skip(const char*& at, const char* word) {
  const std::size_t n = std::strlen(word);
  if (std::strncmp(at, word, n) != 0) return false;
  at += n;
  return true;
}

}  // namespace

int EcatParseSdoIdent(const char* ident, QelSdoConfig* config) {
  if (ident == nullptr || config == nullptr) return 0;
  if (strnlen(ident, QEL_SDO_IDENT_MAX + 1) > QEL_SDO_IDENT_MAX) return 0;
  const char* at = ident;
  const bool byAddress = Skip(at, "addr:");
  if (!byAddress && !Skip(at, "pos:")) return 0;
  uint32_t slave = 0, index = 0, subIndex = 0;
  // Five digits reach every 16-bit number; a longer run is no number of ours.
  if (!Number(at, 10, 5, 0xFFFF, &slave) || (byAddress && slave == 0)) return 0;
  if (!Skip(at, "/0x") && !Skip(at, "/0X")) return 0;
  if (!Number(at, 16, 4, 0xFFFF, &index) || !Skip(at, ":")) return 0;
  if (!Number(at, 16, 2, 0xFF, &subIndex) || *at != '\0') return 0;
  *config = QelSdoConfig{};
  config->devicePosition = byAddress ? 0 : static_cast<uint16_t>(slave);
  config->fixedAddress = byAddress ? static_cast<uint16_t>(slave) : 0;
  config->index = static_cast<uint16_t>(index);
  config->subIndex = static_cast<uint8_t>(subIndex);
  return 1;
}

}  // namespace Qel
