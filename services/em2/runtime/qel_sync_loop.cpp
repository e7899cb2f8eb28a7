// The sync loop: the single-threaded dispatcher of the runtime's steps,
// keyed by the 32-bit keys of the version-2 master's sync queue, and the
// single-threaded master's frame processing (timed send or a timer). A
// pending transaction is dispatched under its handle, the key its steps
// wait under.
#include <pthread.h>

#include <host_os/qel_osal.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/qel_processor.h"
#include "runtime/qel_transaction.h"
#include "service_ecatmqel2/qel_binding.h"
#include "service_ecatmqel2/qel_runtime.h"

namespace {

constexpr uint32_t kFirstCapacity = 256;
constexpr uint32_t kOwnQueueCapacity = 16384;
constexpr uint32_t kKeyDelivered = 10;
// Also the answer by which a custom handler asks DoSingleThreadNoTimedsendJob to remove it.
constexpr uint32_t kNoEntries = 6;
constexpr uint32_t kMasterThreads = 0;
constexpr uint32_t kSingleThread = 3;
constexpr uint32_t kNoContext = 1;
constexpr uint32_t kTimedSendTasks = 0x88880000u;
constexpr uint64_t kNoTimeout = ~0ull;

// Plain data, since entries are moved with memmove and realloc. Several entries may share an
// owner, and each is then called for that key in table order.
struct Entry {
  uint32_t owner;  // 0: every key
  QELSyncLoopStep step;
  void* context;
};

struct Tick {
  qel2::LoopTick function;
  void* context;
};

struct CustomHandler {
  QELSyncLoopCustomHandler function;
  void* argument;
  CustomHandler* next;
};

// Bit 15 marks an error, so 0x802B fails while results such as 10 (a key) and 6 (no entries) do
// not.
bool Failed(uint32_t result) { return (result & 0x8000u) != 0; }

}  // namespace

// A pass is the walk of one key over the table. StartPass sets key, cursor and limit, DispatchOne
// moves the cursor, and when it reaches the limit the dispatch loops fetch the next key. This
// position lives here and not in a local variable, so that steps may attach and detach entries,
// and QELSyncLoopST may return, in the middle of a pass.
struct QelEm2SyncLoop {
  uint32_t context;
  uint32_t ownContext;
  uint32_t queue;
  uint32_t ownQueue;
  uint32_t model;
  uint8_t timedSend;
  Entry* table;
  uint32_t capacity;
  uint32_t count;
  uint32_t limit;   // the pass covers the entries below
  uint32_t cursor;  // the entry to dispatch next
  uint32_t key;
  uint32_t master;
  CustomHandler* handlers;
  void* transactionPool;
  // The ticks (qel2::SyncLoopAddTick) and when they run next (monotonic ns).
  Tick ticks[qel2::kLoopTickSlots];
  uint32_t tickCount;
  int64_t nextTick;
  // While a step runs: whether the entry under the cursor was detached.
  bool inStep;
  bool stepDetached;
#ifndef NDEBUG
  bool running;
  pthread_t runner;
#endif
};

namespace {

// Entries are attached and detached only by the loop's own thread (or
// before it runs): the table is not locked.
void CheckOwnThread([[maybe_unused]] const QelEm2SyncLoop* loop) {
#ifndef NDEBUG
  assert(!loop->running || pthread_equal(loop->runner, pthread_self()));
#endif
}

// Marks the calling thread as the loop's for a dispatch loop's span.
struct Running {
  explicit Running([[maybe_unused]] QelEm2SyncLoop* loop) {
#ifndef NDEBUG
    owner = loop;
    // Dispatch loops nest: QELSyncLoopProcess marks the loop and then runs QELSyncLoopST through
    // RunTimedSend. Restoring the outer value keeps the mark until the outermost one ends.
    outer = loop->running;
    loop->runner = pthread_self();
    loop->running = true;
#endif
  }
  ~Running() {
#ifndef NDEBUG
    owner->running = outer;
#endif
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
#ifndef NDEBUG
  QelEm2SyncLoop* owner;
  bool outer;
#endif
};

// The format must take the code first and its description, a string, second.
void Print(const char* format, uint32_t code) { std::printf(format, code, QELAUXGetErrorDescription(code)); }

// Reads a one-byte or four-byte init parameter of the master.
uint32_t InitParameter(const char* name, uint32_t type, void* value, uint32_t size) {
  return QELMasterGetInitParameter(nullptr, nullptr, name, type, value, size);
}

// Model from "threads.count": 3 for 0, else 0. False when it cannot be read.
bool ReadModel(QelEm2SyncLoop* loop) {
  // On failure the model keeps the value it had, and the caller decides what it becomes.
  int32_t threads = -1;
  const uint32_t read = InitParameter("threads.count", 2, &threads, sizeof threads);
  if (read != ECAT_S_NOERROR) {
    Print("Can't get init parameter: 0x%04X (%s)\n", read);
    return false;
  }
  loop->model = threads == 0 ? kSingleThread : kMasterThreads;
  return true;
}

uint32_t ReadTimedSend(QelEm2SyncLoop* loop) {
  uint32_t read = InitParameter("master.timedsend.enable", 3, &loop->timedSend, 1);
  if (read != ECAT_S_NOERROR) {
    Print("Can't get value of 'timed send' init parameter: 0x%04X (%s)\n", read);
    return read;
  }
  // The emulation is asked for only when real timed send is off, and its answer goes into the same
  // byte. Afterwards timedSend tells that one of the two is on, not which.
  if (loop->timedSend != 0) return ECAT_S_NOERROR;
  read = InitParameter("master.timedsend.emulation.enable", 3, &loop->timedSend, 1);
  if (read != ECAT_S_NOERROR) {
    Print("Can't get value of 'timed send emulation' init parameter: 0x%04X (%s)\n", read);
  }
  return read;
}

// Frees the loop's own memory only. The context, the queue and the transaction pool must be
// destroyed by the caller beforehand, since their handles are lost here.
void FreeLoop(QelEm2SyncLoop* loop) {
  while (loop->handlers != nullptr) {
    CustomHandler* next = loop->handlers->next;
    QelOsalMemFree(loop->handlers);
    loop->handlers = next;
  }
  QelOsalMemFree(loop->table);
  QelOsalMemFree(loop);
}

void Unlink(QelEm2SyncLoop* loop, CustomHandler* node) {
  // Walks the links rather than the nodes, so the head needs no special case. A null node, or one
  // no longer in the list, matches nothing and is left alone.
  for (CustomHandler** link = &loop->handlers; *link != nullptr; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      QelOsalMemFree(node);
      return;
    }
  }
}

void StartPass(QelEm2SyncLoop* loop, uint32_t key) {
  loop->key = key;
  loop->cursor = 0;
  // Fixes the end of the pass at the present count. With 3 entries, one attached by a step gets
  // index 3 and is first considered for the next key, not for the one being dispatched.
  loop->limit = loop->count;
}

// Also true for a new loop, where both are 0, so the first thing a dispatch loop does is fetch a
// key.
bool PassDone(const QelEm2SyncLoop* loop) { return loop->cursor >= loop->limit; }

// Between passes: the ticks, when their period has passed. A tick may
// remove itself or another (its processor ended): each is read again from
// the table before it is called.
void RunTicksIfDue(QelEm2SyncLoop* loop) {
  if (loop->tickCount == 0) return;
  const int64_t now = QELTimerTimestamp();
  if (now < loop->nextTick) return;
  // Counted from now and not from the missed time, so a long step is followed by one round of
  // ticks instead of several. It is set before the calls, which may take long themselves.
  loop->nextTick = now + static_cast<int64_t>(qel2::kLoopTickMs) * 1000000;
  for (uint32_t i = 0; i < loop->tickCount; ++i) {
    // A copy, because the tick may remove itself and move the others down while it runs.
    const Tick tick = loop->ticks[i];
    tick.function(loop, tick.context);
  }
}

// Calls the entry under the cursor when the key is its, else steps over it.
void DispatchOne(QelEm2SyncLoop* loop) {
  // A copy, because the step may attach entries, which can move the table, or detach some, which
  // shifts them.
  const Entry entry = loop->table[loop->cursor];
  if (entry.owner != 0 && entry.owner != loop->key) {
    ++loop->cursor;
    return;
  }
  loop->inStep = true;
  loop->stepDetached = false;
  void* next = entry.step(loop, loop->key, entry.context);
  loop->inStep = false;
  // A step that detached its own entry already has the next one under the
  // cursor: nothing of the entry is left to update.
  if (!loop->stepDetached) {
    if (next == nullptr) {
      // Removing the entry brings the next one under the cursor, so the cursor is not advanced.
      // inStep is already false, which keeps this from being taken for a detach by the step
      // itself.
      __QELSyncQueueLoopDetach(loop, loop->cursor);
    } else {
      // The cursor still names this entry even if the step detached earlier ones, because
      // __QELSyncQueueLoopDetach moves it along with them.
      loop->table[loop->cursor].step = reinterpret_cast<QELSyncLoopStep>(next);
      ++loop->cursor;
    }
  }
  // A transaction made ready by the step is served at once: a new pass under its handle replaces
  // the rest of the current one.
  QELSyncLoopDesignateReceiver(loop);
}

void DetachOwner(QelEm2SyncLoop* loop, uint32_t owner, bool keepRunning) {
  CheckOwnThread(loop);
  uint32_t index = 0;
  while (index < loop->count) {
    // Compared with the cursor afresh in each round, because removing earlier entries moves it.
    // With the same owner at 0 and 2 and the step at 2 running, removing 0 puts both the cursor
    // and the running entry at 1, and it is kept.
    const bool running = keepRunning && loop->inStep && index == loop->cursor;
    // After a removal the index stays, as the following entry has moved into its place.
    if (loop->table[index].owner == owner && !running) {
      __QELSyncQueueLoopDetach(loop, index);
    } else {
      ++index;
    }
  }
}

// Alternates between dispatching and receiving: when QELSyncLoopST returns with entries left, it
// waits for the driver and processes the frames that came in. It ends when the table is empty or
// on an error; a failed wait or a failure to process frames does not end it.
uint32_t RunTimedSend(QelEm2SyncLoop* loop) {
  for (;;) {
    const uint32_t result = QELSyncLoopST(loop, kTimedSendTasks, ~0u, kNoTimeout);
    if (result == kNoEntries || Failed(result)) return result;
    if (loop->master != 0 && QELDriverWait(loop->master, 0, ECAT_V2_WAIT_FOREVER, 0) == ECAT_S_NOERROR) {
      const uint32_t processed = QELMasterProcessIncomingFrames(loop->master);
      if (processed != ECAT_S_NOERROR) Print("Can't process incoming frames: 0x%04X (%s)\r\n", processed);
    }
  }
}

// Driven by the custom handlers: they run once before the timer exists, then after each period
// once the incoming frames are processed. The loop ends when no handler is left or the timer wait
// fails. It dispatches no table entry by itself.
uint32_t RunTimer(QelEm2SyncLoop* loop, uint64_t period) {
  bool handlers = DoSingleThreadNoTimedsendJob(loop) != 0;
  QelEm2Timer* timer = QELTimerCreate(0, period);
  if (timer == nullptr) return ECAT_E_NOMEMORY;
  while (handlers) {
    if (QELTimerWait(timer) != ECAT_S_NOERROR) break;
    QELMasterProcessIncomingFrames(loop->master);
    handlers = DoSingleThreadNoTimedsendJob(loop) != 0;
  }
  std::printf("\r\n Destroy main timer ...\r");
  return QELTimerDestroy(timer);
}

}  // namespace

extern "C" {

// With queue 0 the loop makes its own. No context is created here: QELSyncQueueLoopGetContext does
// that on first use, and the model stays kNoContext until then. The caller's loop pointer is
// written only on success.
uint32_t QELSyncLoopCreate(uint32_t context, uint32_t queue, QelEm2SyncLoop** loop) {
  if (loop == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* made = static_cast<QelEm2SyncLoop*>(QelOsalMemAlloc(sizeof(QelEm2SyncLoop)));
  auto* table = static_cast<Entry*>(QelOsalMemAlloc(kFirstCapacity * sizeof(Entry)));
  if (made == nullptr || table == nullptr) {
    QelOsalMemFree(made);
    QelOsalMemFree(table);
    return ECAT_E_NOMEMORY;
  }
  std::memset(made, 0, sizeof *made);
  std::memset(table, 0, kFirstCapacity * sizeof(Entry));
  made->table = table;
  made->capacity = kFirstCapacity;
  made->context = context;
  made->model = kNoContext;
  made->queue = queue;
  if (queue == 0) {
    const uint32_t created = QELSyncQueueCreate(kOwnQueueCapacity, &made->queue);
    if (created != ECAT_S_NOERROR) {
      FreeLoop(made);
      return created;
    }
    made->ownQueue = made->queue;
  }
  const uint32_t read = ReadTimedSend(made);
  if (read != ECAT_S_NOERROR) {
    // What the caller gave stays the caller's: it gets no loop to own it.
    if (made->ownQueue != 0) QELSyncQueueDestroy(made->ownQueue);
    FreeLoop(made);
    return read;
  }
  *loop = made;
  return ECAT_S_NOERROR;
}

// Destroys the context and the queue even when the caller supplied them to QELSyncLoopCreate. The
// transaction pool goes first, as it is handed the loop, which must still be whole. A failure does
// not stop the rest, so the loop is gone whatever the result; when both fail, the queue's code is
// returned.
uint32_t QELSyncLoopDestroy(QelEm2SyncLoop* loop) {
  if (loop == nullptr) return ECAT_E_INVALIDARG;
  uint32_t result = ECAT_S_NOERROR;
  if (loop->transactionPool != nullptr) {
    qel2::TransactionPoolDestroy(loop, static_cast<QelEm2TransactionPool*>(loop->transactionPool));
  }
  if (loop->context != 0) result = QELMasterContextDestroy(loop->context);
  if (loop->queue != 0) {
    const uint32_t queue = QELSyncQueueDestroy(loop->queue);
    if (queue != ECAT_S_NOERROR) result = queue;
  }
  FreeLoop(loop);
  return result;
}

uint32_t QELSyncQueueLoopGetContext(QelEm2SyncLoop* loop) {
  if (loop == nullptr) return 0;
  // An existing context is kept, but the model is read again on each call; if that fails the
  // caller gets 0 although the context still exists.
  if (loop->context != 0) return ReadModel(loop) ? loop->context : 0;
  loop->model = kMasterThreads;
  if (!ReadModel(loop)) {
    loop->model = kNoContext;
    return 0;
  }
  if (QELMasterContextCreate(loop->model, &loop->context) != ECAT_S_NOERROR) {
    loop->model = kNoContext;
    return loop->context;
  }
  // A context that cannot be initialised is destroyed and forgotten, so a later call tries again
  // from the start.
  const uint32_t initialised = QELMasterContextInitialize(loop->context);
  if (initialised != ECAT_S_NOERROR) {
    QELMasterContextDestroy(loop->context);
    Print("Can't initialize Master context: 0x%04X (%s)\n", initialised);
    loop->context = 0;
    loop->model = kNoContext;
    return 0;
  }
  loop->ownContext = loop->context;
  return loop->context;
}

uint32_t QELSyncQueueLoopGetThreadingModel(QelEm2SyncLoop* loop) {
  // The context call must come first, since it is what fills in the model. It also returns 0 for a
  // null loop, so the model is not read from one.
  return QELSyncQueueLoopGetContext(loop) == 0 ? kNoContext : loop->model;
}

uint32_t QELSyncQueueLoopGetQueue(QelEm2SyncLoop* loop) { return loop != nullptr ? loop->queue : 0; }

uint8_t QELSyncLoopIsTimedSend(QelEm2SyncLoop* loop) { return loop != nullptr ? loop->timedSend : 0; }

uint32_t QELSyncLoopSetMasterHandle(QelEm2SyncLoop* loop, uint32_t master) {
  if (loop != nullptr) loop->master = master;
  return ECAT_S_NOERROR;
}

// Adds the entry at the end without looking for one with the same owner and step, so attaching
// twice means being called twice. May be used from inside a step; the new entry then waits for the
// next pass.
uint32_t QELSyncQueueLoopAttach(QelEm2SyncLoop* loop, uint32_t owner, QELSyncLoopStep step, void* context) {
  if (loop == nullptr || step == nullptr) return ECAT_E_INVALIDARG;
  CheckOwnThread(loop);
  // Doubles from 256 to 512 and so on. If that fails, the table, its capacity and its count stay
  // as they were.
  if (loop->count == loop->capacity) {
    auto* grown = static_cast<Entry*>(QelOsalMemRealloc(loop->table, 2 * loop->capacity * sizeof(Entry)));
    if (grown == nullptr) {
      std::printf("Can't allocate memory for a new synchronization queue item.\r");
      return ECAT_E_NOMEMORY;
    }
    loop->table = grown;
    loop->capacity *= 2;
  }
  loop->table[loop->count++] = Entry{owner, step, context};
  return ECAT_S_NOERROR;
}

void __QELSyncQueueLoopDetach(QelEm2SyncLoop* loop, uint32_t index) {
  if (loop == nullptr || index >= loop->count) return;
  CheckOwnThread(loop);
  std::memmove(loop->table + index, loop->table + index + 1, (loop->count - index - 1) * sizeof(Entry));
  --loop->count;
  // Entries attached during the pass lie at or above the limit, and removing one of those leaves
  // it alone. With 5 entries, limit 5 and cursor 3, removing index 1 gives count 4, limit 4 and
  // cursor 2, the same entry as before.
  if (index < loop->limit) --loop->limit;
  // The cursor stays on the entry it named.
  if (index < loop->cursor) {
    --loop->cursor;
  } else if (index == loop->cursor && loop->inStep) {
    // Tells DispatchOne that the running entry is gone and that the cursor already names its
    // successor, which must be neither overwritten nor skipped.
    loop->stepDetached = true;
  }
}

// Removes the running entry too if it has this owner; what its step returns is then ignored.
void QELSyncQueueLoopDetach(QelEm2SyncLoop* loop, uint32_t owner) {
  if (loop != nullptr) DetachOwner(loop, owner, false);
}

// Spares the entry whose step is running, so a step can drop its siblings under the same key and
// still choose its own successor by what it returns.
void QELSyncQueueLoopDetachRelated(QelEm2SyncLoop* loop, uint32_t owner) {
  if (loop != nullptr) DetachOwner(loop, owner, true);
}

// New handlers go to the front, so the latest one set runs first.
uint32_t QELSyncLoopSetCustomProcessHandler(QelEm2SyncLoop* loop, QELSyncLoopCustomHandler function,
                                            void* argument) {
  if (loop == nullptr || function == nullptr) return ECAT_E_INVALIDARG;
  auto* node = static_cast<CustomHandler*>(QelOsalMemAlloc(sizeof(CustomHandler)));
  if (node == nullptr) return ECAT_E_NOMEMORY;
  *node = CustomHandler{function, argument, loop->handlers};
  loop->handlers = node;
  return ECAT_S_NOERROR;
}

uint32_t QELSyncLoopRemoveCustomProcessHandler(QelEm2SyncLoop* loop, void* argument) {
  if (loop == nullptr) return ECAT_S_NOERROR;
  // Matched by argument alone, whichever function it belongs to. Of several with the same
  // argument, the one set last is removed, and none at all is a success.
  CustomHandler* node = loop->handlers;
  while (node != nullptr && node->argument != argument) node = node->next;
  Unlink(loop, node);
  return ECAT_S_NOERROR;
}

// Returns the address of the loop's own field, so that the caller can fill it; it is valid as long
// as the loop.
void** QELSyncLoopGetTransactionPool(QelEm2SyncLoop* loop) {
  if (loop == nullptr) {
    std::printf("Can't get Transaction Pool");
    return nullptr;
  }
  return &loop->transactionPool;
}

uint32_t QELSyncLoopAttachTransactionPool(QelEm2SyncLoop* loop, void** pool) {
  if (loop == nullptr) return ECAT_E_INVALIDPOINTER;
  // A null pool clears the field. The pool held before is not destroyed here.
  loop->transactionPool = pool != nullptr ? *pool : nullptr;
  return ECAT_S_NOERROR;
}

uint32_t QELSyncLoopDesignateReceiver(QelEm2SyncLoop* loop) {
  if (loop == nullptr || loop->transactionPool == nullptr) return 0;
  auto* pool = static_cast<QelEm2TransactionPool*>(loop->transactionPool);
  QelEm2Transaction* pending = pool->pending;
  // A transaction not yet set stays pending and is looked at again after the next step.
  if (pending == nullptr || pending->set == 0) return 0;
  pool->pending = nullptr;
  // Steps wait under the handle; a transaction closed meanwhile has no key.
  if (pending->handle == 0) return 0;
  StartPass(loop, pending->handle);
  return 1;
}

// Runs until the table is empty or the wait gives something other than a key. It returns 2 if it
// never received a key, otherwise the last wait's result, which is kKeyDelivered after a normal
// end.
uint32_t QELSyncLoopMT(QelEm2SyncLoop* loop) {
  if (loop == nullptr) return ECAT_E_INVALIDARG;
  Running running(loop);
  uint32_t result = 2;
  while (loop->count != 0) {
    if (PassDone(loop)) {
      RunTicksIfDue(loop);
      // A tick may have detached the last entry, and a wait now would be for a key that nobody
      // expects.
      if (loop->count == 0) break;
      // With ticks, the wait ends at their period, so that they run while
      // no key comes (a master that went silent).
      uint32_t key = 0;
      const bool ticking = loop->tickCount != 0;
      const uint32_t waited =
          QELSyncQueueWait(loop->queue, ticking ? qel2::kLoopTickMs : ECAT_V2_WAIT_FOREVER, &key);
      if (ticking && waited == ECAT_S_TIMEOUT) continue;
      if (waited != kKeyDelivered) return waited;
      result = waited;
      StartPass(loop, key);
      continue;
    }
    DispatchOne(loop);
  }
  return result;
}

uint32_t QELSyncLoopST(QelEm2SyncLoop* loop, uint32_t taskMask, uint32_t budget, uint64_t timeout) {
  if (loop == nullptr) return ECAT_E_INVALIDARG;
  Running running(loop);
  // Without a time-out the clock is not checked between steps, and the deadline below is merely
  // the clock's largest value.
  const bool timed = timeout != kNoTimeout;
  // A time-out beyond the clock's range waits as long as the clock goes.
  const int64_t now = QELTimerTimestamp();
  const uint64_t room = static_cast<uint64_t>(INT64_MAX - now);
  const int64_t deadline = now + static_cast<int64_t>(timeout < room ? timeout : room);
  for (;;) {
    if (loop->count == 0) return kNoEntries;
    if (PassDone(loop)) {
      RunTicksIfDue(loop);
      if (loop->count == 0) return kNoEntries;
      uint32_t processed = 0, key = 0;
      const uint32_t result = QELMasterContextProcessTasks(loop->context, taskMask, budget, timeout, &processed,
                                                           loop->queue, &key);
      // Stops at 0 instead of wrapping: a budget of 5 with 7 tasks processed leaves 0.
      budget -= processed < budget ? processed : budget;
      if (Failed(result)) return result;
      if (result != kKeyDelivered) return loop->count != 0 ? ECAT_S_NOERROR : kNoEntries;
      StartPass(loop, key);
    }
    DispatchOne(loop);
    // Checked after each entry, so the time can run out in the middle of a pass. The key, cursor
    // and limit stay in the loop, and the next call goes on with the remaining entries before it
    // fetches another key.
    if (timed && QELTimerTimestamp() >= deadline) return loop->count != 0 ? ECAT_S_NOERROR : kNoEntries;
  }
}

uint32_t QELSyncLoopProcess(QelEm2SyncLoop* loop, uint64_t period) {
  if (loop == nullptr) return ECAT_E_INVALIDARG;
  // Creates the context if there is none yet; without one the model is kNoContext and the call is
  // refused below.
  const uint32_t model = QELSyncQueueLoopGetThreadingModel(loop);
  if (model == kMasterThreads) return QELSyncLoopMT(loop);
  if (model != kSingleThread) return ECAT_E_INVALIDARG;
  Running running(loop);
  if (loop->timedSend == 0) return RunTimer(loop, period);
  if (loop->handlers == nullptr) return RunTimedSend(loop);
  // With timed send the handlers are called once each and this returns; their results are not
  // looked at and they stay in the list. The next node is read before the call, because a handler
  // may remove itself.
  for (CustomHandler* node = loop->handlers; node != nullptr;) {
    CustomHandler* next = node->next;
    node->function(loop, node->argument);
    node = next;
  }
  return ECAT_S_NOERROR;
}

// Runs each handler once and tells whether any remain, which is what keeps RunTimer going.
uint32_t DoSingleThreadNoTimedsendJob(QelEm2SyncLoop* loop) {
  if (loop == nullptr) return 0;
  for (CustomHandler* node = loop->handlers; node != nullptr;) {
    CustomHandler* next = node->next;
    // The handler that asked is removed, even where another shares its
    // argument.
    if (node->function(loop, node->argument) == kNoEntries) Unlink(loop, node);
    node = next;
  }
  return loop->handlers != nullptr ? 1 : 0;
}

}  // extern "C"

namespace qel2 {

uint32_t SyncLoopAddTick(QelEm2SyncLoop* loop, LoopTick tick, void* context) {
  if (loop == nullptr || tick == nullptr) return ECAT_E_INVALIDARG;
  CheckOwnThread(loop);
  if (loop->tickCount == kLoopTickSlots) return ECAT_E_NOMEMORY;
  // The first tick sets the schedule, a full period from now. Those added later join it and may
  // first run sooner than that.
  if (loop->tickCount == 0) loop->nextTick = QELTimerTimestamp() + static_cast<int64_t>(kLoopTickMs) * 1000000;
  loop->ticks[loop->tickCount++] = Tick{tick, context};
  return ECAT_S_NOERROR;
}

void SyncLoopRemoveTick(QelEm2SyncLoop* loop, LoopTick tick, void* context) {
  if (loop == nullptr) return;
  CheckOwnThread(loop);
  for (uint32_t i = 0; i < loop->tickCount; ++i) {
    // Function and context together identify a tick, so several processors can share one function.
    // The rest move down and keep their order.
    if (loop->ticks[i].function == tick && loop->ticks[i].context == context) {
      std::memmove(&loop->ticks[i], &loop->ticks[i + 1], (loop->tickCount - i - 1) * sizeof(Tick));
      --loop->tickCount;
      return;
    }
  }
}

}  // namespace qel2
