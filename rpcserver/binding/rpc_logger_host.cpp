// The master binding's host operations of the frame data logger and its four
// slots (rpc_executor_user.h, logger/ecat_data_logger.h).
#include <errno.h>
#include <stdio.h>
#include <time.h>

#include "binding/rpc_executor_user.h"

namespace {

// Gives the frame logger its host services: a worker thread, time, files, and calls into the
// master that are looked up through Bound or CallMaster. DataLoggerStartThread clears the exit
// flag and the confirmation event before it creates the thread. To end it, DataLoggerSetExitEvent
// raises the flag that DataLoggerCheckExitEvent reads, DataLoggerConfirmExit sets the event, and
// DataLoggerWaitThreadExit waits for that event and joins. A result code counts as failed when bit
// 15 is set, as in 0x8002.
bool Failed(uint32_t code) { return (code & 0x8000u) != 0; }

}  // namespace

// ---- slots of codes 99, 111, 100 and 101

uint32_t CRPCExecutorUserToUser::StartDataLogging(uint32_t master, uint8_t mode) { return StartLoggin(master, mode); }

uint32_t CRPCExecutorUserToUser::StartDataLoggingEx(uint32_t master, uint8_t mode, uint32_t decimation,
                                                    uint32_t durationMs, uint32_t sizeLimit, uint32_t preTrigger,
                                                    uint8_t dataType, uint8_t options, uint16_t bitOffset,
                                                    uint8_t imageSelector, const uint8_t* reference) {
  return StartLogginEx(master, mode, decimation, durationMs, sizeLimit, preTrigger, dataType, options, bitOffset,
                       imageSelector, reference, nullptr);
}

// StopLoggin takes no master, so the number in the request has no effect.
uint32_t CRPCExecutorUserToUser::StopDataLogging(uint32_t) { return StopLoggin(); }

// Asks this object's logger; EcatIsDataLoggingStarted below asks the master instead.
uint32_t CRPCExecutorUserToUser::IsDataLoggingStarted(uint32_t, uint8_t* started) {
  if (started == nullptr) return ECAT_E_INVALIDPOINTER;
  *started = IsLoggingActive();
  return ECAT_S_NOERROR;
}

// ---- the thread and its exit handshake

void CRPCExecutorUserToUser::JoinLoggerThread() {
  // A pthread may be joined only once; the flag lets both the start and the wait call this freely.
  if (!loggerJoinable_) return;
  pthread_join(loggerThread_, nullptr);
  loggerJoinable_ = false;
}

uint32_t CRPCExecutorUserToUser::DataLoggerStartThread(void* (*function)(void*), void* argument) {
  // Both event functions are looked up before anything changes, so a missing one leaves an earlier
  // run's state alone.
  const auto create = Bound<kBound_EcatSyncCreateEvent>();
  if (create == nullptr) return ECAT_E_INVALIDPOINTER;
  const auto reset = Bound<kBound_EcatSyncResetEvent>();
  if (reset == nullptr) return ECAT_E_NOTIMPL;
  // An earlier run's thread that ended by itself (it confirmed already).
  JoinLoggerThread();
  // Cleared after the join and before the creation: a 1 left from the last stop would tell the new
  // thread to leave at once.
  loggerExit_.store(0, std::memory_order_release);
  // The event is made once and kept for later runs.
  if (loggerConfirmation_ == nullptr) {
    loggerConfirmation_ = create();
    if (loggerConfirmation_ == nullptr) {
      perror("DataLogger: Invalid thread creation");
      return ECAT_E_NOMEMORY;
    }
  }
  // A confirmation left over from an earlier run would end the next wait too early.
  reset(loggerConfirmation_);
  const int created = pthread_create(&loggerThread_, nullptr, function, argument);
  // pthread_create returns its error and need not set errno, which perror reads.
  if (created != 0) {
    errno = created;
    perror("DataLogger: Invalid thread creation");
    return ECAT_E_THREADINIT;
  }
  loggerJoinable_ = true;
  return ECAT_S_NOERROR;
}

// Does not ask the thread to end: DataLoggerSetExitEvent has to come first. The wait's code is
// returned even after a cancel, so a failure here still means that the thread has been joined.
uint32_t CRPCExecutorUserToUser::DataLoggerWaitThreadExit() {
  const auto wait = Bound<kBound_EcatSyncWaitEvent>();
  uint32_t code = ECAT_S_NOERROR;
  // Without the wait function or the event the code stays ECAT_S_NOERROR: nothing is cancelled and
  // the join waits without a time limit.
  if (wait != nullptr && loggerConfirmation_ != nullptr) code = wait(loggerConfirmation_, kDataLoggerExitWaitNs);
  if (Failed(code) && loggerJoinable_) {
    printf("DataLoggerWaitThreadExit: WaitEvent: timeout, 0x%04X\n", code);
    fflush(stdout);
    pthread_cancel(loggerThread_);
  }
  // Confirmed threads end at once; a cancelled one at its next cancellation
  // point (its 1 ms pause at the latest).
  JoinLoggerThread();
  return code;
}

// The release store pairs with the acquire load in DataLoggerCheckExitEvent, so a thread that sees
// the 1 also sees what was written before it.
void CRPCExecutorUserToUser::DataLoggerSetExitEvent() { loggerExit_.store(1, std::memory_order_release); }

// The waiter goes straight on to a join without a time limit, so little work may follow this call
// in the thread.
void CRPCExecutorUserToUser::DataLoggerConfirmExit() {
  const auto set = Bound<kBound_EcatSyncSetEvent>();
  if (set != nullptr && loggerConfirmation_ != nullptr) set(loggerConfirmation_);
}

uint8_t CRPCExecutorUserToUser::DataLoggerCheckExitEvent() { return loggerExit_.load(std::memory_order_acquire); }

// ---- time, the master's feed, the image, variables, folder and files

uint32_t CRPCExecutorUserToUser::EcatIsMasterStarted(uint32_t master, uint8_t* started) {
  return CallMaster<kBound_EcatIsMasterStarted>(master, started);
}

uint32_t CRPCExecutorUserToUser::EcatTimerNsGetCurTimeStamp(uint64_t* ns) {
  const auto now = Bound<kBound_EcatTimerNsGetCurTimeStamp>();
  if (now == nullptr) return ECAT_E_NOTIMPL;
  // The master's clock answers 0 for success; any other value becomes ECAT_E_INVALIDARG.
  return now(ns) == 0 ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
}

uint32_t CRPCExecutorUserToUser::EcatTimerNsSleep(uint64_t ns) {
  const auto sleep = Bound<kBound_EcatTimerNsSleep>();
  if (sleep != nullptr) return sleep(ns) == 0 ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
  // Without the master's sleep the logger would spin: the C library's.
  timespec pause{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  // tv_nsec must stay below one second, hence the split: 1500000000 ns becomes 1 s and 500000000
  // ns. The caller gets ECAT_E_NOTIMPL although the pause was made.
  nanosleep(&pause, nullptr);
  return ECAT_E_NOTIMPL;
}

uint32_t CRPCExecutorUserToUser::EcatStartDataLogging(uint32_t master, uint8_t* buffer, uint32_t size, uint8_t mode) {
  return CallMaster<kBound_EcatStartDataLogging>(master, buffer, size, uint32_t{mode});
}

uint32_t CRPCExecutorUserToUser::EcatStopDataLogging(uint32_t master) {
  return CallMaster<kBound_EcatStopDataLogging>(master);
}

uint32_t CRPCExecutorUserToUser::EcatIsDataLoggingStarted(uint32_t master, uint8_t* started) {
  return CallMaster<kBound_EcatIsDataLoggingStarted>(master, started);
}

uint32_t CRPCExecutorUserToUser::EcatGetVariable(const void* source, void* destination, uint16_t bitSize,
                                                 uint16_t bitOffset) {
  return CallMaster<kBound_EcatGetVariable>(source, destination, uint32_t{bitSize}, uint32_t{bitOffset});
}

uint32_t CRPCExecutorUserToUser::EcatGetMasterFolderName(uint32_t master, char* buffer, uint16_t* length) {
  return CallMaster<kBound_EcatGetMasterFolderName>(master, buffer, length);
}

uint32_t CRPCExecutorUserToUser::DataLoggerReadOutputs(uint32_t master, uint32_t offset, uint8_t* buffer,
                                                       uint32_t length) {
  return CallMaster<kBound_EcatGetOutputs>(master, offset, static_cast<void*>(buffer), length);
}

// Null when the file cannot be opened, so test the result before passing it to the write or close
// below.
void* CRPCExecutorUserToUser::EcatGenericFileOpen(const char* name, const char* mode) { return fopen(name, mode); }

uint32_t CRPCExecutorUserToUser::EcatGenericFileWrite(void* file, const void* data, uint32_t length) {
  // With an element size of 1, fwrite counts bytes: a result below length means a short write.
  return static_cast<uint32_t>(fwrite(data, 1, length, static_cast<FILE*>(file)));
}

void CRPCExecutorUserToUser::EcatGenericFileClose(void* file) { fclose(static_cast<FILE*>(file)); }
