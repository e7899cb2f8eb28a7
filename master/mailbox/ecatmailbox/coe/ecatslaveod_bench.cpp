// Reported, never asserted. One complete-access value read and written
// (CAGetValue, CASetValue) per entry, by bit length and offset: target under
// 50 ns. And preparing a 32-entry object against the step-mode simulator's
// CoE server, in busy mailbox periods: one list, one description, one
// upload and 32 entry descriptions, target about two periods each.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "mailbox/ecatmailbox/coe/ecatslaveod_slave.h"

namespace {

using ecat_coe_sim::ClientBus;
using ecat_coe_sim::CycleUntil;

void BM_CAGetValue(benchmark::State& state) {
  const auto bits = static_cast<uint32_t>(state.range(0));
  const auto offset = static_cast<uint32_t>(state.range(1));
  uint8_t buffer[16] = {0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5};
  uint8_t value[8] = {};
  for (auto _ : state) {
    CAGetValue(buffer, value, bits, offset);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_CAGetValue)->Args({1, 3})->Args({16, 0})->Args({12, 4})->Args({32, 5})->Args({64, 7});

void BM_CASetValue(benchmark::State& state) {
  const auto bits = static_cast<uint32_t>(state.range(0));
  const auto offset = static_cast<uint32_t>(state.range(1));
  uint8_t buffer[16] = {};
  const uint8_t value[8] = {0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
  for (auto _ : state) {
    CASetValue(buffer, value, bits, offset);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_CASetValue)->Args({1, 3})->Args({16, 0})->Args({12, 4})->Args({32, 5})->Args({64, 7});

std::string ThirtyTwoEntries() {
  std::string d = "object 0x4000 record\n";
  for (int sub = 1; sub <= 32; ++sub) d += "entry " + std::to_string(sub) + " UINT 16 rw 0\n";
  return d;
}

void BM_PrepareThirtyTwoEntriesInMailboxPeriods(benchmark::State& state) {
  // One list, one description, subindex 0, 32 entry descriptions.
  constexpr double kRequests = 35;
  double periods = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ClientBus bus(0, false, ThirtyTwoEntries());
    EcatSlaveOD* od = nullptr;
    if (!bus.Up() || EcatMasterSlaveODCreate(bus.Master(), 0, 1, &od) != 0) {
      state.SkipWithError("slave not in Pre-Operational");
      return;
    }
    bus.MailboxFrames();
    state.ResumeTiming();
    std::atomic<bool> done{false};
    uint32_t code = 0;
    uint8_t count = 0;
    std::thread client([&] {
      code = EcatMasterSlaveODPrepareObjectForCA(bus.Master(), od, 0x4000, &count);
      done.store(true);
    });
    const bool finished = CycleUntil(bus, [&] { return done.load(); }, 20000);
    client.join();
    state.PauseTiming();
    if (!finished || code != 0 || count != 32) {
      state.SkipWithError("object not prepared");
      return;
    }
    periods = static_cast<double>(bus.MailboxFrames());
    EcatMasterSlaveODDestroy(bus.Master(), od);
    state.ResumeTiming();
  }
  state.counters["periods"] = periods;
  state.counters["periods_per_request"] = periods / kRequests;
}
BENCHMARK(BM_PrepareThirtyTwoEntriesInMailboxPeriods)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
