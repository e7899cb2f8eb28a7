// Seeded fault rules: what goes wrong, on which frame, datagram or slave,
// from when and how often. The drivers run every frame through a
// FaultEngine; the same seed, rules and frames give the same faults.
#ifndef ECAT_SEGMENT_SIM_FAULTS_H
#define ECAT_SEGMENT_SIM_FAULTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/segment.h"

namespace ecatsim {

enum class FaultKind : uint8_t {
  // Events on an answer (each hit counts against `times`).
  Drop,              // the answer never arrives
  Delay,             // arrives `value` ns late
  Duplicate,         // arrives twice
  LateReuse,         // held until `value` (at least 1) more frames were sent, so its index is reused
  Truncate,          // cut to `value` bytes (0: a seeded length short of the whole)
  CorruptEtherType,  // EtherType changed
  CorruptLength,     // the datagram's length (or, for datagram -1, the EtherCAT header's) changed
  CorruptData,       // one seeded bit of the datagram's data flipped
  CorruptWkc,        // working counter raised by `value` (0: by 1)
  Circulating,       // the datagram's circulating bit set
  WrongChannel,      // arrives on the other channel
  // Events on a slave.
  AlError,    // spontaneous AL error with code `value` (0: 0x0001)
  FrameLoss,  // the frame is corrupted entering `slave`: error counters count, the answer is lost
  ClockJump,  // `slave`'s local clock steps by `value` ns, read as int32_t (negative: back)
  // States lasting `times` frames from `from` (kAlways: for good).
  LinkDown,       // the master's link is down: sends fail
  CableBreak,     // the cable into `slave` is broken
  PowerOff,       // `slave` off, back with an ESC reset afterwards
  Removed,        // `slave` taken out, cables joined
  Stuck,          // `slave`'s application ignores AL requests
  Refuse,         // `slave` refuses every change with AL code `value`
  PdiStall,       // `slave`'s application stalls (PDI watchdog)
  EepromBusy,     // `slave`'s EEPROM stays busy
  EepromFail,     // `slave`'s EEPROM commands fail
  EepromHeld,     // `slave`'s EEPROM held by the PDI
  SilentMailbox,  // `slave`'s mailbox responder never replies
  // Mailbox events on `slave`: each hit arms the fault for the slave's next
  // message or reply (see MailboxFault).
  MailboxReadLost,        // the read that empties SM1 comes back without working counter
  MailboxCounterSkipped,  // the next reply skips one counter value
  MailboxCounterRepeated, // the next reply repeats the counter of the one before
  MailboxCounterZero,     // the next reply carries counter 0
  MailboxDuplicate,       // the next reply is presented twice
  MailboxLengthPastSm,    // the next reply's header length runs past SM1
  MailboxLengthPastBody,  // the next reply's header length runs past its body
  MailboxSilent,          // the next `value` messages (0: 1) are never answered, then it recovers
  MailboxDelay,           // the replies to the next message come `value` ms late
  CoeAbort,               // the next SDO request is aborted with code `value` (0: 0x08000000)
  SdoInfoFragmentStuck,   // the next SDO-information fragment does not count down
  EoeWrongOffset,         // the next EoE fragment after a first one has a wrong offset
};

inline constexpr uint32_t kAlways = UINT32_MAX;

struct FaultRule {
  FaultKind kind = FaultKind::Drop;
  uint32_t from = 0;        // first frame (frames sent through the driver, counted from 0)
  uint32_t times = 1;       // events: how many frames it hits; states: how many frames it lasts
  uint32_t every = 1;       // events: only every n-th frame from `from`
  uint32_t chancePpm = 1000000;  // events: seeded chance per eligible frame, parts per million
  int16_t datagram = 0;     // answer faults: datagram index; -1: the frame as a whole
  uint16_t slave = 0;       // slave faults: position on the line
  uint32_t value = 0;       // ns, frames, bytes or AL code as the kind says
};

// What becomes of one answer.
struct AnswerFate {
  bool drop = false;
  bool duplicate = false;
  uint64_t delayNs = 0;
  uint32_t holdFrames = 0;  // deliver only once this many more frames were sent
};

// Not thread-safe: a driver calls it under its own lock. No allocation.
class FaultEngine {
 public:
  static constexpr std::size_t kMaxRules = 32;

  explicit FaultEngine(uint64_t seed = 1) { Seed(seed); }
  // Restarts the dice and the rules' hit counts; states under way stay.
  void Seed(uint64_t seed);
  // OutOfRange when full or a rule is meaningless (every 0), NoSuchSlave
  // for a slave past the segment's end.
  SimStatus Add(const FaultRule& rule, std::size_t slaveCount);
  // Forgets every rule; slave faults the rules had started are taken off.
  void Clear(Segment& segment);
  std::size_t Count() const { return count_; }

  // Before frame `frame` reaches the segment: starts and ends states, fires
  // slave events.
  void BeforeFrame(Segment& segment, uint32_t frame);
  bool LinkDown() const { return linkDown_; }
  // Whether a link-down rule covers frame `frame`, without running the rules.
  bool LinkDownAt(uint32_t frame) const;
  // After the segment answered frame `frame`: changes the answer in place.
  AnswerFate OnAnswer(uint32_t frame, uint8_t* bytes, uint16_t& length, uint16_t& channel);

 private:
  struct Active {
    FaultRule rule;
    uint32_t hits = 0;
    bool on = false;
  };
  bool Fires(Active& a, uint32_t frame);
  uint64_t Next();

  std::array<Active, kMaxRules> rules_{};
  std::size_t count_ = 0;
  uint64_t state_ = 0;
  bool linkDown_ = false;
};

// Rules as a file gives them (the responder's --faults), one a line, '#'
// starting a comment:
//   seed N
//   KIND [from N] [times N|always] [every N] [chance_ppm N] [datagram N] [slave N] [value N]
// KIND is the FaultKind in lower case with '_' between words (drop,
// power_off, mailbox_read_lost, ...); numbers are decimal or 0x hex;
// datagram and value may be negative (-1: the whole frame; a clock jump
// back). Unset fields keep FaultRule's defaults. On an error nothing is
// changed and *error has the line, the column and why.
struct FaultPlan {
  uint64_t seed = 1;
  std::vector<FaultRule> rules{};
};
SimStatus ReadFaultPlan(std::string_view text, FaultPlan* out, DescriptionError* error);
// The line format's name of a kind, as ReadFaultPlan takes it.
std::string_view FaultKindName(FaultKind kind);

}  // namespace ecatsim

#endif
