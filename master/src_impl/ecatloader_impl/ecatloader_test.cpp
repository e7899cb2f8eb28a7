// The ENI loader: chunks and their outcome, reports, the cache and its
// read-back, the project and log files, where each section's objects go,
// documents cut short or of another kind, failed reads and the credentials
// kept out of the cache. Built once and linked with each feature set's core.
#include "src_impl/ecatloader_impl/ecatloader.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ecatmqel/ecat_ini.h"
#include "src_impl/ecatloader_impl/ecatloader_fixture.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"
#include "src_impl/ecatmaster_impl/ecats2s.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"

namespace {

using ecat_loader_test::BenchOptions;
using ecat_loader_test::Config;
using ecat_loader_test::Event;
using ecat_loader_test::LoadBench;
using ecat_loader_test::NamedMaster;
using ecat_loader_test::Slave;
using Lines = std::vector<std::string>;

// Compared as a whole line, so any change to the loader's wording breaks the tests that count it.
constexpr char kCachingWarning[] = "Parsing warning: error while caching master configuration.";

// Matches a complete line, not a part of one: a trace line with an extra prefix or position does
// not count as found.
bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The cast turns the signed result of std::count into size_t, so that it compares with unsigned
// literals without a sign warning.
size_t CountOf(const Lines& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Random chunk sizes that cover a text of length bytes.
std::vector<size_t> RandomSplit(std::mt19937& random, size_t length, size_t largest) {
  // The sizes add up to at least length, but the last one may overshoot: for length 10 and largest
  // 4, the draws 4, 4, 3 make 11. Whoever uses the list has to stop at the end of the text. A
  // length of 0 gives an empty list.
  std::vector<size_t> sizes;
  std::uniform_int_distribution<size_t> size(1, largest);
  for (size_t at = 0; at < length;) {
    sizes.push_back(size(random));
    at += sizes.back();
  }
  return sizes;
}

// A small document with a bit of everything, users among it.
std::string Compact() {
  // ADocumentCutShortNeverLoads cuts this text at every element boundary, so it must stay loadable
  // as a whole and large enough for more than 100 cut points.
  return Config(NamedMaster("<MaxFrameSize>1000</MaxFrameSize>") +
                Slave("Term", 1001,
                      "<ProcessData><Recv><BitStart>0</BitStart><BitLength>8</BitLength></Recv>"
                      "<Sm0><Type>Inputs</Type><Enable>1</Enable><Pdo>#x1A00</Pdo></Sm0>"
                      "<TxPdo><Index>#x1A00</Index><Name>In</Name><Entry><Index>#x6000</Index><SubIndex>1</SubIndex>"
                      "<BitLen>8</BitLen><Name>Value</Name><DataType>USINT</DataType></Entry></TxPdo></ProcessData>") +
                "<Cyclic><CycleTime>500</CycleTime><Frame><Cmd><State>OP</State><Cmd>10</Cmd><Addr>#x10000</Addr>"
                "<DataLength>1</DataLength><Cnt>1</Cnt><InputOffs>0</InputOffs></Cmd></Frame></Cyclic>"
                "<ProcessImage><Inputs><ByteSize>4</ByteSize><Variable><Name>Term.In.Value</Name><DataType>USINT"
                "</DataType><BitSize>8</BitSize><BitOffs>0</BitOffs></Variable></Inputs></ProcessImage>"
                "<Users><User><Name>admin</Name><Roles>1</Roles><Password>secret</Password></User></Users>");
}

// ---- Chunks ----

struct Call {
  int32_t length;
  uint8_t final;
  // Lets EXPECT_EQ compare whole vectors of calls, in order and element by element.
  bool operator==(const Call&) const = default;
};
// Global because EcatLoaderFeedFile takes a plain function without a context argument. The feeds
// only append, so a test has to clear the list before it feeds a file.
std::vector<Call> g_calls;

// Notes the call, then passes it unchanged to the real loader, so the test sees both the chunking
// and a genuine load.
uint32_t RecordingFeed(EcatMaster* master, const char* text, int32_t length, uint8_t final) {
  g_calls.push_back({length, final});
  return EcatLoaderLoadFromString(master, text, length, final);
}

// The 20000 bytes split as 8192 + 8192 + 3616. The end is announced by a separate call with length
// 0 and the final flag set, not by a flag on the last piece of data.
TEST(LoaderChunks, AFileGoesInChunksOf8192ThenTheClosingCall) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  std::string text = Config(NamedMaster() + Slave("Term", 1001));
  // The 8 stands for the comment marks and the newline, 4 characters in front and 4 behind, so the
  // document ends up at exactly 20000 bytes. The text before it must stay below 19992 bytes, or
  // the unsigned subtraction wraps.
  const std::string padding = "<!--" + std::string(20000 - text.size() - 8, 'x') + "-->\n";
  text += padding;
  ASSERT_EQ(text.size(), 20000u);
  bench.Dir().Write("eni.xml", text);
  g_calls.clear();
  EXPECT_EQ(EcatLoaderFeedFile(bench.Master(), bench.Dir().File("eni.xml").c_str(), RecordingFeed), 0u);
  const std::vector<Call> expected = {{8192, 0}, {8192, 0}, {3616, 0}, {0, 1}};
  EXPECT_EQ(g_calls, expected);
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_LOAD_DONE).size(), 1u);
  EXPECT_TRUE(bench.EventsOf(ECAT_EVENT_LOAD_FAILED).empty());
  EXPECT_EQ(bench.Master()->slaveCount, 1u);
  EXPECT_EQ(bench.Master()->loaderLoad, nullptr);
  // The comment after the root element is cached too: the cache equals the file byte for byte.
  EXPECT_EQ(bench.Dir().Read(ECAT_LOADER_CONFIG_FILE), text);
}

// The document loaded in one piece gives the reference description. Each random split must then
// give the same description, the same cache and a single done event.
TEST(LoaderChunks, AnySplitBuildsTheSameObjects) {
  const std::string eni = ecat_loader_test::DataFile("three_slaves.xml");
  ASSERT_FALSE(eni.empty());
  BenchOptions options;
  options.recordingTables = true;
  LoadBench whole(options);
  ASSERT_TRUE(whole.Ready());
  ASSERT_EQ(whole.Load(eni), 0u);
  const std::string expected = ecat_loader_test::Describe(whole.Master());
  // Guards the comparison itself: without mailbox calls in the description, all runs could agree
  // while the mailbox part went unchecked.
  EXPECT_NE(expected.find("mailbox add CoE 0x6060:0 1B"), std::string::npos) << expected;
  // A fixed seed gives the same sequence of splits in each run, so a failing run number can be
  // repeated.
  std::mt19937 random(32);
  for (int run = 0; run < 25; ++run) {
    // A new bench per run, so that no object or cache file of an earlier split can hide a
    // difference.
    LoadBench split(options);
    // The first 5 runs use pieces of 1 to 16 bytes, which cut inside tags, names and values. The
    // other 20 go up to 2000 bytes, where a piece spans many elements.
    const std::vector<size_t> sizes = RandomSplit(random, eni.size(), run < 5 ? 16 : 2000);
    ASSERT_EQ(split.Load(eni, sizes), 0u) << run;
    EXPECT_EQ(ecat_loader_test::Describe(split.Master()), expected) << run;
    EXPECT_EQ(split.Dir().Read(ECAT_LOADER_CONFIG_FILE), eni) << run;
    EXPECT_EQ(split.EventsOf(ECAT_EVENT_LOAD_DONE).size(), 1u) << run;
  }
}

TEST(LoaderChunks, TheClosingCallWithoutALoadFails) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  // Closing when no chunk came before is a failed load, with a failed event at position 0, 0, and
  // not a call to be ignored.
  EXPECT_EQ(EcatLoaderLoadFromString(bench.Master(), nullptr, 0, 1), 0x8006u);
  EXPECT_EQ(bench.Events(), (std::vector<Event>{{ECAT_EVENT_LOAD_FAILED, 0, 0, 0}}));
  // Null text with a nonzero length and a null master are both refused as arguments, with a code
  // different from that of a failed load.
  EXPECT_EQ(EcatLoaderLoadFromString(bench.Master(), nullptr, 5, 0), 0x8015u);
  EXPECT_EQ(EcatLoaderLoadFromString(nullptr, "<", 1, 0), 0x8015u);
}

TEST(LoaderChunks, ASyntaxErrorEndsTheLoadAndTheNextChunkStartsAfresh) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  const std::string first = "<EtherCATConfig>\n<Config>";
  const std::string broken = "<Master></Config>";
  ASSERT_EQ(EcatLoaderLoadFromString(master, first.data(), static_cast<int32_t>(first.size()), 0), 0u);
  EXPECT_EQ(EcatLoaderLoadFromString(master, broken.data(), static_cast<int32_t>(broken.size()), 0), 0x8006u);
  // The error already ended the load, so no closing call follows here; the next chunk opens a new
  // load by itself.
  EXPECT_EQ(master->loaderLoad, nullptr);
  EXPECT_TRUE(Contains(bench.Trace(), "Parser Error: mismatched tag (line 2, column 18)."));
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_LOAD_FAILED), (std::vector<Event>{{ECAT_EVENT_LOAD_FAILED, 2, 18, 0}}));
  // Only what was accepted reached the cache.
  EXPECT_EQ(bench.Dir().Read(ECAT_LOADER_CONFIG_FILE), first);

  const std::string eni = Config(NamedMaster() + Slave("Term", 1001));
  EXPECT_EQ(bench.Load(eni), 0u);
  EXPECT_EQ(master->slaveCount, 1u);
  // The new load replaced the accepted part of the broken one instead of being appended to it.
  EXPECT_EQ(bench.Dir().Read(ECAT_LOADER_CONFIG_FILE), eni);
}

// ---- Reports ----

TEST(LoaderReports, EachKindHasItsLineAndWarningEvent) {
  // The field inside is put into an otherwise valid document; line is the complete trace line
  // expected from it.
  struct Case {
    const char* text;
    std::string inside;
    std::string line;
    size_t events;  // warning events of the whole document
  };
  std::string protocols;
  // One more than the loader takes: 33 elements give a single warning, so 32 were accepted and the
  // last was reported.
  for (int i = 0; i < 33; ++i) protocols += "<Protocol>CoE</Protocol>";
  std::string transitions;
  // Likewise one too many: 16 transitions are stored and the 17th is reported.
  for (int i = 0; i < 17; ++i) transitions += "<Transition>IP</Transition>";
  // The kind 4 row writes its Slave tag without the HotPlug, Segment and SegmentSubIndex
  // attributes that the other handwritten slaves carry. The Gadget element has two rows because it
  // leaves two trace lines but raises only one event.
  const Case cases[] = {
      {"kind 1", Slave("Term", 1001, "<Mailbox>" + protocols + "</Mailbox>"),
       "Parsing warning: unspecified error: 'Protocol' = CoE (code 1).", 1},
      {"kind 2", NamedMaster("<InitCmds><InitCmd>" + transitions + "<Cmd>8</Cmd><Adp>0</Adp><Ado>#x120</Ado>"
                             "<Data>0200</Data></InitCmd></InitCmds>"),
       "Parsing warning: invalid structure 'Transition' = IP (code 2).", 1},
      {"kind 3", NamedMaster("<Bogus>1</Bogus>"), "Parsing warning: unknown parameter 'Bogus' (code 3).", 1},
      {"kind 4", "<Slave><Info><Name>Term</Name><PhysAddr>1001</PhysAddr></Info></Slave>",
       "Parsing warning: unknown error (code 4).", 1},
      {"kind 5", NamedMaster("<MaxFrameSize>70000</MaxFrameSize>"),
       "Parsing warning: invalid parameter value: 'MaxFrameSize' = 70000 (code 5).", 1},
      // The start's event, none for the end.
      {"unknown element", "<Gadget/>", "Parsing warning: begin unknown element: Gadget.", 1},
      {"unknown element", "<Gadget/>", "Parsing warning: end unknown element: Gadget.", 1},
      {"character data", "loose text", "Parsing warning: unknown character data: loose text.", 0},
  };
  for (const Case& c : cases) {
    LoadBench bench;
    ASSERT_TRUE(bench.Ready());
    // A report does not fail the load: the code stays 0 for each row.
    EXPECT_EQ(bench.Load(Config(c.inside)), 0u) << c.text;
    const Lines trace = bench.Trace();
    // An exact count rather than a mere find, so a report made twice is caught as well.
    EXPECT_EQ(CountOf(trace, c.line), 1u) << c.text;
    EXPECT_EQ(bench.EventsOf(ECAT_EVENT_LOAD_WARNING).size(), c.events) << c.text;
  }
}

TEST(LoaderReports, ErrorsCarryTheReportsPosition) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Load("<EtherCATConfig><Config>\n  <Gadget/></Config></EtherCATConfig>"), 0u);
  // Lines count from 1 and columns from 0: two spaces precede the Gadget tag on the second line,
  // which gives 2, 2.
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_LOAD_WARNING), (std::vector<Event>{{ECAT_EVENT_LOAD_WARNING, 2, 2, 0}}));
}

// ---- Cache, read-back, project and log ----

TEST(LoaderCache, HoldsTheLastLoad) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  const std::string longer = Config(NamedMaster() + Slave("A", 1001) + Slave("B", 1002));
  const std::string shorter = Config(NamedMaster());
  // The longer document comes first on purpose: if the second load did not truncate the file, the
  // tail of the first would remain behind the shorter text.
  ASSERT_EQ(bench.Load(longer, {10, 100}), 0u);
  ASSERT_EQ(bench.Load(shorter), 0u);
  EXPECT_EQ(bench.Dir().Read(ECAT_LOADER_CONFIG_FILE), shorter);
}

TEST(LoaderCache, WithoutAFolderEveryChunkWarns) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  // An empty folder name leaves no path for the cache, while the load itself does not depend on
  // it.
  bench.Master()->defaultFolder[0] = '\0';
  EXPECT_EQ(bench.Load(Config(NamedMaster() + Slave("A", 1001)), {40, 40}), 0u);
  // One warning for each piece of text: 40 bytes, 40 bytes and the rest. The closing call adds
  // none.
  EXPECT_EQ(CountOf(bench.Trace(), kCachingWarning), 3u);
  EXPECT_EQ(bench.Master()->slaveCount, 1u);
}

TEST(LoaderCache, FolderAndNameMayHave255Characters) {
  struct Case {
    const char* text;
    size_t folder;
    uint32_t code;
  };
  // The two lengths lie on either side of the limit: with 255 characters for folder and name
  // together, a folder of 244 leaves 11 for the file name, and one of 245 is a character too long.
  const Case cases[] = {{"244 characters", 244, 0}, {"245 characters", 245, 0x8050}};
  for (const Case& c : cases) {
    LoadBench bench;
    ASSERT_TRUE(bench.Ready());
    // A folder that does not exist: the load goes on without a cache.
    const std::string folder = "/nonexistent/" + std::string(c.folder - 14, 'f') + "/";
    // The fixed parts are 13 characters in front and 1 slash behind, hence the 14 taken off above.
    // The check also stops the copy below from running with an unintended length.
    ASSERT_EQ(folder.size(), c.folder);
    // The extra byte copies the terminator, which the loader needs to find the end of the folder
    // name.
    memcpy(bench.Master()->defaultFolder, folder.c_str(), folder.size() + 1);
    // A path that fits but cannot be opened only costs the cache, whereas a path that is too long
    // refuses the load itself.
    EXPECT_EQ(bench.Load(Config(NamedMaster())), c.code) << c.text;
    char buffer[8];
    uint32_t length = sizeof buffer;
    uint8_t end = 0;
    // Reading back tells the two cases apart too: one code for a file that is not there, another
    // for a path that cannot be formed.
    EXPECT_EQ(EcatLoaderGetConfigAsString(bench.Master(), buffer, &length, 0, &end), c.code == 0 ? 0x8005u : 0x8050u)
        << c.text;
  }
}

TEST(LoaderCache, ReadsBackInPiecesAndClosesEveryFile) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  // Counted before the first call and compared at the end, so a file left open on any path in
  // between, failed reads included, shows up.
  const int files = ecat_loader_test::OpenFiles();
  char buffer[64];
  uint32_t length = sizeof buffer;
  uint8_t end = 0;
  EXPECT_EQ(EcatLoaderGetConfigAsString(master, buffer, &length, 0, &end), 0x8005u);  // nothing loaded yet
  const std::string eni = Config(NamedMaster() + Slave("Term", 1001));
  ASSERT_EQ(bench.Load(eni, {33}), 0u);
  std::string back;
  // The step is the length the last call returned, not the 50 asked for, so a short last piece
  // moves the offset by what was really read.
  for (uint32_t offset = 0;; offset += length) {
    // Has to be set anew each time, because the call overwrites it with the number of bytes
    // delivered.
    length = 50;
    ASSERT_EQ(EcatLoaderGetConfigAsString(master, buffer, &length, offset, &end), 0u);
    // The end flag comes with an empty read after the last data. A text of 120 bytes would arrive
    // as 50, 50 and 20, and a fourth call would return 0 bytes and the flag.
    if (end != 0) break;
    EXPECT_EQ(end, 0);
    back.append(buffer, length);
  }
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(back, eni);

  struct Case {
    const char* text;
    char* buffer;
    uint32_t* length;
    uint8_t* end;
    uint32_t code;
  };
  // Each row leaves out exactly one pointer. The cache file exists by now, so the code can only
  // come from the argument check.
  const Case cases[] = {{"no buffer", nullptr, &length, &end, 0x8015},
                        {"no length", buffer, nullptr, &end, 0x8015},
                        {"no end flag", buffer, &length, nullptr, 0x8015}};
  for (const Case& c : cases)
    EXPECT_EQ(EcatLoaderGetConfigAsString(master, c.buffer, c.length, 0, c.end), c.code) << c.text;
  master->defaultFolder[0] = '\0';
  length = sizeof buffer;
  EXPECT_EQ(EcatLoaderGetConfigAsString(master, buffer, &length, 0, &end), 0x8050u);
  EXPECT_EQ(ecat_loader_test::OpenFiles(), files);
}

TEST(LoaderCache, AFailedReadIsReported) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  // A directory in place of the cache file can be opened for reading, but reading from it fails.
  // That reaches the read error, which a missing file would not.
  ASSERT_EQ(mkdir(bench.Dir().File(ECAT_LOADER_CONFIG_FILE).c_str(), 0700), 0);
  const int files = ecat_loader_test::OpenFiles();
  char buffer[16];
  uint32_t length = sizeof buffer;
  uint8_t end = 0;
  EXPECT_EQ(EcatLoaderGetConfigAsString(bench.Master(), buffer, &length, 0, &end), 0x8052u);
  EXPECT_TRUE(Contains(bench.Trace(), "Parsing warning: error while reading master configuration cash."));
  // The file opened before the failed read must be closed on the error path as well.
  EXPECT_EQ(ecat_loader_test::OpenFiles(), files);
}

TEST(LoaderFiles, TheProjectIsTruncatedFirstThenAppendedAndReadBack) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  const int files = ecat_loader_test::OpenFiles();
  // Older and different text, so that a first call which failed to truncate would leave visible
  // remains.
  bench.Dir().Write(ECAT_LOADER_PROJECT_FILE, "old project text");
  // The last argument starts the file afresh when it is 1 and appends when it is 0; a client sends
  // 1 with the first piece only.
  EXPECT_EQ(EcatLoaderLoadProjectAsString(master, "<Project>", 9, 1), 0u);
  EXPECT_EQ(EcatLoaderLoadProjectAsString(master, "</Project>", 10, 0), 0u);
  // Null is accepted when the length is 0 and adds nothing. With a length of 3, further down, the
  // same null is refused.
  EXPECT_EQ(EcatLoaderLoadProjectAsString(master, nullptr, 0, 0), 0u);
  EXPECT_EQ(bench.Dir().Read(ECAT_LOADER_PROJECT_FILE), "<Project></Project>");
  char buffer[32] = {};
  uint32_t length = 9;
  uint8_t end = 0;
  // Offset 10 is the slash of the end tag: the 9 characters of the start tag take 0 to 8, and the
  // next bracket is 9. The 9 bytes asked for then reach exactly to the end of the file.
  ASSERT_EQ(EcatLoaderGetProjectAsString(master, buffer, &length, 10, &end), 0u);
  EXPECT_EQ(std::string(buffer, length), "/Project>");
  EXPECT_EQ(EcatLoaderLoadProjectAsString(master, nullptr, 3, 0), 0x8015u);

  // The explicit length of 5 makes the string independent of its content. The control bytes check
  // that the log is returned as raw bytes.
  bench.Dir().Write(ECAT_LOADER_LOG_FILE, std::string("\x01\x02log", 5));
  length = sizeof buffer;
  ASSERT_EQ(EcatLoaderGetLogFileAsByteArray(master, buffer, &length, 1, &end), 0u);
  EXPECT_EQ(std::string(buffer, length), std::string("\x02log", 4));
  // All remaining bytes were delivered, yet the flag stays 0: it is set only by a later read that
  // finds nothing.
  EXPECT_EQ(end, 0);
  EXPECT_EQ(ecat_loader_test::OpenFiles(), files);
}

TEST(LoaderFiles, AProjectThatCannotBeStoredWarns) {
  const std::string warning = "Parsing warning: error while cashing QEL network planner project.";
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  const int files = ecat_loader_test::OpenFiles();
  // A full disk: every write fails once the bytes leave the buffer.
  ASSERT_EQ(symlink("/dev/full", bench.Dir().File(ECAT_LOADER_PROJECT_FILE).c_str()), 0);
  // The file opens but the write fails, which gives a code of its own and a trace line. The
  // buffered bytes have to be flushed for the error to appear at all.
  EXPECT_EQ(EcatLoaderLoadProjectAsString(master, "<Project/>", 10, 1), 0x8051u);
  EXPECT_EQ(CountOf(bench.Trace(), warning), 1u);
  const std::string missing = "/nonexistent/folder/";
  memcpy(master->defaultFolder, missing.c_str(), missing.size() + 1);
  EXPECT_EQ(EcatLoaderLoadProjectAsString(master, "<Project/>", 10, 0), 0x8005u);
  // Still one line: a file that cannot be opened is reported by the return code alone and adds no
  // second warning.
  EXPECT_EQ(CountOf(bench.Trace(), warning), 1u);
  EXPECT_EQ(ecat_loader_test::OpenFiles(), files);
}

TEST(LoaderCache, AFullDiskOnlyWarns) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(symlink("/dev/full", bench.Dir().File(ECAT_LOADER_CONFIG_FILE).c_str()), 0);
  // Unlike the project file, whose failed write is returned to the caller, a failed cache write
  // leaves the load successful and only traces a warning.
  EXPECT_EQ(bench.Load(Config(NamedMaster() + Slave("Term", 1001))), 0u);
  EXPECT_EQ(CountOf(bench.Trace(), kCachingWarning), 1u);
  EXPECT_EQ(bench.Master()->slaveCount, 1u);
}

// ---- Where the objects go ----

TEST(LoaderPlacement, SlavesNeedANameOrAnAddressAndFixedAddressZeroIsRefused) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  // This slave has a vendor but neither name nor address, the next has the fixed address 0. Both
  // are left out without failing the load, so only the third remains.
  const std::string attributes = "<Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\">";
  ASSERT_EQ(bench.Load(Config(NamedMaster() + attributes + "<Info><VendorId>2</VendorId></Info></Slave>" +
                              Slave("Zero", 0) + Slave("Term", 1001))),
            0u);
  EcatMaster* master = bench.Master();
  ASSERT_EQ(master->slaveCount, 1u);
  EXPECT_STREQ(master->slaves[0]->name, "Term");
}

TEST(LoaderPlacement, InitCommandsGoToTheirSectionsOwner) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  // The same text goes under the master and under the slave, so only the enclosing section can
  // decide the owner. The data e903, low byte first, is 0x03E9 or 1001.
  const std::string command =
      "<InitCmds><InitCmd><Transition>IP</Transition><Cmd>2</Cmd><Adp>0</Adp><Ado>#x10</Ado><Data>e903</Data>"
      "</InitCmd><InitCmd><Comment>no transition</Comment><Cmd>2</Cmd><Adp>0</Adp><Ado>#x10</Ado><Data>e903</Data>"
      "</InitCmd></InitCmds>";
  ASSERT_EQ(bench.Load(Config(NamedMaster(command) + Slave("Term", 1001, command))), 0u);
  EcatMaster* master = bench.Master();
  // The second of each pair does not verify (no transition) and is dropped.
  ASSERT_EQ(master->initCmdCount, 1u);
  // The master's own commands carry this marker in place of an index; a slave's commands carry the
  // position of the slave, here 0.
  EXPECT_EQ(master->initCmds[0]->slaveIndex, ECAT_CMD_SLAVE_MASTER);
  ASSERT_EQ(master->slaves[0]->initCmds->count, 1u);
  EXPECT_EQ(master->slaves[0]->initCmds->commands[0]->slaveIndex, 0u);
  // Two bytes of data are kept inside the command, and data points at them. A command must
  // therefore not be copied bytewise, or the copy would still point into the old one.
  EXPECT_EQ(master->slaves[0]->initCmds->commands[0]->init.data, master->slaves[0]->initCmds->commands[0]->init.inlineData);
}

TEST(LoaderPlacement, CyclicCommandsAreListedAsReadsOrWrites) {
  struct Case {
    int cmd;
    bool write;
  };
  // Command 12 both reads and writes in EtherCAT, but it is expected in the read list only. Each
  // command thus stands in exactly one list, which the index arithmetic below relies on.
  const Case cases[] = {{1, false}, {2, true}, {4, false}, {5, true}, {7, false},
                        {8, true},  {10, false}, {11, true}, {12, false}};
  std::string commands;
  for (const Case& c : cases)
    commands += "<Cmd><State>OP</State><Cmd>" + std::to_string(c.cmd) +
                "</Cmd><Adp>0</Adp><Ado>#x130</Ado><DataLength>2</DataLength></Cmd>";
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  // Two frames in the first cyclic section and one in the second, so that frame numbers and
  // section numbers differ.
  ASSERT_EQ(bench.Load(Config(NamedMaster() + "<Cyclic><Frame>" + commands + "</Frame><Frame>" + commands +
                              "</Frame></Cyclic><Cyclic><Frame>" + commands + "</Frame></Cyclic>")),
            0u);
  EcatMaster* master = bench.Master();
  ASSERT_EQ(master->frameCount, 3u);
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    const EcatFrame* frame = master->frames[f];
    // Frames are numbered through all sections: 0, 1 and 2, while their sections are 0, 0 and 1.
    EXPECT_EQ(frame->frameIndex, f);
    EXPECT_EQ(frame->cyclicSection, f < 2 ? 0u : 1u);
    const EcatCommandContainer* container = frame->container;
    ASSERT_EQ(container->count, std::size(cases));
    uint16_t reads = 0;
    uint16_t writes = 0;
    for (const Case& c : cases) {
      // Each case raises just one of the two counters, so their sum is the position in the
      // document. At the third case, command 4, one read and one write have passed, which gives
      // index 2.
      const EcatCommand* command = container->commands[reads + writes];
      EXPECT_EQ(command->frameIndex, f);
      // Compares pointers: the read and write lists refer to the container's own commands and hold
      // no copies. The counter moves on in the same step, so it must come after the lookup above.
      const EcatCommand* listed = c.write ? container->writeList[writes++] : container->readList[reads++];
      EXPECT_EQ(listed, command) << "command " << c.cmd;
    }
    EXPECT_EQ(container->readCount, reads);
    EXPECT_EQ(container->writeCount, writes);
  }
}

TEST(LoaderPlacement, VariablesMappingsCopyItemsAndTheCrc) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  // Both the input and the output variable get this mapping, which shows below that only the
  // input's has an effect.
  const std::string mapping = "<MappingOutputs><Variable BitSize=\"8\" BitOffs=\"16\"/></MappingOutputs>";
  auto variable = [&](const char* name, int offset) {
    return std::string("<Variable><Name>") + name + "</Name><DataType>USINT</DataType><BitSize>8</BitSize><BitOffs>" +
           std::to_string(offset) + "</BitOffs>" + mapping + "</Variable>";
  };
  // The variable called nowhere stands directly in the process image, outside Inputs and Outputs.
  // It belongs to no direction and must not be found afterwards.
  const std::string eni =
      "<EtherCATConfig><CRC>0badcafe</CRC><Config>" + NamedMaster() +
      "<Cyclic><Frame><Cmd><State>OP</State><Cmd>12</Cmd><Addr>0</Addr><DataLength>4</DataLength><CopyInfos>"
      "<CopyInfo><SrcBitOffs>0</SrcBitOffs><DstBitOffs>16</DstBitOffs><BitSize>8</BitSize></CopyInfo></CopyInfos>"
      "</Cmd></Frame></Cyclic><ProcessImage><Variable><Name>nowhere</Name><BitSize>8</BitSize></Variable><Inputs>" +
      variable("in", 0) + "</Inputs><Outputs>" + variable("out", 8) +
      "</Outputs></ProcessImage></Config></EtherCATConfig>";
  ASSERT_EQ(bench.Load(eni), 0u);
  EcatMaster* master = bench.Master();
  EXPECT_EQ(master->inputVariableCount, 1u);
  EXPECT_EQ(master->outputVariableCount, 1u);
  EcatPiVariableInfo info{};
  EXPECT_EQ(EcatPiGetVariable(master->pi, "nowhere", &info), 0x8400u);
  // Only an input's mapping goes to the copy.
  ASSERT_EQ(master->copyInfoCount, 1u);
  EXPECT_EQ((std::vector<uint32_t>{master->copyInfos[0].srcBitOffs, master->copyInfos[0].dstBitOffs,
                                   master->copyInfos[0].bitSize}),
            (std::vector<uint32_t>{0, 16, 8}));
  // The single copy holds the source first and its target second: 8 bits at offset 0, the input
  // itself, then 8 bits at offset 16 from its mapping. The output at offset 8 does not appear.
  ASSERT_EQ(master->slaveCopyCount, 1u);
  const EcatSlaveCopy& copy = master->slaveCopies[0];
  ASSERT_EQ(copy.count, 2u) << "the input's mapping";
  EXPECT_EQ((std::vector<uint32_t>{copy.pairs[0].bitSize, copy.pairs[0].bitOffset, copy.pairs[1].bitSize,
                                   copy.pairs[1].bitOffset}),
            (std::vector<uint32_t>{8, 0, 8, 16}));
  EXPECT_STREQ(master->configCrc, "0badcafe");
  // The length includes the terminator: 8 characters and 1.
  EXPECT_EQ(master->configCrcLength, 9u);
  // A shorter value replaces the longer one. Were the old text only overwritten in front, the
  // result would read 1badcafe.
  ASSERT_EQ(bench.Load("<EtherCATConfig><CRC>1</CRC><Config/></EtherCATConfig>"), 0u);
  EXPECT_STREQ(master->configCrc, "1");
}

// One direction holds at most 65,535 variables (its list counts in 16 bits):
// the one beyond refuses the load with a clear code and a trace, not "no
// memory"; the variables before it load in linear time on the way there.
TEST(LoaderPlacement, VariablesBeyondTheBoundRefuseTheLoad) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  std::string eni = "<EtherCATConfig><Config>" + NamedMaster() + "<ProcessImage><Inputs>";
  // The comparison includes the bound, so the loop makes 65,536 variables, v0 to v65535, just one
  // more than is allowed. They all share bit 0, so their offsets play no part in the refusal.
  for (uint32_t v = 0; v <= ECAT_PI_MAX_VARIABLES; ++v)
    eni += "<Variable><Name>v" + std::to_string(v) + "</Name><BitSize>1</BitSize><BitOffs>0</BitOffs></Variable>";
  eni += "</Inputs></ProcessImage></Config></EtherCATConfig>";
  EXPECT_EQ(bench.Load(eni), 0x8006u);
  const Lines trace = bench.Trace();
  EXPECT_TRUE(Contains(trace, "Configuration refused: process-image variables of one direction 65536 exceeds 65535."))
      << (trace.empty() ? "no trace" : trace.front());
}

TEST(LoaderPlacement, AHexVendorIdReachesTheSlave) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Load(Config(NamedMaster() +
                              "<Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\"><Info><Name>Drive</Name><PhysAddr>"
                              "1001</PhysAddr><VendorId>#x00000539</VendorId><ProductCode>#x80000001</ProductCode>"
                              "</Info></Slave>")),
            0u);
  ASSERT_EQ(bench.Master()->slaveCount, 1u);
  // The value is written as #x00000539; the prefix and the leading zeros have to be understood.
  EXPECT_EQ(bench.Master()->slaves[0]->vendorId, 0x539u);
  // The top bit is set, so a conversion through a signed 32-bit number would go wrong here.
  EXPECT_EQ(bench.Master()->slaves[0]->productCode, 0x80000001u);
}

// The forms of a user's Password element: an empty one (either form) is a
// user without a password, whom the name alone locks; a missing element
// fails the load.
TEST(LoaderPlacement, UsersLoadAndLockByTheirPasswordElement) {
  // Each row is loaded after a valid user called op; the three codes are those of the load and of
  // the two attempts to lock as guest.
  struct Case {
    const char* text;
    const char* user;
    uint32_t load;
    uint32_t byName;        // lock by the name alone
    uint32_t withPassword;  // lock with "pw"
  };
  // With an empty password the name alone succeeds and a password given anyway is refused, the
  // reverse of the first row. In the last row guest was never added, so both attempts fail.
  const Case cases[] = {
      {"a password", "<User><Name>guest</Name><Password>pw</Password></User>", 0, 0x8202, 0},
      {"an empty password", "<User><Name>guest</Name><Password></Password></User>", 0, 0, 0x8202},
      {"a self-closing password", "<User><Name>guest</Name><Password/></User>", 0, 0, 0x8202},
      {"no password element", "<User><Name>guest</Name></User>", 0x8001, 0x8202, 0x8202},
  };
  // Cheap hashes: each row makes one.
  EcatUserSetHashCost(crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
  // EcatUserLock expects name and password masked this way, each byte combined with the default
  // mask by exclusive or. Applying it twice gives the plain text back.
  auto masked = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c ^ ECAT_USER_MASK_DEFAULT);
    return text;
  };
  const std::string name = masked("guest"), password = masked("pw");
  for (const Case& c : cases) {
    LoadBench bench;
    ASSERT_TRUE(bench.Ready());
    EXPECT_EQ(bench.Load(Config(NamedMaster() + "<Users><User><Name>op</Name><Password>op</Password></User>\n" +
                                c.user + "</Users>")),
              c.load)
        << c.text;
    EcatMaster* master = bench.Master();
    EXPECT_EQ(EcatUserLock(master, name.data(), static_cast<uint32_t>(name.size()), nullptr, 0), c.byName) << c.text;
    // The first attempt may have taken the lock. Clearing the holder by hand makes the second
    // attempt depend on the password alone.
    __atomic_store_n(&master->lockHolder, static_cast<EcatUser*>(nullptr), __ATOMIC_RELEASE);
    EXPECT_EQ(EcatUserLock(master, name.data(), static_cast<uint32_t>(name.size()), password.data(),
                           static_cast<uint32_t>(password.size())),
              c.withPassword)
        << c.text;
    if (c.load != 0) {
      const Lines trace = bench.Trace();
      EXPECT_TRUE(Contains(trace, "Parsing warning: user data contains empty string.")) << c.text;
      // The error is placed at the end tag of the user, where the missing element is known: 6
      // characters for the User tag, 6 for the Name tag, 5 for guest and 7 for the end of Name
      // make column 24.
      EXPECT_TRUE(Contains(trace, "An error occurred while parsing ENI: 8001 (line 3, column 24).")) << trace.back();
      // The user read before the faulty one stays in the master although the load failed.
      EXPECT_EQ(master->userCount, 1u) << c.text;
    }
  }
  // The cost is not tied to a master and outlives this test, so it is set to 2 passes and 4 MiB
  // for whatever runs next.
  EcatUserSetHashCost(2, 4u << 20);
}

// ---- Hot connect and mailboxes ----

TEST(LoaderHotConnect, GroupsNeedTheTableAndRoomForTheIdentifyTransition) {
  // An identify command gets one more transition, II, from the loader. With 16 of its own there is
  // no room left for it.
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "<Transition>PS</Transition>";
  auto identify = [](const std::string& transitions) {
    return "<IdentifyCmd>" + transitions + "<Cmd>1</Cmd><Adp>0</Adp><Ado>#x12</Ado><DataLength>2</DataLength>"
           "</IdentifyCmd>";
  };
  const std::string eni = Config(NamedMaster() + Slave("Hot", 1001,
                                                       "<HotConnect><GroupMemberCnt>2</GroupMemberCnt>" +
                                                           identify("<Transition>IP</Transition>") + identify(sixteen) +
                                                           "</HotConnect>") +
                                 Slave("Member", 1002));
  {
    // Builds without hot connect: read and dropped, an ordinary slave; the
    // build with it keeps the group.
    LoadBench bench;
    ASSERT_TRUE(bench.Ready());
    ASSERT_EQ(bench.Load(eni), 0u);
    ASSERT_EQ(bench.Master()->slaveCount, 2u);
    // The same test runs against several feature sets, so it asks the linked core whether it has
    // real hot connect hooks instead of assuming either result.
    const bool groups = EcatMasterHotConnectHooksOfBuild() != &kEcatHotConnectNullHooks;
    EXPECT_EQ(bench.Master()->slaves[0]->hotConnectGroup != nullptr, groups);
  }
  BenchOptions options;
  // The recording tables make the group visible in each build, whatever the core itself supports.
  options.recordingTables = true;
  LoadBench bench(options);
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Load(eni), 0u);
  const EcatSlaveHotConnectGroup* group = bench.Master()->slaves[0]->hotConnectGroup;
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->members, 2u);
  // The outer list has one entry, the first command with its own IP, 0x0102, and the added II,
  // 0x0101. The command with 16 transitions was left out as a whole, not stored without the II.
  EXPECT_EQ(group->identifyTransitions, (std::vector<std::vector<uint32_t>>{{0x0102u, 0x0101u}}));
  EXPECT_TRUE(Contains(bench.Trace(), "Parsing warning: invalid structure 'IdentifyCmd/Transition' = II (code 2)."));
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_LOAD_WARNING).size(), 1u);
}

TEST(LoaderMailbox, InitCommandsGoToTheSlavesMailboxUnlessDisabled) {
  BenchOptions options;
  options.recordingTables = true;
  LoadBench bench(options);
  ASSERT_TRUE(bench.Ready());
  // One command for each of four protocols, and a second CoE command for 0x6061 that is marked as
  // disabled and must leave no call behind.
  const std::string mailbox =
      "<Mailbox><Recv><StatusBitAddr>#x801</StatusBitAddr></Recv><Protocol>CoE</Protocol><CoE><InitCmds>"
      "<InitCmd><Transition>PS</Transition><Ccs>1</Ccs><Index>#x6060</Index><SubIndex>0</SubIndex><Data>08</Data>"
      "</InitCmd><InitCmd><Transition>PS</Transition><Ccs>1</Ccs><Index>#x6061</Index><SubIndex>0</SubIndex>"
      "<Data>08</Data><Disabled>true</Disabled></InitCmd></InitCmds></CoE><EoE><InitCmds><InitCmd>"
      "<Transition>PS</Transition><Type>2</Type><Data>C0A80001</Data></InitCmd></InitCmds></EoE><SoE><InitCmds>"
      "<InitCmd><Transition>PS</Transition><IDN>2</IDN><Data>E803</Data></InitCmd></InitCmds></SoE><AoE><InitCmds>"
      "<InitCmd><Transition>SO</Transition><Data>0011</Data></InitCmd></InitCmds></AoE></Mailbox>";
  ASSERT_EQ(bench.Load(Config(NamedMaster() + Slave("Drive", 1001, mailbox))), 0u);
  const EcatMailBox* box = bench.Master()->slaves[0]->mailbox;
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->statusBit, 0x801u);
  Lines added;
  // The recorder notes other calls too; only those that add a command are compared, in the order
  // in which they were made.
  for (const std::string& call : box->calls)
    if (call.rfind("add ", 0) == 0) added.push_back(call);
  // The last number is the size of the data: 08 is one byte, 0011 two. No entry for 0x6061
  // appears.
  EXPECT_EQ(added, (Lines{"add CoE 0x6060:0 1B", "add EoE type 2", "add SoE idn 2", "add AoE 2B"}));
}

// ---- Bad documents ----

// Every cut point of a document before its root element closes: each
// element boundary and a point inside each value.
std::vector<size_t> CutPoints(const std::string& text) {
  std::vector<size_t> cuts;
  // The last bracket closes the root element. No cut goes past it, so each part is an incomplete
  // document.
  const size_t closed = text.rfind('>');
  for (size_t i = 1; i <= closed; ++i) {
    // Cuts in front of a tag and right behind one. With the value 12 in an element a, these are
    // the places before the 1 and after the 2.
    if (text[i] == '<' || text[i - 1] == '>') cuts.push_back(i);
    // One character into a value: for 12 that is between the digits. A value of a single character
    // has no inside and gets no such cut.
    if (text[i - 1] == '>' && i + 1 < text.size() && text[i] != '<' && text[i + 1] != '<') cuts.push_back(i + 1);
  }
  // Removing neighbours is enough because the points are collected in rising order.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

TEST(LoaderBadDocuments, ADocumentCutShortNeverLoads) {
  const std::string eni = Compact();
  const std::vector<size_t> cuts = CutPoints(eni);
  // Keeps the test from passing idly if the document or the choice of cuts shrinks.
  ASSERT_GT(cuts.size(), 100u);
  // One bench serves all cuts, so each of them also shows that the failures before it left nothing
  // behind.
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  const std::string file = bench.Dir().File("cut.xml");
  for (size_t cut : cuts) {
    const std::string part = eni.substr(0, cut);
    bench.Dir().Write("cut.xml", part);
    // The events are counted per cut, and the bench would otherwise keep adding them up.
    bench.Events().clear();
    EXPECT_NE(EcatLoaderLoadFromFile(master, file.c_str()), 0u) << cut;
    EXPECT_EQ(master->loaderLoad, nullptr) << cut;
    // A chunk and the closing call, as a client streams it.
    EXPECT_EQ(EcatLoaderLoadFromString(master, part.data(), static_cast<int32_t>(part.size()), 0), 0u) << cut;
    // The chunk itself was accepted, since more text could have followed. Only the closing call
    // can tell that the document is incomplete.
    EXPECT_EQ(EcatLoaderLoadFromString(master, nullptr, 0, 1), 0x8006u) << cut;
    EXPECT_TRUE(bench.EventsOf(ECAT_EVENT_LOAD_DONE).empty()) << cut;
    // One failure from the file and one from the stream.
    EXPECT_EQ(bench.EventsOf(ECAT_EVENT_LOAD_FAILED).size(), 2u) << cut;
  }
  bench.Dir().Write("cut.xml", eni);
  // After all the failed loads the same master still takes the complete document.
  EXPECT_EQ(EcatLoaderLoadFromFile(master, file.c_str()), 0u);
}

TEST(LoaderBadDocuments, AnotherRootElementFailsAtOnce) {
  struct Case {
    const char* root;
  };
  // The second name ends in the expected one, so the root has to be compared as a whole and not
  // searched for it.
  const Case cases[] = {{"EtherCATInfo"}, {"EncryptedEtherCATConfig"}};
  for (const Case& c : cases) {
    std::string body;
    for (int i = 0; i < 200; ++i) body += "<Device><Type>Term</Type><Name>n</Name></Device>\n";
    const std::string text = std::string("<?xml version=\"1.0\"?>\n<") + c.root + ">\n" + body + "</" + c.root + ">\n";
    LoadBench bench;
    ASSERT_TRUE(bench.Ready());
    // The text is over 9800 bytes long, so the refusal comes in the first piece of 4000, long
    // before the document ends.
    EXPECT_EQ(bench.Load(text, {4000}), 0x8006u) << c.root;
    const Lines trace = bench.Trace();
    EXPECT_TRUE(Contains(trace, std::string("Not an ENI: the root element is '") + c.root +
                                    "', not 'EtherCATConfig'."))
        << c.root;
    // Without an early stop, each of the 200 devices could leave its own lines in the trace.
    EXPECT_LE(trace.size(), 2u) << c.root;
    EXPECT_EQ(bench.EventsOf(ECAT_EVENT_LOAD_FAILED), (std::vector<Event>{{ECAT_EVENT_LOAD_FAILED, 2, 0, 0}}))
        << c.root;
    EXPECT_TRUE(bench.EventsOf(ECAT_EVENT_LOAD_WARNING).empty()) << c.root;
    EXPECT_EQ(bench.Master()->loaderLoad, nullptr) << c.root;
  }
}

uint32_t FailSecondRead(EcatMaster* master, const char* text, int32_t length, uint8_t final) {
  g_calls.push_back({length, final});
  // Stands for a read error in the second chunk: a length of -1 together with the final flag tells
  // the loader that the source failed. The count includes the call just noted, so the list must be
  // empty at the start.
  if (g_calls.size() == 2) return EcatLoaderLoadFromString(master, text, -1, 1);
  return EcatLoaderLoadFromString(master, text, length, final);
}

TEST(LoaderBadDocuments, AFailedReadEndsTheLoadWithoutCachingIt) {
  LoadBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  std::string text = Config(NamedMaster() + Slave("Term", 1001));
  // Makes the file longer than one chunk of 8192 bytes, so that a second call happens, and leaves
  // the comment unfinished at the end of the first.
  text += "<!--" + std::string(9000, 'x') + "-->\n";
  bench.Dir().Write("eni.xml", text);
  g_calls.clear();
  EXPECT_EQ(EcatLoaderFeedFile(master, bench.Dir().File("eni.xml").c_str(), FailSecondRead), 0x8052u);
  // The feed stops at the first code that is not 0 and sends no closing call after it.
  EXPECT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(master->loaderLoad, nullptr);
  // Up to the first chunk's last tag; what was held after it stays out.
  const std::string last = "</EtherCATConfig>";
  EXPECT_EQ(bench.Dir().Read(ECAT_LOADER_CONFIG_FILE), text.substr(0, text.find(last) + last.size()));
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_LOAD_FAILED).size(), 1u);

  // A folder opens but cannot be read.
  EXPECT_EQ(EcatLoaderLoadFromFile(master, bench.Dir().Path().c_str()), 0x8052u);
  // A file that cannot be opened has another code than one that opens and then fails to read.
  EXPECT_EQ(EcatLoaderLoadFromFile(master, bench.Dir().File("missing.xml").c_str()), 0x8005u);
}

// ---- Credentials ----

// The document without its "User" elements.
std::string WithoutUsers(std::string text) {
  // The closing bracket in the search keeps the enclosing Users element out of it. The 7 is the
  // length of the end tag, which each user must have. Line breaks between users stay, as the cache
  // is expected to keep them.
  for (size_t at; (at = text.find("<User>")) != std::string::npos;)
    text.erase(at, text.find("</User>", at) + 7 - at);
  return text;
}

TEST(LoaderCredentials, UserElementsNeverReachTheCache) {
  const std::string eni =
      Config(NamedMaster() + Slave("Term", 1001) +
             "<Users>\n<User><Name>admin</Name><Roles>1</Roles><Password>secret-one</Password></User>\n"
             "<User><Name>op</Name><Password>secret-two</Password><Roles>2</Roles></User></Users>");
  const std::string expected = WithoutUsers(eni);
  // Checks the expectation itself: if the helper missed a user, the comparison below would accept
  // a cache with a password in it.
  ASSERT_EQ(expected.find("secret"), std::string::npos);
  std::mt19937 random(7);
  // The two extremes come first: everything in one piece, then one byte at a time, so that each
  // tag is cut at each of its characters.
  std::vector<std::vector<size_t>> splits = {{}, std::vector<size_t>(eni.size(), 1)};
  for (int i = 0; i < 30; ++i) splits.push_back(RandomSplit(random, eni.size(), 40));
  for (size_t i = 0; i < splits.size(); ++i) {
    LoadBench bench;
    ASSERT_TRUE(bench.Ready());
    ASSERT_EQ(bench.Load(eni, splits[i]), 0u) << i;
    // The users are left out of the cache only; the master itself still receives both.
    EXPECT_EQ(bench.Master()->userCount, 2u) << i;
    EXPECT_EQ(bench.Dir().Read(ECAT_LOADER_CONFIG_FILE), expected) << i;
  }
}

}  // namespace
