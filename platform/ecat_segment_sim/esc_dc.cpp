// Distributed clocks of a slave controller: a free-running local clock with
// its drift, receive-time latches, the system time (local time + offset) and
// the loop that slews the local clock toward the system time written to it.
#include <algorithm>

#include "ecat_segment_sim/segment.h"

namespace ecatsim {
namespace {

constexpr int64_t kBillion = 1000000000;
// Loop gains in ppb per (ns of error / ns since the last write): the rate
// removes half the error over the next interval, and a tenth of it goes into
// the integral that learns the drift.
constexpr int64_t kProportionalGain = kBillion / 2;
constexpr int64_t kIntegralGain = kBillion / 10;
constexpr int64_t kMaxIntegralPpb = 10000000;     // 1 %, above any described drift
constexpr int64_t kMaxCorrectionPpb = 100000000;  // 10 %: a 10 ns tick may add 9 to 11 ns
constexpr int64_t kMaxError = 0x7FFFFFFF;

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

uint64_t LittleEndian(const uint8_t* p, std::size_t bytes) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Offsets from 0x0900 that the controller sets and the wire cannot: receive
// times, system time (a write feeds the loop), processing-unit time, the
// difference and the speed counter difference; on a 32-bit clock also the
// offset's upper half.
bool DcReadOnly(uint32_t offset, uint8_t bits) {
  if (offset < 0x20) return true;
  if (bits == 32 && offset >= 0x24 && offset < 0x28) return true;
  return (offset >= 0x2C && offset < 0x30) || offset == 0x32 || offset == 0x33;
}

}  // namespace

uint64_t Segment::LocalAt(const Slave& slave, uint64_t at, int64_t* remainder) {
  // Whole seconds and the rest are scaled apart so nothing overflows for any
  // virtual time; the remainder keeps fractions of a nanosecond exact.
  const auto elapsed = static_cast<int64_t>(at - slave.anchorVirtual);
  const int64_t seconds = FloorDiv(elapsed, kBillion);
  const int64_t rest = elapsed - seconds * kBillion;
  const int64_t fraction = slave.anchorRemainder + rest * slave.ratePpb;
  const int64_t carry = FloorDiv(fraction, kBillion);
  if (remainder != nullptr) *remainder = fraction - carry * kBillion;
  return slave.anchorLocal + static_cast<uint64_t>(elapsed) + static_cast<uint64_t>(seconds * slave.ratePpb + carry);
}

void Segment::SetClockRate(Slave& slave, uint64_t at, int64_t ratePpb) {
  int64_t remainder = 0;
  slave.anchorLocal = LocalAt(slave, at, &remainder);
  slave.anchorVirtual = at;
  slave.anchorRemainder = remainder;
  slave.ratePpb = ratePpb;
}

SimStatus Segment::LocalTime(std::size_t slave, uint64_t* ns) const {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  if (ns == nullptr) return SimStatus::OutOfRange;
  *ns = LocalAt(slaves_[slave], now_);
  return SimStatus::Ok;
}

SimStatus Segment::SystemTimeAt(std::size_t slave, uint64_t at, uint64_t* ns) const {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  if (ns == nullptr) return SimStatus::OutOfRange;
  const Slave& s = slaves_[slave];
  if (s.dcBits == 0) return SimStatus::Unavailable;
  const uint64_t system = LocalAt(s, at) + LittleEndian(s.memory.data() + kRegDcSystemTimeOffset, s.dcBits / 8);
  *ns = s.dcBits == 64 ? system : (system & 0xFFFFFFFFu);
  return SimStatus::Ok;
}

SimStatus Segment::StepClock(std::size_t slave, int64_t ns) {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  Slave& s = slaves_[slave];
  // Re-anchored now, so the step leaves the rate and the fraction alone.
  SetClockRate(s, now_, s.ratePpb);
  s.anchorLocal += static_cast<uint64_t>(ns);
  return SimStatus::Ok;
}

void Segment::ShowDc(Slave& slave, uint16_t address, uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto byte = static_cast<uint8_t>(value >> (8 * i));
    slave.memory[address + i] = byte;
    const std::size_t offset = address + i - kRegDcReceiveTime;
    if (offset < slave.dcShadow.size()) slave.dcShadow[offset] = byte;
  }
}

void Segment::DcVisit(Slave& slave, uint64_t at) {
  // Reads of the system time return its value when the frame reached the
  // processing unit.
  slave.frameAt = at;
  slave.frameLocal = LocalAt(slave, at);
  slave.timeWrittenMask = 0;
  const std::size_t bytes = slave.dcBits / 8;
  const uint64_t offset = LittleEndian(slave.memory.data() + kRegDcSystemTimeOffset, bytes);
  ShowDc(slave, kRegDcSystemTime, slave.frameLocal + offset, bytes);
}

void Segment::NoteDcWrite(Slave& slave, uint32_t address) {
  uint8_t* m = slave.memory.data();
  if (slave.dcBits == 0) {
    m[address] = 0;  // no clock: the registers read zero
    return;
  }
  const uint32_t offset = address - kRegDcReceiveTime;
  if (offset < 4) {
    slave.latchRequested = true;
    latchPending_ = true;
  } else if (offset >= 0x10 && offset < 0x18) {
    slave.timeWritten[offset - 0x10] = m[address];
    slave.timeWrittenMask = static_cast<uint8_t>(slave.timeWrittenMask | (1u << (offset - 0x10)));
  } else if (offset == 0x30 || offset == 0x31) {
    // A new speed counter start restarts the loop from the bare drift.
    slave.loopIntegralPpb = 0;
    slave.haveTimeWrite = false;
    SetClockRate(slave, slave.frameAt, slave.driftPpb);
  }
  if (offset < slave.dcShadow.size() && DcReadOnly(offset, slave.dcBits)) m[address] = slave.dcShadow[offset];
}

void Segment::DcAfterVisit(Slave& slave) {
  const uint8_t mask = slave.timeWrittenMask;
  slave.timeWrittenMask = 0;
  std::size_t bytes = 0;
  if (mask == 0xFF && slave.dcBits == 64) {
    bytes = 8;
  } else if ((mask & 0x0F) == 0x0F) {
    bytes = 4;  // the low half alone, or a 32-bit clock
  } else {
    return;  // a partial write compares nothing
  }
  const uint64_t received = LittleEndian(slave.timeWritten, bytes);
  const uint8_t* m = slave.memory.data();
  const uint64_t offset = LittleEndian(m + kRegDcSystemTimeOffset, slave.dcBits / 8);
  const uint64_t delay = LittleEndian(m + kRegDcSystemTimeDelay, 4);
  // The written time left the reference `delay` ago: compare it with the
  // local copy of the system time taken back by that much.
  const uint64_t copy = slave.frameLocal + offset - delay;
  const int64_t difference = bytes == 8 ? static_cast<int64_t>(copy - received)
                                        : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(copy - received)));
  const int64_t error = std::clamp<int64_t>(difference, -kMaxError, kMaxError);
  const uint32_t shown = (error < 0 ? 0x80000000u : 0u) | static_cast<uint32_t>(error < 0 ? -error : error);
  ShowDc(slave, kRegDcSystemTimeDifference, shown, 4);
  if (slave.haveTimeWrite && slave.frameAt > slave.lastTimeWrite) {
    const auto interval = static_cast<int64_t>(slave.frameAt - slave.lastTimeWrite);
    slave.loopIntegralPpb = std::clamp<int64_t>(slave.loopIntegralPpb - error * kIntegralGain / interval,
                                                -kMaxIntegralPpb, kMaxIntegralPpb);
    const int64_t correction = std::clamp<int64_t>(slave.loopIntegralPpb - error * kProportionalGain / interval,
                                                   -kMaxCorrectionPpb, kMaxCorrectionPpb);
    SetClockRate(slave, slave.frameAt, slave.driftPpb + correction);
  }
  slave.lastTimeWrite = slave.frameAt;
  slave.haveTimeWrite = true;
}

void Segment::DcLatchReceiveTimes(Slave& slave, uint32_t frameSeq) {
  slave.latchRequested = false;
  if (slave.dcBits == 0) return;
  for (uint8_t port = 0; port < 4; ++port) {
    if (slave.rxSeq[port] == frameSeq) {
      ShowDc(slave, static_cast<uint16_t>(kRegDcReceiveTime + 4 * port), LocalAt(slave, slave.rxAt[port]), 4);
    }
  }
  ShowDc(slave, kRegDcProcessingUnitTime, slave.frameLocal, slave.dcBits / 8);
}

}  // namespace ecatsim
