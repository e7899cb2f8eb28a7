// Targets: a bound wrapper call within 5 ns of a direct call of the
// master function (x86-64); QELSyncEventSet to the wake of a thread waiting
// without limit under 50 us, measured as one round trip over two events
// (two wakes). Each reports its heap allocations per iteration after the
// first (target 0).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "em2_heap_count.h"
#include "service_ecatmqel2/qel_binding.h"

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

}  // namespace
