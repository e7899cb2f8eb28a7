/* The mailbox engine's table for the master runtime: replaces the null
 * mailbox table at link time (see ecatmaster_hooks.h). Operations of parts
 * still to come keep the null table's answers. */
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

uint32_t Init(EcatMailBox* mailbox, EcatMaster* master, EcatSlave* slave, uint16_t frameSize) {
  return EcatMailBoxInit(mailbox, master, slave, frameSize);
}

// A client SDO record into the CoE block, in mailbox state 3 only.
uint32_t AddCoEObject(EcatMailBox* mailbox, EcatCoEObject* record) {
  // The block comes back untyped, and the cast holds only because the type asked for is CoE's. A
  // mailbox without a CoE block is answered before the record is touched.
  auto* block = static_cast<EcatMailboxCoE*>(EcatMailboxGetBlock(mailbox, ECAT_MBX_TYPE_COE));
  if (block == nullptr) return ECAT_E_COENOTSUPPORTED;
  return EcatSyncMailBoxCoEAddObject(block, record);
}

// Object-dictionary caches of the slaves (coe/ecatslaveod.h).
void OdRelease(EcatSlaveOD* od) { EcatSlaveODDestroy(od, 1); }
uint16_t OdListType(const EcatSlaveOD* od) { return od != nullptr ? od->listType : 0u; }
// Adds a signed step to the count and returns the new value: 2 with a delta of -1 gives 1.
// Reaching 0 frees nothing here, since the release is the separate OdRelease. A null cache also
// answers 0, so the result alone does not tell the two apart. The change is a read followed by a
// write, not one atomic step, so callers sharing a cache must not overlap.
uint8_t OdReference(EcatSlaveOD* od, int8_t delta) {
  if (od == nullptr) return 0;
  od->references = static_cast<uint8_t>(od->references + delta);
  return od->references;
}

uint32_t StatusBit(EcatMailBox* mailbox, uint16_t* address) {
  if (mailbox == nullptr || address == nullptr) return ECAT_E_INVALIDPOINTER;
  // Without the flag the caller's address is left unwritten, so it may be used only after
  // ECAT_S_NOERROR.
  if ((mailbox->flags & ECAT_MBX_FLAG_STATUS_BIT) == 0) return ECAT_E_NOSTATUSBIT;
  *address = mailbox->statusBitAddress;
  return ECAT_S_NOERROR;
}

uint32_t ReadEvent(EcatMailBox* mailbox) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((mailbox->flags & ECAT_MBX_FLAG_STATUS_BIT) == 0) return ECAT_E_NOSTATUSPOLLING;
  // Only leaves a request: EcatMailBoxGetNextCommand turns it into a read of SM-in in a later
  // pass, and ScheduleRead clears it. Several events before that pass therefore end in one read.
  // Relaxed order is enough because the flag publishes no other data.
  __atomic_store_n(&mailbox->readRequest, uint8_t{1}, __ATOMIC_RELAXED);
  return ECAT_S_NOERROR;
}

// Room one getNextCommand may fill: every write and read fragment, and never
// less than the two free places it asks for.
uint16_t CommandSlots(EcatMailBox* mailbox) {
  if (mailbox == nullptr) return 0;
  // Summed in 32 bits so that two 16-bit counts cannot wrap before the clamp. 3 writes and 2 reads
  // give 5; no fragments give 2, the room the repeat handshake needs for its toggle write and
  // register read; 65535 and 10 are held at 65535.
  const uint32_t slots = uint32_t{mailbox->writes.count} + mailbox->reads.count;
  return static_cast<uint16_t>(slots < 2u ? 2u : slots > UINT16_MAX ? UINT16_MAX : slots);
}

uint8_t State(EcatMailBox* mailbox) { return EcatMailboxGetState(mailbox); }
uint32_t Flags(EcatMailBox* mailbox) { return mailbox != nullptr ? mailbox->flags : 0u; }
EcatMaster* Master(EcatMailBox* mailbox) { return EcatMailboxGetMasterPtr(mailbox); }
// Goes by the block, not by the mailbox's protocol list: a listed protocol may have no block, and
// then nothing would run it.
uint32_t HasProtocol(EcatMailBox* mailbox, uint32_t type) { return EcatMailboxGetBlock(mailbox, type) != nullptr ? 1u : 0u; }

uint32_t InitCmdCreate(uint32_t type, EcatMailboxInitCmd** command) {
  if (command == nullptr) return ECAT_E_INVALIDPOINTER;
  void* created = nullptr;
  switch (type) {
    case ECAT_MBX_TYPE_COE: created = EcatMailboxCoEInitCmdCreate(); break;
    case ECAT_MBX_TYPE_EOE: created = EcatMailboxEoEInitCmdCreate(); break;
    case ECAT_MBX_TYPE_AOE: created = EcatMailboxAoEInitCmdCreate(); break;
    case ECAT_MBX_TYPE_SOE: created = EcatMailboxSoEInitCmdCreate(); break;
    // A type without init commands, FoE for one, is no error: the call succeeds with a null
    // command. Callers must test the pointer as well as the code.
    default:
      *command = nullptr;
      return ECAT_S_NOERROR;
  }
  *command = static_cast<EcatMailboxInitCmd*>(created);
  return created != nullptr ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
}

// Every kind begins with its head, whose first word is the protocol number.
uint32_t TypeOf(const EcatMailboxInitCmd* command) {
  // Reads through the pointer unchecked, so each caller tests for null first.
  return reinterpret_cast<const EcatMailboxInitCmdHead*>(command)->type;
}

uint32_t InitCmdSetParams(EcatMailboxInitCmd* command, const void* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  // The command kinds are separate types, so the pointer goes through void to be cast to the one
  // its head names. Nothing checks desc, which must be the description of the same protocol as the
  // command.
  void* record = command;
  switch (TypeOf(command)) {
    case ECAT_MBX_TYPE_COE:
      return EcatMailboxCoEInitCmdSetParams(static_cast<EcatMailboxCoEInitCmd*>(record),
                                            static_cast<const DescCanInitCmd*>(desc));
    case ECAT_MBX_TYPE_EOE:
      return EcatMailboxEoEInitCmdSetParams(static_cast<EcatMailboxEoEInitCmd*>(record),
                                            static_cast<const DescEoEInitCmd*>(desc));
    case ECAT_MBX_TYPE_AOE:
      return EcatMailboxAoEInitCmdSetParams(static_cast<EcatMailboxAoEInitCmd*>(record),
                                            static_cast<const DescAoEInitCmd*>(desc));
    // InitCmdCreate makes four kinds only, so what is left here is SoE. A fifth kind would need
    // its own case here, in InitCmdAdd and in InitCmdDestroy, or it would be handled as an SoE
    // command.
    default:
      return EcatMailboxSoEInitCmdSetParams(static_cast<EcatMailboxSoEInitCmd*>(record),
                                            static_cast<const DescSoEInitCmd*>(desc));
  }
}

uint32_t InitCmdAdd(EcatMailBox* mailbox, EcatMailboxInitCmd* command) {
  if (mailbox == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  void* record = command;
  switch (TypeOf(command)) {
    case ECAT_MBX_TYPE_COE: return EcatMailboxAddCoEInitCmd(mailbox, static_cast<EcatMailboxCoEInitCmd*>(record));
    case ECAT_MBX_TYPE_EOE: return EcatMailboxAddEoEInitCmd(mailbox, static_cast<EcatMailboxEoEInitCmd*>(record));
    case ECAT_MBX_TYPE_AOE: return EcatMailboxAddAoEInitCmd(mailbox, static_cast<EcatMailboxAoEInitCmd*>(record));
    default: return EcatMailboxAddSoEInitCmd(mailbox, static_cast<EcatMailboxSoEInitCmd*>(record));
  }
}

void InitCmdDestroy(EcatMailboxInitCmd* command) {
  // Lets the null command that InitCmdCreate gives for other types be passed here without a test.
  if (command == nullptr) return;
  void* record = command;
  switch (TypeOf(command)) {
    case ECAT_MBX_TYPE_COE: EcatMailboxCoECmdDestroy(static_cast<EcatMailboxCoEInitCmd*>(record)); break;
    case ECAT_MBX_TYPE_EOE: EcatMailboxEoECmdDestroy(static_cast<EcatMailboxEoEInitCmd*>(record)); break;
    case ECAT_MBX_TYPE_AOE: EcatMailboxAoECmdDestroy(static_cast<EcatMailboxAoEInitCmd*>(record)); break;
    default: EcatMailboxSoECmdDestroy(static_cast<EcatMailboxSoEInitCmd*>(record)); break;
  }
}

}  // namespace

// Builds without VoE: no mailbox has a VoE block.
extern "C" __attribute__((weak)) uint32_t EcatMailboxVoESetHandlerOf(EcatMailBox* mailbox,
                                                                     uint32_t (*)(const EcatVoEMessage*, uint32_t)) {
  // A null mailbox is told apart from a missing protocol, so a caller's mistake does not look like
  // a build without VoE.
  return mailbox == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_VOENOTSUPPORTED;
}
extern "C" __attribute__((weak)) uint32_t EcatMailboxVoEAddWriteDataOf(EcatMailBox* mailbox, uint32_t, uint16_t,
                                                                       uint32_t, uint16_t, const uint8_t*, uint32_t) {
  return mailbox == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_VOENOTSUPPORTED;
}

// Builds without the bridge: no mailbox has a slot.
extern "C" __attribute__((weak)) uint32_t EcatMailboxBridgeInitOf(EcatMailBox* mailbox, const uint8_t*, uint16_t,
                                                                  uint8_t) {
  return mailbox == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_NOTIMPL;
}
extern "C" __attribute__((weak)) uint32_t EcatMailboxBridgeGetDataOf(EcatMailBox* mailbox, uint16_t, uint8_t*,
                                                                     uint16_t*) {
  return mailbox == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_NOTIMPL;
}
extern "C" __attribute__((weak)) uint32_t EcatMailboxBridgeSetStateOf(EcatMailBox* mailbox, uint8_t) {
  return mailbox == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_NOTIMPL;
}
extern "C" __attribute__((weak)) uint8_t EcatMailboxBridgeGetStateOf(EcatMailBox*) { return 0; }

namespace {

EcatMailboxHooks MakeTable() {
  // A copy, so the null table itself stays as it is. An operation added to the table later keeps
  // its null answer until it is also assigned below.
  EcatMailboxHooks table = kEcatMailboxNullHooks;
  table.create = EcatMailBoxCreate;
  table.destroy = EcatMailBoxDestroy;
  table.setParams = EactMailBoxSetParams;
  table.init = Init;
  table.setParentId = EcatMailBoxSetParentId;
  table.setState = EcatMailboxSetState;
  table.setBootstrap = EcatMailBoxSetBootstrapParams;
  table.processTimeouts = EcatMailboxProcessTimeouts;
  // This and processTimeouts take the slaves' lock themselves; parseTelegram does not, although it
  // changes the same counters and fragment states, so its caller has to keep them from
  // overlapping.
  table.getNextCommand = EcatMailBoxGetNextCommand;
  table.parseTelegram = EcatMailBoxParseTelegram;
  table.getStatusBitAddr = StatusBit;
  table.setReadEvent = ReadEvent;
  table.getState = State;
  table.getFlags = Flags;
  table.getMaster = Master;
  table.hasProtocol = HasProtocol;
  table.initCmdCreate = InitCmdCreate;
  table.initCmdSetParams = InitCmdSetParams;
  table.initCmdAdd = InitCmdAdd;
  table.initCmdDestroy = InitCmdDestroy;
  // Changing the frame size rebuilds the fragments, so a commandSlots answer obtained earlier may
  // no longer fit.
  table.setMaxFrameSize = EcatMailBoxSetMaxFrameSize;
  table.commandSlots = CommandSlots;
  table.prepareTransition = EcatMailboxPrepareTransition;
  table.addNextTransitionCmd = EcatMailboxAddNextTransitionCmd;
  table.getFailInitCmdState = EcatMailboxGetFailInitCmdState;
  table.addCoEObject = AddCoEObject;
  table.odCreate = EcatSlaveODCreate;
  table.odRelease = OdRelease;
  table.odListType = OdListType;
  table.odReference = OdReference;
  // From here on the names are settled by the linker: a strong definition elsewhere in the build
  // replaces the weak one above, and the table needs no build switch.
  table.voeSetCallBackHandler = EcatMailboxVoESetHandlerOf;
  table.voeAddWriteData = EcatMailboxVoEAddWriteDataOf;
  table.bridgeInit = EcatMailboxBridgeInitOf;
  table.bridgeGetData = EcatMailboxBridgeGetDataOf;
  table.bridgeSetState = EcatMailboxBridgeSetStateOf;
  table.bridgeGetState = EcatMailboxBridgeGetStateOf;
  return table;
}

}  // namespace

extern "C" const EcatMailboxHooks* EcatMasterMailboxHooksOfBuild(void) {
  // Built on the first call, once even if threads race for it, and kept until the program ends, so
  // callers may hold on to the pointer.
  static const EcatMailboxHooks table = MakeTable();
  return &table;
}
