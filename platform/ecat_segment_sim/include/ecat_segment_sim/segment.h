// Simulated EtherCAT segment: slave controllers on a line, each with its own
// register and RAM space, answering frames as the hardware would. Test-only;
// it shares no code with the master so a fault on one side cannot hide one on
// the other.
#ifndef ECAT_SEGMENT_SIM_SEGMENT_H
#define ECAT_SEGMENT_SIM_SEGMENT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ecat_segment_sim/description_types.h"

namespace ecatsim {

// Result codes of the segment's API (no exceptions, no std::expected, so the
// fuzzer's clang can build it).
enum class SimStatus : uint8_t {
  Ok = 0,
  NoSuchSlave,      // slave number at or past the slave count
  OutOfRange,       // address range outside the slave's memory
  BadDescription,   // a slave description the model cannot honour
};

// What happened to a frame handed to the segment.
enum class FrameOutcome : uint8_t {
  Processed,     // EtherCAT type-1 frame, datagrams executed, answer in place
  Forwarded,     // other EtherType or EtherCAT type: passed through untouched
  Invalid,       // malformed: lost, nothing executed, counted invalid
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
  uint32_t cableDelayNs = 0;         // cable into port 0, from the master or the slave before
  uint32_t processingDelayNs = 300;  // port 0 in, through the processing unit, to the next port out
  uint32_t forwardDelayNs = 200;     // port 1, 2 or 3 in to the next port out
  double driftPpm = 0;               // local clock rate against the virtual clock, within +-10000
  uint64_t dcStartNs = 0;            // local clock at virtual time 0
  // Process-data sync managers as the application expects them: checked at
  // PreOp to SafeOp when strictSmChecks is set (together with SM0/SM1 against
  // the SII's mailbox at Init to PreOp).
  std::vector<ProcessDataSm> processDataSms{};
  bool strictSmChecks = false;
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
};

struct SegmentCounters {
  uint32_t processed = 0;
  uint32_t forwarded = 0;
  uint32_t invalid = 0;
};

class Segment {
 public:
  // Builds a line of slaves; returns null for an empty list or a
  // description outside the model's limits.
  static std::unique_ptr<Segment> Create(std::span<const SlaveDescription> slaves, SimStatus* status = nullptr);

  // Runs one frame through the line in place: the answer keeps the
  // request's length. No allocation, bounded by the frame and slave count.
  FrameOutcome Process(std::span<uint8_t> frame);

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

 private:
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
  };
  explicit Segment(std::vector<Slave> slaves) : slaves_(std::move(slaves)) {}

  void NoteWrite(Slave& slave, uint32_t address);
  static void RunAlRequest(Slave& slave);
  static void NoteRead(Slave& slave, uint32_t first, std::size_t length);
  static void StartEepromCommand(Slave& slave);
  static void RunEepromCommand(Slave& slave);
  static void ReloadEeprom(Slave& slave);
  void RunEndOfFrame();
  void RunDueRequests();
  void RunDatagram(Slave& slave, uint8_t* datagram, uint16_t length);
  void Physical(Slave& slave, uint8_t command, uint16_t ado, uint8_t* data, uint16_t length, uint16_t& wkc);
  void Logical(Slave& slave, uint8_t command, uint32_t address, uint8_t* data, uint16_t length, uint16_t& wkc);

  std::vector<Slave> slaves_;
  SegmentCounters counters_;
  uint64_t now_ = 0;
  // Incoming data of the datagram under way: a slave writes what reached it,
  // not what an earlier read of its own put into the frame.
  std::array<uint8_t, kMaxFrameSize> incoming_{};
};

}  // namespace ecatsim

#endif
