// Blending computations: what the blend worker computes for one request on
// the previous command's back-optimised sequence, which the worker has
// emptied and refilled with a copy of the previous command's transition (the
// first transition), and on the sequence's following transition (a copy of
// the next command's first transition, the second). They choose the speed at
// the seam from the next command's buffer mode, join the two paths by the
// next command's transition mode (for the epsilon modes by shortening the
// first and inserting a blend segment from the corner optimiser), and check
// the seam speed against the deceleration that follows (mc_path_velocity.h).
//
// Threads: the blend worker's only, on the request's copies and the
// sequence's transitions; the corner optimiser and the kit objects are the
// buffer's and used by its worker alone. The epsilon search tests the
// request for obsolescence before every optimisation.
//
// Every computation returns an AXO_Result (0 success); the codes are listed
// with each. Errors of the corner optimiser and of the planning routines
// pass through unchanged.
#pragma once

#include <cstdint>

#include "kernel/mc_blend_request_queue.h"
#include "kernel/mc_transition.h"
#include "motion_engine/axo_result.h"
#include "planning/axom_target.h"

// Extension data of a blend segment of the optimiser's movement type: every
// field 0, movement type 1 for types 1 and 3, 2 for types 2 and 4.
tagInternalAxoCmbBufferCmdExtData AxomMovementTypeToAxoCmbBufferCmdExtData(std::uint32_t movementType);
// 0 for the unmirrored types 3 and 4, else 1.
std::uint8_t isAxomMovementTypeWithMirroringUsage(std::uint32_t movementType);

// The seam speed from the sequence's buffer mode (2 the lower of the two
// velocity limits, 3 the first's, 4 the second's, 5 the higher) written as
// the back transition's end velocity, just under it (1e-8), along its
// direction; its blended flag set. 1045 null request; 1059 no following or
// back transition; 262 another buffer mode; 1207 a non-finite speed.
AXO_Result InternalAxoProcessBlendingMode(AxoBlendRequest* request);
// By the second transition's transition mode: 0 the paths must meet without
// a kink (339 when the unit directions differ by 0.0001 or more); 1 and 2
// (309, not supported); 3 the epsilon search inside the corner, 4 and 5
// outside; 263 above 5. The targets are saved afterwards whatever the
// result. 1046 null request; 1059 no following or back transition.
AXO_Result InternalAxoProcessTransitionMode(AxoBlendRequest* request);
// Velocity-based joins are not supported: 309; 1051 a null request.
AXO_Result InternalAxoMakeSmoothConnectionBasedOnVelocity(AxoBlendRequest* request, std::uint8_t variant);
// The epsilon search over the buffer's corner optimiser: shortens the front
// transition, appends the blend segment at 1.01 times the seam speed, or
// leaves the corner (run at the first's own velocity) when the optimiser
// does. At most five adjusted passes and a last one; a failed validation
// halves epsilon within its pass. 1052 null request or no following
// transition; 1059 no front transition; 1207 a non-finite epsilon or point;
// 424 obsolete; 307 the optimiser cut more than epsilon; 320 an unexpected
// number of results; 309 a blend segment shorter than 0.001 or not a line or
// arc; 419 a seam speed of 0; 422 no direction at the seam; errors of the
// optimiser, the validation and the planning routines.
AXO_Result InternalAxoMakeSmoothConnectionBasedOnEpsilon(AxoBlendRequest* request, AXOM_EnOptimizationType type);
// ratio = the part of the blend segment's velocity limit that the seam
// allows (lengths per cycle, accelerations at the seam). 1050 a null
// argument; 422 no direction; 309 a blend segment neither line nor arc; the
// planning routine's error.
AXO_Result InternalAxoObtainMaxVelocityForSmoothExecution(AxoBlendRequest* request, AxoCommandTransitionData* first,
                                                          AxoCommandTransitionData* blend, double* ratio);
// With velocity validation requested (bit 0x100): 423 when going through
// the blend at `velocity` slows the look-ahead point down by more than 0.001
// against stopping at the unshortened corner; else 0. 1050 a null argument;
// 422; the deceleration's errors.
AXO_Result ValidateSmoothVelocity(AxoBlendRequest* request, AxoCommandTransitionData* first,
                                  AxoCommandTransitionData* blend, double velocity);
// Both transitions end at blend velocity limit times ratio along their own
// directions. 1050 a null argument; 422 no direction.
AXO_Result InternalAxoApplyVelocityForSmoothExecution(AxoBlendRequest* request, AxoCommandTransitionData* first,
                                                      AxoCommandTransitionData* blend, double ratio);
