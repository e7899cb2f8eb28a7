// The Unsync block (also GearOut and CamOut): ends the synchronised motion
// of an axis. It queues the axis's own maintain-velocity command with
// `BufferMode` 0, which aborts the coupling (the gear or cam block reports
// `CommandAborted` and unlinks the axis); the axis keeps the set-point
// velocity it had, in ContinuousMotion, until a later command.
//
// Outputs: `Busy` in the Run of the edge, `Done` from the next Run on;
// `Error` with `ErrorID`: 1205 `Axis` names no axis, 265 the axis is not in
// SynchronizedMotion, and the command engine's codes.
//
// Threads and faults: see motion_engine/axo_fb.h. The record is an external
// binary interface (the proxy server copies it); its layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
struct AXO_FbUnsync {
  std::uint32_t Axis;     // 0: registry handle of the slave axis
  std::uint8_t Execute;   // 4
  std::uint8_t Done;      // 5
  std::uint8_t Busy;      // 6
  std::uint8_t Error;     // 7
  AXO_Result ErrorID;     // 8
  void (*Run)(AXO_FbUnsync* self);  // 12
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbUnsync, Execute) == 4 && offsetof(AXO_FbUnsync, Done) == 5 &&
                  offsetof(AXO_FbUnsync, Busy) == 6 && offsetof(AXO_FbUnsync, Error) == 7 &&
                  offsetof(AXO_FbUnsync, ErrorID) == 8 && offsetof(AXO_FbUnsync, Run) == 12,
              "Unsync record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbUnsync) == 16, "Unsync record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory. The entity is not tested here: a wrong one shows as 1205 at the
// first start. A failure writes nothing.
AXO_API AXO_Result AXO_FbUnsyncCreate(QelRefRegistryEntity* entity, AXO_FbUnsync** record);
// Frees the block (a queued maintain-velocity command stays: it is the
// axis's). Null does nothing.
AXO_API void AXO_FbUnsyncRelease(AXO_FbUnsync* record);
// The same block under the names of the gearing and cam families.
AXO_API AXO_Result AXO_FbGearOutCreate(QelRefRegistryEntity* entity, AXO_FbUnsync** record);
AXO_API void AXO_FbGearOutRelease(AXO_FbUnsync* record);
AXO_API AXO_Result AXO_FbCamOutCreate(QelRefRegistryEntity* entity, AXO_FbUnsync** record);
AXO_API void AXO_FbCamOutRelease(AXO_FbUnsync* record);

}  // extern "C"
