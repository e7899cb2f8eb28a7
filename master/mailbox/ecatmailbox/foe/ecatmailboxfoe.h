/* The FoE block of a slave's mailbox: one file at a time between a client
 * and the slave. A read transfer fetches a file, a write transfer sends one;
 * client and mailbox thread meet in a ring of 5 x the larger sync manager
 * and an event. FoE is the only protocol of a mailbox in bootstrap.
 *
 * Users: the engine drives the protocol side through its table
 * (EcatMailboxFoEBlockOfBuild); clients call EcatFoEClient*, reached through
 * the master's EcatMasterFoE* entries by slave index.
 *
 * Locking: every field below is used under the master's "ECAT_FOE_LOCK"
 * (block->lock, taken at init). The engine calls the protocol side with the
 * slave's mailbox lock held (SLAVES before FOE); clients take only the FoE
 * lock and wait on the event outside it.
 *
 * Lifetime: a transfer that the master stops (forced time-out pass, the
 * slave leaving for Init) or whose block is destroyed fails (0x8000, event
 * set), so that no client waits for ever; destroy frees the block only once
 * no client is inside a client call (clients counted under the lock).
 *
 * Memory: ring and event are made at the first open and kept until destroy;
 * nothing is allocated per packet. */
#ifndef ECAT_MAILBOX_FOE_ECATMAILBOXFOE_H
#define ECAT_MAILBOX_FOE_ECATMAILBOXFOE_H

#include <stdint.h>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "osal/ecat_osal.h"

/* Opcodes behind the mailbox header. */
#define ECAT_FOE_OP_READ 1u
#define ECAT_FOE_OP_WRITE 2u
#define ECAT_FOE_OP_DATA 3u
#define ECAT_FOE_OP_ACK 4u
#define ECAT_FOE_OP_ERROR 5u
#define ECAT_FOE_OP_BUSY 6u
/* Opcode, reserved byte and the 32-bit password, packet number or code. */
#define ECAT_FOE_HEADER_SIZE 6u
/* Both headers: what one packet leaves of a sync manager. */
#define ECAT_FOE_OVERHEAD (ECAT_MBX_HEADER_SIZE + ECAT_FOE_HEADER_SIZE)
/* Open flags. */
#define ECAT_FOE_FLAG_READ 0x1u
#define ECAT_FOE_FLAG_WRITE 0x2u
#define ECAT_FOE_FLAG_NOWAIT 0x4u
/* Transfer states. */
#define ECAT_FOE_STATE_IDLE 0x0000u
#define ECAT_FOE_STATE_READ_REQUESTED 0x0010u
#define ECAT_FOE_STATE_READING 0x0021u
#define ECAT_FOE_STATE_READ_COMPLETE 0x0029u
#define ECAT_FOE_STATE_WRITE_REQUESTED 0x0040u
#define ECAT_FOE_STATE_WRITING 0x0081u
#define ECAT_FOE_STATE_WRITE_CLOSING 0x0089u
#define ECAT_FOE_STATE_FAILED 0x8000u
#define ECAT_FOE_STATE_READ_BIT 0x0020u
#define ECAT_FOE_STATE_WRITE_BIT 0x0080u
/* File names: up to 255 characters. */
#define ECAT_FOE_NAME_MAX 255u
/* Ring: this many times the larger sync manager. */
#define ECAT_FOE_RING_PACKETS 5u
/* Error code of a transfer failed by a forced pass, and of a wrong packet
 * number. */
#define ECAT_FOE_CODE_FORCED 5u
#define ECAT_FOE_CODE_NOT_DEFINED 0x8000u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatMailboxFoE {
  EcatMailBox* mailbox;
  EcatErrorTrace* trace;
  EcatCriticalSection* lock; /* the master's "ECAT_FOE_LOCK" */
  EcatSyncEvent* event;
  uint16_t opcode;           /* to send, 0 none */
  uint8_t opcodeByte;        /* the byte after it */
  uint32_t value;            /* password or packet number to send */
  uint32_t password;         /* of the open: a busy answer to the request sends it again */
  uint32_t expected;         /* packet number a read waits for */
  char name[ECAT_FOE_NAME_MAX + 1];
  uint32_t flags;            /* ECAT_FOE_FLAG_* of the open */
  uint8_t* ring;
  uint32_t ringSize;         /* 32-bit: 5 x a 16-bit sync manager does not fit 16 bits */
  uint32_t writeCount;       /* bytes put into the ring */
  uint32_t readCount;        /* bytes taken out (a write: acknowledged by the slave) */
  uint32_t readPos;          /* a write: bytes in the packet on its way */
  uint16_t state;            /* ECAT_FOE_STATE_* */
  uint8_t savedCounter;      /* mailbox counter of the first send */
  uint8_t sentOnce;
  uint8_t resend;
  uint8_t readWanted;
  uint8_t lastPacket;
  uint8_t busyAnswered;
  uint8_t started;           /* the transfer reached reading or writing */
  uint8_t aborted;           /* failed by the master, not by the slave */
  uint8_t dying;             /* destroy runs: no client may enter */
  uint32_t clients;          /* client calls inside */
} EcatMailboxFoE;

/* The engine's table of this block. */
const EcatMailboxBlockOps* EcatMailboxFoEBlockOfBuild(void);

/* ---- Protocol side ---- */

/* A zeroed block, or null. */
EcatMailboxFoE* EcatMailboxFoECreate(void);
/* 0x8015 for a null argument. */
uint32_t EcatMailboxFoESetOwner(EcatMailboxFoE* block, EcatMailBox* mailbox);
/* The master's FoE lock and the trace link (none without a master). */
uint32_t EcatMailboxFoECritSecInit(EcatMailboxFoE* block);
/* Fails an active transfer, waits until no client is inside, then frees
 * ring, event and block. Null is ignored. */
void EcatMailboxFoEDestroy(EcatMailboxFoE* block);
/* 254 in states 0x10 and 0x40, with bit 0x20 or 0x80, or a read wanted;
 * else 255. */
uint8_t EcatMailboxFoEGetPriority(EcatMailboxFoE* block);
/* The next message body (FoE header and payload) into at most space bytes:
 * *flags ECAT_MBX_NEXT_READ alone while a read is wanted, else
 * ECAT_MBX_NEXT_WRITE with a message. A message sent before goes again with
 * its saved mailbox counter (restored into the mailbox). 2 with nothing to
 * send (no opcode, a write packet not yet full, an acknowledge without room
 * for another SM-in packet); 0x8002 a space of less than the FoE header. */
uint32_t EcatMailboxFoEGetNextCommand(EcatMailboxFoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags);
/* A message (length = 6 + its header's length) of the slave (flags
 * ECAT_MBX_PARSE_READ) or the master's own returned (ECAT_MBX_PARSE_WRITE);
 * ignored without an active opcode. 0x8002 a message shorter than both
 * headers. */
uint32_t EcatMailBoxFoEParseTelegram(EcatMailboxFoE* block, const uint8_t* message, uint16_t length, uint8_t flags);
/* With force an active transfer fails with code 5 "ForceRemove". */
void EcatMailboxFoEProcessTimeoutFrames(EcatMailboxFoE* block, uint8_t force);
/* The slave leaves for Init: an active transfer fails (its clients get
 * 0x8041), the event is set. */
void EcatMailboxFoEStop(EcatMailboxFoE* block);
/* Ends the transfer (lock held): a write drops its unsent bytes; opcode and
 * resend marks cleared, event set; state 0, or with failed 0x8000 and the
 * trace line "FoE Error: (0x%08X) \"%s\"\n\r" with code, the code's text and
 * text (at most 255 characters in all). */
void EcatFoEProtocolClose(EcatMailboxFoE* block, uint8_t failed, uint32_t code, const char* text);
/* A trace line of location "Mailbox", severity error. */
uint32_t EcatFoESetError(EcatMailboxFoE* block, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* The text of an FoE error code ("Unknown error." for others). */
const char* EcatFoEErrorText(uint32_t code);

/* ---- Client side (the mailbox in state 3, see the master entries) ---- */

/* A transfer of name (terminated, at most SM-out - 12 and 255 characters)
 * with password; flags ECAT_FOE_FLAG_*. 0x8015 null; 0x803F a transfer is
 * active; 0x8027 the name is too long (never cut: the slave would use
 * another file); 0x8002 neither read nor write; 0x8001 ring or event not
 * made. No-wait returns 0 at once; otherwise 0 once the transfer started,
 * 0x8050 when the slave refused it (state 0), 0x8041 when the master
 * stopped it. */
uint32_t EcatFoEClientOpen(EcatMailboxFoE* block, const char* name, uint32_t password, uint32_t flags);
/* Copies what fits of *length bytes into the ring; *length the count. 9
 * (no-wait) before the transfer started or with no room; blocking with no
 * room: waits for the event, 0 with *length 0. 0x8041 a failed transfer,
 * 0x8051 no write transfer. */
uint32_t EcatFoEClientWrite(EcatMailboxFoE* block, const uint8_t* data, uint32_t* length);
/* Up to *length received bytes; *length the count, 0 at the end of the file.
 * 9 (no-wait) before the first packet or with nothing yet; blocking waits.
 * 0x8041 a failed transfer, 0x8052 no read transfer. */
uint32_t EcatFoEClientRead(EcatMailboxFoE* block, uint8_t* buffer, uint32_t* length);
/* A write sends its rest and waits for its end (no-wait: 9, call again);
 * then idle. 0x8041 when the transfer had failed, else 0. */
uint32_t EcatFoEClientClose(EcatMailboxFoE* block);

/* A client call counted in (1), or 0 once destroy runs; each 1 needs its
 * Leave. The master's entries count in while they hold the slave's lock. */
uint8_t EcatMailboxFoEClientEnter(EcatMailboxFoE* block);
void EcatMailboxFoEClientLeave(EcatMailboxFoE* block);

/* ---- The master's entries, by slave index ---- */

/* In this order: 0x8015 null master; 0x800A no such slave; 0x8032 no
 * mailbox with FoE; 0x8015 a null name, data, buffer or length; 0x801B the
 * mailbox not ready (close: no name and no readiness). The slave's lock is
 * released before the client call. */
uint32_t EcatMasterFoEOpen(EcatMaster* master, uint16_t slaveIndex, const char* name, uint32_t password,
                           uint32_t flags);
uint32_t EcatMasterFoEWrite(EcatMaster* master, uint16_t slaveIndex, const uint8_t* data, uint32_t* length);
uint32_t EcatMasterFoERead(EcatMaster* master, uint16_t slaveIndex, uint8_t* buffer, uint32_t* length);
uint32_t EcatMasterFoEClose(EcatMaster* master, uint16_t slaveIndex);

#ifdef __cplusplus
}
#endif

#endif
