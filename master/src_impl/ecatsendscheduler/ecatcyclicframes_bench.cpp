// Targets on x86-64: one cycle of prepared frames, three frames of ten
// datagrams (two of inputs, one of outputs sent after the post-read step),
// answered inside the send, to the end of the post-write step: under 10 µs.
// Reported besides: a cycle of a line of 3, 16 and 64 slaves (an LRW and a
// status read each), per slave, answered by the simulated segment (whose
// work grows with slaves times datagrams) and by a driver that echoes each
// frame at once (the master's own work).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "src_impl/ecatsendscheduler/ecatcyclic_testbench.h"

namespace {

using ecat_test::BenchOptions;
using ecat_test::CyclicBench;

// Ten 136-byte datagrams fill a frame: frames never share a prepared frame.
std::string TenByThree() {
  std::string frames;
  for (int f = 0; f < 3; ++f) {
    frames += "<Frame>";
    for (int d = 0; d < 10; ++d) {
      const int at = (f * 10 + d) * 136;
      const bool output = f == 2;
      frames += std::string("<Cmd><State>OP</State><Cmd>") + (output ? "11" : "10") + "</Cmd><Addr>" +
                std::to_string(0x100000 + at) + "</Addr><DataLength>136</DataLength>" +
                (output ? "<OutputOffs>" : "<InputOffs>") + std::to_string(at) + (output ? "</OutputOffs>" : "</InputOffs>") +
                "</Cmd>";
    }
    frames += "</Frame>\n";
  }
  return R"(<?xml version="1.0"?><EtherCATConfig><Config>
<Master><Info><Name>bench</Name></Info><SeparateIOUpdate>1</SeparateIOUpdate></Master>
<Cyclic>)" + frames +
         R"(</Cyclic><ProcessImage><Inputs><ByteSize>4096</ByteSize></Inputs><Outputs><ByteSize>4096</ByteSize></Outputs>
</ProcessImage></Config></EtherCATConfig>)";
}

BenchOptions Quiet(std::string eni, std::size_t slaves) {
  BenchOptions options;
  options.eni = std::move(eni);
  options.slaves = slaves;
  options.record = false;
  options.testTables = false;
  return options;
}

void BM_PreparedCycleThreeFramesOfTen(benchmark::State& state) {
  CyclicBench bench(Quiet(TenByThree(), 3));
  if (!bench.Ready() || bench.Prepare() != ECAT_S_NOERROR || bench.Scheduler()->preparedCount != 3) {
    state.SkipWithError("no prepared frames");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bench.Cycle());
}
BENCHMARK(BM_PreparedCycleThreeFramesOfTen);

void BM_PreparedCyclePerSlave(benchmark::State& state) {
  const auto slaves = static_cast<std::size_t>(state.range(0));
  CyclicBench bench(Quiet(ecat_test::LineEni(slaves), slaves));
  if (!bench.Ready() || bench.Prepare() != ECAT_S_NOERROR) {
    state.SkipWithError("no prepared frames");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bench.Cycle());
  state.counters["per_slave"] =
      benchmark::Counter(static_cast<double>(slaves), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_PreparedCyclePerSlave)->Arg(3)->Arg(16)->Arg(64);

// Answers each frame inside its send with its own bytes.
uint32_t Echo(void* scheduler, uint8_t* frame, uint16_t length, uint16_t channel) {
  static uint8_t answer[ECAT_SCHEDULER_MAX_FRAME_SIZE];
  memcpy(answer, frame, length);
  EcatSendSchedulerDrvRecvCallback(scheduler, answer, length, channel);
  return ECAT_S_NOERROR;
}

void BM_PreparedCycleMasterOnlyPerSlave(benchmark::State& state) {
  const auto slaves = static_cast<std::size_t>(state.range(0));
  CyclicBench bench(Quiet(ecat_test::LineEni(slaves, false), slaves));
  if (!bench.Ready() || bench.Prepare() != ECAT_S_NOERROR) {
    state.SkipWithError("no prepared frames");
    return;
  }
  tagEcatDriver echo = *bench.Master()->driver;
  echo.SendFrame = Echo;
  echo.UserData = bench.Scheduler();
  __atomic_store_n(&bench.Master()->driver, &echo, __ATOMIC_RELEASE);
  for (auto _ : state) benchmark::DoNotOptimize(bench.Cycle());
  state.counters["per_slave"] =
      benchmark::Counter(static_cast<double>(slaves), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
  __atomic_store_n(&bench.Master()->driver, &bench.Driver().Table(), __ATOMIC_RELEASE);
}
BENCHMARK(BM_PreparedCycleMasterOnlyPerSlave)->Arg(3)->Arg(16)->Arg(64);

}  // namespace
