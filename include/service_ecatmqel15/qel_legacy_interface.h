/* The master interface that both fieldbus service plug-ins bind by name:
 * this system's master functions (interface 1.5), all of which the plug-in
 * for interface 1.5 binds, and most of which the plug-in for interface 2
 * binds as its legacy set. Also the wrappers of another form that both
 * plug-ins define alike: copies of the process image and the blocking
 * object-dictionary and AoE requests. C++ (the wrappers' parameter types are
 * the master's, taken with decltype). */
#ifndef SERVICE_ECATMQEL15_QEL_LEGACY_INTERFACE_H
#define SERVICE_ECATMQEL15_QEL_LEGACY_INTERFACE_H

#include <stdint.h>

#include "ecatmqel/ecat_slaveod.h"
#include "ecatmqel/ecatmqel.h"

#define QEL_LEGACY_API __attribute__((visibility("default")))

/* The master functions of the plug-in for interface 1.5, in the order its
 * QELMasterLoadAPI binds them, by the name after "Ecat", each marked for the
 * plug-in for interface 2: XL and SL rows belong to its legacy set too, X
 * and S rows do not (they are version-2 names there, or none of its own).
 * X(name, parameter count): the wrapper QEL<name> forwards unchanged.
 * S(name): bound the same way, used by wrappers of another form. */
#define QEL_MASTER_FUNCTIONS_MARKED(X, S, XL, SL) \
  XL(AddTraceMessage, 2) \
  SL(AoECommandAdd) \
  XL(ClearSlaveStateError, 2) \
  XL(ConnectMaster, 5) \
  XL(CreateEvent, 0) \
  XL(CreateMaster, 1) \
  XL(CreateMasterEx, 2) \
  XL(DeleteConnection, 4) \
  XL(DestroyEvent, 1) \
  XL(DisconnectMaster, 1) \
  XL(DoneReadInputs, 1) \
  XL(DoneReadInputsEx, 1) \
  XL(DoneWriteOutputsDw, 3) \
  XL(DoneWriteOutputs, 3) \
  XL(DoneWriteOutputsExDw, 3) \
  XL(DoneWriteOutputsEx, 3) \
  XL(DownloadConfigAsString, 5) \
  XL(DownloadLogFileAsByteArray, 5) \
  XL(DownloadProjectAsString, 5) \
  XL(DriverIsAvailable, 2) \
  XL(EnableFrameLogger, 5) \
  XL(EnableWatchdog, 3) \
  XL(FoEClose, 2) \
  XL(FoEOpen, 5) \
  XL(FoERead, 4) \
  XL(FoEWrite, 4) \
  XL(ForceInputVariable, 4) \
  XL(ForceInputVariableEx, 4) \
  XL(ForceOutputVariable, 4) \
  XL(ForceOutputVariableEx, 4) \
  XL(FrameLoggerIsEnabled, 2) \
  XL(FreeMaster, 1) \
  XL(GetActiveSlaveCount, 2) \
  X(GetAdapterList, 3) \
  XL(GetBusStatus, 2) \
  XL(GetCurrentUser, 3) \
  XL(GetData, 4) \
  X(GetDataEx, 4) \
  XL(GetDCMasterShiftTime, 2) \
  XL(GetDiagnostics, 5) \
  XL(GetDLInfoByFixAddress, 4) \
  XL(GetDLInfo, 4) \
  XL(GetDLStatusByFixAddress, 4) \
  XL(GetDLStatus, 4) \
  X(GetErrorMessage, 4) \
  XL(GetFailedSlaveInitCmd, 7) \
  XL(GetInputsMask, 3) \
  XL(GetInputsMaskEx, 3) \
  SL(GetInputsShadowDw) \
  SL(GetInputsShadow) \
  XL(GetInputVariable, 4) \
  XL(GetInputVariables, 6) \
  XL(GetInputVariablesEx, 6) \
  XL(GetLastError, 6) \
  XL(GetLastFrames, 4) \
  X(GetMasterFolderName, 3) \
  X(GetMasterFolderShareName, 3) \
  XL(GetMasterLoggedFileName, 3) \
  XL(GetMasterNetworkState, 4) \
  XL(GetMasterReqState, 2) \
  XL(GetMasterState, 2) \
  XL(GetMasterTime, 3) \
  X(GetMasterVersion, 2) \
  XL(GetMaxTraceCount, 2) \
  XL(GetOutputsMask, 3) \
  XL(GetOutputsMaskEx, 3) \
  SL(GetOutputsShadowDw) \
  SL(GetOutputsShadow) \
  XL(GetOutputVariable, 4) \
  XL(GetOutputVariables, 6) \
  XL(GetOutputVariablesEx, 6) \
  XL(GetPIInputsSnapshot, 7) \
  X(GetProcessImageSize, 3) \
  X(GetProcessImageSizeEx, 3) \
  XL(GetProcessImageSnapshot, 7) \
  XL(GetS2SConnectedInputs, 3) \
  XL(GetS2SConnectedOutputs, 4) \
  XL(GetS2SConnections, 6) \
  XL(GetSlaveActivePosIndex, 4) \
  X(GetSlaveCount, 2) \
  XL(GetSlaveDiagnosticStates, 6) \
  XL(GetSlaveEmgMessagesCount, 3) \
  XL(GetSlaveFixAddress, 3) \
  XL(GetSlaveNextEmgMessage, 6) \
  XL(GetSlavePIInputsInfo, 4) \
  XL(GetSlavePIInputsInfoEx, 4) \
  XL(GetSlavePIOutputsInfo, 4) \
  XL(GetSlavePIOutputsInfoEx, 4) \
  XL(GetSlaveReqState, 3) \
  XL(GetSlaveStateByPosIndex, 4) \
  XL(GetSlaveState, 3) \
  XL(GetStatistics, 2) \
  XL(GetTraceCategories, 3) \
  XL(GetTraceMode, 2) \
  XL(GetVariable, 4) \
  X(GetVariableEx, 4) \
  XL(IniParserExAttachLookUpVariable, 6) \
  SL(IniParserExCreate) \
  SL(IniParserExDestroy) \
  XL(IniParserExParse, 3) \
  XL(InitPortsDCReceiveTime, 1) \
  XL(IsDataLoggingStarted, 2) \
  XL(IsMasterStarted, 2) \
  XL(LoadConfigFromFileA, 2) \
  XL(LoadConfigFromFileW, 2) \
  XL(LoadConfigFromString, 5) \
  XL(LoadProjectAsString, 5) \
  XL(LockMaster, 3) \
  XL(LockMasterEx, 5) \
  XL(MailboxCoERequestCreate, 7) \
  XL(MailboxDestroy, 2) \
  XL(MailboxRead, 5) \
  XL(MailboxSetTimeout, 3) \
  XL(MailboxSoEGetDriveNumber, 3) \
  XL(MailboxSoEGetElementFlags, 3) \
  XL(MailboxSoEGetErrorCode, 3) \
  XL(MailboxSoEGetIDN, 3) \
  XL(MailboxSoERequestCreate, 10) \
  XL(MailboxWait, 4) \
  XL(MailboxWrite, 5) \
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
  XL(MasterGetConfigurationName, 3) \
  XL(MasterGetConfigurationsCount, 1) \
  X(MasterGetCRC, 3) \
  X(MasterGetInitParameter, 6) \
  X(MasterGetInitString, 3) \
  X(MasterGetSlaveName, 4) \
  XL(MasterGetSlaveSIIContent, 3) \
  XL(MasterODObjectCADownloadRequest, 3) \
  XL(MasterODObjectCAGetValue, 6) \
  XL(MasterODObjectCASetValue, 5) \
  XL(MasterODObjectCAUploadRequest, 3) \
  XL(MasterODPrepareObjectForCA, 4) \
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
  XL(MasterVoEAddWriteData, 8) \
  XL(MasterVoESetCallBackHandler, 4) \
  S(MqelDestroy) \
  X(MqelInit, 1) \
  X(ODClose, 2) \
  X(ODDownload, 9) \
  X(ODGetList, 7) \
  X(ODGetListSize, 6) \
  X(ODGetObjectDescription, 10) \
  X(ODOpen, 6) \
  X(ODUpload, 9) \
  XL(ReadEEPROMByFixAddress, 6) \
  XL(ReadEEPROMByPosIndex, 6) \
  XL(ReadMemoryByPosIndex, 6) \
  XL(RequestMasterState, 2) \
  XL(RequestSlaveState, 3) \
  XL(ResetExtCtrlTaskHandler, 1) \
  XL(ResetStatistics, 1) \
  X(SetAutoRecoveryTimeout, 2) \
  XL(SetConnection, 4) \
  XL(SetData, 4) \
  X(SetDataEx, 4) \
  XL(SetDCUserShiftTime, 2) \
  XL(SetExtCtrlTaskHandler, 3) \
  XL(SetExternalCycleTime, 2) \
  XL(SetHotPlugTimeout, 2) \
  XL(SetMaxTraceCount, 2) \
  XL(SetTraceCategories, 3) \
  XL(SetTraceMode, 3) \
  XL(SetVariable, 4) \
  X(SetVariableEx, 4) \
  XL(SlaveODCreateObject, 4) \
  XL(SlaveODDestroyObject, 2) \
  SL(SlaveODGetDescription) \
  SL(SlaveODGetEntryDescription) \
  SL(SlaveODGetObjectsIndexes) \
  XL(SSGetSIIContentEnumByPosIndex, 4) \
  XL(SSGetSlaveCount, 2) \
  XL(StartCyclicOperation, 3) \
  XL(StartDataLogging, 4) \
  SL(StartReadInputsDw) \
  SL(StartReadInputs) \
  SL(StartReadInputsExDw) \
  SL(StartReadInputsEx) \
  SL(StartWriteOutputsDw) \
  SL(StartWriteOutputs) \
  SL(StartWriteOutputsExDw) \
  SL(StartWriteOutputsEx) \
  XL(StopCyclicOperation, 1) \
  XL(StopDataLogging, 1) \
  X(SyncQueueCreate, 3) \
  X(SyncQueueDestroy, 1) \
  X(SyncQueueWait, 3) \
  XL(UnforceInputVariable, 3) \
  XL(UnforceInputVariableEx, 3) \
  XL(UnforceOutputVariable, 3) \
  XL(UnforceOutputVariableEx, 3) \
  XL(UnLockMaster, 5) \
  XL(UpdateEEPROMChecksumByPosIndex, 3) \
  X(UpdateProcessImage, 1) \
  XL(UpdateProcessImageInputs, 1) \
  XL(UpdateProcessImageOutputs, 1) \
  XL(WaitEvent, 2) \
  XL(WatchdogIsEnabled, 2) \
  XL(WriteEEPROMByFixAddress, 6) \
  XL(WriteEEPROMByPosIndex, 6) \
  XL(WriteMemoryByPosIndex, 6)

/* Every row alike, marked or not. */
#define QEL_MASTER_FUNCTIONS(X, S) QEL_MASTER_FUNCTIONS_MARKED(X, S, X, S)

/* How many master functions the plug-in for interface 1.5 binds. */
#define QEL_MASTER_FUNCTION_COUNT 231u

extern "C" {

/* Copies of the process image: size must be the image's size (the input
 * image for Read, the output image for Write; 0x8002 otherwise, before the
 * master's function is called); then the master's Start function runs and
 * size bytes of the image go to buffer (at least size bytes). The caller
 * ends the access with the matching QELDone* wrapper; the Write forms hand
 * the edited copy back there. The 16-bit forms compare with
 * EcatGetProcessImageSize, the Dw forms with EcatGetProcessImageSizeEx; an
 * error of the size query is given back. */
QEL_LEGACY_API uint32_t QELStartReadInputs(uint32_t master, uint8_t* buffer, uint16_t size);
QEL_LEGACY_API uint32_t QELStartReadInputsEx(uint32_t master, uint8_t* buffer, uint16_t size);
QEL_LEGACY_API uint32_t QELStartWriteOutputs(uint32_t master, uint8_t* buffer, uint16_t size);
QEL_LEGACY_API uint32_t QELStartWriteOutputsEx(uint32_t master, uint8_t* buffer, uint16_t size);
QEL_LEGACY_API uint32_t QELStartReadInputsDw(uint32_t master, uint8_t* buffer, uint32_t size);
QEL_LEGACY_API uint32_t QELStartReadInputsExDw(uint32_t master, uint8_t* buffer, uint32_t size);
QEL_LEGACY_API uint32_t QELStartWriteOutputsDw(uint32_t master, uint8_t* buffer, uint32_t size);
QEL_LEGACY_API uint32_t QELStartWriteOutputsExDw(uint32_t master, uint8_t* buffer, uint32_t size);
/* Blocking object-dictionary requests on a cache of QELSlaveODCreateObject
 * (its slave index is the one asked): each waits until the master completes
 * the request (its own time-out, timeoutMs, 0 = the master's 1000 ms, ends
 * it with 0x8018), or answers at once from the cache. 0x8004 unbound, 0x8015
 * a null pointer, 0x8001 no event; else the master's result, the wait's, or
 * the request's; outputs only on success. */
QEL_LEGACY_API uint32_t QELSlaveODGetObjectIndexesLen(uint32_t master, EcatSlaveOD* od, uint16_t* count,
                                                      uint32_t timeoutMs);
/* Up to capacity indexes of the list. */
QEL_LEGACY_API uint32_t QELSlaveODGetObjectsIndexes(uint32_t master, EcatSlaveOD* od, uint16_t capacity,
                                                    uint16_t* indexes, uint32_t timeoutMs);
/* The name in at most nameLength characters (at least 1), always ended. */
QEL_LEGACY_API uint32_t QELSlaveODGetDescription(uint32_t master, EcatSlaveOD* od, uint16_t index, uint8_t* maxSubIndex,
                                                 uint8_t* objectCode, uint32_t nameLength, char* name,
                                                 uint32_t timeoutMs);
/* The entry's record (the master's, valid while the cache lives) and its bit
 * length; 0x8403 when the master names no record. */
QEL_LEGACY_API uint32_t QELSlaveODGetEntryDescriptionHandle(uint32_t master, EcatSlaveOD* od, uint16_t index,
                                                            uint8_t subIndex, uint8_t valueInfoMask, uint32_t timeoutMs,
                                                            uint16_t* bitLength, EcatSlaveODEntryDesc** entry);
/* Reads a record of QELSlaveODGetEntryDescriptionHandle without the master:
 * flags, data type and access (non-null), the unit type with flag 0x08 when
 * asked, (bitLength + 7) / 8 bytes of the default (0x10), maximum (0x40) and
 * minimum (0x20) where asked and held, and the text (descriptionLength at
 * least 1, always ended). 0; 0x8002 a null entry or required output. */
QEL_LEGACY_API uint32_t QELSlaveODGetEntryDescriptionVol(uint32_t master, EcatSlaveODEntryDesc* entry,
                                                         uint16_t bitLength, uint8_t* valueInfo, uint16_t* dataType,
                                                         uint16_t* access, uint32_t* unitType, uint8_t* defaultValue,
                                                         uint8_t* maximum, uint8_t* minimum, uint32_t descriptionLength,
                                                         char* description);
/* 0x8002 for null, else 0: the record is the master's. */
QEL_LEGACY_API uint32_t QELSlaveODGetEntryDescriptionRelease(uint32_t master, EcatSlaveODEntryDesc* entry);

/* A blocking AoE command on the slave at a configuration index: the record's
 * thirteen fields in order (the net ids, read length, data and the two error
 * words are addresses, pointer-sized on every build); the result the master
 * writes when the command completes, or its refusal. */
QEL_LEGACY_API uint32_t QELAddAoEObject(uint32_t master, uint16_t slave, uint8_t* targetNetId, uint16_t targetPort,
                                        uint8_t* sourceNetId, uint16_t sourcePort, uint32_t command,
                                        uint32_t indexGroup, uint32_t indexOffset, uint32_t* readLength,
                                        uint32_t writeLength, uint8_t* data, uint32_t* amsError, uint32_t* adsResult,
                                        uint32_t timeoutMs);

}  // extern "C"

#endif
