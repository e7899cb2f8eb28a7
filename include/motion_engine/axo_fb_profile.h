// The profile blocks: an axis follows a time table (axo_time_data.h).
//
// AccelerationProfile: the axis's acceleration runs linearly from table
// point to table point (times x `TimeScale`, accelerations x
// `AccelerationScale`); the block integrates velocity and position from the
// axis's own state every cycle (ContinuousMotion). At the table's end the
// axis keeps its velocity: `Done`, `Busy` and `Active` are 1 together until
// another command takes the axis. `Offset` is taken and watched but does not
// enter the motion. `BufferMode` 0 or 1.
//
// PositionProfile: the axis moves to the first point, then reaches each
// later point (position (p + `Offset`) x `PositionScale`, from the axis's
// commanded position at the start unless `Absolute`) at its time x
// `TimeScale` with its velocity x `VelocityScale` (DiscreteMotion); two
// points at one position hold the axis (a dwell) until the second one's
// time. With `BufferMode` 0 or 1 `Done` waits for the in-position window.
// A point whose time has passed is reached in the next cycle.
//
// Both hold the table from the edge until `Execute` falls (or the block is
// released): it cannot be cleared, extended or released meanwhile. A running
// block takes no new inputs: a changed input at a new edge, or every Run with
// `ContinuousUpdate`, ends it in error.
//
// `Error` with `ErrorID`: 1205 `Axis` names no axis; 1224 `BufferMode` above
// 5; 1213 `TimeScale`, 1214 `PositionScale`, 1215 `VelocityScale`, 1216
// `AccelerationScale` not above 0; 1212 (AccelerationProfile), 1211
// (PositionProfile) the table handle names no table of the kind; 309
// AccelerationProfile `BufferMode` above 1. AccelerationProfile's table:
// 1078 fewer than 3 points; 1076 first acceleration not 0, a scaled
// acceleration above the axis's maximum, or `BufferMode` 0 while the axis
// accelerates; 1090 first time not 0; 1218 last acceleration not 0; 1095 an
// acceleration change faster than the axis's maximum jerk. PositionProfile's
// table: 1093 empty; 1090 first time not 0 or times not increasing; 1091
// equal neighbouring positions with a velocity not 0; 1092 a scaled
// velocity above the axis's maximum; 1217 last velocity not 0; 1280 a
// position outside a modulo axis's range. While running: 265 an axis state
// that refuses the command or an axis that left the block's state; 1124 an
// override factor of the axis not 1.0; 267 an unknown command state; an
// input changed: 1122 `Axis`, 1125 `TimePosition`, 1126 `TimeAcceleration`,
// 1127 `TimeScale`, 1128 `PositionScale`, 1129 `VelocityScale`, 1130
// `AccelerationScale`, 1131 (PositionProfile), 1132 (AccelerationProfile)
// `Offset`, 1133 `Absolute`, 1113 `BufferMode`; and the command engine's
// codes.
//
// Threads and faults: see motion_engine/axo_fb.h. The records are an
// external binary interface; their layouts are fixed (pointers are 4 bytes
// on the target).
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
struct AXO_FbAccelerationProfile {
  std::uint32_t Axis;              // 0
  std::uint32_t TimeAcceleration;  // 4
  std::uint8_t Execute;            // 8
  std::uint8_t ContinuousUpdate;   // 9
  std::uint8_t reserved0[2];
  double TimeScale;          // 12: default 1
  double AccelerationScale;  // 20: default 1
  double Offset;             // 28
  AXO_BufferMode BufferMode;  // 36: 0 or 1
  std::uint8_t Done;            // 40
  std::uint8_t Busy;            // 41
  std::uint8_t Active;          // 42
  std::uint8_t CommandAborted;  // 43
  std::uint8_t Error;           // 44
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;                            // 48
  void (*Run)(AXO_FbAccelerationProfile* self);  // 52
};

struct AXO_FbPositionProfile {
  std::uint32_t Axis;             // 0
  std::uint32_t TimePosition;     // 4
  std::uint8_t Execute;           // 8
  std::uint8_t ContinuousUpdate;  // 9
  std::uint8_t reserved0[2];
  double TimeScale;          // 12: default 1
  double PositionScale;      // 20: default 1
  double VelocityScale;      // 28: default 1
  double Offset;             // 36: added to every table position before scaling
  std::uint8_t Absolute;     // 44
  std::uint8_t reserved1[3];
  AXO_BufferMode BufferMode;    // 48
  std::uint8_t Done;            // 52
  std::uint8_t Busy;            // 53
  std::uint8_t Active;          // 54
  std::uint8_t CommandAborted;  // 55
  std::uint8_t Error;           // 56
  std::uint8_t reserved2[3];
  AXO_Result ErrorID;                        // 60
  void (*Run)(AXO_FbPositionProfile* self);  // 64
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbAccelerationProfile, TimeScale) == 12 &&
                  offsetof(AXO_FbAccelerationProfile, BufferMode) == 36 &&
                  offsetof(AXO_FbAccelerationProfile, Done) == 40 && offsetof(AXO_FbAccelerationProfile, ErrorID) == 48 &&
                  offsetof(AXO_FbAccelerationProfile, Run) == 52,
              "AccelerationProfile record");
static_assert(offsetof(AXO_FbPositionProfile, Offset) == 36 && offsetof(AXO_FbPositionProfile, Absolute) == 44 &&
                  offsetof(AXO_FbPositionProfile, BufferMode) == 48 && offsetof(AXO_FbPositionProfile, Done) == 52 &&
                  offsetof(AXO_FbPositionProfile, ErrorID) == 60 && offsetof(AXO_FbPositionProfile, Run) == 64,
              "PositionProfile record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbAccelerationProfile) == 56 && sizeof(AXO_FbPositionProfile) == 68,
              "profile block records on the target");
#endif

extern "C" {

// Create: 257 a null argument, 258 no memory, 259 an entity that is no
// motion environment. Release: null is ignored; a running block gives its
// table free.
AXO_API AXO_Result AXO_FbAccelerationProfileCreate(QelRefRegistryEntity* entity, AXO_FbAccelerationProfile** record);
AXO_API void AXO_FbAccelerationProfileRelease(AXO_FbAccelerationProfile* record);
AXO_API AXO_Result AXO_FbPositionProfileCreate(QelRefRegistryEntity* entity, AXO_FbPositionProfile** record);
AXO_API void AXO_FbPositionProfileRelease(AXO_FbPositionProfile* record);

}  // extern "C"
