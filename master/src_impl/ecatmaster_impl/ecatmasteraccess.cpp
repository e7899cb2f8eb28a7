/* Thin master operations behind the interface: clocks, gateways, forwards. */
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"

#include "ecatmqel/ecat_result.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"

extern "C" {

// ---- Distributed clocks ----

uint32_t EcatMasterSetDCUserShiftTime(EcatMaster* master, uint32_t shift) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  master->dcUserShiftTime = shift;
  // Without the flag the start would derive the shift from the cycle and the
  // stored value would never count.
  __atomic_or_fetch(&master->configFlags, ECAT_MASTER_CFG_DC_USER_SHIFT, __ATOMIC_ACQ_REL);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetDCMasterShiftTime(EcatMaster* master, int64_t* shift) {
  if (master == nullptr || shift == nullptr) return ECAT_E_INVALIDPOINTER;
  return master->hooks->dc->deviation(master->dc, shift);
}

uint32_t EcatMasterInitDCReceiveTime(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  return master->hooks->dc->initReceiveTime(master->dc);
}

}  // extern "C"
