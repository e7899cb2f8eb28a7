// Test side of the mailbox-server tests: a described segment with its
// servers behind the deferred step-mode driver, and the master's part played
// by test code (no master code): FPWR of a whole message into SM0, FPRD of
// SM1, and the protocol messages built from their wire formats.
#ifndef ECAT_SEGMENT_SIM_MBX_TEST_SUPPORT_H
#define ECAT_SEGMENT_SIM_MBX_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/mailbox_server.h"
#include "ecat_segment_sim/pcap.h"
#include "ecat_segment_sim/sim_driver.h"

namespace ecatsim::mbxtest {

using Bytes = std::vector<uint8_t>;

inline void Append16(Bytes& b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
inline void Append32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t Le16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
inline uint32_t Le32(const Bytes& b, std::size_t at) { return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16; }
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes Pattern(std::size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// Header fields of a message read from SM1.
inline uint8_t TypeOf(const Bytes& m) { return m.at(5) & 0x0F; }
inline uint8_t CounterOf(const Bytes& m) { return (m.at(5) >> 4) & 0x07; }
inline Bytes BodyOf(const Bytes& m) { return Bytes(m.begin() + 6, m.end()); }

// CoE: an SDO request (command, index, subindex, at least 4 data bytes), a
// segment (command and at least 7 data bytes), an SDO-information request.
inline Bytes CoeSdo(uint8_t command, uint16_t index, uint8_t sub, Bytes data = {}) {
  Bytes b = {0x00, 0x20, command};
  Append16(b, index);
  b.push_back(sub);
  data.resize(std::max<std::size_t>(data.size(), 4), 0);
  return Cat(b, data);
}
inline Bytes CoeSegment(uint8_t command, Bytes data) {
  data.resize(std::max<std::size_t>(data.size(), 7), 0);
  return Cat({0x00, 0x20, command}, data);
}
inline Bytes CoeInfo(uint8_t opcode, const Bytes& data) { return Cat({0x00, 0x80, opcode, 0, 0, 0}, data); }
inline Bytes Foe(uint8_t op, uint32_t value, const Bytes& tail = {}) {
  Bytes b = {op, 0};
  Append32(b, value);
  return Cat(b, tail);
}
inline Bytes Soe(uint8_t byte0, uint8_t elements, uint16_t word, const Bytes& data = {}) {
  Bytes b = {byte0, elements};
  Append16(b, word);
  return Cat(b, data);
}
inline Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// An AMS packet: header (target, source, command, flags, length, error 0,
// invoke id) and data.
inline const Bytes kMasterNetId = {192, 168, 1, 10, 1, 1};
inline Bytes Ams(const Bytes& target, uint16_t command, uint32_t invoke, const Bytes& data, uint16_t flags = 0x0004) {
  Bytes b = target;
  Append16(b, 0x1001);
  b.insert(b.end(), kMasterNetId.begin(), kMasterNetId.end());
  Append16(b, 0x8000);
  Append16(b, command);
  Append16(b, flags);
  Append32(b, static_cast<uint32_t>(data.size()));
  Append32(b, 0);
  Append32(b, invoke);
  return Cat(b, data);
}

// An Ethernet frame in EoE fragments as a master sends it: whole 32-byte
// units but the last, fragment 0 announcing the size in units.
inline std::vector<Bytes> EoeFragments(const Bytes& frame, std::size_t space, uint8_t frameNumber) {
  const std::size_t per = (space - 4) / 32 * 32;
  std::vector<Bytes> out;
  for (std::size_t at = 0, i = 0; at < frame.size(); at += per, ++i) {
    const std::size_t n = std::min(per, frame.size() - at);
    const std::size_t units = i == 0 ? (frame.size() + 31) / 32 : at / 32;
    Bytes b = {0x00, static_cast<uint8_t>(at + n == frame.size() ? 1 : 0)};
    Append16(b, static_cast<uint16_t>(i | units << 6 | frameNumber << 12));
    b.insert(b.end(), frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n));
    out.push_back(b);
  }
  return out;
}

// An ICMP echo request of `size` bytes on the wire from the master's host.
Bytes Ping(const Bytes& toMac, const std::array<uint8_t, 4>& toIp, std::size_t size, uint16_t sequence);
uint16_t InternetChecksum(const uint8_t* p, std::size_t n);

// The process-wide capture the clean tests write into; the tshark test
// decodes it at the end (null until the environment opened it).
PcapWriter* SharedCapture();
void SetSharedCapture(PcapWriter* capture);

struct RawRead {
  uint16_t wkc = 0;
  Bytes data;  // all of SM1
};

class Bench {
 public:
  // Station 0x1001 + i; SM0/SM1 as described, enabled; every slave brought
  // to `state` (Bootstrap uses the bootstrap areas).
  explicit Bench(const Description& d, PcapWriter* capture = SharedCapture(), uint8_t state = kAlPreOp);
  ~Bench();

  Segment& Seg() { return *segment_; }
  MailboxServer& Server(std::size_t slave = 0) { return *servers_->Slave(slave); }
  SimDriver& Driver() { return *driver_; }

  // One frame of datagrams (command, station, offset, data) through the
  // driver; each datagram's answer data and working counter.
  struct Datagram {
    uint8_t command;
    uint16_t station;
    uint16_t offset;
    Bytes data;
  };
  std::vector<std::pair<Bytes, uint16_t>> Exchange(const std::vector<Datagram>& datagrams);

  // A message with the slave's next counter (1..7) and the given header.
  Bytes Message(std::size_t slave, uint8_t type, const Bytes& body, uint16_t address = 0);
  // Writes a message padded to SM0's length; its working counter.
  uint16_t Write(std::size_t slave, const Bytes& message);
  // SM1 as read from the wire; Read: the message there (header length + 6
  // bytes), empty when the mailbox had nothing.
  RawRead ReadRaw(std::size_t slave);
  Bytes Read(std::size_t slave = 0);
  // Write, then the first answer.
  Bytes Ask(std::size_t slave, uint8_t type, const Bytes& body);
  Bytes Ask(uint8_t type, const Bytes& body) { return Ask(0, type, body); }
  // Everything waiting in SM1 and behind it, posted messages included.
  std::vector<Bytes> Drain(std::size_t slave = 0);
  void RequestRepeat(std::size_t slave);
  void Advance(uint64_t ns);
  uint16_t SmLength(std::size_t slave, bool in) const;

 private:
  Description d_;
  std::unique_ptr<Segment> segment_;
  std::unique_ptr<MailboxServers> servers_;
  std::unique_ptr<SimDriver> driver_;
  PcapWriter* capture_;
  uint64_t stampNs_ = 0;
  std::vector<uint8_t> counters_;
  std::vector<Bytes> answers_;
  std::vector<bool> boot_;
};

}  // namespace ecatsim::mbxtest

#endif
