/*
 * Keeps a record of thread settings for each master and answers, by thread kind, which priority,
 * stack size and affinity apply. Creating a master makes the record, adds the three services and
 * hooks the init and destroy events. Init hooks the start and end of INI parsing: the start ties
 * each key to a field of the record, and the end fills in what is still unset. The services read
 * the same record, so their answers are settled only after parsing is done. Destroying the master
 * removes the hooks and services and frees the record.
 */
#include "modules/ecatmasterthreads/src/ecatmasterthreads/ecatmasterthreads.h"

#include <string.h>

#include <initializer_list>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniprovider.h"

namespace {

// An unknown kind gives null, which leaves the fallback to each service. The pointer leads into
// the record and must not outlive it.
const EcatThreadKindParams* KindOf(const EcatMasterThreads* threads, uint32_t kind) {
  switch (kind) {
    case ECAT_THREADS_KIND_WORKER:
      return &threads->low;
    case ECAT_THREADS_KIND_MAILBOX:
      return &threads->normal;
    case ECAT_THREADS_KIND_PROCESSDATA:
      return &threads->rt;
    default:
      return nullptr;
  }
}

// An unknown kind gets the base priority with no step added. The result is cut to 16 bits, so
// ECAT_THREADS_UNSET, 0x80000000, comes out as 0.
uint32_t OnGetThreadPriority(void* user, uint32_t kind, uint16_t* priority) {
  auto* threads = static_cast<EcatMasterThreads*>(user);
  const EcatThreadKindParams* params = KindOf(threads, kind);
  *priority = static_cast<uint16_t>(params != nullptr ? params->priority : threads->basePriority);
  return ECAT_S_NOERROR;
}

uint32_t OnGetThreadStackSize(void* user, uint32_t kind, uint32_t* size) {
  const EcatThreadKindParams* params = KindOf(static_cast<EcatMasterThreads*>(user), kind);
  *size = static_cast<uint32_t>(params != nullptr ? params->stack : ECAT_THREADS_DEFAULT_STACK);
  return ECAT_S_NOERROR;
}

uint32_t OnGetThreadAffinity(void* user, uint32_t kind, uint32_t* affinity) {
  const EcatThreadKindParams* params = KindOf(static_cast<EcatMasterThreads*>(user), kind);
  *affinity = static_cast<uint32_t>(params != nullptr ? params->affinity : 0);
  return ECAT_S_NOERROR;
}

// Adding and dropping use this one table, so what is dropped matches what was added.
const EcatModuleService kServices[] = {
    {ECAT_MASTERTHREADS_ONGETTHREADPRIORITY, EcatObjectCallbackOf(&OnGetThreadPriority)},
    {ECAT_MASTERTHREADS_ONGETTHREADSTACKSIZE, EcatObjectCallbackOf(&OnGetThreadStackSize)},
    {ECAT_MASTERTHREADS_ONGETTHREADAFFINITY, EcatObjectCallbackOf(&OnGetThreadAffinity)},
};
constexpr uint32_t kServiceCount = sizeof kServices / sizeof kServices[0];

// Takes the record out of the module data and drops the services before freeing it, so that
// neither still leads to it. The caller detaches the event hooks first.
void DestroyRecord(EcatMasterThreads* threads) {
  void* data = nullptr;
  EcatObjectTakeModuleData(threads->master, ECAT_MODULE_MASTERTHREADS, &data);
  EcatModuleDropServices(threads->master, kServices, kServiceCount, threads);
  EcatFreeEx(threads);
}

uint32_t OnIniParseStart(void* user) {
  auto* threads = static_cast<EcatMasterThreads*>(user);
  // Removes itself so that it runs once for each time OnInit attaches it.
  EcatObjectDetach(threads->master, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&OnIniParseStart), threads);
  struct Key {
    const char* name;
    int32_t* storage;
  };
  // All the fields are int32_t, so one key kind and one size fit every row.
  const Key keys[] = {
      {"Threads.RT.Priority", &threads->rt.priority},         {"Threads.RT.Normalizer", &threads->rt.normalizer},
      {"Threads.RT.Stack", &threads->rt.stack},               {"Threads.RT.Affinity", &threads->rt.affinity},
      {"Threads.Normal.Priority", &threads->normal.priority}, {"Threads.Normal.Normalizer", &threads->normal.normalizer},
      {"Threads.Normal.Stack", &threads->normal.stack},       {"Threads.Normal.Affinity", &threads->normal.affinity},
      {"Threads.Low.Priority", &threads->low.priority},       {"Threads.Low.Normalizer", &threads->low.normalizer},
      {"Threads.Low.Stack", &threads->low.stack},             {"Threads.Low.Affinity", &threads->low.affinity},
      {"Threads.BasePriority", &threads->basePriority},       {"BaseTaskPriority", &threads->baseTaskPriority},
  };
  for (const Key& key : keys) {
    const uint32_t code =
        EcatIniProviderCallAttach(threads->master, nullptr, key.name, ECAT_INI_KIND_INT, key.storage, sizeof(int32_t));
    // The first failure ends the loop; keys attached before it are not taken back here.
    if (ECAT_FAILED(code)) return code;
  }
  return ECAT_S_NOERROR;
}

uint32_t OnIniParseDone(void* user) {
  auto* threads = static_cast<EcatMasterThreads*>(user);
  EcatObjectDetach(threads->master, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatObjectCallbackOf(&OnIniParseDone), threads);
  // Has to wait for the end of parsing, because a field still unset now counts as a missing key.
  EcatMasterThreadsResolve(threads);
  return ECAT_S_NOERROR;
}

// If the second attach fails, the first stays in place until OnDestroy detaches it.
uint32_t OnInit(void* user) {
  auto* threads = static_cast<EcatMasterThreads*>(user);
  if (EcatObjectAttach(threads->master, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&OnIniParseStart),
                       threads, ECAT_OBJECT_DEFAULT_PRIORITY) != ECAT_S_NOERROR ||
      EcatObjectAttach(threads->master, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatObjectCallbackOf(&OnIniParseDone),
                       threads, ECAT_OBJECT_DEFAULT_PRIORITY) != ECAT_S_NOERROR) {
    return ECAT_E_NOMEMORY;
  }
  return ECAT_S_NOERROR;
}

// The parsing hooks may already have removed themselves; detaching them again only returns an
// error code, which is ignored. The record goes last because its address identifies the entries to
// detach.
uint32_t OnDestroy(void* user) {
  auto* threads = static_cast<EcatMasterThreads*>(user);
  EcatObject* master = threads->master;
  EcatObjectDetach(master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), threads);
  EcatObjectDetach(master, ECAT_MASTER_ONINIT, EcatObjectCallbackOf(&OnInit), threads);
  EcatObjectDetach(master, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&OnIniParseStart), threads);
  EcatObjectDetach(master, ECAT_INIPROVIDER_ONINIPARSEDONE, EcatObjectCallbackOf(&OnIniParseDone), threads);
  DestroyRecord(threads);
  return ECAT_S_NOERROR;
}

uint32_t OnMasterCreate(void*, EcatObject* master) {
  auto* threads = static_cast<EcatMasterThreads*>(EcatMallocEx(sizeof(EcatMasterThreads)));
  if (threads == nullptr) return ECAT_E_NOMEMORY;
  threads->master = master;
  // The marker lets resolving tell a missing key from a real 0. Affinity has no such state and
  // starts at 0, the value an unknown kind also gets.
  for (EcatThreadKindParams* kind : {&threads->rt, &threads->normal, &threads->low}) {
    *kind = EcatThreadKindParams{ECAT_THREADS_UNSET, ECAT_THREADS_UNSET, ECAT_THREADS_UNSET, 0};
  }
  threads->basePriority = ECAT_THREADS_UNSET;
  threads->baseTaskPriority = ECAT_THREADS_UNSET;
  if (EcatObjectSetModuleData(master, ECAT_MODULE_MASTERTHREADS, threads) != ECAT_S_NOERROR) {
    EcatFreeEx(threads);
    return ECAT_E_NOMEMORY;
  }
  bool ok = true;
  // Success is a nonzero result here, unlike the attach calls below, where it is ECAT_S_NOERROR.
  ok = ok && EcatModuleAddServices(master, kServices, kServiceCount, threads) != 0;
  ok = ok &&
       EcatObjectAttach(master, ECAT_MASTER_ONINIT, EcatObjectCallbackOf(&OnInit), threads,
                        ECAT_OBJECT_DEFAULT_PRIORITY) == ECAT_S_NOERROR &&
       EcatObjectAttach(master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), threads,
                        ECAT_OBJECT_DEFAULT_PRIORITY) == ECAT_S_NOERROR;
  // Undoes whatever part succeeded; detaching a hook that was not attached just returns an error
  // code.
  if (!ok) {
    EcatObjectDetach(master, ECAT_MASTER_ONINIT, EcatObjectCallbackOf(&OnInit), threads);
    EcatObjectDetach(master, ECAT_MASTER_ONDESTROY, EcatObjectCallbackOf(&OnDestroy), threads);
    DestroyRecord(threads);
    return ECAT_E_NOMEMORY;
  }
  return ECAT_S_NOERROR;
}

// A priority set by its own key wins. Otherwise a step, the normalizer or else offset, is added to
// basePriority, or to baseTaskPriority if the former is unset. With a base of 80 the process-data
// kind gets 80 + 12 = 92, or 85 with a normalizer of 5; with no base at all it gets the fallback
// of 95, and the normalizer has no effect.
int32_t ResolvePriority(const EcatMasterThreads* threads, const EcatThreadKindParams& kind, int32_t fallback,
                        int32_t offset) {
  if (kind.priority != ECAT_THREADS_UNSET) return kind.priority;
  const int32_t step = kind.normalizer != ECAT_THREADS_UNSET ? kind.normalizer : offset;
  if (threads->basePriority != ECAT_THREADS_UNSET) return threads->basePriority + step;
  if (threads->baseTaskPriority != ECAT_THREADS_UNSET) return threads->baseTaskPriority + step;
  return fallback;
}

}  // namespace

extern "C" {

// Only hooks the creator; a record is made later, for each master created.
uint32_t EcatMasterThreadsAttach(void*, EcatObject* creator) {
  return EcatObjectAttach(creator, ECAT_CREATOR_ONMASTERCREATE, EcatObjectCallbackOf(&OnMasterCreate), nullptr,
                          ECAT_OBJECT_DEFAULT_PRIORITY);
}

// Writes the results over the unset markers, so a second run finds the priorities set and keeps
// them.
void EcatMasterThreadsResolve(EcatMasterThreads* threads) {
  threads->rt.priority = ResolvePriority(threads, threads->rt, 95, 12);
  threads->normal.priority = ResolvePriority(threads, threads->normal, 91, 8);
  threads->low.priority = ResolvePriority(threads, threads->low, 91, 8);
  for (EcatThreadKindParams* kind : {&threads->rt, &threads->normal, &threads->low}) {
    if (kind->stack == ECAT_THREADS_UNSET) kind->stack = ECAT_THREADS_DEFAULT_STACK;
  }
}

}  // extern "C"
