// Section stack, descriptor filling and chunk independence of the ENI reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "transcript.h"

using ecatmprs_test::ParseDocument;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* const kEnis[] = {"eni_master_slaves", "eni_cyclic_image"};

std::string Wrap(const std::string& config) {
  return "<EtherCATConfig><Config>" + config + "</Config></EtherCATConfig>";
}

std::string SlaveDoc(const std::string& body,
                     const std::string& attrs = R"( HotPlug="0" Segment="0" SegmentSubIndex="0")") {
  return Wrap("<Slave" + attrs + ">" + body + "</Slave>");
}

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
    ASSERT_FALSE(doc.empty()) << base;
    auto r = ParseDocument(doc);
    EXPECT_EQ(r.results.back(), 1) << name;
    EXPECT_EQ(r.internalCode, 0u);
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
  const std::string special =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EtherCATConfig>\n <Config>\n"
      "  <Slave HotPlug=\"#x1\" Segment=\"0\" SegmentSubIndex=\"0\" Physics=\"K&amp;Y\xC3\xA4\">\n"
      "   <Info><Name>M\xC3\xBC&lt;tor\xE2\x82\xAC &#x41;&#66;</Name>"
      "<PhysAddr><![CDATA[ 1001 ]]></PhysAddr></Info>\n"
      "   <Mailbox><CoE><InitCmds><InitCmd CompleteAccess=\"true\"><Comment><![CDATA[a<b>]]>"
      "&amp;c</Comment><Data>0102</Data></InitCmd></InitCmds></CoE></Mailbox>\n"
      "  </Slave>\n </Config>\n <CRC>  #x01 </CRC>\n</EtherCATConfig>\n";
  std::vector<std::string> docs = {special};
  for (const char* name : kEnis)
    docs.push_back(ReadFile(std::string(ECATMPRS_TEST_DATA) + "/" + name + ".xml"));
  for (size_t d = 0; d < docs.size(); ++d) {
    const std::string& doc = docs[d];
    const std::string whole = ParseDocument(doc).transcript;
    ASSERT_TRUE(Has(whole, ".end")) << whole;
    EXPECT_EQ(ParseDocument(doc, {1}).transcript, whole) << "1-byte chunks, doc " << d;
    EXPECT_EQ(ParseDocument(doc, {512, 1024}).transcript, whole);
    EXPECT_EQ(ParseDocument(doc, {3, 7, 2}).transcript, whole);
    // Every split point of the small document; a stride on the large ones
    // keeps the run short on the emulated target.
    size_t stride = d == 0 ? 1 : 7;
    for (size_t cut = 1; cut < doc.size(); cut += stride) {
      auto r = ParseDocument(doc, {cut, 0});
      ASSERT_EQ(r.transcript, whole) << "doc " << d << " cut at " << cut;
    }
  }
}

TEST(EcatXmlKeyCases, SlaveWithoutAttributesStillOpens) {
  auto r = ParseDocument(SlaveDoc("<Info><Name>B</Name></Info>", ""));
  EXPECT_TRUE(Has(r.transcript, "error kind=4 name=\"Slave\" value=\"\""));
  EXPECT_TRUE(Has(r.transcript, "Slave.start\n"));
  EXPECT_TRUE(Has(r.transcript, "hotPlug=0 segment=0 segmentSubIndex=0"));
  EXPECT_TRUE(Has(r.transcript, "flags=0x1\n")) << r.transcript;
}
