// What the DC block's files share beyond its header: the status word and
// per-slave status with their events, the descriptor of a slave, the
// scheduler's clock. Only the DC block's own sources include this.
#ifndef ECAT_SRC_IMPL_ECATDCSYNC_INTERNAL_H
#define ECAT_SRC_IMPL_ECATDCSYNC_INTERNAL_H

#include "osal/ecat_atomic.h"
#include "src_impl/ecatdcsync/ecatdcsync.h"

namespace ecat_dc {

// Sets and clears status bits (code: the last code behind the word, 0
// keeps it); a change raises its event.
void SetStatus(EcatDCSync* b, uint32_t set, uint32_t clear, uint32_t code);
// The slave's DC status code (0 cleared) with its event on a change.
void SetSlaveStatus(EcatDCSync* b, EcatDCSyncSlaveDesc* d, uint32_t code);
// The scheduler's clock: steady, or a test's virtual one.
uint64_t Now(const EcatDCSync* b);

using ecat_atomic::Load;
using ecat_atomic::Store;

}  // namespace ecat_dc

#endif
