/* The entry points of the fieldbus service plug-in for master interface 2:
 * one service per master adapter, its table (kind QEL_FIELDBUS_KIND_EM2)
 * attached to the host's object registry, its cycle paced by the bus cycle.
 * Results are QelFieldbusServiceResult. */
#ifndef SERVICE_ECATMQEL2_QEL_SERVICE_EM2_H
#define SERVICE_ECATMQEL2_QEL_SERVICE_EM2_H

#include <stdint.h>

#include "ini_reader/qel_ini_reader.h"
#include "object_registry/qel_ref_registry.h"
#include "service_ecatmqel15/qel_service_config.h"
#include "service_ecatmqel15/qel_fieldbus_service.h"
#include "service_ecatmqel2/qel_runtime.h"

/* The longest the host's cycle waits for the next bus-cycle exchange, in
 * microseconds (one second): a master that stopped cycling (or a segment that stopped
 * answering) does not hold the host's cycle thread for good; the wait then
 * gives QEL_OSAL_E_TIMEOUT and the cycle runner skips that cycle's hooks. */
#define QEL_SERVICE_EM2_SYNC_WAIT_BOUND_US 1000000u

#ifdef __cplusplus
extern "C" {
#endif

/* loop and master both null: the service brings up a master of its own;
 * both given: it adopts them (exactly one given: 1). ini may be null. On
 * success *id is the registry id of the table. */
QEL2_API QelFieldbusServiceResult QelServiceEM2Create(QelRefRegistryEntity* registry, QelServiceEMConfig* config,
                                                      tagQelIniSection* ini, QelEm2SyncLoop* loop, void* master,
                                                      uint32_t* id);
/* 1 null registry, 4 unknown id or not a service table, 2 a table of
 * another kind (nothing released). */
QEL2_API QelFieldbusServiceResult QelServiceEM2Release(QelRefRegistryEntity* registry, uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
