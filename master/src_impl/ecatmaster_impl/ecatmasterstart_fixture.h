// Test support of cyclic operation: a master loaded from a hand-written ENI
// (the cyclic bench's loader), connected to a simulated segment in step mode
// (SimDriver) or threaded mode (ThreadedDriver), its scheduler initialised
// and its slaves active; a master object that records events and answers the
// thread-parameter services; recording tables for the worker, the client
// request table and the mailbox engine.
#ifndef ECAT_SRC_IMPL_ECATMASTERSTART_FIXTURE_H
#define ECAT_SRC_IMPL_ECATMASTERSTART_FIXTURE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/sim_driver.h"
#include "ecat_segment_sim/threaded_driver.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatsendscheduler/ecatcyclic_testbench.h"

// The recording mailbox engine of these tests: one per slave that gets one.
struct EcatMailBox {
  uint16_t slave = 0;
  std::atomic<int> readEvents{0};
  std::atomic<int> finalTimeouts{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> asked{0};
  std::atomic<int> parsed{0};
  std::atomic<int> parsedUnlocked{0};  // answers handed back without ECAT_SLAVES_LOCK
  std::atomic<uint32_t> lastResult{0};
  EcatCommand* next = nullptr;         // handed out on every ask; owned here
  std::atomic<int> threadPriority{-2}; // SCHED_FIFO priority seen on the mailbox thread
  std::atomic<uint32_t> sendDuringExit{0};
};

namespace ecat_start_test {

struct Event {
  uint32_t code;
  uint32_t a1;
  uint32_t a2;
  uint32_t a3;
  bool operator==(const Event&) const = default;
};

struct BenchOptions {
  std::string eni = ecat_test::ThreeSlaveEni();
  std::size_t slaves = 3;
  bool threaded = false;  // ThreadedDriver instead of SimDriver
  // The threaded segment's answer latency; a slow machine (one core, qemu)
  // needs far more than the default to keep up with its frames.
  std::chrono::microseconds threadedLatency{20};
  // How the SimDriver hands answers back (Deferred: on DeliverPending).
  ecatsim::Delivery delivery = ecatsim::Delivery::Immediate;
  bool mailboxes = false; // every slave gets a recording mailbox
  uint32_t configCycleUs = 0;
  // Changes the segment's slaves before it is built (clocks, drift, ...).
  std::function<void(std::vector<ecatsim::SlaveDescription>&)> describe;
  // Step mode: the segment's clock moves this far before each frame goes
  // out, as frames sent back to back would see it (0: it stands still).
  uint64_t advancePerFrameNs = 0;
  // The last slave's port 1 cabled back to channel 1, opened too.
  bool ring = false;
};

// Starts an application-driven master (external cycle 1 ms).
uint32_t StartDriven(EcatMaster* master);

// The priority of the calling thread under SCHED_FIFO, or -1 when it runs
// under another policy (CI without the right to real-time scheduling).
int FifoPriority();

class RunBench {
 public:
  explicit RunBench(const BenchOptions& options = {});
  ~RunBench();
  RunBench(const RunBench&) = delete;
  RunBench& operator=(const RunBench&) = delete;

  bool Ready() const { return ready_; }
  EcatMaster* Master() { return master_; }
  EcatMasterHooks& Hooks() { return hooks_; }
  EcatIniParams& Params() { return params_; }
  ecatsim::SimDriver* Sim() { return sim_.get(); }
  ecatsim::ThreadedDriver* Threaded() { return threaded_.get(); }
  // The segment itself (step mode only: the threaded driver owns it while it runs).
  ecatsim::Segment& Segment() { return *segment_; }
  static RunBench* Current() { return current_; }

  // Every configured slave in state, the segment's too, the master in it.
  void SetState(uint8_t state);
  // Segment memory of a slave (either driver).
  std::vector<uint8_t> Ram(std::size_t slave, uint16_t address, std::size_t length);
  void SetRam(std::size_t slave, uint16_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> ReceiveImage() const;
  void WriteOutputs(const std::vector<uint8_t>& bytes);

  // Events raised since the last take (recorded while Recording()).
  std::vector<Event> TakeEvents();
  std::vector<Event> EventsOf(uint32_t code);
  void Record(bool on) { recording_.store(on); }
  bool Recording() const { return recording_.load(); }
  void PushEvent(const Event& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
  }
  void Note(const std::string& step);
  std::vector<std::string> TakeSteps();

  // Thread parameters the services answer, by module kind (0 worker, 1
  // mailbox, 2 RT).
  uint16_t priority[3] = {91, 91, 95};
  uint32_t stack[3] = {1063936, 1063936, 1063936};
  std::atomic<int> workerPriority{-2};
  std::atomic<int> workerCalls{0};

  // The client request table of the test: requests in master->requests,
  // completed by release.
  struct Request {
    std::atomic<uint32_t> result{7};
  };

  // Datagrams of every frame sent since the last take (step mode): command
  // code << 32 | address (logical, or ADP | ADO << 16).
  std::vector<std::vector<uint64_t>> TakeSent();
  void NoteSent(const uint8_t* frame, uint16_t length);

  EcatMailBox* Mailbox(std::size_t slave) { return slave < mailboxes_.size() ? mailboxes_[slave].get() : nullptr; }

 private:
  static inline RunBench* current_ = nullptr;
  EcatObject* object_ = nullptr;
  EcatIniParams params_{};
  EcatMasterHooks hooks_{};
  EcatRuntimeHooks runtime_{};
  EcatRequestHooks requests_{};
  EcatMailboxHooks mailbox_{};
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::SimDriver> sim_;
  std::unique_ptr<ecatsim::ThreadedDriver> threaded_;
  std::vector<std::unique_ptr<EcatMailBox>> mailboxes_;
  EcatMaster* master_ = nullptr;
  std::mutex mutex_;
  std::atomic<bool> recording_{true};
  std::vector<Event> events_;
  std::vector<std::string> steps_;
  std::vector<std::vector<uint64_t>> sent_;
  tagEcatDriver inner_{};
  tagEcatDriver table_{};
  bool ready_ = false;
  uint64_t advancePerFrameNs_ = 0;
};

}  // namespace ecat_start_test

#endif
