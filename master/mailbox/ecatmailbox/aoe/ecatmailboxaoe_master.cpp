// The master's entry to a slave's AoE block (see ecatmailboxaoe.h).
#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

extern "C" {

// Finds the AoE block behind a slave index and queues the command there, with an error code for
// each way the lookup can fail.
uint32_t EcatMasterAoECommandAdd(EcatMaster* master, uint16_t slaveIndex, EcatAoECommand* command) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = slaveIndex < master->slaveCount && master->slaves != nullptr ? master->slaves[slaveIndex] : nullptr;
  if (slave == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  auto* block = static_cast<EcatMailboxAoE*>(EcatMailboxGetBlock(slave->mailbox, ECAT_MBX_TYPE_AOE));
  if (block == nullptr || EcatMailboxBlockOpsOf(slave->mailbox, ECAT_MBX_BLOCK_AOE) != EcatMailboxAoEBlockOfBuild())
    return ECAT_E_AOENOTSUPPORTED;
  // The state check and the queueing share one hold of the lock, so no other holder can change the
  // state between them.
  EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  if (EcatMailboxGetState(slave->mailbox) != ECAT_MBX_STATE_READY) return ECAT_E_INVALIDSLAVESTATE;
  return EcatMailboxAoECommandAdd(block, command);
}

}  // extern "C"
