// The CombineAxes block: drives a slave axis with the sum (`CombineMode` 0)
// or the difference (1) of two masters' motions, each scaled by its own
// signed ratio. It links both masters to the slave (their buffers then run
// before the slave's), ramps the slave to the combined velocity with the
// slave's own maxima, then every cycle sets the slave's velocity and
// acceleration to the combination of this cycle's master values (set-points
// for a `MasterValueSource` of 0, actual values for 1) and integrates its
// position from its previous set-point with the cycle time. The masters
// must not accelerate while the slave ramps. The coupling never ends by
// itself: a later command on the slave aborts it.
//
// Outputs: `Busy` while queued, with `Active` while coupled, with `InSync`
// while combining; `CommandAborted` when a later command took the slave;
// `Error` with `ErrorID`: 1205 a handle names no axis, 341 two handles name
// the same axis, 342 a zero denominator or both numerators 0, 1226
// `CombineMode` above 1 at the start (in an update any value but 0
// subtracts), 1224 `BufferMode` above 5, 309 `BufferMode` other than 0, 1221
// a `MasterValueSource` above 1, 347 the environment refused a link (a loop,
// or a slave that follows another master already: a slave follows at most
// two), 345 a master accelerates while the slave ramps, 1123 an override of
// the slave not 1.0, 264 a slave state that refuses the coupling or a slave
// that left SynchronizedMotion, 261 a master Homing, Detached, in ErrorStop,
// Disabled or released, 1114 / 1115 / 1119 / 1113 a master, `Slave`, a value
// source or `BufferMode` changed while busy, 270 an unknown command state,
// and the command engine's codes. Changed ratios or mode (new edge, or
// `ContinuousUpdate` latched at the edge and still set) ramp the slave anew.
//
// A failed start (once the slave resolved), an abort and an error remove
// every master of the slave, whoever linked them: another coupling of the
// same slave loses its link too, and AXO_EnvIsAxisLinked no longer reports
// (nor protects) its master. Release of a busy block withdraws its command
// and unlinks the slave when it still exists. A released master ends the
// coupling with 261 in the next cycle. A released slave is noticed before the
// block reads it, exactly when axes are released from the thread that runs
// the blocks (as the host and the proxy server do).
//
// Threads and faults: see motion_engine/axo_fb.h. The record is an external
// binary interface; its layout is fixed.
//
// The slave axis released under a block: `Error` 1205, `Busy` 0 at the next
// Run, 1205 to every later edge. A command lost while it moves the slave:
// ErrorStop 269 after braking. Both in motion_engine/axo_axis.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
struct AXO_FbCombineAxes {
  std::uint32_t Master1;                 // 0
  std::uint32_t Master2;                 // 4
  std::uint32_t Slave;                   // 8
  std::uint8_t Execute;                  // 12
  std::uint8_t ContinuousUpdate;         // 13
  std::uint8_t reserved0[2];
  std::uint32_t CombineMode;             // 16: 0 add the second master's share, 1 subtract it
  std::int32_t GearRatioNumeratorM1;     // 20: 1 after Create
  std::int32_t GearRatioDenominatorM1;   // 24: non-zero; 1 after Create
  std::int32_t GearRatioNumeratorM2;     // 28: 1 after Create
  std::int32_t GearRatioDenominatorM2;   // 32: non-zero; 1 after Create
  std::uint32_t MasterValueSourceM1;     // 36: 0 set-point values, 1 actual values
  std::uint32_t MasterValueSourceM2;     // 40
  AXO_BufferMode BufferMode;             // 44: must be 0
  std::uint8_t InSync;                   // 48
  std::uint8_t Busy;                     // 49
  std::uint8_t Active;                   // 50
  std::uint8_t CommandAborted;           // 51
  std::uint8_t Error;                    // 52
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;                        // 56
  void (*Run)(AXO_FbCombineAxes* self);      // 60
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbCombineAxes, Master2) == 4 && offsetof(AXO_FbCombineAxes, Slave) == 8 &&
                  offsetof(AXO_FbCombineAxes, Execute) == 12 && offsetof(AXO_FbCombineAxes, ContinuousUpdate) == 13 &&
                  offsetof(AXO_FbCombineAxes, CombineMode) == 16 &&
                  offsetof(AXO_FbCombineAxes, GearRatioNumeratorM1) == 20 &&
                  offsetof(AXO_FbCombineAxes, GearRatioDenominatorM1) == 24 &&
                  offsetof(AXO_FbCombineAxes, GearRatioNumeratorM2) == 28 &&
                  offsetof(AXO_FbCombineAxes, GearRatioDenominatorM2) == 32 &&
                  offsetof(AXO_FbCombineAxes, MasterValueSourceM1) == 36 &&
                  offsetof(AXO_FbCombineAxes, MasterValueSourceM2) == 40 &&
                  offsetof(AXO_FbCombineAxes, BufferMode) == 44 && offsetof(AXO_FbCombineAxes, InSync) == 48 &&
                  offsetof(AXO_FbCombineAxes, Busy) == 49 && offsetof(AXO_FbCombineAxes, Active) == 50 &&
                  offsetof(AXO_FbCombineAxes, CommandAborted) == 51 && offsetof(AXO_FbCombineAxes, Error) == 52 &&
                  offsetof(AXO_FbCombineAxes, ErrorID) == 56 && offsetof(AXO_FbCombineAxes, Run) == 60,
              "CombineAxes record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbCombineAxes) == 64, "CombineAxes record on the target");
#endif

extern "C" {

// As AXO_FbGearInCreate and AXO_FbGearInRelease.
AXO_API AXO_Result AXO_FbCombineAxesCreate(QelRefRegistryEntity* entity, AXO_FbCombineAxes** record);
AXO_API void AXO_FbCombineAxesRelease(AXO_FbCombineAxes* record);

}  // extern "C"
