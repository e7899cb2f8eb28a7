/*
 * Records Ethernet frames in a pcap file with nanosecond timestamps. Open writes the 24-byte file
 * header, and Write appends a 16-byte record header and the frame. A failed write only sets a flag
 * that lasts until the next Open, so Close is where the caller learns of it.
 */
#include "ecat_segment_sim/pcap.h"

namespace ecatsim {
namespace {

// The file is little-endian whatever the host: readers take the byte order
// from the magic, but fixed bytes keep captures of equal runs identical.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

bool PcapWriter::Open(const char* path) {
  Close();
  failed_ = false;
  if (path == nullptr) return false;
  file_ = std::fopen(path, "wb");
  if (file_ == nullptr) return false;
  uint8_t header[24] = {};
  Put32(header, kPcapMagicNs);
  header[4] = 2;  // version 2.4
  header[6] = 4;
  Put32(header + 16, kPcapSnapLength);
  Put32(header + 20, kPcapLinkEthernet);
  if (std::fwrite(header, sizeof header, 1, file_) != 1) failed_ = true;
  return !failed_;
}

bool PcapWriter::Close() {
  if (file_ == nullptr) return !failed_;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

void PcapWriter::Write(uint64_t timestampNs, const uint8_t* frame, uint32_t length) {
  if (file_ == nullptr || frame == nullptr) return;
  // A longer frame is cut, but the record keeps both the stored and the real length.
  const uint32_t kept = length < kPcapSnapLength ? length : kPcapSnapLength;
  uint8_t record[16];
  // 1500000000 ns is split into 1 s and 500000000 ns.
  Put32(record, static_cast<uint32_t>(timestampNs / 1000000000u));
  Put32(record + 4, static_cast<uint32_t>(timestampNs % 1000000000u));
  Put32(record + 8, kept);
  Put32(record + 12, length);
  if (std::fwrite(record, sizeof record, 1, file_) != 1 || (kept > 0 && std::fwrite(frame, kept, 1, file_) != 1)) {
    failed_ = true;
  }
}

}  // namespace ecatsim
