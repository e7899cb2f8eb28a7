// The frame logger and the data logger: switching on and off, fetching,
// the records of real exchanges against a simulated segment on its virtual
// clock, the data logger's records in the client's buffer, and a dissector's
// view of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ecat_segment_sim/pcap.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler_testbench.h"
#include "qel_test_support/ecat_tshark.h"

namespace {

using ecat_test::CommandPtr;
using ecat_test::Read;
using ecat_test::SchedulerBench;
using ecat_test::TraceLine;
using ecatsim::Delivery;

// Virtual time the tests add between steps. The segment's clock moves only when a test advances
// it, so time differences can be checked exactly instead of within a tolerance.
constexpr uint64_t kStepNs = 1000;

// The vector holds at least one record, so a maximum of 0 still passes a usable pointer and the
// call's answer concerns the maximum alone. The call's code comes back through `code`, the records
// as the result.
std::vector<ECAT_FRAME_INFO> Fetch(EcatSendScheduler* s, uint32_t maximum, uint32_t* code) {
  std::vector<ECAT_FRAME_INFO> records(maximum > 0 ? maximum : 1);
  uint32_t count = 0;
  *code = EcatSendSchedulerGetLastLoggedFrames(s, maximum, &count, records.data());
  // Cuts the vector to what was handed out: with a maximum of 3 and two finished records the
  // caller gets size 2. A call that leaves the count alone gives an empty vector.
  records.resize(count);
  return records;
}

// A field of a packed record by value (gtest binds references).
template <typename T>
T F(T value) {
  return value;
}

// Without a cookie from the caller, the one handed out is lost with `own`. Such a logger can then
// be ended only through the stop bit, which asks for no matching cookie. A capacity of 0 selects
// the default ring.
uint32_t Enable(EcatSendScheduler* s, uint32_t capacity = 0, uint32_t mode = 0, uint32_t* cookie = nullptr) {
  uint32_t own = 0;
  return EcatSendSchedulerEnableFrameLogger(s, 1, mode, capacity, cookie != nullptr ? cookie : &own);
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so do
// not compile in a function that returns one.
uint8_t Enabled(EcatSendScheduler* s) {
  uint8_t flag = 0;
  EXPECT_EQ(EcatSendSchedulerFrameLoggerIsEnabled(s, &flag), 0u);
  return flag;
}

// Counts only lines whose whole message equals the text and whose severity is warning; the same
// text at another severity adds nothing.
size_t Warnings(const std::vector<TraceLine>& lines, const std::string& text) {
  size_t n = 0;
  for (const TraceLine& line : lines) n += line.message == text && line.severity == ECAT_SEVERITY_WARNING;
  return n;
}

// ---- Frame logger: switching ----

TEST(FrameLogger, EnableAndDisableFollowTheCookieAndTheStopBit) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  EcatSendScheduler* s = bench.Scheduler();
  uint32_t cookie = 0;
  ASSERT_EQ(Enable(s, 0, 0, &cookie), 0u);
  EXPECT_EQ(s->frameLogger.capacity, ECAT_FRAME_LOGGER_DEFAULT_CAPACITY);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(Enable(s), ECAT_E_BUSY);
  // One more than the running logger's cookie, so it differs from it whatever number was handed
  // out.
  uint32_t wrong = cookie + 1;
  EXPECT_EQ(EcatSendSchedulerEnableFrameLogger(s, 0, 0, 0, &wrong), ECAT_E_INVALIDARG);
  EXPECT_EQ(Enabled(s), 1);
  // The stop bit stops any logger, and never enables one.
  EXPECT_EQ(Enable(s, 0, ECAT_FRAME_LOGGER_MODE_STOP), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSendSchedulerEnableFrameLogger(s, 0, ECAT_FRAME_LOGGER_MODE_STOP, 0, &wrong), 0u);
  EXPECT_EQ(Enabled(s), 0);
  EXPECT_EQ(EcatSendSchedulerEnableFrameLogger(s, 0, 0, 0, &cookie), 0u) << "disabling a stopped logger";
  // A new logger gets a new cookie; its own cookie disables it.
  uint32_t next = 0;
  ASSERT_EQ(Enable(s, 4, 0, &next), 0u);
  // Cookies grow from one logger to the next, so a client still holding the old cookie does not
  // hold the new logger's.
  EXPECT_GT(next, cookie);
  EXPECT_EQ(EcatSendSchedulerEnableFrameLogger(s, 0, 0, 0, &next), 0u);
  EXPECT_EQ(Enabled(s), 0);
}

TEST(FrameLogger, CapacitiesThatWouldWrapTheRingSizeAreRefused) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  EcatSendScheduler* s = bench.Scheduler();
  struct Case {
    uint32_t capacity;
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {ECAT_FRAME_LOGGER_MAX_CAPACITY, 0, "the largest ring"},
      {ECAT_FRAME_LOGGER_MAX_CAPACITY + 1, ECAT_E_INVALIDARG, "one entry more"},
      // 57,266,231 x 75 wraps 32 bits to a block of 29 bytes.
      {57266231u, ECAT_E_INVALIDARG, "wraps to a small block on 32 bits"},
      {0xFFFFFFFFu, ECAT_E_INVALIDARG, "all ones"},
  };
  for (const Case& c : cases) {
    uint32_t cookie = 0;
    EXPECT_EQ(Enable(s, c.capacity, 0, &cookie), c.code) << c.text;
    EXPECT_EQ(Enabled(s), c.code == 0 ? 1 : 0) << c.text;
    // Ends the logger a successful case left running. Without this the ring from the first case
    // would still be on, and the refused cases would read as enabled. After a refusal there is
    // nothing to stop, so the result is not checked.
    EcatSendSchedulerEnableFrameLogger(s, 0, ECAT_FRAME_LOGGER_MODE_STOP, 0, &cookie);
  }
}

// ---- Frame logger: records ----

TEST(FrameLogger, FetchReportsOffEmptyBusyAndHandsOutFinishedRecordsOldestFirst) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  EcatSendScheduler* s = bench.Scheduler();
  uint32_t code = 0;
  // The logger is still off here, yet a maximum of 0 gives the argument error and not "no more
  // items": the argument is judged before the state.
  Fetch(s, 0, &code);
  EXPECT_EQ(code, ECAT_E_INVALIDARG);
  Fetch(s, 4, &code);
  EXPECT_EQ(code, ECAT_S_NOMOREITEMS) << "off";
  ASSERT_EQ(Enable(s), 0u);
  Fetch(s, 4, &code);
  EXPECT_EQ(code, ECAT_S_NOMOREITEMS) << "empty";

  CommandPtr read = Read(2);
  ASSERT_EQ(bench.Send({read.get()}), 0u);
  // With deferred delivery the answer waits until DeliverPending, so the only entry is unfinished.
  // That is reported as busy, which a client can tell from an empty ring.
  EXPECT_TRUE(Fetch(s, 4, &code).empty());
  EXPECT_EQ(code, ECAT_FRAME_LOGGER_BUSY) << "answer still out";
  bench.Driver().DeliverPending();
  // Each answer is delivered before the next send, so every entry is finished. With the first
  // exchange this makes five records, numbered 0 to 4.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(bench.Send({read.get()}), 0u);
    bench.Driver().DeliverPending();
  }
  // Fetching removes what it hands out: a maximum of 3 takes records 0 to 2, the next call gets
  // the remaining 3 and 4, and a third finds nothing.
  const auto first = Fetch(s, 3, &code);
  EXPECT_EQ(code, 0u);
  const auto second = Fetch(s, 3, &code);
  EXPECT_EQ(code, 0u);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 2u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(F(first[i].sequence), i);
  EXPECT_EQ(F(second[0].sequence), 3u);
  EXPECT_EQ(F(second[1].sequence), 4u);
  Fetch(s, 3, &code);
  EXPECT_EQ(code, ECAT_S_NOMOREITEMS);
}

TEST(FrameLogger, RecordsFollowEachFrameThroughItsLife) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  EcatSendScheduler* s = bench.Scheduler();
  ASSERT_EQ(Enable(s), 0u);
  CommandPtr read = Read(6, 0x0130);
  struct Case {
    uint16_t priority;
    uint16_t type;
    const char* text;
  };
  // The priority alone picks the queue, and the queue decides the type that the record carries.
  const Case cases[] = {
      {ECAT_PRIORITY_CYCLIC_READ, ECAT_FRAME_INFO_CYCLIC, "cyclic queue"},
      {ECAT_PRIORITY_WORKER, ECAT_FRAME_INFO_ACYCLIC, "acyclic queue"},
  };
  for (const Case& c : cases) {
    bench.Segment().Advance(kStepNs);
    ASSERT_EQ(bench.Send({read.get()}, c.priority), 0u) << c.text;
    // The only advance between send and delivery. A frame sent at time T is therefore received at
    // T + 1000, which the exact difference below relies on.
    bench.Segment().Advance(kStepNs);
    bench.Driver().DeliverPending();
    uint32_t code = 0;
    const auto records = Fetch(s, 4, &code);
    ASSERT_EQ(records.size(), 1u) << c.text;
    const ECAT_FRAME_INFO& r = records[0];
    // Taking the sent frames also empties the bench's list, so each case sees just its own frame.
    const auto sent = bench.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(F(r.type), c.type) << c.text;
    // The clock stands still during the send, so these four times may be equal. Only the receive
    // time must be strictly later.
    EXPECT_LE(F(r.assembledNs), F(r.queuedNs)) << c.text;
    EXPECT_LE(F(r.queuedNs), F(r.sendStartNs)) << c.text;
    EXPECT_LE(F(r.sendStartNs), F(r.sendDoneNs)) << c.text;
    EXPECT_LT(F(r.sendDoneNs), F(r.receivedNs)) << c.text;
    EXPECT_EQ(F(r.receivedNs) - F(r.sendDoneNs), kStepNs) << c.text;
    EXPECT_EQ(F(r.adapter), 0u) << c.text;
    EXPECT_EQ(F(r.recvAdapter), 0u) << c.text;
    EXPECT_EQ(F(r.length), sent[0].size()) << c.text;
    EXPECT_EQ(F(r.recvLength), sent[0].size()) << c.text;
    EXPECT_EQ(F(r.sendResult), 0u) << c.text;
    EXPECT_EQ(F(r.frameResult), 0u) << c.text;
    EXPECT_EQ(F(r.resendSequence), ECAT_LOGGER_NO_ENTRY) << c.text;
  }
}

// The steps as the scheduler calls them, on slots of its own.
TEST(FrameLogger, ARedundancyResendLinksItsEntryAndAFullRingDropsFrames) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  EcatSendScheduler* s = bench.Scheduler();
  EcatFrameLogger* l = &s->frameLogger;
  ASSERT_EQ(Enable(s, 3), 0u);
  EcatSendQueueSlot a{}, b{}, c{};
  // Zero is a real sequence number, the first one a new logger gives. A slot left at zero would
  // seem to own that entry, so each must start with the "no entry" mark, as the scheduler's own
  // slots do.
  for (EcatSendQueueSlot* slot : {&a, &b, &c}) slot->logSequence = ECAT_LOGGER_NO_ENTRY;
  a.length = 60;
  // The last argument is the queue's kind, as the scheduler passes it: 1 for cyclic, 0 for
  // acyclic.
  ASSERT_EQ(EcatFrameLoggerStartQueueingFrame(l, &a, 1), 0u);
  ASSERT_EQ(EcatFrameLoggerStartSendingFrame(l, &a, 1), 0u);
  a.sendResult = 0;
  ASSERT_EQ(EcatFrameLoggerDoneSendingFrame(l, &a), 0u);
  // The resend finishes entry 0, links it to a new entry 1 and moves the slot there. Slot b then
  // takes entry 2, which fills the ring of three.
  ASSERT_EQ(EcatFrameLoggerStartSendingRedundancyFrame(l, &a, 1), 0u);
  EXPECT_EQ(a.logSequence, 1u) << "the slot follows the resend's entry";
  ASSERT_EQ(EcatFrameLoggerStartQueueingFrame(l, &b, 0), 0u);
  // Three entries in use: the fourth frame is not logged.
  EXPECT_EQ(EcatFrameLoggerStartQueueingFrame(l, &c, 0), ECAT_LOGGER_NOT_LOGGED);
  EXPECT_EQ(c.logSequence, ECAT_LOGGER_NO_ENTRY);
  EXPECT_EQ(EcatFrameLoggerReceivedFrame(l, &c), ECAT_LOGGER_NOT_LOGGED);

  uint32_t code = 0;
  auto records = Fetch(s, 4, &code);
  // Fetching stops at the first unfinished entry. Entry 0 was finished by the resend, while entry
  // 1 still waits for its end.
  ASSERT_EQ(records.size(), 1u) << "the resend's entry is still busy";
  EXPECT_EQ(F(records[0].sequence), 0u);
  EXPECT_EQ(F(records[0].resendSequence), 1u);
  EXPECT_EQ(F(records[0].length), 60u);
  EXPECT_EQ(EcatFrameLoggerDoneLoggingFrame(l, &a), 0u);
  EXPECT_EQ(EcatFrameLoggerDoneLoggingFrame(l, &a), ECAT_LOGGER_NOT_LOGGED) << "closed once";
  EXPECT_EQ(EcatFrameLoggerDoneLoggingFrame(l, &b), 0u);
  records = Fetch(s, 4, &code);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(F(records[0].sequence), 1u);
  EXPECT_EQ(F(records[0].resendSequence), ECAT_LOGGER_NO_ENTRY);
  EXPECT_EQ(F(records[1].type), ECAT_FRAME_INFO_ACYCLIC);
  // Fetched entries leave the ring: the slot of one that is gone records
  // nothing.
  EXPECT_EQ(EcatFrameLoggerReceivedFrame(l, &b), ECAT_LOGGER_NOT_LOGGED);
  // Fetching has emptied the ring, so slot c can be logged now. It gets number 3: the refused
  // attempt used up no number, and numbering goes on across fetches.
  EXPECT_EQ(EcatFrameLoggerStartAssemblingFrame(l, &c, 0), 0u);
  EXPECT_EQ(c.logSequence, 3u);
}

// ---- Data logger ----

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Copied with memcpy because a record may start at an address not aligned for 64 bits. The stamp
// is read in the host's byte order.
uint64_t Stamp(const uint8_t* p) {
  uint64_t v = 0;
  memcpy(&v, p, sizeof v);
  return v;
}

TEST(DataLogger, ArgumentsAndStatesGiveTheirCodes) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  EcatSendScheduler* s = bench.Scheduler();
  EcatMaster* m = bench.Master();
  std::vector<uint8_t> buffer(4000);
  const uint8_t frame[60] = {};
  // Starts as 1, so the 0 expected before any start must have been written by the query.
  uint8_t flag = 1;
  EXPECT_EQ(EcatMasterStartDatalogging(nullptr, buffer.data(), 4000, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterStartDatalogging(m, nullptr, 4000, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterStartDatalogging(m, buffer.data(), ECAT_DATA_LOGGER_RECORD_SIZE - 1, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSendSchedulerDataLogging(s, frame, sizeof frame, 0, 1), ECAT_E_DATALOGGERSTOPPED);
  EXPECT_EQ(EcatMasterStopDatalogging(m), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterIsDataloggingStarted(m, &flag), 0u);
  EXPECT_EQ(flag, 0);
  // A buffer of exactly one record is the smallest accepted; one byte less was refused above.
  ASSERT_EQ(EcatMasterStartDatalogging(m, buffer.data(), ECAT_DATA_LOGGER_RECORD_SIZE, 0), 0u);
  EXPECT_EQ(EcatMasterStartDatalogging(m, buffer.data(), 4000, 0), ECAT_E_BUSY);
  EXPECT_EQ(EcatMasterIsDataloggingStarted(m, &flag), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(EcatMasterStopDatalogging(m), 0u);
  EXPECT_EQ(EcatMasterStopDatalogging(nullptr), ECAT_E_INVALIDPOINTER);
}

TEST(DataLogger, RecordsWrapToTheStartAndCarryLengthDirectionAndAdapter) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  EcatSendScheduler* s = bench.Scheduler();
  std::vector<uint8_t> buffer(4000, 0);
  ASSERT_EQ(EcatSendSchedulerStartDataLogging(s, buffer.data(), 4000, 0), 0u);
  struct Case {
    uint16_t length;
    uint16_t adapter;
    uint8_t sent;
    uint32_t offset;
    const char* text;
  };
  // A full record takes 8 bytes of stamp, 2 of length, 1514 of frame and 4 of trailer, 1528 in
  // all. Three of those exceed the 4000-byte buffer, so the third goes back to offset 0. Adapter
  // 0x0102 has two different bytes, so a swapped byte order would show.
  const Case cases[] = {
      {60, 0, 1, 0, "first record"},
      {1600, 1, 0, ECAT_DATA_LOGGER_RECORD_SIZE, "second, cut to 1514"},
      {100, 0x0102, 1, 0, "a third does not fit before the end"},
  };
  std::vector<uint8_t> frame(1600);
  // The pattern repeats only every 256 bytes, so a copy taken from a slightly wrong offset fails
  // the comparison.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
  for (const Case& c : cases) {
    bench.Segment().Advance(kStepNs);
    ASSERT_EQ(EcatSendSchedulerDataLogging(s, frame.data(), c.length, c.adapter, c.sent), 0u) << c.text;
    const uint8_t* r = buffer.data() + c.offset;
    const uint32_t n = c.length < 1514 ? c.length : 1514;
    EXPECT_EQ(Stamp(r), bench.Segment().Now()) << c.text;
    // The length field counts the frame and its 4 trailer bytes. For 60 bytes it holds 64, with
    // the direction at byte 71 and the adapter at bytes 72 and 73. For 1600 bytes the frame is cut
    // to 1514, so it holds 1518.
    EXPECT_EQ(Le16(r + 8), n + 4) << c.text;
    EXPECT_EQ(memcmp(r + 10, frame.data(), n), 0) << c.text;
    EXPECT_EQ(r[11 + n], c.sent != 0 ? ECAT_DATA_LOGGER_SENT : ECAT_DATA_LOGGER_RECEIVED) << c.text;
    EXPECT_EQ(Le16(r + 12 + n), c.adapter) << c.text;
  }
  EXPECT_EQ(EcatSendSchedulerStopDataLogging(s), 0u);
}

TEST(DataLogger, ALaggingConsumerIsReportedOncePerStart) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  EcatSendScheduler* s = bench.Scheduler();
  const std::string text = "Data logger: buffer overflow detected.";
  std::vector<uint8_t> buffer(4 * ECAT_DATA_LOGGER_RECORD_SIZE, 0);
  const uint8_t frame[60] = {1};
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(EcatSendSchedulerStartDataLogging(s, buffer.data(), static_cast<uint32_t>(buffer.size()), 0), 0u);
    // A consumer that keeps up clears each stamp: no report.
    for (int i = 0; i < 8; ++i) {
      bench.Segment().Advance(kStepNs);
      ASSERT_EQ(EcatSendSchedulerDataLogging(s, frame, sizeof frame, 0, 1), 0u);
      // A zero stamp marks a record as read. Clearing the first 8 bytes of all four records after
      // each write plays a consumer that is always up to date.
      for (uint32_t at = 0; at < buffer.size(); at += ECAT_DATA_LOGGER_RECORD_SIZE) memset(&buffer[at], 0, 8);
    }
    EXPECT_EQ(Warnings(bench.TakeTrace(), text), 0u) << "start " << start;
    // A consumer that reads nothing: the record two ahead is still unread.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(EcatSendSchedulerDataLogging(s, frame, sizeof frame, 0, 1), 0u);
    EXPECT_EQ(Warnings(bench.TakeTrace(), text), 1u) << "start " << start;
    ASSERT_EQ(EcatSendSchedulerStopDataLogging(s), 0u);
    // Stamps left from this run would look like unread records and raise the warning in the next
    // run's first phase.
    std::fill(buffer.begin(), buffer.end(), 0);
  }
}

// ---- A dissector's view of the data logger's records ----

std::vector<std::vector<uint8_t>> PcapFrames(const std::string& path) {
  std::vector<std::vector<uint8_t>> frames;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return frames;
  // A pcap file starts with a 24-byte header. Each packet then has a 16-byte header with the
  // stored length at offset 8, followed by its bytes. Times are skipped, so only contents and
  // order are compared.
  uint8_t header[24];
  if (std::fread(header, 1, sizeof header, f) == sizeof header) {
    uint8_t record[16];
    while (std::fread(record, 1, sizeof record, f) == sizeof record) {
      uint32_t length = 0;
      memcpy(&length, record + 8, 4);
      std::vector<uint8_t> bytes(length);
      // A packet cut short ends the reading; those before it are kept, and the caller's count then
      // shows the gap.
      if (std::fread(bytes.data(), 1, length, f) != length) break;
      frames.push_back(std::move(bytes));
    }
  }
  std::fclose(f);
  return frames;
}

// The records of a data-logger buffer, in order, as a pcap file.
bool RecordsToPcap(const std::vector<uint8_t>& buffer, const std::string& path) {
  ecatsim::PcapWriter writer;
  if (!writer.Open(path.c_str())) return false;
  for (size_t at = 0; at + ECAT_DATA_LOGGER_RECORD_SIZE <= buffer.size(); at += ECAT_DATA_LOGGER_RECORD_SIZE) {
    const uint64_t stamp = Stamp(&buffer[at]);
    // The buffer starts zeroed, so the first zero stamp marks the end of the written records.
    // Every record must therefore carry a time other than 0.
    if (stamp == 0) break;
    // Drops the 4 trailer bytes the length field includes, leaving the frame as it was on the
    // wire: a field of 64 gives 60 bytes.
    writer.Write(stamp, &buffer[at + 10], Le16(&buffer[at + 8]) - 4u);
  }
  return writer.Close();
}

TEST(DataLogger, RecordsOfAThousandCyclesEqualTheSegmentsCaptureAndDissectCleanly) {
  SchedulerBench bench(Delivery::Deferred, false, false);
  ASSERT_TRUE(bench.Ready());
  EcatSendScheduler* s = bench.Scheduler();
  constexpr uint32_t kCycles = 1000;
  // Room for every record and the two the overflow test looks ahead: the
  // test reads the records only at the end.
  std::vector<uint8_t> buffer((2 * kCycles + 2) * ECAT_DATA_LOGGER_RECORD_SIZE, 0);
  // The process id keeps the files of test runs working in the same directory at the same time
  // apart.
  const std::string tag = std::to_string(::getpid());
  const std::string segmentPath = "datalog_segment_" + tag + ".pcap";
  const std::string loggedPath = "datalog_records_" + tag + ".pcap";
  // Capture and logger both start before the first send and stop after the last delivery, so they
  // see the same frames.
  ASSERT_TRUE(bench.Driver().Capture(segmentPath.c_str()));
  ASSERT_EQ(EcatSendSchedulerStartDataLogging(s, buffer.data(), static_cast<uint32_t>(buffer.size()), 0), 0u);
  CommandPtr a = Read(2, 0x0130), b = Read(8, 0x0000);
  for (uint32_t cycle = 0; cycle < kCycles; ++cycle) {
    // Odd cycles use the cyclic queue and even ones the acyclic queue. Each cycle adds two
    // records, the frame sent and its answer, so 1000 cycles give 2000.
    ASSERT_EQ(bench.Send({a.get(), b.get()}, cycle % 2 != 0 ? ECAT_PRIORITY_CYCLIC_READ : ECAT_PRIORITY_WORKER), 0u);
    bench.Driver().DeliverPending();
    bench.Segment().Advance(kStepNs);
  }
  ASSERT_EQ(EcatSendSchedulerStopDataLogging(s), 0u);
  ASSERT_TRUE(bench.Driver().StopCapture());
  ASSERT_TRUE(RecordsToPcap(buffer, loggedPath));
  const auto captured = PcapFrames(segmentPath);
  const auto logged = PcapFrames(loggedPath);
  std::remove(segmentPath.c_str());
  ASSERT_EQ(logged.size(), 2 * kCycles);
  // Comparing inside EXPECT_TRUE keeps a failure to this message instead of printing frame
  // contents.
  EXPECT_TRUE(logged == captured) << "records differ from the segment's capture";

  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  const bool ran = ecat_test::Tshark(loggedPath, {"ecat.idx"}, &frames, &why);
  std::remove(loggedPath.c_str());
  // Reached only after the byte comparison, so a machine without a usable dissector still checks
  // the records against the capture.
  if (!ran) GTEST_SKIP() << why << "; the dissector's view is not checked";
  ASSERT_EQ(frames.size(), 2 * kCycles);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_FALSE(frames[i].malformed) << i;
    EXPECT_FALSE(frames[i].expertWarning) << i;
    // The index field was the only one asked for, so it is field 0. It stays empty when the
    // dissector finds no EtherCAT datagram in the frame.
    EXPECT_FALSE(frames[i].fields[0].empty()) << "not an EtherCAT frame: " << i;
  }
}

}  // namespace
