// AoE and SoE blocks of one slave under load: client threads queue ADS
// reads and SoE reads, a receiver waits for notifications, the mailbox
// thread sends, answers as the slave would and parses under the slaves'
// lock; at the end the mailbox is destroyed with commands still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"

namespace {

using ecat_mailbox_test::kPending;
using ecat_mailbox_test::kSize;
using ecat_mailbox_test::kSpace;

// Three clients with 60 rounds give 180 AoE and 180 SoE reads; the mailbox thread stops at their
// sum of 360, written there as 2 * 3 * 60.
constexpr int kAoESoEClients = 3;
constexpr int kAoESoERounds = 60;

uint8_t gNetId[6] = {1, 2, 3, 4, 5, 6};

EcatMailboxBlockSet Blocks() {
  EcatMailboxBlockSet set{};
  set.blocks[ECAT_MBX_BLOCK_AOE] = EcatMailboxAoEBlockOfBuild();
  set.blocks[ECAT_MBX_BLOCK_SOE] = EcatMailboxSoEBlockOfBuild();
  return set;
}

// The command points into the record's own members, so the record must stay in place until the
// block has completed it. The result starts as kPending, which lets a client tell an unanswered
// read from a finished one.
struct AoERead {
  EcatAoECommand c{};
  uint8_t data[8] = {};
  uint32_t readLength = sizeof data, amsError = 0, adsResult = 0;
  std::atomic<uint32_t> result{kPending};
  EcatSyncEvent* event = EcatSyncCreateEvent();
  AoERead() {
    c.targetNetId = gNetId;
    c.sourceNetId = gNetId;
    c.command = ECAT_AOE_CMD_READ;
    c.readLength = &readLength;
    c.data = data;
    c.amsError = &amsError;
    c.adsResult = &adsResult;
    c.result = reinterpret_cast<uint32_t*>(&result);
    c.event = event;
  }
  ~AoERead() { EcatSyncDestroyEvent(event); }
};

// Same ownership as AoERead: the block writes flags, data, length and result through these
// pointers until the event is set.
struct SoERead {
  EcatSoECommand c{};
  uint8_t data[8] = {};
  uint8_t flags = 0x40;
  uint32_t length = sizeof data;
  std::atomic<uint32_t> result{kPending};
  EcatSyncEvent* event = EcatSyncCreateEvent();
  SoERead() {
    c.operation = ECAT_SOE_OP_READ;
    c.u.request.elementFlags = &flags;
    c.u.request.idn = 32;
    c.u.request.data = data;
    c.u.request.size.length = &length;
    c.result = reinterpret_cast<uint32_t*>(&result);
    c.event = event;
  }
  ~SoERead() { EcatSyncDestroyEvent(event); }
};

// The slave's side of one period: the AoE and SoE requests taken and
// answered, every few periods a notification.
void MailboxPeriod(ecat_mailbox_test::Box& box, EcatMailboxAoE* aoe, EcatMailboxSoE* soe, int period) {
  uint8_t body[kSpace];
  uint16_t length = 0;
  uint8_t flags = 0;
  EcatMasterLockScope lock(box.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  // A return of 0 does not prove that a request was written, so the length is checked as well. For
  // SoE, a head still waiting for its answer gives 0 with length 0.
  if (EcatMailboxAoEGetNextCommand(aoe, body, kSpace, &length, &flags) == 0 && length >= ECAT_AOE_HEADER_SIZE) {
    uint8_t answer[ECAT_AOE_HEADER_SIZE + 12];
    // The AMS header is echoed so that the answer keeps the request's identification; then the
    // state flags turn it into a response, and the length field is set to the 12 bytes that
    // follow.
    std::memcpy(answer, body, ECAT_AOE_HEADER_SIZE);
    answer[18] = 0x05;
    answer[20] = 12;
    // An ADS read response in little endian: result 0, length 4, then the four data bytes.
    const uint8_t data[12] = {0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
    std::memcpy(answer + ECAT_AOE_HEADER_SIZE, data, sizeof data);
    EcatMailBoxAoEParseTelegram(aoe, answer, sizeof answer, 1);
  }
  if (EcatMailboxSoEGetNextCommand(soe, body, kSpace, &length, &flags) == 0 && length >= ECAT_SOE_HEADER_SIZE) {
    // The top three bits keep the drive number and the IDN is echoed, because the parser fails the
    // read when either differs from the request. The last two bytes are the data.
    const uint8_t answer[] = {static_cast<uint8_t>((body[0] & 0xE0u) | ECAT_SOE_READ_RESPONSE), body[1], body[2],
                              body[3], 9, 9};
    EcatMailBoxSoEParseTelegram(soe, answer, sizeof answer, 1);
  }
  if (period % 5 == 0) {
    // The IDN field carries the low byte of the period. With no receiver waiting the message goes
    // into the queue, where the oldest gives way, so unheard notifications cannot block the run.
    const uint8_t notification[] = {ECAT_SOE_NOTIFICATION, 0, static_cast<uint8_t>(period), 0, 1, 2};
    EcatMailBoxSoEParseTelegram(soe, notification, sizeof notification, 1);
  }
}

TEST(AoESoEConcurrency, ClientsReceiverAndMailboxThreadThenDestruction) {
  ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(kSize, kSize, {ECAT_MBX_TYPE_AOE, ECAT_MBX_TYPE_SOE}), Blocks());
  ASSERT_EQ(box.init, 0u);
  EcatMailboxSetState(box.mb, ECAT_MBX_STATE_READY);
  auto* aoe = static_cast<EcatMailboxAoE*>(box.mb->blocks[ECAT_MBX_BLOCK_AOE]);
  auto* soe = static_cast<EcatMailboxSoE*>(box.mb->blocks[ECAT_MBX_BLOCK_SOE]);
  ASSERT_NE(aoe, nullptr);
  ASSERT_NE(soe, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> aoeDone{0}, soeDone{0}, heard{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAoESoEClients; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kAoESoERounds; ++round) {
        AoERead a;
        SoERead s;
        // A refused command skips the round, which leaves the count below 180 and shows up in the
        // final expectations.
        if (EcatMailboxAoECommandAdd(aoe, &a.c) != ECAT_S_QUEUED) continue;
        const bool soeQueued = EcatMailboxSoECommandAdd(soe, &s.c) == ECAT_S_QUEUED;
        // Generous limits: the machine may be loaded.
        if (EcatSyncWaitEvent(a.event, 10'000'000'000ull) == 0 && a.result.load() == 0) ++aoeDone;
        if (soeQueued && EcatSyncWaitEvent(s.event, 10'000'000'000ull) == 0) ++soeDone;
        if (a.result.load() == kPending || (soeQueued && s.result.load() == kPending)) {
          // Not answered in time: everything ends before the records go.
          EcatMailboxAoEProcessTimeoutData(aoe, 1);
          EcatMailboxSoEProcessTimeoutData(soe, 1);
          stop = true;
          return;
        }
      }
    });
  }
  threads.emplace_back([&] {
    uint8_t drive = 0, flags = 0, data[2] = {};
    uint16_t idn = 0;
    uint32_t length = 2;
    std::atomic<uint32_t> result{kPending};
    EcatSyncEvent* event = EcatSyncCreateEvent();
    EcatSoECommand r{};
    r.operation = ECAT_SOE_OP_NOTIFICATION;
    r.u.receive.driveNumber = &drive;
    r.u.receive.elementFlags = &flags;
    r.u.receive.idn = &idn;
    r.u.receive.data = data;
    r.u.receive.length = &length;
    r.result = reinterpret_cast<uint32_t*>(&result);
    r.event = event;
    for (int i = 0; i < 10 && !stop.load(); ++i) {
      result = kPending;
      // With an event given, the code is ECAT_S_QUEUED whether a notification was already queued
      // or is still to come; the event reports both cases, so one wait covers them.
      const uint32_t code = EcatMailboxSoECommandAdd(soe, &r);
      if (code == ECAT_S_QUEUED && EcatSyncWaitEvent(event, 10'000'000'000ull) == 0) ++heard;
    }
    EcatSyncDestroyEvent(event);
  });
  std::thread mailbox([&] {
    // The period limit ends the thread even if the counts are never reached.
    for (int period = 0; !stop.load() && period < 200000; ++period) {
      MailboxPeriod(box, aoe, soe, period);
      if (aoeDone.load() + soeDone.load() == 2 * kAoESoEClients * kAoESoERounds && heard.load() == 10) break;
      std::this_thread::yield();
    }
  });
  // The clients are joined while the mailbox thread still runs, since nobody else answers them;
  // stop is set for it only afterwards.
  for (std::thread& t : threads) t.join();
  stop = true;
  mailbox.join();
  EXPECT_EQ(aoeDone.load(), kAoESoEClients * kAoESoERounds);
  EXPECT_EQ(soeDone.load(), kAoESoEClients * kAoESoERounds);
  EXPECT_EQ(heard.load(), 10);

  // Destruction fails what is still queued.
  AoERead left;
  // The mailbox thread has ended, so nothing can send or answer this command and its result can
  // come only from the destruction.
  ASSERT_EQ(EcatMailboxAoECommandAdd(aoe, &left.c), 7u);
  std::thread destroyer([&] {
    EcatMailBoxDestroy(box.mb);
  });
  destroyer.join();
  // Both pointers would otherwise still refer to the destroyed mailbox.
  box.mb = nullptr;
  box.slave->mailbox = nullptr;
  EXPECT_EQ(left.result.load(), 0x8041u);
}

}  // namespace
