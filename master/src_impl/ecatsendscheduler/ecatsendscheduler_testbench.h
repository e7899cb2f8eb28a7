// Test support of the send scheduler's tests and benchmarks: a master record
// whose driver table is a simulated segment's (step mode), its scheduler
// attached and initialised, its parameters its own, its budget on the
// segment's virtual clock, and every frame the scheduler hands the driver
// recorded.
#ifndef ECAT_SRC_IMPL_ECATSENDSCHEDULER_TESTBENCH_H
#define ECAT_SRC_IMPL_ECATSENDSCHEDULER_TESTBENCH_H

#include <cstdint>
#include <memory>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/sim_driver.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "tests/ecat_command_builder.h"
#include "tests/ecat_frame_maker.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_test {

class SchedulerBench {
 public:
  // polled: the driver offers no receive callback (the scheduler polls).
  explicit SchedulerBench(ecatsim::Delivery delivery, bool polled = false, bool record = true,
                          bool trace = true)
      : record_(record) {
    segment_ = ecatsim::Segment::Create(std::vector<ecatsim::SlaveDescription>(2));
    if (segment_ == nullptr) return;
    driver_ = std::make_unique<ecatsim::SimDriver>(*segment_, delivery);
    table_ = driver_->Table();
    inner_ = driver_->Table();
    table_.UserData = this;
    table_.Open = [](void* u, const EcatDrvChar* n, uint16_t c) { return Of(u).inner_.Open(Of(u).Inner(), n, c); };
    table_.Close = [](void* u) { return Of(u).inner_.Close(Of(u).Inner()); };
    table_.IsOpened = [](void* u, uint8_t* o) { return Of(u).inner_.IsOpened(Of(u).Inner(), o); };
    table_.SendFrame = [](void* u, uint8_t* f, uint16_t l, uint16_t c) {
      SchedulerBench& b = Of(u);
      if (b.record_) b.sent_.emplace_back(f, f + l);
      return b.inner_.SendFrame(b.Inner(), f, l, c);
    };
    table_.RecvFrame = [](void* u, uint8_t* f, uint16_t s, uint16_t* l, uint16_t* c) {
      SchedulerBench& b = Of(u);
      ++b.receiveCalls_;
      const uint32_t code = b.inner_.RecvFrame(b.Inner(), f, s, l, c);
      if (code == ECAT_S_NOERROR && b.claimedLength_ != 0) *l = b.claimedLength_;
      return code;
    };
    table_.SetCallback = [](void* u, EcatDrvRecvCallback callback, void* user) -> uint32_t {
      // A driver without a callback of its own: answers wait to be polled.
      if (Of(u).polled_) return ECAT_S_NOMOREITEMS;
      return Of(u).inner_.SetCallback(Of(u).Inner(), callback, user);
    };
    polled_ = polled;
    master_ = EcatMasterCreate(nullptr);
    if (master_ == nullptr) return;
    if (trace) TraceEverything(&master_->trace);
    params_.busloadReservation = 25000;
    master_->params = &params_;
    const EcatDrvChar name[] = {'s', 'i', 'm', 0};
    table_.Open(table_.UserData, name, 0);
    __atomic_store_n(&master_->driver, &table_, __ATOMIC_RELEASE);
    EcatSendScheduler* s = master_->scheduler;
    s->clock = [](void* segment) { return static_cast<ecatsim::Segment*>(segment)->Now(); };
    s->clockUser = segment_.get();
    ready_ = !ECAT_FAILED(EcatSendSchedulerAttach(s, master_)) &&
             EcatSendSchedulerInitialize(s, ECAT_SCHEDULER_MAX_FRAME_SIZE, 0) == ECAT_S_NOERROR;
  }
  ~SchedulerBench() {
    if (master_ == nullptr) return;
    SetStarted(false);
    EcatMasterDestroy(master_);
  }
  SchedulerBench(const SchedulerBench&) = delete;
  SchedulerBench& operator=(const SchedulerBench&) = delete;

  bool Ready() const { return ready_; }
  EcatMaster* Master() { return master_; }
  EcatSendScheduler* Scheduler() { return master_->scheduler; }
  ecatsim::Segment& Segment() { return *segment_; }
  ecatsim::SimDriver& Driver() { return *driver_; }
  EcatIniParams& Params() { return params_; }
  // The RT thread's flag: acyclic frames go through the delayed list.
  void SetStarted(bool on) {
    __atomic_store_n(&master_->rtThread.started, static_cast<uint8_t>(on ? 1 : 0), __ATOMIC_RELEASE);
  }
  void SetCycle(uint32_t counter) { __atomic_store_n(&master_->cycleCounter, counter, __ATOMIC_RELEASE); }
  // Frames handed to the driver so far, and forgets them.
  std::vector<std::vector<uint8_t>> TakeSent() { return std::move(sent_); }
  std::vector<TraceLine> TakeTrace() { return TakeTrace(&master_->trace); }
  uint32_t ReceiveCalls() const { return receiveCalls_; }
  // The receive slot claims this length for every frame it hands out.
  void ClaimLength(uint16_t length) { claimedLength_ = length; }

  // Sends without waiting; the scheduler's code.
  uint32_t Send(const std::vector<EcatCommand*>& commands, uint16_t priority = ECAT_PRIORITY_WORKER) {
    return EcatSendSchedulerSendFrame(Scheduler(), commands.data(), static_cast<uint16_t>(commands.size()),
                                      ECAT_ADAPTER_DEFAULT, 0, priority, nullptr);
  }
  // Sends with a wait record (time-out in ns).
  uint32_t SendWaiting(const std::vector<EcatCommand*>& commands, EcatSendWaitRecord** record,
                       uint16_t priority = ECAT_PRIORITY_WORKER, uint64_t timeoutNs = 1000000) {
    return EcatSendSchedulerSendFrame(Scheduler(), commands.data(), static_cast<uint16_t>(commands.size()),
                                      ECAT_ADAPTER_DEFAULT, timeoutNs, priority, record);
  }

 private:
  static SchedulerBench& Of(void* user) { return *static_cast<SchedulerBench*>(user); }
  void* Inner() { return inner_.UserData; }
  static std::vector<TraceLine> TakeTrace(EcatErrorTrace* ring) { return ecat_test::TakeTrace(ring); }

  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::SimDriver> driver_;
  tagEcatDriver inner_{};
  tagEcatDriver table_{};
  EcatMaster* master_ = nullptr;
  EcatIniParams params_{};
  bool polled_ = false;
  bool record_ = true;
  bool ready_ = false;
  uint16_t claimedLength_ = 0;
  uint32_t receiveCalls_ = 0;
  std::vector<std::vector<uint8_t>> sent_;
};

// An acyclic broadcast read of length bytes from register offset ado (a
// different offset tells frames apart); validate, when given, is what the
// answer's data must hold.
inline CommandPtr Read(uint32_t length, uint16_t ado = 0, std::vector<uint8_t> validate = {}) {
  InitCmd cmd;
  cmd.Cmd(ECAT_CMD_BRD).Adp(0).Ado(ado).DataLength(length);
  if (!validate.empty()) cmd.Validate(std::move(validate));
  return cmd.Build(ECAT_CMD_KIND_ACYCLIC);
}

// The index byte of every datagram of a frame as sent.
inline std::vector<uint8_t> Indexes(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> indexes;
  for (const WireDatagram& d : DatagramsOf(frame)) indexes.push_back(d.index);
  return indexes;
}

}  // namespace ecat_test

#endif
