// The process image between the cycle and the application: one thread plays
// the cycle (receive-side store, send-side take counted as a writer, forced
// outputs, snapshot sampling) while two application threads read, write with
// and without waiting, force and unforce, and take a snapshot. Run under
// ThreadSanitizer: the application side shows no race, and no output the
// cycle takes is a mix of two writes. The output gate: the post-read step's
// lend against the cycle's takes, step by step and under load.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "src_impl/ecatprocessimage_impl/ecatprocessimage_fixture.h"

namespace {

using ecat_test::ImageTest;

constexpr uint32_t kSize = 64;
// Forcing stays in bytes 0 and 1; every write fills the other bytes with one
// value.
constexpr uint32_t kFirstPatternByte = 2;

TEST_F(ImageTest, CycleAndApplicationShareTheImage) {
  Size(kSize, kSize);
  Started(true);
  master_->cycleTimeNs = 50000;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> torn{0}, badCodes{0}, cycles{0};

  std::thread cycle([&] {
    uint8_t taken[kSize];
    uint8_t value = 0;
    while (!stop.load(std::memory_order_acquire)) {
      Cycle(++value);
      EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr);
      EcatProcessImageGetOutputs(image_, 0, taken, kSize, 1);
      EcatProcessImageDoneWriteOutputs(image_, nullptr, 0, 0);
      for (uint32_t i = kFirstPatternByte + 1; i < kSize; ++i)
        if (taken[i] != taken[kFirstPatternByte]) {
          ++torn;
          break;
        }
      EcatProcessImageUpdateWithForcedOutputs(master_);
      EcatMasterSnapshotServe(master_);
      cycles.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::yield();
    }
  });

  auto application = [&](uint8_t id) {
    std::vector<uint8_t> pattern(kSize);
    for (uint32_t k = 0; k < 1500; ++k) {
      const uint32_t read = EcatProcessImageStartReadInputs(image_, nullptr, nullptr);
      if (read != 0 && read != 0x210 && read != 0x220) ++badCodes;
      EcatProcessImageDoneReadInputs(image_);
      uint8_t* outputs = nullptr;
      EcatProcessImageStartWriteOutputs(image_, &outputs, nullptr);
      pattern.assign(kSize, static_cast<uint8_t>(id * 100 + k % 100));
      EcatProcessImageDoneWriteOutputs(image_, pattern.data(), kSize, static_cast<uint8_t>(k & 1));
      const uint8_t bits = static_cast<uint8_t>(k);
      if (k % 7 == 0) EcatProcessImageForceOutput(image_, id * 8u, &bits, 8);
      if (k % 7 == 3) EcatProcessImageUnforceOutput(image_, id * 8u, 8);
      if (k % 11 == 0) EcatProcessImageForceInput(image_, id * 4u, &bits, 4);
      if (k % 11 == 5) EcatProcessImageUnforceInput(image_, id * 4u, 4);
    }
  };
  std::thread first(application, 0);
  std::thread second([&] {
    uint32_t samples[5] = {};
    EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master_, 1, 16, 16, 1, 5, samples), 0u);
    for (uint32_t sample : samples) EXPECT_EQ(sample & 0xFF, sample >> 8);  // both bytes of one cycle
    application(1);
  });
  first.join();
  second.join();
  stop.store(true, std::memory_order_release);
  cycle.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(badCodes.load(), 0u);
  EXPECT_GT(cycles.load(), 0u);
  EXPECT_EQ(image_->writerCount, 0);
  EXPECT_EQ(image_->readerCount, 0);
}

// The cycle stores each answer into the receive image while the
// application copies it out (the host's cycle late by a bus cycle, or
// preempted in its copy): the copy is never a mix of two stores. A large
// image makes a copy long enough to meet a store.
TEST_F(ImageTest, InputsReadWhileTheCycleStoresThemAreNeverMixed) {
  constexpr uint32_t kLarge = 64 * 1024;
  Size(kLarge, 4);
  Started(true);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> stores{0};
  std::thread cycle([&] {
    const std::vector<uint8_t> first(kLarge, 1), second(kLarge, 2);
    for (uint32_t k = 0; !stop.load(std::memory_order_acquire); ++k) {
      EcatProcessImageSetInputs(image_, 0, (k & 1) != 0 ? second.data() : first.data(), kLarge);
      stores.fetch_add(1, std::memory_order_relaxed);
      // A bus cycle leaves time between its stores (here far less than one).
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  uint32_t mixed = 0, reads = 0;
  // Each copy against the one store it must equal in whole (compared in one
  // call: an element-wise count of 64 KiB under ThreadSanitizer beside
  // other work left 1,888 reads in the minute).
  const std::vector<uint8_t> wholes[3] = {std::vector<uint8_t>(kLarge, 0), std::vector<uint8_t>(kLarge, 1),
                                          std::vector<uint8_t>(kLarge, 2)};
  // Enough reads to meet many stores; a bound only a hang exceeds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while ((reads < 2000 || stores.load(std::memory_order_relaxed) < 1000) &&
         std::chrono::steady_clock::now() < deadline) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    EcatProcessImageStartReadInputs(image_, &data, &size);
    ASSERT_EQ(size, kLarge);
    if (data[0] > 2 || memcmp(data, wholes[data[0]].data(), size) != 0) ++mixed;
    EcatProcessImageDoneReadInputs(image_);
    ++reads;
  }
  stop.store(true, std::memory_order_release);
  cycle.join();
  EXPECT_EQ(mixed, 0u) << "of " << reads << " reads over " << stores.load() << " stores";
  EXPECT_GE(reads, 2000u);
}

// A thread of its own running the jobs handed to it, one at a time: the
// gate keeps state per thread, so the lender and the taker are two threads.
class Actor {
 public:
  Actor() : thread_([this] { Loop(); }) {}
  ~Actor() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;
  void Start(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      job_ = std::move(job);
      done_ = false;
    }
    wake_.notify_all();
  }
  bool Done() {
    std::lock_guard<std::mutex> guard(mutex_);
    return done_;
  }
  // Bounded only against a hang.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
  }
  bool Run(std::function<void()> job) {
    Start(std::move(job));
    return Wait();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || job_ != nullptr; });
      if (stop_) return;
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      done_ = true;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> job_;
  bool done_ = true;
  bool stop_ = false;
  std::thread thread_;
};

// The value of every byte of a send-side read, or -1 for a mix.
int Whole(EcatProcessImage* image) {
  std::vector<uint8_t> bytes(image->outputSize);
  if (EcatProcessImageGetOutputs(image, 0, bytes.data(), image->outputSize, 1) != 1) return -2;
  for (uint8_t b : bytes)
    if (b != bytes.front()) return -1;
  return bytes.front();
}

// The task's writes over [from, to) of the send image.
void Write(EcatProcessImage* image, uint32_t from, uint32_t to, uint8_t value) {
  for (uint32_t i = from; i < to; ++i) image->sendOutputs[i] = value;
}

// A take (this thread) against one post-read step and the next step's lend
// (the lender thread). The send image holds 1s; the step lends, writes 2s
// over the first half (lent), then the rest, and hands back; the next step
// lends again. The take begins and ends at the given points and reads at
// each point between. It reads one source from its start to its end: the
// image from before the lend unless it began after the return; and a lend
// asked for while it is open does not let writes through until its end.
TEST_F(ImageTest, TakesAgainstALendReadOneWholeImageAndHoldBackTheWrites) {
  enum Point { kBeforeLend, kHalfWritten, kReturned, kNextLend };
  struct Case {
    const char* text;
    Point begin;
    Point end;
    int value;  // of every read
  };
  const Case cases[] = {
      {"under way at the lend: the writes wait for its end", kBeforeLend, kBeforeLend, 1},
      {"begun with the task half through: the image from before the lend", kHalfWritten, kHalfWritten, 1},
      {"begun lent, open past the return: the lend's copy to its end, the next lend waits", kHalfWritten, kNextLend,
       1},
      {"begun after the return: the task's writes whole", kReturned, kReturned, 2},
      {"begun after the return, open at the next lend: the next writes wait", kReturned, kNextLend, 2},
  };
  constexpr uint32_t kOutputs = 32;
  Size(4, kOutputs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(image_, 0, kOutputs, 1);
    Actor lender;
    int lent = 0;
    bool open = false;
    std::vector<int> reads;
    // The take's part at point p; a lend under way while it is open must
    // still be waiting when it ends.
    auto at = [&](Point p, bool lendWaiting) {
      if (c.begin == p) {
        EcatProcessImageBeginTake(image_);
        open = true;
      }
      if (!open) return;
      reads.push_back(Whole(image_));
      if (c.end != p) return;
      if (lendWaiting) {
        // A lend that does not wait would be done long before this.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(lender.Done()) << "a lend went through under an open take";
        reads.push_back(Whole(image_));
      }
      EcatProcessImageEndTake(image_);
      open = false;
    };
    at(kBeforeLend, false);
    lender.Start([&] { lent = EcatProcessImageLendOutputs(image_); });
    if (open) at(kBeforeLend, true);
    ASSERT_TRUE(lender.Wait());
    ASSERT_EQ(lent, ECAT_PI_LENT);
    ASSERT_TRUE(lender.Run([&] { Write(image_, 0, kOutputs / 2, 2); }));
    at(kHalfWritten, false);
    ASSERT_TRUE(lender.Run([&] {
      Write(image_, kOutputs / 2, kOutputs, 2);
      EcatProcessImageReturnOutputs(image_, lent);
    }));
    at(kReturned, false);
    lender.Start([&] { lent = EcatProcessImageLendOutputs(image_); });
    at(kNextLend, true);
    ASSERT_TRUE(lender.Wait());
    EXPECT_EQ(lent, ECAT_PI_LENT);
    ASSERT_TRUE(lender.Run([&] { EcatProcessImageReturnOutputs(image_, lent); }));
    EXPECT_FALSE(open);
    ASSERT_FALSE(reads.empty());
    for (int read : reads) EXPECT_EQ(read, c.value);
    EXPECT_EQ(image_->outputGate, 0u);
  }
}

// The lend's own rules, each against a second thread.
TEST_F(ImageTest, ALendRefusesWhatWouldTearOrWaitForItself) {
  constexpr uint32_t kOutputs = 16;
  Size(4, kOutputs);
  Write(image_, 0, kOutputs, 1);
  Actor other;
  int lent = 0, second = 0;

  // One lend at a time: a second thread's is refused at once; a nested one
  // on the holder changes nothing when handed back.
  ASSERT_TRUE(other.Run([&] { lent = EcatProcessImageLendOutputs(image_); }));
  ASSERT_EQ(lent, ECAT_PI_LENT);
  EXPECT_EQ(EcatProcessImageLendOutputs(image_), 0) << "two lends at once";
  ASSERT_TRUE(other.Run([&] {
    second = EcatProcessImageLendOutputs(image_);
    EcatProcessImageReturnOutputs(image_, second);
    Write(image_, 0, kOutputs, 2);
  }));
  EXPECT_EQ(second, ECAT_PI_LENT_ALREADY);
  EXPECT_EQ(Whole(image_), 1) << "a nested lend handed the outputs back";
  // On the holder's thread a take reads its own writes.
  int own = 0;
  ASSERT_TRUE(other.Run([&] {
    EcatProcessImageBeginTake(image_);
    own = Whole(image_);
    EcatProcessImageEndTake(image_);
    EcatProcessImageReturnOutputs(image_, lent);
  }));
  EXPECT_EQ(own, 2);
  EXPECT_EQ(Whole(image_), 2);

  // A thread with a take open would wait for itself: refused at once, and
  // the take reads on from the send image.
  EcatProcessImageBeginTake(image_);
  EXPECT_EQ(EcatProcessImageLendOutputs(image_), 0);
  EXPECT_EQ(Whole(image_), 2);
  // A cycle's thread never waits for a take: refused after its tries.
  ASSERT_TRUE(other.Run([&] {
    EcatProcessImageCycleThreadBegin();
    lent = EcatProcessImageLendOutputs(image_);
    EcatProcessImageCycleThreadEnd();
  }));
  EXPECT_EQ(lent, 0);
  EcatProcessImageEndTake(image_);
  // A refused lend leaves nothing behind: the next one goes through.
  EXPECT_EQ(image_->outputGate, 0u);
  ASSERT_TRUE(other.Run([&] {
    EcatProcessImageCycleThreadBegin();
    lent = EcatProcessImageLendOutputs(image_);
    EcatProcessImageCycleThreadEnd();
    EcatProcessImageReturnOutputs(image_, lent);
  }));
  EXPECT_EQ(lent, ECAT_PI_LENT);

  // Takes nest: the inner one keeps the outer one's source, so all frames of
  // one send carry the same image, even past the return.
  ASSERT_TRUE(other.Run([&] { lent = EcatProcessImageLendOutputs(image_); }));
  EcatProcessImageBeginTake(image_);
  ASSERT_TRUE(other.Run([&] {
    Write(image_, 0, kOutputs, 3);
    EcatProcessImageReturnOutputs(image_, lent);
  }));
  EcatProcessImageBeginTake(image_);
  EXPECT_EQ(Whole(image_), 2);
  EcatProcessImageEndTake(image_);
  EXPECT_EQ(Whole(image_), 2);
  EcatProcessImageEndTake(image_);
  EXPECT_EQ(Whole(image_), 3);
  EXPECT_EQ(image_->outputGate, 0u);

  // Without outputs there is nothing to lend.
  Size(4, 0);
  EXPECT_EQ(EcatProcessImageLendOutputs(image_), ECAT_PI_LENT_ALREADY);
}

// A publish of the application image while the outputs are lent would land
// among the lent writer's writes. The application's is held back and lands
// at the return; the cycle's own at the end of its take (forced consistency:
// it is the last writer) is left out, so the next take sends the writes made
// while lent, whole, and its end publishes again.
TEST_F(ImageTest, PublishesWaitForTheReturnOfLentOutputs) {
  constexpr uint32_t kOutputs = 16;
  Size(4, kOutputs);
  Write(image_, 0, kOutputs, 1);
  const std::vector<uint8_t> fives(kOutputs, 5), sixes(kOutputs, 6);
  auto send = [&] { return std::vector<uint8_t>(image_->sendOutputs, image_->sendOutputs + kOutputs); };
  Actor step;
  int lent = 0;

  ASSERT_TRUE(step.Run([&] {
    lent = EcatProcessImageLendOutputs(image_);
    Write(image_, 0, kOutputs / 2, 2);
  }));
  ASSERT_EQ(lent, ECAT_PI_LENT);
  EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr);
  EXPECT_EQ(EcatProcessImageDoneWriteOutputs(image_, fives.data(), kOutputs, 0), 0u);
  EXPECT_EQ(send()[kOutputs - 1], 1) << "a publish landed among the lent writes";
  EXPECT_EQ(Whole(image_), 1);
  ASSERT_TRUE(step.Run([&] {
    Write(image_, kOutputs / 2, kOutputs, 2);
    EcatProcessImageReturnOutputs(image_, lent);
  }));
  EXPECT_EQ(send(), fives) << "the held publish did not land at the return";

  // The cycle counted as a writer, taking while lent; the application's
  // write meanwhile is kept for the last writer, the cycle.
  ASSERT_TRUE(step.Run([&] {
    lent = EcatProcessImageLendOutputs(image_);
    Write(image_, 0, kOutputs, 7);
  }));
  EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr);
  EcatProcessImageBeginTake(image_);
  EXPECT_EQ(Whole(image_), 5);
  EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr);
  EcatProcessImageDoneWriteOutputs(image_, sixes.data(), kOutputs, 0);
  EcatProcessImageDoneWriteOutputs(image_, nullptr, 0, 0);
  EcatProcessImageEndTake(image_);
  EXPECT_EQ(send(), std::vector<uint8_t>(kOutputs, 7)) << "the take's publish landed among the lent writes";
  ASSERT_TRUE(step.Run([&] { EcatProcessImageReturnOutputs(image_, lent); }));
  EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr);
  EcatProcessImageBeginTake(image_);
  EXPECT_EQ(Whole(image_), 7) << "the writes made while lent never went out";
  EcatProcessImageDoneWriteOutputs(image_, nullptr, 0, 0);
  EcatProcessImageEndTake(image_);
  EXPECT_EQ(send(), sixes);
  EXPECT_EQ(Writers(), 0);
  EXPECT_EQ(image_->outputGate, 0u);
}

// Under load: a post-read thread lends, writes a new value over every byte
// one at a time and hands back, again and again, while the cycle thread
// fills its frames (two datagrams of one take) between yields. Every take
// is one whole write, and the takes follow the writes.
TEST_F(ImageTest, TakesNeverMeetHalfALentWrite) {
  constexpr uint32_t kOutputs = 48;
  Size(4, kOutputs);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> lends{0};
  std::thread step([&] {
    for (uint8_t value = 1; !stop.load(std::memory_order_acquire); ++value) {
      // Refused only after a take stalled for long: the writers wait.
      const int lent = EcatProcessImageLendOutputs(image_);
      if (lent == 0) continue;
      for (uint32_t i = 0; i < kOutputs; ++i) {
        image_->sendOutputs[i] = value;
        if (i % 8 == 0) std::this_thread::yield();
      }
      EcatProcessImageReturnOutputs(image_, lent);
      lends.fetch_add(1, std::memory_order_relaxed);
    }
  });
  uint32_t takes = 0, torn = 0, changes = 0;
  uint8_t last = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((takes < 5000 || lends.load() < 200) && std::chrono::steady_clock::now() < bound) {
    uint8_t frame[kOutputs];
    EcatProcessImageCycleThreadBegin();
    EcatProcessImageBeginTake(image_);
    EcatProcessImageGetOutputs(image_, 0, frame, kOutputs / 2, 1);
    EcatProcessImageGetOutputs(image_, kOutputs / 2, frame + kOutputs / 2, kOutputs / 2, 1);
    EcatProcessImageEndTake(image_);
    EcatProcessImageCycleThreadEnd();
    ++takes;
    if (std::any_of(frame, frame + kOutputs, [&](uint8_t b) { return b != frame[0]; })) ++torn;
    if (frame[0] != last) ++changes;
    last = frame[0];
    // A cycle leaves time between its takes (on one core: to the step).
    std::this_thread::yield();
  }
  stop.store(true, std::memory_order_release);
  step.join();
  EXPECT_EQ(torn, 0u) << "of " << takes << " takes over " << lends.load() << " lends";
  EXPECT_GE(lends.load(), 200u) << "a hang";
  EXPECT_GT(changes, 0u);
  EXPECT_EQ(image_->outputGate, 0u);
}

}  // namespace
