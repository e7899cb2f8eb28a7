/* Exported interface of the EtherCAT master library, the families that reach
 * the bus directly or the master's records of it: SII EEPROM, ESC registers
 * and data-link status, diagnostics, the frame logger and the data logger,
 * the trace ring, raw datagrams and slave-to-slave copies; and the records
 * they pass. Every function takes the master handle first and returns a
 * master result code (ecat_result.h); 0x8002 a null or unknown handle, 0x9008
 * the library not started. Pointer arguments and counts are checked before
 * the handle; a count or length out of range (0x8002) sends nothing.
 *
 * Every name is exported in every build of the library: the runtime behind
 * them is part of every feature set.
 *
 * Calls that wait for the bus (they send their datagrams and wait for the
 * answers): the EEPROM, register and DL calls, EcatMasterCommandsSend. Never
 * call them from the master's own threads (the external control task, an
 * event handler running in the cycle): 0x8002 there.
 *
 * Records are little-endian and packed as the tables below give them; their
 * sizes and offsets are checked at compile time, so a client compiles
 * against this header alone. */
#ifndef ECATMQEL_ECAT_BUS_H
#define ECATMQEL_ECAT_BUS_H

#include <stddef.h>
#include <stdint.h>

#include "ecatmqel/ecat_result.h"

#ifdef __cplusplus
#define ECAT_BUS_LAYOUT(condition, text) static_assert(condition, text)
extern "C" {
#else
#define ECAT_BUS_LAYOUT(condition, text) _Static_assert(condition, text)
#endif

struct EcatSlaveIdentity; /* ecatmqel.h: vendor id, product code, revision, serial number */

/* ---- Records ---- */

/* ESC DL information, registers 0x0000..0x0009 of one slave. */
typedef struct EcatDLInfo {
  uint8_t type;
  uint8_t revision;
  uint16_t build;
  uint8_t fmmuCount;
  uint8_t syncManagerCount;
  uint8_t ramSize; /* KiB */
  uint8_t portDescriptor;
  uint16_t features;
} EcatDLInfo;
ECAT_BUS_LAYOUT(sizeof(EcatDLInfo) == 10, "DL information is the 10 bytes of registers 0x0000..0x0009");
ECAT_BUS_LAYOUT(offsetof(EcatDLInfo, fmmuCount) == 4 && offsetof(EcatDLInfo, features) == 8,
                "DL information fields at their registers");

/* SII words 0 to 63 of one slave as its EEPROM holds them. */
#define ECAT_SII_CONTENT_SIZE 128u
typedef struct _ECAT_SII_CONTENT {
  uint8_t configuration[16]; /* words 0-7: ESC configuration and its checksum */
  uint32_t vendorId;         /* words 8-15: identity */
  uint32_t productCode;
  uint32_t revisionNo;
  uint32_t serialNo;
  uint8_t rest[96];          /* words 16-63 */
} ECAT_SII_CONTENT;
ECAT_BUS_LAYOUT(sizeof(ECAT_SII_CONTENT) == ECAT_SII_CONTENT_SIZE, "SII content is 128 bytes");
ECAT_BUS_LAYOUT(offsetof(ECAT_SII_CONTENT, vendorId) == 16 && offsetof(ECAT_SII_CONTENT, productCode) == 20 &&
                    offsetof(ECAT_SII_CONTENT, revisionNo) == 24 && offsetof(ECAT_SII_CONTENT, serialNo) == 28 &&
                    offsetof(ECAT_SII_CONTENT, rest) == 32,
                "identity at SII bytes 16, 20, 24, 28");

/* One configured slave as the diagnostics query returns it. */
typedef struct _ECAT_SLAVE_DIAGNOSTIC_INFO {
  uint32_t diagnosticBits;  /* 0x1 offline, 0x2 state differs from the master's, 0x8 wrong configuration,
                               0x10 an init command failed; 4 for an invalid slave index */
  uint32_t vendorId;        /* identity found on the bus, 0 when not scanned */
  uint32_t productCode;
  uint32_t revisionNo;
  uint32_t serialNo;
  uint8_t portCounters[12]; /* per port 0..3: RX error, invalid frame, lost link */
  uint8_t forwardedRxErrors[4];
  uint8_t processingUnitErrors;
  uint8_t pdiErrors;
  uint16_t reserved;        /* 0 */
} ECAT_SLAVE_DIAGNOSTIC_INFO;
ECAT_BUS_LAYOUT(sizeof(ECAT_SLAVE_DIAGNOSTIC_INFO) == 40, "slave diagnostic record is 40 bytes");
ECAT_BUS_LAYOUT(offsetof(ECAT_SLAVE_DIAGNOSTIC_INFO, vendorId) == 4 &&
                    offsetof(ECAT_SLAVE_DIAGNOSTIC_INFO, portCounters) == 20 &&
                    offsetof(ECAT_SLAVE_DIAGNOSTIC_INFO, forwardedRxErrors) == 32 &&
                    offsetof(ECAT_SLAVE_DIAGNOSTIC_INFO, processingUnitErrors) == 36 &&
                    offsetof(ECAT_SLAVE_DIAGNOSTIC_INFO, pdiErrors) == 37,
                "slave diagnostic record offsets");

/* The master's part of the diagnostics query (10 bytes, unpadded). */
#pragma pack(push, 1)
typedef struct _ECAT_MASTER_DIAGNOSTIC_INFO {
  uint32_t diagnosticBits;
  uint16_t networkState;
  uint16_t mainSideCount;
  uint16_t redundantSideCount;
} ECAT_MASTER_DIAGNOSTIC_INFO;
#pragma pack(pop)
ECAT_BUS_LAYOUT(sizeof(ECAT_MASTER_DIAGNOSTIC_INFO) == 10, "master diagnostic record is 10 bytes");
ECAT_BUS_LAYOUT(offsetof(ECAT_MASTER_DIAGNOSTIC_INFO, networkState) == 4 &&
                    offsetof(ECAT_MASTER_DIAGNOSTIC_INFO, mainSideCount) == 6 &&
                    offsetof(ECAT_MASTER_DIAGNOSTIC_INFO, redundantSideCount) == 8,
                "master diagnostic record offsets");

/* One frame's record of the frame logger: times in ns since the logger was
 * enabled. */
#define ECAT_FRAME_INFO_SIZE 74u
#define ECAT_FRAME_INFO_CYCLIC 0u  /* cyclic queue or prepared frame */
#define ECAT_FRAME_INFO_ACYCLIC 1u
#define ECAT_FRAME_INFO_NO_ADAPTER 0xFFFFu
#pragma pack(push, 1)
typedef struct _ECAT_FRAME_INFO {
  uint32_t sequence;
  uint16_t type;           /* ECAT_FRAME_INFO_CYCLIC or _ACYCLIC */
  uint64_t assembledNs;
  uint64_t queuedNs;
  uint64_t sendStartNs;
  uint16_t adapter;        /* 0xFFFF until sent */
  uint16_t length;         /* frame length */
  uint32_t sendResult;     /* 7 while pending */
  uint64_t receivedNs;
  uint16_t recvAdapter;    /* 0xFFFF until received */
  uint16_t recvLength;
  uint32_t frameResult;    /* after parsing */
  uint64_t parsingNs;      /* parsing duration */
  uint32_t resendSequence; /* the entry of its redundancy resend; all ones: none */
  uint64_t sendDoneNs;
} ECAT_FRAME_INFO;
#pragma pack(pop)
ECAT_BUS_LAYOUT(sizeof(ECAT_FRAME_INFO) == ECAT_FRAME_INFO_SIZE, "frame record is 74 bytes");
ECAT_BUS_LAYOUT(offsetof(ECAT_FRAME_INFO, type) == 4 && offsetof(ECAT_FRAME_INFO, assembledNs) == 6 &&
                    offsetof(ECAT_FRAME_INFO, queuedNs) == 14 && offsetof(ECAT_FRAME_INFO, sendStartNs) == 22 &&
                    offsetof(ECAT_FRAME_INFO, adapter) == 30 && offsetof(ECAT_FRAME_INFO, length) == 32 &&
                    offsetof(ECAT_FRAME_INFO, sendResult) == 34 && offsetof(ECAT_FRAME_INFO, receivedNs) == 38 &&
                    offsetof(ECAT_FRAME_INFO, recvAdapter) == 46 && offsetof(ECAT_FRAME_INFO, recvLength) == 48 &&
                    offsetof(ECAT_FRAME_INFO, frameResult) == 50 && offsetof(ECAT_FRAME_INFO, parsingNs) == 54 &&
                    offsetof(ECAT_FRAME_INFO, resendSequence) == 62 && offsetof(ECAT_FRAME_INFO, sendDoneNs) == 66,
                "frame record offsets");
/* Frame logger mode bit 0: disabling stops whatever logger runs. */
#define ECAT_FRAME_LOGGER_MODE_STOP 0x1u

/* Data-logger records in the client's buffer, one per frame sent or
 * received, at offsets 0, 1528, 3056, ... (a record that would not fit
 * before the buffer's end goes to 0): time stamp (8 bytes, ns, written last;
 * the consumer sets it to 0 after reading), length n + 4 (2), the frame (n,
 * at most 1514), one byte not written, direction (0 sent, 1 received),
 * adapter (2). */
#define ECAT_DATA_LOGGER_RECORD_SIZE 1528u
#define ECAT_DATA_LOGGER_MAX_FRAME 1514u
#define ECAT_DATA_LOGGER_FRAME_OFFSET 10u
#define ECAT_DATA_LOGGER_SENT 0u
#define ECAT_DATA_LOGGER_RECEIVED 1u
/* Time-source flag of EcatStartDataLogging: master time, else host time. */
#define ECAT_DATA_LOGGER_MASTER_TIME 0x1u

/* A raw datagram, owned by the client from its create to its destroy. */
typedef struct EcatMasterCommand EcatMasterCommand;
/* Creation flags: keep the answer's data; this datagram ends its frame. */
#define ECAT_RAW_KEEP_ANSWER 0x2u
#define ECAT_RAW_ENDS_FRAME 0x4u
/* Selectors of EcatMasterCommandGetData / SetData: block, then part. */
#define ECAT_RAW_ANSWER 0x1u
#define ECAT_RAW_REQUEST 0x2u
#define ECAT_RAW_HEADER 0x4u /* the 10-byte datagram header */
#define ECAT_RAW_DATA 0x8u
#define ECAT_RAW_WKC 0x10u   /* the 2-byte working counter */

/* Trace ring: severities, locations and mode bit 0 (recording on). */
#define ECAT_TRACE_MODE_ON 0x0001u
#define ECAT_SEVERITY_TRACE 1u
#define ECAT_SEVERITY_WARNING 2u
#define ECAT_SEVERITY_ERROR 4u
#define ECAT_LOCATION_MASTER 32u
#define ECAT_LOCATION_SLAVE 64u
#define ECAT_LOCATION_FRAME 128u
#define ECAT_LOCATION_COMMAND 256u
#define ECAT_LOCATION_MASTERTHREAD 512u
#define ECAT_LOCATION_LOADER 1024u
#define ECAT_LOCATION_MAILBOX 2048u
#define ECAT_LOCATION_COE 4096u
#define ECAT_LOCATION_AOE 16384u
#define ECAT_LOCATION_SOE 32768u

/* ---- SII EEPROM, registers and data-link status ----
 * count slaves by auto-increment position (0, 1, ...) or fixed address; a
 * buffer holds count places back to back, the slave at index i in place i.
 * Counts are bounded by the slaves the master knows (configured, or counted
 * on the bus when more), EEPROM ranges by the largest EEPROM an ESC
 * addresses (512 KiB), register ranges by the ESC's 64 KiB: beyond, 0x8002
 * and nothing is sent. 0x8015 null arrays; 0x8008 not connected. */

/* length bytes from the SII byte address (even) of every slave into buffer.
 * 0x8002 count or length 0, an odd address; 0x803E a slave's EEPROM held by
 * its own side (nothing read); 0x8031 when no slave answered; 0 when one did. */
ECAT_API uint32_t EcatReadEEPROMByPosIndex(uint32_t master, uint16_t count, const uint16_t* positions,
                                           uint32_t address, uint32_t length, uint8_t* buffer);
ECAT_API uint32_t EcatReadEEPROMByFixAddress(uint32_t master, uint16_t count, const uint16_t* addresses,
                                             uint32_t address, uint32_t length, uint8_t* buffer);
/* length bytes (even, from an even address) from every slave's place of data
 * into its EEPROM, word by word; afterwards the master rescans the bus. A
 * slave whose EEPROM its own side holds refuses the whole call with 0x803E
 * before anything is written; 0x8039 a slave that stays busy. */
ECAT_API uint32_t EcatWriteEEPROMByPosIndex(uint32_t master, uint16_t count, const uint16_t* positions,
                                            uint32_t address, uint32_t length, const uint8_t* data);
ECAT_API uint32_t EcatWriteEEPROMByFixAddress(uint32_t master, uint16_t count, const uint16_t* addresses,
                                              uint32_t address, uint16_t length, const uint8_t* data);
/* Writes SII word 7 of every slave: the CRC-8 of words 0-6 (polynomial 0x07,
 * start 0xFF) in its low byte. */
ECAT_API uint32_t EcatUpdateEEPROMChecksumByPosIndex(uint32_t master, uint16_t count, const uint16_t* positions);
/* SII words 0-63 of every slave. */
ECAT_API uint32_t EcatSSGetSIIContentEnumByPosIndex(uint32_t master, uint16_t count, const uint16_t* positions,
                                                    ECAT_SII_CONTENT* records);
/* size bytes of the ESC registers from reg of every slave, back to back (the
 * buffer is zeroed first). 0x8610 when reg's datagram needs a larger frame
 * than the configuration allows. */
ECAT_API uint32_t EcatReadMemoryByPosIndex(uint32_t master, uint16_t count, const uint16_t* positions, uint16_t reg,
                                           uint16_t size, uint8_t* buffer);
ECAT_API uint32_t EcatWriteMemoryByPosIndex(uint32_t master, uint16_t count, const uint16_t* positions, uint16_t reg,
                                            uint16_t size, const uint8_t* data);
/* DL status (register 0x0110) and DL information per slave, from the
 * master's cache while the cycle runs, else read from the bus. */
ECAT_API uint32_t EcatGetDLStatus(uint32_t master, uint16_t count, const uint16_t* positions, uint16_t* statuses);
ECAT_API uint32_t EcatGetDLStatusByFixAddress(uint32_t master, uint16_t count, const uint16_t* addresses,
                                              uint16_t* statuses);
ECAT_API uint32_t EcatGetDLInfo(uint32_t master, uint16_t count, const uint16_t* positions, EcatDLInfo* records);
ECAT_API uint32_t EcatGetDLInfoByFixAddress(uint32_t master, uint16_t count, const uint16_t* addresses,
                                            EcatDLInfo* records);

/* ---- Diagnostics and logging ---- */

/* The master's diagnostic word (may be null) and, for count configuration
 * indexes, each slave's bits (reading them lets the next update replace
 * them) and identity found on the bus. With a count all arrays are needed,
 * else 0x8015. After a diagnostics pass the master word carries bit 0x1 once;
 * the other bits stay latched until the next pass. */
ECAT_API uint32_t EcatGetSlaveDiagnosticStates(uint32_t master, uint32_t* masterBits, uint16_t count,
                                               const uint16_t* slaves, uint32_t* states,
                                               struct EcatSlaveIdentity* identities);
ECAT_API uint32_t EcatGetDiagnostics(uint32_t master, ECAT_MASTER_DIAGNOSTIC_INFO* record, uint16_t count,
                                     const uint16_t* slaves, ECAT_SLAVE_DIAGNOSTIC_INFO* records);

/* Frame logger. Enabling (enable 1, mode 0) keeps a ring of capacity records
 * (0: 256; above 65,536 0x8002) and hands out a cookie; 0x803F while one
 * runs. Disabling needs that cookie (0x8002 otherwise, the logger keeps
 * running) unless mode has ECAT_FRAME_LOGGER_MODE_STOP. 0x8015 null cookie. */
ECAT_API uint32_t EcatEnableFrameLogger(uint32_t master, uint8_t enable, uint32_t mode, uint32_t capacity,
                                        uint32_t* cookie);
ECAT_API uint32_t EcatFrameLoggerIsEnabled(uint32_t master, uint8_t* enabled);
/* Up to maximum finished records, oldest first, each taken from the ring:
 * 0 with *count records; 2 none (or the logger off); 9 the oldest frame is
 * still in flight; 0x8002 maximum 0. */
ECAT_API uint32_t EcatGetLastFrames(uint32_t master, uint32_t maximum, uint32_t* count, ECAT_FRAME_INFO* records);

/* Data logger (the send scheduler's, one per master): the bytes of every
 * frame sent and received as records in the client's buffer (see above),
 * which the client empties while the master writes; flags:
 * ECAT_DATA_LOGGER_MASTER_TIME. 0x8015 null buffer, 0x8002 a size below one
 * record, 0x803F already started. The stop returns once no record is being
 * written: the buffer is the client's again (0x8002 when not started). */
ECAT_API uint32_t EcatStartDataLogging(uint32_t master, uint8_t* buffer, uint32_t size, uint32_t flags);
ECAT_API uint32_t EcatStopDataLogging(uint32_t master);
ECAT_API uint32_t EcatIsDataLoggingStarted(uint32_t master, uint8_t* started);
/* Up to *length bytes of the master's frame log file "logmqel.emlog" (in
 * its default folder) from offset: *length the bytes read, *end 1 when
 * nothing was left. 0x8015 null buffer, length or end; 0x8005 no file. */
ECAT_API uint32_t EcatDownloadLogFileAsByteArray(uint32_t master, char* buffer, uint32_t* length, uint32_t offset,
                                                 uint8_t* end);

/* ---- Trace ring ----
 * The master's warnings and errors as text lines "[thread][severity][time]
 * location: message", recorded while mode bit 0 is set and both masks match
 * the line's severity and location (all off after creation), the newest kept
 * up to the capacity (128 after creation). Why a requested state is not
 * reached (a wrong slave at a position, a failed init command) is told only
 * here: EcatSetTraceMode(master, 1, 1) and EcatSetTraceCategories(master,
 * 0xFFFF, 0xFFFF), then EcatGetLastError until it answers 2. */

/* The oldest line from where the last call stopped, without terminator:
 * *length the characters that were left; a buffer that holds them removes
 * the line, a smaller one gets size characters and the next call goes on.
 * severity and location may be null. 2 when the ring is empty; 0x8015 null
 * buffer or length. */
ECAT_API uint32_t EcatGetLastError(uint32_t master, uint16_t* severity, uint16_t* location, char* text,
                                   uint32_t size, uint32_t* length);
/* confirmation must be non-zero (0x8015). */
ECAT_API uint32_t EcatSetTraceMode(uint32_t master, uint16_t mode, uint32_t confirmation);
ECAT_API uint32_t EcatGetTraceMode(uint32_t master, uint16_t* mode);
/* Keeps the newest lines that fit. 0x8002 capacity 0 or above 65535. */
ECAT_API uint32_t EcatSetMaxTraceCount(uint32_t master, uint32_t capacity);
ECAT_API uint32_t EcatGetMaxTraceCount(uint32_t master, uint16_t* capacity);
ECAT_API uint32_t EcatSetTraceCategories(uint32_t master, uint16_t severityMask, uint16_t locationMask);
ECAT_API uint32_t EcatGetTraceCategories(uint32_t master, uint16_t* severityMask, uint16_t* locationMask);
/* The client's text as the line "External Gateway: <text>" (severity trace,
 * location master); the text is never taken as a format. 0x8015 null. */
ECAT_API uint32_t EcatAddTraceMessage(uint32_t master, const char* text);

/* ---- Raw datagrams ----
 * A datagram of any command code, address and data, created for a master
 * and valid for it until destroyed (or the master is freed): the other calls
 * refuse a datagram the master did not create or that was destroyed (0x8002)
 * and never touch it. */

/* data length bytes of zeroed data; flags ECAT_RAW_KEEP_ANSWER,
 * ECAT_RAW_ENDS_FRAME. 0x8015 null out; 0x8002 a length whose datagram does
 * not fit one frame of the master (length + 28 above its frame size). */
ECAT_API uint32_t EcatMasterCommandCreate(uint32_t master, uint32_t address, uint8_t command, uint16_t length,
                                          uint32_t flags, EcatMasterCommand** datagram);
/* Frees a datagram of EcatMasterCommandCreate; during a configuration
 * change it waits for the change to end rather than answer 0x8007. 0x8002
 * a datagram the master did not hand out. */
ECAT_API uint32_t EcatMasterCommandDestroy(uint32_t master, EcatMasterCommand* datagram);
/* One part (which: block | part, see the selectors): *length below the part's
 * size gives 0x8027 with the size; else the part and its size. The answer
 * data exist only with ECAT_RAW_KEEP_ANSWER (0x8002 otherwise). */
ECAT_API uint32_t EcatMasterCommandGetData(uint32_t master, EcatMasterCommand* datagram, void* buffer,
                                           uint32_t* length, uint32_t which);
/* Writing a working counter makes it the one the answer must show. 0x8027 a
 * length above the part's size. */
ECAT_API uint32_t EcatMasterCommandSetData(uint32_t master, EcatMasterCommand* datagram, const void* data,
                                           uint32_t length, uint32_t which);
/* Sends the list in frames (up to and including a datagram created with
 * ECAT_RAW_ENDS_FRAME) and fills the answers kept. 0x8007 not configured,
 * 0x803A not started, 0x8015 null list, 0x8002 count 0 or a datagram the
 * master did not create (nothing sent). */
ECAT_API uint32_t EcatMasterCommandsSend(uint32_t master, EcatMasterCommand* const* datagrams, uint32_t count);

/* ---- Slave-to-slave copies ----
 * Every cycle, after the inputs arrived, bitSize bits at inputOffset of the
 * input image are copied to outputOffset of the output image (offsets in
 * bits). Under the master's lock. */

/* 0x8002 a range beyond its image; setting one twice keeps one. */
ECAT_API uint32_t EcatSetConnection(uint32_t master, uint32_t inputOffset, uint32_t outputOffset, uint32_t bitSize);
/* 0 also when nothing matched. */
ECAT_API uint32_t EcatDeleteConnection(uint32_t master, uint32_t inputOffset, uint32_t outputOffset,
                                       uint32_t bitSize);
/* The sources' input offsets: offsets null or *count 0 asks for the number;
 * else up to *count of them and *count the number written. 0x8015 null count. */
ECAT_API uint32_t EcatGetS2SConnectedInputs(uint32_t master, uint32_t* offsets, uint16_t* count);
/* The destinations of the source at inputOffset, as above (*count 0 when no
 * connection has that source). */
ECAT_API uint32_t EcatGetS2SConnectedOutputs(uint32_t master, uint32_t inputOffset, uint32_t* offsets,
                                             uint16_t* count);
/* *count 0: the number of (source, destination) pairs; else from the start-th
 * pair on, up to *count pairs (all three arrays needed, 0x8015). */
ECAT_API uint32_t EcatGetS2SConnections(uint32_t master, uint32_t start, uint32_t* inputs, uint32_t* outputs,
                                        uint32_t* sizes, uint32_t* count);

#ifdef __cplusplus
}
#endif

#undef ECAT_BUS_LAYOUT

#endif
