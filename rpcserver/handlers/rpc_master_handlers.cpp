// The commands of master state and configuration, diagnosis and the process
// image: one row each (rpc_handler_frame.h checks their arguments).
//
// For clients:
// - Slave "positions" of codes 10, 11, 37, 77, 81, 82 and 115 are the
//   master's configured slave indexes (0, 1, ... in the configuration's
//   order).
// - Codes 14 and 17 return the variable's 32-bit value least significant
//   byte first, whatever the requester's byte order.
// - Code 2 on a master the server does not own answers 0 and leaves it
//   running.
// - Scalars wider than the master's argument are refused (0x8002), never
//   cut: counts of codes 11, 42 and 73 above 65535, the bit offset and size
//   of codes 27 and 72 above 0xFFFF, and every 8- or 16-bit argument.
// - Every count, length and capacity fits the array it describes, else
//   0x8002 (codes 11, 13, 15, 16, 27, 37, 41, 42, 56, 72, 73, 80, 84, 85,
//   87, 89, 91).
// - Code 1: a chunked load the connection opened and has not finished is
//   dropped when the connection closes or the server stops; the master
//   keeps the configuration it had, and another client may load at once.
// - Code 3: the driver name is not used; the server connects with the
//   driver table its host gave it, or the master's built-in driver.
// - Code 20: the sub-cycle time is the master's mailbox period.
// - Code 72: the samples travel as an array of 64-bit words, which the
//   parameter list converts element by element for a client of the other
//   byte order; they are not reversed a second time.
// - Code 82: the emergency's 5 data bytes, zero-padded, in 6; its time
//   stamp as two 32-bit words, low first, in 7 (the server's byte order).
// - Code 73: the master record's 118 bytes hold the master's 10-byte
//   record first, the rest zero.
#include <string.h>

#include "ecatmqel/ecat_result.h"
#include "handlers/rpc_handler_frame.h"

namespace {

using namespace rpc_args;

// ---- helpers shared by several rows

// A 16-bit text of the request copied aligned (its NUL included); null for
// an empty item.
bool StageWide(const char* text, RpcBuffer& staged, const EcatDrvChar** out) {
  *out = nullptr;
  if (text == nullptr) return true;
  size_t bytes = 0;
  while (text[bytes] != 0 || text[bytes + 1] != 0) bytes += 2;  // the list checked the NUL
  if (!staged.CopyOf(text, bytes + 2)) return false;
  *out = staged.As<const EcatDrvChar>();
  return true;
}

// Image copies handed back as server-provided arrays (codes 38, 40, 88).
template <uint32_t (CRPCExecutor::*copy)(uint32_t, uint8_t**, uint32_t*)>
uint32_t ImageCopy(RpcCall& call) {
  uint8_t* block = nullptr;
  uint32_t size = 0;
  const uint32_t code = (call.executor.*copy)(call.master, &block, &size);
  call.Provide(3, block, size);
  call.Set(4, size);
  return code;
}

// ---- master state and configuration

uint32_t CreateMaster(RpcCall& call) {
  uint32_t master = 0;
  uint32_t code = call.executor.CreateMaster(&master);
  if (RpcFailed(code)) return code;
  uint32_t index = 0;
  const uint32_t stored = call.executor.Objects().Handle2Index(master, kEcatObjectMaster, &index);
  if (RpcFailed(stored)) return stored;
  call.masterValue->value = index;
  return code;
}

// The executor remembers the connection's open load (code 1 above).
uint32_t LoadConfigFromString(RpcCall& call) {
  uint32_t cookie = call.Out<uint32_t>(7);
  const auto final = static_cast<uint8_t>(call.In(4));
  const uint32_t code = call.executor.LoadConfigFromString(call.master, reinterpret_cast<const char*>(call.Data(3)),
                                                           call.Length(3), final, static_cast<uint8_t>(call.In(5)),
                                                           static_cast<uint8_t>(call.In(6)), &cookie);
  call.executor.NoteChunkLoad(call.master, final, code, cookie);
  call.Set(7, cookie);
  return code;
}

uint32_t FreeMaster(RpcCall& call) { return call.executor.FreeMaster(call.master); }

// The driver name (5) is accepted and not used: the server's slot gives the
// host's driver table, or none for the master's built-in driver.
uint32_t ConnectMaster(RpcCall& call) {
  RpcBuffer main, redundant;
  const EcatDrvChar* mainName = nullptr;
  const EcatDrvChar* redundantName = nullptr;
  if (!StageWide(call.Text(4), main, &mainName) || !StageWide(call.Text(6), redundant, &redundantName))
    return ECAT_E_NOMEMORY;
  return call.executor.ConnectMaster(call.master, static_cast<uint16_t>(call.In(3)), mainName, redundantName,
                                     nullptr);
}

uint32_t RequestMasterState(RpcCall& call) {
  return call.Call<kBound_EcatRequestMasterState>(static_cast<uint8_t>(call.In(3)));
}

uint32_t RequestSlaveState(RpcCall& call) {
  return call.Call<kBound_EcatRequestSlaveState>(static_cast<uint16_t>(call.In(3)), static_cast<uint8_t>(call.In(4)));
}

uint32_t GetSlavesState(RpcCall& call) {
  RpcBuffer positions;
  const uint32_t count = call.In(3);
  if (!RpcStagePositions(call, 4, count, positions)) return ECAT_E_NOMEMORY;
  return call.Call<kBound_EcatGetSlaveStateByPosIndex>(static_cast<uint16_t>(count), positions.As<const uint16_t>(),
                                                       call.Data(5));
}

// Each position in turn; one that fails reads state 0, the command does not.
uint32_t GetSlavesState2(RpcCall& call) {
  RpcBuffer positions;
  const uint32_t count = call.In(3);
  if (!RpcStagePositions(call, 4, count, positions)) return ECAT_E_NOMEMORY;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t state = 0;
    if (RpcFailed(call.Call<kBound_EcatGetSlaveState>(positions.As<const uint16_t>()[i], &state))) state = 0;
    call.Data(5)[i] = state;
  }
  return ECAT_S_NOERROR;
}

// The sub-cycle time goes as the mailbox period.
uint32_t StartCyclicOperation(RpcCall& call) {
  return call.Call<kBound_EcatStartCyclicOperation>(call.In(3), call.In(4));
}

uint32_t SetAutoRecoveryTimeout(RpcCall& call) { return call.Call<kBound_EcatSetAutoRecoveryTimeout>(call.In(3)); }

// One piece of the stored configuration or project (codes 80, 84): the
// capacity (4) is at most the buffer's length, the end flag (6) its first
// byte.
template <EcatRpcBound id>
uint32_t DownloadAsString(RpcCall& call) {
  uint32_t length = call.Out<uint32_t>(4);
  uint8_t end = call.Data(6)[0];
  const uint32_t code = call.Call<id>(reinterpret_cast<char*>(call.Data(3)), &length, call.In(5), &end);
  call.Set(4, length);
  call.Data(6)[0] = end;
  return code;
}

uint32_t LoadProjectAsString(RpcCall& call) {
  return call.Call<kBound_EcatLoadProjectAsString>(reinterpret_cast<const char*>(call.Data(3)), call.Length(3),
                                                   static_cast<uint8_t>(call.In(4)), static_cast<uint8_t>(call.In(5)));
}

// ---- diagnosis

uint32_t GetStatistics(RpcCall& call) {
  tagEcatStatistics statistics{};
  const uint32_t code = call.Call<kBound_EcatGetStatistics>(&statistics);
  auto* bytes = reinterpret_cast<uint8_t*>(&statistics);
  if (!RpcFailed(code) && call.swap) RpcSwapRecords(kRpcSwapStatistics, bytes, 1);
  call.CopyOut(3, bytes, sizeof statistics);
  return code;
}

uint32_t GetDiagnosticStates(RpcCall& call) {
  const uint32_t count = call.In(4);
  RpcBuffer positions, states, records;
  if (!RpcStagePositions(call, 5, count, positions) || !states.Allocate(count * sizeof(uint32_t)) ||
      !records.Allocate(count * sizeof(EcatSlaveIdentity)))
    return ECAT_E_NOMEMORY;
  uint32_t summary = call.Out<uint32_t>(3);
  const uint32_t code = call.Call<kBound_EcatGetSlaveDiagnosticStates>(
      &summary, static_cast<uint16_t>(count), positions.As<const uint16_t>(), states.As<uint32_t>(),
      records.As<EcatSlaveIdentity>());
  call.Set(3, summary);
  call.CopyOut(6, states.As<uint8_t>(), count * sizeof(uint32_t));
  call.CopyOut(7, records.As<uint8_t>(), count * sizeof(EcatSlaveIdentity));
  return code;
}

// The text goes into 5 in place, with the capacity of 6 (at most its length).
uint32_t GetLastError(RpcCall& call) {
  uint16_t severity = call.Out<uint16_t>(3), location = call.Out<uint16_t>(4);
  uint32_t length = call.Out<uint32_t>(7);
  const uint32_t code = call.Call<kBound_EcatGetLastError>(&severity, &location, reinterpret_cast<char*>(call.Data(5)),
                                                           call.In(6), &length);
  call.Set(3, severity);
  call.Set(4, location);
  call.Set(7, length);
  return code;
}

uint32_t GetMasterNetworkState(RpcCall& call) {
  uint16_t state = call.Out<uint16_t>(3), main = call.Out<uint16_t>(4), redundant = call.Out<uint16_t>(5);
  const uint32_t code = call.Call<kBound_EcatGetMasterNetworkState>(&state, &main, &redundant);
  call.Set(3, state);
  call.Set(4, main);
  call.Set(5, redundant);
  return code;
}

// The master's record (118 bytes on the wire) and the slaves' records of
// 40 bytes, gathered zeroed, converted after success, copied out always.
uint32_t GetDiagnostics(RpcCall& call) {
  constexpr size_t kMasterRecord = 118;
  static_assert(sizeof(ECAT_MASTER_DIAGNOSTIC_INFO) <= kMasterRecord, "the master's record fits the wire's");
  const uint32_t count = call.In(4);
  const size_t slaveBytes = static_cast<size_t>(count) * sizeof(ECAT_SLAVE_DIAGNOSTIC_INFO);
  RpcBuffer positions, master, slaves;
  if (!RpcStagePositions(call, 5, count, positions) || !master.Allocate(kMasterRecord) || !slaves.Allocate(slaveBytes))
    return ECAT_E_NOMEMORY;
  const uint32_t code = call.Call<kBound_EcatGetDiagnostics>(master.As<ECAT_MASTER_DIAGNOSTIC_INFO>(),
                                                             static_cast<uint16_t>(count),
                                                             positions.As<const uint16_t>(),
                                                             slaves.As<ECAT_SLAVE_DIAGNOSTIC_INFO>());
  if (!RpcFailed(code) && call.swap) {
    RpcSwapRecords(kRpcSwapMasterDiagnosis, master.As<uint8_t>(), 1);
    RpcSwapRecords(kRpcSwapSlaveDiagnosis, slaves.As<uint8_t>(), count);
  }
  call.CopyOut(3, master.As<uint8_t>(), kMasterRecord);
  call.CopyOut(6, slaves.As<uint8_t>(), slaveBytes);
  return code;
}

uint32_t ClearSlaveStateError(RpcCall& call) {
  return call.Call<kBound_EcatClearSlaveStateError>(static_cast<uint16_t>(call.In(3)));
}

uint32_t EnableWatchdog(RpcCall& call) {
  return call.Call<kBound_EcatEnableWatchdog>(static_cast<uint8_t>(call.In(3)), call.In(4));
}

uint32_t GetSlaveEmgMessagesCount(RpcCall& call) {
  uint16_t count = call.Out<uint16_t>(4);
  const uint32_t code = call.Call<kBound_EcatGetSlaveEmgMessagesCount>(static_cast<uint16_t>(call.In(3)), &count);
  call.Set(4, count);
  return code;
}

// The master writes the emergency's 5 data bytes and a time stamp of two
// 32-bit words (low first): both go zero-padded as 8 bytes into 6 and 7.
uint32_t GetSlaveNextEmgMessage(RpcCall& call) {
  uint16_t emergency = call.Out<uint16_t>(5);
  uint8_t data[8] = {};
  uint32_t stamp[2] = {};
  const uint32_t code = call.Call<kBound_EcatGetSlaveNextEmgMessage>(static_cast<uint16_t>(call.In(3)),
                                                                     static_cast<uint8_t>(call.In(4)), &emergency,
                                                                     data, stamp);
  call.Set(5, emergency);
  for (uint32_t n : {6u, 7u}) {
    call.CopyOut(n, n == 6 ? static_cast<const void*>(data) : static_cast<const void*>(stamp), 8);
    call.arg[n]->length = 8;
    call.arg[n]->value = 8;
  }
  return code;
}

uint32_t GetFailedSlaveInitCmd(RpcCall& call) {
  uint16_t found = call.Out<uint16_t>(5), command = call.Out<uint16_t>(6), transition = call.Out<uint16_t>(7),
           result = call.Out<uint16_t>(8);
  const uint32_t code = call.Call<kBound_EcatGetFailedSlaveInitCmd>(
      static_cast<uint16_t>(call.In(3)), static_cast<uint8_t>(call.In(4)), &found, &command, &transition, &result);
  call.Set(5, found);
  call.Set(6, command);
  call.Set(7, transition);
  call.Set(8, result);
  return code;
}

// ---- process image

uint32_t GetProcessImageSize(RpcCall& call) {
  uint16_t inputs = call.Out<uint16_t>(3), outputs = call.Out<uint16_t>(4);
  const uint32_t code = call.Call<kBound_EcatGetProcessImageSize>(&inputs, &outputs);
  call.Set(3, inputs);
  call.Set(4, outputs);
  return code;
}

// Codes 13 and 15: the master writes into 4 in place.
template <EcatRpcBound id>
uint32_t ReadImage(RpcCall& call) {
  return call.Call<id>(call.In(3), static_cast<void*>(call.Data(4)), call.In(5));
}

// Codes 14 and 17: the value least significant byte first, whatever the
// requester's order.
template <EcatRpcBound id>
uint32_t ReadVariable(RpcCall& call) {
  uint32_t value = 0;
  const uint32_t code = call.Call<id>(call.In(3), call.In(4), &value);
  for (uint32_t i = 0; i < 4; ++i) call.Data(5)[i] = static_cast<uint8_t>(value >> (8 * i));
  return code;
}

// Data (4) and mask (5) travel as outputs although the master reads them.
uint32_t SetOutputs(RpcCall& call) {
  return call.Call<kBound_EcatSetOutputs>(call.In(3), static_cast<const void*>(call.Data(4)),
                                          static_cast<const void*>(call.Data(5)), call.In(6));
}

uint32_t SetOutputVariable(RpcCall& call) {
  return call.Call<kBound_EcatSetOutputVariable>(call.In(3), call.In(4), call.In(5));
}

// Codes 27 and 72: count samples gathered in a zeroed buffer, copied into 8
// whatever the result. The 64-bit samples travel as an array64, which the
// parameter list itself converts for a requester of the other order.
template <EcatRpcBound id, typename Sample>
uint32_t Snapshot(RpcCall& call) {
  const uint32_t count = call.In(7);
  const size_t bytes = static_cast<size_t>(count) * sizeof(Sample);
  RpcBuffer samples;
  if (!samples.Allocate(bytes)) return ECAT_E_NOMEMORY;
  const uint32_t code =
      call.Call<id>(static_cast<uint8_t>(call.In(3)), static_cast<uint16_t>(call.In(4)),
                    static_cast<uint16_t>(call.In(5)), static_cast<uint16_t>(call.In(6)), count, samples.As<Sample>());
  call.CopyOut(8, samples.As<uint8_t>(), bytes);
  return code;
}

uint32_t DoneReadInputs(RpcCall& call) { return call.executor.DoneReadInputs(call.master); }

uint32_t DoneWriteOutputs(RpcCall& call) {
  return call.executor.DoneWriteOutputs(call.master, call.Data(3), call.In(4));
}

// Codes 85 and 89: the master reads (bit size + 7) / 8 bytes of 4.
template <EcatRpcBound id>
uint32_t ForceVariable(RpcCall& call) {
  return call.Call<id>(call.In(3), static_cast<const void*>(call.Data(4)), call.In(5));
}

template <EcatRpcBound id>
uint32_t UnforceVariable(RpcCall& call) {
  return call.Call<id>(call.In(3), call.In(4));
}

// Codes 87 and 91: the mask into 3 in place, its length (4) at most 3's.
template <EcatRpcBound id>
uint32_t ImageMask(RpcCall& call) {
  uint16_t length = call.Out<uint16_t>(4);
  const uint32_t code = call.Call<id>(static_cast<void*>(call.Data(3)), &length);
  call.Set(4, length);
  return code;
}

const RpcRow kRows[] = {
    // master state and configuration
    {0, "CreateMaster", CreateMaster, 0, {}, {}},
    {1, "LoadConfigFromString", LoadConfigFromString, 5, {BytesIn, In8, In8, In8, InOut32}, {}},
    {2, "FreeMaster", FreeMaster, 0, {}, {}},
    {3, "ConnectMaster", ConnectMaster, 4, {In16, WideIn, TextIn, WideIn}, {}},
    {4, "DisconnectMaster", RpcPlain<kBound_EcatDisconnectMaster>, 0, {}, {}},
    {7, "RequestMasterState", RequestMasterState, 1, {In8}, {}},
    {8, "GetMasterState", RpcOneOut<kBound_EcatGetMasterState, uint8_t>, 1, {Out8}, {}},
    {9, "GetSlaveCount", RpcOneOut<kBound_EcatGetSlaveCount, uint16_t>, 1, {Out16}, {}},
    {10, "RequestSlaveState", RequestSlaveState, 2, {In16, In8}, {}},
    {11, "GetSlavesState", GetSlavesState, 3, {Count16, A16In, BytesOut}, {{4, 3, 2, 0}, {5, 3, 1, 0}}},
    {20, "StartCyclicOperation", StartCyclicOperation, 2, {In32, In32}, {}},
    {21, "StopCyclicOperation", RpcPlain<kBound_EcatStopCyclicOperation>, 0, {}, {}},
    {29, "SetAutoRecoveryTimeout", SetAutoRecoveryTimeout, 1, {In32}, {}},
    // no states array to write into: at least one byte
    {37, "GetSlavesState2", GetSlavesState2, 3, {In32, A16In, BytesOut}, {{4, 3, 2, 0}, {5, 3, 1, 1}}},
    {55, "IsMasterStarted", RpcOneOut<kBound_EcatIsMasterStarted, uint8_t>, 1, {Out8}, {}},
    {80, "DownloadConfigAsString", DownloadAsString<kBound_EcatDownloadConfigAsString>, 4,
     {BytesInOut, InOut32, In32, BytesInOut}, {{3, 4, 1, 0}, {6, 0, 1, 1}}},
    {83, "LoadProjectAsString", LoadProjectAsString, 3, {BytesIn, In8, In8}, {}},
    {84, "DownloadProjectAsString", DownloadAsString<kBound_EcatDownloadProjectAsString>, 4,
     {BytesInOut, InOut32, In32, BytesInOut}, {{3, 4, 1, 0}, {6, 0, 1, 1}}},
    // diagnosis
    {5, "GetStatistics", GetStatistics, 1, {BytesOut}, {}},
    {6, "ResetStatistics", RpcPlain<kBound_EcatResetStatistics>, 0, {}, {}},
    {42, "GetDiagnosticStates", GetDiagnosticStates, 5, {Out32, Count16, A16In, A32Out, BytesOut},
     {{5, 4, 2, 0}, {6, 4, 4, 0}, {7, 4, 16, 0}}},
    {56, "GetLastError", GetLastError, 5, {Out16, Out16, BytesOut, In32, Out32}, {{5, 6, 1, 0}}},
    {71, "GetMasterNetworkState", GetMasterNetworkState, 3, {Out16, Out16, Out16}, {}},
    {73, "GetDiagnostics", GetDiagnostics, 4, {BytesOut, Count16, A16In, BytesOut},
     {{3, 0, 1, 118}, {5, 4, 2, 0}, {6, 4, 40, 0}}},
    {77, "ClearSlaveStateError", ClearSlaveStateError, 1, {In16}, {}},
    {78, "EnableWatchdog", EnableWatchdog, 2, {In8, In32}, {}},
    {79, "WatchdogIsEnabled", RpcOneOut<kBound_EcatWatchdogIsEnabled, uint8_t>, 1, {Out8}, {}},
    {81, "GetSlaveEmgMessagesCount", GetSlaveEmgMessagesCount, 2, {In16, Out16}, {}},
    {82, "GetSlaveNextEmgMessage", GetSlaveNextEmgMessage, 5, {In16, In8, Out16, BytesOut, BytesOut},
     {{6, 0, 1, 8}, {7, 0, 1, 8}}},
    {115, "GetFailedSlaveInitCmd", GetFailedSlaveInitCmd, 6, {In16, In8, Out16, Out16, Out16, Out16}, {}},
    // process image
    {12, "GetProcessImageSize", GetProcessImageSize, 2, {Out16, Out16}, {}},
    {13, "GetInputs", ReadImage<kBound_EcatGetInputs>, 3, {In16, BytesOut, In16}, {{4, 5, 1, 0}}},
    {14, "GetInputVariable", ReadVariable<kBound_EcatGetInputVariable>, 3, {In16, In16, BytesOut}, {{5, 0, 1, 4}}},
    {15, "GetOutputs", ReadImage<kBound_EcatGetOutputs>, 3, {In16, BytesOut, In16}, {{4, 5, 1, 0}}},
    {16, "SetOutputs", SetOutputs, 4, {In16, BytesOut, BytesOut, In16}, {{4, 6, 1, 0}, {5, 6, 1, 0}}},
    {17, "GetOutputVariable", ReadVariable<kBound_EcatGetOutputVariable>, 3, {In16, In16, BytesOut}, {{5, 0, 1, 4}}},
    {18, "SetOutputVariable", SetOutputVariable, 3, {In16, In16, In32}, {}},
    {19, "UpdateProcessImage", RpcPlain<kBound_EcatUpdateProcessImage>, 0, {}, {}},
    {27, "GetPISnapshot", Snapshot<kBound_EcatGetPIInputsSnapshot, uint32_t>, 6, {In8, In16, In16, In16, In32, A32InOut},
     {{8, 7, 4, 0}}},
    {38, "StartReadInputs", ImageCopy<&CRPCExecutor::StartReadInputs>, 2, {BytesServerOut, Out32}, {}},
    {39, "DoneReadInputs", DoneReadInputs, 0, {}, {}},
    {40, "StartWriteOutputs", ImageCopy<&CRPCExecutor::StartWriteOutputs>, 2, {BytesServerOut, Out32}, {}},
    {41, "DoneWriteOutputs", DoneWriteOutputs, 2, {BytesIn, In16}, {{3, 4, 1, 0}}},
    {72, "GetProcessImageSnapshot", Snapshot<kBound_EcatGetProcessImageSnapshot, uint64_t>, 6,
     {In8, In16, In16, In16, In32, A64Out}, {{8, 7, 8, 0}}},
    {85, "ForceOutputVariable", ForceVariable<kBound_EcatForceOutputVariable>, 3, {In16, BytesIn, In16},
     {{4, 5, kRpcUnitBits, 0}}},
    {86, "UnforceOutputVariable", UnforceVariable<kBound_EcatUnforceOutputVariable>, 2, {In16, In16}, {}},
    {87, "GetOutputsMask", ImageMask<kBound_EcatGetOutputsMask>, 2, {BytesInOut, InOut16}, {{3, 4, 1, 0}}},
    {88, "GetOutputsShadow", ImageCopy<&CRPCExecutor::GetOutputsShadow>, 2, {BytesServerOut, Out32}, {}},
    {89, "ForceInputVariable", ForceVariable<kBound_EcatForceInputVariable>, 3, {In16, BytesIn, In16},
     {{4, 5, kRpcUnitBits, 0}}},
    {90, "UnforceInputVariable", UnforceVariable<kBound_EcatUnforceInputVariable>, 2, {In16, In16}, {}},
    {91, "GetInputsMask", ImageMask<kBound_EcatGetInputsMask>, 2, {BytesInOut, InOut16}, {{3, 4, 1, 0}}},
};

}  // namespace

const RpcFamily kRpcMasterFamily = {kRows, sizeof kRows / sizeof kRows[0]};
