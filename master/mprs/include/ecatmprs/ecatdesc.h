/*
 * Descriptor records of the ENI configuration parser.
 *
 * The parser fills one working record per kind of section of an
 * "EtherCATConfig" document and hands it to the section's end callback when
 * the section closes. Optional fields carry a presence bit in the record's
 * 32-bit flags word; consumers test the bit, never a special field value.
 *
 * Ownership of what a record points to:
 *  - Freed by the parser right after the end callback returns (the callback
 *    must copy what it wants to keep):
 *      DescMaster.name, DescSlave.name,
 *      every string and byte buffer of DescInitCmd (InitCmd and IdentifyCmd),
 *      DescCyclicCmd (comment, default data and masks), DescVariable (name,
 *      comment), DescUser (name, password; the password is wiped first) and
 *      the four mailbox init commands (comment, data).
 *  - Passed to the end callback's owner, who frees it (EcatDesc*FreeOwned
 *    below, or EcatFree on each pointer taken over):
 *      DescSlave physics, driver, driverConfigFile, externalDriverData;
 *      DescSyncMgrSettings.pdoIndices;
 *      DescRxTxPdo name, excludes, entries and the strings of every entry;
 *      DescCyclicCmd.ownerPhysAddrs;
 *      DescVariable.mappings (the allocated pair array).
 *    When no end callback is registered for a section, the parser frees the
 *    owner's part itself, so nothing leaks.
 *  All memory comes from EcatMalloc and goes back through EcatFree.
 */
#ifndef ECATMPRS_ECATDESC_H
#define ECATMPRS_ECATDESC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECAT_DESC_MAX_TRANSITIONS 16u
#define ECAT_DESC_MAX_CYCLIC_STATES 4u
#define ECAT_DESC_MAX_PROTOCOLS 32u
/* Largest data field of a datagram (one frame). */
#define ECAT_DESC_MAX_DATA 1486u

/* One state transition of an init command: from-state << 8 | to-state. */
typedef struct DescTransition {
  uint32_t transition;
  uint16_t result; /* error slot, 0 from the parser */
} DescTransition;

/* Datagram address: a 32-bit logical address, or position/fixed address
 * (low half) and register offset (high half). */
typedef union DescAddress {
  uint32_t logical;
  struct {
    uint16_t adp;
    uint16_t ado;
  } physical;
  uint8_t bytes[4];
} DescAddress;

/* ---- Master (section "Master") ---- */
#define DESC_MASTER_NAME 0x1u
#define DESC_MASTER_DESTINATION 0x2u
#define DESC_MASTER_SOURCE 0x4u
#define DESC_MASTER_ETHERTYPE 0x8u
#define DESC_MASTER_MBXSTATES_START 0x10u
#define DESC_MASTER_MBXSTATES_COUNT 0x20u
#define DESC_MASTER_EOE 0x100u
#define DESC_MASTER_DC_TIMEOUT 0x1000u
#define DESC_MASTER_DC_TYPE 0x4000u
#define DESC_MASTER_MAX_FRAME_SIZE 0x8000u
#define DESC_MASTER_SEPARATE_IO 0x10000u
#define DESC_MASTER_DC_REFCLOCK 0x20000u
#define DESC_MASTER_DC_MASTER_TIME_AS_REF 0x40000u
#define DESC_MASTER_DC_USER_SHIFT 0x80000u
#define DESC_MASTER_CYCLE_TIME 0x100000u

typedef struct DescMaster {
  char* name;
  uint8_t destination[6];
  uint8_t source[6];
  uint16_t etherType;
  uint32_t mailboxStatesStartAddr;
  uint32_t mailboxStatesCount;
  uint32_t eoeMaxPorts;
  uint32_t eoeMaxFrames;
  uint32_t eoeMaxMacs;
  uint32_t dcTimeout;
  uint16_t dcType;
  uint8_t dcReferenceClock;
  uint8_t dcMasterTimeAsRef;
  uint16_t maxFrameSize;
  uint8_t separateIoUpdate;
  uint32_t dcUserShiftTime;
  uint32_t cycleTime;
  uint32_t flags;
} DescMaster;

/* ---- Slave (sections "Slave", "Info", "Identification") ---- */
#define DESC_SLAVE_NAME 0x1u
#define DESC_SLAVE_PHYS_ADDR 0x2u
#define DESC_SLAVE_AUTOINC_ADDR 0x4u
#define DESC_SLAVE_IDENTIFICATION 0x8u
#define DESC_SLAVE_VENDOR_ID 0x10u
#define DESC_SLAVE_PRODUCT_CODE 0x20u
#define DESC_SLAVE_REVISION_NO 0x40u
#define DESC_SLAVE_SERIAL_NO 0x80u
#define DESC_SLAVE_RECV_LENGTH 0x8000u
#define DESC_SLAVE_DC 0x80000u
#define DESC_SLAVE_DC_REFCLOCK 0x100000u
#define DESC_SLAVE_DC_CYCLE_TIME0 0x200000u
#define DESC_SLAVE_DC_CYCLE_TIME1 0x400000u
#define DESC_SLAVE_DC_SHIFT_TIME 0x800000u
#define DESC_SLAVE_HOTPLUG 0x1000000u /* hot-plug group, segment, sub-index */
#define DESC_SLAVE_ALIAS 0x2000000u
#define DESC_SLAVE_DRIVER_CONFIG_FILE 0x4000000u
#define DESC_SLAVE_DRIVER 0x8000000u
#define DESC_SLAVE_EXTERNAL_DATA 0x10000000u

typedef struct DescSlave {
  char* name;
  uint16_t physAddr;
  uint16_t autoIncAddr;
  int32_t vendorId;
  int32_t productCode;
  int32_t revisionNo;
  uint32_t recvLength;
  int32_t serialNo;
  uint16_t hotPlugGroup;
  uint16_t segment;
  uint16_t segmentSubIndex;
  uint16_t alias;
  uint8_t dcReferenceClock;
  uint32_t dcCycleTime0;
  uint32_t dcCycleTime1;
  uint32_t dcShiftTime;
  char* physics;
  char* driver;
  char* driverConfigFile;
  uint32_t externalDriverDataLength;
  uint8_t* externalDriverData;
  uint16_t identificationValue;
  uint16_t identificationAdo;
  uint32_t flags;
} DescSlave;

/* ---- ProcessData ---- */
#define DESC_PD_SEND_BIT_START 0x100u
#define DESC_PD_SEND_BIT_LENGTH 0x200u
#define DESC_PD_RECV_BIT_START 0x400u
#define DESC_PD_RECV_BIT_LENGTH 0x800u

typedef struct DescProcessData {
  uint32_t flags;
  uint32_t sendBitStart;
  uint32_t sendBitLength;
  uint32_t recvBitStart;
  uint32_t recvBitLength;
} DescProcessData;

/* ---- Sm0..Sm3 (no presence bits) ---- */
typedef struct DescSyncMgrSettings {
  uint8_t direction; /* 1 "Inputs", 0 "Outputs" */
  uint32_t minSize;
  uint32_t maxSize;
  uint32_t defaultSize;
  uint32_t startAddress;
  uint32_t controlByte;
  uint8_t enable;
  uint8_t isVirtual;
  uint32_t* pdoIndices;
  uint16_t pdoCount;
} DescSyncMgrSettings;

/* ---- PDO entry (section "Entry") ---- */
#define DESC_ENTRY_INDEX 0x1u
#define DESC_ENTRY_SUBINDEX 0x2u
#define DESC_ENTRY_BITLEN 0x4u
#define DESC_ENTRY_NAME 0x8u
#define DESC_ENTRY_COMMENT 0x10u
#define DESC_ENTRY_DATATYPE 0x20u
#define DESC_ENTRY_DSCALE 0x40u

typedef struct DescPdoEntry {
  uint16_t index;
  uint16_t subIndex;
  uint32_t bitLen;
  char* name;
  char* comment;
  char* dataTypeName;
  uint32_t dataType;
  char* dScale;
  uint32_t varHandle; /* 0 here; filled when the slave is post-initialised */
  uint32_t flags;
} DescPdoEntry;

/* ---- RxPdo / TxPdo (no presence bits) ---- */
#define DESC_PDO_NO_SM 0xFFFFFFFFu

typedef struct DescRxTxPdo {
  uint8_t fixed;
  uint8_t mandatory;
  uint8_t isVirtual;
  uint32_t sm; /* DESC_PDO_NO_SM when absent */
  uint32_t su;
  uint32_t pdoOrder;
  uint32_t osFac;
  uint32_t osMin;
  uint32_t osMax;
  uint32_t osIndexInc;
  uint32_t index;
  char* name;
  uint32_t* excludes;
  uint16_t excludeCount;
  DescPdoEntry* entries;
  uint16_t entryCount;
} DescRxTxPdo;

/* ---- Mailbox ---- */
#define DESC_MBX_SEND_START 0x1u
#define DESC_MBX_SEND_LENGTH 0x2u
#define DESC_MBX_RECV_START 0x4u
#define DESC_MBX_RECV_LENGTH 0x8u
#define DESC_MBX_RECV_POLL_TIME 0x10u
#define DESC_MBX_RECV_STATUS_BIT_ADDR 0x20u
#define DESC_MBX_PROTOCOL 0x40u
#define DESC_MBX_BOOT_SEND_START 0x80u
#define DESC_MBX_BOOT_SEND_LENGTH 0x100u
#define DESC_MBX_BOOT_RECV_START 0x200u
#define DESC_MBX_BOOT_RECV_LENGTH 0x400u

typedef struct DescMailbox {
  uint32_t sendStart;
  uint32_t sendLength;
  uint32_t recvStart;
  uint32_t recvLength;
  uint32_t recvPollTime;
  uint32_t recvStatusBitAddr;
  uint32_t protocols[ECAT_DESC_MAX_PROTOCOLS];
  uint8_t protocolCount;
  uint32_t bootSendStart;
  uint32_t bootSendLength;
  uint32_t bootRecvStart;
  uint32_t bootRecvLength;
  uint32_t flags;
} DescMailbox;

/* ---- EtherCAT init command ("InitCmd" of Master/Slave, "IdentifyCmd") ---- */
#define DESC_INITCMD_TRANSITION 0x1u
#define DESC_INITCMD_BEFORE_SLAVE 0x2u
#define DESC_INITCMD_COMMENT 0x4u
#define DESC_INITCMD_REQUIRES 0x8u
#define DESC_INITCMD_CMD 0x10u
#define DESC_INITCMD_IDX 0x20u
#define DESC_INITCMD_ADDR 0x40u
#define DESC_INITCMD_ADP 0x80u
#define DESC_INITCMD_ADO 0x100u
#define DESC_INITCMD_DATA 0x200u
#define DESC_INITCMD_DATA_LENGTH 0x400u
#define DESC_INITCMD_VALIDATE_DATA 0x800u
#define DESC_INITCMD_VALIDATE_MASK 0x1000u
#define DESC_INITCMD_VALIDATE_TIMEOUT 0x2000u
#define DESC_INITCMD_CNT 0x10000u
#define DESC_INITCMD_RETRIES 0x20000u
/* Set by other builders of commands, never by the parser: use the caller's
 * data buffer in place, without a copy; length only. */
#define DESC_INITCMD_CALLER_BUFFER 0x100000u
#define DESC_INITCMD_LENGTH_ONLY 0x200000u

typedef struct DescInitCmd {
  DescTransition transitions[ECAT_DESC_MAX_TRANSITIONS];
  uint8_t transitionCount;
  uint8_t resultCursor;
  uint8_t beforeSlave;
  char* comment;
  uint8_t requiresWhat; /* 1 "frame", 2 "cycle" */
  uint8_t cmd;
  uint8_t idx;
  DescAddress address;
  uint8_t* data;
  uint32_t dataLength;
  uint8_t* validateData;
  uint16_t validateDataLength;
  uint8_t* validateMask;
  uint16_t validateMaskLength;
  uint32_t validateTimeout;
  uint16_t cnt;
  uint16_t retries;
  uint32_t flags;
} DescInitCmd;

/* ---- Mailbox init commands: shared head ---- */
#define DESC_MBXCMD_TRANSITION 0x1u
#define DESC_MBXCMD_COMMENT 0x2u

typedef struct DescMbxInitCmdHead {
  DescTransition transitions[ECAT_DESC_MAX_TRANSITIONS];
  uint8_t transitionCount;
  char* comment;
} DescMbxInitCmdHead;

#define DESC_COE_TIMEOUT 0x10u
#define DESC_COE_CCS 0x20u
#define DESC_COE_INDEX 0x40u
#define DESC_COE_SUBINDEX 0x80u
#define DESC_COE_DATA 0x100u

typedef struct DescCanInitCmd {
  DescMbxInitCmdHead head;
  uint16_t timeout;
  uint8_t completeAccess; /* 0 or 1 */
  uint8_t ccs;
  uint16_t index;
  uint16_t subIndex;
  uint8_t* data;
  uint16_t dataLength;
  uint8_t disabled;
  uint32_t flags;
} DescCanInitCmd;

#define DESC_EOE_TYPE 0x10u
#define DESC_EOE_DATA 0x20u

typedef struct DescEoEInitCmd {
  DescMbxInitCmdHead head;
  uint8_t type;
  uint8_t* data;
  uint16_t dataLength;
  uint32_t flags;
} DescEoEInitCmd;

#define DESC_AOE_TIMEOUT 0x10u
#define DESC_AOE_DATA 0x100u

typedef struct DescAoEInitCmd {
  DescMbxInitCmdHead head;
  uint16_t timeout;
  uint8_t* data;
  uint16_t dataLength;
  uint8_t fixed;
  uint32_t flags;
} DescAoEInitCmd;

#define DESC_SOE_TIMEOUT 0x10u
#define DESC_SOE_DATA 0x100u
#define DESC_SOE_OPCODE 0x200u
#define DESC_SOE_DRIVE_NO 0x400u
#define DESC_SOE_IDN 0x800u
#define DESC_SOE_ELEMENTS 0x1000u
#define DESC_SOE_ATTRIBUTE 0x2000u

typedef struct DescSoEInitCmd {
  DescMbxInitCmdHead head;
  uint16_t timeout;
  uint8_t* data;
  uint16_t dataLength;
  uint8_t opCode;
  uint8_t driveNo;
  uint16_t idn;
  uint8_t elements;
  uint16_t attribute;
  uint8_t fixed;
  uint32_t flags;
} DescSoEInitCmd;

/* ---- HotConnect (no presence bits) ---- */
typedef struct DescHotConnect {
  uint16_t groupMemberCnt;
} DescHotConnect;

/* ---- Cyclic ---- */
#define DESC_CYCLIC_CYCLE_TIME 0x100000u

typedef struct DescCyclic {
  uint32_t cycleTime;
  uint32_t flags;
} DescCyclic;

/* ---- Frame ---- */
#define DESC_FRAME_TYPE 0x1u
#define DESC_FRAME_CYCLE_TIME_FACTOR 0x2u
#define DESC_FRAME_CYCLE_TIME_SHIFT_FACTOR 0x4u

typedef struct DescFrame {
  uint16_t type;
  uint16_t cycleTimeFactor;
  uint16_t cycleTimeShiftFactor;
  uint32_t flags;
} DescFrame;

/* ---- Cyclic command (section "Cmd") ---- */
#define DESC_CMD_STATE 0x1u
#define DESC_CMD_COMMENT 0x2u
#define DESC_CMD_CMD 0x10u
#define DESC_CMD_ADDR 0x20u
#define DESC_CMD_ADP 0x40u
#define DESC_CMD_ADO 0x80u
#define DESC_CMD_DATA_LENGTH 0x100u
#define DESC_CMD_CNT 0x200u
#define DESC_CMD_MAX_ERRORS 0x400u
#define DESC_CMD_INPUT_OFFS 0x1000u
#define DESC_CMD_OUTPUT_OFFS 0x2000u
#define DESC_CMD_INPUT_DEFAULT 0x4000u
#define DESC_CMD_OUTPUT_DEFAULT 0x8000u
#define DESC_CMD_INPUT_DEFAULT_MASK 0x10000u
#define DESC_CMD_OUTPUT_DEFAULT_MASK 0x20000u
#define DESC_CMD_OWNER 0x40000u

typedef struct DescCyclicCmd {
  uint32_t states[ECAT_DESC_MAX_CYCLIC_STATES];
  uint8_t stateCount;
  char* comment;
  uint8_t cmd;
  DescAddress address;
  uint32_t dataLength;
  uint16_t cnt;
  uint16_t maxErrors;
  uint8_t* inputDefaultData;
  uint8_t* outputDefaultData;
  uint32_t inputOffs;
  uint32_t outputOffs;
  uint8_t* inputDefaultDataMask;
  uint8_t* outputDefaultDataMask;
  uint16_t ownerCount;
  uint16_t* ownerPhysAddrs;
  uint32_t flags;
  uint32_t inputDefaultDataLength;
  uint32_t outputDefaultDataLength;
  /* A mask may differ in length from its data; readers must not go past
   * either. */
  uint32_t inputDefaultDataMaskLength;
  uint32_t outputDefaultDataMaskLength;
} DescCyclicCmd;

/* ---- CopyInfo (no presence bits) ---- */
typedef struct DescCopyInfo {
  uint32_t srcBitOffs;
  uint32_t dstBitOffs;
  uint32_t bitSize;
} DescCopyInfo;

/* ---- ProcessImage / Inputs / Outputs ---- */
#define DESC_PI_INPUT_BYTE_SIZE 0x1u
#define DESC_PI_OUTPUT_BYTE_SIZE 0x2u

typedef struct DescProcessImage {
  uint32_t inputByteSize;
  uint32_t outputByteSize;
  uint32_t flags;
} DescProcessImage;

/* ---- Variable (with its MappingOutputs) ---- */
#define DESC_VAR_NAME 0x1u
#define DESC_VAR_DATATYPE 0x2u
#define DESC_VAR_BITSIZE 0x8u
#define DESC_VAR_BITOFFS 0x10u
#define DESC_VAR_MAPPING 0x20u /* set by the loader, not by the parser */
#define DESC_VAR_COMMENT 0x10000u

typedef struct DescMappingPair {
  uint32_t bitSize;
  uint32_t bitOffs;
} DescMappingPair;

typedef struct DescVariable {
  char* name;
  uint32_t dataType;
  uint32_t bitSize;
  uint32_t bitOffs;
  char* comment;
  /* The first pair stays here; from the second on, every pair (the first
   * included) is in the mappings array. */
  DescMappingPair mapping;
  DescMappingPair* mappings;
  uint16_t mappingCount;
  uint32_t flags;
} DescVariable;

/* ---- User ---- */
#define DESC_USER_NAME 0x1u
#define DESC_USER_ROLES 0x2u

typedef struct DescUser {
  char* name;
  uint16_t roles;
  char* password; /* sets DESC_USER_NAME | DESC_USER_ROLES */
  uint32_t flags;
} DescUser;

/* Free the owner's part of a descriptor (see the list above) and clear the
 * pointers and counts concerned. Null is ignored. */
void EcatDescSlaveFreeOwned(DescSlave* desc);
void EcatDescSyncMgrSettingsFreeOwned(DescSyncMgrSettings* desc);
void EcatDescRxTxPdoFreeOwned(DescRxTxPdo* desc);
void EcatDescCyclicCmdFreeOwned(DescCyclicCmd* desc);
void EcatDescVariableFreeOwned(DescVariable* desc);

#ifdef __cplusplus
}
#endif

#endif
