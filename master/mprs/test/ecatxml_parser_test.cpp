// Section stack, descriptor filling and chunk independence of the ENI reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "transcript.h"
#include "qel_test_support/test_paths.h"

using ecatmprs_test::Count;
using ecatmprs_test::ParseDocument;
using ecatmprs_test::ReadFile;
using ecatmprs_test::Wrap;

namespace {

// Base names in the test data directory. Each one needs an .xml input and a .golden transcript.
// The chunking test reads the same inputs, so a name added here is covered there too.
const char* const kEnis[] = {"eni_master_slaves", "eni_cyclic_image"};

// Puts a body inside one Slave element. The attributes are joined directly to the tag name, so a
// caller's own string has to begin with a blank, as the default does; an empty string gives a
// Slave without attributes.
std::string SlaveDoc(const std::string& body,
                     const std::string& attrs = R"( HotPlug="0" Segment="0" SegmentSubIndex="0")") {
  return Wrap("<Slave" + attrs + ">" + body + "</Slave>");
}

// Plain substring search, so the piece must carry its own delimiter. "protocolCount=32 " ends in a
// blank and "flags=0x1\n" in a line end; without them, 320 or 0x1000003 would match as well.
bool Has(const std::string& transcript, const std::string& piece) {
  return transcript.find(piece) != std::string::npos;
}

}  // namespace

// The transcripts of the hand-written ENIs were checked field by field
// against the descriptor definitions. ECATMPRS_UPDATE_GOLDEN=1 rewrites them.
TEST(EcatXmlGolden, HandWrittenEnis) {
  for (const char* name : kEnis) {
    std::string base = std::string(ECATMPRS_TEST_DATA) + "/" + name;
    std::string doc = ReadFile(base + ".xml");
    // Stops before update mode could replace the golden file with the transcript of an empty read.
    ASSERT_FALSE(doc.empty()) << base;
    auto r = ParseDocument(doc);
    // This check and the next don't stop the loop, so update mode writes the file even when they
    // fail. Look at the test result before keeping rewritten goldens.
    EXPECT_EQ(r.results.back(), 1) << name;
    EXPECT_EQ(r.internalCode, 0u);
    // Only the presence of the variable counts, so setting it to 0 also turns on rewriting. Binary
    // mode keeps the line ends as the transcript has them, and the comparison below is skipped for
    // that document.
    if (std::getenv("ECATMPRS_UPDATE_GOLDEN")) {
      std::ofstream(base + ".golden", std::ios::binary) << r.transcript;
      continue;
    }
    EXPECT_EQ(r.transcript, ReadFile(base + ".golden")) << name;
  }
}

// The loader and the plug-ins feed different chunk sizes; every cut must give
// the same transcript, including cuts inside UTF-8 sequences, CDATA, entity
// references and attribute values.
TEST(EcatXmlChunking, EverySplitPointGivesTheSameTranscript) {
  // Packs into a short text the constructs whose bytes belong together: two-byte characters (C3
  // A4), a three-byte one (E2 82 AC), named and numeric references, and CDATA with blanks inside.
  // The Comment value mixes CDATA with a reference, so it arrives in several pieces even when
  // nothing is cut.
  const std::string special =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EtherCATConfig>\n <Config>\n"
      "  <Slave HotPlug=\"#x1\" Segment=\"0\" SegmentSubIndex=\"0\" Physics=\"K&amp;Y\xC3\xA4\">\n"
      "   <Info><Name>M\xC3\xBC&lt;tor\xE2\x82\xAC &#x41;&#66;</Name>"
      "<PhysAddr><![CDATA[ 1001 ]]></PhysAddr></Info>\n"
      "   <Mailbox><CoE><InitCmds><InitCmd CompleteAccess=\"true\"><Comment><![CDATA[a<b>]]>"
      "&amp;c</Comment><Data>0102</Data></InitCmd></InitCmds></CoE></Mailbox>\n"
      "  </Slave>\n </Config>\n <CRC>  #x01 </CRC>\n</EtherCATConfig>\n";
  // Reports carry line and column; they too must not depend on the cuts.
  const std::string reports =
      "<EtherCATConfig>\n<Config>\n<Slave Segment=\"1\">\n<Info><PhysAddr>x1</PhysAddr>"
      "<Identification><Ado>1</Ado></Identification></Info>\n<Odd a=\"b\">t&#xE9;xt</Odd>\n"
      "<InitCmds><InitCmd><Addr>1</Addr>\n<Adp>2</Adp><Foo>3</Foo></InitCmd></InitCmds>"
      "</Slave>\n<Users><User><Password>pw</Password><Bad>1</Bad></User></Users>\n"
      "</Config>\n</EtherCATConfig>";
  // The order matters below: index 1 is taken to be the reports document, and indexes under 2 are
  // the ones tried at each offset. Append new documents after these two.
  std::vector<std::string> docs = {special, reports};
  for (const char* name : kEnis)
    docs.push_back(ReadFile(std::string(ECATMPRS_TEST_DATA) + "/" + name + ".xml"));
  for (size_t d = 0; d < docs.size(); ++d) {
    const std::string& doc = docs[d];
    // The parse with the default chunks is the reference that the other runs are compared with.
    const std::string whole = ParseDocument(doc).transcript;
    // Without this, a reader that produced nothing at all would pass, since empty transcripts are
    // equal too.
    ASSERT_TRUE(Has(whole, ".end")) << whole;
    if (d == 1) {
      // Fixes the number of reports, so the comparison of their lines and columns can't pass
      // because they went missing.
      ASSERT_EQ(Count(whole, "error kind="), 7u) << whole;
    }
    // The smallest chunks put a boundary between any two bytes in one run. The next two runs mix
    // sizes, so the boundaries fall at irregular places.
    EXPECT_EQ(ParseDocument(doc, {1}).transcript, whole) << "1-byte chunks, doc " << d;
    EXPECT_EQ(ParseDocument(doc, {512, 1024}).transcript, whole);
    EXPECT_EQ(ParseDocument(doc, {3, 7, 2}).transcript, whole);
    // Every split point of the small document; a stride on the large ones
    // keeps the run short on the emulated target.
    size_t stride = d < 2 ? 1 : 7;
    // Starts at 1 and stops before the size, so both parts hold at least one byte. With the stride
    // of 7 the cuts are 1, 8, 15 and so on.
    for (size_t cut = 1; cut < doc.size(); cut += stride) {
      auto r = ParseDocument(doc, {cut, 0});
      // Fatal, so the first bad cut ends the test with its offset instead of printing a long
      // transcript for each later one.
      ASSERT_EQ(r.transcript, whole) << "doc " << d << " cut at " << cut;
    }
  }
}

// Missing attributes are reported once under the element's name with an empty value, yet the
// section opens and its children are still read. A caller therefore gets a descriptor whose
// attribute fields are 0.
TEST(EcatXmlKeyCases, SlaveWithoutAttributesStillOpens) {
  auto r = ParseDocument(SlaveDoc("<Info><Name>B</Name></Info>", ""));
  EXPECT_TRUE(Has(r.transcript, "error kind=4 name=\"Slave\" value=\"\""));
  EXPECT_TRUE(Has(r.transcript, "Slave.start\n"));
  EXPECT_TRUE(Has(r.transcript, "hotPlug=0 segment=0 segmentSubIndex=0"));
  // Only the name's bit is set. A Slave with all three attributes also has 0x1000000, as the table
  // below shows, so the flags tell a real 0 from an absent attribute.
  EXPECT_TRUE(Has(r.transcript, "flags=0x1\n")) << r.transcript;
}

// A document with the transcript pieces it must and must not produce. The expected pieces are
// searched one after another, so they have to be listed in the order in which the reader emits
// them.
struct KeyCase {
  const char* what;
  std::string doc;
  std::vector<std::string> expected;  // pieces of the transcript, in order
  std::vector<std::string> absent;
};

TEST(EcatXmlKeyCases, TranscriptShowsEachRule) {
  const std::string slaveOpen = R"(<Slave HotPlug="0" Segment="0" SegmentSubIndex="0">)";
  // Leaves Identification and Info open, so that a case can add its own Ado and close both. Name
  // and PhysAddr account for the low two flag bits.
  const std::string info =
      "<Info><Name>A</Name><PhysAddr>1001</PhysAddr><Identification Value=\"1\">";
  // This Slave has no attributes, so each document built from it also contains a kind=4 report.
  // Such a case can't list plain "error" as absent; it has to name a kind.
  const std::string initCmd = "<Slave><InitCmds><InitCmd>";
  const std::string initEnd = "</InitCmd></InitCmds></Slave>";
  // In these reports kind=2 goes with an element that conflicts with an earlier one or overfills a
  // fixed array, kind=3 with a path that isn't accepted there, kind=4 with missing attributes and
  // kind=5 with a value that doesn't convert. The first value wins: Data "0102" followed by
  // DataLength 4 keeps length 2. The limit for Data is 1486 bytes, so 2972 digits pass and 2974,
  // one byte more, are refused.
  const KeyCase cases[] = {
      {"slave with hot-plug attributes and #x address",
       SlaveDoc("<Info><Name>A</Name><PhysAddr>#x3E9</PhysAddr></Info>"),
       {"Slave.start\n", "Slave.end name=\"A\" physAddr=1001", "flags=0x1000003\n"},
       {"error"}},
      {"one of the three slave attributes missing",
       Wrap(R"(<Slave HotPlug="1" Segment="2" Alias="5"><Info><Name>A</Name></Info></Slave>)"),
       {"error kind=4 name=\"Slave\"", "Slave.start", "hotPlug=0 segment=0", "alias=5",
        "flags=0x2000001\n"},
       {}},
      {"bad slave attribute ends the attribute scan",
       Wrap(R"(<Slave HotPlug="x" Segment="0" SegmentSubIndex="0" Alias="3"></Slave>)"),
       {"error kind=5 name=\"HotPlug\" value=\"x\"", "error kind=4 name=\"Slave\"",
        "alias=0", "flags=0x0\n"},
       {}},
      {"Data after DataLength keeps the length",
       Wrap(initCmd + "<DataLength>4</DataLength><Data>0102</Data>" + initEnd),
       {"error kind=2 name=\"Data\" value=\"0102\"", "dataLength=4 data=null", "flags=0x400\n"},
       {}},
      {"DataLength after Data keeps the data",
       Wrap(initCmd + "<Data>0102</Data><DataLength>4</DataLength>" + initEnd),
       {"error kind=2 name=\"DataLength\"", "dataLength=2 data=[0102]", "flags=0x200\n"},
       {}},
      {"Addr after Adp, Ado after Addr",
       Wrap(initCmd + "<Adp>5</Adp><Addr>#x10000</Addr>" + initEnd + "<Cyclic><Frame><Cmd>" +
            "<Addr>7</Addr><Ado>1</Ado></Cmd></Frame></Cyclic>"),
       {"error kind=2 name=\"Addr\"", "addr=0x5 adp=5 ado=0", "flags=0x80\n",
        "error kind=2 name=\"Ado\"", "addr=0x7", "flags=0x20 "},
       {}},
      {"17th transition",
       Wrap(initCmd + [] {
         std::string t;
         // Even turns give "IP" and odd ones "OS". The refused 17th entry is i = 16, hence the
         // "IP" in the expected report, while the count stays at 16.
         for (int i = 0; i < 17; ++i) t += "<Transition>" + std::string(i % 2 ? "OS" : "IP") + "</Transition>";
         return t;
       }() + initEnd),
       {"error kind=2 name=\"Transition\" value=\"IP\"", "transitionCount=16 "},
       {}},
      {"unknown init-command path, init state in a cyclic command",
       Wrap(initCmd + "<Foo>1</Foo>" + initEnd +
            "<Cyclic><Frame><Cmd><State>INIT</State></Cmd></Frame></Cyclic>"),
       {"error kind=3 name=\"Foo\" value=\"1\"", "error kind=5 name=\"State\" value=\"INIT\"",
        "states=[] stateCount=0"},
       {}},
      {"5th cyclic state",
       Wrap("<Cyclic><Frame><Cmd><State>OP</State><State>OP</State><State>OP</State>"
            "<State>OP</State><State>SAFEOP</State></Cmd></Frame></Cyclic>"),
       {"error kind=2 name=\"State\" value=\"SAFEOP\"", "states=[8 8 8 8] stateCount=4"},
       {}},
      {"33rd mailbox protocol",
       SlaveDoc("<Mailbox>" + [] {
         std::string t;
         // One more than the 32 that are kept. The extra one is reported with kind=1 and the count
         // stays at 32.
         for (int i = 0; i < 33; ++i) t += "<Protocol>CoE</Protocol>";
         return t;
       }() + "</Mailbox>"),
       {"error kind=1 name=\"Protocol\" value=\"CoE\"", "protocolCount=32 "},
       {}},
      {"Ado without identification value",
       SlaveDoc("<Info><Identification><Ado>4</Ado></Identification></Info>"),
       {"error kind=4 name=\"Identification\"", "error kind=3 name=\"Ado\" value=\"4\"",
        "identAdo=0", "flags=0x1000000\n"},
       {}},
      {"bad Ado clears the identification",
       SlaveDoc(info + "<Ado>zz</Ado></Identification></Info>"),
       {"error kind=5 name=\"Ado\" value=\"zz\"", "identValue=1 identAdo=0",
        "flags=0x1000003\n"},
       {}},
      {"repeated once-only slave path",
       SlaveDoc("<Info><Name>A</Name><Name>B</Name></Info><DC><CycleTime0>1</CycleTime0>"
                "<CycleTime0>2</CycleTime0></DC>"),
       {"error kind=3 name=\"Name\" value=\"B\"", "error kind=3 name=\"DC/CycleTime0\"",
        "name=\"A\"", "dcCycle0=1 "},
       {}},
      {"DC with own text sets its bit",
       SlaveDoc("<DC>1</DC>"),
       {"flags=0x1080000\n"},
       {}},
      {"PDO without Sm",
       SlaveDoc("<ProcessData><TxPdo><Index>#x1A00</Index></TxPdo></ProcessData>"),
       {"RxTxPdo.start rx=0", "sm=0xFFFFFFFF"},
       {"error"}},
      {"bad PDO attribute stops the scan",
       SlaveDoc(R"(<ProcessData><RxPdo Sm="-1" Su="3"></RxPdo></ProcessData>)"),
       {"error kind=5 name=\"Sm\" value=\"-1\"", "sm=0xFFFFFFFF su=0"},
       {}},
      {"mapping variable without BitOffs",
       Wrap("<ProcessImage><Inputs><Variable><Name>v</Name><MappingOutputs>"
            "<Variable BitSize=\"8\"/><Variable BitSize=\"8\" BitOffs=\"x\"/>"
            "</MappingOutputs></Variable></Inputs></ProcessImage>"),
       {"error kind=4 name=\"Variable\" value=\"\"", "error kind=5 name=\"BitOffs\" value=\"x\"",
        "mappingCount=0"},
       {}},
      {"user with password",
       Wrap("<Users><User><Password>pw</Password></User></Users>"),
       {"User.end name=null roles=0 password=\"pw\" flags=0x3\n"},
       {}},
      {"master EtherType",
       Wrap("<Master><Info><EtherType>a488</EtherType></Info></Master>"),
       {"etherType=0xA488", "flags=0x8\n"},
       {}},
      {"unknown master path",
       Wrap("<Master><Foo><Bar>1</Bar></Foo></Master>"),
       {"error kind=3 name=\"Foo/Bar\" value=\"1\""},
       {}},
      {"Sm4 and an unknown Sm type",
       SlaveDoc("<ProcessData><Sm4><Type>Inputs</Type></Sm4><Sm1><Type>In</Type></Sm1>"
                "</ProcessData>"),
       {"error kind=5 name=\"Type\" value=\"In\"", "Sm.end sm=1"},
       {"sm=4"}},
      {"CycleTime under Cyclic is two levels; bad value",
       Wrap("<Cyclic><CycleTime>x</CycleTime></Cyclic><Cyclic><CycleTime>250</CycleTime>"
            "</Cyclic>"),
       {"error kind=5 name=\"CycleTime\" value=\"x\"", "Cyclic.end cycleTime=0 flags=0x0",
        "Cyclic.end cycleTime=250 flags=0x100000"},
       {}},
      {"whitespace between structural elements and CRC",
       "<EtherCATConfig> <Config>\n<Slave/></Config><CRC>\n 12 </CRC><Other>1</Other>"
       "</EtherCATConfig>",
       {"chardata \" \\x0A\"", "crc \"12 \""},
       {"Other"}},
      {"unrecognised elements get the callbacks",
       Wrap("<Mystery a=\"1\"><Inner/>text</Mystery>"),
       {"unknown.start name=\"Mystery\" attrs=[a=\"1\"] at=1:24",
        "unknown.start name=\"Inner\"", "unknown.end name=\"Inner\"", "chardata \"text\"",
        "unknown.end name=\"Mystery\""},
       {}},
      {"element 32 levels deep",
       [] {
         // Three elements are open already, so the generated names begin at L4 and L32 really lies
         // at level 32.
         std::string open = "<EtherCATConfig><Config><Master>", close = "</Master></Config></EtherCATConfig>";
         for (int i = 4; i <= 32; ++i) {
           open += "<L" + std::to_string(i) + ">";
           // Each end tag goes in front of the earlier ones, which closes the elements in reverse
           // order of opening.
           close = "</L" + std::to_string(i) + ">" + close;
         }
         // The deepest element is the one expected to get the callbacks for unrecognised elements;
         // its parent L31 must not show up in the transcript.
         return open + "1" + close;
       }(),
       {"unknown.start name=\"L32\"", "unknown.end name=\"L32\""},
       {"L31\""}},
      {"hex data limits",
       Wrap(initCmd + "<Data>" + std::string(2972, 'a') + "</Data>" + initEnd + initCmd +
            "<Data>" + std::string(2974, 'a') + "</Data>" + initEnd + initCmd +
            "<Data>abc</Data>" + initEnd),
       {"dataLength=1486 data=[AAAA", "error kind=5 name=\"Data\"", "error kind=5 name=\"Data\" value=\"abc\""},
       {}},
      {"blanks around hex data in CDATA",
       Wrap(initCmd + "<Data><![CDATA[ \t" + std::string(2972, 'b') + " \n]]></Data>" + initEnd),
       {"dataLength=1486 data=[BBBB"},
       {"error kind=5"}},
  };
  for (const KeyCase& c : cases) {
    auto r = ParseDocument(c.doc);
    // Position just after the last piece found. Searching from here is what makes the list an
    // ordered one, and lets the same text be expected twice.
    size_t pos = 0;
    for (const std::string& piece : c.expected) {
      size_t at = r.transcript.find(piece, pos);
      EXPECT_NE(at, std::string::npos) << c.what << ": missing or out of order: " << piece
                                       << "\n" << r.transcript.substr(0, 4000);
      // A missing piece leaves the position where it was, so the later ones are still checked and
      // one gap doesn't cause a row of failures.
      if (at != std::string::npos) pos = at + piece.size();
    }
    // Unlike the expected pieces, these are searched in the whole transcript.
    for (const std::string& piece : c.absent)
      EXPECT_FALSE(Has(r.transcript, piece)) << c.what << ": unexpected " << piece;
  }
}

TEST(EcatXmlKeyCases, CutInsideSlaveReportsThenClosesOnFree) {
  std::string doc = SlaveDoc("<Info><Name>A</Name><PhysAddr>1001</PhysAddr></Info>");
  // The tag has 10 characters, so adding 12 keeps the first two digits of 1001.
  doc = doc.substr(0, doc.find("<PhysAddr>") + 12);  // "...<PhysAddr>10"
  // Without a final call Expat sees no error in a document that just stops. The report and the end
  // callback come when the parser is freed.
  auto r = ParseDocument(doc, {}, /*finalCall=*/false);
  const std::string& t = r.transcript;
  size_t report = t.find("error kind=2 name=\"XML contains unclosed tags!\" value=\"\"");
  // The address is 0, not 10: a value whose end tag never came must not be stored. The name was
  // complete and is kept.
  size_t end = t.find("Slave.end name=\"A\" physAddr=0 ");
  // Both positions must exist before they are compared, because npos is the largest size_t and
  // would spoil the order check.
  ASSERT_NE(report, std::string::npos) << t;
  ASSERT_NE(end, std::string::npos) << t;
  // The report has to come first, so that whoever handles the end of the section already knows it
  // is incomplete.
  EXPECT_LT(report, end);
  // The final call makes the truncation visible to the loader.
  auto f = ParseDocument(doc, {}, /*finalCall=*/true);
  // With the final call the same text fails in the last parse call, and the error code is set.
  EXPECT_EQ(f.results.back(), 0);
  EXPECT_NE(f.errorCode, 0);
}
