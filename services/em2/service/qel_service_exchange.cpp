// The bus-cycle side of the service's exchange: the input double buffer,
// the queued and pending output writes, and the PI processor's update
// callback that paces the host's cycle (see qel_service_em2.h). Runs on the
// master thread without allocating.
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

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
constexpr uint32_t kTypeRefused = 0x30003002u;
constexpr uint32_t kOutOfRange = 0x30003004u;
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

void PostBitCopyFailure(const char* call, uint32_t result, const void* image, uint32_t bitSize, uint32_t bitOffset) {
  BitCopyRecord record{};
  std::strncpy(record.call, call, sizeof record.call - 1);
  record.result = result;
  // Its low word on 64-bit builds: the record has room for 32 bits.
  record.image = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image));
  record.bitSize = bitSize;
  record.bitOffset = bitOffset;
  QelMessageBufferPost(nullptr, kBitCopyFailed, &record, sizeof record, 0);
}

// A data type the exchange does not handle: {direction text, type, bit offset}.
void PostTypeRefused(const char* direction, uint32_t type, uint32_t bitOffset) {
  struct {
    char direction[16];
    uint32_t type;
    uint32_t bitOffset;
  } record{};
  static_assert(sizeof record == 24);
  std::strncpy(record.direction, direction, sizeof record.direction - 1);
  record.type = type;
  record.bitOffset = bitOffset;
  QelMessageBufferPost(nullptr, kTypeRefused, &record, sizeof record, 0);
}

// A value outside its type: {value, minimum, maximum}, each 64 bits.
void PostOutOfRange(int64_t value, int64_t minimum, int64_t maximum) {
  const int64_t record[3] = {value, minimum, maximum};
  QelMessageBufferPost(nullptr, kOutOfRange, record, sizeof record, 0);
}

bool HandledType(uint32_t type) { return type >= QEL_BUS_TYPE_SINT && type <= QEL_BUS_TYPE_UDINT; }

// The end of a variable in 64 bits, so that a lying header cannot wrap.
bool InsideBits(const QelBusVarHeader& header, uint64_t bits) {
  return uint64_t{header.bitOffset} + header.bitSize <= bits;
}

constexpr uint32_t kReadBitsMax = 128;  // the read's 16-byte temporary
constexpr uint32_t kWriteBitsMax = 32;  // a write's 4-byte value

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

uint32_t PiReaderEM2::GetRawPiVar(const unsigned char* image, const QelBusVarHeader* header,
                                  unsigned char* destination) {
  if (image == nullptr || header == nullptr || destination == nullptr) return QEL_FIELDBUS_E_NULL;
  if (header->bitOffset % 8 == 0 && header->bitSize % 8 == 0) {
    std::memcpy(destination, image + header->bitOffset / 8, header->bitSize / 8);
    return 0;
  }
  const uint32_t copied = QELGetData(const_cast<unsigned char*>(image), destination, header->bitSize & 0xFFFFu,
                                     header->bitOffset & 0xFFFFu);
  if ((copied & 0x8000u) == 0) return 0;
  PostBitCopyFailure("QELGetData", copied, image, header->bitSize, header->bitOffset);
  return QEL_FIELDBUS_E_BIT_COPY;
}

uint32_t PiReaderEM2::GetPiVar(uint8_t concurrent, const QelBusVarHeader* header, int32_t* value) const {
  if (header == nullptr || value == nullptr) return QEL_FIELDBUS_E_NULL;
  if (header->isInput == 0) return QEL_FIELDBUS_E_DIRECTION;
  // Refused before any copy: wider than the temporary, or past the image.
  if (!HandledType(header->dataType) || header->bitSize > kReadBitsMax ||
      !InsideBits(*header, uint64_t{bufferSize_} * 8)) {
    PostTypeRefused("input", header->dataType, header->bitOffset);
    return QEL_FIELDBUS_E_READ;
  }
  const unsigned char* front = front_.load(concurrent != 0 ? std::memory_order_seq_cst : std::memory_order_relaxed);
  unsigned char raw[kReadBitsMax / 8] = {};
  const uint32_t read = GetRawPiVar(front, header, raw);
  if (read != 0) return read;
  uint32_t word = 0;
  std::memcpy(&word, raw, sizeof word);  // little-endian image
  switch (header->dataType) {
    case QEL_BUS_TYPE_SINT:
      *value = static_cast<int8_t>(word & 0xFFu);
      return 0;
    case QEL_BUS_TYPE_USINT:
      *value = static_cast<int32_t>(word & 0xFFu);
      return 0;
    case QEL_BUS_TYPE_INT:
      *value = static_cast<int16_t>(word & 0xFFFFu);
      return 0;
    case QEL_BUS_TYPE_UINT:
      *value = static_cast<int32_t>(word & 0xFFFFu);
      return 0;
    case QEL_BUS_TYPE_DINT:
      *value = static_cast<int32_t>(word);
      return 0;
    default:  // UDINT: only what a signed 32-bit value carries
      if (word > 0x7FFFFFFFu) {
        PostOutOfRange(int64_t{word}, INT32_MIN, INT32_MAX);
        return QEL_FIELDBUS_E_RANGE;
      }
      *value = static_cast<int32_t>(word);
      return 0;
  }
}

bool PiWriterEM2::Prepare() {
  try {
    pending_.reserve(kPendingCapacity);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool PiWriterEM2::Set(bool concurrent, const PdoForWrite& write) {
  if (concurrent) return queue_.TryPush(write);
  // Never grows inside the host cycle: the reserve is the bound.
  if (pending_.size() >= pending_.capacity()) return false;
  pending_.push_back(write);
  return true;
}

uint32_t PiWriterEM2::SetPiVar(uint8_t concurrent, const QelBusVarHeader* header, const int32_t* value) {
  if (header == nullptr || value == nullptr) return QEL_FIELDBUS_E_NULL;
  if (header->isInput != 0) return QEL_FIELDBUS_E_DIRECTION;
  // Refused before any copy: wider than the value, or past the image.
  if (!HandledType(header->dataType) || header->bitSize > kWriteBitsMax || !InsideBits(*header, outputBits_)) {
    PostTypeRefused("output", header->dataType, header->bitOffset);
    return QEL_FIELDBUS_E_WRITE_TYPE;
  }
  static constexpr int64_t kLimits[][2] = {
      {-128, 127}, {0, 255}, {-32768, 32767}, {0, 65535}, {INT32_MIN, INT32_MAX}, {INT32_MIN, INT32_MAX}};
  const int64_t* limits = kLimits[header->dataType - QEL_BUS_TYPE_SINT];
  if (*value < limits[0] || *value > limits[1]) {
    PostOutOfRange(*value, limits[0], limits[1]);
    return QEL_FIELDBUS_E_RANGE;
  }
  // A write that is not taken is reported, never dropped silently.
  if (concurrent != 0 && !queue_.valid()) return QEL_FIELDBUS_E_QUEUES;
  return Set(concurrent != 0, {header->bitOffset, header->bitSize, *value}) ? 0u : QEL_FIELDBUS_E_QUEUE_FULL;
}

uint32_t PiWriterEM2::WritePi(unsigned char* outputs) {
  uint32_t result = 0;
  PdoForWrite write{};
  // Stops at the entries it found: producers that keep pushing cannot hold
  // the bus cycle.
  for (uint32_t n = queue_.capacity(); n > 0 && queue_.TryPop(&write); --n) {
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
  PostBitCopyFailure("QELSetData", copied, image, bitSize, bitOffset);
  return QEL_FIELDBUS_E_BIT_COPY;
}

uint32_t SlaveFixAddress(uint32_t master, uint16_t position, uint16_t* fixedAddress) {
  return QELGetSlaveFixAddress(master, position, fixedAddress);
}

uint32_t PIProcessorOnUpdate(QelEm2SyncLoop*, void* inputs, void* outputs, void* context) {
  auto* service = static_cast<ServiceEM2*>(context);
  if (service == nullptr) return kInvalid;
  // The host cycle and the exchange each claim the state word from idle:
  // a host that starts late finds the exchange under way and waits for it,
  // and an exchange that finds the host cycle still running skips.
  uint32_t idle = ServiceEM2::kCycleIdle;
  if (!service->cycleState.compare_exchange_strong(idle, ServiceEM2::kCycleExchanging)) {
    // The host cycle keeps waiting for the next exchanged bus cycle.
    PostText(kViolationText, 0x40000000u, "Cycle time violation detected.");
    service->StartQueuedSdos(false);
    return 0;
  }
  const uint32_t read = service->reader.SavePiInputs(static_cast<const unsigned char*>(inputs));
  const uint32_t written = outputs != nullptr ? service->writer.WritePi(static_cast<unsigned char*>(outputs)) : 0;
  // The swap and the writes are published with the release of the word,
  // before the event that the host's cycle waits on.
  service->cycleState.store(ServiceEM2::kCycleIdle);
  QelOsalEventSet(service->piUpdate_);
  // SDO transfers start on this thread, after the host's cycle is released.
  service->StartQueuedSdos(false);
  return (read & 0x8000u) != 0 ? read : written;
}

}  // namespace Qel
