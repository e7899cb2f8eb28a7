// The CoE server as a master meets it over SM0 and SM1: SDO transfers of
// every kind, complete access, aborts, SDO information and the test's
// scripting of the dictionary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mbx_test_support.h"

namespace ecatsim {
namespace {

using namespace mbxtest;

// Plays an EtherCAT master against a simulated slave's CoE server and compares the answers with
// literal bytes. CoeSlave builds the dictionary and a Bench carries the requests, while Download
// and Upload run the master's half of a transfer and record the command bytes as Steps. The
// transfer test then checks the value stored in the server's dictionary, the value read back and
// the recorded steps. The cases of the transfer and abort tables share one bench, so each starts
// from the state its predecessor left.
constexpr uint16_t kSmSize = 128;
// The 6 bytes are the mailbox header, which leaves 122. An initiate spends 10 of them (CoE header
// 2, command 1, index 2, subindex 1, size 4) and carries up to 112 data bytes; a segment spends 3
// and carries up to 119.
constexpr std::size_t kSpace = kSmSize - 6;  // CoE body in one message

// A slave with 128-byte mailboxes and a dictionary of 200 objects.
Description CoeSlave(uint16_t infoFragment = 0) {
  DescriptionBuilder b;
  b.Slave("Drive").Identity(0x00000ABC, 0x00012345, 3, 77).Mailbox({0x1000, kSmSize}, {0x1080, kSmSize}, kMailboxCoE);
  // 0 leaves the fragment length to what SM1 holds; the object list test passes 100 to get shorter
  // fragments.
  b.SdoInfoFragment(infoFragment);
  b.Object(0x2000, kObjectVar, "Udint").ObjectEntry(0, kDtUint32, 32, kAccessReadWrite, {}, "Udint");
  // Values are low byte first: default 0x0010, minimum 1, maximum 0x0FFF. The SDO information test
  // expects them and the unit type back byte for byte, so a change here must be made there too.
  b.Object(0x2001, kObjectVar, "Uint")
      .ObjectEntry(0, kDtUint16, 16, kAccessReadWrite, {}, "Uint")
      .ObjectEntryValueInfo(0x00270000, {0x10, 0}, {1, 0}, {0xFF, 0x0F});
  b.Object(0x2002, kObjectVar, "Usint").ObjectEntry(0, kDtUint8, 8, kAccessReadWrite, {}, "Usint");
  b.Object(0x2003, kObjectVar, "Octets").ObjectEntry(0, kDtOctetString, 8 * 20, kAccessReadWrite);
  // 1000 bytes exceed the 112 an initiate can carry, so this object is the one that needs
  // segments.
  b.Object(0x2004, kObjectVar, "Domain").ObjectEntry(0, kDtDomain, 8 * 1000, kAccessReadWrite);
  // The flags share one byte and the word starts at bit 8, not bit 2, so complete access from
  // subindex 1 moves 4 bytes.
  b.Object(0x2005, kObjectRecord, "Packed")
      .ObjectEntry(1, kDtBool, 1, kAccessReadWrite, {}, "Flag A")
      .ObjectEntry(2, kDtBool, 1, kAccessReadWrite, {}, "Flag B")
      .ObjectEntry(3, kDtUint16, 16, kAccessReadWrite, {}, "Word")
      .ObjectEntry(4, kDtUint8, 8, kAccessReadWrite, {}, "Byte");
  b.Object(0x2006, kObjectVar, "Read only").ObjectEntry(0, kDtUint32, 32, kAccessRead, {1, 2, 3, 4});
  b.Object(0x2007, kObjectVar, "Write only").ObjectEntry(0, kDtUint32, 32, kAccessWrite);
  // 0x1000, 0x1018 and 0x1C00 are generated: 200 objects in all.
  for (uint16_t i = 0; i < 189; ++i) b.Object(static_cast<uint16_t>(0x3000 + i), kObjectVar).ObjectEntry(0, kDtUint8, 8, kAccessRead);
  Description d;
  DescriptionError e;
  // An ASSERT_ macro returns without a value and cannot be used in this function, so a failed
  // build is recorded and d is returned all the same.
  EXPECT_EQ(b.Build(&d, &e), SimStatus::Ok) << e.message;
  return d;
}

// One request and the command byte of its answer.
struct Step {
  uint8_t request = 0;
  uint8_t answer = 0;
  std::size_t bytes = 0;  // data bytes the request or the answer carried
};

// Returns 0 for an answer that is no abort and also for one too short to hold a code, so callers
// that need an answer check for an empty reply themselves.
uint32_t AbortOf(const Bytes& reply) {
  const Bytes b = BodyOf(reply);
  // The top four bits of the CoE header are the service, 2 for an SDO request, and 0x80 is the
  // abort command. The code follows the index and subindex, at byte 6.
  return b.size() >= 10 && (Le16(b, 0) >> 12) == 2 && b[2] == 0x80 ? Le32(b, 6) : 0;
}

// The master's download: expedited up to 4 bytes (unless normal is asked
// for), else normal with what fits and segments of the rest. 0 or the abort.
uint32_t Download(Bench& bench, uint16_t index, uint8_t sub, const Bytes& data, bool complete, bool normal,
                  std::vector<Step>* steps) {
  const uint8_t ca = complete ? 0x10 : 0;
  Bytes reply;
  std::size_t done = 0;
  if (data.size() <= 4 && !normal) {
    // Bits 2-3 count the unused bytes of the four: 2 data bytes give 0x23 | 2 << 2 = 0x2B, and 1
    // byte gives 0x2F. The field has room for 1 to 4 data bytes.
    const auto command = static_cast<uint8_t>(0x23 | (4 - data.size()) << 2 | ca);
    reply = bench.Ask(kMbxTypeCoE, CoeSdo(command, index, sub, data));
    // Byte 8 of the reply is the command byte, behind the 6-byte mailbox header and the 2-byte CoE
    // header. A missing answer is recorded as 0, which matches no expected step.
    steps->push_back({command, reply.size() > 8 ? reply[8] : uint8_t{0}, data.size()});
    return AbortOf(reply);
  }
  const std::size_t first = std::min(data.size(), kSpace - 10);
  Bytes size;
  Append32(size, static_cast<uint32_t>(data.size()));
  // The announced size is that of the whole value, not of this first part; the server needs it to
  // tell how much the segments still have to bring.
  reply = bench.Ask(kMbxTypeCoE, CoeSdo(static_cast<uint8_t>(0x21 | ca), index, sub,
                                         Cat(size, Bytes(data.begin(), data.begin() + static_cast<long>(first)))));
  steps->push_back({static_cast<uint8_t>(0x21 | ca), reply.size() > 8 ? reply[8] : uint8_t{0}, first});
  // The initiate's step is recorded before this return, so steps also shows the exchange that
  // ended the transfer.
  if (AbortOf(reply) != 0 || reply.empty()) return AbortOf(reply);
  done = first;
  // The toggle starts at 0 with the first segment and flips after each one. A value that fitted
  // the initiate skips the loop, as the normal 4-byte download does.
  for (uint8_t toggle = 0; done < data.size(); toggle ^= 1) {
    const std::size_t n = std::min(data.size() - done, kSpace - 3);
    const bool last = done + n == data.size();
    // Only a segment of fewer than 7 bytes states its unused bytes: 3 bytes would give (7 - 3) <<
    // 1 = 0x08. For longer ones the field stays 0 and the mailbox length tells the size, so the
    // final 55 bytes go out with toggle and last bit alone, 0x11.
    const auto command = static_cast<uint8_t>(toggle << 4 | (n < 7 ? (7 - n) << 1 : 0) | (last ? 1 : 0));
    reply = bench.Ask(kMbxTypeCoE, CoeSegment(command, Bytes(data.begin() + static_cast<long>(done),
                                                             data.begin() + static_cast<long>(done + n))));
    steps->push_back({command, reply.size() > 8 ? reply[8] : uint8_t{0}, n});
    if (AbortOf(reply) != 0 || reply.empty()) return AbortOf(reply);
    done += n;
  }
  return 0;
}

// The master's upload: initiate, then segments until the last bit.
uint32_t Upload(Bench& bench, uint16_t index, uint8_t sub, bool complete, Bytes* data, std::vector<Step>* steps) {
  const auto command = static_cast<uint8_t>(0x40 | (complete ? 0x10 : 0));
  Bytes reply = bench.Ask(kMbxTypeCoE, CoeSdo(command, index, sub));
  // Returns before a step is recorded and before data is cleared, so an abort of the initiate
  // leaves both as the caller passed them.
  if (reply.empty() || AbortOf(reply) != 0) return AbortOf(reply);
  Bytes b = BodyOf(reply);
  steps->push_back({command, b[2], 0});
  data->clear();
  if ((b[2] & 0x02) != 0) {
    // The inverse of the download's count field: 0x4B has 2 in bits 2-3 and so holds 2 bytes,
    // while 0x43 has 0 there and holds all 4.
    const std::size_t n = 4u - ((b[2] >> 2) & 3u);
    data->assign(b.begin() + 6, b.begin() + 6 + static_cast<long>(n));
    steps->back().bytes = n;
    return 0;
  }
  // Without the expedited bit these four bytes are the total size, and the data starts behind them
  // at byte 10.
  const uint32_t total = Le32(b, 6);
  data->assign(b.begin() + 10, b.end());
  steps->back().bytes = data->size();
  // Ends at the announced size even if no segment carried the last bit; the step comparison in the
  // transfer test shows whether the bit was there.
  for (uint8_t toggle = 0; data->size() < total; toggle ^= 1) {
    const auto request = static_cast<uint8_t>(0x60 | toggle << 4);
    reply = bench.Ask(kMbxTypeCoE, CoeSdo(request, 0, 0));
    if (reply.empty() || AbortOf(reply) != 0) return AbortOf(reply);
    b = BodyOf(reply);
    const unsigned unused = (b[2] >> 1) & 7u;
    // A non-zero count means a short segment padded to 7 bytes, of which only 7 - unused are data.
    // With 0, everything behind the 3 header bytes counts, 119 in a full message.
    const std::size_t n = unused != 0 ? 7 - unused : b.size() - 3;
    data->insert(data->end(), b.begin() + 3, b.begin() + 3 + static_cast<long>(n));
    steps->push_back({request, b[2], n});
    if ((b[2] & 1) != 0) break;
  }
  return 0;
}

TEST(CoeServer, SdoTransfersOfEveryKindBothWays) {
  struct Case {
    const char* text;
    uint16_t index;
    Bytes value;
    bool normal;
    std::vector<Step> down;  // request and answer command bytes, data bytes
    std::vector<Step> up;
  };
  const Bytes kilobyte = Pattern(1000);
  // 1000 bytes split into 112 in the initiate, seven segments of 119 (833) and a last one of 55.
  std::vector<Step> segmentedDown = {{0x21, 0x60, 112}};
  std::vector<Step> segmentedUp = {{0x40, 0x41, 112}};
  // Worked out apart from Download and Upload, so that their arithmetic is checked too. The eighth
  // segment has toggle 1 and the last bit: the download sends 0x11 and gets 0x30, the upload sends
  // 0x70 and gets 0x11.
  for (uint8_t i = 0; i < 8; ++i) {
    const auto toggle = static_cast<uint8_t>((i & 1) << 4);
    const bool last = i == 7;
    const std::size_t n = last ? 55 : 119;
    segmentedDown.push_back({static_cast<uint8_t>(toggle | (last ? 1 : 0)), static_cast<uint8_t>(0x20 | toggle), n});
    segmentedUp.push_back({static_cast<uint8_t>(0x60 | toggle), static_cast<uint8_t>(toggle | (last ? 1 : 0)), n});
  }
  // The 4-byte value sent by a normal download still comes back expedited (0x43), since the server
  // picks the form of an upload by size. That case writes other bytes than the first one, so a
  // value left in 0x2000 cannot pass for it.
  const std::vector<Case> cases = {
      {"expedited 4 bytes", 0x2000, {1, 2, 3, 4}, false, {{0x23, 0x60, 4}}, {{0x40, 0x43, 4}}},
      {"expedited 2 bytes", 0x2001, {5, 6}, false, {{0x2B, 0x60, 2}}, {{0x40, 0x4B, 2}}},
      {"expedited 1 byte", 0x2002, {7}, false, {{0x2F, 0x60, 1}}, {{0x40, 0x4F, 1}}},
      {"normal 4 bytes", 0x2000, {9, 8, 7, 6}, true, {{0x21, 0x60, 4}}, {{0x40, 0x43, 4}}},
      {"normal 20 bytes", 0x2003, Pattern(20), false, {{0x21, 0x60, 20}}, {{0x40, 0x41, 20}}},
      {"segmented 1000 bytes", 0x2004, kilobyte, false, segmentedDown, segmentedUp},
  };
  Bench bench(CoeSlave());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Step> down, up;
    EXPECT_EQ(Download(bench, c.index, 0, c.value, false, c.normal, &down), 0u);
    Bytes stored;
    // Looks into the dictionary directly; an error made alike in both directions would cancel out
    // in the upload below.
    ASSERT_TRUE(bench.Server().Dictionary().Value(c.index, 0, &stored));
    EXPECT_EQ(stored, c.value);
    Bytes back;
    EXPECT_EQ(Upload(bench, c.index, 0, false, &back, &up), 0u);
    EXPECT_EQ(back, c.value);
    // Has to stop the test on a mismatch, because the loop indexes both lists by this size.
    ASSERT_EQ(down.size(), c.down.size());
    for (std::size_t i = 0; i < down.size(); ++i) {
      EXPECT_EQ(down[i].request, c.down[i].request) << i;
      EXPECT_EQ(down[i].answer, c.down[i].answer) << i;
      EXPECT_EQ(down[i].bytes, c.down[i].bytes) << i;
    }
    ASSERT_EQ(up.size(), c.up.size());
    for (std::size_t i = 0; i < up.size(); ++i) {
      EXPECT_EQ(up[i].request, c.up[i].request) << i;
      EXPECT_EQ(up[i].answer, c.up[i].answer) << i;
      EXPECT_EQ(up[i].bytes, c.up[i].bytes) << i;
    }
  }
}

TEST(CoeServer, CompleteAccessPacksEntriesAtTheirBitOffsets) {
  Bench bench(CoeSlave());
  ObjectDictionary& od = bench.Server().Dictionary();
  // Entries of 1, 1, 16 and 8 bits at offsets 0, 1, 8 and 24.
  const Bytes packed = {0x01, 0xEF, 0xBE, 0x5A};
  std::vector<Step> steps;
  // Four bytes would go expedited, so normal is asked for to cover the other form: 0x21 with the
  // complete access bit 0x10 is 0x31. The first byte, 0x01, sets flag A in bit 0 and leaves flag B
  // in bit 1 clear.
  ASSERT_EQ(Download(bench, 0x2005, 1, packed, true, true, &steps), 0u);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].request, 0x31);
  EXPECT_EQ(steps[0].answer, 0x60);
  const std::vector<std::pair<uint8_t, Bytes>> entries = {{1, {1}}, {2, {0}}, {3, {0xEF, 0xBE}}, {4, {0x5A}}};
  for (const auto& [sub, value] : entries) {
    Bytes v;
    ASSERT_TRUE(od.Value(0x2005, sub, &v));
    EXPECT_EQ(v, value) << int{sub};
  }
  struct Case {
    const char* text;
    uint8_t sub;
    uint8_t answer;
    Bytes value;
  };
  // From subindex 0 the highest subindex, 4, comes first, widened to 16 bits. That makes 6 bytes,
  // too many for an expedited answer, hence 0x51 instead of 0x53.
  const Case cases[] = {
      {"from subindex 1: expedited", 1, 0x53, packed},
      {"from subindex 0: its 16 bits first", 0, 0x51, {4, 0, 0x01, 0xEF, 0xBE, 0x5A}},
  };
  for (const Case& c : cases) {
    std::vector<Step> up;
    Bytes value;
    ASSERT_EQ(Upload(bench, 0x2005, c.sub, true, &value, &up), 0u) << c.text;
    EXPECT_EQ(up[0].request, 0x50) << c.text;
    EXPECT_EQ(up[0].answer, c.answer) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(CoeServer, AbortsNameTheirCause) {
  struct Case {
    const char* text;
    std::vector<Bytes> requests;  // the last one is aborted
    uint32_t code;
    uint16_t index;
    uint8_t sub;
  };
  Bytes size1000;
  Append32(size1000, 1000);
  const Bytes startDomain = CoeSdo(0x21, 0x2004, 0, Cat(size1000, Pattern(112)));
  // An aborted segment is answered with the index and subindex of the running transfer, or with 0
  // when none is open. In the oversized transfer, 112 bytes and seven segments make 945, and the
  // eighth segment's 119 pass the announced 1000.
  const std::vector<Case> cases = {
      {"no object", {CoeSdo(0x40, 0x5555, 0)}, kAbortNoObject, 0x5555, 0},
      {"no subindex", {CoeSdo(0x40, 0x2005, 9)}, kAbortNoSubIndex, 0x2005, 9},
      {"upload of a write-only object", {CoeSdo(0x40, 0x2007, 0)}, kAbortWriteOnly, 0x2007, 0},
      {"download to a read-only object", {CoeSdo(0x23, 0x2006, 0, {1, 2, 3, 4})}, kAbortReadOnly, 0x2006, 0},
      {"expedited length off", {CoeSdo(0x2B, 0x2000, 0, {1, 2})}, kAbortLength, 0x2000, 0},
      {"normal length off", {CoeSdo(0x21, 0x2001, 0, {5, 0, 0, 0, 1, 2, 3, 4, 5})}, kAbortLength, 0x2001, 0},
      {"wrong toggle", {startDomain, CoeSegment(0x10, Pattern(119))}, kAbortToggle, 0x2004, 0},
      {"segment without an initiate", {CoeSegment(0x00, Pattern(7))}, kAbortCommand, 0, 0},
      {"segment past the announced size", {startDomain, CoeSegment(0x00, Pattern(119)), CoeSegment(0x10, Pattern(119)),
                                           CoeSegment(0x00, Pattern(119)), CoeSegment(0x10, Pattern(119)),
                                           CoeSegment(0x00, Pattern(119)), CoeSegment(0x10, Pattern(119)),
                                           CoeSegment(0x00, Pattern(119)), CoeSegment(0x11, Pattern(119))},
       kAbortLength, 0x2004, 0},
      {"upload segment without an initiate", {CoeSdo(0x60, 0, 0)}, kAbortCommand, 0, 0},
      {"unknown command specifier", {CoeSdo(0xE0, 0x2000, 0)}, kAbortCommand, 0x2000, 0},
      {"complete access from subindex 2", {CoeSdo(0x50, 0x2005, 2)}, kAbortUnsupportedAccess, 0x2005, 2},
      {"complete access of a variable", {CoeSdo(0x50, 0x2000, 1)}, kAbortUnsupportedAccess, 0x2000, 1},
      {"complete access, length off", {CoeSdo(0x37, 0x2005, 1, {1, 2, 3, 4})}, kAbortLength, 0x2005, 1},
  };
  // The order of the cases matters: the wrong toggle must also have closed its transfer, or the
  // segment without an initiate after it would meet an open one.
  Bench bench(CoeSlave());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes reply;
    // Earlier replies are overwritten unchecked; a failed initiate shows up as a different abort
    // code or index at the end.
    for (const Bytes& r : c.requests) reply = bench.Ask(kMbxTypeCoE, r);
    ASSERT_GE(reply.size(), 16u);
    const Bytes b = BodyOf(reply);
    EXPECT_EQ(Le16(b, 0), 0x2000) << "an abort is an SDO request";
    EXPECT_EQ(b[2], 0x80);
    EXPECT_EQ(Le16(b, 3), c.index);
    EXPECT_EQ(b[5], c.sub);
    EXPECT_EQ(Le32(b, 6), c.code);
  }
}

TEST(CoeServer, ObjectListDescriptionsAndErrorsOfSdoInformation) {
  struct ListCase {
    const char* text;
    uint16_t fragmentSetting;
    std::size_t fragments;
  };
  // The list is 402 bytes, 2 for its type and 2 for each of 200 objects. SM1 leaves 122 - 6 = 116
  // per fragment, so four are enough; the lower setting makes a fifth necessary.
  const ListCase lists[] = {{"fragments as SM1 allows", 0, 4}, {"fragments of 100 bytes", 100, 5}};
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.text);
    Bench bench(CoeSlave(c.fragmentSetting));
    Bytes listAll;
    Append16(listAll, 1);
    ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeCoE, CoeInfo(0x01, listAll))), 1);
    const std::vector<Bytes> fragments = bench.Drain();
    ASSERT_EQ(fragments.size(), c.fragments);
    Bytes data;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      const Bytes b = BodyOf(fragments[i]);
      EXPECT_EQ(Le16(b, 0), 0x8000);
      // Bit 7 of the opcode says that more fragments follow, so the last one shows the plain 0x02.
      EXPECT_EQ(b[2], i + 1 < fragments.size() ? 0x82 : 0x02) << i;
      EXPECT_EQ(Le16(b, 4), fragments.size() - 1 - i) << "fragments left";
      data.insert(data.end(), b.begin() + 6, b.end());
    }
    ASSERT_EQ(data.size(), 2u + 2u * 200u);
    EXPECT_EQ(Le16(data, 0), 1);
    const std::vector<OdObject>& objects = bench.Server().Dictionary().Objects();
    ASSERT_EQ(objects.size(), 200u);
    for (std::size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(Le16(data, 2 + 2 * i), objects[i].index) << i;
  }

  // tshark reads value info as part of the name (stray characters): those
  // answers stay out of the shared capture.
  Bench bench(CoeSlave());
  Bench uncaptured(CoeSlave(), nullptr);
  struct Case {
    const char* text;
    Bytes request;
    Bytes answer;  // the service data behind the 6-byte information header
    uint8_t opcode;
    bool valueInfo = false;
  };
  Bytes identity = {0x18, 0x10, 0x23, 0x00, 4, 9};
  identity = Cat(identity, Text("Identity"));
  Bytes vendor = {0x18, 0x10, 1, 0, 0x07, 0, 32, 0, 0x07, 0};
  vendor = Cat(vendor, Text("Vendor ID"));
  // Value info: unit type, default, minimum, maximum, each only when asked.
  const Bytes uintHead = {0x01, 0x20, 0, 0, 0x06, 0, 16, 0, 0x3F, 0};
  // Byte 3 of the head tells which value info follows: 0x08 unit type, 0x10 default, 0x20 minimum,
  // 0x40 maximum. Asking for 0x60 thus gives minimum and maximum in that order, with the name
  // behind them.
  auto uintEntry = [&uintHead](uint8_t given, const Bytes& info) {
    Bytes b = uintHead;
    b[3] = given;
    return Cat(Cat(b, info), Text("Uint"));
  };
  // Error answers carry opcode 0x07 and an abort code with its low byte first, so {0x11, 0x00,
  // 0x09, 0x06} is 0x06090011.
  const std::vector<Case> cases = {
      {"object description", CoeInfo(0x03, {0x18, 0x10}), identity, 0x04},
      {"entry description", CoeInfo(0x05, {0x18, 0x10, 1, 0}), vendor, 0x06},
      {"all value info", CoeInfo(0x05, {0x01, 0x20, 0, 0x78}),
       uintEntry(0x78, {0, 0, 0x27, 0, 0x10, 0, 1, 0, 0xFF, 0x0F}), 0x06, true},
      {"value info not asked for", CoeInfo(0x05, {0x01, 0x20, 0, 0}), uintEntry(0, {}), 0x06},
      {"minimum and maximum only", CoeInfo(0x05, {0x01, 0x20, 0, 0x60}), uintEntry(0x60, {1, 0, 0xFF, 0x0F}), 0x06, true},
      {"unit and default only", CoeInfo(0x05, {0x01, 0x20, 0, 0x18}), uintEntry(0x18, {0, 0, 0x27, 0, 0x10, 0}), 0x06, true},
      {"value info the entry lacks", CoeInfo(0x05, {0x18, 0x10, 1, 0x78}), vendor, 0x06},
      {"no such object", CoeInfo(0x03, {0x34, 0x12}), {0x00, 0x00, 0x02, 0x06}, 0x07},
      {"no such subindex", CoeInfo(0x05, {0x18, 0x10, 9, 0}), {0x11, 0x00, 0x09, 0x06}, 0x07},
      {"unknown list type", CoeInfo(0x01, {9, 0}), {0x30, 0x00, 0x09, 0x06}, 0x07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes b = BodyOf((c.valueInfo ? uncaptured : bench).Ask(kMbxTypeCoE, c.request));
    ASSERT_GE(b.size(), 6u);
    EXPECT_EQ(b[2], c.opcode);
    EXPECT_EQ(Le16(b, 4), 0);
    EXPECT_EQ(Bytes(b.begin() + 6, b.end()), c.answer);
  }
}

TEST(CoeServer, ScriptedAbortsDelaysAndComputedValues) {
  Bench bench(CoeSlave());
  ObjectDictionary& od = bench.Server().Dictionary();
  // Bound to one direction: the download to the same object further down must still succeed.
  ASSERT_TRUE(od.ScriptAbort(0x2001, SdoDirection::Upload, 0x08000020));
  ASSERT_TRUE(od.ScriptDelay(0x2002, 5000000));
  uint64_t asked = 0;
  // The function keeps a reference to asked, so asked has to outlive the last request for this
  // object. The value it fills is the entry's 4 bytes, low byte first.
  ASSERT_TRUE(od.SetComputed(0x2000, [&asked](uint16_t, uint8_t, uint64_t now, std::span<uint8_t> value) {
    asked = now;
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(now >> (8 * i));
  }));
  EXPECT_FALSE(od.ScriptDelay(0x7777, 1)) << "no such object";

  EXPECT_EQ(AbortOf(bench.Ask(kMbxTypeCoE, CoeSdo(0x40, 0x2001, 0))), 0x08000020u);
  EXPECT_EQ(AbortOf(bench.Ask(kMbxTypeCoE, CoeSdo(0x2B, 0x2001, 0, {1, 2}))), 0u) << "downloads still pass";

  // The answer waits 5 ms of virtual time.
  ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeCoE, CoeSdo(0x40, 0x2002, 0))), 1);
  EXPECT_TRUE(bench.Read().empty());
  // Stops one nanosecond short of the delay, so that the next step of 1 pins the exact moment the
  // answer appears.
  bench.Advance(4999999);
  EXPECT_TRUE(bench.Read().empty());
  bench.Advance(1);
  EXPECT_EQ(BodyOf(bench.Read()).at(2), 0x4F);

  // Moves the clock on after the function was set, so a value computed at that time would differ
  // from the one expected here.
  bench.Advance(0x0102);
  const Bytes b = BodyOf(bench.Ask(kMbxTypeCoE, CoeSdo(0x40, 0x2000, 0)));
  EXPECT_EQ(asked, bench.Seg().Now());
  EXPECT_EQ(Le32(b, 6), static_cast<uint32_t>(bench.Seg().Now()));
}

}  // namespace
}  // namespace ecatsim
