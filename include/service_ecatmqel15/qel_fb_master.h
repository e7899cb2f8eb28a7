/* The master control blocks of the fieldbus service plug-in for master
 * interface 1.5: a PLC-style caller (or the motion proxy server) runs the
 * master's life cycle one step per run call instead of one blocking call.
 * Edge-triggered (rising Execute starts, Execute low after the end clears).
 *
 * QelFbEcatmqel15Create: creates a master, connects it (the adapter named,
 * else the one at the adapter index of the built-in driver's list) and
 * publishes a service around a new process-image interface, whose wait it
 * installs as the cycle's. Progress goes to the system log. ErrorID:
 * 23 a master call failed (0x30002026 {32-byte call, u32 result}; a refused
 * connect posts 0x30002033 {64-byte adapter name, u32 result} instead);
 * 54 no adapter at the index; 9 the cycle refused the wait; else the
 * QelEcatmqel15CreateService result. A failure gives back what was made.
 *
 * QelFbEcatmqel15SetUp: loads the ENI file under a file reference into the
 * service's running master and brings it back to Operational: Init, stop,
 * the file in 1024-byte pieces (at most 10,240 bytes per run), the service's
 * CRC text checked, the interface resized, the cycle started (the mailbox
 * period twice the cycle time, at least 5000 us), Operational within 100 s.
 * State changes post 0x60002002 {u8 before, u8 now, 2 bytes}. ErrorID:
 * 36 no service (0x30002034 {u32 id, 32-byte "QelEcatmqel15Service"});
 * 35 no file (0x30002034 with "QelFile"), an empty file, or a load that
 * failed with 0x8006; 37 cycle time 0 or refused (0x8040); 2 no memory
 * (0x8001); 8 the service's CRC text differs from the master's; 23 other
 * master failures or no Operational in time. A failed load posts
 * 0x30002035 {u32 offset, u32 length, u32 result, u32 file CRC-32, u32
 * file size}.
 *
 * QelFbEcatmqel15Release: requests Init every run until it is reached
 * (0x8007, not configured, counts as Init), stops and disconnects the
 * master, destroys the service, swaps the cycle's wait for a 100 ms sleep
 * from inside the cycle's own wait, and once the cycle took it releases the
 * interface and frees the master; the handle is cleared. ErrorID: 36 no
 * service; 23 the state cannot be read; the destroy's result. A block
 * released while its swap is pending installs the sleep itself.
 *
 * Threads: see motion_engine/axo_fb.h. Release may run on the cycle's own
 * thread (each step applies at once) or on another one (the cycle's wait on
 * a stopped master ends within QEL_ECATMQEL15_SYNC_WAIT_BOUND_NS). */
#ifndef SERVICE_ECATMQEL15_QEL_FB_MASTER_H
#define SERVICE_ECATMQEL15_QEL_FB_MASTER_H

#include <stddef.h>
#include <stdint.h>

#include "service_ecatmqel15/qel_binding.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

typedef struct QelFbEcatmqel15Create {
  uint32_t handle;                /* 0: out, registry id of the service */
  uint8_t Execute;                /* 4 */
  char adapterName[64];           /* 5: empty: by index; need not be terminated */
  uint8_t Done;                   /* 69 */
  uint8_t Busy;                   /* 70 */
  uint8_t Error;                  /* 71 */
  uint32_t ErrorID;               /* 72 */
  uint32_t reserved;              /* 76: not read */
  char serviceName[64];           /* 80: empty: "ECATMQEL15" */
  char masterName[128];           /* 144 */
  char eniCrc[128];               /* 272 */
  uint32_t autoRecoveryTimeoutMs; /* 400 */
  uint32_t cycleTimeUs;           /* 404 */
  uint32_t subCycleTimeUs;        /* 408 */
  uint32_t adapterIndex;          /* 412 */
  uint32_t carried;               /* 416: copied into the service record's word at 340 */
  uint32_t sdoTimeoutMs;          /* 420 */
  void (*Run)(struct QelFbEcatmqel15Create* self); /* 424 */
} QelFbEcatmqel15Create;

typedef struct QelFbEcatmqel15SetUp {
  uint32_t handle;       /* 0: registry id of the service */
  uint8_t Execute;       /* 4 */
  uint32_t eniFile;      /* 8: file reference */
  uint32_t cycleTimeUs;  /* 12 */
  uint8_t Done;          /* 16 */
  uint8_t Busy;          /* 17 */
  uint8_t Error;         /* 18 */
  uint32_t ErrorID;      /* 20 */
  void (*Run)(struct QelFbEcatmqel15SetUp* self); /* 24 */
} QelFbEcatmqel15SetUp;

typedef struct QelFbEcatmqel15Release {
  uint32_t handle;   /* 0: registry id of the service; cleared when done */
  uint8_t Execute;   /* 4 */
  uint8_t Done;      /* 5 */
  uint8_t Busy;      /* 6 */
  uint8_t Error;     /* 7 */
  uint32_t ErrorID;  /* 8 */
  void (*Run)(struct QelFbEcatmqel15Release* self); /* 12 */
} QelFbEcatmqel15Release;

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(QelFbEcatmqel15Create, adapterName) == 5 && offsetof(QelFbEcatmqel15Create, Done) == 69 &&
                  offsetof(QelFbEcatmqel15Create, ErrorID) == 72 &&
                  offsetof(QelFbEcatmqel15Create, serviceName) == 80 &&
                  offsetof(QelFbEcatmqel15Create, masterName) == 144 &&
                  offsetof(QelFbEcatmqel15Create, eniCrc) == 272 &&
                  offsetof(QelFbEcatmqel15Create, autoRecoveryTimeoutMs) == 400 &&
                  offsetof(QelFbEcatmqel15Create, sdoTimeoutMs) == 420 &&
                  offsetof(QelFbEcatmqel15Create, Run) == 424 && sizeof(QelFbEcatmqel15Create) == 428,
              "the master-create block's record on the target");
static_assert(offsetof(QelFbEcatmqel15SetUp, eniFile) == 8 && offsetof(QelFbEcatmqel15SetUp, Done) == 16 &&
                  offsetof(QelFbEcatmqel15SetUp, ErrorID) == 20 && offsetof(QelFbEcatmqel15SetUp, Run) == 24 &&
                  sizeof(QelFbEcatmqel15SetUp) == 28,
              "the set-up block's record on the target");
static_assert(offsetof(QelFbEcatmqel15Release, Done) == 5 && offsetof(QelFbEcatmqel15Release, ErrorID) == 8 &&
                  offsetof(QelFbEcatmqel15Release, Run) == 12 && sizeof(QelFbEcatmqel15Release) == 16,
              "the master-release block's record on the target");
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A new block in *out: 0; 1 a null argument; 2 no memory. */
QEL15_API uint32_t QelFbEcatmqel15CreateCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15Create** out);
QEL15_API uint32_t QelFbEcatmqel15SetUpCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15SetUp** out);
QEL15_API uint32_t QelFbEcatmqel15ReleaseCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15Release** out);
/* Deletes the block; null does nothing. */
QEL15_API void QelFbEcatmqel15CreateRelease(QelFbEcatmqel15Create* record);
QEL15_API void QelFbEcatmqel15SetUpRelease(QelFbEcatmqel15SetUp* record);
QEL15_API void QelFbEcatmqel15ReleaseRelease(QelFbEcatmqel15Release* record);

#ifdef __cplusplus
}
#endif

#endif
