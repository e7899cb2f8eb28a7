// Axes groups of the motion core as the host sees them: a group is a named
// object of the host's reference registry, reached by its 32-bit handle,
// made and filled by the group administration blocks.
//
// Threads: any thread may call these functions.
#pragma once

#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine_types/axo_types.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

// Position, velocity and acceleration of one joint.
struct AxoGroupJoint {
  double position;
  double velocity;
  double acceleration;
};

// ---- Kinematic transform (the host's; SetKinTransform hands it to a group) ----

// Validity bits of a transform's answer; 0 means it failed.
inline constexpr int8_t AXO_KIN_POSITIONS = 1;
inline constexpr int8_t AXO_KIN_VELOCITIES = 2;
inline constexpr int8_t AXO_KIN_ACCELERATIONS = 4;

// A transform's answer: the validity bits first, the rest the host's.
struct AxoKinTransformResult {
  int8_t valid;
  uint8_t host[15];
};

// The host's table. forward fills the three-coordinate state from the slot
// count's joints; inverse fills the joints from the set-point, given the
// previous joints. The group calls them in the cycle thread, the group read
// blocks the forward one in theirs; the table stays the caller's.
struct AxoKinTransform {
  void (*forward)(AxoKinTransformResult* result, const AxoKinTransform* table, uint32_t slots,
                  const AxoGroupJoint* joints, AXO_StateOfMotion3d* state);
  void (*inverse)(AxoKinTransformResult* result, const AxoKinTransform* table, const AXO_StateOfMotion3d* setPoint,
                  uint32_t slots, const AxoGroupJoint* previous, AxoGroupJoint* joints);
};

extern "C" {

// 1 when groupHandle names a group, axisHandle names an axis, and a valid
// slot of the group holds an axis whose own handle is axisHandle; 0
// otherwise (a released member included).
AXO_API uint8_t AXO_IsAxisInAxesGroup(QelRefRegistryEntity* entity, uint32_t groupHandle, uint32_t axisHandle);

}  // extern "C"
