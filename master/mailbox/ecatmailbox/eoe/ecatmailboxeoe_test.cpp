// The EoE block without a bus: fragments of the send ring and their headers,
// retries and returned writes, queue refusals, reassembly of received
// fragments with every check, bounds of the frame buffer and the MAC table,
// learning, frame destinations and the switch between EoE slaves, init data,
// and the host's frames through EcatMasterEoESend.
#include "mailbox/ecatmailbox/eoe/ecatmailboxeoe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailbox/ecatmailbox/eoe/ecateoe_memtap.h"
#include "mailbox/ecatmailbox/eoe/ecateoe_testbus.h"
#include "mailbox/ecatmailbox/eoe/ecateoetunnel.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

using namespace ecat_eoe_test;

// Each case queues one frame, takes it out fragment by fragment and checks every header against
// the bytes gathered so far. Of a space, 4 bytes go to the EoE header. A fragment that is not the
// last carries the remaining room rounded down to whole 32-byte units, because later offsets are
// counted in units; the last may use the room to the byte.
TEST(EoESend, FragmentHeadersAndData) {
  struct Case {
    const char* text;
    std::size_t length;
    uint16_t space;
    std::size_t fragments;
    // The frame length rounded up to whole units: 1,500 / 32 is 46.9, so 47; 118 and 100 both give
    // 4; an empty frame gives 0.
    uint8_t firstUnits;  // size announced in fragment 0
    // Stays 0 where the frame fits one fragment, since that fragment is the last and is compared
    // with lastChunk instead.
    std::size_t chunk;   // data of every fragment but the last
    std::size_t lastChunk;
  };
  // Space 122 leaves 118 bytes, so 96 per fragment: 1,500 = 15 * 96 + 60. At 118 bytes the frame
  // still fits the last fragment, while 119 splits into 96 + 23. Space 1,478 leaves 1,474, rounded
  // down to 1,472, and space 36 leaves exactly one unit: 100 = 3 * 32 + 4.
  const Case cases[] = {
      {"1,500 bytes through space 122: 96-byte fragments, 60 last", 1500, 122, 16, 47, 96, 60},
      {"the largest frame: the last fragment is a full one", 1536, 122, 16, 48, 96, 96},
      {"exactly the room of one fragment", 118, 122, 1, 4, 0, 118},
      {"one byte more than the room", 119, 122, 2, 4, 96, 23},
      {"a large mailbox rounds the room down to 32 bytes", 1500, 1478, 2, 47, 1472, 28},
      {"an empty frame is one empty last fragment", 0, 122, 1, 0, 0, 0},
      {"the smallest room that moves: one unit per fragment", 100, 36, 4, 4, 32, 4},
  };
  for (const Case& c : cases) {
    Bus bus(1);
    EcatMailboxEoE* block = bus.Block(0);
    const Bytes frame = Frame(Mac(9), Mac(8), c.length);
    // The data of an empty vector may be a null pointer, and the queue refuses null data, so the
    // empty frame needs some valid address to pass.
    const uint8_t none = 0;
    ASSERT_EQ(EcatEoeAddEthernetFrame(block, ECAT_EOE_TYPE_FRAGMENT, static_cast<uint16_t>(c.length),
                                      frame.empty() ? &none : frame.data(), 5),
              0u)
        << c.text;
    const auto fragments = Fragments(block, c.space);
    // The count must hold before the loop, which takes the final element for the last fragment.
    ASSERT_EQ(fragments.size(), c.fragments) << c.text;
    Bytes joined;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      const Header h = Decode(fragments[i]);
      const bool last = i + 1 == fragments.size();
      EXPECT_EQ(h.type, ECAT_EOE_TYPE_FRAGMENT) << c.text;
      EXPECT_EQ(h.port, 5) << c.text;
      EXPECT_EQ(h.last, last) << c.text << " fragment " << i;
      EXPECT_EQ(h.fragmentNo, i) << c.text;
      EXPECT_EQ(h.frameNo, 0) << c.text;
      // Fragment 0 announces the size, later ones their offset.
      EXPECT_EQ(h.units, i == 0 ? c.firstUnits : joined.size() / ECAT_EOE_UNIT) << c.text << " fragment " << i;
      EXPECT_EQ(fragments[i].size() - ECAT_EOE_HEADER_SIZE, last ? c.lastChunk : c.chunk) << c.text << " " << i;
      // Appended after the checks, so that joined.size() above is the offset of the fragment being
      // judged: before fragment 2 it is 192 bytes, which is 6 units.
      joined.insert(joined.end(), fragments[i].begin() + ECAT_EOE_HEADER_SIZE, fragments[i].end());
    }
    EXPECT_EQ(joined, frame) << c.text;
    // Idle priority means nothing is left to send: the last fragment's returned write must free
    // the ring entry, or the frame would go out again.
    EXPECT_EQ(EcatMailboxEoEGetPriority(block), ECAT_MBX_PRIORITY_IDLE) << c.text << ": the ring is empty";
  }
}

// A frame queued as such gets its number from the block's own counter, while a raw fragment brings
// a finished header which the block must leave alone.
TEST(EoESend, FrameNumbersCountPerBlockAndRawFragmentsGoUnchanged) {
  Bus bus(1);
  EcatMailboxEoE* block = bus.Block(0);
  const Bytes frame = Frame(Mac(9), Mac(8), 40);
  // One frame more than the 16 values of the number, so that the wrap is seen: frame 15 carries 15
  // and frame 16 carries 0 again.
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(EcatEoeAddEthernetFrame(block, ECAT_EOE_TYPE_FRAGMENT, 40, frame.data(), 0), 0u);
    const auto fragments = Fragments(block, kSpace);
    ASSERT_EQ(fragments.size(), 1u);
    EXPECT_EQ(Decode(fragments[0]).frameNo, i % 16) << "frame " << i;
  }
  // The header says port 1, fragment 3, offset 2 units and frame 7, none of which fits the block's
  // own count. The queue call passes 3 as its last argument, yet the bytes sent must equal these.
  const Bytes raw = Fragment(0, 1, true, 3, 2, 7, Bytes(20, 0x5A));
  ASSERT_EQ(EcatEoeAddEthernetFragment(block, static_cast<uint16_t>(raw.size()), raw.data(), 3), 0u);
  const auto sent = Fragments(block, kSpace);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], raw);
  EXPECT_EQ(EcatMailboxEoEGetPriority(block), ECAT_MBX_PRIORITY_IDLE) << "a raw entry leaves after one write";
}

// An attempt is one call for the next command. As long as no returned write is parsed, the block
// offers the same fragment again and counts; the 30th call gives up the whole frame, not just the
// fragment.
TEST(EoESend, RetriesUntilTheThirtiethAttemptDropsTheFrame) {
  Bus bus(1);
  EcatMailboxEoE* block = bus.Block(0);
  const Bytes frame = Frame(Mac(9), Mac(8), 300);
  ASSERT_EQ(EcatEoeAddEthernetFrame(block, 0, 300, frame.data(), 0), 0u);
  // The second frame shows that the drop takes one entry and leaves the ring usable. It is short
  // enough for a single fragment, so it is easily told from the first.
  ASSERT_EQ(EcatEoeAddEthernetFrame(block, 0, 40, frame.data(), 0), 0u);
  Bytes body(kSpace);
  uint16_t length = 0;
  uint8_t flags = 0;
  // The first fragment returns: the second gets 30 attempts of its own.
  EcatMailboxEoEGetNextCommand(block, body.data(), kSpace, &length, &flags);
  const Bytes first = Message(Bytes(body.begin(), body.begin() + length));
  // Parsing the message as a returned write is what moves the block on to fragment 1 and starts
  // its count anew. Without it, the call above would count as one of the 30 attempts.
  EcatMailBoxEoEParseTelegram(block, first.data(), static_cast<uint16_t>(first.size()), ECAT_MBX_PARSE_WRITE);
  // Empties the collected lines, so that the check after the loop speaks for the retries alone.
  bus.Trace();
  // Nothing is parsed as returned in this loop, so fragment 1 has to come back in every round.
  for (int attempt = 1; attempt <= 29; ++attempt) {
    EcatMailboxEoEGetNextCommand(block, body.data(), kSpace, &length, &flags);
    ASSERT_NE(flags & ECAT_MBX_NEXT_WRITE, 0) << "attempt " << attempt;
    EXPECT_EQ(Decode(Bytes(body.begin(), body.begin() + length)).fragmentNo, 1) << "attempt " << attempt;
  }
  EXPECT_TRUE(bus.Trace().empty());
  // The 30th attempt drops the frame; the next one goes at once.
  EcatMailboxEoEGetNextCommand(block, body.data(), kSpace, &length, &flags);
  // The call that drops the first frame also fills the body with the second one, so no period is
  // lost: frame number 1, last bit set, 40 bytes of data plus the 4-byte header.
  EXPECT_EQ(bus.Trace(), std::vector<std::string>{"Slave: 4097: EoE: RetryCount exceeded"});
  const Header h = Decode(Bytes(body.begin(), body.begin() + length));
  EXPECT_EQ(h.frameNo, 1);
  EXPECT_TRUE(h.last);
  EXPECT_EQ(length, 44u);
}

// Each refusal has its own code, and each limit is tried on both sides: 1,536 against 1,537 bytes,
// and the 63rd against the 64th entry.
TEST(EoESend, QueueRefusals) {
  struct Case {
    const char* text;
    std::size_t length;
    bool nullData;
    bool bootstrap;
    // Entries put into the ring first. With 62 queued the call under test adds the 63rd, which is
    // taken; with 63 queued it is refused, since one of the 64 slots stays empty to tell a full
    // ring from an empty one.
    std::size_t queuedBefore;
    uint32_t expected;
  };
  const Case cases[] = {
      {"largest frame", 1536, false, false, 0, 0},
      {"one byte more", 1537, false, false, 0, 0x8027},
      {"null data", 10, true, false, 0, 0x8015},
      {"bootstrap", 10, false, true, 0, 0x801B},
      {"63 entries: the last usable one", 10, false, false, 62, 0},
      {"64th entry: one is kept free", 10, false, false, 63, 0x8001},
  };
  for (const Case& c : cases) {
    Bus bus(1);
    EcatMailboxEoE* block = bus.Block(0);
    // As long as the longest case, so that the length passed never exceeds the bytes behind the
    // pointer, even where the call is expected to refuse it.
    const Bytes frame(1537, 0x11);
    for (std::size_t i = 0; i < c.queuedBefore; ++i) ASSERT_EQ(EcatEoeAddEthernetFrame(block, 0, 10, frame.data(), 0), 0u);
    // The flag sits on the mailbox, not on the EoE block: the block looks at its mailbox when a
    // frame is queued.
    bus.slaves[0]->mailbox->bootstrap = c.bootstrap ? 1 : 0;
    EXPECT_EQ(EcatEoeAddEthernetFrame(block, 0, static_cast<uint16_t>(c.length), c.nullData ? nullptr : frame.data(), 0),
              c.expected)
        << c.text;
  }
}

// Raw fragments are refused with 0x8017 while init commands run, even though the ring is empty;
// the same fragment is taken once the mailbox is ready.
TEST(EoESend, RawFragmentsOnlyWhenReadyAndTheFullRingIsWritten) {
  Bus bus(1);
  EcatMailboxEoE* block = bus.Block(0);
  const Bytes raw = Fragment(0, 0, true, 0, 1, 0, Bytes(20, 1));
  EcatMailboxSetState(bus.slaves[0]->mailbox, ECAT_MBX_STATE_INITCMDS);
  EXPECT_EQ(EcatEoeAddEthernetFragment(block, static_cast<uint16_t>(raw.size()), raw.data(), 0), 0x8017u);
  EcatMailboxSetState(bus.slaves[0]->mailbox, ECAT_MBX_STATE_READY);
  // 24 is the whole raw fragment, 4 bytes of header and 20 of data. Nothing is sent meanwhile, so
  // 63 of them fill every usable slot.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(EcatEoeAddEthernetFragment(block, 24, raw.data(), 0), 0u);
  bus.Trace();
  EXPECT_EQ(EcatEoeAddEthernetFragment(block, 24, raw.data(), 0), 0x8001u);
  EXPECT_EQ(bus.Trace(), std::vector<std::string>{"Slave: 4097: EoE: Can't add fragment"});
}

// ---- Receiving ----

TEST(EoEReceive, BadFragmentsDropTheFrameWithTheirLine) {
  const Bytes to = Mac(0x22);
  const Bytes from = Mac(0x33);
  // 96 bytes are three units, so after this fragment 0 the only valid next offset is 3. The cases
  // that go on from it announce 10 units, which keeps the frame unfinished.
  const Bytes head = Frame(to, from, 96);
  struct Case {
    const char* text;
    std::vector<Bytes> bodies;  // received in order; the last one is judged
    uint32_t expected;
    std::vector<std::string> lines;
  };
  // The numbers in the lines are the received value, then the expected one: "5 3" is frame number
  // 5 where 3 was open, "4 3" offset 4 where 3 was due. In the growing frame the offset is right
  // (47 * 32 = 1,504) and only the sum fails, 1,504 + 64 = 1,568 bytes. For IP settings, the bits
  // of the fragment number hold the result. The last three cases return 0: they are no reassembly
  // errors, even where a line is written.
  const Case cases[] = {
      {"a later fragment without fragment 0", {Fragment(0, 0, false, 1, 3, 0, Bytes(96, 1))}, 0x9055,
       {"Slave: 4097: EoE: Wrong destination"}},
      {"source MAC all zeroes", {Fragment(0, 0, true, 0, 2, 0, Frame(to, Bytes(6, 0), 60))}, 0x9053,
       {"Slave: 4097: EoE: Wrong MAC address"}},
      {"fragment 0 announces 49 units", {Fragment(0, 0, false, 0, 49, 0, head)}, 0x9054,
       {"Slave: 4097: EoE: Wrong fragment size"}},
      {"fragment 0 shorter than both addresses", {Fragment(0, 0, true, 0, 1, 0, Bytes(11, 1))}, 0x9054,
       {"Slave: 4097: EoE: Wrong fragment size"}},
      {"an EoE header cut short", {Bytes{0x00, 0x00, 0x00}}, 0x9054, {"Slave: 4097: EoE: Wrong fragment size"}},
      {"a later fragment of another frame number",
       {Fragment(0, 0, false, 0, 10, 3, head), Fragment(0, 0, false, 1, 3, 5, Bytes(96, 1))}, 0x9056,
       {"Slave: 4097: EoE: Wrong frame number 5 3"}},
      {"a later fragment past the end so far",
       {Fragment(0, 0, false, 0, 10, 3, head), Fragment(0, 0, false, 1, 4, 3, Bytes(96, 1))}, 0x9057,
       {"Slave: 4097: EoE: Wrong fragmet offset 4 3"}},
      {"a later fragment over what came",
       {Fragment(0, 0, false, 0, 10, 3, head), Fragment(0, 0, false, 1, 2, 3, Bytes(96, 1))}, 0x9057,
       {"Slave: 4097: EoE: Wrong fragmet offset 2 3"}},
      {"a frame growing past 1,536 bytes",
       {Fragment(0, 0, false, 0, 48, 1, Frame(to, from, 1504)), Fragment(0, 0, true, 1, 47, 1, Bytes(64, 1))}, 0x9054,
       {"Slave: 4097: EoE: Wrong fragment size 2"}},
      {"an IP-settings response with an error", {Fragment(3, 0, false, 1, 0, 0, {})}, 0,
       {"Slave: 4097: EoE: IP settings error response 1."}},
      {"an IP-settings response without error", {Fragment(3, 0, false, 0, 0, 0, {})}, 0, {}},
      {"an unsupported frame type", {Fragment(7, 0, true, 0, 0, 0, Bytes(8, 0))}, 0,
       {"Slave: 4097: EoE: Unsupported EoE frame type 7."}},
  };
  for (const Case& c : cases) {
    // A new bus for each case, so no half-built frame or learnt address carries over. The second
    // slave is there to show that nothing was switched.
    Bus bus(2);
    uint32_t result = 0;
    for (const Bytes& body : c.bodies) result = bus.Receive(0, body);
    EXPECT_EQ(result, c.expected) << c.text;
    // Read before the continuation below is tried, as that one is refused too and would write a
    // line of its own.
    EXPECT_EQ(bus.Trace(), c.lines) << c.text;
    // Whatever was reassembled is gone: a continuation finds no frame.
    if (c.expected != 0) {
      // This is just the fragment that would fit after the 96-byte fragment 0 of frame 3: fragment
      // 1, offset 3, frame 3. Code 0x9055 instead of 0 proves that the open frame was discarded
      // and not merely left waiting.
      EXPECT_EQ(bus.Receive(0, Fragment(0, 0, true, 1, 3, 3, Bytes(10, 1))), 0x9055u) << c.text;
      EXPECT_TRUE(bus.Drain(1).empty()) << c.text << ": nothing switched";
    }
  }
}

TEST(EoEReceive, ReassemblesWhatAnotherBlockFragmentedAndSwitchesIt) {
  // Slave 1's own sender cuts the frame; slave 0 receives the fragments.
  Bus bus(3);
  const Bytes target = Mac(0x44);
  ASSERT_EQ(EcatEoEAddMacAddress(bus.Block(2), target.data(), 1), 0u);
  const Bytes frame = Frame(target, Mac(0x55), 1500, 3);
  // A block on its own, tied to no slave, used only to cut the frame. Its port argument 2 ends up
  // in the fragment headers, which is where slave 0 learns the port from. The test owns it and
  // destroys it once the fragments are copied out.
  EcatMailboxEoE* cutter = EcatMailboxEoECreate();
  ASSERT_EQ(EcatEoeAddEthernetFrame(cutter, 0, 1500, frame.data(), 2), 0u);
  const auto fragments = Fragments(cutter, kSpace);
  EcatMailboxEoEDestroy(cutter);
  ASSERT_EQ(fragments.size(), 16u);
  // The first 15 fragments are only stored; the frame is switched when the one with the last bit
  // arrives, so the drains below must come after the loop.
  for (const Bytes& f : fragments) ASSERT_EQ(bus.Receive(0, f), 0u);
  EXPECT_EQ(bus.Drain(2), std::vector<Bytes>{frame}) << "only the slave that knows the address";
  EXPECT_TRUE(bus.Drain(1).empty());
  // The lookup returns the port, not a result code, so 2 here is the port given to the cutter.
  EXPECT_EQ(EcatEoEFindMACAddress(bus.Block(0), Mac(0x55).data()), 2) << "the source learnt behind its port";
  EXPECT_TRUE(bus.Trace().empty());
}

TEST(EoEReceive, NothingWritesPastTheFrameBufferOrTheMacTable) {
  // Every fragment 0 and continuation at the limits: the sanitizer watches
  // the buffers, the results say what was refused.
  Bus bus(2, 1600);
  const Bytes from = Mac(0x33);
  // Fills the buffer to its last byte without the last bit, so the frame stays open. Offset 48 is
  // then right (48 * 32 = 1,536) and a single further byte must be refused. The next two try 63
  // announced units, and 1,537 bytes under a permitted announcement; the final one fits exactly.
  EXPECT_EQ(bus.Receive(0, Fragment(0, 0, false, 0, 48, 0, Frame(Mac(1), from, 1536))), 0u);
  EXPECT_EQ(bus.Receive(0, Fragment(0, 0, true, 1, 48, 0, Bytes(1, 1))), 0x9054u);
  EXPECT_EQ(bus.Receive(0, Fragment(0, 0, true, 0, 63, 0, Frame(Mac(1), from, 1537))), 0x9054u);
  EXPECT_EQ(bus.Receive(0, Fragment(0, 0, true, 0, 48, 0, Frame(Mac(1), from, 1537))), 0x9054u);
  EXPECT_EQ(bus.Receive(0, Fragment(0, 0, true, 0, 48, 0, Frame(Mac(1), from, 1536))), 0u);
  EcatMailboxEoE* block = bus.Block(1);
  for (int i = 0; i < 300; ++i) {
    // The last two bytes hold i, so all 300 addresses differ and none is taken for an entry
    // already there: 255 ends in 00 FF, 256 in 01 00.
    const Bytes mac = {0x02, 0, 0, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    EXPECT_EQ(EcatEoEAddMacAddress(block, mac.data(), 1), i < 256 ? 0u : 0x8001u) << i;
  }
  // The 44 refused addresses must not have moved the count, which bounds every walk through the
  // table.
  EXPECT_EQ(block->macCount, 256u);
}

// ---- Learning, destinations, switching ----

TEST(EoESwitch, LearningMovesAnAddressBetweenSlaves) {
  Bus bus(3);
  const Bytes device = Mac(0x66);
  // The destination is a broadcast, so only the source address is learnt from it. Its 60 bytes are
  // announced as 2 units below.
  const Bytes frame = Frame(kBroadcastMac, device, 60);
  ASSERT_EQ(bus.Receive(0, Fragment(0, 1, true, 0, 2, 0, frame)), 0u);
  EXPECT_EQ(EcatEoEFindMACAddress(bus.Block(0), device.data()), 1);
  ASSERT_EQ(bus.Receive(1, Fragment(0, 2, true, 0, 2, 0, frame)), 0u);
  EXPECT_EQ(EcatEoEFindMACAddress(bus.Block(1), device.data()), 2);
  // An address may sit behind one slave at a time. Were the old entry kept, frames for the device
  // could still be sent to slave 0.
  EXPECT_EQ(EcatEoEFindMACAddress(bus.Block(0), device.data()), ECAT_EOE_PORT_UNKNOWN) << "gone from the first";
  // Removing an address the block does not hold is reported with 0x8805; the second call shows the
  // entry is really in the other block.
  EXPECT_EQ(EcatEoERemoveMACAddress(bus.Block(0), device.data()), 0x8805u);
  EXPECT_EQ(EcatEoERemoveMACAddress(bus.Block(1), device.data()), 0u);
}

TEST(EoESwitch, FramesReachTheirDestinations) {
  const Bytes known = Mac(0x77);
  struct Case {
    const char* text;
    Bytes to;
    // The sender's own entry is false in every case: a frame is never handed back to the slave it
    // came from.
    std::vector<bool> reached;  // slaves 0 to 3; the sender is slave 1
  };
  const Case cases[] = {
      {"a broadcast: every other ready slave", kBroadcastMac, {true, false, true, true}},
      {"a learnt unicast: only its slave", known, {false, false, true, false}},
      {"an unknown unicast: flooded", Mac(0x78), {true, false, true, true}},
  };
  for (const Case& c : cases) {
    Bus bus(4);
    // Placed behind slave 2, after the sender in slave order; the next test covers an address
    // behind a slave before the sender.
    ASSERT_EQ(EcatEoEAddMacAddress(bus.Block(2), known.data(), 1), 0u);
    const Bytes frame = Frame(c.to, Mac(0x10), 200);
    EcatMailboxEoE* cutter = EcatMailboxEoECreate();
    EcatEoeAddEthernetFrame(cutter, 0, 200, frame.data(), 0);
    for (const Bytes& f : Fragments(cutter, kSpace)) ASSERT_EQ(bus.Receive(1, f), 0u) << c.text;
    EcatMailboxEoEDestroy(cutter);
    for (std::size_t i = 0; i < 4; ++i) {
      const auto got = bus.Drain(i);
      EXPECT_EQ(got.size(), c.reached[i] ? 1u : 0u) << c.text << " slave " << i;
      if (!got.empty()) {
        EXPECT_EQ(got[0], frame) << c.text;
      }
    }
  }
}

TEST(EoESwitch, ASlaveNotReadyGetsNoFloodAndALowerSlaveMakesItAll) {
  Bus bus(3);
  // Slave 2 leaves the ready state before the broadcast, so the flood has to pass it over while
  // slave 0 still gets its copy.
  EcatMailboxSetState(bus.slaves[2]->mailbox, ECAT_MBX_STATE_INITCMDS);
  ASSERT_EQ(bus.Receive(1, Fragment(0, 0, true, 0, 2, 0, Frame(kBroadcastMac, Mac(0x10), 60))), 0u);
  EXPECT_EQ(bus.Drain(0).size(), 1u);
  EXPECT_TRUE(bus.Drain(2).empty());
  // The address sits behind slave 0, before the sender: everybody gets it.
  const Bytes behindFirst = Mac(0x12);
  EcatEoEAddMacAddress(bus.Block(0), behindFirst.data(), 1);
  // The same address gives different answers depending on the block that asks: slave 1 gets the
  // value for all, slave 0 itself gets 0. Code that caches a destination must therefore keep it
  // per sending block.
  EXPECT_EQ(EcatEoEGetFrameDestination(bus.Block(1), 4, behindFirst.data()), ECAT_EOE_DEST_ALL);
  EXPECT_EQ(EcatEoEGetFrameDestination(bus.Block(0), 5, behindFirst.data()), 0u);
}

// A destination recorded for a frame number once must not steer a later frame
// of the same number: after the device moved, the frame follows it.
TEST(EoESwitch, AFrameNumberDoesNotKeepAStaleDestination) {
  Bus bus(4);
  const Bytes device = Mac(0x99);
  ASSERT_EQ(EcatEoEAddMacAddress(bus.Block(2), device.data(), 1), 0u);
  const Bytes frame = Frame(device, Mac(0x10), 60);
  // Frame number 6 is what the block files the destination under; the frame goes to slave 2, where
  // the device is at this point.
  ASSERT_EQ(bus.Receive(1, Fragment(0, 0, true, 0, 2, 6, frame)), 0u);
  EXPECT_EQ(bus.Drain(2).size(), 1u);
  // The device shows up behind slave 3.
  ASSERT_EQ(bus.Receive(3, Fragment(0, 1, true, 0, 2, 0, Frame(kBroadcastMac, device, 60))), 0u);
  // The broadcast from slave 3 left copies with the other slaves. They are taken out here, so that
  // the counts below see the second frame 6 alone.
  bus.Drain(0);
  bus.Drain(1);
  bus.Drain(2);
  // 16 frames later slave 1 uses frame number 6 again.
  ASSERT_EQ(bus.Receive(1, Fragment(0, 0, true, 0, 2, 6, frame)), 0u);
  EXPECT_TRUE(bus.Drain(2).empty()) << "not to where the device was";
  EXPECT_EQ(bus.Drain(3).size(), 1u);
  // A dropped frame forgets its destination as well.
  ASSERT_EQ(bus.Receive(1, Fragment(0, 0, false, 0, 4, 7, Frame(device, Mac(0x10), 96))), 0u);
  // After 96 bytes the next offset must be 3, so offset 9 drops frame 7.
  ASSERT_EQ(bus.Receive(1, Fragment(0, 0, true, 1, 9, 7, Bytes(8, 1))), 0x9057u);
  // The entry is indexed by the frame number and must be back to none, or the next frame numbered
  // 7 could be sent by the address of the dropped one.
  EXPECT_EQ(bus.Block(1)->destinations[7].slave, ECAT_EOE_DEST_NONE);
}

// ---- Init data ----

TEST(EoEInitData, SentWhileInitRunsThenTheMailboxIsReady) {
  // Init data has to go out while the mailbox is still busy with its init commands, and the
  // mailbox may become ready only after they are sent.
  Bus bus(1);
  EcatMailBox* mb = bus.slaves[0]->mailbox;
  EcatMailboxEoE* block = bus.Block(0);
  EcatMailboxSetState(mb, ECAT_MBX_STATE_INITCMDS);
  const Bytes ip(30, 0x01);
  EXPECT_EQ(EcatMailBoxEoEIsInitData(block), 0);
  ASSERT_EQ(EcatMailBoxEoEAddInitData(block, ECAT_EOE_TYPE_SET_IP, 30, ip.data()), 0u);
  EXPECT_EQ(EcatMailBoxEoEIsInitData(block), 1);
  // Code 9 keeps a caller from ending init early; the state is left as it was, and the block makes
  // the change itself later.
  EXPECT_EQ(EcatMailboxSetState(mb, ECAT_MBX_STATE_READY), 9u) << "refused while init data wait";
  const auto sent = Fragments(block, kSpace);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Decode(sent[0]).type, ECAT_EOE_TYPE_SET_IP);
  // Nothing in the test sets this state after the refusal: the returned write of the init fragment
  // empties the ring and brings the mailbox to ready.
  EXPECT_EQ(EcatMailboxGetState(mb), ECAT_MBX_STATE_READY);
  EXPECT_EQ(EcatMailBoxEoEIsInitData(block), 0);
}

// ---- The host's frames ----

TEST(EoEMasterSend, HostFramesGoWhereTheAddressIsKnown) {
  const Bytes known = Mac(0x31);
  struct Case {
    const char* text;
    std::size_t slaves;
    Bytes to;
    uint32_t expected;
    // Frames expected at each slave. The host is no slave, so unlike the switch tests there is no
    // sender to leave out, and slave 0 takes part in a flood.
    std::vector<std::size_t> reached;
  };
  const Case cases[] = {
      {"no EoE slave", 0, kBroadcastMac, 0x906B, {}},
      {"a broadcast: every ready slave", 3, kBroadcastMac, 0, {1, 1, 1}},
      {"a known unicast: the first slave that knows it", 3, known, 0, {0, 1, 0}},
      {"an unknown unicast: every ready slave", 3, Mac(0x32), 0, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    Bus bus(c.slaves);
    // Without slaves there is no block to teach; the other cases have three, so slave 1 exists.
    if (c.slaves > 0) EcatEoEAddMacAddress(bus.Block(1), known.data(), 3);
    const Bytes frame = Frame(c.to, Mac(0x01), 100);
    EXPECT_EQ(EcatMasterEoESend(bus.master, 100, frame.data()), c.expected) << c.text;
    for (std::size_t i = 0; i < c.reached.size(); ++i)
      EXPECT_EQ(bus.Drain(i).size(), c.reached[i]) << c.text << " slave " << i;
  }
}

// ---- The tunnel ----

using ecat_eoe_test::MemTap;
Bytes TapMac() { return Bytes(ecat_eoe_test::kTapMac.begin(), ecat_eoe_test::kTapMac.end()); }

TEST(EoETunnel, EveryEoESlaveIsAUserTheFirstBringsItUpTheLastDown) {
  // Declared before the bus, so it is in place when the bus brings the tunnel up, and outlives it,
  // as locals are destroyed in reverse order.
  MemTap tap;
  Bus bus(2, kMailbox, true);
  EcatEoETunnel* tunnel = bus.master->eoeTunnel;
  EXPECT_EQ(tap.Counts().ups, 1);
  EXPECT_EQ(tunnel->users, 2u);
  EXPECT_EQ(EcatEoETunnelIsReady(tunnel), 1);
  EXPECT_EQ(Bytes(tunnel->mac, tunnel->mac + 6), TapMac());
  for (std::size_t i = 0; i < 2; ++i) {
    // Destroying a mailbox gives back its slave's use of the tunnel. The pointer is cleared next,
    // so that nothing reaches the freed mailbox through the slave. The device goes down with the
    // second one, when the count falls from 1 to 0.
    EcatMailBoxDestroy(bus.slaves[i]->mailbox);
    bus.slaves[i]->mailbox = nullptr;
    EXPECT_EQ(tap.Counts().downs, i == 0 ? 0 : 1) << "after slave " << i;
  }
  EXPECT_EQ(EcatEoETunnelIsReady(tunnel), 0);
  // With no user left, another release returns 0x900C and does not touch the device.
  EXPECT_EQ(EcatEoETunnelDevDown(tunnel), 0x900Cu);
  EXPECT_EQ(EcatEoETunnelReceive(tunnel, 14, Bytes(14, 0).data()), 0x801Bu) << "nothing reaches a tunnel that is down";
}

TEST(EoETunnel, ADeviceThatCannotComeUpLeavesTheSlavesSwitching) {
  struct Case {
    const char* text;
    bool failUp, failHwAddr;
    uint32_t code;
    int downs;  // the device taken down again
    const char* line;
  };
  const Case cases[] = {
      {"no TAP permission", true, false, 0x900A, 0, "Slave: 4097: EoE: tunnel not up (0x900a)"},
      {"no MAC address", false, true, 0x900B, 1, "Slave: 4097: EoE: tunnel not up (0x900b)"},
  };
  for (const Case& c : cases) {
    MemTap tap;
    // Both failures must be set before the bus is built, because building it already tries to
    // bring the tunnel up, once per slave.
    tap.FailUp(c.failUp);
    tap.FailHwAddr(c.failHwAddr);
    Bus bus(2, kMailbox, true);
    EcatEoETunnel* tunnel = bus.master->eoeTunnel;
    EXPECT_EQ(EcatEoETunnelIsReady(tunnel), 0) << c.text;
    EXPECT_EQ(tunnel->users, 0u) << c.text;
    // A missing MAC address shows only after the device is up, so each of the two attempts has to
    // take it down again: 2 * 1. Without permission it never came up, and there is nothing to take
    // down. The count is read before the third attempt below, which may add to it.
    EXPECT_EQ(tap.Counts().downs, 2 * c.downs) << c.text << ": once per slave that tried";
    const auto lines = bus.Trace();
    ASSERT_FALSE(lines.empty()) << c.text;
    EXPECT_EQ(lines[0], c.line) << c.text;
    EXPECT_EQ(EcatEoETunnelDevUp(tunnel, 0), c.code) << c.text;
    // Slaves keep switching among themselves without a tunnel: the broadcast reaches slave 1, and
    // the host's side is simply left out.
    ASSERT_EQ(bus.Receive(0, Fragment(0, 0, true, 0, 2, 0, Frame(kBroadcastMac, Mac(0x10), 60))), 0u) << c.text;
    EXPECT_EQ(bus.Drain(1).size(), 1u) << c.text;
    EXPECT_TRUE(tap.TakeWritten().empty()) << c.text;
  }
}

TEST(EoETunnel, SlaveFramesReachTheHostAsAddressed) {
  const Bytes known = Mac(0x77);
  struct Case {
    const char* text;
    Bytes to;
    // Whether the host gets the frame is decided apart from the slaves: its own address reaches no
    // slave, a learnt address does not reach the host, and broadcasts and unknown addresses reach
    // both.
    bool host;
    std::vector<bool> reached;  // slaves 0 to 2; the sender is slave 0
  };
  const Case cases[] = {
      {"a broadcast: the host and every other slave", kBroadcastMac, true, {false, true, true}},
      {"the host's own address: only the host", TapMac(), true, {false, false, false}},
      {"an unknown unicast: flooded to the host as well", Mac(0x78), true, {false, true, true}},
      {"a learnt unicast: only its slave", known, false, {false, false, true}},
  };
  for (const Case& c : cases) {
    MemTap tap;
    Bus bus(3, kMailbox, true);
    ASSERT_EQ(EcatEoEAddMacAddress(bus.Block(2), known.data(), 1), 0u);
    const Bytes frame = Frame(c.to, Mac(0x10), 200);
    EcatMailboxEoE* cutter = EcatMailboxEoECreate();
    EcatEoeAddEthernetFrame(cutter, 0, 200, frame.data(), 0);
    for (const Bytes& f : Fragments(cutter, kSpace)) ASSERT_EQ(bus.Receive(0, f), 0u) << c.text;
    EcatMailboxEoEDestroy(cutter);
    const auto written = tap.TakeWritten();
    EXPECT_EQ(written.size(), c.host ? 1u : 0u) << c.text;
    if (!written.empty()) {
      EXPECT_EQ(written[0], frame) << c.text;
    }
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bus.Drain(i).size(), c.reached[i] ? 1u : 0u) << c.text << " " << i;
  }
}

TEST(EoETunnel, HostFramesFromTheReaderReachTheSlaves) {
  MemTap tap;
  Bus bus(2, kMailbox, true);
  const Bytes behindSecond = Mac(0x21);
  EcatEoEAddMacAddress(bus.Block(1), behindSecond.data(), 2);
  const Bytes frame = Frame(behindSecond, TapMac(), 1500);
  // The drains follow without any wait, so the frame must already be in slave 1's ring when the
  // injection returns.
  ASSERT_TRUE(tap.Inject(frame));
  EXPECT_TRUE(bus.Drain(0).empty());
  EXPECT_EQ(bus.Drain(1), std::vector<Bytes>{frame});
  // A slave's answer comes back to the host's address.
  const Bytes answer = Frame(TapMac(), behindSecond, 60);
  ASSERT_EQ(bus.Receive(1, Fragment(0, 2, true, 0, 2, 0, answer)), 0u);
  EXPECT_EQ(tap.TakeWritten(), std::vector<Bytes>{answer});
}

TEST(EoETunnel, UnInitWithUsersLeftTakesTheDeviceDownWithAWarning) {
  MemTap tap;
  Bus bus(0);  // its own tunnel is gone already
  // Taken as a base, because the device calls made for the bus's own tunnel are counted by the
  // same tap.
  const int destroyed = tap.Counts().destroys;
  EcatEoETunnel tunnel{};
  ASSERT_EQ(EcatEoETunnelInit(&tunnel, bus.master), 0u);
  ASSERT_EQ(EcatEoETunnelDevUp(&tunnel, 0), 0u);
  // A second user on a device already up only raises the count, so the tap sees one up for two
  // calls.
  ASSERT_EQ(EcatEoETunnelDevUp(&tunnel, 0), 0u);
  EXPECT_EQ(tap.Counts().ups, 1);
  bus.Trace();
  // Two users are still counted here. The device must nevertheless go down once and be destroyed
  // once, with the warning as the only trace of the users left.
  EcatEoETunnelUnInit(&tunnel);
  EXPECT_EQ(tap.Counts().downs, 1);
  EXPECT_EQ(tap.Counts().destroys, destroyed + 1);
  EXPECT_EQ(bus.Trace(), std::vector<std::string>{"EcatEoETunnelUnInit: UsersCount > 0."});
}

}  // namespace
