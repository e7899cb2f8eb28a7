// The sequence that the planning processors share (linear, velocity,
// synchronised, circular and mirrored circular): each plans its whole
// transition once, at set-up, and then delivers sample j, the state j cycle
// times after the start state, for j = k .. n. Set-up leaves k = 1; every
// pop_front_ moves k on and samples the new front. A plan of T seconds has
// n = trunc((T - 1e-6) / cycle + 1) samples: k for T = k cycles, k + 1 for
// anything slightly longer, 0 for T = 0.
//
// Used only from the motion cycle (see mc_processors.h); no lock. The
// processors make their generators and records at creation; sampling
// allocates nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "kernel/mc_processors.h"
#include "motion_engine/planning/rml_reachability.h"

// The kit of a processor that plans Dofs coordinates through the generator
// wrapper and samples its velocity phase (the synchronised and circular ones).
template <unsigned Dofs>
struct AxoWrappedPositionKit {
  explicit AxoWrappedPositionKit(double cycleTime)
      : generator(Dofs, cycleTime, 0, 1.0), output(Dofs), input(Dofs), phase(Dofs), overshoot{} {
    input.override_value = 1.0;
  }
  RmlPosition generator;
  RMLPositionOutputParameters output;
  RMLPositionInputParameters input;
  RMLPositionFlags flags;
  RMLVelocityOutputParameters phase;  // samples of the wrapper's velocity phase
  RMLVelocityRangeCalculator::OvershootingSpec overshoot;
};

struct AxoSampledSequence {
  AxoTransitionInterface entries;  // first: a processor is its interface
  AXO_StateOfMotion3d front;       // sample k
  AXO_StateOfMotion3d back;        // sample n, once backValid
  AXO_StateOfMotion3d at;          // the state at_ returned last
  double cycleTime;                // seconds
  std::uint32_t k;                 // sample held by front; 1 after set-up
  std::uint32_t n;                 // samples of the plan; 0 without one
  std::uint8_t backValid;          // back holds sample n of this plan
};

namespace axo_sampled {

inline constexpr double kTiny = 1e-8;

// Samples of a plan of T seconds; false (n untouched) when they would not
// fit the interface's int size.
inline bool SampleCount(double T, double cycleTime, std::uint32_t* n) {
  const double whole = std::trunc((T - 1e-6) / cycleTime + 1.0);
  if (!(whole < static_cast<double>(std::numeric_limits<std::int32_t>::max()))) return false;
  *n = whole < 1.0 ? 0u : static_cast<std::uint32_t>(whole);
  return true;
}

inline bool Finite(const double* v, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}
inline bool Finite(const QelVector3R& v) { return Finite(&v.x, 3); }
inline bool Finite(const AXO_StateOfMotion3d& s) {
  return Finite(s.position) && Finite(s.velocity) && Finite(s.acceleration);
}

inline std::int32_t Left(const AxoSampledSequence& s) {
  return s.k <= s.n ? static_cast<std::int32_t>(s.n + 1 - s.k) : 0;
}

// The position wrapper's plan at t into out: its velocity phase (positions
// plus the wrapper's offset) from the phase's start on, when it has one,
// else the position generator. phase: a velocity output of the wrapper's
// size to sample into.
inline void SampleWrapper(const RmlPosition& g, double t, RMLVelocityOutputParameters* phase,
                          RMLPositionOutputParameters* out) {
  if (g.GetVelocityPhaseDuration() > 0.0 && t > g.GetVelocityPhaseStart()) {
    g.GetVelocityGenerator().GetNextStateOfMotionAtTime(t - g.GetVelocityPhaseStart(), phase);
    const RMLDoubleVector& offset = g.GetPositionOffset();
    for (unsigned i = 0; i < g.GetNumberOfDOFs(); ++i) {
      out->new_position[i] = phase->new_position[i] + offset[i];
      out->new_velocity[i] = phase->new_velocity[i];
      out->new_acceleration[i] = phase->new_acceleration[i];
    }
    return;
  }
  g.GetNextStateOfMotionAtTime(t, out);
}

// No plan: size_ reads 0 until a set-up succeeds.
inline void Empty(AxoSampledSequence* s) {
  s->k = 1;
  s->n = 0;
  s->backValid = 0;
}

// The five entries over a processor P that begins with its sequence and
// samples j into a state with Sample(p, j, state).
template <typename P, void (*Sample)(P*, std::uint32_t, AXO_StateOfMotion3d*)>
struct Entries {
  static P* Self(AxoTransitionInterface* e) { return reinterpret_cast<P*>(e); }
  static AXO_StateOfMotion3d* Front(AxoTransitionInterface* e) {
    return e != nullptr ? &Self(e)->sequence.front : nullptr;
  }
  static AXO_StateOfMotion3d* Back(AxoTransitionInterface* e) {
    if (e == nullptr) return nullptr;
    AxoSampledSequence& s = Self(e)->sequence;
    if (s.backValid == 0) {
      Sample(Self(e), s.n, &s.back);
      s.backValid = 1;
    }
    return &s.back;
  }
  static AXO_StateOfMotion3d* At(AxoTransitionInterface* e, std::int32_t index) {
    if (e == nullptr || index < 0 || index >= Left(Self(e)->sequence)) return nullptr;
    AxoSampledSequence& s = Self(e)->sequence;
    Sample(Self(e), s.k + static_cast<std::uint32_t>(index), &s.at);
    return &s.at;
  }
  static std::int32_t Size(AxoTransitionInterface* e) { return e != nullptr ? Left(Self(e)->sequence) : 0; }
  static void PopFront(AxoTransitionInterface* e) {
    if (e == nullptr) return;
    AxoSampledSequence& s = Self(e)->sequence;
    if (s.k > s.n) return;  // exhausted: nothing beyond the plan
    ++s.k;
    if (s.k <= s.n) Sample(Self(e), s.k, &s.front);
  }
  static constexpr AxoTransitionInterface kTable{Front, Back, At, Size, PopFront};

  // A new plan of n samples: k = 1 with sample 1 in front.
  static void Start(P* p, std::uint32_t n) {
    AxoSampledSequence& s = p->sequence;
    s.k = 1;
    s.n = n;
    s.backValid = 0;
    if (n != 0) Sample(p, 1, &s.front);
  }
};

// Create of every planning processor: P holds `sequence` first and a
// pointer `kit` to its generators and records, built as Kit(cycle time).
// 257 a null out; 1207 a cycle time not finite or not above 0 (out
// untouched); 258 when any allocation fails, the generators' included (null
// written, nothing held); else 0.
template <typename P, typename Kit>
AXO_Result Create(P** out, double cycleTime, const AxoTransitionInterface& table) {
  if (out == nullptr) return AXO_E_NULL_ARGUMENT;
  if (!std::isfinite(cycleTime) || cycleTime <= 0.0) return AXO_E_INVALID_VALUE;
  *out = nullptr;
  P* p = new (std::nothrow) P{};
  if (p == nullptr) return AXO_E_NO_MEMORY;
  // The generators' buffers are made with throwing allocations; nothing of
  // that may cross this C interface.
  try {
    p->kit = new Kit(cycleTime);
  } catch (const std::bad_alloc&) {
    delete p;
    return AXO_E_NO_MEMORY;
  }
  p->sequence.entries = table;
  p->sequence.cycleTime = cycleTime;
  Empty(&p->sequence);
  *out = p;
  return AXO_OK;
}

template <typename P>
void Release(P* p) {
  if (p == nullptr) return;
  delete p->kit;
  delete p;
}

}  // namespace axo_sampled
