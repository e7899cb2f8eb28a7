/*
 * Finds the direction of travel on a circle given by three points, and compares distances. The
 * direction comes from the circle's centre and from the normal of the plane through the points:
 * their cross product is perpendicular to the radius and follows the order start, aux, end. Input
 * that defines no direction gives a zero vector, so callers must test for it.
 */
#include "calculate_helper.h"

#include <cmath>

#include "motion_engine/planning/rml_geometry.h"

namespace calculate_helper {

QelVector3R _CircleSegmentDirectionVectorAtPoint(const QelVector3R& start, const QelVector3R& aux,
                                                 const QelVector3R& end, const QelVector3R& point) {
  const double p0[3] = {start.x, start.y, start.z};
  const double p1[3] = {aux.x, aux.y, aux.z};
  const double p2[3] = {end.x, end.y, end.z};
  // A failed circle leaves the centre at zero; the direction test below
  // catches the cases that matter.
  double centre[3] = {0.0, 0.0, 0.0};
  double radius = 0.0;
  if (std::fabs(start.z - aux.z) < 1e-8 && std::fabs(aux.z - end.z) < 1e-8) {
    RML_ComputeCircleCenterAndRadius(2, p0, p1, p2, centre, &radius);
    centre[2] = start.z;
  } else {
    RML_ComputeCircleCenterAndRadius(3, p0, p1, p2, centre, &radius);
  }
  const QelVector3R zero{0.0, 0.0, 0.0};
  const double ux = aux.x - start.x, uy = aux.y - start.y, uz = aux.z - start.z;
  const double wx = end.x - start.x, wy = end.y - start.y, wz = end.z - start.z;
  double nx = uy * wz - uz * wy, ny = uz * wx - ux * wz, nz = ux * wy - uy * wx;
  const double nl = std::sqrt(nx * nx + ny * ny + nz * nz);
  // Collinear (or repeated) points span no plane and give no direction.
  const double spread = std::sqrt((ux * ux + uy * uy + uz * uz) * (wx * wx + wy * wy + wz * wz));
  // nl / spread is the sine of the angle at start, so this test does not depend on the circle's
  // size. The negated comparisons also reject NaN.
  if (!(nl > 1e-12 * spread) || !(nl > 0.0)) return zero;
  nx /= nl;
  ny /= nl;
  nz /= nl;
  const double rx = point.x - centre[0], ry = point.y - centre[1], rz = point.z - centre[2];
  // With start (1,0,0) and end (0,1,0) on a counterclockwise arc, n is (0,0,1); at point (1,0,0)
  // the product gives (0,1,0).
  const double tx = ny * rz - nz * ry, ty = nz * rx - nx * rz, tz = nx * ry - ny * rx;
  const double tl = std::sqrt(tx * tx + ty * ty + tz * tz);
  if (!(tl > 0.0001) || !std::isfinite(tl)) return zero;
  return {tx / tl, ty / tl, tz / tl};
}

double _DistanceBetweenPoints(const QelVector3R& a, const QelVector3R& b) {
  const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool _IsDistanceToPointEqual(const QelVector3R& a, const QelVector3R& b, const QelVector3R& p) {
  return std::fabs(_DistanceBetweenPoints(p, a) - _DistanceBetweenPoints(p, b)) < 1e-8;
}

}  // namespace calculate_helper
