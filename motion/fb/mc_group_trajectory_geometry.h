// Path lengths of lines and arcs as the GroupTrajectoryRemainingLength block
// measures them; declared here so that their table test reaches them.
//
// Tolerance 1e-8 throughout. An arc is measured in the plane of the
// coordinate that all its points hold at 0 (x, y, then z), so it must lie in
// one of the planes x = 0, y = 0, z = 0.
#pragma once

#include "curve_math/math_util.h"
#include "kernel/mc_fb_movable.h"
#include "kernel/mc_transition.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

namespace Qel::Axo {

// Centre of the circle through three points of the xy plane (z 0).
QelVector3R CircleCenter(const QelVector3R& p1, const QelVector3R& p2, const QelVector3R& p3);
// Angle of v to the x axis in [0, 2*pi).
double VectorOXAngle(const QelVector3R& v);
// 1 when the way from angle a through b to c runs counter-clockwise, else 0.
int CircleRotation(double a, double b, double c);
// The angle swept from `from` to `to`: counter-clockwise for choice 1,
// clockwise for 0, the plain difference otherwise; 0 below 1e-8.
double AngleDifference(double from, double to, AXO_CircularPathchoice choice);
// Length of the arc from point to end on the circle through start, aux and
// end. 1207 outside the coordinate planes, for coinciding or collinear
// points, or a point not on the arc.
AXO_Result ArcLength(const QelVector3R& start, const QelVector3R& aux, const QelVector3R& end,
                     const QelVector3R& point, double& out);
// Length from point to the transition's target: the distance for a line,
// the arc from start for an arc (its aux point a point on the arc, or, in
// circular mode 1, the centre about which the path choice turns). 1207 for
// other movement types and the arcs ArcLength refuses.
AXO_Result TransitionTrajectoryLength(const AxoCommandTransitionData& transition, const QelVector3R& start,
                                      const QelVector3R& point, double& out);
// What is left of the movable from point: the current transition of its
// executed sequence from point plus every later one, or its base
// transition when the sequence is empty; a sequence not started yet
// (current -1) from its first transition. On a failure out is 0 and the result is the first failing one.
AXO_Result MovableTrajectoryLength(AxoFbMovableInterface* movable, const QelVector3R& start,
                                   const QelVector3R& point, double& out);

}  // namespace Qel::Axo
