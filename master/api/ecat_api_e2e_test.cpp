// A master end to end against a threaded in-process segment behind a client
// driver table (the fixture says how the run goes), with fault rules of the
// segment: answers lost, a slave powered off and back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "ecat_api_e2e_fixture.h"

namespace ecat_e2e {
namespace {


TEST_F(ApiEndToEnd, ThreeSlavesReachOperationalAndExchangeEveryCycle) {
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(CyclesToRun()));
  EXPECT_GE(exchange_.Checked(), CyclesToRun());
  EXPECT_EQ(exchange_.Defaults(), 0u);
  ReportAndShutDown();
}

// 1% of the answers lost (seeded): the master stays Operational, a lost
// cycle leaves the previous inputs whole (the task sees the same counter
// again, never a mix), and the pattern check holds throughout.
TEST_F(ApiEndToEnd, OnePercentOfAnswersLostKeepsOperationalAndInputsWhole) {
  rules_.push_back({.kind = ecatsim::FaultKind::Drop, .times = ecatsim::kAlways, .chancePpm = 10000});
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  uint32_t notOperational = 0;
  const uint32_t from = exchange_.Cycles();
  ASSERT_TRUE(WaitFor(
      [&] {
        notOperational += AllOperational() ? 0 : 1;
        return exchange_.Cycles() - from >= CyclesToRun();
      },
      std::chrono::seconds(60)));
  // A starved machine can let a slave's process-data watchdog fire (it
  // leaves Op for its fallback, as the process data run allows); losses
  // alone never take the run out of Operational.
  const uint32_t firings = WatchdogFirings();
  if (firings == 0) {
    EXPECT_EQ(notOperational, 0u) << Events();
  } else {
    std::printf("process-data watchdog fired %u times; samples out of Operational %u\n", firings, notOperational);
    EXPECT_TRUE(WaitFor([&] { return AllOperational(); }, std::chrono::seconds(30))) << "not back in Operational";
  }
  EXPECT_GT(exchange_.Repeated() + exchange_.Skipped(), 0u) << "no cycle was lost";
  ReportAndShutDown();
}

// The outputs-only slave (the last on the line) powered off for 200 ms and
// back: it is reported gone and the bus in error, is not Operational while
// away, the process data report their error; back with an ESC reset it is
// found again, driven to Operational, and the recovery events follow; the
// pattern check holds throughout.
TEST_F(ApiEndToEnd, SlavePoweredOffAndBackIsReportedAndRecovered) {
  constexpr uint16_t kSlave = 2;
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
  const std::size_t before = events_.size();
  outputsChecked_ = false;
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kSlave, ecatsim::SlaveFault::PowerOff, true); });
  // 200 ms off, longer when a loaded machine lets the worker notice later.
  bool away = false;
  const auto off = std::chrono::steady_clock::now();
  WaitFor(
      [&] {
        uint8_t state = 0;
        away = away || (api_.slaveState(master_, kSlave, &state) == 0 && state != kOperational);
        return std::chrono::steady_clock::now() - off >= std::chrono::milliseconds(200) && away &&
               Find(0x10070002u, before) < events_.size() && Find(0x1003000Bu, before) < events_.size();
      },
      std::chrono::seconds(30));
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kSlave, ecatsim::SlaveFault::PowerOff, false); });
  EXPECT_TRUE(away) << "still reported Operational while off";
  const std::size_t pdError = Find(0x100B0001u, before);
  EXPECT_LT(Find(0x10070002u, before), events_.size()) << Events();
  EXPECT_LT(Find(0x1003000Bu, before), events_.size()) << Events();
  EXPECT_LT(pdError, events_.size()) << Events();

  // Back: found again and Operational, within a bound only a hang exceeds.
  EXPECT_TRUE(WaitFor([&] { return AllOperational() && Find(0x400B0001u, pdError) < events_.size(); },
                      std::chrono::seconds(30)))
      << Events();
  EXPECT_LT(Find(0x40070002u, before), events_.size()) << Events();
  EXPECT_LT(Find(0x4003000Bu, before), events_.size()) << Events();
  outputsChecked_ = true;
  const uint32_t checked = exchange_.Checked();
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
  EXPECT_GT(exchange_.Checked(), checked) << "the check did not resume";
  std::printf("events:%s\n", Events().c_str());
  ReportAndShutDown();
}

// The same slave away with a command of its own per slave (the same
// process-image places): while it is off, the other two keep exchanging new
// inputs every cycle and their working counters stay whole (no defaults).
TEST_F(ApiEndToEnd, SlavePoweredOffLeavesTheOthersExchanging) {
  constexpr uint16_t kSlave = 2;
  eniPath_ = ECAT_E2E_PER_SLAVE_ENI;
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
  const std::size_t before = events_.size();
  outputsChecked_ = false;
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kSlave, ecatsim::SlaveFault::PowerOff, true); });
  const bool noticed = WaitFor([&] { return Find(0x10070002u, before) < events_.size(); }, std::chrono::seconds(30));
  EXPECT_TRUE(noticed) << Events();
  // Still off: the others' inputs move on.
  const uint32_t advanced = exchange_.Advanced(), defaults = exchange_.Defaults();
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
  const uint32_t advancedWhileAway = exchange_.Advanced() - advanced;
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kSlave, ecatsim::SlaveFault::PowerOff, false); });
  EXPECT_GT(advancedWhileAway, 0u) << "no new inputs while the other slave was away";
  EXPECT_EQ(exchange_.Defaults(), defaults) << "the others' commands lost their working counter";

  EXPECT_TRUE(WaitFor([&] { return AllOperational(); }, std::chrono::seconds(30))) << Events();
  EXPECT_LT(Find(0x40070002u, before), events_.size()) << Events();
  outputsChecked_ = true;
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
  std::printf("new inputs while away %u of 200 task calls; events:%s\n", advancedWhileAway, Events().c_str());
  ReportAndShutDown();
}

// Cycles in Operational allocate nothing, on the RT thread (from one send to
// the next) nor on the thread that takes the answers and runs the task.
TEST_F(ApiEndToEnd, OperationalCyclesAllocateNothing) {
  exchange_.watch = &watch_;
  const uint64_t beforeStart = EcatTestAllocationCount();
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  // Seen at all: the library allocates through the program's functions.
  ASSERT_GT(EcatTestAllocationCount(), beforeStart) << "the library's allocations are not counted";
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(100));  // the first cycles of Op prepare
  watch_.Measure(true);
  const uint32_t cycles = CyclesToRun() / 2;
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(cycles));
  watch_.Measure(false);
  const SendWatch::Slot& rt = watch_.Busiest();
  EXPECT_GE(rt.sends.load(), cycles / 2) << "the busiest sender is not the RT thread";
  EXPECT_EQ(rt.allocations.load(), 0u) << "allocations on the RT thread in " << rt.sends.load() << " sends";
  EXPECT_EQ(watch_.ReceiveAllocations(), 0u) << "allocations where the answers arrive";
  ReportAndShutDown();
}

}  // namespace
}  // namespace ecat_e2e
