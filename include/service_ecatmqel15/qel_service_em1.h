/* The entry points of the fieldbus service plug-in for master interface 1.5:
 * a host creates the service object, which brings a master up (or takes the
 * process-image interface it is handed), subscribes its per-cycle exchange
 * to the host's cycle processor and publishes its QelFieldbusService table
 * in the host's reference registry; the registry id finds it again.
 *
 * Two result families: QelServiceEM1Create and QelServiceEM1Release give
 * QelFieldbusServiceResult (qel_fieldbus_service.h); the QelEcatmqel15
 * functions give QelEcatmqel15Result (below), start results converted.
 *
 * Threads: call these on the host's set-up thread. A service's hooks run on
 * the cycle processor's thread; release removes the cycle's wait on the
 * service's event and unsubscribes the hooks (which returns only after a
 * running cycle) before it frees the interface and the master. */
#ifndef SERVICE_ECATMQEL15_QEL_SERVICE_EM1_H
#define SERVICE_ECATMQEL15_QEL_SERVICE_EM1_H

#include <stddef.h>
#include <stdint.h>

#include "service_ecatmqel15/qel_ecatmqel15.h"
#include "service_ecatmqel15/qel_fieldbus_service.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

/* QelEcatmqel15Result: the plug-in's own results (entry points and the
 * ErrorID outputs of its function blocks). */
typedef uint32_t QelEcatmqel15Result;
#define QEL_ECATMQEL15_OK 0u
#define QEL_ECATMQEL15_E_NULL 1u
#define QEL_ECATMQEL15_E_NO_MEMORY 2u
#define QEL_ECATMQEL15_E_NO_SERVICE 3u    /* blocks: no fieldbus service at the id */
#define QEL_ECATMQEL15_E_NO_ENTRY 4u      /* blocks: the service lacks the table entry */
#define QEL_ECATMQEL15_E_SDO_CREATE 5u    /* blocks: the service refused the SDO record */
#define QEL_ECATMQEL15_E_CONFIG_SIZE 6u   /* configuration record of the wrong size */
#define QEL_ECATMQEL15_E_SDO_TRANSFER 6u  /* blocks: the transfer failed */
#define QEL_ECATMQEL15_E_SDO_SIZE 7u      /* blocks: size outside 1 to 8 */
#define QEL_ECATMQEL15_E_ENI_CRC 8u
#define QEL_ECATMQEL15_E_ATTACH 9u        /* the registry refused the service */
#define QEL_ECATMQEL15_NO_CONVERSION 0xFFFFu

/* The registry name the master-creating block publishes under by default. */
#define QEL_ECATMQEL15_DEFAULT_NAME "ECATMQEL15"

#define QEL_ECATMQEL15_SERVICE_CONFIG_SIZE 356u

/* Argument of QelEcatmqel15CreateService: 356 bytes on the 32-bit target,
 * beginning with its own size. The size word is that constant on every
 * build; on 64-bit builds the last field is pointer-sized. */
typedef struct QelEcatmqel15ServiceConfig {
  uint32_t size;                 /* 0: QEL_ECATMQEL15_SERVICE_CONFIG_SIZE */
  char registryName[64];         /* 4: published under this name (at most 63 characters) */
  char masterName[128];          /* 68: carried along, not read */
  char eniCrc[128];              /* 196: empty: no check */
  uint32_t autoRecoveryTimeoutMs;/* 324 */
  uint32_t cycleTimeUs;          /* 328 */
  uint32_t subCycleTimeUs;       /* 332 */
  uint32_t adapterIndex;         /* 336 */
  uint32_t reserved0;            /* 340: not read */
  uint32_t sdoTimeoutMs;         /* 344: 0 keeps 1000 */
  uint32_t reserved1;            /* 348: not read */
  const char* eniPath;           /* 352 */
} QelEcatmqel15ServiceConfig;

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(QelEcatmqel15ServiceConfig, masterName) == 68 &&
                  offsetof(QelEcatmqel15ServiceConfig, eniCrc) == 196 &&
                  offsetof(QelEcatmqel15ServiceConfig, autoRecoveryTimeoutMs) == 324 &&
                  offsetof(QelEcatmqel15ServiceConfig, adapterIndex) == 336 &&
                  offsetof(QelEcatmqel15ServiceConfig, sdoTimeoutMs) == 344 &&
                  offsetof(QelEcatmqel15ServiceConfig, eniPath) == 352,
              "the service configuration's offsets on the target");
static_assert(sizeof(QelEcatmqel15ServiceConfig) == QEL_ECATMQEL15_SERVICE_CONFIG_SIZE,
              "the service configuration's size on the target");
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a service on master (0: brings one up from config, which then needs
 * its ENI path) and publishes it as "QEL ServiceEM1, adapter index: <n>";
 * *id its registry id. 0; 1 a null registry, configuration or id; 3 no
 * memory; the start's result: 13 the bring-up failed, 14 the process-image
 * interface, 16 the cycle's sync wait, 17 the configured ENI CRC differs
 * from the master's, 4 the subscription, 15 the write queues; 4 the
 * registry refused the name. A failure leaves nothing (a master handed in is
 * released too). Failures of the first three steps print a line. */
QEL15_API QelFieldbusServiceResult QelServiceEM1Create(QelRefRegistryEntity* registry, const QelServiceEMConfig* config,
                                                       uint32_t master, uint32_t* id);
/* Detaches and deletes the service at id: 0; 1 null registry; 4 no
 * fieldbus service at id; 2 one of another kind (left in place). */
QEL15_API QelFieldbusServiceResult QelServiceEM1Release(QelRefRegistryEntity* registry, uint32_t id);

/* A service around the interface pi (its master and pi stay the caller's),
 * or, pi null, on a master it brings up from the record; published under
 * the record's registry name. 0; 1 a null registry, record or id; 6 a size
 * word other than 356; 2 no memory; 9 the registry refused it; a start
 * failure converted (0xFFFF where the families share no code). */
QEL15_API QelEcatmqel15Result QelEcatmqel15CreateService(QelRefRegistryEntity* registry,
                                                        const QelEcatmqel15ServiceConfig* config,
                                                        QelEcatmqel15ProcessImageInterface* pi, uint32_t* id);
/* The same, published at the caller's id (1 null registry; 6 a null record
 * or a wrong size; 9 the id or name is taken). */
QEL15_API QelEcatmqel15Result QelEcatmqel15CreateServiceById(QelRefRegistryEntity* registry,
                                                            const QelEcatmqel15ServiceConfig* config,
                                                            QelEcatmqel15ProcessImageInterface* pi, uint32_t id);
/* QelServiceEM1Release, its result converted. */
QEL15_API QelEcatmqel15Result QelEcatmqel15DestroyService(QelRefRegistryEntity* registry, uint32_t id);
/* The process-image interface of this plug-in's service at id; null when
 * there is none. */
QEL15_API QelEcatmqel15ProcessImageInterface* QelEcatmqel15GetProcessImage(QelRefRegistryEntity* registry,
                                                                          uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
