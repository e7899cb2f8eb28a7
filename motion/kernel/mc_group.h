// The axes-group record: up to maxAxes member axes moved as one unit along
// paths of three coordinates, through the group's own command buffer. The
// environment processes, computes and rebuilds the group's buffer, and the
// group command entry points (mc_command.h) read the members' limits; the
// group's own operations (construction, members, states, the buffer
// callbacks) are built on this record by the group's source.
//
// A registry object: its first word holding AXO_GROUP_KIND tells it is one.
// The record has no lock of its own; its command buffer's lock guards the
// commands.
#pragma once

#include <cstddef>
#include <cstdint>

struct AxoAxis;
struct AxoCommandBuffer;
struct AxoKinTransform;

inline constexpr std::uint32_t AXO_GROUP_KIND = 128;

// A member slot: an empty slot holds a null axis; valid is 0 once the axis
// was released (the pointer then names freed memory and is never followed).
struct AxoAxesGroupMember {
  AxoAxis* axis;
  std::uint8_t valid;
};

// Position, velocity and acceleration of one joint.
struct AxoGroupJoint {
  double position;
  double velocity;
  double acceleration;
};

// Fields in their fixed order.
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
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AxoAxesGroup) == 128 && offsetof(AxoAxesGroup, commandBuffer) == 32 &&
                  offsetof(AxoAxesGroup, cycleTimeS) == 40 && offsetof(AxoAxesGroup, name) == 48 &&
                  offsetof(AxoAxesGroup, traveledLength) == 112,
              "the target's group record");
#endif
static_assert(offsetof(AxoAxesGroup, kind) == 0, "readers test the first word");
