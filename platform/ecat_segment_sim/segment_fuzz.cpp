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
    // Mailbox SMs on the first slave (served from PreOp), process-data SMs
    // with the watchdog on the second (in Op), one reaching past the memory.
    const uint8_t mailbox[16] = {0x00, 0x10, 0x80, 0, 0x06, 0, 1, 0, 0x80, 0x10, 0x80, 0, 0x02, 0, 1, 0};
    s->Write(0, kRegSyncManager, mailbox);
    s->Write(0, kRegAlStatus, std::array<uint8_t, 1>{kAlPreOp});
    const uint8_t process[24] = {0x00, 0x11, 0x10, 0, 0x44, 0, 1, 0, 0x80, 0x11, 0x10, 0, 0x00, 0, 1, 0,
                                 0xF0, 0xFF, 0x20, 0, 0x02, 0, 1, 0};
    s->Write(1, kRegSyncManager + 16, process);
    s->Write(1, kRegAlStatus, std::array<uint8_t, 1>{kAlOp});
    return s;
  }();
  // A buffer of exactly the input's size so any access past the frame shows.
  std::vector<uint8_t> frame(data, data + size);
  segment->Process(frame);
  return 0;
}
