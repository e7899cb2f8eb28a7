// The slave controllers' wire side: how a frame travels the ports of each
// controller and the cables between them, the DL status it shows, and the
// error counters it keeps.
#include <algorithm>
#include <cstring>

#include "ecat_segment_sim/segment.h"

namespace ecatsim {
namespace {

// A frame received on a port leaves through the next port in this order:
// 0 -> 3 -> 1 -> 2 -> 0. The processing unit sits behind port 0's receive.
constexpr uint8_t kNextPort[4] = {3, 2, 0, 1};
constexpr uint16_t kCirculatingBit = 0x4000;  // in the first datagram's length word
constexpr uint16_t kMoreFollows = 0x8000;
constexpr uint8_t kLoopAuto = 0, kLoopAutoClose = 1, kLoopOpen = 2;

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void Saturating(uint8_t& counter) {
  if (counter != 0xFF) ++counter;
}

}  // namespace

std::unique_ptr<Segment> Segment::Create(std::span<const SlaveDescription> slaves, const TopologyDescription& topology,
                                         SimStatus* status) {
  auto segment = Create(slaves, status);
  // The descriptions were checked by the plain form; only the ring changes.
  if (segment != nullptr) segment->SetUpWire(topology);
  return segment;
}

SimStatus Segment::SetUpWire(const TopologyDescription& topology) {
  const std::size_t n = slaves_.size();
  cables_.assign(n + 1, Cable{});
  for (std::size_t k = 0; k < n; ++k) cables_[k].delayNs = slaves_[k].description.cableDelayNs;
  cables_.back() = Cable{topology.ring, topology.ringCableDelayNs};
  // The descriptions' upstream ports were checked: each names an earlier
  // slave's free port 1 to 3. The last slave in processing order has nothing
  // behind it, so its port 1 is free for the ring's cable.
  wiring_.assign(n, Wiring{});
  for (std::size_t k = 0; k < n; ++k) {
    wiring_[k].cable[0] = k;
    if (k == 0) continue;
    const SlaveDescription& d = slaves_[k].description;
    const std::size_t up = d.upstreamSlave == kPreviousSlave ? k - 1 : d.upstreamSlave;
    wiring_[k].upstream = up;
    wiring_[k].upstreamPort = d.upstreamPort;
    wiring_[up].cable[d.upstreamPort] = k;
  }
  wiring_[n - 1].cable[1] = n;
  for (std::size_t k = 0; k < n; ++k) {
    Slave& slave = slaves_[k];
    const SlaveDescription& d = slave.description;
    // Written this way round so that NaN is refused too.
    if (!(d.driftPpm >= -10000.0 && d.driftPpm <= 10000.0)) return SimStatus::BadDescription;
    slave.dcBits = d.dc64 ? 64 : (d.dc32 ? 32 : 0);
    slave.memory[kRegFeatures] = slave.dcBits == 64 ? 0x0C : (slave.dcBits == 32 ? 0x04 : 0x00);
    // Ports 0 and 1 always, 2 and 3 where a branch is cabled (MII each).
    slave.memory[kRegPortDesc] = static_cast<uint8_t>(0x0F | (wiring_[k].cable[2] != kNoCable ? 0x30 : 0) |
                                                      (wiring_[k].cable[3] != kNoCable ? 0xC0 : 0));
    ResetWire(slave);
  }
  for (std::size_t k = 0; k < n; ++k) RefreshDlStatus(k);
  return SimStatus::Ok;
}

// The wire side of a controller reset: DL control, error counters and the
// clock start again; what reaches the application side is its own business.
void Segment::ResetWire(Slave& slave) {
  const SlaveDescription& d = slave.description;
  uint8_t* m = slave.memory.data();
  std::memset(m + kRegDlControl, 0, 4);
  std::memset(m + kRegRxErrorCounters, 0, 0x14);
  std::fill(std::begin(slave.autoClosed), std::end(slave.autoClosed), false);
  slave.latchRequested = false;
  // The clock starts again from its start value.
  slave.anchorVirtual = now_;
  slave.anchorLocal = d.dcStartNs;
  slave.anchorRemainder = 0;
  slave.driftPpb = static_cast<int64_t>(d.driftPpm * 1000.0 + (d.driftPpm < 0 ? -0.5 : 0.5));
  slave.ratePpb = slave.driftPpb;
  slave.loopIntegralPpb = 0;
  slave.haveTimeWrite = false;
  slave.dcShadow.fill(0);
  std::memset(m + kRegDcReceiveTime, 0, 0x100);
  if (slave.dcBits != 0) {
    // Reset values of the loop's tuning registers.
    m[kRegDcSpeedCounterStart] = 0x00;
    m[kRegDcSpeedCounterStart + 1] = 0x10;
    m[kRegDcTimeFilterDepth] = 0x04;
    m[kRegDcSpeedFilterDepth] = 0x0C;
  }
}

bool Segment::Link(std::size_t slave, uint8_t port) const {
  if (!slaves_[slave].powered) return false;
  const std::size_t cable = wiring_[slave].cable[port];
  if (cable == kNoCable || !cables_[cable].connected) return false;
  // The far end: the upstream slave or the master, a slave behind, or the
  // master's channel 1 at the end of the ring.
  if (port == 0) return wiring_[slave].upstream == SIZE_MAX || slaves_[wiring_[slave].upstream].powered;
  return cable == slaves_.size() || slaves_[cable].powered;
}

void Segment::CableEnds(std::size_t cable, CableEnd ends[2]) const {
  const std::size_t n = slaves_.size();
  if (cable < n) {
    ends[0] = {cable, 0};
    ends[1] = {wiring_[cable].upstream, wiring_[cable].upstreamPort};
  } else {
    ends[0] = {n - 1, 1};
    ends[1] = {SIZE_MAX, 1};
  }
}

bool Segment::PortOpen(std::size_t slave, uint8_t port) const {
  const Slave& s = slaves_[slave];
  const uint8_t mode = (s.memory[kRegDlLoopControl] >> (2 * port)) & 0x03;
  if (mode == kLoopOpen) return true;
  if (mode == kLoopAuto) return Link(slave, port);
  if (mode == kLoopAutoClose) return Link(slave, port) && !s.autoClosed[port];
  return false;  // closed
}

bool Segment::ChannelLink(uint16_t channel) const {
  const std::size_t n = slaves_.size();
  if (channel == 0) return cables_[0].connected && slaves_[0].powered;
  if (channel == 1) return cables_[n].connected && slaves_[n - 1].powered;
  return false;
}

void Segment::RefreshDlStatus(std::size_t slave) {
  Slave& s = slaves_[slave];
  // PDI watchdog bit: set while the application serves the PDI.
  uint16_t status = s.sm.pdiExpired ? 0x0000 : 0x0002;
  if ((s.eepromStatus & kEepromNotLoaded) == 0) status |= 0x0001;  // EEPROM loaded, PDI operational
  for (uint8_t port = 0; port < 4 && s.powered; ++port) {
    const bool link = Link(slave, port);
    if (link) status = static_cast<uint16_t>(status | (0x0010u << port) | (0x0200u << (2 * port)));
    if (!PortOpen(slave, port)) status = static_cast<uint16_t>(status | (0x0100u << (2 * port)));
  }
  if (!s.powered) status = 0;
  s.memory[kRegDlStatus] = static_cast<uint8_t>(status);
  s.memory[kRegDlStatus + 1] = static_cast<uint8_t>(status >> 8);
}

void Segment::LoseLink(std::size_t slave, uint8_t port) {
  Slave& s = slaves_[slave];
  if (!s.powered) return;
  Saturating(s.memory[kRegLostLink + port]);
  if (((s.memory[kRegDlLoopControl] >> (2 * port)) & 0x03) == kLoopAutoClose) s.autoClosed[port] = true;
}

SimStatus Segment::SetCable(std::size_t cable, bool connected) {
  if (cable >= cables_.size()) return SimStatus::OutOfRange;
  CableEnd ends[2];
  CableEnds(cable, ends);
  bool before[2] = {};
  for (int i = 0; i < 2; ++i) before[i] = ends[i].slave != SIZE_MAX && Link(ends[i].slave, ends[i].port);
  cables_[cable].connected = connected;
  for (int i = 0; i < 2; ++i) {
    if (ends[i].slave == SIZE_MAX) continue;
    if (before[i] && !Link(ends[i].slave, ends[i].port)) LoseLink(ends[i].slave, ends[i].port);
    RefreshDlStatus(ends[i].slave);
  }
  return SimStatus::Ok;
}

SimStatus Segment::SetPowered(std::size_t slave, bool on) {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  // The far end of each of the slave's cables, and whether it had link.
  CableEnd far[4];
  bool before[4] = {};
  for (uint8_t p = 0; p < 4; ++p) {
    far[p] = {SIZE_MAX, 0};
    const std::size_t cable = wiring_[slave].cable[p];
    if (cable == kNoCable) continue;
    CableEnd ends[2];
    CableEnds(cable, ends);
    far[p] = (ends[0].slave == slave && ends[0].port == p) ? ends[1] : ends[0];
    before[p] = far[p].slave != SIZE_MAX && Link(far[p].slave, far[p].port);
  }
  Slave& s = slaves_[slave];
  if (on && !s.powered) ResetWire(s);
  s.powered = on;
  for (uint8_t p = 0; p < 4; ++p) {
    if (far[p].slave == SIZE_MAX) continue;
    if (before[p] && !Link(far[p].slave, far[p].port)) LoseLink(far[p].slave, far[p].port);
    RefreshDlStatus(far[p].slave);
  }
  RefreshDlStatus(slave);
  return SimStatus::Ok;
}

void Segment::NoteEscWrite(Slave& slave, uint32_t address) {
  uint8_t* m = slave.memory.data();
  if (address == kRegDlLoopControl) {
    // Writing the loop setting again reopens a port that auto-close shut.
    std::fill(std::begin(slave.autoClosed), std::end(slave.autoClosed), false);
    dlDirty_ = true;
    return;
  }
  if (address < kRegDcReceiveTime) {
    // Error counters: a write clears the counter's group, whatever the value.
    if (address < kRegProcessingUnitError) {
      std::memset(m + kRegRxErrorCounters, 0, 12);
    } else if (address < kRegLostLink) {
      m[address] = 0;
    } else {
      std::memset(m + kRegLostLink, 0, 4);
    }
    return;
  }
  NoteDcWrite(slave, address);
}

FrameOutcome Segment::Process(std::span<uint8_t> frame) { return Process(frame, 0, nullptr); }

Segment::FrameKind Segment::Classify(std::span<const uint8_t> frame, std::size_t* datagrams) const {
  const std::size_t size = frame.size();
  const uint8_t* f = frame.data();
  if (size < kEthHeaderSize || size > kMaxFrameSize) return FrameKind::Invalid;
  if (static_cast<uint16_t>((f[12] << 8) | f[13]) != kEtherTypeEcat) return FrameKind::Other;
  if (size < kEthHeaderSize + kEcatHeaderSize) return FrameKind::Invalid;
  const uint16_t header = Word(f + kEthHeaderSize);
  if ((header >> 12) != 1) return FrameKind::Other;
  const std::size_t begin = kEthHeaderSize + kEcatHeaderSize;
  const std::size_t end = begin + (header & 0x07FFu);
  if (end > size) return FrameKind::Invalid;
  // The whole datagram chain is checked before any slave acts: a frame that
  // turns out malformed is lost without side effects.
  std::size_t offset = begin;
  std::size_t count = 0;
  for (;;) {
    if (offset + kDatagramHeaderSize + kWkcSize > end) return FrameKind::Invalid;
    const uint16_t lengthWord = Word(f + offset + 6);
    const std::size_t next = offset + kDatagramHeaderSize + (lengthWord & 0x07FFu) + kWkcSize;
    if (next > end) return FrameKind::Invalid;
    ++count;
    offset = next;
    if ((lengthWord & kMoreFollows) == 0) break;
  }
  *datagrams = count;
  return FrameKind::Ecat;
}

void Segment::RunDatagrams(Slave& slave, uint8_t* frame, std::size_t datagrams) {
  std::size_t offset = kEthHeaderSize + kEcatHeaderSize;
  for (std::size_t i = 0; i < datagrams; ++i) {
    const uint16_t length = Word(frame + offset + 6) & 0x07FFu;
    RunDatagram(slave, frame + offset, length);
    offset += kDatagramHeaderSize + length + kWkcSize;
  }
}

// The frame's way from the master's channel through the controllers' ports
// and cables; each controller passes it on by the port rule. arrive(slave,
// port, physical, at) runs at each controller port it arrives at (physical:
// over the cable, not looped back through a closed port 0) and returns false
// where the frame is destroyed. `at` follows the frame's start along the
// delays. Returns the channel the frame comes back on, or -1 when lost.
template <typename Arrive>
int Segment::Walk(uint16_t channel, uint64_t& at, Arrive&& arrive) const {
  const std::size_t n = slaves_.size();
  if (channel > 1 || !ChannelLink(channel)) return -1;
  std::size_t k = channel == 0 ? 0 : n - 1;
  uint8_t port = channel == 0 ? 0 : 1;
  at += cables_[channel == 0 ? 0 : n].delayNs;
  bool physical = true;
  // Each controller passes a frame at most twice per port: a circulating
  // frame dies on its second pass through a closed port 0; others that
  // would loop for ever are lost at this bound.
  const std::size_t maxSteps = 8 * (n + 1);
  for (std::size_t step = 0; step < maxSteps; ++step) {
    const Slave& s = slaves_[k];
    // A removed slave is a joint of the cables around it: the frame passes
    // on untouched, without delay, to the next port with a cable that has
    // link, back where it came from when there is none.
    const bool removed = s.faults.removed;
    if (!removed) {
      if (physical && !PortOpen(k, port)) return -1;  // a closed port takes nothing from its cable
      if (!arrive(k, port, physical, at)) return -1;
      at += port == 0   ? s.description.processingDelayNs
            : port == 1 ? s.description.forwardDelayNs
            : port == 2 ? s.description.forwardDelayPort2Ns
                        : s.description.forwardDelayPort3Ns;
    }
    uint8_t out = port;
    bool open = false;
    for (int i = 0; i < 4; ++i) {
      out = kNextPort[out];
      if (removed ? Link(k, out) : PortOpen(k, out)) {
        open = true;
        break;
      }
      if (out == 0 && !removed) break;
    }
    if (!open) {  // closed port 0: back into the processing unit
      port = 0;
      physical = false;
      continue;
    }
    if (!Link(k, out)) return -1;  // forced open without a link: the frame is gone
    physical = true;
    const std::size_t cable = wiring_[k].cable[out];
    if (!removed) at += cables_[cable].delayNs;
    if (out == 0) {
      if (wiring_[k].upstream == SIZE_MAX) return 0;
      port = wiring_[k].upstreamPort;
      k = wiring_[k].upstream;
    } else {
      if (cable == n) return 1;
      k = cable;
      port = 0;
    }
  }
  return -1;
}

FrameOutcome Segment::Process(std::span<uint8_t> frame, uint16_t channel, FrameRoute* route) {
  if (route != nullptr) *route = FrameRoute{};
  std::size_t datagrams = 0;
  FrameKind kind = Classify(frame, &datagrams);
  const bool ecat = kind == FrameKind::Ecat;
  bool corrupted = false;  // a frame-loss fault struck on the way
  const std::size_t lossAt = lossAt_;
  lossAt_ = SIZE_MAX;
  uint8_t* f = frame.data();
  const uint32_t seq = ++frameSeq_;
  const std::size_t n = slaves_.size();
  bool marked = false;     // an invalid frame already counted by a controller
  uint64_t at = now_;
  const int back = Walk(channel, at, [&](std::size_t k, uint8_t port, bool physical, uint64_t arrival) {
    Slave& s = slaves_[k];
    if (physical && port == 0 && k == lossAt && kind == FrameKind::Ecat) {
      kind = FrameKind::Invalid;  // corrupted on the cable into this slave
      corrupted = true;
    }
    if (physical) {
      s.rxSeq[port] = seq;
      s.rxAt[port] = arrival;
      // The first controller to see a malformed frame counts it invalid;
      // the ones after it count a forwarded error on their receiving port.
      if (kind == FrameKind::Invalid) {
        Saturating(s.memory[marked ? kRegForwardedRxError + port : kRegRxErrorCounters + 2 * port]);
        marked = true;
      }
    }
    if (port != 0 || kind == FrameKind::Invalid) return true;
    f[6] |= 0x02;  // every frame through a processing unit leaves locally administered
    if (kind == FrameKind::Other) return (s.memory[kRegDlControl] & 0x01) == 0;  // forwarding rule
    if (!PortOpen(k, 0)) {
      uint8_t* lengthWord = f + kEthHeaderSize + kEcatHeaderSize + 6;
      if ((lengthWord[1] & (kCirculatingBit >> 8)) != 0) return false;  // went round once already
      lengthWord[1] = static_cast<uint8_t>(lengthWord[1] | (kCirculatingBit >> 8));
    }
    if (s.dcBits != 0) DcVisit(s, arrival);
    RunDatagrams(s, f, datagrams);
    if (s.dcBits != 0) DcAfterVisit(s);
    return true;
  });

  if (ecat) RunEndOfFrame();
  if (latchPending_) {
    latchPending_ = false;
    for (Slave& s : slaves_) {
      if (s.latchRequested) DcLatchReceiveTimes(s, seq);
    }
  }
  // Loop control written in this frame may change any port; otherwise only
  // an EEPROM reload can (bit 0), which a compare per slave catches.
  for (std::size_t i = 0; i < n; ++i) {
    const Slave& s = slaves_[i];
    if (dlDirty_ || ((s.eepromStatus & kEepromNotLoaded) == 0) != ((s.memory[kRegDlStatus] & 0x01) != 0)) {
      RefreshDlStatus(i);
    }
  }
  dlDirty_ = false;

  if (corrupted) {
    ++counters_.lost;  // the master drops the answer: it fails the checksum
    return FrameOutcome::Lost;
  }
  if (kind == FrameKind::Invalid) {
    ++counters_.invalid;
    return FrameOutcome::Invalid;
  }
  if (back < 0) {
    ++counters_.lost;
    return FrameOutcome::Lost;
  }
  if (route != nullptr) {
    route->returned = true;
    route->channel = static_cast<uint16_t>(back);
    route->delayNs = at - now_ + kWireNsPerByte * frame.size();
  }
  if (kind == FrameKind::Other) {
    ++counters_.forwarded;
    return FrameOutcome::Forwarded;
  }
  ++counters_.processed;
  return FrameOutcome::Processed;
}

SimStatus Segment::PropagationDelay(std::size_t slave, int64_t* ns) const {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  if (ns == nullptr) return SimStatus::OutOfRange;
  std::size_t reference = 0;
  while (reference < slaves_.size() && slaves_[reference].dcBits == 0) ++reference;
  if (reference == slaves_.size()) return SimStatus::Unavailable;
  // The way an EtherCAT frame would go, without acting on anything: the
  // first pass through each processing unit is when it reads and writes.
  uint64_t at = 0;
  uint64_t reached[2] = {};
  bool seen[2] = {false, false};
  bool circulating = false;
  Walk(0, at, [&](std::size_t k, uint8_t port, bool, uint64_t arrival) {
    if (port != 0) return true;
    if (!PortOpen(k, 0)) {
      if (circulating) return false;
      circulating = true;
    }
    for (int i = 0; i < 2; ++i) {
      if (k == (i == 0 ? reference : slave) && !seen[i]) {
        seen[i] = true;
        reached[i] = arrival;
      }
    }
    return true;
  });
  if (!seen[0] || !seen[1]) return SimStatus::Unavailable;
  *ns = static_cast<int64_t>(reached[1] - reached[0]);
  return SimStatus::Ok;
}

}  // namespace ecatsim
