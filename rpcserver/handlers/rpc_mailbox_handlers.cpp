// The commands of CoE, SoE and AoE transfers, slaves' object dictionaries
// and complete access, file transfer, raw datagrams and batches of mailbox
// requests: one row each (rpc_handler_frame.h checks their arguments).
//
// For clients:
// - Objects (a slave's dictionary cache of code 32, a raw datagram of 121,
//   a mailbox request of 126) are handed out as handle-table indexes, each
//   under its own kind and owned by the master (freeing the master removes
//   them). An object argument that is not stored, or was stored as another
//   kind, answers 0x8002 before the master is asked. A destroy the master
//   refuses keeps the entry.
// - Codes 31, 34 to 36, 112 and 119 wait for the master's answer at most the
//   request's time-out plus a margin (rpc_blocking_requests.h); time-outs
//   above 60000 ms are cut to it.
// - Every count, length and capacity that reaches the master fits the
//   array it describes, else 0x8002: 31 the length (the capacity passed is
//   the data's length), 64 and 65 the length, 94 the value length, 96 the
//   entry's (bit length + 7) / 8 bytes, 112 the size, 119 both lengths, 123
//   the pipe's largest frame, 124 the length, 125 the count, 126 the frames
//   and lengths in the mailbox data, 127 the sum of the lengths.
// - Codes 64 and 65 move at most 65535 bytes a call (the master counts in
//   16 bits) and give back the count the master reports.
// - Code 36's default, maximum and minimum hold (bit length + 7) / 8 bytes.
// - Code 92's value (5) gets the entry count in its first byte.
// - Code 126: a frame (index 0) needs its SDO fields (a header length of at
//   least 6). Codes 126 and 127 name their requests by index: one not
//   stored answers 0x8002 and nothing is done; 127 skips an index of 0 (a
//   request an earlier batch ended) with 0x8002 in its result. Code 127
//   waits at most kRpcMaxReceiveMs.
#include <string.h>

#include <chrono>
#include <thread>

#include "ecatmqel/ecat_result.h"
#include "handlers/rpc_blocking_requests.h"
#include "handlers/rpc_handler_frame.h"
#include "pipe/ecat_pipe.h"

namespace {

/* The longest time-out of a receive batch (code 127). */
constexpr uint32_t kRpcMaxReceiveMs = 10000;
/* A mailbox frame of a send batch: its header, and the bytes up to the
 * SDO subindex. */
constexpr uint32_t kMailboxHeader = 6;
constexpr uint32_t kMailboxSdoFields = 12;

bool Failed(uint32_t code) { return (code & 0x8000u) != 0; }

constexpr RpcArg In8{kRpcTypeUInt32, kRpcDirIn, 8}, In16{kRpcTypeUInt32, kRpcDirIn, 16},
    In32{kRpcTypeUInt32, kRpcDirIn, 32}, Out8{kRpcTypeUInt32, kRpcDirOut, 8}, Out16{kRpcTypeUInt32, kRpcDirOut, 16},
    Out32{kRpcTypeUInt32, kRpcDirOut, 32}, InOut8{kRpcTypeUInt32, kRpcDirInOut, 8},
    InOut16{kRpcTypeUInt32, kRpcDirInOut, 16}, InOut32{kRpcTypeUInt32, kRpcDirInOut, 32},
    TextIn{kRpcTypeText, kRpcDirIn, 0}, BytesIn{kRpcTypeBytes, kRpcDirIn, 0}, BytesOut{kRpcTypeBytes, kRpcDirOut, 0},
    BytesInOut{kRpcTypeBytes, kRpcDirInOut, 0}, A32In{kRpcTypeArray32, kRpcDirIn, 0},
    A32ServerOut{kRpcTypeArray32 | kRpcTypeServerArray, kRpcDirOut, 0},
    A16ServerOut{kRpcTypeArray16 | kRpcTypeServerArray, kRpcDirOut, 0},
    BytesServerOut{kRpcTypeBytes | kRpcTypeServerArray, kRpcDirOut, 0}, ObjIn{kRpcTypeObject, kRpcDirIn, 0},
    ObjOut{kRpcTypeObject, kRpcDirOut, 0};

uint8_t U8(const RpcCall& call, uint32_t n) { return static_cast<uint8_t>(call.In(n)); }
uint16_t U16(const RpcCall& call, uint32_t n) { return static_cast<uint16_t>(call.In(n)); }

// Entry i of a 32-bit array (the list's arrays need not be aligned).
uint32_t Word(const RpcCall& call, uint32_t n, uint32_t i) {
  uint32_t word = 0;
  memcpy(&word, call.Data(n) + static_cast<size_t>(i) * 4, 4);
  return word;
}

// ---- objects of the handle table

// The object stored under index with this kind; null when there is none.
template <typename T>
T* Object(RpcCall& call, uint32_t index, uint32_t kind) {
  return reinterpret_cast<T*>(call.executor.Objects().Index2Handle(index, kind));
}

// Stores a new object of the master; its index, 0 when the table cannot
// grow.
uint32_t Store(RpcCall& call, const void* object, uint32_t kind) {
  uint32_t index = 0;
  call.executor.Objects().Handle2Index(reinterpret_cast<EcatObjectHandle>(object), kind, &index, call.master);
  return index;
}

void Forget(RpcCall& call, const void* object, uint32_t kind) {
  call.executor.Objects().ReleaseHandle(reinterpret_cast<EcatObjectHandle>(object), kind);
}

// Codes 33, 122 and 128: the object of 3, its entry removed when the master
// destroys it.
template <typename T, EcatRpcBound id, uint32_t kind>
uint32_t Destroy(RpcCall& call) {
  T* object = Object<T>(call, call.In(3), kind);
  if (object == nullptr) return ECAT_E_INVALIDARG;
  const uint32_t code = call.Call<id>(object);
  if (!Failed(code)) Forget(call, object, kind);
  return code;
}

// ---- CoE, SoE, AoE

uint32_t AddCoEObject(RpcCall& call) {
  uint32_t length = call.Out<uint32_t>(8);
  const uint32_t code = RpcAddCoEObject(call.executor, call.master, U16(call, 3), U16(call, 4), U8(call, 5),
                                        U8(call, 6), call.In(7), &length, call.Data(9), call.Length(9));
  call.Set(8, length);
  // A final 1 ("more calls") is no answer a client can act on.
  return code == ECAT_S_MORECALLS ? ECAT_E_NOMEMORY : code;
}

uint32_t AddSoEObject(RpcCall& call) {
  uint8_t drive = U8(call, 4), flags = call.Out<uint8_t>(6);
  uint16_t idn = call.Out<uint16_t>(7), error = call.Out<uint16_t>(8);
  uint32_t size = call.Out<uint32_t>(10);
  const uint32_t code = RpcAddSoEObject(call.executor, call.master, U16(call, 3), &drive, U8(call, 5), &flags, &idn,
                                        call.Data(11), &size, &error, call.In(9));
  call.Set(6, flags);
  call.Set(7, idn);
  call.Set(8, error);
  call.Set(10, size);
  return code;
}

uint32_t AddAoEObject(RpcCall& call) {
  uint32_t readLength = call.Out<uint32_t>(11), amsError = 0, adsResult = 0;
  const RpcAoERequest request{call.Data(4), U16(call, 5),  call.Data(6), U16(call, 7),   call.In(8),
                              call.In(9),   call.In(10),   &readLength,  call.In(12),    call.Data(13),
                              call.Length(13), &amsError, &adsResult,   call.In(16)};
  const uint32_t code = RpcAddAoEObject(call.executor, call.master, U16(call, 3), request);
  call.Set(11, readLength);
  call.Set(14, amsError);
  call.Set(15, adsResult);
  return code;
}

// ---- slaves' object dictionaries

uint32_t SlaveODCreateObject(RpcCall& call) {
  EcatSlaveOD* od = nullptr;
  const uint32_t code = call.Call<kBound_EcatSlaveODCreateObject>(U16(call, 3), U16(call, 4), &od);
  if (Failed(code) || od == nullptr) return code;
  const uint32_t index = Store(call, od, kEcatObjectSlaveOD);
  if (index == 0) {
    call.Call<kBound_EcatSlaveODDestroyObject>(od);
    return ECAT_E_NOMEMORY;
  }
  call.Set(5, index);
  return code;
}

EcatSlaveOD* Dictionary(RpcCall& call) { return Object<EcatSlaveOD>(call, call.In(3), kEcatObjectSlaveOD); }

uint32_t SlaveODGetDescription(RpcCall& call) {
  EcatSlaveOD* od = Dictionary(call);
  if (od == nullptr) return ECAT_E_INVALIDARG;
  uint8_t maxSubIndex = 0, objectCode = 0;
  const uint32_t code = RpcODGetDescription(call.executor, call.master, od, U16(call, 4), &maxSubIndex, &objectCode,
                                            call.Length(7), reinterpret_cast<char*>(call.Data(7)));
  call.Set(5, maxSubIndex);
  call.Set(6, objectCode);
  return code;
}

uint32_t SlaveODGetObjectIndexes(RpcCall& call) {
  EcatSlaveOD* od = Dictionary(call);
  if (od == nullptr) return ECAT_E_INVALIDARG;
  uint8_t* indexes = nullptr;
  uint32_t count = 0;
  const uint32_t code = RpcODGetObjectIndexes(call.executor, call.master, od, &indexes, &count);
  call.Provide(4, indexes, count * 2);
  call.Set(5, count);
  return code;
}

uint32_t SlaveODGetEntryDescription(RpcCall& call) {
  EcatSlaveOD* od = Dictionary(call);
  if (od == nullptr) return ECAT_E_INVALIDARG;
  RpcODEntry entry{};
  entry.valueInfo = U8(call, 6);
  const uint32_t code = RpcODGetEntryDescription(call.executor, call.master, od, U16(call, 4), U8(call, 5), &entry,
                                                 call.Length(14), reinterpret_cast<char*>(call.Data(14)));
  if (code == ECAT_S_NOERROR) {
    call.Set(6, entry.valueInfo);
    call.Set(7, entry.dataType);
    call.Set(9, entry.access);
    call.Set(10, entry.unitType);
  }
  call.Set(8, entry.bitLength);
  const uint32_t bytes = (static_cast<uint32_t>(entry.bitLength) + 7) / 8;
  call.Provide(11, entry.defaultValue, bytes);
  call.Provide(12, entry.maximum, bytes);
  call.Provide(13, entry.minimum, bytes);
  return code;
}

// ---- complete access on a cache (the master blocks, within its
// complete-access time-out)

uint32_t PrepareObjectForCA(RpcCall& call) {
  EcatSlaveOD* od = Dictionary(call);
  if (od == nullptr) return ECAT_E_INVALIDARG;
  uint8_t count = call.Data(5)[0];
  const uint32_t code = call.Call<kBound_EcatMasterODPrepareObjectForCA>(od, U16(call, 4), &count);
  call.Data(5)[0] = count;
  return code;
}

template <EcatRpcBound id>
uint32_t CARequest(RpcCall& call) {
  EcatSlaveOD* od = Dictionary(call);
  if (od == nullptr) return ECAT_E_INVALIDARG;
  return call.Call<id>(od, U16(call, 4));
}

uint32_t CAGetValue(RpcCall& call) {
  EcatSlaveOD* od = Dictionary(call);
  if (od == nullptr) return ECAT_E_INVALIDARG;
  uint16_t length = call.Out<uint16_t>(7);
  const uint32_t code =
      call.Call<kBound_EcatMasterODObjectCAGetValue>(od, U16(call, 4), U8(call, 5), call.Data(6), &length);
  call.Set(7, length);
  return code;
}

// The bytes the master reads for the entry: its cached (bit length + 7) /
// 8; 0 when the cache lacks it (the master refuses it before reading).
uint32_t EntryBytes(const EcatSlaveOD& od, uint16_t index, uint8_t subIndex) {
  for (uint16_t i = 0; od.indexes != nullptr && od.descriptions != nullptr && i < od.count; ++i) {
    const EcatSlaveODObjectDesc* desc = od.descriptions[i];
    if (od.indexes[i] != index || desc == nullptr) continue;
    if (desc->entries == nullptr || subIndex >= desc->entryCount || desc->entries[subIndex] == nullptr) return 0;
    return (static_cast<uint32_t>(desc->entries[subIndex]->bitLength) + 7) / 8;
  }
  return 0;
}

uint32_t CASetValue(RpcCall& call) {
  EcatSlaveOD* od = Dictionary(call);
  if (od == nullptr) return ECAT_E_INVALIDARG;
  if (EntryBytes(*od, U16(call, 4), U8(call, 5)) > call.Length(6)) return ECAT_E_INVALIDARG;
  return call.Call<kBound_EcatMasterODObjectCASetValue>(od, U16(call, 4), U8(call, 5),
                                                        static_cast<const uint8_t*>(call.Data(6)));
}

// ---- file transfer

uint32_t FoEOpen(RpcCall& call) {
  return call.Call<kBound_EcatFoEOpen>(U16(call, 3), call.Text(4), call.In(5), call.In(6));
}

uint32_t FoEClose(RpcCall& call) { return call.Call<kBound_EcatFoEClose>(U16(call, 3)); }

// Codes 64 and 65: at most 65535 bytes of 4 (its length covers 5).
template <EcatRpcBound id, typename Data>
uint32_t FoETransfer(RpcCall& call) {
  uint16_t length = static_cast<uint16_t>(std::min<uint32_t>(call.In(5), UINT16_MAX));
  const uint32_t code = call.Call<id>(U16(call, 3), static_cast<Data>(call.Data(4)), &length);
  call.Set(5, length);
  return code;
}

// ---- raw datagrams

uint32_t CommandCreate(RpcCall& call) {
  EcatMasterCommand* datagram = nullptr;
  const uint32_t code =
      call.Call<kBound_EcatMasterCommandCreate>(call.In(3), U8(call, 4), U16(call, 5), call.In(6), &datagram);
  if (Failed(code) || datagram == nullptr) return code;
  const uint32_t index = Store(call, datagram, kEcatObjectRawCommand);
  if (index == 0) {
    call.Call<kBound_EcatMasterCommandDestroy>(datagram);
    return ECAT_E_NOMEMORY;
  }
  call.Set(7, index);
  return code;
}

EcatMasterCommand* Datagram(RpcCall& call) {
  return Object<EcatMasterCommand>(call, call.In(3), kEcatObjectRawCommand);
}

// 4 becomes a server block of the part's size, asked of the master first
// (a length of 0 answers 0x8027 with the size): never more than the part
// holds, and no data when the master refuses. A length of 5 below the size
// gets the master's own answer to it (0x8027 and the size).
uint32_t CommandGetData(RpcCall& call) {
  EcatMasterCommand* datagram = Datagram(call);
  if (datagram == nullptr) return ECAT_E_INVALIDARG;
  uint8_t probe = 0;
  uint32_t size = 0;
  uint32_t code = call.Call<kBound_EcatMasterCommandGetData>(datagram, &probe, &size, call.In(6));
  if (code == ECAT_E_BUFFERSIZE && size <= call.In(5)) {
    auto* block = static_cast<uint8_t*>(EcatRPCMalloc(size != 0 ? size : 1));
    if (block == nullptr) return ECAT_E_NOMEMORY;
    memset(block, 0, size != 0 ? size : 1);
    uint32_t length = size;
    code = call.Call<kBound_EcatMasterCommandGetData>(datagram, block, &length, call.In(6));
    if (Failed(code)) {
      EcatRPCFree(block);
    } else {
      call.Provide(4, block, std::min(length, size));
    }
    size = length;
  }
  call.Set(5, size);
  return code;
}

uint32_t CommandSetData(RpcCall& call) {
  EcatMasterCommand* datagram = Datagram(call);
  if (datagram == nullptr) return ECAT_E_INVALIDARG;
  return call.Call<kBound_EcatMasterCommandSetData>(datagram, static_cast<const void*>(call.Data(4)), call.In(5),
                                                    call.In(6));
}

uint32_t CommandsSend(RpcCall& call) {
  const uint32_t count = call.In(4);
  RpcBuffer list;
  if (!list.Allocate(static_cast<size_t>(count) * sizeof(EcatMasterCommand*))) return ECAT_E_NOMEMORY;
  auto* datagrams = list.As<EcatMasterCommand*>();
  for (uint32_t i = 0; i < count; ++i) {
    datagrams[i] = Object<EcatMasterCommand>(call, Word(call, 3, i), kEcatObjectRawCommand);
    if (datagrams[i] == nullptr) return ECAT_E_INVALIDARG;
  }
  return call.Call<kBound_EcatMasterCommandsSend>(datagrams, count);
}

// ---- batches of mailbox requests

EcatMailboxRequest* Request(RpcCall& call, uint32_t index) {
  return Object<EcatMailboxRequest>(call, index, kEcatObjectMailboxRequest);
}

// The request's end: destroyed by the master, its entry removed.
void EndRequest(RpcCall& call, EcatMailboxRequest* request) {
  if (!Failed(call.Call<kBound_EcatMailboxDestroy>(request))) Forget(call, request, kEcatObjectMailboxRequest);
}

// Server arrays of n 32-bit zeros for the three outputs, in words; false
// (none kept) when one cannot be made.
bool ProvideWords(RpcCall& call, uint32_t n, const uint32_t (&outputs)[3], uint32_t* (&words)[3]) {
  const size_t bytes = static_cast<size_t>(n) * 4;
  for (uint32_t i = 0; i < 3; ++i) {
    words[i] = static_cast<uint32_t*>(EcatRPCMalloc(bytes != 0 ? bytes : 4));
    if (words[i] == nullptr) {
      while (i-- > 0) EcatRPCFree(words[i]);
      return false;
    }
    memset(words[i], 0, bytes != 0 ? bytes : 4);
  }
  for (uint32_t i = 0; i < 3; ++i)
    call.Provide(outputs[i], reinterpret_cast<uint8_t*>(words[i]), static_cast<uint32_t>(bytes));
  return true;
}

// Every index names a stored request (126: or is 0 with a whole frame at
// the cursor), and the frames and lengths lie within the mailbox data.
bool SendBatchFits(RpcCall& call, uint32_t n) {
  const uint64_t size = call.Length(5);
  uint64_t cursor = 0;
  const uint8_t* data = call.Data(5);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t index = Word(call, 4, i);
    if (index != 0) {
      if (Request(call, index) == nullptr) return false;
    } else {
      if (size - cursor < kMailboxSdoFields) return false;
      const uint32_t length = data[cursor] | (static_cast<uint32_t>(data[cursor + 1]) << 8);
      if (kMailboxHeader + length < kMailboxSdoFields || size - cursor < kMailboxHeader + length) return false;
      cursor += kMailboxHeader + length;
    }
    const uint32_t length = Word(call, 6, i);
    if (size - cursor < length) return false;
    cursor += length;
  }
  return true;
}

uint32_t MailboxSend(RpcCall& call) {
  const uint32_t n = call.In(3);
  if (!SendBatchFits(call, n)) return ECAT_E_INVALIDARG;
  uint32_t* out[3] = {};
  if (!ProvideWords(call, n, {7, 8, 9}, out)) return ECAT_E_NOMEMORY;
  uint32_t *indexes = out[0], *written = out[1], *results = out[2];
  const uint8_t* data = call.Data(5);
  size_t cursor = 0;
  for (uint32_t i = 0; i < n; ++i) {
    indexes[i] = Word(call, 4, i);
    EcatMailboxRequest* request = nullptr;
    bool made = false;
    uint32_t code = ECAT_S_NOERROR;
    if (indexes[i] != 0) {
      // Looked up again: an earlier entry of this batch may have ended it.
      request = Request(call, indexes[i]);
      if (request == nullptr) code = ECAT_E_INVALIDARG;
    } else {
      const uint8_t* frame = data + cursor;
      const uint16_t station = static_cast<uint16_t>(frame[2] | (frame[3] << 8));
      const uint16_t object = static_cast<uint16_t>(frame[9] | (frame[10] << 8));
      const uint8_t command = frame[8];
      uint32_t flags = (command & 0x10u) != 0 ? 4u : 0u;
      flags += (command >> 5) == 1 ? 1u : 2u;
      code = call.Call<kBound_EcatMailboxCoERequestCreate>(station, object, frame[11], flags, 0u, &request);
      cursor += kMailboxHeader + (frame[0] | (frame[1] << 8));
      made = !Failed(code) && request != nullptr;
      if (!made) request = nullptr;
    }
    const uint32_t length = Word(call, 6, i);
    if (request != nullptr) {
      uint16_t count = 0;
      code = call.Call<kBound_EcatMailboxWrite>(request, length != 0 ? data + cursor : nullptr, length, &count);
      written[i] = count;
      if (!Failed(code) && made) {
        indexes[i] = Store(call, request, kEcatObjectMailboxRequest);
        if (indexes[i] == 0) code = ECAT_E_NOMEMORY;
      }
    }
    results[i] = code;
    if (Failed(code)) {
      indexes[i] = 0;
      if (request != nullptr) {
        // A request the master could not free (it waits out a configuration
        // change first, so hardly ever) stays listed under its index for the
        // client's code 128: dropped here it would leak.
        if (!made) {
          EndRequest(call, request);
        } else if (Failed(call.Call<kBound_EcatMailboxDestroy>(request))) {
          indexes[i] = Store(call, request, kEcatObjectMailboxRequest);
        }
      }
    }
    cursor += length;
  }
  return ECAT_S_NOERROR;
}

// 7 of code 127: each request's room keeps its place (the client finds its
// bytes by the lengths it sent), the array ends behind the last byte read,
// none when nothing was read; the bytes the master did not write are zeros.
void ProvideReceived(RpcCall& call, uint32_t n, RpcBuffer& staged, const uint32_t* read) {
  size_t end = 0, cursor = 0;
  for (uint32_t i = 0; i < n; cursor += Word(call, 5, i), ++i)
    if (read[i] != 0) end = cursor + std::min(read[i], Word(call, 5, i));
  if (end == 0) return;
  auto* received = staged.As<uint8_t>();
  cursor = 0;
  for (uint32_t i = 0; i < n && cursor < end; cursor += Word(call, 5, i), ++i) {
    const size_t filled = cursor + std::min(read[i], Word(call, 5, i));
    const size_t room = std::min(cursor + Word(call, 5, i), end);
    if (room > filled) memset(received + filled, 0, room - filled);
  }
  call.Provide(7, static_cast<uint8_t*>(staged.Release()), static_cast<uint32_t>(end));
}

uint32_t MailboxReceive(RpcCall& call) {
  const uint32_t n = call.In(3);
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    total += Word(call, 5, i);
    const uint32_t index = Word(call, 4, i);
    if (index != 0 && Request(call, index) == nullptr) return ECAT_E_INVALIDARG;
  }
  // An answer past one connection's budget could never be sent.
  if (total > kRpcAnswerBytesPerConnection) return ECAT_E_INVALIDARG;
  uint32_t* out[3] = {};
  if (!ProvideWords(call, n, {6, 8, 10}, out)) return ECAT_E_NOMEMORY;
  uint32_t *indexes = out[0], *read = out[1], *results = out[2];
  // Not zeroed here: only the pages the master writes become resident; the
  // array is cut behind the last byte read and its gaps zeroed afterwards.
  RpcBuffer staged;
  uint8_t* received = nullptr;
  if (total != 0) {
    if (!staged.Reserve(total)) return ECAT_E_NOMEMORY;
    received = staged.As<uint8_t>();
  }
  for (uint32_t i = 0; i < n; ++i) indexes[i] = Word(call, 4, i);

  // Passes until one finishes a request or none waits, at most the
  // time-out: other connections' commands run between them, so each pass
  // takes the executor lock and looks its requests up again (one destroyed
  // meanwhile is skipped like an unknown one).
  call.executor.WaitServing(std::min(call.In(9), kRpcMaxReceiveMs), [&](uint32_t sliceMs) {
    bool finished = false, waiting = false;
    {
      std::lock_guard<std::recursive_mutex> guard(call.executor.Lock());
      size_t cursor = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t room = Word(call, 5, i);
        // 0 (a request a former batch ended) has no request: skipped.
        EcatMailboxRequest* request = indexes[i] != 0 ? Request(call, indexes[i]) : nullptr;
        if (request == nullptr) {
          results[i] = ECAT_E_INVALIDARG;
          cursor += room;
          continue;
        }
        const uint32_t waited = call.Call<kBound_EcatMailboxWait>(&request, 0u, &results[i]);
        if (waited == ECAT_E_CALLTIMEOUT) {
          results[i] = ECAT_S_QUEUED;
          waiting = true;
        } else if (Failed(waited) || Failed(results[i])) {
          if (Failed(waited)) results[i] = waited;
          EndRequest(call, request);
          indexes[i] = 0;
          finished = true;
        } else {
          finished = true;
          uint16_t count = 0;
          results[i] = call.Call<kBound_EcatMailboxRead>(request, received + cursor, room, &count);
          read[i] = count;
          if (results[i] != ECAT_S_TRYAGAIN) {
            EndRequest(call, request);
            indexes[i] = 0;
          }
        }
        cursor += room;
      }
    }
    if (finished || !waiting) return ECAT_S_NOERROR;
    // The polls do not block: a pause between passes keeps the job thread
    // from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
    return ECAT_E_CALLTIMEOUT;
  });
  ProvideReceived(call, n, staged, read);
  return ECAT_S_NOERROR;
}

const RpcRow kRows[] = {
    // CoE, SoE, AoE
    {31, "AddCoEObject", AddCoEObject, 7, {In16, In16, In8, In8, In16, InOut32, BytesInOut}, {{9, 8, 1, 0}}},
    {112, "AddSoEObject", AddSoEObject, 9, {In16, In8, In8, InOut8, InOut16, InOut16, In32, InOut32, BytesInOut},
     {{11, 10, 1, 0}}},
    {119, "AddAoEObject", AddAoEObject, 14,
     {In16, BytesIn, In16, BytesIn, In16, In32, In32, In32, InOut32, In32, BytesInOut, Out32, Out32, In32},
     {{4, 0, 1, 8}, {6, 0, 1, 8}, {13, 11, 1, 0}, {13, 12, 1, 0}}},
    // slaves' object dictionaries
    {32, "SlaveODCreateObject", SlaveODCreateObject, 3, {In16, In16, ObjOut}, {}},
    {33, "SlaveODDestroyObject", Destroy<EcatSlaveOD, kBound_EcatSlaveODDestroyObject, kEcatObjectSlaveOD>, 1,
     {ObjIn}, {}},
    {34, "SlaveODGetDescription", SlaveODGetDescription, 5, {ObjIn, In16, Out8, Out8, BytesOut}, {}},
    {35, "SlaveODGetObjectIndexes", SlaveODGetObjectIndexes, 3, {ObjIn, A16ServerOut, InOut32}, {}},
    {36, "SlaveODGetEntryDescription", SlaveODGetEntryDescription, 12,
     {ObjIn, In16, In8, InOut8, Out16, Out16, Out16, Out32, BytesServerOut, BytesServerOut, BytesServerOut, BytesOut},
     {}},
    // complete access
    {92, "MasterODPrepareObjectForCA", PrepareObjectForCA, 3, {ObjIn, In16, BytesInOut}, {{5, 0, 1, 1}}},
    {93, "MasterODObjectCAUploadRequest", CARequest<kBound_EcatMasterODObjectCAUploadRequest>, 2, {ObjIn, In16}, {}},
    {94, "MasterODObjectCAGetValue", CAGetValue, 5, {ObjIn, In16, In8, BytesInOut, InOut16}, {{6, 7, 1, 0}}},
    {95, "MasterODObjectCADownloadRequest", CARequest<kBound_EcatMasterODObjectCADownloadRequest>, 2, {ObjIn, In16},
     {}},
    {96, "MasterODObjectCASetValue", CASetValue, 4, {ObjIn, In16, In8, BytesIn}, {}},
    // file transfer
    {62, "FoEOpen", FoEOpen, 4, {In16, TextIn, In32, In16}, {}},
    {63, "FoEClose", FoEClose, 1, {In16}, {}},
    {64, "FoEWrite", FoETransfer<kBound_EcatFoEWrite, const uint8_t*>, 3, {In16, BytesIn, InOut32}, {{4, 5, 1, 0}}},
    {65, "FoERead", FoETransfer<kBound_EcatFoERead, uint8_t*>, 3, {In16, BytesOut, InOut32}, {{4, 5, 1, 0}}},
    // raw datagrams
    {121, "EcatMasterCommandCreate", CommandCreate, 5, {In32, In8, In16, In32, ObjOut}, {}},
    {122, "EcatMasterCommandDestroy",
     Destroy<EcatMasterCommand, kBound_EcatMasterCommandDestroy, kEcatObjectRawCommand>, 1, {ObjIn}, {}},
    {123, "EcatMasterCommandGetData", CommandGetData, 4, {ObjIn, BytesServerOut, InOut32, In32}, {}},
    {124, "EcatMasterCommandSetData", CommandSetData, 4, {ObjIn, BytesIn, In32, In32}, {{4, 5, 1, 0}}},
    {125, "EcatMasterCommandsSend", CommandsSend, 2, {A32In, In16}, {{3, 4, 4, 0}}},
    // mailbox batches
    {126, "EcatMailboxSend", MailboxSend, 7, {In32, A32In, BytesIn, A32In, A32ServerOut, A32ServerOut, A32ServerOut},
     {{4, 3, 4, 0}, {6, 3, 4, 0}}},
    {127, "EcatMailboxReceive", MailboxReceive, 8,
     {In32, A32In, A32In, A32ServerOut, BytesServerOut, A32ServerOut, In32, A32ServerOut}, {{4, 3, 4, 0}, {5, 3, 4, 0}}},
    {128, "EcatMailboxDestroy", Destroy<EcatMailboxRequest, kBound_EcatMailboxDestroy, kEcatObjectMailboxRequest>, 1,
     {ObjIn}, {}},
};

}  // namespace

const RpcFamily kRpcMailboxFamily = {kRows, sizeof kRows / sizeof kRows[0]};
