/* The client's AoE and SoE command records, shared by every library that
 * queues them into a master (EcatAoECommandAdd, EcatSoECommandAdd): the
 * master's mailbox blocks, the remote-access server and the service
 * plug-ins fill the same packed layout (64 and 41 bytes on the 32-bit
 * build). Filled by the caller; the master writes the outputs and the
 * result word, calls the callback and then sets the event. The record and
 * everything it points at live until then. */
#ifndef ECATMQEL_ECAT_AOESOECOMMAND_H
#define ECATMQEL_ECAT_AOESOECOMMAND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatSyncEvent EcatSyncEvent;

struct EcatAoECommand;
/* Completion: the record, its user value and the master result. */
typedef void (*EcatAoECallback)(struct EcatAoECommand* command, void* user, uint32_t result);

/* The command record callers fill (packed; native pointers). */
typedef struct __attribute__((packed)) EcatAoECommand {
  uint8_t* targetNetId;  /* 6 bytes */
  uint16_t targetPort;
  uint8_t* sourceNetId;  /* 6 bytes */
  uint16_t sourcePort;
  uint32_t command;      /* ECAT_AOE_CMD_READ .. READ_WRITE */
  uint32_t indexGroup;   /* write-control: ADS state in the low 16 bits */
  uint32_t indexOffset;  /* write-control: device state in the low 16 bits */
  uint32_t* readLength;  /* in: buffer size, out: bytes read (read, read-write) */
  uint32_t writeLength;
  uint8_t* data;         /* write data, or the read buffer */
  uint32_t* amsError;    /* out */
  uint32_t* adsResult;   /* out */
  uint32_t timeoutMs;    /* 0: the block's */
  uint32_t* result;      /* out, required */
  EcatSyncEvent* event;  /* may be null */
  EcatAoECallback callback; /* may be null */
  void* user;
} EcatAoECommand;

struct EcatSoECommand;
/* Completion: the record, its user value and the master result. */
typedef void (*EcatSoECallback)(struct EcatSoECommand* command, void* user, uint32_t result);

/* The command record callers fill; the operation decides the fields. */
typedef struct __attribute__((packed)) EcatSoECommand {
  uint8_t operation; /* ECAT_SOE_OP_* */
  union __attribute__((packed)) {
    /* Operations 0 to 3. */
    struct __attribute__((packed)) {
      uint8_t driveNumber;
      uint8_t* elementFlags; /* in: sent; out: the answer's */
      uint16_t idn;
      uint8_t* data;         /* read buffer, write data, 3: the 2-byte value */
      union __attribute__((packed)) {
        uint32_t* length;    /* 0: in buffer size, out bytes read */
        uint32_t dataLength; /* 1 and 2 */
      } size;
      uint16_t* errorCode;   /* out (may be null) */
    } request;
    /* Operations 4 and 5: where a received entry goes. */
    struct __attribute__((packed)) {
      uint8_t* driveNumber;
      uint8_t* elementFlags;
      uint16_t* idn;
      uint8_t* data;    /* 4: its first 2 data bytes; 5: all of them */
      uint32_t* length; /* 5: in buffer size, out bytes */
    } receive;
  } u;
  uint32_t timeoutMs;    /* 0: the block's */
  uint32_t* result;      /* required */
  EcatSyncEvent* event;  /* null: 4 and 5 complete at once */
  EcatSoECallback callback;
  void* user;
} EcatSoECommand;

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define ECAT_AOESOE_ASSERT static_assert
#else
#define ECAT_AOESOE_ASSERT _Static_assert
#endif
ECAT_AOESOE_ASSERT(sizeof(EcatAoECommand) == 64, "the AoE command record is 64 bytes on 32-bit targets");
ECAT_AOESOE_ASSERT(offsetof(EcatAoECommand, targetPort) == 4 && offsetof(EcatAoECommand, sourceNetId) == 6 &&
                       offsetof(EcatAoECommand, sourcePort) == 10 && offsetof(EcatAoECommand, command) == 12 &&
                       offsetof(EcatAoECommand, readLength) == 24 && offsetof(EcatAoECommand, writeLength) == 28 &&
                       offsetof(EcatAoECommand, timeoutMs) == 44 && offsetof(EcatAoECommand, result) == 48 &&
                       offsetof(EcatAoECommand, event) == 52 && offsetof(EcatAoECommand, callback) == 56,
                   "EcatAoECommand fields at their offsets");
ECAT_AOESOE_ASSERT(sizeof(EcatSoECommand) == 41, "the SoE command record is 41 bytes on 32-bit targets");
ECAT_AOESOE_ASSERT(offsetof(EcatSoECommand, timeoutMs) == 21 && offsetof(EcatSoECommand, result) == 25 &&
                       offsetof(EcatSoECommand, event) == 29,
                   "EcatSoECommand fields at their offsets");
#undef ECAT_AOESOE_ASSERT
#endif

#ifdef __cplusplus
}
#endif

#endif
