/*
 * Checks that a segment can be described by text, by the builder or by plain structs, and that the
 * checks refuse bad input on these paths. The text tests read into a Description, pass it to
 * CreateSegment and then look at the SII words or at registers reached by datagrams. Refusals are
 * expected to give a position or slave index and to leave the caller's output as it was.
 * kTwoSlaves is shared by the reader test and the builder test, so a change to it has to be
 * matched by the expectations of one and the call chain of the other.
 */
#include "ecat_segment_sim/description.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "ecat_segment_sim/sii_image.h"
#include "test_exchange.h"

namespace ecatsim {
namespace {

using test::Exchange;
using test::Physical;

// The first slave relies on defaults where the second overrides them, so both paths are exercised.
// The cable_delay above the first slave line becomes the default of the slaves after it: the
// coupler ends with 7, while the drive's own line gives 20. The product number starts with #x and
// is still read as hexadecimal, although a # followed by a space starts a comment on the same
// line.
constexpr const char* kTwoSlaves = R"(# A coupler and a drive, cabled as a ring.
topology ring 9
cable_delay 7

slave "Coupler EK"
  vendor 2
  product #x044C2C52     # hex as in ENI files
  revision 0x00110000
  serial 12345
  alias 0x1001
  fmmus 3
  sms 4
  ram 2
  dc none
  state preop

slave Drive
  vendor 0xABC
  product 0x12345
  mailbox 0x1000 128 0x1080 128
  bootstrap 0x1000 512 0x1200 512
  protocols CoE FoE
  sm 2 0x1400 4 out
  sm 3 0x1600 6 in
  rxpdo 0x1600 2 Outputs
    entry 0x7000 1 16 6 Control
    entry 0x7000 2 16
  txpdo 0x1A00 3
    entry 0x6000 1 16 6 "Status word"
  dc 32
  drift -12.5
  dc_start 1000000
  cable_delay 20
  processing_delay 40
  forward_delay 15 16 17
  upstream @0 3
  identification 0x55AA 0x1002
  transition_delay 2000000
  strict on
  application counter
  refuse PS 0x001D
  refuse SO 0x001B
  eeprom_read 8
  eeprom_busy 3
  eeprom_kbit 16
)";

// Each key is compared with the field it fills, first for the coupler and then for the drive. The
// size checks on the vectors are ASSERTs because the lines after them index into those vectors.
TEST(DescriptionText, ReadsEveryKey) {
  Description d;
  DescriptionError e;
  ASSERT_EQ(ReadDescription(kTwoSlaves, &d, &e), SimStatus::Ok) << e.line << ":" << e.column << " " << e.message;
  EXPECT_TRUE(d.ring);
  EXPECT_EQ(d.ringCableDelayNs, 9u);
  ASSERT_EQ(d.slaves.size(), 2u);

  const SlaveDescription& c = d.slaves[0];
  EXPECT_EQ(c.name, "Coupler EK");
  EXPECT_EQ(c.vendorId, 2u);
  EXPECT_EQ(c.productCode, 0x044C2C52u);
  EXPECT_EQ(c.revision, 0x00110000u);
  EXPECT_EQ(c.serial, 12345u);
  EXPECT_EQ(c.alias, 0x1001);
  EXPECT_EQ(c.fmmuCount, 3);
  EXPECT_EQ(c.smCount, 4);
  EXPECT_EQ(c.ramKiB, 2);
  EXPECT_FALSE(c.dc64);
  EXPECT_FALSE(c.dc32);
  EXPECT_EQ(c.initialState, kAlPreOp);
  EXPECT_EQ(c.cableDelayNs, 7u);
  // Size 0 is how a slave without a mailbox line is recognised.
  EXPECT_EQ(c.mailboxOut.size, 0);

  const SlaveDescription& s = d.slaves[1];
  EXPECT_EQ(s.name, "Drive");
  EXPECT_EQ(s.mailboxOut.start, 0x1000);
  EXPECT_EQ(s.mailboxIn.size, 128);
  EXPECT_EQ(s.bootstrapIn.start, 0x1200);
  EXPECT_EQ(s.mailboxProtocols, kMailboxCoE | kMailboxFoE);
  ASSERT_EQ(s.processDataSms.size(), 2u);
  EXPECT_TRUE(s.processDataSms[0].outputs);
  EXPECT_EQ(s.processDataSms[1].index, 3);
  EXPECT_EQ(s.processDataSms[1].start, 0x1600);
  EXPECT_EQ(s.processDataSms[1].length, 6);
  EXPECT_FALSE(s.processDataSms[1].outputs);
  ASSERT_EQ(s.pdos.size(), 2u);
  EXPECT_TRUE(s.pdos[0].output);
  EXPECT_EQ(s.pdos[0].name, "Outputs");
  ASSERT_EQ(s.pdos[0].entries.size(), 2u);
  EXPECT_EQ(s.pdos[0].entries[0].name, "Control");
  EXPECT_EQ(s.pdos[0].entries[1].bitLength, 16);
  EXPECT_EQ(s.pdos[1].entries[0].name, "Status word");
  EXPECT_FALSE(s.dc64);
  EXPECT_TRUE(s.dc32);
  EXPECT_DOUBLE_EQ(s.driftPpm, -12.5);
  EXPECT_EQ(s.dcStartNs, 1000000u);
  EXPECT_EQ(s.cableDelayNs, 20u);
  EXPECT_EQ(s.processingDelayNs, 40u);
  EXPECT_EQ(s.forwardDelayNs, 15u);
  EXPECT_EQ(s.forwardDelayPort2Ns, 16u);
  EXPECT_EQ(s.forwardDelayPort3Ns, 17u);
  EXPECT_EQ(s.upstreamSlave, 0u);
  EXPECT_EQ(s.upstreamPort, 3u);
  // The coupler has no upstream or forward_delay line, so these two expectations pin the defaults:
  // the slave before it as upstream, and 200 ns for port 3.
  EXPECT_EQ(c.upstreamSlave, kPreviousSlave);
  EXPECT_EQ(c.forwardDelayPort3Ns, 200u);
  EXPECT_EQ(s.identification, 0x55AA);
  EXPECT_EQ(s.identificationAddress, 0x1002);
  EXPECT_EQ(s.transitionDelayNs, 2000000u);
  EXPECT_TRUE(s.strictSmChecks);
  EXPECT_EQ(s.application, ProcessDataApplication::CounterChecksum);
  EXPECT_EQ(c.application, ProcessDataApplication::None);
  // A second, minimal text is needed for the cia402 form because the drive above already uses its
  // application line for the counter. It also shows that keys need no indentation.
  Description drive;
  ASSERT_EQ(ReadDescription("slave D\napplication cia402 lag 3\n", &drive, &e), SimStatus::Ok) << e.message;
  EXPECT_EQ(drive.slaves[0].application, ProcessDataApplication::Cia402);
  EXPECT_EQ(drive.slaves[0].driveLagCycles, 3u);
  // Refusals keep the order of their lines, and the two letters give the old and the new state: PS
  // is Pre-Op to Safe-Op.
  ASSERT_EQ(s.refusals.size(), 2u);
  EXPECT_EQ(s.refusals[0].from, kAlPreOp);
  EXPECT_EQ(s.refusals[0].to, kAlSafeOp);
  EXPECT_EQ(s.refusals[0].code, 0x001D);
  EXPECT_TRUE(s.eepromRead8);
  EXPECT_EQ(s.eepromBusyPolls, 3);
  EXPECT_EQ(s.eepromKbit, 16);

  // The text describes what the generated SII then says.
  auto segment = CreateSegment(d, &e);
  ASSERT_NE(segment, nullptr) << e.message;
  std::vector<uint16_t> sii;
  ASSERT_EQ(segment->Sii(1, &sii), SimStatus::Ok);
  EXPECT_EQ(sii[kSiiStandardMailbox], 0x1000);
  EXPECT_EQ(sii[kSiiMailboxProtocols], kMailboxCoE | kMailboxFoE);
  // The size word holds the EEPROM size in Kbit minus one, so eeprom_kbit 16 is stored as 15.
  EXPECT_EQ(sii[kSiiSize], 15);
}

// One refused text with the position it must be reported at. Lines and columns count from 1, and
// 0:0 stands for an error that belongs to the text as a whole, such as one without slaves.
struct ErrorCase {
  const char* name;
  std::string text;
  uint32_t line;
  uint32_t column;
  const char* says;  // part of the message
};

// Two kinds of refusal are covered. Errors met while reading point at the offending word: in
// "fmmus 300" the number starts at column 7, and a missing value is reported just past the key, so
// "alias" gives column 6. Errors found by the checks after reading point at the start of the line
// that set the value, or at the slave line if no closer line is known.
TEST(DescriptionText, ErrorsNameLineAndColumnAndChangeNothing) {
  const std::string slave = "slave A\n";
  // The address cases sit on exact borders. RAM starts at 0x1000, so with ram 1 it ends at 0x13FF
  // and an SM at 0x1400 is the first one outside; 60 KiB is the most that fits below 64 KiB. SM2
  // at 0x1100 with 8 bytes ends at 0x1107, so SM3 at 0x1104 overlaps it. A mailbox of 4 or 5 bytes
  // cannot hold the 6-byte mailbox header.
  const std::vector<ErrorCase> cases = {
      {"empty", "# nothing\n", 0, 0, "no slaves"},
      {"unknown key", slave + "  colour red\n", 2, 3, "unknown key 'colour'"},
      {"slave key before a slave", "vendor 1\n", 1, 1, "belongs to a slave"},
      {"bad digit", slave + "vendor 0x1G\n", 2, 8, "expected a number"},
      {"signed", slave + "vendor -1\n", 2, 8, "expected a number"},
      {"too large", slave + "fmmus 300\n", 2, 7, "up to 255"},
      {"missing value", slave + "alias\n", 2, 6, "needs 1 value"},
      {"extra value", slave + "alias 1 2\n", 2, 9, "unexpected '2'"},
      {"unterminated quote", "slave \"A\n", 1, 7, "unterminated quote"},
      {"bad topology", "topology star\n", 1, 10, "line or ring"},
      {"line with a cable back", "topology line 5\n", 1, 15, "only a ring"},
      {"bad dc", slave + "dc 16\n", 2, 4, "none, 32 or 64"},
      {"bad state", slave + "state running\n", 2, 7, "state is"},
      {"bad application", slave + "application echo\n", 2, 13, "none, counter or cia402"},
      {"lag of a counter", slave + "application counter lag 2\n", 2, 21, "only a cia402 drive"},
      {"lag without cycles", slave + "application cia402 lag\n", 2, 20, "lag is a number"},
      {"lag too long", slave + "application cia402 lag 64\n", 2, 24, "up to 63"},
      {"bad transition", slave + "refuse PX 0x11\n", 2, 8, "transition"},
      {"zero refusal", slave + "refuse PS 0\n", 2, 11, "non-zero"},
      {"bad protocol", slave + "mailbox 0x1000 64 0x1040 64\nprotocols CoE XoE\n", 3, 15, "unknown protocol"},
      {"entry without pdo", slave + "entry 0x6000 1 8\n", 2, 1, "rxpdo or txpdo"},
      {"no such slave", slave + "slave @1\n", 2, 7, "no slave @1"},
      {"drift out of range", slave + "drift 10001\n", 2, 7, "ppm"},
      {"forward delays for two ports", slave + "forward_delay 1 2\n", 2, 17, "one NS for ports 1 to 3, or three"},
      {"upstream on itself", slave + "upstream @0 1\n", 2, 10, "earlier slave"},
      {"upstream without @", slave + "slave B\nupstream 0 1\n", 3, 10, "earlier slave"},
      {"upstream port 0", slave + "slave B\nupstream @0 0\n", 3, 13, "1, 2 or 3"},
      {"missing SII file", slave + "sii_file /nonexistent/sii.bin\n", 2, 10, "cannot be opened"},
      // Checks after reading point at the line that caused them.
      {"SM0 shorter than a header", slave + "mailbox 0x1000 4 0x1080 128\n", 2, 1, "SM0 is shorter"},
      {"SM1 shorter than a header", slave + "mailbox 0x1000 64 0x1080 5\n", 2, 1, "SM1 is shorter"},
      {"mailbox SMs overlap", slave + "mailbox 0x1000 64 0x1020 64\n", 2, 1, "overlap"},
      {"overlapping SMs", slave + "sm 2 0x1100 8 out\n  sm 3 0x1104 8 in\n", 3, 3, "overlapping"},
      {"SM over the mailbox", slave + "mailbox 0x1000 64 0x1040 64\nsm 2 0x1070 4 out\n", 3, 1, "mailbox"},
      {"SM on the mailbox's number", slave + "mailbox 0x1000 64 0x1040 64\nsm 1 0x1100 4 out\n", 3, 1, "mailbox"},
      {"SM outside RAM", slave + "ram 1\nsm 2 0x1400 4 out\n", 3, 1, "outside the process memory"},
      {"SM below the I/O registers", slave + "sm 2 0x0EFF 2 out\n", 2, 1, "outside the process memory"},
      {"SM past the count", slave + "sms 2\nsm 2 0x1100 4 out\n", 3, 1, "count"},
      {"RAM too large", slave + "ram 61\n", 2, 1, "60 KiB"},
      {"identification register past the RAM", slave + "ram 0\nidentification 5 0x0FFF\n", 1, 1, "identification"},
      {"protocols without mailbox", slave + "protocols CoE\n", 2, 1, "without a mailbox"},
      {"bootstrap without mailbox", slave + "bootstrap 0x1000 64 0x1040 64\n", 2, 1, "without a mailbox"},
      {"PDO on no SM", slave + "txpdo 0x1A00 3\n", 2, 1, "PDO on a sync manager"},
      {"PDO against its SM", slave + "sm 3 0x1100 4 in\nrxpdo 0x1600 3\n", 3, 1, "direction"},
      {"EEPROM too small", slave + "sm 2 0x1100 4 out\neeprom_kbit 1\n", 3, 1, "larger than the EEPROM"},
      {"two slaves on one port", slave + "slave B\n  upstream @0 3\nslave C\n  upstream @0 3\n", 5, 3, "two slaves"},
      {"port 1's slave listed before port 3's", slave + "slave B\nslave C\n  upstream @0 3\n", 4, 3,
       "processing order"},
      {"a branch listed apart", slave + "slave B\n  upstream @0 3\nslave C\n  upstream @0 1\nslave D\n  upstream @1 1\n",
       7, 3, "processing order"},
  };
  // The last cases depend on the order in which a frame passes the ports, 0, 3, 1, 2. What hangs
  // on port 3 must therefore be listed before what hangs on port 1. In the final case slave B's
  // branch is left when C is listed on port 1 of slave 0, so D can no longer be attached to B.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Description d;
    // The output starts with recognisable content, so a reader that filled it before finding the
    // error would be caught below.
    d.slaves.resize(1);
    d.slaves[0].name = "untouched";
    DescriptionError e;
    EXPECT_EQ(ReadDescription(c.text, &d, &e), SimStatus::BadDescription);
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.column, c.column);
    EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
    ASSERT_EQ(d.slaves.size(), 1u);
    EXPECT_EQ(d.slaves[0].name, "untouched");
  }
}

// An overlay edits an existing description. "slave @1" selects by zero-based position, a plain
// name appends a new slave, and keys before the first slave line also reach slaves that already
// exist.
TEST(DescriptionText, OverlayChangesSelectedSlavesOrNothing) {
  Description d;
  DescriptionError e;
  ASSERT_EQ(ReadDescription("slave A\nslave B\n  sm 2 0x1100 4 out\n", &d, &e), SimStatus::Ok);
  // Select by position, override, add a slave; a later sm line replaces.
  ASSERT_EQ(ApplyDescription("cable_delay 5\nslave @1\n  drift 50\n  sm 2 0x1200 8 out\nslave C\n", &d, &e),
            SimStatus::Ok)
      << e.message;
  ASSERT_EQ(d.slaves.size(), 3u);
  EXPECT_EQ(d.slaves[0].cableDelayNs, 5u);
  EXPECT_DOUBLE_EQ(d.slaves[1].driftPpm, 50.0);
  // The size stays 1 because the overlay's SM2 line takes the place of the earlier SM2 instead of
  // adding a second one.
  ASSERT_EQ(d.slaves[1].processDataSms.size(), 1u);
  EXPECT_EQ(d.slaves[1].processDataSms[0].start, 0x1200);
  EXPECT_EQ(d.slaves[2].name, "C");
  // The cable delay set at the top of the overlay also becomes the default of the slave added
  // later in it.
  EXPECT_EQ(d.slaves[2].cableDelayNs, 5u);

  // An overlay that breaks a slave it did not describe fully still points
  // at its own line, and changes nothing.
  e = {};
  // With ram 0 the SM at 0x1200, set by the earlier overlay, has no memory behind it. The drift
  // line is valid by itself, but it must be dropped with the rest, which the last expectation
  // checks.
  EXPECT_EQ(ApplyDescription("slave @1\n  drift 1\n  ram 0\n", &d, &e), SimStatus::BadDescription);
  EXPECT_EQ(e.line, 1u);  // the SM that no longer fits came from elsewhere: the selecting line
  EXPECT_EQ(e.slave, 1u);
  EXPECT_DOUBLE_EQ(d.slaves[1].driftPpm, 50.0);
}

// Builds the same two slaves as kTwoSlaves by calls and compares the results. Each call after
// Slave() applies to the slave named last, so the order of the chain matters. Entry() likewise
// belongs to the PDO opened just before it.
TEST(DescriptionBuilderTest, BuildsOrRefusesLikeTheText) {
  Description fromText;
  DescriptionError e;
  ASSERT_EQ(ReadDescription(kTwoSlaves, &fromText, &e), SimStatus::Ok);
  // There is no default delay as in the text, so the coupler's delays are spelled out, including
  // the 300 and 200 that the text leaves to the defaults.
  DescriptionBuilder b;
  b.Ring(true, 9)
      .Slave("Coupler EK").Identity(2, 0x044C2C52, 0x00110000, 12345).Alias(0x1001).Counts(3, 4).Ram(2).Dc(0)
      .InitialState(kAlPreOp).Delays(7, 300, 200)
      .Slave("Drive").Identity(0xABC, 0x12345)
      .Mailbox({0x1000, 128}, {0x1080, 128}, kMailboxCoE | kMailboxFoE)
      .Bootstrap({0x1000, 512}, {0x1200, 512})
      .ProcessData(2, 0x1400, 4, true).ProcessData(3, 0x1600, 6, false)
      .RxPdo(0x1600, 2, "Outputs").Entry(0x7000, 1, 16, 6, "Control").Entry(0x7000, 2, 16)
      .TxPdo(0x1A00, 3).Entry(0x6000, 1, 16, 6, "Status word")
      .Dc(32).Clock(-12.5, 1000000).Delays(20, 40, 15).ForwardDelays(15, 16, 17).Upstream(0, 3)
      .Identification(0x55AA, 0x1002)
      .TransitionDelay(2000000).Strict().Application(ProcessDataApplication::CounterChecksum).Refuse(kAlPreOp, kAlSafeOp, 0x001D).Refuse(kAlSafeOp, kAlOp, 0x001B);
  // Current() gives direct access to the slave added last, here the drive, for fields that the
  // chain above does not set.
  b.Current().eepromRead8 = true;
  b.Current().eepromBusyPolls = 3;
  b.Current().eepromKbit = 16;
  Description built;
  ASSERT_EQ(b.Build(&built, &e), SimStatus::Ok) << e.message;
  ASSERT_EQ(built.slaves.size(), 2u);
  // Comparing whole images covers identity, mailbox, sync managers and PDOs at once, and the loop
  // index tells which slave differs.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(GenerateSiiImage(built.slaves[i]), GenerateSiiImage(fromText.slaves[i])) << i;
  }
  // These settings are compared as fields, in addition to the images.
  EXPECT_EQ(built.slaves[1].upstreamPort, fromText.slaves[1].upstreamPort);
  EXPECT_EQ(built.slaves[1].application, fromText.slaves[1].application);
  EXPECT_EQ(built.slaves[1].forwardDelayPort2Ns, fromText.slaves[1].forwardDelayPort2Ns);

  // Refusals name the slave; misuse is refused too.
  DescriptionBuilder overlapping;
  // SM2 covers 0x1100 to 0x1107, so SM3 at 0x1107 overlaps it by a single byte. The line is 0 in
  // the error because there is no text to point at; the slave index takes its place.
  overlapping.Slave("A").Slave("B").ProcessData(2, 0x1100, 8, true).ProcessData(3, 0x1107, 2, false);
  EXPECT_EQ(overlapping.Build(&built, &e), SimStatus::BadDescription);
  EXPECT_EQ(e.slave, 1u);
  EXPECT_EQ(e.line, 0u);
  EXPECT_NE(e.message.find("overlapping"), std::string::npos);
  DescriptionBuilder early;
  // The chain itself cannot report a failure, so misuse is remembered and comes out of Build(),
  // even though a valid slave follows.
  early.Alias(3).Slave("A");
  EXPECT_EQ(early.Build(&built, &e), SimStatus::BadDescription);
  DescriptionBuilder onASlave;
  // The first slave is connected to the master and cannot have another slave as its upstream.
  onASlave.Slave("A").Upstream(0, 1);
  EXPECT_EQ(onASlave.Build(&built, &e), SimStatus::BadDescription);
  EXPECT_NE(e.message.find("hangs on the master"), std::string::npos);
    DescriptionBuilder entryFirst;
  entryFirst.Slave("A").Entry(0x6000, 1, 8);
  EXPECT_EQ(entryFirst.Build(&built, &e), SimStatus::BadDescription);
  EXPECT_NE(e.message.find("PDO entry"), std::string::npos);
  // The two slaves are those of the successful Build() above; the later refusals were given the
  // same output object.
  EXPECT_EQ(built.slaves.size(), 2u);  // untouched by the refusals
}

// Callers can fill the structs without any reader, so both ways to create a segment must run the
// checks and return null on a refusal.
TEST(DescriptionSegment, RefusedDescriptionsBuildNoSegment) {
  // The checks guard the struct path as well as the readers.
  SlaveDescription bad;
  // Four bytes are less than the mailbox header needs; everything else in this slave is valid.
  bad.mailboxOut = {0x1000, 4};
  bad.mailboxIn = {0x1080, 64};
  SimStatus status = SimStatus::Ok;
  EXPECT_EQ(Segment::Create(std::span(&bad, 1), &status), nullptr);
  EXPECT_EQ(status, SimStatus::BadDescription);
  Description d;
  // The bad slave is placed second so that the reported index is 1 and cannot be mistaken for an
  // initial 0.
  d.slaves = {SlaveDescription{}, bad};
  DescriptionError e;
  EXPECT_EQ(CreateSegment(d, &e), nullptr);
  EXPECT_EQ(e.slave, 1u);
  // A slave on a port the one before already uses.
  std::array<SlaveDescription, 3> crowded{};
  // Only the upstream slave is changed. The port keeps its default, which is the one slave 1
  // already takes on slave 0, so two slaves meet on one port.
  crowded[2].upstreamSlave = 0;
  EXPECT_EQ(Segment::Create(crowded, &status), nullptr);
  EXPECT_EQ(status, SimStatus::BadDescription);
}

// Writes a generated image to a file, names that file in a description and expects the segment to
// serve exactly those words.
TEST(DescriptionSegment, RawSiiFileReplacesTheGeneratedImage) {
  SlaveDescription source;
  source.alias = 0x2222;
  source.vendorId = 0x77;
  const std::vector<uint16_t> image = GenerateSiiImage(source);
  const std::string path = ::testing::TempDir() + "/description_raw_sii.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // SII files are little-endian, low byte first, so the words are split by hand and the test does
  // not depend on the byte order of the host.
  for (uint16_t w : image) {
    const uint8_t b[2] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
    ASSERT_EQ(std::fwrite(b, 1, 2, f), 2u);
  }
  std::fclose(f);
  Description d;
  DescriptionError e;
  // The file's image is served as it is: its alias, not the described one.
  ASSERT_EQ(ReadDescription("slave Raw\n  alias 5\n  sii_file \"" + path + "\"\n", &d, &e), SimStatus::Ok)
      << e.message;
  // The file is removed before the segment is created, which shows that reading the description
  // already loaded the content.
  std::remove(path.c_str());
  auto s = CreateSegment(d, &e);
  ASSERT_NE(s, nullptr);
  std::vector<uint16_t> served;
  ASSERT_EQ(s->Sii(0, &served), SimStatus::Ok);
  EXPECT_EQ(served, image);
  // The alias register must be filled from the file's image as well. 0x2222 has two equal bytes,
  // so this check says nothing about byte order.
  EXPECT_EQ(Exchange(*s, kAprd, Physical(0, kRegStationAlias), {0, 0}).data, (std::vector<uint8_t>{0x22, 0x22}));
}

// Reads the low byte of the AL status directly from one slave, without a datagram. It uses EXPECT
// because gtest's ASSERT macros need a void function; on a failed read it returns 0.
uint8_t AlStatus(Segment& s, std::size_t slave) {
  uint8_t v = 0;
  EXPECT_EQ(s.Read(slave, kRegAlStatus, std::span(&v, 1)), SimStatus::Ok);
  return v;
}

// Checks two behaviours that only show in a running segment: refused state changes, and an
// identification value placed in a register of the slave's choice.
TEST(DescriptionSegment, RefusalsAndRegisterIdentification) {
  Description d;
  DescriptionError e;
  ASSERT_EQ(ReadDescription("slave A\n  refuse PS 0x001D\n  identification 0x0BEE 0x0F80\n"
                            "slave B\n  identification 0x0123\n",
                            &d, &e),
            SimStatus::Ok);
  auto s = CreateSegment(d, &e);
  ASSERT_NE(s, nullptr);
  // The register method: the value is in its register from the start.
  EXPECT_EQ(Exchange(*s, kAprd, Physical(0, 0x0F80), {0, 0}).data, (std::vector<uint8_t>{0xEE, 0x0B}));
  // Auto-increment addresses count up at each slave and the one that sees 0 answers, so -1
  // (0xFFFF) reaches the second slave. B gave no register address, so its value must not appear at
  // A's address.
  EXPECT_EQ(Exchange(*s, kAprd, Physical(static_cast<uint16_t>(-1), 0x0F80), {0, 0}).data,
            (std::vector<uint8_t>{0, 0}));

  // One broadcast request with the expected result on both slaves. The segment is kept between
  // steps, so each row depends on the states left by the rows before it.
  struct Step {
    uint8_t request;
    uint8_t statusA, statusB;
    uint16_t codeA;
  };
  // B follows every request; A refuses Pre-Op to Safe-Op with its code
  // and, after the acknowledge, takes another request.
  const Step steps[] = {
      {kAlPreOp, kAlPreOp, kAlPreOp, 0},
      {kAlSafeOp, kAlPreOp | kAlError, kAlSafeOp, 0x001D},
      {kAlSafeOp, kAlPreOp | kAlError, kAlSafeOp, 0x001D},  // no acknowledge: stays
      {kAlPreOp | kAlError, kAlPreOp, kAlPreOp, 0},
      {kAlInit, kAlInit, kAlInit, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.request));
    // The working counter is 2 even when A refuses, because the register write succeeds on both
    // slaves; the refusal shows only in the AL status.
    EXPECT_EQ(Exchange(*s, kBwr, Physical(0, kRegAlControl), {step.request, 0}).wkc, 2);
    EXPECT_EQ(AlStatus(*s, 0), step.statusA);
    EXPECT_EQ(AlStatus(*s, 1), step.statusB);
    // The code arrives low byte first: 0x1D, 0x00 is 0x001D. It is expected to go back to 0 after
    // the acknowledge.
    const auto code = Exchange(*s, kAprd, Physical(0, kRegAlStatusCode), {0, 0}).data;
    EXPECT_EQ(code[0] | (code[1] << 8), step.codeA);
  }
}

}  // namespace
}  // namespace ecatsim
