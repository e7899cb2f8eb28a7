/* Slave records: creation, command ids and the active position. */
#include "src_impl/ecatslave_impl/ecatslave.h"

#include <string.h>

#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"

extern "C" {

EcatSlave* EcatSlaveCreate(EcatMaster* master) {
  auto* slave = static_cast<EcatSlave*>(EcatMallocEx(sizeof(EcatSlave)));
  if (slave == nullptr) return nullptr;
  memset(slave, 0, sizeof *slave);
  if (EcatCommandContainerCreate(ECAT_CONTAINER_OWNS, &slave->initCmds) != ECAT_S_NOERROR) {
    EcatFreeEx(slave);
    return nullptr;
  }
  slave->master = master;
  slave->trace = master != nullptr ? &master->trace : nullptr;
  slave->alState = ECAT_STATE_INIT;
  slave->activePosition = ECAT_SLAVE_NOT_PLACED;
  return slave;
}

void EcatSlaveDestroy(EcatSlave* slave) {
  if (slave == nullptr) return;
  if (slave->mailbox != nullptr && slave->master != nullptr) slave->master->hooks->mailbox->destroy(slave->mailbox);
  EcatCommandContainerDestroy(slave->initCmds);
  EcatFree(slave->name);
  EcatFreeEx(slave);
}

void EcatSlaveCritSecInit(EcatSlave* slave, EcatCriticalSection* lock) {
  if (slave != nullptr) slave->mailboxLock = lock;
}

uint32_t EcatSlaveSetCmdIds(EcatSlave* slave, uint16_t id, EcatMaster* master) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < slave->initCmds->count; ++i) slave->initCmds->commands[i]->slaveIndex = id;
  if (slave->mailbox == nullptr || master == nullptr) return ECAT_S_NOERROR;
  const EcatMailboxHooks* mailbox = master->hooks->mailbox;
  if (slave->mailboxLinked == 0) {
    const uint32_t code = mailbox->init(slave->mailbox, master, slave, ECAT_MAX_FRAME_SIZE);
    if (ECAT_FAILED(code)) return code;
    slave->mailboxLinked = 1;
  }
  return mailbox->setParentId(slave->mailbox, id);
}

uint32_t EcatSlaveSetActiveIndexPos(EcatSlave* slave, uint16_t position) {
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  slave->activePosition = position;
  if (position == ECAT_SLAVE_NOT_PLACED) return ECAT_S_NOERROR;
  // Auto-increment addressing counts down from 0 at the first slave.
  const auto adp = static_cast<uint16_t>(0u - position);
  for (uint16_t i = 0; i < slave->initCmds->count; ++i) {
    EcatCommand* command = slave->initCmds->commands[i];
    if (command->kind != ECAT_CMD_KIND_INIT) continue;
    if (command->init.cmd != ECAT_CMD_APRD && command->init.cmd != ECAT_CMD_APWR) continue;
    command->init.address[0] = static_cast<uint8_t>(adp);
    command->init.address[1] = static_cast<uint8_t>(adp >> 8);
    command->headerCached = 0;
    EcatCommandInitCleanupErrors(command);
  }
  return ECAT_S_NOERROR;
}

}  // extern "C"
