// The bus-cycle side of the service's exchange: the input double buffer,
// the queued and pending output writes, and the PI processor's update
// callback that paces the host's cycle (see qel_service_em2.h). Runs on the
// master thread without allocating.
#include <atomic>
#include <cstring>

#include "message_ring/message_ring.h"
#include "service/qel_service_em2.h"
// The legacy bit copy; its declarations clash with the version-2 ones.
#include "service_ecatmqel2/qel_legacy.h"

namespace Qel {

namespace {

constexpr char kExchangeSource[] = "ServiceEM2";
constexpr uint32_t kResourceText = 0x3FFFFFFFu;
constexpr uint32_t kViolationText = 0x4FFFFFFFu;
constexpr uint32_t kBitCopyFailed = 0x30003003u;
constexpr uint32_t kNullPointer = 0x8015;
constexpr uint32_t kInvalid = 0x8002;

// A text record of 128 bytes, built only when the ring takes it.
void PostText(uint32_t code, uint32_t severity, const char* text) {
  if (QelMessageBufferSeverity() < severity) return;
  char record[128] = {};
  std::strncpy(record, text, sizeof record - 1);
  QelMessageBufferPost(kExchangeSource, code, record, sizeof record, 0);
}

struct BitCopyRecord {
  char call[32];
  uint32_t result;
  uint32_t image;
  uint32_t bitSize;
  uint32_t bitOffset;
};
static_assert(sizeof(BitCopyRecord) == 48);

}  // namespace

PiReaderEM2::~PiReaderEM2() { Free(); }

void PiReaderEM2::Free() {
  QelOsalMemFree(front_.exchange(nullptr));
  QelOsalMemFree(back_.exchange(nullptr));
  bufferSize_ = 0;
}

uint32_t PiReaderEM2::SetNewBufferSize(uint32_t size) {
  Free();
  // Two blocks even for an empty image, so that a cycle always has a
  // buffer to swap.
  auto* front = static_cast<unsigned char*>(QelOsalMemAlloc(size != 0 ? size : 1));
  auto* back = static_cast<unsigned char*>(QelOsalMemAlloc(size != 0 ? size : 1));
  if (front == nullptr || back == nullptr) {
    QelOsalMemFree(front);
    QelOsalMemFree(back);
    return QEL_FIELDBUS_E_NO_MEMORY;
  }
  std::memset(front, 0, size != 0 ? size : 1);
  std::memset(back, 0, size != 0 ? size : 1);
  bufferSize_ = size;
  front_.store(front);
  back_.store(back);
  return QEL_FIELDBUS_OK;
}

uint32_t PiReaderEM2::SavePiInputs(const unsigned char* source) {
  if (source == nullptr) {
    PostText(kResourceText, 0x30000000u, "Source PI inputs data is null pointer");
    return kNullPointer;
  }
  unsigned char* back = back_.load();
  if (back == nullptr) {
    PostText(kResourceText, 0x30000000u, "Buffer for PI inputs is null pointer");
    return kNullPointer;
  }
  std::memcpy(back, source, bufferSize_);
  unsigned char* front = front_.load();
  front_.store(back);
  back_.store(front);
  return 0;
}

bool PiWriterEM2::Set(bool concurrent, const PdoForWrite& write) {
  if (concurrent) return queue_.TryPush(write);
  pending_.push_back(write);
  return true;
}

uint32_t PiWriterEM2::WritePi(unsigned char* outputs) {
  uint32_t result = 0;
  PdoForWrite write{};
  while (queue_.TryPop(&write)) {
    const uint32_t written =
        WriteValueToBuffer(outputs, reinterpret_cast<const unsigned char*>(&write.value), write.bitOffset, write.bitSize);
    if (written != 0) result = written;
  }
  // A failed pending write is reported through its record only.
  WriteSettedPdoToPi(pending_, outputs);
  return result;
}

uint32_t PiWriterEM2::WriteSettedPdoToPi(std::vector<PdoForWrite>& writes, unsigned char* outputs) {
  uint32_t result = 0;
  for (const PdoForWrite& write : writes) {
    const uint32_t written =
        WriteValueToBuffer(outputs, reinterpret_cast<const unsigned char*>(&write.value), write.bitOffset, write.bitSize);
    if (written != 0) result = written;
  }
  writes.clear();  // the storage stays for the next cycle
  return result;
}

uint32_t WriteValueToBuffer(unsigned char* image, const unsigned char* value, uint32_t bitOffset, uint32_t bitSize) {
  // A write carries a 4-byte value: nothing wider is copied from it.
  if (bitSize > 32) bitSize = 32;
  if (image != nullptr && value != nullptr && bitOffset % 8 == 0 && bitSize % 8 == 0) {
    std::memcpy(image + bitOffset / 8, value, bitSize / 8);
    return 0;
  }
  const uint32_t copied = QELSetData(image, value, bitSize & 0xFFFFu, bitOffset & 0xFFFFu);
  if ((copied & 0x8000u) == 0) return 0;
  BitCopyRecord record{};
  std::strncpy(record.call, "QELSetData", sizeof record.call - 1);
  record.result = copied;
  record.image = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image));
  record.bitSize = bitSize;
  record.bitOffset = bitOffset;
  QelMessageBufferPost(nullptr, kBitCopyFailed, &record, sizeof record, 0);
  return QEL_FIELDBUS_E_BIT_COPY;
}

uint32_t PIProcessorOnUpdate(QelEm2SyncLoop*, void* inputs, void* outputs, void* context) {
  auto* service = static_cast<ServiceEM2*>(context);
  if (service == nullptr) return kInvalid;
  if (service->busy.load() != 0) {
    // The host cycle still runs: nothing is exchanged and it keeps waiting
    // for the next bus cycle.
    PostText(kViolationText, 0x40000000u, "Cycle time violation detected.");
    return 0;
  }
  const uint32_t read = service->reader.SavePiInputs(static_cast<const unsigned char*>(inputs));
  const uint32_t written = outputs != nullptr ? service->writer.WritePi(static_cast<unsigned char*>(outputs)) : 0;
  // The swap and the writes are done before the set, which the host's
  // cycle waits on (the event orders them for it).
  QelOsalEventSet(service->piUpdate_);
  return (read & 0x8000u) != 0 ? read : written;
}

}  // namespace Qel
