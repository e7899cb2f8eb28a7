// Jerk-limited online trajectory generators: the position generator plans to a
// target position and velocity under velocity, acceleration and jerk limits,
// the velocity generator to a target velocity under acceleration and jerk
// limits. Each selected degree of freedom (DOF) is planned on its own in its
// minimum time. Planning and sampling never allocate: every buffer is made at
// construction.
#pragma once

#include <memory>

#include "motion_engine/rml/rml_polynomials.h"
#include "motion_engine/rml/rml_records.h"

namespace rml {
namespace detail {

// The plan of every DOF of one generator.
class RML_API Plan {
 public:
  explicit Plan(unsigned dofs);

  // Copies the plan into the output (execution times, greatest DOF, segments,
  // extrema, "new calculation") and samples it at `t`. Result 1 when the final
  // state is reached at or before t, else 0.
  int Publish(double t, RMLPositionOutputParameters* out) const;
  // Writes the state at t into the output's new position, velocity and
  // acceleration; result as Publish.
  int SampleInto(double t, RMLPositionOutputParameters* out) const;

  unsigned dofs;
  bool valid;
  double greatest_time;
  unsigned greatest_dof;
  std::unique_ptr<bool[]> selected;
  std::unique_ptr<double[]> times;
  // State of an unselected DOF, handed through unchanged.
  std::unique_ptr<double[]> hold_position, hold_velocity, hold_acceleration;
  std::unique_ptr<TypeIVRMLMath::MotionPolynomials[]> segments;
};

bool OutputFits(const RMLPositionOutputParameters* out, unsigned dofs);

}  // namespace detail

}  // namespace rml

class RML_API TypeIVRMLVelocity {
 public:
  // The boolean and the time-scaling factor are accepted without effect.
  TypeIVRMLVelocity(unsigned dofs, double cycle_time, bool unused_flag = false, double max_time_scaling = 1.0);
  virtual ~TypeIVRMLVelocity();
  TypeIVRMLVelocity(const TypeIVRMLVelocity&) = delete;
  TypeIVRMLVelocity& operator=(const TypeIVRMLVelocity&) = delete;

  // Plans every selected DOF to its target velocity and writes the state after
  // one cycle. Result 1 exactly when every execution time is at most the cycle
  // time, 0 otherwise, or a negative code (output left untouched; -100 for any
  // invalid input, whose specific code RMLVelocityInputParameters::ValidityCode
  // gives).
  int GetNextStateOfMotion(const rml::RMLVelocityInputParameters& in, rml::RMLVelocityOutputParameters* out,
                           const rml::RMLVelocityFlags& flags);
  // State at time t >= 0 from the start of the last plan (beyond the end at
  // the target velocity). Result 1 when the final state is reached at or before
  // t, 0 otherwise; -107 for a negative or non-finite t, -105 for a null
  // output, -103 for an output of another DOF count, -100 without a plan.
  int GetNextStateOfMotionAtTime(double t, rml::RMLVelocityOutputParameters* out) const;

  unsigned GetNumberOfDOFs() const { return plan_.dofs; }
  double GetCycleTime() const { return cycle_time_; }
  // Segment record of one DOF of the last plan.
  const TypeIVRMLMath::MotionPolynomials& GetPolynomials(unsigned dof) const { return plan_.segments[dof]; }

 private:
  double cycle_time_;
  rml::detail::Plan plan_;
  std::unique_ptr<double[]> reached_position_;
};

class RML_API TypeIVRMLPosition {
 public:
  // Threads and the time-scaling factor are accepted without effect.
  TypeIVRMLPosition(unsigned dofs, double cycle_time, int threads = 0, double max_time_scaling = 1.0);
  virtual ~TypeIVRMLPosition();
  TypeIVRMLPosition(const TypeIVRMLPosition&) = delete;
  TypeIVRMLPosition& operator=(const TypeIVRMLPosition&) = delete;

  // Plans every selected DOF to its target position and velocity in its own
  // minimum time and writes the state after one cycle. Result as the velocity
  // generator's. The override value is validated, without effect; positional
  // limits are not watched.
  int GetNextStateOfMotion(const rml::RMLPositionInputParameters& in, rml::RMLPositionOutputParameters* out,
                           const rml::RMLPositionFlags& flags, bool recalculate = true);
  int GetNextStateOfMotionAtTime(double t, rml::RMLPositionOutputParameters* out) const;

  unsigned GetNumberOfDOFs() const { return plan_.dofs; }
  double GetCycleTime() const { return cycle_time_; }
  const TypeIVRMLMath::MotionPolynomials& GetPolynomials(unsigned dof) const { return plan_.segments[dof]; }

 private:
  double cycle_time_;
  rml::detail::Plan plan_;
};
