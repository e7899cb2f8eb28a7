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
 * The slave diagnosis block is level-triggered like them: 0x8007 (not
 * configured) from the master counts as success; other failures post
 * 0x30002026 {"QELGetSlaveDiagnosticStates", result} and give 23. OnDisable
 * also clears its slave position.
 *
 * The device blocks are edge-triggered: everything happens at the rising
 * edge of Execute. Source 0 asks the bus, 1 the ENI. ErrorID: 7 no service
 * of this plug-in (or no master) at the handle; 8 another source; 3 the bus
 * count, 4 the bus identity, 5 the ENI count, 6 the ENI identity failed.
 * The word after Execute is kept for the caller; no step reads it.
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

typedef struct QelFbEcatmqel15GetSlaveDiagnosticState {
  uint32_t handle;        /* 0 */
  uint8_t Enable;         /* 4 */
  uint16_t slave;         /* 6: configuration index of the slave */
  uint8_t Valid;          /* 8 */
  uint8_t Busy;           /* 9 */
  uint8_t Error;          /* 10 */
  uint32_t ErrorID;       /* 12 */
  uint32_t masterBits;    /* 16: the master's diagnosis word */
  uint32_t slaveBits;     /* 20: the slave's state flags */
  uint32_t vendorId;      /* 24: identity found on the bus */
  uint32_t productCode;   /* 28 */
  uint32_t revision;      /* 32 */
  uint32_t serialNumber;  /* 36 */
  void (*Run)(struct QelFbEcatmqel15GetSlaveDiagnosticState* self); /* 40 */
} QelFbEcatmqel15GetSlaveDiagnosticState;

/* Sources of the device blocks. */
#define QEL_FB_DEV_SOURCE_BUS 0u
#define QEL_FB_DEV_SOURCE_ENI 1u

typedef struct QelFbGetDevCount {
  uint32_t handle;   /* 0 */
  uint8_t Execute;   /* 4 */
  uint32_t reserved; /* 8: the caller's, never read */
  uint32_t source;   /* 12 */
  uint32_t count;    /* 16 */
  uint8_t Done;      /* 20 */
  uint8_t Busy;      /* 21 */
  uint8_t Error;     /* 22 */
  uint32_t ErrorID;  /* 24 */
  void (*Run)(struct QelFbGetDevCount* self); /* 28 */
} QelFbGetDevCount;

typedef struct QelFbGetDevInfo {
  uint32_t handle;       /* 0 */
  uint8_t Execute;       /* 4 */
  uint32_t reserved;     /* 8: the caller's, never read */
  uint32_t position;     /* 12 */
  uint32_t source;       /* 16 */
  uint32_t vendorId;     /* 20 */
  uint32_t productCode;  /* 24 */
  uint32_t revision;     /* 28 */
  uint8_t Done;          /* 32 */
  uint8_t Busy;          /* 33 */
  uint8_t Error;         /* 34 */
  uint32_t ErrorID;      /* 36 */
  void (*Run)(struct QelFbGetDevInfo* self); /* 40 */
} QelFbGetDevInfo;

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(QelFbEcatmqel15GetSlaveDiagnosticState, slave) == 6 &&
                  offsetof(QelFbEcatmqel15GetSlaveDiagnosticState, ErrorID) == 12 &&
                  offsetof(QelFbEcatmqel15GetSlaveDiagnosticState, serialNumber) == 36 &&
                  sizeof(QelFbEcatmqel15GetSlaveDiagnosticState) == 44,
              "the slave diagnosis block's record on the target");
static_assert(offsetof(QelFbGetDevCount, source) == 12 && offsetof(QelFbGetDevCount, Done) == 20 &&
                  offsetof(QelFbGetDevCount, Run) == 28 && sizeof(QelFbGetDevCount) == 32,
              "the device count block's record on the target");
static_assert(offsetof(QelFbGetDevInfo, position) == 12 && offsetof(QelFbGetDevInfo, revision) == 28 &&
                  offsetof(QelFbGetDevInfo, ErrorID) == 36 && sizeof(QelFbGetDevInfo) == 44,
              "the device info block's record on the target");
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
QEL15_API uint32_t QelFbEcatmqel15GetSlaveDiagnosticStateCreate(QelRefRegistryEntity* registry,
                                                                QelFbEcatmqel15GetSlaveDiagnosticState** out);
QEL15_API uint32_t QelFbGetDevCountCreate(QelRefRegistryEntity* registry, QelFbGetDevCount** out);
QEL15_API uint32_t QelFbGetDevInfoCreate(QelRefRegistryEntity* registry, QelFbGetDevInfo** out);
/* Deletes the block; null does nothing. */
QEL15_API void QelFbEcatmqel15GetBusStatusRelease(QelFbEcatmqel15GetBusStatus* record);
QEL15_API void QelFbEcatmqel15ReadStatisticsRelease(QelFbEcatmqel15ReadStatistics* record);
QEL15_API void QelFbEcatmqel15ReadStatusRelease(QelFbEcatmqel15ReadStatus* record);
QEL15_API void QelFbEcatmqel15GetSlaveDiagnosticStateRelease(QelFbEcatmqel15GetSlaveDiagnosticState* record);
QEL15_API void QelFbGetDevCountRelease(QelFbGetDevCount* record);
QEL15_API void QelFbGetDevInfoRelease(QelFbGetDevInfo* record);

#ifdef __cplusplus
}
#endif

#endif
