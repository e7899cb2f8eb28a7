// The threads of the test's own process, and a bounded wait for their number
// to come back after the code under test stopped its own.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>

#include "qel_test_support/within.h"

namespace qel_test {

// Threads of this process (/proc/self/task).
inline std::size_t ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  std::size_t count = 0;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(tasks);
  return count;
}

// Whether the process is back to count threads within limit: a joined
// thread can stay listed a moment longer (under the emulator the join
// returns before the host thread is gone).
inline bool ThreadsBackTo(std::size_t count, std::chrono::seconds limit) {
  return Within([count] { return ThreadCount() == count; }, limit);
}

}  // namespace qel_test
