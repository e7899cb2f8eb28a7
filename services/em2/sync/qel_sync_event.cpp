// The plug-in's auto-reset sync event (a mutex, a condition and a flag;
// deadlines on the real-time clock, as the condition waits) and its thin
// wrappers over C standard I/O.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "qel_sync_deadline.h"
#include "service_ecatmqel2/qel_aux.h"

// The flag is 0 or 1 and, once the event is created, is read and written only with the mutex held.
struct QelEm2SyncEvent {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  uint32_t signalled;
};

namespace {

// Clears a set flag: the wait that finds it consumes it. Lock held.
bool Consume(QelEm2SyncEvent* event) {
  if (event->signalled != 1) return false;
  event->signalled = 0;
  return true;
}

}  // namespace

extern "C" {

// Gives a new, unset event, or null when memory or either primitive fails. Each failure undoes the
// steps already taken.
QelEm2SyncEvent* QELSyncEventCreate(void) {
  auto* event = static_cast<QelEm2SyncEvent*>(std::malloc(sizeof(QelEm2SyncEvent)));
  if (event == nullptr) return nullptr;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    std::free(event);
    return nullptr;
  }
  if (pthread_cond_init(&event->condition, nullptr) != 0) {
    pthread_mutex_destroy(&event->mutex);
    std::free(event);
    return nullptr;
  }
  event->signalled = 0;
  return event;
}

// The memory is kept when either primitive reports EBUSY. The caller must see to it that nobody
// uses the event afterwards.
uint32_t QELSyncEventDestroy(QelEm2SyncEvent* event) {
  if (event == nullptr) return ECAT_E_INVALIDARG;
  if (pthread_cond_destroy(&event->condition) == EBUSY) return ECAT_E_SYSCALL;
  if (pthread_mutex_destroy(&event->mutex) == EBUSY) return ECAT_E_SYSCALL;
  std::free(event);
  return ECAT_S_NOERROR;
}

// The flag is tested before any sleep, so an earlier Set is not lost and even a timeout of 0 can
// succeed.
uint32_t QELSyncEventWait(QelEm2SyncEvent* event, uint32_t timeoutUs) {
  if (event == nullptr) return ECAT_E_INVALIDARG;
  pthread_mutex_lock(&event->mutex);
  uint32_t code = ECAT_S_NOERROR;
  if (timeoutUs == QEL_SYNC_EVENT_INFINITE) {
    // Tested again after each wake-up: it may be spurious, or another waiter may have consumed the
    // flag first.
    while (!Consume(event)) {
      if (pthread_cond_wait(&event->condition, &event->mutex) != 0) {
        code = ECAT_E_SYSCALL;
        break;
      }
    }
  } else {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // One absolute deadline for the whole loop, so wake-ups do not extend the wait. The product is
    // 64-bit because 32 bits would overflow above 4,294,967 us, about 4.3 s.
    const timespec deadline = qel::SyncDeadline(now, static_cast<uint64_t>(timeoutUs) * 1000u);
    while (!Consume(event)) {
      const int error = pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
      // The flag is not looked at again here; a Set that arrives this late stays for the next
      // wait.
      if (error == ETIMEDOUT || error == EINVAL) {
        code = ECAT_E_CALLTIMEOUT;
        break;
      }
      if (error != 0) {
        code = ECAT_E_SYSCALL;
        break;
      }
    }
  }
  pthread_mutex_unlock(&event->mutex);
  return code;
}

// Sets are not counted: setting an event that is already set changes nothing and returns
// ECAT_E_SYSCALL.
uint32_t QELSyncEventSet(QelEm2SyncEvent* event) {
  if (event == nullptr) return ECAT_E_INVALIDARG;
  pthread_mutex_lock(&event->mutex);
  uint32_t code = ECAT_E_SYSCALL;
  if (event->signalled != 1) {
    event->signalled = 1;
    // All waiters wake, but the first to get the lock clears the flag and the others go on
    // waiting.
    pthread_cond_broadcast(&event->condition);
    code = ECAT_S_NOERROR;
  }
  pthread_mutex_unlock(&event->mutex);
  return code;
}

uint32_t QELSyncEventReset(QelEm2SyncEvent* event) {
  if (event == nullptr) return ECAT_E_INVALIDARG;
  pthread_mutex_lock(&event->mutex);
  event->signalled = 0;
  pthread_mutex_unlock(&event->mutex);
  return ECAT_S_NOERROR;
}

FILE* QELFileOpen(const char* path, const char* mode) { return std::fopen(path, mode); }

// Returns whole items, not bytes, as fread does.
size_t QELFileRead(FILE* stream, void* buffer, size_t size, size_t count) {
  return std::fread(buffer, size, count, stream);
}

size_t QELFileWrite(FILE* stream, const void* buffer, size_t size, size_t count) {
  return std::fwrite(buffer, size, count, stream);
}

int32_t QELFileEof(FILE* stream) { return std::feof(stream) != 0 ? 1 : 0; }

// Passes on fclose's result, so 0 is success here, while seek and remove give 1.
int32_t QELFileClose(FILE* stream) { return std::fclose(stream); }

int32_t QELFileSeek(FILE* stream, int32_t offset, int32_t origin) {
  return std::fseek(stream, offset, origin) == 0 ? 1 : 0;
}

long QELFileTell(FILE* stream) { return std::ftell(stream); }

int32_t QELFileRemove(const char* path) { return std::remove(path) == 0 ? 1 : 0; }

}  // extern "C"
