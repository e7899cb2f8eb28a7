// After any update over arbitrary scan records (count, taken flags and
// configured indexes, DL status words), network states and master
// diagnostics, the stored line has one entry per scanned position holding
// the fixed address of the slave placed there (0xFFFF for none).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecattopology/ecattopology.h"

namespace {

constexpr uint16_t kSlaves = 8;
constexpr uint16_t kMaxPositions = 64;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
};

EcatMaster* Master() {
  static EcatMaster* master = [] {
    EcatMaster* m = EcatMasterCreate(nullptr);
    for (uint16_t k = 0; k < kSlaves; ++k) {
      EcatSlave* slave = EcatSlaveCreate(m);
      slave->fixedAddress = static_cast<uint16_t>(1001 + k);
      slave->hotPlugGroup = k & 1u;
      EcatMasterAddSlave(m, slave);
    }
    return m;
  }();
  return master;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EcatMaster* m = Master();
  EcatTopologyLine* line = nullptr;
  if (EcatTopologyLineCreate(m, &line) != 0) __builtin_trap();
  Reader in{data, size};
  // Updates until the input runs out, each a scan of its own.
  for (int update = 0; update < 4 && in.at < size; ++update) {
    const uint16_t count = static_cast<uint16_t>(in.Byte() % (kMaxPositions + 1));
    if (EcatMasterScanResize(m, count) != 0) __builtin_trap();
    m->networkState = in.Word();
    m->diagnosticBits = in.Byte();
    for (uint16_t k = 0; k < kSlaves; ++k) m->slaves[k]->online = in.Byte() & 1u;
    for (uint16_t p = 0; p < count; ++p) {
      EcatScanRecord& r = m->scanRecords[p];
      const uint8_t flags = in.Byte();
      r.flags = flags;
      // Identification places each slave once; anything else is outside input.
      const uint16_t index = static_cast<uint16_t>(in.Byte() % (kSlaves + 2));
      r.taken = (flags & 0x80u) != 0 && index < kSlaves ? 1 : 0;
      r.slaveIndex = r.taken != 0 ? index : static_cast<uint16_t>(ECAT_SCAN_NO_SLAVE);
      r.dlStatus = in.Word();
      r.vendorId = in.Word();
      r.productCode = in.Word();
    }
    if (EcatTopologyLineUpdate(m, line) != 0) __builtin_trap();
    if (line->count != count) __builtin_trap();
    for (uint16_t p = 0; p < count; ++p) {
      const EcatScanRecord& r = m->scanRecords[p];
      const uint16_t expected = r.taken != 0 ? m->slaves[r.slaveIndex]->fixedAddress : uint16_t{0xFFFF};
      if (line->addresses[p] != expected || line->dlStatus[p] != r.dlStatus) __builtin_trap();
    }
  }
  EcatTopologyLineDestroy(line);
  return 0;
}
