// Parts of a slave description beyond the controller's counts: mailbox and
// process-data sync managers, PDOs, and what the slave refuses. They feed the
// generated SII image and the sync-manager checks.
#ifndef ECAT_SEGMENT_SIM_DESCRIPTION_TYPES_H
#define ECAT_SEGMENT_SIM_DESCRIPTION_TYPES_H

#include <cstdint>
#include <string>
#include <vector>

namespace ecatsim {

// Mailbox protocols as SII word 0x1C has them.
inline constexpr uint16_t kMailboxAoE = 0x0001;
inline constexpr uint16_t kMailboxEoE = 0x0002;
inline constexpr uint16_t kMailboxCoE = 0x0004;
inline constexpr uint16_t kMailboxFoE = 0x0008;
inline constexpr uint16_t kMailboxSoE = 0x0010;
inline constexpr uint16_t kMailboxVoE = 0x0020;

// Mailbox header length: a mailbox sync manager must hold at least this.
inline constexpr uint16_t kMailboxHeaderLength = 6;

// A physical memory area of a sync manager; size 0 means none.
struct SmArea {
  uint16_t start = 0;
  uint16_t size = 0;
};

// One process-data sync manager of a slave's description.
struct ProcessDataSm {
  uint8_t index = 2;
  uint16_t start = 0;
  uint16_t length = 0;
  bool outputs = true;  // written by the master (else read by it)
};

struct PdoEntry {
  uint16_t index = 0;
  uint8_t subIndex = 0;
  uint8_t bitLength = 0;
  uint8_t dataType = 0;     // the SII's data type code; 0 for padding
  std::string name{};
};

struct Pdo {
  bool output = false;      // RxPDO (master to slave) when set, else TxPDO
  uint16_t index = 0;
  uint8_t sm = 0xFF;        // assigned sync manager; 0xFF: none
  std::string name{};
  std::vector<PdoEntry> entries{};
};

// A transition the application refuses with the given AL status code.
struct AlRefusal {
  uint8_t from = 0;
  uint8_t to = 0;
  uint16_t code = 0;
};

}  // namespace ecatsim

#endif
