// The Halt block: brings an axis to velocity 0 as an ordinary command that a
// later command may abort. Created against the motion environment, run once
// per cycle through the record's `Run` field, released by the host.
//
// Outputs: `Busy` and `Active` while the axis brakes (with `BufferMode` 0 or
// 1 until the axis is in its in-position window too), then `Done`;
// `CommandAborted` when a later command took the axis; `Error` with
// `ErrorID`: 1205 `Axis` names no axis, 1224 `BufferMode` above 5, 1189 or
// 1190 `Deceleration` or `Jerk` not above 0, 265 an axis state that refuses
// the command (ErrorStop, Disabled, Stopping, Homing, Detached) or an axis
// that left DiscreteMotion while braking, 1122 or 1113 `Axis` or
// `BufferMode` changed by a new edge while busy, and the command engine's
// codes (268 no free command slot, 265 for an axis in an enabled group).
//
// Threads and faults: see motion_engine/axo_fb.h. The record is an external
// binary interface (the motion proxy server copies it); its layout is fixed.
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
struct AXO_FbHalt {
  std::uint32_t Axis;  // 0: registry handle of the axis
  std::uint8_t Execute;  // 4: a rising edge starts
  std::uint8_t reserved0[3];
  double Deceleration;  // 8: > 0
  double Jerk;          // 16: > 0
  AXO_BufferMode BufferMode;  // 24: 0 to 5
  std::uint8_t Done;            // 28
  std::uint8_t Busy;            // 29
  std::uint8_t CommandAborted;  // 30
  std::uint8_t Active;          // 31
  std::uint8_t Error;           // 32
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;             // 36
  void (*Run)(AXO_FbHalt* self);  // 40
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbHalt, Execute) == 4 && offsetof(AXO_FbHalt, Deceleration) == 8 &&
                  offsetof(AXO_FbHalt, Jerk) == 16 && offsetof(AXO_FbHalt, BufferMode) == 24 &&
                  offsetof(AXO_FbHalt, Done) == 28 && offsetof(AXO_FbHalt, Busy) == 29 &&
                  offsetof(AXO_FbHalt, CommandAborted) == 30 && offsetof(AXO_FbHalt, Active) == 31 &&
                  offsetof(AXO_FbHalt, Error) == 32 && offsetof(AXO_FbHalt, ErrorID) == 36 &&
                  offsetof(AXO_FbHalt, Run) == 40,
              "Halt record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbHalt) == 44, "Halt record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory, 259 an entity that is no motion environment. A failure writes
// nothing and leaves nothing allocated.
AXO_API AXO_Result AXO_FbHaltCreate(QelRefRegistryEntity* entity, AXO_FbHalt** record);
// Withdraws the block's command (a busy Halt leaves the axis's buffer) and
// frees the block. Null does nothing.
AXO_API void AXO_FbHaltRelease(AXO_FbHalt* record);

}  // extern "C"
