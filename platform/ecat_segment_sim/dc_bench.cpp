// Target: the master's static drift compensation, 15,000 frames with one ARMW
// (arg 0) or FRMW (arg 1) of the reference's system time 0x0910, through the
// step-mode driver over 16 drifting 64-bit clocks, well under 1 s. Reported
// per 15,000 frames, not asserted.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "ecat_segment_sim/sim_driver.h"

namespace {

constexpr int kFrames = 15000;
constexpr std::size_t kSlaves = 16;
constexpr uint16_t kReferenceAddress = 0x1001;

// user is the counter that SetCallback received below; the frame itself is not looked at, as the
// benchmark only needs to know how many came back.
void CountAnswer(void* user, uint8_t*, uint16_t, uint16_t) { ++*static_cast<uint32_t*>(user); }

void BM_DriftCompensation(benchmark::State& state) {
  using namespace ecatsim;
  std::vector<SlaveDescription> d(kSlaves);
  for (std::size_t k = 0; k < kSlaves; ++k) {
    d[k].cableDelayNs = 10;
    // Drift repeats over -40, -20, 0, 20 and 40 ppm. Slave 0, whose time both commands read, runs
    // at -40, so its neighbours disagree with it.
    d[k].driftPpm = static_cast<double>(k % 5) * 20.0 - 40.0;
    d[k].dcStartNs = 1000000000ull * k;
  }
  auto segment = Segment::Create(d);
  if (segment == nullptr) {
    state.SkipWithError("segment refused");
    return;
  }
  for (std::size_t k = 0; k < kSlaves; ++k) {
    const auto address = static_cast<uint16_t>(kReferenceAddress + k);
    // Station addresses are stored low byte first: slave 0 gets 0x1001 as 01 10, slave 15 gets
    // 0x1010.
    const std::array<uint8_t, 2> bytes = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)};
    segment->Write(k, kRegStationAddress, bytes);
  }
  SimDriver driver(*segment, Delivery::Deferred);
  tagEcatDriver& t = driver.Table();
  const EcatDrvChar name[] = {'x', 0};
  uint32_t answered = 0;
  if (t.Open(t.UserData, name, 0) != ECAT_S_NOERROR ||
      t.SetCallback(t.UserData, &CountAnswer, &answered) != ECAT_S_NOERROR) {
    state.SkipWithError("driver refused");
    return;
  }
  // One datagram on 0x0910, 8 bytes, padded to the Ethernet minimum.
  const bool configured = state.range(0) != 0;
  // ARMW counts positions, so 0 picks the first slave; FRMW needs the station address written
  // above.
  const uint16_t adp = configured ? kReferenceAddress : 0;
  // The length byte 20 is a 10-byte datagram header, 8 data bytes and a 2-byte working counter.
  // Bytes not listed are zero.
  std::array<uint8_t, 60> frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 1, 0x88, 0xA4, 20, 0x10,
                                   configured ? kFrmw : kArmw, 0, static_cast<uint8_t>(adp),
                                   static_cast<uint8_t>(adp >> 8), 0x10, 0x09, 8, 0};
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      benchmark::DoNotOptimize(t.SendFrame(t.UserData, frame.data(), static_cast<uint16_t>(frame.size()), 0));
      segment->Advance(20000);
      driver.DeliverPending();
    }
  }
  // One answer is due per frame over all iterations; a lost frame would make the timing
  // meaningless.
  if (answered != state.iterations() * kFrames) state.SkipWithError("frames lost");
  // The invariant rate multiplies kFrames by the iterations and divides by the time; kInvert turns
  // that into time per frame, so 15 ms per iteration gives 1 microsecond.
  state.counters["frame_ns"] =
      benchmark::Counter(static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_DriftCompensation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
