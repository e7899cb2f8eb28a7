// Stand-in for the host's reference registry: a fixed table under one lock.
//
// A handle is (generation << 10) | place: each place counts its own
// generations from 1, so handles are non-zero and differ between places; a
// place whose generations run out is never used again, so no handle comes
// back.
#include "object_registry/qel_ref_registry.h"

#include <pthread.h>

#include <cstdlib>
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

// A table of places: the process's registry, or one made by
// QelRefRegistryCreate.
struct Table {
  Place* places;
  uint32_t capacity;
  uint32_t first;  // lowest place handed out: 1 in created registries (ids start at 1)
  uint32_t next;
  uint32_t count;  // objects attached
};

// A registry of its own: the entity pointer handed out is its address.
struct OwnRegistry {
  Table table;
  OwnRegistry* link;  // the next created registry
  Place places[1];    // capacity places follow
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Place g_places[QEL_REF_REGISTRY_CAPACITY];
Table g_process{g_places, QEL_REF_REGISTRY_CAPACITY, 0, 0, 0};
OwnRegistry* g_own = nullptr;
uint32_t g_fail_creates = 0;

// The table an entity names: its own when QelRefRegistryCreate made it, else
// the process's; under the lock.
Table& table_of(QelRefRegistryEntity* registry) {
  for (OwnRegistry* r = g_own; r != nullptr; r = r->link) {
    if (reinterpret_cast<QelRefRegistryEntity*>(r) == registry) return r->table;
  }
  return g_process;
}

// Length of a name that fits a place, or 0 (empty or too long).
size_t usable_length(const char* name) {
  const size_t n = strnlen(name, QEL_REF_REGISTRY_NAME_MAX + 1);
  return n <= QEL_REF_REGISTRY_NAME_MAX ? n : 0;
}

// The attached place with that name, or null; under the lock.
Place* find_name(Table& t, const char* name, size_t length) {
  for (uint32_t i = 0; i < t.capacity; ++i) {
    Place& p = t.places[i];
    if (p.handle != 0 && std::memcmp(p.name, name, length + 1) == 0) return &p;
  }
  return nullptr;
}

// The attached place of a handle, or null; under the lock.
Place* find_handle(Table& t, uint32_t handle) {
  const uint32_t index = handle & kPlaceMask;
  if (handle == 0 || index >= t.capacity) return nullptr;
  Place& p = t.places[index];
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
  Table& t = table_of(registry);
  if (find_name(t, name, length) != nullptr) return QEL_REF_REGISTRY_E_NAME_TAKEN;
  const uint32_t places = t.capacity - t.first;
  for (uint32_t i = 0; i < places; ++i) {
    const uint32_t index = t.first + (t.next - t.first + i) % places;
    Place& p = t.places[index];
    if (p.handle != 0 || p.generation == kLastGeneration) continue;
    ++p.generation;
    p.handle = (p.generation << kPlaceBits) | index;
    p.object = object;
    std::memcpy(p.name, name, length + 1);
    t.next = index + 1 < t.capacity ? index + 1 : t.first;
    ++t.count;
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
  Table& t = table_of(registry);
  const uint32_t index = handle & kPlaceMask;
  if (index < t.first || index >= t.capacity) return QEL_REF_REGISTRY_E_ARGUMENT;
  Place& p = t.places[index];
  if (p.handle != 0) return QEL_REF_REGISTRY_E_ID_TAKEN;
  if (find_name(t, name, length) != nullptr) return QEL_REF_REGISTRY_E_NAME_TAKEN;
  if (generation > p.generation) p.generation = generation;
  p.handle = handle;
  p.object = object;
  std::memcpy(p.name, name, length + 1);
  ++t.count;
  return QEL_REF_REGISTRY_OK;
}

void* QelRefRegistryAt(QelRefRegistryEntity* registry, uint32_t handle) {
  if (registry == nullptr) return nullptr;
  Locked lock;
  const Place* p = find_handle(table_of(registry), handle);
  return p != nullptr ? p->object : nullptr;
}

uint32_t QelRefRegistryDetachObject(QelRefRegistryEntity* registry, uint32_t handle) {
  if (registry == nullptr) return QEL_REF_REGISTRY_E_ARGUMENT;
  Locked lock;
  Table& t = table_of(registry);
  Place* p = find_handle(t, handle);
  if (p == nullptr) return QEL_REF_REGISTRY_E_NOT_ATTACHED;
  p->handle = 0;
  p->object = nullptr;
  p->name[0] = '\0';
  --t.count;
  return QEL_REF_REGISTRY_OK;
}

uint32_t QelRefRegistryFind(QelRefRegistryEntity* registry, const char* name, uint32_t* handle) {
  if (registry == nullptr || name == nullptr || handle == nullptr) return QEL_REF_REGISTRY_E_ARGUMENT;
  const size_t length = usable_length(name);
  if (length == 0) return QEL_REF_REGISTRY_E_ARGUMENT;
  Locked lock;
  const Place* p = find_name(table_of(registry), name, length);
  if (p == nullptr) return QEL_REF_REGISTRY_E_NOT_ATTACHED;
  *handle = p->handle;
  return QEL_REF_REGISTRY_OK;
}

QelCycleProcEntity* QelRefRegistryToCycleProc(QelRefRegistryEntity* registry) {
  return reinterpret_cast<QelCycleProcEntity*>(registry);
}

uint32_t QelRefRegistryCreate(uint32_t capacity, QelRefRegistryEntity** registry) {
  if (registry == nullptr || capacity < 2 || capacity > QEL_REF_REGISTRY_CAPACITY) {
    return QEL_REF_REGISTRY_E_ARGUMENT;
  }
  {
    Locked lock;
    if (g_fail_creates != 0) {
      --g_fail_creates;
      return QEL_REF_REGISTRY_E_NO_MEMORY;
    }
  }
  const size_t bytes = sizeof(OwnRegistry) + (capacity - 1) * sizeof(Place);
  auto* r = static_cast<OwnRegistry*>(std::calloc(1, bytes));
  if (r == nullptr) return QEL_REF_REGISTRY_E_NO_MEMORY;
  r->table = Table{r->places, capacity, 1, 1, 0};
  Locked lock;
  r->link = g_own;
  g_own = r;
  *registry = reinterpret_cast<QelRefRegistryEntity*>(r);
  return QEL_REF_REGISTRY_OK;
}

void QelRefRegistryRelease(QelRefRegistryEntity* registry) {
  if (registry == nullptr) return;
  OwnRegistry* found = nullptr;
  {
    Locked lock;
    for (OwnRegistry** r = &g_own; *r != nullptr; r = &(*r)->link) {
      if (reinterpret_cast<QelRefRegistryEntity*>(*r) == registry) {
        found = *r;
        *r = found->link;
        break;
      }
    }
  }
  std::free(found);
}

uint32_t QelRefRegistrySize(QelRefRegistryEntity* registry) {
  if (registry == nullptr) return 0;
  Locked lock;
  return table_of(registry).count;
}

uint32_t QelRefRegistryObjAt(QelRefRegistryEntity* registry, uint32_t id, void* record) {
  if (registry == nullptr || record == nullptr) return QEL_REF_REGISTRY_E_ARGUMENT;
  Locked lock;
  Table& t = table_of(registry);
  if (id >= t.capacity || t.places[id].handle == 0) return QEL_REF_REGISTRY_E_NOT_ATTACHED;
  const Place& p = t.places[id];
  auto* out = static_cast<uint8_t*>(record);
  std::memset(out, 0, QEL_REF_REGISTRY_OBJ_RECORD);
  std::memcpy(out, p.name, sizeof p.name);
  std::memcpy(out + 64, &p.handle, 4);
  // Objects of this system carry their size (their kind) in their first word.
  std::memcpy(out + 68, p.object, 4);
  return QEL_REF_REGISTRY_OK;
}

void QelRefRegistryTestFailNextCreates(uint32_t count) {
  Locked lock;
  g_fail_creates = count;
}

}  // extern "C"
