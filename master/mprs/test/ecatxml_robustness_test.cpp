// Bad input, huge input and failing allocations: the reader reports clearly
// and never crashes, leaks or keeps secrets in released memory.
#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ecat_test_alloc.h"
#include "ecatmprs/ecatxml.h"
#include "eni_generator.h"
#include "transcript.h"
#include "qel_test_support/test_paths.h"

using ecatmprs_test::Count;
using ecatmprs_test::ParseDocument;
using ecatmprs_test::ReadFile;
using ecatmprs_test::Wrap;
using ecatmprs_test::ParseResult;

namespace {

// Substring test over a whole transcript; pieces that end in a number need a trailing delimiter to
// match exactly.
bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Every test ends with nothing held by the reader.
class EcatXmlRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count before the test is the baseline, so memory held by something outside the test
    // isn't blamed on it.
    live_ = EcatTestAllocLive();
    EcatTestAllocReset();
  }
  void TearDown() override {
    // Tests may leave a failure armed when they return. Call numbers start at 1, so 0 disarms it
    // before the next test allocates.
    EcatTestAllocFailAt(0);
    // Runs after each test of the fixture, including one that a fatal assertion ended early.
    EXPECT_EQ(EcatTestAllocLive(), live_) << "memory left behind";
  }
  // Bytes or blocks in use when the test began. Tests that check for leftovers within a loop, or
  // measure a peak, compare with it too.
  size_t live_ = 0;
};

}  // namespace

// A null parser gives defined answers: 0 from parsing and for the level, -1 from the error and
// position getters, and no effect from freeing.
TEST_F(EcatXmlRobustness, NullParserAndArguments) {
  EXPECT_EQ(EcatXmlParse(nullptr, "<a/>", 4, 1), 0);
  EXPECT_EQ(EcatXmlGetErrorCode(nullptr), -1);
  EXPECT_EQ(EcatXmlGetCurrentLineNumber(nullptr), -1);
  EXPECT_EQ(EcatXmlGetCurrentColumnNumber(nullptr), -1);
  EXPECT_EQ(EcatXmlParserGetLevel(nullptr), 0u);
  EcatXmlParserFree(nullptr);
  EcatXmlParser* p = EcatXmlParserCreate(nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(EcatXmlParse(p, nullptr, 5, 0), 0);  // null text with a length
  EXPECT_EQ(EcatXmlGetErrorCode(p), XML_ERROR_INVALID_ARGUMENT);
  EcatXmlParserFree(p);
  // A new parser, so the negative length isn't judged in the state left by the previous error.
  p = EcatXmlParserCreate(nullptr);
  EXPECT_EQ(EcatXmlParse(p, "<a>", -1, 0), 0);  // a failed read's negative count
  int dummy = 0;
  EcatXmlSetUserData(p, &dummy);
  EXPECT_EQ(EcatXmlGetUserData(p), &dummy);
  // The internal code is kept apart from Expat's error code. It can be set directly, is read
  // together with a position, and is cleared by the reset below.
  EcatXmlSetErrorCodeInternal(p, 0x8001);
  uint32_t code = 0;
  long line = 0, column = 0;
  EcatXmlGetErrorCodeInternal(p, &code, &line, &column);
  EXPECT_EQ(code, 0x8001u);
  EcatXmlResetErrorCodeInternal(p);
  EcatXmlGetErrorCodeInternal(p, &code, &line, &column);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(line, 0);
  EcatXmlParserFree(p);
}

TEST_F(EcatXmlRobustness, MalformedXmlGivesExpatsError) {
  struct Bad {
    const char* what;
    std::string doc;
    int code;
  };
  // Leaves three elements open, so each case that starts with it reaches level 3 or more and must
  // close a Slave when the parser is freed.
  const std::string slave = R"(<EtherCATConfig><Config><Slave HotPlug="0" Segment="0" SegmentSubIndex="0">)";
  // The NUL case passes its length because a C string would end at the zero byte: 6 characters of
  // start tag, the NUL and 7 of end tag make 14. The last two cases open no section.
  const Bad cases[] = {
      {"mismatched tag", slave + "<Info></Slave>", XML_ERROR_TAG_MISMATCH},
      {"invalid tag", slave + "<1nfo/>", XML_ERROR_INVALID_TOKEN},
      {"bad UTF-8", slave + "<Info><Name>\xC3\x28</Name>", XML_ERROR_INVALID_TOKEN},
      {"NUL", slave + std::string("<Info>\0</Info>", 14), XML_ERROR_INVALID_TOKEN},
      {"undefined entity", slave + "<Info><Name>&nope;</Name>", XML_ERROR_UNDEFINED_ENTITY},
      {"text after the root", "<EtherCATConfig/>junk", XML_ERROR_JUNK_AFTER_DOC_ELEMENT},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"X-NONE\"?><EtherCATConfig/>",
       XML_ERROR_UNKNOWN_ENCODING},
  };
  for (const Bad& c : cases) {
    EcatXmlParser* p = EcatXmlParserCreate(nullptr);
    ASSERT_NE(p, nullptr);
    // Must still exist when the parser is freed, since the closing callbacks write into it.
    ecatmprs_test::Transcript t;
    t.Attach(p);
    // Not marked as final, so the code must come from the bad content itself and not from the
    // missing end tags.
    EXPECT_EQ(EcatXmlParse(p, c.doc.data(), static_cast<int>(c.doc.size()), 0), 0) << c.what;
    EXPECT_EQ(EcatXmlGetErrorCode(p), c.code) << c.what;
    EXPECT_STRNE(EcatXmlGetErrorString(EcatXmlGetErrorCode(p)), "") << c.what;
    EXPECT_EQ(EcatXmlGetCurrentLineNumber(p), 1) << c.what;
    EXPECT_GT(EcatXmlGetCurrentColumnNumber(p), 0) << c.what;
    // Read before the free, because the parser can't be asked afterwards.
    bool slaveOpen = EcatXmlParserGetLevel(p) >= 3;
    EcatXmlParserFree(p);
    // Sections opened before the error still close.
    if (slaveOpen) {
      EXPECT_TRUE(Has(t.Text(), "XML contains unclosed tags!")) << c.what;
      EXPECT_TRUE(Has(t.Text(), "Slave.end")) << c.what;
    }
  }
}

TEST_F(EcatXmlRobustness, TruncatedAtEveryOffset) {
  const std::string doc = ReadFile(std::string(ECATMPRS_TEST_DATA) + "/eni_cyclic_image.xml");
  ASSERT_FALSE(doc.empty());
  // The full document sets the upper limit for end callbacks at any cut.
  const size_t ends = Count(ParseDocument(doc).transcript, ".end");
  // Cuts behind the last '>' would only drop trailing blanks and leave a complete document, which
  // is why the loop stops before this offset.
  const size_t rootEnd = doc.rfind('>') + 1;
  // Begins at 0, so an empty document is covered as well.
  for (size_t cut = 0; cut < rootEnd; ++cut) {
    std::string part = doc.substr(0, cut);
    ParseResult open = ParseDocument(part, {}, /*finalCall=*/false);
    // The assertion that follows is the pairing rule rearranged: MappingOutputs lines are taken
    // out of both counts, and the remaining starts and ends must be equal.
    ASSERT_LE(Count(open.transcript, ".end"), ends) << cut;
    // Whatever was opened is closed: start and end callbacks pair up.
    ASSERT_EQ(Count(open.transcript, ".start"), Count(open.transcript, ".end") -
                                                    Count(open.transcript, "MappingOutputs.end") +
                                                    Count(open.transcript, "MappingOutputs.start"))
        << cut;
    // The final call reports the truncation to the loader.
    ParseResult closed = ParseDocument(part, {}, /*finalCall=*/true);
    ASSERT_EQ(closed.results.back(), 0) << cut;
    ASSERT_NE(closed.errorCode, 0) << cut;
  }
}

TEST_F(EcatXmlRobustness, BillionLaughsStopsInBoundedMemory) {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE EtherCATConfig [<!ENTITY l0 \"lol\">";
  // Each entity refers ten times to the one before, so l9 stands for a billion copies of "lol", or
  // 3,000,000,000 characters, from a document of well under 1 KB.
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) doc += "&l" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  doc += "]><EtherCATConfig><Config><Master><Info><Name>&l9;</Name></Info></Master></Config>"
         "</EtherCATConfig>";
  ParseResult r = ParseDocument(doc);
  // The very first parse call has to fail; the limit must not wait for a later chunk or the final
  // call.
  EXPECT_EQ(r.results.front(), 0);
  EXPECT_EQ(r.errorCode, XML_ERROR_AMPLIFICATION_LIMIT_BREACH);
  // The bound is 64 MiB, far below the expanded size.
  EXPECT_LT(EcatTestAllocPeak(), 64u << 20);
}

TEST_F(EcatXmlRobustness, ExternalEntitiesAreNeverRead) {
  const std::string doc =
      "<?xml version=\"1.0\"?><!DOCTYPE EtherCATConfig [<!ENTITY ext SYSTEM "
      "\"file:///etc/passwd\">]><EtherCATConfig><Config><Master><Info><Name>x&ext;y</Name>"
      "</Info></Master></Config></EtherCATConfig>";
  ParseResult r = ParseDocument(doc);
  EXPECT_FALSE(Has(r.transcript, "root:"));
  // The reference is skipped and the parse goes on, so the text on both sides is joined into one
  // value.
  EXPECT_TRUE(Has(r.transcript, "name=\"xy\"")) << r.transcript;
}

TEST_F(EcatXmlRobustness, HugeValuesAndNames) {
  {
    // 10 MiB of name fed in 8192-byte chunks, so the value is put together from many pieces.
    const std::string big(10u << 20, 'n');
    ParseResult r = ParseDocument(Wrap("<Master><Info><Name>" + big + "</Name></Info></Master>"),
                                  {8192});
    EXPECT_TRUE(Has(r.transcript, "name=\"" + big + "\"")) << r.transcript.substr(0, 200);
    // Allows less than three times the value, 31,457,280 bytes. The peak counts from the reset in
    // SetUp, so a block placed before this one would need its own reset here.
    EXPECT_LT(EcatTestAllocPeak(), 3 * big.size());
  }
  {
    std::string hex;
    // 524,288 digit pairs become as many bytes. This element isn't bound by the 1486-byte limit of
    // an init command's Data.
    for (int i = 0; i < (1 << 19); ++i) hex += "a5";
    ParseResult r = ParseDocument(Wrap(R"(<Slave HotPlug="0" Segment="0" SegmentSubIndex="0">)"
                                       "<ExternalDriverData>" + hex + "</ExternalDriverData></Slave>"),
                                  {8192});
    EXPECT_TRUE(Has(r.transcript, "extDataLength=524288 extData=[A5A5")) << r.transcript.substr(0, 300);
  }
  {
    // Thirty digits don't fit the field, so it is reported as a bad value and stays 0.
    ParseResult r = ParseDocument(
        Wrap("<Master><MaxFrameSize>123456789012345678901234567890</MaxFrameSize></Master>"));
    EXPECT_TRUE(Has(r.transcript, "error kind=5 name=\"MaxFrameSize\"")) << r.transcript;
    EXPECT_TRUE(Has(r.transcript, "maxFrameSize=0 "));
  }
  {
    // The long name is used in two places. Inside Master it is part of a parameter path and gives
    // a kind=3 report; directly under Config it reaches the callbacks for unrecognised elements.
    // It also serves as an attribute name.
    const std::string name(100000, 'E');
    ParseResult r = ParseDocument(Wrap("<Master><" + name + " " + name + "=\"1\">1</" + name +
                                       "></Master><" + name + "/>"));
    EXPECT_EQ(r.results.back(), 1);
    EXPECT_TRUE(Has(r.transcript, "error kind=3 name=\"EEEE")) << r.transcript.substr(0, 200);
    EXPECT_TRUE(Has(r.transcript, "unknown.start name=\"EEEE"));
  }
}

TEST_F(EcatXmlRobustness, OverlongPathIsRefusedWithItsChildren) {
  std::string name(200, 'a');
  // "aaa.../bbb..." would be 200 + 1 + 60 characters.
  ParseResult r = ParseDocument(Wrap("<Master><" + name + "><" + std::string(60, 'b') +
                                     "><Info>1</Info></" + std::string(60, 'b') + "></" + name +
                                     "><MaxFrameSize>9</MaxFrameSize></Master>"));
  // Info inside the refused element has text too, but gives no report of its own: the whole
  // subtree counts as one refusal.
  EXPECT_EQ(Count(r.transcript, "error kind=3"), 1u) << r.transcript;
  EXPECT_TRUE(Has(r.transcript, "error kind=3 name=\"bbbb"));
  EXPECT_FALSE(Has(r.transcript, "Info"));
  // The path must be shortened again when the refused elements close, or this later sibling would
  // not be recognised.
  EXPECT_TRUE(Has(r.transcript, "maxFrameSize=9 ")) << r.transcript;
  // A path of exactly 255 characters is still taken.
  std::string p1(127, 'c'), p2(127, 'd');
  // 127 + 1 + 127 characters with the separator make 255. The path is unknown, but its report
  // carries the full name and value, which shows that it was neither cut nor refused for length.
  r = ParseDocument(Wrap("<Master><" + p1 + "><" + p2 + ">1</" + p2 + "></" + p1 + "></Master>"));
  EXPECT_TRUE(Has(r.transcript, "error kind=3 name=\"" + p1 + "/" + p2 + "\" value=\"1\""))
      << r.transcript;
}

TEST_F(EcatXmlRobustness, DeepNestingWithoutRecursion) {
  // Deep enough that a function calling itself once per level could exhaust the stack, while
  // opening and closing tags stay under 1 MB together.
  const int depth = 100000;
  std::string open, close;
  open.reserve(depth * 3);
  for (int i = 0; i < depth; ++i) open += "<d>";
  for (int i = 0; i < depth; ++i) close += "</d>";
  // Under "Config" nothing is a parameter, so every level is unrecognised.
  ParseResult r = ParseDocument("<EtherCATConfig><Config>" + open + close + "</Config></EtherCATConfig>");
  EXPECT_EQ(r.results.back(), 1);
  EXPECT_EQ(Count(r.transcript, "unknown.start name=\"d\""), static_cast<size_t>(depth));
  EXPECT_EQ(Count(r.transcript, "unknown.end name=\"d\""), static_cast<size_t>(depth));
  // Cut short: the free closes every level, without names.
  r = ParseDocument("<EtherCATConfig><Config>" + open, {}, /*finalCall=*/false);
  // The end tags never arrived, so there are no names to pass on, but the number of end callbacks
  // still equals the number of opened levels.
  EXPECT_EQ(Count(r.transcript, "unknown.end name=\"\""), static_cast<size_t>(depth));
}

TEST_F(EcatXmlRobustness, NoCountWraps) {
  // One more than a 16-bit count can hold. A count that wrapped would show 0 instead of 65535.
  const int n = 65536;
  std::string excludes, pdos, owners, mappings, entries;
  for (int i = 0; i < n; ++i) {
    excludes += "<Exclude>1</Exclude>";
    pdos += "<Pdo>2</Pdo>";
    owners += "<OwnerPhysAddr>3</OwnerPhysAddr>";
    // Both attributes are needed, since an entry without BitOffs is refused for another reason and
    // would never fill the list.
    mappings += "<Variable BitSize=\"1\" BitOffs=\"2\"/>";
    entries += "<Entry/>";
  }
  ParseResult r = ParseDocument(
      Wrap("<Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\"><ProcessData><Sm2>" + pdos +
           "</Sm2><RxPdo>" + excludes + entries +
           "</RxPdo></ProcessData></Slave><Cyclic><Frame><Cmd>" + owners +
           "</Cmd></Frame></Cyclic><ProcessImage><Inputs><Variable><MappingOutputs>" + mappings +
           "</MappingOutputs></Variable></Inputs></ProcessImage>"),
      {65536});
  const std::string& t = r.transcript;
  // Exactly one report for each list: the 65,536th entry is refused and the earlier 65,535 are
  // kept.
  EXPECT_EQ(Count(t, "error kind=1 name=\"Pdo\""), 1u);
  EXPECT_EQ(Count(t, "error kind=1 name=\"Exclude\""), 1u);
  EXPECT_EQ(Count(t, "error kind=1 name=\"Entry\""), 1u);
  EXPECT_EQ(Count(t, "error kind=1 name=\"OwnerPhysAddr\""), 1u);
  EXPECT_EQ(Count(t, "error kind=1 name=\"Variable\""), 1u);
  EXPECT_TRUE(Has(t, "pdoCount=65535 "));
  EXPECT_TRUE(Has(t, "excludeCount=65535 entryCount=65535 "));
  EXPECT_TRUE(Has(t, "ownerCount=65535 "));
  EXPECT_TRUE(Has(t, "mappingCount=65535 "));
}

// Injects a failure at every allocation of a document in turn.
TEST_F(EcatXmlRobustness, AllocationFailureAtEachCall) {
  const std::string docs[] = {
      Wrap("<Master><Info><Name>Main</Name></Info></Master>"
           "<Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\"><ProcessData><RxPdo>"
           "<Exclude>1</Exclude><Entry><Name>e</Name></Entry></RxPdo></ProcessData></Slave>"
           "<ProcessImage><Inputs><Variable><Name>v</Name></Variable></Inputs></ProcessImage>"),
      ReadFile(std::string(ECATMPRS_TEST_DATA) + "/eni_master_slaves.xml"),
  };
  for (const std::string& doc : docs) {
    EcatTestAllocReset();
    const std::string clean = ParseDocument(doc).transcript;
    // The clean run gives the number of allocations, which is also the number of places where a
    // failure can be injected.
    const unsigned long calls = EcatTestAllocCalls();
    ASSERT_GT(calls, 3u);
    // Records which kinds of failure the loop really reached. Without these flags it could pass by
    // never hitting the interesting calls.
    bool sawCopy = false, sawList = false, sawValue = false, sawCreate = false;
    for (unsigned long n = 1; n <= calls; ++n) {
      // The reset comes before arming, so that call n is counted from the start of this parse.
      EcatTestAllocReset();
      EcatTestAllocFailAt(n);
      ParseResult r = ParseDocument(doc);
      // Checked on each turn, because the check in TearDown couldn't say which failing call left
      // memory behind.
      ASSERT_EQ(EcatTestAllocLive(), live_) << "leak with failure at call " << n;
      // -1 is the code for a null parser: creating it failed, so there is no transcript to judge.
      if (r.errorCode == -1) {
        sawCreate = true;
        continue;
      }
      if (Has(r.transcript, "error kind=1 name=\"Info/Name\" value=\"Main\"")) sawCopy = true;
      // 32769 is 0x8001 in decimal. Here it marks a list that could not grow, while kind=1 above
      // marks a value that could not be copied.
      if (Has(r.transcript, "error kind=32769 name=\"Exclude\"")) sawList = true;
      if (r.internalCode == 0x8001 && Has(r.transcript, "error kind=1 ")) sawValue = true;
      // A failure that changed the outcome is visible: a report, the
      // internal record or expat's error.
      if (r.transcript != clean) {
        // The outcome may differ from the clean run only if at least one of these signs is
        // present; an identical transcript needs none.
        bool visible = Has(r.transcript, "error kind=1 ") ||
                       Has(r.transcript, "error kind=32769 ") || r.internalCode == 0x8001 ||
                       r.errorCode != XML_ERROR_NONE;
        EXPECT_TRUE(visible) << "silent change with failure at call " << n;
      }
    }
    EXPECT_TRUE(sawCreate);
    // The searches above name "Main" and "Exclude", which the first document was written to
    // contain. Comparing addresses works because the loop variable is a reference to the array
    // element.
    if (&doc == &docs[0]) {
      EXPECT_TRUE(sawCopy);
      EXPECT_TRUE(sawList);
      EXPECT_TRUE(sawValue);
    }
    EXPECT_FALSE(clean.empty());
  }
}

TEST_F(EcatXmlRobustness, PasswordsAreNotReportedAndAreWiped) {
  // Reports about a password never carry its text.
  ParseResult r = ParseDocument(Wrap("<Master><Password>hunter2</Password></Master>"));
  // The element isn't accepted under Master, so it is reported by name, but with an empty value
  // where other reports show the text.
  EXPECT_TRUE(Has(r.transcript, "error kind=3 name=\"Password\" value=\"\"")) << r.transcript;
  EXPECT_FALSE(Has(r.transcript, "hunter2"));

  // The second password replaces the first, so two strings have to be wiped at different moments:
  // one on replacement, one when the section is released.
  const std::string doc =
      Wrap("<Users><User><Name>visible1</Name><Password>hunter2</Password>"
           "<Password>s3cretpw</Password><Roles>1</Roles></User></Users>");
  // The detector works: a name is released as it is.
  EcatTestAllocWatch("visible1", 9);
  ParseDocument(doc);
  // A watch that found nothing here would make the zero counts below worthless.
  EXPECT_GT(EcatTestAllocWatchHits(), 0u);
  // Neither the replaced nor the final password is left in released memory
  // (value buffer or descriptor).
  for (const char* secret : {"hunter2", "s3cretpw"}) {
    EcatTestAllocWatch(secret, std::strlen(secret) + 1);
    // 0 feeds the text uncut and 1 feeds it byte by byte, which makes the value buffer take the
    // password in many small steps.
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      r = ParseDocument(doc, {chunk});
      EXPECT_TRUE(Has(r.transcript, "password=\"s3cretpw\""));
      EXPECT_EQ(EcatTestAllocWatchHits(), 0u) << secret;
    }
    // Also when the document is cut inside the password.
    ParseDocument(doc.substr(0, doc.find("s3cretpw") + 5), {}, false);
    // The document ends after "s3cre", so the first password has been replaced already and the
    // second is still being collected when the parser is freed.
    EXPECT_EQ(EcatTestAllocWatchHits(), 0u) << secret;
  }
  EcatTestAllocWatch(nullptr, 0);
  // Failing copies of the password report without its text.
  for (unsigned long n = 1; n < 40; ++n) {
    EcatTestAllocFailAt(n);
    r = ParseDocument(Wrap("<Users><User><Password>hunter2</Password></User></Users>"));
    // Only the part before User.end is searched, since that line prints the password when the copy
    // succeeds. If the line is missing, find returns npos and the whole transcript is searched.
    EXPECT_FALSE(Has(r.transcript.substr(0, r.transcript.find("User.end")), "hunter2")) << n;
  }
}

// The reader's memory follows the longest value, not the document's size.
TEST_F(EcatXmlRobustness, MemoryDoesNotGrowWithTheDocument) {
  const std::string small = ecatmprs_test::GenerateEni(15, 40);
  const std::string large = ecatmprs_test::GenerateEni(1600, 4000);
  // These two bounds make sure that the generator still yields sizes far apart; otherwise equal
  // peaks would prove nothing.
  ASSERT_GT(small.size(), 90000u);
  ASSERT_GT(large.size(), 9000000u);
  size_t peaks[2];
  const std::string* docs[2] = {&small, &large};
  for (int i = 0; i < 2; ++i) {
    // The peak is a running maximum, so it is cleared before each document; otherwise the second
    // figure would include the first.
    EcatTestAllocReset();
    ecatmprs_test::SectionCounts counts;
    // Uses the counting callbacks because a stored transcript would grow with the document and
    // hide what the reader itself uses.
    ASSERT_EQ(ecatmprs_test::ParseCounting(*docs[i], 8192, &counts), 1);
    EXPECT_EQ(counts.errors, 0u);
    // Subtracting the baseline leaves what the parse added.
    peaks[i] = EcatTestAllocPeak() - live_;
  }
  // Exact equality is stronger than a limit: even a few bytes kept for each slave or variable
  // would make the larger document stand out.
  EXPECT_EQ(peaks[0], peaks[1]);
}
