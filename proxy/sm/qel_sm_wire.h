// Little-endian words of the synchronised-memory wire format and the sizes
// derived from a block's word count. Both targets are little-endian, so a
// word is copied as it is (memcpy: buffers need not be aligned).
#ifndef QEL_PROXY_SM_QEL_SM_WIRE_H
#define QEL_PROXY_SM_QEL_SM_WIRE_H

#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire words are copied as they are");

namespace qel_sm {

// The largest patch capacity (and block size): frames of it and its header
// still count in 32 bits.
constexpr uint32_t kMaxCapacity = 0x40000000u;

inline uint32_t LoadWord(const void* base, uint32_t index) {
  uint32_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + 4u * index, 4);
  return value;
}

inline void StoreWord(void* base, uint32_t index, uint32_t value) {
  std::memcpy(static_cast<uint8_t*>(base) + 4u * index, &value, 4);
}

// Bitmap bytes of a patch over words: ceil(words / 8) rounded up to 4.
constexpr uint32_t BitmapBytes(uint32_t words) { return ((words + 7) / 8 + 3) / 4 * 4; }

// Words of a block of size bytes.
constexpr uint32_t Words(uint32_t size) { return (size + 3) / 4; }

}  // namespace qel_sm

#endif
