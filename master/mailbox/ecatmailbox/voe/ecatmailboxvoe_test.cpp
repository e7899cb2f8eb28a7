// The VoE block against the mailbox engine without a bus: queue refusals and
// limits, the bodies written, completions and received messages through the
// callback, time-outs, and the master's hooks.
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/voe/ecatmailboxvoe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

using ecat_mailbox_test::Heard;
using ecat_mailbox_test::Listen;
using ecat_mailbox_test::Pattern;
using ecat_mailbox_test::VoESet;
using ecat_mailbox_test::gHeard;
using ecat_mailbox_test::kSize;
using ecat_mailbox_test::Box;
using Bytes = std::vector<uint8_t>;

// VoEBox gives SM-out kSize bytes by default, and the mailbox and VoE headers take 12 of them. A
// box built with another size has another limit, so this constant fits only boxes of the default
// size.
constexpr uint16_t kLargest = kSize - ECAT_VOE_OVERHEAD;

// Data of a header-only write still point somewhere: null is refused.
const uint8_t* NonNull(const Bytes& data) {
  // An empty vector's data() may be null, and the block refuses null even for length 0. The byte
  // is static so that the returned pointer stays valid after this function ends.
  static const uint8_t none = 0;
  return data.empty() ? &none : data.data();
}

// A Box holding the VoE block, already in the state in which writes are accepted. No callback is
// set, so a test that expects result 7 or records in gHeard has to set Listen first.
struct VoEBox : Box {
  explicit VoEBox(uint16_t size = kSize) : Box(ecat_mailbox_test::Desc(size, size, {15}), VoESet()) {
    // gHeard is shared by all boxes, so records of an earlier box would spoil the counts. Building
    // a second box inside a test therefore also drops what the first one heard.
    gHeard.clear();
    // Deadlines are taken from this virtual clock, in nanoseconds. Each box restarts it at 5 s,
    // and Later moves it on, so the time-out tests do not depend on real time.
    ecat_mailbox_test::gVirtualNs = 5'000'000'000ull;
    EcatMailboxSetState(mb, ECAT_MBX_STATE_READY);
  }
  // The cast is unchecked: it holds because VoESet puts the VoE block into this slot.
  EcatMailboxVoE* Voe() { return static_cast<EcatMailboxVoE*>(mb->blocks[ECAT_MBX_BLOCK_VOE]); }
  // Queues through the master's hook, which takes the mailbox lock itself. Vendor id 2 and type
  // 0x1234 are fixed here, and the tests that compare with VoeBody(2, 0x1234, ...) rely on them.
  // The result is 7 with a callback set and 0 without.
  uint32_t Add(const Bytes& data, uint32_t user = 0, uint32_t timeoutMs = 0) {
    return EcatMailboxVoEAddWriteDataOf(mb, 0x00000002u, 0x1234u, user, static_cast<uint16_t>(data.size()),
                                        NonNull(data), timeoutMs);
  }
  // One mailbox cycle's write: the VoE body (empty when none); the write
  // datagram returns when asked.
  Bytes Sent(bool returned = true) {
    const auto commands = Next();
    bool wrote = false;
    // The mailbox write is recognised by the identity of its command, so a cycle that yields only
    // other commands counts as nothing sent.
    for (EcatCommand* c : commands) wrote = wrote || c == mb->writes.items[0].command;
    if (!wrote) return {};
    // The header's first two bytes hold the body length, low byte first, without the header
    // itself. Three data bytes give 6 + 3 = 9, so the body is bytes 6 to 14 of the buffer.
    const uint16_t length = static_cast<uint16_t>(mb->writeBuffer[0] | mb->writeBuffer[1] << 8);
    Bytes body(mb->writeBuffer + ECAT_MBX_HEADER_SIZE, mb->writeBuffer + ECAT_MBX_HEADER_SIZE + length);
    // The return completes the head entry and runs the callback before Sent ends. With returned
    // false the entry stays at the head, marked as sent, until a later ReturnWrites or a time-out.
    if (returned) ReturnWrites();
    return body;
  }
  // Moves the clock only; nothing expires until EcatMailboxProcessTimeouts is called.
  void Later(uint32_t ms) { ecat_mailbox_test::gVirtualNs += ms * 1'000'000ull; }
};

// A received VoE message: mailbox header with the given length field, then
// vendor id, vendor type and data.
Bytes Received(uint32_t vendorId, uint16_t vendorType, const Bytes& data) {
  Bytes body = ecat_mailbox_test::VoeBody(vendorId, vendorType, data);
  // The length field counts the body alone: one data byte gives 7 in a message of 13 bytes. Tests
  // that need a wrong length or a counter patch these bytes afterwards.
  const uint8_t head[] = {static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8), 0, 0, 0,
                          ECAT_MBX_TYPE_VOE};
  // Sized once: growing a 6-byte vector trips g++ 12's bounds warning at -O2.
  Bytes m(sizeof head + body.size());
  std::copy(std::begin(head), std::end(head), m.begin());
  std::copy(body.begin(), body.end(), m.begin() + sizeof head);
  return m;
}

// Each case changes one condition of an otherwise acceptable write, and checks both the result and
// that a refused write leaves nothing in the ring.
TEST(VoEQueue, RefusalsAndLimits) {
  struct Case {
    const char* text;
    bool callback;
    uint8_t state;
    bool bootstrap;
    std::size_t length;
    bool nullData;
    uint32_t expected;
  };
  const Case cases[] = {
      {"largest message: SM-out less both headers", true, ECAT_MBX_STATE_READY, false, kLargest, false, 7},
      {"one byte more would not fit SM-out", true, ECAT_MBX_STATE_READY, false, kLargest + 1u, false, 0x8002},
      {"SM-out size itself", true, ECAT_MBX_STATE_READY, false, kSize, false, 0x8002},
      {"header only", true, ECAT_MBX_STATE_READY, false, 0, false, 7},
      {"without callback: nothing to report", false, ECAT_MBX_STATE_READY, false, 10, false, 0},
      {"null data", true, ECAT_MBX_STATE_READY, false, 4, true, 0x8002},
      {"init commands running", true, ECAT_MBX_STATE_INITCMDS, false, 4, false, 0x801B},
      {"mailbox off", true, ECAT_MBX_STATE_OFF, false, 4, false, 0x801B},
      {"bootstrap", true, ECAT_MBX_STATE_READY, true, 4, false, 0x801B},
  };
  for (const Case& c : cases) {
    VoEBox box;
    ASSERT_EQ(box.init, 0u);
    EcatMailboxVoESetHandlerOf(box.mb, c.callback ? Listen : nullptr);
    // Set after construction, because the VoEBox constructor has already made the mailbox ready.
    box.mb->state = c.state;
    box.mb->bootstrap = c.bootstrap ? 1 : 0;
    const Bytes data = Pattern(c.length);
    // The length is passed apart from the pointer, so the null case still claims 4 bytes and is
    // refused for its pointer, not its size.
    const uint32_t r = EcatMailboxVoEAddWriteDataOf(box.mb, 1, 2, 3, static_cast<uint16_t>(c.length),
                                                    c.nullData ? nullptr : NonNull(data), 0);
    EXPECT_EQ(r, c.expected) << c.text;
    const bool queued = r == 0 || r == 7;
    EXPECT_EQ(EcatMailboxVoEGetPriority(box.Voe()), queued ? 254u : 255u) << c.text;
  }
}

TEST(VoEQueue, FifteenFitTheSixteenthIsRefusedUntilOneCompletes) {
  VoEBox box;
  EcatMailboxVoESetHandlerOf(box.mb, Listen);
  // One of the 16 entries stays free so that a full ring differs from an empty one, which leaves
  // 15 to fill, with users 0 to 14.
  for (uint32_t i = 0; i < ECAT_VOE_RING - 1; ++i) ASSERT_EQ(box.Add(Pattern(4), i), 7u) << i;
  EXPECT_EQ(box.Add(Pattern(4)), 0x8001u);
  // Sending and returning the head frees one entry. The completion must carry user 0, the oldest,
  // and the next Add then succeeds.
  EXPECT_FALSE(box.Sent().empty());
  ASSERT_EQ(gHeard.size(), 1u);
  EXPECT_EQ(gHeard[0].user, 0u);
  EXPECT_EQ(box.Add(Pattern(4), 99), 7u);
}

TEST(VoEExchange, BodiesInOrderAndCompletionsCarryTheEntry) {
  VoEBox box;
  EcatMailboxVoESetHandlerOf(box.mb, Listen);
  Bytes first = Pattern(kLargest, 7);
  const Bytes expectFirst = first;
  ASSERT_EQ(box.Add(first, 0xAA), 7u);
  // The caller's buffer is free once queued: the copy goes out.
  std::fill(first.begin(), first.end(), 0);
  // A write without data is valid: its body is just the 6 bytes of vendor id and type.
  ASSERT_EQ(box.Add({}, 0xBB), 7u);
  EXPECT_EQ(box.Sent(), ecat_mailbox_test::VoeBody(2, 0x1234, expectFirst));
  ASSERT_EQ(gHeard.size(), 1u);
  // 0x1001 is the fixed address of the box's slave, the same number as the 4097 in the trace
  // lines.
  EXPECT_EQ(gHeard[0].fixedAddress, 0x1001u);
  EXPECT_EQ(gHeard[0].vendorId, 2u);
  EXPECT_EQ(gHeard[0].vendorType, 0x1234u);
  EXPECT_EQ(gHeard[0].user, 0xAAu);
  EXPECT_EQ(gHeard[0].direction, ECAT_VOE_DIRECTION_WRITTEN);
  EXPECT_EQ(gHeard[0].data, expectFirst);
  EXPECT_EQ(gHeard[0].result, 0u);
  EXPECT_EQ(box.Sent(), ecat_mailbox_test::VoeBody(2, 0x1234, {}));
  ASSERT_EQ(gHeard.size(), 2u);
  EXPECT_EQ(gHeard[1].user, 0xBBu);
  EXPECT_EQ(EcatMailboxVoEGetPriority(box.Voe()), 255u);
  EXPECT_TRUE(box.Sent().empty());
}

TEST(VoEExchange, WithoutCallbackWritesCompleteSilently) {
  VoEBox box;
  ASSERT_EQ(box.Add(Pattern(3)), 0u);
  EXPECT_EQ(box.Sent(), ecat_mailbox_test::VoeBody(2, 0x1234, Pattern(3)));
  // The entry leaves the ring even though nobody is told, or the head would block later writes.
  EXPECT_EQ(EcatMailboxVoEGetPriority(box.Voe()), 255u);
  EXPECT_TRUE(gHeard.empty());
}

TEST(VoEExchange, ABodyThatDoesNotFitTheSpaceCompletesWithAnError) {
  VoEBox box;
  EcatMailboxVoESetHandlerOf(box.mb, Listen);
  ASSERT_EQ(box.Add(Pattern(20), 5), 7u);
  uint8_t body[64] = {};
  uint16_t length = 0;
  uint8_t flags = 0;
  // The block is called directly here, so the test takes the lock that the engine otherwise holds
  // around block operations.
  EcatMasterLockEnter(box.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  // The body needs 6 + 20 = 26 bytes and gets 25. The head completes inside this very call, so an
  // oversized entry cannot hold up the ones behind it.
  EXPECT_EQ(EcatMailboxVoEGetNextCommand(box.Voe(), body, 25, &length, &flags), 0x8002u);
  EcatMasterLockLeave(box.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(gHeard.size(), 1u);
  EXPECT_EQ(gHeard[0].result, 0x8002u);
  EXPECT_EQ(EcatMailboxVoEGetPriority(box.Voe()), 255u);
}

TEST(VoEReceive, MessagesReachTheCallbackOnlyWithData) {
  struct Case {
    const char* text;
    Bytes message;
    bool callback;
    bool heard;
    Bytes data;
    bool sizeLine;
  };
  Bytes headerOnly = Received(0x0A0B0C0D, 7, {});
  // Four data bytes make a length field of 10 and a message of 16 bytes. The field is then raised
  // to 40, which must be refused rather than read past the end.
  Bytes overlong = Received(1, 7, Pattern(4));
  overlong[0] = 40;  // claims more than came
  // The nine-byte case keeps a length field of 6 but brings only 3 bytes of the VoE header, so the
  // bytes that really came must be checked as well as the field.
  const Case cases[] = {
      {"one data byte", Received(0x0A0B0C0D, 7, {0x55}), true, true, {0x55}, false},
      {"largest", Received(0x0A0B0C0D, 7, Pattern(kLargest)), true, true, Pattern(kLargest), false},
      {"VoE header only", headerOnly, true, false, {}, true},
      {"shorter than the VoE header", Bytes(headerOnly.begin(), headerOnly.begin() + 9), true, false, {}, true},
      {"length field beyond the message", overlong, true, false, {}, true},
      {"no callback: dropped quietly", Received(1, 7, {0x55}), false, false, {}, false},
  };
  for (const Case& c : cases) {
    VoEBox box;
    EcatMailboxVoESetHandlerOf(box.mb, c.callback ? Listen : nullptr);
    // Discards the lines written during set-up, so that the last line read below comes from this
    // message.
    box.Trace();
    EcatMasterLockEnter(box.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    const uint32_t r = EcatMailBoxVoEParseTelegram(box.Voe(), c.message.data(),
                                                   static_cast<uint16_t>(c.message.size()), ECAT_MBX_PARSE_READ);
    EcatMasterLockLeave(box.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    EXPECT_EQ(r, c.sizeLine ? 0x8002u : 0u) << c.text;
    ASSERT_EQ(gHeard.size(), c.heard ? 1u : 0u) << c.text;
    if (c.heard) {
      EXPECT_EQ(gHeard[0].direction, ECAT_VOE_DIRECTION_RECEIVED) << c.text;
      EXPECT_EQ(gHeard[0].vendorId, 0x0A0B0C0Du) << c.text;
      // For a received message the callback's result argument carries the vendor id, not an error
      // code.
      EXPECT_EQ(gHeard[0].result, 0x0A0B0C0Du) << c.text;
      EXPECT_EQ(gHeard[0].vendorType, 7u) << c.text;
      EXPECT_EQ(gHeard[0].user, 0u) << c.text;
      EXPECT_EQ(gHeard[0].data, c.data) << c.text;
    }
    const auto lines = box.Trace();
    const bool line = !lines.empty() && lines.back().find("VoE: Wrong data size. Slave 4097(fix address)") !=
                                            std::string::npos;
    EXPECT_EQ(line, c.sizeLine) << c.text;
  }
}

TEST(VoEReceive, AnAnswerThroughTheEngineReachesTheCallback) {
  VoEBox box;
  EcatMailboxVoESetHandlerOf(box.mb, Listen);
  // A mailbox read goes out only on request, and Next has to issue it before Answer can fill it.
  box.mb->readRequest = 1;
  box.Next();
  Bytes m = Received(0x0A0B0C0D, 9, Pattern(5));
  // The counter shares this byte with the mailbox type, so it is ORed in to keep the type.
  m[5] |= 1 << 4;  // counter 1
  box.Answer(m);
  ASSERT_EQ(gHeard.size(), 1u);
  EXPECT_EQ(gHeard[0].data, Pattern(5));
}

TEST(VoETimeouts, HeadExpiresNextRestartsForcedEmptiesAll) {
  struct Case {
    const char* text;
    uint32_t firstTimeoutMs;
    uint32_t waitMs;
    bool force;
    std::size_t completed;
    const char* line;
  };
  // The pairs 49/50 and 999/1000 pin the limit: an entry expires as soon as the clock reaches its
  // deadline. The forced case waits 0 ms, which shows that force ignores deadlines.
  const Case cases[] = {
      {"before the deadline nothing", 50, 49, false, 0, nullptr},
      {"head's deadline passed", 50, 50, false, 1, "Remove timeout VoE data. Slave 4097(fix address)"},
      {"zero means 1000 ms", 0, 999, false, 0, nullptr},
      {"zero means 1000 ms, then expires", 0, 1000, false, 1, "Remove timeout VoE data. Slave 4097(fix address)"},
      {"forced: every entry", 5000, 0, true, 3, "Forced remove VoE data: Slave 4097(fix address)"},
  };
  for (const Case& c : cases) {
    VoEBox box;
    EcatMailboxVoESetHandlerOf(box.mb, Listen);
    ASSERT_EQ(box.Add(Pattern(2), 1, c.firstTimeoutMs), 7u);
    // After a wait of 50 ms these two have been queued longer than their own 30 ms, yet only the
    // head may complete, since the next entry's time restarts then.
    ASSERT_EQ(box.Add(Pattern(2), 2, 30), 7u);
    ASSERT_EQ(box.Add(Pattern(2), 3, 30), 7u);
    box.Trace();
    box.Later(c.waitMs);
    EcatMailboxProcessTimeouts(box.mb, c.force ? 1 : 0);
    ASSERT_EQ(gHeard.size(), c.completed) << c.text;
    for (const Heard& h : gHeard) {
      EXPECT_EQ(h.result, 0x8018u) << c.text;
      EXPECT_EQ(h.direction, ECAT_VOE_DIRECTION_WRITTEN) << c.text;
    }
    const auto lines = box.Trace();
    // One trace line is due per completed entry. This check also keeps the loop below from using
    // the null line of the cases in which nothing completes.
    ASSERT_EQ(lines.size(), c.completed) << c.text;
    for (const auto& l : lines) EXPECT_NE(l.find(c.line), std::string::npos) << c.text << ": " << l;
  }
  // The next head's time starts when it becomes the head, not when queued.
  VoEBox box;
  EcatMailboxVoESetHandlerOf(box.mb, Listen);
  ASSERT_EQ(box.Add(Pattern(2), 1, 50), 7u);
  ASSERT_EQ(box.Add(Pattern(2), 2, 30), 7u);
  box.Later(50);
  EcatMailboxProcessTimeouts(box.mb, 0);
  ASSERT_EQ(gHeard.size(), 1u);
  // The second entry became head at 50 ms, so its 30 ms end at 80. At 79 it must still be queued,
  // and one more millisecond completes it.
  box.Later(29);
  EcatMailboxProcessTimeouts(box.mb, 0);
  EXPECT_EQ(gHeard.size(), 1u);
  box.Later(1);
  EcatMailboxProcessTimeouts(box.mb, 0);
  EXPECT_EQ(gHeard.size(), 2u);
}

// A returned write may complete only a head that was itself sent. Otherwise the late return of the
// first write would report the second as done before it had gone out.
TEST(VoETimeouts, AWriteReturningAfterItsEntryExpiredLeavesTheNextQueued) {
  VoEBox box;
  EcatMailboxVoESetHandlerOf(box.mb, Listen);
  ASSERT_EQ(box.Add(Pattern(2), 1, 10), 7u);
  // The write goes out but its return is held back, which leaves the first entry sent and waiting.
  ASSERT_FALSE(box.Sent(false).empty());
  ASSERT_EQ(box.Add(Pattern(2), 2, 500), 7u);
  box.Later(10);
  EcatMailboxProcessTimeouts(box.mb, 0);
  ASSERT_EQ(gHeard.size(), 1u);
  EXPECT_EQ(gHeard[0].result, 0x8018u);
  // The first write returns now, when the unsent second entry is already the head.
  box.ReturnWrites();
  EXPECT_EQ(gHeard.size(), 1u);
  EXPECT_EQ(EcatMailboxVoEGetPriority(box.Voe()), 254u);
  EXPECT_EQ(box.Sent(), ecat_mailbox_test::VoeBody(2, 0x1234, Pattern(2)));
  ASSERT_EQ(gHeard.size(), 2u);
  EXPECT_EQ(gHeard[1].user, 2u);
  EXPECT_EQ(gHeard[1].result, 0u);
}

TEST(VoEHooks, TheSlaveReachesOnlyARealVoEBlock) {
  struct Case {
    const char* text;
    EcatMailboxBlockSet set;
    std::vector<uint32_t> protocols;
    uint32_t handler, write;
  };
  EcatMailboxBlockSet testBlock{};
  // Another block's table in the VoE slot: the hooks must answer 0x8150 instead of treating that
  // block's memory as an EcatMailboxVoE.
  testBlock.blocks[ECAT_MBX_BLOCK_VOE] = ecat_mailbox_test::TestBlockOps();
  const Case cases[] = {
      {"VoE block", VoESet(), {15}, 0, 7},
      {"VoE not in the protocol list", VoESet(), {3}, 0x8150, 0x8150},
      {"another block in the VoE slot", testBlock, {15}, 0x8150, 0x8150},
  };
  for (const Case& c : cases) {
    // A plain Box, because the block set and protocol list vary by case. The mailbox therefore has
    // to be made ready here.
    Box box(ecat_mailbox_test::Desc(kSize, kSize, c.protocols), c.set);
    EcatMailboxSetState(box.mb, ECAT_MBX_STATE_READY);
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(EcatSlaveMailboxVoESetCallBackHandler(box.slave, Listen), c.handler) << c.text;
    EXPECT_EQ(EcatSlaveMailboxVoEAddWriteData(box.slave, 2, 1, 0, sizeof data, data, 0), c.write) << c.text;
  }
  EXPECT_EQ(EcatMailboxVoESetHandlerOf(nullptr, Listen), 0x8015u);
  // The null mailbox is reported ahead of the null data, which alone would give 0x8002.
  EXPECT_EQ(EcatMailboxVoEAddWriteDataOf(nullptr, 0, 0, 0, 0, nullptr, 0), 0x8015u);
}

TEST(VoEHooks, TheMasterFindsTheSlaveByItsFixedAddress) {
  struct Case {
    const char* text;
    bool configured, started;
    uint16_t address;
    uint32_t handler, write;
  };
  // With the thread stopped and no slave at the address, a write gives 0x800A, so the address is
  // looked up before the thread's state counts. Setting the callback does not need the thread.
  const Case cases[] = {
      {"configured and running", true, true, 0x1001, 0, 7},
      {"no slave at the address", true, true, 0x1002, 0x800A, 0x800A},
      {"RT thread not running: only writes refused", true, false, 0x1001, 0, 0x8017},
      {"RT thread not running, no slave at the address", true, false, 0x1002, 0x800A, 0x800A},
      {"not configured", false, true, 0x1001, 0x8007, 0x8007},
  };
  for (const Case& c : cases) {
    VoEBox box;
    // The master's list with the box's slave, for the call only (the box
    // owns the slave).
    EcatSlave* list[1] = {box.slave};
    box.master->slaves = list;
    box.master->slaveCount = 1;
    box.master->configFlags = c.configured ? ECAT_MASTER_CFG_CONFIGURED : 0;
    // Only the flag is set; no thread runs, and Sent below drives the cycle by hand.
    box.master->rtThread.started = c.started ? 1 : 0;
    const uint8_t data[3] = {7, 8, 9};
    EXPECT_EQ(EcatMasterSlaveVoESetCallBackHandler(box.master, c.address, Listen), c.handler) << c.text;
    EXPECT_EQ(EcatMasterSlaveVoEAddWriteData(box.master, c.address, 5, 6, 0x77, data, sizeof data, 0), c.write)
        << c.text;
    // Undone before the continue below, so in every case: list is local to this pass and is gone
    // before the box is destroyed, and the slave in it belongs to the box.
    box.master->rtThread.started = 0;
    box.master->slaves = nullptr;
    box.master->slaveCount = 0;
    if (c.write != 7) continue;
    EXPECT_EQ(box.Sent(), ecat_mailbox_test::VoeBody(5, 6, {7, 8, 9})) << c.text;
    ASSERT_EQ(gHeard.size(), 1u) << c.text;
    EXPECT_EQ(gHeard[0].user, 0x77u) << c.text;
  }
  EXPECT_EQ(EcatMasterSlaveVoESetCallBackHandler(nullptr, 1, Listen), 0x8015u);
  EXPECT_EQ(EcatMasterSlaveVoEAddWriteData(nullptr, 1, 0, 0, 0, nullptr, 0, 0), 0x8015u);
}

}  // namespace
