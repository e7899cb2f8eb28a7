// The mailbox engine without a bus: configuration records, init commands,
// fragments, the choice between protocols, rule R and polling, counters and
// dispatch of returned messages, and the mailbox state. Returned datagrams
// are played by writing the buffers and working counters the frame walk
// would have left.
#include "mailbox/ecatmailbox/ecatmailbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_mailbox_test::AllTestBlocks;
using ecat_mailbox_test::BlockOf;
using ecat_mailbox_test::TestBlock;
using ecat_mailbox_test::TestBlocksFor;
using Bytes = std::vector<uint8_t>;

// Drives the mailbox engine call by call and plays the slave by hand. A Box holds one mailbox;
// Next() gives the datagrams the engine hands out, and Answer(), ReturnWrites() or
// EcatMailBoxParseTelegram bring them back with chosen contents, working counters and send
// results. Test blocks take the place of the protocol blocks and count what reaches them. Where a
// table plays messages, each row gets a fresh Box, because counters, read request and repeat state
// carry over between calls. Trace lines print this station in decimal, as 4097.
constexpr uint16_t kStation = 0x1001;

using ecat_mailbox_test::Box;
using ecat_mailbox_test::Desc;
using ecat_mailbox_test::gVirtualNs;

using ecat_mailbox_test::Message;

// Goes by the command alone, so it does not tell which address is read or how many bytes.
bool HasRead(const std::vector<EcatCommand*>& list) {
  for (EcatCommand* c : list)
    if (c->init.cmd == ECAT_CMD_FPRD) return true;
  return false;
}
// A datagram for just the last byte of SM-out counts as a write too.
bool HasWrite(const std::vector<EcatCommand*>& list) {
  for (EcatCommand* c : list)
    if (c->init.cmd == ECAT_CMD_FPWR) return true;
  return false;
}

// ---- Configuration ----

TEST(MailboxParams, FieldsByFlagWithSixteenBitLimits) {
  // Each row changes one field of the same 128/128 description. The other columns hold the full
  // expected record, so a row also shows what must stay untouched.
  struct Case {
    const char* text;
    uint32_t field;      // DescMailbox field index: 0 send start, 1 status bit, 2 boot send length
    uint32_t value;
    uint32_t code;
    uint16_t cfgOutAddress;
    uint16_t statusBit;
    bool statusFlag;
    uint16_t bootOutSize;
  };
  // 0x10000 cut to sixteen bits would become 0, a plausible address, so addresses and sizes that
  // large return 0x8002. A status bit address that large is no error: it counts as none, 0xFFFF,
  // and the call returns 0.
  const Case cases[] = {
      {"in range", 0, 0x1800, 0, 0x1800, 0xFFFF, false, 128},
      {"address above 16 bits refused", 0, 0x10000, 0x8002, 0, 0xFFFF, false, 128},
      {"status bit taken", 1, 0x123, 0, 0x1000, 0x123, true, 128},
      {"status bit 0xFFFF is none", 1, 0xFFFF, 0, 0x1000, 0xFFFF, false, 128},
      {"status bit above 16 bits is none", 1, 0x12345, 0, 0x1000, 0xFFFF, false, 128},
      {"bootstrap size given", 2, 512, 0, 0x1000, 0xFFFF, false, 512},
      {"bootstrap size above 16 bits refused, defaults to configured", 2, 0x20000, 0x8002, 0x1000, 0xFFFF, false, 128},
  };
  for (const Case& c : cases) {
    DescMailbox d = Desc(128, 128, {});
    if (c.field == 0) d.sendStart = c.value;
    // The status bit and the bootstrap size are not in the base description, so each needs its
    // flag set along with the value.
    if (c.field == 1) {
      d.recvStatusBitAddr = c.value;
      d.flags |= DESC_MBX_RECV_STATUS_BIT_ADDR;
    }
    if (c.field == 2) {
      d.bootSendLength = c.value;
      d.flags |= DESC_MBX_BOOT_SEND_LENGTH;
    }
    EcatMailBox* mb = EcatMailBoxCreate();
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(EactMailBoxSetParams(mb, &d), c.code) << c.text;
    EXPECT_EQ(mb->cfgOutAddress, c.cfgOutAddress) << c.text;
    EXPECT_EQ(mb->statusBitAddress, c.statusBit) << c.text;
    EXPECT_EQ((mb->flags & ECAT_MBX_FLAG_STATUS_BIT) != 0, c.statusFlag) << c.text;
    // Without a usable bootstrap size the configured SM-out size steps in, hence 128 in the rows
    // that give none.
    EXPECT_EQ(mb->bootOutSize, c.bootOutSize) << c.text;
    // No row gives a bootstrap SM-in start, so it has to fall back to the configured one.
    EXPECT_EQ(mb->bootInAddress, mb->cfgInAddress) << c.text;
    EcatMailBoxDestroy(mb);
  }
  EXPECT_EQ(EactMailBoxSetParams(nullptr, nullptr), 0x8015u);
}

// 0x1FFFF needs 17 bits, so the SM-in start is refused. Initialisation then fails and its first
// trace line names the refused field as 0x4.
TEST(MailboxParams, RefusedFieldsTracedAtInit) {
  DescMailbox d = Desc(128, 128, {15});
  d.recvStart = 0x1FFFF;
  Box box(d);
  EXPECT_EQ(box.init, 0x8002u);  // no SM-in address: not a mailbox the engine can run
  const std::vector<std::string> trace = box.Trace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace[0], "Slave 4097: mailbox parameters 0x4 above 16 bits refused.");
}

// A protocol without a block must not make initialisation fail; it only stays silent.
TEST(MailboxParams, BlocksOnlyForBuiltProtocols) {
  // CoE and FoE are listed but only VoE's block is built here; 7 is no
  // protocol at all. All three stay in the list.
  Box box(Desc(128, 128, {3, 15, 7, 4}), TestBlocksFor({ECAT_MBX_BLOCK_VOE}));
  ASSERT_EQ(box.init, 0u);
  EXPECT_EQ(box.mb->protocolCount, 4u);
  EXPECT_NE(BlockOf(box.mb, 15), nullptr);
  EXPECT_EQ(BlockOf(box.mb, 3), nullptr);
  EXPECT_EQ(BlockOf(box.mb, 4), nullptr);
  // Messages of an unbuilt protocol are ignored without a trace line.
  EXPECT_EQ(box.Answer(Message(3, 1, 10)), 0u);
  EXPECT_TRUE(box.Trace().empty());
  // The ignored message still uses up its counter: 1 was taken, 2 is expected next. Otherwise the
  // slave's following message would look like a skipped one.
  EXPECT_EQ(box.mb->readCounter, 2u);
}

// ---- Init commands ----

TEST(MailboxInitCmds, FilledByTheDescriptorFlags) {
  uint8_t data[] = {1, 2, 3};
  char comment[] = "set mode";
  struct Case {
    const char* text;
    uint8_t completeAccess, ccs, disabled;
    uint8_t transitions;
    uint8_t wantCcs;
    uint32_t wantFirstTransition;
    bool keeps;
  };
  // Complete access adds 4 to the command specifier: download 1 becomes 5, upload 2 becomes 6. A
  // transition holds the old state in its high byte and the new one in its low byte, so 0x0204
  // leads from Pre-Operational to Safe-Operational. A disabled command keeps nothing, yet setting
  // it still returns 0.
  const Case cases[] = {
      {"plain download", 0, 1, 0, 1, 1, 0x0102, true},
      {"complete-access download", 1, 1, 0, 1, 5, 0x0102, true},
      {"complete-access upload", 1, 2, 0, 1, 6, 0x0102, true},
      {"no transition: PS", 0, 1, 0, 0, 1, 0x0204, true},
      {"disabled keeps nothing", 0, 1, 1, 1, 0, 0, false},
  };
  for (const Case& c : cases) {
    DescCanInitCmd d{};
    d.head.transitionCount = c.transitions;
    // The state 7 is there to be dropped: the copy must start with 0.
    d.head.transitions[0] = {0x0102, 7};
    d.head.comment = comment;
    d.completeAccess = c.completeAccess;
    d.ccs = c.ccs;
    d.index = 0x6060;
    d.subIndex = 0;
    d.data = data;
    d.dataLength = 3;
    d.disabled = c.disabled;
    // The transition flag is set only when a transition is given; the row without one thereby
    // reaches the default.
    d.flags = DESC_MBXCMD_COMMENT | DESC_COE_CCS | DESC_COE_INDEX | DESC_COE_DATA |
              (c.transitions > 0 ? DESC_MBXCMD_TRANSITION : 0u);
    EcatMailboxCoEInitCmd* cmd = EcatMailboxCoEInitCmdCreate();
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(EcatMailboxCoEInitCmdSetParams(cmd, &d), 0u) << c.text;
    EXPECT_EQ(cmd->ccs, c.wantCcs) << c.text;
    EXPECT_EQ(cmd->head.transitions[0].transition, c.wantFirstTransition) << c.text;
    EXPECT_EQ(cmd->head.transitions[0].state, 0u) << c.text;  // cleared when copied
    EXPECT_EQ(cmd->head.comment != nullptr, c.keeps) << c.text;
    EXPECT_EQ(cmd->dataLength, c.keeps ? 3u : 0u) << c.text;
    if (c.keeps) {
      // The descriptor's data is a local array of this test, so a command that kept the pointer
      // would depend on the caller's memory.
      EXPECT_NE(cmd->data, data) << c.text;  // an owned copy
      EXPECT_STREQ(cmd->head.comment, "set mode") << c.text;
    }
    EcatMailboxCoECmdDestroy(cmd);
  }

  // One command is filled twice, first without a flag and then with type 5 and its flag, so the
  // second call must replace the default left by the first.
  DescEoEInitCmd eoe{};
  EcatMailboxEoEInitCmd* e = EcatMailboxEoEInitCmdCreate();
  ASSERT_EQ(EcatMailboxEoEInitCmdSetParams(e, &eoe), 0u);
  EXPECT_EQ(e->eoeType, 2u);  // type 2 when not given
  eoe.type = 5;
  eoe.flags = DESC_EOE_TYPE;
  ASSERT_EQ(EcatMailboxEoEInitCmdSetParams(e, &eoe), 0u);
  EXPECT_EQ(e->eoeType, 5u);

  DescSoEInitCmd soe{};
  soe.opCode = 3;
  soe.driveNo = 1;
  soe.idn = 0x8001;
  soe.elements = 0x40;
  soe.attribute = 0x1234;
  soe.timeout = 500;
  // The flag of the attribute is left out, so the 0x1234 set above must not arrive in the command.
  soe.flags = DESC_SOE_OPCODE | DESC_SOE_DRIVE_NO | DESC_SOE_IDN | DESC_SOE_ELEMENTS | DESC_SOE_TIMEOUT;
  EcatMailboxSoEInitCmd* s = EcatMailboxSoEInitCmdCreate();
  ASSERT_EQ(EcatMailboxSoEInitCmdSetParams(s, &soe), 0u);
  EXPECT_EQ(s->idn, 0x8001u);
  EXPECT_EQ(s->elements, 0x40u);
  EXPECT_EQ(s->attribute, 0u);  // its bit was not given
  EXPECT_EQ(s->timeoutMs, 500u);

  // Appended to the mailbox, which then owns them (freed with it).
  EcatMailBox* mb = EcatMailBoxCreate();
  EXPECT_EQ(EcatMailboxAddEoEInitCmd(mb, e), 0u);
  EXPECT_EQ(EcatMailboxAddSoEInitCmd(mb, s), 0u);
  // A null command is refused and leaves the mailbox as it was.
  EXPECT_EQ(EcatMailboxAddAoEInitCmd(mb, nullptr), 0x8015u);
  EXPECT_EQ(mb->initCmds[ECAT_MBX_INITCMD_EOE].count, 1u);
  EXPECT_EQ(mb->initCmds[ECAT_MBX_INITCMD_SOE].count, 1u);
  EcatMailBoxDestroy(mb);
  EXPECT_EQ(EcatMailboxCoEInitCmdSetParams(nullptr, nullptr), 0x8015u);
}

// ---- Fragments ----

struct Piece {
  // Counted from the start of the sync manager, not from the start of the message.
  uint16_t offset;
  uint16_t length;  // as the datagram carries it
  uint16_t state;
  // Lets a whole list of pieces be compared with its expected list in one check.
  bool operator==(const Piece&) const = default;
};

// Takes the length from the datagram itself rather than from the fragment record, so a piece
// marked right but sent with the wrong length still shows up.
std::vector<Piece> Pieces(const EcatMailboxFragments& f) {
  std::vector<Piece> out;
  for (uint16_t i = 0; i < f.count; ++i)
    out.push_back({f.items[i].offset, static_cast<uint16_t>(f.items[i].command->init.dataLength), f.items[i].state});
  return out;
}

TEST(MailboxFragments, BuiltAndMarkedPerMessage) {
  // The two states a write fragment can have after marking: due to go out, or not needed for this
  // message and so counted as already back.
  constexpr uint16_t kSend = ECAT_MBX_FRAGMENT_TO_SEND;
  constexpr uint16_t kNot = ECAT_MBX_FRAGMENT_RETURNED;
  struct Case {
    const char* text;
    uint16_t sm, frame, message;
    std::vector<Piece> writes;
  };
  // Frame and datagram headers with the working counter take 28 bytes, so a 1514-byte frame
  // carries 1486 and a 100-byte one 72. A 3000-byte mailbox splits into 1486 + 1486 + 28, plus one
  // datagram for its last byte at 2999. That byte is sent only when the message does not reach it,
  // because the slave sees the mailbox as full once its last byte is written. With 90 bytes in a
  // 100-byte frame the second piece shrinks to 90 - 72 = 18.
  const Case cases[] = {
      {"short message in a short mailbox", 128, 1514, 20, {{0, 20, kSend}, {127, 1, kSend}}},
      {"a full mailbox needs no last byte", 128, 1514, 128, {{0, 128, kSend}, {127, 1, kNot}}},
      {"a long mailbox in three datagrams", 3000, 1514, 3000,
       {{0, 1486, kSend}, {1486, 1486, kSend}, {2972, 28, kSend}, {2999, 1, kNot}}},
      {"a short message in a long mailbox", 3000, 1514, 100,
       {{0, 100, kSend}, {1486, 1486, kNot}, {2972, 28, kNot}, {2999, 1, kSend}}},
      {"a small frame", 128, 100, 90, {{0, 72, kSend}, {72, 18, kSend}, {127, 1, kSend}}},
  };
  for (const Case& c : cases) {
    Box box(c.sm, c.sm);
    ASSERT_EQ(box.init, 0u) << c.text;
    // The 7 is the slave index; each command must carry it, because it leads a returned datagram
    // back to its mailbox.
    ASSERT_EQ(EcatMailBoxSetMaxFrameSize(box.mb, 7, c.frame, 0), 0u) << c.text;
    EcatMailboxMarkFragments(&box.mb->writes, c.message, c.sm);
    EXPECT_EQ(Pieces(box.mb->writes), c.writes) << c.text;
    for (uint16_t i = 0; i < box.mb->writes.count; ++i) {
      const EcatCommand* command = box.mb->writes.items[i].command;
      EXPECT_EQ(command->init.cmd, ECAT_CMD_FPWR) << c.text;
      EXPECT_EQ(command->slaveIndex, 7u) << c.text;
      // Bytes 0 and 1 hold the station, 2 and 3 the address in the slave's memory, low byte first.
      EXPECT_EQ(command->init.address[0] | command->init.address[1] << 8, kStation) << c.text;
      EXPECT_EQ(command->init.address[2] | command->init.address[3] << 8, 0x1000 + box.mb->writes.items[i].offset)
          << c.text;
      // The wording depends on whether the mailbox fits into one datagram: 128 against 1486 is a
      // plain write, 128 against 72 a fragment. The datagram for the last byte carries the same
      // text as the others.
      EXPECT_STREQ(EcatCommandGetComment(command), c.sm > c.frame - 28 ? "Mailbox write (fragment)." : "Mailbox write.")
          << c.text;
    }
    // Reads always take the whole SM-in.
    EcatMailboxMarkFragments(&box.mb->reads, c.sm, c.sm);
    // Adds up only the marked pieces, so a last byte read twice would make the sum too large.
    uint32_t read = 0;
    for (const Piece& p : Pieces(box.mb->reads))
      if (p.state == kSend) read += p.length;
    EXPECT_EQ(read, c.sm) << c.text;
    // Everything marked goes out in one call in the room the mailbox
    // reports to the mailbox thread.
    const uint16_t room = EcatMasterMailboxHooksOfBuild()->commandSlots(box.mb);
    // Nothing is queued and no read is requested here; the fragments go out because they were
    // marked by hand above.
    const std::vector<EcatCommand*> out = box.Next(nullptr, room);
    // Writes are counted from the table's expected states, reads from their state after the call,
    // which must have moved on to handed out.
    size_t marked = 0;
    for (const Piece& p : c.writes) marked += p.state == kSend;
    for (const Piece& p : Pieces(box.mb->reads)) marked += p.state == ECAT_MBX_FRAGMENT_HANDED_OUT;
    EXPECT_EQ(out.size(), marked) << c.text;
  }
}

// While the size stays the same the commands must keep their addresses, since a rebuild would
// replace datagrams that may still be in use.
TEST(MailboxFragments, OnlyAChangedFrameSizeRebuilds) {
  Box box;
  ASSERT_EQ(box.init, 0u);
  EcatCommand* first = box.mb->writes.items[0].command;
  EXPECT_EQ(EcatMailBoxSetMaxFrameSize(box.mb, 0, 1514, 0), 0u);
  EXPECT_EQ(box.mb->writes.items[0].command, first);
  // The old pointer is not compared after this, because a rebuilt command may lie at any address.
  EXPECT_EQ(EcatMailBoxSetMaxFrameSize(box.mb, 0, 1514, 1), 0u);  // forced
  EXPECT_EQ(box.mb->frameSize, 1514u);
  // 28 bytes are all header: 28 - 28 leaves no room for data. The refusal must not touch the
  // stored size.
  EXPECT_EQ(EcatMailBoxSetMaxFrameSize(box.mb, 0, 28, 0), 0x8002u);
  EXPECT_EQ(box.mb->frameSize, 1514u);
}

// The bootstrap mailbox is eight times the size of the normal one, so the switch changes
// addresses, sizes and the number of fragments in both directions.
TEST(MailboxFragments, BootstrapSwitchRebuildsWithTheStoredFrameSize) {
  DescMailbox d = Desc(128, 128, {4});
  d.bootSendStart = 0x1800;
  d.bootSendLength = 1024;
  d.bootRecvStart = 0x1C00;
  d.bootRecvLength = 1024;
  d.flags |= DESC_MBX_BOOT_SEND_START | DESC_MBX_BOOT_SEND_LENGTH | DESC_MBX_BOOT_RECV_START | DESC_MBX_BOOT_RECV_LENGTH;
  Box box(d);
  ASSERT_EQ(box.init, 0u);
  // The buffer is sized at initialisation for either mailbox, so it is large enough before the
  // switch.
  EXPECT_EQ(box.mb->writeBufferSize, 1024u);  // the larger of both
  ASSERT_EQ(EcatMailBoxSetMaxFrameSize(box.mb, 0, 600, 0), 0u);
  ASSERT_EQ(EcatMailBoxSetBootstrapParams(box.slave, 1), 0u);
  EXPECT_EQ(box.mb->bootstrap, 1u);
  EXPECT_EQ(box.mb->outAddress, 0x1800u);
  EXPECT_EQ(box.mb->outSize, 1024u);
  EcatMailboxMarkFragments(&box.mb->writes, 1024, 1024);
  // The frame size of 600 set before the switch still applies: 600 - 28 = 572, then 1024 - 572 =
  // 452. The message fills SM-out, so the last-byte piece stays in state 3, not to be sent.
  EXPECT_EQ(Pieces(box.mb->writes), (std::vector<Piece>{{0, 572, 1}, {572, 452, 1}, {1023, 1, 3}}));
  ASSERT_EQ(EcatMailBoxSetBootstrapParams(box.slave, 0), 0u);
  EXPECT_EQ(box.mb->outSize, 128u);
  // Back at 128 bytes one datagram holds the mailbox; the second fragment is the one for the last
  // byte.
  EXPECT_EQ(box.mb->writes.count, 2u);
}

// ---- Choice between protocols ----

TEST(MailboxChoice, LowerNumberWinsTiesGoLaterLastServedKeeps) {
  // Protocols and priorities run in parallel, entry by entry. 255 as a priority means idle; as a
  // winner it stands for the bridge, and 0 means that nobody has work.
  struct Case {
    const char* text;
    std::vector<uint8_t> protocols, priorities;
    uint8_t bridgePending, bridgePriority, lastServed;
    uint8_t winner, priority;
  };
  // With {3, 15} both at 254 the later one, 15, wins, unless 3 was served last: 254 is then not
  // worse than the best, so 3 keeps its turn. The bridge is compared after that and wins ties: 254
  // against 254 goes to it, 3 against 0 does not. At 2 it even displaces 15, served last with 254.
  const Case cases[] = {
      {"nothing pending", {3, 15}, {255, 255}, 0, 255, 0, 0, 255},
      {"the one with work", {3, 15}, {255, 254}, 0, 255, 0, 15, 254},
      {"tie goes to the later protocol", {3, 15}, {254, 254}, 0, 255, 0, 15, 254},
      {"lower number wins", {3, 15}, {0, 254}, 0, 255, 0, 3, 0},
      {"last served keeps when not worse", {3, 15}, {254, 254}, 0, 255, 3, 3, 254},
      {"last served loses when worse", {3, 15}, {254, 0}, 0, 255, 3, 15, 0},
      {"idle last served does not keep", {3, 15}, {255, 254}, 0, 255, 3, 15, 254},
      {"bridge wins when not worse", {3, 15}, {254, 254}, 1, 254, 0, 255, 254},
      {"bridge loses when worse", {3, 15}, {0, 254}, 1, 3, 0, 3, 0},
      {"urgent bridge wins", {3, 15}, {254, 254}, 1, 2, 15, 255, 2},
      {"bridge not pending", {3}, {254}, 0, 0, 0, 3, 254},
  };
  for (const Case& c : cases) {
    // Starts at 0, which is the most urgent value, so the idle row passes only if the function
    // writes 255 itself.
    uint8_t priority = 0;
    const uint8_t winner =
        EcatMailboxChooseProtocol(c.protocols.data(), c.priorities.data(), static_cast<uint8_t>(c.protocols.size()),
                                  c.bridgePending, c.bridgePriority, c.lastServed, &priority);
    EXPECT_EQ(winner, c.winner) << c.text;
    EXPECT_EQ(priority, c.priority) << c.text;
  }
}

// ---- Rule R, polling, bootstrap ----

TEST(MailboxNext, RuleRPerProtocol) {
  // The inputs are what the protocol's block reports and whether a read request is pending; the
  // outputs are what is handed out and what remains of the request.
  struct Case {
    const char* text;
    uint32_t type;
    bool message, wantsRead, readRequest;
    bool read;         // a read is handed out
    bool requestLeft;  // the read request is still set afterwards
  };
  // With work but no message, CoE, SoE and AoE read in any case, and EoE reads even beside its
  // message. VoE and FoE read only when the block wants it or a request is pending. A pending
  // request adds the read to a CoE or FoE message and is used up by it, so no row leaves one
  // behind.
  const Case cases[] = {
      {"CoE message, no request: its flags", 3, true, false, false, false, false},
      {"CoE message with request: R", 3, true, false, true, true, false},
      {"CoE without message: R always", 3, false, false, false, true, false},
      {"SoE without message: R always", 5, false, false, false, true, false},
      {"AoE without message: R always", 1, false, false, false, true, false},
      {"VoE without message or request: nothing", 15, false, false, false, false, false},
      {"VoE without message, read wanted: its flags", 15, false, true, false, true, false},
      {"VoE without message with request: R", 15, false, false, true, true, false},
      {"VoE message wanting a read, no request", 15, true, true, false, true, false},
      {"EoE message: R always", 2, true, false, false, true, false},
      {"FoE message, no request: its flags", 4, true, false, false, false, false},
      {"FoE message with request: R, a full SM-in may keep SM-out from being taken", 4, true, false, true, true,
       false},
      {"FoE without message, read wanted: R", 4, false, true, false, true, false},
      {"FoE without message or request: nothing", 4, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    Box box(128, 128, {c.type});
    ASSERT_EQ(box.init, 0u) << c.text;
    TestBlock* block = BlockOf(box.mb, c.type);
    // Forces the block to claim work although nothing is queued; otherwise the rows without a
    // message would never be chosen.
    block->forcePriority = ECAT_MBX_PRIORITY_WORK;
    block->forceFlags = static_cast<uint8_t>((c.message ? ECAT_MBX_NEXT_WRITE : 0u) | (c.wantsRead ? ECAT_MBX_NEXT_READ : 0u));
    box.mb->readRequest = c.readRequest ? 1 : 0;
    uint32_t code = 0;
    const std::vector<EcatCommand*> out = box.Next(&code);
    EXPECT_EQ(HasWrite(out), c.message) << c.text;
    EXPECT_EQ(HasRead(out), c.read) << c.text;
    EXPECT_EQ(box.mb->readRequest != 0, c.requestLeft) << c.text;
    // 2 is the code for having nothing to hand out.
    EXPECT_EQ(code, out.empty() ? 2u : 0u) << c.text;
  }
}

// A write may need two datagrams, one for the message and one for the last byte of SM-out, so less
// room than that is refused before anything is taken from a block.
TEST(MailboxNext, FewerThanTwoPlacesAndMarkedFragmentsFirst) {
  Box box;
  ASSERT_EQ(box.init, 0u);
  std::vector<EcatCommand*> list(4);
  // count is input and output: 3 places of 4 are in use already, which leaves one.
  uint16_t count = 3;
  EXPECT_EQ(EcatMailBoxGetNextCommand(box.mb, list.data(), 4, &count), 0x8002u);
  TestBlock* block = BlockOf(box.mb, 15);
  ASSERT_TRUE(ecat_mailbox_test::Queue(block, ecat_mailbox_test::VoeBody(1, 2, {3})));
  // Two places: the write and its last byte go first, the read waits for the
  // next call, which hands out nothing new.
  count = 0;
  EXPECT_EQ(EcatMailBoxGetNextCommand(box.mb, list.data(), 2, &count), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[0]->init.cmd, ECAT_CMD_FPWR);
  // This is the last byte of SM-out, which the short message does not reach.
  EXPECT_EQ(list[1]->init.cmd, ECAT_CMD_FPWR);
  count = 0;
  EXPECT_EQ(EcatMailBoxGetNextCommand(box.mb, list.data(), 4, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list[0]->init.cmd, ECAT_CMD_FPRD);
  // The message left the queue with the first call, so the second one only finished what was
  // already marked.
  EXPECT_EQ(block->count, 0u);  // the block was asked once
}

// The repeat handshake asked by a lost read of SM-in: its register read
// (after the toggle's write when the activate byte lacks it) is all the
// mailbox hands out until the slave acknowledges; a lost handshake read is
// read again next time. Then SM-in is read, for the message offered again.
TEST(MailboxNext, RepeatHandshakeGoesInThePassUntilAcknowledged) {
  constexpr uint8_t kA = 0x01;  // SM1 enabled
  constexpr uint8_t kR = ECAT_MBX_REPEAT_BIT;
  struct Step {
    // Non-zero means the frame was lost; the register bytes of that step then carry no information
    // and must be ignored.
    uint32_t sendResult;
    uint8_t activate;
    uint8_t pdiControl;
    bool write;  // the toggle's write goes before the read
  };
  struct Case {
    const char* text;
    std::vector<Step> steps;
  };
  // In the first row the read shows an activate byte without the toggle, so the next pass writes
  // it in front of its read; an equal bit in the PDI control byte then ends the handshake. A lost
  // frame repeats the pass as it was. Once the activate byte shows the toggle, only the read goes
  // out, until the acknowledge comes.
  const Case cases[] = {
      {"acknowledged after the toggle", {{0, kA, 0, false}, {0, kA ^ kR, kR, true}}},
      {"handshake reads lost, then acknowledged",
       {{0x803D, 0, 0, false}, {0x8011, 0, 0, false}, {0, kA, 0, false}, {0, kA ^ kR, kR, true}}},
      {"the toggle's frame lost: written again",
       {{0, kA, 0, false}, {0x803D, 0, 0, true}, {0, kA, 0, true}, {0, kA ^ kR, kR, true}}},
      {"the toggle taken, the acknowledge a pass later",
       {{0, kA, 0, false}, {0, kA ^ kR, 0, true}, {0, kA ^ kR, kR, false}}},
  };
  for (const Case& c : cases) {
    Box box;
    ASSERT_EQ(box.init, 0u) << c.text;
    ASSERT_TRUE(ecat_mailbox_test::Queue(BlockOf(box.mb, 15), ecat_mailbox_test::VoeBody(1, 2, {3}))) << c.text;
    box.mb->repeatRequest = 1;  // as a lost read of SM-in leaves it
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      ASSERT_NE(box.mb->repeatRequest, 0u) << c.text << " #" << i;
      // The whole list is compared, so the queued VoE message must stay back while the handshake
      // runs.
      std::vector<EcatCommand*> expected = {box.mb->handshakeRead};
      // The write stands in front of the read, so that the read in the same pass can already see
      // its effect.
      if (step.write) expected.insert(expected.begin(), box.mb->handshakeWrite);
      ASSERT_EQ(box.Next(), expected) << c.text << " #" << i;
      if (step.write) {
        // The enable bit must survive: the write changes only the repeat bit, or it would switch
        // SM-in off.
        EXPECT_EQ(box.mb->handshakeWrite->init.data[0], kA ^ kR) << c.text << " #" << i;
      }
      EcatCommand* read = box.mb->handshakeRead;
      read->init.data[0] = step.activate;
      read->init.data[1] = step.pdiControl;
      read->init.receivedWkc = step.sendResult == 0 ? 1 : 0;
      EXPECT_EQ(EcatMailBoxParseTelegram(box.mb, read, step.sendResult), 0u) << c.text << " #" << i;
    }
    EXPECT_EQ(box.mb->repeatRequest, 0u) << c.text;
    // Tells the read counter check to accept the next message under whatever counter it has.
    EXPECT_EQ(box.mb->resync, 1u) << c.text;
    const std::vector<EcatCommand*> after = box.Next();
    EXPECT_TRUE(HasRead(after)) << c.text;
    // The message queued before the handshake was held back, not dropped.
    EXPECT_TRUE(HasWrite(after)) << c.text;
    EXPECT_EQ(std::count(after.begin(), after.end(), box.mb->handshakeRead), 0) << c.text;
  }
}

// A slave that never acknowledges holds its mailbox for a bounded number of
// handshake reads only; one back in Init starts afresh with nothing to
// repeat.
TEST(MailboxNext, RepeatHandshakeEndsGivenUpOrInInit) {
  {
    Box box;
    ASSERT_EQ(box.init, 0u);
    box.mb->repeatRequest = 1;
    const uint16_t lost = box.mb->lostMessages;
    // Throws away the lines from initialisation, so that the comparison below sees only the giving
    // up.
    box.Trace();
    int reads = 0;
    // 1000 passes only bound the loop; an engine that never gave up would fail the count of 100
    // instead of hanging the test.
    for (int pass = 0; pass < 1000; ++pass) {
      const std::vector<EcatCommand*> list = box.Next();
      if (std::find(list.begin(), list.end(), box.mb->handshakeRead) == list.end()) break;
      ++reads;
      box.mb->handshakeRead->init.data[0] = 0x01;  // the toggle never taken
      // The acknowledge bit stays 0 to match, so no pass shows any progress.
      box.mb->handshakeRead->init.data[1] = 0;
      box.mb->handshakeRead->init.receivedWkc = 1;
      EcatMailBoxParseTelegram(box.mb, box.mb->handshakeRead, 0);
    }
    EXPECT_EQ(reads, 100);
    EXPECT_EQ(box.mb->repeatRequest, 0u);
    // The cast keeps the sum in sixteen bits like the counter itself, which wraps.
    EXPECT_EQ(box.mb->lostMessages, static_cast<uint16_t>(lost + 1u));
    EXPECT_EQ(box.mb->resync, 1u);
    EXPECT_EQ(box.Trace(), std::vector<std::string>{
                               "Slave 4097: mailbox repeat not acknowledged after 100 reads. The lost message is "
                               "given up."});
  }
  {
    Box box;
    ASSERT_EQ(box.init, 0u);
    box.mb->repeatRequest = 1;
    // Hands out the handshake read first, so the reset meets a handshake that is under way.
    box.Next();
    // The slave has to be in Init before the call, because the mailbox goes by this state.
    box.slave->alState = ECAT_STATE_INIT;
    EXPECT_EQ(EcatMailboxSetState(box.mb, ECAT_MBX_STATE_OFF), 0u);
    EXPECT_EQ(box.mb->repeatRequest, 0u);
    EXPECT_EQ(box.mb->handshakeReads, 0u);
  }
}

TEST(MailboxNext, PollingOnlyWithPollTimeEveryPollPeriod) {
  struct Case {
    const char* text;
    uint32_t pollMs;
    uint32_t mailboxPeriodUs;
    std::vector<uint64_t> readsAtMs;
    uint64_t clockAtStartNs = 0;
  };
  // The longer of poll time and mailbox period sets the pace. 10 ms at a period of 1 ms gives 0,
  // 10, 20, 30; 2 ms at 15 ms gives 0, 15, 30, and 45 lies past the 40 ms played. The first poll
  // is due at once.
  const Case cases[] = {
      {"no poll time, no status bit: never", 0, 1000, {}},
      {"10 ms at 1 ms period", 10, 1000, {0, 10, 20, 30}},
      {"period longer than poll time", 2, 15000, {0, 15, 30}},
      // A clock counting from an early epoch: the first poll is due all the same.
      {"clock above 2^63", 10, 1000, {0, 10, 20, 30}, (uint64_t{1} << 63) + 12345},
  };
  for (const Case& c : cases) {
    DescMailbox d = Desc(128, 128, {15});
    if (c.pollMs != 0) {
      d.recvPollTime = c.pollMs;
      d.flags |= DESC_MBX_RECV_POLL_TIME;
    }
    Box box(d);
    ASSERT_EQ(box.init, 0u) << c.text;
    // Box keeps its own master, so the period of one row does not reach the next.
    box.master->mailboxPeriodUs = c.mailboxPeriodUs;
    ASSERT_EQ(EcatMailboxSetState(box.mb, ECAT_MBX_STATE_READY), 0u) << c.text;
    std::vector<uint64_t> reads;
    for (uint64_t ms = 0; ms < 40; ++ms) {
      // One millisecond is 1000000 ns; the start value shifts the whole row without changing its
      // spacing.
      gVirtualNs = c.clockAtStartNs + ms * 1000000u;
      if (HasRead(box.Next())) reads.push_back(ms);
      box.Answer(Message(15, 0, 0), 0);  // empty mailbox: no working counter
    }
    EXPECT_EQ(reads, c.readsAtMs) << c.text;
  }
  // The virtual clock is global, so the late start of the last row would otherwise reach the tests
  // that follow.
  gVirtualNs = 0;
}

// Both protocols are configured and have blocks; the bootstrap switch alone decides which of them
// may write and read.
TEST(MailboxNext, BootstrapLetsOnlyFoEThrough) {
  DescMailbox d = Desc(128, 128, {3, 4});
  Box box(d);
  ASSERT_EQ(box.init, 0u);
  ASSERT_EQ(EcatMailBoxSetBootstrapParams(box.slave, 1), 0u);
  TestBlock* coe = BlockOf(box.mb, 3);
  TestBlock* foe = BlockOf(box.mb, 4);
  ASSERT_TRUE(ecat_mailbox_test::Queue(coe, Bytes(12, 1)));
  uint32_t code = 0;
  // The CoE message is work, yet the call reports nothing to hand out.
  EXPECT_TRUE(box.Next(&code).empty());
  EXPECT_EQ(code, 2u);
  EXPECT_EQ(coe->count, 1u);  // stays queued
  ASSERT_TRUE(ecat_mailbox_test::Queue(foe, Bytes(12, 2)));
  const std::vector<EcatCommand*> out = box.Next(&code);
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(HasWrite(out));
  // An FoE write covers the whole SM-out: no last-byte datagram.
  EXPECT_EQ(out[0]->init.dataLength, 128u);
  // The low four bits of header byte 5 hold the protocol type; the counter sits above them.
  EXPECT_EQ(box.mb->writeBuffer[5] & 0x0F, 4);
  // Answers of other types are not taken while in bootstrap.
  EXPECT_EQ(box.Answer(Message(3, 1, 10)), 0u);
  EXPECT_EQ(coe->parsedReads, 0u);
  // The same counter as the dropped CoE answer: it must not pass for a repetition of that one.
  EXPECT_EQ(box.Answer(Message(4, 1, 10)), 0u);
  EXPECT_EQ(foe->parsedReads, 1u);
}

// ---- Returned messages ----

TEST(MailboxParse, ReadCounters) {
  // processed has one entry per counter; repeat and lost are checked only after the whole row.
  struct Case {
    const char* text;
    std::vector<uint8_t> counters;
    std::vector<bool> processed;
    bool repeat;
    uint16_t lost;     // messages known lost at the end
    int resyncAt = -1;  // the repeat acknowledged before this message
  };
  // After 1 the engine expects 2. In {1, 3, 3} the first 3 is therefore dropped, counted as a loss
  // and answered with a repeat request; after the acknowledged repeat the second 3 is accepted and
  // the loss count ends at 2. In {1, 2, 3} with a repeat before the 3 nothing is missing, so it
  // stays 0. Counter 0 takes no part in the sequence, which is why 1 is still accepted after two
  // zeros.
  const Case cases[] = {
      {"in order", {1, 2, 3}, {true, true, true}, false, 0},
      {"wraps from 7 to 1", {1, 2, 3, 4, 5, 6, 7, 1}, {true, true, true, true, true, true, true, true}, false, 0},
      {"a repetition of the last accepted is dropped", {1, 1, 2}, {true, false, true}, false, 0},
      {"a skipped counter drops and asks for a repeat", {1, 3}, {true, false}, true, 1},
      {"counter 0 is always processed", {0, 0, 1, 0}, {true, true, true, true}, false, 0},
      {"a first message out of order asks for a repeat", {5}, {false}, true, 1},
      {"the repeat brings the message given last, then the next", {1, 2, 3}, {true, true, true}, false, 0, 2},
      // Skipped 2: the repeat gives 3 again, accepted; 2 is gone.
      {"after a repeat the slave numbers past the lost one", {1, 3, 3}, {true, false, true}, false, 2, 2},
      {"a repeat before anything came brings a later message", {3}, {true}, false, 1, 0},
  };
  for (const Case& c : cases) {
    Box box;
    ASSERT_EQ(box.init, 0u) << c.text;
    TestBlock* block = BlockOf(box.mb, 15);
    for (size_t i = 0; i < c.counters.size(); ++i) {
      // The cast keeps the comparison signed, so the default of -1 matches no message.
      if (static_cast<int>(i) == c.resyncAt) {
        // As the acknowledged handshake leaves it.
        box.mb->repeatRequest = 0;
        box.mb->resync = 1;
      }
      const uint32_t before = block->parsedReads;
      // A message dropped for its counter still returns 0; only the block's count shows the
      // difference.
      EXPECT_EQ(box.Answer(Message(15, c.counters[i], 10)), 0u) << c.text << " #" << i;
      EXPECT_EQ(block->parsedReads > before, c.processed[i]) << c.text << " #" << i;
    }
    EXPECT_EQ(box.mb->repeatRequest != 0, c.repeat) << c.text;
    EXPECT_EQ(box.mb->lostMessages, c.lost) << c.text;
  }
}

// Nine rounds run past the end of the counter: round 6 writes 7, round 7 writes 7 % 7 + 1 = 1.
TEST(MailboxParse, WriteCounterMustMatch) {
  Box box;
  ASSERT_EQ(box.init, 0u);
  TestBlock* block = BlockOf(box.mb, 15);
  for (int round = 0; round < 9; ++round) {
    ASSERT_TRUE(ecat_mailbox_test::Queue(block, Bytes(10, 1)));
    box.Next();
    // The counter occupies bits 4 to 6 of header byte 5; bit 7 must stay clear.
    const uint8_t counter = (box.mb->writeBuffer[5] >> 4) & 7;
    EXPECT_EQ(counter, round % 7 + 1) << round;  // 1..7, never 0
    EXPECT_EQ(box.mb->writeBuffer[5] & 0x80, 0) << round;
    box.ReturnWrites();
    EXPECT_EQ(block->writesReturned, static_cast<uint32_t>(round + 1)) << round;
    // Brings the read back under counter 0, which is accepted at any time, so the read counter
    // plays no part here.
    box.Answer(Message(15, 0, 10));
  }
  // A returned write whose counter is not the current one is ignored.
  ASSERT_TRUE(ecat_mailbox_test::Queue(block, Bytes(10, 1)));
  box.Next();
  // The tenth write carries counter 3; flipping bit 4 turns it into 2, which is no longer the
  // current one.
  box.mb->writeBuffer[5] ^= 0x10;
  const uint8_t counter = box.mb->writeCounter;
  box.ReturnWrites();
  EXPECT_EQ(block->writesReturned, 9u);
  EXPECT_EQ(box.mb->writeCounter, counter);
}

// A write not seen taken (SM-out full, or its frame lost after the slave
// may have taken it): the same message again keeps its counter (a slave that
// took it drops the copy), another one takes the next (else the slave would
// drop it as well).
TEST(MailboxParse, WriteNotSeenTakenKeepsItsCounterForItselfOnly) {
  // wkc and sendResult describe how the first write comes back; sameAgain decides what is queued
  // afterwards.
  struct Case {
    const char* text;
    uint16_t wkc;
    uint32_t sendResult;
    bool sameAgain;
  };
  // The rows pair both ways of not seeing a write taken with both kinds of follow-up, since the
  // counter must depend only on the follow-up.
  const Case cases[] = {
      {"SM-out full, the same message again", 0, 0x801A, true},
      {"SM-out full, another message", 0, 0x801A, false},
      {"frame lost, the same message again", 0, 0x803D, true},
      {"frame lost, another message", 0, 0x803D, false},
  };
  for (const Case& c : cases) {
    Box box;
    ASSERT_EQ(box.init, 0u) << c.text;
    TestBlock* block = BlockOf(box.mb, 15);
    ASSERT_TRUE(ecat_mailbox_test::Queue(block, Bytes(10, 1))) << c.text;
    const std::vector<EcatCommand*> first = box.Next();
    ASSERT_TRUE(HasWrite(first)) << c.text;
    const uint8_t counter = box.mb->writeCounter;
    // Every datagram of the pass gets the same result, because they travelled together.
    for (EcatCommand* command : first) {
      command->init.receivedWkc = c.wkc;
      EcatMailBoxParseTelegram(box.mb, command, c.sendResult);
    }
    // The lost frame's read asked for a repeat, whose handshake (rows of its
    // own) holds every message back: left as an acknowledged one leaves it.
    if (box.mb->repeatRequest != 0) {
      box.mb->repeatRequest = 0;
      box.mb->resync = 1;
    }
    // The contents decide whether it is the same message: ten bytes of 1 again, or ten bytes of 2.
    ASSERT_TRUE(ecat_mailbox_test::Queue(block, Bytes(10, c.sameAgain ? 1 : 2))) << c.text;
    const std::vector<EcatCommand*> second = box.Next();
    EXPECT_TRUE(HasWrite(second)) << c.text;
    // A first write under counter 1 is repeated under 1, while a different message goes under 2.
    const uint8_t expected = c.sameAgain ? counter : static_cast<uint8_t>(counter % 7 + 1);
    EXPECT_EQ((box.mb->writeBuffer[5] >> 4) & 7, expected) << c.text;
    // Taken this time: the one after goes under the next counter.
    box.ReturnWrites();
    // Takes back the outstanding read as from an empty SM-in, without delivering a message.
    box.Answer(Message(15, 0, 10), 0);
    ASSERT_TRUE(ecat_mailbox_test::Queue(block, Bytes(10, 3))) << c.text;
    const std::vector<EcatCommand*> third = box.Next();
    EXPECT_TRUE(HasWrite(third)) << c.text;
    // Shows that a kept counter moves on once the write was seen taken: after 1 comes 2, after 2
    // comes 3.
    EXPECT_EQ((box.mb->writeBuffer[5] >> 4) & 7, expected % 7 + 1) << c.text;
  }
}

// Each row returns one read and checks result code, trace, repeat request and the block's count
// together, so a dropped message must be dropped in the expected way.
TEST(MailboxParse, LengthsTypesAndLosses) {
  struct Case {
    const char* text;
    Bytes message;
    uint16_t wkc;
    uint32_t sendResult;
    uint32_t result;
    std::vector<std::string> trace;
    bool repeat;
    uint32_t parsed;
  };
  // The header takes 6 bytes, so 122 bytes of data just fill an SM-in of 128 and 123 do not fit.
  // The 16 in the unknown-type line is 6 + 10. A frame that arrived without a working counter
  // returns 9 and asks for nothing, as the mailbox was simply empty; a lost frame returns 0 but
  // requests a repeat, because the slave may have given its message away.
  const Case cases[] = {
      {"a VoE message", Message(15, 1, 10), 1, 0, 0, {}, false, 1},
      {"header length past SM-in is a protocol error", Message(15, 1, 123), 1, 0, 0x8037,
       {"Slave 4097: mailbox message of 123 bytes does not fit SM-in of 128 bytes. Dropped."}, false, 0},
      {"the largest message that fits", Message(15, 1, 122), 1, 0, 0, {}, false, 1},
      {"five bytes or less are ignored", Message(15, 1, 5), 1, 0, 0, {}, false, 0},
      {"unknown type", Message(9, 1, 10), 1, 0, 0,
       {"Unknown mailbox protocol. Fix address 4097, Received value 9. CmdLen = 16"}, false, 0},
      {"incomplete: no working counter", Message(15, 1, 10), 0, 0, 9, {}, false, 0},
      {"lost read frame", Message(15, 1, 10), 0, 0x803D, 0, {}, true, 0},
      {"read frame not received", Message(15, 1, 10), 0, 0x8011, 0, {}, true, 0},
      {"addressed message without the bridge is dropped", Message(15, 1, 10, 0x2001), 1, 0, 0, {}, false, 0},
  };
  for (const Case& c : cases) {
    Box box;
    ASSERT_EQ(box.init, 0u) << c.text;
    box.Trace();
    EXPECT_EQ(box.Answer(c.message, c.wkc, c.sendResult), c.result) << c.text;
    EXPECT_EQ(box.Trace(), c.trace) << c.text;
    EXPECT_EQ(box.mb->repeatRequest != 0, c.repeat) << c.text;
    EXPECT_EQ(BlockOf(box.mb, 15)->parsedReads, c.parsed) << c.text;
    // The parser sees the received length, never the buffer's.
    if (c.parsed != 0) {
      // For the 10-byte message this is 16, header included, well below the 128 bytes of SM-in.
      EXPECT_EQ(BlockOf(box.mb, 15)->lastReadLength, c.message.size()) << c.text;
    }
  }
  // Another mailbox's command; this one's handshake commands are its own.
  Box box;
  Box other;
  EcatCommand* stranger = other.mb->handshakeRead;
  // Accepted although no handshake is running, since ownership of the command is what counts.
  EXPECT_EQ(EcatMailBoxParseTelegram(box.mb, box.mb->handshakeRead, 0), 0u);
  EXPECT_EQ(EcatMailBoxParseTelegram(box.mb, stranger, 0), 0x8002u);
  EXPECT_EQ(EcatMailBoxParseTelegram(nullptr, stranger, 0), 0x8015u);
}

// The event tells the application of answers that could not be parsed; it is raised only for these
// two protocols.
TEST(MailboxParse, AoeAndSoeErrorsRaiseTheParseEvent) {
  struct Case {
    const char* text;
    uint8_t type;
    uint32_t parseResult;
    bool event;
  };
  // A working-counter error is no parse error, so 0x801A on AoE stays without an event, and so
  // does a CoE error of any kind tried here.
  const Case cases[] = {
      {"AoE error", 1, 0x8002, true},
      {"SoE error", 5, 0x8037, true},
      {"AoE working-counter error", 1, 0x801A, false},
      {"AoE success", 1, 0, false},
      {"CoE error", 3, 0x8002, false},
  };
  for (const Case& c : cases) {
    Box box(128, 128, {c.type});
    ASSERT_EQ(box.init, 0u) << c.text;
    BlockOf(box.mb, c.type)->parseResult = c.parseResult;
    // The block's result comes back unchanged in each row, with or without an event.
    EXPECT_EQ(box.Answer(Message(c.type, 1, 10)), c.parseResult) << c.text;
    std::vector<ecat_mailbox_test::Event> expected;
    if (c.event) expected.push_back({ECAT_EVENT_MAILBOX_PARSE_ERROR, kStation, c.type, c.parseResult});
    // Compares the whole list, so a second event would fail as surely as a missing one.
    EXPECT_EQ(box.services.events, expected) << c.text;
  }
}

TEST(MailboxTimeouts, EveryBlockForcedOrNot) {
  // Lists six protocols, so that a loop ending early or skipping one shows up in the counts.
  Box box(128, 128, {3, 2, 4, 5, 15, 1});
  ASSERT_EQ(box.init, 0u);
  ASSERT_TRUE(ecat_mailbox_test::Queue(BlockOf(box.mb, 3), Bytes(10, 1)));
  EXPECT_EQ(EcatMailboxProcessTimeouts(box.mb, 0), 0u);
  for (uint32_t type : {3u, 2u, 4u, 5u, 15u, 1u}) EXPECT_EQ(BlockOf(box.mb, type)->timeoutCalls, 1u) << type;
  // An unforced call leaves the fresh message in its queue.
  EXPECT_EQ(BlockOf(box.mb, 3)->count, 1u);
  EXPECT_EQ(EcatMailboxProcessTimeouts(box.mb, 1), 0u);
  EXPECT_EQ(BlockOf(box.mb, 3)->count, 0u);  // force fails what is pending
  EXPECT_EQ(EcatMailboxProcessTimeouts(nullptr, 0), 0x8015u);
}

// ---- State ----

TEST(MailboxState, SetStateTable) {
  // current and alState are set directly, so each row starts from its state without the calls that
  // normally lead there.
  struct Case {
    const char* text;
    uint8_t current;
    bool initObjects;
    uint8_t alState;
    uint8_t asked;
    uint32_t result;
    uint8_t after;
    bool countersReset;
  };
  // The mailbox states are 0 off, 1 init commands, 2 failed and 3 ready. Ready is reached only
  // from 1 with no init objects queued; otherwise 9 comes back and the state stays. A slave in
  // Init overrides the request: asked for 3, the mailbox still goes to 0 and returns success. Only
  // that path resets the counters.
  const Case cases[] = {
      {"ready from init commands", 1, false, 2, 3, 0, 3, false},
      {"ready refused after a failed init command", 2, false, 2, 3, 9, 2, false},
      {"ready refused while init objects are queued", 1, true, 2, 3, 9, 1, false},
      {"failed taken while init objects are queued", 1, true, 4, 2, 0, 2, false},
      {"slave in Init: off whatever was asked", 3, false, 1, 1, 0, 0, true},
      {"slave in Init, asked ready: off", 1, false, 1, 3, 0, 0, true},
      {"no state above 3", 1, false, 2, 4, 0x8002, 1, false},
  };
  for (const Case& c : cases) {
    Box box(128, 128, {3});
    ASSERT_EQ(box.init, 0u) << c.text;
    box.mb->state = c.current;
    // 4, 5 and 1 differ from the reset values 1, 1 and 0, so a reset cannot go unnoticed.
    box.mb->writeCounter = 4;
    box.mb->readCounter = 5;
    box.mb->toggleStored = 1;
    BlockOf(box.mb, 3)->initObjects = c.initObjects ? 1 : 0;
    box.slave->alState = c.alState;
    EXPECT_EQ(EcatMailboxSetState(box.mb, c.asked), c.result) << c.text;
    EXPECT_EQ(EcatMailboxGetState(box.mb), c.after) << c.text;
    EXPECT_EQ(box.mb->writeCounter == 1 && box.mb->readCounter == 1 && box.mb->toggleStored == 0, c.countersReset)
        << c.text;
  }
}

// Goes through the hook table the master itself uses, so a hook wired to the wrong function is
// found here.
TEST(MailboxHooks, TheBuildRunsTheEngine) {
  const EcatMailboxHooks* hooks = EcatMasterMailboxHooksOfBuild();
  EcatMailBox* mb = hooks->create();
  ASSERT_NE(mb, nullptr);
  DescMailbox d = Desc(128, 128, {3});
  d.recvStatusBitAddr = 0x40;
  d.flags |= DESC_MBX_RECV_STATUS_BIT_ADDR;
  EXPECT_EQ(hooks->setParams(mb, &d), 0u);
  uint16_t address = 0;
  EXPECT_EQ(hooks->getStatusBitAddr(mb, &address), 0u);
  EXPECT_EQ(address, 0x40u);
  EXPECT_EQ(hooks->setReadEvent(mb), 0u);
  // The read event leaves just this request; the read goes out with a later call for the next
  // commands.
  EXPECT_EQ(mb->readRequest, 1u);
  EXPECT_EQ(hooks->getFlags(mb) & ECAT_MBX_FLAG_STATUS_BIT, ECAT_MBX_FLAG_STATUS_BIT);
  // Init commands through the loader's operations: the list owns them.
  EcatMailboxInitCmd* command = nullptr;
  ASSERT_EQ(hooks->initCmdCreate(3, &command), 0u);
  DescCanInitCmd coe{};
  EXPECT_EQ(hooks->initCmdSetParams(command, &coe), 0u);
  EXPECT_EQ(hooks->initCmdAdd(mb, command), 0u);
  EXPECT_EQ(mb->initCmds[ECAT_MBX_INITCMD_COE].count, 1u);
  // An unknown type returns success with a null command, so a caller has to check the pointer and
  // not only the code.
  ASSERT_EQ(hooks->initCmdCreate(9, &command), 0u);
  EXPECT_EQ(command, nullptr);
  // The init command is not freed by hand, because the mailbox took it over when it was added.
  hooks->destroy(mb);

  EcatMailBox* plain = EcatMailBoxCreate();
  // Without a status bit address both calls refuse, each with a code of its own.
  EXPECT_EQ(hooks->setReadEvent(plain), 0x905Bu);
  EXPECT_EQ(hooks->getStatusBitAddr(plain, &address), 0x905Au);
  EcatMailBoxDestroy(plain);
}

}  // namespace
