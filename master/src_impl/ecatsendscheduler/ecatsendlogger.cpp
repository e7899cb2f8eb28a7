/* The loggers' records, locks and recording steps as the scheduler calls
 * them. Nothing switches a logger on yet, so every step finds the logger off
 * and records nothing. */
#include "src_impl/ecatsendscheduler/ecatsendlogger.h"

#include "ecatmqel/ecat_result.h"

namespace {

uint32_t FrameStep(EcatFrameLogger* logger) {
  // Off costs one flag test on every frame's path; the flag is rechecked
  // under the lock.
  if (logger == nullptr || __atomic_load_n(&logger->enabled, __ATOMIC_ACQUIRE) == 0) return ECAT_LOGGER_NOT_LOGGED;
  EcatEnterCriticalSection(logger->lock);
  const bool on = logger->enabled != 0;
  EcatLeaveCriticalSection(logger->lock);
  return on ? ECAT_S_NOERROR : ECAT_LOGGER_NOT_LOGGED;
}

}  // namespace

extern "C" {

uint32_t EcatSendLoggersCreate(EcatFrameLogger* frames, EcatDataLogger* data) {
  if (EcatInitializeCriticalSection(&frames->lock, "ECAT_SEND_SCHEDULER_LOGGER_LOCK") != 0 ||
      EcatInitializeCriticalSection(&data->lock, "ECAT_SEND_SCHEDULER_DATA_LOGGER_LOCK") != 0) {
    EcatSendLoggersDestroy(frames, data);
    return ECAT_E_NOMEMORY;
  }
  return ECAT_S_NOERROR;
}

void EcatSendLoggersDestroy(EcatFrameLogger* frames, EcatDataLogger* data) {
  EcatDeleteCriticalSection(frames->lock);
  frames->lock = nullptr;
  EcatDeleteCriticalSection(data->lock);
  data->lock = nullptr;
}

uint32_t EcatFrameLoggerStartQueueingFrame(EcatFrameLogger* logger, EcatSendQueueSlot*, uint8_t) {
  return FrameStep(logger);
}
uint32_t EcatFrameLoggerStartSendingFrame(EcatFrameLogger* logger, EcatSendQueueSlot*, uint8_t) {
  return FrameStep(logger);
}
uint32_t EcatFrameLoggerDoneSendingFrame(EcatFrameLogger* logger, EcatSendQueueSlot*) { return FrameStep(logger); }
uint32_t EcatFrameLoggerReceivedFrame(EcatFrameLogger* logger, EcatSendQueueSlot*) { return FrameStep(logger); }
uint32_t EcatFrameLoggerDoneParsingFrame(EcatFrameLogger* logger, EcatSendQueueSlot*, uint64_t) {
  return FrameStep(logger);
}
uint32_t EcatFrameLoggerDoneLoggingFrame(EcatFrameLogger* logger, EcatSendQueueSlot*) { return FrameStep(logger); }

uint32_t EcatSendSchedulerDataLogging(EcatSendScheduler*, const uint8_t*, uint16_t, uint16_t, uint8_t) {
  return ECAT_E_DATALOGGERSTOPPED;
}

}  // extern "C"
