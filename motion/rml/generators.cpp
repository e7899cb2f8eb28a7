#include <cmath>

#include "motion_engine/rml/rml_generators.h"
#include "profile1d.h"

namespace rml::detail {

Plan::Plan(unsigned n)
    : dofs(n),
      valid(false),
      greatest_time(0.0),
      greatest_dof(0),
      selected(new bool[n]()),
      times(new double[n]()),
      hold_position(new double[n]()),
      hold_velocity(new double[n]()),
      hold_acceleration(new double[n]()),
      segments(new TypeIVRMLMath::MotionPolynomials[n]()) {}

int Plan::SampleInto(double t, RMLPositionOutputParameters* out) const {
  for (unsigned i = 0; i < dofs; ++i) {
    if (selected[i]) {
      const core::State1D s = core::Sample(segments[i], t);
      out->new_position[i] = s.position;
      out->new_velocity[i] = s.velocity;
      out->new_acceleration[i] = s.acceleration;
    } else {
      out->new_position[i] = hold_position[i];
      out->new_velocity[i] = hold_velocity[i];
      out->new_acceleration[i] = hold_acceleration[i];
    }
  }
  return t >= greatest_time ? kResultFinalStateReached : kResultRunning;
}

int Plan::Publish(double t, RMLPositionOutputParameters* out) const {
  out->new_calculation = true;
  out->greatest_time_dof = greatest_dof;
  for (unsigned i = 0; i < dofs; ++i) {
    out->execution_times[i] = times[i];
    if (selected[i]) {
      out->polynomials[i] = segments[i];
      core::Extrema(segments[i], &out->min_extremum_position[i], &out->max_extremum_position[i]);
    } else {
      out->polynomials[i].valid_count = 0;
      out->min_extremum_position[i] = hold_position[i];
      out->max_extremum_position[i] = hold_position[i];
    }
  }
  return SampleInto(t, out);
}

bool OutputFits(const RMLPositionOutputParameters* out, unsigned n) {
  return out->dofs == n && out->new_position.GetVecDim() == n && out->new_velocity.GetVecDim() == n &&
         out->new_acceleration.GetVecDim() == n && out->min_extremum_position.GetVecDim() == n &&
         out->max_extremum_position.GetVecDim() == n && out->execution_times.GetVecDim() == n;
}

namespace {

bool CycleTimeValid(double cycle) { return std::isfinite(cycle) && cycle > 0.0; }

// Picks the greatest execution time (lowest index on ties) and checks it.
int Conclude(Plan* plan) {
  plan->greatest_time = 0.0;
  plan->greatest_dof = 0;
  for (unsigned i = 0; i < plan->dofs; ++i) {
    if (plan->times[i] > plan->greatest_time) {
      plan->greatest_time = plan->times[i];
      plan->greatest_dof = i;
    }
  }
  if (!(plan->greatest_time <= kMaxTime)) return kErrorExecutionTimeTooBig;
  plan->valid = true;
  return 0;
}

template <typename Out>
int SampleChecked(const Plan& plan, double t, Out* out) {
  if (out == nullptr) return kErrorNullOutput;
  if (!OutputFits(out, plan.dofs)) return kErrorDofCountMismatch;
  if (!std::isfinite(t) || t < 0.0) return kErrorSampleTimeOutOfRange;
  if (!plan.valid) return kErrorInvalidInput;
  return plan.SampleInto(t, out);
}

}  // namespace
}  // namespace rml::detail

using rml::core::State1D;
using rml::detail::OutputFits;

TypeIVRMLVelocity::TypeIVRMLVelocity(unsigned dofs, double cycle_time, bool, double)
    : cycle_time_(cycle_time), plan_(dofs), reached_position_(new double[dofs]()) {}

TypeIVRMLVelocity::~TypeIVRMLVelocity() = default;

int TypeIVRMLVelocity::GetNextStateOfMotion(const rml::RMLVelocityInputParameters& in,
                                            rml::RMLVelocityOutputParameters* out, const rml::RMLVelocityFlags&) {
  if (out == nullptr) return rml::kErrorNullOutput;
  const unsigned n = plan_.dofs;
  if (in.dofs != n || !OutputFits(out, n) || out->target_reached_position.GetVecDim() != n)
    return rml::kErrorDofCountMismatch;
  if (!rml::detail::CycleTimeValid(cycle_time_)) return rml::kErrorSampleTimeOutOfRange;
  plan_.valid = false;
  if (in.ValidityCode() != 0) return rml::kErrorInvalidInput;
  for (unsigned i = 0; i < n; ++i) {
    plan_.selected[i] = in.selection[i];
    plan_.hold_position[i] = in.current_position[i];
    plan_.hold_velocity[i] = in.current_velocity[i];
    plan_.hold_acceleration[i] = in.current_acceleration[i];
    plan_.times[i] = 0.0;
    reached_position_[i] = in.current_position[i];
    if (!in.selection[i]) continue;
    const State1D start{in.current_position[i], in.current_velocity[i], in.current_acceleration[i]};
    if (!rml::core::PlanVelocity(start, in.target_velocity[i], in.max_acceleration[i], in.max_jerk[i],
                                 &plan_.segments[i], &plan_.times[i]))
      return rml::kErrorNoSolution;
    const auto& seg = plan_.segments[i];
    reached_position_[i] = seg.position[seg.valid_count - 1].a[0];
  }
  if (const int code = rml::detail::Conclude(&plan_)) {
    plan_.valid = false;
    return code;
  }
  for (unsigned i = 0; i < n; ++i) out->target_reached_position[i] = reached_position_[i];
  plan_.Publish(cycle_time_, out);
  return plan_.greatest_time <= cycle_time_ ? rml::kResultFinalStateReached : rml::kResultRunning;
}

int TypeIVRMLVelocity::GetNextStateOfMotionAtTime(double t, rml::RMLVelocityOutputParameters* out) const {
  return rml::detail::SampleChecked(plan_, t, out);
}

TypeIVRMLPosition::TypeIVRMLPosition(unsigned dofs, double cycle_time, int, double)
    : cycle_time_(cycle_time), plan_(dofs) {}

TypeIVRMLPosition::~TypeIVRMLPosition() = default;

int TypeIVRMLPosition::GetNextStateOfMotion(const rml::RMLPositionInputParameters& in,
                                            rml::RMLPositionOutputParameters* out, const rml::RMLPositionFlags&,
                                            bool) {
  if (out == nullptr) return rml::kErrorNullOutput;
  const unsigned n = plan_.dofs;
  if (in.dofs != n || !OutputFits(out, n)) return rml::kErrorDofCountMismatch;
  if (!rml::detail::CycleTimeValid(cycle_time_)) return rml::kErrorSampleTimeOutOfRange;
  plan_.valid = false;
  if (in.ValidityCode() != 0) return rml::kErrorInvalidInput;
  for (unsigned i = 0; i < n; ++i) {
    plan_.selected[i] = in.selection[i];
    plan_.hold_position[i] = in.current_position[i];
    plan_.hold_velocity[i] = in.current_velocity[i];
    plan_.hold_acceleration[i] = in.current_acceleration[i];
    plan_.times[i] = 0.0;
    if (!in.selection[i]) continue;
    const State1D start{in.current_position[i], in.current_velocity[i], in.current_acceleration[i]};
    if (!rml::core::PlanPosition(start, in.target_position[i], in.target_velocity[i], in.max_velocity[i],
                                 in.max_acceleration[i], in.max_jerk[i], &plan_.segments[i], &plan_.times[i]))
      return rml::kErrorNoSolution;
  }
  if (const int code = rml::detail::Conclude(&plan_)) {
    plan_.valid = false;
    return code;
  }
  plan_.Publish(cycle_time_, out);
  return plan_.greatest_time <= cycle_time_ ? rml::kResultFinalStateReached : rml::kResultRunning;
}

int TypeIVRMLPosition::GetNextStateOfMotionAtTime(double t, rml::RMLPositionOutputParameters* out) const {
  return rml::detail::SampleChecked(plan_, t, out);
}
