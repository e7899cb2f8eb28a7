// The service's SDO blocks and the mailbox callbacks of their transfers
// (see qel_service_sdo.h).
#include "service/qel_service_sdo.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "message_ring/message_ring.h"
#include "qel_host_new.h"
#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "service/qel_service_em2.h"
#include "service_ecatmqel2/qel_binding.h"

namespace Qel {

namespace {

constexpr uint32_t kSdoProgress = 0x70003001u;
constexpr uint32_t kSdoFailed = 0x30003005u;
constexpr uint32_t kSdoErrorData = 0x8621;
constexpr uint32_t kSdoNoMemory = 0x8001;

// {text, fixed address, index, subindex, 8 data bytes}.
void PostProgress(const char* text, const SdoBlock& sdo, const uint8_t* data) {
  struct {
    char text[32];
    uint16_t address;
    uint16_t index;
    uint8_t subIndex;
    uint8_t reserved[3];
    uint8_t data[8];
  } record{};
  static_assert(sizeof record == 48);
  std::strncpy(record.text, text, sizeof record.text - 1);
  record.address = sdo.ident.fixedAddress;
  record.index = sdo.ident.index;
  record.subIndex = sdo.ident.subIndex;
  if (data != nullptr) std::memcpy(record.data, data, sizeof record.data);
  QelMessageBufferPost(nullptr, kSdoProgress, &record, sizeof record, 0);
}

// {text, result, fixed address, index, subindex}.
void PostFailure(const char* text, uint32_t result, const SdoBlock& sdo) {
  struct {
    char text[32];
    uint32_t result;
    uint16_t address;
    uint16_t index;
    uint8_t subIndex;
    uint8_t reserved[3];
  } record{};
  static_assert(sizeof record == 44);
  std::strncpy(record.text, text, sizeof record.text - 1);
  record.result = result;
  record.address = sdo.ident.fixedAddress;
  record.index = sdo.ident.index;
  record.subIndex = sdo.ident.subIndex;
  QelMessageBufferPost(nullptr, kSdoFailed, &record, sizeof record, 0);
}

void FreeBlock(SdoBlock* sdo) {
  if (sdo->write) {
    HostDelete(static_cast<QelEM2FbWriteSdo*>(sdo->block));
  } else {
    HostDelete(static_cast<QelEM2FbReadSdo*>(sdo->block));
  }
}

// The transfer no longer holds the block: a block the host has given back
// meanwhile goes now.
void DropInFlight(SdoBlock* sdo) {
  if ((sdo->life.fetch_and(static_cast<uint8_t>(~SdoBlock::kInFlight)) & SdoBlock::kReleased) != 0) FreeBlock(sdo);
}

// Loop thread: the end of a transfer, from its OnComplete or from a start
// that failed before any OnComplete.
void Finish(SdoBlock* sdo, uint8_t state) {
  sdo->state.store(state);
  if (!sdo->starting) DropInFlight(sdo);
}

// One kind of transfer: its five callbacks (OnWriteStart to OnComplete),
// its texts, and whether it downloads.
struct Transfer {
  void* callbacks[5];
  const char* started;
  const char* create;
  const char* refused;
  bool download;
};

// The transfer's pool: time-out and the five callbacks, each with the block.
QelCfgWord* TransferPool(SdoBlock& sdo, const Transfer& transfer) {
  QelCfgWord* pool = qel2::NewPool(0x5u << 8 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG);
  if (pool == nullptr) return nullptr;
  bool whole = true;
  for (uint32_t i = 0; i <= 5; ++i) {
    QelCfgWord* item = i == 0 ? qel2::NewValueItem(0x501, sdo.sdoTimeout)
                              : qel2::NewCallbackItem(0x503 + i, transfer.callbacks[i - 1], sdo.block);
    if (item == nullptr || !whole || qel2::CfgAppend(&pool, item) != 0) {
      whole = false;
      QELConfigurationItemDestroy(item);
    }
  }
  if (!whole) {
    QELConfigurationItemDestroy(pool);
    return nullptr;
  }
  return pool;
}

// The start record, the master's request, then a mailbox processor, which
// owns the pool whatever it answers; a refusal that ended without
// OnComplete leaves the request with the caller. 0, or the failure
// (recorded).
uint32_t StartTransfer(SdoBlock& sdo, const Transfer& transfer, const uint8_t* data, uint32_t size) {
  QelCfgWord* pool = TransferPool(sdo, transfer);
  if (pool == nullptr) {
    PostFailure(transfer.refused, kSdoNoMemory, sdo);
    return kSdoNoMemory;
  }
  sdo.received = 0;
  PostProgress(transfer.started, sdo, data);
  const uint32_t queue = QELSyncQueueLoopGetQueue(sdo.loop);
  const uint32_t created =
      transfer.download ? QELMailboxCoESDODownloadRequestCreate(sdo.master, sdo.ident.fixedAddress, sdo.ident.index,
                                                                sdo.ident.subIndex, size, queue, &sdo.request)
                        : QELMailboxCoESDOUploadRequestCreate(sdo.master, sdo.ident.fixedAddress, sdo.ident.index,
                                                              sdo.ident.subIndex, queue, &sdo.request);
  if ((created & 0x8000u) != 0) {
    PostFailure(transfer.create, created, sdo);
    QELConfigurationItemDestroy(pool);
    return created;
  }
  const uint32_t started = qel2::MailboxProcessorStart(sdo.loop, sdo.master, pool, sdo.request);
  if ((started & 0x8000u) == 0) return 0;
  PostFailure(transfer.refused, started, sdo);
  if (!sdo.completed) QELMailboxRequestDestroy(sdo.request);
  return started;
}

template <class Block>
Block* Of(void* block) {
  return static_cast<Block*>(block);
}

// The step both blocks share: the host's state output first, then what
// Execute asks for.
template <class Block, class Start>
void Step(Block* block, Start queue) {
  SdoBlock& sdo = block->sdo;
  const uint8_t state = sdo.state.load();
  block->record.state = state;
  if (block->record.Execute == 0) {
    if (state == QEL_BUS_SDO_DONE || state == QEL_BUS_SDO_FAILED) {
      sdo.state.store(QEL_BUS_SDO_IDLE);
      block->record.state = QEL_BUS_SDO_IDLE;
      queue(true);
    }
    return;
  }
  if (state != QEL_BUS_SDO_IDLE) return;
  if (!queue(false)) {
    sdo.state.store(QEL_BUS_SDO_FAILED);
    block->record.state = QEL_BUS_SDO_FAILED;
    return;
  }
  block->record.state = QEL_BUS_SDO_BUSY;
}

// Queues the block's start on its service's loop: false when it cannot.
bool QueueStart(SdoBlock& sdo) {
  sdo.state.store(QEL_BUS_SDO_BUSY);
  sdo.life.fetch_or(SdoBlock::kInFlight);
  if (sdo.service != nullptr && sdo.service->QueueSdoStart(&sdo)) return true;
  sdo.life.fetch_and(static_cast<uint8_t>(~SdoBlock::kInFlight));
  return false;
}

}  // namespace

void EM2FbReadSdoRun(QelBusFbReadSdo* record) {
  if (record == nullptr) return;
  auto* block = reinterpret_cast<QelEM2FbReadSdo*>(record);
  Step(block, [block](bool cleared) {
    if (cleared) {
      block->record.size = 0;
      return true;
    }
    return QueueStart(block->sdo);
  });
}

void EM2FbWriteSdoRun(QelBusFbWriteSdo* record) {
  if (record == nullptr) return;
  auto* block = reinterpret_cast<QelEM2FbWriteSdo*>(record);
  // The host's field is 32 bits wide: the state is its low byte.
  Step(block, [block](bool cleared) {
    if (cleared) return true;
    if (block->record.size > sizeof block->dataCopy) return false;
    block->sizeToWrite = block->record.size;
    std::memcpy(block->dataCopy, block->record.data, block->sizeToWrite);
    return QueueStart(block->sdo);
  });
}

void StartQueuedSdo(SdoBlock* sdo) {
  sdo->starting = true;
  sdo->completed = false;
  const uint32_t started = sdo->write ? MasterStartMailboxSDODownloadProcessor(Of<QelEM2FbWriteSdo>(sdo->block))
                                      : MasterStartMailboxSDOUploadProcessor(Of<QelEM2FbReadSdo>(sdo->block));
  sdo->starting = false;
  if ((started & 0x8000u) != 0 && !sdo->completed) {
    Finish(sdo, QEL_BUS_SDO_FAILED);
    return;
  }
  // A transfer that ended inside its start let go of the block here.
  if (sdo->completed) DropInFlight(sdo);
}

void AbandonQueuedSdo(SdoBlock* sdo) {
  PostFailure(sdo->write ? "SDODownloadOnComplete error" : "SDOUploadOnComplete error", 0x8015, *sdo);
  Finish(sdo, QEL_BUS_SDO_FAILED);
}

uint32_t MasterStartMailboxSDOUploadProcessor(QelEM2FbReadSdo* block) {
  static const Transfer kUpload{{reinterpret_cast<void*>(&MailboxSDOUploadOnWriteStart),
                                 reinterpret_cast<void*>(&MailboxSDOUploadOnWriteDone),
                                 reinterpret_cast<void*>(&MailboxSDOUploadOnReadStart),
                                 reinterpret_cast<void*>(&MailboxSDOUploadOnReadDone),
                                 reinterpret_cast<void*>(&MailboxSDOUploadOnComplete)},
                                "Start reading CoE SDO", "CoESDOUploadRequestCreate", "MailboxProcessorStart upload",
                                false};
  return StartTransfer(block->sdo, kUpload, nullptr, 0);
}

uint32_t MasterStartMailboxSDODownloadProcessor(QelEM2FbWriteSdo* block) {
  static const Transfer kDownload{{reinterpret_cast<void*>(&MailboxSDODownloadOnWriteStart),
                                   reinterpret_cast<void*>(&MailboxSDODownloadOnWriteDone),
                                   reinterpret_cast<void*>(&MailboxSDODownloadOnReadStart),
                                   reinterpret_cast<void*>(&MailboxSDODownloadOnReadDone),
                                   reinterpret_cast<void*>(&MailboxSDODownloadOnComplete)},
                                  "Start writing CoE SDO", "CoESDODownloadRequestCreate",
                                  "MailboxProcessorStart download", true};
  block->written = 0;
  return StartTransfer(block->sdo, kDownload, block->dataCopy, block->sizeToWrite);
}

// ---- Upload callbacks ----

uint32_t MailboxSDOUploadOnWriteStart(QelEm2SyncLoop*, void** data, uint32_t* length, void*) {
  *data = nullptr;
  *length = 0;
  return 0;
}

void MailboxSDOUploadOnWriteDone(QelEm2SyncLoop*, uint32_t, uint32_t, void*) {}

namespace {

uint32_t AnswerBuffer(SdoBlock& sdo, void** buffer, uint32_t* length) {
  *buffer = sdo.answer + sdo.received;
  *length = static_cast<uint32_t>(sizeof sdo.answer) - sdo.received;
  return 0;
}

// The transfer's end: a failure ends the block in state 3 with its record,
// a success in state 1 after its done record.
void Complete(SdoBlock& sdo, uint32_t result, const char* failed, const char* done, const uint8_t* data) {
  sdo.completed = true;
  if ((result & 0x8000u) != 0) {
    PostFailure(failed, result, sdo);
    Finish(&sdo, QEL_BUS_SDO_FAILED);
    return;
  }
  PostProgress(done, sdo, data);
  Finish(&sdo, QEL_BUS_SDO_DONE);
}

void AnswerDone(SdoBlock& sdo, uint32_t count, uint32_t result) {
  // Error data restarts the count: it reflects the last answer only.
  if (result == kSdoErrorData) {
    sdo.received = 0;
  } else if (count <= sizeof sdo.answer - sdo.received) {
    sdo.received += count;
  }
}

}  // namespace

uint32_t MailboxSDOUploadOnReadStart(QelEm2SyncLoop*, void** buffer, uint32_t* length, void* block) {
  return AnswerBuffer(Of<QelEM2FbReadSdo>(block)->sdo, buffer, length);
}

void MailboxSDOUploadOnReadDone(QelEm2SyncLoop*, uint32_t count, uint32_t result, void* block) {
  AnswerDone(Of<QelEM2FbReadSdo>(block)->sdo, count, result);
}

void MailboxSDOUploadOnComplete(QelEm2SyncLoop*, uint32_t result, void* context) {
  auto* block = Of<QelEM2FbReadSdo>(context);
  SdoBlock& sdo = block->sdo;
  if ((result & 0x8000u) == 0) {
    // The data before the state: the state's store publishes it to the
    // host's step, which loads the state first.
    std::memcpy(block->record.data, sdo.answer, sizeof block->record.data);
    block->record.size = sdo.received;
  }
  Complete(sdo, result, "SDOUploadOnComplete error", "Done reading CoE SDO", sdo.answer);
}

// ---- Download callbacks ----

uint32_t MailboxSDODownloadOnWriteStart(QelEm2SyncLoop*, void** data, uint32_t* length, void* context) {
  auto* block = Of<QelEM2FbWriteSdo>(context);
  const uint32_t written = block->written < block->sizeToWrite ? block->written : block->sizeToWrite;
  *data = block->dataCopy + written;
  *length = block->sizeToWrite - written;
  return 0;
}

void MailboxSDODownloadOnWriteDone(QelEm2SyncLoop*, uint32_t count, uint32_t result, void* context) {
  auto* block = Of<QelEM2FbWriteSdo>(context);
  if ((result & 0x8000u) == 0) block->written += count;
}

uint32_t MailboxSDODownloadOnReadStart(QelEm2SyncLoop*, void** buffer, uint32_t* length, void* block) {
  return AnswerBuffer(Of<QelEM2FbWriteSdo>(block)->sdo, buffer, length);
}

void MailboxSDODownloadOnReadDone(QelEm2SyncLoop*, uint32_t count, uint32_t result, void* block) {
  AnswerDone(Of<QelEM2FbWriteSdo>(block)->sdo, count, result);
}

void MailboxSDODownloadOnComplete(QelEm2SyncLoop*, uint32_t result, void* context) {
  auto* block = Of<QelEM2FbWriteSdo>(context);
  Complete(block->sdo, result, "SDODownloadOnComplete error", "Done writing CoE SDO", block->dataCopy);
}

// ---- Table members ----

namespace {

// Fills the part behind the host's record; 7 when the ident names no slave.
uint32_t PrepareBlock(ServiceEM2& service, const char* ident, SdoBlock& sdo, void* block, bool write) {
  sdo.master = service.master;
  sdo.loop = service.loop;
  sdo.sdoTimeout = service.sdoTimeoutMs;
  sdo.service = &service;
  sdo.block = block;
  sdo.write = write;
  if (EcatParseSdoIdent(ident, &sdo.ident) == 0) {
    std::printf("Can't parse SDO ident: %s.\r\n", ident);
    return QEL_FIELDBUS_E_SDO_IDENT;
  }
  if (sdo.ident.fixedAddress == 0) {
    uint16_t fixed = 0;
    const uint32_t code = SlaveFixAddress(service.master, sdo.ident.devicePosition, &fixed);
    if ((code & 0x8000u) != 0) {
      std::printf("Can't get slave fix address 0x%04X (%s). device id = %d. SDO ident = %s.\n", code,
                  QELAUXGetErrorDescription(code), sdo.ident.devicePosition, ident);
      return QEL_FIELDBUS_E_SDO_IDENT;
    }
    sdo.ident.fixedAddress = fixed;
  }
  return 0;
}

}  // namespace

namespace {

// A zeroed block of the host's record and this plug-in's part: 0, 1, 3 or 7.
template <class Block, class Record>
uint32_t CreateBlock(ServiceEM2& service, const char* ident, Record** out, void (*run)(Record*), bool write) {
  if (ident == nullptr || out == nullptr) return QEL_FIELDBUS_E_NULL;
  auto* block = HostNew<Block>();
  if (block == nullptr) return QEL_FIELDBUS_E_NO_MEMORY;
  block->record.run = run;
  const uint32_t code = PrepareBlock(service, ident, block->sdo, block, write);
  if (code != 0) {
    HostDelete(block);
    return code;
  }
  *out = &block->record;
  return 0;
}

}  // namespace

uint32_t ServiceEM2::FbReadSdoCreate(const char* ident, QelBusFbReadSdo** out) {
  return CreateBlock<QelEM2FbReadSdo>(*this, ident, out, &EM2FbReadSdoRun, false);
}

uint32_t ServiceEM2::FbWriteSdoCreate(const char* ident, QelBusFbWriteSdo** out) {
  return CreateBlock<QelEM2FbWriteSdo>(*this, ident, out, &EM2FbWriteSdoRun, true);
}

namespace {

// Frees the block now, or leaves that to the end of its transfer.
void ReleaseBlock(SdoBlock& sdo) {
  if ((sdo.life.fetch_or(SdoBlock::kReleased) & SdoBlock::kInFlight) == 0) FreeBlock(&sdo);
}

}  // namespace

void ServiceEM2::FbReadSdoRelease(QelBusFbReadSdo* record) {
  if (record != nullptr) ReleaseBlock(reinterpret_cast<QelEM2FbReadSdo*>(record)->sdo);
}

void ServiceEM2::FbWriteSdoRelease(QelBusFbWriteSdo* record) {
  if (record != nullptr) ReleaseBlock(reinterpret_cast<QelEM2FbWriteSdo*>(record)->sdo);
}

}  // namespace Qel
