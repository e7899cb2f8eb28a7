// The GroupTrajectoryRemainingLength block: the rest of the running command
// measured every Run, the queued commands' full lengths kept in a cache per
// order position. The whole Run reads the buffer, its movables and their
// executed sequences under the group buffer's lock: the cycle rewrites them
// under it (the blend worker writes only the back-optimised sequences,
// which are not read here).
#include <cmath>
#include <cstring>
#include <numbers>

#include "fb/mc_fb_group.h"
#include "fb/mc_group_trajectory_geometry.h"
#include "kernel/mc_sequence.h"
#include "motion_engine/axo_fb_group_trajectory.h"

namespace Qel::Axo {

namespace {

using qel::math::QelVector3R_length;
using qel::math::QelVector3R_subtract;

constexpr double kTol = kFbTolerance;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

bool Near(double a, double b) { return std::fabs(a - b) <= kTol; }

// The two plane coordinates of p (x zero: y, z; y zero: x, z; z zero: x, y)
// as the x and y of a point of the xy plane.
QelVector3R InPlane(const QelVector3R& p, int zero) {
  if (zero == 0) return {p.y, p.z, 0.0};
  if (zero == 1) return {p.x, p.z, 0.0};
  return {p.x, p.y, 0.0};
}

double Coord(const QelVector3R& p, int i) { return i == 0 ? p.x : (i == 1 ? p.y : p.z); }

bool SamePlanePoint(const QelVector3R& a, const QelVector3R& b) { return Near(a.x, b.x) && Near(a.y, b.y); }

// The first coordinate (0 x, 1 y, 2 z) that all four points hold at 0; 3
// for none.
int ZeroCoordinate(const QelVector3R& a, const QelVector3R& b, const QelVector3R& c, const QelVector3R& d) {
  int zero = 0;
  while (zero < 3 && !(Near(Coord(a, zero), 0.0) && Near(Coord(b, zero), 0.0) && Near(Coord(c, zero), 0.0) &&
                       Near(Coord(d, zero), 0.0))) {
    ++zero;
  }
  return zero;
}

// The arc from point to end about centre, turning from start in the path
// choice's sense (counter-clockwise in the plane coordinates for 1). A half
// circle is measured too, which three points on the arc could not give.
AXO_Result CentreArcLength(const QelVector3R& start, const QelVector3R& centre, const QelVector3R& end,
                           const QelVector3R& point, std::uint32_t choice, double& out) {
  const int zero = ZeroCoordinate(start, centre, end, point);
  if (zero == 3 || choice > AXO_PATHCHOICE_COUNTER_CLOCKWISE) return AXO_E_INVALID_VALUE;
  const QelVector3R s = InPlane(start, zero), m = InPlane(centre, zero), e = InPlane(end, zero),
                    p = InPlane(point, zero);
  if (SamePlanePoint(s, m) || SamePlanePoint(e, m)) return AXO_E_INVALID_VALUE;
  const auto direction = static_cast<AXO_CircularPathchoice>(choice);
  const double as = VectorOXAngle(QelVector3R_subtract(s, m));
  const double ap = SamePlanePoint(p, s) ? as : VectorOXAngle(QelVector3R_subtract(p, m));
  const double ae = VectorOXAngle(QelVector3R_subtract(e, m));
  const double rest = AngleDifference(ap, ae, direction);
  if (rest > AngleDifference(as, ae, direction)) return AXO_E_INVALID_VALUE;
  out = rest * QelVector3R_length(QelVector3R_subtract(e, m));
  return AXO_OK;
}

}  // namespace

QelVector3R CircleCenter(const QelVector3R& p1, const QelVector3R& p2, const QelVector3R& p3) {
  const double x1 = p1.x, y1 = p1.y, x2 = p2.x, y2 = p2.y, x3 = p3.x, y3 = p3.y;
  const double cx = ((x1 + x2) * (x1 - x2) * (y2 - y3) - (x2 + x3) * (x2 - x3) * (y1 - y2) +
                     (y1 - y3) * (y1 - y2) * (y2 - y3)) /
                    (2.0 * ((x1 - x2) * (y2 - y3) + (y2 - y1) * (x2 - x3)));
  const double cy = std::fabs(y1 - y2) > kTol
                        ? ((y1 - y2) * (y1 + y2) / 2.0 + ((x1 + x2) / 2.0 - cx) * (x1 - x2)) / (y1 - y2)
                        : ((y2 - y3) * (y2 + y3) / 2.0 + ((x2 + x3) / 2.0 - cx) * (x2 - x3)) / (y2 - y3);
  return {cx, cy, 0.0};
}

double VectorOXAngle(const QelVector3R& v) {
  if (std::fabs(v.y) <= kTol) return v.x < 0.0 ? std::numbers::pi : 0.0;
  if (std::fabs(v.x) <= kTol) return v.y > 0.0 ? std::numbers::pi / 2.0 : 3.0 * std::numbers::pi / 2.0;
  const double theta = std::acos(v.x / QelVector3R_length(v));
  return v.y < 0.0 ? kTwoPi - theta : theta;
}

int CircleRotation(double a, double b, double c) {
  if (a < c) return a < b && b < c ? 1 : 0;
  return b <= c || b >= a ? 1 : 0;
}

double AngleDifference(double from, double to, AXO_CircularPathchoice choice) {
  const double d = to - from;
  const double m = std::fabs(d);
  if (m <= kTol) return 0.0;
  if (choice == AXO_PATHCHOICE_COUNTER_CLOCKWISE) return d >= 0.0 ? m : kTwoPi - m;
  if (choice == AXO_PATHCHOICE_CLOCKWISE) return d > 0.0 ? kTwoPi - m : m;
  return m;
}

AXO_Result ArcLength(const QelVector3R& start, const QelVector3R& aux, const QelVector3R& end,
                     const QelVector3R& point, double& out) {
  const int zero = ZeroCoordinate(start, aux, end, point);
  if (zero == 3) return AXO_E_INVALID_VALUE;
  const QelVector3R s = InPlane(start, zero), a = InPlane(aux, zero), e = InPlane(end, zero),
                    p = InPlane(point, zero);
  if (SamePlanePoint(s, a) || SamePlanePoint(s, e) || SamePlanePoint(a, e)) return AXO_E_INVALID_VALUE;
  const double dy1 = a.y - s.y, dy2 = e.y - a.y;
  const bool flat1 = std::fabs(dy1) <= kTol, flat2 = std::fabs(dy2) <= kTol;
  if ((flat1 && flat2) || (!flat1 && !flat2 && Near((a.x - s.x) / dy1, (e.x - a.x) / dy2))) {
    return AXO_E_INVALID_VALUE;
  }
  const QelVector3R m = CircleCenter(s, a, e);
  const double r = QelVector3R_length(QelVector3R_subtract(e, m));
  const double as = VectorOXAngle(QelVector3R_subtract(s, m));
  const double aa = VectorOXAngle(QelVector3R_subtract(a, m));
  const double ae = VectorOXAngle(QelVector3R_subtract(e, m));
  const auto direction = static_cast<AXO_CircularPathchoice>(CircleRotation(as, aa, ae));
  const double ap = SamePlanePoint(p, s) ? as : VectorOXAngle(QelVector3R_subtract(p, m));
  const double total = AngleDifference(as, ae, direction);
  const double rest = AngleDifference(ap, ae, direction);
  if (rest > total) return AXO_E_INVALID_VALUE;
  out = rest * r;
  return AXO_OK;
}

AXO_Result TransitionTrajectoryLength(const AxoCommandTransitionData& transition, const QelVector3R& start,
                                      const QelVector3R& point, double& out) {
  switch (transition.ext.movementType) {
    case 1:
      out = QelVector3R_length(QelVector3R_subtract(transition.targetPosition, point));
      return AXO_OK;
    case 2: {
      if (transition.ext.mode == AXO_CIRCULAR_MODE_CENTER) {
        return CentreArcLength(start, transition.auxPoint, transition.targetPosition, point, transition.ext.choice,
                               out);
      }
      return ArcLength(start, transition.auxPoint, transition.targetPosition, point, out);
    }
    default:
      return AXO_E_INVALID_VALUE;
  }
}

AXO_Result MovableTrajectoryLength(AxoFbMovableInterface* movable, const QelVector3R& start,
                                   const QelVector3R& point, double& out) {
  out = 0.0;
  tagAxoCommandSharedTransitionSequence* s = AxoFbMovableTransitionSequence(movable);
  if (AxoCommandSharedTransitionSequenceSize(s) == 0) {
    return TransitionTrajectoryLength(*AxoFbMovableBaseTransition(movable), start, point, out);
  }
  // A sequence the command has not started yet (current -1) is run from
  // its first transition: measured from there, not indexed with -1.
  const std::int32_t c = s->current < 0 ? static_cast<std::int32_t>(s->begin) : s->current;
  if (c < static_cast<std::int32_t>(s->begin) || c >= static_cast<std::int32_t>(s->end)) {
    return TransitionTrajectoryLength(*AxoFbMovableBaseTransition(movable), start, point, out);
  }
  const auto at = [s](std::int32_t i) {
    return AxoCommandSharedTransitionSequenceAt(s, static_cast<std::uint32_t>(i));
  };
  const QelVector3R segmentStart = c > static_cast<std::int32_t>(s->begin) ? at(c - 1)->targetPosition : start;
  double sum = 0.0;
  AXO_Result r = TransitionTrajectoryLength(*at(c), segmentStart, point, sum);
  for (std::int32_t i = c + 1; r == AXO_OK && i < static_cast<std::int32_t>(s->end); ++i) {
    const QelVector3R& from = at(i - 1)->targetPosition;
    double piece = 0.0;
    r = TransitionTrajectoryLength(*at(i), from, from, piece);
    sum += piece;
  }
  if (r == AXO_OK) out = sum;
  return r;
}

template <>
const AXO_FbGroupTrajectoryRemainingLength fb_default<AXO_FbGroupTrajectoryRemainingLength> = {
    0, 0, {}, 0.0, 0, 0, 0, 0, AXO_OK, Qel::FbEnableRun<AXO_FbGroupTrajectoryRemainingLength, AXO_Result>};

class FbGroupTrajectoryRemainingLengthPrivate final : public GroupEnableFB<AXO_FbGroupTrajectoryRemainingLength> {
 public:
  using GroupEnableFB::GroupEnableFB;
  ~FbGroupTrajectoryRemainingLengthPrivate() override { QelOsalMemFree(positionLengths); }

  void EnableHandler() override {
    AxoAxesGroup* const g = Group();
    if (g == nullptr) return Fail(AXO_E_NO_GROUP);
    if (!SizeCache(g)) return Fail(AXO_E_NO_MEMORY);
    const AxoGroupLockGuard lock(g);
    const AxoCommandBuffer* b = g->commandBuffer;
    const std::int32_t a = b != nullptr ? b->activePosition : -1;
    const std::int32_t e = b != nullptr ? std::min(b->orderCount, positionCount) : 0;
    std::uint32_t n = 0;
    for (std::int32_t p = a < 0 ? e : a; p < e; ++p) n += Movable(b, p) != nullptr ? 1 : 0;
    if (n == 0) {
      if (idleSeen != 0) record.RemainingLength = 0.0;
      idleSeen = 1;
      const double kept = record.RemainingLength;
      Succeed();
      record.RemainingLength = kept;
      return;
    }
    idleSeen = 0;
    AxoFbMovableInterface* const running = Movable(b, a);
    const QelVector3R setPoint = SetPoint(g);
    const QelVector3R target = running != nullptr ? AxoFbMovableBaseTransition(running)->targetPosition : activeTarget;
    AXO_Result r = AXO_OK;
    // A new running command is looked at before the appended ones: when the
    // one cycle both ends a command and appends others, the rebuild measures
    // the appended ones too.
    if (rebuildPending != 0 || !Near(target.x, activeTarget.x) || !Near(target.y, activeTarget.y) ||
        !Near(target.z, activeTarget.z)) {
      rebuildPending = 0;
      activeTarget = target;
      activeStart = setPoint;
      knownCount = n;
      r = Rebuild(b, a, e);
    } else if (knownCount < n) {
      r = Append(b, a, e, n - knownCount);
      knownCount = n;
    } else {
      knownCount = n;
      r = Refresh(b, a, e);
    }
    double length = 0.0;
    if (r == AXO_OK && running != nullptr) r = MovableTrajectoryLength(running, activeStart, setPoint, length);
    if (r != AXO_OK) return Fail(r);
    for (std::int32_t p = a + 1; p < e; ++p) length += Movable(b, p) != nullptr ? positionLengths[p] : 0.0;
    Succeed();
    record.RemainingLength = length;
  }

  void OnDisable() override {
    GroupEnableFB::OnDisable();
    record.RemainingLength = 0.0;
  }

 private:
  void Fail(AXO_Result code) {
    Failed(code);
    record.RemainingLength = 0.0;
  }

  // The movable of the command at an order position, or null (a position
  // outside the cache included).
  AxoFbMovableInterface* Movable(const AxoCommandBuffer* b, std::int32_t p) const {
    if (p < 0 || p >= positionCount) return nullptr;
    const std::int32_t index = b->order[p];
    if (index < 0 || index >= b->orderCapacity || index >= b->slotCount || b->slots == nullptr) return nullptr;
    const AxoCommand* c = b->slots[index];
    if (c == nullptr || c->state == AXO_COMMAND_FREE || c->bufferable == nullptr) return nullptr;
    return c->bufferable->movable;
  }

  static QelVector3R SetPoint(const AxoAxesGroup* g) {
    double c[3] = {0.0, 0.0, 0.0};
    for (std::uint32_t i = 0; g->jointsCurrent != nullptr && i < 3 && i < g->maxAxes; ++i) {
      c[i] = g->jointsCurrent[i].position;
    }
    return {c[0], c[1], c[2]};
  }

  // Where the command at p starts: the target of the nearest command before
  // it (positions emptied in between skipped), else where the running one
  // started.
  QelVector3R StartOf(const AxoCommandBuffer* b, std::int32_t a, std::int32_t p) const {
    for (std::int32_t q = p - 1; q >= a; --q) {
      if (const AxoFbMovableInterface* m = Movable(b, q)) return AxoFbMovableTargetPosition(m);
    }
    return activeStart;
  }

  // positionLengths[p] := the full length of the command at p.
  AXO_Result Measure(const AxoCommandBuffer* b, std::int32_t a, std::int32_t p) {
    AxoFbMovableInterface* m = Movable(b, p);
    if (m == nullptr) return AXO_OK;
    const QelVector3R from = StartOf(b, a, p);
    return MovableTrajectoryLength(m, from, from, positionLengths[p]);
  }

  static bool HasSequence(AxoFbMovableInterface* m) {
    return m != nullptr && AxoCommandSharedTransitionSequenceSize(AxoFbMovableTransitionSequence(m)) != 0;
  }

  AXO_Result Rebuild(const AxoCommandBuffer* b, std::int32_t a, std::int32_t e) {
    std::memset(positionFlags, 0, static_cast<std::size_t>(positionCount));
    positionFlags[a] = HasSequence(Movable(b, a)) ? 1 : 0;
    positionLengths[a] = 0.0;
    for (std::int32_t p = a + 1; p < e; ++p) {
      positionFlags[p] = HasSequence(Movable(b, p)) ? 1 : 0;
      const AXO_Result r = Measure(b, a, p);
      if (r != AXO_OK) return r;
    }
    return AXO_OK;
  }

  // Every command appended since the last count: the last `added` commands
  // of the order.
  AXO_Result Append(const AxoCommandBuffer* b, std::int32_t a, std::int32_t e, std::uint32_t added) {
    std::int32_t p = e - 1;
    for (; p > a && added > 0; --p) added -= Movable(b, p) != nullptr ? 1 : 0;
    for (++p; p < e; ++p) {
      const AXO_Result r = Measure(b, a, p);
      if (r != AXO_OK) return r;
    }
    return AXO_OK;
  }

  // A command that the look-ahead gave its first transition sequence: it and
  // the command behind it are measured anew.
  AXO_Result Refresh(const AxoCommandBuffer* b, std::int32_t a, std::int32_t e) {
    for (std::int32_t p = a; p < e - 1; ++p) {
      if (positionFlags[p] != 0 || !HasSequence(Movable(b, p))) continue;
      positionFlags[p] = 1;
      AXO_Result r = Measure(b, a, p + 1);
      if (r == AXO_OK && p > a) r = Measure(b, a, p);
      if (r != AXO_OK) return r;
    }
    return AXO_OK;
  }

  // One entry per slot of the group's buffer, made in the first Run (and
  // again only after a reconfiguration gave the buffer more slots).
  bool SizeCache(const AxoAxesGroup* g) {
    std::int32_t slots = 0;
    {
      const AxoGroupLockGuard lock(g);
      if (g->commandBuffer != nullptr) slots = g->commandBuffer->slotCount;
    }
    if (slots <= positionCount) return true;
    const auto count = static_cast<std::size_t>(slots);
    void* block = QelOsalMemAlloc(count * (sizeof(double) + 1));
    if (block == nullptr) return false;
    std::memset(block, 0, count * (sizeof(double) + 1));
    auto* lengths = static_cast<double*>(block);
    auto* flags = reinterpret_cast<std::uint8_t*>(lengths + count);
    if (positionCount > 0) {
      std::memcpy(lengths, positionLengths, sizeof(double) * static_cast<std::size_t>(positionCount));
      std::memcpy(flags, positionFlags, static_cast<std::size_t>(positionCount));
    }
    QelOsalMemFree(positionLengths);
    positionLengths = lengths;
    positionFlags = flags;
    positionCount = slots;
    return true;
  }

  // Lengths, then flags, in one host block of positionCount entries each.
  double* positionLengths = nullptr;
  std::uint8_t* positionFlags = nullptr;
  std::int32_t positionCount = 0;
  QelVector3R activeTarget{};
  QelVector3R activeStart{};
  std::uint32_t knownCount = 0;
  std::uint8_t rebuildPending = 1;
  std::uint8_t idleSeen = 0;
};

}  // namespace Qel::Axo

AXO_FB_GROUP_EXPORTS(GroupTrajectoryRemainingLength)
