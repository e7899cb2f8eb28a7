/* The VoE block of a slave's mailbox: vendor-specific messages queued by one
 * client, sent in order, and one callback that hears of every completed
 * write (direction 1, with its result) and of every received message
 * (direction 0). Only in the builds with VoE; the others answer 0x8150.
 *
 * Users: the engine drives the block through its table
 * (EcatMailboxVoEBlockOfBuild); clients reach it through the master's
 * mailbox hooks (EcatMailboxVoESetHandlerOf, EcatMailboxVoEAddWriteDataOf of
 * ecatmailbox.h, defined here).
 *
 * Locking: the ring and the callback pointer are used under the owning
 * slave's mailbox lock; the engine holds it around every block operation,
 * and the two client entries take it themselves. The callback runs in the
 * mailbox thread with that lock held: it must not queue from inside.
 *
 * Memory: a write's data are copied into its ring entry when queued (the
 * caller's buffer is free at once); the entries' store is sized once, at
 * init, for the largest message SM-out can carry. Nothing is allocated per
 * message. */
#ifndef ECAT_MAILBOX_VOE_ECATMAILBOXVOE_H
#define ECAT_MAILBOX_VOE_ECATMAILBOXVOE_H

#include <stdint.h>

#include "mailbox/ecatmailbox/ecatmailbox.h"

/* Ring of 16 entries, one always free. */
#define ECAT_VOE_RING 16u
/* Vendor id (32-bit) and vendor type (16-bit) behind the mailbox header. */
#define ECAT_VOE_HEADER_SIZE 6u
/* Mailbox and VoE header: what SM-out holds besides the data. */
#define ECAT_VOE_OVERHEAD (ECAT_MBX_HEADER_SIZE + ECAT_VOE_HEADER_SIZE)
#define ECAT_VOE_ENTRY_PRIORITY 240u
#define ECAT_VOE_DEFAULT_TIMEOUT_MS 1000u
/* Direction of a callback record. */
#define ECAT_VOE_DIRECTION_RECEIVED 0u
#define ECAT_VOE_DIRECTION_WRITTEN 1u

#ifdef __cplusplus
extern "C" {
#endif

/* The callback's record (packed, as clients read it). The data point into
 * the block and are valid during the call only. */
typedef struct __attribute__((packed)) EcatVoEMessage {
  uint16_t fixedAddress;
  uint32_t vendorId;
  uint16_t vendorType;
  uint32_t user;      /* 0 for received messages */
  uint32_t direction; /* ECAT_VOE_DIRECTION_* */
  uint16_t length;
  const uint8_t* data;
} EcatVoEMessage;

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(EcatVoEMessage) == 22, "the VoE callback record is 22 bytes on 32-bit targets");
#endif

/* result: 0 or 0x8018 for a completed write, the vendor id for a received
 * message. */
typedef uint32_t (*EcatVoECallback)(const EcatVoEMessage* message, uint32_t result);

typedef struct EcatMailboxVoEEntry {
  uint32_t timeoutMs;
  uint32_t vendorId;
  uint16_t vendorType;
  uint16_t length;
  uint8_t* data; /* the entry's part of the block's store */
  uint32_t user;
  uint8_t priority;
  uint8_t sent;  /* handed to the engine; its returned write completes it */
  uint64_t deadlineNs;
} EcatMailboxVoEEntry;

typedef struct EcatMailboxVoE {
  EcatMailBox* mailbox;
  EcatErrorTrace* trace;
  EcatVoECallback callback;
  EcatMailboxVoEEntry ring[ECAT_VOE_RING];
  uint8_t head, tail;
  uint8_t* store;        /* ECAT_VOE_RING x entrySize bytes */
  uint16_t entrySize;    /* longest data of one message */
} EcatMailboxVoE;

/* The engine's table of this block. */
const EcatMailboxBlockOps* EcatMailboxVoEBlockOfBuild(void);

/* A zeroed block, or null. */
EcatMailboxVoE* EcatMailboxVoECreate(void);
/* Frees the store and the block; null is ignored. */
void EcatMailboxVoEDestroy(EcatMailboxVoE* block);
/* 0x8015 for a null argument. */
uint32_t EcatMailboxVoESetOwner(EcatMailboxVoE* block, EcatMailBox* mailbox);
/* Trace link and the entries' store for the configured SM-out (its size -
 * 12 bytes per entry); a store of that size is kept. 0x8015, 0x8001. */
uint32_t EcatMailboxVoEInit(EcatMailboxVoE* block);
/* The callback (null: writes complete silently). 0x8015 null block. */
uint32_t EcatMailboxVoESetCallBackHandler(EcatMailboxVoE* block, EcatVoECallback callback);
/* Queues a copy of length data bytes (time-out 1000 ms when 0). 0x801B in
 * bootstrap or outside mailbox state 3; 0x8002 null data or more than SM-out
 * - 12 bytes; 0x8001 when 15 are queued; 7 when the callback will report
 * the completion, else 0. */
uint32_t EcatMailBoxVoEAddWriteData(EcatMailboxVoE* block, uint32_t vendorId, uint16_t vendorType, uint32_t user,
                                    uint16_t length, const uint8_t* data, uint32_t timeoutMs);
/* 254 while the ring holds an entry, else 255. */
uint8_t EcatMailboxVoEGetPriority(const EcatMailboxVoE* block);
/* The head entry as a body (vendor id, vendor type, data) into at most
 * space bytes; *flags ECAT_MBX_NEXT_WRITE. 2 when the ring is empty; 0x8002
 * (the head completes with it) when the body does not fit into space. */
uint32_t EcatMailboxVoEGetNextCommand(EcatMailboxVoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags);
/* A message (length = 6 + its header's length): a returned write completes
 * the sent head with 0; a received one goes to the callback. 0x8002 for a
 * received message without data ("VoE: Wrong data size"). */
uint32_t EcatMailBoxVoEParseTelegram(EcatMailboxVoE* block, const uint8_t* message, uint16_t length, uint8_t flags);
/* The head to the callback (direction 1, result), removed; the next head's
 * deadline restarts. Nothing when the ring is empty. */
void EcatMailboxVoECompleteRemove(EcatMailboxVoE* block, uint32_t result);
/* The head completes with 0x8018 once its deadline has passed. */
void EcatMailboxVoERemoveTimeoutData(EcatMailboxVoE* block);
/* With force every entry completes with 0x8018, else RemoveTimeoutData. */
void EcatMailboxVoEProcessTimeoutData(EcatMailboxVoE* block, uint8_t force);
/* A trace line of location "CoE" (the VoE lines have always been filed
 * there), severity error. */
uint32_t EcatVoESetError(EcatMailboxVoE* block, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* The hooks' entries EcatMailboxVoESetHandlerOf and EcatMailboxVoEAddWriteDataOf
 * are declared with the engine (ecatmailbox.h). */

#ifdef __cplusplus
}
#endif

#endif
