// Pieces of the reachability tests that stay inside the library: the frame in
// which the generator plans a line or an arc, and the check of the state the
// plan ends in.
#pragma once

#include <cstdint>

#include "motion_engine/axo_constraints.h"
#include "motion_engine/axo_result.h"
#include "motion_engine/rml/rml_records.h"

// Fills the generator's input record for a move of the given type (1, 3 line;
// 2, 4 arc from arcStart through arcAux to endPoint): selection of the first
// `dofs` DOFs, limits, current and target state. A line is planned in its
// segment basis, an arc in its cylinder coordinates (angle, distance from the
// centre, height). 0; 309 other types; 1071 an arc with a DOF count other than
// 2 or 3; 1072 no circle; 1073 no arc limits; 1074 a state not convertible;
// 257 a missing pointer or a record with fewer DOFs than asked for.
AXO_Result RML_TransformToReflexxesCS(std::uint8_t dofs, std::uint32_t movementType, const double* currentPosition,
                                      const double* currentVelocity, const double* currentAcceleration,
                                      const double* arcStart, const double* arcAux, const double* endPoint,
                                      const double* targetVelocity, const AxoConstraints* constraints,
                                      RMLPositionInputParameters* input);

// Whether the state a plan reaches may stand for its target: the residual
// target - reached (over `dofs`) is at most 1e-8 long, or it runs along the
// target velocity (|cos| + 0.01 >= 1). A residual with no target velocity to
// run along does not.
bool RML_ResidualFollowsTargetVelocity(std::uint8_t dofs, const double* target, const double* reached,
                                       const double* targetVelocity);
