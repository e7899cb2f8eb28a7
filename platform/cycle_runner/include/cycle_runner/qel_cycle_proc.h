/* Stand-in for the host framework's cycle processor (libcycle_runner): runs
 * the motion cycle of registered entities.
 *
 * An entity is a record that begins with QelCycleProcEntity. QelCycleProcInit
 * registers it; the 32-bit argument is the cycle period in microseconds:
 *   0      manual: a cycle runs only when QelCycleProcStep is called, on the
 *          calling thread (deterministic tests);
 *   other  periodic: the entity's own thread "QelCycleProc" runs a cycle every
 *          period (absolute deadlines on the monotonic clock; missed cycles
 *          are dropped, not caught up), SCHED_FIFO at the entity's priority
 *          when the system permits, else as an ordinary thread.
 *
 * One cycle, in this fixed order (hooks of every subscriber at each hook
 * step, in the order of their places; null slots and hooks are skipped):
 *   1. sync wait      (QelCycleSetSyncEvent; a non-zero result skips the
 *                      rest of this cycle)
 *   2. begin-start    (subscribers)
 *   3. Begin          (entity slot)
 *   4. begin-done     (subscribers)
 *   5. commit-start   (subscribers)
 *   6. Commit         (entity slot)
 *   7. commit-done    (subscribers)
 *   8. Compute        (entity slot)
 * The entity's three slots are read at every cycle with an atomic load, so
 * the owner installs them after Init (a thread that changes them while a
 * periodic cycle may run stores them with __atomic_store_n).
 *
 * Every entity is also the registry entity of its host
 * (QelCycleProcToRefRegistry(e) == e).
 *
 * Locking: each entity has a re-entrant cycle lock that is held while one of
 * its cycles runs; Subscribe, Unsubscribe, SetSyncEvent and Uninit take it, so
 * none of them returns while a callback or hook of that entity runs on
 * another thread. Called from within the entity's own cycle they apply at
 * once (Uninit refuses: it would wait for itself). Step allocates nothing. */
#ifndef QEL_CYCLE_RUNNER_QEL_CYCLE_PROC_H
#define QEL_CYCLE_RUNNER_QEL_CYCLE_PROC_H

#include <stddef.h>
#include <stdint.h>

#define QEL_CYCLE_PROC_API __attribute__((visibility("default")))

typedef struct QelRefRegistryEntity QelRefRegistryEntity;
typedef struct QelCycleProcEntity QelCycleProcEntity;
typedef struct QelCycleSubscriberInterface QelCycleSubscriberInterface;

typedef void (*QelCycleProcCallback)(QelCycleProcEntity* entity);
typedef void (*QelCycleHook)(QelCycleSubscriberInterface* subscriber);
/* Blocks until the cycle may start; 0 lets it run. */
typedef uint32_t (*QelCycleSyncWait)(void* argument);

/* The entity header: 88 bytes on the 32-bit target (callback slots at 40, 44
 * and 48, priority at 84). On 64-bit builds the slots are pointer-sized and
 * the fields after them move accordingly. Init writes every field; the owner
 * writes only the three callback slots. */
struct QelCycleProcEntity {
  uint32_t runnerPlace;   /* the runner's place of the entity, plus 1 */
  uint32_t periodUs;      /* the Init argument */
  uint8_t bufferLocks;    /* kept for the owner, not used by the runner */
  uint8_t reserved0[31];
  QelCycleProcCallback begin;
  QelCycleProcCallback commit;
  QelCycleProcCallback compute;
  uint8_t reserved1[32];
  int16_t priority;       /* the thread priority the runner keeps for the entity */
  uint16_t reserved2;
};

/* A subscriber's hooks; each receives the record it was subscribed with. */
struct QelCycleSubscriberInterface {
  QelCycleHook beginStart;
  QelCycleHook beginDone;
  QelCycleHook commitStart;
  QelCycleHook commitDone;
};

/* Results. */
#define QEL_CYCLE_PROC_OK 0u
/* A null entity or subscriber, a priority outside 0 to 99, a cycle count of a
 * periodic entity. */
#define QEL_CYCLE_PROC_E_ARGUMENT 1u
/* The entity is not registered, or the subscriber not subscribed. */
#define QEL_CYCLE_PROC_E_UNKNOWN 2u
/* Every place for entities, or for subscribers of this entity, is taken. */
#define QEL_CYCLE_PROC_E_FULL 3u
/* Refused by QelCycleProcTestRefuseNextInit. */
#define QEL_CYCLE_PROC_E_REFUSED 4u
/* Already registered, or already subscribed. */
#define QEL_CYCLE_PROC_E_TWICE 5u
/* Uninit from within the entity's own cycle. */
#define QEL_CYCLE_PROC_E_BUSY 6u
/* The periodic thread could not be started. */
#define QEL_CYCLE_PROC_E_THREAD 7u

#define QEL_CYCLE_PROC_MAX_ENTITIES 16u
#define QEL_CYCLE_PROC_MAX_SUBSCRIBERS 8u

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the entity (argument: period in microseconds, 0 for manual
 * cycles), writes its header with null callback slots and the priority, and
 * for a periodic entity starts its thread. */
QEL_CYCLE_PROC_API uint32_t QelCycleProcInit(QelCycleProcEntity* entity, uint32_t argument, uint8_t bufferLocks,
                                             int32_t priority);
/* Unregisters the entity after its running cycle (and, periodic, joins its
 * thread); no callback or hook of it runs afterwards. Its subscribers and
 * sync wait are dropped. */
QEL_CYCLE_PROC_API uint32_t QelCycleProcUninit(QelCycleProcEntity* entity);
/* The registry entity of the host: the same record (null for null). */
QEL_CYCLE_PROC_API QelRefRegistryEntity* QelCycleProcToRefRegistry(QelCycleProcEntity* entity);
/* Adds the subscriber to the entity's cycle from the next hook step on; the
 * record must live until it is unsubscribed. */
QEL_CYCLE_PROC_API uint32_t QelCycleProcSubscribe(QelCycleProcEntity* entity, QelCycleSubscriberInterface* subscriber);
/* Removes the subscriber; none of its hooks runs after the call returns. */
QEL_CYCLE_PROC_API uint32_t QelCycleProcUnsubscribe(QelCycleProcEntity* entity,
                                                    QelCycleSubscriberInterface* subscriber);
/* Installs the wait that opens every cycle; a null wait removes it. */
QEL_CYCLE_PROC_API uint32_t QelCycleSetSyncEvent(QelCycleProcEntity* entity, QelCycleSyncWait wait, void* argument);
/* Manual mode: runs cycles cycles now, on the calling thread. Unknown
 * entity: E_UNKNOWN (nothing is called); periodic entity: E_ARGUMENT. */
QEL_CYCLE_PROC_API uint32_t QelCycleProcStep(QelCycleProcEntity* entity, uint32_t cycles);

/* Test hook: the next count calls of QelCycleProcInit give E_REFUSED and
 * write nothing. */
QEL_CYCLE_PROC_API void QelCycleProcTestRefuseNextInit(uint32_t count);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(QelCycleProcEntity, begin) == 40 && offsetof(QelCycleProcEntity, commit) == 44 &&
                  offsetof(QelCycleProcEntity, compute) == 48,
              "callback slots of the target's entity header");
static_assert(offsetof(QelCycleProcEntity, priority) == 84 && sizeof(QelCycleProcEntity) == 88,
              "priority and size of the target's entity header");
#endif
#endif

#endif
