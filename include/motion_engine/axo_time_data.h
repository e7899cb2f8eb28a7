// Time tables: time-acceleration tables (AXO_TA entries) followed by the
// AccelerationProfile block and time-position tables (AXO_TP entries)
// followed by the PositionProfile block (axo_fb_profile.h), kept as named
// objects of the reference registry and built through the functions below.
//
// Table times are seconds from the profile's start: the first entry is at
// time 0 and later ones strictly increase. A time-acceleration table starts
// with acceleration 0; in a time-position table two neighbouring entries at
// the same position (a dwell) both have velocity 0.
//
// While a profile block holds a table (its in-use count is not 0) the table
// cannot be cleared, extended or released (1080 time-acceleration, 1094
// time-position); it can be read.
//
// Handles name one kind of table only: a handle of the other kind, a path or
// any other registry object is refused like one that names nothing.
// Every call runs in the caller's thread without a lock; a table must not be
// changed in one thread while a block reads it in another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_path_data.h"
#include "motion_engine/axo_result.h"

#pragma pack(push, 4)
struct AXO_TA {
  double time;          // 0: seconds from the profile's start
  double acceleration;  // 8
};
struct AXO_TP {
  double time;      // 0
  double position;  // 8
  double velocity;  // 16
};
#pragma pack(pop)
static_assert(sizeof(AXO_TA) == 16 && offsetof(AXO_TA, acceleration) == 8, "time-acceleration entry");
static_assert(sizeof(AXO_TP) == 24 && offsetof(AXO_TP, position) == 8 && offsetof(AXO_TP, velocity) == 16,
              "time-position entry");

extern "C" {

// Creates a table of desc->capacity reserved entries and attaches it under
// desc->name. An empty name is replaced, in the caller's descriptor, by
// "__qel_genegated_time_acceleration_data_<n>" (at most 50 characters) or
// "__qel_genegated_time_position_data_<n>" (at most 46), n counting the
// generated names of each kind from 0. 257 a null argument; 1207 capacity 0;
// 258 no memory (also for a capacity the array cannot hold); 259 the registry
// refused the name. *handle is written on success only.
AXO_API AXO_Result AXO_TimeAccelerationDataRefCreate(QelRefRegistryEntity* entity, std::uint32_t* handle,
                                                     AXO_DataRefCreateDesc* desc);
// Detaches and frees the table. 257 null entity; 259 the handle names no
// time-acceleration table; 1080 a profile block holds it (nothing changes).
AXO_API AXO_Result AXO_TimeAccelerationDataRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle);
// Copies entry `index`. 257 null out; 259 no table; 1207 index not below the
// count.
AXO_API AXO_Result AXO_TimeAccelerationRefAt(QelRefRegistryEntity* entity, std::uint32_t handle, AXO_TA* entry,
                                             std::uint32_t index);
// 259 no table; 257 null out.
AXO_API AXO_Result AXO_TimeAccelerationRefSize(QelRefRegistryEntity* entity, std::uint32_t handle,
                                               std::uint32_t* count);
// Empties the table, capacity kept. 259; 1080 in use.
AXO_API AXO_Result AXO_TimeAccelerationRefClear(QelRefRegistryEntity* entity, std::uint32_t handle);
// Appends, growing a full table. 257 null entry; 259; 1080 in use; the first
// entry must be (0, 0): 1076 an acceleration not 0, then 1090 a time not 0;
// a later time not above the last one 1090; 258 no memory (table unchanged).
AXO_API AXO_Result AXO_TimeAccelerationRefPushBack(QelRefRegistryEntity* entity, std::uint32_t handle,
                                                   const AXO_TA* entry);

// As the time-acceleration functions, with 1094 for a table in use.
AXO_API AXO_Result AXO_TimePositionDataRefCreate(QelRefRegistryEntity* entity, std::uint32_t* handle,
                                                 AXO_DataRefCreateDesc* desc);
AXO_API AXO_Result AXO_TimePositionDataRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle);
// 257 null out or entity; 259 no table; 1207 index not below the count.
AXO_API AXO_Result AXO_TimePositionRefAt(QelRefRegistryEntity* entity, std::uint32_t handle, AXO_TP* entry,
                                         std::uint32_t index);
// 257 null entity or out, and also a handle that names no time-position
// table.
AXO_API AXO_Result AXO_TimePositionRefSize(QelRefRegistryEntity* entity, std::uint32_t handle,
                                           std::uint32_t* count);
// 257 as for the size; 1094 in use.
AXO_API AXO_Result AXO_TimePositionRefClear(QelRefRegistryEntity* entity, std::uint32_t handle);
// Appends. 257 null entity or entry; 259 no table; 1094 in use; the first
// time must be 0 (1090); at the last entry's position both velocities must
// be 0 (1091); the time must be above the last (1090); 258 no memory.
AXO_API AXO_Result AXO_TimePositionRefPushBack(QelRefRegistryEntity* entity, std::uint32_t handle,
                                               const AXO_TP* entry);

}  // extern "C"
