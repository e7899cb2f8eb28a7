/* The loader's section callbacks: each ENI section's objects are made when
 * it opens and placed with the master, a slave, a frame or a mailbox when it
 * closes; the parser's reports become trace lines and warning events; the
 * element observer marks the "User" elements the cache leaves out. */
#include <string.h>

#include <algorithm>

#include "modules/ecateh/src/ecateh/ecateh.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatloader_impl/ecatloader_internal.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"
#include "src_impl/ecatmaster_impl/ecats2s.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Turns the parser's section events into the master's objects. A start callback creates an object
// and parks it in a slot of EcatLoaderParseData, nested sections attach their results to the
// slave, frame, mailbox or group open at that moment, and the end callback empties the slot and
// either hands the object to its owner or destroys it. Callbacks have no return value, so a fatal
// problem is set as an error code on the parser. EcatLoaderDestroyOpen releases what is still
// parked when sections were left open.
constexpr char kRootElement[] = "EtherCATConfig";
constexpr char kUserElement[] = "User";
// The transition an identification command runs in (Init to Init).
constexpr uint32_t kIdentifyTransition = 0x0101u;
// Protocol type numbers of the mailbox init commands, by loader slot.
constexpr uint32_t kMailboxTypes[ECAT_LOADER_MBX_KINDS] = {3u, 2u, 1u, 5u};

// The opaque user pointer of the callbacks is the parse data of the load in progress.
EcatLoaderParseData& D(void* user) { return *static_cast<EcatLoaderParseData*>(user); }
const EcatMasterHooks* Hooks(const EcatLoaderParseData& d) { return d.master->hooks; }

// A callback ran out of memory: the load fails at the end of the chunk.
void NoMemory(EcatLoaderParseData& d) { EcatXmlSetErrorCodeInternal(d.parser, ECAT_E_NOMEMORY); }
// A configuration beyond what the master can hold or address: refused
// before anything is allocated for it; the load fails at the end of the
// chunk with 0x8006 (the first reason is traced).
// (The trace's formatter takes no 64-bit lengths: every count here fits in
// 32 bits.)
void Oversized(EcatLoaderParseData& d, const char* what, uint32_t value, uint32_t limit) {
  // A code that is already set stays: a second refusal, or one after an out-of-memory failure,
  // neither overwrites it nor adds another trace line.
  uint32_t code = 0;
  long line = 0, column = 0;
  EcatXmlGetErrorCodeInternal(d.parser, &code, &line, &column);
  if (code != 0) return;
  EcatLoaderSetError(d.master, ECAT_SEVERITY_ERROR, 0, "Configuration refused: %s %u exceeds %u.", what, value, limit);
  EcatXmlSetErrorCodeInternal(d.parser, ECAT_E_XMLINVALID);
  // Read again because the first call ran while no error was set; line and column for the failure
  // note come from this one.
  EcatXmlGetErrorCodeInternal(d.parser, &code, &line, &column);
  EcatLoaderNoteFailure(d.master, &d.trail, line, column, "%s %u exceeds %u", what, value, limit);
}
// True for any ECAT_E_XMLINVALID on the parser, so also after a wrong root element and not only
// after Oversized. Running out of memory doesn't count.
bool Refused(const EcatLoaderParseData& d) {
  uint32_t code = 0;
  long line = 0, column = 0;
  EcatXmlGetErrorCodeInternal(d.parser, &code, &line, &column);
  return code == ECAT_E_XMLINVALID;
}
// Of the codes passed here only out of memory fails the load. With any other code the caller just
// drops the object and parsing goes on.
void NoteIfNoMemory(EcatLoaderParseData& d, uint32_t code) {
  if (code == ECAT_E_NOMEMORY) NoMemory(d);
}

void Warn(EcatLoaderParseData& d, long line, long column) {
  EcatLoaderRaise(d.master, ECAT_EVENT_LOAD_WARNING, line, column);
}

// ---- Reports ----

void OnError(void* user, const char* name, const char* value, int kind, long line, long column) {
  EcatLoaderParseData& d = D(user);
  // Once the document has turned out not to be an ENI, further complaints about its contents would
  // only be noise.
  if (d.notEni != 0) return;
  EcatMaster* m = d.master;
  // The kind chooses the wording only. Each case is traced as a warning and followed by the event
  // below, and none sets an error code on the parser.
  switch (kind) {
    case ECAT_XML_ERR_ALLOC:
      EcatLoaderSetError(m, ECAT_SEVERITY_WARNING, 0, "Parsing warning: unspecified error: '%s' = %s (code %d).",
                         name, value, kind);
      break;
    case ECAT_XML_ERR_STRUCTURE:
      EcatLoaderSetError(m, ECAT_SEVERITY_WARNING, 0, "Parsing warning: invalid structure '%s' = %s (code %d).",
                         name, value, kind);
      break;
    case ECAT_XML_ERR_UNKNOWN_PARAM:
      EcatLoaderSetError(m, ECAT_SEVERITY_WARNING, 0, "Parsing warning: unknown parameter '%s' (code %d).", name,
                         kind);
      break;
    case ECAT_XML_ERR_VALUE:
      EcatLoaderSetError(m, ECAT_SEVERITY_WARNING, 0,
                         "Parsing warning: invalid parameter value: '%s' = %s (code %d).", name, value, kind);
      break;
    default:
      EcatLoaderSetError(m, ECAT_SEVERITY_WARNING, 0, "Parsing warning: unknown error (code %d).", kind);
      break;
  }
  Warn(d, line, column);
}

void OnUnknownStart(void* user, const char* name, const char**, long line, long column) {
  EcatLoaderParseData& d = D(user);
  if (d.notEni != 0) return;
  // Another document (an ESI, an encrypted configuration): one report and
  // no network built from it.
  if (EcatXmlParserGetLevel(d.parser) == 1 && strcmp(name, kRootElement) != 0) {
    // Set before anything is reported; from here on the report callbacks return at once, so a
    // foreign document gives one error instead of a warning for each of its elements.
    d.notEni = 1;
    EcatLoaderSetError(d.master, ECAT_SEVERITY_ERROR, 0, "Not an ENI: the root element is '%s', not '%s'.", name,
                       kRootElement);
    // The element name comes from the document and may be of any length; "%.64s" limits it to 64
    // characters in the note.
    EcatLoaderNoteFailure(d.master, nullptr, line, column, "not an ENI, the root element is '%.64s', not '%s'",
                          name, kRootElement);
    EcatXmlSetErrorCodeInternal(d.parser, ECAT_E_XMLINVALID);
    return;
  }
  // Inside a proper ENI, or for an element below the root, an unknown name is only a warning and
  // the load continues.
  EcatLoaderSetError(d.master, ECAT_SEVERITY_WARNING, 0, "Parsing warning: begin unknown element: %s.", name);
  Warn(d, line, column);
}

void OnUnknownEnd(void* user, const char* name) {
  EcatLoaderParseData& d = D(user);
  if (d.notEni != 0) return;
  // Traced without a warning event, because OnUnknownStart already raised one for the same
  // element.
  EcatLoaderSetError(d.master, ECAT_SEVERITY_WARNING, 0, "Parsing warning: end unknown element: %s.", name);
}

void OnCharacterData(void* user, const char* text, int length) {
  EcatLoaderParseData& d = D(user);
  if (d.notEni != 0 || length <= 0) return;
  // The parser's text is not terminated; a line holds at most this much.
  char copy[ECAT_TRACE_LINE_SIZE];
  // Text of sizeof copy bytes or more is cut to sizeof copy - 1, leaving room for the terminator.
  const size_t n = static_cast<size_t>(length) < sizeof copy ? static_cast<size_t>(length) : sizeof copy - 1;
  memcpy(copy, text, n);
  copy[n] = '\0';
  EcatLoaderSetError(d.master, ECAT_SEVERITY_WARNING, 0, "Parsing warning: unknown character data: %s.", copy);
}

// The trail of open elements, and the cache filter's view: where "User"
// elements begin and end. Nested "User" elements belong to the outermost one.
void OnElement(void* user, const char* name, int isStart, long long byteIndex, int byteCount) {
  EcatLoaderParseData& d = D(user);
  // Comes before the position check, so the trail of open elements stays in step even when no byte
  // position is given.
  EcatLoaderTrailElement(&d.trail, name, isStart);
  if (byteIndex < 0) return;
  const uint64_t end = static_cast<uint64_t>(byteIndex) + static_cast<uint64_t>(byteCount);
  // The furthest byte position seen so far; it only ever grows.
  if (end > d.reported) d.reported = end;
  if (strcmp(name, kUserElement) != 0) return;
  if (isStart != 0) {
    // Only the outermost start is remembered. With a User tag at byte 100, another nested inside
    // it, and the outer 7-byte end tag at byte 180, the depth runs 1, 2, 1, 0 and a single span
    // from 100 to 187 is stored.
    if (d.userDepth++ == 0) d.userStart = static_cast<uint64_t>(byteIndex);
    return;
  }
  // An end without a matching start is ignored, and an inner end only lowers the depth. Testing
  // for zero first keeps the unsigned depth from wrapping.
  if (d.userDepth == 0 || --d.userDepth != 0) return;
  if (d.userCount == d.userCapacity) {
    const uint32_t capacity = d.userCapacity != 0 ? d.userCapacity * 2u : 4u;
    // Capacity grows 4, 8, 16 and so on. The result goes into a separate variable because a failed
    // reallocation leaves the old block valid, and d.users must go on owning it.
    auto* grown = static_cast<EcatLoaderSpan*>(EcatRealloc(d.users, sizeof(EcatLoaderSpan) * capacity));
    if (grown == nullptr) {
      // Without its place the element would reach the cache.
      NoMemory(d);
      return;
    }
    d.users = grown;
    d.userCapacity = capacity;
  }
  d.users[d.userCount++] = EcatLoaderSpan{d.userStart, end};
}

// ---- Master ----

void MasterEnd(void* user, DescMaster* desc) {
  EcatLoaderParseData& d = D(user);
  NoteIfNoMemory(d, EcatMasterSetParams(d.master, desc));
}

// The copy is made before the old value is freed, so a failed allocation keeps the earlier CRC. A
// second CRC element replaces the first. The stored length includes the terminator: "ABCD" gives
// 5.
void OnCrc(void* user, const char* text) {
  EcatLoaderParseData& d = D(user);
  const size_t size = strlen(text) + 1;
  auto* copy = static_cast<char*>(EcatMalloc(size));
  if (copy == nullptr) {
    NoMemory(d);
    return;
  }
  memcpy(copy, text, size);
  EcatFree(d.master->configCrc);
  d.master->configCrc = copy;
  d.master->configCrcLength = static_cast<uint32_t>(size);
}

// ---- Slaves ----

void SlaveStart(void* user) {
  EcatLoaderParseData& d = D(user);
  // A slave still in the slot was never handed to the master, so it is destroyed here before the
  // slot is reused.
  EcatSlaveDestroy(d.slave);
  d.slave = nullptr;
  // The message names the count the configuration would have reached, hence the added 1.
  if (d.master->slaveCount >= ECAT_MASTER_MAX_SLAVES) {
    Oversized(d, "slave count", d.master->slaveCount + 1u, ECAT_MASTER_MAX_SLAVES);
    return;
  }
  // After a refusal no more slaves are built. The slot stays null, and the process data, sync
  // manager and PDO callbacks skip their work on a null slave.
  if (Refused(d)) return;
  d.slave = EcatSlaveCreate(d.master);
  if (d.slave == nullptr) NoMemory(d);
}

void SlaveEnd(void* user, DescSlave* desc) {
  EcatLoaderParseData& d = D(user);
  EcatSlave* slave = d.slave;
  // Emptied before the slave is placed, so it has a single owner from here on: the master if it
  // accepts it, otherwise this function, which destroys it.
  d.slave = nullptr;
  if (slave != nullptr) {
    // Has to come before the test below, which reads the flags from the slave and not from the
    // descriptor.
    EcatSlaveSetParams(slave, desc);
    constexpr uint32_t kAddressed = DESC_SLAVE_NAME | DESC_SLAVE_PHYS_ADDR | DESC_SLAVE_AUTOINC_ADDR;
    // Neither name nor address: nothing could ever find it.
    if ((slave->flags & kAddressed) == 0 || EcatMasterAddSlave(d.master, slave) == 0) EcatSlaveDestroy(slave);
  }
  // Runs on every path, also when no slave was built; the memory held by the descriptor is
  // released separately from the slave.
  EcatDescSlaveFreeOwned(desc);
}

void ProcessDataEnd(void* user, DescProcessData* desc) {
  EcatLoaderParseData& d = D(user);
  if (d.slave != nullptr) EcatSlaveSetProcessData(d.slave, desc);
}

void SyncManagerStart(void* user) {
  EcatLoaderParseData& d = D(user);
  // The slave's storage is prepared when the section opens, so that SyncManagerEnd has a place to
  // write the settings for its index.
  if (d.slave != nullptr) NoteIfNoMemory(d, EcatSlaveAllocSyncManagers(d.slave));
}

void SyncManagerEnd(void* user, DescSyncMgrSettings* desc, uint32_t sm) {
  EcatLoaderParseData& d = D(user);
  if (d.slave != nullptr) EcatSlaveSetSyncManagerSettings(d.slave, sm, desc);
  EcatDescSyncMgrSettingsFreeOwned(desc);
}

void PdoEnd(void* user, int isRx, DescRxTxPdo* desc) {
  EcatLoaderParseData& d = D(user);
  if (d.slave != nullptr) {
    // A PDO the slave cannot hold would map its entries wrongly later.
    const uint16_t before = isRx != 0 ? d.slave->rxPdoCount : d.slave->txPdoCount;
    (isRx != 0 ? EcatSlaveAddRxPdo : EcatSlaveAddTxPdo)(d.slave, desc);
    // The add functions' effect is judged by the slave's count. If it didn't change, the PDO
    // wasn't taken, and that is treated as running out of memory.
    if ((isRx != 0 ? d.slave->rxPdoCount : d.slave->txPdoCount) == before) NoMemory(d);
  }
  EcatDescRxTxPdoFreeOwned(desc);
}

// ---- Mailbox ----

void MailboxStart(void* user) {
  EcatLoaderParseData& d = D(user);
  if (d.mailbox != nullptr) Hooks(d)->mailbox->destroy(d.mailbox);
  // No engine in this build: no mailbox, and its init commands are dropped.
  d.mailbox = Hooks(d)->mailbox->create();
}

void MailboxEnd(void* user, DescMailbox* desc) {
  EcatLoaderParseData& d = D(user);
  EcatMailBox* mailbox = d.mailbox;
  d.mailbox = nullptr;
  // No mailbox was created when the section opened, so there is nothing to place.
  if (mailbox == nullptr) return;
  const EcatMailboxHooks* hooks = Hooks(d)->mailbox;
  hooks->setParams(mailbox, desc);
  // A mailbox section outside an open slave has no owner to go to.
  if (d.slave == nullptr) {
    hooks->destroy(mailbox);
    return;
  }
  // A second mailbox section of the same slave replaces the first, which is destroyed so that it
  // doesn't leak.
  if (d.slave->mailbox != nullptr) hooks->destroy(d.slave->mailbox);
  d.slave->mailbox = mailbox;
}

// The kind indexes both the slot array and kMailboxTypes, so the order of that table must follow
// the loader's slot numbers.
void MailboxCmdStart(EcatLoaderParseData& d, uint32_t kind) {
  const EcatMailboxHooks* hooks = Hooks(d)->mailbox;
  if (d.mbxInitCmd[kind] != nullptr) hooks->initCmdDestroy(d.mbxInitCmd[kind]);
  // Cleared before creation: if no command is made, MailboxCmdEnd finds null and drops the
  // section.
  d.mbxInitCmd[kind] = nullptr;
  NoteIfNoMemory(d, hooks->initCmdCreate(kMailboxTypes[kind], &d.mbxInitCmd[kind]));
}

// Parameters are set even on a disabled command, so running out of memory there still fails the
// load. A command that is disabled or has no open mailbox gets ECAT_E_MBXNOTSUPPORTED, which
// merely leads it to the destruction below.
void MailboxCmdEnd(EcatLoaderParseData& d, uint32_t kind, const void* desc, bool disabled) {
  EcatMailboxInitCmd* command = d.mbxInitCmd[kind];
  d.mbxInitCmd[kind] = nullptr;
  if (command == nullptr) return;
  const EcatMailboxHooks* hooks = Hooks(d)->mailbox;
  uint32_t code = hooks->initCmdSetParams(command, desc);
  if (code == ECAT_S_NOERROR && d.mailbox != nullptr && !disabled) code = hooks->initCmdAdd(d.mailbox, command);
  else if (code == ECAT_S_NOERROR) code = ECAT_E_MBXNOTSUPPORTED;
  // On success the mailbox has taken the command over, so it must not be destroyed here.
  if (code == ECAT_S_NOERROR) return;
  NoteIfNoMemory(d, code);
  hooks->initCmdDestroy(command);
}

void CoEStart(void* user) { MailboxCmdStart(D(user), ECAT_LOADER_MBX_COE); }
void EoEStart(void* user) { MailboxCmdStart(D(user), ECAT_LOADER_MBX_EOE); }
void AoEStart(void* user) { MailboxCmdStart(D(user), ECAT_LOADER_MBX_AOE); }
void SoEStart(void* user) { MailboxCmdStart(D(user), ECAT_LOADER_MBX_SOE); }
void CoEEnd(void* user, DescCanInitCmd* desc) {
  // Of the four descriptors only the CoE one has its disabled flag passed on; the others go in as
  // enabled.
  MailboxCmdEnd(D(user), ECAT_LOADER_MBX_COE, desc, desc->disabled != 0);
}
void EoEEnd(void* user, DescEoEInitCmd* desc) { MailboxCmdEnd(D(user), ECAT_LOADER_MBX_EOE, desc, false); }
void AoEEnd(void* user, DescAoEInitCmd* desc) { MailboxCmdEnd(D(user), ECAT_LOADER_MBX_AOE, desc, false); }
void SoEEnd(void* user, DescSoEInitCmd* desc) { MailboxCmdEnd(D(user), ECAT_LOADER_MBX_SOE, desc, false); }

// ---- EtherCAT init commands ----

void InitCmdStart(void* user) {
  EcatLoaderParseData& d = D(user);
  // The same slot serves ordinary and identification commands, since both sections are registered
  // with this start callback.
  EcatCommandDestroy(d.initCmd);
  d.initCmd = nullptr;
  if (EcatCommandCreate(&d.initCmd) != ECAT_S_NOERROR) {
    NoMemory(d);
    return;
  }
  EcatCommand* command = d.initCmd;
  command->kind = ECAT_CMD_KIND_INIT;
  // Data first live in the command's own buffer of ECAT_CMD_INLINE_DATA bytes. As the pointer
  // leads into the object itself, a command must not be copied byte by byte.
  command->init.data = command->init.inlineData;
  command->init.dataCapacity = ECAT_CMD_INLINE_DATA;
  // Lets the command report its errors into the master's trace.
  command->errorSink = &d.master->trace;
}

// The command of the section with the descriptor's parameters, or null
// (destroyed) when they do not make a valid command.
EcatCommand* TakeInitCmd(EcatLoaderParseData& d, const DescInitCmd* desc) {
  EcatCommand* command = d.initCmd;
  d.initCmd = nullptr;
  if (command == nullptr) return nullptr;
  const uint32_t code = EcatCommandInitSetParams(command, desc);
  NoteIfNoMemory(d, code);
  // Verification runs only after the parameters were set without error. An invalid command is
  // dropped without failing the load, unless the reason was lack of memory.
  if (code != ECAT_S_NOERROR || EcatCommandInitVerifyParams(command) == 0) {
    EcatCommandDestroy(command);
    return nullptr;
  }
  return command;
}

void InitCmdEnd(void* user, DescInitCmd* desc) {
  EcatLoaderParseData& d = D(user);
  EcatCommand* command = TakeInitCmd(d, desc);
  if (command == nullptr) return;
  // An open slave receives the command; otherwise it belongs to the master. Mind the opposite
  // results: the container returns ECAT_S_NOERROR on success, while EcatMasterAddCmd returns 0
  // when it did not take the command.
  if (d.slave != nullptr) {
    const uint32_t code = EcatCommandContainerAddCmd(d.slave->initCmds, command);
    NoteIfNoMemory(d, code);
    if (code != ECAT_S_NOERROR) EcatCommandDestroy(command);
  } else if (EcatMasterAddCmd(d.master, command) == 0) {
    EcatCommandDestroy(command);
  }
}

// ---- Hot connect ----

void HotConnectStart(void* user) {
  EcatLoaderParseData& d = D(user);
  const EcatHotConnectHooks* hooks = Hooks(d)->hotConnect;
  if (d.group != nullptr) hooks->groupDestroy(d.group);
  // Cleared first, so that a failed or absent creation leaves null, which HotConnectEnd and
  // IdentifyCmdEnd both check.
  d.group = nullptr;
  // Builds without hot connect make no group: the section is dropped.
  NoteIfNoMemory(d, hooks->groupCreate(&d.group));
}

void HotConnectEnd(void* user, DescHotConnect* desc) {
  EcatLoaderParseData& d = D(user);
  EcatSlaveHotConnectGroup* group = d.group;
  d.group = nullptr;
  if (group == nullptr) return;
  const EcatHotConnectHooks* hooks = Hooks(d)->hotConnect;
  // The group is kept only if a slave is open and the engine accepts the member count; otherwise
  // it is destroyed at the end.
  if (d.slave != nullptr && hooks->groupSetMembersCnt(group, desc->groupMemberCnt) == ECAT_S_NOERROR) {
    // A slave holds one group, so a later section replaces an earlier one.
    if (d.slave->hotConnectGroup != nullptr) hooks->groupDestroy(d.slave->hotConnectGroup);
    d.slave->hotConnectGroup = group;
    return;
  }
  hooks->groupDestroy(group);
}

void IdentifyCmdEnd(void* user, DescInitCmd* desc) {
  EcatLoaderParseData& d = D(user);
  // The transition is written at index transitionCount, which is valid only below the maximum. A
  // full list drops the command and not the load.
  if (desc->transitionCount >= ECAT_DESC_MAX_TRANSITIONS) {
    // No room for the Init-to-Init transition it must run in.
    EcatCommandDestroy(d.initCmd);
    d.initCmd = nullptr;
    // Called directly, so the refusal is traced and raised as an event just like a problem the
    // parser found itself.
    OnError(user, "IdentifyCmd/Transition", "II", ECAT_XML_ERR_STRUCTURE, EcatXmlGetCurrentLineNumber(d.parser),
            EcatXmlGetCurrentColumnNumber(d.parser));
    return;
  }
  // With one transition listed in the ENI, this one goes to index 1 and the count becomes 2.
  desc->transitions[desc->transitionCount].transition = kIdentifyTransition;
  desc->transitions[desc->transitionCount].result = 0;
  ++desc->transitionCount;
  // Without the flag, a descriptor whose section listed no transition would still count as having
  // none.
  desc->flags |= DESC_INITCMD_TRANSITION;
  EcatCommand* command = TakeInitCmd(d, desc);
  if (command == nullptr) return;
  // A group that accepts the command takes it over. With no open group, or on a refusal, it is
  // destroyed here.
  if (d.group == nullptr || Hooks(d)->hotConnect->groupAddIdentifyCmd(d.group, command) != ECAT_S_NOERROR)
    EcatCommandDestroy(command);
}

// ---- Cyclic frames ----

void CyclicEnd(void* user, DescCyclic* desc) {
  EcatLoaderParseData& d = D(user);
  // A section without a cycle time leaves the earlier value; of several that give one, the last
  // wins.
  if ((desc->flags & DESC_CYCLIC_CYCLE_TIME) != 0) d.master->configCycleTimeUs = desc->cycleTime;
  // Counted when the section closes, so frames inside the first section carry 0 and those in the
  // second carry 1.
  ++d.cyclicSections;
}

void FrameStart(void* user) {
  EcatLoaderParseData& d = D(user);
  EcatFrameDestroy(d.frame);
  d.frame = nullptr;
  if (EcatFrameCreate(ECAT_CONTAINER_OWNS, &d.frame) != ECAT_S_NOERROR) {
    NoMemory(d);
    return;
  }
  d.frame->cyclicSection = d.cyclicSections;
  // The index is the number of frames the master holds at this moment, so frames must be added in
  // the order in which they are opened.
  d.frame->frameIndex = d.master->frameCount;
  d.frame->errorSink = &d.master->trace;
}

void FrameEnd(void* user, DescFrame* desc) {
  EcatLoaderParseData& d = D(user);
  EcatFrame* frame = d.frame;
  d.frame = nullptr;
  if (frame == nullptr) return;
  // A field the ENI left out keeps the value the frame was created with.
  if ((desc->flags & DESC_FRAME_TYPE) != 0) frame->type = desc->type;
  if ((desc->flags & DESC_FRAME_CYCLE_TIME_FACTOR) != 0) frame->cycleTimeFactor = desc->cycleTimeFactor;
  if ((desc->flags & DESC_FRAME_CYCLE_TIME_SHIFT_FACTOR) != 0) frame->cycleTimeShiftFactor = desc->cycleTimeShiftFactor;
  // Only these three bits are taken from the descriptor, and bits already set on the frame are
  // kept.
  frame->flags |= desc->flags & (DESC_FRAME_TYPE | DESC_FRAME_CYCLE_TIME_FACTOR | DESC_FRAME_CYCLE_TIME_SHIFT_FACTOR);
  if (EcatMasterAddFrame(d.master, frame) == 0) EcatFrameDestroy(frame);
}

void CyclicCmdStart(void* user) {
  EcatLoaderParseData& d = D(user);
  EcatCommandDestroy(d.cyclicCmd);
  d.cyclicCmd = nullptr;
  if (EcatCommandCyclicCreate(&d.cyclicCmd) != ECAT_S_NOERROR) {
    NoMemory(d);
    return;
  }
  d.cyclicCmd->errorSink = &d.master->trace;
}

// Only the pure write commands count. A command that also reads, such as LRW, is listed as a read,
// so no command ends up in both lists.
bool IsWrite(uint8_t cmd) {
  return cmd == ECAT_CMD_APWR || cmd == ECAT_CMD_FPWR || cmd == ECAT_CMD_BWR || cmd == ECAT_CMD_LWR;
}

// Lists the command as a read or a write of the frame, then adds it; on a
// failure nothing of it stays listed.
uint32_t PlaceCyclicCmd(EcatFrame* frame, EcatCommand* command) {
  EcatCommandContainer* container = frame->container;
  const bool write = IsWrite(command->cyclic.cmd);
  // The read or write list comes first, because its entry is easy to take back if the second step
  // fails.
  uint32_t code = write ? EcatCommandContainerAddCmdWrite(container, command)
                        : EcatCommandContainerAddCmdRead(container, command);
  if (code != ECAT_S_NOERROR) return code;
  code = EcatCommandContainerAddCmd(container, command);
  // The entry was appended last, so lowering the count removes exactly this one: a read count that
  // went from 2 to 3 is 2 again. Without this the list would keep a pointer to a command the
  // caller then destroys.
  if (code != ECAT_S_NOERROR) --(write ? container->writeCount : container->readCount);
  return code;
}

void CyclicCmdEnd(void* user, DescCyclicCmd* desc) {
  EcatLoaderParseData& d = D(user);
  EcatCommand* command = d.cyclicCmd;
  d.cyclicCmd = nullptr;
  // The flag is tested first, as the length means something only when the section gave one.
  if (command != nullptr && (desc->flags & DESC_CMD_DATA_LENGTH) != 0 && desc->dataLength > ECAT_DESC_MAX_DATA) {
    // No frame carries it: refused before its data are allocated.
    Oversized(d, "cyclic command data length", desc->dataLength, ECAT_DESC_MAX_DATA);
    EcatCommandDestroy(command);
    command = nullptr;
  }
  if (command != nullptr) {
    uint32_t code = EcatCommandCyclicSetParams(command, desc);
    NoteIfNoMemory(d, code);
    // A command that fails verification or stands outside an open frame is dropped with this code,
    // which doesn't fail the load.
    if (code == ECAT_S_NOERROR && (EcatCommandCyclicVerifyParams(command) == 0 || d.frame == nullptr))
      code = ECAT_E_INVALIDARG;
    if (code == ECAT_S_NOERROR) {
      // d.frame can be used from here on because the check above turned a missing frame into an
      // error.
      command->frameIndex = d.frame->frameIndex;
      code = PlaceCyclicCmd(d.frame, command);
      NoteIfNoMemory(d, code);
    }
    if (code != ECAT_S_NOERROR) EcatCommandDestroy(command);
  }
  // Reached on every path, so the descriptor's memory is released for refused commands too.
  EcatDescCyclicCmdFreeOwned(desc);
}

// ---- Process image ----

void ProcessImageEnd(void* user, DescProcessImage* desc) {
  EcatLoaderParseData& d = D(user);
  const uint32_t code = EcatMasterCreateProcessImage(d.master, desc);
  NoteIfNoMemory(d, code);
  // ECAT_E_XMLINVALID from the creation is taken to mean an image that is too large. The larger of
  // the two sizes is reported, so an output size above the limit is named even when the input is
  // small.
  if (code == ECAT_E_XMLINVALID)
    Oversized(d, "process image size", desc != nullptr ? std::max(desc->inputByteSize, desc->outputByteSize) : 0u,
              ECAT_PI_MAX_BYTES);
}

// The direction holds from the opening to the closing of the section; VariableEnd and
// MappingOutputsEnd depend on it, and 0 means neither inputs nor outputs are open.
void InputsStart(void* user) { D(user).direction = ECAT_PI_KIND_INPUT; }
void OutputsStart(void* user) { D(user).direction = ECAT_PI_KIND_OUTPUT; }
void DirectionEnd(void* user) { D(user).direction = 0; }

void VariableEnd(void* user, DescVariable* desc) {
  EcatLoaderParseData& d = D(user);
  // Outside both sections the count is taken as 0, so the limit can't be hit, and the direction
  // check further down drops the variable.
  const uint16_t listed = d.direction == ECAT_PI_KIND_INPUT    ? d.master->inputVariableCount
                          : d.direction == ECAT_PI_KIND_OUTPUT ? d.master->outputVariableCount
                                                               : 0;
  // Each direction has its own limit, checked before the variable is created so that nothing is
  // allocated for the one that is refused.
  if (listed == ECAT_PI_MAX_VARIABLES) {
    Oversized(d, "process-image variables of one direction", listed + 1u, ECAT_PI_MAX_VARIABLES);
  } else if (d.direction != 0 && !Refused(d)) {
    EcatVariable* variable = EcatVariableCreate(desc);
    if (variable == nullptr) {
      NoMemory(d);
    } else {
      const uint32_t code = EcatMasterAddVariable(d.master, variable, d.direction);
      // Taken (and released) on success; refused ones are the loader's.
      if (code != ECAT_S_NOERROR) {
        NoteIfNoMemory(d, code);
        EcatVariableDestroy(variable);
      }
    }
  }
  // Done on every path, whether the variable was added, refused or ignored.
  EcatDescVariableFreeOwned(desc);
}

// Marks the variable only while inputs are open; elsewhere the descriptor is left as it is.
void MappingOutputsEnd(void* user, DescVariable* desc) {
  if (D(user).direction == ECAT_PI_KIND_INPUT) desc->flags |= DESC_VAR_MAPPING;
}

void CopyInfoEnd(void* user, DescCopyInfo* desc) {
  EcatLoaderParseData& d = D(user);
  NoteIfNoMemory(d, EcatS2SAddCopyInfoItem(d.master, desc));
}

// ---- Users ----

void UserEnd(void* user, DescUser* desc) {
  EcatLoaderParseData& d = D(user);
  d.user = EcatUserCreate(desc);
  if (d.user == nullptr) {
    EcatLoaderSetError(d.master, ECAT_SEVERITY_WARNING, 0, "Parsing warning: user data contains empty string.");
    NoMemory(d);
    return;
  }
  // A result of 0 means the master didn't take the user, so it is destroyed here.
  if (EcatMasterAddUser(d.master, d.user) == 0) EcatUserDestroy(d.user);
  // Cleared in either case; otherwise EcatLoaderDestroyOpen would destroy a user that the master
  // owns or that is already gone.
  d.user = nullptr;
}

}  // namespace

// A null in place of a start handler means that section needs nothing prepared and is handled
// entirely when it closes. A handler added here also needs a matching line in
// EcatLoaderUnregisterSections.
void EcatLoaderRegisterCallbacks(EcatXmlParser* p) {
  EcatXmlSetMasterHandlers(p, nullptr, MasterEnd);
  EcatXmlSetSlaveHandlers(p, SlaveStart, SlaveEnd);
  EcatXmlSetProcessDataHandlers(p, nullptr, ProcessDataEnd);
  EcatXmlSetSyncMgrSettingsHandlers(p, SyncManagerStart, SyncManagerEnd);
  EcatXmlSetRxTxPdoHandlers(p, nullptr, PdoEnd);
  EcatXmlSetMailboxHandlers(p, MailboxStart, MailboxEnd);
  EcatXmlSetCoEInitCmdHandlers(p, CoEStart, CoEEnd);
  EcatXmlSetEoEInitCmdHandlers(p, EoEStart, EoEEnd);
  EcatXmlSetAoEInitCmdHandlers(p, AoEStart, AoEEnd);
  EcatXmlSetSoEInitCmdHandlers(p, SoEStart, SoEEnd);
  EcatXmlSetInitCmdHandlers(p, InitCmdStart, InitCmdEnd);
  EcatXmlSetHotConnectHandlers(p, HotConnectStart, HotConnectEnd);
  // Shares InitCmdStart, since an identification command is built in the same way and only its
  // placement differs.
  EcatXmlSetIdentifyCmdHandlers(p, InitCmdStart, IdentifyCmdEnd);
  EcatXmlSetCyclicHandlers(p, nullptr, CyclicEnd);
  EcatXmlSetFrameHandlers(p, FrameStart, FrameEnd);
  EcatXmlSetCyclicCmdHandlers(p, CyclicCmdStart, CyclicCmdEnd);
  EcatXmlSetProcessImageHandlers(p, nullptr, ProcessImageEnd);
  EcatXmlSetInputsHandlers(p, InputsStart, DirectionEnd);
  EcatXmlSetOutputsHandlers(p, OutputsStart, DirectionEnd);
  EcatXmlSetVariableHandlers(p, nullptr, VariableEnd);
  EcatXmlSetMappingOutputsHandlers(p, nullptr, MappingOutputsEnd);
  EcatXmlSetCopyInfoHandlers(p, nullptr, CopyInfoEnd);
  EcatXmlSetUserHandlers(p, nullptr, UserEnd);
  EcatXmlSetCRCHandler(p, OnCrc);
  EcatXmlSetErrorHandler(p, OnError);
  EcatXmlSetUnknownElementHandlers(p, OnUnknownStart, OnUnknownEnd);
  EcatXmlSetUnknownCharacterDataHandler(p, OnCharacterData);
  EcatXmlSetElementObserver(p, OnElement);
}

// Clears every handler that EcatLoaderRegisterCallbacks sets, the reports included, except
// OnElement. That one keeps following the open elements and the User spans while the rest of the
// document passes through.
void EcatLoaderUnregisterSections(EcatXmlParser* p) {
  EcatXmlSetMasterHandlers(p, nullptr, nullptr);
  EcatXmlSetSlaveHandlers(p, nullptr, nullptr);
  EcatXmlSetProcessDataHandlers(p, nullptr, nullptr);
  EcatXmlSetSyncMgrSettingsHandlers(p, nullptr, nullptr);
  EcatXmlSetRxTxPdoHandlers(p, nullptr, nullptr);
  EcatXmlSetMailboxHandlers(p, nullptr, nullptr);
  EcatXmlSetCoEInitCmdHandlers(p, nullptr, nullptr);
  EcatXmlSetEoEInitCmdHandlers(p, nullptr, nullptr);
  EcatXmlSetAoEInitCmdHandlers(p, nullptr, nullptr);
  EcatXmlSetSoEInitCmdHandlers(p, nullptr, nullptr);
  EcatXmlSetInitCmdHandlers(p, nullptr, nullptr);
  EcatXmlSetHotConnectHandlers(p, nullptr, nullptr);
  EcatXmlSetIdentifyCmdHandlers(p, nullptr, nullptr);
  EcatXmlSetCyclicHandlers(p, nullptr, nullptr);
  EcatXmlSetFrameHandlers(p, nullptr, nullptr);
  EcatXmlSetCyclicCmdHandlers(p, nullptr, nullptr);
  EcatXmlSetProcessImageHandlers(p, nullptr, nullptr);
  EcatXmlSetInputsHandlers(p, nullptr, nullptr);
  EcatXmlSetOutputsHandlers(p, nullptr, nullptr);
  EcatXmlSetVariableHandlers(p, nullptr, nullptr);
  EcatXmlSetMappingOutputsHandlers(p, nullptr, nullptr);
  EcatXmlSetCopyInfoHandlers(p, nullptr, nullptr);
  EcatXmlSetUserHandlers(p, nullptr, nullptr);
  EcatXmlSetCRCHandler(p, nullptr);
  EcatXmlSetErrorHandler(p, nullptr);
  EcatXmlSetUnknownElementHandlers(p, nullptr, nullptr);
  EcatXmlSetUnknownCharacterDataHandler(p, nullptr);
}

void EcatLoaderDestroyOpen(EcatLoaderParseData* d) {
  // Mailbox, init command and group objects must go back to the engines that made them, so the
  // master's hook tables must not be exchanged while a load is open.
  const EcatMasterHooks* hooks = d->master->hooks;
  EcatSlaveDestroy(d->slave);
  EcatFrameDestroy(d->frame);
  EcatCommandDestroy(d->initCmd);
  EcatCommandDestroy(d->cyclicCmd);
  if (d->mailbox != nullptr) hooks->mailbox->destroy(d->mailbox);
  // Bound by reference to the pointer, so that the slot itself is set to null and not a copy of
  // it.
  for (EcatMailboxInitCmd*& command : d->mbxInitCmd) {
    if (command != nullptr) hooks->mailbox->initCmdDestroy(command);
    command = nullptr;
  }
  if (d->group != nullptr) hooks->hotConnect->groupDestroy(d->group);
  EcatUserDestroy(d->user);
  // With the slots empty, a second call can't destroy the same objects again.
  d->slave = nullptr;
  d->frame = nullptr;
  d->initCmd = nullptr;
  d->cyclicCmd = nullptr;
  d->mailbox = nullptr;
  d->group = nullptr;
  d->user = nullptr;
}

void EcatLoaderRaise(EcatMaster* master, uint32_t code, long a1, long a2) {
  if (master->object == nullptr) return;
  // Both arguments are narrowed to 32 bits, so a value of -1 arrives as 0xFFFFFFFF.
  EcatEventHandlerCallSend(master->object, code, static_cast<uint32_t>(a1), static_cast<uint32_t>(a2), 0);
}
