// The commands of slaves, EEPROM and registers, the master's trace and frame
// logger, folders, time and log files, users, adapters and version, and
// slave-to-slave copies: one row each (rpc_handler_frame.h checks their
// arguments).
//
// For clients:
// - Every N the master counts in 16 bits (codes 23, 24, 25, 46, 47, 48, 50,
//   57, 58, 59, 61) above 65535 is refused (0x8002), never cut.
// - Every count, length and capacity fits the array it describes, else
//   0x8002 before the master is asked: N times the length per slave for
//   codes 24, 46, 47, 50, 57 and 58 (the product in 64 bits); the name and
//   password lengths of codes 103, 104 and 113; the capacities of codes 97,
//   98, 102, 105 and 106.
// - Code 120: the three arrays hold at most the pairs the master has from
//   the start on (asked first), and only what it filled comes back.
// - Codes 43 and 44: the driver name is not used; the master is asked
//   without a driver table (its built-in driver).
// - Credentials (103, 104, 113) go to the master as they came, masked by
//   the client; the server keeps, prints and logs none of them. The check
//   runs beside the job thread; a connection's wrong guesses (0x8202) hold
//   its later commands back (CRPCExecutor's back-off).
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "ecatmqel/ecat_result.h"
#include "handlers/rpc_handler_frame.h"
#include "pipe/ecat_pipe.h"

namespace {

using namespace rpc_args;

// ---- slaves, EEPROM and registers

// Codes 23, 25, 48, 61: N records of Record gathered in a zeroed buffer and
// copied into out whatever the result.
template <EcatRpcBound id, typename Record>
uint32_t Gather(RpcCall& call) {
  constexpr uint32_t kOut = 5;
  const uint32_t count = call.In(3);
  const size_t bytes = static_cast<size_t>(count) * sizeof(Record);
  RpcBuffer positions, records;
  if (!RpcStagePositions(call, 4, count, positions) || !records.Allocate(bytes)) return ECAT_E_NOMEMORY;
  const uint32_t code =
      call.Call<id>(static_cast<uint16_t>(count), positions.As<const uint16_t>(), records.As<Record>());
  call.CopyOut(kOut, records.As<uint8_t>(), bytes);
  return code;
}

// Codes 24, 46, 47, 50, 57, 58: the master reads or writes 7 in place, the
// length per slave times N (checked by the row).
template <EcatRpcBound id, typename Address, typename Length, typename Data>
uint32_t SlaveMemory(RpcCall& call) {
  const uint32_t count = call.In(3);
  RpcBuffer positions;
  if (!RpcStagePositions(call, 4, count, positions)) return ECAT_E_NOMEMORY;
  return call.Call<id>(static_cast<uint16_t>(count), positions.As<const uint16_t>(),
                       static_cast<Address>(call.In(5)), static_cast<Length>(call.In(6)),
                       reinterpret_cast<Data>(call.Data(7)));
}

uint32_t UpdateChecksum(RpcCall& call) {
  const uint32_t count = call.In(3);
  RpcBuffer positions;
  if (!RpcStagePositions(call, 4, count, positions)) return ECAT_E_NOMEMORY;
  return call.Call<kBound_EcatUpdateEEPROMChecksumByPosIndex>(static_cast<uint16_t>(count),
                                                              positions.As<const uint16_t>());
}

// ---- trace and frame logger

uint32_t SetTraceMode(RpcCall& call) {
  return call.Call<kBound_EcatSetTraceMode>(static_cast<uint16_t>(call.In(3)), call.In(4));
}

uint32_t SetTraceCategories(RpcCall& call) {
  return call.Call<kBound_EcatSetTraceCategories>(static_cast<uint16_t>(call.In(3)),
                                                  static_cast<uint16_t>(call.In(4)));
}

uint32_t GetTraceCategories(RpcCall& call) {
  uint16_t severity = call.Out<uint16_t>(3), location = call.Out<uint16_t>(4);
  const uint32_t code = call.Call<kBound_EcatGetTraceCategories>(&severity, &location);
  call.Set(3, severity);
  call.Set(4, location);
  return code;
}

uint32_t EnableFrameLogger(RpcCall& call) {
  uint32_t cookie = call.Out<uint32_t>(6);
  const uint32_t code =
      call.Call<kBound_EcatEnableFrameLogger>(static_cast<uint8_t>(call.In(3)), call.In(4), call.In(5), &cookie);
  call.Set(6, cookie);
  return code;
}

// N records of 74 bytes gathered zeroed; the delivered ones converted after
// success; all 74 N bytes copied out.
uint32_t GetLastFrames(RpcCall& call) {
  const uint32_t wanted = call.In(3);
  const size_t bytes = static_cast<size_t>(wanted) * sizeof(ECAT_FRAME_INFO);
  RpcBuffer records;
  if (!records.Allocate(bytes)) return ECAT_E_NOMEMORY;
  uint32_t delivered = call.Out<uint32_t>(4);
  const uint32_t code = call.Call<kBound_EcatGetLastFrames>(wanted, &delivered, records.As<ECAT_FRAME_INFO>());
  if (!RpcFailed(code) && call.swap) RpcSwapRecords(kRpcSwapFrameRecord, records.As<uint8_t>(), std::min(delivered, wanted));
  call.Set(4, delivered);
  call.CopyOut(5, records.As<uint8_t>(), bytes);
  return code;
}

// ---- folders, time and log files

// Codes 97, 98, 105, 106: a text or value into 3 in place with the capacity
// of 4 (at most 3's length), 4 the length written.
template <EcatRpcBound id>
uint32_t IntoBuffer(RpcCall& call) {
  uint16_t length = call.Out<uint16_t>(4);
  const uint32_t code = call.Call<id>(reinterpret_cast<char*>(call.Data(3)), &length);
  call.Set(4, length);
  return code;
}

// The time in the requester's order by its returned length, whatever the
// result (a length of 2, 4 or 8 within the array; any other stays as is).
uint32_t GetMasterTime(RpcCall& call) {
  uint16_t length = call.Out<uint16_t>(4);
  const uint32_t code = call.Call<kBound_EcatGetMasterTime>(static_cast<void*>(call.Data(3)), &length);
  call.Set(4, length);
  if (call.swap && (length == 2 || length == 4 || length == 8) && length <= call.Length(3))
    std::reverse(call.Data(3), call.Data(3) + length);
  return code;
}

// The capacity (4) as 16 bits, at most the buffer's length; the end flag
// (6) its first byte.
uint32_t DownloadLogFile(RpcCall& call) {
  uint32_t length = call.Out<uint16_t>(4);
  uint8_t end = call.Data(6)[0];
  const uint32_t code =
      call.Call<kBound_EcatDownloadLogFileAsByteArray>(reinterpret_cast<char*>(call.Data(3)), &length, call.In(5), &end);
  call.Set(4, length);
  call.Data(6)[0] = end;
  return code;
}

// ---- users: the credentials as the client masked them

const char* Chars(RpcCall& call, uint32_t n) { return reinterpret_cast<const char*>(call.Data(n)); }

// The master's check of a user costs a memory-hard hash (tens of
// milliseconds, also for a wrong name): it runs on a thread of its own
// while the job thread serves the other connections (WaitServing; the
// command's own connection and other checks wait behind it).
template <typename Check>
uint32_t CheckAside(RpcCall& call, Check check) {
  std::atomic<bool> done{false};
  uint32_t code = ECAT_E_CALLTIMEOUT;
  std::thread checker;
  try {
    checker = std::thread([&] {
      code = check();
      done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return check();  // no thread to spare: checked here
  }
  call.executor.WaitServing(kRpcCheckAsideMs, [&](uint32_t sliceMs) {
    if (done.load(std::memory_order_acquire)) return ECAT_S_NOERROR;
    std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
    return ECAT_E_CALLTIMEOUT;
  });
  checker.join();
  return code;
}

uint32_t LockMaster(RpcCall& call) {
  return CheckAside(call, [&] { return call.Call<kBound_EcatLockMaster>(Chars(call, 3), call.In(4)); });
}

template <EcatRpcBound id>
uint32_t WithPassword(RpcCall& call) {
  return CheckAside(call, [&] { return call.Call<id>(Chars(call, 3), call.In(4), Chars(call, 5), call.In(6)); });
}

// ---- adapters, version and about

// The master's names packed into one array of 16-bit characters: each name
// of at least one character with its NUL, then one more NUL.
uint32_t GetAdapterList(RpcCall& call) {
  EcatDrvChar** names = nullptr;
  uint16_t count = 0;
  const uint32_t code = call.executor.CallMaster<kBound_EcatGetAdapterList>(nullptr, &names, &count);
  if (RpcFailed(code)) return code;
  size_t characters = 1;
  for (uint16_t i = 0; names != nullptr && i < count; ++i) {
    size_t length = 0;
    while (names[i] != nullptr && names[i][length] != 0) ++length;
    if (length != 0) characters += length + 1;
  }
  const size_t bytes = characters * sizeof(EcatDrvChar);
  auto* block = static_cast<EcatDrvChar*>(EcatRPCMalloc(bytes));
  if (block == nullptr) return ECAT_E_NOMEMORY;
  size_t at = 0;
  for (uint16_t i = 0; names != nullptr && i < count; ++i) {
    size_t length = 0;
    while (names[i] != nullptr && names[i][length] != 0) ++length;
    if (length == 0) continue;
    memcpy(block + at, names[i], length * sizeof(EcatDrvChar));
    at += length;
    block[at++] = 0;
  }
  block[at] = 0;
  call.Provide(3, reinterpret_cast<uint8_t*>(block), static_cast<uint32_t>(bytes));
  return code;
}

uint32_t DriverIsAvailable(RpcCall& call) {
  uint8_t available = call.Out<uint8_t>(3);
  const uint32_t code = call.executor.CallMaster<kBound_EcatDriverIsAvailable>(nullptr, &available);
  call.Set(3, available);
  return code;
}

uint32_t GetMasterVersion(RpcCall& call) {
  uint32_t version = call.Out<uint32_t>(2), build = call.Out<uint32_t>(3);
  const uint32_t code = call.executor.GetMasterVersion(&version, &build);
  call.Set(2, version);
  call.Set(3, build);
  return code;
}

// The capacity is the smaller of the array's length and 4's incoming value.
uint32_t MasterAbout(RpcCall& call) {
  uint32_t length = std::min(call.Length(3), call.In(4));
  const uint32_t code = call.Call<kBound_EcatMasterAbout>(reinterpret_cast<char*>(call.Data(3)), &length);
  call.Set(4, length);
  return code;
}

// ---- slave-to-slave copies

template <EcatRpcBound id>
uint32_t Connection(RpcCall& call) {
  return call.Call<id>(call.In(3), call.In(4), call.In(5));
}

// Codes 109, 110: no master function; the array stays empty, the count 0.
template <uint32_t kCount>
uint32_t NoConnectedList(RpcCall& call) {
  call.Set(kCount, 0);
  return ECAT_E_NOTIMPL;
}

// Three arrays of as many pairs as the master holds from the start on
// (asked first with a count of 0), at most the incoming count; their
// lengths become what the master filled, none when the call failed. A
// count of 0 passes through: it asks the master for the number.
uint32_t GetS2SConnections(RpcCall& call) {
  constexpr uint32_t kArrays[] = {4, 5, 6};
  uint32_t& count = call.arg[7]->value;
  if (count == 0) return call.Call<kBound_EcatGetS2SConnections>(call.In(3), nullptr, nullptr, nullptr, &count);
  uint32_t held = 0;
  const uint32_t asked = call.Call<kBound_EcatGetS2SConnections>(0u, nullptr, nullptr, nullptr, &held);
  if (RpcFailed(asked)) return asked;
  const uint32_t pairs = std::min(count, held > call.In(3) ? held - call.In(3) : 0u);
  const size_t bytes = static_cast<size_t>(pairs) * sizeof(uint32_t);
  uint8_t* blocks[3] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    blocks[i] = static_cast<uint8_t*>(EcatRPCMalloc(bytes != 0 ? bytes : 1));
    if (blocks[i] == nullptr) {
      for (uint8_t* block : blocks) EcatRPCFree(block);
      return ECAT_E_NOMEMORY;
    }
    memset(blocks[i], 0, bytes != 0 ? bytes : 1);
  }
  count = pairs;
  const uint32_t code = pairs == 0 ? ECAT_S_NOERROR
                                   : call.Call<kBound_EcatGetS2SConnections>(
                                         call.In(3), reinterpret_cast<uint32_t*>(blocks[0]),
                                         reinterpret_cast<uint32_t*>(blocks[1]),
                                         reinterpret_cast<uint32_t*>(blocks[2]), &count);
  const uint32_t filled = RpcFailed(code) ? 0 : static_cast<uint32_t>(std::min<size_t>(count, pairs) * sizeof(uint32_t));
  for (uint32_t i = 0; i < 3; ++i) {
    if (filled == 0) {
      EcatRPCFree(blocks[i]);
      continue;
    }
    call.Provide(kArrays[i], blocks[i], filled);
  }
  return code;
}

const RpcRow kRows[] = {
    // slaves, EEPROM and registers
    {22, "SSGetSlaveCount", RpcOneOut<kBound_EcatSSGetSlaveCount, uint16_t>, 1, {Out16}, {}},
    {23, "SSGetSIIContent", Gather<kBound_EcatSSGetSIIContentEnumByPosIndex, ECAT_SII_CONTENT>, 3,
     {Count16, A16In, BytesOut}, {{4, 3, 2, 0}, {5, 3, sizeof(ECAT_SII_CONTENT), 0}}},
    {24, "ReadEEPROM", SlaveMemory<kBound_EcatReadEEPROMByPosIndex, uint32_t, uint32_t, uint8_t*>, 5,
     {Count16, A16In, In16, In16, BytesOut}, {{4, 3, 2, 0}, {7, 3, 1, 0, 6}}},
    {25, "GetDLStatus", Gather<kBound_EcatGetDLStatus, uint16_t>, 3, {Count16, A16In, BytesOut},
     {{4, 3, 2, 0}, {5, 3, 2, 0}}},
    {46, "WriteEEPROM", SlaveMemory<kBound_EcatWriteEEPROMByPosIndex, uint32_t, uint32_t, const uint8_t*>, 5,
     {Count16, A16In, In16, In16, BytesIn}, {{4, 3, 2, 0}, {7, 3, 1, 0, 6}}},
    {47, "ReadEEPROMByFixAddress", SlaveMemory<kBound_EcatReadEEPROMByFixAddress, uint32_t, uint32_t, uint8_t*>, 5,
     {Count16, A16In, In16, In16, BytesOut}, {{4, 3, 2, 0}, {7, 3, 1, 0, 6}}},
    {48, "GetDLStatusByFixAddress", Gather<kBound_EcatGetDLStatusByFixAddress, uint16_t>, 3,
     {Count16, A16In, BytesOut}, {{4, 3, 2, 0}, {5, 3, 2, 0}}},
    {50, "WriteEEPROMByFixAddress",
     SlaveMemory<kBound_EcatWriteEEPROMByFixAddress, uint32_t, uint16_t, const uint8_t*>, 5,
     {Count16, A16In, In16, In16, BytesIn}, {{4, 3, 2, 0}, {7, 3, 1, 0, 6}}},
    {57, "ReadMemory", SlaveMemory<kBound_EcatReadMemoryByPosIndex, uint16_t, uint16_t, uint8_t*>, 5,
     {Count16, A16In, In16, In16, BytesOut}, {{4, 3, 2, 0}, {7, 3, 1, 0, 6}}},
    {58, "WriteMemory", SlaveMemory<kBound_EcatWriteMemoryByPosIndex, uint16_t, uint16_t, const uint8_t*>, 5,
     {Count16, A16In, In16, In16, BytesIn}, {{4, 3, 2, 0}, {7, 3, 1, 0, 6}}},
    {59, "UpdateChecksum", UpdateChecksum, 2, {Count16, A16In}, {{4, 3, 2, 0}}},
    {61, "GetSlaveActivePos", Gather<kBound_EcatGetSlaveActivePosIndex, uint16_t>, 3, {Count16, A16In, A16Out},
     {{4, 3, 2, 0}, {5, 3, 2, 0}}},
    // trace and frame logger
    {51, "SetTraceMode", SetTraceMode, 2, {In16, InOut32}, {}},
    {52, "GetTraceMode", RpcOneOut<kBound_EcatGetTraceMode, uint16_t>, 1, {Out16}, {}},
    {53, "SetTraceCategories", SetTraceCategories, 2, {In16, In16}, {}},
    {54, "GetTraceCategories", GetTraceCategories, 2, {Out16, Out16}, {}},
    {74, "EnableFrameLogger", EnableFrameLogger, 4, {In8, In16, In32, InOut32}, {}},
    {75, "FrameLoggerIsEnabled", RpcOneOut<kBound_EcatFrameLoggerIsEnabled, uint8_t>, 1, {Out8}, {}},
    {76, "GetLastFrames", GetLastFrames, 3, {In32, Out32, BytesOut}, {{5, 3, sizeof(ECAT_FRAME_INFO), 0}}},
    // folders, time and log files
    {97, "GetMasterFolderShareName", IntoBuffer<kBound_EcatGetMasterFolderShareName>, 2, {BytesInOut, InOut16},
     {{3, 4, 1, 0}}},
    {98, "GetMasterTime", GetMasterTime, 2, {BytesInOut, InOut16}, {{3, 4, 1, 0}}},
    {102, "DownloadLogFileAsByteArray", DownloadLogFile, 4, {BytesInOut, InOut16, In32, BytesInOut},
     {{3, 4, 1, 0}, {6, 0, 1, 1}}},
    {106, "GetMasterLoggedFileName", IntoBuffer<kBound_EcatGetMasterLoggedFileName>, 2, {BytesInOut, InOut16},
     {{3, 4, 1, 0}}},
    // users
    {103, "LockMaster", LockMaster, 2, {BytesIn, In16}, {{3, 4, 1, 0}}},
    {104, "UnLockMaster", WithPassword<kBound_EcatUnLockMaster>, 4, {BytesIn, In16, BytesIn, In16},
     {{3, 4, 1, 0}, {5, 6, 1, 0}}},
    {105, "GetCurrentUser", IntoBuffer<kBound_EcatGetCurrentUser>, 2, {BytesInOut, InOut16}, {{3, 4, 1, 0}}},
    {113, "LockMasterEx", WithPassword<kBound_EcatLockMasterEx>, 4, {BytesIn, In16, BytesIn, In16},
     {{3, 4, 1, 0}, {5, 6, 1, 0}}},
    // adapters, version and about (43, 44, 60: no master index)
    {43, "GetAdapterList", GetAdapterList, 2, {TextIn, A16ServerOut}, {}, 2},
    {44, "DriverIsAvailable", DriverIsAvailable, 2, {TextIn, Out8}, {}, 2},
    {60, "GetMasterVersion", GetMasterVersion, 2, {Out32, Out32}, {}, 2},
    {117, "MasterAbout", MasterAbout, 2, {BytesInOut, Out32}, {}},
    // slave-to-slave copies and distributed clocks
    {107, "SetConnection", Connection<kBound_EcatSetConnection>, 3, {In32, In32, In32}, {}},
    {108, "DeleteConnection", Connection<kBound_EcatDeleteConnection>, 3, {In32, In32, In32}, {}},
    {109, "GetS2SConnectedIn", NoConnectedList<4>, 2, {A16ServerOut, Out32}, {}},
    {110, "GetS2SConnectedOut", NoConnectedList<5>, 3, {In16, A16ServerOut, Out32}, {}},
    {120, "GetS2SConnections", GetS2SConnections, 5, {In32, A32ServerOut, A32ServerOut, A32ServerOut, InOut32}, {}},
    {114, "InitDCReceiveTime", RpcPlain<kBound_EcatInitPortsDCReceiveTime>, 0, {}, {}},
};

}  // namespace

const RpcFamily kRpcBusFamily = {kRows, sizeof kRows / sizeof kRows[0]};
