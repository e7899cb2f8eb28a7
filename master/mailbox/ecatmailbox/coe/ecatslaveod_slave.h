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

#ifdef __cplusplus
}
#endif

#endif
