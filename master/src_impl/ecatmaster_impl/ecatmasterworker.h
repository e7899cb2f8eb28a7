/* The worker thread's pass of a started master: link watch, bus rescan and
 * validation, the AL-status pass with its error acknowledgement and the
 * state machine's hook, the configured fallback state, and the bus status
 * event. The pass is this build's runtime hook (workerTasks).
 *
 * Threads and locks. Everything here runs on the worker thread (tests may run
 * it on their own, one pass at a time) and sends through synchronous sends;
 * it takes ECAT_MASTER_LOCK_EX for the slave count bookkeeping and the bus
 * status, ECAT_DIAGNOSTICS for the scan records and diagnostic bits, and the
 * segment scanner's lock through the register reads; never ECAT_MASTER_LOCK,
 * so a scan never delays a cycle. The queries (network state) may run on any
 * thread. */
#ifndef ECAT_SRC_IMPL_ECATMASTERWORKER_H
#define ECAT_SRC_IMPL_ECATMASTERWORKER_H

#include <stdint.h>

#include "ecatmqel/ecat_statistics.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* Worker events (three 32-bit arguments). */
#define ECAT_EVENT_WORKER_BEGIN 0x4003000Eu
#define ECAT_EVENT_WORKER_END 0x4003000Fu
#define ECAT_EVENT_SLAVE_COUNT 0x4028001Fu           /* (old, new) of the first side */
#define ECAT_EVENT_SLAVE_COUNT_REDUNDANT 0x4028011Fu /* (old, new) of the second side */
#define ECAT_EVENT_SLAVE_AL_ERROR 0x10070005u         /* (fixed address, code | status << 16) */
#define ECAT_EVENT_SLAVE_AL_ERROR_CLEARED 0x40070005u /* (fixed address, status << 16) */
#define ECAT_EVENT_BUS_STATUS_ERROR 0x1003000Bu       /* (new bits, old bits) */
#define ECAT_EVENT_BUS_STATUS_HOTCONNECT 0x2003000Bu
#define ECAT_EVENT_BUS_STATUS_OK 0x4003000Bu

/* Master diagnostic bits of the worker. */
#define ECAT_MASTER_DIAG_RESULT 0x1u /* a diagnostics result is available */
#define ECAT_MASTER_DIAG_NO_BUS 0x8u
/* Slave diagnostic bits of the worker. */
#define ECAT_SLAVE_DIAG_OFFLINE 0x1u
#define ECAT_SLAVE_DIAG_WRONG_STATE 0x2u
#define ECAT_SLAVE_DIAG_WRONG_CONFIG 0x8u

/* Bus status bits. */
#define ECAT_BUS_STATUS_STATE 0x1u        /* a slave's AL state differs from its request */
#define ECAT_BUS_STATUS_MISSING 0x2u      /* a slave is not on the bus */
#define ECAT_BUS_STATUS_HC_STATE 0x10000u /* the same for hot-connect slaves */
#define ECAT_BUS_STATUS_HC_MISSING 0x20000u

/* Consecutive failed slave counts that still leave the master online. */
#define ECAT_WORKER_SCAN_FAILURE_LIMIT 3u
/* Unchanged quick scans after which a full identification runs anyway. */
#define ECAT_WORKER_FORCED_IDENTIFICATION 102u
/* Offline passes before "WrongConfigState" applies (it applies on the next). */
#define ECAT_WORKER_OFFLINE_PASSES 3u

#ifdef __cplusplus
extern "C" {
#endif

/* One acyclic command per configured slave into *array (kept by the master,
 * released with its slaves): cmd on register ado, length bytes of zeros,
 * the comment copied; all or nothing, an array already built is kept. 0 or
 * 0x8001. Each is addressed to a position before it is sent. */
uint32_t EcatMasterBuildSlaveCommands(EcatMaster* master, struct EcatCommand*** array, uint8_t cmd, uint16_t ado,
                                      uint32_t length, const char* comment);
/* Addresses command to the bus position (auto-increment) and clears its
 * working counter. */
void EcatMasterReaddressCommand(struct EcatCommand* command, uint16_t position);

/* One pass (0x4003000E ... 0x4003000F); returns 1 (go on). */
uint32_t EcatMasterProcessWorkerTasks(EcatMaster* master);
/* 1 unless the driver has a link operation that succeeds and reports the
 * link down; then master bits 0x1 and 0x8, every slave offline (bit 0x1,
 * status flag 0x100), and 0. */
uint32_t EcatMasterUpdateLinkState(EcatMaster* master);
/* The bus rescan. 0x8805 without configured slaves; 0x8040 without rescan
 * period or before the next scan time; the count's error for the first
 * three failed counts in a row, 0 (master offline) from the fourth; a read's
 * error (DL caches reset); 0x8001 when the arrays cannot grow (the old ones
 * stay). The worker's rescan request (rescanRequested) is taken here. */
uint32_t EcatMasterScanActiveSlaves(EcatMaster* master);
/* Rescan period in ms; the next scan is due ms from now. 0x8015 null. */
uint32_t EcatMasterSetRescanTimeout(EcatMaster* master, uint32_t ms);
/* A full identification at the next scan. 0x8015 null. */
uint32_t EcatMasterRescanRequest(EcatMaster* master);
/* Stores both side counts; 0x4028001F / 0x4028011F (old, new) on a change. */
void EcatMasterSetCurrentSlaveCount(EcatMaster* master, uint16_t mainCount, uint16_t redundantCount);
/* Bus offline, scan data invalid, prepared state 0, every slave offline,
 * master bits 0x1 and 0x8, bus not present, counts 0, DC reset (255). */
void EcatMasterSetOfflineState(EcatMaster* master);
/* The bus status bits and their event when they changed (see the .cpp). */
uint32_t EcatMasterCheckBusStatus(EcatMaster* master);
/* The AL-status pass over the active slaves (0 without any). A slave whose
 * read got no answer keeps its AL state and error, is marked offline (bit
 * 0x1) and does not count for the master state until it answers. 0x8001
 * without memory (nothing read). */
uint32_t EcatMasterDoAutoRecoveryState(EcatMaster* master);
/* The statistics as of the last once-a-second update. 0x8008 not
 * connected, 0x8015 null. */
uint32_t EcatMasterGetStatistics(EcatMaster* master, tagEcatStatistics* record);
/* The driver's reset (when it has one), then every counter and rate zeroed
 * and the one-second interval restarted. 0x8008 not connected, 0x8015 null. */
uint32_t EcatMasterResetStatistics(EcatMaster* master);
/* Network state and side counts: the last scan's while the RT thread runs,
 * else a fresh count (its error returned). Outputs may be null. */
uint32_t EcatMasterGetNetworkState(EcatMaster* master, uint16_t* state, uint16_t* mainCount,
                                   uint16_t* redundantCount);
/* Frees the worker's arrays (after the threads ended; also at destroy). */
void EcatMasterWorkerRelease(EcatMaster* master);

#ifdef __cplusplus
}
#endif

#endif
