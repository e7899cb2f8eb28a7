// Post and wait round trip on one queue (target under 2 us on x86-64); a bus
// cycle with 100 attached handlers and 10 posted objects (target under
// 50 us). Reported, not asserted.
#include <benchmark/benchmark.h>

#include "v2sim_test_api.h"

namespace {

void BM_PostWaitRoundTrip(benchmark::State& state) {
  V2Api& api = V2Api::Get();
  uint32_t queue = 0, key = 0;
  if (!api.complete || api.EcatSyncQueueCreate(16384, &queue) != 0) {
    state.SkipWithError("no stand-in");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.v2sim_post(queue, 7));
    benchmark::DoNotOptimize(api.EcatSyncQueueWait(queue, 0, &key));
  }
  api.EcatSyncQueueDestroy(queue);
}
BENCHMARK(BM_PostWaitRoundTrip);

// Ten masters with ten attached handlers each; every cycle ends one
// operation per master (a stop or a start, posted) and exchanges the images.
void BM_CycleWithHandlersAndPosts(benchmark::State& state) {
  V2Api& api = V2Api::Get();
  uint32_t context = 0, queue = 0, masters[10] = {};
  bool ok = api.complete && api.EcatMasterContextCreate(0, &context) == 0 &&
            api.EcatMasterContextInitialize(context) == 0 && api.EcatSyncQueueCreate(16384, &queue) == 0;
  for (uint32_t& m : masters) {
    ok = ok && api.EcatMasterCreateMaster(context, nullptr, 0, &m) == 0 && api.EcatAttachMaster(m, "v2sim0", 0) == 0;
    for (int h = 0; h < 10 && ok; ++h) {
      uint32_t handler = 0;
      ok = api.EcatMasterEventHandlerCreate(m, queue, &handler) == 0 &&
           api.EcatMasterEventHandlerAddFilter(handler, 0x40000000, 0) == 0 &&
           api.EcatMasterEventHandlerAttach(handler) == 0;
    }
  }
  ok = ok && api.v2sim_set_underway("EcatStartCyclicOperationAsync", 1) == 0 &&
       api.v2sim_set_underway("EcatStopCyclicOperationAsync", 1) == 0;
  if (!ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  uint32_t key = 0, status = 0, result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t m : masters) {
      api.EcatMasterGetStatus(m, &status, &result);
      if ((status & ECAT_V2_MASTER_STARTED) != 0) {
        api.EcatStopCyclicOperationAsync(m, queue);
      } else {
        api.EcatStartCyclicOperationAsync(m, 1000, 0, queue);
      }
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(api.v2sim_tick(1));
    state.PauseTiming();
    while (api.EcatSyncQueueWait(queue, 0, &key) == ECAT_S_STATECHANGED) {
    }
    state.ResumeTiming();
  }
  api.v2sim_reset();
  for (uint32_t m : masters) api.EcatMasterDestroyMaster(m, 0);
  api.EcatSyncQueueDestroy(queue);
  api.EcatMasterContextDestroy(context);
}
BENCHMARK(BM_CycleWithHandlersAndPosts);

}  // namespace
