// VoE writes queued from two client threads while the mailbox thread sends
// them and runs the callback: every write completes once, in its writer's
// order, with the bytes it was queued with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "mailbox/ecatmailbox/voe/ecatmailboxvoe.h"

namespace {

constexpr uint32_t kWriters = 2;
constexpr uint32_t kPerWriter = 300;

// Written by the callback only (the mailbox thread), read after the join.
struct Seen {
  uint32_t completed[kWriters] = {};
  uint32_t outOfOrder = 0;
  uint32_t wrongData = 0;
  uint32_t failed = 0;
};
Seen gSeen;
std::atomic<uint32_t> gDone{0};

uint8_t ByteOf(uint32_t user, uint32_t i) { return static_cast<uint8_t>(user * 31u + i); }

uint32_t Completed(const EcatVoEMessage* m, uint32_t result) {
  if (m->direction != ECAT_VOE_DIRECTION_WRITTEN) return 0;
  const uint32_t user = m->user;
  const uint32_t writer = user >> 16;
  const uint8_t* data = m->data;
  if (result != 0 || writer >= kWriters) {
    ++gSeen.failed;
  } else {
    if ((user & 0xFFFFu) != gSeen.completed[writer]) ++gSeen.outOfOrder;
    ++gSeen.completed[writer];
    for (uint16_t i = 0; i < m->length; ++i)
      if (data[i] != ByteOf(user, i)) ++gSeen.wrongData;
  }
  gDone.fetch_add(1, std::memory_order_release);
  return 0;
}

TEST(VoEConcurrency, TwoWritersAgainstTheMailboxThread) {
  EcatMailboxBlockSet set{};
  set.blocks[ECAT_MBX_BLOCK_VOE] = EcatMailboxVoEBlockOfBuild();
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(64, 64, {15}), set);
  ASSERT_EQ(box.init, 0u);
  EcatMailboxSetState(box.mb, ECAT_MBX_STATE_READY);
  ASSERT_EQ(EcatMailboxVoESetHandlerOf(box.mb, Completed), 0u);
  gSeen = Seen{};
  gDone = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::atomic<bool> stop{false};
  std::thread mailbox([&] {
    while (!stop.load(std::memory_order_acquire)) {
      if (box.Next().empty()) {
        std::this_thread::yield();
        continue;
      }
      box.ReturnWrites();
    }
  });
  std::vector<std::thread> writers;
  std::atomic<uint32_t> refused{0};
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      uint8_t data[40];
      for (uint32_t i = 0; i < kPerWriter; ++i) {
        const uint32_t user = w << 16 | i;
        const uint16_t length = static_cast<uint16_t>(i % sizeof data);
        for (uint16_t k = 0; k < length; ++k) data[k] = ByteOf(user, k);
        uint32_t r = 0;
        // A full ring is retried: the mailbox thread empties it.
        while ((r = EcatMailboxVoEAddWriteDataOf(box.mb, 9, 1, user, length, data, 0)) == ECAT_E_NOMEMORY) {
          if (std::chrono::steady_clock::now() > limit) return;
          std::this_thread::yield();
        }
        if (r != ECAT_S_QUEUED) refused.fetch_add(1);
        // The caller's buffer is reused at once: the copy must be what goes.
        std::memset(data, 0xEE, sizeof data);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  while (gDone.load(std::memory_order_acquire) < kWriters * kPerWriter && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true, std::memory_order_release);
  mailbox.join();
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_EQ(gDone.load(), kWriters * kPerWriter);
  for (uint32_t w = 0; w < kWriters; ++w) EXPECT_EQ(gSeen.completed[w], kPerWriter) << w;
  EXPECT_EQ(gSeen.outOfOrder, 0u);
  EXPECT_EQ(gSeen.wrongData, 0u);
  EXPECT_EQ(gSeen.failed, 0u);
}

}  // namespace
