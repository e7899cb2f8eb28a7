// The end-to-end fixture shared by the runs against an in-process segment and
// the runs over a veth pair: a master as a client sees it, through the
// library opened by name (libecatmqel.so, found through LD_LIBRARY_PATH, one
// run per feature set), started from embedded INI text against the stand-in
// broker, loaded with a hand-written ENI of three slaves in chunks, connected
// to a segment built from the same ENI, driven to Operational and exchanging
// process data every cycle. The external control task writes an output
// pattern each cycle and checks the inputs the segment's application answers
// with (a cycle counter and a checksum of the outputs it applied). A test may
// load another ENI with an overlay of its own and leave the task out; the
// slaves with a mailbox get the simulator's mailbox servers. Nothing of the
// master is linked in: every call goes through the names the library
// exports.
#ifndef ECAT_API_E2E_FIXTURE_H
#define ECAT_API_E2E_FIXTURE_H

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ios>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel_test_support/ecat_e2e_bringup.h"
#include "qel_test_support/ecat_failing_memory.h"
#include "qel_test_support/test_paths.h"
#include "qel_test_support/threads.h"

namespace ecat_e2e {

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
// seen before. The check remembers a whole period of the patterns: a machine
// starved for a hundred cycles and more brings back outputs that old.
constexpr uint32_t kHistory = 256;

inline uint32_t Pattern(uint32_t cycle, uint32_t tag) { return tag << 8 | (cycle & 0xFFu); }

inline uint32_t Load32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) | static_cast<uint32_t>(bytes[3]) << 24;
}
inline void Store32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint32_t ChecksumOf(uint32_t pattern) {
  uint8_t bytes[4];
  Store32(bytes, pattern);
  return ecatsim::ProcessDataChecksum(bytes);
}

inline std::size_t Entries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Cycles of the exchange: fewer on ARM, which the tests run under the
// emulator, where one cycle of the whole program takes far longer.
inline uint32_t CyclesToRun() {
#if defined(__arm__)
  return 400;
#else
  return 1500;
#endif
}

// Wall-clock time, as the captures stamp their frames.
inline uint64_t WallNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// slot bound to the library's export `name`; a missing one fails the test
// with its name and clears ok.
template <typename F>
void BindName(void* library, F& slot, const char* name, bool& ok) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  if (slot == nullptr) {
    ADD_FAILURE() << name << " is not exported";
    ok = false;
  }
}

// The master's allocations (the program's EcatMalloc family, which the
// library binds to) per thread that sends frames, counted between its sends
// while measuring: the RT thread sends every cycle, the receive thread of
// the driver runs the input update and the task.
class SendWatch {
 public:
  static constexpr std::size_t kThreads = 16;
  struct Slot {
    std::atomic<uint64_t> sends{0}, allocations{0};
  };

  // The driver's table with its send wrapped; the other operations as they are.
  tagEcatDriver* Wrap(tagEcatDriver* driver) {
    inner_ = driver;
    table_ = *driver;
    table_.SendFrame = &SendWatch::Send;
    active_ = this;  // the operations keep the driver's user data
    return &table_;
  }
  void Measure(bool on) { measuring_.store(on, std::memory_order_release); }
  // The slot of the thread that sent most while measuring.
  const Slot& Busiest() const {
    const Slot* best = &slots_[0];
    for (const Slot& s : slots_) best = s.sends.load() > best->sends.load() ? &s : best;
    return *best;
  }
  // Allocations between two task calls on the receive thread, while measuring.
  void OnTask() {
    thread_local uint64_t last = 0;
    const uint64_t now = EcatTestThreadAllocationCount();
    if (measuring_.load(std::memory_order_acquire) && last != 0) receiveAllocations_.fetch_add(now - last);
    last = now;
  }
  uint64_t ReceiveAllocations() const { return receiveAllocations_.load(); }

 private:
  static uint32_t Send(void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
    SendWatch* self = active_;
    thread_local Slot* slot = nullptr;
    thread_local uint64_t last = 0;
    const uint64_t now = EcatTestThreadAllocationCount();
    if (self->measuring_.load(std::memory_order_acquire)) {
      if (slot == nullptr) {
        const std::size_t i = self->used_.fetch_add(1);
        slot = i < kThreads ? &self->slots_[i] : &self->overflow_;
      } else {
        slot->allocations.fetch_add(now - last);
      }
      slot->sends.fetch_add(1);
    }
    last = now;
    return self->inner_->SendFrame(user, frame, length, channel);
  }

  tagEcatDriver* inner_ = nullptr;
  tagEcatDriver table_{};
  std::array<Slot, kThreads> slots_{};
  Slot overflow_;
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> measuring_{false};
  std::atomic<uint64_t> receiveAllocations_{0};
  static inline SendWatch* active_ = nullptr;  // one watched driver at a time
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
    auto* self = static_cast<Exchange*>(user);
    if (self->watch != nullptr) self->watch->OnTask();
    self->Cycle(inputs, outputs);
    return 0;
  }
  SendWatch* watch = nullptr;  // set before the task is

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
  uint32_t Defaults() const { return defaults_.load(); }
  uint32_t Lag(std::size_t n) const { return lags_[n].load(); }
  uint32_t PatternsBack() const {
    uint32_t n = 0;
    for (const auto& l : lags_) n += l.load();
    return n;
  }
  uint32_t Faults() const { return faults_.load(); }
  uint32_t Foreign() const { return foreign_.load(); }
  const std::string& FirstFault() const { return firstFault_; }

 private:
  void Fault(const char* what, uint32_t cycle, uint32_t value) {
    if (faults_.fetch_add(1) == 0) firstFault_ = std::string(what) + " in cycle " + std::to_string(cycle) +
                                                 ": " + std::to_string(value);
  }

  void Check(const uint8_t* inputs, uint32_t cycle) {
    // The command's inputs as the ENI's defaults (zero) while its working
    // counter is wrong: counted, and the counter check starts over after.
    bool defaults = true;
    for (uint32_t i = kInOutInputs; i < kInputsOnlyInputs + 8; ++i) defaults = defaults && inputs[i] == 0;
    if (defaults) {
      defaults_.fetch_add(1);
      return;
    }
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
    // The same outputs applied again: the same image (answers with a wrong
    // working counter are not taken), or a slave holding its last outputs
    // out of Op (its watchdog fired in a starved stretch): checked when they
    // came first, however long they stay.
    if (started_ && checksum == lastChecksum_) {
      lastCounter_ = counter;
      return;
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
    } else if (!started_) {
      // Before the first pattern or safe outputs came back, the outputs
      // are still the previous owner's (a remote client that handed the
      // outputs over without its last writes having come back): not this
      // task's to judge. Counted; the check starts with the first known one.
      foreign_.fetch_add(1);
      lastCounter_ = counter;
      return;
    } else {
      Fault("checksum of no pattern written", cycle, checksum);
    }
    lastCounter_ = counter;
    lastChecksum_ = checksum;
    started_ = true;
  }

  std::atomic<uint32_t> cycles_{0};
  std::atomic<bool> active_{false};
  std::atomic<uint32_t> checked_{0}, advanced_{0}, repeated_{0}, skipped_{0}, safe_{0}, faults_{0}, defaults_{0},
      foreign_{0};
  std::array<std::atomic<uint32_t>, 5> lags_{};  // 1, 2, 3, 4 or more task calls back
  // Touched by the RT thread only while the task is set.
  std::array<uint32_t, kHistory> written_{};
  uint32_t lastCounter_ = 0;
  uint32_t lastChecksum_ = 0;
  uint32_t offset_ = 0;
  uint32_t lastPattern_ = 0;
  bool started_ = false;
  std::string firstFault_;
};

class ApiEndToEnd : public testing::Test {
 protected:
  // A bring-up to Operational: a bound that only a hung transition exceeds
  // (on a machine at load 110 each stall fires a slave's watchdog again,
  // and 30 s ran out).
  static constexpr std::chrono::seconds kOperationalBound{120};

  void SetUp() override {
    threadsBefore_ = qel_test::ThreadCount();
    fdsBefore_ = Entries("/proc/self/fd");
    ASSERT_EQ(PrepareHost(broker_, &dir_), "");
    library_ = OpenLibrary();
    ASSERT_NE(library_, nullptr) << dlerror();
    ASSERT_EQ(api_.Bind(library_), "");
  }
  void TearDown() override {
    // A test that stopped early: the master's threads stop before the line
    // they send on goes with the fixture, and the servers go before the
    // driver's thread could serve a message with them half gone.
    // The rest of the shutdown follows, unchecked, so that the next test
    // starts the library anew.
    if (library_ != nullptr && api_.destroy != nullptr && !down_) {
      if (master_ != 0) {
        api_.stop(master_);
        api_.disconnect(master_);
        api_.handlerDetach(handler_);
        api_.handlerDestroy(handler_);
        api_.queueDestroy(queue_);
        api_.free(master_);
      }
      api_.destroy();
    }
    line_.ReleaseServers();
    // Not closed: the library keeps its start lock for the life of the
    // process, which an unload would turn into a leak.
    broker_.Stop();
    RemoveFolder(dir_);
  }

  std::string Ini() const { return IniText(broker_, dir_) + iniSections_; }
  uint32_t LoadInChunks(uint32_t master, const std::string& eni) { return ecat_e2e::LoadInChunks(api_, master, eni); }

  // The segment from the ENI (counter application on the slaves with
  // inputs), the library started, the master connected, loaded, started at
  // 1 ms with the task set, and Operational.
  void UpToOperational() {
    eni_ = Eni();
    ASSERT_FALSE(eni_.empty());
    ASSERT_EQ(StartLibrary(api_, Ini(), &master_), "");
    ASSERT_EQ(api_.queueCreate(master_, 256, &queue_), 0u);
    ASSERT_EQ(api_.handlerCreate(master_, queue_, &handler_), 0u);
    ASSERT_EQ(api_.handlerCapacity(handler_, 256), 0u);
    // The events of a slave or the process data leaving and coming back, and
    // of a slave's AL error set and cleared.
    for (uint32_t code :
         {0x10070002u, 0x40070002u, 0x1003000Bu, 0x4003000Bu, 0x100B0001u, 0x400B0001u, 0x10070005u, 0x40070005u}) {
      ASSERT_EQ(api_.handlerFilter(handler_, code, 0x0FFFFFFFu), 0u);
    }
    ASSERT_EQ(api_.handlerAttach(handler_), 0u);
    ASSERT_NO_FATAL_FAILURE(Connect());
    if (beforeLoad_) {
      ASSERT_NO_FATAL_FAILURE(beforeLoad_());
    }
    ASSERT_EQ(LoadInChunks(master_, eni_), 0u);
    if (exchanging_) {
      ASSERT_EQ(api_.setTask(master_, &Exchange::Task, &exchange_), 0u);
    }
    ASSERT_EQ(StartCycle(api_, master_), "");

    ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, kOperationalBound));
    uint16_t active = 0;
    ASSERT_EQ(api_.activeSlaves(master_, &active), 0u);
    EXPECT_EQ(active, slaves_);
    exchange_.Activate();
    operationalNs_ = WallNs();
  }

  // The ENI text the master loads and the segment is built from.
  virtual std::string Eni() const { return ReadFile(eniPath_); }

  // The segment built and the master connected to it: here a threaded
  // segment in this process behind a client driver table, with rules_.
  virtual void Connect() {
    ASSERT_EQ(line_.Build(eni_, overlay_, rules_), "");
    tagEcatDriver* table = &driver_->Table();
    if (exchange_.watch != nullptr) table = exchange_.watch->Wrap(table);
    ASSERT_EQ(api_.connect(master_, 0, kAdapter, nullptr, &table), 0u);
  }
  // The segment gone once the master let go of it (the library stopped).
  virtual void ReleaseSegment() { line_.Release(); }

  bool AllOperational() { return ecat_e2e::AllOperational(api_, master_, slaves_); }
  // Every slave Operational now, or, when a stall of the bus cycle may have
  // let a slave's process-data watchdog fire (it leaves Operational for its
  // fallback and the master drives it back), back within the bring-up bound.
  bool OperationalOrBack() {
    if (AllOperational()) return true;
    return WatchdogMayHaveFired() && WaitFor([&] { return AllOperational(); }, kOperationalBound);
  }

  // Polls `done` every 20 ms, taking events meanwhile, until it holds or
  // `limit` passes; checks the outputs the segment applied on the way.
  template <typename F>
  bool WaitFor(F done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      TakeEvents();
      if (done()) return true;
      CheckAppliedOutputs();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // Frames the simulated segment has taken so far (its thread may lag
  // behind the master's sends).
  uint32_t Processed() {
    uint32_t processed = 0;
    driver_->WithSegment([&](ecatsim::Segment& s) { processed = s.Counters().processed; });
    return processed;
  }

  // Both output slaves took their outputs from the same frame: the patterns
  // they applied name the same cycle.
  void CheckAppliedOutputs() {
    if (driver_ == nullptr || !exchanging_) return;  // the segment is in another process, or no task writes
    std::array<uint8_t, 4> inOut{}, outputsOnly{};
    driver_->WithSegment([&](ecatsim::Segment& s) {
      s.AppliedOutputs(0, 0x1100, inOut);
      s.AppliedOutputs(2, 0x1100, outputsOnly);
    });
    // Zero: that slave's safe outputs (out of Op after its watchdog, or
    // reset by a power cycle). A slave on its way back holds what it had.
    const uint32_t a = Load32(inOut.data()), b = Load32(outputsOnly.data());
    if (!outputsChecked_) return;
    // InOut's pattern is written first: a frame built between the two
    // writes carries the new one for InOut and the old one for the other.
    // With a command per slave the frame takes its outputs command by
    // command, and a task writing meanwhile (it runs where the last answer
    // arrives, beside the next cycle's take) can leave the other one ahead
    // as well.
    if (a != 0 && b != 0) {
      EXPECT_EQ(a >> 8, kInOutTag);
      EXPECT_EQ(b >> 8, kOutputsOnlyTag);
      const bool apart = ((a - b) & 0xFFu) > 1u && (outputsInOneCommand_ || ((b - a) & 0xFFu) > 1u);
      EXPECT_FALSE(apart) << "outputs of frames apart: " << std::hex << a << ", " << b;
    } else {
      ++safeSeen_;
    }
  }

  void TakeEvents() {
    uint32_t handler = 0;
    while (api_.queueWait(queue_, 0, &handler) == 0) {
      EcatMasterEventRecord event{};
      if (api_.handlerEvent(handler, &event) == 0) events_.push_back(event);
    }
  }
  // Index of the first event with `code` (and first argument `argument`
  // unless ~0) from `from` on; events_.size() when there is none.
  std::size_t Find(uint32_t code, std::size_t from = 0, uint32_t argument = ~0u) const {
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (events_[i].code == code && (argument == ~0u || events_[i].arguments[0] == argument)) return i;
    }
    return events_.size();
  }
  // Index of the `error` event still standing at `at` (the last one before
  // it with no `ok` event after it), else of the first from `at` on;
  // events_.size() when there is none.
  std::size_t ErrorFrom(uint32_t error, uint32_t ok, std::size_t at) const {
    std::size_t standing = events_.size();
    for (std::size_t i = 0; i < at && i < events_.size(); ++i) {
      if (events_[i].code == error) standing = i;
      if (events_[i].code == ok) standing = events_.size();
    }
    return standing < events_.size() ? standing : Find(error, at);
  }
  std::string Events() const {
    std::string text;
    char one[48];
    for (const EcatMasterEventRecord& e : events_) {
      std::snprintf(one, sizeof one, " %08X(%X,%X,%X)", e.code, e.arguments[0], e.arguments[1], e.arguments[2]);
      text += one;
    }
    return text;
  }

  // Process-data watchdog expiries of the slaves so far, of all or of all
  // but `except` (a slave away, whose power cycle clears its count).
  uint32_t WatchdogFirings(uint16_t except = UINT16_MAX) {
    uint32_t n = 0;
    driver_->WithSegment([&](ecatsim::Segment& s) {
      for (std::size_t slave = 0; slave < slaves_; ++slave) {
        if (slave == except) continue;
        uint8_t count = 0;
        s.Read(slave, ecatsim::kRegWatchdogCounterProcessData, std::span(&count, 1));
        n += count;
      }
    });
    return n;
  }

  // The station address of `slave`, which its events carry first.
  void StationOf(uint16_t slave, uint16_t* station) {
    const auto fixAddress =
        reinterpret_cast<decltype(&EcatGetSlaveFixAddress)>(dlsym(library_, "EcatGetSlaveFixAddress"));
    ASSERT_NE(fixAddress, nullptr);
    ASSERT_EQ(fixAddress(master_, slave, station), 0u);
  }

  // `cycles` more task calls, the applied outputs checked on the way.
  void ExchangeCycles(uint32_t cycles) {
    const uint32_t from = exchange_.Cycles();
    ASSERT_TRUE(WaitFor([&] { return exchange_.Cycles() - from >= cycles; }, std::chrono::seconds(60)));
  }

  // Slave `slave` taken off the line (true) or put back. Over a link the
  // responder's fault rules do it, counted in frames, and this does nothing.
  virtual void PowerOff(uint16_t slave, bool off) {
    driver_->WithSegment([&](ecatsim::Segment& s) { s.SetSlaveFault(slave, ecatsim::SlaveFault::PowerOff, off); });
  }
  // Whether a starved stretch may have let a slave's process-data watchdog
  // fire (it leaves Op for its fallback, as the process data run allows).
  virtual bool WatchdogMayHaveFired() { return WatchdogFirings() > 0; }

  // Answers lost as the fault rules say (1% of them): the master stays
  // Operational, a lost cycle leaves the previous inputs whole (the task
  // sees the same counter again, never a mix), and the pattern check holds
  // throughout.
  void RunWithAnswersLost() {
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
    if (!WatchdogMayHaveFired()) {
      EXPECT_EQ(notOperational, 0u) << Events();
    } else {
      std::printf("a process-data watchdog may have fired; samples out of Operational %u\n", notOperational);
      EXPECT_TRUE(WaitFor([&] { return AllOperational(); }, kOperationalBound)) << "not back in Operational";
    }
    EXPECT_GT(exchange_.Repeated() + exchange_.Skipped(), 0u) << "no cycle was lost";
    ReportAndShutDown();
  }

  // `slave` powered off for 200 ms and back (here or by the rules): it is
  // reported gone and the bus in error, is not Operational while away, the
  // process data report their error; back with an ESC reset it is found
  // again, driven to Operational, and the recovery events follow; the
  // pattern check holds throughout.
  void RunWithSlavePoweredOffAndBack(uint16_t slave) {
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
    ASSERT_NO_FATAL_FAILURE(ExchangeCycles(leadInCycles_));
    const std::size_t before = events_.size();
    outputsChecked_ = false;
    PowerOff(slave, true);
    // 200 ms off, longer when a loaded machine lets the worker notice later.
    bool away = false;
    const auto off = std::chrono::steady_clock::now();
    WaitFor(
        [&] {
          uint8_t state = 0;
          away = away || (api_.slaveState(master_, slave, &state) == 0 && state != kOperational);
          return std::chrono::steady_clock::now() - off >= std::chrono::milliseconds(200) && away &&
                 Find(0x10070002u, before) < events_.size() &&
                 ErrorFrom(0x1003000Bu, 0x4003000Bu, before) < events_.size();
        },
        std::chrono::seconds(60));
    PowerOff(slave, false);
    EXPECT_TRUE(away) << "still reported Operational while off";
    // (A starved stretch before may have left the bus or the process data
    // in error already: then that error stands for this one.)
    const std::size_t gone = Find(0x10070002u, before), busError = ErrorFrom(0x1003000Bu, 0x4003000Bu, before),
                      pdError = ErrorFrom(0x100B0001u, 0x400B0001u, before);
    EXPECT_LT(gone, events_.size()) << Events();
    EXPECT_LT(busError, events_.size()) << Events();
    EXPECT_LT(pdError, events_.size()) << Events();

    // Back: found again, Operational, and each error's recovery event after
    // it, within a bound only a hang exceeds (the worker may report the bus
    // whole a little after the slaves are Operational; as on the way up, a
    // stall may fire the slaves' watchdogs again and again meanwhile).
    EXPECT_TRUE(WaitFor(
        [&] {
          return AllOperational() && Find(0x400B0001u, pdError) < events_.size() &&
                 Find(0x40070002u, gone) < events_.size() && Find(0x4003000Bu, busError) < events_.size();
        },
        std::chrono::seconds(120)))
        << Events();
    outputsChecked_ = true;
    const uint32_t checked = exchange_.Checked();
    ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
    EXPECT_GT(exchange_.Checked(), checked) << "the check did not resume";
    std::printf("events:%s\n", Events().c_str());
    ReportAndShutDown();
  }

  // The task's counts, then stop, disconnect, free and library stop leave
  // nothing behind.
  void ReportAndShutDown() {
    exchangedNs_ = WallNs();
    tagEcatStatistics statistics{};
    ASSERT_EQ(api_.statistics(master_, &statistics), 0u);
    ASSERT_EQ(api_.resetTask(master_), 0u);
    EXPECT_EQ(exchange_.Faults(), 0u) << exchange_.FirstFault();
    EXPECT_GT(exchange_.PatternsBack(), 0u) << "no pattern ever came back";
    std::printf("cycles %u: new inputs %u, the same again %u, after frames without a task call %u, defaults %u; "
                "patterns back after 1/2/3/4+ task calls %u/%u/%u/%u, safe outputs %u (seen applied %u), "
                "a previous owner's outputs first %u; RT period avg %u us (min %u, max %u)\n",
                exchange_.Checked(), exchange_.Advanced(), exchange_.Repeated(), exchange_.Skipped(),
                exchange_.Defaults(), exchange_.Lag(1), exchange_.Lag(2), exchange_.Lag(3), exchange_.Lag(4),
                exchange_.Safe(), safeSeen_, exchange_.Foreign(), statistics.rtPeriodAverageUs,
                statistics.rtPeriodShortestUs, statistics.rtPeriodLongestUs);
    ShutDown();
  }

  // The event handler detached and destroyed, then its queue, once the
  // master is down. Events still in the queue hold the detach, and events
  // still travelling the destroy: they are taken until it succeeds, within
  // a bound only a hang exceeds (a loaded machine can leave hundreds
  // queued).
  void EndEvents() {
    const uint32_t detach = api_.handlerDetach(handler_);
    EXPECT_TRUE(detach == 0u || detach == 7u) << detach;
    uint32_t destroyed = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((destroyed = api_.handlerDestroy(handler_)) != 0 && std::chrono::steady_clock::now() < until) {
      uint32_t result = 0;
      api_.queueWait(queue_, 10, &result);
    }
    EXPECT_EQ(destroyed, 0u);
    EXPECT_EQ(api_.queueDestroy(queue_), 0u);
  }

  // Stop, disconnect, free and library stop leave no thread and no
  // descriptor behind.
  void ShutDown() {
    const auto stopStart = std::chrono::steady_clock::now();
    EXPECT_EQ(api_.stop(master_), 0u);
    EXPECT_EQ(api_.disconnect(master_), 0u);
    down_ = true;
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(10)) << "stop and disconnect hang";
    EndEvents();
    EXPECT_EQ(api_.free(master_), 0u);
    EXPECT_EQ(api_.destroy(), 0u);
    ReleaseSegment();
    broker_.Stop();
    ExpectNothingLeft();
  }

  // As many threads and descriptors as before the test. The libraries stay
  // open: their own descriptors are gone with their stop.
  void ExpectNothingLeft() {
#if !defined(__SANITIZE_THREAD__)
    // (ThreadSanitizer keeps a thread of its own that starts on first use.)
    // A joined thread can stay listed a moment longer: under the emulator the
    // join returns before the host thread is gone.
    qel_test::ThreadsBackTo(threadsBefore_, std::chrono::seconds(5));
    EXPECT_EQ(qel_test::ThreadCount(), threadsBefore_) << "threads left";
#endif
    EXPECT_EQ(Entries("/proc/self/fd"), fdsBefore_) << "descriptors left";
  }

  const char* eniPath_ = ECAT_E2E_ENI;  // set before UpToOperational
  std::string iniSections_;  // more of the library's INI, set before UpToOperational
  // What the simulation adds to the ENI, the slaves it has, and whether the
  // task exchanges the patterns above (the three slaves of ECAT_E2E_ENI);
  // set before UpToOperational.
  const char* overlay_ = kOverlay;
  uint16_t slaves_ = 3;
  bool exchanging_ = true;
  // Cycles exchanged before a slave is powered off (rules counting frames
  // may take it off meanwhile: then none).
  uint32_t leadInCycles_ = 200;
  std::string eni_;
  std::vector<ecatsim::FaultRule> rules_;  // the segment's fault rules, set before UpToOperational
  // Runs once the master is connected, before the ENI is loaded.
  std::function<void()> beforeLoad_;
  SimulatedLine line_;
  std::unique_ptr<ecatsim::Segment>& segment_ = line_.segment;
  std::unique_ptr<ecatsim::ThreadedDriver>& driver_ = line_.driver;
  std::unique_ptr<ecatsim::MailboxServers>& servers_ = line_.servers;  // touched on the segment's thread only
  uint32_t master_ = 0, queue_ = 0, handler_ = 0;
  bool down_ = false;  // stopped and disconnected by ShutDown
  SendWatch watch_;  // wraps the driver's send when exchange_.watch points at it
  Exchange exchange_;
  std::vector<EcatMasterEventRecord> events_;
  uint32_t safeSeen_ = 0;
  bool outputsChecked_ = true;  // cleared while a slave is away or on its way back
  bool outputsInOneCommand_ = true;  // cleared for an ENI with a command per slave
  qel_test::BrokerProcess broker_;
  std::string dir_;
  void* library_ = nullptr;
  Api api_{};
  std::size_t threadsBefore_ = 0;
  std::size_t fdsBefore_ = 0;
  // Wall-clock time (ns) when all were Operational and when the exchange
  // ended: the span of the captures' Operational phase.
  uint64_t operationalNs_ = 0, exchangedNs_ = 0;
};
}  // namespace ecat_e2e

#endif
