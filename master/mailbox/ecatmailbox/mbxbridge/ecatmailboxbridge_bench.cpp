// A bridged request's round trip in mailbox periods (target: two) against
// the step-mode simulator's SDO server: an upload from outside handed to the
// slot, written, answered by the slave, read back into the slot, fetched and
// the slot freed. The counter gives the periods from the hand-over to the
// answer in the slot.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "mailbox/ecatmailbox/mbxbridge/ecatmailboxbridge.h"

namespace {

constexpr uint16_t kStation = 0x1001;
constexpr int kPeriodLimit = 100;

EcatMailboxBlockSet CoEBridgeSet() {
  EcatMailboxBlockSet set{};
  set.blocks[ECAT_MBX_BLOCK_COE] = EcatMailboxCoEBlockOfBuild();
  set.bridge = EcatMailboxBridgeOfBuild();
  return set;
}

// The upload of 0x1018:01 as the gateway hands it over: header addressed to
// the slave's own station, then the SDO request.
const std::vector<uint8_t> kTelegram{10,   0,    kStation & 0xFF, kStation >> 8, 0, ECAT_MBX_TYPE_COE,
                                     0x00, 0x20, 0x40,            0x18,          0x10, 0x01,
                                     0,    0,    0,               0};

// One round trip; the periods until the answer was in the slot, 0 when it
// failed.
int RoundTrip(ecat_mailbox_test::SimBus& bus) {
  EcatMaster* master = bus.Master();
  if (EcatMasterInitSlaveMailBoxBridgeByFixAddr(master, kStation, kTelegram.data(),
                                                static_cast<uint16_t>(kTelegram.size()), 0) != 0)
    return 0;
  for (int periods = 1; periods <= kPeriodLimit; ++periods) {
    bus.RunPolledPeriod();
    uint16_t state = 0;
    if (EcatMasterGetSlaveMailboxBridgeStateByFixAddr(master, kStation, &state) != 0) return 0;
    if (state != ECAT_MBX_BRIDGE_ANSWER) continue;
    uint8_t answer[64];
    uint16_t length = 0;
    const bool fetched =
        EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(master, kStation, sizeof answer, answer, &length) == 0 &&
        length == 16;
    benchmark::DoNotOptimize(answer);
    return fetched && EcatMasterSetSlaveMailboxBridgeStateByFixAddr(master, kStation, 0) == 0 ? periods : 0;
  }
  return 0;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  ecat_mailbox_test::SimBus bus(1, CoEBridgeSet(), ECAT_MBX_TYPE_COE);
  if (!bus.Ready()) {
    state.SkipWithError("no bus");
    return;
  }
  bus.Master()->configFlags = ECAT_MASTER_CFG_CONFIGURED;
  int periods = 0;
  for (auto _ : state) {
    periods = RoundTrip(bus);
    if (periods == 0) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  state.counters["periods_per_round_trip"] = periods;
}
BENCHMARK(BM_BridgeRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
