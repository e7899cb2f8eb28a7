/* The server object of the remote-access server: one connection server, the
 * master binding with its command queue, and the job thread that runs one
 * queued command per pass. It serves a master the host already runs, or
 * creates, brings up and owns one of its own. The library's exported
 * functions (ecatmrpc_api.cpp) drive it.
 *
 * Class layers: CEcatSimpleMaster<T> (connection server and binding T, with
 * the served master), CEcatSimpleMasterServerBaseClass<T> (adds the job
 * thread and the kept cycle times), CEcatSimpleMasterServer (the job).
 *
 * Locks: the executor lock serialises every operation on the served master
 * with the commands the job thread runs. Start, Stop and destruction are
 * serialised by the thread lock; the connection server is started and
 * stopped outside the executor lock, since its reactor thread takes the
 * executor lock under its own when frames arrive.
 *
 * The RPC protocol has no authentication: anyone who reaches the port can
 * drive the master. The listener (and the gateway) bind to the address of
 * key RpcBindAddress in section "QELMasterRPC" of the master's INI (absent
 * or empty: any local address); the host's command callback is the
 * per-command filter. Run it on trusted networks only. */
#ifndef ECATMRPC_SERVER_ECAT_SIMPLE_MASTER_SERVER_H
#define ECATMRPC_SERVER_ECAT_SIMPLE_MASTER_SERVER_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "binding/rpc_executor_user.h"
#include "server/ecat_server.h"

/* Section and key of the bind address in the master's INI. */
constexpr char kRpcIniSection[] = "QELMasterRPC";
constexpr char kRpcBindAddressKey[] = "RpcBindAddress";
/* Key of the idle time in seconds after which a connection that sent no
 * complete command (a gateway stream no bytes) is closed; absent or 0:
 * kRpcIdleSeconds (ecat_server.h). */
constexpr char kRpcIdleTimeoutKey[] = "RpcIdleTimeout";
/* Key of the task libraries a client may start (code 45): several entries
 * must be quoted, ProcessTaskList="/opt/a.so;/opt/b.so" (unquoted, the INI
 * value ends at the first ';'). A list of kRpcTaskListMax characters or more
 * would be cut by the master's field: the start fails with 0x8027 and a line
 * on stderr instead. */
constexpr char kRpcTaskListKey[] = "ProcessTaskList";
constexpr size_t kRpcTaskListMax = 512;
/* The job thread's stack. */
constexpr size_t kRpcJobThreadStack = 1024 * 1024;
/* The job thread's name (the reactor's is "ecatmrpc io"). */
constexpr char kRpcJobThreadName[] = "ecatmrpc job";
/* Master states requested by the bring-up and the stop. */
constexpr uint8_t kRpcMasterInit = 1;
constexpr uint8_t kRpcMasterOperational = 8;
/* Milliseconds the stop waits for Init before it stops the cycle. */
constexpr uint32_t kRpcStopInitWaitMs = 500;

/* A thread that runs DoThreadJob once, framed by AtThreadBegin and
 * AtThreadEnd. */
class CEcatThread {
 public:
  CEcatThread() = default;
  virtual ~CEcatThread();
  CEcatThread(const CEcatThread&) = delete;
  CEcatThread& operator=(const CEcatThread&) = delete;

  virtual uint32_t DoThreadJob() = 0;
  virtual void AtThreadBegin() {}
  virtual void AtThreadEnd() {}

  /* Starts the thread unless it runs (an ended one is joined first), with
   * a stack of kRpcJobThreadStack. 0; 0x8030 when it cannot start. */
  uint32_t StartThread();
  /* Joins the thread when there is one. */
  void JoinThread();
  /* Started and not ended yet. */
  bool IsThreadRunning() const { return finished_.load() == 0; }

 protected:
  std::recursive_mutex threadLock_;
  std::atomic<uint8_t> stopRequest_{0};
  uint8_t started_ = 0; /* Start has run (thread lock) */

 private:
  static void* ThreadFunc(void* self);

  pthread_t thread_{};
  bool joinable_ = false;
  std::atomic<uint8_t> running_{0};
  std::atomic<uint8_t> finished_{1};
};

template <class T>
class CEcatSimpleMaster : public CEcatServer, public T {
 public:
  CEcatSimpleMaster(uint16_t port, uint32_t gatewayPort, uint32_t master, tagEcatDriver* driver);

  /* Brings the service up for master (0: an own master is created) with
   * driver. 0; the own master's creation failure (nothing started); 0x8002
   * for an unparsable bind address; 0x8001 or 0x8030 as the connection
   * server fails; 0x8027 for a task list longer than the master's field
   * (kRpcTaskListMax); 0x8205 when no port (of 1000 tried) or the gateway's port
   * cannot be opened. A failure leaves nothing running. Port 0: 0 without a
   * listener. */
  uint32_t StartServer(uint16_t port, uint32_t gatewayPort, uint32_t master, tagEcatDriver* driver);

  /* *master := the served master, created first when the object owns its
   * master and has none; the creation's result. 0x8015 for null. */
  uint32_t CreateMaster(uint32_t* master) override;
  /* Frees the master only when it is the object's own; 0x803F while a
   * command waits for it. */
  uint32_t FreeMaster(uint32_t master) override;
  uint32_t ConnectMaster(uint32_t master, uint16_t redundancy, const EcatDrvChar* mainAdapter,
                         const EcatDrvChar* redundantAdapter, tagEcatDriver* driver) override;
  uint32_t StartTask(uint32_t master, uint8_t flag, const char* name) override;
  uint32_t GetMasterVersion(uint32_t* version, uint32_t* build) override;
  /* Init requested, kRpcStopInitWaitMs, cycle stopped, disconnected, the
   * own master freed. 0. */
  uint32_t StopMaster();

  uint32_t Master() const { return master_; }
  uint8_t OwnsMaster() const { return ownsMaster_; }

 protected:
  /* 0x8027 (with a line on stderr) when the INI's task list is too long
   * for the master's field; 0 otherwise. */
  uint32_t CheckTaskList();
  /* Executor lock held. */
  uint32_t ConnectServedMaster(const EcatDrvChar* mainAdapter, const EcatDrvChar* redundantAdapter);
  /* The running gateway serves the served master. Executor lock held. */
  void GiveGatewayMaster() {
    if (gateway_ != nullptr) gateway_->SetMaster(master_);
  }
  /* The master functions of the served master, under the executor lock. */
  template <EcatRpcBound id, typename... A>
  uint32_t OnMaster(A... args) {
    std::lock_guard<std::recursive_mutex> guard(this->Lock());
    return this->template CallMaster<id>(master_, args...);
  }

  uint8_t ownsMaster_ = 1;
  uint8_t overUdp_ = 0;
  uint32_t master_ = 0; /* 0: none */
  tagEcatDriver* driver_ = nullptr;
  uint32_t createResult_ = 0;
  uint32_t gatewayPort_ = 0;
  CEcatOverTCPUDPHandler* gateway_ = nullptr;
};

template <class T>
class CEcatSimpleMasterServerBaseClass : public CEcatSimpleMaster<T>, public CEcatThread {
 public:
  using CEcatSimpleMaster<T>::CEcatSimpleMaster;

  /* The own master brought up: created when there is none, connected to
   * the adapter(s) (the second may be null), the ENI file loaded, the
   * auto-recovery time-out set, cyclic operation started (the sub-cycle
   * time is the mailbox period) and Operational requested; then the task
   * library's task when a name is given. 0 at once when it is started;
   * 0x803A when its started state cannot be read; 0x800D without a driver;
   * else the first failing step's code. */
  uint32_t StartMaster(const EcatDrvChar* mainAdapter, const EcatDrvChar* redundantAdapter, uint32_t cycleUs,
                       uint32_t subCycleUs, uint32_t recoveryMs, const char* configFile, const char* taskLibrary);
  /* Steps 2 to 4 of StartMaster; 0x8015 without a master. */
  uint32_t ConnectMasterManual(const EcatDrvChar* mainAdapter, const EcatDrvChar* redundantAdapter);
  uint32_t DisconnectMasterManual();
  uint32_t StartCyclicUpdate();
  uint32_t StopCyclicUpdate();
  /* Cycle stopped around the load when it ran, started again after. */
  uint32_t UpdateConfigFromFile(const char* file);
  uint32_t StartProcessTask(const char* name);
  uint32_t StopProcessTask();

  /* Pass-throughs to the served master. */
  uint32_t GetStatistics(tagEcatStatistics* statistics) {
    return this->template OnMaster<kBound_EcatGetStatistics>(statistics);
  }
  uint32_t ResetStatistics() { return this->template OnMaster<kBound_EcatResetStatistics>(); }
  uint32_t SSGetSlaveCount(uint16_t* count) { return this->template OnMaster<kBound_EcatSSGetSlaveCount>(count); }
  uint32_t GetDiagnostics(ECAT_MASTER_DIAGNOSTIC_INFO* record, uint16_t count, const uint16_t* slaves,
                          ECAT_SLAVE_DIAGNOSTIC_INFO* records) {
    return this->template OnMaster<kBound_EcatGetDiagnostics>(record, count, slaves, records);
  }
  uint32_t ReadEEPROM(uint16_t count, const uint16_t* positions, uint32_t address, uint32_t length, uint8_t* buffer) {
    return this->template OnMaster<kBound_EcatReadEEPROMByPosIndex>(count, positions, address, length, buffer);
  }
  uint32_t ReadEEPROMByFixAddress(uint16_t count, const uint16_t* addresses, uint32_t address, uint32_t length,
                                  uint8_t* buffer) {
    return this->template OnMaster<kBound_EcatReadEEPROMByFixAddress>(count, addresses, address, length, buffer);
  }
  uint32_t GetDLStatus(uint16_t count, const uint16_t* positions, uint16_t* statuses) {
    return this->template OnMaster<kBound_EcatGetDLStatus>(count, positions, statuses);
  }
  uint32_t GetDLStatusByFixAddress(uint16_t count, const uint16_t* addresses, uint16_t* statuses) {
    return this->template OnMaster<kBound_EcatGetDLStatusByFixAddress>(count, addresses, statuses);
  }
  uint32_t ReadMemory(uint16_t count, const uint16_t* positions, uint16_t reg, uint16_t size, uint8_t* buffer) {
    return this->template OnMaster<kBound_EcatReadMemoryByPosIndex>(count, positions, reg, size, buffer);
  }

 protected:
  uint32_t cycleUs_ = 0;
  uint32_t subCycleUs_ = 0;
};

class CEcatSimpleMasterServer : public CEcatSimpleMasterServerBaseClass<CRPCExecutorUserToUser> {
 public:
  CEcatSimpleMasterServer(uint16_t port, uint32_t gatewayPort, uint32_t master, tagEcatDriver* driver);
  /* The steps of Stop, then the job thread joined. Queued commands are
   * dropped unanswered. */
  ~CEcatSimpleMasterServer() override;

  using CEcatSimpleMasterServerBaseClass::StartServer;
  /* 0x8041 when started; else StartServer with the object's arguments and
   * the job thread started. A failure leaves it not started. */
  uint32_t StartServer();
  /* A command's wait for the master ended, own master stopped, connection
   * server stopped, job thread joined, then the chunked loads its
   * connections left open dropped (a given master stays as it was). 0. */
  uint32_t StopServer();
  bool IsStarted();

  /* Memory locked, then every 1 ms one queued command, until the stop
   * request. */
  uint32_t DoThreadJob() override;

 private:
  uint16_t startPort_;
  uint32_t startGatewayPort_;
  uint32_t startMaster_;
  tagEcatDriver* startDriver_;
};

#endif
