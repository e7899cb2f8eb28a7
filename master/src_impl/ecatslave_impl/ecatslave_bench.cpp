// Targets: EcatSlaveSetState with no change (the worker's common case) under
// 50 ns; the post-initialisation of a slave with 64 PDO entries reported.
#include <benchmark/benchmark.h>

#include <string>

#include "src_impl/ecatslave_impl/ecatslave_fixture.h"

namespace {

void BM_SetStateUnchanged(benchmark::State& state) {
  ecat_slave_test::SlaveBench bench;
  EcatSlave* slave = bench.NewSlave(1001, "S", true);
  if (slave == nullptr) {
    state.SkipWithError("no slave");
    return;
  }
  // The first call makes the real change from Init, so each timed call below asks for the state
  // the slave already has.
  EcatSlaveSetState(slave, ECAT_STATE_OP);
  // Room for 1048576 entries up front, with the list emptied once it passes 524288, keeps its
  // growth from reallocating inside the timed loop.
  slave->mailbox->calls.reserve(1 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EcatSlaveSetState(slave, ECAT_STATE_OP));
    if (slave->mailbox->calls.size() > (1u << 19)) slave->mailbox->calls.clear();
  }
}
BENCHMARK(BM_SetStateUnchanged);

void BM_SetStateUnchangedWithoutMailbox(benchmark::State& state) {
  ecat_slave_test::SlaveBench bench;
  EcatSlave* slave = bench.NewSlave(1001, "S");
  if (slave == nullptr) {
    state.SkipWithError("no slave");
    return;
  }
  EcatSlaveSetState(slave, ECAT_STATE_OP);
  for (auto _ : state) benchmark::DoNotOptimize(EcatSlaveSetState(slave, ECAT_STATE_OP));
}
BENCHMARK(BM_SetStateUnchangedWithoutMailbox);

void BM_PostInit64Entries(benchmark::State& state) {
  std::string entries;
  // 64 entries of 16 bits need 64 * 16 = 1024 bits, the length given to the region below; an entry
  // outside its region would end the post-initialisation with 0x8006.
  for (int i = 0; i < 64; ++i) entries += ecat_slave_test::Entry(("E" + std::to_string(i)).c_str(), 0x6000 + i, 16);
  const std::string slave = ecat_slave_test::MappedSlave(ecat_slave_test::Regions(0, 16, 0, 64 * 16), "", entries);
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs a newly loaded bus, because a second post-initialisation would reuse the
    // existing variables instead of creating them. Loading and deleting stay outside the timed
    // part.
    auto* bus = new ecat_slave_test::LoadedBus(slave, "");
    if (bus->bench.Master()->slaveCount != 1) {
      delete bus;
      state.SkipWithError("no slave loaded");
      return;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(EcatSlavePostInit(bus->Slave(0)));
    state.PauseTiming();
    delete bus;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PostInit64Entries)->Unit(benchmark::kMicrosecond);

}  // namespace
