// The Home block: runs the drive's own homing procedure through the axis's
// drive items and re-references the axis at the drive's new actual
// position. It writes the homing method (`HomingMethod`, a signed 8-bit
// value) and reads it back (three repetitions after a mismatch, the fourth
// mismatch fails), switches the drive to operating mode 4, starts homing
// (command 2), waits for the homing status 1, ends homing (command 1), holds
// the axis for four cycles at its new actual position with velocity and
// acceleration 0 and the axis's wrap offset cleared, and restores the axis's
// default operating mode. While the drive homes the axis's set-point stays
// where it was. Created against the motion environment, run once per cycle
// through `Run`, released by the host.
//
// Outputs: `Busy` (and `Active` once the command runs), then `Done`;
// `CommandAborted` when a stopping command took the axis; `Error` with
// `ErrorID`: 1205 `Axis` names no axis, 1224 `BufferMode` above 5, 309
// `BufferMode` other than 0, 265 an axis neither StandStill nor Homing (at
// the edge and when the command starts) or an axis that left Homing, 773
// the operating mode was not written, 774 the operating mode was not read
// (before homing), 775 the homing method was not written, 776 the homing
// method was not read or did not match, or the operating mode was not read
// back at the end, 777 the homing command failed, 778 the homing status was
// not read, 270 the command reported the in-position wait, which homing
// never uses, and the command engine's codes. A second edge while busy
// changes nothing. A failed homing leaves the drive in the operating mode it
// reached.
//
// The drive profile must return an item's status to 0 when it is no longer
// requested: before it writes mode 4 the block waits while the mode target
// is not 4 and its status still reads 1 (another writer, such as the power
// block, not yet done). A profile that keeps status 1 on an idle item stalls
// the block there.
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
struct AXO_FbHome {
  std::uint32_t Axis;          // 0: registry handle of the axis
  std::uint8_t Execute;        // 4: a rising edge starts
  std::uint8_t HomingMethod;   // 5: taken as a signed value
  std::uint8_t reserved0[2];
  AXO_BufferMode BufferMode;   // 8: only 0
  std::uint8_t Done;            // 12
  std::uint8_t Busy;            // 13
  std::uint8_t CommandAborted;  // 14
  std::uint8_t Active;          // 15
  std::uint8_t Error;           // 16
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;             // 20
  void (*Run)(AXO_FbHome* self);  // 24
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbHome, Execute) == 4 && offsetof(AXO_FbHome, HomingMethod) == 5 &&
                  offsetof(AXO_FbHome, BufferMode) == 8 && offsetof(AXO_FbHome, Done) == 12 &&
                  offsetof(AXO_FbHome, Busy) == 13 && offsetof(AXO_FbHome, CommandAborted) == 14 &&
                  offsetof(AXO_FbHome, Active) == 15 && offsetof(AXO_FbHome, Error) == 16 &&
                  offsetof(AXO_FbHome, ErrorID) == 20 && offsetof(AXO_FbHome, Run) == 24,
              "Home record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbHome) == 28, "Home record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory, 259 an entity that is no motion environment. A failure writes
// nothing and leaves nothing allocated.
AXO_API AXO_Result AXO_FbHomeCreate(QelRefRegistryEntity* entity, AXO_FbHome** record);
// Withdraws the block's command and frees the block. Null does nothing.
AXO_API void AXO_FbHomeRelease(AXO_FbHome* record);

}  // extern "C"
