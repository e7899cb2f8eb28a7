/* The state order, the next-state table and the transition unit of a slave:
 * its init commands of one transition in flight, their tries, validation
 * time-outs and results. The unit is the build's transition hook table. */
#include <string.h>

#include "modules/ecateh/src/ecateh/ecateh.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_internal.h"

namespace {

// Counts sends in total, the first one included: tries goes up at each append, and CheckStatus
// ends the item once tries reaches the limit.
constexpr uint16_t kDefaultRetries = 3;
constexpr uint16_t kRetriesUnset = 0xFFFF;
// Compared with the register offset in bytes 2 and 3 of a command's address.
constexpr uint16_t kSync0StartTime = 0x0990;
constexpr uint64_t kNsPerMs = 1000000u;
constexpr uint16_t kFirstPool = 4;
// Mailbox states the mailbox part reads (off, ready, an init command failed).
constexpr uint8_t kMailboxOff = 0;
constexpr uint8_t kMailboxFailed = 2;
constexpr uint8_t kMailboxReady = 3;

// Places in the table: the state order, then the states after their
// same-state transition.
int TableIndex(uint8_t state) {
  // Matches the whole byte, so a state with any other flag bit gives -1. Check for -1 before using
  // the result as a row or column of kNext.
  switch (state) {
    case ECAT_STATE_BOOT: return 0;
    case ECAT_STATE_INIT: return 1;
    case ECAT_STATE_PREOP: return 2;
    case ECAT_STATE_SAFEOP: return 3;
    case ECAT_STATE_OP: return 4;
    case ECAT_STATE_SAME_DONE | ECAT_STATE_INIT: return 5;
    case ECAT_STATE_SAME_DONE | ECAT_STATE_PREOP: return 6;
    case ECAT_STATE_SAME_DONE | ECAT_STATE_SAFEOP: return 7;
    default: return -1;
  }
}

// Row: current state, column: target, both in TableIndex order.
constexpr uint8_t kNext[8][8] = {
    /* 3 */ {0, 1, 1, 1, 1, 1, 1, 1},
    /* 1 */ {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81},
    /* 2 */ {1, 1, 0x82, 0x82, 0x82, 1, 0x82, 0x82},
    /* 4 */ {1, 1, 2, 0x84, 0x84, 1, 2, 0x84},
    /* 8 */ {1, 1, 2, 4, 0, 1, 2, 4},
    /* 0x81 */ {3, 0, 2, 2, 2, 0, 2, 2},
    /* 0x82 */ {1, 1, 0, 4, 4, 1, 0, 4},
    /* 0x84 */ {1, 1, 2, 0, 8, 1, 2, 0},
};

// Drops the same-state mark and other high bits: 0x82 becomes 2. Afterwards TableIndex can only
// return 0 to 4 or -1.
uint8_t Nibble(uint8_t state) { return static_cast<uint8_t>(state & 0x0Fu); }
uint8_t AlState(const EcatSlave* slave) { return __atomic_load_n(&slave->alState, __ATOMIC_ACQUIRE); }

const EcatMasterHooks* HooksOf(const EcatSlave* slave) {
  return slave->master != nullptr && slave->master->hooks != nullptr ? slave->master->hooks : EcatMasterHooksOfBuild();
}

// For these two transitions the order is reversed. The mailbox cannot be used in Init, so the
// slave's own init commands run first and the mailbox part follows once they are finished.
bool MailboxFirst(uint32_t code) { return code != ECAT_TRANSITION_IP && code != ECAT_TRANSITION_IB; }

// Without a master the counter reads as 0; InitTransition then stamps 0xFFFFFFFF, which still
// differs from it.
uint32_t CycleOf(const EcatSlave* slave) {
  return slave->master != nullptr ? __atomic_load_n(&slave->master->cycleCounter, __ATOMIC_ACQUIRE) : 0u;
}

void RaiseSlaveEvent(const EcatSlave* slave, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (slave->master == nullptr || slave->master->object == nullptr) return;
  EcatEventHandlerCallSend(slave->master->object, code, a1, a2, a3);
}

// The bit is set before the changed flag is stored with release order, so a reader that sees the
// flag with acquire order also sees the bit.
void MarkDiagnostic(EcatSlave* slave) {
  __atomic_fetch_or(&slave->diagnosticState, ECAT_SLAVE_DIAG_INITCMD_FAILED, __ATOMIC_ACQ_REL);
  __atomic_store_n(&slave->diagnosticChanged, uint8_t{1}, __ATOMIC_RELEASE);
}

// Only the count is reset. The pool array stays for the next transition, and the commands belong
// to the slave's list, not to the unit.
void ReleaseAll(EcatSlaveTransitionUnit* unit) { unit->pendingCount = 0; }

// Dropping the pending items means an answer that arrives later finds no match in ParseCmd and
// changes nothing.
void Fail(EcatSlaveTransitionUnit* unit) {
  unit->state = ECAT_UNIT_FAILED;
  MarkDiagnostic(unit->slave);
  ReleaseAll(unit);
}

// The mailbox's init commands of the transition: 2 done, 4 busy, 0x8014
// failed (the unit with it). Done only when nothing is left to queue and the
// mailbox is ready (or off, with the slave in Init): a block that was full
// takes the rest as it drains, and queued commands still run.
uint32_t MailboxPart(EcatSlaveTransitionUnit* unit) {
  EcatSlave* slave = unit->slave;
  if (slave->mailbox == nullptr) return ECAT_UNIT_NEXT_DONE;
  const EcatMailboxHooks* mailbox = HooksOf(slave)->mailbox;
  uint32_t code = 0;
  uint8_t state = 0;
  {
    // The mailbox thread works the same rings under the mailbox lock.
    EcatMasterLockScope held(slave->mailboxLock, ECAT_LOCK_RANK_SLAVES);
    // Both calls share one lock scope, so the state belongs to the same moment as the queueing
    // result. Each call may queue more, which is why a busy unit has to be asked again.
    code = mailbox->addNextTransitionCmd(slave->mailbox, unit->transition);
    state = mailbox->getState(slave->mailbox);
  }
  if (ECAT_FAILED(code) || state == kMailboxFailed) {
    Fail(unit);
    return ECAT_E_TRANSITION;
  }
  if (code == ECAT_S_NOMOREITEMS && (state == kMailboxReady || state == kMailboxOff)) return ECAT_UNIT_NEXT_DONE;
  return ECAT_UNIT_NEXT_MAILBOX_BUSY;
}

// Such a command starts a new batch, but later commands without a requirement may join it. For A,
// B (requires), C the batches are {A} and {B, C}.
bool RequiresBatchOfItsOwn(const EcatCommand* command) {
  return (command->init.flags & DESC_INITCMD_REQUIRES) != 0 && command->init.requiresWhat != 0;
}
// The value 2 asks for more than a new batch: the command must also go out in a later cycle than
// the one it was collected in.
bool RequiresCycle(const EcatCommand* command) {
  return (command->init.flags & DESC_INITCMD_REQUIRES) != 0 && command->init.requiresWhat == 2;
}

uint16_t RetryLimit(const EcatCommand* command) {
  const uint16_t retries = command->init.retries;
  if ((command->init.flags & DESC_INITCMD_RETRIES) == 0 || retries == 0 || retries == kRetriesUnset)
    return kDefaultRetries;
  return retries;
}

// Times run from the moment of collection, not from the first send. With a factor of 500000 and a
// time-out of 2000 ms, extra is 1000: the first send is held until now + 1000 and the deadline is
// now + 3000, so the delay does not shorten the validation time.
void FillItem(EcatSlaveTransitionItem* item, EcatCommand* command, uint16_t index, uint32_t now,
              uint32_t validationFactor) {
  item->command = command;
  item->commandIndex = index;
  item->retryLimit = RetryLimit(command);
  item->tries = 0;
  item->notBeforeMs = 0;
  // A time-out of 0 counts as none: the item then ends by its retry limit and its deadline is not
  // looked at.
  const uint32_t timeout =
      (command->init.flags & DESC_INITCMD_VALIDATE_TIMEOUT) != 0 ? command->init.validateTimeout : 0u;
  item->hasTimeout = timeout != 0 ? 1 : 0;
  uint32_t extra = 0;
  if (validationFactor != 0 && timeout != 0) {
    // The product is formed in 64 bits because two 32-bit values can overflow; the division drops
    // fractions of a millisecond.
    extra = static_cast<uint32_t>(static_cast<uint64_t>(validationFactor) * timeout / 1000000u);
    item->notBeforeMs = now + extra;
    // 0 means "at once": a not-before time that lands on 0 moves by 1 ms.
    if (item->notBeforeMs == 0) item->notBeforeMs = 1;
  }
  // The sum may wrap past 32 bits. That is allowed because deadlines are compared through Passed
  // and not with a plain less-than.
  item->deadlineMs = now + timeout + extra;
}

// The SYNC0 start time of a command that writes it: the DC module's start
// of cyclic operation plus the slave's shift, little-endian.
void FillSync0StartTime(EcatSlave* slave, EcatCommand* command) {
  EcatMaster* master = slave->master;
  if (master == nullptr || master->dc == nullptr) return;
  const uint8_t cmd = command->init.cmd;
  // Only the write commands addressed by position, by configured address or by broadcast are
  // filled in; a read of the same register keeps its bytes.
  if (cmd != ECAT_CMD_APWR && cmd != ECAT_CMD_FPWR && cmd != ECAT_CMD_BWR) return;
  // The offset is stored low byte first: 0x90, 0x09 gives 0x0990.
  const uint16_t ado = static_cast<uint16_t>(command->init.address[2] | command->init.address[3] << 8);
  if (ado != kSync0StartTime || command->init.data == nullptr) return;
  const uint32_t length = command->init.dataLength;
  // A length of 8 or more takes the full 64-bit time, 4 to 7 takes the low 32 bits, and anything
  // shorter is left alone. The capacity check keeps the write inside the buffer.
  const uint32_t bytes = length > 7 ? 8u : length > 3 ? 4u : 0u;
  if (bytes == 0 || bytes > command->init.dataCapacity) return;
  // 0: the clocks give no start time (DC off or no cycle); the configured
  // bytes stay.
  const uint64_t cyclicStart = master->hooks->dc->startTimeCyclicOperation(master->dc);
  if (cyclicStart == 0) return;
  const uint64_t start = cyclicStart + slave->dcShiftTime;
  for (uint32_t i = 0; i < bytes; ++i) command->init.data[i] = static_cast<uint8_t>(start >> (8 * i));
}

// The master's own parameters win over the global ones. A result of 0 turns the delay before the
// first send off.
uint32_t ValidationFactor(const EcatSlave* slave) {
  const EcatMaster* master = slave->master;
  const EcatIniParams* params = master != nullptr && master->params != nullptr ? master->params : EcatGetINIParams();
  return params != nullptr ? params->initCmdValidationTimeout : 0u;
}

// Step 4: the commands of the transition from the next index on, up to one
// that must start a batch of its own.
uint32_t Collect(EcatSlaveTransitionUnit* unit, uint32_t now) {
  EcatSlave* slave = unit->slave;
  const EcatCommandContainer* list = slave->initCmds;
  const uint32_t factor = ValidationFactor(slave);
  // Resumes where the last batch stopped, so each command of the list is looked at once per
  // transition.
  uint16_t i = unit->nextIndex;
  for (; list != nullptr && i < list->count; ++i) {
    EcatCommand* command = list->commands[i];
    if (EcatCommandInitIsAvaliableTransition(command, unit->transition) == 0) continue;
    // The index stays on this command, so it becomes the first item of the next batch. A command
    // with a requirement is therefore always items[0].
    if (unit->pendingCount > 0 && RequiresBatchOfItsOwn(command)) break;
    EcatSlaveTransitionItem* item = nullptr;
    const uint32_t code = EcatSlaveTransitionUnitItemRequest(unit, &item);
    if (ECAT_FAILED(code)) {
      // Keeps the place of the command that got no item. Those collected before it stay pending
      // and the next batch starts here.
      unit->nextIndex = i;
      return code;
    }
    FillItem(item, command, i, now, factor);
  }
  unit->nextIndex = i;
  return ECAT_S_NOERROR;
}

// The signed difference copes with the 32-bit millisecond counter wrapping: now = 5 and time =
// 0xFFFFFFF0 differ by 21, so the time has passed. It holds as long as the two are less than 2^31
// ms, about 24 days, apart.
bool Passed(uint32_t now, uint32_t time) { return static_cast<int32_t>(now - time) >= 0; }

// ---- Hook table ----

uint32_t UnitCreate(EcatSlave* slave, EcatSlaveTransitionUnit** unit) {
  return EcatSlaveTransitionUnitCreate(slave, unit);
}
uint32_t UnitTransition(EcatSlaveTransitionUnit* unit, uint32_t* transition) {
  // A slave without a unit has no transition in flight, which is reported as transition 0 and not
  // as an error.
  if (unit == nullptr) {
    if (transition != nullptr) *transition = 0;
    return transition != nullptr ? ECAT_S_NOERROR : ECAT_E_INVALIDPOINTER;
  }
  return EcatSlaveTransitionUnitGetTransition(unit, transition, nullptr);
}

const EcatTransitionHooks kTransitionHooks = {.create = UnitCreate,
                                              .destroy = EcatSlaveTransitionUnitDestroy,
                                              .getTransition = UnitTransition,
                                              .parseCmd = EcatSlaveTransitionUnitParseCmd};

}  // namespace

// ---- Shared helpers ----

uint32_t EcatStateMachineNowMs(const EcatMaster* master) {
  // Time stamps and checks must all come from here: the scheduler's clock, when set, need not
  // agree with the system timer.
  const EcatSendScheduler* s = master != nullptr ? master->scheduler : nullptr;
  uint64_t now = 0;
  if (s != nullptr && s->clock != nullptr) {
    now = s->clock(s->clockUser);
  } else {
    EcatTimerNsGetCurTimeStamp(&now);
  }
  // The cut to 32 bits makes the value wrap after about 49.7 days.
  return static_cast<uint32_t>(now / kNsPerMs);
}

// The array belongs to the caller and may move when it grows, so use *commands again after each
// call. On failure array, capacity and count are left as they were.
uint32_t EcatStateMachineAppend(EcatCommand*** commands, uint16_t* capacity, uint16_t* count, EcatCommand* command) {
  if (*count == UINT16_MAX) return ECAT_E_INVALIDARG;
  if (*count >= *capacity) {
    // Capacity goes 16, 32 and so on up to 32768; the next doubling would be 65536, so it stops at
    // 65535, the largest the 16-bit counter can hold.
    const uint32_t grown = *capacity == 0 ? 16u : *capacity * 2u > UINT16_MAX ? UINT16_MAX : *capacity * 2u;
    auto* array = static_cast<EcatCommand**>(EcatReallocEx(*commands, sizeof(EcatCommand*) * grown));
    if (array == nullptr) return ECAT_E_NOMEMORY;
    *commands = array;
    *capacity = static_cast<uint16_t>(grown);
  }
  (*commands)[(*count)++] = command;
  return ECAT_S_NOERROR;
}

extern "C" {

// This build's transition unit (replaces the null table).
const EcatTransitionHooks* EcatMasterTransitionHooksOfBuild(void) { return &kTransitionHooks; }

// ---- States ----

int32_t EcatMasterIsKnownState(uint8_t state) { return TableIndex(Nibble(state)) >= 0 ? 1 : 0; }

// Orders by table place, not by number: Bootstrap is 3 but ranks below Init, which is 1. An
// unknown state also gives 0, so test with EcatMasterIsKnownState where equal and unknown must
// differ.
int32_t EcatMasterCompareStates(uint8_t a, uint8_t b) {
  const int ra = TableIndex(Nibble(a));
  const int rb = TableIndex(Nibble(b));
  if (ra < 0 || rb < 0 || ra == rb) return 0;
  return ra < rb ? -1 : 1;
}

// Gives one step at a time; 0 means nothing to do or an unknown state. From Init to Op the steps
// are 0x81, 2, 0x82, 4, 0x84, 8: each state first runs its same-state transition, then moves up.
// From Op down to Init it is a single step to 1.
uint8_t EcatMasterGetNextTransitionState(uint8_t current, uint8_t target) {
  const int row = TableIndex(current);
  const int column = TableIndex(target);
  if (row < 0 || column < 0) return 0;
  return kNext[row][column];
}

const char* EcatMasterGetStateString(uint8_t state) {
  // The whole byte is compared, so a state with a flag bit, such as 0x82, reads as Unknown.
  switch (state) {
    case ECAT_STATE_INIT: return "Init";
    case ECAT_STATE_PREOP: return "Pre-Operational";
    case ECAT_STATE_BOOT: return "Bootstrap";
    case ECAT_STATE_SAFEOP: return "Safe-Operational";
    case ECAT_STATE_OP: return "Operational";
    default: return "Unknown";
  }
}

// ---- Transition unit ----

uint32_t EcatSlaveTransitionUnitCreate(EcatSlave* slave, EcatSlaveTransitionUnit** unit) {
  if (unit == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* made = static_cast<EcatSlaveTransitionUnit*>(EcatMallocEx(sizeof(EcatSlaveTransitionUnit)));
  if (made == nullptr) return ECAT_E_NOMEMORY;
  memset(made, 0, sizeof *made);
  made->slave = slave;
  // A new unit counts as done, so nothing is sent before InitTransition. The pool is allocated at
  // the first item request.
  made->state = ECAT_UNIT_DONE;
  *unit = made;
  return ECAT_S_NOERROR;
}

void EcatSlaveTransitionUnitDestroy(EcatSlaveTransitionUnit* unit) {
  if (unit == nullptr) return;
  // Only the item array is freed; the commands the items point to remain with the slave.
  EcatFreeEx(unit->items);
  EcatFreeEx(unit);
}

uint32_t EcatSlaveTransitionUnitGetTransition(EcatSlaveTransitionUnit* unit, uint32_t* code, uint8_t* nextState) {
  if (unit == nullptr || code == nullptr) return ECAT_E_INVALIDPOINTER;
  // A running transition is fixed: a new requested state does not change it until the unit is no
  // longer running.
  if (unit->state == ECAT_UNIT_RUNNING) {
    *code = unit->transition;
    if (nextState != nullptr) *nextState = unit->nextState;
    return ECAT_S_NOERROR;
  }
  // Otherwise the answer is a preview from the present and requested states. The code holds the
  // old state in the high byte and the new one in the low byte: Init to Pre-Operational is 0x0102,
  // and the same-state step 2 to 0x82 is 0x0202.
  const uint8_t current = EcatStateMachineTableState(AlState(unit->slave));
  const uint8_t next = EcatMasterGetNextTransitionState(current, EcatSlaveGetReqStateEx(unit->slave));
  *code = next != 0 ? static_cast<uint32_t>(Nibble(current)) << 8 | Nibble(next) : 0u;
  if (nextState != nullptr) *nextState = next;
  return ECAT_S_NOERROR;
}

uint32_t EcatSlaveTransitionUnitInitTransition(EcatSlaveTransitionUnit* unit) {
  if (unit == nullptr || unit->slave == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = unit->slave;
  unit->nextIndex = 0;
  ReleaseAll(unit);
  // Must come before GetTransition below, which would return the previous transition again if the
  // unit were still running.
  unit->state = ECAT_UNIT_DONE;
  unit->retriesExhausted = 0;
  uint32_t code = 0;
  uint8_t next = 0;
  EcatSlaveTransitionUnitGetTransition(unit, &code, &next);
  unit->nextState = next;
  unit->transition = static_cast<uint16_t>(code);
  // Differs from the counter, so the first batch may go in this cycle.
  unit->cycleStamp = CycleOf(slave) - 1u;
  // No step to take: the unit stays done and the mailbox is not prepared.
  if (next == 0) return ECAT_S_NOERROR;
  if (slave->mailbox != nullptr) {
    EcatMasterLockScope held(slave->mailboxLock, ECAT_LOCK_RANK_SLAVES);
    // The mailbox learns the transition before the unit runs, because GetNextCmd may ask it for
    // commands of that transition on its first call.
    const uint32_t prepared = HooksOf(slave)->mailbox->prepareTransition(slave->mailbox, code);
    if (ECAT_FAILED(prepared)) return prepared;
  }
  unit->state = ECAT_UNIT_RUNNING;
  return ECAT_S_NOERROR;
}

uint32_t EcatSlaveTransitionUnitGetNextCmd(EcatSlaveTransitionUnit* unit, EcatCommand*** commands,
                                           uint16_t* capacity, uint16_t* count) {
  if (unit == nullptr || unit->slave == nullptr || commands == nullptr || capacity == nullptr || count == nullptr)
    return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = unit->slave;
  // For most transitions the mailbox commands must be finished before any of the slave's own are
  // collected.
  if (unit->state == ECAT_UNIT_RUNNING && MailboxFirst(unit->transition)) {
    const uint32_t mailbox = MailboxPart(unit);
    if (mailbox != ECAT_UNIT_NEXT_DONE) return mailbox;
  }
  // Ends expired items first, so they are not sent once more and an emptied batch makes room for
  // the next in this same call.
  EcatSlaveTransitionUnitCheckStatus(unit);
  if (unit->state == ECAT_UNIT_DONE) return MailboxFirst(unit->transition) ? ECAT_UNIT_NEXT_DONE : MailboxPart(unit);
  if (unit->state == ECAT_UNIT_FAILED) return ECAT_E_TRANSITION;
  const uint32_t cycle = CycleOf(slave);
  // Holds everything back while a command that needs its own cycle was sent, or put off, in the
  // current one.
  if (unit->cycleStamp == cycle) return ECAT_UNIT_NEXT_WAIT_CYCLE;
  const uint32_t now = EcatStateMachineNowMs(slave->master);
  // The next batch is collected only after every item of the last one was answered or given up,
  // which keeps the order between batches.
  if (unit->pendingCount == 0) {
    const uint32_t collected = Collect(unit, now);
    if (ECAT_FAILED(collected)) return collected;
    // No command is left, so the transition is complete and the slave takes its new state. Where
    // the mailbox part comes last, busy is returned and the next call runs it from the done branch
    // above.
    if (unit->pendingCount == 0) {
      unit->state = ECAT_UNIT_DONE;
      EcatSlaveSetState(slave, unit->nextState);
      return MailboxFirst(unit->transition) ? ECAT_UNIT_NEXT_DONE : ECAT_UNIT_NEXT_MAILBOX_BUSY;
    }
    // Looking at the first item is enough, as a requirement always opens a batch. Collected in
    // cycle 10, it stamps 10 and waits; in cycle 11 it is sent and stamps 11, so a repeat waits
    // for cycle 12.
    if (RequiresCycle(unit->items[0].command)) {
      unit->cycleStamp = cycle;
      return ECAT_UNIT_NEXT_WAIT_CYCLE;
    }
  }
  bool added = false;
  for (uint16_t i = 0; i < unit->pendingCount; ++i) {
    EcatSlaveTransitionItem* item = &unit->items[i];
    // An item that is not due yet does not hold back the ones after it.
    if (item->notBeforeMs != 0 && !Passed(now, item->notBeforeMs)) continue;
    const uint32_t appended = EcatStateMachineAppend(commands, capacity, count, item->command);
    if (ECAT_FAILED(appended)) return appended;
    // Stops at the top instead of wrapping to 0, since a poll with a long time-out has no limit on
    // its tries.
    if (item->tries < UINT16_MAX) ++item->tries;
    if (RequiresCycle(item->command)) unit->cycleStamp = cycle;
    // Done at each send, so a repeat carries a newly computed start time. The list holds a pointer
    // to the command, so filling its data after the append still takes effect.
    FillSync0StartTime(slave, item->command);
    added = true;
  }
  return added ? ECAT_S_NOERROR : ECAT_UNIT_NEXT_WAIT_CYCLE;
}

uint32_t EcatSlaveTransitionUnitParseCmd(EcatSlaveTransitionUnit* unit, EcatCommand* command, const uint8_t* datagram,
                                         const uint8_t* data, uint16_t length, uint16_t workingCounter) {
  if (unit == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < unit->pendingCount; ++i) {
    EcatSlaveTransitionItem* item = &unit->items[i];
    // Matched by address, so the caller must pass back the same command object that GetNextCmd
    // handed out.
    if (item->command != command) continue;
    const uint32_t code = EcatCommandValidateEthercatTelegram(command, datagram, data, length, workingCounter);
    // An answer that does not validate leaves the item pending; it is sent again until CheckStatus
    // ends it.
    if (code != ECAT_S_NOERROR) return code;
    EcatCommandInitSetError(command, unit->transition, ECAT_INITCMD_RESULT_OK);
    EcatSlaveTransitionUnitItemRelease(unit, item);
    return ECAT_S_NOERROR;
  }
  // A command that is not pending, for example one already given up, is ignored without an error.
  return ECAT_S_NOERROR;
}

/* Which rule ends an item. An item with a validation time-out is a poll: it
 * is sent again until its answer validates or its deadline passes, however
 * many tries that takes, so that the time-out the configuration gives is
 * the one that counts. An item without one ends after its retry limit, and
 * the transition goes on without it (the slave keeps flag 0x40). */
uint32_t EcatSlaveTransitionUnitCheckStatus(EcatSlaveTransitionUnit* unit) {
  if (unit == nullptr || unit->slave == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = unit->slave;
  const uint32_t now = EcatStateMachineNowMs(slave->master);
  // The index moves on only when an item is kept: a release shifts the next item into the same
  // place, and stepping would skip it.
  for (uint16_t i = 0; i < unit->pendingCount;) {
    EcatSlaveTransitionItem* item = &unit->items[i];
    EcatCommand* command = item->command;
    const char* comment = EcatCommandGetComment(command);
    uint16_t result = 0;
    if (item->hasTimeout != 0 && Passed(now, item->deadlineMs)) {
      result = ECAT_INITCMD_RESULT_TIMEOUT;
      if (comment != nullptr) {
        EcatSlaveSetError(slave, ECAT_SEVERITY_WARNING, 0, "Fix.addr. %d Init command '%s': Execution timeout elapsed.",
                          static_cast<int>(slave->fixedAddress), comment);
      } else {
        EcatSlaveSetError(slave, ECAT_SEVERITY_WARNING, 0, "Fix.addr. %d Init command: Execution timeout elapsed.",
                          static_cast<int>(slave->fixedAddress));
      }
      // Only the state is set here. Fail would empty the list at once, so it runs after the loop
      // and other items that ended in this pass are reported too.
      unit->state = ECAT_UNIT_FAILED;
    } else if (item->hasTimeout == 0 && item->tries >= item->retryLimit) {
      // With a limit of 3, the third send still has until the next check to be answered.
      result = ECAT_INITCMD_RESULT_RETRIES;
      if (comment != nullptr) {
        EcatSlaveSetError(slave, ECAT_SEVERITY_WARNING, 0, "Fix.addr. %d Init command '%s': Retries limit reached.",
                          static_cast<int>(slave->fixedAddress), comment);
      } else {
        EcatSlaveSetError(slave, ECAT_SEVERITY_WARNING, 0, "Fix.addr. %d Init command: Retries limit reached.",
                          static_cast<int>(slave->fixedAddress));
      }
      // Kept apart from the state, which stays running; CompleteTransition turns it into the
      // slave's status flag.
      unit->retriesExhausted = 1;
    } else {
      ++i;
      continue;
    }
    // Reported before the release, because afterwards the item pointer refers to a different
    // entry.
    RaiseSlaveEvent(slave, ECAT_EVENT_INITCMD_FAILED, slave->fixedAddress, item->commandIndex, result);
    if (EcatCommandInitSetError(command, unit->transition, result) != ECAT_S_NOERROR)
      EcatSlaveSetError(slave, ECAT_SEVERITY_WARNING, 0, "Can't update init cmd error state");
    EcatSlaveTransitionUnitItemRelease(unit, item);
  }
  if (unit->state == ECAT_UNIT_FAILED) Fail(unit);
  return ECAT_S_NOERROR;
}

uint32_t EcatSlaveTransitionUnitCompleteTransition(EcatSlaveTransitionUnit* unit) {
  if (unit == nullptr || unit->slave == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = unit->slave;
  // A unit still running here was ended before its commands were through, so it counts as failed.
  if (unit->state == ECAT_UNIT_RUNNING) Fail(unit);
  if (unit->state == ECAT_UNIT_FAILED || unit->retriesExhausted != 0) {
    EcatSlaveSetStatusFlags(slave, ECAT_SLAVE_STATUS_INITCMD_FAILED);
  } else {
    // A transition without failures also clears the flag left by an earlier one.
    EcatSlaveUnsetStatusFlags(slave, ECAT_SLAVE_STATUS_INITCMD_FAILED);
  }
  ReleaseAll(unit);
  unit->nextIndex = 0;
  return ECAT_S_NOERROR;
}

// Growing may move the pool, so an item pointer is valid only until the next request or release.
uint32_t EcatSlaveTransitionUnitItemRequest(EcatSlaveTransitionUnit* unit, EcatSlaveTransitionItem** item) {
  if (unit == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  if (unit->pendingCount >= unit->poolSize) {
    if (unit->poolSize == UINT16_MAX) return ECAT_E_NOMEMORY;
    // The pool doubles from 4 and is capped at 65535, as the count is 16 bits wide.
    const uint32_t grown = unit->poolSize == 0 ? kFirstPool : unit->poolSize * 2u > UINT16_MAX ? UINT16_MAX
                                                                                                : unit->poolSize * 2u;
    auto* items = static_cast<EcatSlaveTransitionItem*>(
        EcatReallocEx(unit->items, sizeof(EcatSlaveTransitionItem) * grown));
    if (items == nullptr) return ECAT_E_NOMEMORY;
    unit->items = items;
    unit->poolSize = static_cast<uint16_t>(grown);
  }
  EcatSlaveTransitionItem* taken = &unit->items[unit->pendingCount++];
  // Slots are reused and may hold the values of a released item.
  memset(taken, 0, sizeof *taken);
  *item = taken;
  return ECAT_S_NOERROR;
}

void EcatSlaveTransitionUnitItemRelease(EcatSlaveTransitionUnit* unit, EcatSlaveTransitionItem* item) {
  // A pointer outside the pending range, such as one to an item released from the end, is ignored.
  if (unit == nullptr || item == nullptr || item < unit->items || item >= unit->items + unit->pendingCount) return;
  // The pending ones keep their order: it is the order they are sent in.
  const EcatSlaveTransitionItem released = *item;
  const size_t at = static_cast<size_t>(item - unit->items);
  // Closes the gap: with 4 pending and the item at place 1 released, 4 - 1 - 1 = 2 items move
  // down.
  memmove(item, item + 1, sizeof(EcatSlaveTransitionItem) * (unit->pendingCount - 1u - at));
  // The released entry goes to the slot just behind the pending ones, where the next request
  // clears it.
  unit->items[--unit->pendingCount] = released;
}

}  // extern "C"
