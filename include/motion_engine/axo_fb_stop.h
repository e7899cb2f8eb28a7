// The Stop block: brakes an axis to velocity 0 with `Deceleration` and
// `Jerk` and keeps it in Stopping, refusing every other motion command, for
// as long as `Execute` stays high; once `Execute` is low and the axis stands
// in position it hands the axis over in StandStill. Its command is queued
// Aborting with the stopping policy, so it takes the axis from any running
// command (a Home included). Created against the motion environment, run
// once per cycle through `Run`, released by the host.
//
// Outputs: `Busy` while the axis brakes; `Done` and `Busy` together while the
// axis stands and `Execute` is still high; `Done` alone once the axis is
// handed over; `CommandAborted` when a later stopping command took the axis;
// `Error` with `ErrorID`: 1205 `Axis` names no axis, 1189 or 1190
// `Deceleration` or `Jerk` not above 0, 265 an axis in ErrorStop, Disabled or
// Detached, or an axis that left Stopping while the command ran, 1122 `Axis`
// changed by a new edge while busy, and the command engine's codes (268 no
// free command slot, 265 for an axis in an enabled group).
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

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
struct AXO_FbStop {
  std::uint32_t Axis;    // 0: registry handle of the axis
  std::uint8_t Execute;  // 4: a rising edge starts; high holds the axis in Stopping
  std::uint8_t reserved0[3];
  double Deceleration;          // 8: > 0
  double Jerk;                  // 16: > 0
  std::uint8_t Done;            // 24
  std::uint8_t Busy;            // 25
  std::uint8_t CommandAborted;  // 26
  std::uint8_t Error;           // 27
  AXO_Result ErrorID;             // 28
  void (*Run)(AXO_FbStop* self);  // 32
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbStop, Execute) == 4 && offsetof(AXO_FbStop, Deceleration) == 8 &&
                  offsetof(AXO_FbStop, Jerk) == 16 && offsetof(AXO_FbStop, Done) == 24 &&
                  offsetof(AXO_FbStop, Busy) == 25 && offsetof(AXO_FbStop, CommandAborted) == 26 &&
                  offsetof(AXO_FbStop, Error) == 27 && offsetof(AXO_FbStop, ErrorID) == 28 &&
                  offsetof(AXO_FbStop, Run) == 32,
              "Stop record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbStop) == 36, "Stop record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory, 259 an entity that is no motion environment. A failure writes
// nothing and leaves nothing allocated.
AXO_API AXO_Result AXO_FbStopCreate(QelRefRegistryEntity* entity, AXO_FbStop** record);
// Withdraws the block's command and frees the block. Null does nothing.
AXO_API void AXO_FbStopRelease(AXO_FbStop* record);

}  // extern "C"
