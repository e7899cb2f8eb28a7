/* SII EEPROM access of the master through the slaves' EEPROM interface at
 * 0x0500-0x050F: taking the EEPROM from the PDI and giving it back, reads in
 * groups of 4 bytes, writes word by word, the checksum of the configuration
 * area and the 128-byte content. Every phase is one batch over all slaves
 * still in the running, so the cost grows with the phases and polls, not
 * with the slaves. */
#include <string.h>

#include "osal/ecat_osal.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner_internal.h"

namespace ecat_scanner {
namespace {

// Control/status word at 0x0502 (bits 8-15 are its second byte).
constexpr uint16_t kStatusReadPending = 0x0100;
constexpr uint16_t kStatusReloadPending = 0x0400;
constexpr uint16_t kStatusNotLoaded = 0x1000;
constexpr uint16_t kStatusCommandError = 0x2000;
constexpr uint16_t kStatusBusy = 0x8000;
constexpr uint16_t kReadCommand = 0x0100;
constexpr uint16_t kWriteCommand = 0x0201;  // write enable and write command

constexpr uint32_t kGroupBytes = 4;
constexpr uint32_t kGroupRepeats = 3;
constexpr uint16_t kControlAndAddress = 6;  // 0x0502-0x0507; data from 0x0508
constexpr uint32_t kWordBytes = 2;
constexpr uint32_t kScratch = 16;           // per slave: status, address, up to 8 data bytes
constexpr uint64_t kDefaultWaitNs = 1000000;
constexpr uint32_t kChecksumBytes = 14;      // words 0-6
constexpr uint32_t kChecksumWordByte = 14;   // word 7
constexpr uint32_t kOwnershipBytes = 2;      // 0x0500 and 0x0501
constexpr uint8_t kOfferedToPdi = 0x01;      // 0x0500 bit 0
constexpr uint8_t kPdiAccessing = 0x01;      // 0x0501 bit 0
constexpr uint16_t kNoPosition = 0xFFFF;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, static_cast<uint16_t>(v));
  PutLe16(p + 2, static_cast<uint16_t>(v >> 16));
}

// A frame lost or not sent: no answer from the slave, nothing it refused.
bool FrameFailure(uint32_t code) { return code == ECAT_E_FRAMERECVTIMEOUT || code == ECAT_E_CANTSENDFRAME; }

uint32_t Retries(uint32_t configured) { return configured != 0 ? configured : 1; }

// Between polls: the cycle time, else the mailbox period, else 1 ms.
uint64_t WaitNs(const EcatMaster* master) {
  if (master->cycleTimeNs != 0) return master->cycleTimeNs;
  if (master->mailboxPeriodUs != 0) return uint64_t{master->mailboxPeriodUs} * 1000u;
  return kDefaultWaitNs;
}

// One EEPROM operation over count slaves: the caller's addresses, the
// per-slave results (the caller's, or the workspace's own when it gave
// none: then a held EEPROM fails the whole call) and the scratch of the
// phases. One allocation.
class Job {
 public:
  Job(EcatMaster* master, uint16_t count, const uint16_t* addresses, bool fixed, uint32_t* results)
      : master_(master), count_(count), addresses_(addresses), fixed_(fixed), strict_(results == nullptr) {
    const size_t perSlave = sizeof(EcatSlaveMemoryRequest) + 2 * sizeof(uint32_t) + kScratch + 6;
    block_ = static_cast<uint8_t*>(EcatMalloc(perSlave * count));
    if (block_ == nullptr) return;
    memset(block_, 0, perSlave * count);
    uint8_t* at = block_;
    requests_ = reinterpret_cast<EcatSlaveMemoryRequest*>(at);
    at += sizeof(EcatSlaveMemoryRequest) * count;
    pass_ = reinterpret_cast<uint32_t*>(at);
    at += sizeof(uint32_t) * count;
    results_ = results != nullptr ? results : reinterpret_cast<uint32_t*>(at);
    at += sizeof(uint32_t) * count;
    scratch_ = at;
    at += kScratch * count;
    taken = at;
    todo = at + count;
    flag = at + 2 * count;
    seen = at + 3 * count;
    polled = at + 4 * count;
    active_ = at + 5 * count;
  }
  ~Job() { EcatFree(block_); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  bool Ready() const { return block_ != nullptr; }
  EcatMaster* Master() const { return master_; }
  uint16_t Count() const { return count_; }
  bool Fixed() const { return fixed_; }
  bool Strict() const { return strict_; }
  uint32_t& Result(uint16_t i) { return results_[i]; }
  bool Failed(uint16_t i) const { return ECAT_FAILED(results_[i]); }
  // Left out by its position, or in error (given so, or since).
  bool Out(uint16_t i) const {
    return (!fixed_ && addresses_ != nullptr && addresses_[i] == kNoPosition) || ECAT_FAILED(results_[i]);
  }
  uint8_t* Scratch(uint16_t i) { return scratch_ + size_t{kScratch} * i; }
  uint16_t Status(uint16_t i) { return Le16(Scratch(i)); }
  bool Answered(uint16_t i) const { return active_[i] != 0 && pass_[i] == ECAT_S_NOERROR; }
  // Why the slave's last pass failed (0x801A when nothing more is known).
  uint32_t PassError(uint16_t i) const { return ECAT_FAILED(pass_[i]) ? pass_[i] : ECAT_E_INVALIDWKC; }

  // One batch of the same register access to the slaves marked in include;
  // data: each slave's scratch, or the pointer data gives. 0x8002 when
  // nobody is included (nothing sent).
  template <typename Data>
  uint32_t Pass(const uint8_t* include, bool write, uint16_t reg, uint16_t length, Data data) {
    uint32_t included = 0;
    for (uint16_t i = 0; i < count_; ++i) {
      active_[i] = include[i];
      pass_[i] = ECAT_S_NOERROR;
      EcatSlaveMemoryRequest& r = requests_[i];
      r.skip = include[i] != 0 ? 0 : 1;
      r.command = fixed_ ? (write ? ECAT_CMD_FPWR : ECAT_CMD_FPRD) : (write ? ECAT_CMD_APWR : ECAT_CMD_APRD);
      const uint16_t given = addresses_ != nullptr ? addresses_[i] : i;
      r.address = fixed_ ? given : PositionAddress(given);
      r.reg = reg;
      r.length = length;
      r.data = data(i);
      included += include[i];
    }
    if (included == 0) return ECAT_E_INVALIDARG;
    return EcatMasterSlaveMemoryReadWriteEx(master_, count_, requests_, ECAT_BATCH_MODE_PLAIN, pass_);
  }
  uint32_t Pass(const uint8_t* include, bool write, uint16_t reg, uint16_t length) {
    return Pass(include, write, reg, length, [this](uint16_t i) { return Scratch(i); });
  }
  // A pass of the take, the give-back or a write command, repeated while a
  // frame of it was lost or not sent, one wait period apart, up to
  // "ss.eeprom.read_retries" passes in all: no later pass makes up for it
  // (the phases between repeat their own), and a lost give-back would leave
  // the EEPROM taken from the PDI. Reading 0x0500 again and writing it the
  // same value again change nothing.
  template <typename Data>
  uint32_t PassUntilAnswered(const uint8_t* include, bool write, uint16_t reg, uint16_t length, Data data) {
    const EcatIniParams* params = Params(master_);
    const uint32_t tries = Retries(params != nullptr ? params->eepromReadRetries : 0);
    uint32_t code = ECAT_S_NOERROR;
    for (uint32_t pass = 0; pass < tries; ++pass) {
      if (pass != 0) EcatTimerNsSleep(WaitNs(master_));
      code = Pass(include, write, reg, length, data);
      bool lost = false;
      for (uint16_t i = 0; i < count_ && !lost; ++i) lost = include[i] != 0 && FrameFailure(pass_[i]);
      if (!lost) break;
    }
    return code;
  }

  // Per slave: taken by this job, in the group or word under way, a phase's
  // flag, taking part from the start, some poll answered.
  uint8_t* taken = nullptr;
  uint8_t* todo = nullptr;
  uint8_t* flag = nullptr;
  uint8_t* seen = nullptr;
  uint8_t* polled = nullptr;

 private:
  EcatMaster* master_;
  uint16_t count_;
  const uint16_t* addresses_;
  bool fixed_;
  bool strict_;
  uint8_t* block_ = nullptr;
  EcatSlaveMemoryRequest* requests_ = nullptr;
  uint32_t* pass_ = nullptr;
  uint32_t* results_ = nullptr;
  uint8_t* scratch_ = nullptr;
  uint8_t* active_ = nullptr;
};

uint8_t* OwnershipBytes(EcatMaster* master, uint16_t i) {
  return reinterpret_cast<uint8_t*>(&master->eepromOwnership[i]);
}
uint8_t* WrittenBytes(EcatMaster* master, uint16_t i) {
  return reinterpret_cast<uint8_t*>(&master->eepromOwnershipWritten[i]);
}

// Both ownership buffers in one block, room for count slaves.
uint32_t GrowOwnership(EcatMaster* master, uint16_t count) {
  if (count <= master->eepromOwnershipCapacity) return ECAT_S_NOERROR;
  auto* block = static_cast<uint16_t*>(EcatMalloc(sizeof(uint16_t) * 2u * count));
  if (block == nullptr) return ECAT_E_NOMEMORY;
  EcatFree(master->eepromOwnership);
  memset(block, 0, sizeof(uint16_t) * 2u * count);
  master->eepromOwnership = block;
  master->eepromOwnershipWritten = block + count;
  master->eepromOwnershipCapacity = count;
  return ECAT_S_NOERROR;
}

// Marks in job.todo the slaves not left out; their number.
uint32_t MarkParticipants(Job& job) {
  uint32_t n = 0;
  for (uint16_t i = 0; i < job.Count(); ++i) {
    job.todo[i] = job.Out(i) ? 0 : 1;
    n += job.todo[i];
  }
  return n;
}

uint32_t Take(Job& job) {
  EcatMaster* master = job.Master();
  uint32_t code = GrowOwnership(master, job.Count());
  if (code != ECAT_S_NOERROR) return code;
  if (MarkParticipants(job) == 0) return ECAT_E_EEPROMDENIED;
  job.PassUntilAnswered(job.todo, false, ECAT_REG_EEPROM_OWNERSHIP, kOwnershipBytes,
                        [master](uint16_t i) { return OwnershipBytes(master, i); });
  // When no slave remains: 0x803E, unless no slave refused and a read's
  // frame was lost or not sent; that is no denial and the caller is told so.
  uint32_t cause = ECAT_S_NOERROR;
  for (uint16_t i = 0; i < job.Count(); ++i) {
    job.taken[i] = 0;
    if (job.todo[i] == 0) continue;
    if (!job.Answered(i)) {
      job.Result(i) = job.PassError(i);
      if (cause == ECAT_S_NOERROR && FrameFailure(job.Result(i))) cause = job.Result(i);
      job.todo[i] = 0;
      continue;
    }
    const uint8_t* own = OwnershipBytes(master, i);
    if (own[0] != 0xFF && (own[1] & kPdiAccessing) != 0) {
      // The PDI is using the EEPROM: nothing may be written anywhere.
      if (job.Strict()) return ECAT_E_EEPROMDENIED;
      job.Result(i) = ECAT_E_EEPROMDENIED;
      cause = ECAT_E_EEPROMDENIED;
      job.todo[i] = 0;
    }
  }
  uint32_t remaining = 0;
  for (uint16_t i = 0; i < job.Count(); ++i) {
    if (job.todo[i] == 0) continue;
    ++remaining;
    uint8_t* written = WrittenBytes(master, i);
    written[0] = static_cast<uint8_t>(OwnershipBytes(master, i)[0] & ~kOfferedToPdi);
    written[1] = OwnershipBytes(master, i)[1];
  }
  if (remaining == 0) return cause != ECAT_S_NOERROR ? cause : ECAT_E_EEPROMDENIED;
  // 0x0501 belongs to the PDI: only 0x0500 is written.
  job.PassUntilAnswered(job.todo, true, ECAT_REG_EEPROM_OWNERSHIP, 1,
                        [master](uint16_t i) { return WrittenBytes(master, i); });
  master->eepromOwnershipCount = job.Count();
  for (uint16_t i = 0; i < job.Count(); ++i) {
    if (job.todo[i] == 0) continue;
    if (job.Answered(i)) {
      job.taken[i] = 1;
    } else {
      job.Result(i) = job.PassError(i);
    }
  }
  return ECAT_S_NOERROR;
}

// 0x0500 as the take read it, to every slave in job.taken.
uint32_t GiveBack(Job& job) {
  EcatMaster* master = job.Master();
  if (job.Count() > master->eepromOwnershipCount) return ECAT_E_INVALIDARG;
  return job.PassUntilAnswered(job.taken, true, ECAT_REG_EEPROM_OWNERSHIP, 1,
                               [master](uint16_t i) { return OwnershipBytes(master, i); });
}

// Sets code for every slave in job.todo without error and without flag.
void FailUnflagged(Job& job, uint32_t code) {
  for (uint16_t i = 0; i < job.Count(); ++i) {
    if (job.todo[i] != 0 && job.flag[i] == 0 && !job.Failed(i)) job.Result(i) = code;
  }
}

// Marks in include the slaves of job.todo still to be served: no error, no
// flag. Their number.
uint32_t Pending(Job& job, uint8_t* include) {
  uint32_t n = 0;
  for (uint16_t i = 0; i < job.Count(); ++i) {
    include[i] = job.todo[i] != 0 && job.flag[i] == 0 && !job.Failed(i) ? 1 : 0;
    n += include[i];
  }
  return n;
}

struct Group {
  uint32_t word;        // word address
  uint16_t length;      // bytes, at most 4
  uint32_t offset;      // in each slave's place
  uint32_t place;       // bytes per slave in the buffer
  uint8_t* buffer;
  bool allowNotLoaded;  // a bad checksum need not stop the read
};

// One group for the slaves in job.todo: each ends with its data copied, or
// with 0x8031 or 0x8807.
void ReadGroup(Job& job, const Group& g, uint32_t retries, uint64_t waitNs, uint8_t* include) {
  const uint16_t count = job.Count();
  // a. Idle: no command of an earlier user still running.
  if (!job.Fixed()) {
    memset(job.flag, 0, count);
    for (uint32_t pass = 0; pass < retries && Pending(job, include) != 0; ++pass) {
      job.Pass(include, false, ECAT_REG_EEPROM_CONTROL, kControlAndAddress);
      for (uint16_t i = 0; i < count; ++i) {
        if (!job.Answered(i)) continue;
        const uint16_t status = job.Status(i);
        if ((status & kStatusNotLoaded) != 0 && !g.allowNotLoaded) {
          job.Result(i) = ECAT_E_EEPROMREAD;
        } else if ((status & (kStatusReadPending | kStatusReloadPending)) == 0) {
          job.flag[i] = 1;
        }
      }
    }
    FailUnflagged(job, ECAT_E_EEPROMREAD);
  }
  // b. The read command with the word address.
  memset(job.flag, 0, count);
  for (uint16_t i = 0; i < count; ++i) {
    PutLe16(job.Scratch(i), kReadCommand);
    PutLe32(job.Scratch(i) + 2, g.word);
  }
  for (uint32_t pass = 0; pass < retries && Pending(job, include) != 0; ++pass) {
    job.Pass(include, true, ECAT_REG_EEPROM_CONTROL, kControlAndAddress);
    for (uint16_t i = 0; i < count; ++i) {
      if (job.Answered(i)) job.flag[i] = 1;
    }
  }
  FailUnflagged(job, ECAT_E_EEPROMREAD);
  // c. Status, address and data once the EEPROM is done.
  memset(job.flag, 0, count);
  for (uint32_t pass = 0; pass < retries && Pending(job, include) != 0; ++pass) {
    EcatTimerNsSleep(waitNs);
    job.Pass(include, false, ECAT_REG_EEPROM_CONTROL, static_cast<uint16_t>(kControlAndAddress + g.length));
    for (uint16_t i = 0; i < count; ++i) {
      if (!job.Answered(i)) continue;
      const uint16_t status = job.Status(i);
      if ((status & (kStatusBusy | kStatusReadPending)) != 0) continue;
      job.flag[i] = 1;
      if ((status & kStatusCommandError) != 0) {
        job.Result(i) = ECAT_E_EEPROMCOMMAND;
      } else {
        memcpy(g.buffer + size_t{i} * g.place + g.offset, job.Scratch(i) + kControlAndAddress, g.length);
      }
    }
  }
  FailUnflagged(job, ECAT_E_EEPROMREAD);
}

bool AnySucceeded(Job& job, const uint8_t* participant) {
  for (uint16_t i = 0; i < job.Count(); ++i) {
    if (participant[i] != 0 && !job.Failed(i)) return true;
  }
  return false;
}

// The slaves that take part (not left out at the start), into seen.
uint32_t Participants(Job& job) {
  const uint32_t n = MarkParticipants(job);
  memcpy(job.seen, job.todo, job.Count());
  return n;
}

uint32_t ReadCore(Job& job, uint32_t byteAddress, uint32_t byteCount, uint8_t* buffer, bool allowNotLoaded) {
  EcatMaster* master = job.Master();
  memset(buffer, 0, size_t{job.Count()} * byteCount);
  if (Participants(job) == 0) return ECAT_E_INVALIDARG;
  uint32_t code = Take(job);
  if (code != ECAT_S_NOERROR) return code;
  const EcatIniParams* params = Params(master);
  const uint32_t retries = Retries(params != nullptr ? params->eepromReadRetries : 0);
  const uint64_t waitNs = WaitNs(master);
  auto* include = static_cast<uint8_t*>(EcatMalloc(job.Count()));
  if (include == nullptr) {
    GiveBack(job);
    return ECAT_E_NOMEMORY;
  }
  for (uint32_t offset = 0; offset < byteCount && AnySucceeded(job, job.seen); offset += kGroupBytes) {
    const uint32_t left = byteCount - offset;
    const Group g{byteAddress / 2 + offset / 2, static_cast<uint16_t>(left < kGroupBytes ? left : kGroupBytes),
                  offset, byteCount, buffer, allowNotLoaded};
    MarkParticipants(job);
    for (uint32_t attempt = 0; attempt <= kGroupRepeats; ++attempt) {
      ReadGroup(job, g, retries, waitNs, include);
      // A command error may be passing: those slaves try the group again.
      bool again = false;
      for (uint16_t i = 0; i < job.Count(); ++i) {
        const bool repeat = job.todo[i] != 0 && job.Result(i) == ECAT_E_EEPROMCOMMAND && attempt < kGroupRepeats;
        if (repeat) job.Result(i) = ECAT_S_NOERROR;
        job.todo[i] = repeat ? 1 : 0;
        again = again || repeat;
      }
      if (!again) break;
    }
  }
  EcatFree(include);
  GiveBack(job);
  return AnySucceeded(job, job.seen) ? ECAT_S_NOERROR : ECAT_E_EEPROMREAD;
}

uint32_t WriteCore(Job& job, uint32_t byteAddress, uint32_t byteCount, const uint8_t* buffer) {
  EcatMaster* master = job.Master();
  if (Participants(job) == 0) return ECAT_E_INVALIDARG;
  uint32_t code = Take(job);
  if (code != ECAT_S_NOERROR) return code;
  const EcatIniParams* params = Params(master);
  const uint32_t retries = Retries(params != nullptr ? params->eepromWriteRetries : 0);
  const uint32_t lostRetries = Retries(params != nullptr ? params->eepromReadRetries : 0);
  const uint64_t waitNs = WaitNs(master);
  auto* include = static_cast<uint8_t*>(EcatMalloc(job.Count()));
  if (include == nullptr) {
    GiveBack(job);
    return ECAT_E_NOMEMORY;
  }
  const uint16_t count = job.Count();
  for (uint32_t offset = 0; offset < byteCount && AnySucceeded(job, job.seen); offset += kWordBytes) {
    MarkParticipants(job);
    memset(job.flag, 0, count);
    for (uint16_t i = 0; i < count; ++i) {
      uint8_t* s = job.Scratch(i);
      PutLe16(s, kWriteCommand);
      PutLe32(s + 2, byteAddress / 2 + offset / 2);
      memcpy(s + kControlAndAddress, buffer + size_t{i} * byteCount + offset, kWordBytes);
    }
    // A lost command frame is sent again: the slave either never saw it,
    // or runs it already and ignores the repeat while busy, or has written
    // the same word with the same data.
    job.PassUntilAnswered(job.todo, true, ECAT_REG_EEPROM_CONTROL, kControlAndAddress + kWordBytes,
                          [&job](uint16_t i) { return job.Scratch(i); });
    for (uint16_t i = 0; i < count; ++i) {
      if (job.todo[i] != 0 && !job.Answered(i)) job.Result(i) = ECAT_E_EEPROMREAD;
    }
    // Polls until the EEPROM is no longer busy: still busy after
    // "ss.eeprom.write_retries" answered polls is 0x8039, no answer at all
    // 0x8031. A poll whose frame was lost saw nothing of the EEPROM's busy
    // time, so it does not count against that bound but against the one of
    // lost frames, "ss.eeprom.read_retries" passes.
    memset(job.polled, 0, count);
    uint32_t answeredPasses = 0;
    uint32_t lostPasses = 0;
    while (answeredPasses < retries && lostPasses < lostRetries && Pending(job, include) != 0) {
      EcatTimerNsSleep(waitNs);
      job.Pass(include, false, ECAT_REG_EEPROM_CONTROL, kWordBytes);
      bool lost = true;
      for (uint16_t i = 0; i < count; ++i) {
        if (include[i] != 0 && !FrameFailure(job.PassError(i))) lost = false;
        if (!job.Answered(i)) continue;
        job.polled[i] = 1;
        if ((job.Status(i) & kStatusBusy) == 0) job.flag[i] = 1;
      }
      ++(lost ? lostPasses : answeredPasses);
    }
    for (uint16_t i = 0; i < count; ++i) {
      if (job.todo[i] != 0 && job.flag[i] == 0 && !job.Failed(i))
        job.Result(i) = job.polled[i] != 0 ? ECAT_E_EEPROMWRITE : ECAT_E_EEPROMREAD;
    }
  }
  EcatFree(include);
  GiveBack(job);
  // What the bus scan knows of these slaves may have changed.
  __atomic_store_n(&master->rescanRequested, uint8_t{1}, __ATOMIC_RELEASE);
  return AnySucceeded(job, job.seen) ? ECAT_S_NOERROR : ECAT_E_EEPROMWRITE;
}

// CRC-8 of the SII configuration area: polynomial 0x07, start 0xFF, most
// significant bit first, no final inversion.
uint8_t SiiChecksum(const uint8_t* bytes, size_t length) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

uint32_t CheckCall(EcatMaster* master, uint16_t count, const uint16_t* addresses, bool fixed) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0 || (fixed && addresses == nullptr)) return ECAT_E_INVALIDARG;
  if (!EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  if (BlockingRefused(master)) return ECAT_E_INVALIDARG;
  return ECAT_S_NOERROR;
}

// Word addresses are byte addresses halved: an odd address would shift the
// data by a byte, an odd count would write a byte nobody gave.
uint32_t CheckBlock(EcatMaster* master, uint16_t count, const uint16_t* addresses, bool fixed, uint32_t byteAddress,
                    uint32_t byteCount, const void* buffer, bool write) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((byteAddress & 1u) != 0 || (write && (byteCount & 1u) != 0)) return ECAT_E_INVALIDARG;
  if (byteCount == 0 || buffer == nullptr) return ECAT_E_INVALIDARG;
  if (uint64_t{count} * byteCount > UINT32_MAX || uint64_t{count} * byteCount > SIZE_MAX) return ECAT_E_INVALIDARG;
  return CheckCall(master, count, addresses, fixed);
}

template <typename Core>
uint32_t RunJob(EcatMaster* master, uint16_t count, const uint16_t* addresses, bool fixed, uint32_t* results,
                Core core) {
  ScannerHeld held(master);
  Job job(master, count, addresses, fixed, results);
  if (!job.Ready()) return ECAT_E_NOMEMORY;
  return core(job);
}

uint32_t ReadBlock(EcatMaster* master, uint16_t count, const uint16_t* addresses, bool fixed, uint32_t byteAddress,
                   uint32_t byteCount, uint8_t* buffer, uint32_t* results) {
  const uint32_t code = CheckBlock(master, count, addresses, fixed, byteAddress, byteCount, buffer, false);
  if (code != ECAT_S_NOERROR) return code;
  return RunJob(master, count, addresses, fixed, results,
                [&](Job& job) { return ReadCore(job, byteAddress, byteCount, buffer, false); });
}

uint32_t WriteBlock(EcatMaster* master, uint16_t count, const uint16_t* addresses, bool fixed, uint32_t byteAddress,
                    uint32_t byteCount, const uint8_t* buffer, uint32_t* results) {
  const uint32_t code = CheckBlock(master, count, addresses, fixed, byteAddress, byteCount, buffer, true);
  if (code != ECAT_S_NOERROR) return code;
  return RunJob(master, count, addresses, fixed, results,
                [&](Job& job) { return WriteCore(job, byteAddress, byteCount, buffer); });
}

}  // namespace
}  // namespace ecat_scanner

using ecat_scanner::Job;

extern "C" {

uint32_t EcatReadEEPROMControlAndState(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                       uint32_t addressMode, uint32_t* results) {
  const bool fixed = addressMode == ECAT_ADDRESS_MODE_FIXED;
  const uint32_t code = ecat_scanner::CheckCall(master, count, addresses, fixed);
  if (code != ECAT_S_NOERROR) return code;
  return ecat_scanner::RunJob(master, count, addresses, fixed, results, [](Job& job) { return ecat_scanner::Take(job); });
}

uint32_t EcatWriteEEPROMControl(EcatMaster* master, uint16_t count, const uint16_t* addresses, uint32_t addressMode,
                                uint32_t* results) {
  const bool fixed = addressMode == ECAT_ADDRESS_MODE_FIXED;
  const uint32_t code = ecat_scanner::CheckCall(master, count, addresses, fixed);
  if (code != ECAT_S_NOERROR) return code;
  return ecat_scanner::RunJob(master, count, addresses, fixed, results, [](Job& job) {
    for (uint16_t i = 0; i < job.Count(); ++i) job.taken[i] = job.Out(i) ? 0 : 1;
    return ecat_scanner::GiveBack(job);
  });
}

uint32_t EcatReadEEPROMMemoryBlockFromSlaves(EcatMaster* master, uint16_t count, const uint16_t* positions,
                                            uint32_t byteAddress, uint32_t byteCount, uint8_t* buffer,
                                            uint32_t* results) {
  return ecat_scanner::ReadBlock(master, count, positions, false, byteAddress, byteCount, buffer, results);
}

uint32_t EcatReadEEPROMMemoryBlockFromSlavesByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                                        uint32_t byteAddress, uint32_t byteCount, uint8_t* buffer,
                                                        uint32_t* results) {
  return ecat_scanner::ReadBlock(master, count, addresses, true, byteAddress, byteCount, buffer, results);
}

uint32_t EcatWriteEEPROMMemoryBlockToSlaves(EcatMaster* master, uint16_t count, const uint16_t* positions,
                                           uint32_t byteAddress, uint32_t byteCount, const uint8_t* buffer,
                                           uint32_t* results) {
  return ecat_scanner::WriteBlock(master, count, positions, false, byteAddress, byteCount, buffer, results);
}

uint32_t EcatWriteEEPROMMemoryBlockToSlavesByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                                       uint32_t byteAddress, uint32_t byteCount, const uint8_t* buffer,
                                                       uint32_t* results) {
  return ecat_scanner::WriteBlock(master, count, addresses, true, byteAddress, byteCount, buffer, results);
}

uint32_t EcatUpdateEEPROMChecksum(EcatMaster* master, uint16_t count, const uint16_t* positions, uint32_t* results) {
  using namespace ecat_scanner;
  if (master != nullptr && positions == nullptr) return ECAT_E_INVALIDARG;
  const uint32_t code = CheckCall(master, count, positions, false);
  if (code != ECAT_S_NOERROR) return code;
  return RunJob(master, count, positions, false, results, [](Job& job) {
    const size_t count = job.Count();
    auto* area = static_cast<uint8_t*>(EcatMalloc(count * (kChecksumBytes + kWordBytes)));
    if (area == nullptr) return ECAT_E_NOMEMORY;
    uint8_t* words = area + count * kChecksumBytes;
    // A wrong checksum leaves the EEPROM "not loaded": read it anyway.
    uint32_t result = ReadCore(job, 0, kChecksumBytes, area, true);
    if (result == ECAT_S_NOERROR) {
      for (size_t i = 0; i < count; ++i) {
        words[kWordBytes * i] = SiiChecksum(area + kChecksumBytes * i, kChecksumBytes);
        words[kWordBytes * i + 1] = 0;
      }
      result = WriteCore(job, kChecksumWordByte, kWordBytes, words);
    }
    EcatFree(area);
    return result;
  });
}

uint32_t EcatSegmentScannerSSGetSIIContentEnumByPosAddr(EcatMaster* master, uint16_t count, const uint16_t* positions,
                                                       ECAT_SII_CONTENT* out, uint32_t* results) {
  return ecat_scanner::ReadBlock(master, count, positions, false, 0, ECAT_SII_CONTENT_SIZE,
                                 reinterpret_cast<uint8_t*>(out), results);
}

}  // extern "C"
