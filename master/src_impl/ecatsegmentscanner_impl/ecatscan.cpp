/* Scan records of the master. */
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"

#include <string.h>

extern "C" {

// Grows, shrinks and clears the master's array of scan records. Memory is reallocated only when
// count exceeds the capacity, so shrinking keeps it; positions from the old count upwards are
// wiped. Going from 5 to 3 and back to 5 thus clears records 3 and 4.
uint32_t EcatMasterScanResize(EcatMaster* master, uint16_t count) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count > master->scanCapacity) {
    auto* records =
        static_cast<EcatScanRecord*>(EcatReallocEx(master->scanRecords, sizeof(EcatScanRecord) * count));
    if (records == nullptr) return ECAT_E_NOMEMORY;
    master->scanRecords = records;
    master->scanCapacity = count;
  }
  for (uint16_t i = master->scanCount; i < count; ++i) {
    memset(&master->scanRecords[i], 0, sizeof(EcatScanRecord));
    master->scanRecords[i].slaveIndex = ECAT_SCAN_NO_SLAVE;
  }
  master->scanCount = count;
  return ECAT_S_NOERROR;
}

void EcatMasterScanFree(EcatMaster* master) {
  if (master == nullptr) return;
  EcatFreeEx(master->scanRecords);
  master->scanRecords = nullptr;
  master->scanCount = 0;
  master->scanCapacity = 0;
  master->scanValid = 0;
}

}  // extern "C"
