// Seeded single-axis cases for tests and benchmarks, without a test
// framework so that benchmarks draw the same cases.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "motion_engine/rml/rml_generators.h"

namespace rml::test {

struct Case1D {
  double p0, v0, a0, pt, vt, V, A, J;
};

inline std::string Describe(const Case1D& c) {
  char buf[320];
  std::snprintf(buf, sizeof buf, "{%.17g, %.17g, %.17g, %.17g, %.17g, %.17g, %.17g, %.17g}", c.p0, c.v0, c.a0, c.pt,
                c.vt, c.V, c.A, c.J);
  return buf;
}

// Seeded random cases in natural units, scaled by random length and time
// units to reach tiny and huge values. Out-of-limit starts, target velocities
// against the direction of travel and at the limit appear with fixed shares.
class CaseSource {
 public:
  explicit CaseSource(uint32_t seed) : rng_(seed) {}

  Case1D Next(bool scaled = true) {
    Case1D c;
    c.V = LogUniform(0.1, 10.0);
    c.A = LogUniform(0.1, 10.0);
    c.J = LogUniform(0.1, 10.0);
    c.p0 = Uniform(-5.0, 5.0);
    c.pt = Pick(0.05) ? c.p0 : Uniform(-5.0, 5.0);
    c.v0 = Uniform(-1.0, 1.0) * c.V * (Pick(0.15) ? 2.0 : 1.0);
    c.a0 = Uniform(-1.0, 1.0) * c.A * (Pick(0.15) ? 2.0 : 1.0);
    c.vt = Pick(0.1) ? (Pick(0.5) ? c.V : -c.V) : Uniform(-1.0, 1.0) * c.V;
    if (Pick(0.05)) c.vt = 0.0;
    if (Pick(0.05)) c.a0 = 0.0;
    if (scaled && Pick(0.3)) {
      const double length = LogUniform(1e-3, 1e3), time = LogUniform(1e-2, 1e2);
      c.p0 *= length;
      c.pt *= length;
      c.v0 *= length / time;
      c.vt *= length / time;
      c.V *= length / time;
      c.a0 *= length / (time * time);
      c.A *= length / (time * time);
      c.J *= length / (time * time * time);
    }
    return c;
  }

 private:
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  double LogUniform(double lo, double hi) { return std::exp(Uniform(std::log(lo), std::log(hi))); }
  bool Pick(double p) { return Uniform(0.0, 1.0) < p; }
  std::mt19937_64 rng_;
};

// The generators' input for DOF i from a single-axis case; the velocity
// generator takes no target position and no velocity limit.
inline void Put(RMLPositionInputParameters& r, unsigned i, const Case1D& c) {
  r.selection[i] = true;
  r.current_position[i] = c.p0;
  r.current_velocity[i] = c.v0;
  r.current_acceleration[i] = c.a0;
  r.target_position[i] = c.pt;
  r.target_velocity[i] = c.vt;
  r.max_velocity[i] = c.V;
  r.max_acceleration[i] = c.A;
  r.max_jerk[i] = c.J;
}

inline void Put(RMLVelocityInputParameters& r, unsigned i, const Case1D& c) {
  r.selection[i] = true;
  r.current_position[i] = c.p0;
  r.current_velocity[i] = c.v0;
  r.current_acceleration[i] = c.a0;
  r.target_velocity[i] = c.vt;
  r.max_acceleration[i] = c.A;
  r.max_jerk[i] = c.J;
}

}  // namespace rml::test
