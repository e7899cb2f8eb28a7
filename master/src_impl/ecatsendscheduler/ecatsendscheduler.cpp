/* Send scheduler: its record, queue locks and driver attachment. */
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

#include <string.h>

namespace {

constexpr uint32_t kCyclicRecvTimeout = 2;
constexpr uint32_t kAcyclicRecvTimeout = 4;

}  // namespace

extern "C" {

uint32_t EcatSendSchedulerCreate(EcatMaster* master, EcatSendScheduler** result) {
  if (result == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* scheduler = static_cast<EcatSendScheduler*>(EcatMallocEx(sizeof(EcatSendScheduler)));
  if (scheduler == nullptr) return ECAT_E_NOMEMORY;
  memset(scheduler, 0, sizeof *scheduler);
  scheduler->master = master;
  scheduler->maxFrameSize = ECAT_SCHEDULER_MAX_FRAME_SIZE;
  scheduler->cyclicQueue.kind = 1;
  scheduler->cyclicQueue.recvTimeout = kCyclicRecvTimeout;
  scheduler->acyclicQueue.recvTimeout = kAcyclicRecvTimeout;
  if (EcatInitializeCriticalSection(&scheduler->cyclicQueue.lock, "ECAT_CYCLIC_QUEUE") != 0 ||
      EcatInitializeCriticalSection(&scheduler->acyclicQueue.lock, "ECAT_ACYCLIC_QUEUE") != 0) {
    EcatSendSchedulerDestroy(scheduler);
    return ECAT_E_NOMEMORY;
  }
  *result = scheduler;
  return ECAT_S_NOERROR;
}

void EcatSendSchedulerDestroy(EcatSendScheduler* scheduler) {
  if (scheduler == nullptr) return;
  EcatDeleteCriticalSection(scheduler->cyclicQueue.lock);
  EcatDeleteCriticalSection(scheduler->acyclicQueue.lock);
  EcatFreeEx(scheduler);
}

uint32_t EcatSendSchedulerAttach(EcatSendScheduler* scheduler, EcatMaster* master) {
  if (scheduler == nullptr || master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatDriver* driver = __atomic_load_n(&master->driver, __ATOMIC_ACQUIRE);
  if (driver == nullptr) return ECAT_E_NOTCONNECTED;
  scheduler->master = master;
  const uint32_t code = driver->SetCallback(driver->UserData, EcatSendSchedulerDrvRecvCallback, scheduler);
  if (!ECAT_FAILED(code)) __atomic_store_n(&scheduler->callbackInstalled, uint8_t{1}, __ATOMIC_RELEASE);
  return code;
}

void EcatSendSchedulerDetach(EcatSendScheduler* scheduler) {
  if (scheduler == nullptr || __atomic_load_n(&scheduler->callbackInstalled, __ATOMIC_ACQUIRE) == 0) return;
  __atomic_store_n(&scheduler->callbackInstalled, uint8_t{0}, __ATOMIC_RELEASE);
  tagEcatDriver* driver = scheduler->master != nullptr ? __atomic_load_n(&scheduler->master->driver, __ATOMIC_ACQUIRE)
                                                       : nullptr;
  if (driver != nullptr) driver->SetCallback(driver->UserData, nullptr, nullptr);
}

void EcatSendSchedulerCleanData(EcatSendScheduler* scheduler) {
  if (scheduler == nullptr) return;
  EcatMasterLockEnter(scheduler->cyclicQueue.lock, ECAT_LOCK_RANK_CYCLIC_QUEUE);
  EcatMasterLockEnter(scheduler->acyclicQueue.lock, ECAT_LOCK_RANK_ACYCLIC_QUEUE);
  scheduler->maxFrameSize = ECAT_SCHEDULER_MAX_FRAME_SIZE;
  EcatMasterLockLeave(scheduler->acyclicQueue.lock, ECAT_LOCK_RANK_ACYCLIC_QUEUE);
  EcatMasterLockLeave(scheduler->cyclicQueue.lock, ECAT_LOCK_RANK_CYCLIC_QUEUE);
}

// Answers find their send slots once the queues exist; until then a frame
// that comes back has nobody waiting for it.
void EcatSendSchedulerDrvRecvCallback(void*, uint8_t*, uint16_t, uint16_t) {}

}  // extern "C"
