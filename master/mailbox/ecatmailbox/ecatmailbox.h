/* The mailbox of one slave: its two mailbox sync managers (SM-out written by
 * the master, SM-in read by it), the two message buffers, one protocol block
 * per configured protocol, the mailbox init commands of the configuration,
 * and the pre-built fragment datagrams that move a message between a buffer
 * and its sync manager. The engine here does the header, counters, the
 * repeat handshake, fragmentation, the choice between protocols and read
 * polling; the protocol blocks only fill and parse message bodies.
 *
 * Users: the loader creates and fills mailboxes, the slave initialises them
 * and follows its AL state with them, the master's mailbox thread asks every
 * slave for its next datagrams once per mailbox period (GetNextCommand),
 * sends them in one frame of priority 253 and hands every returned datagram
 * back (ParseTelegram). The runtime reaches all of this only through the
 * master's mailbox hook table (ecatmailbox_hooks.cpp).
 *
 * Locking. GetNextCommand, ParseTelegram and ProcessTimeouts run under the
 * slave's mailbox lock, the master's single "ECAT_SLAVES_LOCK" (GetNextCommand
 * and ProcessTimeouts take it themselves; the mailbox thread holds it around
 * ParseTelegram). The bootstrap switch runs under "ECAT_MASTER_LOCK_EX". The
 * order is ECAT_MASTER_LOCK_EX -> ECAT_SLAVES_LOCK -> the send scheduler's
 * queue locks: the repeat handshake sends its register reads directly while
 * the slaves' lock is held. Client threads queue requests into the protocol
 * blocks under the slaves' lock (or a block's own lock, a leaf).
 *
 * Priorities. Blocks report 254 with work and 255 idle, CoE init entries 0,
 * the bridge 0 to 3: the lower number is the higher priority everywhere
 * (choice, ties, last served, bridge), see EcatMailboxChooseProtocol. */
#ifndef ECAT_MAILBOX_ECATMAILBOX_H
#define ECAT_MAILBOX_ECATMAILBOX_H

#include <stdint.h>

#include "ecatmqel/ecat_ini.h"
#include "mprs/include/ecatmprs/ecatdesc.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* Mailbox header: length (16-bit), station address (16-bit), channel and
 * priority (byte 4, written 0), type in bits 0-3 and counter in bits 4-6 of
 * byte 5. */
#define ECAT_MBX_HEADER_SIZE 6u
/* Protocol numbers (header type) and the bridge's number in the choice. */
#define ECAT_MBX_TYPE_AOE 1u
#define ECAT_MBX_TYPE_EOE 2u
#define ECAT_MBX_TYPE_COE 3u
#define ECAT_MBX_TYPE_FOE 4u
#define ECAT_MBX_TYPE_SOE 5u
#define ECAT_MBX_TYPE_VOE 15u
#define ECAT_MBX_TYPE_BRIDGE 255u
#define ECAT_MBX_MAX_PROTOCOLS 32u
/* Block priorities: work and idle (lower wins). */
#define ECAT_MBX_PRIORITY_WORK 254u
#define ECAT_MBX_PRIORITY_IDLE 255u
/* Whether the message written last came back taken. */
#define ECAT_MBX_WRITE_CONFIRMED 0u
#define ECAT_MBX_WRITE_SENT 1u       /* under way */
#define ECAT_MBX_WRITE_NOT_SEEN 2u   /* not seen taken; the counter moved on */
/* Parameter flags (the DescMailbox bits taken). */
#define ECAT_MBX_FLAG_OUT_ADDRESS 0x1u
#define ECAT_MBX_FLAG_OUT_SIZE 0x2u
#define ECAT_MBX_FLAG_IN_ADDRESS 0x4u
#define ECAT_MBX_FLAG_IN_SIZE 0x8u
#define ECAT_MBX_FLAG_POLL_TIME 0x10u
#define ECAT_MBX_FLAG_STATUS_BIT 0x20u
#define ECAT_MBX_FLAG_PROTOCOLS 0x40u
#define ECAT_MBX_FLAG_BOOT_OUT_ADDRESS 0x80u
#define ECAT_MBX_FLAG_BOOT_OUT_SIZE 0x100u
#define ECAT_MBX_FLAG_BOOT_IN_ADDRESS 0x200u
#define ECAT_MBX_FLAG_BOOT_IN_SIZE 0x400u
#define ECAT_MBX_NO_STATUS_BIT 0xFFFFu
/* Mailbox states: off (slave in Init), init commands running, an init
 * command failed, ready for client requests. */
#define ECAT_MBX_STATE_OFF 0u
#define ECAT_MBX_STATE_INITCMDS 1u
#define ECAT_MBX_STATE_FAILED 2u
#define ECAT_MBX_STATE_READY 3u
/* Fragment states. */
#define ECAT_MBX_FRAGMENT_IDLE 0u
#define ECAT_MBX_FRAGMENT_TO_SEND 1u
#define ECAT_MBX_FRAGMENT_HANDED_OUT 2u
#define ECAT_MBX_FRAGMENT_RETURNED 3u
/* Frame size the fragments are first built for, and what a datagram in a
 * frame of its own adds to its data. */
#define ECAT_MBX_DEFAULT_FRAME_SIZE 1514u
#define ECAT_MBX_FRAME_OVERHEAD 28u
/* Registers of the repeat handshake: SM1 activate and PDI control. */
#define ECAT_MBX_REG_SM1_ACTIVATE 0x080Eu
#define ECAT_MBX_REPEAT_BIT 0x02u
/* The master's event of a failed AoE or SoE parse (fixed address, type,
 * result). */
#define ECAT_EVENT_MAILBOX_PARSE_ERROR 0x20030008u
/* Transition of an init command that names none: Pre-Operational to
 * Safe-Operational. */
#define ECAT_MBX_DEFAULT_TRANSITION 0x0204u
#define ECAT_MBX_INITCMD_TRANSITIONS 16u
/* Outcomes of an init command in a transition (its state word). */
#define ECAT_MBX_INITCMD_DONE 0u
#define ECAT_MBX_INITCMD_FAILED 1u
#define ECAT_MBX_INITCMD_ABORTED 5u
/* Kinds the failed-init-command query reports. */
#define ECAT_MBX_FAILKIND_COE 2u
#define ECAT_MBX_FAILKIND_EOE 3u
#define ECAT_MBX_FAILKIND_AOE 5u
#define ECAT_MBX_FAILKIND_SOE 7u
/* Event of an init command's outcome: (fixed address, row | protocol << 16,
 * outcome). */
#define ECAT_EVENT_MBX_INITCMD_STATE 0x10070004u

#ifdef __cplusplus
extern "C" {
#endif

struct EcatSlave;
struct EcatMailBox;

/* ---- Protocol blocks ---- */

/* Block slots of the record, in its field order. */
typedef enum EcatMailboxBlockSlot {
  ECAT_MBX_BLOCK_COE = 0,
  ECAT_MBX_BLOCK_EOE,
  ECAT_MBX_BLOCK_FOE,
  ECAT_MBX_BLOCK_VOE,
  ECAT_MBX_BLOCK_AOE,
  ECAT_MBX_BLOCK_SOE,
  ECAT_MBX_BLOCKS
} EcatMailboxBlockSlot;

/* What a block's next message asks for. */
#define ECAT_MBX_NEXT_WRITE 0x1u /* a message was written */
#define ECAT_MBX_NEXT_READ 0x2u  /* a read is wanted */
/* Which side a returned message came from. */
#define ECAT_MBX_PARSE_READ 0x1u
#define ECAT_MBX_PARSE_WRITE 0x2u

/* One protocol's block, as the engine drives it. The protocol parts fill
 * one table each; an absent table (null) means the protocol is not built:
 * it stays in the list, gets no block, and its messages are ignored. Every
 * operation but create runs under the slave's lock. */
typedef struct EcatMailboxBlockOps {
  /* A block for mailbox (its owner); params are the library-wide INI
   * parameters (AoE and SoE take their queue sizes and time-outs). 0 or
   * 0x8001 (nothing kept). */
  uint32_t (*create)(struct EcatMailBox* mailbox, const EcatIniParams* params, void** block);
  /* EoE takes its tunnel down first. */
  void (*destroy)(void* block);
  /* At EcatMailBoxInit, once master and slave are known (trace link, locks,
   * the EoE tunnel up); may be null. */
  uint32_t (*init)(void* block);
  /* 254 with work, 255 idle, lower numbers for urgent work. */
  uint8_t (*priority)(void* block);
  /* Writes the next message body (behind the 6-byte header) into body, at
   * most space bytes; *length its length, *flags ECAT_MBX_NEXT_*. An error
   * code skips the message. */
  uint32_t (*nextCommand)(void* block, uint8_t* body, uint16_t space, uint16_t* length, uint8_t* flags);
  /* A complete message of this type: header and body, length = 6 + the
   * header's length (never the buffer's size); flags ECAT_MBX_PARSE_*. */
  uint32_t (*parse)(void* block, const uint8_t* message, uint16_t length, uint8_t flags);
  /* Fails the requests whose time ran out (all pending ones with force). */
  void (*processTimeouts)(void* block, uint64_t nowNs, uint8_t force);
  /* 1 while init objects of the configuration are still queued. */
  uint8_t (*hasInitObjects)(void* block);
  /* An init command of the configuration (the record of this protocol's
   * kind, which outlives it) at its row of the mailbox's list: 0 queued, an
   * error leaves it unqueued; 0x8001 when the block is full, so that it is
   * queued later. May be null (such commands never run). */
  uint32_t (*addInitCmd)(void* block, const void* command, uint16_t row);
  /* A running transfer ends because the slave leaves for Init (FoE); may be
   * null. */
  void (*stopTransfer)(void* block);
} EcatMailboxBlockOps;

/* The mailbox bridge's slot of one mailbox (builds with the bridge). */
typedef struct EcatMailboxBridgeOps {
  /* At EcatMailBoxInit: the bridge buffers; 0 or 0x8001. */
  uint32_t (*create)(struct EcatMailBox* mailbox, void** bridge);
  void (*destroy)(void* bridge);
  /* 1 with a pending telegram (bridge state 2) and its priority, else 0. */
  uint8_t (*pending)(void* bridge, uint8_t* priority);
  /* The pending telegram, header included, into buffer (space bytes). */
  uint32_t (*take)(void* bridge, uint8_t* buffer, uint16_t space, uint16_t* length);
  /* A message with a non-zero address: 1 when taken (its result in
   * *result), else 0. */
  uint8_t (*receive)(void* bridge, const uint8_t* message, uint16_t length, uint8_t flags, uint32_t* result);
  /* Drops a pending telegram whose deadline passed. */
  void (*expire)(void* bridge, uint64_t nowNs);
} EcatMailboxBridgeOps;

/* The block tables a mailbox creates its blocks from. */
typedef struct EcatMailboxBlockSet {
  const EcatMailboxBlockOps* blocks[ECAT_MBX_BLOCKS];
  const EcatMailboxBridgeOps* bridge;
} EcatMailboxBlockSet;

/* This build's tables, one function per protocol: weak here (null: not
 * built); a protocol's folder defines its own strongly, as the master's hook
 * tables are chosen. */
const EcatMailboxBlockOps* EcatMailboxCoEBlockOfBuild(void);
const EcatMailboxBlockOps* EcatMailboxEoEBlockOfBuild(void);
const EcatMailboxBlockOps* EcatMailboxFoEBlockOfBuild(void);
const EcatMailboxBlockOps* EcatMailboxVoEBlockOfBuild(void);
const EcatMailboxBlockOps* EcatMailboxAoEBlockOfBuild(void);
const EcatMailboxBlockOps* EcatMailboxSoEBlockOfBuild(void);
const EcatMailboxBridgeOps* EcatMailboxBridgeOfBuild(void);
/* All of them in one set; every new mailbox points at it. */
const EcatMailboxBlockSet* EcatMailboxBlocksOfBuild(void);

/* VoE clients through the master's mailbox hooks: the callback, and a write
 * queued under the slave's lock (see the VoE block). Weak here, answering
 * 0x8150 (0x8015 null mailbox); the VoE folder defines them strongly, and
 * they answer 0x8150 for a mailbox without its VoE block. */
struct EcatVoEMessage;
uint32_t EcatMailboxVoESetHandlerOf(struct EcatMailBox* mailbox,
                                    uint32_t (*callback)(const struct EcatVoEMessage* message, uint32_t result));
uint32_t EcatMailboxVoEAddWriteDataOf(struct EcatMailBox* mailbox, uint32_t vendorId, uint16_t vendorType,
                                      uint32_t user, uint16_t length, const uint8_t* data, uint32_t timeoutMs);
/* Bridge clients through the master's mailbox hooks, under the slaves'
 * lock (see mbxbridge/). Weak here, answering 0x8004 (0x8015 null mailbox,
 * state 0); the bridge's folder defines them strongly. */
uint32_t EcatMailboxBridgeInitOf(struct EcatMailBox* mailbox, const uint8_t* telegram, uint16_t length,
                                 uint8_t priority);
uint32_t EcatMailboxBridgeGetDataOf(struct EcatMailBox* mailbox, uint16_t size, uint8_t* buffer, uint16_t* length);
uint32_t EcatMailboxBridgeSetStateOf(struct EcatMailBox* mailbox, uint8_t state);
uint8_t EcatMailboxBridgeGetStateOf(struct EcatMailBox* mailbox);
/* The master's bridge entries by fixed address: 0 goes to the master's
 * object-dictionary interface (0x8004 without one); else the slave with
 * that address (0x800A none, 0x8032 no mailbox, 0x8004 in builds without
 * the bridge). The feature query knows feature 1 (the slave has a mailbox),
 * 0x8002 for others. 0x8015 null master or pointer, 0x8007 not configured. */
uint32_t EcatMasterCheckSlaveFeatureByFixAddr(EcatMaster* master, uint16_t fixedAddress, uint32_t feature,
                                              uint8_t* result);
uint32_t EcatMasterSetSlaveMailboxBridgeStateByFixAddr(EcatMaster* master, uint16_t fixedAddress, uint16_t state);
uint32_t EcatMasterGetSlaveMailboxBridgeStateByFixAddr(EcatMaster* master, uint16_t fixedAddress, uint16_t* state);
uint32_t EcatMasterInitSlaveMailBoxBridgeByFixAddr(EcatMaster* master, uint16_t fixedAddress,
                                                   const uint8_t* telegram, uint16_t length, uint8_t priority);
uint32_t EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(EcatMaster* master, uint16_t fixedAddress, uint16_t size,
                                                      uint8_t* buffer, uint16_t* length);
/* The master's VoE entries, the slave by its fixed address (first found),
 * in this order: 0x8015 null master, 0x8007 not configured, 0x800A no such
 * slave, 0x8017 (writes) the RT thread not running; then the slave's
 * forwarders (0x8032 no mailbox, 0x8150 no VoE block, else the block's
 * answer). */
uint32_t EcatMasterSlaveVoESetCallBackHandler(EcatMaster* master, uint16_t fixedAddress,
                                              uint32_t (*handler)(const struct EcatVoEMessage* message,
                                                                  uint32_t result));
uint32_t EcatMasterSlaveVoEAddWriteData(EcatMaster* master, uint16_t fixedAddress, uint32_t vendorId,
                                        uint16_t vendorType, uint32_t user, const uint8_t* data, uint16_t length,
                                        uint32_t timeoutMs);

/* The master's AoE entry: 0x8015 null master, 0x800A no slave at the
 * index, 0x8032 no mailbox, 0x8303 no AoE block; then, under the slaves'
 * lock, 0x801B unless the mailbox is ready, and the block's answer
 * (EcatMailboxAoECommandAdd). Weak here (the builds without AoE answer
 * 0x8303 after the slave checks); the AoE folder defines it strongly. */
struct EcatAoECommand;
uint32_t EcatMasterAoECommandAdd(EcatMaster* master, uint16_t slaveIndex, struct EcatAoECommand* command);
/* The master's SoE entry: 0x8015 null master, 0x8002 no slave at the index,
 * 0x8032 no mailbox, 0x8310 no SoE block; then, under the slaves' lock,
 * EcatSyncMailBoxSoECommandAdd (0x8017 unless the mailbox is ready). Weak
 * here as the AoE entry (0x8310 without SoE). */
struct EcatSoECommand;
uint32_t EcatMasterSoECommandAdd(EcatMaster* master, uint16_t slaveIndex, struct EcatSoECommand* command);
/* A frame of the host's EoE tunnel (its reader thread) to the EoE slaves,
 * under the slaves' lock: a broadcast to every EoE slave whose mailbox is
 * ready (the last error), another frame to the first such slave whose MAC
 * table knows its destination, or to all when none does. 0x906B without any
 * EoE slave (always in the builds without EoE); 0x8015; 0x8002 a frame
 * shorter than its two addresses. The EoE folder defines it strongly. */
uint32_t EcatMasterEoESend(EcatMaster* master, uint16_t length, const uint8_t* frame);

/* ---- Records ---- */

/* One datagram moving part of a message. */
typedef struct EcatMailboxFragment {
  uint16_t state;   /* ECAT_MBX_FRAGMENT_* */
  uint16_t offset;  /* from the start of the sync manager */
  uint16_t length;  /* built length; the command may carry less */
  uint8_t needed;   /* part of the message marked last */
  EcatCommand* command; /* acyclic, data in the mailbox's buffer */
} EcatMailboxFragment;

typedef struct EcatMailboxFragments {
  uint16_t count;
  EcatMailboxFragment* items;
} EcatMailboxFragments;

/* A growable list of init-command records of one protocol. */
typedef struct EcatMailboxInitCmdList {
  void** items;
  uint16_t count;
  uint16_t capacity;
} EcatMailboxInitCmdList;

/* Init-command lists of the record, by kind. */
typedef enum EcatMailboxInitCmdKind {
  ECAT_MBX_INITCMD_COE = 0,
  ECAT_MBX_INITCMD_EOE,
  ECAT_MBX_INITCMD_AOE,
  ECAT_MBX_INITCMD_SOE,
  ECAT_MBX_INITCMD_KINDS
} EcatMailboxInitCmdKind;

typedef struct EcatMailBox {
  EcatMaster* master;
  struct EcatSlave* slave;
  /* Active sync managers: the configured or the bootstrap ones. */
  uint16_t outAddress, outSize, inAddress, inSize;
  uint16_t cfgOutAddress, cfgOutSize, cfgInAddress, cfgInSize;
  uint16_t bootOutAddress, bootOutSize, bootInAddress, bootInSize;
  uint32_t pollTimeMs;
  uint16_t statusBitAddress; /* ECAT_MBX_NO_STATUS_BIT when none */
  uint32_t protocols[ECAT_MBX_MAX_PROTOCOLS];
  uint8_t protocolCount;
  EcatMailboxInitCmdList initCmds[ECAT_MBX_INITCMD_KINDS];
  void* blocks[ECAT_MBX_BLOCKS];
  const EcatMailboxBlockSet* blockSet; /* the build's; tests may set their own before EactMailBoxSetParams */
  /* Failure cursor of the init commands (diagnostics). */
  uint8_t failProtocol;
  uint8_t failTransition;
  uint16_t failRow;
  uint8_t writeCounter;    /* 1..7 */
  uint8_t readCounter;     /* expected next, 1..7 */
  uint8_t lastAccepted;    /* counter of the message accepted last, 0 none since the reset */
  uint8_t repeatRequest;
  /* Set when a repeat was acknowledged: the next new message sets the read
   * counter whatever it carries, since the slave may have numbered past a
   * message that is lost for good. */
  uint8_t resync;
  /* Counts the messages known lost (a gap in the read counters, or a jump
   * in them after a repeat). A block whose answer comes in several
   * messages compares it across the answer: a change means a piece may be
   * missing. Only ever counts up (wrapping). */
  uint16_t lostMessages;
  uint8_t repeatToggle;
  uint8_t toggleStored;
  /* The repeat handshake: the toggle still to be written (the activate byte
   * read last lacked it), and the register reads handed out for it. */
  uint8_t toggleDue;
  uint16_t handshakeReads;
  uint64_t pollDeadlineNs;
  uint8_t readRequest;
  /* ECAT_MBX_WRITE_* : whether the message written last came back taken.
   * One not seen taken (SM-out full, or its frame lost) may still have
   * reached the slave under its counter: the same message again keeps that
   * counter (the slave drops it if it has it), another one takes the next
   * (or the slave would drop it as well). A full SM-in may be what keeps the
   * slave from taking SM-out, so the next write goes with a read. */
  uint8_t writeUnconfirmed;
  uint8_t unconfirmedCounter;
  uint32_t unconfirmedSum;  /* of its length, type and body */
  uint16_t frameSize;      /* the fragments were built for it; 0 none yet */
  uint8_t* writeBuffer;
  uint8_t* readBuffer;
  uint16_t writeBufferSize;
  uint16_t readBufferSize;
  EcatMailboxFragments writes;
  EcatMailboxFragments reads;
  uint32_t flags;          /* ECAT_MBX_FLAG_* taken */
  uint32_t refusedFlags;   /* fields refused as out of range, traced at init */
  uint8_t state;           /* ECAT_MBX_STATE_* */
  uint8_t lastServed;      /* protocol number, 0 none */
  EcatErrorTrace* trace;
  void* bridge;            /* the bridge's slot, null without the bridge */
  uint8_t bootstrap;
  uint16_t ownerId;
  /* The repeat handshake's two commands (FPRD of 0x080E/0x080F, FPWR of
   * 0x080E), built at init so that no cycle allocates. */
  EcatCommand* handshakeRead;
  EcatCommand* handshakeWrite;
  /* The transition whose init commands were prepared last: their outcomes
   * are recorded for it (the unit reports a fresh step once its EtherCAT
   * part of IP or IB is done, while their mailbox part still runs). */
  uint32_t initCmdTransition;
} EcatMailBox;

/* Init-command records. Every kind begins with this head; type is the
 * protocol number (3 CoE, 2 EoE, 1 AoE, 5 SoE). */
typedef struct EcatMailboxInitCmdTransition {
  uint32_t transition; /* from-state << 8 | to-state */
  uint16_t state;      /* outcome of the command in it; cleared when copied */
  uint16_t reserved;
} EcatMailboxInitCmdTransition;

typedef struct EcatMailboxInitCmdHead {
  uint32_t type;
  EcatMailboxInitCmdTransition transitions[ECAT_MBX_INITCMD_TRANSITIONS];
  uint8_t transitionCount;
  char* comment; /* owned */
} EcatMailboxInitCmdHead;

typedef struct EcatMailboxCoEInitCmd {
  EcatMailboxInitCmdHead head;
  uint16_t timeoutMs;
  uint8_t completeAccess;
  uint8_t ccs; /* 5 / 6 for a complete-access download / upload */
  uint16_t index;
  uint16_t subIndex;
  uint8_t* data; /* owned */
  uint16_t dataLength;
  uint8_t disabled;
  uint32_t flags;
  uint8_t queued;
} EcatMailboxCoEInitCmd;

typedef struct EcatMailboxEoEInitCmd {
  EcatMailboxInitCmdHead head;
  uint8_t eoeType; /* 2 when not given */
  uint8_t* data;
  uint16_t dataLength;
  uint32_t flags;
  uint8_t queued;
} EcatMailboxEoEInitCmd;

typedef struct EcatMailboxAoEInitCmd {
  EcatMailboxInitCmdHead head;
  uint16_t timeoutMs;
  uint8_t* data;
  uint16_t dataLength;
  uint32_t flags;
  uint8_t queued;
} EcatMailboxAoEInitCmd;

typedef struct EcatMailboxSoEInitCmd {
  EcatMailboxInitCmdHead head;
  uint16_t timeoutMs;
  uint8_t* data;
  uint16_t dataLength;
  uint8_t opCode;
  uint8_t driveNo;
  uint16_t idn;
  uint8_t elements;
  uint16_t attribute;
  uint32_t flags;
  uint8_t queued;
} EcatMailboxSoEInitCmd;

/* ---- Lifecycle ---- */

/* A zeroed record (status-bit address 0xFFFF, counters 1, the build's
 * block tables), or null. */
EcatMailBox* EcatMailBoxCreate(void);
/* Takes the descriptor's fields by flag (see ECAT_MBX_FLAG_*; bootstrap
 * fields default to the configured ones) and creates a block for every
 * listed protocol that has none and whose block is built. The descriptor is
 * 32-bit, the mailbox 16-bit: an address or size above 0xFFFF is refused
 * (not taken, 0x8002, traced at init); a status-bit address of 0xFFFF or
 * more means none. 0x8015 null argument; 0x8001 when a block cannot be made
 * (the record stays as before the call). */
uint32_t EactMailBoxSetParams(EcatMailBox* mailbox, const DescMailbox* desc);
/* Links master and slave, makes the configured sync managers active, both
 * buffers (the larger of configured and bootstrap size each), the fragments
 * for 1514 bytes (frameSize is not used: the master's arrives through
 * SetMaxFrameSize), the handshake commands, the bridge slot and each block's
 * init. 0x8015 null; 0x8002 a sync manager shorter than a mailbox header
 * or refused by EactMailBoxSetParams;
 * 0x8001 (the record stays as it was); a block's init error. */
uint32_t EcatMailBoxInit(EcatMailBox* mailbox, EcatMaster* master, struct EcatSlave* slave, uint16_t frameSize);
/* Rebuilds the fragments for frameSize when forced or changed, then gives
 * every fragment datagram owner as its slave index. 0x8015, 0x8002 a frame
 * size of 28 bytes or less, 0x8001 (old fragments kept). */
uint32_t EcatMailBoxSetMaxFrameSize(EcatMailBox* mailbox, uint16_t owner, uint16_t frameSize, uint8_t force);
/* Every fragment datagram (and the handshake's) answers to slave index id. */
uint32_t EcatMailBoxSetParentId(EcatMailBox* mailbox, uint16_t id);
/* Under ECAT_MASTER_LOCK_EX, when the flag differs: the bootstrap (on) or
 * configured (off) sync managers become active and the fragments are
 * rebuilt with the stored frame size. 0x8015 no slave or mailbox, 0x8001. */
uint32_t EcatMailBoxSetBootstrapParams(struct EcatSlave* slave, uint8_t on);
/* Destroys the blocks, fragments, buffers, init commands, bridge slot and
 * the record. Null is ignored. */
void EcatMailBoxDestroy(EcatMailBox* mailbox);

/* ---- Engine ---- */

/* The next datagrams of this mailbox appended to commands (capacity
 * entries, *count used): 0 handed out (while the slave has not
 * acknowledged a repeat, only the repeat handshake's register datagrams),
 * 2 nothing to do (also in bootstrap without FoE work), a protocol's error;
 * 0x8002 fewer than two free places; 0x8015 null. */
uint32_t EcatMailBoxGetNextCommand(EcatMailBox* mailbox, EcatCommand** commands, uint16_t capacity,
                                   uint16_t* count);
/* A returned fragment datagram (command) with its frame's send result: the
 * parser's result, 9 while the message is incomplete, 0 otherwise (and for
 * the repeat handshake's datagrams); 0x8037
 * for a read message longer than SM-in allows (dropped); 0x8002 a command
 * that is none of this mailbox's fragments; 0x8015. */
uint32_t EcatMailBoxParseTelegram(EcatMailBox* mailbox, EcatCommand* command, uint32_t result);
/* Under the slave's lock, each block's time-outs (CoE, EoE, FoE, SoE, VoE,
 * AoE); force fails every pending request. */
uint32_t EcatMailboxProcessTimeouts(EcatMailBox* mailbox, uint8_t force);
/* The choice between protocols (pure, see the top on priorities): walking
 * the list, the lowest priority number below 255 wins, a later protocol
 * winning ties; a pending bridge telegram wins when not worse; the last
 * served keeps the mailbox when not worse. *priority gets the winner's (255
 * when nothing is pending); returns the winner (0 none, 255 the bridge). */
uint8_t EcatMailboxChooseProtocol(const uint8_t* protocols, const uint8_t* priorities, uint8_t count,
                                  uint8_t bridgePending, uint8_t bridgePriority, uint8_t lastServed,
                                  uint8_t* priority);
/* The choice over this mailbox's blocks and bridge; stores the winner as
 * last served. */
uint8_t MailBoxGetHighPriority(EcatMailBox* mailbox, uint8_t* priority);
/* Marks the fragments of one message of length bytes (see the .cpp). */
void EcatMailboxMarkFragments(EcatMailboxFragments* fragments, uint16_t length, uint16_t syncManagerSize);

/* ---- State and plain reads ---- */

/* 3 is refused with 9 in state 2 or while a CoE, EoE, AoE or SoE block
 * holds init objects; with the slave in Init (or none) the state becomes 0,
 * the repeat toggle is cleared and both counters restart at 1; 0x8002 a
 * state above 3. */
uint32_t EcatMailboxSetState(EcatMailBox* mailbox, uint8_t state);
uint8_t EcatMailboxGetState(const EcatMailBox* mailbox);
uint16_t EcatMailboxGetStatusBitAddr(const EcatMailBox* mailbox);
EcatMaster* EcatMailboxGetMasterPtr(const EcatMailBox* mailbox);
/* The block of a protocol number, or null. */
void* EcatMailboxGetBlock(const EcatMailBox* mailbox, uint32_t type);
/* The block slot (ECAT_MBX_BLOCK_*) of a protocol number, or -1. */
int EcatMailboxSlotOfType(uint32_t type);
/* The fewest data bytes behind the header that make a message of a type
 * (4 for SoE and EoE, else 6): shorter ones carry nothing to parse, and the
 * bridge takes no telegram that short. */
uint16_t EcatMailboxLeastBody(uint8_t type);
/* The operations of a block slot in the mailbox's set, or null. */
const EcatMailboxBlockOps* EcatMailboxBlockOpsOf(const EcatMailBox* mailbox, int slot);
/* Now on the master's send clock (ns). */
uint64_t EcatMailboxNowNs(const EcatMailBox* mailbox);
/* The repeat handshake's state cleared: nothing left to repeat. The read
 * counter's resync is the caller's. */
void EcatMailboxClearRepeat(EcatMailBox* mailbox);
/* A trace line of location "Mailbox" in the master's ring; 0 before init. */
uint32_t EcatMailboxSetError(EcatMailBox* mailbox, uint32_t severity, uint32_t counter, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* ---- Init commands of a transition ---- */

/* At the start of a transition: the queued flags of the commands listing it
 * cleared, a running FoE transfer stopped when the slave leaves for Init;
 * state 1 when any command lists it, else a failed mailbox (2) goes to 1
 * and then 3. 0x8015. */
uint32_t EcatMailboxPrepareTransition(EcatMailBox* mailbox, uint32_t transition);
/* While it runs: every unqueued command listing it, per protocol in row
 * order, into its block; an error stops that protocol's commands. A full
 * block leaves the rest for a later call. 2 in Init or state 2, or when
 * nothing was left to queue; 9 when some command waits for room; 0 when
 * something was queued (state 1); else the error. */
uint32_t EcatMailboxAddNextTransitionCmd(EcatMailBox* mailbox, uint32_t transition);
/* A block's outcome of the command at row of protocol (ECAT_MBX_TYPE_*):
 * the state word of its entry for the transition, and event 0x10070004.
 * 0x9060 no transition known, 0x8002 protocol not listed or row beyond its
 * list, 0x9061 CoE, 0x9062 EoE, 0x9063 AoE, 0x9064 SoE when the command does
 * not list the transition. */
uint32_t EcatMailboxSetInitCmdState(EcatMailBox* mailbox, uint32_t protocol, uint16_t row, uint16_t value);
/* Non-zero state words for diagnostics: mode 0 from the start, 1 after the
 * entry reported last, 2 clears every state word and the cursor. Kind 2 CoE,
 * 3 EoE, 5 AoE, 7 SoE. 0, 0x8805 no further entry, 0x8002 mode above 2. */
uint32_t EcatMailboxGetFailInitCmdState(EcatMailBox* mailbox, uint32_t mode, uint8_t* kind, uint16_t* row,
                                        uint16_t* state, uint32_t* transition);

/* ---- Init commands ---- */

/* Zeroed records of each kind (type set), or null. */
EcatMailboxCoEInitCmd* EcatMailboxCoEInitCmdCreate(void);
EcatMailboxEoEInitCmd* EcatMailboxEoEInitCmdCreate(void);
EcatMailboxAoEInitCmd* EcatMailboxAoEInitCmdCreate(void);
EcatMailboxSoEInitCmd* EcatMailboxSoEInitCmdCreate(void);
/* The descriptor's fields by its flags; transitions with their state words
 * cleared, or the single 0x0204 without any; comment and data copied (a
 * disabled CoE command keeps nothing else; complete access turns specifier 1
 * into 5 and 2 into 6; EoE type 2 when not given). 0x8015, 0x8001 (the
 * record stays as before). */
uint32_t EcatMailboxCoEInitCmdSetParams(EcatMailboxCoEInitCmd* command, const DescCanInitCmd* desc);
uint32_t EcatMailboxEoEInitCmdSetParams(EcatMailboxEoEInitCmd* command, const DescEoEInitCmd* desc);
uint32_t EcatMailboxAoEInitCmdSetParams(EcatMailboxAoEInitCmd* command, const DescAoEInitCmd* desc);
uint32_t EcatMailboxSoEInitCmdSetParams(EcatMailboxSoEInitCmd* command, const DescSoEInitCmd* desc);
/* Appends; the list then owns the record. 0x8015, 0x8001 when the array
 * cannot grow (the caller keeps it). */
uint32_t EcatMailboxAddCoEInitCmd(EcatMailBox* mailbox, EcatMailboxCoEInitCmd* command);
uint32_t EcatMailboxAddEoEInitCmd(EcatMailBox* mailbox, EcatMailboxEoEInitCmd* command);
uint32_t EcatMailboxAddAoEInitCmd(EcatMailBox* mailbox, EcatMailboxAoEInitCmd* command);
uint32_t EcatMailboxAddSoEInitCmd(EcatMailBox* mailbox, EcatMailboxSoEInitCmd* command);
/* Frees the record with its comment and data; null is ignored. */
void EcatMailboxCoECmdDestroy(EcatMailboxCoEInitCmd* command);
void EcatMailboxEoECmdDestroy(EcatMailboxEoEInitCmd* command);
void EcatMailboxAoECmdDestroy(EcatMailboxAoEInitCmd* command);
void EcatMailboxSoECmdDestroy(EcatMailboxSoEInitCmd* command);

#ifdef __cplusplus
}
#endif

#endif
