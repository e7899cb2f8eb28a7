// G-code files to path points.
#pragma once

#include <stdint.h>

#include "motion_engine/api.h"
#include "motion_engine/axo_move_point.h"
#include "motion_engine/axo_result.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reads the open host-OS file to its end (it is not closed) and converts it
// into one move point per motion line; velocity, acceleration and
// deceleration are the defaults of every point. On success *points receives
// an array from QelOsalMemAlloc (released by the caller with QelOsalMemFree)
// and *count the number of points in it (a null array when there is none);
// on failure neither is written. Only the leading word of a line decides:
// a line whose other words would be left undone (G90 G0 X1, G17 G2 ...,
// coordinates under G20) is refused, as is an arc outside the XY plane.
// Results: 0; 257 a null argument; 258 no memory; 1298 ill-formed text, a
// line that cannot be converted, or a read error.
AXO_API AXO_Result AXO_GcodeToMovePoints(void* file, double velocity, double acceleration, double deceleration,
                                         AXO_MovePoint** points, uint32_t* count);

#ifdef __cplusplus
}
#endif
