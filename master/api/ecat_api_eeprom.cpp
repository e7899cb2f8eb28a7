// The bus-access family of the exported interface (ecatmqel/ecat_bus.h): SII
// EEPROM, ESC registers and data-link status of many slaves at once. Each
// entry checks its pointers and its count, resolves the handle through the
// frame, makes its row's state checks, bounds the client's count and range
// so that nothing goes on the wire for an impossible request, and hands on to
// one operation of the register and EEPROM access or of the diagnostics.
//
// Locks: none of the master locks here; the operations hold
// "ECAT_SEGMENT_SCANNER" for their whole exchange (and the DL queries
// "ECAT_MASTER_LOCK_EX" only while they read the slaves' caches).
#include "api/ecat_api_frame.h"
#include "ecatmqel/ecat_bus.h"
#include "src_impl/ecatmaster_impl/ecatmasterdiag.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"

namespace {

// The largest EEPROM an ESC addresses (4 Mbit; its control register knows 1
// or 2 address bytes, up to that size) and the ESC's register space.
constexpr uint32_t kEepromBytes = 0x80000u;
constexpr uint32_t kRegisterSpace = 0x10000u;

// A count no larger than the slaves the master knows: configured or counted
// by its last scan. A master without a configuration knows none yet: the bus
// is counted now (one broadcast read; the request itself is not sent when
// the count is too large).
uint32_t BoundCount(EcatMaster* master, uint16_t count) {
  const uint32_t scanned = __atomic_load_n(&master->mainSideCount, __ATOMIC_ACQUIRE) +
                           __atomic_load_n(&master->redundantSideCount, __ATOMIC_ACQUIRE);
  if (count <= master->slaveCount || count <= scanned) return ECAT_S_NOERROR;
  if (master->slaveCount != 0) return ECAT_E_INVALIDARG;
  uint16_t onBus = 0;
  const uint32_t code = EcatMasterScanSlaveCount(master, &onBus);
  if (ECAT_FAILED(code)) return code;
  return count <= onBus ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
}

// The frame of the EEPROM and register rows: arrays given, a count and a
// length, a connected master, the count and the range [begin, begin +
// length) bounded by the space, then the call.
template <class Call>
uint32_t BusAccess(uint32_t handle, uint16_t count, const void* list, const void* buffer, uint32_t begin,
                   uint32_t length, uint32_t space, Call call) {
  if (list == nullptr || buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0 || length == 0) return ECAT_E_INVALIDARG;
  return EcatApiFrame(handle, ECAT_API_CONNECTED, EcatApiLock::None, [&](EcatMaster* master) -> uint32_t {
    if (uint64_t{begin} + length > space) return ECAT_E_INVALIDARG;
    const uint32_t bounded = BoundCount(master, count);
    return bounded != ECAT_S_NOERROR ? bounded : call(master);
  });
}

// The DL queries: arrays and count as the rows give them; the diagnostics
// check the connection and read the cache or the bus.
template <class Call>
uint32_t DataLink(uint32_t handle, uint16_t count, const void* list, const void* out, Call call) {
  if (list == nullptr || out == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    const uint32_t bounded = BoundCount(master, count);
    return bounded != ECAT_S_NOERROR ? bounded : call(master);
  });
}

}  // namespace

extern "C" {

// ---- SII EEPROM ----

ECAT_API uint32_t EcatReadEEPROMByPosIndex(uint32_t handle, uint16_t count, const uint16_t* positions,
                                           uint32_t address, uint32_t length, uint8_t* buffer) {
  return BusAccess(handle, count, positions, buffer, address, length, kEepromBytes, [&](EcatMaster* master) {
    return EcatReadEEPROMMemoryBlockFromSlaves(master, count, positions, address, length, buffer, nullptr);
  });
}

ECAT_API uint32_t EcatReadEEPROMByFixAddress(uint32_t handle, uint16_t count, const uint16_t* addresses,
                                             uint32_t address, uint32_t length, uint8_t* buffer) {
  return BusAccess(handle, count, addresses, buffer, address, length, kEepromBytes, [&](EcatMaster* master) {
    return EcatReadEEPROMMemoryBlockFromSlavesByFixAddress(master, count, addresses, address, length, buffer,
                                                           nullptr);
  });
}

ECAT_API uint32_t EcatWriteEEPROMByPosIndex(uint32_t handle, uint16_t count, const uint16_t* positions,
                                            uint32_t address, uint32_t length, const uint8_t* data) {
  return BusAccess(handle, count, positions, data, address, length, kEepromBytes, [&](EcatMaster* master) {
    return EcatWriteEEPROMMemoryBlockToSlaves(master, count, positions, address, length, data, nullptr);
  });
}

ECAT_API uint32_t EcatWriteEEPROMByFixAddress(uint32_t handle, uint16_t count, const uint16_t* addresses,
                                              uint32_t address, uint16_t length, const uint8_t* data) {
  return BusAccess(handle, count, addresses, data, address, length, kEepromBytes, [&](EcatMaster* master) {
    return EcatWriteEEPROMMemoryBlockToSlavesByFixAddress(master, count, addresses, address, length, data,
                                                          nullptr);
  });
}

// The checksum covers SII bytes 0-13 of each slave. Its row names no pointer
// check: the operation refuses a null list or count 0 itself (0x8002).
ECAT_API uint32_t EcatUpdateEEPROMChecksumByPosIndex(uint32_t handle, uint16_t count, const uint16_t* positions) {
  return EcatApiFrame(handle, ECAT_API_CONNECTED, EcatApiLock::None, [&](EcatMaster* master) -> uint32_t {
    const uint32_t bounded = positions == nullptr ? ECAT_S_NOERROR : BoundCount(master, count);
    return bounded != ECAT_S_NOERROR ? bounded : EcatUpdateEEPROMChecksum(master, count, positions, nullptr);
  });
}

ECAT_API uint32_t EcatSSGetSIIContentEnumByPosIndex(uint32_t handle, uint16_t count, const uint16_t* positions,
                                                    ECAT_SII_CONTENT* records) {
  return BusAccess(handle, count, positions, records, 0, ECAT_SII_CONTENT_SIZE, kEepromBytes, [&](EcatMaster* master) {
    return EcatSegmentScannerSSGetSIIContentEnumByPosAddr(master, count, positions, records, nullptr);
  });
}

// ---- Registers ----

ECAT_API uint32_t EcatReadMemoryByPosIndex(uint32_t handle, uint16_t count, const uint16_t* positions, uint16_t reg,
                                           uint16_t size, uint8_t* buffer) {
  return BusAccess(handle, count, positions, buffer, reg, size, kRegisterSpace, [&](EcatMaster* master) {
    return EcatReadRegisterMemoryFromSlaves(master, count, positions, reg, size, buffer);
  });
}

// The runtime's write takes a mutable buffer only because a datagram's data
// travel in place; the answer of a write carries the bytes written.
ECAT_API uint32_t EcatWriteMemoryByPosIndex(uint32_t handle, uint16_t count, const uint16_t* positions, uint16_t reg,
                                            uint16_t size, const uint8_t* data) {
  return BusAccess(handle, count, positions, data, reg, size, kRegisterSpace, [&](EcatMaster* master) {
    return EcatWriteRegisterMemoryToSlaves(master, count, positions, reg, size, const_cast<uint8_t*>(data),
                                           nullptr);
  });
}

// ---- Data-link status and information ----

ECAT_API uint32_t EcatGetDLStatus(uint32_t handle, uint16_t count, const uint16_t* positions, uint16_t* statuses) {
  return DataLink(handle, count, positions, statuses,
                  [&](EcatMaster* master) { return EcatMasterGetDLStatus(master, count, positions, statuses); });
}

ECAT_API uint32_t EcatGetDLStatusByFixAddress(uint32_t handle, uint16_t count, const uint16_t* addresses,
                                              uint16_t* statuses) {
  return DataLink(handle, count, addresses, statuses, [&](EcatMaster* master) {
    return EcatMasterGetDLStatusByFixAddress(master, count, addresses, statuses);
  });
}

ECAT_API uint32_t EcatGetDLInfo(uint32_t handle, uint16_t count, const uint16_t* positions, EcatDLInfo* records) {
  return DataLink(handle, count, positions, records,
                  [&](EcatMaster* master) { return EcatMasterGetDLInfo(master, count, positions, records); });
}

ECAT_API uint32_t EcatGetDLInfoByFixAddress(uint32_t handle, uint16_t count, const uint16_t* addresses,
                                            EcatDLInfo* records) {
  return DataLink(handle, count, addresses, records, [&](EcatMaster* master) {
    return EcatMasterGetDLInfoByFixAddress(master, count, addresses, records);
  });
}

}  // extern "C"
