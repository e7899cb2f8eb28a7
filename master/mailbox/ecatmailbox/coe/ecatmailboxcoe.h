/* The CoE block of a slave's mailbox: SDO transfers of the configuration's
 * init commands through the init ring (8 entries, 7 usable), offered to the
 * engine ahead of everything else, and of clients (EcatCoEObject records)
 * through the client ring (32 entries, 31 usable); their request bodies
 * (expedited, normal and segmented downloads, uploads, complete access), the
 * parsing of the slave's responses and aborts, completion and time-outs, the
 * slave's emergencies (raised as events and stored, 64 at most) and the
 * abort that answers a bridged request.
 *
 * Everything here runs under the owning slave's mailbox lock (the engine
 * holds it around every block operation; clients queue under it). Nothing
 * allocates after create but a client upload without a buffer of its own:
 * init entries point at their command's data, init uploads are checked but
 * their data are not kept, client uploads go into the caller's buffer.
 *
 * Sizes: bytes done are a 16-bit count by design, so a download above
 * 65,535 bytes is refused at queuing and an upload announcing more ends
 * with 0x8001 before anything is allocated. */
#ifndef ECAT_MAILBOX_ECATMAILBOXCOE_H
#define ECAT_MAILBOX_ECATMAILBOXCOE_H

#include <stdint.h>

#include "ecatmqel/ecat_coeobject.h"
#include "mailbox/ecatmailbox/coe/ecatslaveod.h"
#include "mailbox/ecatmailbox/ecatmailbox.h"

#define ECAT_COE_INIT_RING 8u
#define ECAT_COE_CLIENT_RING 32u
/* Longest transfer: bytes done are 16 bits wide. */
#define ECAT_COE_MAX_TRANSFER 0xFFFFu
#define ECAT_COE_CLIENT_PRIORITY 254u
/* Emergency store of a slave. */
#define ECAT_COE_EMERGENCIES 64u
#define ECAT_COE_EMERGENCY_DATA 5u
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
/* Events of an emergency: error code's high byte set, or clear (fixed
 * address | code << 16, bytes 10-13, bytes 14-15 of the message). */
#define ECAT_EVENT_COE_EMERGENCY_ERROR 0x100C0001u
#define ECAT_EVENT_COE_EMERGENCY_INFO 0x400C0001u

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
  /* Client entries only. */
  EcatCoEObject* object; /* the request served */
  uint8_t* buffer;      /* upload destination: the caller's or allocated */
  uint32_t bufferSize;  /* its capacity */
  uint8_t allocated;    /* buffer was allocated here (handed over at success) */
  /* SDO-information entries only (types 16, 32, 64; object is null). */
  EcatCoEInfoObject* info; /* the request served */
  void* target;         /* the EcatSlaveOD, EcatSlaveODObjectDesc or EcatSlaveODEntryDesc filled */
  uint16_t listType;
  uint8_t valueInfo;
  EcatCoEInfoCollect collect; /* the answer's fragments */
} EcatMailboxCoEEntry;

typedef struct EcatCoEEmergency {
  uint16_t code;
  uint8_t data[ECAT_COE_EMERGENCY_DATA];
  uint64_t timeNs;      /* master time of receipt */
} EcatCoEEmergency;

typedef struct EcatMailboxCoE {
  EcatMailboxCoEEntry init[ECAT_COE_INIT_RING];
  uint16_t initHead, initTail;
  EcatMailboxCoEEntry client[ECAT_COE_CLIENT_RING];
  uint16_t clientHead, clientTail;
  EcatCoEEmergency emergencies[ECAT_COE_EMERGENCIES];
  uint16_t emergencyCount;
  uint32_t activeRing;  /* ECAT_COE_RING_* */
  EcatErrorTrace* trace;
  EcatMailBox* mailbox;
  uint8_t expedited;    /* mailbox.coe.sdo.expedited.enable */
  uint8_t skipAbort;    /* mailbox.coe.sdo.skipabort */
} EcatMailboxCoE;

/* A zeroed block with the INI defaults (expedited on, no skip), or null. */
EcatMailboxCoE* EcatMailboxCoECreate(void);
void EcatMailboxCoESetOwner(EcatMailboxCoE* block, EcatMailBox* mailbox);
/* Client requests still queued are confirmed with 0x8041 first, so that no
 * caller waits for ever. */
void EcatMailboxCoEDestroy(EcatMailboxCoE* block);

/* A client request into the client ring: 0x801B in bootstrap mode, 0x8015
 * a null record or length pointer or a download without data, 0x8002 a
 * type other than 1, 2, 5, 6, complete access with a subindex above 1 or a
 * download above 65,535 bytes, 0x803B the ring full; else 7 (queued, time-out
 * 1000 when 0, deadline now + time-out). The record must live until it is
 * confirmed. */
uint32_t EcatMailBoxCoEAddObject(EcatMailboxCoE* block, EcatCoEObject* record);
/* The same, only in mailbox state 3 (0x8017 otherwise). */
uint32_t EcatSyncMailBoxCoEAddObject(EcatMailboxCoE* block, EcatCoEObject* record);
/* A client's request from the master into the mailbox's CoE block: the
 * synchronous wrapper above. */
uint32_t EcatMailboxAddCoEObject(EcatMailboxCoE* block, EcatCoEObject* record);
/* Completion of a client record: result, state 4, length through the length
 * pointer, the data pointer for uploads (types 2 and 6), then the event. */
void EcatSyncConfirmMailBoxCoEAddObject(EcatCoEObject* record, uint32_t result, uint8_t* data, uint32_t length);

/* SDO-information requests into the client ring: the object list of
 * record->od (type 16), the description of record->index into the record
 * *record->description points at (32), the entry record->index:subIndex
 * with the value info asked for into *record->description (64). 0x8015 a
 * null record, cache or target, 0x8002 another type, 0x801B in bootstrap
 * mode, 0x8001 the ring full; else 7 (priority 254, time-out 1000 when 0,
 * deadline now + time-out). Answers fill the target and confirm the record
 * (result, state 4, event): 0, 0x8104 an SDO-information error (with its
 * event), 0x840C a short entry description or list, 0x8001 more than
 * 65,535 bytes, an internal code for fragments that do not count down or
 * a short object description, 0x8018 the time-out. */
uint32_t EcatMailBoxCoEAddSdoODLoadObject(EcatMailboxCoE* block, EcatCoEInfoObject* record);
uint32_t EcatMailBoxCoEAddSdoODescriptionObject(EcatMailboxCoE* block, EcatCoEInfoObject* record);
uint32_t EcatMailBoxCoEAddSdoOEntryDescriptionObject(EcatMailboxCoE* block, EcatCoEInfoObject* record);
/* The same, only in mailbox state 3 (0x8017 otherwise). */
uint32_t EcatSyncMailBoxCoEAddSdoODLoadObject(EcatMailboxCoE* block, EcatCoEInfoObject* record);
uint32_t EcatSyncMailBoxCoEAddSdoODescriptionObject(EcatMailboxCoE* block, EcatCoEInfoObject* record);
uint32_t EcatSyncMailBoxCoEAddSdoOEntryDescriptionObject(EcatMailboxCoE* block, EcatCoEInfoObject* record);
/* Completion of an SDO-information record: result, state 4, the event. */
void EcatSyncConfirmMailBoxCoEAddSdoInfoObject(EcatCoEInfoObject* record, uint32_t result);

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
/* Ends the init ring when its head's deadline passed; confirms one expired
 * client head with 0x8018 (the next head's deadline restarts). Force ends
 * the init ring and confirms every client entry with 0x8018. */
void EcatMailboxCoERemoveTimeoutObjects(EcatMailboxCoE* block, uint8_t force);
/* The engine's time-out step of the block: EcatMailboxCoERemoveTimeoutObjects. */
void EcatMailboxCoEProcessTimeoutObjects(EcatMailboxCoE* block, uint8_t force);
/* Completes the head of a ring with result. */
void EcatMailboxCoECompleteRemove(EcatMailboxCoE* block, uint32_t ring, uint32_t result);
/* A message of service 1 (header and body, length bytes): the event by the
 * error code's high byte, then stored unless 64 are held or the same code
 * and data are. 0; 0x8035 for a body under 10 bytes (ignored). */
uint32_t EcatCoEMasterEmergencyMessageParse(EcatMailboxCoE* block, const uint8_t* message, uint16_t length);
/* Stored emergencies: their count; the oldest (code, 5 data bytes, master
 * time in ns), removed when pop is set (2 when none). 0x8015 null. */
uint32_t EcatCoEEmergencyCount(const EcatMailboxCoE* block, uint16_t* count);
uint32_t EcatCoEEmergencyNext(EcatMailboxCoE* block, uint8_t pop, uint16_t* code, uint8_t* data, uint64_t* timeNs);
/* The abort answering a bridged CoE request: request is its CoE body (CoE
 * header first, length bytes), an SDO request (service 2) or response
 * (service 3) with specifier 0 to 2; body gets service 2, 0x80, the index
 * and subindex, abort code 0x06010000 (10 bytes, at least 10 of room).
 * 0x8015, 0x90C6 for anything else. */
uint32_t EcatCoEMasterAbortAnswerBuild(const uint8_t* request, uint16_t length, uint8_t* body, uint16_t* bodyLength);
/* ---- Master access (ecatmailboxcoe_master.cpp) ---- */

/* Queues a client record for the slave of its slave index: 0x8015 null,
 * 0x8017 the RT thread not running, 0x800A a bad slave index, 0x8032 no
 * mailbox, 0x8033 no CoE, 0x801B the mailbox not ready (state 3); else the
 * block's answer (7 queued). Takes the slaves' lock. */
uint32_t EcatMasterAddCoEObject(EcatMaster* master, EcatCoEObject* record);
/* A slave's stored emergencies: 0x8015 null, 0x8002 an index beyond the
 * slaves; a slave without CoE holds none. Next: null time stamp 0x8002, none
 * 2; the time stamp as two 32-bit words, low first; pop removes the oldest. */
uint32_t EcatMasterGetSlaveEmgMessagesCount(EcatMaster* master, uint16_t slaveIndex, uint16_t* count);
uint32_t EcatMasterGetSlaveNextEmgMessage(EcatMaster* master, uint16_t slaveIndex, uint8_t pop, uint16_t* code,
                                          uint8_t* data, uint32_t* timeStamp);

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
