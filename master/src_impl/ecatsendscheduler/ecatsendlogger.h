/* The send scheduler's two loggers: the frame logger (a ring inside the
 * master with one record per frame: the times of its life, adapters, lengths
 * and results; clients fetch finished records oldest first) and the data
 * logger (the raw bytes of every frame sent and received, as fixed-size
 * records in a buffer the client supplies and empties while the master
 * writes). Both are switched on and off at run time and cost one flag test
 * per step while off.
 *
 * Users: the send scheduler calls the recording steps and the data logging;
 * the master's interface enables, fetches, starts and stops.
 *
 * Locks: "ECAT_SEND_SCHEDULER_LOGGER_LOCK" and
 * "ECAT_SEND_SCHEDULER_DATA_LOGGER_LOCK", each taken by its own logger's
 * operations. The scheduler calls the steps while it holds a queue lock, so a
 * queue lock is always taken before a logger lock; nothing is taken while a
 * logger lock is held. A data-logger record is reserved under the lock and
 * filled outside it; the writers in flight are counted under the lock, and a
 * stop waits until none is left, so the client may free its buffer once the
 * stop returned. */
#ifndef ECAT_SRC_IMPL_ECATSENDLOGGER_H
#define ECAT_SRC_IMPL_ECATSENDLOGGER_H

#include <stdint.h>

#include "ecatmqel/ecat_bus.h"
#include "osal/ecat_osal.h"

/* A slot's logger sequence number while it has no entry. */
#define ECAT_LOGGER_NO_ENTRY 0xFFFFFFFFu
/* Result of a step that did nothing (logger off, entry gone). */
#define ECAT_LOGGER_NOT_LOGGED 2u

/* Frame logger (its client record and the data logger's record layout are
 * in ecatmqel/ecat_bus.h): ring entries (record + busy byte), ring size when
 * 0 is asked and the largest one taken. */
#define ECAT_FRAME_LOGGER_ENTRY_SIZE 75u
#define ECAT_FRAME_LOGGER_DEFAULT_CAPACITY 256u
#define ECAT_FRAME_LOGGER_MAX_CAPACITY 65536u
/* Result of "the oldest frame is still in flight". */
#define ECAT_FRAME_LOGGER_BUSY 9u

#ifdef __cplusplus
extern "C" {
#endif

struct EcatSendQueueSlot;
struct EcatSendScheduler;

#pragma pack(push, 1)
typedef struct EcatFrameLogEntry {
  ECAT_FRAME_INFO info;
  uint8_t busy; /* 1 while the frame's life is not finished */
} EcatFrameLogEntry;
#pragma pack(pop)

typedef struct EcatFrameLogger {
  uint8_t enabled; /* tested without the lock first, changed under it */
  uint32_t cookie;
  uint64_t startNs;
  uint32_t mode;
  uint32_t sequence; /* of the next entry */
  uint32_t writeIndex;
  uint32_t readIndex;
  uint32_t inUse;
  uint32_t capacity;
  EcatFrameLogEntry* ring;
  EcatCriticalSection* lock; /* "ECAT_SEND_SCHEDULER_LOGGER_LOCK" */
  /* Time source: the scheduler's clock. */
  struct EcatSendScheduler* owner;
} EcatFrameLogger;

typedef struct EcatDataLogger {
  uint8_t running; /* read without the lock */
  uint8_t* buffer; /* the client's */
  uint32_t size;
  uint32_t writeOffset;
  uint8_t masterTime; /* time stamps in master time, else host time */
  uint8_t overflowReported;
  uint32_t writers;   /* records being filled outside the lock */
  EcatCriticalSection* lock; /* "ECAT_SEND_SCHEDULER_DATA_LOGGER_LOCK" */
} EcatDataLogger;

/* Both loggers off with their locks; 0x8001 when a lock cannot be made. */
uint32_t EcatSendLoggersCreate(EcatFrameLogger* frames, EcatDataLogger* data);
/* Frees the frame logger's ring and the locks. */
void EcatSendLoggersDestroy(EcatFrameLogger* frames, EcatDataLogger* data);

/* ---- Frame logger ---- */

/* Enable (enable 1) or disable (0). Mode bit 0 set: enabling 0x8002;
 * disabling stops a running logger whatever the cookie (0 when none runs).
 * Enabling: 0x803F while one runs; capacity 0 means 256, above 65,536
 * 0x8002; 0x8001 without memory; else the ring, the start time, the mode and
 * a new process-wide cookie (from 1) into *cookie. Disabling: 0 when none
 * runs; 0x8002 for another cookie (the logger keeps running); else the ring
 * is freed. 0x8015 null scheduler or cookie. */
uint32_t EcatSendSchedulerEnableFrameLogger(struct EcatSendScheduler* scheduler, uint8_t enable, uint32_t mode,
                                            uint32_t capacity, uint32_t* cookie);
/* *flag := 1 while the frame logger runs; 0, or 0x8015. */
uint32_t EcatSendSchedulerFrameLoggerIsEnabled(struct EcatSendScheduler* scheduler, uint8_t* flag);
/* Up to maximum finished records, oldest first, into records (room for
 * maximum records of 74 bytes), each taken from the ring; *count = records
 * copied. 0x8002 for maximum 0; 2 when off or empty; 9 when the oldest entry
 * is still busy (none copied); else 0. 0x8015 null pointers. */
uint32_t EcatSendSchedulerGetLastLoggedFrames(struct EcatSendScheduler* scheduler, uint32_t maximum, uint32_t* count,
                                             ECAT_FRAME_INFO* records);

/* Recording steps of a frame's life (cyclic: the slot belongs to the cyclic
 * queue or a prepared frame). Each returns 0 when recorded, else 2 (off, no
 * entry, or the ring full: a new entry is then dropped and the slot keeps
 * all ones). */
/* A new entry for the slot (its old one closed first). */
uint32_t EcatFrameLoggerStartAssemblingFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot, uint8_t cyclic);
/* The slot's entry or a new one: time queued, send result 7, length. */
uint32_t EcatFrameLoggerStartQueueingFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot, uint8_t cyclic);
/* The slot's entry or a new one: sending started (and completed), length. */
uint32_t EcatFrameLoggerStartSendingFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot, uint8_t cyclic);
/* Send result, adapter used, time completed. */
uint32_t EcatFrameLoggerDoneSendingFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot);
/* The slot's entry is finished and names a new entry, which the slot uses
 * from now on: sending started, length. */
uint32_t EcatFrameLoggerStartSendingRedundancyFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot,
                                                    uint8_t cyclic);
/* Time received, adapter of the answer, received length. */
uint32_t EcatFrameLoggerReceivedFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot);
/* Frame result and parsing duration. */
uint32_t EcatFrameLoggerDoneParsingFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot, uint64_t parsingNs);
/* The entry can be fetched (busy byte cleared). */
uint32_t EcatFrameLoggerDoneLoggingFrame(EcatFrameLogger* logger, struct EcatSendQueueSlot* slot);

/* ---- Data logger ---- */

/* Starts recording into buffer (size bytes, at least one record): 0x8015
 * null scheduler or buffer, 0x8002 a size below 1528, 0x803F already
 * running. masterTime: time stamps in master time (else host time). */
uint32_t EcatSendSchedulerStartDataLogging(struct EcatSendScheduler* scheduler, uint8_t* buffer, uint32_t size,
                                           uint8_t masterTime);
/* One frame's record (sent 1: as sent, 0: as received); 0x9052 while the
 * data logger does not run. A record that would not fit before the buffer's
 * end goes to offset 0; a written record two places ahead (or at 0) means
 * the consumer lags: "Data logger: buffer overflow detected." once per
 * start, and that record is taken over. */
uint32_t EcatSendSchedulerDataLogging(struct EcatSendScheduler* scheduler, const uint8_t* frame, uint16_t length,
                                      uint16_t adapter, uint8_t sent);
/* 0x8015 null, 0x8002 not running; else stops and returns once no record is
 * being filled any more: the buffer is the client's again. */
uint32_t EcatSendSchedulerStopDataLogging(struct EcatSendScheduler* scheduler);
/* *flag := the running flag (no lock); 0, or 0x8015. */
uint32_t EcatSendSchedulerIsDataLoggingStarted(struct EcatSendScheduler* scheduler, uint8_t* flag);

/* The master's forwards to its scheduler's data logger; 0x8015 null. */
uint32_t EcatMasterStartDatalogging(struct EcatMaster* master, uint8_t* buffer, uint32_t size, uint8_t masterTime);
uint32_t EcatMasterStopDatalogging(struct EcatMaster* master);
uint32_t EcatMasterIsDataloggingStarted(struct EcatMaster* master, uint8_t* flag);

#ifdef __cplusplus
}
static_assert(sizeof(EcatFrameLogEntry) == ECAT_FRAME_LOGGER_ENTRY_SIZE, "ring entry");
#endif

#endif
