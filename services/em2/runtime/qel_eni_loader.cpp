// The ENI loader: a configurator of the master, attached, fed an ENI
// document from memory, a data source or a file, detached (the master
// reads the document then) and destroyed. Its key in the loop is the
// configurator's handle; the outcome goes to the OnLoadComplete items once.
#include <host_os/qel_osal.h>

#include <cstdio>
#include <cstring>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "service_ecatmqel2/qel_binding.h"

namespace qel2 {
namespace {

constexpr uint32_t kPath = 0x401;
constexpr uint32_t kOnLoadComplete = 0x402;
constexpr uint32_t kMemory = 0x403;
constexpr uint32_t kDataSource = 0x404;

constexpr uint32_t kAttaching = ECAT_V2_CONFIGURATOR_ATTACHING;
constexpr uint32_t kAttached = ECAT_V2_CONFIGURATOR_ATTACHED;
constexpr uint32_t kLoading = ECAT_V2_CONFIGURATOR_LOADING;
constexpr uint32_t kDetaching = ECAT_V2_CONFIGURATOR_DETACHING;
constexpr uint32_t kDetached = ECAT_V2_CONFIGURATOR_DETACHED;

constexpr uint32_t kFileChunk = 65536;
constexpr uint32_t kSourceChunk = 1024;
constexpr const char* kLoadFailed = "Can't load configuration: 0x%04X (%s)\r\n";

struct EniLoader {
  uint32_t configurator;  // first: the master writes the handle here
  QelCfgWord* pool;
  uint8_t* readPosition;
  uint32_t master;
  FILE* file;
  uint32_t result;
  uint32_t status;
  uint32_t pending;  // bytes of the buffer not yet fed
  uint8_t buffer[kFileChunk];
};

void* ENILoader_Attach(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* ENILoader_LoadConfig(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* ENILoader_Detach(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* ENILoader_Destroy(QelEm2SyncLoop* loop, uint32_t key, void* context);

void* Step(QELSyncLoopStep step) { return reinterpret_cast<void*>(step); }

// Status and result word into the record; a failing read is the result.
void ReadStatus(EniLoader* p) {
  const uint32_t read = QELMasterConfiguratorGetStatus(p->configurator, &p->status, &p->result);
  if (read != ECAT_S_NOERROR) p->result = read;
}

// A feed's result: an error is printed and ends the feeding.
bool FeedFailed(EniLoader* p, uint32_t result) {
  p->result = result;
  if (!Failed(result)) return false;
  PrintCode(kLoadFailed, result);
  return true;
}

void* ENILoader_Attach(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<EniLoader*>(context);
  for (;;) {
    ReadStatus(p);
    if (Failed(p->result)) return ENILoader_Destroy(loop, key, context);
    if ((p->status & kAttached) != 0) return ENILoader_LoadConfig(loop, key, context);
    if ((p->status & kAttaching) == 0) {
      p->result = QELMasterConfiguratorAttach(p->configurator);
      if (Failed(p->result)) return ENILoader_Destroy(loop, key, context);
    }
    // Attaching without being told so: the status is read again, and a
    // master that never shows either bit still ends through the attach.
    if (p->result == kUnderWay || (p->status & kAttaching) != 0) return Step(ENILoader_Attach);
  }
}

// The memory source: the whole document in one call.
void* FeedMemory(QelEm2SyncLoop* loop, uint32_t key, EniLoader* p, const QelCfgPairItem* item) {
  const char* text = reinterpret_cast<const char*>(item->first);
  uint32_t length = static_cast<uint32_t>(item->second);
  if (length == 0 && text != nullptr) length = static_cast<uint32_t>(std::strlen(text));
  if (FeedFailed(p, QELMasterConfiguratorLoadENI(p->configurator, text, length))) {
    return ENILoader_Detach(loop, key, p);
  }
  return p->result == kUnderWay ? Step(ENILoader_Detach) : ENILoader_Detach(loop, key, p);
}

// The data source: chunks of 1,024 bytes until it has no more (0x8805) or
// the configurator is busy with one. Shares the file buffer: the two
// sources never meet.
void* FeedSource(QelEm2SyncLoop* loop, uint32_t key, EniLoader* p, const QelCfgCallbackItem* item) {
  using Source = uint32_t (*)(QelEm2SyncLoop*, void*, uint32_t*, void*);
  if (p->result == kUnderWay) return Step(ENILoader_LoadConfig);
  for (;;) {
    uint32_t size = kSourceChunk;
    p->result = reinterpret_cast<Source>(item->function)(loop, p->buffer, &size, item->context);
    if (Failed(p->result)) {
      if (p->result == ECAT_E_ENTRYEMPTY) p->result = ECAT_S_NOERROR;
      return ENILoader_Detach(loop, key, p);
    }
    if (size > kSourceChunk) size = kSourceChunk;  // a source never widens the buffer
    if (FeedFailed(p, QELMasterConfiguratorLoadENI(p->configurator, p->buffer, size))) {
      return ENILoader_Detach(loop, key, p);
    }
    if (p->result == kUnderWay) return Step(ENILoader_LoadConfig);
  }
}

void* ENILoader_LoadConfig(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<EniLoader*>(context);
  ReadStatus(p);
  if (Failed(p->result)) {
    PrintCode(kLoadFailed, p->result);
    return ENILoader_Detach(loop, key, context);
  }
  if ((p->status & kDetaching) != 0) return nullptr;  // the stop's detach step goes on
  if (auto* memory = reinterpret_cast<const QelCfgPairItem*>(CfgFind(p->pool, kMemory)); memory != nullptr) {
    return FeedMemory(loop, key, p, memory);
  }
  if (auto* source = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, kDataSource)); source != nullptr) {
    return FeedSource(loop, key, p, source);
  }
  if (p->file == nullptr) {
    const char* path = reinterpret_cast<const char*>(CfgValue(p->pool, kPath, 0));
    if (path == nullptr) path = "master.xml";
    std::printf("\r\n Loading ENI '%s' ...\r\n", path);
    p->file = QELFileOpen(path, "rb");
    if (p->file == nullptr) {
      FeedFailed(p, ECAT_E_FILEOPEN);
      return ENILoader_Detach(loop, key, context);
    }
  }
  if ((p->status & kLoading) != 0) return Step(ENILoader_LoadConfig);
  for (;;) {
    if (p->result == kUnderWay) return Step(ENILoader_LoadConfig);
    if (p->pending == 0 && QELFileEof(p->file) != 0) {
      p->result = ECAT_S_NOERROR;
      QELFileClose(p->file);
      p->file = nullptr;
      return ENILoader_Detach(loop, key, context);
    }
    if (p->pending == 0) {
      p->readPosition = p->buffer;
      p->pending = static_cast<uint32_t>(QELFileRead(p->file, p->buffer, 1, kFileChunk));
      // Nothing read before the end: a read error, which no further read mends.
      if (p->pending == 0 && QELFileEof(p->file) == 0) {
        FeedFailed(p, ECAT_E_FILEREAD);
        return ENILoader_Detach(loop, key, context);
      }
      if (p->pending == 0) continue;
    }
    const uint32_t fed = QELMasterConfiguratorLoadENI(p->configurator, p->readPosition, p->pending);
    p->pending = 0;
    if (FeedFailed(p, fed)) return ENILoader_Detach(loop, key, context);
  }
}

void* ENILoader_Detach(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<EniLoader*>(context);
  if (p->file != nullptr) {
    if ((p->pending != 0 || QELFileEof(p->file) == 0) && !Failed(p->result)) p->result = ECAT_E_ABORTED;
    QELFileClose(p->file);
    p->file = nullptr;
  }
  uint32_t status = 0;
  uint32_t word = ECAT_S_NOERROR;
  uint32_t r = QELMasterConfiguratorGetStatus(p->configurator, &status, &word);
  if (r == ECAT_S_NOERROR) r = word;
  if (!Failed(r) && (status & kDetached) == 0 && (status & kDetaching) == 0) {
    r = QELMasterConfiguratorDetach(p->configurator);
  }
  if (Failed(r)) {
    if (!Failed(p->result)) p->result = r;
    return ENILoader_Destroy(loop, key, context);
  }
  if ((status & kDetached) != 0) return ENILoader_Destroy(loop, key, context);
  return r == kUnderWay ? Step(ENILoader_Detach) : ENILoader_Destroy(loop, key, context);
}

void* ENILoader_Destroy(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<EniLoader*>(context);
  const uint32_t destroyed = QELMasterConfiguratorDestroy(p->configurator);
  if (destroyed != ECAT_S_NOERROR) PrintCode("Can't destroy Configurator instance: 0x%04X (%s)\r\n", destroyed);
  // A document fed whole at the last answer 7 leaves that 7 behind: it is
  // a success, and the owner is told 0.
  if (!Failed(p->result)) {
    p->result = ECAT_S_NOERROR;
    std::printf("Configurator finished successfuly\r");
  } else {
    PrintCode(kLoadFailed, p->result);
  }
  NotifyAll(p->pool, kOnLoadComplete, loop, p->result);
  QELConfigurationItemDestroy(p->pool);
  QelOsalMemFree(p);
  return nullptr;
}

}  // namespace

uint32_t ENILoaderProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool, void** record) {
  if (record != nullptr) *record = nullptr;
  if (loop == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_INVALIDPOINTER;
  }
  auto* p = static_cast<EniLoader*>(QelOsalMemAlloc(sizeof(EniLoader)));
  if (p == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_NOMEMORY;
  }
  std::memset(p, 0, sizeof(EniLoader));
  p->pool = pool;
  p->master = master;
  std::printf("\r\n Create Configurator instance to load configuration ...\r");
  const uint32_t created = QELMasterConfiguratorCreate(master, QELSyncQueueLoopGetQueue(loop), &p->configurator);
  if (created != ECAT_S_NOERROR) {
    PrintCode("Can't create Configurator: 0x%04X (%s)\r\n", created);
    QELConfigurationItemDestroy(pool);
    QelOsalMemFree(p);
    return created;
  }
  const uint32_t key = p->configurator;
  void* next = ENILoader_Attach(loop, key, p);
  if (next == nullptr) return ECAT_S_NOERROR;
  if (record != nullptr) *record = p;
  if (QELSyncQueueLoopAttach(loop, key, reinterpret_cast<QELSyncLoopStep>(next), p) != ECAT_S_NOERROR) {
    // Nothing would ever run the steps: the start fails, and as with every
    // failed start OnLoadComplete is not called.
    if (record != nullptr) *record = nullptr;
    QELMasterConfiguratorDetach(key);
    QELMasterConfiguratorDestroy(key);
    QELConfigurationItemDestroy(p->pool);
    QelOsalMemFree(p);
    return ECAT_E_NOMEMORY;
  }
  return ECAT_S_NOERROR;
}

uint32_t ENILoaderStop(QelEm2SyncLoop* loop, void* record) {
  if (loop == nullptr || record == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* p = static_cast<EniLoader*>(record);
  const uint32_t key = p->configurator;
  // The feeding entry goes first: the detach step may free the record.
  QELSyncQueueLoopDetach(loop, key);
  void* next = ENILoader_Detach(loop, key, p);
  if (next == nullptr) return ECAT_S_NOERROR;
  if (QELSyncQueueLoopAttach(loop, key, reinterpret_cast<QELSyncLoopStep>(next), p) != ECAT_S_NOERROR) {
    ENILoader_Destroy(loop, key, p);
    return ECAT_S_NOERROR;
  }
  return kUnderWay;
}

}  // namespace qel2
