// Test support: simulated VoE slaves brought up for the bus tests, and the
// master taken down after them.
#include "ecat_segment_sim/segment.h"
#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_command_builder.h"

namespace ecat_mailbox_test {

bool SimSlaveToPreOp(ecatsim::Segment& segment, EcatMaster* master, std::size_t index, uint16_t size) {
  const auto station = static_cast<uint16_t>(0x1001 + index);
  const uint8_t address[2] = {static_cast<uint8_t>(station), static_cast<uint8_t>(station >> 8)};
  segment.Write(index, ecatsim::kRegStationAddress, address);
  const auto in = static_cast<uint16_t>(kSimMailboxOut + size);
  const uint8_t low = static_cast<uint8_t>(size), high = static_cast<uint8_t>(size >> 8);
  const uint8_t sms[16] = {kSimMailboxOut & 0xFF, kSimMailboxOut >> 8, low, high, 0x26, 0, 1, 0,
                           static_cast<uint8_t>(in), static_cast<uint8_t>(in >> 8), low, high, 0x22, 0, 1, 0};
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

VoeSegment::VoeSegment(std::size_t slaves, const std::string& prefix, uint32_t protocol, uint16_t mailboxSize) {
  const uint16_t served = protocol == ECAT_MBX_TYPE_AOE   ? ecatsim::kMailboxAoE
                          : protocol == ECAT_MBX_TYPE_SOE ? ecatsim::kMailboxSoE
                          : protocol == ECAT_MBX_TYPE_FOE ? ecatsim::kMailboxFoE
                          : protocol == ECAT_MBX_TYPE_EOE ? ecatsim::kMailboxEoE
                                                          : ecatsim::kMailboxVoE;
  ecatsim::DescriptionBuilder builder;
  for (std::size_t i = 0; i < slaves; ++i) {
    builder.Slave(prefix + std::to_string(i))
        .Identity(kSimVendorId, 0x100u + static_cast<uint32_t>(i))
        .Mailbox({kSimMailboxOut, mailboxSize}, {static_cast<uint16_t>(kSimMailboxOut + mailboxSize), mailboxSize},
                 served);
    // AoE slaves get an object larger than the mailbox, for writes in pieces.
    if (protocol == ECAT_MBX_TYPE_AOE)
      builder.Object(kSimLargeObject, ecatsim::kObjectVar, "Large")
          .ObjectEntry(0, ecatsim::kDtOctetString, kSimLargeObjectSize * 8, ecatsim::kAccessReadWrite,
                       std::vector<uint8_t>(kSimLargeObjectSize, 0), "Large");
  }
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

SimBus::SimBus(std::size_t slaves, const EcatMailboxBlockSet& set, uint32_t protocol, uint16_t mailboxSize)
    : sim_(slaves, "S", protocol, mailboxSize), set_(set), mailboxSize_(mailboxSize) {
  if (!sim_.ok) return;
  master_ = EcatMasterCreate(nullptr);
  master_->mailboxPeriodUs = 1000;
  ClockOnSegment(master_, *sim_.segment);
  tagEcatDriver& table = sim_.driver->Table();
  const EcatDrvChar name[] = {'s', 'i', 'm', 0};
  if (table.Open(table.UserData, name, 0) != ECAT_S_NOERROR) return;
  __atomic_store_n(&master_->driver, &table, __ATOMIC_RELEASE);
  if (ECAT_FAILED(EcatSendSchedulerAttach(master_->scheduler, master_))) return;
  if (EcatSendSchedulerInitialize(master_->scheduler, 1514, 0) != ECAT_S_NOERROR) return;
  for (std::size_t i = 0; i < slaves; ++i) {
    SimSlaveToPreOp(*sim_.segment, master_, i, mailboxSize_);
    EcatSlave* slave = EcatSlaveCreate(master_);
    slave->fixedAddress = static_cast<uint16_t>(0x1001 + i);
    EcatMailBox* mb = EcatMailBoxCreate();
    mb->blockSet = &set_;
    DescMailbox d{};
    d.sendStart = kSimMailboxOut;
    d.sendLength = mailboxSize_;
    d.recvStart = static_cast<uint16_t>(kSimMailboxOut + mailboxSize_);
    d.recvLength = mailboxSize_;
    d.protocols[0] = protocol;
    d.protocolCount = 1;
    d.flags = DESC_MBX_SEND_START | DESC_MBX_SEND_LENGTH | DESC_MBX_RECV_START | DESC_MBX_RECV_LENGTH |
              DESC_MBX_PROTOCOL;
    EactMailBoxSetParams(mb, &d);
    slave->mailbox = mb;
    if (EcatMasterAddSlave(master_, slave) == 0) return;
    EcatSlaveSetState(slave, ECAT_STATE_PREOP);
  }
  ready_ = true;
}

SimBus::~SimBus() { DisconnectAndDestroy(master_); }

SimBus::Period SimBus::RunPeriod() {
  Period p;
  std::vector<EcatCommand*> list(64);
  uint16_t count = 0;
  const EcatMailboxHooks* hooks = master_->hooks->mailbox;
  for (uint16_t i = 0; i < master_->slaveCount; ++i) {
    const uint32_t code = EcatSlaveGetNextMailboxCommand(master_->slaves[i], list.data(), 64, &count);
    if (i == 0) p.next = code;
  }
  list.resize(count);
  p.sent = list;
  if (count > 0) {
    p.sendResult =
        EcatMasterSendFrame(master_, list.data(), count, ECAT_PRIORITY_MAILBOX, 1, ECAT_ADAPTER_DEFAULT, nullptr);
    for (EcatCommand* command : list) {
      EcatSlave* slave = master_->slaves[command->slaveIndex];
      EcatMasterLockEnter(master_->slavesLock, ECAT_LOCK_RANK_SLAVES);
      p.parsed.push_back(hooks->parseTelegram(slave->mailbox, command, p.sendResult));
      EcatMasterLockLeave(master_->slavesLock, ECAT_LOCK_RANK_SLAVES);
    }
  }
  sim_.segment->Advance(1000000);
  return p;
}

ecatsim::MailboxStats SimBus::Stats(std::size_t i) {
  ecatsim::MailboxStats stats;
  sim_.segment->MailboxCounters(i, &stats);
  return stats;
}

}  // namespace ecat_mailbox_test
