/* The mailbox init commands of a transition: prepared at its start, queued
 * into their protocol blocks while it runs (as the blocks have room), their
 * outcomes recorded per transition and walked for diagnostics. Runs on the
 * worker (prepare, queue, query) and in the mailbox thread (outcomes), both
 * under the slave's mailbox lock, which the callers hold. */
#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "modules/ecateh/src/ecateh/ecateh.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Protocol number, block slot and reported kind of each init-command list.
struct KindInfo {
  uint32_t protocol;
  // Index into mailbox->blocks and argument of EcatMailboxBlockOpsOf; it is separate from the
  // kind, which indexes this table and mailbox->initCmds.
  int slot;
  uint8_t failKind;
  // Returned by EcatMailboxSetInitCmdState when the command has no entry for the transition in
  // question.
  uint32_t notListed;
};
// The rows must stand in the order of the ECAT_MBX_INITCMD_ constants: the index found here also
// selects mailbox->initCmds and the case in QueuedOf.
constexpr KindInfo kKinds[ECAT_MBX_INITCMD_KINDS] = {
    {ECAT_MBX_TYPE_COE, ECAT_MBX_BLOCK_COE, ECAT_MBX_FAILKIND_COE, ECAT_E_COEINITCMDTRANS},
    {ECAT_MBX_TYPE_EOE, ECAT_MBX_BLOCK_EOE, ECAT_MBX_FAILKIND_EOE, ECAT_E_EOEINITCMDTRANS},
    {ECAT_MBX_TYPE_AOE, ECAT_MBX_BLOCK_AOE, ECAT_MBX_FAILKIND_AOE, ECAT_E_AOEINITCMDTRANS},
    {ECAT_MBX_TYPE_SOE, ECAT_MBX_BLOCK_SOE, ECAT_MBX_FAILKIND_SOE, ECAT_E_SOEINITCMDTRANS},
};

// Gives -1 for a protocol without init commands; the callers skip it or refuse it.
int KindOfProtocol(uint32_t protocol) {
  for (int k = 0; k < ECAT_MBX_INITCMD_KINDS; ++k)
    if (kKinds[k].protocol == protocol) return k;
  return -1;
}

// The cast needs every kind's record to begin with the common head.
EcatMailboxInitCmdHead* HeadOf(void* record) { return static_cast<EcatMailboxInitCmdHead*>(record); }

// The queued flag sits at a different place in each kind.
uint8_t* QueuedOf(int kind, void* record) {
  switch (kind) {
    case ECAT_MBX_INITCMD_COE: return &static_cast<EcatMailboxCoEInitCmd*>(record)->queued;
    case ECAT_MBX_INITCMD_EOE: return &static_cast<EcatMailboxEoEInitCmd*>(record)->queued;
    case ECAT_MBX_INITCMD_AOE: return &static_cast<EcatMailboxAoEInitCmd*>(record)->queued;
    default: return &static_cast<EcatMailboxSoEInitCmd*>(record)->queued;
  }
}

// A disabled command never runs.
bool Runs(int kind, void* record) {
  return kind != ECAT_MBX_INITCMD_COE || static_cast<EcatMailboxCoEInitCmd*>(record)->disabled == 0;
}

// Finds the command's entry for one transition, or null when it does not take part in it. The
// count is capped at the array size, so a larger transitionCount cannot lead the search past the
// end.
EcatMailboxInitCmdTransition* EntryFor(void* record, uint32_t transition) {
  EcatMailboxInitCmdHead* head = HeadOf(record);
  const uint8_t count = head->transitionCount < ECAT_MBX_INITCMD_TRANSITIONS ? head->transitionCount
                                                                               : ECAT_MBX_INITCMD_TRANSITIONS;
  for (uint8_t t = 0; t < count; ++t)
    if (head->transitions[t].transition == transition) return &head->transitions[t];
  return nullptr;
}

bool Listed(const EcatMailBox* mailbox, uint32_t protocol) {
  for (uint8_t i = 0; i < mailbox->protocolCount; ++i)
    if (mailbox->protocols[i] == protocol) return true;
  return false;
}

// The kind's protocol block, when this build has one that takes init
// commands; without it they never run.
void* InitCmdBlock(EcatMailBox* mailbox, int kind, const EcatMailboxBlockOps** ops) {
  // The ops pointer is filled in even when null is returned, so callers have to test the returned
  // block and not ops.
  void* block = mailbox->blocks[kKinds[kind].slot];
  *ops = EcatMailboxBlockOpsOf(mailbox, kKinds[kind].slot);
  return block != nullptr && *ops != nullptr && (*ops)->addInitCmd != nullptr ? block : nullptr;
}

uint8_t SlaveState(const EcatMailBox* mailbox) {
  // The mask keeps the state and drops the flag bits above it: 0x12 gives 2. Without a slave the
  // result is 0, which EcatMailboxAddNextTransitionCmd treats like Init.
  return mailbox->slave != nullptr ? __atomic_load_n(&mailbox->slave->alState, __ATOMIC_ACQUIRE) & 0x0Fu : 0u;
}

}  // namespace

extern "C" {

// Clears the queued flags of the commands that take part in the transition, so that
// EcatMailboxAddNextTransitionCmd offers them again. It must run before the first such call, or
// commands queued in an earlier run of the same transition would be skipped.
uint32_t EcatMailboxPrepareTransition(EcatMailBox* mailbox, uint32_t transition) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  mailbox->initCmdTransition = transition;
  // The low byte is the target state and the rest the source: 0x0201 (Pre-Operational to Init)
  // sets this, 0x0101 (Init to Init) does not.
  const bool toInit = (transition & 0xFFu) == ECAT_STATE_INIT && (transition >> 8) != ECAT_STATE_INIT;
  bool any = false;
  for (uint8_t i = 0; i < mailbox->protocolCount; ++i) {
    const uint32_t protocol = mailbox->protocols[i];
    if (protocol == ECAT_MBX_TYPE_FOE) {
      const EcatMailboxBlockOps* ops = EcatMailboxBlockOpsOf(mailbox, ECAT_MBX_BLOCK_FOE);
      void* block = mailbox->blocks[ECAT_MBX_BLOCK_FOE];
      if (toInit && block != nullptr && ops != nullptr && ops->stopTransfer != nullptr) ops->stopTransfer(block);
      continue;
    }
    const int kind = KindOfProtocol(protocol);
    if (kind < 0) continue;
    const EcatMailboxBlockOps* ops = nullptr;
    const bool runs = InitCmdBlock(mailbox, kind, &ops) != nullptr;
    const EcatMailboxInitCmdList& list = mailbox->initCmds[kind];
    for (uint16_t row = 0; row < list.count; ++row) {
      if (EntryFor(list.items[row], transition) == nullptr) continue;
      *QueuedOf(kind, list.items[row]) = 0;
      // Only a command that will run holds the mailbox in its init
      // commands: the state goes back to ready only as a block empties.
      any = any || (runs && Runs(kind, list.items[row]));
    }
  }
  if (any) return EcatMailboxSetState(mailbox, ECAT_MBX_STATE_INITCMDS);
  // With no command to run, no block will empty and bring the state back, so a failed mailbox is
  // led to ready here. Otherwise EcatMailboxAddNextTransitionCmd would keep refusing it. Other
  // states are left alone.
  if (mailbox->state == ECAT_MBX_STATE_FAILED) {
    EcatMailboxSetState(mailbox, ECAT_MBX_STATE_INITCMDS);
    EcatMailboxSetState(mailbox, ECAT_MBX_STATE_READY);
  }
  return ECAT_S_NOERROR;
}

// Meant to be called again while it returns ECAT_S_TRYAGAIN. The queued flags carry the progress:
// with five commands and room for three, the first call marks rows 0 to 2 and stops at row 3, and
// the next call skips the marked rows and goes on from there.
uint32_t EcatMailboxAddNextTransitionCmd(EcatMailBox* mailbox, uint32_t transition) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  if (SlaveState(mailbox) <= ECAT_STATE_INIT || mailbox->state == ECAT_MBX_STATE_FAILED) return ECAT_S_NOMOREITEMS;
  bool queued = false;
  bool waiting = false;
  uint32_t error = ECAT_S_NOERROR;
  for (uint8_t i = 0; i < mailbox->protocolCount; ++i) {
    const int kind = KindOfProtocol(mailbox->protocols[i]);
    if (kind < 0) continue;
    const EcatMailboxBlockOps* ops = nullptr;
    void* block = InitCmdBlock(mailbox, kind, &ops);
    if (block == nullptr) continue;
    const EcatMailboxInitCmdList& list = mailbox->initCmds[kind];
    for (uint16_t row = 0; row < list.count; ++row) {
      void* record = list.items[row];
      uint8_t* flag = QueuedOf(kind, record);
      if (*flag != 0 || !Runs(kind, record) || EntryFor(record, transition) == nullptr) continue;
      const uint32_t code = ops->addInitCmd(block, record, row);
      // Tested ahead of the general failure check, because a full block is a reason to wait and
      // must not end up in error.
      if (code == ECAT_E_NOMEMORY) {
        // The block is full: the rest follow as it drains.
        waiting = true;
        break;
      }
      if (ECAT_FAILED(code)) {
        error = code;
        // Leaves only this protocol's list; the remaining protocols are still served. The flag
        // stays 0, so the refused command is offered again on the next call.
        break;
      }
      *flag = 1;
      queued = true;
    }
  }
  // Done before the error return, since commands accepted by one block are pending even when
  // another block refused its own.
  if (queued) EcatMailboxSetState(mailbox, ECAT_MBX_STATE_INITCMDS);
  if (error != ECAT_S_NOERROR) return error;
  if (waiting) return ECAT_S_TRYAGAIN;
  return queued ? ECAT_S_NOERROR : ECAT_S_NOMOREITEMS;
}

uint32_t EcatMailboxSetInitCmdState(EcatMailBox* mailbox, uint32_t protocol, uint16_t row, uint16_t value) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t transition = mailbox->initCmdTransition;
  // The transition prepared last takes precedence; the slave's current one is asked for only when
  // none has been prepared.
  if (transition == 0 && (mailbox->slave == nullptr || EcatSlaveGetTransition(mailbox->slave, &transition) != 0))
    return ECAT_E_MBXNOTRANSITION;
  const int kind = KindOfProtocol(protocol);
  if (kind < 0 || !Listed(mailbox, protocol) || row >= mailbox->initCmds[kind].count) return ECAT_E_INVALIDARG;
  EcatMailboxInitCmdTransition* entry = EntryFor(mailbox->initCmds[kind].items[row], transition);
  if (entry == nullptr) return kKinds[kind].notListed;
  entry->state = value;
  const EcatMaster* master = mailbox->master;
  if (master != nullptr && master->object != nullptr) {
    const uint16_t fixed = mailbox->slave != nullptr ? mailbox->slave->fixedAddress : 0u;
    // The row fills the low 16 bits and the protocol the bits above, as the shift binds tighter
    // than the or: row 5 of protocol 3 is sent as 0x00030005.
    EcatEventHandlerCallSend(master->object, ECAT_EVENT_MBX_INITCMD_STATE, fixed, row | protocol << 16, value);
  }
  return ECAT_S_NOERROR;
}

// Walks the entries with a nonzero state, one per call. Mode 0 starts over and returns the first,
// mode 1 continues behind the last one returned, mode 2 clears all outcomes and returns nothing
// through the pointers.
uint32_t EcatMailboxGetFailInitCmdState(EcatMailBox* mailbox, uint32_t mode, uint8_t* kind, uint16_t* row,
                                        uint16_t* state, uint32_t* transition) {
  if (mailbox == nullptr || kind == nullptr || row == nullptr || state == nullptr || transition == nullptr)
    return ECAT_E_INVALIDPOINTER;
  if (mode > 2) return ECAT_E_INVALIDARG;
  if (mode != 1) {
    mailbox->failProtocol = 0;
    mailbox->failRow = 0;
    mailbox->failTransition = 0;
  }
  if (mode == 2) {
    // Every kind, EoE included, so that cleared failures stay cleared.
    for (const EcatMailboxInitCmdList& list : mailbox->initCmds)
      for (uint16_t r = 0; r < list.count; ++r)
        for (EcatMailboxInitCmdTransition& t : HeadOf(list.items[r])->transitions) t.state = 0;
    return ECAT_S_NOERROR;
  }
  // The cursor names the next entry to look at.
  for (uint8_t k = mailbox->failProtocol; k < ECAT_MBX_INITCMD_KINDS; ++k) {
    const EcatMailboxInitCmdList& list = mailbox->initCmds[k];
    // The stored row counts only for the kind where the cursor stands; later kinds start at row 0.
    // In the same way the stored entry index applies only to the stored row.
    for (uint16_t r = k == mailbox->failProtocol ? mailbox->failRow : 0; r < list.count; ++r) {
      const EcatMailboxInitCmdHead* head = HeadOf(list.items[r]);
      const bool resume = k == mailbox->failProtocol && r == mailbox->failRow;
      for (uint8_t t = resume ? mailbox->failTransition : 0; t < head->transitionCount && t < ECAT_MBX_INITCMD_TRANSITIONS;
           ++t) {
        if (head->transitions[t].state == 0) continue;
        *kind = kKinds[k].failKind;
        *row = r;
        *state = head->transitions[t].state;
        *transition = head->transitions[t].transition;
        mailbox->failProtocol = k;
        mailbox->failRow = r;
        // Points behind the entry just reported. After a hit in row 2, entry 0, the next call
        // starts at entry 1 of row 2 and, if there is none, moves on to entry 0 of row 3.
        mailbox->failTransition = static_cast<uint8_t>(t + 1u);
        return ECAT_S_NOERROR;
      }
    }
  }
  // Parks the cursor behind the last kind, so further calls with mode 1 keep returning
  // ECAT_E_ENTRYEMPTY until mode 0 or 2 resets it.
  mailbox->failProtocol = ECAT_MBX_INITCMD_KINDS;
  return ECAT_E_ENTRYEMPTY;
}

}  // extern "C"
