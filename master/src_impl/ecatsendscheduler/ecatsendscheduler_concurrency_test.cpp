// The scheduler's threads meet: three senders that wait for their acyclic
// requests, an RT thread that advances the cycle and sends the delayed
// frames, and the threaded segment's receive thread, with 1 % of the answers
// dropped and 1 % duplicated, also while the RT or the receive thread stalls
// as on a loaded machine. Every request ends with a code the scheduler
// documents, nothing leaks, and the locks keep their order (ThreadSanitizer
// watches the races and the lock order; the recorder checks what it cannot
// see).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "ecat_segment_sim/threaded_driver.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "tests/ecat_command_builder.h"
#include "tests/ecat_lock_recorder.h"

namespace {

using ecat_test::CommandPtr;
using ecat_test::LockEvent;

// A thread starved now and then: every `every`-th step sleeps `length` first
// (every 0: never).
struct Stall {
  int every = 0;
  std::chrono::milliseconds length{0};
  bool Now(int step) const { return every != 0 && step % every == 0; }
};

class ThreadedBench {
 public:
  ThreadedBench() {
    segment_ = ecatsim::Segment::Create(std::vector<ecatsim::SlaveDescription>(2));
    if (segment_ == nullptr) return;
    driver_ = std::make_unique<ecatsim::ThreadedDriver>(*segment_, std::chrono::microseconds(50));
    for (ecatsim::FaultKind kind : {ecatsim::FaultKind::Drop, ecatsim::FaultKind::Duplicate}) {
      ecatsim::FaultRule rule;
      rule.kind = kind;
      rule.times = ecatsim::kAlways;
      rule.chancePpm = 10000;
      if (driver_->AddFault(rule) != ecatsim::SimStatus::Ok) return;
    }
    master_ = EcatMasterCreate(nullptr);
    if (master_ == nullptr) return;
    params_.busloadReservation = 25000;
    master_->params = &params_;
    tagEcatDriver& table = driver_->Table();
    const EcatDrvChar name[] = {'s', 'i', 'm', 0};
    table.Open(table.UserData, name, 0);
    __atomic_store_n(&master_->driver, &table, __ATOMIC_RELEASE);
    ready_ = EcatSendSchedulerAttach(master_->scheduler, master_) == ECAT_S_NOERROR &&
             EcatSendSchedulerInitialize(master_->scheduler, ECAT_SCHEDULER_MAX_FRAME_SIZE, 0) == ECAT_S_NOERROR;
    __atomic_store_n(&master_->rtThread.started, uint8_t{1}, __ATOMIC_RELEASE);
  }
  ~ThreadedBench() {
    if (master_ == nullptr) return;
    __atomic_store_n(&master_->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
    EcatMasterDestroy(master_);
  }
  bool Ready() const { return ready_; }
  EcatMaster* Master() { return master_; }
  // A waiter gives up at its own deadline while its frame may still be on the
  // wire: the segment's thread can hand back the answer (and drop the frame's
  // command references) at any later moment. Closing the driver ends those
  // callbacks; the frames still pending then time out here.
  void Settle() {
    tagEcatDriver& table = driver_->Table();
    table.Close(table.UserData);
    __atomic_fetch_add(&master_->cycleCounter, 1000u, __ATOMIC_ACQ_REL);
    EcatSendQueueProcessReceiveTimeouts(Scheduler(), &Scheduler()->acyclicQueue);
  }
  EcatSendScheduler* Scheduler() { return master_->scheduler; }

  // The receive thread stalls before every so many answers it hands over.
  void StallReceiveThread(Stall stall) {
    receiveStall_ = stall;
    tagEcatDriver& table = driver_->Table();
    table.SetCallback(
        table.UserData,
        [](void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
          auto* bench = static_cast<ThreadedBench*>(user);
          if (bench->receiveStall_.Now(++bench->answers_)) std::this_thread::sleep_for(bench->receiveStall_.length);
          EcatSendSchedulerDrvRecvCallback(bench->Scheduler(), frame, length, channel);
        },
        this);
  }

  // Senders each waiting for their requests (requests in all) while the RT
  // thread cycles every 100 µs, stalling as rtStall says. Returns the results
  // seen, by code.
  std::map<uint32_t, int> Run(int requests, std::vector<CommandPtr>* commands, Stall rtStall = {}) {
    std::atomic<bool> stop{false};
    std::thread rt([&] {
      EcatSendScheduler* s = Scheduler();
      for (int cycle = 1; !stop.load(); ++cycle) {
        if (rtStall.Now(cycle)) std::this_thread::sleep_for(rtStall.length);
        __atomic_fetch_add(&master_->cycleCounter, 1u, __ATOMIC_ACQ_REL);
        EcatSendSchedulerStartSendPeriod(s, 0, 100000);
        EcatSendQueueProcessReceiveTimeouts(s, &s->acyclicQueue);
        EcatSendSchedulerSendDelayedFrames(s, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    std::mutex mutex;
    std::map<uint32_t, int> results;
    std::vector<std::thread> senders;
    const int senderCount = static_cast<int>(commands->size());
    for (int k = 0; k < senderCount; ++k) {
      // The first sender takes what does not divide evenly.
      const int perSender = requests / senderCount + (k == 0 ? requests % senderCount : 0);
      senders.emplace_back([&, perSender, cmd = (*commands)[static_cast<size_t>(k)].get()] {
        std::map<uint32_t, int> mine;
        for (int i = 0; i < perSender; ++i) {
          EcatSendWaitRecord* record = nullptr;
          uint32_t code = EcatSendSchedulerSendFrame(Scheduler(), &cmd, 1, ECAT_ADAPTER_DEFAULT, 5000000,
                                                     ECAT_PRIORITY_WORKER, &record);
          if (code == ECAT_S_NOERROR) code = EcatSendSchedulerGetSendFrameResult(Scheduler(), record, nullptr);
          ++mine[code];
        }
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& [code, count] : mine) results[code] += count;
      });
    }
    for (std::thread& sender : senders) sender.join();
    stop = true;
    rt.join();
    return results;
  }

 private:
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::ThreadedDriver> driver_;
  EcatMaster* master_ = nullptr;
  EcatIniParams params_{};
  bool ready_ = false;
  Stall receiveStall_;
  int answers_ = 0;  // the receive thread's own
};

std::vector<CommandPtr> ThreeReads() {
  std::vector<CommandPtr> commands;
  for (uint16_t ado : {0x0000, 0x0010, 0x0130})
    commands.push_back(ecat_test::InitCmd().Cmd(ECAT_CMD_BRD).Adp(0).Ado(ado).DataLength(2).Build(
        ECAT_CMD_KIND_ACYCLIC));
  return commands;
}

// A sender gives up after 5 ms. When the receive thread stalls past that,
// the senders give up on frames whose answers are still away (or that the
// driver's full queues lose), and each such index is held until its answer
// comes or a second passed; once every index is held, sends are refused
// (0x803F) until answers come back. A stalled RT thread leaves frames in the
// delayed list, taken back when their senders give up. Neither may keep a
// reference, a delayed entry or a wait record.
TEST(SendSchedulerThreads, WaitingSendersWithLostAndDoubledAnswers) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    int requests;
    Stall rt;
    Stall receive;
  } cases[] = {
      {"running freely", 10000, {}, {}},
      {"the RT thread stalls 150 ms every 200 cycles", 3000, {200, ms(150)}, {}},
      {"the receive thread stalls 150 ms every 100 answers", 3000, {}, {100, ms(150)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadedBench bench;
    ASSERT_TRUE(bench.Ready());
    bench.StallReceiveThread(c.receive);
    std::vector<CommandPtr> commands = ThreeReads();
    const std::map<uint32_t, int> results = bench.Run(c.requests, &commands, c.rt);
    int total = 0;
    for (const auto& [code, count] : results) {
      // A segment thread starved by a loaded machine fills the driver's queue
      // as timed-out requests are sent again: those sends fail (0x8010).
      EXPECT_TRUE(code == ECAT_S_NOERROR || code == ECAT_E_FRAMERECVTIMEOUT || code == ECAT_E_CANTSENDFRAME ||
                  code == ECAT_E_BUSY)
          << std::hex << code << ": " << count;
      total += count;
    }
    EXPECT_EQ(total, c.requests);
    EXPECT_GT(results.count(ECAT_S_NOERROR), 0u);
    bench.Settle();
    EcatSendScheduler* s = bench.Scheduler();
    for (const EcatSendWaitRecord& w : s->waits) EXPECT_EQ(w.inUse, 0u);
    // Frames of requests that ended are taken back or complete; none waits in
    // the pool once the RT thread has sent what it held.
    for (uint32_t i = 0; i < ECAT_SCHEDULER_DELAYED_FRAMES; ++i) EXPECT_EQ(s->delayedPool[i].inUse, 0u) << i;
    for (const CommandPtr& command : commands) EXPECT_EQ(command->refCount, 1u);
  }
}

// Per thread, the locks held when another is entered.
TEST(SendSchedulerThreads, CallbacksRunWithoutQueueLocksAndLoggersComeAfterQueues) {
  ThreadedBench bench;
  ASSERT_TRUE(bench.Ready());
  std::vector<CommandPtr> commands = ThreeReads();
  std::vector<ecat_test::LockRecord> records;
  {
    ecat_test::LockRecorder recorder;
    bench.Run(300, &commands);
    records = recorder.Take();
  }
  const std::string queues[] = {"ECAT_CYCLIC_QUEUE", "ECAT_ACYCLIC_QUEUE"};
  const std::string loggers[] = {"ECAT_SEND_SCHEDULER_LOGGER_LOCK", "ECAT_SEND_SCHEDULER_DATA_LOGGER_LOCK"};
  std::map<std::thread::id, std::map<std::string, int>> held;
  int waitEntries = 0;
  for (const ecat_test::LockRecord& r : records) {
    std::map<std::string, int>& mine = held[r.thread];
    if (r.event == LockEvent::Left) {
      --mine[r.name];
      continue;
    }
    if (r.event != LockEvent::Entered) continue;
    const bool queueHeld = mine["ECAT_CYCLIC_QUEUE"] > 0 || mine["ECAT_ACYCLIC_QUEUE"] > 0;
    // The wait lock is what the waiting senders' completion callback takes.
    if (r.name == "ECAT_SEND_SCHEDULER_ACYCLIC_LOCK") {
      ++waitEntries;
      EXPECT_FALSE(queueHeld) << "completion under a queue lock";
    }
    for (const std::string& queue : queues) {
      if (r.name != queue) continue;
      for (const std::string& logger : loggers) EXPECT_EQ(mine[logger], 0) << queue << " after " << logger;
    }
    for (const std::string& logger : loggers) {
      if (r.name != logger) continue;
      EXPECT_TRUE(queueHeld) << logger << " outside a queue lock";
    }
    ++mine[r.name];
  }
  // The loggers' locks are taken only while a logger is on.
  EXPECT_GT(waitEntries, 0);
}

}  // namespace
