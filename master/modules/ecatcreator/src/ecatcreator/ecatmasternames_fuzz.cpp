// Splits arbitrary Masters values; every name must lie inside the buffer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char value[ECAT_MASTERS_VALUE_SIZE];
  const size_t length = size < sizeof value ? size : sizeof value;
  memcpy(value, data, length);
  if (length < sizeof value) value[length] = '\0';
  const uint32_t count = EcatSplitMasterNames(value, sizeof value);
  const char* name = value;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t left = sizeof value - static_cast<size_t>(name - value);
    const size_t nameLength = strnlen(name, left);
    if (nameLength == left) __builtin_trap();  // a name without terminator
    name += nameLength + 1;
  }
  return 0;
}
