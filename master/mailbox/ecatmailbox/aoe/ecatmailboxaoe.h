/* The AoE block of a slave's mailbox: ADS commands (read, write,
 * write-control, read-write) in AMS packets, matched to their answers by
 * invoke id. Commands come from clients as EcatAoECommand records
 * (EcatMasterAoECommandAdd), from the AoE init commands of the configuration
 * and from the SDO-over-AoE requests of the AoE object-dictionary driver.
 * Only in the builds with AoE.
 *
 * Pool: MailboxAoECmdQueueSize entries (256 when 0), built at create and
 * kept in a free and a pending list; nothing is allocated per command but
 * the wrapper buffer of a request larger than the mailbox. An entry's invoke
 * id is the block's 16-bit counter << 16; the low 16 bits number the pieces
 * of a wrapped packet.
 *
 * Wrapped packets (AMS command 0x0902). A request that does not fit into
 * SM-out is built whole (AMS header and ADS request) into a buffer of its
 * own, which a wrapper entry with an invoke id of its own sends in pieces:
 * each message is an AMS header (the wrapped command's NetIds and ports,
 * command 0x0902, state flags 0x0004, data length = the piece's bytes, AMS
 * error 0, invoke id = the wrapper's | piece number from 0) followed by the
 * next bytes of the packet, as many as fit. The wrapper goes to the front of
 * the pending list, so the pieces leave back to back: the receiver drops a
 * collection that any other packet interrupts. An answer in pieces uses the
 * same layout with the answered command's invoke id in the high 16 bits; it
 * is collected into the entry (its first 40 bytes, the AMS header with the
 * ADS result and length words, into the entry, the read data straight into
 * the caller's buffer), capped at the size the first piece announces; a
 * missing, repeated or oversized piece ends the command with 0x8302.
 *
 * Locking: the lists and entries are guarded by the block's own lock
 * "ECAT_MAILBOX_AOE_CMD_QUEUE" (rank ECAT_LOCK_RANK_AOE_QUEUE, below the
 * slaves' lock: the engine calls in with that lock held). Clients queue from
 * their threads, the mailbox thread sends, parses and expires. Completions
 * run outside the block's lock: the master result, the callback, then the
 * event (kept in the entry when queued, since a callback may free the
 * record). */
#ifndef ECAT_MAILBOX_AOE_ECATMAILBOXAOE_H
#define ECAT_MAILBOX_AOE_ECATMAILBOXAOE_H

#include <stdint.h>

#include "ecat_osal.h"
#include "ecatmqel/ecat_aoesoecommand.h"
#include "mailbox/ecatmailbox/ecatmailbox.h"

#define ECAT_AOE_HEADER_SIZE 32u
#define ECAT_AOE_DEFAULT_QUEUE 256u
#define ECAT_AOE_DEFAULT_TIMEOUT_MS 1000u
/* ADS commands, and the wrapper's AMS command. */
#define ECAT_AOE_CMD_READ 2u
#define ECAT_AOE_CMD_WRITE 3u
#define ECAT_AOE_CMD_WRITE_CONTROL 5u
#define ECAT_AOE_CMD_READ_WRITE 9u
#define ECAT_AOE_CMD_FRAGMENT 0x0902u
/* State flags: an ADS command; a response also has bit 0. */
#define ECAT_AOE_FLAG_ADS_COMMAND 0x0004u
/* Invoke-id tries before a command is refused with 0x803F. */
#define ECAT_AOE_INVOKE_TRIES 16u
/* Entry states. */
#define ECAT_AOE_ENTRY_FREE 0u
#define ECAT_AOE_ENTRY_TO_SEND 1u
#define ECAT_AOE_ENTRY_SENT 2u
#define ECAT_AOE_ENTRY_DONE 3u /* unlinked, its completion runs */
/* Collected head of an answer in pieces: AMS header, ADS result, length. */
#define ECAT_AOE_COLLECT_HEAD 40u
/* Init commands: the configured data hold the addressing and, from byte
 * 44, the 6 bytes written to index group 1, offset 3. */
#define ECAT_AOE_INIT_MIN_DATA 50u
#define ECAT_AOE_INIT_DATA_AT 44u
#define ECAT_AOE_INIT_DATA_LENGTH 6u
#define ECAT_AOE_INIT_GROUP 1u
#define ECAT_AOE_INIT_OFFSET 3u
/* Index groups of the object-dictionary access. */
#define ECAT_AOE_GROUP_SDO 0xF302u
#define ECAT_AOE_GROUP_OD_LIST 0xF3FCu
#define ECAT_AOE_GROUP_OBJECT_DESC 0xF3FDu
#define ECAT_AOE_GROUP_ENTRY_DESC 0xF3FEu
#define ECAT_AOE_SDO_COMPLETE_ACCESS 0x100u

#ifdef __cplusplus
extern "C" {
#endif

/* The command record callers fill: ecatmqel/ecat_aoesoecommand.h. */

typedef struct EcatMailboxAoEEntry {
  EcatAoECommand* command;  /* the client's, or own */
  EcatAoECommand own;       /* init commands and wrappers */
  uint32_t ownResult, ownAmsError, ownAdsResult;
  uint8_t ownNetIds[12];    /* init commands: target, source */
  EcatSyncEvent* event;     /* taken when queued */
  uint32_t* result;         /* taken when queued */
  uint32_t invokeId;
  uint8_t state;            /* ECAT_AOE_ENTRY_* */
  uint8_t initCmd;          /* an init command of the configuration */
  uint16_t row;             /* its row in the mailbox's AoE list */
  uint32_t timeoutMs;
  uint32_t deadlineMs;      /* master clock, compared wrap-safe */
  uint32_t outcome;         /* the result its completion delivers */
  /* Wrapper: the whole wrapped packet (owned), bytes sent, next piece, the
   * wrapped entry. */
  uint8_t* packet;
  uint32_t packetLength;
  uint32_t packetSent;
  uint16_t piece;
  uint16_t wrapped;
  /* An answer in pieces: bytes collected of announced, next piece. */
  uint8_t collecting;
  uint32_t collected;
  uint32_t announced;
  uint16_t nextPiece;
  uint8_t overflow;         /* read data beyond the caller's buffer */
  uint8_t head[ECAT_AOE_COLLECT_HEAD];
  uint16_t next, prev;      /* list links, ECAT_AOE_NONE at the ends */
} EcatMailboxAoEEntry;

#define ECAT_AOE_NONE 0xFFFFu

typedef struct EcatMailboxAoE {
  EcatMailBox* mailbox;
  EcatErrorTrace* trace;
  EcatCriticalSection* lock;
  EcatMailboxAoEEntry* entries;
  uint16_t size;
  uint16_t freeHead;
  uint16_t pendingHead, pendingTail;
  uint16_t doneHead;         /* unlinked entries whose completion is due */
  uint16_t invokeCounter;
  uint32_t timeoutMs;
  uint16_t initPending;      /* init commands queued and not completed */
  uint8_t closing;           /* being destroyed: no lock taken */
} EcatMailboxAoE;

/* The engine's table of this block. */
const EcatMailboxBlockOps* EcatMailboxAoEBlockOfBuild(void);

/* A block with queueSize entries (0: 256; at most 0xFFFE, the lists' end
 * mark is 0xFFFF) and timeoutMs (0: 1000), its lock created; null on
 * failure. */
EcatMailboxAoE* EcatMailboxAoECreate(uint16_t queueSize, uint32_t timeoutMs);
/* Fails every pending command with 0x8041 (result, callback, event) and
 * frees the block; null is ignored. */
void EcatMailboxAoEDestroy(EcatMailboxAoE* block);
/* Owner (trace link and clock); 0x8015 for a null argument. */
uint32_t EcatMailboxAoESetOwner(EcatMailboxAoE* block, EcatMailBox* mailbox);

/* Queues a command: 0x801B in bootstrap; 0x8015 for a null command, result,
 * NetId, data, ADS-result or AMS-error pointer, or a read or read-write
 * without read length; 0x8002 for another command or a write of length 0;
 * 0x8001 with no free entry; 0x803F when 16 invoke ids in a row are in use.
 * 7 queued. */
uint32_t EcatMailboxAoECommandAdd(EcatMailboxAoE* block, EcatAoECommand* command);
/* 254 while an entry is to be sent or waiting, else 255. */
uint8_t EcatMailboxAoEGetPriority(EcatMailboxAoE* block);
/* The first pending entry to be sent as an AMS packet (or the next piece of
 * a wrapper) into body (space bytes); *flags ECAT_MBX_NEXT_WRITE. With
 * nothing to send but answers awaited, 0 with *length 0 and
 * ECAT_MBX_NEXT_READ; 2 when nothing is pending; 0x8302 (the entry completes with it) when even a
 * header does not fit or the command is unknown; 0x8001 (the entry
 * completes with it) when a wrapper buffer cannot be had. */
uint32_t EcatMailboxAoEGetNextCommand(EcatMailboxAoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags);
/* An AMS packet (behind the mailbox header) of length bytes received with
 * working counter wkc: the answer of a pending entry, or a piece of one.
 * 0, 9 while pieces are missing, or the entry's error. */
uint32_t EcatMailBoxAoEParseTelegram(EcatMailboxAoE* block, const uint8_t* packet, uint32_t length, uint16_t wkc);
/* Every pending entry whose deadline passed (all with force) completes with
 * 0x8018. */
void EcatMailboxAoEProcessTimeoutData(EcatMailboxAoE* block, uint8_t force);
void EcatMailboxAoERemoveTimeoutData(EcatMailboxAoE* block);
/* An init command (record of the mailbox's AoE list at row): 0x8002 for
 * less than 50 data bytes; queues the ADS write of bytes 44-49 to index
 * group 1, offset 3. */
uint32_t EcatMailBoxAoEAddInitObject(EcatMailboxAoE* block, uint32_t timeoutMs, uint16_t dataLength,
                                     const uint8_t* data, uint16_t row);
uint8_t EcatMailBoxAoEIsInitObject(EcatMailboxAoE* block);
/* A trace line of location "AoE". */
uint32_t EcatAoESetError(EcatMailboxAoE* block, uint32_t severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* AMS header and ADS request of a command with invoke id into out (space
 * bytes); *length the packet's size. 0x8302 when it does not fit, 0x8002
 * for an unknown command. */
uint32_t EcatAoEBuildPacket(const EcatAoECommand* command, uint32_t invokeId, uint8_t* out, uint32_t space,
                            uint32_t* length);
/* The packet size of a command's request. */
uint32_t EcatAoEPacketSize(const EcatAoECommand* command);

/* ---- SDO over AoE ---- */

/* AMS addressing of an SDO-over-AoE request. */
typedef struct EcatAoEAddress {
  uint8_t targetNetId[6];
  uint16_t targetPort;
  uint8_t sourceNetId[6];
  uint16_t sourcePort;
} EcatAoEAddress;

struct EcatAoESdoRequest;
typedef void (*EcatAoESdoCallback)(struct EcatAoESdoRequest* request, uint32_t result);

/* A request on a slave's CoE dictionary through the ADS index groups
 * 0xF302-0xF3FE. It must live until its callback ran. */
typedef struct EcatAoESdoRequest {
  const EcatAoEAddress* address;
  uint16_t index;
  uint8_t subIndex;
  uint8_t completeAccess;
  uint16_t listType;
  uint8_t valueInfo;
  uint8_t* data;        /* download data, or the answer's buffer */
  uint32_t* length;     /* in: data bytes or buffer size; out: bytes read */
  uint32_t timeoutMs;
  uint32_t* result;     /* required */
  EcatSyncEvent* event; /* set after the callback */
  EcatAoESdoCallback callback; /* may be null */
  void* user;
} EcatAoESdoRequest;

/* Each allocates a command record (0x8001), sets the index group and
 * offset (upload and download 0xF302 with index << 16 | subindex, 0x100 for
 * complete access; object list 0xF3FC with list type << 16; object
 * description 0xF3FD with index << 16; entry description 0xF3FE with index
 * << 16 | value info << 8 | subindex), and queues it (download: ADS write of
 * the data, the others: ADS read into the request's buffer). The record is
 * freed before the request's callback runs. 0x8015 null block, request,
 * address, data, length or result; else EcatMailboxAoECommandAdd's answer
 * (7 queued). */
uint32_t EcatMailboxAoESdoDownloadAdd(EcatMailboxAoE* block, EcatAoESdoRequest* request);
uint32_t EcatMailboxAoESdoUploadAdd(EcatMailboxAoE* block, EcatAoESdoRequest* request);
uint32_t EcatMailboxAoESdoGetOdListAdd(EcatMailboxAoE* block, EcatAoESdoRequest* request);
uint32_t EcatMailboxAoESdoGetObjectDescriptionAdd(EcatMailboxAoE* block, EcatAoESdoRequest* request);
uint32_t EcatMailboxAoESdoGetEntryDescriptionAdd(EcatMailboxAoE* block, EcatAoESdoRequest* request);

/* ---- AoE object-dictionary driver (slot 2) ---- */

/* Open parameters: a the slave index; b the target NetId's bytes 0-3
 * (little-endian); c its bytes 4-5 in the low 16 bits and the target AMS
 * port in the high 16 bits. The source is NetId 0.0.0.0.0.0, port 0. Open:
 * 0x8002 a null output, no slaves or no slave at the index, 0x800A an index
 * beyond the configuration, 0x8032 no mailbox, 0x8001. The others: 0x8002 a
 * null handle, 0x8303 no AoE block, 0x801B the slave below
 * Pre-Operational, 0x8001; else the request's queuing (7): the answer is
 * copied into the caller's outputs before the event is set. Download and upload: flags bit 0 complete access. List size: list
 * types 1 to 5 (else 0x8002), from the counts list (type 0). */
const struct EcatUnifiedODDriver* EcatAoEODDriver(void);

/* EcatMasterAoECommandAdd is declared with the engine (ecatmailbox.h) and
 * defined here for the builds with AoE. */

#ifdef __cplusplus
}
#endif

#endif
