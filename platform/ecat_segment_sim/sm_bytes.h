// Little-endian access to a slave's memory for the sync-manager and mailbox
// code.
#ifndef ECAT_SEGMENT_SIM_SM_BYTES_H
#define ECAT_SEGMENT_SIM_SM_BYTES_H

#include <cstdint>

namespace ecatsim::sm_bytes {

// Works byte by byte, so p needs no alignment and the host's byte order does not matter.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t Get32(const uint8_t* p) {
  // Widened before shifting, since a top byte of 0x80 or more would not fit an int after a shift
  // by 24.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Eight registers for each sync manager: sm 1 with offset 5 gives 0x080D.
inline uint16_t SmRegister(unsigned sm, unsigned offset) { return static_cast<uint16_t>(0x0800u + 8u * sm + offset); }

}  // namespace ecatsim::sm_bytes

#endif
