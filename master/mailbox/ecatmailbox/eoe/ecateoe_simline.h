// Test support of the EoE tests against the simulator: a master with EoE
// slaves on a simulated segment whose EoE servers answer (ecatmailbox_simbus.h),
// the host on an in-memory TAP or, for tests as root in a private network
// namespace, the OS layer's TAP; and IP settings as a slave's init data.
#ifndef ECAT_MAILBOX_EOE_ECATEOE_SIMLINE_H
#define ECAT_MAILBOX_EOE_ECATEOE_SIMLINE_H

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "mailbox/ecatmailbox/eoe/ecateoe_memtap.h"
#include "mailbox/ecatmailbox/eoe/ecateoe_testbus.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_eoe_test {

inline EcatMailboxBlockSet EoEOnly() {
  EcatMailboxBlockSet set{};
  set.blocks[ECAT_MBX_BLOCK_EOE] = EcatMailboxEoEBlockOfBuild();
  return set;
}

inline ecat_mailbox_test::SimMailboxLayout EoELayout(bool hostClock) {
  ecat_mailbox_test::SimMailboxLayout layout;
  layout.protocols = {ECAT_MBX_TYPE_EOE};
  layout.size = kMailbox;
  // A 1,500-byte answer is 16 fragments: room for it behind another.
  layout.queueDepth = 64;
  // The tunnel's reader reads the master's clock as it queues.
  layout.hostClock = hostClock;
  return layout;
}

// The in-memory TAP comes first: the master's tunnel takes it at creation.
// With realTap the tunnel has the OS layer's TAP and the simulated slaves'
// IP hosts answer; else each simulated slave records what it gets (record).
struct Line {
  std::unique_ptr<MemTap> tap;
  ecat_mailbox_test::SimBus bus;
  std::vector<std::vector<Bytes>> heard;  // frames each simulated slave got

  explicit Line(std::size_t slaves, bool realTap = false, bool record = true)
      : tap(realTap ? nullptr : std::make_unique<MemTap>()), bus(slaves, EoEOnly(), EoELayout(realTap)), heard(slaves) {
    if (!bus.Ready()) return;
    ecat_test::TraceEverything(&bus.Master()->trace);
    for (std::size_t i = 0; i < slaves; ++i) {
      SetState(i, ECAT_MBX_STATE_READY);
      if (record && !realTap)
        Server(i)->SetFrameHandler([this, i](std::span<const uint8_t> f) { heard[i].emplace_back(f.begin(), f.end()); });
    }
  }
  ecatsim::EoeServer* Server(std::size_t i) { return bus.Servers().Slave(i)->Eoe(); }
  EcatMailboxEoE* Block(std::size_t i) { return EcatEoEBlockOfSlave(bus.Master()->slaves[i]); }
  // As the engine changes it: under the slaves' lock, which the tunnel's
  // reader takes too.
  void SetState(std::size_t i, uint8_t state) {
    EcatMasterLockScope held(bus.Master()->slavesLock, ECAT_LOCK_RANK_SLAVES);
    EcatMailboxSetState(bus.Mailbox(i), state);
  }
  uint8_t State(std::size_t i) {
    EcatMasterLockScope held(bus.Master()->slavesLock, ECAT_LOCK_RANK_SLAVES);
    return EcatMailboxGetState(bus.Mailbox(i));
  }
  std::vector<std::string> Trace() {
    std::vector<std::string> lines;
    for (const auto& l : ecat_test::TakeTrace(&bus.Master()->trace)) lines.push_back(l.message);
    return lines;
  }
  // Periods in which a full SM-in is read.
  void Run(int periods) {
    for (int p = 0; p < periods; ++p) bus.RunPolledPeriod();
  }
  // Periods until the mailbox of slave i is ready again, at most limit;
  // how many ran.
  int RunUntilReady(std::size_t i, int limit) {
    int periods = 0;
    while (periods < limit && State(i) != ECAT_MBX_STATE_READY) {
      Run(1);
      ++periods;
    }
    return periods;
  }
};

// The set-IP parameters behind the header: the address and mask flags, no
// MAC, the addresses least significant byte first.
inline Bytes SetIpParameters(std::array<uint8_t, 4> ip, std::array<uint8_t, 4> mask) {
  Bytes d = {0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  d.insert(d.end(), ip.rbegin(), ip.rend());
  d.insert(d.end(), mask.rbegin(), mask.rend());
  return d;
}

// Parameters as the slave's EoE init command of Pre-Op -> Safe-Op, queued
// as that transition queues it (the mailbox then in state 1); false when a
// step fails.
inline bool QueueIpInit(Line& line, std::size_t slave, Bytes parameters) {
  DescEoEInitCmd desc{};
  desc.head.transitions[0].transition = ECAT_TRANSITION_PS;
  desc.head.transitionCount = 1;
  desc.data = parameters.data();
  desc.dataLength = static_cast<uint16_t>(parameters.size());
  desc.flags = DESC_MBXCMD_TRANSITION | DESC_EOE_DATA;
  EcatMailboxEoEInitCmd* command = EcatMailboxEoEInitCmdCreate();
  if (command == nullptr) return false;
  EcatMailBox* mailbox = line.bus.Mailbox(slave);
  if (EcatMailboxEoEInitCmdSetParams(command, &desc) != 0 || EcatMailboxAddEoEInitCmd(mailbox, command) != 0) {
    EcatMailboxEoECmdDestroy(command);
    return false;
  }
  EcatMasterLockScope held(line.bus.Master()->slavesLock, ECAT_LOCK_RANK_SLAVES);
  return EcatMailboxPrepareTransition(mailbox, ECAT_TRANSITION_PS) == 0 &&
         EcatMailboxAddNextTransitionCmd(mailbox, ECAT_TRANSITION_PS) == 0;
}

}  // namespace ecat_eoe_test

#endif
