// The server object (ecat_simple_master_server.h).
#include "server/ecat_simple_master_server.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "rpc_memory_lock.h"

namespace {

// Bit 15 alone decides. A nonzero code without it, such as 0x0001, does not count as failed here,
// while a comparison with ECAT_S_NOERROR would reject it; the two tests are not interchangeable.
bool Failed(uint32_t code) { return (code & 0x8000u) != 0; }

void SleepMs(uint32_t ms) {
  // 1500 ms becomes 1 s and 500 * 1000000 = 500000000 ns, which keeps the nanosecond field below
  // the one second that nanosleep accepts.
  timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep writes the remaining time back into pause, so
  // the next round sleeps just the rest.
  while (nanosleep(&pause, &pause) != 0) {
  }
}

// A loopback bind keeps the service on this machine; any other is reachable
// from outside.
bool IsLoopback(const char* address) {
  in_addr parsed{};
  // inet_pton stores network byte order, so ntohl must come before the shift brings the first
  // octet down. The whole 127 block counts as loopback; an empty or unparsable address does not.
  return address[0] != '\0' && inet_pton(AF_INET, address, &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

}  // namespace

// ---- job thread

CEcatThread::~CEcatThread() { JoinThread(); }

// pthread entry point; self must outlive the thread, which JoinThread ensures. finished_ is set
// after AtThreadEnd, so a StartThread that sees it set has just the last few instructions to wait
// for in its join.
void* CEcatThread::ThreadFunc(void* self) {
  auto* thread = static_cast<CEcatThread*>(self);
  thread->running_.store(1);
  thread->finished_.store(0);
  thread->AtThreadBegin();
  thread->DoThreadJob();
  thread->AtThreadEnd();
  thread->finished_.store(1);
  thread->running_.store(0);
  return nullptr;
}

// Calling this while the thread runs changes nothing and succeeds. A thread that has finished but
// was not joined is joined first, since overwriting thread_ would lose the handle needed to
// release it.
uint32_t CEcatThread::StartThread() {
  std::lock_guard<std::recursive_mutex> guard(threadLock_);
  if (joinable_ && finished_.load() == 0) return ECAT_S_NOERROR;  // it runs
  JoinThread();
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return ECAT_E_THREADINIT;
  pthread_attr_setstacksize(&attributes, kRpcJobThreadStack);
  // Not finished from now on: a Start right after sees it running.
  finished_.store(0);
  const int created = pthread_create(&thread_, &attributes, &CEcatThread::ThreadFunc, this);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    // Undoes the mark set before the creation. joinable_ is still false from JoinThread, so a
    // later call tries again and does not join a thread that never existed.
    finished_.store(1);
    return ECAT_E_THREADINIT;
  }
  pthread_setname_np(thread_, kRpcJobThreadName);
  joinable_ = true;
  return ECAT_S_NOERROR;
}

// Waits for the job to end but does not ask it to; the caller must have done that. joinable_ turns
// a second call into a no-op, as joining a pthread twice is undefined. threadLock_ is held during
// the wait, so a job that needs this lock would block the join.
void CEcatThread::JoinThread() {
  std::lock_guard<std::recursive_mutex> guard(threadLock_);
  if (!joinable_) return;
  pthread_join(thread_, nullptr);
  joinable_ = false;
}

// ---- connection server and master

template <class T>
CEcatSimpleMaster<T>::CEcatSimpleMaster(uint16_t port, uint32_t gatewayPort, uint32_t master, tagEcatDriver* driver)
    : overUdp_(gatewayPort != 0 ? 1 : 0), master_(master), driver_(driver), gatewayPort_(gatewayPort) {
  SetPort(port);
}

// Settles gateway and master under the lock, then reads the INI settings through that master, and
// opens the port last. Port 0 does all but the opening and still reports success, which leaves a
// master without a connection server.
template <class T>
uint32_t CEcatSimpleMaster<T>::StartServer(uint16_t port, uint32_t gatewayPort, uint32_t master,
                                           tagEcatDriver* driver) {
  // Remembers that this call made the master, so that the failure path at the end frees that one
  // and leaves a host's handle alone.
  bool created = false;
  {
    std::lock_guard<std::recursive_mutex> guard(this->Lock());
    overUdp_ = gatewayPort != 0 ? 1 : 0;
    gatewayPort_ = gatewayPort;
    gateway_ = overUdp_ != 0 ? this->GetOverUDPHandler() : nullptr;
    if (gateway_ != nullptr) gateway_->SetPortNumber(gatewayPort);
    SetGatewayHandler(gateway_);

    // With master_ 5, a request for 5 keeps it untouched, one for 7 stops 5 and adopts 7, and one
    // for 0 stops 5 and creates a new master. StopMaster must run before ownsMaster_ changes
    // below, because it decides by the old value whether to free the old master.
    const bool same = master_ != 0 && master_ == master;
    if (master_ != 0 && !same) StopMaster();
    driver_ = driver;
    if (same || master != 0) {
      master_ = master;
      ownsMaster_ = 0;
      createResult_ = ECAT_S_NOERROR;
    } else {
      ownsMaster_ = 1;
      master_ = 0;
      createResult_ = T::CreateMaster(&master_);
      // A failure that still yields a handle does not end the start. The code stays in
      // createResult_, where CreateMaster hands it to its caller, and the gateway is not given
      // this master.
      if (Failed(createResult_) && master_ == 0) return createResult_;
      created = master_ != 0;
    }
    if (!Failed(createResult_)) GiveGatewayMaster();
  }

  // The bind address from the master's INI; unreadable: not set.
  char address[64] = {};
  if (Failed(this->template CallMaster<kBound_EcatMasterGetInitParameter>(
          nullptr, kRpcIniSection, kRpcBindAddressKey, ECAT_INI_KIND_STRING, static_cast<void*>(address),
          static_cast<uint32_t>(sizeof address)))) {
    address[0] = '\0';
  }
  uint32_t idleSeconds = 0;
  if (Failed(this->template CallMaster<kBound_EcatMasterGetInitParameter>(
          nullptr, kRpcIniSection, kRpcIdleTimeoutKey, ECAT_INI_KIND_INT, static_cast<void*>(&idleSeconds),
          static_cast<uint32_t>(sizeof idleSeconds)))) {
    idleSeconds = 0;
  }
  SetIdleTimeOut(idleSeconds);
  uint32_t code = SetBindAddress(address) == kFsOk ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
  // Checked before the port opens, so a cut task list keeps the service from starting at all.
  if (code == ECAT_S_NOERROR) code = CheckTaskList();
  if (code == ECAT_S_NOERROR && port != 0) {
    SetPort(port);
    // The command sink is set before Start, so that a connection accepted at once already has a
    // receiver.
    SetCommandSink(this);
    const int32_t started = CEcatServer::Start();
    // Out of memory and thread trouble keep their own codes; other failures of Start are reported
    // as ECAT_E_PORTOPEN.
    if (started == static_cast<int32_t>(ECAT_E_NOMEMORY) || started == static_cast<int32_t>(ECAT_E_THREADINIT)) {
      code = static_cast<uint32_t>(started);
    } else if (started != kFsOk) {
      code = ECAT_E_PORTOPEN;
    } else if (!IsLoopback(address)) {
      fprintf(stderr, "Warning: remote-access server on %s:%u accepts unauthenticated clients\n",
              address[0] != '\0' ? address : "0.0.0.0", static_cast<unsigned>(GetPort()));
    }
  }
  if (code != ECAT_S_NOERROR && created) {
    // Nothing stays behind a failed start: the master made for it neither.
    std::lock_guard<std::recursive_mutex> guard(this->Lock());
    FreeMaster(master_);
  }
  return code;
}

template <class T>
uint32_t CEcatSimpleMaster<T>::CheckTaskList() {
  // One byte more than the master's field holds: a value that fills it was
  // cut there, and a cut list names a file nobody listed.
  char list[kRpcTaskListMax + 1] = {};
  if (Failed(this->template CallMaster<kBound_EcatMasterGetInitParameter>(
          nullptr, kRpcIniSection, kRpcTaskListKey, ECAT_INI_KIND_STRING, static_cast<void*>(list),
          static_cast<uint32_t>(sizeof list))))
    return ECAT_S_NOERROR;  // no INI, no list: no client task
  // If kRpcTaskListMax were 8, a list of 7 characters would pass and one of 8 would be refused,
  // which matches the limit of one less that the message prints.
  if (strlen(list) < kRpcTaskListMax) return ECAT_S_NOERROR;
  fprintf(stderr, "remote-access server: %s of [%s] is longer than %u characters; not started\n", kRpcTaskListKey,
          kRpcIniSection, static_cast<unsigned>(kRpcTaskListMax - 1));
  return ECAT_E_BUFFERSIZE;
}

// Creates a master just when the server owns it and has none yet. Otherwise the caller gets the
// existing handle with the remembered result, so several callers share one master. After a
// successful FreeMaster the next call creates a new one.
template <class T>
uint32_t CEcatSimpleMaster<T>::CreateMaster(uint32_t* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::recursive_mutex> guard(this->Lock());
  if (ownsMaster_ != 0 && master_ == 0) {
    createResult_ = T::CreateMaster(&master_);
    if (!Failed(createResult_)) GiveGatewayMaster();
  }
  *master = master_;
  return createResult_;
}

// A host's master, a zero handle or a foreign handle is answered with success and nothing is
// freed. On success master_ becomes 0, which lets CreateMaster make another.
template <class T>
uint32_t CEcatSimpleMaster<T>::FreeMaster(uint32_t master) {
  std::lock_guard<std::recursive_mutex> guard(this->Lock());
  // A master the host gave stays its own.
  if (ownsMaster_ == 0 || master == 0 || master != master_) return ECAT_S_NOERROR;
  // A command waiting for this master reads its answer afterwards.
  if (this->Waiting()) return ECAT_E_BUSY;
  // The gateway lets go first: its thread must not reach a freed master.
  if (gateway_ != nullptr) gateway_->SetMaster(0);
  const uint32_t code = T::FreeMaster(master);
  if (!Failed(code)) {
    master_ = 0;
  } else {
    // The master still exists after a failed free, so the gateway gets it back.
    GiveGatewayMaster();
  }
  return code;
}

template <class T>
uint32_t CEcatSimpleMaster<T>::ConnectMaster(uint32_t master, uint16_t redundancy, const EcatDrvChar* mainAdapter,
                                             const EcatDrvChar* redundantAdapter, tagEcatDriver* driver) {
  std::lock_guard<std::recursive_mutex> guard(this->Lock());
  // The host's table, for its master and for the server's own alike.
  if (driver_ != nullptr) driver = driver_;
  return T::ConnectMaster(master, redundancy, mainAdapter, redundantAdapter, driver);
}

template <class T>
uint32_t CEcatSimpleMaster<T>::StartTask(uint32_t master, uint8_t flag, const char* name) {
  std::lock_guard<std::recursive_mutex> guard(this->Lock());
  return T::StartTask(master, flag, name);
}

template <class T>
uint32_t CEcatSimpleMaster<T>::GetMasterVersion(uint32_t* version, uint32_t* build) {
  std::lock_guard<std::recursive_mutex> guard(this->Lock());
  return T::GetMasterVersion(version, build);
}

// The gateway is detached first, then the master is asked for its init state and given
// kRpcStopInitWaitMs before the cycle stops and the adapter is disconnected. The results of these
// calls are ignored so that one failure does not keep the later steps from running. A host's
// master is stopped and disconnected too, but not freed. The lock is held through the pause.
template <class T>
uint32_t CEcatSimpleMaster<T>::StopMaster() {
  std::lock_guard<std::recursive_mutex> guard(this->Lock());
  if (master_ == 0) return ECAT_S_NOERROR;
  if (gateway_ != nullptr) gateway_->SetMaster(0);
  this->template CallMaster<kBound_EcatRequestMasterState>(master_, kRpcMasterInit);
  SleepMs(kRpcStopInitWaitMs);
  this->template CallMaster<kBound_EcatStopCyclicOperation>(master_);
  this->template CallMaster<kBound_EcatDisconnectMaster>(master_);
  if (ownsMaster_ != 0) FreeMaster(master_);
  return ECAT_S_NOERROR;
}

// A master that already runs is left as it is. Otherwise it is connected, with redundancy 1 if a
// second adapter is given and 0 if not.
template <class T>
uint32_t CEcatSimpleMaster<T>::ConnectServedMaster(const EcatDrvChar* mainAdapter,
                                                   const EcatDrvChar* redundantAdapter) {
  uint8_t started = 0;
  if (Failed(this->template CallMaster<kBound_EcatIsMasterStarted>(master_, &started))) return ECAT_E_NOTSTARTED;
  if (started != 0) return ECAT_S_NOERROR;
  if (driver_ == nullptr) {
    tagEcatDriver* driver = nullptr;
    // GetDriver reports success as 1. The table it finds is kept in driver_, so later connects use
    // the same one.
    if (this->GetDriver(&driver) != 1) return ECAT_E_NOTFOUND_DRVOP;
    driver_ = driver;
  }
  const uint32_t code =
      ConnectMaster(master_, redundantAdapter != nullptr ? 1 : 0, mainAdapter, redundantAdapter, driver_);
  // A master that is already connected counts as success, and codes that are not failures become
  // ECAT_S_NOERROR, so callers can compare with that value directly.
  return Failed(code) && code != ECAT_E_ALREADYCONNECTED ? code : ECAT_S_NOERROR;
}

// ---- own master's bring-up

template <class T>
uint32_t CEcatSimpleMasterServerBaseClass<T>::StartMaster(const EcatDrvChar* mainAdapter,
                                                          const EcatDrvChar* redundantAdapter, uint32_t cycleUs,
                                                          uint32_t subCycleUs, uint32_t recoveryMs,
                                                          const char* configFile, const char* taskLibrary) {
  // The steps build on each other: create, connect, load the configuration, start the cycle,
  // request the operational state, start the task. A failure returns at once and leaves the
  // earlier steps in place; "already connected" and "already started" are accepted, so a repeated
  // call can get past them.
  std::lock_guard<std::recursive_mutex> guard(this->Lock());
  // Stored before the checks below, because StartCyclicUpdate and UpdateConfigFromFile reuse them.
  // If the master already runs, the new times do not touch its present cycle.
  cycleUs_ = cycleUs;
  subCycleUs_ = subCycleUs;
  if (this->master_ == 0) {
    // Ownership comes first: without it CreateMaster would create nothing and return the zero
    // handle.
    this->ownsMaster_ = 1;
    uint32_t master = 0;
    const uint32_t created = this->CreateMaster(&master);
    if (Failed(created)) return created;
  }
  uint8_t started = 0;
  if (Failed(this->template CallMaster<kBound_EcatIsMasterStarted>(this->master_, &started))) {
    return ECAT_E_NOTSTARTED;
  }
  // A running master gets neither the configuration nor the task library passed here.
  if (started != 0) return ECAT_S_NOERROR;
  uint32_t code = this->ConnectServedMaster(mainAdapter, redundantAdapter);
  if (code == ECAT_S_NOERROR) code = this->template CallMaster<kBound_EcatLoadConfigFromFileA>(this->master_, configFile);
  if (Failed(code)) return code;
  // The result is ignored: bring-up goes on even if the recovery timeout is not accepted.
  this->template CallMaster<kBound_EcatSetAutoRecoveryTimeout>(this->master_, recoveryMs);
  code = this->template CallMaster<kBound_EcatStartCyclicOperation>(this->master_, cycleUs_, subCycleUs_);
  if (Failed(code) && code != ECAT_E_ALREADYSTARTED) return code;
  code = this->template CallMaster<kBound_EcatRequestMasterState>(this->master_, kRpcMasterOperational);
  if (Failed(code)) return code;
  if (taskLibrary != nullptr && taskLibrary[0] != '\0') {
    code = this->StartTask(this->master_, 1, taskLibrary);
    if (Failed(code)) return code;
  }
  return ECAT_S_NOERROR;
}

template <class T>
uint32_t CEcatSimpleMasterServerBaseClass<T>::ConnectMasterManual(const EcatDrvChar* mainAdapter,
                                                                  const EcatDrvChar* redundantAdapter) {
  std::lock_guard<std::recursive_mutex> guard(this->Lock());
  if (this->master_ == 0) return ECAT_E_INVALIDPOINTER;
  return this->ConnectServedMaster(mainAdapter, redundantAdapter);
}

// Disconnects without stopping the cycle or freeing the master, and reports success whatever the
// disconnect returns. The handle stays in master_, so ConnectMasterManual can connect it again.
template <class T>
uint32_t CEcatSimpleMasterServerBaseClass<T>::DisconnectMasterManual() {
  std::lock_guard<std::recursive_mutex> guard(this->Lock());
  if (this->master_ == 0) return ECAT_E_INVALIDPOINTER;
  this->template CallMaster<kBound_EcatDisconnectMaster>(this->master_);
  return ECAT_S_NOERROR;
}

// Uses the cycle times that StartMaster stored.
template <class T>
uint32_t CEcatSimpleMasterServerBaseClass<T>::StartCyclicUpdate() {
  return this->template OnMaster<kBound_EcatStartCyclicOperation>(cycleUs_, subCycleUs_);
}

template <class T>
uint32_t CEcatSimpleMasterServerBaseClass<T>::StopCyclicUpdate() {
  return this->template OnMaster<kBound_EcatStopCyclicOperation>();
}

// Swaps the configuration with the cycle at rest and restarts it just if it ran before. A failed
// query counts as not running. If the load fails, the method returns before the restart and the
// cycle stays stopped.
template <class T>
uint32_t CEcatSimpleMasterServerBaseClass<T>::UpdateConfigFromFile(const char* file) {
  std::lock_guard<std::recursive_mutex> guard(this->Lock());
  uint8_t started = 0;
  const bool wasStarted =
      !Failed(this->template CallMaster<kBound_EcatIsMasterStarted>(this->master_, &started)) && started != 0;
  if (wasStarted) {
    const uint32_t stopped = this->template CallMaster<kBound_EcatStopCyclicOperation>(this->master_);
    if (Failed(stopped)) return stopped;
  }
  const uint32_t loaded = this->template CallMaster<kBound_EcatLoadConfigFromFileA>(this->master_, file);
  if (Failed(loaded)) return loaded;
  if (!wasStarted) return ECAT_S_NOERROR;
  const uint32_t restarted =
      this->template CallMaster<kBound_EcatStartCyclicOperation>(this->master_, cycleUs_, subCycleUs_);
  return Failed(restarted) ? restarted : ECAT_S_NOERROR;
}

template <class T>
uint32_t CEcatSimpleMasterServerBaseClass<T>::StartProcessTask(const char* name) {
  return this->StartTask(this->master_, 1, name);
}

// Stopping goes through the same StartTask call as starting: flag 0 and no name here, flag 1 and a
// name in StartProcessTask.
template <class T>
uint32_t CEcatSimpleMasterServerBaseClass<T>::StopProcessTask() {
  return this->StartTask(this->master_, 0, nullptr);
}

// The template bodies live in this source file, so use with another executor type needs its own
// instantiation here, or the link fails.
template class CEcatSimpleMaster<CRPCExecutorUserToUser>;
template class CEcatSimpleMasterServerBaseClass<CRPCExecutorUserToUser>;

// ---- server object

CEcatSimpleMasterServer::CEcatSimpleMasterServer(uint16_t port, uint32_t gatewayPort, uint32_t master,
                                                 tagEcatDriver* driver)
    : CEcatSimpleMasterServerBaseClass(port, gatewayPort, master, driver),
      startPort_(port),
      startGatewayPort_(gatewayPort),
      startMaster_(master),
      startDriver_(driver) {}

// The thread must end while this object is still whole, since its job runs this class's
// DoThreadJob. The join in the base destructor would come too late for that.
CEcatSimpleMasterServer::~CEcatSimpleMasterServer() {
  StopServer();
  JoinThread();
}

// Starts the service with the values given at construction, then the job thread. A second start
// without a stop between is refused with ECAT_E_ABORTED. threadLock_ is taken before the executor
// lock, as in StopServer; the reverse order elsewhere could deadlock.
uint32_t CEcatSimpleMasterServer::StartServer() {
  std::lock_guard<std::recursive_mutex> guard(threadLock_);
  if (started_ != 0) return ECAT_E_ABORTED;
  // A stop request left by a Stop without a running thread would end the
  // new one at once.
  stopRequest_.store(0);
  // StopServer ends the waits, so a restart has to allow them again.
  AllowWaits();
  uint32_t code = StartServer(startPort_, startGatewayPort_, startMaster_, startDriver_);
  if (code == ECAT_S_NOERROR) code = StartThread();
  if (code != ECAT_S_NOERROR) {
    // StartServer left nothing behind; a thread that cannot start takes
    // the service and the own master down with it.
    CEcatServer::Stop();
    std::lock_guard<std::recursive_mutex> executor(Lock());
    if (ownsMaster_ != 0) FreeMaster(master_);
    return code;
  }
  started_ = 1;
  return ECAT_S_NOERROR;
}

// Order matters: waits end, logging stops, the own master goes, the connection server stops, and
// then the job thread is told to end and joined. A master owned by the host keeps running.
uint32_t CEcatSimpleMasterServer::StopServer() {
  std::lock_guard<std::recursive_mutex> guard(threadLock_);
  // A command waiting for the master ends first: the master may go next.
  EndWaits();
  {
    std::lock_guard<std::recursive_mutex> executor(Lock());
    // A logging run is the server's: it ends with it, before the master.
    StopLoggin();
    if (ownsMaster_ != 0) StopMaster();
  }
  CEcatServer::Stop();
  started_ = 0;
  stopRequest_.store(1);
  // The executor lock has been released by now. Commands such as FreeMaster take it, so holding it
  // here could leave the job thread stuck and this join waiting forever.
  JoinThread();
  {
    // Loads the gone connections left open end now, with no command left to
    // run: a master the host keeps must not refuse its next load.
    std::lock_guard<std::recursive_mutex> executor(Lock());
    DropChunkLoads();
  }
  return ECAT_S_NOERROR;
}

// Waits for threadLock_, so during a start or stop in progress the answer comes after it has
// completed.
bool CEcatSimpleMasterServer::IsStarted() {
  std::lock_guard<std::recursive_mutex> guard(threadLock_);
  return started_ != 0;
}

// Commands are served on this thread: each round sleeps 1000000 ns, which is 1 ms, then lets Run
// work with this object as executor. A stop request is noticed between rounds, so a long command
// delays the end of the thread.
uint32_t CEcatSimpleMasterServer::DoThreadJob() {
  EcatRpcLockMemory("Warning: mlockall(MCL_CURRENT | MCL_FUTURE) failed!\n");
  const timespec pause{0, 1000000L};
  while (stopRequest_.load() == 0) {
    nanosleep(&pause, nullptr);
    Run(*this);
  }
  // The request is used up here, so it cannot end a later thread.
  stopRequest_.store(0);
  return 0;
}
