// Targets on x86-64: one 100-byte acyclic frame through the delayed list and
// its answer through the receive callback (the simulated segment answering
// inside the send) under 3 µs; the delayed sender over 64 queued frames under
// 5 µs.
#include <benchmark/benchmark.h>

#include "src_impl/ecatsendscheduler/ecatsendscheduler_testbench.h"

namespace {

using ecat_test::SchedulerBench;

constexpr uint64_t kEndless = 1ull << 60;

void BM_DelayedFrameAndAnswer(benchmark::State& state) {
  SchedulerBench bench(ecatsim::Delivery::Immediate, false, false, false);
  ecat_test::CommandPtr read = ecat_test::Read(100);
  if (!bench.Ready() || read == nullptr) {
    state.SkipWithError("no scheduler");
    return;
  }
  bench.SetStarted(true);
  EcatSendScheduler* s = bench.Scheduler();
  EcatCommand* commands[] = {read.get()};
  EcatSendSchedulerStartSendPeriod(s, 0, kEndless);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EcatSendSchedulerSendFrame(s, commands, 1, ECAT_ADAPTER_DEFAULT, 0, ECAT_PRIORITY_WORKER, nullptr));
  }
  if (read->refCount != 1) state.SkipWithError("a frame was not answered");
}
BENCHMARK(BM_DelayedFrameAndAnswer);

// The scheduler's own work: the driver takes each frame and does nothing.
void BM_SendDelayedFrames64(benchmark::State& state) {
  SchedulerBench bench(ecatsim::Delivery::Deferred, false, false, false);
  ecat_test::CommandPtr read = ecat_test::Read(100);
  if (!bench.Ready() || read == nullptr) {
    state.SkipWithError("no scheduler");
    return;
  }
  tagEcatDriver* simulated = bench.Master()->driver;
  tagEcatDriver silent = *simulated;
  silent.SendFrame = [](void*, uint8_t*, uint16_t, uint16_t) -> uint32_t { return 0; };
  bench.Master()->driver = &silent;
  bench.SetStarted(true);
  EcatSendScheduler* s = bench.Scheduler();
  EcatCommand* commands[] = {read.get()};
  uint32_t cycle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The frames of the round before are lost by now.
    cycle += 8;
    bench.SetCycle(cycle);
    EcatSendQueueProcessReceiveTimeouts(s, &s->acyclicQueue);
    EcatSendSchedulerStartSendPeriod(s, 0, 0);
    for (uint32_t i = 0; i < ECAT_SCHEDULER_DELAYED_FRAMES; ++i)
      EcatSendSchedulerSendFrame(s, commands, 1, ECAT_ADAPTER_DEFAULT, 0, ECAT_PRIORITY_WORKER, nullptr);
    EcatSendSchedulerStartSendPeriod(s, 0, kEndless);
    state.ResumeTiming();
    EcatSendSchedulerSendDelayedFrames(s, 0);
  }
  if (s->delayedHead == nullptr || s->delayedHead->sent == 0) state.SkipWithError("the frames were not sent");
  bench.Master()->driver = simulated;
}
BENCHMARK(BM_SendDelayedFrames64);

}  // namespace
