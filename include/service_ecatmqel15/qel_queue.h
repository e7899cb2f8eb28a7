/* Qel::QueueStaticTSLF<T>: the bounded lock-free queue of both fieldbus
 * service plug-ins. Any number of threads push and pop at once; it carries
 * process-data writes and process-image requests from other threads into
 * the bus cycle.
 *
 * Each slot has a write turn and a read turn (16-bit, wrapping): a slot is
 * full when its write turn is one ahead of its read turn. The positions are
 * 32-bit and wrap; since the lap is cut to 16 bits, turns and laps stay in
 * step across the wrap for every order up to 15. The only read-modify-write
 * steps are the compare-and-exchanges of the positions. The ordering is
 * carried by memory orders rather than fences (so that thread sanitizers can
 * judge it): a turn is published with release after the element copy, and
 * every turn is read with acquire, so the opposite turn is read after it and
 * the copy out of a slot after the write that filled it.
 *
 * A producer that lost its position to another may see that producer's
 * freshly written slot and report full although free slots remain: callers
 * treat full as final for that call. Push and pop take no lock and never
 * allocate; the storage is taken once, at construction, with the host's
 * non-throwing allocation. */
#ifndef SERVICE_ECATMQEL15_QEL_QUEUE_H
#define SERVICE_ECATMQEL15_QEL_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "host_os/qel_osal.h"

namespace Qel {

template <typename T>
class QueueStaticTSLF {
  static_assert(std::is_trivially_copyable_v<T>, "elements are plain records and pointers");

 public:
  // A queue of 2^order slots; order 16 or more, or a failed allocation,
  // leaves valid() false and owns no memory.
  explicit QueueStaticTSLF(uint8_t order) : QueueStaticTSLF(order, 0, 0) {}
  // Tests only: positions start at position, every turn at turn (the lap
  // of position must equal turn so that the queue starts empty).
  QueueStaticTSLF(uint8_t order, uint32_t position, uint16_t turn) {
    if (order >= 16) return;
    const std::size_t capacity = std::size_t{1} << order;
    void* block = QelOsalMemAlloc(capacity * sizeof(Slot));
    if (block == nullptr) return;
    slots_ = static_cast<Slot*>(block);
    for (std::size_t i = 0; i < capacity; ++i) new (&slots_[i]) Slot{T{}, {turn}, {turn}};
    capacity_ = static_cast<uint16_t>(capacity);
    mask_ = static_cast<uint16_t>(capacity - 1);
    order_ = order;
    enqueue_.store(position, std::memory_order_relaxed);
    dequeue_.store(position, std::memory_order_relaxed);
  }
  ~QueueStaticTSLF() {
    if (slots_ != nullptr) QelOsalMemFree(slots_);
  }
  QueueStaticTSLF(const QueueStaticTSLF&) = delete;
  QueueStaticTSLF& operator=(const QueueStaticTSLF&) = delete;

  bool valid() const { return slots_ != nullptr; }
  uint16_t capacity() const { return capacity_; }

  // True when x was queued; false when the queue is full (or not valid).
  bool TryPush(const T& x) {
    if (slots_ == nullptr) return false;
    uint32_t p = enqueue_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[p & mask_];
      const uint16_t w = slot.writeTurn.load(std::memory_order_acquire);
      if (w != slot.readTurn.load(std::memory_order_acquire)) return false;  // last lap's element still there
      if (w != Lap(p)) {  // another producer took p
        p = enqueue_.load(std::memory_order_relaxed);
        continue;
      }
      if (!enqueue_.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) continue;  // p reloaded
      slot.element = x;
      slot.writeTurn.store(static_cast<uint16_t>(w + 1), std::memory_order_release);
      return true;
    }
  }

  // True when *out received the oldest element; false when empty.
  bool TryPop(T* out) {
    if (slots_ == nullptr || out == nullptr) return false;
    uint32_t p = dequeue_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[p & mask_];
      const uint16_t r = slot.readTurn.load(std::memory_order_acquire);
      if (r == slot.writeTurn.load(std::memory_order_acquire)) return false;  // nothing written this lap
      if (r != Lap(p)) {  // another consumer took p
        p = dequeue_.load(std::memory_order_relaxed);
        continue;
      }
      if (!dequeue_.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) continue;
      *out = slot.element;
      slot.readTurn.store(static_cast<uint16_t>(r + 1), std::memory_order_release);
      return true;
    }
  }

 private:
  struct Slot {
    T element;
    std::atomic<uint16_t> writeTurn;
    std::atomic<uint16_t> readTurn;
  };
  uint16_t Lap(uint32_t position) const { return static_cast<uint16_t>(position >> order_); }

  Slot* slots_ = nullptr;
  uint16_t capacity_ = 0;
  uint16_t mask_ = 0;
  uint8_t order_ = 0;
  std::atomic<uint32_t> enqueue_{0};
  std::atomic<uint32_t> dequeue_{0};
};

}  // namespace Qel

#endif
