// The CoE block's init path against the mailbox engine without a bus: the
// request bodies, the exchange of a segmented download, aborts, time-outs,
// response checks, and the init commands of a transition through the
// transition unit's mailbox part.
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_client_record.h"
#include "mailbox/ecatmailbox/coe/ecatslaveod_slave.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_mailbox_test::Box;
using ecat_mailbox_test::Event;
using Bytes = std::vector<uint8_t>;

// A transition is one number with the state left in the high byte and the state entered in the low
// byte. 0x0204 goes from Pre-Op (2) to Safe-Op (4), and 0x0402 goes back.
constexpr uint32_t kPS = 0x0204;
constexpr uint32_t kSP = 0x0402;

// A mailbox of 128-byte sync managers with the real CoE block (protocols
// CoE and EoE; EoE has no block, so its commands only carry state words).
EcatMailboxBlockSet CoESet() {
  EcatMailboxBlockSet set{};
  set.blocks[ECAT_MBX_BLOCK_COE] = EcatMailboxCoEBlockOfBuild();
  return set;
}

struct CoEBox : Box {
  // The base needs the block set to build the mailbox, so it is passed in before the body runs.
  // The virtual clock is global and tests move it, so each box sets it back to 5,000 ms; a test
  // that wants another time must set it after making its box. READY then lets requests be queued
  // at once.
  explicit CoEBox(uint16_t size = 128) : Box(ecat_mailbox_test::Desc(size, size, {3, 2}), CoESet()) {
    ecat_mailbox_test::gVirtualNs = 5'000'000'000ull;
    EcatMailboxSetState(mb, ECAT_MBX_STATE_READY);
  }
  EcatMailboxCoE* Coe() { return static_cast<EcatMailboxCoE*>(mb->blocks[ECAT_MBX_BLOCK_COE]); }

  // Builds a command as an ENI would give it and hands it to the mailbox. The default belongs to
  // Pre-Op to Safe-Op and is enabled. Commands keep the order in which they are added, which later
  // shows as the row number in failure reports. The transitions must fit the command's fixed
  // array, and the data length is held in 16 bits.
  EcatMailboxCoEInitCmd* Add(uint16_t index, uint8_t sub, uint8_t ccs, const Bytes& data,
                             std::vector<uint32_t> transitions = {kPS}, uint8_t disabled = 0) {
    EcatMailboxCoEInitCmd* c = EcatMailboxCoEInitCmdCreate();
    c->index = index;
    c->subIndex = sub;
    c->ccs = ccs;
    c->disabled = disabled;
    for (uint32_t t : transitions) c->head.transitions[c->head.transitionCount++].transition = t;
    if (!data.empty()) {
      // The caller's vector is often a temporary, while the command is read much later when the
      // transition runs, so the bytes are copied into memory of the command's own. Without data
      // the pointer and length stay as the create call left them.
      c->data = static_cast<uint8_t*>(EcatMallocEx(data.size()));
      std::memcpy(c->data, data.data(), data.size());
      c->dataLength = static_cast<uint16_t>(data.size());
    }
    EXPECT_EQ(EcatMailboxAddCoEInitCmd(mb, c), 0u);
    return c;
  }

  // One mailbox cycle's write: the CoE body written (empty when none), with
  // the write datagram returned to the block as sent.
  Bytes Sent() {
    uint32_t code = 0;
    const auto commands = Next(&code);
    const uint16_t length = static_cast<uint16_t>(mb->writeBuffer[0] | mb->writeBuffer[1] << 8);
    bool wrote = false;
    for (EcatCommand* c : commands) wrote = wrote || c == mb->writes.items[0].command;
    if (!wrote) return {};
    // The body is copied out before the datagram is returned, so the result does not depend on
    // what the return does to the buffer. The length comes from the first two header bytes, low
    // byte first: 0x7A 0x00 is a body of 122 bytes.
    Bytes body(mb->writeBuffer + ECAT_MBX_HEADER_SIZE, mb->writeBuffer + ECAT_MBX_HEADER_SIZE + length);
    ReturnWrites();
    return body;
  }
  // Puts the six-byte mailbox header before the CoE body and feeds it through the mailbox's read
  // path, so the result is what the whole path answered. Use Parse instead when the block's own
  // return code or an exact, short message length matters.
  uint32_t Reply(const Bytes& body) {
    Bytes m(ECAT_MBX_HEADER_SIZE, 0);
    m[0] = static_cast<uint8_t>(body.size());
    m[1] = static_cast<uint8_t>(body.size() >> 8);
    m[5] = ECAT_MBX_TYPE_COE;  // counter 0: always taken
    m.insert(m.end(), body.begin(), body.end());
    return Answer(m);
  }
  // The same, straight into the block: exactly the bytes of the message.
  uint32_t Parse(const Bytes& body) {
    Bytes m(ECAT_MBX_HEADER_SIZE, 0);
    // Just the low length byte is set, so a body passed here must stay below 256 bytes.
    m[0] = static_cast<uint8_t>(body.size());
    m[5] = ECAT_MBX_TYPE_COE;
    m.insert(m.end(), body.begin(), body.end());
    return EcatMailBoxCoEParseTelegram(Coe(), m.data(), static_cast<uint16_t>(m.size()), ECAT_MBX_PARSE_READ);
  }
  bool TraceHas(const std::string& text) { return ecat_test::LinesWith(Trace(), text) > 0; }
};

// The ten-byte SDO body: two CoE header bytes with the service in the top four bits, the command
// byte, the index low byte first, the subindex, and a 32-bit word low byte first. Sdo(3, 0x60,
// 0x8000, 2) gives 00 30 60 00 80 02 00 00 00 00.
Bytes Sdo(uint8_t service, uint8_t command, uint16_t index, uint8_t sub, uint32_t word = 0) {
  return {0x00, static_cast<uint8_t>(service << 4), command, static_cast<uint8_t>(index),
          static_cast<uint8_t>(index >> 8), sub, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
          static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
}
Bytes DownloadDone(uint16_t index, uint8_t sub) { return Sdo(3, 0x60, index, sub); }
// A segment response carries no index, so those bytes stay zero and the toggle in bit 4 is what
// ties it to its segment: toggle 0 gives 0x20, toggle 1 gives 0x30.
Bytes SegmentDone(uint8_t toggle) { return Sdo(3, static_cast<uint8_t>(0x20 | toggle << 4), 0, 0); }
// An abort travels as service 2, the SDO request service, even when it comes from the server. The
// word holds the abort code, and index and subindex say whose transfer it ends.
Bytes Abort(uint16_t index, uint8_t sub, uint32_t code) { return Sdo(2, 0x80, index, sub, code); }
// The top byte is widened to unsigned before its shift, since a set top bit shifted by 24 would
// not fit an int. E8 03 00 00 reads as 1000.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
// Seven shares no factor with 256, so the values repeat only after 256 bytes. Two neighbouring
// segments of 119 bytes therefore start 65 apart (119 * 7 mod 256), and a segment that is lost,
// doubled or swapped shows in the comparison.
Bytes Pattern(std::size_t n) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  return data;
}

// Runs every init command of the transition, each answered as done; the
// (index, subindex) of each request in the order sent.
std::vector<std::pair<uint16_t, uint8_t>> RunAll(CoEBox& b, uint32_t transition, int rounds = 64) {
  std::vector<std::pair<uint16_t, uint8_t>> order;
  for (int i = 0; i < rounds; ++i) {
    // Queuing is tried again in every round, so commands that found the ring full move up as
    // places become free. No more items alone is not the end: the last queued command may still
    // wait for its answer, and READY shows that it got one.
    if (EcatMailboxAddNextTransitionCmd(b.mb, transition) == ECAT_S_NOMOREITEMS && b.mb->state == ECAT_MBX_STATE_READY)
      break;
    const Bytes body = b.Sent();
    if (body.empty()) continue;
    const uint16_t index = static_cast<uint16_t>(body[3] | body[4] << 8);
    order.emplace_back(index, body[5]);
    b.Reply(DownloadDone(index, body[5]));
  }
  return order;
}

TEST(CoEInitBodies, DownloadAndUploadRequestsByLengthAndExpeditedKey) {
  struct Case {
    const char* text;
    // The request types are 1 for a download and 2 for an upload; adding 4 gives the
    // complete-access form, so 5 and 6.
    uint8_t type;
    uint32_t length;
    uint8_t expedited;
    uint16_t bodyLength;
    uint8_t command;
    // Bytes 12 to 15 are counted from the mailbox header, so they are bytes 6 to 9 of the body.
    // They hold the total size in a normal download and the data in an expedited one.
    uint32_t bytes12to15;  // ~0u: the data themselves
  };
  // A 128-byte mailbox leaves a body of 122 and, after ten bytes of SDO header, 112 data bytes in
  // the initiate. The expedited command is 0x23 with the unused byte count in bits 2 and 3, so 1
  // byte gives 0x2F. The same sum for 0 bytes would give 0x33, whose bit 4 means complete access,
  // hence the normal form there. Complete access adds 0x10.
  const Case cases[] = {
      {"0 bytes: a normal download of size 0, not 0x33", 1, 0, 1, 10, 0x21, 0},
      {"0 bytes without expedited", 1, 0, 0, 10, 0x21, 0},
      {"1 byte expedited", 1, 1, 1, 10, 0x2F, ~0u},
      {"2 bytes expedited", 1, 2, 1, 10, 0x2B, ~0u},
      {"3 bytes expedited", 1, 3, 1, 10, 0x27, ~0u},
      {"4 bytes expedited", 1, 4, 1, 10, 0x23, ~0u},
      {"1 byte normal", 1, 1, 0, 11, 0x21, 1},
      {"4 bytes normal", 1, 4, 0, 14, 0x21, 4},
      {"5 bytes", 1, 5, 1, 15, 0x21, 5},
      {"6 bytes", 1, 6, 0, 16, 0x21, 6},
      {"7 bytes", 1, 7, 1, 17, 0x21, 7},
      {"8 bytes", 1, 8, 0, 18, 0x21, 8},
      {"112 bytes fill the initiate", 1, 112, 1, 122, 0x21, 112},
      {"113 bytes leave one for a segment", 1, 113, 0, 122, 0x21, 113},
      {"1000 bytes", 1, 1000, 1, 122, 0x21, 1000},
      {"complete access, 2 bytes expedited", 5, 2, 1, 10, 0x3B, ~0u},
      {"complete access, 0 bytes", 5, 0, 1, 10, 0x31, 0},
      {"complete access, 20 bytes", 5, 20, 1, 30, 0x31, 20},
      {"upload", 2, 0, 1, 10, 0x40, 0},
      {"complete-access upload", 6, 0, 1, 10, 0x50, 0},
  };
  for (const Case& c : cases) {
    CoEBox b;
    b.Coe()->expedited = c.expedited;
    const Bytes data = Pattern(c.length);
    ASSERT_EQ(EcatMailBoxCoEAddInitObject(b.Coe(), 0x2000, 1, c.type, 0, c.length, data.data(), 0), 0u) << c.text;
    // The priority query comes before the next-command call because it also picks the ring that
    // call serves. Zero is the init ring's priority, ahead of a client's 254.
    ASSERT_EQ(EcatMailboxCoEGetPriority(b.Coe()), 0u) << c.text;
    uint8_t body[122] = {};
    uint16_t length = 0;
    uint8_t flags = 0;
    ASSERT_EQ(EcatMailboxCoEGetNextCommand(b.Coe(), body, sizeof body, &length, &flags), 0u) << c.text;
    EXPECT_EQ(flags, ECAT_MBX_NEXT_WRITE) << c.text;
    EXPECT_EQ(length, c.bodyLength) << c.text;
    EXPECT_EQ(body[1] >> 4, 2) << c.text << ": SDO request";
    EXPECT_EQ(body[2], c.command) << c.text;
    EXPECT_EQ(body[3] | body[4] << 8, 0x2000) << c.text;
    EXPECT_EQ(body[5], 1) << c.text;
    if (c.bytes12to15 == ~0u) {
      // All four bytes are compared, so the ones an expedited download does not use must be zero.
      // The marker occurs just in rows of 1 to 4 bytes, which keeps the copy within the four.
      Bytes expected(4, 0);
      std::memcpy(expected.data(), data.data(), c.length);
      EXPECT_EQ(Bytes(body + 6, body + 10), expected) << c.text;
    } else {
      EXPECT_EQ(Le32(body + 6), c.bytes12to15) << c.text;
      if (c.bodyLength > 10) {
        // When the data exceed one request, the body ends at 122 bytes and this compares the first
        // 112 data bytes, while the size field above still announces the total, such as 113.
        EXPECT_EQ(Bytes(body + 10, body + c.bodyLength), Bytes(data.begin(), data.begin() + (c.bodyLength - 10)))
            << c.text;
      }
    }
  }
}

TEST(CoEInitExchange, ThousandBytesGoAsInitiateAndEightTogglingSegments) {
  CoEBox b;
  const Bytes data = Pattern(1000);
  b.Add(0x8000, 2, 1, data);
  ASSERT_EQ(EcatMailboxPrepareTransition(b.mb, kPS), 0u);
  ASSERT_EQ(EcatMailboxAddNextTransitionCmd(b.mb, kPS), 0u);
  Bytes first = b.Sent();
  ASSERT_EQ(first.size(), 122u);
  EXPECT_EQ(first[2], 0x21);
  EXPECT_EQ(Le32(&first[6]), 1000u);
  // Collects the payload as a server would, so the final comparison proves that the pieces join
  // without a gap or overlap.
  Bytes received(first.begin() + 10, first.end());
  b.Reply(DownloadDone(0x8000, 2));
  for (int s = 0; s < 8; ++s) {
    const Bytes seg = b.Sent();
    const bool last = s == 7;
    // The initiate takes 112 of the 1000 bytes and leaves 888. A segment has three header bytes
    // and so carries 119; seven of them take 833, and the eighth carries the last 55.
    const std::size_t n = last ? 55 : 119;
    ASSERT_EQ(seg.size(), n + 3) << "segment " << s;
    // The toggle sits in bit 4 and starts at 0 for the first segment, and bit 0 marks the last
    // one. The commands run 0x00, 0x10, 0x00 and so on up to 0x11.
    EXPECT_EQ(seg[2], static_cast<uint8_t>((s & 1) << 4 | (last ? 1 : 0))) << "segment " << s;
    received.insert(received.end(), seg.begin() + 3, seg.end());
    // The next segment depends on this confirmation with the same toggle; a wrong one would leave
    // the transfer waiting for its time-out.
    b.Reply(SegmentDone(static_cast<uint8_t>(s & 1)));
  }
  EXPECT_EQ(received, data);
  EXPECT_EQ(b.mb->state, ECAT_MBX_STATE_READY);
  EXPECT_EQ(EcatMailboxAddNextTransitionCmd(b.mb, kPS), ECAT_S_NOMOREITEMS);
}

TEST(CoEInitTransition, CommandsRunInRowOrderAndOnlyTheirOwnTransition) {
  CoEBox b;
  b.Add(0x1001, 1, 1, {1});
  b.Add(0x1002, 0, 1, {2, 2}, {kSP});
  // The wanted transition is the second in this command's list, so the match must look through the
  // whole list and not just at its first place.
  b.Add(0x1003, 3, 1, {3, 3, 3, 3}, {0x0202, kPS});
  b.Add(0x1004, 4, 1, {4}, {kPS}, /*disabled=*/1);
  b.Add(0x1005, 5, 1, {5, 5, 5, 5, 5});
  ASSERT_EQ(EcatMailboxPrepareTransition(b.mb, kPS), 0u);
  // Preparing already moves the mailbox out of READY when an enabled command belongs to the
  // transition, before anything is queued. That is what lets a caller tell a transition with work
  // from one without.
  EXPECT_EQ(b.mb->state, ECAT_MBX_STATE_INITCMDS);
  const auto order = RunAll(b, kPS);
  const std::vector<std::pair<uint16_t, uint8_t>> expected = {{0x1001, 1}, {0x1003, 3}, {0x1005, 5}};
  EXPECT_EQ(order, expected) << "a disabled command and one of another transition never run";
  EXPECT_EQ(b.mb->state, ECAT_MBX_STATE_READY);
}

// Nothing would bring the mailbox back from its init commands: the
// transition would wait for ever.
TEST(CoEInitTransition, OnlyDisabledCommandsLeaveTheMailboxReady) {
  CoEBox b;
  b.Add(0x1004, 4, 1, {4}, {kPS}, /*disabled=*/1);
  ASSERT_EQ(b.mb->state, ECAT_MBX_STATE_READY);
  ASSERT_EQ(EcatMailboxPrepareTransition(b.mb, kPS), 0u);
  EXPECT_EQ(b.mb->state, ECAT_MBX_STATE_READY);
  EXPECT_EQ(EcatMailboxAddNextTransitionCmd(b.mb, kPS), ECAT_S_NOMOREITEMS);
}

// A full ring means busy: the commands beyond it wait and follow as it
// drains, and the transition succeeds.
TEST(CoEInitTransition, TwelveCommandsAllRunInOrderThroughTheSevenPlaceRing) {
  CoEBox b;
  for (uint8_t i = 0; i < 12; ++i) b.Add(static_cast<uint16_t>(0x3000 + i), i, 1, {i});
  ASSERT_EQ(EcatMailboxPrepareTransition(b.mb, kPS), 0u);
  // Try again is not an error: the call has filled the ring and has five commands left. RunAll
  // repeats the call, and each confirmed command makes room for the next one.
  EXPECT_EQ(EcatMailboxAddNextTransitionCmd(b.mb, kPS), ECAT_S_TRYAGAIN) << "seven queued, five wait";
  std::vector<std::pair<uint16_t, uint8_t>> order = RunAll(b, kPS);
  ASSERT_EQ(order.size(), 12u);
  // The index and the subindex both count up with the row, so an exchange of two commands or a
  // command sent twice would show here.
  for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(order[i], std::make_pair(static_cast<uint16_t>(0x3000 + i), i));
  EXPECT_EQ(b.mb->state, ECAT_MBX_STATE_READY);
  EXPECT_FALSE(b.TraceHas("timeout"));
}

TEST(CoEInitTransition, AnAbortEndsTheTransitionUnlessSkipped) {
  struct Case {
    const char* text;
    uint8_t skipAbort;
    std::size_t sent;
    uint8_t finalState;
    // The state word kept for the aborted command's transition is 5 when the abort ended the ring
    // and 1 when the abort was skipped. Both values count as a failure in the query below.
    uint16_t stateWord;
  };
  // Without the skip the third command is dropped, so two requests go out and the mailbox ends as
  // failed. With it the third still goes out and the mailbox gets back to READY, but the trace,
  // the event and the slave's status bit report the abort just the same.
  const Case cases[] = {{"abort ends the ring", 0, 2, ECAT_MBX_STATE_FAILED, 5},
                        {"skipabort runs the third", 1, 3, ECAT_MBX_STATE_READY, 1}};
  for (const Case& c : cases) {
    CoEBox b;
    b.Coe()->skipAbort = c.skipAbort;
    b.Add(0x6000, 1, 1, {1});
    b.Add(0x6001, 2, 1, {2});
    b.Add(0x6002, 3, 1, {3});
    EcatMailboxPrepareTransition(b.mb, kPS);
    EcatMailboxAddNextTransitionCmd(b.mb, kPS);
    std::size_t sent = 0;
    // Ten rounds are more than three commands need. The loop goes on after the abort on purpose,
    // so a request sent after the ring has ended would raise the count.
    for (int i = 0; i < 10; ++i) {
      const Bytes body = b.Sent();
      if (body.empty()) continue;
      ++sent;
      const uint16_t index = static_cast<uint16_t>(body[3] | body[4] << 8);
      b.Reply(index == 0x6001 ? Abort(0x6001, 2, 0x06020000) : DownloadDone(index, body[5]));
    }
    EXPECT_EQ(sent, c.sent) << c.text;
    EXPECT_EQ(b.mb->state, c.finalState) << c.text;
    EXPECT_TRUE(b.TraceHas("Transition aborted: 0x6001:2: The object does not exist in the object directory."))
        << c.text;
    EXPECT_NE(b.slave->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0) << c.text;
    const auto& ev = b.services.events;
    // The third event field packs subindex, request type and index: subindex 2, download 1 and
    // index 0x6001 make 0x60010102. The fourth is the abort code as the server sent it.
    EXPECT_NE(std::find(ev.begin(), ev.end(), Event{ECAT_EVENT_COE_ABORT, 0x1001, 2u | 1u << 8 | 0x6001u << 16, 0x06020000}),
              ev.end())
        << c.text;
    EXPECT_NE(std::find(ev.begin(), ev.end(), Event{ECAT_EVENT_MBX_INITCMD_STATE, 0x1001, 1u | 3u << 16, c.stateWord}),
              ev.end())
        << c.text;
    // The failure comes back through the query, and clearing it holds.
    uint8_t kind = 0;
    uint16_t row = 0, word = 0;
    uint32_t transition = 0;
    // Mode 0 asks for the first failure and mode 1 for the next one. One command failed, so the
    // second call finds nothing. Row 1 is the second command added, since rows count from zero.
    ASSERT_EQ(EcatMailboxGetFailInitCmdState(b.mb, 0, &kind, &row, &word, &transition), 0u) << c.text;
    EXPECT_EQ(kind, ECAT_MBX_FAILKIND_COE);
    EXPECT_EQ(row, 1u);
    EXPECT_EQ(word, c.stateWord);
    EXPECT_EQ(transition, kPS);
    EXPECT_EQ(EcatMailboxGetFailInitCmdState(b.mb, 1, &kind, &row, &word, &transition), ECAT_E_ENTRYEMPTY) << c.text;
  }
}

TEST(CoEInitTransition, FailureQueryWalksEveryKindAndClearsEoEToo) {
  CoEBox b;
  b.Add(0x7000, 0, 1, {1}, {0x0202, kPS});
  // EoE has no block in this box, so its command can't run; a state word set by hand stands for a
  // failure that the query has to find in another command list.
  EcatMailboxEoEInitCmd* eoe = EcatMailboxEoEInitCmdCreate();
  eoe->head.transitionCount = 1;
  eoe->head.transitions[0] = {kPS, 1, 0};
  ASSERT_EQ(EcatMailboxAddEoEInitCmd(b.mb, eoe), 0u);
  auto* coe = static_cast<EcatMailboxCoEInitCmd*>(b.mb->initCmds[ECAT_MBX_INITCMD_COE].items[0]);
  // State words belong to a command's transitions and not to the command, so this one command
  // gives two separate results.
  coe->head.transitions[0].state = 5;
  coe->head.transitions[1].state = 1;
  uint8_t kind = 0;
  uint16_t row = 0, word = 0;
  uint32_t transition = 0;
  struct Seen {
    uint8_t kind;
    uint16_t word;
    uint32_t transition;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // Starts with mode 0 and goes on with mode 1 until the query returns an error. The results come
  // list by list, CoE (kind 2) before EoE (kind 3), and within a command in the order of its
  // transitions.
  for (uint32_t mode = 0; EcatMailboxGetFailInitCmdState(b.mb, mode, &kind, &row, &word, &transition) == 0; mode = 1)
    seen.push_back({kind, word, transition});
  const std::vector<Seen> expected = {{2, 5, 0x0202}, {2, 1, kPS}, {3, 1, kPS}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(EcatMailboxGetFailInitCmdState(b.mb, 2, &kind, &row, &word, &transition), 0u);
  EXPECT_EQ(EcatMailboxGetFailInitCmdState(b.mb, 0, &kind, &row, &word, &transition), ECAT_E_ENTRYEMPTY)
      << "mode 2 clears the EoE state words as well";
  // Through the slave's query too.
  coe->head.transitions[1].state = 1;
  uint16_t found = 0;
  uint16_t index = 0, slaveTransition = 0, result = 0;
  ASSERT_EQ(EcatSlaveGetFailInitCmdState(b.slave, 0, &found, &index, &slaveTransition, &result), 0u);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(slaveTransition, kPS);
  EXPECT_EQ(result, 1u);
}

TEST(CoEInitTimeout, ASilentServerEndsTheRingAfterItsTimeOutAcrossTheClockWrap) {
  struct Case {
    const char* text;
    uint64_t startMs;
  };
  // The block keeps its deadline in 32-bit milliseconds. A start at 0xFFFFFFFF - 400 plus 1000
  // wraps to 599, which is smaller than the time of sending. A plain comparison of the two would
  // expire the request at once; the row shows that the full second still passes.
  const Case cases[] = {{"ordinary clock", 5000}, {"across the 32-bit wrap", 0xFFFFFFFFull - 400}};
  for (const Case& c : cases) {
    CoEBox b;
    // Set after the box is made, since its constructor puts the clock back, and before the request
    // is sent, since the deadline counts from here.
    ecat_mailbox_test::gVirtualNs = c.startMs * 1'000'000ull;
    b.Add(0x5000, 0, 1, {1, 2});
    EcatMailboxPrepareTransition(b.mb, kPS);
    EcatMailboxAddNextTransitionCmd(b.mb, kPS);
    ASSERT_FALSE(b.Sent().empty()) << c.text;
    ecat_mailbox_test::gVirtualNs = (c.startMs + 999) * 1'000'000ull;
    // The cycle is run for its time-out check, so its body is ignored. At 999 ms the request must
    // survive and at 1000 ms it must end, which fixes the limit to the millisecond.
    b.Sent();
    EXPECT_EQ(b.mb->state, ECAT_MBX_STATE_INITCMDS) << c.text << ": still waiting at 999 ms";
    ecat_mailbox_test::gVirtualNs = (c.startMs + 1000) * 1'000'000ull;
    b.Sent();
    EXPECT_EQ(b.mb->state, ECAT_MBX_STATE_FAILED) << c.text;
    EXPECT_EQ(EcatMailBoxCoEIsInitObject(b.Coe()), 0u) << c.text;
    EXPECT_TRUE(b.TraceHas("EcatMailboxCoERemoveTimeoutObjects: SdoDownload: 0x5000:0: Remove timeout init object. "
                           "Slave's Fix.Addr: 0x1001."))
        << c.text;
    // The next transition starts cleanly: nothing listed, 2 -> 1 -> 3.
    EXPECT_EQ(EcatMailboxPrepareTransition(b.mb, kSP), 0u);
    EXPECT_EQ(b.mb->state, ECAT_MBX_STATE_READY) << c.text;
  }
}

TEST(CoEInitResponses, MisfitsLeaveTheHeadToItsTimeOut) {
  struct Case {
    const char* text;
    Bytes reply;
    uint32_t code;
  };
  // The codes tell which check refused the reply: 0x90C0 for another index or subindex, 0x90C3 for
  // a wrong specifier and 0x90C5 for an SDO body that is too short. A segment response has index 0
  // as well, yet gives 0x90C3, so the specifier is checked before the object. Aborts for other
  // objects and unknown services are dropped with 0.
  const Case cases[] = {
      {"another index", DownloadDone(0x4001, 1), 0x90C0},
      {"another subindex", DownloadDone(0x4000, 2), 0x90C0},
      {"a segment response to the initiate", SegmentDone(0), 0x90C3},  // traced as a wrong specifier
      {"an upload response", Sdo(3, 0x43, 0x4000, 1), 0x90C3},
      {"an abort for another object", Abort(0x4000, 9, 0x06020000), 0},
      {"an unknown service", Sdo(9, 0, 0x4000, 1), 0},
      {"a body of one byte", Bytes{0x00}, ECAT_E_INVALIDFRAMESIZE},
      {"a response cut short", Bytes{0x00, 0x30, 0x60, 0x00}, 0x90C5},
  };
  for (const Case& c : cases) {
    CoEBox b;
    b.Add(0x4000, 1, 1, {9});
    EcatMailboxPrepareTransition(b.mb, kPS);
    EcatMailboxAddNextTransitionCmd(b.mb, kPS);
    ASSERT_FALSE(b.Sent().empty()) << c.text;
    EXPECT_EQ(b.Parse(c.reply), c.code) << c.text;
    EXPECT_EQ(EcatMailBoxCoEIsInitObject(b.Coe()), 1u) << c.text << ": the head stays";
    // The entry stays marked as sent, so a stray message neither ends the request nor makes it go
    // out again. The right answer can still complete it, and otherwise the time-out does.
    EXPECT_EQ(b.Coe()->init[b.Coe()->initHead].state, ECAT_COE_ENTRY_SENT) << c.text;
  }
  // A wrong toggle, and our own write confirmed twice.
  CoEBox b;
  // 200 bytes need the initiate with 112 and one segment with 88, so there is a toggle to get
  // wrong.
  b.Add(0x4000, 1, 1, Pattern(200));
  EcatMailboxPrepareTransition(b.mb, kPS);
  EcatMailboxAddNextTransitionCmd(b.mb, kPS);
  b.Sent();
  EXPECT_EQ(b.Reply(DownloadDone(0x4000, 1)), 0u);
  b.Sent();
  EXPECT_EQ(b.Reply(SegmentDone(1)), 0x90C1u) << "the first segment toggles 0";
  uint8_t message[6 + 10] = {10, 0, 0, 0, 0, 3};
  // Makes the message an SDO request, as the master's own write would be. The segment was already
  // confirmed as sent when Sent returned its datagram, so this second confirmation fits no entry
  // and gets 0x90C2.
  message[7] = 0x20;
  EXPECT_EQ(EcatMailBoxCoEParseTelegram(b.Coe(), message, sizeof message, ECAT_MBX_PARSE_WRITE), 0x90C2u);
}

TEST(CoEInitState, SetStateThreeWaitsForTheRingAndInitResetsCounters) {
  CoEBox b;
  b.Add(0x2000, 0, 1, {1});
  EcatMailboxPrepareTransition(b.mb, kPS);
  EcatMailboxAddNextTransitionCmd(b.mb, kPS);
  // READY can't be forced while an init command is still queued: the caller is told to try again
  // and the state stays.
  EXPECT_EQ(EcatMailboxSetState(b.mb, ECAT_MBX_STATE_READY), ECAT_S_TRYAGAIN);
  b.mb->writeCounter = 5;
  // With the slave in Init, asking for the init-command state switches the mailbox off instead and
  // starts the write counter again at 1. The command of this transition has not run, yet nothing
  // is offered any more.
  b.slave->alState = ECAT_STATE_INIT;
  EXPECT_EQ(EcatMailboxSetState(b.mb, ECAT_MBX_STATE_INITCMDS), 0u);
  EXPECT_EQ(b.mb->state, ECAT_MBX_STATE_OFF);
  EXPECT_EQ(b.mb->writeCounter, 1u);
  EXPECT_EQ(EcatMailboxAddNextTransitionCmd(b.mb, kPS), ECAT_S_NOMOREITEMS) << "nothing runs in Init";
}

// The transition unit's mailbox part: busy while commands run or wait for
// room, failed on an abort, done when all ran and the mailbox is ready.
TEST(CoEInitUnit, MailboxPartReportsBusyFailedAndDone) {
  struct Case {
    const char* text;
    int commands;
    bool abortLast;
    uint32_t end;
  };
  // Nine commands exceed the ring's seven places, so the unit must stay busy while two of them
  // wait for room as well as while requests are out. In the second row the first two succeed, so
  // the failure comes from the last answer alone.
  const Case cases[] = {{"nine commands succeed", 9, false, ECAT_UNIT_NEXT_DONE},
                        {"the last is aborted", 3, true, ECAT_E_TRANSITION}};
  for (const Case& c : cases) {
    CoEBox b;
    for (int i = 0; i < c.commands; ++i) b.Add(static_cast<uint16_t>(0x2100 + i), 0, 1, {1});
    EcatSlaveTransitionUnit* unit = b.slave->transitionUnit;
    // The unit is put into a running transition by hand and the mailbox is prepared for the same
    // one. Both must name the same transition, or the unit would wait for commands that the
    // mailbox did not queue.
    unit->state = ECAT_UNIT_RUNNING;
    unit->transition = kPS;
    unit->nextState = ECAT_STATE_SAFEOP;
    unit->cycleStamp = b.master->cycleCounter - 1u;
    EcatMailboxPrepareTransition(b.mb, kPS);
    // Starts empty with capacity 0, since the unit provides the array through this pointer; it
    // goes back with EcatFreeEx at the end of the case.
    EcatCommand** commands = nullptr;
    uint16_t capacity = 0, count = 0;
    uint32_t result = 0;
    for (int round = 0; round < 64; ++round) {
      result = EcatSlaveTransitionUnitGetNextCmd(unit, &commands, &capacity, &count);
      // Busy is the one result that goes on; done and failed both end the loop. The limit of 64
      // rounds makes a unit that stays busy fail the comparison below instead of hanging the test.
      if (result != ECAT_UNIT_NEXT_MAILBOX_BUSY) break;
      const Bytes body = b.Sent();
      if (body.empty()) continue;
      const uint16_t index = static_cast<uint16_t>(body[3] | body[4] << 8);
      const bool last = index == 0x2100 + c.commands - 1;
      b.Reply(c.abortLast && last ? Abort(index, 0, 0x08000000) : DownloadDone(index, 0));
    }
    EXPECT_EQ(result, c.end) << c.text;
    // The AL state moves to the next state when the unit is done. After the abort it is still
    // Pre-Op, so a failed transition leaves the slave where it was.
    EXPECT_EQ(b.slave->alState & 0x0F, c.end == ECAT_UNIT_NEXT_DONE ? ECAT_STATE_SAFEOP : ECAT_STATE_PREOP) << c.text;
    EcatFreeEx(commands);
  }
}


// ---- Client requests ----

uint16_t IndexOf(const Bytes& body) { return static_cast<uint16_t>(body[3] | body[4] << 8); }

using ecat_coe_test::Client;

// A normal upload initiate response announcing size, with data behind.
Bytes UploadInitiate(uint16_t index, uint8_t sub, uint32_t size, const Bytes& data, uint8_t command = 0x41) {
  Bytes body = Sdo(3, command, index, sub, size);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}
Bytes UploadSegment(uint8_t toggle, const Bytes& data, bool last) {
  Bytes body = {0x00, 0x30, static_cast<uint8_t>(toggle << 4 | (last ? 1 : 0))};
  body.insert(body.end(), data.begin(), data.end());
  // A segment body has at least ten bytes, so fewer than seven data bytes are padded and bits 1 to
  // 3 say how many are unused. Two bytes as the last segment with toggle 1 leave five unused:
  // 0x10, 0x01 and 0x0A make 0x1B.
  if (data.size() < 7) {
    body[2] = static_cast<uint8_t>(body[2] | (7 - data.size()) << 1);
    body.resize(10, 0);
  }
  return body;
}

TEST(CoEClientQueue, AddObjectChecksRecordStateAndRoom) {
  struct Case {
    const char* text;
    uint8_t type;
    uint8_t sub;
    bool nullLength;
    uint32_t dataLength;  // download data (0: none)
    uint8_t bootstrap;
    uint8_t mailboxState;
    uint32_t expected;
  };
  // The value 7 means queued. Complete access may start at subindex 0 or 1 and nowhere else, and a
  // download may have at most 65,535 bytes. The mailbox must be in state 3 and not in bootstrap
  // mode. Each refused row breaks one of these rules, so its code names that rule.
  const Case cases[] = {
      {"upload without a buffer", 2, 0, false, 0, 0, 3, 7},
      {"download of 4 bytes", 1, 0, false, 4, 0, 3, 7},
      {"complete-access download at subindex 1", 5, 1, false, 4, 0, 3, 7},
      {"longest download", 1, 0, false, 65535, 0, 3, 7},
      {"null length pointer", 2, 0, true, 0, 0, 3, ECAT_E_INVALIDPOINTER},
      {"download without data", 1, 0, false, 0, 0, 3, ECAT_E_INVALIDPOINTER},
      {"complete access at subindex 2", 6, 2, false, 0, 0, 3, ECAT_E_INVALIDARG},
      {"download above 65,535 bytes", 1, 0, false, 65536, 0, 3, ECAT_E_INVALIDARG},
      {"SDO-information type", 16, 0, false, 0, 0, 3, ECAT_E_INVALIDARG},
      {"bootstrap mode", 2, 0, false, 0, 1, 3, ECAT_E_INVALIDSLAVESTATE},
      {"init commands running", 2, 0, false, 0, 0, 1, ECAT_E_TRANSITIONFORBIDDEN},
      {"mailbox failed", 1, 0, false, 4, 0, 2, ECAT_E_TRANSITIONFORBIDDEN},
  };
  for (const Case& c : cases) {
    // Records outlive the box: its end confirms what it still holds.
    Client client(c.type, 0x2000, c.sub, Pattern(c.dataLength));
    CoEBox b;
    b.mb->bootstrap = c.bootstrap;
    b.mb->state = c.mailboxState;
    if (c.nullLength) client.rec.length = nullptr;
    EXPECT_EQ(EcatSyncMailBoxCoEAddObject(b.Coe(), &client.rec), c.expected) << c.text;
    // A refused request must leave the ring untouched, or the block would later send and confirm a
    // record that its caller has given up.
    EXPECT_EQ(b.Coe()->clientTail != b.Coe()->clientHead, c.expected == 7) << c.text;
  }
  // 31 places: the 32nd request finds the ring full.
  std::vector<std::unique_ptr<Client>> clients;
  CoEBox b;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<Client>(2, 0x2000, 0));
    EXPECT_EQ(EcatSyncMailBoxCoEAddObject(b.Coe(), &clients.back()->rec), i < 31 ? 7u : ECAT_E_ARRAYBOUNDS) << i;
  }
  const EcatMailboxCoEEntry& head = b.Coe()->client[b.Coe()->clientHead];
  EXPECT_EQ(head.timeoutMs, ECAT_COE_DEFAULT_TIMEOUT_MS) << "time-out 0 means 1000";
  EXPECT_EQ(head.priority, 254u);
  // The first request is the head at once, so its time runs from queuing: at 5,000 ms on the
  // virtual clock the deadline is 6,000 ms.
  EXPECT_EQ(head.deadlineMs, static_cast<uint32_t>(ecat_mailbox_test::gVirtualNs / 1000000u + 1000u));
}

TEST(CoEClientQueue, InitHeadGoesFirstAndClientsWaitWhileInitCommandsRun) {
  Client client(2, 0x2100, 0);
  const Bytes one = {1};  // init entries keep a pointer to their data
  CoEBox b;
  ASSERT_EQ(EcatSyncMailBoxCoEAddObject(b.Coe(), &client.rec), 7u);
  ASSERT_EQ(EcatMailBoxCoEAddInitObject(b.Coe(), 0x2200, 1, 1, 0, 1, one.data(), 0), 0u);
  // Init commands running: only the init ring is offered.
  b.mb->state = ECAT_MBX_STATE_INITCMDS;
  EXPECT_EQ(EcatMailboxCoEGetPriority(b.Coe()), 0u);
  EXPECT_EQ(b.Coe()->activeRing, ECAT_COE_RING_INIT);
  // Empties the init ring by hand, so the client request is the sole one left while the mailbox is
  // still in its init-command state.
  b.Coe()->initHead = b.Coe()->initTail;
  EXPECT_EQ(EcatMailboxCoEGetPriority(b.Coe()), ECAT_MBX_PRIORITY_IDLE) << "the client waits in state 1";
  // State 3: the init head still before the client head.
  ASSERT_EQ(EcatMailBoxCoEAddInitObject(b.Coe(), 0x2200, 1, 1, 0, 1, one.data(), 0), 0u);
  b.mb->state = ECAT_MBX_STATE_READY;
  EXPECT_EQ(EcatMailboxCoEGetPriority(b.Coe()), 0u);
  Bytes first = b.Sent();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(IndexOf(first), 0x2200);
  b.Reply(DownloadDone(0x2200, 1));
  // The init entry left its ring with its confirmation, so the same query now picks the client
  // ring and its lower urgency of 254.
  EXPECT_EQ(EcatMailboxCoEGetPriority(b.Coe()), 254u);
  EXPECT_EQ(b.Coe()->activeRing, ECAT_COE_RING_CLIENT);
  Bytes second = b.Sent();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(IndexOf(second), 0x2100);
  EXPECT_EQ(second[2], 0x40);
}

TEST(CoEClientTransfers, UploadsFillTheCallersBufferOrOneOfTheAnnouncedSize) {
  struct Case {
    const char* text;
    uint8_t type;
    uint32_t bufferSize;          // 0: none, the block allocates
    std::vector<Bytes> answers;   // one per request sent
    uint32_t result;
    Bytes data;
    const char* trace;            // "" none expected
  };
  const Bytes twelve = Pattern(12);
  // Expedited answers give their size in the command: 0x43 is four bytes and 0x4B is two. Normal
  // ones announce it, and that size decides how much is stored or allocated, whatever the message
  // carries. A buffer that is too small gets what fits and result 1, so a caller must look at the
  // result as well as the data.
  const Case cases[] = {
      {"expedited 4 bytes into the caller's buffer", 2, 4, {Sdo(3, 0x43, 0x3000, 1, 0x44332211)}, 0,
       {0x11, 0x22, 0x33, 0x44}, ""},
      {"expedited 2 bytes, buffer allocated", 2, 0, {Sdo(3, 0x4B, 0x3000, 1, 0xBBAA)}, 0, {0xAA, 0xBB}, ""},
      {"12 bytes into a 10-byte buffer: what fits, result 1", 2, 10, {UploadInitiate(0x3000, 1, 12, twelve)}, 1,
       Bytes(twelve.begin(), twelve.begin() + 10),
       "COE SDO upload error (SlaveIdx: 0, Index: 0x3000:1): Too small input buffer. Allocated: 10, Required: 12."},
      {"complete access without a buffer hands the allocated data back", 6, 0,
       {UploadInitiate(0x3000, 1, 12, twelve, 0x51)}, 0, twelve, ""},
      {"normal upload allocated at 12 bytes", 2, 0, {UploadInitiate(0x3000, 1, 12, twelve)}, 0, twelve, ""},
      {"an initiate carrying more than announced keeps the announced size", 2, 4,
       {UploadInitiate(0x3000, 1, 4, twelve)}, 0, Bytes(twelve.begin(), twelve.begin() + 4), ""},
      {"a segment longer than what is left keeps only the rest", 2, 20,
       {UploadInitiate(0x3000, 1, 20, Bytes(twelve.begin(), twelve.begin() + 10)),
        UploadSegment(0, Pattern(60), true)},
       0, [&] {
         // Twenty bytes are announced and ten came with the initiate, so ten are left. The segment
         // brings 60, of which the first ten are kept; taking more would write past the caller's
         // 20-byte buffer.
         Bytes d(twelve.begin(), twelve.begin() + 10);
         const Bytes p = Pattern(10);
         d.insert(d.end(), p.begin(), p.end());
         return d;
       }(), ""},
      {"a segmented upload without a buffer", 2, 0,
       {UploadInitiate(0x3000, 1, 14, Bytes(twelve.begin(), twelve.begin() + 8)),
        UploadSegment(0, Bytes(twelve.begin(), twelve.begin() + 4), false), UploadSegment(1, {7, 7}, true)},
       0, [&] {
         // The 14 bytes arrive as 8, 4 and 2. Both segments are padded to seven bytes, so a block
         // that ignored the unused count would store padding between the real data.
         Bytes d(twelve.begin(), twelve.begin() + 8);
         d.insert(d.end(), twelve.begin(), twelve.begin() + 4);
         d.insert(d.end(), {7, 7});
         return d;
       }(), ""},
  };
  for (const Case& c : cases) {
    Client client(c.type, 0x3000, 1, {}, c.bufferSize);
    CoEBox b;
    ASSERT_EQ(EcatSyncMailBoxCoEAddObject(b.Coe(), &client.rec), 7u) << c.text;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      const Bytes request = b.Sent();
      ASSERT_EQ(request.size(), 10u) << c.text << ": request " << i;
      // The first request is the upload initiate, 0x40 or 0x50 for complete access. Segment
      // requests follow with 0x60 and 0x70 in turn, as the toggle in bit 4 starts at 0.
      EXPECT_EQ(request[2], i == 0 ? (c.type == 6 ? 0x50 : 0x40) : static_cast<uint8_t>(0x60 | ((i - 1) & 1) << 4))
          << c.text << ": request " << i;
      b.Reply(c.answers[i]);
    }
    EXPECT_EQ(client.rec.state, ECAT_COE_OBJECT_DONE) << c.text;
    EXPECT_EQ(+client.rec.result, c.result) << c.text;
    // The length given back is what was stored and not what the slave announced: the 12-byte
    // object in a 10-byte buffer reports 10.
    EXPECT_EQ(client.length, c.data.size()) << c.text;
    ASSERT_NE(+client.rec.data, nullptr) << c.text;
    EXPECT_EQ(client.Data(), c.data) << c.text;
    if (c.bufferSize == 0) {
      EXPECT_NE(+client.rec.data, client.buffer) << c.text;
    }
    if (*c.trace != '\0') {
      EXPECT_TRUE(b.TraceHas(c.trace)) << c.text;
    }
  }
}

TEST(CoEClientTransfers, AnnouncedSizesBeyondTheCountEndWithoutAllocating) {
  struct Case {
    const char* text;
    uint32_t announced;
    uint32_t bufferSize;
    uint32_t result;
  };
  // The largest size a transfer can take is 65,535. One byte more is refused even with a caller's
  // buffer, so this check comes before the question of what fits. At 65,535 with a 16-byte buffer,
  // the initiate already fills the buffer and the request ends there, without asking for the
  // remaining segments.
  const Case cases[] = {
      {"65,536 without a buffer", 65536, 0, ECAT_E_NOMEMORY},
      {"4 GiB - 1 without a buffer", 0xFFFFFFFFu, 0, ECAT_E_NOMEMORY},
      {"65,536 into a caller's buffer", 65536, 16, ECAT_E_NOMEMORY},
      {"65,535 into a small caller's buffer: what fits", 65535, 16, 1},
  };
  for (const Case& c : cases) {
    Client client(2, 0x3000, 1, {}, c.bufferSize);
    CoEBox b;
    ASSERT_EQ(EcatSyncMailBoxCoEAddObject(b.Coe(), &client.rec), 7u) << c.text;
    ASSERT_EQ(b.Sent().size(), 10u) << c.text;
    b.Reply(UploadInitiate(0x3000, 1, c.announced, Pattern(16)));
    EXPECT_EQ(client.rec.state, ECAT_COE_OBJECT_DONE) << c.text;
    EXPECT_EQ(+client.rec.result, c.result) << c.text;
    EXPECT_EQ(+client.rec.data, client.buffer) << c.text;
  }
}

TEST(CoEClientTransfers, DownloadsSendTheirBytesAndConfirmTheLength) {
  // 300 bytes go as 112 in the initiate, then segments of 119 and 69.
  const Bytes data = Pattern(300);
  Client client(5, 0x3100, 1, data);
  CoEBox b(128);
  ASSERT_EQ(EcatSyncMailBoxCoEAddObject(b.Coe(), &client.rec), 7u);
  Bytes first = b.Sent();
  ASSERT_EQ(first.size(), 122u);
  EXPECT_EQ(first[2], 0x31) << "complete access";
  EXPECT_EQ(Le32(&first[6]), 300u);
  Bytes sent(first.begin() + 10, first.end());
  b.Reply(DownloadDone(0x3100, 1));
  // Runs until all bytes have been seen, and the check for an empty body ends the test if the
  // block stops sending early. The answer repeats the segment's toggle, as the next segment
  // depends on it.
  for (uint8_t toggle = 0; sent.size() < data.size(); toggle ^= 1) {
    const Bytes seg = b.Sent();
    ASSERT_FALSE(seg.empty());
    EXPECT_EQ(seg[2] >> 4 & 1, toggle);
    sent.insert(sent.end(), seg.begin() + 3, seg.end());
    b.Reply(SegmentDone(toggle));
  }
  EXPECT_EQ(sent, data);
  EXPECT_EQ(client.rec.state, ECAT_COE_OBJECT_DONE);
  EXPECT_EQ(+client.rec.result, 0u);
  EXPECT_EQ(client.length, 300u);
  EXPECT_EQ(+client.rec.data, client.buffer) << "a download's data stay the caller's";
}

TEST(CoEClientEnd, AbortsEndTheirOwnRequestOnly) {
  Client client(2, 0x3200, 3, {}, 4);
  CoEBox b;
  ASSERT_EQ(EcatSyncMailBoxCoEAddObject(b.Coe(), &client.rec), 7u);
  ASSERT_EQ(b.Sent().size(), 10u);
  // One abort has the wrong index and the other the wrong subindex; both must match before an
  // abort ends the request.
  b.Reply(Abort(0x3201, 3, 0x06020000));
  b.Reply(Abort(0x3200, 4, 0x06020000));
  EXPECT_EQ(client.rec.state, 0u) << "aborts naming another object are ignored";
  b.Reply(Abort(0x3200, 3, 0x06090011));
  EXPECT_EQ(client.rec.state, ECAT_COE_OBJECT_DONE);
  EXPECT_EQ(+client.rec.result, ECAT_E_COEABORTED);
  // The caller's buffer stays in the record after an abort, so its owner can still release it.
  EXPECT_EQ(+client.rec.data, client.buffer);
  const auto& ev = b.services.events;
  EXPECT_NE(std::find(ev.begin(), ev.end(), Event{ECAT_EVENT_COE_ABORT, 0x1001, 3u | 2u << 8 | 0x3200u << 16, 0x06090011}),
            ev.end());
  EXPECT_TRUE(b.TraceHas("Transition aborted: 0x3200:3: SubIndex does not exist."));
}

// Entries that outlive their time: one per pass normally; a forced pass
// (stop, clear, the slave leaving) and the block's end confirm them all.
TEST(CoEClientEnd, TimeOutsForcedPassesAndTheBlocksEndConfirmEveryEntry) {
  struct Case {
    const char* text;
    int how;  // 0 passes after the deadline, 1 a forced pass, 2 the block destroyed
    std::vector<uint32_t> afterFirst;  // results of the three after the first call
  };
  const Case cases[] = {
      {"one expired entry per pass", 0, {ECAT_E_CALLTIMEOUT, 0, 0}},
      {"a forced pass drains the ring", 1, {ECAT_E_CALLTIMEOUT, ECAT_E_CALLTIMEOUT, ECAT_E_CALLTIMEOUT}},
      {"the block's end aborts what is left", 2, {ECAT_E_ABORTED, ECAT_E_ABORTED, ECAT_E_ABORTED}},
  };
  for (const Case& c : cases) {
    // The three are declared outside the inner scope, so the box ends first and the results that
    // its end writes can be read afterwards.
    Client a(1, 0x3300, 0, Pattern(200)), d(2, 0x3301, 0), e(6, 0x3302, 0);
    {
      CoEBox b;
      for (Client* client : {&a, &d, &e}) ASSERT_EQ(EcatSyncMailBoxCoEAddObject(b.Coe(), &client->rec), 7u) << c.text;
      // The first is under way, a wrong toggle leaves it waiting.
      ASSERT_EQ(b.Sent().size(), 122u) << c.text;
      b.Reply(DownloadDone(0x3300, 0));
      ASSERT_FALSE(b.Sent().empty()) << c.text;
      // The download of 200 bytes needs one segment, whose toggle is 0. Answering 1 keeps it at
      // the head half done, so the endings below meet a transfer in progress and two requests not
      // yet sent.
      b.Reply(SegmentDone(1));
      EXPECT_EQ(a.rec.state, 0u) << c.text;
      b.Trace();
      if (c.how == 0) {
        // Goes 1 ms past the default time-out of 1000 ms.
        ecat_mailbox_test::gVirtualNs += 1001 * 1000000ull;
        EcatMailboxCoERemoveTimeoutObjects(b.Coe(), 0);
        EXPECT_TRUE(b.TraceHas("EcatMailboxCoERemoveTimeoutObjects: SdoDownload: 0x3300:0: Remove timeout object"))
            << c.text;
      } else if (c.how == 1) {
        EcatMailboxProcessTimeouts(b.mb, 1);
      }
      // how 2: nothing here, the box goes with its block.
      const Client* all[] = {&a, &d, &e};
      // Skipped for the third case, where the records are not confirmed until the box is gone. In
      // the first case a result of 0 belongs to requests that are still open.
      for (int i = 0; c.how != 2 && i < 3; ++i)
        EXPECT_EQ(+all[i]->rec.result, c.afterFirst[i]) << c.text << ": request " << i;
      if (c.how == 0) {
        // The next head's time began when it became the head.
        EcatMailboxCoERemoveTimeoutObjects(b.Coe(), 0);
        // All three were queued at the same time, so a deadline counted from queuing would have
        // passed for this one too. It is still open because its time was started afresh when the
        // request before it left.
        EXPECT_EQ(d.rec.state, 0u) << c.text;
        ecat_mailbox_test::gVirtualNs += 1001 * 1000000ull;
        EcatMailboxCoERemoveTimeoutObjects(b.Coe(), 0);
        EXPECT_EQ(+d.rec.result, ECAT_E_CALLTIMEOUT) << c.text;
        EXPECT_EQ(e.rec.state, 0u) << c.text;
        // Confirms the last request, which no time-out has reached, before the box ends, so its
        // result comes from the forced pass.
        EcatMailboxCoERemoveTimeoutObjects(b.Coe(), 1);
      }
    }
    for (const Client* client : {&a, &d, &e}) {
      EXPECT_EQ(client->rec.state, ECAT_COE_OBJECT_DONE) << c.text;
      if (c.how == 2) {
        EXPECT_EQ(+client->rec.result, ECAT_E_ABORTED) << c.text;
      }
    }
  }
}

// ---- SDO information through the client ring ----

// An SDO-information answer: opcode (with the incomplete bit when more
// follow), fragments left, service data.
Bytes Info(uint8_t opcode, bool more, uint16_t left, const Bytes& data) {
  // Service 8 makes the second byte 0x80. Info(2, true, 2, ...) starts 00 80 82 00 02 00: opcode 2
  // with the incomplete bit, a reserved byte, and two fragments left, low byte first. The service
  // data begin at byte 6.
  Bytes b = {0x00, 0x80, static_cast<uint8_t>(opcode | (more ? 0x80 : 0)), 0, static_cast<uint8_t>(left),
             static_cast<uint8_t>(left >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A client's SDO-information request with the cache records it fills.
struct InfoClient {
  EcatSlaveOD* od = nullptr;
  EcatSlaveODObjectDesc* desc = nullptr;
  EcatSlaveODEntryDesc* entry = nullptr;
  EcatCoEInfoObject rec{};

  explicit InfoClient(uint8_t type, uint16_t index = 0, uint8_t sub = 0, uint8_t valueInfo = 0) {
    EXPECT_EQ(EcatSlaveODCreate(0, 1, &od), 0u);
    // This record is allocated and cleared by hand, where the other two have create calls; the
    // destructor hands each to its own destroy call.
    desc = static_cast<EcatSlaveODObjectDesc*>(EcatMallocEx(sizeof(EcatSlaveODObjectDesc)));
    std::memset(desc, 0, sizeof(*desc));
    EXPECT_EQ(EcatSlaveOEntryDescCreate(&entry), 0u);
    rec.type = type;
    rec.index = index;
    rec.subIndex = sub;
    rec.valueInfo = valueInfo;
    rec.od = od;
    // The request takes the address of the pointer and not the record itself. An object-list
    // request fills the cache and so leaves the description null.
    if (type == ECAT_COE_TYPE_INFO_OBJECT) rec.description = &desc;
    if (type == ECAT_COE_TYPE_INFO_ENTRY) rec.description = &entry;
  }
  ~InfoClient() {
    EcatSlaveODDestroy(od, 1);
    EcatSlaveODescDestroy(desc);
    EcatSlaveOEntryDescDestroy(entry);
  }
  // The request points at members of this very object, so a copy would refer to the original's
  // pointers, and both would destroy the same three records.
  InfoClient(const InfoClient&) = delete;
  InfoClient& operator=(const InfoClient&) = delete;

  uint32_t Queue(EcatMailboxCoE* block) {
    switch (rec.type) {
      // The three kinds share one request record but have their own queuing calls, so the type set
      // in the constructor must pick the matching one. They all answer 7 when queued.
      case ECAT_COE_TYPE_INFO_LIST: return EcatSyncMailBoxCoEAddSdoODLoadObject(block, &rec);
      case ECAT_COE_TYPE_INFO_OBJECT: return EcatSyncMailBoxCoEAddSdoODescriptionObject(block, &rec);
      default: return EcatSyncMailBoxCoEAddSdoOEntryDescriptionObject(block, &rec);
    }
  }
  std::vector<uint16_t> Indexes() const { return std::vector<uint16_t>(od->indexes, od->indexes + od->count); }
};

TEST(CoESdoInfo, RequestsGoOutAndAnswersInFragmentsFillTheCacheOnce) {
  struct Case {
    const char* text;
    uint8_t type;
    Bytes request;
    std::vector<Bytes> answers;
  };
  const Case cases[] = {
      {"object list in three fragments", ECAT_COE_TYPE_INFO_LIST, {0x00, 0x80, 0x01, 0, 0, 0, 0x01, 0x00},
       {Info(2, true, 2, {0x01, 0x00, 0x00, 0x10}), Info(2, true, 1, {0x18, 0x10}), Info(2, false, 0, {0x00, 0x60})}},
      {"object description", ECAT_COE_TYPE_INFO_OBJECT, {0x00, 0x80, 0x03, 0, 0, 0, 0x18, 0x10},
       {Info(4, true, 1, {0x18, 0x10, 0x23, 0x00, 4, 9, 'I'}), Info(4, false, 0, {'d'})}},
      {"entry description with everything", ECAT_COE_TYPE_INFO_ENTRY,
       {0x00, 0x80, 0x05, 0, 0, 0, 0x18, 0x10, 0x02, 0x78},
       {Info(6, false, 0, {0x18, 0x10, 0x02, 0x78, 0x07, 0x00, 32, 0, 0x07, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0,
                           0xFF, 0xFF, 0xFF, 0xFF, 'P', 'c'})}},
  };
  for (const Case& c : cases) {
    InfoClient client(c.type, 0x1018, 2, 0x78);
    CoEBox b;
    ASSERT_EQ(client.Queue(b.Coe()), 7u) << c.text;
    EXPECT_EQ(b.Sent(), c.request) << c.text;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      // The request stays open until the fragment with zero left has come, so a client can't see a
      // half-filled record reported as done.
      EXPECT_EQ(client.rec.state, 0u) << c.text << ": before answer " << i;
      b.Reply(c.answers[i]);
    }
    EXPECT_EQ(client.rec.state, ECAT_COE_OBJECT_DONE) << c.text;
    EXPECT_EQ(+client.rec.result, 0u) << c.text;
    // The slave sends the remaining fragments by itself, so the one request is all that goes out.
    EXPECT_TRUE(b.Sent().empty()) << c.text << ": nothing more to send";
    if (c.type == ECAT_COE_TYPE_INFO_LIST) {
      EXPECT_EQ(client.Indexes(), (std::vector<uint16_t>{0x1000, 0x1018, 0x6000})) << c.text;
    }
    if (c.type == ECAT_COE_TYPE_INFO_OBJECT) {
      EXPECT_STREQ(static_cast<const char*>(client.desc->name), "Id") << c.text;
      EXPECT_EQ(+client.desc->maxSubIndex, 4u) << c.text;
    }
    if (c.type == ECAT_COE_TYPE_INFO_ENTRY) {
      const EcatSlaveODEntryDesc* e = client.entry;
      EXPECT_STREQ(static_cast<const char*>(e->name), "Pc") << c.text;
      EXPECT_EQ(+e->valueInfo, 0x78u) << c.text;
      EXPECT_EQ(+e->unitType, 1u) << c.text;
      EXPECT_EQ(e->maximum[0], 0xFF) << c.text;
    }
  }
}

TEST(CoESdoInfo, ErrorsShortAnswersAndMisfitsEndOrLeaveTheHead) {
  struct Case {
    const char* text;
    std::vector<Bytes> answers;
    uint32_t lastParse;  // what the block answered to the last message
    bool done;
    uint32_t result;
    const char* line;
  };
  // Messages that don't belong to this request, or can't be read as SDO information, leave it
  // waiting. An answer of the right kind that is broken ends it: a list of one byte, or a count
  // that stays at 3 where 2 must follow. The error's bytes 00 00 02 06 are 0x06020000, which the
  // trace prints in decimal as 100794368.
  const Case cases[] = {
      {"SDO-information error", {Info(7, false, 0, {0x00, 0x00, 0x02, 0x06})}, 0, true, ECAT_E_COESDOINFO,
       "EcatMailBoxCoEParseTelegram: SdoInfoOdList: 0x0:0: SDO information error responce. ErrorCode : 100794368."},
      {"opcode 0", {Info(0, false, 0, {})}, ECAT_COE_INFO_INTERNAL, false, 0,
       "EcatMailBoxCoEParseTelegram: SdoInfoOdList: 0x0:0: Unknown mailbox CoE SDO info opcode. Received value : 0."},
      {"opcode 9", {Info(9, false, 0, {})}, ECAT_COE_INFO_INTERNAL, false, 0,
       "Unknown mailbox CoE SDO info opcode. Received value : 9."},
      {"a description answer to a list request", {Info(4, false, 0, {1, 0, 0, 0, 0, 0})}, 0, false, 0, nullptr},
      {"one byte of list", {Info(2, false, 0, {1})}, 0, true, ECAT_E_MBXINVALIDSIZE, nullptr},
      {"fragments that do not count down", {Info(2, true, 3, {1, 0}), Info(2, true, 3, {0, 0x10})}, 0, true,
       ECAT_COE_INFO_INTERNAL, nullptr},
      {"a body without the SDO-information header", {{0x00, 0x80, 0x02, 0x00, 0x00}}, 0x90C5u, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    InfoClient client(ECAT_COE_TYPE_INFO_LIST);
    CoEBox b;
    ASSERT_EQ(client.Queue(b.Coe()), 7u) << c.text;
    ASSERT_FALSE(b.Sent().empty()) << c.text;
    b.Trace();
    uint32_t parsed = 0;
    // Keeps the code of the last message, the one that decides the case; earlier fragments just
    // set up the state.
    for (const Bytes& answer : c.answers) parsed = b.Parse(answer);
    EXPECT_EQ(parsed, c.lastParse) << c.text;
    EXPECT_EQ(client.rec.state == ECAT_COE_OBJECT_DONE, c.done) << c.text;
    if (c.done) {
      EXPECT_EQ(+client.rec.result, c.result) << c.text;
    }
    // The list is taken over when it is complete, so an answer that breaks off leaves the cache as
    // it was and the list can be asked for again.
    EXPECT_EQ(client.od->count, 0u) << c.text << ": the list stays as it was";
    if (c.line != nullptr) {
      EXPECT_TRUE(b.TraceHas(c.line)) << c.text;
    }
    const auto& ev = b.services.events;
    // The event belongs to an error reported by the slave; answers that are merely malformed end
    // the request without it.
    const bool raised = std::find(ev.begin(), ev.end(), Event{ECAT_EVENT_COE_SDO_INFO, 0x1001, 0, 0x06020000}) != ev.end();
    EXPECT_EQ(raised, c.result == ECAT_E_COESDOINFO) << c.text;
  }
}

TEST(CoESdoInfo, QueuingChecksAndTimeOutTexts) {
  struct Case {
    const char* text;
    uint8_t type;
    bool nullTarget;
    uint8_t bootstrap;
    uint8_t mailboxState;
    uint32_t expected;
  };
  const Case cases[] = {
      {"list", ECAT_COE_TYPE_INFO_LIST, false, 0, 3, 7},
      {"description", ECAT_COE_TYPE_INFO_OBJECT, false, 0, 3, 7},
      {"entry", ECAT_COE_TYPE_INFO_ENTRY, false, 0, 3, 7},
      {"list without a cache", ECAT_COE_TYPE_INFO_LIST, true, 0, 3, ECAT_E_INVALIDPOINTER},
      {"entry without a record", ECAT_COE_TYPE_INFO_ENTRY, true, 0, 3, ECAT_E_INVALIDPOINTER},
      {"bootstrap mode", ECAT_COE_TYPE_INFO_OBJECT, false, 1, 3, ECAT_E_INVALIDSLAVESTATE},
      {"init commands running", ECAT_COE_TYPE_INFO_LIST, false, 0, 1, ECAT_E_TRANSITIONFORBIDDEN},
  };
  for (const Case& c : cases) {
    InfoClient client(c.type, 0x1018, 1);
    if (c.nullTarget) {
      // Both targets are cleared, since a list needs the cache and an entry needs a place for its
      // description; each queuing call must refuse the one it lacks.
      client.rec.od = nullptr;
      client.rec.description = nullptr;
    }
    CoEBox b;
    b.mb->bootstrap = c.bootstrap;
    b.mb->state = c.mailboxState;
    EXPECT_EQ(client.Queue(b.Coe()), c.expected) << c.text;
    if (c.expected != 7) continue;
    const EcatMailboxCoEEntry& head = b.Coe()->client[b.Coe()->clientHead];
    EXPECT_EQ(head.timeoutMs, ECAT_COE_DEFAULT_TIMEOUT_MS) << c.text;
    EXPECT_EQ(head.priority, 254u) << c.text;
    b.Trace();
    ecat_mailbox_test::gVirtualNs += 1001 * 1000000ull;
    EcatMailboxCoERemoveTimeoutObjects(b.Coe(), 0);
    EXPECT_EQ(+client.rec.result, ECAT_E_CALLTIMEOUT) << c.text;
    // A list has no object to name, so its text gives the slave's fixed address, in decimal: 4097
    // is 0x1001.
    EXPECT_TRUE(b.TraceHas(c.type == ECAT_COE_TYPE_INFO_LIST
                               ? "Remove timeout object: Slave 4097(fix address) objects list"
                               : "0x1018:1: Remove timeout object."))
        << c.text;
  }
  // 31 places, as for transfers; beyond them no memory.
  std::vector<std::unique_ptr<InfoClient>> clients;
  CoEBox b;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<InfoClient>(ECAT_COE_TYPE_INFO_LIST));
    // The 32nd request is refused as for transfers, but with another code, so a caller that
    // handles a full ring has to know both.
    EXPECT_EQ(clients.back()->Queue(b.Coe()), i < 31 ? 7u : ECAT_E_NOMEMORY) << i;
  }
}

// The cache as its clients read it: only what is not known yet goes to
// the slave, and each answer is asked for once.
TEST(CoESdoInfo, CacheReadsQueueOnlyWhatIsNotKnown) {
  CoEBox b;
  EcatSlaveOD* od = nullptr;
  ASSERT_EQ(EcatSlaveODCreate(0, 1, &od), 0u);
  EcatSlaveODObjectDesc* desc = nullptr;
  EcatSlaveODEntryDesc* entry = nullptr;
  const Bytes list = Info(2, false, 0, {0x01, 0x00, 0x00, 0x10, 0x18, 0x10});
  const Bytes object = Info(4, false, 0, {0x18, 0x10, 0x23, 0x00, 4, 9, 'I', 'd'});
  const Bytes entry2 = Info(6, false, 0, {0x18, 0x10, 0x02, 0x00, 0x07, 0x00, 32, 0, 0x07, 0, 'P', 'c'});
  struct Case {
    const char* text;
    int call;  // 0 list, 1 description, 2 entry
    uint16_t index;
    uint8_t sub;
    uint32_t code;
    Bytes answer;  // when queued
  };
  // The rows share one box and one cache and build on each other, so their order matters: the list
  // must come before a description, and the description before an entry, because it gives the
  // highest subindex. A result of 0 means the cache answered, and 7 that a request was queued.
  const Case cases[] = {
      {"a description before the list", 1, 0x1018, 0, ECAT_E_INVALIDARG, {}},
      {"an entry before the list", 2, 0x1018, 1, ECAT_E_INVALIDARG, {}},
      {"the list", 0, 0, 0, 7, list},
      {"the list again, cached", 0, 0, 0, 0, {}},
      {"an entry of an undescribed object", 2, 0x1018, 1, ECAT_E_INVALIDARG, {}},
      {"the description", 1, 0x1018, 0, 7, object},
      {"the description again, cached", 1, 0x1018, 0, 0, {}},
      {"an entry above max subindex", 2, 0x1018, 5, ECAT_E_INVALIDARG, {}},
      {"an entry of an object not listed", 2, 0x2000, 1, ECAT_E_INVALIDARG, {}},
      {"an entry", 2, 0x1018, 2, 7, entry2},
      {"the entry again, cached", 2, 0x1018, 2, 0, {}},
      {"a description of an object not listed is asked for", 1, 0x2000, 0, 7, {}},
  };
  for (const Case& c : cases) {
    EcatCoEInfoObject rec{};
    rec.index = c.index;
    rec.subIndex = c.sub;
    rec.od = od;
    rec.description = c.call == 1 ? static_cast<void*>(&desc) : static_cast<void*>(&entry);
    const uint32_t code = c.call == 0   ? EcatSlaveODGetIndexArr(b.slave, &rec)
                          : c.call == 1 ? EcatSlaveODGetObjectDescription(b.slave, od, &rec)
                                        : EcatSlaveODGetObjectEntryDescription(b.slave, od, &rec);
    EXPECT_EQ(code, c.code) << c.text;
    const Bytes sent = b.Sent();
    // Checks both directions: a queued request reaches the slave, and a cached or refused one
    // causes no traffic.
    EXPECT_EQ(sent.empty(), c.code != 7) << c.text;
    if (!c.answer.empty()) b.Reply(c.answer);
    if (c.code == 7 && !c.answer.empty()) {
      EXPECT_EQ(+rec.result, 0u) << c.text;
    }
    // The request record lives for one pass of this loop while the ring keeps its address. A
    // request left unanswered is therefore confirmed by a forced pass before the record goes out
    // of scope.
    if (c.code == 7 && c.answer.empty()) EcatMailboxCoERemoveTimeoutObjects(b.Coe(), 1);
  }
  // The slave's list had two indexes. Asking for the description of 0x2000 added it to the cache,
  // although no answer came.
  EXPECT_EQ((std::vector<uint16_t>(od->indexes, od->indexes + od->count)),
            (std::vector<uint16_t>{0x1000, 0x1018, 0x2000}));
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(static_cast<const char*>(entry->name), "Pc");
  EXPECT_EQ(+entry->bitLength, 32u);
  // Descriptions stand at the same positions as their indexes, so 0x1018 is at 1. A highest
  // subindex of 4 gives five entries, counting subindex 0, which is why subindex 5 was refused
  // above.
  EXPECT_EQ(+od->descriptions[1]->entryCount, 5u);
  EcatSlaveODDestroy(od, 1);
  EcatCoEInfoObject rec{};
  rec.od = od;
  EXPECT_EQ(EcatSlaveODGetIndexArr(nullptr, &rec), static_cast<uint32_t>(ECAT_E_INVALIDPOINTER));
  EXPECT_EQ(EcatSlaveODGetIndexArr(b.slave, nullptr), static_cast<uint32_t>(ECAT_E_INVALIDARG));
  EcatMailBox* mailbox = b.slave->mailbox;
  // Taken away just for this call, to show a slave without a mailbox, and put back so the box ends
  // with its mailbox in place.
  b.slave->mailbox = nullptr;
  EXPECT_EQ(EcatSlaveODGetIndexArr(b.slave, &rec), static_cast<uint32_t>(ECAT_E_MBXNOTSUPPORTED));
  b.slave->mailbox = mailbox;
}

// Service 1 with a ten-byte body: the error code low byte first, the error register, then five
// bytes of the maker's own data. An empty list gives five zeros.
Bytes Emergency(uint16_t code, uint8_t reg, std::array<uint8_t, 5> data) {
  return {0x00, 0x10, static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), reg,
          data[0], data[1], data[2], data[3], data[4]};
}

TEST(CoEEmergencies, RaisedByHighByteStoredOnceAtMostSixtyFourPoppedOldestFirst) {
  struct Case {
    const char* text;
    Bytes body;
    bool raised;
    Event event;
  };
  // The event packs the body again: address and error code in the first word, then the register
  // and three data bytes, then the last two. Register 0x11 with data 1 to 5 gives 0x03020111 and
  // 0x0504. Any bit in the code's high byte makes it an error, and otherwise it is information.
  const Case cases[] = {
      {"error code with a high byte", Emergency(0x8130, 0x11, {1, 2, 3, 4, 5}), true,
       {ECAT_EVENT_COE_EMERGENCY_ERROR, 0x1001u | 0x8130u << 16, 0x03020111u, 0x0504u}},
      {"error code without a high byte", Emergency(0x0030, 0x00, {9, 8, 7, 6, 5}), true,
       {ECAT_EVENT_COE_EMERGENCY_INFO, 0x1001u | 0x0030u << 16, 0x07080900u, 0x0506u}},
      {"a body of 9 bytes is ignored", Bytes{0x00, 0x10, 0x30, 0x81, 0, 1, 2, 3, 4}, false, {}},
  };
  for (const Case& c : cases) {
    CoEBox b;
    b.Reply(c.body);
    const auto& ev = b.services.events;
    EXPECT_EQ(ev.size(), c.raised ? 1u : 0u) << c.text;
    if (c.raised && !ev.empty()) {
      EXPECT_EQ(ev[0], c.event) << c.text;
    }
    uint16_t count = 0;
    ASSERT_EQ(EcatCoEEmergencyCount(b.Coe(), &count), 0u);
    EXPECT_EQ(count, c.raised ? 1u : 0u) << c.text;
  }
  CoEBox b;
  // These differ in their first data byte, so none counts as a repeat. The 65th finds the store
  // full and is dropped, which the pops below show by ending at 63; the stored ones are not
  // overwritten.
  for (uint8_t i = 0; i < 65; ++i) b.Reply(Emergency(0x1000, 0, {i, 0, 0, 0, 1}));
  b.Reply(Emergency(0x1000, 0, {3, 0, 0, 0, 1}));  // the same as the fourth
  EXPECT_EQ(b.services.events.size(), 66u) << "every emergency is raised";
  uint16_t count = 0;
  EcatCoEEmergencyCount(b.Coe(), &count);
  EXPECT_EQ(count, 64u);
  uint16_t code = 0;
  uint8_t data[5] = {};
  uint64_t time = 0;
  for (uint8_t i = 0; i < 64; ++i) {
    // Mode 0 reads the oldest without removing it and mode 1 removes it. If the first call removed
    // it too, the data would jump by two.
    ASSERT_EQ(EcatCoEEmergencyNext(b.Coe(), 0, &code, data, &time), 0u);
    ASSERT_EQ(EcatCoEEmergencyNext(b.Coe(), 1, &code, data, &time), 0u);
    EXPECT_EQ(code, 0x1000u);
    EXPECT_EQ(data[0], i) << "the oldest first";
    EXPECT_EQ(time, ecat_mailbox_test::gVirtualNs);
  }
  EXPECT_EQ(EcatCoEEmergencyNext(b.Coe(), 1, &code, data, &time), ECAT_S_NOMOREITEMS);
  // Room again: the store takes new ones.
  b.Reply(Emergency(0x2000, 0, {1, 1, 1, 1, 1}));
  EcatCoEEmergencyCount(b.Coe(), &count);
  EXPECT_EQ(count, 1u);
}

TEST(CoEAbortAnswer, OnlySdoRequestsAndResponsesGetTheUnsupportedAccessAbort) {
  struct Case {
    const char* text;
    Bytes request;
    uint32_t result;
  };
  // The specifier is the top three bits of the command: 0x23 is 1, 0x40 and 0x43 are 2, 0x60 is 3.
  // Specifiers 0 to 2 get an abort. An abort is not answered with another abort, and a body too
  // short to hold an object can't be answered at all.
  const Case cases[] = {
      {"download request", Sdo(2, 0x23, 0x6040, 0, 7), 0},
      {"download segment (specifier 0)", Sdo(2, 0x00, 0x6040, 0), 0},
      {"upload request (specifier 2)", Sdo(2, 0x40, 0x6040, 0), 0},
      {"upload response", Sdo(3, 0x43, 0x6040, 0), 0},
      {"specifier 3 request", Sdo(2, 0x60, 0x6040, 0), 0x90C6u},
      {"abort request (specifier 4)", Sdo(2, 0x80, 0x6040, 0), 0x90C6u},
      {"emergency", Emergency(0x1000, 0, {}), 0x90C6u},
      {"SDO information", Sdo(8, 0x01, 0x6040, 0), 0x90C6u},
      {"too short", Bytes{0x00, 0x20, 0x40, 0x40}, 0x90C6u},
  };
  for (const Case& c : cases) {
    uint8_t body[16] = {};
    uint16_t length = 0;
    EXPECT_EQ(EcatCoEMasterAbortAnswerBuild(c.request.data(), static_cast<uint16_t>(c.request.size()), body, &length),
              c.result)
        << c.text;
    if (c.result != 0) continue;
    EXPECT_EQ(length, 10u) << c.text;
    // The answer names the object taken from the request, so the other side can match it to its
    // transfer; 0x06010000 is the code for unsupported access.
    EXPECT_EQ(Bytes(body, body + 10), Abort(0x6040, 0, 0x06010000)) << c.text;
  }
}

}  // namespace
