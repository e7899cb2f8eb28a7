// Generator set, overshoot test, velocity-range search, deviation check,
// reachability tests, the position generator with a velocity phase, DOF maps
// and the trace writer.
#include "motion_engine/planning/rml_reachability.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "host_os/qel_osal.h"
#include "message_ring/message_ring.h"
#include "motion_engine/planning/rml_geometry.h"
#include "planning/path_plan_limits.h"
#include "rml_reachability_internal.h"

namespace {

// Plans multi-axis motions and judges whether they reach their target without overshoot or
// sideways deviation. A reachability test turns Cartesian states into a line basis or cylinder
// coordinates, plans them with the kit, then examines the plan's extremum positions and velocity
// polynomials. The helper set lends its input, output and flags to the tests that take one, so
// those calls overwrite each other's records and need a created set. The velocity-range search
// repeats the same overshoot test for varying target speeds, and the position generator appends a
// velocity ramp to a position plan. Axis maps for coupled DOFs and a trace file complete it.
constexpr AXO_Result kResultOutOfMemory = 258;
constexpr AXO_Result kResultDeviationExcess = 292;
constexpr AXO_Result kResultOvershoot = 296;
constexpr int kMaxSegments = TypeIVRMLMath::MotionPolynomials::kMaxSegments;

// Builds a T in memory from the host OS allocator; null when either the
// memory or the construction fails.
template <typename T, typename... Args>
T* CreateOnHost(Args&&... args) {
  void* memory = QelOsalMemAlloc(sizeof(T));
  if (memory == nullptr) return nullptr;
  try {
    return new (memory) T(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    // Placement new does not own the block, so a constructor that throws bad_alloc would leave it
    // allocated without this release.
    QelOsalMemFree(memory);
    return nullptr;
  }
}

// Counterpart of CreateOnHost: the memory came from the host allocator, so the destructor is run
// by hand and the block goes back there instead of through delete. Null is accepted, which lets a
// half-built helper set be released.
template <typename T>
void DestroyOnHost(T* object) {
  if (object == nullptr) return;
  object->~T();
  QelOsalMemFree(object);
}

}  // namespace

// Fills the whole set for three DOFs and returns 0, or 258 when the set is null or an allocation
// fails. The pointers are overwritten without a release, so a set that still owns its objects has
// to go through RML_FreeReflexxesHelper first.
AXO_Result RML_CreateReflexxesHelper(tagAxoReflexxesHelper* set, double cycleTime) {
  if (set == nullptr) return kResultOutOfMemory;
  constexpr unsigned kDofs = 3;
  set->cycleTime = cycleTime;
  set->dofs = kDofs;
  set->flags = RMLPositionFlags{};
  set->flags.sync_behaviour = rml::kSyncTimeOnly;
  set->flags.positional_limits_behaviour = 0;
  set->flags.extremum_states = true;
  set->flags.after_final_state = rml::kKeepTargetVelocity;
  set->flags.further_flag = 1;
  set->flags.keep_current_velocity_in_fallback = false;
  set->cornerOptimizer = nullptr;
  set->kit = CreateOnHost<ReflexxesAPI>(kDofs, cycleTime, 0, 2.0);
  set->input = CreateOnHost<RMLPositionInputParameters>(kDofs);
  set->output = CreateOnHost<RMLPositionOutputParameters>(kDofs);
  // The three pointers are assigned before this test, so the release below sees either an object
  // or null in each of them and can clean up whichever part succeeded.
  if (set->kit == nullptr || set->input == nullptr || set->output == nullptr) {
    RML_FreeReflexxesHelper(set);
    return kResultOutOfMemory;
  }
  set->input->override_value = 1.0;
  return 0;
}

// Releases the three objects and nulls their pointers, so that a second call finds nothing to
// destroy and SetUsable refuses the set from then on.
void RML_FreeReflexxesHelper(tagAxoReflexxesHelper* set) {
  if (set == nullptr) return;
  DestroyOnHost(set->kit);
  DestroyOnHost(set->input);
  DestroyOnHost(set->output);
  set->kit = nullptr;
  set->input = nullptr;
  set->output = nullptr;
}

// The calculator owns its own kit and records, so its trial plans do not disturb those of a
// caller. The precision of 0.1 is the default width at which the bisection stops; SetPrecision
// changes it.
RMLVelocityRangeCalculator::RMLVelocityRangeCalculator(const unsigned& dofs)
    : dofs_(dofs),
      precision_(0.1),
      kit_(new ReflexxesAPI(dofs, 0.001, 0, 2.0)),
      input_(new RMLPositionInputParameters(dofs)),
      output_(new RMLPositionOutputParameters(dofs)),
      direction_(new RMLDoubleVector(dofs)),
      samplePlans_(0) {
  input_->min_sync_time = 0.0;
  input_->override_value = 1.0;
  // Phase synchronisation if possible, limits ignored, target velocity kept.
  flags_ = RMLPositionFlags{};
  flags_.extremum_states = true;
}

RMLVelocityRangeCalculator::~RMLVelocityRangeCalculator() {
  delete kit_;
  delete input_;
  delete output_;
  delete direction_;
}

void RMLVelocityRangeCalculator::SetPositionFlags(const RMLPositionFlags& flags) { flags_ = flags; }

// The negated comparison also refuses NaN, which a plain "precision <= 0" would let through.
// Values below 1e-10 are raised to 1e-10, since the bisection halves its interval until it is no
// wider than this and must come to an end.
int RMLVelocityRangeCalculator::SetPrecision(const double& precision) {
  if (!(precision > 0.0)) return -1;
  precision_ = std::max(precision, 1e-10);
  return 0;
}

double RMLVelocityRangeCalculator::GetVectorLength(const RMLDoubleVector& v) {
  double sum = 0.0;
  for (unsigned i = 0; i < v.GetVecDim(); ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

// Sign with a dead band: anything strictly between -1e-6 and 1e-6 counts as 0. Rounding noise
// around a standstill is thus not mistaken for a reversal by the sign counting in the overshoot
// test.
int RMLVelocityRangeCalculator::GetSign(const double& value) {
  if (value >= 1e-6) return 1;
  if (value <= -1e-6) return -1;
  return 0;
}

double RMLVelocityRangeCalculator::ComputeVelocityFromPolynomial(double a0, double a1, double a2, double t) {
  return a0 + a1 * t + a2 * t * t;
}

// Writes over the shorter of the two vectors; further elements of the result keep their values.
void RMLVelocityRangeCalculator::SetTargetVelocityVector(const RMLDoubleVector& unit, double magnitude,
                                                         RMLDoubleVector* result) {
  const unsigned n = std::min(unit.GetVecDim(), result->GetVecDim());
  for (unsigned i = 0; i < n; ++i) (*result)[i] = unit[i] * magnitude;
}

// Counts the sign changes of one DOF's velocity across the plan's segments and compares them with
// the number a direct move needs. Returns true when there are more, with the surplus and the DOF's
// states in spec. Spec may be null. A DOF that cannot be examined, or a plan without polynomials
// or valid segments, gives false.
bool RMLVelocityRangeCalculator::CheckWhetherAnOvershootingWillHappen(const RMLPositionInputParameters& in,
                                                                      const RMLPositionOutputParameters& out,
                                                                      const std::int32_t& dof,
                                                                      OvershootingSpec* spec) {
  const unsigned inputDofs = std::min({in.target_position.GetVecDim(), in.current_position.GetVecDim(),
                                       in.current_velocity.GetVecDim(), in.target_velocity.GetVecDim(),
                                       in.current_acceleration.GetVecDim()});
  // Held in 64 bits so that a negative dof and the output's greatest_time_dof can both be compared
  // with the vector sizes without wrapping.
  std::int64_t d = dof;
  // A dof outside the target vector, such as -1, selects the DOF with the greatest time instead.
  if (d < 0 || d >= static_cast<std::int64_t>(in.target_position.GetVecDim())) d = out.greatest_time_dof;
  const unsigned outputDofs = std::min({out.dofs, out.min_extremum_position.GetVecDim(),
                                        out.max_extremum_position.GetVecDim()});
  // Resets the numeric result for the "no overshoot" answer. The recorded velocity signs are left
  // alone, so they remain as the evaluation wrote them.
  auto clear = [spec] {
    if (spec == nullptr) return;
    spec->signChanges = 0;
    spec->dof = 0;
    spec->currentPosition = spec->currentVelocity = spec->currentAcceleration = 0.0;
    spec->targetPosition = spec->targetVelocity = 0.0;
    spec->minExtremumPosition = spec->maxExtremumPosition = 0.0;
  };
  if (d < 0 || d >= static_cast<std::int64_t>(std::min(inputDofs, outputDofs)) || !out.polynomials) {
    clear();
    return false;
  }
  const unsigned k = static_cast<unsigned>(d);
  const int s0 = GetSign(in.target_position[k] - in.current_position[k]);
  const int sv = GetSign(in.current_velocity[k]);
  // A direct move has one change if it does not start in the direction of the target and one more
  // if it does not end in it. From rest at 0 to rest at 10 the signs run 0, +, 0: two changes, two
  // expected. Running past the target gives 0, +, -, 0: three changes, one too many.
  const int expected = (s0 != sv ? 1 : 0) + (s0 != GetSign(in.target_velocity[k]) ? 1 : 0);
  if (spec != nullptr) spec->initialVelocitySign = sv;

  const TypeIVRMLMath::MotionPolynomials& seg = out.polynomials[k];
  const int count = std::clamp<int>(seg.valid_count, 0, kMaxSegments);
  int changes = 0;
  int previous = sv;
  double previousEnd = 0.0;
  for (int i = 0; i < count; ++i) {
    // The coefficients are in the segment's own time, so the end of the
    // segment lies at its duration, not at its end time from the start.
    const double duration = std::max(seg.end_times[i] - previousEnd, 0.0);
    previousEnd = seg.end_times[i];
    const TypeIVRMLMath::SegmentPolynomial& v = seg.velocity[i];
    // Under constant jerk the velocity can cross zero and come back within
    // one segment (a reversal between two positive ends): its turning point
    // counts as well when it lies inside the segment.
    if (v.a[2] != 0.0) {
      // Example: v = 1 - 4t + 2t² over a duration of 2 is 1 at both ends, but at its turning point
      // t = 1 it is -1. The end values alone would show no change; with the turning point there
      // are two.
      const double turn = -v.a[1] / (2.0 * v.a[2]);
      if (turn > 0.0 && turn < duration) {
        const int inside = GetSign(ComputeVelocityFromPolynomial(v.a[0], v.a[1], v.a[2], turn));
        // A velocity that merely touches zero at the turning point is no reversal, so sign 0 is
        // ignored here, while at a segment end it does count as a change.
        if (inside != 0 && inside != previous) {
          ++changes;
          previous = inside;
        }
      }
    }
    const int s = GetSign(ComputeVelocityFromPolynomial(v.a[0], v.a[1], v.a[2], duration));
    // Recorded per segment for RML_DumpOvershootingSpec; entries from the segment count onwards
    // are not written.
    if (spec != nullptr) spec->segmentVelocitySigns[i] = s;
    if (s != previous) ++changes;
    previous = s;
  }
  if (count == 0 || changes <= expected) {
    clear();
    return false;
  }
  if (spec != nullptr) {
    spec->signChanges = changes - expected;
    spec->dof = static_cast<std::int32_t>(k);
    spec->currentPosition = in.current_position[k];
    spec->currentVelocity = in.current_velocity[k];
    spec->currentAcceleration = in.current_acceleration[k];
    spec->targetPosition = in.target_position[k];
    spec->targetVelocity = in.target_velocity[k];
    spec->minExtremumPosition = out.min_extremum_position[k];
    spec->maxExtremumPosition = out.max_extremum_position[k];
  }
  return true;
}

// One trial: plans the stored input with the target velocity set to the magnitude along
// direction_. Returns the generator's negative error, 1 for an overshoot or 0 for none. The input
// states and direction_ must have been filled by ComputeVelocityRange beforehand.
int RMLVelocityRangeCalculator::PlanAndTest(double magnitude, std::int32_t dof) {
  SetTargetVelocityVector(*direction_, magnitude, &input_->target_velocity);
  const int result = kit_->RMLPosition(*input_, output_, flags_, false);
  if (result < 0) return result;
  OvershootingSpec spec{};
  return CheckWhetherAnOvershootingWillHappen(*input_, *output_, dof, &spec) ? 1 : 0;
}

// Narrows an interval with an overshooting magnitude at one end and a clean one at the other. The
// two ends keep these roles at every step, so the caller takes the clean end afterwards. With
// precision 0.1 an interval of width 1 shrinks to 0.5, 0.25, 0.125 and 0.0625, which is four
// plans. A planning error stops it with the ends as they stand.
int RMLVelocityRangeCalculator::Bisect(double* lo, double* hi, bool overshootBelow, std::int32_t dof) {
  while (*hi - *lo > precision_) {
    const double mid = 0.5 * (*lo + *hi);
    const int r = PlanAndTest(mid, dof);
    if (r < 0) return r;
    // With overshootBelow the lower end is the overshooting one and moves up on an overshoot;
    // otherwise the lower end is the clean one and moves up when mid is clean.
    const bool moveLo = (r == 1) == overshootBelow;
    (moveLo ? *lo : *hi) = mid;
  }
  return 0;
}

// Finds the range of target speeds along a direction that the given DOF reaches without overshoot:
// first some clean speed by sampling, then the edge on either side by bisection. Returns 0, or -2
// for a direction shorter than 1e-6, -6 for wrong sizes, null results or invalid input, -4 for a
// range too small for the precision, -5 when no sample is clean and -3 when a plan fails. The
// result vectors are written on success alone.
int RMLVelocityRangeCalculator::ComputeVelocityRange(
    const RMLDoubleVector& currentPosition, const RMLDoubleVector& currentVelocity,
    const RMLDoubleVector& currentAcceleration, const RMLDoubleVector& maxVelocity,
    const RMLDoubleVector& maxAcceleration, const RMLDoubleVector& maxJerk, const RMLDoubleVector& targetPosition,
    const RMLDoubleVector& direction, const RMLBoolVector* selection, const std::int32_t& dof,
    RMLDoubleVector* smallest, RMLDoubleVector* largest) {
  samplePlans_ = 0;
  const double length = GetVectorLength(direction);
  // Written as a negation so that a NaN length is refused too; the direction is divided by this
  // length below.
  if (!(length >= 1e-6)) return -2;
  const RMLDoubleVector* vectors[] = {&currentPosition, &currentVelocity, &currentAcceleration, &maxVelocity,
                                      &maxAcceleration, &maxJerk,         &targetPosition,      &direction};
  for (const RMLDoubleVector* v : vectors)
    if (v->GetVecDim() != dofs_) return -6;
  if ((selection != nullptr && selection->GetVecDim() != dofs_) || smallest == nullptr || largest == nullptr ||
      smallest->GetVecDim() != dofs_ || largest->GetVecDim() != dofs_)
    return -6;

  // The largest speed along the direction at which no DOF exceeds its maximum. For direction (3,
  // 4) the unit vector is (0.6, 0.8); with both maxima at 1 the candidates are 1.67 and 1.25, so
  // the bound is 1.25. Components up to 1e-6 do not limit it, which avoids dividing by nearly
  // zero.
  double bound = 1e100;
  for (unsigned i = 0; i < dofs_; ++i) {
    (*direction_)[i] = direction[i] / length;
    if (std::fabs((*direction_)[i]) > 1e-6) bound = std::min(bound, std::fabs(maxVelocity[i] / (*direction_)[i]));
  }
  input_->current_position = currentPosition;
  input_->current_velocity = currentVelocity;
  input_->current_acceleration = currentAcceleration;
  input_->max_velocity = maxVelocity;
  input_->max_acceleration = maxAcceleration;
  input_->max_jerk = maxJerk;
  input_->target_position = targetPosition;
  for (unsigned i = 0; i < dofs_; ++i) input_->selection[i] = selection == nullptr || (*selection)[i];
  // The validity check that follows looks at the whole record, so a target velocity left from an
  // earlier search must not take part in it.
  input_->target_velocity.Set(0.0);
  if (input_->ValidityCode() != 0 || !std::isfinite(bound)) return -6;

  if (bound / 2.0 < precision_) return -4;

  // Samples at the odd multiples of V/(2n), finer at every level.
  double found = -1.0;
  // With bound V the levels try V/2, then V/4 and 3V/4, then the odd eighths, so no sample repeats
  // an earlier one. Eight levels cost at most 1 + 2 + ... + 128 = 255 plans, and the first clean
  // speed ends the search.
  for (int level = 0; level < 8 && found < 0.0; ++level) {
    const int n = 1 << level;
    const double step = bound / (2.0 * n);
    for (int j = 0; j < n; ++j) {
      const double w = (2 * j + 1) * step;
      ++samplePlans_;
      const int r = PlanAndTest(w, dof);
      if (r < 0) return -3;
      if (r == 0) {
        found = w;
        break;
      }
    }
  }
  if (found < 0.0) return -5;

  double low = found;
  // A clean speed within one precision of zero is taken as the lower end as it is. Otherwise zero
  // itself is tried, and the bisection runs only when zero overshoots, because it needs an
  // overshooting lower end. If clean speeds form several separate ranges, it settles on one of the
  // edges below the sample.
  if (found > precision_) {
    int r = PlanAndTest(0.0, dof);
    if (r < 0) return -3;
    if (r == 0) {
      low = 0.0;
    } else {
      double lo = 0.0, hi = found;
      if (Bisect(&lo, &hi, true, dof) < 0) return -3;
      low = hi;
    }
  }

  double high = found;
  if (bound - found > precision_) {
    // Stays 1e-6 under the bound so that the limiting DOF is planned just below its maximum
    // velocity rather than on it.
    const double top = bound > 1e-6 ? bound - 1e-6 : 0.0;
    int r = PlanAndTest(top, dof);
    if (r < 0) return -3;
    if (r == 0) {
      high = top;
    } else {
      double lo = found, hi = top;
      if (Bisect(&lo, &hi, false, dof) < 0) return -3;
      high = lo;
    }
  }
  SetTargetVelocityVector(*direction_, low, smallest);
  SetTargetVelocityVector(*direction_, high, largest);
  return 0;
}

// Returns 292 when a DOF leaves the span between start and target by more than tol, 296 when the
// skipped DOF overshoots, otherwise 0. The span test comes first, so spec is untouched when it
// fails. A tol of 0 or less switches the span test off but not the overshoot test.
AXO_Result RML_CheckDeviationExcess(const std::uint8_t& dofs, const double& tol, const std::int32_t& skip,
                                    const RMLPositionInputParameters& in, const RMLPositionOutputParameters& out,
                                    RMLVelocityRangeCalculator::OvershootingSpec* spec) {
  if (tol > 0.0 && dofs != 0) {
    const unsigned n = std::min({static_cast<unsigned>(dofs), in.current_position.GetVecDim(),
                                 in.target_position.GetVecDim(), out.min_extremum_position.GetVecDim(),
                                 out.max_extremum_position.GetVecDim()});
    for (unsigned i = 0; i < n; ++i) {
      // The skipped DOF is judged by its velocity signs instead, in the call at the end.
      if (static_cast<std::int64_t>(i) == skip) continue;
      const double lo = std::min(in.current_position[i], in.target_position[i]);
      const double hi = std::max(in.current_position[i], in.target_position[i]);
      // From 0 to 10 with tol 0.5, a maximum of 10.6 exceeds the span by 0.6 and fails, while a
      // minimum of -0.4 still passes. Exactly tol is allowed.
      if (out.max_extremum_position[i] - hi > tol || lo - out.min_extremum_position[i] > tol)
        return kResultDeviationExcess;
    }
  }
  return RMLVelocityRangeCalculator::CheckWhetherAnOvershootingWillHappen(in, out, skip, spec) ? kResultOvershoot
                                                                                               : 0;
}

// Posts the overshoot as two messages, one with the states and one with the velocity signs. The
// distance is measured past the target in the direction of motion, taken from the start velocity,
// or from the positions when that velocity is exactly 0. Moving forwards to 10 with a maximum of
// 10.3 reports 0.3.
void RML_DumpOvershootingSpec(const char* source, const RMLVelocityRangeCalculator::OvershootingSpec* spec,
                              double tol) {
  if (spec == nullptr) return;
  const bool forwards = spec->currentVelocity > 0.0 ||
                        (spec->currentVelocity == 0.0 && spec->currentPosition < spec->targetPosition);
  const double overshoot = forwards ? std::fabs(spec->maxExtremumPosition - spec->targetPosition)
                                    : std::fabs(spec->targetPosition - spec->minExtremumPosition);
  const double reals[7] = {overshoot,
                           tol,
                           spec->currentPosition,
                           spec->targetPosition,
                           spec->currentVelocity,
                           spec->targetVelocity,
                           spec->currentAcceleration};
  // Seven 8-byte values and a 4-byte count make 60 bytes. They are copied into a byte array
  // because a struct of the same members would usually be padded to 64.
  unsigned char first[60];
  std::memcpy(first, reals, sizeof reals);
  std::memcpy(first + sizeof reals, &spec->signChanges, sizeof(std::int32_t));
  QelMessageBufferPost(source, 0x40000131u, first, sizeof first, 0);

  std::int32_t words[16] = {};
  words[0] = spec->initialVelocitySign;
  std::memcpy(&words[1], spec->segmentVelocitySigns, sizeof spec->segmentVelocitySigns);
  QelMessageBufferPost(source, 0x70000131u, words, sizeof words, 0);
}

namespace {

constexpr AXO_Result kResultNullArgument = 257;
constexpr AXO_Result kResultBadMovementType = 309;
constexpr AXO_Result kResultArcDofCount = 1071;
constexpr AXO_Result kResultArcNoCircle = 1072;
constexpr AXO_Result kResultArcLimits = 1073;
constexpr AXO_Result kResultArcState = 1074;
// Target velocities this small are planned as a stop.
constexpr double kTinyVelocity = 1e-8;

// Reads the first dofs elements of every vector without a null check, so callers run AllPresent
// first.
bool AllFinite(std::uint8_t dofs, std::initializer_list<const double*> vectors) {
  for (const double* v : vectors)
    for (unsigned i = 0; i < dofs; ++i)
      if (!std::isfinite(v[i])) return false;
  return true;
}

bool AllPresent(std::initializer_list<const void*> pointers) {
  for (const void* p : pointers)
    if (p == nullptr) return false;
  return true;
}

bool LimitsFinite(const AxoConstraints& c) {
  return std::isfinite(c.maxVelocity) && std::isfinite(c.maxAcceleration) && std::isfinite(c.maxJerk);
}

// The values a plan reads, over the planned DOFs.
bool RecordFinite(std::uint8_t dofs, const RMLPositionInputParameters& in) {
  return AllFinite(dofs, {in.current_position.data(), in.current_velocity.data(), in.current_acceleration.data(),
                          in.target_position.data(), in.target_velocity.data(), in.max_velocity.data(),
                          in.max_acceleration.data(), in.max_jerk.data()});
}

// The record is reused with varying DOF counts, so the DOFs beyond the planned ones are switched
// off explicitly, not left as an earlier call set them.
void SelectFirst(std::uint8_t dofs, RMLPositionInputParameters* in) {
  for (unsigned i = 0; i < in->dofs; ++i) in->selection[i] = i < dofs;
}

void ZeroTinyTargetVelocities(std::uint8_t dofs, RMLPositionInputParameters* in) {
  for (unsigned i = 0; i < dofs; ++i)
    if (std::fabs(in->target_velocity[i]) <= kTinyVelocity) in->target_velocity[i] = 0.0;
}

// Copies the Cartesian states into the record, then rotates the record in place. The order
// matters: the basis is computed from the positions already stored there, and the limits are set
// last, on the rotated states.
void LineToBasis(std::uint8_t dofs, const double* currentPosition, const double* currentVelocity,
                 const double* currentAcceleration, const double* targetPosition, const double* targetVelocity,
                 const AxoConstraints& limits, RMLPositionInputParameters* in) {
  for (unsigned i = 0; i < dofs; ++i) {
    in->current_position[i] = currentPosition[i];
    in->current_velocity[i] = currentVelocity[i];
    in->current_acceleration[i] = currentAcceleration[i];
    in->target_position[i] = targetPosition[i];
    in->target_velocity[i] = targetVelocity[i];
    in->max_velocity[i] = limits.maxVelocity;
    in->max_acceleration[i] = limits.maxAcceleration;
    in->max_jerk[i] = limits.maxJerk;
  }
  // The first axis of the segment basis points along the line; a basis that
  // cannot be built (a line shorter than 1e-8, 1 DOF) leaves the identity.
  double basis[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  RML_Compute_PCS_to_PCSBasisRotation_Matrix(dofs, in->current_position.data(), in->target_position.data(), basis);
  RML_Rotate_PCS_to_PCSBasisRotation(dofs, basis, in);
  axo_path_plan::LineLimits(dofs, limits, in);
}

// The circle through the arc points and the states in its cylinder
// coordinates. The target may lie elsewhere on the circle than the arc's end.
AXO_Result ArcToCylinder(std::uint8_t dofs, const double* arcStart, const double* arcAux, const double* arcEnd,
                         const double* currentPosition, const double* currentVelocity,
                         const double* currentAcceleration, const double* targetPosition,
                         const double* targetVelocity, const AxoConstraints* limits, RMLPositionInputParameters* in) {
  if (dofs != 2 && dofs != 3) return kResultArcDofCount;
  double centre[3];
  double radius = 0.0;
  // A circle is needed before anything else, because both the limits and the cylinder coordinates
  // depend on its centre and radius.
  if (RML_ComputeCircleCenterAndRadius(dofs, arcStart, arcAux, arcEnd, centre, &radius) != 0)
    return kResultArcNoCircle;
  if (RML_CartToCylinderCoordinates_Constrains(dofs, limits, radius, in->max_velocity.data(),
                                               in->max_acceleration.data(), in->max_jerk.data()) != 0)
    return kResultArcLimits;
  if (RML_CartToCylinderCoordinates_BorderSpec(dofs, arcStart, arcAux, arcEnd, currentPosition, currentVelocity,
                                               currentAcceleration, in->current_position.data(),
                                               in->current_velocity.data(), in->current_acceleration.data(),
                                               centre) != 0)
    return kResultArcState;
  // The target state is converted with zero acceleration, and the acceleration that the conversion
  // yields goes into a local array that is then dropped.
  const double zero[3] = {0.0, 0.0, 0.0};
  double targetAcceleration[3];  // not part of the record: the target is reached without acceleration
  if (RML_CartToCylinderCoordinates_BorderSpec(dofs, arcStart, arcAux, arcEnd, targetPosition, targetVelocity, zero,
                                               in->target_position.data(), in->target_velocity.data(),
                                               targetAcceleration, centre) != 0)
    return kResultArcState;
  // With the states known: room for their return onto the circle.
  axo_path_plan::OffPath off;
  // Both ends are collected before ArcLimits runs, since it rewrites the limits computed above
  // with regard to them. These calls therefore have to follow the two conversions.
  off.Add(in->current_position.data(), in->current_velocity.data(), in->current_acceleration.data(), 1, dofs,
          radius);
  off.Add(in->target_position.data(), in->target_velocity.data(), nullptr, 1, dofs, radius);
  if (axo_path_plan::ArcLimits(dofs, limits, radius, off, in->max_velocity.data(), in->max_acceleration.data(),
                               in->max_jerk.data()) != 0)
    return kResultArcLimits;
  return 0;
}

// Flags every reachability plan needs: the extremum positions for the
// deviation check, and the target velocity kept after the target.
void SetReachabilityFlags(RMLPositionFlags* flags) {
  flags->extremum_states = true;
  flags->further_flag = 1;
  flags->positional_limits_behaviour = 0;
}

// The time of the slowest DOF. An index beyond the vector gives 0, which Reachable then rejects as
// not longer than a cycle.
double ExecutionTime(const RMLPositionOutputParameters& out) {
  if (out.greatest_time_dof >= out.execution_times.GetVecDim()) return 0.0;
  return out.execution_times[out.greatest_time_dof];
}

// Outcome of one plan: the generator's code, the duration of the motion and the code of the
// deviation check.
struct Judgement {
  int result;
  double executionTime;
  AXO_Result deviation;

  // Still running after this cycle, longer than one cycle, inside the span
  // and without overshoot.
  bool Reachable(double cycleTime) const {
    return deviation == 0 && result == rml::kResultRunning && executionTime > cycleTime;
  }
};

// Plans once and judges the plan. The deviation starts as an overshoot code, so a plan that fails
// and returns early can never look reachable. The output record keeps the plan for callers that
// sample it afterwards.
Judgement PlanAndCheck(std::uint8_t dofs, ReflexxesAPI& kit, const RMLPositionFlags& flags,
                       const RMLPositionInputParameters& in, RMLPositionOutputParameters* out, double tol) {
  Judgement j{kit.RMLPosition(in, out, flags, true), 0.0, kResultOvershoot};
  if (j.result < 0) return j;
  j.executionTime = ExecutionTime(*out);
  RMLVelocityRangeCalculator::OvershootingSpec spec{};
  // DOF 0 gets the overshoot test, the remaining ones the span test. After LineToBasis DOF 0 runs
  // along the line, so the others measure the distance away from it.
  const std::int32_t skip = 0;
  j.deviation = RML_CheckDeviationExcess(dofs, tol, skip, in, *out, &spec);
  return j;
}

// The DOF count must fit the kit and both records as well as the set itself, because later loops
// index all of them by it.
bool SetUsable(const tagAxoReflexxesHelper* set, std::uint8_t dofs) {
  return set != nullptr && set->kit != nullptr && set->input != nullptr && set->output != nullptr && dofs != 0 &&
         dofs <= set->dofs && dofs <= set->input->dofs && dofs <= set->output->dofs &&
         dofs <= set->kit->GetNumberOfDOFs();
}

}  // namespace

// Converts a movement into the generator's coordinates without planning it: types 1 and 3 are
// lines, 2 and 4 arcs. The pointers are checked per kind, so a line may pass null arc points. The
// selection is already changed when a later check refuses the call, so the input is not to be used
// after a non-zero result.
AXO_Result RML_TransformToReflexxesCS(std::uint8_t dofs, std::uint32_t movementType, const double* currentPosition,
                                      const double* currentVelocity, const double* currentAcceleration,
                                      const double* arcStart, const double* arcAux, const double* endPoint,
                                      const double* targetVelocity, const AxoConstraints* constraints,
                                      RMLPositionInputParameters* input) {
  if (input == nullptr || dofs > input->dofs) return kResultNullArgument;
  SelectFirst(dofs, input);
  const bool line = movementType == 1 || movementType == 3;
  const bool arc = movementType == 2 || movementType == 4;
  if (!line && !arc) return kResultBadMovementType;
  if (!AllPresent({currentPosition, currentVelocity, currentAcceleration, endPoint, targetVelocity, constraints}))
    return kResultNullArgument;
  if (line) {
    LineToBasis(dofs, currentPosition, currentVelocity, currentAcceleration, endPoint, targetVelocity, *constraints,
                input);
    return 0;
  }
  if (dofs != 2 && dofs != 3) return kResultArcDofCount;
  if (!AllPresent({arcStart, arcAux})) return kResultNullArgument;
  return ArcToCylinder(dofs, arcStart, arcAux, endPoint, currentPosition, currentVelocity, currentAcceleration,
                       endPoint, targetVelocity, constraints, input);
}

// True when the point reached is the target, or when the gap between them is nearly parallel to
// the target velocity, in either sense. A gap across that direction means the path was missed.
// With no target velocity there is no such line, so any gap above 1e-8 fails.
bool RML_ResidualFollowsTargetVelocity(std::uint8_t dofs, const double* target, const double* reached,
                                       const double* targetVelocity) {
  double residual2 = 0.0, velocity2 = 0.0, dot = 0.0;
  for (unsigned i = 0; i < dofs; ++i) {
    const double d = target[i] - reached[i];
    residual2 += d * d;
    velocity2 += targetVelocity[i] * targetVelocity[i];
    dot += d * targetVelocity[i];
  }
  const double residual = std::sqrt(residual2);
  if (residual <= kTinyVelocity) return true;
  if (!(velocity2 > 0.0)) return false;
  const double cosine = dot / (residual * std::sqrt(velocity2));
  // The absolute cosine has to be at least 0.99, which allows about 8 degrees. A gap of (1, 0.1)
  // against velocity (1, 0) gives 0.995 and passes; (1, 0.2) gives 0.981 and fails.
  return std::fabs(cosine) + 0.01 >= 1.0;
}

// Tests a record that is already in the generator's coordinates. The flags arrive by value, so the
// changes made here do not reach the caller's copy, while the plan stays in out.
bool RML_IsTrajectoryReacheableByReflexxes(const std::uint8_t& dofs, const double& cycleTime, ReflexxesAPI& kit,
                                           RMLPositionFlags flags, const RMLPositionInputParameters& in,
                                           RMLPositionOutputParameters* out, const double& tol) {
  QelOsalThreadYield();
  if (out == nullptr || dofs == 0 || dofs > in.dofs || dofs > out->dofs) return false;
  SetReachabilityFlags(&flags);
  flags.after_final_state = rml::kKeepTargetVelocity;
  // A start above a limit (one lowered for a return onto the path) would
  // be slowed down after the start, too late to keep the path's limits.
  for (unsigned i = 0; i < dofs; ++i)
    if (in.selection[i] && std::fabs(in.current_velocity[i]) > in.max_velocity[i] * (1.0 + 1e-9)) return false;
  return PlanAndCheck(dofs, kit, flags, in, out, tol).Reachable(cycleTime);
}

// Returns 1 or 0; unusable sets, null pointers and values that are not finite give 0 without
// planning. Overwrites the set's input and output records.
std::int32_t RML_IsLinearTrajectoryReacheable(tagAxoReflexxesHelper* set, std::uint8_t dofs,
                                              const double* currentPosition, const double* currentVelocity,
                                              const double* currentAcceleration, const double* targetPosition,
                                              const double* targetVelocity, const AxoConstraints* constraints,
                                              double tol) {
  if (!SetUsable(set, dofs)) return 0;
  if (!AllPresent({currentPosition, currentVelocity, currentAcceleration, targetPosition, targetVelocity,
                   constraints}))
    return 0;
  if (!AllFinite(dofs, {currentPosition, currentVelocity, currentAcceleration, targetPosition, targetVelocity}) ||
      !LimitsFinite(*constraints) || !std::isfinite(tol))
    return 0;
  SetReachabilityFlags(&set->flags);
  RMLPositionInputParameters& in = *set->input;
  SelectFirst(dofs, &in);
  LineToBasis(dofs, currentPosition, currentVelocity, currentAcceleration, targetPosition, targetVelocity,
              *constraints, &in);
  ZeroTinyTargetVelocities(dofs, &in);
  const Judgement j = PlanAndCheck(dofs, *set->kit, set->flags, in, set->output, tol);
  return j.Reachable(set->cycleTime) ? 1 : 0;
}

// Like the linear test, but in cylinder coordinates and with an additional look at the state the
// plan ends in. The target is separate from the arc's end, since both merely have to lie on the
// same circle. Returns 0 for any DOF count other than 2 or 3.
std::int32_t RML_IsCircularTrajectoryReacheable(tagAxoReflexxesHelper* set, std::uint8_t dofs,
                                                const double* arcStart, const double* arcAux, const double* arcEnd,
                                                const double* currentPosition, const double* currentVelocity,
                                                const double* currentAcceleration, const double* targetPosition,
                                                const double* targetVelocity, const AxoConstraints* constraints,
                                                double tol) {
  if ((dofs != 2 && dofs != 3) || !SetUsable(set, dofs)) return 0;
  if (!AllPresent({arcStart, arcAux, arcEnd, currentPosition, currentVelocity, currentAcceleration, targetPosition,
                   targetVelocity, constraints}))
    return 0;
  if (!AllFinite(dofs, {arcStart, arcAux, arcEnd, currentPosition, currentVelocity, currentAcceleration,
                        targetPosition, targetVelocity}) ||
      !LimitsFinite(*constraints) || !std::isfinite(tol))
    return 0;
  set->flags.positional_limits_behaviour = 0;
  RMLPositionInputParameters& in = *set->input;
  SelectFirst(dofs, &in);
  if (ArcToCylinder(dofs, arcStart, arcAux, arcEnd, currentPosition, currentVelocity, currentAcceleration,
                    targetPosition, targetVelocity, constraints, &in) != 0)
    return 0;
  // A conversion can still overflow; the generator gets finite values only.
  if (!RecordFinite(dofs, in)) return 0;
  // Has to precede the scaling, which works on this same target vector. With a maximum of 1, a
  // target velocity of 1.00000002 is refused and 1.000000005 goes on.
  for (unsigned i = 0; i < dofs; ++i)
    if (std::fabs(in.target_velocity[i]) > std::fabs(in.max_velocity[i]) + kTinyVelocity) return 0;
  RML_ScaleVectortoFitMaximumDims(dofs, in.max_velocity.data(), in.target_velocity.data());
  RML_ScaleVectortoFitMaximumDims(dofs, in.max_velocity.data(), in.current_velocity.data());
  ZeroTinyTargetVelocities(dofs, &in);

  RMLPositionOutputParameters& out = *set->output;
  const Judgement j = PlanAndCheck(dofs, *set->kit, set->flags, in, &out, tol);
  if (j.result < 0) return 0;
  // Sampling writes into the output record that the plan was judged from. That is harmless at this
  // point because the judgement and the duration are already held in j.
  if (set->kit->RMLPositionAtAGivenSampleTime(j.executionTime, &out) < 0) return 0;
  // The state at the end of the plan must be the target, or lie behind it on
  // the line of the target velocity. Only the planned DOFs count: the record's
  // further elements hold whatever an earlier plan left there.
  if (!RML_ResidualFollowsTargetVelocity(dofs, in.target_position.data(), out.new_position.data(),
                                         in.target_velocity.data()))
    return 0;
  return j.Reachable(set->cycleTime) ? 1 : 0;
}

// Chooses the test by movement type, with the same numbers as RML_TransformToReflexxesCS. The arc
// points are not used for types 1 and 3, and an unknown type counts as not reachable.
std::int32_t RML_IsTrajectoryReacheableByReflexxes(tagAxoReflexxesHelper* set, std::uint8_t dofs,
                                                   std::uint32_t movementType, const double* currentPosition,
                                                   const double* currentVelocity, const double* currentAcceleration,
                                                   const double* arcStart, const double* arcAux,
                                                   const double* arcEnd, const double* targetPosition,
                                                   const double* targetVelocity, const AxoConstraints* constraints,
                                                   double tol) {
  QelOsalThreadYield();
  switch (movementType) {
    case 1:
    case 3:
      return RML_IsLinearTrajectoryReacheable(set, dofs, currentPosition, currentVelocity, currentAcceleration,
                                              targetPosition, targetVelocity, constraints, tol);
    case 2:
    case 4:
      return RML_IsCircularTrajectoryReacheable(set, dofs, arcStart, arcAux, arcEnd, currentPosition,
                                                currentVelocity, currentAcceleration, targetPosition,
                                                targetVelocity, constraints, tol);
    default:
      return 0;
  }
}

// shifted_ gets its DOF count here, so the later assignment from an input record of equal size
// needs no resizing.
RmlPosition::RmlPosition(unsigned dofs, double cycleTime, int threads, double maxTimeScaling)
    : TypeIVRMLPosition(dofs, cycleTime, threads, maxTimeScaling),
      positionPhaseTime_(0.0),
      velocityPhaseTime_(0.0),
      shifted_(dofs) {}

RmlPosition::~RmlPosition() = default;

// With exactly one moving DOF and a target velocity above its maximum, the motion is split: a
// position phase ends at the maximum velocity, and a velocity phase ramps up from there. The
// position phase aims short of the target by the distance the ramp covers. All other inputs go
// straight to the base generator. Errors of either generator are returned as they come.
int RmlPosition::GetNextStateOfMotion(const RMLPositionInputParameters& in, RMLPositionOutputParameters* out,
                                      const RMLPositionFlags& flags, bool recalculate) {
  // Cleared before the argument checks, so that a refused or failed call leaves no phase of the
  // previous plan to sample.
  positionPhaseTime_ = 0.0;
  velocityPhaseTime_ = 0.0;
  const unsigned n = GetNumberOfDOFs();
  if (out == nullptr) return rml::kErrorNullOutput;
  if (in.dofs != n || out->dofs != n) return rml::kErrorDofCountMismatch;

  bool aboveMaximum = false;
  unsigned moving = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (!in.selection[i]) continue;
    const double vT = std::fabs(in.target_velocity[i]);
    if (in.max_velocity[i] > 0.0 && in.max_velocity[i] < vT) aboveMaximum = true;
    // Moving is judged by velocities alone: a DOF that starts and ends at rest is not counted,
    // even if its target position differs from its current one.
    if (std::fabs(in.current_velocity[i]) > kTinyVelocity || vT > kTinyVelocity) ++moving;
  }
  if (moving != 1 || !aboveMaximum) return TypeIVRMLPosition::GetNextStateOfMotion(in, out, flags, recalculate);

  // The ramp from the clipped to the requested velocity, from position 0.
  for (unsigned i = 0; i < n; ++i) {
    const double vT = in.target_velocity[i];
    // The maximum with the sign of the target velocity: -2 with a maximum of 1 becomes -1. DOFs
    // within their limit keep their velocity, so their ramp starts and ends at the same value.
    const double clipped = std::copysign(std::min(std::fabs(vT), std::fabs(in.max_velocity[i])), vT < 0.0 ? -1.0 : 1.0);
    velocity_input_.selection[i] = in.selection[i];
    velocity_input_.current_position[i] = 0.0;
    velocity_input_.current_velocity[i] = clipped;
    velocity_input_.current_acceleration[i] = 0.0;
    velocity_input_.target_velocity[i] = vT;
    velocity_input_.max_acceleration[i] = in.max_acceleration[i];
    velocity_input_.max_jerk[i] = in.max_jerk[i];
  }
  velocity_input_.override_value = in.override_value;
  velocity_flags_.sync_behaviour = flags.sync_behaviour;
  velocity_flags_.positional_limits_behaviour = flags.positional_limits_behaviour;
  velocity_flags_.extremum_states = flags.extremum_states;
  // Planned before the position phase because its distance determines where that phase has to end.
  const int ramp = velocity_generator_->GetNextStateOfMotion(velocity_input_, &velocity_output_, velocity_flags_);
  if (ramp < 0) return ramp;

  shifted_ = in;  // same DOF count: copied in place
  for (unsigned i = 0; i < n; ++i) {
    // For target -10, ramping from -1 to -2 with acceleration and jerk 1 covers -3, so the
    // position phase aims at -10 - (-3) = -7. Its end velocity is the one the ramp starts with, so
    // the velocity does not jump where the phases meet.
    shifted_.target_position[i] -= velocity_output_.target_reached_position[i];
    shifted_.target_velocity[i] = velocity_input_.current_velocity[i];
  }
  const int result = TypeIVRMLPosition::GetNextStateOfMotion(shifted_, out, flags, recalculate);
  // A failed plan has no phases to sample.
  if (result < 0) return result;
  // Read before the ramp times are added below; afterwards the output holds the total and the
  // start of the velocity phase would come out too late.
  positionPhaseTime_ = ExecutionTime(*out);
  velocityPhaseTime_ = ExecutionTime(velocity_output_);
  for (unsigned i = 0; i < n; ++i) out->execution_times[i] += velocity_output_.execution_times[i];
  return result;
}

namespace {

constexpr std::uint32_t kDofLeftOut = 0x80;
constexpr std::uint32_t kDofGroupFlag = 0x01;
constexpr std::uint8_t kEndOfMap = 255;

// The rows are separate pointers, so each one that will be indexed is checked, not just the table.
bool RowsPresent(std::uint8_t dofs, const double* const* coupling) {
  if (coupling == nullptr) return false;
  for (unsigned d = 0; d < dofs; ++d)
    if (coupling[d] == nullptr) return false;
  return true;
}

// Linear search through the first masterCount entries; the end marker lies behind them and is not
// compared.
bool IsMaster(std::uint8_t masterCount, const std::uint8_t* map, unsigned dof) {
  for (unsigned k = 0; k < masterCount; ++k)
    if (map[k] == dof) return true;
  return false;
}

}  // namespace

// Lists in ascending order the DOFs that are planned themselves. Example: three DOFs, each coupled
// to itself, DOF 1 also to DOF 0, and bit 0x01 set for DOF 1. DOF 1 is dropped, the map becomes 0,
// 2, 255 and the count 2. Null arguments leave the map and the count unwritten.
void RML_Build_MasterDOFs_to_DOFs_Map(std::uint8_t dofs, const double* const* coupling, const std::uint32_t* flags,
                                      std::uint8_t* map, std::uint8_t* masterCount) {
  if (!RowsPresent(dofs, coupling) || flags == nullptr || map == nullptr || masterCount == nullptr) return;
  std::uint8_t count = 0;
  for (unsigned d = 0; d < dofs; ++d) {
    if (flags[d] & kDofLeftOut) continue;
    bool ledByLower = false;
    bool grouped = (flags[d] & kDofGroupFlag) != 0;
    for (unsigned j = 0; j < dofs; ++j) {
      if (coupling[d][j] == 0.0) continue;
      if (j < d) ledByLower = true;
      if (flags[j] & kDofGroupFlag) grouped = true;
    }
    // Both conditions are needed: a DOF coupled to a lower one stays a master if neither it nor a
    // DOF it is coupled to carries the group flag. Requiring a lower index keeps the first DOF of
    // a group in the map.
    if (ledByLower && grouped) continue;
    map[count++] = static_cast<std::uint8_t>(d);
  }
  *masterCount = count;
  // The end marker is written only when a place is free, so with every DOF a master the list ends
  // by its count alone and the map needs no more than dofs entries.
  if (count < dofs) map[count] = kEndOfMap;
}

// Gathers the masters' values at the front: with map 0, 2 the vector (4, 2, 7) becomes (4, 7, 0).
// The remaining places are zeroed so that no old values are left there. The two vectors must not
// overlap, as the result is written while the source is still being read.
void RML_Remap_Vector_DOFs_to_MasterDOFs(std::uint8_t dofs, std::uint8_t masterCount, const std::uint8_t* map,
                                         const double* full, double* reduced) {
  if (map == nullptr || full == nullptr || reduced == nullptr) return;
  const std::uint8_t count = std::min(masterCount, dofs);
  for (unsigned k = 0; k < count; ++k)
    if (map[k] < dofs) reduced[k] = full[map[k]];
  for (unsigned k = count; k < dofs; ++k) reduced[k] = 0.0;
}

// Spreads the masters' values back and derives the coupled DOFs from them. With map 0, 2, a factor
// of 0.5 in row 0 for DOF 1 and the reduced vector (4, 7), the result is (4, 2, 7). A DOF that is
// neither a master nor coupled to one keeps its old value in full.
void RML_Remap_Vector_MasterDOFs_to_DOFs(std::uint8_t dofs, std::uint8_t masterCount, const std::uint8_t* map,
                                         const double* const* coupling, const double* reduced, double* full) {
  if (map == nullptr || !RowsPresent(dofs, coupling) || reduced == nullptr || full == nullptr) return;
  const std::uint8_t count = std::min(masterCount, dofs);
  for (unsigned k = 0; k < count; ++k) {
    const unsigned d = map[k];
    if (d >= dofs) continue;
    full[d] = reduced[k];
    // Masters are left out here, otherwise a factor between two of them would overwrite a value
    // taken from the reduced vector. If two masters lead the same DOF, the later one in the map
    // decides.
    for (unsigned j = 0; j < dofs; ++j)
      if (coupling[d][j] != 0.0 && !IsMaster(count, map, j)) full[j] = full[d] * coupling[d][j];
  }
}

ReflexxesOutputToFile::ReflexxesOutputToFile(unsigned dofs, double cycleTime)
    : dofs_(dofs), cycleTime_(cycleTime), file_(nullptr), counter_(0) {}

ReflexxesOutputToFile::~ReflexxesOutputToFile() { Close(); }

// Nulling the pointer makes repeated calls harmless, and the destructor and Open both rely on
// that.
void ReflexxesOutputToFile::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

// Starts a new trace: closes a file still open, restarts the counter and writes the heading.
// Returns false when the file cannot be created; Write then does nothing.
bool ReflexxesOutputToFile::Open(const char* folder) {
  Close();
  counter_ = 0;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%y%m%d-%H%M%S", &local);
  // The folder is put directly in front of the name, so it has to bring its own trailing
  // separator; null means the current directory. The content is tab-separated text despite the
  // extension.
  fileName_ = std::string(folder != nullptr ? folder : "") + "RML-" + stamp + ".xls";
  file_ = std::fopen(fileName_.c_str(), "w");
  if (file_ == nullptr) {
    std::fprintf(stderr, "ERROR: Error while opening output file \"%s\".\n", fileName_.c_str());
    return false;
  }
  std::fprintf(file_, "Reflexxes Type IV Online Trajectory Generation output file: %s\n", fileName_.c_str());
  std::fprintf(file_, "This file contains all important output values and is importable to MS Excel and Matlab.\n");
  std::fprintf(file_, "Time: %lu\n\n", static_cast<unsigned long>(now));
  std::fprintf(file_, "Counter\tTime(ms)\t");
  for (int i = 0; i < static_cast<int>(dofs_); ++i) std::fprintf(file_, "X_%i\tV_%i\tA_%i\t", i, i, i);
  std::fprintf(file_, "\n");
  return true;
}

// Appends one row and advances the counter, from which the time column is derived. Rows are
// therefore expected once per cycle; a skipped call shifts the times of those that follow.
void ReflexxesOutputToFile::Write(const RMLPositionOutputParameters& out) {
  if (file_ == nullptr || out.dofs == 0) return;
  std::fprintf(file_, "%d\t%f\t", counter_, counter_ * cycleTime_);
  std::fprintf(file_, "%10.5f\t%10.5f\t%10.5f\t\n", out.new_position[0], out.new_velocity[0], out.new_acceleration[0]);
  ++counter_;
}
