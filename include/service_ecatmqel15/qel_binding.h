/* The master binding of the fieldbus service plug-in for master interface
 * 1.5 (libservice_ecatmqel15_core): the plug-in is never linked against the
 * master library. Each QEL function is bound, at its first call, to the
 * export of "libecatmqel.so" with "Ecat" in place of "QEL" and forwards to
 * it; a missing library or name gives 0x8004 (null for QELCreateEvent) and a
 * line on standard output, and the binding is tried again at the next call.
 *
 * The wrappers take the master's parameters exactly: their types are those
 * of the master's own declarations (include/ecatmqel/), taken with decltype,
 * so this header is C++. A few wrappers differ: they copy the process image
 * into the caller's buffer, or turn the master's asynchronous
 * object-dictionary and AoE requests into blocking calls (below).
 *
 * No lock: a first binding stores one word, and concurrent first calls store
 * the same address. QELMqelDestroy closes the library and must not run while
 * other threads call wrappers. */
#ifndef SERVICE_ECATMQEL15_QEL_BINDING_H
#define SERVICE_ECATMQEL15_QEL_BINDING_H

#include <stdint.h>

#include "ecatmqel/ecat_slaveod.h"
#include "ecatmqel/ecatmqel.h"
#include "ecatmrpc/ecatmrpc.h"

#define QEL15_API __attribute__((visibility("default")))

/* The master functions bound, in the order QELMasterLoadAPI binds them, by
 * the name after "Ecat". X(name, parameter count): the wrapper QEL<name>
 * forwards unchanged. S(name): bound the same way, used by the wrappers
 * declared apart below. */
#define QEL_MASTER_FUNCTIONS(X, S) \
  X(AddTraceMessage, 2) \
  S(AoECommandAdd) \
  X(ClearSlaveStateError, 2) \
  X(ConnectMaster, 5) \
  X(CreateEvent, 0) \
  X(CreateMaster, 1) \
  X(CreateMasterEx, 2) \
  X(DeleteConnection, 4) \
  X(DestroyEvent, 1) \
  X(DisconnectMaster, 1) \
  X(DoneReadInputs, 1) \
  X(DoneReadInputsEx, 1) \
  X(DoneWriteOutputsDw, 3) \
  X(DoneWriteOutputs, 3) \
  X(DoneWriteOutputsExDw, 3) \
  X(DoneWriteOutputsEx, 3) \
  X(DownloadConfigAsString, 5) \
  X(DownloadLogFileAsByteArray, 5) \
  X(DownloadProjectAsString, 5) \
  X(DriverIsAvailable, 2) \
  X(EnableFrameLogger, 5) \
  X(EnableWatchdog, 3) \
  X(FoEClose, 2) \
  X(FoEOpen, 5) \
  X(FoERead, 4) \
  X(FoEWrite, 4) \
  X(ForceInputVariable, 4) \
  X(ForceInputVariableEx, 4) \
  X(ForceOutputVariable, 4) \
  X(ForceOutputVariableEx, 4) \
  X(FrameLoggerIsEnabled, 2) \
  X(FreeMaster, 1) \
  X(GetActiveSlaveCount, 2) \
  X(GetAdapterList, 3) \
  X(GetBusStatus, 2) \
  X(GetCurrentUser, 3) \
  X(GetData, 4) \
  X(GetDataEx, 4) \
  X(GetDCMasterShiftTime, 2) \
  X(GetDiagnostics, 5) \
  X(GetDLInfoByFixAddress, 4) \
  X(GetDLInfo, 4) \
  X(GetDLStatusByFixAddress, 4) \
  X(GetDLStatus, 4) \
  X(GetErrorMessage, 4) \
  X(GetFailedSlaveInitCmd, 7) \
  X(GetInputsMask, 3) \
  X(GetInputsMaskEx, 3) \
  S(GetInputsShadowDw) \
  S(GetInputsShadow) \
  X(GetInputVariable, 4) \
  X(GetInputVariables, 6) \
  X(GetInputVariablesEx, 6) \
  X(GetLastError, 6) \
  X(GetLastFrames, 4) \
  X(GetMasterFolderName, 3) \
  X(GetMasterFolderShareName, 3) \
  X(GetMasterLoggedFileName, 3) \
  X(GetMasterNetworkState, 4) \
  X(GetMasterReqState, 2) \
  X(GetMasterState, 2) \
  X(GetMasterTime, 3) \
  X(GetMasterVersion, 2) \
  X(GetMaxTraceCount, 2) \
  X(GetOutputsMask, 3) \
  X(GetOutputsMaskEx, 3) \
  S(GetOutputsShadowDw) \
  S(GetOutputsShadow) \
  X(GetOutputVariable, 4) \
  X(GetOutputVariables, 6) \
  X(GetOutputVariablesEx, 6) \
  X(GetPIInputsSnapshot, 7) \
  X(GetProcessImageSize, 3) \
  X(GetProcessImageSizeEx, 3) \
  X(GetProcessImageSnapshot, 7) \
  X(GetS2SConnectedInputs, 3) \
  X(GetS2SConnectedOutputs, 4) \
  X(GetS2SConnections, 6) \
  X(GetSlaveActivePosIndex, 4) \
  X(GetSlaveCount, 2) \
  X(GetSlaveDiagnosticStates, 6) \
  X(GetSlaveEmgMessagesCount, 3) \
  X(GetSlaveFixAddress, 3) \
  X(GetSlaveNextEmgMessage, 6) \
  X(GetSlavePIInputsInfo, 4) \
  X(GetSlavePIInputsInfoEx, 4) \
  X(GetSlavePIOutputsInfo, 4) \
  X(GetSlavePIOutputsInfoEx, 4) \
  X(GetSlaveReqState, 3) \
  X(GetSlaveStateByPosIndex, 4) \
  X(GetSlaveState, 3) \
  X(GetStatistics, 2) \
  X(GetTraceCategories, 3) \
  X(GetTraceMode, 2) \
  X(GetVariable, 4) \
  X(GetVariableEx, 4) \
  X(IniParserExAttachLookUpVariable, 6) \
  S(IniParserExCreate) \
  S(IniParserExDestroy) \
  X(IniParserExParse, 3) \
  X(InitPortsDCReceiveTime, 1) \
  X(IsDataLoggingStarted, 2) \
  X(IsMasterStarted, 2) \
  X(LoadConfigFromFileA, 2) \
  X(LoadConfigFromFileW, 2) \
  X(LoadConfigFromString, 5) \
  X(LoadProjectAsString, 5) \
  X(LockMaster, 3) \
  X(LockMasterEx, 5) \
  X(MailboxCoERequestCreate, 7) \
  X(MailboxDestroy, 2) \
  X(MailboxRead, 5) \
  X(MailboxSetTimeout, 3) \
  X(MailboxSoEGetDriveNumber, 3) \
  X(MailboxSoEGetElementFlags, 3) \
  X(MailboxSoEGetErrorCode, 3) \
  X(MailboxSoEGetIDN, 3) \
  X(MailboxSoERequestCreate, 10) \
  X(MailboxWait, 4) \
  X(MailboxWrite, 5) \
  X(MasterAbout, 3) \
  X(MasterCommandCreate, 6) \
  X(MasterCommandDestroy, 2) \
  X(MasterCommandGetData, 5) \
  X(MasterCommandSetData, 5) \
  X(MasterCommandsSend, 3) \
  X(MasterEventHandlerAddFilter, 3) \
  X(MasterEventHandlerAttach, 1) \
  X(MasterEventHandlerCreate, 3) \
  X(MasterEventHandlerDestroy, 1) \
  X(MasterEventHandlerDetach, 1) \
  X(MasterEventHandlerGetLastEvent, 2) \
  X(MasterEventHandlerGetStatus, 3) \
  X(MasterEventHandlerSetCapacity, 2) \
  X(MasterEventProviderCreate, 3) \
  X(MasterEventProviderDestroy, 1) \
  X(MasterEventProviderGenerateEvent, 5) \
  X(MasterGetConfigurationName, 3) \
  X(MasterGetConfigurationsCount, 1) \
  X(MasterGetCRC, 3) \
  X(MasterGetInitParameter, 6) \
  X(MasterGetInitString, 3) \
  X(MasterGetSlaveName, 4) \
  X(MasterGetSlaveSIIContent, 3) \
  X(MasterODObjectCADownloadRequest, 3) \
  X(MasterODObjectCAGetValue, 6) \
  X(MasterODObjectCASetValue, 5) \
  X(MasterODObjectCAUploadRequest, 3) \
  X(MasterODPrepareObjectForCA, 4) \
  X(MasterPiGetVariableById, 5) \
  X(MasterPiGetVariableByIdEx, 5) \
  X(MasterPiGetVariable, 3) \
  X(MasterPiGetVariableEx, 3) \
  X(MasterPiGetVariablesCount, 2) \
  X(MasterPiVariableFind, 3) \
  X(MasterPiVariableGet, 3) \
  X(MasterPiVariableGetEntryInfo, 3) \
  X(MasterPiVariableGetInfo, 2) \
  X(MasterPiVariableGetInfoEx, 2) \
  X(MasterPiVariableGetName, 3) \
  X(MasterPiVariableGetOwner, 2) \
  X(MasterPiVariableList, 4) \
  X(MasterPiVariableListFilterEntry, 6) \
  X(MasterPiVariableListFilterSlave, 5) \
  X(MasterVoEAddWriteData, 8) \
  X(MasterVoESetCallBackHandler, 4) \
  S(MqelDestroy) \
  X(MqelInit, 1) \
  X(ODClose, 2) \
  X(ODDownload, 9) \
  X(ODGetList, 7) \
  X(ODGetListSize, 6) \
  X(ODGetObjectDescription, 10) \
  X(ODOpen, 6) \
  X(ODUpload, 9) \
  X(ReadEEPROMByFixAddress, 6) \
  X(ReadEEPROMByPosIndex, 6) \
  X(ReadMemoryByPosIndex, 6) \
  X(RequestMasterState, 2) \
  X(RequestSlaveState, 3) \
  X(ResetExtCtrlTaskHandler, 1) \
  X(ResetStatistics, 1) \
  X(SetAutoRecoveryTimeout, 2) \
  X(SetConnection, 4) \
  X(SetData, 4) \
  X(SetDataEx, 4) \
  X(SetDCUserShiftTime, 2) \
  X(SetExtCtrlTaskHandler, 3) \
  X(SetExternalCycleTime, 2) \
  X(SetHotPlugTimeout, 2) \
  X(SetMaxTraceCount, 2) \
  X(SetTraceCategories, 3) \
  X(SetTraceMode, 3) \
  X(SetVariable, 4) \
  X(SetVariableEx, 4) \
  X(SlaveODCreateObject, 4) \
  X(SlaveODDestroyObject, 2) \
  S(SlaveODGetDescription) \
  S(SlaveODGetEntryDescription) \
  S(SlaveODGetObjectsIndexes) \
  X(SSGetSIIContentEnumByPosIndex, 4) \
  X(SSGetSlaveCount, 2) \
  X(StartCyclicOperation, 3) \
  X(StartDataLogging, 4) \
  S(StartReadInputsDw) \
  S(StartReadInputs) \
  S(StartReadInputsExDw) \
  S(StartReadInputsEx) \
  S(StartWriteOutputsDw) \
  S(StartWriteOutputs) \
  S(StartWriteOutputsExDw) \
  S(StartWriteOutputsEx) \
  X(StopCyclicOperation, 1) \
  X(StopDataLogging, 1) \
  X(SyncQueueCreate, 3) \
  X(SyncQueueDestroy, 1) \
  X(SyncQueueWait, 3) \
  X(UnforceInputVariable, 3) \
  X(UnforceInputVariableEx, 3) \
  X(UnforceOutputVariable, 3) \
  X(UnforceOutputVariableEx, 3) \
  X(UnLockMaster, 5) \
  X(UpdateEEPROMChecksumByPosIndex, 3) \
  X(UpdateProcessImage, 1) \
  X(UpdateProcessImageInputs, 1) \
  X(UpdateProcessImageOutputs, 1) \
  X(WaitEvent, 2) \
  X(WatchdogIsEnabled, 2) \
  X(WriteEEPROMByFixAddress, 6) \
  X(WriteEEPROMByPosIndex, 6) \
  X(WriteMemoryByPosIndex, 6)

/* How many master functions the binding holds. */
#define QEL_MASTER_FUNCTION_COUNT 231u

extern "C" {

#define QEL_DECLARE_FORWARD(name, count) QEL15_API decltype(::Ecat##name) QEL##name;
#define QEL_DECLARE_NOTHING(name)
QEL_MASTER_FUNCTIONS(QEL_DECLARE_FORWARD, QEL_DECLARE_NOTHING)
#undef QEL_DECLARE_FORWARD
#undef QEL_DECLARE_NOTHING

/* ---- Library handling ---- */

/* The 256-character name buffer holding "libecatmqel.so" (kept for callers;
 * the loader always opens that literal name). */
QEL15_API char* QELGetMasterModuleNamePtr(void);
/* Binds name into *entry (loading the library first when none is held): 1
 * when the entry now holds the address, 0 otherwise. */
QEL15_API int32_t QELGetFunctionPtr(void** entry, const char* name);
/* Binds every name still unbound, in the list's order: 0, or 0x8004 at the
 * first that cannot be bound (those before it stay bound). */
QEL15_API uint32_t QELMasterLoadAPI(void);
/* EcatMqelDestroy's result (0x8004 unbound); then the library is closed and
 * every entry cleared, so the next call loads and binds afresh. */
QEL15_API uint32_t QELMqelDestroy(void);

/* ---- Wrappers that differ from the master's function ---- */

/* Always 0x8004: nothing is bound or loaded. */
QEL15_API uint32_t QELStartDataLoggingEx(uint32_t master, uint8_t* buffer, uint32_t size, uint32_t flags);
/* 0x8002 null out; 0x8004 unbound; 0x8015 when the master gives no engine;
 * else 0 with the engine in *engine. */
QEL15_API uint32_t QELIniParserExCreate(EcatIniParserEx** engine);
/* 0 once the engine is destroyed; 0x8004 unbound. */
QEL15_API uint32_t QELIniParserExDestroy(EcatIniParserEx* engine);

/* Copies of the process image: size must be the image's size (the input
 * image for Read, the output image for Write; 0x8002 otherwise, before the
 * master's function is called); then the master's Start function runs and
 * size bytes of the image go to buffer (at least size bytes). The caller
 * ends the access with the matching QELDone* wrapper; the Write forms hand
 * the edited copy back there. The 16-bit forms compare with
 * EcatGetProcessImageSize, the Dw forms with EcatGetProcessImageSizeEx; an
 * error of the size query is given back. */
QEL15_API uint32_t QELStartReadInputs(uint32_t master, uint8_t* buffer, uint16_t size);
QEL15_API uint32_t QELStartReadInputsEx(uint32_t master, uint8_t* buffer, uint16_t size);
QEL15_API uint32_t QELStartWriteOutputs(uint32_t master, uint8_t* buffer, uint16_t size);
QEL15_API uint32_t QELStartWriteOutputsEx(uint32_t master, uint8_t* buffer, uint16_t size);
QEL15_API uint32_t QELStartReadInputsDw(uint32_t master, uint8_t* buffer, uint32_t size);
QEL15_API uint32_t QELStartReadInputsExDw(uint32_t master, uint8_t* buffer, uint32_t size);
QEL15_API uint32_t QELStartWriteOutputsDw(uint32_t master, uint8_t* buffer, uint32_t size);
QEL15_API uint32_t QELStartWriteOutputsExDw(uint32_t master, uint8_t* buffer, uint32_t size);
/* Copies of the shadow image: 0x8004 unbound (before anything else), 0x8015
 * null buffer, 0x8002 a size other than the shadow's. */
QEL15_API uint32_t QELGetInputsShadow(uint32_t master, uint8_t* buffer, uint16_t size);
QEL15_API uint32_t QELGetOutputsShadow(uint32_t master, uint8_t* buffer, uint16_t size);
QEL15_API uint32_t QELGetInputsShadowDw(uint32_t master, uint8_t* buffer, uint32_t size);
QEL15_API uint32_t QELGetOutputsShadowDw(uint32_t master, uint8_t* buffer, uint32_t size);

/* Blocking object-dictionary requests on a cache of QELSlaveODCreateObject
 * (its slave index is the one asked): each waits until the master completes
 * the request (its own time-out, timeoutMs, 0 = the master's 1000 ms, ends
 * it with 0x8018), or answers at once from the cache. 0x8004 unbound, 0x8015
 * a null pointer, 0x8001 no event; else the master's result, the wait's, or
 * the request's; outputs only on success. */
QEL15_API uint32_t QELSlaveODGetObjectIndexesLen(uint32_t master, EcatSlaveOD* od, uint16_t* count,
                                                 uint32_t timeoutMs);
/* Up to capacity indexes of the list. */
QEL15_API uint32_t QELSlaveODGetObjectsIndexes(uint32_t master, EcatSlaveOD* od, uint16_t capacity,
                                               uint16_t* indexes, uint32_t timeoutMs);
/* The name in at most nameLength characters (at least 1), always ended. */
QEL15_API uint32_t QELSlaveODGetDescription(uint32_t master, EcatSlaveOD* od, uint16_t index, uint8_t* maxSubIndex,
                                            uint8_t* objectCode, uint32_t nameLength, char* name,
                                            uint32_t timeoutMs);
/* The entry's record (the master's, valid while the cache lives) and its bit
 * length; 0x8403 when the master names no record. */
QEL15_API uint32_t QELSlaveODGetEntryDescriptionHandle(uint32_t master, EcatSlaveOD* od, uint16_t index,
                                                       uint8_t subIndex, uint8_t valueInfoMask, uint32_t timeoutMs,
                                                       uint16_t* bitLength, EcatSlaveODEntryDesc** entry);
/* Reads a record of QELSlaveODGetEntryDescriptionHandle without the master:
 * flags, data type and access (non-null), the unit type with flag 0x08 when
 * asked, (bitLength + 7) / 8 bytes of the default (0x10), maximum (0x40) and
 * minimum (0x20) where asked and held, and the text (descriptionLength at
 * least 1, always ended). 0; 0x8002 a null entry or required output. */
QEL15_API uint32_t QELSlaveODGetEntryDescriptionVol(uint32_t master, EcatSlaveODEntryDesc* entry, uint16_t bitLength,
                                                    uint8_t* valueInfo, uint16_t* dataType, uint16_t* access,
                                                    uint32_t* unitType, uint8_t* defaultValue, uint8_t* maximum,
                                                    uint8_t* minimum, uint32_t descriptionLength,
                                                    char* description);
/* 0x8002 for null, else 0: the record is the master's. */
QEL15_API uint32_t QELSlaveODGetEntryDescriptionRelease(uint32_t master, EcatSlaveODEntryDesc* entry);

/* A blocking AoE command on the slave at a configuration index: the record's
 * thirteen fields in order (the net ids, read length, data and the two error
 * words are addresses, pointer-sized on every build); the result the master
 * writes when the command completes, or its refusal. */
QEL15_API uint32_t QELAddAoEObject(uint32_t master, uint16_t slave, uint8_t* targetNetId, uint16_t targetPort,
                                   uint8_t* sourceNetId, uint16_t sourcePort, uint32_t command, uint32_t indexGroup,
                                   uint32_t indexOffset, uint32_t* readLength, uint32_t writeLength, uint8_t* data,
                                   uint32_t* amsError, uint32_t* adsResult, uint32_t timeoutMs);

/* ---- The remote-access server ("libecatmrpc.so", bound the same way) ---- */

/* EcatMasterServerCreate(server, reserved, 1, port, flag, master, none). */
QEL15_API uint32_t QELStartMasterServer(void** server, uint16_t reserved, uint32_t port, uint8_t flag,
                                        uint32_t master);
/* Each forwards to the server function of the same name ("QEL" for
 * "Ecat"); 0x8004 unbound. */
QEL15_API decltype(::EcatMasterServerCreate) QELMasterServerCreate;
QEL15_API decltype(::EcatMasterServerStart) QELMasterServerStart;
QEL15_API decltype(::EcatMasterServerStop) QELMasterServerStop;
QEL15_API decltype(::EcatMasterServerDelete) QELMasterServerDelete;
QEL15_API decltype(::EcatMasterServerSetCmdCallback) QELMasterServerSetCmdCallback;
QEL15_API decltype(::EcatStopMasterServer) QELStopMasterServer;

}  // extern "C"

#endif
