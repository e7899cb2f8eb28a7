/*
 * Applies timed faults to a simulated EtherCAT line and to the answers that come back from it. A
 * FaultEngine holds up to kMaxRules rules, each with its own hit count and on flag. BeforeFrame
 * switches faults in the slaves and the state of the link for a frame number, reaching the slaves
 * through Segment. OnAnswer alters the bytes of an answer and returns in an AnswerFate what is
 * left to the caller, such as a delay. Rules act in the order they were added and draw from one
 * random state, so reordering rules with a random part changes what they draw.
 */
#include "ecat_segment_sim/faults.h"

namespace ecatsim {
namespace {

// These ranges rest on the order of FaultKind, so a new kind put in the wrong place silently
// changes its class. State kinds hold over a window of frames and do not go through Fires.
bool IsState(FaultKind k) { return k >= FaultKind::LinkDown && k <= FaultKind::SilentMailbox; }
bool IsSlaveFault(FaultKind k) { return k >= FaultKind::AlError && k != FaultKind::LinkDown; }
bool IsMailboxFault(FaultKind k) { return k >= FaultKind::MailboxReadLost && k <= FaultKind::EoeWrongOffset; }

MailboxFault MailboxFaultOf(FaultKind k) {
  return static_cast<MailboxFault>(static_cast<unsigned>(k) - static_cast<unsigned>(FaultKind::MailboxReadLost));
}
// The two lists run in the same order.
static_assert(static_cast<unsigned>(FaultKind::EoeWrongOffset) - static_cast<unsigned>(FaultKind::MailboxReadLost) + 1 ==
              kMailboxFaultCount);
// A spot check inside the list: by the name table CoeAbort is kind 34 and the first mailbox kind
// is 25, so both sides are 9.
static_assert(static_cast<unsigned>(FaultKind::CoeAbort) - static_cast<unsigned>(FaultKind::MailboxReadLost) ==
              static_cast<unsigned>(MailboxFault::CoeAbort));

SlaveFault SlaveFaultOf(FaultKind k) {
  switch (k) {
    case FaultKind::AlError: return SlaveFault::AlError;
    case FaultKind::FrameLoss: return SlaveFault::FrameLoss;
    case FaultKind::CableBreak: return SlaveFault::CableBreak;
    case FaultKind::PowerOff: return SlaveFault::PowerOff;
    case FaultKind::Removed: return SlaveFault::Removed;
    case FaultKind::Stuck: return SlaveFault::Stuck;
    case FaultKind::Refuse: return SlaveFault::Refuse;
    case FaultKind::PdiStall: return SlaveFault::PdiStall;
    case FaultKind::EepromBusy: return SlaveFault::EepromBusy;
    case FaultKind::EepromFail: return SlaveFault::EepromFail;
    case FaultKind::EepromHeld: return SlaveFault::EepromHeld;
    default: return SlaveFault::SilentMailbox;
  }
}

// The n-th datagram of an answer, bounded by the answer's length; null when
// the chain ends before it.
uint8_t* FindDatagram(uint8_t* bytes, uint16_t length, int index, uint16_t* dataLength) {
  std::size_t offset = kEthHeaderSize + kEcatHeaderSize;
  for (int i = 0;; ++i) {
    // The header and counter must fit before the length word is read, and the data is checked
    // again after it, because that word comes from the answer itself and may claim more than is
    // there.
    if (offset + kDatagramHeaderSize + kWkcSize > length) return nullptr;
    const uint16_t word = static_cast<uint16_t>(bytes[offset + 6] | (bytes[offset + 7] << 8));
    const std::size_t data = word & 0x07FFu;
    if (offset + kDatagramHeaderSize + data + kWkcSize > length) return nullptr;
    if (i == index) {
      *dataLength = static_cast<uint16_t>(data);
      return bytes + offset;
    }
    if ((word & 0x8000u) == 0) return nullptr;
    // With 2 data bytes, the datagram at 16 is followed by one at 16 + 10 + 2 + 2 = 30.
    offset += kDatagramHeaderSize + data + kWkcSize;
  }
}

}  // namespace

// Segment side of the slave faults.

SimStatus Segment::SetSlaveFault(std::size_t index, SlaveFault fault, bool on, uint16_t value) {
  if (index >= slaves_.size()) return SimStatus::NoSuchSlave;
  Slave& slave = slaves_[index];
  SlaveFaultState& f = slave.faults;
  uint8_t* m = slave.memory.data();
  switch (fault) {
    case SlaveFault::PowerOff:
      // Ending the fault on a slave that has power does nothing, so it is not reset needlessly.
      if (!on && !slave.powered) {
        PowerOn(index);
      } else if (on) {
        SetPowered(index, false);
      }
      break;
    case SlaveFault::CableBreak:
      f.cableBroken = on;
      SetCable(index, !on);
      break;
    case SlaveFault::Removed: f.removed = on; break;
    case SlaveFault::Stuck: f.stuck = on; break;
    case SlaveFault::Refuse: f.refuseCode = on ? (value != 0 ? value : 0x0001) : 0; break;
    case SlaveFault::AlError:
      if (on) {
        // Keeps the state in the low four bits and adds the error flag. Nothing is undone when
        // `on` is false: the error stays until the master acknowledges it.
        m[kRegAlStatus] = static_cast<uint8_t>((m[kRegAlStatus] & 0x0F) | kAlError);
        m[kRegAlStatusCode] = static_cast<uint8_t>(value != 0 ? value : 0x0001);
        m[kRegAlStatusCode + 1] = static_cast<uint8_t>((value != 0 ? value : 0x0001) >> 8);
      }
      break;
    case SlaveFault::FrameLoss:
      if (on) lossAt_ = index;
      break;
    case SlaveFault::PdiStall:
      // The application stops; the PDI watchdog expires after its own time.
      StallPdi(index, on);
      break;
    case SlaveFault::EepromBusy:
      f.eepromBusy = on;
      // Busy stays until the fault ends; a command under way then finishes
      // after its own polls.
      if (on) {
        slave.eepromStatus |= kEepromBusy;
      } else if (slave.eepromBusyLeft == 0) {
        slave.eepromStatus = static_cast<uint16_t>(slave.eepromStatus & ~kEepromBusy);
      }
      // The register is a copy of eepromStatus and has to follow each change, low byte first.
      m[kRegEepromControl] = static_cast<uint8_t>(slave.eepromStatus);
      m[kRegEepromControl + 1] = static_cast<uint8_t>(slave.eepromStatus >> 8);
      break;
    case SlaveFault::EepromFail: f.eepromFail = on; break;
    case SlaveFault::EepromHeld:
      m[kRegEepromConfig + 1] = static_cast<uint8_t>(on ? (m[kRegEepromConfig + 1] | 0x01) : (m[kRegEepromConfig + 1] & ~0x01));
      break;
    case SlaveFault::SilentMailbox: f.silentMailbox = on; break;
  }
  return SimStatus::Ok;
}

const SlaveFaultState* Segment::SlaveFaults(std::size_t slave) const {
  return slave < slaves_.size() ? &slaves_[slave].faults : nullptr;
}

void Segment::PowerOn(std::size_t index) {
  // An ESC reset: everything as built (Init, station address 0), but the
  // EEPROM keeps what was written to it and is loaded again. Assigning over
  // equal-sized vectors reuses their storage.
  Slave& slave = slaves_[index];
  // Taken out first, because the copy from powerOn_ would overwrite it.
  std::vector<uint16_t> sii = std::move(slave.sii);
  slave = powerOn_[index];
  slave.sii = std::move(sii);
  uint8_t* m = slave.memory.data();
  m[kRegAlControl] = kAlInit;
  m[kRegAlStatus] = kAlInit;
  m[kRegAlStatusCode] = m[kRegAlStatusCode + 1] = 0;
  ReloadEeprom(slave);
  m[kRegEepromControl] = static_cast<uint8_t>(slave.eepromStatus);
  m[kRegEepromControl + 1] = static_cast<uint8_t>(slave.eepromStatus >> 8);
  // The wire side comes up again: links, DL status and a restarted clock.
  slave.powered = false;
  SetPowered(index, true);
}

// True tells the caller to leave the request alone. A stuck slave also forgets it, so it has to be
// sent again; a stalled one keeps it pending.
bool Segment::FaultHoldsAlRequest(Slave& slave) {
  if (slave.faults.stuck) {
    slave.alPending = false;
    return true;
  }
  return slave.sm.pdiStalled;  // the request waits for the application
}

// The rule engine.

void FaultEngine::Seed(uint64_t seed) {
  state_ = seed;
  for (std::size_t i = 0; i < count_; ++i) rules_[i].hits = 0;
}

void FaultEngine::Clear(Segment& segment) {
  for (std::size_t i = 0; i < count_; ++i) {
    const Active& a = rules_[i];
    // Only state rules set the on flag, so a one-time effect such as AlError stays in the slave.
    if (a.on && IsSlaveFault(a.rule.kind)) segment.SetSlaveFault(a.rule.slave, SlaveFaultOf(a.rule.kind), false);
  }
  count_ = 0;
  linkDown_ = false;
}

uint64_t FaultEngine::Next() {
  // splitmix64: small, fast and the same on every platform.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

SimStatus FaultEngine::Add(const FaultRule& rule, std::size_t slaveCount) {
  // Fires takes a remainder by `every`, so zero must not get in.
  if (count_ == kMaxRules || rule.every == 0) return SimStatus::OutOfRange;
  if (IsSlaveFault(rule.kind) && rule.slave >= slaveCount) return SimStatus::NoSuchSlave;
  rules_[count_++] = Active{rule, 0, false};
  return SimStatus::Ok;
}

// Asks about a frame without changing anything, so it can look ahead. Like the window in
// BeforeFrame, it ignores `every` and chancePpm.
bool FaultEngine::LinkDownAt(uint32_t frame) const {
  for (std::size_t i = 0; i < count_; ++i) {
    const FaultRule& r = rules_[i].rule;
    // frame - from cannot wrap after the first test, while from + times could.
    if (r.kind == FaultKind::LinkDown && frame >= r.from && (r.times == kAlways || frame - r.from < r.times)) return true;
  }
  return false;
}

// Counts a hit only when it returns true, so `times` limits the firings and not the attempts. From
// 2, every 2, times 2 fires at frames 2 and 4; at frame 6 the hits are used up.
bool FaultEngine::Fires(Active& a, uint32_t frame) {
  const FaultRule& r = a.rule;
  if (frame < r.from || a.hits >= r.times || (frame - r.from) % r.every != 0) return false;
  // The dice roll only where a chance is given, so rules without one leave
  // the sequence of the others unchanged.
  if (r.chancePpm < 1000000 && Next() % 1000000 >= r.chancePpm) return false;
  ++a.hits;
  return true;
}

void FaultEngine::BeforeFrame(Segment& segment, uint32_t frame) {
  bool link = false;
  for (std::size_t i = 0; i < count_; ++i) {
    Active& a = rules_[i];
    const FaultRule& r = a.rule;
    if (IsState(r.kind)) {
      const bool within = frame >= r.from && (r.times == kAlways || frame - r.from < r.times);
      // Acts on the edges only: a rule from 3 times 2 sets its fault at frame 3 and ends it at
      // frame 5.
      if (within != a.on) {
        a.on = within;
        if (r.kind != FaultKind::LinkDown) {
          segment.SetSlaveFault(r.slave, SlaveFaultOf(r.kind), within, static_cast<uint16_t>(r.value));
        }
      }
      if (r.kind == FaultKind::LinkDown && a.on) link = true;
    } else if (IsMailboxFault(r.kind) && Fires(a, frame)) {
      segment.ArmMailboxFault(r.slave, MailboxFaultOf(r.kind), r.value);
    } else if (IsSlaveFault(r.kind) && Fires(a, frame)) {
      if (r.kind == FaultKind::ClockJump) {
        segment.StepClock(r.slave, static_cast<int32_t>(r.value));
      } else {
        segment.SetSlaveFault(r.slave, SlaveFaultOf(r.kind), true, static_cast<uint16_t>(r.value));
      }
    }
  }
  // Built anew from all rules, so one link rule ending does not raise the link while another holds
  // it down.
  linkDown_ = link;
}

AnswerFate FaultEngine::OnAnswer(uint32_t frame, uint8_t* bytes, uint16_t& length, uint16_t& channel) {
  AnswerFate fate;
  uint16_t truncateTo = length;
  for (std::size_t i = 0; i < count_; ++i) {
    Active& a = rules_[i];
    const FaultRule& r = a.rule;
    // The kind is tested first, so that Fires does not count hits here for rules that belong to
    // BeforeFrame.
    if (r.kind > FaultKind::WrongChannel || !Fires(a, frame)) continue;
    uint16_t dataLength = 0;
    uint8_t* datagram = r.datagram >= 0 ? FindDatagram(bytes, length, r.datagram, &dataLength) : nullptr;
    switch (r.kind) {
      case FaultKind::Drop: fate.drop = true; break;
      case FaultKind::Delay: fate.delayNs += r.value; break;
      case FaultKind::Duplicate: fate.duplicate = true; break;
      case FaultKind::LateReuse: fate.holdFrames = r.value != 0 ? r.value : 1; break;
      case FaultKind::Truncate: {
        // A seeded cut somewhere inside the answer when no length is given.
        const uint16_t cut = r.value != 0 ? static_cast<uint16_t>(r.value)
                                          : static_cast<uint16_t>(length > 1 ? Next() % (length - 1) + 1 : 0);
        // Applied only after the loop, so that later rules still see the whole answer. The
        // shortest cut wins, and a cut past the end changes nothing.
        if (cut < truncateTo) truncateTo = cut;
        break;
      }
      case FaultKind::CorruptEtherType:
        // The mask is 1 to 255 and never 0, so the byte always changes.
        if (length > 13) bytes[13] = static_cast<uint8_t>(bytes[13] ^ (Next() % 255 + 1));
        break;
      case FaultKind::CorruptLength: {
        // A negative index means the length word of the frame header instead of a datagram's.
        uint8_t* word = datagram != nullptr ? datagram + 6 : (r.datagram < 0 && length > 15 ? bytes + 14 : nullptr);
        if (word != nullptr) {
          const uint16_t old = static_cast<uint16_t>(word[0] | (word[1] << 8));
          // Adds 1 to 16 within the 11 length bits and keeps the bits above them: 0x8004 with 5
          // added becomes 0x8009.
          const uint16_t changed = static_cast<uint16_t>((old & ~0x07FFu) | ((old + Next() % 16 + 1) & 0x07FFu));
          word[0] = static_cast<uint8_t>(changed);
          word[1] = static_cast<uint8_t>(changed >> 8);
        }
        break;
      }
      case FaultKind::CorruptData:
        if (datagram != nullptr && dataLength > 0) {
          // Picks one bit of the data: in 4 bytes, bit 13 is bit 5 of byte 1.
          const uint64_t bit = Next() % (dataLength * 8u);
          datagram[kDatagramHeaderSize + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
        break;
      case FaultKind::CorruptWkc:
        if (datagram != nullptr) {
          uint8_t* wkc = datagram + kDatagramHeaderSize + dataLength;
          const uint16_t raised = static_cast<uint16_t>((wkc[0] | (wkc[1] << 8)) + (r.value != 0 ? r.value : 1));
          wkc[0] = static_cast<uint8_t>(raised);
          wkc[1] = static_cast<uint8_t>(raised >> 8);
        }
        break;
      case FaultKind::Circulating:
        if (datagram != nullptr) datagram[7] |= 0x40;
        break;
      case FaultKind::WrongChannel: channel = static_cast<uint16_t>(channel ^ 1u); break;
      default: break;
    }
  }
  length = truncateTo;
  return fate;
}

}  // namespace ecatsim
