// Test support: simulated VoE slaves brought up for the bus tests, and the
// master taken down after them.
#include <span>

#include "ecat_segment_sim/segment.h"
#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_command_builder.h"

namespace ecat_mailbox_test {

// Brings simulated EtherCAT slaves to Pre-Operational and runs mailbox periods of a master against
// them. VoeSegment builds description, segment, mailbox servers and driver; SimBus then creates
// the master, connects it to that driver and gives each slave a mailbox with the addresses used on
// the simulated side. Once Ready() holds, a period collects the slaves' datagrams, sends them in
// one call, hands each back to the mailbox hooks and moves segment time on. Slave index i is
// station 0x1001 + i on both sides, and the two must stay in step.
bool SimSlaveSetState(ecatsim::Segment& segment, EcatMaster* master, std::size_t index, uint8_t state, uint16_t out,
                      uint16_t size) {
  const auto station = static_cast<uint16_t>(0x1001 + index);
  // With out 0 the sync managers stay as they are and size is ignored, as in the step to Init.
  if (out != 0) {
    const auto in = static_cast<uint16_t>(out + size);
    const uint8_t low = static_cast<uint8_t>(size), high = static_cast<uint8_t>(size >> 8);
    // Two records of eight bytes, SM-out then SM-in, with 16-bit fields low byte first: a size of
    // 300 gives low 0x2C and high 0x01. The 1 in byte 6 enables the manager.
    const uint8_t sms[16] = {static_cast<uint8_t>(out), static_cast<uint8_t>(out >> 8), low, high, 0x26, 0, 1, 0,
                             static_cast<uint8_t>(in), static_cast<uint8_t>(in >> 8), low, high, 0x22, 0, 1, 0};
    // The configuration of an enabled sync manager is fixed: off first.
    const uint8_t off[16] = {};
    segment.Write(index, ecatsim::kRegSyncManager, off);
    segment.Write(index, ecatsim::kRegSyncManager, sms);
  }
  // Sent after the sync managers are set, because a slave checks its mailbox sync managers on the
  // way from Init to Pre-Operational.
  ecat_test::CommandPtr control = ecat_test::InitCmd()
                                      .Cmd(ECAT_CMD_FPWR)
                                      .Adp(station)
                                      .Ado(ecatsim::kRegAlControl)
                                      .Data({state})
                                      .Cnt(1)
                                      .Build(ECAT_CMD_KIND_ACYCLIC);
  EcatCommand* raw = control.get();
  // True means only that the send returned 0; the state the slave reached is not read back.
  return EcatMasterSendFrame(master, &raw, 1, ECAT_PRIORITY_INIT, 1, ECAT_ADAPTER_DEFAULT, nullptr) == 0;
}

bool SimSlaveToPreOp(ecatsim::Segment& segment, EcatMaster* master, std::size_t index, uint16_t size) {
  const auto station = static_cast<uint16_t>(0x1001 + index);
  const uint8_t address[2] = {static_cast<uint8_t>(station), static_cast<uint8_t>(station >> 8)};
  // Goes straight into the slave's register, without a frame. It has to come first, since both
  // state requests below address the slave by this station.
  segment.Write(index, ecatsim::kRegStationAddress, address);
  return SimSlaveSetState(segment, master, index, ecatsim::kAlInit, 0, 0) &&
         SimSlaveSetState(segment, master, index, ecatsim::kAlPreOp, kSimMailboxOut, size);
}

VoeSegment::VoeSegment(std::size_t slaves, const std::string& prefix, uint32_t protocol, uint16_t mailboxSize)
    : VoeSegment(slaves, prefix, SimMailboxLayout{{protocol}, mailboxSize}) {}

// Stops at the first step that fails and leaves ok false, so callers must test ok before they use
// segment, servers or driver.
VoeSegment::VoeSegment(std::size_t slaves, const std::string& prefix, const SimMailboxLayout& layout) {
  uint16_t served = 0;
  // Gathers one bit per protocol, so CoE and FoE together give kMailboxCoE | kMailboxFoE. A number
  // that matches none of the five named types counts as VoE.
  for (uint32_t protocol : layout.protocols)
    served |= protocol == ECAT_MBX_TYPE_AOE   ? ecatsim::kMailboxAoE
              : protocol == ECAT_MBX_TYPE_SOE ? ecatsim::kMailboxSoE
              : protocol == ECAT_MBX_TYPE_FOE ? ecatsim::kMailboxFoE
              : protocol == ECAT_MBX_TYPE_COE ? ecatsim::kMailboxCoE
              : protocol == ECAT_MBX_TYPE_EOE ? ecatsim::kMailboxEoE
                                              : ecatsim::kMailboxVoE;
  const uint16_t size = layout.size, boot = layout.bootstrapSize;
  ecatsim::DescriptionBuilder builder;
  for (std::size_t i = 0; i < slaves; ++i) {
    builder.Slave(prefix + std::to_string(i))
        .Identity(kSimVendorId, 0x100u + static_cast<uint32_t>(i))
        .Mailbox({kSimMailboxOut, size}, {static_cast<uint16_t>(kSimMailboxOut + size), size}, served);
    // SM-in follows SM-out directly: a bootstrap size of 1024 puts it at 0x1800 + 0x400 = 0x1C00.
    if (boot != 0) builder.Bootstrap({kSimBootOut, boot}, {static_cast<uint16_t>(kSimBootOut + boot), boot});
    if (layout.queueDepth != 0) builder.MailboxQueue(layout.queueDepth);
    // AoE slaves get an object larger than the mailbox, for writes in pieces.
    if ((served & ecatsim::kMailboxAoE) != 0)
      builder.Object(kSimLargeObject, ecatsim::kObjectVar, "Large")
          .ObjectEntry(0, ecatsim::kDtOctetString, kSimLargeObjectSize * 8, ecatsim::kAccessReadWrite,
                       std::vector<uint8_t>(kSimLargeObjectSize, 0), "Large");
  }
  ecatsim::DescriptionError error;
  if (builder.Build(&description, &error) != ecatsim::SimStatus::Ok) return;
  segment = ecatsim::CreateSegment(description, &error);
  if (segment == nullptr) return;
  // Servers and driver both work on the segment by reference; the member order in the struct
  // destroys them before it.
  servers = std::make_unique<ecatsim::MailboxServers>(*segment, description.slaves);
  driver = std::make_unique<ecatsim::SimDriver>(*segment, ecatsim::Delivery::Immediate);
  ok = true;
}

// The scheduler keeps a bare pointer to the segment, so the segment must outlive the master's use
// of its clock.
void ClockOnSegment(EcatMaster* master, ecatsim::Segment& segment) {
  master->scheduler->clock = [](void* user) { return static_cast<ecatsim::Segment*>(user)->Now(); };
  master->scheduler->clockUser = &segment;
}

// Accepts null, which is what a SimBus leaves when its segment could not be built. The scheduler
// is detached before the driver closes, and the driver pointer is cleared before the destroy, so
// that neither meets a closed driver.
void DisconnectAndDestroy(EcatMaster* master) {
  if (master == nullptr) return;
  tagEcatDriver* table = master->driver;
  EcatSendSchedulerDetach(master->scheduler);
  if (table != nullptr) table->Close(table->UserData);
  __atomic_store_n(&master->driver, static_cast<tagEcatDriver*>(nullptr), __ATOMIC_RELEASE);
  EcatMasterDestroy(master);
}

SimBus::SimBus(std::size_t slaves, const EcatMailboxBlockSet& set, uint32_t protocol, uint16_t mailboxSize)
    : SimBus(slaves, set, SimMailboxLayout{{protocol}, mailboxSize}) {}

// Each early return leaves ready_ false with whatever was created so far; the destructor still
// takes that down.
SimBus::SimBus(std::size_t slaves, const EcatMailboxBlockSet& set, const SimMailboxLayout& layout)
    : sim_(slaves, "S", layout), set_(set) {
  // The upper limit keeps the copy into d.protocols below inside its array.
  if (!sim_.ok || layout.protocols.empty() || layout.protocols.size() > ECAT_DESC_MAX_PROTOCOLS) return;
  master_ = EcatMasterCreate(nullptr);
  master_->mailboxPeriodUs = 1000;
  if (!layout.hostClock) ClockOnSegment(master_, *sim_.segment);
  tagEcatDriver& table = sim_.driver->Table();
  const EcatDrvChar name[] = {'s', 'i', 'm', 0};
  // The driver is published in the master only after a successful open, so a failed one is not
  // closed by DisconnectAndDestroy.
  if (table.Open(table.UserData, name, 0) != ECAT_S_NOERROR) return;
  __atomic_store_n(&master_->driver, &table, __ATOMIC_RELEASE);
  if (ECAT_FAILED(EcatSendSchedulerAttach(master_->scheduler, master_))) return;
  if (EcatSendSchedulerInitialize(master_->scheduler, 1514, 0) != ECAT_S_NOERROR) return;
  const uint16_t size = layout.size, boot = layout.bootstrapSize;
  for (std::size_t i = 0; i < slaves; ++i) {
    SimSlaveToPreOp(*sim_.segment, master_, i, size);
    EcatSlave* slave = EcatSlaveCreate(master_);
    slave->fixedAddress = static_cast<uint16_t>(0x1001 + i);
    EcatMailBox* mb = EcatMailBoxCreate();
    // Points at the bus's own copy of the tables, so the caller's set may go away after
    // construction.
    mb->blockSet = &set_;
    DescMailbox d{};
    // These addresses and sizes must equal those SimSlaveToPreOp wrote into the sync managers, or
    // the master would read and write beside the mailbox.
    d.sendStart = kSimMailboxOut;
    d.sendLength = size;
    d.recvStart = static_cast<uint16_t>(kSimMailboxOut + size);
    d.recvLength = size;
    for (uint32_t protocol : layout.protocols) d.protocols[d.protocolCount++] = protocol;
    d.flags = DESC_MBX_SEND_START | DESC_MBX_SEND_LENGTH | DESC_MBX_RECV_START | DESC_MBX_RECV_LENGTH |
              DESC_MBX_PROTOCOL;
    if (boot != 0) {
      d.bootSendStart = kSimBootOut;
      d.bootSendLength = boot;
      d.bootRecvStart = static_cast<uint16_t>(kSimBootOut + boot);
      d.bootRecvLength = boot;
      d.flags |= DESC_MBX_BOOT_SEND_START | DESC_MBX_BOOT_SEND_LENGTH | DESC_MBX_BOOT_RECV_START |
                 DESC_MBX_BOOT_RECV_LENGTH;
    }
    EactMailBoxSetParams(mb, &d);
    slave->mailbox = mb;
    if (EcatMasterAddSlave(master_, slave) == 0) return;
    EcatSlaveSetState(slave, ECAT_STATE_PREOP);
  }
  ready_ = true;
}

// The body runs before sim_ is destroyed, so the driver table and the segment clock still exist
// while the master goes down.
SimBus::~SimBus() { DisconnectAndDestroy(master_); }

SimBus::Period SimBus::RunPeriod() {
  Period p;
  std::vector<EcatCommand*> list(64);
  uint16_t count = 0;
  const EcatMailboxHooks* hooks = master_->hooks->mailbox;
  for (uint16_t i = 0; i < master_->slaveCount; ++i) {
    // count runs on from slave to slave: each appends behind the datagrams of the one before, and
    // all share the 64 places.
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
      // Called for a failed send as well, since sendResult is how the mailbox learns that its
      // frame was lost.
      p.parsed.push_back(hooks->parseTelegram(slave->mailbox, command, p.sendResult));
      EcatMasterLockLeave(master_->slavesLock, ECAT_LOCK_RANK_SLAVES);
    }
  }
  // 1000000 ns, the 1000 us set as mailboxPeriodUs; it passes even when nothing was sent.
  sim_.segment->Advance(1000000);
  return p;
}

SimBus::Period SimBus::RunPolledPeriod() {
  // The status byte of SM1 (SM-in).
  constexpr uint16_t kSmInStatus = ecatsim::kRegSyncManager + 8 + 5;
  for (uint16_t s = 0; s < master_->slaveCount; ++s) {
    uint8_t status = 0;
    // Reads the simulated register directly, so no datagram for it appears in Period::sent.
    sim_.segment->Read(s, kSmInStatus, std::span<uint8_t>(&status, 1));
    if ((status & ecatsim::kSmStatusMailboxFull) != 0) Mailbox(s)->readRequest = 1;
  }
  return RunPeriod();
}

ecatsim::MailboxStats SimBus::Stats(std::size_t i) {
  ecatsim::MailboxStats stats;
  sim_.segment->MailboxCounters(i, &stats);
  return stats;
}

}  // namespace ecat_mailbox_test
