/* The status blocks of the fieldbus service plug-in for master interface
 * 1.5: level-triggered reports of a service's master to a PLC-style caller.
 * Every run while Enable is high asks the master once; the master is looked
 * up again whenever the handle input changes, and forgotten when Enable
 * falls (outputs cleared then, the bus status byte but for bit 7).
 *
 * ErrorID: 36 no service of this plug-in (or no master) at the handle;
 * 23 the master call failed (the statistics block gives the master's own
 * result instead). A failed master-state read posts 0x30002026 {32-byte
 * "QELGetMasterState", u32 result}.
 *
 * Threads: see motion_engine/axo_fb.h. */
#ifndef SERVICE_ECATMQEL15_QEL_FB_STATUS_H
#define SERVICE_ECATMQEL15_QEL_FB_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include "service_ecatmqel15/qel_binding.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

typedef struct QelFbEcatmqel15GetBusStatus {
  uint32_t handle;   /* 0: registry id of the service */
  uint8_t Enable;    /* 4 */
  uint8_t Valid;     /* 5 */
  uint8_t Busy;      /* 6 */
  uint8_t Error;     /* 7 */
  uint32_t ErrorID;  /* 8 */
  uint8_t status;    /* 12: bit 0 read, bit 1 the master's bit 0, bit 7 the caller's */
  void (*Run)(struct QelFbEcatmqel15GetBusStatus* self); /* 16 */
} QelFbEcatmqel15GetBusStatus;

typedef struct QelFbEcatmqel15ReadStatistics {
  uint32_t handle;         /* 0 */
  uint8_t Enable;          /* 4 */
  uint8_t Valid;           /* 5 */
  uint8_t Busy;            /* 6 */
  uint8_t Error;           /* 7 */
  uint32_t ErrorID;        /* 8 */
  /* 12: RT period average, shortest, longest; the first three trace
   * counters; the answer delay */
  uint32_t statistics[7];
  void (*Run)(struct QelFbEcatmqel15ReadStatistics* self); /* 40 */
} QelFbEcatmqel15ReadStatistics;

typedef struct QelFbEcatmqel15ReadStatus {
  uint32_t handle;   /* 0 */
  uint8_t Enable;    /* 4 */
  uint8_t Valid;     /* 5 */
  uint8_t Busy;      /* 6 */
  uint8_t Error;     /* 7 */
  uint32_t ErrorID;  /* 8 */
  /* 12: not configured, Bootstrap, Init, Pre-Operational, Safe-Operational,
   * Operational */
  uint8_t flags[6];
  void (*Run)(struct QelFbEcatmqel15ReadStatus* self); /* 20 */
} QelFbEcatmqel15ReadStatus;

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(QelFbEcatmqel15GetBusStatus, status) == 12 && offsetof(QelFbEcatmqel15GetBusStatus, Run) == 16 &&
                  sizeof(QelFbEcatmqel15GetBusStatus) == 20,
              "the bus status block's record on the target");
static_assert(offsetof(QelFbEcatmqel15ReadStatistics, statistics) == 12 &&
                  offsetof(QelFbEcatmqel15ReadStatistics, Run) == 40 && sizeof(QelFbEcatmqel15ReadStatistics) == 44,
              "the statistics block's record on the target");
static_assert(offsetof(QelFbEcatmqel15ReadStatus, flags) == 12 && offsetof(QelFbEcatmqel15ReadStatus, Run) == 20 &&
                  sizeof(QelFbEcatmqel15ReadStatus) == 24,
              "the status block's record on the target");
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A new block in *out: 0; 1 a null argument; 2 no memory. */
QEL15_API uint32_t QelFbEcatmqel15GetBusStatusCreate(QelRefRegistryEntity* registry,
                                                     QelFbEcatmqel15GetBusStatus** out);
QEL15_API uint32_t QelFbEcatmqel15ReadStatisticsCreate(QelRefRegistryEntity* registry,
                                                       QelFbEcatmqel15ReadStatistics** out);
QEL15_API uint32_t QelFbEcatmqel15ReadStatusCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15ReadStatus** out);
/* Deletes the block; null does nothing. */
QEL15_API void QelFbEcatmqel15GetBusStatusRelease(QelFbEcatmqel15GetBusStatus* record);
QEL15_API void QelFbEcatmqel15ReadStatisticsRelease(QelFbEcatmqel15ReadStatistics* record);
QEL15_API void QelFbEcatmqel15ReadStatusRelease(QelFbEcatmqel15ReadStatus* record);

#ifdef __cplusplus
}
#endif

#endif
