// The cam blocks. CamOut is the Unsync block (motion_engine/axo_fb_unsync.h).
//
// CamTableSelect: on a rising edge of `Execute` it withdraws the record it
// registered before, then registers a private copy of the cam table
// `CamTable` with the flags `Periodic`, `MasterAbsolute` and
// `SlaveAbsolute` as "AxoCamTableSelected_" plus ten digits, and writes its
// handle to `CamTableID` with `Done`. `Busy` is always 0. Errors (`Error`,
// `ErrorID`, `CamTableID` 0, nothing registered): 1205 `Master` or `Slave`
// names no axis, 341 they are the same, 1225 `ExecutionMode` above 1, 309
// `ExecutionMode` 1, 364 `CamTable` names no cam table, 258 no memory, 259
// the attach failed. The record stays registered until the next edge or the
// block's release; a CamIn block copies it at its start, so neither disturbs
// a running CamIn.
//
// CamIn: on a rising edge it copies the selected record `CamTableID`, links
// the master to the slave and waits for the master's start window; then it
// brings the slave onto the cam (a position move when the master stands, a
// synchronised arrival when the master reaches the sync position otherwise)
// and from then on, every cycle, with u = (x - `MasterOffset` -
// masterStartOffset) / `MasterScaling` (x the master's position of this
// cycle, set-point or actual by `MasterValueSource`):
//   slave = `SlaveOffset` + cam(u) x `SlaveScaling` + slaveStartOffset,
// its velocity and acceleration by finite differences over the cycle time.
// The start offsets are 0 for absolute table positions, else the master's and
// the slave's positions of the cycle before the start. `MasterSyncPosition`
// (table units; 0 the table's front) is where the cam starts, and must be a
// place where the cam is at rest (slope and curvature within 1e-8; the rest
// test is made at `MasterSyncPosition` as given, also when it is 0).
// `MasterStartDistance` (table units) before it the slave starts to move;
// with 0 the slave starts at once when the master moves towards the sync
// position, or when the master stands on it. A master standing on the sync
// position with a start distance couples after five standing Runs. A missed
// window of a periodic table (or a modulo master) is taken one period (belt
// length) on.
//
// `InSync` while the slave follows. `EndOfProfile` when the master crosses
// into another cam period than the one in which the slave got onto the cam
// (the period the master stood in at the start would end a coupling
// approached from the period before at once): a periodic cam keeps `EndOfProfile` while
// `Execute` is high (it clears in the cycle after `Execute` falls) and goes
// on; a table that is not periodic ends there: the slave holds, `Busy`
// falls, `InSync` and `EndOfProfile` stay 1 until `Execute` falls (the record
// has no `Done`). A new edge while busy must repeat every input (else 1114
// `Master`, 1115 `Slave`, 1134 `MasterOffset`, 1135 `SlaveOffset`, 1136
// `MasterScaling`, 1137 `SlaveScaling`, 1118 `MasterStartDistance`, 1116
// `MasterSyncPosition`, 1119 `MasterValueSource`, 1138 `CamTableID`, 1113
// `BufferMode`, in this order) and changes nothing.
//
// Other errors: 1219 / 1220 a scaling not above 1e-8 (before any lookup),
// 1224 `BufferMode` above 5, 1221 `MasterValueSource` above 1, 1205 a handle
// names no axis, 341 the same axis, 309 `BufferMode` other than 0, 363
// `CamTableID` names no selected record (a cam table's handle included), 345
// the master accelerates (|a| > 0.01 while not StandStill) at the start or
// during the approach, 352 / 353 / 355 the cam does not fit a modulo master's
// or slave's belt, 1207 `MasterSyncPosition` outside the table or where the
// cam is not at rest, 347 the link was refused, 1123 / 264 the slave at
// activation, 264 the slave left SynchronizedMotion, 261 the master is
// Homing, Detached, in ErrorStop or Disabled, or was released, 267 an
// unknown command state, and the command engine's codes.
//
// The approach's arrival count is |x - sync| / (|v| T) + 1 cycles, at most
// 2^32 - 1; a master whose velocity (actual, with `MasterValueSource` 1) is
// within 0.0001 of 0 gets a position move instead, as a standing master does.
//
// When the block leaves busy it removes every master of the slave (whoever
// linked them), withdraws its command and frees its table copy. Release of a
// busy block does the same (the unlink only while the slave exists).
//
// Threads and faults: see motion_engine/axo_fb.h. The records are external
// binary interfaces; their layouts are fixed.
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
struct AXO_FbCamTableSelect {
  std::uint32_t Master;         // 0: registry handle of the master axis
  std::uint32_t Slave;          // 4: registry handle of the slave axis
  std::uint32_t CamTable;       // 8: registry handle of a cam table
  std::uint8_t Execute;         // 12
  std::uint8_t Periodic;        // 13: the cam repeats
  std::uint8_t MasterAbsolute;  // 14: the table's master positions are absolute
  std::uint8_t SlaveAbsolute;   // 15: the table's slave positions are absolute
  std::uint32_t ExecutionMode;  // 16: 0 only
  std::uint8_t Done;            // 20
  std::uint8_t Busy;            // 21: always 0
  std::uint8_t Error;           // 22
  std::uint8_t reserved0;
  AXO_Result ErrorID;           // 24
  std::uint32_t CamTableID;     // 28: the selected record, 0 after a failure
  void (*Run)(AXO_FbCamTableSelect* self);  // 32
};

struct AXO_FbCamIn {
  std::uint32_t Master;             // 0
  std::uint32_t Slave;              // 4
  std::uint8_t Execute;             // 8: also read in the motion cycle
  std::uint8_t reserved0[3];
  double MasterOffset;              // 12
  double SlaveOffset;               // 20
  double MasterScaling;             // 28: above 1e-8; 1 after Create
  double SlaveScaling;              // 36: above 1e-8; 1 after Create
  double MasterStartDistance;       // 44: table units
  double MasterSyncPosition;        // 52: table units; 0 the table's front
  std::uint32_t MasterValueSource;  // 60: 0 set-point values, 1 actual values
  std::uint32_t CamTableID;         // 64: a selected record
  AXO_BufferMode BufferMode;        // 68: 0 only
  std::uint8_t InSync;              // 72
  std::uint8_t Busy;                // 73
  std::uint8_t Active;              // 74
  std::uint8_t CommandAborted;      // 75
  std::uint8_t Error;               // 76
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;               // 80
  std::uint8_t EndOfProfile;        // 84
  std::uint8_t reserved2[3];
  void (*Run)(AXO_FbCamIn* self);   // 88
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbCamTableSelect, CamTable) == 8 && offsetof(AXO_FbCamTableSelect, Execute) == 12 &&
                  offsetof(AXO_FbCamTableSelect, Periodic) == 13 &&
                  offsetof(AXO_FbCamTableSelect, MasterAbsolute) == 14 &&
                  offsetof(AXO_FbCamTableSelect, SlaveAbsolute) == 15 &&
                  offsetof(AXO_FbCamTableSelect, ExecutionMode) == 16 && offsetof(AXO_FbCamTableSelect, Done) == 20 &&
                  offsetof(AXO_FbCamTableSelect, Busy) == 21 && offsetof(AXO_FbCamTableSelect, Error) == 22 &&
                  offsetof(AXO_FbCamTableSelect, ErrorID) == 24 && offsetof(AXO_FbCamTableSelect, CamTableID) == 28 &&
                  offsetof(AXO_FbCamTableSelect, Run) == 32,
              "CamTableSelect record");
static_assert(offsetof(AXO_FbCamIn, Execute) == 8 && offsetof(AXO_FbCamIn, MasterOffset) == 12 &&
                  offsetof(AXO_FbCamIn, SlaveOffset) == 20 && offsetof(AXO_FbCamIn, MasterScaling) == 28 &&
                  offsetof(AXO_FbCamIn, SlaveScaling) == 36 && offsetof(AXO_FbCamIn, MasterStartDistance) == 44 &&
                  offsetof(AXO_FbCamIn, MasterSyncPosition) == 52 && offsetof(AXO_FbCamIn, MasterValueSource) == 60 &&
                  offsetof(AXO_FbCamIn, CamTableID) == 64 && offsetof(AXO_FbCamIn, BufferMode) == 68 &&
                  offsetof(AXO_FbCamIn, InSync) == 72 && offsetof(AXO_FbCamIn, Busy) == 73 &&
                  offsetof(AXO_FbCamIn, Active) == 74 && offsetof(AXO_FbCamIn, CommandAborted) == 75 &&
                  offsetof(AXO_FbCamIn, Error) == 76 && offsetof(AXO_FbCamIn, ErrorID) == 80 &&
                  offsetof(AXO_FbCamIn, EndOfProfile) == 84 && offsetof(AXO_FbCamIn, Run) == 88,
              "CamIn record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbCamTableSelect) == 36, "CamTableSelect record on the target");
static_assert(sizeof(AXO_FbCamIn) == 92, "CamIn record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory. A failure writes nothing and leaves nothing allocated.
AXO_API AXO_Result AXO_FbCamTableSelectCreate(QelRefRegistryEntity* entity, AXO_FbCamTableSelect** record);
// Detaches the selected record and frees its table and the block. Null does
// nothing.
AXO_API void AXO_FbCamTableSelectRelease(AXO_FbCamTableSelect* record);

// As AXO_FbCamTableSelectCreate; also 259 an entity that is no motion
// environment, or the movable's refusal.
AXO_API AXO_Result AXO_FbCamInCreate(QelRefRegistryEntity* entity, AXO_FbCamIn** record);
// Withdraws the block's command, unlinks a coupled slave that still exists,
// frees the table copy and the block. Null does nothing.
AXO_API void AXO_FbCamInRelease(AXO_FbCamIn* record);

}  // extern "C"
