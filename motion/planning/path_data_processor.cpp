// Corner optimiser object: settings, target lists, the plane frame, the walk
// over the corners, the check of the result and its enumeration.
#include "planning/path_data_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

#include "motion_engine/planning/rml_geometry.h"
#include "planning/calculate_helper.h"
#include "planning/corner_math.h"

using namespace corner;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rotation (row by row) that turns the unit normal n into +z.
void PlaneRotation(const V3& n, double* r) {
  const double d = std::sqrt(n.y * n.y + n.z * n.z);
  if (d > 0.0001) {
    const double rows[9] = {d, -n.x * n.y / d, -n.x * n.z / d, 0.0, n.z / d, -n.y / d, n.x, n.y, n.z};
    std::copy(rows, rows + 9, r);
    return;
  }
  // Normal close to the x axis. The rows (d, 0, -nx), (0, 1, 0), (nx, 0, d)
  // would leave the plane tilted by up to 1e-4 whenever ny is not exactly 0,
  // and the new points would then leave the path's plane; this exact basis
  // is the same matrix when ny = 0 and nz >= 0.
  const V3 r0 = Unit(V3{n.z, 0.0, -n.x});
  const V3 r1 = n.cross(r0);
  const double rows[9] = {r0.x, r0.y, r0.z, r1.x, r1.y, r1.z, n.x, n.y, n.z};
  std::copy(rows, rows + 9, r);
}

V3 Rotate(const double* r, const V3& v) {
  return {r[0] * v.x + r[1] * v.y + r[2] * v.z, r[3] * v.x + r[4] * v.y + r[5] * v.z,
          r[6] * v.x + r[7] * v.y + r[8] * v.z};
}

V3 RotateBack(const double* r, const V3& v) {
  return {r[0] * v.x + r[3] * v.y + r[6] * v.z, r[1] * v.x + r[4] * v.y + r[7] * v.z,
          r[2] * v.x + r[5] * v.y + r[8] * v.z};
}

// a x b into n when a and b span a plane. The sine of their angle decides,
// not the cross product's size: short chords of a wide circle span one too.
bool Spans(const V3& a, const V3& b, V3& n) {
  const V3 c = a.cross(b);
  if (!(c.length() > 1e-9 * a.length() * b.length())) return false;  // also zero or NaN
  n = c;
  return true;
}

// Normal of the path's plane from its first three targets, with the
// fall-backs for straight paths; unit length.
V3 PlaneNormal(const Target& t0, const Target& t1, const Target& t2) {
  const V3 p0 = Load(t0.position), p1 = Load(t1.position), p2 = Load(t2.position);
  V3 n{};
  if (Spans(p1 - p0, p2 - p0, n) || (IsCircular(t1) && Spans(Load(t1.auxPoint) - p0, p1 - p0, n)) ||
      (IsCircular(t2) && Spans(Load(t2.auxPoint) - p1, p2 - p1, n))) {
    return n * (1.0 / n.length());
  }
  V3 t = p1 - p0;
  if (t.length() < 1e-8) t = p2 - p1;
  if (t.length() < 1e-8) t = p0 - p2;
  t = Unit(t);
  const double c[3] = {t.x, t.y, t.z};
  int i = -1;
  for (int k = 0; k < 3; ++k) {
    if (std::fabs(c[k]) < 1.0 && (i < 0 || std::fabs(c[k]) < std::fabs(c[i]))) i = k;
  }
  if (i >= 0) {
    double m[3];
    m[i] = 0.0;
    m[(i + 1) % 3] = -c[(i + 2) % 3];
    m[(i + 2) % 3] = c[(i + 1) % 3];
    n = {m[0], m[1], m[2]};
  }
  if (Length2Of(n) < 1e-8) return {0.0, 0.0, 1.0};
  return n * (1.0 / n.length());
}

bool TargetFinite(const Target& t) {
  return Finite(Load(t.position)) && Finite(Load(t.startPoint)) && Finite(Load(t.auxPoint));
}

// Length of the segment from a to b's position (an arc through b's aux point
// for circular b); 0 when two of the three points coincide.
double SegmentLength(const V3& a, const Target& b) {
  const V3 p = Load(b.position);
  if (!IsCircular(b)) return (p - a).length();
  const V3 aux = Load(b.auxPoint);
  const double s1 = (a - aux).length(), s2 = (p - aux).length(), s3 = (p - a).length();
  if (s1 < 1e-8 || s2 < 1e-8 || s3 < 1e-8) return 0.0;
  const double s = 0.5 * (s1 + s2 + s3);
  const double area = std::sqrt(std::fabs(s * (s - s1) * (s - s2) * (s - s3)));
  if (area < 1e-8) return s3;
  const double rho = s1 * s2 * s3 / (4.0 * area);
  const double cosGamma = std::clamp((s2 * s2 + s1 * s1 - s3 * s3) / (2.0 * s1 * s2), -1.0, 1.0);
  return 2.0 * rho * (kPi - std::acos(cosGamma));
}

}  // namespace

namespace corner {

Circle CircleOfArc(const V3& start, const V3& aux, const V3& end) {
  const double a[3] = {start.x, start.y, 0.0}, b[3] = {aux.x, aux.y, 0.0}, c[3] = {end.x, end.y, 0.0};
  double centre[3] = {0.0, 0.0, 0.0};
  double radius = 0.0;
  Circle circle;
  if (RML_ComputeCircleCenterAndRadius(2, a, b, c, centre, &radius) != 0) return circle;
  circle.centre = {centre[0], centre[1], 0.0};
  circle.radius = Len2D(start - circle.centre);
  circle.ok = std::isfinite(circle.radius) && circle.radius > 1e-8;
  return circle;
}

V3 AuxOfPart(const V3& start, const V3& aux, const V3& end, const V3& from, const V3& to) {
  const auto orientation = [](const V3& p, const V3& q, const V3& r) { return Cross2(q - p, r - p) > 0.0; };
  const bool sense = orientation(start, aux, end);
  if (Len2D(to - from) < 1e-8 || orientation(from, aux, to) == sense) return aux;
  const Circle c = CircleOfArc(start, aux, end);
  if (!c.ok) return aux;
  const V3 chord = Flat(to - from);
  V3 dir = Flat((from + to) * 0.5) - c.centre;
  if (Len2D(dir) < 1e-9 * c.radius) dir = {-chord.y, chord.x, 0.0};
  dir = dir * (c.radius / Len2D(dir));
  const V3 m = c.centre + dir;
  return orientation(from, m, to) == sense ? m : c.centre - dir;
}

V3 SegmentDirection(const V3& start, const Target& seg, const V3& at) {
  const V3 end = Load(seg.position);
  if (IsCircular(seg)) {
    return ToV3(calculate_helper::_CircleSegmentDirectionVectorAtPoint(ToQ(start), ToQ(Load(seg.auxPoint)),
                                                                       ToQ(end), ToQ(at)));
  }
  return Unit(end - start);
}

}  // namespace corner

void CPathDataProcessor::Reset() {
  input_.clear();
  working_.clear();
  results_.clear();
  cursor_ = 0;
  settingsSet_ = false;
}

AXO_Result CPathDataProcessor::SetupSettings(double cornerDistance, double epsilon,
                                             AXOM_EnOptimizationType type) {
  // NaN is no distance either.
  if (!(cornerDistance >= 0.0) || !(epsilon >= 0.0)) return kBadDistance;
  cornerDistance_ = cornerDistance;
  epsilon_ = epsilon;
  optimizationType_ = type;
  settingsSet_ = true;
  return kOk;
}

void CPathDataProcessor::PushTargetsForOptimizing(int n, ...) {
  va_list args;
  va_start(args, n);
  for (int i = 0; i < n; ++i) input_.push_back(va_arg(args, Target));
  va_end(args);
}

void CPathDataProcessor::PushTargetForOptimizing(const Target& target) { input_.push_back(target); }

AXO_Result CPathDataProcessor::DoOptimizeTargets() {
  // Whatever fails below leaves nothing to enumerate; the id stays.
  resultValid_ = false;
  results_.clear();
  if (!settingsSet_) return kNoSettings;
  optimizedCornerDistance_ = 0.0;

  if (input_.size() < 3) {
    for (Target t : input_) {
      t.processed = true;
      results_.push_back(t);
    }
    resultValid_ = true;
    return kOk;
  }

  const V3 n = PlaneNormal(input_[0], input_[1], input_[2]);
  double r[9];
  PlaneRotation(n, r);
  const double zoff = Rotate(r, Load(input_[0].position)).z;

  working_ = input_;
  for (Target& t : working_) {
    for (double* v : {t.position, t.startPoint, t.auxPoint}) Store(v, Rotate(r, Load(v)) - V3{0.0, 0.0, zoff});
  }

  AXO_Result code = kOk;
  const std::size_t count = working_.size();
  // Working index each result stems from; kCreated for connecting segments.
  origins_.clear();
  for (std::size_t i = 0; code == kOk; ++i) {
    if (i == 0) {
      Target first = working_[0];
      first.processed = true;
      results_.push_back(first);
      origins_.push_back(0);
    }
    if (i + 2 >= count) {
      Target last = working_[i + 1];
      last.processed = true;
      results_.push_back(last);
      origins_.push_back(i + 1);
      break;
    }
    const std::size_t before = results_.size();
    code = Optimize3PointsSegment(ToQ(Load(working_[i].position)), working_[i + 1], working_[i + 2]);
    for (std::size_t k = before; k < results_.size(); ++k) origins_.push_back(k == before ? i + 1 : kCreated);
  }
  if (code == kOk && results_.size() > count) {
    for (std::size_t j = 0; j + 2 < results_.size() && code == kOk; ++j) {
      const Target b = AsJoined(j + 1), c = AsJoined(j + 2);
      code = ValidateResultOfOptimization(ToQ(Load(results_[j].position)), b, c);
    }
  }
  for (std::size_t j = 0; j < results_.size() && code == kOk; ++j) {
    if (!TargetFinite(results_[j])) code = kBends;
  }
  if (code == kOk && !std::isfinite(optimizedCornerDistance_)) code = kBends;
  if (code != kOk) {
    results_.clear();
    optimizedCornerDistance_ = 0.0;
    return code;
  }

  ++resultId_;
  for (Target& t : results_) {
    for (double* v : {t.position, t.startPoint, t.auxPoint}) Store(v, RotateBack(r, Load(v) + V3{0.0, 0.0, zoff}));
    t.processed = true;
  }
  resultValid_ = true;
  return kOk;
}

CPathDataProcessor::Target CPathDataProcessor::AsJoined(std::size_t k) const {
  Target t = results_[k];
  const std::size_t w = origins_[k];
  // A target whose arc now starts at a tangent point of the corner before it
  // may have its aux point on the part that was cut away: judge the arc that
  // is left.
  if (!IsCircular(t) || w == kCreated || w == 0 || k == 0) return t;
  const V3 from = Load(results_[k - 1].position), start = Load(working_[w - 1].position);
  Store(t.auxPoint, AuxOfPart(start, Load(t.auxPoint), Load(t.position), from, Load(t.position)));
  return t;
}

AXO_Result CPathDataProcessor::EnumOptimizedTargetsID(unsigned& id) const {
  if (results_.empty()) return kNoMoreTargets;
  id = resultId_;
  return kOk;
}

AXO_Result CPathDataProcessor::EnumOptimizedTargetsAmount(unsigned id, unsigned& amount) const {
  if (id != resultId_ || !resultValid_) return kWrongId;
  amount = static_cast<unsigned>(results_.size());
  return kOk;
}

AXO_Result CPathDataProcessor::EnumOptimizedTargetsReset(unsigned id) {
  if (id != resultId_ || !resultValid_) return kWrongId;
  cursor_ = 0;
  return kOk;
}

AXO_Result CPathDataProcessor::EnumOptimizedTargetsSkip(unsigned id) {
  if (id != resultId_ || !resultValid_) return kWrongId;
  ++cursor_;
  return kOk;
}

AXO_Result CPathDataProcessor::EnumOptimizedTargetsNext(unsigned id, Target& target) {
  if (id != resultId_ || !resultValid_) return kWrongId;
  if (cursor_ >= results_.size()) return kNoMoreTargets;
  target = results_[cursor_++];
  return kOk;
}

AXO_Result CPathDataProcessor::ValidateResultOfOptimization(const QelVector3R& qa, const Target& b,
                                                            const Target& c) {
  const auto connecting = [](const Target& t) {
    return t.movementType == AXOM_MOVEMENT_LINEAR_UNMIRRORED || t.movementType == AXOM_MOVEMENT_CIRCULAR_UNMIRRORED;
  };
  if (connecting(b) || connecting(c)) return kOk;
  const V3 a = ToV3(qa), joint = Load(b.position);
  const double lengthIn = SegmentLength(a, b);
  if (IsCircular(c)) {
    const V3 aux = Load(c.auxPoint), end = Load(c.position);
    if ((joint - aux).length() < 1e-8 || (end - aux).length() < 1e-8 || (end - joint).length() < 1e-8) return kOk;
  }
  const double lengthOut = SegmentLength(joint, c);
  if (std::fabs(lengthIn) < 1e-8 || std::fabs(lengthOut) < 1e-8) return kOk;
  const V3 in = SegmentDirection(a, b, joint);
  const V3 out = SegmentDirection(joint, c, joint);
  const V3 diff = in - out;
  if (std::fabs(diff.x) < 0.1 && std::fabs(diff.y) < 0.1 && std::fabs(diff.z) < 0.1) return kOk;
  return kBends;
}
