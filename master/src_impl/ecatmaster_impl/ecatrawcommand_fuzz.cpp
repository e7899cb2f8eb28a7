// Property: over any data length, flags, selectors and lengths, Set and Get
// of raw-datagram parts never touch memory outside the record's buffers or
// the caller's length, and the request header's length word always carries
// the record's data length.
#include <stdint.h>
#include <string.h>

#include "src_impl/ecatmaster_impl/ecatrawcommand.h"

namespace {

constexpr uint32_t kBuffer = 2048;
constexpr uint8_t kGuard = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint16_t dataLength = static_cast<uint16_t>((data[0] | (data[1] << 8)) & 0x0FFF);
  const uint32_t flags = data[2];
  EcatMasterCommand* command = nullptr;
  if (EcatMasterCommandCreateCommand(0x01300000u, data[3], dataLength, flags, &command) != 0) return 0;
  static uint8_t buffer[kBuffer + 1];
  for (size_t at = 4; at + 3 <= size; at += 3) {
    const uint32_t which = data[at];
    const uint32_t length = static_cast<uint32_t>(data[at + 1] | (data[at + 2] << 8)) % (kBuffer + 1);
    memset(buffer, kGuard, sizeof buffer);
    if ((which & 0x80u) != 0) {
      uint32_t in = length;
      EcatMasterCommandGetCommandData(command, buffer, &in, which & 0x7Fu);
      // Nothing past what the caller said the buffer holds.
      for (uint32_t k = length; k < sizeof buffer; ++k)
        if (buffer[k] != kGuard) __builtin_trap();
    } else {
      EcatMasterCommandSetCommandData(command, buffer, length, which);
    }
    const uint16_t word = static_cast<uint16_t>(command->requestHeader[6] | (command->requestHeader[7] << 8));
    if ((word & ECAT_RAW_MAX_DATA) != command->dataLength) __builtin_trap();
  }
  EcatMasterCommandDestroyCommand(command);
  return 0;
}
