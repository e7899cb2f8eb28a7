// The SoE block without a bus: queue refusals, request messages (read,
// fragmented write, cancel), responses with every outcome and trace line,
// notifications and slave info with their receivers, time-outs,
// destruction and init commands.
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

using ecat_mailbox_test::Pattern;
using ecat_mailbox_test::SoESet;
using ecat_mailbox_test::kPending;
using ecat_mailbox_test::kSize;
using ecat_mailbox_test::kSpace;
using ecat_mailbox_test::Box;
using Bytes = std::vector<uint8_t>;

// A request (operations 0 to 3) or a receiver (4, 5) with its outputs.
struct SoEClient {
  // Operation decides which half of the union below is filled, so a test that changes the
  // operation afterwards keeps the pointers of the first one.
  EcatSoECommand c{};
  Bytes data;
  uint8_t flags = 0x40;
  uint32_t length = 0;
  uint16_t error = 0;
  // The 0xEE and 0xEEEE start values differ from the drive and IDN numbers used in the tests, so
  // an output that was never written shows up in a comparison.
  uint8_t drive = 0xEE;
  uint16_t idn = 0xEEEE;
  uint32_t result = kPending;
  // One entry per callback, so comparing with a one-element vector also proves that the callback
  // did not run twice.
  std::vector<uint32_t> heard;
  static void Heard(EcatSoECommand*, void* user, uint32_t result) {
    static_cast<SoEClient*>(user)->heard.push_back(result);
  }
  // The command keeps pointers to this object's own members and to the object itself as the
  // callback's user. It must therefore stay at one address while it is queued, which is why the
  // tests that need several hold them by unique_ptr.
  SoEClient(uint8_t operation, std::size_t size, uint8_t driveNumber = 1, uint16_t idnNumber = 32)
      : data(Pattern(size, 0x30)) {
    c.operation = operation;
    length = static_cast<uint32_t>(size);
    if (operation <= ECAT_SOE_OP_CANCEL) {
      c.u.request.driveNumber = driveNumber;
      c.u.request.elementFlags = &flags;
      c.u.request.idn = idnNumber;
      c.u.request.data = data.data();
      if (operation == ECAT_SOE_OP_READ) {
        // A read takes a pointer: the length goes in as the buffer size and comes back as the
        // number of bytes received. The other requests pass their size by value.
        c.u.request.size.length = &length;
      } else {
        c.u.request.size.dataLength = length;
      }
      c.u.request.errorCode = &error;
    } else {
      c.u.receive.driveNumber = &drive;
      c.u.receive.elementFlags = &flags;
      c.u.receive.idn = &idn;
      c.u.receive.data = data.data();
      c.u.receive.length = &length;
    }
    c.result = &result;
    c.callback = Heard;
    c.user = this;
  }
};

// A mailbox that offers SoE only and is put straight into the ready state, so requests can be
// queued without start-up. The clock is virtual and set back to the same 5 s in each box, so
// deadlines do not depend on the machine.
struct SoEBox : Box {
  SoEBox() : Box(ecat_mailbox_test::Desc(kSize, kSize, {ECAT_MBX_TYPE_SOE}), SoESet()) {
    ecat_mailbox_test::gVirtualNs = 5'000'000'000ull;
    EcatMailboxSetState(mb, ECAT_MBX_STATE_READY);
  }
  EcatMailboxSoE* Soe() { return static_cast<EcatMailboxSoE*>(mb->blocks[ECAT_MBX_BLOCK_SOE]); }
  uint32_t Add(SoEClient& c) { return EcatMailboxSoECommandAdd(Soe(), &c.c); }
  // Builds the next message as the engine would and cuts the body to the length reported. An empty
  // result means that nothing was due or that the request was refused; only the code tells the two
  // apart.
  Bytes Sent(uint16_t space = kSpace, uint32_t* code = nullptr) {
    Bytes body(space);
    uint16_t length = 0;
    uint8_t flags = 0;
    const uint32_t r = EcatMailboxSoEGetNextCommand(Soe(), body.data(), space, &length, &flags);
    if (code != nullptr) *code = r;
    body.resize(r == 0 ? length : 0);
    return body;
  }
  uint32_t Parse(const Bytes& m, uint16_t wkc = 1) {
    return EcatMailBoxSoEParseTelegram(Soe(), m.data(), static_cast<uint32_t>(m.size()), wkc);
  }
  // Compares whole trace lines, so a line with other numbers or extra text does not count.
  bool HasLine(const std::string& line) {
    const auto lines = Trace();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Moves the clock only. Nothing expires until one of the time-out functions is called
  // afterwards.
  void Later(uint32_t ms) { ecat_mailbox_test::gVirtualNs += ms * 1'000'000ull; }
};

// An SoE message: opcode and flags with the drive number, element flags,
// IDN or fragments left, data.
Bytes Soe(uint8_t opcode, uint8_t drive, uint8_t elements, uint16_t idn, const Bytes& data = {}) {
  // The low three bits hold the opcode and the top three the drive. Opcode 2 for drive 1 gives
  // 0x22; 0x0A adds bit 0x08 for more fragments to come, and 0x12 adds bit 0x10 for an error. The
  // next word goes low byte first and is the IDN in a last message, the count of fragments left in
  // the others.
  Bytes m = {static_cast<uint8_t>(opcode | drive << 5), elements, static_cast<uint8_t>(idn),
             static_cast<uint8_t>(idn >> 8)};
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// Each case spoils one field of an otherwise complete command and expects the return code. A
// refused command must leave no trace in the block: the priority stays at its idle 255 and no
// notification receiver is set, while a queued one (code 7) raises the priority to 254.
TEST(SoEQueue, RefusalsNameTheMissingPart) {
  struct Case {
    const char* text;
    uint8_t operation;
    std::function<void(SoEClient&)> change;
    bool bootstrap;
    uint32_t expected;
  };
  const Case cases[] = {
      {"a read", ECAT_SOE_OP_READ, [](SoEClient&) {}, false, 7},
      {"a write", ECAT_SOE_OP_WRITE, [](SoEClient&) {}, false, 7},
      {"a cancel", ECAT_SOE_OP_CANCEL, [](SoEClient&) {}, false, 7},
      {"bootstrap", ECAT_SOE_OP_READ, [](SoEClient&) {}, true, 0x801B},
      {"no result", ECAT_SOE_OP_READ, [](SoEClient& c) { c.c.result = nullptr; }, false, 0x8002},
      {"operation 6", ECAT_SOE_OP_READ, [](SoEClient& c) { c.c.operation = 6; }, false, 0x8002},
      {"read without element flags", ECAT_SOE_OP_READ, [](SoEClient& c) { c.c.u.request.elementFlags = nullptr; },
       false, 0x8002},
      {"read without length", ECAT_SOE_OP_READ, [](SoEClient& c) { c.c.u.request.size.length = nullptr; }, false,
       0x8002},
      {"write without data", ECAT_SOE_OP_WRITE2, [](SoEClient& c) { c.c.u.request.data = nullptr; }, false, 0x8002},
      {"notification receiver without IDN output", ECAT_SOE_OP_NOTIFICATION,
       [](SoEClient& c) { c.c.u.receive.idn = nullptr; }, false, 0x8002},
      {"emergency receiver without length", ECAT_SOE_OP_EMERGENCY,
       [](SoEClient& c) { c.c.u.receive.length = nullptr; }, false, 0x8002},
      // Nothing stored and nobody to tell later: nothing is registered.
      {"notification receiver without event", ECAT_SOE_OP_NOTIFICATION, [](SoEClient&) {}, false, 2},
  };
  for (const Case& k : cases) {
    // The client is declared before the box and so outlives it. Requests still queued get a result
    // written when the mailbox is destroyed, and that write needs a living client.
    SoEClient c(k.operation, 4);
    SoEBox box;
    k.change(c);
    box.mb->bootstrap = k.bootstrap ? 1 : 0;
    EXPECT_EQ(box.Add(c), k.expected) << k.text;
    EXPECT_EQ(EcatMailboxSoEGetPriority(box.Soe()), k.expected == 7 ? 254u : 255u) << k.text;
    EXPECT_EQ(box.Soe()->notify.receiver, nullptr) << k.text;
  }
}

// Nothing is sent here, so the sixteen reads stay in the ring and the seventeenth finds it full.
TEST(SoEQueue, TheRingHoldsSixteenAndTheWrapperWantsAReadyMailbox) {
  std::vector<std::unique_ptr<SoEClient>> clients;
  for (int i = 0; i < 17; ++i) clients.push_back(std::make_unique<SoEClient>(ECAT_SOE_OP_READ, 4));
  SoEBox box;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(box.Add(*clients[i]), 7u) << i;
  EXPECT_EQ(box.Add(*clients[16]), 0x8001u);
  box.mb->state = ECAT_MBX_STATE_INITCMDS;
  // The ring is still full, which alone would give 0x8001. The 0x8017 shows that the wrapper looks
  // at the mailbox state before it gets to the ring.
  EXPECT_EQ(EcatSyncMailBoxSoECommandAdd(box.Soe(), &clients[16]->c), 0x8017u);
}

// Each message has a 4-byte header and room for 118 data bytes, so 300 bytes split into 118, 118
// and 64. The test checks the headers, puts the data together again, and then lets the drive's
// answer complete the request.
TEST(SoEMessage, AWriteThroughA128ByteMailboxGoesInThreeFragments) {
  SoEClient c(ECAT_SOE_OP_WRITE, 300, 2, 0x1234);
  SoEBox box;
  ASSERT_EQ(box.Add(c), 7u);
  const Bytes m1 = box.Sent(), m2 = box.Sent(), m3 = box.Sent();
  ASSERT_EQ(m1.size(), kSpace);
  ASSERT_EQ(m2.size(), kSpace);
  // 4 + 300 - 236 = 68 bytes: the last fragment is cut to the data that remains.
  ASSERT_EQ(m3.size(), 4u + 300u - 2u * 118u);
  // 0x4B is drive 2 in the top bits (0x40), the bit for more fragments (0x08) and the write opcode
  // 3. The next word counts the fragments still to follow, here 2.
  EXPECT_EQ(Bytes(m1.begin(), m1.begin() + 4), (Bytes{0x4B, 0x40, 2, 0}));
  EXPECT_EQ(Bytes(m2.begin(), m2.begin() + 4), (Bytes{0x4B, 0x40, 1, 0}));
  // Without the 0x08 bit the opcode byte is 0x43, and the word that counted fragments now carries
  // IDN 0x1234, low byte first.
  EXPECT_EQ(Bytes(m3.begin(), m3.begin() + 4), (Bytes{0x43, 0x40, 0x34, 0x12}));
  Bytes sent(m1.begin() + 4, m1.end());
  sent.insert(sent.end(), m2.begin() + 4, m2.end());
  sent.insert(sent.end(), m3.begin() + 4, m3.end());
  EXPECT_EQ(sent, c.data);
  EXPECT_TRUE(box.Sent().empty());  // waits for the answer
  // The answer must repeat drive 2 and the IDN of the request, since these are what an answer is
  // matched by.
  EXPECT_EQ(box.Parse(Soe(ECAT_SOE_WRITE_RESPONSE, 2, 0x40, 0x1234)), 0u);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.heard, std::vector<uint32_t>{0u});
}

// A cancel goes out with opcode 3, like a write, and with its 2-byte value behind the header, so
// it needs 6 bytes of space. With 5 it is refused, as is a write that has room for the header
// alone.
TEST(SoEMessage, ReadAndCancelRequestsAndTooSmallSpaces) {
  struct Case {
    const char* text;
    uint8_t operation;
    std::size_t size;
    uint16_t space;
    Bytes expected;  // empty: refused
    const char* line;
  };
  const Case cases[] = {
      {"read", ECAT_SOE_OP_READ, 8, kSpace, {0x21, 0x40, 32, 0}, nullptr},
      {"cancel with its 2-byte value", ECAT_SOE_OP_CANCEL, 2, kSpace, {0x23, 0x40, 32, 0, 0x30, 0x31}, nullptr},
      {"no room for a header", ECAT_SOE_OP_READ, 8, 3, {}, "Mailbox too small for SoE header. Size 3"},
      {"a write with no room for data", ECAT_SOE_OP_WRITE, 8, 4, {}, "Mailbox too small for Write command. Size. 4"},
      {"a cancel without room for its value", ECAT_SOE_OP_CANCEL, 2, 5, {},
       "Mailbox too small for Abort command. Size. 5"},
  };
  for (const Case& k : cases) {
    SoEClient c(k.operation, k.size);
    SoEBox box;
    ASSERT_EQ(box.Add(c), 7u) << k.text;
    uint32_t code = 0;
    EXPECT_EQ(box.Sent(k.space, &code), k.expected) << k.text;
    if (k.line != nullptr) {
      EXPECT_EQ(code, 0x8312u) << k.text;
      // The refusal reaches the client as its result and not just the caller as a return code, so
      // a request that can never be sent does not stay pending.
      EXPECT_EQ(c.result, 0x8312u) << k.text;
      EXPECT_TRUE(box.HasLine(k.line)) << k.text;
    }
  }
}

// Each case queues and sends one read for IDN 32 of drive 1, then feeds answers until one is
// refused. It checks the code returned by the parser, the trace line and what the client finally
// sees.
TEST(SoEAnswer, EveryOutcomeOfARead) {
  struct Case {
    const char* text;
    std::vector<Bytes> answers;
    uint16_t wkc;
    std::size_t buffer;
    uint32_t expected;
    const char* line;
    Bytes read;
  };
  // Five and three bytes together fill the 8-byte buffer exactly, which makes the two-fragment
  // case a boundary check as well.
  const Bytes a = Pattern(5, 0x50), b = Pattern(3, 0x60);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  // The two cases with bad fragment counts use 16-byte buffers: two fragments of five bytes would
  // overflow 8 and fail for their size before the count was judged. After a fragment that
  // announces 2 left, the next one must announce 1, and a final message is too early.
  const Case cases[] = {
      {"whole", {Soe(2, 1, 0x40, 32, a)}, 1, 8, 0, nullptr, a},
      {"in two fragments", {Soe(0x0A, 1, 0x40, 1, a), Soe(2, 1, 0x40, 32, b)}, 1, 8, 0, nullptr, ab},
      {"a fragment counting wrong", {Soe(0x0A, 1, 0x40, 2, a), Soe(0x0A, 1, 0x40, 2, b)}, 1, 16, 0x8313,
       "Fragment is left. Expected: 1, Received: 2", {}},
      {"ending with fragments left", {Soe(0x0A, 1, 0x40, 2, a), Soe(2, 1, 0x40, 32, b)}, 1, 16, 0x8313,
       "Fragment is left. 1", {}},
      {"more than the buffer", {Soe(2, 1, 0x40, 32, Pattern(9))}, 1, 8, 0x8312,
       "Received data too small. Size: 8, Necessary: 9", {}},
      {"error bit", {Soe(0x12, 1, 0x40, 32, {0x05, 0x70})}, 1, 8, 0x8311,
       "DriveNo: 1, IDN: 32 Error bit is set. ErrorCode: 0x7005", {}},
      {"working counter 0", {Soe(2, 1, 0x40, 32, a)}, 0, 8, 0x801A,
       "Invalid working counter for SoE command. DriveNo: 1, IDN: 32", {}},
      {"another drive", {Soe(2, 2, 0x40, 32, a)}, 1, 8, 0x8312, "Drive numbers mismatch. Expected: 1, Received: 2", {}},
      {"another IDN", {Soe(2, 1, 0x40, 33, a)}, 1, 8, 0x8312, "IDNs mismatch. Expected: 32, Received: 33", {}},
      {"a write response to a read", {Soe(4, 1, 0x40, 32)}, 1, 8, 0x8312, "Unexpected SoE packet is received.", {}},
  };
  for (const Case& k : cases) {
    SoEClient c(ECAT_SOE_OP_READ, k.buffer);
    SoEBox box;
    ASSERT_EQ(box.Add(c), 7u) << k.text;
    // The request has to be sent first, because an answer is only matched with a read that is
    // waiting for one.
    ASSERT_FALSE(box.Sent().empty()) << k.text;
    uint32_t last = 0;
    for (const Bytes& m : k.answers) {
      last = box.Parse(m, k.wkc);
      if (last != 0) break;
    }
    EXPECT_EQ(last, k.expected) << k.text;
    if (k.line != nullptr) {
      EXPECT_TRUE(box.HasLine(k.line)) << k.text;
    }
    // Of the cases that return 0x8312, only the one with the wrong opcode leaves the read pending:
    // 0x24 & 7 is 4, a write response. A wrong drive, a wrong IDN or too much data ends the read
    // with that code.
    if (k.expected == 0x8312 && (k.answers[0][0] & 7) == ECAT_SOE_WRITE_RESPONSE) {
      EXPECT_EQ(c.result, kPending) << k.text;  // the read still waits
      continue;
    }
    EXPECT_EQ(c.result, k.expected) << k.text;
    if (k.expected == 0x8311) {
      EXPECT_EQ(c.error, 0x7005u) << k.text;
    }
    if (k.expected == 0) {
      // Only the first length bytes are compared, as the buffer may be larger than the answer and
      // keeps its old pattern behind it.
      EXPECT_EQ(Bytes(c.data.begin(), c.data.begin() + c.length), k.read) << k.text;
      EXPECT_EQ(c.flags, 0x40u) << k.text;
    }
  }
}

// SoE answers carry no invoke id: the fragments of a read that ended before
// its last one (time-out, stop, a refused fragment) or that arrived while no
// read waited must not become the next read's answer. The next read of that
// drive gets its own whole answer or fails; it never succeeds with a tail.
TEST(SoEAnswer, FragmentsOfAnAbandonedReadNeverCompleteTheNext) {
  // Add queues a reader, Send builds its request, Parse feeds one message, Expire moves the clock
  // by 50 ms and runs the normal time-out check, and Stop runs the forced one.
  enum class Do { Add, Send, Parse, Expire, Stop };
  struct Step {
    Do what;
    // Index into the readers of the case, or -1 for steps that concern no particular reader.
    int reader;
    Bytes message;
  };
  struct Reader {
    std::size_t buffer;
    uint8_t drive;
    uint32_t result;
    std::size_t length;  // of the pattern read, when the result is 0
  };
  struct Case {
    const char* text;
    std::vector<Reader> readers;
    std::vector<Step> steps;
  };
  // A 300-byte IDN 32 of drive 1 through a 128-byte mailbox: 118, 118, 64.
  const Bytes whole = Pattern(300, 0x70);
  auto part = [&](std::size_t from, std::size_t n) { return Bytes(whole.begin() + from, whole.begin() + from + n); };
  // The first fragment announces 2 left, the second 1, and the last one carries IDN 32 in place of
  // a count. Since the three hold different parts of one pattern, a read completed by a foreign
  // tail would differ in length or content.
  const Bytes f1 = Soe(0x0A, 1, 0x40, 2, part(0, 118)), f2 = Soe(0x0A, 1, 0x40, 1, part(118, 118)),
              f3 = Soe(2, 1, 0x40, 32, part(236, 64));
  // A complete answer in a single message, without any fragments before it.
  const Bytes small = Soe(2, 1, 0x40, 32, part(0, 4));
  auto add = [](int r) { return Step{Do::Add, r, {}}; };
  auto send = [](int r) { return Step{Do::Send, r, {}}; };
  auto parse = [](const Bytes& m) { return Step{Do::Parse, -1, m}; };
  const Step expire{Do::Expire, -1, {}}, stop{Do::Stop, -1, {}};
  // In the first case f1 goes to reader 0, which then expires. The f2 and f3 that follow belong to
  // its answer and are dropped although reader 1 already waits; f3, being a last message, ends the
  // dropping. The second f1, f2 and f3 are then reader 1's own 300 bytes. The refused read gets to
  // the same point through its 100-byte buffer, too small for the 118 bytes of f1.
  const Case cases[] = {
      {"the tail of a timed-out read comes while the next waits",
       {{400, 1, 0x8018, 0}, {400, 1, 0, 300}},
       {add(0), send(0), parse(f1), expire, add(1), send(1), parse(f2), parse(f3), parse(f1), parse(f2), parse(f3)}},
      {"a late answer's first fragment comes while no read waits",
       {{400, 1, 0x8018, 0}, {400, 1, 0, 300}},
       {add(0), send(0), expire, parse(f1), add(1), send(1), parse(f2), parse(f3), parse(f1), parse(f2), parse(f3)}},
      {"a read refused at its first fragment leaves the rest behind",
       {{100, 1, 0x8312, 0}, {400, 1, 0, 300}},
       {add(0), send(0), parse(f1), add(1), send(1), parse(f2), parse(f3), parse(f1), parse(f2), parse(f3)}},
      {"a read ended by the master's stop",
       {{400, 1, 0x8018, 0}, {400, 1, 0, 300}},
       {add(0), send(0), parse(f1), stop, add(1), send(1), parse(f2), parse(f3), parse(f1), parse(f2), parse(f3)}},
      {"an error response ends the abandoned answer",
       {{400, 1, 0x8018, 0}, {400, 1, 0, 300}},
       {add(0), send(0), parse(f1), expire, add(1), send(1), parse(Soe(0x12, 1, 0x40, 32, {0x05, 0x70})), parse(f1),
        parse(f2), parse(f3)}},
      {"another drive's read is not held up",
       {{400, 1, 0x8018, 0}, {400, 2, 0, 4}},
       {add(0), send(0), parse(f1), expire, add(1), send(1), parse(f2), parse(Soe(2, 2, 0x40, 32, part(0, 4)))}},
      // The answer that ended the dropping may have been the waiting
      // read's own: that read fails, the one after it is not held up.
      {"an answer that never came costs one read, not every later one",
       {{400, 1, 0x8018, 0}, {400, 1, 0x8018, 0}, {400, 1, 0, 4}},
       {add(0), send(0), expire, add(1), send(1), parse(small), expire, add(2), send(2), parse(small)}},
      {"a whole answer leaves nothing to drop",
       {{400, 1, 0, 300}, {400, 1, 0, 4}},
       {add(0), send(0), parse(f1), parse(f2), parse(f3), add(1), send(1), parse(small)}},
  };
  for (const Case& k : cases) {
    std::vector<std::unique_ptr<SoEClient>> readers;
    for (const Reader& r : k.readers) {
      readers.push_back(std::make_unique<SoEClient>(ECAT_SOE_OP_READ, r.buffer, r.drive));
      // Equal to the 50 ms step of Expire, so the clock lands exactly on the deadline and a
      // request counts as expired there.
      readers.back()->c.timeoutMs = 50;
    }
    SoEBox box;
    for (const Step& s : k.steps) {
      switch (s.what) {
        case Do::Add: ASSERT_EQ(box.Add(*readers[s.reader]), 7u) << k.text; break;
        case Do::Send: ASSERT_FALSE(box.Sent().empty()) << k.text; break;
        // The return code is ignored on purpose: a dropped fragment may report whatever it likes,
        // and only the readers' final results are judged.
        case Do::Parse: box.Parse(s.message); break;
        case Do::Expire:
          box.Later(50);
          EcatMailboxSoERemoveTimeoutData(box.Soe());
          break;
        // The forced check ends the waiting read without moving the clock, and the cases expect
        // the same 0x8018 as for a time-out.
        case Do::Stop: EcatMailboxSoEProcessTimeoutData(box.Soe(), 1); break;
      }
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const SoEClient& c = *readers[i];
      EXPECT_EQ(c.result, k.readers[i].result) << k.text << ", reader " << i;
      // There is no data to compare for a read that was meant to fail. A wrong length also skips
      // the comparison below, which could otherwise reach past the end of the pattern.
      if (k.readers[i].result != 0 || c.result != 0) continue;
      EXPECT_EQ(c.length, k.readers[i].length) << k.text << ", reader " << i;
      if (c.length != k.readers[i].length) continue;
      EXPECT_EQ(Bytes(c.data.begin(), c.data.begin() + c.length), part(0, c.length)) << k.text << ", reader " << i;
    }
  }
}

// Covers both orders: a notification that comes before its receiver is stored, and one that finds
// a receiver registered goes to it directly. Storage is limited to sixteen, with the oldest given
// up for the newest.
TEST(SoEReceive, NotificationsWaitForTheirReceiverAndTheOldestIsDropped) {
  SoEBox box;
  // Stored while nobody listens; the next registration gets it at once.
  EXPECT_EQ(box.Parse(Soe(5, 3, 0x08, 0x0101, {0xAA, 0xBB})), 0u);
  SoEClient first(ECAT_SOE_OP_NOTIFICATION, 2);
  EXPECT_EQ(box.Add(first), 0u);
  EXPECT_EQ(first.result, 0u);
  EXPECT_EQ(first.drive, 3u);
  EXPECT_EQ(first.idn, 0x0101u);
  EXPECT_EQ(first.flags, 0x08u);
  EXPECT_EQ(first.data, (Bytes{0xAA, 0xBB}));
  // A registered receiver with an event hears the next one; a second is busy.
  EcatSyncEvent* event = EcatSyncCreateEvent();
  SoEClient waiting(ECAT_SOE_OP_NOTIFICATION, 2);
  // With nothing stored, a receiver is only accepted if it brings an event; without one the
  // registration returns 2.
  waiting.c.event = event;
  EXPECT_EQ(box.Add(waiting), 7u);
  SoEClient second(ECAT_SOE_OP_NOTIFICATION, 2);
  second.c.event = event;
  EXPECT_EQ(box.Add(second), 0x803Fu);
  EXPECT_EQ(box.Parse(Soe(5, 1, 0, 7, {1, 2})), 0u);
  EXPECT_EQ(waiting.result, 0u);
  EXPECT_EQ(waiting.heard, std::vector<uint32_t>{0u});
  EXPECT_EQ(waiting.idn, 7u);
  EXPECT_EQ(EcatSyncWaitEvent(event, ECAT_WAIT_TEST), 0u);
  EcatSyncDestroyEvent(event);
  // Seventeen stored: the first is gone.
  for (uint16_t i = 0; i < 17; ++i) ASSERT_EQ(box.Parse(Soe(5, 0, 0, static_cast<uint16_t>(100 + i), {0, 0})), 0u);
  std::vector<uint16_t> idns;
  // One more try than there are places. IDNs 100 to 116 were stored, so 100 is lost and 101 to 116
  // come out in order of arrival before a registration finds nothing.
  for (int i = 0; i < 17; ++i) {
    SoEClient r(ECAT_SOE_OP_NOTIFICATION, 2);
    if (box.Add(r) != 0) break;
    idns.push_back(r.idn);
  }
  ASSERT_EQ(idns.size(), 16u);
  EXPECT_EQ(idns.front(), 101u);
  EXPECT_EQ(idns.back(), 116u);
  // A notification carries two data bytes, so a single one is refused.
  EXPECT_EQ(box.Parse(Soe(5, 0, 0, 1, {0})), 0x8312u);
  EXPECT_TRUE(box.HasLine("Received data too small. Size: 1, Necessary: 2"));
}

TEST(SoEReceive, SlaveInfoRaisesItsEventAndReachesTheEmergencyReceiver) {
  SoEBox box;
  EXPECT_EQ(box.Parse(Soe(6, 2, 0x10, 0x0055, {0x34, 0x12, 9, 9})), 0u);
  // The first two data bytes, low byte first, become 0x1234. The last value packs the IDN, the
  // element flags and the drive into one word: 0x0055, 0x10 << 16 and 2 << 24 give 0x02100055.
  const ecat_mailbox_test::Event raised{ECAT_EVENT_SOE_SLAVE_INFO, 0x1001, 0x1234, 0x0055u | 0x10u << 16 | 2u << 24};
  EXPECT_NE(std::find(box.services.events.begin(), box.services.events.end(), raised), box.services.events.end());
  SoEClient small(ECAT_SOE_OP_EMERGENCY, 3);
  // Three bytes cannot hold the four that are stored, so the receiver is refused and gets no
  // shortened copy.
  EXPECT_EQ(box.Add(small), 0x8001u);
  EXPECT_EQ(box.Parse(Soe(6, 2, 0x10, 0x0056, {1, 2, 3, 4})), 0u);
  SoEClient r(ECAT_SOE_OP_EMERGENCY, 8);
  EXPECT_EQ(box.Add(r), 0u);
  // The newer info is delivered, not the 0x0055 that came first.
  EXPECT_EQ(r.idn, 0x0056u);
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 4), (Bytes{1, 2, 3, 4}));
}

// The early read has a 50 ms limit and expires; the other one sets none and must survive the same
// check. Destroying the mailbox then ends what is left, the waiting receiver included, with
// 0x8041.
TEST(SoETimeout, ExpiredRequestsAreNamedAndDestroyEndsEverything) {
  SoEClient early(ECAT_SOE_OP_READ, 4, 1, 77);
  early.c.timeoutMs = 50;
  SoEClient late(ECAT_SOE_OP_READ, 4);
  SoEClient receiver(ECAT_SOE_OP_EMERGENCY, 4);
  EcatSyncEvent* event = EcatSyncCreateEvent();
  receiver.c.event = event;
  SoEBox box;
  ASSERT_EQ(box.Add(early), 7u);
  ASSERT_EQ(box.Add(late), 7u);
  ASSERT_EQ(box.Add(receiver), 7u);
  box.Later(50);
  EcatMailboxSoERemoveTimeoutData(box.Soe());
  EXPECT_EQ(early.result, 0x8018u);
  EXPECT_TRUE(box.HasLine("Remove timeout object. DriveNo: 1 IDN: 77"));
  EXPECT_EQ(late.result, kPending);
  EcatMailBoxDestroy(box.mb);
  // The mailbox is gone, so both pointers to it are cleared before the box itself is torn down.
  box.mb = nullptr;
  box.slave->mailbox = nullptr;
  EXPECT_EQ(late.result, 0x8041u);
  EXPECT_EQ(receiver.result, 0x8041u);
  // Destruction also signals the receiver's event, so a thread blocked on it wakes up and does not
  // wait for a message that cannot come.
  EXPECT_EQ(EcatSyncWaitEvent(event, ECAT_WAIT_TEST), 0u);
  EcatSyncDestroyEvent(event);
}

// Init commands run while the mailbox is still starting. The answer to the only one queued decides
// the outcome: success makes the mailbox ready, an error response (0x14 is opcode 4 with the error
// bit 0x10) makes it failed.
TEST(SoEInit, OnlyWritesAndAFailureStopsTheMailbox) {
  struct Case {
    const char* text;
    uint8_t opCode;
    Bytes answer;  // empty: not queued
    uint32_t added;
    uint8_t state;
  };
  const Case cases[] = {
      {"a read is no init command", 1, {}, 0x8002, ECAT_MBX_STATE_INITCMDS},
      {"written", 3, Soe(4, 1, 0x40, 32), 0, ECAT_MBX_STATE_READY},
      {"refused by the drive", 3, Soe(0x14, 1, 0x40, 32, {4, 0x70}), 0, ECAT_MBX_STATE_FAILED},
  };
  for (const Case& k : cases) {
    Bytes data = Pattern(4);
    EcatMailboxSoEInitCmd init{};
    init.opCode = k.opCode;
    init.driveNo = 1;
    init.idn = 32;
    init.elements = 0x40;
    init.data = data.data();
    init.dataLength = 4;
    SoEBox box;
    // Replaces the ready state that the box sets, as the transitions checked below start from
    // here.
    box.mb->state = ECAT_MBX_STATE_INITCMDS;
    EXPECT_EQ(EcatMailBoxSoEAddInitObject(box.Soe(), &init, 0), k.added) << k.text;
    if (k.answer.empty()) continue;
    EXPECT_EQ(EcatMailBoxSoEIsInitObject(box.Soe()), 1u) << k.text;
    EXPECT_EQ(box.Sent(), (Bytes{0x23, 0x40, 32, 0, 1, 2, 3, 4})) << k.text;
    box.Parse(k.answer);
    // Both answers remove the object, so a failed command is not sent again.
    EXPECT_EQ(EcatMailBoxSoEIsInitObject(box.Soe()), 0u) << k.text;
    EXPECT_EQ(box.mb->state, k.state) << k.text;
  }
}

}  // namespace
