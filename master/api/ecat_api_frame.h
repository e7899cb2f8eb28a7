/* The common frame of the exported per-master functions: the handle is
 * resolved through the creator (never dereferenced first), then the state
 * checks run in their fixed order, then the one call runs under the named
 * master lock, whose code is returned unchanged. */
#ifndef ECAT_API_ECAT_API_FRAME_H
#define ECAT_API_ECAT_API_FRAME_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "osal/ecat_osal.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* State checks a function names. */
enum EcatApiChecks : uint32_t {
  ECAT_API_NO_CHECKS = 0,
  ECAT_API_CONFIGURED = 1,
  ECAT_API_CONNECTED = 2,
  ECAT_API_STARTED = 4,
  /* The checks run inside the lock (the state reads of the state family). */
  ECAT_API_CHECKS_LOCKED = 8,
};

/* The lock held around the call. */
enum class EcatApiLock { None, Master, MasterEx };

/* Starts the library for the creating calls; "already started" is success. */
uint32_t EcatApiStartLibrary();

/* The state checks a function names, in their fixed order. */
inline uint32_t EcatApiCheckState(const EcatMaster* master, uint32_t checks) {
  if ((checks & ECAT_API_CONFIGURED) != 0 && !EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  if ((checks & ECAT_API_CONNECTED) != 0 && !EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  if ((checks & ECAT_API_STARTED) != 0 && !EcatMasterIsStarted(master)) return ECAT_E_NOTSTARTED;
  return ECAT_S_NOERROR;
}

/* Interface calls of this thread in flight, on any master: a configuration
 * change made from inside one (a callback) would wait for itself. Initial
 * exec, as the master's other thread-locals: no runtime lookup for the
 * core-only build to need. */
[[gnu::tls_model("initial-exec")]] inline thread_local uint32_t t_ecatApiDepth = 0;

/* One interface call counted in flight on its master for its whole run (the
 * rule in ecatmaster.h): Entered() is false while a configuration change
 * runs, and the call must then answer 0x8007 without touching the master. */
class EcatApiCallScope {
 public:
  explicit EcatApiCallScope(EcatMaster* master) : master_(master) {
    // Counted before the flag is read, the change counted nothing before it
    // raised the flag: one of the two sees the other (sequentially
    // consistent on both sides).
    __atomic_fetch_add(&master_->apiCalls, 1u, __ATOMIC_SEQ_CST);
    entered_ = __atomic_load_n(&master_->apiChanging, __ATOMIC_SEQ_CST) == 0;
    ++t_ecatApiDepth;
  }
  ~EcatApiCallScope() {
    --t_ecatApiDepth;
    __atomic_fetch_sub(&master_->apiCalls, 1u, __ATOMIC_SEQ_CST);
  }
  bool Entered() const { return entered_; }
  EcatApiCallScope(const EcatApiCallScope&) = delete;
  EcatApiCallScope& operator=(const EcatApiCallScope&) = delete;

 private:
  EcatMaster* master_;
  bool entered_ = false;
};

/* Waits for the other calls on a master to end and keeps new ones out, for
 * a call that replaces or frees the configuration or the adapter; one such
 * change at a time. Changed() is false when this thread is inside another
 * interface call already (the change would wait for itself): 0x803F then. */
class EcatApiChangeScope {
 public:
  explicit EcatApiChangeScope(EcatMaster* master) : master_(master) {
    if (t_ecatApiDepth != 0) return;
    uint8_t idle = 0;
    while (!__atomic_compare_exchange_n(&master_->apiChanging, &idle, uint8_t{1}, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
      idle = 0;
      EcatTimerNsSleep(kPollNs);
    }
    // Calls in flight end in their own time (a blocking one within its
    // time-out); new ones see the flag and leave at once.
    while (__atomic_load_n(&master_->apiCalls, __ATOMIC_SEQ_CST) != 0) EcatTimerNsSleep(kPollNs);
    changed_ = true;
    ++t_ecatApiDepth;
  }
  ~EcatApiChangeScope() {
    if (!changed_) return;
    --t_ecatApiDepth;
    __atomic_store_n(&master_->apiChanging, uint8_t{0}, __ATOMIC_SEQ_CST);
  }
  bool Changed() const { return changed_; }
  EcatApiChangeScope(const EcatApiChangeScope&) = delete;
  EcatApiChangeScope& operator=(const EcatApiChangeScope&) = delete;

 private:
  static constexpr uint64_t kPollNs = 100000;
  EcatMaster* master_;
  bool changed_ = false;
};

template <class Call>
uint32_t EcatApiFrame(uint32_t handle, uint32_t checks, EcatApiLock lock, Call call) {
  if (handle == 0) return ECAT_E_INVALIDARG;
  EcatMaster* master = nullptr;
  const uint32_t found = EcatMasterCreatorFindMaster(nullptr, handle, &master);
  if (found != ECAT_S_NOERROR) return found;
  const EcatApiCallScope inFlight(master);
  if (!inFlight.Entered()) return ECAT_E_NOTCONFIGURED;
  const bool locked = (checks & ECAT_API_CHECKS_LOCKED) != 0;
  if (!locked) {
    const uint32_t state = EcatApiCheckState(master, checks);
    if (state != ECAT_S_NOERROR) return state;
  }
  EcatCriticalSection* held = lock == EcatApiLock::Master ? master->lock
                              : lock == EcatApiLock::MasterEx ? master->lockEx
                                                              : nullptr;
  const EcatLockRank rank = lock == EcatApiLock::Master ? ECAT_LOCK_RANK_MASTER : ECAT_LOCK_RANK_MASTER_EX;
  EcatMasterLockEnter(held, rank);
  uint32_t result = locked ? EcatApiCheckState(master, checks) : ECAT_S_NOERROR;
  if (result == ECAT_S_NOERROR) result = call(master);
  EcatMasterLockLeave(held, rank);
  return result;
}

/* The frame of a call that releases an object the caller owns: where
 * EcatApiFrame answers 0x8007 during a configuration change, this waits
 * for the change to end (bounded by kReleaseWaitNs, which only a hang
 * exceeds) and then runs the call, so the object is never left to leak. A
 * change of this very thread (a callback inside it) cannot be waited for:
 * 0x803F then, as for the change itself. */
inline constexpr uint64_t kEcatApiReleaseWaitNs = 60ull * 1000000000ull;

template <class Call>
uint32_t EcatApiRelease(uint32_t handle, EcatApiLock lock, Call call) {
  if (handle == 0) return ECAT_E_INVALIDARG;
  constexpr uint64_t kPollNs = 100000;
  for (uint64_t waited = 0;; waited += kPollNs) {
    // Resolved afresh each time: the change may have freed the master.
    EcatMaster* master = nullptr;
    const uint32_t found = EcatMasterCreatorFindMaster(nullptr, handle, &master);
    if (found != ECAT_S_NOERROR) return found;
    {
      const EcatApiCallScope inFlight(master);
      if (inFlight.Entered()) {
        EcatCriticalSection* held = lock == EcatApiLock::Master     ? master->lock
                                    : lock == EcatApiLock::MasterEx ? master->lockEx
                                                                    : nullptr;
        const EcatLockRank rank = lock == EcatApiLock::Master ? ECAT_LOCK_RANK_MASTER : ECAT_LOCK_RANK_MASTER_EX;
        EcatMasterLockEnter(held, rank);
        const uint32_t result = call(master);
        EcatMasterLockLeave(held, rank);
        return result;
      }
    }
    if (t_ecatApiDepth != 0 || waited >= kEcatApiReleaseWaitNs) return ECAT_E_BUSY;
    EcatTimerNsSleep(kPollNs);
  }
}

/* The frame of a call that replaces or frees the configuration or the
 * adapter: it runs alone on its master (no state checks, no lock here; the
 * runtime takes its own). */
template <class Call>
uint32_t EcatApiChange(uint32_t handle, Call call) {
  if (handle == 0) return ECAT_E_INVALIDARG;
  EcatMaster* master = nullptr;
  const uint32_t found = EcatMasterCreatorFindMaster(nullptr, handle, &master);
  if (found != ECAT_S_NOERROR) return found;
  const EcatApiChangeScope alone(master);
  if (!alone.Changed()) return ECAT_E_BUSY;
  return call(master);
}

/* The frame of a row that names neither state checks nor a lock. */
template <class Call>
uint32_t EcatApiPlain(uint32_t handle, Call call) {
  return EcatApiFrame(handle, ECAT_API_NO_CHECKS, EcatApiLock::None, call);
}

/* A 16-bit length of the interface through the runtime's 32-bit one and
 * back; a length the 16 bits cannot carry is refused (0x8002). */
template <class Call>
uint32_t EcatApiThrough32(uint16_t* length, Call call) {
  uint32_t wide = *length;
  const uint32_t code = call(&wide);
  if (wide > UINT16_MAX) return ECAT_E_INVALIDARG;
  *length = static_cast<uint16_t>(wide);
  return code;
}

/* Built for the library's own code, not exported: a state-change callback of
 * the slave at a configuration index (0x8002 beyond the slaves); mode is the
 * callback's priority, higher first. */
extern "C" uint32_t EcatSlaveStateChangeCallbackAdd(uint32_t handle, uint16_t slave, uint32_t (*callback)(void*),
                                                    void* user, uint32_t mode);
extern "C" uint32_t EcatSlaveStateChangeCallbackRemove(uint32_t handle, uint16_t slave, uint32_t (*callback)(void*),
                                                       void* user);
/* Built for the library's own code, not exported: installs the external
 * master object dictionary of a master (0x803F one is installed already,
 * 0x8015 null table) and removes it. */
struct EcatMasterODInterface;
extern "C" uint32_t EcatRegisterMasterODInterface(uint32_t handle, const struct EcatMasterODInterface* interface,
                                                  void* user);
extern "C" uint32_t EcatUnRegisterMasterODInterface(uint32_t handle);

#endif
