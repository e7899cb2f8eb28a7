// The MoveRelative block: one position move of an axis by `Distance` from
// where the command starts, queued with the record's buffer mode. As
// MoveAbsolute (motion_engine/axo_fb_move_absolute.h) without `Direction`,
// without the modulo-range check and without the modulo short cut.
//
// Threads and faults: see motion_engine/axo_fb.h. The record is an external
// binary interface; its layout is fixed.
//
// Its axis released under it: `Error` 1205, `Busy` 0 at the next Run, 1205
// to every later edge. A command lost while it moves the axis: ErrorStop 269
// after braking. Both in motion_engine/axo_axis.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
struct AXO_FbMoveRelative {
  std::uint32_t Axis;             // 0
  std::uint8_t Execute;           // 4
  std::uint8_t ContinuousUpdate;  // 5
  std::uint8_t reserved0[2];
  double Distance;                // 8
  double Velocity;                // 16
  double Acceleration;            // 24
  double Jerk;                    // 32
  AXO_BufferMode BufferMode;      // 40
  double Deceleration;            // 44
  std::uint8_t Done;              // 52
  std::uint8_t Busy;              // 53
  std::uint8_t Active;            // 54
  std::uint8_t CommandAborted;    // 55
  std::uint8_t Error;             // 56
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;                     // 60
  void (*Run)(AXO_FbMoveRelative* self);  // 64
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbMoveRelative, ContinuousUpdate) == 5 && offsetof(AXO_FbMoveRelative, Distance) == 8 &&
                  offsetof(AXO_FbMoveRelative, Velocity) == 16 && offsetof(AXO_FbMoveRelative, Acceleration) == 24 &&
                  offsetof(AXO_FbMoveRelative, Jerk) == 32 && offsetof(AXO_FbMoveRelative, BufferMode) == 40 &&
                  offsetof(AXO_FbMoveRelative, Deceleration) == 44 && offsetof(AXO_FbMoveRelative, Done) == 52 &&
                  offsetof(AXO_FbMoveRelative, Busy) == 53 && offsetof(AXO_FbMoveRelative, Active) == 54 &&
                  offsetof(AXO_FbMoveRelative, CommandAborted) == 55 && offsetof(AXO_FbMoveRelative, Error) == 56 &&
                  offsetof(AXO_FbMoveRelative, ErrorID) == 60 && offsetof(AXO_FbMoveRelative, Run) == 64,
              "MoveRelative record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbMoveRelative) == 68, "MoveRelative record on the target");
#endif

extern "C" {

// As AXO_FbMoveAbsoluteCreate and AXO_FbMoveAbsoluteRelease.
AXO_API AXO_Result AXO_FbMoveRelativeCreate(QelRefRegistryEntity* entity, AXO_FbMoveRelative** record);
AXO_API void AXO_FbMoveRelativeRelease(AXO_FbMoveRelative* record);

}  // extern "C"
