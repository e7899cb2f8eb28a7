// A master end to end against a threaded in-process segment behind a client
// driver table (the fixture says how the run goes), with fault rules of the
// segment: answers lost, a slave powered off and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qel_test_support/ecat_api_e2e_fixture.h"

namespace ecat_e2e {
namespace {


TEST_F(ApiEndToEnd, ThreeSlavesReachOperationalAndExchangeEveryCycle) {
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(CyclesToRun()));
  EXPECT_GE(exchange_.Checked(), CyclesToRun());
  EXPECT_EQ(exchange_.Defaults(), 0u);
  ReportAndShutDown();
}

// 1% of the answers lost (seeded rule of the threaded driver).
TEST_F(ApiEndToEnd, OnePercentOfAnswersLostKeepsOperationalAndInputsWhole) {
  rules_.push_back({.kind = ecatsim::FaultKind::Drop, .times = ecatsim::kAlways, .chancePpm = 10000});
  RunWithAnswersLost();
}

// Answers arriving late (past the next cycles, some by fourteen), overtaken
// by newer ones, or held until their frame index was used again: none is
// read as fresh inputs, so the task never sees a slave's counter go back or
// the two counters of one image apart.
TEST_F(ApiEndToEnd, LateAndReorderedAnswersNeverTurnInputsBack) {
  using ecatsim::FaultKind;
  rules_.push_back({.kind = FaultKind::Delay, .times = ecatsim::kAlways, .chancePpm = 40000, .value = 2500000});
  rules_.push_back({.kind = FaultKind::Delay, .times = ecatsim::kAlways, .chancePpm = 4000, .value = 14000000});
  rules_.push_back({.kind = FaultKind::LateReuse, .times = ecatsim::kAlways, .chancePpm = 4000, .value = 3});
  RunWithAnswersLost();
}

// The ENI cut at 20 places (inside elements, inside attributes, between
// slaves) and loaded through a file, as one string and in chunks: every load
// is refused and leaves the master unconfigured (0x8007 for what needs a
// configuration); the whole file then loads and reaches Operational.
TEST_F(ApiEndToEnd, CutConfigurationsLeaveNothingThenTheWholeOneRuns) {
  beforeLoad_ = [&] {
    std::vector<std::size_t> cuts;
    for (const char* mark : {"</Slave>", "=\"", "<Name", "<ProcessImage", "<Cmd>"}) {
      const std::size_t at = eni_.find(mark, eni_.size() / 3);
      if (at != std::string::npos) cuts.push_back(at + std::strlen(mark) - 1);
    }
    while (cuts.size() < 20) cuts.push_back(eni_.size() * (cuts.size() + 1) / 21);
    const std::string file = dir_ + "/cut.xml";
    for (const std::size_t cut : cuts) {
      const std::string part = eni_.substr(0, cut);
      {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << part;
      }
      const std::function<uint32_t()> paths[] = {
          [&] { return api_.loadFile(master_, file.c_str()); },
          [&] {
            uint32_t cookie = 0;
            return api_.load(master_, part.data(), static_cast<uint32_t>(part.size()), 1, &cookie);
          },
          [&] { return LoadInChunks(master_, part); },
      };
      for (std::size_t path = 0; path < std::size(paths); ++path) {
        const uint32_t code = paths[path]();
        EXPECT_NE(code & 0x8000u, 0u) << "cut at " << cut << ", path " << path << ": " << code;
        uint16_t count = 0;
        EXPECT_EQ(api_.slaveCount(master_, &count), 0x8007u) << "cut at " << cut << ", path " << path;
      }
    }
    unlink(file.c_str());
  };
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(100));
  ReportAndShutDown();
}

// A user of the ENI and another thread guessing the password 50 times: the
// slow hash of each check runs outside the master's locks, so the mailbox
// thread keeps its period as the RT thread does. Judged by the master's own
// statistics: a check under ECAT_MASTER_LOCK_EX would hold the mailbox thread
// for a whole guess, while the RT thread (under ECAT_MASTER_LOCK) shows what
// the machine's load alone does to a period; the mailbox thread's longest
// period may exceed the RT thread's by a few cycles, never by half a guess.
TEST_F(ApiEndToEnd, PasswordGuessesDoNotHoldUpTheMastersThreads) {
  beforeLoad_ = [&] {
    const std::size_t end = eni_.rfind("</Config>");
    ASSERT_NE(end, std::string::npos);
    eni_.insert(end, "<Users><User><Name>Operator</Name><Roles>1</Roles><Password>op-secret</Password></User></Users>");
  };
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(100));
  auto masked = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c ^ ECAT_USER_MASK_DEFAULT);
    return text;
  };
  const std::string name = masked("Operator"), wrong = masked("guess");
  std::atomic<uint64_t> shortestGuessUs{UINT64_MAX};
  std::atomic<uint32_t> refused{0};
  ASSERT_EQ(api_.resetStatistics(master_), 0u);
  std::thread guesser([&] {
    for (int i = 0; i < 50; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const uint32_t code = api_.lockEx(master_, name.data(), static_cast<uint32_t>(name.size()), wrong.data(),
                                        static_cast<uint32_t>(wrong.size()));
      const auto us = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
      if (us < shortestGuessUs.load()) shortestGuessUs.store(us);
      if (code == 0x8202u) refused.fetch_add(1);
    }
  });
  guesser.join();
  // The statistics are taken once a second.
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(1200));
  tagEcatStatistics statistics{};
  ASSERT_EQ(api_.statistics(master_, &statistics), 0u);
  EXPECT_EQ(refused.load(), 50u);
  std::printf("one guess at least %llu us; longest periods since: mailbox %u us, RT %u us\n",
              static_cast<unsigned long long>(shortestGuessUs.load()), statistics.mailboxPeriodLongestUs,
              statistics.rtPeriodLongestUs);
  const uint64_t margin = std::max<uint64_t>(5000u, shortestGuessUs.load() / 2);
#if defined(__arm__)
  // The ARM runs are emulated: the hash's memory mappings stop every thread
  // of the emulator meanwhile, whatever the locks; the figures are printed.
  static_cast<void>(margin);
#else
  EXPECT_LT(statistics.mailboxPeriodLongestUs, statistics.rtPeriodLongestUs + margin);
#endif
  ReportAndShutDown();
}

// The outputs-only slave (the last on the line) powered off for 200 ms and
// back.
TEST_F(ApiEndToEnd, SlavePoweredOffAndBackIsReportedAndRecovered) {
  RunWithSlavePoweredOffAndBack(2);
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
  PowerOff(kSlave, true);
  const bool noticed = WaitFor([&] { return Find(0x10070002u, before) < events_.size(); }, std::chrono::seconds(30));
  EXPECT_TRUE(noticed) << Events();
  // Still off: the others' inputs move on.
  const uint32_t advanced = exchange_.Advanced(), defaults = exchange_.Defaults();
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
  const uint32_t advancedWhileAway = exchange_.Advanced() - advanced;
  PowerOff(kSlave, false);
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
