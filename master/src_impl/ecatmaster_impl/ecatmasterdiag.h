/* Diagnostics of a started master: the master's and every slave's
 * diagnostic bits with their latching, the pass the worker runs after each
 * bus scan (configured slaves against the bus, ESC error counters every tenth
 * worker period), and the client queries of bits, identities found on the
 * bus, error counters, slave counts and bus positions.
 *
 * Threads and locks. The pass runs on the worker thread; the queries on any.
 * Bits and scan records are read and written under ECAT_DIAGNOSTICS; the
 * error-counter reads are synchronous sends of the worker's priority made
 * outside every lock but their own. */
#ifndef ECAT_SRC_IMPL_ECATMASTERDIAG_H
#define ECAT_SRC_IMPL_ECATMASTERDIAG_H

#include <stdint.h>

#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

/* Master diagnostic bits added by the queries. */
#define ECAT_MASTER_DIAG_BUS_MISMATCH 0x10u /* the bus did not match while 0x1 was set */
#define ECAT_MASTER_DIAG_DC_IN_SYNC 0x200u
#define ECAT_MASTER_DIAG_EXT_SYNC_IN_SYNC 0x400u
#define ECAT_MASTER_DIAG_DC_DELAYS 0x800u
/* Slave bits of an index that names no slave. */
#define ECAT_SLAVE_DIAG_INVALID_INDEX 4u
/* Worker periods between two reads of the error counters. */
#define ECAT_DIAG_REGISTER_PERIODS 10u

#ifdef __cplusplus
extern "C" {
#endif

/* The master bits with the query bits (0x10 while the bus is not online and
 * 0x1 is set, 0x20, 0x100, 0x200, 0x400, 0x800): after a diagnostics pass
 * (0x1 set) they are returned once, kept without 0x1 as the latched bits and
 * the live word is cleared; until the next pass the live bits or-ed with the
 * latched ones. 0x8015 null pointers. */
uint32_t EcatMasterGetDiagnosticState(EcatMaster* master, uint32_t* bits);
/* Adds bits to a slave's diagnostic bits; after a client read they replace
 * the old ones. Under ECAT_DIAGNOSTICS. */
void EcatSlaveAddDiagnosticBits(EcatSlave* slave, uint32_t bits);
/* The diagnostics pass (see the .cpp). 0x8805 without slaves, 0x8001 when
 * the error-counter commands cannot be built (the pass goes on without the
 * counters). */
uint32_t EcatMasterDoDiagnostic(EcatMaster* master);
/* The 20 bytes at 0x0300 of every active slave, handed to the slave's
 * counters; the send's error. 0 without active slaves; 0x8001 as above. */
uint32_t EcatMasterReadSlavesDiagnosticRegisters(EcatMaster* master);
/* For every index: identity zeroed, then for a valid index the slave's bits
 * (marked read) and its identity (from its scan record with
 * "ss.autoscan.sii", zero without one; else the configured one); an invalid
 * index gives bits 4. masterBits (may be null) as the state query. 0x8015
 * null master or arrays with count > 0. */
uint32_t EcatMasterGetSlaveDiagnosticStates(EcatMaster* master, uint32_t* masterBits, uint16_t count,
                                            const uint16_t* indexes, uint32_t* slaveBits, uint32_t* identities);
/* The same as 40-byte records (identity from the scan record while the scan
 * data are valid) and the 10-byte master record (may be null). */
uint32_t EcatMasterGetDiagnostics(EcatMaster* master, ECAT_MASTER_DIAGNOSTIC_INFO* masterRecord, uint16_t count,
                                  const uint16_t* indexes, ECAT_SLAVE_DIAGNOSTIC_INFO* records);
/* Slaves on the bus: the last scan's count while the RT thread runs and
 * "ss.autoscan.count" is set, else a fresh count. 0x8015 null. */
uint32_t EcatMasterScanSlaveCount(EcatMaster* master, uint16_t* count);
/* The bus position of each configured slave (0xFFFF while not found). 0x8002
 * an index not below the slave count, 0x8015 null. */
uint32_t EcatMasterGetSlaveActiveIndexPos(EcatMaster* master, uint16_t count, const uint16_t* indexes,
                                          uint16_t* positions);
/* DL status (0x0110) and DL information (10 bytes) by bus position or fixed
 * address. Count 0: 0x8002; null arrays 0x8015; the status forms need a
 * connected master (0x8008). Without a running RT thread (the information
 * forms: also when not connected) all are read directly; else active slaves
 * with a valid cached value are answered from the cache under
 * ECAT_MASTER_LOCK_EX and the others read directly afterwards, each result at
 * its requested place. 0xFFFF entries of the fixed-address forms are
 * skipped. 0x8001 without memory; else the direct read's code. */
uint32_t EcatMasterGetDLStatus(EcatMaster* master, uint16_t count, const uint16_t* positions, uint16_t* statuses);
uint32_t EcatMasterGetDLStatusByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                           uint16_t* statuses);
uint32_t EcatMasterGetDLInfo(EcatMaster* master, uint16_t count, const uint16_t* positions, EcatDLInfo* records);
uint32_t EcatMasterGetDLInfoByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                         EcatDLInfo* records);

#ifdef __cplusplus
}
#endif

#endif
