// The cyclic exchange's threads meet on a threaded segment opened on both
// channels in redundancy mode: an RT thread sends the prepared frames each
// cycle and prepares them afresh whenever it changes the master's state, the
// segment's receive thread walks the answers, runs the post-read step and
// sends the output frames (resending failed answers on the second adapter),
// a worker sends acyclic frames and waits for them, and an application
// writes outputs. 1 % of the answers are dropped. ThreadSanitizer watches the
// races; the test checks that the cycle kept going and nothing leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ecat_segment_sim/threaded_driver.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatcyclic_testbench.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_command_builder.h"

namespace {

using ecat_test::CommandPtr;

constexpr uint32_t kCycles = 10000;
// A cycle waits this long for its outputs to go out: far past a cycle, as
// a receive thread starved beside other work answers late (at 2 ms, 13 % of
// the cycles under ThreadSanitizer beside other tests), yet short enough
// that the ~3 % of cycles whose answer is dropped add seconds, not minutes.
constexpr auto kCycleWait = std::chrono::milliseconds(10);

struct Steps {
  std::atomic<uint32_t> reads{0};
  std::atomic<uint32_t> writes{0};
  static void Read(void* user, uint32_t) { static_cast<Steps*>(user)->reads.fetch_add(1); }
  static void Write(void* user, uint32_t) { static_cast<Steps*>(user)->writes.fetch_add(1); }
};

class ThreadedCycle {
 public:
  ThreadedCycle() {
    segment_ = ecatsim::Segment::Create(std::vector<ecatsim::SlaveDescription>(3));
    if (segment_ == nullptr) return;
    ecat_test::AddressSlaves(*segment_);
    driver_ = std::make_unique<ecatsim::ThreadedDriver>(*segment_, std::chrono::microseconds(0));
    ecatsim::FaultRule drop;
    drop.kind = ecatsim::FaultKind::Drop;
    drop.times = ecatsim::kAlways;
    drop.chancePpm = 10000;
    if (driver_->AddFault(drop) != ecatsim::SimStatus::Ok) return;
    master_ = EcatMasterCreate(nullptr);
    if (master_ == nullptr) return;
    params_.busloadReservation = 25000;
    params_.forcePiConsistency = 1;
    master_->params = &params_;
    commands_ = ecat_test::LoadEni(master_, ecat_test::ThreeSlaveEni("<SeparateIOUpdate>1</SeparateIOUpdate>"));
    if (commands_ < 0 || !ecat_test::ActivateSlaves(master_)) return;
    tagEcatDriver& table = driver_->Table();
    const EcatDrvChar name[] = {'s', 'i', 'm', 0};
    if (table.Open(table.UserData, name, 0) != 0 || table.Open(table.UserData, name, 1) != 0) return;
    master_->redundancyMode = 1;
    master_->cycleTimeUs = 1000;
    master_->cycleTimeNs = 1000000;
    __atomic_store_n(&master_->driver, &table, __ATOMIC_RELEASE);
    ready_ = EcatSendSchedulerAttach(master_->scheduler, master_) == ECAT_S_NOERROR &&
             EcatSendSchedulerInitialize(master_->scheduler, 1514, static_cast<uint16_t>(commands_)) == ECAT_S_NOERROR;
    __atomic_store_n(&master_->rtThread.started, uint8_t{1}, __ATOMIC_RELEASE);
  }
  ~ThreadedCycle() {
    if (master_ == nullptr) return;
    __atomic_store_n(&master_->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
    EcatMasterDestroy(master_);
  }
  bool Ready() const { return ready_; }
  EcatMaster* Master() { return master_; }
  EcatSendScheduler* Scheduler() { return master_->scheduler; }

  void SetState(uint8_t state) {
    for (uint16_t i = 0; i < master_->slaveCount; ++i)
      __atomic_store_n(&master_->slaves[i]->alState, state, __ATOMIC_RELEASE);
    __atomic_store_n(&master_->state, state, __ATOMIC_RELEASE);
  }

 private:
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::ThreadedDriver> driver_;
  EcatMaster* master_ = nullptr;
  EcatIniParams params_{};
  int commands_ = 0;
  bool ready_ = false;
};

TEST(CyclicFramesThreads, CycleReceivePathWorkerAndApplicationRunTogether) {
  ThreadedCycle bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  EcatSendScheduler* s = bench.Scheduler();
  Steps steps;
  CommandPtr read = ecat_test::InitCmd().Cmd(ECAT_CMD_BRD).Adp(0).Ado(0x0130).DataLength(2).Build(ECAT_CMD_KIND_ACYCLIC);
  std::atomic<bool> stop{false};

  std::thread worker([&] {
    EcatCommand* commands[] = {read.get()};
    while (!stop.load()) {
      EcatSendWaitRecord* record = nullptr;
      if (EcatSendSchedulerSendFrame(s, commands, 1, ECAT_ADAPTER_DEFAULT, 5000000, ECAT_PRIORITY_WORKER, &record) == 0) {
        const uint32_t code = EcatSendSchedulerGetSendFrameResult(s, record, nullptr);
        // 0x8010 when the simulated segment falls behind and its queue is full.
        EXPECT_TRUE(code == 0 || code == ECAT_E_FRAMERECVTIMEOUT || code == ECAT_E_CANTSENDFRAME) << code;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::thread application([&] {
    EcatProcessImage* image = master->processImage;
    uint8_t value = 0;
    while (!stop.load()) {
      uint8_t* data = nullptr;
      uint32_t size = 0;
      EcatProcessImageStartWriteOutputs(image, &data, &size);
      const std::vector<uint8_t> outputs(size, ++value);
      EcatProcessImageDoneWriteOutputs(image, outputs.data(), size, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });

  uint32_t prepared = 0;
  for (uint32_t cycle = 0; cycle < kCycles; ++cycle) {
    if (cycle % 500 == 0) {
      // A state change: the frames are prepared again while the receive
      // thread may still send the previous cycle's outputs.
      bench.SetState(cycle % 1000 == 0 ? ECAT_STATE_OP : ECAT_STATE_SAFEOP);
      ASSERT_EQ(EcatSendSchedulerPrepareCyclicFramesForSending(s, Steps::Read, &steps, Steps::Write, &steps), 0u);
      ++prepared;
    }
    __atomic_fetch_add(&master->cycleCounter, 1u, __ATOMIC_ACQ_REL);
    EcatSendSchedulerStartSendPeriod(s, 0, 1000000);
    const uint32_t writesBefore = steps.writes.load();
    const uint32_t code = EcatSendSchedulerSendPreparedFrames(s, ECAT_SEND_FLAGS_BOTH);
    ASSERT_TRUE(code == 0 || code == ECAT_E_CANTSENDFRAME) << code;
    EcatSendQueueProcessReceiveTimeouts(s, &s->acyclicQueue);
    EcatSendSchedulerSendDelayedFrames(s, 1);
    // The cycle ends when its outputs went out, or after a lost answer.
    const auto until = std::chrono::steady_clock::now() + kCycleWait;
    while (steps.writes.load() == writesBefore && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  stop.store(true);
  worker.join();
  application.join();
  EXPECT_EQ(prepared, kCycles / 500);
  // Most cycles ran both steps; lost answers and their resends cost a few.
  EXPECT_GT(steps.reads.load(), kCycles * 9 / 10);
  EXPECT_GT(steps.writes.load(), kCycles * 9 / 10);
  EcatSendSchedulerCleanData(s);
  EXPECT_EQ(read->refCount, 1u);
}

}  // namespace
