// Target on x86-64: one worker pass over 64 slaves in Operational with
// nothing changed (quick scan, diagnostics, AL-status pass, idle state
// machine, bus status) under 2 ms of process CPU time, the simulated segment
// and the bench's cycles included; the diagnostics query of 64 slaves under
// 20 us.
#include <benchmark/benchmark.h>

#include <vector>

#include "src_impl/ecatmaster_impl/ecatmasterdiag.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace {

using ecat_sm_test::Eni;
using ecat_sm_test::InitCmd;
using ecat_sm_test::Options;
using ecat_sm_test::PlainSlave;
using ecat_sm_test::SmBench;

constexpr std::size_t kSlaves = 64;

std::string Line(std::size_t slaves) {
  std::vector<std::vector<InitCmd>> commands;
  for (std::size_t k = 0; k < slaves; ++k) commands.push_back(PlainSlave(static_cast<uint16_t>(0x1001 + k)));
  return Eni(commands);
}

// Every slave in Operational on the bus and in the master, as requested, and
// the bus identified once.
bool Settle(SmBench& bench) {
  EcatMaster* m = bench.Master();
  if (!bench.Ready() || m->activeSlaveCount != kSlaves) return false;
  EcatMasterSetRequestState(m, ECAT_STATE_OP);
  const uint8_t op[1] = {ECAT_STATE_OP};
  for (uint16_t i = 0; i < m->slaveCount; ++i) {
    bench.Segment().Write(i, 0x0130, op);
    m->slaves[i]->alState = ECAT_STATE_OP;
  }
  m->state = ECAT_STATE_OP;
  EcatMasterSetRescanTimeout(m, 1);
  bench.Advance(2000000);
  EcatMasterRescanRequest(m);
  bench.Run([&] { return EcatMasterProcessWorkerTasks(m); });
  return m->busOnline != 0;
}

void BM_IdleWorkerPass(benchmark::State& state) {
  SmBench bench(Options(Line(kSlaves)));
  if (!Settle(bench)) {
    state.SkipWithError("bus not online");
    return;
  }
  EcatMaster* m = bench.Master();
  for (auto _ : state) {
    bench.Advance(2000000);
    benchmark::DoNotOptimize(bench.Run([&] { return EcatMasterProcessWorkerTasks(m); }));
  }
}
BENCHMARK(BM_IdleWorkerPass)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_DiagnosticsQuery(benchmark::State& state) {
  SmBench bench(Options(Line(kSlaves)));
  if (!Settle(bench)) {
    state.SkipWithError("bus not online");
    return;
  }
  std::vector<uint16_t> indexes(kSlaves);
  for (uint16_t i = 0; i < kSlaves; ++i) indexes[i] = i;
  std::vector<ECAT_SLAVE_DIAGNOSTIC_INFO> records(kSlaves);
  ECAT_MASTER_DIAGNOSTIC_INFO info;
  for (auto _ : state)
    benchmark::DoNotOptimize(EcatMasterGetDiagnostics(bench.Master(), &info, static_cast<uint16_t>(kSlaves),
                                                      indexes.data(), records.data()));
}
BENCHMARK(BM_DiagnosticsQuery);

}  // namespace
