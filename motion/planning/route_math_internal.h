// Internal steps of the circular limit conversion, reachable by the tests.
#pragma once

#include "motion_engine/planning/route_1d.h"

namespace qel::axo::math::detail {

// The closed-form candidate limits along the circle, before the planned turn
// is measured. Arguments must be positive and finite.
Constraints CircularCandidates(const Constraints& linear, double r);

// Cycle time of the builder that plans the test turn, and the turn's length
// on the unit circle.
inline constexpr double kTurnCycleTime = 0.001;
inline constexpr double kFullTurn = 6.283185306865427;

}  // namespace qel::axo::math::detail
