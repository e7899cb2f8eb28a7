// The MoveAbsolute block: one position move of an axis to `Position`, queued
// with the record's buffer mode. Created against the motion environment, run
// once per cycle through the record's `Run` field, released by the host.
//
// Outputs: `Busy` while queued, with `Active` while the move runs (with
// `BufferMode` 0 or 1 until the axis is in its in-position window too), then
// `Done`; `CommandAborted` when a later command took the axis; `Error` with
// `ErrorID`: 1205 `Axis` names no axis, 1224 `BufferMode` above 5, 1223
// `Direction` above 2, 1280 `Position` outside the range of a modulo axis (at
// the start or in an update), 265 an axis state that refuses the move or an
// axis that left DiscreteMotion, 1122 or 1113 `Axis` or `BufferMode` changed
// by a new edge while busy, and the command engine's codes.
//
// A new edge while busy, or every Run while `ContinuousUpdate` is set (and
// was set at the start), sends changed inputs (1e-8 tolerance; `Deceleration`
// alone is not compared). On a modulo axis standing at the target (both
// wrapped into the range) the move ends in its first cycle, whatever
// `Direction` says.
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
struct AXO_FbMoveAbsolute {
  std::uint32_t Axis;              // 0: registry handle of the axis
  std::uint8_t Execute;            // 4: a rising edge starts
  std::uint8_t ContinuousUpdate;   // 5
  std::uint8_t reserved0[2];
  double Position;                 // 8
  double Velocity;                 // 16
  double Acceleration;             // 24
  double Jerk;                     // 32
  std::uint32_t Direction;         // 40: 0 positive, 1 negative, 2 shortest way
  AXO_BufferMode BufferMode;       // 44: 0 to 5
  double Deceleration;             // 48
  std::uint8_t Done;               // 56
  std::uint8_t Busy;               // 57
  std::uint8_t Active;             // 58
  std::uint8_t CommandAborted;     // 59
  std::uint8_t Error;              // 60
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;                     // 64
  void (*Run)(AXO_FbMoveAbsolute* self);  // 68
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbMoveAbsolute, Execute) == 4 && offsetof(AXO_FbMoveAbsolute, ContinuousUpdate) == 5 &&
                  offsetof(AXO_FbMoveAbsolute, Position) == 8 && offsetof(AXO_FbMoveAbsolute, Velocity) == 16 &&
                  offsetof(AXO_FbMoveAbsolute, Acceleration) == 24 && offsetof(AXO_FbMoveAbsolute, Jerk) == 32 &&
                  offsetof(AXO_FbMoveAbsolute, Direction) == 40 && offsetof(AXO_FbMoveAbsolute, BufferMode) == 44 &&
                  offsetof(AXO_FbMoveAbsolute, Deceleration) == 48 && offsetof(AXO_FbMoveAbsolute, Done) == 56 &&
                  offsetof(AXO_FbMoveAbsolute, Busy) == 57 && offsetof(AXO_FbMoveAbsolute, Active) == 58 &&
                  offsetof(AXO_FbMoveAbsolute, CommandAborted) == 59 && offsetof(AXO_FbMoveAbsolute, Error) == 60 &&
                  offsetof(AXO_FbMoveAbsolute, ErrorID) == 64 && offsetof(AXO_FbMoveAbsolute, Run) == 68,
              "MoveAbsolute record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbMoveAbsolute) == 72, "MoveAbsolute record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory, 259 an entity that is no motion environment. A failure writes
// nothing and leaves nothing allocated.
AXO_API AXO_Result AXO_FbMoveAbsoluteCreate(QelRefRegistryEntity* entity, AXO_FbMoveAbsolute** record);
// Withdraws the block's command and frees the block. Null does nothing.
AXO_API void AXO_FbMoveAbsoluteRelease(AXO_FbMoveAbsolute* record);

}  // extern "C"
