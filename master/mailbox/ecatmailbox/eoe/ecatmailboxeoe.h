/* The EoE block of a slave's mailbox and the master's Ethernet switch: each
 * EoE slave's block keeps a send ring of Ethernet frames (cut into mailbox
 * fragments on the way out), reassembles the frames the slave sends, and
 * learns the MAC addresses seen behind the slave; complete frames are
 * switched between the EoE slaves of the master and the host tunnel
 * (ecateoetunnel.h). Only in the builds with EoE.
 *
 * Users: the engine drives the block through its table
 * (EcatMailboxEoEBlockOfBuild); the tunnel's reader thread queues host frames
 * through EcatMasterEoESend (ecatmailbox.h, defined in ecatmailboxeoe.cpp).
 *
 * Locking: every block's ring, receive state, MAC table and frame
 * destinations are guarded by the master's "ECAT_EOE_LOCK" (one lock for all
 * blocks, so that a switch may queue into other slaves' rings). The engine
 * calls the block under the slaves' lock, which comes before it; the block
 * takes the EoE lock itself in every entry that touches its state. Blocks
 * without a master (tests) have no lock.
 *
 * Memory: the block is allocated once, zeroed, with its 64 ring entries of
 * 1,536 bytes each; nothing is allocated per frame or fragment. */
#ifndef ECAT_MAILBOX_EOE_ECATMAILBOXEOE_H
#define ECAT_MAILBOX_EOE_ECATMAILBOXEOE_H

#include <stdint.h>

#include "mailbox/ecatmailbox/ecatmailbox.h"

/* Largest Ethernet frame of the ring and of reassembly. */
#define ECAT_EOE_MAX_FRAME 1536u
/* EoE header behind the mailbox header. */
#define ECAT_EOE_HEADER_SIZE 4u
/* Sizes and offsets travel in units of 32 bytes. */
#define ECAT_EOE_UNIT 32u
#define ECAT_EOE_RING 64u          /* one entry always free */
#define ECAT_EOE_MAC_TABLE 256u
#define ECAT_EOE_FRAME_NUMBERS 16u /* 4-bit frame number */
#define ECAT_EOE_RETRIES 30u       /* the 30th attempt drops the frame */
#define ECAT_EOE_PORT_UNKNOWN 255u
/* Frame destinations: no slave yet, or every EoE slave. */
#define ECAT_EOE_DEST_NONE 0xFFFFu
#define ECAT_EOE_DEST_ALL 0xFFFEu
/* Frame types of the header; ring types above 255 are raw fragments. */
#define ECAT_EOE_TYPE_FRAGMENT 0u
#define ECAT_EOE_TYPE_SET_IP 2u
#define ECAT_EOE_TYPE_SET_IP_RESPONSE 3u
#define ECAT_EOE_TYPE_RAW 0x100u
/* Header bits. */
#define ECAT_EOE_LAST_FRAGMENT 0x01u
#define ECAT_EOE_MAC_SIZE 6u

#ifdef __cplusplus
extern "C" {
#endif

struct EcatEoETunnel;

/* A learnt address and the slave's port behind which it was seen. */
typedef struct EcatEoEMacEntry {
  uint8_t mac[ECAT_EOE_MAC_SIZE];
  uint8_t port; /* ECAT_EOE_PORT_UNKNOWN: not learnt */
} EcatEoEMacEntry;

/* Where the frame of one frame number goes (a slave index or
 * ECAT_EOE_DEST_*), and how many frames of that number were switched. */
typedef struct EcatEoEDestination {
  uint16_t slave;
  uint16_t frames;
} EcatEoEDestination;

typedef struct EcatEoESendEntry {
  uint16_t retry;      /* attempts left for the current fragment */
  uint8_t mark;        /* its fragment was handed out; the returned write counts */
  uint16_t type;       /* header frame type; above 255 a raw fragment */
  uint16_t frameNo;
  uint16_t bytesSent;
  uint16_t fragmentNo;
  uint16_t length;
  uint8_t port;
  uint8_t data[ECAT_EOE_MAX_FRAME];
} EcatEoESendEntry;

typedef struct EcatMailboxEoE {
  EcatMailBox* mailbox;
  EcatCriticalSection* lock; /* the master's ECAT_EOE_LOCK; null without a master */
  /* MAC table. */
  EcatEoEMacEntry macs[ECAT_EOE_MAC_TABLE];
  uint16_t macCount;
  /* Receive state: the frame being reassembled. */
  uint8_t frame[ECAT_EOE_MAX_FRAME];
  uint16_t received;      /* bytes so far */
  uint8_t assembling;     /* a fragment 0 started a frame */
  uint8_t expectedFrameNo;
  uint8_t expectedOffset; /* 32-byte units */
  EcatEoEDestination destinations[ECAT_EOE_FRAME_NUMBERS];
  /* Send ring. */
  EcatEoESendEntry ring[ECAT_EOE_RING];
  uint8_t readPos, writePos;
  uint16_t nextFrameNo;
  uint64_t deadlineMs;    /* kept, read by nothing */
  uint8_t tunnelUser;     /* this block brought the tunnel up (counts as one user) */
} EcatMailboxEoE;

/* ---- Block ---- */

/* The engine's table of this block. */
const EcatMailboxBlockOps* EcatMailboxEoEBlockOfBuild(void);

/* A zeroed block with every frame destination none yet, or null. */
EcatMailboxEoE* EcatMailboxEoECreate(void);
/* Frees the block; null is ignored (the tunnel is taken down by the table's
 * destroy, see EcatMailboxEoEUnInit). */
void EcatMailboxEoEDestroy(EcatMailboxEoE* block);
/* 0x8015 for a null argument. */
uint32_t EcatMailboxEoESetOwner(EcatMailboxEoE* block, EcatMailBox* mailbox);
/* The master's EoE lock (none without a master). 0x8015. */
uint32_t EcatMailboxEoECritSecInit(EcatMailboxEoE* block);
/* 254 while the send ring holds an entry, else 255. */
uint8_t EcatMailboxEoEGetPriority(EcatMailboxEoE* block);
/* The oldest entry's next fragment into body (at most space bytes): the
 * 4-byte header and (space - 4) rounded down to 32 bytes of data, or the
 * rest with the last-fragment bit; a raw entry unchanged. Each call counts
 * the entry's retries down; the 30th attempt drops it ("Slave: %d: EoE:
 * RetryCount exceeded", trace) and the next entry is taken. *flags: write
 * and read with a fragment, read only with an empty ring. 0, 0x8015;
 * 0x8002 (the entry dropped) when not even 32 bytes of data or a raw entry
 * fit into space. */
uint32_t EcatMailboxEoEGetNextCommand(EcatMailboxEoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags);
/* A whole message (header and body, length = 6 + its header's length).
 * A returned write of the handed-out fragment: bytes sent, next fragment
 * with 30 retries, or the entry leaves (an empty ring ends init, state 1 ->
 * 3). A received one: see the .cpp for the checks and their lines; 0, or
 * 0x9053 wrong MAC, 0x9054 wrong size, 0x9055 wrong destination, 0x9056
 * wrong frame number, 0x9057 wrong offset (the frame being reassembled is
 * dropped). */
uint32_t EcatMailBoxEoEParseTelegram(EcatMailboxEoE* block, const uint8_t* message, uint16_t length,
                                     uint8_t flags);
/* 1 while the mailbox state is 1 and the ring is not empty. */
uint8_t EcatMailBoxEoEIsInitData(EcatMailboxEoE* block);
/* Init data as one frame of the given type (the mailbox's init commands;
 * type 2 unless configured). As EcatEoeAddEthernetFrame. */
uint32_t EcatMailBoxEoEAddInitData(EcatMailboxEoE* block, uint16_t type, uint16_t length, const uint8_t* data);
/* The block's tunnel user ends (the last one takes the device down). */
void EcatMailboxEoEUnInit(EcatMailboxEoE* block);

/* ---- Frames ---- */

/* Queues a copy of a frame of the type (0 an Ethernet frame) for port:
 * 0x8015 null block or data, 0x801B in bootstrap, 0x8027 above 1,536 bytes,
 * 0x8001 when the ring is full. */
uint32_t EcatEoeAddEthernetFrame(EcatMailboxEoE* block, uint16_t type, uint16_t length, const uint8_t* frame,
                                 uint8_t port);
/* Queues a raw fragment (EoE header included, sent unchanged); mailbox state
 * 3 only (0x8017); a full ring writes "Slave: %d: EoE: Can't add fragment"
 * (0x8001). */
uint32_t EcatEoeAddEthernetFragment(EcatMailboxEoE* block, uint16_t length, const uint8_t* data,
                                    uint16_t fragmentNo);
/* Drops the oldest entry; nothing when empty. */
void EcatEoERemoveEthernetFrame(EcatMailboxEoE* block);
/* The port behind which mac was learnt, ECAT_EOE_PORT_UNKNOWN when not. */
uint8_t EcatEoEFindMACAddress(EcatMailboxEoE* block, const uint8_t* mac);
/* Learns mac behind port: appended while fewer than 256 are stored, a known
 * port stays; a newly learnt address leaves the tables of the master's other
 * EoE slaves in mailbox state 3. 0, 0x8015, 0x8001 when the table is full. */
uint32_t EcatEoEAddMacAddress(EcatMailboxEoE* block, const uint8_t* mac, uint8_t port);
/* 0, 0x8805 when absent, 0x8015. */
uint32_t EcatEoERemoveMACAddress(EcatMailboxEoE* block, const uint8_t* mac);
/* The destination of a received frame with this frame number and
 * destination MAC (see the .cpp); records it for the frame number. */
uint16_t EcatEoEGetFrameDestination(EcatMailboxEoE* block, uint8_t frameNo, const uint8_t* mac);
void EcatEoESetFrameDestination(EcatMailboxEoE* block, uint8_t frameNo, uint16_t destination);
/* The next frame number of the block's ring (4 bits on the wire). */
uint16_t EcatEoEGetFrameNo(EcatMailboxEoE* block);
/* A complete frame received from the slave of from to its destination: the
 * tunnel and/or the other EoE slaves in mailbox state 3 (see the .cpp); the
 * host's own frames go through EcatMasterEoESend. 0 or the last queueing
 * error; 0x8015 null master, frame or from, 0x8002 a frame shorter than its
 * two addresses. */
uint32_t EcatEoESwitchFrame(EcatMaster* master, const uint8_t* frame, uint16_t length, EcatMailboxEoE* from,
                            uint16_t destination);

/* The EoE block of a slave, or null. */
EcatMailboxEoE* EcatEoEBlockOfSlave(struct EcatSlave* slave);

#ifdef __cplusplus
}
#endif

#endif
