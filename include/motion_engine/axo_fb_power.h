// The Power block: switches the power stage of one axis's drive on and off.
// While `Enable` is high it owns the axis (one power block per axis): it
// reads the drive's operating mode and sets the axis's default mode when it
// differs, aligns the drive's target position with its actual position,
// requests power and reports the drive's power state. When `Enable` falls,
// or the drive loses power, it removes power; an axis configured with stop
// policy 1 that still moves is first braked by an internal Stop block with
// the axis's maximum acceleration and jerk (`Enable` set again during the
// braking powers the axis up again without removing power). It gives the
// axis up in the first Run with `Enable` low and no power. `EnablePositive`
// and `EnableNegative` go to the axis in every Run (the axis refuses motion
// in a direction that is not enabled: ErrorStop 1297). Created against the
// motion environment, run once per cycle through `Run`, released by the
// host.
//
// Outputs: `Status` the low byte of the drive's actual power; `Valid` while
// the block owns an axis that has run its first cycle; `Error` with
// `ErrorID`: 1205 `Axis` names no axis, or the owned axis was released (the
// block lets it go), 265 the axis is neither ErrorStop nor Disabled when the
// block takes it, 340 another power block owns the axis, 1296 `Axis` changed
// while the block owns an axis (it goes on with the owned one), 770 (769)
// the drive failed the actual (target) power transfer, 774 (773) it failed
// to read (write) the operating mode; in these four the axis goes to
// ErrorStop. 772 while the block waits for the drive to confirm the target
// position and 770 while it waits for a confirmed actual power: these show
// as errors for as long as the wait lasts, without anything having failed
// (kept so because callers may rely on it). A wait of 1000 Runs posts one
// message 0x40000160 (source "AxoPower": axis handle, text, 1000).
//
// The drive profile must return an item's status to 0 when it is no longer
// requested: the block starts by waiting until the operating-mode read is
// idle (status 0). A profile that keeps status 1 on an idle item stalls it.
//
// Threads: the block reads and writes the axis under the axis's lock, which
// the axis's cycle holds while it exchanges the same items with the drive.
// Faults: see motion_engine/axo_fb.h. The record is an external binary
// interface; its layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
struct AXO_FbPower {
  std::uint32_t Axis;           // 0: registry handle of the axis
  std::uint8_t Enable;          // 4: power requested
  std::uint8_t EnablePositive;  // 5: motion in positive direction allowed
  std::uint8_t EnableNegative;  // 6: motion in negative direction allowed
  std::uint8_t Status;          // 7: the drive's actual power (low byte)
  std::uint8_t Valid;           // 8
  std::uint8_t Error;           // 9
  std::uint8_t reserved0[2];
  AXO_Result ErrorID;              // 12
  void (*Run)(AXO_FbPower* self);  // 16
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbPower, Enable) == 4 && offsetof(AXO_FbPower, EnablePositive) == 5 &&
                  offsetof(AXO_FbPower, EnableNegative) == 6 && offsetof(AXO_FbPower, Status) == 7 &&
                  offsetof(AXO_FbPower, Valid) == 8 && offsetof(AXO_FbPower, Error) == 9 &&
                  offsetof(AXO_FbPower, ErrorID) == 12 && offsetof(AXO_FbPower, Run) == 16,
              "Power record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbPower) == 20, "Power record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory, or the internal Stop's refusal (259 an entity that is no motion
// environment). A failure writes nothing and leaves nothing allocated.
AXO_API AXO_Result AXO_FbPowerCreate(QelRefRegistryEntity* entity, AXO_FbPower** record);
// Gives the owned axis up (no power requested, not owned) when it still
// exists, releases the internal Stop and frees the block. Null does nothing.
AXO_API void AXO_FbPowerRelease(AXO_FbPower* record);

}  // extern "C"
