// The motion environment: the single root object of the motion core in a
// process. The host creates it with AXO_EnvCreate, which registers it as an
// entity of the host's cycle processor and installs its Begin, Commit and
// Compute callbacks; the cycle processor then runs them once per motion cycle,
// in that order, from its cycle thread. The environment keeps the lists of
// axes and axes groups (in the order they are processed), a list of function
// blocks registered for bulk release, and the settings every command buffer is
// built from. Function blocks and data objects reach it through the registry
// entity they are given: the environment record is that entity
// (QelRefRegistryToAxoEnv).
//
// Locking: the "Env mutex", created when the library is loaded, serialises
// AXO_EnvCreate and AXO_EnvRelease. Each environment also has a cycle lock
// (a host OS critical section): every callback holds it for its whole run,
// and every change of the lists or of the command-buffer settings from
// another thread takes it, so such a change lands between two cycles and
// never under a running one. AXO_EnvRelease does not hold it while it waits
// for a running cycle to end. AXO_EnvGet reads the environment pointer
// without a lock.
//
// Capacities: fixed when the library is built and the same for every
// environment: AXO_ENV_AXES_CAPACITY axes, AXO_ENV_GROUPS_CAPACITY groups,
// AXO_ENV_GROUP_MAX_AXES member slots per group. Being constants, they are
// settled before the first axis or group exists; nothing changes them later.
//
// The environment functions return the small codes AXO_ENV_* below, not
// AXO_Result codes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cycle_runner/qel_cycle_proc.h"
#include "motion_engine/api.h"

struct AxoAxis;
struct AxoAxesGroup;

typedef uint32_t AxoEnvResult;

inline constexpr AxoEnvResult AXO_ENV_OK = 0;
// A required pointer is null.
inline constexpr AxoEnvResult AXO_ENV_E_NULL = 1;
// Out of memory (or of host sections) while creating or accepting; a command
// buffer failed to rebuild (reconfigure).
inline constexpr AxoEnvResult AXO_ENV_E_NO_MEMORY = 2;
// The cycle processor refused the entity.
inline constexpr AxoEnvResult AXO_ENV_E_CYCLE_PROC = 3;
inline constexpr AxoEnvResult AXO_ENV_E_AXES_FULL = 4;
inline constexpr AxoEnvResult AXO_ENV_E_GROUPS_FULL = 5;
// Cycle time not a finite value above 0.
inline constexpr AxoEnvResult AXO_ENV_E_CYCLE_TIME = 8;
// Priority outside 0 to AXO_ENV_MAX_PRIORITY.
inline constexpr AxoEnvResult AXO_ENV_E_PRIORITY = 9;
// commandSlots or forwardCycles not above 0; a null argument of
// AXO_EnvIsAxisLinked.
inline constexpr AxoEnvResult AXO_ENV_E_SIZES = 10;
// AXO_EnvLinkAxes refused the link.
inline constexpr AxoEnvResult AXO_ENV_E_LINK_REFUSED = 13;
// An environment exists already; the axis or group is accepted already.
inline constexpr AxoEnvResult AXO_ENV_E_EXISTS = 15;

// The kind word of the record: the record's size on the 32-bit target.
inline constexpr uint32_t AXO_ENV_KIND = 160;
inline constexpr int32_t AXO_ENV_MAX_PRIORITY = 84;
inline constexpr uint32_t AXO_ENV_AXES_CAPACITY = 64;
inline constexpr uint32_t AXO_ENV_GROUPS_CAPACITY = 16;
inline constexpr uint32_t AXO_ENV_GROUP_MAX_AXES = 8;

// A node's link, and the head of a list.
struct AxoEnvListLink {
  AxoEnvListLink* next;
  AxoEnvListLink* prev;
};

// Doubly linked circular list with a head: head.next is the first node and
// head.prev the last; both point back to the head while the list is empty.
struct AxoEnvList {
  AxoEnvListLink head;
  uint32_t count;
};

// Release function of a registered block.
typedef void (*AxoEnvFbRelease)(void* block);

// The environment record, passed to the cycle processor and handed around as
// a registry entity. Offsets on the 32-bit target (asserted below); on 64-bit
// builds the header and the list fields are pointer-sized and the offsets
// move accordingly.
struct AxoEnvEntity {
  QelCycleProcEntity header;  // 0: the cycle processor's; callback slots at 40, 44, 48, priority at 84
  uint32_t kind;              // 88: AXO_ENV_KIND
  uint32_t cycleLock;         // 92: host OS section of the environment's cycle (reserved to the host)
  double cycleTimeS;          // 96: > 0
  int16_t commandSlots;       // 104: > 0, slots per command buffer
  int16_t forwardCycles;      // 106: > 0, look-ahead of the command buffers in cycles
  uint32_t groupMaxAxes;      // 108: member slots of every group
  uint8_t reorderPending;     // 112: the next Commit puts masters before their slaves
  uint8_t bufferLocks;        // 113: non-zero: every command buffer has a lock of its own
  uint8_t reserved[2];
  AxoEnvList groups;          // 116: AxoAxesGroup pointers, in the order of acceptance
  AxoEnvList axes;            // 128: AxoAxis pointers, in processing order
  uint32_t groupsCapacity;    // 140
  uint32_t axesCapacity;      // 144
  AxoEnvList registeredFbs;   // 148: block pointers with their release functions
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AxoEnvList) == 12, "list field of the target's record");
static_assert(sizeof(AxoEnvEntity) == 160 && offsetof(AxoEnvEntity, header.priority) == 84 &&
                  offsetof(AxoEnvEntity, kind) == 88 && offsetof(AxoEnvEntity, cycleTimeS) == 96 &&
                  offsetof(AxoEnvEntity, commandSlots) == 104 && offsetof(AxoEnvEntity, forwardCycles) == 106 &&
                  offsetof(AxoEnvEntity, groupMaxAxes) == 108 && offsetof(AxoEnvEntity, reorderPending) == 112 &&
                  offsetof(AxoEnvEntity, bufferLocks) == 113 && offsetof(AxoEnvEntity, groups) == 116 &&
                  offsetof(AxoEnvEntity, axes) == 128 && offsetof(AxoEnvEntity, groupsCapacity) == 140 &&
                  offsetof(AxoEnvEntity, axesCapacity) == 144 && offsetof(AxoEnvEntity, registeredFbs) == 148,
              "layout of the target's environment record");
#else
static_assert(sizeof(AxoEnvList) == 2 * sizeof(void*) + 8, "list field: pointer-sized links");
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Creates the environment and registers it with the cycle processor;
// cycleProcArgument goes unchanged to QelCycleProcInit (the stand-in reads it
// as the period in microseconds, 0 for cycles run by hand). On success
// *environment is the record, which AXO_EnvGet returns from then on; the
// priority of the blend workers is the one the cycle processor keeps in the
// header. Results, in this order: 15 when an environment exists (nothing is
// written), 1 a null out pointer, 8 a cycle time that is not a finite value
// above 0, 9 a priority outside 0 to 84, 10 commandSlots or forwardCycles not
// above 0, 2 no memory or no host section, 3 the cycle processor refused.
// A failure leaves nothing allocated.
AXO_API AxoEnvResult AXO_EnvCreate(AxoEnvEntity** environment, uint32_t cycleProcArgument, int16_t commandSlots,
                                   int16_t forwardCycles, uint8_t bufferLocks, int32_t priority, double cycleTimeS);
// Changes the command-buffer settings between two cycles and rebuilds every
// command buffer with them (groups first, then axes); clears reorderPending.
// Results: 1 a null environment, 8 and 10 as for AXO_EnvCreate (nothing
// changes), 2 when a buffer failed to rebuild: every buffer is then left
// uninitialised until a later reconfigure succeeds.
AXO_API AxoEnvResult AXO_EnvReconfigure(AxoEnvEntity* environment, int16_t commandSlots, int16_t forwardCycles,
                                        double cycleTimeS);
// Unregisters the environment (waiting for a running cycle to end) and frees
// the record and its list nodes, not the axes, groups and blocks they name;
// those are released before. Null does nothing, and so does a call from
// inside the environment's own cycle (a callback or a subscriber's hook),
// which the cycle processor refuses to unregister.
AXO_API void AXO_EnvRelease(AxoEnvEntity* environment);
// The environment, or null.
AXO_API AxoEnvEntity* AXO_EnvGet(void);
// The record as the cycle processor's entity (null for null).
AXO_API QelCycleProcEntity* AXO_EnvToCycleProc(AxoEnvEntity* environment);
// The registry the environment belongs to; null for null or a record whose
// kind word is not AXO_ENV_KIND.
AXO_API QelRefRegistryEntity* AXO_EnvToRefRegistry(AxoEnvEntity* environment);
// The environment when entity is one (its kind word is AXO_ENV_KIND), else
// null; null for null. entity must be a registry entity of the host.
AXO_API AxoEnvEntity* QelRefRegistryToAxoEnv(QelRefRegistryEntity* entity);
// Registers block for AXO_EnvReleaseRegisteredFb. Nothing happens for a null
// environment, block or release function, or when no memory is left.
AXO_API void AXO_EnvRegisterFb(AxoEnvEntity* environment, void* block, AxoEnvFbRelease release);
// Calls the release function of every registered block, in the order of
// registration, and empties the list. Null does nothing.
AXO_API void AXO_EnvReleaseRegisteredFb(AxoEnvEntity* environment);
// Settings; 0 for a null environment.
AXO_API double AXO_EnvGetCycleTimeS(AxoEnvEntity* environment);
AXO_API uint64_t AXO_EnvGetAxesCapacity(AxoEnvEntity* environment);
AXO_API uint32_t AXO_EnvGetGroupMaxAxesCount(AxoEnvEntity* environment);

// ---- Links between axes ----
// A slave axis follows up to two master axes; from the next Commit on the
// masters are processed before it in every phase of the cycle. The links
// change under the cycle lock.

// Adds master to the slave's masters and asks the next Commit to reorder the
// axes. 0 also when master is linked already (nothing changes); 13 for a null
// argument, the same axis twice, a slave that has two masters already, or a
// link that would close a loop (the slave is a master of master, directly or
// through other links); reorderPending is then left as it was.
AXO_API AxoEnvResult AXO_EnvLinkAxes(AxoEnvEntity* environment, AxoAxis* master, AxoAxis* slave);
// Removes every master of the slave; null does nothing.
AXO_API void AXO_EnvUnlinkAxis(AxoEnvEntity* environment, AxoAxis* slave);
// *linked := 1 when some axis of the environment has axis among its masters,
// else 0; 0. 10 for a null argument (nothing is written).
AXO_API AxoEnvResult AXO_EnvIsAxisLinked(AxoEnvEntity* environment, AxoAxis* axis, uint8_t* linked);

#ifdef __cplusplus
}
#endif
