/* EtherCAT commands: one datagram the master sends again and again. An init
 * command of a state transition (from the ENI or built by the master's own
 * code), a cyclic process-data command, or an acyclic command built for a
 * single exchange. The record carries the datagram's header fields and data,
 * what a valid answer looks like, and the error bookkeeping of its sender.
 *
 * Users: the configuration loader and every part that builds commands (they
 * fill them from DescInitCmd or DescCyclicCmd records), the frames and the
 * send scheduler (build and walk datagrams), the slaves and the state machine
 * (transition results).
 *
 * Commands carry no lock. They are shared by reference count between the
 * lists that hold them (frames, containers, send queues, transition units);
 * those lists are guarded by their owners, and a command's fields are changed
 * only under the owner's lock. The count itself changes atomically. */
#ifndef ECAT_SRC_IMPL_ECATCOMMAND_H
#define ECAT_SRC_IMPL_ECATCOMMAND_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "mprs/include/ecatmprs/ecatdesc.h"

/* Kinds. A fresh command has none until its creator sets one. */
#define ECAT_CMD_KIND_NONE (-1)
#define ECAT_CMD_KIND_INIT 0
#define ECAT_CMD_KIND_CYCLIC 1
#define ECAT_CMD_KIND_ACYCLIC 2

/* Command codes of the datagram header. */
#define ECAT_CMD_NOP 0u
#define ECAT_CMD_APRD 1u
#define ECAT_CMD_APWR 2u
#define ECAT_CMD_APRW 3u
#define ECAT_CMD_FPRD 4u
#define ECAT_CMD_FPWR 5u
#define ECAT_CMD_FPRW 6u
#define ECAT_CMD_BRD 7u
#define ECAT_CMD_BWR 8u
#define ECAT_CMD_BRW 9u
#define ECAT_CMD_LRD 10u
#define ECAT_CMD_LWR 11u
#define ECAT_CMD_LRW 12u
#define ECAT_CMD_ARMW 13u
#define ECAT_CMD_FRMW 14u

/* Slave index of a command whose answer the master parses itself. */
#define ECAT_CMD_SLAVE_MASTER 0xFFFFu
/* Data of init and acyclic commands up to this size stay in the record. */
#define ECAT_CMD_INLINE_DATA 8u
/* Cyclic default data and masks up to this size stay in the record. */
#define ECAT_CMD_INLINE_DEFAULTS 4u
/* Error limit of a cyclic command that names none. */
#define ECAT_CMD_DEFAULT_MAX_ERRORS 3u

/* Datagram on the wire: 10-byte header, data, 16-bit working counter. */
#define ECAT_DATAGRAM_HEADER_SIZE 10u
#define ECAT_DATAGRAM_OVERHEAD 12u
/* Length word: bits 0-10 data length, 11-14 reserved and circulating (sent
 * as 0), bit 15 another datagram follows. */
#define ECAT_DATAGRAM_LENGTH_MASK 0x07FFu
#define ECAT_DATAGRAM_CLEARED_BITS 0x7800u
#define ECAT_DATAGRAM_CIRCULATING 0x4000u
#define ECAT_DATAGRAM_MORE_FOLLOWS 0x8000u

/* Trace classes of the validation messages (the trace ring's counters). */
#define ECAT_CMD_CLASS_COUNTER 2u /* working-counter faults */
#define ECAT_CMD_CLASS_DATA 3u    /* command-code and data faults */

#ifdef __cplusplus
extern "C" {
#endif

/* Header bytes in wire order; multi-byte fields little-endian. Bytes only, so
 * no ABI pads it. */
typedef struct EcatDatagramHeader {
  uint8_t command;
  uint8_t index;
  uint8_t address[4];
  uint8_t length[2];
  uint8_t interrupt[2];
} EcatDatagramHeader;

#ifdef __cplusplus
static_assert(sizeof(EcatDatagramHeader) == ECAT_DATAGRAM_HEADER_SIZE, "datagram header is 10 bytes");
static_assert(sizeof(EcatDatagramHeader) + sizeof(uint16_t) == ECAT_DATAGRAM_OVERHEAD,
              "a datagram adds 12 bytes to its data");
#else
_Static_assert(sizeof(EcatDatagramHeader) == ECAT_DATAGRAM_HEADER_SIZE, "datagram header is 10 bytes");
_Static_assert(sizeof(EcatDatagramHeader) + sizeof(uint16_t) == ECAT_DATAGRAM_OVERHEAD,
               "a datagram adds 12 bytes to its data");
#endif

/* Init and acyclic part: the fields of DescInitCmd as copied. Flags carry the
 * DESC_INITCMD_* bits of what was given. */
typedef struct EcatCommandInitPart {
  DescTransition transitions[ECAT_DESC_MAX_TRANSITIONS];
  uint8_t transitionCount;
  uint8_t resultCursor;
  uint8_t beforeSlave;
  char* comment; /* owned */
  uint8_t requiresWhat;
  uint8_t cmd;
  uint8_t idx;
  uint8_t address[4]; /* wire order: ADP then ADO, or the logical address */
  /* The data: the inline buffer, the owned buffer, or the caller's buffer
   * (DESC_INITCMD_CALLER_BUFFER). dataCapacity is what data can hold. */
  uint8_t* data;
  uint32_t dataLength;
  uint32_t dataCapacity;
  uint8_t* ownedData; /* kept for reuse once allocated; never the caller's */
  uint32_t ownedCapacity;
  uint8_t* validateData;
  uint16_t validateDataLength;
  uint8_t* validateMask;
  uint16_t validateMaskLength;
  uint32_t validateTimeout;
  uint16_t cnt; /* expected working counter; the received one after a good acyclic answer */
  uint16_t retries;
  uint16_t receivedWkc;
  uint32_t flags;
  uint8_t inlineData[ECAT_CMD_INLINE_DATA];
  uint8_t inlineValidateData[ECAT_CMD_INLINE_DATA];
  uint8_t inlineValidateMask[ECAT_CMD_INLINE_DATA];
  /* Index byte of the last good answer of an acyclic command (the index the
   * scheduler gave its frame). */
  uint8_t answerIndex;
} EcatCommandInitPart;

/* Cyclic part (ENI Cyclic/Frame/Cmd). Flags carry the DESC_CMD_* bits. */
typedef struct EcatCommandCyclicPart {
  uint32_t states[ECAT_DESC_MAX_CYCLIC_STATES];
  uint8_t stateCount;
  uint8_t stateMask; /* OR of the states */
  char* comment;     /* owned */
  uint8_t cmd;
  uint8_t address[4];
  uint32_t dataLength;
  uint16_t cnt;
  uint16_t maxErrors;
  uint8_t* inputDefault;
  uint8_t* outputDefault;
  uint8_t* inputDefaultMask;
  uint8_t* outputDefaultMask;
  uint8_t* inputWork;
  uint32_t inputOffs;
  uint32_t outputOffs;
  uint16_t ownerCount;
  uint16_t* owners; /* fixed addresses */
  uint32_t flags;
  uint32_t inputDefaultLength;
  uint32_t outputDefaultLength;
  /* A mask may be shorter or longer than its data; nothing reads past it. */
  uint32_t inputDefaultMaskLength;
  uint32_t outputDefaultMaskLength;
  uint8_t inlineInputDefault[ECAT_CMD_INLINE_DEFAULTS];
  uint8_t inlineOutputDefault[ECAT_CMD_INLINE_DEFAULTS];
  uint8_t inlineInputDefaultMask[ECAT_CMD_INLINE_DEFAULTS];
  uint8_t inlineOutputDefaultMask[ECAT_CMD_INLINE_DEFAULTS];
} EcatCommandCyclicPart;

typedef struct EcatCommand {
  uint32_t refCount;
  int32_t kind;
  uint16_t slaveIndex;
  uint16_t frameIndex; /* configuration frame of a cyclic command */
  uint16_t position;   /* in its container */
  uint16_t pdErrorFlag;
  EcatErrorTrace* errorSink; /* may be null: messages are dropped */
  /* Consecutive wrong working counters and cycles in error (cyclic). The
   * receive thread, the RT thread and the worker count and clear them:
   * atomic accesses only. */
  uint16_t wkcErrorCount;
  uint16_t lostCount;
  /* Cyclic: the send stamp (EcatSendQueueSlot.stamp) of the newest answer
   * walked for this command, 0 none; an answer of an older send is dropped.
   * Under ECAT_CYCLIC_QUEUE. */
  uint32_t appliedStamp;
  uint8_t headerCached;
  EcatDatagramHeader header;
  uint8_t* dataPosition; /* the data in the frame last built */
  union {
    EcatCommandInitPart init;     /* kinds 0 and 2 */
    EcatCommandCyclicPart cyclic; /* kind 1 */
  };
} EcatCommand;

/* An active slave as the owner check sees it. */
typedef struct EcatCommandOwnerState {
  uint16_t fixedAddress;
  uint16_t alState;
} EcatCommandOwnerState;

struct EcatMaster;

/* ---- Lifecycle ---- */

/* A zeroed command: reference count 1, kind -1, slave index 0xFFFF.
 * 0x8015 null out, 0x8001 no memory. */
uint32_t EcatCommandCreate(EcatCommand** command);
/* The same with kind 1 (cyclic). */
uint32_t EcatCommandCyclicCreate(EcatCommand** command);
/* An init (kind 0) or acyclic (kind 2) command with the descriptor's
 * parameters, as the master's own operations build them. 0x8015 null
 * descriptor or out, 0x8002 another kind, 0x8001 when the record or a buffer
 * the descriptor asks for cannot be allocated (nothing is kept). */
uint32_t EcatCommandInitCreate(int32_t kind, const DescInitCmd* desc, EcatCommand** command);
/* Another holder keeps the command. Null is ignored. */
void EcatCommandAddRef(EcatCommand* command);
/* Releases one reference; when the count drops from 1 to 0 the command and
 * what it owns are freed (never the caller's data buffer). Null is ignored. */
void EcatCommandDestroy(EcatCommand* command);

/* ---- Cyclic commands ---- */

/* Copies the fields the descriptor marks present (the others keep their
 * values): states and their mask, comment, command, address (4 bytes, or ADP
 * and ADO halves), data length, working counter, error limit, offsets,
 * default data and masks (inline up to 4 bytes), owner list. Invalidates the
 * cached header. 0x8015 null, 0x8016 not a cyclic command, 0x8001 when a
 * buffer could not be allocated (that field stays unset, its flag clear). */
uint32_t EcatCommandCyclicSetParams(EcatCommand* command, const DescCyclicCmd* desc);
/* 1 when it has states (a non-zero count), a command, an address (logical, or
 * ADP and ADO) and a data length; else 0. An absent error limit becomes 3. */
uint32_t EcatCommandCyclicVerifyParams(EcatCommand* command);
/* 1 without an owner list, or when an active slave has one of the owner
 * addresses and an AL state that shares a bit with the state mask; else 0. */
uint32_t EcatCommandCyclicIsOwnerOnline(const EcatCommand* command, uint32_t activeCount,
                                        const EcatCommandOwnerState* active);

/* ---- Init and acyclic commands ---- */

/* Clears the flags, then copies the fields the descriptor marks present. The
 * data buffer grows only and stays inline while 8 bytes suffice; the
 * data-length and length-only bits size it (zeroed) without copying; the
 * caller's-buffer bit takes the caller's pointer and length as they are.
 * Validation data, mask and comment are sized to what they need. Invalidates
 * the cached header. 0x8015 null, 0x8016 not an init or acyclic command,
 * 0x8001 when a buffer could not be allocated (that field stays unset). */
uint32_t EcatCommandInitSetParams(EcatCommand* command, const DescInitCmd* desc);
/* The same copy from another init or acyclic command. */
uint32_t EcatCommandInitCopyParams(EcatCommand* target, const EcatCommand* source);
/* 1 when it has a command code, an address (logical, or ADP and ADO), at
 * least one transition and data or a data length; else 0. */
uint32_t EcatCommandInitVerifyParams(const EcatCommand* command);
/* 1 when code (from-state << 8 | to-state) is one of its transitions. */
uint32_t EcatCommandInitIsAvaliableTransition(const EcatCommand* command, uint32_t code);
/* Stores result (0 done, 2 time-out, 4 retries exhausted) at the entry of the
 * transition. 0x8002 when it has no such transition, 0x8015 null. */
uint32_t EcatCommandInitSetError(EcatCommand* command, uint32_t code, uint16_t result);
/* From the read cursor on, the next transition with a non-zero result; the
 * cursor moves past it. 0x8805 when none remains, 0x8015 null. */
uint32_t EcatCommandInitGetNextError(EcatCommand* command, uint32_t* code, uint16_t* result);
/* Cursor back to 0; CleanupErrors also zeroes every result. 0x8015 null. */
uint32_t EcatCommandInitResetError(EcatCommand* command);
uint32_t EcatCommandInitCleanupErrors(EcatCommand* command);

/* ---- Both ---- */

/* The comment of either kind, or null. */
const char* EcatCommandGetComment(const EcatCommand* command);
/* Data length of the datagram: the cyclic one for cyclic commands. */
uint32_t EcatCommandGetDataLength(const EcatCommand* command);

/* Writes a 10-byte datagram header: the address bytes as given, the length
 * word with more-follows set when isLast is 0, a zero interrupt field. 0x8015
 * null, 0x8002 for a data length the length word cannot carry. */
uint32_t EcatCommandBuildEthercatHeader(uint8_t* datagram, uint8_t command, uint8_t index, const uint8_t* address,
                                        uint32_t dataLength, uint32_t isLast);
/* Builds the command's datagram at buffer (space bytes): the cached header
 * with index and more-follows rewritten (an init command's configured index
 * wins), the data, a zero working counter; *length = data length + 12.
 * Cyclic data are the send-side outputs at the output offset (while the
 * master's watchdog has expired: the output defaults, or with a mask, mask AND
 * output OR default; zeros where nothing is given), else zeros; init and
 * acyclic data are the command's when it has data or the caller's buffer,
 * else zeros. master may be null (no outputs: zeros). Returns 1 when built,
 * 0 when it does not fit or the command has no kind. */
uint32_t EcatCommandBuildEthercatTelegram(EcatCommand* command, struct EcatMaster* master, uint8_t index,
                                          uint8_t* buffer, uint32_t space, uint32_t* length, uint32_t isLast);
/* Checks an answer (its header, data and length, working counter) against the
 * command, in the order command code, working counter, data length, data
 * bytes; each fault is traced through the error sink (severity 4, location
 * "Frame", class 3, or 2 for the working counter). Codes 0x8016, 0x801A
 * (cyclic: the working-counter error count rises), 0x8037, 0x8038; 0x8016 for
 * a command without kind; 0x8015 null command or header. data may be null
 * (no bytes). Validation bytes are compared only where the answer has bytes
 * (more validation bytes than answer bytes: 0x8037) and masked only where the
 * mask has bytes. An acyclic command keeps the received working counter. */
uint32_t EcatCommandValidateEthercatTelegram(EcatCommand* command, const uint8_t* datagram, const uint8_t* data,
                                             uint16_t length, uint16_t workingCounter);
/* A trace line of location "Frame" and the given class through the command's
 * error sink; 0 without one, else EcatErrorSetError's result. */
uint32_t EcatCommandSetError(EcatCommand* command, uint32_t severity, uint32_t errorClass, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif
