/* Exported interface of the EtherCAT master library: library start, master
 * lifecycle and configuration, connection and cyclic operation, master and
 * slave states, the process image (by bytes and bits, without copies,
 * forcing, named variables), sync queues, event handlers and providers,
 * events and bit-field helpers; the mailbox families are in ecat_mailbox.h,
 * EEPROM, registers, diagnostics, logging, trace, raw datagrams and
 * slave-to-slave copies in ecat_bus.h.
 * Every function returns a master result code (ecat_result.h) unless
 * noted. Handles are 32-bit values handed out by the library; a stale or
 * foreign handle is refused with 0x8002 (EcatFreeMaster ignores it). */
#ifndef ECATMQEL_ECATMQEL_H
#define ECATMQEL_ECATMQEL_H

#include <stdint.h>

#include "ecatmqel/ecat_bus.h"
#include "ecatmqel/ecat_driver.h"
#include "ecatmqel/ecat_ini.h"
#include "ecatmqel/ecat_mailbox.h"
#include "ecatmqel/ecat_result.h"
#include "ecatmqel/ecat_statistics.h"

#define ECAT_MASTER_VERSION 0x00010006u
#define ECAT_MASTER_BUILD 0xDCBA0000u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatMasterEventRecord {
  uint32_t code; /* class bits 28..31, source 16..27, number 0..15 */
  uint32_t arguments[3];
} EcatMasterEventRecord;

/* Library start (path null: $ECAT_MASTER_INI_FILE, then the default file)
 * and stop. 0x8509 already started; 0x850C stop without start. */
ECAT_API uint32_t EcatMqelInit(const char* path);
ECAT_API uint32_t EcatMqelDestroy(void);

ECAT_API uint32_t EcatGetMasterVersion(uint32_t* version, uint32_t* build);
ECAT_API uint32_t EcatMasterGetInitString(const void* reserved, char* text, uint32_t* length);
ECAT_API uint32_t EcatMasterGetInitParameter(const void* reserved, const char* section, const char* key, uint32_t kind,
                                             void* value, uint32_t size);
ECAT_API uint32_t EcatMasterGetConfigurationsCount(uint32_t* count);
ECAT_API uint32_t EcatMasterGetConfigurationName(uint32_t index, char* name, uint32_t* length);
ECAT_API uint32_t ApiEcatGetMasterProcessTasksList(const void* reserved, char* text, uint32_t size);

ECAT_API void* EcatCreateEvent(void);
ECAT_API uint32_t EcatDestroyEvent(void* event);
/* timeout in ms, 0 without limit; 0x8018 on time-out. */
ECAT_API uint32_t EcatWaitEvent(void* event, uint32_t timeout);

/* Bit fields: bitSize 1..64 bits at bitOffset, least significant bit first. */
ECAT_API uint32_t EcatGetVariable(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatGetVariableEx(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatSetVariable(void* destination, const void* value, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatSetVariableEx(void* destination, const void* value, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatGetData(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatGetDataEx(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatSetData(void* destination, const void* source, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatSetDataEx(void* destination, const void* source, uint32_t bitSize, uint32_t bitOffset);

ECAT_API uint32_t EcatCreateMaster(uint32_t* master);
ECAT_API uint32_t EcatCreateMasterEx(const char* configurationName, uint32_t* master);
/* Releases the handle (the default master when its last user frees it).
 * Unlike the other calls, a handle the library does not list (freed
 * already, or never handed out) is ignored and answers 0, so that a second
 * free in a shutdown path is harmless; 0 answers 0x8002. */
ECAT_API uint32_t EcatFreeMaster(uint32_t master);
ECAT_API uint32_t EcatMasterAbout(uint32_t master, char* text, uint32_t* length);

ECAT_API uint32_t EcatSyncQueueCreate(uint32_t master, uint32_t capacity, uint32_t* queue);
ECAT_API uint32_t EcatSyncQueueDestroy(uint32_t queue);
/* timeout in ms (0 polls, 0xFFFFFFFF without limit); result: the handler
 * that received an event, or 0. */
ECAT_API uint32_t EcatSyncQueueWait(uint32_t queue, uint32_t timeout, uint32_t* result);

ECAT_API uint32_t EcatMasterEventHandlerCreate(uint32_t master, uint32_t queue, uint32_t* handler);
ECAT_API uint32_t EcatMasterEventHandlerAddFilter(uint32_t handler, uint32_t code, uint32_t mask);
ECAT_API uint32_t EcatMasterEventHandlerSetCapacity(uint32_t handler, uint32_t capacity);
ECAT_API uint32_t EcatMasterEventHandlerAttach(uint32_t handler);
ECAT_API uint32_t EcatMasterEventHandlerGetStatus(uint32_t handler, uint32_t* flags, uint32_t* status);
ECAT_API uint32_t EcatMasterEventHandlerGetLastEvent(uint32_t handler, EcatMasterEventRecord* event);
ECAT_API uint32_t EcatMasterEventHandlerDetach(uint32_t handler);
ECAT_API uint32_t EcatMasterEventHandlerDestroy(uint32_t handler);
ECAT_API uint32_t EcatMasterEventProviderCreate(uint32_t master, uint32_t* provider, uint32_t* source);
ECAT_API uint32_t EcatMasterEventProviderDestroy(uint32_t provider);
ECAT_API uint32_t EcatMasterEventProviderGenerateEvent(uint32_t provider, uint32_t code, uint32_t a1, uint32_t a2,
                                                       uint32_t a3);


/* ---- Per-master families: lifecycle and configuration, connection and
 * cyclic operation, states, process image, access without copies, forcing
 * and named process-image variables. Each checks its pointers (0x8015 unless
 * noted), resolves the handle (0x9008 library not started, 0x8002 null,
 * freed or foreign), then, where named, configured 0x8007, connected 0x8008,
 * started 0x803A, and returns the runtime's code unchanged. 16-bit outputs
 * that cannot hold a value give 0x8002; nothing is cut. ---- */

/* Short variable record: direction (1 input, 0 output), data type, bit size,
 * bit offset in the image. */
typedef struct EcatPiVariableShortInfo {
  uint8_t direction;
  uint32_t dataType;
  uint16_t bitSize;
  uint16_t bitOffset;
} EcatPiVariableShortInfo;

/* The 16-byte variable record. */
typedef struct EcatPiVariableRecord {
  uint8_t direction;
  uint8_t reserved[3];
  uint32_t dataType;
  uint32_t bitSize;
  uint32_t bitOffset;
} EcatPiVariableRecord;

/* Identity of a slave: vendor id, product code, revision, serial number. */
typedef struct EcatSlaveIdentity {
  uint32_t vendorId;
  uint32_t productCode;
  uint32_t revisionNo;
  uint32_t serialNo;
} EcatSlaveIdentity;

/* A named variable's handle (its record's address); compared, never read
 * through, until the master that lists it is found. */
typedef const void* EcatPiVariableHandle;

/* Runs after each input update with (user, input image, output image). */
typedef uint32_t (*EcatExtCtrlTaskHandler)(void* user, uint8_t* inputs, uint8_t* outputs);

/* Lifecycle and configuration. */
ECAT_API uint32_t EcatIsMasterStarted(uint32_t master, uint8_t* started);
ECAT_API uint32_t EcatLoadConfigFromFileA(uint32_t master, const char* path);
/* At most 255 UTF-16 units, each narrowed to its low byte; longer 0x8002. */
ECAT_API uint32_t EcatLoadConfigFromFileW(uint32_t master, const EcatDrvChar* path);
/* One chunk of a configuration. The first opens a load under a random
 * cookie written to *cookie, which later chunks must bring (0x802B else).
 * The master shows and runs the configuration it had until the final chunk
 * succeeds; a chunk that is no XML ends the load with the master as it was;
 * a load without a chunk for 30 s is dropped at the next load call. */
ECAT_API uint32_t EcatLoadConfigFromString(uint32_t master, const char* text, uint32_t length, uint8_t final,
                                           uint32_t* cookie);
ECAT_API uint32_t EcatDownloadConfigAsString(uint32_t master, char* buffer, uint32_t* length, uint32_t offset,
                                             uint8_t* end);
ECAT_API uint32_t EcatLoadProjectAsString(uint32_t master, const char* text, uint32_t length, uint8_t first,
                                          uint8_t last);
ECAT_API uint32_t EcatDownloadProjectAsString(uint32_t master, char* buffer, uint32_t* length, uint32_t offset,
                                              uint8_t* end);
/* 0x8007 unconfigured; no CRC: *length 0 and 2; null buffer: the length only;
 * a shorter buffer 0x8027 with the needed length. */
ECAT_API uint32_t EcatMasterGetCRC(uint32_t master, char* buffer, uint32_t* length);
ECAT_API uint32_t EcatGetMasterFolderName(uint32_t master, char* buffer, uint16_t* length);
ECAT_API uint32_t EcatGetMasterFolderShareName(uint32_t master, char* buffer, uint16_t* length);
ECAT_API uint32_t EcatGetMasterLoggedFileName(uint32_t master, char* buffer, uint16_t* length);
ECAT_API uint32_t EcatGetMasterTime(uint32_t master, void* buffer, uint16_t* length);
/* By name alone: only users without a password (else 0x8202). */
ECAT_API uint32_t EcatLockMaster(uint32_t master, const char* name, uint32_t nameLength);
ECAT_API uint32_t EcatLockMasterEx(uint32_t master, const char* name, uint32_t nameLength, const char* password,
                                   uint32_t passwordLength);
ECAT_API uint32_t EcatUnLockMaster(uint32_t master, const char* name, uint32_t nameLength, const char* password,
                                   uint32_t passwordLength);
ECAT_API uint32_t EcatGetCurrentUser(uint32_t master, char* buffer, uint16_t* length);

/* Connection and cyclic operation. A null *table gets the master's built-in
 * driver table; a given one needs all eleven operations (0x8002). */
ECAT_API uint32_t EcatConnectMaster(uint32_t master, uint16_t redundancy, const EcatDrvChar* mainAdapter,
                                    const EcatDrvChar* redundantAdapter, tagEcatDriver** table);
ECAT_API uint32_t EcatDisconnectMaster(uint32_t master);
ECAT_API uint32_t EcatStartCyclicOperation(uint32_t master, uint32_t cycleUs, uint32_t mailboxUs);
ECAT_API uint32_t EcatStopCyclicOperation(uint32_t master);
ECAT_API uint32_t EcatUpdateProcessImage(uint32_t master);
ECAT_API uint32_t EcatUpdateProcessImageInputs(uint32_t master);
ECAT_API uint32_t EcatUpdateProcessImageOutputs(uint32_t master);
ECAT_API uint32_t EcatSetExternalCycleTime(uint32_t master, uint64_t cycleNs);
ECAT_API uint32_t EcatSetExtCtrlTaskHandler(uint32_t master, EcatExtCtrlTaskHandler task, void* user);
ECAT_API uint32_t EcatResetExtCtrlTaskHandler(uint32_t master);
ECAT_API uint32_t EcatEnableWatchdog(uint32_t master, uint8_t enable, uint32_t timeoutMs);
ECAT_API uint32_t EcatWatchdogIsEnabled(uint32_t master, uint8_t* enabled);
/* 10..2000 ms, else 0x8040. */
ECAT_API uint32_t EcatSetAutoRecoveryTimeout(uint32_t master, uint32_t timeoutMs);
/* The bus rescan period; the next rescan is due timeoutMs from now. */
ECAT_API uint32_t EcatSetHotPlugTimeout(uint32_t master, uint32_t timeoutMs);
/* As of the last once-a-second update; 0x8008 not connected. */
ECAT_API uint32_t EcatGetStatistics(uint32_t master, tagEcatStatistics* statistics);
/* Zeroes the master's and the driver's counters; 0x8008 not connected. */
ECAT_API uint32_t EcatResetStatistics(uint32_t master);

/* Master and slave states. Slave indexes are configuration indexes. */
ECAT_API uint32_t EcatRequestMasterState(uint32_t master, uint8_t state);
ECAT_API uint32_t EcatGetMasterState(uint32_t master, uint8_t* state);
ECAT_API uint32_t EcatGetMasterReqState(uint32_t master, uint8_t* state);
/* Network state and the slave count of each port: the last scan's while the
 * master runs, else counted anew (the count's error returned). */
ECAT_API uint32_t EcatGetMasterNetworkState(uint32_t master, uint16_t* state, uint16_t* mainCount,
                                            uint16_t* redundantCount);
/* Bus status bits: 0x1 a slave's state differs from its request, 0x2 a slave
 * is missing; 0x10000 and 0x20000 the same for hot-connect slaves. */
ECAT_API uint32_t EcatGetBusStatus(uint32_t master, uint32_t* status);
/* Configured slaves found on the bus by the last scan. */
ECAT_API uint32_t EcatGetActiveSlaveCount(uint32_t master, uint16_t* count);
/* The bus position of each configured slave (0xFFFF while not found). Count
 * 0 or an index beyond the slaves 0x8002. */
ECAT_API uint32_t EcatGetSlaveActivePosIndex(uint32_t master, uint16_t count, const uint16_t* slaves,
                                             uint16_t* positions);
/* Null count 0x8002. */
ECAT_API uint32_t EcatGetSlaveCount(uint32_t master, uint16_t* count);
ECAT_API uint32_t EcatRequestSlaveState(uint32_t master, uint16_t slave, uint8_t state);
/* AL state in the low nibble, 0x10 when the slave reports an error. */
ECAT_API uint32_t EcatGetSlaveState(uint32_t master, uint16_t slave, uint8_t* state);
/* Null state 0x8002, after the state checks. */
ECAT_API uint32_t EcatGetSlaveReqState(uint32_t master, uint16_t slave, uint8_t* state);
ECAT_API uint32_t EcatClearSlaveStateError(uint32_t master, uint16_t slave);
/* Null arrays 0x8002; reads the AL status of each position from the bus. */
ECAT_API uint32_t EcatGetSlaveStateByPosIndex(uint32_t master, uint16_t count, const uint16_t* positions,
                                              uint8_t* states);
ECAT_API uint32_t EcatSSGetSlaveCount(uint32_t master, uint16_t* count);
ECAT_API uint32_t EcatGetSlaveFixAddress(uint32_t master, uint16_t slave, uint16_t* fixedAddress);
ECAT_API uint32_t EcatMasterGetSlaveName(uint32_t master, uint16_t fixedAddress, char* buffer, uint32_t* length);
ECAT_API uint32_t EcatMasterGetSlaveSIIContent(uint32_t master, uint16_t fixedAddress, EcatSlaveIdentity* identity);
/* mode 0 first, 1 next, 2 clear. */
ECAT_API uint32_t EcatGetFailedSlaveInitCmd(uint32_t master, uint16_t slave, uint8_t mode, uint16_t* found,
                                            uint16_t* command, uint16_t* transition, uint16_t* result);

/* Process image by bytes and bits. */
ECAT_API uint32_t EcatGetProcessImageSize(uint32_t master, uint16_t* inputSize, uint16_t* outputSize);
ECAT_API uint32_t EcatGetProcessImageSizeEx(uint32_t master, uint32_t* inputSize, uint32_t* outputSize);
ECAT_API uint32_t EcatGetInputs(uint32_t master, uint32_t offset, void* buffer, uint32_t length);
ECAT_API uint32_t EcatGetInputVariable(uint32_t master, uint32_t bitSize, uint32_t bitOffset, uint32_t* value);
ECAT_API uint32_t EcatSetOutputs(uint32_t master, uint32_t offset, const void* data, const void* mask,
                                 uint32_t length);
ECAT_API uint32_t EcatGetOutputs(uint32_t master, uint32_t offset, void* buffer, uint32_t length);
ECAT_API uint32_t EcatGetOutputVariable(uint32_t master, uint32_t bitSize, uint32_t bitOffset, uint32_t* value);
ECAT_API uint32_t EcatSetOutputVariable(uint32_t master, uint32_t bitSize, uint32_t bitOffset, uint32_t value);
ECAT_API uint32_t EcatGetSlavePIInputsInfo(uint32_t master, uint16_t slave, uint16_t* bitLength, uint16_t* bitStart);
ECAT_API uint32_t EcatGetSlavePIInputsInfoEx(uint32_t master, uint16_t slave, uint32_t* bitLength,
                                             uint32_t* bitStart);
ECAT_API uint32_t EcatGetSlavePIOutputsInfo(uint32_t master, uint16_t slave, uint16_t* bitLength,
                                            uint16_t* bitStart);
ECAT_API uint32_t EcatGetSlavePIOutputsInfoEx(uint32_t master, uint16_t slave, uint32_t* bitLength,
                                              uint32_t* bitStart);
ECAT_API uint32_t EcatGetInputVariables(uint32_t master, uint8_t multiBit, uint16_t maximum, uint16_t* bitOffsets,
                                        uint16_t* bitSizes, uint16_t* count);
ECAT_API uint32_t EcatGetInputVariablesEx(uint32_t master, uint8_t multiBit, uint32_t maximum, uint32_t* bitOffsets,
                                          uint32_t* bitSizes, uint32_t* count);
ECAT_API uint32_t EcatGetOutputVariables(uint32_t master, uint8_t multiBit, uint16_t maximum, uint16_t* bitOffsets,
                                         uint16_t* bitSizes, uint16_t* count);
ECAT_API uint32_t EcatGetOutputVariablesEx(uint32_t master, uint8_t multiBit, uint32_t maximum, uint32_t* bitOffsets,
                                           uint32_t* bitSizes, uint32_t* count);

/* Process image without copies. The write forms re-arm the application
 * watchdog. */
ECAT_API uint32_t EcatStartReadInputs(uint32_t master, uint8_t** image, uint16_t* size);
ECAT_API uint32_t EcatStartReadInputsDw(uint32_t master, uint8_t** image, uint32_t* size);
ECAT_API uint32_t EcatDoneReadInputs(uint32_t master);
ECAT_API uint32_t EcatStartWriteOutputs(uint32_t master, uint8_t** image, uint16_t* size);
ECAT_API uint32_t EcatStartWriteOutputsDw(uint32_t master, uint8_t** image, uint32_t* size);
ECAT_API uint32_t EcatDoneWriteOutputs(uint32_t master, const void* data, uint32_t length);
ECAT_API uint32_t EcatDoneWriteOutputsDw(uint32_t master, const void* data, uint32_t length);
ECAT_API uint32_t EcatStartReadInputsEx(uint32_t master, uint8_t** image, uint16_t* size);
ECAT_API uint32_t EcatStartReadInputsExDw(uint32_t master, uint8_t** image, uint32_t* size);
ECAT_API uint32_t EcatDoneReadInputsEx(uint32_t master);
ECAT_API uint32_t EcatStartWriteOutputsEx(uint32_t master, uint8_t** image, uint16_t* size);
ECAT_API uint32_t EcatStartWriteOutputsExDw(uint32_t master, uint8_t** image, uint32_t* size);
ECAT_API uint32_t EcatDoneWriteOutputsEx(uint32_t master, const void* data, uint32_t length);
ECAT_API uint32_t EcatDoneWriteOutputsExDw(uint32_t master, const void* data, uint32_t length);
ECAT_API uint32_t EcatGetInputsShadow(uint32_t master, uint8_t** image, uint16_t* size);
ECAT_API uint32_t EcatGetInputsShadowDw(uint32_t master, uint8_t** image, uint32_t* size);
ECAT_API uint32_t EcatGetOutputsShadow(uint32_t master, uint8_t** image, uint16_t* size);
ECAT_API uint32_t EcatGetOutputsShadowDw(uint32_t master, uint8_t** image, uint32_t* size);
/* Source 1 the input image, else the output image; one sample every
 * interval + 1 cycles. Not started 0x8017. */
ECAT_API uint32_t EcatGetPIInputsSnapshot(uint32_t master, uint8_t source, uint16_t bitOffset, uint16_t bitSize,
                                          uint16_t interval, uint32_t sampleCount, uint32_t* samples);
ECAT_API uint32_t EcatGetProcessImageSnapshot(uint32_t master, uint8_t source, uint16_t bitOffset, uint16_t bitSize,
                                              uint16_t interval, uint32_t sampleCount, uint64_t* samples);

/* Forcing; null value 0x8002. */
ECAT_API uint32_t EcatForceOutputVariable(uint32_t master, uint32_t bitOffset, const void* value, uint32_t bitSize);
ECAT_API uint32_t EcatForceOutputVariableEx(uint32_t master, uint32_t bitOffset, const void* value,
                                            uint32_t bitSize);
ECAT_API uint32_t EcatUnforceOutputVariable(uint32_t master, uint32_t bitOffset, uint32_t bitSize);
ECAT_API uint32_t EcatUnforceOutputVariableEx(uint32_t master, uint32_t bitOffset, uint32_t bitSize);
/* A null length copies the whole mask. */
ECAT_API uint32_t EcatGetOutputsMask(uint32_t master, void* mask, uint16_t* length);
ECAT_API uint32_t EcatGetOutputsMaskEx(uint32_t master, void* mask, uint32_t* length);
ECAT_API uint32_t EcatForceInputVariable(uint32_t master, uint32_t bitOffset, const void* value, uint32_t bitSize);
ECAT_API uint32_t EcatForceInputVariableEx(uint32_t master, uint32_t bitOffset, const void* value,
                                           uint32_t bitSize);
ECAT_API uint32_t EcatUnforceInputVariable(uint32_t master, uint32_t bitOffset, uint32_t bitSize);
ECAT_API uint32_t EcatUnforceInputVariableEx(uint32_t master, uint32_t bitOffset, uint32_t bitSize);
ECAT_API uint32_t EcatGetInputsMask(uint32_t master, void* mask, uint16_t* length);
ECAT_API uint32_t EcatGetInputsMaskEx(uint32_t master, void* mask, uint32_t* length);

/* Named process-image variables. */
ECAT_API uint32_t EcatMasterPiGetVariable(uint32_t master, const char* name, EcatPiVariableShortInfo* info);
ECAT_API uint32_t EcatMasterPiGetVariableEx(uint32_t master, const char* name, EcatPiVariableRecord* info);
ECAT_API uint32_t EcatMasterPiGetVariablesCount(uint32_t master, uint32_t* count);
ECAT_API uint32_t EcatMasterPiGetVariableById(uint32_t master, uint32_t index, EcatPiVariableShortInfo* info,
                                              char* name, uint32_t size);
ECAT_API uint32_t EcatMasterPiGetVariableByIdEx(uint32_t master, uint32_t index, EcatPiVariableRecord* info,
                                                char* name, uint32_t size);
ECAT_API uint32_t EcatMasterPiVariableFind(uint32_t master, const char* name, EcatPiVariableHandle* variable);
ECAT_API uint32_t EcatMasterPiVariableGet(uint32_t master, uint32_t index, EcatPiVariableHandle* variable);
ECAT_API uint32_t EcatMasterPiVariableGetInfo(EcatPiVariableHandle variable, EcatPiVariableShortInfo* info);
ECAT_API uint32_t EcatMasterPiVariableGetInfoEx(EcatPiVariableHandle variable, EcatPiVariableRecord* info);
ECAT_API uint32_t EcatMasterPiVariableGetName(EcatPiVariableHandle variable, char* buffer, uint32_t* length);
/* The first owner's fixed address, 0 when no slave owns it. */
ECAT_API uint32_t EcatMasterPiVariableGetOwner(EcatPiVariableHandle variable, uint16_t* fixedAddress);
/* No slaves, or a variable that is no PDO entry: 0x8400. */
ECAT_API uint32_t EcatMasterPiVariableGetEntryInfo(EcatPiVariableHandle variable, uint16_t* index,
                                                   uint8_t* subIndex);
/* Null handles: the count only; handles with *count 0 0x8002; too few
 * places 0x8027 with the matching count. */
ECAT_API uint32_t EcatMasterPiVariableList(uint32_t master, EcatPiVariableHandle* handles, uint32_t* count,
                                           uint32_t kind);
/* No slave with that address 0x8042. */
ECAT_API uint32_t EcatMasterPiVariableListFilterSlave(uint32_t master, EcatPiVariableHandle* handles,
                                                      uint32_t* count, uint16_t fixedAddress, uint32_t kind);
ECAT_API uint32_t EcatMasterPiVariableListFilterEntry(uint32_t master, EcatPiVariableHandle* handles,
                                                      uint32_t* count, uint16_t index, uint8_t subIndex,
                                                      uint32_t kind);

#ifdef __cplusplus
}
#endif

#endif
