// Blocking mailbox requests (rpc_blocking_requests.h).
#include "handlers/rpc_blocking_requests.h"

#include <string.h>

#include <algorithm>
#include <mutex>

#include "ecatmqel/ecat_aoesoecommand.h"
#include "ecatmqel/ecat_coeobject.h"
#include "ecatmqel/ecat_result.h"

namespace {

// Turns mailbox requests that the master completes asynchronously into calls that return the
// finished answer. Each call checks its arguments, gets a zeroed heap block from Prepare, points
// the master's record at copies inside that block, and lets SubmitAndWait submit and wait. A
// signalled block is copied back to the caller and freed; one whose wait fails goes on a
// process-wide list, since the master may still write to it. The next request sweeps that list,
// and RpcReleaseBlockingRequestsOf empties it for one master. Failure is bit 15 of a code: 0x8004
// fails, 7 does not.
bool Failed(uint32_t code) { return (code & 0x8000u) != 0; }

// The OS layer's event wait that only tests (time-out in ns).
constexpr uint64_t kWaitTestOnly = 1;
// The master's own default of a request time-out of 0.
constexpr uint32_t kMasterDefaultMs = 1000;

// The front of every request block: the event the master signals, the
// master it was given to, and the link of the list of blocks left to it.
struct Block {
  // Used only while the block is on the left list; a block still being waited for is on no list,
  // so neither Reap nor a release can free it under its waiter.
  Block* next;
  void* event;
  // Set before the submit, so that RpcReleaseBlockingRequestsOf can pick the block should it be
  // left behind.
  uint32_t master;
};

// Guards left, leftCount and the next links. It is not recursive: Release runs with it held, so a
// predicate must not call Leave or RpcBlockingRequestsLeft.
std::mutex leftLock;
Block* left = nullptr;
uint32_t leftCount = 0;

struct Events {
  EcatRpcBoundType<kBound_EcatCreateEvent>::type create;
  EcatRpcBoundType<kBound_EcatWaitEvent>::type wait;
  EcatRpcBoundType<kBound_EcatDestroyEvent>::type destroy;
};

// All three functions or nothing: without destroy an event would leak, and without wait a queued
// request could not be followed.
bool Bind(CRPCExecutor& executor, Events* events) {
  *events = {executor.Bound<kBound_EcatCreateEvent>(), executor.Bound<kBound_EcatWaitEvent>(),
             executor.Bound<kBound_EcatDestroyEvent>()};
  return events->create != nullptr && events->wait != nullptr && events->destroy != nullptr;
}

// Frees the blocks left to the master that pred picks (under leftLock).
template <typename Pred>
void Release(const Events& events, Pred pred) {
  // at points to the link that leads to the current block, so the head needs no special case. With
  // A, B, C and B picked, A's next becomes C and at stays on that link, so C is examined next.
  for (Block** at = &left; *at != nullptr;) {
    Block* block = *at;
    if (!pred(block)) {
      at = &block->next;
      continue;
    }
    *at = block->next;
    --leftCount;
    events.destroy(block->event);
    // The Block is the first member of each request block, so its address is the one that was
    // allocated and the whole block, data tail included, goes with it. A new block type must keep
    // its head first.
    EcatRPCFree(block);
  }
}

// Frees the blocks left to the master whose event it has signalled since.
void Reap(CRPCExecutor& executor, const Events& events) {
  const auto test = executor.Bound<kBound_EcatSyncWaitEvent>();
  // Without the testing wait nothing is swept, and left blocks stay until their master is
  // released.
  if (test == nullptr) return;
  std::lock_guard<std::mutex> guard(leftLock);
  Release(events, [&](Block* block) {
    // Any result but success, a time-out included, keeps the block on the list: only a signal
    // shows that the master is done with the record.
    return test(static_cast<EcatSyncEvent*>(block->event), kWaitTestOnly) == ECAT_S_NOERROR;
  });
}

// Gives the block away: once the lock is released, another request's Reap may free it, so the
// caller must not read it afterwards.
void Leave(Block* block) {
  std::lock_guard<std::mutex> guard(leftLock);
  block->next = left;
  left = block;
  ++leftCount;
}

// A zeroed block of T with extra bytes behind it; null when that fails.
template <typename T>
T* NewBlock(size_t extra) {
  void* memory = EcatRPCMalloc(sizeof(T) + extra);
  // Zeroing matters: callers set only the record fields their request uses, and ODBlock's answer
  // must read null when the master hands nothing out.
  if (memory != nullptr) memset(memory, 0, sizeof(T) + extra);
  return static_cast<T*>(memory);
}
template <typename T>
uint8_t* Tail(T* block) {
  // The data bytes start right behind the struct, in the same allocation, so they live exactly as
  // long as the record that points to them.
  return reinterpret_cast<uint8_t*>(block + 1);
}

// The master's time-out of a request: 0 is its default; at most the
// server's longest. The wait allows the margin beyond it.
uint32_t RequestMs(uint32_t timeoutMs) { return std::min(timeoutMs, kRpcMaxRequestMs); }
// A request time of 0 waits 1000 ms plus the margin, one of 3000 waits 3000 plus the margin. The
// margin lets the master report its own time-out before this wait gives up.
uint32_t BoundMs(uint32_t requestMs) { return (requestMs == 0 ? kMasterDefaultMs : requestMs) + kRpcWaitMarginMs; }

// Says who owns the block after SubmitAndWait. On kGone the caller must return at once, without
// reading or freeing it.
enum Waited {
  kNotQueued,  // the submit's code is the answer; the block is the caller's
  kSignalled,  // the master completed the request; the block is the caller's
  kGone,       // *code is the answer; the block is freed or left to the master
};

// Creates the block's event, submits (submit(event) gives the code) and,
// when the request was queued (7, or with anyQueued any code without an
// error), waits up to boundMs for the master's signal.
template <typename Submit>
Waited SubmitAndWait(CRPCExecutor& executor, const Events& events, uint32_t master, Block* block, uint32_t boundMs,
                     bool anyQueued, Submit submit, uint32_t* code) {
  // Sweeping here bounds what time-outs leave behind without a thread of its own; blocks signalled
  // after the last request wait for the next one.
  Reap(executor, events);
  block->master = master;
  block->event = events.create();
  if (block->event == nullptr) {
    // Nothing was submitted yet, so the block can be freed here rather than left.
    EcatRPCFree(block);
    *code = ECAT_E_NOMEMORY;
    return kGone;
  }
  *code = submit(static_cast<EcatSyncEvent*>(block->event));
  // A submit that returns 0 is a finished answer for most requests, but with anyQueued it still
  // means that a signal will follow.
  const bool queued = *code == ECAT_S_QUEUED || (anyQueued && !Failed(*code));
  if (!queued) {
    // The master did not take the request, so the event has no other user; the block stays alive
    // for the caller to copy from and free.
    events.destroy(block->event);
    return kNotQueued;
  }
  // Other connections' commands run meanwhile (the executor lock is given
  // up): the wait touches nothing but the block and its event.
  const uint32_t waited =
      executor.WaitServing(boundMs, [&](uint32_t sliceMs) { return events.wait(block->event, sliceMs); });
  if (waited == ECAT_S_NOERROR) {
    // The signal was the master's last use of the event, so it can go now; the caller still needs
    // the block for the results.
    events.destroy(block->event);
    return kSignalled;
  }
  // The master still holds the record: it stays until it is signalled.
  Leave(block);
  *code = waited == ECAT_E_CALLTIMEOUT ? ECAT_E_CALLTIMEOUT : ECAT_E_SYSCALL;
  // The caller's output arguments keep the values they came with, since the block can no longer be
  // read.
  return kGone;
}

// At most capacity bytes of the name, the buffer's last byte NUL.
void CopyName(const char* from, uint32_t capacity, char* name) {
  if (from == nullptr || name == nullptr || capacity == 0) return;
  // With capacity 4, "Index" gives n = 4 and ends as "Ind" plus NUL, while "Ab" gets its NUL right
  // behind the b. strnlen keeps the read within capacity even if the source has no NUL.
  const size_t n = strnlen(from, capacity);
  memcpy(name, from, n);
  if (n < capacity) name[n] = 0;
  name[capacity - 1] = 0;
}

// The length lives here, not with the caller, because the record points at it and the master may
// write it after the caller has timed out and returned.
struct CoEBlock {
  Block head;
  EcatCoEObject record;
  uint32_t length;
};

// Holds a copy of every value the record may reach by pointer; the data bytes follow in the tail.
struct SoEBlock {
  Block head;
  EcatSoECommand record;
  uint32_t result;
  uint32_t size;
  uint16_t idn, error;
  uint8_t drive, flags;
};

// Both net ids are copied as 8 bytes, so the caller must supply that many for each.
struct AoEBlock {
  Block head;
  EcatAoECommand record;
  uint8_t targetNetId[8], sourceNetId[8];
  uint32_t readLength, amsError, adsResult, result;
};

struct ODBlock {
  Block head;
  EcatCoEInfoObject record;
  void* answer;  // the record the master hands out
};

// An object-dictionary request of the cache: kind 16, 32 or 64.
template <EcatRpcBound id>
Waited ODRequest(CRPCExecutor& executor, const Events& events, uint32_t master, EcatSlaveOD* od, ODBlock* block,
                uint32_t* code) {
  // Not checked here: Prepare has already refused an unbound id.
  const auto request = executor.Bound<id>();
  EcatCoEInfoObject& record = block->record;
  record.slaveIndex = od->slaveIndex;
  record.timeoutMs = kRpcODRequestMs;
  record.description = &block->answer;
  return SubmitAndWait(executor, events, master, &block->head, BoundMs(kRpcODRequestMs), false,
                       [&](EcatSyncEvent* event) {
                         // The event exists only once SubmitAndWait has created it, so the record
                         // receives it here, just before the submit.
                         record.event = event;
                         // The index request has a different signature and takes od from the
                         // record instead. The choice must be made at compile time, since the
                         // other call would not compile for that id.
                         if constexpr (id == kBound_EcatSlaveODGetObjectsIndexes)
                           return request(master, od->slaveIndex, &record);
                         else
                           return request(master, od->slaveIndex, od, &record);
                       },
                       code);
}

// The events and the request function of id bound, and a block of T;
// 0x8004 or 0x8001 otherwise.
template <EcatRpcBound id, typename T>
uint32_t Prepare(CRPCExecutor& executor, Events* events, size_t extra, T** block) {
  *block = nullptr;
  // Checked before anything is allocated, so on any error *block is null and the caller has
  // nothing to free.
  if (!Bind(executor, events) || executor.Bound<id>() == nullptr) return ECAT_E_NOTIMPL;
  *block = NewBlock<T>(extra);
  return *block != nullptr ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
}

}  // namespace

// The data argument is input and output: capacity bytes are read from it and, unless the wait
// fails, capacity bytes are written back, whatever *length says. The caller's memory must cover
// all of them.
uint32_t RpcAddCoEObject(CRPCExecutor& executor, uint32_t master, uint16_t slave, uint16_t index, uint8_t subIndex,
                         uint8_t type, uint32_t timeoutMs, uint32_t* length, uint8_t* data, uint32_t capacity) {
  if (capacity == 0 || length == nullptr || data == nullptr) return ECAT_E_INVALIDARG;
  Events events;
  CoEBlock* block = nullptr;
  uint32_t code = Prepare<kBound_EcatAddCoEObject>(executor, &events, capacity, &block);
  if (code != ECAT_S_NOERROR) return code;
  uint8_t* buffer = Tail(block);
  memcpy(buffer, data, capacity);
  block->length = *length;
  EcatCoEObject& record = block->record;
  record.slaveIndex = slave;
  record.index = index;
  record.subIndex = subIndex;
  record.type = type;
  record.length = &block->length;
  record.data = buffer;
  record.bufferSize = capacity;
  // A time-out of 0 passes through unchanged and leaves the choice to the master; BoundMs then
  // allows for that default.
  record.timeoutMs = RequestMs(timeoutMs);
  const auto add = executor.Bound<kBound_EcatAddCoEObject>();
  const Waited waited = SubmitAndWait(executor, events, master, &block->head, BoundMs(record.timeoutMs), false,
                                      [&](EcatSyncEvent* event) {
                                        record.event = event;
                                        return add(master, &record);
                                      },
                                      &code);
  if (waited == kGone) return code;
  // After kNotQueued the submit's own code stands, because record.result was never filled by a
  // completed request.
  if (waited == kSignalled) code = record.result;
  *length = block->length;
  memcpy(data, buffer, capacity);
  EcatRPCFree(block);
  return code;
}

// Types 0 to 3 fill the request side of the record's union and 4 and 5 the receive side. Drive,
// flags, idn, error and size are copied in, and copied back unless the wait fails.
uint32_t RpcAddSoEObject(CRPCExecutor& executor, uint32_t master, uint16_t slave, uint8_t* drive, uint8_t type,
                         uint8_t* flags, uint16_t* idn, uint8_t* data, uint32_t* size, uint16_t* error,
                         uint32_t timeoutMs) {
  if (type > 5) return ECAT_E_INVALIDARG;
  if (drive == nullptr || flags == nullptr || idn == nullptr || size == nullptr || error == nullptr)
    return ECAT_E_INVALIDPOINTER;
  // Types 3 and 4 exchange only the 16-bit error word, so their *size is no buffer length and data
  // may be null.
  const bool carriesData = type != 3 && type != 4;
  // The incoming *size is also the limit for the way back: if the master reports 100 for a 64-byte
  // buffer, the caller gets 64.
  const uint32_t capacity = carriesData ? *size : 0;
  if (capacity != 0 && data == nullptr) return ECAT_E_INVALIDPOINTER;
  Events events;
  SoEBlock* block = nullptr;
  uint32_t code = Prepare<kBound_EcatSoECommandAdd>(executor, &events, capacity, &block);
  if (code != ECAT_S_NOERROR) return code;
  uint8_t* buffer = Tail(block);
  if (capacity != 0) memcpy(buffer, data, capacity);
  block->drive = *drive;
  block->flags = *flags;
  block->idn = *idn;
  block->error = *error;
  block->size = *size;
  // Queued until the master writes its final code: never overwritten by
  // the submit's 7 after the master may have completed.
  block->result = ECAT_S_QUEUED;
  EcatSoECommand& record = block->record;
  record.operation = type;
  if (type <= 3) {
    record.u.request.driveNumber = block->drive;
    record.u.request.elementFlags = &block->flags;
    record.u.request.idn = block->idn;
    if (type == 3) {
      // The error word itself is the data of this type, so the bytes land in block->error and
      // return through *error.
      record.u.request.data = reinterpret_cast<uint8_t*>(&block->error);
    } else {
      record.u.request.data = buffer;
      record.u.request.errorCode = &block->error;
      // Type 0 passes the length by pointer, so the master can change it; types 1 and 2 pass it by
      // value, and *size comes back as it was.
      if (type == 0)
        record.u.request.size.length = &block->size;
      else
        record.u.request.size.dataLength = block->size;
    }
  } else {
    // Here drive, flags and idn go by pointer, so the master can fill in what it received.
    record.u.receive.driveNumber = &block->drive;
    record.u.receive.elementFlags = &block->flags;
    record.u.receive.idn = &block->idn;
    record.u.receive.data = type == 4 ? reinterpret_cast<uint8_t*>(&block->error) : buffer;
    if (type == 5) record.u.receive.length = &block->size;
  }
  record.timeoutMs = RequestMs(timeoutMs);
  record.result = &block->result;
  const auto add = executor.Bound<kBound_EcatSoECommandAdd>();
  const Waited waited = SubmitAndWait(executor, events, master, &block->head, BoundMs(record.timeoutMs), false,
                                      [&](EcatSyncEvent* event) {
                                        record.event = event;
                                        return add(master, slave, &record);
                                      },
                                      &code);
  if (waited == kGone) return code;
  // A signal with the result still at queued means that the master finished without writing a
  // final code; the caller gets a time-out rather than a 7 it might take for pending.
  if (waited == kSignalled) code = block->result == ECAT_S_QUEUED ? ECAT_E_CALLTIMEOUT : block->result;
  *drive = block->drive;
  *flags = block->flags;
  *idn = block->idn;
  *error = block->error;
  *size = carriesData ? std::min(block->size, capacity) : block->size;
  if (capacity != 0) memcpy(data, buffer, capacity);
  EcatRPCFree(block);
  return code;
}

// One buffer of request.capacity bytes serves both directions: it carries the data to write and is
// overwritten by the data read.
uint32_t RpcAddAoEObject(CRPCExecutor& executor, uint32_t master, uint16_t slave, const RpcAoERequest& request) {
  if (request.targetNetId == nullptr || request.sourceNetId == nullptr || request.readLength == nullptr ||
      request.amsError == nullptr || request.adsResult == nullptr || (request.capacity != 0 && request.data == nullptr))
    return ECAT_E_INVALIDPOINTER;
  Events events;
  AoEBlock* block = nullptr;
  uint32_t code = Prepare<kBound_EcatAoECommandAdd>(executor, &events, request.capacity, &block);
  if (code != ECAT_S_NOERROR) return code;
  uint8_t* buffer = Tail(block);
  if (request.capacity != 0) memcpy(buffer, request.data, request.capacity);
  memcpy(block->targetNetId, request.targetNetId, sizeof block->targetNetId);
  memcpy(block->sourceNetId, request.sourceNetId, sizeof block->sourceNetId);
  // Both lengths are capped at capacity, since the tail has no more room: a readLength of 500 with
  // a capacity of 128 asks for 128.
  block->readLength = std::min(*request.readLength, request.capacity);
  block->amsError = *request.amsError;
  block->adsResult = *request.adsResult;
  // Starts as an error, so a signal without a written result is not reported as success.
  block->result = ECAT_E_MBXGENERAL;
  EcatAoECommand& record = block->record;
  record.targetNetId = block->targetNetId;
  record.targetPort = request.targetPort;
  record.sourceNetId = block->sourceNetId;
  record.sourcePort = request.sourcePort;
  record.command = request.command;
  record.indexGroup = request.indexGroup;
  record.indexOffset = request.indexOffset;
  record.readLength = &block->readLength;
  record.writeLength = std::min(request.writeLength, request.capacity);
  record.data = buffer;
  record.amsError = &block->amsError;
  record.adsResult = &block->adsResult;
  record.timeoutMs = RequestMs(request.timeoutMs);
  record.result = &block->result;
  const auto add = executor.Bound<kBound_EcatAoECommandAdd>();
  // BoundMs is not used here: a time-out of 0 waits the server's longest request time plus the
  // margin, not the 1000 ms default.
  const uint32_t bound = (record.timeoutMs == 0 ? kRpcMaxRequestMs : record.timeoutMs) + kRpcWaitMarginMs;
  // With true, any submit code without bit 15 set counts as queued, so even a plain 0 is followed
  // by the wait and the final code comes from block->result.
  const Waited waited = SubmitAndWait(executor, events, master, &block->head, bound, true,
                                      [&](EcatSyncEvent* event) {
                                        record.event = event;
                                        return add(master, slave, &record);
                                      },
                                      &code);
  if (waited == kGone) return code;
  if (waited == kSignalled) code = block->result;
  *request.readLength = std::min(block->readLength, request.capacity);
  *request.amsError = block->amsError;
  *request.adsResult = block->adsResult;
  if (request.capacity != 0) memcpy(request.data, buffer, request.capacity);
  EcatRPCFree(block);
  return code;
}

// The answer record belongs to the master; the block holds only a pointer to it, so the values are
// copied out before returning.
uint32_t RpcODGetDescription(CRPCExecutor& executor, uint32_t master, EcatSlaveOD* od, uint16_t index,
                             uint8_t* maxSubIndex, uint8_t* objectCode, uint32_t capacity, char* name) {
  if (od == nullptr || maxSubIndex == nullptr || objectCode == nullptr) return ECAT_E_INVALIDPOINTER;
  Events events;
  ODBlock* block = nullptr;
  uint32_t code = Prepare<kBound_EcatSlaveODGetDescription>(executor, &events, 0, &block);
  if (code != ECAT_S_NOERROR) return code;
  block->record.index = index;
  block->record.type = 32;
  const Waited waited = ODRequest<kBound_EcatSlaveODGetDescription>(executor, events, master, od, block, &code);
  if (waited == kGone) return code;
  if (waited == kSignalled) code = block->record.result;
  const auto* answer = static_cast<const EcatSlaveODObjectDesc*>(block->answer);
  // Success without an answer record still returns success and leaves the outputs as they were.
  if (code == ECAT_S_NOERROR && answer != nullptr) {
    *maxSubIndex = answer->maxSubIndex;
    *objectCode = answer->objectCode;
    CopyName(answer->name, capacity, name);
  }
  EcatRPCFree(block);
  return code;
}

uint32_t RpcODGetObjectIndexes(CRPCExecutor& executor, uint32_t master, EcatSlaveOD* od, uint8_t** indexes,
                               uint32_t* count) {
  if (od == nullptr || indexes == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  *indexes = nullptr;
  Events events;
  ODBlock* block = nullptr;
  uint32_t code = Prepare<kBound_EcatSlaveODGetObjectsIndexes>(executor, &events, 0, &block);
  if (code != ECAT_S_NOERROR) return code;
  block->record.type = 16;
  block->record.od = od;
  const Waited waited = ODRequest<kBound_EcatSlaveODGetObjectsIndexes>(executor, events, master, od, block, &code);
  if (waited == kGone) return code;
  if (waited == kSignalled) code = block->record.result;
  // The indexes arrive in od, not in the block, so the block can go before they are read.
  EcatRPCFree(block);
  if (code != ECAT_S_NOERROR) return code;
  *count = od->count;
  // An object dictionary without entries is a success with *indexes null.
  if (*count == 0) return code;
  // Two bytes for each index: 3 indexes take 6 bytes. The copy becomes the caller's, to be freed
  // with EcatRPCFree.
  const size_t bytes = static_cast<size_t>(*count) * sizeof(uint16_t);
  *indexes = static_cast<uint8_t*>(EcatRPCMalloc(bytes));
  if (*indexes == nullptr) return ECAT_E_NOMEMORY;
  memcpy(*indexes, od->indexes, bytes);
  return code;
}

uint32_t RpcODGetEntryDescription(CRPCExecutor& executor, uint32_t master, EcatSlaveOD* od, uint16_t index,
                                  uint8_t subIndex, RpcODEntry* entry, uint32_t capacity, char* name) {
  if (od == nullptr || entry == nullptr) return ECAT_E_INVALIDPOINTER;
  // Cleared before anything can fail, so after any later return each pointer is either null or a
  // copy the caller owns.
  entry->defaultValue = entry->maximum = entry->minimum = nullptr;
  Events events;
  ODBlock* block = nullptr;
  uint32_t code = Prepare<kBound_EcatSlaveODGetEntryDescription>(executor, &events, 0, &block);
  if (code != ECAT_S_NOERROR) return code;
  block->record.index = index;
  block->record.subIndex = subIndex;
  block->record.type = 64;
  // valueInfo goes both ways: it selects what the master is asked for and is replaced below by
  // what the answer holds.
  block->record.valueInfo = entry->valueInfo;
  const Waited waited = ODRequest<kBound_EcatSlaveODGetEntryDescription>(executor, events, master, od, block, &code);
  if (waited == kGone) return code;
  if (waited == kSignalled) code = block->record.result;
  const auto* answer = static_cast<const EcatSlaveODEntryDesc*>(block->answer);
  // The answer pointer was read out first and leads to the master's record, not into the block, so
  // it stays usable after this.
  EcatRPCFree(block);
  if (code != ECAT_S_NOERROR) return code;
  // Unlike RpcODGetDescription, a success without a record becomes an error here, as there is no
  // entry to fill in.
  if (answer == nullptr) return ECAT_E_ODNOSUBOBJECT;
  entry->valueInfo = answer->valueInfo;
  entry->dataType = answer->dataType;
  entry->bitLength = answer->bitLength;
  entry->access = answer->access;
  entry->unitType = answer->unitType;
  CopyName(answer->name, capacity, name);
  // Without a bit length there are no value bytes to size, so the three pointers stay null.
  if (entry->bitLength == 0) return code;
  // Whole bytes as the master stores them: a 12-bit value keeps its top
  // bits, a bit type its one byte.
  const size_t bytes = (static_cast<size_t>(entry->bitLength) + 7) / 8;
  // 12 bits make 2 bytes and 1 bit makes 1; all three values share that size.
  const struct {
    const uint8_t* from;
    uint8_t** to;
  } copies[] = {{answer->defaultValue, &entry->defaultValue},
                {answer->maximum, &entry->maximum},
                {answer->minimum, &entry->minimum}};
  for (const auto& copy : copies) {
    // A value the master does not have stays null in the entry, which sets it apart from a value
    // of zero.
    if (copy.from == nullptr) continue;
    *copy.to = static_cast<uint8_t*>(EcatRPCMalloc(bytes));
    if (*copy.to == nullptr) {
      // All or nothing: if the maximum cannot be allocated, the default value already copied is
      // freed too. The loop also passes pointers that are still null to EcatRPCFree.
      for (const auto& made : copies) {
        EcatRPCFree(*made.to);
        *made.to = nullptr;
      }
      // Keeps the entry consistent: no value pointers, and no length that would announce them.
      entry->bitLength = 0;
      return ECAT_E_NOMEMORY;
    }
    memcpy(*copy.to, copy.from, bytes);
  }
  return code;
}

// Frees without testing for a signal, so call it only when this master can no longer write to its
// records. Requests still being waited for are not on the list and stay untouched.
void RpcReleaseBlockingRequestsOf(CRPCExecutor& executor, uint32_t master) {
  Events events;
  // Unbound, no block was ever made.
  if (!Bind(executor, &events)) return;
  std::lock_guard<std::mutex> guard(leftLock);
  Release(events, [&](Block* block) { return block->master == master; });
}

// Counts without sweeping, so blocks signalled since the last request are still included.
uint32_t RpcBlockingRequestsLeft() {
  std::lock_guard<std::mutex> guard(leftLock);
  return leftCount;
}
