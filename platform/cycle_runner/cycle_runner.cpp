// Stand-in for the host's cycle processor: a fixed table of entities, each
// with its subscribers, its sync wait and, when periodic, its own thread.
#include "cycle_runner/qel_cycle_proc.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "host_os/qel_osal.h"

namespace {

struct Place {
  // The registered entity, null while the place is free. Written under
  // g_table with the place's cycle lock held, read under either.
  std::atomic<QelCycleProcEntity*> entity{nullptr};
  // Held while a cycle runs and by every change of the fields below.
  pthread_mutex_t cycle = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  QelCycleSubscriberInterface* subscribers[QEL_CYCLE_PROC_MAX_SUBSCRIBERS] = {};
  QelCycleSyncWait wait = nullptr;
  void* wait_argument = nullptr;
  uint32_t period_us = 0;
  // Periodic mode: the thread, and the event that stops it.
  QelOsalHandle thread = 0;
  QelOsalHandle stop = 0;
};

constinit pthread_mutex_t g_table = PTHREAD_MUTEX_INITIALIZER;
constinit Place g_places[QEL_CYCLE_PROC_MAX_ENTITIES];
std::atomic<uint32_t> g_refuse_init{0};
// The place whose cycle runs on this thread, if any.
thread_local Place* t_running = nullptr;


class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* m_;
};

// The place of a registered entity, or null.
Place* find(QelCycleProcEntity* entity) {
  if (entity == nullptr) return nullptr;
  for (Place& p : g_places) {
    if (p.entity.load(std::memory_order_acquire) == entity) return &p;
  }
  return nullptr;
}

void run_hooks(Place& p, size_t hook) {
  for (QelCycleSubscriberInterface* s : p.subscribers) {
    if (s == nullptr) continue;
    const QelCycleHook hooks[] = {s->beginStart, s->beginDone, s->commitStart, s->commitDone};
    if (hooks[hook] != nullptr) hooks[hook](s);
  }
}

void run_slot(QelCycleProcEntity* e, QelCycleProcCallback* slot) {
  const QelCycleProcCallback callback = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (callback != nullptr) callback(e);
}

// One cycle of the place's entity, under its cycle lock; false when the
// entity is no longer registered there.
bool run_cycle(Place& p, QelCycleProcEntity* e) {
  Locked lock(&p.cycle);
  if (p.entity.load(std::memory_order_acquire) != e) return false;
  Place* const outer = t_running;
  t_running = &p;
  if (p.wait == nullptr || p.wait(p.wait_argument) == 0) {
    run_hooks(p, 0);
    run_slot(e, &e->begin);
    run_hooks(p, 1);
    run_hooks(p, 2);
    run_slot(e, &e->commit);
    run_hooks(p, 3);
    run_slot(e, &e->compute);
  }
  t_running = outer;
  return true;
}

void periodic_main(void* raw) {
  Place& p = *static_cast<Place*>(raw);
  QelCycleProcEntity* const e = p.entity.load(std::memory_order_acquire);
  const double period = p.period_us;
  double next = QelOsalTimeStampUs() + period;
  for (;;) {
    const double now = QelOsalTimeStampUs();
    const double left = next > now ? next - now : 0.0;
    // The stop event doubles as the timer: set, it ends the loop at once.
    if (QelOsalEventWait(p.stop, static_cast<uint32_t>(left)) != QEL_OSAL_E_TIMEOUT) return;
    if (!run_cycle(p, e)) return;
    next += period;
    const double after = QelOsalTimeStampUs();
    if (after >= next) next = after + period;
  }
}

// Frees a place under the table lock (and its cycle lock, unless no cycle of
// it can have run yet).
void clear(Place& p) {
  p.entity.store(nullptr, std::memory_order_release);
  for (auto& s : p.subscribers) s = nullptr;
  p.wait = nullptr;
  p.wait_argument = nullptr;
  p.thread = 0;
  p.stop = 0;
}

}  // namespace

extern "C" {

uint32_t QelCycleProcInit(QelCycleProcEntity* entity, uint32_t argument, uint8_t bufferLocks, int32_t priority) {
  if (entity == nullptr || priority < 0 || priority > 99) return QEL_CYCLE_PROC_E_ARGUMENT;
  uint32_t n = g_refuse_init.load(std::memory_order_relaxed);
  while (n != 0) {
    if (g_refuse_init.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return QEL_CYCLE_PROC_E_REFUSED;
  }
  Locked table(&g_table);
  if (find(entity) != nullptr) return QEL_CYCLE_PROC_E_TWICE;
  Place* place = nullptr;
  for (Place& p : g_places) {
    if (p.entity.load(std::memory_order_relaxed) == nullptr) {
      place = &p;
      break;
    }
  }
  if (place == nullptr) return QEL_CYCLE_PROC_E_FULL;

  std::memset(entity, 0, sizeof *entity);
  entity->runnerPlace = static_cast<uint32_t>(place - g_places) + 1;
  entity->periodUs = argument;
  entity->bufferLocks = bufferLocks;
  entity->priority = static_cast<int16_t>(priority);

  // Only the table lock is held here: a free place has no cycle to wait for,
  // and the cycle lock always comes before the table lock (Uninit).
  place->period_us = argument;
  place->entity.store(entity, std::memory_order_release);
  if (argument == 0) return QEL_CYCLE_PROC_OK;

  if (QelOsalEventInitialize(&place->stop, "QelCycleProc stop") != 0) {
    clear(*place);
    return QEL_CYCLE_PROC_E_THREAD;
  }
  if (QelOsalThreadCreate(periodic_main, place, "QelCycleProc", &place->thread) != 0) {
    QelOsalEventDestroy(place->stop);
    clear(*place);
    return QEL_CYCLE_PROC_E_THREAD;
  }
  QelOsalThreadSetSchedParam(place->thread, QEL_OSAL_SCHED_FIFO, priority);
  return QEL_CYCLE_PROC_OK;
}

uint32_t QelCycleProcUninit(QelCycleProcEntity* entity) {
  Place* p = nullptr;
  {
    Locked table(&g_table);
    p = find(entity);
  }
  if (p == nullptr) return QEL_CYCLE_PROC_E_UNKNOWN;
  if (t_running == p) return QEL_CYCLE_PROC_E_BUSY;
  if (p->thread != 0) {
    // The thread finishes the cycle it is in and ends; nothing else stops or
    // starts it, so its handles stay valid until here.
    QelOsalEventSet(p->stop);
    QelOsalThreadJoin(p->thread);
    QelOsalEventDestroy(p->stop);
  }
  Locked cycle(&p->cycle);
  Locked table(&g_table);
  if (p->entity.load(std::memory_order_relaxed) != entity) return QEL_CYCLE_PROC_E_UNKNOWN;
  clear(*p);
  return QEL_CYCLE_PROC_OK;
}

QelRefRegistryEntity* QelCycleProcToRefRegistry(QelCycleProcEntity* entity) {
  return reinterpret_cast<QelRefRegistryEntity*>(entity);
}

uint32_t QelCycleProcSubscribe(QelCycleProcEntity* entity, QelCycleSubscriberInterface* subscriber) {
  if (entity == nullptr || subscriber == nullptr) return QEL_CYCLE_PROC_E_ARGUMENT;
  Place* p = find(entity);
  if (p == nullptr) return QEL_CYCLE_PROC_E_UNKNOWN;
  Locked cycle(&p->cycle);
  if (p->entity.load(std::memory_order_relaxed) != entity) return QEL_CYCLE_PROC_E_UNKNOWN;
  QelCycleSubscriberInterface** free_place = nullptr;
  for (auto& s : p->subscribers) {
    if (s == subscriber) return QEL_CYCLE_PROC_E_TWICE;
    if (s == nullptr && free_place == nullptr) free_place = &s;
  }
  if (free_place == nullptr) return QEL_CYCLE_PROC_E_FULL;
  *free_place = subscriber;
  return QEL_CYCLE_PROC_OK;
}

uint32_t QelCycleProcUnsubscribe(QelCycleProcEntity* entity, QelCycleSubscriberInterface* subscriber) {
  if (entity == nullptr || subscriber == nullptr) return QEL_CYCLE_PROC_E_ARGUMENT;
  Place* p = find(entity);
  if (p == nullptr) return QEL_CYCLE_PROC_E_UNKNOWN;
  Locked cycle(&p->cycle);
  if (p->entity.load(std::memory_order_relaxed) != entity) return QEL_CYCLE_PROC_E_UNKNOWN;
  for (auto& s : p->subscribers) {
    if (s == subscriber) {
      s = nullptr;
      return QEL_CYCLE_PROC_OK;
    }
  }
  return QEL_CYCLE_PROC_E_UNKNOWN;
}

uint32_t QelCycleSetSyncEvent(QelCycleProcEntity* entity, QelCycleSyncWait wait, void* argument) {
  if (entity == nullptr) return QEL_CYCLE_PROC_E_ARGUMENT;
  Place* p = find(entity);
  if (p == nullptr) return QEL_CYCLE_PROC_E_UNKNOWN;
  Locked cycle(&p->cycle);
  if (p->entity.load(std::memory_order_relaxed) != entity) return QEL_CYCLE_PROC_E_UNKNOWN;
  p->wait = wait;
  p->wait_argument = wait != nullptr ? argument : nullptr;
  return QEL_CYCLE_PROC_OK;
}

uint32_t QelCycleProcStep(QelCycleProcEntity* entity, uint32_t cycles) {
  Place* p = find(entity);
  if (p == nullptr) return QEL_CYCLE_PROC_E_UNKNOWN;
  if (p->period_us != 0) return QEL_CYCLE_PROC_E_ARGUMENT;
  for (uint32_t i = 0; i < cycles; ++i) {
    if (!run_cycle(*p, entity)) return QEL_CYCLE_PROC_E_UNKNOWN;
  }
  return QEL_CYCLE_PROC_OK;
}

void QelCycleProcTestRefuseNextInit(uint32_t count) { g_refuse_init.store(count, std::memory_order_relaxed); }

}  // extern "C"
