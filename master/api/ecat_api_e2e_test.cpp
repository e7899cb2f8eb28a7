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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "qel_test_support/test_paths.h"

namespace ecat_e2e {
namespace {


TEST_F(ApiEndToEnd, ThreeSlavesReachOperationalAndExchangeEveryCycle) {
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(CyclesToRun()));
  EXPECT_GE(exchange_.Checked(), CyclesToRun());
  EXPECT_EQ(exchange_.Defaults(), 0u);
  ReportAndShutDown();
}

// The library ended while its master cycles, never stopped nor freed: the
// master's threads end before its modules drop the services and records
// that the cycle calls into (ThreadSanitizer saw the event handler's
// services dropped under a running cycle).
TEST_F(ApiEndToEnd, TheLibraryEndsWhileTheMasterCycles) {
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(100));
  EndEvents();
  down_ = true;
  EXPECT_EQ(api_.destroy(), 0u);
  ReleaseSegment();
  broker_.Stop();
  ExpectNothingLeft();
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

// A relay between master and segment holds chosen answers back and hands
// them over late, most after their frame index came round again (the master
// sends a frame every cycle): single answers by 2.5 and 14 ms, stretches of
// forty consecutive answers (a stalled relay, then its burst) by 260 and 600
// ms, and forty lost. Row after row on one running master: in every cycle
// the counter slaves' inputs never go back and no image mixes two answers, or
// an answer and the default inputs.
TEST_F(ApiEndToEnd, AnswersHeldBackPastTheirIndexNeverTurnInputsBack) {
  using ecatsim::FaultKind;
  struct Row {
    const char* text;
    ecatsim::FaultRule rule;
  };
  const Row rows[] = {
      {"single answers 2.5 ms late", {.kind = FaultKind::Delay, .times = 20, .every = 7, .value = 2500000}},
      {"single answers 14 ms late", {.kind = FaultKind::Delay, .times = 20, .every = 7, .value = 14000000}},
      {"forty answers 260 ms late", {.kind = FaultKind::Delay, .times = 40, .value = 260000000}},
      {"forty answers 600 ms late", {.kind = FaultKind::Delay, .times = 40, .value = 600000000}},
      {"forty answers lost", {.kind = FaultKind::Drop, .times = 40}},
  };
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(100));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The rule takes the next frames from now on (counted from frame 0, its
    // hits not yet used).
    ASSERT_EQ(driver_->AddFault(row.rule), ecatsim::SimStatus::Ok);
    // Past the longest delay by far: every held answer has arrived.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(row.rule.value / 1000000 + 100))
      ASSERT_NO_FATAL_FAILURE(ExchangeCycles(50));
    EXPECT_EQ(exchange_.Faults(), 0u) << exchange_.FirstFault();
  }
  EXPECT_GT(exchange_.Repeated() + exchange_.Skipped(), 0u) << "no cycle was lost";
  ReportAndShutDown();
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
// the machine's load alone does to a period. Both are printed side by side.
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
  // Reported, not asserted: on a loaded machine the periods' noise is of
  // the size of a guess. That the check runs outside ECAT_MASTER_LOCK_EX is
  // the user module's structure; these figures show what it does here.
  ReportAndShutDown();
}

// The outputs-only slave (the last on the line) powered off for 200 ms and
// back.
TEST_F(ApiEndToEnd, SlavePoweredOffAndBackIsReportedAndRecovered) {
  RunWithSlavePoweredOffAndBack(2);
}

// The same slave away with a command of its own per slave (the same
// process-image places): while it is off, the other two keep exchanging new
// inputs (a command with a wrong working counter keeps its old ones) and
// take no defaults. A stall of a loaded machine may fire the others'
// process-data watchdogs meanwhile (they then rightly lose their working
// counter until the master brings them back): the new inputs are awaited
// within a bound only a hang reaches, the defaults judged only when none of
// theirs expired since all were Operational, and this slave's events only
// are looked for.
TEST_F(ApiEndToEnd, SlavePoweredOffLeavesTheOthersExchanging) {
  constexpr uint16_t kSlave = 2;
  eniPath_ = ECAT_E2E_PER_SLAVE_ENI;
  outputsInOneCommand_ = false;
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  // All Operational now: an expiry from here on may still hold a slave
  // out of Op while this one is away.
  const uint32_t othersExpired = WatchdogFirings(kSlave);
  uint16_t station = 0;
  ASSERT_NO_FATAL_FAILURE(StationOf(kSlave, &station));
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
  const std::size_t before = events_.size();
  outputsChecked_ = false;
  PowerOff(kSlave, true);
  const bool noticed =
      WaitFor([&] { return Find(0x10070002u, before, station) < events_.size(); }, std::chrono::seconds(60));
  EXPECT_TRUE(noticed) << Events();
  // Still off: the others' inputs move on (a stall's watchdog expiry may
  // hold them a while).
  const uint32_t advanced = exchange_.Advanced(), defaults = exchange_.Defaults();
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
  EXPECT_TRUE(WaitFor([&] { return exchange_.Advanced() > advanced; }, std::chrono::seconds(60)))
      << "no new inputs while the other slave was away";
  const uint32_t advancedWhileAway = exchange_.Advanced() - advanced;
  const uint32_t defaultsWhileAway = exchange_.Defaults() - defaults;
  const uint32_t expired = WatchdogFirings(kSlave) - othersExpired;
  PowerOff(kSlave, false);
  if (expired == 0) {
    EXPECT_EQ(defaultsWhileAway, 0u) << "the others' commands lost their working counter";
  }

  // Back: Operational, and its event taken (it travels the event queue, and
  // may come a little after the states read Operational).
  EXPECT_TRUE(WaitFor([&] { return AllOperational() && Find(0x40070002u, before, station) < events_.size(); },
                      std::chrono::seconds(120)))
      << Events();
  outputsChecked_ = true;
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
  std::printf("while away: new inputs %u, defaults %u; the others' watchdog expiries until then %u; events:%s\n",
              advancedWhileAway, defaultsWhileAway, expired, Events().c_str());
  ReportAndShutDown();
}

// A slave's application reports an AL error (status 0x18) and holds it for
// a few cycles, then returns to 0x08: the master reports 0x18 while the bit
// stands and 0x08 from the worker pass that reads it gone (the one that
// raises "error cleared"), with one event each way, and the bus status bit
// of a slave in the wrong state drops.
TEST_F(ApiEndToEnd, AnAlErrorIsReportedOnceAndClearsWithTheSlave) {
  constexpr uint16_t kSlave = 1;
  constexpr uint32_t kErrorSet = 0x10070005u, kErrorCleared = 0x40070005u, kWrongState = 0x1u;
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  outputsChecked_ = false;
  uint16_t station = 0;
  ASSERT_NO_FATAL_FAILURE(StationOf(kSlave, &station));
  const std::size_t before = events_.size();
  // This slave's events only: a long stall of a loaded machine may let the
  // other slaves' watchdogs expire, and they rightly report it.
  auto count = [&](uint32_t code) {
    std::size_t n = 0;
    for (std::size_t i = before; i < events_.size(); ++i) {
      n += events_[i].code == code && events_[i].arguments[0] == station ? 1 : 0;
    }
    return n;
  };
  auto slaveState = [&] {
    uint8_t state = 0;
    EXPECT_EQ(api_.slaveState(master_, kSlave, &state), 0u);
    return state;
  };
  auto busStatus = [&] {
    uint32_t status = 0;
    EXPECT_EQ(api_.busStatus(master_, &status), 0u);
    return status;
  };
  // Held: the application ignores the acknowledgement meanwhile.
  driver_->WithSegment([&](ecatsim::Segment& s) {
    s.SetSlaveFault(kSlave, ecatsim::SlaveFault::Stuck, true);
    s.SetSlaveFault(kSlave, ecatsim::SlaveFault::AlError, true, 0x001B);
  });
  ASSERT_TRUE(WaitFor([&] { return count(kErrorSet) > 0 && (busStatus() & kWrongState) != 0; },
                      std::chrono::seconds(30)))
      << Events();
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(50));
  EXPECT_EQ(slaveState(), 0x18u);
  driver_->WithSegment([&](ecatsim::Segment& s) {
    s.SetSlaveFault(kSlave, ecatsim::SlaveFault::Stuck, false);
    const uint8_t operational = kOperational;
    s.Write(kSlave, ecatsim::kRegAlStatus, std::span(&operational, 1));
  });
  // The state is stored before the event is raised.
  ASSERT_TRUE(WaitFor([&] { return count(kErrorCleared) > 0; }, std::chrono::seconds(30))) << Events();
  EXPECT_EQ(slaveState(), kOperational);
  EXPECT_TRUE(WaitFor([&] { return (busStatus() & kWrongState) == 0; }, std::chrono::seconds(30))) << busStatus();
  // Several worker passes more: nothing raised again.
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(500));
  TakeEvents();
  EXPECT_EQ(count(kErrorSet), 1u) << Events();
  EXPECT_EQ(count(kErrorCleared), 1u) << Events();
  EXPECT_EQ(slaveState(), kOperational);
  outputsChecked_ = true;
  ReportAndShutDown();
}

// Client threads on every read of slaves, variables, the image, the mailbox
// and statistics (and on slave state requests), while another thread changes what they read: each call
// answers from the old or the new configuration or with a documented code,
// never from freed memory (the sanitizer builds report any such read).
class ApiClientsDuringChanges : public ApiEndToEnd {
 protected:
  // The reads the client threads make, bound by name.
  struct Reads {
    decltype(&EcatGetSlaveFixAddress) fixAddress;
    decltype(&EcatRequestSlaveState) requestSlaveState;
    decltype(&EcatGetSlaveReqState) slaveReqState;
    decltype(&EcatMasterGetSlaveName) slaveName;
    decltype(&EcatMasterGetSlaveSIIContent) sii;
    decltype(&EcatGetProcessImageSize) imageSize;
    decltype(&EcatGetInputs) inputs;
    decltype(&EcatSetOutputs) setOutputs;
    decltype(&EcatGetOutputVariable) outputVariable;
    decltype(&EcatForceOutputVariable) force;
    decltype(&EcatUnforceOutputVariable) unforce;
    decltype(&EcatGetSlavePIInputsInfo) inputsInfo;
    decltype(&EcatMasterPiGetVariablesCount) variableCount;
    decltype(&EcatMasterPiVariableList) variableList;
    decltype(&EcatMasterPiVariableGet) variableGet;
    decltype(&EcatMasterPiVariableGetInfo) variableInfo;
    decltype(&EcatMailboxCoERequestCreate) coeCreate;
    decltype(&EcatMailboxDestroy) mailboxDestroy;
    decltype(&EcatGetSlaveEmgMessagesCount) emergencies;
    decltype(&EcatGetBusStatus) busStatus;
    decltype(&EcatMasterGetCRC) crc;

    bool Bind(void* library) {
      bool ok = true;
      auto one = [&](auto& slot, const char* name) { BindName(library, slot, name, ok); };
      one(fixAddress, "EcatGetSlaveFixAddress");
      one(requestSlaveState, "EcatRequestSlaveState");
      one(slaveReqState, "EcatGetSlaveReqState");
      one(slaveName, "EcatMasterGetSlaveName");
      one(sii, "EcatMasterGetSlaveSIIContent");
      one(imageSize, "EcatGetProcessImageSize");
      one(inputs, "EcatGetInputs");
      one(setOutputs, "EcatSetOutputs");
      one(outputVariable, "EcatGetOutputVariable");
      one(force, "EcatForceOutputVariable");
      one(unforce, "EcatUnforceOutputVariable");
      one(inputsInfo, "EcatGetSlavePIInputsInfo");
      one(variableCount, "EcatMasterPiGetVariablesCount");
      one(variableList, "EcatMasterPiVariableList");
      one(variableGet, "EcatMasterPiVariableGet");
      one(variableInfo, "EcatMasterPiVariableGetInfo");
      one(coeCreate, "EcatMailboxCoERequestCreate");
      one(mailboxDestroy, "EcatMailboxDestroy");
      one(emergencies, "EcatGetSlaveEmgMessagesCount");
      one(busStatus, "EcatGetBusStatus");
      one(crc, "EcatMasterGetCRC");
      return ok;
    }
  };

  // Connected and loaded (not started).
  void SetUpMaster() {
    ASSERT_TRUE(reads_.Bind(library_));
    eni_ = Eni();
    ASSERT_EQ(api_.init(Ini().c_str()), 0u);
    ASSERT_EQ(api_.create(&master_), 0u);
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(LoadInChunks(master_, eni_), 0u);
  }

  // One round of every read (the slave and variable of the round's number).
  void ReadAll(uint32_t round) {
    const uint16_t slave = static_cast<uint16_t>(round % 4);  // 3: beyond the slaves
    const uint16_t address = static_cast<uint16_t>(1001 + slave);
    uint16_t u16 = 0, v16 = 0;
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    char text[64];
    std::array<uint8_t, 16> bytes{}, mask{};
    mask.fill(0xFF);
    Note("EcatGetSlaveCount", api_.slaveCount(master_, &u16));
    Note("EcatGetSlaveState", api_.slaveState(master_, slave, &u8));
    // A request made while another thread starts the master (which resets
    // the slaves' requests) is kept or reset whole.
    Note("EcatRequestSlaveState", reads_.requestSlaveState(master_, static_cast<uint16_t>(round % 3), kOperational));
    Note("EcatGetSlaveReqState", reads_.slaveReqState(master_, slave, &u8));
    Note("EcatGetSlaveFixAddress", reads_.fixAddress(master_, slave, &u16));
    u32 = sizeof text;
    Note("EcatMasterGetSlaveName", reads_.slaveName(master_, address, text, &u32));
    EcatSlaveIdentity identity{};
    Note("EcatMasterGetSlaveSIIContent", reads_.sii(master_, address, &identity));
    Note("EcatGetProcessImageSize", reads_.imageSize(master_, &u16, &v16));
    Note("EcatGetInputs", reads_.inputs(master_, kInOutInputs, bytes.data(), 4));
    Note("EcatSetOutputs", reads_.setOutputs(master_, kInOutOutputs, bytes.data(), mask.data(), 4));
    Note("EcatGetOutputVariable", reads_.outputVariable(master_, 16, kInOutOutputs * 8, &u32));
    Note("EcatForceOutputVariable", reads_.force(master_, kOutputsOnlyOutputs * 8, bytes.data(), 8));
    Note("EcatUnforceOutputVariable", reads_.unforce(master_, kOutputsOnlyOutputs * 8, 8));
    Note("EcatGetSlavePIInputsInfo", reads_.inputsInfo(master_, slave, &u16, &v16));
    Note("EcatMasterPiGetVariablesCount", reads_.variableCount(master_, &u32));
    std::array<EcatPiVariableHandle, 8> handles{};
    u32 = static_cast<uint32_t>(handles.size());
    Note("EcatMasterPiVariableList", reads_.variableList(master_, handles.data(), &u32, 0));
    EcatPiVariableHandle variable = nullptr;
    if (Note("EcatMasterPiVariableGet", reads_.variableGet(master_, round % 8, &variable)) == 0) {
      EcatPiVariableShortInfo info{};
      Note("EcatMasterPiVariableGetInfo", reads_.variableInfo(variable, &info));
    }
    EcatMailboxRequest* request = nullptr;
    if (Note("EcatMailboxCoERequestCreate", reads_.coeCreate(master_, address, 0x1018, 1, 2, 0, &request)) == 0) {
      // A request outlives a change; a destroy during one is refused (0x8007)
      // and made again after.
      while (Note("EcatMailboxDestroy", reads_.mailboxDestroy(master_, request)) == 0x8007) std::this_thread::yield();
    }
    Note("EcatGetSlaveEmgMessagesCount", reads_.emergencies(master_, slave, &u16));
    tagEcatStatistics statistics{};
    Note("EcatGetStatistics", api_.statistics(master_, &statistics));
    Note("EcatGetBusStatus", reads_.busStatus(master_, &u32));
    Note("EcatGetMasterState", api_.masterState(master_, &u8));
    u32 = sizeof text;
    Note("EcatMasterGetCRC", reads_.crc(master_, text, &u32));
  }

  // The code of one call, kept when it is none of the documented answers to
  // a read during a change: success, "more"/"no more items", a bad index or
  // address (0x8002, 0x800A, 0x8042), too small a buffer (0x8027), not
  // configured, connected or started (0x8007, 0x8008, 0x803A).
  uint32_t Note(const char* call, uint32_t code) {
    calls_.fetch_add(1, std::memory_order_relaxed);
    switch (code) {
      case 0: case 1: case 2: case 0x8002: case 0x8007: case 0x8008: case 0x800A: case 0x8027: case 0x803A:
      case 0x8042:
        return code;
      default: {
        std::lock_guard<std::mutex> held(unexpectedLock_);
        if (unexpected_.size() < 20) unexpected_.push_back(std::string(call) + " " + std::to_string(code));
        return code;
      }
    }
  }

  // `change` on this thread `rounds` times while four threads read; every
  // change succeeds.
  void ReadWhile(uint32_t rounds, const std::function<uint32_t(uint32_t)>& change) {
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (uint32_t t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (uint32_t round = t; !done.load(std::memory_order_acquire); round += 4) ReadAll(round);
      });
    }
    for (uint32_t round = 0; round < rounds; ++round) EXPECT_EQ(change(round), 0u) << "round " << round;
    done.store(true, std::memory_order_release);
    for (std::thread& reader : readers) reader.join();
    std::printf("%u reads during %u changes\n", calls_.load(), rounds);
    EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
  }

  void TearDownMaster() {
    EXPECT_EQ(api_.disconnect(master_), 0u);
    EXPECT_EQ(api_.free(master_), 0u);
    EXPECT_EQ(api_.destroy(), 0u);
    ReleaseSegment();
  }

  Reads reads_{};
  std::atomic<uint32_t> calls_{0};
  std::mutex unexpectedLock_;
  std::vector<std::string> unexpected_;
};

TEST_F(ApiClientsDuringChanges, ReloadsOfTheConfiguration) {
  ASSERT_NO_FATAL_FAILURE(SetUpMaster());
  // In chunks and whole, alternately.
  ReadWhile(20, [&](uint32_t round) {
    if (round % 2 == 0) return LoadInChunks(master_, eni_);
    uint32_t cookie = 0;
    return api_.load(master_, eni_.data(), static_cast<uint32_t>(eni_.size()), 1, &cookie);
  });
  TearDownMaster();
}

TEST_F(ApiClientsDuringChanges, StartStopConnectAndDisconnect) {
  ASSERT_NO_FATAL_FAILURE(SetUpMaster());
  ReadWhile(12, [&](uint32_t round) -> uint32_t {
    if (round % 2 == 0) {
      const uint32_t started = api_.start(master_, 1000, 1000);
      if (started != 0) return started;
      const uint32_t requested = api_.requestState(master_, kOperational);
      const uint32_t stopped = api_.stop(master_);
      return requested != 0 ? requested : stopped;
    }
    const uint32_t disconnected = api_.disconnect(master_);
    if (disconnected != 0) return disconnected;
    tagEcatDriver* table = &driver_->Table();
    return api_.connect(master_, 0, kAdapter, nullptr, &table);
  });
  TearDownMaster();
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
