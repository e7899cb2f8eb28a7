// The axes group: up to maxAxes member axes moved as one unit along paths of
// three coordinates, through the group's own command buffer. Without a
// kinematic transform (axo_group.h) the first three slots are the three coordinates; with
// one, the host's forward and inverse functions convert between coordinates
// and joints. The group administration blocks construct, fill and release
// groups; the environment runs their Begin, their buffers and their Commit,
// groups before axes; the group command entry points (mc_command.h) read the
// members' limits.
//
// A registry object: its first word holding AXO_GROUP_KIND tells it is one.
//
// Locking: the record has no lock of its own; its command buffer's lock
// (when the environment asks for buffer locks) guards it too. Add, Remove,
// InvalidateAxis, the state setters and Begin take it; the buffer callbacks
// run inside the buffer's Process, which holds it. Lock order: the
// environment's cycle lock, then the group buffer's lock, then a member
// axis's lock (taken around the member's state and membership).
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/axo_group.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

struct AxoAxis;
struct AxoCommandBuffer;

inline constexpr std::uint32_t AXO_GROUP_KIND = 128;

// A member slot: an empty slot holds a null axis; valid is 0 once the axis
// was released (the pointer then names freed memory and is never followed).
struct AxoAxesGroupMember {
  AxoAxis* axis;
  std::uint8_t valid;
};

// Fields in their fixed order. A plain record (the block allocates the 128
// bytes): AxoAxesGroupConstruct and AxoAxesGroupDestruct are its constructor
// and destructor, so a hand-filled record stays possible for tests.
struct AxoAxesGroup {
  std::uint32_t kind;  // AXO_GROUP_KIND
  std::uint32_t state;  // AXO_AxesGroupState
  std::uint32_t errorId;
  std::uint32_t constructionResult;
  std::uint32_t maxAxes;  // member slots
  AxoAxesGroupMember* members;  // maxAxes slots
  AxoGroupJoint* jointsPrevious;  // maxAxes entries
  AxoGroupJoint* jointsCurrent;
  AxoCommandBuffer* commandBuffer;  // owned by the group
  AxoKinTransform* kinTransform;  // the host's, or null
  double cycleTimeS;
  char name[64];
  double traveledLength;
  std::uint8_t reserved[8];

  // Clears the valid flag of the slot that holds axis (the pointer stays);
  // whether a slot held it. False for null. Called when an axis is destroyed.
  bool InvalidateAxis(const AxoAxis* axis);
  // Whether a slot holds an axis that was released.
  bool ContainsReleasedAxis() const;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AxoAxesGroup) == AXO_GROUP_KIND && offsetof(AxoAxesGroup, maxAxes) == 16 &&
                  offsetof(AxoAxesGroup, members) == 20 && offsetof(AxoAxesGroup, jointsPrevious) == 24 &&
                  offsetof(AxoAxesGroup, jointsCurrent) == 28 && offsetof(AxoAxesGroup, kinTransform) == 36 &&
                  offsetof(AxoAxesGroup, reserved) == 120 && offsetof(AxoAxesGroup, commandBuffer) == 32 &&
                  offsetof(AxoAxesGroup, cycleTimeS) == 40 && offsetof(AxoAxesGroup, name) == 48 &&
                  offsetof(AxoAxesGroup, traveledLength) == 112,
              "the target's group record");
#endif
static_assert(offsetof(AxoAxesGroup, kind) == 0 && AXO_GROUP_KIND == 128, "readers test the first word");

// ---- Construction ----

// Constructor: Disabled, maxAxes slots from the environment, named
// "Group_<n>" from a process-wide counter that starts at 0, its own command
// buffer with the group's callbacks, accepted by the environment. Returns
// and stores constructionResult: 257 a null record; 258 no memory; the
// buffer's refusal; 283 the environment refused the group (full, or already
// in). A group whose result is not 0 must be destructed again.
AXO_Result AxoAxesGroupConstruct(AxoAxesGroup* group);
// Destructor: the group first leaves the environment's lists (a running
// cycle ends before), then goes Disabled (its members with it), and its
// buffer is reset, uninitialised and freed with the slot and joint arrays.
// Null does nothing.
void AxoAxesGroupDestruct(AxoAxesGroup* group);

// ---- States ----

// A changed state posts 0x60000118 {old, new, 0, 0}, clears errorId, and
// takes the valid members along: Disabled gives membership 1 and
// StandStill, Standby membership 2 and StandStill, Stopping, Homing and
// Moving membership 2 and SynchronizedMotion. The same state does nothing.
void AxoGroupSetState(AxoAxesGroup* group, std::uint32_t state);
void AxoGroupSetDisabled(AxoAxesGroup* group);
void AxoGroupSetStopping(AxoAxesGroup* group);
void AxoGroupSetHoming(AxoAxesGroup* group);
void AxoGroupSetStandby(AxoAxesGroup* group);
void AxoGroupSetMoving(AxoAxesGroup* group);
// ErrorStop with code: posts 0x20000119 {code} and 0x60000118 {old, 1, 0,
// 0}. A group in ErrorStop keeps its first code. The members are not touched.
void AxoGroupSetErrorstop(AxoAxesGroup* group, std::uint32_t code);

// ---- Members ----

// Puts axis into slot. 257 a null argument; 1208 the slot is not below
// maxAxes or is occupied; 1141 a valid member has the axis's registry
// handle. Posts 0x60000120 {slot, axis name} (68 bytes) when the ring keeps
// severity 0x60000000; the axis's membership becomes 1 in a Disabled group,
// else 2.
AXO_Result AxoAxesGroupAddAxis(AxoAxesGroup* group, AxoAxis* axis, std::uint32_t slot);
// Empties slot. 257 a null group; 1208 the slot is not below maxAxes or is
// empty. Posts 0x60000121 with the axis name, or, for a released axis,
// "Some axis with axis id in group = <slot>"; a valid axis's membership
// becomes 0 (a released one is not touched).
AXO_Result AxoAxesGroupRemoveAxis(AxoAxesGroup* group, std::uint32_t slot);
// Slots holding an axis pointer, valid or not; 0 for null.
std::uint32_t AxoAxesGroupSize(const AxoAxesGroup* group);

// ---- Cycle ----

// After every axis's Begin: nothing for null or a Disabled group; a
// released member gives ErrorStop 1142; else the first member in ErrorStop,
// in slot order, passes its errorId on. Allocates nothing.
void AxoAxesGroupBegin(AxoAxesGroup* group);
// The group has no Commit work of its own.
void AxoAxesGroupCommit(AxoAxesGroup* group);

// ---- Command-buffer callbacks (owner = the group) ----

// Reads the valid members' set-points into jointsCurrent and turns them into
// the state: the first min(maxAxes, 3) joints as coordinates (the others left
// as they are), or the forward transform (answer 0: ErrorStop 326).
void AxoGetStateFromGroup(void* group, AXO_StateOfMotion3d* state);
// Turns the set-point into joints (jointsCurrent; the last cycle's become
// jointsPrevious) and writes them to the valid members, adding the joints'
// step to traveledLength. Without a transform coordinate i drives slot i for
// i < 3; slots 3 and up keep their joints and their axes are not written.
// With one: an answer of exactly 1 (positions only) takes velocities and
// accelerations as finite differences over cycleTimeS; an answer of 0 is
// ErrorStop 327, and the previous joints stay: no axis is written.
void AxoSetStateToGroup(void* group, const AXO_StateOfMotion3d* setPoint);
// The last command finished: Standby. Null does nothing.
void AxoAxesGroupOnLastActiveFinish(void* group);
// The command that drove the group went away with nothing behind it: with
// a member moving, each moving member brakes in ErrorStop 269
// (AxoAxisOnActiveCommandLost) and the group goes to ErrorStop 269; with
// every member at rest, the members are held exactly at rest (StandStill)
// and the group goes to Standby; a group in ErrorStop or Disabled then
// stays as it is. Called under the group buffer's lock.
void AxoAxesGroupOnActiveCommandLost(void* group);
