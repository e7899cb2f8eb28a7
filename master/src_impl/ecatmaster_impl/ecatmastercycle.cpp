/* One bus cycle of a master: the update calls, the assembled cycle, the
 * post-read and post-write steps, default values and process-data events
 * (this build's cyclic hook table), the watchdog, the cycle-start notifier,
 * the external control task and the gateways' cycle functions. */
#include <string.h>

#include "common/ecat_containers.h"
#include "modules/ecateh/src/ecateh/ecateh.h"
#include "modules/ecatextdriver/src/ecatextdriver/ecatextdriver.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecats2s.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatcyclicframes.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

constexpr uint8_t kFlagsBoth = ECAT_SEND_FLAGS_BOTH;
constexpr uint64_t kFirstPeriodNs = 1000000u;
constexpr uint64_t kMinMeasuredNs = 10000u;
constexpr uint64_t kMaxMeasuredNs = 100000000u;
constexpr uint32_t kNoneRan = ECAT_S_NOMOREITEMS;
constexpr uint64_t kTaskWaitStepNs = 10000u;
// How long a stop waits for a post-read step under way (an application task
// that overruns by far more than any cycle).
constexpr uint64_t kPostReadEndWaitNs = 2000000000u;

// The thread running an external control task, so that a removal from
// inside the task does not wait for itself.
// Initial-exec: no call into the dynamic loader on the cycle path.
[[gnu::tls_model("initial-exec")]] thread_local const EcatMaster* t_inTask = nullptr;
// The thread running a post-read step: a stop from inside it does not wait
// for itself.
[[gnu::tls_model("initial-exec")]] thread_local const EcatMaster* t_inPostRead = nullptr;

const EcatIniParams* ParamsOf(const EcatMaster* master) {
  if (master->params != nullptr) return master->params;
  return EcatGetINIParams();
}

void Raise(EcatMaster* master, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (master->object != nullptr) EcatEventHandlerCallSend(master->object, code, a1, a2, a3);
}

void SetDiagnostic(EcatMaster* master, uint32_t bits) {
  __atomic_fetch_or(&master->diagnosticBits, bits, __ATOMIC_ACQ_REL);
}

void ClearDiagnostic(EcatMaster* master, uint32_t bits) {
  __atomic_fetch_and(&master->diagnosticBits, ~bits, __ATOMIC_ACQ_REL);
}

uint32_t NowMs() {
  uint64_t now = 0;
  EcatTimerNsGetCurTimeStamp(&now);
  return static_cast<uint32_t>(now / 1000000u);
}

uint8_t Load(const uint8_t& field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }
void Store(uint8_t& field, uint8_t value) { __atomic_store_n(&field, value, __ATOMIC_RELEASE); }

// A driver without a link operation, or whose query fails, counts as linked.
bool Linked(const EcatMaster* master) {
  const tagEcatDriver* driver = __atomic_load_n(&master->driver, __ATOMIC_ACQUIRE);
  if (driver == nullptr) return false;
  if (driver->GetLinkState == nullptr) return true;
  uint8_t up = 1;
  if (driver->GetLinkState(driver->UserData, &up) != ECAT_S_NOERROR) return true;
  return up != 0;
}

bool CyclicCommand(const EcatCommand* command) { return command != nullptr && command->kind == ECAT_CMD_KIND_CYCLIC; }

// (mask AND current) OR value where the mask has bytes, else value.
void Masked(uint8_t* to, const uint8_t* value, uint32_t length, const uint8_t* mask, uint32_t maskLength) {
  for (uint32_t i = 0; i < length; ++i)
    to[i] = mask != nullptr && i < maskLength ? static_cast<uint8_t>((mask[i] & to[i]) | value[i]) : value[i];
}

// ---- Assembled cycle ----

// The frame's turn under its cycle-time factor A and shift B (counters C and
// D): sent every A + 1 cycles, shifted by B.
bool FrameDue(EcatFrame* frame) {
  const bool factored = (frame->flags & DESC_FRAME_CYCLE_TIME_FACTOR) != 0;
  const bool shifted = (frame->flags & DESC_FRAME_CYCLE_TIME_SHIFT_FACTOR) != 0;
  if (!factored && !shifted) return true;
  const uint16_t a = factored ? frame->cycleTimeFactor : 0;
  const uint16_t b = shifted ? frame->cycleTimeShiftFactor : 0;
  uint16_t& c = frame->cycleCounter;
  uint16_t& d = frame->shiftCounter;
  bool skip = false;
  if (c < a) {
    ++c;
    skip = d == 0;
  } else {
    c = d == 0 ? 0 : static_cast<uint16_t>(c + 1);
  }
  if (skip) return false;
  if (b > d) {
    ++d;
    return false;
  }
  d = 0;
  return true;
}

class CycleThread {
 public:
  CycleThread() { EcatProcessImageCycleThreadBegin(); }
  ~CycleThread() { EcatProcessImageCycleThreadEnd(); }
  CycleThread(const CycleThread&) = delete;
  CycleThread& operator=(const CycleThread&) = delete;
};

void PostRead(void* master, uint32_t result) {
  EcatMasterUpdateProcessDataPostReadCallback(static_cast<EcatMaster*>(master), result);
}
void PostWrite(void* master, uint32_t result) {
  EcatMasterUpdateProcessDataPostWriteCallback(static_cast<EcatMaster*>(master), result);
}

// Commands of one list past their error limit: defaults and error events.
bool ApplyLimits(EcatMaster* master, EcatCommand* const* commands, uint16_t count, uint8_t applyOutputs) {
  bool any = false;
  for (uint16_t i = 0; i < count; ++i) {
    EcatCommand* command = commands[i];
    if (command->cyclic.maxErrors >= __atomic_load_n(&master->cyclesSinceAnswer, __ATOMIC_ACQUIRE)) continue;
    any = true;
    if (EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, command, applyOutputs) != 0)
      EcatMasterSendPiStatusEventOnSendRecvError(master, &command, 1, 1);
  }
  return any;
}

// Step 8 of a cycle: the commands of the due frames into the read and write
// lists, sent as one exchange.
void AssembleCycle(EcatMaster* master, uint8_t flags) {
  const uint8_t state = __atomic_load_n(&master->state, __ATOMIC_ACQUIRE);
  if (!EcatMasterIsConfigured(master) || state <= ECAT_STATE_INIT || master->cycleReads == nullptr) return;
  const EcatDcHooks* dc = master->hooks->dc;
  const uint16_t capacity = master->cycleListCapacity;
  uint16_t reads = 0;
  uint16_t writes = 0;
  // The worker's scan changes the active slaves (the owners) under the
  // cyclic queue's lock.
  {
    EcatMasterLockScope queue(master->scheduler->cyclicQueue.lock, ECAT_LOCK_RANK_CYCLIC_QUEUE);
    for (uint16_t f = 0; f < master->frameCount; ++f) {
      EcatFrame* frame = master->frames[f];
      if (frame == nullptr || frame->container == nullptr || !FrameDue(frame)) continue;
      const EcatCommandContainer* container = frame->container;
      for (uint16_t i = 0; i < container->count; ++i) {
        EcatCommand* command = container->commands[i];
        if (!CyclicCommand(command)) continue;
        const bool owned = dc->isOwnedCmd(master->dc, command) != 0;
        const bool selected =
            owned || command == master->mailboxStateCommand || EcatMasterIsMailboxStateCommand(master, command) != 0 ||
            ((command->cyclic.stateMask & state) != 0 && EcatCyclicCommandOwnerOnline(master, command) != 0);
        if (!selected) continue;
        if (!owned && master->separateIoUpdate != 0 && EcatCyclicCommandIsOutputOnly(command) != 0) {
          if (writes < capacity) master->cycleWrites[writes++] = command;
        } else if (reads < capacity) {
          master->cycleReads[reads++] = command;
        }
      }
    }
  }
  const bool inputs = (flags & ECAT_SEND_FLAGS_INPUTS) != 0;
  const bool outputs = (flags & ECAT_SEND_FLAGS_OUTPUTS) != 0;
  const uint16_t readCount = inputs ? reads : 0;
  const uint16_t writeCount = outputs ? writes : 0;
  uint32_t code = ECAT_S_NOERROR;
  if (readCount != 0 || writeCount != 0) {
    code = EcatSendSchedulerSendFrameEx(master->scheduler, master->cycleReads, readCount,
                                        inputs ? &PostRead : nullptr, master, master->cycleWrites, writeCount,
                                        outputs ? &PostWrite : nullptr, master, ECAT_ADAPTER_DEFAULT,
                                        ECAT_PRIORITY_CYCLIC_READ);
  }
  // The post-read step on the receive thread resets it.
  uint16_t since = __atomic_load_n(&master->cyclesSinceAnswer, __ATOMIC_ACQUIRE);
  while (since < UINT16_MAX && !__atomic_compare_exchange_n(&master->cyclesSinceAnswer, &since,
                                                            static_cast<uint16_t>(since + 1), false,
                                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  bool error = ECAT_FAILED(code);
  if (inputs && ApplyLimits(master, master->cycleReads, reads, 0)) error = true;
  if (outputs && ApplyLimits(master, master->cycleWrites, writes, 1)) error = true;
  if (error) SetDiagnostic(master, ECAT_MASTER_DIAG_CYCLIC_ERROR);
}

// Step 5: outputs of the previous cycle that did not go out.
void OutputsWarning(EcatMaster* master) {
  const bool watched = __atomic_load_n(&master->slaveCopyCount, __ATOMIC_RELAXED) > 0 && master->separateIoUpdate != 0 &&
                       __atomic_load_n(&master->state, __ATOMIC_ACQUIRE) == ECAT_STATE_OP;
  const bool sent = Load(master->outputsSent) != 0;
  const bool on = master->outputsNotSentWarning != 0;
  if (watched && !sent && !on) {
    master->outputsNotSentWarning = 1;
    SetDiagnostic(master, ECAT_MASTER_DIAG_OUTPUTS_NOT_SENT);
    Raise(master, ECAT_EVENT_OUTPUTS_NOT_SENT, 0, 0, 0);
  } else if (on && (!watched || sent)) {
    master->outputsNotSentWarning = 0;
    ClearDiagnostic(master, ECAT_MASTER_DIAG_OUTPUTS_NOT_SENT);
    Raise(master, ECAT_EVENT_OUTPUTS_SENT, 0, 0, 0);
  }
}

// Step 4: the send period of this cycle; without an own cycle time it is
// measured between the first two updates and kept.
uint64_t SendPeriod(EcatMaster* master) {
  const uint64_t own = __atomic_load_n(&master->cycleTimeNs, __ATOMIC_RELAXED);
  if (own != 0) return own;
  uint64_t now = 0;
  EcatTimerNsGetCurTimeStamp(&now);
  if (master->lastUpdateNs == 0) {
    master->lastUpdateNs = now != 0 ? now : 1;
    return kFirstPeriodNs;
  }
  uint64_t measured = now - master->lastUpdateNs;
  if (measured < kMinMeasuredNs) measured = kMinMeasuredNs;
  if (measured > kMaxMeasuredNs) measured = kMaxMeasuredNs;
  __atomic_store_n(&master->cycleTimeNs, measured, __ATOMIC_RELAXED);
  return measured;
}

// Step 6: the prepared frames follow the master state.
void PrepareForState(EcatMaster* master) {
  const uint8_t state = __atomic_load_n(&master->state, __ATOMIC_ACQUIRE);
  // The state machine resets the prepared-for state from the worker thread.
  if (state == Load(master->preparedState)) return;
  EcatSendScheduler* s = master->scheduler;
  {
    EcatMasterLockScope cyclic(s->cyclicQueue.lock, ECAT_LOCK_RANK_CYCLIC_QUEUE);
    EcatSendSchedulerPrepareCyclicFramesForSending(s, &PostRead, master, &PostWrite, master);
    if (s->previousPreparedCount == 0 && s->preparedCount > 0) {
      EcatProcessImage* image = master->processImage;
      EcatMasterLockScope pi(image->lock, ECAT_LOCK_RANK_PROCESS_IMAGE);
      image->firstReadDone = 0;
    }
  }
  Store(master->preparedState, state);
}

// ---- Cyclic hook table: what lost and wrong answers do ----

void FramesLost(EcatMaster* master, EcatCommand* const* commands, uint16_t count, uint32_t) {
  SetDiagnostic(master, ECAT_MASTER_DIAG_CYCLIC_ERROR);
  for (uint16_t i = 0; i < count; ++i) {
    EcatCommand* command = commands[i];
    if (EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, command, 1) != 0)
      EcatMasterSendPiStatusEventOnSendRecvError(master, &command, 1, 1);
  }
}

void CommandError(EcatMaster* master, EcatCommand* command, uint32_t) {
  SetDiagnostic(master, ECAT_MASTER_DIAG_CYCLIC_ERROR);
  if (EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, command, 1) != 0)
    EcatMasterSendPiStatusEventOnSendRecvError(master, &command, 1, 1);
}

void CommandRecovered(EcatMaster* master, EcatCommand* command) {
  __atomic_store_n(&command->lostCount, static_cast<uint16_t>(0), __ATOMIC_RELAXED);
  EcatMasterSendPiStatusEventOnSendRecvError(master, &command, 1, 0);
}

const EcatCyclicHooks kCyclicHooks = {
    .framesLost = FramesLost, .commandError = CommandError, .commandRecovered = CommandRecovered};

}  // namespace

extern "C" {

// This build's cyclic update (replaces the null table).
const EcatCyclicHooks* EcatMasterCyclicHooksOfBuild(void) { return &kCyclicHooks; }

// ---- Updates ----

uint32_t EcatMasterUpdateProcessData(EcatMaster* master) {
  if (master == nullptr) return 0;
  EcatMasterLockScope cycle(master->lock, ECAT_LOCK_RANK_MASTER);
  Raise(master, ECAT_EVENT_UPDATE_BEGIN, kFlagsBoth, 0, 0);
  const uint32_t result = EcatMasterUpdateProcessDataEx(master, kFlagsBoth);
  Raise(master, ECAT_EVENT_UPDATE_END, kFlagsBoth, 0, 0);
  return result;
}

uint32_t EcatMasterUpdate(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  return EcatMasterUpdateProcessData(master) == 0 ? ECAT_E_UPDATENOLINK : ECAT_S_NOERROR;
}

uint32_t EcatMasterUpdateSeparate(EcatMaster* master, uint8_t inputs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  const uint8_t flags = inputs != 0 ? ECAT_SEND_FLAGS_INPUTS : ECAT_SEND_FLAGS_OUTPUTS;
  uint32_t result = 0;
  {
    EcatMasterLockScope cycle(master->lock, ECAT_LOCK_RANK_MASTER);
    // The application writes its outputs right before: that counts as the
    // watchdog's output access.
    if (inputs == 0 && master->cycleTimeUs == 0 && master->watchdogEnabled != 0)
      __atomic_store_n(&master->watchdogDeadlineMs, NowMs() + master->watchdogTimeoutMs, __ATOMIC_RELEASE);
    Raise(master, ECAT_EVENT_UPDATE_BEGIN, flags, 0, 0);
    result = EcatMasterUpdateProcessDataEx(master, flags);
    Raise(master, ECAT_EVENT_UPDATE_END, flags, 0, 0);
  }
  return result == 0 ? ECAT_E_UPDATESEPARATENOLINK : ECAT_S_NOERROR;
}

uint32_t EcatMasterUpdateProcessDataEx(EcatMaster* master, uint8_t flags) {
  if (master == nullptr) return 0;
  // The cycle's thread never waits for the receive image's other users.
  CycleThread marked;
  if (Load(master->exitFlag) != 0) {
    EcatMasterSnapshotCancel(master);
    return 1;
  }
  if (!EcatMasterIsConnected(master) || !Linked(master)) {
    EcatMasterSnapshotCancel(master);
    return 0;
  }
  EcatSendScheduler* s = master->scheduler;
  EcatMasterCheckWatchdogTimeout(master);
  if ((flags & ECAT_SEND_FLAGS_INPUTS) != 0) {
    __atomic_add_fetch(&master->cycleCounter, 1u, __ATOMIC_ACQ_REL);
    master->cycleStartNs = EcatGetSystemTimeNs();
    EcatMasterCycleStartNotifierNotify(master);
    EcatSendSchedulerStartSendPeriod(s, 0, SendPeriod(master));
  }
  OutputsWarning(master);
  PrepareForState(master);
  if (s->preparedReady != 0) {
    if (ECAT_FAILED(EcatSendSchedulerSendPreparedFrames(s, flags)))
      SetDiagnostic(master, ECAT_MASTER_DIAG_CYCLIC_ERROR);
  } else {
    AssembleCycle(master, flags);
  }
  EcatMasterSnapshotServe(master);
  EcatSendSchedulerSendDelayedFrames(s, 1);
  return 1;
}

void EcatMasterUpdateProcessDataPostReadCallback(EcatMaster* master, uint32_t result) {
  if (master == nullptr) return;
  if (result != ECAT_E_FRAMERECVTIMEOUT) __atomic_store_n(&master->cyclesSinceAnswer, uint16_t{0}, __ATOMIC_RELEASE);
  // The step runs where the cycle's last answer arrives: the receive thread
  // may still be in one cycle's step (its task overran the cycle) when the
  // RT thread completes the next. That one is left out rather than run the
  // application's task twice at once over the same images.
  // The receive thread outlives a stop: an answer arriving after it runs no
  // step, whose lists a load may be freeing. The step marks itself running,
  // then looks for the stop's mark; the stop marks, then looks for a running
  // step (both sequentially consistent): one of the two sees the other.
  if (__atomic_exchange_n(&master->postReadRunning, uint8_t{1}, __ATOMIC_SEQ_CST) != 0) return;
  // The step reads the receive image: it holds it against answers and
  // defaults stored meanwhile. On the cycle's thread (a lost answer completed
  // the exchange) a store under way keeps it: that answer's own step follows.
  EcatProcessImage* image = master->processImage;
  const bool stopped = __atomic_load_n(&master->postReadStopped, __ATOMIC_SEQ_CST) != 0;
  const int claim = !stopped && image != nullptr ? EcatProcessImageClaimBus(image) : 0;
  // Its writers of the send image (task, gateways, slave-to-slave copy,
  // forced outputs) work with the outputs lent: a cycle filling its frames
  // meanwhile (the task overran) sends the image from before them, never half
  // their writes. Not lent (the cycle's takes did not end in time): the
  // writers are left for a later cycle, as without the claim.
  const int lent = claim != 0 ? EcatProcessImageLendOutputs(image) : 0;
  if (((claim != 0 && lent != 0) || image == nullptr) &&
      __atomic_load_n(&master->postReadStopped, __ATOMIC_SEQ_CST) == 0) {
    const EcatMaster* outer = t_inPostRead;
    t_inPostRead = master;
    EcatMasterCallExtCtrlTaskFunc(master);
    // A stop from inside the task ended the gateways.
    if (__atomic_load_n(&master->postReadStopped, __ATOMIC_SEQ_CST) == 0) {
      EcatMasterCallExtGatewayFunc(master);
      EcatS2SMapInputsToOutputs(master);
      EcatProcessImageUpdateWithForcedOutputs(master);
      Store(master->outputsSent, 0);
    }
    t_inPostRead = outer;
  }
  EcatProcessImageReturnOutputs(image, lent);
  EcatProcessImageReleaseBus(image, claim);
  __atomic_store_n(&master->postReadRunning, uint8_t{0}, __ATOMIC_RELEASE);
}

void EcatMasterEndPostRead(EcatMaster* master) {
  if (master == nullptr) return;
  __atomic_store_n(&master->postReadStopped, uint8_t{1}, __ATOMIC_SEQ_CST);
  if (t_inPostRead == master) return;
  uint64_t start = 0;
  EcatTimerNsGetCurTimeStamp(&start);
  uint64_t now = start;
  while (__atomic_load_n(&master->postReadRunning, __ATOMIC_SEQ_CST) != 0 && now - start < kPostReadEndWaitNs) {
    EcatTimerNsSleep(kTaskWaitStepNs);
    EcatTimerNsGetCurTimeStamp(&now);
  }
}

void EcatMasterResumePostRead(EcatMaster* master) {
  if (master != nullptr) __atomic_store_n(&master->postReadStopped, uint8_t{0}, __ATOMIC_RELEASE);
}

void EcatMasterUpdateProcessDataPostWriteCallback(EcatMaster* master, uint32_t result) {
  if (master != nullptr && !ECAT_FAILED(result)) Store(master->outputsSent, 1);
}

// ---- Default values and events ----

uint32_t EcatMasterUpdateCyclicCmdInputsByDefaultValues(EcatMaster* master, EcatCommand* command,
                                                        uint8_t applyOutputs) {
  if (master == nullptr || !CyclicCommand(command)) return 0;
  const EcatCommandCyclicPart& c = command->cyclic;
  const uint16_t limit = c.maxErrors;
  const uint16_t lost = __atomic_load_n(&command->lostCount, __ATOMIC_RELAXED);
  const uint16_t wkcErrors = __atomic_load_n(&command->wkcErrorCount, __ATOMIC_RELAXED);
  if (lost < limit && (wkcErrors < limit || wkcErrors < 3)) {
    __atomic_store_n(&command->lostCount, static_cast<uint16_t>(lost + 1u), __ATOMIC_RELAXED);
    return 0;
  }
  EcatProcessImage* image = master->processImage;
  const bool inputs = c.inputDefault != nullptr && (c.flags & DESC_CMD_INPUT_OFFS) != 0;
  if (inputs) {
    if (image != nullptr && image->receiveInputs != nullptr && c.inputOffs <= image->inputSize &&
        c.inputDefaultLength <= image->inputSize - c.inputOffs) {
      // One user of the receive image at a time, and no wait for it: a
      // post-read step under way (a late answer's) keeps the image, and the
      // defaults go in with the next cycle's loss or worker pass (the count
      // stays at the limit) unless an answer comes first.
      const int claim = EcatProcessImageTryClaimBus(image);
      if (claim != 0) {
        EcatProcessImageBeginStore(image);
        Masked(image->receiveInputs + c.inputOffs, c.inputDefault, c.inputDefaultLength, c.inputDefaultMask,
               c.inputDefaultMaskLength);
        EcatProcessImageEndStore(image);
        EcatProcessImageReleaseBus(image, claim);
        SetDiagnostic(master, ECAT_MASTER_DIAG_DEFAULTS);
      }
    }
  }
  const bool allowed = ParamsOf(master) != nullptr && ParamsOf(master)->defaultOutputsAfterBusErrors != 0;
  if (!inputs && (c.flags & DESC_CMD_OUTPUT_OFFS) != 0 && !allowed) {
    SetDiagnostic(master, ECAT_MASTER_DIAG_NO_DEFAULT_OUTPUTS);
    return 1;
  }
  if (applyOutputs == 0 || c.outputDefault == nullptr || !allowed || (c.flags & DESC_CMD_OUTPUT_OFFS) == 0) return 1;
  if (image != nullptr && image->sendOutputs != nullptr && c.outputOffs <= image->outputSize &&
      c.outputDefaultLength <= image->outputSize - c.outputOffs) {
    uint8_t* at = image->sendOutputs + c.outputOffs;
    Masked(at, c.outputDefault, c.outputDefaultLength, c.outputDefaultMask, c.outputDefaultMaskLength);
    // A consistent take publishes the application's image over the send
    // side each cycle: the defaults go there too, until the application
    // writes again.
    if (image->outputs != nullptr) {
      EcatMasterLockScope pi(image->lock, ECAT_LOCK_RANK_PROCESS_IMAGE);
      memcpy(image->outputs + c.outputOffs, at, c.outputDefaultLength);
    }
    // The frame last built from this command goes out again with them too.
    if (command->dataPosition != nullptr) {
      const uint32_t length = c.outputDefaultLength < c.dataLength ? c.outputDefaultLength : c.dataLength;
      memcpy(command->dataPosition, at, length);
    }
    SetDiagnostic(master, ECAT_MASTER_DIAG_DEFAULTS);
  }
  return 1;
}

void EcatMasterSetDefaultInputProcessData(EcatMaster* master, EcatCommand* const* commands, uint16_t count,
                                          uint8_t flag) {
  if (master == nullptr || commands == nullptr) return;
  for (uint16_t i = 0; i < count; ++i) {
    if (!CyclicCommand(commands[i])) continue;
    if (flag != 0) {
      EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, commands[i], 1);
    } else {
      __atomic_store_n(&commands[i]->lostCount, static_cast<uint16_t>(0), __ATOMIC_RELAXED);
    }
  }
}

void EcatMasterSendPiStatusEventOnSendRecvError(EcatMaster* master, EcatCommand* const* commands, uint16_t count,
                                                uint8_t flag) {
  if (master == nullptr || commands == nullptr) return;
  for (uint16_t i = 0; i < count; ++i) {
    EcatCommand* command = commands[i];
    // Set by the RT thread, cleared by the receive thread: atomic.
    const uint16_t newFlag = flag != 0 ? 1u : 0u;
    if (!CyclicCommand(command)) continue;
    if (__atomic_exchange_n(&command->pdErrorFlag, newFlag, __ATOMIC_RELAXED) == newFlag) continue;
    const uint16_t frame = command->frameIndex;
    const uint32_t section =
        frame < master->frameCount && master->frames[frame] != nullptr ? master->frames[frame]->cyclicSection : 0u;
    Raise(master, flag != 0 ? ECAT_EVENT_PD_ERROR : ECAT_EVENT_PD_RECOVERED, section, frame, command->position);
  }
}

// ---- Watchdog ----

uint32_t EcatMasterEnableWatchdog(EcatMaster* master, uint8_t enable, uint32_t timeoutMs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  Store(master->watchdogEnabled, enable != 0 ? 1 : 0);
  __atomic_store_n(&master->watchdogTimeoutMs, timeoutMs, __ATOMIC_RELEASE);
  Store(master->watchdogExpired, 0);
  ClearDiagnostic(master, ECAT_MASTER_DIAG_WATCHDOG);
  if (enable != 0) __atomic_store_n(&master->watchdogDeadlineMs, NowMs() + timeoutMs, __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterResetWatchdogTimeout(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (Load(master->watchdogEnabled) == 0) return ECAT_S_NOERROR;
  if (Load(master->watchdogExpired) != 0) {
    const EcatIniParams* params = ParamsOf(master);
    if (params != nullptr && params->watchdogResetRequired != 0) return ECAT_S_NOERROR;
    // One clearing writer raises the event.
    uint8_t expected = 1;
    if (__atomic_compare_exchange_n(&master->watchdogExpired, &expected, uint8_t{0}, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      ClearDiagnostic(master, ECAT_MASTER_DIAG_WATCHDOG);
      Raise(master, ECAT_EVENT_WATCHDOG_CLEARED, 0, 0, 0);
    }
  }
  const uint32_t timeout = __atomic_load_n(&master->watchdogTimeoutMs, __ATOMIC_ACQUIRE);
  __atomic_store_n(&master->watchdogDeadlineMs, NowMs() + timeout, __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterCheckWatchdogTimeout(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (Load(master->watchdogEnabled) == 0 || Load(master->watchdogExpired) != 0) return ECAT_S_NOERROR;
  const uint32_t deadline = __atomic_load_n(&master->watchdogDeadlineMs, __ATOMIC_ACQUIRE);
  if (static_cast<int32_t>(NowMs() - deadline) <= 0) return ECAT_S_NOERROR;
  uint8_t expected = 0;
  if (__atomic_compare_exchange_n(&master->watchdogExpired, &expected, uint8_t{1}, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    SetDiagnostic(master, ECAT_MASTER_DIAG_WATCHDOG);
    Raise(master, ECAT_EVENT_WATCHDOG_EXPIRED, 0, 0, 0);
  }
  return ECAT_S_NOERROR;
}

// ---- Cycle-start notifier ----

uint32_t EcatMasterCycleStartNotifierAdd(EcatMaster* master, uint32_t (*callback)(void* user), void* user,
                                         uint16_t priority) {
  if (master == nullptr || master->cycleStartNotifier == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatNotifierAdd(master->cycleStartNotifier, callback, user, priority);
}

uint32_t EcatMasterCycleStartNotifierRemove(EcatMaster* master, uint32_t (*callback)(void* user), void* user) {
  if (master == nullptr || master->cycleStartNotifier == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatNotifierRemove(master->cycleStartNotifier, callback, user);
}

uint32_t EcatMasterCycleStartNotifierNotify(EcatMaster* master) {
  if (master == nullptr || master->cycleStartNotifier == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatNotifierNotify(master->cycleStartNotifier);
}

// ---- External control task and gateways ----

uint32_t EcatMasterSetExtCtrlTask(EcatMaster* master, EcatMasterExtCtrlTaskFn task, void* user) {
  if (master == nullptr || master->scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  {
    EcatMasterLockScope cyclic(master->scheduler->cyclicQueue.lock, ECAT_LOCK_RANK_CYCLIC_QUEUE);
    master->extCtrlTask = task;
    master->extCtrlTaskUser = user;
  }
  // The old task's code may go away once this returns, so a caller outside
  // the task waits for every call in progress. From inside the task there is
  // no wait: its caller is itself a call still running that code, and two
  // calls (receive and RT thread) removing the task at once would each wait
  // for the other.
  if (t_inTask == master) return ECAT_S_NOERROR;
  while (__atomic_load_n(&master->extCtrlTaskCalls, __ATOMIC_ACQUIRE) > 0) EcatTimerNsSleep(kTaskWaitStepNs);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterCallExtCtrlTaskFunc(EcatMaster* master) {
  if (master == nullptr || master->scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMasterExtCtrlTaskFn task = nullptr;
  void* user = nullptr;
  {
    // Function and user value as one pair, and the call counted before the
    // lock is left, so that a removal waits for it.
    EcatMasterLockScope cyclic(master->scheduler->cyclicQueue.lock, ECAT_LOCK_RANK_CYCLIC_QUEUE);
    task = master->extCtrlTask;
    user = master->extCtrlTaskUser;
    if (task != nullptr) __atomic_add_fetch(&master->extCtrlTaskCalls, 1u, __ATOMIC_ACQ_REL);
  }
  if (task == nullptr) return ECAT_E_INVALIDPOINTER;
  const EcatProcessImage* image = master->processImage;
  const EcatMaster* outer = t_inTask;
  t_inTask = master;
  const uint32_t result = task(user, image->receiveInputs, image->sendOutputs);
  t_inTask = outer;
  __atomic_sub_fetch(&master->extCtrlTaskCalls, 1u, __ATOMIC_ACQ_REL);
  return result;
}

uint32_t EcatMasterCallExtGatewayFunc(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t result = kNoneRan;
  const uint32_t cycle = __atomic_load_n(&master->cycleCounter, __ATOMIC_ACQUIRE);
  const uint32_t count = master->extSlaveCount < master->slaveCount ? master->extSlaveCount : master->slaveCount;
  for (uint32_t i = 0; master->extSlaves != nullptr && i < count; ++i) {
    EcatExtSlave& slave = master->extSlaves[i];
    auto* gateway = static_cast<EcatExternalGateway*>(slave.gateway);
    if (gateway == nullptr || slave.running == 0 || gateway->cycle == nullptr) continue;
    const uint8_t state = __atomic_load_n(&master->slaves[i]->alState, __ATOMIC_ACQUIRE) & ECAT_SLAVE_STATUS_STATE_MASK;
    if (state <= ECAT_STATE_PREOP) continue;
    if (gateway->cycleCalled != 0 && gateway->cycleStamp == cycle) continue;
    gateway->cycleCalled = 1;
    gateway->cycleStamp = cycle;
    result = gateway->cycle(master->object, master->slaveCount, i);
  }
  return result;
}

}  // extern "C"
