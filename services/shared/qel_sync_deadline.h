/* The deadline of a timed wait of both plug-ins' sync events: now plus the
 * time-out, the nanoseconds kept below one second, seconds beyond the
 * clock's range clamped to its end. Inline so that the tests reach it. */
#ifndef SERVICES_SHARED_QEL_SYNC_DEADLINE_H
#define SERVICES_SHARED_QEL_SYNC_DEADLINE_H

#include <stdint.h>
#include <time.h>

#include <limits>

namespace qel {

inline timespec SyncDeadline(timespec now, uint64_t timeoutNs) {
  constexpr uint64_t kNsPerSecond = 1000000000ull;
  uint64_t seconds = timeoutNs / kNsPerSecond;
  uint64_t nanoseconds = static_cast<uint64_t>(now.tv_nsec) + timeoutNs % kNsPerSecond;
  if (nanoseconds >= kNsPerSecond) {
    nanoseconds -= kNsPerSecond;
    ++seconds;
  }
  constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(std::numeric_limits<time_t>::max());
  const uint64_t from = static_cast<uint64_t>(now.tv_sec);
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds > kMaxSeconds - from ? kMaxSeconds : from + seconds);
  at.tv_nsec = static_cast<long>(nanoseconds);
  return at;
}

}  // namespace qel

#endif
