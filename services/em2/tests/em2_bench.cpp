// Targets: a bound wrapper call within 5 ns of a direct call of the
// master function (x86-64); QELSyncEventSet to the wake of a thread waiting
// without limit under 50 us, measured as one round trip over two events
// (two wakes). Each reports its heap allocations per iteration after the
// first (target 0). The runtime: a sync-loop pass over 256 and 1024 entries
// per key under 1 us a key (x86-64; allocations of the host OS layer, target
// 0); Find on a 64-item pool under 200 ns; the timer's lateness over 10,000
// periods of 1 ms (p50, p99, max; under SCHED_FIFO where permitted). The
// processors: a transaction Set to its receiver's dispatch on one loop
// under 5 us, a master event to OnProcessing under 10 us (x86-64; both
// allocation-free once warm, counted in the host OS layer and the heap).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <ecatmqel_v2/v2sim_control.h>
#include <host_os/qel_osal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "em2_heap_count.h"
#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "runtime/qel_transaction.h"
#include "service_ecatmqel2/qel_binding.h"
#include "service_ecatmqel2/qel_runtime.h"

namespace {

// The stand-in opened by path first: the binding's open by name finds it.
void* StandIn() {
  static void* library = dlopen(V2SIM_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  return library;
}

// Heap allocations per iteration since the reading before the loop.
void ReportAllocations(benchmark::State& state, std::size_t before) {
  state.counters["allocations_per_call"] = static_cast<double>(em2_test::HeapAllocations() - before) /
                                           static_cast<double>(state.iterations());
}

// Argument 0: through the wrapper; 1: the master function called directly.
void BM_MasterCall(benchmark::State& state) {
  using GetVersion = decltype(&::EcatGetMasterVersion);
  GetVersion call = nullptr;
  if (StandIn() != nullptr && QELMasterLoadAPI() == ECAT_S_NOERROR) {
    call = state.range(0) == 0 ? &QELGetMasterVersion
                               : reinterpret_cast<GetVersion>(dlsym(StandIn(), "EcatGetMasterVersion"));
  }
  if (call == nullptr) {
    state.SkipWithError("no version-2 master");
    return;
  }
  uint32_t version = 0, build = 0;
  call(&version, &build);
  const std::size_t allocations = em2_test::HeapAllocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(&version, &build));
  }
  ReportAllocations(state, allocations);
}
BENCHMARK(BM_MasterCall)->Arg(0)->Arg(1);

void BM_SyncEventRoundTrip(benchmark::State& state) {
  QelEm2SyncEvent* there = QELSyncEventCreate();
  QelEm2SyncEvent* back = QELSyncEventCreate();
  if (there == nullptr || back == nullptr) {
    state.SkipWithError("no event");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (QELSyncEventWait(there, QEL_SYNC_EVENT_INFINITE) == ECAT_S_NOERROR && !stop.load()) {
      QELSyncEventSet(back);
    }
  });
  QELSyncEventSet(there);
  QELSyncEventWait(back, QEL_SYNC_EVENT_INFINITE);
  const std::size_t allocations = em2_test::HeapAllocations();
  for (auto _ : state) {
    QELSyncEventSet(there);
    benchmark::DoNotOptimize(QELSyncEventWait(back, QEL_SYNC_EVENT_INFINITE));
  }
  ReportAllocations(state, allocations);
  stop.store(true);
  QELSyncEventSet(there);
  peer.join();
  QELSyncEventDestroy(there);
  QELSyncEventDestroy(back);
}
BENCHMARK(BM_SyncEventRoundTrip)->UseRealTime();

void BM_LoadUnalignedVariable(benchmark::State& state) {
  uint8_t buffer[32] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22};
  uint64_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(QELAUXLoadVarFromBuff(buffer, sizeof buffer, &value, 61, 3));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_LoadUnalignedVariable);

void* StaySteps(QelEm2SyncLoop*, uint32_t, void*) { return reinterpret_cast<void*>(&StaySteps); }

// One key posted and dispatched over every entry (owner 0) per iteration.
void BM_SyncLoopPass(benchmark::State& state) {
  using Post = uint32_t(uint32_t, uint32_t);
  auto* post = StandIn() != nullptr ? reinterpret_cast<Post*>(dlsym(StandIn(), "v2sim_post")) : nullptr;
  QelEm2SyncLoop* loop = nullptr;
  if (post == nullptr || QELSyncLoopCreate(0, 0, &loop) != ECAT_S_NOERROR || QELSyncQueueLoopGetContext(loop) == 0) {
    state.SkipWithError("no version-2 master");
    return;
  }
  for (int64_t i = 0; i < state.range(0); ++i) QELSyncQueueLoopAttach(loop, 0, StaySteps, nullptr);
  const uint32_t queue = QELSyncQueueLoopGetQueue(loop);
  post(queue, 1);
  QELSyncLoopST(loop, 0, ~0u, ~0ull);
  QelOsalTestMarkAllocations();
  for (auto _ : state) {
    post(queue, 1);
    benchmark::DoNotOptimize(QELSyncLoopST(loop, 0, ~0u, ~0ull));
  }
  state.counters["host_allocations_per_key"] =
      static_cast<double>(QelOsalTestAllocationsSinceMark()) / static_cast<double>(state.iterations());
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
  QELSyncLoopDestroy(loop);
}
BENCHMARK(BM_SyncLoopPass)->Arg(256)->Arg(1024);

// The 64th identifier of a full static pool: the longest walk.
void BM_PoolFind(benchmark::State& state) {
  static QelCfgValueItem items[QEL_CFG_STATIC_SLOTS];
  QelCfgStaticPool pool{0x10000B00, {}};
  for (uint32_t i = 0; i < QEL_CFG_STATIC_SLOTS; ++i) {
    items[i] = QelCfgValueItem{0xB00u + i + 1, i};
    pool.items[i] = &items[i].tag;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(qel2::CfgFind(&pool.tag, 0xB00 + QEL_CFG_STATIC_SLOTS));
  }
}
BENCHMARK(BM_PoolFind);

int64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How late each of 10,000 waits of a 1 ms timer returns, in its own thread
// (the timer raises it to FIFO 95 where permitted).
void BM_TimerJitter(benchmark::State& state) {
  constexpr int kPeriods = 10000;
  constexpr int64_t kPeriod = 1000000;
  std::vector<int64_t> late(kPeriods);
  for (auto _ : state) {
    std::thread([&] {
      // Taken after the create: raising the thread to FIFO 95 may move it.
      QelEm2Timer* timer = QELTimerCreate(0, kPeriod);
      const int64_t start = MonotonicNow();
      for (int i = 0; i < kPeriods; ++i) {
        QELTimerWait(timer);
        late[i] = MonotonicNow() - (start + (i + 1) * kPeriod);
      }
      QELTimerDestroy(timer);
    }).join();
  }
  std::sort(late.begin(), late.end());
  state.counters["p50_us"] = static_cast<double>(late[kPeriods / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(late[kPeriods * 99 / 100]) / 1000.0;
  state.counters["max_us"] = static_cast<double>(late.back()) / 1000.0;
}
BENCHMARK(BM_TimerJitter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A loop of its own with a master of the stand-in, for the processors.
struct ProcessorBed {
  QelEm2SyncLoop* loop = nullptr;
  uint32_t master = 0;
  bool Make() {
    return StandIn() != nullptr && QELMasterLoadAPI() == ECAT_S_NOERROR &&
           QELSyncLoopCreate(0, 0, &loop) == ECAT_S_NOERROR && QELSyncQueueLoopGetContext(loop) != 0 &&
           QELMasterCreateMaster(QELSyncQueueLoopGetContext(loop), nullptr, 0, &master) == ECAT_S_NOERROR;
  }
  ~ProcessorBed() {
    if (master != 0) QELMasterDestroyMaster(master, 0);
    if (loop != nullptr) QELSyncLoopDestroy(loop);
  }
  uint32_t Drain() { return QELSyncLoopST(loop, 0, ~0u, ~0ull); }
};

void ReportProcessorAllocations(benchmark::State& state, std::size_t heap) {
  state.counters["osal_allocations_per_call"] =
      static_cast<double>(QelOsalTestAllocationsSinceMark()) / static_cast<double>(state.iterations());
  ReportAllocations(state, heap);
}

void* CountStep(QelEm2SyncLoop*, uint32_t, void* context) {
  ++*static_cast<uint64_t*>(context);
  return reinterpret_cast<void*>(&CountStep);
}

// TransactionSet through the pool's provider, the event back into the loop,
// the step waiting under the handle called.
void BM_TransactionSetToDispatch(benchmark::State& state) {
  ProcessorBed bed;
  QelEm2Transaction* transaction = nullptr;
  uint32_t handle = 0;
  uint64_t dispatched = 0;
  if (!bed.Make() || QELSyncLoopCreateTransactionPool(bed.loop, bed.master, nullptr) != ECAT_S_NOERROR ||
      qel2::TransactionCreate(QELSyncLoopGetTransactionPool(bed.loop), nullptr, nullptr, &transaction) != 0 ||
      qel2::TransactionOpen(transaction, nullptr, nullptr, &handle) != 0 ||
      QELSyncQueueLoopAttach(bed.loop, handle, CountStep, &dispatched) != 0) {
    state.SkipWithError("no transaction pool on the stand-in");
    return;
  }
  QelOsalTestMarkAllocations();
  const std::size_t heap = em2_test::HeapAllocations();
  for (auto _ : state) {
    // Cleared in place: a close and reopen would allocate a new handle.
    transaction->set = 0;
    qel2::TransactionSet(transaction, 1);
    bed.Drain();
  }
  ReportProcessorAllocations(state, heap);
  if (dispatched != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a set was not dispatched");
}
BENCHMARK(BM_TransactionSetToDispatch);

uint32_t CountEvents(QelEm2SyncLoop*, uint32_t, void* context) {
  ++*static_cast<uint64_t*>(context);
  return ECAT_S_NOERROR;
}

// A master event of the stand-in to the event processor's OnProcessing.
void BM_EventToOnProcessing(benchmark::State& state) {
  ProcessorBed bed;
  using Event = decltype(&::v2sim_master_event);
  auto* event = StandIn() != nullptr ? reinterpret_cast<Event>(dlsym(StandIn(), "v2sim_master_event")) : nullptr;
  uint64_t delivered = 0;
  void* processor = nullptr;
  QelCfgWord* pool = Param_EventHandler_Config_Create();
  QelCfgWord* filter = qel2::NewPairItem(0x602, 0x41230000u, 0x0FFF0000u);
  QelCfgWord* callback = qel2::NewCallbackItem(0x604, reinterpret_cast<void*>(&CountEvents), &delivered);
  if (event == nullptr || !bed.Make() || qel2::CfgAppend(&pool, filter) != 0 || qel2::CfgAppend(&pool, callback) != 0 ||
      qel2::EventProcessorStart(bed.loop, bed.master, pool, &processor) != 0) {
    state.SkipWithError("no event processor on the stand-in");
    return;
  }
  QelOsalTestMarkAllocations();
  const std::size_t heap = em2_test::HeapAllocations();
  for (auto _ : state) {
    event(bed.master, 0x41230001u, 0, 0, 0);
    bed.Drain();
  }
  ReportProcessorAllocations(state, heap);
  if (delivered != static_cast<uint64_t>(state.iterations())) state.SkipWithError("an event was not delivered");
  qel2::EventProcessorStop(bed.loop, processor);
}
BENCHMARK(BM_EventToOnProcessing);

}  // namespace
