// Reported, never asserted. A 1,000-byte client download through a
// 128-byte mailbox against the step-mode simulator's CoE server, in busy
// mailbox periods (frames of the mailbox thread that carried the slave's
// mailbox) per message; target at most two per segment. And "any" over
// 1,000 active requests whose last one has finished.
#include <benchmark/benchmark.h>

#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxrequest.h"

namespace {

using ecat_coe_sim::ClientBus;
using ecat_coe_sim::CycleUntil;
using ecat_coe_sim::Fired;
using ecat_coe_sim::Pattern;

// Initiate with 112 bytes, seven segments of 119, the last of 55.
constexpr double kMessages = 9;

void BM_ThousandByteDownloadInMailboxPeriods(benchmark::State& state) {
  const ecat_coe_sim::Bytes data = Pattern(1000);
  double periods = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ClientBus bus;
    if (!bus.Up()) {
      state.SkipWithError("slave not in Pre-Operational");
      return;
    }
    bus.MailboxFrames();
    ecat_coe_test::Client client(ECAT_COE_TYPE_DOWNLOAD, 0x2100, 0, data, 0, true);
    state.ResumeTiming();
    const bool done = EcatMasterAddCoEObject(bus.Master(), &client.rec) == ECAT_S_QUEUED &&
                      CycleUntil(bus, [&] { return Fired(client.rec.event); });
    state.PauseTiming();
    if (!done || client.Result() != 0) {
      state.SkipWithError("download not done");
      return;
    }
    periods = static_cast<double>(bus.MailboxFrames());
    state.ResumeTiming();
  }
  state.counters["periods"] = periods;
  state.counters["periods_per_message"] = periods / kMessages;
}
// Wall time includes the bench's pauses between cycles; the periods are the
// figure.
BENCHMARK(BM_ThousandByteDownloadInMailboxPeriods)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WaitAnyOverThousandActiveRequests(benchmark::State& state) {
  constexpr uint32_t kActive = 1000;
  EcatMaster master{};
  master.configFlags = ECAT_MASTER_CFG_CONFIGURED;
  master.rtThread.started = 1;
  std::vector<EcatMailboxRequest*> table(kActive);
  std::vector<EcatMailboxRequest> requests(kActive);
  for (EcatMailboxRequest& r : requests) {
    r = EcatMailboxRequest{};
    r.type = ECAT_MB_REQUEST_COE;
    r.record.coe.type = ECAT_COE_TYPE_DOWNLOAD;
    r.event = EcatSyncCreateEvent();
    if (r.event == nullptr) {
      state.SkipWithError("no event");
      return;
    }
  }
  for (uint32_t i = 0; i < kActive; ++i) table[i] = &requests[i];
  master.requests = table.data();
  master.requestCount = kActive;
  EcatMailboxRequest* last = &requests[kActive - 1];
  EcatSyncSetEvent(last->event);
  for (auto _ : state) {
    EcatMailboxRequest* any = nullptr;
    uint32_t result = 0;
    benchmark::DoNotOptimize(EcatMailboxRequestWait(&master, &any, 0, &result));
    state.PauseTiming();
    if (any != last) {
      state.SkipWithError("the finished request was not found");
      break;
    }
    // Back into the list, still fired.
    last->done = 0;
    table[kActive - 1] = last;
    master.requestCount = kActive;
    state.ResumeTiming();
  }
  for (EcatMailboxRequest& r : requests) EcatSyncDestroyEvent(r.event);
}
BENCHMARK(BM_WaitAnyOverThousandActiveRequests)->Unit(benchmark::kMicrosecond);

}  // namespace
