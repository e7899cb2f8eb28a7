/* The process-image blocks of the fieldbus service plug-in for master
 * interface 1.5: raw bit access of a PLC-style caller to the images of a
 * service found in the registry by its id. Level-triggered: every run while
 * Enable is high does one read or one step of a write; the first run after
 * creation or a fall of Enable binds the service.
 *
 * Reads take the service's input front buffer; writes go as requests
 * through the service's request queue and are put into the output image by
 * the next cycle (Busy until then, then Done).
 *
 * ErrorID (QelEcatmqel15Result): 3 no service of this plug-in at the id,
 * 7 a bit size outside 1 to 1024 (1 to 32 for the 32-bit blocks), 8 a range
 * beyond the image, 9 the handle changed while enabled (until Enable falls),
 * 10 the read found no buffer or the cycle refused the write, 19 the
 * request queue was full (nothing queued; the next run tries again).
 *
 * A write whose inputs equal those of the last request the cycle answered
 * as done reports Done without queuing; after a failure the same inputs are
 * queued again. A queued request stays the block's until the cycle answered
 * it: a block disabled meanwhile waits (Busy) before it queues anew, and
 * Release waits a bounded time for the answer (a request never answered in
 * that time is left allocated rather than freed under the cycle).
 *
 * Threads: see motion_engine/axo_fb.h; blocks may run on any thread, the
 * run entry never blocks. */
#ifndef SERVICE_ECATMQEL15_QEL_FB_PI_H
#define SERVICE_ECATMQEL15_QEL_FB_PI_H

#include <stddef.h>
#include <stdint.h>

#include "service_ecatmqel15/qel_binding.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

typedef struct QelFbReadPiBlob {
  uint32_t handle;     /* 0: registry id of the service */
  uint8_t Enable;      /* 4 */
  uint16_t bitOffset;  /* 6: in the input image */
  uint16_t bitSize;    /* 8: 1 to 1024 */
  uint8_t Valid;       /* 10 */
  uint8_t Busy;        /* 11 */
  uint8_t Error;       /* 12 */
  uint32_t ErrorID;    /* 16 */
  uint8_t data[128];   /* 20: the bits read, from bit 0; later bytes kept */
  void (*Run)(struct QelFbReadPiBlob* self); /* 148 */
} QelFbReadPiBlob;

typedef struct QelFbReadPi {
  uint32_t handle;     /* 0 */
  uint8_t Enable;      /* 4 */
  uint16_t bitOffset;  /* 6 */
  uint16_t bitSize;    /* 8: 1 to 32 */
  uint8_t Valid;       /* 10 */
  uint8_t Busy;        /* 11 */
  uint8_t Error;       /* 12 */
  uint32_t ErrorID;    /* 16 */
  uint32_t value;      /* 20: the bits read, little-endian */
  void (*Run)(struct QelFbReadPi* self); /* 24 */
} QelFbReadPi;

typedef struct QelFbWritePiBlob {
  uint32_t handle;     /* 0 */
  uint8_t Enable;      /* 4 */
  uint16_t bitOffset;  /* 6: in the output image */
  uint16_t bitSize;    /* 8: 1 to 1024 */
  uint8_t data[128];   /* 10: the bits to write, from bit 0 */
  uint8_t Done;        /* 138 */
  uint8_t Busy;        /* 139 */
  uint8_t Error;       /* 140 */
  uint32_t ErrorID;    /* 144 */
  void (*Run)(struct QelFbWritePiBlob* self); /* 148 */
} QelFbWritePiBlob;

typedef struct QelFbWritePi {
  uint32_t handle;     /* 0 */
  uint8_t Enable;      /* 4 */
  uint16_t bitOffset;  /* 6 */
  uint16_t bitSize;    /* 8: 1 to 32 */
  uint32_t value;      /* 12: little-endian */
  uint32_t reserved;   /* 16: not read */
  uint8_t Done;        /* 20 */
  uint8_t Busy;        /* 21 */
  uint8_t Error;       /* 22 */
  uint32_t ErrorID;    /* 24 */
  void (*Run)(struct QelFbWritePi* self); /* 28 */
} QelFbWritePi;

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(QelFbReadPiBlob, ErrorID) == 16 && offsetof(QelFbReadPiBlob, data) == 20 &&
                  offsetof(QelFbReadPiBlob, Run) == 148 && sizeof(QelFbReadPiBlob) == 152,
              "the blob read block's record on the target");
static_assert(offsetof(QelFbReadPi, value) == 20 && offsetof(QelFbReadPi, Run) == 24 && sizeof(QelFbReadPi) == 28,
              "the read block's record on the target");
static_assert(offsetof(QelFbWritePiBlob, data) == 10 && offsetof(QelFbWritePiBlob, Done) == 138 &&
                  offsetof(QelFbWritePiBlob, ErrorID) == 144 && offsetof(QelFbWritePiBlob, Run) == 148 &&
                  sizeof(QelFbWritePiBlob) == 152,
              "the blob write block's record on the target");
static_assert(offsetof(QelFbWritePi, value) == 12 && offsetof(QelFbWritePi, Done) == 20 &&
                  offsetof(QelFbWritePi, ErrorID) == 24 && offsetof(QelFbWritePi, Run) == 28 &&
                  sizeof(QelFbWritePi) == 32,
              "the write block's record on the target");
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A new block in *out: 0; 1 a null argument; 2 no memory. */
QEL15_API uint32_t QelFbReadPiBlobCreate(QelRefRegistryEntity* registry, QelFbReadPiBlob** out);
QEL15_API uint32_t QelFbReadPiCreate(QelRefRegistryEntity* registry, QelFbReadPi** out);
QEL15_API uint32_t QelFbWritePiBlobCreate(QelRefRegistryEntity* registry, QelFbWritePiBlob** out);
QEL15_API uint32_t QelFbWritePiCreate(QelRefRegistryEntity* registry, QelFbWritePi** out);
/* Deletes the block; null does nothing. */
QEL15_API void QelFbReadPiBlobRelease(QelFbReadPiBlob* record);
QEL15_API void QelFbReadPiRelease(QelFbReadPi* record);
QEL15_API void QelFbWritePiBlobRelease(QelFbWritePiBlob* record);
QEL15_API void QelFbWritePiRelease(QelFbWritePi* record);

#ifdef __cplusplus
}
#endif

#endif
