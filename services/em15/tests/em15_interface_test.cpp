// The cycle sync event on its own, and the process-image interface on a
// master cycling over the simulated segment: its messages, its buffers, its
// default functions, the master's hook waking the host's cycle no more often
// than the bus cycles, the bounded wait, and the release while the master
// cycles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "em15_fixture.h"
#include "qel_sync_deadline.h"

namespace {

using em15_test::Em15Master;
using em15_test::Messages;
using em15_test::Word;

// A master value that is never called: the hook is not installed.
constexpr uint32_t kNoHookMaster = 1;

QelSyncEvent* EventWithoutHook() {
  QelSyncOptions options{};
  std::strcpy(options.name, "cycle");
  options.install = 0;
  QelSyncEvent* event = nullptr;
  EXPECT_EQ(QELSyncCreate(kNoHookMaster, &options, &event), 0u);
  return event;
}

TEST(SyncEvent, RefusesNullsAndFailedAllocationsLeaveNothing) {
  em15_test::HostForTests();
  QelSyncEvent* event = nullptr;
  EXPECT_EQ(QELSyncCreate(0, nullptr, &event), 0x8015u);
  EXPECT_EQ(QELSyncCreate(kNoHookMaster, nullptr, nullptr), 0x8015u);
  EXPECT_EQ(QELSyncSet(nullptr), 0x8015u);
  EXPECT_EQ(QELSyncReset(nullptr), 0x8015u);
  EXPECT_EQ(QELSyncWait(nullptr, 0), 0x8015u);
  EXPECT_EQ(QELSyncDestroy(kNoHookMaster, nullptr), 0x8015u);
  const int64_t live = QelOsalTestLiveAllocations();
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(QELSyncCreate(kNoHookMaster, nullptr, &event), 0x8001u);
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
}

// Auto-reset: one set releases one wait, a set before the wait counts, a
// reset takes it back, and every waiter wakes on one set.
TEST(SyncEvent, OneSetReleasesOneWaitAndWakesEveryWaiter) {
  em15_test::HostForTests();
  QelSyncEvent* event = EventWithoutHook();
  ASSERT_NE(event, nullptr);
  constexpr uint64_t kShortNs = 20000000;
  EXPECT_EQ(QELSyncSet(event), 0u);
  EXPECT_EQ(QELSyncWait(event, UINT64_MAX), 0u) << "set before the wait: at once";
  EXPECT_EQ(QELSyncWait(event, kShortNs), 0x8018u) << "consumed: the second wait blocks";
  EXPECT_EQ(QELSyncSet(event), 0u);
  EXPECT_EQ(QELSyncReset(event), 0u);
  EXPECT_EQ(QELSyncWait(event, kShortNs), 0x8018u) << "reset";
  EXPECT_EQ(QELSyncExtCtrlTaskHandler(event, nullptr, nullptr), 0u);
  EXPECT_EQ(QELSyncWait(event, 0), 0u) << "the hook sets it";

  // Waiters without limit: each set is consumed by one of them; a set with
  // all of them waiting wakes them all, the first takes it.
  std::atomic<int> woken{0};
  std::thread waiters[2];
  for (auto& waiter : waiters) {
    waiter = std::thread([&] {
      if (QELSyncWait(event, UINT64_MAX) == 0) woken.fetch_add(1);
    });
  }
  while (woken.load() < 2) {
    QELSyncSet(event);
    std::this_thread::yield();
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(QELSyncDestroy(kNoHookMaster, event), 0u);
}

TEST(SyncEvent, DeadlineCarriesNanosecondsIntoSeconds) {
  struct Row {
    const char* text;
    timespec now;
    uint64_t timeoutNs;
    timespec deadline;
  };
  const Row rows[] = {
      {"sum exactly one second", {10, 400000000}, 600000000, {11, 0}},
      {"sum just below", {10, 400000000}, 599999999, {10, 999999999}},
      {"1.5 s", {10, 600000000}, 1500000000, {12, 100000000}},
      {"above 2^32 ns", {10, 0}, 5000000000ull, {15, 0}},
      {"the largest limited wait", {10, 0}, UINT64_MAX - 1,
       {sizeof(time_t) == 4 ? std::numeric_limits<time_t>::max() : static_cast<time_t>(18446744083ull), 709551614}},
  };
  for (const Row& row : rows) {
    const timespec at = qel::SyncDeadline(row.now, row.timeoutNs);
    EXPECT_EQ(at.tv_sec, row.deadline.tv_sec) << row.text;
    EXPECT_EQ(at.tv_nsec, row.deadline.tv_nsec) << row.text;
  }
}

// What the condition's real-time deadline does with 1.5 s, and with 5 s
// (the high word of the time-out counts): the full time, then 0x8018.
void WaitsTheFullTime(uint64_t timeoutNs) {
  em15_test::HostForTests();
  QelSyncEvent* event = EventWithoutHook();
  ASSERT_NE(event, nullptr);
  // Measured on the deadline's own clock: the wall clock may be adjusted
  // against the steady one while the wait lasts.
  const auto start = std::chrono::system_clock::now();
  EXPECT_EQ(QELSyncWait(event, timeoutNs), 0x8018u);
  EXPECT_GE(std::chrono::system_clock::now() - start, std::chrono::nanoseconds(timeoutNs));
  EXPECT_EQ(QELSyncDestroy(kNoHookMaster, event), 0u);
}
TEST(SyncEvent, AWaitOfOneAndAHalfSecondsTimesOut) { WaitsTheFullTime(1500000000ull); }
TEST(SyncEventSlow, AWaitAboveTwoToTheThirtyTwoNanosecondsWaitsItAll) { WaitsTheFullTime(5000000000ull); }

// The interface on a cycling master whose hook is the interface's event (no
// task of the fixture's own).
class Interface : public Em15Master {
 protected:
  void SetUp() override {
    exchanging_ = false;
    ASSERT_NO_FATAL_FAILURE(Em15Master::SetUp());
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
    ASSERT_EQ(QELGetProcessImageSize(master_, &inputs_, &outputs_), 0u);
    ASSERT_GT(inputs_, 0u);
    ASSERT_GT(outputs_, 0u);
  }
  // The cycle counter the in-out slave's application answers with.
  uint32_t Counter() {
    std::vector<uint8_t> image(inputs_);
    EXPECT_EQ(QELStartReadInputs(master_, image.data(), inputs_), 0u);
    EXPECT_EQ(QELDoneReadInputs(master_), 0u);
    return ecat_e2e::Load32(image.data() + ecat_e2e::kInOutInputs);
  }
  uint16_t inputs_ = 0, outputs_ = 0;
};

TEST_F(Interface, CreatePostsTheSizesAndTheDefaultsExchangeTheImage) {
  ASSERT_EQ(QelEcatmqel15ProcessImageCreate(&pi_, master_), 0u);
  const auto sizes = Messages(QEL_ECATMQEL15_MSG_PI_SIZES);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_STREQ(sizes[0].name, "PI");
  EXPECT_EQ(sizes[0].length, 8u);
  EXPECT_EQ(Word(sizes[0], 0), inputs_);
  EXPECT_EQ(Word(sizes[0], 4), outputs_);
  EXPECT_EQ(pi_->master, master_);
  ASSERT_EQ(pi_->inputSize, inputs_);
  ASSERT_EQ(pi_->outputSize, outputs_);

  // The inputs the segment produced; the outputs handed back are applied.
  EXPECT_EQ(pi_->syncWait(pi_), 0u);
  EXPECT_EQ(pi_->inputLock(pi_), 0u);
  EXPECT_EQ(ecat_e2e::Load32(pi_->inputBuffer + ecat_e2e::kInputsOnlyInputs + 4), ecatsim::kProcessDataChecksumSeed);
  EXPECT_EQ(pi_->inputUnlock(pi_), 0u);
  EXPECT_EQ(pi_->outputLock(pi_), 0u);
  constexpr uint32_t kPattern = 0x5A5A1234u;
  ecat_e2e::Store32(pi_->outputBuffer + ecat_e2e::kInOutOutputs, kPattern);
  // 528: the hand-over came late for this cycle (the next one takes it),
  // reported as a warning alone.
  const uint32_t done = pi_->outputUnlock(pi_);
  EXPECT_TRUE(done == 0u || done == 528u) << done;
  EXPECT_EQ(Messages(QEL_ECATMQEL15_MSG_PI_WARNING).size(), done == 528u ? 1u : 0u);
  EXPECT_TRUE(WaitFor(
      [&] {
        std::array<uint8_t, 4> applied{};
        driver_->WithSegment([&](ecatsim::Segment& s) { s.AppliedOutputs(0, 0x1100, applied); });
        return ecat_e2e::Load32(applied.data()) == kPattern;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(Messages(QEL_ECATMQEL15_MSG_PI_FAILURE).empty());

  // A lock that fails (a buffer size the image does not have) says so.
  --pi_->inputSize;
  EXPECT_EQ(pi_->inputLock(pi_), 0x8002u);
  ++pi_->inputSize;
  const auto failures = Messages(QEL_ECATMQEL15_MSG_PI_FAILURE);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].length, 32u);
  char name[24] = "QELStartReadInputs";
  EXPECT_EQ(std::memcmp(failures[0].payload, name, sizeof name), 0) << "zero-padded name";
  EXPECT_EQ(Word(failures[0], 24), 0x8002u);
  EXPECT_EQ(Word(failures[0], 28), inputs_ - 1u);
}

// Each wake follows a bus cycle: over a stretch of cycles the waiter woke at
// least once and never more often than the segment's counter advanced (plus
// a signal left from before).
TEST_F(Interface, TheHookWakesTheCycleNoMoreOftenThanTheBusCycles) {
  ASSERT_EQ(QelEcatmqel15ProcessImageCreate(&pi_, master_), 0u);
  const uint32_t before = Counter();
  uint32_t wakes = 0;
#if defined(__arm__)
  constexpr uint32_t kWakes = 50;
#else
  constexpr uint32_t kWakes = 300;
#endif
  std::thread cycle([&] {
    while (wakes < kWakes && pi_->syncWait(pi_) == 0) ++wakes;
  });
  cycle.join();
  const uint32_t after = Counter();
  EXPECT_EQ(wakes, kWakes) << "a wait timed out while the master cycled";
  EXPECT_LE(wakes, after - before + 1);
}

// Resizing follows the image: a buffer whose size is unchanged is not
// touched, a failed resize leaves size 0 and 0x8001.
TEST_F(Interface, ResizeReallocatesOnlyTheBufferThatChanged) {
  ASSERT_EQ(QelEcatmqel15ProcessImageCreate(&pi_, master_), 0u);
  uint8_t* inputBuffer = pi_->inputBuffer;
  pi_->outputSize = 1;  // as after a configuration with other outputs
  QelOsalTestMarkAllocations();
  em15_test::DrainMessages();
  EXPECT_EQ(QelEcatmqel15ProcessImageResize(pi_), 0u);
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 1u);
  EXPECT_EQ(pi_->inputBuffer, inputBuffer);
  EXPECT_EQ(pi_->outputSize, outputs_);
  EXPECT_EQ(Messages(QEL_ECATMQEL15_MSG_PI_SIZES).size(), 1u);

  pi_->outputSize = 1;
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(QelEcatmqel15ProcessImageResize(pi_), 0x8001u);
  EXPECT_EQ(pi_->outputSize, 0u);
  EXPECT_EQ(QelEcatmqel15ProcessImageResize(pi_), 0u);
  EXPECT_EQ(pi_->outputSize, outputs_);
  EXPECT_EQ(QelEcatmqel15ProcessImageResize(nullptr), 0x8015u);
}

// Each allocation of the creation failed in turn: 0x8001, nothing left, and
// the master keeps no hook of it (its cycle goes on under the sanitizer).
TEST_F(Interface, FailedAllocationsOfTheCreationLeaveNothing) {
  QelEcatmqel15ProcessImageInterface* pi = nullptr;
  EXPECT_EQ(QelEcatmqel15ProcessImageCreate(nullptr, master_), 0x8015u);
  EXPECT_EQ(QelEcatmqel15ProcessImageCreate(&pi, 0), 0x8015u);
  for (uint32_t skip = 0; skip < 2; ++skip) {
    const int64_t live = QelOsalTestLiveAllocations();
    QelOsalTestFailAllocationAfter(skip);
    EXPECT_EQ(QelEcatmqel15ProcessImageCreate(&pi, master_), 0x8001u) << skip;
    QelOsalTestFailNextAllocations(0);
    EXPECT_EQ(pi, nullptr);
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << skip;
  }
  const uint32_t from = Counter();
  EXPECT_TRUE(WaitFor([&] { return Counter() - from > 20; }, std::chrono::seconds(30)));
}

// Events made and released while the master cycles: the release removes
// the hook before the event goes (the sanitizer sees any later call), and
// the master goes on cycling.
TEST_F(Interface, ReleaseWhileTheMasterCyclesRemovesTheHookFirst) {
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(QelEcatmqel15ProcessImageCreate(&pi_, master_), 0u) << round;
    EXPECT_EQ(pi_->syncWait(pi_), 0u) << round;
    QelEcatmqel15ProcessImageRelease(pi_);
    pi_ = nullptr;
  }
  QelEcatmqel15ProcessImageRelease(nullptr);
  const uint32_t from = Counter();
  EXPECT_TRUE(WaitFor([&] { return Counter() - from > 20; }, std::chrono::seconds(30)));
}

// A master that stopped cycling (a remote stop, a disconnect) no longer
// holds the host's cycle: the wait ends after its bound with 0x8018, and a
// stall is reported once while its message is queued.
TEST_F(Interface, AWaitOnAStoppedMasterEndsAndIsReportedOnce) {
  ASSERT_EQ(QelEcatmqel15ProcessImageCreate(&pi_, master_), 0u);
  ASSERT_EQ(api_.stop(master_), 0u);
  em15_test::DrainMessages();
  // A signal of the last cycles may still be there.
  uint32_t code = 0;
  for (int i = 0; i < 3 && (code = pi_->syncWait(pi_)) == 0; ++i) {
  }
  EXPECT_EQ(code, 0x8018u);
  EXPECT_EQ(pi_->syncWait(pi_), 0x8018u);
  const auto stalls = Messages(QEL_ECATMQEL15_MSG_PI_FAILURE);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(stalls[0].payload), "SyncWait");
  EXPECT_EQ(Word(stalls[0], 24), 0x8018u);
}

}  // namespace
