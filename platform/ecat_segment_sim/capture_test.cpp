// Captures of the step driver: their layout, byte-identical repeats, and what
// a standard dissector (tshark, where installed) makes of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "ecat_segment_sim/sim_driver.h"
#include "sim_test_frames.h"

namespace ecatsim {
namespace {

using test::Bytes;
using test::MakeFrame;

// Runs scripted frames through a simulated segment of three slaves while the driver captures them,
// then checks the capture file. Exchange owns the segment and driver and collects the answers;
// Script supplies the frames and kScriptWkc the working counters expected for them. One test
// parses the file byte by byte, one repeats a run with seeded faults and compares the results, and
// one lets tshark decode it. The capture is stopped before the file is read, and the process id in
// the path keeps parallel runs apart.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/ecatsim_" + std::to_string(getpid()) + "_" + name;
}

Bytes Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

uint32_t Le32(const Bytes& b, std::size_t at) {
  // The top byte is widened before its shift; as a promoted int, a value of 0x80 or more would run
  // into the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Three slaves at 0x1001..0x1003 behind a deferred step driver that captures.
struct Exchange {
  // Declared before the driver, which works on it by reference, so that the driver is destroyed
  // first.
  std::unique_ptr<Segment> seg;
  std::unique_ptr<SimDriver> driver;
  std::vector<Bytes> answers;

  explicit Exchange(const std::string& pcap) {
    std::array<SlaveDescription, 3> d{};
    seg = Segment::Create(d);
    for (std::size_t k = 0; k < 3; ++k) {
      // Station addresses are little-endian: k = 0 gives the bytes 01 10, address 0x1001.
      const uint8_t address[2] = {static_cast<uint8_t>(k + 1), 0x10};
      seg->Write(k, kRegStationAddress, address);
    }
    driver = std::make_unique<SimDriver>(*seg, Delivery::Deferred);
    tagEcatDriver& t = driver->Table();
    const EcatDrvChar name[] = {'x', 0};
    t.Open(t.UserData, name, 0);
    // The table is handed this object's address, so an Exchange must stay where it was built. The
    // frame is copied because the pointer is the driver's.
    t.SetCallback(t.UserData, [](void* user, uint8_t* f, uint16_t n, uint16_t) {
      static_cast<Exchange*>(user)->answers.emplace_back(f, f + n);
    }, this);
    EXPECT_TRUE(driver->Capture(pcap.c_str()));
  }
  // Sends one frame and collects its answer before returning, which gives the capture its
  // alternating order. The frame is taken by value, so the caller's copy stays as sent for later
  // comparison.
  void Send(Bytes f) {
    tagEcatDriver& t = driver->Table();
    EXPECT_EQ(t.SendFrame(t.UserData, f.data(), static_cast<uint16_t>(f.size()), 0), ECAT_S_NOERROR);
    seg->Advance(100000);
    driver->DeliverPending();
  }
};

// Every command, mailbox traffic and DC traffic; the working counters each
// datagram of the answers should carry.
std::vector<Bytes> Script() {
  using test::Dg;
  // A 6-byte mailbox header (length 10, type 3 for CoE), then the CoE header 0x2000 for an SDO
  // request, command 0x40 for an upload, index 0x1000 and subindex 0.
  const Bytes mailboxRequest = {10, 0, 0, 0, 0, 0x03, 0x00, 0x20, 0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
  // Position addresses count up at each slave passed and the one that sees 0 is meant: 0 is the
  // first slave, 0xFFFF the second, 0xFFFE the third.
  return {
      MakeFrame({{kNop, 0, 0, {0, 0}},
                 {kAprd, 0, kRegType, {0, 0}},
                 {kApwr, 0xFFFF, 0x1100, {1, 2}},
                 {kAprw, 0xFFFE, 0x1100, {3, 4}},
                 {kFprd, 0x1001, kRegStationAddress, {0, 0}},
                 {kFpwr, 0x1002, 0x1102, {5, 6}},
                 {kFprw, 0x1003, 0x1102, {7, 8}},
                 {kBrd, 0, kRegAlStatus, {0, 0}}}),
      MakeFrame({{kBwr, 0, 0x1104, {9, 9}},
                 {kBrw, 0, 0x1106, {1, 1}},
                 {kLrd, 0, 0x0100, {0, 0, 0, 0}},
                 {kLwr, 0, 0x0100, {0, 0, 0, 0}},
                 {kLrw, 0, 0x0100, {0, 0, 0, 0}}}),
      // Mailbox: a CoE upload request into slave 1's write mailbox, its read
      // mailbox polled.
      MakeFrame({{kFpwr, 0x1001, 0x1000, mailboxRequest}, {kFprd, 0x1001, 0x1080, Bytes(16, 0)}}),
      // Distributed clocks: latch receive times, read them, distribute time.
      MakeFrame({{kBwr, 0, 0x0900, {0, 0, 0, 0}},
                 {kFprd, 0x1001, 0x0900, Bytes(16, 0)},
                 {kArmw, 0, 0x0910, Bytes(8, 0)},
                 {kFrmw, 0x1001, 0x0910, Bytes(8, 0)}}),
  };
}
// One row per frame of Script, one number per datagram, so both must change together. A read
// counts 1, a write 2 in a read-write command: one slave gives 3, a broadcast over three slaves
// gives 9. The logical commands stay at 0 as no FMMU is set up.
const std::vector<std::vector<uint16_t>> kScriptWkc = {
    {0, 1, 1, 3, 1, 1, 3, 3}, {3, 9, 0, 0, 0}, {1, 1}, {3, 1, 3, 3}};

TEST(Capture, FileHeaderAndOneRecordPerFrameEachWay) {
  const std::string path = TempPath("layout.pcap");
  Exchange run(path);
  const std::vector<Bytes> script = Script();
  for (const Bytes& f : script) run.Send(f);
  ASSERT_TRUE(run.driver->StopCapture());
  ASSERT_EQ(run.answers.size(), script.size());
  const Bytes file = Slurp(path);
  ASSERT_GE(file.size(), 24u);
  EXPECT_EQ(Le32(file, 0), kPcapMagicNs);
  EXPECT_EQ(file[4] | (file[5] << 8), 2);
  EXPECT_EQ(file[6] | (file[7] << 8), 4);
  EXPECT_EQ(Le32(file, 16), kPcapSnapLength);
  EXPECT_EQ(Le32(file, 20), kPcapLinkEthernet);
  // Records start behind the 24-byte file header; each has 16 bytes of seconds, nanoseconds,
  // captured length and original length before its frame.
  std::size_t at = 24;
  uint64_t previous = 0;
  for (std::size_t i = 0; i < 2 * script.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_LE(at + 16, file.size());
    const uint64_t ns = Le32(file, at) * 1000000000ull + Le32(file, at + 4);
    EXPECT_LT(Le32(file, at + 4), 1000000000u);
    // Equal times are allowed; only a step back in time fails.
    EXPECT_GE(ns, previous);
    previous = ns;
    const uint32_t length = Le32(file, at + 8);
    EXPECT_EQ(Le32(file, at + 12), length);
    const Bytes record(file.begin() + static_cast<long>(at + 16), file.begin() + static_cast<long>(at + 16 + length));
    // Sent as sent, then answered as delivered.
    EXPECT_EQ(record, i % 2 == 0 ? script[i / 2] : run.answers[i / 2]);
    at += 16 + length;
  }
  // Ending exactly at the file size shows that no further record or stray byte follows.
  EXPECT_EQ(at, file.size());
  std::remove(path.c_str());
}

TEST(Capture, SameSeedSameFramesGiveIdenticalAnswersAndCapture) {
  // Seeded faults that change data, lengths and timing; a different seed must
  // show in the answers, the same seed must not.
  const std::vector<FaultRule> rules = {
      {.kind = FaultKind::CorruptData, .times = kAlways, .chancePpm = 400000, .datagram = 0},
      {.kind = FaultKind::Truncate, .times = kAlways, .chancePpm = 200000},
      {.kind = FaultKind::Drop, .times = kAlways, .chancePpm = 100000},
      {.kind = FaultKind::Delay, .times = kAlways, .chancePpm = 300000, .value = 40000},
      {.kind = FaultKind::PowerOff, .from = 20, .times = 5, .slave = 2},
  };
  // Results leave through pointers because ASSERT macros need a function returning void. A failed
  // ASSERT ends only this lambda, so the caller goes on.
  auto once = [&](uint64_t seed, const std::string& name, std::vector<Bytes>* answers, Bytes* capture) {
    const std::string path = TempPath(name);
    Exchange run(path);
    // Seeded before the first frame, so that the run's random choices start from the same point.
    run.driver->SeedFaults(seed);
    for (const FaultRule& r : rules) ASSERT_EQ(run.driver->AddFault(r), SimStatus::Ok);
    for (int round = 0; round < 10; ++round) {
      for (const Bytes& f : Script()) run.Send(f);
    }
    ASSERT_TRUE(run.driver->StopCapture());
    *answers = run.answers;
    *capture = Slurp(path);
    std::remove(path.c_str());
  };
  std::vector<Bytes> a1, a2, a3;
  Bytes c1, c2, c3;
  once(7, "a.pcap", &a1, &c1);
  once(7, "b.pcap", &a2, &c2);
  once(8, "c.pcap", &a3, &c3);
  // Of the 40 frames sent some are dropped; this keeps two empty or nearly empty runs from passing
  // as identical.
  ASSERT_GT(a1.size(), 20u);
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(c1, c2);
  EXPECT_NE(a1, a3);
}

// tshark's view of a clean scripted exchange.
TEST(Capture, TsharkFindsNothingMalformedAndTheExpectedCounters) {
  if (std::system("tshark --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string path = TempPath("tshark.pcap");
  {
    // The scope closes the driver and its capture before tshark opens the file.
    Exchange run(path);
    for (const Bytes& f : Script()) run.Send(f);
    ASSERT_TRUE(run.driver->StopCapture());
  }
  const std::string command = "tshark -n -r " + path + " -T fields -e _ws.malformed -e ecat.cnt 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[512];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  ASSERT_EQ(pclose(pipe), 0) << output;
  std::istringstream lines(output);
  std::string line;
  std::size_t record = 0;
  while (std::getline(lines, line)) {
    // Standard error is merged into the output, so tshark's notice about running as root would
    // otherwise be taken for a record.
    if (line.rfind("Running as user", 0) == 0) continue;
    SCOPED_TRACE(line);
    ASSERT_LT(record, 2 * kScriptWkc.size());
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    EXPECT_EQ(line.substr(0, tab), "") << "malformed";
    std::string expected;
    // Even records are frames as sent, with counters still 0; odd ones are answers. Record 5 is
    // the answer to the third frame and should read "1,1".
    for (uint16_t wkc : kScriptWkc[record / 2]) {
      expected += (expected.empty() ? "" : ",") + std::to_string(record % 2 == 0 ? 0 : wkc);
    }
    EXPECT_EQ(line.substr(tab + 1), expected);
    ++record;
  }
  // Catches a tshark that stopped early, which the checks inside the loop would not notice.
  EXPECT_EQ(record, 2 * kScriptWkc.size());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace ecatsim
