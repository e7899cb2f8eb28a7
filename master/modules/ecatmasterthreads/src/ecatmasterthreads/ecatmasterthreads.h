/* Master threads: per-master priority, stack size and CPU affinity of the
 * process-data, mailbox and worker threads, from the master's own section. */
#ifndef ECAT_MODULES_ECATMASTERTHREADS_H
#define ECAT_MODULES_ECATMASTERTHREADS_H

#include <stdint.h>

#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"

#define ECAT_THREADS_UNSET ((int32_t)0x80000000)
#define ECAT_THREADS_DEFAULT_STACK 1063936
/* Thread kinds of the services. */
#define ECAT_THREADS_KIND_WORKER 0u
#define ECAT_THREADS_KIND_MAILBOX 1u
#define ECAT_THREADS_KIND_PROCESSDATA 2u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatThreadKindParams {
  int32_t priority;
  int32_t stack;
  int32_t normalizer;
  int32_t affinity;
} EcatThreadKindParams;

typedef struct EcatMasterThreads {
  EcatObject* master;
  EcatThreadKindParams rt;
  EcatThreadKindParams normal;
  EcatThreadKindParams low;
  int32_t basePriority;
  int32_t baseTaskPriority;
} EcatMasterThreads;

typedef uint32_t (*EcatThreadPriorityFn)(void* user, uint32_t kind, uint16_t* priority);
typedef uint32_t (*EcatThreadValueFn)(void* user, uint32_t kind, uint32_t* value);

/* Priorities from the keys as read; unset stacks get the default. */
void EcatMasterThreadsResolve(EcatMasterThreads* threads);

#ifdef __cplusplus
}
#endif

#endif
