/* A slave's commands and mailbox: command ids, the answers of its commands,
 * the failed init commands, the forwarders to the mailbox engine and the
 * object-dictionary caches. The mailbox engine is reached through the
 * master's mailbox table. */
#include <string.h>

#include "src_impl/ecatslave_impl/ecatslave_internal.h"

namespace {

// Routes the answers of a slave's commands and passes mailbox requests to the engine in the hook
// table. Init commands are answered by the transition unit, acyclic ones are completed here.
// EcatSlaveSetCmdIds ties the mailbox to its master. Failed init commands are listed across calls
// through a cursor kept in the slave, and object-dictionary caches are shared by list type with a
// reference count. No function here takes the mailbox lock itself.
constexpr uint16_t kGoodWorkingCounter = 1;
constexpr uint32_t kModeFirst = 0;
constexpr uint32_t kModeNext = 1;
constexpr uint32_t kModeClear = 2;

const EcatMailboxHooks* Mailbox(const EcatSlave* slave) { return EcatSlaveHooks(slave)->mailbox; }

// Hands the code back so that a caller can report and return in one statement.
uint32_t InvalidType(EcatSlave* slave, uint32_t code) {
  EcatSlaveSetError(slave, ECAT_SEVERITY_ERROR, 0, "Slave %d: Process command error: invalid command type.",
                    static_cast<int>(slave->slaveIndex));
  return code;
}

// The next failed transition of the EtherCAT init commands from the cursor
// on; false when none is left.
bool NextFailedCommand(EcatSlave* slave, uint16_t* commandIndex, uint16_t* transition, uint16_t* result) {
  // The cursor stays on a command that reported an error, so the next call asks the same command
  // again. A command with two failed transitions thus yields both before the loop moves on.
  for (; slave->failedInitCmdCursor < slave->initCmds->count; ++slave->failedInitCmdCursor) {
    uint32_t code = 0;
    uint16_t value = 0;
    EcatCommand* command = slave->initCmds->commands[slave->failedInitCmdCursor];
    if (EcatCommandInitGetNextError(command, &code, &value) != ECAT_S_NOERROR) continue;
    *commandIndex = slave->failedInitCmdCursor;
    *transition = static_cast<uint16_t>(code);
    *result = value;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

// ---- Commands ----

uint32_t EcatSlaveSetCmdIds(EcatSlave* slave, uint16_t id, EcatMaster* master) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  // The ids are set even when the mailbox part below is skipped for lack of a mailbox or master.
  for (uint16_t i = 0; i < slave->initCmds->count; ++i) slave->initCmds->commands[i]->slaveIndex = id;
  if (slave->mailbox == nullptr || master == nullptr) return ECAT_S_NOERROR;
  const EcatMailboxHooks* mailbox = master->hooks->mailbox;
  // The engine is initialised once per slave. The mark is set only after success, so a failed init
  // is tried again on the next call, while later calls just pass on the new id.
  if (slave->mailboxLinked == 0) {
    const uint32_t code = mailbox->init(slave->mailbox, master, slave, ECAT_SLAVE_FRAME_LIMIT);
    if (ECAT_FAILED(code)) return code;
    slave->mailboxLinked = 1;
  }
  return mailbox->setParentId(slave->mailbox, id);
}

uint32_t EcatSlaveParseTelegram(EcatSlave* slave, EcatCommand* command, const uint8_t* datagram, const uint8_t* data,
                                uint16_t length, uint16_t workingCounter) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  // Init commands leave here before any check of the working counter; the transition unit gets the
  // counter and judges it.
  if (command != nullptr && command->kind == ECAT_CMD_KIND_INIT) {
    return EcatSlaveHooks(slave)->transition->parseCmd(slave->transitionUnit, command, datagram, data, length,
                                                       workingCounter);
  }
  // A null command and an acyclic one on a slave without mailbox share this code; other kinds get
  // the one below.
  if (command == nullptr || (command->kind == ECAT_CMD_KIND_ACYCLIC && slave->mailbox == nullptr))
    return InvalidType(slave, ECAT_E_SLAVECMDTYPE);
  if (command->kind != ECAT_CMD_KIND_ACYCLIC) return InvalidType(slave, ECAT_E_INVALIDCMDTYPE);
  EcatCommandInitPart& part = command->init;
  // Stored before the check, so the command shows the counter that came back even when the answer
  // is rejected.
  part.receivedWkc = workingCounter;
  if (workingCounter != kGoodWorkingCounter) return ECAT_E_INVALIDWKC;
  // Only an FPRD answer that fits is copied. With a capacity of 8 and a length of 10 nothing is
  // written, not even the first 8 bytes, and the result is still ECAT_S_NOERROR.
  if (datagram != nullptr && datagram[0] == ECAT_CMD_FPRD && part.data != nullptr && length <= part.dataCapacity) {
    if (data != nullptr) {
      memcpy(part.data, data, length);
    } else {
      // An answer without data clears the buffer, so bytes of an earlier read do not remain.
      memset(part.data, 0, length);
    }
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatSlaveParseMasterTelegram(EcatMaster* master, uint16_t slave, EcatCommand* command,
                                      const uint8_t* datagram, const uint8_t* data, uint16_t length,
                                      uint16_t workingCounter) {
  // An answer for a slave index outside the table is dropped without an error.
  if (master == nullptr || master->slaves == nullptr || slave >= master->slaveCount) return ECAT_S_NOERROR;
  return EcatSlaveParseTelegram(master->slaves[slave], command, datagram, data, length, workingCounter);
}

uint32_t EcatSlaveGetFailInitCmdState(EcatSlave* slave, uint32_t mode, uint16_t* found, uint16_t* commandIndex,
                                      uint16_t* transition, uint16_t* result) {
  // All four outputs are required in every mode, even for clearing, which writes none of them.
  if (slave == nullptr || found == nullptr || commandIndex == nullptr || transition == nullptr || result == nullptr)
    return ECAT_E_INVALIDPOINTER;
  if (mode > kModeClear) return ECAT_E_INVALIDARG;
  const EcatMailboxHooks* mailbox = Mailbox(slave);
  EcatCommandContainer* commands = slave->initCmds;
  if (mode == kModeClear) {
    // Stops at the first command that cannot be cleared; the cursor and the mailbox's list are
    // then left as they were.
    for (uint16_t i = 0; i < commands->count; ++i)
      if (EcatCommandInitCleanupErrors(commands->commands[i]) != ECAT_S_NOERROR) return ECAT_E_CLEARINITCMDS;
    slave->failedInitCmdCursor = 0;
    // The engine's signature wants these outputs; their values are not used when clearing.
    uint8_t kind = 0;
    uint16_t row = 0;
    uint16_t state = 0;
    uint32_t code = 0;
    if (slave->mailbox != nullptr &&
        ECAT_FAILED(mailbox->getFailInitCmdState(slave->mailbox, kModeClear, &kind, &row, &state, &code)))
      return ECAT_E_CLEARMBXINITCMDS;
    return ECAT_S_NOERROR;
  }
  // Starting over rewinds every command as well as the cursor, because each command keeps its own
  // place among its errors.
  if (mode == kModeFirst) {
    for (uint16_t i = 0; i < commands->count; ++i)
      if (EcatCommandInitResetError(commands->commands[i]) != ECAT_S_NOERROR) return ECAT_E_RESTARTINITCMDS;
    slave->failedInitCmdCursor = 0;
  }
  *found = 0;
  // Mailbox failures come first. With one failed mailbox command and one failed EtherCAT command,
  // the first call gives the mailbox's, the next gives the other, and a third leaves found at 0.
  if (slave->mailbox != nullptr) {
    uint8_t kind = 0;
    uint16_t row = 0;
    uint16_t state = 0;
    uint32_t code = 0;
    // Any code but ECAT_S_NOERROR counts as "nothing more here" and is not passed on to the
    // caller.
    if (mailbox->getFailInitCmdState(slave->mailbox, mode == kModeFirst ? kModeFirst : kModeNext, &kind, &row, &state,
                                     &code) == ECAT_S_NOERROR) {
      *found = 1;
      *commandIndex = row;
      *transition = static_cast<uint16_t>(code);
      *result = state;
      return ECAT_S_NOERROR;
    }
  }
  // The end of the list is not an error: the call succeeds with found at 0.
  if (NextFailedCommand(slave, commandIndex, transition, result)) *found = 1;
  return ECAT_S_NOERROR;
}

// ---- Mailbox forwarders ----

uint32_t EcatSlaveGetMailboxStatusBitAddr(EcatSlave* slave, uint16_t* address) {
  if (slave == nullptr || address == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  return Mailbox(slave)->getStatusBitAddr(slave->mailbox, address);
}

uint32_t EcatSlaveSetMailboxReadEvent(EcatSlave* slave) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  return Mailbox(slave)->setReadEvent(slave->mailbox);
}

uint32_t EcatSlaveGetNextMailboxCommand(EcatSlave* slave, EcatCommand** commands, uint16_t capacity,
                                        uint16_t* count) {
  // Not being ready is reported as an empty queue, and count is not written then. The state is
  // loaded atomically because another thread may change it. By the standard EtherCAT numbers Init
  // (1) is held back, while Pre-Op (2) and Bootstrap (3) pass.
  if (slave == nullptr || slave->mailbox == nullptr ||
      (__atomic_load_n(&slave->alState, __ATOMIC_ACQUIRE) & ECAT_SLAVE_STATUS_STATE_MASK) < ECAT_STATE_PREOP)
    return ECAT_S_NOMOREITEMS;
  return Mailbox(slave)->getNextCommand(slave->mailbox, commands, capacity, count);
}

uint32_t EcatSlaveAddCoEObject(EcatSlave* slave, EcatCoEObject* request) {
  if (slave == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  return Mailbox(slave)->addCoEObject(slave->mailbox, request);
}

// The builds with VoE replace these two (voe/).
__attribute__((weak)) uint32_t EcatSlaveMailboxVoESetCallBackHandler(EcatSlave* slave, EcatSlaveVoEHandler) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  return slave->mailbox == nullptr ? ECAT_E_MBXNOTSUPPORTED : ECAT_E_VOENOTSUPPORTED;
}

// A strong definition of the same name wins at link time. With this one, a slave with a mailbox
// reports missing VoE and a slave without one a missing mailbox.
__attribute__((weak)) uint32_t EcatSlaveMailboxVoEAddWriteData(EcatSlave* slave, uint32_t, uint16_t, uint32_t,
                                                               uint16_t, const uint8_t*, uint32_t) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  return slave->mailbox == nullptr ? ECAT_E_MBXNOTSUPPORTED : ECAT_E_VOENOTSUPPORTED;
}

// ---- Object-dictionary caches ----

uint32_t EcatSlaveCreateSlaveOD(EcatSlave* slave, uint16_t slaveIndex, uint16_t listType, EcatSlaveOD** od) {
  if (slave == nullptr || od == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  const EcatMailboxHooks* mailbox = Mailbox(slave);
  if (mailbox->hasProtocol(slave->mailbox, ECAT_SLAVE_MBX_COE) == 0) return ECAT_E_COENOTSUPPORTED;
  // One cache serves each list type. A second request for the same type gets the existing pointer
  // with one more reference, so each successful call needs its own EcatSlaveDestroySlaveOD.
  for (uint16_t i = 0; i < slave->odCount; ++i) {
    if (mailbox->odListType(slave->ods[i]) != listType) continue;
    mailbox->odReference(slave->ods[i], 1);
    *od = slave->ods[i];
    return ECAT_S_NOERROR;
  }
  EcatSlaveOD* created = nullptr;
  const uint32_t code = mailbox->odCreate(slaveIndex, listType, &created);
  if (code != ECAT_S_NOERROR) return code;
  // The count is 16 bits wide, so at 65535 entries growth is refused instead of wrapping to 0.
  auto** grown = slave->odCount == UINT16_MAX
                     ? nullptr
                     : static_cast<EcatSlaveOD**>(EcatReallocEx(slave->ods, sizeof(EcatSlaveOD*) * (slave->odCount + 1u)));
  if (grown == nullptr) {
    // The new cache is not in the table yet, so nobody else could release it. The slave's array
    // pointer is replaced only after a successful growth.
    mailbox->odRelease(created);
    return ECAT_E_NOMEMORY;
  }
  grown[slave->odCount++] = created;
  slave->ods = grown;
  *od = created;
  return ECAT_S_NOERROR;
}

uint32_t EcatSlaveDestroySlaveOD(EcatSlave* slave, EcatSlaveOD* od) {
  if (slave == nullptr || od == nullptr) return ECAT_E_INVALIDPOINTER;
  const EcatMailboxHooks* mailbox = Mailbox(slave);
  // The pointer is only compared until it is found, so one that is unknown or already released
  // gives ECAT_E_INVALIDARG without being read.
  uint16_t at = 0;
  while (at < slave->odCount && slave->ods[at] != od) ++at;
  if (at == slave->odCount) return ECAT_E_INVALIDARG;
  // A delta of 0 reads the count. At zero there is no reference to give back, and lowering an
  // unsigned count would wrap it.
  if (mailbox->odReference(od, 0) == 0) return ECAT_S_NOERROR;
  // Other users remain, so the cache stays in the table.
  if (mailbox->odReference(od, -1) != 0) return ECAT_S_NOERROR;
  mailbox->odRelease(od);
  // Closes the gap and keeps the order. With three caches and the middle one gone, one pointer
  // moves; for the last one the size is 0. The array itself is not shrunk.
  memmove(&slave->ods[at], &slave->ods[at + 1], sizeof(EcatSlaveOD*) * (slave->odCount - at - 1u));
  --slave->odCount;
  return ECAT_S_NOERROR;
}

}  // extern "C"
