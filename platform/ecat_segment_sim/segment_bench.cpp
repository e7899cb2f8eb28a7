// One full-size LRW through 64 slaves with an input and an output FMMU each.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "ecat_segment_sim/segment.h"

namespace {

// Sends the same frame buffer through again and again without resetting it, so each answer is the
// next request and the working counter keeps growing.
void BM_LrwThrough64Slaves(benchmark::State& state) {
  using namespace ecatsim;
  std::vector<SlaveDescription> d(64);
  auto segment = Segment::Create(d);
  constexpr uint16_t kData = 1514 - 16 - 12;
  // 1486 data bytes over 64 slaves give 23 each. Half rounds down to 11, so 22 bytes per slave are
  // mapped and one is left idle.
  constexpr uint16_t kPerSlave = kData / 64;  // half inputs, half outputs
  for (std::size_t k = 0; k < 64; ++k) {
    const uint32_t logical = static_cast<uint32_t>(k * kPerSlave);
    const uint16_t half = kPerSlave / 2;
    // Inputs come from physical 0x1100 (type 1), outputs go to 0x1000 (type 2). The largest start,
    // 63 * 23 = 1449, fits the two address bytes filled in.
    const std::array<uint8_t, 16> in = {static_cast<uint8_t>(logical), static_cast<uint8_t>(logical >> 8), 0, 0,
                                        static_cast<uint8_t>(half), 0, 0, 7, 0x00, 0x11, 0, 1, 1, 0, 0, 0};
    const uint32_t out = logical + half;
    const std::array<uint8_t, 16> outputs = {static_cast<uint8_t>(out), static_cast<uint8_t>(out >> 8), 0, 0,
                                             static_cast<uint8_t>(half), 0, 0, 7, 0x00, 0x10, 0, 2, 1, 0, 0, 0};
    segment->Write(k, kRegFmmu, in);
    segment->Write(k, kRegFmmu + 16, outputs);
    if (state.range(0) != 0) {
      // Both FMMUs through process-data sync managers of a slave in Op.
      const std::array<uint8_t, 16> sms = {0x00, 0x10, static_cast<uint8_t>(half), 0, 0x44, 0, 1, 0,
                                           0x00, 0x11, static_cast<uint8_t>(half), 0, 0x00, 0, 1, 0};
      // An offset of 16 skips two eight-byte entries, so these are sync managers 2 and 3.
      segment->Write(k, kRegSyncManager + 16, sms);
      segment->Write(k, kRegAlStatus, std::array<uint8_t, 1>{kAlOp});
    }
  }
  std::vector<uint8_t> frame(1514, 0);
  frame[12] = 0x88;
  frame[13] = 0xA4;
  // 1498 bytes follow: 10 of header, 1486 of data and 2 of working counter.
  const uint16_t header = (1514 - 16) | 0x1000;
  frame[14] = static_cast<uint8_t>(header);
  frame[15] = static_cast<uint8_t>(header >> 8);
  frame[16] = kLrw;
  frame[22] = static_cast<uint8_t>(kData);
  frame[23] = static_cast<uint8_t>(kData >> 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(segment->Process(frame));
  }
}
BENCHMARK(BM_LrwThrough64Slaves)->Arg(0)->Arg(1);

}  // namespace
