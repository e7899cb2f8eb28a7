/*
 * Moves runs of bits between a packed buffer and a separate value or byte array. The four exported
 * calls check their pointers and bit count, then hand over to CopyBits with one side starting at
 * bitOffset and the other at bit 0: Get reads at the offset, Set writes there. None of them knows
 * the buffer's size, so the caller must make sure that bitOffset + bitCount stays inside it.
 */
#include "src_impl/ecatmaster_impl/ecatbitfield.h"

namespace {

constexpr uint32_t kMaxVariableBits = 64;

// Copies count bits; whole bytes where both sides are aligned.
void CopyBits(uint8_t* to, uint32_t toBit, const uint8_t* from, uint32_t fromBit, uint32_t count) {
  uint32_t i = 0;
  while (i < count) {
    const uint32_t s = fromBit + i;
    const uint32_t d = toBit + i;
    // Both positions must be on a byte boundary. Reading from bit 4 to bit 0 never gets there and
    // goes bit by bit; 20 bits from bit 8 to bit 0 take two byte copies and four single steps.
    if ((s & 7u) == 0 && (d & 7u) == 0 && count - i >= 8) {
      to[d >> 3] = from[s >> 3];
      i += 8;
      continue;
    }
    const uint8_t bit = static_cast<uint8_t>(1u << (d & 7u));
    if ((from[s >> 3] >> (s & 7u)) & 1u) {
      to[d >> 3] = static_cast<uint8_t>(to[d >> 3] | bit);
    } else {
      // Zeros are written too, since the target may still hold a one from an earlier value.
      to[d >> 3] = static_cast<uint8_t>(to[d >> 3] & ~bit);
    }
    ++i;
  }
}

}  // namespace

extern "C" {

uint32_t EcatMasterGetVariable(const void* source, void* destination, uint32_t bitCount, uint32_t bitOffset) {
  if (source == nullptr || destination == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitCount == 0 || bitCount > kMaxVariableBits) return ECAT_E_INVALIDARG;
  CopyBits(static_cast<uint8_t*>(destination), 0, static_cast<const uint8_t*>(source), bitOffset, bitCount);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterSetVariable(void* destination, const void* value, uint32_t bitCount, uint32_t bitOffset) {
  if (destination == nullptr || value == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitCount == 0 || bitCount > kMaxVariableBits) return ECAT_E_INVALIDARG;
  CopyBits(static_cast<uint8_t*>(destination), bitOffset, static_cast<const uint8_t*>(value), 0, bitCount);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetData(const void* source, void* destination, uint32_t bitCount, uint32_t bitOffset) {
  if (source == nullptr || destination == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitCount == 0) return ECAT_E_INVALIDARG;
  CopyBits(static_cast<uint8_t*>(destination), 0, static_cast<const uint8_t*>(source), bitOffset, bitCount);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterSetData(void* destination, const void* source, uint32_t bitCount, uint32_t bitOffset) {
  if (destination == nullptr || source == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitCount == 0) return ECAT_E_INVALIDARG;
  CopyBits(static_cast<uint8_t*>(destination), bitOffset, static_cast<const uint8_t*>(source), 0, bitCount);
  return ECAT_S_NOERROR;
}

}  // extern "C"
