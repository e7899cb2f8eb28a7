// The master's entry to a slave's SoE block (see ecatmailboxsoe.h).
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

extern "C" {

uint32_t EcatMasterSoECommandAdd(EcatMaster* master, uint16_t slaveIndex, EcatSoECommand* command) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = slaveIndex < master->slaveCount && master->slaves != nullptr ? master->slaves[slaveIndex] : nullptr;
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  auto* block = static_cast<EcatMailboxSoE*>(EcatMailboxGetBlock(slave->mailbox, ECAT_MBX_TYPE_SOE));
  // The slot may hold a block of another implementation, so its ops table is compared before the
  // cast pointer is used as an EcatMailboxSoE.
  if (block == nullptr || EcatMailboxBlockOpsOf(slave->mailbox, ECAT_MBX_BLOCK_SOE) != EcatMailboxSoEBlockOfBuild())
    return ECAT_E_SOENOTSUPPORTED;
  // Held across the add because the mailbox thread sends and parses under the same lock; the
  // queue's own lock nests inside it.
  EcatMasterLockScope lock(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  return EcatSyncMailBoxSoECommandAdd(block, command);
}

}  // extern "C"
