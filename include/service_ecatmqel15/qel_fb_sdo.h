/* The SDO function blocks of the fieldbus service plug-in for master
 * interface 1.5: a PLC-style caller writes or reads one CoE object (at most
 * 8 bytes) of a slave through any fieldbus service in the registry, without
 * blocking its cycle. Edge-triggered: a rising edge of Execute looks the
 * service up and asks it for an SDO record; every run then runs the record
 * once (Busy while it runs, then Done or Error); the record is given back
 * once Execute is low after completion, or when the block is released.
 * Lowering Execute while Busy does not stop the transfer.
 *
 * ErrorID (QelEcatmqel15Result): 3 no fieldbus service at the id, 4 the
 * service has no SDO entry, 7 a write size outside 1 to 8 (no record is
 * made), 5 the service refused the record (bad ident, unknown slave, no
 * memory), 6 the transfer failed (abort, time-out, refused submission).
 *
 * Threads: see motion_engine/axo_fb.h; the run entry never blocks. */
#ifndef SERVICE_ECATMQEL15_QEL_FB_SDO_H
#define SERVICE_ECATMQEL15_QEL_FB_SDO_H

#include <stddef.h>
#include <stdint.h>

#include "service_ecatmqel15/qel_binding.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

typedef struct QelFbWriteSdo {
  uint32_t service;  /* 0: registry id of a fieldbus service */
  uint8_t Execute;   /* 4 */
  char ident[128];   /* 5: the SDO ident, NUL-terminated (cut at 127 characters) */
  uint8_t data[8];   /* 133 */
  uint32_t size;     /* 144: 1 to 8 */
  uint8_t Done;      /* 148 */
  uint8_t Busy;      /* 149 */
  uint8_t Error;     /* 150 */
  uint32_t ErrorID;  /* 152 */
  void (*Run)(struct QelFbWriteSdo* self); /* 156 */
} QelFbWriteSdo;

typedef struct QelFbReadSdo {
  uint32_t service;  /* 0 */
  uint8_t Execute;   /* 4 */
  char ident[128];   /* 5 */
  uint8_t Done;      /* 133 */
  uint8_t Busy;      /* 134 */
  uint8_t Error;     /* 135 */
  uint32_t ErrorID;  /* 136 */
  uint8_t data[8];   /* 140: bytes read */
  uint32_t size;     /* 148: bytes read */
  void (*Run)(struct QelFbReadSdo* self); /* 152 */
} QelFbReadSdo;

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(QelFbWriteSdo, data) == 133 && offsetof(QelFbWriteSdo, size) == 144 &&
                  offsetof(QelFbWriteSdo, ErrorID) == 152 && offsetof(QelFbWriteSdo, Run) == 156 &&
                  sizeof(QelFbWriteSdo) == 160,
              "the write block's record on the target");
static_assert(offsetof(QelFbReadSdo, Done) == 133 && offsetof(QelFbReadSdo, ErrorID) == 136 &&
                  offsetof(QelFbReadSdo, data) == 140 && offsetof(QelFbReadSdo, size) == 148 &&
                  offsetof(QelFbReadSdo, Run) == 152 && sizeof(QelFbReadSdo) == 156,
              "the read block's record on the target");
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A new block in *out: 0; 1 a null argument; 2 no memory. */
QEL15_API uint32_t QelFbWriteSdoCreate(QelRefRegistryEntity* registry, QelFbWriteSdo** out);
QEL15_API uint32_t QelFbReadSdoCreate(QelRefRegistryEntity* registry, QelFbReadSdo** out);
/* Gives a held record back and deletes the block; null does nothing. */
QEL15_API void QelFbWriteSdoRelease(QelFbWriteSdo* record);
QEL15_API void QelFbReadSdoRelease(QelFbReadSdo* record);

#ifdef __cplusplus
}
#endif

#endif
