// The Reset block: takes an axis out of ErrorStop. It clears a drive fault
// (the fault-reset item held at 1 until the drive profile confirms it), then
// a drive error (the error-acknowledge item 1 for about seven cycles, then
// 0), and puts the axis into Disabled with its lag and window counters at 0.
// Created against the registry of the motion environment, run once per cycle
// through `Run`, released by the host.
//
// Outputs: `Busy` while it works (also while the axis's first cycle has not
// run, in the cycle the axis entered ErrorStop and while the axis still
// moves), then `Done` (at once for an axis not in ErrorStop); `Error` with
// `ErrorID`: 1205 `Axis` names no axis, 781 (780) the drive profile failed
// to transfer the fault reset (the error acknowledgement), the request left
// as it was.
//
// Threads and faults: see motion_engine/axo_fb.h. The record is an external
// binary interface; its layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
struct AXO_FbReset {
  std::uint32_t Axis;    // 0
  std::uint8_t Execute;  // 4
  std::uint8_t Done;     // 5
  std::uint8_t Busy;     // 6
  std::uint8_t Error;    // 7
  AXO_Result ErrorID;                // 8
  void (*Run)(AXO_FbReset* self);    // 12
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbReset, Execute) == 4 && offsetof(AXO_FbReset, Done) == 5 &&
                  offsetof(AXO_FbReset, Busy) == 6 && offsetof(AXO_FbReset, Error) == 7 &&
                  offsetof(AXO_FbReset, ErrorID) == 8 && offsetof(AXO_FbReset, Run) == 12,
              "Reset record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbReset) == 16, "Reset record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory. The entity is not tested here: a wrong one shows as 1205.
AXO_API AXO_Result AXO_FbResetCreate(QelRefRegistryEntity* entity, AXO_FbReset** record);
// Frees the block; a drive request it made stays as it was. Null does nothing.
AXO_API void AXO_FbResetRelease(AXO_FbReset* record);

}  // extern "C"
