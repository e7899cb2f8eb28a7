// One cycle of a server state's block through its adapter: SetInputParam,
// Run and GetOutputParam, for MoveAbsolute (target: under 1 microsecond on
// x86-64) and for the accumulating read's 376-byte output, with the real
// blocks on the kernel's axis bench.
#include <benchmark/benchmark.h>

#include <cstring>

#include "axis_bench.h"
#include "motion_gateway/qel_ps_adapter.h"

namespace {

using Qel::Axo::Test::AxisBench;

void Cycle(benchmark::State& state, const QelPsFbAdapter* adapter, const unsigned char* in, std::size_t outSize) {
  AxisBench bench;
  void* handle = nullptr;
  if (bench.Start() != 0 || adapter->Create(bench.Registry(), &handle) != QEL_PS_OK) {
    state.SkipWithError("no bench or block");
    return;
  }
  unsigned char input[512];
  std::memcpy(input, in, sizeof input);
  const std::uint32_t axis = bench.Handle(0);
  std::memcpy(input, &axis, 4);
  unsigned char output[512];
  for (auto _ : state) {
    benchmark::DoNotOptimize(adapter->SetInputParam(handle, input));
    adapter->Run(handle);
    benchmark::DoNotOptimize(adapter->GetOutputParam(handle, output));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * outSize));
  adapter->Release(handle);
}

void BM_MoveAbsoluteCycle(benchmark::State& state) {
  unsigned char in[512] = {};
  in[4] = 1;
  const double values[] = {5.0, 50.0, 500.0, 5000.0};
  std::memcpy(in + 8, values, sizeof values);
  const double deceleration = 500.0;
  std::memcpy(in + 48, &deceleration, 8);
  Cycle(state, AXO_FbMoveAbsoluteAdapter(), in, 12);
}
BENCHMARK(BM_MoveAbsoluteCycle);

void BM_AccumulatingReadCycle(benchmark::State& state) {
  unsigned char in[512] = {};
  in[4] = 1;
  const std::uint32_t parameter = 14;  // the actual position
  std::memcpy(in + 8, &parameter, 4);
  Cycle(state, AXO_FbReadParameterAccumulativeAdapter(), in, 376);
}
BENCHMARK(BM_AccumulatingReadCycle);

}  // namespace
