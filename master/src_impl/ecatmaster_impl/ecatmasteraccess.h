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

#include "common/ecat_containers.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Slaves ---- */

/* The slave with a fixed address, by a walk over the configured slaves:
 * 0 and *slave, or 0x800A when no slave has it (or there are none); 0x8015
 * null master or out. */
uint32_t EcatMasterGetSlaveByFixAddr(const EcatMaster* master, uint16_t fixedAddress, struct EcatSlave** slave);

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

/* ---- External gateways ----
 * The external-driver module's service slots of the master object: init
 * (slot 0), free (slot 1), start (slot 2), stop (slot 3), each answering
 * what the slot answers; 0x8004 when the module or slot is missing, 0x8015
 * for a null master. The free slot takes no argument: argument is accepted
 * for the callers' sake and not passed on. */
uint32_t EcatMasterInitExternalGateway(EcatMaster* master, uint32_t slaveIndex);
uint32_t EcatMasterFreeExternalGateway(EcatMaster* master, uint32_t argument);
uint32_t EcatMasterStartExternalGateway(EcatMaster* master, uint32_t slaveIndex);
uint32_t EcatMasterStopExternalGateway(EcatMaster* master, uint32_t slaveIndex);
/* A gateway driver's text as the trace line "External Gateway: <text>"
 * (severity trace); the text is an argument of the line, never its format.
 * 0x8015 null master or text; else 0. */
uint32_t EcatMasterAddTraceMessage(EcatMaster* master, const char* text);

/* ---- Forwards ---- */

/* Slave-to-slave copy (ecats2s.h), same arguments and codes. */
uint32_t EcatMasterSetConnection(EcatMaster* master, uint32_t inputOffset, uint32_t outputOffset, uint32_t bitSize);
uint32_t EcatMasterDeleteConnection(EcatMaster* master, uint32_t inputOffset, uint32_t outputOffset,
                                    uint32_t bitSize);
uint32_t EcatMasterGetS2SConnectedInputs(EcatMaster* master, uint32_t* offsets, uint32_t* count);
uint32_t EcatMasterGetS2SConnectedOutputs(EcatMaster* master, uint32_t inputOffset, uint32_t* offsets,
                                          uint32_t* count);
uint32_t EcatMasterGetS2SConnections(EcatMaster* master, uint32_t start, uint32_t* inputs, uint32_t* outputs,
                                     uint32_t* sizes, uint32_t* count);
/* The slave's failed init commands (EcatSlaveGetFailInitCmdState): 0x8015
 * null master or output, 0x8002 an index not below the slave count. */
uint32_t EcatMasterGetFailedSlaveInitCmd(EcatMaster* master, uint16_t slaveIndex, uint32_t mode, uint16_t* found,
                                         uint16_t* commandIndex, uint16_t* transition, uint16_t* result);
/* The slave's state-change notifier (EcatSlaveStateChangeNotifierAdd and
 * Remove): 0x8015 null master, 0x8002 an index not below the slave count,
 * then the notifier's codes. */
uint32_t EcatMasterStateChangeCallbackAdd(EcatMaster* master, uint16_t slaveIndex, EcatNotifierCallback callback,
                                          void* user, uint16_t priority);
uint32_t EcatMasterStateChangeCallbackRemove(EcatMaster* master, uint16_t slaveIndex, EcatNotifierCallback callback,
                                             void* user);
/* A piece of the master's log file (EcatLoaderGetLogFileAsByteArray):
 * *length bytes from offset, *end 1 when nothing was left. 0x8015 null
 * master, buffer, length or end, then the loader's codes. */
uint32_t EcatMasterDownloadLogFileAsByteArray(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                              uint8_t* end);

#ifdef __cplusplus
}
#endif

#endif
