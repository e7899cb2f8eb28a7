/* Thin master operations behind the interface: the distributed-clock
 * settings and queries, the external-gateway service calls and their trace
 * line, and the forwards to slave-to-slave copy, a slave's failed init
 * commands and state-change notifier, and the log file read-back.
 *
 * Callers: the exported interface (under the lock its row names), the
 * master's start, stop and worker (the gateway calls). None of these takes a
 * master lock itself; the parts they reach lock what they own ("ECAT_DC_SYNC",
 * the trace ring, the notifier). */
#ifndef ECAT_SRC_IMPL_ECATMASTERACCESS_H
#define ECAT_SRC_IMPL_ECATMASTERACCESS_H

#include <stdint.h>

#include "src_impl/ecatmaster_impl/ecatmaster.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Distributed clocks ---- */

/* The user's DC shift (ns) for the next master start: kept as the 64-bit
 * user shift with the upper half 0 and marked as set, so that the start
 * takes it instead of the shift derived from the cycle. 0x8015 null master. */
uint32_t EcatMasterSetDCUserShiftTime(EcatMaster* master, uint32_t shift);
/* The clocks' current deviation in ns. 0x8015 null master or out; 0x8043
 * while not synchronised; 0x8004 in a build without distributed clocks. */
uint32_t EcatMasterGetDCMasterShiftTime(EcatMaster* master, int64_t* shift);
/* Latches the receive times of every slave's ports (one broadcast write,
 * waited for). 0x8015 null master; 0x8004 without distributed clocks; else
 * the send's code. */
uint32_t EcatMasterInitDCReceiveTime(EcatMaster* master);

#ifdef __cplusplus
}
#endif

#endif
