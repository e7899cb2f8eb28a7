// Commands: what a function block (or an axis, for its maintain-velocity
// command) places on an axis or a group. The two configurations callers
// fill and their conversion into the movable's configuration with the axis's
// or the members' limits applied; AxoCommand, one slot of a command buffer
// with its state machine and its list of absorbed commands; and the entry
// points through which blocks attach, update and release commands.
//
// Threads: the entry points run in the thread that runs the blocks and take
// the command buffer's lock (when it has one) around the buffer call; the
// AxoCommand operations run in the cycle thread inside the buffer's Process,
// which holds the same lock, so adapters are called with it held. The entry
// points and the AxoCommand operations allocate nothing.
#pragma once

#include <cstdint>

#include "kernel/mc_bufferable.h"
#include "kernel/mc_fb_movable.h"
#include "kernel/mc_transition.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

struct AxoAxis;
struct AxoAxesGroup;

// A single-axis command, filled by the caller.
struct AxoCommandCfgPart1 {
  std::uint8_t relative;  // non-zero: position is a distance from the command's start
  double position;
  double endVelocity;  // signed; velocity moves
  double extraLimit;   // MoveAbsolute and MoveRelative pass their deceleration here
  double velocityLimit;      // > 0 unless the movement type is 0 or 4
  double accelerationLimit;  // > 0 unless the movement type is 0
  double jerkLimit;          // > 0 unless the movement type is 0
  tagInternalAxoCmbBufferCmdExtData ext;  // movement type, direction; the rest zero
};

// An axes-group command; the coordinate arrays hold one value per member
// slot and may be null.
struct AxoCommandCfgPart4 {
  std::uint32_t coordinateSystem;  // checked by the block, not used here
  std::uint8_t relative;
  const double* target;
  double extraLimit;
  const double* auxPoint;
  double velocityLimit;
  double accelerationLimit;
  double jerkLimit;
  std::uint32_t transitionMode;  // 0 to 5
  const double* transitionParameter;
  tagInternalAxoCmbBufferCmdExtData ext;  // movement type, circular mode, path choice
};

// The movable configuration of a single-axis command: position as the first
// target coordinate, the end velocity's magnitude and the three limits cut to
// the axis's maxima (a zero end velocity, -0.0 too, gives +0.0). An absolute
// position move (type 1) carries the axis's modulo flag in the first byte of
// choice and the axis's modulo range. Everything else is zero.
AxoFbMovableCfg AxoCommandCfgPart1ToAxoFbMovableCfg(const AxoCommandCfgPart1* cfg, const AxoAxis* axis);
// The movable configuration of a group command: the first min(maxAxes, 3)
// coordinates of target, aux point and transition parameter (those given),
// the limits cut to the maxima of the valid members among those slots (the
// caller's limits when there is none), end velocity zero.
AxoFbMovableCfg ConvertAxoCommandCfgPart4(const AxoAxesGroup* group, const AxoCommandCfgPart4* cfg);

// States of a slot.
enum AxoCommandState : std::uint32_t {
  AXO_COMMAND_FREE = 0,
  AXO_COMMAND_PENDING = 1,
  AXO_COMMAND_BUSY = 2,
  AXO_COMMAND_DONE = 3,  // at its goal, still producing set-points
  AXO_COMMAND_FINISHED = 4,
  AXO_COMMAND_ERROR = 5,
};

// One command slot. The absorbed list holds borrowed pointers to other slots
// of the same buffer: 0 <= absorbedBegin <= absorbedEnd <= absorbedCapacity,
// positions outside [begin, end) are null.
class AxoCommand {
 public:
  // Allocates the absorbed list of capacity entries from the host; when that
  // fails the capacity is 0 (the command can absorb nothing).
  explicit AxoCommand(std::int32_t capacity);
  ~AxoCommand();
  AxoCommand(const AxoCommand&) = delete;
  AxoCommand& operator=(const AxoCommand&) = delete;

  // Pending, with the requester and its modes; the list emptied; the
  // requester's movable (if any) takes cfg, the override, the processor pair
  // and the name.
  void Initialize(AxoFbBufferable* bufferable, AXO_BufferMode bufferMode, AxoFbAbortingPolicy policy,
                  const AxoFbMovableCfg* cfg, const AxoOverride* override, AxoTrajectoryProcessor* processor,
                  const char* name);
  // Free, and no requester.
  void Uninitialize();
  // 1 when the requester's movable took a changed configuration, else 0.
  std::uint32_t Update(const AxoFbMovableCfg* cfg);
  // One cycle: the absorbed commands first (each with its movable's absorbed
  // flag, on the same in and out), then the active adapter once while
  // Pending, then the process adapter, whose answer sets the state (0 Busy,
  // 1 Done, 2 Finished, anything else Error). Finished gives every absorbed
  // command a last processing with its absorbed-done flag; Error sends each
  // absorbed requester 344. A Free command (released while its order entry
  // stayed) stays Free, a Finished one becomes Error; no adapter is called.
  void Process(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out);
  // Error (a Free slot stays Free), the abort adapter, then Abort of every
  // absorbed command.
  void Abort();
  // The error adapter with code, Error (a Free slot stays Free), then Abort
  // of every absorbed command.
  void SetError(AXO_Result code);

  std::uint32_t state;  // AxoCommandState
  AXO_BufferMode bufferMode;
  AxoFbAbortingPolicy abortingPolicy;
  AxoFbBufferable* bufferable;  // borrowed
  std::int32_t absorbedBegin;
  std::int32_t absorbedEnd;
  std::int32_t absorbedCapacity;
  AxoCommand** absorbed;

 private:
  // Aborts and drops every absorbed command.
  void AbortAbsorbed();
  // Drops null positions from the ends and closes the gaps, order kept.
  void CompactAbsorbed();
  void ClearAbsorbed();
};

// ---- Entry points ----
// Checks, in order: 257 a null argument; 265 an axis in an enabled group;
// with a movement type other than 0: 1188 a velocity limit not above 0
// (not tested for type 4), 1189 acceleration, 1190 jerk.

// Queues the command under the buffer's lock; the slot index becomes the
// requester's command id. 268 (command id 0xFFFF) when no slot is free.
AXO_Result AxoAxisAttachCommand(AxoAxis* axis, AxoFbBufferable* bufferable, AXO_BufferMode bufferMode,
                                AxoFbAbortingPolicy policy, const AxoCommandCfgPart1* cfg);
// Changes the queued command named by the requester's command id: 269 for an
// id that names no slot (0xFFFF, or not below the slot count) or a Free or
// Error slot; 0 and nothing changes for a Finished one.
AXO_Result AxoAxisUpdateCommand(AxoAxis* axis, AxoFbBufferable* bufferable, const AxoCommandCfgPart1* cfg);
// Releases the requester's slot under the buffer's lock. Nothing when the
// requester is null, its registry leads to no environment, the environment
// no longer lists the axis, or the axis has no buffer: safe from a block's
// destructor after the axis was released.
void AxoAxisDetachCommand(AxoAxis* axis, AxoFbBufferable* bufferable);
// The group forms, under the group buffer's lock; no group-membership check.
AXO_Result AxoGroupAppendCommand(AxoAxesGroup* group, AxoFbBufferable* bufferable, AXO_BufferMode bufferMode,
                                 AxoFbAbortingPolicy policy, const AxoCommandCfgPart4* cfg);
// 0, also for an id that names no slot (the buffer ignores it).
AXO_Result AxoGroupUpdateCommand(AxoAxesGroup* group, AxoFbBufferable* bufferable, const AxoCommandCfgPart4* cfg);
void AxoGroupReleaseCommandId(AxoAxesGroup* group, AxoFbBufferable* bufferable);
