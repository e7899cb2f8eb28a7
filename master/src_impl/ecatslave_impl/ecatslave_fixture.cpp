// Test support of the slave object (see the header).
#include "src_impl/ecatslave_impl/ecatslave_fixture.h"

#include <string.h>

#include "modules/ecatobject/src/ecatobject/ecatobject.h"
#include "mprs/include/ecatmprs/ecatxml.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_slave_test {
namespace {

EcatMailBox* Box(EcatSlave* slave) { return slave->mailbox; }

void Note(EcatMailBox* box, std::string call) { box->calls.push_back(std::move(call)); }

}  // namespace

// Hooks with a note append to the box's call list in the order they run. Answers come from plain
// fields such as coe, voe, statusBit and failed, which a test may set beforehand.
const EcatMailboxHooks kRecordingMailbox = {
    .create = []() -> EcatMailBox* { return new EcatMailBox; },
    .destroy = [](EcatMailBox* box) { delete box; },
    .setParams = [](EcatMailBox* box, const DescMailbox* desc) -> uint32_t {
      box->flags = desc->flags;
      // Without this flag statusBit keeps 0xFFFF, which getStatusBitAddr below reads as "no status
      // bit".
      if ((desc->flags & DESC_MBX_RECV_STATUS_BIT_ADDR) != 0) box->statusBit = static_cast<uint16_t>(desc->recvStatusBitAddr);
      return 0;
    },
    .init = [](EcatMailBox* box, EcatMaster* master, EcatSlave*, uint16_t) -> uint32_t {
      // Until init has run, getMaster returns null.
      box->master = master;
      Note(box, "init");
      return 0;
    },
    .setParentId = [](EcatMailBox* box, uint16_t id) -> uint32_t {
      Note(box, "parent " + std::to_string(id));
      return 0;
    },
    .prepareTransition = [](EcatMailBox*, uint32_t) -> uint32_t { return ECAT_S_NOMOREITEMS; },
    .addNextTransitionCmd = [](EcatMailBox*, uint32_t) -> uint32_t { return ECAT_S_NOMOREITEMS; },
    .setState = [](EcatMailBox* box, uint8_t state) -> uint32_t {
      box->state = state;
      Note(box, "state " + std::to_string(state));
      return 0;
    },
    .setBootstrap = [](EcatSlave* slave, uint8_t on) -> uint32_t {
      // This hook gets the slave instead of the box, so the slave must already have its mailbox.
      Note(Box(slave), "bootstrap " + std::to_string(on));
      return 0;
    },
    .processTimeouts = [](EcatMailBox* box, uint8_t force) -> uint32_t {
      // Unforced calls leave no note, so the call list shows only the forced expiries.
      if (force != 0) Note(box, "expire");
      return 0;
    },
    .getNextCommand = [](EcatMailBox* box, EcatCommand**, uint16_t, uint16_t* count) -> uint32_t {
      Note(box, "next");
      *count = 0;
      return 0;
    },
    .parseTelegram = [](EcatMailBox*, EcatCommand*, uint32_t) -> uint32_t { return 0; },
    .getStatusBitAddr = [](EcatMailBox* box, uint16_t* address) -> uint32_t {
      if (box->statusBit == 0xFFFF) return ECAT_E_NOSTATUSBIT;
      *address = box->statusBit;
      return 0;
    },
    .setReadEvent = [](EcatMailBox* box) -> uint32_t {
      // The flag comes from setParams, so a box made without a mailbox description refuses the
      // read event.
      if ((box->flags & ECAT_SLAVE_MBX_STATUS_BIT) == 0) return ECAT_E_NOSTATUSPOLLING;
      ++box->readEvents;
      return 0;
    },
    .getState = [](EcatMailBox* box) -> uint8_t { return box->state; },
    .getFlags = [](EcatMailBox* box) -> uint32_t { return box->flags; },
    .getMaster = [](EcatMailBox* box) -> EcatMaster* { return box->master; },
    .hasProtocol = [](EcatMailBox* box, uint32_t type) -> uint32_t {
      // Protocols other than CoE and VoE are reported as missing.
      return (type == ECAT_SLAVE_MBX_COE && box->coe) || (type == ECAT_SLAVE_MBX_VOE && box->voe) ? 1u : 0u;
    },
    .getFailInitCmdState = [](EcatMailBox* box, uint32_t mode, uint8_t* kind, uint16_t* row, uint16_t* state,
                              uint32_t* transition) -> uint32_t {
      // Clearing drops the entries and hands back clearResult, so a test can make this step fail.
      // The output pointers are not written.
      if (mode == 2) {
        box->failed.clear();
        box->failedCursor = 0;
        return box->clearResult;
      }
      // Mode 0 rewinds and then reads like any other call. With two entries, mode 0 gives the
      // first, mode 1 the second, and another mode 1 gives ECAT_E_ENTRYEMPTY.
      if (mode == 0) box->failedCursor = 0;
      if (box->failedCursor >= box->failed.size()) return ECAT_E_ENTRYEMPTY;
      const EcatMailBox::Failed& entry = box->failed[box->failedCursor++];
      *kind = entry.kind;
      *row = entry.row;
      *state = entry.state;
      *transition = entry.transition;
      return 0;
    },
    .addCoEObject = [](EcatMailBox* box, EcatCoEObject*) -> uint32_t {
      // Only the fact of the call is kept; the request is neither stored nor freed.
      Note(box, "coe");
      return ECAT_S_QUEUED;
    },
    .odCreate = [](uint16_t, uint16_t listType, EcatSlaveOD** od) -> uint32_t {
      *od = new EcatSlaveOD{listType, 1};
      // The new cache starts with one reference, which belongs to the caller.
      return 0;
    },
    .odRelease = [](EcatSlaveOD* od) { delete od; },
    .odListType = [](const EcatSlaveOD* od) -> uint16_t { return od->listType; },
    .odReference = [](EcatSlaveOD* od, int8_t delta) -> uint8_t {
      // A delta of 0 just reads the count, which EcatSlaveDestroySlaveOD relies on. The sum is an
      // int, hence the cast back. Nothing is deleted at zero; that is left to odRelease.
      od->references = static_cast<uint8_t>(od->references + delta);
      return od->references;
    },
    .voeSetCallBackHandler = [](EcatMailBox* box, uint32_t (*)(const EcatVoEMessage*, uint32_t)) -> uint32_t {
      return box->voe ? 0u : ECAT_E_VOENOTSUPPORTED;
    },
    .voeAddWriteData = [](EcatMailBox* box, uint32_t, uint16_t, uint32_t, uint16_t, const uint8_t*,
                          uint32_t) -> uint32_t { return box->voe ? ECAT_S_QUEUED : ECAT_E_VOENOTSUPPORTED; },
    .bridgeInit = [](EcatMailBox* box, const uint8_t*, uint16_t, uint8_t) -> uint32_t {
      // The arguments are ignored; bridgeGetState reports 2 until bridgeSetState changes it.
      box->bridgeState = 2;
      return 0;
    },
    .bridgeGetData = [](EcatMailBox*, uint16_t size, uint8_t*, uint16_t* length) -> uint32_t {
      *length = 16;
      // The length of 16 is set even when the buffer is too small, so the caller learns the size
      // it needs. No data bytes are written.
      return size < 16 ? ECAT_E_BUFFERSIZE : 0u;
    },
    .bridgeSetState = [](EcatMailBox* box, uint8_t state) -> uint32_t {
      box->bridgeState = state;
      return 0;
    },
    .bridgeGetState = [](EcatMailBox* box) -> uint8_t { return box->bridgeState; },
    // The slave tests load no mailbox init commands.
    .initCmdCreate = [](uint32_t, EcatMailboxInitCmd** command) -> uint32_t {
      *command = nullptr;
      return 0;
    },
    .initCmdSetParams = [](EcatMailboxInitCmd*, const void*) -> uint32_t { return 0; },
    .initCmdAdd = [](EcatMailBox*, EcatMailboxInitCmd*) -> uint32_t { return ECAT_E_MBXNOTSUPPORTED; },
    .initCmdDestroy = [](EcatMailboxInitCmd*) {},
    .setMaxFrameSize = [](EcatMailBox* box, uint16_t, uint16_t size, uint8_t) -> uint32_t {
      Note(box, "frame size " + std::to_string(size));
      return 0;
    },
    .commandSlots = [](EcatMailBox*) -> uint16_t { return 4; },
};

// A test sets the unit's transition field to choose what getTransition reports. Of each parsed
// command only the working counter is kept.
const EcatTransitionHooks kRecordingTransition = {
    .create = [](EcatSlave*, EcatSlaveTransitionUnit** unit) -> uint32_t {
      *unit = new EcatSlaveTransitionUnit;
      return 0;
    },
    .destroy = [](EcatSlaveTransitionUnit* unit) { delete unit; },
    .getTransition = [](EcatSlaveTransitionUnit* unit, uint32_t* transition) -> uint32_t {
      *transition = unit->transition;
      return 0;
    },
    .parseCmd = [](EcatSlaveTransitionUnit* unit, EcatCommand*, const uint8_t*, const uint8_t*, uint16_t,
                   uint16_t workingCounter) -> uint32_t {
      unit->parsedCounters.push_back(workingCounter);
      return 0;
    },
};

// ---- Master object ----

namespace {

// The user pointer is the MasterServices that attached this callback in its constructor.
uint32_t Send(void* user, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  static_cast<MasterServices*>(user)->events.push_back({code, a1, a2, a3});
  return 0;
}

// Accepts every handle without storing it, so adding process variables succeeds although no
// storage stands behind the object.
uint32_t StorageAdd(void*, uint32_t, uint32_t, uint32_t) { return 0; }

}  // namespace

// Each service is registered before its callback is attached to it. The callbacks hold this
// object's address, which is why the class cannot be copied.
MasterServices::MasterServices() {
  EcatObjectCreate(nullptr, nullptr, &object_);
  EcatObjectRegCallback(object_, ECAT_EVENTHANDLER_EVENTSEND);
  EcatObjectAttach(object_, ECAT_EVENTHANDLER_EVENTSEND, EcatObjectCallbackOf(&Send), this,
                   ECAT_OBJECT_DEFAULT_PRIORITY);
  EcatObjectRegCallback(object_, ECAT_OBJECTSTORAGE_ADD);
  EcatObjectAttach(object_, ECAT_OBJECTSTORAGE_ADD, EcatObjectCallbackOf(&StorageAdd), this,
                   ECAT_OBJECT_DEFAULT_PRIORITY);
}

MasterServices::~MasterServices() { EcatObjectDestroy(object_); }

// ---- Master ----

SlaveBench::SlaveBench() {
  master_ = EcatMasterCreate(nullptr);
  if (master_ == nullptr) return;
  // The table is copied and only two entries are replaced, so the table the master came with stays
  // as it was and the remaining hooks keep working. The copy is a member because the master points
  // to it for its whole life.
  hooks_ = *master_->hooks;
  hooks_.mailbox = &kRecordingMailbox;
  hooks_.transition = &kRecordingTransition;
  master_->hooks = &hooks_;
  // The object belongs to services_. The destructor body destroys the master before members go, so
  // the object outlives it.
  master_->object = services_.Object();
  master_->maxFrameSize = ECAT_SLAVE_FRAME_LIMIT;
  master_->configFlags = ECAT_MASTER_CFG_NAME;
  ecat_test::TraceEverything(&master_->trace);
}

SlaveBench::~SlaveBench() {
  // Loose slaves are not in the master's table and point to the master, so they go first, while it
  // still exists.
  for (EcatSlave* slave : loose_) EcatSlaveDestroy(slave);
  if (master_ == nullptr) return;
  // Cleared so that EcatMasterDestroy finds no command here.
  master_->mailboxStateCommand = nullptr;
  EcatMasterDestroy(master_);
}

EcatSlave* SlaveBench::NewSlave(uint16_t fixedAddress, const char* name, bool mailbox) {
  EcatSlave* slave = EcatSlaveCreate(master_);
  if (slave == nullptr) return nullptr;
  // Recorded at once, so the bench destructor destroys the slave whatever the caller does with it.
  loose_.push_back(slave);
  slave->fixedAddress = fixedAddress;
  if (name != nullptr) {
    // Only the name is filled in, and the flags tell the setter so. The cast is needed because the
    // descriptor holds a non-const pointer.
    DescSlave desc{};
    desc.name = const_cast<char*>(name);
    desc.flags = DESC_SLAVE_NAME;
    EcatSlaveSetParams(slave, &desc);
  }
  // The box is created but not initialised: its master stays null and its flags zero until the
  // mailbox is linked, for example by EcatSlaveSetCmdIds.
  if (mailbox) slave->mailbox = hooks_.mailbox->create();
  EcatSlaveCritSecInit(slave, master_->slavesLock);
  return slave;
}

std::vector<std::string> SlaveBench::TakeTrace() {
  std::vector<std::string> lines;
  // The qualified name calls the trace reader's function rather than this method. Only the message
  // text is kept.
  for (const ecat_test::TraceLine& line : ecat_test::TakeTrace(&master_->trace)) lines.push_back(line.message);
  return lines;
}

// ---- Loader ----

namespace {

// User data of all parser callbacks. The slave is set only while a Slave element is open, and
// inputs remembers which section the next variable belongs to.
struct LoadState {
  EcatMaster* master;
  bool add;
  EcatSlave* slave = nullptr;
  bool inputs = false;
  Loaded* loaded;
};

LoadState* State(void* user) { return static_cast<LoadState*>(user); }

// The callbacks capture nothing, so whatever they share goes through the parser's user pointer.
// Callbacks that touch the master's own configuration do nothing when add is false.
void AttachHandlers(EcatXmlParser* parser) {
  EcatXmlSetMasterHandlers(parser, nullptr, [](void* user, DescMaster* desc) {
    if (State(user)->add) EcatMasterSetParams(State(user)->master, desc);
  });
  EcatXmlSetSlaveHandlers(
      parser, [](void* user) { State(user)->slave = EcatSlaveCreate(State(user)->master); },
      [](void* user, DescSlave* desc) {
        // Runs at the end of the Slave element, when its process data, mailbox and init commands
        // have already been put on the slave by their own callbacks.
        LoadState* state = State(user);
        EcatSlave* slave = state->slave;
        // The pointer is taken out of the state so that LoadEni does not destroy a finished slave
        // a second time.
        state->slave = nullptr;
        EcatSlaveSetParams(slave, desc);
        // The setter reads the descriptor, so its owned parts may be freed only now.
        EcatDescSlaveFreeOwned(desc);
        // Here 0 means the slave was not added. It then still belongs to the loader, which
        // destroys it and leaves it out of the result.
        if (state->add && EcatMasterAddSlave(state->master, slave) == 0) {
          EcatSlaveDestroy(slave);
          return;
        }
        state->loaded->slaves.push_back(slave);
      });
  EcatXmlSetProcessDataHandlers(parser, nullptr, [](void* user, DescProcessData* desc) {
    EcatSlaveSetProcessData(State(user)->slave, desc);
  });
  EcatXmlSetSyncMgrSettingsHandlers(parser, nullptr, [](void* user, DescSyncMgrSettings* desc, uint32_t sm) {
    // Called for each sync manager element, as no callback knows whether it is the first; the
    // settings need the array to exist.
    EcatSlaveAllocSyncManagers(State(user)->slave);
    EcatSlaveSetSyncManagerSettings(State(user)->slave, sm, desc);
    EcatDescSyncMgrSettingsFreeOwned(desc);
  });
  EcatXmlSetRxTxPdoHandlers(parser, nullptr, [](void* user, int isRx, DescRxTxPdo* desc) {
    if (isRx != 0) {
      EcatSlaveAddRxPdo(State(user)->slave, desc);
    } else {
      EcatSlaveAddTxPdo(State(user)->slave, desc);
    }
    EcatDescRxTxPdoFreeOwned(desc);
  });
  EcatXmlSetMailboxHandlers(parser, nullptr, [](void* user, DescMailbox* desc) {
    EcatSlave* slave = State(user)->slave;
    const EcatMailboxHooks* hooks = State(user)->master->hooks->mailbox;
    // The engine comes from the master's own table: the recorder on a SlaveBench, the regular one
    // on a master of the started library.
    slave->mailbox = hooks->create();
    if (slave->mailbox != nullptr) hooks->setParams(slave->mailbox, desc);
  });
  EcatXmlSetInitCmdHandlers(parser, nullptr, [](void* user, DescInitCmd* desc) {
    EcatSlave* slave = State(user)->slave;
    EcatCommand* command = nullptr;
    // An init command met while no slave is open, such as one in the master section, is skipped.
    if (slave == nullptr || EcatCommandInitCreate(ECAT_CMD_KIND_INIT, desc, &command) != 0) return;
    // On success the container keeps the command; otherwise it is still ours to destroy.
    if (EcatCommandContainerAddCmd(slave->initCmds, command) != 0) EcatCommandDestroy(command);
  });
  EcatXmlSetProcessImageHandlers(parser, nullptr, [](void* user, DescProcessImage* desc) {
    if (State(user)->add) EcatMasterCreateProcessImage(State(user)->master, desc);
  });
  // Each section sets the direction when it opens, so neither needs an end callback.
  EcatXmlSetInputsHandlers(parser, [](void* user) { State(user)->inputs = true; }, nullptr);
  EcatXmlSetOutputsHandlers(parser, [](void* user) { State(user)->inputs = false; }, nullptr);
  EcatXmlSetVariableHandlers(parser, nullptr, [](void* user, DescVariable* desc) {
    if (!State(user)->add) return;
    EcatVariable* variable = EcatVariableCreate(desc);
    if (variable == nullptr) return;
    // The master keeps the variable only when this returns 0.
    if (EcatMasterAddVariable(State(user)->master, variable,
                              State(user)->inputs ? ECAT_PI_KIND_INPUT : ECAT_PI_KIND_OUTPUT) != 0)
      EcatVariableDestroy(variable);
  });
}

}  // namespace

// The parsed flag stays false when the parser cannot be created or the text is rejected. Slaves
// completed before an error are still in the list.
Loaded LoadEni(EcatMaster* master, const std::string& document, bool addToMaster) {
  Loaded loaded;
  LoadState state{master, addToMaster, nullptr, false, &loaded};
  EcatXmlParser* parser = EcatXmlParserCreate(nullptr);
  if (parser == nullptr) return loaded;
  EcatXmlSetUserData(parser, &state);
  AttachHandlers(parser);
  loaded.parsed = EcatXmlParse(parser, document.data(), static_cast<int>(document.size()), 1) == 1;
  EcatXmlParserFree(parser);
  // A slave is left here only if parsing stopped inside its element. Neither the list nor the
  // master has it, so it is destroyed.
  if (state.slave != nullptr) EcatSlaveDestroy(state.slave);
  return loaded;
}

// An empty process image leaves out the whole element instead of writing an empty one.
std::string Eni(const std::string& slaves, const std::string& processImage, const std::string& master) {
  return "<?xml version=\"1.0\"?><EtherCATConfig><Config><Master><Info><Name>Bus</Name></Info>" + master +
         "</Master>" + slaves + (processImage.empty() ? "" : "<ProcessImage>" + processImage + "</ProcessImage>") +
         "</Config></EtherCATConfig>";
}

// The attributes are appended directly after a closing quote, so the text given must begin with a
// blank.
std::string SlaveXml(const std::string& info, const std::string& body, const std::string& attributes) {
  return "<Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\"" + attributes + "><Info>" + info + "</Info>" +
         body + "</Slave>";
}

// The names used here make up the variable names the tests look up: an entry Control in the RxPdo
// becomes Drive.Out.Control, an entry Status in the TxPdo Drive.In.Status.
std::string MappedSlave(const std::string& regions, const std::string& rxEntries, const std::string& txEntries,
                        const std::string& smExtra) {
  return SlaveXml("<Name>Drive</Name><PhysAddr>1001</PhysAddr>",
                  "<ProcessData>" + regions +
                      "<Sm2><Type>Outputs</Type><Enable>1</Enable><Pdo>#x1600</Pdo></Sm2>"
                      "<Sm3><Type>Inputs</Type><Enable>1</Enable><Pdo>#x1A00</Pdo></Sm3>" +
                      smExtra + "<RxPdo><Index>#x1600</Index><Name>Out</Name>" + rxEntries +
                      "</RxPdo><TxPdo><Index>#x1A00</Index><Name>In</Name>" + txEntries + "</TxPdo></ProcessData>");
}

// The index is written in decimal, so 0x7000 appears as 28672.
std::string Entry(const char* name, int index, int bits, const char* type, bool withIndex) {
  return std::string("<Entry>") + (withIndex ? "<Index>" + std::to_string(index) + "</Index>" : "") +
         "<SubIndex>1</SubIndex><BitLen>" + std::to_string(bits) + "</BitLen><Name>" + name + "</Name><DataType>" +
         type + "</DataType></Entry>";
}

// All four values are in bits: Regions(8, 16, 32, 16) sends from byte 1 and receives from byte 4,
// two bytes each.
std::string Regions(uint64_t sendStart, uint64_t sendLength, uint64_t recvStart, uint64_t recvLength) {
  return "<Send><BitStart>" + std::to_string(sendStart) + "</BitStart><BitLength>" + std::to_string(sendLength) +
         "</BitLength></Send><Recv><BitStart>" + std::to_string(recvStart) + "</BitStart><BitLength>" +
         std::to_string(recvLength) + "</BitLength></Recv>";
}

// Reads little endian: bytes 0x34, 0x12 give 0x1234. The offset is in bytes and is not checked, so
// byte + 1 must lie inside the input image.
uint16_t LoadedBus::InputWord(uint32_t byte) {
  const uint8_t* inputs = bench.Master()->processImage->receiveInputs;
  return static_cast<uint16_t>(inputs[byte] | inputs[byte + 1] << 8);
}

}  // namespace ecat_slave_test
