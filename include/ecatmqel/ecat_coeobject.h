/* The client's SDO request record, shared by every library that queues CoE
 * transfers into a master (the interface's EcatAddCoEObject, the mailbox
 * request handles, the remote-access server, the service plug-ins). Filled
 * by the caller; the master writes state, result, the length and (uploads)
 * the data pointer and then sets the event. Packed: the layout is the same
 * for every library that fills it, 31 bytes on the 32-bit build. */
#ifndef ECATMQEL_ECAT_COEOBJECT_H
#define ECATMQEL_ECAT_COEOBJECT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct EcatSyncEvent;

#pragma pack(push, 1)
typedef struct EcatCoEObject {
  uint16_t slaveIndex;  /* index of the slave in the configuration */
  uint16_t index;       /* object index */
  uint8_t subIndex;     /* 0 or 1 for complete access */
  uint8_t type;         /* 1 download, 2 upload, 5 / 6 complete access; 16, 32, 64 SDO information */
  uint32_t* length;     /* in: bytes to download; out: bytes uploaded or transferred */
  uint8_t* data;        /* download: the data; upload: the caller's buffer, null to get one */
  uint32_t bufferSize;  /* size of the caller's upload buffer */
  uint32_t timeoutMs;   /* 0: 1000 */
  uint8_t state;        /* 4 once completed */
  uint32_t result;      /* master result code of the transfer */
  struct EcatSyncEvent* event; /* set when completed; may be null */
} EcatCoEObject;
#pragma pack(pop)

/* State byte of a completed request. */
#define ECAT_COE_OBJECT_DONE 4u

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define ECAT_COE_ASSERT static_assert
#else
#define ECAT_COE_ASSERT _Static_assert
#endif
ECAT_COE_ASSERT(sizeof(EcatCoEObject) == 31, "EcatCoEObject is 31 bytes on the 32-bit build");
ECAT_COE_ASSERT(offsetof(EcatCoEObject, index) == 2 && offsetof(EcatCoEObject, subIndex) == 4 &&
                    offsetof(EcatCoEObject, type) == 5 && offsetof(EcatCoEObject, length) == 6 &&
                    offsetof(EcatCoEObject, data) == 10 && offsetof(EcatCoEObject, bufferSize) == 14 &&
                    offsetof(EcatCoEObject, timeoutMs) == 18 && offsetof(EcatCoEObject, state) == 22 &&
                    offsetof(EcatCoEObject, result) == 23 && offsetof(EcatCoEObject, event) == 27,
                "EcatCoEObject fields follow each other without a gap");
#undef ECAT_COE_ASSERT
#endif

#ifdef __cplusplus
}
#endif

#endif
