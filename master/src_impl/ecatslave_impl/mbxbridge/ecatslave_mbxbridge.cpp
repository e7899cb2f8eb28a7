/* The slave's side of the mailbox bridge: whole telegrams into the slave's
 * bridge slot and its answers back, through the mailbox engine. Only the
 * builds with the bridge have these names. */
#include "src_impl/ecatslave_impl/ecatslave_internal.h"

namespace {

const EcatMailboxHooks* Mailbox(const EcatSlave* slave) { return EcatSlaveHooks(slave)->mailbox; }

}  // namespace

extern "C" {

uint32_t EcatSlaveInitMailBoxBridge(EcatSlave* slave, const uint8_t* telegram, uint16_t length, uint8_t priority) {
  if (slave == nullptr || telegram == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  return Mailbox(slave)->bridgeInit(slave->mailbox, telegram, length, priority);
}

uint32_t EcatSlaveGetMailBoxBridgeData(EcatSlave* slave, uint16_t size, uint8_t* buffer, uint16_t* length) {
  if (slave == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  return Mailbox(slave)->bridgeGetData(slave->mailbox, size, buffer, length);
}

uint32_t EcatSlaveSetMailboxBridgeState(EcatSlave* slave, uint8_t state) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  return Mailbox(slave)->bridgeSetState(slave->mailbox, state);
}

uint32_t EcatSlaveGetMailboxBridgeState(EcatSlave* slave, uint8_t* state) {
  if (slave == nullptr || state == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  *state = Mailbox(slave)->bridgeGetState(slave->mailbox);
  return ECAT_S_NOERROR;
}

}  // extern "C"
