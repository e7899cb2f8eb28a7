// Mailbox client requests and the master's active list (see the header).
#include "mailbox/ecatmailbox/coe/ecatmailboxrequest.h"

#include <string.h>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// The 64-bit type widens timeoutMs * kNsPerMs before it multiplies: 5000 ms gives 5,000,000,000
// ns, which 32 bits could not hold.
constexpr uint64_t kNsPerMs = 1000000u;
constexpr uint64_t kPollNs = 100000u;  // "any" polls every 100 us

// Scope guard for the master's list of active requests: each early return below releases the lock
// through the destructor. The constructor reads master, so callers test it for null first. A Leave
// needs a matching Enter before the scope ends, because the destructor leaves the lock once more.
class RequestsLock {
 public:
  explicit RequestsLock(EcatMaster* master) : lock_(master->requestsLock) {
    EcatMasterLockEnter(lock_, ECAT_LOCK_RANK_MB_REQUESTS);
  }
  ~RequestsLock() { EcatMasterLockLeave(lock_, ECAT_LOCK_RANK_MB_REQUESTS); }
  // Left while the caller sleeps or waits.
  void Leave() { EcatMasterLockLeave(lock_, ECAT_LOCK_RANK_MB_REQUESTS); }
  // Other clients may have changed the list in between, so positions and counts read before Leave
  // no longer hold and must be read again.
  void Enter() { EcatMasterLockEnter(lock_, ECAT_LOCK_RANK_MB_REQUESTS); }
  RequestsLock(const RequestsLock&) = delete;
  RequestsLock& operator=(const RequestsLock&) = delete;

 private:
  EcatCriticalSection* lock_;
};

// The master's own parameters win; the global INI parameters serve only a master that has none.
const EcatIniParams* ParamsOf(const EcatMaster* master) {
  return master->params != nullptr ? master->params : EcatGetINIParams();
}
// Without parameters the capacity is 0, so Write refuses each request with ECAT_E_ARRAYBOUNDS.
uint32_t Capacity(const EcatMaster* master) {
  const EcatIniParams* params = ParamsOf(master);
  return params != nullptr ? params->maxActiveRequests : 0u;
}

// Direction of a CoE transfer, with complete access or without. Write uses it to refuse client
// data, Complete to decide who owns the buffer.
bool Uploads(uint8_t type) { return type == ECAT_COE_TYPE_UPLOAD || type == ECAT_COE_TYPE_CA_UPLOAD; }
bool KnownType(uint8_t type) {
  return type == ECAT_COE_TYPE_DOWNLOAD || type == ECAT_COE_TYPE_CA_DOWNLOAD || Uploads(type);
}

uint64_t NowNs() {
  uint64_t stamp = 0;
  EcatTimerNsGetCurTimeStamp(&stamp);
  return stamp;
}

// Position in the active list, or -1.
int64_t Find(const EcatMaster* master, const EcatMailboxRequest* request) {
  // A missing list counts as empty. The 64-bit result holds each uint32_t position as well as -1.
  if (master->requests == nullptr) return -1;
  for (uint32_t i = 0; i < master->requestCount; ++i)
    if (master->requests[i] == request) return i;
  return -1;
}

// Closes the gap and keeps the writing order, without freeing the request. With 5 entries and at =
// 1, the 3 pointers from positions 2 to 4 move to 1 to 3, slot 4 becomes null and the count 4. The
// position must be below requestCount, or the unsigned subtraction wraps.
void RemoveAt(EcatMaster* master, uint32_t at) {
  const uint32_t after = master->requestCount - at - 1u;
  memmove(&master->requests[at], &master->requests[at + 1], after * sizeof(EcatMailboxRequest*));
  master->requests[--master->requestCount] = nullptr;
}

// The event has fired (consumes it: the caller completes the request).
bool Fired(EcatMailboxRequest* request) {
  // A request without an event was never written and cannot have fired. The wait only polls, so
  // this may be called with the lock held.
  return request->event != nullptr && EcatSyncWaitEvent(request->event, ECAT_WAIT_TEST) == ECAT_S_NOERROR;
}

// Takes the record's answer: the result, and for an upload the data the
// block filled (allocated there when the request had none). The event is
// left fired, so that a client waiting for this very request wakes and finds
// it completed.
void Complete(EcatMailboxRequest* request) {
  // Keeps a second completion from rewinding the read position or handling the buffers again.
  if (request->done != 0) return;
  if (request->type == ECAT_MB_REQUEST_SOE) {
    // The block wrote the result into the request; a read's bytes are in
    // the buffer, a write's buffer is done with.
    const uint8_t op = request->record.soe.operation;
    // Rewinds so that Read starts at the first byte. After an error the length is cleared, because
    // the buffer holds no valid answer.
    if (op == ECAT_SOE_OP_READ || op == ECAT_SOE_OP_EMERGENCY) {
      request->readPosition = 0;
      if (ECAT_FAILED(request->result)) request->dataLength = 0;
    } else if (op == ECAT_SOE_OP_WRITE) {
      // The pointer is cleared because Free releases data again when the request is destroyed.
      EcatFreeEx(request->data);
      request->data = nullptr;
      request->dataLength = 0;
      request->readPosition = 0;
    }
    request->done = 1;
    // Fired or the wait consumed the event, so it is set again for another client that waits on
    // this request.
    EcatSyncSetEvent(request->event);
    return;
  }
  // Unlike an SoE command, whose result pointer leads straight into the request, the CoE record
  // keeps its own result, which has to be copied.
  EcatCoEObject& coe = request->record.coe;
  request->result = coe.result;
  if (!ECAT_FAILED(request->result)) {
    if (Uploads(coe.type)) {
      // A different pointer means the block allocated the answer: the request drops its old buffer
      // and takes ownership of the new one. With equal pointers, freeing would destroy the answer
      // itself. The length needs no copy, as coe.length points at dataLength.
      if (coe.data != request->data) {
        EcatFreeEx(request->data);
        request->data = coe.data;
      }
    } else {
      // A finished download has nothing to hand out, so Read then reports zero bytes. The buffer
      // stays allocated until the request is freed.
      request->dataLength = 0;
    }
    request->readPosition = 0;
  } else if (Uploads(coe.type)) {
    request->dataLength = 0;
  }
  request->done = 1;
  EcatSyncSetEvent(request->event);
}

// Queues an SoE request whose event exists: its command points at the
// buffer (read, write, emergency) and carries the event.
uint32_t WriteSoE(EcatMaster* master, EcatMailboxRequest* request, uint32_t length, uint32_t* written) {
  EcatSoECommand& soe = request->record.soe;
  // The buffer is attached here and not at creation, since Write may only just have allocated it.
  switch (soe.operation) {
    case ECAT_SOE_OP_READ: soe.u.request.data = request->data; break;
    case ECAT_SOE_OP_WRITE:
    case ECAT_SOE_OP_WRITE2:
      soe.u.request.data = request->data;
      soe.u.request.size.dataLength = request->dataLength;
      break;
    case ECAT_SOE_OP_EMERGENCY: soe.u.receive.data = request->data; break;
    // CANCEL and NOTIFICATION keep the pointers into the request's own fields that creation set.
    default: break;
  }
  soe.event = request->event;
  // Cleared before queuing: soe.result points at this field, and the mailbox thread may write the
  // answer as soon as the command is queued.
  request->result = 0;
  uint32_t code;
  {
    EcatMasterLockScope ex(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    code = EcatMasterSoECommandAdd(master, request->slaveIndex, &soe);
  }
  if (ECAT_FAILED(code)) return code;
  // Only a queued command gets a later answer, so only then does the request join the list. The
  // answer may arrive before the append, but it is not missed: the event stays fired, and the list
  // is read under the requests lock, still held here. Write has already checked that there is
  // room.
  if (code == ECAT_S_QUEUED) {
    master->requests[master->requestCount++] = request;
    request->done = 0;
  } else {
    request->result = code;
    request->done = 1;
  }
  if (written != nullptr) *written = length;
  return code;
}

// The SoE request behind a getter's arguments.
uint32_t SoEOf(const EcatMailboxRequest* request, const void* out) {
  // The request is tested before the output, so when both are null the result is
  // ECAT_E_INVALIDARG.
  if (request == nullptr || request->type != ECAT_MB_REQUEST_SOE) return ECAT_E_INVALIDARG;
  return out == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_NOERROR;
}

// The request must be out of the active list and no longer in flight, because the block writes
// into it and sets its event.
void Free(EcatMailboxRequest* request) {
  if (request->event != nullptr) EcatSyncDestroyEvent(request->event);
  EcatFreeEx(request->data);
  EcatFreeEx(request);
}

// Destroy-pending requests whose event fired: completed, removed, freed.
void Reap(EcatMaster* master) {
  uint32_t i = 0;
  // After a removal the next entry has moved to position i, so i only advances when nothing was
  // removed.
  while (master->requests != nullptr && i < master->requestCount) {
    EcatMailboxRequest* request = master->requests[i];
    // The mark is tested first because Fired consumes the event; the other order would take the
    // signal from a client still waiting for its own request.
    if (request->destroyPending != 0 && Fired(request)) {
      // Completing comes before freeing so that an upload buffer allocated by the block passes to
      // the request and is freed with it.
      Complete(request);
      RemoveAt(master, i);
      Free(request);
      continue;
    }
    ++i;
  }
}

// Needed at entry and again after each sleep of WaitAny, since the master may have been stopped
// while the lock was free.
uint32_t Usable(const EcatMaster* master) {
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  if (!EcatMasterIsStarted(master) || master->requests == nullptr) return ECAT_E_NOTSTARTED;
  return ECAT_S_NOERROR;
}

uint32_t WaitAny(EcatMaster* master, RequestsLock& lock, EcatMailboxRequest** request, uint32_t timeoutMs,
                 uint32_t* result) {
  if (master->requestCount == 0) return ECAT_E_QUEUEEMPTY;
  // Taken once, so the time-out covers the whole wait and not each poll.
  const uint64_t start = NowNs();
  for (;;) {
    for (uint32_t i = 0; i < master->requestCount; ++i) {
      EcatMailboxRequest* candidate = master->requests[i];
      // A destroyed request belongs to no client any more.
      if (candidate->destroyPending != 0 || !Fired(candidate)) continue;
      // The request leaves the list but still belongs to the client, who reads and destroys it. A
      // later wait for it finds it outside the list and returns the stored result.
      Complete(candidate);
      RemoveAt(master, i);
      *request = candidate;
      *result = candidate->result;
      return ECAT_S_NOERROR;
    }
    // Tested after a full scan, so a time-out of 0 still looks at each request once. With 1 ms the
    // limit is 1,000,000 ns, about ten sleeps of 100 us at most.
    if (timeoutMs != ECAT_MB_REQUEST_FOREVER && NowNs() - start >= timeoutMs * kNsPerMs) return ECAT_E_CALLTIMEOUT;
    lock.Leave();
    EcatTimerNsSleep(kPollNs);
    lock.Enter();
    const uint32_t usable = Usable(master);
    if (ECAT_FAILED(usable)) return usable;
    Reap(master);
    // Another client may have taken the last request during the sleep, or the reaping removed it;
    // then nothing is left to wait for.
    if (master->requestCount == 0) return ECAT_E_QUEUEEMPTY;
  }
}

uint32_t WaitOne(EcatMaster* master, RequestsLock& lock, EcatMailboxRequest* request, uint32_t timeoutMs,
                 uint32_t* result) {
  if (Find(master, request) < 0) {
    // Completed before (a client that waits again after Read asked for
    // more): its stored result. Never written: nothing to wait for.
    if (request->event == nullptr || request->done == 0) return ECAT_E_INVALIDPOINTER;
    *result = request->result;
    return ECAT_S_NOERROR;
  }
  // The two special values need their own mapping: multiplied like the others, 0xFFFFFFFF ms would
  // become a finite wait of about 49.7 days. An ordinary 2000 ms becomes 2,000,000,000 ns.
  const uint64_t limit = timeoutMs == 0                         ? ECAT_WAIT_TEST
                         : timeoutMs == ECAT_MB_REQUEST_FOREVER ? ECAT_WAIT_INFINITE
                                                                : timeoutMs * kNsPerMs;
  lock.Leave();
  const uint32_t waited = EcatSyncWaitEvent(request->event, limit);
  lock.Enter();
  // After a time-out the request stays in the list, and the client can wait for it again.
  if (ECAT_FAILED(waited)) return waited;
  // Looked up again because removals may have shifted its position. If another client or the stop
  // completed it meanwhile, it is gone from the list and only its result is taken.
  const int64_t at = Find(master, request);
  if (at >= 0) {
    Complete(request);
    RemoveAt(master, static_cast<uint32_t>(at));
  }
  *result = request->result;
  return ECAT_S_NOERROR;
}

// Stop, after the threads ended: every CoE block's client ring drained
// (confirmed), then every active request completed; 0x8041 for one whose
// answer never came. Destroyed ones are freed, the others stay with their
// clients.
void ReleaseAll(EcatMaster* master) {
  if (master->requests == nullptr) return;
  // The drain goes first so that requests it finishes are seen as fired below and keep their real
  // result.
  for (uint16_t s = 0; s < master->slaveCount; ++s) {
    EcatSlave* slave = master->slaves != nullptr ? master->slaves[s] : nullptr;
    if (slave != nullptr && slave->mailbox != nullptr) master->hooks->mailbox->processTimeouts(slave->mailbox, 1);
  }
  for (uint32_t i = 0; i < master->requestCount; ++i) {
    EcatMailboxRequest* request = master->requests[i];
    master->requests[i] = nullptr;
    if (Fired(request)) {
      Complete(request);
    } else if (request->done == 0) {
      request->result = ECAT_E_ABORTED;
      request->done = 1;
      // Wakes a client waiting for this one.
      EcatSyncSetEvent(request->event);
    }
    if (request->destroyPending != 0) Free(request);
  }
  master->requestCount = 0;
}

uint32_t CreateNothing(EcatMaster*, uint32_t) { return ECAT_S_NOERROR; }

// The master reaches this code through the table: release empties the active list at stop, while
// creation has nothing to prepare.
const EcatRequestHooks kRequestHooks = {.create = CreateNothing, .release = ReleaseAll};

}  // namespace

extern "C" {

const EcatRequestHooks* EcatMasterRequestHooksOfBuild(void) { return &kRequestHooks; }

uint32_t EcatMailboxRequestCoERequestCreate(EcatMaster* master, uint16_t fixedAddress, uint16_t index,
                                            uint8_t subIndex, uint32_t flags, EcatMailboxRequest** request) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDARG;
  RequestsLock lock(master);
  if (master->slaveCount == 0 || master->slaves == nullptr) return ECAT_E_INVALIDARG;
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  // Only the low byte selects the transfer: flags 0x0102 gives type 2, an upload. The higher bits
  // are ignored here.
  const uint8_t type = static_cast<uint8_t>(flags & 0xFFu);
  if (!KnownType(type)) return ECAT_E_INVALIDARG;
  int32_t slaveIndex = -1;
  // Takes the first slave with this address and skips empty slots. The signed 32-bit index leaves
  // -1 free for "not found".
  for (uint16_t i = 0; i < master->slaveCount && slaveIndex < 0; ++i)
    if (master->slaves[i] != nullptr && master->slaves[i]->fixedAddress == fixedAddress) slaveIndex = i;
  if (slaveIndex < 0) return ECAT_E_INVALIDARG;
  auto* created = static_cast<EcatMailboxRequest*>(EcatMallocEx(sizeof(EcatMailboxRequest)));
  if (created == nullptr) return ECAT_E_NOMEMORY;
  // Zeroing leaves the event null, which marks the request as never written until Write creates
  // one.
  memset(created, 0, sizeof *created);
  created->type = ECAT_MB_REQUEST_COE;
  created->done = 1;
  created->timeoutMs = ECAT_MB_REQUEST_TIMEOUT_MS;
  created->fixedAddress = fixedAddress;
  created->slaveIndex = static_cast<uint16_t>(slaveIndex);
  EcatCoEObject& coe = created->record.coe;
  coe.slaveIndex = static_cast<uint16_t>(slaveIndex);
  coe.index = index;
  coe.subIndex = subIndex;
  coe.type = type;
  // The block writes the received length straight into the request. The record thus points into
  // its own allocation, so a request must not be copied or moved.
  coe.length = &created->dataLength;
  coe.timeoutMs = ECAT_MB_REQUEST_TIMEOUT_MS;
  *request = created;
  return ECAT_S_NOERROR;
}

uint32_t EcatMailboxRequestSoERequestCreate(EcatMaster* master, uint16_t fixedAddress, uint8_t driveNumber,
                                            uint8_t operation, uint8_t elementFlags, uint16_t idn, uint16_t value,
                                            uint32_t dataSize, EcatMailboxRequest** request) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDARG;
  // A read needs its buffer from the start, since Write only allocates when the client passes
  // data.
  if (operation > ECAT_SOE_OP_EMERGENCY || (operation == ECAT_SOE_OP_READ && dataSize == 0)) return ECAT_E_INVALIDARG;
  RequestsLock lock(master);
  if (master->slaveCount == 0 || master->slaves == nullptr) return ECAT_E_INVALIDARG;
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  int32_t slaveIndex = -1;
  for (uint16_t i = 0; i < master->slaveCount && slaveIndex < 0; ++i)
    if (master->slaves[i] != nullptr && master->slaves[i]->fixedAddress == fixedAddress) slaveIndex = i;
  if (slaveIndex < 0) return ECAT_E_INVALIDARG;
  auto* created = static_cast<EcatMailboxRequest*>(EcatMallocEx(sizeof(EcatMailboxRequest)));
  if (created == nullptr) return ECAT_E_NOMEMORY;
  memset(created, 0, sizeof *created);
  // The size given here also fixes what Write accepts: with dataSize 4, a Write of 4 bytes fills
  // the buffer, one of 0 bytes leaves its content as it is, and another length is refused.
  if (dataSize != 0) {
    created->data = static_cast<uint8_t*>(EcatMallocEx(dataSize));
    if (created->data == nullptr) {
      EcatFreeEx(created);
      return ECAT_E_NOMEMORY;
    }
    memset(created->data, 0, dataSize);
    created->dataLength = dataSize;
  }
  created->type = ECAT_MB_REQUEST_SOE;
  created->done = 1;
  created->timeoutMs = ECAT_MB_REQUEST_TIMEOUT_MS;
  created->fixedAddress = fixedAddress;
  created->slaveIndex = static_cast<uint16_t>(slaveIndex);
  created->driveNumber = driveNumber;
  created->operation = operation;
  created->elementFlags = elementFlags;
  created->idn = idn;
  created->reserved = value;
  EcatSoECommand& soe = created->record.soe;
  soe.operation = operation;
  // Operations up to CANCEL carry drive number and IDN by value and take back element flags and
  // error code through pointers. The two receiving operations have pointers throughout, so an
  // incoming message fills the fields that the getters return.
  if (operation <= ECAT_SOE_OP_CANCEL) {
    soe.u.request.driveNumber = driveNumber;
    soe.u.request.elementFlags = &created->elementFlags;
    soe.u.request.idn = idn;
    soe.u.request.errorCode = &created->errorCode;
    // A read gets a pointer for the length to come back; for the writes, WriteSoE enters the
    // length itself once the data is known.
    if (operation == ECAT_SOE_OP_READ) soe.u.request.size.length = &created->dataLength;
    // The value's two bytes, least significant first on every target.
    if (operation == ECAT_SOE_OP_CANCEL) soe.u.request.data = reinterpret_cast<uint8_t*>(&created->reserved);
  } else {
    soe.u.receive.driveNumber = &created->driveNumber;
    soe.u.receive.elementFlags = &created->elementFlags;
    soe.u.receive.idn = &created->idn;
    soe.u.receive.length = &created->dataLength;
    // A notification's 2 data bytes go to the error code.
    soe.u.receive.data = operation == ECAT_SOE_OP_NOTIFICATION ? reinterpret_cast<uint8_t*>(&created->errorCode)
                                                               : created->data;
  }
  soe.timeoutMs = ECAT_MB_REQUEST_TIMEOUT_MS;
  soe.result = &created->result;
  *request = created;
  return ECAT_S_NOERROR;
}

// The block updates this field through the command's pointer, so it holds the creation value until
// an answer arrives. On an error code the output is left untouched.
uint32_t EcatMailboxRequestSoEGetElementFlags(EcatMaster*, EcatMailboxRequest* request, uint8_t* flags) {
  const uint32_t code = SoEOf(request, flags);
  if (code == ECAT_S_NOERROR) *flags = request->elementFlags;
  return code;
}

// For NOTIFICATION and EMERGENCY this is the IDN received; for the other operations it is the one
// given at creation.
uint32_t EcatMailboxRequestSoEGetIDN(EcatMaster*, EcatMailboxRequest* request, uint16_t* idn) {
  const uint32_t code = SoEOf(request, idn);
  if (code == ECAT_S_NOERROR) *idn = request->idn;
  return code;
}

// For a NOTIFICATION this field holds the message's two data bytes instead of an error code.
uint32_t EcatMailboxRequestSoEGetErrorCode(EcatMaster*, EcatMailboxRequest* request, uint16_t* error) {
  const uint32_t code = SoEOf(request, error);
  if (code == ECAT_S_NOERROR) *error = request->errorCode;
  return code;
}

// Like the IDN, this comes from the received message for NOTIFICATION and EMERGENCY, and otherwise
// from creation.
uint32_t EcatMailboxRequestSoEGetDriveNumber(EcatMaster*, EcatMailboxRequest* request, uint8_t* drive) {
  const uint32_t code = SoEOf(request, drive);
  if (code == ECAT_S_NOERROR) *drive = request->driveNumber;
  return code;
}

uint32_t EcatMailboxRequestSetTimeout(EcatMaster* master, EcatMailboxRequest* request, uint32_t ms) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDARG;
  RequestsLock lock(master);
  // Once Write has created the event, the record may already be queued with its time-out.
  if (request->event != nullptr) return ECAT_E_BUSY;
  request->timeoutMs = ms;
  // The records share a union, so the type must choose the member; writing through the wrong one
  // could overwrite another field.
  if (request->type == ECAT_MB_REQUEST_SOE) {
    request->record.soe.timeoutMs = ms;
  } else {
    request->record.coe.timeoutMs = ms;
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatMailboxRequestWrite(EcatMaster* master, EcatMailboxRequest* request, const uint8_t* data,
                                 uint32_t length, uint32_t* written) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDARG;
  EcatCoEObject& coe = request->record.coe;
  // The request type is tested first, because for SoE the union holds a command and coe.type means
  // nothing.
  const bool upload = request->type == ECAT_MB_REQUEST_COE && Uploads(coe.type);
  // An upload brings its data back: nothing to send, not even a length.
  if (upload && data != nullptr) return ECAT_E_INVALIDPOINTER;
  if (upload && length != 0) return ECAT_E_INVALIDARG;
  if (data == nullptr && length != 0) return ECAT_E_INVALIDPOINTER;
  RequestsLock lock(master);
  uint32_t code = Usable(master);
  if (ECAT_FAILED(code)) return code;
  // The lock stays held from this test to the append, so the free slot cannot be taken by another
  // client.
  if (master->requestCount >= Capacity(master)) return ECAT_E_ARRAYBOUNDS;
  // A request is written once: its event is kept until the request is freed.
  if (request->event != nullptr) return ECAT_E_BUSY;
  if (request->type != ECAT_MB_REQUEST_COE && request->type != ECAT_MB_REQUEST_SOE) return ECAT_E_INVALIDARG;
  if (length != 0) {
    // The usual path of a CoE download, which has no buffer at creation. An existing buffer is
    // reused only when the length matches exactly.
    if (request->data == nullptr) {
      request->data = static_cast<uint8_t*>(EcatMallocEx(length));
      if (request->data == nullptr) return ECAT_E_NOMEMORY;
      request->dataLength = length;
    } else if (request->dataLength != length) {
      return ECAT_E_INVALIDARG;
    }
    memcpy(request->data, data, length);
  }
  // Must exist before queuing, since the block signals the answer through it.
  request->event = EcatSyncCreateEvent();
  if (request->event == nullptr) return ECAT_E_NOMEMORY;
  if (request->type == ECAT_MB_REQUEST_SOE) return WriteSoE(master, request, length, written);
  coe.event = request->event;
  coe.data = request->data;
  // An upload offers no room, which leaves the block to allocate the buffer that Complete takes
  // over.
  coe.bufferSize = upload ? 0u : request->dataLength;
  coe.state = 0;
  coe.result = 0;
  // Nothing of a download is read back.
  if (!upload) request->readPosition = request->dataLength;
  {
    EcatMasterLockScope ex(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    code = EcatMasterAddCoEObject(master, &coe);
  }
  if (ECAT_FAILED(code)) return code;
  if (code == ECAT_S_QUEUED) {
    master->requests[master->requestCount++] = request;
    request->done = 0;
  } else {
    // The result is already final and no event will follow. The request stays out of the list, so
    // a wait for any request does not report it, while a wait for this one returns the result at
    // once.
    request->result = code;
    request->done = 1;
  }
  if (written != nullptr) *written = length;
  return code;
}

uint32_t EcatMailboxRequestWait(EcatMaster* master, EcatMailboxRequest** request, uint32_t timeoutMs,
                                uint32_t* result) {
  if (master == nullptr || request == nullptr || result == nullptr) return ECAT_E_INVALIDARG;
  RequestsLock lock(master);
  const uint32_t code = Usable(master);
  if (ECAT_FAILED(code)) return code;
  Reap(master);
  // A wait for any request stores the one found in *request, so a client that loops must set it
  // back to null, or the next call waits for that same request.
  if (*request == nullptr) return WaitAny(master, lock, request, timeoutMs, result);
  return WaitOne(master, lock, *request, timeoutMs, result);
}

uint32_t EcatMailboxRequestRead(EcatMaster* master, EcatMailboxRequest* request, uint8_t* buffer, uint32_t size,
                                uint32_t* length) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDARG;
  if (buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  RequestsLock lock(master);
  if (size == 0 || request->event == nullptr) return ECAT_E_INVALIDARG;
  // A fired event alone is not enough: done is set by the completion, which for a queued request
  // normally happens in Wait.
  if (request->done == 0) return ECAT_E_BUSY;
  // Returned before *length is written, so the client's value stays as it was.
  if (ECAT_FAILED(request->result)) return request->result;
  *length = 0;
  if (request->data == nullptr || request->readPosition >= request->dataLength) return ECAT_S_NOERROR;
  const uint32_t remaining = request->dataLength - request->readPosition;
  // With 10 bytes held and size 4, three calls copy 4, 4 and 2 bytes; the first two return
  // ECAT_S_TRYAGAIN, the last ECAT_S_NOERROR. The test above keeps the subtraction from wrapping.
  const uint32_t n = remaining < size ? remaining : size;
  memcpy(buffer, request->data + request->readPosition, n);
  request->readPosition += n;
  *length = n;
  return n < remaining ? ECAT_S_TRYAGAIN : ECAT_S_NOERROR;
}

uint32_t EcatMailboxRequestDestroy(EcatMaster* master, EcatMailboxRequest* request) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDARG;
  RequestsLock lock(master);
  const int64_t at = Find(master, request);
  // Outside the list no answer is outstanding: the request was never written, was not queued, or
  // has been completed, so it can be freed at once.
  if (at < 0) {
    Free(request);
  } else if (Fired(request)) {
    Complete(request);
    RemoveAt(master, static_cast<uint32_t>(at));
    Free(request);
  } else {
    // Still in flight: the block writes into it until its event fires.
    request->destroyPending = 1;
  }
  // Also frees requests marked by earlier calls whose answers have arrived since.
  Reap(master);
  return ECAT_S_NOERROR;
}

}  // extern "C"
