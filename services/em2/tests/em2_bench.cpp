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
// The PI processor: one read-client delivery and one OnUpdate of a 1 KiB
// image under 10 us (x86-64), with the stand-in's cycle (argument 0) and
// the plug-in's part alone (argument 1); no allocation after the start in
// the host OS layer, the heap or the stand-in. A state request's round
// trip in stand-in cycles (target: its state cycles, 3, + 2). A 2 MB ENI
// loaded through the ENI loader under 50 ms (x86-64), its record with the
// 64 KiB file buffer its only allocation. The service: an own-master
// creation to a registered service under 100 ms and its release under 50
// ms, the stand-in's cycle thread at 1 ms (x86-64); the host memory a
// service holds once up over a 1 KiB image under 64 KiB (heap bytes, and
// the host OS layer's blocks). The exchange: one bus-cycle update of a
// 1 KiB image with 64 queued writes under 5 us, GetPdo and SetPdo under
// 100 ns each (x86-64); none allocates (host OS layer and heap). The
// latency from the PI update event (set by the exchange) to the host
// cycle's begin hook in segment mode at 1 ms (p50, p99; reported).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <ecatmqel_v2/v2sim_control.h>
#include <fcntl.h>
#include <host_os/qel_osal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include "cycle_runner/qel_cycle_proc.h"
#include "em2_heap_count.h"
#include "em2_segment_line.h"
#include "service/qel_service_em2.h"
#include "service_ecatmqel2/qel_service_em2.h"
#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "runtime/qel_transaction.h"
#include "service_ecatmqel2/qel_binding.h"
#include "service_ecatmqel2/qel_runtime.h"
#include "qel_test_support/test_paths.h"

namespace {

// The stand-in opened by path first: the binding's open by name finds it.
void* StandIn() {
  // Local: segment mode opens this system's master beside it, whose own calls
  // must not find the stand-in's names.
  static void* library = dlopen(V2SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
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

// A wrapper of unknown parameters (its tail jump), with four arguments.
// Argument 0: through the wrapper; 1: the master function called directly.
void BM_ForwardedCall(benchmark::State& state) {
  using Call = uint32_t (*)(uint32_t, uint64_t, void*, double);
  Call call = nullptr;
  if (StandIn() != nullptr && QELMasterLoadAPI() == ECAT_S_NOERROR) {
    call = state.range(0) == 0 ? reinterpret_cast<Call>(reinterpret_cast<void*>(&QELMqelInit))
                               : reinterpret_cast<Call>(dlsym(StandIn(), "EcatMqelInit"));
  }
  if (call == nullptr) {
    state.SkipWithError("no version-2 master");
    return;
  }
  uint64_t offset = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(7, offset, &offset, 0.5));
  }
}
BENCHMARK(BM_ForwardedCall)->Arg(0)->Arg(1);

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

template <typename F>
F* StandInCall(const char* name) {
  return StandIn() != nullptr ? reinterpret_cast<F*>(dlsym(StandIn(), name)) : nullptr;
}

// The two-axis configuration with both images widened to 1088 bytes: the
// 1 KiB behind the axes' 64 bytes is free for explicit regions.
constexpr uint32_t kBlockBits = 1024 * 8;
constexpr uint32_t kBlockAt = 64 * 8;
std::string WideEni() {
  std::ifstream file(EM2_TWO_AXES_ENI);
  std::stringstream text;
  text << file.rdbuf();
  std::string document = text.str();
  const std::string from = "<ByteSize>40</ByteSize>", to = "<ByteSize>1088</ByteSize>";
  for (size_t at = document.find(from); at != std::string::npos; at = document.find(from, at)) {
    document.replace(at, from.size(), to);
  }
  return document;
}

// A configured, running master of the stand-in, cycled by hand.
bool Configure(ProcessorBed& bed, const std::string& document) {
  uint32_t configurator = 0;
  return bed.Make() && QELAttachMaster(bed.master, "v2sim0", 0) == 0 &&
         QELMasterConfiguratorCreate(bed.master, 0, &configurator) == 0 &&
         QELMasterConfiguratorAttach(configurator) == 0 &&
         QELMasterConfiguratorLoadENI(configurator, document.data(), static_cast<uint32_t>(document.size())) == 0 &&
         QELMasterConfiguratorDetach(configurator) == 0 && QELMasterConfiguratorDestroy(configurator) == 0 &&
         QELStartCyclicOperationAsync(bed.master, 1000, 0, 0) == 0;
}

struct Updates {
  uint64_t count = 0;
  uint32_t initResult = ~0u;
  uint32_t destroyed = ~0u;
};
uint32_t CountUpdate(QelEm2SyncLoop*, void* inputs, void* outputs, void* context) {
  // Touches both ends of both blocks, as an owner copying them would.
  auto* in = static_cast<uint8_t*>(inputs);
  auto* out = static_cast<uint8_t*>(outputs);
  out[0] = in[0];
  out[kBlockBits / 8 - 1] = in[kBlockBits / 8 - 1];
  ++static_cast<Updates*>(context)->count;
  return ECAT_S_NOERROR;
}
void UpdatesInit(QelEm2SyncLoop*, uint32_t result, void* context) { static_cast<Updates*>(context)->initResult = result; }
void UpdatesDestroyed(QelEm2SyncLoop*, uint32_t result, void* context) {
  static_cast<Updates*>(context)->destroyed = result;
}

QelCfgWord* Explicit(uint32_t id, uint32_t area) {
  auto* item = static_cast<QelCfgWord*>(QelOsalMemAlloc(5 * sizeof(QelCfgWord)));
  if (item == nullptr) return nullptr;
  item[0] = id | QEL_CFG_HEAP_FLAG;
  item[1] = area;
  item[2] = kBlockAt;
  item[3] = 0;
  item[4] = kBlockBits;
  return item;
}

// A PI processor over a 1 KiB input and a 1 KiB output block; each
// iteration one cycle's delivery, OnUpdate and the outputs handed back.
void BM_PIProcessorUpdate(benchmark::State& state) {
  auto* tick = StandInCall<decltype(::v2sim_tick)>("v2sim_tick");
  auto* standInAllocations = StandInCall<decltype(::v2sim_allocations)>("v2sim_allocations");
  ProcessorBed bed;
  Updates updates;
  void* processor = nullptr;
  if (tick == nullptr || standInAllocations == nullptr || !Configure(bed, WideEni())) {
    state.SkipWithError("no version-2 master");
    return;
  }
  QelCfgWord* pool = Param_PI_Config_Create();
  bool built = pool != nullptr;
  for (QelCfgWord* item : {Explicit(0x80D, ECAT_V2_AREA_OUTPUTS), Explicit(0x80C, ECAT_V2_AREA_INPUTS),
                           qel2::NewCallbackItem(0x809, reinterpret_cast<void*>(&UpdatesInit), &updates),
                           qel2::NewCallbackItem(0x80A, reinterpret_cast<void*>(&UpdatesDestroyed), &updates),
                           qel2::NewCallbackItem(0x80B, reinterpret_cast<void*>(&CountUpdate), &updates)}) {
    if (!built || item == nullptr || qel2::CfgAppend(&pool, item) != ECAT_S_NOERROR) {
      QelOsalMemFree(item);
      built = false;
    }
  }
  if (!built || qel2::Failed(qel2::PIProcessorStart(bed.loop, bed.master, pool, &processor))) {
    if (processor == nullptr) QELConfigurationItemDestroy(pool);
    state.SkipWithError("the PI processor did not start");
    return;
  }
  for (int cycle = 0; cycle < 4; ++cycle) {
    tick(1);
    bed.Drain();
  }
  if (updates.initResult != ECAT_S_NOERROR || updates.count == 0) {
    state.SkipWithError("the PI processor did not start up");
  } else {
    const bool plugInOnly = state.range(0) == 1;
    const uint64_t before = updates.count;
    const uint64_t standIn = standInAllocations();
    QelOsalTestMarkAllocations();
    const std::size_t heap = em2_test::HeapAllocations();
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      tick(1);
      if (plugInOnly) start = std::chrono::steady_clock::now();
      bed.Drain();
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    ReportProcessorAllocations(state, heap);
    state.counters["standin_allocations_per_call"] =
        static_cast<double>(standInAllocations() - standIn) / static_cast<double>(state.iterations());
    if (updates.count - before != static_cast<uint64_t>(state.iterations())) {
      state.SkipWithError("not one OnUpdate per cycle");
    }
  }
  qel2::PIProcessorStop(bed.loop, processor);
  for (int cycle = 0; cycle < 16 && updates.destroyed == ~0u; ++cycle) {
    tick(1);
    bed.Drain();
  }
}
BENCHMARK(BM_PIProcessorUpdate)->Arg(0)->Arg(1)->UseManualTime();

void StateDone(QelEm2SyncLoop*, uint32_t result, void* context) { *static_cast<uint32_t*>(context) = result; }

// Standard output to /dev/null while it lives: processors print progress.
struct QuietStdout {
  int saved;
  int quiet;
  QuietStdout() : saved((std::fflush(stdout), dup(STDOUT_FILENO))), quiet(open("/dev/null", O_WRONLY)) {
    if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved >= 0) dup2(saved, STDOUT_FILENO);
    if (saved >= 0) close(saved);
    if (quiet >= 0) close(quiet);
  }
};

// A 2 MB ENI file (the two-axis document padded with white space) loaded
// through the ENI loader from file into the stand-in, whole per iteration:
// the loader's allocations per load (target: its record with the 64 KiB
// buffer, one) and the time of the whole load.
void BM_EniLoad2MB(benchmark::State& state) {
  ProcessorBed bed;
  std::ifstream source(EM2_TWO_AXES_ENI);
  std::stringstream text;
  text << source.rdbuf();
  std::string document = text.str();
  document.append((2u << 20) - document.size(), ' ');
  char path[] = "/tmp/em2_bench_eni_XXXXXX";
  const int fd = mkstemp(path);
  const bool written = fd >= 0 && write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
  if (fd >= 0) close(fd);
  if (!written || !bed.Make()) {
    state.SkipWithError("no version-2 master or no file");
    unlink(path);
    return;
  }
  QuietStdout quiet;
  uint64_t allocations = 0;
  for (auto _ : state) {
    uint32_t result = ~0u;
    QelCfgWord* pool = Param_ENILoader_Config_Create();
    qel2::CfgAppend(&pool, qel2::NewValueItem(0x401, reinterpret_cast<QelCfgWord>(path)));
    qel2::CfgAppend(&pool, qel2::NewCallbackItem(0x402, reinterpret_cast<void*>(&StateDone), &result));
    QelOsalTestMarkAllocations();
    qel2::ENILoaderProcessorStart(bed.loop, bed.master, pool);
    for (uint32_t pass = 0; pass < 100 && result == ~0u; ++pass) bed.Drain();
    allocations += QelOsalTestAllocationsSinceMark();
    if (result != ECAT_S_NOERROR) {
      state.SkipWithError("a load failed");
      break;
    }
  }
  unlink(path);
  state.counters["osal_allocations_per_load"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_EniLoad2MB)->Unit(benchmark::kMillisecond);

// Master state requests, alternately Operational and Pre-Operational, each
// written and watched until the master shows it: the stand-in cycles from
// the start to the report.
void BM_StateRequestRoundTrip(benchmark::State& state) {
  auto* tick = StandInCall<decltype(::v2sim_tick)>("v2sim_tick");
  ProcessorBed bed;
  if (tick == nullptr || !Configure(bed, WideEni())) {
    state.SkipWithError("no version-2 master");
    return;
  }
  uint64_t cycles = 0;
  uint8_t requested = 2;
  // The state control prints its progress: not into the report.
  QuietStdout quiet;
  for (auto _ : state) {
    requested = requested == 8 ? 2 : 8;
    uint32_t result = ~0u;
    QelCfgWord* pool = Param_MasterState_Config_Create();
    for (QelCfgWord* item : {qel2::NewValueItem(0x901, requested), qel2::NewValueItem(0x913, requested),
                             qel2::NewValueItem(0x916, 1000),
                             qel2::NewCallbackItem(0x904, reinterpret_cast<void*>(&StateDone), &result)}) {
      qel2::CfgAppend(&pool, item);
    }
    qel2::StateControlProcessorStart(bed.loop, bed.master, pool);
    for (uint32_t cycle = 0; cycle < 100 && result == ~0u; ++cycle, ++cycles) {
      tick(1);
      bed.Drain();
    }
    if (result != ECAT_S_NOERROR) {
      state.SkipWithError("a state request failed");
      break;
    }
  }
  state.counters["cycles_per_request"] = static_cast<double>(cycles) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StateRequestRoundTrip)->Iterations(20);

void BringUpEnded(QelEm2SyncLoop*, uint32_t, uint32_t result, void* context) {
  *static_cast<uint32_t*>(context) = result;
}

// A master processor brought up to level 6 (one adapter, the two-axis ENI
// from file) and taken down again, the stand-in cycled by hand with one
// drain of the loop per cycle. Each of the six asynchronous master calls
// takes the argument's cycles (three of them each way), the state requests
// the stand-in's three cycles per transition: the counters give the cycles
// the processor took up and down; beyond those set cycles they would be
// idle passes.
void BM_MasterBringUpToSix(benchmark::State& state) {
  auto* tick = StandInCall<decltype(::v2sim_tick)>("v2sim_tick");
  auto* underway = StandInCall<decltype(::v2sim_set_underway)>("v2sim_set_underway");
  auto* live = StandInCall<decltype(::v2sim_live)>("v2sim_live");
  ProcessorBed bed;
  if (tick == nullptr || underway == nullptr || live == nullptr || !bed.Make()) {
    state.SkipWithError("no version-2 master");
    return;
  }
  const auto cycles = static_cast<uint32_t>(state.range(0));
  for (const char* call : {"EcatMasterCreateMaster", "EcatAttachMaster", "EcatStartCyclicOperationAsync",
                           "EcatStopCyclicOperationAsync", "EcatDetachMaster", "EcatMasterDestroyMaster"}) {
    underway(call, cycles);
  }
  const uint32_t masters = live(V2SIM_MASTER);
  QuietStdout quiet;
  uint64_t up = 0, down = 0;
  for (auto _ : state) {
    uint32_t result = ~0u;
    QelCfgWord* loader = Param_ENILoader_Config_Create();
    qel2::CfgAppend(&loader, qel2::NewValueItem(0x401, reinterpret_cast<QelCfgWord>(EM2_TWO_AXES_ENI)));
    QelCfgWord* pool = qel2::NewPool(0x300 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG);
    for (QelCfgWord* item : {qel2::NewValueItem(0x301, 0), qel2::NewValueItem(0x30B, 6), loader,
                             qel2::NewCallbackItem(0x308, reinterpret_cast<void*>(&BringUpEnded), &result)}) {
      qel2::CfgAppend(&pool, item);
    }
    void* processor = nullptr;
    qel2::MasterProcessorStart(bed.loop, pool, &processor);
    for (uint32_t cycle = 0; cycle < 1000 && result == ~0u; ++cycle, ++up) {
      tick(1);
      bed.Drain();
    }
    if (result != ECAT_S_NOERROR) {
      state.SkipWithError("a bring-up failed");
      break;
    }
    qel2::MasterProcessorStop(bed.loop, processor);
    for (uint32_t cycle = 0; cycle < 1000 && live(V2SIM_MASTER) != masters; ++cycle, ++down) {
      tick(1);
      bed.Drain();
    }
  }
  // The under-way counts would hold the later benchmarks' calls.
  for (const char* call : {"EcatMasterCreateMaster", "EcatAttachMaster", "EcatStartCyclicOperationAsync",
                           "EcatStopCyclicOperationAsync", "EcatDetachMaster", "EcatMasterDestroyMaster"}) {
    underway(call, 0);
  }
  const auto runs = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["cycles_up"] = static_cast<double>(up) / runs;
  state.counters["cycles_down"] = static_cast<double>(down) / runs;
}
BENCHMARK(BM_MasterBringUpToSix)->Arg(0)->Arg(2)->Iterations(20);

// Own master, created and released whole per iteration: the creation's
// time (to the registered service) per iteration, the release's in the
// counter.
void BM_ServiceOwnMasterCreateRelease(benchmark::State& state) {
  auto* cycleStart = StandInCall<decltype(::v2sim_cycle_start)>("v2sim_cycle_start");
  auto* cycleStop = StandInCall<decltype(::v2sim_cycle_stop)>("v2sim_cycle_stop");
  QelCycleProcEntity cycle{};
  if (cycleStart == nullptr || cycleStop == nullptr || QELMasterLoadAPI() != ECAT_S_NOERROR ||
      QelCycleProcInit(&cycle, 0, 0, 0) != 0) {
    state.SkipWithError("no version-2 master");
    return;
  }
  cycleStart(1000);
  QelServiceEMConfig config{};
  config.autoRecoveryTimeoutMs = 500;
  config.cycleTimeUs = 1000;
  config.sdoTimeoutMs = 500;
  config.eniPath = EM2_TWO_AXES_ENI;
  QelRefRegistryEntity* registry = QelCycleProcToRefRegistry(&cycle);
  double released = 0;
  {
    QuietStdout quiet;
    for (auto _ : state) {
      uint32_t id = 0;
      const auto begin = std::chrono::steady_clock::now();
      const uint32_t created = QelServiceEM2Create(registry, &config, nullptr, nullptr, nullptr, &id);
      const auto up = std::chrono::steady_clock::now();
      if (created != QEL_FIELDBUS_OK) {
        state.SkipWithError("a creation failed");
        break;
      }
      QelServiceEM2Release(registry, id);
      const auto down = std::chrono::steady_clock::now();
      state.SetIterationTime(std::chrono::duration<double>(up - begin).count());
      released += std::chrono::duration<double, std::milli>(down - up).count();
    }
  }
  cycleStop();
  QelCycleProcUninit(&cycle);
  state.counters["release_ms"] = released / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_ServiceOwnMasterCreateRelease)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A one-slave document of 128 ULINT inputs and outputs behind the slave's
// state variables: a 1 KiB image each way (the stand-in maps at most 256
// regions per client).
std::string KiBEni() {
  std::string inputs = "<Variable><Name>S.InfoData.State</Name><DataType>UINT</DataType><BitSize>16</BitSize>"
                       "<BitOffs>0</BitOffs></Variable>";
  std::string outputs = "<Variable><Name>S.Control.RequestedState</Name><DataType>UINT</DataType><BitSize>16</BitSize>"
                        "<BitOffs>0</BitOffs></Variable>";
  for (int i = 0; i < 128; ++i) {
    const std::string at = std::to_string(16 + 64 * i);
    inputs += "<Variable><Name>S.In" + std::to_string(i) + "</Name><DataType>ULINT</DataType><BitSize>64</BitSize><BitOffs>" +
              at + "</BitOffs></Variable>";
    outputs += "<Variable><Name>S.Out" + std::to_string(i) +
               "</Name><DataType>ULINT</DataType><BitSize>64</BitSize><BitOffs>" + at + "</BitOffs></Variable>";
  }
  return "<?xml version=\"1.0\"?><EtherCATConfig Version=\"1.3\"><Config><Master><Info><Name>M</Name>"
         "<Destination>ffffffffffff</Destination><Source>001122334455</Source><EtherType>a488</EtherType></Info>"
         "</Master><Slave><Info><Name>S</Name><PhysAddr>1001</PhysAddr><AutoIncAddr>0</AutoIncAddr><VendorId>2</VendorId>"
         "<ProductCode>1</ProductCode><RevisionNo>1</RevisionNo></Info></Slave><ProcessImage><Inputs><ByteSize>1026"
         "</ByteSize>" +
         inputs + "</Inputs><Outputs><ByteSize>1026</ByteSize>" + outputs +
         "</Outputs></ProcessImage></Config></EtherCATConfig>";
}

// A service over a running master with a 1 KiB image each way: what it
// holds once up (the PI processor and its clients in the stand-in
// included), per creation.
void BM_ServiceHeldMemory1KiB(benchmark::State& state) {
  auto* tick = StandInCall<decltype(::v2sim_tick)>("v2sim_tick");
  ProcessorBed bed;
  QelCycleProcEntity cycle{};
  if (tick == nullptr || !Configure(bed, KiBEni()) || QelCycleProcInit(&cycle, 0, 0, 0) != 0) {
    state.SkipWithError("no version-2 master");
    return;
  }
  QelRefRegistryEntity* registry = QelCycleProcToRefRegistry(&cycle);
  QelServiceEMConfig config{};
  double bytes = 0, blocks = 0;
  {
    QuietStdout quiet;
    for (auto _ : state) {
      const int64_t blocksBefore = QelOsalTestLiveAllocations();
      const size_t heapBefore = mallinfo2().uordblks;
      uint32_t id = 0;
      const uint32_t created = QelServiceEM2Create(registry, &config, nullptr, bed.loop,
                                                   reinterpret_cast<void*>(static_cast<uintptr_t>(bed.master)), &id);
      bytes += static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore);
      blocks += static_cast<double>(QelOsalTestLiveAllocations() - blocksBefore);
      if (created != QEL_FIELDBUS_OK) {
        state.SkipWithError("a creation failed");
        break;
      }
      QelServiceEM2Release(registry, id);
      for (int cycle = 0; cycle < 10 && QelOsalTestLiveAllocations() != blocksBefore; ++cycle) {
        tick(1);
        bed.Drain();
      }
    }
  }
  QelCycleProcUninit(&cycle);
  const auto runs = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["held_bytes"] = bytes / runs;
  state.counters["held_osal_blocks"] = blocks / runs;
}
BENCHMARK(BM_ServiceHeldMemory1KiB)->Iterations(5);

// A service object with a 1 KiB image each way, its cycle driven by the
// benchmark: the bus-cycle update and the table's reads and writes.
struct ExchangeBed {
  static constexpr uint32_t kBytes = 1024;
  ExchangeBed() {
    ready = service.reader.SetNewBufferSize(kBytes) == 0 && service.writer.Prepare();
    service.writer.SetOutputSize(kBytes);
  }
  Qel::ServiceEM2 service;
  unsigned char inputs[kBytes] = {};
  unsigned char outputs[kBytes] = {};
  bool ready = false;
};

void BM_ExchangeOneKiB64Writes(benchmark::State& state) {
  ExchangeBed bed;
  if (!bed.ready) {
    state.SkipWithError("no buffers");
    return;
  }
  QelBusVarHeader header{QEL_BUS_VAR_HEADER_SIZE, 0, 16, QEL_BUS_TYPE_UINT, 0, {0, 0, 0}};
  QelFieldbusService* table = &bed.service.table;
  QelOsalTestMarkAllocations();
  const std::size_t heap = em2_test::HeapAllocations();
  for (auto _ : state) {
    state.PauseTiming();
    for (int32_t i = 0; i < 64; ++i) {
      header.bitOffset = static_cast<uint32_t>(i) * 16;
      QelProfileSetData data{i, 0};
      table->SetPdo(table, 1, &header, &data);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(Qel::PIProcessorOnUpdate(nullptr, bed.inputs, bed.outputs, &bed.service));
  }
  ReportProcessorAllocations(state, heap);
}
BENCHMARK(BM_ExchangeOneKiB64Writes);

// Argument 0 GetPdo, 1 SetPdo, both inside the host cycle (flag 0).
void BM_TablePdo(benchmark::State& state) {
  ExchangeBed bed;
  if (!bed.ready) {
    state.SkipWithError("no buffers");
    return;
  }
  QelFieldbusService* table = &bed.service.table;
  QelBusVarHeader in{QEL_BUS_VAR_HEADER_SIZE, 64, 32, QEL_BUS_TYPE_DINT, 1, {0, 0, 0}};
  QelBusVarHeader out{QEL_BUS_VAR_HEADER_SIZE, 64, 32, QEL_BUS_TYPE_DINT, 0, {0, 0, 0}};
  Qel::PIProcessorOnUpdate(nullptr, bed.inputs, bed.outputs, &bed.service);
  Qel::EM2CycleBeginStart(bed.service.CycleSubscriber());
  QelOsalTestMarkAllocations();
  const std::size_t heap = em2_test::HeapAllocations();
  uint32_t n = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      QelProfileActualData data{};
      benchmark::DoNotOptimize(table->GetPdo(table, 0, &in, &data));
      benchmark::DoNotOptimize(data);
    } else {
      QelProfileSetData data{1, 0};
      benchmark::DoNotOptimize(table->SetPdo(table, 0, &out, &data));
      // The pending vector takes one host cycle's writes: empty it unmeasured.
      if (++n == Qel::PiWriterEM2::kPendingCapacity) {
        state.PauseTiming();
        Qel::EM2CycleCommitDone(bed.service.CycleSubscriber());
        Qel::PIProcessorOnUpdate(nullptr, bed.inputs, bed.outputs, &bed.service);
        Qel::EM2CycleBeginStart(bed.service.CycleSubscriber());
        n = 0;
        state.ResumeTiming();
      }
    }
  }
  ReportProcessorAllocations(state, heap);
  Qel::EM2CycleCommitDone(bed.service.CycleSubscriber());
}
BENCHMARK(BM_TablePdo)->Arg(0)->Arg(1);

// --- The PI update event to the begin hook, in segment mode ----------------
// The exchange sets the event on the thread that dispatches the loop: the
// bench's own thread below. The event set is timed here, before the host
// OS layer's own (the bench's definition comes first in the lookup).
std::atomic<int64_t> g_updateSetNs{0};
thread_local bool t_pumpThread = false;

}  // namespace

extern "C" QelOsalResult QelOsalEventSet(QelOsalHandle event) {
  using Set = QelOsalResult (*)(QelOsalHandle);
  static const Set real = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "QelOsalEventSet"));
  if (t_pumpThread) g_updateSetNs.store(MonotonicNow(), std::memory_order_release);
  return real(event);
}

namespace {

struct LatencyProbe {
  QelCycleSubscriberInterface record{};  // first: the hooks get its address
  std::vector<int64_t> latencies;
  static void Begin(QelCycleSubscriberInterface* subscriber) {
    auto* probe = reinterpret_cast<LatencyProbe*>(subscriber);
    const int64_t set = g_updateSetNs.load(std::memory_order_acquire);
    if (set != 0 && probe->latencies.size() < probe->latencies.capacity())
      probe->latencies.push_back(MonotonicNow() - set);
  }
};

// The stand-in's segment mode: this system's master at 1 ms over a
// simulated segment of two drives, a service on the bed's loop, a thread
// dispatching the loop, the host cycle (manual runner) waiting on the
// service's event. Each host cycle's begin hook against the event's set.
void BM_PiUpdateToBeginHookSegment(benchmark::State& state) {
  constexpr uint32_t kHostCycles = 5000;
  auto* segmentOpen = StandInCall<decltype(::v2sim_segment_open)>("v2sim_segment_open");
  auto* segmentClose = StandInCall<decltype(::v2sim_segment_close)>("v2sim_segment_close");
  auto* setVariable = StandInCall<decltype(::v2sim_set_variable)>("v2sim_set_variable");
  auto* getVariable = StandInCall<decltype(::v2sim_get_variable)>("v2sim_get_variable");
  std::ifstream file(EM2_TWO_DRIVES_ENI);
  std::stringstream text;
  text << file.rdbuf();
  const std::string eni = text.str();
  ProcessorBed bed;
  em2_segment::Line line;
  QuietStdout quiet;
  if (segmentOpen == nullptr || !bed.Make() || QELAttachMaster(bed.master, "v2sim0", 0) != 0) {
    state.SkipWithError("no version-2 master");
    return;
  }
  const std::string built = line.Start(eni, "slave @0\napplication cia402\nslave @1\napplication cia402\n");
  if (!built.empty()) {
    state.SkipWithError(built.c_str());
    return;
  }
  const uint32_t opened = segmentOpen(bed.master, (std::string(EM2_MASTER_DIR) + "/libecatmqel.so").c_str(),
                                      line.Ini().c_str(), line.DriverTable());
  if (opened != 0) {
    state.SkipWithError(("the segment did not open: " + std::to_string(opened)).c_str());
    return;
  }
  uint32_t configurator = 0;
  const uint16_t operational = 8;
  uint16_t current = 0;
  bool up = QELMasterConfiguratorCreate(bed.master, 0, &configurator) == 0 &&
            QELMasterConfiguratorAttach(configurator) == 0 &&
            QELMasterConfiguratorLoadENI(configurator, eni.data(), static_cast<uint32_t>(eni.size())) == 0 &&
            QELMasterConfiguratorDetach(configurator) == 0 && QELMasterConfiguratorDestroy(configurator) == 0 &&
            QELStartCyclicOperationAsync(bed.master, 1000, 0, 0) == 0 &&
            setVariable(bed.master, "Master.Control.RequestedState", &operational, sizeof operational) == 0;
  for (int k = 0; up && k < 3000 && current != operational; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    getVariable(bed.master, "Master.InfoData.CurrentState", &current, sizeof current);
  }
  QelCycleProcEntity cycle{};
  uint32_t id = 0;
  LatencyProbe probe;
  probe.latencies.reserve(kHostCycles);
  probe.record.beginStart = &LatencyProbe::Begin;
  std::atomic<bool> pumping{true};
  std::thread pump;
  if (up && current == operational && QelCycleProcInit(&cycle, 0, 0, 0) == 0) {
    QelServiceEMConfig config{};
    if (QelServiceEM2Create(QelCycleProcToRefRegistry(&cycle), &config, nullptr, bed.loop,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(bed.master)), &id) == QEL_FIELDBUS_OK &&
        QelCycleProcSubscribe(&cycle, &probe.record) == QEL_CYCLE_PROC_OK) {
      pump = std::thread([&] {
        t_pumpThread = true;
        while (pumping.load()) {
          bed.Drain();
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
      for (auto _ : state) {
        for (uint32_t k = 0; k < kHostCycles; ++k) QelCycleProcStep(&cycle, 1);
      }
      pumping.store(false);
      pump.join();
      QelCycleProcUnsubscribe(&cycle, &probe.record);
    }
    if (id != 0) QelServiceEM2Release(QelCycleProcToRefRegistry(&cycle), id);
    pumping.store(true);
    pump = std::thread([&] {
      for (int k = 0; k < 200 && pumping.load(); ++k) {
        bed.Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    pump.join();
    QelCycleProcUninit(&cycle);
  }
  QELStopCyclicOperationAsync(bed.master, 0);
  segmentClose();
  line.Release();
  if (probe.latencies.empty()) {
    state.SkipWithError("no host cycle ran");
    return;
  }
  std::sort(probe.latencies.begin(), probe.latencies.end());
  const size_t n = probe.latencies.size();
  state.counters["p50_us"] = static_cast<double>(probe.latencies[n / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(probe.latencies[n * 99 / 100]) / 1000.0;
  state.counters["max_us"] = static_cast<double>(probe.latencies.back()) / 1000.0;
  state.counters["host_cycles"] = static_cast<double>(n);
}
BENCHMARK(BM_PiUpdateToBeginHookSegment)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
