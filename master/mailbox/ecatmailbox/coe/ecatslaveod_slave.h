/* A slave's object-dictionary cache seen from its clients: reads of the
 * cache that queue the SDO-information request when something is not yet
 * known. Each call runs under the master's slaves lock (the lock the
 * mailbox engine holds while answers fill the cache), so a client sees a
 * record either before or after an answer, never half-written. */
#ifndef ECAT_MAILBOX_ECATSLAVEOD_SLAVE_H
#define ECAT_MAILBOX_ECATSLAVEOD_SLAVE_H

#include <stdint.h>

#include "ecatmqel/ecat_slaveod.h"

#ifdef __cplusplus
extern "C" {
#endif

struct EcatSlave;

/* The object list of request->od: 0 when it is cached; else the request is
 * queued (7) or the queuing's error (0x8017, 0x801B, 0x8001). 0x8015 a
 * null slave, 0x8032 no mailbox, 0x8033 no CoE, 0x8002 a null request or
 * cache. */
uint32_t EcatSlaveODGetIndexArr(struct EcatSlave* slave, EcatCoEInfoObject* request);
/* The description of request->index: *request->description receives the
 * record (an index not in the list is appended, a missing record created
 * empty); 0 when it is described, else queued (7). 0x8015 null slave or
 * output, 0x8032, 0x8033, 0x8002 no index list yet, 0x8001. */
uint32_t EcatSlaveODGetObjectDescription(struct EcatSlave* slave, EcatSlaveOD* od, EcatCoEInfoObject* request);
/* The entry request->index:subIndex: *request->description receives the
 * record (created with both offsets ECAT_OD_NO_OFFSET); 0 when it is
 * described, else queued (7). 0x8002 an empty list, an index not listed,
 * an undescribed object or a subindex above its max; 0x8001. */
uint32_t EcatSlaveODGetObjectEntryDescription(struct EcatSlave* slave, EcatSlaveOD* od,
                                              EcatCoEInfoObject* request);

/* ---- Master access (ecatslaveod_master.cpp) ----
 * Slave index checks give 0x800A unless said otherwise; "RT thread" checks
 * give 0x8017 when it does not run. The synchronous calls issue each step
 * under ECAT_MASTER_LOCK_EX and wait for its completion under no lock; a
 * step still queued after the wait gives 0x8018. */
struct EcatMaster;

/* The slave's cache of that list type (shared, reference counted) and its
 * release (the slave index kept in the cache). 0x8015 null. */
uint32_t EcatMasterSlaveODCreate(struct EcatMaster* master, uint16_t slaveIndex, uint16_t listType, EcatSlaveOD** od);
uint32_t EcatMasterSlaveODDestroy(struct EcatMaster* master, EcatSlaveOD* od);
/* RT thread; 0x8002 a null request or bad index; 0x801B the slave not on
 * the bus; else EcatSlaveODGetIndexArr. */
uint32_t EcatMasterSlaveODGetIndexes(struct EcatMaster* master, uint16_t slaveIndex, EcatCoEInfoObject* request);
/* RT thread; 0x8002 a bad index; 0x8015 null; else the slave's call. */
uint32_t EcatMasterSlaveODGetObjectDescription(struct EcatMaster* master, uint16_t slaveIndex, EcatSlaveOD* od,
                                               EcatCoEInfoObject* request);
uint32_t EcatMasterSlaveODGetObjectEntryDescription(struct EcatMaster* master, uint16_t slaveIndex, EcatSlaveOD* od,
                                                    EcatCoEInfoObject* request);
/* Synchronous: the object list when not cached, the object's description,
 * subindex 0 (uploaded into 2 bytes; the first is the count, so slaves
 * answering 1 or 2 bytes both work), the entry descriptions 1..count, then
 * the complete-access layout; *count receives the count. Each step has the
 * complete-access time-out (CoECompleteAccessTimeoutMs). 0x8015 null,
 * 0x8002 an object not described or a count the layout refuses, the
 * steps' codes. */
uint32_t EcatMasterSlaveODPrepareObjectForCA(struct EcatMaster* master, EcatSlaveOD* od, uint16_t index,
                                             uint8_t* count);
/* Synchronous complete-access upload (type 6) into, or download (type 5)
 * from, the prepared object's buffer, from subindex 1, time-out
 * CoECompleteAccessTimeoutMs (0: 1000). 0x8015 null cache, 0x8002 an
 * object not prepared (no buffer in that direction). */
uint32_t EcatMasterSlaveODObjectCAUploadRequest(struct EcatMaster* master, EcatSlaveOD* od, uint16_t index);
uint32_t EcatMasterSlaveODObjectCADownloadRequest(struct EcatMaster* master, EcatSlaveOD* od, uint16_t index);
/* RT thread; 0x8015 null; 0x8002 an object not prepared. Subindex 0: the
 * entry count (1 byte; *length 0 gives 0x8002); else EcatSlaveODGetCAValue. */
uint32_t EcatMasterSlaveODObjectCAGetValue(struct EcatMaster* master, EcatSlaveOD* od, uint16_t index,
                                           uint8_t subIndex, uint8_t* buffer, uint32_t* length);
/* RT thread; 0x8015 null; 0x8002 an object not prepared; else
 * EcatSlaveODSetCDValue: data holds ceil(bit length / 8) bytes. */
uint32_t EcatMasterSlaveODObjectCASetValue(struct EcatMaster* master, EcatSlaveOD* od, uint16_t index,
                                           uint8_t subIndex, const uint8_t* data);

#ifdef __cplusplus
}
#endif

#endif
