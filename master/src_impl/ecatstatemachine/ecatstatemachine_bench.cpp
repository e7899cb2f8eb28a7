// Target on x86-64: under 20 us of master CPU time for one pass of the
// state machine's hook over 64 slaves that are all in Operational (nothing
// to do). Reported besides: the cycles from the request to Operational for
// 3 slaves whose AL requests take no time (step mode, 1 ms per cycle),
// never asserted.
#include <benchmark/benchmark.h>

#include <vector>

#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace {

using ecat_sm_test::Eni;
using ecat_sm_test::InitCmd;
using ecat_sm_test::Options;
using ecat_sm_test::PlainSlave;
using ecat_sm_test::SmBench;

std::string Line(std::size_t slaves) {
  std::vector<std::vector<InitCmd>> commands;
  for (std::size_t k = 0; k < slaves; ++k) commands.push_back(PlainSlave(static_cast<uint16_t>(0x1001 + k)));
  return Eni(commands);
}

void BM_IdleHookPass(benchmark::State& state) {
  const std::size_t slaves = static_cast<std::size_t>(state.range(0));
  SmBench bench(Options(Line(slaves), false));
  if (!bench.Ready() || bench.Master()->activeSlaveCount != slaves) {
    state.SkipWithError("master not loaded");
    return;
  }
  EcatMaster* master = bench.Master();
  EcatMasterSetRequestState(master, ECAT_STATE_OP);
  for (uint16_t i = 0; i < master->slaveCount; ++i) master->slaves[i]->alState = ECAT_STATE_OP;
  master->state = ECAT_STATE_OP;
  for (auto _ : state) benchmark::DoNotOptimize(EcatStateMachineHookAutorecovery(bench.Machine()));
}
BENCHMARK(BM_IdleHookPass)->Arg(64);

void BM_RequestToOperational(benchmark::State& state) {
  double cycles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SmBench bench(Options(Line(3)));
    if (!bench.Ready()) {
      state.SkipWithError("master not started");
      return;
    }
    EcatMaster* master = bench.Master();
    const uint32_t first = master->cycleCounter;
    state.ResumeTiming();
    EcatMasterSetRequestState(master, ECAT_STATE_OP);
    bench.PassesUntil(ECAT_STATE_OP, 20);
    state.PauseTiming();
    cycles = static_cast<double>(master->cycleCounter - first);
    state.ResumeTiming();
  }
  state.counters["cycles"] = cycles;
}
// Wall time includes the bench's pauses between cycles (it gives the worker
// thread its turn); the cycle count is the figure.
BENCHMARK(BM_RequestToOperational)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
