// The continuous moves: MoveContinuousAbsolute (to `Position`) and
// MoveContinuousRelative (by `Distance`) arrive with `EndVelocity` and hold
// it until a later command aborts them. Created against the motion
// environment, run once per cycle through `Run`.
//
// Outputs: `Busy` while queued, with `Active` while the move runs, with
// `InEndVelocity` once the end velocity is held (with `EndVelocity` 0 and
// `BufferMode` 0 or 1 only after the in-position window); never `Done`.
// `CommandAborted` when a later command took the axis; `Error` with
// `ErrorID`: 1205, 1224, 1223 `Direction` above 2 (absolute), 1280 a
// `Position` outside the modulo range (absolute), 265 an axis state that
// refuses the move or an axis that left ContinuousMotion, 1122, 1113, 1188,
// 1189 or 1190 `Velocity`, `Acceleration` or `Jerk` not above 0 in an update
// while the end velocity is held or awaited, 267 a command state the block
// never expects, and the command engine's codes.
//
// Threads and faults: see motion_engine/axo_fb.h. The records are an
// external binary interface; their layout is fixed.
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
struct AXO_FbMoveContinuousAbsolute {
  std::uint32_t Axis;             // 0
  std::uint8_t Execute;           // 4
  std::uint8_t ContinuousUpdate;  // 5
  std::uint8_t reserved0[2];
  double Position;                // 8
  double EndVelocity;             // 16
  double Velocity;                // 24
  double Acceleration;            // 32
  double Jerk;                    // 40
  std::uint32_t Direction;        // 48: 0 positive, 1 negative, 2 shortest way
  AXO_BufferMode BufferMode;      // 52
  std::uint8_t InEndVelocity;     // 56
  std::uint8_t Busy;              // 57
  std::uint8_t Active;            // 58
  std::uint8_t CommandAborted;    // 59
  std::uint8_t Error;             // 60
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;                               // 64
  void (*Run)(AXO_FbMoveContinuousAbsolute* self);  // 68
};

struct AXO_FbMoveContinuousRelative {
  std::uint32_t Axis;             // 0
  std::uint8_t Execute;           // 4
  std::uint8_t ContinuousUpdate;  // 5
  std::uint8_t reserved0[2];
  double Distance;                // 8
  double EndVelocity;             // 16
  double Velocity;                // 24
  double Acceleration;            // 32
  double Jerk;                    // 40
  AXO_BufferMode BufferMode;      // 48
  std::uint8_t InEndVelocity;     // 52
  std::uint8_t Busy;              // 53
  std::uint8_t Active;            // 54
  std::uint8_t CommandAborted;    // 55
  std::uint8_t Error;             // 56
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;                               // 60
  void (*Run)(AXO_FbMoveContinuousRelative* self);  // 64
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbMoveContinuousAbsolute, ContinuousUpdate) == 5 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, Position) == 8 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, EndVelocity) == 16 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, Velocity) == 24 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, Acceleration) == 32 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, Jerk) == 40 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, Direction) == 48 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, BufferMode) == 52 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, InEndVelocity) == 56 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, Busy) == 57 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, Active) == 58 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, CommandAborted) == 59 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, Error) == 60 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, ErrorID) == 64 &&
                  offsetof(AXO_FbMoveContinuousAbsolute, Run) == 68,
              "MoveContinuousAbsolute record");
static_assert(offsetof(AXO_FbMoveContinuousRelative, ContinuousUpdate) == 5 &&
                  offsetof(AXO_FbMoveContinuousRelative, Distance) == 8 &&
                  offsetof(AXO_FbMoveContinuousRelative, EndVelocity) == 16 &&
                  offsetof(AXO_FbMoveContinuousRelative, Velocity) == 24 &&
                  offsetof(AXO_FbMoveContinuousRelative, Acceleration) == 32 &&
                  offsetof(AXO_FbMoveContinuousRelative, Jerk) == 40 &&
                  offsetof(AXO_FbMoveContinuousRelative, BufferMode) == 48 &&
                  offsetof(AXO_FbMoveContinuousRelative, InEndVelocity) == 52 &&
                  offsetof(AXO_FbMoveContinuousRelative, Busy) == 53 &&
                  offsetof(AXO_FbMoveContinuousRelative, Active) == 54 &&
                  offsetof(AXO_FbMoveContinuousRelative, CommandAborted) == 55 &&
                  offsetof(AXO_FbMoveContinuousRelative, Error) == 56 &&
                  offsetof(AXO_FbMoveContinuousRelative, ErrorID) == 60 &&
                  offsetof(AXO_FbMoveContinuousRelative, Run) == 64,
              "MoveContinuousRelative record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbMoveContinuousAbsolute) == 72, "MoveContinuousAbsolute record on the target");
static_assert(sizeof(AXO_FbMoveContinuousRelative) == 68, "MoveContinuousRelative record on the target");
#endif

extern "C" {

// As AXO_FbMoveAbsoluteCreate and AXO_FbMoveAbsoluteRelease.
AXO_API AXO_Result AXO_FbMoveContinuousAbsoluteCreate(QelRefRegistryEntity* entity,
                                                      AXO_FbMoveContinuousAbsolute** record);
AXO_API void AXO_FbMoveContinuousAbsoluteRelease(AXO_FbMoveContinuousAbsolute* record);
AXO_API AXO_Result AXO_FbMoveContinuousRelativeCreate(QelRefRegistryEntity* entity,
                                                      AXO_FbMoveContinuousRelative** record);
AXO_API void AXO_FbMoveContinuousRelativeRelease(AXO_FbMoveContinuousRelative* record);

}  // extern "C"
