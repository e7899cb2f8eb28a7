// Test helpers for the sync-manager and mailbox tests: one frame of
// datagrams through a segment, and a slave whose SII declares a mailbox.
#ifndef ECAT_SEGMENT_SIM_SM_TEST_SUPPORT_H
#define ECAT_SEGMENT_SIM_SM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ecat_segment_sim/segment.h"

namespace ecatsim::smtest {

using Bytes = std::vector<uint8_t>;

struct Request {
  uint8_t command;
  uint32_t address;  // ADP | ADO << 16, or logical
  Bytes data;
};

struct Reply {
  Bytes data;
  uint16_t wkc;
};

inline uint32_t At(uint16_t station, uint16_t ado) { return station | (static_cast<uint32_t>(ado) << 16); }

// One frame of the requests; offsets receives where each datagram starts.
inline Bytes Frame(const std::vector<Request>& requests, std::vector<std::size_t>* offsets = nullptr) {
  Bytes f(16, 0);
  f[12] = 0x88;
  f[13] = 0xA4;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    if (offsets != nullptr) offsets->push_back(f.size());
    const auto length = static_cast<uint16_t>(r.data.size() | (i + 1 < requests.size() ? 0x8000u : 0u));
    const Bytes header = {r.command, 0, static_cast<uint8_t>(r.address), static_cast<uint8_t>(r.address >> 8),
                          static_cast<uint8_t>(r.address >> 16), static_cast<uint8_t>(r.address >> 24),
                          static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0};
    f.insert(f.end(), header.begin(), header.end());
    f.insert(f.end(), r.data.begin(), r.data.end());
    f.insert(f.end(), {0, 0});
  }
  const auto ecat = static_cast<uint16_t>((f.size() - 16) | 0x1000u);
  f[14] = static_cast<uint8_t>(ecat);
  f[15] = static_cast<uint8_t>(ecat >> 8);
  return f;
}

// Sends the requests as one frame; returns each datagram's answer.
inline std::vector<Reply> Exchange(Segment& segment, const std::vector<Request>& requests) {
  std::vector<std::size_t> offsets;
  Bytes f = Frame(requests, &offsets);
  EXPECT_EQ(segment.Process(f), FrameOutcome::Processed);
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::size_t data = offsets[i] + 10;
    const std::size_t n = requests[i].data.size();
    replies.push_back({Bytes(f.begin() + static_cast<long>(data), f.begin() + static_cast<long>(data + n)),
                       static_cast<uint16_t>(f[data + n] | (f[data + n + 1] << 8))});
  }
  return replies;
}

inline Reply Exchange(Segment& segment, const Request& request) { return Exchange(segment, std::vector{request})[0]; }

// An SII image whose standard mailbox is the given out (master writes) and
// in (master reads) area, with a valid checksum.
inline std::vector<uint16_t> SiiWithMailbox(uint16_t outStart, uint16_t outLength, uint16_t inStart,
                                            uint16_t inLength) {
  std::vector<uint16_t> w(0x41, 0);
  uint8_t config[14] = {};
  w[7] = SiiCrc8(config);
  w[0x18] = outStart;
  w[0x19] = outLength;
  w[0x1A] = inStart;
  w[0x1B] = inLength;
  w[0x40] = 0xFFFF;
  return w;
}

// The eight bytes of one sync manager's registers.
inline Bytes SmConfig(uint16_t start, uint16_t length, uint8_t control, bool enable = true) {
  return {static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8), control, 0, static_cast<uint8_t>(enable ? kSmEnable : 0), 0};
}

inline uint16_t SmAddress(unsigned sm, unsigned offset = 0) { return static_cast<uint16_t>(kRegSyncManager + 8 * sm + offset); }

inline uint8_t ReadByte(const Segment& segment, std::size_t slave, uint16_t address) {
  uint8_t b = 0;
  EXPECT_EQ(segment.Read(slave, address, {&b, 1}), SimStatus::Ok);
  return b;
}

inline uint16_t ReadWord(const Segment& segment, std::size_t slave, uint16_t address) {
  uint8_t b[2] = {};
  EXPECT_EQ(segment.Read(slave, address, b), SimStatus::Ok);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

}  // namespace ecatsim::smtest

#endif
