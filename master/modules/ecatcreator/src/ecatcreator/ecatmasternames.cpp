// Splitting of the Masters value into configuration names.
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" {

uint32_t EcatSplitMasterNames(char* value, uint32_t size) {
  uint32_t read = 0;
  uint32_t write = 0;
  uint32_t count = 0;
  bool inName = false;
  while (read < size && value[read] != '\0') {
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
    // The write position never passes the read position, so this fits.
    if (write < size) value[write++] = '\0';
    ++count;
  }
  if (write < size) value[write] = '\0';
  return count;
}

}  // extern "C"
