// Geometry helpers shared by the motion kernel and the planning layer.
#pragma once

#include "curve_math/math_util.h"

namespace calculate_helper {

// Unit tangent at `point` of the circle through start, aux and end, pointing
// in the direction of travel from start through aux to end; the zero vector
// when the points give no direction (collinear points, point at the centre).
QelVector3R _CircleSegmentDirectionVectorAtPoint(const QelVector3R& start, const QelVector3R& aux,
                                                 const QelVector3R& end, const QelVector3R& point);

// |b - a|.
double _DistanceBetweenPoints(const QelVector3R& a, const QelVector3R& b);
// Whether p is equally far from a and b within 1e-8.
bool _IsDistanceToPointEqual(const QelVector3R& a, const QelVector3R& b, const QelVector3R& p);

}  // namespace calculate_helper
