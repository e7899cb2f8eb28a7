// The exchange's reader, writer and hooks (see qel_exchange.h).
#include "exchange/qel_exchange.h"

#include <cstring>
#include <new>

#include "message_ring/message_ring.h"

namespace Qel {

namespace {

// Moves process data between the master's image and the motion side once per cycle. The begin
// hooks lock the input image, copy it into the back block, swap the blocks and unlock; the commit
// hooks lock the output image, apply the collected writes and requests and unlock. Other threads
// read the front block by sequence count and write through queues, while the cycle thread reads
// directly and appends to a plain list. Replaced blocks are kept until no counted reader remains.
// The hooks must run in order, as each pair shares a lock flag.
template <std::size_t N>
struct Text {
  char text[N];
};
template <std::size_t N>
Text<N> Padded(const char* text) {
  // Zeroing first fills the unused tail, so no stale stack bytes go into a message. A text of N or
  // more characters is cut at N and has no terminator.
  Text<N> padded{};
  std::memcpy(padded.text, text, strnlen(text, N));
  return padded;
}

void PostResource(const char* text) {
  const Text<128> payload = Padded<128>(text);
  QelMessageBufferPost(kServiceSource, kMsgResource, &payload, sizeof payload, 0);
}

// Byte copies that other threads may overlap, each byte one atomic access:
// a reader that acquires a byte of a refill also sees the odd sequence count
// stored before it (release), so its check after the copy fails.
void LoadBytes(const uint8_t* from, uint8_t* to, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) to[i] = __atomic_load_n(from + i, __ATOMIC_ACQUIRE);
}
void StoreBytes(const uint8_t* from, uint8_t* to, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) __atomic_store_n(to + i, from[i], __ATOMIC_RELEASE);
}

bool Fits(uint32_t bitOffset, uint32_t bitSize, uint32_t bytes) {
  // The sum is taken in 64 bits: offset 0xFFFFFFF8 with 16 bits would wrap to 8 in 32 bits and
  // seem to fit.
  return uint64_t{bitOffset} + bitSize <= uint64_t{bytes} * 8;
}
bool Aligned(uint32_t bitOffset, uint32_t bitSize) { return bitOffset % 8 == 0 && bitSize % 8 == 0; }

// The interface's input size; a new configuration may change it on another
// thread.
uint32_t InputSize(QelEcatmqel15ProcessImageInterface* pi) {
  return std::atomic_ref<uint16_t>(pi->inputSize).load(std::memory_order_relaxed);
}

ExchangeEM1& Of(QelCycleSubscriberInterface* subscriber) {
  // The cast holds only because record is the first member of ExchangeHooks; a subscriber that is
  // not part of such a struct must not be passed in.
  return *reinterpret_cast<ExchangeHooks*>(subscriber)->owner;
}

bool Succeeded(QelEcatmqel15PiFunction function, QelEcatmqel15ProcessImageInterface* pi) {
  // A missing lock function counts as a lock that held, which is why the unlock pointers are
  // tested separately later.
  return function == nullptr || !ECAT_FAILED(function(pi));
}

}  // namespace

void PostAccessFailure(const char* function, uint32_t result, const void* buffer, uint32_t bitSize,
                       uint32_t bitOffset) {
  struct {
    Text<32> name;
    uint32_t result;
    uint32_t address;  // its low word on 64-bit builds: the message has room for 32 bits
    uint32_t bitSize;
    uint32_t bitOffset;
  } payload{Padded<32>(function), result, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)), bitSize,
            bitOffset};
  static_assert(sizeof payload == 48, "the access failure carries 48 bytes");
  QelMessageBufferPost(nullptr, kMsgAccessFailed, &payload, sizeof payload, 0);
}

// ---- Reader ----

// A buffer with its size and its refill count (odd while it is refilled);
// the bytes follow the header.
struct PiReaderEM1::Block {
  std::atomic<uint32_t> sequence{0};
  uint32_t size = 0;
  // Create allocates header and bytes in one piece, so this + 1 is the first data byte and one
  // free releases both.
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
  static Block* Create(uint32_t size) {
    void* memory = QelOsalMemAlloc(sizeof(Block) + size);
    if (memory == nullptr) return nullptr;
    Block* block = new (memory) Block;
    block->size = size;
    std::memset(block->Data(), 0, size);
    return block;
  }
  static void Destroy(Block* block) {
    if (block == nullptr) return;
    block->~Block();
    QelOsalMemFree(block);
  }
};

PiReaderEM1::~PiReaderEM1() {
  // Waits for nobody: other threads must have stopped reading, and the hooks stopped running,
  // before the reader is destroyed.
  Block* front = front_.load(std::memory_order_seq_cst);
  Block::Destroy(front);
  Block::Destroy(back_.load(std::memory_order_relaxed));
  Block::Destroy(retired_[0]);
  Block::Destroy(retired_[1]);
}

uint32_t PiReaderEM1::Size() const { return size_; }

void PiReaderEM1::Retire(Block* front, Block* back) {
  // A counted reader may still copy from the old front: such buffers wait
  // for a cycle without readers. Readers that start later load the new
  // front (the stores above are ordered before this count).
  if (readers_.load(std::memory_order_seq_cst) == 0) {
    Block::Destroy(front);
    Block::Destroy(back);
  } else {
    // Overwrites both slots, so they must be empty; SaveInputs makes sure of that before it calls
    // Rebuild.
    retired_[0] = front;
    retired_[1] = back;
  }
}

void PiReaderEM1::Rebuild(uint32_t size) {
  Block* front = nullptr;
  Block* back = nullptr;
  if (size != 0) {
    front = Block::Create(size);
    back = Block::Create(size);
    // Both blocks or neither: a half-built pair is dropped and the size falls back to 0. As that
    // differs from the wanted size, the next cycle tries again.
    if (front == nullptr || back == nullptr) {
      PostResource("Memory limit when resizing buffers for PI inputs");
      Block::Destroy(front);
      Block::Destroy(back);
      front = back = nullptr;
      size = 0;
    }
  }
  Block* oldFront = front_.load(std::memory_order_seq_cst);
  Block* oldBack = back_.load(std::memory_order_seq_cst);
  front_.store(front, std::memory_order_seq_cst);
  back_.store(back, std::memory_order_seq_cst);
  size_ = size;
  Retire(oldFront, oldBack);
}

void PiReaderEM1::SaveInputs() {
  // pi_ points at the exchange's own field, so an interface set or cleared there takes effect at
  // the next cycle.
  QelEcatmqel15ProcessImageInterface* pi = *pi_;
  const bool retired = retired_[0] != nullptr || retired_[1] != nullptr;
  if (retired && readers_.load(std::memory_order_seq_cst) == 0) {
    Block::Destroy(retired_[0]);
    Block::Destroy(retired_[1]);
    retired_[0] = retired_[1] = nullptr;
  }
  const uint32_t wanted = pi != nullptr ? InputSize(pi) : 0;
  if (wanted != size_) {
    // Only one generation waits for its readers: a further change waits too
    // (reads meanwhile give 14, the sizes differ).
    if (retired_[0] != nullptr || retired_[1] != nullptr) return;
    Rebuild(wanted);
  }
  Block* back = back_.load(std::memory_order_seq_cst);
  // The order of the tests matters: without an interface the wanted size is 0, so back is already
  // null here and pi is not dereferenced.
  if (back == nullptr || pi->inputBuffer == nullptr) {
    PostResource("Buffer for PI inputs is null pointer");
    return;
  }
  const uint32_t sequence = back->sequence.load(std::memory_order_relaxed);
  // Going odd before the copy and even after it marks the refill: 4 becomes 5, then 6. The closing
  // release store makes the new bytes visible to a reader that acquires 6.
  back->sequence.store(sequence + 1, std::memory_order_relaxed);
  StoreBytes(pi->inputBuffer, back->Data(), back->size);
  back->sequence.store(sequence + 2, std::memory_order_release);
  Block* front = front_.load(std::memory_order_relaxed);
  // The filled block is published first, and the old front becomes the next one to refill. A slow
  // reader may still be copying from it, which the sequence check catches.
  front_.store(back, std::memory_order_seq_cst);
  back_.store(front, std::memory_order_seq_cst);
}

uint32_t PiReaderEM1::ReadBytes(bool concurrent, uint32_t expectedSize, uint32_t first, uint32_t count,
                                uint8_t* out) const {
  // On the cycle thread no refill can run at the same time, so a plain copy without counting or
  // retrying is enough.
  if (!concurrent) {
    Block* block = front_.load(std::memory_order_relaxed);
    if (block == nullptr) return QEL_FIELDBUS_E_NULL;
    if (block->size != expectedSize || uint64_t{first} + count > block->size) return QEL_FIELDBUS_E_INTERFACE;
    std::memcpy(out, block->Data() + first, count);
    return QEL_FIELDBUS_OK;
  }
  // Counting must come before the front is loaded: a resize that then finds a reader keeps the old
  // blocks instead of freeing them.
  readers_.fetch_add(1, std::memory_order_seq_cst);
  uint32_t result = QEL_FIELDBUS_E_INTERFACE;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    Block* block = front_.load(std::memory_order_seq_cst);
    if (block == nullptr) {
      result = QEL_FIELDBUS_E_NULL;
      break;
    }
    if (block->size != expectedSize || uint64_t{first} + count > block->size) break;
    const uint32_t before = block->sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) continue;  // refilled right now: a newer front follows
    LoadBytes(block->Data() + first, out, count);
    // An unchanged count proves that no refill touched the copy. If it was 4 before and is 5 or 6
    // now, the bytes may be mixed and the next attempt starts from the current front. After the
    // last attempt the preset result stands.
    if (block->sequence.load(std::memory_order_relaxed) == before) {
      result = QEL_FIELDBUS_OK;
      break;
    }
  }
  // Release keeps the copying above ahead of the drop in the count, so a block is freed only after
  // its bytes were read.
  readers_.fetch_sub(1, std::memory_order_release);
  return result;
}

uint32_t PiReaderEM1::GetBlob(void* destination, uint32_t bitOffset, uint32_t bitSize) const {
  constexpr uint32_t kBitPathBytes = 129;  // a 128-byte request at any bit position
  if (destination == nullptr) return 3;
  const uint32_t first = bitOffset / 8;
  // Rounds up to whole bytes that cover the bits: offset 13 with 10 bits gives first = 1 and 30 /
  // 8 - 1 = 2, so bytes 1 and 2 are fetched.
  const uint32_t count = static_cast<uint32_t>((uint64_t{bitOffset} + bitSize + 7) / 8 - first);
  Block* block = front_.load(std::memory_order_seq_cst);
  if (block == nullptr || !Fits(bitOffset, bitSize, block->size)) return 3;
  if (Aligned(bitOffset, bitSize)) {
    const uint32_t code = ReadBytes(true, block->size, first, bitSize / 8, static_cast<uint8_t*>(destination));
    return code == QEL_FIELDBUS_OK ? 0 : code == QEL_FIELDBUS_E_NULL ? 3 : code;
  }
  // Only unaligned reads go through the local copy and have this limit: 1024 bits at offset 7 need
  // 1038 / 8 = 129 bytes.
  if (count > kBitPathBytes) return 3;
  uint8_t bytes[kBitPathBytes];
  const uint32_t code = ReadBytes(true, block->size, first, count, bytes);
  if (code != QEL_FIELDBUS_OK) return code == QEL_FIELDBUS_E_NULL ? 3 : code;
  // The copy begins at byte first, so only the offset within that byte is left: 13 becomes 5.
  QELGetData(bytes, destination, bitSize, bitOffset % 8);
  return 0;
}

// ---- Writer ----

PiWriterEM1::PiWriterEM1(QelEcatmqel15ProcessImageInterface* const* pi, uint32_t reserve) : pi_(pi) {
  // Keeps the allocation from being zero bytes long, since Valid() judges the list by its pointer.
  if (reserve == 0) reserve = 1;
  pending_ = static_cast<PdoForWrite*>(QelOsalMemAlloc(reserve * sizeof(PdoForWrite)));
  if (pending_ != nullptr) pendingCapacity_ = reserve;
}

PiWriterEM1::~PiWriterEM1() { QelOsalMemFree(pending_); }

uint32_t PiWriterEM1::SetVariable(bool concurrent, const PdoForWrite& write) {
  if (concurrent) {
    if (!writes_.valid()) return QEL_FIELDBUS_E_QUEUES;
    return writes_.TryPush(write) ? QEL_FIELDBUS_OK : QEL_FIELDBUS_E_QUEUE_FULL;
  }
  if (pendingCount_ == pendingCapacity_) {
    const uint32_t capacity = pendingCapacity_ == 0 ? 16 : pendingCapacity_ * 2;
    // The result goes into a separate pointer so that a failed growth does not lose the list and
    // its entries.
    void* grown = QelOsalMemRealloc(pending_, capacity * sizeof(PdoForWrite));
    if (grown == nullptr) return QEL_FIELDBUS_E_NO_MEMORY;
    pending_ = static_cast<PdoForWrite*>(grown);
    pendingCapacity_ = capacity;
  }
  pending_[pendingCount_++] = write;
  return QEL_FIELDBUS_OK;
}

uint32_t PiWriterEM1::SetRequest(PIRequest<128>* request) {
  if (!requests_.valid()) return QEL_FIELDBUS_E_QUEUE_FULL;
  return requests_.TryPush(request) ? QEL_FIELDBUS_OK : QEL_FIELDBUS_E_QUEUE_FULL;
}

void PiWriterEM1::Apply(uint8_t* buffer, const PdoForWrite& write) {
  const uint32_t size = (*pi_)->outputSize;
  int32_t value = write.value;
  // The value is a 32-bit local, so a wider write would read past it; such a write, or one beyond
  // the image, is reported and not carried out.
  const uint32_t code = Fits(write.bitOffset, write.bitSize, size) && write.bitSize <= 32
                            ? QELSetVariable(buffer, &value, write.bitSize, write.bitOffset)
                            : ECAT_E_INVALIDARG;
  if (ECAT_FAILED(code)) PostAccessFailure("QELSetVariable", code, buffer, write.bitSize, write.bitOffset);
}

void PiWriterEM1::Answer(uint8_t* buffer, uint32_t size, PIRequest<128>* request) {
  // Failure is the preset answer: a request that is not queued, does not fit or has a direction
  // other than 0 and 1 reaches the end with state 3 and result 56.
  uint32_t state = kRequestFailed;
  uint32_t result = kRequestRefused;
  const uint32_t offset = request->bitOffset;
  const uint32_t bits = request->bitSize;
  const bool valid = std::atomic_ref<uint32_t>(request->state).load(std::memory_order_acquire) == kRequestQueued &&
                     Fits(offset, bits, size) && bits <= sizeof request->data * 8;
  if (valid && request->direction == 1) {
    if (Aligned(offset, bits)) {
      std::memcpy(buffer + offset / 8, request->data, bits / 8);
      state = kRequestDone, result = 0;
    } else {
      const uint32_t code = QELSetData(buffer, request->data, bits, offset);
      if (ECAT_FAILED(code)) {
        PostAccessFailure("QELSetData", code, buffer, bits, offset);
        result = kRequestSetDataFailed;
      } else {
        state = kRequestDone, result = 0;
      }
    }
  } else if (valid && request->direction == 0) {
    if (Aligned(offset, bits)) {
      std::memcpy(request->data, buffer + offset / 8, bits / 8);
      state = kRequestDone, result = 0;
    } else {
      const uint32_t code = QELGetData(buffer, request->data, bits, offset);
      if (ECAT_FAILED(code)) {
        PostAccessFailure("QELGetData", code, buffer, bits, offset);
        result = kRequestGetDataFailed;
      } else {
        state = kRequestDone, result = 0;
      }
    }
  }
  request->result = result;
  // Must stay the last access: once the owner sees the new state, it may read the answer and reuse
  // the request.
  std::atomic_ref<uint32_t>(request->state).store(state, std::memory_order_release);
}

void PiWriterEM1::WriteProcessImage() {
  QelEcatmqel15ProcessImageInterface* pi = *pi_;
  // Returning here leaves queues and pending list as they are, so their entries wait for a later
  // cycle.
  if (pi == nullptr || pi->outputBuffer == nullptr) {
    PostResource("PI output data is null pointer");
    return;
  }
  if (pi->outputSize == 0) {
    PostResource("PI output size is null");
    return;
  }
  uint8_t* buffer = pi->outputBuffer;
  // Each drain stops at the entries it found: writers that keep pushing
  // cannot hold the cycle.
  PdoForWrite write;
  for (uint32_t n = writes_.capacity(); n > 0 && writes_.TryPop(&write); --n) Apply(buffer, write);
  PIRequest<128>* request = nullptr;
  for (uint32_t n = requests_.capacity(); n > 0 && requests_.TryPop(&request); --n) {
    if (request != nullptr) Answer(buffer, pi->outputSize, request);
  }
  // Applied last, so where ranges overlap the cycle thread's own writes win over queued ones. A
  // request that reads the image sees the queued writes but not yet these.
  for (uint32_t i = 0; i < pendingCount_; ++i) Apply(buffer, pending_[i]);
  pendingCount_ = 0;
}

// ---- Hooks ----

ExchangeEM1::ExchangeEM1(uint32_t pendingReserve)
    : hooks{{&EM1CycleBeginStart, &EM1CycleBeginDone, &EM1CycleCommitStart, &EM1CycleCommitDone}, this},
      writer(&pi, pendingReserve) {}

void EM1CycleBeginStart(QelCycleSubscriberInterface* subscriber) {
  ExchangeEM1& exchange = Of(subscriber);
  QelEcatmqel15ProcessImageInterface* pi = exchange.pi;
  exchange.inputLocked = pi != nullptr && Succeeded(pi->inputLock, pi);
  exchange.reader.SaveInputs();
}

void EM1CycleBeginDone(QelCycleSubscriberInterface* subscriber) {
  ExchangeEM1& exchange = Of(subscriber);
  QelEcatmqel15ProcessImageInterface* pi = exchange.pi;
  // pi is not tested again: a held lock implies it was set at the start, so it must not be cleared
  // between the two hooks.
  if (exchange.inputLocked && pi->inputUnlock != nullptr) pi->inputUnlock(pi);
  exchange.inputLocked = false;
}

void EM1CycleCommitStart(QelCycleSubscriberInterface* subscriber) {
  ExchangeEM1& exchange = Of(subscriber);
  QelEcatmqel15ProcessImageInterface* pi = exchange.pi;
  exchange.outputLocked = pi != nullptr && Succeeded(pi->outputLock, pi);
}

void EM1CycleCommitDone(QelCycleSubscriberInterface* subscriber) {
  ExchangeEM1& exchange = Of(subscriber);
  QelEcatmqel15ProcessImageInterface* pi = exchange.pi;
  if (pi == nullptr) {
    exchange.writer.WriteProcessImage();  // reports the missing interface
    return;
  }
  // Without the lock the output image is not touched, and the collected writes stay where they are
  // for a later commit.
  if (!exchange.outputLocked) return;  // nothing of this cycle is handed to the master
  exchange.writer.WriteProcessImage();
  if (pi->outputUnlock != nullptr) pi->outputUnlock(pi);
  exchange.outputLocked = false;
}

}  // namespace Qel
