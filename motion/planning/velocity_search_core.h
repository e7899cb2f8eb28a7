// The halving and scanning behind the velocity searches and adjustments, and
// the one-cycle advance of a state, apart from the generator so that their
// arithmetic can be checked against any reachability rule.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "motion_engine/axo_result.h"

namespace velocity_search {

inline constexpr AXO_Result kResultNone = 0;
inline constexpr AXO_Result kResultNotFound = 416;   // no usable velocity
inline constexpr AXO_Result kResultCannotAdvance = 421;
inline constexpr double kMinStep = 0.001;             // also the smallest usable velocity
inline constexpr int kMaxCoarseTests = 5;

// What one test tells: reachable, or an error that ends the search.
struct Outcome {
  bool reachable;
  AXO_Result error;
};

// Halving of the fraction t in (0, 1): each test at f + half, f kept where it
// passes, until half is eps or less. eps >= 0.001 gives at most 9 tests.
// f is 0 when nothing passes; an error ends the halving.
template <class Test>
AXO_Result BisectFraction(double eps, Test&& test, double* fraction) {
  double f = 0.0, half = 0.5;
  do {
    const double t = f + half;
    const Outcome outcome = test(t);
    if (outcome.error != kResultNone) return outcome.error;
    half *= 0.5;
    if (outcome.reachable) f = t;
  } while (half > eps);
  *fraction = f;
  return kResultNone;
}

// Halving step of an interval of the given width: the first test resolves
// 0.001 of it, never finer than 1/1024 of it. False when the interval is
// too small to halve (eps 0.5 or more, or an empty interval).
inline bool HalvingStep(double width, double* eps) {
  if (!(width > 0.0)) return false;
  *eps = std::max(kMinStep / width, kMinStep);
  return *eps < 0.5;
}

// Largest w in [0, bound] that passes test(w): a coarse scan in steps of
// bound/5 (at least 0.001), then halving between the last passing and the
// first failing velocity. No velocity above the bound is ever tested or
// handed back. Writes *velocity on success and on 416.
template <class Test>
AXO_Result SearchMaxVelocity(double bound, Test&& test, double* velocity) {
  if (!(bound >= 0.0) || !std::isfinite(bound)) {
    *velocity = 0.0;
    return kResultNotFound;
  }
  const double step = std::max(bound / 5.0, kMinStep);
  double lo = 0.0, hi = bound;
  if (step < bound + kMinStep) {
    double w = step;
    for (int k = 1;; ++k) {
      // Steps of 0.001 over a bound that is not a multiple of it would pass
      // the bound; the last test is made at the bound itself.
      const double tested = std::min(w, bound);
      const Outcome outcome = test(tested);
      if (outcome.error != kResultNone) return outcome.error;
      if (!outcome.reachable) {
        hi = tested;
        break;
      }
      lo = tested;
      if (bound + kMinStep <= w + step || k == kMaxCoarseTests) {
        hi = bound;
        break;
      }
      w += step;
    }
  }
  double f = 0.0, eps = 0.0;
  const double width = hi - lo;
  if (HalvingStep(width, &eps)) {
    const AXO_Result error = BisectFraction(eps, [&](double t) { return test(lo + t * width); }, &f);
    if (error != kResultNone) return error;
  }
  *velocity = lo + f * width;  // the very value that passed
  return *velocity > kMinStep ? kResultNone : kResultNotFound;
}

// One cycle of motion from p, v, a (n <= 3 elements) over time T into the
// outputs (which may alias the inputs). A state that turns (|v| and |a|
// above 1e-6) follows its curvature circle about the third axis; any other
// moves with constant acceleration. 421 when the acceleration points forward.
AXO_Result AdvanceOneCycle(std::uint8_t n, double T, const double* p, const double* v, const double* a, double* pOut,
                           double* vOut, double* aOut);

// The halves of the arc from `start` to `end` on the circle through arcStart,
// arcAux and arcEnd, in that circle's sense: its middle point, the middle
// points q1 of the first and q2 of the second half, the unit tangent t1 at
// the middle travelling forward, and the unit tangents e at the end and m at
// the middle travelling backwards. 0 or the circle's code.
struct ArcHalves {
  double mid[3], q1[3], q2[3], t1[3], e[3], m[3];
};
AXO_Result SplitArc(std::uint8_t dofs, const double* start, const double* arcStart, const double* arcAux,
                    const double* arcEnd, const double* end, ArcHalves* out);

}  // namespace velocity_search
