// Target (x86-64): the tree and the delays of 256 slaves under 1 ms.
#include <benchmark/benchmark.h>

#include <vector>

#include "src_impl/ecatdcsync/ecatdcdelay.h"

namespace {

// 256 slaves: a line whose every fourth slave carries a branch of two on
// port 3; receive times as a bus with 300 ns per hop would latch them.
std::vector<EcatDCPortRecord> Bus() {
  constexpr uint16_t kPorts01 = 0x0030u;
  constexpr uint16_t kPorts013 = 0x00B0u;
  constexpr uint16_t kPort0 = 0x0010u;
  std::vector<EcatDCPortRecord> ports;
  uint32_t t = 1000;
  while (ports.size() < 256) {
    const bool branch = ports.size() % 4 == 0 && ports.size() + 3 <= 256;
    if (branch) {
      ports.push_back({{t, t + 90000, 0, t + 1500}, kPorts013});
      ports.push_back({{t + 300, t + 900, 0, 0}, kPorts01});
      ports.push_back({{t + 600, 0, 0, 0}, kPort0});
    } else {
      ports.push_back({{t, t + 90000, 0, 0}, ports.size() == 255 ? kPort0 : kPorts01});
    }
    t += 300;
  }
  return ports;
}

void BM_DcTreeAndDelays256(benchmark::State& state) {
  const std::vector<EcatDCPortRecord> ports = Bus();
  std::vector<EcatDCTopologyNode> nodes(ports.size());
  if (EcatDCSyncCalcPropDelays(256, ports.data(), 0, 0, 0, nodes.data(), nullptr) != 0) {
    state.SkipWithError("the bus gives no tree");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(EcatDCSyncCalcPropDelays(256, ports.data(), 0, 0, 0, nodes.data(), nullptr));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DcTreeAndDelays256);

}  // namespace
