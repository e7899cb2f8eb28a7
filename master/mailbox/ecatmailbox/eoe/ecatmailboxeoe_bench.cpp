// Target: a 1,500-byte frame cut into its 16 fragments through a 128-byte
// mailbox and reassembled by another block in under 2 microseconds. Also
// reported, in mailbox periods of the step-mode simulator: a ping's round
// trip from the host to a slave's IP host and back (a few tens of periods
// with a 128-byte mailbox), and the bytes carried per period in each
// direction (expected (space - 4) rounded down to 32, 96 here).
#include <benchmark/benchmark.h>

#include <array>

#include "mailbox/ecatmailbox/eoe/ecateoe_simline.h"
#include "mailbox/ecatmailbox/eoe/ecateoe_testbus.h"

namespace {

using namespace ecat_eoe_test;

void BM_EoEFragmentAndReassemble(benchmark::State& state) {
  Bus bus(3);
  if (bus.slaves.size() != 3) {
    state.SkipWithError("no bus");
    return;
  }
  const Bytes target = Mac(0x44);
  EcatEoEAddMacAddress(bus.Block(2), target.data(), 1);
  const Bytes frame = Frame(target, Mac(0x55), 1500);
  uint8_t message[kMailbox] = {};
  uint8_t* body = message + ECAT_MBX_HEADER_SIZE;
  message[5] = ECAT_MBX_TYPE_EOE;
  EcatMailboxEoE* from = bus.Block(0);
  EcatMailboxEoE* to = bus.Block(1);
  for (auto _ : state) {
    EcatEoeAddEthernetFrame(from, 0, 1500, frame.data(), 0);
    for (int i = 0; i < 16; ++i) {
      uint16_t length = 0;
      uint8_t flags = 0;
      EcatMailboxEoEGetNextCommand(from, body, kSpace, &length, &flags);
      message[0] = static_cast<uint8_t>(length);
      const auto total = static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + length);
      EcatMailBoxEoEParseTelegram(from, message, total, ECAT_MBX_PARSE_WRITE);
      benchmark::DoNotOptimize(EcatMailBoxEoEParseTelegram(to, message, total, ECAT_MBX_PARSE_READ));
    }
    // The switched copy leaves slave 2's ring again (one index step).
    EcatEoERemoveEthernetFrame(bus.Block(2));
  }
}
BENCHMARK(BM_EoEFragmentAndReassemble);

constexpr std::array<uint8_t, 4> kHostIp = {192, 168, 10, 1}, kSlaveIp = {192, 168, 10, 2};

uint16_t Checksum(const uint8_t* p, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request of payload bytes from the host to the slave's IP host.
Bytes EchoRequest(const Bytes& to, std::size_t payload) {
  const std::size_t total = 20 + 8 + payload;
  Bytes f(14 + total, 0);
  std::copy(to.begin(), to.end(), f.begin());
  std::copy(kTapMac.begin(), kTapMac.end(), f.begin() + 6);
  f[12] = 0x08;
  uint8_t* ip = f.data() + 14;
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[8] = 64;
  ip[9] = 1;  // ICMP
  std::copy(kHostIp.begin(), kHostIp.end(), ip + 12);
  std::copy(kSlaveIp.begin(), kSlaveIp.end(), ip + 16);
  const uint16_t ipSum = Checksum(ip, 20);
  ip[10] = static_cast<uint8_t>(ipSum >> 8);
  ip[11] = static_cast<uint8_t>(ipSum);
  uint8_t* icmp = ip + 20;
  icmp[0] = 8;  // echo request
  for (std::size_t i = 0; i < payload; ++i) icmp[8 + i] = static_cast<uint8_t>(i);
  const uint16_t icmpSum = Checksum(icmp, 8 + payload);
  icmp[2] = static_cast<uint8_t>(icmpSum >> 8);
  icmp[3] = static_cast<uint8_t>(icmpSum);
  return f;
}

// Argument: the echo payload (56 as ping sends it, 1,400 in 16 fragments).
void BM_EoEPingRoundTrip(benchmark::State& state) {
  Line line(1, false, false);
  if (!line.bus.Ready() || !QueueIpInit(line, 0, SetIpParameters(kSlaveIp, {255, 255, 255, 0})) ||
      line.RunUntilReady(0, 10) == 10) {
    state.SkipWithError("no bus");
    return;
  }
  line.Run(4);
  const Bytes mac(line.Server(0)->Settings().mac.begin(), line.Server(0)->Settings().mac.end());
  const Bytes request = EchoRequest(mac, static_cast<std::size_t>(state.range(0)));
  double periods = 0;
  for (auto _ : state) {
    line.tap->Inject(request);
    int n = 0;
    for (; n < 1000 && line.tap->TakeWritten().empty(); ++n) line.Run(1);
    if (n == 1000) state.SkipWithError("no answer");
    periods += n;
  }
  state.counters["periods"] = benchmark::Counter(periods, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EoEPingRoundTrip)->Arg(56)->Arg(1400)->Unit(benchmark::kMicrosecond);

// Argument: 0 host to slave (the master's ring kept filled), 1 slave to
// host (the simulated slave's queue kept filled). Bytes of the 1,500-byte
// frames that arrived whole, per period.
void BM_EoEThroughput(benchmark::State& state) {
  Line line(1);
  if (!line.bus.Ready()) {
    state.SkipWithError("no bus");
    return;
  }
  const bool toHost = state.range(0) != 0;
  const Bytes tapMac(kTapMac.begin(), kTapMac.end());
  const Bytes down = Frame(Mac(0x61), tapMac, 1500, 3), up = Frame(tapMac, Mac(0x62), 1500, 4);
  constexpr int kPeriods = 200;
  double bytes = 0;
  for (auto _ : state) {
    std::size_t arrived = 0;
    for (int p = 0; p < kPeriods; ++p) {
      // Never empty: a full ring or queue refuses the surplus.
      if (toHost) {
        for (int k = 0; k < 4 && line.Server(0)->SendFrame(up); ++k) {
        }
      } else {
        line.tap->Inject(down);
      }
      line.Run(1);
      arrived += toHost ? line.tap->TakeWritten().size() : line.heard[0].size();
      line.heard[0].clear();
    }
    bytes += static_cast<double>(arrived) * 1500.0 / kPeriods;
  }
  state.counters["bytes_per_period"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EoEThroughput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
