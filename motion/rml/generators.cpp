#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#include "motion_engine/rml/rml_generators.h"
#include "profile1d.h"

using TypeIVRMLMath::MotionPolynomials;
using TypeIVRMLMath::SegmentPolynomial;

namespace rml::detail {

Plan::Plan(unsigned n)
    : dofs(n),
      valid(false),
      greatest_time(0.0),
      greatest_dof(0),
      elapsed(0.0),
      selected(new bool[n]()),
      times(new double[n]()),
      hold_position(new double[n]()),
      hold_velocity(new double[n]()),
      hold_acceleration(new double[n]()),
      segments(new MotionPolynomials[n]()),
      optimal(new MotionPolynomials[n]()),
      last_position(new double[n]()),
      last_velocity(new double[n]()),
      last_acceleration(new double[n]()),
      planners(new core::ExactTimePlanner[n]()),
      planned_for(new double[n]()) {}

Plan::~Plan() = default;

namespace {

// Whether a time reaches the plan's end. The time from the start is a sum of
// cycle times; a plan whose duration is a whole number of cycles would
// otherwise end one cycle late, its end state sampled a rounding error short
// of the end and delivered twice.
bool ReachesEnd(double at, double end) { return at >= end - 1e-9 * std::max(1.0, end); }

}  // namespace

int Plan::SampleInto(double t, RMLPositionOutputParameters* out) const {
  const bool final = ReachesEnd(elapsed + t, greatest_time);
  // Past the end: the hold piece gives the end state exactly, not a point a
  // rounding error before it, nor one a rounding error beyond it (the target
  // already passed at the target velocity).
  const double at = final ? std::max(elapsed + t, greatest_time) : elapsed + t;
  for (unsigned i = 0; i < dofs; ++i) {
    if (selected[i]) {
      const core::State1D s = final ? core::SampleHold(segments[i], at) : core::Sample(segments[i], at);
      out->new_position[i] = s.position;
      out->new_velocity[i] = s.velocity;
      out->new_acceleration[i] = s.acceleration;
    } else {
      out->new_position[i] = hold_position[i];
      out->new_velocity[i] = hold_velocity[i];
      out->new_acceleration[i] = hold_acceleration[i];
    }
  }
  return final ? kResultFinalStateReached : kResultRunning;
}

namespace {

// Copies the valid segments (and every end time); the rest of the record is
// left as it was.
void CopySegments(const MotionPolynomials& in, MotionPolynomials* out) {
  const int n = in.valid_count;
  out->valid_count = n;
  // The end times, of a fixed size, are copied in place (no library call).
  std::memcpy(out->end_times, in.end_times, sizeof in.end_times);
  std::copy_n(in.position, n, out->position);
  std::copy_n(in.velocity, n, out->velocity);
  std::copy_n(in.acceleration, n, out->acceleration);
}

}  // namespace

int Plan::Publish(double t, RMLPositionOutputParameters* out, bool extrema) const {
  out->greatest_time_dof = greatest_dof;
  for (unsigned i = 0; i < dofs; ++i) {
    if (selected[i]) {
      CopySegments(segments[i], &out->polynomials[i]);
      if (extrema) core::Extrema(out->polynomials[i], &out->min_extremum_position[i], &out->max_extremum_position[i]);
    } else {
      out->polynomials[i].valid_count = 0;
      if (extrema) out->min_extremum_position[i] = out->max_extremum_position[i] = hold_position[i];
    }
  }
  return Advance(t, out);
}

int Plan::Advance(double t, RMLPositionOutputParameters* out) const {
  for (unsigned i = 0; i < dofs; ++i)
    out->execution_times[i] = times[i] > 0.0 ? std::max(times[i] - elapsed, 0.0) : 0.0;
  const int result = SampleInto(t, out);
  for (unsigned i = 0; i < dofs; ++i) {
    last_position[i] = out->new_position[i];
    last_velocity[i] = out->new_velocity[i];
    last_acceleration[i] = out->new_acceleration[i];
  }
  return result;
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
  plan->elapsed = 0.0;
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

// Equal within 1e-12 relative: a state fed back from the last output.
bool Close(double a, double b) { return a == b || std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b)); }

// Whether every vector holds n values (a record's vectors may have been
// given other sizes).
template <typename... Vectors>
bool AllOfDimension(unsigned n, const Vectors&... v) {
  return ((v.GetVecDim() == n) && ...);
}

// The vectors of an input that a continued call compares with the last
// input's (its state is compared with the plan's last output instead), each
// handed to `f` with its counterpart in the other record.
template <typename A, typename B, typename F>
void EachCompared(A& a, B& b, F&& f)
  requires std::is_same_v<std::remove_const_t<A>, RMLPositionInputParameters>
{
  f(a.selection, b.selection);
  f(a.max_acceleration, b.max_acceleration);
  f(a.max_jerk, b.max_jerk);
  f(a.target_velocity, b.target_velocity);
  f(a.max_position, b.max_position);
  f(a.min_position, b.min_position);
  f(a.max_velocity, b.max_velocity);
  f(a.target_position, b.target_position);
  f(a.alternative_target_velocity, b.alternative_target_velocity);
}

template <typename A, typename B, typename F>
void EachCompared(A& a, B& b, F&& f)
  requires std::is_same_v<std::remove_const_t<A>, RMLVelocityInputParameters>
{
  f(a.selection, b.selection);
  f(a.target_velocity, b.target_velocity);
  f(a.max_acceleration, b.max_acceleration);
  f(a.max_jerk, b.max_jerk);
}

// Copies into `last` what a later call compares, in one pass over the DOFs
// (the dimensions are equal once the input is valid).
template <typename In>
void Remember(const In& in, In* last) {
  last->override_value = in.override_value;
  if constexpr (requires { in.min_sync_time; }) last->min_sync_time = in.min_sync_time;
  for (unsigned i = 0; i < in.dofs; ++i) EachCompared(in, *last, [i](const auto& x, auto& y) { y[i] = x[i]; });
}

// Whether the compared vectors equal the remembered ones element by element
// (== : 0 equals -0). Vectors of another dimension differ, and are not read
// past their end. A continued call finds them all equal: one pass over the
// DOFs, each DOF's comparisons folded with `&` into one branch.
template <typename In>
bool SameAsRemembered(const In& in, const In& last) {
  bool fit = true;
  EachCompared(in, last, [&fit](const auto& x, const auto& y) { fit &= x.GetVecDim() == y.GetVecDim(); });
  if (!fit || !(in.override_value == last.override_value)) return false;
  if constexpr (requires { in.min_sync_time; })
    if (!(in.min_sync_time == last.min_sync_time)) return false;
  for (unsigned i = 0; i < last.dofs; ++i) {
    bool same = true;
    EachCompared(in, last, [i, &same](const auto& x, const auto& y) { same &= x[i] == y[i]; });
    if (!same) return false;
  }
  return true;
}

bool StateContinues(const Plan& plan, const RMLDoubleVector& p, const RMLDoubleVector& v, const RMLDoubleVector& a) {
  if (!AllOfDimension(plan.dofs, p, v, a)) return false;
  for (unsigned i = 0; i < plan.dofs; ++i) {
    if (!Close(p[i], plan.last_position[i]) || !Close(v[i], plan.last_velocity[i]) ||
        !Close(a[i], plan.last_acceleration[i]))
      return false;
  }
  return true;
}

// Collinearity of the selected components of up to four vectors: every
// vector's part across the direction of the longest one is at most
// kCollinearTolerance of its own length plus its rounding `slack` (a state
// fed back from a trajectory carries the rounding of its values, which near
// the end of a motion is all that is left of the distance to the target and
// of the acceleration). A vector no longer than its slack has no direction
// and is not compared. Writes that unit direction (zero for unselected DOFs);
// false when not collinear or when no vector has a direction.
constexpr double kCollinearTolerance = 1e-9;

bool CommonDirection(const RMLBoolVector& sel, const double* const* vectors, const double* slack, int count,
                     unsigned n, double* u) {
  double best = 0.0;
  int ref = -1;
  double norms[4];
  for (int k = 0; k < count; ++k) {
    double sq = 0.0;
    for (unsigned i = 0; i < n; ++i)
      if (sel[i]) sq += vectors[k][i] * vectors[k][i];
    norms[k] = std::sqrt(sq);
    if (norms[k] > slack[k] && norms[k] > best) {
      best = norms[k];
      ref = k;
    }
  }
  if (ref < 0 || !std::isfinite(best)) return false;
  for (unsigned i = 0; i < n; ++i) u[i] = sel[i] ? vectors[ref][i] / best : 0.0;
  for (int k = 0; k < count; ++k) {
    if (k == ref || !(norms[k] > slack[k])) continue;
    double dot = 0.0;
    for (unsigned i = 0; i < n; ++i) dot += vectors[k][i] * u[i];
    double sq = 0.0;
    for (unsigned i = 0; i < n; ++i) {
      if (!sel[i]) continue;
      const double r = vectors[k][i] - dot * u[i];
      sq += r * r;
    }
    if (!(std::sqrt(sq) <= kCollinearTolerance * norms[k] + slack[k])) return false;
  }
  return true;
}

// The rounding of a vector of the selected DOFs' values on the scale of the
// given magnitudes: relative 1e-12 of their sum.
double Rounding(const RMLBoolVector& sel, const RMLDoubleVector& a, const RMLDoubleVector& b, unsigned n) {
  double sum = 0.0;
  for (unsigned i = 0; i < n; ++i)
    if (sel[i]) sum += std::fabs(a[i]) + std::fabs(b[i]);
  return 1e-12 * sum;
}

// Whether a selected DOF still has to move: its velocity differs from the
// target velocity, its acceleration is not 0 or (with `delta`, the distances
// to the target positions) it is away from its target position, each by more
// than the rounding of the vector (slack: distance, velocity, acceleration).
// Without any, phase synchronisation has nothing to align and no direction
// is needed.
bool AnyMoving(const RMLBoolVector& sel, const double* delta, const RMLDoubleVector& v, const RMLDoubleVector& a,
               const RMLDoubleVector& vt, const double* slack, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (!sel[i]) continue;
    if (std::fabs(v[i] - vt[i]) > slack[1] || std::fabs(a[i]) > slack[2]) return true;
    if (delta != nullptr && std::fabs(delta[i]) > slack[0]) return true;
  }
  return false;
}

// Limit of the common path parameter: the tightest of the DOFs' limits over
// their share of the direction.
double PathLimit(const RMLBoolVector& sel, const RMLDoubleVector& limit, const double* u, unsigned n) {
  double best = HUGE_VAL;
  for (unsigned i = 0; i < n; ++i)
    if (sel[i] && u[i] != 0.0) best = std::min(best, limit[i] / std::fabs(u[i]));
  return best;
}

// Segments of a DOF that follows the path parameter's segments (starting at
// path_start) with factor f from position p0; the motion after the target
// state continues at (end_position, end_velocity).
void ScaleSegments(const MotionPolynomials& path, double path_start, double f, double p0, double end_position,
                   double end_velocity, MotionPolynomials* out) {
  *out = path;
  const int last = path.valid_count - 1;
  for (int k = 0; k <= last; ++k) {
    for (int c = 0; c < 4; ++c) {
      out->position[k].a[c] = f * path.position[k].a[c];
      out->velocity[k].a[c] = f * path.velocity[k].a[c];
      out->acceleration[k].a[c] = f * path.acceleration[k].a[c];
    }
    out->position[k].a[0] = p0 + f * (path.position[k].a[0] - path_start);
    if (f == 0.0) {
      out->position[k].degree = 0;
      out->velocity[k].degree = 0;
      out->acceleration[k].degree = 0;
    }
  }
  out->position[last].a[0] = end_position;
  out->velocity[last].a[0] = end_velocity;
  out->position[last].a[1] = end_velocity;
}

// One DOF's position motion, to be stretched to a common end time.
struct PositionDof {
  core::State1D start;
  double pt, vt, V, A, J;
};

// The least duration at or above T at which the DOF has a profile of exactly
// that duration, and that profile.
bool FirstFeasible(const PositionDof& d, double T, const MotionPolynomials& optimal, MotionPolynomials* out,
                   double* found) {
  core::ExactTimePlanner planner(d.start, d.pt, d.vt, d.V, d.A, d.J, optimal);
  return planner.PlanFrom(T, kMaxTime, out, found);
}

PositionDof DofOf(const RMLPositionInputParameters& in, unsigned i) {
  return {{in.current_position[i], in.current_velocity[i], in.current_acceleration[i]},
          in.target_position[i],
          in.target_velocity[i],
          in.max_velocity[i],
          in.max_acceleration[i],
          in.max_jerk[i]};
}

// Brings every moving DOF (time above 0) to the smallest common end time at
// or after `T` at which each has a profile of exactly that time. Each DOF's
// time-optimal segments are in `optimal` on entry; every selected DOF's
// segments are written.
int SynchroniseTimes(const RMLPositionInputParameters& in, double T, Plan* plan) {
  const unsigned n = plan->dofs;
  core::ExactTimePlanner* planners = plan->planners.get();
  double* planned_for = plan->planned_for.get();
  // The DOFs that keep their time-optimal motion get it at the end.
  auto settle = [&] {
    for (unsigned i = 0; i < n; ++i) {
      if (!plan->selected[i]) continue;
      if (planned_for[i] < 0.0) CopySegments(plan->optimal[i], &plan->segments[i]);
      if (plan->times[i] > 0.0) plan->times[i] = T;
    }
    return 0;
  };
  bool any = false;
  for (unsigned i = 0; i < n; ++i) {
    planned_for[i] = -1.0;
    if (plan->selected[i] && plan->times[i] > 0.0) {
      any = true;
      T = std::max(T, plan->times[i]);
    }
  }
  if (!any) return settle();
  // What a DOF's planner learnt about its blocked intervals serves the later
  // rounds.
  for (unsigned i = 0; i < n; ++i) {
    if (!plan->selected[i] || plan->times[i] == 0.0) continue;
    const PositionDof d = DofOf(in, i);
    planners[i].Reset(d.start, d.pt, d.vt, d.V, d.A, d.J, plan->optimal[i]);
  }
  // Each round either settles or moves T up to the end of a blocked
  // interval of some DOF, of which each has a bounded number.
  for (unsigned round = 0; round <= 32 * n + 4; ++round) {
    if (T > kMaxTime) return kErrorExecutionTimeTooBig;
    bool settled = true;
    for (unsigned i = 0; i < n && settled; ++i) {
      if (!plan->selected[i] || plan->times[i] == 0.0) continue;
      if (T == plan->times[i] || planners[i].IsMinimumTime(T)) {
        planned_for[i] = -1.0;
        continue;
      }
      if (planned_for[i] == T) continue;
      double next = T;
      if (!planners[i].PlanFrom(T, kMaxTime, &plan->segments[i], &next)) return kErrorSynchronisation;
      planned_for[i] = next;
      if (next == T) continue;
      T = next;
      settled = false;
    }
    if (settled) return settle();
  }
  return kErrorSynchronisation;
}

}  // namespace
}  // namespace rml::detail

using rml::core::State1D;
using rml::detail::OutputFits;

// ---------------------------------------------------------------- velocity

TypeIVRMLVelocity::TypeIVRMLVelocity(unsigned dofs, double cycle_time, bool, double)
    : cycle_time_(cycle_time), plan_(dofs), reached_position_(new double[dofs]()), last_input_(dofs) {}

TypeIVRMLVelocity::~TypeIVRMLVelocity() = default;

bool TypeIVRMLVelocity::Continues(const rml::RMLVelocityInputParameters& in, const rml::RMLVelocityFlags& f) const {
  using namespace rml::detail;
  const auto& l = last_input_;
  return plan_.valid && f.sync_behaviour == last_flags_.sync_behaviour &&
         f.positional_limits_behaviour == last_flags_.positional_limits_behaviour &&
         f.extremum_states == last_flags_.extremum_states && SameAsRemembered(in, l) &&
         StateContinues(plan_, in.current_position, in.current_velocity, in.current_acceleration);
}

int TypeIVRMLVelocity::Plan(const rml::RMLVelocityInputParameters& in, const rml::RMLVelocityFlags& flags) {
  const unsigned n = plan_.dofs;
  if (flags.sync_behaviour > rml::kSyncNone) return rml::kErrorInvalidInput;
  for (unsigned i = 0; i < n; ++i) {
    plan_.selected[i] = in.selection[i];
    plan_.hold_position[i] = in.current_position[i];
    plan_.hold_velocity[i] = in.current_velocity[i];
    plan_.hold_acceleration[i] = in.current_acceleration[i];
    plan_.times[i] = 0.0;
    reached_position_[i] = in.current_position[i];
  }
  if (flags.sync_behaviour == rml::kSyncPhaseIfPossible || flags.sync_behaviour == rml::kSyncPhaseOnly) {
    // One velocity change along a common direction, scaled per DOF.
    double* u = reached_position_.get();  // reused as the direction first
    const double* vectors[3] = {in.current_velocity.data(), in.current_acceleration.data(),
                                in.target_velocity.data()};
    const double slack[3] = {rml::detail::Rounding(in.selection, in.current_velocity, in.target_velocity, n),
                             rml::detail::Rounding(in.selection, in.max_acceleration, in.current_acceleration, n),
                             0.0};
    if (rml::detail::CommonDirection(in.selection, vectors, slack, 3, n, u)) {
      double v0 = 0.0, a0 = 0.0, vt = 0.0;
      for (unsigned i = 0; i < n; ++i) {
        v0 += in.current_velocity[i] * u[i];
        a0 += in.current_acceleration[i] * u[i];
        vt += in.target_velocity[i] * u[i];
      }
      const double A = rml::detail::PathLimit(in.selection, in.max_acceleration, u, n);
      const double J = rml::detail::PathLimit(in.selection, in.max_jerk, u, n);
      TypeIVRMLMath::MotionPolynomials& path = plan_.optimal[0];
      double T = 0.0;
      if (!rml::core::PlanVelocity({0.0, v0, a0}, vt, A, J, &path, &T)) return rml::kErrorNoSolution;
      const double reach = path.position[path.valid_count - 1].a[0];
      for (unsigned i = 0; i < n; ++i) {
        if (!in.selection[i]) continue;
        const double f = u[i];
        rml::detail::ScaleSegments(path, 0.0, f, in.current_position[i], in.current_position[i] + f * reach,
                                   f == 0.0 ? 0.0 : in.target_velocity[i], &plan_.segments[i]);
        plan_.times[i] = f == 0.0 ? 0.0 : T;
      }
      for (unsigned i = 0; i < n; ++i)
        reached_position_[i] = in.current_position[i] + (in.selection[i] ? u[i] * reach : 0.0);
      return rml::detail::Conclude(&plan_);
    }
    const double moving_slack[3] = {0.0, slack[0], slack[1]};
    if (flags.sync_behaviour == rml::kSyncPhaseOnly &&
        rml::detail::AnyMoving(in.selection, nullptr, in.current_velocity, in.current_acceleration,
                               in.target_velocity, moving_slack, n))
      return rml::kErrorPhaseSyncImpossible;
    for (unsigned i = 0; i < n; ++i) reached_position_[i] = in.current_position[i];
  }
  // Time synchronisation: every changing DOF ends with the slowest, planned
  // first; the others are stretched to its duration. A DOF whose change
  // cannot be stretched (its acceleration alone leads to its target
  // velocity) keeps its own time.
  const bool sync = flags.sync_behaviour != rml::kSyncNone;
  unsigned slowest = n;
  rml::core::VelocityChange longest{};  // the slowest DOF's, written without being worked out again
  if (sync) {
    for (unsigned i = 0; i < n; ++i) {
      if (!in.selection[i]) continue;
      const rml::core::VelocityChange change = rml::core::ComputeVelocityChange(
          {in.current_position[i], in.current_velocity[i], in.current_acceleration[i]}, in.target_velocity[i],
          in.max_acceleration[i], in.max_jerk[i]);
      plan_.times[i] = change.time;  // each DOF's minimum, until its change is planned
      if (change.time > longest.time) {
        longest = change;
        slowest = i;
      }
    }
  }
  double T = 0.0;
  for (unsigned k = 0; k <= n; ++k) {
    // The slowest first, then the others in order.
    const unsigned i = k == 0 ? slowest : k - 1;
    if (i >= n || !in.selection[i] || (k > 0 && i == slowest)) continue;
    const State1D start{in.current_position[i], in.current_velocity[i], in.current_acceleration[i]};
    if (k > 0 && T > 0.0 &&
        rml::core::PlanVelocityAtTime(start, in.target_velocity[i], in.max_acceleration[i], in.max_jerk[i], T,
                                      &plan_.segments[i], plan_.times[i])) {
      plan_.times[i] = T;
    } else if (!(k == 0 ? rml::core::BuildVelocityChange(start, in.target_velocity[i], in.max_acceleration[i], longest,
                                                         &plan_.segments[i], &plan_.times[i])
                        : rml::core::PlanVelocity(start, in.target_velocity[i], in.max_acceleration[i],
                                                  in.max_jerk[i], &plan_.segments[i], &plan_.times[i]))) {
      return rml::kErrorNoSolution;
    }
    if (k == 0) T = plan_.times[i];
    const auto& seg = plan_.segments[i];
    reached_position_[i] = seg.position[seg.valid_count - 1].a[0];
  }
  return rml::detail::Conclude(&plan_);
}

int TypeIVRMLVelocity::GetNextStateOfMotion(const rml::RMLVelocityInputParameters& in,
                                            rml::RMLVelocityOutputParameters* out, const rml::RMLVelocityFlags& flags) {
  if (out == nullptr) return rml::kErrorNullOutput;
  const unsigned n = plan_.dofs;
  if (in.dofs != n || !OutputFits(out, n) || out->target_reached_position.GetVecDim() != n)
    return rml::kErrorDofCountMismatch;
  if (!rml::detail::CycleTimeValid(cycle_time_)) return rml::kErrorSampleTimeOutOfRange;
  if (Continues(in, flags)) {
    plan_.elapsed += cycle_time_;
    out->new_calculation = false;
    return plan_.Advance(cycle_time_, out);
  }
  plan_.valid = false;
  if (in.ValidityCode() != 0) return rml::kErrorInvalidInput;
  if (const int code = Plan(in, flags)) {
    plan_.valid = false;
    return code;
  }
  rml::detail::Remember(in, &last_input_);
  last_flags_ = flags;
  out->new_calculation = true;
  for (unsigned i = 0; i < n; ++i) out->target_reached_position[i] = reached_position_[i];
  return plan_.Publish(cycle_time_, out, flags.extremum_states);
}

int TypeIVRMLVelocity::GetNextStateOfMotionAtTime(double t, rml::RMLVelocityOutputParameters* out) const {
  return rml::detail::SampleChecked(plan_, t, out);
}

// ---------------------------------------------------------------- position

TypeIVRMLPosition::TypeIVRMLPosition(unsigned dofs, double cycle_time, int, double)
    : velocity_generator_(new TypeIVRMLVelocity(dofs, cycle_time)),
      velocity_input_(dofs),
      velocity_output_(dofs),
      cycle_time_(cycle_time),
      plan_(dofs),
      last_input_(dofs) {}

TypeIVRMLPosition::~TypeIVRMLPosition() = default;

bool TypeIVRMLPosition::Continues(const rml::RMLPositionInputParameters& in, const rml::RMLPositionFlags& f) const {
  using namespace rml::detail;
  const auto& l = last_input_;
  const auto& g = last_flags_;
  return plan_.valid && f.sync_behaviour == g.sync_behaviour &&
         f.positional_limits_behaviour == g.positional_limits_behaviour &&
         f.extremum_states == g.extremum_states && f.after_final_state == g.after_final_state &&
         f.further_flag == g.further_flag &&
         f.keep_current_velocity_in_fallback == g.keep_current_velocity_in_fallback &&
         SameAsRemembered(in, l) &&
         StateContinues(plan_, in.current_position, in.current_velocity, in.current_acceleration);
}

int TypeIVRMLPosition::Plan(const rml::RMLPositionInputParameters& in, const rml::RMLPositionFlags& flags) {
  using namespace rml::detail;
  const unsigned n = plan_.dofs;
  if (flags.sync_behaviour > rml::kSyncNone) return rml::kErrorInvalidInput;
  unsigned selected = 0;
  for (unsigned i = 0; i < n; ++i) {
    plan_.selected[i] = in.selection[i];
    plan_.hold_position[i] = in.current_position[i];
    plan_.hold_velocity[i] = in.current_velocity[i];
    plan_.hold_acceleration[i] = in.current_acceleration[i];
    plan_.times[i] = 0.0;
    selected += in.selection[i] ? 1 : 0;
  }
  // A single DOF is its own path: phase synchronisation plans it directly.
  if (selected > 1 &&
      (flags.sync_behaviour == rml::kSyncPhaseIfPossible || flags.sync_behaviour == rml::kSyncPhaseOnly)) {
    // The direction is kept in the last state's buffer until the plan is
    // published, which overwrites it.
    double* u = plan_.last_position.get();
    double* delta = plan_.last_velocity.get();
    for (unsigned i = 0; i < n; ++i) delta[i] = in.target_position[i] - in.current_position[i];
    const double* vectors[4] = {delta, in.current_velocity.data(), in.current_acceleration.data(),
                                in.target_velocity.data()};
    const double slack[4] = {Rounding(in.selection, in.current_position, in.target_position, n),
                             Rounding(in.selection, in.max_velocity, in.current_velocity, n),
                             Rounding(in.selection, in.max_acceleration, in.current_acceleration, n), 0.0};
    if (CommonDirection(in.selection, vectors, slack, 4, n, u)) {
      // The path starts at an offset of the size of the DOFs' positions: its
      // distance is known only up to their rounding, which the planner's
      // tolerances take from the positions it is given.
      PositionDof path{{0.0, 0.0, 0.0}, 0.0, 0.0, 0.0, 0.0, 0.0};
      double distance = 0.0;
      for (unsigned i = 0; i < n; ++i) {
        path.start.position += std::fabs(in.current_position[i] * u[i]);
        distance += delta[i] * u[i];
        path.start.velocity += in.current_velocity[i] * u[i];
        path.start.acceleration += in.current_acceleration[i] * u[i];
        path.vt += in.target_velocity[i] * u[i];
      }
      path.pt = path.start.position + distance;
      path.V = PathLimit(in.selection, in.max_velocity, u, n);
      path.A = PathLimit(in.selection, in.max_acceleration, u, n);
      path.J = PathLimit(in.selection, in.max_jerk, u, n);
      MotionPolynomials& optimal = plan_.optimal[0];
      MotionPolynomials& fixed = n > 1 ? plan_.optimal[1] : plan_.segments[0];
      double T = 0.0;
      if (!rml::core::PlanPosition(path.start, path.pt, path.vt, path.V, path.A, path.J, &optimal, &T))
        return rml::kErrorNoSolution;
      const MotionPolynomials* chosen = &optimal;
      if (T > 0.0 && in.min_sync_time > T) {
        double at = in.min_sync_time;
        if (!FirstFeasible(path, at, optimal, &fixed, &at)) return rml::kErrorSynchronisation;
        T = at;
        chosen = &fixed;
      }
      if (!(T <= rml::kMaxTime)) return rml::kErrorExecutionTimeTooBig;
      // The segments of DOF 0 may be the ones chosen: fill it last.
      for (unsigned k = n; k-- > 0;) {
        if (!in.selection[k]) continue;
        const double f = u[k];
        ScaleSegments(*chosen, path.start.position, f, in.current_position[k],
                      f == 0.0 ? in.current_position[k] : in.target_position[k], f == 0.0 ? 0.0 : in.target_velocity[k],
                      &plan_.segments[k]);
        plan_.times[k] = f == 0.0 ? 0.0 : T;
      }
      return Conclude(&plan_);
    }
    if (flags.sync_behaviour == rml::kSyncPhaseOnly &&
        AnyMoving(in.selection, delta, in.current_velocity, in.current_acceleration, in.target_velocity, slack, n))
      return rml::kErrorPhaseSyncImpossible;
  }
  // Synchronisation starts from the time-optimal segments, kept apart; a
  // single DOF without a minimum synchronisation time has nothing to wait for.
  const bool sync = flags.sync_behaviour != rml::kSyncNone && (selected > 1 || in.min_sync_time > 0.0);
  for (unsigned i = 0; i < n; ++i) {
    if (!in.selection[i]) continue;
    const State1D start{in.current_position[i], in.current_velocity[i], in.current_acceleration[i]};
    if (!rml::core::PlanPosition(start, in.target_position[i], in.target_velocity[i], in.max_velocity[i],
                                 in.max_acceleration[i], in.max_jerk[i],
                                 sync ? &plan_.optimal[i] : &plan_.segments[i], &plan_.times[i]))
      return rml::kErrorNoSolution;
  }
  if (sync) {
    if (const int code = SynchroniseTimes(in, in.min_sync_time, &plan_)) return code;
  }
  return Conclude(&plan_);
}

void TypeIVRMLPosition::FallBack(const rml::RMLPositionInputParameters& in, rml::RMLPositionOutputParameters* out,
                                 const rml::RMLPositionFlags& flags) {
  const unsigned n = plan_.dofs;
  // A record whose vectors do not all hold n values gives no state to fall
  // back from: the output is left as it was rather than read past them.
  if (!rml::detail::AllOfDimension(n, in.selection, in.current_position, in.current_velocity, in.current_acceleration,
                                   in.alternative_target_velocity, in.max_acceleration, in.max_jerk))
    return;
  velocity_input_.override_value = in.override_value;
  for (unsigned i = 0; i < n; ++i) {
    velocity_input_.selection[i] = in.selection[i];
    velocity_input_.current_position[i] = in.current_position[i];
    velocity_input_.current_velocity[i] = in.current_velocity[i];
    velocity_input_.current_acceleration[i] = in.current_acceleration[i];
    velocity_input_.target_velocity[i] =
        flags.keep_current_velocity_in_fallback ? in.current_velocity[i] : in.alternative_target_velocity[i];
    velocity_input_.max_acceleration[i] = in.max_acceleration[i];
    velocity_input_.max_jerk[i] = in.max_jerk[i];
  }
  // Each DOF on its own: the fall-back must not fail for want of phase.
  velocity_flags_.sync_behaviour = rml::kSyncNone;
  velocity_flags_.positional_limits_behaviour = flags.positional_limits_behaviour;
  velocity_flags_.extremum_states = flags.extremum_states;
  const bool moved = velocity_generator_->GetNextStateOfMotion(velocity_input_, &velocity_output_, velocity_flags_) >= 0;
  for (unsigned i = 0; i < n; ++i) {
    out->new_position[i] = moved ? velocity_output_.new_position[i] : in.current_position[i];
    out->new_velocity[i] = moved ? velocity_output_.new_velocity[i] : in.current_velocity[i];
    out->new_acceleration[i] = moved ? velocity_output_.new_acceleration[i] : in.current_acceleration[i];
  }
  out->new_calculation = true;
}

int TypeIVRMLPosition::GetNextStateOfMotion(const rml::RMLPositionInputParameters& in,
                                            rml::RMLPositionOutputParameters* out, const rml::RMLPositionFlags& flags,
                                            bool recalculate) {
  if (out == nullptr) return rml::kErrorNullOutput;
  const unsigned n = plan_.dofs;
  if (in.dofs != n || !OutputFits(out, n)) return rml::kErrorDofCountMismatch;
  if (!rml::detail::CycleTimeValid(cycle_time_)) return rml::kErrorSampleTimeOutOfRange;
  // After the final state, "recompute" plans anew from the fed-back state.
  const bool finished = rml::detail::ReachesEnd(plan_.elapsed + cycle_time_, plan_.greatest_time);
  if (!recalculate && Continues(in, flags) &&
      !(finished && flags.after_final_state == rml::kRecomputeTrajectory)) {
    plan_.elapsed += cycle_time_;
    out->new_calculation = false;
    return plan_.Advance(cycle_time_, out);
  }
  plan_.valid = false;
  int code = in.ValidityCode() != 0 ? rml::kErrorInvalidInput : Plan(in, flags);
  if (code != 0) {
    plan_.valid = false;
    FallBack(in, out, flags);
    return code;
  }
  rml::detail::Remember(in, &last_input_);
  last_flags_ = flags;
  out->new_calculation = true;
  return plan_.Publish(cycle_time_, out, flags.extremum_states);
}

int TypeIVRMLPosition::GetNextStateOfMotionAtTime(double t, rml::RMLPositionOutputParameters* out) const {
  return rml::detail::SampleChecked(plan_, t, out);
}

// ---------------------------------------------------------------- wrapper

ReflexxesAPI::ReflexxesAPI(unsigned dofs, double cycle_time, int threads, double max_time_scaling)
    : position_(dofs, cycle_time, threads, max_time_scaling), velocity_(dofs, cycle_time, false, max_time_scaling) {}

ReflexxesAPI::~ReflexxesAPI() = default;

int ReflexxesAPI::RMLPosition(const rml::RMLPositionInputParameters& in, rml::RMLPositionOutputParameters* out,
                              const rml::RMLPositionFlags& flags, bool recalculate) {
  return position_.GetNextStateOfMotion(in, out, flags, recalculate);
}

int ReflexxesAPI::RMLPositionAtAGivenSampleTime(double t, rml::RMLPositionOutputParameters* out) {
  return position_.GetNextStateOfMotionAtTime(t, out);
}

int ReflexxesAPI::RMLVelocity(const rml::RMLVelocityInputParameters& in, rml::RMLVelocityOutputParameters* out,
                              const rml::RMLVelocityFlags& flags) {
  return velocity_.GetNextStateOfMotion(in, out, flags);
}

int ReflexxesAPI::RMLVelocityAtAGivenSampleTime(double t, rml::RMLVelocityOutputParameters* out) {
  return velocity_.GetNextStateOfMotionAtTime(t, out);
}
