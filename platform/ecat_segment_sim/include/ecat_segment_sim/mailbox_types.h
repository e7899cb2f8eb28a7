// What a slave's mailbox servers start from: its object dictionary, files,
// IDNs and network addresses, and the sizes of its outgoing queue and of the
// SDO-information fragments. Part of a slave's description; the servers of
// mailbox_server.h are built from it.
#ifndef ECAT_SEGMENT_SIM_MAILBOX_TYPES_H
#define ECAT_SEGMENT_SIM_MAILBOX_TYPES_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ecatsim {

// Object codes of the object description.
inline constexpr uint8_t kObjectVar = 7, kObjectArray = 8, kObjectRecord = 9;

// CoE data types (also the SII's codes).
inline constexpr uint16_t kDtBool = 0x0001, kDtInt8 = 0x0002, kDtInt16 = 0x0003, kDtInt32 = 0x0004,
                          kDtUint8 = 0x0005, kDtUint16 = 0x0006, kDtUint32 = 0x0007, kDtReal32 = 0x0008,
                          kDtVisibleString = 0x0009, kDtOctetString = 0x000A, kDtUnicodeString = 0x000B,
                          kDtDomain = 0x000F, kDtReal64 = 0x0011, kDtInt64 = 0x0015, kDtUint64 = 0x001B;

// Access word of an entry: read and write in PreOp, SafeOp, Op; PDO mapping,
// backup and settings flags (the SDO-information lists 2 to 5).
inline constexpr uint16_t kAccessRead = 0x0007, kAccessWrite = 0x0038, kAccessReadWrite = 0x003F;
inline constexpr uint16_t kAccessRxPdo = 0x0040, kAccessTxPdo = 0x0080, kAccessBackup = 0x0100,
                          kAccessSettings = 0x0200;

// Value-info flags of an entry description: unit type, default, minimum and
// maximum follow, in this order.
inline constexpr uint8_t kValueInfoUnit = 0x08, kValueInfoDefault = 0x10, kValueInfoMinimum = 0x20,
                         kValueInfoMaximum = 0x40;

struct OdEntry {
  uint8_t subIndex = 0;
  uint16_t dataType = kDtUint8;
  uint16_t bitLength = 8;
  uint16_t access = kAccessReadWrite;
  // Little-endian, ceil(bitLength / 8) bytes (shorter: zero-filled). Strings,
  // octet strings and domains hold their current length, up to that size.
  std::vector<uint8_t> value{};
  std::string name{};
  // Value info an entry description gives when asked for it: the unit type,
  // and default, minimum and maximum of ceil(bitLength / 8) bytes each
  // (empty: not given).
  bool hasUnit = false;
  uint32_t unitType = 0;
  std::vector<uint8_t> defaultValue{}, minimum{}, maximum{};
  bool operator==(const OdEntry&) const = default;
};

struct OdObject {
  uint16_t index = 0;
  uint8_t objectCode = kObjectVar;
  uint16_t dataType = 0;  // of the object description; 0: a variable's or an array element's type
  std::string name{};
  std::vector<OdEntry> entries{};  // ascending subindexes; arrays and records start at 0
  bool operator==(const OdObject&) const = default;
};

struct FoeFile {
  std::string name{};
  uint32_t password = 0;  // a request must carry it
  std::vector<uint8_t> contents{};
  bool bootstrapOnly = false;  // reachable in Bootstrap only
  bool operator==(const FoeFile&) const = default;
};

// One IDN of a drive. Empty name, unit, minimum or maximum: the element is
// absent. Variable length (attribute bits 16-18 of 4 and more): writes may
// change the value's length.
struct SoeIdn {
  uint8_t drive = 0;  // 0 to 7
  uint16_t idn = 0;
  uint32_t attribute = 0;
  std::vector<uint8_t> value{};
  std::string name{};
  std::string unit{};
  std::vector<uint8_t> minimum{};
  std::vector<uint8_t> maximum{};
  bool operator==(const SoeIdn&) const = default;
};

// The IP host behind a slave's EoE port; zero addresses: not configured.
struct EoeSettings {
  std::array<uint8_t, 6> mac{};  // all zero: 02:00:00:00:HH:LL from the slave's position
  std::array<uint8_t, 4> ip{};
  std::array<uint8_t, 4> mask{};
  std::array<uint8_t, 4> gateway{};
  bool operator==(const EoeSettings&) const = default;
};

struct MailboxSetup {
  std::vector<OdObject> objects{};  // 0x1000, 0x1018 and the PDO objects are added unless described
  std::vector<FoeFile> files{};
  std::vector<SoeIdn> idns{};
  EoeSettings eoe{};
  std::array<uint8_t, 6> amsNetId{};  // all zero: any target NetId is taken
  uint16_t queueDepth = 16;           // unsolicited messages waiting for SM1
  uint16_t sdoInfoFragment = 0;       // service-data bytes per SDO-information fragment; 0: as SM1 allows
  bool operator==(const MailboxSetup&) const = default;
};

}  // namespace ecatsim

#endif
