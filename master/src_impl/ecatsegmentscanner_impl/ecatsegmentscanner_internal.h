/* What the register and the EEPROM halves of the segment scanner share. */
#ifndef ECAT_SRC_IMPL_ECATSEGMENTSCANNER_INTERNAL_H
#define ECAT_SRC_IMPL_ECATSEGMENTSCANNER_INTERNAL_H

#include <stdint.h>

#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"

namespace ecat_scanner {

// ECAT_SEGMENT_SCANNER for a scope.
class ScannerHeld : public EcatMasterLockScope {
 public:
  explicit ScannerHeld(EcatMaster* master)
      : EcatMasterLockScope(master->scannerLock, ECAT_LOCK_RANK_SEGMENT_SCANNER) {}
};

// The operations wait for their own answers: never from the RT thread or
// from inside the receive callback.
bool BlockingRefused(const EcatMaster* master);

// The batch primitive with the comment its commands carry.
uint32_t Batch(EcatMaster* master, uint32_t count, EcatSlaveMemoryRequest* requests, uint32_t mode,
               uint32_t* results, const char* comment);

// Auto-increment address of a bus position.
inline uint16_t PositionAddress(uint16_t position) { return static_cast<uint16_t>(0u - position); }

const EcatIniParams* Params(const EcatMaster* master);

}  // namespace ecat_scanner

#endif
