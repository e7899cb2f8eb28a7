// Master time, sleeping, the clock adjustment, helpers and file wrappers.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <limits>

#include "ecat_osal_internal.h"
#include "ecatmqel/ecat_result.h"

namespace ecat_osal {
namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

// Written by the real-time thread, read by the clock code: always whole.
std::atomic<uint64_t> g_syncStamp{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the sync stamp must not need a lock");

int SetRealtimeClock(const struct timespec* ts) { return clock_settime(CLOCK_REALTIME, ts); }
std::atomic<ClockSetter> g_clockSetter{SetRealtimeClock};

// Proportion of a deviation corrected per call.
constexpr double kAdjustGain = 0.06007027887321;

}  // namespace

ClockSetter SetClockSetter(ClockSetter setter) {
  return g_clockSetter.exchange(setter != nullptr ? setter : SetRealtimeClock);
}

void SetSyncStamp(uint64_t stamp) { g_syncStamp.store(stamp, std::memory_order_relaxed); }

uint64_t ToNs(const struct timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

struct timespec FromNs(uint64_t ns) {
  struct timespec ts;
  const uint64_t seconds = ns / kNsPerSecond;
  constexpr auto kMaxSeconds = static_cast<uint64_t>(std::numeric_limits<time_t>::max());
  if (seconds > kMaxSeconds) {  // a 32-bit time_t cannot hold it: wait "forever"
    ts.tv_sec = std::numeric_limits<time_t>::max();
    ts.tv_nsec = static_cast<long>(kNsPerSecond - 1);
  } else {
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  }
  return ts;
}

bool DeadlineAfter(uint64_t ns, struct timespec* deadline) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const uint64_t start = ToNs(now);
  *deadline = FromNs(ns > UINT64_MAX - start ? UINT64_MAX : start + ns);
  return true;
}

}  // namespace ecat_osal

using ecat_osal::FromNs;
using ecat_osal::ToNs;

extern "C" {

uint64_t EcatGetSystemTimeNs(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    perror("EcatGetSystemTimeNs");
    return 0;
  }
  return ToNs(ts) - ECAT_TIME_OFFSET_2000_NS;
}

int32_t EcatTimerNsGetCurTimeStamp(uint64_t* stamp) {
  struct timespec ts;
  if (stamp == nullptr || clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    perror("EcatTimerNsGetCurTimeStamp");
    return 0;
  }
  // Only differences count, so the wrap below 2000 does no harm.
  *stamp = ToNs(ts) - ECAT_TIME_OFFSET_2000_NS;
  return 1;
}

int32_t EcatTimerNsSleep(uint64_t ns) {
  struct timespec deadline;
  if (!ecat_osal::DeadlineAfter(ns, &deadline)) {
    perror("EcatTimerNsSleep");
    return 0;
  }
  return clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr);
}

int32_t EcatTimerGetMinClockResolution(uint64_t* resolution) {
  struct timespec ts;
  if (resolution == nullptr || clock_getres(CLOCK_REALTIME, &ts) != 0) {
    perror("EcatTimerGetMinClockResolution");
    return 0;
  }
  *resolution = ToNs(ts) / 1000;
  return 1;
}

uint32_t EcatTimeForSynchAdd(void) {
  ecat_osal::g_syncStamp.store(EcatGetSystemTimeNs(), std::memory_order_relaxed);
  return 0;
}

uint64_t EcatGetTimeForSynchronization(void) { return ecat_osal::g_syncStamp.load(std::memory_order_relaxed); }

void EcatAdjustSystemTimeClock(uint64_t reference) {
  const uint64_t stamp = EcatGetTimeForSynchronization();
  int64_t deviation;
  if ((reference >> 32) == 0) {
    // A 32-bit distributed clock: compare the lower words on a circle of 2^32.
    const uint32_t ahead = static_cast<uint32_t>(stamp) - static_cast<uint32_t>(reference);
    const uint32_t behind = static_cast<uint32_t>(reference) - static_cast<uint32_t>(stamp);
    deviation = ahead <= behind ? static_cast<int64_t>(ahead) : -static_cast<int64_t>(behind);
  } else {
    deviation = static_cast<int64_t>(stamp - reference);
  }
  const double scaled = ecat_osal::kAdjustGain * static_cast<double>(deviation);
  const auto correction = static_cast<int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  if (correction == 0) return;
  const uint64_t target = EcatGetSystemTimeNs() - static_cast<uint64_t>(correction);
  const struct timespec ts = FromNs(target + ECAT_TIME_OFFSET_2000_NS);
  if (ecat_osal::g_clockSetter.load()(&ts) != 0) perror("EcatTimerNsSetClock");
}

uint32_t EcatSetDefaultSystemTimeClockData(uint32_t value) { return value; }

uint64_t ECAT_DO_DIV(uint64_t* value, uint64_t divisor) {
  if (value == nullptr || divisor == 0) return 0;  // no trap on a caller's zero divisor
  const uint64_t remainder = *value % divisor;
  *value /= divisor;
  return remainder;
}

int32_t EcatAtoi(const char* text) { return text != nullptr ? static_cast<int32_t>(strtol(text, nullptr, 10)) : 0; }

char* EcatGetEnv(const char* name) { return name != nullptr ? getenv(name) : nullptr; }

void EcatPrintf(const char* /*format*/, ...) {}

// The C library traps on null streams; these wrappers report a failure.
// A file opened only for reading is read unbuffered, straight into the
// caller's buffer: the library's buffer would keep a copy of what was read
// (a configuration's passwords) that it frees unwiped and no caller can
// reach. Every reader here takes chunks, so nothing is read byte by byte.
void* EcatGenericFileOpen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  FILE* file = fopen(path, mode);
  if (file != nullptr && mode[0] == 'r' && strchr(mode, '+') == nullptr && setvbuf(file, nullptr, _IONBF, 0) != 0) {
    fclose(file);
    return nullptr;
  }
  return file;
}

int32_t EcatGenericFileClose(void* file) { return file != nullptr ? fclose(static_cast<FILE*>(file)) : EOF; }

uint32_t EcatGenericFileRead(void* file, void* buffer, uint32_t size) {
  if (file == nullptr || buffer == nullptr) return 0;
  return static_cast<uint32_t>(fread(buffer, 1, size, static_cast<FILE*>(file)));
}

uint32_t EcatGenericFileWrite(void* file, const void* data, uint32_t size) {
  if (file == nullptr || data == nullptr) return 0;
  return static_cast<uint32_t>(fwrite(data, 1, size, static_cast<FILE*>(file)));
}

long EcatGenericFileGetSize(void* file) {
  auto* f = static_cast<FILE*>(file);
  if (f == nullptr || fseek(f, 0, SEEK_END) != 0) return -1;
  return ftell(f);
}

int32_t EcatGenericFileSetPos(void* file, long position) {
  return file != nullptr ? fseek(static_cast<FILE*>(file), position, SEEK_SET) : -1;
}

long EcatGenericFileGetPos(void* file) { return file != nullptr ? ftell(static_cast<FILE*>(file)) : -1; }

}  // extern "C"
