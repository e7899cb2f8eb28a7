// The process image between the cycle and the application: one thread plays
// the cycle (receive-side store, send-side take counted as a writer, forced
// outputs, snapshot sampling) while two application threads read, write with
// and without waiting, force and unforce, and take a snapshot. Run under
// ThreadSanitizer: the application side shows no race, and no output the
// cycle takes is a mix of two writes.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

}  // namespace
