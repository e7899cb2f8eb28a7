// One ADS read queued, its AMS packet built and its answer parsed (target:
// under 1 microsecond on x86-64); 256 reads in flight against the
// simulator's AMS server, counted in mailbox periods.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"
#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"

namespace {

// Times the AoE block on its own, then the whole path through the master. The first benchmark
// needs no bus: each pass queues one command, builds its packet, turns that packet into an answer
// and parses it, which completes the command so that the next pass can queue it again. The second
// queues 256 reads through the master and runs bus periods until the last has a result.
uint8_t gNetId[6] = {1, 2, 3, 4, 5, 6};

// The command points into its own object, so a Read must stay where it was constructed; a copy's
// pointers would still lead to the original.
struct Read {
  EcatAoECommand c{};
  uint8_t data[4] = {};
  uint32_t readLength = 4, amsError = 0, adsResult = 0, result = 0;
  Read() {
    c.targetNetId = gNetId;
    c.sourceNetId = gNetId;
    c.command = ECAT_AOE_CMD_READ;
    c.indexGroup = ECAT_AOE_GROUP_SDO;
    c.indexOffset = 0x10180001;
    c.readLength = &readLength;
    c.data = data;
    c.amsError = &amsError;
    c.adsResult = &adsResult;
    c.result = &result;
  }
};

void BM_AoEReadBuildAndParse(benchmark::State& state) {
  EcatMailBox mailbox{};
  EcatMailboxAoE* block = EcatMailboxAoECreate(0, 0);
  if (block == nullptr) {
    state.SkipWithError("no block");
    return;
  }
  EcatMailboxAoESetOwner(block, &mailbox);
  Read read;
  uint8_t body[122];
  uint8_t answer[ECAT_AOE_HEADER_SIZE + 12] = {};
  const uint8_t data[12] = {0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
  uint16_t length = 0;
  uint8_t flags = 0;
  for (auto _ : state) {
    EcatMailboxAoECommandAdd(block, &read.c);
    EcatMailboxAoEGetNextCommand(block, body, sizeof body, &length, &flags);
    // Reusing the request's header keeps its invoke id, by which the parser finds the pending
    // command.
    std::memcpy(answer, body, ECAT_AOE_HEADER_SIZE);
    answer[18] = 0x05;
    answer[20] = sizeof data;
    std::memcpy(answer + ECAT_AOE_HEADER_SIZE, data, sizeof data);
    benchmark::DoNotOptimize(EcatMailBoxAoEParseTelegram(block, answer, sizeof answer, 1));
  }
  EcatMailboxAoEDestroy(block);
}
BENCHMARK(BM_AoEReadBuildAndParse);

void BM_AoE256ReadsInFlight(benchmark::State& state) {
  EcatMailboxBlockSet set{};
  set.blocks[ECAT_MBX_BLOCK_AOE] = EcatMailboxAoEBlockOfBuild();
  ecat_mailbox_test::SimBus bus(1, set, ECAT_MBX_TYPE_AOE);
  if (!bus.Ready()) {
    state.SkipWithError("no bus");
    return;
  }
  EcatMailboxSetState(bus.Mailbox(0), ECAT_MBX_STATE_READY);
  std::vector<Read> reads(256);
  double periods = 0;
  for (auto _ : state) {
    for (Read& r : reads) {
      // This value marks a read as unfinished for the loop below.
      r.result = 0xEEEEEEEEu;
      r.readLength = 4;
      EcatMasterAoECommandAdd(bus.Master(), 0, &r.c);
    }
    int n = 0;
    // The limit ends the wait if an answer never comes.
    for (; n < 10000 && reads.back().result == 0xEEEEEEEEu; ++n) bus.RunPeriod();
    periods += n;
  }
  state.counters["periods"] = benchmark::Counter(periods, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AoE256ReadsInFlight)->Unit(benchmark::kMillisecond);

}  // namespace
