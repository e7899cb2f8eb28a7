// FoE throughput against the step-mode simulator with a 1 KiB mailbox
// (target: 0.5 to 1 MB/s at a 1 ms mailbox period, one packet of SM - 12
// bytes per one or two periods): a 64 KiB file written and one read, in
// mailbox periods; the counters give periods per packet and the rate a 1 ms
// period allows.
#include <benchmark/benchmark.h>

#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "mailbox/ecatmailbox/foe/ecatmailboxfoe.h"

namespace {

constexpr uint16_t kMailbox = 1024;
constexpr uint32_t kFile = 64 * 1024;
constexpr uint32_t kPacket = kMailbox - ECAT_FOE_OVERHEAD;

EcatMailboxBlockSet FoESet() {
  EcatMailboxBlockSet set{};
  set.blocks[ECAT_MBX_BLOCK_FOE] = EcatMailboxFoEBlockOfBuild();
  return set;
}

// One no-wait transfer; the periods it took, or 0 when it failed.
uint64_t Transfer(ecat_mailbox_test::SimBus& bus, bool write, std::vector<uint8_t>& file) {
  EcatMaster* master = bus.Master();
  const uint32_t mode = (write ? ECAT_FOE_FLAG_WRITE : ECAT_FOE_FLAG_READ) | ECAT_FOE_FLAG_NOWAIT;
  if (EcatMasterFoEOpen(master, 0, "bench.bin", 0, mode) != 0) return 0;
  std::size_t done = 0;
  for (uint64_t periods = 1; periods < 100000; ++periods) {
    uint32_t n = static_cast<uint32_t>(file.size() - done);
    uint32_t r = 0;
    if (write && done < file.size()) {
      r = EcatMasterFoEWrite(master, 0, file.data() + done, &n);
    } else if (!write) {
      r = EcatMasterFoERead(master, 0, file.data() + done, &n);
      if (r == 0 && n == 0) return EcatMasterFoEClose(master, 0) == 0 ? periods : 0;
    } else {
      r = EcatMasterFoEClose(master, 0);
      if (r == 0) return periods;
    }
    if (r == 0) {
      done += n;
    } else if (r != 9) {
      return 0;
    }
    bus.RunPeriod();
  }
  return 0;
}

void BM_FoEThroughput(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  ecat_mailbox_test::SimBus bus(1, FoESet(), ECAT_MBX_TYPE_FOE, kMailbox);
  if (!bus.Ready()) {
    state.SkipWithError("no bus");
    return;
  }
  std::vector<uint8_t> file(kFile, 0x5A);
  if (!write && Transfer(bus, true, file) == 0) {
    state.SkipWithError("no file to read");
    return;
  }
  uint64_t periods = 0;
  for (auto _ : state) {
    const uint64_t p = Transfer(bus, write, file);
    if (p == 0) {
      state.SkipWithError("transfer failed");
      return;
    }
    periods = p;
    benchmark::DoNotOptimize(file.data());
  }
  const double packets = static_cast<double>(kFile / kPacket + 1);
  state.counters["periods_per_packet"] = static_cast<double>(periods) / packets;
  state.counters["MB_per_s_at_1ms"] = static_cast<double>(kFile) / static_cast<double>(periods) / 1000.0;
}
BENCHMARK(BM_FoEThroughput)->Arg(1)->Arg(0)->ArgName("write")->Unit(benchmark::kMillisecond);

}  // namespace
