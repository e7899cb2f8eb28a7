// Segment records built by hand for route tests.
#pragma once

#include <vector>

#include "motion_engine/planning/route_1d.h"
#include "motion_engine/rml/rml_polynomials.h"

namespace qel::axo::test {

struct Phase {
  double duration;
  double jerk;
};

// The record of a motion from (p, v, a) through the phases, each at constant
// jerk, followed by the trailing segment, as the generator writes it.
inline TypeIVRMLMath::MotionPolynomials Record(Route1DState s, const std::vector<Phase>& phases) {
  TypeIVRMLMath::MotionPolynomials r{};
  double t = 0.0;
  int k = 0;
  auto set = [](TypeIVRMLMath::SegmentPolynomial* poly, double a0, double a1, double a2, double a3, double t0) {
    *poly = {{a0, a1, a2, a3}, t0, 3};
  };
  for (const Phase& ph : phases) {
    const double d = ph.duration, j = ph.jerk;
    set(&r.position[k], s.position, s.velocity, s.acceleration / 2, j / 6, t);
    set(&r.velocity[k], s.velocity, s.acceleration, j / 2, 0, t);
    set(&r.acceleration[k], s.acceleration, j, 0, 0, t);
    s = {s.position + s.velocity * d + s.acceleration * d * d / 2 + j * d * d * d / 6,
         s.velocity + s.acceleration * d + j * d * d / 2, s.acceleration + j * d};
    t += d;
    r.end_times[k++] = t;
  }
  set(&r.position[k], s.position, s.velocity, 0, 0, t);
  set(&r.velocity[k], s.velocity, 0, 0, 0, t);
  set(&r.acceleration[k], 0, 0, 0, 0, t);
  r.end_times[k] = t + 1e6;
  for (int i = k + 1; i < TypeIVRMLMath::MotionPolynomials::kMaxSegments; ++i) r.end_times[i] = r.end_times[k];
  r.valid_count = k + 1;
  return r;
}

}  // namespace qel::axo::test
