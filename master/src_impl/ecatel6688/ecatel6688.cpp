/* External synchronisation through EL6688 terminals: the arithmetic, the
 * block and its step machine, and this build's EL6688 hook table (see
 * ecatel6688.h). */
#include "src_impl/ecatel6688/ecatel6688.h"

#include <string.h>

#include "osal/ecat_osal.h"
#include "src_impl/ecatdcsync/ecatdcsync.h"
#include "src_impl/ecatmaster_impl/ecatmasterdiag.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// CoE request types of the client record.
constexpr uint8_t kDownload = 1;
constexpr uint8_t kCompleteUpload = 6;
// Bits of byte 3 of the status.
constexpr uint8_t kToggleBit = 0x20;
constexpr uint8_t kBit6 = 0x40;
constexpr uint8_t kInvalidBit = 0x80;
// |d| beyond this gives the largest correction anyway; bounding it keeps
// 2 (o - d) inside 64 bits.
constexpr int64_t kDriftBound = 1000000000;
// The largest difference that can be multiplied by 1,000,000 without leaving 64 bits:
// 9,223,372,036,854 ns, a little over two and a half hours.
constexpr int64_t kDiffBound = INT64_MAX / ECAT_EL6688_PPM;

template <class T>
T Load(const T& value) {
  // Pairs with the release in Store: a thread that reads configured as 1 also sees the terminal
  // list written before it.
  return __atomic_load_n(&value, __ATOMIC_ACQUIRE);
}
template <class T>
void Store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// Little-endian bytes to a number, so 0x34 0x12 gives 0x1234. At most 8 bytes fit, and the cast
// must come before the shift because a promoted byte is only an int.
uint64_t Le(const uint8_t* p, unsigned bytes) {
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

int64_t Clamp(int64_t value, int64_t limit) { return value > limit ? limit : (value < -limit ? -limit : value); }

// Null when current has run past the list, when the list is empty, or when a stored index no
// longer fits the master's slave table. Callers must test for it.
EcatSlave* SlaveAt(EcatEL6688ExtSync* b, uint16_t terminal) {
  if (terminal >= b->terminalCount) return nullptr;
  EcatMaster* m = b->master;
  const uint16_t index = b->terminals[terminal];
  return index < m->slaveCount ? m->slaves[index] : nullptr;
}

bool Usable(EcatEL6688ExtSync* b, EcatSlave* slave) {
  // The mask drops the error flag above the state bits, so 0x12 still counts as Pre-Operational.
  const uint8_t state = static_cast<uint8_t>(Load(slave->alState) & 0x0Fu);
  const bool mailboxState = state == ECAT_STATE_PREOP || state == ECAT_STATE_SAFEOP || state == ECAT_STATE_OP;
  return mailboxState && EcatDCSyncIsSlaveInitialised(b->master->dc, slave) != 0;
}

// Queues the record for the terminal: ECAT_S_QUEUED, another success
// (answered at once) or the refusal's code.
uint32_t Queue(EcatEL6688ExtSync* b, EcatSlave* slave, uint16_t index, uint8_t subIndex, uint8_t type,
               uint32_t length) {
  EcatCoEObject& r = b->request;
  // Clears the result of the previous request too. Callers must have seen that request confirmed,
  // because the mailbox may still be using the record until then.
  r = EcatCoEObject{};
  r.slaveIndex = slave->slaveIndex;
  r.index = index;
  r.subIndex = subIndex;
  r.type = type;
  b->length = length;
  // Length, data and event belong to the block, not to this call's stack, since the mailbox thread
  // uses them after the return.
  r.length = &b->length;
  r.data = b->data;
  r.bufferSize = ECAT_EL6688_STATUS_LENGTH;
  r.timeoutMs = ECAT_EL6688_TIMEOUT_MS;
  r.event = b->event;
  // Must come before queueing: a signal left from the last request would confirm this one at once,
  // and a reset afterwards could wipe out a quick answer.
  EcatSyncResetEvent(b->event);
  uint32_t code = ECAT_E_INVALIDPOINTER;
  {
    EcatMasterLockScope lock(slave->mailboxLock, ECAT_LOCK_RANK_SLAVES);
    code = EcatSlaveAddCoEObject(slave, &r);
  }
  // Only a queued record is confirmed through the event. With any other code pending stays 0, and
  // the next Confirmed returns true without waiting.
  if (code == ECAT_S_QUEUED) b->pending = 1;
  return code;
}

// The record is confirmed (or was never queued).
bool Confirmed(EcatEL6688ExtSync* b) {
  if (b->pending == 0) return true;
  if (EcatSyncWaitEvent(b->event, ECAT_WAIT_TEST) != ECAT_S_NOERROR) return false;
  b->pending = 0;
  return true;
}

// May step past the last terminal; the loop in the status check then runs zero times and goes back
// to the first.
EcatEL6688Step NextTerminal(EcatEL6688ExtSync* b) {
  ++b->current;
  return ECAT_EL6688_STEP_CHECK_CONFIG;
}

// ---- The steps ----

EcatEL6688Step FnEL6688CheckConfig(EcatEL6688ExtSync* b) {
  // A request that a start or stop left behind must be confirmed before its
  // record is used again.
  if (!Confirmed(b)) return ECAT_EL6688_STEP_CHECK_CONFIG;
  // Starts at current, so a terminal that answers is read again on each round. Unusable or
  // refusing terminals are skipped within the same call.
  for (; b->current < b->terminalCount; ++b->current) {
    EcatSlave* slave = SlaveAt(b, b->current);
    if (slave == nullptr || !Usable(b, slave)) continue;
    // A short answer then leaves zeros instead of old bytes, and a zero stamp is never taken as
    // fresh.
    memset(b->data, 0, sizeof b->data);
    const uint32_t code = Queue(b, slave, ECAT_EL6688_STATUS_INDEX, 0, kCompleteUpload, ECAT_EL6688_STATUS_LENGTH);
    if (code == ECAT_S_QUEUED) return ECAT_EL6688_STEP_CHECK_CONFIG_WAIT;
    if (!ECAT_FAILED(code)) return ECAT_EL6688_STEP_CHECK_CONFIG_PARSE;
  }
  // Nobody could be asked. The next auto-recovery call turns this NONE into a new status check
  // while the block is configured.
  b->current = 0;
  return ECAT_EL6688_STEP_NONE;
}

EcatEL6688Step FnEL6688CheckConfigWaitResponce(EcatEL6688ExtSync* b) {
  if (!Confirmed(b)) return ECAT_EL6688_STEP_CHECK_CONFIG_WAIT;
  // The result may be read only after the confirmation, because it is filled in while the request
  // is handled elsewhere.
  return ECAT_FAILED(b->request.result) ? NextTerminal(b) : ECAT_EL6688_STEP_CHECK_CONFIG_PARSE;
}

// Works on pairs of answers: the new stamps are compared with those of the answer before, so the
// first answer after creation is only recorded.
EcatEL6688Step FnEL6688CheckConfigParse(EcatEL6688ExtSync* b) {
  EcatEL6688Status s{};
  EcatEL6688ParseStatus(b->data, &s);
  const EcatEL6688Status last = b->last;
  b->last = s;
  // The toggle must differ from the last answer, which shows that the terminal has updated its
  // stamps since. Reading the same stamps twice ends here.
  const bool fresh = s.invalid == 0 && s.toggle != last.toggle && s.internal != 0 && s.external != 0 &&
                     last.internal != 0 && last.external != 0;
  if (!fresh) return ECAT_EL6688_STEP_CHECK_CONFIG;
  if (b->settle > 0) {
    --b->settle;
    return ECAT_EL6688_STEP_CHECK_CONFIG;
  }
  // Without an established external sync the offset comes first. This is also the way back after a
  // slave-state reset.
  if (EcatDCSyncGetExtSyncState(b->master->dc) == 0) return ECAT_EL6688_STEP_SET_OFFSET;
  // Subtracting unsigned and then casting gives the signed distance even across a wrap. A stamp
  // that went back becomes negative and is refused by the correction.
  const int64_t di = static_cast<int64_t>(s.internal - last.internal);
  const int64_t de = static_cast<int64_t>(s.external - last.external);
  // The error left after the offset. With external 12,000,250,000, internal 7,000,000,000 and an
  // offset of 5,000,000,000, e is 250,000 and its offset term 50.
  const int64_t e = static_cast<int64_t>(s.external - static_cast<uint64_t>(b->offset) - s.internal);
  int32_t offsetTerm = 0;
  int32_t correction = 0;
  // A stamp that did not move (or went back) gives no ratio: no correction.
  if (EcatEL6688Correction(di, de, e, &offsetTerm, &correction) == 0) return ECAT_EL6688_STEP_CHECK_CONFIG;
  b->correction = correction;
  return ECAT_EL6688_STEP_RESET_DC_TIME_OFFSET;
}

EcatEL6688Step FnEL6688ResetDCTimeOffset(EcatEL6688ExtSync* b) {
  EcatDCSync* dc = b->master->dc;
  // Both sync states are asked again because this step runs one call after the parse, and either
  // may have been lost in between.
  if (EcatDCSyncGetSyncState(dc) != 0 && EcatDCSyncGetExtSyncState(dc) != 0 && b->correction != 0) {
    // The correction counts steps of the DC block, one per cycle.
    const int64_t c = b->correction;
    // The sign goes in the first value and the number of steps in the second: -20 is passed as -20
    // and 20.
    EcatDCSyncSetExtUnitCfg(dc, c, static_cast<uint32_t>(c < 0 ? -c : c));
  }
  return ECAT_EL6688_STEP_CHECK_CONFIG;
}

// Uses the stamps the parse step has just stored in last, so it relies on running directly after a
// fresh answer.
EcatEL6688Step FnEL6688SetSystemTimeOffset(EcatEL6688ExtSync* b) {
  int64_t offset = 0;
  // Without a DC cycle there is no whole number of cycles: wait for one.
  if (EcatEL6688SystemTimeOffset(b->last.external, b->last.internal, EcatDCSyncGetDCCycleTime(b->master->dc),
                                 &offset) == 0)
    return ECAT_EL6688_STEP_CHECK_CONFIG;
  EcatSlave* slave = SlaveAt(b, b->current);
  if (slave == nullptr) return ECAT_EL6688_STEP_CHECK_CONFIG;
  // Recorded before the terminal has accepted it; the parse step reads it only once the external
  // sync state is set.
  b->offset = offset;
  memset(b->data, 0, sizeof b->data);
  // Little endian, with a negative offset in two's complement: -5,000,000 starts with the bytes C0
  // B4 B3 FF.
  for (unsigned i = 0; i < ECAT_EL6688_OFFSET_LENGTH; ++i)
    b->data[i] = static_cast<uint8_t>(static_cast<uint64_t>(offset) >> (8 * i));
  const uint32_t code =
      Queue(b, slave, ECAT_EL6688_OFFSET_INDEX, ECAT_EL6688_OFFSET_SUBINDEX, kDownload, ECAT_EL6688_OFFSET_LENGTH);
  if (code == ECAT_S_QUEUED) return ECAT_EL6688_STEP_SET_OFFSET_WAIT;
  // After a refusal the external sync state is still unset, so the next fresh answer computes a
  // new offset and tries again.
  return ECAT_FAILED(code) ? ECAT_EL6688_STEP_CHECK_CONFIG : ECAT_EL6688_STEP_SET_OFFSET_PARSE;
}

// Unlike the status wait, a failed download stays with the same terminal.
EcatEL6688Step FnEL6688SetSystemTimeOffsetWaitResponce(EcatEL6688ExtSync* b) {
  if (!Confirmed(b)) return ECAT_EL6688_STEP_SET_OFFSET_WAIT;
  return ECAT_FAILED(b->request.result) ? ECAT_EL6688_STEP_CHECK_CONFIG : ECAT_EL6688_STEP_SET_OFFSET_PARSE;
}

EcatEL6688Step FnEL6688SetSystemTimeOffsetParse(EcatEL6688ExtSync* b) {
  EcatDCSync* dc = b->master->dc;
  // The old correction is cleared before external sync is switched on, so none computed against an
  // earlier offset is carried over.
  EcatDCSyncSetExtUnitCfg(dc, 0, 0);
  EcatDCSyncSetExtSyncState(dc, 1);
  b->settle = 0;
  return ECAT_EL6688_STEP_CHECK_CONFIG;
}

// A step value outside the enum ends as NONE, like NONE itself.
EcatEL6688Step RunStep(EcatEL6688ExtSync* b, EcatEL6688Step step) {
  switch (step) {
    case ECAT_EL6688_STEP_CHECK_CONFIG:
      return FnEL6688CheckConfig(b);
    case ECAT_EL6688_STEP_CHECK_CONFIG_WAIT:
      return FnEL6688CheckConfigWaitResponce(b);
    case ECAT_EL6688_STEP_CHECK_CONFIG_PARSE:
      return FnEL6688CheckConfigParse(b);
    case ECAT_EL6688_STEP_RESET_DC_TIME_OFFSET:
      return FnEL6688ResetDCTimeOffset(b);
    case ECAT_EL6688_STEP_SET_OFFSET:
      return FnEL6688SetSystemTimeOffset(b);
    case ECAT_EL6688_STEP_SET_OFFSET_WAIT:
      return FnEL6688SetSystemTimeOffsetWaitResponce(b);
    case ECAT_EL6688_STEP_SET_OFFSET_PARSE:
      return FnEL6688SetSystemTimeOffsetParse(b);
    case ECAT_EL6688_STEP_NONE:
      break;
  }
  return ECAT_EL6688_STEP_NONE;
}

// Start, stop and clean: the step is dropped (a queued record stays pending,
// see the header) and the machine restarts at the first terminal.
void Restart(EcatEL6688ExtSync* b) {
  b->step = ECAT_EL6688_STEP_NONE;
  b->current = 0;
}

}  // namespace

extern "C" {

uint8_t EcatEL6688IsTerminal(uint32_t vendorId, uint32_t productCode) {
  if (vendorId != ECAT_EL6688_VENDOR) return 0;
  // The exact product needs its own test: clearing the variant bit turns 0x1A273052 into
  // 0x1A233052, which is not the family. 0x1A243052 does become 0x1A203052 and matches.
  return productCode == ECAT_EL6688_PRODUCT ||
                 (productCode & ~ECAT_EL6688_PRODUCT_VARIANT_BIT) == ECAT_EL6688_PRODUCT_FAMILY
             ? 1
             : 0;
}

void EcatEL6688ParseStatus(const uint8_t data[ECAT_EL6688_STATUS_LENGTH], EcatEL6688Status* status) {
  status->syncMode = static_cast<uint8_t>(data[2] & 0x03u);
  // Flags are reduced to 0 or 1 so that two answers can be compared directly; 0xA0 in byte 3 gives
  // toggle 1, bit6 0 and invalid 1.
  status->toggle = (data[3] & kToggleBit) != 0 ? 1 : 0;
  status->bit6 = (data[3] & kBit6) != 0 ? 1 : 0;
  status->invalid = (data[3] & kInvalidBit) != 0 ? 1 : 0;
  status->internal = Le(data + 4, 8);
  status->external = Le(data + 12, 8);
  status->control = static_cast<uint32_t>(Le(data + 20, 4));
}

// A fast internal clock gives a positive drift and so pulls the correction down. For di
// 1,000,020,000, de 1,000,000,000 and e 50,000, the drift is 20, the offset term 10 and the
// correction 2 x (10 - 20) = -20.
uint8_t EcatEL6688Correction(int64_t di, int64_t de, int64_t e, int32_t* offsetTerm, int32_t* correction) {
  if (di <= 0 || de <= 0) return 0;
  // d = floor(di x 10^6 / de) - 10^6 = floor((di - de) x 10^6 / de), which
  // stays in 64 bits for any drift that is not already far past the limit.
  const int64_t diff = di - de;  // both positive: no overflow
  int64_t drift = 0;
  if (diff > kDiffBound) {
    drift = kDriftBound;
  } else if (diff < -kDiffBound) {
    drift = -kDriftBound;
  } else {
    const int64_t scaled = diff * ECAT_EL6688_PPM;
    drift = scaled / de;
    // Division truncates toward zero, so a negative quotient with a remainder is lowered by one. A
    // diff of -10,001 over one second gives -10.001, which becomes -11 and a correction of 22.
    if (scaled % de != 0 && scaled < 0) --drift;
    drift = Clamp(drift, kDriftBound);
  }
  // Rounds toward zero: 499,999 gives 99, and an error below 5,000 ns gives 0.
  const int64_t o = Clamp(e / ECAT_EL6688_OFFSET_DIVISOR, ECAT_EL6688_OFFSET_TERM_LIMIT);
  *offsetTerm = static_cast<int32_t>(o);
  *correction = static_cast<int32_t>(Clamp(2 * (o - drift), ECAT_EL6688_CORRECTION_LIMIT));
  return 1;
}

// Each time is cut to whole cycles before subtracting. For 5,000,300 and 2,000,900 with a
// 1,000,000 cycle that is 5 - 2 = 3 cycles, where the raw difference of 2,999,400 would hold only
// 2. An external clock that is behind wraps and comes out negative.
uint8_t EcatEL6688SystemTimeOffset(uint64_t external, uint64_t internal, uint64_t cycleNs, int64_t* offset) {
  if (cycleNs == 0) return 0;
  *offset = static_cast<int64_t>((external / cycleNs - internal / cycleNs) * cycleNs);
  return 1;
}

uint32_t EcatEL6688ExtSyncCreate(EcatMaster* master, EcatEL6688ExtSync** block) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  *block = nullptr;
  auto* b = static_cast<EcatEL6688ExtSync*>(EcatMalloc(sizeof(EcatEL6688ExtSync)));
  if (b == nullptr) return ECAT_E_NOMEMORY;
  // Zero also means no step, not configured and nothing pending, so auto-recovery does nothing
  // until a post-init finds terminals.
  memset(b, 0, sizeof *b);
  b->master = master;
  b->event = EcatSyncCreateEvent();
  if (b->event == nullptr) {
    EcatFree(b);
    return ECAT_E_NOMEMORY;
  }
  *block = b;
  return ECAT_S_NOERROR;
}

// No request may still be queued here, since its record, data and event go with the block.
void EcatEL6688ExtSyncDestroy(EcatEL6688ExtSync* b) {
  if (b == nullptr) return;
  EcatEL6688ExtSyncClean(b);
  EcatSyncDestroyEvent(b->event);
  EcatFree(b);
}

// Leaves configured and the step alone; callers that drop the list for good must reset those
// themselves.
void EcatEL6688ExtSyncClean(EcatEL6688ExtSync* b) {
  if (b == nullptr) return;
  EcatFree(b->terminals);
  b->terminals = nullptr;
  b->terminalCount = 0;
}

uint32_t EcatEL6688ExtSyncHookDCSyncPostInit(EcatEL6688ExtSync* b) {
  if (b == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatEL6688ExtSyncClean(b);
  // Cleared first, so both failure returns below leave the block unconfigured.
  Store(b->configured, uint8_t{0});
  Restart(b);
  EcatMaster* m = b->master;
  uint16_t count = 0;
  for (uint16_t i = 0; i < m->slaveCount; ++i)
    if (EcatEL6688IsTerminal(m->slaves[i]->vendorId, m->slaves[i]->productCode) != 0) ++count;
  if (count == 0) return ECAT_E_ENTRYEMPTY;
  b->terminals = static_cast<uint16_t*>(EcatMalloc(count * sizeof(uint16_t)));
  if (b->terminals == nullptr) return ECAT_E_NOMEMORY;
  for (uint16_t i = 0; i < m->slaveCount; ++i)
    if (EcatEL6688IsTerminal(m->slaves[i]->vendorId, m->slaves[i]->productCode) != 0)
      b->terminals[b->terminalCount++] = i;
  // Set last, once the list is complete.
  Store(b->configured, uint8_t{1});
  return ECAT_S_NOERROR;
}

uint32_t EcatEL6688ExtSyncHookDCSyncAutorecovery(EcatEL6688ExtSync* b) {
  if (b == nullptr) return ECAT_S_NOERROR;
  EcatEL6688Step step = static_cast<EcatEL6688Step>(b->step);
  // Only an idle machine is started here. A step under way continues, and an unconfigured idle
  // block stays at NONE.
  if (step == ECAT_EL6688_STEP_NONE && Load(b->configured) != 0) step = ECAT_EL6688_STEP_CHECK_CONFIG;
  b->step = static_cast<uint8_t>(RunStep(b, step));
  return ECAT_S_NOERROR;
}

uint32_t EcatEL6688ExtSyncHookMasterStart(EcatEL6688ExtSync* b) {
  if (b == nullptr || Load(b->configured) == 0) return ECAT_S_NOERROR;
  // The last stamps, the offset and a pending request survive, so the first answer after a start
  // is compared with the one before it.
  Restart(b);
  b->settle = 0;
  return ECAT_S_NOERROR;
}

uint32_t EcatEL6688ExtSyncHookMasterStop(EcatEL6688ExtSync* b) {
  if (b != nullptr && Load(b->configured) != 0) Restart(b);
  return ECAT_S_NOERROR;
}

void EcatEL6688ExtSyncHookMasterClean(EcatEL6688ExtSync* b) {
  if (b == nullptr) return;
  Restart(b);
  Store(b->configured, uint8_t{0});
  // The slaves are gone: their mailboxes confirmed whatever was queued.
  b->pending = 0;
}

uint32_t EcatEL6688ExtSyncHookDCSyncSlaveStateChange(EcatEL6688ExtSync* b, EcatSlave* slave, uint8_t state) {
  if (b == nullptr || slave == nullptr || Load(b->configured) == 0) return ECAT_S_NOERROR;
  // Only the terminal now being read matters, as its clocks and offset are the ones in use.
  if ((state & 0x0Fu) != ECAT_STATE_INIT || SlaveAt(b, b->current) != slave) return ECAT_S_NOERROR;
  EcatDCSyncReset(b->master->dc, ECAT_DC_RESET_EXTERNAL);
  b->settle = 0;
  return ECAT_S_NOERROR;
}

}  // extern "C"

// ---- This build's EL6688 hook table ----

namespace {

// The flag is cleared before the list is freed, so configured never stands for a list that is
// gone.
void Clean(EcatEL6688ExtSync* b) {
  EcatEL6688ExtSyncHookMasterClean(b);
  EcatEL6688ExtSyncClean(b);
}
uint32_t DiagnosticBits(EcatEL6688ExtSync* b) {
  if (b == nullptr || Load(b->configured) == 0) return 0;
  return EcatDCSyncGetExtSyncState(b->master->dc) != 0 ? ECAT_MASTER_DIAG_EXT_SYNC_IN_SYNC : 0u;
}
// Asking has side effects: the list is rebuilt and the machine restarted. No terminal and no
// memory both give 0.
uint32_t ExternalUnitUsable(EcatEL6688ExtSync* b) { return EcatEL6688ExtSyncHookDCSyncPostInit(b) == ECAT_S_NOERROR ? 1u : 0u; }

// Designated initialisers must follow the order in which the struct declares its members.
const EcatEl6688Hooks kEl6688Hooks = {.create = EcatEL6688ExtSyncCreate,
                                      .destroy = EcatEL6688ExtSyncDestroy,
                                      .masterStart = EcatEL6688ExtSyncHookMasterStart,
                                      .masterStop = EcatEL6688ExtSyncHookMasterStop,
                                      .clean = Clean,
                                      .diagnosticBits = DiagnosticBits,
                                      .externalUnitUsable = ExternalUnitUsable,
                                      .externalUnitStep = EcatEL6688ExtSyncHookDCSyncAutorecovery,
                                      .slaveStateChange = EcatEL6688ExtSyncHookDCSyncSlaveStateChange};

}  // namespace

extern "C" const EcatEl6688Hooks* EcatMasterEl6688HooksOfBuild(void) { return &kEl6688Hooks; }
