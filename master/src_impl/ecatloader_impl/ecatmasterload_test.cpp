// The master's configuration loads: from a file, from a string under a
// cookie, the read-back while a load is open, project files; the
// post-initialisation's steps; and a three-slave network loaded end to end
// on a master connected to a simulated segment built from the same ENI.
#include "src_impl/ecatmaster_impl/ecatmasterload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "src_impl/ecatloader_impl/ecatloader_fixture.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatcyclicframes.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

namespace {

using ecat_loader_test::BenchOptions;
using ecat_loader_test::Config;
using ecat_loader_test::LoadBench;
using ecat_loader_test::NamedMaster;
using ecat_loader_test::Slave;
using Lines = std::vector<std::string>;

// The two texts tell the failed stage where the code cannot: an unconfigured master and a nameless
// slave both answer 0x802B, but the first ends with this line and the second, failing in
// post-initialisation, with the longer one.
constexpr char kUnableToLoad[] = "Unable to load configuration.";
constexpr char kUnableToInitialize[] = "Unable to load configuration. Initialization error.";

// Compares whole lines, so a caller must give the complete text of a trace line; a prefix of it
// finds nothing.
bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The one simulated slave matches kOneSlave, but a load is not held to that number: documents of
// two slaves load on this bench as well.
BenchOptions Connected() {
  BenchOptions options;
  options.connected = true;
  options.segmentSlaves = 1;
  return options;
}

// Needed where a test reads what was called on a slave's mailbox (its "calls" list). The bench
// stays unconnected, so these tests load through bench.Load and run the post-initialisation by
// hand.
BenchOptions Recording() {
  BenchOptions options;
  options.recordingTables = true;
  return options;
}

// One whole document as a single final chunk.
uint32_t LoadString(EcatMaster* master, const std::string& text) {
  // Zero asks for a new load. The cookie handed back is dropped here, so a caller that needs it
  // reads master->loadCookie.
  uint32_t cookie = 0;
  return EcatMasterLoadFromString(master, text.data(), static_cast<uint32_t>(text.size()), 1, &cookie);
}

// Many tests load this text, and the expected syntax errors quote columns in it (171 and 191). A
// change to what Config, NamedMaster or Slave produce moves those columns.
const std::string kOneSlave = Config(NamedMaster() + Slave("Term", 1001));

// ---- From a file ----

TEST(MasterLoadFile, LoadsOnlyAConnectedStoppedMaster) {
  // Default options leave the master unconnected, which is what the 0x8008 below rests on.
  LoadBench idle;
  ASSERT_TRUE(idle.Ready());
  idle.Dir().Write("eni.xml", kOneSlave);
  const std::string path = idle.Dir().File("eni.xml");
  EXPECT_EQ(EcatMasterInitFromFileA(idle.Master(), path.c_str()), 0x8008u);
  // The same unconnected master answers 0x8015 here, not 0x8008: the path is checked before the
  // connection.
  EXPECT_EQ(EcatMasterInitFromFileA(idle.Master(), nullptr), 0x8015u);

  // The path still points into the idle bench's directory, so that bench has to stay in scope
  // while this one loads the file.
  LoadBench bench(Connected());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  // Only the flag is set and the test starts no thread; the flag alone makes the load refuse. It
  // must be taken back before the load that is expected to succeed.
  __atomic_store_n(&master->rtThread.started, uint8_t{1}, __ATOMIC_RELEASE);
  EXPECT_EQ(EcatMasterInitFromFileA(master, path.c_str()), 0x802Au);
  __atomic_store_n(&master->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
  EXPECT_EQ(EcatMasterInitFromFileA(master, path.c_str()), 0u);
  EXPECT_EQ(master->slaveCount, 1u);
  // A configured master has its acyclic frame; ExpectUnconfigured checks the opposite after a
  // failed load.
  EXPECT_NE(master->acyclicFrame, nullptr);
}

TEST(MasterLoadFile, OutcomesOfTheLoad) {
  struct Case {
    const char* text;
    std::string document;
    uint32_t code;
    uint16_t slaves;      // left in the master
    const char* trace;    // the line before the last, or null for none of the two
    const char* reason;   // in the last line, after the file
  };
  // The rows fail at different depths. The syntax error stops the parser, the missing
  // "Master/Info" is found once the document is read, and the empty bus only shows in the
  // initialisation, hence its longer trace line. The syntax error is made by replacing the last
  // "</Info>" with "</Oops>", so the element path in the message ends in Info, the element still
  // open.
  const Case cases[] = {
      {"loaded", kOneSlave, 0, 1, nullptr, nullptr},
      // No "Master/Info": nothing configured, the master is cleared.
      {"unconfigured", Config("<Master><MaxFrameSize>1000</MaxFrameSize></Master>" + Slave("Term", 1001)), 0x802B, 0,
       kUnableToLoad, "it configures no master."},
      // A failed load leaves nothing, as a failed string load does.
      {"no slaves", Config(NamedMaster()), 0x8082, 0, kUnableToInitialize, "0x8082, Empty bus in the confuguration."},
      // The reason survives the clear that empties the trace.
      {"syntax error", kOneSlave.substr(0, kOneSlave.rfind("</Info>")) + "</Oops>", 0x8006, 0, kUnableToLoad,
       "mismatched tag at line 2, column 171, inside EtherCATConfig/Config/Slave/Info."},
  };
  for (const Case& c : cases) {
    // A fresh bench for each row, so that neither the trace nor the slave count can come from the
    // row before.
    LoadBench bench(Connected());
    ASSERT_TRUE(bench.Ready());
    bench.Dir().Write("eni.xml", c.document);
    EXPECT_EQ(EcatMasterInitFromFileA(bench.Master(), bench.Dir().File("eni.xml").c_str()), c.code) << c.text;
    EXPECT_EQ(bench.Master()->slaveCount, c.slaves) << c.text;
    const Lines trace = bench.Trace();
    if (c.trace != nullptr) {
      // Must be an ASSERT: with fewer than two lines, size() - 2 would wrap around to a huge
      // index.
      ASSERT_GE(trace.size(), 2u) << c.text;
      EXPECT_EQ(trace[trace.size() - 2], c.trace) << c.text;
      const std::string file = "ENI file '" + bench.Dir().File("eni.xml") + "': ";
      // rfind with position 0 can match at the start only, which makes this a starts-with test.
      // The reason is then searched anywhere behind the file name.
      EXPECT_EQ(trace.back().rfind(file, 0), 0u) << c.text << ": " << trace.back();
      EXPECT_NE(trace.back().find(c.reason), std::string::npos) << c.text << ": " << trace.back();
    } else {
      EXPECT_FALSE(Contains(trace, kUnableToLoad)) << c.text;
    }
  }
}

// ---- Every path ----

enum class LoadPath { File, String, Chunks };

// Returns the first code that is not zero. The chunk path stops at the chunk that failed, as a
// further one would no longer belong to an open load.
uint32_t LoadThrough(LoadBench& bench, LoadPath path, const std::string& text) {
  EcatMaster* master = bench.Master();
  if (path == LoadPath::File) {
    bench.Dir().Write("eni.xml", text);
    return EcatMasterInitFromFileA(master, bench.Dir().File("eni.xml").c_str());
  }
  if (path == LoadPath::String) return LoadString(master, text);
  // An odd size, so that the cuts fall anywhere, also inside tags and names. A text of 2500 bytes
  // goes as 999, 999 and 502.
  constexpr std::size_t kChunk = 999;
  uint32_t cookie = 0;
  uint32_t code = 0;
  // An empty text makes no call at all and returns 0, so this path needs a text of at least one
  // byte to test anything.
  for (std::size_t at = 0; at < text.size() && code == 0; at += kChunk) {
    const std::size_t length = std::min(kChunk, text.size() - at);
    // Set on the chunk that reaches the end, also when the size is a multiple of 999: of 1998
    // bytes the second chunk, at 999, is already the final one and no empty chunk follows.
    const uint8_t last = at + length == text.size() ? 1 : 0;
    code = EcatMasterLoadFromString(master, text.data() + at, static_cast<uint32_t>(length), last, &cookie);
  }
  return code;
}

// Nothing of a load left, and the calls that need a configuration say so.
void ExpectUnconfigured(EcatMaster* master, const std::string& what) {
  // These are EXPECTs so that one run lists everything a failed load left behind, not just the
  // first field.
  EXPECT_EQ(master->slaveCount, 0u) << what;
  EXPECT_EQ(master->frameCount, 0u) << what;
  EXPECT_EQ(master->initCmdCount, 0u) << what;
  EXPECT_EQ(master->userCount, 0u) << what;
  EXPECT_EQ(master->configFlags, 0u) << what;
  EXPECT_EQ(master->processImage->inputSize, 0u) << what;
  EXPECT_EQ(master->processImage->outputSize, 0u) << what;
  EXPECT_EQ(master->processImage->receiveInputs, nullptr) << what;
  EXPECT_EQ(master->acyclicFrame, nullptr) << what;
  EXPECT_EQ(master->loaderLoad, nullptr) << what;
  EXPECT_EQ(master->chunkLoadOpen, 0u) << what;
  // The fields being empty is not enough: a call that depends on a configuration has to answer
  // 0x8007, not sizes of 0 with success.
  uint32_t inputs = 0, outputs = 0;
  EXPECT_EQ(EcatMasterGetProcessImageSize(master, &inputs, &outputs), 0x8007u) << what;
}

// Hostile documents, each after a slave that loads: through a file, a whole
// string and chunks alike, the load is refused with the same code and leaves
// the master exactly as unconfigured as before; what the master cannot hold
// or address is refused before it is allocated.
TEST(MasterLoad, EveryPathLoadsAllOrNothing) {
  // Goes in front of the bad part, so that a slave has been read by the time the load fails and
  // there is something to undo.
  const std::string loaded = NamedMaster() + Slave("Term", 1001);
  std::string manySlaves = NamedMaster();
  // Beyond 65535 both the number of slaves and the PhysAddr no longer fit 16 bits; the master
  // counts and indexes its slaves in 16 bits.
  for (int i = 1; i <= 70000; ++i) manySlaves += "<Slave><Info><Name>s</Name><PhysAddr>" + std::to_string(i) +
                                                 "</PhysAddr></Info></Slave>";
  // Entities a1 to a9 each stand for ten of the one before. With a0 at 10 bytes, a1 gives 100 and
  // a9 gives 10^10 bytes, from a document of a few hundred. Ten ampersands first hold the place of
  // each body and are replaced in the next loop.
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE EtherCATConfig [<!ENTITY a0 \"xxxxxxxxxx\">";
  for (int i = 1; i < 10; ++i)
    bomb += "<!ENTITY a" + std::to_string(i) + " \"" + std::string(10, '&') + "\">";
  for (int i = 1; i < 10; ++i) {
    std::string body;
    for (int k = 0; k < 10; ++k) body += "&a" + std::to_string(i - 1) + ";";
    // Finds the first placeholder still left. Bodies already put in have only single ampersands
    // ("&a0;&a0;"), never ten in a row, so turn i always fills entity a<i>.
    bomb.replace(bomb.find(std::string(10, '&')), 10, body);
  }
  bomb += "]>\n<EtherCATConfig><Config>" + loaded + "<Slave><Info><Name>&a9;</Name></Info></Slave></Config>" +
          "</EtherCATConfig>\n";
  struct Case {
    const char* text;
    std::string document;
    uint32_t code;
  };
  // The sizes sit at the edges of 32-bit arithmetic: BitOffs 4294967295 plus BitSize 1 is 0 in 32
  // bits, so a range check on that sum would let the variable through. The NUL name is built with
  // its length, 4, as a plain literal would end before the NUL. In the UTF-8 row 0xC3 opens a
  // two-byte sequence that 0x28 cannot continue. Only the last row is a sound document, which is
  // why it alone has another code.
  const Case cases[] = {
      {"inputs of 0x7FFFFFFF bytes",
       Config(loaded + "<ProcessImage><Inputs><ByteSize>2147483647</ByteSize></Inputs></ProcessImage>"), 0x8006},
      {"outputs of 1 GiB", Config(loaded + "<ProcessImage><Outputs><ByteSize>1073741824</ByteSize></Outputs>"
                                           "</ProcessImage>"),
       0x8006},
      {"a variable 4 GiB into the image",
       Config(loaded + "<ProcessImage><Inputs><ByteSize>8</ByteSize><Variable><Name>v</Name><DataType>BOOL"
                       "</DataType><BitSize>1</BitSize><BitOffs>4294967295</BitOffs></Variable></Inputs>"
                       "</ProcessImage>"),
       0x8006},
      {"70,000 slaves", Config(manySlaves), 0x8006},
      {"a cyclic command of 0xFFFF data bytes",
       Config(loaded + "<Cyclic><Frame><Cmd><State>OP</State><Cmd>12</Cmd><Addr>#x10000</Addr><DataLength>65535"
                       "</DataLength></Cmd></Frame></Cyclic>"),
       0x8006},
      {"cut in half", Config(loaded + Slave("Other", 1002)).substr(0, Config(loaded + Slave("Other", 1002)).size() / 2),
       0x8006},
      {"a control character", Config(loaded + Slave("Bad\x01", 1002)), 0x8006},
      {"a NUL byte", Config(loaded + Slave(std::string("Bad\0", 4), 1002)), 0x8006},
      {"a name that is not UTF-8", Config(loaded + Slave("Bad\xC3\x28", 1002)), 0x8006},
      {"an entity expansion bomb", bomb, 0x8006},
      {"no slaves", Config(NamedMaster()), 0x8082},
  };
  for (const Case& c : cases) {
    // Eleven documents by three paths make 33 benches; the path goes into the message, as the code
    // alone would not show which one differed.
    for (const LoadPath path : {LoadPath::File, LoadPath::String, LoadPath::Chunks}) {
      const std::string what = std::string(c.text) + (path == LoadPath::File     ? " (file)"
                                                      : path == LoadPath::String ? " (string)"
                                                                                 : " (chunks)");
      LoadBench bench(Connected());
      ASSERT_TRUE(bench.Ready()) << what;
      EXPECT_EQ(LoadThrough(bench, path, c.document), c.code) << what;
      // Runs before the second load, which would fill the same fields again.
      ExpectUnconfigured(bench.Master(), what);
      // A load that fails leaves the master able to load again.
      EXPECT_EQ(LoadThrough(bench, path, kOneSlave), 0u) << what;
      // Shows that the good load counts from zero and keeps nothing of the refused one.
      EXPECT_EQ(bench.Master()->slaveCount, 1u) << what;
    }
  }
}

// ---- From a string ----

TEST(MasterLoadString, TheFirstChunkOpensUnderANewCookieAndTheFinalOneSwapsIn) {
  LoadBench bench(Connected());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  // A configuration has to be in place first; on an empty master one could not see that the open
  // load leaves the old one alone.
  ASSERT_EQ(LoadString(master, kOneSlave), 0u);
  // LoadString keeps its cookie to itself, so the last one issued is read from the master, to be
  // compared with the new one.
  const uint32_t previous = master->loadCookie;
  const std::string eni = Config(NamedMaster() + Slave("A", 1001) + Slave("B", 1002));
  // The cut ignores the markup; a chunk need not end at a tag.
  const size_t half = eni.size() / 2;
  uint32_t cookie = 0;
  ASSERT_EQ(EcatMasterLoadFromString(master, eni.data(), static_cast<uint32_t>(half), 0, &cookie), 0u);
  EXPECT_EQ(master->slaveCount, 1u) << "the open load is not shown";
  EXPECT_NE(master->configFlags, 0u);
  EXPECT_EQ(master->loaderLoad, nullptr) << "nor parsed into the master";
  EXPECT_NE(cookie, 0u);
  EXPECT_NE(cookie, previous);
  EXPECT_EQ(master->chunkLoadOpen, 1u);

  // Another client's chunks are refused and the load stays open.
  uint32_t other = cookie + 1;
  // A wrong cookie and a missing one are both refused, the second even with the final flag set:
  // the flag does not get a chunk past the cookie check.
  EXPECT_EQ(EcatMasterLoadFromString(master, "<x/>", 4, 0, &other), 0x802Bu);
  EXPECT_EQ(EcatMasterLoadFromString(master, "<x/>", 4, 1, nullptr), 0x802Bu);
  char buffer[16];
  // In and out: the room in the buffer on the call, the bytes written on return.
  uint32_t length = sizeof buffer;
  uint8_t end = 0;
  // While a load is open the read-back is refused with 0x803F rather than giving the old text or
  // half of the new one.
  EXPECT_EQ(EcatMasterDownloadConfigAsString(master, buffer, &length, 0, &end), 0x803Fu);
  EXPECT_EQ(master->chunkLoadOpen, 1u);

  // The length is what remains, not "half" again, so a document of odd size does not lose its last
  // byte.
  ASSERT_EQ(EcatMasterLoadFromString(master, eni.data() + half, static_cast<uint32_t>(eni.size() - half), 1, &cookie),
            0u);
  EXPECT_EQ(master->chunkLoadOpen, 0u);
  EXPECT_EQ(master->slaveCount, 2u);
  // Exactly the document's size, so that the comparison below is byte for byte, with the whole
  // text in a single read.
  std::string back(eni.size(), '\0');
  length = static_cast<uint32_t>(back.size());
  ASSERT_EQ(EcatMasterDownloadConfigAsString(master, back.data(), &length, 0, &end), 0u);
  EXPECT_EQ(back, eni);
  EXPECT_EQ(EcatMasterDownloadConfigAsString(master, buffer, nullptr, 0, &end), 0x8015u);
}

TEST(MasterLoadString, AFirstChunkWithoutCookieMustBeTheWholeDocument) {
  LoadBench bench(Connected());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  // Without a place for the cookie the client could never send a second chunk, so a first chunk of
  // 20 bytes that is not final is a wrong parameter and opens nothing.
  EXPECT_EQ(EcatMasterLoadFromString(master, kOneSlave.data(), 20, 0, nullptr), 0x8015u);
  EXPECT_EQ(master->chunkLoadOpen, 0u);
  EXPECT_EQ(EcatMasterLoadFromString(master, kOneSlave.data(), static_cast<uint32_t>(kOneSlave.size()), 1, nullptr),
            0u);
  EXPECT_EQ(master->slaveCount, 1u);
}

// A load that does not end by its own client's hand (left for the
// time-out, cleared by another load; past 64 MiB: the server's chunk-load
// test) leaves the master
// as it was, and its client's next chunk is refused instead of opening a
// load of the document's rest; a fresh load goes on at once. A chunk that
// is no XML ends its load too, but its client may start again.
TEST(MasterLoadString, ADroppedLoadRefusesItsCookie) {
  const std::string root = "<EtherCATConfig>";
  struct Case {
    const char* text;
    // Each returns 0 when the drop went as planned, so that one check serves all rows.
    std::function<uint32_t(LoadBench&, uint32_t* cookie)> drop;  // after the first chunk
    bool refused;  // the cookie from then on
  };
  const Case cases[] = {
      {"abandoned",
       [](LoadBench& bench, uint32_t*) {
         // The time-out is set without naming a master, so it holds for others too and must be put
         // back before the lambda returns. Sleeping 5 ms against a limit of 1 ms makes the open
         // load surely overdue.
         EcatMasterSetChunkLoadTimeoutMs(1);
         usleep(5000);
         // LoadString comes with a cookie of 0, that is, as another client. It can only succeed
         // once the overdue load is out of the way.
         const uint32_t code = LoadString(bench.Master(), kOneSlave);  // drops it first
         EcatMasterSetChunkLoadTimeoutMs(0);
         return code;
       },
       true},
      {"cleared by a file load",
       [](LoadBench& bench, uint32_t*) {
         // A file load needs no time-out: it ends the open chunk load at once.
         bench.Dir().Write("eni.xml", kOneSlave);
         return EcatMasterInitFromFileA(bench.Master(), bench.Dir().File("eni.xml").c_str());
       },
       true},
      {"no XML",
       [](LoadBench& bench, uint32_t* cookie) {
         // The client's own cookie is used, so the chunk reaches the parser and fails there with
         // 0x8006. The expected failure is turned into 0 for the common check.
         const uint32_t code = EcatMasterLoadFromString(bench.Master(), "</Broken>", 9, 0, cookie);
         return code == 0x8006u ? 0u : code;
       },
       false},
  };
  for (const Case& c : cases) {
    LoadBench bench(Connected());
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* master = bench.Master();
    ASSERT_EQ(LoadString(master, kOneSlave), 0u) << c.text;
    uint32_t cookie = 0;
    ASSERT_EQ(EcatMasterLoadFromString(master, root.data(), static_cast<uint32_t>(root.size()), 0, &cookie), 0u)
        << c.text;
    EXPECT_EQ(c.drop(bench, &cookie), 0u) << c.text;
    EXPECT_EQ(master->chunkLoadOpen, 0u) << c.text;
    // In the first two rows the one slave comes from the load that did the dropping; in the last
    // it is the one loaded at the start, which the failed chunk did not touch.
    EXPECT_EQ(master->slaveCount, 1u) << c.text << ": the master as it was";
    // The rest of the document under the old cookie.
    const std::string rest = kOneSlave.substr(root.size());
    // A copy, since the call may write a new cookie into its argument; the original is needed to
    // tell whether it did.
    uint32_t stale = cookie;
    const uint32_t code = EcatMasterLoadFromString(master, rest.data(), static_cast<uint32_t>(rest.size()), 1, &stale);
    if (c.refused) {
      EXPECT_EQ(code, 0x802Bu) << c.text;
      EXPECT_EQ(stale, cookie) << c.text << ": no new cookie";
      EXPECT_EQ(master->chunkLoadOpen, 0u) << c.text << ": no load opened";
    } else {
      // Here the cookie opens a new load, and the text, which lacks its first 16 bytes, fails as
      // XML. The code 0x8006 in place of 0x802B is the proof that it was parsed at all.
      EXPECT_EQ(code, 0x8006u) << c.text << ": a load of its own, no document";
    }
    EXPECT_EQ(master->slaveCount, 1u) << c.text;
    EXPECT_EQ(LoadThrough(bench, LoadPath::Chunks, kOneSlave), 0u) << c.text << ": a fresh load at once";
    EXPECT_EQ(master->slaveCount, 1u) << c.text;
  }
}

TEST(MasterLoadString, RefusedWhileStartedOrUnconnected) {
  LoadBench idle;
  ASSERT_TRUE(idle.Ready());
  EXPECT_EQ(LoadString(idle.Master(), kOneSlave), 0x8008u);
  LoadBench bench(Connected());
  ASSERT_TRUE(bench.Ready());
  __atomic_store_n(&bench.Master()->rtThread.started, uint8_t{1}, __ATOMIC_RELEASE);
  // The string load answers 0x802F for a started master where the file load answers 0x802A;
  // callers that look at the code must know both.
  EXPECT_EQ(LoadString(bench.Master(), kOneSlave), 0x802Fu);
  __atomic_store_n(&bench.Master()->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
  EXPECT_EQ(LoadString(nullptr, kOneSlave), 0x8015u);
}

TEST(MasterLoadString, FailuresLeaveTheMasterCleared) {
  struct Case {
    const char* text;
    std::string document;
    uint32_t code;
    const char* trace;   // the line before the last
    const char* reason;  // the last line
  };
  // In the first row the cut of 20 bytes falls inside a closing tag, so the parser meets a "<"
  // where a name goes on and reports an invalid token, not a mismatched tag. Where the text ends
  // in a comma, only the beginning of the last line is fixed.
  const Case cases[] = {
      {"failing chunk", kOneSlave.substr(0, kOneSlave.size() - 20) + "</Broken>", 0x8006, kUnableToLoad,
       "ENI text: not well-formed (invalid token) at line 2, column 191, inside EtherCATConfig/Config."},
      {"unconfigured", Config("<Master/>" + Slave("Term", 1001)), 0x802B, kUnableToLoad,
       "ENI text: it configures no master."},
      {"no slaves", Config(NamedMaster()), 0x8082, kUnableToInitialize, "ENI text: 0x8082, "},
      // Post-initialisation needs every slave named (kept).
      {"nameless slave",
       Config(NamedMaster() + "<Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\"><Info><PhysAddr>1001"
                              "</PhysAddr></Info></Slave>"),
       0x802B, kUnableToInitialize, "ENI text: 0x802B, "},
  };
  for (const Case& c : cases) {
    LoadBench bench(Connected());
    ASSERT_TRUE(bench.Ready());
    EcatMaster* master = bench.Master();
    EXPECT_EQ(LoadString(master, c.document), c.code) << c.text;
    EXPECT_EQ(master->slaveCount, 0u) << c.text;
    EXPECT_EQ(master->configFlags, 0u) << c.text;
    EXPECT_EQ(master->chunkLoadOpen, 0u) << c.text;
    EXPECT_EQ(master->loaderLoad, nullptr) << c.text;
    const Lines trace = bench.Trace();
    ASSERT_GE(trace.size(), 2u) << c.text;
    EXPECT_EQ(trace[trace.size() - 2], c.trace) << c.text;
    // The reason is compared as a prefix. A text load starts it with "ENI text: " where a file
    // load names the file.
    EXPECT_EQ(trace.back().rfind(c.reason, 0), 0u) << c.text << ": " << trace.back();
  }
}

// ---- Projects ----

TEST(MasterProject, OneProjectLoadAtATime) {
  LoadBench bench(Connected());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  // The last two arguments mark the first and the last chunk. There is no cookie, so a second
  // first chunk is what gives away another load, and it gets 0x8017.
  EXPECT_EQ(EcatMasterLoadProjectAsString(master, "<P>", 3, 1, 0), 0u);
  EXPECT_EQ(EcatMasterLoadProjectAsString(master, "<Q>", 3, 1, 0), 0x8017u);
  EXPECT_EQ(EcatMasterLoadProjectAsString(master, "</P>", 4, 0, 1), 0u);
  EXPECT_EQ(master->projectLoadOpen, 0u);
  char buffer[16];
  uint32_t length = sizeof buffer;
  uint8_t end = 0;
  ASSERT_EQ(EcatMasterDownloadProjectAsString(master, buffer, &length, 0, &end), 0u);
  // The length now holds the 7 bytes written. The refused "<Q>" has left no trace in the project,
  // and the buffer is not terminated by a NUL the test could rely on.
  EXPECT_EQ(std::string(buffer, length), "<P></P>");
  EXPECT_EQ(EcatMasterDownloadProjectAsString(master, buffer, nullptr, 0, &end), 0x8015u);

  // A failure closes the load: the next first chunk opens another.
  ASSERT_EQ(EcatMasterLoadProjectAsString(master, "<P>", 3, 1, 0), 0u);
  // Emptying the folder is how the test makes a chunk fail in the middle of an open load.
  master->defaultFolder[0] = '\0';
  EXPECT_EQ(EcatMasterLoadProjectAsString(master, "x", 1, 0, 0), 0x8005u);
  EXPECT_EQ(bench.Trace().back(), "Unable to load project.");
  EXPECT_EQ(master->projectLoadOpen, 0u);
  // The load is closed by now, so the refusal comes from the started flag and not from a load in
  // progress.
  __atomic_store_n(&master->rtThread.started, uint8_t{1}, __ATOMIC_RELEASE);
  EXPECT_EQ(EcatMasterLoadProjectAsString(master, "<P>", 3, 1, 0), 0x802Fu);
  __atomic_store_n(&master->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
}

// ---- Post-initialisation ----

TEST(MasterPostInit, FrameSizesAndTheMailboxFrameSize) {
  struct Case {
    const char* text;
    int configured;  // -1: none given
    uint32_t background;
    uint16_t frame;
    uint16_t mailbox;
  };
  // A size of none, zero or above 1514 becomes 1514, one below 60 becomes 60. The background limit
  // touches only the mailboxes: they get the smaller of it and the frame size, so 600 gives 600,
  // 1200 gives 1000, and 0 means no limit.
  const Case cases[] = {{"none", -1, 0, 1514, 1514},      {"zero", 0, 0, 1514, 1514},
                        {"too large", 2000, 0, 1514, 1514}, {"too small", 40, 0, 60, 60},
                        {"as given", 1000, 0, 1000, 1000}, {"background limit", 1000, 600, 1000, 600},
                        {"background above", 1000, 1200, 1000, 1000}};
  for (const Case& c : cases) {
    LoadBench bench(Recording());
    ASSERT_TRUE(bench.Ready());
    bench.Params().busloadBgSizeLimit = c.background;
    // -1 leaves the element out altogether, which keeps "none given" apart from an explicit 0.
    const std::string size =
        c.configured < 0 ? "" : "<MaxFrameSize>" + std::to_string(c.configured) + "</MaxFrameSize>";
    ASSERT_EQ(bench.Load(Config(NamedMaster(size) + Slave("Drive", 1001, "<Mailbox><Protocol>CoE</Protocol></Mailbox>"))),
              0u)
        << c.text;
    EcatMaster* master = bench.Master();
    ASSERT_EQ(EcatMasterPostInitSteps(master), 0u) << c.text;
    EXPECT_EQ(master->maxFrameSize, c.frame) << c.text;
    // 28 bytes go to a frame's fixed parts: 14 for the Ethernet header, 2 for the EtherCAT header,
    // 10 for the datagram header and 2 for the working counter. A frame of 1514 leaves 1486 for
    // data.
    EXPECT_EQ(master->maxDatagramData, c.frame - 28) << c.text;
    const std::vector<std::string>& calls = master->slaves[0]->mailbox->calls;
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "frame size " + std::to_string(c.mailbox)) != calls.end())
        << c.text;
    EXPECT_EQ(master->scheduler->maxFrameSize, c.frame) << c.text;
  }
}

TEST(MasterPostInit, AMasterInitCommandMustFitTheFrame) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  const std::string command = "<InitCmds><InitCmd><Transition>IP</Transition><Cmd>2</Cmd><Adp>0</Adp><Ado>#x1000</Ado>"
                              "<DataLength>1500</DataLength></InitCmd></InitCmds>";
  // The load itself accepts the command; its size is only held against the frame in the
  // post-initialisation, which is where the frame size is settled.
  ASSERT_EQ(bench.Load(Config(NamedMaster(command) + Slave("Term", 1001))), 0u);
  ASSERT_EQ(bench.Master()->initCmdCount, 1u);
  // 1500 bytes of data and 28 of headers need 1528, which is 14 more than the default limit of
  // 1514.
  EXPECT_EQ(EcatMasterPostInitSteps(bench.Master()), 0x8610u);
  EXPECT_TRUE(Contains(bench.Trace(),
                       "Master Init Command No 0 contains 1500 bytes of data and requires EtherCAT frame size 1528 "
                       "bytes. Actual frame size limit is 1514 bytes. Please increase frame size limits."));
}

TEST(MasterPostInit, RunsOnceAndNeedsEveryUserNamed) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  ASSERT_EQ(bench.Load(kOneSlave), 0u);
  // Still 0 after bench.Load: that call only loads, so each test here runs the post-initialisation
  // itself.
  EXPECT_EQ(master->rescanPeriodMs, 0u);
  ASSERT_EQ(EcatMasterPostInitSteps(master), 0u);
  EXPECT_EQ(master->rescanPeriodMs, 1u);
  EXPECT_EQ(master->postInitFlag, 1u);
  EXPECT_EQ(master->extSlaveCount, 1u);
  EXPECT_STREQ(master->extSlaves[0].name, "Term");
  EXPECT_EQ(master->slaveGateways, 0u);
  // A second run on the same configuration is refused. EcatMasterClear lifts this: after it the
  // steps run again and fail for a reason of their own.
  EXPECT_EQ(EcatMasterPostInitSteps(master), 0x9069u);

  // An entry of the user list without a name.
  EcatMasterClear(master);
  ASSERT_EQ(bench.Load(Config(NamedMaster() + Slave("Term", 1001) +
                              "<Users><User><Name>op</Name><Password>pw</Password></User></Users>")),
            0u);
  ASSERT_EQ(master->userCount, 1u);
  // The loaded user has a name, so the test takes it away in the master itself.
  master->users[0]->nameLength = 0;
  EXPECT_EQ(EcatMasterPostInitSteps(master), 0x8006u);
}

TEST(MasterPostInit, MailboxStateBitsMapToTheirSlaves) {
  // Bits from 8 x 0x100 = 0x800 on; 12 of them, read by one LRD of 2 bytes.
  auto boxed = [](const char* name, int address, const char* bit) {
    // The bit is given as an address in bits, on the same scale as the start address times 8.
    return Slave(name, address, std::string("<Mailbox><Recv><StatusBitAddr>") + bit +
                                    "</StatusBitAddr></Recv><Protocol>CoE</Protocol></Mailbox>");
  };
  // Command 10 is a logical read (LRD). Its 2 bytes from 0x100 cover 16 bits, enough for the 12
  // states, and its input offset of 7 is where the master must later look for them.
  const std::string frame =
      "<Cyclic><Frame><Cmd><State>PREOP</State><Cmd>10</Cmd><Addr>#x100</Addr><DataLength>2</DataLength>"
      "<InputOffs>7</InputOffs></Cmd></Frame></Cyclic>";
  const std::string states = "<MailboxStates><StartAddr>#x100</StartAddr><Count>12</Count></MailboxStates>";
  LoadBench bench(Recording());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  // 0x80A is bit 10 and 0x803 bit 3. C and D lie just outside on either side: 0x80C is bit 12 with
  // 11 the last, and 0x7FF is one below the start. E has no mailbox at all.
  ASSERT_EQ(bench.Load(Config(NamedMaster(states) + boxed("A", 1001, "#x80A") + boxed("B", 1002, "#x803") +
                              boxed("C", 1003, "#x80C") + boxed("D", 1004, "#x7FF") + Slave("E", 1005) + frame)),
            0u);
  ASSERT_EQ(EcatMasterPostInitSteps(master), 0u);
  ASSERT_NE(master->mailboxStateSlaves, nullptr);
  // 0xFFFF marks a bit that belongs to no slave; 0 cannot, being the index of the first slave.
  std::vector<uint16_t> expected(12, 0xFFFF);
  expected[10] = 0;
  expected[3] = 1;
  EXPECT_EQ(std::vector<uint16_t>(master->mailboxStateSlaves, master->mailboxStateSlaves + 12), expected);
  EXPECT_NE(master->configFlags & ECAT_MASTER_CFG_MBXSTATES_BY_PI, 0u);
  EXPECT_EQ(master->mailboxStateInputOffset, 7u);
  ASSERT_NE(master->mailboxStateCommand, nullptr);
  EXPECT_EQ(master->mailboxStateCommand->cyclic.dataLength, 2u);
  const Lines trace = bench.Trace();
  // The trace gives the address in decimal: 2060 is 0x80C, and 2047 below is 0x7FF. A bit out of
  // range costs only that slave its entry, not the whole load.
  EXPECT_TRUE(Contains(trace, "Mailbox status bit 2060 of slave 'C' (1003) lies outside the 12 mailbox-state bits: "
                              "ignored."));
  EXPECT_TRUE(Contains(trace, "Mailbox status bit 2047 of slave 'D' (1004) lies outside the 12 mailbox-state bits: "
                              "ignored."));

  // Without a cyclic command that reads them (spelling kept).
  EcatMasterClear(master);
  EXPECT_EQ(master->mailboxStateCommand, nullptr);
  ASSERT_EQ(bench.Load(Config(NamedMaster(states) + boxed("A", 1001, "#x80A"))), 0u);
  ASSERT_EQ(EcatMasterPostInitSteps(master), 0u);
  EXPECT_TRUE(Contains(bench.Trace(), "Cyclic command for update mailbox events by PI not fount."));
  // A missing command is no error, as the steps return 0; the master just goes without the states,
  // with neither flag nor table.
  EXPECT_EQ(master->configFlags & ECAT_MASTER_CFG_MBXSTATES_BY_PI, 0u);
  EXPECT_EQ(master->mailboxStateSlaves, nullptr);
}

TEST(MasterPostInit, ExternalDriversSeeTheSlaves) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  // The attribute is spelled as the loader reads it; slaveGateways becoming 1 depends on it.
  const std::string driven =
      "<Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\" DriverConfiguratioFile=\"gw.cfg\"><Info><Name>vcom"
      "</Name><PhysAddr>1002</PhysAddr></Info></Slave>";
  ASSERT_EQ(bench.Load(Config(NamedMaster() + Slave("Term", 1001) + driven)), 0u);
  ASSERT_EQ(EcatMasterPostInitSteps(master), 0u);
  ASSERT_EQ(master->extSlaveCount, 2u);
  EXPECT_EQ(master->extSlaves[1].fixedAddress, 1002u);
  EXPECT_STREQ(master->extSlaves[1].driverFile, "gw.cfg");
  EXPECT_EQ(master->slaveGateways, 1u);
  // The list handed to external drivers goes with the configuration, so a pointer into it must not
  // be kept across a clear.
  EcatMasterClear(master);
  EXPECT_EQ(master->extSlaves, nullptr);
  EXPECT_EQ(master->extSlaveCount, 0u);
}

// ---- End to end ----

TEST(MasterLoadEndToEnd, AThreeSlaveNetworkAsWritten) {
  const std::string eni = ecat_loader_test::DataFile("three_slaves.xml");
  BenchOptions options;
  // Segment and master get the same text, so slave count and identities agree.
  options.segmentEni = eni;
  LoadBench bench(options);
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Segment()->SlaveCount(), 3u);
  EcatMaster* master = bench.Master();
  uint32_t cookie = 0;
  // Rounded down: 1000 bytes go as 333, 333, 333 and a fourth chunk of 1. Only the chunk that
  // reaches the end is marked final.
  const size_t third = eni.size() / 3;
  for (size_t at = 0; at < eni.size(); at += third) {
    const size_t size = std::min(third, eni.size() - at);
    const uint8_t final = at + size >= eni.size() ? 1 : 0;
    ASSERT_EQ(EcatMasterLoadFromString(master, eni.data() + at, static_cast<uint32_t>(size), final, &cookie), 0u)
        << at;
  }
  // One event for the whole load, however many chunks brought it.
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_LOAD_DONE).size(), 1u);
  EXPECT_TRUE(bench.EventsOf(ECAT_EVENT_LOAD_WARNING).empty());

  EXPECT_STREQ(master->masterName, "Loader bus");
  const uint8_t source[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(memcmp(master->source, source, 6), 0);
  EXPECT_EQ(master->etherType, 0x88A4u);  // "a488" as the bytes go out
  EXPECT_EQ(master->configCycleTimeUs, 1000u);
  ASSERT_EQ(master->initCmdCount, 1u);
  EXPECT_STREQ(master->initCmds[0]->init.comment, "AL control of all slaves");

  struct SlaveCase {
    const char* name;
    uint16_t fixed;
    uint32_t vendor;
    uint16_t rxPdos;
    uint16_t txPdos;
  };
  const SlaveCase slaves[] = {
      {"Coupler", 1001, 2, 0, 0}, {"Drive", 1002, 0x539, 1, 1}, {"Inputs", 1003, 2, 0, 1}};
  ASSERT_EQ(master->slaveCount, 3u);
  for (uint16_t i = 0; i < 3; ++i) {
    const EcatSlave* slave = master->slaves[i];
    EXPECT_STREQ(slave->name, slaves[i].name);
    EXPECT_EQ(slave->fixedAddress, slaves[i].fixed) << slaves[i].name;
    EXPECT_EQ(slave->vendorId, slaves[i].vendor) << slaves[i].name;
    EXPECT_EQ(slave->rxPdoCount, slaves[i].rxPdos) << slaves[i].name;
    EXPECT_EQ(slave->txPdoCount, slaves[i].txPdos) << slaves[i].name;
    ASSERT_EQ(slave->initCmds->count, 1u) << slaves[i].name;
    // Ties the command to the slave that owns it by position in the master's list.
    EXPECT_EQ(slave->initCmds->commands[0]->slaveIndex, i);
  }

  // Two and three commands: the five the scheduler counts further down.
  ASSERT_EQ(master->frameCount, 2u);
  EXPECT_EQ(master->frames[0]->container->count, 2u);
  EXPECT_EQ(master->frames[1]->container->count, 3u);
  EXPECT_EQ(master->processImage->inputSize, 40u);
  EXPECT_EQ(master->processImage->outputSize, 33u);

  struct VariableCase {
    const char* name;
    uint8_t direction;
    uint32_t offset;
    uint32_t bits;
  };
  // Offsets are in bits: 208 is byte 26, and the input at 256 is byte 32, right before the mailbox
  // states at byte 33. A size of 0 marks a name that must not be found.
  const VariableCase variables[] = {{"Drive.Outputs.Control word", ECAT_PI_OUTPUT, 208, 16},
                                    {"Drive.Inputs.Status word", ECAT_PI_INPUT, 224, 16},
                                    {"Drive.Inputs.Mode display", ECAT_PI_INPUT, 240, 16},
                                    {"Inputs.Channel 1.Input", ECAT_PI_INPUT, 256, 8},
                                    {"Coupler.InfoData.State", ECAT_PI_INPUT, 0, 0}};
  for (const VariableCase& v : variables) {
    EcatPiVariableInfo info{};
    const uint32_t code = EcatPiGetVariable(master->pi, v.name, &info);
    if (v.bits == 0) {
      EXPECT_EQ(code, 0x8400u) << v.name;  // no state variable in this ENI
      continue;
    }
    ASSERT_EQ(code, 0u) << v.name;
    EXPECT_EQ(info.direction, v.direction) << v.name;
    EXPECT_EQ(info.bitOffset, v.offset) << v.name;
    EXPECT_EQ(info.bitSize, v.bits) << v.name;
  }

  // Mailbox states: read by the LRD at input byte 33 (no mailbox engine in
  // this build, so no slave's bit).
  EXPECT_NE(master->configFlags & ECAT_MASTER_CFG_MBXSTATES_BY_PI, 0u);
  EXPECT_EQ(master->mailboxStateInputOffset, 33u);

  // Prepared for Operational: both frames' commands, as reads, in one frame
  // in ENI order.
  EcatSendScheduler* scheduler = master->scheduler;
  EXPECT_EQ(scheduler->cyclicCommandCount, 5u);
  // Set by hand, as the test does not bring the bus up; the state decides which cyclic commands
  // are prepared.
  __atomic_store_n(&master->state, static_cast<uint8_t>(ECAT_STATE_OP), __ATOMIC_RELEASE);
  ASSERT_EQ(EcatSendSchedulerPrepareCyclicFramesForSending(scheduler, nullptr, nullptr, nullptr, nullptr), 0u);
  ASSERT_EQ(scheduler->preparedCount, 1u);
  const EcatPreparedFrame& prepared = scheduler->prepared[0];
  const EcatCommand* expected[] = {master->frames[0]->container->commands[0], master->frames[0]->container->commands[1],
                                   master->frames[1]->container->commands[0], master->frames[1]->container->commands[1],
                                   master->frames[1]->container->commands[2]};
  // Compares pointers: the prepared frame refers to the master's own commands, not to copies of
  // them.
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(prepared.commands[i], expected[i]) << i;
  // 16 bytes of headers, five datagrams of 12 bytes and 7 + 1 + 2 + 2 + 2 of data.
  EXPECT_EQ(prepared.length, 16u + 5u * 12u + 14u);
  // Bytes 12 and 13 follow the two addresses of 6 bytes each and carry the EtherType with its high
  // byte first.
  EXPECT_EQ(prepared.frame[12], 0x88);
  EXPECT_EQ(prepared.frame[13], 0xA4);
}

}  // namespace
