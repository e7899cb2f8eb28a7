// Test support for the transition processors: transitions built from a few
// values, a run of a processor to its end, and the kinematic verifier that
// judges a run by finite differences.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/mc_processors.h"
#include "kernel/mc_transition_fallback.h"
#include "message_ring/message_ring.h"

namespace transition_test {

inline constexpr double kCycle = 0.001;

inline double Length(const QelVector3R& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
inline bool Same(const AXO_StateOfMotion3d& a, const AXO_StateOfMotion3d& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline QelVector3R Minus(const QelVector3R& a, const QelVector3R& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline double Distance(const QelVector3R& a, const QelVector3R& b) { return Length(Minus(a, b)); }

inline AXO_StateOfMotion3d At(QelVector3R position, QelVector3R velocity = {0.0, 0.0, 0.0}) {
  return {position, velocity, {0.0, 0.0, 0.0}};
}

inline AxoCommandTransitionData LineTo(QelVector3R target, AxoConstraints limits = {1.0, 4.0, 40.0},
                                       QelVector3R endVelocity = {0.0, 0.0, 0.0}) {
  AxoCommandTransitionData t;
  t.identity = 0x0000000700000100ull;
  t.constraints = limits;
  t.ext.movementType = AXOM_MOVEMENT_LINEAR;
  t.targetPosition = target;
  t.endVelocity = endVelocity;
  return t;
}

inline AxoCommandTransitionData ArcTo(QelVector3R aux, QelVector3R target, std::uint32_t mode = AXO_CIRCULAR_MODE_BORDER,
                                      AxoConstraints limits = {1.0, 4.0, 40.0}) {
  AxoCommandTransitionData t = LineTo(target, limits);
  t.ext.movementType = AXOM_MOVEMENT_CIRCULAR;
  t.ext.mode = mode;
  t.ext.choice = AXO_PATHCHOICE_UNSPECIFIED;
  t.auxPoint = aux;
  return t;
}

// Every state a processor delivers, the first included, until size_ reads 0
// (at most `limit` states), and the most generator calls of one cycle when
// the processor is a fall-back.
struct Delivery {
  std::vector<AXO_StateOfMotion3d> states;
  std::uint32_t mostCalls = 0;
  bool ended = false;
};

inline Delivery Deliver(AxoTransitionInterface* processor, std::size_t limit = 20000,
                   const AxoTransitionFallBack* fallBack = nullptr) {
  Delivery run;
  if (fallBack != nullptr) run.mostCalls = fallBack->generatorCalls;
  while (run.states.size() < limit) {
    if (processor->size_(processor) == 0) {
      run.ended = true;
      break;
    }
    run.states.push_back(*processor->front_(processor));
    processor->pop_front_(processor);
    if (fallBack != nullptr && fallBack->generatorCalls > run.mostCalls) run.mostCalls = fallBack->generatorCalls;
  }
  return run;
}

// Within the limits times (1 + 1e-9), by finite differences from `start`:
// position steps at most vmax dt, velocity steps amax dt, acceleration steps
// jmax dt; the position step matches the mean velocity (continuity) within
// jmax dt^3; every state's speed at most vmax. Judged on the vectors (path
// limits), or, with a basis (3 x 3, row by row, its columns the axes), on
// each coordinate in that basis: what a generator limits per degree of
// freedom. Returns the first violation.
inline std::string Verify(const AXO_StateOfMotion3d& start, const std::vector<AXO_StateOfMotion3d>& states,
                          const AxoConstraints& limits, const double* basis = nullptr, double cycle = kCycle) {
  const double slack = 1.0 + 1e-9;
  // The largest magnitude: of the vector, or of its coordinates in the basis.
  auto size = [basis](const QelVector3R& v) {
    if (basis == nullptr) return Length(v);
    double largest = 0.0;
    for (int i = 0; i < 3; ++i)
      largest = std::max(largest, std::fabs(basis[i] * v.x + basis[3 + i] * v.y + basis[6 + i] * v.z));
    return largest;
  };
  AXO_StateOfMotion3d previous = start;
  for (std::size_t k = 0; k < states.size(); ++k) {
    const AXO_StateOfMotion3d& s = states[k];
    const std::string at = " at state " + std::to_string(k);
    const QelVector3R step = Minus(s.position, previous.position);
    const QelVector3R mean{(s.velocity.x + previous.velocity.x) / 2.0, (s.velocity.y + previous.velocity.y) / 2.0,
                           (s.velocity.z + previous.velocity.z) / 2.0};
    if (size(s.velocity) > limits.maxVelocity * slack) return "speed" + at;
    if (size(step) > limits.maxVelocity * cycle * slack + 1e-12) return "position step" + at;
    if (size(Minus(s.velocity, previous.velocity)) > limits.maxAcceleration * cycle * slack + 1e-12)
      return "velocity step" + at;
    if (size(Minus(s.acceleration, previous.acceleration)) > limits.maxJerk * cycle * slack + 1e-12)
      return "acceleration step" + at;
    const QelVector3R drift = Minus(step, {mean.x * cycle, mean.y * cycle, mean.z * cycle});
    if (size(drift) > limits.maxJerk * cycle * cycle * cycle + 1e-12) return "continuity" + at;
    previous = s;
  }
  return "";
}

// Rest-to-rest time of one degree of freedom over the distance d under the
// velocity, acceleration and jerk limits: the closed form of the 7-phase
// jerk-limited profile (the peak speed below v when d is short).
inline double RestToRestTime(double d, double v, double a, double j) {
  if (d <= 0.0) return 0.0;
  // Time from rest to speed u (and back, by symmetry); the distance on the
  // way is u times that time over 2.
  auto ramp = [a, j](double u) { return u >= a * a / j ? u / a + a / j : 2.0 * std::sqrt(u / j); };
  if (d >= v * ramp(v)) return d / v + ramp(v);
  const double limited = a / 2.0 * (-a / j + std::sqrt(a * a / (j * j) + 4.0 * d / a));
  const double peak = limited >= a * a / j ? limited : std::cbrt(d * d * j / 4.0);
  return 2.0 * ramp(peak);
}

// Samples of a plan of T seconds: the whole part of (T - 1e-6) / cycle + 1.
inline std::size_t Samples(double T, double cycle = kCycle) {
  return static_cast<std::size_t>(std::max(std::trunc((T - 1e-6) / cycle + 1.0), 0.0));
}

inline constexpr double kMachineAxes[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Every message in the ring (the ring is emptied).
inline std::vector<QelMessageRecord> TakeMessages() {
  std::vector<QelMessageRecord> all;
  QelMessageRecord record;
  for (int batch = 0; batch < 4; ++batch) {
    while (QelMessageBufferGet(&record) == 1) all.push_back(record);
  }
  return all;
}

inline std::size_t Count(const std::vector<QelMessageRecord>& messages, std::uint32_t code) {
  std::size_t n = 0;
  for (const QelMessageRecord& m : messages) n += m.code == code ? 1 : 0;
  return n;
}

// Keeps every message of the motion core.
inline void KeepAllMessages() {
  QelMessageBufferSetup(0x70000000u, 0x0FFFFF00u);
  TakeMessages();
}

}  // namespace transition_test
