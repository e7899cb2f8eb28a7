// Test support: a master record built by hand (DC slaves, cyclic frames and
// the DC block of this build) on a virtual steady clock, for the DC tests,
// the fuzz target and the benchmark.
#ifndef ECAT_SRC_IMPL_ECATDCSYNC_TESTMASTER_H
#define ECAT_SRC_IMPL_ECATDCSYNC_TESTMASTER_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "src_impl/ecatdcsync/ecatdcsync.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_command_builder.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_dc_test {

constexpr uint64_t kMs = 1000000u;

struct MasterDeleter {
  void operator()(EcatMaster* master) const { EcatMasterDestroy(master); }
};
using MasterPtr = std::unique_ptr<EcatMaster, MasterDeleter>;

struct DcCmd {
  uint8_t cmd;
  uint16_t ado;
};

// The steady clock the gate and the time query read, moved by the test.
inline uint64_t g_now = 0;
inline uint64_t VirtualClock(void*) { return g_now; }

class DcMaster {
 public:
  DcMaster() : master_(EcatMasterCreate(nullptr)) {
    ecat_test::TraceEverything(&master_->trace);
    master_->scheduler->clock = VirtualClock;
    master_->scheduler->clockUser = nullptr;
    g_now = 5 * kMs;
  }

  EcatMaster* master() { return master_.get(); }
  EcatDCSync* dc() { return master_->dc; }

  // Null when the master refuses it.
  EcatSlave* Slave(uint16_t fixedAddress, bool dc, bool reference) {
    EcatSlave* slave = EcatSlaveCreate(master_.get());
    if (slave == nullptr) return nullptr;
    slave->fixedAddress = fixedAddress;
    slave->autoIncAddress = static_cast<uint16_t>(0x10000 - master_->slaveCount);
    if (dc) slave->flags |= DESC_SLAVE_DC;
    slave->dcReferenceClock = reference ? 1 : 0;
    if (EcatMasterAddSlave(master_.get(), slave) != 1u) return nullptr;
    return slave;
  }

  // Null when a part of it cannot be made.
  EcatFrame* Frame(const std::vector<DcCmd>& commands) {
    EcatFrame* frame = nullptr;
    if (EcatFrameCreate(1, &frame) != 0u) return nullptr;
    frame->frameIndex = master_->frameCount;
    if (EcatMasterAddFrame(master_.get(), frame) != 1u) return nullptr;
    for (const DcCmd& c : commands) {
      ecat_test::CommandPtr command =
          ecat_test::CyclicCmd().Cmd(c.cmd).Adp(0).Ado(c.ado).State(ECAT_STATE_OP).DataLength(8).Cnt(1).Build();
      if (command == nullptr || EcatCommandContainerAddCmd(frame->container, command.get()) != 0u) return nullptr;
      command.release();
    }
    return frame;
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& line : ecat_test::TakeTrace(&master_->trace)) lines.push_back(line.message);
    return lines;
  }
  static bool Traced(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
      if (line == text) return true;
    return false;
  }

  // One answer of the update command in a new master cycle.
  uint32_t Answer(uint64_t time, uint16_t length = 8) {
    uint8_t data[8];
    for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(time >> (8 * i));
    ++master_->cycleCounter;
    return EcatDCSyncHookParseCmd(master_->dc, master_->dc->updateCmd, data, length, 1);
  }

 private:
  MasterPtr master_;
};

}  // namespace ecat_dc_test

#endif
