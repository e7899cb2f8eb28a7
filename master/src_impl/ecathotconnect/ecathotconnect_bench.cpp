// The topology update of an unchanged bus and the search for a group that is
// not on it, over 256 positions (target: linear, under 100 us each).
#include <benchmark/benchmark.h>

#include "src_impl/ecathotconnect/ecathotconnect.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecattopology/ecattopology.h"

namespace {

// count configured slaves of product 1 placed at positions 0.. of a bus of
// the same length; null when memory runs out.
EcatMaster* Bus(uint16_t count) {
  EcatMaster* m = EcatMasterCreate(nullptr);
  if (m == nullptr) return nullptr;
  for (uint16_t k = 0; k < count; ++k) {
    EcatSlave* slave = EcatSlaveCreate(m);
    if (slave == nullptr) {
      EcatMasterDestroy(m);
      return nullptr;
    }
    // The master files a slave by its station address.
    slave->fixedAddress = static_cast<uint16_t>(1001 + k);
    slave->vendorId = 2;
    slave->productCode = 1;
    slave->online = 1;
    if (EcatMasterAddSlave(m, slave) != 1) {
      EcatSlaveDestroy(slave);
      EcatMasterDestroy(m);
      return nullptr;
    }
  }
  if (EcatMasterScanResize(m, count) != 0) {
    EcatMasterDestroy(m);
    return nullptr;
  }
  for (uint16_t p = 0; p < count; ++p) {
    EcatScanRecord& r = m->scanRecords[p];
    r.flags = ECAT_SCAN_SII_IDENTITY | ECAT_SCAN_DL_STATUS;
    r.vendorId = 2;
    r.productCode = 1;
    r.dlStatus = 0x0001;
    r.taken = 1;
    r.slaveIndex = p;
  }
  return m;
}

void BM_TopologyUpdateUnchanged(benchmark::State& state) {
  const auto count = static_cast<uint16_t>(state.range(0));
  EcatMaster* m = Bus(count);
  EcatTopologyLine* line = nullptr;
  if (m == nullptr || EcatTopologyLineCreate(m, &line) != 0 || EcatTopologyLineUpdate(m, line) != 0) {
    state.SkipWithError("no bus");
    EcatTopologyLineDestroy(line);
    EcatMasterDestroy(m);
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(EcatTopologyLineUpdate(m, line));
  state.SetComplexityN(count);
  EcatTopologyLineDestroy(line);
  EcatMasterDestroy(m);
}
BENCHMARK(BM_TopologyUpdateUnchanged)->Arg(64)->Arg(256)->Complexity(benchmark::oN);

// The group's last member is a product the bus does not have: every
// position is a partial match, and the search slides over all of them.
void BM_GroupSearchAbsent(benchmark::State& state) {
  const auto count = static_cast<uint16_t>(state.range(0));
  EcatMaster* m = Bus(count);
  EcatSlaveHotConnectGroup* group = nullptr;
  if (m == nullptr || EcatSlaveHotConnectGroupCreate(&group) != 0 ||
      EcatSlaveHotConnectGroupSetMembersCnt(group, 4) != 0) {
    state.SkipWithError("no bus");
    EcatSlaveHotConnectGroupDestroy(group);
    EcatMasterDestroy(m);
    return;
  }
  for (uint16_t p = 0; p < count; ++p) m->scanRecords[p].taken = 0;
  for (uint16_t k = 0; k < 4; ++k) group->members[k] = m->slaves[k];
  m->slaves[3]->productCode = 2;
  m->slaves[0]->hotConnectGroup = group;
  for (auto _ : state) {
    uint16_t found = 0;
    benchmark::DoNotOptimize(EcatHotConnectRunIdentification(m, &found));
  }
  state.SetComplexityN(count);
  EcatMasterDestroy(m);
}
BENCHMARK(BM_GroupSearchAbsent)->Arg(64)->Arg(256)->Complexity(benchmark::oN);

}  // namespace
