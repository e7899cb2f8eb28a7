/* The send scheduler's two loggers as the scheduler calls them: the frame
 * logger (one record per frame with the times of its life) and the data
 * logger (the raw bytes of every frame sent and received). Only their records,
 * their locks and the recording steps live here; enabling, fetching and the
 * records' contents belong to the loggers themselves, which fill these steps.
 * Until then a logger is never on, and every step only tests that (without
 * the lock while it is off).
 *
 * Locks: "ECAT_SEND_SCHEDULER_LOGGER_LOCK" and
 * "ECAT_SEND_SCHEDULER_DATA_LOGGER_LOCK", each taken by its own steps. The
 * scheduler calls the steps while it holds a queue lock, so a queue lock is
 * always taken before a logger lock; nothing is taken while a logger lock is
 * held. */
#ifndef ECAT_SRC_IMPL_ECATSENDLOGGER_H
#define ECAT_SRC_IMPL_ECATSENDLOGGER_H

#include <stdint.h>

#include "osal/ecat_osal.h"

/* A slot's logger sequence number while it has no entry. */
#define ECAT_LOGGER_NO_ENTRY 0xFFFFFFFFu
/* Result of a step that did nothing (logger off, entry gone). */
#define ECAT_LOGGER_NOT_LOGGED 2u

#ifdef __cplusplus
extern "C" {
#endif

struct EcatSendQueueSlot;
struct EcatSendScheduler;

typedef struct EcatFrameLogger {
  uint8_t enabled; /* tested without the lock first, changed under it */
  EcatCriticalSection* lock; /* "ECAT_SEND_SCHEDULER_LOGGER_LOCK" */
} EcatFrameLogger;

typedef struct EcatDataLogger {
  uint8_t running; /* read without the lock */
  EcatCriticalSection* lock; /* "ECAT_SEND_SCHEDULER_DATA_LOGGER_LOCK" */
} EcatDataLogger;

/* Both loggers off with their locks; 0x8001 when a lock cannot be made. */
uint32_t EcatSendLoggersCreate(EcatFrameLogger* frames, EcatDataLogger* data);
void EcatSendLoggersDestroy(EcatFrameLogger* frames, EcatDataLogger* data);

/* Recording steps of a frame's life; each returns 0 when recorded, else 2. */
uint32_t EcatFrameLoggerStartQueueingFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot, uint8_t cyclic);
uint32_t EcatFrameLoggerStartSendingFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot, uint8_t cyclic);
uint32_t EcatFrameLoggerDoneSendingFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot);
uint32_t EcatFrameLoggerReceivedFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot);
uint32_t EcatFrameLoggerDoneParsingFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot, uint64_t parsingNs);
uint32_t EcatFrameLoggerDoneLoggingFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot);

/* One frame's bytes (sent 1: as sent, 0: as received); 0x9052 while the data
 * logger does not run. */
uint32_t EcatSendSchedulerDataLogging(struct EcatSendScheduler* scheduler, const uint8_t* frame, uint16_t length,
                                      uint16_t adapter, uint8_t sent);

#ifdef __cplusplus
}
#endif

#endif
