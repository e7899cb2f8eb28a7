// Test support: simulated VoE slaves brought up for the bus tests, and the
// master taken down after them.
#include "ecat_segment_sim/segment.h"
#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "tests/ecat_command_builder.h"

namespace ecat_mailbox_test {

bool SimSlaveToPreOp(ecatsim::Segment& segment, EcatMaster* master, std::size_t index) {
  const auto station = static_cast<uint16_t>(0x1001 + index);
  const uint8_t address[2] = {static_cast<uint8_t>(station), static_cast<uint8_t>(station >> 8)};
  segment.Write(index, ecatsim::kRegStationAddress, address);
  const uint8_t sms[16] = {kSimMailboxOut & 0xFF, kSimMailboxOut >> 8, kSimMailboxSize, 0, 0x26, 0, 1, 0,
                           kSimMailboxIn & 0xFF,  kSimMailboxIn >> 8,  kSimMailboxSize, 0, 0x22, 0, 1, 0};
  segment.Write(index, ecatsim::kRegSyncManager, sms);
  for (uint8_t state : {ecatsim::kAlInit, ecatsim::kAlPreOp}) {
    ecat_test::CommandPtr control =
        ecat_test::InitCmd().Cmd(ECAT_CMD_FPWR).Adp(station).Ado(0x0120).Data({state}).Cnt(1).Build(
            ECAT_CMD_KIND_ACYCLIC);
    EcatCommand* raw = control.get();
    if (EcatMasterSendFrame(master, &raw, 1, ECAT_PRIORITY_INIT, 1, ECAT_ADAPTER_DEFAULT, nullptr) != 0) return false;
  }
  return true;
}

VoeSegment::VoeSegment(std::size_t slaves, const std::string& prefix) {
  ecatsim::DescriptionBuilder builder;
  for (std::size_t i = 0; i < slaves; ++i)
    builder.Slave(prefix + std::to_string(i))
        .Mailbox({kSimMailboxOut, kSimMailboxSize}, {kSimMailboxIn, kSimMailboxSize}, ecatsim::kMailboxVoE);
  ecatsim::DescriptionError error;
  if (builder.Build(&description, &error) != ecatsim::SimStatus::Ok) return;
  segment = ecatsim::CreateSegment(description, &error);
  if (segment == nullptr) return;
  servers = std::make_unique<ecatsim::MailboxServers>(*segment, description.slaves);
  driver = std::make_unique<ecatsim::SimDriver>(*segment, ecatsim::Delivery::Immediate);
  ok = true;
}

void ClockOnSegment(EcatMaster* master, ecatsim::Segment& segment) {
  master->scheduler->clock = [](void* user) { return static_cast<ecatsim::Segment*>(user)->Now(); };
  master->scheduler->clockUser = &segment;
}

void DisconnectAndDestroy(EcatMaster* master) {
  if (master == nullptr) return;
  tagEcatDriver* table = master->driver;
  EcatSendSchedulerDetach(master->scheduler);
  if (table != nullptr) table->Close(table->UserData);
  __atomic_store_n(&master->driver, static_cast<tagEcatDriver*>(nullptr), __ATOMIC_RELEASE);
  EcatMasterDestroy(master);
}

}  // namespace ecat_mailbox_test
