/* The state machine of a master: the worker's hook, the master's and the
 * slaves' init commands of a pass, the master state, and the requested
 * states. */
#include <string.h>

#include "modules/ecateh/src/ecateh/ecateh.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_internal.h"

namespace {

constexpr uint64_t kCycleWaitNs = 1000000000u;
// The wait for a cycle start looks at the exit flag this often, so that a
// stop never waits for the whole second.
constexpr uint64_t kCycleWaitSliceNs = 5000000u;
constexpr uint16_t kCycleStartPriority = 0;
constexpr uint8_t kStateOrder[] = {ECAT_STATE_BOOT, ECAT_STATE_INIT, ECAT_STATE_PREOP, ECAT_STATE_SAFEOP,
                                   ECAT_STATE_OP};

uint8_t Nibble(uint8_t state) { return static_cast<uint8_t>(state & 0x0Fu); }
uint8_t AlState(const EcatSlave* slave) { return __atomic_load_n(&slave->alState, __ATOMIC_ACQUIRE); }
// The worker's AL-status pass got no answer from it: its AL state is the
// last it reported, so it neither transits nor counts for the master state.
bool Silent(const EcatSlave* slave) {
  return (__atomic_load_n(&slave->statusWord, __ATOMIC_ACQUIRE) & ECAT_SLAVE_STATUS_NOT_PRESENT) != 0;
}
bool Exiting(const EcatMaster* master) { return __atomic_load_n(&master->exitFlag, __ATOMIC_ACQUIRE) != 0; }

bool ValidRequest(uint8_t state) {
  return state == ECAT_STATE_INIT || state == ECAT_STATE_PREOP || state == ECAT_STATE_BOOT ||
         state == ECAT_STATE_SAFEOP || state == ECAT_STATE_OP;
}

void Raise(EcatMaster* master, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (master->object != nullptr) EcatEventHandlerCallSend(master->object, code, a1, a2, a3);
}

// Frame results that do not end a batch: a wrong working counter or wrong
// data of one command (its own validation reports it).
bool SendFailed(uint32_t code) {
  return ECAT_FAILED(code) && code != ECAT_E_INVALIDWKC && code != ECAT_E_INVALIDDATA;
}

uint32_t Send(EcatStateMachine* machine, uint16_t count) {
  if (count == 0) return ECAT_S_NOERROR;
  return EcatMasterSendFrame(machine->master, machine->commands, count, ECAT_PRIORITY_INIT, 1, ECAT_ADAPTER_DEFAULT,
                             nullptr);
}

uint64_t MonotonicNs() {
  uint64_t now = 0;
  EcatTimerNsGetCurTimeStamp(&now);
  return now;
}

// Until the master's cycle counter moves on (the cycle-start event wakes us
// early): 0, 0x8041 when the master stops, 0x8018 after 1 s (traced).
uint32_t WaitNextCycle(EcatStateMachine* machine, const char* timeoutText) {
  EcatMaster* master = machine->master;
  const uint32_t start = __atomic_load_n(&master->cycleCounter, __ATOMIC_ACQUIRE);
  const uint64_t begin = MonotonicNs();
  for (;;) {
    if (Exiting(master)) return ECAT_E_ABORTED;
    if (__atomic_load_n(&master->cycleCounter, __ATOMIC_ACQUIRE) != start) return ECAT_S_NOERROR;
    const uint64_t spent = MonotonicNs() - begin;
    if (spent >= kCycleWaitNs) {
      EcatMasterSetError(master, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER, "%s", timeoutText);
      return ECAT_E_CALLTIMEOUT;
    }
    const uint64_t left = kCycleWaitNs - spent;
    EcatSyncWaitEvent(machine->cycleStart, left < kCycleWaitSliceNs ? left : kCycleWaitSliceNs);
  }
}

EcatSlaveTransitionUnit* UnitOf(const EcatSlave* slave) { return slave->transitionUnit; }

uint32_t CodeOf(const EcatSlave* slave) {
  uint32_t code = 0;
  slave->master->hooks->transition->getTransition(slave->transitionUnit, &code);
  return code;
}

bool SameState(uint32_t code) { return (code >> 8) == (code & 0x0Fu); }

// A broadcast init command as an auto-increment one for the slave at
// position; null when memory runs out.
EcatCommand* PositionCopy(const EcatCommand* broadcast, uint16_t position) {
  EcatCommand* copy = nullptr;
  if (EcatCommandCreate(&copy) != ECAT_S_NOERROR) return nullptr;
  copy->kind = ECAT_CMD_KIND_INIT;
  if (EcatCommandInitCopyParams(copy, broadcast) != ECAT_S_NOERROR) {
    EcatCommandDestroy(copy);
    return nullptr;
  }
  copy->init.cmd = broadcast->init.cmd == ECAT_CMD_BRD ? ECAT_CMD_APRD : ECAT_CMD_APWR;
  const uint16_t adp = static_cast<uint16_t>(0u - position);
  copy->init.address[0] = static_cast<uint8_t>(adp);
  copy->init.address[1] = static_cast<uint8_t>(adp >> 8);
  // One slave answers where the broadcast counted all of them.
  if ((copy->init.flags & DESC_INITCMD_CNT) != 0) copy->init.cnt = 1;
  copy->headerCached = 0;
  return copy;
}

void TraceUnknownState(EcatMaster* master, EcatSlave* slave, uint8_t state) {
  EcatSlaveTransitionUnit* unit = UnitOf(slave);
  const uint16_t bit = static_cast<uint16_t>(1u << Nibble(state));
  if (unit == nullptr || (unit->unknownReported & bit) != 0) return;
  unit->unknownReported = static_cast<uint16_t>(unit->unknownReported | bit);
  EcatMasterSetError(master, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER,
                     "Slave 0x%04X reports AL state 0x%02X, which has no place in the state order: no transition.",
                     static_cast<unsigned>(slave->fixedAddress), static_cast<unsigned>(state));
}

// Step 2: the active slaves with a next step that distributed clocks allow.
// The list is allocated on the first one; 0x8001 when it cannot be.
uint32_t ListSlaves(EcatStateMachine* machine, EcatSlave*** list, uint16_t* count) {
  EcatMaster* master = machine->master;
  const EcatMasterHooks* hooks = master->hooks;
  for (uint16_t i = 0; i < master->activeSlaveCount; ++i) {
    EcatSlave* slave = master->activeSlaves[i];
    if (slave == nullptr || Silent(slave)) continue;
    const uint8_t state = AlState(slave);
    if (EcatMasterIsKnownState(state) == 0) {
      TraceUnknownState(master, slave, state);
      continue;
    }
    const uint32_t code = CodeOf(slave);
    if (code == 0) continue;
    uint8_t allowed = 1;
    hooks->dc->allowTransition(master->dc, slave, static_cast<uint8_t>(code & 0x0Fu), &allowed);
    if (allowed == 0) {
      EcatMasterSetError(master, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER,
                         "Transition of 0x%04X slave from %s state to %s state was rejected by DC module.",
                         static_cast<unsigned>(slave->fixedAddress),
                         EcatMasterGetStateString(static_cast<uint8_t>(code >> 8)),
                         EcatMasterGetStateString(static_cast<uint8_t>(code & 0x0Fu)));
      continue;
    }
    if (*list == nullptr) {
      *list = static_cast<EcatSlave**>(EcatMallocEx(sizeof(EcatSlave*) * master->activeSlaveCount));
      if (*list == nullptr) {
        EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER,
                           "Out of memory while preparing transition slaves.");
        return ECAT_E_NOMEMORY;
      }
    }
    (*list)[(*count)++] = slave;
  }
  return ECAT_S_NOERROR;
}

// Step 5: the init commands of the pass, the master's around the slaves'.
uint32_t RunCommands(EcatStateMachine* machine, EcatSlave* const* list, uint16_t count) {
  EcatMaster* master = machine->master;
  const uint32_t first = UnitOf(list[0])->transition;
  bool same = count == master->activeSlaveCount;
  for (uint16_t i = 1; same && i < count; ++i) same = UnitOf(list[i])->transition == first;
  uint32_t code = same ? EcatStateMachineDoTransitMasterCommands(machine, first, 1)
                       : EcatStateMachineDoTransitMasterCommandsSeparately(machine, list, count, 1);
  if (ECAT_FAILED(code)) {
    if (same) {
      EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER,
                         "Transit from %s to %s failed! Can't send master before slaves commands.",
                         EcatMasterGetStateString(static_cast<uint8_t>(first >> 8)),
                         EcatMasterGetStateString(static_cast<uint8_t>(first & 0x0Fu)));
    } else {
      EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER,
                         "Transit failed! Can't send master before slaves commands.");
    }
    return code;
  }
  code = EcatStateMachineDoTransitSlavesCommands(machine, list, count);
  // The slaves' states changed: the cyclic frames are prepared again.
  __atomic_store_n(&master->preparedState, uint8_t{0}, __ATOMIC_RELEASE);
  if (Exiting(master)) return code;
  const uint32_t after = same ? EcatStateMachineDoTransitMasterCommands(machine, first, 0)
                              : EcatStateMachineDoTransitMasterCommandsSeparately(machine, list, count, 0);
  if (ECAT_FAILED(after)) {
    EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER,
                       "Transit failed! Can't send master after slaves commands.");
    if (!ECAT_FAILED(code)) code = after;
  }
  return code;
}

// Step 6: every listed unit completed; a slave that did not reach the state
// its step aimed at is reported once until its state changes.
bool CompleteAll(EcatMaster* master, EcatSlave* const* list, uint16_t count) {
  bool allFailed = true;
  for (uint16_t i = 0; i < count; ++i) {
    EcatSlave* slave = list[i];
    EcatSlaveTransitionUnit* unit = UnitOf(slave);
    if (ECAT_FAILED(EcatSlaveTransitionUnitCompleteTransition(unit))) {
      EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "Complete transition failed for slave 0x%04X",
                         static_cast<unsigned>(slave->fixedAddress));
    }
    allFailed = allFailed && unit->state == ECAT_UNIT_FAILED;
    const uint32_t code = unit->transition;
    const uint8_t now = Nibble(AlState(slave));
    if (code == 0 || SameState(code) || now == (code & 0x0Fu) || slave->stateMachineFlag != 0) continue;
    slave->stateMachineFlag = 1;
    Raise(master, ECAT_EVENT_SLAVE_MISSED_TARGET, slave->fixedAddress, (code >> 8) | static_cast<uint32_t>(now) << 8,
          code & 0x0Fu);
  }
  return allFailed;
}

}  // namespace

extern "C" {

// ---- Requests ----

uint32_t EcatMasterSetRequestState(EcatMaster* master, uint8_t state) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!ValidRequest(state)) {
    EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "Transition failed! Invalid request state %d.",
                       static_cast<int>(state));
    return ECAT_E_INVALIDARG;
  }
  // While the worker holds the fallback state, the request waits for the bus
  // to match again.
  if (__atomic_load_n(&master->fallbackActive, __ATOMIC_ACQUIRE) != 0) {
    __atomic_store_n(&master->fallbackRequest, state, __ATOMIC_RELEASE);
    return ECAT_S_NOERROR;
  }
  EcatMasterApplyRequestState(master, state);
  return ECAT_S_NOERROR;
}

void EcatMasterApplyRequestState(EcatMaster* master, uint8_t state) {
  __atomic_store_n(&master->requestedState, state, __ATOMIC_RELEASE);
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i] != nullptr) __atomic_store_n(&master->slaves[i]->requestedState, state, __ATOMIC_RELEASE);
}

uint32_t EcatMasterSetRequestSlaveState(EcatMaster* master, uint8_t state, uint16_t slaveIndex) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!ValidRequest(state)) {
    EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "Transition failed! Invalid request state %d.",
                       static_cast<int>(state));
    return ECAT_E_INVALIDARG;
  }
  if (slaveIndex >= master->slaveCount) {
    EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "Transition failed! Invalid Slave ID %d.",
                       static_cast<int>(slaveIndex));
    return ECAT_E_INVALIDARG;
  }
  EcatSlave* slave = master->slaves[slaveIndex];
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  __atomic_store_n(&slave->requestedState, state, __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterSetAutoRecoveryTimeout(EcatMaster* master, uint32_t timeoutMs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (timeoutMs < ECAT_MASTER_MIN_RECOVERY_MS || timeoutMs > ECAT_MASTER_MAX_RECOVERY_MS) return ECAT_E_INVALIDTIME;
  __atomic_store_n(&master->autoRecoveryPeriodMs, timeoutMs, __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetAutoRecoveryTimeoutEx(const EcatMaster* master) {
  return master != nullptr ? __atomic_load_n(&master->autoRecoveryPeriodMs, __ATOMIC_ACQUIRE) : 0u;
}

// ---- State machine ----

uint32_t EcatStateMachineCreate(EcatMaster* master, EcatStateMachine** machine) {
  if (master == nullptr || machine == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* made = static_cast<EcatStateMachine*>(EcatMallocEx(sizeof(EcatStateMachine)));
  if (made == nullptr) return ECAT_E_NOMEMORY;
  memset(made, 0, sizeof *made);
  made->master = master;
  made->cycleStart = EcatSyncCreateEvent();
  if (made->cycleStart == nullptr) {
    EcatFreeEx(made);
    return ECAT_E_NOMEMORY;
  }
  *machine = made;
  return ECAT_S_NOERROR;
}

void EcatStateMachineDestroy(EcatStateMachine* machine) {
  if (machine == nullptr) return;
  EcatSyncDestroyEvent(machine->cycleStart);
  EcatFreeEx(machine->commands);
  EcatFreeEx(machine);
}

uint32_t EcatStateMachineCycleStartCall(void* machine) {
  if (machine != nullptr) EcatSyncSetEvent(static_cast<EcatStateMachine*>(machine)->cycleStart);
  return ECAT_S_NOERROR;
}

uint32_t EcatStateMachineDoTransitMasterCommands(EcatStateMachine* machine, uint32_t transition, uint8_t before) {
  if (machine == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMaster* master = machine->master;
  uint16_t count = 0;
  for (uint16_t i = 0; i < master->initCmdCount; ++i) {
    EcatCommand* command = master->initCmds[i];
    if (EcatCommandInitIsAvaliableTransition(command, transition) == 0) continue;
    if ((command->init.beforeSlave != 0) != (before != 0)) continue;
    const bool ownBatch = (command->init.flags & DESC_INITCMD_REQUIRES) != 0 && command->init.requiresWhat != 0;
    if (ownBatch && count > 0) {
      const uint32_t sent = Send(machine, count);
      count = 0;
      if (SendFailed(sent)) return sent;
    }
    if (ownBatch && command->init.requiresWhat == 2) {
      const uint32_t waited =
          WaitNextCycle(machine, "Next master cycle wait timeout while sending master init commands.");
      if (waited == ECAT_E_ABORTED) return waited;
    }
    const uint32_t appended = EcatStateMachineAppend(&machine->commands, &machine->capacity, &count, command);
    if (ECAT_FAILED(appended)) return appended;
  }
  const uint32_t sent = Send(machine, count);
  return SendFailed(sent) ? sent : ECAT_S_NOERROR;
}

uint32_t EcatStateMachineDoTransitMasterCommandsSeparately(EcatStateMachine* machine, EcatSlave* const* slaves,
                                                           uint16_t count, uint8_t before) {
  if (machine == nullptr || (slaves == nullptr && count > 0)) return ECAT_E_INVALIDPOINTER;
  EcatMaster* master = machine->master;
  uint16_t copies = 0;
  uint32_t code = ECAT_S_NOERROR;
  for (uint16_t i = 0; i < master->initCmdCount && code == ECAT_S_NOERROR; ++i) {
    const EcatCommand* command = master->initCmds[i];
    if ((command->init.beforeSlave != 0) != (before != 0)) continue;
    if (command->init.cmd != ECAT_CMD_BRD && command->init.cmd != ECAT_CMD_BWR) continue;
    for (uint16_t k = 0; k < count && code == ECAT_S_NOERROR; ++k) {
      const EcatSlave* slave = slaves[k];
      // A slave found nowhere on the bus has no position to address.
      if (slave->activePosition == ECAT_SLAVE_NOT_PLACED) continue;
      if (EcatCommandInitIsAvaliableTransition(command, UnitOf(slave)->transition) == 0) continue;
      EcatCommand* copy = PositionCopy(command, slave->activePosition);
      code = copy != nullptr ? EcatStateMachineAppend(&machine->commands, &machine->capacity, &copies, copy)
                             : ECAT_E_NOMEMORY;
      if (ECAT_FAILED(code)) EcatCommandDestroy(copy);
    }
  }
  if (code == ECAT_S_NOERROR) {
    const uint32_t sent = Send(machine, copies);
    if (SendFailed(sent)) code = sent;
  }
  for (uint16_t i = 0; i < copies; ++i) EcatCommandDestroy(machine->commands[i]);
  return code;
}

uint32_t EcatStateMachineDoTransitSlavesCommands(EcatStateMachine* machine, EcatSlave* const* slaves, uint16_t count) {
  if (machine == nullptr || (slaves == nullptr && count > 0)) return ECAT_E_INVALIDPOINTER;
  EcatMaster* master = machine->master;
  while (!Exiting(master)) {
    uint16_t added = 0;
    bool waiting = false;
    uint32_t last = ECAT_S_NOERROR;
    for (uint16_t i = 0; i < count; ++i) {
      const uint32_t code = EcatSlaveTransitionUnitGetNextCmd(UnitOf(slaves[i]), &machine->commands,
                                                              &machine->capacity, &added);
      if (code == ECAT_UNIT_NEXT_MAILBOX_BUSY || code == ECAT_UNIT_NEXT_WAIT_CYCLE) {
        waiting = true;
      } else if (ECAT_FAILED(code)) {
        last = code;
      }
    }
    if (added > 0) {
      if (SendFailed(Send(machine, added))) return ECAT_E_CANTSENDFRAME;
    } else if (waiting) {
      const uint32_t waited =
          WaitNextCycle(machine, "Next master cycle wait timeout while sending slave init commands.");
      if (waited != ECAT_S_NOERROR) return waited;
    } else {
      return last;
    }
  }
  return ECAT_E_ABORTED;
}

/* The distinct known states (low nibbles) of the active slaves in state
 * order; the first that does not come before the requested state, else the
 * highest; Init when no active slave has a known state. A state outside the
 * order counts as no state at all. */
uint8_t EcatStateMachineCalculateMasterState(EcatStateMachine* machine) {
  if (machine == nullptr) return ECAT_STATE_INIT;
  const EcatMaster* master = machine->master;
  bool present[sizeof kStateOrder] = {};
  for (uint16_t i = 0; i < master->activeSlaveCount; ++i) {
    const EcatSlave* slave = master->activeSlaves[i];
    if (slave == nullptr || Silent(slave)) continue;
    const uint8_t state = Nibble(AlState(slave));
    for (size_t k = 0; k < sizeof kStateOrder; ++k)
      if (kStateOrder[k] == state) present[k] = true;
  }
  const uint8_t requested = __atomic_load_n(&master->requestedState, __ATOMIC_ACQUIRE);
  uint8_t highest = 0;
  for (size_t k = 0; k < sizeof kStateOrder; ++k) {
    if (!present[k]) continue;
    if (EcatMasterCompareStates(kStateOrder[k], requested) >= 0) return kStateOrder[k];
    highest = kStateOrder[k];
  }
  return highest != 0 ? highest : static_cast<uint8_t>(ECAT_STATE_INIT);
}

/* One pass: the active slaves with a next step that distributed clocks
 * allow are listed (a state outside the order is traced once and left out);
 * their steps start; the master's init commands before them, their own, the
 * master's after them (as per-slave copies when the steps differ); the
 * units complete; then the master state, with its events. The cycle-start
 * event is registered only while listed slaves may wait for it. */
uint32_t EcatStateMachineHookAutorecovery(EcatStateMachine* machine) {
  if (machine == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMaster* master = machine->master;
  EcatSlave** list = nullptr;
  uint16_t count = 0;
  uint32_t code = ListSlaves(machine, &list, &count);
  bool allFailed = true;
  if (code == ECAT_S_NOERROR && count > 0) {
    // Only a pass with work waits for cycle starts; an idle one adds no entry.
    const bool registered =
        EcatMasterCycleStartNotifierAdd(master, &EcatStateMachineCycleStartCall, machine, kCycleStartPriority) ==
        ECAT_S_NOERROR;
    bool prepared = true;
    for (uint16_t i = 0; i < count && prepared; ++i) {
      if (ECAT_FAILED(EcatSlaveTransitionUnitInitTransition(UnitOf(list[i])))) {
        EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "Prepare slave 0x%04X transition failed",
                           static_cast<unsigned>(list[i]->fixedAddress));
        prepared = false;
      }
    }
    if (prepared) code = RunCommands(machine, list, count);
    allFailed = CompleteAll(master, list, count);
    if (registered) EcatMasterCycleStartNotifierRemove(master, &EcatStateMachineCycleStartCall, machine);
  }
  EcatFreeEx(list);
  if (code == ECAT_E_NOMEMORY && count == 0) return code;

  const uint8_t old = __atomic_load_n(&master->state, __ATOMIC_ACQUIRE);
  const uint8_t now = EcatStateMachineCalculateMasterState(machine);
  const uint8_t requested = __atomic_load_n(&master->requestedState, __ATOMIC_ACQUIRE);
  if (now != old) {
    __atomic_store_n(&master->state, now, __ATOMIC_RELEASE);
    Raise(master, ECAT_EVENT_MASTER_STATE, old, now, requested);
    machine->reported = 0;
  } else if (now != requested && machine->reported == 0 && allFailed) {
    Raise(master, ECAT_EVENT_MASTER_MISSED, now, now, requested);
    machine->reported = 1;
  }
  if (master->hooks->runtime->checkBusStatus != nullptr) master->hooks->runtime->checkBusStatus(master);
  return code;
}

}  // extern "C"
