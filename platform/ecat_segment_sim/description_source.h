// Where each part of a slave description came from, so a check that fails
// after reading can still point at the line (and column) to fix. Shared by
// the line-format reader and the ENI import.
#ifndef ECAT_SEGMENT_SIM_DESCRIPTION_SOURCE_H
#define ECAT_SEGMENT_SIM_DESCRIPTION_SOURCE_H

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ecat_segment_sim/description.h"

namespace ecatsim {

struct Where {
  uint32_t line = 0;
  uint32_t column = 0;
  bool overlay = false;  // in an overlay read after an ENI document
  bool Known() const { return line != 0; }
};

struct SlaveSource {
  Where slave, counts, ram, mailbox, bootstrap, eeprom;
  Where upstream;                     // the cable into port 0
  std::vector<Where> processDataSms;  // parallel to SlaveDescription::processDataSms
  std::vector<Where> pdos;            // parallel to SlaveDescription::pdos
  // Parallel to the mailbox setup's objects, files and IDNs; its other keys.
  std::vector<Where> objects, files, idns;
  Where mailboxSetup;
  Where Of(DescriptionItem item, std::size_t index) const;
};

// Names shared by the line format and the ENI import: a transition as two
// of the letters I, P, B, S, O ("PS": Pre-Op to Safe-Op), and a mailbox
// protocol ("CoE", ..., case ignored; "CANopen" is CoE).
bool ParseTransition(std::string_view text, uint8_t& from, uint8_t& to);
bool ParseProtocol(std::string_view text, uint16_t& bit);

// A digit of base 10 or 16 (either case); -1 for anything else.
int DigitValue(char c, unsigned base);
// Digits alone (no prefix, no sign) into a value up to max.
bool ParseDigits(std::string_view text, unsigned base, uint64_t max, uint64_t& out);

// Values of the mailbox servers' keys: a CoE data type (number or name:
// BOOL, SINT, INT, DINT, USINT, UINT, UDINT, REAL, STRING, OCTETS, UNICODE,
// DOMAIN, LREAL, LINT, ULINT, BYTE, WORD, DWORD, BIT1..BIT8); access (ro, rw,
// wo or the access word); bytes as hex pairs ("-": none); an IPv4 address;
// a MAC (six hex pairs split by ':'); an AMS NetId (six numbers split by
// '.'). An entry's value from its text: null, or why not.
bool ParseDataType(std::string_view text, uint16_t& out);
bool ParseAccess(std::string_view text, uint16_t& out);
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& out);
// Hex digit pairs alone, none for empty text (the ENI's data too).
bool ParseHexPairs(std::string_view text, std::vector<uint8_t>& out);
bool ParseIpAddress(std::string_view text, std::array<uint8_t, 4>& out);
bool ParseMac(std::string_view text, std::array<uint8_t, 6>& out);
bool ParseNetId(std::string_view text, std::array<uint8_t, 6>& out);
const char* ParseEntryValue(std::string_view text, uint16_t dataType, uint16_t bits, std::vector<uint8_t>& out);
// Checks of the mailbox setup (CheckSlaveDescription runs them).
DescriptionProblem CheckMailboxSetup(const SlaveDescription& d);

// Reads the line format onto d (sources kept parallel to d.slaves); on an
// error d may be half changed, so callers work on a copy.
SimStatus ParseDescriptionLines(std::string_view text, Description& d, std::vector<SlaveSource>& sources,
                                DescriptionError* error, bool overlay = false);

// Checks every slave, placing the error by the sources where known. Errors
// placed in an overlay say so ("overlay: ...").
SimStatus CheckDescriptionAt(const Description& d, const std::vector<SlaveSource>& sources, DescriptionError* error);

}  // namespace ecatsim

#endif
