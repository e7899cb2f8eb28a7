// Cable redundancy against a simulated ring of three slaves on channels 0
// and 1: an intact ring, answers that fail validation on the first adapter,
// cyclic-queue and acyclic frames that time out, the slave-count rules of
// acyclic resends, broken cables and a dead first adapter cycle by cycle, and
// the source address of a resent frame as tshark decodes it. Built once and
// linked with each feature set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src_impl/ecatsendscheduler/ecatcyclic_testbench.h"
#include "tests/ecat_command_builder.h"
#include "qel_test_support/ecat_tshark.h"

namespace {

using ecat_test::BenchOptions;
using ecat_test::CommandPtr;
using ecat_test::CyclicBench;
using ecat_test::InitCmd;
using ecat_test::ThreeSlaveEni;
using ecat_test::WireFrame;
using ecatsim::Delivery;
using ecatsim::FaultKind;
using ecatsim::FaultRule;
using Bytes = std::vector<uint8_t>;
using Events = std::vector<std::string>;

// Must stay equal to the address in the tshark filter of the source address test, which picks out
// the master's own frames by it.
const Bytes kSource = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Sends are counted from zero across both adapters and over the life of a bench, not from the
// moment the rule is added. With two frames already sent, Rule(Drop, 2, 2) loses the third and the
// fourth.
FaultRule Rule(FaultKind kind, uint32_t from, uint32_t times = 1, uint32_t value = 0) {
  FaultRule rule;
  rule.kind = kind;
  rule.from = from;
  rule.times = times;
  rule.value = value;
  return rule;
}

// Immediate delivery answers inside the send, so no frame is ever outstanding. The timeout tests
// pass Deferred, which leaves a frame away until it is delivered or given up. The cabling is a
// ring even when redundancy is off.
BenchOptions Ring(Delivery delivery = Delivery::Immediate, bool redundancy = true) {
  BenchOptions options;
  options.eni = ThreeSlaveEni();
  options.ring = true;
  options.redundancy = redundancy;
  options.delivery = delivery;
  return options;
}

// "tx0 65", "tx1! 65" (refused), "rx1 65 wkc 9": channel, index, the first
// datagram's working counter.
std::vector<std::string> Trace(const std::vector<WireFrame>& wire) {
  std::vector<std::string> out;
  for (const WireFrame& w : wire) {
    std::string line = (w.answer ? "rx" : "tx") + std::to_string(w.channel) + (w.refused ? "! " : " ") +
                       std::to_string(w.index);
    // Only answers show a counter, so a wrong counter in a frame going out is not caught by
    // comparing traces.
    if (w.answer) line += " wkc " + std::to_string(w.wkc);
    out.push_back(line);
  }
  return out;
}

// An Ethernet header starts with six bytes of destination, then six of source. The frame must hold
// at least 12 bytes.
Bytes Source(const WireFrame& w) { return Bytes(w.bytes.begin() + 6, w.bytes.begin() + 12); }

// Gives each cycle values of its own at every output position and in each slave's first input
// byte, so data left over from an earlier cycle cannot pass for fresh. Cycle 1 writes outputs 0x10
// to 0x21, and slave 2's inputs become 0x81, 0x02. Call it before the cycle that is to carry the
// data.
void Feed(CyclicBench& bench, uint8_t cycle, Bytes* outputs) {
  outputs->assign(18, 0);
  for (size_t i = 0; i < outputs->size(); ++i) (*outputs)[i] = static_cast<uint8_t>(cycle * 0x10 + i);
  bench.WriteOutputs(*outputs);
  for (size_t k = 0; k < 3; ++k)
    bench.SetRam(k, ecat_test::kInputRam, {static_cast<uint8_t>(0x80 + cycle), static_cast<uint8_t>(k)});
}

// ---- Prepared frames on a ring ----

TEST(Redundancy, AnIntactRingAnswersEveryFrameOnceWithoutResend) {
  CyclicBench bench(Ring());
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Prepare(), 0u);
  for (uint8_t cycle = 1; cycle <= 3; ++cycle) {
    Bytes outputs;
    Feed(bench, cycle, &outputs);
    ASSERT_EQ(bench.Cycle(), 0u);
    // Each slave adds 3 to an LRW counter, 1 for the read and 2 for the write, so 9 means all
    // three were reached. The index stays 65 because the answer is back before the next cycle
    // sends.
    EXPECT_EQ(Trace(bench.TakeWire()), (std::vector<std::string>{"tx0 65", "rx1 65 wkc 9"})) << "cycle " << int{cycle};
    EXPECT_EQ(bench.TakeEvents(), Events{"read 0"});
    EXPECT_EQ(bench.ReceiveImage(), bench.ExpectedThreeSlaveImage(outputs));
  }
}

TEST(Redundancy, BrokenCablesAndADeadAdapterCycleByCycle) {
  // Commands whose first answer misses slaves: their errors, the resend
  // (answered inside it: immediate delivery) and, when it gets through,
  // their recovery.
  const auto resent = [](size_t failing, bool through) {
    // Builds the events in the order they must arrive. resent(4, true) gives four errors, the
    // begin mark, four recoveries, the end mark and "read 0", 11 in all. resent(4, false) gives 7:
    // no recoveries, and the read ends with 0x801A.
    Events events(failing, "error");
    events.push_back("resend begin");
    events.insert(events.end(), through ? failing : 0, "recovered");
    events.push_back("resend end");
    events.push_back(through ? "read 0" : "read 0x801A");
    return events;
  };
  struct Case {
    const char* text;
    std::vector<size_t> broken;  // cables: k ends at slave k's port 0, 3 closes the ring
    std::vector<std::string> trace;
    Events events;
    bool complete;  // every slave reached: the whole image is this cycle's
  };
  // A resend carries on with the counters of the failed answer. With cable 2 broken the frame
  // turns round at slave 1 with 3 + 3 = 6, then goes out on channel 1, where slave 2 adds its 3 to
  // make 9. With cable 1 broken it is 3 first and 6 more from the other side. A dead first adapter
  // only refuses the send, so the one frame on channel 1 collects all 9 and no command fails. With
  // cables 2 and 3 broken the second send is refused too, and the counter stays at 6.
  const Case cases[] = {
      // LRW, slave 2's status read, LRD and LWR miss slave 2.
      {"break between slaves 1 and 2", {2}, {"tx0 65", "rx0 65 wkc 6", "tx1 65", "rx1 65 wkc 9"}, resent(4, true), true},
      {"break between slaves 0 and 1", {1}, {"tx0 65", "rx0 65 wkc 3", "tx1 65", "rx1 65 wkc 9"}, resent(5, true), true},
      {"dead first adapter", {0}, {"tx0! 65", "tx1 65", "rx1 65 wkc 9"}, {"read 0"}, true},
      {"slave 2 cut off on both sides", {2, 3}, {"tx0 65", "rx0 65 wkc 6", "tx1! 65"}, resent(4, false), false},
  };
  for (const Case& c : cases) {
    // Broken cables stay broken, so each case needs a bench of its own.
    CyclicBench bench(Ring());
    ASSERT_TRUE(bench.Ready()) << c.text;
    ASSERT_EQ(bench.Prepare(), 0u) << c.text;
    Bytes outputs;
    Feed(bench, 0, &outputs);
    // One cycle on the whole ring fills the image that the cut-off case is compared with. Its
    // frames and events are then drained, so that the loop below sees only its own.
    ASSERT_EQ(bench.Cycle(), 0u);
    bench.TakeWire();
    bench.TakeEvents();
    const Bytes intact = bench.ReceiveImage();
    for (size_t cable : c.broken) ASSERT_EQ(bench.Segment().SetCable(cable, false), ecatsim::SimStatus::Ok) << c.text;
    for (uint8_t cycle = 1; cycle <= 3; ++cycle) {
      Feed(bench, cycle, &outputs);
      bench.Cycle();
      EXPECT_EQ(Trace(bench.TakeWire()), c.trace) << c.text << ", cycle " << int{cycle};
      Events events = bench.TakeEvents();
      // A command in error recovers once; later cycles repeat the errors only.
      EXPECT_EQ(events, c.events) << c.text << ", cycle " << int{cycle};
      const Bytes image = bench.ReceiveImage();
      if (c.complete) {
        EXPECT_EQ(image, bench.ExpectedThreeSlaveImage(outputs)) << c.text << ", cycle " << int{cycle};
        // Each slave's outputs start 4 bytes after those of the one before, and the first 2 are
        // compared. In cycle 1 slave 1 must hold 0x14, 0x15. This shows that the outputs reached
        // the slaves, which the receive image alone cannot.
        for (size_t k = 0; k < 3; ++k)
          EXPECT_EQ(bench.Ram(k, ecat_test::kOutputRam, 2), Bytes(outputs.begin() + 4 * k, outputs.begin() + 4 * k + 2))
              << c.text << ": slave " << k << " got its outputs";
      } else {
        // LRW and LRD failed as a whole and the status reads read what they
        // read before: nothing of this cycle's inputs got in.
        EXPECT_EQ(image, intact) << c.text << ", cycle " << int{cycle};
      }
    }
  }
}

TEST(Redundancy, AnAnswerFailingOnBothAdaptersIsResentOnceOnly) {
  CyclicBench bench(Ring());
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Prepare(), 0u);
  // The rule hits every frame, so the resend fails validation like the first answer.
  ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::CorruptWkc, 0, ecatsim::kAlways)), ecatsim::SimStatus::Ok);
  // The cycle itself still returns 0; the failure is reported only through the read event.
  EXPECT_EQ(bench.Cycle(), 0u);
  // The resend crosses the ring the other way, past every slave.
  EXPECT_EQ(Trace(bench.TakeWire()), (std::vector<std::string>{"tx0 65", "rx1 65 wkc 10", "tx1 65", "rx0 65 wkc 11"}));
  const Events events = bench.TakeEvents();
  EXPECT_EQ(events.back(), "read 0x801A") << "the second failure completes the frame";
}

TEST(Redundancy, AResentFrameCarriesTheMastersSourceAddress) {
  CyclicBench bench(Ring());
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Prepare(), 0u);
  // The break makes the first answer fall short, which forces a resend. The wire then holds send,
  // answer, resend and answer, in that order.
  ASSERT_EQ(bench.Segment().SetCable(2, false), ecatsim::SimStatus::Ok);
  // Several test programs are built from these tests, and the process id keeps their captures
  // apart when they run in one directory.
  const std::string path = "redundancy_source_" + std::to_string(::getpid()) + ".pcap";
  // Capturing starts after the preparation and stops before tshark opens the file, so it holds
  // this one cycle.
  ASSERT_TRUE(bench.Driver().Capture(path.c_str()));
  bench.Cycle();
  ASSERT_TRUE(bench.Driver().StopCapture());
  const std::vector<WireFrame> wire = bench.TakeWire();
  // The checks below index into the wire record, so a wrong count has to end the test here.
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_NE(Source(wire[1]), kSource) << "the slaves mark the answer's source";
  EXPECT_EQ(Source(wire[0]), kSource);
  EXPECT_EQ(Source(wire[2]), kSource) << "the resend goes out with the master's address again";

  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  // The filter drops the answers, whose source the slaves have changed, and leaves the two frames
  // the master sent.
  const bool ran = ecat_test::Tshark(path, {"ecat.idx"}, &frames, &why, "eth.src==00:11:22:33:44:55");
  // Removed before the skip, so that no capture is left behind on either path. The byte checks
  // above have already run by then and count even without tshark.
  std::remove(path.c_str());
  if (!ran) GTEST_SKIP() << why << "; the dissector's view is not checked";
  // Both copies decoded, with the same index in their first datagram.
  ASSERT_EQ(frames.size(), 2u);
  const std::vector<uint32_t> first = ecat_test::Numbers(frames[0].fields[0]);
  const std::vector<uint32_t> second = ecat_test::Numbers(frames[1].fields[0]);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first[0], second[0]);
}

TEST(Redundancy, APreparedFramePendingPastItsDeadlineGoesOutOnTheOtherAdapter) {
  struct Case {
    const char* text;
    bool redundancy;
    std::vector<std::string> trace;  // of the cycle that finds the loss
    Events events;
  };
  // Both variants report the loss and return 0x8010 from the cycle that finds it. They differ in
  // whether that cycle's read still succeeds.
  const Case cases[] = {
      // (The fourth send takes index 68: the three before are still away.)
      {"one adapter: lost, then sent as before", false, {"tx0! 68"}, {"lost 6 0x8010", "read 0x8010"}},
      {"redundancy: lost, then resent on the second adapter",
       true,
       {"tx1 68", "rx1 68 wkc 9"},
       {"lost 6 0x8010", "resend begin", "resend end", "read 0"}},
  };
  for (const Case& c : cases) {
    CyclicBench bench(Ring(Delivery::Deferred, c.redundancy));
    ASSERT_TRUE(bench.Ready()) << c.text;
    ASSERT_EQ(bench.Prepare(), 0u) << c.text;
    // Loses the sends of the first three cycles, which keeps their indices 65 to 67 taken.
    ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop, 0, 3)), ecatsim::SimStatus::Ok);
    for (int cycle = 1; cycle <= 3; ++cycle) bench.Cycle();
    // Drops the three lost sends from the record and checks that nothing is reported before the
    // deadline has passed.
    bench.TakeWire();
    EXPECT_TRUE(bench.TakeEvents().empty()) << c.text;
    // The first adapter's cable is gone when the loss is found.
    ASSERT_EQ(bench.Segment().SetCable(0, false), ecatsim::SimStatus::Ok);
    EXPECT_EQ(bench.Cycle(), 0x8010u) << c.text;
    EXPECT_EQ(Trace(bench.TakeWire()), c.trace) << c.text;
    EXPECT_EQ(bench.TakeEvents(), c.events) << c.text;
  }
}

// ---- The cyclic queue ----

TEST(Redundancy, ALostCyclicQueueFrameGoesOutAgainOnTheOtherAdapter) {
  CyclicBench bench(Ring(Delivery::Deferred));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  // Borrowed from the first prepared frame, not owned here. The reference count checked at the end
  // proves that the queue has let go of it.
  EcatCommand* lrw = master->frames[0]->container->commands[0];
  // A static member converts to the plain function pointer the scheduler takes; the bench travels
  // in the user pointer. The result is written in decimal, so 0x803D reads "read 32829".
  struct Steps {
    static void Read(void* user, uint32_t result) {
      static_cast<CyclicBench*>(user)->Note("read " + std::to_string(result));
    }
  };
  ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop, 0)), ecatsim::SimStatus::Ok);
  bench.NextCycle();
  ASSERT_EQ(EcatSendSchedulerSendFrameEx(bench.Scheduler(), &lrw, 1, Steps::Read, &bench, nullptr, 0, nullptr, nullptr,
                                         ECAT_ADAPTER_DEFAULT, ECAT_PRIORITY_CYCLIC_READ),
            0u);
  bench.Deliver();
  EXPECT_TRUE(bench.TakeEvents().empty());
  // The first adapter's cable goes; the answer is past its deadline.
  ASSERT_EQ(bench.Segment().SetCable(0, false), ecatsim::SimStatus::Ok);
  // Each call moves the bench on by one cycle without a full cyclic run, so the test has to call
  // the timeout processing itself.
  for (int i = 0; i < 3; ++i) bench.NextCycle();
  EcatSendQueueProcessReceiveTimeouts(bench.Scheduler(), &bench.Scheduler()->cyclicQueue);
  bench.Deliver();
  EXPECT_EQ(Trace(bench.TakeWire()), (std::vector<std::string>{"tx0 1", "tx1 2", "rx1 2 wkc 9"}))
      << "a new frame of the cyclic queue on the second adapter";
  EXPECT_EQ(bench.TakeEvents(), Events{"read 0"}) << "its answer reaches the same callback";
  // Once only: a repeat that is lost too ends the request.
  ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop, 2, 2)), ecatsim::SimStatus::Ok);
  // With the cable back, the new request starts on channel 0 again, as the trace below expects.
  ASSERT_EQ(bench.Segment().SetCable(0, true), ecatsim::SimStatus::Ok);
  bench.NextCycle();
  ASSERT_EQ(EcatSendSchedulerSendFrameEx(bench.Scheduler(), &lrw, 1, Steps::Read, &bench, nullptr, 0, nullptr, nullptr,
                                         ECAT_ADAPTER_DEFAULT, ECAT_PRIORITY_CYCLIC_READ),
            0u);
  // The first round finds frame 3 lost and repeats it as frame 4 on the other adapter. The second
  // finds that lost too and ends the request with 0x803D.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) bench.NextCycle();
    EcatSendQueueProcessReceiveTimeouts(bench.Scheduler(), &bench.Scheduler()->cyclicQueue);
    bench.Deliver();
  }
  EXPECT_EQ(Trace(bench.TakeWire()), (std::vector<std::string>{"tx0 3", "tx1 4"}));
  EXPECT_EQ(bench.TakeEvents(), Events{"read " + std::to_string(0x803D)});
  EXPECT_EQ(lrw->refCount, 1u) << "nothing holds the command any more";
}

// ---- Acyclic frames ----

TEST(Redundancy, AcyclicAnswersAreResentByTheSlaveCountRules) {
  struct Case {
    const char* text;
    uint16_t redundancyMode;
    bool started;        // the RT thread runs (the frame goes through the delayed pool)
    size_t brokenCable;  // 99: none
    uint16_t main, redundant, network;
    int16_t request;
    size_t sends;
  };
  const size_t none = 99;
  // Rows one and seven differ only in the request: naming the first adapter rules out the second
  // send. Rows five and six also differ only there, with two sends for the default and one for
  // adapter 0. Where the cable is 99 the ring is whole, so a second send follows from the counts
  // and the request, not from slaves out of reach.
  const Case cases[] = {
      {"walk failed while the RT thread runs", 1, true, 2, 2, 1, 3, ECAT_ADAPTER_DEFAULT, 2},
      {"walk failed, no RT thread, counted on one side", 1, false, 2, 3, 0, 1, ECAT_ADAPTER_DEFAULT, 1},
      {"back on the first adapter, slaves behind the second", 1, false, 2, 2, 1, 3, 0, 2},
      {"back on the second adapter, slaves on the first side only", 1, false, none, 3, 0, 1, ECAT_ADAPTER_DEFAULT, 2},
      {"request -1 and a line break", 1, false, none, 0, 0, 3, ECAT_ADAPTER_DEFAULT, 2},
      {"request 0 and a line break", 1, false, none, 0, 0, 3, 0, 1},
      {"an adapter named by the request", 1, true, 2, 2, 1, 3, ECAT_ADAPTER_FIRST, 1},
      {"network state 3 without redundancy", 0, true, none, 3, 0, 3, ECAT_ADAPTER_DEFAULT, 1},
  };
  for (const Case& c : cases) {
    CyclicBench bench(Ring(Delivery::Immediate, true));
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* master = bench.Master();
    // The counts and the state are set by hand, so the rules are tested on values that need not
    // match the real cabling.
    master->redundancyMode = c.redundancyMode;
    master->mainSideCount = c.main;
    master->redundantSideCount = c.redundant;
    master->networkState = c.network;
    // The release store makes the values written above visible to a thread that reads the flag
    // with acquire.
    __atomic_store_n(&master->rtThread.started, static_cast<uint8_t>(c.started ? 1 : 0), __ATOMIC_RELEASE);
    if (c.brokenCable != none) {
      ASSERT_EQ(bench.Segment().SetCable(c.brokenCable, false), ecatsim::SimStatus::Ok);
    }
    // The answer must count 3. A broadcast read gains 1 per slave, so with cable 2 broken only two
    // are counted and the check fails.
    CommandPtr count = InitCmd().Cmd(ECAT_CMD_BRD).Adp(0).Ado(0x0130).DataLength(2).Cnt(3).Build(ECAT_CMD_KIND_ACYCLIC);
    EcatCommand* commands[] = {count.get()};
    bench.NextCycle();
    ASSERT_EQ(EcatSendSchedulerSendFrame(bench.Scheduler(), commands, 1, c.request, 0, ECAT_PRIORITY_WORKER, nullptr),
              0u)
        << c.text;
    // With the flag set the frame waits in the delayed pool and leaves only through this call;
    // otherwise it has already gone.
    EcatSendSchedulerSendDelayedFrames(bench.Scheduler(), 1);
    // A resend keeps its index, so counting accepted sends with the first acyclic index gives the
    // original plus its repeats.
    size_t sends = 0;
    for (const WireFrame& w : bench.TakeWire())
      if (!w.answer && !w.refused && w.index == ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX) ++sends;
    EXPECT_EQ(sends, c.sends) << c.text;
    EXPECT_EQ(count->refCount, 1u) << c.text << ": the frame completed";
  }
}

TEST(Redundancy, ALostAcyclicFrameIsRepeatedOnceOnTheOtherAdapter) {
  struct Case {
    const char* text;
    bool started;  // delayed pool: the entry's bytes again, same index
    uint32_t drops;
    std::vector<std::string> trace;
    uint32_t result;
  };
  // The repeat leaves on channel 1 and returns on channel 0, past the slaves in the direction they
  // do not process. Its counter therefore stays 0 although it arrived. Sent at once, the repeat is
  // a new frame with index 129; from the pool it keeps 128.
  const Case cases[] = {
      {"sent at once: a new acyclic frame", false, 1, {"tx0 128", "tx1 129", "rx0 129 wkc 0"}, 0},
      {"sent at once, both lost", false, 2, {"tx0 128", "tx1 129"}, 0x803D},
      {"through the delayed pool: its entry once more", true, 1, {"tx0 128", "tx1 128", "rx0 128 wkc 0"}, 0},
  };
  for (const Case& c : cases) {
    CyclicBench bench(Ring(Delivery::Deferred));
    ASSERT_TRUE(bench.Ready()) << c.text;
    __atomic_store_n(&bench.Master()->rtThread.started, static_cast<uint8_t>(c.started ? 1 : 0), __ATOMIC_RELEASE);
    ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop, 0, c.drops)), ecatsim::SimStatus::Ok);
    // A read without a counter to check: any answer passes.
    CommandPtr read = InitCmd().Cmd(ECAT_CMD_BRD).Adp(0).Ado(0x0130).DataLength(2).Build(ECAT_CMD_KIND_ACYCLIC);
    EcatCommand* commands[] = {read.get()};
    EcatSendWaitRecord* record = nullptr;
    bench.NextCycle();
    ASSERT_EQ(EcatSendSchedulerSendFrame(bench.Scheduler(), commands, 1, ECAT_ADAPTER_DEFAULT, 1000000000,
                                         ECAT_PRIORITY_WORKER, &record),
              0u)
        << c.text;
    EcatSendSchedulerSendDelayedFrames(bench.Scheduler(), 1);
    // Round one times out the first send, sends the repeat and delivers its answer. Round two is
    // needed when the repeat is lost as well, to end the request with 0x803D.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 5; ++i) bench.NextCycle();
      EcatSendQueueProcessReceiveTimeouts(bench.Scheduler(), &bench.Scheduler()->acyclicQueue);
      // A pooled entry due for its repeat goes out only here, so this has to come after the
      // timeout processing and before the delivery.
      EcatSendSchedulerSendDelayedFrames(bench.Scheduler(), 1);
      bench.Deliver();
    }
    EXPECT_EQ(Trace(bench.TakeWire()), c.trace) << c.text;
    uint16_t adapter = 9;
    EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(bench.Scheduler(), record, &adapter), c.result) << c.text;
    EXPECT_EQ(read->refCount, 1u) << c.text;
  }
}

}  // namespace
