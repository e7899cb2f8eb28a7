/* Configuration loads of the master and the post-initialisation after one. */
#include "src_impl/ecatmaster_impl/ecatmasterload.h"

#include <sodium.h>
#include <stdio.h>
#include <string.h>

#include "common/ecat_error.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "mprs/include/ecatmprs/ecatxml.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatloader_impl/ecatloader.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecats2s.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatcyclicframes.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

constexpr char kUnableToLoad[] = "Unable to load configuration.";
constexpr char kUnableToInitialize[] = "Unable to load configuration. Initialization error.";
constexpr uint16_t kLargestFrame = 1514;
constexpr uint16_t kSmallestFrame = 60;
constexpr uint16_t kFrameOverhead = 28;
constexpr uint32_t kDefaultRescanMs = 1;

constexpr char kRootElement[] = "EtherCATConfig";
// A chunked load that gets no chunk for this long is dropped at the next
// load call (its client is gone: the next would wait for it for ever).
constexpr uint32_t kDefaultChunkLoadTimeoutMs = 30000;
uint32_t g_chunkLoadTimeoutMs = kDefaultChunkLoadTimeoutMs;

// The most text a chunked load may hold: far above the largest real ENI
// (a few MiB), far below what would starve the process (and the server
// whose clients send it).
constexpr uint32_t kChunkLoadLimit = 64u << 20;

bool Dropped(const EcatMaster* master, uint32_t cookie) {
  for (const uint32_t dropped : master->droppedLoadCookies)
    if (dropped != 0 && dropped == cookie) return true;
  return false;
}

// A cookie nobody can guess (another client's chunks would finish the
// load): random, from the system's generator; never 0 (no cookie), the
// last one nor one of a dropped load.
uint32_t NewCookie(const EcatMaster* master) {
  uint32_t cookie = 0;
  while (cookie == 0 || cookie == master->loadCookie || Dropped(master, cookie))
    randombytes_buf(&cookie, sizeof cookie);
  return cookie;
}

void Trace(EcatMaster* master, const char* text) {
  EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "%s", text);
}

uint32_t NowMs() {
  uint64_t now = 0;
  EcatTimerNsGetCurTimeStamp(&now);
  return static_cast<uint32_t>(now / 1000000u);
}

uint32_t LogicalAddress(const EcatCommand* command) {
  const uint8_t* a = command->cyclic.address;
  return a[0] | (a[1] << 8) | (a[2] << 16) | (static_cast<uint32_t>(a[3]) << 24);
}

// Step 5: the cyclic command that reads the mailbox-state bits, and for each
// bit the slave whose mailbox it reports. The array has one entry per bit,
// since the mailbox thread walks the bits through it.
uint32_t MailboxStates(EcatMaster* master) {
  constexpr uint32_t kBoth = ECAT_MASTER_CFG_MBXSTATES_START | ECAT_MASTER_CFG_MBXSTATES_COUNT;
  if ((master->configFlags & kBoth) != kBoth) return ECAT_S_NOERROR;
  const uint32_t count = master->mailboxStateCount;
  const uint64_t bytes = (static_cast<uint64_t>(count) + 7u) / 8u;
  EcatCommand* reader = nullptr;
  // No datagram carries more bits than one frame's data.
  for (uint16_t f = 0; bytes <= ECAT_DESC_MAX_DATA && reader == nullptr && f < master->frameCount; ++f) {
    const EcatCommandContainer* container = master->frames[f]->container;
    for (uint16_t c = 0; reader == nullptr && c < container->count; ++c) {
      EcatCommand* command = container->commands[c];
      if ((command->cyclic.flags & DESC_CMD_ADDR) != 0 && LogicalAddress(command) == master->mailboxStateStart &&
          command->cyclic.dataLength == bytes)
        reader = command;
    }
  }
  if (reader == nullptr || count == 0) {
    EcatMasterSetError(master, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER,
                       "Cyclic command for update mailbox events by PI not fount.");
    return ECAT_S_NOERROR;
  }
  auto* slaves = static_cast<uint16_t*>(EcatMallocEx(sizeof(uint16_t) * count));
  if (slaves == nullptr) return ECAT_E_NOMEMORY;
  memset(slaves, 0xFF, sizeof(uint16_t) * count);
  const int64_t first = 8 * static_cast<int64_t>(master->mailboxStateStart);
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatSlave* slave = master->slaves[i];
    uint16_t address = 0;
    if (EcatSlaveGetMailboxStatusBitAddr(slave, &address) != ECAT_S_NOERROR) continue;
    const int64_t bit = static_cast<int64_t>(address) - first;
    if (bit < 0 || bit >= static_cast<int64_t>(count)) {
      EcatMasterSetError(master, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER,
                         "Mailbox status bit %u of slave '%s' (%u) lies outside the %u mailbox-state bits: ignored.",
                         static_cast<unsigned>(address), slave->name != nullptr ? slave->name : "",
                         static_cast<unsigned>(slave->fixedAddress), static_cast<unsigned>(count));
      continue;
    }
    slaves[bit] = i;
  }
  EcatFreeEx(master->mailboxStateSlaves);
  master->mailboxStateSlaves = slaves;
  master->mailboxStateInputOffset = reader->cyclic.inputOffs;
  master->mailboxStateCommand = reader;
  __atomic_fetch_or(&master->configFlags, ECAT_MASTER_CFG_MBXSTATES_BY_PI, __ATOMIC_ACQ_REL);
  return ECAT_S_NOERROR;
}

// Step 7: the master acyclic frame, its reserved lists for every cyclic
// command, and the active-slave array.
uint32_t AcyclicFrame(EcatMaster* master, uint16_t* cyclicCommands) {
  uint32_t total = 0;
  for (uint16_t f = 0; f < master->frameCount; ++f) total += master->frames[f]->container->count;
  if (total > UINT16_MAX) return ECAT_E_INVALIDARG;
  *cyclicCommands = static_cast<uint16_t>(total);
  EcatFrame* frame = nullptr;
  uint32_t code = EcatFrameCreate(ECAT_CONTAINER_REFERS, &frame);
  if (code != ECAT_S_NOERROR) return code;
  frame->errorSink = &master->trace;
  master->acyclicFrame = frame;
  if (total > 0) code = EcatCommandContainerInitVector(frame->container, static_cast<uint16_t>(total));
  if (code != ECAT_S_NOERROR) return code;
  const size_t entries = master->slaveCount > 0 ? master->slaveCount : 1u;
  auto** active = static_cast<EcatSlave**>(EcatMallocEx(sizeof(EcatSlave*) * entries));
  if (active == nullptr) return ECAT_E_NOMEMORY;
  EcatFreeEx(master->activeSlaves);
  master->activeSlaves = active;
  master->activeSlaveCount = 0;
  master->activeSlaveCapacity = master->slaveCount;
  return ECAT_S_NOERROR;
}

// Steps 8 and 9: frame sizes, the slaves' mailboxes, the master's init
// commands against the mailbox frame size.
uint32_t FrameSizes(EcatMaster* master, uint32_t background) {
  uint16_t size = master->maxFrameSize;
  if (size == 0 || size > kLargestFrame) size = kLargestFrame;
  if (size < kSmallestFrame) size = kSmallestFrame;
  master->maxFrameSize = size;
  master->maxDatagramData = static_cast<uint16_t>(size - kFrameOverhead);
  uint16_t mailboxSize = size;
  if (background != 0 && background < mailboxSize) mailboxSize = static_cast<uint16_t>(background);
  const EcatMailboxHooks* mailbox = master->hooks->mailbox;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatSlave* slave = master->slaves[i];
    if (slave->mailbox == nullptr) continue;
    const uint32_t code = mailbox->setMaxFrameSize(slave->mailbox, slave->slaveIndex, mailboxSize, 0);
    if (ECAT_FAILED(code)) return code;
  }
  for (uint16_t i = 0; i < master->initCmdCount; ++i) {
    const uint32_t length = EcatCommandGetDataLength(master->initCmds[i]);
    const uint64_t needed = static_cast<uint64_t>(length) + kFrameOverhead;
    if (needed <= mailboxSize) continue;
    EcatMasterSetError(master, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER,
                       "Master Init Command No %u contains %u bytes of data and requires EtherCAT frame size %u "
                       "bytes. Actual frame size limit is %u bytes. Please increase frame size limits.",
                       static_cast<unsigned>(i), static_cast<unsigned>(length), static_cast<unsigned>(needed),
                       static_cast<unsigned>(mailboxSize));
    return ECAT_E_FRAMESIZELIMIT;
  }
  return ECAT_S_NOERROR;
}

// Step 13: what the external drivers read of every slave (the records
// borrow the slaves' strings and go with the slaves).
uint32_t ExternalSlaves(EcatMaster* master) {
  master->externalGateways = 0;
  master->slaveGateways = 0;
  EcatFreeEx(master->extSlaves);
  master->extSlaves = nullptr;
  master->extSlaveCount = 0;
  if (master->slaveCount == 0) return ECAT_S_NOERROR;
  auto* records = static_cast<EcatExtSlave*>(EcatMallocEx(sizeof(EcatExtSlave) * master->slaveCount));
  if (records == nullptr) return ECAT_E_NOMEMORY;
  memset(records, 0, sizeof(EcatExtSlave) * master->slaveCount);
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatExtSlave& record = records[i];
    EcatSlaveGetExtSlave(master->slaves[i], &record);
    const bool driven = record.driverData != nullptr || record.driverFile != nullptr;
    if (driven && record.name != nullptr) master->slaveGateways = 1;
  }
  master->extSlaves = records;
  master->extSlaveCount = master->slaveCount;
  return ECAT_S_NOERROR;
}

// A failed load where the client (trace) and, for a file, the operator
// (stderr) look: the fixed line, then what failed where, the file (source;
// null for text handed over) and the loader's reason. Text is handed over by
// a program or a remote client, which reads the trace: it would fill the
// operator's stderr at the client's pace. The codes name neither. Reads and
// clears master->loadFailure.
void ReportFailedLoad(EcatMaster* master, const char* line, const char* source, uint32_t code) {
  char reason[ECAT_MASTER_LOAD_FAILURE_SIZE];
  if (master->loadFailure[0] != '\0') {
    memcpy(reason, master->loadFailure, sizeof reason);
  } else if (!ECAT_FAILED(code)) {
    snprintf(reason, sizeof reason, "it configures no master");
  } else {
    snprintf(reason, sizeof reason, "0x%X, %s", static_cast<unsigned>(code), EcatErrorGetErrorMessage(code));
  }
  master->loadFailure[0] = '\0';
  // One full stop at the end, some texts of codes have theirs.
  for (size_t n = strlen(reason); n > 0 && reason[n - 1] == '.'; --n) reason[n - 1] = '\0';
  char file[ECAT_LOADER_MAX_PATH + 1] = "";
  if (source != nullptr) {
    snprintf(file, sizeof file, "%s", source);
    for (char* c = file; *c != '\0'; ++c)
      if (static_cast<unsigned char>(*c) < 0x20) *c = '?';
  }
  char detail[sizeof file + sizeof reason + 32];
  if (source != nullptr) {
    snprintf(detail, sizeof detail, "ENI file '%s': %s.", file, reason);
  } else {
    snprintf(detail, sizeof detail, "ENI text: %s.", reason);
  }
  Trace(master, line);
  Trace(master, detail);
  if (source != nullptr) fprintf(stderr, "%s %s\n", line, detail);
}

// The end of every load, whatever path fed it (file, string, chunks): one
// that failed, configured no master, found no slaves or failed its
// post-initialisation clears the master, so that nothing half loaded stays
// and every later call that needs a configuration answers 0x8007. source:
// the file, or null.
uint32_t Conclude(EcatMaster* master, uint32_t code, bool configured, const char* source) {
  if (!ECAT_FAILED(code) && configured) return ECAT_S_NOERROR;
  // The reason survives the clear, which empties the trace.
  char reason[ECAT_MASTER_LOAD_FAILURE_SIZE];
  memcpy(reason, master->loadFailure, sizeof reason);
  EcatMasterClear(master);
  memcpy(master->loadFailure, reason, sizeof reason);
  ReportFailedLoad(master, configured ? kUnableToInitialize : kUnableToLoad, source, code);
  return ECAT_FAILED(code) ? code : ECAT_E_LOADCONFIGVERIFY;
}

bool HasEmptyUser(const EcatMaster* master) {
  for (uint16_t i = 0; i < master->userCount; ++i) {
    const EcatUser* user = master->users[i];
    if (user == nullptr || user->name == nullptr || user->nameLength == 0) return true;
  }
  return false;
}

// Under ECAT_MASTER_LOCK_EX, after the last chunk of a load parsed: the
// post-initialisation of a configured master (0x8082 without slaves).
uint32_t Complete(EcatMaster* master, bool* configured) {
  *configured = EcatMasterIsConfigured(master);
  if (!*configured) return ECAT_S_NOERROR;
  return master->slaveCount == 0 ? ECAT_E_EMPTYBUS : EcatMasterPostInitSteps(master);
}

}  // namespace

// A chunked load in progress: its text, held apart from the master (which
// shows nothing of it until the final chunk) and checked as XML chunk by
// chunk, so that a broken document fails at its chunk with the master as it
// was. The text may hold passwords: wiped before it is freed.
struct EcatMasterChunkStage {
  EcatXmlParser* check;
  char* text;
  uint32_t length;
  uint32_t capacity;
  uint32_t lastChunkMs;
  uint8_t root;  // 0 no element yet, 1 the ENI root, 2 another
  char rootName[64];
  EcatLoaderElementTrail trail;  // where the check is, for a failure's report
};

namespace {

void RootObserver(void* user, const char* name, int isStart, long long, int) {
  auto* stage = static_cast<EcatMasterChunkStage*>(user);
  EcatLoaderTrailElement(&stage->trail, name, isStart);
  if (isStart != 0 && stage->root == 0) {
    stage->root = strcmp(name, kRootElement) == 0 ? 1 : 2;
    snprintf(stage->rootName, sizeof stage->rootName, "%s", name);
  }
}

void FreeStage(EcatMasterChunkStage* stage) {
  if (stage == nullptr) return;
  EcatXmlParserFree(stage->check);
  if (stage->text != nullptr) sodium_memzero(stage->text, stage->capacity);
  EcatFree(stage->text);
  EcatFree(stage);
}

EcatMasterChunkStage* NewStage() {
  auto* stage = static_cast<EcatMasterChunkStage*>(EcatMalloc(sizeof(EcatMasterChunkStage)));
  if (stage == nullptr) return nullptr;
  memset(stage, 0, sizeof *stage);
  stage->check = EcatXmlParserCreate(nullptr);
  if (stage->check == nullptr) {
    FreeStage(stage);
    return nullptr;
  }
  EcatXmlSetUserData(stage->check, stage);
  EcatXmlSetElementObserver(stage->check, RootObserver);
  return stage;
}

// One chunk into the stage: 0, 0x8001 out of memory, 0x8006 not XML, or not
// an ENI document, or (final) a document cut short.
uint32_t Stage(EcatMaster* master, EcatMasterChunkStage* stage, const char* text, uint32_t length, uint8_t final) {
  const char* bytes = text != nullptr ? text : "";
  if (EcatXmlParse(stage->check, bytes, static_cast<int>(length), final != 0 ? 1 : 0) == 0 || stage->root == 2 ||
      (final != 0 && (stage->root == 0 || EcatXmlParserGetLevel(stage->check) != 0))) {
    const long line = EcatXmlGetCurrentLineNumber(stage->check);
    const long column = EcatXmlGetCurrentColumnNumber(stage->check);
    const int error = EcatXmlGetErrorCode(stage->check);
    EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "Parser Error: %s (line %d, column %d).",
                       error != 0 ? EcatXmlGetErrorString(error) : "no ENI document", static_cast<int>(line),
                       static_cast<int>(column));
    if (error != 0) {
      EcatLoaderNoteFailure(master, &stage->trail, line, column, "%s", EcatXmlGetErrorString(error));
    } else if (stage->root == 2) {
      EcatLoaderNoteFailure(master, nullptr, line, column, "not an ENI, the root element is '%s', not '%s'",
                            stage->rootName, kRootElement);
    } else {
      EcatLoaderNoteFailure(master, &stage->trail, line, column, "%s",
                            stage->root == 0 ? "no element found" : "the document ends inside an element");
    }
    return ECAT_E_XMLINVALID;
  }
  return EcatLoaderHoldText(&stage->text, &stage->length, &stage->capacity, bytes, length, kChunkLoadLimit) != 0
             ? ECAT_S_NOERROR
             : ECAT_E_NOMEMORY;
}

// Ends the open chunked load (its held text wiped). One its client did not
// end itself (abandoned, too large, cleared by another load) leaves its
// cookie behind: the client's next chunk is refused, instead of opening a
// load of the document's rest.
void EndChunkLoad(EcatMaster* master, bool dropped) {
  if (dropped && master->chunkStage != nullptr && master->chunkLoadOpen != 0) {
    master->droppedLoadCookies[master->nextDroppedLoad] = master->loadCookie;
    master->nextDroppedLoad = static_cast<uint8_t>((master->nextDroppedLoad + 1u) % ECAT_MASTER_DROPPED_LOADS);
  }
  FreeStage(master->chunkStage);
  master->chunkStage = nullptr;
  __atomic_store_n(&master->chunkLoadOpen, uint8_t{0}, __ATOMIC_RELEASE);
}

// Drops an open chunked load that got no chunk within the time-out.
void DropAbandoned(EcatMaster* master) {
  const EcatMasterChunkStage* stage = master->chunkStage;
  if (master->chunkLoadOpen == 0 || stage == nullptr) return;
  if (static_cast<int32_t>(NowMs() - stage->lastChunkMs) < static_cast<int32_t>(g_chunkLoadTimeoutMs)) return;
  EcatMasterSetError(master, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER,
                     "Chunked configuration load without a chunk for %u ms: dropped.",
                     static_cast<unsigned>(g_chunkLoadTimeoutMs));
  EndChunkLoad(master, true);
}

}  // namespace

extern "C" {

void EcatMasterDropChunkLoad(EcatMaster* master) {
  if (master != nullptr) EndChunkLoad(master, true);
}

void EcatMasterSetChunkLoadTimeoutMs(uint32_t ms) {
  g_chunkLoadTimeoutMs = ms != 0 ? ms : kDefaultChunkLoadTimeoutMs;
}

uint32_t EcatMasterPostInitSteps(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  {
    EcatMasterLockScope diagnostics(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
    __atomic_store_n(&master->diagnosticBits, 0u, __ATOMIC_RELEASE);
  }
  const EcatIniParams* params = master->params != nullptr ? master->params : EcatGetINIParams();
  const uint32_t background = params != nullptr ? params->busloadBgSizeLimit : 0u;
  if (HasEmptyUser(master)) return ECAT_E_XMLINVALID;
  if (master->acyclicFrame != nullptr) return ECAT_E_POSTINITREPEATED;
  master->postInitFlag = 1;
  uint32_t code = EcatMasterApplyPiLayout(master);
  if (!ECAT_FAILED(code)) code = EcatS2SPostInitSteps(master);
  if (!ECAT_FAILED(code)) code = MailboxStates(master);
  if (ECAT_FAILED(code)) return code;
  master->processImage->master = master;
  code = master->hooks->dc->postInit(master->dc);
  if (ECAT_FAILED(code)) return code;
  uint16_t cyclicCommands = 0;
  code = AcyclicFrame(master, &cyclicCommands);
  if (!ECAT_FAILED(code)) code = FrameSizes(master, background);
  if (!ECAT_FAILED(code)) code = master->hooks->identification->initialize(master);
  // Hot connect's 2 ("nothing to do") is no error.
  if (!ECAT_FAILED(code)) code = master->hooks->hotConnect->initialize(master);
  if (ECAT_FAILED(code)) return code;
  if (master->rescanPeriodMs == 0) {
    master->rescanPeriodMs = kDefaultRescanMs;
    master->nextRescanMs = NowMs() + kDefaultRescanMs;
  }
  code = EcatSendSchedulerInitialize(master->scheduler, master->maxFrameSize, cyclicCommands);
  if (ECAT_FAILED(code)) return code;
  // Frames the prepared path cannot take go out assembled per cycle: no
  // error here. The start prepares again, with its steps, for its state.
  EcatSendSchedulerPrepareCyclicFramesForSending(master->scheduler, nullptr, nullptr, nullptr, nullptr);
  master->preparedState = 0;
  code = ExternalSlaves(master);
  for (uint16_t i = 0; !ECAT_FAILED(code) && i < master->slaveCount; ++i) code = EcatSlavePostInit(master->slaves[i]);
  return ECAT_FAILED(code) ? code : ECAT_S_NOERROR;
}

uint32_t EcatMasterInitFromFileA(EcatMaster* master, const char* path) {
  if (master == nullptr || path == nullptr) return ECAT_E_INVALIDPOINTER;
  if (EcatMasterIsStarted(master)) return ECAT_E_LOADCONFIGSTATE;
  if (!EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  EcatMasterClear(master);
  master->loadFailure[0] = '\0';
  uint32_t code = ECAT_S_NOERROR;
  bool configured = false;
  {
    EcatMasterLockScope configuration(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    code = EcatLoaderLoadFromFile(master, path);
    if (!ECAT_FAILED(code)) code = Complete(master, &configured);
  }
  return Conclude(master, code, configured, path);
}

uint32_t EcatMasterLoadFromString(EcatMaster* master, const char* text, uint32_t length, uint8_t final,
                                  uint32_t* cookie) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (EcatMasterIsStarted(master)) return ECAT_E_ALREADYSTARTED;
  if (!EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  if (length > static_cast<uint32_t>(INT32_MAX)) return ECAT_E_INVALIDARG;
  if (text == nullptr && length != 0) return ECAT_E_INVALIDPOINTER;
  DropAbandoned(master);
  if (master->chunkLoadOpen != 0) {
    // Only the client that opened the load may go on with it.
    if (cookie == nullptr || *cookie != master->loadCookie) return ECAT_E_LOADCONFIGVERIFY;
  } else {
    // Without a cookie nobody could claim the chunks that follow.
    if (cookie == nullptr && final == 0) return ECAT_E_INVALIDPOINTER;
    // The rest of a dropped load would open a load of its own.
    if (cookie != nullptr && Dropped(master, *cookie)) return ECAT_E_LOADCONFIGVERIFY;
    master->chunkStage = NewStage();
    if (master->chunkStage == nullptr) return ECAT_E_NOMEMORY;
    master->loadCookie = NewCookie(master);
    if (cookie != nullptr) *cookie = master->loadCookie;
    __atomic_store_n(&master->chunkLoadOpen, uint8_t{1}, __ATOMIC_RELEASE);
  }
  EcatMasterChunkStage* stage = master->chunkStage;
  master->loadFailure[0] = '\0';
  if (static_cast<uint64_t>(stage->length) + length > kChunkLoadLimit) {
    // The master never saw the load: it stays as it was.
    EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER,
                       "Chunked configuration load of more than %u bytes: refused.",
                       static_cast<unsigned>(kChunkLoadLimit));
    Trace(master, kUnableToLoad);
    EndChunkLoad(master, true);
    return ECAT_E_LOADCONFIGVERIFY;
  }
  uint32_t code = Stage(master, stage, text, length, final);
  if (ECAT_FAILED(code)) {
    // The master never saw the load: it stays as it was. The client's next
    // chunk opens a new load (it has one failure to read).
    ReportFailedLoad(master, kUnableToLoad, nullptr, code);
    EndChunkLoad(master, false);
    return code;
  }
  if (final == 0) {
    // The time-out counts from here: staging a large chunk on a slow
    // machine may itself take longer, while its client is still there.
    stage->lastChunkMs = NowMs();
    return ECAT_S_NOERROR;  // more chunks to come
  }
  // The whole document, swapped in as a file load is (clearing the master
  // would drop the stage: taken off it first).
  master->chunkStage = nullptr;
  EcatMasterClear(master);
  bool configured = false;
  {
    EcatMasterLockScope configuration(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    code = EcatLoaderLoadFromString(master, stage->text, static_cast<int32_t>(stage->length), 1);
    if (!ECAT_FAILED(code)) code = Complete(master, &configured);
  }
  FreeStage(stage);
  code = Conclude(master, code, configured, nullptr);
  __atomic_store_n(&master->chunkLoadOpen, uint8_t{0}, __ATOMIC_RELEASE);
  return code;
}

uint32_t EcatMasterDownloadConfigAsString(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                          uint8_t* end) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (master->chunkLoadOpen != 0) return ECAT_E_BUSY;
  if (length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatLoaderGetConfigAsString(master, buffer, length, offset, end);
}

uint32_t EcatMasterLoadProjectAsString(EcatMaster* master, const char* text, uint32_t length, uint8_t first,
                                       uint8_t final) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (EcatMasterIsStarted(master)) return ECAT_E_ALREADYSTARTED;
  if (first != 0) {
    if (master->projectLoadOpen != 0) return ECAT_E_TRANSITIONFORBIDDEN;
    master->projectLoadOpen = 1;
  }
  const uint32_t code = EcatLoaderLoadProjectAsString(master, text, length, first);
  if (ECAT_FAILED(code)) {
    EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "Unable to load project.");
    master->projectLoadOpen = 0;
    return code;
  }
  if (final != 0) master->projectLoadOpen = 0;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterDownloadProjectAsString(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                           uint8_t* end) {
  if (master == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatLoaderGetProjectAsString(master, buffer, length, offset, end);
}

}  // extern "C"
