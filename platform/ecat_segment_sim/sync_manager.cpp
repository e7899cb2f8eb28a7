// Sync managers (buffered and mailbox mode), the watchdogs and the parts of
// the slave application that look after them: strict checks of the SM
// configuration, PDI deactivation of process-data SMs below SafeOp, outputs
// applied only in Op.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "sm_bytes.h"

namespace ecatsim {

using sm_bytes::Get16;
using sm_bytes::Put16;
using sm_bytes::SmRegister;

namespace {

// One past the last register of the 16 sync managers, eight bytes each.
constexpr uint16_t kSmRegisterEnd = kRegSyncManager + 16u * 8u;
constexpr uint8_t kDlStatusPdiWatchdogReloaded = 0x02;
constexpr uint16_t kDefaultWatchdogDivider = 0x09C2;  // 100 us per unit
constexpr uint16_t kDefaultWatchdogTime = 0x03E8;     // 1000 units: 100 ms
// SII words of the standard mailbox: receive offset/size, send offset/size.
constexpr std::size_t kSiiMailboxOut = 0x18, kSiiMailboxIn = 0x1A;

// Expects the state without its error bit. With the bit left in, SafeOp with an error would count
// as below, so the callers mask with 0x0F.
bool BelowSafeOp(uint8_t state) { return state != kAlSafeOp && state != kAlOp; }

// A record handed over: appended to `out`, then emptied with its room kept
// (the frames that fill it again allocate nothing).
template <class T>
void HandOver(std::vector<T>& record, std::vector<T>* out) {
  // Appended and not assigned, so a caller can gather several takes in one vector. With a null
  // `out` the record is thrown away.
  if (out != nullptr) out->insert(out->end(), record.begin(), record.end());
  record.clear();
}

// The divider counts 40 ns steps plus two: (2498 + 2) * 40 = 100,000 ns a unit, and 1000 units
// make 100 ms. Time 0 gives 0, which RunWatchdogs takes as switched off. The cast in front keeps
// the whole product in 64 bits.
uint64_t WatchdogNs(const uint8_t* m, uint16_t timeRegister) {
  return static_cast<uint64_t>(Get16(m + timeRegister)) * (Get16(m + kRegWatchdogDivider) + 2u) * 40u;
}

// Stays at 255, so that a counter which has counted does not come round to 0.
void IncrementSaturated(uint8_t& counter) {
  if (counter != 0xFF) ++counter;
}

}  // namespace

// Sets the register defaults and sizes the buffers, then derives the cached SM state from memory.
// RefreshSyncManagers comes before UpdatePdiDeactivation because it sets the dirty flag which the
// latter clears.
void Segment::InitSyncManagers(Slave& slave) {
  uint8_t* m = slave.memory.data();
  Put16(m + kRegWatchdogDivider, kDefaultWatchdogDivider);
  Put16(m + kRegWatchdogTimePdi, kDefaultWatchdogTime);
  Put16(m + kRegWatchdogTimeProcessData, kDefaultWatchdogTime);
  Put16(m + kRegWatchdogStatus, 0x0001);  // not expired (or disabled)
  m[kRegDlStatus] |= kDlStatusPdiWatchdogReloaded;
  // As large as the slave's memory, so one address serves for both. It starts at zero, the safe
  // outputs.
  slave.sm.applied.assign(slave.memory.size(), 0);
  // An unsigned difference: the memory has to reach at least to kRamStart.
  slave.sm.queue.capacity_ = slave.memory.size() - kRamStart;
  slave.sm.outbox.capacity_ = slave.sm.queue.capacity_;
  // Each slot holds a message of the described read mailbox from the start,
  // so the queue allocates nothing as it goes round.
  const SlaveDescription& d = slave.description;
  // One slot at least, even for a described depth of 0.
  slave.sm.outbox.slots_.resize(std::max<std::size_t>(d.mailboxSetup.queueDepth, 1));
  for (std::vector<uint8_t>& slot : slave.sm.outbox.slots_) slot.reserve(std::max(d.mailboxIn.size, d.bootstrapIn.size));
  RefreshSyncManagers(slave);
  UpdatePdiDeactivation(slave);
}

// Copies the configuration registers into the cached fields that the access checks, the watchdogs
// and the application use. It has to run after every change of these registers, or they go on with
// the old areas.
void Segment::RefreshSyncManagers(Slave& slave) {
  SyncManagers& sm = slave.sm;
  const uint8_t* m = slave.memory.data();
  uint16_t enabled = 0;
  for (unsigned n = 0; n < slave.description.smCount; ++n) {
    sm.start[n] = Get16(m + SmRegister(n, 0));
    sm.length[n] = Get16(m + SmRegister(n, 2));
    sm.control[n] = m[SmRegister(n, 4)];
    // An SM of length 0 counts as disabled. This is what lets the access checks compute start +
    // length - 1 without going below the start.
    if (sm.length[n] != 0 && (m[SmRegister(n, 6)] & kSmEnable) != 0) enabled = static_cast<uint16_t>(enabled | (1u << n));
  }
  // A disabled sync manager forgets its buffer state.
  const auto dropped = static_cast<uint16_t>(sm.enabled & ~enabled);
  // If the enabled bits go from 1111 to 1011, dropped is 0100 and the status byte of SM2 is
  // cleared.
  for (unsigned n = 0; n < 16; ++n) {
    if ((dropped >> n) & 1u) slave.memory[SmRegister(n, 5)] = 0;
  }
  sm.full = static_cast<uint16_t>(sm.full & enabled);
  sm.readDone = static_cast<uint16_t>(sm.readDone & enabled);
  sm.enabled = enabled;
  sm.dirty = true;
}

// Brings the derived state up to date after a register write. The watchdog divider and times need
// nothing here, since RunWatchdogs reads them from memory each time.
void Segment::NoteSmRegisterWrite(Slave& slave, uint32_t address) {
  if (address < kRegWatchdogCounterProcessData || address >= kSmRegisterEnd) return;
  if (address == kRegWatchdogCounterProcessData || address == kRegWatchdogCounterPdi) {
    // Writing either counter clears both.
    slave.memory[kRegWatchdogCounterProcessData] = 0;
    slave.memory[kRegWatchdogCounterPdi] = 0;
  } else if (address >= kRegSyncManager) {
    RefreshSyncManagers(slave);
  }
}

// True for registers whose value a write must leave as it is.
bool Segment::SmRegisterLocked(const Slave& slave, uint32_t address) {
  if (address < kRegWatchdogStatus || address >= kSmRegisterEnd) return false;
  // Below the SM registers the two bytes of the watchdog status are locked, while the counters
  // stay writable because writing clears them.
  if (address < kRegSyncManager) return address < kRegWatchdogStatus + 2u;
  // Status and PDI control belong to the controller and the application; the
  // configuration stays fixed while the SM is enabled.
  const uint32_t offset = address & 7u;
  if (offset == 5 || offset == 7) return true;
  // From any offset this finds the activate byte of the same SM: for its control byte at offset 4,
  // address - 4 + 6. Offset 6 itself stays open, otherwise an enabled SM could not be disabled any
  // more.
  return offset < 5 && (slave.memory[address - offset + 6] & kSmEnable) != 0;
}

// Tells whether an access to the bytes first to last, both included, may go ahead. Touching one
// byte of an SM's area is enough to be judged by it, and one refusal among several SMs refuses the
// whole access.
bool Segment::SmAllows(const Slave& slave, uint32_t first, uint32_t last, bool write) {
  const SyncManagers& sm = slave.sm;
  for (unsigned n = 0; n < 16; ++n) {
    if (((sm.enabled >> n) & 1u) == 0) continue;
    const uint32_t end = sm.start[n] + sm.length[n] - 1u;
    if (last < sm.start[n] || first > end) continue;
    // A deactivated SM refuses reads and writes alike, in either mode.
    if ((slave.memory[SmRegister(n, 7)] & kSmPdiDeactivate) != 0) return false;
    // A buffered SM has no full or empty state that could hold an access up.
    if ((sm.control[n] & kSmModeMask) != kSmModeMailbox) continue;
    const bool full = ((sm.full >> n) & 1u) != 0;
    const bool masterWrites = (sm.control[n] & kSmDirMask) == kSmDirWrite;
    // A full write mailbox takes nothing more, an empty read mailbox gives
    // nothing.
    if (write && masterWrites && full) return false;
    if (!write && !masterWrites && !full) return false;
  }
  return true;
}

// Follows up an access that has taken place: the outputs are copied from memory, so the written
// bytes must be there already. Returns true if a read emptied a mailbox that was full.
bool Segment::SmAccessed(Slave& slave, uint32_t first, uint32_t last, bool write) {
  SyncManagers& sm = slave.sm;
  uint8_t* m = slave.memory.data();
  bool emptied = false;
  for (unsigned n = 0; n < 16; ++n) {
    if (((sm.enabled >> n) & 1u) == 0) continue;
    // For an area from 0x1100 to 0x1103, a write of 0x1100 to 0x1102 does nothing here, and one of
    // 0x1103 alone completes the buffer.
    const uint32_t end = sm.start[n] + sm.length[n] - 1u;
    // A buffer changes hands when its last byte is accessed.
    if (first > end || last < end) continue;
    const bool masterWrites = (sm.control[n] & kSmDirMask) == kSmDirWrite;
    // An access against the SM's direction does not hand the buffer over.
    if (write != masterWrites) continue;
    const auto bit = static_cast<uint16_t>(1u << n);
    if ((sm.control[n] & kSmModeMask) == kSmModeMailbox) {
      if (write) {
        sm.full |= bit;
        m[SmRegister(n, 5)] |= kSmStatusMailboxFull;
      } else {
        // Reading an empty mailbox sets readDone but does not count as emptying it.
        emptied = emptied || (sm.full & bit) != 0;
        sm.full = static_cast<uint16_t>(sm.full & ~bit);
        sm.readDone |= bit;
        m[SmRegister(n, 5)] = static_cast<uint8_t>(m[SmRegister(n, 5)] & ~kSmStatusMailboxFull);
      }
      continue;
    }
    // Noted for reads and writes alike; RunProcessDataApplication uses it up.
    sm.processDataCycle = true;
    if (!write) continue;
    // A trigger restarts the time and clears the expiry, but leaves the AL status alone: a slave
    // that fell back to SafeOp stays there.
    if ((sm.control[n] & kSmWatchdogTrigger) != 0) {
      sm.watchdogTrigger = now_;
      sm.watchdogExpired = false;
      m[kRegWatchdogStatus] |= 0x01;
    }
    // The mask keeps the error bit, so Op with an error applies nothing. The whole buffer is
    // copied, including bytes that earlier frames wrote.
    if ((m[kRegAlStatus] & 0x1F) == kAlOp && end < slave.memory.size()) {
      std::memcpy(sm.applied.data() + sm.start[n], m + sm.start[n], sm.length[n]);
    }
  }
  return emptied;
}

// Runs the slave's application once for a frame that handed over a process-data buffer, however
// many SMs it touched. Outputs are taken from the applied image and not from memory, so outside Op
// the application sees zeros.
void Segment::RunProcessDataApplication(std::size_t index) {
  Slave& slave = slaves_[index];
  SyncManagers& sm = slave.sm;
  if (!sm.processDataCycle) return;
  // Cleared before the checks below, so a cycle that finds no application is not made up for
  // later.
  sm.processDataCycle = false;
  const uint8_t state = slave.memory[kRegAlStatus] & 0x0F;
  const ProcessDataApplication application = slave.description.application;
  if (application == ProcessDataApplication::None || BelowSafeOp(state)) return;
  // Also checks that the area lies within the memory, since the register values come from the
  // master.
  auto buffered = [&](unsigned n, bool masterWrites) {
    return ((sm.enabled >> n) & 1u) != 0 && (sm.control[n] & kSmModeMask) == kSmModeBuffered &&
           ((sm.control[n] & kSmDirMask) == kSmDirWrite) == masterWrites &&
           static_cast<std::size_t>(sm.start[n]) + sm.length[n] <= slave.memory.size();
  };
  ++sm.cycleCounter;
  if (application == ProcessDataApplication::Cia402) {
    std::span<const uint8_t> outputs;
    std::span<uint8_t> inputs;
    for (unsigned n = 0; n < 16; ++n) {
      // The drive gets the first buffered SM of each direction, by SM number; further ones are
      // left out.
      if (outputs.empty() && buffered(n, true)) outputs = {sm.applied.data() + sm.start[n], sm.length[n]};
      if (inputs.empty() && buffered(n, false)) inputs = {slave.memory.data() + sm.start[n], sm.length[n]};
    }
    RunDrive(slave, drives_[index], outputs, inputs);
    return;
  }
  uint32_t checksum = kProcessDataChecksumSeed;
  bool logged = false;
  for (unsigned n = 0; n < 16; ++n) {
    if (!buffered(n, true)) continue;
    // Chained over the output SMs in the order of their numbers, so the result depends on all of
    // them.
    checksum = ProcessDataChecksum({sm.applied.data() + sm.start[n], sm.length[n]}, checksum);
    // Of several output SMs the first one is logged, by its first four bytes. A shorter area is
    // filled up with zeros.
    if (OutputLog& log = outputLogs_[index]; log.on && !logged) {
      logged = true;
      uint8_t bytes[4] = {};
      std::memcpy(bytes, sm.applied.data() + sm.start[n], std::min<std::size_t>(sizeof bytes, sm.length[n]));
      const uint32_t value = sm_bytes::Get32(bytes);
      // `any` makes the very first value count as a change even if it is 0. The checksum already
      // has this SM, so `continue` loses nothing.
      if (log.any && log.last == value) continue;
      log.any = true;
      // Updated even if the record is full, so a dropped change is counted once and not again in
      // each following frame.
      log.last = value;
      if (log.record.size() < kDriveRecordCapacity) {
        log.record.push_back({processDataFrames_, value});
      } else {
        ++log.dropped;
      }
    }
  }
  // The cycle counter, then the checksum, each with the low byte first.
  uint8_t inputs[8];
  for (unsigned i = 0; i < 4; ++i) {
    inputs[i] = static_cast<uint8_t>(sm.cycleCounter >> (8 * i));
    inputs[4 + i] = static_cast<uint8_t>(checksum >> (8 * i));
  }
  for (unsigned n = 0; n < 16; ++n) {
    if (!buffered(n, false)) continue;
    uint8_t* area = slave.memory.data() + sm.start[n];
    // Cleared first because the area may be longer than the eight bytes: 12 bytes end in four
    // zeros, and 6 hold the counter and half the checksum.
    std::memset(area, 0, sm.length[n]);
    std::memcpy(area, inputs, std::min<std::size_t>(sizeof inputs, sm.length[n]));
  }
}

// One cycle of the drive: decode control word and target, move the state, record the target and
// follow it if enabled, then write status word and position. Missing output bytes read as 0, and a
// control word of 0 disables the drive.
void Segment::RunDrive(Slave& slave, Drive& drive, std::span<const uint8_t> outputs, std::span<uint8_t> inputs) {
  uint8_t out[6] = {};
  std::memcpy(out, outputs.data(), std::min(outputs.size(), sizeof out));
  const auto control = static_cast<uint16_t>(out[0] | out[1] << 8);
  // The top byte is shifted as unsigned because a byte of 0x80 or more would not fit a signed int.
  const auto target = static_cast<int32_t>(static_cast<uint32_t>(out[2] | out[3] << 8 | out[4] << 16) |
                                           static_cast<uint32_t>(out[5]) << 24);
  // The device control of CiA 402, reduced to the four states a profile
  // passes to enable a drive: "disable voltage" (bit 1 clear) and "quick
  // stop" (bit 2 clear) leave for "switch on disabled" from anywhere.
  const uint16_t before = drive.status;
  // The second test finds bit 1 set with bit 2 clear: 0x000B & 0x0006 is 0x0002, a quick stop.
  if ((control & 0x0002) == 0 || (control & 0x0006) == 0x0002) {
    drive.status = kDriveSwitchOnDisabled;
  } else if ((control & 0x0007) == kDriveShutdown) {
    drive.status = kDriveReadyToSwitchOn;
  } else if ((control & 0x000F) == kDriveSwitchOn) {
    // "Switch on" needs a shutdown command first. From "operation enabled" it leads back to
    // "switched on".
    if (before != kDriveSwitchOnDisabled) drive.status = kDriveSwitchedOn;
  } else if ((control & 0x000F) == kDriveEnableOperation) {
    // Both tests look at the state before this cycle, so enabling from "ready to switch on" takes
    // two cycles, with "switched on" in between.
    if (before == kDriveReadyToSwitchOn) drive.status = kDriveSwitchedOn;
    if (before == kDriveSwitchedOn || before == kDriveOperationEnabled) drive.status = kDriveOperationEnabled;
  }
  if (drive.status != kDriveOperationEnabled) {
    // Makes the lag start over at the next enabling.
    drive.enabledCycles = 0;
  } else {
    const uint32_t cycle = processDataFrames_;
    if (drive.record.size() < kDriveRecordCapacity) {
      if (drive.record.capacity() == 0) drive.record.reserve(kDriveRecordCapacity);
      drive.record.push_back({cycle, target});
    } else {
      ++drive.dropped;
    }
    // A ring indexed by the frame number. It has to hold more than kDriveMaxLag targets, or the
    // one looked up below would be overwritten already. With a lag of 2, frame 12 brings the
    // target of frame 10.
    drive.history[cycle % drive.history.size()] = target;
    const uint8_t lag = std::min(slave.description.driveLagCycles, kDriveMaxLag);
    // Until lag cycles were applied the drive holds where it was.
    if (drive.enabledCycles >= lag) drive.actual = drive.history[(cycle - lag) % drive.history.size()];
    ++drive.enabledCycles;
  }
  if (inputs.empty()) return;
  // Whatever lies behind the six bytes of status and position reads as 0.
  std::memset(inputs.data(), 0, inputs.size());
  const auto actual = static_cast<uint32_t>(drive.actual);
  const uint8_t in[6] = {static_cast<uint8_t>(drive.status), static_cast<uint8_t>(drive.status >> 8),
                         static_cast<uint8_t>(actual),       static_cast<uint8_t>(actual >> 8),
                         static_cast<uint8_t>(actual >> 16), static_cast<uint8_t>(actual >> 24)};
  std::memcpy(inputs.data(), in, std::min(inputs.size(), sizeof in));
}

// Returns 0 if the change of state may go on, else the AL status code for its refusal. It looks at
// two steps, Init to PreOp and PreOp to SafeOp; others pass here.
uint16_t Segment::CheckTransition(const Slave& slave, uint8_t from, uint8_t to) {
  const SlaveDescription& d = slave.description;
  if (!d.strictSmChecks) return 0;
  const uint8_t* m = slave.memory.data();
  // Does SM n hold exactly this configuration, enabled?
  auto matches = [&](unsigned n, uint16_t start, uint16_t length, uint8_t mode, uint8_t direction) {
    if (n >= d.smCount) return false;
    const uint8_t control = m[SmRegister(n, 4)];
    return Get16(m + SmRegister(n, 0)) == start && Get16(m + SmRegister(n, 2)) == length &&
           (control & kSmModeMask) == mode && (control & kSmDirMask) == direction &&
           (m[SmRegister(n, 6)] & kSmEnable) != 0;
  };
  if (from == kAlInit && to == kAlPreOp) {
    const std::vector<uint16_t>& sii = slave.sii;
    // An SII too short to hold the mailbox words, or with both sizes 0, describes no mailbox and
    // leaves nothing to compare.
    if (sii.size() < kSiiMailboxIn + 2 || (sii[kSiiMailboxOut + 1] == 0 && sii[kSiiMailboxIn + 1] == 0)) return 0;
    const bool good = matches(0, sii[kSiiMailboxOut], sii[kSiiMailboxOut + 1], kSmModeMailbox, kSmDirWrite) &&
                      matches(1, sii[kSiiMailboxIn], sii[kSiiMailboxIn + 1], kSmModeMailbox, kSmDirRead);
    return good ? 0 : kAlCodeInvalidMailboxConfig;
  }
  if (from == kAlPreOp && to == kAlSafeOp) {
    // Outputs go first, so if both directions are wrong the output code is reported. Entries of
    // length 0 are not checked.
    for (const bool outputs : {true, false}) {
      for (const ProcessDataSm& p : d.processDataSms) {
        if (p.outputs != outputs || p.length == 0) continue;
        if (!matches(p.index, p.start, p.length, kSmModeBuffered, outputs ? kSmDirWrite : kSmDirRead)) {
          return outputs ? kAlCodeInvalidOutputConfig : kAlCodeInvalidInputConfig;
        }
      }
    }
  }
  return 0;
}

// To be called with every change of the AL state. The dirty flag makes the next RunApplication
// bring the PDI deactivation in line with the new state.
void Segment::StateChanged(Slave& slave, uint8_t from, uint8_t to) {
  SyncManagers& sm = slave.sm;
  sm.dirty = true;
  // Leaving Op puts the outputs into their safe state.
  if (from == kAlOp && to != kAlOp) std::fill(sm.applied.begin(), sm.applied.end(), uint8_t{0});
  if (to == kAlInit) {
    // The application's mailbox starts afresh; the controller's SM state is
    // the master's to reset.
    sm.queue.count_ = 0;
    sm.outbox.count_ = 0;
    sm.inMailbox.clear();
    sm.lastRead.clear();
    sm.writeCounter = 0;
    sm.readCounter = 0;
    sm.holdUntil = 0;
    sm.duplicatePending = false;
    sm.infoIncomplete = false;
  }
}

// Sets or clears the deactivation bit of each described SM by mode and state, and keeps the other
// PDI control bits. Mailbox SMs stay active in all states.
void Segment::UpdatePdiDeactivation(Slave& slave) {
  slave.sm.dirty = false;
  const bool below = BelowSafeOp(slave.memory[kRegAlStatus] & 0x0F);
  bool changed = false;
  for (unsigned n = 0; n < slave.description.smCount; ++n) {
    uint8_t& pdi = slave.memory[SmRegister(n, 7)];
    const bool processData = (slave.memory[SmRegister(n, 4)] & kSmModeMask) == kSmModeBuffered;
    const auto wanted = static_cast<uint8_t>(below && processData ? pdi | kSmPdiDeactivate : pdi & ~kSmPdiDeactivate);
    changed = changed || wanted != pdi;
    pdi = wanted;
  }
  if (changed) slave.sm.watchdogArmed = false;  // re-armed from now if still due
}

// Compares both watchdogs with the current time. It has to run after the time moves on and when a
// stall begins or ends.
void Segment::RunWatchdogs(Slave& slave) {
  SyncManagers& sm = slave.sm;
  uint8_t* m = slave.memory.data();
  // PDI watchdog: the application reloads it whenever it runs.
  const uint64_t pdiNs = WatchdogNs(m, kRegWatchdogTimePdi);
  // A running application clears the expiry at once, but the counter keeps what it has counted.
  if (!sm.pdiStalled) {
    sm.pdiExpired = false;
    m[kRegDlStatus] |= kDlStatusPdiWatchdogReloaded;
  } else if (!sm.pdiExpired && pdiNs != 0 && now_ - sm.pdiStallSince >= pdiNs) {
    // The flag limits this to one count for a stall, however long it lasts.
    sm.pdiExpired = true;
    IncrementSaturated(m[kRegWatchdogCounterPdi]);
    m[kRegDlStatus] = static_cast<uint8_t>(m[kRegDlStatus] & ~kDlStatusPdiWatchdogReloaded);
  }

  // Process-data watchdog: runs while an active SM triggers it.
  const uint64_t pdNs = WatchdogNs(m, kRegWatchdogTimeProcessData);
  // One enabled SM with the trigger bit and without PDI deactivation is enough. A watchdog time of
  // 0 skips the loop and so leaves it unarmed.
  bool armed = false;
  for (unsigned n = 0; n < 16 && pdNs != 0 && sm.enabled != 0; ++n) {
    armed = armed || ((((sm.enabled >> n) & 1u) != 0) && (sm.control[n] & kSmWatchdogTrigger) != 0 &&
                      (m[SmRegister(n, 7)] & kSmPdiDeactivate) == 0);
  }
  if (!armed) {
    sm.watchdogArmed = false;
    sm.watchdogExpired = false;
    m[kRegWatchdogStatus] |= 0x01;
    return;
  }
  // A watchdog that becomes active starts with a full period from now and does not measure from an
  // old trigger.
  if (!sm.watchdogArmed) {
    sm.watchdogArmed = true;
    sm.watchdogExpired = false;
    sm.watchdogTrigger = now_;
  }
  // Expires exactly when the period is over: after a trigger at 0 with 100 ms, at 100 ms and not
  // before.
  if (!sm.watchdogExpired && now_ - sm.watchdogTrigger >= pdNs) {
    sm.watchdogExpired = true;
    m[kRegWatchdogStatus] = static_cast<uint8_t>(m[kRegWatchdogStatus] & ~0x01);
    IncrementSaturated(m[kRegWatchdogCounterProcessData]);
  }
  // Without fresh outputs the application falls back to SafeOp.
  if (sm.watchdogExpired && !sm.pdiStalled && (m[kRegAlStatus] & 0x1F) == kAlOp) {
    // The status is written directly, so StateChanged has to be called to clear the applied
    // outputs. While the PDI is stalled this waits, as there is no application to react.
    m[kRegAlStatus] = kAlSafeOp | kAlError;
    Put16(m + kRegAlStatusCode, kAlCodeProcessDataWatchdog);
    StateChanged(slave, kAlOp, kAlSafeOp);
  }
}

// Watchdogs come first and run even in a stall, since a stall is what the PDI watchdog measures.
// They may also change the state and set the dirty flag, which the next step then sees.
void Segment::RunApplication(Slave& slave, std::size_t index) {
  RunWatchdogs(slave);
  if (slave.sm.pdiStalled) return;
  if (slave.sm.dirty) UpdatePdiDeactivation(slave);
  if (slave.sm.enabled != 0) RunMailbox(slave, index);
}

SimStatus Segment::AppliedOutputs(std::size_t slave, uint16_t address, std::span<uint8_t> out) const {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  const std::vector<uint8_t>& applied = slaves_[slave].sm.applied;
  // Added as std::size_t so that an address near 0xFFFF cannot wrap round to a small sum.
  if (static_cast<std::size_t>(address) + out.size() > applied.size()) return SimStatus::OutOfRange;
  std::memcpy(out.data(), applied.data() + address, out.size());
  return SimStatus::Ok;
}

// Copies the record and leaves it as it is. Either pointer may be null.
SimStatus Segment::DriveTargets(std::size_t slave, std::vector<DriveTarget>* targets, uint32_t* dropped) const {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  if (targets != nullptr) *targets = drives_[slave].record;
  if (dropped != nullptr) *dropped = drives_[slave].dropped;
  return SimStatus::Ok;
}

// Unlike DriveTargets this appends to `targets` and empties the record, which makes room for new
// entries. The dropped count is not reset.
SimStatus Segment::TakeDriveTargets(std::size_t slave, std::vector<DriveTarget>* targets, uint32_t* dropped) {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  HandOver(drives_[slave].record, targets);
  if (dropped != nullptr) *dropped = drives_[slave].dropped;
  return SimStatus::Ok;
}

SimStatus Segment::RecordOutputs(std::size_t slave) {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  OutputLog& log = outputLogs_[slave];
  // Reserved up front, so recording does not allocate while frames run. A second call keeps what
  // is recorded.
  log.record.reserve(kDriveRecordCapacity);
  log.on = true;
  return SimStatus::Ok;
}

SimStatus Segment::OutputChanges(std::size_t slave, std::vector<AppliedOutput>* changes, uint32_t* dropped) const {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  if (changes != nullptr) *changes = outputLogs_[slave].record;
  if (dropped != nullptr) *dropped = outputLogs_[slave].dropped;
  return SimStatus::Ok;
}

SimStatus Segment::TakeOutputChanges(std::size_t slave, std::vector<AppliedOutput>* changes, uint32_t* dropped) {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  // The last value seen is kept, so the same output after a take is no new change.
  HandOver(outputLogs_[slave].record, changes);
  if (dropped != nullptr) *dropped = outputLogs_[slave].dropped;
  return SimStatus::Ok;
}

SimStatus Segment::DriveStatus(std::size_t slave, uint16_t* status) const {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  if (status != nullptr) *status = drives_[slave].status;
  return SimStatus::Ok;
}

SimStatus Segment::StallPdi(std::size_t slave, bool stalled) {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  SyncManagers& sm = slaves_[slave].sm;
  // Set when the stall begins; stalling again does not prolong the watchdog's time.
  if (stalled && !sm.pdiStalled) sm.pdiStallSince = now_;
  sm.pdiStalled = stalled;
  // Run at once, so that a released PDI shows its watchdog as reloaded without waiting for the
  // next run.
  RunWatchdogs(slaves_[slave]);
  return SimStatus::Ok;
}

}  // namespace ecatsim
