// A frame of datagrams for the controller tests, read back by datagram index.
#ifndef ECAT_SEGMENT_SIM_ESC_TEST_FRAME_H
#define ECAT_SEGMENT_SIM_ESC_TEST_FRAME_H

#include <cstdint>
#include <span>
#include <vector>

#include "ecat_segment_sim/segment.h"

namespace ecatsim::esctest {

using Bytes = std::vector<uint8_t>;

// Builds an EtherCAT frame in one buffer and notes in offsets_ where each datagram header starts.
// The getters find a datagram by its order of adding and read the buffer's present bytes, so after
// processing they show the answer. The index is not checked.
class TestFrame {
 public:
  // Broadcast destination, zero source, EtherType 0x88A4 high byte first, then the EtherCAT header
  // low byte first: length 0, type 1 in the top four bits.
  TestFrame() : bytes_{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x88, 0xA4, 0, 0x10} {}

  // Appends a datagram addressed by ADP/ADO and chains it to the one before.
  TestFrame& Add(uint8_t command, uint16_t adp, uint16_t ado, const Bytes& data) {
    // Bit 15 of the earlier datagram's length word says another follows.
    if (!offsets_.empty()) bytes_[offsets_.back() + 7] |= 0x80;
    offsets_.push_back(bytes_.size());
    const auto length = static_cast<uint16_t>(data.size());
    // The index byte counts from 1, since the offset was pushed just before.
    const uint8_t header[10] = {command, static_cast<uint8_t>(offsets_.size()), Lo(adp), Hi(adp), Lo(ado), Hi(ado),
                                Lo(length), Hi(length), 0, 0};
    bytes_.insert(bytes_.end(), header, header + 10);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    bytes_.insert(bytes_.end(), {0, 0});
    // Counts everything after the 16 header bytes: one datagram with one data byte gives 10 + 1 +
    // 2 = 13, so 0x100D.
    const auto ecat = static_cast<uint16_t>((bytes_.size() - 16) | 0x1000);
    bytes_[14] = Lo(ecat);
    bytes_[15] = Hi(ecat);
    return *this;
  }

  // Add may move the buffer, so take a new span after it.
  std::span<uint8_t> Span() { return bytes_; }
  const Bytes& All() const { return bytes_; }
  Bytes Data(std::size_t i) const {
    const std::size_t at = offsets_[i] + 10;
    return Bytes(bytes_.begin() + static_cast<long>(at), bytes_.begin() + static_cast<long>(at + Length(i)));
  }
  uint64_t Value(std::size_t i) const {
    uint64_t v = 0;
    const Bytes d = Data(i);
    for (std::size_t b = 0; b < d.size() && b < 8; ++b) v |= static_cast<uint64_t>(d[b]) << (8 * b);
    return v;
  }
  uint16_t Wkc(std::size_t i) const { return Word(offsets_[i] + 10 + Length(i)); }
  uint16_t LengthWord(std::size_t i) const { return Word(offsets_[i] + 6); }

 private:
  static uint8_t Lo(uint16_t v) { return static_cast<uint8_t>(v); }
  static uint8_t Hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
  uint16_t Word(std::size_t at) const { return static_cast<uint16_t>(bytes_[at] | (bytes_[at + 1] << 8)); }
  // Drops the flags above the 11 length bits, such as the circulating bit a controller may set.
  std::size_t Length(std::size_t i) const { return LengthWord(i) & 0x07FFu; }

  Bytes bytes_;
  std::vector<std::size_t> offsets_;
};

// Little-endian bytes of a value.
inline Bytes Le(uint64_t value, std::size_t bytes) {
  // At most 8 bytes, as a shift by 64 or more is undefined.
  Bytes b(bytes);
  for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return b;
}

}  // namespace ecatsim::esctest

#endif
