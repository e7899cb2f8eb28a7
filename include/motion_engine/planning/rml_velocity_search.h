// Velocity searches and adjustments on the generator set: the largest
// velocity at which a line or an arc can be entered, target and initial
// velocities lowered until a move becomes reachable, end points moved back
// along a path, and the distance between a point and the last plan.
//
// A state per unit of path velocity: at path velocity v the velocity is v
// times the unit direction and the acceleration v squared times the
// curvature vector. Vectors are arrays of 64-bit reals, one per DOF.
// Every reachability test of a search gives up the processor once, so a
// search shows in the host's yield count as the number of its plans.
#pragma once

#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_constraints.h"
#include "motion_engine/axo_result.h"
#include "motion_engine/planning/rml_reachability.h"

// Largest path velocity, up to *velocity, at which the move from the start
// position (one cycle advanced) still reaches the target with the target
// direction: at most 5 coarse and 9 halving tests. The result is never above
// the bound. 0 above 0.001, else 416; 1040 no set, a DOF count of 0 or above
// the set's, or a missing argument (velocity untouched); 421 more than 3
// DOFs or an acceleration that points forward.
AXO_API AXO_Result RML_FindMaxVelocityForKnownInitials(tagAxoReflexxesHelper* set, std::uint8_t dofs,
                                                       std::uint32_t movementType, const double* startPosition,
                                                       const double* direction, const double* curvature,
                                                       const double* arcStart, const double* arcAux,
                                                       const double* arcEnd, const double* targetPosition,
                                                       const double* targetDirection,
                                                       const AxoConstraints* constraints, double* velocity,
                                                       double tol);

// Largest velocity on a line from start to end. With bothEnds set the line is
// searched from both ends towards its middle and the smaller velocity is
// handed back. 1042 no set, bad DOF count or a missing argument.
AXO_API AXO_Result RML_CalcLinearMaxVelocityBasedOnAccelerations(
    tagAxoReflexxesHelper* set, std::uint8_t dofs, const double* start, const double* startDirection,
    const double* startCurvature, const double* end, const double* endDirection, const double* endCurvature,
    const AxoConstraints* constraints, std::uint8_t bothEnds, double* velocity, double tol);

// The same on the arc from start through arcAux to end. 1041 no set, bad DOF
// count or a missing argument; 321 a DOF count other than 2 or 3; the
// circle's code (279 collinear points) with bothEnds set.
AXO_API AXO_Result RML_CalcCircularMaxVelocityBasedOnAccelerations(
    tagAxoReflexxesHelper* set, std::uint8_t dofs, const double* start, const double* startDirection,
    const double* startCurvature, const double* arcStart, const double* arcAux, const double* arcEnd,
    const double* end, const double* endDirection, const double* endCurvature, const AxoConstraints* constraints,
    std::uint8_t bothEnds, double* velocity, double tol);

// Lowers the target velocity (in place, direction kept) until the move from
// the current state is reachable. 0 (reachable at once: unchanged); 1043 DOF
// count above the set's or no set; 1056 above the input record's; 257 a
// missing argument; 417 the move starts backwards; 1066 no target velocity;
// 420 the current motion cannot settle below the target velocity; 416 none
// found. The caller's vector changes only on success.
AXO_API AXO_Result RML_AdjustTargetVelocityByReflexxes(tagAxoReflexxesHelper* set, std::uint32_t movementType,
                                                       std::uint8_t dofs, const double* currentPosition,
                                                       const double* currentVelocity,
                                                       const double* currentAcceleration, const double* arcStart,
                                                       const double* arcAux, const double* end,
                                                       double* targetVelocity, const AxoConstraints* constraints,
                                                       double tol);

// Lowers the current velocity towards the target velocity until the move is
// reachable; on success the velocity keeps its direction and the
// acceleration becomes curvature times the new speed squared. 0; 1044 DOF
// count above the set's or no set; 1056 above the input record's; 257 a
// missing argument; 1066 no current velocity; 1057 the acceleration is not
// the curvature's; 416 none found. The caller's vectors change only on
// success. `unused` is not read.
AXO_API AXO_Result RML_AdjustInitialVelocityByReflexxes(tagAxoReflexxesHelper* set, std::uint32_t movementType,
                                                        std::uint8_t dofs, const double* currentPosition,
                                                        double* currentVelocity, double* currentAcceleration,
                                                        const double* curvature, const double* arcStart,
                                                        const double* arcAux, const double* end,
                                                        const double* targetVelocity, const double* unused,
                                                        const AxoConstraints* constraints, double tol);

// Moves the end point back along the line (type 1) or the arc through aux
// (type 2) by the distance. A distance not above 0, or longer than a line,
// changes nothing. 0; 1063 another type; 257 a missing point; 309 a DOF
// count outside 1 to 3 (arcs: 2 or 3); the circle's code (279) with the
// point unchanged when the arc gives no circle.
AXO_API AXO_Result RML_AdjustTargetPositionViaDistance(std::uint32_t dofs, std::uint32_t movementType,
                                                       const double* start, const double* aux, double* end,
                                                       double distance);

// Smallest distance between the point and the trajectory of the set's last
// plan (golden-section search down to 1 % of its execution time). The
// output record is left at the last evaluated time. 0; 257 no set or point.
AXO_API AXO_Result CalculateCornerDistance(tagAxoReflexxesHelper* set, const double* point, double& distance);
