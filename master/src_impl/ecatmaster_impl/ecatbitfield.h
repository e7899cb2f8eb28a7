/* Bit fields of the process image: least significant bit first, starting at
 * bit (offset mod 8) of byte offset / 8. Only the bytes that hold the field
 * are read or written, and bits outside it keep their values. */
#ifndef ECAT_SRC_IMPL_ECATBITFIELD_H
#define ECAT_SRC_IMPL_ECATBITFIELD_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1..64 bits into a little-endian value; 0x8002 otherwise. */
uint32_t EcatMasterGetVariable(const void* source, void* destination, uint32_t bitCount, uint32_t bitOffset);
uint32_t EcatMasterSetVariable(void* destination, const void* value, uint32_t bitCount, uint32_t bitOffset);
/* Any number of bits to or from byte-aligned memory; 0x8015 null, 0x8002 count 0. */
uint32_t EcatMasterGetData(const void* source, void* destination, uint32_t bitCount, uint32_t bitOffset);
uint32_t EcatMasterSetData(void* destination, const void* source, uint32_t bitCount, uint32_t bitOffset);

#ifdef __cplusplus
}
#endif

#endif
