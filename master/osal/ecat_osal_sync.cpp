// Critical sections and the auto-reset synchronisation event.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "ecat_osal_internal.h"
#include "ecatmqel/ecat_result.h"

namespace {
// Includes the terminator, so at most 47 characters of a name are kept.
constexpr size_t kNameSize = 48;
}  // namespace

// A recursive mutex with its own copy of the name, so the caller's string need not outlive the
// call that creates it.
struct EcatCriticalSection {
  pthread_mutex_t mutex;
  char name[kNameSize]; /* for the test hook and debuggers */
};

namespace ecat_osal {
namespace {

// Process-wide hook that is told about lock events; null means that none is set. It is called on
// the thread that uses the lock.
std::atomic<LockObserver> g_lockObserver{nullptr};
std::atomic<void*> g_lockObserverContext{nullptr};

void Observe(LockEvent event, const EcatCriticalSection* lock) {
  // The acquire load pairs with the exchange in SetLockObserver: a thread that sees a new observer
  // also sees the context stored before it. That is why the context itself can be read relaxed.
  const LockObserver observer = g_lockObserver.load(std::memory_order_acquire);
  if (observer != nullptr) observer(g_lockObserverContext.load(std::memory_order_relaxed), event, lock, lock->name);
}

}  // namespace

LockObserver SetLockObserver(LockObserver observer, void* context) {
  // The context must be stored before the observer is published, or a thread could call the new
  // observer with the old context. The previous observer is returned so that a caller can put it
  // back.
  g_lockObserverContext.store(context, std::memory_order_relaxed);
  return g_lockObserver.exchange(observer, std::memory_order_acq_rel);
}

const char* CriticalSectionName(const EcatCriticalSection* lock) { return lock != nullptr ? lock->name : ""; }

}  // namespace ecat_osal

// The flag is 0 or 1 and changes only under the mutex; the condition variable merely wakes threads
// to look at it again. It is no counter, so two sets before a wait release one wait.
struct EcatSyncEvent {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint32_t signalled;
};

extern "C" {

int32_t EcatInitializeCriticalSection(EcatCriticalSection** handle, const char* name) {
  static const char kFn[] = "EcatInitializeCriticalSection";
  if (handle == nullptr) {
    printf("%s() error: Pointer to pointer to critical section is NULL!\n", kFn);
    return -1;
  }
  // A non-null handle draws only a warning. Its old value is overwritten and not freed, so callers
  // should start with a null pointer.
  if (*handle != nullptr) printf("%s(): WARNING! Attempt to reinitialize while it may be already initialized!\n", kFn);
  *handle = nullptr;
  auto* cs = static_cast<EcatCriticalSection*>(malloc(sizeof(EcatCriticalSection)));
  if (cs == nullptr) {
    printf("%s() error: Can't allocate memory!\n", kFn);
    return -1;
  }
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The owning thread may enter again without blocking itself, and must then leave once for each
  // enter before another thread gets in.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // While a more urgent thread waits, the owner runs at that thread's priority, so a thread of
  // middle priority cannot hold up both.
  const int protocol = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  if (protocol != 0) {
    // The pthread functions return their error and need not set errno, which is where perror
    // looks.
    errno = protocol;
    perror("EcatInitializeCriticalSection: pthread_mutexattr_setprotocol:");
    pthread_mutexattr_destroy(&attr);
    free(cs);
    return -1;
  }
  const int rc = pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    printf("%s():%d error: pthread_mutex_init() failed (%d)!\n", kFn, __LINE__, rc);
    free(cs);
    return -1;
  }
  // Reads at most 47 bytes of the name, so a longer one is cut: 60 characters become 47. A null
  // name is stored as an empty string.
  const size_t length = name != nullptr ? strnlen(name, kNameSize - 1) : 0;
  if (length > 0) memcpy(cs->name, name, length);
  cs->name[length] = '\0';
  *handle = cs;
  ecat_osal::Observe(ecat_osal::LockEvent::Created, cs);
  return 0;
}

void EcatDeleteCriticalSection(EcatCriticalSection* handle) {
  if (handle == nullptr) return;
  // Reported while the record still exists, because the observer is handed both the lock and its
  // name.
  ecat_osal::Observe(ecat_osal::LockEvent::Deleted, handle);
  if (pthread_mutex_destroy(&handle->mutex) != 0)
    printf("%s() error: pthread_mutex_destroy() failed!\n", "EcatDeleteCriticalSection");
  free(handle);
}

// Returns 0 on success and for a null handle, otherwise the pthread error code. Only a successful
// lock is reported to the observer, at a time when the caller already owns it.
int32_t EcatEnterCriticalSection(EcatCriticalSection* handle) {
  if (handle == nullptr) return 0;
  const int rc = pthread_mutex_lock(&handle->mutex);
  if (rc != 0)
    printf("%s() error: pthread_mutex_lock() failed. Error str: %s\n", "EcatEnterCriticalSection", strerror(rc));
  else
    ecat_osal::Observe(ecat_osal::LockEvent::Entered, handle);
  return rc;
}

// The result runs opposite to that of EcatEnterCriticalSection: 1 means the lock was taken, 0 that
// it was not. A null handle also gives 0, and so does a lock held by another thread, which prints
// the message as well.
int32_t EcatTryEnterCriticalSection(EcatCriticalSection* handle) {
  if (handle == nullptr) return 0;
  const int rc = pthread_mutex_trylock(&handle->mutex);
  if (rc != 0) {
    printf("%s() error: pthread_mutex_trylock() failed. Error str: %s\n", "EcatTryEnterCriticalSection",
           strerror(rc));
    return 0;
  }
  ecat_osal::Observe(ecat_osal::LockEvent::Entered, handle);
  return 1;
}

int32_t EcatLeaveCriticalSection(EcatCriticalSection* handle) {
  if (handle == nullptr) return 0;
  // Seen before the unlock, so that the record follows the hand-over order.
  ecat_osal::Observe(ecat_osal::LockEvent::Left, handle);
  const int rc = pthread_mutex_unlock(&handle->mutex);
  if (rc != 0)
    printf("%s() error: pthread_mutex_unlock() failed. Error str: %s\n", "EcatLeaveCriticalSection", strerror(rc));
  return rc;
}

// Builds the event in steps and undoes the finished ones if a later one fails, so null means that
// nothing is left behind. A new event is not signalled.
EcatSyncEvent* EcatSyncCreateEvent(void) {
  auto* event = static_cast<EcatSyncEvent*>(malloc(sizeof(EcatSyncEvent)));
  if (event == nullptr) return nullptr;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    free(event);
    return nullptr;
  }
  if (pthread_cond_init(&event->cond, nullptr) != 0) {
    pthread_mutex_destroy(&event->mutex);
    free(event);
    return nullptr;
  }
  event->signalled = 0;
  return event;
}

uint32_t EcatSyncDestroyEvent(EcatSyncEvent* event) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  // The mutex first: a busy one means a thread is still inside a call, and
  // the record must then stay whole.
  if (pthread_mutex_destroy(&event->mutex) != 0) return ECAT_E_SYSCALL;
  if (pthread_cond_destroy(&event->cond) != 0) {
    // The mutex is already gone here, so it is set up again: the event was not freed, and the
    // caller still holds it.
    pthread_mutex_init(&event->mutex, nullptr);
    return ECAT_E_SYSCALL;
  }
  free(event);
  return ECAT_S_NOERROR;
}

uint32_t EcatSyncSetEvent(EcatSyncEvent* event) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  pthread_mutex_lock(&event->mutex);
  event->signalled = 1;
  // Wakes every waiter, but the first to get the mutex clears the flag and the others go back to
  // waiting. One set thus lets one waiter through, and it is remembered if nobody waits yet.
  pthread_cond_broadcast(&event->cond);
  pthread_mutex_unlock(&event->mutex);
  return ECAT_S_NOERROR;
}

uint32_t EcatSyncResetEvent(EcatSyncEvent* event) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  pthread_mutex_lock(&event->mutex);
  event->signalled = 0;
  pthread_mutex_unlock(&event->mutex);
  return ECAT_S_NOERROR;
}

// Waits until the event is set and consumes the signal. A flag that is already set succeeds at
// once, whatever the time-out; ECAT_WAIT_TEST never blocks.
uint32_t EcatSyncWaitEvent(EcatSyncEvent* event, uint64_t timeout) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  if (pthread_mutex_lock(&event->mutex) != 0) return ECAT_E_SYSCALL;
  uint32_t result = ECAT_S_NOERROR;
  if (event->signalled == 0) {
    if (timeout == ECAT_WAIT_TEST) {
      result = ECAT_E_CALLTIMEOUT;
    } else if (timeout == ECAT_WAIT_INFINITE) {
      // A wake-up proves nothing by itself: it can be spurious, or another waiter may have taken
      // the signal. The flag is therefore checked again each time.
      while (event->signalled == 0 && result == ECAT_S_NOERROR)
        if (pthread_cond_wait(&event->cond, &event->mutex) != 0) result = ECAT_E_SYSCALL;
    } else {
      struct timespec deadline;
      // The deadline is computed once, before the loop. Wake-ups that find the flag clear go on
      // waiting for the same moment and do not lengthen the total wait.
      if (!ecat_osal::DeadlineAfter(timeout, &deadline)) result = ECAT_E_SYSCALL;
      while (event->signalled == 0 && result == ECAT_S_NOERROR) {
        const int rc = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
        if (rc == ETIMEDOUT || rc == EINVAL) {
          if (event->signalled == 0) result = ECAT_E_CALLTIMEOUT;  // a set that came with the time-out counts
          break;
        }
        if (rc != 0) result = ECAT_E_SYSCALL;
      }
    }
  }
  // Cleared under the same lock that saw it set, so no two waiters can consume one signal. After a
  // time-out or an error the flag is left alone.
  if (result == ECAT_S_NOERROR) event->signalled = 0;
  pthread_mutex_unlock(&event->mutex);
  return result;
}

}  // extern "C"
