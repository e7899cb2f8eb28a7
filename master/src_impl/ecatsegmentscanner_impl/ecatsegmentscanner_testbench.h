// Test support of the register and EEPROM tests and benchmark: a master
// record connected to a simulated segment in step mode (answers inside the
// send) on one or both channels, its scheduler attached and initialised, its
// parameters its own, short EEPROM waits, every frame on the wire recorded,
// and a DC table that records its resets.
#ifndef ECAT_SRC_IMPL_ECATSEGMENTSCANNER_TESTBENCH_H
#define ECAT_SRC_IMPL_ECATSEGMENTSCANNER_TESTBENCH_H

#include <cstdint>
#include <memory>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/sim_driver.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "tests/ecat_frame_maker.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_test {

// Slave k: identity 0x100 + k, product 0x2000 + k, revision 0x30 + k, serial
// 0x4000 + k, alias 0x50 + k; station address 0x1001 + k.
inline std::vector<ecatsim::SlaveDescription> IdentifiedSlaves(std::size_t n) {
  std::vector<ecatsim::SlaveDescription> slaves(n);
  for (std::size_t k = 0; k < n; ++k) {
    slaves[k].vendorId = static_cast<uint32_t>(0x100 + k);
    slaves[k].productCode = static_cast<uint32_t>(0x2000 + k);
    slaves[k].revision = static_cast<uint32_t>(0x30 + k);
    slaves[k].serial = static_cast<uint32_t>(0x4000 + k);
    slaves[k].alias = static_cast<uint16_t>(0x50 + k);
  }
  return slaves;
}

struct RegisterBenchOptions {
  std::vector<ecatsim::SlaveDescription> slaves = IdentifiedSlaves(3);
  bool ring = false;        // the last slave's port 1 cabled to channel 1
  bool redundancy = false;  // both channels opened, redundancy mode 1
  uint16_t maxFrameSize = ECAT_SCHEDULER_MAX_FRAME_SIZE;  // 0: none configured
  bool record = true;
};

// One datagram of a frame as sent.
struct SentDatagram {
  uint16_t channel;
  uint8_t command;
  uint16_t adp;
  uint16_t ado;
  std::vector<uint8_t> data;
};

class RegisterBench {
 public:
  explicit RegisterBench(const RegisterBenchOptions& options = {}) : record_(options.record) {
    ecatsim::TopologyDescription topology;
    topology.ring = options.ring;
    segment_ = ecatsim::Segment::Create(options.slaves, topology);
    if (segment_ == nullptr) return;
    for (std::size_t k = 0; k < segment_->SlaveCount(); ++k) {
      const uint8_t address[] = {static_cast<uint8_t>(0x01 + k), 0x10};
      segment_->Write(k, ecatsim::kRegStationAddress, address);
    }
    driver_ = std::make_unique<ecatsim::SimDriver>(*segment_, ecatsim::Delivery::Immediate);
    inner_ = driver_->Table();
    table_ = inner_;
    // Every other operation goes straight to the driver with its own user
    // data; the send is recorded first (one bench at a time: current_).
    table_.SendFrame = [](void* u, uint8_t* f, uint16_t l, uint16_t c) {
      RegisterBench* b = current_;
      if (b != nullptr && b->record_) b->Record(f, l, c);
      return b != nullptr ? b->inner_.SendFrame(u, f, l, c) : ECAT_E_NOTCONNECTED;
    };
    master_ = EcatMasterCreate(nullptr);
    if (master_ == nullptr) return;
    TraceEverything(&master_->trace);
    params_.busloadReservation = 25000;
    params_.eepromReadRetries = 30;
    params_.eepromWriteRetries = 30;
    params_.openPorts = 1;
    params_.startupOpenPorts = 1;
    master_->params = &params_;
    // EEPROM polls every 100 µs; a lost answer is given up after 6.5 ms.
    master_->mailboxPeriodUs = 100;
    master_->maxFrameSize = options.maxFrameSize;
    master_->maxDatagramData =
        options.maxFrameSize != 0 ? static_cast<uint16_t>(options.maxFrameSize - ECAT_REGISTER_FRAME_OVERHEAD) : 0;
    hooks_ = *master_->hooks;
    dc_ = *hooks_.dc;
    dc_.reset = [](EcatDCSync*, uint32_t mask) {
      if (current_ != nullptr) current_->dcResets_.push_back(mask);
      return ECAT_S_NOERROR;
    };
    hooks_.dc = &dc_;
    master_->hooks = &hooks_;
    current_ = this;
    const EcatDrvChar name[] = {'s', 'i', 'm', 0};
    if (table_.Open(table_.UserData, name, 0) != ECAT_S_NOERROR) return;
    if (options.redundancy && table_.Open(table_.UserData, name, 1) != ECAT_S_NOERROR) return;
    master_->redundancyMode = options.redundancy ? 1 : 0;
    __atomic_store_n(&master_->driver, &table_, __ATOMIC_RELEASE);
    EcatSendScheduler* s = master_->scheduler;
    s->clock = [](void* segment) { return static_cast<ecatsim::Segment*>(segment)->Now(); };
    s->clockUser = segment_.get();
    if (ECAT_FAILED(EcatSendSchedulerAttach(s, master_))) return;
    const uint16_t frame = options.maxFrameSize != 0 ? options.maxFrameSize : ECAT_SCHEDULER_MAX_FRAME_SIZE;
    if (EcatSendSchedulerInitialize(s, frame, 0) != ECAT_S_NOERROR) return;
    ready_ = true;
  }
  ~RegisterBench() {
    if (master_ != nullptr) {
      __atomic_store_n(&master_->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
      __atomic_store_n(&master_->exitFlag, uint8_t{0}, __ATOMIC_RELEASE);
      EcatMasterDestroy(master_);
    }
    if (current_ == this) current_ = nullptr;
  }
  RegisterBench(const RegisterBench&) = delete;
  RegisterBench& operator=(const RegisterBench&) = delete;

  bool Ready() const { return ready_; }
  EcatMaster* Master() { return master_; }
  ecatsim::Segment& Segment() { return *segment_; }
  ecatsim::SimDriver& Driver() { return *driver_; }
  EcatIniParams& Params() { return params_; }

  // Datagrams sent since the last take, and how many frames carried them.
  std::vector<SentDatagram> TakeSent() {
    frames_ = 0;
    return std::move(sent_);
  }
  uint32_t FramesSent() const { return frames_; }
  std::vector<TraceLine> TakeTrace() { return ecat_test::TakeTrace(&master_->trace); }
  std::vector<uint32_t> TakeDcResets() { return std::move(dcResets_); }

  std::vector<uint8_t> Memory(std::size_t slave, uint16_t address, std::size_t length) const {
    std::vector<uint8_t> bytes(length);
    segment_->Read(slave, address, bytes);
    return bytes;
  }
  void SetMemory(std::size_t slave, uint16_t address, const std::vector<uint8_t>& bytes) {
    segment_->Write(slave, address, bytes);
  }
  std::vector<uint16_t> Sii(std::size_t slave) const {
    std::vector<uint16_t> words;
    segment_->Sii(slave, &words);
    return words;
  }
  // SII bytes [first, first + length) of the slave's image.
  std::vector<uint8_t> SiiBytes(std::size_t slave, std::size_t first, std::size_t length) const {
    const std::vector<uint16_t> words = Sii(slave);
    std::vector<uint8_t> bytes;
    for (std::size_t b = first; b < first + length; ++b)
      bytes.push_back(b / 2 < words.size() ? static_cast<uint8_t>(words[b / 2] >> (8 * (b % 2))) : 0xFF);
    return bytes;
  }

 private:
  void Record(const uint8_t* frame, uint16_t length, uint16_t channel) {
    ++frames_;
    for (WireDatagram& d : DatagramsOf(frame, length))
      sent_.push_back(SentDatagram{channel, d.cmd, d.adp, d.ado, std::move(d.data)});
  }

  static inline RegisterBench* current_ = nullptr;
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::SimDriver> driver_;
  tagEcatDriver inner_{};
  tagEcatDriver table_{};
  EcatMaster* master_ = nullptr;
  EcatIniParams params_{};
  EcatMasterHooks hooks_{};
  EcatDcHooks dc_{};
  bool record_ = true;
  bool ready_ = false;
  uint32_t frames_ = 0;
  std::vector<SentDatagram> sent_;
  std::vector<uint32_t> dcResets_;
};

}  // namespace ecat_test

#endif
