/* The slave's VoE forwarders of the builds with VoE: they replace the core's
 * defaults, which answer "VoE not supported". */
#include "src_impl/ecatslave_impl/ecatslave_internal.h"

extern "C" {

uint32_t EcatSlaveMailboxVoESetCallBackHandler(EcatSlave* slave, EcatSlaveVoEHandler handler) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  return EcatSlaveHooks(slave)->mailbox->voeSetCallBackHandler(slave->mailbox, handler);
}

uint32_t EcatSlaveMailboxVoEAddWriteData(EcatSlave* slave, uint32_t vendorId, uint16_t vendorType, uint32_t user,
                                         uint16_t length, const uint8_t* data, uint32_t timeoutMs) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  return EcatSlaveHooks(slave)->mailbox->voeAddWriteData(slave->mailbox, vendorId, vendorType, user, length, data,
                                                         timeoutMs);
}

}  // extern "C"
