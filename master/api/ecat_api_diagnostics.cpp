// The diagnostics and logging family of the exported interface
// (ecatmqel/ecat_bus.h): the master's and the slaves' diagnostic bits and
// records, the send scheduler's frame logger and data logger, and the read-back
// of the master's frame log file.
//
// The interface lists the data-logging rows with the master's access services
// and specifies the logger with the send scheduler: there is one logger, the
// scheduler's, and the rows follow its behaviour (the master's data-logging
// forwards only check the master).
//
// Locks: none of the master locks. The diagnostics take "ECAT_DIAGNOSTICS"
// for one copy of the bits and records; the loggers take their own lock,
// which the cycle's recording steps share, for one copy of the records.
#include "api/ecat_api_frame.h"
#include "ecatmqel/ecat_bus.h"
#include "ecatmqel/ecatmqel.h"
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"
#include "src_impl/ecatmaster_impl/ecatmasterdiag.h"
#include "src_impl/ecatsendscheduler/ecatsendlogger.h"

static_assert(sizeof(EcatSlaveIdentity) == 4 * sizeof(uint32_t), "an identity is the four words the query writes");

extern "C" {

// ---- Diagnostics ----

ECAT_API uint32_t EcatGetSlaveDiagnosticStates(uint32_t handle, uint32_t* masterBits, uint16_t count,
                                               const uint16_t* slaves, uint32_t* states,
                                               EcatSlaveIdentity* identities) {
  if (count != 0 && (slaves == nullptr || states == nullptr || identities == nullptr)) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterGetSlaveDiagnosticStates(master, masterBits, count, slaves, states,
                                              reinterpret_cast<uint32_t*>(identities));
  });
}

ECAT_API uint32_t EcatGetDiagnostics(uint32_t handle, ECAT_MASTER_DIAGNOSTIC_INFO* record, uint16_t count,
                                     const uint16_t* slaves, ECAT_SLAVE_DIAGNOSTIC_INFO* records) {
  if (count != 0 && (slaves == nullptr || records == nullptr)) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle,
                      [&](EcatMaster* master) { return EcatMasterGetDiagnostics(master, record, count, slaves, records); });
}

// ---- Frame logger ----

ECAT_API uint32_t EcatEnableFrameLogger(uint32_t handle, uint8_t enable, uint32_t mode, uint32_t capacity,
                                        uint32_t* cookie) {
  if (cookie == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatSendSchedulerEnableFrameLogger(master->scheduler, enable, mode, capacity, cookie);
  });
}

ECAT_API uint32_t EcatFrameLoggerIsEnabled(uint32_t handle, uint8_t* enabled) {
  if (enabled == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle,
                      [&](EcatMaster* master) { return EcatSendSchedulerFrameLoggerIsEnabled(master->scheduler, enabled); });
}

ECAT_API uint32_t EcatGetLastFrames(uint32_t handle, uint32_t maximum, uint32_t* count, ECAT_FRAME_INFO* records) {
  if (count == nullptr || records == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatSendSchedulerGetLastLoggedFrames(master->scheduler, maximum, count, records);
  });
}

// ---- Data logger ----

ECAT_API uint32_t EcatStartDataLogging(uint32_t handle, uint8_t* buffer, uint32_t size, uint32_t flags) {
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    const uint8_t masterTime = (flags & ECAT_DATA_LOGGER_MASTER_TIME) != 0 ? 1 : 0;
    return EcatMasterStartDatalogging(master, buffer, size, masterTime);
  });
}

ECAT_API uint32_t EcatStopDataLogging(uint32_t handle) {
  return EcatApiPlain(handle, [](EcatMaster* master) { return EcatMasterStopDatalogging(master); });
}

ECAT_API uint32_t EcatIsDataLoggingStarted(uint32_t handle, uint8_t* started) {
  if (started == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) { return EcatMasterIsDataloggingStarted(master, started); });
}

ECAT_API uint32_t EcatDownloadLogFileAsByteArray(uint32_t handle, char* buffer, uint32_t* length, uint32_t offset,
                                                 uint8_t* end) {
  if (buffer == nullptr || length == nullptr || end == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterDownloadLogFileAsByteArray(master, buffer, length, offset, end);
  });
}

}  // extern "C"
