// The mailbox's locks under load: client threads queue into the protocol
// blocks (under ECAT_SLAVES_LOCK) while a mailbox thread runs its cycles
// (ECAT_MASTER_LOCK_EX, then ECAT_SLAVES_LOCK) and another thread flips the
// bootstrap switch (ECAT_MASTER_LOCK_EX). ThreadSanitizer checks the data
// and the lock order; the lock-order checker of debug builds traps on a
// wrong order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"

namespace {

using ecat_mailbox_test::Box;
using ecat_mailbox_test::Desc;

TEST(MailboxConcurrency, ClientsMailboxThreadAndBootstrapSwitch) {
  Box box(Desc(128, 128, {15, 4}));
  ASSERT_EQ(box.init, 0u);
  EcatMaster* master = box.master;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> queued{0};
  // Threads that ran all their steps: on a loaded machine they may start
  // only after many periods, so the periods go on until they are done.
  std::atomic<int> finished{0};

  std::vector<std::thread> clients;
  for (uint32_t type : {15u, 4u}) {
    clients.emplace_back([&, type] {
      ecat_mailbox_test::TestBlock* block = ecat_mailbox_test::BlockOf(box.mb, type);
      for (int i = 0; i < 300 && !stop.load(); ++i) {
        if (ecat_mailbox_test::Queue(block, std::vector<uint8_t>(12, static_cast<uint8_t>(i)))) ++queued;
        std::this_thread::yield();
      }
      ++finished;
    });
  }
  std::thread bootstrap([&] {
    for (int i = 0; i < 100 && !stop.load(); ++i) {
      EcatMailBoxSetBootstrapParams(box.slave, static_cast<uint8_t>(i & 1));
      std::this_thread::yield();
    }
    ++finished;
  });

  // The mailbox thread: each period under the master's exclusive lock.
  uint8_t counter = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // 100 periods after the last thread is done send what it queued last.
  int periodsAfter = 0;
  for (int period = 0; period < 2000 || periodsAfter < 100; ++period) {
    if (std::chrono::steady_clock::now() > deadline) break;
    if (finished.load() == 3) ++periodsAfter;
    EcatMasterLockEnter(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    box.Next();
    box.ReturnWrites();
    const uint8_t type = box.mb->bootstrap != 0 ? 4 : 15;
    box.Answer(ecat_mailbox_test::Message(type, counter, 12));
    counter = static_cast<uint8_t>(counter % 7 + 1);
    EcatMailboxProcessTimeouts(box.mb, 0);
    EcatMasterLockLeave(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  bootstrap.join();
  EXPECT_GT(queued.load(), 0u);
  const ecat_mailbox_test::TestBlock* voe = ecat_mailbox_test::BlockOf(box.mb, 15);
  const ecat_mailbox_test::TestBlock* foe = ecat_mailbox_test::BlockOf(box.mb, 4);
  EXPECT_GT(voe->writesReturned + foe->writesReturned, 0u);
}

}  // namespace
