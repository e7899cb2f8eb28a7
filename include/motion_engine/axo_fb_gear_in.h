// The GearIn block: couples a slave axis to a master axis by a ratio. It
// links the two through the environment (the master's buffer then runs before
// the slave's), ramps the slave to ratio x the master's velocity with a
// velocity move (`Acceleration`, `Deceleration` as its jerk limit), then locks
// the slave's position: every cycle slave = slave at lock + (S.position -
// master at lock) x ratio, S being the master's previous-cycle set-point
// (`MasterValueSource` 0) or its previous-cycle actual values (1). The master
// must not accelerate while the slave ramps. The coupling never ends by
// itself: a later command on the slave (Unsync, GearOut, Halt, a move with
// `BufferMode` 0) aborts it.
//
// Outputs: `Busy` while queued, with `Active` while coupled, with `InGear`
// once locked; `CommandAborted` when a later command took the slave; `Error`
// with `ErrorID`: 1205 a handle names no axis, 341 `Master` = `Slave`, 342 a
// zero ratio input, 1224 `BufferMode` above 5, 1221 `MasterValueSource` above
// 1, 345 the master accelerates at the start or during the ramp (or a ratio
// update is invalid or refused), 347 the environment refused the link (a
// loop, or a slave with two masters already), 1123 an override of the slave
// not 1.0 and 264 a slave state that refuses the coupling at activation, 264
// the slave left SynchronizedMotion, 261 the master is Homing, Detached, in
// ErrorStop or Disabled, or was released, 1114 / 1115 / 1119 / 1113 `Master`,
// `Slave`, `MasterValueSource`, `BufferMode` changed by a new edge (or, with
// `ContinuousUpdate`, at any time), 270 an unknown command state, and the
// command engine's codes. A changed ratio, `Acceleration` or `Deceleration`
// (new edge, or `ContinuousUpdate` latched at the edge and still set) clears
// `InGear`, ramps the slave anew and locks again.
//
// When the block leaves busy (and on a failed start once the slave
// resolved), it removes every master of the slave, whoever linked them: a
// hand-over to another coupling with `BufferMode` 0 thus loses that
// coupling's link too, and AXO_EnvIsAxisLinked no longer reports (nor
// protects) its master. Release of a busy block withdraws its command and
// unlinks the slave when it still exists. A released master ends the
// coupling with 261 in the next cycle. A released slave is noticed before
// the block reads it, exactly when axes are released from the thread that
// runs the blocks (as the host and the proxy server do).
//
// Threads and faults: see motion_engine/axo_fb.h. The record is an external
// binary interface (the proxy server copies it); its layout is fixed.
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
struct AXO_FbGearIn {
  std::uint32_t Master;            // 0: registry handle of the master axis
  std::uint32_t Slave;             // 4: registry handle of the slave axis
  std::uint8_t Execute;            // 8
  std::uint8_t ContinuousUpdate;   // 9
  std::uint8_t reserved0[2];
  std::int32_t RatioNumerator;     // 12: non-zero, the sign gives the direction; 1 after Create
  std::uint32_t RatioDenominator;  // 16: non-zero; 1 after Create
  std::uint32_t MasterValueSource;  // 20: 0 set-point values, 1 actual values
  double Acceleration;             // 24: of the slave's ramp
  double Deceleration;             // 32: the jerk limit of the slave's ramp
  AXO_BufferMode BufferMode;       // 40: 0 to 5
  std::uint8_t InGear;             // 44
  std::uint8_t Busy;               // 45
  std::uint8_t Active;             // 46
  std::uint8_t CommandAborted;     // 47
  std::uint8_t Error;              // 48
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;                // 52
  void (*Run)(AXO_FbGearIn* self);  // 56
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbGearIn, Slave) == 4 && offsetof(AXO_FbGearIn, Execute) == 8 &&
                  offsetof(AXO_FbGearIn, ContinuousUpdate) == 9 && offsetof(AXO_FbGearIn, RatioNumerator) == 12 &&
                  offsetof(AXO_FbGearIn, RatioDenominator) == 16 && offsetof(AXO_FbGearIn, MasterValueSource) == 20 &&
                  offsetof(AXO_FbGearIn, Acceleration) == 24 && offsetof(AXO_FbGearIn, Deceleration) == 32 &&
                  offsetof(AXO_FbGearIn, BufferMode) == 40 && offsetof(AXO_FbGearIn, InGear) == 44 &&
                  offsetof(AXO_FbGearIn, Busy) == 45 && offsetof(AXO_FbGearIn, Active) == 46 &&
                  offsetof(AXO_FbGearIn, CommandAborted) == 47 && offsetof(AXO_FbGearIn, Error) == 48 &&
                  offsetof(AXO_FbGearIn, ErrorID) == 52 && offsetof(AXO_FbGearIn, Run) == 56,
              "GearIn record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbGearIn) == 60, "GearIn record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory, 259 an entity that is no motion environment, or the movable's
// refusal. A failure writes nothing and leaves nothing allocated.
AXO_API AXO_Result AXO_FbGearInCreate(QelRefRegistryEntity* entity, AXO_FbGearIn** record);
// Withdraws the block's command, unlinks a coupled slave, frees the block.
// Null does nothing.
AXO_API void AXO_FbGearInRelease(AXO_FbGearIn* record);

}  // extern "C"
