// Internal pieces of the Linux OS layer, visible to its own sources and tests.
#ifndef ECAT_OSAL_INTERNAL_H
#define ECAT_OSAL_INTERNAL_H

#include <time.h>

#include <cstdint>

#include "ecat_osal.h"

namespace ecat_osal {

// Sets the real-time clock; 0 on success, else -1 with errno. Replaceable so
// that the clock adjustment can be tested without stepping the real clock.
using ClockSetter = int (*)(const struct timespec*);
// Installs setter (null restores clock_settime) and returns the previous one.
ClockSetter SetClockSetter(ClockSetter setter);

// Overwrites the synchronisation time stamp (tests).
void SetSyncStamp(uint64_t stamp);

// Test hook on the critical sections: sees every one created (with its name),
// entered, left and deleted, in the calling thread, while the call runs.
// Tests install it to record lock names and their order; nothing else does.
// Costs one relaxed atomic load per call while none is installed. Callbacks
// must not use the OS layer's critical sections themselves.
enum class LockEvent : uint8_t { Created, Entered, Left, Deleted };
using LockObserver = void (*)(void* context, LockEvent event, const EcatCriticalSection* lock, const char* name);
// Installs observer with its context (null removes it) and returns the
// previous observer. Install and remove while no other thread uses locks.
LockObserver SetLockObserver(LockObserver observer, void* context);
// The name a critical section was created with (cut to 47 characters).
const char* CriticalSectionName(const EcatCriticalSection* lock);

// Unix-epoch nanoseconds and timespecs, saturating where time_t is narrow.
uint64_t ToNs(const struct timespec& ts);
struct timespec FromNs(uint64_t ns);
// CLOCK_REALTIME now + ns; false when the clock cannot be read.
bool DeadlineAfter(uint64_t ns, struct timespec* deadline);

// Next deadline of a periodic thread (all in ns of the same clock). Normally
// deadline + period, so that ordinary overruns are caught up without skipping
// cycles. When that lags now by more than kCatchUpLimit periods (a forward
// clock step or a long stall), or the current deadline lies more than a
// period ahead of now (a backward step), the schedule is re-anchored to now; *skipped then holds the
// cycles given up (0 otherwise) and *reanchored is set.
constexpr uint64_t kCatchUpLimit = 16;
uint64_t NextDeadline(uint64_t deadline, uint64_t period, uint64_t now, uint64_t* skipped, bool* reanchored);

// Jitter statistics of one cycle started at t (monotonic ns); previous and
// accumulator belong to the thread's OS block.
void UpdateJitter(EcatMasterThread* thread, uint64_t* previous, uint64_t* accumulator, uint64_t t);

// Period in ns that a created thread runs with (0 without a thread).
uint64_t ThreadPeriodNs(const EcatMasterThread* thread);

// CPU load in per mille: (system + user) / ticks / processors x 1000, the
// product taken first so that integer division keeps the digits.
uint32_t CpuLoadPerMille(uint64_t system, uint64_t user, uint64_t ticks, uint32_t processors);
// Lines of a cpuinfo file that begin with "processor"; 1 when there are none
// or the file cannot be read.
uint32_t CountProcessors(const char* path);

}  // namespace ecat_osal

#endif
