// The command queue, the dispatcher and the handle table (rpc_executor.h).
#include "executor/rpc_executor.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <thread>
#include <vector>

#include "ecatmqel/ecat_result.h"
#include "handlers/rpc_handler_frame.h"
#include "pipe/ecat_pipe.h"
#include "server/ecat_server.h"

namespace {

// Custom parameters of every request.
constexpr uint32_t kCustomCode = 0;
constexpr uint32_t kCustomResult = 1;
constexpr uint32_t kCustomMaster = 2;

// Codes that make their master (code 0) or need none.
constexpr uint32_t kCodeCreateMaster = 0;
bool NeedsNoMaster(uint32_t code) { return code == 43 || code == 44 || code == 60; }

// Codes inside the table's range that have no command.
bool HasNoCommand(uint32_t code) {
  switch (code) {
    case 26: case 28: case 30: case 49: case 66: case 67: case 68: case 69: case 70: case 118:
      return true;
    default:
      return code > kRpcMaxCommandCode;
  }
}

// Codes that do not run while another command waits for the master (they
// stay queued, with their connection's later ones, until it is done): those
// that wait themselves (31, 34 to 36, 112, 119, 127) or block inside the
// master (92, 93, 95), and those that free what a waiting request may use:
// its master (2) or a dictionary cache (33).
bool StaysQueuedWhileWaiting(uint32_t code) {
  switch (code) {
    case 2: case 31: case 33: case 34: case 35: case 36: case 92: case 93: case 95: case 103: case 104: case 112:
    case 113: case 119: case 127:
      return true;
    default:
      return false;
  }
}

// The chunk that drops a connection's open load: a control character no XML
// document may hold, wherever the text broke off, so the master ends the
// load and stays as it was. An empty final chunk would instead finish a
// document that was whole and only waited for its final flag.
constexpr char kNoXmlChunk[] = "\x01";

}  // namespace

// The executor lock, counted: the holds of Run and ProcessCommand are what a
// wait gives up.
class CRPCExecutor::Hold {
 public:
  explicit Hold(CRPCExecutor& executor) : executor_(executor) {
    executor_.lock_.lock();
    ++executor_.depth_;
  }
  ~Hold() {
    --executor_.depth_;
    executor_.lock_.unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CRPCExecutor& executor_;
};

const CRPCExecutor::Handler CRPCExecutor::kHandlers[kRpcMaxCommandCode + 1] = {};

// ---- handle table

CEcatObjectStorage::~CEcatObjectStorage() {
  EcatRPCFree(indices_);
  EcatRPCFree(handles_);
  EcatRPCFree(kinds_);
  EcatRPCFree(owners_);
}

bool CEcatObjectStorage::Grow() {
  const uint32_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_ * 2;
  if (capacity <= capacity_) return false;
  // New arrays first, copied, then swapped in: a failure leaves the table
  // as it was.
  auto* indices = static_cast<uint32_t*>(EcatRPCMalloc(capacity * sizeof(uint32_t)));
  auto* handles = static_cast<EcatObjectHandle*>(EcatRPCMalloc(capacity * sizeof(EcatObjectHandle)));
  auto* kinds = static_cast<uint32_t*>(EcatRPCMalloc(capacity * sizeof(uint32_t)));
  auto* owners = static_cast<EcatObjectHandle*>(EcatRPCMalloc(capacity * sizeof(EcatObjectHandle)));
  if (indices == nullptr || handles == nullptr || kinds == nullptr || owners == nullptr) {
    EcatRPCFree(indices);
    EcatRPCFree(handles);
    EcatRPCFree(kinds);
    EcatRPCFree(owners);
    return false;
  }
  if (count_ != 0) {
    memcpy(indices, indices_, count_ * sizeof(uint32_t));
    memcpy(handles, handles_, count_ * sizeof(EcatObjectHandle));
    memcpy(kinds, kinds_, count_ * sizeof(uint32_t));
    memcpy(owners, owners_, count_ * sizeof(EcatObjectHandle));
  }
  EcatRPCFree(indices_);
  EcatRPCFree(handles_);
  EcatRPCFree(kinds_);
  EcatRPCFree(owners_);
  indices_ = indices;
  handles_ = handles;
  kinds_ = kinds;
  owners_ = owners;
  capacity_ = capacity;
  return true;
}

uint32_t CEcatObjectStorage::Handle2Index(EcatObjectHandle handle, uint32_t kind, uint32_t* index) {
  return Handle2Index(handle, kind, index, 0);
}

uint32_t CEcatObjectStorage::Handle2Index(EcatObjectHandle handle, uint32_t kind, uint32_t* index,
                                          EcatObjectHandle owner) {
  if (index == nullptr) return ECAT_E_INVALIDPOINTER;
  *index = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    if (handles_[i] == handle && kinds_[i] == kind) {
      *index = indices_[i];
      return ECAT_S_NOERROR;
    }
  }
  // One entry stays spare.
  if (count_ + 1 >= capacity_ && !Grow()) return ECAT_E_NOMEMORY;
  if (lastIndex_ == UINT32_MAX) return ECAT_E_NOMEMORY;  // indices are never reused
  indices_[count_] = ++lastIndex_;
  handles_[count_] = handle;
  kinds_[count_] = kind;
  owners_[count_] = owner;
  ++count_;
  *index = lastIndex_;
  return ECAT_S_NOERROR;
}

EcatObjectHandle CEcatObjectStorage::Index2Handle(uint32_t index, uint32_t kind) const {
  for (uint32_t i = 0; i < count_; ++i)
    if (indices_[i] == index) return kinds_[i] == kind ? handles_[i] : 0;
  return 0;
}

void CEcatObjectStorage::ReleaseHandle(EcatObjectHandle handle, uint32_t kind) {
  for (uint32_t i = 0; i < count_; ++i) {
    if (handles_[i] != handle || kinds_[i] != kind) continue;
    RemoveAt(i);
    return;
  }
}

void CEcatObjectStorage::ReleaseOwnedBy(EcatObjectHandle owner) {
  if (owner == 0) return;  // 0 marks the entries without owner
  for (uint32_t i = count_; i-- > 0;) {
    if (owners_[i] == owner) RemoveAt(i);
  }
}

void CEcatObjectStorage::RemoveAt(uint32_t at) {
  const uint32_t later = count_ - at - 1;
  memmove(indices_ + at, indices_ + at + 1, later * sizeof(uint32_t));
  memmove(handles_ + at, handles_ + at + 1, later * sizeof(EcatObjectHandle));
  memmove(kinds_ + at, kinds_ + at + 1, later * sizeof(uint32_t));
  memmove(owners_ + at, owners_ + at + 1, later * sizeof(EcatObjectHandle));
  --count_;
}

// ---- queue

uint32_t CRPCExecutor::AddRPCCommand(CEcatPipe& pipe) {
  const uint32_t channelId = pipe.GetChannelId();
  uint32_t refused = 0;
  // Oldest first: requests of one connection run in the order they were
  // sent (a stop before a load must not become a load before a stop).
  // Parsed outside the queue lock, which a running command never holds. The
  // pipe's budgets bound what is queued: a frame over them is not cut.
  while (pipe.GetFrameCount() != 0) {
    uint32_t tag = 0;
    std::shared_ptr<CEcatRequestCharge> charge;
    CEcatBlob* body = pipe.TakeFrame(0, &tag, &charge);
    if (refused != 0) {
      body->Release();
      ++refused;
      continue;
    }
    std::shared_ptr<CRPCCommand> command;
    try {
      const uint64_t answer = uint64_t{body->Size()} + kRpcAnswerOverhead;
      command = std::make_shared<CRPCCommand>();
      command->SetRcvData(body);
      body->Release();
      command->RcvList().DeSerializeData();
      command->SetId(tag);
      std::lock_guard<std::mutex> guard(queueLock_);
      uint32_t& queued = queuedPerChannel_[channelId];
      queue_.push_back({channelId, std::move(command), std::move(charge), answer, pipe.GetPeer()});
      ++queued;
    } catch (const std::bad_alloc&) {
      if (command == nullptr) body->Release();
      ++refused;
    }
  }
  return refused;
}

uint32_t CRPCExecutor::Run(CEcatServer& server) {
  Entry entry;
  uint32_t returned = 0;
  {
    Hold hold(*this);
    // A gone connection's drop takes no pass of its own.
    for (;;) {
      if (!TakeRunnable(server, 0, false, &entry)) return 0;
      if (entry.command != nullptr) break;
      DropChunkLoadsOf(entry.channelId);
    }
    returned = RunEntry(server, entry);
  }
  NoteGuess(entry.peer, *entry.command);
  Respond(server, entry, returned);
  return 1;
}

bool CRPCExecutor::IsGuess(CRPCCommand& command) {
  const _ECAT_VALUE* code = command.GetRcvCustomParam(kCustomCode);
  return code != nullptr && (code->value == 103 || code->value == 104 || code->value == 113);
}

void CRPCExecutor::NoteGuess(uint32_t peer, CRPCCommand& command) {
  const _ECAT_VALUE* result = command.GetRcvCustomParam(kCustomResult);
  if (result == nullptr || !IsGuess(command)) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(queueLock_);
  if (result->value != ECAT_E_USERNOTFOUND) {
    backOffs_.erase(peer);
    return;
  }
  // Addresses long quiet go; past the table's size the one quiet longest.
  std::erase_if(backOffs_, [&](const auto& entry) {
    return now - entry.second.until > std::chrono::milliseconds(kRpcGuessBackOffMaxMs) * 8;
  });
  if (backOffs_.size() >= kRpcGuessAddresses && backOffs_.find(peer) == backOffs_.end()) {
    backOffs_.erase(std::min_element(backOffs_.begin(), backOffs_.end(), [](const auto& a, const auto& b) {
      return a.second.until < b.second.until;
    }));
  }
  BackOff& backOff = backOffs_[peer];
  const uint32_t doublings = std::min<uint32_t>(backOff.guesses, 6);
  backOff.guesses += 1;
  backOff.until = now + std::chrono::milliseconds(
                            std::min(kRpcGuessBackOffFirstMs << doublings, kRpcGuessBackOffMaxMs));
}

bool CRPCExecutor::BackingOff(const Entry& entry, std::chrono::steady_clock::time_point now) {
  if (backOffs_.empty() || entry.command == nullptr || !IsGuess(*entry.command)) return false;
  const auto found = backOffs_.find(entry.peer);
  return found != backOffs_.end() && now < found->second.until;
}

bool CRPCExecutor::TakeRunnable(CEcatServer& server, uint32_t heldChannelId, bool besideAWait, Entry* entry) {
  std::lock_guard<std::mutex> guard(queueLock_);
  // Each connection's front command (its later ones keep their order behind
  // it); of those that may run, the one of the next connection after the
  // last served, round the connections in id order: a busy connection waits
  // for one command of each other busy one at most.
  std::vector<uint32_t> seen;
  if (besideAWait) seen.push_back(heldChannelId);
  const auto now = std::chrono::steady_clock::now();
  auto chosen = queue_.end();
  for (auto at = queue_.begin(); at != queue_.end(); ++at) {
    if (std::find(seen.begin(), seen.end(), at->channelId) != seen.end()) continue;
    seen.push_back(at->channelId);
    // A connection whose answers wait unread is served again once its
    // client has read, a guess of an address backing off once its back-off
    // passed (the others go on meanwhile). A drop runs beside a wait as a
    // load does.
    if (BackingOff(*at, now) || !server.MayAnswer(at->channelId, at->answerBytes) ||
        (besideAWait && at->command != nullptr && !RunsBesideAWait(*at->command)))
      continue;
    if (chosen == queue_.end()) {
      chosen = at;
      continue;
    }
    const bool after = at->channelId > lastServed_, chosenAfter = chosen->channelId > lastServed_;
    if ((after && !chosenAfter) || (after == chosenAfter && at->channelId < chosen->channelId)) chosen = at;
  }
  if (chosen == queue_.end()) return false;
  *entry = std::move(*chosen);
  queue_.erase(chosen);
  lastServed_ = entry->channelId;
  const auto counted = queuedPerChannel_.find(entry->channelId);
  if (counted != queuedPerChannel_.end() && --counted->second == 0) queuedPerChannel_.erase(counted);
  return true;
}

uint32_t CRPCExecutor::RunEntry(CEcatServer& server, const Entry& entry) {
  // A command run beside a wait puts the waiting one's back after it.
  CEcatServer* const outerServer = server_;
  const uint32_t outerChannelId = channelId_;
  server_ = &server;
  channelId_ = entry.channelId;
  const uint32_t returned = ProcessCommand(*entry.command);
  server_ = outerServer;
  channelId_ = outerChannelId;
  return returned;
}

void CRPCExecutor::Respond(CEcatServer& server, const Entry& entry, uint32_t returned) {
  // Built and serialised without the executor lock: the record is this
  // thread's alone now, and a large answer must not hold up other commands.
  // A malformed request is answered too: with what could be read of it.
  entry.command->CreateResponseFromRcvData(returned);
  // Serialised before the record goes: the response points into the
  // request's memory.
  server.SendCommand(entry.channelId, entry.command.get());
}

// ---- waits that let other connections' commands run

bool CRPCExecutor::BeginWait(uint32_t* depth) {
  // A stop in progress must find no wait: it frees what waits use.
  if (server_ == nullptr || waiting_.load() || endWaits_.load()) return false;
  waitingChannelId_ = channelId_;
  waiting_.store(true);
  *depth = depth_;
  depth_ = 0;
  for (uint32_t i = 0; i < *depth; ++i) lock_.unlock();
  return true;
}

void CRPCExecutor::EndWait(uint32_t depth) {
  for (uint32_t i = 0; i < depth; ++i) lock_.lock();
  depth_ = depth;
  waiting_.store(false);
}

void CRPCExecutor::RunBeside() {
  CEcatServer& server = *server_;
  Entry entry;
  uint32_t returned = 0;
  {
    Hold hold(*this);
    for (;;) {
      if (!TakeRunnable(server, waitingChannelId_, true, &entry)) return;
      if (entry.command != nullptr) break;
      DropChunkLoadsOf(entry.channelId);
    }
    returned = RunEntry(server, entry);
  }
  NoteGuess(entry.peer, *entry.command);
  Respond(server, entry, returned);
}

bool CRPCExecutor::RunsBesideAWait(CRPCCommand& command) {
  const _ECAT_VALUE* code = command.GetRcvCustomParam(kCustomCode);
  return code == nullptr || !StaysQueuedWhileWaiting(code->value);
}

void CRPCExecutor::EndWaits() {
  endWaits_.store(true);
  while (waiting_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(kRpcWaitSliceMs));
}

// ---- chunked loads left open by a connection

void CRPCExecutor::NoteChunkLoad(uint32_t master, uint8_t final, uint32_t code, uint32_t cookie) {
  if (server_ == nullptr || channelId_ == 0) return;
  const auto key = std::make_pair(channelId_, master);
  if (code == ECAT_S_NOERROR && final == 0) {
    try {
      chunkLoads_[key] = cookie;
    } catch (const std::bad_alloc&) {
      // Not remembered: the master's own time-out ends the load.
    }
  } else if (code == ECAT_S_NOERROR || code == ECAT_E_XMLINVALID) {
    chunkLoads_.erase(key);
  }
}

void CRPCExecutor::ConnectionClosed(uint32_t channelId) {
  std::lock_guard<std::mutex> guard(queueLock_);
  // Behind the connection's queued commands, whatever the bounds: a chunk
  // still queued opens its load before the drop ends it.
  try {
    queue_.push_back({channelId, nullptr, nullptr, 0, 0});
  } catch (const std::bad_alloc&) {
    return;  // the master's own time-out ends the load
  }
  try {
    ++queuedPerChannel_[channelId];
  } catch (const std::bad_alloc&) {
    queue_.pop_back();
  }
}

void CRPCExecutor::DropChunkLoad(uint32_t master, uint32_t cookie) {
  // Harmless when the load ended meanwhile: another client's open load has
  // another cookie (0x802B), and with none open this chunk opens one that
  // ends at once.
  LoadConfigFromString(master, kNoXmlChunk, static_cast<uint32_t>(sizeof kNoXmlChunk - 1), 1, 0, 0, &cookie);
}

void CRPCExecutor::DropChunkLoadsOf(uint32_t channelId) {
  auto at = chunkLoads_.lower_bound(std::make_pair(channelId, uint32_t{0}));
  while (at != chunkLoads_.end() && at->first.first == channelId) {
    DropChunkLoad(at->first.second, at->second);
    at = chunkLoads_.erase(at);
  }
}

void CRPCExecutor::DropChunkLoads() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& [key, cookie] : chunkLoads_) DropChunkLoad(key.second, cookie);
  chunkLoads_.clear();
}

void CRPCExecutor::ForgetChunkLoads(uint32_t master) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::erase_if(chunkLoads_, [master](const auto& entry) { return entry.first.second == master; });
}

size_t CRPCExecutor::OpenChunkLoads() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return chunkLoads_.size();
}

size_t CRPCExecutor::QueuedCount() {
  std::lock_guard<std::mutex> guard(queueLock_);
  return queue_.size();
}

uint32_t CRPCExecutor::QueuedCount(uint32_t channelId) {
  std::lock_guard<std::mutex> guard(queueLock_);
  const auto found = queuedPerChannel_.find(channelId);
  return found == queuedPerChannel_.end() ? 0 : found->second;
}

uint32_t CRPCExecutor::PreProcessCommand(CRPCCommand&) { return 0; }

uint32_t CRPCExecutor::SetCommandCallback(EcatRpcCommandCallback callback) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  callback_ = callback;
  return ECAT_S_NOERROR;
}

EcatRpcCommandCallback CRPCExecutor::GetCommandCallback() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return callback_;
}

// ---- dispatcher

uint32_t CRPCExecutor::ProcessCommand(CRPCCommand& command) {
  _ECAT_VALUE* code = command.GetRcvCustomParam(kCustomCode);
  _ECAT_VALUE* result = command.GetRcvCustomParam(kCustomResult);
  if (code == nullptr || (code->type != kRpcTypeUInt32 && code->type != kRpcTypeHeader) || result == nullptr ||
      result->type != kRpcTypeUInt32 || result->direction != kRpcDirOut)
    return kRpcMalformedRequest;
  const uint32_t number = code->value;

  _ECAT_VALUE* master = nullptr;
  if (!NeedsNoMaster(number)) {
    master = command.GetRcvCustomParam(kCustomMaster);
    const uint32_t direction = number == kCodeCreateMaster ? kRpcDirOut : kRpcDirIn;
    if (master == nullptr || master->type != kRpcTypeObject || master->direction != direction) {
      result->value = ECAT_E_INVALIDARG;
      return 0;
    }
  }
  if (PreProcessCommand(command) != 0) {
    result->value = ECAT_E_INVALIDARG;
    return 0;
  }
  // The host's refusal is asked before the code is tested. A refused
  // command did not run and must not read as done.
  Hold hold(*this);
  if (callback_ != nullptr && callback_(static_cast<uint16_t>(number)) == 0) {
    result->value = ECAT_E_NORIGHTS;
    return 0;
  }
  if (HasNoCommand(number)) {
    result->value = ECAT_E_NOTIMPL;
    return 0;
  }
  return HandleCommand(number, command, *result, master);
}

uint32_t CRPCExecutor::HandleCommand(uint32_t code, CRPCCommand& command, _ECAT_VALUE& result, _ECAT_VALUE* master) {
  if (const RpcRow* row = RpcFindRow(code)) return RpcRunRow(*this, *row, command, result, master);
  const Handler handler = code <= kRpcMaxCommandCode ? kHandlers[code] : nullptr;
  if (handler == nullptr) {
    result.value = ECAT_E_NOTIMPL;
    return 0;
  }
  return (this->*handler)(command, result, master);
}

// ---- master slots: nothing is bound here (the master binding binds them)

void* CRPCExecutor::BoundFunction(EcatRpcBound) { return nullptr; }
uint32_t CRPCExecutor::GetDriver(tagEcatDriver** driver) {
  if (driver != nullptr) *driver = nullptr;
  return ECAT_E_NOTIMPL;
}
uint32_t CRPCExecutor::CreateMaster(uint32_t*) { return ECAT_E_NOTIMPL; }
uint32_t CRPCExecutor::FreeMaster(uint32_t) { return ECAT_E_NOTIMPL; }
uint32_t CRPCExecutor::ConnectMaster(uint32_t, uint16_t, const EcatDrvChar*, const EcatDrvChar*, tagEcatDriver*) {
  return ECAT_E_NOTIMPL;
}
uint32_t CRPCExecutor::LoadConfigFromString(uint32_t, const char*, uint32_t, uint8_t, uint8_t, uint8_t, uint32_t*) {
  return ECAT_E_NOTIMPL;
}
uint32_t CRPCExecutor::GetMasterVersion(uint32_t*, uint32_t*) { return ECAT_E_NOTIMPL; }
uint32_t CRPCExecutor::StartTask(uint32_t, uint8_t, const char*) { return ECAT_E_NOTIMPL; }
uint32_t CRPCExecutor::StartReadInputs(uint32_t, uint8_t**, uint32_t*) { return ECAT_E_NOTIMPL; }
uint32_t CRPCExecutor::DoneReadInputs(uint32_t) { return ECAT_E_NOTIMPL; }
uint32_t CRPCExecutor::StartWriteOutputs(uint32_t, uint8_t**, uint32_t*) { return ECAT_E_NOTIMPL; }
uint32_t CRPCExecutor::DoneWriteOutputs(uint32_t, const void*, uint32_t) { return ECAT_E_NOTIMPL; }
uint32_t CRPCExecutor::GetOutputsShadow(uint32_t, uint8_t**, uint32_t*) { return ECAT_E_NOTIMPL; }
