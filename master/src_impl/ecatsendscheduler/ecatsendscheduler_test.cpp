// The send scheduler against a simulated segment in step mode: frame
// numbering, matching of answers, time-outs, the slot ring, waiting senders,
// the delayed list and its budget on the segment's virtual clock, polling,
// and the master's synchronous send.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "modules/ecatobject/src/ecatobject/ecatobject.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler_testbench.h"
#include "tests/ecat_frame_maker.h"
#include "qel_test_support/ecat_tshark.h"

namespace {

using ecat_test::CommandPtr;
using ecat_test::Indexes;
using ecat_test::Read;
using ecat_test::SchedulerBench;
using ecat_test::TraceLine;
using ecatsim::Delivery;
using ecatsim::FaultKind;
using ecatsim::FaultRule;

// Each test builds a SchedulerBench, sends commands through its scheduler and then moves
// everything by hand. DeliverPending hands over the answers that are due, Segment().Advance moves
// the virtual clock, SetCycle sets the cycle counter, and time-out passes and delayed sends are
// called directly. Faults must be added before the send they are meant for. Results are read from
// the wait record, the trace lines, the frames taken with TakeSent and the commands' reference
// counts, where 1 means that the test alone holds the command.
constexpr uint64_t kLongPeriod = 1000000000;

// The rule starts at frame number from, counted from 0 in the order of sending, and covers times
// frames. The meaning of value depends on the kind: nanoseconds for Delay, a number of frames for
// LateReuse.
FaultRule Rule(FaultKind kind, uint32_t from = 0, uint32_t times = 1, uint32_t value = 0) {
  FaultRule rule;
  rule.kind = kind;
  rule.from = from;
  rule.times = times;
  rule.value = value;
  return rule;
}

// Text and severity must both match exactly, so a message that contains an error code has to be
// given with that code.
bool HasLine(const std::vector<TraceLine>& lines, const std::string& text, uint16_t severity = ECAT_SEVERITY_ERROR) {
  for (const TraceLine& line : lines)
    if (line.message == text && line.severity == severity) return true;
  return false;
}

// Each frame under way with the command adds one to the test's own reference, so three open frames
// with one command give 4.
uint32_t Refs(const CommandPtr& command) { return __atomic_load_n(&command->refCount, __ATOMIC_ACQUIRE); }

// ---- Numbering ----

TEST(SendScheduler, FramesCarryTheirSlotInTheIndexOfEveryDatagram) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  // Both commands fit one frame, so each send yields two datagrams, which must carry the same
  // index.
  CommandPtr a = Read(2, 0x0130), b = Read(4, 0x0000);
  // The process id in the name keeps test processes that run side by side from writing the same
  // capture.
  const std::string path = "sched_index_" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(bench.Driver().Capture(path.c_str()));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(bench.Send({a.get(), b.get()}, ECAT_PRIORITY_CYCLIC_READ), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(bench.Send({a.get(), b.get()}), 0u);
  bench.Driver().DeliverPending();
  ASSERT_TRUE(bench.Driver().StopCapture());
  // The two queues number apart: cyclic frames count from 1 and acyclic ones from 128, and sending
  // one kind does not move the other's index.
  const std::vector<std::vector<uint8_t>> expected = {{1, 1}, {2, 2}, {3, 3}, {128, 128}, {129, 129}, {130, 130}};
  const auto sent = bench.TakeSent();
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(Indexes(sent[i]), expected[i]) << "frame " << i;
  for (const TraceLine& line : bench.TakeTrace()) ADD_FAILURE() << line.message;

  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  const bool ran = ecat_test::Tshark(path, {"ecat.idx"}, &frames, &why);
  // The capture is deleted before the skip below can leave the test.
  std::remove(path.c_str());
  if (!ran) GTEST_SKIP() << why << "; the dissector's view is not checked";
  // Each frame as sent and as answered.
  ASSERT_EQ(frames.size(), 2 * expected.size());
  // The capture has the sent and the answered copy next to each other, so records 0 and 1 are both
  // compared with expected[0], 2 and 3 with expected[1].
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::vector<uint32_t> numbers = ecat_test::Numbers(frames[i].fields[0]);
    EXPECT_EQ(std::vector<uint8_t>(numbers.begin(), numbers.end()), expected[i / 2]) << i;
  }
}

// ---- Receiving ----

TEST(SendScheduler, BadFramesAndIndexZeroAreReportedWithoutTouchingASlot) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  CommandPtr read = Read(2);
  EcatSendWaitRecord* record = nullptr;
  ASSERT_EQ(bench.SendWaiting({read.get()}, &record), 0u);
  // The frame as sent serves as a well-formed answer, which each case then spoils in one byte.
  std::vector<uint8_t> answer = bench.TakeSent().at(0);
  struct Case {
    const char* text;
    void (*spoil)(std::vector<uint8_t>&);
    uint32_t code;
    const char* line;
  };
  // Bytes 12 and 13 hold the EtherType, 14 and 15 the EtherCAT header with the length, and 17 the
  // first datagram's index. Setting byte 14 to 0xFF thus claims at least 255 bytes, far more than
  // this short frame has.
  const Case cases[] = {
      {"index 0", [](std::vector<uint8_t>& f) { f[17] = 0; }, ECAT_E_INVALIDARG, "Wrong EtherCAT frame."},
      {"other EtherType", [](std::vector<uint8_t>& f) { f[13] = 0xA5; }, ECAT_E_INVALIDFRAMESIZE,
       "Invalid ethernet frame."},
      {"length past the frame", [](std::vector<uint8_t>& f) { f[14] = 0xFF; }, ECAT_E_INVALIDFRAMESIZE,
       "Invalid ethernet frame."},
  };
  const uint32_t invalidBefore = EcatErrorGetClassCount(&bench.Master()->trace, 3);
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = answer;
    c.spoil(frame);
    EXPECT_EQ(EcatSendSchedulerReceive(bench.Scheduler(), frame.data(), static_cast<uint16_t>(frame.size()), 0),
              c.code)
        << c.text;
    const auto lines = bench.TakeTrace();
    EXPECT_TRUE(HasLine(lines, c.line)) << c.text;
  }
  // Only the two malformed frames count in class 3; the one with index 0 is reported but not
  // counted there.
  EXPECT_EQ(EcatErrorGetClassCount(&bench.Master()->trace, 3), invalidBefore + 2);
  // The frame still waits for its own answer.
  EXPECT_EQ(bench.Driver().DeliverPending(), 1u);
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), record, nullptr), 0u);
}

TEST(SendScheduler, AnswersThatAreNotTheFramesOwnAreIgnored) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  CommandPtr read = Read(8, 0x0100);
  ASSERT_EQ(bench.Send({read.get()}), 0u);
  const std::vector<uint8_t> sent = bench.TakeSent().at(0);
  using ecat_test::Datagram;
  using ecat_test::MakeFrame;
  struct Case {
    const char* text;
    std::vector<uint8_t> frame;
  };
  // The open frame is a BRD of 8 bytes at 0x0100 in index 128, which appears in the datagram as
  // address 0x01000000. Each of the first four cases differs from it in one thing: the data
  // length, the address, or the index (129 has sent nothing, 1 belongs to the cyclic queue).
  const Case cases[] = {
      {"shorter than sent", MakeFrame({Datagram{ECAT_CMD_BRD, 128, 0x01000000, std::vector<uint8_t>(4), 2}})},
      {"another frame of the same index",
       MakeFrame({Datagram{ECAT_CMD_BRD, 128, 0x02000000, std::vector<uint8_t>(8), 2}})},
      {"a slot that sent nothing", MakeFrame({Datagram{ECAT_CMD_BRD, 129, 0x01000000, std::vector<uint8_t>(8), 2}})},
      {"the cyclic queue's", MakeFrame({Datagram{ECAT_CMD_BRD, 1, 0x01000000, std::vector<uint8_t>(8), 2}})},
      {"over 1514 bytes", std::vector<uint8_t>(1515, 0)},
      {"under 16 bytes", std::vector<uint8_t>(sent.begin(), sent.begin() + 15)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = c.frame;
    EXPECT_EQ(EcatSendSchedulerReceive(bench.Scheduler(), frame.data(), static_cast<uint16_t>(frame.size()), 0),
              ECAT_E_UNMATCHEDFRAME)
        << c.text;
  }
  // The real answer still has its slot to complete, so none of the rejected ones used it up.
  EXPECT_EQ(bench.Driver().DeliverPending(), 1u);
  // A duplicate of the answer finds its slot complete.
  std::vector<uint8_t> again = sent;
  EXPECT_EQ(EcatSendSchedulerReceive(bench.Scheduler(), again.data(), static_cast<uint16_t>(again.size()), 0),
            ECAT_E_UNMATCHEDFRAME);
  EXPECT_EQ(Refs(read), 1u);
}

TEST(SendScheduler, AnAnswerAfterItsSlotWasReusedIsIgnored) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  // The first frame's answer is held back until its slot carries another
  // frame: the 128th frame after it. The ring keeps its next slot free, so
  // the first frame was given up one frame earlier.
  ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::LateReuse, 0, 1, 128)), ecatsim::SimStatus::Ok);
  // Different lengths and addresses let the late answer be told from the frame that now holds the
  // slot: 16 bytes at 0x0100 against 8 bytes at 0x0200.
  CommandPtr first = Read(16, 0x0100), filler = Read(2, 0x0130), reuse = Read(8, 0x0200);
  EcatSendWaitRecord* lost = nullptr;
  ASSERT_EQ(bench.SendWaiting({first.get()}, &lost), 0u);
  // The first frame has index 128 and the 127 fillers take 129 to 255, so the next frame gets 128
  // again.
  for (int i = 0; i < 127; ++i) {
    ASSERT_EQ(bench.Send({filler.get()}), 0u);
    bench.Driver().DeliverPending();
  }
  EcatSendWaitRecord* record = nullptr;
  ASSERT_EQ(bench.SendWaiting({reuse.get()}, &record), 0u);
  const auto sent = bench.TakeSent();
  ASSERT_EQ(Indexes(sent.back()), std::vector<uint8_t>{128});
  // The first frame was given up when its slot was taken again.
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), lost, nullptr), ECAT_E_FRAMERECVTIMEOUT);
  // Its answer, longer than the new frame, arrives while that one waits.
  std::vector<uint8_t> late = sent.front();
  EXPECT_EQ(EcatSendSchedulerReceive(bench.Scheduler(), late.data(), static_cast<uint16_t>(late.size()), 0),
            ECAT_E_UNMATCHEDFRAME);
  // The index alone would match, so this shows that the slot's new request was not completed by
  // the old answer.
  EXPECT_EQ(record->done, 0u);
  bench.Driver().DeliverPending();
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), record, nullptr), 0u);
  EXPECT_EQ(Refs(first), 1u);
  EXPECT_EQ(Refs(reuse), 1u);
}

// A service standing in for the event handler on a master object.
class EventProbe {
 public:
  // The object keeps this as the user pointer of Send, so the probe must not be moved or destroyed
  // while a master still refers to its object.
  EventProbe() {
    EcatObjectCreate(nullptr, nullptr, &object_);
    EcatObjectRegCallback(object_, ECAT_EVENTHANDLER_EVENTSEND);
    EcatObjectAttach(object_, ECAT_EVENTHANDLER_EVENTSEND, EcatObjectCallbackOf(&Send), this,
                     ECAT_OBJECT_DEFAULT_PRIORITY);
  }
  ~EventProbe() { EcatObjectDestroy(object_); }
  EcatObject* Object() { return object_; }
  // Event code and first argument of each event, in the order of arrival; the other two arguments
  // are dropped.
  std::vector<std::pair<uint32_t, uint32_t>> events;

 private:
  static uint32_t Send(void* user, uint32_t code, uint32_t a1, uint32_t, uint32_t) {
    static_cast<EventProbe*>(user)->events.emplace_back(code, a1);
    return 0;
  }
  EcatObject* object_ = nullptr;
};

TEST(SendScheduler, WalkResultsCompleteTheSlotAndWrongDataRaisesTheEvent) {
  struct Case {
    const char* text;
    std::vector<uint8_t> validate;
    uint16_t cnt;
    uint32_t result;
    bool event;
  };
  // Register 0 of the default slaves reads 0x11 (type).
  const Case cases[] = {
      {"good answer", {}, 0, 0, false},
      {"wrong data", {0x12}, 0, ECAT_E_INVALIDDATA, true},
      {"more to validate than answered", {0x11, 0, 0, 0}, 0, ECAT_E_INVALIDLENGTH, true},
      {"wrong working counter", {}, 7, ECAT_E_INVALIDWKC, false},
  };
  for (const Case& c : cases) {
    SchedulerBench bench(Delivery::Deferred);
    ASSERT_TRUE(bench.Ready());
    EventProbe probe;
    bench.Master()->object = probe.Object();
    ecat_test::InitCmd builder;
    builder.Cmd(ECAT_CMD_BRD).Adp(0).Ado(0).DataLength(2);
    // An empty list or a count of 0 leaves the check out of the command altogether, so that the
    // good answer is judged by neither.
    if (!c.validate.empty()) builder.Validate(c.validate);
    if (c.cnt != 0) builder.Cnt(c.cnt);
    CommandPtr read = builder.Build(ECAT_CMD_KIND_ACYCLIC);
    EcatSendWaitRecord* record = nullptr;
    ASSERT_EQ(bench.SendWaiting({read.get()}, &record), 0u) << c.text;
    bench.Driver().DeliverPending();
    EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), record, nullptr), c.result) << c.text;
    const std::vector<std::pair<uint32_t, uint32_t>> expected =
        c.event ? std::vector<std::pair<uint32_t, uint32_t>>{{ECAT_EVENT_FRAME_PARSE_ERROR, c.result}}
                : std::vector<std::pair<uint32_t, uint32_t>>{};
    EXPECT_EQ(probe.events, expected) << c.text;
    // The probe is declared after the bench and so is destroyed first; without this line the
    // master would keep a pointer to a destroyed object.
    bench.Master()->object = nullptr;
  }
}

// ---- Time-outs ----

TEST(SendScheduler, DroppedAnswersAreLostAfterTheQueuesTimeOutAcrossTheCounterWrap) {
  struct Case {
    const char* text;
    uint16_t priority;
    uint32_t start;
    uint32_t lastPending;  // counter at which the frame still waits
  };
  // A cyclic frame waits 2 cycles and an acyclic one 4, and it is lost in the cycle after that:
  // sent at 100, it is still pending at 102 or 104 and lost at 103 or 105.
  const Case cases[] = {
      {"cyclic", ECAT_PRIORITY_CYCLIC_READ, 100, 102},
      {"acyclic", ECAT_PRIORITY_WORKER, 100, 104},
      // start + 2 is 0, which means "not pending": the deadline becomes 1.
      {"cyclic at the wrap", ECAT_PRIORITY_CYCLIC_READ, 0xFFFFFFFEu, 1},
      {"acyclic at the wrap", ECAT_PRIORITY_WORKER, 0xFFFFFFFEu, 2},
  };
  for (const Case& c : cases) {
    SchedulerBench bench(Delivery::Deferred);
    ASSERT_TRUE(bench.Ready());
    ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop)), ecatsim::SimStatus::Ok);
    // The counter is set before the send because the deadline is reckoned from the send's cycle.
    bench.SetCycle(c.start);
    CommandPtr read = Read(2);
    EcatSendWaitRecord* record = nullptr;
    ASSERT_EQ(bench.SendWaiting({read.get()}, &record, c.priority), 0u) << c.text;
    // The queue follows from the priority, with ECAT_PRIORITY_CYCLIC_WRITE as the lowest cyclic
    // one; a pass over the other queue would not find the frame.
    EcatSendQueue* queue = c.priority >= ECAT_PRIORITY_CYCLIC_WRITE ? &bench.Scheduler()->cyclicQueue
                                                                    : &bench.Scheduler()->acyclicQueue;
    // The loop compares with != because the counter wraps: from 0xFFFFFFFE with lastPending 1 it
    // visits 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, where a test with < would not run even once.
    for (uint32_t counter = c.start; counter != c.lastPending + 1; ++counter) {
      bench.SetCycle(counter);
      EcatSendQueueProcessReceiveTimeouts(bench.Scheduler(), queue);
      ASSERT_EQ(record->done, 0u) << c.text << " at " << counter;
    }
    bench.SetCycle(c.lastPending + 1);
    EcatSendQueueProcessReceiveTimeouts(bench.Scheduler(), queue);
    EXPECT_EQ(record->done, 1u) << c.text;
    EXPECT_TRUE(HasLine(bench.TakeTrace(), "EtherCAT frame receive timeout.")) << c.text;
    EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), record, nullptr), ECAT_E_FRAMERECVTIMEOUT)
        << c.text;
    EXPECT_EQ(Refs(read), 1u) << c.text;
  }
}

TEST(SendScheduler, AFrameIsLostOnlyWhenItsTimeOutPassedInCyclesAndInWallTime) {
  // After a stall the cyclic thread runs its missed cycles back to back: the
  // counter then races ahead of the clock, while the answer is still on the
  // wire. The acyclic queue waits 4 cycles of 1 ms.
  struct Case {
    const char* text;
    uint32_t cycles;  // counted since the send
    uint64_t ns;      // passed since the send
    uint32_t result;
  };
  // A frame is lost when more than 4 cycles were counted and at least 4 * 1 ms passed. 16 cycles
  // in 1 ms fail the second condition, 4 cycles in 50 ms the first, and only 5 cycles with 4 ms
  // meet both.
  const Case cases[] = {
      {"16 catch-up cycles within 1 ms: answered", 16, 1000000, 0},
      {"4 cycles, 4 ms: not yet past", 4, 4000000, 0},
      {"long past in time but not in cycles: answered", 4, 50000000, 0},
      {"5 cycles but 3.9 ms: answered", 5, 3900000, 0},
      {"5 cycles and 4 ms: lost", 5, 4000000, ECAT_E_FRAMERECVTIMEOUT},
  };
  for (const Case& c : cases) {
    SchedulerBench bench(Delivery::Deferred);
    ASSERT_TRUE(bench.Ready());
    bench.Master()->cycleTimeNs = 1000000;
    bench.SetCycle(100);
    CommandPtr read = Read(2);
    EcatSendWaitRecord* record = nullptr;
    ASSERT_EQ(bench.SendWaiting({read.get()}, &record), 0u) << c.text;
    bench.Segment().Advance(c.ns);
    bench.SetCycle(100 + c.cycles);
    EcatSendQueueProcessReceiveTimeouts(bench.Scheduler(), &bench.Scheduler()->acyclicQueue);
    EXPECT_EQ(record->done, c.result != 0 ? 1u : 0u) << c.text;
    // In the last case the answer arrives after the frame was given up, and the result must stay
    // the time-out.
    bench.Driver().DeliverPending();
    EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), record, nullptr), c.result) << c.text;
    EXPECT_EQ(Refs(read), 1u) << c.text;
  }
}

TEST(SendScheduler, AFullRingGivesUpItsOldestFrameInsteadOfWaiting) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop, 0, ecatsim::kAlways)), ecatsim::SimStatus::Ok);
  CommandPtr read = Read(2);
  EcatSendWaitRecord* oldest = nullptr;
  ASSERT_EQ(bench.SendWaiting({read.get()}, &oldest), 0u);
  // With the first one, 127 of the 128 slots are now in use and the ring's one free slot is left.
  // The command has 127 references from frames and one from the test, hence 128.
  for (int i = 0; i < 126; ++i) ASSERT_EQ(bench.Send({read.get()}), 0u);
  EXPECT_EQ(oldest->done, 0u);
  EXPECT_EQ(Refs(read), 128u);
  // This send takes the last free slot, so the oldest frame is given up to keep one free. One
  // reference comes and one goes, which leaves the count at 128.
  ASSERT_EQ(bench.Send({read.get()}), 0u);
  EXPECT_EQ(oldest->done, 1u);
  EXPECT_EQ(Refs(read), 128u);
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), oldest, nullptr), ECAT_E_FRAMERECVTIMEOUT);
  // The remaining 127 frames never get an answer; cleaning the scheduler is what returns their
  // references.
  EcatSendSchedulerCleanData(bench.Scheduler());
  EXPECT_EQ(Refs(read), 1u);
}

// Senders that gave up on answers still away hold every index but one, whose
// frame still waits (a starved receive thread). A further send is refused,
// and the waiting frame is neither given up for it nor loses a reference:
// its answer still completes it, and its index then takes the next frame.
TEST(SendScheduler, IndexesHeldForAnswersStillAwayNeverCostAFrameThatWaits) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  bench.Segment().Advance(1000);  // a send time of 0 would read as never sent
  // Frame 1 is the waiting one; the answers of the others never come.
  ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop, 0, 1)), ecatsim::SimStatus::Ok);
  ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop, 2, ECAT_SCHEDULER_ACYCLIC_SLOTS - 2)),
            ecatsim::SimStatus::Ok);
  CommandPtr away = Read(2, 0x0130), waiting = Read(2, 0x0100), after = Read(2, 0x0010);
  EcatSendScheduler* s = bench.Scheduler();
  // The wait ends without an answer, so the sender gets its command back, but the index stays
  // taken because the answer could still arrive.
  const auto giveUp = [&] {
    EcatSendWaitRecord* record = nullptr;
    ASSERT_EQ(bench.SendWaiting({away.get()}, &record, ECAT_PRIORITY_WORKER, 1000), 0u);
    EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(s, record, nullptr), ECAT_E_FRAMERECVTIMEOUT);
  };
  giveUp();
  EcatSendWaitRecord* record = nullptr;
  ASSERT_EQ(bench.SendWaiting({waiting.get()}, &record), 0u);
  // One frame given up, the waiting one and these 126 fill all 128 indexes: 128 and 130 to 255 are
  // held for answers, 129 is the waiting frame's.
  for (uint32_t i = 2; i < ECAT_SCHEDULER_ACYCLIC_SLOTS; ++i) giveUp();
  // Empties the record of sent frames, so that the check after the refused send sees that send
  // only.
  bench.TakeSent();
  EXPECT_EQ(bench.Send({after.get()}), ECAT_E_BUSY);
  EXPECT_TRUE(bench.TakeSent().empty());
  EXPECT_EQ(record->done, 0u);
  EXPECT_EQ(Refs(waiting), 2u);
  EXPECT_EQ(bench.Driver().DeliverPending(), 1u);
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(s, record, nullptr), 0u);
  EXPECT_EQ(Refs(waiting), 1u);
  ASSERT_EQ(bench.SendWaiting({after.get()}, &record), 0u);
  const auto sent = bench.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // Index 129 was the waiting frame's and is the only one that came free; the held ones before and
  // after it are passed over.
  EXPECT_EQ(Indexes(sent[0]), std::vector<uint8_t>{ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX + 1});
  EXPECT_EQ(bench.Driver().DeliverPending(), 1u);
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(s, record, nullptr), 0u);
  for (const CommandPtr* c : {&away, &waiting, &after}) EXPECT_EQ(Refs(*c), 1u);
}

// ---- Requests and waits ----

TEST(SendScheduler, AMultiFrameRequestReportsOnceWithItsFirstErrorWhenTheLastFrameIsDone) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  // The second frame's answer comes 1 µs late.
  ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Delay, 1, 1, 1000)), ecatsim::SimStatus::Ok);
  // Register 0 reads 0x11, so this command fails its data check in the first frame, while badCount
  // fails its working counter in the second. The two different errors show which one is reported.
  CommandPtr wrong = Read(600, 0, {0x12});
  CommandPtr good = Read(600, 0x0100);
  CommandPtr badCount = ecat_test::InitCmd().Cmd(ECAT_CMD_BRD).Adp(0).Ado(0x0200).DataLength(600).Cnt(9).Build(
      ECAT_CMD_KIND_ACYCLIC);
  EcatSendWaitRecord* record = nullptr;
  // Two commands need 16 + 2 * 612 = 1240 bytes, a third would make it 1852, above 1514. The
  // request therefore becomes one frame with two datagrams and one with the last command.
  ASSERT_EQ(bench.SendWaiting({wrong.get(), good.get(), badCount.get()}, &record), 0u);
  const auto sent = bench.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Indexes(sent[0]), (std::vector<uint8_t>{128, 128}));
  EXPECT_EQ(Indexes(sent[1]), std::vector<uint8_t>{129});
  // The first answer completes its frame; the receive path goes back to the
  // driver at once.
  EXPECT_EQ(bench.Driver().DeliverPending(), 1u);
  // The error of the first frame is already known, but the sender may not wake while the second
  // frame still refers to its commands.
  EXPECT_EQ(record->done, 0u);
  bench.Segment().Advance(1000);
  EXPECT_EQ(bench.Driver().DeliverPending(), 1u);
  EXPECT_EQ(record->done, 1u);
  // The wrong data came first, so it is kept and the later wrong working counter does not replace
  // it.
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), record, nullptr), ECAT_E_INVALIDDATA);
  // Reported once: nothing sets the event again.
  EXPECT_NE(EcatSyncWaitEvent(record->event, ECAT_WAIT_TEST), 0u);
  for (const CommandPtr* c : {&wrong, &good, &badCount}) EXPECT_EQ(Refs(*c), 1u);
}

TEST(SendScheduler, SixteenWaitsAtOnceAndTheSeventeenthIsBusy) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  CommandPtr read = Read(2);
  std::vector<EcatSendWaitRecord*> records(ECAT_SCHEDULER_WAIT_RECORDS);
  for (EcatSendWaitRecord*& record : records) ASSERT_EQ(bench.SendWaiting({read.get()}, &record), 0u);
  EcatSendWaitRecord* extra = nullptr;
  // None of the 16 records comes back merely because time passes or an answer arrives; only asking
  // for the result frees one. So this request is refused, and the caller's pointer stays null.
  EXPECT_EQ(bench.SendWaiting({read.get()}, &extra), ECAT_E_BUSY);
  EXPECT_EQ(extra, nullptr);
  bench.Driver().DeliverPending();
  // Starts at a value no adapter has, so that the check below proves the number was written.
  uint16_t adapter = 0xFFFF;
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), records[3], &adapter), 0u);
  EXPECT_EQ(adapter, 0u);
  // That record is free again.
  ASSERT_EQ(bench.SendWaiting({read.get()}, &extra), 0u);
  // The other 15 records have not been asked for, so the new wait can only get the one just freed.
  EXPECT_EQ(extra, records[3]);
  bench.Driver().DeliverPending();
  records[3] = extra;
  for (EcatSendWaitRecord* record : records)
    EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), record, nullptr), 0u);
  EXPECT_EQ(Refs(read), 1u);
}

TEST(SendScheduler, AWaitThatTimesOutTakesItsFrameBack) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Delay, 0, 1, 1000)), ecatsim::SimStatus::Ok);
  CommandPtr read = Read(2);
  EcatSendWaitRecord* record = nullptr;
  // The answer is due only after the virtual clock has moved by 1000 ns, which happens after the
  // wait has ended.
  ASSERT_EQ(bench.SendWaiting({read.get()}, &record, ECAT_PRIORITY_WORKER, 200000), 0u);
  EXPECT_EQ(Refs(read), 2u);
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), record, nullptr), ECAT_E_FRAMERECVTIMEOUT);
  // The open frame's reference is given back when the wait ends, not when the answer comes, so the
  // caller may free the command at once.
  EXPECT_EQ(Refs(read), 1u);
  EXPECT_EQ(record->inUse, 0u);
  // The late answer finds nothing to complete.
  bench.Segment().Advance(1000);
  // The driver did hand over one answer, so the scheduler saw it and dropped it.
  EXPECT_EQ(bench.Driver().DeliverPending(), 1u);
  EXPECT_EQ(Refs(read), 1u);
}

// ---- The master's send ----

TEST(SendScheduler, MasterSendRefusesWithoutAdapterOrWhileStoppingAndWaitsByPriority) {
  struct Case {
    const char* text;
    uint16_t priority;
    uint64_t cycleNs;
    uint32_t mailboxUs;
    uint64_t timeoutNs;
  };
  // Cyclic priorities wait 9 * 100000 ns = 900000 ns, mailbox and other acyclic ones 65 * 10 µs =
  // 650000 ns. Where the cycle time or mailbox period is 0, the wait is 20 ms instead of none.
  const Case cases[] = {
      {"cyclic: 9 cycle times", ECAT_PRIORITY_CYCLIC_READ, 100000, 0, 900000},
      {"cyclic without a cycle time", ECAT_PRIORITY_CYCLIC_WRITE, 0, 0, 20000000},
      {"mailbox: 65 mailbox periods", ECAT_PRIORITY_MAILBOX, 0, 10, 650000},
      {"acyclic without a mailbox period", ECAT_PRIORITY_INIT, 0, 0, 20000000},
  };
  for (const Case& c : cases) {
    SchedulerBench bench(Delivery::Deferred);
    ASSERT_TRUE(bench.Ready());
    ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop)), ecatsim::SimStatus::Ok);
    bench.Master()->cycleTimeNs = c.cycleNs;
    bench.Master()->mailboxPeriodUs = c.mailboxUs;
    CommandPtr read = Read(2);
    EcatCommand* commands[] = {read.get()};
    EXPECT_EQ(EcatMasterSendFrame(bench.Master(), commands, 1, c.priority, 1, ECAT_ADAPTER_DEFAULT, nullptr),
              ECAT_E_FRAMERECVTIMEOUT)
        << c.text;
    // Cyclic sends wait on a record of their own, apart from the 16 shared ones. The time-out can
    // still be read after the send returned, as the record keeps the value when it is given back.
    const EcatSendWaitRecord& used = c.priority >= ECAT_PRIORITY_CYCLIC_WRITE ? bench.Scheduler()->cyclicWait
                                                                              : bench.Scheduler()->waits[0];
    EXPECT_EQ(used.timeoutNs, c.timeoutNs) << c.text;
    EXPECT_EQ(Refs(read), 1u) << c.text;
  }
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  CommandPtr read = Read(2);
  EcatCommand* commands[] = {read.get()};
  // The adapter is present, so the refusal comes from the exit flag alone.
  bench.Master()->exitFlag = 1;
  EXPECT_EQ(EcatMasterSendFrame(bench.Master(), commands, 1, ECAT_PRIORITY_WORKER, 1, ECAT_ADAPTER_DEFAULT, nullptr),
            ECAT_E_ABORTED);
  bench.Master()->exitFlag = 0;
  uint16_t adapter = 0xFFFF;
  // With 0 for the wait argument the call returns success as soon as the frame is out; no answer
  // has been delivered here.
  EXPECT_EQ(EcatMasterSendFrame(bench.Master(), commands, 1, ECAT_PRIORITY_WORKER, 0, ECAT_ADAPTER_DEFAULT, &adapter),
            0u);
  // The driver is kept and put back, so that the bench ends with the master as it was set up.
  tagEcatDriver* driver = bench.Master()->driver;
  bench.Master()->driver = nullptr;
  EXPECT_EQ(EcatMasterSendFrame(bench.Master(), commands, 1, ECAT_PRIORITY_WORKER, 1, ECAT_ADAPTER_DEFAULT, nullptr),
            ECAT_E_NOTCONNECTED);
  bench.Master()->driver = driver;
}

TEST(SendScheduler, ASendFailureIsReportedAndCompletesTheFrame) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  bench.Driver().SetLink(false);
  CommandPtr read = Read(2);
  EcatSendWaitRecord* record = nullptr;
  EXPECT_EQ(bench.SendWaiting({read.get()}, &record), ECAT_E_CANTSENDFRAME);
  // After a failed send the caller gets no record and must not ask for a result; the return code
  // is the only report.
  EXPECT_EQ(record, nullptr);
  EXPECT_TRUE(HasLine(bench.TakeTrace(), "Unable to send ethernet frame. Error code: 0x8010."));
  EXPECT_EQ(Refs(read), 1u);
  // No wait record stays taken.
  for (const EcatSendWaitRecord& w : bench.Scheduler()->waits) EXPECT_EQ(w.inUse, 0u);
}

// ---- Delayed frames and the budget ----

TEST(SendScheduler, DelayedFramesGoOutByPriorityAndReturnTheirEntries) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  bench.SetStarted(true);
  EcatSendScheduler* s = bench.Scheduler();
  // A running master with a period of 0 ns has no budget, so each acyclic send goes to the delayed
  // list and takes a pool entry.
  EcatSendSchedulerStartSendPeriod(s, 0, 0);  // spent: everything waits
  CommandPtr first = Read(2, 0x0010), second = Read(2, 0x0020), mailbox = Read(2, 0x0030);
  ASSERT_EQ(bench.Send({first.get()}, ECAT_PRIORITY_WORKER), 0u);
  ASSERT_EQ(bench.Send({second.get()}, ECAT_PRIORITY_WORKER), 0u);
  ASSERT_EQ(bench.Send({mailbox.get()}, ECAT_PRIORITY_MAILBOX), 0u);
  EXPECT_TRUE(bench.TakeSent().empty());
  EcatSendSchedulerStartSendPeriod(s, 0, kLongPeriod);
  EcatSendSchedulerSendDelayedFrames(s, 0);
  const auto sent = bench.TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  // The mailbox frame was sent last but goes first for its higher priority, and the two worker
  // frames keep their order. Byte 4 of the datagram is the low byte of its register offset and
  // tells the frames apart.
  const uint8_t offsets[] = {0x30, 0x10, 0x20};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i][ECAT_FRAME_HEADER_SIZE + 4], offsets[i]) << i;
  EXPECT_EQ(bench.Driver().DeliverPending(), 3u);
  // An entry left in use would be missing from the pool for good, so every one is checked, and the
  // list must be empty too.
  for (uint32_t i = 0; i < ECAT_SCHEDULER_DELAYED_FRAMES; ++i) EXPECT_EQ(s->delayedPool[i].inUse, 0u) << i;
  EXPECT_EQ(s->delayedHead, nullptr);
  for (const CommandPtr* c : {&first, &second, &mailbox}) EXPECT_EQ(Refs(*c), 1u);
}

TEST(SendScheduler, EachFrameCostsItsWireTime) {
  struct Case {
    const char* text;
    uint32_t dataLength;  // frame: 16 + 12 + data
    uint64_t costNs;
  };
  // Each byte costs 80 ns, as on a 100 Mbit/s line, with 24 bytes added per frame: (60 + 24) * 80
  // = 6720 and (1514 + 24) * 80 = 123040. A frame of 16 + 12 + 12 = 40 bytes is charged as 60.
  const Case cases[] = {
      {"60 bytes", 32, 6720},
      {"40 bytes count as 60", 12, 6720},
      {"1514 bytes", 1486, 123040},
  };
  for (const Case& c : cases) {
    SchedulerBench bench(Delivery::Deferred);
    ASSERT_TRUE(bench.Ready());
    bench.Segment().Advance(5000);
    EcatSendSchedulerStartSendPeriod(bench.Scheduler(), 0, kLongPeriod);
    CommandPtr read = Read(c.dataLength);
    ASSERT_EQ(bench.Send({read.get()}), 0u) << c.text;
    EXPECT_EQ(bench.TakeSent().at(0).size(), 28u + c.dataLength) << c.text;
    // The cost is booked by moving the start of the period forward: after one 60-byte frame it
    // stands at 5000 + 6720 = 11720.
    EXPECT_EQ(bench.Scheduler()->periodStartNs, 5000 + c.costNs) << c.text;
  }
}

TEST(SendScheduler, TheReservationKeepsFramesBackButAtTheCyclesEndOneGoes) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  bench.SetStarted(true);
  EcatSendScheduler* s = bench.Scheduler();
  // The period of 20000 ns would cover a small frame's 6720 ns, so it is the reserved share that
  // holds the frames back in the pass below.
  EcatSendSchedulerStartSendPeriod(s, 0, 20000);
  CommandPtr a = Read(2, 0x10), b = Read(2, 0x20);
  ASSERT_EQ(bench.Send({a.get()}), 0u);
  ASSERT_EQ(bench.Send({b.get()}), 0u);
  EcatSendSchedulerSendDelayedFrames(s, 0);
  EXPECT_TRUE(bench.TakeSent().empty());
  // The last argument marks the cycle's end. That pass lets one frame through in spite of the
  // reservation, the first one queued, so the list keeps moving when the budget never suffices.
  EcatSendSchedulerSendDelayedFrames(s, 1);
  const auto sent = bench.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][ECAT_FRAME_HEADER_SIZE + 4], 0x10);
}

TEST(SendScheduler, TheBackgroundLimitAppliesInOperationalOnly) {
  struct Case {
    const char* text;
    uint8_t state;
    size_t sent;
  };
  // Five frames wait with a limit of 2. In Operational one pass sends two of them; in
  // Safe-Operational the limit is not applied and all five go.
  const Case cases[] = {{"Operational", ECAT_STATE_OP, 2}, {"Safe-Operational", ECAT_STATE_SAFEOP, 5}};
  for (const Case& c : cases) {
    SchedulerBench bench(Delivery::Deferred);
    ASSERT_TRUE(bench.Ready());
    bench.Params().busloadBgLimit = 2;
    bench.Master()->state = c.state;
    bench.SetStarted(true);
    EcatSendScheduler* s = bench.Scheduler();
    EcatSendSchedulerStartSendPeriod(s, 0, 0);
    CommandPtr read = Read(2);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(bench.Send({read.get()}), 0u) << c.text;
    // The long period takes the budget out of the picture, which leaves the background limit as
    // the only thing that can hold frames back.
    EcatSendSchedulerStartSendPeriod(s, 0, kLongPeriod);
    EcatSendSchedulerSendDelayedFrames(s, 0);
    EXPECT_EQ(bench.TakeSent().size(), c.sent) << c.text;
  }
}

TEST(SendScheduler, TheBackgroundSizeLimitSplitsAcyclicFramesOnly) {
  struct Case {
    const char* text;
    std::vector<uint32_t> lengths;
    uint16_t priority;
    uint32_t code;
    size_t frames;
  };
  // Two commands of 100 bytes need 16 + 2 * 112 = 240 bytes, above the limit of 200, so they go in
  // two frames of 128. One of 190 bytes needs 218 and cannot be split, so the build fails. Cyclic
  // frames may exceed the limit.
  const Case cases[] = {
      {"two acyclic commands of 100 bytes", {100, 100}, ECAT_PRIORITY_WORKER, 0, 2},
      {"one acyclic command of 190 bytes", {190}, ECAT_PRIORITY_WORKER, ECAT_E_BUILDTELEGRAM, 0},
      {"two cyclic commands of 100 bytes", {100, 100}, ECAT_PRIORITY_CYCLIC_READ, 0, 1},
  };
  for (const Case& c : cases) {
    SchedulerBench bench(Delivery::Deferred);
    ASSERT_TRUE(bench.Ready());
    bench.Params().busloadBgSizeLimit = 200;
    // This vector holds the references, and commands only borrows the pointers, so it has to live
    // until the sends are checked.
    std::vector<CommandPtr> owned;
    std::vector<EcatCommand*> commands;
    for (uint32_t length : c.lengths) {
      owned.push_back(Read(length));
      commands.push_back(owned.back().get());
    }
    EXPECT_EQ(bench.Send(commands, c.priority), c.code) << c.text;
    EXPECT_EQ(bench.TakeSent().size(), c.frames) << c.text;
    if (c.code != 0) {
      // This message prints the code in decimal, unlike the one for a failed send, which prints it
      // in hexadecimal.
      EXPECT_TRUE(HasLine(bench.TakeTrace(), "Unable to build ethernet frame. Error code: 32808."));
    }
  }
}

TEST(SendScheduler, AnExhaustedDelayedPoolRefusesTheFrameUntilEntriesComeBack) {
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  bench.SetStarted(true);
  EcatSendScheduler* s = bench.Scheduler();
  EcatSendSchedulerStartSendPeriod(s, 0, 0);
  CommandPtr read = Read(2), big = Read(1000);
  // Fills all pool entries but one, so that the request below runs out in its middle.
  for (uint32_t i = 0; i + 1 < ECAT_SCHEDULER_DELAYED_FRAMES; ++i) ASSERT_EQ(bench.Send({read.get()}), 0u) << i;
  // A request of two frames finds one entry: its first frame is queued, the
  // second takes no slot and the request ends busy.
  EcatSendWaitRecord* record = nullptr;
  // The position in the slot ring shows whether a refused frame took a slot.
  const uint16_t next = s->acyclicQueue.next;
  // Two commands of 1000 bytes need 16 + 2 * 1012 = 2040 bytes and so two frames, of which only
  // the first finds an entry.
  EXPECT_EQ(bench.SendWaiting({big.get(), big.get()}, &record), ECAT_E_BUSY);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(s->acyclicQueue.next, (next + 1) % ECAT_SCHEDULER_ACYCLIC_SLOTS);
  EXPECT_EQ(bench.Send({read.get()}), ECAT_E_BUSY);
  // The position has not moved again: a refused frame must not use up an index, or the ring would
  // lose slots with nothing sent.
  EXPECT_EQ(s->acyclicQueue.next, (next + 1) % ECAT_SCHEDULER_ACYCLIC_SLOTS);
  EXPECT_TRUE(bench.TakeSent().empty());
  // The wait record of the request that ended busy is free again although its first frame is still
  // queued.
  for (const EcatSendWaitRecord& w : s->waits) EXPECT_EQ(w.inUse, 0u);
  // The queued frames, the big one too, go out and complete.
  EcatSendSchedulerStartSendPeriod(s, 0, kLongPeriod);
  EcatSendSchedulerSendDelayedFrames(s, 0);
  // The small frames and the one big frame together are exactly the size of the pool.
  EXPECT_EQ(bench.TakeSent().size(), ECAT_SCHEDULER_DELAYED_FRAMES);
  EXPECT_EQ(bench.Driver().DeliverPending(), ECAT_SCHEDULER_DELAYED_FRAMES);
  // The big command was in the request twice but in one queued frame only, and that frame's
  // completion returns the last reference.
  EXPECT_EQ(Refs(big), 1u);
  ASSERT_EQ(bench.SendWaiting({big.get(), big.get()}, &record), 0u);
  bench.Driver().DeliverPending();
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(s, record, nullptr), 0u);
  EXPECT_EQ(Refs(read), 1u);
}

// ---- Polling ----

TEST(SendScheduler, PollingReportsALostFrameAsLost) {
  struct Case {
    const char* text;
    bool drop;
    uint32_t result;
    uint32_t receiveCalls;
  };
  // The scheduler fetches the answer itself during the send. It stops at the first call that
  // brings the answer, and after four calls without one it gives the frame up.
  const Case cases[] = {
      {"answered", false, 0, 1},
      {"dropped: four attempts, then lost", true, ECAT_E_FRAMERECVTIMEOUT, 4},
  };
  for (const Case& c : cases) {
    SchedulerBench bench(Delivery::Polled, true);
    ASSERT_TRUE(bench.Ready());
    EXPECT_EQ(bench.Scheduler()->callbackInstalled, 0u);
    if (c.drop) {
      ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop)), ecatsim::SimStatus::Ok);
    }
    CommandPtr read = Read(2);
    EcatSendWaitRecord* record = nullptr;
    // No DeliverPending follows: in this mode the result is settled by the time the send returns.
    ASSERT_EQ(bench.SendWaiting({read.get()}, &record), 0u) << c.text;
    EXPECT_EQ(bench.ReceiveCalls(), c.receiveCalls) << c.text;
    EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), record, nullptr), c.result) << c.text;
    EXPECT_EQ(Refs(read), 1u) << c.text;
  }
}

TEST(SendScheduler, APolledLengthBeyondTheBufferIsIgnored) {
  SchedulerBench bench(Delivery::Polled, true);
  ASSERT_TRUE(bench.Ready());
  // The driver reports one byte more than the receive buffer holds. Such a length must be dropped
  // before the frame is looked at, so the request ends as if no answer had come.
  bench.ClaimLength(ECAT_SCHEDULER_MAX_FRAME_SIZE + 1);
  CommandPtr read = Read(2);
  EcatSendWaitRecord* record = nullptr;
  ASSERT_EQ(bench.SendWaiting({read.get()}, &record), 0u);
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), record, nullptr), ECAT_E_FRAMERECVTIMEOUT);
}

// ---- Lifecycle ----

TEST(SendScheduler, CleanDataAndDetachEmptyTheQueuesAndReleaseEveryReference) {
  for (bool detach : {false, true}) {
    SchedulerBench bench(Delivery::Deferred);
    ASSERT_TRUE(bench.Ready());
    ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop, 0, ecatsim::kAlways)), ecatsim::SimStatus::Ok);
    EcatSendScheduler* s = bench.Scheduler();
    CommandPtr read = Read(2);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(bench.Send({read.get()}, ECAT_PRIORITY_CYCLIC_READ), 0u);
    EcatSendWaitRecord* record = nullptr;
    ASSERT_EQ(bench.SendWaiting({read.get()}, &record), 0u);
    bench.SetStarted(true);
    EcatSendSchedulerStartSendPeriod(s, 0, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(bench.Send({read.get()}), 0u);
    bench.SetStarted(false);
    // Three cyclic frames, one waiting acyclic frame and three delayed ones hold a reference each,
    // and with the test's own that makes 8.
    EXPECT_EQ(Refs(read), 8u);
    if (detach) {
      EcatSendSchedulerDetach(s);
      // A detached scheduler refuses sends, whereas one that was only cleaned is still attached.
      EXPECT_EQ(bench.Send({read.get()}), ECAT_E_BUSY);
    } else {
      EcatSendSchedulerCleanData(s);
      EXPECT_EQ(s->delayedPool, nullptr);
      EXPECT_EQ(s->delayedHead, nullptr);
    }
    EXPECT_EQ(Refs(read), 1u) << detach;
    // The waiting sender hears of it at once.
    EXPECT_EQ(record->done, 1u);
    // The record outlives both calls, so a sender that was waiting can still fetch its result and
    // give the record back.
    EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(s, record, nullptr), ECAT_E_FRAMERECVTIMEOUT);
  }
}

TEST(SendScheduler, InitializeCapsTheFrameSizeAndAttachReadsTheClock) {
  struct Case {
    const char* text;
    uint16_t given;
    uint16_t kept;
  };
  // The size given is a wish: 2000 is cut to 1514, 300 is kept, and 0 counts as not configured and
  // yields the full 1514.
  const Case cases[] = {{"above 1514", 2000, 1514}, {"below", 300, 300}, {"not configured", 0, 1514}};
  SchedulerBench bench(Delivery::Deferred);
  ASSERT_TRUE(bench.Ready());
  for (const Case& c : cases) {
    // Initialising again without cleaning first is allowed and takes over the new size.
    ASSERT_EQ(EcatSendSchedulerInitialize(bench.Scheduler(), c.given, 0), 0u) << c.text;
    EXPECT_EQ(bench.Scheduler()->maxFrameSize, c.kept) << c.text;
  }
  // A clock finer than 1 µs reports 0 µs; the scheduler counts it as 1 µs.
  uint64_t resolution = 0;
  ASSERT_EQ(EcatTimerGetMinClockResolution(&resolution), 1);
  // The timer reports microseconds and the scheduler keeps nanoseconds, so 1 becomes 1000, and a
  // reported 0 becomes 1000 as well.
  EXPECT_EQ(bench.Scheduler()->clockResolutionNs, resolution == 0 ? 1000u : resolution * 1000u);
  EXPECT_NE(bench.Scheduler()->clockResolutionNs, 0u);
  EXPECT_EQ(EcatSendSchedulerInitialize(nullptr, 0, 0), ECAT_E_INVALIDPOINTER);
  EcatSendScheduler* none = nullptr;
  EXPECT_EQ(EcatSendSchedulerCreate(nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
