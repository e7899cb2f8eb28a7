// A master end to end, as a client sees it: the library opened by name
// (libecatmqel.so, found through LD_LIBRARY_PATH, one run per feature set),
// started from embedded INI text against the stand-in broker, loaded with a
// hand-written ENI of three slaves in chunks, connected to a threaded
// in-process segment built from the same ENI behind a client driver table,
// driven to Operational and exchanging process data every cycle. The
// external control task writes an output pattern each cycle and checks the
// inputs the segment's application answers with (a cycle counter and a
// checksum of the outputs it applied). Nothing of the master is linked in:
// every call goes through the names the library exports.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/threaded_driver.h"
#include "ecatmqel/ecatmqel.h"
#include "qel_test_support/broker_fixture.h"

namespace {

constexpr EcatDrvChar kAdapter[] = {'s', 'i', 'm', 0};
constexpr uint8_t kOperational = 8;
// Only the two slaves with inputs run the counter application; the
// outputs-only slave's outputs are read back from the segment.
constexpr char kOverlay[] = "slave @0\napplication counter\nslave @1\napplication counter\n";
// Process-image places (bytes) of the ENI.
constexpr uint32_t kInOutOutputs = 26, kOutputsOnlyOutputs = 30;
constexpr uint32_t kInOutInputs = 34, kInputsOnlyInputs = 42;
// Patterns written by the task: the cycle number's low byte, the slave's tag
// above. Successive patterns differ in one byte only, so a frame built while
// the task writes (the task runs where the answer arrives, the RT thread may
// be sending the next cycle meanwhile) carries the old or the new pattern,
// never a mix; any value read back names the cycle that wrote it.
constexpr uint32_t kInOutTag = 0x1A2B3Cu, kOutputsOnlyTag = 0x4D5E6Fu;
// Patterns the check remembers. A pattern written in one task call goes out
// with the next cycle's frame, is applied there and comes back in the
// checksum of the frame after: two task calls later, one when a frame went
// out between the calls, more when the machine starves the cycle (the task
// runs where the answer arrives, the next frame may leave before its write).
// How far back is reported; what must hold whatever the timing: the value is
// one of these patterns (or the safe outputs'), and never older than one
// seen before.
constexpr uint32_t kHistory = 64;

uint32_t Pattern(uint32_t cycle, uint32_t tag) { return tag << 8 | (cycle & 0xFFu); }

uint32_t Load32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) | static_cast<uint32_t>(bytes[3]) << 24;
}
void Store32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t ChecksumOf(uint32_t pattern) {
  uint8_t bytes[4];
  Store32(bytes, pattern);
  return ecatsim::ProcessDataChecksum(bytes);
}

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t Entries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Cycles of the exchange: fewer on ARM, which the tests run under the
// emulator, where one cycle of the whole program takes far longer.
uint32_t CyclesToRun() {
#if defined(__arm__)
  return 400;
#else
  return 1500;
#endif
}

// The library by name, as a client opens it. The emulator sets the loader's
// search path of its own, so the test names the set's folder apart too.
void* OpenLibrary() {
  void* library = dlopen("libecatmqel.so", RTLD_NOW | RTLD_LOCAL);
  const char* folder = getenv("ECAT_E2E_LIBRARY_DIR");
  if (library == nullptr && folder != nullptr) {
    library = dlopen((std::string(folder) + "/libecatmqel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  return library;
}

// The exported functions this client uses, bound by name.
struct Api {
  decltype(&EcatMqelInit) init;
  decltype(&EcatMqelDestroy) destroy;
  decltype(&EcatCreateMaster) create;
  decltype(&EcatFreeMaster) free;
  decltype(&EcatLoadConfigFromString) load;
  decltype(&EcatConnectMaster) connect;
  decltype(&EcatDisconnectMaster) disconnect;
  decltype(&EcatStartCyclicOperation) start;
  decltype(&EcatStopCyclicOperation) stop;
  decltype(&EcatRequestMasterState) requestState;
  decltype(&EcatGetMasterState) masterState;
  decltype(&EcatGetSlaveState) slaveState;
  decltype(&EcatSetExtCtrlTaskHandler) setTask;
  decltype(&EcatResetExtCtrlTaskHandler) resetTask;
  decltype(&EcatGetStatistics) statistics;
  decltype(&EcatGetActiveSlaveCount) activeSlaves;

  bool Bind(void* library) {
    bool ok = true;
    auto one = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
      if (slot == nullptr) {
        ADD_FAILURE() << name << " is not exported";
        ok = false;
      }
    };
    one(init, "EcatMqelInit");
    one(destroy, "EcatMqelDestroy");
    one(create, "EcatCreateMaster");
    one(free, "EcatFreeMaster");
    one(load, "EcatLoadConfigFromString");
    one(connect, "EcatConnectMaster");
    one(disconnect, "EcatDisconnectMaster");
    one(start, "EcatStartCyclicOperation");
    one(stop, "EcatStopCyclicOperation");
    one(requestState, "EcatRequestMasterState");
    one(masterState, "EcatGetMasterState");
    one(slaveState, "EcatGetSlaveState");
    one(setTask, "EcatSetExtCtrlTaskHandler");
    one(resetTask, "EcatResetExtCtrlTaskHandler");
    one(statistics, "EcatGetStatistics");
    one(activeSlaves, "EcatGetActiveSlaveCount");
    return ok;
  }
};

// The application's cycle, called by the master after each input update
// (where the answer arrived): checks the inputs of the two slaves with
// inputs, then writes the next patterns into the bus-side output image it is
// handed. It calls nothing of the library: it may run inside the driver's
// receive callback. Counts only; the test reads the counts once the task is
// gone.
class Exchange {
 public:
  static uint32_t Task(void* user, uint8_t* inputs, uint8_t* outputs) {
    static_cast<Exchange*>(user)->Cycle(inputs, outputs);
    return 0;
  }

  void Cycle(const uint8_t* inputs, uint8_t* outputs) {
    const uint32_t cycle = cycles_.load(std::memory_order_relaxed) + 1;
    if (active_.load(std::memory_order_acquire)) Check(inputs, cycle);
    Store32(outputs + kInOutOutputs, Pattern(cycle, kInOutTag));
    Store32(outputs + kOutputsOnlyOutputs, Pattern(cycle, kOutputsOnlyTag));
    written_[cycle % kHistory] = ChecksumOf(Pattern(cycle, kInOutTag));
    cycles_.store(cycle, std::memory_order_release);
  }

  // From now on the inputs are checked (the slaves are Operational).
  void Activate() { active_.store(true, std::memory_order_release); }
  uint32_t Cycles() const { return cycles_.load(std::memory_order_acquire); }
  uint32_t Checked() const { return checked_.load(); }
  uint32_t Advanced() const { return advanced_.load(); }
  uint32_t Repeated() const { return repeated_.load(); }
  uint32_t Skipped() const { return skipped_.load(); }
  uint32_t Safe() const { return safe_.load(); }
  uint32_t Lag(std::size_t n) const { return lags_[n].load(); }
  uint32_t PatternsBack() const {
    uint32_t n = 0;
    for (const auto& l : lags_) n += l.load();
    return n;
  }
  uint32_t Faults() const { return faults_.load(); }
  const std::string& FirstFault() const { return firstFault_; }

 private:
  void Fault(const char* what, uint32_t cycle, uint32_t value) {
    if (faults_.fetch_add(1) == 0) firstFault_ = std::string(what) + " in cycle " + std::to_string(cycle) +
                                                 ": " + std::to_string(value);
  }

  void Check(const uint8_t* inputs, uint32_t cycle) {
    const uint32_t counter = Load32(inputs + kInOutInputs);
    const uint32_t checksum = Load32(inputs + kInOutInputs + 4);
    const uint32_t otherCounter = Load32(inputs + kInputsOnlyInputs);
    const uint32_t otherChecksum = Load32(inputs + kInputsOnlyInputs + 4);
    checked_.fetch_add(1);
    // Both slaves count the same frames: their counters move together, in
    // every image, or the image mixes two frames.
    const uint32_t offset = counter - otherCounter;
    if (!started_) {
      offset_ = offset;
    } else if (offset != offset_) {
      Fault("counters apart", cycle, offset);
    }
    if (otherChecksum != ecatsim::kProcessDataChecksumSeed) Fault("inputs-only checksum", cycle, otherChecksum);
    // Counter: +1 a cycle; the same again when an answer came late (the
    // previous inputs stay whole); more when frames went out without their
    // answer reaching the task (a late RT thread catching up); never back.
    uint32_t step = 1;
    if (started_) {
      step = counter - lastCounter_;
      if (step == 1) {
        advanced_.fetch_add(1);
      } else if (step == 0) {
        repeated_.fetch_add(1);
      } else if (step < 0x80000000u) {
        skipped_.fetch_add(1);
      } else {
        Fault("counter back", cycle, step);
      }
    }
    uint32_t lag = 0;
    for (uint32_t back = 1; back < kHistory && back < cycle && lag == 0; ++back) {
      if (written_[(cycle - back) % kHistory] == checksum) lag = back;
    }
    if (lag != 0) {
      const uint32_t written = cycle - lag;
      if (written < lastPattern_) Fault("an older pattern again (lag)", cycle, lag);
      lastPattern_ = written;
      lags_[lag < lags_.size() ? lag : lags_.size() - 1].fetch_add(1);
    } else if (checksum == ChecksumOf(0)) {
      // The slave applied its safe outputs: before the first pattern, or
      // after its process-data watchdog fired in a starved stretch.
      safe_.fetch_add(1);
    } else {
      Fault("checksum of no pattern written", cycle, checksum);
    }
    lastCounter_ = counter;
    started_ = true;
  }

  std::atomic<uint32_t> cycles_{0};
  std::atomic<bool> active_{false};
  std::atomic<uint32_t> checked_{0}, advanced_{0}, repeated_{0}, skipped_{0}, safe_{0}, faults_{0};
  std::array<std::atomic<uint32_t>, 5> lags_{};  // 1, 2, 3, 4 or more task calls back
  // Touched by the RT thread only while the task is set.
  std::array<uint32_t, kHistory> written_{};
  uint32_t lastCounter_ = 0;
  uint32_t offset_ = 0;
  uint32_t lastPattern_ = 0;
  bool started_ = false;
  std::string firstFault_;
};

class ApiEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    threadsBefore_ = Entries("/proc/self/task");
    fdsBefore_ = Entries("/proc/self/fd");
    char pattern[] = "/tmp/ecat_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(broker_.Start());
    library_ = OpenLibrary();
    ASSERT_NE(library_, nullptr) << dlerror();
    ASSERT_TRUE(api_.Bind(library_));
  }
  void TearDown() override {
    // Not closed: the library keeps its start lock for the life of the
    // process, which an unload would turn into a leak.
    broker_.Stop();
    for (const char* file : {"/cfgmqel.xml", "/prjmqel.xml"}) unlink((dir_ + file).c_str());
    rmdir(dir_.c_str());
  }

  // The task writes the bus-side image itself: no per-cycle publish of the
  // application's image over it.
  std::string Ini() const {
    return "embedded://host/[QELMaster]\nResourceManager.Location=" + broker_.Location() +
           "\nDefaultFolder=" + dir_ + "\nmaster.runtime.forcepiconsistency=0\n";
  }

  // The ENI in chunks of a size that splits elements and attributes.
  uint32_t LoadInChunks(uint32_t master, const std::string& eni) {
    constexpr std::size_t kChunk = 777;
    uint32_t cookie = 0;
    uint32_t code = 0;
    for (std::size_t at = 0; at < eni.size() && code == 0; at += kChunk) {
      const std::size_t length = std::min(kChunk, eni.size() - at);
      const uint8_t last = at + length == eni.size() ? 1 : 0;
      code = api_.load(master, eni.data() + at, static_cast<uint32_t>(length), last, &cookie);
    }
    return code;
  }

  qel_test::BrokerProcess broker_;
  std::string dir_;
  void* library_ = nullptr;
  Api api_{};
  std::size_t threadsBefore_ = 0;
  std::size_t fdsBefore_ = 0;
};

TEST_F(ApiEndToEnd, ThreeSlavesReachOperationalAndExchangeEveryCycle) {
  const std::string eni = ReadFile(ECAT_E2E_ENI);
  ASSERT_FALSE(eni.empty());
  ecatsim::Description description;
  ecatsim::DescriptionError error;
  ASSERT_EQ(ecatsim::ImportEni(eni, kOverlay, &description, nullptr, &error), ecatsim::SimStatus::Ok) << error.message;
  std::unique_ptr<ecatsim::Segment> segment = ecatsim::CreateSegment(description, &error);
  ASSERT_NE(segment, nullptr) << error.message;
  auto driver = std::make_unique<ecatsim::ThreadedDriver>(*segment, std::chrono::microseconds(50));

  ASSERT_EQ(api_.init(Ini().c_str()), 0u);
  uint32_t master = 0;
  ASSERT_EQ(api_.create(&master), 0u);
  tagEcatDriver* table = &driver->Table();
  ASSERT_EQ(api_.connect(master, 0, kAdapter, nullptr, &table), 0u);
  ASSERT_EQ(LoadInChunks(master, eni), 0u);
  Exchange exchange;
  ASSERT_EQ(api_.setTask(master, &Exchange::Task, &exchange), 0u);
  ASSERT_EQ(api_.start(master, 1000, 1000), 0u);
  ASSERT_EQ(api_.requestState(master, kOperational), 0u);

  // Operational within a bound that only a hung transition exceeds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  uint8_t state = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(api_.masterState(master, &state), 0u);
    if (state == kOperational) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(state, kOperational);
  for (uint16_t slave = 0; slave < 3; ++slave) {
    uint8_t slaveState = 0;
    ASSERT_EQ(api_.slaveState(master, slave, &slaveState), 0u);
    EXPECT_EQ(slaveState, kOperational) << "slave " << slave;
  }
  uint16_t active = 0;
  ASSERT_EQ(api_.activeSlaves(master, &active), 0u);
  EXPECT_EQ(active, 3u);

  exchange.Activate();
  const uint32_t from = exchange.Cycles();
  const uint32_t cycles = CyclesToRun();
  uint32_t safeSeen = 0;
  const auto exchangeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (exchange.Cycles() - from < cycles && std::chrono::steady_clock::now() < exchangeDeadline) {
    // Both output slaves took their outputs from the same frame: the
    // patterns they applied name the same cycle.
    std::array<uint8_t, 4> inOut{}, outputsOnly{};
    driver->WithSegment([&](ecatsim::Segment& s) {
      s.AppliedOutputs(0, 0x1100, inOut);
      s.AppliedOutputs(2, 0x1100, outputsOnly);
    });
    // Zero: that slave's safe outputs (out of Op after its watchdog).
    const uint32_t a = Load32(inOut.data()), b = Load32(outputsOnly.data());
    // InOut's pattern is written first: a frame built between the two
    // writes carries the new one for InOut and the old one for the other.
    if (a != 0 && b != 0) {
      EXPECT_EQ(a >> 8, kInOutTag);
      EXPECT_EQ(b >> 8, kOutputsOnlyTag);
      EXPECT_LE((a - b) & 0xFFu, 1u) << "outputs of frames apart";
    } else {
      ++safeSeen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(exchange.Cycles() - from, cycles);
  tagEcatStatistics statistics{};
  ASSERT_EQ(api_.statistics(master, &statistics), 0u);

  ASSERT_EQ(api_.resetTask(master), 0u);
  EXPECT_EQ(exchange.Faults(), 0u) << exchange.FirstFault();
  EXPECT_GE(exchange.Checked(), cycles);
  EXPECT_GT(exchange.PatternsBack(), 0u) << "no pattern ever came back";
  std::printf("cycles %u: new inputs %u, the same again %u, after frames without a task call %u; "
              "patterns back after 1/2/3/4+ task calls %u/%u/%u/%u, safe outputs %u (seen applied %u); "
              "RT period avg %u us (min %u, max %u)\n",
              exchange.Checked(), exchange.Advanced(), exchange.Repeated(), exchange.Skipped(), exchange.Lag(1),
              exchange.Lag(2), exchange.Lag(3), exchange.Lag(4), exchange.Safe(), safeSeen, statistics.rtPeriodAverageUs,
              statistics.rtPeriodShortestUs, statistics.rtPeriodLongestUs);

  // Stop, disconnect, free and library stop leave nothing behind.
  const auto stopStart = std::chrono::steady_clock::now();
  EXPECT_EQ(api_.stop(master), 0u);
  EXPECT_EQ(api_.disconnect(master), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(10)) << "stop and disconnect hang";
  EXPECT_EQ(api_.free(master), 0u);
  EXPECT_EQ(api_.destroy(), 0u);
  driver.reset();
  broker_.Stop();
#if !defined(__SANITIZE_THREAD__)
  // (ThreadSanitizer keeps a thread of its own that starts on first use.)
  EXPECT_EQ(Entries("/proc/self/task"), threadsBefore_) << "threads left";
#endif
  // The library stays open: its own descriptors are gone with the stop.
  EXPECT_EQ(Entries("/proc/self/fd"), fdsBefore_) << "descriptors left";
}

}  // namespace
