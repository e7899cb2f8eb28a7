// The mailbox servers' part of a description: the line-format keys, the
// builder, the ENI overlay, the errors, and the dictionary built from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/object_dictionary.h"

namespace ecatsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks that the mailbox servers' settings come out the same from the line format, from the
// builder and from an ENI document with an overlay, and that mistakes are reported where they
// occur. This text and Expected are two forms of one setup: a key changed here must be changed
// there and in the builder calls too. The last test goes one step further and builds an object
// dictionary from a description, to see which objects are generated and which are kept as
// described.
constexpr const char* kServers = R"(slave Drive
  vendor 0xABC
  mailbox 0x1000 128 0x1080 128
  protocols CoE FoE SoE EoE AoE
  mbx_queue 32
  sdo_info_fragment 64
  object 0x2000 var Counter
    entry 0 UDINT 32 rw 0x12345678 Counter
  object 0x2001 record "Limits" 0x0040
    entry 1 INT 16 ro 7 Low unit 0x00270000 default 5 min 1 max 0x7FFF
    entry 2 STRING 64 0x0027 "abc" Text
    entry 3 OCTETS 24 wo 0A0B0C
  file firmware.bin 0x1234 boot "image text"
  file log.txt 0
  idn 0 0x0020 10270000 attribute 0x00020000 name Velocity unit rpm min 00000000 max 40420F00
  idn 7 32 - name Empty
  eoe_ip 192.168.1.20 255.255.255.0 192.168.1.1 02:00:00:00:00:0a
  ams_netid 5.1.2.3.1.1
)";

// Numbers are stored at the entry's width with the low byte first, so the INT value 7 becomes {7,
// 0}. Text keeps its own length: "abc" stays 3 bytes although the entry has room for 8.
MailboxSetup Expected() {
  MailboxSetup m;
  m.queueDepth = 32;
  m.sdoInfoFragment = 64;
  m.objects = {
      {0x2000, kObjectVar, 0, "Counter", {{0, kDtUint32, 32, kAccessReadWrite, {0x78, 0x56, 0x34, 0x12}, "Counter"}}},
      {0x2001, kObjectRecord, 0x0040, "Limits",
       {{1, kDtInt16, 16, kAccessRead, {7, 0}, "Low"},
        {2, kDtVisibleString, 64, 0x0027, {'a', 'b', 'c'}, "Text"},
        {3, kDtOctetString, 24, kAccessWrite, {0x0A, 0x0B, 0x0C}, ""}}}};
  // Refers into the vectors of m, so the objects must be complete before this line; adding one
  // later could move the entries.
  OdEntry& low = m.objects[1].entries[0];
  low.hasUnit = true;
  low.unitType = 0x00270000;
  low.defaultValue = {5, 0};
  low.minimum = {1, 0};
  low.maximum = {0xFF, 0x7F};
  m.files = {{"firmware.bin", 0x1234, {'i', 'm', 'a', 'g', 'e', ' ', 't', 'e', 'x', 't'}, true}, {"log.txt", 0, {}, false}};
  // IDN values are written as bytes in memory order, not as numbers: 10270000 is {0x10, 0x27, 0,
  // 0}, or 10000. The dash of the second IDN stands for no value, and its attribute, left out of
  // the text, is 0.
  m.idns = {{0, 0x0020, 0x00020000, {0x10, 0x27, 0, 0}, "Velocity", "rpm", {0, 0, 0, 0}, {0x40, 0x42, 0x0F, 0}},
            {7, 32, 0, {}, "Empty", "", {}, {}}};
  // The MAC comes first in this structure but last on the eoe_ip line and in the EoeHost call.
  m.eoe = {{2, 0, 0, 0, 0, 0x0A}, {192, 168, 1, 20}, {255, 255, 255, 0}, {192, 168, 1, 1}};
  m.amsNetId = {5, 1, 2, 3, 1, 1};
  return m;
}

TEST(MailboxDescription, TextBuilderAndEniOverlayGiveTheSameSetup) {
  Description text;
  DescriptionError e;
  // Must stop the test on failure, since a failed read leaves no slave to index below.
  ASSERT_EQ(ReadDescription(kServers, &text, &e), SimStatus::Ok) << e.line << ":" << e.column << " " << e.message;
  EXPECT_EQ(text.slaves[0].mailboxSetup, Expected());

  DescriptionBuilder b;
  b.Slave("Drive").Identity(0xABC, 0).Mailbox({0x1000, 128}, {0x1080, 128},
                                             kMailboxCoE | kMailboxFoE | kMailboxSoE | kMailboxEoE | kMailboxAoE);
  b.MailboxQueue(32).SdoInfoFragment(64);
  b.Object(0x2000, kObjectVar, "Counter").ObjectEntry(0, kDtUint32, 32, kAccessReadWrite, {0x78, 0x56, 0x34, 0x12}, "Counter");
  b.Object(0x2001, kObjectRecord, "Limits", 0x0040)
      .ObjectEntry(1, kDtInt16, 16, kAccessRead, {7, 0}, "Low")
      .ObjectEntryValueInfo(0x00270000, {5, 0}, {1, 0}, {0xFF, 0x7F})
      .ObjectEntry(2, kDtVisibleString, 64, 0x0027, {'a', 'b', 'c'}, "Text")
      .ObjectEntry(3, kDtOctetString, 24, kAccessWrite, {0x0A, 0x0B, 0x0C});
  b.File("firmware.bin", 0x1234, {'i', 'm', 'a', 'g', 'e', ' ', 't', 'e', 'x', 't'}, true).File("log.txt", 0, {});
  // The IDNs are taken from Expected itself, so for them this part shows only that the builder
  // passes them on unchanged. Looping over a member of the temporary is valid because binding the
  // member extends the life of the whole object.
  for (const SoeIdn& idn : Expected().idns) b.Idn(idn);
  b.EoeHost({192, 168, 1, 20}, {255, 255, 255, 0}, {192, 168, 1, 1}, {2, 0, 0, 0, 0, 0x0A}).AmsNetId({5, 1, 2, 3, 1, 1});
  Description built;
  ASSERT_EQ(b.Build(&built, &e), SimStatus::Ok) << e.message;
  EXPECT_EQ(built.slaves[0].mailboxSetup, Expected());

  // The same keys as an ENI overlay: "slave @0" selects the document's slave.
  const std::string eni = "<EtherCATConfig><Config><Slave><Info><Name>Drive</Name></Info>"
                          "<Mailbox><Send><Start>#x1000</Start><Length>128</Length></Send>"
                          "<Recv><Start>#x1080</Start><Length>128</Length></Recv><Protocol>CoE</Protocol></Mailbox>"
                          "</Slave></Config></EtherCATConfig>";
  std::string overlay = "slave @0\n";
  const std::string all = kServers;
  // Drops the slave, vendor, mailbox and protocols lines, whose place the ENI document takes. The
  // search text includes the two leading spaces; if it no longer matched, substr would throw.
  overlay += all.substr(all.find("  mbx_queue"));
  Description imported;
  ASSERT_EQ(ImportEni(eni, overlay, &imported, nullptr, &e), SimStatus::Ok) << e.line << ":" << e.column << " " << e.message;
  // Only the mailbox setup is compared, so it does not matter that the document names CoE alone
  // and gives no vendor.
  EXPECT_EQ(imported.slaves[0].mailboxSetup, Expected());
}

TEST(MailboxDescription, ErrorsNameLineAndColumn) {
  struct Case {
    const char* text;
    std::string description;
    uint32_t line;
    uint32_t column;
    const char* says;
  };
  const std::string slave = "slave A\n  mailbox 0x1000 64 0x1040 64\n";
  // The column is that of the offending word: in "entry 0 USINT 8 rw 256" the value starts at 20.
  // An element without its value is reported at the element (24 for unit), a value out of range at
  // the value itself (28 for the 256 behind min).
  const std::vector<Case> cases = {
      {"bad object code", slave + "object 0x2000 struct\n", 3, 15, "var, array or record"},
      {"entry of a bad type", slave + "object 0x2000 var\nentry 0 FLOAT 32 rw\n", 4, 9, "unknown data type"},
      {"bad access", slave + "object 0x2000 var\nentry 0 UDINT 32 rx\n", 4, 18, "access is ro, rw, wo"},
      {"value past the bits", slave + "object 0x2000 var\nentry 0 USINT 8 rw 256\n", 4, 20, "bits hold"},
      {"text past the bits", slave + "object 0x2000 var\nentry 0 STRING 16 rw abc\n", 4, 22, "text longer"},
      {"odd hex bytes", slave + "object 0x2000 var\nentry 0 OCTETS 16 rw ABC\n", 4, 22, "hex byte pairs"},
      {"entry value-info element", slave + "object 0x2000 var\nentry 0 USINT 8 rw 1 N colour 1\n", 4, 24,
       "unit, default, min or max"},
      {"entry value info without value", slave + "object 0x2000 var\nentry 0 USINT 8 rw 1 N unit\n", 4, 24, "needs a value"},
      {"minimum past the bits", slave + "object 0x2000 var\nentry 0 USINT 8 rw 1 N min 256\n", 4, 28, "bits hold"},
      {"file state", slave + "file a 0 sometimes\n", 3, 10, "any state or boot"},
      {"IDN element", slave + "idn 0 1 00 colour red\n", 3, 12, "attribute, name, unit, min or max"},
      {"IDN element without value", slave + "idn 0 1 00 name\n", 3, 12, "needs a value"},
      {"IP address", slave + "eoe_ip 192.168.1 255.255.255.0\n", 3, 8, "IPv4 address"},
      {"MAC", slave + "eoe_ip 1.2.3.4 255.0.0.0 1.2.3.1 02:00:00:00:00\n", 3, 34, "MAC"},
      {"NetId", slave + "ams_netid 5.1.2.3.1\n", 3, 11, "NetId"},
      {"queue depth", slave + "mbx_queue 70000\n", 3, 11, "up to 65535"},
      // Checks after reading point at the line behind the problem.
      {"object twice", slave + "object 0x2000 var\nentry 0 USINT 8 rw\nobject 0x2000 var\nentry 0 USINT 8 rw\n", 5, 1,
       "object described twice"},
      {"object without entries", slave + "object 0x2000 var\n", 3, 1, "without entries"},
      {"variable off subindex 0", slave + "object 0x2000 var\nentry 1 USINT 8 rw\n", 3, 1, "subindex 0"},
      {"subindex twice", slave + "object 0x2000 record\nentry 1 USINT 8 rw\nentry 1 USINT 8 rw\n", 3, 1, "subindex described twice"},
      {"file twice", slave + "file a 0\nfile a 1\n", 4, 1, "file described twice"},
      {"drive past 7", slave + "idn 8 1 00\n", 3, 1, "drive number"},
      {"IDN twice", slave + "idn 0 1 00\nidn 0 1 01\n", 4, 1, "IDN described twice"},
      {"queue of 0", slave + "mbx_queue 0\n", 3, 1, "mailbox queue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Description d;
    DescriptionError e;
    EXPECT_EQ(ReadDescription(c.description, &d, &e), SimStatus::BadDescription);
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.column, c.column);
    // Looks for a fragment only, so the rest of a message can be reworded without touching the
    // table.
    EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
    // A failed read must not hand out the slave it had already read from the first two lines.
    EXPECT_TRUE(d.slaves.empty());
  }
  struct Misuse {
    const char* text;
    // A plain function pointer, which is enough because the lambdas in the table capture nothing.
    void (*build)(DescriptionBuilder&);
    const char* says;
  };
  const Misuse misuses[] = {
      {"entry before its object", [](DescriptionBuilder& b) { b.Slave("A").ObjectEntry(0, kDtUint8, 8, kAccessRead); },
       "before its object"},
      {"value info before its entry",
       [](DescriptionBuilder& b) { b.Slave("A").Object(0x2000, kObjectVar).ObjectEntryValueInfo(1); },
       "before its object entry"},
      {"maximum past the bits",
       [](DescriptionBuilder& b) {
         // The maximum is given as two bytes for an 8-bit entry; unit, default and minimum are
         // left out so that nothing else can be the cause.
         b.Slave("A").Object(0x2000, kObjectVar).ObjectEntry(0, kDtUint8, 8, kAccessRead).ObjectEntryValueInfo(
             std::nullopt, {}, {}, {1, 2});
       },
       "longer than the entry's bits"},
  };
  for (const Misuse& c : misuses) {
    SCOPED_TRACE(c.text);
    Description d;
    DescriptionError e;
    DescriptionBuilder b;
    // The chained calls give no result to check; the misuse is remembered and comes out of Build
    // below.
    c.build(b);
    EXPECT_EQ(b.Build(&d, &e), SimStatus::BadDescription);
    EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
  }
}

TEST(ObjectDictionaryTest, GeneratedFromIdentityAndPdosUnlessDescribed) {
  Description d;
  DescriptionError e;
  ASSERT_EQ(ReadDescription(R"(slave Drive
  vendor 0xABC
  product 0x12345
  revision 3
  serial 77
  mailbox 0x1000 128 0x1080 128
  protocols CoE
  sm 2 0x1100 4 out
  sm 3 0x1180 6 in
  rxpdo 0x1600 2
    entry 0x7000 1 16
    entry 0x7000 2 16
  txpdo 0x1A00 3
    entry 0x6000 1 32
  txpdo 0x1A01 3
    entry 0x6000 2 16
  object 0x1000 var "Device type"
    entry 0 UDINT 32 ro 0x00020192
)", &d, &e), SimStatus::Ok) << e.message;
  ObjectDictionary od(d.slaves[0]);
  struct Case {
    uint16_t index;
    uint8_t sub;
    Bytes value;
  };
  // A mapping entry packs index, subindex and bit length into 32 bits: 0x7000, 2 and 16 make
  // 0x70000210, stored as {0x10, 0x02, 0x00, 0x70}. 0x1C00 counts four sync managers although the
  // text has only two sm lines, since the mailbox line stands for the first two. 0x1C12 and 0x1C13
  // list the PDOs of sync managers 2 and 3, so the second TxPDO, 0x1A01, is found at 0x1C13:2.
  const Case cases[] = {
      {0x1000, 0, {0x92, 0x01, 0x02, 0x00}},  // described: kept
      {0x1018, 0, {4}},
      {0x1018, 1, {0xBC, 0x0A, 0, 0}},
      {0x1018, 2, {0x45, 0x23, 0x01, 0}},
      {0x1018, 3, {3, 0, 0, 0}},
      {0x1018, 4, {77, 0, 0, 0}},
      {0x1600, 0, {2}},
      {0x1600, 2, {0x10, 0x02, 0x00, 0x70}},
      {0x1A00, 1, {0x20, 0x01, 0x00, 0x60}},
      {0x1C00, 0, {4}},
      {0x1C00, 1, {1}},
      {0x1C00, 2, {2}},
      {0x1C00, 3, {3}},
      {0x1C00, 4, {4}},
      {0x1C12, 0, {1}},
      {0x1C12, 1, {0x00, 0x16}},
      {0x1C13, 0, {2}},
      {0x1C13, 2, {0x01, 0x1A}},
  };
  for (const Case& c : cases) {
    Bytes v;
    ASSERT_TRUE(od.Value(c.index, c.sub, &v)) << std::hex << c.index << ":" << int{c.sub};
    EXPECT_EQ(v, c.value) << std::hex << c.index << ":" << int{c.sub};
  }
  // These are 0x1000, 0x1018, 0x1600, 0x1A00, 0x1A01, 0x1C00, 0x1C12 and 0x1C13. The described
  // 0x1000 replaces the generated one; a duplicate would make nine.
  EXPECT_EQ(od.Objects().size(), 8u);
  // The mask keeps just the write bits, so equality with 0x08 also proves that writing is off in
  // SafeOp and Op.
  EXPECT_EQ(od.Find(0x1600, 1)->access & kAccessWrite, 0x08) << "mapping writable in PreOp only";
}

}  // namespace
}  // namespace ecatsim
