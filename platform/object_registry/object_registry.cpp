// Stand-in for the host's reference registry: a fixed table under one lock.
//
// A handle is (generation << 10) | place: each place counts its own
// generations from 1, so handles are non-zero and differ between places; a
// place whose generations run out is never used again, so no handle comes
// back.
#include "object_registry/qel_ref_registry.h"

#include <pthread.h>

#include <cstring>

namespace {

constexpr uint32_t kPlaceBits = 10;
constexpr uint32_t kPlaceMask = (1u << kPlaceBits) - 1;
constexpr uint32_t kLastGeneration = 0xFFFFFFFFu >> kPlaceBits;
static_assert(QEL_REF_REGISTRY_CAPACITY == kPlaceMask + 1);

struct Place {
  uint32_t handle;  // 0 while free
  uint32_t generation;
  void* object;
  char name[QEL_REF_REGISTRY_NAME_MAX + 1];
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Place g_places[QEL_REF_REGISTRY_CAPACITY];
uint32_t g_next = 0;

// Length of a name that fits a place, or 0 (empty or too long).
size_t usable_length(const char* name) {
  const size_t n = strnlen(name, QEL_REF_REGISTRY_NAME_MAX + 1);
  return n <= QEL_REF_REGISTRY_NAME_MAX ? n : 0;
}

// The attached place with that name, or null; under the lock.
Place* find_name(const char* name, size_t length) {
  for (Place& p : g_places) {
    if (p.handle != 0 && std::memcmp(p.name, name, length + 1) == 0) return &p;
  }
  return nullptr;
}

// The attached place of a handle, or null; under the lock.
Place* find_handle(uint32_t handle) {
  if (handle == 0) return nullptr;
  Place& p = g_places[handle & kPlaceMask];
  return p.handle == handle ? &p : nullptr;
}

class Locked {
 public:
  Locked() { pthread_mutex_lock(&g_lock); }
  ~Locked() { pthread_mutex_unlock(&g_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

}  // namespace

extern "C" {

uint32_t QelRefRegistryAttachObject(QelRefRegistryEntity* registry, void* object, const char* name,
                                    uint32_t* handle) {
  if (registry == nullptr || object == nullptr || name == nullptr || handle == nullptr) {
    return QEL_REF_REGISTRY_E_ARGUMENT;
  }
  const size_t length = usable_length(name);
  if (length == 0) return QEL_REF_REGISTRY_E_ARGUMENT;
  Locked lock;
  if (find_name(name, length) != nullptr) return QEL_REF_REGISTRY_E_NAME_TAKEN;
  for (uint32_t i = 0; i < QEL_REF_REGISTRY_CAPACITY; ++i) {
    const uint32_t index = (g_next + i) & kPlaceMask;
    Place& p = g_places[index];
    if (p.handle != 0 || p.generation == kLastGeneration) continue;
    ++p.generation;
    p.handle = (p.generation << kPlaceBits) | index;
    p.object = object;
    std::memcpy(p.name, name, length + 1);
    g_next = (index + 1) & kPlaceMask;
    *handle = p.handle;
    return QEL_REF_REGISTRY_OK;
  }
  return QEL_REF_REGISTRY_E_FULL;
}

uint32_t QelRefRegistryAttachObjectAtId(QelRefRegistryEntity* registry, void* object, const char* name,
                                        uint32_t handle) {
  if (registry == nullptr || object == nullptr || name == nullptr) return QEL_REF_REGISTRY_E_ARGUMENT;
  const size_t length = usable_length(name);
  const uint32_t generation = handle >> kPlaceBits;
  if (length == 0 || generation == 0) return QEL_REF_REGISTRY_E_ARGUMENT;
  Locked lock;
  Place& p = g_places[handle & kPlaceMask];
  if (p.handle != 0) return QEL_REF_REGISTRY_E_ID_TAKEN;
  if (find_name(name, length) != nullptr) return QEL_REF_REGISTRY_E_NAME_TAKEN;
  if (generation > p.generation) p.generation = generation;
  p.handle = handle;
  p.object = object;
  std::memcpy(p.name, name, length + 1);
  return QEL_REF_REGISTRY_OK;
}

void* QelRefRegistryAt(QelRefRegistryEntity* registry, uint32_t handle) {
  if (registry == nullptr) return nullptr;
  Locked lock;
  const Place* p = find_handle(handle);
  return p != nullptr ? p->object : nullptr;
}

uint32_t QelRefRegistryDetachObject(QelRefRegistryEntity* registry, uint32_t handle) {
  if (registry == nullptr) return QEL_REF_REGISTRY_E_ARGUMENT;
  Locked lock;
  Place* p = find_handle(handle);
  if (p == nullptr) return QEL_REF_REGISTRY_E_NOT_ATTACHED;
  p->handle = 0;
  p->object = nullptr;
  p->name[0] = '\0';
  return QEL_REF_REGISTRY_OK;
}

uint32_t QelRefRegistryFind(QelRefRegistryEntity* registry, const char* name, uint32_t* handle) {
  if (registry == nullptr || name == nullptr || handle == nullptr) return QEL_REF_REGISTRY_E_ARGUMENT;
  const size_t length = usable_length(name);
  if (length == 0) return QEL_REF_REGISTRY_E_ARGUMENT;
  Locked lock;
  const Place* p = find_name(name, length);
  if (p == nullptr) return QEL_REF_REGISTRY_E_NOT_ATTACHED;
  *handle = p->handle;
  return QEL_REF_REGISTRY_OK;
}

QelCycleProcEntity* QelRefRegistryToCycleProc(QelRefRegistryEntity* registry) {
  return reinterpret_cast<QelCycleProcEntity*>(registry);
}

}  // extern "C"
