// Post and wait round trip on one queue (target under 2 us on x86-64); a bus
// cycle with 100 attached handlers and 10 posted objects (target under
// 50 us); a cycle with 10 read clients over a 1 KiB image (target under
// 20 us); an SDO round trip, with the bus cycles it took (target 4).
// Reported, not asserted.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "v2sim_test_api.h"
#include "qel_test_support/test_paths.h"

namespace {

void BM_PostWaitRoundTrip(benchmark::State& state) {
  V2Api& api = V2Api::Get();
  // The handle stays 0 until creation succeeds. The test below checks api.complete first, so its
  // short circuit keeps the queue call from being made through an incomplete API.
  uint32_t queue = 0, key = 0;
  if (!api.complete || api.EcatSyncQueueCreate(16384, &queue) != 0) {
    state.SkipWithError("no stand-in");
    return;
  }
  // Each pass posts one entry and takes one with a zero timeout, so the timed wait is meant to
  // find its entry at once and the queue does not fill over a long run.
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
  // The chain stops at the first call that fails, which leaves the later handles at 0.
  bool ok = api.complete && api.EcatMasterContextCreate(0, &context) == 0 &&
            api.EcatMasterContextInitialize(context) == 0 && api.EcatSyncQueueCreate(16384, &queue) == 0;
  for (uint32_t& m : masters) {
    // After a failure ok short-circuits both calls, so the remaining passes do nothing and the
    // single test after the set-up covers the whole of it.
    ok = ok && api.EcatMasterCreateMaster(context, nullptr, 0, &m) == 0 && api.EcatAttachMaster(m, "v2sim0", 0) == 0;
    // Ten handlers on each of ten masters give the 100 handlers, and all of them name the same
    // queue, so one drain loop empties everything they post.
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
    // Reading the status and issuing the operations is preparation; only the tick runs on the
    // clock.
    state.PauseTiming();
    for (uint32_t m : masters) {
      api.EcatMasterGetStatus(m, &status, &result);
      // The started bit picks the opposite operation, so a master stopped in one pass is started
      // in the next and the tick has an operation to end each time.
      if ((status & ECAT_V2_MASTER_STARTED) != 0) {
        api.EcatStopCyclicOperationAsync(m, queue);
      } else {
        api.EcatStartCyclicOperationAsync(m, 1000, 0, queue);
      }
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(api.v2sim_tick(1));
    state.PauseTiming();
    // Draining off the clock keeps the entries of one cycle from piling up into the next. The zero
    // timeout ends the loop on the first wait that yields no entry.
    while (api.EcatSyncQueueWait(queue, 0, &key) == ECAT_S_STATECHANGED) {
    }
    state.ResumeTiming();
  }
  api.v2sim_reset();
  // The masters go before the queue their handlers were created with and before the context they
  // were created in.
  for (uint32_t m : masters) api.EcatMasterDestroyMaster(m, 0);
  api.EcatSyncQueueDestroy(queue);
  api.EcatMasterContextDestroy(context);
}
BENCHMARK(BM_CycleWithHandlersAndPosts);

// A master configured with the two-axis bus whose input image is 1 KiB.
uint32_t ConfiguredMaster(V2Api& api, uint32_t context) {
  // Binary mode keeps the bytes as they are on disk, without newline translation.
  std::ifstream file(std::string(V2SIM_TEST_DATA) + "/two_axes.xml", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  std::string document = text.str();
  const std::string from = "<ByteSize>40</ByteSize>";
  // Only the first match is replaced. The data file must contain this exact text: without a match
  // find returns npos and replace throws std::out_of_range.
  document.replace(document.find(from), from.size(), "<ByteSize>1024</ByteSize>");
  uint32_t master = 0, configurator = 0;
  // The order matters: the configuration is loaded while the configurator is attached, and the
  // configurator is gone before the master is attached to the device and started.
  const bool ok = api.EcatMasterCreateMaster(context, nullptr, 0, &master) == 0 &&
                  api.EcatMasterConfiguratorCreate(master, 0, &configurator) == 0 &&
                  api.EcatMasterConfiguratorAttach(configurator) == 0 &&
                  api.EcatMasterConfiguratorLoadENI(configurator, document.data(),
                                                    static_cast<uint32_t>(document.size())) == 0 &&
                  api.EcatMasterConfiguratorDetach(configurator) == 0 &&
                  api.EcatMasterConfiguratorDestroy(configurator) == 0 && api.EcatAttachMaster(master, "v2sim0", 0) == 0 &&
                  api.EcatStartCyclicOperationAsync(master, 1000, 0, 0) == 0;
  return ok ? master : 0;
}

void BM_CycleWithTenReadClients(benchmark::State& state) {
  V2Api& api = V2Api::Get();
  uint32_t context = 0, queue = 0, in = 0, out = 0;
  bool ok = api.complete && api.EcatMasterContextCreate(0, &context) == 0 &&
            api.EcatMasterContextInitialize(context) == 0 && api.EcatSyncQueueCreate(16384, &queue) == 0;
  // A failed context or queue gives master 0 here, so the next line can assign ok afresh without
  // losing the earlier failure.
  const uint32_t master = ok ? ConfiguredMaster(api, context) : 0;
  // Checks that the enlarged size reached the process image, since the clients below map the first
  // 1024 bytes of the inputs.
  ok = master != 0 && api.EcatGetProcessImageSizeEx(master, &in, &out) == 0 && in >= 1024;
  for (int i = 0; i < 10 && ok; ++i) {
    uint32_t client = 0;
    ok = api.EcatPIClientCreate(master, 0x12, queue, &client) == 0 &&
         api.EcatPIClientMapCustom(client, ECAT_V2_AREA_INPUTS, 0, 1024 * 8, 0) == 0 &&
         api.EcatPIClientAttach(client) == 0;
  }
  if (!ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  uint32_t key = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.v2sim_tick(1));
    // Only the tick is timed; the entries it left in the queue are taken with the clock stopped.
    state.PauseTiming();
    while (api.EcatSyncQueueWait(queue, 0, &key) == ECAT_S_STATECHANGED) {
    }
    state.ResumeTiming();
  }
  api.EcatMasterDestroyMaster(master, 0);
  api.EcatSyncQueueDestroy(queue);
  api.EcatMasterContextDestroy(context);
}
BENCHMARK(BM_CycleWithTenReadClients);

// Create, cycles until the request posts its handle, read, destroy.
void BM_SdoUploadRoundTrip(benchmark::State& state) {
  V2Api& api = V2Api::Get();
  uint32_t context = 0, queue = 0;
  const bool ok = api.complete && api.EcatMasterContextCreate(0, &context) == 0 &&
                  api.EcatMasterContextInitialize(context) == 0 && api.EcatSyncQueueCreate(16, &queue) == 0;
  const uint32_t master = ok ? ConfiguredMaster(api, context) : 0;
  if (master == 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  uint64_t ticks = 0, trips = 0;
  for (auto _ : state) {
    uint32_t request = 0, key = 0, count = 0;
    uint8_t value[4];
    // Object 0x1018 subindex 1 is the vendor ID of the CoE identity object, a 32-bit value, hence
    // the four-byte buffer.
    api.EcatMailboxCoESDOUploadRequestCreate(master, 1001, 0x1018, 1, queue, &request);
    // The tick comes before the first poll, so a trip counts at least one cycle. The zero timeout
    // makes the wait a poll, leaving the ticks as what moves the request on.
    do {
      api.v2sim_tick(1);
      ++ticks;
    } while (api.EcatSyncQueueWait(queue, 0, &key) != ECAT_S_STATECHANGED);
    api.EcatMailboxRequestRead(request, value, sizeof value, &count);
    api.EcatMailboxRequestDestroy(request);
    ++trips;
  }
  // The mean number of cycles per trip: 400 ticks over 100 trips report 4.
  state.counters["ticks"] = static_cast<double>(ticks) / static_cast<double>(trips);
  api.EcatMasterDestroyMaster(master, 0);
  api.EcatSyncQueueDestroy(queue);
  api.EcatMasterContextDestroy(context);
}
BENCHMARK(BM_SdoUploadRoundTrip);

}  // namespace
