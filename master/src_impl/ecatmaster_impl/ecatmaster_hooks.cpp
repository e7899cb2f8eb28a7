/* The null tables of the later parts and this build's choice of tables
 * (weak, see ecatmaster_hooks.h). */
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"

#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// ---- Distributed clocks ----
uint32_t DcCreate(EcatMaster*, EcatDCSync** block) {
  *block = nullptr;
  // Success together with a null block: the return code does not tell the caller that there is no
  // clock state, only the pointer does. The other Dc functions here never dereference their block,
  // so that null can be handed back to them.
  return ECAT_S_NOERROR;
}
// Serves four slots of the table: destroy, clean, resendBegin and resendEnd. DcCreate allocates
// nothing, so destroy has nothing to free.
void DcBlock(EcatDCSync*) {}
// Shared by postInit, masterStart, masterStop, autoRecovery and diagnosticBits. Giving one of
// these slots its own behaviour needs a separate function, or the other four change with it.
uint32_t DcBlockStep(EcatDCSync*) { return ECAT_S_NOERROR; }
// Answers both isOwnedCmd and fillCmd with a bare 0 instead of a status name, so no command is
// ever claimed for the clocks.
uint32_t DcCommand(EcatDCSync*, EcatCommand*) { return 0; }
uint32_t DcParse(EcatDCSync*, EcatCommand*, const uint8_t*, uint16_t, uint16_t) { return ECAT_S_NOERROR; }
uint32_t DcAllow(EcatDCSync*, EcatSlave*, uint8_t, uint8_t* allowed) {
  *allowed = 1;
  // The flag has to be written as well as the status: a caller that reads it after success would
  // otherwise see its own old value. With 1 stored, the missing clocks hold back no transition,
  // whatever state is asked for.
  return ECAT_S_NOERROR;
}
uint32_t DcReset(EcatDCSync*, uint32_t) { return ECAT_S_NOERROR; }
uint32_t DcSlaveState(EcatDCSync*, EcatSlave*, uint8_t) { return ECAT_S_NOERROR; }
// Fails without touching the output, so the caller must check the code before it reads the time.
// DcDeviation behaves the same way.
uint32_t DcTime(EcatDCSync*, uint64_t*) { return ECAT_E_NOTIMPL; }
// There is no status beside this value, so a caller cannot tell the 0 given here from a computed
// start time of 0.
uint64_t DcStartTime(EcatDCSync*) { return 0; }
uint32_t DcDeviation(EcatDCSync*, int64_t*) { return ECAT_E_NOTIMPL; }
// Fills initReceiveTime, which reports an error where the start, stop and reset slots of the same
// table report success.
uint32_t DcAbsent(EcatDCSync*) { return ECAT_E_NOTIMPL; }

// ---- Cyclic update: nothing applied, nothing raised ----
void CyclicLost(EcatMaster*, EcatCommand* const*, uint16_t, uint32_t) {}
// The error code is dropped and the command left unmarked, so a failed cyclic command leaves no
// trace through this table, and CyclicRecovered has nothing to undo.
void CyclicError(EcatMaster*, EcatCommand*, uint32_t) {}
void CyclicRecovered(EcatMaster*, EcatCommand*) {}

// ---- Worker and slave-to-slave copy: not there yet ----
uint32_t RuntimeStep(EcatMaster*) { return ECAT_S_NOERROR; }
// Nothing to wind down, because RuntimeStep starts nothing and keeps no state on the master.
void RuntimeDone(EcatMaster*) {}

// ---- EL6688 ----
uint32_t El6688Create(EcatMaster*, EcatEL6688ExtSync** block) {
  *block = nullptr;
  // As with DcCreate, a null block is a successful result, and the El6688 functions below ignore
  // the pointer they get.
  return ECAT_S_NOERROR;
}
void El6688Block(EcatEL6688ExtSync*) {}
// Five slots share this one: masterStart, masterStop, diagnosticBits, externalUnitUsable and
// externalUnitStep. The last two therefore give the same answer, and neither looks at a unit.
uint32_t El6688Step(EcatEL6688ExtSync*) { return ECAT_S_NOERROR; }
uint32_t El6688SlaveState(EcatEL6688ExtSync*, EcatSlave*, uint8_t) { return ECAT_S_NOERROR; }

// ---- Topology line ----
uint32_t TopologyCreate(EcatMaster*, EcatTopologyLine** line) {
  *line = nullptr;
  // Success with no line object; TopologyUpdate later accepts the null line and also reports
  // success, so startup passes through without a topology.
  return ECAT_S_NOERROR;
}
void TopologyLine(EcatTopologyLine*) {}
uint32_t TopologyUpdate(EcatMaster*, EcatTopologyLine*) { return ECAT_S_NOERROR; }

// ---- Object dictionaries, EoE tunnel, request table ----
uint32_t MasterStep(EcatMaster*) { return ECAT_S_NOERROR; }
// Used for two unrelated slots, the remove of the AoE dictionary and the release of the request
// table. Both match creators that allocate nothing.
void MasterDone(EcatMaster*) {}
uint32_t OdSlaveAdd(EcatMaster*, EcatSlave*) { return ECAT_S_NOERROR; }
uint32_t EoeInit(EcatMaster*, EcatEoETunnel** tunnel) {
  *tunnel = nullptr;
  // The tunnel pointer is cleared before success is reported, so a caller never keeps an
  // uninitialised pointer to pass on to uninit or down.
  return ECAT_S_NOERROR;
}
void EoeUninit(EcatEoETunnel*) {}
// The requested count is ignored and no table is allocated, yet the call succeeds.
uint32_t RequestsCreate(EcatMaster*, uint32_t) { return ECAT_S_NOERROR; }

// ---- Mailbox engine: there is none, so no slave has a mailbox ----
EcatMailBox* MailboxCreate() { return nullptr; }
// The only mailbox MailboxCreate hands out is null, so there is nothing to free.
void MailboxDestroy(EcatMailBox*) {}
// From here on most mailbox calls refuse with ECAT_E_MBXNOTSUPPORTED instead of reporting success
// as the clock stubs do. A slave configured with a mailbox thus gets an error rather than a setup
// that silently does nothing.
uint32_t MailboxSetParams(EcatMailBox*, const DescMailbox*) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t MailboxInit(EcatMailBox*, EcatMaster*, EcatSlave*, uint16_t) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t MailboxId(EcatMailBox*, uint16_t) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t MailboxTransition(EcatMailBox*, uint32_t) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t MailboxState(EcatMailBox*, uint8_t) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t MailboxBootstrap(EcatSlave*, uint8_t) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t MailboxTimeouts(EcatMailBox*, uint8_t) { return ECAT_E_MBXNOTSUPPORTED; }
// Ends a caller's fetch loop at once with a status instead of an error. Neither the command array
// nor the count is written, so the return code must be looked at first.
uint32_t MailboxNext(EcatMailBox*, EcatCommand**, uint16_t, uint16_t*) { return ECAT_S_NOMOREITEMS; }
uint32_t MailboxParse(EcatMailBox*, EcatCommand*, uint32_t) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t MailboxStatusBit(EcatMailBox*, uint16_t*) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t MailboxReadEvent(EcatMailBox*) { return ECAT_E_MBXNOTSUPPORTED; }
uint8_t MailboxGetState(EcatMailBox*) { return 0; }
uint32_t MailboxFlags(EcatMailBox*) { return 0; }
// Callers that go from a mailbox to its master get null here and must test it before use.
EcatMaster* MailboxMaster(EcatMailBox*) { return nullptr; }
uint32_t MailboxProtocol(EcatMailBox*, uint32_t) { return 0; }
// Reports an empty entry and leaves all four outputs as they were; they hold no usable values
// after this return.
uint32_t MailboxFailed(EcatMailBox*, uint32_t, uint8_t*, uint16_t*, uint16_t*, uint32_t*) { return ECAT_E_ENTRYEMPTY; }
uint32_t MailboxCoE(EcatMailBox*, EcatCoEObject*) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t OdCreate(uint16_t, uint16_t, EcatSlaveOD** od) {
  *od = nullptr;
  // Unlike the other creators with an output pointer, this one fails, but it still clears the
  // pointer first, so a caller that goes on to OdRelease passes null instead of garbage.
  return ECAT_E_MBXNOTSUPPORTED;
}
void OdRelease(EcatSlaveOD*) {}
uint16_t OdListType(const EcatSlaveOD*) { return 0; }
uint8_t OdReference(EcatSlaveOD*, int8_t) { return 0; }
// The callback is not stored, so a handler passed in here is never called, and the error code says
// so.
uint32_t VoeHandler(EcatMailBox*, uint32_t (*)(const EcatVoEMessage*, uint32_t)) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t VoeWrite(EcatMailBox*, uint32_t, uint16_t, uint32_t, uint16_t, const uint8_t*, uint32_t) {
  return ECAT_E_MBXNOTSUPPORTED;
}
uint32_t BridgeInit(EcatMailBox*, const uint8_t*, uint16_t, uint8_t) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t BridgeData(EcatMailBox*, uint16_t, uint8_t*, uint16_t*) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t BridgeSetState(EcatMailBox*, uint8_t) { return ECAT_E_MBXNOTSUPPORTED; }
uint8_t BridgeGetState(EcatMailBox*) { return 0; }
uint32_t InitCmdCreate(uint32_t, EcatMailboxInitCmd** command) {
  *command = nullptr;
  // Creation succeeds with a null command, so the refusal comes one step later: InitCmdSetParams
  // and InitCmdAdd return ECAT_E_MBXNOTSUPPORTED. A caller must not dereference the command on the
  // strength of the success code.
  return ECAT_S_NOERROR;
}
uint32_t InitCmdSetParams(EcatMailboxInitCmd*, const void*) { return ECAT_E_MBXNOTSUPPORTED; }
uint32_t InitCmdAdd(EcatMailBox*, EcatMailboxInitCmd*) { return ECAT_E_MBXNOTSUPPORTED; }
void InitCmdDestroy(EcatMailboxInitCmd*) {}
uint32_t MailboxFrameSize(EcatMailBox*, uint16_t, uint16_t, uint8_t) { return ECAT_E_MBXNOTSUPPORTED; }
// With no mailbox there are no commands to queue, so the slot count is zero.
uint16_t MailboxSlots(EcatMailBox*) { return 0; }

// ---- Transition unit: none, so no transition runs ----
uint32_t UnitCreate(EcatSlave*, EcatSlaveTransitionUnit** unit) {
  *unit = nullptr;
  return ECAT_S_NOERROR;
}
void UnitDestroy(EcatSlaveTransitionUnit*) {}
uint32_t UnitTransition(EcatSlaveTransitionUnit*, uint32_t* transition) {
  *transition = 0;
  // Success invites the caller to read the transition, so the 0 must be stored first; without it
  // the caller could act on a leftover value from an earlier query.
  return ECAT_S_NOERROR;
}
uint32_t UnitParse(EcatSlaveTransitionUnit*, EcatCommand*, const uint8_t*, const uint8_t*, uint16_t, uint16_t) {
  // Takes the telegram as handled without looking at the command, the data or the counters.
  return ECAT_S_NOERROR;
}

// ---- Hot connect: no groups ----
uint32_t GroupCreate(EcatSlaveHotConnectGroup** group) {
  *group = nullptr;
  return ECAT_S_NOERROR;
}
void GroupDestroy(EcatSlaveHotConnectGroup*) {}
uint32_t GroupSetMembers(EcatSlaveHotConnectGroup*, uint16_t) { return ECAT_S_NOERROR; }
// GroupSetMembers drops its argument, so this does not read back what was set: after setting 3
// members the answer is still 0.
uint16_t GroupMembers(const EcatSlaveHotConnectGroup*) { return 0; }
// The one group call that fails. The command is neither kept nor freed here, so it stays with the
// caller.
uint32_t GroupAddIdentify(EcatSlaveHotConnectGroup*, EcatCommand*) { return ECAT_E_NOTIMPL; }
uint32_t HotConnectInitialize(EcatMaster*) { return ECAT_S_NOMOREITEMS; }
uint32_t HotConnectIdentify(EcatMaster*, uint16_t* found) {
  *found = 0;
  // A plain 1, where the neighbouring functions return named codes. The count is set to 0
  // beforehand, so a caller that reads it finds no identified group.
  return 1;
}

}  // namespace

extern "C" {

// Slots are bound by name, and a slot left out would hold a null function pointer. A member added
// to EcatDcHooks therefore needs an entry here, in the order of its declaration, as C++ requires
// of designated initialisers.
const EcatDcHooks kEcatDcNullHooks = {.create = DcCreate,
                                      .destroy = DcBlock,
                                      .clean = DcBlock,
                                      .postInit = DcBlockStep,
                                      .masterStart = DcBlockStep,
                                      .masterStop = DcBlockStep,
                                      .isOwnedCmd = DcCommand,
                                      .fillCmd = DcCommand,
                                      .parseCmd = DcParse,
                                      .allowTransition = DcAllow,
                                      .autoRecovery = DcBlockStep,
                                      .reset = DcReset,
                                      .slaveStateChange = DcSlaveState,
                                      .getDcTime = DcTime,
                                      .startTimeCyclicOperation = DcStartTime,
                                      .resendBegin = DcBlock,
                                      .resendEnd = DcBlock,
                                      .diagnosticBits = DcBlockStep,
                                      .deviation = DcDeviation,
                                      .initReceiveTime = DcAbsent};
const EcatEl6688Hooks kEcatEl6688NullHooks = {.create = El6688Create,
                                              .destroy = El6688Block,
                                              .masterStart = El6688Step,
                                              .masterStop = El6688Step,
                                              .clean = El6688Block,
                                              .diagnosticBits = El6688Step,
                                              .externalUnitUsable = El6688Step,
                                              .externalUnitStep = El6688Step,
                                              .slaveStateChange = El6688SlaveState};
const EcatTopologyHooks kEcatTopologyNullHooks = {
    .create = TopologyCreate, .destroy = TopologyLine, .reset = TopologyLine, .update = TopologyUpdate};
const EcatAoeOdHooks kEcatAoeOdNullHooks = {.install = MasterStep, .remove = MasterDone};
const EcatMasterOdHooks kEcatMasterOdNullHooks = {.slaveAdd = OdSlaveAdd};
const EcatEoeHooks kEcatEoeNullHooks = {.init = EoeInit, .uninit = EoeUninit, .down = EoeUninit};
const EcatRequestHooks kEcatRequestNullHooks = {.create = RequestsCreate, .release = MasterDone};
// MailboxTransition fills both prepareTransition and addNextTransitionCmd, so the two refuse
// alike. The remaining slots have a function each.
const EcatMailboxHooks kEcatMailboxNullHooks = {.create = MailboxCreate,
                                                .destroy = MailboxDestroy,
                                                .setParams = MailboxSetParams,
                                                .init = MailboxInit,
                                                .setParentId = MailboxId,
                                                .prepareTransition = MailboxTransition,
                                                .addNextTransitionCmd = MailboxTransition,
                                                .setState = MailboxState,
                                                .setBootstrap = MailboxBootstrap,
                                                .processTimeouts = MailboxTimeouts,
                                                .getNextCommand = MailboxNext,
                                                .parseTelegram = MailboxParse,
                                                .getStatusBitAddr = MailboxStatusBit,
                                                .setReadEvent = MailboxReadEvent,
                                                .getState = MailboxGetState,
                                                .getFlags = MailboxFlags,
                                                .getMaster = MailboxMaster,
                                                .hasProtocol = MailboxProtocol,
                                                .getFailInitCmdState = MailboxFailed,
                                                .addCoEObject = MailboxCoE,
                                                .odCreate = OdCreate,
                                                .odRelease = OdRelease,
                                                .odListType = OdListType,
                                                .odReference = OdReference,
                                                .voeSetCallBackHandler = VoeHandler,
                                                .voeAddWriteData = VoeWrite,
                                                .bridgeInit = BridgeInit,
                                                .bridgeGetData = BridgeData,
                                                .bridgeSetState = BridgeSetState,
                                                .bridgeGetState = BridgeGetState,
                                                .initCmdCreate = InitCmdCreate,
                                                .initCmdSetParams = InitCmdSetParams,
                                                .initCmdAdd = InitCmdAdd,
                                                .initCmdDestroy = InitCmdDestroy,
                                                .setMaxFrameSize = MailboxFrameSize,
                                                .commandSlots = MailboxSlots};
const EcatTransitionHooks kEcatTransitionNullHooks = {
    .create = UnitCreate, .destroy = UnitDestroy, .getTransition = UnitTransition, .parseCmd = UnitParse};
const EcatHotConnectHooks kEcatHotConnectNullHooks = {.groupCreate = GroupCreate,
                                                      .groupDestroy = GroupDestroy,
                                                      .groupSetMembersCnt = GroupSetMembers,
                                                      .groupGetMembersCnt = GroupMembers,
                                                      .groupAddIdentifyCmd = GroupAddIdentify,
                                                      .initialize = HotConnectInitialize,
                                                      .runIdentification = HotConnectIdentify};
const EcatCyclicHooks kEcatCyclicNullHooks = {
    .framesLost = CyclicLost, .commandError = CyclicError, .commandRecovered = CyclicRecovered};
// RuntimeStep stands for both workerTasks and checkBusStatus, so the bus check reports no error
// without examining anything.
const EcatRuntimeHooks kEcatRuntimeNullHooks = {
    .workerTasks = RuntimeStep, .workerStopped = RuntimeDone, .checkBusStatus = RuntimeStep};

// This build's tables: a part's folder overrides its function.
__attribute__((weak)) const EcatDcHooks* EcatMasterDcHooksOfBuild(void) { return &kEcatDcNullHooks; }
// Weak linkage lets an ordinary definition of the same function elsewhere in the link take its
// place without a duplicate symbol error. The choice is made per table: an override supplies the
// whole table, and its slots are not merged with the null ones.
__attribute__((weak)) const EcatEl6688Hooks* EcatMasterEl6688HooksOfBuild(void) { return &kEcatEl6688NullHooks; }
__attribute__((weak)) const EcatTopologyHooks* EcatMasterTopologyHooksOfBuild(void) { return &kEcatTopologyNullHooks; }
__attribute__((weak)) const EcatAoeOdHooks* EcatMasterAoeOdHooksOfBuild(void) { return &kEcatAoeOdNullHooks; }
__attribute__((weak)) const EcatMasterOdHooks* EcatMasterMasterOdHooksOfBuild(void) { return &kEcatMasterOdNullHooks; }
__attribute__((weak)) const EcatEoeHooks* EcatMasterEoeHooksOfBuild(void) { return &kEcatEoeNullHooks; }
__attribute__((weak)) const EcatRequestHooks* EcatMasterRequestHooksOfBuild(void) { return &kEcatRequestNullHooks; }
__attribute__((weak)) const EcatMailboxHooks* EcatMasterMailboxHooksOfBuild(void) { return &kEcatMailboxNullHooks; }
// On ELF linkers an archive member is not pulled in merely to replace a weak definition already
// found, so an override kept in a static library must be linked in by other means, or this null
// table stays in force.
__attribute__((weak)) const EcatHotConnectHooks* EcatMasterHotConnectHooksOfBuild(void) {
  return &kEcatHotConnectNullHooks;
}
__attribute__((weak)) const EcatTransitionHooks* EcatMasterTransitionHooksOfBuild(void) {
  return &kEcatTransitionNullHooks;
}
__attribute__((weak)) const EcatCyclicHooks* EcatMasterCyclicHooksOfBuild(void) { return &kEcatCyclicNullHooks; }
__attribute__((weak)) const EcatRuntimeHooks* EcatMasterRuntimeHooksOfBuild(void) { return &kEcatRuntimeNullHooks; }

// The set is put together on the first call and kept; later calls return the same pointer. C++
// guards the initialisation of a local static, so threads that arrive together see one finished
// set.
const EcatMasterHooks* EcatMasterHooksOfBuild(void) {
  // These entries are positional and must follow the member order of EcatMasterHooks. The weak
  // getters above return distinct pointer types, so swapping two of them fails to compile.
  // EcatMasterIdentificationHooksOfBuild has no weak default among them, so the link needs a
  // definition of it.
  static const EcatMasterHooks hooks = {
      EcatMasterDcHooksOfBuild(),      EcatMasterEl6688HooksOfBuild(),    EcatMasterTopologyHooksOfBuild(),
      EcatMasterAoeOdHooksOfBuild(),   EcatMasterMasterOdHooksOfBuild(),  EcatMasterEoeHooksOfBuild(),
      EcatMasterRequestHooksOfBuild(), EcatMasterMailboxHooksOfBuild(),   EcatMasterHotConnectHooksOfBuild(),
      EcatMasterIdentificationHooksOfBuild(), EcatMasterTransitionHooksOfBuild(),
      EcatMasterCyclicHooksOfBuild(), EcatMasterRuntimeHooksOfBuild()};
  // Points to static storage: it stays valid after the return, and the caller must not free it.
  return &hooks;
}

}  // extern "C"
