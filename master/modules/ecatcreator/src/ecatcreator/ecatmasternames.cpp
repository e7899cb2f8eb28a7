// Splitting of the Masters value into configuration names.
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" {

uint32_t EcatSplitMasterNames(char* value, uint32_t size) {
  // The last byte is never text, as with every string the INI engine stores:
  // a full buffer without terminator still ends its last name inside.
  const uint32_t text = size > 0 ? size - 1u : 0u;
  uint32_t read = 0;
  uint32_t write = 0;
  uint32_t count = 0;
  bool inName = false;
  while (read < text && value[read] != '\0') {
    const char c = value[read++];
    if (IsBlank(c)) continue;
    if (c == ',') {
      if (inName) {
        value[write++] = '\0';
        ++count;
        inName = false;
      }
      continue;
    }
    value[write++] = c;
    inName = true;
  }
  if (inName) {
    // The write position never passes the read position, which stops before
    // the last byte, so this fits.
    value[write++] = '\0';
    ++count;
  }
  if (write < size) value[write] = '\0';
  return count;
}

}  // extern "C"
