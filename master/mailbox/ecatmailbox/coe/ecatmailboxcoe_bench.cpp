// Reported, never asserted: a PS transition with 20 expedited CoE init
// commands against the step-mode simulator's CoE server, in busy mailbox
// periods (frames of the mailbox thread that carried the slave's mailbox)
// per command; target two (the write, then the read of the answer).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"

namespace {

using ecat_coe_sim::Coe;
using ecat_coe_sim::CoeBus;
using ecat_coe_sim::Le;

constexpr uint8_t kCommands = 20;

void BM_PsWithTwentyInitCommands(benchmark::State& state) {
  std::vector<Coe> commands;
  std::string dictionary = "object 0x2300 array\n";
  for (uint8_t i = 1; i <= kCommands; ++i) {
    commands.push_back({"PS", 0x2300, i, Le(i, 4)});
    dictionary += "entry " + std::to_string(i) + " UDINT 32 rw 0\n";
  }
  double periods = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CoeBus bus({commands, dictionary});
    if (!bus.Ready() || bus.Drive(ECAT_STATE_PREOP) < 0) {
      state.SkipWithError("slave not in Pre-Operational");
      return;
    }
    bus.MailboxFrames();
    state.ResumeTiming();
    const int passes = bus.Drive(ECAT_STATE_SAFEOP);
    state.PauseTiming();
    if (passes < 0) {
      state.SkipWithError("Safe-Operational not reached");
      return;
    }
    periods = static_cast<double>(bus.MailboxFrames());
    state.ResumeTiming();
  }
  state.counters["periods"] = periods;
  state.counters["periods_per_command"] = periods / kCommands;
}
// Wall time includes the bench's pauses between cycles; the periods are the
// figure.
BENCHMARK(BM_PsWithTwentyInitCommands)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
