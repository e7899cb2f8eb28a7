// The per-cycle process-image exchange of the plug-in: once per motion
// cycle the input image is copied into a double buffer that the motion side
// reads, and after the motion side has run every write it asked for is put
// into the output image. Four hooks of the host's cycle processor run it, on
// the cycle thread, one after another:
//   BeginStart  input lock, then the inputs are saved into the back buffer
//               and the buffers swapped;
//   BeginDone   input unlock (only after a lock that held);
//   CommitStart output lock;
//   CommitDone  the writes go into the output buffer, then output unlock
//               (both only after a lock that held).
//
// Threads: the hooks, the pending list and flag-0 reads belong to the cycle
// thread. Other threads write through two lock-free queues and read the
// front buffer under a sequence count (retried a bounded number of times)
// while they are counted as readers; a resize never frees a buffer that a
// counted reader may hold. The hooks take no lock and allocate only when the
// input size changes or the pending list outgrows its reserve.
#ifndef SERVICES_EM15_EXCHANGE_QEL_EXCHANGE_H
#define SERVICES_EM15_EXCHANGE_QEL_EXCHANGE_H

#include <atomic>
#include <cstdint>

#include "cycle_runner/qel_cycle_proc.h"
#include "qel_pdo_for_write.h"
#include "service_ecatmqel15/qel_ecatmqel15.h"
#include "service_ecatmqel15/qel_fieldbus_service.h"
#include "service_ecatmqel15/qel_queue.h"

namespace Qel {

// Block results of an answered request.
inline constexpr uint32_t kRequestGetDataFailed = 38;
inline constexpr uint32_t kRequestSetDataFailed = 40;
inline constexpr uint32_t kRequestRefused = 56;

// Request states.
inline constexpr uint32_t kRequestQueued = 1;
inline constexpr uint32_t kRequestDone = 2;
inline constexpr uint32_t kRequestFailed = 3;

// Source and code of the exchange's resource messages.
inline constexpr char kServiceSource[] = "ServiceEM1";
inline constexpr uint32_t kMsgResource = 0x3FFFFFFFu;
// A master bit-field access failed: {32-byte function name, u32 result, u32
// low word of the buffer address, u32 bit size, u32 bit offset}.
inline constexpr uint32_t kMsgAccessFailed = 0x30002024u;

inline constexpr uint8_t kQueueOrder = 6;
// Other-thread reads that keep meeting a refill give up after this many.
inline constexpr int kReadAttempts = 4;

// One request against the output image, owned by the block that queues it
// until it is answered. The block sets state 1 before queueing; the cycle
// writes data and result, then stores state 2 or 3 with release, so the
// block reads state with acquire (std::atomic_ref) before it looks at the
// rest.
template <uint32_t N>
struct PIRequest {
  uint8_t data[N];
  uint32_t result;
  uint32_t direction; /* 1 write into the output image, 0 read from it */
  uint32_t bitSize;
  uint32_t bitOffset; /* in the output image */
  uint32_t state;     /* 1 queued, 2 done, 3 failed */
};

void PostAccessFailure(const char* function, uint32_t result, const void* buffer, uint32_t bitSize,
                       uint32_t bitOffset);

// The input double buffer. Each buffer block carries its own size, so an
// other-thread reader always sees a pointer and a size that belong together.
class PiReaderEM1 {
 public:
  explicit PiReaderEM1(QelEcatmqel15ProcessImageInterface* const* pi) : pi_(pi) {}
  virtual ~PiReaderEM1();
  PiReaderEM1(const PiReaderEM1&) = delete;
  PiReaderEM1& operator=(const PiReaderEM1&) = delete;

  // Cycle thread: rebuilds the buffers on a size change, copies the
  // interface's input buffer into the back buffer and swaps.
  void SaveInputs();
  // Cycle thread: bytes in each buffer (0 without buffers).
  uint32_t Size() const;
  // Copies count bytes from byte first of the front buffer into out.
  // concurrent: off the cycle thread (counted reader, sequence-checked).
  // 0; 1 no buffer; 14 the buffer's size is not expectedSize, the range
  // lies beyond it, or it kept being refilled.
  uint32_t ReadBytes(bool concurrent, uint32_t expectedSize, uint32_t first, uint32_t count, uint8_t* out) const;
  // The blob read of the process-image blocks (any thread): bit-aligned
  // ranges through the master's QELGetData. 0; 3 no buffer or a range
  // beyond it; 14 the buffer kept being refilled.
  uint32_t GetBlob(void* destination, uint32_t bitOffset, uint32_t bitSize) const;

 private:
  struct Block;
  void Rebuild(uint32_t size);
  void Retire(Block* front, Block* back);

  QelEcatmqel15ProcessImageInterface* const* pi_;
  std::atomic<Block*> front_{nullptr};
  std::atomic<Block*> back_{nullptr};
  uint32_t size_ = 0;  // cycle thread: the size the buffers were built for
  std::atomic<uint32_t> sequence_{0};  // odd while the back buffer is refilled
  mutable std::atomic<uint32_t> readers_{0};
  Block* retired_[2] = {nullptr, nullptr};  // cycle thread
};

// The output writes: the cycle thread's pending list and the two queues of
// other threads.
class PiWriterEM1 {
 public:
  // Reserves room for reserve pending writes.
  PiWriterEM1(QelEcatmqel15ProcessImageInterface* const* pi, uint32_t reserve);
  virtual ~PiWriterEM1();
  PiWriterEM1(const PiWriterEM1&) = delete;
  PiWriterEM1& operator=(const PiWriterEM1&) = delete;

  // Both queues and the pending reserve were built.
  bool Valid() const { return writes_.valid() && requests_.valid() && pending_ != nullptr; }
  // concurrent 0: appended to the pending list (cycle thread); else queued.
  // 0; 3 the pending list cannot grow; 15 no write queue; 19 queue full.
  uint32_t SetVariable(bool concurrent, const PdoForWrite& write);
  // 0; 19 the request queue is full or not built.
  uint32_t SetRequest(PIRequest<128>* request);
  // Cycle thread: queued writes, then requests, then the pending list.
  void WriteProcessImage();

 private:
  void Apply(uint8_t* buffer, const PdoForWrite& write);
  void Answer(uint8_t* buffer, uint32_t size, PIRequest<128>* request);

  QelEcatmqel15ProcessImageInterface* const* pi_;
  PdoForWrite* pending_ = nullptr;
  uint32_t pendingCount_ = 0;
  uint32_t pendingCapacity_ = 0;
  QueueStaticTSLF<PdoForWrite> writes_{kQueueOrder};
  QueueStaticTSLF<PIRequest<128>*> requests_{kQueueOrder};
};

struct ExchangeEM1;

// The record subscribed to the cycle processor: each hook finds its exchange
// from the record it is given.
struct ExchangeHooks {
  QelCycleSubscriberInterface record;
  ExchangeEM1* owner;
};

// What the four hooks work on.
struct ExchangeEM1 {
  explicit ExchangeEM1(uint32_t pendingReserve = 256);
  ExchangeEM1(const ExchangeEM1&) = delete;
  ExchangeEM1& operator=(const ExchangeEM1&) = delete;

  ExchangeHooks hooks;
  QelEcatmqel15ProcessImageInterface* pi = nullptr;
  PiReaderEM1 reader{&pi};
  PiWriterEM1 writer;
  bool inputLocked = false;   // cycle thread
  bool outputLocked = false;  // cycle thread
};

void EM1CycleBeginStart(QelCycleSubscriberInterface* subscriber);
void EM1CycleBeginDone(QelCycleSubscriberInterface* subscriber);
void EM1CycleCommitStart(QelCycleSubscriberInterface* subscriber);
void EM1CycleCommitDone(QelCycleSubscriberInterface* subscriber);

}  // namespace Qel

#endif
