// Test support: records the OS layer's lock events.
#include "tests/ecat_lock_recorder.h"

#include <algorithm>

namespace ecat_test {

// Registers itself as the single lock observer for its lifetime and collects events from whatever
// thread raises them, under a plain std::mutex.
LockRecorder::LockRecorder() { ecat_osal::SetLockObserver(&Observe, this); }

LockRecorder::~LockRecorder() { ecat_osal::SetLockObserver(nullptr, nullptr); }

void LockRecorder::Observe(void* context, LockEvent event, const EcatCriticalSection* lock, const char* name) {
  auto* recorder = static_cast<LockRecorder*>(context);
  std::lock_guard<std::mutex> guard(recorder->mutex_);
  recorder->records_.push_back(LockRecord{event, name, lock, std::this_thread::get_id()});
}

std::vector<LockRecord> LockRecorder::Take() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<LockRecord> taken;
  // Swapping under the mutex hands over the records and empties the table in one step, so no event
  // is lost or returned twice.
  taken.swap(records_);
  return taken;
}

std::vector<std::string> LockRecorder::Names(LockEvent event, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const LockRecord& record : Take())
    if (record.event == event && std::find(names.begin(), names.end(), record.name) != names.end())
      found.push_back(record.name);
  return found;
}

}  // namespace ecat_test
