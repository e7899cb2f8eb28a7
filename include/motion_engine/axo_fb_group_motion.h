// The group motion blocks: each queues one command on an axes group
// (axo_group.h). MoveLinearAbsolute and MoveLinearRelative move the group's
// path along a line, MoveCircularAbsolute, MoveCircularAbsoluteCont and
// MoveCircularRelative along an arc; GroupHalt brakes the path to a standstill
// as an ordinary command, GroupStop brakes it and holds the group in Stopping
// while `Execute` stays high.
//
// Coordinate fields are pointers to arrays of groupMaxAxes doubles
// (AXO_EnvGetGroupMaxAxesCount) that Create allocates zero-filled and
// Release frees: write coordinates into them, never replace the pointers.
//
// Outputs: `Busy` while queued, `Active` too while the command runs, then
// `Done` at the end of the trajectory (no in-position wait). GroupStop shows
// `Done` (and `Busy` 0) once its ramp is over while `Execute` stays high; the
// group then stays Stopping until `Execute` falls. `CommandAborted` when a
// later command took the group; `Error` with `ErrorID`: 1206 `AxesGroup`
// names no axes group; 1224 `BufferMode` above 5; 1227 `TransitionMode`
// above 5; 1228 `CircMode`, 1229 `PathChoice`, 1230 `CoordSystem` above 2
// (circular moves; the linear moves carry any `CoordSystem`); 1104
// `AxesGroup` names another group on an update; 1113 `BufferMode` changed
// while busy; circular moves: 1105 `CircMode`, 1106 `AuxPoint`, 1107
// `EndPoint`, 1108 `PathChoice`, 1109 `CoordSystem`, 1110 `TransitionMode`,
// 1111 `TransitionParameter` changed while busy (only the dynamics may
// change); 265 a group state that refuses the command or a group that left
// the state the command set; 270 an unknown command state; and the command
// engine's codes (268 no free slot, 1188/1189/1190 limits not above 0).
//
// Updates: MoveLinearAbsolute with `ContinuousUpdate` (set at the edge)
// sends changed inputs every cycle (changes above 1e-8; `CoordSystem` alone
// is not a change); MoveCircularAbsoluteCont likewise for its dynamics. A new
// edge while busy sends changed inputs once.
//
// Threads and faults: see motion_engine/axo_fb.h. The records are an
// external binary interface; their layouts are fixed (pointers are 4 bytes
// on the target).
//
// The group released under a block (only while it stands, so its command is
// queued): `Error` 1206, `Busy` 0 at the next Run, 1206 to every later edge.
// A command lost while it moves the group (the block released): the moving
// members brake in ErrorStop 269 and the group goes into ErrorStop 269.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
struct AXO_FbMoveLinearAbsolute {
  std::uint32_t AxesGroup;         // 0
  std::uint8_t Execute;            // 4
  std::uint8_t ContinuousUpdate;   // 5
  std::uint8_t reserved0[2];
  double* Position;                // 8: groupMaxAxes coordinates
  double Velocity;                 // 12
  double Acceleration;             // 20
  double Jerk;                     // 28
  std::uint32_t CoordSystem;       // 36
  AXO_BufferMode BufferMode;       // 40
  std::uint32_t TransitionMode;    // 44: 0 to 5
  double* TransitionParameter;     // 48
  std::uint8_t Done;               // 52
  std::uint8_t Busy;               // 53
  std::uint8_t Active;             // 54
  std::uint8_t CommandAborted;     // 55
  std::uint8_t Error;              // 56
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;                           // 60
  void (*Run)(AXO_FbMoveLinearAbsolute* self);  // 64
};

struct AXO_FbMoveLinearRelative {
  std::uint32_t AxesGroup;  // 0
  std::uint8_t Execute;     // 4
  std::uint8_t reserved0[3];
  double* Distance;  // 8: relative to the start of the move
  double Velocity;   // 12
  double Acceleration;
  double Jerk;
  std::uint32_t CoordSystem;  // 36
  AXO_BufferMode BufferMode;  // 40
  std::uint32_t TransitionMode;  // 44
  double* TransitionParameter;   // 48
  std::uint8_t Done;             // 52
  std::uint8_t Busy;
  std::uint8_t Active;
  std::uint8_t CommandAborted;
  std::uint8_t Error;  // 56
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;                           // 60
  void (*Run)(AXO_FbMoveLinearRelative* self);  // 64
};

// The fields of the three circular moves up to `ErrorID`.
#define AXO_FB_CIRCULAR_FIELDS                                                   \
  std::uint32_t AxesGroup;   /* 0 */                                             \
  std::uint8_t Execute;      /* 4 */                                             \
  std::uint8_t reserved0[3];                                                     \
  AXO_CircularMode CircMode; /* 8: 0 aux point on the arc, 1 centre */           \
  double* AuxPoint;          /* 12 */                                            \
  double* EndPoint;          /* 16 */                                            \
  AXO_CircularPathchoice PathChoice; /* 20 */                                    \
  double Velocity;                   /* 24 */                                    \
  double Acceleration;               /* 32 */                                    \
  double Jerk;                       /* 40 */                                    \
  std::uint32_t CoordSystem;         /* 48: 0 to 2 */                            \
  AXO_BufferMode BufferMode;         /* 52 */                                    \
  std::uint32_t TransitionMode;      /* 56 */                                    \
  double* TransitionParameter;       /* 60 */                                    \
  std::uint8_t Done;                 /* 64 */                                    \
  std::uint8_t Busy;                                                             \
  std::uint8_t Active;                                                           \
  std::uint8_t CommandAborted;                                                   \
  std::uint8_t Error; /* 68 */                                                   \
  std::uint8_t reserved1[3];                                                     \
  AXO_Result ErrorID; /* 72 */

struct AXO_FbMoveCircularAbsolute {
  AXO_FB_CIRCULAR_FIELDS
  void (*Run)(AXO_FbMoveCircularAbsolute* self);  // 76
};

struct AXO_FbMoveCircularAbsoluteCont {
  AXO_FB_CIRCULAR_FIELDS
  std::uint8_t ContinuousUpdate;  // 76
  std::uint8_t reserved2[3];
  void (*Run)(AXO_FbMoveCircularAbsoluteCont* self);  // 80
};

// AuxPoint and EndPoint relative to the start of the move.
struct AXO_FbMoveCircularRelative {
  AXO_FB_CIRCULAR_FIELDS
  void (*Run)(AXO_FbMoveCircularRelative* self);  // 76
};

#undef AXO_FB_CIRCULAR_FIELDS

// The fields of GroupStop and GroupHalt up to `ErrorID`.
#define AXO_FB_GROUP_BRAKE_FIELDS                          \
  std::uint32_t AxesGroup; /* 0 */                         \
  std::uint8_t Execute;    /* 4 */                         \
  std::uint8_t reserved0[3];                               \
  double Deceleration;    /* 8: > 0 */                     \
  double Jerk;            /* 16: > 0 */                    \
  std::uint8_t reserved1[4]; /* 24: kept free, never read */ \
  std::uint8_t Done;      /* 28 */                         \
  std::uint8_t Busy;                                       \
  std::uint8_t Active;                                     \
  std::uint8_t CommandAborted;                             \
  std::uint8_t Error; /* 32 */                             \
  std::uint8_t reserved2[3];                               \
  AXO_Result ErrorID; /* 36 */

struct AXO_FbGroupStop {
  AXO_FB_GROUP_BRAKE_FIELDS
  void (*Run)(AXO_FbGroupStop* self);  // 40
};

struct AXO_FbGroupHalt {
  AXO_FB_GROUP_BRAKE_FIELDS
  void (*Run)(AXO_FbGroupHalt* self);  // 40
};

#undef AXO_FB_GROUP_BRAKE_FIELDS
#pragma pack(pop)

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbMoveLinearAbsolute) == 68 && offsetof(AXO_FbMoveLinearAbsolute, ContinuousUpdate) == 5 &&
                  offsetof(AXO_FbMoveLinearAbsolute, Position) == 8 &&
                  offsetof(AXO_FbMoveLinearAbsolute, Velocity) == 12 &&
                  offsetof(AXO_FbMoveLinearAbsolute, Jerk) == 28 &&
                  offsetof(AXO_FbMoveLinearAbsolute, CoordSystem) == 36 &&
                  offsetof(AXO_FbMoveLinearAbsolute, TransitionParameter) == 48 &&
                  offsetof(AXO_FbMoveLinearAbsolute, Done) == 52 && offsetof(AXO_FbMoveLinearAbsolute, Error) == 56 &&
                  offsetof(AXO_FbMoveLinearAbsolute, ErrorID) == 60 && offsetof(AXO_FbMoveLinearAbsolute, Run) == 64,
              "MoveLinearAbsolute record on the target");
static_assert(sizeof(AXO_FbMoveLinearRelative) == 68 && offsetof(AXO_FbMoveLinearRelative, Distance) == 8 &&
                  offsetof(AXO_FbMoveLinearRelative, BufferMode) == 40 &&
                  offsetof(AXO_FbMoveLinearRelative, TransitionParameter) == 48 &&
                  offsetof(AXO_FbMoveLinearRelative, Done) == 52 && offsetof(AXO_FbMoveLinearRelative, ErrorID) == 60 &&
                  offsetof(AXO_FbMoveLinearRelative, Run) == 64,
              "MoveLinearRelative record on the target");
static_assert(sizeof(AXO_FbMoveCircularAbsolute) == 80 && offsetof(AXO_FbMoveCircularAbsolute, CircMode) == 8 &&
                  offsetof(AXO_FbMoveCircularAbsolute, AuxPoint) == 12 &&
                  offsetof(AXO_FbMoveCircularAbsolute, EndPoint) == 16 &&
                  offsetof(AXO_FbMoveCircularAbsolute, PathChoice) == 20 &&
                  offsetof(AXO_FbMoveCircularAbsolute, Velocity) == 24 &&
                  offsetof(AXO_FbMoveCircularAbsolute, Jerk) == 40 &&
                  offsetof(AXO_FbMoveCircularAbsolute, CoordSystem) == 48 &&
                  offsetof(AXO_FbMoveCircularAbsolute, BufferMode) == 52 &&
                  offsetof(AXO_FbMoveCircularAbsolute, TransitionMode) == 56 &&
                  offsetof(AXO_FbMoveCircularAbsolute, TransitionParameter) == 60 &&
                  offsetof(AXO_FbMoveCircularAbsolute, Done) == 64 &&
                  offsetof(AXO_FbMoveCircularAbsolute, Error) == 68 &&
                  offsetof(AXO_FbMoveCircularAbsolute, ErrorID) == 72 &&
                  offsetof(AXO_FbMoveCircularAbsolute, Run) == 76,
              "MoveCircularAbsolute record on the target");
static_assert(sizeof(AXO_FbMoveCircularAbsoluteCont) == 84 &&
                  offsetof(AXO_FbMoveCircularAbsoluteCont, ErrorID) == 72 &&
                  offsetof(AXO_FbMoveCircularAbsoluteCont, ContinuousUpdate) == 76 &&
                  offsetof(AXO_FbMoveCircularAbsoluteCont, Run) == 80,
              "MoveCircularAbsoluteCont record on the target");
static_assert(sizeof(AXO_FbMoveCircularRelative) == 80 && offsetof(AXO_FbMoveCircularRelative, ErrorID) == 72 &&
                  offsetof(AXO_FbMoveCircularRelative, Run) == 76,
              "MoveCircularRelative record on the target");
static_assert(sizeof(AXO_FbGroupStop) == 44 && offsetof(AXO_FbGroupStop, Deceleration) == 8 &&
                  offsetof(AXO_FbGroupStop, Jerk) == 16 && offsetof(AXO_FbGroupStop, Done) == 28 &&
                  offsetof(AXO_FbGroupStop, Error) == 32 && offsetof(AXO_FbGroupStop, ErrorID) == 36 &&
                  offsetof(AXO_FbGroupStop, Run) == 40 && sizeof(AXO_FbGroupHalt) == 44 &&
                  offsetof(AXO_FbGroupHalt, ErrorID) == 36 && offsetof(AXO_FbGroupHalt, Run) == 40,
              "GroupStop and GroupHalt records on the target");
#endif

extern "C" {

// Create: 0 and *record the block's record (coordinate arrays allocated and
// zero-filled); 257 a null entity or record pointer, 258 no memory, 259 an
// entity that is no motion environment. A failure writes nothing and leaves
// nothing allocated. Release withdraws the block's command, frees the arrays
// and the block; null does nothing.
AXO_API AXO_Result AXO_FbMoveLinearAbsoluteCreate(QelRefRegistryEntity* entity, AXO_FbMoveLinearAbsolute** record);
AXO_API void AXO_FbMoveLinearAbsoluteRelease(AXO_FbMoveLinearAbsolute* record);
AXO_API AXO_Result AXO_FbMoveLinearRelativeCreate(QelRefRegistryEntity* entity, AXO_FbMoveLinearRelative** record);
AXO_API void AXO_FbMoveLinearRelativeRelease(AXO_FbMoveLinearRelative* record);
AXO_API AXO_Result AXO_FbMoveCircularAbsoluteCreate(QelRefRegistryEntity* entity,
                                                    AXO_FbMoveCircularAbsolute** record);
AXO_API void AXO_FbMoveCircularAbsoluteRelease(AXO_FbMoveCircularAbsolute* record);
AXO_API AXO_Result AXO_FbMoveCircularAbsoluteContCreate(QelRefRegistryEntity* entity,
                                                        AXO_FbMoveCircularAbsoluteCont** record);
AXO_API void AXO_FbMoveCircularAbsoluteContRelease(AXO_FbMoveCircularAbsoluteCont* record);
AXO_API AXO_Result AXO_FbMoveCircularRelativeCreate(QelRefRegistryEntity* entity,
                                                    AXO_FbMoveCircularRelative** record);
AXO_API void AXO_FbMoveCircularRelativeRelease(AXO_FbMoveCircularRelative* record);
AXO_API AXO_Result AXO_FbGroupStopCreate(QelRefRegistryEntity* entity, AXO_FbGroupStop** record);
AXO_API void AXO_FbGroupStopRelease(AXO_FbGroupStop* record);
AXO_API AXO_Result AXO_FbGroupHaltCreate(QelRefRegistryEntity* entity, AXO_FbGroupHalt** record);
AXO_API void AXO_FbGroupHaltRelease(AXO_FbGroupHalt* record);

}  // extern "C"
