// Test support: the OS layer's critical sections as seen from the test, a
// table of every lock created, entered, left and deleted (with its name and
// thread) while a recorder exists. One recorder at a time.
#ifndef ECAT_TESTS_ECAT_LOCK_RECORDER_H
#define ECAT_TESTS_ECAT_LOCK_RECORDER_H

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osal/ecat_osal_internal.h"

namespace ecat_test {

using ecat_osal::LockEvent;

struct LockRecord {
  LockEvent event;
  std::string name;
  const EcatCriticalSection* lock;
  std::thread::id thread;
};

class LockRecorder {
 public:
  LockRecorder();
  ~LockRecorder();
  LockRecorder(const LockRecorder&) = delete;
  LockRecorder& operator=(const LockRecorder&) = delete;

  // Everything recorded so far, oldest first, and forgets it.
  std::vector<LockRecord> Take();
  // The names of the records of one event whose name is among names, in
  // order; forgets everything recorded.
  std::vector<std::string> Names(LockEvent event, const std::vector<std::string>& names);

 private:
  static void Observe(void* context, LockEvent event, const EcatCriticalSection* lock, const char* name);

  std::mutex mutex_;
  std::vector<LockRecord> records_;
};

}  // namespace ecat_test

#endif
