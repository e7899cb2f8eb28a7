/* The SoE block of a slave's mailbox: reads and writes of drive IDNs
 * (writes in fragments when longer than the mailbox), cancels of drive
 * commands, and the drives' notifications and slave-info messages, each
 * kept in a queue of its own with one waiting receiver. Requests come as
 * EcatSoECommand records from EcatMasterSoECommandAdd, from mailbox client
 * requests and from the SoE init commands. Only in the builds with SoE.
 *
 * Queues: the transmit ring (MailboxSoECmdTxQueueSize, 16 when 0), the
 * notification ring (MailboxSoECmdRxNotyfyQueueSize) and the emergency ring
 * (MailboxSoECmdRxEmergencyQueueSize), built at create; the received
 * entries' data store at init, for the largest message SM-in can carry.
 * Nothing is allocated per message.
 *
 * Locking: each queue has its own lock ("ECAT_MAILBOX_SOE_CMD_TX_QUEUE",
 * "ECAT_MAILBOX_SOE_CMD_RX_NOTIFY_QUEUE", "ECAT_MAILBOX_SOE_CMD_RX_EMERG_QUEUE",
 * rank ECAT_LOCK_RANK_SOE_QUEUE, never two at once). Clients queue and
 * register from their threads, the mailbox thread sends and parses under
 * the slaves' lock. A receiver's outputs are written under its queue's
 * lock; every completion's result, callback and event run after the lock is
 * left (the event last, taken from the queue before the callback). */
#ifndef ECAT_MAILBOX_SOE_ECATMAILBOXSOE_H
#define ECAT_MAILBOX_SOE_ECATMAILBOXSOE_H

#include <stdint.h>

#include "ecat_osal.h"
#include "ecatmqel/ecat_aoesoecommand.h"
#include "mailbox/ecatmailbox/ecatmailbox.h"

#define ECAT_SOE_HEADER_SIZE 4u
#define ECAT_SOE_DEFAULT_QUEUE 16u
#define ECAT_SOE_DEFAULT_TIMEOUT_MS 1000u
/* Operations of a command. */
#define ECAT_SOE_OP_READ 0u
#define ECAT_SOE_OP_WRITE 1u
#define ECAT_SOE_OP_WRITE2 2u
#define ECAT_SOE_OP_CANCEL 3u
#define ECAT_SOE_OP_NOTIFICATION 4u
#define ECAT_SOE_OP_EMERGENCY 5u
/* Opcodes of byte 0 (bits 0-2), its flags and the drive number's place. */
#define ECAT_SOE_READ_REQUEST 1u
#define ECAT_SOE_READ_RESPONSE 2u
#define ECAT_SOE_WRITE_REQUEST 3u
#define ECAT_SOE_WRITE_RESPONSE 4u
#define ECAT_SOE_NOTIFICATION 5u
#define ECAT_SOE_SLAVE_INFO 6u
#define ECAT_SOE_INCOMPLETE 0x08u
#define ECAT_SOE_ERROR 0x10u
#define ECAT_SOE_DRIVE_SHIFT 5u
/* Transmit entry states. */
#define ECAT_SOE_ENTRY_FREE 0u
#define ECAT_SOE_ENTRY_TO_SEND 1u
#define ECAT_SOE_ENTRY_SENT 2u
/* Event of a slave-info message: (fixed address, data word, IDN | element
 * flags << 16 | drive number << 24). */
#define ECAT_EVENT_SOE_SLAVE_INFO 0x200D0001u

#ifdef __cplusplus
extern "C" {
#endif

/* The command record callers fill: ecatmqel/ecat_aoesoecommand.h. */

typedef struct EcatMailboxSoETxEntry {
  EcatSoECommand* command;
  EcatSoECommand own;       /* init commands */
  uint8_t ownFlags;
  uint32_t ownResult;
  uint8_t opcode;           /* ECAT_SOE_READ_REQUEST or WRITE_REQUEST */
  uint8_t state;            /* ECAT_SOE_ENTRY_* */
  uint8_t initCmd;
  uint16_t row;
  uint32_t sent;            /* write: data bytes sent; read: bytes received */
  uint16_t fragmentsLeft;   /* of the write, counted down */
  uint16_t expectedLeft;    /* of a read in fragments; 0xFFFF none yet */
  uint16_t lostAtSend;      /* a read: the mailbox's lost-message count when
                               sent; moved by the answer's end, a fragment
                               may be missing */
  uint8_t drainEnded;       /* a read: an abandoned answer of its drive ended
                               while it waited (that answer may have been its
                               own) */
  uint32_t timeoutMs;
  uint32_t deadlineMs;
  EcatSyncEvent* event;     /* taken when queued */
} EcatMailboxSoETxEntry;

typedef struct EcatMailboxSoERxEntry {
  uint8_t driveNumber;
  uint8_t elementFlags;
  uint16_t idn;
  uint16_t length;
  uint8_t* data;            /* the entry's part of the block's store */
} EcatMailboxSoERxEntry;

typedef struct EcatMailboxSoERxQueue {
  EcatCriticalSection* lock;
  EcatMailboxSoERxEntry* entries;
  uint16_t size, head, count;
  EcatSoECommand* receiver; /* one waiting receiver with an event, or null */
  EcatSyncEvent* receiverEvent;
} EcatMailboxSoERxQueue;

typedef struct EcatMailboxSoE {
  EcatMailBox* mailbox;
  EcatErrorTrace* trace;
  EcatCriticalSection* txLock;
  EcatMailboxSoETxEntry* tx;
  uint16_t txSize, txHead, txCount;
  EcatMailboxSoERxQueue notify;
  EcatMailboxSoERxQueue emergency;
  uint8_t* store;           /* (notify + emergency sizes) x entrySize */
  uint16_t entrySize;       /* largest data of one received message */
  uint32_t timeoutMs;
  uint16_t initPending;
  uint8_t closing;          /* being destroyed: no lock taken */
  /* Bit per drive number: a read answer of that drive was abandoned (its
   * read ended before the last fragment, or a fragment came with no read
   * waiting); its fragments are dropped through the last one, since SoE
   * answers carry nothing that tells them from the next read's. Under the
   * transmit lock. */
  uint8_t abandoned;
} EcatMailboxSoE;

/* The engine's table of this block. */
const EcatMailboxBlockOps* EcatMailboxSoEBlockOfBuild(void);

/* A block with the queue sizes and time-out (0: 16 entries, 1000 ms), its
 * locks created; null on failure. */
EcatMailboxSoE* EcatMailboxSoECreate(uint16_t txSize, uint16_t notifySize, uint16_t emergencySize,
                                     uint32_t timeoutMs);
/* Fails pending requests and waiting receivers with 0x8041 and frees the
 * block; null is ignored. */
void EcatMailboxSoEDestroy(EcatMailboxSoE* block);
uint32_t EcatMailboxSoESetOwner(EcatMailboxSoE* block, EcatMailBox* mailbox);
/* Trace link and the received entries' store for the configured SM-in.
 * 0x8015, 0x8001. */
uint32_t EcatMailboxSoEInit(EcatMailboxSoE* block);

/* Queues a request or registers a receiver: 0x801B in bootstrap; 0x8002
 * without result, an operation above 5, a missing pointer (0: element
 * flags, data, length; 1, 2: element flags, data; 3: element flags and data;
 * 4, 5: drive number, element flags, IDN, data, and 5 length); 0x8001 with
 * the transmit ring full. 4 and 5: 0x803F while a receiver with an event
 * waits; a stored entry is delivered at once (7 with an event, else the
 * delivery's 0 or 0x8001); nothing stored: 7 registered with an event, 2
 * without one (nothing registered). 7 for 0 to 3. */
uint32_t EcatMailboxSoECommandAdd(EcatMailboxSoE* block, EcatSoECommand* command);
/* 0x8017 unless the mailbox is ready (state 3), else
 * EcatMailboxSoECommandAdd. */
uint32_t EcatSyncMailBoxSoECommandAdd(EcatMailboxSoE* block, EcatSoECommand* command);
uint8_t EcatMailboxSoEGetPriority(EcatMailboxSoE* block);
/* The head's next message into body (space bytes); *flags
 * ECAT_MBX_NEXT_WRITE, or ECAT_MBX_NEXT_READ while its answer is awaited.
 * 2 when the ring is empty; 0x8312 (the head completes with it) when the
 * space is too small. */
uint32_t EcatMailboxSoEGetNextCommand(EcatMailboxSoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags);
/* An SoE message (behind the mailbox header) received with working counter
 * wkc. 0, or the error of the step that refused it; 0x8313 for a read
 * response of a drive whose abandoned answer is being dropped, and for a
 * read's last fragment when the mailbox lost a message while the read
 * waited (its first fragments may have been that: the read fails). */
uint32_t EcatMailBoxSoEParseTelegram(EcatMailboxSoE* block, const uint8_t* message, uint32_t length, uint16_t wkc);
/* Requests whose deadline passed complete with 0x8018; forced: all of
 * them, and the waiting receivers. A read that was sent abandons its
 * answer (see abandoned). */
void EcatMailboxSoEProcessTimeoutData(EcatMailboxSoE* block, uint8_t force);
void EcatMailboxSoERemoveTimeoutData(EcatMailboxSoE* block);
/* An init command at row: op code 3 only (else 0x8002); a write of its
 * data to drive and IDN with its elements as element flags. 0x8001 ring
 * full. */
uint32_t EcatMailBoxSoEAddInitObject(EcatMailboxSoE* block, const EcatMailboxSoEInitCmd* init, uint16_t row);
uint8_t EcatMailBoxSoEIsInitObject(EcatMailboxSoE* block);
/* A trace line of location "SoE". */
uint32_t EcatSoESetError(EcatMailboxSoE* block, uint32_t severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* EcatMasterSoECommandAdd is declared with the engine (ecatmailbox.h) and
 * defined here for the builds with SoE. */

#ifdef __cplusplus
}
#endif

#endif
