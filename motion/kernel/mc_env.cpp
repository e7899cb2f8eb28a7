// The motion environment: creation and release, its lists, and the three
// cycle callbacks (see axo_env.h and mc_env.h).
#include "kernel/mc_env.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>

#include "host_os/qel_osal.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_axis_cycle.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_group.h"
#include "motion_engine/axo_timing.h"

namespace {

// The "Env mutex": created when the library is loaded (its handle stays 0,
// which locks nothing, if that fails) and destroyed when it is unloaded.
class EnvMutex {
 public:
  EnvMutex() {
    if (QelOsalCSInitialize(&handle_, "Env mutex") != QEL_OSAL_OK) handle_ = 0;
  }
  ~EnvMutex() {
    if (handle_ != 0) QelOsalCSDestroy(handle_);
  }
  EnvMutex(const EnvMutex&) = delete;
  EnvMutex& operator=(const EnvMutex&) = delete;
  QelOsalHandle handle() const { return handle_; }

 private:
  QelOsalHandle handle_ = 0;
};

EnvMutex g_env_mutex;
std::atomic<AxoEnvEntity*> g_env{nullptr};

// Holds a host section for a scope; handle 0 holds nothing.
class Section {
 public:
  explicit Section(QelOsalHandle handle) : handle_(handle) { QelOsalCSEnter(handle_); }
  ~Section() { QelOsalCSLeave(handle_); }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  QelOsalHandle handle_;
};

// ---- Lists ----

using ElementNode = AxoEnvElementNode;

struct FbNode {
  AxoEnvListLink link;
  void* block;
  AxoEnvFbRelease release;
};

void InitList(AxoEnvList& list) {
  list.head.next = list.head.prev = &list.head;
  list.count = 0;
}

// Links a node, already allocated, in at the end.
void Append(AxoEnvList& list, AxoEnvListLink* link) {
  link->next = &list.head;
  link->prev = list.head.prev;
  list.head.prev->next = link;
  list.head.prev = link;
  ++list.count;
}

void Unlink(AxoEnvList& list, AxoEnvListLink* link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  --list.count;
}

// Frees every node; the list is empty afterwards.
void FreeNodes(AxoEnvList& list) {
  AxoEnvListLink* link = list.head.next;
  while (link != &list.head) {
    AxoEnvListLink* const next = link->next;
    QelOsalMemFree(link);
    link = next;
  }
  InitList(list);
}

ElementNode* FindNode(AxoEnvList& list, const void* element) {
  for (AxoEnvListLink* link = list.head.next; link != &list.head; link = link->next) {
    auto* node = reinterpret_cast<ElementNode*>(link);
    if (node->element == element) return node;
  }
  return nullptr;
}

// Calls step(T*) for each element in list order until it returns false;
// whether it ran to the end.
template <class T, class Step>
bool Walk(AxoEnvList& list, Step&& step) {
  for (AxoEnvListLink* link = list.head.next; link != &list.head; link = link->next) {
    if (!step(static_cast<T*>(reinterpret_cast<ElementNode*>(link)->element))) return false;
  }
  return true;
}

AxoEnvResult Accept(AxoEnvEntity* env, AxoEnvList& list, std::uint32_t capacity, void* element,
                    AxoEnvResult full) {
  Section cycle(env->cycleLock);
  if (list.count >= capacity) return full;
  if (FindNode(list, element) != nullptr) return AXO_ENV_E_EXISTS;
  auto* node = static_cast<ElementNode*>(QelOsalMemAlloc(sizeof(ElementNode)));
  if (node == nullptr) return AXO_ENV_E_NO_MEMORY;
  node->element = element;
  Append(list, &node->link);
  return AXO_ENV_OK;
}

void Discard(AxoEnvList& list, const void* element) {
  ElementNode* const node = FindNode(list, element);
  if (node == nullptr) return;
  Unlink(list, &node->link);
  QelOsalMemFree(node);
}

std::uint8_t Exists(AxoEnvEntity* env, AxoEnvList& list, const void* element) {
  Section cycle(env->cycleLock);
  return FindNode(list, element) != nullptr ? 1 : 0;
}

std::int32_t Count(AxoEnvEntity* env, const AxoEnvList& list) {
  Section cycle(env->cycleLock);
  return static_cast<std::int32_t>(list.count);
}

// ---- Work on the objects ----
// The per-object steps of the walks. The axis's own results are not looked
// at: the axis acts on its failures itself.

bool BeginOf(AxoAxis* a) {
  (void)AxoAxisBegin(a);
  return true;
}
bool BeginOf(AxoAxesGroup* g) {
  AxoAxesGroupBegin(g);
  return true;
}
bool ProcessBufferOf(AxoAxis* a) {
  AxoCommandBufferProcess(a->commandBuffer);
  return true;
}
bool ProcessBufferOf(AxoAxesGroup* g) {
  AxoCommandBufferProcess(g->commandBuffer);
  return true;
}
bool CommitOf(AxoAxis* a) {
  (void)AxoAxisCommit(a);
  return true;
}
bool CommitOf(AxoAxesGroup* g) {
  AxoAxesGroupCommit(g);
  return true;
}
bool ComputeBufferOf(AxoAxis* a) {
  AxoCommandBufferCompute(a->commandBuffer);
  return true;
}
bool ComputeBufferOf(AxoAxesGroup* g) {
  AxoCommandBufferCompute(g->commandBuffer);
  return true;
}
// Builds the object's buffer anew with the settings; false when that fails.
// The owner's callbacks stay in the buffer. Blocks may be inside the
// buffer's entry points meanwhile (the cycle lock held here does not stop
// them): the buffer is rebuilt under its own lock, which it keeps.
bool RebuildBuffer(AxoEnvEntity* env, AxoCommandBuffer* buffer, const char* owner) {
  if (buffer == nullptr) return true;
  char name[kAxoEnvBufferNameMax + 1];
  AxoEnvCommandBufferName(owner, name);
  return AxoCommandBufferRebuild(buffer, env->cycleTimeS, env->commandSlots,
                                 static_cast<std::uint32_t>(env->forwardCycles), env->header.priority, name,
                                 env->bufferLocks) == AXO_OK;
}
bool RebuildBufferOf(AxoEnvEntity* env, AxoAxis* a) { return RebuildBuffer(env, a->commandBuffer, a->name); }
bool RebuildBufferOf(AxoEnvEntity* env, AxoAxesGroup* g) { return RebuildBuffer(env, g->commandBuffer, g->name); }
bool ReleaseBufferOf(AxoAxis* a) {
  AxoCommandBufferUninitialize(a->commandBuffer);
  return true;
}
bool ReleaseBufferOf(AxoAxesGroup* g) {
  AxoCommandBufferUninitialize(g->commandBuffer);
  return true;
}
// Whether the group held the axis (and dropped it).
bool GroupDropsAxis(AxoAxesGroup* g, AxoAxis* a) { return g->InvalidateAxis(a); }
// Every axis that follows the leaving axis loses all of its masters.
void UnlinkFollowersOf(AxoEnvEntity* env, AxoAxis* leaving) {
  Walk<AxoAxis>(env->axes, [leaving](AxoAxis* a) {
    if (a->IsMyMaster(leaving)) a->RemoveAllMasters();
    return true;
  });
}

AxoEnvEntity* FromEntity(QelCycleProcEntity* entity) { return reinterpret_cast<AxoEnvEntity*>(entity); }

bool ValidCycleTime(double seconds) { return seconds > 0.0 && std::isfinite(seconds); }

void Install(QelCycleProcCallback* slot, QelCycleProcCallback callback) {
  // A periodic cycle may already read the slots.
  __atomic_store_n(slot, callback, __ATOMIC_RELEASE);
}

}  // namespace

// ---- Cycle callbacks ----

void AxoEnvBegin(QelCycleProcEntity* entity) {
  AxoEnvEntity* const env = FromEntity(entity);
  Section cycle(env->cycleLock);
  AXO_TimingSyncObjectBeginStart();
  Walk<AxoAxis>(env->axes, [](AxoAxis* a) { return BeginOf(a); });
  Walk<AxoAxesGroup>(env->groups, [](AxoAxesGroup* g) { return BeginOf(g); });
  AXO_TimingSyncObjectBeginEnd();
}

void AxoEnvCommit(QelCycleProcEntity* entity) {
  AxoEnvEntity* const env = FromEntity(entity);
  Section cycle(env->cycleLock);
  if (env->reorderPending != 0) {
    ReorderAxesBuffers(env);
    env->reorderPending = 0;
  }
  AXO_TimingSyncObjectCommitStart();
  Walk<AxoAxesGroup>(env->groups, [](AxoAxesGroup* g) { return ProcessBufferOf(g); });
  Walk<AxoAxis>(env->axes, [](AxoAxis* a) { return ProcessBufferOf(a); });
  Walk<AxoAxesGroup>(env->groups, [](AxoAxesGroup* g) { return CommitOf(g); });
  Walk<AxoAxis>(env->axes, [](AxoAxis* a) { return CommitOf(a); });
  AXO_TimingSyncObjectCommitEnd();
}

void AxoEnvCompute(QelCycleProcEntity* entity) {
  AxoEnvEntity* const env = FromEntity(entity);
  Section cycle(env->cycleLock);
  AXO_TimingSyncObjectComputeStart();
  Walk<AxoAxesGroup>(env->groups, [](AxoAxesGroup* g) { return ComputeBufferOf(g); });
  Walk<AxoAxis>(env->axes, [](AxoAxis* a) { return ComputeBufferOf(a); });
  AXO_TimingSyncObjectComputeEnd();
}

// ---- Internal operations ----

void AxoEnvCommandBufferName(const char* owner, char (&name)[kAxoEnvBufferNameMax + 1]) {
  // A long owner name is cut, as intended; only a failed format leaves nothing.
  if (std::snprintf(name, sizeof name, "cb_%s", owner != nullptr ? owner : "") < 0) name[0] = '\0';
}

AXO_Result AxoEnvInitCmdBuffer(AxoEnvEntity* environment, AxoCommandBuffer* buffer, const char* owner) {
  if (environment == nullptr || buffer == nullptr || owner == nullptr) return AXO_E_NULL_ARGUMENT;
  char name[kAxoEnvBufferNameMax + 1];
  AxoEnvCommandBufferName(owner, name);
  // The settings as one reconfigure left them, not half of the next.
  Section cycle(environment->cycleLock);
  return AxoCommandBufferInitialize(buffer, environment->cycleTimeS, environment->commandSlots,
                                    static_cast<std::uint32_t>(environment->forwardCycles),
                                    environment->header.priority, name, environment->bufferLocks);
}

AxoEnvResult AxoEnvAcceptAxis(AxoEnvEntity* environment, AxoAxis* axis) {
  if (environment == nullptr || axis == nullptr) return AXO_ENV_E_NULL;
  return Accept(environment, environment->axes, environment->axesCapacity, axis, AXO_ENV_E_AXES_FULL);
}

AxoEnvResult AxoEnvAcceptGroup(AxoEnvEntity* environment, AxoAxesGroup* group) {
  if (environment == nullptr || group == nullptr) return AXO_ENV_E_NULL;
  return Accept(environment, environment->groups, environment->groupsCapacity, group, AXO_ENV_E_GROUPS_FULL);
}

void AxoEnvDiscardAxis(AxoEnvEntity* environment, AxoAxis* axis) {
  if (environment == nullptr || axis == nullptr) return;
  Section cycle(environment->cycleLock);
  if (FindNode(environment->axes, axis) == nullptr) return;
  UnlinkFollowersOf(environment, axis);
  Discard(environment->axes, axis);
}

void AxoEnvDiscardGroup(AxoEnvEntity* environment, AxoAxesGroup* group) {
  if (environment == nullptr || group == nullptr) return;
  Section cycle(environment->cycleLock);
  Discard(environment->groups, group);
}

void AxoEnvInvalidateAxisInGroups(AxoEnvEntity* environment, AxoAxis* axis) {
  if (environment == nullptr || axis == nullptr) return;
  Section cycle(environment->cycleLock);
  Walk<AxoAxesGroup>(environment->groups, [axis](AxoAxesGroup* g) { return !GroupDropsAxis(g, axis); });
}

std::uint8_t AxoEnvIsAxisExist(AxoEnvEntity* environment, AxoAxis* axis) {
  if (environment == nullptr || axis == nullptr) return 0;
  return Exists(environment, environment->axes, axis);
}

std::uint8_t AxoEnvIsGroupExist(AxoEnvEntity* environment, AxoAxesGroup* group) {
  if (environment == nullptr || group == nullptr) return 0;
  return Exists(environment, environment->groups, group);
}

std::int32_t AxoEnvAxesExistCount(AxoEnvEntity* environment) {
  return environment == nullptr ? -1 : Count(environment, environment->axes);
}

std::int32_t AxoEnvGroupsExistCount(AxoEnvEntity* environment) {
  return environment == nullptr ? -1 : Count(environment, environment->groups);
}

// ---- Exported interface ----

extern "C" {

AxoEnvResult AXO_EnvCreate(AxoEnvEntity** environment, uint32_t cycleProcArgument, int16_t commandSlots,
                           int16_t forwardCycles, uint8_t bufferLocks, int32_t priority, double cycleTimeS) {
  Section mutex(g_env_mutex.handle());
  if (g_env.load(std::memory_order_acquire) != nullptr) return AXO_ENV_E_EXISTS;
  if (environment == nullptr) return AXO_ENV_E_NULL;
  if (!ValidCycleTime(cycleTimeS)) return AXO_ENV_E_CYCLE_TIME;
  if (static_cast<std::uint32_t>(priority) > static_cast<std::uint32_t>(AXO_ENV_MAX_PRIORITY)) {
    return AXO_ENV_E_PRIORITY;
  }
  if (commandSlots <= 0 || forwardCycles <= 0) return AXO_ENV_E_SIZES;

  void* const memory = QelOsalMemAlloc(sizeof(AxoEnvEntity));
  if (memory == nullptr) return AXO_ENV_E_NO_MEMORY;
  AxoEnvEntity* const env = new (memory) AxoEnvEntity{};
  if (QelOsalCSInitialize(&env->cycleLock, "Env cycle") != QEL_OSAL_OK) {
    QelOsalMemFree(env);
    return AXO_ENV_E_NO_MEMORY;
  }
  env->kind = AXO_ENV_KIND;
  env->cycleTimeS = cycleTimeS;
  env->commandSlots = commandSlots;
  env->forwardCycles = forwardCycles;
  env->bufferLocks = bufferLocks;
  env->reorderPending = 0;
  InitList(env->groups);
  InitList(env->axes);
  InitList(env->registeredFbs);
  env->groupMaxAxes = AXO_ENV_GROUP_MAX_AXES;
  env->groupsCapacity = AXO_ENV_GROUPS_CAPACITY;
  env->axesCapacity = AXO_ENV_AXES_CAPACITY;

  if (QelCycleProcInit(&env->header, cycleProcArgument, bufferLocks, priority) != QEL_CYCLE_PROC_OK) {
    QelOsalCSDestroy(env->cycleLock);
    QelOsalMemFree(env);
    return AXO_ENV_E_CYCLE_PROC;
  }
  Install(&env->header.begin, AxoEnvBegin);
  Install(&env->header.commit, AxoEnvCommit);
  Install(&env->header.compute, AxoEnvCompute);
  *environment = env;
  g_env.store(env, std::memory_order_release);
  return AXO_ENV_OK;
}

AxoEnvResult AXO_EnvReconfigure(AxoEnvEntity* environment, int16_t commandSlots, int16_t forwardCycles,
                                double cycleTimeS) {
  if (environment == nullptr) return AXO_ENV_E_NULL;
  if (!ValidCycleTime(cycleTimeS)) return AXO_ENV_E_CYCLE_TIME;
  if (commandSlots <= 0 || forwardCycles <= 0) return AXO_ENV_E_SIZES;

  // The buffers are rebuilt between two cycles, never under one that runs.
  Section cycle(environment->cycleLock);
  // Read without the lock by AXO_EnvGetCycleTimeS.
  std::atomic_ref<double>(environment->cycleTimeS).store(cycleTimeS, std::memory_order_relaxed);
  environment->commandSlots = commandSlots;
  environment->forwardCycles = forwardCycles;
  environment->reorderPending = 0;
  const bool groupsBuilt =
      Walk<AxoAxesGroup>(environment->groups, [environment](AxoAxesGroup* g) { return RebuildBufferOf(environment, g); });
  const bool axesBuilt =
      Walk<AxoAxis>(environment->axes, [environment](AxoAxis* a) { return RebuildBufferOf(environment, a); });
  if (groupsBuilt && axesBuilt) return AXO_ENV_OK;
  Walk<AxoAxesGroup>(environment->groups, [](AxoAxesGroup* g) { return ReleaseBufferOf(g); });
  Walk<AxoAxis>(environment->axes, [](AxoAxis* a) { return ReleaseBufferOf(a); });
  return AXO_ENV_E_NO_MEMORY;
}

void AXO_EnvRelease(AxoEnvEntity* environment) {
  Section mutex(g_env_mutex.handle());
  if (environment == nullptr) return;
  // Waits for a running cycle; the cycle lock must not be held here, or that
  // cycle could never end. Refused from inside the environment's own cycle:
  // the record is still in use there, so it stays.
  if (QelCycleProcUninit(&environment->header) != QEL_CYCLE_PROC_OK) return;
  {
    // A change from another thread that is still under way ends first.
    Section cycle(environment->cycleLock);
    FreeNodes(environment->registeredFbs);
    FreeNodes(environment->axes);
    FreeNodes(environment->groups);
  }
  QelOsalCSDestroy(environment->cycleLock);
  AxoEnvEntity* expected = environment;
  g_env.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  QelOsalMemFree(environment);
}

AxoEnvEntity* AXO_EnvGet(void) { return g_env.load(std::memory_order_acquire); }

QelCycleProcEntity* AXO_EnvToCycleProc(AxoEnvEntity* environment) {
  return environment != nullptr ? &environment->header : nullptr;
}

QelRefRegistryEntity* AXO_EnvToRefRegistry(AxoEnvEntity* environment) {
  if (environment == nullptr || environment->kind != AXO_ENV_KIND) return nullptr;
  return QelCycleProcToRefRegistry(&environment->header);
}

AxoEnvEntity* QelRefRegistryToAxoEnv(QelRefRegistryEntity* entity) {
  auto* const env = reinterpret_cast<AxoEnvEntity*>(entity);
  return env != nullptr && env->kind == AXO_ENV_KIND ? env : nullptr;
}

void AXO_EnvRegisterFb(AxoEnvEntity* environment, void* block, AxoEnvFbRelease release) {
  if (environment == nullptr || block == nullptr || release == nullptr) return;
  auto* node = static_cast<FbNode*>(QelOsalMemAlloc(sizeof(FbNode)));
  if (node == nullptr) return;
  node->block = block;
  node->release = release;
  Section cycle(environment->cycleLock);
  Append(environment->registeredFbs, &node->link);
}

void AXO_EnvReleaseRegisteredFb(AxoEnvEntity* environment) {
  if (environment == nullptr) return;
  // The list is taken over whole, and the release functions run without the
  // lock: a block's release may wait for a cycle.
  AxoEnvList taken;
  {
    Section cycle(environment->cycleLock);
    AxoEnvList& list = environment->registeredFbs;
    if (list.count == 0) return;
    taken.head.next = list.head.next;
    taken.head.prev = list.head.prev;
    taken.count = list.count;
    InitList(list);
  }
  taken.head.next->prev = &taken.head;
  taken.head.prev->next = &taken.head;
  for (AxoEnvListLink* link = taken.head.next; link != &taken.head; link = link->next) {
    auto* node = reinterpret_cast<FbNode*>(link);
    node->release(node->block);
  }
  FreeNodes(taken);
}

double AXO_EnvGetCycleTimeS(AxoEnvEntity* environment) {
  // No lock: a block may ask while it holds its buffer's section, which the
  // cycle takes after the environment's.
  return environment != nullptr ? std::atomic_ref<double>(environment->cycleTimeS).load(std::memory_order_relaxed)
                                : 0.0;
}

uint64_t AXO_EnvGetAxesCapacity(AxoEnvEntity* environment) {
  return environment != nullptr ? environment->axesCapacity : 0;
}

uint32_t AXO_EnvGetGroupMaxAxesCount(AxoEnvEntity* environment) {
  return environment != nullptr ? environment->groupMaxAxes : 0;
}

}  // extern "C"
