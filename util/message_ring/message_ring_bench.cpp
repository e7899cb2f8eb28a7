/*
 * Times a post that the severity filter refuses against one that is stored, draining the ring with
 * the timer paused.
 */
#include "message_ring/message_ring.h"

#include <benchmark/benchmark.h>

namespace {

void BM_PostFiltered(benchmark::State& state) {
  QelMessageBufferSetup(0x30000000, 0x0FFFFF00);
  const char payload[64] = "filtered before any copy";
  // Severity 0x40000000 exceeds the threshold 0x30000000, so the post returns 0 before it takes
  // the lock.
  for (auto _ : state) benchmark::DoNotOptimize(QelMessageBufferPost("axis", 0x40000101, payload, sizeof payload, 0));
}
BENCHMARK(BM_PostFiltered);

void BM_PostAccepted(benchmark::State& state) {
  QelMessageBufferSetup(0x30000000, 0x0FFFFF00);
  const char payload[64] = "accepted message payload";
  QelMessageRecord r;
  uint32_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(QelMessageBufferPost("axis", 0x30000101, payload, sizeof payload, 0));
    // Keep the ring from filling so every post takes the same path.
    if (++n % 256 == 0) {
      state.PauseTiming();
      // One 0 may only end a batch; two in a row mean the ring is empty.
      while (QelMessageBufferGet(&r) == 1 || QelMessageBufferGet(&r) == 1) {
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_PostAccepted);

}  // namespace
