// The bounded lock-free queue: capacity and FIFO order, construction that
// fails cleanly, the wrap of turns and positions, and many producers and
// consumers at once (every element delivered exactly once).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host_os/qel_osal.h"
#include "service_ecatmqel15/qel_queue.h"

namespace {

using Queue = Qel::QueueStaticTSLF<uint32_t>;

TEST(Queue, HoldsItsCapacityInOrderAndAnEmptyPopChangesNothing) {
  Queue queue(6);
  ASSERT_TRUE(queue.valid());
  uint32_t out = 7;
  EXPECT_FALSE(queue.TryPop(&out));
  EXPECT_EQ(out, 7u) << "an empty pop leaves the destination";
  for (uint32_t i = 0; i < 64; ++i) ASSERT_TRUE(queue.TryPush(i)) << i;
  EXPECT_FALSE(queue.TryPush(64)) << "the 65th";
  ASSERT_TRUE(queue.TryPop(&out));
  EXPECT_EQ(out, 0u);
  EXPECT_TRUE(queue.TryPush(64)) << "one pop frees one slot";
  EXPECT_FALSE(queue.TryPush(65));
  for (uint32_t i = 1; i <= 64; ++i) {
    ASSERT_TRUE(queue.TryPop(&out));
    EXPECT_EQ(out, i) << "push order";
  }
  EXPECT_FALSE(queue.TryPop(&out));
  EXPECT_TRUE(queue.TryPush(1)) << "an empty pop left the queue usable";
}

TEST(Queue, OrderSixteenOrAFailedAllocationLeavesAnInvalidQueueOwningNothing) {
  const int64_t live = QelOsalTestLiveAllocations();
  for (uint8_t order : {16, 17, 255}) {
    Queue queue(order);
    EXPECT_FALSE(queue.valid()) << int{order};
    EXPECT_EQ(QelOsalTestLiveAllocations(), live);
  }
  QelOsalTestFailNextAllocations(1);
  Queue failed(6);
  EXPECT_FALSE(failed.valid());
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
  uint32_t out = 0;
  EXPECT_FALSE(failed.TryPush(1));
  EXPECT_FALSE(failed.TryPop(&out));
  Queue largest(15);
  EXPECT_TRUE(largest.valid());
  EXPECT_EQ(largest.capacity(), 32768u);
}

// Started a few laps before the 16-bit turns wrap (and, in all but the last
// row, the 32-bit positions with them): rounds of filling to full and
// draining go on across the wraps.
TEST(Queue, TurnsAndPositionsWrapWithoutLosingAnElement) {
  struct Row {
    uint8_t order;
    uint32_t position;
  };
  for (const Row& row : {Row{0, 0xFFFFFFF0u}, Row{2, 0xFFFFFFE0u}, Row{6, 0xFFFFFD00u}, Row{15, 0xFFFD0000u},
                        Row{2, 0x0003FFE0u} /* the turns wrap alone */}) {
    const uint16_t lap = static_cast<uint16_t>(row.position >> row.order);
    Queue queue(row.order, row.position, lap);
    ASSERT_TRUE(queue.valid());
    const uint32_t capacity = queue.capacity();
    const uint32_t rounds = 0x10000u - lap + 3;  // one lap a round, past the turns' wrap
    uint32_t next = 0, expected = 0;
    for (uint32_t round = 0; round < rounds; ++round) {
      for (uint32_t i = 0; i < capacity; ++i) ASSERT_TRUE(queue.TryPush(next++)) << int{row.order} << " " << round;
      ASSERT_FALSE(queue.TryPush(next)) << "full at " << int{row.order} << " " << round;
      uint32_t out = 0;
      for (uint32_t i = 0; i < capacity; ++i) {
        ASSERT_TRUE(queue.TryPop(&out));
        ASSERT_EQ(out, expected++);
      }
      ASSERT_FALSE(queue.TryPop(&out));
    }
  }
}

// 4 producers and 4 consumers over an order-6 queue: each of the 10^6
// elements arrives once, and each consumer sees each producer's elements in
// push order.
TEST(Queue, ManyProducersAndConsumersDeliverEveryElementOnce) {
  constexpr uint32_t kProducers = 4, kConsumers = 4, kPerProducer = 250000;
  Queue queue(6);
  ASSERT_TRUE(queue.valid());
  std::vector<std::atomic<uint8_t>> seen(kProducers * kPerProducer);
  std::atomic<uint32_t> delivered{0};
  std::atomic<uint32_t> outOfOrder{0};
  std::vector<std::thread> threads;
  for (uint32_t p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (uint32_t i = 0; i < kPerProducer; ++i) {
        while (!queue.TryPush(p * kPerProducer + i)) std::this_thread::yield();
      }
    });
  }
  for (uint32_t c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      std::vector<int64_t> last(kProducers, -1);
      uint32_t element = 0;
      while (delivered.load(std::memory_order_relaxed) < kProducers * kPerProducer) {
        if (!queue.TryPop(&element)) {
          std::this_thread::yield();
          continue;
        }
        seen[element].fetch_add(1, std::memory_order_relaxed);
        const uint32_t producer = element / kPerProducer;
        if (static_cast<int64_t>(element) <= last[producer]) outOfOrder.fetch_add(1);
        last[producer] = element;
        delivered.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  uint32_t wrong = 0;
  for (auto& count : seen) wrong += count.load() == 1 ? 0 : 1;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(outOfOrder.load(), 0u);
  uint32_t out = 0;
  EXPECT_FALSE(queue.TryPop(&out));
}

}  // namespace
