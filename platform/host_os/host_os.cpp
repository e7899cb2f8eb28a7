// Stand-in for the host OS layer: memory and files on the C library, critical
// sections, events, threads and sockets in fixed tables of POSIX objects
// (IPv4 TCP for the sockets), the clock on
// CLOCK_MONOTONIC, and the test hooks that make failures and time
// reproducible.
#include "host_os/qel_osal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- memory and file hooks ----

std::atomic<uint32_t> g_fail_next{0};
// skip + 1 of QelOsalTestFailAllocationAfter; 0 when not armed.
std::atomic<uint32_t> g_fail_after{0};
// Counts blocks, not bytes: a successful allocation adds one, freeing a non-null block takes one
// away, and a reallocation of an existing block leaves it unchanged.
std::atomic<int64_t> g_live{0};
// Counts requests, including those that an injected failure or the C library turns down.
std::atomic<uint64_t> g_alloc_calls{0};
thread_local uint64_t t_alloc_calls = 0;  // the calling thread's share
std::atomic<uint64_t> g_alloc_mark{0};
std::atomic<uint32_t> g_fail_reads{0};
std::atomic<uint64_t> g_yields{0};
std::atomic<uint32_t> g_skip_mem_lock{0};
std::atomic<uint64_t> g_mem_locks{0};
// Sleeps recorded instead of slept (QelOsalTestRecordSleeps).
constexpr uint32_t kRecordedSleeps = 64;
// While non-zero, QelOsalSleep stores the requested length and returns at once.
std::atomic<uint32_t> g_record_sleeps{0};
std::atomic<uint32_t> g_sleep_count{0};
std::atomic<uint32_t> g_sleeps[kRecordedSleeps]{};

// Takes one from a non-zero counter; true when it did.
bool take_one(std::atomic<uint32_t>& counter) {
  // A failed exchange reloads n, so the loop tries again with the current count and stops once
  // another thread has taken the last one. Testing for zero first keeps the counter from wrapping.
  uint32_t n = counter.load(std::memory_order_relaxed);
  while (n != 0) {
    if (counter.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// Counts down an armed "fail after skip" counter (holding skip + 1); true for
// the call that takes it from 1 to 0.
bool take_armed(std::atomic<uint32_t>& counter) {
  // With skip 2 the counter starts at 3: the first two calls lower it to 2 and 1 and return false,
  // the third lowers it to 0 and returns true. Later calls find 0 and return false, so an armed
  // failure fires once.
  uint32_t n = counter.load(std::memory_order_relaxed);
  while (n != 0) {
    if (counter.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  }
  return false;
}

// The order matters when both are armed: while g_fail_next still has failures to hand out, the
// short circuit keeps g_fail_after from counting down.
bool take_injected_failure() { return take_one(g_fail_next) || take_armed(g_fail_after); }

// ---- handle tables ----
//
// A handle is kind (bits 30-31, never 0) | generation (bits 12-29) | slot
// (bits 0-11). The generation grows each time a slot is taken, so a handle
// that was destroyed stays unknown until its slot has been reused 2^18 times.

constexpr uint32_t kKindShift = 30;
// Twelve slot bits give a mask of 0xFFF, so 4096 slots per table. The 18 bits between slot and
// kind hold generations up to 262143.
constexpr uint32_t kGenerationShift = 12;
constexpr uint32_t kSlotMask = (1u << kGenerationShift) - 1;
constexpr uint32_t kGenerationMask = (1u << (kKindShift - kGenerationShift)) - 1;

// With these kinds, the first handle from slot 0 is 0x40001000 for a section, 0x80001000 for an
// event and 0xC0001000 for a thread. Passing a handle to the wrong table therefore fails in Find.
constexpr uint32_t kKindSection = 1;
constexpr uint32_t kKindEvent = 2;
constexpr uint32_t kKindThread = 3;

// A larger table would give indexes that spill into the generation bits, and two slots could then
// produce the same handle.
static_assert(QEL_OSAL_MAX_SECTIONS <= kSlotMask + 1 && QEL_OSAL_MAX_EVENTS <= kSlotMask + 1 &&
              QEL_OSAL_MAX_THREADS <= kSlotMask + 1);

// Armed creation failures per kind (skip + 1; 0 when not armed).
std::atomic<uint32_t> g_fail_create[4]{};

// Fixed pool of objects named by handles. A slot goes through Take, set-up by the caller, Publish,
// any number of Find calls and then Release; Give replaces Publish and Release when the set-up
// fails. The lock covers only the reservation of slots, so Find works from the atomic handle alone
// and never blocks.
template <class Object, uint32_t Kind, uint32_t Capacity>
class Table {
 public:
  struct Slot {
    // The live handle of the slot, 0 while the slot is free.
    std::atomic<uint32_t> handle{0};
    // Changed only in Take, under the lock, and kept when the slot is freed, so that the next
    // handle of the slot differs from the last one.
    uint32_t generation = 0;
    Object object;
  };

  // Takes a free slot; null when none is left. The slot is not yet published:
  // Publish makes its handle known once the object is set up.
  Slot* Take() {
    pthread_mutex_lock(&lock_);
    Slot* found = nullptr;
    for (uint32_t i = 0; i < Capacity && found == nullptr; ++i) {
      // The search starts after the slot taken last, not at 0. A slot that was just freed is
      // therefore reused late, which keeps stale handles detectable for longer.
      const uint32_t index = (next_ + i) % Capacity;
      Slot& s = slots_[index];
      if (!reserved_[index]) {
        reserved_[index] = true;
        // Runs from 1 to 262143 and then back to 1, since 262143 % 262143 + 1 is 1. It never
        // becomes 0.
        s.generation = (s.generation % kGenerationMask) + 1;
        next_ = (index + 1) % Capacity;
        found = &s;
      }
    }
    pthread_mutex_unlock(&lock_);
    return found;
  }

  uint32_t HandleOf(const Slot* s) const {
    // The index comes from the slot's address, so s must point into this table's own array.
    const auto index = static_cast<uint32_t>(s - slots_);
    return (Kind << kKindShift) | (s->generation << kGenerationShift) | index;
  }

  // The release store pairs with the acquire load in Find: a thread that sees the handle also sees
  // the object as it was set up. Everything in the object must be written before this call.
  void Publish(Slot* s) { s->handle.store(HandleOf(s), std::memory_order_release); }

  // The live slot that the handle names, or null.
  Slot* Find(uint32_t handle) {
    if ((handle >> kKindShift) != Kind) return nullptr;
    const uint32_t index = handle & kSlotMask;
    if (index >= Capacity) return nullptr;
    Slot& s = slots_[index];
    // Comparing the whole handle also checks the generation. Handle 0x40001000 no longer matches
    // once slot 0 has been reused and holds 0x40002000.
    return s.handle.load(std::memory_order_acquire) == handle ? &s : nullptr;
  }

  // Unpublishes a slot and returns it to the free ones; true when this call
  // did it (a second release of the same handle finds nothing).
  bool Release(Slot* s, uint32_t handle) {
    uint32_t expected = handle;
    // Of several threads releasing the same handle, just one exchanges it for 0; the others get
    // false and must leave the object alone.
    if (!s->handle.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return false;
    Give(s);
    return true;
  }

  // Returns a taken slot that was never published.
  void Give(Slot* s) {
    pthread_mutex_lock(&lock_);
    reserved_[s - slots_] = false;
    pthread_mutex_unlock(&lock_);
  }

 private:
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  uint32_t next_ = 0;
  // Kept apart from the handle, because a slot that is taken but not yet published still has
  // handle 0 and must not be handed out again.
  bool reserved_[Capacity] = {};
  Slot slots_[Capacity];
};

bool take_creation_failure(uint32_t kind) { return take_armed(g_fail_create[kind]); }

// ---- critical sections ----

// Re-entry is counted here rather than by a recursive mutex, so that a leave
// by a thread that does not hold the section is refused before the mutex is
// touched.
struct Section {
  // A low-priority holder is raised to the priority of a waiting thread, so threads of middle
  // priority cannot keep the waiter out.
  pthread_mutex_t mutex{};  // priority inheritance
  // Atomic because threads that do not hold the section read it too, in enter, leave and destroy.
  std::atomic<pthread_t> owner{0};  // 0 while free
  // Needs no atomic: it is touched only by the owner, or in QelOsalCSInitialize before the handle
  // is known.
  uint32_t depth = 0;  // entries of the owner
};
// Constant-initialised: other libraries' load-time code may create sections
// before this library's own dynamic initialisation would have run.
constinit Table<Section, kKindSection, QEL_OSAL_MAX_SECTIONS> g_sections;

// ---- events ----

struct Event {
  pthread_mutex_t mutex{};
  pthread_cond_t signal{};
  // A flag, not a count: two sets before a wait satisfy one wait on an auto-reset event.
  bool signalled = false;
  bool manual = false;  // QEL_OSAL_EVENT_MANUAL_RESET
  // Periodic events only: period 0 marks a plain event.
  uint32_t period_us = 0;
  // Absolute monotonic time of the tick last waited for; it starts as the creation time, so the
  // first tick is due one period later.
  timespec next_tick{};
};
constinit Table<Event, kKindEvent, QEL_OSAL_MAX_EVENTS> g_events;

timespec monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

void add_us(timespec& t, uint64_t us) {
  // Adding in 64 bits leaves room for the largest 32-bit number of microseconds. From 999500000
  // ns, 1000 us more gives 1000500000 ns, which becomes one more second and 500000 ns.
  const uint64_t ns = static_cast<uint64_t>(t.tv_nsec) + us * 1000u;
  t.tv_sec += static_cast<time_t>(ns / 1000000000u);
  t.tv_nsec = static_cast<long>(ns % 1000000000u);
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Shared by plain and periodic events. The caller's handle is written only on success, after the
// object is complete and published.
QelOsalResult create_event(QelOsalHandle* event, bool manual, uint32_t period_us) {
  if (take_creation_failure(QEL_OSAL_TEST_EVENT)) return QEL_OSAL_E_RESOURCE;
  auto* slot = g_events.Take();
  if (slot == nullptr) return QEL_OSAL_E_RESOURCE;
  Event& e = slot->object;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // QelOsalEventWait computes its deadlines from CLOCK_MONOTONIC. A condition variable left on its
  // default real-time clock would compare them with the wrong time.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const int rc_cond = pthread_cond_init(&e.signal, &attr);
  pthread_condattr_destroy(&attr);
  // The -1 marks a mutex that was never initialised because the condition variable had already
  // failed. The clean-up below then destroys only what exists.
  const int rc_mutex = rc_cond == 0 ? pthread_mutex_init(&e.mutex, nullptr) : -1;
  if (rc_cond != 0 || rc_mutex != 0) {
    if (rc_cond == 0) pthread_cond_destroy(&e.signal);
    g_events.Give(slot);
    return QEL_OSAL_E_SYSTEM;
  }
  e.signalled = false;
  e.manual = manual;
  e.period_us = period_us;
  e.next_tick = monotonic_now();
  g_events.Publish(slot);
  *event = g_events.HandleOf(slot);
  return QEL_OSAL_OK;
}

QelOsalResult destroy_event(QelOsalHandle event, bool periodic) {
  auto* slot = g_events.Find(event);
  // The kind of event must match the destroy call: a timer handed to QelOsalEventDestroy, or a
  // plain event to the periodic one, is refused and stays alive.
  if (slot == nullptr || (slot->object.period_us != 0) != periodic || !g_events.Release(slot, event)) {
    return QEL_OSAL_E_HANDLE;
  }
  pthread_cond_destroy(&slot->object.signal);
  pthread_mutex_destroy(&slot->object.mutex);
  return QEL_OSAL_OK;
}

// ---- sockets ----
//
// Handles are generation (bits 12-29) | slot with kind bits 0, so they never
// equal a handle of the other tables. One lock guards the whole table: calls
// hold it only to take or give back a use, never while they block.

struct Socket {
  // Guarded by g_sockets_lock, unlike the atomic handles of Table.
  uint32_t handle = 0;  // 0 while the slot is free
  uint32_t generation = 0;
  int fd = -1;
  // While this is above 0 the slot and its descriptor stay in place, even after a release. That is
  // what lets calls use fd without the lock.
  uint32_t users = 0;  // calls in progress
  // Set once by QelOsalSocketRelease; from then on socket_use refuses the handle, while calls
  // already in progress finish.
  bool released = false;
};
pthread_mutex_t g_sockets_lock = PTHREAD_MUTEX_INITIALIZER;
Socket g_sockets[QEL_OSAL_MAX_SOCKETS];

// Enters fd into a free slot; 0 when the table is full.
uint32_t socket_enter(int fd) {
  pthread_mutex_lock(&g_sockets_lock);
  uint32_t handle = 0;
  for (uint32_t i = 0; i < QEL_OSAL_MAX_SOCKETS && handle == 0; ++i) {
    Socket& s = g_sockets[i];
    if (s.handle != 0) continue;
    // Starting at 1 matters here because the kind bits are 0: slot 0 with generation 0 would give
    // handle 0, which means no socket. Its first handle is 4096.
    s.generation = (s.generation % kGenerationMask) + 1;
    s.handle = (s.generation << kGenerationShift) | i;
    s.fd = fd;
    s.users = 0;
    s.released = false;
    // Also ends the loop. On 0 the descriptor was not taken over and the caller still has to close
    // it.
    handle = s.handle;
  }
  pthread_mutex_unlock(&g_sockets_lock);
  return handle;
}

// The live socket of handle with one more use taken; null when unknown or
// released. Every non-null result is given back with socket_done.
Socket* socket_use(uint32_t handle) {
  const uint32_t index = handle & kSlotMask;
  // The index is checked before the lock is taken, since it comes straight from the caller and
  // selects the array element.
  if (handle == 0 || (handle >> kKindShift) != 0 || index >= QEL_OSAL_MAX_SOCKETS) return nullptr;
  pthread_mutex_lock(&g_sockets_lock);
  Socket* s = &g_sockets[index];
  // Checked under the same lock that counts the use, so a release cannot close the descriptor
  // between the test and the increment.
  if (s->handle != handle || s->released) {
    s = nullptr;
  } else {
    ++s->users;
  }
  pthread_mutex_unlock(&g_sockets_lock);
  return s;
}

// Closes and frees a released socket that no call uses; lock held.
void socket_close_if_unused(Socket& s) {
  // Called from both sides: by the release when no call is in progress, otherwise by the last
  // socket_done. Whichever comes second closes the descriptor, so it is closed once.
  if (!s.released || s.users != 0) return;
  close(s.fd);
  s.fd = -1;
  // Frees the slot for socket_enter, so it comes after the close.
  s.handle = 0;
}

void socket_done(Socket* s) {
  pthread_mutex_lock(&g_sockets_lock);
  // The pointer must not be used after this, as the slot may be closed and entered again by
  // another thread.
  --s->users;
  socket_close_if_unused(*s);
  pthread_mutex_unlock(&g_sockets_lock);
}

// ---- threads ----

constexpr size_t kThreadNameLength = 15;

struct Thread {
  pthread_t id{};
  QelOsalThreadEntry entry = nullptr;
  void* argument = nullptr;
  // Fifteen characters and the terminator, the longest name that pthread_setname_np accepts on
  // Linux.
  char name[kThreadNameLength + 1] = {};
  // 1 when a real-time policy was asked for but the thread was set to SCHED_OTHER instead.
  std::atomic<int32_t> fell_back{0};
};
using ThreadTable = Table<Thread, kKindThread, QEL_OSAL_MAX_THREADS>;
constinit ThreadTable g_threads;
std::atomic<uint32_t> g_deny_realtime{0};

void* thread_main(void* raw) {
  // The pointer leads into the thread table. It stays valid for the whole run because the slot is
  // given back only after the join.
  auto* t = static_cast<Thread*>(raw);
  // Named from inside: the name is set before any of the entry's code runs.
  pthread_setname_np(pthread_self(), t->name);
  t->entry(t->argument);
  return nullptr;
}

// ---- clock ----

std::atomic<bool> g_fake_clock{false};
pthread_mutex_t g_clock_lock = PTHREAD_MUTEX_INITIALIZER;
// Borrowed from the caller of QelOsalTestSetClock and never copied; the array must live until the
// clock is set again.
const double* g_clock_stamps = nullptr;
uint32_t g_clock_count = 0;
uint32_t g_clock_next = 0;

}  // namespace

extern "C" {

// ---- memory ----

void* QelOsalMemAlloc(size_t size) {
  g_alloc_calls.fetch_add(1, std::memory_order_relaxed);
  ++t_alloc_calls;
  // The request is already counted here, so the counters show attempts and not only successes.
  if (take_injected_failure()) return nullptr;
  // A zero-size request still gets a distinct block, as operator new needs.
  void* block = std::malloc(size != 0 ? size : 1);
  if (block != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void QelOsalMemFree(void* block) {
  if (block == nullptr) return;
  // Subtracts one for the block, so each block passed here must have come from this layer or
  // g_live drifts.
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

void* QelOsalMemRealloc(void* block, size_t size) {
  // The call is counted inside QelOsalMemAlloc, so this branch leaves before the counters below.
  if (block == nullptr) return QelOsalMemAlloc(size);
  g_alloc_calls.fetch_add(1, std::memory_order_relaxed);
  ++t_alloc_calls;
  // On failure, injected or real, the old block is untouched and still belongs to the caller.
  if (take_injected_failure()) return nullptr;
  // A size of 0 becomes 1, because realloc with size 0 may free the block while g_live still
  // counts it.
  return std::realloc(block, size != 0 ? size : 1);
}

int32_t QelOsalMemLockAll(void) {
  // Counts skipped calls as well, so a test can check that locking was asked for without needing
  // the right to lock memory.
  g_mem_locks.fetch_add(1, std::memory_order_relaxed);
  if (g_skip_mem_lock.load(std::memory_order_relaxed) != 0) return 0;
  // Returns a positive errno value, unlike the file functions below, which return negative ones.
  return mlockall(MCL_CURRENT | MCL_FUTURE) == 0 ? 0 : errno;
}

// ---- files ----

void* QelOsalFileOpen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return std::fopen(path, mode);
}

int32_t QelOsalFileRead(void* file, void* buffer, uint32_t size) {
  if (file == nullptr || (buffer == nullptr && size != 0)) return -EINVAL;
  // The injected failure returns -1 without reading, so the file position does not move.
  if (take_one(g_fail_reads)) return -1;
  auto* f = static_cast<FILE*>(file);
  size_t n = std::fread(buffer, 1, size, f);
  // An error after some bytes is not reported here: the call returns the shorter count. A plain
  // end of file returns 0.
  if (n == 0 && std::ferror(f)) return -EIO;
  return static_cast<int32_t>(n);
}

int32_t QelOsalFileClose(void* file) {
  if (file == nullptr) return -EINVAL;
  // The stream is gone even when fclose reports an error, so the pointer must not be used or
  // closed again.
  return std::fclose(static_cast<FILE*>(file)) == 0 ? 0 : -EIO;
}

int32_t QelOsalFileGetSize(void* file) {
  if (file == nullptr) return -EINVAL;
  struct stat status{};
  // Asks the descriptor, so the read position stays where it is. Bytes still waiting in the
  // stream's write buffer are not counted.
  if (fstat(fileno(static_cast<FILE*>(file)), &status) != 0) return -errno;
  // Sizes share the return value with negative error codes, so one that does not fit in 31 bits
  // has to become an error.
  return status.st_size > INT32_MAX ? -EFBIG : static_cast<int32_t>(status.st_size);
}

// ---- critical sections ----

QelOsalResult QelOsalCSInitialize(QelOsalHandle* section, const char* name) {
  // The name is required but used for nothing else here.
  if (section == nullptr || name == nullptr) return QEL_OSAL_E_ARGUMENT;
  if (take_creation_failure(QEL_OSAL_TEST_SECTION)) return QEL_OSAL_E_RESOURCE;
  auto* slot = g_sections.Take();
  if (slot == nullptr) return QEL_OSAL_E_RESOURCE;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  const int rc = pthread_mutex_init(&slot->object.mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    g_sections.Give(slot);
    return QEL_OSAL_E_SYSTEM;
  }
  slot->object.owner.store(0, std::memory_order_relaxed);
  slot->object.depth = 0;
  g_sections.Publish(slot);
  *section = g_sections.HandleOf(slot);
  return QEL_OSAL_OK;
}

QelOsalResult QelOsalCSEnter(QelOsalHandle section) {
  // Handle 0 counts as no section: enter and leave succeed without doing anything, whereas
  // QelOsalCSDestroy refuses it.
  if (section == 0) return QEL_OSAL_OK;
  auto* slot = g_sections.Find(section);
  if (slot == nullptr) return QEL_OSAL_E_HANDLE;
  Section& cs = slot->object;
  const pthread_t self = pthread_self();
  // Only the owner itself can find its own id here.
  if (cs.owner.load(std::memory_order_relaxed) == self) {
    ++cs.depth;
    return QEL_OSAL_OK;
  }
  // Reached only by a thread that is not the owner, so the plain mutex cannot deadlock on its own
  // holder.
  if (pthread_mutex_lock(&cs.mutex) != 0) return QEL_OSAL_E_SYSTEM;
  // Relaxed order is enough for owner: it only has to answer whether the caller itself holds the
  // section, and the mutex orders the data that the section protects.
  cs.owner.store(self, std::memory_order_relaxed);
  cs.depth = 1;
  return QEL_OSAL_OK;
}

QelOsalResult QelOsalCSLeave(QelOsalHandle section) {
  if (section == 0) return QEL_OSAL_OK;
  auto* slot = g_sections.Find(section);
  if (slot == nullptr) return QEL_OSAL_E_HANDLE;
  Section& cs = slot->object;
  if (cs.owner.load(std::memory_order_relaxed) != pthread_self()) return QEL_OSAL_E_SYSTEM;
  // After two enters depth is 2: the first leave lowers it to 1 and returns with the mutex still
  // held, the second goes on to unlock.
  if (--cs.depth != 0) return QEL_OSAL_OK;
  // Cleared before the unlock. Done afterwards, it could wipe out the id that the next holder has
  // just stored.
  cs.owner.store(0, std::memory_order_relaxed);
  return pthread_mutex_unlock(&cs.mutex) == 0 ? QEL_OSAL_OK : QEL_OSAL_E_SYSTEM;
}

QelOsalResult QelOsalCSDestroy(QelOsalHandle section) {
  auto* slot = g_sections.Find(section);
  if (slot == nullptr) return QEL_OSAL_E_HANDLE;
  // A held section stays: destroying it would leave its holder with nothing.
  if (slot->object.owner.load(std::memory_order_relaxed) != 0) return QEL_OSAL_E_SYSTEM;
  if (!g_sections.Release(slot, section)) return QEL_OSAL_E_HANDLE;
  pthread_mutex_destroy(&slot->object.mutex);
  return QEL_OSAL_OK;
}

// ---- events ----

QelOsalResult QelOsalEventInitialize(QelOsalHandle* event, const char* name, uint32_t flags) {
  if (event == nullptr || name == nullptr) return QEL_OSAL_E_ARGUMENT;
  // The flags must equal one of the two values; a combination or an unknown bit is refused.
  if (flags != QEL_OSAL_EVENT_AUTO_RESET && flags != QEL_OSAL_EVENT_MANUAL_RESET) return QEL_OSAL_E_ARGUMENT;
  return create_event(event, flags == QEL_OSAL_EVENT_MANUAL_RESET, 0);
}

QelOsalResult QelOsalEventSet(QelOsalHandle event) {
  auto* slot = g_events.Find(event);
  if (slot == nullptr) return QEL_OSAL_E_HANDLE;
  Event& e = slot->object;
  pthread_mutex_lock(&e.mutex);
  // Set under the mutex, so a waiter that has just found the flag false cannot miss the wake-up
  // before it starts to wait.
  e.signalled = true;
  // A manual-reset event stays signalled, so every waiter may go on. An auto-reset signal is used
  // up by one wait, so waking one thread is enough.
  if (e.manual) {
    pthread_cond_broadcast(&e.signal);
  } else {
    pthread_cond_signal(&e.signal);
  }
  pthread_mutex_unlock(&e.mutex);
  return QEL_OSAL_OK;
}

QelOsalResult QelOsalEventReset(QelOsalHandle event) {
  auto* slot = g_events.Find(event);
  if (slot == nullptr) return QEL_OSAL_E_HANDLE;
  Event& e = slot->object;
  pthread_mutex_lock(&e.mutex);
  e.signalled = false;
  pthread_mutex_unlock(&e.mutex);
  return QEL_OSAL_OK;
}

QelOsalResult QelOsalEventWait(QelOsalHandle event, uint32_t timeout) {
  auto* slot = g_events.Find(event);
  if (slot == nullptr) return QEL_OSAL_E_HANDLE;
  Event& e = slot->object;
  timespec deadline{};
  // The timeout is in microseconds. It is turned into an absolute deadline once, so repeated
  // wake-ups do not lengthen the wait.
  if (timeout != QEL_OSAL_WAIT_FOREVER && timeout != 0) {
    deadline = monotonic_now();
    add_us(deadline, timeout);
  }
  pthread_mutex_lock(&e.mutex);
  // The flag is tested again after each wake-up, because a wake-up may be spurious or another
  // thread may have consumed the signal first. With timeout 0 the loop is skipped and the call
  // only polls.
  while (!e.signalled && timeout != 0) {
    if (timeout == QEL_OSAL_WAIT_FOREVER) {
      pthread_cond_wait(&e.signal, &e.mutex);
    } else if (pthread_cond_timedwait(&e.signal, &e.mutex, &deadline) == ETIMEDOUT) {
      break;
    }
  }
  // Read after the loop and still under the mutex, so a set that arrives just as the time runs out
  // counts as success.
  const bool got = e.signalled;
  // Consumes the signal of an auto-reset event; after a timeout the flag is false already.
  if (!e.manual) e.signalled = false;
  pthread_mutex_unlock(&e.mutex);
  return got ? QEL_OSAL_OK : QEL_OSAL_E_TIMEOUT;
}

QelOsalResult QelOsalEventDestroy(QelOsalHandle event) { return destroy_event(event, false); }

// ---- periodic events ----

QelOsalResult QelOsalEventPeriodicInitialize(QelOsalHandle* timer, const char* name, uint32_t /*option*/,
                                             uint32_t period) {
  // A period of 0 must be refused: it marks plain events, and the catch-up loop in
  // QelOsalEventPeriodicWait would never end with it.
  if (timer == nullptr || name == nullptr || period == 0) return QEL_OSAL_E_ARGUMENT;
  return create_event(timer, false, period);
}

QelOsalResult QelOsalEventPeriodicWait(QelOsalHandle timer) {
  auto* slot = g_events.Find(timer);
  if (slot == nullptr || slot->object.period_us == 0) return QEL_OSAL_E_HANDLE;
  Event& e = slot->object;
  // Steps from the previous tick, not from the present time, so the time spent between two waits
  // does not shift the rhythm. With a period of 1000, a last tick at 5000 and the time now 7300,
  // the next tick passes 6000 and 7000 and becomes 8000; the missed ones are dropped.
  add_us(e.next_tick, e.period_us);
  const timespec now = monotonic_now();
  while (before(e.next_tick, now)) add_us(e.next_tick, e.period_us);
  // The target is absolute, so an interrupted sleep can start again with the same value.
  // clock_nanosleep returns its error code instead of setting errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &e.next_tick, nullptr) == EINTR) {
  }
  return QEL_OSAL_OK;
}

QelOsalResult QelOsalEventPeriodicDestroy(QelOsalHandle timer) { return destroy_event(timer, true); }

// ---- threads ----

QelOsalResult QelOsalThreadCreate(QelOsalThreadEntry entry, void* argument, const char* name,
                                  QelOsalHandle* thread) {
  if (entry == nullptr || name == nullptr || thread == nullptr) return QEL_OSAL_E_ARGUMENT;
  if (take_creation_failure(QEL_OSAL_TEST_THREAD)) return QEL_OSAL_E_RESOURCE;
  auto* slot = g_threads.Take();
  if (slot == nullptr) return QEL_OSAL_E_RESOURCE;
  Thread& t = slot->object;
  // All fields are filled in before pthread_create, because the new thread may read them at once.
  // Its entry can even run before the handle is published and given to the caller.
  t.entry = entry;
  t.argument = argument;
  std::strncpy(t.name, name, kThreadNameLength);
  t.name[kThreadNameLength] = '\0';
  t.fell_back.store(0, std::memory_order_relaxed);
  if (pthread_create(&t.id, nullptr, thread_main, &t) != 0) {
    g_threads.Give(slot);
    return QEL_OSAL_E_SYSTEM;
  }
  g_threads.Publish(slot);
  *thread = g_threads.HandleOf(slot);
  return QEL_OSAL_OK;
}

QelOsalResult QelOsalThreadSetSchedParam(QelOsalHandle thread, uint32_t policy, int32_t priority) {
  auto* slot = g_threads.Find(thread);
  if (slot == nullptr) return QEL_OSAL_E_HANDLE;
  int system_policy = SCHED_OTHER;
  if (policy == QEL_OSAL_SCHED_FIFO) {
    system_policy = SCHED_FIFO;
  } else if (policy == QEL_OSAL_SCHED_RR) {
    system_policy = SCHED_RR;
  } else if (policy != QEL_OSAL_SCHED_OTHER) {
    return QEL_OSAL_E_ARGUMENT;
  }
  // Priority 0 passes the check for both real-time policies and is handled by the fallback below.
  // For the ordinary policy the priority is ignored.
  if (policy != QEL_OSAL_SCHED_OTHER && (priority < 0 || priority > sched_get_priority_max(system_policy))) {
    return QEL_OSAL_E_ARGUMENT;
  }
  Thread& t = slot->object;
  if (policy != QEL_OSAL_SCHED_OTHER && priority >= 1) {
    // Starting from EPERM makes the test hook take the same path as a refusal by the system.
    int rc = EPERM;
    if (g_deny_realtime.load(std::memory_order_relaxed) == 0) {
      sched_param param{};
      param.sched_priority = priority;
      rc = pthread_setschedparam(t.id, system_policy, &param);
    }
    if (rc == 0) {
      t.fell_back.store(0, std::memory_order_relaxed);
      return QEL_OSAL_OK;
    }
    // Only missing rights lead to the fallback; other errors are reported and fell_back keeps its
    // value.
    if (rc != EPERM) return QEL_OSAL_E_SYSTEM;
  }
  // Priority 0 or no real-time rights: the thread still runs, as an ordinary
  // one, so that callers without those rights work the same way.
  sched_param param{};
  // SCHED_OTHER accepts only priority 0 on Linux, hence the zeroed parameters.
  if (pthread_setschedparam(t.id, SCHED_OTHER, &param) != 0) return QEL_OSAL_E_SYSTEM;
  t.fell_back.store(policy != QEL_OSAL_SCHED_OTHER ? 1 : 0, std::memory_order_relaxed);
  return QEL_OSAL_OK;
}

QelOsalResult QelOsalThreadJoin(QelOsalHandle thread) {
  auto* slot = g_threads.Find(thread);
  if (slot == nullptr) return QEL_OSAL_E_HANDLE;
  // A thread waiting for its own end would never return, so this is refused up front.
  if (pthread_equal(slot->object.id, pthread_self())) return QEL_OSAL_E_SYSTEM;
  if (pthread_join(slot->object.id, nullptr) != 0) return QEL_OSAL_E_SYSTEM;
  // Joining is the only way a started thread's slot becomes free; threads that are never joined
  // use up the table.
  g_threads.Release(slot, thread);
  return QEL_OSAL_OK;
}

void QelOsalThreadYield(void) {
  g_yields.fetch_add(1, std::memory_order_relaxed);
  sched_yield();
}

void QelOsalSleep(uint32_t microseconds) {
  if (microseconds == 0) {
    QelOsalThreadYield();
    return;
  }
  if (g_record_sleeps.load(std::memory_order_acquire) != 0) {
    // Counts every recorded sleep, but only the first 64 keep their length.
    const uint32_t i = g_sleep_count.fetch_add(1, std::memory_order_acq_rel);
    if (i < kRecordedSleeps) g_sleeps[i].store(microseconds, std::memory_order_release);
    return;
  }
  timespec t{};
  t.tv_sec = static_cast<time_t>(microseconds / 1000000u);
  // For 2500000 us this gives 2 s and 500000 us, that is 500000000 ns; tv_nsec has to stay below
  // one second.
  t.tv_nsec = static_cast<long>(microseconds % 1000000u) * 1000;
  // nanosleep writes the time that is left back into t, so after a signal the loop sleeps only the
  // rest.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// ---- time ----

double QelOsalTimeStampUs(void) {
  if (g_fake_clock.load(std::memory_order_acquire)) {
    pthread_mutex_lock(&g_clock_lock);
    // Tested again under the lock, since the clock may have been set back to real time after the
    // flag was read.
    if (g_clock_stamps != nullptr) {
      const double stamp = g_clock_stamps[g_clock_next];
      // Stops at the last stamp and repeats it: stamps 10 and 25 give 10, 25, 25 and so on.
      if (g_clock_next + 1 < g_clock_count) ++g_clock_next;
      pthread_mutex_unlock(&g_clock_lock);
      return stamp;
    }
    pthread_mutex_unlock(&g_clock_lock);
  }
  const timespec t = monotonic_now();
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Takes from the same list of stamps, so under a test clock a call to either function moves both
// on.
double QelOsalTimeStampUsWA(void) { return QelOsalTimeStampUs(); }

// ---- sockets ----

QelOsalResult QelOsalSocketCreate(QelOsalHandle* socket) {
  if (socket == nullptr) return QEL_OSAL_E_ARGUMENT;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return QEL_OSAL_E_SOCKET;
  const uint32_t handle = socket_enter(fd);
  if (handle == 0) {
    close(fd);
    return QEL_OSAL_E_RESOURCE;
  }
  *socket = handle;
  return QEL_OSAL_OK;
}

QelOsalResult QelOsalSocketBind(QelOsalHandle socket, uint32_t port) {
  if (port > 65535u) return QEL_OSAL_E_ARGUMENT;
  Socket* s = socket_use(socket);
  if (s == nullptr) return QEL_OSAL_E_HANDLE;
  const int on = 1;
  // Lets the port be bound again while connections of an earlier listener are still in TIME_WAIT.
  setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Binding also starts listening. Port 0 lets the system choose a port, which
  // QelOsalSocketLocalPort then reports.
  const bool ok = bind(s->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(s->fd, 8) == 0;
  socket_done(s);
  return ok ? QEL_OSAL_OK : QEL_OSAL_E_SOCKET;
}

QelOsalResult QelOsalSocketLocalPort(QelOsalHandle socket, uint32_t* port) {
  if (port == nullptr) return QEL_OSAL_E_ARGUMENT;
  Socket* s = socket_use(socket);
  if (s == nullptr) return QEL_OSAL_E_HANDLE;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const bool ok = getsockname(s->fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  socket_done(s);
  if (!ok) return QEL_OSAL_E_SOCKET;
  *port = ntohs(address.sin_port);
  return QEL_OSAL_OK;
}

QelOsalResult QelOsalSocketAccept(QelOsalHandle socket, QelOsalHandle* accepted) {
  if (accepted == nullptr) return QEL_OSAL_E_ARGUMENT;
  Socket* s = socket_use(socket);
  if (s == nullptr) return QEL_OSAL_E_HANDLE;
  int fd;
  // The listener's use is held while accept4 blocks, so a release from another thread wakes the
  // call but cannot close the descriptor under it.
  do {
    fd = accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  socket_done(s);
  if (fd < 0) return QEL_OSAL_E_SOCKET;
  const int on = 1;
  // Small sends go out at once instead of waiting for earlier data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const uint32_t handle = socket_enter(fd);
  if (handle == 0) {
    close(fd);
    return QEL_OSAL_E_RESOURCE;
  }
  *accepted = handle;
  return QEL_OSAL_OK;
}

QelOsalResult QelOsalSocketSend(QelOsalHandle socket, const void* buffer, uint32_t size, uint32_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (buffer == nullptr && size != 0) return QEL_OSAL_E_ARGUMENT;
  Socket* s = socket_use(socket);
  if (s == nullptr) return QEL_OSAL_E_HANDLE;
  uint32_t done = 0;
  while (done < size) {
    // A closed peer would otherwise raise SIGPIPE, which ends the process by default; with the
    // flag it is an ordinary error. The loop goes on after a partial send until everything is out.
    const ssize_t n = send(s->fd, static_cast<const char*>(buffer) + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  socket_done(s);
  // Reported on failure too, so the caller knows how many bytes the system accepted.
  if (sent != nullptr) *sent = done;
  return done == size ? QEL_OSAL_OK : QEL_OSAL_E_SOCKET;
}

QelOsalResult QelOsalSocketReceive(QelOsalHandle socket, void* buffer, uint32_t size, int32_t* system_error) {
  if (system_error != nullptr) *system_error = 0;
  if (buffer == nullptr && size != 0) return QEL_OSAL_E_ARGUMENT;
  Socket* s = socket_use(socket);
  if (s == nullptr) return QEL_OSAL_E_HANDLE;
  uint32_t done = 0;
  int error = 0;
  while (done < size) {
    // Asks only for the bytes still missing, so nothing of a following message is taken. For size
    // 7 arriving as 3 and 4 bytes, the second call asks for 4.
    const ssize_t n = recv(s->fd, static_cast<char*>(buffer) + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before socket_done, whose calls could change errno. 0 tells an orderly close by the
      // peer from a system error.
      error = n < 0 ? errno : 0;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  socket_done(s);
  if (done == size) return QEL_OSAL_OK;
  if (system_error != nullptr) *system_error = error;
  return QEL_OSAL_E_SOCKET;
}

QelOsalResult QelOsalSocketRelease(QelOsalHandle socket) {
  const uint32_t index = socket & kSlotMask;
  // Repeats the checks of socket_use, because a release takes no use: counting itself as one would
  // put off the close.
  if (socket == 0 || (socket >> kKindShift) != 0 || index >= QEL_OSAL_MAX_SOCKETS) return QEL_OSAL_E_HANDLE;
  pthread_mutex_lock(&g_sockets_lock);
  Socket& s = g_sockets[index];
  QelOsalResult result = QEL_OSAL_E_HANDLE;
  if (s.handle == socket && !s.released) {
    s.released = true;
    // Wakes receive and accept blocked on it; the number stays taken until
    // they are out.
    shutdown(s.fd, SHUT_RDWR);
    socket_close_if_unused(s);
    result = QEL_OSAL_OK;
  }
  pthread_mutex_unlock(&g_sockets_lock);
  return result;
}

// ---- test hooks ----

uint64_t QelOsalTestYieldCount(void) { return g_yields.load(std::memory_order_relaxed); }

void QelOsalTestFailNextAllocations(uint32_t count) {
  // The two ways of failing allocations are not mixed: arming this one drops a pending skip count,
  // and a count of 0 turns both off.
  g_fail_after.store(0, std::memory_order_relaxed);
  g_fail_next.store(count, std::memory_order_relaxed);
}

void QelOsalTestFailAllocationAfter(uint32_t skip) {
  // Skip 0 makes the very next allocation fail. Reallocations count as well.
  g_fail_after.store(skip + 1, std::memory_order_relaxed);
}

int64_t QelOsalTestLiveAllocations(void) { return g_live.load(std::memory_order_relaxed); }

void QelOsalTestMarkAllocations(void) {
  g_alloc_mark.store(g_alloc_calls.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

uint64_t QelOsalTestAllocationsSinceMark(void) {
  return g_alloc_calls.load(std::memory_order_relaxed) - g_alloc_mark.load(std::memory_order_relaxed);
}

// Not disturbed by allocations of other threads, in contrast to the count since the mark.
uint64_t QelOsalTestThreadAllocations(void) { return t_alloc_calls; }

void QelOsalTestFailNextReads(uint32_t count) { g_fail_reads.store(count, std::memory_order_relaxed); }

void QelOsalTestFailCreationAfter(uint32_t kind, uint32_t skip) {
  // Also keeps the index inside g_fail_create.
  if (kind < QEL_OSAL_TEST_SECTION || kind > QEL_OSAL_TEST_THREAD) return;
  g_fail_create[kind].store(skip == QEL_OSAL_TEST_DISARM ? 0 : skip + 1, std::memory_order_relaxed);
}

void QelOsalTestDenyRealtime(uint32_t deny) { g_deny_realtime.store(deny, std::memory_order_relaxed); }

int32_t QelOsalTestThreadFellBack(QelOsalHandle thread) {
  auto* slot = g_threads.Find(thread);
  // -1 for an unknown handle, which includes a thread that has been joined.
  return slot == nullptr ? -1 : slot->object.fell_back.load(std::memory_order_relaxed);
}

QelOsalResult QelOsalTestSocketAdopt(int descriptor, QelOsalHandle* socket) {
  if (descriptor < 0 || socket == nullptr) return QEL_OSAL_E_ARGUMENT;
  // On success the table owns the descriptor and closes it on release; on failure it stays with
  // the caller.
  const uint32_t handle = socket_enter(descriptor);
  if (handle == 0) return QEL_OSAL_E_RESOURCE;
  *socket = handle;
  return QEL_OSAL_OK;
}

void QelOsalTestSkipMemLock(uint32_t skip) { g_skip_mem_lock.store(skip, std::memory_order_relaxed); }

uint64_t QelOsalTestMemLockCount(void) { return g_mem_locks.load(std::memory_order_relaxed); }

void QelOsalTestRecordSleeps(uint32_t record) {
  // Recording is off while the list is cleared and comes on last, so a test starts from an empty
  // list.
  g_record_sleeps.store(0, std::memory_order_release);
  for (auto& sleep : g_sleeps) sleep.store(0, std::memory_order_relaxed);
  g_sleep_count.store(0, std::memory_order_release);
  g_record_sleeps.store(record, std::memory_order_release);
}

uint32_t QelOsalTestSleepCount(void) { return g_sleep_count.load(std::memory_order_acquire); }

uint32_t QelOsalTestSleepAt(uint32_t i) {
  return i < kRecordedSleeps ? g_sleeps[i].load(std::memory_order_acquire) : 0;
}

void QelOsalTestSetClock(const double* stamps, uint32_t count) {
  pthread_mutex_lock(&g_clock_lock);
  // A null list or a count of 0 brings the real clock back, so the reader never indexes an empty
  // array.
  const bool fake = stamps != nullptr && count != 0;
  g_clock_stamps = fake ? stamps : nullptr;
  g_clock_count = fake ? count : 0;
  g_clock_next = 0;
  g_fake_clock.store(fake, std::memory_order_release);
  pthread_mutex_unlock(&g_clock_lock);
}

}  // extern "C"
