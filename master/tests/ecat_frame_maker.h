// Test support: frames written and read back byte by byte (independently of
// the frame builder and parser), and a master record with its trace
// recording everything.
#ifndef ECAT_TESTS_ECAT_FRAME_MAKER_H
#define ECAT_TESTS_ECAT_FRAME_MAKER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_test {

using Bytes = std::vector<uint8_t>;

// One datagram of a hand-made frame.
struct Datagram {
  uint8_t cmd = 4;
  uint8_t index = 0x80;
  uint32_t address = 0;
  Bytes data;
  uint16_t wkc = 0;
  uint16_t extraBits = 0;  // or-ed into the length word (e.g. circulating)
};

// An Ethernet frame from master to bus: broadcast destination, EtherType
// 0x88A4, the EtherCAT header with L = the datagrams' bytes (or ethercatLength
// when given), more-follows set on all but the last.
inline Bytes MakeFrame(const std::vector<Datagram>& datagrams, int32_t ethercatLength = -1) {
  Bytes frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x88, 0xA4, 0, 0};
  for (size_t k = 0; k < datagrams.size(); ++k) {
    const Datagram& d = datagrams[k];
    const uint16_t word =
        static_cast<uint16_t>(d.data.size() | d.extraBits | (k + 1 < datagrams.size() ? 0x8000u : 0u));
    const uint8_t header[10] = {d.cmd,
                                d.index,
                                static_cast<uint8_t>(d.address),
                                static_cast<uint8_t>(d.address >> 8),
                                static_cast<uint8_t>(d.address >> 16),
                                static_cast<uint8_t>(d.address >> 24),
                                static_cast<uint8_t>(word),
                                static_cast<uint8_t>(word >> 8),
                                0,
                                0};
    frame.insert(frame.end(), header, header + 10);
    frame.insert(frame.end(), d.data.begin(), d.data.end());
    frame.push_back(static_cast<uint8_t>(d.wkc));
    frame.push_back(static_cast<uint8_t>(d.wkc >> 8));
  }
  const uint32_t length = ethercatLength >= 0 ? static_cast<uint32_t>(ethercatLength) : uint32_t(frame.size() - 16);
  frame[14] = static_cast<uint8_t>(length);
  frame[15] = static_cast<uint8_t>(((length >> 8) & 0x07u) | 0x10u);
  return frame;
}

// One datagram read back from a frame.
struct WireDatagram {
  uint8_t cmd;
  uint8_t index;
  uint16_t adp;
  uint16_t ado;
  Bytes data;
  uint16_t wkc;
  size_t dataAt;  // offset of the data in the frame
};

// The datagrams of an Ethernet frame up to the last one, or to the first
// that does not fit in length.
inline std::vector<WireDatagram> DatagramsOf(const uint8_t* frame, size_t length) {
  auto le16 = [frame](size_t at) { return static_cast<uint16_t>(frame[at] | (frame[at + 1] << 8)); };
  std::vector<WireDatagram> out;
  size_t at = ECAT_FRAME_HEADER_SIZE;
  while (at + ECAT_DATAGRAM_OVERHEAD <= length) {
    const uint16_t word = le16(at + 6);
    const size_t size = word & ECAT_DATAGRAM_LENGTH_MASK;
    if (at + ECAT_DATAGRAM_OVERHEAD + size > length) break;
    const size_t data = at + ECAT_DATAGRAM_HEADER_SIZE;
    out.push_back({frame[at], frame[at + 1], le16(at + 2), le16(at + 4), Bytes(frame + data, frame + data + size),
                   le16(data + size), data});
    at += ECAT_DATAGRAM_OVERHEAD + size;
    if ((word & ECAT_DATAGRAM_MORE_FOLLOWS) == 0) break;
  }
  return out;
}
inline std::vector<WireDatagram> DatagramsOf(const Bytes& frame) { return DatagramsOf(frame.data(), frame.size()); }

// A master record as EcatMasterCreate leaves it, its trace recording all.
class FrameMaster {
 public:
  FrameMaster() {
    master_ = EcatMasterCreate(nullptr);
    if (master_ != nullptr) TraceEverything(&master_->trace);
  }
  ~FrameMaster() { EcatMasterDestroy(master_); }
  FrameMaster(const FrameMaster&) = delete;
  FrameMaster& operator=(const FrameMaster&) = delete;
  EcatMaster* get() { return master_; }
  EcatMaster* operator->() { return master_; }
  std::vector<TraceLine> Take() { return TakeTrace(&master_->trace); }

 private:
  EcatMaster* master_ = nullptr;
};

}  // namespace ecat_test

#endif
