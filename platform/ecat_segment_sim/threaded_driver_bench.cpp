// Round trip through the threaded driver with no set latency: what the
// threads and their hand-overs cost. Reported as p50 and p99, not asserted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ecat_segment_sim/threaded_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_ThreadedRoundTrip(benchmark::State& state) {
  using namespace ecatsim;
  std::array<SlaveDescription, 8> d{};
  auto segment = Segment::Create(d);
  ThreadedDriver driver(*segment, std::chrono::nanoseconds(0));
  tagEcatDriver& t = driver.Table();
  const EcatDrvChar name[] = {'x', 0};
  t.Open(t.UserData, name, 0);
  std::atomic<uint32_t> answered{0};
  t.SetCallback(t.UserData, [](void* user, uint8_t*, uint16_t, uint16_t) {
    static_cast<std::atomic<uint32_t>*>(user)->fetch_add(1, std::memory_order_release);
  }, &answered);
  // A BRD of the AL status, padded to the Ethernet minimum.
  std::array<uint8_t, 60> frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 1, 0x88, 0xA4, 14, 0x10,
                                   kBrd, 0, 0, 0, 0x30, 0x01, 2, 0};
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  uint32_t expected = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    t.SendFrame(t.UserData, frame.data(), static_cast<uint16_t>(frame.size()), 0);
    ++expected;
    while (answered.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    if (samples.size() < samples.capacity()) {
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
  }
  t.Close(t.UserData);
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
}
BENCHMARK(BM_ThreadedRoundTrip)->UseRealTime();

}  // namespace
