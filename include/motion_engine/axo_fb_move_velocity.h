// The MoveVelocity block: a velocity move of an axis to `Velocity` (negated
// for `Direction` 1), held until a later command aborts it. Created against
// the motion environment, run once per cycle through `Run`.
//
// Outputs: `Busy` while queued, with `Active` while it runs, with
// `InVelocity` while the velocity is held; never `Done`. `CommandAborted`
// when a later command took the axis; `Error` with `ErrorID`: 1205, 1224,
// 1223 `Direction` above 2, 1207 `Direction` 2, 265 an axis state that
// refuses the move or an axis that left ContinuousMotion, 1122, 1113, 1189 or
// 1190 `Acceleration` or `Jerk` not above 0 in an update while the velocity
// is held, 267 a command state the block never expects, and the command
// engine's codes. A buffered successor starts once the velocity is reached.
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
struct AXO_FbMoveVelocity {
  std::uint32_t Axis;             // 0
  std::uint8_t Execute;           // 4
  std::uint8_t ContinuousUpdate;  // 5
  std::uint8_t reserved0[2];
  double Velocity;                // 8
  double Acceleration;            // 16
  double Jerk;                    // 24
  std::uint32_t Direction;        // 32: 0 positive, 1 negative
  AXO_BufferMode BufferMode;      // 36
  std::uint8_t InVelocity;        // 40
  std::uint8_t Busy;              // 41
  std::uint8_t Active;            // 42
  std::uint8_t CommandAborted;    // 43
  std::uint8_t Error;             // 44
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;                     // 48
  void (*Run)(AXO_FbMoveVelocity* self);  // 52
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbMoveVelocity, ContinuousUpdate) == 5 && offsetof(AXO_FbMoveVelocity, Velocity) == 8 &&
                  offsetof(AXO_FbMoveVelocity, Acceleration) == 16 && offsetof(AXO_FbMoveVelocity, Jerk) == 24 &&
                  offsetof(AXO_FbMoveVelocity, Direction) == 32 && offsetof(AXO_FbMoveVelocity, BufferMode) == 36 &&
                  offsetof(AXO_FbMoveVelocity, InVelocity) == 40 && offsetof(AXO_FbMoveVelocity, Busy) == 41 &&
                  offsetof(AXO_FbMoveVelocity, Active) == 42 && offsetof(AXO_FbMoveVelocity, CommandAborted) == 43 &&
                  offsetof(AXO_FbMoveVelocity, Error) == 44 && offsetof(AXO_FbMoveVelocity, ErrorID) == 48 &&
                  offsetof(AXO_FbMoveVelocity, Run) == 52,
              "MoveVelocity record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbMoveVelocity) == 56, "MoveVelocity record on the target");
#endif

extern "C" {

// As AXO_FbMoveAbsoluteCreate and AXO_FbMoveAbsoluteRelease.
AXO_API AXO_Result AXO_FbMoveVelocityCreate(QelRefRegistryEntity* entity, AXO_FbMoveVelocity** record);
AXO_API void AXO_FbMoveVelocityRelease(AXO_FbMoveVelocity* record);

}  // extern "C"
