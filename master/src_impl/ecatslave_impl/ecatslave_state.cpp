/* Run-time status of a slave: AL state with its notifier and the mailbox and
 * clock consequences, online flag, status word and state variable, DL caches
 * and error counters. The worker and the state machine write these in the
 * cyclic and worker paths: nothing here allocates. */
#include <string.h>

#include "modules/ecateh/src/ecateh/ecateh.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatslave_impl/ecatslave_internal.h"

namespace {

constexpr uint16_t kPdiWatchdogBit = 0x0002u;
constexpr uint32_t kStatusVariableBits = 16;

uint8_t Nibble(uint8_t state) { return static_cast<uint8_t>(state & ECAT_SLAVE_STATUS_STATE_MASK); }

template <class T>
T Load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <class T>
void Store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

void StoreStatusWord(EcatSlave* slave, uint16_t word) {
  if (Load(slave->statusWord) == word) return;
  Store(slave->statusWord, word);
  if (slave->stateVariablePresent != 0)
    EcatMasterSetProcessImageInputVariable(slave->master, kStatusVariableBits, slave->stateVariableOffset, word);
}

// The count of slaves polled through the mailbox-state bits, after a state
// change of a slave whose mailbox is polled that way.
void CountPolledSlave(EcatSlave* slave, uint8_t before, uint8_t now) {
  EcatMaster* master = slave->master;
  uint16_t count = master->mailboxPolledSlaves;
  if (before == ECAT_STATE_INIT && now > ECAT_STATE_INIT) {
    if (count < master->slaveCount) ++count;
  } else if (before != ECAT_STATE_INIT && now <= ECAT_STATE_INIT) {
    if (count > 0) --count;
  } else {
    return;
  }
  EcatMasterSetMailboxPolledSlaves(master, count);
}

// Steps 6 to 8 of a state change for a slave with mailbox.
void FollowWithMailbox(EcatSlave* slave, const EcatMailboxHooks* mailbox, uint8_t before, uint8_t now) {
  EcatMailBox* box = slave->mailbox;
  const bool changed = before != now;
  if (now == ECAT_STATE_BOOT && before != ECAT_STATE_BOOT) mailbox->setBootstrap(slave, 1);
  if (before == ECAT_STATE_BOOT && now != ECAT_STATE_BOOT) mailbox->setBootstrap(slave, 0);
  {
    // The mailbox thread and client threads read the mailbox state under
    // the mailbox lock (after the bootstrap switch: it takes MASTER_LOCK_EX).
    EcatMasterLockScope lock(slave->mailboxLock, ECAT_LOCK_RANK_SLAVES);
    if (Nibble(Load(slave->alState)) < ECAT_STATE_PREOP) {
      if (changed) mailbox->processTimeouts(box, 1);
      mailbox->setState(box, ECAT_SLAVE_MBX_OFF);
    } else if (mailbox->getState(box) != ECAT_SLAVE_MBX_INITCMDS) {
      if (now == ECAT_STATE_PREOP) mailbox->setState(box, ECAT_SLAVE_MBX_INITCMDS);
      mailbox->setState(box, ECAT_SLAVE_MBX_READY);
    }
  }
  if (changed && EcatSlaveMailboxPolledByStateBits(slave) != 0) CountPolledSlave(slave, before, now);
}

void SetCounter(EcatSlave* slave, uint8_t& field, uint8_t value, uint32_t clear, uint32_t errors) {
  if (Load(field) == value) return;
  EcatSlaveRaiseEvent(slave, value == 0 ? clear : errors, slave->fixedAddress, value, 0);
  Store(field, value);
}

}  // namespace

void EcatSlaveRaiseEvent(const EcatSlave* slave, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (slave->master == nullptr || slave->master->object == nullptr) return;
  EcatEventHandlerCallSend(slave->master->object, code, a1, a2, a3);
}

extern "C" {

void EcatMasterSetMailboxPolledSlaves(EcatMaster* master, uint16_t count) {
  master->mailboxPolledSlaves = count;
  if (master->mailboxStateCommand != nullptr) master->mailboxStateCommand->cyclic.cnt = count;
}

uint8_t EcatSlaveMailboxPolledByStateBits(const EcatSlave* slave) {
  if (slave == nullptr || slave->mailbox == nullptr || slave->master == nullptr) return 0;
  const EcatMailboxHooks* mailbox = EcatSlaveHooks(slave)->mailbox;
  return mailbox->getMaster(slave->mailbox) == slave->master &&
                 (mailbox->getFlags(slave->mailbox) & ECAT_SLAVE_MBX_STATUS_BIT) != 0
             ? 1
             : 0;
}

// ---- AL state ----

uint8_t EcatSlaveSetState(EcatSlave* slave, uint8_t state) {
  if (slave == nullptr) return 0;
  const uint8_t stored = Load(slave->alState);
  const uint8_t before = Nibble(stored);
  const uint8_t now = Nibble(state);
  const EcatMasterHooks* hooks = EcatSlaveHooks(slave);
  // The whole new value against the old nibble and error bit: a bus value of
  // 1 leaves a stored 0x81 (a same-state marker of the state machine) in
  // place, while an error bit that comes or goes is stored at once (else a
  // cleared error would be reported until the state itself changed).
  if (state != (before | (stored & ECAT_SLAVE_AL_ERROR))) {
    if (now != before) {
      EcatSlaveRaiseEvent(slave, ECAT_EVENT_SLAVE_STATE, slave->fixedAddress, before | static_cast<uint32_t>(now) << 8,
                          now);
      slave->stateMachineFlag = 0;
    }
    if ((EcatNotifierNotify(slave->stateNotifier) & 0x8000u) != 0) return 0;
    EcatSlaveSetStatusState(slave, now);
    if (slave->master != nullptr) hooks->dc->slaveStateChange(slave->master->dc, slave, state);
    Store(slave->alState, state);
  }
  if (now < ECAT_STATE_BOOT) slave->dcFlag = 0;
  if (slave->mailbox != nullptr) FollowWithMailbox(slave, hooks->mailbox, before, now);
  return before;
}

uint8_t EcatSlaveGetReqStateEx(const EcatSlave* slave) {
  if (slave == nullptr) return ECAT_STATE_INIT;
  // Requests come from interface threads while the worker reads them.
  const uint8_t own = Load(slave->requestedState);
  if (own != 0) return own;
  const EcatMaster* master = slave->master;
  if (master != nullptr && EcatMasterIsConfigured(master)) {
    const uint8_t requested = Load(master->requestedState);
    return requested != 0 ? requested : ECAT_STATE_INIT;
  }
  return ECAT_STATE_INIT;
}

uint32_t EcatSlaveGetTransition(const EcatSlave* slave, uint32_t* transition) {
  if (slave == nullptr || transition == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSlaveHooks(slave)->transition->getTransition(slave->transitionUnit, transition);
}

void EcatSlaveUpdateOnlineState(EcatSlave* slave, uint8_t online) {
  if (slave == nullptr) return;
  if ((Load(slave->online) != 0) != (online != 0)) {
    if (online != 0) {
      EcatSlaveRaiseEvent(slave, ECAT_EVENT_SLAVE_ONLINE, slave->fixedAddress, slave->activePosition, 1);
    } else {
      // A hot-pluggable slave going away is expected: a warning only.
      EcatSlaveRaiseEvent(slave, slave->hotPlugGroup == 0 ? ECAT_EVENT_SLAVE_OFFLINE : ECAT_EVENT_SLAVE_HOTPLUG_OFFLINE,
                          slave->fixedAddress, 0xFFFFFFFFu, 0);
      // A slave off the bus is in no state the master drove it to (and
      // comes back from a power cycle in Init): its last AL state would
      // report it still running. The status reads set the real one again
      // once it answers.
      Store(slave->alState, static_cast<uint8_t>(ECAT_STATE_INIT));
    }
  }
  Store(slave->online, online);
}

// ---- Status word ----

void EcatSlaveSetStatusFlags(EcatSlave* slave, uint16_t mask) {
  if (slave == nullptr) return;
  StoreStatusWord(slave, static_cast<uint16_t>(Load(slave->statusWord) | (mask & ECAT_SLAVE_STATUS_FLAG_MASK)));
}

void EcatSlaveUnsetStatusFlags(EcatSlave* slave, uint16_t mask) {
  if (slave == nullptr) return;
  StoreStatusWord(slave, static_cast<uint16_t>(Load(slave->statusWord) & ~(mask & ECAT_SLAVE_STATUS_FLAG_MASK)));
}

void EcatSlaveSetStatusState(EcatSlave* slave, uint8_t state) {
  if (slave == nullptr) return;
  StoreStatusWord(slave, static_cast<uint16_t>((Load(slave->statusWord) & ECAT_SLAVE_STATUS_FLAG_MASK) | Nibble(state)));
}

// ---- DL caches ----

uint32_t EcatSlaveGetDLStatus(EcatSlave* slave, uint16_t* status) {
  if (slave == nullptr || status == nullptr) return 0;
  EcatSlaveMailboxLock held(slave);
  if (slave->dlStatusValid == 0) return 0;
  *status = slave->dlStatus;
  return 1;
}

void EcatSlaveSetDLStatus(EcatSlave* slave, uint16_t status) {
  if (slave == nullptr) return;
  bool toggled = false;
  {
    EcatSlaveMailboxLock held(slave);
    toggled = ((slave->dlStatus ^ status) & kPdiWatchdogBit) != 0;
    slave->dlStatus = status;
    slave->dlStatusValid = 1;
  }
  if (toggled) {
    EcatSlaveRaiseEvent(slave,
                        (status & kPdiWatchdogBit) != 0 ? ECAT_EVENT_SLAVE_PDI_WATCHDOG_ON
                                                        : ECAT_EVENT_SLAVE_PDI_WATCHDOG_OFF,
                        slave->fixedAddress, 0, 0);
  }
}

void EcatSlaveResetDLStatus(EcatSlave* slave) {
  if (slave == nullptr) return;
  EcatSlaveMailboxLock held(slave);
  slave->dlStatus = 0;
  slave->dlStatusValid = 0;
}

uint32_t EcatSlaveGetDLInfo(EcatSlave* slave, EcatDLInfo* info) {
  if (slave == nullptr || info == nullptr) return 0;
  EcatSlaveMailboxLock held(slave);
  if (slave->dlInfoValid == 0) return 0;
  *info = slave->dlInfo;
  return 1;
}

void EcatSlaveSetDLInfo(EcatSlave* slave, const EcatDLInfo* info) {
  if (slave == nullptr || info == nullptr) return;
  EcatSlaveMailboxLock held(slave);
  slave->dlInfo = *info;
  slave->dlInfoValid = 1;
}

void EcatSlaveResetDLInfo(EcatSlave* slave) {
  if (slave == nullptr) return;
  EcatSlaveMailboxLock held(slave);
  memset(&slave->dlInfo, 0, sizeof slave->dlInfo);
  slave->dlInfoValid = 0;
}

// ---- Error counters ----

uint32_t EcatSlaveSetPortDiagnostics(EcatSlave* slave, uint8_t port, uint8_t rxError, uint8_t invalidFrame,
                                     uint8_t lostLink, uint8_t forwardedRxError) {
  if (slave == nullptr || port >= ECAT_SLAVE_PORTS) return 0;
  EcatSlavePortCounters& stored = slave->ports[port];
  const uint8_t values[] = {rxError, invalidFrame, lostLink, forwardedRxError};
  uint8_t* fields[] = {&stored.rxError, &stored.invalidFrame, &stored.lostLink, &stored.forwardedRxError};
  bool changed = false;
  for (uint32_t i = 0; i < 4; ++i) changed = changed || Load(*fields[i]) != values[i];
  if (!changed) return 1;
  const uint32_t packed = rxError | static_cast<uint32_t>(invalidFrame) << 8 | static_cast<uint32_t>(lostLink) << 16 |
                          static_cast<uint32_t>(forwardedRxError) << 24;
  EcatSlaveRaiseEvent(slave, (packed == 0 ? ECAT_EVENT_SLAVE_PORT_CLEAR : ECAT_EVENT_SLAVE_PORT_ERRORS) + port,
                      slave->fixedAddress, packed, 0);
  for (uint32_t i = 0; i < 4; ++i) Store(*fields[i], values[i]);
  return 1;
}

void EcatSlaveSetProcessingUnitErrorCounter(EcatSlave* slave, uint8_t value) {
  if (slave == nullptr) return;
  SetCounter(slave, slave->processingUnitErrors, value, ECAT_EVENT_SLAVE_PU_CLEAR, ECAT_EVENT_SLAVE_PU_ERRORS);
}

void EcatSlaveSetPDIErrorCounter(EcatSlave* slave, uint8_t value) {
  if (slave == nullptr) return;
  SetCounter(slave, slave->pdiErrors, value, ECAT_EVENT_SLAVE_PDI_CLEAR, ECAT_EVENT_SLAVE_PDI_ERRORS);
}

// ---- State-change notifier ----

uint32_t EcatSlaveStateChangeNotifierAdd(EcatSlave* slave, EcatSlaveStateCallback callback, void* user,
                                         uint16_t priority) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatNotifierAdd(slave->stateNotifier, callback, user, priority);
}

uint32_t EcatSlaveStateChangeNotifierRemove(EcatSlave* slave, EcatSlaveStateCallback callback, void* user) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatNotifierRemove(slave->stateNotifier, callback, user);
}

uint32_t EcatSlaveStateChangeNotifierNotify(EcatSlave* slave) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatNotifierNotify(slave->stateNotifier);
}

}  // extern "C"
