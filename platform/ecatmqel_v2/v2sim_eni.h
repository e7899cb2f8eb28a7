// The stand-in's reading of an ENI document: slaves, identities and PDOs
// through the simulated segment's ENI import, and the ProcessImage section
// (the variable table) through a reader of its own on expat. Pure: no lock,
// no global state, so the fuzz target runs it as the library does.
#ifndef ECATMQEL_V2_V2SIM_ENI_H
#define ECATMQEL_V2_V2SIM_ENI_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ecat_segment_sim/description.h"

namespace v2sim {

inline constexpr uint8_t kDirectionOut = 0;
inline constexpr uint8_t kDirectionIn = 1;
inline constexpr size_t kMaxVariableName = 255;

struct EniVariable {
  std::string name;
  uint8_t direction = kDirectionIn;
  uint32_t dataType = 0;  // the ENI's type name as the master numbers it
  uint32_t bitSize = 0;
  uint32_t bitOffset = 0;
  uint16_t owner = 0;     // fixed address of the owning slave, 0: the master's
  uint16_t pdoIndex = 0;  // 0: no PDO entry
  uint16_t entryIndex = 0;
  uint8_t entrySubIndex = 0;
};

struct EniSlave {
  std::string name;
  uint16_t fixedAddress = 0;
  uint32_t vendorId = 0, productCode = 0, revision = 0;
};

struct EniConfig {
  std::vector<EniSlave> slaves;
  std::vector<ecatsim::SlaveDescription> descriptions;  // as imported, parallel to slaves
  // Inputs, then outputs, as the document lists them; then the PDO entries
  // its image does not name.
  std::vector<EniVariable> variables;
  uint32_t inputBytes = 0;
  uint32_t outputBytes = 0;
  // The document's own image sizes, before the master's variables behind.
  uint32_t documentInputBytes = 0;
  uint32_t documentOutputBytes = 0;
};

// 0 and *out replaced, or the failure code (0x8002 malformed or without an
// EtherCATConfig root, ProcessImage or sizes; 0x8001 out of memory) with
// *out untouched. Variables must lie inside their image, must not overlap
// and have names of 1..255 characters.
uint32_t ReadEni(std::string_view xml, EniConfig* out);

// Adds the master's own variables ("Master.Control.RequestedState", ...) and
// every slave's state pair behind the document's image, unless the document
// already holds a variable of that name.
void AddMasterVariables(EniConfig* config);

// 64-bit FNV-1a, continued from seed over bytes: one document hashes the
// same in any chunking.
inline constexpr uint64_t kHashSeed = 0xcbf29ce484222325ull;
uint64_t HashBytes(uint64_t seed, const void* bytes, size_t size);

// Bit copy, lowest bit first: bits bits from source at sourceBit into
// destination at destinationBit; other destination bits unchanged.
void CopyBits(uint8_t* destination, uint32_t destinationBit, const uint8_t* source, uint32_t sourceBit,
              uint32_t bits);

}  // namespace v2sim

#endif
