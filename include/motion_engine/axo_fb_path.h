// The path blocks. AddLinearToPath and AddCircularToPath append one point to
// a path (axo_path_data.h) on a rising edge of `Execute`; a point with
// `BufferMode` 0 (aborting) empties the path first and so starts a new one.
// PathSelect copies the points of `SourcePath` into `Path`. MovePath runs a
// path on an axes group: it feeds one segment per Run to MoveLinearAbsolute
// and MoveCircularAbsolute blocks of its own (five of each, made at its
// Create), keeping at most four started and not finished, so the group's
// buffer receives the segments in path order. The first segment takes
// MovePath's `BufferMode`, `TransitionMode` and `TransitionParameter`, later
// ones their points' own; a point's `deceleration` field is its jerk limit.
//
// Outputs of the three execute blocks: `Done` in the Run of the edge, or
// `Error` with `ErrorID`: 370 a handle that names no path; 368 the path is
// run by a MovePath block; 369 the path is full, or the source does not fit
// into `Path`; 1206 `AxesGroup` names no axes group (PathSelect); 1224
// `BufferMode` above 5, 1227 `TransitionMode` above 5 (add blocks).
//
// MovePath: `Busy`, `Active` while a segment runs, `Done` when every segment
// has finished, `CommandAborted` when a command took the group, or `Error`
// with `ErrorID`: 1206; 1224; 1227; 1230 `CoordSystem` above 2; 259 `Path`
// names no path; 1207 an empty path, or a point whose type is neither 1
// (line) nor 2 (arc) or whose velocity, acceleration or jerk is negative
// (nothing is queued); 257 no idle inner block for the next segment; the
// inner blocks' codes as they come. While it runs a path (from its edge
// until `Execute` falls) the path cannot be changed by the blocks or
// released; releasing the block while it runs gives the path free.
//
// `TransitionParameter` of MovePath points to an array of groupMaxAxes
// doubles (at least 3) that Create allocates zero-filled and Release frees.
//
// Threads and faults: see motion_engine/axo_fb.h. The records are an
// external binary interface; their layouts are fixed (pointers are 4 bytes
// on the target).
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
struct AXO_FbPathSelect {
  std::uint32_t AxesGroup;   // 0
  std::uint32_t Path;        // 4: receives the points
  std::uint32_t SourcePath;  // 8
  std::uint8_t Execute;      // 12
  std::uint8_t reserved0[3];
  std::uint32_t reserved1;  // 16: not read
  std::uint8_t Done;        // 20
  std::uint8_t Busy;        // 21
  std::uint8_t Error;       // 22
  std::uint8_t reserved2;
  AXO_Result ErrorID;                   // 24
  void (*Run)(AXO_FbPathSelect* self);  // 28
};

struct AXO_FbAddLinearToPath {
  std::uint32_t Path;  // 0
  std::uint8_t Execute;  // 4
  std::uint8_t reserved0[3];
  double Position[3];                // 8
  double Velocity;                   // 32
  double Acceleration;               // 40
  double Jerk;                       // 48
  AXO_BufferMode BufferMode;         // 56: default 1
  std::uint32_t TransitionMode;      // 60
  double TransitionParameter[3];     // 64
  std::uint8_t Done;                 // 88
  std::uint8_t Busy;                 // 89
  std::uint8_t Error;                // 90
  std::uint8_t reserved1;
  AXO_Result ErrorID;                        // 92
  void (*Run)(AXO_FbAddLinearToPath* self);  // 96
};

struct AXO_FbAddCircularToPath {
  std::uint32_t Path;    // 0
  std::uint8_t Execute;  // 4
  std::uint8_t reserved0[3];
  double EndPoint[3];             // 8
  double AuxPoint[3];             // 32: a point on the arc
  double Velocity;                // 56
  double Acceleration;            // 64
  double Jerk;                    // 72
  AXO_BufferMode BufferMode;      // 80: default 1
  std::uint32_t TransitionMode;   // 84
  double TransitionParameter[3];  // 88
  std::uint8_t Done;              // 112
  std::uint8_t Busy;              // 113
  std::uint8_t Error;             // 114
  std::uint8_t reserved1;
  AXO_Result ErrorID;                          // 116
  void (*Run)(AXO_FbAddCircularToPath* self);  // 120
};

struct AXO_FbMovePath {
  std::uint32_t AxesGroup;  // 0
  std::uint32_t Path;       // 4
  std::uint8_t Execute;     // 8
  std::uint8_t reserved0[3];
  std::uint32_t CoordSystem;     // 12
  AXO_BufferMode BufferMode;     // 16: first segment
  std::uint32_t TransitionMode;  // 20: first segment
  double* TransitionParameter;   // 24: first segment; groupMaxAxes doubles
  std::uint8_t Done;             // 28
  std::uint8_t Busy;             // 29
  std::uint8_t Active;           // 30
  std::uint8_t CommandAborted;   // 31
  std::uint8_t Error;            // 32
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;                 // 36
  void (*Run)(AXO_FbMovePath* self);  // 40
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbPathSelect, Execute) == 12 && offsetof(AXO_FbPathSelect, Done) == 20 &&
                  offsetof(AXO_FbPathSelect, ErrorID) == 24 && offsetof(AXO_FbPathSelect, Run) == 28,
              "PathSelect record");
static_assert(offsetof(AXO_FbAddLinearToPath, Position) == 8 && offsetof(AXO_FbAddLinearToPath, BufferMode) == 56 &&
                  offsetof(AXO_FbAddLinearToPath, TransitionParameter) == 64 &&
                  offsetof(AXO_FbAddLinearToPath, Done) == 88 && offsetof(AXO_FbAddLinearToPath, ErrorID) == 92 &&
                  offsetof(AXO_FbAddLinearToPath, Run) == 96,
              "AddLinearToPath record");
static_assert(offsetof(AXO_FbAddCircularToPath, AuxPoint) == 32 && offsetof(AXO_FbAddCircularToPath, Velocity) == 56 &&
                  offsetof(AXO_FbAddCircularToPath, BufferMode) == 80 &&
                  offsetof(AXO_FbAddCircularToPath, TransitionParameter) == 88 &&
                  offsetof(AXO_FbAddCircularToPath, Done) == 112 && offsetof(AXO_FbAddCircularToPath, ErrorID) == 116 &&
                  offsetof(AXO_FbAddCircularToPath, Run) == 120,
              "AddCircularToPath record");
static_assert(offsetof(AXO_FbMovePath, CoordSystem) == 12 && offsetof(AXO_FbMovePath, TransitionParameter) == 24,
              "MovePath record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbPathSelect) == 32 && sizeof(AXO_FbAddLinearToPath) == 100 &&
                  sizeof(AXO_FbAddCircularToPath) == 124, "path block records on the target");
static_assert(sizeof(AXO_FbMovePath) == 44 && offsetof(AXO_FbMovePath, Done) == 28 &&
                  offsetof(AXO_FbMovePath, Error) == 32 && offsetof(AXO_FbMovePath, ErrorID) == 36 &&
                  offsetof(AXO_FbMovePath, Run) == 40,
              "MovePath record on the target");
#endif

extern "C" {

// Create (257 a null argument, 258 no memory; MovePath also 259 an entity
// that is no motion environment and the codes of its inner blocks' Create)
// and Release (null is ignored).
AXO_API AXO_Result AXO_FbPathSelectCreate(QelRefRegistryEntity* entity, AXO_FbPathSelect** record);
AXO_API void AXO_FbPathSelectRelease(AXO_FbPathSelect* record);
AXO_API AXO_Result AXO_FbAddLinearToPathCreate(QelRefRegistryEntity* entity, AXO_FbAddLinearToPath** record);
AXO_API void AXO_FbAddLinearToPathRelease(AXO_FbAddLinearToPath* record);
AXO_API AXO_Result AXO_FbAddCircularToPathCreate(QelRefRegistryEntity* entity, AXO_FbAddCircularToPath** record);
AXO_API void AXO_FbAddCircularToPathRelease(AXO_FbAddCircularToPath* record);
AXO_API AXO_Result AXO_FbMovePathCreate(QelRefRegistryEntity* entity, AXO_FbMovePath** record);
AXO_API void AXO_FbMovePathRelease(AXO_FbMovePath* record);

}  // extern "C"
