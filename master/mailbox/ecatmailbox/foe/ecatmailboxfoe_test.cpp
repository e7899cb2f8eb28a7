// The FoE block against the mailbox engine without a bus: open refusals and
// wrong states, the resend of an unanswered message with its counter, busy
// answers, wrong packet numbers, acknowledges held back for room, the 32-bit
// ring, and transfers the master stops or destroys while clients wait.
#include "mailbox/ecatmailbox/foe/ecatmailboxfoe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_mailbox_test::FoESet;
using ecat_mailbox_test::kFoEPacket;
using ecat_mailbox_test::kSize;
using ecat_mailbox_test::Box;
using Bytes = std::vector<uint8_t>;

// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more never reaches
// the sign bit of an int. The bytes EE FF C0 00 give 0xC0FFEE. The caller must hold four readable
// bytes.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A slave's FoE message: mailbox header (counter 0, always taken), opcode,
// number, tail.
Bytes SlaveSays(uint8_t op, uint32_t number, const Bytes& tail = {}) {
  // The length counts the FoE header and the tail but not the six bytes of mailbox header. An
  // acknowledge without tail gives 6; an error with the ten characters of "Not found." gives 16.
  const auto length = static_cast<uint16_t>(ECAT_FOE_HEADER_SIZE + tail.size());
  // Length and number go low byte first: error code 0x8001 travels as 01 80 00 00.
  const uint8_t head[] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0, 0, ECAT_MBX_TYPE_FOE,
                          op, 0, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                          static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
  // Sized once: growing a 12-byte vector trips g++ 12's bounds warning at -O2.
  Bytes m(sizeof head + tail.size());
  std::copy(std::begin(head), std::end(head), m.begin());
  std::copy(tail.begin(), tail.end(), m.begin() + sizeof head);
  return m;
}
// The bytes carry no terminating null; the end of an error text follows from the mailbox length
// alone.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One ready mailbox whose single protocol is FoE, driven by hand. No message moves until a test
// calls Cycle(), so the test decides exactly between which messages a client call falls, and what
// the slave answers.
struct FoEBox : Box {
  explicit FoEBox(uint16_t size = kSize) : Box(ecat_mailbox_test::Desc(size, size, {ECAT_MBX_TYPE_FOE}), FoESet()) {
    EcatMailboxSetState(mb, ECAT_MBX_STATE_READY);
  }
  // Looked up at each call, so a test that clears the block's slot gets null here and must not
  // call State() afterwards.
  EcatMailboxFoE* Foe() { return static_cast<EcatMailboxFoE*>(mb->blocks[ECAT_MBX_BLOCK_FOE]); }
  // Read under the FoE lock because a client call on another thread may be changing the state.
  uint16_t State() {
    EcatMasterLockScope held(master->foeLock, ECAT_LOCK_RANK_FOE);
    return Foe()->state;
  }

  // One mailbox cycle: the FoE message written (body and counter), if any;
  // the write datagram returns unless lost; a read handed out finds answer
  // in SM-in (nothing when empty).
  struct Out {
    bool wrote = false;
    Bytes body;
    uint8_t counter = 0;
    bool read = false;
  };
  // The order matters: the message is copied out of the write buffer while it is still under way,
  // then its datagram returns or is lost, and the read is answered last. A test therefore sends in
  // one cycle and usually passes the slave's answer to the next.
  Out Cycle(const Bytes& answer = {}, bool lose = false) {
    Out out;
    const auto commands = Next();
    for (EcatCommand* c : commands) {
      // The first write fragment alone stands for the message, so one spread over several
      // fragments still counts once. For reads each fragment is compared.
      out.wrote = out.wrote || c == mb->writes.items[0].command;
      for (uint16_t i = 0; i < mb->reads.count; ++i) out.read = out.read || c == mb->reads.items[i].command;
    }
    if (out.wrote) {
      // The engine's own length field sets how much is copied, so the body is what a slave would
      // see. A full data packet in the 128-byte mailbox has 6 + 116 = 122 bytes, written as 7A 00.
      const uint16_t length = static_cast<uint16_t>(mb->writeBuffer[0] | mb->writeBuffer[1] << 8);
      out.body.assign(mb->writeBuffer + ECAT_MBX_HEADER_SIZE, mb->writeBuffer + ECAT_MBX_HEADER_SIZE + length);
      // The shift binds tighter than the mask: for 0x34 the shift gives 3, and the mask keeps 3.
      // The low four bits of the same byte are the protocol type, here 4.
      out.counter = static_cast<uint8_t>(mb->writeBuffer[5] >> 4 & 7);
      if (lose) {
        Lose();
      } else {
        ReturnWrites();
      }
    }
    // An answer passed to a cycle that hands out no read is dropped without notice, so a test
    // relying on it has to check read or the state that follows.
    if (out.read) Box::Answer(answer);
    return out;
  }
  // Every handed-out write fragment comes back without its working counter.
  void Lose() {
    // Held over the whole walk, so that no fragment changes state between the check and the parse.
    EcatMasterLockScope held(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    for (uint16_t i = 0; i < mb->writes.count; ++i) {
      EcatMailboxFragment& f = mb->writes.items[i];
      if (f.state != ECAT_MBX_FRAGMENT_HANDED_OUT) continue;
      // A working counter of zero is how EtherCAT shows that no slave processed the datagram, so
      // the engine must take the message as not delivered.
      f.command->init.receivedWkc = 0;
      EcatMailBoxParseTelegram(mb, f.command, 0);
    }
  }
  // A no-wait write transfer whose request the slave acknowledged.
  void StartWrite() {
    // Two cycles are needed: the first sends the request, the second brings the acknowledge of
    // packet 0 that lets data flow. A failed ASSERT in here returns only from this helper; the
    // calling test runs on.
    ASSERT_EQ(EcatFoEClientOpen(Foe(), "fw.bin", 7, ECAT_FOE_FLAG_WRITE | ECAT_FOE_FLAG_NOWAIT), 0u);
    ASSERT_TRUE(Cycle().wrote);
    Cycle(SlaveSays(ECAT_FOE_OP_ACK, 0));
    ASSERT_EQ(State(), ECAT_FOE_STATE_WRITING);
  }
  bool TraceHas(const std::string& text) { return ecat_test::LinesWith(Trace(), text) > 0; }
};

// Two limits apply to a name and the smaller one decides. A 128-byte SM-out leaves 128 - 6 - 6 =
// 116 characters; one of 512 bytes would leave 500, so there the fixed limit of 255 takes over. A
// longer name is refused before anything is sent.
TEST(FoEOpen, RefusalsAndLimits) {
  struct Case {
    const char* text;
    uint16_t size;
    std::size_t nameLength;
    uint32_t flags;
    bool first;  // a transfer runs already
    uint32_t expected;
  };
  const Case cases[] = {
      {"name of SM-out less both headers", kSize, kFoEPacket, ECAT_FOE_FLAG_READ, false, 0},
      {"one character more would be cut", kSize, kFoEPacket + 1, ECAT_FOE_FLAG_WRITE, false, 0x8027},
      {"255 characters in a large mailbox", 512, 255, ECAT_FOE_FLAG_READ, false, 0},
      {"256 characters", 512, 256, ECAT_FOE_FLAG_READ, false, 0x8027},
      {"neither read nor write", kSize, 4, ECAT_FOE_FLAG_NOWAIT, false, 0x8002},
      {"a second transfer", kSize, 4, ECAT_FOE_FLAG_READ, true, 0x803F},
  };
  for (const Case& c : cases) {
    FoEBox box(c.size);
    ASSERT_EQ(box.init, 0u) << c.text;
    if (c.first) {
      ASSERT_EQ(EcatFoEClientOpen(box.Foe(), "a", 0, ECAT_FOE_FLAG_WRITE | ECAT_FOE_FLAG_NOWAIT), 0u);
    }
    const std::string name(c.nameLength, 'n');
    // No-wait is added to each case because nothing runs the mailbox during the call: a blocking
    // open would sit waiting for an acknowledge on the only thread.
    EXPECT_EQ(EcatFoEClientOpen(box.Foe(), name.c_str(), 0, c.flags | ECAT_FOE_FLAG_NOWAIT), c.expected) << c.text;
    const auto out = box.Cycle();
    if (c.expected == 0) {
      // The whole name goes: request, reserved, password, name.
      ASSERT_EQ(out.body.size(), ECAT_FOE_HEADER_SIZE + c.nameLength) << c.text;
      EXPECT_EQ(std::string(out.body.begin() + ECAT_FOE_HEADER_SIZE, out.body.end()), name) << c.text;
    } else if (!c.first) {
      // The case with a running transfer is left out here, since this cycle carries the first
      // transfer's own request and the state is not idle.
      EXPECT_FALSE(out.wrote) << c.text;
      EXPECT_EQ(box.State(), ECAT_FOE_STATE_IDLE) << c.text;
    }
  }
}

// No cycle runs, so the request stays unsent and 9 means "try again", not a failure. Without a
// transfer the two calls differ: a write is an error, while a read gives 0 with length 0, the same
// result as the end of a file.
TEST(FoEClient, CallsInTheWrongStateOrBeforeTheTransferStarted) {
  enum Call { kWrite, kRead };
  struct Case {
    const char* text;
    uint32_t openFlags;  // 0: no transfer
    Call call;
    uint32_t expected;
  };
  const Case cases[] = {
      {"write in a read transfer", ECAT_FOE_FLAG_READ | ECAT_FOE_FLAG_NOWAIT, kWrite, 0x8051},
      {"read in a write transfer", ECAT_FOE_FLAG_WRITE | ECAT_FOE_FLAG_NOWAIT, kRead, 0x8052},
      {"no-wait write before the request is acknowledged", ECAT_FOE_FLAG_WRITE | ECAT_FOE_FLAG_NOWAIT, kWrite, 9},
      {"no-wait read before the first packet", ECAT_FOE_FLAG_READ | ECAT_FOE_FLAG_NOWAIT, kRead, 9},
      {"write without a transfer", 0, kWrite, 0x8051},
      {"read without a transfer: end of file", 0, kRead, 0},
  };
  for (const Case& c : cases) {
    FoEBox box;
    if (c.openFlags != 0) {
      ASSERT_EQ(EcatFoEClientOpen(box.Foe(), "f", 0, c.openFlags), 0u) << c.text;
    }
    uint8_t data[8] = {};
    uint32_t length = sizeof data;
    const uint32_t r = c.call == kWrite ? EcatFoEClientWrite(box.Foe(), data, &length)
                                        : EcatFoEClientRead(box.Foe(), data, &length);
    EXPECT_EQ(r, c.expected) << c.text;
    // The length goes in as 8 and has to come back as 0. Client loops advance by it, so a stale 8
    // would make them skip or take bytes that were never moved. After an error it is not checked.
    if (r == 0 || r == 9) {
      EXPECT_EQ(length, 0u) << c.text;
    }
  }
}

// The counter tells the slave a repeat from a new message. A message that may have been lost keeps
// its counter, so a slave that did take it can discard the copy. After a busy answer the slave has
// consumed the message, so the same packet needs a new counter or it would be discarded as a
// repeat.
TEST(FoEMessages, UnansweredMessageGoesAgainWithItsCounterAndBusyGetsANewOne) {
  FoEBox box;
  box.StartWrite();
  uint32_t n = kFoEPacket;
  const Bytes file = ecat_mailbox_test::Pattern(kFoEPacket, 1, 3);
  ASSERT_EQ(EcatFoEClientWrite(box.Foe(), file.data(), &n), 0u);
  ASSERT_EQ(n, kFoEPacket);
  // Lost twice: the same message, the same counter.
  const auto first = box.Cycle({}, true);
  const auto again = box.Cycle({}, true);
  ASSERT_TRUE(first.wrote);
  ASSERT_TRUE(again.wrote);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.counter, first.counter);
  EXPECT_EQ(first.body[0], ECAT_FOE_OP_DATA);
  // Data packets count from 1; the acknowledge of the request uses number 0.
  EXPECT_EQ(Le32(&first.body[2]), 1u);
  EXPECT_EQ(Bytes(first.body.begin() + ECAT_FOE_HEADER_SIZE, first.body.end()), file);
  // It arrives; the slave is busy twice: the same packet as new messages.
  ASSERT_TRUE(box.Cycle({}, false).wrote);
  uint8_t counter = first.counter;
  for (int busy = 0; busy < 2; ++busy) {
    const auto read = box.Cycle(SlaveSays(ECAT_FOE_OP_BUSY, 0));
    EXPECT_TRUE(read.read) << busy;
    // The busy answer arrives in this cycle's read, after the commands were handed out, so the
    // resend can go in the next cycle at the earliest.
    EXPECT_FALSE(read.wrote) << busy;
    const auto resent = box.Cycle();
    ASSERT_TRUE(resent.wrote) << busy;
    EXPECT_EQ(resent.body, first.body) << busy;
    // Only a change is asked for, not an increment by one, because the three-bit counter wraps.
    // Each resend is compared with the one before it.
    EXPECT_NE(resent.counter, counter) << busy;
    counter = resent.counter;
  }
  // Acknowledged: a whole packet was not the last, the transfer goes on.
  box.Cycle(SlaveSays(ECAT_FOE_OP_ACK, 1));
  EXPECT_EQ(box.State(), ECAT_FOE_STATE_WRITING);
  EXPECT_FALSE(box.Cycle().wrote) << "nothing to send until the client writes or closes";
  // Close ends the file and gives 9 until the last packet is acknowledged. The file was exactly
  // one full packet, which cannot mark the end by being short, so packet 2 has to follow; after
  // its acknowledge the next close gives 0 and the block is idle.
  EXPECT_EQ(EcatFoEClientClose(box.Foe()), 9u);
  const auto last = box.Cycle();
  ASSERT_TRUE(last.wrote);
  EXPECT_EQ(last.body.size(), ECAT_FOE_HEADER_SIZE) << "a file of whole packets ends with an empty one";
  EXPECT_EQ(Le32(&last.body[2]), 2u);
  box.Cycle(SlaveSays(ECAT_FOE_OP_ACK, 2));
  EXPECT_EQ(EcatFoEClientClose(box.Foe()), 0u);
  EXPECT_EQ(box.State(), ECAT_FOE_STATE_IDLE);
  EXPECT_TRUE(box.Trace().empty());
}

TEST(FoEMessages, BusyAnswerToARequestSendsItAgainWithItsPassword) {
  struct Case {
    const char* text;
    uint32_t mode;
  };
  const Case cases[] = {
      {"read request", ECAT_FOE_FLAG_READ},
      {"write request", ECAT_FOE_FLAG_WRITE},
  };
  for (const Case& c : cases) {
    FoEBox box;
    ASSERT_EQ(EcatFoEClientOpen(box.Foe(), "locked.bin", 0xC0FFEEu, c.mode | ECAT_FOE_FLAG_NOWAIT), 0u) << c.text;
    const auto first = box.Cycle();
    ASSERT_TRUE(first.wrote) << c.text;
    box.Cycle(SlaveSays(ECAT_FOE_OP_BUSY, 0));
    const auto again = box.Cycle();
    ASSERT_TRUE(again.wrote) << c.text;
    EXPECT_EQ(again.body, first.body) << c.text;
    // Offset 2 holds the password in a request but the packet number in a data message, so a
    // resend must fill it by the kind of message it repeats.
    EXPECT_EQ(Le32(&again.body[2]), 0xC0FFEEu) << c.text;
  }
}

// Just after the request, a write expects acknowledge 0 and a read expects data packet 1, so 5 and
// 2 are out of sequence. In an error answer the same field holds the error code; an unknown code
// still gets the slave's own text into the trace.
TEST(FoEMessages, WrongPacketNumbersAndErrorAnswersFailTheTransfer) {
  struct Case {
    const char* text;
    bool write;
    Bytes answer;
    std::string line;
  };
  const Case cases[] = {
      {"acknowledge of another packet", true, SlaveSays(ECAT_FOE_OP_ACK, 5),
       "FoE Error: (0x00008000) \"Not defined.\"\n\rPacketsNumbersMismach"},
      {"data of another packet", false, SlaveSays(ECAT_FOE_OP_DATA, 2, ecat_mailbox_test::Pattern(3, 1, 3)),
       "FoE Error: (0x00008000) \"Not defined.\"\n\rPacketsNumbersMismach"},
      {"error answer to a read", false, SlaveSays(ECAT_FOE_OP_ERROR, 0x8001, Text("Not found.")),
       "FoE Error: (0x00008001) \"Not found.\"\n\rNot found."},
      {"error answer with an unknown code", true, SlaveSays(ECAT_FOE_OP_ERROR, 0x1234, Text("bad password")),
       "FoE Error: (0x00001234) \"Unknown error.\"\n\rbad password"},
  };
  for (const Case& c : cases) {
    FoEBox box;
    const uint32_t mode = (c.write ? ECAT_FOE_FLAG_WRITE : ECAT_FOE_FLAG_READ) | ECAT_FOE_FLAG_NOWAIT;
    ASSERT_EQ(EcatFoEClientOpen(box.Foe(), "file", 0, mode), 0u) << c.text;
    ASSERT_TRUE(box.Cycle().wrote) << c.text;
    box.Cycle(c.answer);
    EXPECT_EQ(box.State(), ECAT_FOE_STATE_FAILED) << c.text;
    EXPECT_TRUE(box.TraceHas(c.line)) << c.text;
    EXPECT_FALSE(box.Cycle().wrote) << c.text;
    EXPECT_EQ(EcatMailboxFoEGetPriority(box.Foe()), 255u) << c.text;
    // The failure stays with the transfer until the client closes it: close reports 0x8041 and
    // only then frees the block for another open.
    EXPECT_EQ(EcatFoEClientClose(box.Foe()), 0x8041u) << c.text;
    EXPECT_EQ(box.State(), ECAT_FOE_STATE_IDLE) << c.text;
  }
}

TEST(FoEMessages, AcknowledgeWaitsForRoomForAnotherPacket) {
  FoEBox box;
  ASSERT_EQ(EcatFoEClientOpen(box.Foe(), "log", 0, ECAT_FOE_FLAG_READ | ECAT_FOE_FLAG_NOWAIT), 0u);
  ASSERT_TRUE(box.Cycle().wrote);
  // The ring holds 5 x 128 bytes: after five full packets 60 bytes are free.
  for (uint32_t packet = 1; packet <= 5; ++packet) {
    // The packet number seeds the pattern, so data delivered out of order would show in the
    // comparison below.
    const Bytes data = ecat_mailbox_test::Pattern(kFoEPacket, static_cast<uint8_t>(packet), 3);
    const auto read = box.Cycle(SlaveSays(ECAT_FOE_OP_DATA, packet, data));
    ASSERT_TRUE(read.read) << packet;
    const auto ack = box.Cycle();
    // An acknowledge invites the next packet, so it goes only while a full one still fits. After
    // packet 4, 640 - 464 = 176 bytes are free and 116 fit; after packet 5 only 60 remain.
    if (packet < 5) {
      ASSERT_TRUE(ack.wrote) << packet;
      EXPECT_EQ(ack.body[0], ECAT_FOE_OP_ACK) << packet;
      EXPECT_EQ(Le32(&ack.body[2]), packet) << packet;
    } else {
      EXPECT_FALSE(ack.wrote) << "no room for a sixth packet";
    }
  }
  EXPECT_EQ(box.State(), ECAT_FOE_STATE_READING);
  Bytes got(kFoEPacket);
  uint32_t n = kFoEPacket;
  // Taking one packet out raises the free space from 60 to 176 bytes, which releases the held
  // acknowledge in the next cycle.
  ASSERT_EQ(EcatFoEClientRead(box.Foe(), got.data(), &n), 0u);
  EXPECT_EQ(got, ecat_mailbox_test::Pattern(kFoEPacket, 1, 3));
  const auto ack = box.Cycle();
  ASSERT_TRUE(ack.wrote);
  EXPECT_EQ(Le32(&ack.body[2]), 5u);
}

TEST(FoERing, HeldIn32BitsForLargeSyncManagers) {
  constexpr uint16_t kLarge = 0x4000;
  FoEBox box(kLarge);
  ASSERT_EQ(box.init, 0u);
  box.StartWrite();
  // Five times 0x4000 is 81920, or 0x14000; kept in 16 bits it would shrink to 0x4000. Of the
  // 82020 bytes offered below, 81920 are taken and the last 100 stay with the caller.
  EXPECT_EQ(box.Foe()->ringSize, 5u * kLarge);
  const Bytes file = ecat_mailbox_test::Pattern(5u * kLarge + 100u, 1, 3);
  uint32_t n = static_cast<uint32_t>(file.size());
  ASSERT_EQ(EcatFoEClientWrite(box.Foe(), file.data(), &n), 0u);
  EXPECT_EQ(n, 5u * kLarge) << "the whole ring takes data, not its size cut to 16 bits";
}

// Firmware over FoE in bootstrap, with a CoE request waiting: only FoE
// messages go until the mailbox leaves bootstrap, then the CoE request; the
// slave leaving Bootstrap for Init stops a transfer.
TEST(FoEBootstrap, FirmwareGoesWhileCoEWaits) {
  EcatMailboxBlockSet set = ecat_mailbox_test::TestBlocksFor({ECAT_MBX_BLOCK_COE});
  set.blocks[ECAT_MBX_BLOCK_FOE] = EcatMailboxFoEBlockOfBuild();
  Box both(ecat_mailbox_test::Desc(kSize, kSize, {ECAT_MBX_TYPE_COE, ECAT_MBX_TYPE_FOE}), set);
  ASSERT_EQ(both.init, 0u);
  EcatMailboxSetState(both.mb, ECAT_MBX_STATE_READY);
  auto* foe = static_cast<EcatMailboxFoE*>(both.mb->blocks[ECAT_MBX_BLOCK_FOE]);
  ecat_mailbox_test::TestBlock* coe = ecat_mailbox_test::BlockOf(both.mb, ECAT_MBX_TYPE_COE);
  ASSERT_EQ(EcatMailBoxSetBootstrapParams(both.slave, 1), 0u);
  // Queued before the FoE transfer opens, so the request cannot be last merely because it came
  // later.
  ASSERT_TRUE(ecat_mailbox_test::Queue(coe, Bytes(10, 0x33)));
  ASSERT_EQ(EcatFoEClientOpen(foe, "firmware.efw", 0, ECAT_FOE_FLAG_WRITE | ECAT_FOE_FLAG_NOWAIT), 0u);
  // The 239 bytes make packets of 116, 116 and 7. The short third one ends the file, so no empty
  // packet follows.
  const Bytes firmware = ecat_mailbox_test::Pattern(2 * kFoEPacket + 7, 5, 3);
  std::size_t done = 0;
  std::vector<uint8_t> types;
  uint32_t packet = 0;
  uint32_t closed = 9;
  for (int cycle = 0; cycle < 40 && closed == 9; ++cycle) {
    if (done < firmware.size()) {
      uint32_t n = static_cast<uint32_t>(firmware.size() - done);
      if (EcatFoEClientWrite(foe, firmware.data() + done, &n) == 0) done += n;
    } else {
      closed = EcatFoEClientClose(foe);
    }
    const auto commands = both.Next();
    bool wrote = false, read = false;
    for (EcatCommand* c : commands) {
      wrote = wrote || c == both.mb->writes.items[0].command;
      for (uint16_t i = 0; i < both.mb->reads.count; ++i) read = read || c == both.mb->reads.items[i].command;
    }
    if (wrote) {
      types.push_back(both.mb->writeBuffer[5] & 0x0F);
      const uint8_t* body = both.mb->writeBuffer + ECAT_MBX_HEADER_SIZE;
      // Kept across cycles, because the read that fetches the acknowledge may come in a later
      // cycle than the write. A request has its password at this offset, so it is noted as packet
      // 0.
      packet = body[0] == ECAT_FOE_OP_DATA ? Le32(body + 2) : 0u;
      both.ReturnWrites();
    }
    // The slave acknowledges what it got: the request as packet 0.
    if (read) both.Answer(SlaveSays(ECAT_FOE_OP_ACK, packet));
  }
  EXPECT_EQ(closed, 0u);
  ASSERT_FALSE(types.empty());
  for (uint8_t t : types) EXPECT_EQ(t, ECAT_MBX_TYPE_FOE);
  EXPECT_EQ(coe->count, 1u) << "the CoE request waits";
  ASSERT_EQ(EcatMailBoxSetBootstrapParams(both.slave, 0), 0u);
  both.Next();
  EXPECT_EQ(both.mb->writeBuffer[5] & 0x0F, ECAT_MBX_TYPE_COE);
  EXPECT_EQ(coe->count, 0u);
  both.ReturnWrites();
  // Back in bootstrap, a transfer runs; the slave goes from Bootstrap to Init.
  ASSERT_EQ(EcatMailBoxSetBootstrapParams(both.slave, 1), 0u);
  ASSERT_EQ(EcatFoEClientOpen(foe, "second.efw", 0, ECAT_FOE_FLAG_WRITE | ECAT_FOE_FLAG_NOWAIT), 0u);
  {
    EcatMasterLockScope held(both.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    // The old state is in the high byte and the new one in the low byte: 3 is Bootstrap, 1 is
    // Init. No cycle has run since the open, so even a transfer whose request is unsent must end.
    EcatMailboxPrepareTransition(both.mb, 0x0301);
  }
  EXPECT_EQ(EcatFoEClientClose(foe), 0x8041u);
}

// A client thread blocked in a call while the master ends the transfer: the
// call returns 0x8041 and nothing touches freed memory.
TEST(FoEStop, BlockedClientsReturnWhenTheMasterStopsOrDestroys) {
  enum Blocked { kOpen, kWrite, kClose };
  enum How { kForced, kToInit, kDestroy };
  struct Case {
    const char* text;
    Blocked blocked;
    How how;
    const char* line;  // expected in the trace, or null
  };
  const Case cases[] = {
      {"open, forced time-out pass", kOpen, kForced, "ForceRemove"},
      {"write, forced time-out pass", kWrite, kForced, "ForceRemove"},
      {"close, forced time-out pass", kClose, kForced, "ForceRemove"},
      {"open, slave to Init", kOpen, kToInit, nullptr},
      {"close, slave to Init", kClose, kToInit, nullptr},
      {"open, configuration cleared", kOpen, kDestroy, nullptr},
      {"write, configuration cleared", kWrite, kDestroy, nullptr},
      {"close, configuration cleared", kClose, kDestroy, nullptr},
  };
  for (const Case& c : cases) {
    FoEBox box;
    EcatMailboxFoE* foe = box.Foe();
    if (c.blocked != kOpen) {
      box.StartWrite();
      // The ring is filled to the last byte, so one more byte finds no room and a close has data
      // outstanding. Either call then has to wait, as no cycle runs to empty the ring.
      const Bytes fill = ecat_mailbox_test::Pattern(foe->ringSize, 1, 3);
      uint32_t n = foe->ringSize;
      ASSERT_EQ(EcatFoEClientWrite(foe, fill.data(), &n), 0u) << c.text;
      // The lock is released at the end of this block, before the client thread starts; held any
      // longer, it would stop the client at the lock and not in its wait.
      EcatMasterLockScope held(box.master->foeLock, ECAT_LOCK_RANK_FOE);
      foe->flags &= ~ECAT_FOE_FLAG_NOWAIT;  // the same transfer, now blocking
    }
    // Written by the client thread and read only after the join, which orders the two accesses;
    // the start value matches no expected result.
    uint32_t result = 0xFFFFFFFFu;
    std::thread client([&] {
      uint8_t byte = 0;
      uint32_t one = 1;
      switch (c.blocked) {
        case kOpen: result = EcatFoEClientOpen(foe, "fw", 0, ECAT_FOE_FLAG_WRITE); break;
        case kWrite: result = EcatFoEClientWrite(foe, &byte, &one); break;
        case kClose: result = EcatFoEClientClose(foe); break;
      }
    });
    // The client is inside its call and waits: nobody runs the mailbox.
    for (int i = 0; i < 5000; ++i) {
      {
        EcatMasterLockScope held(box.master->foeLock, ECAT_LOCK_RANK_FOE);
        // The client has entered its call and a message is set up. The lock is dropped before each
        // sleep so the client can get that far, and the loop gives up after about five seconds.
        if (foe->clients == 1 && foe->opcode != 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The step from entering the call to actually waiting cannot be seen from outside, so the
    // client gets a little time to reach it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    switch (c.how) {
      case kForced: EcatMailboxProcessTimeouts(box.mb, 1); break;
      case kToInit: {
        EcatMasterLockScope held(box.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
        // Pre-Operational (2) to Init (1), with the slaves' lock held as for the other transition
        // above.
        EcatMailboxPrepareTransition(box.mb, 0x0201);
        break;
      }
      case kDestroy:
        // The client is still inside its call on this block, so destroy has to get it out before
        // the memory goes.
        EcatMailboxFoEBlockOfBuild()->destroy(foe);
        // The slot is cleared so that nothing using the mailbox later, its teardown included,
        // reaches the destroyed block.
        box.mb->blocks[ECAT_MBX_BLOCK_FOE] = nullptr;
        break;
    }
    client.join();
    EXPECT_EQ(result, 0x8041u) << c.text;
    if (c.line != nullptr) {
      EXPECT_TRUE(box.TraceHas(c.line)) << c.text;
    }
    // After a destroy foe points to freed memory, so neither close nor State() may be called.
    if (c.how != kDestroy) {
      // Over: idle after open's failure or close; a close after a failed
      // write still reports it.
      if (c.blocked == kWrite) {
        EXPECT_EQ(EcatFoEClientClose(foe), 0x8041u) << c.text;
      }
      EXPECT_EQ(box.State(), ECAT_FOE_STATE_IDLE) << c.text;
    }
  }
}

}  // namespace
