// One piece of path that a command must travel: its limits, target state,
// geometry (line, arc or velocity), how it joins the next piece, and what the
// look-ahead writes into it. Every movable command owns one as its base
// transition, sequences hold lists of them, the blending computations rewrite
// copies, and the transition processors are set up from them.
//
// A plain value: it owns no memory, copies by Assign and compares by Compare.
// It has no lock; its owner (movable or sequence) serialises access.
//
// The geometric questions work in three dimensions with 1e-8 both as the
// length that counts as zero and as the difference that counts as equal.
// Degenerate geometry gives 0 lengths or zero vectors, never an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "curve_math/math_util.h"
#include "motion_engine/axo_constraints.h"
#include "motion_engine/axo_result.h"

// Movement-type block of a transition, 28 bytes packed to 4 (the reals at 12
// and 20 where natural ARM alignment would give 16 and 24).
#pragma pack(push, 4)
struct tagInternalAxoCmbBufferCmdExtData {
  // AXOM_EnMovementType: 1 linear, 2 circular, 4 velocity, 5 synchronised
  // arrival; any other value is set up by the fall-back processor.
  std::uint32_t movementType;
  // Direction of a single-axis position move, AXO_CircularMode of an arc,
  // arrival cycles of a synchronised arrival.
  std::uint32_t mode;
  // AXO_CircularPathchoice of an arc; for single-axis absolute position
  // moves its first byte is the modulo flag.
  std::uint32_t choice;
  double rangeStart;  // modulo range
  double rangeEnd;
};
#pragma pack(pop)
static_assert(sizeof(tagInternalAxoCmbBufferCmdExtData) == 28);
static_assert(offsetof(tagInternalAxoCmbBufferCmdExtData, mode) == 4);
static_assert(offsetof(tagInternalAxoCmbBufferCmdExtData, choice) == 8);
static_assert(offsetof(tagInternalAxoCmbBufferCmdExtData, rangeStart) == 12);
static_assert(offsetof(tagInternalAxoCmbBufferCmdExtData, rangeEnd) == 20);

// Results of Compare.
inline constexpr std::int32_t kAxoTransitionSame = 0;
inline constexpr std::int32_t kAxoTransitionChanged = 1;     // same command, other parameters
inline constexpr std::int32_t kAxoTransitionOtherCommand = 2;

class AxoCommandTransitionData {
 public:
  // Every field zero.
  AxoCommandTransitionData();

  // Copies every field; a null source leaves the record unchanged.
  void Assign(const AxoCommandTransitionData* source);

  // 2 for a null other, for identities of which either is 0 or whose high
  // words differ; 0 for equal identities (whatever the fields hold); else 0
  // when movement-type words, limits, transition mode and parameters, extra
  // limit, target, start and aux points, flags, end velocity and end
  // acceleration agree (reals within 1e-8), 1 otherwise. Applied blending
  // distance, has-start, curvature, backups and remaining length take no part.
  std::int32_t Compare(const AxoCommandTransitionData* other) const;

  // Middle point of the arc from start through the aux point (circular mode
  // 0) or around the aux point as centre in the path choice's sense (mode 1)
  // to the target. 1055 start or out null; 309 not an arc, or circular mode
  // 2; 310 another mode; else the geometry's result.
  AXO_Result TransitionAuxBorderPosition(const double* start, double* out) const;

  // Path length from position to the target: the distance for a line, the
  // arc length through the arc's middle point (Heron's formula) for an arc,
  // the chord when the three points are collinear; 0 for other types.
  double RemainingLength(const QelVector3R& position) const;

  // Unit direction of motion at the target, position taken as the start
  // (even when has-start is set); the zero vector where there is none.
  QelVector3R TransitionDirection(const QelVector3R& position) const;

  // An arc in border mode with its start set, seen from a point on it past
  // the aux point (the look-ahead point late in the arc): the middle of
  // what is left of it, since the arc from there through the aux point
  // would be the rest of the circle. False otherwise (the length and the
  // direction from a position then take the arc through the aux point).
  bool RemainingMiddle(const QelVector3R& position, QelVector3R* middle) const;

  // Middle point of the transition from the stored start (has-start) or the
  // given one. 1053 start or out null; 309 not a line or arc.
  AXO_Result TransitionCenterPosition(const double* start, double* out) const;

  // Curvature vector (centre - point) / radius^2 of an arc; the zero vector
  // for a null start, another type or any failed geometry.
  QelVector3R TransitionTargetCurvature(const double* start, const double* point) const;

  // Unit direction of motion at point, from the stored start (has-start) or
  // the given one: the line's direction, the arc's tangent. 0; 309 for
  // another type or an arc of circular mode other than 0 and 1.
  AXO_Result TransitionDirectionAtPosition(const QelVector3R& start, const QelVector3R& point,
                                           QelVector3R* out) const;

  // Low word: the owning sequence's identity word with the transition's
  // index in its low byte; high word: the base id of the command's
  // configuration. 0: not configured.
  std::uint64_t identity;
  AxoConstraints constraints;  // path velocity, acceleration and jerk limits
  // How the end joins the next command: 0 none, 1 and 2 by velocity, 3 to 5
  // corner blending.
  std::uint32_t transitionMode;
  QelVector3R transitionParameter;  // first: the blending distance asked for
  double extraLimit;                // the fall-back's tolerated overshoot
  double appliedBlendingDistance;   // the fall-back's allowed deviation
  QelVector3R targetPosition;
  QelVector3R endVelocity;  // velocity moves: the commanded velocity
  QelVector3R endAcceleration;
  QelVector3R auxPoint;  // arcs: border point (mode 0) or centre (mode 1)
  QelVector3R startPosition;  // valid when hasStart is 1
  std::uint8_t hasStart;
  QelVector3R targetCurvature;
  QelVector3R backupEndVelocity;
  QelVector3R backupEndAcceleration;
  tagInternalAxoCmbBufferCmdExtData ext;
  std::uint8_t blendSegment;  // 1 on a segment inserted by corner blending
  std::uint8_t mirrored;      // arcs: the mirrored processor; lines: the fall-back
  std::uint8_t blended;       // produced or shortened by corner blending
  double remainingPathLength;
};
static_assert(std::is_trivially_copyable_v<AxoCommandTransitionData>);
static_assert(std::is_standard_layout_v<AxoCommandTransitionData>);
static_assert(offsetof(AxoCommandTransitionData, identity) == 0, "the dispatch reads the identity first");
