// Paths: the registry objects of AXO_MovePoint lists and their exported
// functions.
#include "fb/mc_data_table.h"

using Qel::Axo::AxoDataAttach;
using Qel::Axo::AxoDataCreate;
using Qel::Axo::AxoDataResolve;
using Qel::Axo::AxoPathData;

namespace {

// Paths live in the registry and callers hold only numeric handles, which are resolved again on
// each call. All the create functions end in CreatePath, which builds the path and then attaches
// it under the descriptor's name to obtain the handle. The PathDataRef and PathRef functions work
// on the same type of object, so a handle created by one family can be released by the other.
AXO_Result CreatePath(QelRefRegistryEntity* entity, std::uint32_t* handle, const AXO_DataRefCreateDesc* desc,
                      std::uint32_t capacity, const AXO_MovePoint* points) {
  if (handle == nullptr || desc == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoPathData* path = nullptr;
  // Capacity is both the room and the number of points to copy. With null points the path starts
  // empty; a capacity of 0 is refused with AXO_E_INVALID_VALUE before anything is attached.
  const AXO_Result made = AxoDataCreate(&path, capacity, points, capacity);
  if (made != AXO_OK) return made;
  return AxoDataAttach(entity, path, desc->name, handle);
}

// The name is fixed by the caller, so a second create under the same name fails while the first
// path is still attached.
AXO_Result CreateNamed(QelRefRegistryEntity* entity, std::uint32_t* handle, std::uint32_t capacity,
                       const char* name) {
  AXO_DataRefCreateDesc desc{capacity, {}};
  std::strcpy(desc.name, name);
  return CreatePath(entity, handle, &desc, capacity, nullptr);
}

AXO_Result ReleasePath(QelRefRegistryEntity* entity, std::uint32_t handle) {
  // A handle of another registry type gets the first code, the same as an unknown handle; a path
  // held by a running MovePath gets the second and stays attached.
  return Qel::Axo::AxoDataDetach<AxoPathData>(entity, handle, AXO_E_NOT_IN_REGISTRY, AXO_E_PATH_IN_USE);
}

}  // namespace

extern "C" {

AXO_Result AXO_PathDataRefCreate_Ex(QelRefRegistryEntity* entity, std::uint32_t* handle,
                                    const AXO_DataRefCreateDesc* desc) {
  // The 0 only avoids reading through a null descriptor; CreatePath refuses that descriptor before
  // it looks at the capacity.
  return CreatePath(entity, handle, desc, desc != nullptr ? desc->capacity : 0, nullptr);
}

AXO_Result AXO_PathRefCreate_Ex(QelRefRegistryEntity* entity, std::uint32_t* handle,
                                const AXO_DataRefCreateDesc* desc) {
  return AXO_PathDataRefCreate_Ex(entity, handle, desc);
}

AXO_Result AXO_PathDataRefCreate(QelRefRegistryEntity* entity, std::uint32_t* handle, std::uint32_t capacity) {
  return CreateNamed(entity, handle, capacity, "path_data");
}

AXO_Result AXO_PathRefCreate(QelRefRegistryEntity* entity, std::uint32_t* handle, std::uint32_t capacity) {
  return CreateNamed(entity, handle, capacity, "path_ref");
}

AXO_Result AXO_PathRefCreateFromArray(QelRefRegistryEntity* entity, std::uint32_t* handle,
                                      const AXO_DataRefCreateDesc* desc, const AXO_MovePoint* points,
                                      std::uint32_t count) {
  // The count sets the capacity and desc->capacity is ignored: three points with a descriptor
  // capacity of 0 make a path of three. A null array with count 0 passes this check but is then
  // refused for its zero capacity.
  if (points == nullptr && count != 0) return AXO_E_NULL_ARGUMENT;
  return CreatePath(entity, handle, desc, count, points);
}

AXO_Result AXO_PathDataRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle) {
  return ReleasePath(entity, handle);
}

AXO_Result AXO_PathRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle) {
  return ReleasePath(entity, handle);
}

AXO_Result AXO_PathRefAt(QelRefRegistryEntity* entity, std::uint32_t handle, AXO_MovePoint* point,
                         std::uint32_t index) {
  if (point == nullptr) return AXO_E_NULL_ARGUMENT;
  const AxoPathData* path = AxoDataResolve<AxoPathData>(entity, handle);
  if (path == nullptr) return AXO_E_NOT_IN_REGISTRY;
  // With five points the indexes 0 to 4 are valid; an empty path refuses every index.
  if (index >= path->size) return AXO_E_INVALID_VALUE;
  *point = path->entries[index];
  return AXO_OK;
}

AXO_Result AXO_PathRefSize(QelRefRegistryEntity* entity, std::uint32_t handle, std::uint32_t* size) {
  const AxoPathData* path = AxoDataResolve<AxoPathData>(entity, handle);
  if (path == nullptr) return AXO_E_NOT_IN_REGISTRY;
  // The handle is checked first here, so a bad handle together with a null size reports the
  // handle, unlike in AXO_PathRefAt.
  if (size == nullptr) return AXO_E_NULL_ARGUMENT;
  *size = path->size;
  return AXO_OK;
}

AXO_Result AXO_PathRefClear(QelRefRegistryEntity* entity, std::uint32_t handle) {
  AxoPathData* path = AxoDataResolve<AxoPathData>(entity, handle);
  if (path == nullptr) return AXO_E_NOT_IN_REGISTRY;
  // Only the count is reset. The entries keep their grown room, so refilling up to it needs no
  // allocation.
  path->size = 0;
  return AXO_OK;
}

AXO_Result AXO_PathRefPushBack(QelRefRegistryEntity* entity, std::uint32_t handle, const AXO_MovePoint* point) {
  if (point == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoPathData* path = AxoDataResolve<AxoPathData>(entity, handle);
  if (path == nullptr) return AXO_E_NOT_IN_REGISTRY;
  // Append grows the path when it is full, so one created for 2 points can take 5. If that
  // allocation fails, the points already there stay as they were.
  return path->Append(*point);
}

}  // extern "C"
