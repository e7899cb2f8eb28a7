/* What the slave object's sources share: the hook tables a slave calls
 * through, its mailbox lock and its events. Not for other parts. */
#ifndef ECAT_SRC_IMPL_ECATSLAVE_INTERNAL_H
#define ECAT_SRC_IMPL_ECATSLAVE_INTERNAL_H

#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

/* The master's tables, or the build's for a slave without master. */
inline const EcatMasterHooks* EcatSlaveHooks(const EcatSlave* slave) {
  return slave->master != nullptr && slave->master->hooks != nullptr ? slave->master->hooks : EcatMasterHooksOfBuild();
}

/* Holds the slave's mailbox lock (ECAT_SLAVES_LOCK) for a scope. */
class EcatSlaveMailboxLock : public EcatMasterLockScope {
 public:
  explicit EcatSlaveMailboxLock(const EcatSlave* slave)
      : EcatMasterLockScope(slave->mailboxLock, ECAT_LOCK_RANK_SLAVES) {}
};

/* An event of the slave to the master's handlers; nothing without a master
 * object or event handler. Never allocates. */
void EcatSlaveRaiseEvent(const EcatSlave* slave, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3);

#endif
