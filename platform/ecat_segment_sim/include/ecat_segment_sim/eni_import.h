// A segment described by an ENI document, read with this library's own
// XML reader (not the master's, so a fault in one cannot hide in the
// other), plus an overlay in the line format for what only a simulation
// knows (drift, delays, refusals, ...).
#ifndef ECAT_SEGMENT_SIM_ENI_IMPORT_H
#define ECAT_SEGMENT_SIM_ENI_IMPORT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ecat_segment_sim/description.h"

namespace ecatsim {

// An "InitCmd" as the document gives it, for test-side drivers that play
// the master's part.
struct EniInitCmd {
  std::vector<uint16_t> transitions{};  // from << 8 | to, e.g. 0x0102 for "IP"
  bool beforeSlave = false;
  std::string comment{};
  uint8_t command = 0;
  uint32_t address = 0;               // ADP | ADO << 16, or the logical address
  std::vector<uint8_t> data{};        // "Data", or "DataLength" zero bytes
  std::vector<uint8_t> validateData{};
  std::vector<uint8_t> validateMask{};  // empty: every bit counts
  uint32_t validateTimeoutMs = 0;
  bool hasCount = false;
  uint16_t count = 0;                 // expected working counter ("Cnt")
  uint16_t retries = 0;
};

// A cyclic "Cmd" of a frame.
struct EniCyclicCmd {
  std::vector<uint8_t> states{};      // AL states it is sent in (2, 4, 8)
  uint8_t command = 0;
  uint32_t address = 0;
  uint16_t dataLength = 0;
  bool hasCount = false;
  uint16_t count = 0;
  uint32_t inputOffset = 0, outputOffset = 0;
};

struct EniSlaveCommands {
  uint16_t physAddr = 0;
  std::vector<EniInitCmd> initCmds{};
};

struct EniCommands {
  std::vector<EniInitCmd> master{};         // the master's own InitCmds
  std::vector<EniSlaveCommands> slaves{};   // the document's slaves, in order
  std::vector<std::vector<EniCyclicCmd>> frames{};
};

// Reads the document's slaves in order: identity ("Info" VendorId,
// ProductCode, RevisionNo, SerialNo; decimal or "#x"), name, "Alias",
// "Identification" (Value, Ado), ProcessData Sm0-Sm3 and PDOs, Mailbox
// (standard and bootstrap areas, protocols) and DC; then applies the
// overlay (see ApplyDescription). On success *out (and *commands when
// given) are replaced; on any error nothing is and *error has the line and
// column in the document, or in the overlay when the message starts with
// "overlay: ".
SimStatus ImportEni(std::string_view xml, std::string_view overlay, Description* out, EniCommands* commands,
                    DescriptionError* error);

}  // namespace ecatsim

#endif
