/* Mailbox client requests: handles through which a client runs CoE SDO
 * transfers (create for a slave, write with data for a download, wait for
 * it or for any finished request, read the answer, destroy), and the
 * master's list of active requests (written and queued, in writing order;
 * mailbox.maxactiverequests entries, allocated at start).
 *
 * Every operation runs under the master's "ECAT_MB_REQUESTS" and queues
 * under "ECAT_MASTER_LOCK_EX" (then the slaves' lock); Wait leaves the lock
 * while it sleeps or waits, so other clients and the reaping go on. The CoE
 * block completes a request from the mailbox thread: the embedded record's
 * result, state and length are written, then its event is set; a request
 * counts as finished once its event fired, and Wait or the reaping of
 * Destroy completes it (takes the result, hands over the data). */
#ifndef ECAT_MAILBOX_ECATMAILBOXREQUEST_H
#define ECAT_MAILBOX_ECATMAILBOXREQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "ecatmqel/ecat_coeobject.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#define ECAT_MB_REQUEST_COE 3u
#define ECAT_MB_REQUEST_SOE 5u
#define ECAT_MB_REQUEST_TIMEOUT_MS 5000u
/* Wait without limit. */
#define ECAT_MB_REQUEST_FOREVER 0xFFFFFFFFu
/* Room of the SoE command that the SoE protocol embeds in place of the CoE
 * record. */
#define ECAT_MB_REQUEST_PROTOCOL_ROOM 44u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatMailboxRequest {
  uint32_t type;          /* ECAT_MB_REQUEST_COE, _SOE */
  uint32_t dataLength;    /* bytes held in data */
  uint32_t readPosition;  /* bytes already handed out by Read */
  uint8_t* data;          /* owned */
  uint8_t done;           /* 1 at creation and once completed */
  uint8_t destroyPending;
  uint16_t reserved;
  EcatSyncEvent* event;   /* created by Write: "written" */
  uint32_t timeoutMs;
  uint16_t fixedAddress;
  uint16_t slaveIndex;
  uint32_t result;
  /* SoE: the command's fields live here (operation 3 sends reserved, the
   * value given at creation). */
  uint8_t driveNumber;
  uint8_t operation;
  uint8_t elementFlags;
  uint8_t reserved2;
  uint16_t idn;
  uint16_t errorCode;
  union {
    EcatCoEObject coe;
    EcatSoECommand soe;
    uint8_t room[ECAT_MB_REQUEST_PROTOCOL_ROOM];
  } record;
} EcatMailboxRequest;

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(EcatMailboxRequest) == 88, "EcatMailboxRequest is 88 bytes on the 32-bit build");
static_assert(offsetof(EcatMailboxRequest, record) == 44, "the protocol record follows the SoE fields");
#endif
#endif

/* A CoE request for the configured slave at fixedAddress; type = low byte of
 * flags (1 download, 2 upload, 5 and 6 complete access). 0x8002 a null
 * master or out pointer, a master without slaves, an unknown fixed address
 * or another type; 0x8007 the master not configured; 0x8001. */
uint32_t EcatMailboxRequestCoERequestCreate(EcatMaster* master, uint16_t fixedAddress, uint16_t index,
                                            uint8_t subIndex, uint32_t flags, EcatMailboxRequest** request);
/* An SoE request for the configured slave at fixedAddress: operation 0 to
 * 5 (ECAT_SOE_OP_*), with a data buffer of dataSize bytes (required for a
 * read). Its command is wired to the request's own fields: 0 reads into
 * the buffer (length and error code into the request), 1 and 2 send the
 * data given to Write, 3 sends value, 4 returns a notification's drive
 * number, element flags and IDN into the request and its 2 data bytes into
 * the error code, 5 an emergency's into the request and its data into the
 * buffer. 0x8002 as for CoE, an operation above 5, a read without data
 * size; 0x8007; 0x8001 (nothing kept). */
uint32_t EcatMailboxRequestSoERequestCreate(EcatMaster* master, uint16_t fixedAddress, uint8_t driveNumber,
                                            uint8_t operation, uint8_t elementFlags, uint16_t idn, uint16_t value,
                                            uint32_t dataSize, EcatMailboxRequest** request);
/* The SoE fields of a request: 0x8002 a request that is not SoE (or null),
 * 0x8015 a null output. */
uint32_t EcatMailboxRequestSoEGetElementFlags(EcatMaster* master, EcatMailboxRequest* request, uint8_t* flags);
uint32_t EcatMailboxRequestSoEGetIDN(EcatMaster* master, EcatMailboxRequest* request, uint16_t* idn);
uint32_t EcatMailboxRequestSoEGetErrorCode(EcatMaster* master, EcatMailboxRequest* request, uint16_t* code);
uint32_t EcatMailboxRequestSoEGetDriveNumber(EcatMaster* master, EcatMailboxRequest* request, uint8_t* drive);
/* 0x8002 null, 0x803F once written; else the request's and its record's
 * time-out. */
uint32_t EcatMailboxRequestSetTimeout(EcatMaster* master, EcatMailboxRequest* request, uint32_t ms);
/* Queues the request (data for a download; an upload takes none). 0x8002
 * null request; an upload with data 0x8015, with only a length 0x8002; null
 * data with a length 0x8015; 0x8007, 0x803A the threads not started, 0x803B
 * the active list full, 0x803F written before; a buffer of another length
 * 0x8002; 0x8001; the queuing error (the event stays: destroy the request).
 * 7 queued (joins the active list), another non-error result is stored with
 * done set. *written = length. */
uint32_t EcatMailboxRequestWrite(EcatMaster* master, EcatMailboxRequest* request, const uint8_t* data,
                                 uint32_t length, uint32_t* written);
/* *request null: the first finished active request in writing order, polled
 * every 100 us (0x8071 with none active, 0x8018 after timeoutMs unless
 * forever); else that request (0 polls once, forever waits without limit;
 * 0x8018 on time-out; one already completed gives 0 with its result, one
 * never written 0x8015). 0x8007, 0x803A; 0x8002 null pointers. */
uint32_t EcatMailboxRequestWait(EcatMaster* master, EcatMailboxRequest** request, uint32_t timeoutMs,
                                uint32_t* result);
/* Copies min(remaining, size) bytes from the read position: 9 while bytes
 * remain, else 0 (*length 0 without data). 0x8002 null request, size 0 or
 * never written; 0x8015 null buffer or length; 0x803F not finished; an
 * error result unchanged. */
uint32_t EcatMailboxRequestRead(EcatMaster* master, EcatMailboxRequest* request, uint8_t* buffer, uint32_t size,
                                uint32_t* length);
/* Frees a finished or never-written request; one still in flight is only
 * marked and freed by a later Wait or Destroy once its event fired (every
 * call reaps those). 0x8002 null. */
uint32_t EcatMailboxRequestDestroy(EcatMaster* master, EcatMailboxRequest* request);

#ifdef __cplusplus
}
#endif

#endif
