// Targets (x86-64): the fill and the parse of the DC update command under
// 200 ns each; the DC time query.
#include <benchmark/benchmark.h>

#include "src_impl/ecatdcsync/ecatdcsync_testmaster.h"

namespace {

using ecat_dc_test::DcMaster;
using ecat_dc_test::kMs;

// A synchronised block with T = 1 ms; update command 8 (MASTER) or 13.
struct Bench {
  explicit Bench(uint8_t update) {
    m.Slave(1001, true, true);
    ready = m.Frame({{update, 0x0910}}) != nullptr && EcatDCSyncHookPostInit(m.dc()) == 0;
    if (!ready) return;
    m.master()->cycleTimeNs = kMs;
    const uint8_t mode = m.dc()->mode;
    m.dc()->mode = ECAT_DC_MODE_MASTER;  // no broker client here
    ready = EcatDCSyncHookMasterStart(m.dc()) == 0;
    m.dc()->mode = mode;
    EcatDCSyncRestartTracking(m.dc(), 4000 * kMs);
    m.dc()->updateCmd->dataPosition = frame + 10;
  }
  DcMaster m;
  uint8_t frame[18] = {};
  bool ready = false;
};

void BM_DcFill(benchmark::State& state) {
  Bench b(static_cast<uint8_t>(state.range(0)));
  if (!b.ready) {
    state.SkipWithError("block not set up");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(EcatDCSyncHookFillCmd(b.m.dc(), b.m.dc()->updateCmd));
}
BENCHMARK(BM_DcFill)->Arg(8)->Arg(13);

void BM_DcParse(benchmark::State& state) {
  Bench b(13);
  if (!b.ready) {
    state.SkipWithError("block not set up");
    return;
  }
  uint64_t time = 4000 * kMs;
  for (auto _ : state) {
    time += kMs + 17;
    benchmark::DoNotOptimize(b.m.Answer(time));
  }
}
BENCHMARK(BM_DcParse);

void BM_DcGetTime(benchmark::State& state) {
  Bench b(13);
  if (!b.ready) {
    state.SkipWithError("block not set up");
    return;
  }
  uint64_t time = 0;
  for (auto _ : state) benchmark::DoNotOptimize(EcatDCSyncGetDCTime(b.m.dc(), &time));
}
BENCHMARK(BM_DcGetTime);

}  // namespace
