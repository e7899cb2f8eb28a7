// The cycle sync event: a mutex, a condition and a flag. The master's cyclic
// thread sets it through the hook after each input update; one wait consumes
// it. Deadlines are on the real-time clock, as the condition waits.
#include <pthread.h>
#include <time.h>

#include <cstring>

#include "host_os/qel_osal.h"
#include "qel_sync_deadline.h"
#include "service_ecatmqel15/qel_ecatmqel15.h"

struct QelSyncEvent {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  uint32_t signalled;
  char name[64];
};

namespace {

void TearDown(QelSyncEvent* event) {
  pthread_cond_destroy(&event->condition);
  pthread_mutex_destroy(&event->mutex);
  QelOsalMemFree(event);
}

}  // namespace

extern "C" {

uint32_t QELSyncCreate(uint32_t master, const QelSyncOptions* options, QelSyncEvent** event) {
  if (master == 0 || event == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* created = static_cast<QelSyncEvent*>(QelOsalMemAlloc(sizeof(QelSyncEvent)));
  if (created == nullptr) return ECAT_E_NOMEMORY;
  std::memset(created, 0, sizeof *created);
  if (pthread_mutex_init(&created->mutex, nullptr) != 0) {
    QelOsalMemFree(created);
    return ECAT_E_ABORTED;
  }
  if (pthread_cond_init(&created->condition, nullptr) != 0) {
    pthread_mutex_destroy(&created->mutex);
    QelOsalMemFree(created);
    return ECAT_E_ABORTED;
  }
  bool install = true;
  if (options != nullptr) {
    // At most 63 characters; the record was zeroed, so the name is ended.
    std::memcpy(created->name, options->name, strnlen(options->name, sizeof created->name - 1));
    install = options->install != 0;
  }
  if (install) {
    const uint32_t code = QELSetExtCtrlTaskHandler(master, &QELSyncExtCtrlTaskHandler, created);
    if (code != ECAT_S_NOERROR) {
      TearDown(created);
      return code;
    }
  }
  *event = created;
  return ECAT_S_NOERROR;
}

uint32_t QELSyncExtCtrlTaskHandler(void* event, uint8_t*, uint8_t*) {
  QELSyncSet(static_cast<QelSyncEvent*>(event));
  return ECAT_S_NOERROR;
}

uint32_t QELSyncSet(QelSyncEvent* event) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  pthread_mutex_lock(&event->mutex);
  event->signalled = 1;
  pthread_cond_broadcast(&event->condition);
  pthread_mutex_unlock(&event->mutex);
  return ECAT_S_NOERROR;
}

uint32_t QELSyncReset(QelSyncEvent* event) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  pthread_mutex_lock(&event->mutex);
  event->signalled = 0;
  pthread_mutex_unlock(&event->mutex);
  return ECAT_S_NOERROR;
}

uint32_t QELSyncWait(QelSyncEvent* event, uint64_t timeoutNs) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  pthread_mutex_lock(&event->mutex);
  if (timeoutNs == UINT64_MAX) {
    while (event->signalled == 0) pthread_cond_wait(&event->condition, &event->mutex);
  } else {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec deadline = qel::SyncDeadline(now, timeoutNs);
    while (event->signalled == 0) {
      if (pthread_cond_timedwait(&event->condition, &event->mutex, &deadline) != 0) break;
    }
  }
  // A set that came with the time-out still counts.
  const bool signalled = event->signalled != 0;
  event->signalled = 0;
  pthread_mutex_unlock(&event->mutex);
  return signalled ? ECAT_S_NOERROR : ECAT_E_CALLTIMEOUT;
}

uint32_t QELSyncDestroy(uint32_t master, QelSyncEvent* event) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  // Returns once no call of the hook runs: nothing sets the event after it.
  QELResetExtCtrlTaskHandler(master);
  TearDown(event);
  return ECAT_S_NOERROR;
}

}  // extern "C"
