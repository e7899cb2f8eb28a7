// Small geometry shared by the corner optimiser's sources: conversions between
// the target record, QelVector3R and vectors, planar tests, circles of arcs and
// the result codes.
#pragma once

#include <cmath>
#include <cstring>

#include "curve_math/math_util.h"
#include "curve_math/vec.h"
#include "motion_engine/axo_result.h"
#include "planning/axom_target.h"

namespace corner {

using V3 = qel::math::Vec3<double>;
using Target = _AXOM_TARGET_POSITION_DATA;

inline constexpr AXO_Result kOk = 0;
inline constexpr AXO_Result kNoSecondCrossing = 292;
inline constexpr AXO_Result kNoSettings = 293;
inline constexpr AXO_Result kNotOnArcs = 298;
inline constexpr AXO_Result kBadDistance = 307;
inline constexpr AXO_Result kWrongId = 308;
inline constexpr AXO_Result kUnsupported = 309;
inline constexpr AXO_Result kNoMoreTargets = 310;
inline constexpr AXO_Result kBends = 320;
inline constexpr AXO_Result kZeroDistance = 1060;
inline constexpr AXO_Result kNoSolution = 1061;
inline constexpr AXO_Result kCollinearAux = 1062;
inline constexpr AXO_Result kBadTypes = 1063;
inline constexpr AXO_Result kNotLineAndArc = 1067;
inline constexpr AXO_Result kNoExtent = 1068;
inline constexpr AXO_Result kSmoothTypes = 1069;
inline constexpr AXO_Result kTurnsBack = 1070;

inline V3 ToV3(const QelVector3R& q) { return {q.x, q.y, q.z}; }
inline QelVector3R ToQ(const V3& v) { return {v.x, v.y, v.z}; }
// The record's reals lie on 4-byte boundaries: copy them bytewise.
inline V3 Load(const double* p) {
  double v[3];
  std::memcpy(v, p, sizeof v);
  return {v[0], v[1], v[2]};
}
inline void Store(double* out, const V3& v) {
  const double w[3] = {v.x, v.y, v.z};
  std::memcpy(out, w, sizeof w);
}
inline double Length2Of(const V3& v) { return v.dot(v); }
inline V3 Flat(const V3& v) { return {v.x, v.y, 0.0}; }
inline double Cross2(const V3& a, const V3& b) { return a.x * b.y - a.y * b.x; }
inline double Len2D(const V3& v) { return std::hypot(v.x, v.y); }
inline bool Finite(const V3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
inline V3 NaNPoint() { return {NAN, NAN, NAN}; }
// v / |v|; zero when shorter than 1e-8.
inline V3 Unit(const V3& v) {
  const double l = v.length();
  return l < 1e-8 ? V3{} : v * (1.0 / l);
}

inline bool IsStraight(const Target& t) { return t.movementType == AXOM_MOVEMENT_LINEAR; }
inline bool IsCircular(const Target& t) { return t.movementType == AXOM_MOVEMENT_CIRCULAR; }

// Whether X lies on the arc start -> aux -> end: on the aux point's side of
// the chord (XY cross product above 1e-8 is one side, anything else the other).
inline bool OnArc(const V3& start, const V3& aux, const V3& end, const V3& x) {
  const V3 chord = end - start;
  return (Cross2(chord, x - start) > 1e-8) == (Cross2(chord, aux - start) > 1e-8);
}

// Legs a = S - M and b = E - M of a straight corner and the angle between
// them; false when the corner has no angle to smooth.
struct StraightCorner {
  V3 m, a, b;
  double l1, l2, theta;
};

struct Circle {
  V3 centre;
  double radius = 0.0;
  bool ok = false;
};

// Circle of the arc start -> aux -> end in the XY plane; radius measured from
// the start.
Circle CircleOfArc(const V3& start, const V3& aux, const V3& end);

// Aux point of the part from -> to of the arc start -> aux -> end (both on
// its circle, in its direction of travel): aux itself when it lies on that
// part, else the part's middle. A shortened arc keeps describing the same
// piece of the circle that way.
V3 AuxOfPart(const V3& start, const V3& aux, const V3& end, const V3& from, const V3& to);

// Direction of travel at `at` of the segment start -> (aux) -> end of the
// given movement type: the unit chord for straight (and other) segments, the
// tangent for arcs.
V3 SegmentDirection(const V3& start, const Target& seg, const V3& at);

}  // namespace corner
