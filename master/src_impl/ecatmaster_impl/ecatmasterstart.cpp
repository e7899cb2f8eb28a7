/* Start and stop of cyclic operation, the period checks, the three threads
 * and the mailbox thread's work. */
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"

#include <string.h>

#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "modules/ecatextdriver/src/ecatextdriver/ecatextdriver.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "modules/ecatmasterthreads/src/ecatmasterthreads/ecatmasterthreads.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

constexpr uint32_t kAcyclicRecvTimeout = 4;
constexpr uint32_t kCyclicRecvTimeout = 2;
constexpr uint64_t kStopWaitWithoutCycleNs = 1000000u;
constexpr uint64_t kNsPerUs = 1000u;

// The master's own parameters take precedence over the provider's global set. The result can still
// be null, so CreateRequests tests it before reading a value.
const EcatIniParams* ParamsOf(const EcatMaster* master) {
  if (master->params != nullptr) return master->params;
  return EcatGetINIParams();
}

// The acquire load pairs with the release stores in start and stop: a thread that sees the new
// flag also sees what was written before it.
uint8_t ExitFlag(const EcatMaster* master) { return __atomic_load_n(&master->exitFlag, __ATOMIC_ACQUIRE); }

// Counts as down without a driver, or when a successful query reports 0. A driver without the
// query function, or a query that fails, counts as up, so a missing answer does not stop the
// mailbox exchange.
bool Linked(const EcatMaster* master) {
  const tagEcatDriver* driver = __atomic_load_n(&master->driver, __ATOMIC_ACQUIRE);
  if (driver == nullptr) return false;
  if (driver->GetLinkState == nullptr) return true;
  uint8_t up = 1;
  return driver->GetLinkState(driver->UserData, &up) != ECAT_S_NOERROR || up != 0;
}

// ---- Thread bodies ----

void RtCycle(void* master) { EcatMasterUpdateProcessData(static_cast<EcatMaster*>(master)); }
void MailboxCycle(void* master) { EcatMasterProcessMailboxTasks(static_cast<EcatMaster*>(master)); }
void WorkerCycle(void* user) {
  auto* master = static_cast<EcatMaster*>(user);
  master->hooks->runtime->workerTasks(master);
}
int32_t ExitTest(void* master) { return ExitFlag(static_cast<EcatMaster*>(master)); }
// Unlike ExitTest this test has a side effect: once the exit flag is set, it also runs the final
// mailbox time-outs on the calling thread.
int32_t MailboxExitTest(void* master) { return EcatMasterIsExitMailboxThread(static_cast<EcatMaster*>(master)); }

struct ThreadParams {
  uint16_t priority = 0;
  uint32_t stack = 0;
  uint32_t affinity = 0;
};

// Priority, stack and affinity of a thread kind (worker 0, mailbox 1, RT 2)
// from the master-threads module.
bool QueryParams(EcatMaster* master, uint32_t kind, ThreadParams* params) {
  if (master->object == nullptr) return false;
  // The three calls are chained, so the first failure ends the query and may leave params partly
  // filled. The values count only when the result is true.
  return EcatObjectServiceCall<EcatThreadPriorityFn>(master->object, ECAT_MASTERTHREADS_ONGETTHREADPRIORITY, kind,
                                                     &params->priority) == ECAT_S_NOERROR &&
         EcatObjectServiceCall<EcatThreadValueFn>(master->object, ECAT_MASTERTHREADS_ONGETTHREADSTACKSIZE, kind,
                                                  &params->stack) == ECAT_S_NOERROR &&
         EcatObjectServiceCall<EcatThreadValueFn>(master->object, ECAT_MASTERTHREADS_ONGETTHREADAFFINITY, kind,
                                                  &params->affinity) == ECAT_S_NOERROR;
}

// A thread's schedule started again from the clock after a stall (the OS
// layer counts it in the thread record): a warning in the trace ring.
void Reanchored(void* user, uint64_t skipped) {
  auto* master = static_cast<EcatMaster*>(user);
  // The format wants unsigned long long, which need not be the type behind uint64_t on every
  // platform, hence the cast of the count.
  EcatErrorSetError(&master->trace, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTERTHREAD, ECAT_TRACE_NO_CLASS,
                    "Thread schedule re-anchored to the clock, %llu cycles skipped.",
                    static_cast<unsigned long long>(skipped));
}

// One thread: parameters of the module's kind, the record's kind (the
// opposite numbering) as priority class and kind.
bool CreateThread(EcatMaster* master, EcatMasterThread* thread, uint32_t moduleKind, uint16_t recordKind,
                  uint32_t periodUs, EcatThreadCycleFn cycle, EcatThreadStopFn stop) {
  ThreadParams params;
  // Queried before the record is touched, so a failure here leaves the thread record as it was.
  if (!QueryParams(master, moduleKind, &params)) return false;
  EcatMasterThreadSetParams(thread, recordKind, recordKind, periodUs);
  // Start has already turned a period of 0 into the default by now, so the record normally
  // receives a usable value.
  thread->recoveryTimeout = __atomic_load_n(&master->autoRecoveryPeriodMs, __ATOMIC_ACQUIRE);
  // Set before the thread is created, so the callback is in place from its first cycle.
  thread->reanchored = &Reanchored;
  return EcatMasterThreadCreate(cycle, stop, master, thread, params.priority, params.stack, params.affinity) != 0;
}

// An application-driven run has no RT thread, only the started mark, so that mark has to count
// here as well. Otherwise stop would treat such a master as idle unless another thread existed.
bool AnyThread(const EcatMaster* master) {
  return EcatMasterThreadIsStarted(&master->rtThread) != 0 || master->rtThread.os != nullptr ||
         master->mailboxThread.os != nullptr || master->workerThread.os != nullptr;
}

// Ends every thread of the master (exit flag set by the caller): RT (or its
// running mark), mailbox, worker.
void EndThreads(EcatMaster* master) {
  // The failure path of start also comes here, with records whose thread was never created, so the
  // destroy call has to accept those too.
  EcatMasterThreadDestroy(&master->rtThread);
  EcatMasterThreadDestroy(&master->mailboxThread);
  EcatMasterThreadDestroy(&master->workerThread);
}

// The client request table: completed and freed after the threads ended.
void ReleaseRequests(EcatMaster* master) {
  EcatMasterLockScope requests(master->requestsLock, ECAT_LOCK_RANK_MB_REQUESTS);
  // A null table means nothing to release, which makes a second stop, or a stop without any start,
  // a no-op here.
  if (master->requests == nullptr) return;
  // The hook runs while the table still exists because it works on the requests through the
  // master. Freeing first would leave it a dangling pointer.
  master->hooks->requests->release(master);
  EcatFreeEx(master->requests);
  master->requests = nullptr;
  master->requestCount = 0;
}

uint32_t CreateRequests(EcatMaster* master) {
  EcatMasterLockScope requests(master->requestsLock, ECAT_LOCK_RANK_MB_REQUESTS);
  // A start that failed after this step leaves its table behind. The next start reuses it instead
  // of leaking it.
  if (master->requests != nullptr) return ECAT_S_NOERROR;
  const EcatIniParams* params = ParamsOf(master);
  const uint32_t capacity = params != nullptr ? params->maxActiveRequests : 0u;
  // A capacity of 0 still allocates one pointer, so a non-null table reliably means that it was
  // created.
  const size_t size = sizeof(EcatMailboxRequest*) * (capacity > 0 ? capacity : 1u);
  auto** table = static_cast<EcatMailboxRequest**>(EcatMallocEx(size));
  if (table == nullptr) return ECAT_E_NOMEMORY;
  memset(table, 0, size);
  // Stored before the create hook runs, since the hook receives just the master and the capacity
  // and can reach the table no other way.
  master->requests = table;
  master->requestCount = 0;
  if (ECAT_FAILED(master->hooks->requests->create(master, capacity))) {
    EcatFreeEx(master->requests);
    // Back to null, or the next start would take the early return above with a table whose hook
    // had failed.
    master->requests = nullptr;
    return ECAT_E_NOMEMORY;
  }
  return ECAT_S_NOERROR;
}

// The assembled cycle's lists, one entry per cyclic command.
uint32_t CycleLists(EcatMaster* master) {
  uint32_t total = 0;
  // Sums the commands of all frames; an empty frame slot or a frame without a container adds
  // nothing. Frames of 3 and 5 commands give lists of 8 entries.
  for (uint16_t f = 0; f < master->frameCount; ++f)
    if (master->frames[f] != nullptr && master->frames[f]->container != nullptr)
      total += master->frames[f]->container->count;
  // The capacity is kept in 16 bits: a total of 65,536 would be stored as 0.
  if (total > UINT16_MAX) return ECAT_E_INVALIDARG;
  // Lists grow but do not shrink. The null test matters on a first call with no commands, where 0
  // <= 0 alone would skip the allocation.
  if (total <= master->cycleListCapacity && master->cycleReads != nullptr) return ECAT_S_NOERROR;
  const size_t size = sizeof(EcatCommand*) * (total > 0 ? total : 1u);
  auto** reads = static_cast<EcatCommand**>(EcatMallocEx(size));
  auto** writes = static_cast<EcatCommand**>(EcatMallocEx(size));
  // Both new lists must exist before the old ones are given up, so a failed allocation leaves the
  // previous pair and its capacity valid.
  if (reads == nullptr || writes == nullptr) {
    EcatFreeEx(reads);
    EcatFreeEx(writes);
    return ECAT_E_NOMEMORY;
  }
  EcatFreeEx(master->cycleReads);
  EcatFreeEx(master->cycleWrites);
  master->cycleReads = reads;
  master->cycleWrites = writes;
  master->cycleListCapacity = static_cast<uint16_t>(total);
  return ECAT_S_NOERROR;
}

void SetReceiveTimeouts(EcatSendScheduler* s) {
  EcatSendSchedulerSendQueueSetRecvTimeout(&s->acyclicQueue, kAcyclicRecvTimeout);
  EcatSendSchedulerSendQueueSetRecvTimeout(&s->cyclicQueue, kCyclicRecvTimeout);
}

// Stop step 2 (and 6): the started gateways ended, then all released.
void EndGateways(EcatMaster* master) {
  if (master->externalGateways != 0 && master->object != nullptr) {
    for (uint32_t i = 0; master->extSlaves != nullptr && i < master->extSlaveCount; ++i) {
      EcatExtSlave& slave = master->extSlaves[i];
      // Slots without a gateway or not running are passed over, and the mark is cleared only after
      // a successful stop.
      if (slave.gateway == nullptr || slave.running == 0) continue;
      if (EcatMasterStopExternalGateway(master, i) == ECAT_S_NOERROR)
        slave.running = 0;
    }
  }
  EcatExternalGatewayFree(master);
  // Back to 0 so that the next start initialises the external drivers again; it skips them while
  // this is set.
  master->externalGateways = 0;
}

// With a mailbox of slave i: f(slave) under the slave's lock.
template <class F>
void EachMailbox(EcatMaster* master, F&& f) {
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatSlave* slave = master->slaves[i];
    if (slave == nullptr || slave->mailbox == nullptr) continue;
    // Locked anew for each slave rather than around the whole loop, so other users of the lock can
    // get in between two mailboxes.
    EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    f(slave);
  }
}

// Step 1 of the exchange: mailbox-state bits read from the receive image set
// the read events of their slaves.
void MailboxStateEvents(EcatMaster* master) {
  if ((master->configFlags & ECAT_MASTER_CFG_MBXSTATES_BY_PI) == 0) return;
  const uint32_t count = master->mailboxStateCount;
  // Rounds up to whole bytes: 8 bits need 1 byte, 9 bits need (9 + 7) / 8 = 2.
  const uint32_t bytes = (count + 7u) / 8u;
  if (count == 0 || bytes > UINT16_MAX) return;
  // Allocated on first use and kept for later passes. If memory is short, this pass raises no
  // events and the next one tries again.
  if (master->mailboxStateBits == nullptr) {
    master->mailboxStateBits = static_cast<uint8_t*>(EcatMallocEx(bytes));
    if (master->mailboxStateBits == nullptr) return;
  }
  if (EcatProcessImageGetInputs(master->processImage, master->mailboxStateInputOffset, master->mailboxStateBits,
                                bytes, 1) == 0)
    return;
  constexpr uint32_t kBoth = ECAT_MASTER_CFG_MBXSTATES_START | ECAT_MASTER_CFG_MBXSTATES_COUNT;
  // Both options are needed to map bits to slaves. With one missing, the bits are still copied
  // from the image but raise no event.
  if ((master->configFlags & kBoth) != kBoth || master->mailboxStateSlaves == nullptr) return;
  for (uint32_t bit = 0; bit < count; ++bit) {
    // Bits count from the lowest of each byte: bit 10 is tested in byte 1 with mask 1 << 2 = 4.
    if ((master->mailboxStateBits[bit / 8u] & (1u << (bit % 8u))) == 0) continue;
    // The table translates a bit position into a slave index. An index past the slave count or an
    // empty slot is skipped, so a stale entry cannot reach outside the array.
    const uint16_t index = master->mailboxStateSlaves[bit];
    if (index >= master->slaveCount || master->slaves[index] == nullptr) continue;
    EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    EcatSlaveSetMailboxReadEvent(master->slaves[index]);
  }
}

// Step 2: one entry per command slot of every slave mailbox.
bool MailboxCommandArray(EcatMaster* master) {
  const EcatMailboxHooks* mailbox = master->hooks->mailbox;
  uint32_t slots = 0;
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i] != nullptr && master->slaves[i]->mailbox != nullptr)
      slots += mailbox->commandSlots(master->slaves[i]->mailbox);
  // The send function counts commands in 16 bits. Clamping here keeps its cast of the capacity
  // lossless; slots beyond 65,535 wait for a later pass.
  if (slots > UINT16_MAX) slots = UINT16_MAX;
  // No slots and no array is a success: the capacity is then 0 and the collecting loop does not
  // run. A false result is reported as no memory.
  if (slots <= master->mailboxCommandCapacity) return master->mailboxCommands != nullptr || slots == 0;
  auto** array = static_cast<EcatCommand**>(EcatMallocEx(sizeof(EcatCommand*) * slots));
  if (array == nullptr) return false;
  // Nothing is copied from the old array because each exchange fills it from index 0. It is freed
  // only once the new one exists.
  EcatFreeEx(master->mailboxCommands);
  master->mailboxCommands = array;
  master->mailboxCommandCapacity = slots;
  return true;
}

}  // namespace

extern "C" {

// ---- Periods ----

uint32_t EcatMasterCheckCycleTime(uint32_t cycleUs, uint32_t mailboxUs, uint64_t externalNs, uint64_t configNs,
                                  uint64_t* cycleNs, uint32_t* mailboxOut) {
  // The outputs are written only after all checks have passed, so a refused call leaves the
  // caller's values untouched.
  if (cycleNs == nullptr || mailboxOut == nullptr) return ECAT_E_INVALIDPOINTER;
  // Widened before multiplying, because a cycleUs above 4,294,967 times 1000 would wrap in 32
  // bits.
  uint64_t ns = uint64_t{cycleUs} * kNsPerUs;
  if (cycleUs == 0) {
    if (externalNs == ECAT_MASTER_CYCLE_NOT_SET || externalNs == 0) return ECAT_E_INVALIDTIME;
    // cycleUs stays 0 on this path, which exempts the external time from the microsecond limits
    // below. Its own limits are applied by EcatMasterSetExternalCycleTime.
    ns = externalNs;
  } else if (cycleUs == ECAT_MASTER_CYCLE_NOT_SET) {
    // Always "the configuration's": 65,535 us cannot be asked for.
    if (configNs == 0) return ECAT_E_INVALIDTIME;
    ns = configNs;
    // Converted so that the limits below also apply to the configuration's time: 1,000,000 ns is
    // tested as 1000 us.
    cycleUs = static_cast<uint32_t>(configNs / kNsPerUs);
  } else if (configNs != 0 && configNs % ns != 0) {
    // The cycle must divide the configuration's time. With 4,000,000 ns configured, 1000 us leaves
    // no remainder and passes, while 3000 us leaves 1,000,000 and is refused. Here ns cannot be 0,
    // since cycleUs is not.
    return ECAT_E_INVALIDTIME;
  }
  if (cycleUs != 0 && (cycleUs < ECAT_MASTER_MIN_CYCLE_US || cycleUs > ECAT_MASTER_MAX_CYCLE_US))
    return ECAT_E_INVALIDTIME;
  if (mailboxUs < ECAT_MASTER_MIN_MAILBOX_US || mailboxUs > ECAT_MASTER_MAX_MAILBOX_US) return ECAT_E_INVALIDTIME;
  // Compared in nanoseconds so that a fraction of a microsecond counts: an external cycle of
  // 100,500 ns refuses a mailbox period of 100 us.
  if (uint64_t{mailboxUs} * kNsPerUs < ns) return ECAT_E_INVALIDTIME;
  *cycleNs = ns;
  *mailboxOut = mailboxUs;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterSetExternalCycleTime(EcatMaster* master, uint32_t, uint64_t cycleNs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // The configuration keeps microseconds; the comparison is in nanoseconds.
  const uint64_t configNs = uint64_t{master->configCycleTimeUs} * kNsPerUs;
  uint64_t ns = cycleNs;
  if (cycleNs == ECAT_MASTER_CYCLE_NOT_SET) {
    if (configNs == 0) return ECAT_E_INVALIDTIME;
    ns = configNs;
  } else if (configNs != 0 && cycleNs != configNs) {
    return ECAT_E_INVALIDTIME;
  }
  // Also applied to a time taken from the configuration. The upper limit guarantees that the
  // microsecond value, at most 100,000, fits its 32-bit field.
  if (ns < ECAT_MASTER_MIN_EXTERNAL_NS || ns > ECAT_MASTER_MAX_EXTERNAL_NS) return ECAT_E_INVALIDTIME;
  // Read by the start and the distributed clocks on other threads.
  __atomic_store_n(&master->externalCycleTimeUs, static_cast<uint32_t>(ns / kNsPerUs), __ATOMIC_RELEASE);
  // The exact value, which start uses for its cycle check. The microsecond copy drops the
  // fraction: 1,234,500 ns is kept there as 1234.
  __atomic_store_n(&master->externalCycleTimeNs, ns, __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

// ---- Start ----

uint32_t EcatMasterStart(EcatMaster* master, uint32_t cycleUs, uint32_t mailboxUs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  if (EcatMasterIsStarted(master)) return ECAT_E_ALREADYSTARTED;
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  // The request table and the lists come first and stay allocated if a later check fails. A
  // repeated start picks them up, and a stop without threads still releases the request table.
  uint32_t code = CreateRequests(master);
  // Any failure of the lists, including more than 65,535 commands, is reported as no memory.
  if (code == ECAT_S_NOERROR) code = CycleLists(master) == ECAT_S_NOERROR ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
  if (code != ECAT_S_NOERROR) return code;

  uint64_t cycleNs = 0;
  uint32_t mailbox = 0;
  code = EcatMasterCheckCycleTime(cycleUs, mailboxUs, __atomic_load_n(&master->externalCycleTimeNs, __ATOMIC_ACQUIRE),
                                  uint64_t{master->configCycleTimeUs} * kNsPerUs, &cycleNs, &mailbox);
  if (code != ECAT_S_NOERROR) return code;
  // Senders and late answers of an earlier run read them without a lock.
  const uint32_t ownUs = cycleUs == ECAT_MASTER_CYCLE_NOT_SET ? static_cast<uint32_t>(cycleNs / kNsPerUs) : cycleUs;
  // Remains 0 for an application-driven run, which is what later decides against an RT thread.
  // cycleTimeNs then holds the external time, so code that needs a cycle length still has one.
  __atomic_store_n(&master->cycleTimeUs, ownUs, __ATOMIC_RELAXED);
  __atomic_store_n(&master->cycleTimeNs, cycleNs, __ATOMIC_RELAXED);
  __atomic_store_n(&master->mailboxPeriodUs, mailbox, __ATOMIC_RELAXED);
  master->lastUpdateNs = 0;

  EcatSendScheduler* s = master->scheduler;
  SetReceiveTimeouts(s);
  master->portsResetDone = 0;
  // A client's setter may run at the same time: 0 becomes the default only
  // when no period was set meanwhile.
  uint32_t noPeriod = 0;
  __atomic_compare_exchange_n(&master->autoRecoveryPeriodMs, &noPeriod, uint32_t{ECAT_MASTER_DEFAULT_RECOVERY_MS},
                              false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  // Read again because the exchange does not leave the resulting period in noPeriod: after a
  // successful swap that variable still holds 0.
  const uint32_t recoveryMs = __atomic_load_n(&master->autoRecoveryPeriodMs, __ATOMIC_ACQUIRE);
  master->postInitFlag = 1;
  master->busOnline = 1;
  master->preparedState = 0;
  __atomic_store_n(&master->cyclesSinceAnswer, uint16_t{0}, __ATOMIC_RELEASE);
  __atomic_store_n(&master->outputsSent, uint8_t{1}, __ATOMIC_RELEASE);
  // Must be clear before any thread is created, since ExitTest would otherwise end a new thread at
  // once.
  __atomic_store_n(&master->exitFlag, uint8_t{0}, __ATOMIC_RELEASE);
  EcatMasterResumePostRead(master);
  master->scanFailures = 0;
  master->offlinePasses = 0;
  master->busPresent = 1;

  const EcatMasterHooks* hooks = master->hooks;
  code = hooks->dc->masterStart(master->dc);
  if (!ECAT_FAILED(code)) code = hooks->el6688->masterStart(master->el6688);
  // No thread exists yet, so returning here needs no join. The test is for failure codes, so a
  // hook's non-zero success code lets the start go on.
  if (ECAT_FAILED(code)) return code;
  hooks->topology->reset(master->topology);
  for (uint16_t i = 0; i < master->slaveCount; ++i) EcatSlaveClean(master->slaves[i]);
  // Drivers still initialised from before are not loaded twice; EndGateways resets the count that
  // is tested here.
  if (master->slaveGateways != 0 && master->externalGateways == 0 && master->object != nullptr) {
    // A driver that cannot be loaded leaves its slave without; the master runs.
    for (uint32_t i = 0; master->extSlaves != nullptr && i < master->extSlaveCount; ++i)
      if (master->extSlaves[i].name != nullptr)
        EcatMasterInitExternalGateway(master, i);
  }

  // The chain ends at the first thread that cannot be created. The worker period is the recovery
  // period in microseconds, so the default of 100 ms gives 100,000.
  bool ok = CreateThread(master, &master->workerThread, ECAT_THREADS_KIND_WORKER, ECAT_THREAD_KIND_LOW,
                         recoveryMs * 1000u, &WorkerCycle, &ExitTest) &&
            CreateThread(master, &master->mailboxThread, ECAT_THREADS_KIND_MAILBOX, ECAT_THREAD_KIND_NORMAL,
                         master->mailboxPeriodUs, &MailboxCycle, &MailboxExitTest);
  if (ok && master->cycleTimeUs != 0) {
    ok = CreateThread(master, &master->rtThread, ECAT_THREADS_KIND_PROCESSDATA, ECAT_THREAD_KIND_RT,
                      master->cycleTimeUs, &RtCycle, &ExitTest);
  } else if (ok) {
    // The application drives the cycle; "started" tests still succeed.
    __atomic_store_n(&master->rtThread.started, uint8_t{1}, __ATOMIC_RELEASE);
  }
  if (!ok) {
    // Same order as in a stop: post-read steps end first, then the flag lets the threads leave
    // their loops, then they are joined.
    EcatMasterEndPostRead(master);
    __atomic_store_n(&master->exitFlag, uint8_t{1}, __ATOMIC_RELEASE);
    EndThreads(master);
    // Cleared after the joins. Left set, it would turn later mailbox passes into final time-outs.
    __atomic_store_n(&master->exitFlag, uint8_t{0}, __ATOMIC_RELEASE);
    return ECAT_E_THREADINIT;
  }
  __atomic_store_n(&master->busStatus, 1u, __ATOMIC_RELEASE);
  return ECAT_S_NOERROR;
}

// ---- Stop ----

uint32_t EcatMasterStop(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Joining the threads needs both locks free on this thread.
  const bool locked = EcatMasterLockHeld(master->lock) != 0 || EcatMasterLockHeld(master->lockEx) != 0;
  if (locked) {
    // Installing null returns the current handler, and the next line puts it back: the swap serves
    // only to read it.
    EcatLockOrderHandler handler = EcatMasterSetLockOrderHandler(nullptr);
    EcatMasterSetLockOrderHandler(handler);
    if (handler != nullptr) {
      // The second argument names the lock that is held. When both are held, ECAT_LOCK_RANK_MASTER
      // is reported.
      handler(ECAT_LOCK_RANK_MASTER_EX, EcatMasterLockHeld(master->lock) != 0 ? ECAT_LOCK_RANK_MASTER
                                                                              : ECAT_LOCK_RANK_MASTER_EX);
    } else {
      __builtin_trap();
    }
    return ECAT_E_ABORTED;
  }
  // Taken once at the beginning, so the final send and the returned code rest on the same answer
  // even if the connection changes during the stop.
  const bool connected = EcatMasterIsConnected(master) != 0;
  if (!AnyThread(master)) {
    // A start that failed before creating its threads can leave a request table, so it is released
    // even though nothing runs.
    ReleaseRequests(master);
    return connected ? ECAT_S_NOERROR : ECAT_E_NOTCONNECTED;
  }
  // Before the gateways end: a late step would call them.
  EcatMasterEndPostRead(master);
  EndGateways(master);
  __atomic_store_n(&master->exitFlag, uint8_t{1}, __ATOMIC_RELEASE);
  // Gives a cycle under way time to finish and the loops time to see the flag. An
  // application-driven run waits its external cycle time.
  EcatTimerNsSleep(master->cycleTimeNs != 0 ? master->cycleTimeNs : kStopWaitWithoutCycleNs);
  EndThreads(master);
  // Clients in their request loops walk the table under the lock.
  ReleaseRequests(master);
  // Only after the joins: a thread that found the flag clear again would carry on with its loop.
  __atomic_store_n(&master->exitFlag, uint8_t{0}, __ATOMIC_RELEASE);
  __atomic_store_n(&master->state, static_cast<uint8_t>(ECAT_STATE_INIT), __ATOMIC_RELEASE);
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatSlave* slave = master->slaves[i];
    if (slave == nullptr) continue;
    EcatSlaveSetState(slave, ECAT_STATE_INIT);
    EcatSlaveUnsetStatusFlags(slave, ECAT_SLAVE_STATUS_INITCMD_FAILED);
  }
  const EcatMasterHooks* hooks = master->hooks;
  // Called once the worker thread has been joined, so the hook does not compete with that thread's
  // tasks.
  hooks->runtime->workerStopped(master);
  hooks->dc->masterStop(master->dc);
  EcatSetDefaultSystemTimeClockData(hooks->el6688->masterStop(master->el6688));
  // EndGateways has already made this call, so it must tolerate having nothing left to free.
  EcatExternalGatewayFree(master);
  EcatSendScheduler* s = master->scheduler;
  if (s != nullptr) {
    SetReceiveTimeouts(s);
    __atomic_store_n(&s->periodStartNs, UINT64_MAX, __ATOMIC_RELEASE);
    __atomic_store_n(&s->periodEndNs, UINT64_MAX, __ATOMIC_RELEASE);
    // Frames still queued are sent only if the master was connected when the stop began.
    if (connected) EcatSendSchedulerSendDelayedFrames(s, 0);
  }
  return connected ? ECAT_S_NOERROR : ECAT_E_NOTCONNECTED;
}

void EcatMasterStartRelease(EcatMaster* master) {
  if (master == nullptr) return;
  // The threads must have ended, as no lock is taken here. Pointers and capacities are reset
  // together: a capacity left above 0 would make the next sizing step skip its allocation or fail
  // without an array.
  EcatFreeEx(master->cycleReads);
  EcatFreeEx(master->cycleWrites);
  master->cycleReads = nullptr;
  master->cycleWrites = nullptr;
  master->cycleListCapacity = 0;
  EcatFreeEx(master->mailboxCommands);
  master->mailboxCommands = nullptr;
  master->mailboxCommandCapacity = 0;
  EcatMasterWorkerRelease(master);
}

// ---- Mailbox thread ----

uint32_t EcatMasterProcessMailboxTasks(EcatMaster* master) {
  if (master == nullptr) return 0;
  // During a stop nothing more is sent; what is pending is brought to its end instead.
  if (ExitFlag(master) != 0) {
    EcatMasterProcessMailboxTimeouts(master, 1);
    return 1;
  }
  // Tested before the lock is taken. With the link down the ordinary time-outs are skipped too,
  // not just the exchange.
  if (!Linked(master)) return 0;
  EcatMasterLockScope configuration(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  // An offline or absent bus suppresses only the frame; the time-outs below still run, so waiting
  // requests can expire.
  if (master->busOnline != 0 && master->busPresent != 0) EcatMasterSendMailboxFrame(master);
  EcatMasterProcessMailboxTimeouts(master, 0);
  return 1;
}

uint32_t EcatMasterSendMailboxFrame(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Held for the whole exchange because the command array is shared. The slaves' lock is taken
  // inside it, and that order must be kept.
  EcatMasterLockScope exchange(master->mailboxLock, ECAT_LOCK_RANK_MAILBOX_PROCESSING);
  // Runs before the commands are collected, so a read event set now can already be taken into
  // account in this pass.
  MailboxStateEvents(master);
  if (!MailboxCommandArray(master)) return ECAT_E_NOMEMORY;
  const uint16_t capacity = static_cast<uint16_t>(master->mailboxCommandCapacity);
  uint16_t count = 0;
  for (uint16_t i = 0; i < master->activeSlaveCount && count < capacity; ++i) {
    EcatSlave* slave = master->activeSlaves[i];
    if (slave == nullptr || slave->mailbox == nullptr) continue;
    EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    uint16_t filled = count;
    const uint32_t code = EcatSlaveGetNextMailboxCommand(slave, master->mailboxCommands, capacity, &filled);
    // Whatever the engine says, never past the array.
    if (code == ECAT_S_NOERROR && filled > count && filled <= capacity) count = filled;
  }
  if (count == 0) return ECAT_S_NOMOREITEMS;
  // The slaves' lock is not held during the send, so other threads can work with the slaves while
  // the frame is out.
  const uint32_t result =
      EcatMasterSendFrame(master, master->mailboxCommands, count, ECAT_PRIORITY_MAILBOX, 1, ECAT_ADAPTER_DEFAULT, nullptr);
  const EcatMailboxHooks* mailbox = master->hooks->mailbox;
  for (uint16_t i = 0; i < count; ++i) {
    EcatCommand* command = master->mailboxCommands[i];
    // The command's index refers to the full slave table, not to the active list walked above.
    if (command == nullptr || command->slaveIndex >= master->slaveCount) continue;
    EcatSlave* slave = master->slaves[command->slaveIndex];
    if (slave == nullptr || slave->mailbox == nullptr) continue;
    command->errorSink = &master->trace;
    if (EcatCommandGetDataLength(command) == 0) continue;
    EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    // The send result goes along with each command, failures included, so the mailbox also learns
    // of an exchange that did not succeed.
    mailbox->parseTelegram(slave->mailbox, command, result);
  }
  return result;
}

uint32_t EcatMasterProcessMailboxTimeouts(EcatMaster* master, uint8_t final) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const EcatMailboxHooks* mailbox = master->hooks->mailbox;
  EachMailbox(master, [&](EcatSlave* slave) { mailbox->processTimeouts(slave->mailbox, final); });
  return ECAT_S_NOERROR;
}

int32_t EcatMasterIsExitMailboxThread(EcatMaster* master) {
  if (master == nullptr || ExitFlag(master) == 0) return 0;
  // Runs on each call while the flag is set, so the final pass must bear repetition:
  // EcatMasterProcessMailboxTasks makes it as well.
  EcatMasterProcessMailboxTimeouts(master, 1);
  return 1;
}

}  // extern "C"
