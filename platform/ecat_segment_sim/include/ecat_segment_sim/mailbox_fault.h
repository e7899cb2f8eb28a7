// Faults of a slave's mailbox that a test arms for its next messages or
// replies. The segment applies them to what passes SM0 and SM1, whatever
// responder serves the slave, so they need no help from the servers.
#ifndef ECAT_SEGMENT_SIM_MAILBOX_FAULT_H
#define ECAT_SEGMENT_SIM_MAILBOX_FAULT_H

#include <cstddef>
#include <cstdint>

namespace ecatsim {

enum class MailboxFault : uint8_t {
  ReadLost,              // the read that empties SM1 comes back without working counter
  CounterSkipped,        // the next reply skips one counter value
  CounterRepeated,       // the next reply repeats the counter of the one before
  CounterZero,           // the next reply carries counter 0
  Duplicate,             // the next reply is presented again once the master read it
  LengthPastSm,          // the next reply's header length runs past SM1
  LengthPastBody,        // the next reply's header length runs past its body
  Silent,                // the next `value` messages (0: 1) are taken and never answered
  Delay,                 // the replies to the next message enter SM1 `value` ms late
  CoeAbort,              // the next SDO request is aborted with code `value` (0: 0x08000000)
  SdoInfoFragmentStuck,  // the next SDO-information fragment repeats the fragments-left count
  EoeWrongOffset,        // the next EoE fragment after a first one carries a wrong offset
};
inline constexpr std::size_t kMailboxFaultCount = 12;

// A message the master wrote with a non-zero station address (header bytes
// 2-3), as the slave took it.
struct AddressedMessage {
  uint16_t address = 0;
  uint8_t type = 0;     // header byte 5 bits 0-3
  uint8_t counter = 0;  // header byte 5 bits 4-6
  uint16_t length = 0;  // header bytes 0-1
};

// What a slave's mailbox did with messages and replies; counted since the
// segment was built (or the slave powered on again).
struct MailboxStats {
  uint32_t taken = 0;      // messages handed to the responder (or answered in its place)
  uint32_t repeats = 0;    // messages not handed on: the counter of the one before
  uint32_t addressed = 0;  // messages the master wrote with a non-zero address
  uint32_t posted = 0;     // messages the outgoing queue took
  uint32_t overflow = 0;   // messages a full outgoing queue refused
  uint32_t tooLong = 0;    // replies or messages refused as longer than SM1
  uint32_t faults = 0;     // mailbox faults applied
};

}  // namespace ecatsim

#endif
