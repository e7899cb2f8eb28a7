// The master's FoE entries: the slave by index, its FoE block checked and
// counted in under the slave's lock, the client call made without it (a
// blocking transfer must not hold the mailbox thread off).
#include "mailbox/ecatmailbox/foe/ecatmailboxfoe.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

struct Resolved {
  uint32_t code;
  EcatMailboxFoE* block;
};

// The slave's FoE block, counted in as a client so that destroy waits for
// the call. In this order: the slave, its FoE, the caller's arguments
// (argumentsGiven false: 0x8015), and with needsReady the mailbox in state 3.
Resolved Resolve(EcatMaster* master, uint16_t slaveIndex, bool needsReady, bool argumentsGiven = true) {
  if (master == nullptr) return {ECAT_E_INVALIDPOINTER, nullptr};
  EcatMasterLockScope held(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  EcatSlave* slave = slaveIndex < master->slaveCount && master->slaves != nullptr ? master->slaves[slaveIndex] : nullptr;
  if (slave == nullptr) return {ECAT_E_INVALIDSLAVEINDEX, nullptr};
  EcatMailBox* mailbox = slave->mailbox;
  if (mailbox == nullptr || EcatMailboxBlockOpsOf(mailbox, ECAT_MBX_BLOCK_FOE) != EcatMailboxFoEBlockOfBuild() ||
      mailbox->blocks[ECAT_MBX_BLOCK_FOE] == nullptr)
    return {ECAT_E_MBXNOTSUPPORTED, nullptr};
  if (!argumentsGiven) return {ECAT_E_INVALIDPOINTER, nullptr};
  if (needsReady && EcatMailboxGetState(mailbox) != ECAT_MBX_STATE_READY) return {ECAT_E_INVALIDSLAVESTATE, nullptr};
  auto* block = static_cast<EcatMailboxFoE*>(mailbox->blocks[ECAT_MBX_BLOCK_FOE]);
  if (EcatMailboxFoEClientEnter(block) == 0) return {ECAT_E_ABORTED, nullptr};
  return {ECAT_S_NOERROR, block};
}

// Leaves the client count on every return.
class Call {
 public:
  explicit Call(const Resolved& r) : block_(r.block) {}
  ~Call() {
    if (block_ != nullptr) EcatMailboxFoEClientLeave(block_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  EcatMailboxFoE* block_;
};

}  // namespace

extern "C" {

uint32_t EcatMasterFoEOpen(EcatMaster* master, uint16_t slaveIndex, const char* name, uint32_t password,
                           uint32_t flags) {
  const Resolved r = Resolve(master, slaveIndex, true, name != nullptr);
  Call call(r);
  return r.code != ECAT_S_NOERROR ? r.code : EcatFoEClientOpen(r.block, name, password, flags);
}

uint32_t EcatMasterFoEWrite(EcatMaster* master, uint16_t slaveIndex, const uint8_t* data, uint32_t* length) {
  const Resolved r = Resolve(master, slaveIndex, true, data != nullptr && length != nullptr);
  Call call(r);
  return r.code != ECAT_S_NOERROR ? r.code : EcatFoEClientWrite(r.block, data, length);
}

uint32_t EcatMasterFoERead(EcatMaster* master, uint16_t slaveIndex, uint8_t* buffer, uint32_t* length) {
  const Resolved r = Resolve(master, slaveIndex, true, buffer != nullptr && length != nullptr);
  Call call(r);
  return r.code != ECAT_S_NOERROR ? r.code : EcatFoEClientRead(r.block, buffer, length);
}

uint32_t EcatMasterFoEClose(EcatMaster* master, uint16_t slaveIndex) {
  const Resolved r = Resolve(master, slaveIndex, false);
  Call call(r);
  return r.code != ECAT_S_NOERROR ? r.code : EcatFoEClientClose(r.block);
}

}  // extern "C"
