/* The master binding of the remote-access server: the master slots of the
 * command queue served by the master library, which is opened by the file
 * name "libecatmqel.so" (lazy symbol binding) on first need and never
 * linked. Each master function is looked up by name on its first call and
 * its address kept; a function that cannot be found answers 0x8004 and its
 * search is made (and reported on the standard error stream) again on the
 * next call. The server object (CEcatSimpleMasterServer) is built on this.
 *
 * The library is never closed: the gateway, the frame logger and the
 * library's own threads may still run its code when a master is freed, and
 * the built library keeps its start lock for the life of the process (an
 * unload would leak it). A freed master's handle-table entry and those of
 * its objects are released instead.
 *
 * Threads: the slots run on the job thread under the executor lock; the
 * gateway and the logger thread call bound functions from their own
 * threads. A bound address is published once through an atomic and stays
 * valid for the life of the process; misses take the binding lock. */
#ifndef ECATMRPC_BINDING_RPC_EXECUTOR_USER_H
#define ECATMRPC_BINDING_RPC_EXECUTOR_USER_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "binding/ecat_bound_functions.h"
#include "executor/rpc_executor.h"
#include "gateway/ecat_over_udp.h"
#include "logger/ecat_data_logger.h"

/* The file name the master library is opened by. */
constexpr char kEcatMasterLibraryName[] = "libecatmqel.so";

/* Results of GetDynLibFunctionPtr. */
constexpr int32_t kDynLibFound = 0;
constexpr int32_t kDynLibNoArgument = -1;
constexpr int32_t kDynLibNotOpened = -2;
constexpr int32_t kDynLibNameMissing = -3;

class CRPCExecutorUserToUser : public CDataLoggerEx, public virtual CRPCExecutor {
 public:
  CRPCExecutorUserToUser();
  ~CRPCExecutorUserToUser() override;

  /* *address := the function name of the library *library (opened by
   * fileName with lazy binding when *library is null, the handle kept
   * there). 0; -1 when any argument is null; -2 when the library cannot be
   * opened; -3 when the name is not found (*address null in both, the
   * loader's texts written to the standard error stream). */
  static int32_t GetDynLibFunctionPtr(void** library, const char* fileName, void** address, const char* name);

  void* BoundFunction(EcatRpcBound id) override;

  /* The mailbox gateway with the master's five bridge functions, or null
   * when one of them is missing. */
  virtual CEcatOverTCPUDPHandler* GetOverUDPHandler();

  /* The driver is left null (the master's built-in one); answers 1. */
  uint32_t GetDriver(tagEcatDriver** driver) override;
  uint32_t CreateMaster(uint32_t* master) override;
  /* EcatFreeMaster; on success the handle-table entries of the master and
   * of its objects are released, its open chunked loads forgotten, the
   * logger's event destroyed and the blocking requests left to it freed. */
  uint32_t FreeMaster(uint32_t master) override;
  uint32_t ConnectMaster(uint32_t master, uint16_t redundancy, const EcatDrvChar* mainAdapter,
                         const EcatDrvChar* redundantAdapter, tagEcatDriver* driver) override;
  uint32_t LoadConfigFromString(uint32_t master, const char* text, uint32_t length, uint8_t final, uint8_t reserved1,
                                uint8_t reserved2, uint32_t* cookie) override;
  uint32_t GetMasterVersion(uint32_t* version, uint32_t* build) override;
  uint32_t StartReadInputs(uint32_t master, uint8_t** array, uint32_t* size) override;
  uint32_t DoneReadInputs(uint32_t master) override;
  /* The output copies read the image with EcatGetOutputs: the master's
   * write start and done (and its shadow) re-arm the application's output
   * watchdog, which a remote poller must not keep alive. */
  uint32_t StartWriteOutputs(uint32_t master, uint8_t** array, uint32_t* size) override;
  /* The master's write start first (its result ignored: it refuses the
   * missing image address and does nothing), then its done with the data. */
  uint32_t DoneWriteOutputs(uint32_t master, const void* data, uint32_t length) override;
  uint32_t GetOutputsShadow(uint32_t master, uint8_t** array, uint32_t* size) override;

  /* Host operations of the process image: each pair (start and done of
   * inputs, of outputs) is bound together; 0x8004 when either is missing. */
  uint32_t EcatStartReadInputs(uint32_t master, uint8_t** image, uint16_t* size) override;
  uint32_t EcatDoneReadInputs(uint32_t master) override;
  virtual uint32_t EcatStartWriteOutputs(uint32_t master, uint8_t** image, uint16_t* size);
  virtual uint32_t EcatDoneWriteOutputs(uint32_t master, const void* data, uint32_t length);

  /* The frame data logger's slots (rpc_logger_host.cpp). */
  uint32_t StartDataLogging(uint32_t master, uint8_t mode) override;
  uint32_t StartDataLoggingEx(uint32_t master, uint8_t mode, uint32_t decimation, uint32_t durationMs,
                              uint32_t sizeLimit, uint32_t preTrigger, uint8_t dataType, uint8_t options,
                              uint16_t bitOffset, uint8_t imageSelector, const uint8_t* reference) override;
  uint32_t StopDataLogging(uint32_t master) override;
  uint32_t IsDataLoggingStarted(uint32_t master, uint8_t* started) override;

  /* Task start (rpc_task_start.cpp): flag 0 removes the master's task and
   * unloads the task library once no master that installed its task keeps
   * it (a failed removal keeps it: the task may still run); flag 1 loads the
   * named library (once per process; a loaded one is used whatever the
   * name), takes its GetProcessTaskPtr and installs that task on master
   * with the master as its context value. 0 or the master's code; 0x8004
   * task functions missing in the master library; 0x8002 no name, or no
   * task from the library (nothing stays loaded); 0x8050 library not
   * loadable. The host's own calls: any file name is trusted. */
  uint32_t StartTask(uint32_t master, uint8_t flag, const char* name) override;
  /* A client's task start (code 45): a start names one entry of the
   * master's ProcessTaskList (section "QELMasterRPC", entries split by ';'),
   * else 0x8002 and nothing is opened. */
  uint32_t StartClientTask(uint32_t master, uint8_t flag, const char* name) override;

 protected:
  /* ---- host operations of the frame data logger (rpc_logger_host.cpp) */
  /* A joinable thread, so that a cancelled one is waited for before its
   * run is finished on the stopping thread. */
  uint32_t DataLoggerStartThread(void* (*function)(void*), void* argument) override;
  /* 10 s for the confirmation; then the timeout line, the thread cancelled
   * and joined, and the wait's code returned. */
  uint32_t DataLoggerWaitThreadExit() override;
  void DataLoggerSetExitEvent() override;
  void DataLoggerConfirmExit() override;
  uint8_t DataLoggerCheckExitEvent() override;
  uint32_t EcatIsMasterStarted(uint32_t master, uint8_t* started) override;
  uint32_t EcatTimerNsGetCurTimeStamp(uint64_t* ns) override;
  uint32_t EcatTimerNsSleep(uint64_t ns) override;
  uint32_t EcatStartDataLogging(uint32_t master, uint8_t* buffer, uint32_t size, uint8_t mode) override;
  uint32_t EcatStopDataLogging(uint32_t master) override;
  uint32_t EcatIsDataLoggingStarted(uint32_t master, uint8_t* started) override;
  uint32_t EcatGetVariable(const void* source, void* destination, uint16_t bitSize, uint16_t bitOffset) override;
  uint32_t EcatGetMasterFolderName(uint32_t master, char* buffer, uint16_t* length) override;
  /* EcatGetOutputs: the watchdog is left alone. */
  uint32_t DataLoggerReadOutputs(uint32_t master, uint32_t offset, uint8_t* buffer, uint32_t length) override;
  void* EcatGenericFileOpen(const char* name, const char* mode) override;
  uint32_t EcatGenericFileWrite(void* file, const void* data, uint32_t length) override;
  void EcatGenericFileClose(void* file) override;

  /* Stops the frame logger and forgets what it bound to the master's
   * objects (its confirmation event); the library and the bindings stay. */
  void Cleanup();

 private:
  /* A copy of the whole output image. */
  uint32_t CopyOutputs(uint32_t master, uint8_t** array, uint32_t* size);

  std::mutex bindLock_;  /* library handle and misses */
  void* library_ = nullptr;
  std::string libraryName_ = kEcatMasterLibraryName;
  std::atomic<void*> bound_[kBoundCount] = {};
  CEcatOverUDP gateway_;
  /* The frame logger's confirmation event, a master OS-layer event. */
  EcatSyncEvent* loggerConfirmation_ = nullptr;
  /* Set to ask the logger thread to end; polled by it. */
  std::atomic<uint8_t> loggerExit_{0};
  pthread_t loggerThread_{};
  bool loggerJoinable_ = false;
  void JoinLoggerThread();
};

#endif
