// EoE server from the EoE wire format: byte 0 bits 0-3 frame type (0 a
// fragment, 2 set-IP request, 3 its response), bits 4-7 port; byte 1 bit 0
// last fragment; bytes 2-3 bits 0-5 fragment number, 6-11 the frame's size
// (fragment 0) or the offset in 32-byte units, 12-15 frame number. The host
// behind the slave answers ARP and ICMP echo for its own address.
#include <algorithm>
#include <cstring>

#include "ecat_segment_sim/mailbox_server.h"
#include "sm_bytes.h"

namespace ecatsim {

using sm_bytes::Get16;
using sm_bytes::Get32;
using sm_bytes::Put16;

namespace {

constexpr std::size_t kEoeHeader = 4;
constexpr std::size_t kMaxFrame = 1536;
constexpr std::size_t kUnit = 32;
constexpr uint8_t kTypeFragment = 0, kTypeSetIp = 2, kTypeSetIpResponse = 3;
constexpr uint8_t kLastFragment = 0x01;
// Set-IP request: flags, then MAC, IP, mask, gateway (the addresses least
// significant byte first), DNS server and name, at fixed places.
constexpr std::size_t kIpFlags = 4, kIpMac = 8, kIpAddress = 14, kIpMask = 18, kIpGateway = 22;
constexpr uint32_t kIncludeMac = 0x01, kIncludeIp = 0x02, kIncludeMask = 0x04, kIncludeGateway = 0x08;
constexpr uint16_t kIpResultError = 0x0001;

constexpr std::size_t kEthHeader = 14;
constexpr uint16_t kEtherArp = 0x0806, kEtherIp = 0x0800;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The Internet checksum over the bytes.
uint16_t Checksum(const uint8_t* p, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += Be16(p + i);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool IsZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// An address of the set-IP request into dotted order.
void TakeAddress(const uint8_t* wire, std::array<uint8_t, 4>& out) {
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = wire[3 - i];
}

}  // namespace

EoeServer::EoeServer(MailboxPort& port, const EoeSettings& settings, std::size_t position)
    : port_(port), settings_(settings) {
  if (IsZero(settings_.mac)) {
    settings_.mac = {0x02, 0, 0, 0, static_cast<uint8_t>(position >> 8), static_cast<uint8_t>(position)};
  }
}

void EoeServer::OnMessage(std::span<const uint8_t> body) {
  if (body.size() < kEoeHeader) {
    port_.ErrorReply(kMbxErrorSizeTooShort);
    return;
  }
  switch (body[0] & 0x0F) {
    case kTypeFragment: Fragment(body); break;
    case kTypeSetIp: SetIp(body); break;
    default: port_.ErrorReply(kMbxErrorServiceNotSupported); break;
  }
}

void EoeServer::Fragment(std::span<const uint8_t> b) {
  const uint16_t word = Get16(b.data() + 2);
  const auto fragment = static_cast<uint8_t>(word & 0x3F);
  const std::size_t units = (word >> 6) & 0x3Fu;
  const auto frame = static_cast<uint8_t>(word >> 12);
  const std::span<const uint8_t> data = b.subspan(kEoeHeader);
  auto refuse = [this] {
    assembling_ = false;
    ++port_.Counters().dropped;
  };
  if (fragment == 0) {
    // The first announces the size; a frame never exceeds 1,536 bytes.
    if (units * kUnit > kMaxFrame) return refuse();
    assembling_ = true;
    received_ = 0;
    frameNumber_ = frame;
    fragmentNumber_ = 0;
  } else {
    // Later ones continue the same frame where the last one ended.
    if (!assembling_ || frame != frameNumber_ || fragment != fragmentNumber_ + 1 || units * kUnit != received_) {
      return refuse();
    }
    fragmentNumber_ = fragment;
  }
  if (received_ + data.size() > kMaxFrame) return refuse();
  std::copy(data.begin(), data.end(), frame_.begin() + static_cast<long>(received_));
  received_ += data.size();
  if ((b[1] & kLastFragment) == 0) return;
  assembling_ = false;
  ++framesIn_;
  const std::span<const uint8_t> complete(frame_.data(), received_);
  if (handler_) {
    handler_(complete);
  } else {
    Host(complete);
  }
}

void EoeServer::SetIp(std::span<const uint8_t> b) {
  uint16_t result = ipResult_;
  const uint32_t flags = b.size() >= kIpFlags + 4 ? Get32(b.data() + kIpFlags) : 0;
  auto present = [&](uint32_t flag, std::size_t at, std::size_t n) { return (flags & flag) != 0 && b.size() >= at + n; };
  auto missing = [&](uint32_t flag, std::size_t at, std::size_t n) { return (flags & flag) != 0 && b.size() < at + n; };
  if (b.size() < kIpFlags + 4 || missing(kIncludeMac, kIpMac, 6) || missing(kIncludeIp, kIpAddress, 4) ||
      missing(kIncludeMask, kIpMask, 4) || missing(kIncludeGateway, kIpGateway, 4)) {
    result = kIpResultError;
  }
  if (result == 0) {
    if (present(kIncludeMac, kIpMac, 6)) std::copy_n(b.begin() + kIpMac, 6, settings_.mac.begin());
    if (present(kIncludeIp, kIpAddress, 4)) TakeAddress(b.data() + kIpAddress, settings_.ip);
    if (present(kIncludeMask, kIpMask, 4)) TakeAddress(b.data() + kIpMask, settings_.mask);
    if (present(kIncludeGateway, kIpGateway, 4)) TakeAddress(b.data() + kIpGateway, settings_.gateway);
  }
  const std::span<uint8_t> out = port_.Body();
  if (out.size() < kEoeHeader) return;
  // The response carries the result where a fragment has its numbers.
  out[0] = static_cast<uint8_t>(kTypeSetIpResponse | (b[0] & 0xF0));
  out[1] = 0;
  Put16(out.data() + 2, result);
  port_.Reply(kMbxTypeEoE, kEoeHeader);
}

void EoeServer::Host(std::span<const uint8_t> f) {
  const uint8_t* ip = settings_.ip.data();
  auto drop = [this] { ++port_.Counters().dropped; };
  if (f.size() < kEthHeader || IsZero(settings_.ip)) return drop();
  uint8_t* a = answer_.data();
  const uint16_t ether = Be16(f.data() + 12);
  if (ether == kEtherArp) {
    // A request for our address: the reply from our MAC.
    const uint8_t* p = f.data() + kEthHeader;
    if (f.size() < kEthHeader + 28 || Be16(p) != 1 || Be16(p + 2) != kEtherIp || p[4] != 6 || p[5] != 4 ||
        Be16(p + 6) != 1 || std::memcmp(p + 24, ip, 4) != 0) {
      return drop();
    }
    std::memcpy(a, p + 8, 6);
    std::memcpy(a + 6, settings_.mac.data(), 6);
    PutBe16(a + 12, kEtherArp);
    uint8_t* r = a + kEthHeader;
    std::memcpy(r, p, 6);
    PutBe16(r + 6, 2);
    std::memcpy(r + 8, settings_.mac.data(), 6);
    std::memcpy(r + 14, ip, 4);
    std::memcpy(r + 18, p + 8, 10);  // the asker's MAC and address
    SendFrame({a, kEthHeader + 28});
    return;
  }
  if (ether != kEtherIp || f.size() < kEthHeader + 20) return drop();
  const uint8_t* h = f.data() + kEthHeader;
  const std::size_t headerLength = (h[0] & 0x0Fu) * 4u;
  const std::size_t total = Be16(h + 2);
  // IPv4, whole (not fragmented), ICMP echo request to our address, checksums good.
  if ((h[0] >> 4) != 4 || headerLength < 20 || total < headerLength + 8 || kEthHeader + total > f.size() ||
      (Be16(h + 6) & 0x3FFF) != 0 || h[9] != 1 || std::memcmp(h + 16, ip, 4) != 0 || Checksum(h, headerLength) != 0 ||
      h[headerLength] != 8 || h[headerLength + 1] != 0 || Checksum(h + headerLength, total - headerLength) != 0) {
    return drop();
  }
  std::memcpy(a, f.data(), kEthHeader + total);
  std::memcpy(a, f.data() + 6, 6);
  std::memcpy(a + 6, settings_.mac.data(), 6);
  uint8_t* r = a + kEthHeader;
  std::memcpy(r + 16, h + 12, 4);
  std::memcpy(r + 12, ip, 4);
  r[8] = 64;
  PutBe16(r + 10, 0);
  PutBe16(r + 10, Checksum(r, headerLength));
  uint8_t* icmp = r + headerLength;
  icmp[0] = 0;
  PutBe16(icmp + 2, 0);
  PutBe16(icmp + 2, Checksum(icmp, total - headerLength));
  SendFrame({a, kEthHeader + total});
}

bool EoeServer::SendFrame(std::span<const uint8_t> frame, uint8_t port) {
  // Fragments of whole 32-byte units but the last; fragment 0 announces the
  // size in units, the later ones their offset.
  const std::size_t room = port_.MaxBody() > kEoeHeader ? port_.MaxBody() - kEoeHeader : 0;
  const std::size_t per = room / kUnit * kUnit;
  if (frame.empty() || frame.size() > kMaxFrame || per == 0) {
    ++port_.Counters().refused;
    return false;
  }
  const std::size_t fragments = (frame.size() + per - 1) / per;
  if (fragments > port_.QueueRoom()) {
    ++port_.Counters().refused;
    return false;
  }
  const auto number = static_cast<uint16_t>(nextFrame_++ & 0x0F);
  for (std::size_t i = 0; i < fragments; ++i) {
    const std::span<uint8_t> out = port_.Body();
    const std::size_t at = i * per;
    const std::size_t chunk = std::min(per, frame.size() - at);
    const std::size_t units = i == 0 ? (frame.size() + kUnit - 1) / kUnit : at / kUnit;
    out[0] = static_cast<uint8_t>(kTypeFragment | (port & 0x0F) << 4);
    out[1] = i + 1 == fragments ? kLastFragment : 0;
    Put16(out.data() + 2, static_cast<uint16_t>(i | units << 6 | number << 12));
    std::copy_n(frame.begin() + static_cast<long>(at), chunk, out.begin() + kEoeHeader);
    port_.Post(kMbxTypeEoE, kEoeHeader + chunk);
  }
  return true;
}

}  // namespace ecatsim
