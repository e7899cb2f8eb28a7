// The registry's data objects of the blocks: paths (AXO_MovePoint),
// time-acceleration tables (AXO_TA) and time-position tables (AXO_TP). All
// three keep the registry kind word 12 in their first word; a type tag in the
// second tells them apart, and every lookup tests both, so an entry array is
// never read through another entry type. Zeros follow up to the places where
// the readers of the other registry objects look for their kind words
// (offsets 16 and 88), so a data handle given to an axis or environment
// lookup reads zeros in bounds.
//
// An object and its entry array come from the host allocator. The array
// grows only through Append beyond the capacity; a size the allocator cannot
// give (or one whose byte count overflows) is 258, never an exception.
//
// No lock: the data functions and the blocks run in the host's threads; the
// in-use count is raised and lowered by the blocks' thread.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "host_os/qel_osal.h"
#include "motion_engine/axo_path_data.h"
#include "motion_engine/axo_result.h"
#include "motion_engine/axo_time_data.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo {

inline constexpr std::uint32_t kAxoDataKind = 12;

// ASCII "Path", "TAcc", "TPos" as numbers.
enum class AxoDataType : std::uint32_t {
  Path = 0x50617468u,
  TimeAcceleration = 0x54416363u,
  TimePosition = 0x54506F73u,
};

template <class E, AxoDataType Type>
struct AxoDataObject {
  using Entry = E;
  static constexpr AxoDataType kType = Type;
  std::uint32_t kind = kAxoDataKind;
  AxoDataType type = Type;
  std::uint32_t zero[22] = {};
  E* entries = nullptr;
  std::uint32_t size = 0;
  std::uint32_t capacity = 0;
  std::uint32_t useCount = 0;  // blocks that hold the object

  // Grows the array to hold n entries; false when it cannot (nothing
  // changes).
  bool Reserve(std::uint32_t n) {
    if (n <= capacity) return true;
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(E)) return false;
    void* grown = QelOsalMemRealloc(entries, sizeof(E) * n);
    if (grown == nullptr) return false;
    entries = static_cast<E*>(grown);
    capacity = n;
    return true;
  }
  // Appends a copy, doubling a full array; 258 when it cannot grow.
  AXO_Result Append(const E& e) {
    if (size == capacity) {
      if (capacity == std::numeric_limits<std::uint32_t>::max()) return AXO_E_NO_MEMORY;
      const std::uint32_t grown = capacity > std::numeric_limits<std::uint32_t>::max() / 2
                                      ? std::numeric_limits<std::uint32_t>::max()
                                      : (capacity == 0 ? 1 : capacity * 2);
      if (!Reserve(grown)) return AXO_E_NO_MEMORY;
    }
    entries[size++] = e;
    return AXO_OK;
  }
  const E* Last() const { return size != 0 ? &entries[size - 1] : nullptr; }
};

using AxoPathData = AxoDataObject<AXO_MovePoint, AxoDataType::Path>;
using AxoTimeAccelerationData = AxoDataObject<AXO_TA, AxoDataType::TimeAcceleration>;
using AxoTimePositionData = AxoDataObject<AXO_TP, AxoDataType::TimePosition>;

// A new object with capacity reserved (and the first `count` of `initial`
// copied when given): 257 null out, 1207 capacity 0, 258 no memory.
template <class Object, class E>
AXO_Result AxoDataCreate(Object** out, std::uint32_t capacity, const E* initial = nullptr,
                         std::uint32_t count = 0) {
  if (out == nullptr) return AXO_E_NULL_ARGUMENT;
  if (capacity == 0) return AXO_E_INVALID_VALUE;
  void* memory = QelOsalMemAlloc(sizeof(Object));
  if (memory == nullptr) return AXO_E_NO_MEMORY;
  Object* object = new (memory) Object;
  if (!object->Reserve(capacity)) {
    QelOsalMemFree(memory);
    return AXO_E_NO_MEMORY;
  }
  if (initial != nullptr && count != 0) {
    std::memcpy(object->entries, initial, sizeof(E) * (count < capacity ? count : capacity));
    object->size = count < capacity ? count : capacity;
  }
  *out = object;
  return AXO_OK;
}

// Frees the array and the object; null is ignored.
template <class Object>
void AxoDataRelease(Object* object) {
  if (object == nullptr) return;
  QelOsalMemFree(object->entries);
  QelOsalMemFree(object);
}

// The object of this type a handle names, or null (nothing, another kind or
// another data type).
template <class Object>
Object* AxoDataResolve(QelRefRegistryEntity* entity, std::uint32_t handle) {
  auto* object = static_cast<Object*>(QelRefRegistryAt(entity, handle));
  if (object == nullptr || object->kind != kAxoDataKind || object->type != Object::kType) return nullptr;
  return object;
}

// Attaches the object under the descriptor's name (cut at the field's end);
// on a refusal the object is freed and 259 returned.
template <class Object>
AXO_Result AxoDataAttach(QelRefRegistryEntity* entity, Object* object, const char (&name)[64],
                         std::uint32_t* handle) {
  char terminated[sizeof name + 1] = {};
  std::memcpy(terminated, name, strnlen(name, sizeof name));
  if (QelRefRegistryAttachObject(entity, object, terminated, handle) != QEL_REF_REGISTRY_OK) {
    AxoDataRelease(object);
    return AXO_E_NOT_IN_REGISTRY;
  }
  return AXO_OK;
}

// A time table under desc->name, or under the prefix and the counter's next
// number written into the caller's descriptor when the name is empty: 257 a
// null argument, then the codes of AxoDataCreate and AxoDataAttach.
template <class Object>
AXO_Result AxoDataCreateTable(QelRefRegistryEntity* entity, std::uint32_t* handle, AXO_DataRefCreateDesc* desc,
                              const char* prefix, std::atomic<std::uint32_t>& counter) {
  if (entity == nullptr || handle == nullptr || desc == nullptr) return AXO_E_NULL_ARGUMENT;
  Object* object = nullptr;
  const AXO_Result made = AxoDataCreate(&object, desc->capacity, static_cast<const typename Object::Entry*>(nullptr));
  if (made != AXO_OK) return made;
  if (desc->name[0] == '\0') {
    std::snprintf(desc->name, sizeof desc->name, "%s%u", prefix, counter.fetch_add(1, std::memory_order_relaxed));
  }
  return AxoDataAttach(entity, object, desc->name, handle);
}

// Detaches and frees the object a handle names: `notFound` when it names
// none, `inUse` while a block holds it. Detached first, so that no lookup
// finds it while it is freed.
template <class Object>
AXO_Result AxoDataDetach(QelRefRegistryEntity* entity, std::uint32_t handle, AXO_Result notFound, AXO_Result inUse) {
  Object* object = AxoDataResolve<Object>(entity, handle);
  if (object == nullptr) return notFound;
  if (object->useCount != 0) return inUse;
  const std::uint32_t detached = QelRefRegistryDetachObject(entity, handle);
  AxoDataRelease(object);
  return detached == QEL_REF_REGISTRY_OK ? AXO_OK : AXO_E_NOT_IN_REGISTRY;
}

// The in-use mark a block holds on an object; released by Drop and by the
// destructor, so a block released while it runs leaves no mark behind.
template <class Object>
class AxoDataHold {
 public:
  AxoDataHold() = default;
  ~AxoDataHold() { Drop(); }
  AxoDataHold(const AxoDataHold&) = delete;
  AxoDataHold& operator=(const AxoDataHold&) = delete;
  void Take(Object* object) {
    Drop();
    object_ = object;
    ++object_->useCount;
  }
  void Drop() {
    if (object_ != nullptr) --object_->useCount;
    object_ = nullptr;
  }
  Object* get() const { return object_; }

 private:
  Object* object_ = nullptr;
};

}  // namespace Qel::Axo
