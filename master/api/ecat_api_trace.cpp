// The trace-ring family of the exported interface (ecatmqel/ecat_bus.h): the
// master's warning and error lines read oldest first, the recording mode, the
// ring's capacity, the severity and location masks, and a client's own line.
//
// Locks: none of the master locks. Reading, resizing and recording take the
// ring's "ECAT_ERROR_LOCK"; mode and masks are single words written and read
// without it.
#include "api/ecat_api_frame.h"
#include "ecatmqel/ecat_bus.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"

extern "C" {

ECAT_API uint32_t EcatGetLastError(uint32_t handle, uint16_t* severity, uint16_t* location, char* text,
                                   uint32_t size, uint32_t* length) {
  if (text == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatErrorGetErrorDesc(&master->trace, severity, location, text, size, length);
  });
}

ECAT_API uint32_t EcatSetTraceMode(uint32_t handle, uint16_t mode, uint32_t confirmation) {
  if (confirmation == 0) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle,
                      [&](EcatMaster* master) { return EcatErrorSetTraceMode(&master->trace, mode, confirmation); });
}

ECAT_API uint32_t EcatGetTraceMode(uint32_t handle, uint16_t* mode) {
  if (mode == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    *mode = EcatErrorGetTraceMode(&master->trace);
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatSetMaxTraceCount(uint32_t handle, uint32_t capacity) {
  return EcatApiPlain(handle,
                      [&](EcatMaster* master) { return EcatErrorSetMaxTraceCount(&master->trace, capacity); });
}

ECAT_API uint32_t EcatGetMaxTraceCount(uint32_t handle, uint16_t* capacity) {
  if (capacity == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    *capacity = EcatErrorGetMaxTraceCount(&master->trace);
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatSetTraceCategories(uint32_t handle, uint16_t severityMask, uint16_t locationMask) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    EcatErrorSetTraceCategories(&master->trace, severityMask, locationMask);
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatGetTraceCategories(uint32_t handle, uint16_t* severityMask, uint16_t* locationMask) {
  if (severityMask == nullptr || locationMask == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    EcatErrorGetTraceCategories(&master->trace, severityMask, locationMask);
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatAddTraceMessage(uint32_t handle, const char* text) {
  if (text == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterAddTraceMessage(master, text); });
}

}  // extern "C"
