// Frame processing against a small line of slaves, from arbitrary bytes.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ecat_segment_sim/segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ecatsim;
  static const std::unique_ptr<Segment> segment = [] {
    std::array<SlaveDescription, 3> d{};
    d[1].ramKiB = 60;
    d[2].ramKiB = 0;
    d[0].eepromBusyPolls = 2;
    d[1].eepromRead8 = true;
    d[2].siiImage.assign(8, 0xFFFF);  // short image with a bad checksum
    auto s = Segment::Create(d);
    // FMMUs reaching the ends of the logical and physical spaces.
    const uint8_t edge[16] = {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0xF0, 0xFF, 5, 3, 1, 0, 0, 0};
    s->Write(1, kRegFmmu, edge);
    const uint8_t low[16] = {0, 0, 0, 0, 0x00, 0x08, 3, 4, 0, 0x10, 1, 3, 1, 0, 0, 0};
    s->Write(2, kRegFmmu + 16, low);
    return s;
  }();
  // A buffer of exactly the input's size so any access past the frame shows.
  std::vector<uint8_t> frame(data, data + size);
  segment->Process(frame);
  return 0;
}
