/*
 * Drives a two-slave segment frame by frame, as a master would, and checks the mailbox handling of
 * its sync managers. Send fills SM0 of a slave, the segment hands the message to the registered
 * responder at the end of the frame, and ReadIn fetches the replies from SM1. Recorder marks its
 * echoes with an index byte and Greedy pushes replies past the limits. Working counters show
 * whether a mailbox took an access, and tests that start in Init rebuild the segment first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "sm_test_support.h"

namespace ecatsim {
namespace {

using namespace smtest;

constexpr uint16_t kOut = 0x1000, kIn = 0x1080, kSize = 128;

// Records every message; answers each with the given number of echoes.
class Recorder final : public MailboxResponder {
 public:
  // Each echo is one byte longer than the message, so the length byte is corrected. A 10-byte
  // message returns as 11 bytes with length 5 and the echo number at offset 10.
  void OnMessage(std::size_t slave, std::span<const uint8_t> message, MailboxReplies& replies) override {
    slaves.push_back(slave);
    messages.emplace_back(message.begin(), message.end());
    for (int i = 0; i < echoes; ++i) {
      Bytes reply(message.begin(), message.end());
      reply.push_back(static_cast<uint8_t>(i));
      reply[0] = static_cast<uint8_t>(reply.size() - 6);
      replies.Add(reply);
    }
  }
  int echoes = 1;
  std::vector<std::size_t> slaves;
  std::vector<Bytes> messages;
};

// A message of the given counter with a CoE type and a body of n bytes.
Bytes Message(uint8_t counter, std::size_t n, uint8_t fill = 0x5A) {
  Bytes m(6 + n, fill);
  m[0] = static_cast<uint8_t>(n);
  m[1] = 0;
  m[2] = m[3] = m[4] = 0;
  // The type sits in the low bits with the counter above it: counter 2 gives 0x23.
  m[5] = static_cast<uint8_t>(0x03 | (counter << 4));
  return m;
}

// Header fields of a reply as the master sees them.
uint8_t CounterOf(const Bytes& reply) { return (reply[5] >> 4) & 0x07; }

// Two slaves with a 128-byte mailbox each (SM0 out, SM1 in, as the SII
// says); the second one carries the responder under test.
class MailboxSlave : public ::testing::Test {
 protected:
  void SetUp() override { Build(kAlPreOp); }
  void Build(uint8_t initial) {
    std::array<SlaveDescription, 2> d{};
    for (auto& s : d) {
      s.siiImage = SiiWithMailbox(kOut, kSize, kIn, kSize);
      s.strictSmChecks = true;
      s.initialState = initial;
    }
    seg = Segment::Create(d);
    ASSERT_NE(seg, nullptr);
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_EQ(seg->Write(k, kRegStationAddress, std::vector<uint8_t>{static_cast<uint8_t>(k + 1), 0x10}), SimStatus::Ok);
    }
    // Slave 0 keeps the default responder, which the read mailbox test relies on.
    ASSERT_EQ(seg->SetMailboxResponder(1, &responder), SimStatus::Ok);
    Bytes config = SmConfig(kOut, kSize, kSmModeMailbox | kSmDirWrite);
    const Bytes in = SmConfig(kIn, kSize, kSmModeMailbox | kSmDirRead);
    config.insert(config.end(), in.begin(), in.end());
    // SM1's settings directly follow SM0's, so one broadcast configures both on both slaves; each
    // slave adds one to the working counter.
    EXPECT_EQ(Exchange(*seg, {kBwr, At(0, kRegSyncManager), config}).wkc, 2);
  }
  // Writes a whole message as the master does: its bytes, then the last byte.
  std::vector<uint16_t> Send(const Bytes& message, uint16_t station = 0x1002) {
    std::vector<uint16_t> wkc;
    // Both datagrams share a frame. The second touches 0x107F, the last byte of the mailbox, which
    // completes the buffer however short the message is.
    for (const Reply& r : Exchange(*seg, {{kFpwr, At(station, kOut), message}, {kFpwr, At(station, kOut + kSize - 1), {0}}})) {
      wkc.push_back(r.wkc);
    }
    return wkc;
  }
  // The 0xEE fill shows whether a slave wrote into the datagram.
  Reply ReadIn(uint16_t station = 0x1002) { return Exchange(*seg, {kFprd, At(station, kIn), Bytes(kSize, 0xEE)}); }
  void ToggleRepeat(uint16_t station = 0x1002) {
    // A repeat is requested by changing the bit, not by its value, so the current one is read and
    // flipped.
    const uint8_t activate = ReadByte(*seg, station - 0x1001u, SmAddress(1, 6));
    EXPECT_EQ(Exchange(*seg, {kFpwr, At(station, SmAddress(1, 6)), {static_cast<uint8_t>(activate ^ kSmRepeatRequest)}}).wkc, 1);
  }
  // Declared ahead of seg, so it is destroyed after the segment that points to it.
  Recorder responder;
  std::unique_ptr<Segment> seg;
};

TEST_F(MailboxSlave, WriteMailboxFillsOnItsLastByteAndThenRefuses) {
  const Bytes message = Message(1, 14);  // 20 bytes
  EXPECT_EQ(Exchange(*seg, {kFpwr, At(0x1002, kOut), message}).wkc, 1);
  EXPECT_TRUE(responder.messages.empty()) << "not complete before the last byte";
  EXPECT_EQ(ReadByte(*seg, 1, SmAddress(0, 5)) & kSmStatusMailboxFull, 0);

  // One frame carries the three datagrams. The message is taken at the frame's end, so the second
  // datagram still sees the full bit and the third is refused.
  const auto replies = Exchange(*seg, {{kFpwr, At(0x1002, kOut + kSize - 1), {0}},
                                       {kFprd, At(0x1002, SmAddress(0, 5)), {0}},
                                       {kFpwr, At(0x1002, kOut), Message(2, 14)}});
  EXPECT_EQ(replies[0].wkc, 1);
  EXPECT_EQ(replies[1].data[0] & kSmStatusMailboxFull, kSmStatusMailboxFull);
  EXPECT_EQ(replies[2].wkc, 0) << "a full mailbox takes no second write";
  ASSERT_EQ(responder.messages.size(), 1u);
  EXPECT_EQ(responder.messages[0], message) << "the message ends where its header says";
  EXPECT_EQ(responder.slaves[0], 1u);
  EXPECT_EQ(ReadByte(*seg, 1, SmAddress(0, 5)) & kSmStatusMailboxFull, 0) << "taken at the end of the frame";
}

TEST_F(MailboxSlave, ReadMailboxGivesEachReplyOnceThenRepeatsOnRequest) {
  // Nothing to read yet: no answer, the frame's data untouched.
  const Reply empty = ReadIn(0x1001);
  EXPECT_EQ(empty.wkc, 0);
  EXPECT_EQ(empty.data, Bytes(kSize, 0xEE));

  // The default responder answers with a mailbox error, unsupported protocol.
  EXPECT_EQ(Send(Message(1, 4), 0x1001), (std::vector<uint16_t>{1, 1}));
  Bytes expected(kSize, 0);
  // Length 4, address 0, then 0x10 for error type 0 with counter 1; the body is service 1 and
  // detail 2. The rest of the 128 bytes reads as zero.
  const Bytes error = {4, 0, 0, 0, 0, 0x10, 0x01, 0x00, 0x02, 0x00};
  std::copy(error.begin(), error.end(), expected.begin());
  const Reply first = ReadIn(0x1001);
  EXPECT_EQ(first.wkc, 1);
  EXPECT_EQ(first.data, expected);
  EXPECT_EQ(ReadIn(0x1001).wkc, 0) << "emptied by reading its last byte";

  // The acknowledge bit follows the request bit, so the first repeat sets it and the second clears
  // it.
  for (const uint8_t ack : {kSmRepeatAck, uint8_t{0}}) {
    ToggleRepeat(0x1001);
    EXPECT_EQ(ReadByte(*seg, 0, SmAddress(1, 7)) & kSmRepeatAck, ack);
    const Reply again = ReadIn(0x1001);
    EXPECT_EQ(again.wkc, 1);
    EXPECT_EQ(again.data, expected) << "the same reply with the same counter";
  }
}

TEST_F(MailboxSlave, SilentResponderTakesMessagesAndNeverAnswers) {
  ASSERT_EQ(seg->SetSlaveFault(1, SlaveFault::SilentMailbox, true), SimStatus::Ok);
  EXPECT_EQ(Send(Message(1, 4)), (std::vector<uint16_t>{1, 1}));
  EXPECT_EQ(Send(Message(2, 4)), (std::vector<uint16_t>{1, 1})) << "the first one was taken";
  EXPECT_TRUE(responder.messages.empty());
  EXPECT_EQ(ReadIn().wkc, 0);
  ASSERT_EQ(seg->SetSlaveFault(1, SlaveFault::SilentMailbox, false), SimStatus::Ok);
  Send(Message(3, 4));
  EXPECT_EQ(responder.messages.size(), 1u);
  EXPECT_EQ(ReadIn().wkc, 1);
}

TEST_F(MailboxSlave, RepeatPutsTheLostReplyBeforeANewerOne) {
  responder.echoes = 2;
  Send(Message(1, 4));
  const Reply a = ReadIn();
  ASSERT_EQ(a.wkc, 1);
  EXPECT_EQ(a.data[10], 0);
  EXPECT_EQ(CounterOf(a.data), 1);
  // The second reply moved in behind it; the master lost the first answer.
  EXPECT_NE(ReadByte(*seg, 1, SmAddress(1, 5)) & kSmStatusMailboxFull, 0);
  // The second reply already sits in SM1. The repeated one must go ahead of it, and the second
  // then follows with its own counter of 2.
  ToggleRepeat();
  EXPECT_EQ(ReadIn().data, a.data);
  const Reply b = ReadIn();
  ASSERT_EQ(b.wkc, 1);
  EXPECT_EQ(b.data[10], 1);
  EXPECT_EQ(CounterOf(b.data), 2);
  EXPECT_EQ(ReadIn().wkc, 0);
}

TEST_F(MailboxSlave, NewMessagesWaitWhileRepliesQueue) {
  // Reply 1 goes straight into the read mailbox, reply 2 into the queue;
  // message 3 then stays in the write mailbox, so message 4 is refused.
  for (uint8_t c = 1; c <= 3; ++c) EXPECT_EQ(Send(Message(c, 2, c)), (std::vector<uint16_t>{1, 1}));
  EXPECT_EQ(responder.messages.size(), 2u);
  EXPECT_EQ(Send(Message(4, 2, 4)), (std::vector<uint16_t>{0, 0}));
  // Draining the replies lets message 3 in; message 4 never arrived.
  std::vector<uint8_t> fills, counters;
  // Reading reply 1 moves reply 2 up, which clears the way for message 3; a fill of 4 would show
  // that the refused message got through.
  for (Reply r = ReadIn(); r.wkc == 1; r = ReadIn()) {
    fills.push_back(r.data[6]);
    counters.push_back(CounterOf(r.data));
  }
  EXPECT_EQ(fills, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(counters, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(responder.messages.size(), 3u);
}

TEST_F(MailboxSlave, RepeatedWriteCounterIsHandledOnce) {
  responder.echoes = 0;
  // Counter 0 is never taken for a repeat.
  const std::vector<std::pair<uint8_t, std::size_t>> sequence = {{1, 1}, {1, 1}, {2, 2}, {0, 3}, {0, 4}, {2, 5}, {3, 6}};
  for (const auto& [counter, calls] : sequence) {
    SCOPED_TRACE(counter);
    Send(Message(counter, 2));
    EXPECT_EQ(responder.messages.size(), calls);
  }
}

TEST_F(MailboxSlave, InitHoldsMessagesAndRestartsTheCounters) {
  // The sync managers accept writes in Init already; the message waits in SM0 until the change to
  // PreOp hands it over.
  Build(kAlInit);
  Send(Message(1, 2));
  EXPECT_TRUE(responder.messages.empty()) << "no mailbox service in Init";
  EXPECT_EQ(Exchange(*seg, {kFpwr, At(0x1002, kRegAlControl), {kAlPreOp}}).wkc, 1);
  EXPECT_EQ(responder.messages.size(), 1u);
  EXPECT_EQ(CounterOf(ReadIn().data), 1);

  // Without the restart, counter 1 would look like a repeat of the message handled before, and the
  // reply would carry 2.
  Exchange(*seg, {kFpwr, At(0x1002, kRegAlControl), {kAlInit}});
  Exchange(*seg, {kFpwr, At(0x1002, kRegAlControl), {kAlPreOp}});
  Send(Message(1, 2));
  EXPECT_EQ(responder.messages.size(), 2u) << "counter 1 is new again after Init";
  EXPECT_EQ(CounterOf(ReadIn().data), 1);
}

TEST_F(MailboxSlave, DisablingTheSyncManagerEmptiesIt) {
  // Init leaves the message in SM0, so there is something to empty.
  Build(kAlInit);
  Send(Message(1, 2));
  ASSERT_NE(ReadByte(*seg, 1, SmAddress(0, 5)) & kSmStatusMailboxFull, 0);
  EXPECT_EQ(Exchange(*seg, {kFpwr, At(0x1002, SmAddress(0, 6)), {0}}).wkc, 1);
  EXPECT_EQ(ReadByte(*seg, 1, SmAddress(0, 5)), 0);
  EXPECT_EQ(Exchange(*seg, {kFpwr, At(0x1002, SmAddress(0, 6)), {kSmEnable}}).wkc, 1);
  EXPECT_EQ(Send(Message(2, 2)), (std::vector<uint16_t>{1, 1}));
}

TEST_F(MailboxSlave, MailboxStateBitThroughAnFmmu) {
  // Logical bit 3 of byte 0x20000 mirrors 0x080D bit 3 (read mailbox full).
  const Bytes fmmu = {0x00, 0x00, 0x02, 0x00, 1, 0, 3, 3, 0x0D, 0x08, 3, 1, 1, 0, 0, 0};
  ASSERT_EQ(Exchange(*seg, {kFpwr, At(0x1002, kRegFmmu), fmmu}).wkc, 1);
  // 0xF7 has the bits set except bit 3, so a result of 0xFF proves that the mapping sets that bit
  // and leaves the others alone.
  auto state = [&] { return Exchange(*seg, {kLrd, 0x20000, {0xF7}}); };
  EXPECT_EQ(state().data[0], 0xF7);
  Send(Message(1, 2));
  const Reply full = state();
  EXPECT_EQ(full.wkc, 1);
  EXPECT_EQ(full.data[0], 0xFF);
  ReadIn();
  EXPECT_EQ(state().data[0], 0xF7);
}

// A responder that tries replies the slave cannot take.
class Greedy final : public MailboxResponder {
 public:
  void OnMessage(std::size_t, std::span<const uint8_t> message, MailboxReplies& replies) override {
    // An empty reply and one of 8193 bytes are refused without using up a place in the queue.
    results.push_back(replies.Add({}));
    results.push_back(replies.Add(Bytes(8 * 1024 + 1, 0)));
    for (std::size_t i = 0; i < MailboxReplies::kDepth + 1; ++i) results.push_back(replies.Add(message));
    count = replies.Count();
  }
  std::vector<bool> results;
  std::size_t count = 0;
};

TEST_F(MailboxSlave, RepliesPastTheQueueOrTheMemoryAreRefused) {
  Greedy greedy;
  ASSERT_EQ(seg->SetMailboxResponder(1, &greedy), SimStatus::Ok);
  Send(Message(1, 2));
  // Two refusals, then four accepted replies and a fifth refused: kDepth is 4.
  EXPECT_EQ(greedy.results, (std::vector<bool>{false, false, true, true, true, true, false}));
  EXPECT_EQ(greedy.count, MailboxReplies::kDepth);
  std::size_t read = 0;
  while (ReadIn().wkc == 1) ++read;
  EXPECT_EQ(read, MailboxReplies::kDepth);
  EXPECT_EQ(seg->SetMailboxResponder(2, &greedy), SimStatus::NoSuchSlave);
}

}  // namespace
}  // namespace ecatsim
