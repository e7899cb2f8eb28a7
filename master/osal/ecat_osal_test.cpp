// Memory, time, clock adjustment, helpers, files and critical sections.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ecat_osal_internal.h"

namespace {

// Checks the memory, time, file and lock services one group after another. The clock tests install
// ClockSpy as the setter, so a correction ends up in a variable; they then give a reference time
// and compare the recorded value with system time read before and after the call. The setter is
// shared state, so both tests put the previous one back at their end. Messages are checked by
// capturing standard output around the call.
TEST(OsalMemory, ZeroSizeAndFailedRealloc) {
  void* zero = EcatMalloc(0);  // null or a block: either is fine, freeing it too
  EcatFree(zero);
  EcatFree(nullptr);
  EcatFreeEx(nullptr);

  // Lets the plain and the Ex allocators run through the same checks.
  struct Family {
    void* (*alloc)(size_t);
    void* (*resize)(void*, size_t);
    void (*release)(void*);
  };
  for (const Family& f : {Family{EcatMalloc, EcatRealloc, EcatFree}, Family{EcatMallocEx, EcatReallocEx, EcatFreeEx}}) {
    auto [alloc, resize, release] = f;
    auto* block = static_cast<char*>(alloc(16));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "kept", 5);
    // A request that cannot be met gives null and leaves the block alone.
    EXPECT_EQ(resize(block, SIZE_MAX - 64), nullptr);
    EXPECT_STREQ(block, "kept");
    // Size 0 must not free behind the caller's back: null would be read as
    // "failed, block kept".
    char* same = static_cast<char*>(resize(block, 0));
    ASSERT_NE(same, nullptr);
    release(same);
  }
  EXPECT_EQ(EcatInitMemoryPool(123456), 123456u);
  EcatFreeMemoryPool();
  EcatDestroyMemoryPool();
}

TEST(OsalTime, MasterTimeAndHelpers) {
  struct timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  // Taken between two direct clock readings, so the result must lie between them whatever the
  // delay.
  const uint64_t t = EcatGetSystemTimeNs();
  clock_gettime(CLOCK_REALTIME, &after);
  // 946684800 seconds separate 1970 and 2000, the start of master time. Adding them here brings
  // both sides to the 1970 epoch.
  EXPECT_GE(t + 946684800000000000ull, ecat_osal::ToNs(before));
  EXPECT_LE(t + 946684800000000000ull, ecat_osal::ToNs(after));
  EXPECT_EQ(946684800000000000ull, 0xD234CCF52430000ull);

  uint64_t a = 0, b = 0;
  // The stamp calls report success as 1, the sleep as 0.
  ASSERT_EQ(EcatTimerNsGetCurTimeStamp(&a), 1);
  ASSERT_EQ(EcatTimerNsSleep(2000000), 0);  // 2 ms
  ASSERT_EQ(EcatTimerNsGetCurTimeStamp(&b), 1);
  EXPECT_GE(b - a, 2000000u);
  EXPECT_EQ(EcatTimerNsGetCurTimeStamp(nullptr), 0);

  uint64_t resolution = 99;
  ASSERT_EQ(EcatTimerGetMinClockResolution(&resolution), 1);
  struct timespec res;
  clock_getres(CLOCK_REALTIME, &res);
  EXPECT_EQ(resolution, ecat_osal::ToNs(res) / 1000);  // a 1-ns clock reads 0 us
  if (ecat_osal::ToNs(res) == 1) {
    EXPECT_EQ(resolution, 0u);
  }

  // The division replaces the value by the quotient and returns the remainder: 10000000007 over
  // 1000000000 leaves 10 and returns 7.
  uint64_t value = 10000000007ull;
  EXPECT_EQ(ECAT_DO_DIV(&value, 1000000000ull), 7u);
  EXPECT_EQ(value, 10u);
  // A zero divisor returns 0 and leaves the value at 10.
  EXPECT_EQ(ECAT_DO_DIV(&value, 0), 0u);
  EXPECT_EQ(value, 10u);
  EXPECT_EQ(EcatAtoi("-123x"), -123);
  EXPECT_EQ(EcatAtoi(nullptr), 0);
  setenv("ECAT_OSAL_TEST_VALUE", "abc", 1);
  EXPECT_STREQ(EcatGetEnv("ECAT_OSAL_TEST_VALUE"), "abc");
  EXPECT_EQ(EcatGetEnv("ECAT_OSAL_TEST_UNSET_VALUE"), nullptr);
  EXPECT_EQ(EcatSetDefaultSystemTimeClockData(5), 5u);

  testing::internal::CaptureStdout();
  EcatPrintf("%d %s\n", 1, "silent");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(OsalTime, FarDeadlinesSaturateInsteadOfWrapping) {
  struct timespec deadline;
  // The largest delay is about 584 years in ns; added to the present time without a limit it would
  // wrap around to a moment in the past.
  ASSERT_TRUE(ecat_osal::DeadlineAfter(UINT64_MAX, &deadline));
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  EXPECT_GT(deadline.tv_sec, now.tv_sec);
  ASSERT_TRUE(ecat_osal::DeadlineAfter(1500000000ull, &deadline));  // ns carry into seconds
  EXPECT_LT(deadline.tv_nsec, 1000000000L);
  // The present time was read before this deadline was made, so 1.5 s ahead is at least one full
  // second later.
  EXPECT_GE(deadline.tv_sec, now.tv_sec + 1);
}

// Captures what the clock adjustment would set, never the real clock.
struct ClockSpy {
  // The setter is a plain function pointer with no user argument, so what it records has to be
  // static.
  static inline int calls = 0;
  static inline uint64_t set = 0;
  static int Set(const struct timespec* ts) {
    ++calls;
    // Goes back to the 2000 epoch, so the value compares directly with EcatGetSystemTimeNs.
    set = ecat_osal::ToNs(*ts) - ECAT_TIME_OFFSET_2000_NS;
    return 0;
  }
};

TEST(OsalClock, AdjustmentStepsTowardTheReference) {
  const ecat_osal::ClockSetter previous = ecat_osal::SetClockSetter(ClockSpy::Set);
  EcatTimeForSynchAdd();
  // The stamp stays fixed for the whole table, so the deviations are exact even though time passes
  // between cases.
  const uint64_t stamp = EcatGetTimeForSynchronization();
  ASSERT_NE(stamp, 0u);
  // A reference with an upper word of 0 counts as a 32-bit clock, so these cases need a stamp
  // beyond that range.
  ASSERT_NE(stamp >> 32, 0u);
  // The correction is about 0.06007 of stamp minus reference, rounded. A deviation of 1000 gives
  // 60, 9 gives 0.54 and thus 1, and 8 gives 0.48 and thus 0, where the clock is not set at all. A
  // reference ahead of the stamp turns the sign and moves the clock forward.
  const struct {
    uint64_t reference;
    bool sets;
    int64_t correction;  // the clock goes to now - correction
  } cases[] = {
      {stamp, false, 0},       {stamp - 1000, true, 60},  {stamp + 1000, true, -60},
      {stamp - 8, false, 0},   {stamp - 9, true, 1},      {stamp + 9, true, -1},
      {stamp - 100000000, true, 6007028},
  };
  for (const auto& c : cases) {
    ClockSpy::calls = 0;
    const uint64_t before = EcatGetSystemTimeNs();
    EcatAdjustSystemTimeClock(c.reference);
    const uint64_t after = EcatGetSystemTimeNs();
    EXPECT_EQ(ClockSpy::calls, c.sets ? 1 : 0) << c.correction;
    if (c.sets) {
      // The setter's time was read somewhere between the two samples, so the same shift applied to
      // both gives the limits. A negative correction works through unsigned wrap-around:
      // subtracting -60 adds 60.
      EXPECT_GE(ClockSpy::set, before - c.correction);
      EXPECT_LE(ClockSpy::set, after - c.correction);
    }
  }
  ecat_osal::SetClockSetter(previous);
}

TEST(OsalClock, ThirtyTwoBitReferenceComparesOnACircle) {
  const ecat_osal::ClockSetter previous = ecat_osal::SetClockSetter(ClockSpy::Set);
  // The difference is taken modulo 2^32 and read as signed: 0x00000010 minus 0xFFFFFFF0 is 0x20,
  // or 32, and 32 x 0.06007 rounds to 2.
  const struct {
    uint64_t stamp;
    uint64_t reference;  // upper word 0: a 32-bit distributed clock
    int64_t correction;  // round(0.06007 x deviation)
  } cases[] = {
      {0x1234500000010ull, 0xFFFFFFF0ull, 2},            // +32 across the wrap, not about -2^32
      {0x12345FFFFFFF0ull, 0x00000010ull, -2},           // -32 across the wrap
      {0x1234510000000ull, 0x0A000000ull, 6046872},      // +0x06000000 = 100663296 ns
      {0x1234500000000ull, 0x00000000ull, 0},            // equal lower words
  };
  for (const auto& c : cases) {
    // Sets a chosen stamp in place of a live one, so that the lower word sits right at the wrap.
    ecat_osal::SetSyncStamp(c.stamp);
    ClockSpy::calls = 0;
    const uint64_t before = EcatGetSystemTimeNs();
    EcatAdjustSystemTimeClock(c.reference);
    const uint64_t after = EcatGetSystemTimeNs();
    ASSERT_EQ(ClockSpy::calls, c.correction != 0 ? 1 : 0) << c.correction;
    if (c.correction != 0) {
      EXPECT_GE(ClockSpy::set, before - c.correction);
      EXPECT_LE(ClockSpy::set, after - c.correction);
    }
  }
  ecat_osal::SetClockSetter(previous);
}

TEST(OsalFiles, RoundTrip) {
  char path[] = "/tmp/ecat_osal_file_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  void* f = EcatGenericFileOpen(path, "wb+");
  ASSERT_NE(f, nullptr);
  const char data[] = "0123456789";
  EXPECT_EQ(EcatGenericFileWrite(f, data, 10), 10u);
  EXPECT_EQ(EcatGenericFileGetSize(f), 10);
  EXPECT_EQ(EcatGenericFileGetPos(f), 10);  // the size leaves the position at the end
  EXPECT_EQ(EcatGenericFileSetPos(f, 4), 0);
  char back[16] = {};
  // Position 4 of 10 leaves 6 bytes, so a request for 16 returns the short count.
  EXPECT_EQ(EcatGenericFileRead(f, back, sizeof back), 6u);
  // The buffer was zeroed, which terminates the text that was read.
  EXPECT_STREQ(back, "456789");
  EXPECT_EQ(EcatGenericFileClose(f), 0);
  EXPECT_EQ(EcatGenericFileOpen("/nonexistent-dir/x", "rb"), nullptr);
  EXPECT_EQ(EcatGenericFileClose(nullptr), EOF);
  EXPECT_EQ(EcatGenericFileRead(nullptr, back, 1), 0u);
  unlink(path);
}

TEST(OsalCriticalSection, MessagesAndNullHandles) {
  testing::internal::CaptureStdout();
  EXPECT_NE(EcatInitializeCriticalSection(nullptr, "X"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "EcatInitializeCriticalSection() error: Pointer to pointer to critical section is NULL!\n");

  EcatCriticalSection* cs = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(EcatInitializeCriticalSection(&cs, "ECAT_TEST"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The second initialization puts a new lock in the slot despite its warning, so the old pointer
  // is kept here to be deleted.
  EcatCriticalSection* first = cs;
  testing::internal::CaptureStdout();
  ASSERT_EQ(EcatInitializeCriticalSection(&cs, "ECAT_TEST"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "EcatInitializeCriticalSection(): WARNING! Attempt to reinitialize while it may be already "
            "initialized!\n");
  EXPECT_NE(cs, nullptr);
  EcatDeleteCriticalSection(first);  // the caller's to free; the slot holds the new lock

  // Recursive: the owner enters twice and leaves twice.
  EXPECT_EQ(EcatEnterCriticalSection(cs), 0);
  EXPECT_EQ(EcatEnterCriticalSection(cs), 0);
  // A successful try by the owner is a third entry, so three leaves must follow.
  EXPECT_EQ(EcatTryEnterCriticalSection(cs), 1);
  EXPECT_EQ(EcatLeaveCriticalSection(cs), 0);
  EXPECT_EQ(EcatLeaveCriticalSection(cs), 0);
  EXPECT_EQ(EcatLeaveCriticalSection(cs), 0);
  EcatDeleteCriticalSection(cs);

  // Null handles are tolerated. For enter and leave 0 is also the success value, while for
  // try-enter it means not entered.
  EXPECT_EQ(EcatEnterCriticalSection(nullptr), 0);
  EXPECT_EQ(EcatLeaveCriticalSection(nullptr), 0);
  EXPECT_EQ(EcatTryEnterCriticalSection(nullptr), 0);
  EcatDeleteCriticalSection(nullptr);
}

}  // namespace
