/* EtherCAT frames: the bytes the master puts on the wire and how it reads the
 * answers back. Packing a list of commands into the datagrams of one Ethernet
 * frame, the quick check of a received frame that yields its first datagram
 * index, and the walk over an answered frame that hands each datagram to the
 * command (and the slave) it belongs to. Also the configuration's cyclic frame
 * record, which the loader creates.
 *
 * Frame layout: destination and source MAC (6 bytes each), EtherType high byte
 * first, the EtherCAT header (little-endian: bits 0-10 the length L of all
 * datagrams, bits 12-15 type 1), then the datagrams back to back (header,
 * data, working counter; ecatcommand.h). Never longer than 1514 bytes.
 *
 * Users: the send scheduler (build, accept, walk) under the lock of the send
 * queue slot it works on; these functions take no lock. The master is reached
 * through its frame fields (addresses, EtherType, trace ring, slave count,
 * diagnostic bits, watchdog flag) and, for what other parts of the runtime do
 * with an answer, through its hooks below. */
#ifndef ECAT_SRC_IMPL_ECATFRAME_H
#define ECAT_SRC_IMPL_ECATFRAME_H

#include <stdint.h>

#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#define ECAT_ETHERNET_HEADER_SIZE 14u
#define ECAT_ETHERCAT_HEADER_SIZE 2u
#define ECAT_FRAME_HEADER_SIZE 16u /* Ethernet and EtherCAT headers */
#define ECAT_MAX_FRAME_SIZE 1514u
#define ECAT_ETHERTYPE 0x88A4u
#define ECAT_FRAME_TYPE_ETHERCAT 1u
#define ECAT_FRAME_LENGTH_MASK 0x07FFu

/* Master diagnostic bit: an answer failed the data checks of its command. */
#define ECAT_MASTER_DIAG_FRAME_DATA 0x4u

#ifdef __cplusplus
extern "C" {
#endif

/* Parts of the master built elsewhere, as the frame code needs them; every
 * member may be null (then: no outputs, slave answers to the slaves' own
 * parser, nothing more done with a cyclic answer). */
typedef struct EcatFrameHooks {
  /* Copies length bytes of the send-side output image from offset into
   * buffer; an error code (nothing copied) when they lie outside it. */
  uint32_t (*readOutputs)(EcatMaster* master, uint32_t offset, uint8_t* buffer, uint32_t length);
  /* The answer of a slave's command (slave index below the slave count);
   * returns the datagram's result. Null (or no table): the slave's own
   * parser (EcatSlaveParseMasterTelegram). */
  uint32_t (*parseSlave)(EcatMaster* master, uint16_t slave, EcatCommand* command, const uint8_t* datagram,
                         const uint8_t* data, uint16_t length, uint16_t workingCounter);
  /* The cyclic exchange's part of a master cyclic answer, after validation:
   * code is 0 or the validation error; data, length and working counter are
   * the answer's. Inputs, default values and process-data events belong
   * here. Returns the datagram's result (code, unless the hook knows
   * better). */
  uint32_t (*cyclicAnswer)(EcatMaster* master, EcatCommand* command, const uint8_t* data, uint16_t length,
                           uint16_t workingCounter, uint32_t code);
} EcatFrameHooks;

/* One cyclic frame of the configuration. Flags carry the DESC_FRAME_* bits. */
typedef struct EcatFrame {
  EcatCommandContainer* container;
  uint16_t type;
  uint16_t cycleTimeFactor;
  uint16_t cycleTimeShiftFactor;
  uint16_t cycleCounter;
  uint16_t shiftCounter;
  uint16_t cyclicSection; /* the master's cyclic section the frame came from */
  uint16_t frameIndex;    /* among the master's frames */
  uint32_t flags;
  EcatErrorTrace* errorSink; /* may be null */
} EcatFrame;

/* A zeroed frame with a container of the kind (1 owns the commands, 0 refers
 * to them). 0x8015 null out, 0x8002 another kind, 0x8001 no memory. */
uint32_t EcatFrameCreate(int32_t kind, EcatFrame** frame);
/* Destroys the container (and, for kind 1, its commands), then the frame. */
void EcatFrameDestroy(EcatFrame* frame);
/* A trace line of location "Frame" through the frame's error sink; 1 when
 * reported, 0 without a sink. */
uint32_t EcatFrameSetError(EcatFrame* frame, uint32_t severity, uint32_t errorClass, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* Packs commands, in order, into one Ethernet frame with the given index in
 * every datagram: as many as fit into buffer (size bytes, at most 1514 used),
 * the last packed one with more-follows clear. *frameLength = 16 + L and the
 * master's addresses and EtherType head the frame; *packed = commands
 * packed. Returns 0 when all were packed, 1 when commands remain (the caller
 * sends them in further frames), 0x8027 for a buffer of 15 bytes or less
 * (frame length 0), 0x8028 when the first command alone does not fit (traced
 * "Cant't build frame. Large command size."), 0x8015 null pointers or a null
 * command, 0x8002 count 0. */
uint32_t EcatFrameBuildEthernetFrame(EcatMaster* master, EcatCommand* const* commands, uint32_t count, uint8_t index,
                                     uint8_t* buffer, uint32_t size, uint32_t* frameLength, uint32_t* packed);
/* The same without the Ethernet header: buffer starts with the EtherCAT
 * header; *frameLength = 2 + L. *packed is 0 first; a buffer of 1 byte or less
 * gives frame length 0 and 0x8027. */
uint32_t EcatFrameBuildEthercatFrame(EcatMaster* master, EcatCommand* const* commands, uint32_t count, uint8_t index,
                                     uint8_t* buffer, uint32_t size, uint32_t* frameLength, uint32_t* packed);
/* Bytes of the Ethernet frames that carry the commands in order: 16 per frame
 * and 12 plus the data length per datagram, a new frame begun where the next
 * datagram would pass maxFrameSize. 0x8015 null total, array or entry; 0x8028
 * when a command does not fit even an empty frame (nothing is counted, total
 * untouched); 0x8002 when the total passes 32 bits. */
uint32_t EcatFrameCalcFullEthernetFrameSize(EcatCommand* const* commands, uint32_t count, uint32_t maxFrameSize,
                                            uint32_t* total);

/* The receive path's first check: 1 and the index of the first datagram (byte
 * 17) for a plausible EtherCAT frame, else 0. Plausible: EtherType bytes 0x88
 * 0xA4 (whatever EtherType the master sends with), type 1, 9 < L, 16 + L
 * within length, and the first datagram's data length + 9 below L. */
uint32_t EcatFrameGetCommandIndex(const uint8_t* frame, uint32_t length, uint8_t* index);

/* Walks the datagrams of an answered frame (length bytes), datagram k with
 * commands[k]: clears bits 11-14 of each length word in place, directs the
 * command's messages to the master's trace ring and hands the datagram to the
 * master (slave index 0xFFFF), to the slave's hook (index below the slave
 * count) or skips it. Stops at the first datagram without more-follows, at
 * the end of L and never past length. Returns the first error result of the
 * datagrams (0 when none); L 0 gives 0; 0x8035 "Process frame error: invalid
 * frame size." for L below 10, L past the frame or a datagram past L; 0x9068
 * "Process frame error: unknown command #%d." when a datagram has no command
 * (the datagrams before it were parsed); 0x8015 null master or frame. */
uint32_t EcatMasterProcessFrame(EcatMaster* master, uint8_t* frame, uint32_t length, EcatCommand* const* commands,
                                uint32_t count);
/* One datagram of the master's own command: validation (0x8037 and 0x8038 set
 * master diagnostic bit 0x4); a cyclic command goes on to the cyclicAnswer
 * hook (its working-counter error count cleared when valid); a valid
 * acyclic answer is copied into the command's data when it fits there (zeros
 * for null data) and its working counter stored. Returns the validation code,
 * or the hook's result. */
uint32_t EcatMasterParseTelegram(EcatMaster* master, EcatCommand* command, const uint8_t* datagram, const uint8_t* data,
                                 uint16_t length, uint16_t workingCounter);

#ifdef __cplusplus
}
#endif

#endif
