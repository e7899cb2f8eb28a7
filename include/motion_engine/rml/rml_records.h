// Input, output and flag records of the jerk-limited trajectory generators,
// and their result values.
#pragma once

#include <cstdint>
#include <memory>

#include "motion_engine/rml/rml_polynomials.h"
#include "motion_engine/rml/rml_vector.h"

namespace rml {

// Results of the generators. Non-negative: success.
enum Result : int {
  kResultRunning = 0,              // the motion continues after this cycle
  kResultFinalStateReached = 1,    // the target state is reached within this cycle
  kErrorInvalidInput = -100,
  kErrorNoSolution = -101,
  kErrorSynchronisation = -102,
  kErrorDofCountMismatch = -103,
  kErrorPhaseSyncImpossible = -104,
  kErrorNullOutput = -105,
  kErrorExecutionTimeTooBig = -106,
  kErrorSampleTimeOutOfRange = -107,
  kErrorPositionalLimits = -108,   // positional limits are not watched: never produced
  kErrorOverrideOutOfRange = -109,
  kErrorMaxAcceleration = -110,    // a maximum acceleration not above 0
  kErrorMaxJerk = -111,            // a maximum jerk not above 0
  kErrorMaxVelocity = -112,        // a maximum velocity not above 0
  kErrorTargetVelocity = -113,     // |target velocity| above the maximum velocity
  kErrorValueRange = -114,         // value ratio above 1e8, min. sync. time above 1e10, or a non-finite value
};

// Synchronisation behaviours.
enum SyncBehaviour : uint8_t {
  kSyncPhaseIfPossible = 0,
  kSyncTimeOnly = 1,
  kSyncPhaseOnly = 2,
  kSyncNone = 3,
};

// Behaviours after the final state of a position motion is reached.
enum AfterFinalState : int32_t {
  kKeepTargetVelocity = 0,
  kRecomputeTrajectory = 1,
};

// Largest accepted ratio between the largest magnitude of a DOF's values and
// the smallest of its limits, and largest accepted times.
inline constexpr double kMaxValueRatio = 1e8;
inline constexpr double kMaxTime = 1e10;

class RML_API RMLPositionInputParameters {
 public:
  explicit RMLPositionInputParameters(unsigned dofs);

  // 0 when the record can be planned, else the specific negative code
  // (kErrorOverrideOutOfRange .. kErrorValueRange).
  int ValidityCode() const;

  unsigned dofs;
  double min_sync_time;
  double override_value;  // validated, without effect
  RMLBoolVector selection;
  RMLDoubleVector current_position;
  RMLDoubleVector current_velocity;
  RMLDoubleVector current_acceleration;
  RMLDoubleVector max_acceleration;
  RMLDoubleVector max_jerk;
  RMLDoubleVector target_velocity;
  RMLDoubleVector max_position;  // positional limits are not watched
  RMLDoubleVector min_position;
  RMLDoubleVector max_velocity;
  RMLDoubleVector target_position;
  RMLDoubleVector alternative_target_velocity;
};

class RML_API RMLPositionOutputParameters {
 public:
  explicit RMLPositionOutputParameters(unsigned dofs);
  RMLPositionOutputParameters(const RMLPositionOutputParameters& other);
  RMLPositionOutputParameters& operator=(const RMLPositionOutputParameters& other);
  ~RMLPositionOutputParameters();

  unsigned dofs;
  unsigned greatest_time_dof;
  RMLDoubleVector new_position;
  RMLDoubleVector new_velocity;
  RMLDoubleVector new_acceleration;
  RMLDoubleVector min_extremum_position;
  RMLDoubleVector max_extremum_position;
  RMLDoubleVector execution_times;
  bool new_calculation;
  // One segment record per DOF.
  std::unique_ptr<TypeIVRMLMath::MotionPolynomials[]> polynomials;
};

struct RML_API RMLPositionFlags {
  uint8_t sync_behaviour = kSyncPhaseIfPossible;
  uint8_t positional_limits_behaviour = 0;  // 0: ignored
  // The output's extremum positions are computed only when set (a new plan
  // leaves them as they were otherwise): every caller that reads them sets it.
  bool extremum_states = false;
  int32_t after_final_state = kKeepTargetVelocity;
  int32_t further_flag = 0;  // accepted without effect
  bool keep_current_velocity_in_fallback = false;
};

class RML_API RMLVelocityInputParameters {
 public:
  explicit RMLVelocityInputParameters(unsigned dofs);

  int ValidityCode() const;

  unsigned dofs;
  double override_value;
  RMLBoolVector selection;
  RMLDoubleVector current_position;
  RMLDoubleVector current_velocity;
  RMLDoubleVector current_acceleration;
  RMLDoubleVector target_velocity;
  RMLDoubleVector max_acceleration;
  RMLDoubleVector max_jerk;
};

class RML_API RMLVelocityOutputParameters : public RMLPositionOutputParameters {
 public:
  explicit RMLVelocityOutputParameters(unsigned dofs);

  // Per DOF, the position at which the target velocity is reached.
  RMLDoubleVector target_reached_position;
};

struct RML_API RMLVelocityFlags {
  uint8_t sync_behaviour = kSyncPhaseIfPossible;
  uint8_t positional_limits_behaviour = 0;
  bool extremum_states = false;  // as RMLPositionFlags'
};

}  // namespace rml

using rml::RMLPositionFlags;
using rml::RMLPositionInputParameters;
using rml::RMLPositionOutputParameters;
using rml::RMLVelocityFlags;
using rml::RMLVelocityInputParameters;
using rml::RMLVelocityOutputParameters;
