/* The send scheduler of a master, as far as the master record's lifecycle
 * and the adapter binding use it: its two send queues with their locks
 * ("ECAT_CYCLIC_QUEUE", "ECAT_ACYCLIC_QUEUE", taken in that order after every
 * lock of the master but the process image's), the attachment to the driver
 * (the receive callback) and the cleaning of its data. Frame numbering,
 * queues, prepared frames and waits come with the scheduler itself.
 *
 * Users: the master record (create, connect, disconnect, clear, destroy) and
 * everything that sends frames. */
#ifndef ECAT_SRC_IMPL_ECATSENDSCHEDULER_H
#define ECAT_SRC_IMPL_ECATSENDSCHEDULER_H

#include <stdint.h>

#include "src_impl/ecatmaster_impl/ecatmaster.h"

#define ECAT_SCHEDULER_MAX_FRAME_SIZE 1514u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatSendQueue {
  uint8_t kind;       /* 1 cyclic, 0 acyclic */
  uint32_t recvTimeout; /* in cycles */
  EcatCriticalSection* lock;
} EcatSendQueue;

typedef struct EcatSendScheduler {
  EcatMaster* master;
  EcatSendQueue cyclicQueue;  /* "ECAT_CYCLIC_QUEUE" */
  EcatSendQueue acyclicQueue; /* "ECAT_ACYCLIC_QUEUE" */
  uint16_t maxFrameSize;
  uint8_t callbackInstalled; /* the driver calls EcatSendSchedulerDrvRecvCallback */
} EcatSendScheduler;

/* A scheduler of master with both queue locks, receive time-outs 2 (cyclic)
 * and 4 (acyclic) cycles and a maximum frame size of 1514. 0x8015 null out,
 * 0x8001 when the record or a lock cannot be made (nothing kept). */
uint32_t EcatSendSchedulerCreate(EcatMaster* master, EcatSendScheduler** scheduler);
/* Deletes the locks and frees the record. Null is ignored. */
void EcatSendSchedulerDestroy(EcatSendScheduler* scheduler);
/* Installs the receive callback through the master's driver table and notes
 * it; returns the driver's result (0x8008 without a table). */
uint32_t EcatSendSchedulerAttach(EcatSendScheduler* scheduler, EcatMaster* master);
/* Removes the callback from the driver (when one was installed). */
void EcatSendSchedulerDetach(EcatSendScheduler* scheduler);
/* Forgets the configuration's data: maximum frame size back to 1514. Takes
 * the queue locks. */
void EcatSendSchedulerCleanData(EcatSendScheduler* scheduler);
/* The driver's receive callback (user: the scheduler). */
void EcatSendSchedulerDrvRecvCallback(void* scheduler, uint8_t* frame, uint16_t length, uint16_t channel);

#ifdef __cplusplus
}
#endif

#endif
