// The commands of the frame data logger and the task start: one row each
// (rpc_handler_frame.h checks their arguments).
//
// For clients:
// - Code 111: the bit offset (10) above 0xFFFF is refused (0x8002); the
//   reference value (12) is its first 8 bytes, a shorter array padded with
//   zeros; log files go to the master's folder.
// - Code 45: a start names one entry of ProcessTaskList in section
//   "QELMasterRPC" of the master's INI (code 116 hands the list out); any
//   other name answers 0x8002 and nothing is opened.
// - Code 116: the list goes into the array (3) in place, cut to its length.
#include <string.h>

#include "ecatmqel/ecat_result.h"
#include "handlers/rpc_handler_frame.h"

namespace {

constexpr RpcArg In8{kRpcTypeUInt32, kRpcDirIn, 8}, In16{kRpcTypeUInt32, kRpcDirIn, 16},
    In32{kRpcTypeUInt32, kRpcDirIn, 32}, Out8{kRpcTypeUInt32, kRpcDirOut, 8}, TextIn{kRpcTypeText, kRpcDirIn, 0},
    BytesIn{kRpcTypeBytes, kRpcDirIn, 0}, BytesInOut{kRpcTypeBytes, kRpcDirInOut, 0};

uint32_t StartTask(RpcCall& call) {
  return call.executor.StartClientTask(call.master, static_cast<uint8_t>(call.In(3)), call.Text(4));
}

uint32_t StartDataLogging(RpcCall& call) {
  return call.executor.StartDataLogging(call.master, static_cast<uint8_t>(call.In(3)));
}

uint32_t StopDataLogging(RpcCall& call) { return call.executor.StopDataLogging(call.master); }

uint32_t IsDataLoggingStarted(RpcCall& call) {
  uint8_t started = call.Out<uint8_t>(3);
  const uint32_t code = call.executor.IsDataLoggingStarted(call.master, &started);
  call.Set(3, started);
  return code;
}

uint32_t StartDataLoggingEx(RpcCall& call) {
  uint8_t reference[8] = {};
  const size_t length = call.Length(12) < sizeof reference ? call.Length(12) : sizeof reference;
  if (length != 0) memcpy(reference, call.Data(12), length);
  return call.executor.StartDataLoggingEx(call.master, static_cast<uint8_t>(call.In(3)), call.In(4), call.In(5),
                                          call.In(6), call.In(7), static_cast<uint8_t>(call.In(8)),
                                          static_cast<uint8_t>(call.In(9)), static_cast<uint16_t>(call.In(10)),
                                          static_cast<uint8_t>(call.In(11)), reference);
}

// The list is library-wide: the master's reserved first argument is null.
uint32_t GetProcessTasksList(RpcCall& call) {
  return call.executor.CallMaster<kBound_ApiEcatGetMasterProcessTasksList>(
      nullptr, reinterpret_cast<char*>(call.Data(3)), call.Length(3));
}

const RpcRow kRows[] = {
    {45, "StartTask", StartTask, 2, {In8, TextIn}, {}},
    {99, "StartDataLogging", StartDataLogging, 1, {In8}, {}},
    {100, "StopDataLogging", StopDataLogging, 0, {}, {}},
    {101, "IsDataLoggingStarted", IsDataLoggingStarted, 1, {Out8}, {}},
    {111, "StartDataLoggingEx", StartDataLoggingEx, 10, {In8, In32, In32, In32, In32, In8, In8, In16, In8, BytesIn},
     {}},
    {116, "GetProcessTasksList", GetProcessTasksList, 1, {BytesInOut}, {}},
};

}  // namespace

const RpcFamily kRpcLoggerFamily = {kRows, sizeof kRows / sizeof kRows[0]};

// The base executor has no logger and no task library.
uint32_t CRPCExecutor::StartClientTask(uint32_t, uint8_t, const char*) { return ECAT_E_NOTIMPL; }
uint32_t CRPCExecutor::StartDataLogging(uint32_t, uint8_t) { return ECAT_E_NOTIMPL; }
uint32_t CRPCExecutor::StartDataLoggingEx(uint32_t, uint8_t, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t, uint8_t,
                                          uint16_t, uint8_t, const uint8_t*) {
  return ECAT_E_NOTIMPL;
}
uint32_t CRPCExecutor::StopDataLogging(uint32_t) { return ECAT_E_NOTIMPL; }
uint32_t CRPCExecutor::IsDataLoggingStarted(uint32_t, uint8_t*) { return ECAT_E_NOTIMPL; }
