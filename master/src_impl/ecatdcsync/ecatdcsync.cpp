/*
 * Keeps an EtherCAT master in step with the distributed clocks (DC) of its slaves. Post-init lists
 * the DC slaves, finds or creates the cyclic command that carries the system time, and chooses a
 * mode. Master start derives the timing from the cycle time and resets the synchronisation state.
 * EcatDCSyncRestartTracking then seeds the time and sets the synchronised flag; until then answers
 * are refused. Each cycle the fill hook prepares the datagrams, and the parse hook turns the
 * answer into a deviation that can steer the host clock. Tracked times are shared under the
 * block's lock, mode and flags through Load and Store.
 */
#include "src_impl/ecatdcsync/ecatdcsync.h"
#include "src_impl/ecatdcsync/ecatdcsync_internal.h"

#include <string.h>

#include "modules/ecateh/src/ecateh/ecateh.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb_module.h"
#include "modules/ecatobject/src/ecatobject/ecatobject.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Marks an unset descriptor index. Compare with it before using reference as an index into slaves.
constexpr uint16_t kNone = 0xFFFFu;
constexpr char kAdjustment[] = "DCAdjustment";
constexpr uint64_t kNsPerUs = 1000u;
// One function for the whole process, shared by all blocks. It is exchanged and loaded atomically
// because the parse hook may read it while a setter replaces it.
EcatDCSyncClockAdjustFn g_adjuster = &EcatAdjustSystemTimeClock;

// Offset of the command byte before a datagram's data (header of 10 bytes).
constexpr uint32_t kHeaderSize = 10u;

using ecat_dc::Load;
using ecat_dc::Store;

void Trace(EcatDCSync* b, uint32_t severity, const char* text) {
  EcatMasterSetError(b->master, severity, ECAT_LOCATION_MASTER, "%s", text);
}

// Scope guard for the block's lock. The parse hook relies on it to release the lock at its early
// returns; copying is deleted because a copy would leave the section twice.
class Locked {
 public:
  explicit Locked(EcatDCSync* b) : lock_(b->lock) { EcatEnterCriticalSection(lock_); }
  ~Locked() { EcatLeaveCriticalSection(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  EcatCriticalSection* lock_;
};

// The scheduler's clock: steady, or the test's virtual one.
uint64_t Clock(const EcatDCSync* b) {
  const EcatSendScheduler* s = b->master->scheduler;
  if (s != nullptr && s->clock != nullptr) return s->clock(s->clockUser);
  uint64_t now = 0;
  EcatTimerNsGetCurTimeStamp(&now);
  return now;
}

const EcatIniParams* Params(const EcatMaster* master) {
  // The master's own parameters win; the global ones serve only when it has none.
  return master->params != nullptr ? master->params : EcatGetINIParams();
}

void Raise(EcatDCSync* b, uint32_t code, uint32_t a1) {
  if (b->master->object != nullptr) EcatEventHandlerCallSend(b->master->object, code, a1, 0, 0);
}

// Sets or clears status bits and raises the event of a change. The receive
// thread (sync error) and the worker (resets) both change the word.
void SetStatus(EcatDCSync* b, uint32_t set, uint32_t clear, uint32_t code) {
  // The code is stored even if no bit changes, so lastCode can move without an event. A code of 0
  // keeps the previous one.
  if (code != 0) Store(b->lastCode, code);
  uint32_t before = Load(b->status);
  uint32_t after = (before & ~clear) | set;
  // When another thread got in between, the failed exchange reloads before with the current word,
  // so after has to be computed again. With status 5, set 2 and clear 1 the result is 6; a change
  // made meanwhile to another bit is kept.
  while (after != before &&
         !__atomic_compare_exchange_n(&b->status, &before, after, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    after = (before & ~clear) | set;
  // Events mark changes only, so repeating the same fault on every cycle raises nothing.
  if (after == before) return;
  if (after == 0) {
    Raise(b, ECAT_EVENT_DC_STATUS_CLEARED, after);
  } else if ((set & ECAT_DC_STATUS_EXTERNAL) != 0 && (before & ECAT_DC_STATUS_EXTERNAL) == 0 &&
             code != ECAT_E_DCSYNC) {
    // Reached when the external bit is newly set, unless the code is ECAT_E_DCSYNC, which falls
    // through to the general error event. Clearing one bit while others stay set raises no event
    // at all.
    Raise(b, ECAT_EVENT_DC_STATUS_EXT_LOST, after);
  } else if ((after & ~before) != 0) {
    Raise(b, ECAT_EVENT_DC_STATUS_ERROR, after);
  }
}

void SetSlaveStatus(EcatDCSync* b, EcatDCSyncSlaveDesc* d, uint32_t code) {
  // The event is sent only when the code differs from the stored one, so a repeated reset does not
  // flood the event handler.
  if (d->status == code) return;
  d->status = code;
  // A descriptor keeps an index, not a pointer, so the slave is looked up again here. The event
  // carries address 0 when the index no longer leads to a slave.
  const EcatSlave* slave =
      d->slaveIndex < b->master->slaveCount ? b->master->slaves[d->slaveIndex] : nullptr;
  const uint32_t address = slave != nullptr ? slave->fixedAddress : 0u;
  if (code == 0)
    Raise(b, ECAT_EVENT_DC_SLAVE_CLEARED, address);
  else
    Raise(b, code == ECAT_E_DCSYNC ? ECAT_EVENT_DC_SLAVE_NOT_SYNC : ECAT_EVENT_DC_SLAVE_ERROR, address);
}

// Matches by slaveIndex, not by pointer. Null means the slave has no descriptor, which is how
// callers recognise a slave without DC.
EcatDCSyncSlaveDesc* DescOf(EcatDCSync* b, const EcatSlave* slave) {
  if (slave == nullptr) return nullptr;
  for (uint16_t i = 0; i < b->slaveCount; ++i)
    if (b->slaves[i].slaveIndex == slave->slaveIndex) return &b->slaves[i];
  return nullptr;
}

// Reads the register offset from bytes 2 and 3, low byte first: 0x10, 0x09 give 0x0910.
uint16_t Ado(const uint8_t* address) { return static_cast<uint16_t>(address[2] | (address[3] << 8)); }

bool ExternalMode(uint8_t mode) { return mode == ECAT_DC_MODE_EXTERNAL_UNIT || mode == ECAT_DC_MODE_EXTERNAL_MASTER; }
// Modes in which master start binds the timer adjustment resource, and so the ones in which parsed
// deviations steer the host clock. Not the same set as ExternalMode: EXTERNAL_MASTER corrects the
// slaves without binding.
bool BindsAdjustment(uint8_t mode) { return mode == ECAT_DC_MODE_SLAVE || mode == ECAT_DC_MODE_EXTERNAL_UNIT; }

// Writes the value low byte first whatever the host's byte order, at most 8 bytes. Value 0x0102
// with length 4 becomes 02 01 00 00.
void Put(uint8_t* target, uint64_t value, uint32_t length) {
  for (uint32_t i = 0; i < length && i < 8; ++i) target[i] = static_cast<uint8_t>(value >> (8 * i));
}

void SetCommandByte(EcatCommand* command, uint8_t value) {
  // The cast matters: kHeaderSize is unsigned, and negating it directly would wrap to 4294967286
  // instead of stepping back 10 bytes.
  if (command != nullptr && command->dataPosition != nullptr) command->dataPosition[-static_cast<int>(kHeaderSize)] = value;
}

// Everything but the master link, the lock and the descriptors.
void ClearState(EcatDCSync* b) {
  // These four members are carried across the memset. Losing the lock or the descriptors here
  // would leak them, and the count must stay with its array.
  EcatCriticalSection* lock = b->lock;
  EcatMaster* master = b->master;
  EcatDCSyncSlaveDesc* slaves = b->slaves;
  const uint16_t count = b->slaveCount;
  memset(b, 0, sizeof *b);
  b->lock = lock;
  b->master = master;
  b->slaves = slaves;
  b->slaveCount = count;
  // Defaults that are not zero. The block starts with every status bit set, so each part has to be
  // reported good before the status can reach 0.
  b->reference = kNone;
  b->status = ECAT_DC_STATUS_ALL;
  b->step = ECAT_DC_STEP_PRESET;
  b->compensationFrames = ECAT_DC_COMPENSATION_FRAMES;
}

void FreeDescriptors(EcatDCSync* b) {
  EcatFree(b->slaves);
  // Pointer and count are cleared together, so loops over slaveCount do nothing until Describe
  // fills the array again.
  b->slaves = nullptr;
  b->slaveCount = 0;
}

// Post-init steps 2 and 3: descriptors and the reference.
uint32_t Describe(EcatDCSync* b) {
  EcatMaster* m = b->master;
  uint16_t count = 0;
  for (uint16_t i = 0; i < m->slaveCount; ++i)
    if (m->slaves[i] != nullptr && (m->slaves[i]->flags & DESC_SLAVE_DC) != 0) ++count;
  // Having no DC slave is not an error. The count stays 0 and post-init turns DC off.
  if (count == 0) return ECAT_S_NOERROR;
  b->slaves = static_cast<EcatDCSyncSlaveDesc*>(EcatMalloc(sizeof(EcatDCSyncSlaveDesc) * count));
  if (b->slaves == nullptr) {
    Trace(b, ECAT_SEVERITY_ERROR, "DC post init. Memory overflow");
    return ECAT_E_NOMEMORY;
  }
  memset(b->slaves, 0, sizeof(EcatDCSyncSlaveDesc) * count);
  for (uint16_t i = 0; i < m->slaveCount; ++i) {
    const EcatSlave* slave = m->slaves[i];
    // This condition must stay the same as in the counting loop above, otherwise the array is
    // written past its end or left partly unused.
    if (slave == nullptr || (slave->flags & DESC_SLAVE_DC) == 0) continue;
    EcatDCSyncSlaveDesc& d = b->slaves[b->slaveCount];
    d.slaveIndex = slave->slaveIndex;
    // The first slave marked as reference clock wins. The stored value is a position in the
    // descriptor array, not a slave index: if only slaves 1 and 3 have DC and slave 3 is the
    // reference, reference becomes 1.
    if (b->reference == kNone && slave->dcReferenceClock != 0) b->reference = b->slaveCount;
    ++b->slaveCount;
  }
  return ECAT_S_NOERROR;
}

// Post-init step 4: the DC datagrams among the cyclic commands. Returns 1
// when a BWR selects MASTER mode.
bool FindCommands(EcatDCSync* b) {
  EcatMaster* m = b->master;
  bool bwr = false;
  for (uint16_t f = 0; f < m->frameCount; ++f) {
    EcatFrame* frame = m->frames[f];
    if (frame == nullptr || frame->container == nullptr) continue;
    for (uint16_t i = 0; i < frame->container->count; ++i) {
      EcatCommand* c = frame->container->commands[i];
      if (c == nullptr || c->kind != ECAT_CMD_KIND_CYCLIC || Ado(c->cyclic.address) != ECAT_DC_SYSTEM_TIME_REGISTER)
        continue;
      const uint8_t cmd = c->cyclic.cmd;
      // Only the first BWR or ARMW on the system time register is taken. If an ARMW comes first, a
      // later BWR is ignored and does not select MASTER mode.
      if ((cmd == ECAT_DC_CMD_BWR || cmd == ECAT_DC_CMD_ARMW) && b->updateCmd == nullptr) {
        b->updateCmd = c;
        b->updateFrame = frame;
        bwr = cmd == ECAT_DC_CMD_BWR;
        if (!bwr) Trace(b, ECAT_SEVERITY_TRACE, "DC post init. DC update command has been found.");
      } else if (cmd == ECAT_DC_CMD_CORRECT && b->correctCmd == nullptr) {
        b->correctCmd = c;
        Trace(b, ECAT_SEVERITY_TRACE, "DC post init. DC correct command has been found.");
      }
    }
  }
  return bwr;
}

// Post-init step 6: an update command appended to the last cyclic frame.
uint32_t CreateUpdateCommand(EcatDCSync* b, uint8_t cmd) {
  EcatMaster* m = b->master;
  EcatFrame* frame = m->frameCount != 0 ? m->frames[m->frameCount - 1] : nullptr;
  if (frame == nullptr || frame->container == nullptr) {
    Trace(b, ECAT_SEVERITY_ERROR, "Can't initialize DC configuration. Can't find frame for update DC cmd");
    return ECAT_E_LOADCONFIGVERIFY;
  }
  EcatCommand* command = nullptr;
  if (EcatCommandCyclicCreate(&command) != ECAT_S_NOERROR) {
    Trace(b, ECAT_SEVERITY_ERROR, "Can't initialize DC configuration. Memory overflow");
    return ECAT_E_NOMEMORY;
  }
  DescCyclicCmd desc;
  memset(&desc, 0, sizeof desc);
  desc.states[0] = ECAT_STATE_PREOP;
  desc.states[1] = ECAT_STATE_SAFEOP;
  desc.states[2] = ECAT_STATE_OP;
  desc.stateCount = 3;
  desc.cmd = cmd;
  const EcatSlave* reference =
      b->reference != kNone && b->slaves[b->reference].slaveIndex < m->slaveCount
          ? m->slaves[b->slaves[b->reference].slaveIndex]
          : nullptr;
  // An ARMW must name the slave whose clock is read, so it carries the reference's auto-increment
  // address. A BWR reaches all slaves and uses 0.
  desc.address.physical.adp = cmd == ECAT_DC_CMD_ARMW && reference != nullptr ? reference->autoIncAddress : 0;
  desc.address.physical.ado = ECAT_DC_SYSTEM_TIME_REGISTER;
  desc.dataLength = 8;
  desc.cnt = m->slaveCount;
  desc.flags = DESC_CMD_STATE | DESC_CMD_CMD | DESC_CMD_ADP | DESC_CMD_ADO | DESC_CMD_DATA_LENGTH | DESC_CMD_CNT;
  uint32_t code = EcatCommandCyclicSetParams(command, &desc);
  if (code != ECAT_S_NOERROR) {
    // The command belongs to no container yet, so it has to be destroyed here.
    EcatCommandDestroy(command);
    Trace(b, ECAT_SEVERITY_ERROR, "Can't initialize DC configuration. Memory overflow");
    return ECAT_E_NOMEMORY;
  }
  command->frameIndex = frame->frameIndex;
  command->errorSink = &m->trace;
  EcatCommandContainer* container = frame->container;
  const bool write = cmd == ECAT_DC_CMD_BWR;
  // The command must be in two lists: the write or read list, and the container's full list.
  code = write ? EcatCommandContainerAddCmdWrite(container, command) : EcatCommandContainerAddCmdRead(container, command);
  if (code == ECAT_S_NOERROR) {
    code = EcatCommandContainerAddCmd(container, command);
    // If the second list refuses the command, lowering the count drops the entry just made in the
    // first. Without that the list would keep a pointer to the command destroyed below.
    if (code != ECAT_S_NOERROR) --(write ? container->writeCount : container->readCount);
  }
  if (code != ECAT_S_NOERROR) {
    EcatCommandDestroy(command);
    Trace(b, ECAT_SEVERITY_ERROR,
          "Can't initialize DC configuration. Can't attach DC update command to cyclic frames");
    return ECAT_E_DCATTACHCMD;
  }
  // Published only after both lists accepted the command, so a failure leaves updateCmd null.
  b->updateCmd = command;
  b->updateFrame = frame;
  Trace(b, ECAT_SEVERITY_TRACE, "A new cyclic command for DC update has been created");
  return ECAT_S_NOERROR;
}

uint32_t BrokerCall(EcatDCSync* b, uint32_t id) {
  // Without an object there is no broker to ask. Master start treats this code as a failed
  // binding, and master stop as a failed release.
  if (b->master->object == nullptr) return ECAT_E_NOTIMPL;
  return EcatObjectServiceCall<EcatMasterSRBResourceFn>(b->master->object, id, kAdjustment);
}

// The cycle time that T and the shift come from, with its trace line; 0 none.
uint64_t CycleTime(EcatDCSync* b) {
  const EcatMaster* m = b->master;
  const uint64_t own = __atomic_load_n(&m->cycleTimeNs, __ATOMIC_RELAXED);
  const uint64_t externalNs = __atomic_load_n(&m->externalCycleTimeNs, __ATOMIC_ACQUIRE);
  // Either the not-set marker or 0 means there is no external cycle time. A valid external one
  // goes before the master's own, and the configured one comes last.
  const bool external = externalNs != ECAT_MASTER_CYCLE_NOT_SET && externalNs != 0;
  if (own != 0 && !external) {
    Trace(b, ECAT_SEVERITY_TRACE, "DC update timeout has been recalculated based on master cycle time.");
    return own;
  }
  if (external) {
    Trace(b, ECAT_SEVERITY_TRACE, "DC update timeout has been recalculated based on external cycle time.");
    return externalNs;
  }
  if (m->configCycleTimeUs != 0) {
    Trace(b, ECAT_SEVERITY_TRACE,
          "DC update timeout has been recalculated based on cycle time from configuration.");
    // The configuration holds microseconds: 1000 becomes 1000000 ns. The product is formed in 64
    // bits so that it cannot overflow.
    return uint64_t{m->configCycleTimeUs} * kNsPerUs;
  }
  return 0;
}

// The host-clock base and the DC time of the last parse (lock held).
void Rebase(EcatDCSync* b, uint64_t dcTime) {
  // The two values are a pair taken at the same moment. EcatDCSyncGetDCTime adds the clock time
  // passed since then to the DC time, so neither may be changed alone.
  b->baseDcTime = dcTime;
  b->baseClock = Clock(b);
  b->parsed = 1;
}

void GateTrace(EcatDCSync* b, int gate) {
  // Indexed by gate, so the order of the texts must follow the ECAT_DC_GATE_ constants.
  static const char* const kText[] = {"DC Sync: propagation delay init timeout elapsed.",
                                      "DC Sync: internal sync init timeout elapsed.",
                                      "DC Sync: external sync init timeout elapsed."};
  Trace(b, ECAT_SEVERITY_WARNING, kText[gate]);
}

// One deadline of the gate: true while it refuses.
bool GateRefuses(EcatDCSync* b, int gate, uint64_t span) {
  // Once a gate has elapsed it stays open, and its warning is traced once, until EcatDCSyncReset
  // clears the flag.
  if (b->elapsed[gate] != 0) return false;
  const uint64_t now = Clock(b);
  // A deadline of 0 means not armed. The first refusal starts the wait: with a span of 100, a call
  // at 1000 sets 1100, a call at 1050 is refused and one at 1100 passes.
  if (b->deadline[gate] == 0) {
    b->deadline[gate] = now + span;
    return true;
  }
  if (now < b->deadline[gate]) return true;
  b->elapsed[gate] = 1;
  GateTrace(b, gate);
  return false;
}

}  // namespace

namespace ecat_dc {
// The leading :: selects the functions of the unnamed namespace above. Without it each wrapper
// would call itself.
void SetStatus(EcatDCSync* b, uint32_t set, uint32_t clear, uint32_t code) { ::SetStatus(b, set, clear, code); }
void SetSlaveStatus(EcatDCSync* b, EcatDCSyncSlaveDesc* d, uint32_t code) { ::SetSlaveStatus(b, d, code); }
uint64_t Now(const EcatDCSync* b) { return Clock(b); }
}  // namespace ecat_dc

extern "C" {

EcatDCSyncClockAdjustFn EcatDCSyncSetClockAdjuster(EcatDCSyncClockAdjustFn adjuster) {
  // Null restores the default function. The previous one is returned so that a caller can put it
  // back later.
  if (adjuster == nullptr) adjuster = &EcatAdjustSystemTimeClock;
  return __atomic_exchange_n(&g_adjuster, adjuster, __ATOMIC_ACQ_REL);
}

// ---- Arithmetic ----

uint64_t EcatDCSyncCycleStart(uint64_t time, uint64_t timeout, int64_t previousDeviation) {
  // Picks the cycle boundary that the time is measured against. With a timeout of 1000, time 5200
  // belongs to 5000 and 5800 to 6000. The timeout is a divisor and must not be 0; the parse hook
  // checks this before calling.
  const uint64_t quarter = timeout / 4;
  const uint64_t d = time % timeout;
  const uint64_t lower = time - d;
  const uint64_t upper = lower + timeout;
  const uint64_t nearer = 2 * d < timeout ? lower : upper;
  if (d <= quarter || d >= timeout - quarter) return nearer;
  // In the middle half of the cycle the side of the last deviation is kept, so jitter around the
  // midpoint does not flip the sign. With timeout 1000 and time 5600 the nearer boundary is 6000,
  // but after a positive deviation the result is 5000 and the new deviation is +600.
  if (previousDeviation > 0) return lower;
  if (previousDeviation < 0) return upper;
  return nearer;
}

// A factor of 0 means every cycle. Factor 3 with a cycle of 1000000 ns gives 4000000 ns.
uint64_t EcatDCSyncTimeout(uint64_t cycleNs, uint16_t factor) { return (uint64_t{factor} + 1) * cycleNs; }

uint64_t EcatDCSyncShift(uint64_t cycleNs, uint8_t userShiftSet, uint64_t userShiftNs) {
  // A user shift is returned as it is, even when it is 0 or above the cap. That is why a separate
  // flag says whether one was set.
  if (userShiftSet != 0) return userShiftNs;
  // One tenth of the cycle: 1000000 ns gives 100000 ns, before the cap is applied.
  const uint64_t shift = cycleNs / 10;  // cycle µs x 100 ns
  return shift > ECAT_DC_SHIFT_CAP_NS ? ECAT_DC_SHIFT_CAP_NS : shift;
}

// ---- Lifecycle ----

uint32_t EcatDCSyncCreate(EcatMaster* master, EcatDCSync** block) {
  if (master == nullptr || block == nullptr) return ECAT_E_INVALIDPOINTER;
  *block = nullptr;
  auto* b = static_cast<EcatDCSync*>(EcatMalloc(sizeof(EcatDCSync)));
  if (b == nullptr) return ECAT_E_NOMEMORY;
  memset(b, 0, sizeof *b);
  if (EcatInitializeCriticalSection(&b->lock, "ECAT_DC_SYNC") != 0) {
    EcatFree(b);
    return ECAT_E_NOMEMORY;
  }
  b->master = master;
  // Must follow the creation of the lock and the master link, since ClearState carries both over.
  ClearState(b);
  *block = b;
  return ECAT_S_NOERROR;
}

void EcatDCSyncDestroy(EcatDCSync* block) {
  if (block == nullptr) return;
  FreeDescriptors(block);
  EcatDeleteCriticalSection(block->lock);
  EcatFree(block);
}

void EcatDCSyncHookClean(EcatDCSync* block) {
  if (block == nullptr) return;
  FreeDescriptors(block);
  ClearState(block);
  // The user shift lives in the master, not in the block, so it is cleared separately. Post-init
  // also empties the block but leaves this setting alone.
  __atomic_store_n(&block->master->dcUserShiftTime, uint64_t{0}, __ATOMIC_RELEASE);
  __atomic_and_fetch(&block->master->configFlags, ~ECAT_MASTER_CFG_DC_USER_SHIFT, __ATOMIC_ACQ_REL);
}

// Chooses the mode in a fixed order: no DC slaves is OFF, a configured BWR or a master reference
// clock is MASTER, a correct command makes it one of the external modes, and anything else is
// SLAVE. Safe to repeat as far as the descriptors go, because the old ones are released first.
uint32_t EcatDCSyncHookPostInit(EcatDCSync* b) {
  if (b == nullptr) return ECAT_S_NOERROR;
  EcatMaster* m = b->master;
  FreeDescriptors(b);
  ClearState(b);
  b->dcConfigured = m->dcType != 0 ? 1 : 0;
  b->masterTimeAsRef = m->dcMasterTimeAsRef;
  uint32_t code = Describe(b);
  if (code != ECAT_S_NOERROR) return code;
  if (b->slaveCount == 0) {
    Trace(b, ECAT_SEVERITY_TRACE, "DC post init. No DC slaves found. DC is disabled");
    Store(b->mode, uint8_t{ECAT_DC_MODE_OFF});
    return ECAT_S_NOERROR;
  }
  // A configured BWR settles the mode at once, so in this case no slave has to be marked as
  // reference clock.
  if (FindCommands(b)) {
    Trace(b, ECAT_SEVERITY_TRACE, "DC post init. MASTER mode enabled.");
    Store(b->mode, uint8_t{ECAT_DC_MODE_MASTER});
    return ECAT_S_NOERROR;
  }
  const bool masterReference = m->dcReferenceClock != 0;
  // If the master is not the reference, some slave must be, because an ARMW needs a clock to read
  // from.
  if (!masterReference && b->reference == kNone) {
    Trace(b, ECAT_SEVERITY_ERROR, "Invalid configuration. Reference clock device is not found");
    return ECAT_E_LOADCONFIGVERIFY;
  }
  if (b->updateCmd == nullptr) {
    // The command created follows the side that owns the time: the master writes its own with BWR,
    // or the reference slave's time is read and spread with ARMW.
    code = CreateUpdateCommand(b, masterReference ? ECAT_DC_CMD_BWR : ECAT_DC_CMD_ARMW);
    if (code != ECAT_S_NOERROR) return code;
  }
  if (masterReference) {
    Trace(b, ECAT_SEVERITY_TRACE, "DC post init. MASTER mode enabled.");
    Store(b->mode, uint8_t{ECAT_DC_MODE_MASTER});
    return ECAT_S_NOERROR;
  }
  if (b->correctCmd != nullptr) {
    // EXTERNAL_UNIT needs both a usable unit and a configuration that does not take the master's
    // time as reference. Otherwise the correct command is served in EXTERNAL_MASTER mode.
    if (b->masterTimeAsRef == 0 && m->hooks->el6688->externalUnitUsable(m->el6688) != 0) {
      Trace(b, ECAT_SEVERITY_TRACE, "DC post init. EXTERNAL UNIT mode enabled.");
      Store(b->mode, uint8_t{ECAT_DC_MODE_EXTERNAL_UNIT});
    } else {
      Trace(b, ECAT_SEVERITY_TRACE, "DC post init. EXTERNAL MASTER mode enabled.");
      Store(b->mode, uint8_t{ECAT_DC_MODE_EXTERNAL_MASTER});
    }
    return ECAT_S_NOERROR;
  }
  Trace(b, ECAT_SEVERITY_TRACE, "DC post init. SLAVE mode enabled.");
  Store(b->mode, uint8_t{ECAT_DC_MODE_SLAVE});
  return ECAT_S_NOERROR;
}

uint32_t EcatDCSyncHookMasterStart(EcatDCSync* b) {
  if (b == nullptr) return ECAT_S_NOERROR;
  EcatMaster* m = b->master;
  const uint8_t mode = Load(b->mode);
  if (mode == ECAT_DC_MODE_OFF) return ECAT_S_NOERROR;
  // Binding comes first so that a refusal ends the start before any timing state is touched. In
  // the modes concerned it is skipped only when the parameters turn master synchronisation off.
  if (BindsAdjustment(mode) && Params(m)->skipMasterSynchronization == 0) {
    const uint32_t code = BrokerCall(b, ECAT_RESOURCEBROKER_ONBINDRESOURCE);
    if (code != ECAT_S_NOERROR) {
      Trace(b, ECAT_SEVERITY_ERROR, "DC: can't capture timer adjustment resource");
      return code;
    }
    // Remembers that the resource is held. The parse hook adjusts the clock only while this is
    // set, and master stop releases only what was bound.
    Store(b->adjustmentBound, uint8_t{1});
  }
  const uint64_t cycle = CycleTime(b);
  const uint16_t factor = b->updateFrame != nullptr ? b->updateFrame->cycleTimeFactor : 0;
  // The time between two update commands, not the plain master cycle: the factor of the frame
  // carrying the command stretches it. A cycle of 0 yields a timeout of 0, which the code below
  // and the parse hook handle separately.
  const uint64_t timeout = EcatDCSyncTimeout(cycle, factor);
  EcatMasterSetError(m, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER, "DC update timeout is %d us.",
                     static_cast<int>(timeout / kNsPerUs));
  const uint8_t userSet = (Load(m->configFlags) & ECAT_MASTER_CFG_DC_USER_SHIFT) != 0 ? 1 : 0;
  const uint64_t shift = EcatDCSyncShift(cycle, userSet, __atomic_load_n(&m->dcUserShiftTime, __ATOMIC_ACQUIRE));
  if (userSet == 0) Trace(b, ECAT_SEVERITY_TRACE, "DC update shift has been recalculated.");
  EcatMasterSetError(m, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER, "DC user shift is %d us.",
                     static_cast<int>(shift / kNsPerUs));
  {
    // The parse hook and the queries read these fields under the same lock, so they see either all
    // old or all new timing.
    Locked lock(b);
    b->timeout = timeout;
    b->quarter = timeout / 4;
    // Subtracting keeps the rounding remainder: a timeout of 1003 gives 250 and 753, which add up
    // to 1003 again.
    b->threeQuarter = timeout - timeout / 4;
    b->shift = shift;
    b->step = ECAT_DC_STEP_PRESET;
    b->dcTime = 0;
    b->lastLow = 0;
    b->cycleStart = 0;
    b->deviation = 0;
    b->parsed = 0;
    b->lastReturned = 0;
    b->receivedCycles = 0;
    b->ignoredInRow = 0;
    b->plausibilityOn = 0;
    b->zeroCycleTraced = 0;
    Store(b->fillsWithoutAnswer, 0u);
  }
  // Without a cycle there is no cycle start and no deviation.
  if (timeout == 0) {
    Trace(b, ECAT_SEVERITY_WARNING, "DC: no cycle time, no cycle start is computed.");
    b->zeroCycleTraced = 1;
  }
  for (uint16_t i = 0; i < b->slaveCount; ++i) Store(b->slaves[i].initialised, uint8_t{0});
  // Leaves the block unsynchronised with all gates re-armed. Answers are refused from here until
  // EcatDCSyncRestartTracking runs.
  return EcatDCSyncReset(b, 255);
}

uint32_t EcatDCSyncHookMasterStop(EcatDCSync* b) {
  if (b == nullptr) return ECAT_S_NOERROR;
  uint32_t result = ECAT_S_NOERROR;
  if (Load(b->adjustmentBound) != 0) {
    // Cleared before the resource is given back, so an answer parsed from now on no longer steers
    // the clock.
    Store(b->adjustmentBound, uint8_t{0});
    if (BrokerCall(b, ECAT_RESOURCEBROKER_ONUNBINDRESOURCE) == ECAT_E_NOTIMPL) {
      Trace(b, ECAT_SEVERITY_ERROR, "DC: can't release timer adjustment resource");
      result = ECAT_E_NOTIMPL;
    }
  }
  Store(b->synchronised, uint8_t{0});
  return result;
}

uint32_t EcatDCSyncHookSlaveStateChange(EcatDCSync* b, EcatSlave* slave, uint8_t state) {
  // Only the low four bits hold the state, so INIT reported together with an error flag counts as
  // well.
  if (b == nullptr || slave == nullptr || (state & 0x0Fu) != ECAT_STATE_INIT) return ECAT_S_NOERROR;
  // The terminal's hook itself knows which slave it watches.
  if (Load(b->mode) == ECAT_DC_MODE_EXTERNAL_UNIT)
    b->master->hooks->el6688->slaveStateChange(b->master->el6688, slave, state);
  EcatDCSyncSlaveDesc* d = DescOf(b, slave);
  if (d == nullptr) return ECAT_S_NOERROR;
  Store(d->initialised, uint8_t{0});
  // The other slaves follow the reference clock. When it falls back to INIT, the delays and both
  // kinds of synchronisation have lost their basis, so everything is reset and not just this
  // slave.
  if (b->reference != kNone && d == &b->slaves[b->reference])
    return EcatDCSyncReset(b, ECAT_DC_RESET_SYNC | ECAT_DC_RESET_EXTERNAL | ECAT_DC_RESET_DELAYS);
  return ECAT_S_NOERROR;
}

uint32_t EcatDCSyncAllowTransition(EcatDCSync* b, EcatSlave* slave, uint8_t target, uint8_t* allowed) {
  if (allowed == nullptr) return ECAT_E_INVALIDPOINTER;
  *allowed = 1;
  if (b == nullptr || slave == nullptr || Load(b->mode) == ECAT_DC_MODE_OFF || DescOf(b, slave) == nullptr)
    return ECAT_S_NOERROR;
  const uint8_t from = static_cast<uint8_t>(Load(slave->alState) & 0x0Fu);
  // SAFEOP is gated only on the way up; stepping down from OP must not be held back. A refusal is
  // reported through allowed, while the return code stays ECAT_S_NOERROR.
  const bool gated = target == ECAT_STATE_OP || (target == ECAT_STATE_SAFEOP && from != ECAT_STATE_OP);
  if (!gated) return ECAT_S_NOERROR;
  // The gates are passed one after another. The deadline for synchronisation is not armed until
  // the delays are measured or their own wait has run out.
  if (b->dcConfigured != 0 && Load(b->delaysMeasured) == 0 &&
      GateRefuses(b, ECAT_DC_GATE_DELAY, ECAT_DC_GATE_DEADLINE_NS)) {
    *allowed = 0;
    return ECAT_S_NOERROR;
  }
  // This branch returns either way, so the external gate is not asked while internal
  // synchronisation is still missing.
  if (Load(b->synchronised) == 0) {
    if (GateRefuses(b, ECAT_DC_GATE_SYNC, ECAT_DC_GATE_DEADLINE_NS)) *allowed = 0;
    return ECAT_S_NOERROR;
  }
  // The external gate's deadline is 100 ns as it stands.
  if (ExternalMode(Load(b->mode)) && Load(b->extSync) == 0 && target == ECAT_STATE_OP &&
      GateRefuses(b, ECAT_DC_GATE_EXTERNAL, ECAT_DC_EXT_GATE_DEADLINE_NS))
    *allowed = 0;
  return ECAT_S_NOERROR;
}

// ---- Cyclic hooks ----

uint32_t EcatDCSyncHookIsOwnedCmd(EcatDCSync* b, EcatCommand* command) {
  // The commands count as owned only while synchronised. EcatDCSyncRestartTracking therefore makes
  // the master rebuild its prepared frames after setting the flag.
  if (b == nullptr || command == nullptr || Load(b->synchronised) == 0) return 0;
  return command == b->updateCmd || command == b->correctCmd ? 1u : 0u;
}

uint32_t EcatDCSyncHookFillCmd(EcatDCSync* b, EcatCommand* command) {
  if (b == nullptr || command == nullptr || command->dataPosition == nullptr) return ECAT_S_NOERROR;
  const uint32_t length = EcatCommandGetDataLength(command);
  const uint8_t mode = Load(b->mode);
  if (command == b->updateCmd) {
    if (mode == ECAT_DC_MODE_MASTER) {
      // Writes 8 bytes, 4 bytes or none, so a short datagram is not overrun: a length of 6 gets
      // the low 4 bytes.
      Put(command->dataPosition, EcatGetSystemTimeNs(), length >= 8 ? 8u : (length >= 4 ? 4u : 0u));
      // Counts sends without an answer. The parse hook sets it back to 0, and EcatDCSyncGetError
      // reports a fault once it reaches 2.
      __atomic_add_fetch(&b->fillsWithoutAnswer, 1u, __ATOMIC_ACQ_REL);
    } else {
      memset(command->dataPosition, 0, length);
    }
    return ECAT_S_NOERROR;
  }
  if (command != b->correctCmd) return ECAT_S_NOERROR;
  memset(command->dataPosition, 0, length);
  if (!ExternalMode(mode) || Load(b->extSync) == 0) {
    // Command byte 0 is the EtherCAT NOP, so the datagram stays in the frame but the slaves ignore
    // it. This keeps the frame layout unchanged while there is no external synchronisation.
    SetCommandByte(command, 0);
    return ECAT_S_NOERROR;
  }
  uint64_t value = 0;
  {
    Locked lock(b);
    // The time expected one timeout after the last accepted answer. The lock keeps dcTime and the
    // remaining correction steps consistent with each other.
    value = b->dcTime + b->timeout;
    if (b->extSteps != 0) {
      value += static_cast<uint64_t>(b->extCorrection < 0 ? -b->step : b->step);
      // One step is spent with each fill, so the correction ends by itself when the count reaches
      // 0.
      --b->extSteps;
    }
  }
  Put(command->dataPosition, value, length >= 8 ? 8u : 4u);
  // Needed on each active fill because an earlier one may have turned the datagram into a NOP.
  SetCommandByte(command, ECAT_DC_CMD_CORRECT);
  return ECAT_S_NOERROR;
}

uint32_t EcatDCSyncHookParseCmd(EcatDCSync* b, EcatCommand* command, const uint8_t* data, uint16_t length,
                                uint16_t /*workingCounter*/) {
  if (b == nullptr || command != b->updateCmd) return ECAT_S_NOERROR;
  // Before tracking is seeded there is no dcTime to extend, so the answer cannot be used.
  if (Load(b->synchronised) == 0) return ECAT_E_DCPARSENOTSYNC;
  if (data == nullptr || length < 4) {
    Trace(b, ECAT_SEVERITY_ERROR, "DC command data size is invalid");
    return ECAT_E_DCDATASIZE;
  }
  Store(b->fillsWithoutAnswer, 0u);
  // Once per master cycle: a redundancy resend brings the answer twice.
  const uint32_t cycle = __atomic_load_n(&b->master->cycleCounter, __ATOMIC_ACQUIRE);
  // Only the low 32 bits are read, even from an 8-byte answer; bytes 01 02 03 04 give 0x04030201.
  // The last byte is widened first so that the shift does not run into the sign bit of an int.
  const uint32_t low = static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24));
  bool adjust = false;
  int64_t deviation = 0;
  bool syncError = false;
  bool decided = false;
  {
    Locked lock(b);
    // The parsed flag is tested first because lastParsedCycle means nothing before the first
    // answer, and a counter of 0 would look like a repeat.
    if (b->parsed != 0 && cycle == b->lastParsedCycle) return ECAT_S_NOERROR;
    b->lastParsedCycle = cycle;
    // Extends the 32-bit value to 64 bits by adding the unsigned difference, which survives a
    // wrap: from 0xFFFFFF00 to 0x00000100 is 512 ns. This holds only while accepted answers lie
    // less than 2^32 ns, about 4.29 s, apart.
    const uint64_t candidate = b->dcTime + static_cast<uint32_t>(low - b->lastLow);
    if (b->plausibilityOn != 0 && b->timeout != 0) {
      const uint64_t host = EcatGetSystemTimeNs();
      const uint64_t apart = candidate > host ? candidate - host : host - candidate;
      // An answer more than two timeouts away from the host time is dropped. dcTime, lastLow and
      // the clock base stay untouched, so the next answer is extended from the last accepted one.
      if (apart > 2 * b->timeout) {
        ++b->ignoredTotal;
        // After this many drops in a row the check is switched off, so that a lasting offset
        // between the two clocks cannot block tracking for good. The next answer is accepted, and
        // the count towards switching the check on starts again.
        if (++b->ignoredInRow >= ECAT_DC_PLAUSIBILITY_GIVE_UP) {
          b->plausibilityOn = 0;
          b->ignoredInRow = 0;
          b->receivedCycles = 0;
        }
        return ECAT_S_NOERROR;
      }
    }
    b->ignoredInRow = 0;
    b->dcTime = candidate;
    b->lastLow = low;
    // The check starts only after enough accepted answers. The count advances only while the check
    // is off.
    if (b->plausibilityOn == 0 && ++b->receivedCycles >= ECAT_DC_PLAUSIBILITY_START) b->plausibilityOn = 1;
    if (b->timeout != 0) {
      // Saved before it is overwritten: it decides the side in EcatDCSyncCycleStart and is
      // compared for the error below.
      const int64_t previous = b->deviation;
      b->cycleStart = EcatDCSyncCycleStart(candidate, b->timeout, previous);
      // The unsigned difference turns negative through the cast: time 5800 against start 6000
      // gives -200.
      deviation = static_cast<int64_t>(candidate - b->cycleStart);
      const uint64_t previousSize = static_cast<uint64_t>(previous < 0 ? -previous : previous);
      // A sign change is harmless near 0 but means a slipped cycle when the last deviation was
      // large. With a timeout of 1000, +300 followed by -200 is an error because 300 exceeds the
      // quarter of 250; +100 followed by -200 is not.
      syncError = previous != 0 && ((previous < 0) != (deviation < 0)) && previousSize > b->quarter;
      b->deviation = deviation;
      decided = true;
      adjust = Load(b->adjustmentBound) != 0;
    }
    // Done even without a cycle time, so EcatDCSyncGetDCTime still works when no deviation can be
    // computed.
    Rebase(b, candidate);
  }
  // Runs after the lock is released, since a status change can call the event handler. The sync
  // bit is cleared here only if the last code was ECAT_E_CALLTIMEOUT, the one this hook sets, so a
  // fault reported by a reset is left standing.
  if (decided) {
    if (syncError)
      SetStatus(b, ECAT_DC_STATUS_SYNC, 0, ECAT_E_CALLTIMEOUT);
    else if ((Load(b->status) & ECAT_DC_STATUS_SYNC) != 0 && Load(b->lastCode) == ECAT_E_CALLTIMEOUT)
      SetStatus(b, 0, ECAT_DC_STATUS_SYNC, 0);
  }
  if (adjust) {
    const EcatDCSyncClockAdjustFn adjuster = __atomic_load_n(&g_adjuster, __ATOMIC_ACQUIRE);
    // A negative deviation works through unsigned wrap-around: 1000000 with -200 gives 999800. The
    // call is made outside the lock.
    adjuster(EcatGetTimeForSynchronization() + static_cast<uint64_t>(deviation));
  }
  return ECAT_S_NOERROR;
}

void EcatDCSyncHookBeforeResendSafetyFrame(EcatDCSync* b) {
  if (b == nullptr || Load(b->synchronised) == 0) return;
  // As a NOP the update command passes the slaves without effect, so sending the frame again does
  // not apply the same time twice.
  SetCommandByte(b->updateCmd, 0);
}

void EcatDCSyncHookBeforeAfterSafetyFrame(EcatDCSync* b) {
  if (b == nullptr || Load(b->synchronised) == 0 || b->updateCmd == nullptr) return;
  // Undoes the NOP after the resend. The fill hook does not write the command byte of the update
  // command, so without this call it would stay switched off.
  SetCommandByte(b->updateCmd, Load(b->mode) == ECAT_DC_MODE_MASTER ? ECAT_DC_CMD_BWR : ECAT_DC_CMD_ARMW);
}

// ---- Queries ----

uint32_t EcatDCSyncGetDCTime(EcatDCSync* b, uint64_t* time) {
  if (time == nullptr) return ECAT_E_INVALIDPOINTER;
  if (b == nullptr || Load(b->mode) == ECAT_DC_MODE_OFF) return ECAT_E_NOTIMPL;
  Locked lock(b);
  uint64_t value = 0;
  if (b->parsed != 0) {
    const uint64_t now = Clock(b);
    // Extends the last DC time by the clock: base 5000 taken at clock 100 and read at 130 gives
    // 5030. A clock that is behind its base adds nothing instead of wrapping.
    value = b->baseDcTime + (now > b->baseClock ? now - b->baseClock : 0);
  } else {
    value = EcatGetSystemTimeNs();
  }
  // Returned times never run backwards. After tracking restarts at an earlier time the last value
  // is repeated until the DC time has passed it; only master start, clean and post-init clear this
  // floor.
  if (value < b->lastReturned) value = b->lastReturned;
  b->lastReturned = value;
  *time = value;
  return ECAT_S_NOERROR;
}

uint32_t EcatDCSyncGetError(EcatDCSync* b, int64_t* deviation) {
  if (deviation == nullptr) return ECAT_E_INVALIDPOINTER;
  if (b == nullptr || Load(b->synchronised) == 0) return ECAT_E_DCSYNC;
  // In MASTER mode two sends without an answer mean the stored deviation is stale, although the
  // synchronised flag is still set.
  if (Load(b->mode) == ECAT_DC_MODE_MASTER && Load(b->fillsWithoutAnswer) >= 2) return ECAT_E_DCSYNC;
  Locked lock(b);
  *deviation = b->deviation;
  return ECAT_S_NOERROR;
}

uint64_t EcatDCSyncGetDCCycleTime(EcatDCSync* b) {
  if (b == nullptr) return 0;
  Locked lock(b);
  // This is the cycle multiplied by the frame factor plus one, not the bare master cycle.
  return b->timeout;
}

uint64_t EcatDCSyncGetStartTimeCyclicOperation(EcatDCSync* b) {
  if (b == nullptr) return 0;
  Locked lock(b);
  // Without a timeout there is no start time, and the modulo below would divide by 0.
  if (b->timeout == 0) return 0;
  uint64_t start = b->cycleStart;
  // MASTER mode: the master's time base, aligned to the cycle.
  if (Load(b->mode) == ECAT_DC_MODE_MASTER) {
    const uint64_t now = EcatGetSystemTimeNs();
    start = now - now % b->timeout;
  }
  // Places the start 100 timeouts past the cycle start, plus the shift: start 6000, timeout 1000
  // and shift 100 give 106100.
  return start + b->shift + 100u * b->timeout;
}

uint8_t EcatDCSyncGetPropDelayInitState(EcatDCSync* b) { return b != nullptr ? Load(b->delaysMeasured) : 0; }
uint8_t EcatDCSyncGetSyncState(EcatDCSync* b) { return b != nullptr ? Load(b->synchronised) : 0; }
uint8_t EcatDCSyncGetExtSyncState(EcatDCSync* b) { return b != nullptr ? Load(b->extSync) : 0; }

void EcatDCSyncSetExtSyncState(EcatDCSync* b, uint8_t established) {
  if (b == nullptr) return;
  Store(b->extSync, uint8_t{established != 0 ? uint8_t{1} : uint8_t{0}});
  // Only success touches the status. Passing 0 drops the flag, while the external bit is set by
  // EcatDCSyncReset.
  if (established != 0) SetStatus(b, 0, ECAT_DC_STATUS_EXTERNAL, 0);
}

uint8_t EcatDCSyncGetExtSyncStateTimeout(EcatDCSync* b) {
  return b != nullptr ? b->elapsed[ECAT_DC_GATE_EXTERNAL] : 0;
}

void EcatDCSyncSetExtUnitCfg(EcatDCSync* b, int64_t correction, uint32_t steps) {
  if (b == nullptr) return;
  // Correction and step count are written together so that the fill hook cannot pair a new sign
  // with an old count.
  Locked lock(b);
  b->extCorrection = correction;
  b->extSteps = steps;
  b->extNew = 1;
}

uint8_t EcatDCSyncIsSlaveInitialised(EcatDCSync* b, EcatSlave* slave) {
  const EcatDCSyncSlaveDesc* d = b != nullptr ? DescOf(b, slave) : nullptr;
  return d != nullptr ? Load(d->initialised) : uint8_t{0};
}

uint32_t EcatDCSyncIsDcConfigured(EcatDCSync* b, EcatSlave* slave, uint8_t* configured) {
  if (configured == nullptr) return ECAT_E_INVALIDPOINTER;
  *configured = 0;
  // A slave counts as configured for DC when post-init made a descriptor for it, whatever its
  // current state.
  if (b == nullptr || DescOf(b, slave) == nullptr) return ECAT_E_DCNODESCRIPTOR;
  *configured = 1;
  return ECAT_S_NOERROR;
}

uint32_t EcatDCSyncGetStatus(EcatDCSync* b, uint32_t* lastCode) {
  // A missing block reads as not synchronised in all respects, and lastCode is left unwritten.
  if (b == nullptr) return ECAT_DC_STATUS_ALL;
  if (lastCode != nullptr) *lastCode = Load(b->lastCode);
  return Load(b->status);
}

// ---- Resets ----

uint32_t EcatDCSyncReset(EcatDCSync* b, uint32_t flags) {
  if (b == nullptr) return ECAT_S_NOERROR;
  // The three parts are independent and can be combined. Each drops its flag, re-arms its gate and
  // sets its status bit with a code of its own.
  if ((flags & ECAT_DC_RESET_SYNC) != 0) {
    for (uint16_t i = 0; i < b->slaveCount; ++i) {
      Store(b->slaves[i].initialised, uint8_t{0});
      SetSlaveStatus(b, &b->slaves[i], ECAT_E_DCSLAVENOTINIT);
    }
    Store(b->synchronised, uint8_t{0});
    // Both fields must be cleared. An old elapsed flag would leave the gate open at once, and an
    // old deadline would already have passed.
    b->deadline[ECAT_DC_GATE_SYNC] = 0;
    b->elapsed[ECAT_DC_GATE_SYNC] = 0;
    SetStatus(b, ECAT_DC_STATUS_SYNC, 0, ECAT_E_DCNOTSYNC);
  }
  if ((flags & ECAT_DC_RESET_EXTERNAL) != 0) {
    Store(b->extSync, uint8_t{0});
    b->deadline[ECAT_DC_GATE_EXTERNAL] = 0;
    b->elapsed[ECAT_DC_GATE_EXTERNAL] = 0;
    SetStatus(b, ECAT_DC_STATUS_EXTERNAL, 0, ECAT_E_DCEXTNOTSYNC);
  }
  if ((flags & ECAT_DC_RESET_DELAYS) != 0) {
    Store(b->delaysMeasured, uint8_t{0});
    b->deadline[ECAT_DC_GATE_DELAY] = 0;
    b->elapsed[ECAT_DC_GATE_DELAY] = 0;
    SetStatus(b, ECAT_DC_STATUS_DELAY, 0, ECAT_E_DCDELAYNOTMEASURED);
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatDCSyncResetSlaveDC(EcatDCSync* b, EcatSlave* slave, uint32_t flags) {
  if (b == nullptr) return ECAT_S_NOERROR;
  EcatDCSyncSlaveDesc* d = DescOf(b, slave);
  if (d == nullptr) return ECAT_E_DCNODESCRIPTOR;
  if ((flags & ECAT_DC_RESET_SYNC) == 0) return ECAT_S_NOERROR;
  // An ordinary slave loses only its own initialisation, and the rest stay synchronised. Only the
  // loss of the reference clock reaches the code below, which takes all slaves down.
  if (b->reference == kNone || d != &b->slaves[b->reference]) {
    Store(d->initialised, uint8_t{0});
    SetSlaveStatus(b, d, ECAT_E_DCSYNC);
    return ECAT_S_NOERROR;
  }
  for (uint16_t i = 0; i < b->slaveCount; ++i) {
    Store(b->slaves[i].initialised, uint8_t{0});
    SetSlaveStatus(b, &b->slaves[i], ECAT_E_DCREFRESET);
  }
  Store(b->synchronised, uint8_t{0});
  SetStatus(b, ECAT_DC_STATUS_SYNC, 0, ECAT_E_DCREFLOST);
  return ECAT_S_NOERROR;
}

void EcatDCSyncRestartTracking(EcatDCSync* b, uint64_t referenceTime) {
  if (b == nullptr) return;
  {
    Locked lock(b);
    b->dcTime = referenceTime;
    // Must be the low half of the same time as dcTime, because the parse hook adds differences
    // against it. With a reference of 0x100000010 it is 0x10, and an answer of 0x30 moves the time
    // on by 0x20.
    b->lastLow = static_cast<uint32_t>(referenceTime);
    b->cycleStart = referenceTime;
    b->deviation = 0;
    b->receivedCycles = 0;
    b->ignoredInRow = 0;
    b->plausibilityOn = 0;
    // The answer of the cycle under way counts.
    b->lastParsedCycle = __atomic_load_n(&b->master->cycleCounter, __ATOMIC_ACQUIRE) - 1;
    // Also sets parsed, which activates the parse hook's check for repeats. This is why
    // lastParsedCycle is set one behind the current cycle above.
    Rebase(b, referenceTime);
  }
  Store(b->fillsWithoutAnswer, 0u);
  // Set only after the time has been seeded, because this flag opens the parse hook. Otherwise an
  // answer could be extended from stale values.
  Store(b->synchronised, uint8_t{1});
  SetStatus(b, 0, ECAT_DC_STATUS_SYNC, 0);
  // The prepared frames learn the DC-owned commands when they are rebuilt.
  __atomic_store_n(&b->master->preparedState, uint8_t{0}, __ATOMIC_RELEASE);
}

}  // extern "C"

// ---- The master's DC hook table ----

namespace {

uint32_t Create(EcatMaster* master, EcatDCSync** block) { return EcatDCSyncCreate(master, block); }
uint32_t ParseHook(EcatDCSync* b, EcatCommand* c, const uint8_t* data, uint16_t length, uint16_t wkc) {
  // The result is dropped on purpose of the signature's caller: an answer that comes before
  // synchronisation or is too short does not count as a failure of the cyclic exchange.
  EcatDCSyncHookParseCmd(b, c, data, length, wkc);
  return ECAT_S_NOERROR;
}
uint32_t DiagnosticBits(EcatDCSync* b) {
  if (b == nullptr) return 0;
  uint32_t bits = 0;
  // Needs both the flag and a clear status bit. A sync error found by the parse hook sets only the
  // status, so this bit goes away while the synchronised flag stays 1.
  if (Load(b->synchronised) != 0 && (Load(b->status) & ECAT_DC_STATUS_SYNC) == 0) bits |= 0x200u;
  if (Load(b->delaysMeasured) != 0) bits |= 0x800u;
  return bits;
}

// The master reaches the block through this table. Parsing goes through the wrapper that hides the
// result, and the other entries with a body here lead straight to their functions.
const EcatDcHooks kDcHooks = {.create = Create,
                              .destroy = EcatDCSyncDestroy,
                              .clean = EcatDCSyncHookClean,
                              .postInit = EcatDCSyncHookPostInit,
                              .masterStart = EcatDCSyncHookMasterStart,
                              .masterStop = EcatDCSyncHookMasterStop,
                              .isOwnedCmd = EcatDCSyncHookIsOwnedCmd,
                              .fillCmd = EcatDCSyncHookFillCmd,
                              .parseCmd = ParseHook,
                              .allowTransition = EcatDCSyncAllowTransition,
                              .autoRecovery = EcatDCSyncHookAutorecovery,
                              .reset = EcatDCSyncReset,
                              .slaveStateChange = EcatDCSyncHookSlaveStateChange,
                              .getDcTime = EcatDCSyncGetDCTime,
                              .startTimeCyclicOperation = EcatDCSyncGetStartTimeCyclicOperation,
                              .resendBegin = EcatDCSyncHookBeforeResendSafetyFrame,
                              .resendEnd = EcatDCSyncHookBeforeAfterSafetyFrame,
                              .diagnosticBits = DiagnosticBits,
                              .deviation = EcatDCSyncGetError,
                              .initReceiveTime = EcatDCSyncInitDCReceiveTime};

}  // namespace

// The table is static and constant, so the pointer stays valid for the whole run and must not be
// freed.
extern "C" const EcatDcHooks* EcatMasterDcHooksOfBuild(void) { return &kDcHooks; }
