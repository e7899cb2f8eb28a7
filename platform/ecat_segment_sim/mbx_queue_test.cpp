// The slave's outgoing queue behind the replies, station addresses, the
// mailbox fault rules, and what the servers make of bad input.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mbx_test_support.h"

namespace ecatsim {
namespace {

using namespace mbxtest;

// Checks what happens around the protocol servers: the order and counters of queued messages,
// refusals when the queue or SM1 is too small, station addresses, injected faults and malformed
// requests. TwoSlaves describes the slaves, and a Bench on top carries messages to SM0 and from
// SM1. Posts from a server wait in the slave's outbox until the simulation advances or the
// master's access lets them move to SM1, and the counters read through StatsOf and
// Server().Counters() show what became of them. The fault and bad input tests are tables whose
// cases say what the master must then see.
constexpr uint16_t kSmSize = 128;
const std::array<uint8_t, 4> kSlaveIp = {192, 168, 1, 20};

// Slave 0 serves every protocol; slave 1 CoE alone.
Description TwoSlaves(uint16_t queueDepth = 16, uint16_t outSize = kSmSize, uint16_t inSize = kSmSize) {
  DescriptionBuilder b;
  b.Slave("All").Mailbox({0x1000, outSize}, {0x1200, inSize},
                         kMailboxCoE | kMailboxFoE | kMailboxSoE | kMailboxEoE | kMailboxAoE | kMailboxVoE);
  b.MailboxQueue(queueDepth).EoeHost(kSlaveIp, {255, 255, 255, 0});
  b.Object(0x2000, kObjectVar).ObjectEntry(0, kDtUint32, 32, kAccessReadWrite, {1, 2, 3, 4});
  // A hundred extra objects make the object list at least 202 bytes of 16-bit indexes, too long
  // for one 128-byte SM1, so the SDO-information case gets more than one fragment.
  for (uint16_t i = 0; i < 100; ++i) b.Object(static_cast<uint16_t>(0x3000 + i), kObjectVar).ObjectEntry(0, kDtUint8, 8, kAccessRead);
  b.Slave("CoE only").Mailbox({0x1000, kSmSize}, {0x1080, kSmSize}, kMailboxCoE);
  Description d;
  DescriptionError e;
  EXPECT_EQ(b.Build(&d, &e), SimStatus::Ok) << e.message;
  return d;
}

// Returns a snapshot, so a test can take one before an action and compare it with a later one.
MailboxStats StatsOf(Bench& bench, std::size_t slave = 0) {
  MailboxStats s;
  EXPECT_EQ(bench.Seg().MailboxCounters(slave, &s), SimStatus::Ok);
  return s;
}

TEST(MailboxQueue, UnsolicitedMessagesFollowTheRepliesInOrderWithCounters1To7) {
  Bench bench(TwoSlaves());
  MailboxServer& server = bench.Server();
  // Emergencies and notifications alternate; a request comes once the first
  // one sits in SM1, and its reply goes ahead of the rest.
  for (uint8_t i = 0; i < 9; ++i) {
    // Even numbers become emergencies and odd ones notifications. The number i also travels in the
    // data, which is how the reading loop rebuilds the order.
    if (i % 2 == 0) {
      ASSERT_TRUE(server.Coe()->PostEmergency(static_cast<uint16_t>(0x8100 + i), 0x11, {i, 0, 0, 0, 0}));
    } else {
      ASSERT_TRUE(server.Soe()->PostNotification(0, static_cast<uint16_t>(0x0100 + i), 0x40, Bytes{i, 0}));
    }
  }
  bench.Advance(1);  // the application runs
  std::vector<Bytes> seen;
  ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeCoE, CoeSdo(0x40, 0x2000, 0))), 1);
  seen = bench.Drain();
  ASSERT_EQ(seen.size(), 10u);
  std::vector<uint8_t> counters;
  std::vector<std::string> order;
  for (const Bytes& m : seen) {
    // Collected in reading order: the reply takes 2 although it was requested after all nine
    // posts, and the count goes from 7 back to 1, leaving out 0.
    counters.push_back(CounterOf(m));
    const Bytes b = BodyOf(m);
    if (TypeOf(m) == kMbxTypeSoE) {
      EXPECT_EQ(b[0], 0x05) << "notification";
      order.push_back("N" + std::to_string(b[4]));
    } else if ((Le16(b, 0) >> 12) == 1) {
      EXPECT_EQ(Le16(b, 2), 0x8100 + b[5]);
      order.push_back("E" + std::to_string(b[5]));
    } else {
      order.push_back("reply");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"E0", "reply", "N1", "E2", "N3", "E4", "N5", "E6", "N7", "E8"}));
  EXPECT_EQ(counters, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 1, 2, 3}));
}

TEST(MailboxQueue, RepeatPresentsALostUnsolicitedMessageAgainWithItsCounter) {
  Bench bench(TwoSlaves());
  ASSERT_TRUE(bench.Server().Coe()->PostEmergency(0x8110, 1, {1, 2, 3, 4, 5}));
  ASSERT_TRUE(bench.Server().Coe()->PostEmergency(0x8120, 1, {}));
  bench.Advance(1);
  const Bytes first = bench.Read();
  ASSERT_FALSE(first.empty());
  // Asks for the last message again once it has been read. The second emergency is already waiting
  // and must come after the repeat, neither lost nor overtaking it.
  bench.RequestRepeat(0);
  EXPECT_EQ(bench.Read(), first) << "the same message, counter and all";
  const Bytes second = bench.Read();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Le16(second, 8), 0x8120);
  // The next counter in the cycle 1 to 7: after 3 comes 4, after 7 comes 1. The repeat itself used
  // up no number.
  EXPECT_EQ(CounterOf(second), CounterOf(first) % 7 + 1);
}

TEST(MailboxQueue, OverflowAndLongMessagesAreRefusedAndCountedNeverCut) {
  // A 3-deep queue, and an SM1 shorter than SM0.
  Bench bench(TwoSlaves(3, 256, 64));
  MailboxOutbox& outbox = *bench.Seg().Outbox(0);
  EXPECT_EQ(outbox.Depth(), 3u);
  // Nothing advances the simulation between these posts, so none can move on to SM1 and the three
  // fill the queue.
  for (uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(bench.Server().Voe()->Post(1, i, Bytes(4, i))) << int{i};
  EXPECT_FALSE(bench.Server().Voe()->Post(1, 3, Bytes(4, 3))) << "full";
  // 6 bytes of mailbox header, 6 of VoE header and 60 of data make 72, over the 64 of SM1.
  EXPECT_FALSE(bench.Server().Voe()->Post(1, 4, Bytes(60, 0))) << "longer than SM1";
  EXPECT_EQ(outbox.MaxLength(), 64u);
  EXPECT_FALSE(outbox.Post(Bytes(65, 0))) << "the queue's own check";
  // The master's messages are still taken while the queue is full; an echo
  // longer than SM1 is refused, not cut.
  EXPECT_EQ(bench.Write(0, bench.Message(0, kMbxTypeVoE, Cat({1, 0, 0, 0, 9, 0}, Pattern(100)))), 1);
  const std::vector<Bytes> read = bench.Drain();
  ASSERT_EQ(read.size(), 3u);
  // The VoE type follows the 6-byte mailbox header and the 4-byte vendor id.
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(Le16(read[i], 10), i);
  const MailboxStats s = StatsOf(bench);
  EXPECT_EQ(s.posted, 3u);
  EXPECT_EQ(s.overflow, 1u);
  // Three messages were too long, but this counts just the 65 bytes given straight to the outbox.
  // The server turns down its own long post and the 112-byte echo first, and they appear in its
  // refused counter.
  EXPECT_EQ(s.tooLong, 1u);
  EXPECT_EQ(s.taken, 1u);
  EXPECT_EQ(bench.Server().Counters().refused, 3u) << "the full queue, the long post, the long echo";
}

TEST(MailboxQueue, StationAddressesBothWays) {
  Bench bench(TwoSlaves());
  ASSERT_EQ(bench.Write(1, bench.Message(1, kMbxTypeCoE, CoeSdo(0x40, 0x1018, 1), 0x1234)), 1);
  EXPECT_FALSE(bench.Read(1).empty()) << "answered as any other";
  // Slave 1 has no VoE, yet the message is logged with its address. Its reply is left unread here.
  ASSERT_EQ(bench.Write(1, bench.Message(1, kMbxTypeVoE, Bytes(8, 0), 0x0002)), 1);
  std::vector<AddressedMessage> log;
  ASSERT_EQ(bench.Seg().AddressedMessages(1, &log), SimStatus::Ok);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].address, 0x1234);
  EXPECT_EQ(log[0].type, kMbxTypeCoE);
  EXPECT_EQ(log[0].counter, 1);
  EXPECT_EQ(log[0].length, 10);
  EXPECT_EQ(log[1].address, 0x0002);
  EXPECT_EQ(log[1].type, kMbxTypeVoE);
  // The same vector is passed again and must come back empty, so the call has to replace the
  // earlier contents and not add to them.
  ASSERT_EQ(bench.Seg().AddressedMessages(0, &log), SimStatus::Ok);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(StatsOf(bench, 1).addressed, 2u);

  // A server's message for the master's bridge keeps its address.
  const Bytes body = CoeSdo(0x40, 0x6041, 0);
  ASSERT_TRUE(bench.Server(1).Post(kMbxTypeCoE, body, 0x1001));
  const std::vector<Bytes> read = bench.Drain(1);
  ASSERT_FALSE(read.empty());
  // Looks at the last message because the unread answer to the VoE message can come before it.
  EXPECT_EQ(Le16(read.back(), 2), 0x1001);
  EXPECT_EQ(BodyOf(read.back()), body);
}

TEST(MailboxFaults, RulesArmTheSlavesMailbox) {
  struct Case {
    const char* text;
    FaultKind kind;
    uint32_t value;
    std::function<void(Bench&)> check;
  };
  const Bytes upload = CoeSdo(0x40, 0x2000, 0);
  // Sends an upload and reads once, without retrying, so that a check sees the working counter and
  // the bytes exactly as the fault left them. The cases hold it by reference, so it has to outlive
  // them.
  auto ask = [upload](Bench& b) {
    EXPECT_EQ(b.Write(0, b.Message(0, kMbxTypeCoE, upload)), 1);
    return b.ReadRaw(0);
  };
  // The value means something different for each kind: a number of messages for silence,
  // milliseconds for a delay, the abort code for a CoE abort. Lengths are normally 10 for an
  // upload answer, and 128 - 6 = 122 is the most SM1 can hold; both length faults add 8.
  const std::vector<Case> cases = {
      {"read answer lost", FaultKind::MailboxReadLost, 0,
       [&](Bench& b) {
         const RawRead lost = ask(b);
         EXPECT_EQ(lost.wkc, 0);
         EXPECT_EQ(b.ReadRaw(0).wkc, 0) << "SM1 was emptied all the same";
         b.RequestRepeat(0);
         const RawRead again = b.ReadRaw(0);
         EXPECT_EQ(again.wkc, 1);
         // The lost read still exposes its bytes, which lets the repeat be compared with them.
         EXPECT_EQ(again.data, lost.data);
       }},
      {"counter skipped", FaultKind::MailboxCounterSkipped, 0,
       [&](Bench& b) {
         // An undisturbed first answer would carry 1, and the one after the skip goes on from 2.
         EXPECT_EQ(CounterOf(ask(b).data), 2);
         EXPECT_EQ(CounterOf(ask(b).data), 3);
       }},
      {"counter repeated", FaultKind::MailboxCounterRepeated, 0,
       [&](Bench& b) {
         EXPECT_EQ(CounterOf(ask(b).data), 1) << "nothing to repeat yet: it waits";
         EXPECT_EQ(CounterOf(ask(b).data), 1);
         EXPECT_EQ(CounterOf(ask(b).data), 2);
       }},
      {"counter 0", FaultKind::MailboxCounterZero, 0, [&](Bench& b) { EXPECT_EQ(CounterOf(ask(b).data), 0); }},
      {"duplicated reply", FaultKind::MailboxDuplicate, 0,
       [&](Bench& b) {
         const RawRead first = ask(b);
         EXPECT_EQ(b.ReadRaw(0).data, first.data);
         EXPECT_EQ(b.ReadRaw(0).wkc, 0);
       }},
      {"length past SM1", FaultKind::MailboxLengthPastSm, 0, [&](Bench& b) { EXPECT_EQ(Le16(ask(b).data, 0), kSmSize - 6 + 8); }},
      {"length past the body", FaultKind::MailboxLengthPastBody, 0, [&](Bench& b) { EXPECT_EQ(Le16(ask(b).data, 0), 10 + 8); }},
      {"silent for two messages", FaultKind::MailboxSilent, 2,
       [&](Bench& b) {
         EXPECT_EQ(ask(b).wkc, 0);
         EXPECT_EQ(ask(b).wkc, 0);
         EXPECT_EQ(ask(b).wkc, 1) << "then it recovers";
       }},
      {"answer 3 ms late", FaultKind::MailboxDelay, 3,
       [&](Bench& b) {
         EXPECT_EQ(ask(b).wkc, 0);
         // Time is in nanoseconds: this stops one short of 3 ms, and the next step of 1 reaches
         // it, so the limit is tested from both sides.
         b.Advance(2999999);
         EXPECT_EQ(b.ReadRaw(0).wkc, 0);
         b.Advance(1);
         EXPECT_EQ(b.ReadRaw(0).wkc, 1);
       }},
      {"CoE abort", FaultKind::CoeAbort, 0x06040043,
       [&](Bench& b) {
         const Bytes body = BodyOf(ask(b).data);
         // After the 2-byte CoE header come the command, the index at 3, the subindex at 5 and the
         // abort code at 6.
         EXPECT_EQ(body[2], 0x80);
         EXPECT_EQ(Le16(body, 3), 0x2000);
         EXPECT_EQ(Le32(body, 6), 0x06040043u);
         EXPECT_EQ(BodyOf(ask(b).data)[2], 0x43) << "only the next request";
       }},
      {"SDO-information count stuck", FaultKind::SdoInfoFragmentStuck, 0,
       [&](Bench& b) {
         ASSERT_EQ(b.Write(0, b.Message(0, kMbxTypeCoE, CoeInfo(0x01, {1, 0}))), 1);
         std::vector<uint16_t> left;
         for (const Bytes& m : b.Drain()) left.push_back(Le16(m, 10));
         // The list takes two messages, whose count of fragments left would run 1, 0; stuck, it
         // stays at 1.
         EXPECT_EQ(left, (std::vector<uint16_t>{1, 1}));
       }},
      {"EoE offset wrong", FaultKind::EoeWrongOffset, 0,
       [&](Bench& b) {
         ASSERT_TRUE(b.Server().Eoe()->SendFrame(Pattern(300)));
         b.Advance(1);
         std::vector<uint16_t> units;
         for (const Bytes& m : b.Drain()) units.push_back(static_cast<uint16_t>((Le16(m, 8) >> 6) & 0x3F));
         // 300 bytes are announced as 10 units of 32, and the fragments of 96 bytes would then
         // start at units 3, 6 and 9. The fault moves the first of these offsets from 3 to 4 and
         // leaves the rest alone.
         EXPECT_EQ(units, (std::vector<uint16_t>{10, 4, 6, 9}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new bench for each case, since a fault changes counters and queue contents that the next
    // check would trip over.
    Bench bench(TwoSlaves(), nullptr);
    const MailboxStats before = StatsOf(bench);
    // The rule starts at the number of frames already sent, so it applies from the next frame on.
    ASSERT_EQ(bench.Driver().AddFault({.kind = c.kind, .from = bench.Driver().FramesSent(), .value = c.value}), SimStatus::Ok);
    c.check(bench);
    // Silence counts once for each swallowed message, here two; the other kinds count once however
    // many reads they disturb.
    EXPECT_EQ(StatsOf(bench).faults, before.faults + (c.kind == FaultKind::MailboxSilent ? 2u : 1u));
  }
  // Seeded like every rule: no chance, no fault.
  Bench bench(TwoSlaves(), nullptr);
  // Open to every message by its count, but with a chance of 0 in a million it must leave the
  // counter at 1.
  ASSERT_EQ(bench.Driver().AddFault({.kind = FaultKind::MailboxCounterZero, .times = kAlways, .chancePpm = 0}), SimStatus::Ok);
  EXPECT_EQ(CounterOf(bench.Ask(kMbxTypeCoE, upload)), 1);
  EXPECT_EQ(StatsOf(bench).faults, 0u);
}

TEST(MailboxBadInput, ErrorAnswersOrDropsNeverAWrongWrite) {
  struct Case {
    const char* text;
    std::size_t slave;
    Bytes message;  // header included
    Bytes answer;   // whole reply; empty: dropped and counted
  };
  // The length is passed apart from the body so that a header can claim more than is there. The
  // counter bits stay 0.
  auto message = [](uint8_t type, const Bytes& body, uint16_t length) {
    Bytes m;
    Append16(m, length);
    m.insert(m.end(), {0, 0, 0, type});
    return Cat(m, body);
  };
  // The mailbox error reply as whole bytes: a length of 4, type 0, then the error command 1 and
  // the detail, both 16-bit.
  auto error = [](uint16_t detail) { return Bytes{4, 0, 0, 0, 0, 0, 1, 0, static_cast<uint8_t>(detail), 0}; };
  Bytes pastSm = Ams({0, 0, 0, 0, 0, 0}, 2, 0x10000, Bytes(12, 0));
  // Byte 20 starts the AMS length. The body really holds 12 bytes, so 13 reaches one past its end.
  pastSm[20] = 13;  // the AMS length runs past the body
  // The flags 0x0005 mark this as a response, which a slave has not asked for and drops.
  Bytes pastAnswer = Ams(kMasterNetId, 2, 0x10000, {}, 0x0005);
  pastAnswer.resize(32);
  pastAnswer[20] = pastAnswer[21] = pastAnswer[22] = pastAnswer[23] = 0;
  // CoE errors with a readable SDO or information header are answered in CoE itself with abort
  // 0x05040001; those below that level get a mailbox error. The two EoE drops are the header word
  // 0x0C40, which announces 49 units or 1,568 bytes, and 0x00C1, which is fragment 1 at unit 3
  // with nothing before it.
  const std::vector<Case> cases = {
      {"header length past SM0", 0, message(kMbxTypeCoE, CoeSdo(0x40, 0x2000, 0), 200), error(kMbxErrorInvalidSize)},
      {"protocol not declared", 1, message(kMbxTypeFoE, Foe(1, 0, Text("x")), 7), error(kMailboxErrorUnsupportedProtocol)},
      {"type 0 from the master", 0, message(kMbxTypeError, {1, 0, 2, 0}, 4), error(kMailboxErrorUnsupportedProtocol)},
      {"CoE without its header", 0, message(kMbxTypeCoE, {0x00}, 1), error(kMbxErrorSizeTooShort)},
      {"SDO header cut short", 0, message(kMbxTypeCoE, {0x00, 0x20, 0x40, 0x00, 0x20}, 5),
       {10, 0, 0, 0, 0, 3, 0x00, 0x20, 0x80, 0x00, 0x20, 0x00, 0x01, 0x00, 0x04, 0x05}},
      {"SDO-information opcode unknown", 0, message(kMbxTypeCoE, CoeInfo(0x09, {}), 6),
       {10, 0, 0, 0, 0, 3, 0x00, 0x80, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x05}},
      {"CoE service not served", 0, message(kMbxTypeCoE, {0x00, 0x50, 0x40, 0x00, 0x20, 0, 0, 0, 0, 0}, 10),
       error(kMbxErrorServiceNotSupported)},
      {"FoE without its header", 0, message(kMbxTypeFoE, {1, 0, 0}, 3), error(kMbxErrorSizeTooShort)},
      {"SoE without its header", 0, message(kMbxTypeSoE, {1, 0}, 2), error(kMbxErrorSizeTooShort)},
      {"SoE notification from the master", 0, message(kMbxTypeSoE, Soe(0x05, 0x40, 1, {0, 0}), 6),
       error(kMbxErrorServiceNotSupported)},
      {"EoE without its header", 0, message(kMbxTypeEoE, {0}, 1), error(kMbxErrorSizeTooShort)},
      {"EoE frame type not served", 0, message(kMbxTypeEoE, {7, 0, 0, 0}, 4), error(kMbxErrorServiceNotSupported)},
      {"EoE fragment announcing more than 1536 bytes", 0, message(kMbxTypeEoE, {0, 1, 0x40, 0x0C, 1, 2}, 6), Bytes{}},
      {"EoE fragment without a first", 0, message(kMbxTypeEoE, {0, 1, 0xC1, 0x00, 1, 2}, 6), Bytes{}},
      {"VoE without its header", 0, message(kMbxTypeVoE, {1, 2, 3}, 3), error(kMbxErrorSizeTooShort)},
      {"AoE without the AMS header", 0, message(kMbxTypeAoE, Bytes(31, 0), 31), Bytes{}},
      {"AoE answer from the master", 0, message(kMbxTypeAoE, pastAnswer, 32), Bytes{}},
      {"AoE piece out of order", 0, message(kMbxTypeAoE, Ams(kMasterNetId, 0x0902, 0x10001, Bytes(8, 0)), 40), Bytes{}},
  };
  // One bench for the whole table, so each case also shows that the bad message before it did not
  // stop the mailbox.
  Bench bench(TwoSlaves(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Taken anew for each case, as the drops add up over the table.
    const uint32_t dropped = bench.Server(c.slave).Counters().dropped;
    ASSERT_EQ(bench.Write(c.slave, c.message), 1);
    const Bytes reply = bench.Read(c.slave);
    if (c.answer.empty()) {
      EXPECT_TRUE(reply.empty());
      EXPECT_EQ(bench.Server(c.slave).Counters().dropped, dropped + 1);
    } else {
      ASSERT_GE(reply.size(), 6u);
      EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 5), Bytes(c.answer.begin(), c.answer.begin() + 5));
      // Only the low half of this byte is the type; the counter above it depends on how many
      // replies came before.
      EXPECT_EQ(reply[5] & 0x0F, c.answer[5]);
      EXPECT_EQ(BodyOf(reply), BodyOf(c.answer));
    }
  }
  // An AMS length past the body: the AMS error, no data.
  const Bytes b = BodyOf(bench.Ask(kMbxTypeAoE, pastSm));
  EXPECT_EQ(Le32(b, 24), kAmsInvalidLength);
  EXPECT_EQ(Le32(b, 20), 0u);

  // EoE fragments running past 1,536 bytes are refused; the next frame is
  // taken as if nothing happened.
  const uint32_t dropped = bench.Server().Counters().dropped;
  const Bytes ping = Ping({0x02, 0, 0, 0, 0, 0}, kSlaveIp, 1500, 9);
  std::vector<Bytes> fragments = EoeFragments(Pattern(17 * 96), kSmSize - 6, 1);
  // 17 * 96 = 1,632 bytes, one fragment more than the limit of 1,536 allows.
  ASSERT_EQ(fragments.size(), 17u);
  // The size field spans two bytes: its low two bits sit at the top of byte 2, and its upper four
  // at the bottom of byte 3. 48 splits into 0 and 12, and the masks keep the fragment number and
  // the top four bits as they were.
  fragments[0][2] = static_cast<uint8_t>((fragments[0][2] & 0x3F) | (48 & 0x03) << 6);
  fragments[0][3] = static_cast<uint8_t>((fragments[0][3] & 0xF0) | 48 >> 2);  // announces 1,536 bytes
  for (const Bytes& f : fragments) ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeEoE, f)), 1);
  EXPECT_TRUE(bench.Drain().empty());
  // Sixteen fragments reach 1,536 exactly and are accepted; the next would start at the limit, and
  // it alone counts as dropped.
  EXPECT_EQ(bench.Server().Counters().dropped, dropped + 1) << "the 17th fragment";
  EXPECT_EQ(bench.Server().Eoe()->FramesReceived(), 0u);
  fragments = EoeFragments(ping, kSmSize - 6, 2);
  // The fragment at unit 9 now arrives before the one at unit 6, so the frame cannot be put
  // together and the host has nothing to answer.
  std::swap(fragments[2], fragments[3]);  // an offset out of order
  for (const Bytes& f : fragments) ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeEoE, f)), 1);
  EXPECT_TRUE(bench.Drain().empty());
  fragments = EoeFragments(ping, kSmSize - 6, 3);
  for (const Bytes& f : fragments) ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeEoE, f)), 1);
  // The intact ping comes back in full as 15 fragments of 96 bytes and one of 60, so neither
  // broken frame left anything behind in the reassembly.
  EXPECT_EQ(bench.Drain().size(), 16u) << "answered";
}

}  // namespace
}  // namespace ecatsim
