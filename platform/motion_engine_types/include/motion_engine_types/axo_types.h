// Stand-in for the host framework's motion types library
// (libmotion_engine_types): the value types that the motion core shares with
// the host, and the texts of its result codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "curve_math/math_util.h"
#include "motion_engine/axo_result.h"

#define AXO_TYPES_API __attribute__((visibility("default")))

// Position, velocity and acceleration of up to three coordinates; a single
// axis uses x only.
struct AXO_StateOfMotion3d {
  QelVector3R position;
  QelVector3R velocity;
  QelVector3R acceleration;
};
static_assert(sizeof(AXO_StateOfMotion3d) == 72);
static_assert(offsetof(AXO_StateOfMotion3d, velocity) == 24 && offsetof(AXO_StateOfMotion3d, acceleration) == 48);

// How a new command joins the one before it.
enum AXO_BufferMode : std::uint32_t {
  AXO_BUFFER_MODE_ABORTING = 0,          // supersedes the running command
  AXO_BUFFER_MODE_BUFFERED = 1,          // follows it without a planned join
  AXO_BUFFER_MODE_BLENDING_LOW = 2,      // blends at the lower of the two velocities
  AXO_BUFFER_MODE_BLENDING_PREVIOUS = 3, // at the velocity of the command before
  AXO_BUFFER_MODE_BLENDING_NEXT = 4,     // at the velocity of the new command
  AXO_BUFFER_MODE_BLENDING_HIGH = 5,     // at the higher of the two
};

// What the aux point of an arc is.
enum AXO_CircularMode : std::int32_t {
  AXO_CIRCULAR_MODE_BORDER = 0,  // a point on the arc
  AXO_CIRCULAR_MODE_CENTER = 1,  // the circle's centre
  AXO_CIRCULAR_MODE_RADIUS = 2,  // accepted by the blocks, not by the transitions
};

// Which of the two arcs around a given centre is meant (centre mode only).
enum AXO_CircularPathchoice : std::int32_t {
  AXO_PATHCHOICE_CLOCKWISE = 0,
  AXO_PATHCHOICE_COUNTER_CLOCKWISE = 1,
  AXO_PATHCHOICE_UNSPECIFIED = 2,  // border mode: the point on the arc decides
};

enum AXO_AxisState : std::uint32_t {
  AXO_AXIS_STATE_ERROR_STOP = 1,
  AXO_AXIS_STATE_DISABLED = 2,
  AXO_AXIS_STATE_STOPPING = 4,
  AXO_AXIS_STATE_HOMING = 8,
  AXO_AXIS_STATE_STAND_STILL = 16,
  AXO_AXIS_STATE_DISCRETE_MOTION = 32,
  AXO_AXIS_STATE_CONTINUOUS_MOTION = 64,
  AXO_AXIS_STATE_SYNCHRONIZED_MOTION = 128,
  AXO_AXIS_STATE_DETACHED = 144,
};

enum AXO_AxesGroupState : std::uint32_t {
  AXO_GROUP_STATE_ERROR_STOP = 1,
  AXO_GROUP_STATE_DISABLED = 2,
  AXO_GROUP_STATE_STOPPING = 4,
  AXO_GROUP_STATE_HOMING = 8,
  AXO_GROUP_STATE_STANDBY = 16,
  AXO_GROUP_STATE_MOVING = 32,
};

// Axis parameters of the read and write parameter functions; numbers that are
// not listed are refused by them.
enum AXO_ParameterId : std::uint32_t {
  AXO_PARAM_PositionLagMonitoring = 4,
  AXO_PARAM_PositionLagValue = 5,
  AXO_PARAM_PositionLagTimeout = 6,
  AXO_PARAM_PositionWindowMonitoring = 7,
  AXO_PARAM_PositionWindowValue = 8,
  AXO_PARAM_PositionWindowTime = 9,
  AXO_PARAM_StateCycles = 10,
  AXO_PARAM_CommandedPosition = 11,
  AXO_PARAM_CommandedVelocity = 12,
  AXO_PARAM_CommandedAcceleration = 13,
  AXO_PARAM_ActualPosition = 14,
  AXO_PARAM_ActualVelocity = 15,
  AXO_PARAM_ActualAcceleration = 16,
  AXO_PARAM_MaxVelocity = 17,
  AXO_PARAM_MaxAcceleration = 18,
  AXO_PARAM_MaxJerk = 19,
  AXO_PARAM_PositionDeviation = 20,
  AXO_PARAM_VelocityDeviation = 21,
  AXO_PARAM_POSITIONAL_LIMITS = 22,
  AXO_PARAM_SoftLimitNegative = 23,
  AXO_PARAM_SoftLimitPositive = 24,
  AXO_PARAM_ModuloEnd = 33,
  AXO_PARAM_ModuloStart = 34,
  AXO_PARAM_Modulo = 35,
  AXO_PARAM_OwnLock = 36,
  AXO_PARAM_CommandedPositionRaw = 37,
  AXO_PARAM_ActualPositionRaw = 38,
  AXO_PARAM_PrimaryProfileFlag = 39,
  AXO_PARAM_SecondaryProfileFlag = 40,
  AXO_PARAM_PrimaryProfileSelector = 41,
  AXO_PARAM_PrimaryProfileValue = 42,
  AXO_PARAM_SecondaryProfileSelector = 43,
  AXO_PARAM_SecondaryProfileValue = 44,
  AXO_PARAM_DynamicsCheckOff = 45,
  AXO_PARAM_PositionScale = 48,
  AXO_PARAM_VelocityScale = 49,
  AXO_PARAM_SyncTolerance = 50,
};

static_assert(sizeof(AXO_BufferMode) == 4 && sizeof(AXO_CircularMode) == 4 && sizeof(AXO_CircularPathchoice) == 4 &&
              sizeof(AXO_AxisState) == 4 && sizeof(AXO_AxesGroupState) == 4 && sizeof(AXO_ParameterId) == 4);

extern "C" {

// A static, zero-terminated text for every code; "Unknown error" for a code
// without one. Never null; allocates nothing; safe from any thread.
AXO_TYPES_API const char* AXO_ErrorDescription(AXO_Result code);

}
