// The master's VoE entries by fixed address (see ecatmailbox.h): they find
// the slave and hand over to its forwarders, which answer 0x8150 in the
// builds without VoE; and the AoE and SoE entries of the builds without them.
#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

EcatSlave* SlaveByFixedAddress(const EcatMaster* master, uint16_t fixedAddress) {
  if (master->slaves == nullptr) return nullptr;
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i] != nullptr && master->slaves[i]->fixedAddress == fixedAddress) return master->slaves[i];
  return nullptr;
}

}  // namespace

extern "C" {

uint32_t EcatMasterSlaveVoESetCallBackHandler(EcatMaster* master, uint16_t fixedAddress,
                                              uint32_t (*handler)(const struct EcatVoEMessage* message,
                                                                  uint32_t result)) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  EcatSlave* slave = SlaveByFixedAddress(master, fixedAddress);
  if (slave == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  return EcatSlaveMailboxVoESetCallBackHandler(slave, handler);
}

uint32_t EcatMasterSlaveVoEAddWriteData(EcatMaster* master, uint16_t fixedAddress, uint32_t vendorId,
                                        uint16_t vendorType, uint32_t user, const uint8_t* data, uint16_t length,
                                        uint32_t timeoutMs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  if (!EcatMasterIsStarted(master)) return ECAT_E_TRANSITIONFORBIDDEN;
  EcatSlave* slave = SlaveByFixedAddress(master, fixedAddress);
  if (slave == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  return EcatSlaveMailboxVoEAddWriteData(slave, vendorId, vendorType, user, length, data, timeoutMs);
}

__attribute__((weak)) uint32_t EcatMasterAoECommandAdd(EcatMaster* master, uint16_t slaveIndex,
                                                       struct EcatAoECommand*) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const EcatSlave* slave =
      slaveIndex < master->slaveCount && master->slaves != nullptr ? master->slaves[slaveIndex] : nullptr;
  if (slave == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  return ECAT_E_AOENOTSUPPORTED;
}

__attribute__((weak)) uint32_t EcatMasterSoECommandAdd(EcatMaster* master, uint16_t slaveIndex,
                                                       struct EcatSoECommand*) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const EcatSlave* slave =
      slaveIndex < master->slaveCount && master->slaves != nullptr ? master->slaves[slaveIndex] : nullptr;
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  return ECAT_E_SOENOTSUPPORTED;
}

}  // extern "C"
