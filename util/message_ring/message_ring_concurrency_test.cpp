#include "message_ring/message_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Payload derived from (producer, serial) so the reader can check every
// message byte for byte without knowing the order of producers.
void fill(uint8_t* p, uint32_t len, uint32_t producer, uint32_t serial) {
  for (uint32_t k = 0; k < len; ++k) p[k] = static_cast<uint8_t>(producer * 131 + serial * 7 + k);
}

TEST(MessageRingConcurrency, ManyProducersOneReaderSeeWholeMessages) {
  QelMessageBufferSetup(0x30000000, 0x0FFFFF00);
  constexpr uint32_t kProducers = 4;
  constexpr uint32_t kPerProducer = 3000;
  std::atomic<uint32_t> running{kProducers};
  std::vector<std::thread> producers;
  for (uint32_t t = 0; t < kProducers; ++t) {
    producers.emplace_back([t, &running] {
      uint8_t buf[QEL_MESSAGE_PAYLOAD_MAX + 8];
      char name[16];
      for (uint32_t i = 0; i < kPerProducer; ++i) {
        uint32_t len = 8 + (i * 13 + t) % (QEL_MESSAGE_PAYLOAD_MAX - 8);
        std::memcpy(buf, &t, 4);
        std::memcpy(buf + 4, &i, 4);
        fill(buf + 8, len - 8, t, i);
        std::snprintf(name, sizeof name, "producer%u", t);
        QelMessageBufferPost(name, 0x30000100 | t, buf, len, 0);
      }
      running.fetch_sub(1);
    });
  }
  uint32_t taken = 0;
  std::vector<uint32_t> last_serial(kProducers, 0);
  std::vector<bool> seen_any(kProducers, false);
  QelMessageRecord r;
  auto check = [&] {
    ASSERT_GE(r.length, 8u);
    uint32_t t, i;
    std::memcpy(&t, r.payload, 4);
    std::memcpy(&i, r.payload + 4, 4);
    ASSERT_LT(t, kProducers);
    ASSERT_EQ(r.code, 0x30000100u | t);
    char name[16];
    std::snprintf(name, sizeof name, "producer%u", t);
    ASSERT_STREQ(r.name, name);
    ASSERT_EQ(r.length, 8 + (i * 13 + t) % (QEL_MESSAGE_PAYLOAD_MAX - 8));
    uint8_t want[QEL_MESSAGE_PAYLOAD_MAX];
    fill(want, r.length - 8, t, i);
    ASSERT_EQ(std::memcmp(r.payload + 8, want, r.length - 8), 0);
    // Each producer's messages come out in the order it posted them.
    if (seen_any[t]) {
      ASSERT_GT(i, last_serial[t]);
    }
    seen_any[t] = true;
    last_serial[t] = i;
    ++taken;
  };
  while (running.load() != 0) {
    if (QelMessageBufferGet(&r) == 1) check();
    if (HasFatalFailure()) break;
  }
  for (auto& p : producers) p.join();
  while (!HasFatalFailure() && (QelMessageBufferGet(&r) == 1 || QelMessageBufferGet(&r) == 1)) check();
  EXPECT_GT(taken, 0u);
}

}  // namespace
