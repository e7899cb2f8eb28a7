/* The service configuration record of both fieldbus service plug-ins, apart
 * from either master's binding so that each plug-in includes only its own. */
#ifndef SERVICE_ECATMQEL15_QEL_SERVICE_CONFIG_H
#define SERVICE_ECATMQEL15_QEL_SERVICE_CONFIG_H

#include <stdint.h>

/* The service configuration shared by both fieldbus service plug-ins. */
typedef struct QelServiceEMConfig {
  /* Auto-recovery time-out in ms; bring-up also polls the master state up
   * to this many times, once a second, for Operational. */
  uint32_t autoRecoveryTimeoutMs;
  uint32_t cycleTimeUs;
  uint32_t subCycleTimeUs; /* the master's mailbox period */
  uint32_t sdoTimeoutMs;
  const char* adapterName; /* null or empty: the adapter index is used */
  uint32_t adapterIndex;   /* low 16 bits */
  const char* eniPath;     /* required for a bring-up */
  char eniCrc[128];        /* empty: no check */
} QelServiceEMConfig;

#endif
