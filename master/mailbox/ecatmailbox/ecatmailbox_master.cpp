// The master's VoE entries by fixed address (see ecatmailbox.h): they find
// the slave and hand over to its forwarders, which answer 0x8150 in the
// builds without VoE; the bridge entries; and the AoE, SoE and EoE entries of
// the builds without them.
#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "mailbox/ecatmailbox/od/ecatunifiedod.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Every lookup failure becomes null, so the callers choose their own error code for an unknown
// address.
EcatSlave* SlaveByFixedAddress(const EcatMaster* master, uint16_t fixedAddress) {
  EcatSlave* slave = nullptr;
  return EcatMasterGetSlaveByFixAddr(master, fixedAddress, &slave) == ECAT_S_NOERROR ? slave : nullptr;
}

// The slave a bridge entry addresses (fixed address not 0): 0 and its
// mailbox, or the entry's refusal.
uint32_t BridgeMailbox(EcatMaster* master, uint16_t fixedAddress, EcatMailBox** mailbox) {
  // The configuration is checked before the lookup, so a master that is not configured reports
  // that and not an invalid slave. The output pointer is written only on success.
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  const EcatSlave* slave = SlaveByFixedAddress(master, fixedAddress);
  if (slave == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  *mailbox = slave->mailbox;
  return ECAT_S_NOERROR;
}

// The bridge entries call through this table only after BridgeMailbox has delivered a mailbox.
const EcatMailboxHooks* Hooks(const EcatMaster* master) { return master->hooks->mailbox; }

}  // namespace

extern "C" {

// Address 0 asks the master's own object dictionary; any other address asks about one slave. For a
// slave, result is written only on success, so a refusal leaves the caller's value as it was.
uint32_t EcatMasterCheckSlaveFeatureByFixAddr(EcatMaster* master, uint16_t fixedAddress, uint32_t feature,
                                              uint8_t* result) {
  if (master == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  if (fixedAddress == 0) {
    // Starts at 0 because result is written below even when the interface returns an error.
    uint32_t data = 0;
    const uint32_t code = EcatMasterODInterfaceCheckFeature(master, fixedAddress, feature, &data);
    *result = static_cast<uint8_t>(data);
    return code;
  }
  // For slaves, feature 1 is the one question answered here, and other values are refused before
  // the configuration is looked at.
  if (feature != 1) return ECAT_E_INVALIDARG;
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  const EcatSlave* slave = SlaveByFixedAddress(master, fixedAddress);
  if (slave == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  // Tested after the lookup, so an unknown address is reported as such even in a build without the
  // bridge. A slave without a mailbox is a valid answer here, 0 with no error, whereas
  // BridgeMailbox refuses it.
  if (EcatMailboxBridgeOfBuild() == nullptr) return ECAT_E_NOTIMPL;
  *result = slave->mailbox != nullptr ? 1u : 0u;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterSetSlaveMailboxBridgeStateByFixAddr(EcatMaster* master, uint16_t fixedAddress, uint16_t state) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // The state is passed on as 8 bits. Without this check 256 would arrive as 0, a different state.
  if (state > UINT8_MAX) return ECAT_E_INVALIDARG;
  if (fixedAddress == 0) return EcatMasterODInterfaceSetBridgeState(master, static_cast<uint8_t>(state), 0);
  EcatMailBox* mailbox = nullptr;
  const uint32_t code = BridgeMailbox(master, fixedAddress, &mailbox);
  if (code != ECAT_S_NOERROR) return code;
  return Hooks(master)->bridgeSetState(mailbox, static_cast<uint8_t>(state));
}

uint32_t EcatMasterGetSlaveMailboxBridgeStateByFixAddr(EcatMaster* master, uint16_t fixedAddress, uint16_t* state) {
  if (master == nullptr || state == nullptr) return ECAT_E_INVALIDPOINTER;
  if (fixedAddress == 0) {
    // The interface delivers 8 bits and the caller expects 16, so the value goes through a local.
    // It starts at 0, which is what the caller gets if the interface fails without writing it.
    uint8_t own = 0;
    const uint32_t code = EcatMasterODInterfaceGetBridgeState(master, 0, &own);
    *state = own;
    return code;
  }
  EcatMailBox* mailbox = nullptr;
  const uint32_t code = BridgeMailbox(master, fixedAddress, &mailbox);
  if (code != ECAT_S_NOERROR) return code;
  // The hook returns the state itself and has no way to report an error, so a build without the
  // bridge must be recognised before the call.
  if (EcatMailboxBridgeOfBuild() == nullptr) return ECAT_E_NOTIMPL;
  *state = Hooks(master)->bridgeGetState(mailbox);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterInitSlaveMailBoxBridgeByFixAddr(EcatMaster* master, uint16_t fixedAddress,
                                                   const uint8_t* telegram, uint16_t length, uint8_t priority) {
  if (master == nullptr || telegram == nullptr) return ECAT_E_INVALIDPOINTER;
  // The master's own bridge is reached without the configuration check, which applies only to
  // slave addresses in BridgeMailbox.
  if (fixedAddress == 0) return EcatMasterODInterfaceInitBridge(master, 0, telegram, length, priority);
  EcatMailBox* mailbox = nullptr;
  const uint32_t code = BridgeMailbox(master, fixedAddress, &mailbox);
  if (code != ECAT_S_NOERROR) return code;
  return Hooks(master)->bridgeInit(mailbox, telegram, length, priority);
}

// For a slave the hook reports the length itself. For address 0 it is worked out from the
// telegram's first two bytes, low byte first, plus the header. Bytes 0A 00 mean 10 bytes of data,
// so 16 with the 6-byte mailbox header; a buffer of 12 limits the result to 12. After an error, or
// with a buffer smaller than the header, the length is 0.
uint32_t EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(EcatMaster* master, uint16_t fixedAddress, uint16_t size,
                                                      uint8_t* buffer, uint16_t* length) {
  if (master == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (fixedAddress == 0) {
    const uint32_t code = EcatMasterODInterfaceGetBridgeData(master, 0, size, buffer);
    // The interface fills a whole telegram: its header tells the length.
    uint32_t told = code == ECAT_S_NOERROR && size >= ECAT_MBX_HEADER_SIZE
                        ? static_cast<uint32_t>(buffer[0] | buffer[1] << 8) + ECAT_MBX_HEADER_SIZE
                        : 0u;
    *length = static_cast<uint16_t>(told < size ? told : size);
    return code;
  }
  EcatMailBox* mailbox = nullptr;
  const uint32_t code = BridgeMailbox(master, fixedAddress, &mailbox);
  if (code != ECAT_S_NOERROR) return code;
  return Hooks(master)->bridgeGetData(mailbox, size, buffer, length);
}

// A handler can be set as soon as the master is configured; unlike adding write data, it does not
// need a started master.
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
  EcatSlave* slave = SlaveByFixedAddress(master, fixedAddress);
  if (slave == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  // Comes after the lookup, so a wrong address on a stopped master is reported as an invalid
  // slave.
  if (!EcatMasterIsStarted(master)) return ECAT_E_TRANSITIONFORBIDDEN;
  // The forwarder takes length before data, the reverse of this function's own order.
  return EcatSlaveMailboxVoEAddWriteData(slave, vendorId, vendorType, user, length, data, timeoutMs);
}

// Weak, so an ordinary definition of the same name replaces it at link time. This one accepts no
// command and only picks the most fitting refusal: no master, no such slave, no mailbox, then no
// AoE. The slave is given by its position in the master's array, not by fixed address.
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
  // An unknown slave yields ECAT_E_INVALIDARG here, while the AoE entry returns
  // ECAT_E_INVALIDSLAVEINDEX; callers that compare codes must tell the two apart.
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  return ECAT_E_SOENOTSUPPORTED;
}

// Sends nothing: once the pointers are valid, the answer is that no slave takes the frame.
__attribute__((weak)) uint32_t EcatMasterEoESend(EcatMaster* master, uint16_t, const uint8_t* frame) {
  if (master == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  return ECAT_E_EOENOSLAVE;
}

}  // extern "C"
