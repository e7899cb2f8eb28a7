/*
 * Drives the message queue of the OS layer through its C interface and checks result codes, order
 * and contents. Each test owns its queue through a small guard object, and most reads go through
 * one helper that also checks the reported length. The single-threaded tests cover a full queue,
 * order across index wrap, and bad arguments; the other two add threads to check a blocked wait
 * and delivery under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ecat_osal.h"

namespace {

constexpr uint32_t kFull = 0x8806;
constexpr uint32_t kTimeout = 0x8018;

// Ties a queue to a scope: creation and destruction must both return 0, or the running test fails.
// The handle starts null, so it is defined even if creation fails. Threads that use the queue must
// be joined before this object goes out of scope.
struct Queue {
  explicit Queue(uint32_t size, uint32_t slots, uint32_t flags = 0) {
    EXPECT_EQ(EcatMessageQueueCreate(size, slots, flags, &q), 0u);
  }
  ~Queue() { EXPECT_EQ(EcatMessageQueueDestroy(q), 0u); }
  EcatMessageQueue* q = nullptr;
};

// Reads one 4-byte message and hands back the raw result code. The length is checked only on
// success, so callers can also use it where they expect a time-out. The default time-out of 0
// polls.
uint32_t Receive(EcatMessageQueue* q, uint32_t* value, uint32_t timeout = 0) {
  uint32_t got = 0;
  const uint32_t r = EcatMessageQueueReceive(q, value, sizeof *value, &got, timeout);
  if (r == 0) {
    EXPECT_EQ(got, 4u);
  }
  return r;
}

TEST(MessageQueue, FullQueueRefusesAndRecovers) {
  // The same sequence runs for the four combinations of the two low flag bits: capacity, order and
  // refusal must not depend on them, and the flags must read back unchanged.
  for (uint32_t flags : {0u, 1u, 2u, 3u}) {
    Queue queue(4, 3, flags);
    for (uint32_t v = 1; v <= 3; ++v) ASSERT_EQ(EcatMessageQueueSend(queue.q, &v, 4), 0u);
    const uint32_t extra = 99;
    // Three slots hold 1, 2 and 3, so the fourth send must fail at once and leave the queue as it
    // was. One receive then makes room for exactly one more message.
    EXPECT_EQ(EcatMessageQueueSend(queue.q, &extra, 4), kFull);
    uint32_t value = 0;
    ASSERT_EQ(Receive(queue.q, &value), 0u);
    EXPECT_EQ(value, 1u);
    const uint32_t four = 4;
    ASSERT_EQ(EcatMessageQueueSend(queue.q, &four, 4), 0u);
    for (uint32_t expected : {2u, 3u, 4u}) {  // the refused message left no trace
      ASSERT_EQ(Receive(queue.q, &value), 0u);
      EXPECT_EQ(value, expected);
    }
    EXPECT_EQ(Receive(queue.q, &value), kTimeout);
    uint32_t got = 0;
    EXPECT_EQ(EcatMessageQueueGetFlags(queue.q, &got), 0u);
    EXPECT_EQ(got, flags);
    EXPECT_EQ(EcatMessageQueueGetMessageSize(queue.q, &got), 0u);
    EXPECT_EQ(got, 4u);
  }
}

TEST(MessageQueue, FifoAcrossIndexWrap) {
  const uint32_t slots = 5;
  Queue queue(4, slots);
  // With 5 slots this makes 12 send and receive rounds, so an index that wraps at 5 passes its end
  // twice and rests at 2. The full batch of five sent afterwards then has to straddle the end of
  // the storage.
  for (uint32_t v = 0; v < 2 * slots + 2; ++v) {
    ASSERT_EQ(EcatMessageQueueSend(queue.q, &v, 4), 0u);
    uint32_t value = 0xFFFF;
    ASSERT_EQ(Receive(queue.q, &value), 0u);
    EXPECT_EQ(value, v);
  }
  for (uint32_t v = 0; v < slots; ++v) ASSERT_EQ(EcatMessageQueueSend(queue.q, &v, 4), 0u);
  for (uint32_t v = 0; v < slots; ++v) {
    uint32_t value = 0xFFFF;
    ASSERT_EQ(Receive(queue.q, &value), 0u);
    EXPECT_EQ(value, v);
  }
}

TEST(MessageQueue, PollAndTimedWait) {
  Queue queue(4, 2);
  uint32_t value = 0;
  EXPECT_EQ(Receive(queue.q, &value, 0), kTimeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Receive(queue.q, &value, 50), kTimeout);
  // One millisecond less than the requested 50, to tolerate rounding between the clock of the wait
  // and the one used here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(49));

  // The 10 ms pause makes it likely that the receiver is already blocked when the message arrives.
  // If the send comes first, the receive still returns 77, so the test does not depend on timing.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint32_t v = 77;
    EcatMessageQueueSend(queue.q, &v, 4);
  });
  EXPECT_EQ(Receive(queue.q, &value, ECAT_MQ_WAIT_INFINITE), 0u);
  EXPECT_EQ(value, 77u);
  sender.join();
}

TEST(MessageQueue, LengthsAndBadArguments) {
  Queue queue(8, 2);
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(EcatMessageQueueSend(queue.q, data, 0), 0x8002u);
  // The message size is 8, so 0 and 9 lie just outside the accepted lengths 1 to 8.
  EXPECT_EQ(EcatMessageQueueSend(queue.q, data, 9), 0x8002u);
  EXPECT_EQ(EcatMessageQueueSend(queue.q, nullptr, 8), 0x8015u);
  EXPECT_EQ(EcatMessageQueueSend(nullptr, data, 8), 0x8015u);

  // A short message is copied as given and padded with zeros; nothing past
  // the caller's three bytes is read.
  const uint8_t shortMessage[3] = {9, 9, 9};
  ASSERT_EQ(EcatMessageQueueSend(queue.q, shortMessage, 3), 0u);
  uint8_t out[8];
  uint32_t got = 0;
  EXPECT_EQ(EcatMessageQueueReceive(queue.q, out, 7, &got, 0), 0x8002u);  // one byte short: stays queued
  EXPECT_EQ(EcatMessageQueueReceive(queue.q, nullptr, 8, &got, 0), 0x8002u);
  EXPECT_EQ(EcatMessageQueueReceive(queue.q, out, 8, nullptr, 0), 0x8015u);
  ASSERT_EQ(EcatMessageQueueReceive(queue.q, out, 8, &got, 0), 0u);
  EXPECT_EQ(got, 8u);
  const uint8_t expected[8] = {9, 9, 9, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);

  EcatMessageQueue* q = nullptr;
  EXPECT_EQ(EcatMessageQueueCreate(4, 1, 0, nullptr), 0x8015u);
  EXPECT_EQ(EcatMessageQueueCreate(0, 1, 0, &q), 0x8002u);
  EXPECT_EQ(EcatMessageQueueCreate(4, 0, 0, &q), 0x8002u);
  // The product of the two sizes is 0xFFFFFFFE00000001, which would shrink to 1 in 32 bits. The
  // call must report failure instead of creating a tiny queue.
  EXPECT_EQ(EcatMessageQueueCreate(0xFFFFFFFF, 0xFFFFFFFF, 0, &q), 0x8001u);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(EcatMessageQueueDestroy(nullptr), 0x8015u);
  uint32_t flags = 0;
  EXPECT_EQ(EcatMessageQueueGetFlags(nullptr, &flags), 0x8015u);
  EXPECT_EQ(EcatMessageQueueGetMessageSize(queue.q, nullptr), 0x8015u);
}

TEST(MessageQueue, ManySendersAndReceiversGetEachMessageOnce) {
  constexpr uint32_t kSenders = 3, kReceivers = 3, kPerSender = 2000;
  Queue queue(sizeof(uint32_t), 16);
  // Atomics cannot be moved, so the vector gets its final size here. It has one zeroed counter for
  // each of the 6000 values.
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);
  std::atomic<uint32_t> received{0};
  std::vector<std::thread> threads;
  for (uint32_t s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (uint32_t i = 0; i < kPerSender; ++i) {
        // Gives each sender its own range of values: sender 2 at step 5 sends 4005. The value is
        // therefore unique and can index the counters directly.
        const uint32_t v = s * kPerSender + i;
        while (EcatMessageQueueSend(queue.q, &v, 4) != 0) std::this_thread::yield();  // full: retry
      }
    });
  }
  for (uint32_t r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&] {
      while (received.load() < kSenders * kPerSender) {
        uint32_t v = 0;
        // The 5 ms limit lets a receiver look at the shared total again. With an endless wait, a
        // receiver that found the queue empty after the last message would never finish, and the
        // join would hang.
        if (Receive(queue.q, &v, 5) == 0) {
          seen[v].fetch_add(1);
          received.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read after all joins, so the counts are final. 0 would mean a lost message, 2 a message
  // delivered twice.
  for (uint32_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v].load(), 1) << v;
}

}  // namespace
