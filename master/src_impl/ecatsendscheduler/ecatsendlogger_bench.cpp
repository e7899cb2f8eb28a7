// Targets on x86-64: one frame-logger step under 100 ns; a data-logger
// record of a 1514-byte frame under 1 µs.
#include <benchmark/benchmark.h>

#include <vector>

#include "src_impl/ecatsendscheduler/ecatsendscheduler_testbench.h"

namespace {

using ecat_test::SchedulerBench;

void BM_FrameLoggerStep(benchmark::State& state) {
  SchedulerBench bench(ecatsim::Delivery::Deferred, false, false, false);
  uint32_t cookie = 0;
  if (!bench.Ready() || EcatSendSchedulerEnableFrameLogger(bench.Scheduler(), 1, 0, 0, &cookie) != 0) {
    state.SkipWithError("no logger");
    return;
  }
  EcatFrameLogger* logger = &bench.Scheduler()->frameLogger;
  EcatSendQueueSlot slot{};
  // Zero is a valid entry number, so a zeroed slot has to be marked as having no entry.
  slot.logSequence = ECAT_LOGGER_NO_ENTRY;
  // Gives the slot its ring entry; without one the timed step would return early. The entry is
  // never finished, so each pass rewrites it and the ring can't fill.
  EcatFrameLoggerStartQueueingFrame(logger, &slot, 0);
  for (auto _ : state) benchmark::DoNotOptimize(EcatFrameLoggerReceivedFrame(logger, &slot));
}
BENCHMARK(BM_FrameLoggerStep);

void BM_DataLoggerRecord1514(benchmark::State& state) {
  SchedulerBench bench(ecatsim::Delivery::Deferred, false, false, false);
  // Room for 64 records of 1528 bytes, 97,792 in all: the 65th no longer fits and goes back to
  // offset 0.
  std::vector<uint8_t> buffer(64 * ECAT_DATA_LOGGER_RECORD_SIZE);
  const std::vector<uint8_t> frame(ECAT_DATA_LOGGER_MAX_FRAME, 0x5A);
  EcatSendScheduler* s = bench.Scheduler();
  if (!bench.Ready() ||
      EcatSendSchedulerStartDataLogging(s, buffer.data(), static_cast<uint32_t>(buffer.size()), 0) != 0) {
    state.SkipWithError("no logger");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(EcatSendSchedulerDataLogging(s, frame.data(), ECAT_DATA_LOGGER_MAX_FRAME, 0, 1));
    // A consumer that keeps up.
    buffer[(s->dataLogger.writeOffset + 2 * ECAT_DATA_LOGGER_RECORD_SIZE) % buffer.size()] = 0;
  }
  // The buffer is destroyed before the bench, so the logger must let go of it first.
  EcatSendSchedulerStopDataLogging(s);
}
BENCHMARK(BM_DataLoggerRecord1514);

}  // namespace
