// Faults a test can put on single slaves of a segment: power, cabling, the
// slave application and the EEPROM. Kept apart from segment.h so the fault
// rules and the segment share the names without including each other.
#ifndef ECAT_SEGMENT_SIM_SLAVE_FAULT_H
#define ECAT_SEGMENT_SIM_SLAVE_FAULT_H

#include <cstdint>

namespace ecatsim {

enum class SlaveFault : uint8_t {
  PowerOff,       // on: the slave and those behind it are cut off; off: back with an ESC reset
  CableBreak,     // on: the cable into the slave is broken; those behind it are cut off
  Removed,        // on: the slave is taken out and its neighbours' cables joined
  Stuck,          // on: the application ignores AL requests and stays where it is
  Refuse,         // on: every change of state is refused with the given AL code
  AlError,        // event: the application reports an error with the given code
  FrameLoss,      // event: the next frame is corrupted on the way into the slave
  PdiStall,       // on: the application stops serving the PDI (watchdog expired)
  EepromBusy,     // on: the EEPROM stays busy
  EepromFail,     // on: every EEPROM command ends with the command error bit
  EepromHeld,     // on: the PDI holds the EEPROM, the wire's commands are ignored
  SilentMailbox,  // on: the mailbox responder takes requests but never replies
};

// What is currently wrong with one slave.
struct SlaveFaultState {
  bool cableBroken = false;
  bool removed = false;
  bool stuck = false;
  uint16_t refuseCode = 0;  // 0: no refusal
  bool eepromBusy = false;
  bool eepromFail = false;
  bool silentMailbox = false;
};

}  // namespace ecatsim

#endif
