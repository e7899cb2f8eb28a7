#include "message_ring/message_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kProducers = 4;
constexpr uint32_t kCodeBase = 0x30000100;
constexpr uint32_t kSlots = 1024;

using LengthOf = uint32_t (*)(uint32_t producer, uint32_t serial);

// Payloads of 40 to 255 bytes: 1024 of them need more than the 32768-byte
// data area, so the table never fills and nothing is overwritten; a post
// either stores its message or is refused for want of room.
uint32_t long_payload(uint32_t t, uint32_t i) { return 40 + (i * 13 + t) % (QEL_MESSAGE_PAYLOAD_MAX - 40); }

// Payloads of 8 to 32 bytes: 1024 of them fit the data area, so no post is
// refused and a full table gives up its oldest message.
uint32_t short_payload(uint32_t t, uint32_t i) { return 8 + (i * 13 + t) % 25; }

// The payload is (producer, serial) followed by bytes derived from both, so
// the reader checks every message byte for byte.
void fill(uint8_t* p, uint32_t len, uint32_t producer, uint32_t serial) {
  for (uint32_t k = 0; k < len; ++k) p[k] = static_cast<uint8_t>(producer * 131 + serial * 7 + k);
}

void name_of(uint32_t t, char (&name)[16]) { std::snprintf(name, sizeof name, "producer%u", t); }

bool post(uint32_t t, uint32_t serial, LengthOf length) {
  uint8_t buf[QEL_MESSAGE_PAYLOAD_MAX];
  const uint32_t len = length(t, serial);
  std::memcpy(buf, &t, 4);
  std::memcpy(buf + 4, &serial, 4);
  fill(buf + 8, len - 8, t, serial);
  char name[16];
  name_of(t, name);
  return QelMessageBufferPost(name, kCodeBase | t, buf, len, 0) == 1;
}

// Whether the record holds exactly what its producer posted; names them.
::testing::AssertionResult whole(const QelMessageRecord& r, LengthOf length, uint32_t* t, uint32_t* serial) {
  if (r.length < 8) return ::testing::AssertionFailure() << "length " << r.length;
  std::memcpy(t, r.payload, 4);
  std::memcpy(serial, r.payload + 4, 4);
  if (*t >= kProducers) return ::testing::AssertionFailure() << "producer " << *t;
  char name[16];
  name_of(*t, name);
  uint8_t want[QEL_MESSAGE_PAYLOAD_MAX];
  fill(want, r.length - 8, *t, *serial);
  if (r.code != (kCodeBase | *t) || std::strncmp(r.name, name, sizeof r.name) != 0 ||
      r.length != length(*t, *serial) || std::memcmp(r.payload + 8, want, r.length - 8) != 0) {
    return ::testing::AssertionFailure() << "message " << *serial << " of producer " << *t << " is damaged";
  }
  return ::testing::AssertionSuccess();
}

void drain() {
  QelMessageRecord r;
  while (QelMessageBufferGet(&r) == 1 || QelMessageBufferGet(&r) == 1) {
  }
}

TEST(MessageRingConcurrency, EveryStoredMessageIsReadExactlyOnce) {
  QelMessageBufferSetup(0x30000000, 0x0FFFFF00);
  drain();
  constexpr uint32_t kPerProducer = 3000;
  // Written by each producer for its own messages, read after the join.
  std::vector<std::vector<uint8_t>> stored(kProducers, std::vector<uint8_t>(kPerProducer, 0));
  std::atomic<uint32_t> running{kProducers};
  std::vector<std::thread> producers;
  for (uint32_t t = 0; t < kProducers; ++t) {
    producers.emplace_back([t, &running, &stored] {
      for (uint32_t i = 0; i < kPerProducer; ++i) stored[t][i] = post(t, i, long_payload) ? 1 : 0;
      running.fetch_sub(1);
    });
  }

  std::vector<std::vector<uint32_t>> reads(kProducers, std::vector<uint32_t>(kPerProducer, 0));
  std::vector<int64_t> last(kProducers, -1);
  QelMessageRecord r;
  const auto take = [&] {
    uint32_t t = 0, i = 0;
    ASSERT_TRUE(whole(r, long_payload, &t, &i));
    ASSERT_LT(i, kPerProducer);
    // Each producer's messages come out in the order it posted them.
    ASSERT_GT(static_cast<int64_t>(i), last[t]) << "producer " << t;
    last[t] = i;
    ++reads[t][i];
  };
  while (running.load() != 0 && !HasFatalFailure()) {
    if (QelMessageBufferGet(&r) == 1) take();
  }
  for (auto& p : producers) p.join();
  while (!HasFatalFailure() && (QelMessageBufferGet(&r) == 1 || QelMessageBufferGet(&r) == 1)) take();
  if (HasFatalFailure()) return;

  // Nothing can be overwritten here: what was stored is read once, what was
  // refused never.
  uint32_t stored_count = 0, read_count = 0, wrong = 0;
  for (uint32_t t = 0; t < kProducers; ++t) {
    for (uint32_t i = 0; i < kPerProducer; ++i) {
      stored_count += stored[t][i];
      read_count += reads[t][i];
      if (reads[t][i] != stored[t][i] && wrong++ == 0) {
        ADD_FAILURE() << "message " << i << " of producer " << t << ": stored " << int{stored[t][i]} << ", read "
                      << reads[t][i] << " times";
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(read_count, 0u);
  EXPECT_EQ(read_count, stored_count);
}

TEST(MessageRingConcurrency, OnlyTheOldestMessagesAreOverwritten) {
  QelMessageBufferSetup(0x30000000, 0x0FFFFF00);
  drain();
  constexpr uint32_t kTotal = 4000;
  // Producers take a serial and post under one lock of their own, so serials
  // run in the order in which the ring took the messages; the reader runs
  // against them unhindered.
  std::mutex order;
  std::atomic<uint32_t> issued{0};
  std::atomic<uint32_t> refused{0};
  std::vector<std::thread> producers;
  for (uint32_t t = 0; t < kProducers; ++t) {
    producers.emplace_back([t, &order, &issued, &refused] {
      for (;;) {
        std::lock_guard<std::mutex> lock(order);
        const uint32_t s = issued.load(std::memory_order_relaxed);
        if (s == kTotal) return;
        // Counted before the post: a reader that sees the post's effect sees
        // the count too.
        issued.store(s + 1, std::memory_order_release);
        if (!post(t, s, short_payload)) refused.fetch_add(1);
      }
    });
  }

  // The reader starts late, so that the table overflows for certain.
  while (issued.load() < 2 * kSlots) std::this_thread::yield();
  uint32_t next = 0;  // serial of the oldest message not yet read or lost
  uint32_t read_count = 0, lost = 0;
  QelMessageRecord r;
  const auto take = [&] {
    uint32_t t = 0, s = 0;
    ASSERT_TRUE(whole(r, short_payload, &t, &s));
    ASSERT_GE(s, next) << "read twice or out of order";
    if (s > next) {
      // Messages next .. s-1 were overwritten. The table holds 1024, so the
      // last of them went only when serial s-1+1024 was posted.
      ASSERT_GE(issued.load(std::memory_order_acquire), s + kSlots) << "message " << s - 1 << " lost early";
      lost += s - next;
    }
    next = s + 1;
    ++read_count;
  };
  for (;;) {
    const bool posting = issued.load() < kTotal;
    if (QelMessageBufferGet(&r) == 1) {
      take();
      if (HasFatalFailure()) break;
    } else if (!posting) {
      break;
    }
  }
  for (auto& p : producers) p.join();
  while (!HasFatalFailure() && (QelMessageBufferGet(&r) == 1 || QelMessageBufferGet(&r) == 1)) take();
  if (HasFatalFailure()) return;

  EXPECT_EQ(refused.load(), 0u);
  // The newest message has no successor to overwrite it.
  EXPECT_EQ(next, kTotal);
  EXPECT_EQ(read_count + lost, kTotal);
  EXPECT_GE(lost, kSlots);
}

}  // namespace
