// The link of segment mode to this system's master (v2sim_segment.h):
// every call goes through the names its library exports.
#include "v2sim_segment.h"

#include <dlfcn.h>

#include <cstring>
#include <new>
#include <type_traits>

#include "ecatmqel/ecat_mailbox.h"
#include "ecatmqel/ecat_result.h"
#include "ecatmqel/ecatmqel.h"

namespace v2sim {

// The slots take their types from the master's own declarations through decltype, so a changed
// signature shows at compile time. The header merely names the struct, which keeps those
// declarations away from its includers.
struct SegmentLink::Api {
  decltype(&EcatMqelInit) init;
  decltype(&EcatMqelDestroy) destroy;
  decltype(&EcatCreateMaster) create;
  decltype(&EcatFreeMaster) free;
  decltype(&EcatConnectMaster) connect;
  decltype(&EcatDisconnectMaster) disconnect;
  decltype(&EcatLoadConfigFromString) load;
  decltype(&EcatStartCyclicOperation) start;
  decltype(&EcatStopCyclicOperation) stop;
  decltype(&EcatSetExtCtrlTaskHandler) setTask;
  decltype(&EcatResetExtCtrlTaskHandler) resetTask;
  decltype(&EcatRequestMasterState) requestMaster;
  decltype(&EcatGetMasterState) masterState;
  decltype(&EcatRequestSlaveState) requestSlave;
  decltype(&EcatGetSlaveState) slaveState;
  decltype(&EcatGetBusStatus) busStatus;
  decltype(&EcatMailboxCoERequestCreate) coeCreate;
  decltype(&EcatMailboxSetTimeout) mailboxTimeout;
  decltype(&EcatMailboxWrite) mailboxWrite;
  decltype(&EcatMailboxWait) mailboxWait;
  decltype(&EcatMailboxRead) mailboxRead;
  decltype(&EcatMailboxDestroy) mailboxDestroy;
  decltype(&EcatSetAutoRecoveryTimeout) autoRecovery;
};

namespace {
// Spelled out element by element with its terminator, which works whatever character type
// EcatDrvChar is.
constexpr EcatDrvChar kAdapter[] = {'s', 'i', 'm', 0};
constexpr uint32_t kCoeDownload = 1, kCoeUpload = 2;
}  // namespace

// Looks up the whole list even after a miss and reports one verdict at the end. Open calls it
// before the first use of a slot, so a null slot is not called.
uint32_t SegmentLink::Bind() {
  bool all = true;
  auto one = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library_, name));
    all = all && slot != nullptr;
  };
  one(api_->init, "EcatMqelInit");
  one(api_->destroy, "EcatMqelDestroy");
  one(api_->create, "EcatCreateMaster");
  one(api_->free, "EcatFreeMaster");
  one(api_->connect, "EcatConnectMaster");
  one(api_->disconnect, "EcatDisconnectMaster");
  one(api_->load, "EcatLoadConfigFromString");
  one(api_->start, "EcatStartCyclicOperation");
  one(api_->stop, "EcatStopCyclicOperation");
  one(api_->setTask, "EcatSetExtCtrlTaskHandler");
  one(api_->resetTask, "EcatResetExtCtrlTaskHandler");
  one(api_->requestMaster, "EcatRequestMasterState");
  one(api_->masterState, "EcatGetMasterState");
  one(api_->requestSlave, "EcatRequestSlaveState");
  one(api_->slaveState, "EcatGetSlaveState");
  one(api_->busStatus, "EcatGetBusStatus");
  one(api_->coeCreate, "EcatMailboxCoERequestCreate");
  one(api_->mailboxTimeout, "EcatMailboxSetTimeout");
  one(api_->mailboxWrite, "EcatMailboxWrite");
  one(api_->mailboxWait, "EcatMailboxWait");
  one(api_->mailboxRead, "EcatMailboxRead");
  one(api_->mailboxDestroy, "EcatMailboxDestroy");
  one(api_->autoRecovery, "EcatSetAutoRecoveryTimeout");
  return all ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
}

// Brings the link up in steps and undoes the later ones in reverse when one fails. The library
// handle and the slot table survive a failure and a Close, so a later Open reuses them; the path
// matters until a dlopen has succeeded.
uint32_t SegmentLink::Open(const char* library, const char* ini, void* driverTable) {
  if (library == nullptr || ini == nullptr || driverTable == nullptr) return ECAT_E_INVALIDARG;
  if (IsOpen()) return ECAT_E_BUSY;
  if (library_ == nullptr) library_ = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) return ECAT_E_INVALIDARG;
  if (api_ == nullptr) api_ = new (std::nothrow) Api{};
  if (api_ == nullptr) return ECAT_E_NOMEMORY;
  uint32_t code = Bind();
  if (code == ECAT_S_NOERROR) code = api_->init(ini);
  if (code != ECAT_S_NOERROR) return code;
  uint32_t master = 0;
  code = api_->create(&master);
  if (code != ECAT_S_NOERROR) {
    api_->destroy();
    return code;
  }
  auto* table = static_cast<tagEcatDriver*>(driverTable);
  code = api_->connect(master, 0, kAdapter, nullptr, &table);
  if (code != ECAT_S_NOERROR) {
    api_->free(master);
    api_->destroy();
    return code;
  }
  // Set last, because a nonzero master_ is what IsOpen reports: until the connect has succeeded
  // the other methods refuse or do nothing.
  master_ = master;
  return ECAT_S_NOERROR;
}

// Undoes Open in reverse order, with the cyclic operation ended first. Without an open master it
// does nothing, so a second Close is harmless.
void SegmentLink::Close() {
  if (!IsOpen()) return;
  Stop();
  api_->disconnect(master_);
  api_->free(master_);
  api_->destroy();
  master_ = 0;
}

uint32_t SegmentLink::SetAutoRecoveryTimeout(uint32_t ms) {
  if (!IsOpen()) return ECAT_E_NOTCONNECTED;
  return api_->autoRecovery(master_, ms);
}

uint32_t SegmentLink::Load(const char* document, size_t size) {
  if (!IsOpen()) return ECAT_E_NOTCONNECTED;
  // Checked before the cast below, which would otherwise cut a longer size down to its low 32
  // bits.
  if (size > UINT32_MAX) return ECAT_E_INVALIDARG;
  uint32_t cookie = 0;
  return api_->load(master_, document, static_cast<uint32_t>(size), 1, &cookie);
}

// Static, so that it fits a plain function pointer; the user argument brings the object back. The
// link must therefore stay at its address while the task is registered.
uint32_t SegmentLink::Task(void* user, uint8_t* inputs, uint8_t* outputs) {
  auto* self = static_cast<SegmentLink*>(user);
  self->cycle_(inputs, outputs, self->user_);
  return 0;
}

uint32_t SegmentLink::Start(uint32_t cycleUs, Cycle cycle, void* user) {
  if (!IsOpen()) return ECAT_E_NOTCONNECTED;
  // Stored before the task is registered, since Task reads both fields as soon as the master calls
  // it.
  cycle_ = cycle;
  user_ = user;
  uint32_t code = api_->setTask(master_, &SegmentLink::Task, this);
  if (code == ECAT_S_NOERROR) code = api_->start(master_, cycleUs, 1000);
  // A failed start takes the handler back and leaves started_ false, so a later Stop has nothing
  // to undo.
  if (code != ECAT_S_NOERROR) {
    api_->resetTask(master_);
    return code;
  }
  started_ = true;
  return ECAT_S_NOERROR;
}

uint32_t SegmentLink::Stop() {
  if (!IsOpen() || !started_) return ECAT_S_NOERROR;
  started_ = false;
  api_->resetTask(master_);
  return api_->stop(master_);
}

uint32_t SegmentLink::RequestMaster(uint8_t state) {
  return IsOpen() ? api_->requestMaster(master_, state) : ECAT_E_NOTCONNECTED;
}

uint32_t SegmentLink::RequestSlave(uint16_t index, uint8_t state) {
  return IsOpen() ? api_->requestSlave(master_, index, state) : ECAT_E_NOTCONNECTED;
}

uint8_t SegmentLink::MasterState() {
  uint8_t state = 0;
  // Written back to 0 on failure, so a value the call may have stored before failing is not taken
  // for a state.
  if (IsOpen() && api_->masterState(master_, &state) != ECAT_S_NOERROR) state = 0;
  return state;
}

uint8_t SegmentLink::SlaveState(uint16_t index) {
  uint8_t state = 0;
  if (IsOpen() && api_->slaveState(master_, index, &state) != ECAT_S_NOERROR) state = 0;
  return state;
}

uint32_t SegmentLink::BusStatus() {
  uint32_t status = 0;
  if (IsOpen() && api_->busStatus(master_, &status) != ECAT_S_NOERROR) status = 0;
  return status;
}

// Runs one transfer as create, write, wait and, for an upload, read. *length is the size to send
// on a download and becomes the size received on an upload; capacity matters for uploads alone.
// Once the request exists, the paths below lead to its destroy.
uint32_t SegmentLink::Sdo(uint16_t fixedAddress, uint16_t index, uint8_t subIndex, bool download, uint8_t* data,
                          uint32_t capacity, uint32_t* length, uint32_t timeoutMs, uint32_t* abort) {
  *abort = 0;
  if (!IsOpen()) return ECAT_E_NOTCONNECTED;
  EcatMailboxRequest* request = nullptr;
  uint32_t code = api_->coeCreate(master_, fixedAddress, index, subIndex, download ? kCoeDownload : kCoeUpload, 0,
                                  &request);
  if (code != ECAT_S_NOERROR) return code;
  if (timeoutMs != 0) api_->mailboxTimeout(master_, request, timeoutMs);
  uint16_t written = 0;
  // An upload writes no data, yet the call is still made: it is what hands the request over before
  // the wait.
  code = api_->mailboxWrite(master_, request, download ? data : nullptr, download ? *length : 0, &written);
  if (code == ECAT_S_NOERROR || code == ECAT_S_QUEUED) {
    uint32_t result = 0;
    EcatMailboxRequest* waited = request;
    // Bounded by the request's own time-out; the wait's is a safety net.
    code = api_->mailboxWait(master_, &waited, 60000, &result);
    // The wait itself worked but the transfer did not: the master's result goes both to *abort and
    // to the caller.
    if (code == ECAT_S_NOERROR && result != ECAT_S_NOERROR) {
      *abort = result;
      code = result;
    }
  }
  if (code == ECAT_S_NOERROR && !download) {
    uint32_t taken = 0;
    uint32_t read = ECAT_S_NOERROR;
    // Code 9 asks for another read while room is left, and taken moves the target on. Pieces of 4,
    // 4 and 2 bytes into a capacity of 10 land at 0, 4 and 8, and the loop ends with taken at 10.
    do {
      uint16_t piece = 0;
      read = api_->mailboxRead(master_, request, data + taken, capacity - taken, &piece);
      taken += piece;
    } while (read == 9 && taken < capacity);
    code = read == 9 || read == ECAT_S_NOERROR ? ECAT_S_NOERROR : read;
    *length = taken;
  }
  api_->mailboxDestroy(master_, request);
  return code;
}

}  // namespace v2sim
