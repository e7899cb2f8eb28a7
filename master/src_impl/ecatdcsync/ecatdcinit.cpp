// Distributed clocks in the worker thread: receive-time latch, propagation
// delays, system-time offsets, the static drift compensation, the offset
// check and the auto-recovery pass.
#include <string.h>

#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatdcsync/ecatdcdelay.h"
#include "src_impl/ecatdcsync/ecatdcsync.h"
#include "src_impl/ecatdcsync/ecatdcsync_internal.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

using ecat_dc::Load;
using ecat_dc::Store;

// Marks "no bus position" and "no descriptor index" alike; as the largest 16-bit value it also
// fails every check of the form position < n.
constexpr uint16_t kNone = 0xFFFFu;
constexpr char kLatchComment[] = "Broadcast write to DcRecvTimeA";
constexpr char kCompensationComment[] = "DC static drift compensation";
constexpr uint32_t kTimeBytes = 8u;
constexpr uint32_t kDelayBytes = 4u;
constexpr uint32_t kPortBytes = 16u;
// Tested against the low byte of the features register, so two register bytes are read but just
// the first decides.
constexpr uint8_t kFeature64 = 0x08u;

template <class... A>
void Line(EcatDCSync* b, uint32_t severity, const char* format, A... args) {
  EcatMasterSetError(b->master, severity, ECAT_LOCATION_MASTER, format, args...);
}
// A line without values is written as it stands, never read as a format.
void Line(EcatDCSync* b, uint32_t severity, const char* text) {
  // A call with no values matches both overloads equally and the non-template one wins, so a
  // percent sign in such a text stays literal.
  EcatMasterSetError(b->master, severity, ECAT_LOCATION_MASTER, "%s", text);
}

// Register values arrive low byte first: the bytes 34 12 give 0x1234. At most 8 bytes may be asked
// for, since a shift by 64 bits or more is undefined.
uint64_t Le(const uint8_t* p, uint32_t bytes) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
// Writes just the low bytes of v and drops the rest, which is how a 32-bit slave gets the low half
// of a 64-bit offset.
void PutLe(uint8_t* p, uint64_t v, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Null when the descriptor's index lies beyond the configured slaves; PositionOf accepts that
// null, StateOf does not.
EcatSlave* SlaveOf(const EcatDCSync* b, const EcatDCSyncSlaveDesc& d) {
  const EcatMaster* m = b->master;
  return d.slaveIndex < m->slaveCount ? m->slaves[d.slaveIndex] : nullptr;
}

// Bus position of a slave found on the bus; kNone otherwise.
uint16_t PositionOf(const EcatSlave* slave) {
  return slave != nullptr ? slave->activePosition : kNone;
}

// The slave must not be null, so callers test PositionOf against kNone first. The mask keeps the
// low four bits: 0x14 reads as state 4.
uint8_t StateOf(const EcatSlave* slave) {
  return static_cast<uint8_t>(__atomic_load_n(&slave->alState, __ATOMIC_ACQUIRE) & 0x0Fu);
}

// Neither Init, Safe-Operational nor Operational: the offsets may be set.
bool Settable(const EcatSlave* slave) {
  // One load serves all three comparisons, so a state change in between cannot give a mixed
  // answer.
  const uint8_t state = StateOf(slave);
  return state != ECAT_STATE_INIT && state != ECAT_STATE_SAFEOP && state != ECAT_STATE_OP;
}

// The reference is stored as an index into the descriptors, not as a bus position; null means that
// none is set.
EcatDCSyncSlaveDesc* Reference(EcatDCSync* b) { return b->reference != kNone ? &b->slaves[b->reference] : nullptr; }

// Slaves on the bus: the last valid scan's count, else the configuration's.
uint16_t BusCount(const EcatMaster* m) {
  // The acquire load keeps the read of scanCount from moving ahead of the test of its flag.
  return __atomic_load_n(&m->scanValid, __ATOMIC_ACQUIRE) != 0 ? m->scanCount : m->slaveCount;
}

// Scratch of one operation, freed at scope end.
class Scratch {
 public:
  Scratch() = default;
  ~Scratch() { EcatFree(p_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // Call it once per object: a second call would overwrite the pointer and lose the first block.
  // Zero bytes still allocate one, so a null pointer always means that memory ran out.
  bool Take(size_t bytes) {
    p_ = static_cast<uint8_t*>(EcatMalloc(bytes != 0 ? bytes : 1));
    if (p_ != nullptr) memset(p_, 0, bytes);
    return p_ != nullptr;
  }
  // The offset counts bytes, not elements, and nothing is checked: the caller must have taken the
  // memory and must choose an offset aligned for T.
  template <class T>
  T* As(size_t offset = 0) {
    return reinterpret_cast<T*>(p_ + offset);
  }

 private:
  uint8_t* p_ = nullptr;
};

// Builds one auto-increment access. Each slave on the way adds one to the address and the one that
// sees 0 answers, so position 0 gives 0, position 1 gives 0xFFFF and position 3 gives 0xFFFD. The
// request keeps the data pointer itself, so the buffer must live until the batch call is done.
EcatSlaveMemoryRequest Request(uint8_t command, uint16_t position, uint16_t reg, uint16_t length, uint8_t* data) {
  EcatSlaveMemoryRequest r;
  r.skip = 0;
  r.command = command;
  r.address = static_cast<uint16_t>(0u - position);
  r.reg = reg;
  r.length = length;
  r.data = data;
  return r;
}

// The cyclic DC commands follow the reference: ADP of an auto-increment
// command is the negative position.
void AddressCommand(EcatCommand* command, uint16_t position) {
  if (command == nullptr) return;
  const auto adp = static_cast<uint16_t>(0u - position);
  // The address goes into the command as bytes, low one first: position 3 becomes FD FF.
  command->cyclic.address[0] = static_cast<uint8_t>(adp);
  command->cyclic.address[1] = static_cast<uint8_t>(adp >> 8);
}

// An acyclic broadcast or auto-increment command with its own zeroed data
// and no expected working counter (every slave on the way counts).
uint32_t NewCommand(uint8_t cmd, uint16_t adp, uint16_t ado, uint32_t length, const char* comment,
                    EcatCommand** command) {
  DescInitCmd desc;
  memset(&desc, 0, sizeof desc);
  desc.cmd = cmd;
  desc.address.physical.adp = adp;
  desc.address.physical.ado = ado;
  desc.dataLength = length;
  desc.comment = const_cast<char*>(comment);
  // The flags name the fields of the descriptor that are filled in here; a newly set field needs
  // its flag too.
  desc.flags = DESC_INITCMD_CMD | DESC_INITCMD_ADP | DESC_INITCMD_ADO | DESC_INITCMD_COMMENT | DESC_INITCMD_DATA_LENGTH;
  const uint32_t code = EcatCommandInitCreate(ECAT_CMD_KIND_ACYCLIC, &desc, command);
  // The data exists only after a successful creation. From then on the caller owns the command and
  // must hand it to EcatCommandDestroy.
  if (code == ECAT_S_NOERROR) memset((*command)->init.data, 0, length);
  return code;
}

// ---- Propagation delays ----

struct DelayWork {
  // Records, nodes, raw, dl and delays are indexed by bus position; writes is packed from 0 with
  // one entry per DC slave found. All of them point into the one block that
  // EcatDCSyncMeasurePropDelays takes.
  EcatDCPortRecord* records;
  EcatDCTopologyNode* nodes;
  uint8_t* raw;        // 16 bytes per position
  uint16_t* dl;
  uint8_t* delays;     // 4 bytes per position: read, then the values written
  EcatSlaveMemoryRequest* writes;
};

// Turns the raw port times and link states into records, lets EcatDCSyncCalcPropDelays build the
// bus tree, then stores each DC slave's delay in its descriptor and writes it to the slave. All n
// positions take part in the calculation, because slaves without a DC descriptor still lie on the
// path.
uint32_t ComputeAndWrite(EcatDCSync* b, uint16_t n, DelayWork& w) {
  EcatMaster* m = b->master;
  for (uint16_t k = 0; k < n; ++k) {
    // Four 32-bit times per position: port 2 of position 3 starts at byte 3 * 16 + 4 * 2 = 56.
    for (uint32_t port = 0; port < ECAT_DC_PORTS; ++port)
      w.records[k].receiveTime[port] = static_cast<uint32_t>(Le(w.raw + k * kPortBytes + 4 * port, 4));
    w.records[k].dlStatus = w.dl[k];
  }
  // Cable redundancy with a split line: the second adapter's side starts
  // where the main side's count ends, half the answer delay away.
  uint16_t splitAt = 0;
  uint32_t splitHop = 0;
  // A main side that reaches all n slaves means no split, and splitAt stays 0. With 2 of 4 slaves
  // on the main side and an answer delay of 8000 ns, position 2 starts the second side with a hop
  // of 4000 ns.
  if (m->redundancyMode != 0 && m->mainSideCount != 0 && m->mainSideCount < n) {
    splitAt = m->mainSideCount;
    splitHop = static_cast<uint32_t>(__atomic_load_n(&m->answerDelayNs, __ATOMIC_RELAXED) / 2u);
  }
  const uint64_t cycle = __atomic_load_n(&m->cycleTimeNs, __ATOMIC_RELAXED);
  EcatDCDelayFault fault{};
  const uint32_t code = EcatDCSyncCalcPropDelays(n, w.records, cycle, splitAt, splitHop, w.nodes, &fault);
  if (code != ECAT_S_NOERROR) {
    Line(b, ECAT_SEVERITY_ERROR, "Can't initialize DC. Prop delay calc error. SlaveId = %d, Connected = %d, Delta = %u",
         static_cast<int>(fault.slave), static_cast<int>(fault.connected), static_cast<unsigned>(fault.delta));
    return code;
  }
  Line(b, ECAT_SEVERITY_TRACE, "DC receive time stamps have been received");
  // The reference: its slave, or in MASTER mode without one the first DC
  // slave on the bus.
  uint16_t reference = kNone;
  const EcatDCSyncSlaveDesc* ref = Reference(b);
  if (ref != nullptr) reference = PositionOf(SlaveOf(b, *ref));
  // The loop also runs when a reference is set but its slave is not on the bus; it stops at the
  // first descriptor that has a position.
  for (uint16_t i = 0; i < b->slaveCount && reference == kNone; ++i) reference = PositionOf(SlaveOf(b, b->slaves[i]));
  // A position at or beyond n was not measured and has no node, so it must not be used as an
  // index.
  if (reference != kNone && reference >= n) reference = kNone;
  uint32_t writes = 0;
  for (uint16_t i = 0; i < b->slaveCount; ++i) {
    EcatDCSyncSlaveDesc& d = b->slaves[i];
    const uint16_t position = PositionOf(SlaveOf(b, d));
    // Also skips slaves that are not on the bus, since kNone is never below n.
    if (position >= n) continue;
    // The descriptor keeps the delay for later: WriteOffsets writes it again, and ReferenceTime
    // adds the reference's own in EXTERNAL UNIT mode.
    d.loopDelay = EcatDCSyncDelayOf(w.nodes, position, reference);
    // The slot is chosen by position, so each request points at bytes of its own until the whole
    // batch has been sent.
    uint8_t* value = w.delays + position * kDelayBytes;
    PutLe(value, d.loopDelay, kDelayBytes);
    w.writes[writes++] = Request(ECAT_CMD_APWR, position, ECAT_DC_REG_DELAY, kDelayBytes, value);
  }
  // No DC slave on the bus is a success, and no empty batch is sent.
  if (writes == 0) return ECAT_S_NOERROR;
  const uint32_t written = EcatMasterSlaveMemoryReadWrite(m, writes, w.writes, ECAT_BATCH_MODE_PLAIN);
  if (ECAT_FAILED(written)) {
    Line(b, ECAT_SEVERITY_ERROR, "Can't initialize distributed clocks. Can't write prop delay (Error code: 0x%04X).",
         static_cast<unsigned>(written));
  }
  return written;
}

// ---- Offsets ----

struct OffsetWork {
  // Shared by the steps of EcatDCSyncInitDC, which run one after the other and reuse the buffers.
  // ReadFeatures borrows order, data and offsets for its own purpose before Choose fills order for
  // good.
  uint16_t* order;     // descriptors to set, in bus order
  uint16_t count;
  uint8_t* data;       // per entry: system time, then old offset (8 + 8)
  uint8_t* offsets;    // per entry: the new offset, then the delay (8 + 4)
  EcatSlaveMemoryRequest* requests;  // two per entry
};

constexpr uint32_t kDataBytes = 2 * kTimeBytes;
constexpr uint32_t kOffsetBytes = kTimeBytes + kDelayBytes;

// Step 1: the ESC features of DC slaves not read yet, in one call.
uint32_t ReadFeatures(EcatDCSync* b, OffsetWork& w) {
  // Requests, order and results are packed by count, while the data slot goes by descriptor index
  // i; order[k] leads from a result back to both.
  uint16_t count = 0;
  auto* results = reinterpret_cast<uint32_t*>(w.offsets);  // 12 bytes per descriptor hold a result
  for (uint16_t i = 0; i < b->slaveCount; ++i) {
    const EcatDCSyncSlaveDesc& d = b->slaves[i];
    const uint16_t position = PositionOf(SlaveOf(b, d));
    // The features are asked for once per slave; featuresRead keeps later passes from reading them
    // again.
    if (d.featuresRead != 0 || position == kNone) continue;
    w.requests[count] = Request(ECAT_CMD_APRD, position, ECAT_DC_REG_FEATURES, 2, w.data + i * kDataBytes);
    w.order[count] = i;
    results[count] = ECAT_S_NOERROR;
    ++count;
  }
  if (count == 0) return ECAT_S_NOERROR;
  const uint32_t code = EcatMasterSlaveMemoryReadWriteEx(b->master, count, w.requests, ECAT_BATCH_MODE_PLAIN, results);
  if (ECAT_FAILED(code)) {
    Line(b, ECAT_SEVERITY_ERROR,
         "Can't initialize distributed clocks. Can't read ECS features register (Error code: 0x%04X).",
         static_cast<unsigned>(code));
    return code;
  }
  for (uint16_t k = 0; k < count; ++k) {
    // A single slave that failed does not stop the pass: its featuresRead stays 0, so the next
    // pass asks it again.
    if (ECAT_FAILED(results[k])) continue;
    EcatDCSyncSlaveDesc& d = b->slaves[w.order[k]];
    d.featuresRead = 1;
    d.systemTime64 = (w.data[w.order[k] * kDataBytes] & kFeature64) != 0 ? 1 : 0;
  }
  return ECAT_S_NOERROR;
}

// Step 3: the descriptors to set, by bus position (insertion sort: the
// descriptors are in slave-index order, which is nearly bus order).
uint32_t Choose(EcatDCSync* b, OffsetWork& w) {
  w.count = 0;
  const EcatDCSyncSlaveDesc* ref = Reference(b);
  bool haveReference = false;
  for (uint16_t i = 0; i < b->slaveCount; ++i) {
    const EcatDCSyncSlaveDesc& d = b->slaves[i];
    const EcatSlave* slave = SlaveOf(b, d);
    const uint16_t position = PositionOf(slave);
    const bool isReference = &d == ref;
    if (position == kNone) continue;
    // Slaves in Init are taken too, unlike in SlaveWaiting: they do not start a pass, but they get
    // their offsets when one runs.
    const bool wanted = Load(d.initialised) == 0 && StateOf(slave) != ECAT_STATE_SAFEOP && StateOf(slave) != ECAT_STATE_OP;
    // Outside MASTER mode the reference is added even when it is already initialised or
    // operational, because ReferenceTime may need its system time from the same batch read.
    const bool added = isReference && Load(b->mode) != ECAT_DC_MODE_MASTER;
    if (!wanted && !added) continue;
    haveReference = haveReference || isReference;
    uint16_t at = w.count++;
    // Moves later positions up by one until the new one fits: with 1 and 4 in place, position 2
    // shifts 4 and lands between them.
    while (at > 0 && PositionOf(SlaveOf(b, b->slaves[w.order[at - 1]])) > position) {
      w.order[at] = w.order[at - 1];
      --at;
    }
    w.order[at] = i;
  }
  if (Load(b->mode) != ECAT_DC_MODE_MASTER && !haveReference) {
    Line(b, ECAT_SEVERITY_ERROR, "Can't initialize distributed clocks. Can't detect ref device.");
    return ECAT_E_DCREFNOTDETECTED;
  }
  return ECAT_S_NOERROR;
}

// Here k counts entries of order, not descriptors. The slot is valid only after the batch read in
// EcatDCSyncInitDC.
uint64_t SystemTimeOf(const OffsetWork& w, uint16_t k) { return Le(w.data + k * kDataBytes, kTimeBytes); }
uint64_t OldOffsetOf(const OffsetWork& w, uint16_t k) { return Le(w.data + k * kDataBytes + kTimeBytes, kTimeBytes); }

// Step 5: the time every slave is set to.
uint64_t ReferenceTime(EcatDCSync* b, const OffsetWork& w) {
  // Taken at the start, and the fallback wherever no reference slave can supply the time.
  const uint64_t master = EcatGetSystemTimeNs();
  const uint8_t mode = Load(b->mode);
  if (mode == ECAT_DC_MODE_MASTER || mode == ECAT_DC_MODE_EXTERNAL_MASTER) return master;
  const EcatDCSyncSlaveDesc* ref = Reference(b);
  if (mode == ECAT_DC_MODE_EXTERNAL_UNIT) {
    if (Load(b->extSync) == 0 || ref == nullptr) return master;
    uint64_t dc = master;
    EcatDCSyncGetDCTime(b, &dc);
    int64_t correction = 0;
    // The lock is the one RefreshExternalCorrection writes under, so the 64-bit value is never
    // read half changed.
    EcatEnterCriticalSection(b->lock);
    correction = b->extCorrection;
    EcatLeaveCriticalSection(b->lock);
    // A negative correction works through unsigned wrap-around: 1000 plus -300 cast to 64 bits
    // gives 700.
    return dc + static_cast<uint64_t>(correction) + ref->loopDelay;
  }
  if (b->masterTimeAsRef != 0 || ref == nullptr) return master;
  for (uint16_t k = 0; k < w.count; ++k) {
    if (&b->slaves[w.order[k]] != ref) continue;
    // The time comes from the batch read, so it belongs to the same moment as the other slaves'
    // times. For a 32-bit reference, master 0x512345678 and slave time 0x12340000 give
    // 0x512340000.
    const uint64_t time = SystemTimeOf(w, k);
    // A 32-bit reference: its low half under the master's high half.
    return ref->systemTime64 != 0 ? time : ((master & ~0xFFFFFFFFull) | (time & 0xFFFFFFFFu));
  }
  return master;
}

// Steps 6 and 7's writes: changed offsets, then the delays.
uint32_t WriteOffsets(EcatDCSync* b, OffsetWork& w, uint64_t referenceTime) {
  uint32_t writes = 0;
  for (uint16_t k = 0; k < w.count; ++k) {
    EcatDCSyncSlaveDesc& d = b->slaves[w.order[k]];
    const uint64_t old = OldOffsetOf(w, k);
    // A slave's system time is its local clock plus its old offset, so this leaves reference time
    // minus local clock. With reference time 1000000, old offset 200 and system time 999500, the
    // local clock is 999300 and the new offset 700.
    uint64_t offset = referenceTime + old - SystemTimeOf(w, k);
    uint32_t bytes = kTimeBytes;
    if (d.systemTime64 == 0) {
      // A 32-bit slave counts modulo 2^32, so the low half of the difference is all it needs, and
      // only 4 bytes are written.
      offset &= 0xFFFFFFFFu;
      bytes = 4;
    }
    d.offset = offset;
    // An offset that already fits is not written. The comparison uses the slave's own width, since
    // 8 bytes were read even from a 32-bit slave.
    if (offset == (d.systemTime64 != 0 ? old : (old & 0xFFFFFFFFu))) continue;
    uint8_t* value = w.offsets + k * kOffsetBytes;
    PutLe(value, offset, bytes);
    w.requests[writes++] =
        Request(ECAT_CMD_APWR, PositionOf(SlaveOf(b, d)), ECAT_DC_REG_OFFSET, static_cast<uint16_t>(bytes), value);
  }
  if (writes != 0) {
    const uint32_t code = EcatMasterSlaveMemoryReadWrite(b->master, writes, w.requests, ECAT_BATCH_MODE_PLAIN);
    if (ECAT_FAILED(code)) {
      Line(b, ECAT_SEVERITY_ERROR,
           "Can't initialize distributed clocks. CalcAndSetDCSysTime : can't wtite DC time (Error code: 0x%04X).",
           static_cast<unsigned>(code));
      return code;
    }
  }
  // Without measured delays loopDelay holds nothing to write, so the pass ends after the offsets.
  if (b->dcConfigured == 0 || Load(b->delaysMeasured) == 0) return ECAT_S_NOERROR;
  for (uint16_t k = 0; k < w.count; ++k) {
    const EcatDCSyncSlaveDesc& d = b->slaves[w.order[k]];
    // The delay sits behind the 8 offset bytes of the same entry, so the two values never overlap.
    uint8_t* value = w.offsets + k * kOffsetBytes + kTimeBytes;
    PutLe(value, d.loopDelay, kDelayBytes);
    // The request array is filled again from its start, which is possible because the offset batch
    // has already returned. Unlike the offsets, every chosen slave gets its delay.
    w.requests[k] = Request(ECAT_CMD_APWR, PositionOf(SlaveOf(b, d)), ECAT_DC_REG_DELAY, kDelayBytes, value);
  }
  const uint32_t code = EcatMasterSlaveMemoryReadWrite(b->master, w.count, w.requests, ECAT_BATCH_MODE_PLAIN);
  if (ECAT_FAILED(code)) {
    Line(b, ECAT_SEVERITY_ERROR,
         "Can't initialize distributed clocks. CalcAndSetDCSysTime : can't update DC delay time (Error code: 0x%04X).",
         static_cast<unsigned>(code));
  }
  return code;
}

// Step 8: the slaves' loops learn their drift against the reference.
void CompensateDrift(EcatDCSync* b, uint16_t referencePosition) {
  // In MASTER mode the master's own time is broadcast. Otherwise one command reads the reference's
  // system time and writes it to the other slaves it passes.
  const bool master = Load(b->mode) == ECAT_DC_MODE_MASTER;
  EcatCommand* command = nullptr;
  if (NewCommand(master ? ECAT_DC_CMD_BWR : ECAT_DC_CMD_ARMW,
                 master ? uint16_t{0} : static_cast<uint16_t>(0u - referencePosition), ECAT_DC_SYSTEM_TIME_REGISTER,
                 kTimeBytes, kCompensationComment, &command) != ECAT_S_NOERROR) {
    Line(b, ECAT_SEVERITY_ERROR, "Can't initialize distributed clocks: pCmds (Error code: 0x%04X).",
         static_cast<unsigned>(ECAT_E_NOMEMORY));
    return;
  }
  uint8_t* data = command->init.data;
  for (uint32_t frame = 0; frame < b->compensationFrames; ++frame) {
    // The master's time is taken anew for each frame, because a repeated old value would look like
    // drift to the slaves.
    if (master) PutLe(data, EcatGetSystemTimeNs(), kTimeBytes);
    else memset(data, 0, kTimeBytes);
    // The first frame that cannot be sent ends the compensation without an error to the caller;
    // the offsets are already in place by then. One command serves all frames and is destroyed on
    // both ways out.
    if (ECAT_FAILED(EcatMasterSendFrame(b->master, &command, 1, ECAT_PRIORITY_INIT, 1, ECAT_ADAPTER_DEFAULT, nullptr)))
      break;
  }
  EcatCommandDestroy(command);
}

// ---- Auto-recovery ----

// The external correction of EXTERNAL MASTER mode from the DC time and the
// master's; the first one establishes the external sync.
void RefreshExternalCorrection(EcatDCSync* b) {
  if (Load(b->synchronised) == 0) return;
  uint64_t dc = 0;
  if (EcatDCSyncGetDCTime(b, &dc) != ECAT_S_NOERROR) return;
  // The unsigned difference read as signed gives the direction: master 1000 and DC time 1300 give
  // -300.
  const int64_t correction = static_cast<int64_t>(EcatGetSystemTimeNs() - dc);
  // The three fields change together under the lock, so a reader holding it never sees a new
  // correction with an old step count.
  EcatEnterCriticalSection(b->lock);
  b->extCorrection = correction;
  b->extSteps = correction != 0 ? 1u : 0u;
  b->extNew = 1;
  EcatLeaveCriticalSection(b->lock);
  if (Load(b->extSync) == 0) EcatDCSyncSetExtSyncState(b, 1);
}

// A DC slave on the bus waits for its offsets.
bool SlaveWaiting(EcatDCSync* b) {
  for (uint16_t i = 0; i < b->slaveCount; ++i) {
    const EcatSlave* slave = SlaveOf(b, b->slaves[i]);
    // The position test comes first because Settable reads through the pointer, which may be null.
    if (PositionOf(slave) != kNone && Load(b->slaves[i].initialised) == 0 && Settable(slave)) return true;
  }
  return false;
}

bool ReferenceUsable(EcatDCSync* b) {
  if (Load(b->mode) == ECAT_DC_MODE_MASTER) return true;
  const EcatDCSyncSlaveDesc* ref = Reference(b);
  if (ref == nullptr) return false;
  const EcatSlave* slave = SlaveOf(b, *ref);
  if (PositionOf(slave) == kNone) return false;
  // An initialised reference is usable in any state, even operational; one still without offsets
  // must be in a state where they may be set.
  return Load(ref->initialised) != 0 || Settable(slave);
}

}  // namespace

extern "C" {

// A broadcast write to the receive-time register makes the slaves latch the arrival time at their
// ports; the data written does not matter. The latched times must be read before the next such
// write replaces them.
uint32_t EcatDCSyncInitDCReceiveTime(EcatDCSync* b) {
  if (b == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatCommand* command = nullptr;
  uint32_t code = NewCommand(ECAT_DC_CMD_BWR, 0, ECAT_DC_REG_RECEIVE_TIME, 4, kLatchComment, &command);
  if (code != ECAT_S_NOERROR) return ECAT_E_NOMEMORY;
  code = EcatMasterSendFrame(b->master, &command, 1, ECAT_PRIORITY_INIT, 1, ECAT_ADAPTER_DEFAULT, nullptr);
  EcatCommandDestroy(command);
  return code;
}

// Latches and reads the port times, reads the link states, then computes and writes the delays. A
// single code runs through all steps, and each step starts only if it is still ECAT_S_NOERROR, so
// every failure ends in the common error line below.
uint32_t EcatDCSyncMeasurePropDelays(EcatDCSync* b) {
  if (b == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMaster* m = b->master;
  const uint16_t n = BusCount(m);
  uint32_t code = n == 0 ? ECAT_E_INVALIDARG : ECAT_S_NOERROR;
  Scratch scratch;
  DelayWork w{};
  // Widest alignment first: nodes, requests, records, then the bytes.
  const size_t nodes = sizeof(EcatDCTopologyNode) * n;
  const size_t requests = sizeof(EcatSlaveMemoryRequest) * n;
  const size_t records = sizeof(EcatDCPortRecord) * n;
  const size_t bytes = nodes + requests + records;
  if (code == ECAT_S_NOERROR) {
    // One block holds everything: for n = 3 the part behind the records has 6 bytes of link
    // states, 48 of port times and 12 of delays.
    if (!scratch.Take(bytes + n * (kPortBytes + kDelayBytes + sizeof(uint16_t)))) {
      code = ECAT_E_NOMEMORY;
    } else {
      w.nodes = scratch.As<EcatDCTopologyNode>();
      w.writes = scratch.As<EcatSlaveMemoryRequest>(nodes);
      w.records = scratch.As<EcatDCPortRecord>(nodes + requests);
      w.dl = scratch.As<uint16_t>(bytes);
      w.raw = scratch.As<uint8_t>(bytes + n * sizeof(uint16_t));
      w.delays = w.raw + n * kPortBytes;
    }
  }
  // The memory is taken before the latch, and the latch must come before the read of the port
  // times, which would otherwise belong to an earlier frame.
  if (code == ECAT_S_NOERROR) code = EcatDCSyncInitDCReceiveTime(b);
  if (code == ECAT_S_NOERROR) {
    code = EcatReadRegisterMemoryFromSlaves(m, n, nullptr, ECAT_DC_REG_RECEIVE_TIME, kPortBytes, w.raw);
    if (ECAT_FAILED(code))
      Line(b, ECAT_SEVERITY_ERROR, "Can't initialize distributed clocks. Can't read port data (Error code: 0x%04X).",
           static_cast<unsigned>(code));
  }
  if (code == ECAT_S_NOERROR) {
    code = EcatSSGetDLStatus(m, n, nullptr, w.dl, nullptr);
    if (ECAT_FAILED(code))
      Line(b, ECAT_SEVERITY_ERROR, "Can't initialize distributed clocks. Can't get DL Status (Error code: 0x%04X).",
           static_cast<unsigned>(code));
  }
  if (code == ECAT_S_NOERROR) {
    code = EcatReadRegisterMemoryFromSlaves(m, n, nullptr, ECAT_DC_REG_DELAY, kDelayBytes, w.delays);
    if (ECAT_FAILED(code))
      Line(b, ECAT_SEVERITY_ERROR, "Can't initialize distributed clocks. Can't read port data (Error code: 0x%04X).",
           static_cast<unsigned>(code));
  }
  if (code == ECAT_S_NOERROR) code = ComputeAndWrite(b, n, w);
  if (ECAT_FAILED(code)) {
    Line(b, ECAT_SEVERITY_ERROR,
         "Can't initialize distributed clocks. Can't calculate DC prop delay (Error code: 0x%04X).",
         static_cast<unsigned>(code));
    return code;
  }
  // Set only after the delays were written; until then the auto-recovery pass measures again and
  // WriteOffsets leaves the delays alone.
  Store(b->delaysMeasured, uint8_t{1});
  ecat_dc::SetStatus(b, 0, ECAT_DC_STATUS_DELAY, 0);
  return ECAT_S_NOERROR;
}

// Sets the clocks of the waiting slaves in a fixed order: features, choice of slaves, one batch
// read of times and offsets, reference time, writes, and then the flags. Any failure before the
// flags leaves the slaves uninitialised, so a later pass can repeat the work.
uint32_t EcatDCSyncInitDC(EcatDCSync* b) {
  if (b == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t count = b->slaveCount;
  Scratch offsets;
  Scratch data;
  Scratch commands;
  if (!offsets.Take((kOffsetBytes + sizeof(uint16_t)) * count)) {
    Line(b, ECAT_SEVERITY_ERROR, "Can't initialize distributed clocks : pbyOffsetData (Error code: 0x%04X).",
         static_cast<unsigned>(ECAT_E_NOMEMORY));
    return ECAT_E_NOMEMORY;
  }
  if (!data.Take(kDataBytes * count)) {
    Line(b, ECAT_SEVERITY_ERROR, "Can't initialize distributed clocks : pbyData (Error code: 0x%04X).",
         static_cast<unsigned>(ECAT_E_NOMEMORY));
    return ECAT_E_NOMEMORY;
  }
  if (!commands.Take(sizeof(EcatSlaveMemoryRequest) * 2u * count)) {
    Line(b, ECAT_SEVERITY_ERROR, "Can't initialize distributed clocks: pCmds (Error code: 0x%04X).",
         static_cast<unsigned>(ECAT_E_NOMEMORY));
    return ECAT_E_NOMEMORY;
  }
  OffsetWork w{};
  w.offsets = offsets.As<uint8_t>();
  // The order list follows the 12-byte entries: with 5 descriptors it starts at byte 60 of 70.
  w.order = offsets.As<uint16_t>(kOffsetBytes * count);
  w.data = data.As<uint8_t>();
  w.requests = commands.As<EcatSlaveMemoryRequest>();
  uint32_t code = ReadFeatures(b, w);
  if (code != ECAT_S_NOERROR) return code;
  const uint8_t mode = Load(b->mode);
  EcatDCSyncSlaveDesc* ref = Reference(b);
  const uint16_t referencePosition = ref != nullptr ? PositionOf(SlaveOf(b, *ref)) : kNone;
  if (mode != ECAT_DC_MODE_MASTER && referencePosition == kNone) {
    Line(b, ECAT_SEVERITY_ERROR, "Can't initialize distributed clocks. Can't find ref device.");
    return ECAT_E_DCNOREFDEVICE;
  }
  code = Choose(b, w);
  // Nothing to set is a success, and tracking keeps running undisturbed.
  if (code != ECAT_S_NOERROR || w.count == 0) return code;
  for (uint16_t k = 0; k < w.count; ++k) {
    const uint16_t position = PositionOf(SlaveOf(b, b->slaves[w.order[k]]));
    uint8_t* at = w.data + k * kDataBytes;
    // ReadFeatures left register bytes in these slots, so they are cleared before the times are
    // read into them.
    memset(at, 0, kDataBytes);
    // Entry k owns requests 2k and 2k + 1: entry 1 uses requests 2 and 3, with its time at byte 16
    // and its old offset at byte 24.
    w.requests[2 * k] = Request(ECAT_CMD_APRD, position, ECAT_DC_SYSTEM_TIME_REGISTER, kTimeBytes, at);
    w.requests[2 * k + 1] = Request(ECAT_CMD_APRD, position, ECAT_DC_REG_OFFSET, kTimeBytes, at + kTimeBytes);
  }
  code = EcatMasterSlaveMemoryReadWrite(b->master, 2u * w.count, w.requests, ECAT_BATCH_MODE_PLAIN);
  if (ECAT_FAILED(code)) {
    Line(b, ECAT_SEVERITY_ERROR,
         "Can't initialize distributed clocks. CalcAndSetDCSysTime : can't read DC time from slaves (Error code: "
         "0x%04X).",
         static_cast<unsigned>(code));
    return code;
  }
  const uint64_t referenceTime = ReferenceTime(b, w);
  code = WriteOffsets(b, w, referenceTime);
  if (ECAT_FAILED(code)) return code;
  bool restart = mode == ECAT_DC_MODE_MASTER && Load(b->synchronised) == 0;
  for (uint16_t k = 0; k < w.count; ++k) {
    EcatDCSyncSlaveDesc& d = b->slaves[w.order[k]];
    // Set only after the writes went through, because the offset check and ReferenceUsable rely on
    // this flag.
    Store(d.initialised, uint8_t{1});
    ecat_dc::SetSlaveStatus(b, &d, 0);
    // Outside MASTER mode Choose insists on the reference, so a pass that gets here restarts
    // tracking. In MASTER mode that happens while the clocks are not yet synchronised, or when a
    // configured reference was among the slaves set.
    restart = restart || &d == ref;
  }
  if (!restart) return ECAT_S_NOERROR;
  if (mode != ECAT_DC_MODE_MASTER) {
    // The reference may sit at another bus position than before, so both cyclic commands are
    // readdressed before tracking restarts.
    AddressCommand(b->updateCmd, referencePosition);
    AddressCommand(b->correctCmd, referencePosition);
  }
  EcatDCSyncRestartTracking(b, referenceTime);
  CompensateDrift(b, referencePosition);
  return ECAT_S_NOERROR;
}

// Compares the system time of each initialised slave with the DC time and resets those too far
// apart. Does nothing before synchronisation, when there is no common time to compare with.
uint32_t EcatDCCheckSlavesDCOffset(EcatDCSync* b) {
  if (b == nullptr || Load(b->synchronised) == 0 || b->slaveCount == 0) return ECAT_S_NOERROR;
  const uint16_t count = b->slaveCount;
  Scratch scratch;
  if (!scratch.Take((sizeof(EcatSlaveMemoryRequest) + kTimeBytes + sizeof(uint16_t)) * count)) return ECAT_E_NOMEMORY;
  auto* requests = scratch.As<EcatSlaveMemoryRequest>();
  uint8_t* times = scratch.As<uint8_t>(sizeof(EcatSlaveMemoryRequest) * count);
  auto* which = scratch.As<uint16_t>((sizeof(EcatSlaveMemoryRequest) + kTimeBytes) * count);
  uint16_t n = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t position = PositionOf(SlaveOf(b, b->slaves[i]));
    if (position == kNone || Load(b->slaves[i].initialised) == 0) continue;
    requests[n] = Request(ECAT_CMD_APRD, position, ECAT_DC_SYSTEM_TIME_REGISTER, kTimeBytes, times + n * kTimeBytes);
    // Slaves may be skipped, so which[n] remembers the descriptor behind the packed request n.
    which[n++] = i;
  }
  if (n == 0) return ECAT_S_NOERROR;
  uint32_t code = EcatMasterSlaveMemoryReadWrite(b->master, n, requests, ECAT_BATCH_MODE_PLAIN);
  if (ECAT_FAILED(code)) {
    Line(b, ECAT_SEVERITY_ERROR, "Can't check DC time. Can't read DC system time (Error code: 0x%04X).",
         static_cast<unsigned>(code));
    return code;
  }
  uint64_t now = 0;
  code = EcatDCSyncGetDCTime(b, &now);
  if (ECAT_FAILED(code)) {
    Line(b, ECAT_SEVERITY_ERROR, "Can't check DC time. Can't calculate local time (Error code: 0x%04X).",
         static_cast<unsigned>(code));
    return code;
  }
  for (uint16_t k = 0; k < n; ++k) {
    EcatDCSyncSlaveDesc& d = b->slaves[which[k]];
    const uint64_t time = Le(times + k * kTimeBytes, kTimeBytes);
    uint64_t apart = 0;
    if (d.systemTime64 != 0) {
      // Subtracting the smaller from the larger keeps the unsigned result from wrapping.
      apart = time > now ? time - now : now - time;
    } else {
      // The 32-bit difference read as signed stays right across the counter's wrap: slave time
      // 0x10 against a low half of 0xFFFFFFF0 gives 32 ns, not almost 2^32.
      const auto diff = static_cast<int32_t>(static_cast<uint32_t>(time) - static_cast<uint32_t>(now));
      // Widened before the sign change, because the most negative 32-bit value has no positive
      // counterpart in 32 bits.
      apart = diff < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(diff)) : static_cast<uint64_t>(diff);
    }
    if (apart > ECAT_DC_OFFSET_CHECK_LIMIT_NS) EcatDCSyncResetSlaveDC(b, SlaveOf(b, d), ECAT_DC_RESET_SYNC);
  }
  return ECAT_S_NOERROR;
}

// One auto-recovery pass: the periodic offset check, then delays and offsets for waiting slaves,
// then the upkeep of the external correction. The check comes first, so a slave it resets can be
// picked up in the same pass if it then counts as waiting.
uint32_t EcatDCSyncHookAutorecovery(EcatDCSync* b) {
  if (b == nullptr || Load(b->mode) == ECAT_DC_MODE_OFF) return ECAT_S_NOERROR;
  if (++b->offsetCheckCounter >= ECAT_DC_OFFSET_CHECK_PERIOD) {
    b->offsetCheckCounter = 0;
    // The outcome of the check is not passed on; the result returned tells only about the
    // initialisation below.
    EcatDCCheckSlavesDCOffset(b);
  }
  uint32_t result = ECAT_S_NOERROR;
  if (SlaveWaiting(b)) {
    if (!ReferenceUsable(b)) {
      Line(b, ECAT_SEVERITY_ERROR, "Can't initialize distributed clocks. Ref slave is not available.");
      ecat_dc::SetStatus(b, ECAT_DC_STATUS_SYNC, 0, ECAT_E_INVALIDSLAVEINDEX);
      result = ECAT_E_INVALIDSLAVEINDEX;
    } else {
      // Delays come before offsets, because EcatDCSyncInitDC writes the measured values along with
      // them; a failed measurement skips the offsets for this pass.
      if (b->dcConfigured != 0 && Load(b->delaysMeasured) == 0) result = EcatDCSyncMeasurePropDelays(b);
      if (result == ECAT_S_NOERROR) result = EcatDCSyncInitDC(b);
      if (ECAT_FAILED(result))
        ecat_dc::SetStatus(b, ECAT_DC_STATUS_SYNC, 0, result);
      else if (Load(b->synchronised) != 0)
        ecat_dc::SetStatus(b, 0, ECAT_DC_STATUS_SYNC, 0);
    }
  }
  // Runs whatever the result above was, so the external correction is kept up even while a slave
  // cannot be initialised.
  const uint8_t mode = Load(b->mode);
  if (mode == ECAT_DC_MODE_EXTERNAL_MASTER) {
    RefreshExternalCorrection(b);
  } else if (mode == ECAT_DC_MODE_EXTERNAL_UNIT) {
    const EcatEl6688Hooks* el6688 = b->master->hooks->el6688;
    // The step is optional: without a registered function, EXTERNAL UNIT mode does nothing here.
    if (el6688->externalUnitStep != nullptr) el6688->externalUnitStep(b->master->el6688);
  }
  return result;
}

}  // extern "C"
