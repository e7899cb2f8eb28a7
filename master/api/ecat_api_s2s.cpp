// The slave-to-slave family of the exported interface (ecatmqel/ecat_bus.h):
// connections that copy input bits to output bits every cycle, set, deleted
// and listed. Every row runs under "ECAT_MASTER_LOCK", which the cycle holds
// while it sends, so the list never changes under a copy.
#include "api/ecat_api_frame.h"
#include "ecatmqel/ecat_bus.h"
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"

namespace {

template <class Call>
uint32_t UnderMasterLock(uint32_t handle, Call call) {
  return EcatApiFrame(handle, ECAT_API_NO_CHECKS, EcatApiLock::Master, call);
}

}  // namespace

extern "C" {

ECAT_API uint32_t EcatSetConnection(uint32_t handle, uint32_t inputOffset, uint32_t outputOffset, uint32_t bitSize) {
  return UnderMasterLock(handle, [&](EcatMaster* master) {
    return EcatMasterSetConnection(master, inputOffset, outputOffset, bitSize);
  });
}

ECAT_API uint32_t EcatDeleteConnection(uint32_t handle, uint32_t inputOffset, uint32_t outputOffset,
                                       uint32_t bitSize) {
  return UnderMasterLock(handle, [&](EcatMaster* master) {
    return EcatMasterDeleteConnection(master, inputOffset, outputOffset, bitSize);
  });
}

ECAT_API uint32_t EcatGetS2SConnectedInputs(uint32_t handle, uint32_t* offsets, uint16_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  return UnderMasterLock(handle, [&](EcatMaster* master) {
    return EcatApiThrough32(count, [&](uint32_t* wide) { return EcatMasterGetS2SConnectedInputs(master, offsets, wide); });
  });
}

ECAT_API uint32_t EcatGetS2SConnectedOutputs(uint32_t handle, uint32_t inputOffset, uint32_t* offsets,
                                             uint16_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  return UnderMasterLock(handle, [&](EcatMaster* master) {
    return EcatApiThrough32(count, [&](uint32_t* wide) {
      return EcatMasterGetS2SConnectedOutputs(master, inputOffset, offsets, wide);
    });
  });
}

ECAT_API uint32_t EcatGetS2SConnections(uint32_t handle, uint32_t start, uint32_t* inputs, uint32_t* outputs,
                                        uint32_t* sizes, uint32_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  return UnderMasterLock(handle, [&](EcatMaster* master) {
    return EcatMasterGetS2SConnections(master, start, inputs, outputs, sizes, count);
  });
}

}  // extern "C"
