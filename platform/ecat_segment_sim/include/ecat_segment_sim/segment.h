// Simulated EtherCAT segment: slave controllers on a line or a tree, each
// with its own register and RAM space, answering frames as the hardware
// would. Test-only; it shares no code with the master so a fault on one side
// cannot hide one on the other.
#ifndef ECAT_SEGMENT_SIM_SEGMENT_H
#define ECAT_SEGMENT_SIM_SEGMENT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ecat_segment_sim/slave_fault.h"
#include "ecat_segment_sim/description_types.h"
#include "ecat_segment_sim/mailbox_fault.h"
#include "ecat_segment_sim/mailbox_types.h"

namespace ecatsim {

// Result codes of the segment's API (no exceptions, no std::expected, so the
// fuzzer's clang can build it).
enum class SimStatus : uint8_t {
  Ok = 0,
  NoSuchSlave,      // slave number at or past the slave count
  OutOfRange,       // address range outside the slave's memory
  BadDescription,   // a slave description the model cannot honour
  Unavailable,      // the slave has no clock, or no frame from channel 0 reaches it
};

// What happened to a frame handed to the segment.
enum class FrameOutcome : uint8_t {
  Processed,     // EtherCAT type-1 frame, datagrams executed, answer in place
  Forwarded,     // other EtherType or EtherCAT type: passed through untouched
  Invalid,       // malformed: lost, nothing executed, counted invalid
  Lost,          // never came back: cut off, corrupted on the way, destroyed as
                 // circulating or by the forwarding rule, or sent out of an open
                 // port without link
};

// Wire constants of the frame and commands.
inline constexpr uint16_t kEtherTypeEcat = 0x88A4;
inline constexpr std::size_t kEthHeaderSize = 14;
inline constexpr std::size_t kEcatHeaderSize = 2;
inline constexpr std::size_t kDatagramHeaderSize = 10;
inline constexpr std::size_t kWkcSize = 2;
inline constexpr std::size_t kMaxFrameSize = 1514;

// AL states and the codes the slave application answers refusals with.
inline constexpr uint8_t kAlInit = 0x01, kAlPreOp = 0x02, kAlBoot = 0x03, kAlSafeOp = 0x04, kAlOp = 0x08;
inline constexpr uint8_t kAlError = 0x10;
inline constexpr uint8_t kAlIdentify = 0x20;  // control: request, status: value in 0x0134
inline constexpr uint16_t kAlCodeInvalidChange = 0x0011;
inline constexpr uint16_t kAlCodeUnknownState = 0x0012;
inline constexpr uint16_t kAlCodeInvalidMailboxConfig = 0x0016;
inline constexpr uint16_t kAlCodeProcessDataWatchdog = 0x001B;
inline constexpr uint16_t kAlCodeInvalidOutputConfig = 0x001D;
inline constexpr uint16_t kAlCodeInvalidInputConfig = 0x001E;

// EEPROM control/status bits at 0x0502.
inline constexpr uint16_t kEepromWriteEnable = 0x0001;
inline constexpr uint16_t kEepromReadSize8 = 0x0040;
inline constexpr uint16_t kEepromCmdRead = 0x0100;
inline constexpr uint16_t kEepromCmdWrite = 0x0200;
inline constexpr uint16_t kEepromCmdReload = 0x0400;
inline constexpr uint16_t kEepromChecksumError = 0x0800;
inline constexpr uint16_t kEepromNotLoaded = 0x1000;
inline constexpr uint16_t kEepromCommandError = 0x2000;
inline constexpr uint16_t kEepromWriteEnableError = 0x4000;
inline constexpr uint16_t kEepromBusy = 0x8000;

// CRC-8 of the SII configuration area (polynomial 0x07, start 0xFF).
uint8_t SiiCrc8(std::span<const uint8_t> bytes);

enum Command : uint8_t {
  kNop = 0, kAprd = 1, kApwr = 2, kAprw = 3, kFprd = 4, kFpwr = 5, kFprw = 6, kBrd = 7, kBwr = 8,
  kBrw = 9, kLrd = 10, kLwr = 11, kLrw = 12, kArmw = 13, kFrmw = 14,
};

// Register map the model gives meaning to.
inline constexpr uint16_t kRegType = 0x0000;
inline constexpr uint16_t kRegFmmuCount = 0x0004;
inline constexpr uint16_t kRegSmCount = 0x0005;
inline constexpr uint16_t kRegRamSize = 0x0006;     // in KiB
inline constexpr uint16_t kRegPortDesc = 0x0007;
inline constexpr uint16_t kRegFeatures = 0x0008;
inline constexpr uint16_t kRegStationAddress = 0x0010;
inline constexpr uint16_t kRegStationAlias = 0x0012;
inline constexpr uint16_t kRegDlControl = 0x0100;   // byte 0x0103 bit 0: alias enabled
inline constexpr uint16_t kRegAlControl = 0x0120;
inline constexpr uint16_t kRegAlStatus = 0x0130;
inline constexpr uint16_t kRegAlStatusCode = 0x0134;
inline constexpr uint16_t kRegEepromConfig = 0x0500;  // 0x0501: PDI holds the EEPROM
inline constexpr uint16_t kRegEepromControl = 0x0502;
inline constexpr uint16_t kRegEepromAddress = 0x0504;
inline constexpr uint16_t kRegEepromData = 0x0508;
inline constexpr uint16_t kRegFmmu = 0x0600;        // 16 bytes each
inline constexpr uint16_t kRamStart = 0x1000;
// Watchdogs: divider, PDI and process-data times, process-data status and the
// two expiry counters (a write to either clears both).
inline constexpr uint16_t kRegWatchdogDivider = 0x0400;
inline constexpr uint16_t kRegWatchdogTimePdi = 0x0410;
inline constexpr uint16_t kRegWatchdogTimeProcessData = 0x0420;
inline constexpr uint16_t kRegWatchdogStatus = 0x0440;
inline constexpr uint16_t kRegWatchdogCounterProcessData = 0x0442;
inline constexpr uint16_t kRegWatchdogCounterPdi = 0x0443;
// Sync managers: 8 bytes each (start, length, control, status, activate, PDI
// control).
inline constexpr uint16_t kRegSyncManager = 0x0800;
inline constexpr uint8_t kSmModeMask = 0x03, kSmModeBuffered = 0x00, kSmModeMailbox = 0x02;
inline constexpr uint8_t kSmDirMask = 0x0C, kSmDirRead = 0x00, kSmDirWrite = 0x04;  // seen from the wire
inline constexpr uint8_t kSmWatchdogTrigger = 0x40;                                // control
inline constexpr uint8_t kSmStatusMailboxFull = 0x08;                              // status
inline constexpr uint8_t kSmEnable = 0x01, kSmRepeatRequest = 0x02;                // activate
inline constexpr uint8_t kSmPdiDeactivate = 0x01, kSmRepeatAck = 0x02;             // PDI control

// Replies the mailbox responder hands back for one message; the segment
// numbers them (counter bits of header byte 5) as it puts them into the
// read mailbox. It also tells the responder what it needs to shape them.
class MailboxReplies {
 public:
  static constexpr std::size_t kDepth = 4;
  // Queues one reply, mailbox header included. False when the queue is full,
  // or the reply is empty or longer than the read mailbox (counted: a reply
  // is refused, never cut).
  bool Add(std::span<const uint8_t> reply);
  std::size_t Count() const { return count_; }
  // The longest reply the read mailbox (SM1) takes now.
  std::size_t MaxLength() const { return limit_ < capacity_ ? limit_ : capacity_; }
  // The write mailbox's length: the longest message the master can write.
  std::size_t RequestLength() const { return requestLength_; }
  uint8_t AlState() const { return alState_; }  // without the error bit
  uint64_t Now() const { return now_; }         // the segment's virtual time
  // Keeps these replies, and what waits behind them, out of the read mailbox
  // for ns of virtual time.
  void Hold(uint64_t ns) { holdNs_ = ns > holdNs_ ? ns : holdNs_; }

 private:
  friend class Segment;
  std::array<std::vector<uint8_t>, kDepth> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_ = SIZE_MAX;
  std::size_t requestLength_ = 0;
  uint8_t alState_ = 0;
  uint64_t now_ = 0;
  uint64_t holdNs_ = 0;
  uint32_t tooLong_ = 0;
};

// A slave's queue of unsolicited messages (emergencies, notifications,
// frames, the rest of a long answer), drained into the read mailbox in order
// after the replies. Its depth is the description's queueDepth; a full queue
// refuses and counts, it never blocks. Filled by the servers or the test at
// any time from the thread that runs the segment (in threaded mode inside
// WithSegment).
class MailboxOutbox {
 public:
  // Queues one message, mailbox header included (the segment sets the
  // counter). False when the queue is full, or the message is empty or
  // longer than the read mailbox.
  bool Post(std::span<const uint8_t> message);
  std::size_t Count() const { return count_; }
  std::size_t Depth() const { return slots_.size(); }
  std::size_t Room() const { return slots_.size() - count_; }
  std::size_t MaxLength() const { return limit_ < capacity_ ? limit_ : capacity_; }

 private:
  friend class Segment;
  std::vector<std::vector<uint8_t>> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_ = SIZE_MAX;
  uint32_t posted_ = 0;
  uint32_t overflow_ = 0;
  uint32_t tooLong_ = 0;
};

// The slave application's mailbox protocols: called with each complete
// message the master wrote (header included), at the end of the frame that
// completed it, on the thread that runs the segment. It must not call back
// into the segment.
class MailboxResponder {
 public:
  virtual void OnMessage(std::size_t slave, std::span<const uint8_t> message, MailboxReplies& replies) = 0;

 protected:
  ~MailboxResponder() = default;
};

// Mailbox error reply (type 0) with the given detail; the default responder
// answers every message with detail 0x0002 (unsupported protocol).
inline constexpr uint16_t kMailboxErrorUnsupportedProtocol = 0x0002;
void AddMailboxError(MailboxReplies& replies, uint16_t detail);

// Upstream of a slave by default: the slave listed before it.
inline constexpr uint16_t kPreviousSlave = 0xFFFF;

// What the slave application does with the process data beyond applying
// the outputs in Op.
enum class ProcessDataApplication : uint8_t {
  None,
  // Once per frame that hands over one of its process-data buffers, in
  // SafeOp and Op: its inputs become a cycle counter (32-bit, +1 each time)
  // and ProcessDataChecksum over the outputs it applied last, both
  // little-endian at the start of every input sync manager (cut to its
  // length, the rest zero). A frame that reads the inputs thus shows the
  // outputs of the frame before it.
  CounterChecksum,
  // A minimal CiA 402 drive, once per such frame in SafeOp and Op. Outputs
  // (first output sync manager, little-endian): control word at byte 0,
  // target position (signed 32-bit) at byte 2. Inputs (first input sync
  // manager): status word at byte 0, actual position at byte 2, the rest
  // zero. The status word follows the control word from "switch on
  // disabled" through "ready to switch on" and "switched on" to "operation
  // enabled"; there the applied target is recorded with the bus cycle
  // (`DriveTargets`) and the actual position takes the target applied
  // `driveLagCycles` cycles earlier. Below Op the outputs are safe (zero):
  // the drive falls back to "switch on disabled".
  Cia402,
};

// CiA 402 status words of the states the drive application passes.
inline constexpr uint16_t kDriveSwitchOnDisabled = 0x0040;
inline constexpr uint16_t kDriveReadyToSwitchOn = 0x0021;
inline constexpr uint16_t kDriveSwitchedOn = 0x0023;
inline constexpr uint16_t kDriveOperationEnabled = 0x0027;
// Control words that move it: shutdown, switch on, enable operation.
inline constexpr uint16_t kDriveShutdown = 0x0006;
inline constexpr uint16_t kDriveSwitchOn = 0x0007;
inline constexpr uint16_t kDriveEnableOperation = 0x000F;
// The most cycles the actual position may lag the target.
inline constexpr uint8_t kDriveMaxLag = 63;
// Targets the drive records at most; later ones are counted, not kept.
inline constexpr std::size_t kDriveRecordCapacity = 1u << 16;

// One target the drive applied in "operation enabled": the process-data
// cycle (the segment's count of frames that handed process-data buffers
// over, which a slave's power cycle does not reset) and the value.
struct DriveTarget {
  uint32_t cycle = 0;
  int32_t target = 0;
  bool operator==(const DriveTarget&) const = default;
};

// One change of the first four bytes a counter slave applied from its first
// output sync manager (little-endian), with the process-data cycle of the
// frame that brought it (counted as a DriveTarget's).
struct AppliedOutput {
  uint32_t cycle = 0;
  uint32_t value = 0;
  bool operator==(const AppliedOutput&) const = default;
};

// FNV-1a over the bytes, continued from `seed` (so several sync managers
// chain in SM order).
inline constexpr uint32_t kProcessDataChecksumSeed = 0x811C9DC5u;
inline uint32_t ProcessDataChecksum(std::span<const uint8_t> bytes, uint32_t seed = kProcessDataChecksumSeed) {
  for (const uint8_t b : bytes) seed = (seed ^ b) * 0x01000193u;
  return seed;
}

struct SlaveDescription {
  uint8_t fmmuCount = 8;     // at most 16
  uint8_t smCount = 8;       // at most 16
  uint16_t ramKiB = 8;       // RAM from 0x1000, at most 60 KiB
  uint16_t alias = 0;        // word 4 of a generated SII, loaded into 0x0012
  bool dc64 = true;          // features 0x0008: DC present and 64-bit wide
  uint8_t initialState = kAlInit;
  // SII identity (words 8-15 of a generated image).
  uint32_t vendorId = 0, productCode = 0, revision = 0, serial = 0;
  // A raw SII image in 16-bit words; empty: one is generated.
  std::vector<uint16_t> siiImage{};
  bool eepromRead8 = false;     // the data register holds 8 bytes, not 4
  uint8_t eepromBusyPolls = 0;  // reads of 0x0502 that still see busy after a command
  uint64_t transitionDelayNs = 0;  // time the application takes for a request
  uint16_t identification = 0;     // shown in 0x0134 on an identification request
  // Wire and clock.
  bool dc32 = false;                 // DC with a 32-bit system time (dc64 takes precedence)
  uint32_t cableDelayNs = 0;         // cable into port 0, from the master or the upstream port
  uint32_t processingDelayNs = 300;  // port 0 in, through the processing unit, to the next port out
  uint32_t forwardDelayNs = 200;     // port 1 in to the next port out
  uint32_t forwardDelayPort2Ns = 200;  // port 2 in to the next port out
  uint32_t forwardDelayPort3Ns = 200;  // port 3 in to the next port out
  // Where the cable into port 0 starts: port 1, 2 or 3 of an earlier slave
  // (a branch on 2 or 3). kPreviousSlave: port 1 of the slave listed before,
  // a line. The first slave hangs on the master's channel 0 and keeps the
  // default. Slaves are listed in processing order: behind each slave first
  // what hangs on its port 3, then on 1, then on 2.
  uint16_t upstreamSlave = kPreviousSlave;
  uint8_t upstreamPort = 1;
  double driftPpm = 0;               // local clock rate against the virtual clock, within +-10000
  uint64_t dcStartNs = 0;            // local clock at virtual time 0
  // Process-data sync managers as the application expects them: checked at
  // PreOp to SafeOp when strictSmChecks is set (together with SM0/SM1 against
  // the SII's mailbox at Init to PreOp).
  std::vector<ProcessDataSm> processDataSms{};
  bool strictSmChecks = false;
  ProcessDataApplication application = ProcessDataApplication::None;
  uint8_t driveLagCycles = 0;  // Cia402: cycles the actual position lags the target, at most kDriveMaxLag
  // Shown in the SII (mailbox words; strings, general, FMMU, SM and PDO
  // categories).
  std::string name{};
  SmArea mailboxOut{}, mailboxIn{};        // SM0 (master writes) and SM1; size 0: no mailbox
  SmArea bootstrapOut{}, bootstrapIn{};    // the mailbox in Bootstrap; size 0: none
  uint16_t mailboxProtocols = 0;           // kMailbox* bits
  std::vector<Pdo> pdos{};
  uint16_t eepromKbit = 0;                 // SII size; 0: the smallest that holds the image
  uint16_t identificationAddress = kRegAlStatusCode;  // another register holds the value itself
  std::vector<AlRefusal> refusals{};       // transitions the application refuses
  // Mailbox servers: dictionary, files, IDNs, addresses; outgoing queue depth.
  MailboxSetup mailboxSetup{};
};

// How the line is closed: with a ring the last slave's port 1 is cabled back
// to the master's channel 1.
struct TopologyDescription {
  bool ring = false;
  uint32_t ringCableDelayNs = 0;
};

// Where an answer came back and when, from the first bit sent to the last bit
// received: the path's delays plus 80 ns per byte.
struct FrameRoute {
  bool returned = false;
  uint16_t channel = 0;
  uint64_t delayNs = 0;
};

// Wire registers of the slave controller.
inline constexpr uint16_t kRegDlLoopControl = 0x0101;  // 2 bits per port: auto, auto-close, open, closed
inline constexpr uint16_t kRegDlStatus = 0x0110;
inline constexpr uint16_t kRegRxErrorCounters = 0x0300;   // per port: invalid frame, RX error
inline constexpr uint16_t kRegForwardedRxError = 0x0308;  // per port
inline constexpr uint16_t kRegProcessingUnitError = 0x030C;
inline constexpr uint16_t kRegPdiError = 0x030D;
inline constexpr uint16_t kRegLostLink = 0x0310;          // per port
inline constexpr uint16_t kRegDcReceiveTime = 0x0900;     // 32-bit local time per port; a write latches
inline constexpr uint16_t kRegDcSystemTime = 0x0910;
inline constexpr uint16_t kRegDcProcessingUnitTime = 0x0918;
inline constexpr uint16_t kRegDcSystemTimeOffset = 0x0920;
inline constexpr uint16_t kRegDcSystemTimeDelay = 0x0928;
inline constexpr uint16_t kRegDcSystemTimeDifference = 0x092C;  // bit 31: local copy behind
inline constexpr uint16_t kRegDcSpeedCounterStart = 0x0930;
inline constexpr uint16_t kRegDcSpeedCounterDiff = 0x0932;
inline constexpr uint16_t kRegDcTimeFilterDepth = 0x0934;
inline constexpr uint16_t kRegDcSpeedFilterDepth = 0x0935;
inline constexpr uint32_t kWireNsPerByte = 80;

struct SegmentCounters {
  uint32_t processed = 0;
  uint32_t forwarded = 0;
  uint32_t invalid = 0;
  uint32_t lost = 0;
};

class Segment {
 public:
  // Builds the slaves as described (a line unless they name upstream
  // ports); returns null for an empty list or a description outside the
  // model's limits.
  static std::unique_ptr<Segment> Create(std::span<const SlaveDescription> slaves, SimStatus* status = nullptr);
  static std::unique_ptr<Segment> Create(std::span<const SlaveDescription> slaves, const TopologyDescription& topology,
                                         SimStatus* status = nullptr);

  // Runs one frame through the line in place: the answer keeps the
  // request's length. No allocation, bounded by the frame and slave count.
  FrameOutcome Process(std::span<uint8_t> frame);
  // The same, sent on the master's channel 0 or 1; `route` (optional) tells
  // where and when the answer came back. A channel without link loses it.
  FrameOutcome Process(std::span<uint8_t> frame, uint16_t channel, FrameRoute* route);

  // Cable k ends at slave k's port 0 and starts at channel 0 (k = 0) or at
  // the described upstream port; cable SlaveCount() joins the last slave's
  // port 1 to channel 1 (the ring).
  // Breaking one cuts off what lies behind it; lost links count in 0x0310.
  std::size_t CableCount() const { return cables_.size(); }
  SimStatus SetCable(std::size_t cable, bool connected);
  // An unpowered slave has no link on either port; powered again, its DL
  // control, error counters and clock start afresh.
  SimStatus SetPowered(std::size_t slave, bool on);
  bool ChannelLink(uint16_t channel) const;
  // The slave's free-running local clock at the current virtual time.
  SimStatus LocalTime(std::size_t slave, uint64_t* ns) const;
  // Test queries of the clock model. The true propagation delay: time from
  // the processing unit of the reference (the first slave with a clock) to
  // this slave's, for a frame sent now on channel 0 over the wire as it
  // stands; negative for slaves the frame passes before the reference.
  // Unavailable when the frame reaches either of them not at all.
  SimStatus PropagationDelay(std::size_t slave, int64_t* ns) const;
  // The system time (local time + offset 0x0920; the low 32 bits on a 32-bit
  // clock) at virtual time `at`, as the clock runs since its last change of
  // rate (a write of 0x0910, a step, a speed counter start): exact from that
  // instant on. Unavailable for a slave without a clock.
  SimStatus SystemTimeAt(std::size_t slave, uint64_t at, uint64_t* ns) const;
  // Steps the slave's local clock by `ns` now (the clock-jump fault); the
  // loop then slews it back as it would any other difference.
  SimStatus StepClock(std::size_t slave, int64_t ns);

  std::size_t SlaveCount() const { return slaves_.size(); }
  const SegmentCounters& Counters() const { return counters_; }

  // Step mode's virtual clock: the test advances it; AL requests fall due
  // once their transition delay has passed (a delay of 0 acts at frame end).
  uint64_t Now() const { return now_; }
  void Advance(uint64_t ns);

  // PDI-side and test access to a slave's memory (registers and RAM).
  SimStatus Read(std::size_t slave, uint16_t address, std::span<uint8_t> out) const;
  SimStatus Write(std::size_t slave, uint16_t address, std::span<const uint8_t> data);
  // The slave's SII image as it is now (EEPROM writes persist).
  SimStatus Sii(std::size_t slave, std::vector<uint16_t>* words) const;

  // Outputs as the slave application applied them: taken from the output
  // sync managers only in Op, all zero (safe) below.
  SimStatus AppliedOutputs(std::size_t slave, uint16_t address, std::span<uint8_t> out) const;
  // The targets a Cia402 drive applied in "operation enabled", oldest first,
  // and how many did not fit the record. A power cycle keeps them.
  SimStatus DriveTargets(std::size_t slave, std::vector<DriveTarget>* targets, uint32_t* dropped = nullptr) const;
  // The same handed over: appended to `targets`, the record then empty with
  // its room kept. Taken as a run goes, the record holds a run of any length
  // (`dropped`: all that never fit).
  SimStatus TakeDriveTargets(std::size_t slave, std::vector<DriveTarget>* targets, uint32_t* dropped = nullptr);
  // Its status word now.
  SimStatus DriveStatus(std::size_t slave, uint16_t* status) const;
  // From now on every change of what a counter slave applies in its first
  // four output bytes is recorded (room for kDriveRecordCapacity changes is
  // made here; later ones are counted, not kept). Off until asked for.
  SimStatus RecordOutputs(std::size_t slave);
  // The changes recorded, oldest first, and how many did not fit.
  SimStatus OutputChanges(std::size_t slave, std::vector<AppliedOutput>* changes, uint32_t* dropped = nullptr) const;
  // The same handed over, as TakeDriveTargets.
  SimStatus TakeOutputChanges(std::size_t slave, std::vector<AppliedOutput>* changes, uint32_t* dropped = nullptr);
  // Frames so far that handed over a process-data buffer of any slave: the
  // count of a DriveTarget's or AppliedOutput's cycle.
  uint32_t ProcessDataFrames() const { return processDataFrames_; }
  // Who answers the slave's mailbox messages; null restores the default
  // error reply. The responder is not owned and must outlive its use.
  SimStatus SetMailboxResponder(std::size_t slave, MailboxResponder* responder);
  // The slave's queue of unsolicited messages; null for no such slave. It
  // lives as long as the segment.
  MailboxOutbox* Outbox(std::size_t slave);
  // Mailbox counters and the last (up to 16) messages the master wrote with
  // a non-zero address, oldest first.
  SimStatus MailboxCounters(std::size_t slave, MailboxStats* stats) const;
  SimStatus AddressedMessages(std::size_t slave, std::vector<AddressedMessage>* messages) const;
  // Arms a mailbox fault: one more message or reply it hits (Silent:
  // `value` more messages; Delay: `value` ms; CoeAbort: the abort code).
  SimStatus ArmMailboxFault(std::size_t slave, MailboxFault fault, uint32_t value = 0);
  // A stalled PDI stops triggering the PDI watchdog and the application
  // (AL requests, mailbox, process-data watchdog reaction) stops running.
  SimStatus StallPdi(std::size_t slave, bool stalled);
  // Puts a fault on a slave or takes it away (value: the AL code of Refuse
  // and AlError). Events ignore `on` being false.
  SimStatus SetSlaveFault(std::size_t slave, SlaveFault fault, bool on, uint16_t value = 0);
  const SlaveFaultState* SlaveFaults(std::size_t slave) const;

 private:
  // Sync-manager and mailbox state of one slave beside its registers.
  struct SyncManagers {
    uint16_t enabled = 0;        // SMs enabled with a non-zero length
    uint16_t full = 0;           // mailbox SMs holding a message
    uint16_t readDone = 0;       // read mailboxes emptied in this frame
    std::array<uint16_t, 16> start{};
    std::array<uint16_t, 16> length{};
    std::array<uint8_t, 16> control{};
    std::vector<uint8_t> applied;     // outputs the application applied
    MailboxResponder* responder = nullptr;
    MailboxReplies queue;             // replies waiting for the read mailbox
    std::vector<uint8_t> inMailbox;   // the reply now in the read mailbox
    std::vector<uint8_t> lastRead;    // the reply the master read last
    uint8_t writeCounter = 0;         // counter of the last message taken
    uint8_t readCounter = 0;          // counter of the last reply given
    bool dirty = true;                // SM registers or AL state changed
    bool watchdogArmed = false;
    bool watchdogExpired = false;
    uint64_t watchdogTrigger = 0;     // virtual time of the last trigger
    bool pdiStalled = false;
    bool pdiExpired = false;
    uint64_t pdiStallSince = 0;
    // Unsolicited messages, mailbox faults and what the mailbox counts.
    MailboxOutbox outbox;
    std::array<uint32_t, kMailboxFaultCount> armed{};
    uint64_t delayNs = 0;             // Delay armed for the next message
    uint32_t abortCode = 0;           // CoeAbort's code
    uint64_t holdUntil = 0;           // no reply enters SM1 before
    bool duplicatePending = false;    // present the reply the master read once more
    bool infoIncomplete = false;      // the last SDO-information reply had more to come
    uint16_t infoLeft = 0;            // and this fragments-left count
    std::array<AddressedMessage, 16> addressed{};
    MailboxStats stats{};
    // The process-data application: a buffer changed hands in this frame.
    bool processDataCycle = false;
    uint32_t cycleCounter = 0;
  };
  struct Slave {
    SlaveDescription description;
    std::vector<uint8_t> memory;  // 0x0000 .. end of RAM
    bool alPending = false;       // AL control written, not yet handled
    uint64_t alDue = 0;
    std::vector<uint16_t> sii;
    uint16_t eepromStatus = 0;    // status bits of 0x0502 the wire cannot change
    bool eepromPending = false;   // a command was written in this frame
    bool eepromRun = false;       // the busy period ended: execute at frame end
    uint8_t eepromBusyLeft = 0;
    uint32_t eepromAddress = 0;   // word address taken when the command started
    SyncManagers sm{};
    SlaveFaultState faults{};
    // Wire side.
    bool powered = true;
    bool autoClosed[4] = {false, false, false, false};  // closed by a link loss in auto-close mode
    uint32_t rxSeq[4] = {0, 0, 0, 0};     // frame that last arrived at each port, and when
    uint64_t rxAt[4] = {0, 0, 0, 0};
    bool latchRequested = false;          // 0x0900 written: keep this frame's receive times
    // Local clock: local = anchorLocal + elapsed * (1 + ratePpb / 1e9), exact in integers.
    uint8_t dcBits = 0;                   // 0 (no DC), 32 or 64
    uint64_t anchorVirtual = 0;
    uint64_t anchorLocal = 0;
    int64_t anchorRemainder = 0;          // fraction of a nanosecond, in 1e-9 ns
    int64_t driftPpb = 0;
    int64_t ratePpb = 0;                  // drift plus the loop's correction
    int64_t loopIntegralPpb = 0;
    uint64_t lastTimeWrite = 0;
    bool haveTimeWrite = false;
    uint64_t frameAt = 0;                 // virtual time of this visit's processing unit
    uint64_t frameLocal = 0;              // local time then
    uint8_t timeWritten[8] = {};          // bytes written to 0x0910 in this visit
    uint8_t timeWrittenMask = 0;
    std::array<uint8_t, 0x38> dcShadow{}; // 0x0900-0x0937 as the controller shows them
  };
  struct Cable {
    bool connected = true;
    uint32_t delayNs = 0;
  };
  // How a slave is cabled: the far end of its port 0 and the cable on each
  // port. Kept apart from Slave, which an ESC reset overwrites.
  static constexpr std::size_t kNoCable = SIZE_MAX;
  struct Wiring {
    std::size_t upstream = SIZE_MAX;  // SIZE_MAX: the master's channel 0
    uint8_t upstreamPort = 0;
    std::array<std::size_t, 4> cable{kNoCable, kNoCable, kNoCable, kNoCable};
  };
  struct CableEnd {
    std::size_t slave;  // SIZE_MAX: the master
    uint8_t port;
  };
  explicit Segment(std::vector<Slave> slaves)
      : slaves_(std::move(slaves)), drives_(slaves_.size()), outputLogs_(slaves_.size()) {}

  void NoteWrite(Slave& slave, uint32_t address);
  void RunAlRequest(Slave& slave);
  static void NoteRead(Slave& slave, uint32_t first, std::size_t length);
  static void StartEepromCommand(Slave& slave);
  static void RunEepromCommand(Slave& slave);
  static void ReloadEeprom(Slave& slave);
  void RunEndOfFrame();
  void RunDueRequests();
  void RunDatagram(Slave& slave, uint8_t* datagram, uint16_t length);
  void Physical(Slave& slave, uint8_t command, uint16_t ado, uint8_t* data, uint16_t length, uint16_t& wkc);
  void Logical(Slave& slave, uint8_t command, uint32_t address, uint8_t* data, uint16_t length, uint16_t& wkc);
  // Sync managers and the slave application around them.
  static void InitSyncManagers(Slave& slave);
  void RunProcessDataApplication(std::size_t index);
  // What a Cia402 drive keeps beside its controller (an ESC reset keeps it).
  struct Drive {
    uint16_t status = kDriveSwitchOnDisabled;
    int32_t actual = 0;
    uint32_t enabledCycles = 0;             // cycles applied in "operation enabled" since it was entered
    std::array<int32_t, kDriveMaxLag + 1> history{};  // the last applied targets, by cycle
    std::vector<DriveTarget> record;
    uint32_t dropped = 0;
  };
  void RunDrive(Slave& slave, Drive& drive, std::span<const uint8_t> outputs, std::span<uint8_t> inputs);
  static void RefreshSyncManagers(Slave& slave);
  static void NoteSmRegisterWrite(Slave& slave, uint32_t address);
  static bool SmRegisterLocked(const Slave& slave, uint32_t address);
  static bool SmAllows(const Slave& slave, uint32_t first, uint32_t last, bool write);
  // True when the access emptied a read mailbox.
  bool SmAccessed(Slave& slave, uint32_t first, uint32_t last, bool write);
  static bool TakeMailboxFault(Slave& slave, MailboxFault fault);
  void TakeMessage(Slave& slave, std::size_t index, std::span<const uint8_t> message);
  static void PrepareReply(Slave& slave, std::vector<uint8_t>& reply, std::size_t smLength);
  static uint16_t CheckTransition(const Slave& slave, uint8_t from, uint8_t to);
  void StateChanged(Slave& slave, uint8_t from, uint8_t to);
  void RunApplication(Slave& slave, std::size_t index);
  void RunWatchdogs(Slave& slave);
  void RunMailbox(Slave& slave, std::size_t index);
  static void UpdatePdiDeactivation(Slave& slave);
  static bool FaultHoldsAlRequest(Slave& slave);
  void PowerOn(std::size_t slave);

  // Wire side: port rule, topology, DL status, error counters.
  static bool EscWireRegister(uint32_t address) {
    return address == kRegDlLoopControl || address - 0x0300u < 0x14u || address - 0x0900u < 0x100u;
  }
  enum class FrameKind : uint8_t { Invalid, Other, Ecat };
  SimStatus SetUpWire(const TopologyDescription& topology);
  void ResetWire(Slave& slave);
  FrameKind Classify(std::span<const uint8_t> frame, std::size_t* datagrams) const;
  bool Link(std::size_t slave, uint8_t port) const;
  void CableEnds(std::size_t cable, CableEnd ends[2]) const;
  // The way of one frame through ports and cables (esc_wire.cpp).
  template <typename Arrive>
  int Walk(uint16_t channel, uint64_t& at, Arrive&& arrive) const;
  bool PortOpen(std::size_t slave, uint8_t port) const;
  void RefreshDlStatus(std::size_t slave);
  void LoseLink(std::size_t slave, uint8_t port);
  void NoteEscWrite(Slave& slave, uint32_t address);
  void RunDatagrams(Slave& slave, uint8_t* frame, std::size_t datagrams);
  // Distributed clocks.
  void NoteDcWrite(Slave& slave, uint32_t address);
  static uint64_t LocalAt(const Slave& slave, uint64_t at, int64_t* remainder = nullptr);
  static void SetClockRate(Slave& slave, uint64_t at, int64_t ratePpb);
  static void ShowDc(Slave& slave, uint16_t address, uint64_t value, std::size_t bytes);
  static void DcVisit(Slave& slave, uint64_t at);
  static void DcAfterVisit(Slave& slave);
  static void DcLatchReceiveTimes(Slave& slave, uint32_t frameSeq);

  std::vector<Slave> slaves_;
  std::vector<Drive> drives_;
  // A counter slave's record of applied outputs (RecordOutputs).
  struct OutputLog {
    bool on = false;
    std::vector<AppliedOutput> record;
    uint32_t dropped = 0;
    bool any = false;  // a value applied since recording began: `last`, whether or not taken since
    uint32_t last = 0;
  };
  std::vector<OutputLog> outputLogs_;
  uint32_t processDataFrames_ = 0;  // frames that handed over a process-data buffer of any slave
  SegmentCounters counters_;
  uint64_t now_ = 0;
  // Incoming data of the datagram under way: a slave writes what reached it,
  // not what an earlier read of its own put into the frame.
  std::array<uint8_t, kMaxFrameSize> incoming_{};
  // Each slave as it was built: what an ESC reset returns it to.
  std::vector<Slave> powerOn_;
  std::size_t lossAt_ = SIZE_MAX;  // slave whose input corrupts the next frame
  std::vector<Cable> cables_;
  std::vector<Wiring> wiring_;
  uint32_t frameSeq_ = 0;
  bool latchPending_ = false;
  bool dlDirty_ = false;  // loop control written: refresh every DL status
};

}  // namespace ecatsim

#endif
