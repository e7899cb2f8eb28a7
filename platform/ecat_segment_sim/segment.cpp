/*
 * Models a line of EtherCAT slaves as register memories and executes datagrams on them.
 * RunDatagram handles one datagram at one slave, picks the addressing scheme and hands the data to
 * Physical or Logical, which copy bytes between frame and memory and advance the working counter.
 * Wire writes to the AL and EEPROM control registers only set pending flags through NoteWrite;
 * RunEndOfFrame acts on them later, and Advance runs AL requests whose delay has passed. The
 * EEPROM status proper lives in the slave structure and is mirrored into its register. Create
 * validates and builds the slaves, while Read and Write reach memory without the wire's rules.
 */
#include "ecat_segment_sim/segment.h"

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/sii_image.h"

#include <algorithm>
#include <cstring>

namespace ecatsim {
namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Registers the EtherCAT side cannot change: DL information, the alias (loaded
// from the EEPROM), DL status and AL status/code are set by the controller or
// the application only.
bool WritableFromWire(uint32_t address) {
  // The blocked bytes are 0x0000-0x000F, 0x0012-0x0013, 0x0110-0x0111, 0x0130-0x0135 and 0x0501.
  // Callers test byte by byte, so a write that spans a blocked range can still change the bytes
  // around it.
  return !(address < 0x0010 || (address >= 0x0012 && address < 0x0014) || address == 0x0501 || (address >= 0x0110 && address < 0x0112) ||
           (address >= 0x0130 && address < 0x0136));
}

// Words the EEPROM holds as its size word declares it (Kbit - 1 at word
// 0x3E); an image without one is its own size.
std::size_t DeclaredSiiWords(const std::vector<uint16_t>& sii) {
  if (sii.size() <= kSiiSize) return sii.size();
  // One Kbit is 64 words, so a size word of 1 declares (1 + 1) * 64 = 128 words. The maximum keeps
  // stored words readable when the size word declares fewer.
  return std::max(sii.size(), (static_cast<std::size_t>(sii[kSiiSize]) + 1u) * 64u);
}

bool IsAutoIncrement(uint8_t c) { return c == kAprd || c == kApwr || c == kAprw || c == kArmw; }
bool IsConfigured(uint8_t c) { return c == kFprd || c == kFpwr || c == kFprw || c == kFrmw; }
bool IsBroadcast(uint8_t c) { return c == kBrd || c == kBwr || c == kBrw; }
bool IsLogical(uint8_t c) { return c == kLrd || c == kLwr || c == kLrw; }

bool GetBit(const uint8_t* bytes, uint64_t bit) { return (bytes[bit >> 3] >> (bit & 7)) & 1u; }
// Bits count from the least significant bit of byte 0, so bit 13 is bit 5 of byte 1. The other
// seven bits of the byte keep their values.
void SetBit(uint8_t* bytes, uint64_t bit, bool value) {
  const auto mask = static_cast<uint8_t>(1u << (bit & 7));
  bytes[bit >> 3] = value ? static_cast<uint8_t>(bytes[bit >> 3] | mask) : static_cast<uint8_t>(bytes[bit >> 3] & ~mask);
}

// Transitions the slave application accepts, as (from, to) per the AL state
// machine: Bootstrap only from and to Init, Op only through SafeOp.
bool TransitionAllowed(uint8_t from, uint8_t to) {
  if (to == from || to == kAlInit) return true;
  switch (from) {
    case kAlInit: return to == kAlPreOp || to == kAlBoot;
    case kAlPreOp: return to == kAlSafeOp;
    case kAlSafeOp: return to == kAlPreOp || to == kAlOp;
    case kAlOp: return to == kAlPreOp || to == kAlSafeOp;
    // Bootstrap ends up here. Init and a repeated Bootstrap were accepted above, so any other
    // target is refused.
    default: return false;
  }
}

bool KnownState(uint8_t s) { return s == kAlInit || s == kAlPreOp || s == kAlBoot || s == kAlSafeOp || s == kAlOp; }

}  // namespace

// CRC-8 with polynomial 0x07, seed 0xFF, most significant bit first and no final XOR. A first byte
// of 0xFF cancels the seed and leaves 0 after its eight shifts.
uint8_t SiiCrc8(std::span<const uint8_t> bytes) {
  uint8_t crc = 0xFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// Called once per stored byte, after the byte is in memory. AL and EEPROM commands are only
// flagged here because later bytes of the same frame, such as the EEPROM address, may still be on
// their way.
void Segment::NoteWrite(Slave& slave, uint32_t address) {
  NoteSmRegisterWrite(slave, address);
  if (address == kRegAlControl) {
    slave.alPending = true;
    // RunAlRequest reads the control register when it runs, so a second request before the due
    // time replaces the first and restarts the delay.
    slave.alDue = now_ + slave.description.transitionDelayNs;
  } else if (address == kRegEepromControl + 1) {
    // The command bits sit in the high byte of the control word. A write of the low byte alone
    // starts nothing, and RunEndOfFrame puts the status back.
    slave.eepromPending = true;
  } else if (EscWireRegister(address)) {
    NoteEscWrite(slave, address);
  }
}

void Segment::NoteRead(Slave& slave, uint32_t first, std::size_t length) {
  // Each read of the status byte while busy counts one poll.
  if (slave.faults.eepromBusy) return;
  // The read must cover the high status byte to count. A read of ten bytes from the control
  // register does; an empty read or one of just the low byte does not.
  if (slave.eepromBusyLeft == 0 || first > kRegEepromControl + 1u || first + length <= kRegEepromControl + 1u) return;
  // The last poll still returned busy, since its data was copied before this call. The command
  // itself runs at the end of the frame, so the next frame sees the result.
  if (--slave.eepromBusyLeft == 0) slave.eepromRun = true;
}

// Recomputes the checksum over words 0 to 6, low byte first, and compares it with the low byte of
// word 7. Runs at creation and on the reload command, so a changed alias word takes effect only
// then.
void Segment::ReloadEeprom(Slave& slave) {
  uint8_t config[14] = {};
  for (std::size_t i = 0; i < 7 && i < slave.sii.size(); ++i) {
    config[2 * i] = static_cast<uint8_t>(slave.sii[i]);
    config[2 * i + 1] = static_cast<uint8_t>(slave.sii[i] >> 8);
  }
  const bool good = slave.sii.size() > 7 && (slave.sii[7] & 0xFF) == SiiCrc8(config);
  // Both error bits are dropped first so that a reload of a repaired image clears an earlier
  // failure. The other status bits stay.
  slave.eepromStatus = static_cast<uint16_t>(slave.eepromStatus & ~(kEepromChecksumError | kEepromNotLoaded));
  // A bad checksum leaves the configuration, alias included, unloaded.
  if (!good) slave.eepromStatus |= kEepromChecksumError | kEepromNotLoaded;
  PutLe16(slave.memory.data() + kRegStationAlias, good ? slave.sii[4] : 0);
}

void Segment::StartEepromCommand(Slave& slave) {
  // Cleared before the early returns, so an ignored command is dropped and not tried again after
  // the next frame.
  slave.eepromPending = false;
  uint8_t* m = slave.memory.data();
  // At this point the register holds what the wire wrote, not the status; the status is in
  // eepromStatus.
  const uint16_t written = Le16(m + kRegEepromControl);
  const bool pdiHolds = (m[kRegEepromConfig + 1] & 0x01) != 0;
  // The wire may set the command and the write enable; the status is the
  // controller's. Commands while busy or while the PDI holds the EEPROM are
  // ignored.
  const uint16_t command = written & (kEepromCmdRead | kEepromCmdWrite | kEepromCmdReload);
  if ((slave.eepromStatus & kEepromBusy) != 0 || pdiHolds || command == 0) {
    PutLe16(m + kRegEepromControl, slave.eepromStatus);
    return;
  }
  // Latched here, so a write to the address register while the command is busy does not redirect
  // it.
  slave.eepromAddress = Le32(m + kRegEepromAddress);
  // Only the errors of the previous command are cleared. The checksum and read-size bits describe
  // the slave and must survive.
  slave.eepromStatus = static_cast<uint16_t>((slave.eepromStatus & ~(kEepromCommandError | kEepromWriteEnableError)) |
                                             command | (written & kEepromWriteEnable));
  if (slave.description.eepromBusyPolls > 0) {
    // The command bits stay in eepromStatus while busy; RunEepromCommand takes them from there
    // once NoteRead has counted the polls down.
    slave.eepromStatus |= kEepromBusy;
    slave.eepromBusyLeft = slave.description.eepromBusyPolls;
    PutLe16(m + kRegEepromControl, slave.eepromStatus);
    return;
  }
  RunEepromCommand(slave);
}

void Segment::RunEepromCommand(Slave& slave) {
  slave.eepromRun = false;
  uint8_t* m = slave.memory.data();
  // An injected failure clears the command, which leads to the final branch and reports a command
  // error without touching the image.
  const uint16_t command =
      slave.faults.eepromFail ? 0 : slave.eepromStatus & (kEepromCmdRead | kEepromCmdWrite | kEepromCmdReload);
  const bool writeEnabled = (slave.eepromStatus & kEepromWriteEnable) != 0;
  // Busy, command and write-enable bits end with the command, so the enable is good for one write
  // and must be sent again with the next.
  uint16_t status = static_cast<uint16_t>(slave.eepromStatus &
                                          ~(kEepromBusy | kEepromCmdRead | kEepromCmdWrite | kEepromCmdReload |
                                            kEepromWriteEnable));
  const uint32_t word = slave.eepromAddress;
  if (command == kEepromCmdRead) {
    // Words the generated image does not fill are erased EEPROM (0xFFFF).
    if (word >= DeclaredSiiWords(slave.sii)) {
      status |= kEepromCommandError;
    } else {
      const std::size_t words = slave.description.eepromRead8 ? 4 : 2;
      for (std::size_t i = 0; i < words; ++i) {
        // The range check covers only the first word. A read that starts at the last stored word
        // returns that word followed by 0xFFFF.
        const uint16_t value = word + i < slave.sii.size() ? slave.sii[word + i] : 0xFFFF;
        PutLe16(m + kRegEepromData + 2 * i, value);
      }
    }
  } else if (command == kEepromCmdWrite) {
    if (!writeEnabled) {
      status |= kEepromWriteEnableError;
    } else if (word >= slave.sii.size()) {
      // Writes are limited to the stored words, not the declared size, so the image never grows
      // here.
      status |= kEepromCommandError;
    } else {
      slave.sii[word] = Le16(m + kRegEepromData);
    }
  } else if (command == kEepromCmdReload) {
    // ReloadEeprom edits eepromStatus in place. The cleaned status has to be stored before the
    // call and fetched after it, or the checksum result would be lost below.
    slave.eepromStatus = status;
    ReloadEeprom(slave);
    status = slave.eepromStatus;
  } else {
    status |= kEepromCommandError;  // more than one command bit at once
  }
  slave.eepromStatus = status;
  PutLe16(m + kRegEepromControl, status);
}

void Segment::RunEndOfFrame() {
  for (const Slave& slave : slaves_) {
    // A frame counts once, however many slaves took part in a process-data cycle.
    if (!slave.sm.processDataCycle) continue;
    ++processDataFrames_;
    break;
  }
  for (std::size_t index = 0; index < slaves_.size(); ++index) {
    Slave& slave = slaves_[index];
    if (slave.eepromPending) {
      StartEepromCommand(slave);
    } else if ((slave.memory[kRegEepromControl] | (slave.memory[kRegEepromControl + 1] << 8)) != slave.eepromStatus) {
      // A write that touched only the low byte must not change the status either.
      PutLe16(slave.memory.data() + kRegEepromControl, slave.eepromStatus);
    }
    // Comes after the pending check: a new command in the same frame as the last poll still finds
    // busy set and is ignored, and then the old command completes.
    if (slave.eepromRun) RunEepromCommand(slave);
    RunProcessDataApplication(index);
  }
  // AL requests with no delay are already due here, so the master sees the new state in its next
  // frame.
  RunDueRequests();
}

SimStatus Segment::Sii(std::size_t slave, std::vector<uint16_t>* words) const {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  if (words == nullptr) return SimStatus::OutOfRange;
  *words = slaves_[slave].sii;
  return SimStatus::Ok;
}

void Segment::RunAlRequest(Slave& slave) {
  // The pending flag stays set while a fault holds the request, so RunDueRequests tries it again
  // each time it runs.
  if (FaultHoldsAlRequest(slave)) return;
  slave.alPending = false;
  uint8_t* m = slave.memory.data();
  const uint8_t request = m[kRegAlControl];
  // Dropping the identification bit limits the identification display to the time until the next
  // request.
  uint8_t status = static_cast<uint8_t>(m[kRegAlStatus] & ~kAlIdentify);
  const uint8_t current = status & 0x0F;
  if ((status & kAlError) != 0) {
    // An error stays until the master acknowledges it.
    if ((request & kAlError) == 0) return;
    // The acknowledging request is also a state request and goes on through the checks below.
    // Status 0x11 with request 0x12 therefore ends in PreOp with code 0.
    status = current;
    PutLe16(m + kRegAlStatusCode, 0);
  }
  const uint8_t wanted = request & 0x0F;
  if (!KnownState(wanted)) {
    status = static_cast<uint8_t>(current | kAlError);
    PutLe16(m + kRegAlStatusCode, kAlCodeUnknownState);
  } else if (slave.faults.refuseCode != 0 && wanted != current) {
    // A refusal keeps the current state and adds the error bit: Init refusing SafeOp shows 0x11. A
    // request for the current state skips this injected refusal, so an error can still be
    // acknowledged.
    status = static_cast<uint8_t>(current | kAlError);
    PutLe16(m + kRegAlStatusCode, slave.faults.refuseCode);
  } else if (!TransitionAllowed(current, wanted)) {
    status = static_cast<uint8_t>(current | kAlError);
    PutLe16(m + kRegAlStatusCode, kAlCodeInvalidChange);
  } else if (const uint16_t refused = RefusalCode(slave.description, current, wanted); refused != 0) {
    status = static_cast<uint8_t>(current | kAlError);
    PutLe16(m + kRegAlStatusCode, refused);
  } else if (const uint16_t refusal = CheckTransition(slave, current, wanted); refusal != 0) {
    status = static_cast<uint8_t>(current | kAlError);
    PutLe16(m + kRegAlStatusCode, refusal);
  } else if ((request & kAlIdentify) != 0) {
    // The code register doubles as the identification value here; the set identification bit and
    // the clear error bit tell the master which one it reads.
    status = static_cast<uint8_t>(wanted | kAlIdentify);
    PutLe16(m + kRegAlStatusCode, slave.description.identification);
  } else {
    status = wanted;
    PutLe16(m + kRegAlStatusCode, 0);
  }
  m[kRegAlStatus] = status;
  if ((status & 0x0F) != current) StateChanged(slave, current, status & 0x0F);
}

void Segment::RunDueRequests() {
  for (std::size_t i = 0; i < slaves_.size(); ++i) {
    Slave& slave = slaves_[i];
    // A request with delay 1000 made at time 0 waits at 999 and runs at 1000. The application step
    // follows for each slave, with or without a request.
    if (slave.alPending && slave.alDue <= now_) RunAlRequest(slave);
    RunApplication(slave, i);
  }
}

void Segment::Advance(uint64_t ns) {
  now_ += ns;
  RunDueRequests();
}

// Returns null on failure and stores the reason if status is given. Nothing is handed out half
// built: slaves are collected locally and moved into the segment after the last one passes.
std::unique_ptr<Segment> Segment::Create(std::span<const SlaveDescription> descriptions, SimStatus* status) {
  auto fail = [status](SimStatus s) {
    if (status != nullptr) *status = s;
    return std::unique_ptr<Segment>();
  };
  if (descriptions.empty()) return fail(SimStatus::BadDescription);
  if (std::size_t at = 0; CheckTopology(descriptions, &at) != nullptr) return fail(SimStatus::BadDescription);
  std::vector<Slave> slaves;
  slaves.reserve(descriptions.size());
  for (const SlaveDescription& d : descriptions) {
    // 60 KiB of RAM above the 4 KiB register area fills the 16-bit address space exactly; the
    // counts are capped at 16 entries to fit their register blocks.
    if (d.fmmuCount > 16 || d.smCount > 16 || d.ramKiB > 60) return fail(SimStatus::BadDescription);
    if (CheckSlaveDescription(d).message != nullptr) return fail(SimStatus::BadDescription);
    Slave slave;
    slave.description = d;
    slave.memory.assign(kRamStart + static_cast<std::size_t>(d.ramKiB) * 1024u, 0);
    uint8_t* m = slave.memory.data();
    m[kRegType] = 0x11;
    m[kRegFmmuCount] = d.fmmuCount;
    m[kRegSmCount] = d.smCount;
    m[kRegRamSize] = static_cast<uint8_t>(d.ramKiB);
    m[kRegPortDesc] = 0x0F;  // ports 0 and 1 in use, 2 and 3 absent
    PutLe16(m + kRegFeatures, d.dc64 ? 0x000C : 0x0000);
    slave.sii = d.siiImage.empty() ? GenerateSiiImage(d) : d.siiImage;
    if (slave.sii.size() > 0x8000) return fail(SimStatus::BadDescription);
    // This is a plain assignment, so it must precede ReloadEeprom, which adds the checksum bits to
    // the same status.
    if (d.eepromRead8) slave.eepromStatus = kEepromReadSize8;
    ReloadEeprom(slave);
    PutLe16(m + kRegEepromControl, slave.eepromStatus);
    if (!KnownState(d.initialState)) return fail(SimStatus::BadDescription);
    m[kRegAlControl] = d.initialState;
    m[kRegAlStatus] = d.initialState;
    InitSyncManagers(slave);
    // Identification by register: the value sits there from power-on.
    if (d.identification != 0 && d.identificationAddress != kRegAlStatusCode) {
      PutLe16(m + d.identificationAddress, d.identification);
    }
    slaves.push_back(std::move(slave));
  }
  auto segment = std::unique_ptr<Segment>(new Segment(std::move(slaves)));
  if (const SimStatus wire = segment->SetUpWire(TopologyDescription{}); wire != SimStatus::Ok) return fail(wire);
  if (status != nullptr) *status = SimStatus::Ok;
  segment->powerOn_ = segment->slaves_;
  return segment;
}

SimStatus Segment::Read(std::size_t slave, uint16_t address, std::span<uint8_t> out) const {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  const auto& memory = slaves_[slave].memory;
  // The sum is formed in size_t, so address 0xFFFF plus two bytes is rejected and does not wrap to
  // 1.
  if (static_cast<std::size_t>(address) + out.size() > memory.size()) return SimStatus::OutOfRange;
  std::memcpy(out.data(), memory.data() + address, out.size());
  return SimStatus::Ok;
}

// Stands for access from the slave's own side: read-only registers can be set and NoteWrite is not
// called, so writing AL control this way starts no transition.
SimStatus Segment::Write(std::size_t slave, uint16_t address, std::span<const uint8_t> data) {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  auto& memory = slaves_[slave].memory;
  if (static_cast<std::size_t>(address) + data.size() > memory.size()) return SimStatus::OutOfRange;
  std::memcpy(memory.data() + address, data.data(), data.size());
  // Sixteen sync managers of eight bytes make 0x80 bytes. Any overlap with that block refreshes
  // the state derived from it.
  if (address < kRegSyncManager + 0x80u && address + data.size() > kRegSyncManager) RefreshSyncManagers(slaves_[slave]);
  return SimStatus::Ok;
}

// The caller must have checked that header, data and the two counter bytes lie inside the frame;
// nothing is checked here.
void Segment::RunDatagram(Slave& slave, uint8_t* datagram, uint16_t length) {
  const uint8_t command = datagram[0];
  uint8_t* data = datagram + kDatagramHeaderSize;
  uint16_t wkc = Le16(data + length);
  if (IsLogical(command)) {
    Logical(slave, command, Le32(datagram + 2), data, length, wkc);
  } else if (IsAutoIncrement(command) || IsBroadcast(command)) {
    const uint16_t adp = Le16(datagram + 2);
    if (IsBroadcast(command) || adp == 0) {
      Physical(slave, command, Le16(datagram + 4), data, length, wkc);
    } else if (command == kArmw) {
      // The slaves not addressed by a read-multiple-write take the data as a plain write,
      // including what the addressed slave put there earlier on the line.
      Physical(slave, kApwr, Le16(datagram + 4), data, length, wkc);
    }
    // Incremented at each slave, addressed or not, and wraps in 16 bits: 0xFFFF misses the first
    // slave and arrives as 0 at the second.
    PutLe16(datagram + 2, static_cast<uint16_t>(adp + 1));
  } else if (IsConfigured(command)) {
    const uint16_t adp = Le16(datagram + 2);
    const uint8_t* m = slave.memory.data();
    const bool aliasEnabled = (m[kRegDlControl + 3] & 0x01) != 0;
    if (adp == Le16(m + kRegStationAddress) || (aliasEnabled && adp == Le16(m + kRegStationAlias))) {
      Physical(slave, command, Le16(datagram + 4), data, length, wkc);
    } else if (command == kFrmw) {
      Physical(slave, kFpwr, Le16(datagram + 4), data, length, wkc);
    }
  }
  // NOP and unknown command codes pass without any effect.
  PutLe16(data + length, wkc);
}

void Segment::Physical(Slave& slave, uint8_t command, uint16_t ado, uint8_t* data, uint16_t length, uint16_t& wkc) {
  bool read = command == kAprd || command == kFprd || command == kBrd || command == kAprw ||
                    command == kFprw || command == kBrw || command == kArmw || command == kFrmw;
  bool write = command == kApwr || command == kFpwr || command == kBwr || command == kAprw ||
                     command == kFprw || command == kBrw;
  const bool orRead = command == kBrd || command == kBrw;
  const uint16_t wkcBefore = wkc;
  std::vector<uint8_t>& memory = slave.memory;
  // Bytes past the slave's memory read as zero and ignore writes; the
  // controller still counts the access.
  const std::size_t first = ado;
  const std::size_t present = first < memory.size() ? std::min<std::size_t>(length, memory.size() - first) : 0;
  // An empty access at address 0 would wrap this to 0xFFFFFFFF, which is why the sync-manager
  // checks require a length above zero.
  const uint32_t last = static_cast<uint32_t>(first + length) - 1u;
  const bool smTouched = slave.sm.enabled != 0 && length > 0;
  if (smTouched) {
    read = read && SmAllows(slave, static_cast<uint32_t>(first), last, false);
    write = write && SmAllows(slave, static_cast<uint32_t>(first), last, true);
  }
  // Saved before the read below overwrites the same frame bytes. Without the copy a read-write
  // command would store the slave's own data back.
  if (write) std::memcpy(incoming_.data(), data, length);
  if (read) {
    for (std::size_t i = 0; i < length; ++i) {
      const uint8_t value = i < present ? memory[first + i] : 0;
      data[i] = orRead ? static_cast<uint8_t>(data[i] | value) : value;
    }
    // Only the bytes that exist are passed on, so reads past the memory do not count as EEPROM
    // polls.
    NoteRead(slave, static_cast<uint32_t>(first), present);
    wkc = static_cast<uint16_t>(wkc + 1);
  }
  if (write) {
    for (std::size_t i = 0; i < present; ++i) {
      // Protected bytes are skipped without an error, and the write still counts below.
      if (!WritableFromWire(first + i) || SmRegisterLocked(slave, static_cast<uint32_t>(first + i))) continue;
      memory[first + i] = incoming_[i];
      NoteWrite(slave, static_cast<uint32_t>(first + i));
    }
    // A full read-write adds 1 + 2 = 3. If the sync manager blocked the read half, the write
    // counts 1.
    wkc = static_cast<uint16_t>(wkc + (read ? 2 : 1));
  }
  // A read-lost fault: the slave emptied SM1, the working counter never
  // tells the master so.
  if (smTouched && read && SmAccessed(slave, static_cast<uint32_t>(first), last, false) &&
      TakeMailboxFault(slave, MailboxFault::ReadLost)) {
    wkc = wkcBefore;
  }
  if (smTouched && write) SmAccessed(slave, static_cast<uint32_t>(first), last, true);
}

void Segment::Logical(Slave& slave, uint8_t command, uint32_t address, uint8_t* data, uint16_t length,
                      uint16_t& wkc) {
  // With no data the last bit position would lie before the first.
  if (length == 0) return;
  const bool wantRead = command == kLrd || command == kLrw;
  const bool wantWrite = command == kLwr || command == kLrw;
  std::vector<uint8_t>& memory = slave.memory;
  const uint64_t memoryBits = static_cast<uint64_t>(memory.size()) * 8u;
  // Positions are 64-bit bit numbers, so the top logical address 0xFFFFFFFF times 8 does not
  // overflow.
  const uint64_t frameFirst = static_cast<uint64_t>(address) * 8u;
  const uint64_t frameLast = frameFirst + static_cast<uint64_t>(length) * 8u - 1u;
  if (wantWrite) std::memcpy(incoming_.data(), data, length);
  bool readHit = false;
  bool writeHit = false;
  // Reads see the memory as the frame found it; writes from the same frame
  // land after all reads of this slave.
  for (int pass = 0; pass < 2; ++pass) {
    const bool reading = pass == 0;
    if (reading ? !wantRead : !wantWrite) continue;
    for (uint8_t i = 0; i < slave.description.fmmuCount; ++i) {
      // An entry is 16 bytes: logical start, length, start and stop bit, physical start and bit,
      // type at byte 11 and activation at byte 12.
      const uint8_t* fmmu = memory.data() + kRegFmmu + 16u * i;
      if ((fmmu[12] & 0x01) == 0) continue;
      if ((fmmu[11] & (reading ? 0x01 : 0x02)) == 0) continue;
      const uint16_t fmmuLength = Le16(fmmu + 4);
      if (fmmuLength == 0) continue;
      // Both ends are inclusive. Logical 0x10005, length 1, bits 3 to 4 gives bit positions
      // 0x8002B to 0x8002C.
      const uint64_t logicalFirst = static_cast<uint64_t>(Le32(fmmu)) * 8u + (fmmu[6] & 7u);
      const uint64_t logicalLast = (static_cast<uint64_t>(Le32(fmmu)) + fmmuLength - 1u) * 8u + (fmmu[7] & 7u);
      if (logicalLast < logicalFirst) continue;
      const uint64_t from = std::max(logicalFirst, frameFirst);
      const uint64_t to = std::min(logicalLast, frameLast);
      if (from > to) continue;
      const uint64_t physicalFirst = static_cast<uint64_t>(Le16(fmmu + 8)) * 8u + (fmmu[10] & 7u);
      const auto byteFirst = static_cast<uint32_t>((physicalFirst + (from - logicalFirst)) >> 3);
      const auto byteLast = static_cast<uint32_t>((physicalFirst + (to - logicalFirst)) >> 3);
      const bool smTouched = slave.sm.enabled != 0;
      // A refused sync manager skips this FMMU as a whole and leaves the hit flag alone, so it
      // adds nothing to the working counter.
      if (smTouched && !SmAllows(slave, byteFirst, byteLast, !reading)) continue;
      // These are flags, not counts: several FMMUs hit in one direction still add to the working
      // counter once.
      if (reading) readHit = true; else writeHit = true;
      for (uint64_t bit = from; bit <= to;) {
        const uint64_t physical = physicalFirst + (bit - logicalFirst);
        const uint64_t inFrame = bit - frameFirst;
        // Whole bytes on both sides go at once; the rest bit by bit.
        if (((inFrame | physical) & 7u) == 0 && to - bit >= 7 && physical + 8 <= memoryBits) {
          const std::size_t p = static_cast<std::size_t>(physical >> 3);
          if (reading) {
            data[inFrame >> 3] = memory[p];
          } else if (WritableFromWire(static_cast<uint32_t>(p)) && !SmRegisterLocked(slave, static_cast<uint32_t>(p))) {
            memory[p] = incoming_[inFrame >> 3];
            NoteWrite(slave, static_cast<uint32_t>(p));
          }
          bit += 8;
          continue;
        }
        ++bit;
        if (physical >= memoryBits) {
          // Bits past the memory read as zero; writes to them are dropped.
          if (reading) SetBit(data, inFrame, false);
          continue;
        }
        if (reading) {
          SetBit(data, inFrame, GetBit(memory.data(), physical));
        } else if (WritableFromWire(static_cast<uint32_t>(physical >> 3)) &&
                   !SmRegisterLocked(slave, static_cast<uint32_t>(physical >> 3))) {
          SetBit(memory.data(), physical, GetBit(incoming_.data(), inFrame));
          NoteWrite(slave, static_cast<uint32_t>(physical >> 3));
        }
      }
      if (smTouched) SmAccessed(slave, byteFirst, byteLast, !reading);
    }
  }
  if (readHit) wkc = static_cast<uint16_t>(wkc + 1);
  if (writeHit) wkc = static_cast<uint16_t>(wkc + (command == kLrw ? 2 : 1));
}

}  // namespace ecatsim
