// Test helper: one datagram through a segment, as a master would send it.
#ifndef ECAT_SEGMENT_SIM_TEST_EXCHANGE_H
#define ECAT_SEGMENT_SIM_TEST_EXCHANGE_H

#include <cstdint>
#include <vector>

#include "ecat_segment_sim/segment.h"

namespace ecatsim::test {

// Wraps one datagram in an Ethernet frame, has the segment process that buffer in place, then
// reads the data and working counter back out of it.
struct Answer {
  bool processed = false;
  std::vector<uint8_t> data;
  uint16_t wkc = 0;
};

// address: ADP | ADO << 16, or the logical address.
inline Answer Exchange(Segment& segment, uint8_t command, uint32_t address, std::vector<uint8_t> data) {
  const std::size_t n = data.size();
  std::vector<uint8_t> f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1, 0x88, 0xA4};
  // Length covers the 10-byte datagram header, the data and the 2-byte working counter; 0x1000
  // sets type 1. Two data bytes give 0x100E, stored as 0E 10.
  const uint16_t header = static_cast<uint16_t>((10 + n + 2) | 0x1000u);
  f.push_back(static_cast<uint8_t>(header));
  f.push_back(static_cast<uint8_t>(header >> 8));
  const uint8_t h[10] = {command, 0x80,
                         static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24),
                         static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0};
  f.insert(f.end(), h, h + 10);
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(0);
  f.push_back(0);
  Answer a;
  a.processed = segment.Process(f) == FrameOutcome::Processed;
  // Data starts after 14 Ethernet, 2 EtherCAT and 10 datagram header bytes. It is copied whatever
  // the outcome, so check processed too.
  a.data.assign(f.begin() + 26, f.begin() + 26 + static_cast<long>(n));
  a.wkc = static_cast<uint16_t>(f[26 + n] | (f[27 + n] << 8));
  return a;
}

// Physical(0x1001, 0x0130) gives 0x01301001, which Exchange writes as 01 10 30 01.
inline uint32_t Physical(uint16_t adp, uint16_t ado) { return adp | (static_cast<uint32_t>(ado) << 16); }

}  // namespace ecatsim::test

#endif
