/*
 * Exercises the OS layer through its C interface and compares result codes, handles, counters and
 * times with the documented contract. A typical test arms a hook or creates objects, makes the
 * calls, checks the results and then destroys what it made. The hooks and counters belong to the
 * library, not to a test, so an armed failure has to be used up or disarmed before the test ends,
 * and running counts are compared with a value read at the start. Object tests also check that a
 * refused call writes no handle and leaves live objects usable.
 */
#include "host_os/qel_osal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The three refused calls use up the count, so the fourth succeeds and nothing stays armed for the
// next test.
TEST(HostOsMemory, FailureHookFailsExactlyTheNextNAllocations) {
  QelOsalTestFailNextAllocations(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QelOsalMemAlloc(16), nullptr) << i;
  void* p = QelOsalMemAlloc(16);
  ASSERT_NE(p, nullptr);
  QelOsalMemFree(p);
}

// A plain malloc(0) may return null, which callers would take for a failure, so a real block is
// required. Both blocks are held at once because a freed first block could be handed out again at
// the same address.
TEST(HostOsMemory, ZeroSizeGivesADistinctBlock) {
  void* a = QelOsalMemAlloc(0);
  void* b = QelOsalMemAlloc(0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  QelOsalMemFree(a);
  QelOsalMemFree(b);
  QelOsalMemFree(nullptr);
}

TEST(HostOsFile, ReadsAFileInPiecesUntilZero) {
  // mkstemp writes the generated name over the six X characters, so this has to be a writable
  // array and not a pointer to a literal.
  char path[] = "/tmp/host_os_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // 3000 is no multiple of the 1024-byte buffer: two full pieces make 2048 and leave 952, so the
  // last piece is short and only n bytes of the buffer may be appended.
  std::string text(3000, 'g');
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);

  void* f = QelOsalFileOpen(path, "rb");
  ASSERT_NE(f, nullptr);
  std::string got;
  char buf[1024];
  // Declared outside the loop because both the end of the file (0) and an error (negative) stop
  // it; the check afterwards tells them apart.
  int32_t n;
  while ((n = QelOsalFileRead(f, buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, text);
  // Asked with the read position at the end, so a size counted from the current position would
  // give 0 here instead of 3000.
  EXPECT_EQ(QelOsalFileGetSize(f), 3000);
  EXPECT_EQ(QelOsalFileClose(f), 0);
  std::remove(path);
  EXPECT_LT(QelOsalFileGetSize(nullptr), 0);

  EXPECT_EQ(QelOsalFileOpen("/nonexistent/dir/file", "rb"), nullptr);
  EXPECT_LT(QelOsalFileRead(nullptr, buf, 1), 0);
  EXPECT_LT(QelOsalFileClose(nullptr), 0);
}

// Follows one block through creation, a refused growth and a real one. The live count rises by one
// in total, since growing a block replaces it and does not add another.
TEST(HostOsMemory, ReallocKeepsTheContentAndAFailedOneKeepsTheOldBlock) {
  const int64_t live = QelOsalTestLiveAllocations();
  auto* a = static_cast<char*>(QelOsalMemRealloc(nullptr, 4));  // null: a new block
  ASSERT_NE(a, nullptr);
  std::memcpy(a, "abcd", 4);
  QelOsalTestFailNextAllocations(1);
  // The result is not stored in a: the null would overwrite the only pointer to a block that is
  // still allocated.
  EXPECT_EQ(QelOsalMemRealloc(a, 4096), nullptr);
  EXPECT_EQ(std::memcmp(a, "abcd", 4), 0) << "the old block stays";
  // From here only b may be used or freed, because a successful resize may have moved the block.
  auto* b = static_cast<char*>(QelOsalMemRealloc(a, 4096));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::memcmp(b, "abcd", 4), 0);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live + 1);
  QelOsalMemFree(b);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
}

TEST(HostOsHooks, MemoryLockAndSleepsAreRecordedWhenAsked) {
  QelOsalTestSkipMemLock(1);
  const uint64_t locks = QelOsalTestMemLockCount();
  EXPECT_EQ(QelOsalMemLockAll(), 0);
  EXPECT_EQ(QelOsalTestMemLockCount(), locks + 1);

  QelOsalTestRecordSleeps(1);
  const double before = QelOsalTimeStampUs();
  QelOsalSleep(3000000);
  QelOsalSleep(1000000);
  // The shorter of the two sleeps is 1,000,000 us, so if even one of them really slept, the
  // difference would reach the limit and fail.
  EXPECT_LT(QelOsalTimeStampUs() - before, 1e6) << "recorded, not slept";
  EXPECT_EQ(QelOsalTestSleepCount(), 2u);
  EXPECT_EQ(QelOsalTestSleepAt(0), 3000000u);
  EXPECT_EQ(QelOsalTestSleepAt(1), 1000000u);
  // Index 2 is past the two records. The 0 is unambiguous because sleeps of zero time are not
  // recorded.
  EXPECT_EQ(QelOsalTestSleepAt(2), 0u);
  // Switching recording off also empties the record, and it makes later tests sleep for real
  // again.
  QelOsalTestRecordSleeps(0);
  EXPECT_EQ(QelOsalTestSleepCount(), 0u);
}

// With a skip of 2, a and b succeed, the third call is refused and c succeeds, as the hook fires
// once. The refused call adds no live block, hence live + 3.
TEST(HostOsMemory, FailsTheAllocationAfterTheSkippedOnesAndCountsLiveBlocks) {
  const int64_t live = QelOsalTestLiveAllocations();
  QelOsalTestFailAllocationAfter(2);
  void* a = QelOsalMemAlloc(8);
  void* b = QelOsalMemAlloc(8);
  EXPECT_EQ(QelOsalMemAlloc(8), nullptr);
  void* c = QelOsalMemAlloc(8);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live + 3);
  QelOsalMemFree(a);
  QelOsalMemFree(b);
  QelOsalMemFree(c);
  QelOsalMemFree(nullptr);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);

  // Arming and disarming again leaves every allocation intact.
  QelOsalTestFailAllocationAfter(0);
  // A skip of 0 would refuse the very next call. A count of 0 cancels that and arms nothing
  // itself, so d is the allocation that would have failed.
  QelOsalTestFailNextAllocations(0);
  void* d = QelOsalMemAlloc(8);
  EXPECT_NE(d, nullptr);
  QelOsalMemFree(d);
}

TEST(HostOsFile, InjectedReadFailuresComeFirst) {
  // This device never reaches an end of file, so the -1 results can only come from the hook and
  // the read after them can fill all 4 bytes.
  void* f = QelOsalFileOpen("/dev/zero", "rb");
  ASSERT_NE(f, nullptr);
  char buf[4];
  QelOsalTestFailNextReads(2);
  EXPECT_EQ(QelOsalFileRead(f, buf, sizeof buf), -1);
  EXPECT_EQ(QelOsalFileRead(f, buf, sizeof buf), -1);
  EXPECT_EQ(QelOsalFileRead(f, buf, sizeof buf), 4);
  EXPECT_EQ(QelOsalFileClose(f), 0);
}

namespace {

// Placed in a handle before a call that must fail. A start value of 0 would hide a call that
// clears its output before refusing.
constexpr QelOsalHandle kUntouched = 0xA5A5A5A5u;

TEST(HostOsMemory, FreeOfNullChangesNothing) {
  const int64_t live = QelOsalTestLiveAllocations();
  QelOsalMemFree(nullptr);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
}

// Counts calls, not blocks: one success and one refusal give 2, and the free changes nothing.
// Setting the mark again restarts the count from 0.
TEST(HostOsMemory, CountsEveryAllocationCallSinceTheMark) {
  QelOsalTestMarkAllocations();
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  void* a = QelOsalMemAlloc(4);
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(QelOsalMemAlloc(4), nullptr);
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 2u) << "refused calls count too";
  QelOsalMemFree(a);
  QelOsalTestMarkAllocations();
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
}

// Returns at once, so joining a thread that runs it cannot hang.
void noop_entry(void*) {}

// Every creating call refuses a null handle pointer or name and writes nothing.
TEST(HostOsObjects, CreationRefusesNullPointersAndWritesNothing) {
  // Captureless lambdas convert to plain function pointers, which gives calls with different
  // argument orders one signature. The first event row uses the default flags, the second passes
  // them.
  struct Case {
    const char* text;
    QelOsalResult (*create)(QelOsalHandle* handle, const char* name);
  };
  const Case cases[] = {
      {"section", [](QelOsalHandle* h, const char* n) { return QelOsalCSInitialize(h, n); }},
      {"event", [](QelOsalHandle* h, const char* n) { return QelOsalEventInitialize(h, n); }},
      {"event with flags", [](QelOsalHandle* h, const char* n) { return QelOsalEventInitialize(h, n, 0); }},
      {"thread", [](QelOsalHandle* h, const char* n) { return QelOsalThreadCreate(noop_entry, nullptr, n, h); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.create(nullptr, "name"), QEL_OSAL_E_ARGUMENT) << c.text;
    QelOsalHandle h = kUntouched;
    EXPECT_EQ(c.create(&h, nullptr), QEL_OSAL_E_ARGUMENT) << c.text;
    EXPECT_EQ(h, kUntouched) << c.text;
  }
  // One handle serves the calls below that take one, so a stray write by any of them shows in the
  // single check at the end.
  QelOsalHandle h = kUntouched;
  EXPECT_EQ(QelOsalThreadCreate(nullptr, nullptr, "t", &h), QEL_OSAL_E_ARGUMENT);
  // 2 is the first value past the two known flags, 0 and 1.
  EXPECT_EQ(QelOsalEventInitialize(&h, "e", 2), QEL_OSAL_E_ARGUMENT);
  EXPECT_EQ(QelOsalEventPeriodicInitialize(&h, "timer", 100, 0), QEL_OSAL_E_ARGUMENT);
  EXPECT_EQ(QelOsalSocketCreate(nullptr), QEL_OSAL_E_ARGUMENT);
  EXPECT_EQ(h, kUntouched);
}

// Destroy, set, wait and join on 0, on a made-up handle, on a destroyed
// handle and on a handle of another kind all give a non-zero result.
TEST(HostOsObjects, BadHandlesGiveAResultNeverACrash) {
  QelOsalHandle section = 0, event = 0, dead_section = 0, dead_event = 0;
  ASSERT_EQ(QelOsalCSInitialize(&section, "live section"), 0u);
  ASSERT_EQ(QelOsalEventInitialize(&event, "live event"), 0u);
  ASSERT_EQ(QelOsalCSInitialize(&dead_section, "dead section"), 0u);
  ASSERT_EQ(QelOsalEventInitialize(&dead_event, "dead event"), 0u);
  // The two objects are destroyed only after all four exist, and nothing is created before the
  // checks, so these handles cannot have come back to life.
  ASSERT_EQ(QelOsalCSDestroy(dead_section), 0u);
  ASSERT_EQ(QelOsalEventDestroy(dead_event), 0u);

  // Two columns are needed because a wrong handle depends on the call: in the last row the section
  // calls get the live event and the event calls the live section. Neither is a thread, so the
  // second column serves the thread calls too.
  struct Case {
    const char* text;
    QelOsalHandle section;  // wrong for the section calls
    QelOsalHandle event;    // wrong for the event and thread calls
  };
  const Case cases[] = {
      {"zero", 0, 0},
      {"made up", 0x12345678u, 0x00000007u},
      {"destroyed", dead_section, dead_event},
      {"other kind", event, section},
  };
  for (const Case& c : cases) {
    // Enter and leave accept 0 and return 0, so that row is left out here, while destroy does
    // refuse 0.
    if (c.section != 0) {
      EXPECT_EQ(QelOsalCSEnter(c.section), QEL_OSAL_E_HANDLE) << c.text;
      EXPECT_EQ(QelOsalCSLeave(c.section), QEL_OSAL_E_HANDLE) << c.text;
    }
    EXPECT_EQ(QelOsalCSDestroy(c.section), QEL_OSAL_E_HANDLE) << c.text;
    EXPECT_EQ(QelOsalEventSet(c.event), QEL_OSAL_E_HANDLE) << c.text;
    EXPECT_EQ(QelOsalEventWait(c.event, 0), QEL_OSAL_E_HANDLE) << c.text;
    // The handle has to be checked before blocking; otherwise this wait without limit would hang
    // the test.
    EXPECT_EQ(QelOsalEventWait(c.event, QEL_OSAL_WAIT_FOREVER), QEL_OSAL_E_HANDLE) << c.text;
    EXPECT_EQ(QelOsalEventDestroy(c.event), QEL_OSAL_E_HANDLE) << c.text;
    EXPECT_EQ(QelOsalThreadJoin(c.event), QEL_OSAL_E_HANDLE) << c.text;
    // Policy and priority are valid here, so the refusal can only be about the handle.
    EXPECT_EQ(QelOsalThreadSetSchedParam(c.event, QEL_OSAL_SCHED_RR, 1), QEL_OSAL_E_HANDLE) << c.text;
    EXPECT_EQ(QelOsalTestThreadFellBack(c.event), -1) << c.text;
  }
  // Handle 0 makes enter and leave silent no-ops.
  EXPECT_EQ(QelOsalCSEnter(0), 0u);
  EXPECT_EQ(QelOsalCSLeave(0), 0u);
  // The live objects were not disturbed.
  EXPECT_EQ(QelOsalEventSet(event), 0u);
  // The wait takes the signal just set, which shows that the refused calls left the event working.
  EXPECT_EQ(QelOsalEventWait(event, 0), 0u);
  EXPECT_EQ(QelOsalCSEnter(section), 0u);
  EXPECT_EQ(QelOsalCSLeave(section), 0u);
  EXPECT_EQ(QelOsalCSDestroy(section), 0u);
  EXPECT_EQ(QelOsalEventDestroy(event), 0u);
}

TEST(HostOsObjects, HandlesAreNonZeroDistinctAndNotReusedAtOnce) {
  constexpr int kCount = 64;
  QelOsalHandle h[kCount];
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(QelOsalCSInitialize(&h[i], "many"), 0u) << i;
    EXPECT_NE(h[i], 0u) << i;
    for (int j = 0; j < i; ++j) EXPECT_NE(h[i], h[j]) << i << " " << j;
  }
  for (QelOsalHandle x : h) ASSERT_EQ(QelOsalCSDestroy(x), 0u);
  QelOsalHandle again = 0;
  ASSERT_EQ(QelOsalCSInitialize(&again, "again"), 0u);
  // A table slot may be taken again, but the generation in the handle differs, so an old handle
  // kept by a caller does not reach the new object.
  for (QelOsalHandle x : h) EXPECT_NE(again, x);
  EXPECT_EQ(QelOsalCSDestroy(again), 0u);
}

TEST(HostOsObjects, InjectedCreationFailureHitsTheChosenCallOnly) {
  // For threads the destroy column holds the join, which ends the handle in the same way.
  struct Case {
    const char* text;
    uint32_t kind;
    QelOsalResult (*create)(QelOsalHandle*);
    QelOsalResult (*destroy)(QelOsalHandle);
  };
  const Case cases[] = {
      {"section", QEL_OSAL_TEST_SECTION, [](QelOsalHandle* h) { return QelOsalCSInitialize(h, "s"); },
       QelOsalCSDestroy},
      {"event", QEL_OSAL_TEST_EVENT, [](QelOsalHandle* h) { return QelOsalEventInitialize(h, "e"); },
       QelOsalEventDestroy},
      {"thread", QEL_OSAL_TEST_THREAD, [](QelOsalHandle* h) { return QelOsalThreadCreate(noop_entry, nullptr, "t", h); },
       QelOsalThreadJoin},
  };
  for (const Case& c : cases) {
    // A skip of 1 lets the first creation pass and refuses the second; the third shows that the
    // hook has disarmed itself.
    QelOsalTestFailCreationAfter(c.kind, 1);
    QelOsalHandle first = 0, second = kUntouched, third = 0;
    EXPECT_EQ(c.create(&first), 0u) << c.text;
    EXPECT_EQ(c.create(&second), QEL_OSAL_E_RESOURCE) << c.text;
    EXPECT_EQ(second, kUntouched) << c.text;
    EXPECT_EQ(c.create(&third), 0u) << c.text << ": the failure comes once";
    EXPECT_EQ(c.destroy(first), 0u) << c.text;
    EXPECT_EQ(c.destroy(third), 0u) << c.text;
    // Disarmed before it fires: nothing fails.
    QelOsalTestFailCreationAfter(c.kind, 0);
    QelOsalTestFailCreationAfter(c.kind, QEL_OSAL_TEST_DISARM);
    EXPECT_EQ(c.create(&first), 0u) << c.text;
    EXPECT_EQ(c.destroy(first), 0u) << c.text;
  }
}

TEST(HostOsEvent, AutoResetZeroTimeoutOnlyTests) {
  QelOsalHandle e = 0;
  ASSERT_EQ(QelOsalEventInitialize(&e, "auto reset", 0), 0u);
  EXPECT_EQ(QelOsalEventWait(e, 0), QEL_OSAL_E_TIMEOUT) << "not yet set";
  EXPECT_EQ(QelOsalEventSet(e), 0u);
  EXPECT_EQ(QelOsalEventWait(e, 0), 0u) << "set";
  EXPECT_EQ(QelOsalEventWait(e, 0), QEL_OSAL_E_TIMEOUT) << "the wait consumed the signal";
  // Two sets before a wait are one signal.
  EXPECT_EQ(QelOsalEventSet(e), 0u);
  EXPECT_EQ(QelOsalEventSet(e), 0u);
  EXPECT_EQ(QelOsalEventWait(e, 0), 0u);
  // If signals were counted, the second set would still be pending and this poll would give 0.
  EXPECT_EQ(QelOsalEventWait(e, 0), QEL_OSAL_E_TIMEOUT);
  // A set event satisfies a wait without limit at once (-1 is that wait).
  EXPECT_EQ(QelOsalEventSet(e), 0u);
  // No other thread could set this event, so without the set before it this wait would never
  // return.
  EXPECT_EQ(QelOsalEventWait(e, static_cast<uint32_t>(-1)), 0u);
  EXPECT_EQ(QelOsalEventDestroy(e), 0u);
}

// Flags 0 keeps the auto-reset rows above; a manual-reset event answers every
// wait and poll until it is reset.
TEST(HostOsEvent, ManualResetStaysSetThroughWaitsUntilReset) {
  QelOsalHandle e = 0;
  ASSERT_EQ(QelOsalEventInitialize(&e, "manual", QEL_OSAL_EVENT_MANUAL_RESET), 0u);
  EXPECT_EQ(QelOsalEventWait(e, 0), QEL_OSAL_E_TIMEOUT);
  EXPECT_EQ(QelOsalEventSet(e), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QelOsalEventWait(e, 0), 0u) << i;
  EXPECT_EQ(QelOsalEventWait(e, QEL_OSAL_WAIT_FOREVER), 0u);
  EXPECT_EQ(QelOsalEventReset(e), 0u);
  EXPECT_EQ(QelOsalEventWait(e, 0), QEL_OSAL_E_TIMEOUT) << "only the reset cleared it";
  EXPECT_EQ(QelOsalEventDestroy(e), 0u);
  // Destroy takes the handle by value, so e still holds the old number, which now names nothing.
  EXPECT_EQ(QelOsalEventReset(e), QEL_OSAL_E_HANDLE);

  ASSERT_EQ(QelOsalEventInitialize(&e, "auto"), 0u);
  EXPECT_EQ(QelOsalEventSet(e), 0u);
  EXPECT_EQ(QelOsalEventReset(e), 0u);
  EXPECT_EQ(QelOsalEventWait(e, 0), QEL_OSAL_E_TIMEOUT) << "a reset clears an auto-reset event too";
  EXPECT_EQ(QelOsalEventDestroy(e), 0u);
}

TEST(HostOsEvent, PeriodicEventTicksOnItsPeriodAndIsNoPlainEvent) {
  QelOsalHandle timer = 0, plain = 0;
  // Taken before the creation that anchors the ticks: a thread stalled
  // after the creation (seen under qemu on a busy machine) would see the
  // first tick early.
  const double t0 = QelOsalTimeStampUs();
  ASSERT_EQ(QelOsalEventPeriodicInitialize(&timer, "timer", 100, 5000), 0u);
  // Plain and periodic events share one table, so each kind is passed to the other's calls to show
  // that the kind is checked.
  ASSERT_EQ(QelOsalEventInitialize(&plain, "plain"), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(QelOsalEventPeriodicWait(timer), 0u);
  // The limit is 20000 - 1000 = 19000 us, with 1 ms of slack. There is no upper limit because a
  // busy machine may wake the thread late or skip ticks, which only lengthens the time.
  EXPECT_GE(QelOsalTimeStampUs() - t0, 4 * 5000.0 - 1000.0) << "four ticks of 5 ms from the creation";
  EXPECT_EQ(QelOsalEventPeriodicWait(plain), QEL_OSAL_E_HANDLE);
  EXPECT_EQ(QelOsalEventPeriodicDestroy(plain), QEL_OSAL_E_HANDLE);
  EXPECT_EQ(QelOsalEventDestroy(timer), QEL_OSAL_E_HANDLE);
  // Succeeds only because the plain destroy above refused the timer and left it alive.
  EXPECT_EQ(QelOsalEventPeriodicDestroy(timer), 0u);
  EXPECT_EQ(QelOsalEventPeriodicWait(timer), QEL_OSAL_E_HANDLE);
  EXPECT_EQ(QelOsalEventDestroy(plain), 0u);
}

TEST(HostOsEvent, TimedWaitRunsOutAfterItsTime) {
  QelOsalHandle e = 0;
  ASSERT_EQ(QelOsalEventInitialize(&e, "timed"), 0u);
  const double t0 = QelOsalTimeStampUs();
  EXPECT_EQ(QelOsalEventWait(e, 20000), QEL_OSAL_E_TIMEOUT);
  // Only the lower limit is checked, since a late wake-up is allowed and an early one is not.
  EXPECT_GE(QelOsalTimeStampUs() - t0, 20000.0);
  EXPECT_EQ(QelOsalEventDestroy(e), 0u);
}

TEST(HostOsClock, FakeStampsComeInOrderThenTheLastRepeats) {
  // The last stamp runs backwards, so the test also shows that values are passed on as given and
  // not forced to rise.
  const double stamps[] = {10.0, 10.5, 250.0, -3.0};
  QelOsalTestSetClock(stamps, 4);
  for (double s : stamps) EXPECT_EQ(QelOsalTimeStampUs(), s);
  EXPECT_EQ(QelOsalTimeStampUsWA(), -3.0) << "both stamps read the one clock";
  // The hook keeps a pointer to the local array, so the real clock has to be restored before the
  // test returns.
  QelOsalTestSetClock(nullptr, 0);
  const double a = QelOsalTimeStampUs();
  // Needs sleep recording to be off; with it on, this call would return at once and the difference
  // would fall short of 2000.
  QelOsalSleep(2000);
  const double b = QelOsalTimeStampUs();
  EXPECT_GE(b - a, 2000.0) << "the real clock is back and counts microseconds";
}

TEST(HostOsThread, SleepZeroYieldsOnce) {
  const uint64_t before = QelOsalTestYieldCount();
  QelOsalSleep(0);
  EXPECT_EQ(QelOsalTestYieldCount(), before + 1);
  QelOsalThreadYield();
  EXPECT_EQ(QelOsalTestYieldCount(), before + 2);
}

TEST(HostOsThread, SchedParamRefusesUnknownPoliciesAndPriorities) {
  QelOsalHandle t = 0;
  QelOsalHandle go = 0;
  ASSERT_EQ(QelOsalEventInitialize(&go, "go"), 0u);
  // The thread waits on go so that it is still alive during the scheduling calls, which may give
  // SYSTEM for one that has ended. It gets the address of the local go, which is valid because the
  // join comes before the test returns.
  ASSERT_EQ(QelOsalThreadCreate([](void* e) { QelOsalEventWait(*static_cast<QelOsalHandle*>(e), QEL_OSAL_WAIT_FOREVER); },
                                &go, "sched args", &t),
            0u);
  struct Case {
    const char* text;
    uint32_t policy;
    int32_t priority;
  };
  // Each row lies one step outside a limit: policy 3 after 2, priority 100 above 99 and -1 below
  // 0.
  const Case cases[] = {
      {"policy 3", 3, 1}, {"round-robin above 99", QEL_OSAL_SCHED_RR, 100}, {"FIFO below 0", QEL_OSAL_SCHED_FIFO, -1}};
  for (const Case& c : cases) EXPECT_EQ(QelOsalThreadSetSchedParam(t, c.policy, c.priority), QEL_OSAL_E_ARGUMENT) << c.text;
  EXPECT_EQ(QelOsalThreadSetSchedParam(t, QEL_OSAL_SCHED_OTHER, 0), 0u);
  // SCHED_OTHER was the policy asked for, so getting it does not count as a fallback.
  EXPECT_EQ(QelOsalTestThreadFellBack(t), 0);
  // Has to come before the join, which would otherwise wait for a thread that waits for go. One
  // signal is enough for the one waiter.
  EXPECT_EQ(QelOsalEventSet(go), 0u);
  EXPECT_EQ(QelOsalThreadJoin(t), 0u);
  EXPECT_EQ(QelOsalThreadJoin(t), QEL_OSAL_E_HANDLE) << "a joined thread's handle names nothing";
  EXPECT_EQ(QelOsalEventDestroy(go), 0u);
}

}  // namespace

namespace {

// The section counts its entries: two enters and one leave still hold it, so destroy is refused
// even for the holding thread. The second leave frees it, and the refused third leave does no harm
// to the destroy that follows.
TEST(HostOsSection, HeldSectionIsNotDestroyed) {
  QelOsalHandle cs = 0;
  ASSERT_EQ(QelOsalCSInitialize(&cs, "held"), 0u);
  ASSERT_EQ(QelOsalCSEnter(cs), 0u);
  ASSERT_EQ(QelOsalCSEnter(cs), 0u);
  EXPECT_EQ(QelOsalCSDestroy(cs), QEL_OSAL_E_SYSTEM);
  EXPECT_EQ(QelOsalCSLeave(cs), 0u);
  EXPECT_EQ(QelOsalCSDestroy(cs), QEL_OSAL_E_SYSTEM) << "entered twice, left once";
  EXPECT_EQ(QelOsalCSLeave(cs), 0u);
  EXPECT_EQ(QelOsalCSLeave(cs), QEL_OSAL_E_SYSTEM) << "one leave too many";
  EXPECT_EQ(QelOsalCSDestroy(cs), 0u);
}

}  // namespace
