// Gear-in-position and synchronised arrival.
//
// GearInPos couples a slave axis to a master as GearIn does, but the slave
// reaches `SlaveSyncPosition` exactly when the master reaches
// `MasterSyncPosition`; modulo axes are handled turn by turn. Phases: the
// slave holds (a velocity move to 0) and waits until the master is inside its
// start window (`MasterStartDistance` before the sync position; 0: from the
// master's position at the start) moving towards its target; then a
// synchronised arrival brings the slave to its target when the master reaches
// its own (`StartSync`). A master that stands at its target (five Runs in a
// row while waiting, or already at the start) has the slave positioned to its
// target instead. Once there (`InSync`) the slave follows the master's
// changes x ratio every cycle: slave += (P - P of the cycle before) x ratio
// for position, velocity and acceleration, P the master's set-point values
// (`MasterValueSource` 0) or its actual values (1). A changed ratio,
// `Velocity`, `Acceleration` or `Deceleration` at a new edge is taken in the
// cycle: a locked slave first matches the master's velocity x the new ratio,
// then locks again. A modulo master that passed its target before the
// approach began is re-targeted to the next turn.
//
// Kept as the rules give them: the modulo tests read the master's previous
// set-point position with `MasterValueSource` 1 and its previous actual
// position otherwise (the crossed pair); `SyncMode` 1 moves the slave target
// one period up when ratio x the master's velocity exceeds 1e-8 and one
// period down otherwise, so a standing master subtracts a period; the end
// removes every master of the slave (whoever linked them).
//
// GearInPos errors: 1205 a handle names no axis, 341 `Master` = `Slave`, 342
// a zero ratio input, 351 one axis modulo and the other not, 352 the slave's
// period is not |ratio| x the master's, 354 a sync position outside its
// axis's range, 353 the sync positions do not correspond under the ratio,
// 1222 `SyncMode` above 1, 1188 `Velocity` not above 0, 1221
// `MasterValueSource` above 1, 1224 `BufferMode` above 5, 309 any other
// `BufferMode` than 0, 347 the link was refused; at activation 1123 / 264;
// in the cycle 261 (the master is Homing, Detached, in ErrorStop, Disabled,
// or was released), 264 the slave left SynchronizedMotion, 345 the master
// accelerates once the approach began, 350 the master moves while the slave
// is positioned to it, 346 the slave moves while it waits at its target;
// a new edge with another `Master` 1114, `Slave` 1115, `MasterSyncPosition`
// 1116, `SlaveSyncPosition` 1117, `MasterStartDistance` 1118,
// `MasterValueSource` 1119, `SyncMode` 1121, `BufferMode` 1113; an update
// with `Velocity`, `Acceleration`, `Deceleration` not above 0 1188 / 1189 /
// 1190 (and 342, 351 to 354 as at the start); 270 an unknown command state;
// and the command engine's codes.
//
// MoveAbsoluteSync moves `Axis` so that it arrives at `Position` after
// exactly `ArrivalCycles` cycles with `Velocity` (negated with `Direction`
// 1), then keeps that velocity (`InSync` from arrival on). A new edge (or
// `ContinuousUpdate` latched at the edge) re-plans the arrival. Errors: 1205
// no axis, 1207 `Direction` above 1, 1280 `Position` outside a modulo axis's
// range, 265 the axis is unusable at activation or left ContinuousMotion,
// 270 an unknown command state, and the command engine's codes. Kept as
// given: `BufferMode` is not tested here (the engine refuses values above 5).
//
// Synchronised arrivals time themselves on the master: ceil(|distance /
// (velocity x cycle time)|) cycles, at least 1 and at most 2^32 - 1. A
// master whose velocity is within 1e-8 of 0 has the slave positioned
// instead (no arrival can be timed on it).
//
// Release of a busy block withdraws its command and, for GearInPos, unlinks
// a slave that still exists.
//
// Threads and faults: see motion_engine/axo_fb.h. The records are external
// binary interfaces (the proxy server copies GearInPos's); their layouts
// are fixed.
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
struct AXO_FbGearInPos {
  std::uint32_t Master;             // 0
  std::uint32_t Slave;              // 4
  std::uint8_t Execute;             // 8
  std::uint8_t reserved0[3];
  std::int32_t RatioNumerator;      // 12: non-zero; 1 after Create
  std::uint32_t RatioDenominator;   // 16: non-zero; 1 after Create
  std::uint32_t MasterValueSource;  // 20: 0 set-point values, 1 actual values
  double MasterSyncPosition;        // 24
  double SlaveSyncPosition;         // 32
  std::uint32_t SyncMode;           // 40: 0 or 1
  double MasterStartDistance;       // 44: 0 from the master's position at the start
  double Velocity;                  // 52: of the slave's approach, above 0
  double Acceleration;              // 60: above 0
  double Deceleration;              // 68: above 0; the jerk limit of the slave's commands
  AXO_BufferMode BufferMode;        // 76: 0 only
  std::uint8_t StartSync;           // 80
  std::uint8_t InSync;              // 81
  std::uint8_t Busy;                // 82
  std::uint8_t Active;              // 83
  std::uint8_t CommandAborted;      // 84
  std::uint8_t Error;               // 85
  std::uint8_t reserved1[2];
  AXO_Result ErrorID;               // 88
  void (*Run)(AXO_FbGearInPos* self);  // 92
};

struct Axo_FbMoveAbsoluteSync {
  std::uint32_t Axis;              // 0
  std::uint8_t Execute;            // 4
  std::uint8_t ContinuousUpdate;   // 5
  std::uint8_t reserved0[2];
  double Velocity;                 // 8: at arrival and afterwards
  double Acceleration;             // 16
  double Deceleration;             // 24: the jerk limit
  double Position;                 // 32: arrival position
  std::uint32_t ArrivalCycles;     // 40: 1 after Create
  std::uint32_t Direction;         // 44: 0 or 1 (1 negates Velocity)
  AXO_BufferMode BufferMode;       // 48: 1 after Create
  std::uint8_t InSync;             // 52
  std::uint8_t Busy;               // 53
  std::uint8_t Active;             // 54
  std::uint8_t CommandAborted;     // 55
  std::uint8_t Error;              // 56
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;              // 60
  void (*Run)(Axo_FbMoveAbsoluteSync* self);  // 64
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbGearInPos, Execute) == 8 && offsetof(AXO_FbGearInPos, RatioNumerator) == 12 &&
                  offsetof(AXO_FbGearInPos, RatioDenominator) == 16 &&
                  offsetof(AXO_FbGearInPos, MasterValueSource) == 20 &&
                  offsetof(AXO_FbGearInPos, MasterSyncPosition) == 24 &&
                  offsetof(AXO_FbGearInPos, SlaveSyncPosition) == 32 && offsetof(AXO_FbGearInPos, SyncMode) == 40 &&
                  offsetof(AXO_FbGearInPos, MasterStartDistance) == 44 && offsetof(AXO_FbGearInPos, Velocity) == 52 &&
                  offsetof(AXO_FbGearInPos, Acceleration) == 60 && offsetof(AXO_FbGearInPos, Deceleration) == 68 &&
                  offsetof(AXO_FbGearInPos, BufferMode) == 76 && offsetof(AXO_FbGearInPos, StartSync) == 80 &&
                  offsetof(AXO_FbGearInPos, InSync) == 81 && offsetof(AXO_FbGearInPos, Busy) == 82 &&
                  offsetof(AXO_FbGearInPos, Active) == 83 && offsetof(AXO_FbGearInPos, CommandAborted) == 84 &&
                  offsetof(AXO_FbGearInPos, Error) == 85 && offsetof(AXO_FbGearInPos, ErrorID) == 88 &&
                  offsetof(AXO_FbGearInPos, Run) == 92,
              "GearInPos record");
static_assert(offsetof(Axo_FbMoveAbsoluteSync, Execute) == 4 &&
                  offsetof(Axo_FbMoveAbsoluteSync, ContinuousUpdate) == 5 &&
                  offsetof(Axo_FbMoveAbsoluteSync, Velocity) == 8 &&
                  offsetof(Axo_FbMoveAbsoluteSync, Acceleration) == 16 &&
                  offsetof(Axo_FbMoveAbsoluteSync, Deceleration) == 24 &&
                  offsetof(Axo_FbMoveAbsoluteSync, Position) == 32 &&
                  offsetof(Axo_FbMoveAbsoluteSync, ArrivalCycles) == 40 &&
                  offsetof(Axo_FbMoveAbsoluteSync, Direction) == 44 &&
                  offsetof(Axo_FbMoveAbsoluteSync, BufferMode) == 48 &&
                  offsetof(Axo_FbMoveAbsoluteSync, InSync) == 52 &&
                  offsetof(Axo_FbMoveAbsoluteSync, Busy) == 53 && offsetof(Axo_FbMoveAbsoluteSync, Active) == 54 &&
                  offsetof(Axo_FbMoveAbsoluteSync, CommandAborted) == 55 &&
                  offsetof(Axo_FbMoveAbsoluteSync, Error) == 56 && offsetof(Axo_FbMoveAbsoluteSync, ErrorID) == 60 &&
                  offsetof(Axo_FbMoveAbsoluteSync, Run) == 64,
              "MoveAbsoluteSync record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbGearInPos) == 96, "GearInPos record on the target");
static_assert(sizeof(Axo_FbMoveAbsoluteSync) == 68, "MoveAbsoluteSync record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory, 259 an entity that is no motion environment, or the movable's
// refusal. A failure writes nothing and leaves nothing allocated.
AXO_API AXO_Result AXO_FbGearInPosCreate(QelRefRegistryEntity* entity, AXO_FbGearInPos** record);
// Withdraws the block's command, unlinks a coupled slave that still exists,
// frees the block. Null does nothing.
AXO_API void AXO_FbGearInPosRelease(AXO_FbGearInPos* record);

// As AXO_FbGearInPosCreate.
AXO_API AXO_Result AXO_FbPrivateMoveAbsoluteSyncCreate(QelRefRegistryEntity* entity,
                                                       Axo_FbMoveAbsoluteSync** record);
// Withdraws the block's command and frees the block. Null does nothing.
AXO_API void AXO_FbPrivateMoveAbsoluteSyncRelease(Axo_FbMoveAbsoluteSync* record);

}  // extern "C"
