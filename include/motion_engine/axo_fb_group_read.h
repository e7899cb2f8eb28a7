// The group read blocks: level-triggered (`Enable`), they find the group
// anew in every Run and read it: the axes' actual positions, velocities or
// accelerations, per axis (`CoordSystem` 0) or through the group's kinematic
// transform (1); the group's status; the axis in a slot; the group's error
// code. `Busy` stays 0. When `Enable` falls `Valid`, `Error` and `ErrorID`
// are cleared (ReadStatus also its flags, ReadError `GroupErrorID`); arrays,
// path values and `Axis` keep their last contents, and so does a failed Run.
//
// The value blocks own their arrays (`Position`, `Velocity`,
// `Acceleration`): one 64-bit float per group slot (8), zero at Create.
// Per axis, a slot without an axis reads 0 (the position block leaves it as
// it is); through the transform the first three slots are x, y, z and the
// others 0. The path value is the length of the whole array.
//
// Results in `ErrorID`: 1206 `AxesGroup` names no group; 1142 a member axis
// was released (not ReadError); 257 `CoordSystem` 1 on a group without a
// transform; 326 the transform did not deliver the value read; 309
// `CoordSystem` 2 (ReadConfiguration: 1 or 2); 1230 `CoordSystem` above 2;
// 1208 `IdentInGroup` outside the group or an empty slot.
//
// ReadStatus: one state flag; `ConstantVelocity` while no member's set
// acceleration exceeds 1e-8; else `Accelerating` when the members' summed
// set velocity x acceleration is above 0 or the group starts from rest,
// `Decelerating` when it is below 0. `InPosition` is the group buffer's
// finished flag. ReadError: `GroupErrorID` only in ErrorStop.
//
// Threads and faults: see motion_engine/axo_fb.h. The records are an
// external binary interface; their layouts are fixed (pointers are 4 bytes
// on the target).
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
struct AXO_FbGroupReadActualPosition {
  std::uint32_t AxesGroup;    // 0
  std::uint8_t Enable;        // 4
  std::uint32_t CoordSystem;  // 8
  std::uint8_t Valid;         // 12
  std::uint8_t Busy;          // 13
  std::uint8_t Error;         // 14
  AXO_Result ErrorID;         // 16
  double* Position;           // 20
  void (*Run)(AXO_FbGroupReadActualPosition* self);  // 24
};

// The velocity and acceleration blocks.
#define AXO_FB_GROUP_READ_PATH_RECORD_(Name, Value, PathValue) \
  struct Name {                                                \
    std::uint32_t AxesGroup;   /* 0 */                         \
    std::uint8_t Enable;       /* 4 */                         \
    std::uint32_t CoordSystem; /* 8 */                         \
    std::uint8_t Valid;        /* 12 */                        \
    std::uint8_t Busy;         /* 13 */                        \
    std::uint8_t Error;        /* 14 */                        \
    AXO_Result ErrorID;        /* 16 */                        \
    double* Value;             /* 20 */                        \
    double PathValue;          /* 24 on the target */          \
    void (*Run)(Name* self);   /* 32 on the target */          \
  };
AXO_FB_GROUP_READ_PATH_RECORD_(AXO_FbGroupReadActualVelocity, Velocity, PathVelocity)
AXO_FB_GROUP_READ_PATH_RECORD_(AXO_FbGroupReadActualAcceleration, Acceleration, PathAcceleration)
#undef AXO_FB_GROUP_READ_PATH_RECORD_

struct AXO_FbGroupReadStatus {
  std::uint32_t AxesGroup;        // 0
  std::uint8_t Enable;            // 4
  std::uint8_t Valid;             // 5
  std::uint8_t Busy;              // 6
  std::uint8_t GroupMoving;       // 7
  std::uint8_t GroupHoming;       // 8
  std::uint8_t GroupErrorStop;    // 9
  std::uint8_t GroupStandby;      // 10
  std::uint8_t GroupStopping;     // 11
  std::uint8_t GroupDisabled;     // 12
  std::uint8_t ConstantVelocity;  // 13
  std::uint8_t Accelerating;      // 14
  std::uint8_t Decelerating;      // 15
  std::uint8_t InPosition;        // 16
  std::uint8_t Error;             // 17
  AXO_Result ErrorID;             // 20
  void (*Run)(AXO_FbGroupReadStatus* self);  // 24
};

struct AXO_FbGroupReadConfiguration {
  std::uint32_t AxesGroup;     // 0
  std::uint8_t Enable;         // 4
  std::uint32_t IdentInGroup;  // 8
  std::uint32_t CoordSystem;   // 12
  std::uint32_t Axis;          // 16, out: the slot axis's handle
  std::uint8_t Valid;          // 20
  std::uint8_t Busy;           // 21
  std::uint8_t Error;          // 22
  AXO_Result ErrorID;          // 24
  void (*Run)(AXO_FbGroupReadConfiguration* self);  // 28
};

struct AXO_FbGroupReadError {
  std::uint32_t AxesGroup;     // 0
  std::uint8_t Enable;         // 4
  std::uint8_t Valid;          // 5
  std::uint8_t Busy;           // 6
  std::uint8_t Error;          // 7
  AXO_Result ErrorID;          // 8
  std::uint32_t GroupErrorID;  // 12
  void (*Run)(AXO_FbGroupReadError* self);  // 16
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbGroupReadActualPosition, CoordSystem) == 8 &&
                  offsetof(AXO_FbGroupReadActualPosition, ErrorID) == 16 &&
                  offsetof(AXO_FbGroupReadActualPosition, Position) == 20 &&
                  offsetof(AXO_FbGroupReadActualVelocity, Velocity) == 20 &&
                  offsetof(AXO_FbGroupReadActualAcceleration, Acceleration) == 20,
              "group value records");
static_assert(offsetof(AXO_FbGroupReadStatus, GroupMoving) == 7 && offsetof(AXO_FbGroupReadStatus, InPosition) == 16 &&
                  offsetof(AXO_FbGroupReadStatus, Error) == 17 && offsetof(AXO_FbGroupReadStatus, ErrorID) == 20 &&
                  offsetof(AXO_FbGroupReadStatus, Run) == 24,
              "GroupReadStatus record");
static_assert(offsetof(AXO_FbGroupReadConfiguration, Axis) == 16 &&
                  offsetof(AXO_FbGroupReadConfiguration, ErrorID) == 24 &&
                  offsetof(AXO_FbGroupReadConfiguration, Run) == 28 && offsetof(AXO_FbGroupReadError, ErrorID) == 8 &&
                  offsetof(AXO_FbGroupReadError, GroupErrorID) == 12 && offsetof(AXO_FbGroupReadError, Run) == 16,
              "GroupReadConfiguration and GroupReadError records");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbGroupReadActualPosition) == 28 && offsetof(AXO_FbGroupReadActualPosition, Run) == 24 &&
                  sizeof(AXO_FbGroupReadActualVelocity) == 36 &&
                  offsetof(AXO_FbGroupReadActualVelocity, PathVelocity) == 24 &&
                  offsetof(AXO_FbGroupReadActualVelocity, Run) == 32 && sizeof(AXO_FbGroupReadActualAcceleration) == 36 &&
                  offsetof(AXO_FbGroupReadActualAcceleration, PathAcceleration) == 24 &&
                  sizeof(AXO_FbGroupReadStatus) == 28 && sizeof(AXO_FbGroupReadConfiguration) == 32 &&
                  sizeof(AXO_FbGroupReadError) == 20,
              "group read records on the target");
#endif

extern "C" {

// Create: 0 and *record the block's record; 257 a null entity or record
// pointer, 258 no memory; the value blocks also 259 when the entity is no
// motion environment. Release frees the block and its arrays; null does
// nothing.
AXO_API AXO_Result AXO_FbGroupReadActualPositionCreate(QelRefRegistryEntity* entity,
                                                      AXO_FbGroupReadActualPosition** record);
AXO_API void AXO_FbGroupReadActualPositionRelease(AXO_FbGroupReadActualPosition* record);
AXO_API AXO_Result AXO_FbGroupReadActualVelocityCreate(QelRefRegistryEntity* entity,
                                                      AXO_FbGroupReadActualVelocity** record);
AXO_API void AXO_FbGroupReadActualVelocityRelease(AXO_FbGroupReadActualVelocity* record);
AXO_API AXO_Result AXO_FbGroupReadActualAccelerationCreate(QelRefRegistryEntity* entity,
                                                          AXO_FbGroupReadActualAcceleration** record);
AXO_API void AXO_FbGroupReadActualAccelerationRelease(AXO_FbGroupReadActualAcceleration* record);
AXO_API AXO_Result AXO_FbGroupReadStatusCreate(QelRefRegistryEntity* entity, AXO_FbGroupReadStatus** record);
AXO_API void AXO_FbGroupReadStatusRelease(AXO_FbGroupReadStatus* record);
AXO_API AXO_Result AXO_FbGroupReadConfigurationCreate(QelRefRegistryEntity* entity,
                                                     AXO_FbGroupReadConfiguration** record);
AXO_API void AXO_FbGroupReadConfigurationRelease(AXO_FbGroupReadConfiguration* record);
AXO_API AXO_Result AXO_FbGroupReadErrorCreate(QelRefRegistryEntity* entity, AXO_FbGroupReadError** record);
AXO_API void AXO_FbGroupReadErrorRelease(AXO_FbGroupReadError* record);

}  // extern "C"
