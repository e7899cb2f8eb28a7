/* A slave's object-dictionary cache as learnt over CoE SDO information: one
 * EcatSlaveOD per slave and list type (shared, reference counted), one
 * EcatSlaveODObjectDesc per described object and one EcatSlaveODEntryDesc
 * per described subindex, with the complete-access buffers of an object
 * laid out bit for bit. Used by the master's CoE block (which fills the
 * records when answers complete, on the mailbox thread), by the master-level
 * object-dictionary calls and by every library that reads the records the
 * master hands out, so the description records are packed and their 32-bit
 * layout is fixed here.
 *
 * Records are written under the owning slave's mailbox lock and read by
 * clients after the completion event of the request that filled them; a
 * record handed out is never freed before the cache record itself. */
#ifndef ECATMQEL_ECAT_SLAVEOD_H
#define ECATMQEL_ECAT_SLAVEOD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bit offset of an entry not laid out in a complete-access buffer. */
#define ECAT_OD_NO_OFFSET 0xFFFFFFFFu
/* Value-info flags of an entry: bits 0-1 as received, then what is held. */
#define ECAT_OD_VALUEINFO_RECEIVED 0x03u
#define ECAT_OD_VALUEINFO_UNIT 0x08u
#define ECAT_OD_VALUEINFO_DEFAULT 0x10u
#define ECAT_OD_VALUEINFO_MINIMUM 0x20u
#define ECAT_OD_VALUEINFO_MAXIMUM 0x40u
/* Object access: readable in PreOp, SafeOp, Op; writable in the same. */
#define ECAT_OD_ACCESS_READ 0x07u
#define ECAT_OD_ACCESS_WRITE 0x38u

#pragma pack(push, 1)
typedef struct EcatSlaveODEntryDesc {
  char* name;            /* owned, zero-terminated; null until described */
  uint8_t valueInfo;     /* ECAT_OD_VALUEINFO_* */
  uint16_t dataType;
  uint16_t bitLength;
  uint16_t access;       /* ECAT_OD_ACCESS_* */
  uint16_t unitType16;   /* low half of unitType */
  uint8_t* defaultValue; /* owned, ceil(bitLength / 8) bytes, when flagged */
  uint8_t* minimum;
  uint8_t* maximum;
  uint32_t uploadBitOffset;   /* ECAT_OD_NO_OFFSET until laid out */
  uint32_t downloadBitOffset;
  uint32_t unitType;
} EcatSlaveODEntryDesc;

typedef struct EcatSlaveODObjectDesc {
  uint8_t maxSubIndex;
  uint8_t objectCode;
  char* name;            /* owned; null until described */
  uint16_t entryCount;   /* maxSubIndex + 1 once the entries are made */
  EcatSlaveODEntryDesc** entries; /* by subindex, null until asked for */
  uint16_t uploadSize;   /* complete-access upload buffer, bytes */
  uint8_t* upload;       /* allocated uploadSize + 2 */
  uint16_t downloadSize;
  uint8_t* download;
  uint8_t caEntryCount;  /* subindex 0 as read before complete access */
} EcatSlaveODObjectDesc;
#pragma pack(pop)

typedef struct EcatSlaveOD {
  uint16_t slaveIndex;
  uint16_t listType;     /* the key of the cache */
  uint16_t* indexes;     /* owned object index list */
  uint16_t count;
  uint8_t references;    /* 1 at creation */
  EcatSlaveODObjectDesc** descriptions; /* parallel to indexes, null until asked */
  /* Descriptions of indexes a later object list no longer holds: clients
   * may still hold them, so they live until the record is destroyed. */
  EcatSlaveODObjectDesc** retired;
  uint16_t retiredCount;
} EcatSlaveOD;

struct EcatSyncEvent;

/* An SDO-information request of a client: laid out as EcatCoEObject (type,
 * time-out, state, result and event in the same places), with the cache,
 * the object index, the subindex and the value info asked for in place of
 * index, subindex, length, data and buffer size. The record must live until
 * it is confirmed (state 4, result, then the event). */
#pragma pack(push, 1)
typedef struct EcatCoEInfoObject {
  uint16_t slaveIndex;
  uint16_t index;        /* 32, 64: the object */
  uint8_t subIndex;      /* 64: the entry */
  uint8_t type;          /* 16 object list, 32 object description, 64 entry description */
  EcatSlaveOD* od;       /* 16: the cache whose list is read (its list type is asked for) */
  void* description;     /* 32: EcatSlaveODObjectDesc**, 64: EcatSlaveODEntryDesc**; receives the record */
  uint32_t valueInfo;    /* 64: value-info flags asked for (low byte) */
  uint32_t timeoutMs;    /* 0: 1000 */
  uint8_t state;         /* 4 once completed */
  uint32_t result;
  struct EcatSyncEvent* event; /* set when completed; may be null */
} EcatCoEInfoObject;
#pragma pack(pop)

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define ECAT_OD_ASSERT static_assert
#else
#define ECAT_OD_ASSERT _Static_assert
#endif
ECAT_OD_ASSERT(sizeof(EcatSlaveODEntryDesc) == 37, "EcatSlaveODEntryDesc is 37 bytes on the 32-bit build");
ECAT_OD_ASSERT(offsetof(EcatSlaveODEntryDesc, valueInfo) == 4 && offsetof(EcatSlaveODEntryDesc, dataType) == 5 &&
                   offsetof(EcatSlaveODEntryDesc, bitLength) == 7 && offsetof(EcatSlaveODEntryDesc, access) == 9 &&
                   offsetof(EcatSlaveODEntryDesc, unitType16) == 11 &&
                   offsetof(EcatSlaveODEntryDesc, defaultValue) == 13 &&
                   offsetof(EcatSlaveODEntryDesc, minimum) == 17 && offsetof(EcatSlaveODEntryDesc, maximum) == 21 &&
                   offsetof(EcatSlaveODEntryDesc, uploadBitOffset) == 25 &&
                   offsetof(EcatSlaveODEntryDesc, downloadBitOffset) == 29 &&
                   offsetof(EcatSlaveODEntryDesc, unitType) == 33,
               "EcatSlaveODEntryDesc fields follow each other without a gap");
ECAT_OD_ASSERT(sizeof(EcatSlaveODObjectDesc) == 25, "EcatSlaveODObjectDesc is 25 bytes on the 32-bit build");
ECAT_OD_ASSERT(offsetof(EcatSlaveODObjectDesc, name) == 2 && offsetof(EcatSlaveODObjectDesc, entryCount) == 6 &&
                   offsetof(EcatSlaveODObjectDesc, entries) == 8 &&
                   offsetof(EcatSlaveODObjectDesc, uploadSize) == 12 &&
                   offsetof(EcatSlaveODObjectDesc, upload) == 14 &&
                   offsetof(EcatSlaveODObjectDesc, downloadSize) == 18 &&
                   offsetof(EcatSlaveODObjectDesc, download) == 20 &&
                   offsetof(EcatSlaveODObjectDesc, caEntryCount) == 24,
               "EcatSlaveODObjectDesc fields follow each other without a gap");
ECAT_OD_ASSERT(sizeof(EcatSlaveOD) == 24 && offsetof(EcatSlaveOD, indexes) == 4 &&
                   offsetof(EcatSlaveOD, count) == 8 && offsetof(EcatSlaveOD, references) == 10 &&
                   offsetof(EcatSlaveOD, descriptions) == 12 && offsetof(EcatSlaveOD, retired) == 16 &&
                   offsetof(EcatSlaveOD, retiredCount) == 20,
               "EcatSlaveOD is 24 bytes on the 32-bit build");
ECAT_OD_ASSERT(sizeof(EcatCoEInfoObject) == 31 && offsetof(EcatCoEInfoObject, type) == 5 &&
                   offsetof(EcatCoEInfoObject, od) == 6 && offsetof(EcatCoEInfoObject, description) == 10 &&
                   offsetof(EcatCoEInfoObject, valueInfo) == 14 && offsetof(EcatCoEInfoObject, timeoutMs) == 18 &&
                   offsetof(EcatCoEInfoObject, state) == 22 && offsetof(EcatCoEInfoObject, result) == 23 &&
                   offsetof(EcatCoEInfoObject, event) == 27,
               "EcatCoEInfoObject is 31 bytes on the 32-bit build, laid out as EcatCoEObject");
#undef ECAT_OD_ASSERT
#endif

#ifdef __cplusplus
}
#endif

#endif
