/*
 * Builds raw EtherCAT frames by hand and passes them through a simulated segment, so that mailbox
 * servers can be tested without a real master. A Bench prepares each slave in its constructor:
 * station address, sync managers, then the requested state. After that, messages flow from Message
 * through Write into SM0 and come back from SM1 through Read, with Exchange carrying both
 * directions. The driver's callback collects answers in answers_, which Exchange clears before
 * sending and evaluates once delivery has run. Ping and InternetChecksum stand apart and build an
 * IPv4 echo request as payload for Ethernet tunnelling.
 */
#include "mbx_test_support.h"

#include <algorithm>

namespace ecatsim::mbxtest {
namespace {

// Not owned: whoever sets it must keep the writer alive while a Bench still holds the pointer. A
// Bench picks it up once, when constructed, so a later change does not reach existing ones.
PcapWriter* gCapture = nullptr;

// Records in offsets where each datagram header starts, so that Exchange can find the answers in
// the returned frame.
Bytes Frame(const std::vector<Bench::Datagram>& datagrams, std::vector<std::size_t>* offsets) {
  Bytes f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x88, 0xA4, 0, 0};
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const Bench::Datagram& d = datagrams[i];
    offsets->push_back(f.size());
    // Bit 15 says that another datagram follows, so the last one has it clear. Two datagrams of 4
    // bytes get 0x8004 and 0x0004.
    const auto length = static_cast<uint16_t>(d.data.size() | (i + 1 < datagrams.size() ? 0x8000u : 0u));
    f.insert(f.end(), {d.command, static_cast<uint8_t>(0x80 + i), static_cast<uint8_t>(d.station),
                       static_cast<uint8_t>(d.station >> 8), static_cast<uint8_t>(d.offset),
                       static_cast<uint8_t>(d.offset >> 8), static_cast<uint8_t>(length),
                       static_cast<uint8_t>(length >> 8), 0, 0});
    f.insert(f.end(), d.data.begin(), d.data.end());
    // Working counter, sent as zero; slaves that process the datagram raise it.
    f.insert(f.end(), {0, 0});
  }
  // Taken before the padding below, which must not count as datagram bytes. One datagram with 1
  // data byte takes 10 + 1 + 2 = 13 bytes, giving 0x100D, stored as 0D 10.
  const auto header = static_cast<uint16_t>((f.size() - 16) | 0x1000u);
  f[14] = static_cast<uint8_t>(header);
  f[15] = static_cast<uint8_t>(header >> 8);
  if (f.size() < 60) f.resize(60, 0);
  return f;
}

// One sync manager's 8 registers, with the activate byte at index 6. Two results joined configure
// SM0 and SM1 in a single write.
Bytes SmRegisters(SmArea area, uint8_t control) {
  return {static_cast<uint8_t>(area.start), static_cast<uint8_t>(area.start >> 8), static_cast<uint8_t>(area.size),
          static_cast<uint8_t>(area.size >> 8), control, 0, kSmEnable, 0};
}

}  // namespace

PcapWriter* SharedCapture() { return gCapture; }
void SetSharedCapture(PcapWriter* capture) { gCapture = capture; }

// One's complement sum of big-endian words; an odd last byte counts as the high half of a word.
// The checksum field must be zero while summing, and callers store the result high byte first.
uint16_t InternetChecksum(const uint8_t* p, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// toMac must hold 6 bytes and size must be at least 42 (14 Ethernet, 20 IP, 8 ICMP), as the
// unsigned subtractions below would otherwise wrap.
Bytes Ping(const Bytes& toMac, const std::array<uint8_t, 4>& toIp, std::size_t size, uint16_t sequence) {
  Bytes f = toMac;
  f.insert(f.end(), {0x02, 0x00, 0x00, 0x00, 0xAA, 0x01, 0x08, 0x00});
  const std::size_t total = size - 14;
  Bytes ip = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0x12, 0x34, 0x40, 0, 64, 1, 0, 0,
              192, 168, 1, 10, toIp[0], toIp[1], toIp[2], toIp[3]};
  const uint16_t ipSum = InternetChecksum(ip.data(), ip.size());
  ip[10] = static_cast<uint8_t>(ipSum >> 8);
  ip[11] = static_cast<uint8_t>(ipSum);
  Bytes icmp = {8, 0, 0, 0, 0x00, 0x07, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  const Bytes payload = Pattern(total - 20 - 8, 3);
  icmp.insert(icmp.end(), payload.begin(), payload.end());
  const uint16_t icmpSum = InternetChecksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<uint8_t>(icmpSum >> 8);
  icmp[3] = static_cast<uint8_t>(icmpSum);
  return Cat(Cat(f, ip), icmp);
}

Bench::Bench(const Description& d, PcapWriter* capture, uint8_t state) : d_(d), capture_(capture) {
  DescriptionError error;
  segment_ = CreateSegment(d_, &error);
  if (segment_ == nullptr) {
    ADD_FAILURE() << "no segment: " << error.message;
    return;
  }
  servers_ = std::make_unique<MailboxServers>(*segment_, d_.slaves);
  driver_ = std::make_unique<SimDriver>(*segment_, Delivery::Deferred);
  tagEcatDriver& t = driver_->Table();
  const EcatDrvChar name[] = {'s', 'i', 'm', 0};
  t.Open(t.UserData, name, 0);
  // The frame is copied, so Exchange can still read it after the callback has returned.
  t.SetCallback(t.UserData, [](void* user, uint8_t* f, uint16_t n, uint16_t) {
    static_cast<Bench*>(user)->answers_.emplace_back(f, f + n);
  }, this);
  counters_.assign(d_.slaves.size(), 0);
  boot_.assign(d_.slaves.size(), state == kAlBoot);
  for (std::size_t i = 0; i < d_.slaves.size(); ++i) {
    const uint8_t address[2] = {static_cast<uint8_t>(i + 1), 0x10};
    // Written directly, because the FPWR datagrams below reach a slave only by its station
    // address. Slave 0 gets the bytes 01 10, which is 0x1001.
    segment_->Write(i, kRegStationAddress, address);
    const SlaveDescription& s = d_.slaves[i];
    const bool boot = state == kAlBoot && s.bootstrapOut.size != 0;
    const auto station = static_cast<uint16_t>(0x1001 + i);
    if (s.mailboxOut.size != 0) {
      Exchange({{kFpwr, station, kRegSyncManager,
                 Cat(SmRegisters(boot ? s.bootstrapOut : s.mailboxOut, kSmModeMailbox | kSmDirWrite),
                     SmRegisters(boot ? s.bootstrapIn : s.mailboxIn, kSmModeMailbox | kSmDirRead))}});
    }
    // Requested only after the mailbox areas are set up, since the mailbox states depend on them.
    Exchange({{kFpwr, station, kRegAlControl, {state}}});
  }
}

// Without the reset, reverse member order would destroy driver_ before servers_.
Bench::~Bench() {
  // The servers take their responders back before the segment goes.
  servers_.reset();
}

// A slave without a bootstrap area keeps its ordinary mailbox length even when Bootstrap was
// requested.
uint16_t Bench::SmLength(std::size_t slave, bool in) const {
  const SlaveDescription& s = d_.slaves.at(slave);
  const bool boot = boot_[slave] && s.bootstrapOut.size != 0;
  return in ? (boot ? s.bootstrapIn.size : s.mailboxIn.size) : (boot ? s.bootstrapOut.size : s.mailboxOut.size);
}

std::vector<std::pair<Bytes, uint16_t>> Bench::Exchange(const std::vector<Datagram>& datagrams) {
  std::vector<std::size_t> offsets;
  Bytes f = Frame(datagrams, &offsets);
  if (capture_ != nullptr) capture_->Write(stampNs_ += 1000, f.data(), static_cast<uint32_t>(f.size()));
  answers_.clear();
  tagEcatDriver& t = driver_->Table();
  EXPECT_EQ(t.SendFrame(t.UserData, f.data(), static_cast<uint16_t>(f.size()), 0), ECAT_S_NOERROR);
  driver_->DeliverPending();
  std::vector<std::pair<Bytes, uint16_t>> out;
  // Zeroed data with working counter 0 stands in for each datagram, so callers can index the
  // result without checking for loss.
  if (answers_.size() != 1) {
    for (const Datagram& d : datagrams) out.emplace_back(Bytes(d.data.size(), 0), 0);
    return out;  // lost
  }
  const Bytes& a = answers_[0];
  if (capture_ != nullptr) capture_->Write(stampNs_ += 1000, a.data(), static_cast<uint32_t>(a.size()));
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    // Skips the 10-byte datagram header: the first datagram starts at 16, its data at 26, and the
    // working counter follows the data, low byte first.
    const std::size_t at = offsets[i] + 10;
    const std::size_t n = datagrams[i].data.size();
    out.emplace_back(Bytes(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at + n)),
                     static_cast<uint16_t>(a[at + n] | a[at + n + 1] << 8));
  }
  return out;
}

Bytes Bench::Message(std::size_t slave, uint8_t type, const Bytes& body, uint16_t address) {
  uint8_t& c = counters_.at(slave);
  // Runs 1 to 7 and back to 1, skipping 0. It advances for each message built, whether or not that
  // message is written.
  c = static_cast<uint8_t>(c % 7 + 1);
  Bytes m;
  Append16(m, static_cast<uint16_t>(body.size()));
  Append16(m, address);
  m.push_back(0);
  // Type in the low half, counter above it: type 3 with counter 2 gives 0x23.
  m.push_back(static_cast<uint8_t>(type | c << 4));
  return Cat(m, body);
}

uint16_t Bench::Write(std::size_t slave, const Bytes& message) {
  Bytes padded = message;
  // A sync manager hands the mailbox over when its last byte is written, so a short message is
  // filled up with zeros. A longer one is not cut.
  padded.resize(std::max<std::size_t>(padded.size(), SmLength(slave, false)), 0);
  const SlaveDescription& s = d_.slaves.at(slave);
  const uint16_t start = boot_[slave] && s.bootstrapOut.size != 0 ? s.bootstrapOut.start : s.mailboxOut.start;
  return Exchange({{kFpwr, static_cast<uint16_t>(0x1001 + slave), start, padded}})[0].second;
}

RawRead Bench::ReadRaw(std::size_t slave) {
  const SlaveDescription& s = d_.slaves.at(slave);
  const uint16_t start = boot_[slave] && s.bootstrapIn.size != 0 ? s.bootstrapIn.start : s.mailboxIn.start;
  // Reads the full length, because reading the last byte is what frees the mailbox for the next
  // message.
  const auto r = Exchange({{kFprd, static_cast<uint16_t>(0x1001 + slave), start, Bytes(SmLength(slave, true), 0)}});
  return {r[0].second, r[0].first};
}

Bytes Bench::Read(std::size_t slave) {
  RawRead r = ReadRaw(slave);
  if (r.wkc != 1) return {};
  // Drops the padding: a header length of 10 leaves 16 bytes. The bound keeps a length beyond the
  // mailbox from growing the result.
  const std::size_t n = std::min<std::size_t>(r.data.size(), 6u + Le16(r.data, 0));
  r.data.resize(n);
  return r.data;
}

Bytes Bench::Ask(std::size_t slave, uint8_t type, const Bytes& body) {
  // A refused write is reported as a test failure, yet the read still follows.
  EXPECT_EQ(Write(slave, Message(slave, type, body)), 1);
  return Read(slave);
}

std::vector<Bytes> Bench::Drain(std::size_t slave) {
  segment_->Advance(0);  // what was posted since the last frame enters SM1
  std::vector<Bytes> all;
  // The limit ends the loop even if a server keeps producing messages.
  for (Bytes m = Read(slave); !m.empty() && all.size() < 1000; m = Read(slave)) all.push_back(m);
  return all;
}

void Bench::RequestRepeat(std::size_t slave) {
  const auto station = static_cast<uint16_t>(0x1001 + slave);
  // SM1's activate byte: one 8-byte register block past SM0, then index 6.
  const uint16_t activate = kRegSyncManager + 8 + 6;
  const uint8_t now = Exchange({{kFprd, station, activate, {0}}})[0].first[0];
  // The change of the bit makes the request, not its value, so the current byte is read first and
  // flipped; the enable bit is written back as read.
  Exchange({{kFpwr, station, activate, {static_cast<uint8_t>(now ^ kSmRepeatRequest)}}});
}

void Bench::Advance(uint64_t ns) { segment_->Advance(ns); }

}  // namespace ecatsim::mbxtest
