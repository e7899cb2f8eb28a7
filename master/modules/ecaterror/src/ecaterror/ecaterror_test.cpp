/*
 * Tests the trace ring through its functions, looking at the ring's fields where the array,
 * capacity or fill level is the point. The fixture creates a new ring for each test and destroys
 * it afterwards; as a new ring records nothing, tests that need lines call RecordAll first. Read
 * takes one whole line out per call, so reads consume the ring in order, and Message strips the
 * prefix, whose thread and time vary, leaving text that can be compared exactly.
 */
#include "modules/ecaterror/src/ecaterror/ecaterror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// 'H' in the pattern stands for an upper-case hexadecimal digit.
bool Matches(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = pattern[i] == 'H' ? (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

class Trace : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EcatErrorCreate(&ring_), 0u); }
  void TearDown() override { EXPECT_EQ(EcatErrorDestroy(&ring_), 0u); }
  void RecordAll() {
    ASSERT_EQ(EcatErrorSetTraceMode(&ring_, 1, 1), 0u);
    // Both masks are zero after Create, so the mode alone would still filter out every report.
    EcatErrorSetTraceCategories(&ring_, 0xFFFF, 0xFFFF);
  }
  // The oldest whole line, or "" when the ring is empty.
  std::string Read() {
    // Stored text is at most 255 characters, so one call takes the whole line and removes it.
    char buffer[ECAT_TRACE_LINE_SIZE];
    uint32_t length = 0;
    if (EcatErrorGetErrorDesc(&ring_, nullptr, nullptr, buffer, sizeof buffer, &length) != 0) return "";
    return std::string(buffer, length);
  }
  // The message part of a line.
  static std::string Message(const std::string& line) { return line.substr(line.find(": ") + 2); }

  EcatErrorTrace ring_;
};

TEST_F(Trace, FreshRingCountsButRecordsNothing) {
  EXPECT_EQ(ring_.capacity, 128u);
  for (uint32_t cls = 0; cls < 4; ++cls)
    EXPECT_EQ(EcatErrorSetError(&ring_, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, cls, "x"), 1u);
  EXPECT_EQ(EcatErrorSetError(&ring_, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, 1, "y"), 1u);
  EXPECT_EQ(EcatErrorSetError(&ring_, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, ECAT_TRACE_NO_CLASS, "z"), 0u);
  EXPECT_EQ(EcatErrorGetClassCount(&ring_, 0), 1u);
  EXPECT_EQ(EcatErrorGetClassCount(&ring_, 1), 2u);
  EXPECT_EQ(EcatErrorGetClassCount(&ring_, 3), 1u);
  // Filtered reports return before the storing step, which is where the array would be allocated.
  EXPECT_EQ(ring_.entries, nullptr);
  char buffer[8];
  EXPECT_EQ(EcatErrorGetErrorDesc(&ring_, nullptr, nullptr, buffer, sizeof buffer, nullptr), 2u);
  EXPECT_EQ(EcatErrorSetError(nullptr, 1, 32, 0, "x"), 0u);
}

TEST_F(Trace, LineFormatAndMasks) {
  RecordAll();
  EXPECT_EQ(EcatErrorSetError(&ring_, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER, ECAT_TRACE_NO_CLASS,
                              "slave %d lost", 7),
            1u);
  char buffer[ECAT_TRACE_LINE_SIZE];
  uint16_t severity = 0, location = 0;
  uint32_t length = 0;
  ASSERT_EQ(EcatErrorGetErrorDesc(&ring_, &severity, &location, buffer, sizeof buffer, &length), 0u);
  const std::string line(buffer, length);
  EXPECT_TRUE(Matches(line, "[HHHHHHHH][W][HHHHHHHHHHHHHHHH]Master: slave 7 lost")) << line;
  EXPECT_EQ(severity, ECAT_SEVERITY_WARNING);
  EXPECT_EQ(location, ECAT_LOCATION_MASTER);

  // Unknown severities and locations print empty names.
  EcatErrorSetError(&ring_, 3, 8, ECAT_TRACE_NO_CLASS, "odd");
  // 3 shares bits with the full mask and is recorded, yet equals no single severity; 8 is likewise
  // no known location.
  EXPECT_TRUE(Matches(Read(), "[HHHHHHHH][][HHHHHHHHHHHHHHHH]: odd"));

  struct Case {
    uint16_t mode, severityMask, locationMask;
    bool stored;
  };
  // Mode 2 lacks the recording bit, while 3 has it along with another. The third and fourth rows
  // each close one mask.
  const Case cases[] = {
      {0, 0xFFFF, 0xFFFF, false}, {2, 0xFFFF, 0xFFFF, false}, {1, ECAT_SEVERITY_ERROR, 0xFFFF, false},
      {1, 0xFFFF, ECAT_LOCATION_SLAVE, false}, {3, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(EcatErrorSetTraceMode(&ring_, c.mode, 1), 0u);
    EcatErrorSetTraceCategories(&ring_, c.severityMask, c.locationMask);
    EcatErrorSetError(&ring_, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER, 0, "m");
    // Reading also empties the ring, so the next case starts without a leftover line.
    EXPECT_EQ(Read() != "", c.stored) << c.mode << " " << c.severityMask << " " << c.locationMask;
  }
  EXPECT_EQ(EcatErrorSetTraceMode(&ring_, 1, 0), 0x8015u);
  EXPECT_EQ(EcatErrorSetTraceMode(nullptr, 1, 1), 0x8015u);
  // Still the mode of the last case: refused calls change nothing, and the whole value is kept,
  // not just the recording bit.
  EXPECT_EQ(EcatErrorGetTraceMode(&ring_), 3u);
}

TEST_F(Trace, NamesOfSeveritiesAndLocations) {
  const std::pair<uint32_t, const char*> severities[] = {{1, "T"}, {2, "W"}, {4, "E"}, {0, ""}, {3, ""}, {8, ""}};
  for (const auto& [id, name] : severities) EXPECT_STREQ(EcatErrorGetSeverityStrById(id), name) << id;
  // 33 is Master's 32 with an extra bit, and 8192 lies between CoE and AoE without a name; both
  // give an empty string.
  const std::pair<uint32_t, const char*> locations[] = {
      {32, "Master"},   {64, "Slave"},    {128, "Frame"}, {256, "Command"}, {512, "MasterThread"},
      {1024, "Loader"}, {2048, "Mailbox"}, {4096, "CoE"}, {16384, "AoE"},   {32768, "SoE"},
      {8192, ""},       {0, ""},          {33, ""}};
  for (const auto& [id, name] : locations) EXPECT_STREQ(EcatErrorGetLocationStrById(id), name) << id;
}

TEST_F(Trace, ReadsInPiecesWithTheRemainingLength) {
  RecordAll();
  // The prefix is 39 characters; 61 more make a line of 100.
  EcatErrorSetError(&ring_, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER, 0, "%s", std::string(61, 'm').c_str());
  EcatErrorSetError(&ring_, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER, 0, "next");
  std::string whole;
  char buffer[40];
  // Characters left before the read, then characters received: 100 - 40 = 60, 60 - 40 = 20, and
  // the last 20 fit the buffer, which removes the line.
  const uint32_t expected[][2] = {{100, 40}, {60, 40}, {20, 20}};
  for (const auto& [remaining, got] : expected) {
    EXPECT_EQ(ring_.inUse, 2u);  // still there until the last piece
    uint32_t length = 0;
    ASSERT_EQ(EcatErrorGetErrorDesc(&ring_, nullptr, nullptr, buffer, sizeof buffer, &length), 0u);
    EXPECT_EQ(length, remaining);
    whole.append(buffer, got);
  }
  EXPECT_EQ(ring_.inUse, 1u);
  EXPECT_EQ(whole.size(), 100u);
  EXPECT_EQ(Message(whole), std::string(61, 'm'));
  EXPECT_EQ(Message(Read()), "next");
  EXPECT_EQ(EcatErrorGetErrorDesc(&ring_, nullptr, nullptr, nullptr, 4, nullptr), 0x8015u);
  EXPECT_EQ(EcatErrorGetErrorDesc(nullptr, nullptr, nullptr, buffer, 4, nullptr), 0x8015u);
}

TEST_F(Trace, KeepsTheNewestAndResizes) {
  RecordAll();
  for (int i = 0; i < 130; ++i) EcatErrorSetError(&ring_, 1, 32, 0, "%d", i);
  EXPECT_EQ(ring_.inUse, 128u);
  EXPECT_EQ(Message(Read()), "2");

  // 127 lines, oldest at index 3 of the wrapped array: shrink to 10.
  EXPECT_EQ(EcatErrorSetMaxTraceCount(&ring_, 10), 0u);
  EXPECT_EQ(ring_.capacity, 10u);
  // These lay in slots 120 to 127, then 0 and 1, so the move had to follow the wrap.
  for (int i = 120; i < 130; ++i) EXPECT_EQ(Message(Read()), std::to_string(i));
  EXPECT_EQ(Read(), "");

  // Grow again: lines keep their order across the wrap.
  for (int i = 0; i < 15; ++i) EcatErrorSetError(&ring_, 1, 32, 0, "%d", i);
  // Fifteen lines in ten slots leave 5 to 14, with the oldest in slot 5. The move lays them out
  // from slot 0, and the next five follow in slots 10 to 14.
  EXPECT_EQ(EcatErrorSetMaxTraceCount(&ring_, 20), 0u);
  for (int i = 20; i < 25; ++i) EcatErrorSetError(&ring_, 1, 32, 0, "%d", i);
  for (int i : {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24}) EXPECT_EQ(Message(Read()), std::to_string(i));
  EXPECT_EQ(EcatErrorSetMaxTraceCount(&ring_, 20), 0u);  // unchanged

  EXPECT_EQ(EcatErrorSetMaxTraceCount(&ring_, 0), 0x8002u);
  EXPECT_EQ(EcatErrorSetMaxTraceCount(&ring_, 0x10000), 0x8002u);
  EXPECT_EQ(EcatErrorSetMaxTraceCount(nullptr, 5), 0x8002u);

  // Clear frees the lines; the ring records again afterwards.
  EcatErrorSetError(&ring_, 1, 32, 0, "before");
  EXPECT_EQ(EcatErrorClear(&ring_), 0u);
  EXPECT_EQ(Read(), "");
  // "before" left writeIndex at 1 and readIndex at 0, and Clear keeps both. This line is found
  // because storing into an empty ring resets them.
  EcatErrorSetError(&ring_, 1, 32, 0, "after");
  EXPECT_EQ(Message(Read()), "after");
}

TEST_F(Trace, LongMessagesAreCutWithinTheLine) {
  RecordAll();
  const std::string long_text(400, 'x');
  EcatErrorSetError(&ring_, 4, 64, 0, "%s", long_text.c_str());
  EcatErrorSetError(&ring_, 4, 64, 0, long_text.c_str());
  // A cut string argument ends in "..."; cut literal text fills the line.
  const std::string cut_argument = Read();
  // Of the 217 bytes after the prefix, the string argument fills 216 and the literal text below
  // all 217.
  EXPECT_EQ(cut_argument.size(), 254u);
  EXPECT_EQ(cut_argument.substr(cut_argument.size() - 3), "...");
  const std::string cut_text = Read();
  EXPECT_EQ(cut_text.size(), 255u);
  EXPECT_EQ(Message(cut_text), std::string(255 - 38, 'x'));  // a "Slave" prefix is 38 long
  EcatErrorSetError(&ring_, 4, 64, 0, "bad %q format");  // the formatter refuses it: a cut line, no garbage
  const std::string line = Read();
  EXPECT_LE(line.size(), 255u);
  EXPECT_EQ(line.find('\0'), std::string::npos);
}

TEST_F(Trace, ReportersInSeveralThreadsWithOneReader) {
  RecordAll();
  // With 16 slots for 1200 reports, lines can be overwritten while the reader is at work.
  EXPECT_EQ(EcatErrorSetMaxTraceCount(&ring_, 16), 0u);
  constexpr int kThreads = 4, kReports = 300;
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t)
    reporters.emplace_back([this, t] {
      for (int i = 0; i < kReports; ++i) EcatErrorSetError(&ring_, 2, 32, t % 4, "t%d %d", t, i);
    });
  std::thread reader([this] {
    // Lines here have at most 39 + 6 = 45 characters, so one read takes a whole line.
    char buffer[64];
    uint32_t length = 0;
    for (int i = 0; i < kThreads * kReports; ++i) {
      EcatErrorGetErrorDesc(&ring_, nullptr, nullptr, buffer, sizeof buffer, &length);
      // Stores the values already set, so mask writes run alongside the reporters without
      // filtering anything out.
      if (i % 50 == 0) EcatErrorSetTraceCategories(&ring_, 0xFFFF, 0xFFFF);
    }
  });
  for (auto& t : reporters) t.join();
  reader.join();
  uint32_t total = 0;
  // Counting does not depend on whether a line is later read or overwritten, so the total is
  // exactly 4 * 300 = 1200 once the reporters are joined.
  for (uint32_t cls = 0; cls < 4; ++cls) total += EcatErrorGetClassCount(&ring_, cls);
  EXPECT_EQ(total, static_cast<uint32_t>(kThreads * kReports));
  EXPECT_LE(ring_.inUse, 16u);
}

}  // namespace
