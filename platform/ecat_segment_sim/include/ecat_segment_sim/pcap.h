// Classic pcap capture of the frames a driver exchanges with the segment:
// nanosecond timestamps, link type Ethernet, each frame as sent and as
// answered.
#ifndef ECAT_SEGMENT_SIM_PCAP_H
#define ECAT_SEGMENT_SIM_PCAP_H

#include <cstdint>
#include <cstdio>

namespace ecatsim {

inline constexpr uint32_t kPcapMagicNs = 0xA1B23C4Du;
inline constexpr uint32_t kPcapLinkEthernet = 1;
inline constexpr uint32_t kPcapSnapLength = 65535;

class PcapWriter {
 public:
  PcapWriter() = default;
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;
  ~PcapWriter() { Close(); }

  // Creates (truncates) the file and writes the file header.
  bool Open(const char* path);
  // Flushes and closes; false when any write failed since Open.
  bool Close();
  bool IsOpen() const { return file_ != nullptr; }

  // One record; the caller serialises calls. Nothing is allocated per record.
  void Write(uint64_t timestampNs, const uint8_t* frame, uint32_t length);

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

}  // namespace ecatsim

#endif
