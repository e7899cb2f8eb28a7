// Jerk-limited online trajectory generators: the position generator plans to a
// target position and velocity under velocity, acceleration and jerk limits,
// the velocity generator to a target velocity under acceleration and jerk
// limits. The selected degrees of freedom (DOFs) are synchronised in time or
// in phase as the flags ask, or planned each in its own minimum time. A call
// whose input continues the previous plan (its current state is the previous
// output's new state, everything else unchanged) advances that plan by one
// cycle instead of planning anew: it writes the new state, the remaining
// execution times and the result, and leaves the output's segments and
// extremum positions as the plan's calculation wrote them (times from its
// start). Planning, continuing and sampling never allocate: every buffer is
// made at construction.
#pragma once

#include <memory>

#include "motion_engine/rml/rml_polynomials.h"
#include "motion_engine/rml/rml_records.h"

namespace rml {
namespace core {
class ExactTimePlanner;
}
namespace detail {

// The plan of every DOF of one generator.
class RML_API Plan {
 public:
  explicit Plan(unsigned dofs);
  ~Plan();

  // Copies a new plan into the output (execution times, greatest DOF,
  // segments and, with `extrema`, the extremum positions, which are left as
  // they were otherwise) and samples it at `t` from its start. Result 1 when
  // the final state is reached at or before t (a t short of the end by no
  // more than 1e-9 of it, the rounding of summed cycle times, is the end and
  // samples the end), else 0.
  int Publish(double t, RMLPositionOutputParameters* out, bool extrema) const;
  // The next cycle of the plan: samples it at `t` from its current start
  // (`elapsed` after its first start) and writes the remaining execution
  // times; the output's segments and extrema stay those of the plan's
  // calculation. Result as Publish.
  int Advance(double t, RMLPositionOutputParameters* out) const;
  // Writes the state at t from the current start into the output's new
  // position, velocity and acceleration; result as Publish.
  int SampleInto(double t, RMLPositionOutputParameters* out) const;

  unsigned dofs;
  bool valid;
  double greatest_time;
  unsigned greatest_dof;
  // Time from the plan's first start to the start of the current call.
  double elapsed;
  std::unique_ptr<bool[]> selected;
  std::unique_ptr<double[]> times;
  // State of an unselected DOF, handed through unchanged.
  std::unique_ptr<double[]> hold_position, hold_velocity, hold_acceleration;
  std::unique_ptr<TypeIVRMLMath::MotionPolynomials[]> segments;
  // Time-optimal segments of each DOF, kept while a common time is sought.
  std::unique_ptr<TypeIVRMLMath::MotionPolynomials[]> optimal;
  // The new state written by the last call, to recognise a continuation.
  std::unique_ptr<double[]> last_position, last_velocity, last_acceleration;
  // Each DOF's planner of exact durations while a common time is sought,
  // and the duration its segments were planned for (-1 for none).
  std::unique_ptr<core::ExactTimePlanner[]> planners;
  std::unique_ptr<double[]> planned_for;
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

  // Plans every selected DOF to its target velocity (or continues the previous
  // plan) and writes the state after one cycle. Result 1 when the final state
  // is reached within the cycle, 0 otherwise, or a negative code (output left untouched; -100 for any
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
  int Plan(const rml::RMLVelocityInputParameters& in, const rml::RMLVelocityFlags& flags);
  bool Continues(const rml::RMLVelocityInputParameters& in, const rml::RMLVelocityFlags& flags) const;

  double cycle_time_;
  rml::detail::Plan plan_;
  std::unique_ptr<double[]> reached_position_;
  rml::RMLVelocityInputParameters last_input_;
  rml::RMLVelocityFlags last_flags_;
};

class RML_API TypeIVRMLPosition {
 public:
  // Threads and the time-scaling factor are accepted without effect.
  TypeIVRMLPosition(unsigned dofs, double cycle_time, int threads = 0, double max_time_scaling = 1.0);
  virtual ~TypeIVRMLPosition();
  TypeIVRMLPosition(const TypeIVRMLPosition&) = delete;
  TypeIVRMLPosition& operator=(const TypeIVRMLPosition&) = delete;

  // Plans every selected DOF to its target position and velocity and writes
  // the state after one cycle. `recalculate` true plans anew; false continues
  // the previous plan when the input continues it. Result as the velocity
  // generator's. On a failed plan (a negative result other than -103 and -105)
  // the output still gets the fall-back state: one cycle of the velocity
  // generator towards the alternative target velocity (the current velocity
  // when the flags keep it), or the current state when that fails too; none
  // when the input's vectors do not all hold the DOF count of values. The
  // override value is validated, without effect; positional limits are not
  // watched.
  int GetNextStateOfMotion(const rml::RMLPositionInputParameters& in, rml::RMLPositionOutputParameters* out,
                           const rml::RMLPositionFlags& flags, bool recalculate = true);
  int GetNextStateOfMotionAtTime(double t, rml::RMLPositionOutputParameters* out) const;

  unsigned GetNumberOfDOFs() const { return plan_.dofs; }
  double GetCycleTime() const { return cycle_time_; }
  const TypeIVRMLMath::MotionPolynomials& GetPolynomials(unsigned dof) const { return plan_.segments[dof]; }

 protected:
  // The fall-back's velocity generator and its records, also filled and
  // called directly by derived generators.
  std::unique_ptr<TypeIVRMLVelocity> velocity_generator_;
  rml::RMLVelocityInputParameters velocity_input_;
  rml::RMLVelocityOutputParameters velocity_output_;
  rml::RMLVelocityFlags velocity_flags_;

 private:
  int Plan(const rml::RMLPositionInputParameters& in, const rml::RMLPositionFlags& flags);
  bool Continues(const rml::RMLPositionInputParameters& in, const rml::RMLPositionFlags& flags) const;
  void FallBack(const rml::RMLPositionInputParameters& in, rml::RMLPositionOutputParameters* out,
                const rml::RMLPositionFlags& flags);

  double cycle_time_;
  rml::detail::Plan plan_;
  rml::RMLPositionInputParameters last_input_;
  rml::RMLPositionFlags last_flags_;
};

// One position and one velocity generator of the same DOF count and cycle.
class RML_API ReflexxesAPI {
 public:
  // Threads and the time-scaling factor are accepted without effect.
  ReflexxesAPI(unsigned dofs, double cycle_time, int threads = 0, double max_time_scaling = 1.0);
  ~ReflexxesAPI();
  ReflexxesAPI(const ReflexxesAPI&) = delete;
  ReflexxesAPI& operator=(const ReflexxesAPI&) = delete;

  int RMLPosition(const rml::RMLPositionInputParameters& in, rml::RMLPositionOutputParameters* out,
                  const rml::RMLPositionFlags& flags, bool recalculate = true);
  int RMLPositionAtAGivenSampleTime(double t, rml::RMLPositionOutputParameters* out);
  int RMLVelocity(const rml::RMLVelocityInputParameters& in, rml::RMLVelocityOutputParameters* out,
                  const rml::RMLVelocityFlags& flags);
  int RMLVelocityAtAGivenSampleTime(double t, rml::RMLVelocityOutputParameters* out);

  unsigned GetNumberOfDOFs() const { return position_.GetNumberOfDOFs(); }
  double GetCycleTime() const { return position_.GetCycleTime(); }

 private:
  TypeIVRMLPosition position_;
  TypeIVRMLVelocity velocity_;
};
