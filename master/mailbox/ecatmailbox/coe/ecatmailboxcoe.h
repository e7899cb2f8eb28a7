/* The CoE block of a slave's mailbox: SDO transfers of the configuration's
 * init commands through the init ring (8 entries, 7 usable), offered to the
 * engine ahead of everything else, their request bodies (expedited, normal
 * and segmented downloads, uploads, complete access), the parsing of the
 * slave's responses and aborts, completion and time-outs. The client ring
 * uses the same bodies.
 *
 * Everything here runs under the owning slave's mailbox lock (the engine
 * holds it around every block operation). Nothing allocates after create:
 * init entries point at their command's data, and init uploads are checked
 * but their data are not kept. */
#ifndef ECAT_MAILBOX_ECATMAILBOXCOE_H
#define ECAT_MAILBOX_ECATMAILBOXCOE_H

#include <stdint.h>

#include "mailbox/ecatmailbox/ecatmailbox.h"

#define ECAT_COE_INIT_RING 8u
/* Request types (EcatCoEObject): download, upload, their complete-access
 * forms, and the SDO-information services. */
#define ECAT_COE_TYPE_DOWNLOAD 1u
#define ECAT_COE_TYPE_UPLOAD 2u
#define ECAT_COE_TYPE_CA_DOWNLOAD 5u
#define ECAT_COE_TYPE_CA_UPLOAD 6u
#define ECAT_COE_TYPE_INFO_LIST 16u
#define ECAT_COE_TYPE_INFO_OBJECT 32u
#define ECAT_COE_TYPE_INFO_ENTRY 64u
/* CoE services (bits 12-15 of the CoE header). */
#define ECAT_COE_SERVICE_EMERGENCY 1u
#define ECAT_COE_SERVICE_SDO_REQUEST 2u
#define ECAT_COE_SERVICE_SDO_RESPONSE 3u
#define ECAT_COE_SERVICE_SDO_INFO 8u
/* Active ring of the priority query. */
#define ECAT_COE_RING_NONE 0u
#define ECAT_COE_RING_INIT 1u
#define ECAT_COE_RING_CLIENT 2u
/* Entry states: to be sent, sent and waiting for the response. */
#define ECAT_COE_ENTRY_TO_SEND 0u
#define ECAT_COE_ENTRY_SENT 1u
/* Bytes done of an upload whose initiate response has not come. */
#define ECAT_COE_UPLOAD_NOT_STARTED 0xFFFFFFFFu
#define ECAT_COE_DEFAULT_TIMEOUT_MS 1000u
/* Event of a slave's abort: (fixed address, subindex | type << 8 | index
 * << 16, abort code). */
#define ECAT_EVENT_COE_ABORT 0x100F0001u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatMailboxCoEEntry {
  uint32_t timeoutMs;
  uint8_t type;
  uint16_t index;
  uint8_t subIndex;
  const uint8_t* data;  /* download data (not owned) */
  uint32_t total;       /* bytes of the whole transfer */
  uint32_t done;        /* bytes confirmed; ECAT_COE_UPLOAD_NOT_STARTED */
  uint32_t sending;     /* data bytes of the message built last */
  uint32_t segment;     /* 0 before the first segment */
  uint8_t priority;     /* 0 init commands, 254 client requests */
  uint32_t deadlineMs;  /* master clock, compared wrap-safe */
  uint8_t state;        /* ECAT_COE_ENTRY_* */
  uint16_t row;         /* init command's row in the mailbox's CoE list */
} EcatMailboxCoEEntry;

typedef struct EcatMailboxCoE {
  EcatMailboxCoEEntry init[ECAT_COE_INIT_RING];
  uint16_t initHead, initTail;
  uint32_t activeRing;  /* ECAT_COE_RING_* */
  EcatErrorTrace* trace;
  EcatMailBox* mailbox;
  uint8_t expedited;    /* mailbox.coe.sdo.expedited.enable */
  uint8_t skipAbort;    /* mailbox.coe.sdo.skipabort */
} EcatMailboxCoE;

/* A zeroed block with the INI defaults (expedited on, no skip), or null. */
EcatMailboxCoE* EcatMailboxCoECreate(void);
void EcatMailboxCoESetOwner(EcatMailboxCoE* block, EcatMailBox* mailbox);
void EcatMailboxCoEDestroy(EcatMailboxCoE* block);

/* An init entry (time-out 1000 when 0, priority 0, deadline now + time-out);
 * data are not copied and must outlive the entry. 0, 0x8001 when the ring
 * is full, 0x8015, 0x8002 an unknown type. */
uint32_t EcatMailBoxCoEAddInitObject(EcatMailboxCoE* block, uint16_t index, uint8_t subIndex, uint8_t type,
                                     uint32_t timeoutMs, uint32_t length, const uint8_t* data, uint16_t row);
/* 1 while the init ring is not empty. */
uint8_t EcatMailBoxCoEIsInitObject(const EcatMailboxCoE* block);
/* Lower is more urgent: mailbox state 3 offers the init head, else (or when
 * not worse) a client head; state 1 the init ring only; else 255. Sets the
 * active ring. */
uint8_t EcatMailboxCoEGetPriority(EcatMailboxCoE* block);
/* The active head's next message body (CoE header first) into body (space
 * bytes): 0 with *flags (write, read), 2 nothing; 0x8002 no room. */
uint32_t EcatMailboxCoEGetNextCommand(EcatMailboxCoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags);
/* One message: header and body, length bytes; flags ECAT_MBX_PARSE_*. 0
 * taken or ignored, 2 no active head, 0x8035 a body under 2 bytes, internal
 * codes 0x90C0.. for responses that do not fit the head (it stays and ends
 * by its time-out). */
uint32_t EcatMailBoxCoEParseTelegram(EcatMailboxCoE* block, const uint8_t* message, uint16_t length, uint8_t flags);
/* Ends the init ring when its head's deadline passed (or force). */
void EcatMailboxCoERemoveTimeoutObjects(EcatMailboxCoE* block, uint8_t force);
/* Completes the head of a ring with result. */
void EcatMailboxCoECompleteRemove(EcatMailboxCoE* block, uint32_t ring, uint32_t result);
/* "SdoDownload", "SdoUpload", ..., "Unknown!!!". */
const char* EcatMailboxCoEGetCommandTypeName(uint8_t type);
/* Trace line of location "CoE". */
uint32_t EcatCoESetError(EcatMailboxCoE* block, uint32_t severity, uint32_t counter, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/* The text of a known abort code (what follows "Transition aborted:
 * 0x%x:%d: "), or null. */
const char* EcatCoEAbortText(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif
