// After any update over arbitrary scan records (count, taken flags and
// configured indexes, DL status words, identities, AL status and station
// addresses), network states and master diagnostics, the stored line has one
// entry per scanned position holding the fixed address of the slave placed
// there (0xFFFF for none). And the hot-connect group search over the same
// records, with arbitrary groups of consecutive slaves: every group is placed
// whole or not at all, its members on consecutive positions that were free
// before and match them; the count found is the sum of the groups placed; a
// lone group is found wherever it fits.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "src_impl/ecathotconnect/ecathotconnect.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecattopology/ecattopology.h"

namespace {

constexpr uint16_t kSlaves = 8;
constexpr uint16_t kMaxPositions = 64;
constexpr uint16_t kMaxGroups = 3;
constexpr uint16_t kMaxMembers = 4;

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
      slave->vendorId = 2;
      EcatMasterAddSlave(m, slave);
    }
    return m;
  }();
  return master;
}

// Groups of consecutive configured slaves, as their sizes in the input ask.
uint16_t MakeGroups(EcatMaster* m, Reader& in, EcatSlaveHotConnectGroup** groups) {
  uint16_t count = 0;
  for (uint16_t next = 0; count < kMaxGroups;) {
    const uint16_t members = static_cast<uint16_t>(1 + in.Byte() % kMaxMembers);
    if (next + members > kSlaves) break;
    EcatSlaveHotConnectGroup* group = nullptr;
    if (EcatSlaveHotConnectGroupCreate(&group) != 0 || EcatSlaveHotConnectGroupSetMembersCnt(group, members) != 0)
      __builtin_trap();
    for (uint16_t k = 0; k < members; ++k) group->members[k] = m->slaves[next + k];
    m->slaves[next]->hotConnectGroup = group;
    groups[count++] = group;
    next = static_cast<uint16_t>(next + members + (in.Byte() & 1u));
  }
  return count;
}

bool Matches(const EcatSlave* slave, const EcatScanRecord& r) {
  if ((r.flags & ECAT_SCAN_SII_IDENTITY) != 0) return r.vendorId == slave->vendorId && r.productCode == slave->productCode;
  // Without an identity only a station address seen above Init can match.
  return (r.flags & ECAT_SCAN_ADDRESS_USABLE) != 0 && (r.flags & ECAT_SCAN_AL_STATUS) != 0 &&
         (r.alStatus & 0x0Fu) != ECAT_STATE_INIT && r.stationAddress == slave->fixedAddress;
}

void CheckGroupSearch(EcatMaster* m, EcatSlaveHotConnectGroup* const* groups, uint16_t groupCount) {
  const uint16_t count = m->scanCount;
  bool takenBefore[kMaxPositions] = {};
  for (uint16_t p = 0; p < count; ++p) takenBefore[p] = m->scanRecords[p].taken != 0;
  for (uint16_t k = 0; k < kSlaves; ++k) m->slaves[k]->activePosition = ECAT_SLAVE_NOT_PLACED;
  uint16_t found = 0;
  if (EcatHotConnectRunIdentification(m, &found) != 1) __builtin_trap();
  uint16_t placed = 0;
  for (uint16_t g = 0; g < groupCount; ++g) {
    const EcatSlaveHotConnectGroup* group = groups[g];
    const uint16_t first = group->members[0]->activePosition;
    for (uint16_t k = 0; k < group->memberCount; ++k) {
      const EcatSlave* slave = group->members[k];
      if (first == ECAT_SLAVE_NOT_PLACED) {
        if (slave->activePosition != ECAT_SLAVE_NOT_PLACED) __builtin_trap();
        continue;
      }
      const uint16_t p = static_cast<uint16_t>(first + k);
      if (slave->activePosition != p || p >= count || takenBefore[p]) __builtin_trap();
      const EcatScanRecord& r = m->scanRecords[p];
      if (r.taken == 0 || r.slaveIndex != slave->slaveIndex || !Matches(slave, r)) __builtin_trap();
    }
    if (first != ECAT_SLAVE_NOT_PLACED) placed = static_cast<uint16_t>(placed + group->memberCount);
  }
  if (found != placed) __builtin_trap();
  if (groupCount != 1 || placed != 0) return;
  const EcatSlaveHotConnectGroup* group = groups[0];
  for (uint16_t p = 0; p + group->memberCount <= count; ++p) {
    bool fits = true;
    for (uint16_t k = 0; k < group->memberCount && fits; ++k)
      fits = !takenBefore[p + k] && Matches(group->members[k], m->scanRecords[p + k]);
    if (fits) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EcatMaster* m = Master();
  EcatTopologyLine* line = nullptr;
  if (EcatTopologyLineCreate(m, &line) != 0) __builtin_trap();
  Reader in{data, size};
  // Products 0-3: groups of identical terminals come up often.
  for (uint16_t k = 0; k < kSlaves; ++k) m->slaves[k]->productCode = in.Byte() & 3u;
  EcatSlaveHotConnectGroup* groups[kMaxGroups] = {};
  const uint16_t groupCount = MakeGroups(m, in, groups);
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
      const uint8_t identity = in.Byte();
      r.vendorId = (identity & 0x80u) != 0 ? 3u : 2u;
      r.productCode = identity & 3u;
      r.alStatus = in.Byte();
      r.stationAddress = static_cast<uint16_t>(1001 + in.Byte() % (kSlaves + 2));
    }
    if (EcatTopologyLineUpdate(m, line) != 0) __builtin_trap();
    if (line->count != count) __builtin_trap();
    for (uint16_t p = 0; p < count; ++p) {
      const EcatScanRecord& r = m->scanRecords[p];
      const uint16_t expected = r.taken != 0 ? m->slaves[r.slaveIndex]->fixedAddress : uint16_t{0xFFFF};
      if (line->addresses[p] != expected || line->dlStatus[p] != r.dlStatus) __builtin_trap();
    }
    CheckGroupSearch(m, groups, groupCount);
  }
  for (uint16_t g = 0; g < groupCount; ++g) EcatSlaveHotConnectGroupDestroy(groups[g]);
  EcatTopologyLineDestroy(line);
  return 0;
}
