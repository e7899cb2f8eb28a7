// Paths: lists of path points (AXO_MovePoint) kept as named objects of the
// reference registry, built and read through the functions below and run on
// an axes group by the MovePath block (axo_fb_path.h).
//
// A path reserves its capacity when it is created; appending beyond it grows
// the array (AXO_PathRefPushBack only: the add blocks refuse a full path).
// While a MovePath block runs a path (its use count is not 0) the blocks
// refuse to change it and the release functions refuse to free it (368).
//
// Handles name paths only: a handle of any other registry object (an axis, a
// group, a time table, a cam table) is refused like one that names nothing.
// Every call runs in the caller's thread and takes no lock; a path must not
// be changed in one thread while a block reads it in another.
//
// AXO_PathDataRefCreate and AXO_PathRefCreate attach under the fixed names
// "path_data" and "path_ref". The registry refuses a name that is taken, so
// a second path made by the same function while the first is attached fails
// with 259; use the _Ex functions to name paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_move_point.h"
#include "motion_engine/axo_result.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

// The creation descriptor of the named data objects (paths and time tables):
// the number of entries to reserve, then the zero-terminated name. The name
// field holds the longest registry name (63 characters) with its terminator;
// a name without a terminator in the field is cut at the field's end.
#pragma pack(push, 4)
struct AXO_DataRefCreateDesc {
  std::uint32_t capacity;  // 0
  char name[64];           // 4
};
#pragma pack(pop)
static_assert(offsetof(AXO_DataRefCreateDesc, name) == 4 && sizeof(AXO_DataRefCreateDesc) == 68,
              "data creation descriptor");

extern "C" {

// Creates a path of desc->capacity reserved points and attaches it under
// desc->name. 257 a null handle pointer or descriptor; 1207 capacity 0; 258
// no memory (also for a capacity the array cannot hold); 259 the registry
// refused the name (null entity, name taken or empty). *handle is written on
// success only; a failure leaves nothing behind.
AXO_API AXO_Result AXO_PathDataRefCreate_Ex(QelRefRegistryEntity* entity, std::uint32_t* handle,
                                            const AXO_DataRefCreateDesc* desc);
AXO_API AXO_Result AXO_PathRefCreate_Ex(QelRefRegistryEntity* entity, std::uint32_t* handle,
                                        const AXO_DataRefCreateDesc* desc);
// As the _Ex functions under the names "path_data" and "path_ref".
AXO_API AXO_Result AXO_PathDataRefCreate(QelRefRegistryEntity* entity, std::uint32_t* handle,
                                         std::uint32_t capacity);
AXO_API AXO_Result AXO_PathRefCreate(QelRefRegistryEntity* entity, std::uint32_t* handle, std::uint32_t capacity);
// A path holding copies of the count points (capacity count) under
// desc->name (desc->capacity is not read). 257 a null handle pointer or
// descriptor, or null points with a count; 1207 count 0; 258; 259.
AXO_API AXO_Result AXO_PathRefCreateFromArray(QelRefRegistryEntity* entity, std::uint32_t* handle,
                                              const AXO_DataRefCreateDesc* desc, const AXO_MovePoint* points,
                                              std::uint32_t count);
// Detaches and frees the path. 259 the handle names no path; 368 a MovePath
// block runs it (nothing changes; release it after the block's `Execute`
// fell).
AXO_API AXO_Result AXO_PathDataRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle);
AXO_API AXO_Result AXO_PathRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle);
// Copies point `index`. 257 null out; 259 no path; 1207 index not below the
// size.
AXO_API AXO_Result AXO_PathRefAt(QelRefRegistryEntity* entity, std::uint32_t handle, AXO_MovePoint* point,
                                 std::uint32_t index);
// The number of points. 259 no path; 257 null out.
AXO_API AXO_Result AXO_PathRefSize(QelRefRegistryEntity* entity, std::uint32_t handle, std::uint32_t* size);
// Empties the path; its capacity stays reserved. 259 no path.
AXO_API AXO_Result AXO_PathRefClear(QelRefRegistryEntity* entity, std::uint32_t handle);
// Appends a copy, growing a full path. 257 null point; 259 no path; 258 the
// array cannot grow (the path is unchanged).
AXO_API AXO_Result AXO_PathRefPushBack(QelRefRegistryEntity* entity, std::uint32_t handle,
                                       const AXO_MovePoint* point);

}  // extern "C"
