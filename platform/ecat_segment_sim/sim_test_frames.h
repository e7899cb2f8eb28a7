// Frames for the driver-level tests: a list of datagrams in, bytes out, and
// the fields of an answer read back.
#ifndef ECAT_SEGMENT_SIM_SIM_TEST_FRAMES_H
#define ECAT_SEGMENT_SIM_SIM_TEST_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ecat_segment_sim/segment.h"

namespace ecatsim::test {

using Bytes = std::vector<uint8_t>;

struct Dg {
  uint8_t command;
  uint16_t adp;
  uint16_t ado;  // with adp the logical address for LRD/LWR/LRW
  Bytes data;
};

inline Bytes MakeFrame(const std::vector<Dg>& datagrams, uint8_t firstIndex = 0) {
  Bytes f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x88, 0xA4, 0, 0};
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const Dg& d = datagrams[i];
    const auto len = static_cast<uint16_t>(d.data.size() | (i + 1 < datagrams.size() ? 0x8000u : 0u));
    const uint8_t h[10] = {d.command, static_cast<uint8_t>(firstIndex + i), static_cast<uint8_t>(d.adp),
                           static_cast<uint8_t>(d.adp >> 8), static_cast<uint8_t>(d.ado),
                           static_cast<uint8_t>(d.ado >> 8), static_cast<uint8_t>(len),
                           static_cast<uint8_t>(len >> 8), 0, 0};
    f.insert(f.end(), h, h + 10);
    f.insert(f.end(), d.data.begin(), d.data.end());
    f.push_back(0);
    f.push_back(0);
  }
  const auto header = static_cast<uint16_t>((f.size() - 16) | 0x1000u);
  f[14] = static_cast<uint8_t>(header);
  f[15] = static_cast<uint8_t>(header >> 8);
  if (f.size() < 60) f.resize(60, 0);  // Ethernet minimum without FCS
  return f;
}

// Offset of datagram n in a well-formed frame.
inline std::size_t DatagramAt(const Bytes& f, std::size_t n) {
  std::size_t off = 16;
  for (std::size_t i = 0; i < n; ++i) off += 12 + ((f[off + 6] | (f[off + 7] << 8)) & 0x7FF);
  return off;
}
inline uint16_t DataLength(const Bytes& f, std::size_t n) {
  const std::size_t off = DatagramAt(f, n);
  return static_cast<uint16_t>((f[off + 6] | (f[off + 7] << 8)) & 0x7FF);
}
inline uint16_t WkcOf(const Bytes& f, std::size_t n = 0) {
  const std::size_t at = DatagramAt(f, n) + 10 + DataLength(f, n);
  return static_cast<uint16_t>(f[at] | (f[at + 1] << 8));
}

}  // namespace ecatsim::test

#endif
