/* The master functions the remote-access server binds by name from the
 * master library it opens at run time (it is never linked against it), one
 * entry of the binding cache each. The gateway's five come first, in the
 * order of its operation table; the OS-layer functions of the frame logger
 * come last.
 *
 * The types of the master's exported functions are those of the public
 * headers (decltype of their declarations: nothing is linked). The OS-layer
 * functions have no public header: their types are declared here as the
 * master's OS layer has them (rpc_binding_test.cpp checks that at compile
 * time). */
#ifndef ECATMRPC_BINDING_ECAT_BOUND_FUNCTIONS_H
#define ECATMRPC_BINDING_ECAT_BOUND_FUNCTIONS_H

#include <stdint.h>

#include "ecatmqel/ecat_coeobject.h"
#include "ecatmqel/ecat_slaveod.h"
#include "ecatmqel/ecatmqel.h"

#define ECAT_RPC_GATEWAY_FUNCTIONS(X)            \
  X(ApiEcatCheckSlaveFeatureByFixAddr)           \
  X(ApiEcatGetSlaveMailboxBridgeStateByFixAddr)  \
  X(ApiEcatSetSlaveMailboxBridgeStateByFixAddr)  \
  X(ApiEcatInitSlaveMailBoxBridgeByFixAddr)      \
  X(ApiEcatGetSlaveMailBoxBridgeDataByFixAddr)

/* The master slots' functions and the host operations' ones. */
#define ECAT_RPC_MASTER_FUNCTIONS(X) \
  X(EcatCreateMaster) \
  X(EcatLoadConfigFromFileA) \
  X(EcatLoadConfigFromString) \
  X(EcatDownloadConfigAsString) \
  X(EcatFreeMaster) \
  X(EcatConnectMaster) \
  X(EcatDisconnectMaster) \
  X(EcatGetStatistics) \
  X(EcatResetStatistics) \
  X(EcatGetSlaveCount) \
  X(EcatGetMasterState) \
  X(EcatRequestMasterState) \
  X(EcatSetAutoRecoveryTimeout) \
  X(EcatStartCyclicOperation) \
  X(EcatStopCyclicOperation) \
  X(EcatSSGetSlaveCount) \
  X(EcatReadEEPROMByPosIndex) \
  X(EcatGetDLStatus) \
  X(EcatGetSlaveStateByPosIndex) \
  X(EcatGetProcessImageSize) \
  X(EcatGetInputs) \
  X(EcatGetInputVariable) \
  X(EcatGetOutputs) \
  X(EcatSetOutputs) \
  X(EcatGetOutputVariable) \
  X(EcatSetOutputVariable) \
  X(EcatUpdateProcessImage) \
  X(EcatSSGetSIIContentEnumByPosIndex) \
  X(EcatGetPIInputsSnapshot) \
  X(EcatAddCoEObject) \
  X(EcatSoECommandAdd) \
  X(EcatMasterODPrepareObjectForCA) \
  X(EcatMasterODObjectCAUploadRequest) \
  X(EcatMasterODObjectCAGetValue) \
  X(EcatMasterODObjectCADownloadRequest) \
  X(EcatMasterODObjectCASetValue) \
  X(EcatSlaveODCreateObject) \
  X(EcatSlaveODDestroyObject) \
  X(EcatSlaveODGetDescription) \
  X(EcatSlaveODGetObjectsIndexes) \
  X(EcatSlaveODGetEntryDescription) \
  X(EcatGetSlaveState) \
  X(EcatRequestSlaveState) \
  X(EcatGetAdapterList) \
  X(EcatStartWriteOutputs) \
  X(EcatDoneWriteOutputs) \
  X(EcatGetOutputsShadow) \
  X(EcatStartReadInputs) \
  X(EcatDoneReadInputs) \
  X(EcatGetSlaveDiagnosticStates) \
  X(EcatDriverIsAvailable) \
  X(EcatWriteEEPROMByPosIndex) \
  X(EcatReadEEPROMByFixAddress) \
  X(EcatGetDLStatusByFixAddress) \
  X(EcatWriteEEPROMByFixAddress) \
  X(EcatSetTraceMode) \
  X(EcatGetTraceMode) \
  X(EcatSetTraceCategories) \
  X(EcatGetTraceCategories) \
  X(EcatIsMasterStarted) \
  X(EcatGetLastError) \
  X(EcatReadMemoryByPosIndex) \
  X(EcatWriteMemoryByPosIndex) \
  X(EcatUpdateEEPROMChecksumByPosIndex) \
  X(EcatGetMasterVersion) \
  X(EcatGetSlaveActivePosIndex) \
  X(EcatFoEOpen) \
  X(EcatFoEClose) \
  X(EcatFoEWrite) \
  X(EcatFoERead) \
  X(EcatGetMasterNetworkState) \
  X(EcatGetProcessImageSnapshot) \
  X(EcatGetDiagnostics) \
  X(EcatEnableFrameLogger) \
  X(EcatFrameLoggerIsEnabled) \
  X(EcatGetLastFrames) \
  X(EcatClearSlaveStateError) \
  X(EcatEnableWatchdog) \
  X(EcatWatchdogIsEnabled) \
  X(EcatGetSlaveEmgMessagesCount) \
  X(EcatGetSlaveNextEmgMessage) \
  X(EcatDownloadProjectAsString) \
  X(EcatLoadProjectAsString) \
  X(EcatForceOutputVariable) \
  X(EcatUnforceOutputVariable) \
  X(EcatGetOutputsMask) \
  X(EcatForceInputVariable) \
  X(EcatUnforceInputVariable) \
  X(EcatGetInputsMask) \
  X(EcatGetMasterFolderShareName) \
  X(EcatGetMasterLoggedFileName) \
  X(EcatGetMasterTime) \
  X(EcatStartDataLogging) \
  X(EcatStopDataLogging) \
  X(EcatIsDataLoggingStarted) \
  X(EcatDownloadLogFileAsByteArray) \
  X(EcatLockMaster) \
  X(EcatLockMasterEx) \
  X(EcatUnLockMaster) \
  X(EcatGetCurrentUser) \
  X(EcatSetConnection) \
  X(EcatDeleteConnection) \
  X(EcatGetS2SConnections) \
  X(EcatInitPortsDCReceiveTime) \
  X(EcatGetFailedSlaveInitCmd) \
  X(ApiEcatGetMasterProcessTasksList) \
  X(EcatMasterAbout) \
  X(EcatAoECommandAdd) \
  X(EcatMasterCommandCreate) \
  X(EcatMasterCommandDestroy) \
  X(EcatMasterCommandGetData) \
  X(EcatMasterCommandSetData) \
  X(EcatMasterCommandsSend) \
  X(EcatMailboxCoERequestCreate) \
  X(EcatMailboxSetTimeout) \
  X(EcatMailboxWrite) \
  X(EcatMailboxRead) \
  X(EcatMailboxWait) \
  X(EcatMailboxDestroy) \
  X(EcatGetVariable) \
  X(EcatGetMasterFolderName) \
  X(EcatSetExtCtrlTaskHandler) \
  X(EcatResetExtCtrlTaskHandler) \
  X(EcatGetProcessImageSizeEx) \
  X(EcatMasterGetInitParameter) \
  X(EcatCreateEvent) \
  X(EcatWaitEvent) \
  X(EcatDestroyEvent)

#define ECAT_RPC_OSAL_FUNCTIONS(X) \
  X(EcatSyncCreateEvent)           \
  X(EcatSyncDestroyEvent)          \
  X(EcatSyncSetEvent)              \
  X(EcatSyncResetEvent)            \
  X(EcatSyncWaitEvent)             \
  X(EcatTimerNsGetCurTimeStamp)    \
  X(EcatTimerNsSleep)              \
  X(EcatGenericFileOpen)           \
  X(EcatGenericFileClose)          \
  X(EcatGenericFileWrite)

/* The master's OS-layer event, opaque here as there. */
typedef struct EcatSyncEvent EcatSyncEvent;

namespace ecat_rpc_osal {
using EcatSyncCreateEvent = EcatSyncEvent* (*)(void);
using EcatSyncDestroyEvent = uint32_t (*)(EcatSyncEvent* event);
using EcatSyncSetEvent = uint32_t (*)(EcatSyncEvent* event);
using EcatSyncResetEvent = uint32_t (*)(EcatSyncEvent* event);
using EcatSyncWaitEvent = uint32_t (*)(EcatSyncEvent* event, uint64_t timeout);
/* 0 or the error number; the stamp is monotonic nanoseconds, no date. */
using EcatTimerNsGetCurTimeStamp = int32_t (*)(uint64_t* stamp);
using EcatTimerNsSleep = int32_t (*)(uint64_t ns);
using EcatGenericFileOpen = void* (*)(const char* path, const char* mode);
using EcatGenericFileClose = int32_t (*)(void* file);
using EcatGenericFileWrite = uint32_t (*)(void* file, const void* data, uint32_t size);
}  // namespace ecat_rpc_osal

/* Index of each function in the binding cache. */
enum EcatRpcBound : uint32_t {
#define ECAT_RPC_BOUND_ENUM(name) kBound_##name,
  ECAT_RPC_GATEWAY_FUNCTIONS(ECAT_RPC_BOUND_ENUM)
  ECAT_RPC_MASTER_FUNCTIONS(ECAT_RPC_BOUND_ENUM)
  ECAT_RPC_OSAL_FUNCTIONS(ECAT_RPC_BOUND_ENUM)
#undef ECAT_RPC_BOUND_ENUM
  kBoundCount
};

/* The export name of each entry. */
extern const char* const kEcatRpcBoundNames[kBoundCount];

/* EcatRpcBoundType<kBound_X>::type: the function pointer type of X. */
template <EcatRpcBound id>
struct EcatRpcBoundType;
#define ECAT_RPC_BOUND_PUBLIC_TYPE(name)          \
  template <>                                     \
  struct EcatRpcBoundType<kBound_##name> {        \
    using type = decltype(&::name);               \
  };
#define ECAT_RPC_BOUND_OSAL_TYPE(name)            \
  template <>                                     \
  struct EcatRpcBoundType<kBound_##name> {        \
    using type = ecat_rpc_osal::name;             \
  };
ECAT_RPC_GATEWAY_FUNCTIONS(ECAT_RPC_BOUND_PUBLIC_TYPE)
ECAT_RPC_MASTER_FUNCTIONS(ECAT_RPC_BOUND_PUBLIC_TYPE)
ECAT_RPC_OSAL_FUNCTIONS(ECAT_RPC_BOUND_OSAL_TYPE)
#undef ECAT_RPC_BOUND_PUBLIC_TYPE
#undef ECAT_RPC_BOUND_OSAL_TYPE

#endif
