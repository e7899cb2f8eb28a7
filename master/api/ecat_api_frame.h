/* The common frame of the exported per-master functions: the handle is
 * resolved through the creator (never dereferenced first), then the state
 * checks run in their fixed order, then the one call runs under the named
 * master lock, whose code is returned unchanged. */
#ifndef ECAT_API_ECAT_API_FRAME_H
#define ECAT_API_ECAT_API_FRAME_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* State checks a function names. */
enum EcatApiChecks : uint32_t {
  ECAT_API_NO_CHECKS = 0,
  ECAT_API_CONFIGURED = 1,
  ECAT_API_CONNECTED = 2,
  ECAT_API_STARTED = 4,
};

/* The lock held around the call. */
enum class EcatApiLock { None, Master, MasterEx };

/* Starts the library for the creating calls; "already started" is success. */
uint32_t EcatApiStartLibrary();

template <class Call>
uint32_t EcatApiFrame(uint32_t handle, uint32_t checks, EcatApiLock lock, Call call) {
  if (handle == 0) return ECAT_E_INVALIDARG;
  EcatMaster* master = nullptr;
  const uint32_t found = EcatMasterCreatorFindMaster(nullptr, handle, &master);
  if (found != ECAT_S_NOERROR) return found;
  if ((checks & ECAT_API_CONFIGURED) != 0 && !EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  if ((checks & ECAT_API_CONNECTED) != 0 && !EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  if ((checks & ECAT_API_STARTED) != 0 && !EcatMasterIsStarted(master)) return ECAT_E_NOTSTARTED;
  EcatCriticalSection* held = lock == EcatApiLock::Master ? master->lock
                              : lock == EcatApiLock::MasterEx ? master->lockEx
                                                              : nullptr;
  const EcatLockRank rank = lock == EcatApiLock::Master ? ECAT_LOCK_RANK_MASTER : ECAT_LOCK_RANK_MASTER_EX;
  EcatMasterLockEnter(held, rank);
  const uint32_t result = call(master);
  EcatMasterLockLeave(held, rank);
  return result;
}

#endif
