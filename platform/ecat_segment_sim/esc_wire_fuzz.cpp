// Frames of arbitrary bytes through a ring of controllers with clocks and a
// branch (slave 2 on slave 1's port 3, slave 3 on its port 1), sent
// on either channel, with a cable broken or a slave unpowered as the first
// input byte chooses.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ecat_segment_sim/segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ecatsim;
  if (size == 0) return 0;
  std::array<SlaveDescription, 4> d{};
  d[0].driftPpm = 100;
  d[1].dc64 = false;
  d[1].dc32 = true;
  d[2].dc64 = false;
  d[3].ramKiB = 0;
  d[3].dcStartNs = 0xFFFFFFFFFFFF0000u;
  for (std::size_t k = 0; k < d.size(); ++k) d[k].cableDelayNs = static_cast<uint32_t>(k * 7);
  d[2].upstreamPort = 3;
  d[3].upstreamSlave = 1;
  auto segment = Segment::Create(d, TopologyDescription{.ring = true, .ringCableDelayNs = 3});
  const uint8_t control = data[0];
  if ((control & 0x02) != 0) segment->SetCable((control >> 2) % segment->CableCount(), false);
  if ((control & 0x40) != 0) segment->SetPowered((control >> 4) % d.size(), false);
  // Two passes so the second sees what the first wrote (loop control, clock
  // offsets, latches), a buffer of exactly the input's size each time.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> frame(data + 1, data + size);
    FrameRoute route;
    segment->Process(frame, control & 0x01, &route);
    segment->Advance(static_cast<uint64_t>(control) * 1000u);
  }
  return 0;
}
