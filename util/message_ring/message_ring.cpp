#include "message_ring/message_ring.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kSlots = 1024;
constexpr uint32_t kDataSize = 0x8000;
// A payload that starts near the end of the data area runs on into these.
constexpr uint32_t kSpare = QEL_MESSAGE_PAYLOAD_MAX;

struct Slot {
  char name[QEL_MESSAGE_NAME_LENGTH];
  uint32_t code;
  uint32_t offset;  // into the data area; an offset, not an address, to stay pointer-size neutral
  uint32_t length;
};

// Priority-inheritance lock: producers run in real-time threads of different
// priorities, and each call holds the lock only for a bounded copy.
class RingLock {
 public:
  RingLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (pthread_mutex_init(&mutex_, &attr) != 0) pthread_mutex_init(&mutex_, nullptr);
    pthread_mutexattr_destroy(&attr);
  }
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

struct MessageBuffer {
  Slot table[kSlots];
  uint32_t head = 0;
  uint32_t count = 0;
  // Reader's batch: set while a batch runs; batch_left counts the messages of
  // the batch still queued. A count (rather than an end index) stays right
  // when overwrites drop batch messages of a full table.
  bool batch_active = false;
  uint32_t batch_left = 0;
  uint8_t data[kDataSize + kSpare];
  uint32_t data_start = 0;
  uint32_t data_used = 0;
  std::atomic<uint32_t> threshold{0x30000000u};
  std::atomic<uint32_t> category_mask{QEL_MESSAGE_CATEGORY_MASK};
  RingLock lock;

  // Drops the oldest message and frees its payload bytes.
  void drop_oldest() {
    const Slot& s = table[head];
    data_start = (data_start + s.length) % kDataSize;
    data_used -= s.length;
    head = (head + 1) % kSlots;
    --count;
    if (batch_active && batch_left > 0) --batch_left;
  }
};

MessageBuffer g_ring;

class Guard {
 public:
  Guard() { g_ring.lock.lock(); }
  ~Guard() { g_ring.lock.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

bool passes_filter(uint32_t code) {
  if ((code & QEL_MESSAGE_SEVERITY_MASK) > g_ring.threshold.load(std::memory_order_relaxed)) return false;
  uint32_t mask = g_ring.category_mask.load(std::memory_order_relaxed);
  return (code & QEL_MESSAGE_CATEGORY_MASK & ~mask) == 0;
}

}  // namespace

extern "C" {

void QelMessageBufferSetup(uint32_t threshold, uint32_t category_mask) {
  g_ring.threshold.store(threshold & QEL_MESSAGE_SEVERITY_MASK, std::memory_order_relaxed);
  g_ring.category_mask.store(category_mask & QEL_MESSAGE_CATEGORY_MASK, std::memory_order_relaxed);
}

uint32_t QelMessageBufferSeverity(void) { return g_ring.threshold.load(std::memory_order_relaxed); }

int32_t QelMessageBufferPost(const char* name, uint32_t code, const void* payload, uint32_t length,
                             uint32_t flags) {
  if (payload == nullptr || !passes_filter(code) || length > QEL_MESSAGE_PAYLOAD_MAX) return 0;

  // Name as stored: at most 64 characters, zero-padded, never read further.
  char stored_name[QEL_MESSAGE_NAME_LENGTH] = {};
  if (name != nullptr) std::memcpy(stored_name, name, strnlen(name, QEL_MESSAGE_NAME_LENGTH));

  Guard guard;
  MessageBuffer& r = g_ring;
  if (flags & QEL_MESSAGE_POST_UNIQUE) {
    for (uint32_t i = 0; i < r.count; ++i) {
      const Slot& s = r.table[(r.head + i) % kSlots];
      if (s.code == code && std::memcmp(s.name, stored_name, QEL_MESSAGE_NAME_LENGTH) == 0) return 0;
    }
  }
  // A full table gives up its oldest message, but only when the new one can
  // then be stored; otherwise nothing is lost for a message that is dropped.
  const bool full = r.count == kSlots;
  const uint32_t reclaimable = full ? r.table[r.head].length : 0;
  if (r.data_used - reclaimable + length > kDataSize) return 0;
  if (full) r.drop_oldest();

  const uint32_t offset = (r.data_start + r.data_used) % kDataSize;
  std::memcpy(r.data + offset, payload, length);
  r.data_used += length;

  Slot& s = r.table[(r.head + r.count) % kSlots];
  std::memcpy(s.name, stored_name, QEL_MESSAGE_NAME_LENGTH);
  s.code = code;
  s.offset = offset;
  s.length = length;
  ++r.count;
  return 1;
}

int32_t QelMessageBufferPrint(uint32_t code, uint32_t number, const char* format, ...) {
  if ((code & QEL_MESSAGE_SEVERITY_MASK) > QelMessageBufferSeverity() || format == nullptr) return 0;
  char text[QEL_MESSAGE_PAYLOAD_MAX];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return 0;
  uint32_t stored = static_cast<uint32_t>(n) < sizeof text ? static_cast<uint32_t>(n) + 1 : sizeof text;
  QelMessageBufferPost(nullptr, code + number + 255u, text, stored, 0);
  return n;
}

int32_t QelMessageBufferGet(QelMessageRecord* record) {
  if (record == nullptr) return 0;
  Guard guard;
  MessageBuffer& r = g_ring;
  if (r.count == 0) {
    r.batch_active = false;
    return 0;
  }
  if (r.batch_active && r.batch_left == 0) {
    r.batch_active = false;
    return 0;
  }
  if (!r.batch_active) {
    r.batch_active = true;
    r.batch_left = r.count;
  }
  const Slot& s = r.table[r.head];
  std::memcpy(record->name, s.name, QEL_MESSAGE_NAME_LENGTH);
  record->code = s.code;
  record->length = s.length;
  std::memcpy(record->payload, r.data + s.offset, s.length);
  r.drop_oldest();
  return 1;
}

}  // extern "C"

static_assert(sizeof(QelMessageRecord) == 328);
static_assert(offsetof(QelMessageRecord, code) == 64);
static_assert(offsetof(QelMessageRecord, length) == 68);
static_assert(offsetof(QelMessageRecord, payload) == 72);
