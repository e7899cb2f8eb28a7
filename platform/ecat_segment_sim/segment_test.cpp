/*
 * Drives a simulated segment the way a master would and checks both the answer frames and the
 * slaves' memory. BuildFrame encodes datagrams, Segment::Process rewrites the frame in place, and
 * ParseFrame decodes the result; ReadMem and WriteMem go around the wire to prepare and inspect
 * registers. The ThreeSlaves fixture covers addressing, working counters and logical mapping, and
 * plain tests cover malformed frames and the API. The AL and EEPROM tests use a single slave, with
 * RequestState and EepromCommand wrapping the register exchanges.
 */
#include "ecat_segment_sim/segment.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ecatsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Serves for requests and parsed answers alike. The index byte is not kept: BuildFrame numbers the
// datagrams by position and ParseFrame skips it.
struct Datagram {
  uint8_t command = kNop;
  uint32_t address = 0;  // ADP | ADO << 16, or the logical address
  Bytes data;
  uint16_t wkc = 0;
};

// The address goes out low byte first, so the low half lands in the ADP field and the high half in
// ADO. Phys(0xFFFE, 0x1000) is 0x1000FFFE.
uint32_t Phys(uint16_t adp, uint16_t ado) { return adp | (static_cast<uint32_t>(ado) << 16); }

// Starts from a 14-byte Ethernet header with the EtherCAT type 0x88A4 and two placeholder bytes
// for the EtherCAT header, which can be filled in only once the datagram sizes are known.
Bytes BuildFrame(const std::vector<Datagram>& datagrams, std::size_t padTo = 0) {
  Bytes f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0xA4, 0, 0};
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const Datagram& d = datagrams[i];
    // Bit 15 announces a following datagram and is left clear on the last one; ParseFrame relies
    // on it to stop.
    const uint16_t len = static_cast<uint16_t>(d.data.size() | (i + 1 < datagrams.size() ? 0x8000u : 0u));
    const uint8_t h[10] = {d.command,
                           static_cast<uint8_t>(i),
                           static_cast<uint8_t>(d.address),
                           static_cast<uint8_t>(d.address >> 8),
                           static_cast<uint8_t>(d.address >> 16),
                           static_cast<uint8_t>(d.address >> 24),
                           static_cast<uint8_t>(len),
                           static_cast<uint8_t>(len >> 8),
                           0,
                           0};
    f.insert(f.end(), h, h + 10);
    f.insert(f.end(), d.data.begin(), d.data.end());
    f.push_back(static_cast<uint8_t>(d.wkc));
    f.push_back(static_cast<uint8_t>(d.wkc >> 8));
  }
  // Computed before padding, so the length covers the datagrams alone. One datagram with two data
  // bytes has 10 + 2 + 2 = 14 bytes, which gives 0x100E with type 1 in the top nibble.
  const uint16_t header = static_cast<uint16_t>((f.size() - 16) | 0x1000u);
  f[14] = static_cast<uint8_t>(header);
  f[15] = static_cast<uint8_t>(header >> 8);
  if (f.size() < padTo) f.resize(padTo, 0);
  return f;
}

// Follows the more-follows bits without any bounds check, so it must be given a well-formed frame
// with at least one datagram.
std::vector<Datagram> ParseFrame(const Bytes& f) {
  std::vector<Datagram> out;
  std::size_t off = 16;
  for (;;) {
    Datagram d;
    d.command = f[off];
    d.address = f[off + 2] | (f[off + 3] << 8) | (f[off + 4] << 16) | (static_cast<uint32_t>(f[off + 5]) << 24);
    const uint16_t len = static_cast<uint16_t>(f[off + 6] | (f[off + 7] << 8));
    // The length takes the low 11 bits; the rest of the word holds flags.
    const std::size_t n = len & 0x7FFu;
    d.data.assign(f.begin() + static_cast<long>(off + 10), f.begin() + static_cast<long>(off + 10 + n));
    d.wkc = static_cast<uint16_t>(f[off + 10 + n] | (f[off + 11 + n] << 8));
    out.push_back(d);
    off += 12 + n;
    if ((len & 0x8000u) == 0) return out;
  }
}

Bytes ReadMem(const Segment& s, std::size_t slave, uint16_t address, std::size_t n) {
  Bytes b(n);
  // Uses EXPECT because a function with a return value cannot use ASSERT. If the read fails, the
  // test is marked failed and goes on with the zero-filled buffer.
  EXPECT_EQ(s.Read(slave, address, b), SimStatus::Ok);
  return b;
}

void WriteMem(Segment& s, std::size_t slave, uint16_t address, const Bytes& b) {
  // ASSERT leaves just this helper; the calling test carries on after a failure.
  ASSERT_EQ(s.Write(slave, address, b), SimStatus::Ok);
}

// Three slaves, station addresses 0x1001.., two RAM bytes at 0x1000 whose bits
// tell the slaves apart (so ORed broadcast reads show who answered).
class ThreeSlaves : public ::testing::Test {
 protected:
  // Table-driven tests call this again for each case, which replaces the segment and so discards
  // memory, FMMUs and counters of the case before.
  void SetUp() override {
    std::array<SlaveDescription, 3> d{};
    d[2].alias = 0x0A0A;
    seg = Segment::Create(d);
    ASSERT_NE(seg, nullptr);
    for (std::size_t k = 0; k < 3; ++k) {
      // Stored low byte first: slave 0 gets 0x1001, slave 2 gets 0x1003. The direct write replaces
      // the addressing a master would do at startup.
      WriteMem(*seg, k, kRegStationAddress, {static_cast<uint8_t>(k + 1), 0x10});
      WriteMem(*seg, k, 0x1000, Initial(k));
    }
  }
  static Bytes Initial(std::size_t k) {
    // Slave 1 holds 0x02, 0x20. ORed over the three slaves the bytes become 0x07 and 0x70, and a
    // missing slave would leave its bit clear.
    return {static_cast<uint8_t>(0x01u << k), static_cast<uint8_t>(0x10u << k)};
  }
  std::unique_ptr<Segment> seg;
};

// One request of two bytes at 0x1000 with its expected answer. The adpBack field is the address
// after the frame has passed the three slaves.
struct PhysicalCase {
  std::string name;
  uint8_t command;
  uint16_t adp;
  Bytes request;
  Bytes answer;
  uint16_t adpBack;
  uint16_t wkc;
  std::array<Bytes, 3> memoryAfter;  // empty: unchanged
};

TEST_F(ThreeSlaves, CommandByAddressing) {
  const Bytes in = {0xA5, 0x5A};
  const Bytes s0 = Initial(0), s1 = Initial(1), s2 = Initial(2);
  // Auto-increment addresses grow by one per slave. 0xFFFE arrives as 0xFFFE, 0xFFFF and 0, so the
  // third slave answers and the master gets 1 back. For ARMW with 0xFFFF the first slave stores
  // the request, the second replaces the data with its own value and the third stores that, for a
  // counter of 3.
  const std::vector<PhysicalCase> cases = {
      {"APRD -2 reads the third slave", kAprd, 0xFFFE, in, s2, 1, 1, {}},
      {"APRD 0 reads the first slave", kAprd, 0, in, s0, 3, 1, {}},
      {"APRD past the last slave", kAprd, 3, in, in, 6, 0, {}},
      {"APWR -1 writes the second slave", kApwr, 0xFFFF, in, in, 2, 1, {Bytes{}, in, Bytes{}}},
      {"APRW swaps with the first slave", kAprw, 0, in, s0, 3, 3, {in, Bytes{}, Bytes{}}},
      {"FPRD by station address", kFprd, 0x1002, in, s1, 0x1002, 1, {}},
      {"FPWR by station address", kFpwr, 0x1003, in, in, 0x1003, 1, {Bytes{}, Bytes{}, in}},
      {"FPWR to an unknown station", kFpwr, 0x7777, in, in, 0x7777, 0, {}},
      {"FPRD by alias while it is disabled", kFprd, 0x0A0A, in, in, 0x0A0A, 0, {}},
      {"FPRW swaps with the addressed slave", kFprw, 0x1001, in, s0, 0x1001, 3, {in, Bytes{}, Bytes{}}},
      {"BRD ORs all slaves", kBrd, 0, Bytes{0x80, 0x00}, Bytes{0x87, 0x70}, 3, 3, {}},
      {"BWR writes all slaves", kBwr, 0x1234, in, in, 0x1237, 3, {in, in, in}},
      {"ARMW 0: the first slave's value everywhere", kArmw, 0, in, s0, 3, 3, {Bytes{}, s0, s0}},
      {"ARMW -1: earlier slaves get the request", kArmw, 0xFFFF, in, s1, 2, 3, {in, Bytes{}, s1}},
      {"FRMW reads the addressed, writes the rest", kFrmw, 0x1002, in, s1, 0x1002, 3, {in, Bytes{}, s1}},
      {"NOP touches nothing", kNop, 0, in, in, 0, 0, {}},
      {"unknown command touches nothing", 15, 0, in, in, 0, 0, {}},
  };
  for (const PhysicalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh segment for each case, since the write cases change the memory the next case expects
    // to find.
    SetUp();
    Bytes frame = BuildFrame({{c.command, Phys(c.adp, 0x1000), c.request, 0}});
    const std::size_t length = frame.size();
    ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
    ASSERT_EQ(frame.size(), length);
    const Datagram a = ParseFrame(frame)[0];
    EXPECT_EQ(a.data, c.answer);
    EXPECT_EQ(a.address & 0xFFFFu, c.adpBack);
    // Only the ADP half may change on the way; the register offset comes back as sent.
    EXPECT_EQ(a.address >> 16, 0x1000u);
    EXPECT_EQ(a.wkc, c.wkc);
    for (std::size_t k = 0; k < 3; ++k) {
      const Bytes want = c.memoryAfter[k].empty() ? Initial(k) : c.memoryAfter[k];
      EXPECT_EQ(ReadMem(*seg, k, 0x1000, 2), want) << "slave " << k;
    }
  }
}

// The first slave stores the request 0x80, 0x00 and ORs its own old bytes into the frame, so the
// second one stores 0x81, 0x10. Each slave adds 1 for the read and 2 for the write, which makes 9.
TEST_F(ThreeSlaves, BroadcastReadWriteCountsThreePerSlave) {
  Bytes frame = BuildFrame({{kBrw, Phys(0, 0x1000), {0x80, 0x00}, 0}});
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  const Datagram a = ParseFrame(frame)[0];
  EXPECT_EQ(a.wkc, 9);
  EXPECT_EQ(a.data, (Bytes{0x87, 0x70}));
  EXPECT_EQ(ReadMem(*seg, 0, 0x1000, 2), (Bytes{0x80, 0x00}));
}

TEST_F(ThreeSlaves, AliasAddressesOnceEnabled) {
  // Bit 0 of this byte enables alias addressing in RunDatagram. It is set on the third slave
  // alone, the one with alias 0x0A0A, so exactly one slave answers.
  WriteMem(*seg, 2, kRegDlControl + 3, {0x01});
  Bytes frame = BuildFrame({{kFprd, Phys(0x0A0A, 0x1000), {0, 0}, 0}});
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  EXPECT_EQ(ParseFrame(frame)[0].wkc, 1);
  EXPECT_EQ(ParseFrame(frame)[0].data, Initial(2));
}

TEST_F(ThreeSlaves, ReadOnlyRegistersIgnoreWritesButCount) {
  // Covers a status register and the type register. The working counter reports that the slaves
  // handled the access, not that bytes changed, so both writes count 3 while the memory checks
  // below find the old values.
  Bytes frame = BuildFrame({{kBwr, Phys(0, 0x0130), {0x08, 0x00, 0x11, 0x00}, 0},
                            {kBwr, Phys(0, 0x0000), {0xEE}, 0}});
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  const auto answer = ParseFrame(frame);
  EXPECT_EQ(answer[0].wkc, 3);
  EXPECT_EQ(answer[1].wkc, 3);
  EXPECT_EQ(ReadMem(*seg, 1, 0x0130, 4), (Bytes{kAlInit, 0, 0, 0}));
  EXPECT_EQ(ReadMem(*seg, 1, 0x0000, 1), (Bytes{0x11}));
}

TEST_F(ThreeSlaves, AccessPastTheMemoryReadsZeroAndCounts) {
  // 8 KiB RAM ends at 0x3000: the last byte is real, the next reads zero.
  WriteMem(*seg, 0, 0x2FFF, {0x5C});
  // The second datagram starts at 0xFFFF, far above the 8 KiB slave, and its second byte lies
  // beyond the 16-bit address range. Nothing is stored, yet the access counts.
  Bytes frame = BuildFrame({{kAprd, Phys(0, 0x2FFF), {0xFF, 0xFF}, 0}, {kApwr, Phys(0, 0xFFFF), {1, 2}, 0}});
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  const auto answer = ParseFrame(frame);
  EXPECT_EQ(answer[0].data, (Bytes{0x5C, 0x00}));
  EXPECT_EQ(answer[0].wkc, 1);
  EXPECT_EQ(answer[1].wkc, 1);
}

TEST_F(ThreeSlaves, AnswerKeepsLengthAndMarksSourceMac) {
  // Padded to 60 bytes, the shortest Ethernet frame without its check sequence. The padding lies
  // outside the EtherCAT length and must come back with the frame.
  Bytes frame = BuildFrame({{kBrd, Phys(0, 0x0000), {0}, 0}}, 60);
  ASSERT_EQ(frame.size(), 60u);
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  EXPECT_EQ(frame.size(), 60u);
  // The source address went out as 00:11 and so on; processing sets bit 1 of its first byte, which
  // marks it as locally administered, and leaves the next byte alone.
  EXPECT_EQ(frame[6], 0x02);
  EXPECT_EQ(frame[7], 0x11);
  EXPECT_EQ(seg->Counters().processed, 1u);
}

TEST_F(ThreeSlaves, DatagramsRunInOrderAtEachSlave) {
  // Write then read the same bytes in one frame: every slave sees its own write.
  Bytes frame = BuildFrame({{kBwr, Phys(0, 0x1000), {0x33, 0x44}, 0}, {kBrd, Phys(0, 0x1000), {0, 0}, 0}});
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  const auto answer = ParseFrame(frame);
  // Three slaves with equal bytes OR to the same bytes. Had the read run before the write, the
  // answer would be the initial 0x07, 0x70.
  EXPECT_EQ(answer[1].data, (Bytes{0x33, 0x44}));
  EXPECT_EQ(answer[1].wkc, 3);
}

// Writes one FMMU entry over the wire, as a master would.
Datagram FmmuEntry(uint16_t station, uint8_t index, uint32_t logical, uint16_t length, uint8_t startBit,
                   uint8_t stopBit, uint16_t physical, uint8_t physicalBit, uint8_t type) {
  // The byte order matches what Logical decodes: logical start, length, start and stop bit,
  // physical start, physical bit, type (1 read, 2 write), then the activation byte.
  Bytes e = {static_cast<uint8_t>(logical),  static_cast<uint8_t>(logical >> 8), static_cast<uint8_t>(logical >> 16),
             static_cast<uint8_t>(logical >> 24), static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
             startBit, stopBit, static_cast<uint8_t>(physical), static_cast<uint8_t>(physical >> 8), physicalBit, type,
             1, 0, 0, 0};
  // Each FMMU entry takes 16 bytes, so the index selects the register offset.
  return {kFpwr, Phys(station, static_cast<uint16_t>(kRegFmmu + 16 * index)), e, 0};
}

// One logical command over the same four mappings. Both output fields are checked in each case, so
// a read command that wrote anything would show.
struct LogicalCase {
  std::string name;
  uint8_t command;
  uint16_t wkc;
  Bytes answer;
  Bytes outputs0;  // slave 0 at 0x1000
  Bytes outputs1;  // slave 1 at 0x1000
};

TEST_F(ThreeSlaves, LogicalOverReadAndWriteFmmusOfTwoSlaves) {
  // Slave 0: inputs 0x1100 (2 bytes) at logical 0x10000, outputs 0x1000 (2 bytes) at 0x10002.
  // Slave 1: input byte 0x1100 at 0x10004; output bits 3..4 of 0x10005 into bits 0..1 of 0x1000.
  const std::vector<LogicalCase> cases = {
      {"LRW", kLrw, 6, {0xC1, 0xC2, 0xAA, 0xBB, 0xD1, 0x08}, {0xAA, 0xBB}, {0x01, 0x20}},
      {"LRD", kLrd, 2, {0xC1, 0xC2, 0xAA, 0xBB, 0xD1, 0x08}, Initial(0), Initial(1)},
      {"LWR", kLwr, 2, {0x00, 0x00, 0xAA, 0xBB, 0x00, 0x08}, {0xAA, 0xBB}, {0x01, 0x20}},
  };
  for (const LogicalCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Input values have to be written again in each case because SetUp has just built new slaves.
    WriteMem(*seg, 0, 0x1100, {0xC1, 0xC2});
    WriteMem(*seg, 1, 0x1100, {0xD1});
    Bytes setup = BuildFrame({FmmuEntry(0x1001, 0, 0x10000, 2, 0, 7, 0x1100, 0, 1),
                              FmmuEntry(0x1001, 1, 0x10002, 2, 0, 7, 0x1000, 0, 2),
                              FmmuEntry(0x1002, 0, 0x10004, 1, 0, 7, 0x1100, 0, 1),
                              FmmuEntry(0x1002, 1, 0x10005, 1, 3, 4, 0x1000, 0, 2)});
    ASSERT_EQ(seg->Process(setup), FrameOutcome::Processed);
    // Each entry is addressed to one station, so a counter other than 1 means a mapping did not
    // arrive and the results below would mislead.
    for (const Datagram& d : ParseFrame(setup)) ASSERT_EQ(d.wkc, 1);

    Bytes frame = BuildFrame({{c.command, 0x10000, {0x00, 0x00, 0xAA, 0xBB, 0x00, 0x08}, 0}});
    ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
    const Datagram a = ParseFrame(frame)[0];
    EXPECT_EQ(a.wkc, c.wkc);
    EXPECT_EQ(a.data, c.answer);
    // Unlike an auto-increment address, a logical address passes the slaves unchanged.
    EXPECT_EQ(a.address, 0x10000u);
    EXPECT_EQ(ReadMem(*seg, 0, 0x1000, 2), c.outputs0);
    // 0x08 sets bit 3 and clears bit 4: slave 1's bit 0 set, bit 1 cleared, the rest kept.
    EXPECT_EQ(ReadMem(*seg, 1, 0x1000, 2), c.outputs1);
    EXPECT_EQ(ReadMem(*seg, 2, 0x1000, 2), Initial(2));
  }
}

TEST_F(ThreeSlaves, LogicalBitFromARegisterLeavesTheOtherBits) {
  // Register 0x080D bit 3 into logical bit 0x20000.5, as a mailbox-state poll does.
  WriteMem(*seg, 0, 0x080D, {0x08});
  // Index 2 and a one-bit range, start and stop both 5, force the bit-by-bit path and move
  // physical bit 3 to logical bit 5.
  Bytes setup = BuildFrame({FmmuEntry(0x1001, 2, 0x20000, 1, 5, 5, 0x080D, 3, 1)});
  ASSERT_EQ(seg->Process(setup), FrameOutcome::Processed);
  Bytes frame = BuildFrame({{kLrd, 0x20000, {0x0F}, 0}});
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  // 0x0F with bit 5 set is 0x2F; the seven unmapped bits keep the values the master sent.
  EXPECT_EQ(ParseFrame(frame)[0].data, (Bytes{0x2F}));
  EXPECT_EQ(ParseFrame(frame)[0].wkc, 1);
  // The inverse pattern: bit 3 is clear and the rest are set, so a copy of any wrong bit would
  // show. 0xFF with bit 5 cleared is 0xDF.
  WriteMem(*seg, 0, 0x080D, {0xF7});
  frame = BuildFrame({{kLrd, 0x20000, {0xFF}, 0}});
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  EXPECT_EQ(ParseFrame(frame)[0].data, (Bytes{0xDF}));
}

TEST_F(ThreeSlaves, LogicalMissOrInactiveFmmuCountsNothing) {
  Bytes setup = BuildFrame({FmmuEntry(0x1001, 0, 0x10000, 2, 0, 7, 0x1100, 0, 1)});
  // 16 bytes of frame headers, 10 of datagram header, then byte 12 of the entry, its activation
  // flag.
  setup[16 + 10 + 12] = 0;  // not activated
  ASSERT_EQ(seg->Process(setup), FrameOutcome::Processed);
  // The second datagram covers the last byte of the 32-bit logical space and matches no mapping
  // either.
  Bytes frame = BuildFrame({{kLrw, 0x10000, {1, 2}, 0}, {kLrd, 0xFFFFFFFF, {7}, 0}});
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  for (const Datagram& d : ParseFrame(frame)) EXPECT_EQ(d.wkc, 0);
  EXPECT_EQ(ParseFrame(frame)[0].data, (Bytes{1, 2}));
}

TEST(SegmentFrames, MalformedFramesAreLostWithoutEffect) {
  std::array<SlaveDescription, 2> d{};
  auto seg = Segment::Create(d);
  ASSERT_NE(seg, nullptr);
  // The 16 header bytes are followed by 14 for the first datagram and 13 for the second, so the
  // EtherCAT length is 27. The cases below each break this frame in one place, apart from the
  // oversized one.
  const Bytes good = BuildFrame({{kBwr, Phys(0, 0x1000), {0xAB, 0xCD}, 0}, {kBwr, Phys(0, 0x1002), {0xEF}, 0}});
  struct Case {
    std::string name;
    Bytes frame;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than the Ethernet header", Bytes(good.begin(), good.begin() + 10)});
  // One byte short of the two headers' 14 + 2 bytes.
  cases.push_back({"no EtherCAT header", Bytes(good.begin(), good.begin() + 15)});
  Bytes longLength = good;
  // Declares 28 bytes where 27 follow.
  longLength[14] = static_cast<uint8_t>(longLength[14] + 1);
  cases.push_back({"EtherCAT length past the end", longLength});
  // The header still declares 27 bytes, but 24 are left.
  cases.push_back({"datagrams cut off", Bytes(good.begin(), good.end() - 3)});
  Bytes zero = good;
  // Keeps type 1 in the top nibble, so the frame still counts as EtherCAT and fails on its length
  // alone.
  zero[14] = 0;
  zero[15] = 0x10;
  cases.push_back({"EtherCAT length zero", zero});
  Bytes dataPast = good;
  dataPast[16 + 6] = 0x40;  // 64 data bytes in a 17-byte frame; more-follows cleared
  dataPast[16 + 7] = 0x00;
  cases.push_back({"data length past the EtherCAT length", dataPast});
  Bytes moreOnLast = good;
  // The second datagram begins 14 bytes after the first; byte 7 holds the high half of its length
  // word, with the more-follows flag in the top bit.
  moreOnLast[16 + 14 + 7] |= 0x80;
  cases.push_back({"more-follows on the last datagram", moreOnLast});
  // 1500 data bytes with 12 bytes of datagram overhead and 16 of headers make 1528, above the
  // 1514-byte limit. The length fields themselves are consistent.
  Bytes tooLong = BuildFrame({{kBwr, Phys(0, 0x1000), Bytes(1500, 0x11), 0}});
  cases.push_back({"longer than an Ethernet frame", tooLong});
  Bytes padded = good;
  padded.resize(good.size() + 8, 0);
  // Now 35 bytes are declared, and the second datagram promises another one. The eight remaining
  // bytes are fewer than a ten-byte datagram header.
  padded[14] = static_cast<uint8_t>(padded[14] + 8);  // padding counted as a datagram header it cannot hold
  padded[16 + 14 + 7] |= 0x80;
  cases.push_back({"too few bytes for a following datagram", padded});

  uint32_t invalid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = c.frame;  // exactly sized: the sanitizer catches any access past it
    EXPECT_EQ(seg->Process(frame), FrameOutcome::Invalid);
    // A rejected frame must come back byte for byte, source address included, and no slave may
    // have run the valid datagrams in front of the broken part.
    EXPECT_EQ(frame, c.frame);
    EXPECT_EQ(seg->Counters().invalid, ++invalid);
    EXPECT_EQ(ReadMem(*seg, 0, 0x1000, 3), (Bytes{0, 0, 0}));
  }
  EXPECT_EQ(seg->Counters().processed, 0u);

  // The unmodified frame passes on the same segment, which shows that the cases failed through
  // their changes and left no damage behind.
  Bytes frame = good;
  EXPECT_EQ(seg->Process(frame), FrameOutcome::Processed);
  EXPECT_EQ(ReadMem(*seg, 1, 0x1000, 3), (Bytes{0xAB, 0xCD, 0xEF}));
}

TEST(SegmentFrames, OtherTypesPassUnprocessed) {
  std::array<SlaveDescription, 1> d{};
  auto seg = Segment::Create(d);
  ASSERT_NE(seg, nullptr);
  // Three ways of not being EtherCAT commands: the IPv4 type, the EtherCAT type with its bytes
  // swapped, and the right type with 2 in the header's type nibble.
  Bytes ip = BuildFrame({{kBwr, Phys(0, 0x1000), {0xAB}, 0}});
  ip[12] = 0x08;
  ip[13] = 0x00;
  Bytes swapped = BuildFrame({{kBwr, Phys(0, 0x1000), {0xAB}, 0}});
  swapped[12] = 0xA4;
  swapped[13] = 0x88;
  Bytes type2 = BuildFrame({{kBwr, Phys(0, 0x1000), {0xAB}, 0}});
  type2[15] = 0x20;
  for (Bytes* f : {&ip, &swapped, &type2}) {
    Bytes request = *f;
    EXPECT_EQ(seg->Process(*f), FrameOutcome::Forwarded);
    // The expected frame is the request with the source-address mark added, so the comparison
    // proves that nothing else changed.
    request[6] |= 0x02;
    EXPECT_EQ(*f, request);
  }
  EXPECT_EQ(seg->Counters().forwarded, 3u);
  EXPECT_EQ(ReadMem(*seg, 0, 0x1000, 1), (Bytes{0}));
}

TEST(SegmentApi, BadSlaveNumbersAndDescriptions) {
  std::array<SlaveDescription, 2> d{};
  SimStatus status = SimStatus::Ok;
  auto seg = Segment::Create(d, &status);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(status, SimStatus::Ok);
  EXPECT_EQ(seg->SlaveCount(), 2u);
  Bytes b(2);
  EXPECT_EQ(seg->Read(2, 0x1000, b), SimStatus::NoSuchSlave);
  EXPECT_EQ(seg->Write(SIZE_MAX, 0x1000, b), SimStatus::NoSuchSlave);
  // One of the two bytes is real, the other lies at 0x3000, just past the 8 KiB RAM. A direct read
  // refuses this, whereas a wire read fills in zero.
  EXPECT_EQ(seg->Read(0, 0x2FFF, b), SimStatus::OutOfRange);
  // 0xFFFF plus 2 would be 1 in 16 bits and pass a careless range check.
  EXPECT_EQ(seg->Write(1, 0xFFFF, b), SimStatus::OutOfRange);

  EXPECT_EQ(Segment::Create({}, &status), nullptr);
  EXPECT_EQ(status, SimStatus::BadDescription);
  // Each description is one above its limit: 16 FMMUs, 16 sync managers and 60 KiB.
  for (SlaveDescription bad : {SlaveDescription{.fmmuCount = 17}, SlaveDescription{.smCount = 17},
                               SlaveDescription{.ramKiB = 61}}) {
    // Reset first, or a status left from the previous round would satisfy the check.
    status = SimStatus::Ok;
    EXPECT_EQ(Segment::Create(std::span(&bad, 1), &status), nullptr);
    EXPECT_EQ(status, SimStatus::BadDescription);
  }
}

TEST(SegmentApi, DataLinkInformationDescribesTheSlave) {
  std::array<SlaveDescription, 2> d{};
  d[1] = SlaveDescription{.fmmuCount = 3, .smCount = 4, .ramKiB = 1, .alias = 0x0102, .dc64 = false};
  auto seg = Segment::Create(d);
  ASSERT_NE(seg, nullptr);
  // ADP 0xFFFF reaches the second slave, the one with the unusual description. The alias is read
  // separately from 0x0012.
  Bytes frame = BuildFrame({{kAprd, Phys(0xFFFF, 0x0000), Bytes(10, 0), 0}, {kAprd, Phys(0xFFFF, 0x0012), {0, 0}, 0}});
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  const auto a = ParseFrame(frame);
  // Bytes 4 to 6 are the FMMU count, sync manager count and RAM size; the last two are the feature
  // word, 0 because dc64 is off.
  EXPECT_EQ(a[0].data, (Bytes{0x11, 0, 0, 0, 3, 4, 1, 0x0F, 0, 0}));
  EXPECT_EQ(a[1].data, (Bytes{0x02, 0x01}));
}

// Requests AL state `request` of the only slave over the wire; returns the
// working counter.
uint16_t RequestState(Segment& seg, uint8_t request) {
  // With a zero transition delay the request runs at the end of this same frame, so the caller can
  // read the new state straight away.
  Bytes frame = BuildFrame({{kApwr, Phys(0, kRegAlControl), {request, 0}, 0}});
  EXPECT_EQ(seg.Process(frame), FrameOutcome::Processed);
  return ParseFrame(frame)[0].wkc;
}

struct AlStatus {
  uint8_t status;
  uint16_t code;
  bool operator==(const AlStatus&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AlStatus& s) {
  return os << "status 0x" << std::hex << int(s.status) << " code 0x" << s.code;
}
AlStatus ReadAl(const Segment& seg) {
  // The status is at offset 0 and its code at offset 4, which places the code at 0x0134.
  const Bytes b = ReadMem(seg, 0, kRegAlStatus, 6);
  return {b[0], static_cast<uint16_t>(b[4] | (b[5] << 8))};
}

TEST(SegmentAl, CurrentStateByRequest) {
  struct Case {
    uint8_t from;
    uint8_t request;
    AlStatus want;
  };
  // A refused request keeps the old state with 0x10 added: Init becomes 0x11, PreOp 0x12,
  // Bootstrap 0x13. Bit 0x20 asks for identification, so 0x24 from PreOp both moves to SafeOp and
  // shows the value in the code register.
  const Case cases[] = {
      {kAlInit, kAlPreOp, {kAlPreOp, 0}},
      {kAlInit, kAlBoot, {kAlBoot, 0}},
      {kAlInit, kAlSafeOp, {0x11, kAlCodeInvalidChange}},
      {kAlInit, kAlOp, {0x11, kAlCodeInvalidChange}},
      {kAlInit, 0x05, {0x11, kAlCodeUnknownState}},
      {kAlInit, 0x00, {0x11, kAlCodeUnknownState}},
      {kAlPreOp, kAlSafeOp, {kAlSafeOp, 0}},
      {kAlPreOp, kAlOp, {0x12, kAlCodeInvalidChange}},
      {kAlPreOp, kAlBoot, {0x12, kAlCodeInvalidChange}},
      {kAlPreOp, kAlInit, {kAlInit, 0}},
      {kAlSafeOp, kAlOp, {kAlOp, 0}},
      {kAlSafeOp, kAlPreOp, {kAlPreOp, 0}},
      {kAlOp, kAlSafeOp, {kAlSafeOp, 0}},
      {kAlOp, kAlInit, {kAlInit, 0}},
      {kAlBoot, kAlPreOp, {0x13, kAlCodeInvalidChange}},
      {kAlBoot, kAlInit, {kAlInit, 0}},
      {kAlOp, 0x18, {kAlOp, 0}},  // acknowledge without an error: the state request stands
      {kAlPreOp, 0x22, {0x22, 0x0BEE}},
      {kAlPreOp, 0x24, {0x24, 0x0BEE}},
      {kAlInit, 0x24, {0x11, kAlCodeInvalidChange}},  // a refusal shows the error, not the value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from 0x" << std::hex << int(c.from) << " request 0x" << int(c.request));
    // Starting each case directly in its state avoids walking the state machine first, which would
    // make one wrong transition fail many cases.
    SlaveDescription d{.initialState = c.from, .identification = 0x0BEE};
    auto seg = Segment::Create(std::span(&d, 1));
    ASSERT_NE(seg, nullptr);
    // The counter is 1 even for refused requests: writing the register succeeds, and the refusal
    // appears only in the AL status.
    EXPECT_EQ(RequestState(*seg, c.request), 1);
    EXPECT_EQ(ReadAl(*seg), c.want);
  }
}

TEST(SegmentAl, ErrorStaysUntilAcknowledged) {
  SlaveDescription d{};
  auto seg = Segment::Create(std::span(&d, 1));
  ASSERT_NE(seg, nullptr);
  RequestState(*seg, kAlSafeOp);
  EXPECT_EQ(ReadAl(*seg), (AlStatus{0x11, kAlCodeInvalidChange}));
  RequestState(*seg, kAlPreOp);
  EXPECT_EQ(ReadAl(*seg), (AlStatus{0x11, kAlCodeInvalidChange}));
  // 0x12 is the acknowledge bit plus PreOp. The old error is cleared and the state request is
  // judged in the same step.
  RequestState(*seg, 0x12);
  EXPECT_EQ(ReadAl(*seg), (AlStatus{kAlPreOp, 0}));
  // An acknowledged request that is itself refused sets a fresh error.
  RequestState(*seg, 0x18);
  EXPECT_EQ(ReadAl(*seg), (AlStatus{0x12, kAlCodeInvalidChange}));
}

TEST(SegmentAl, IdentificationShowsUntilTheNextRequest) {
  SlaveDescription d{.identification = 0x1234};
  auto seg = Segment::Create(std::span(&d, 1));
  ASSERT_NE(seg, nullptr);
  RequestState(*seg, kAlInit | kAlIdentify);
  EXPECT_EQ(ReadAl(*seg), (AlStatus{kAlInit | kAlIdentify, 0x1234}));
  // An ordinary request drops the identification bit and replaces the value in the code register
  // with 0.
  RequestState(*seg, kAlPreOp);
  EXPECT_EQ(ReadAl(*seg), (AlStatus{kAlPreOp, 0}));
}

TEST(SegmentAl, TransitionWaitsForItsDelay) {
  SlaveDescription d{.transitionDelayNs = 1000};
  auto seg = Segment::Create(std::span(&d, 1));
  ASSERT_NE(seg, nullptr);
  RequestState(*seg, kAlPreOp);
  EXPECT_EQ(ReadAl(*seg).status, kAlInit);
  // The request is due at exactly 1000 ns, so 999 must not trigger it and one more must.
  seg->Advance(999);
  EXPECT_EQ(ReadAl(*seg).status, kAlInit);
  seg->Advance(1);
  EXPECT_EQ(ReadAl(*seg).status, kAlPreOp);
  EXPECT_EQ(seg->Now(), 1000u);
}

TEST(SegmentAl, BadInitialStateIsRefused) {
  SlaveDescription d{.initialState = 0x05};
  SimStatus status = SimStatus::Ok;
  EXPECT_EQ(Segment::Create(std::span(&d, 1), &status), nullptr);
  EXPECT_EQ(status, SimStatus::BadDescription);
}

// One EEPROM command over the wire as the master issues it: control word and
// address in one write, then a read of status, address and data.
struct EepromAnswer {
  uint16_t status;
  Bytes data;
  uint16_t commandWkc;
};
EepromAnswer EepromCommand(Segment& seg, uint16_t control, uint32_t word, const Bytes& data = {}, std::size_t reads = 4) {
  // Control word, four address bytes and optional data follow each other in the registers. One
  // write therefore delivers them together, before the command runs at the end of the frame.
  Bytes request = {static_cast<uint8_t>(control), static_cast<uint8_t>(control >> 8), static_cast<uint8_t>(word),
                   static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  request.insert(request.end(), data.begin(), data.end());
  Bytes frame = BuildFrame({{kApwr, Phys(0, kRegEepromControl), request, 0}});
  EXPECT_EQ(seg.Process(frame), FrameOutcome::Processed);
  const uint16_t wkc = ParseFrame(frame)[0].wkc;
  // Covers the status, so this read counts as one poll on a slave with busy polls. Data starts
  // after 2 status and 4 address bytes.
  frame = BuildFrame({{kAprd, Phys(0, kRegEepromControl), Bytes(6 + reads, 0), 0}});
  EXPECT_EQ(seg.Process(frame), FrameOutcome::Processed);
  const Bytes answer = ParseFrame(frame)[0].data;
  return {static_cast<uint16_t>(answer[0] | (answer[1] << 8)), Bytes(answer.begin() + 6, answer.end()), wkc};
}

Bytes WordsAsBytes(std::initializer_list<uint16_t> words) {
  Bytes b;
  for (uint16_t w : words) {
    b.push_back(static_cast<uint8_t>(w));
    b.push_back(static_cast<uint8_t>(w >> 8));
  }
  return b;
}

class SiiSlave : public ::testing::Test {
 protected:
  // Also fetches the image as built. Later EEPROM writes do not show in the copy until Sii is
  // called again.
  void Make(SlaveDescription d) {
    seg = Segment::Create(std::span(&d, 1));
    ASSERT_NE(seg, nullptr);
    ASSERT_EQ(seg->Sii(0, &image), SimStatus::Ok);
  }
  std::unique_ptr<Segment> seg;
  std::vector<uint16_t> image;
};

TEST_F(SiiSlave, GeneratedImageHoldsAliasChecksumAndIdentity) {
  Make({.alias = 0x1234, .vendorId = 0x00000ABC, .productCode = 0x11223344, .revision = 0x00010002, .serial = 7});
  // Guards the fixed indexes below, up to 0x40.
  ASSERT_GE(image.size(), 0x41u);
  EXPECT_EQ(image[4], 0x1234);
  Bytes config = WordsAsBytes({image[0], image[1], image[2], image[3], image[4], image[5], image[6]});
  EXPECT_EQ(image[7], SiiCrc8(config));
  // 32-bit values are stored low word first: product code 0x11223344 appears as 0x3344, then
  // 0x1122.
  EXPECT_EQ(image[8], 0x0ABC);
  EXPECT_EQ(image[9], 0x0000);
  EXPECT_EQ(image[10], 0x3344);
  EXPECT_EQ(image[11], 0x1122);
  EXPECT_EQ(image[12], 0x0002);
  EXPECT_EQ(image[13], 0x0001);
  EXPECT_EQ(image[14], 7);
  EXPECT_EQ(image[0x40], 0xFFFF);
  // The alias is loaded from the image.
  EXPECT_EQ(ReadMem(*seg, 0, kRegStationAlias, 2), (Bytes{0x34, 0x12}));
}

TEST_F(SiiSlave, SixBytesFromByteEightReadAsWordsFourAndSix) {
  Make({.alias = 0x0A0B, .vendorId = 0x01020304});
  // Byte address 8 → word 4 (4 bytes), then word 6 (the last 2 bytes).
  const EepromAnswer first = EepromCommand(*seg, kEepromCmdRead, 4);
  EXPECT_EQ(first.commandWkc, 1);
  // Besides the absence of errors, the command bit itself must be gone, which is how a master sees
  // that the command has ended.
  EXPECT_EQ(first.status & (kEepromBusy | kEepromCommandError | kEepromCmdRead), 0);
  EXPECT_EQ(first.data, WordsAsBytes({image[4], image[5]}));
  const EepromAnswer second = EepromCommand(*seg, kEepromCmdRead, 6);
  // The slave returns four bytes again, but the six wanted bytes end with word 6, so the rest is
  // not compared.
  EXPECT_EQ(Bytes(second.data.begin(), second.data.begin() + 2), WordsAsBytes({image[6]}));
}

TEST_F(SiiSlave, EightByteReadsWhereConfigured) {
  Make({.vendorId = 0xAABBCCDD, .eepromRead8 = true});
  // Asks for eight data bytes, where the helper's default is four, so that all four words of the
  // larger read are checked.
  const EepromAnswer a = EepromCommand(*seg, kEepromCmdRead, 8, {}, 8);
  EXPECT_NE(a.status & kEepromReadSize8, 0);
  EXPECT_EQ(a.data, WordsAsBytes({image[8], image[9], image[10], image[11]}));
}

TEST_F(SiiSlave, WritesNeedEnableAndPersist) {
  Make({});
  EepromAnswer a = EepromCommand(*seg, kEepromCmdWrite, 0x20, {0x78, 0x56});
  // Without the enable bit the write reports an error, and the image read back below still holds
  // 0.
  EXPECT_NE(a.status & kEepromWriteEnableError, 0);
  ASSERT_EQ(seg->Sii(0, &image), SimStatus::Ok);
  EXPECT_EQ(image[0x20], 0);
  // The enable travels in the same control word as the command and is used up by it.
  a = EepromCommand(*seg, kEepromCmdWrite | kEepromWriteEnable, 0x20, {0x78, 0x56});
  EXPECT_EQ(a.status & (kEepromWriteEnableError | kEepromCommandError | kEepromBusy), 0);
  ASSERT_EQ(seg->Sii(0, &image), SimStatus::Ok);
  EXPECT_EQ(image[0x20], 0x5678);
  a = EepromCommand(*seg, kEepromCmdRead, 0x20);
  EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 2), (Bytes{0x78, 0x56}));
  // Words past the image are a command error, for reads and writes.
  EXPECT_NE(EepromCommand(*seg, kEepromCmdRead, 0x10000).status & kEepromCommandError, 0);
  // 0x41 is the first word after the generated image. A read there would be allowed by the
  // declared size, but a write needs a stored word.
  EXPECT_NE(EepromCommand(*seg, kEepromCmdWrite | kEepromWriteEnable, 0x41, {1, 2}).status & kEepromCommandError, 0);
  // A good command clears the earlier error.
  EXPECT_EQ(EepromCommand(*seg, kEepromCmdRead, 0).status & kEepromCommandError, 0);
}

TEST_F(SiiSlave, ReadsPastTheImageInsideTheDeclaredSizeAreErasedWords) {
  struct Case {
    const char* text;
    uint16_t eepromKbit;
    uint32_t word;
    bool error;
  };
  // 2 Kbit hold 128 words, 16 Kbit 1024; the generated image ends near 0x41.
  const Case cases[] = {
      {"first word past the image, smallest size", 0, 0x50, false},
      {"last word of 2 Kbit", 0, 127, false},
      {"first word past 2 Kbit", 0, 128, true},
      {"last word of a declared 16 Kbit", 16, 1023, false},
      {"first word past a declared 16 Kbit", 16, 1024, true},
  };
  for (const Case& c : cases) {
    Make({.vendorId = 0x1234, .eepromKbit = c.eepromKbit});
    // If the generated image grew past 0x50, the first case would read stored words and prove
    // nothing about erased ones.
    ASSERT_LT(image.size(), 0x50u) << c.text;
    const EepromAnswer a = EepromCommand(*seg, kEepromCmdRead, c.word);
    EXPECT_EQ((a.status & kEepromCommandError) != 0, c.error) << c.text;
    if (!c.error) {
      EXPECT_EQ(a.data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF})) << c.text;
    }
  }
}

TEST_F(SiiSlave, BadChecksumLoadsNoAlias) {
  Make({.alias = 0x4444});
  // 0x18 in the high byte covers the checksum-error and not-loaded bits, which must both be clear
  // after a good load.
  EXPECT_EQ(ReadMem(*seg, 0, kRegEepromControl, 2)[1] & 0x18, 0);
  // Change word 4 without fixing the checksum, then reload.
  EepromCommand(*seg, kEepromCmdWrite | kEepromWriteEnable, 4, {0x55, 0x55});
  const EepromAnswer a = EepromCommand(*seg, kEepromCmdReload, 0);
  EXPECT_EQ(a.status & (kEepromChecksumError | kEepromNotLoaded), kEepromChecksumError | kEepromNotLoaded);
  EXPECT_EQ(ReadMem(*seg, 0, kRegStationAlias, 2), (Bytes{0, 0}));

  std::vector<uint16_t> raw(0x41, 0);
  raw[4] = 0x0102;
  SlaveDescription d{};
  Bytes config = WordsAsBytes({raw[0], raw[1], raw[2], raw[3], raw[4], raw[5], raw[6]});
  // XOR with a nonzero value guarantees a mismatch whatever the checksum is. This covers the load
  // at creation, where the part above covers the reload command.
  raw[7] = static_cast<uint8_t>(SiiCrc8(config) ^ 0x5A);
  d.siiImage = raw;
  Make(d);
  EXPECT_EQ(ReadMem(*seg, 0, kRegStationAlias, 2), (Bytes{0, 0}));
  EXPECT_EQ(ReadMem(*seg, 0, kRegEepromControl + 1, 1)[0] & 0x18, 0x18);
}

TEST_F(SiiSlave, BusyForTheGivenPollsThenDone) {
  Make({.vendorId = 0x99, .eepromBusyPolls = 2});
  // Each helper call ends in one status read. The first leaves one poll to go, the second brings
  // the count to zero, and the command runs after that frame, so a third read finds the data.
  EepromAnswer a = EepromCommand(*seg, kEepromCmdRead, 8);  // the first poll
  EXPECT_NE(a.status & kEepromBusy, 0);
  // A command while busy is ignored.
  a = EepromCommand(*seg, kEepromCmdRead, 0x3F);  // the second poll
  EXPECT_NE(a.status & kEepromBusy, 0);
  // Reads directly, since the helper would issue another command and, with busy polls set, make
  // the slave busy again.
  Bytes frame = BuildFrame({{kAprd, Phys(0, kRegEepromControl), Bytes(10, 0), 0}});
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  a.data = ParseFrame(frame)[0].data;
  a.status = static_cast<uint16_t>(a.data[0] | (a.data[1] << 8));
  a.data.erase(a.data.begin(), a.data.begin() + 6);
  EXPECT_EQ(a.status & kEepromBusy, 0);
  // The low word of the vendor id, from word 8. Data from word 0x3F would mean that the command
  // sent while busy had been taken.
  EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 2), (Bytes{0x99, 0x00}));
}

TEST_F(SiiSlave, PdiHoldingTheEepromIgnoresTheWire) {
  Make({.vendorId = 0x99});
  // Set through the direct interface because the wire cannot write this byte.
  ASSERT_EQ(seg->Write(0, kRegEepromConfig + 1, Bytes{0x01}), SimStatus::Ok);
  Bytes frame = BuildFrame({{kApwr, Phys(0, kRegEepromConfig), {0x00, 0x00}, 0}});
  ASSERT_EQ(seg->Process(frame), FrameOutcome::Processed);
  EXPECT_EQ(ReadMem(*seg, 0, kRegEepromConfig + 1, 1), (Bytes{0x01}));  // not the wire's to clear
  const EepromAnswer a = EepromCommand(*seg, kEepromCmdRead, 8);
  // The data register keeps its zeros; a read that ran would have brought in 0x99 from word 8.
  EXPECT_EQ(a.data, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(a.status & kEepromCmdRead, 0);
}

TEST(SegmentSii, ChecksumOfTheConfigurationArea) {
  const Bytes ones(14, 0xFF);
  // A fixed result pins the polynomial, seed and bit order together, which the other tests cannot
  // do since they compare the function with itself.
  EXPECT_EQ(SiiCrc8(ones), 0xA3);
  const Bytes zeros(14, 0x00);
  EXPECT_NE(SiiCrc8(zeros), SiiCrc8(ones));
}

}  // namespace
}  // namespace ecatsim
