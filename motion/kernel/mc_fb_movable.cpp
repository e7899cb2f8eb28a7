// The movable command interface (see mc_fb_movable.h).
#include "kernel/mc_fb_movable.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "kernel/mc_path_velocity.h"
#include "planning/path_plan_limits.h"
#include "message_ring/message_ring.h"
#include "motion_engine/axo_timing.h"

namespace {

using Sequence = tagAxoCommandSharedTransitionSequence;

constexpr double kTolerance = 1e-8;
// A refused blended transition falls back to the backup, and a refused
// backup to the base transition, which is never blended: three attempts.
constexpr int kApplyAttempts = 3;

// Process-wide base ids of configurations; 0 is skipped on wrap-around so
// that a configured transition never has identity 0.
std::atomic<std::uint32_t> g_baseId{0};

std::uint64_t NextBaseIdentity() {
  std::uint32_t id = g_baseId.fetch_add(1, std::memory_order_relaxed) + 1;
  if (id == 0) id = g_baseId.fetch_add(1, std::memory_order_relaxed) + 1;
  return static_cast<std::uint64_t>(id) << 32;
}

QelVector3R Plus(const QelVector3R& a, const QelVector3R& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
QelVector3R Scaled(const QelVector3R& v, double f) { return {v.x * f, v.y * f, v.z * f}; }
bool Equal(const QelVector3R& a, const QelVector3R& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
double Magnitude(const QelVector3R& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
bool FactorUsable(double f) { return std::isfinite(f) && f > 0.0; }

void RefreshFinalState(AxoFbMovableInterface* m) {
  m->finalState = {m->base.targetPosition, m->base.endVelocity, m->base.endAcceleration};
}

bool ModuloTarget(const AxoCommandTransitionData& t) {
  return t.ext.movementType == AXOM_MOVEMENT_LINEAR && (t.ext.choice & 0xFF) != 0;
}

void InvalidateAll(AxoFbMovableInterface* m) {
  AxoCommandSharedTransitionSequenceInvalidate(&m->backOptimised);
  AxoCommandSharedTransitionSequenceInvalidate(&m->backup);
  AxoCommandSharedTransitionSequenceInvalidate(&m->sequence);
}

// Scales the limits and seam speeds of the running sequence's pieces; an
// end acceleration across the path (v^2 times the curvature) follows the
// speed. The pieces take the override's base id (`identity`, high word), so
// that the processor pair never resumes a plan made before it. A running
// blend segment is planned again, along its own curve, when a factor is
// lowered (the operator slows the machine now, not at the blend's end); a
// raised factor leaves its plan, and the pieces after it take the new
// factors. True when the running piece must be planned again.
bool RescaleRunningSequence(AxoFbMovableInterface* m, double velocity, double acceleration, double jerk,
                            std::uint64_t identity) {
  Sequence* s = &m->sequence;
  const std::uint32_t running = static_cast<std::uint32_t>(s->current);
  const AxoCommandTransitionData* r = AxoCommandSharedTransitionSequenceAt(s, running);
  const bool lowered = velocity < 1.0 || acceleration < 1.0 || jerk < 1.0;
  const bool replan = r == nullptr || r->blendSegment == 0 || lowered;
  for (std::uint32_t i = replan ? running : running + 1; i < s->end; ++i) {
    AxoCommandTransitionData* t = AxoCommandSharedTransitionSequenceAt(s, i);
    if (t == nullptr) continue;
    const double speed = Magnitude(t->endVelocity);
    if (speed > 0.0) {
      InternalAxoApplyVelocityToTransition(Scaled(t->endVelocity, 1.0 / speed), speed * velocity, t);
    } else {
      t->endAcceleration = Scaled(t->endAcceleration, acceleration);
    }
    t->constraints.maxVelocity *= velocity;
    t->constraints.maxAcceleration *= acceleration;
    t->constraints.maxJerk *= jerk;
    t->identity = (identity & 0xFFFFFFFF00000000ull) | (t->identity & 0xFFFFFFFFull);
  }
  return replan;
}

// The lowest speed at which `rest` of a piece can be left, braking from
// `speed` and `rate` within `along`: a little above it (found against 98 %
// of the limits, so that the plan surely reaches it) when the piece cannot
// slow to `wanted`, else `wanted`.
double Reachable(double rest, double speed, double rate, const AxoConstraints& along, double wanted) {
  const double lowest = axo_path_plan::LowestEndSpeed(rest, speed, rate, along.maxAcceleration, along.maxJerk);
  if (!(lowest > wanted * (1.0 + 1e-9) + 1e-9 * speed)) return wanted;
  return axo_path_plan::LowestEndSpeed(rest, speed, rate, 0.98 * along.maxAcceleration, 0.98 * along.maxJerk);
}

// A piece entered faster than its velocity limit (the override lowered
// while the motion runs) brakes along its own geometry from the speed it
// has. Into `out`, a copy of `t` planned that way, when it needs one:
// - a mirrored arc (a blend segment) becomes the plain arc of its circle
//   from where the motion stands: the two halves of a mirrored plan meet at
//   its middle, and its first half could not brake within half of what is
//   left (nor, past the aux point, take the arc that is left);
// - an end speed that the rest of the piece cannot brake to, within the
//   limits the processor plans it with, becomes the lowest it can: the
//   braking goes on in the next piece, and the motion never overshoots its
//   target or leaves the path to stop at it.
// False when `t` is planned as it is.
bool BrakingPiece(const AXO_StateOfMotion3d& in, const AxoCommandTransitionData& t, AxoCommandTransitionData* out) {
  const double speed = Magnitude(in.velocity);
  const std::uint32_t type = t.ext.movementType;
  if (!(speed > t.constraints.maxVelocity * (1.0 + 1e-9) + 1e-12)) return false;
  if (type != AXOM_MOVEMENT_LINEAR && type != AXOM_MOVEMENT_CIRCULAR) return false;
  *out = t;
  const double length = t.RemainingLength(in.position);
  AxoConstraints along = t.constraints;
  if (type == AXOM_MOVEMENT_CIRCULAR) {
    if (t.mirrored == 1 && t.hasStart != 0) out->mirrored = 0;
    // The plan's tangential limits on the circle, for the turning it has.
    double p[3] = {in.position.x, in.position.y, in.position.z};
    const double curvature = Magnitude(t.TransitionTargetCurvature(p, p));
    if (curvature > 0.0) {
      const double radius = 1.0 / curvature;
      AxoConstraints room = t.constraints;
      room.maxVelocity = speed;
      double angular[3];
      axo_path_plan::AngularLimits(room, radius, angular);
      along.maxAcceleration = angular[1] * radius;
      along.maxJerk = angular[2] * radius;
    }
  }
  const double rate = (in.acceleration.x * in.velocity.x + in.acceleration.y * in.velocity.y +
                       in.acceleration.z * in.velocity.z) /
                      speed;
  const double end = Magnitude(t.endVelocity);
  const double reached = Reachable(length, speed, rate, along, end);
  if (reached != end) {
    const QelVector3R direction =
        end > 0.0 ? Scaled(t.endVelocity, 1.0 / end) : out->TransitionDirection(in.position);
    InternalAxoApplyVelocityToTransition(direction, reached, out);
    out->constraints.maxVelocity = std::max(out->constraints.maxVelocity, reached);
  }
  return true;
}

// Late in a blend the motion already leaves the blend's circle for the
// next piece's state, and a plain arc planned from there would turn back
// onto it: its set-up fails (and the fall-back's, or the fall-back would
// take the rest off the blend). The running plan, still in the pair's
// other set, then goes on to the blend's end, a few cycles away, and the
// next piece brakes. True when it does.
bool KeepRunningPlan(AxoTrajectoryProcessor* pair, AXO_Result applied) {
  AxoProcessorImpl* const set = pair->current;
  AxoTransitionInterface* const running = AxoCmdProcessorGetActive(pair->standby);
  if (applied == AXO_OK && set->active != reinterpret_cast<AxoTransitionInterface*>(set->fallBack)) return false;
  if (running == nullptr || running->size_(running) <= 0) return false;
  pair->current = pair->standby;
  pair->standby = set;
  return true;
}

// Whether cfg is the configuration in force. The aux point is compared with
// the configured one: the base aux point of a relative arc is made absolute.
bool Unchanged(const AxoFbMovableInterface* m, const AxoFbMovableCfg* cfg) {
  const AxoCommandTransitionData& b = m->base;
  if (b.identity == 0) return false;
  if (std::memcmp(&b.ext, &cfg->ext, sizeof b.ext) != 0) return false;
  if (b.transitionMode != cfg->transitionMode || b.extraLimit != cfg->extraLimit) return false;
  const bool relative = cfg->relative != 0;
  if ((m->relative == 1) != relative) return false;
  if (!Equal(m->configuredAux, cfg->auxPoint) || !Equal(b.endVelocity, cfg->endVelocity) ||
      !Equal(b.transitionParameter, cfg->transitionParameter))
    return false;
  if (!Equal(relative ? m->relativeDistance : b.targetPosition, cfg->targetPosition)) return false;
  return b.constraints.maxVelocity == cfg->velocityLimit && b.constraints.maxAcceleration == cfg->accelerationLimit &&
         b.constraints.maxJerk == cfg->jerkLimit;
}

void Post(const AxoFbMovableInterface* m, std::uint32_t code, std::uint32_t value, std::uint32_t flags) {
  QelMessageBufferPost(m->name, code, &value, sizeof value, flags);
}

AxoTransitionInterface* ActiveProcessor(const AxoFbMovableInterface* m) {
  return m->processor != nullptr ? AxoCmdProcessorGetActive(m->processor->current) : nullptr;
}

}  // namespace

AXO_Result AxoFbMovableCreate(AxoFbMovableInterface** movable, double cycleTime) {
  if (movable == nullptr) return AXO_E_NULL_ARGUMENT;
  if (!(std::isfinite(cycleTime) && cycleTime > 0.0)) return AXO_E_INVALID_VALUE;
  auto* m = new (std::nothrow) AxoFbMovableInterface{};
  if (m == nullptr) return AXO_E_NO_MEMORY;
  m->cycleTime = cycleTime;
  m->relative = 0;
  m->absorbed = 0;
  m->absorbedDone = 0;
  m->moduloResolved = 1;
  m->override = {1.0, 1.0, 1.0};
  AXO_Result result = AxoCommandSharedTransitionSequenceInitialize(&m->sequence, 0);
  if (result == AXO_OK) {
    result = AxoCommandSharedTransitionSequenceInitialize(&m->backup, 0);
    if (result == AXO_OK) {
      result = AxoCommandSharedTransitionSequenceInitialize(&m->backOptimised, 1);
      if (result != AXO_OK) AxoCommandSharedTransitionSequenceUninitialize(&m->backup);
    }
    if (result != AXO_OK) AxoCommandSharedTransitionSequenceUninitialize(&m->sequence);
  }
  if (result != AXO_OK) {
    delete m;
    return result;
  }
  m->processor = nullptr;
  *movable = m;
  return AXO_OK;
}

void AxoFbMovableRelease(AxoFbMovableInterface* movable) {
  if (movable == nullptr) return;
  AxoCommandSharedTransitionSequenceUninitialize(&movable->backOptimised);
  AxoCommandSharedTransitionSequenceUninitialize(&movable->backup);
  AxoCommandSharedTransitionSequenceUninitialize(&movable->sequence);
  delete movable;
}

void AxoFbMovableInitialize(AxoFbMovableInterface* movable, AXO_BufferMode bufferMode, const AxoFbMovableCfg* cfg,
                            const AxoOverride* override, AxoTrajectoryProcessor* processor, const char* name) {
  if (movable == nullptr || cfg == nullptr) return;
  AxoFbMovableInterface* m = movable;
  m->bufferMode = bufferMode;
  m->name = name;
  m->processor = processor;
  m->override = override != nullptr ? *override : AxoOverride{1.0, 1.0, 1.0};
  m->appliedIdentity = 0;
  m->forwardState.valid = 0;
  m->forwardState.remainingSamples = 0.0;
  m->forwardState.remainingSamplesAfterLookAhead = 0.0;
  m->relative = 0;
  m->targetResolved = 0;
  m->relativeDistance = {0.0, 0.0, 0.0};
  m->startCaptured = 0;
  m->capturedStart = {0.0, 0.0, 0.0};
  m->base.identity = 0;
  AxoFbMovableUpdate(m, cfg);
}

std::uint32_t AxoFbMovableUpdate(AxoFbMovableInterface* movable, const AxoFbMovableCfg* cfg) {
  if (movable == nullptr || cfg == nullptr) return 0;
  AxoFbMovableInterface* m = movable;
  if (Unchanged(m, cfg)) return 0;
  InvalidateAll(m);
  AxoCommandTransitionData& b = m->base;
  b.identity = NextBaseIdentity();
  b.ext = cfg->ext;
  b.transitionMode = cfg->transitionMode;
  b.extraLimit = cfg->extraLimit;
  b.targetPosition = cfg->targetPosition;
  b.auxPoint = cfg->auxPoint;
  b.transitionParameter = cfg->transitionParameter;
  b.hasStart = 0;
  b.endVelocity = Scaled(cfg->endVelocity, m->override.velocity);
  b.constraints = {cfg->velocityLimit * m->override.velocity, cfg->accelerationLimit * m->override.acceleration,
                   cfg->jerkLimit * m->override.jerk};
  RefreshFinalState(m);
  m->configuredAux = cfg->auxPoint;
  m->auxRelative = cfg->relative != 0 ? 1 : 0;
  m->auxResolved = 0;
  if (cfg->relative != 0) {
    m->relative = 1;
    m->targetResolved = 0;
    m->relativeDistance = cfg->targetPosition;
  }
  m->moduloResolved = 0;
  m->newTransition = 1;
  return 1;
}

void AxoFbMovableUpdateOverride(AxoFbMovableInterface* movable, const AxoOverride* override) {
  if (movable == nullptr || override == nullptr) return;
  const AxoOverride& o = *override;
  if (!FactorUsable(o.velocity) || !FactorUsable(o.acceleration) || !FactorUsable(o.jerk)) return;
  AxoFbMovableInterface* m = movable;
  const double velocity = o.velocity / m->override.velocity;
  const double acceleration = o.acceleration / m->override.acceleration;
  const double jerk = o.jerk / m->override.jerk;
  const std::uint64_t identity = NextBaseIdentity();
  bool replan = true;
  if (AxoFbMovableIsPastFirstPiece(m) != 0) {
    // The motion has left the base transition's geometry (it runs a blend
    // segment or a later piece): re-planned from the base, the rest of the
    // path would be joined from a point off it (a corner blended again from
    // a point on its blend finds no end speed). The pieces keep their
    // geometry and only their speeds change.
    AxoCommandSharedTransitionSequenceInvalidate(&m->backOptimised);
    AxoCommandSharedTransitionSequenceInvalidate(&m->backup);
    replan = RescaleRunningSequence(m, velocity, acceleration, jerk, identity);
  } else {
    InvalidateAll(m);
  }
  AxoCommandTransitionData& b = m->base;
  b.identity = identity;
  b.endVelocity = Scaled(b.endVelocity, velocity);
  b.endAcceleration = Scaled(b.endAcceleration, acceleration);
  b.constraints.maxVelocity *= velocity;
  b.constraints.maxAcceleration *= acceleration;
  b.constraints.maxJerk *= jerk;
  m->override = o;
  RefreshFinalState(m);
  if (replan) m->newTransition = 1;
}

void AxoFbMovableResolveDirection(AxoFbMovableInterface*, std::uint32_t direction, double lo, double hi, double x,
                                  double* target) {
  if (target == nullptr) return;
  const double range = hi - lo;
  if (!(range >= kTolerance)) return;
  // Position within [lo, lo + range).
  auto wrap = [lo, range](double v) {
    double r = std::fmod(v - lo, range);
    if (r < 0.0) r += range;
    if (r >= range) r = 0.0;
    return lo + r;
  };
  const double t = wrap(*target);
  const double c = wrap(x);
  const double d = std::fabs(t - c);
  switch (direction) {
    case 0:  // positive
      *target = t > c ? x + d : (t == c ? x : x + (range - d));
      break;
    case 1:  // negative; already there is a full period
      *target = c > t ? x - d : x - (range - d);
      break;
    case 2:  // shortest
      if (d > range / 2.0) {
        *target = c <= t ? x - (range - d) : x + (range - d);
      } else {
        *target = c > t ? x - d : x + d;
      }
      break;
    default:
      break;
  }
}

std::uint8_t AxoFbMovableIsRelativityResolved(const AxoFbMovableInterface* movable) {
  if (movable == nullptr) return 0;
  const AxoFbMovableInterface* m = movable;
  if (m->relative == 1 && (m->targetResolved == 0 || m->startCaptured == 0)) return 0;
  switch (m->base.ext.movementType) {
    case AXOM_MOVEMENT_LINEAR:
      return ModuloTarget(m->base) ? m->moduloResolved : 1;
    case AXOM_MOVEMENT_CIRCULAR:
      return m->base.hasStart;
    default:
      return 1;
  }
}

void AxoFbMovableResolveRelativity(AxoFbMovableInterface* movable, const QelVector3R& p) {
  if (movable == nullptr) return;
  AxoFbMovableInterface* m = movable;
  AxoCommandTransitionData& b = m->base;
  const bool circular = b.ext.movementType == AXOM_MOVEMENT_CIRCULAR;
  if (m->relative == 1) {
    if (m->startCaptured == 0) {
      m->capturedStart = p;
      m->startCaptured = 1;
    }
    if (m->targetResolved == 0) {
      b.targetPosition = Plus(m->capturedStart, m->relativeDistance);
      RefreshFinalState(m);
      m->targetResolved = 1;
    }
    // Once per captured start, from the configured relative point.
    if (circular && m->auxRelative != 0 && m->auxResolved == 0) {
      b.auxPoint = Plus(m->capturedStart, m->configuredAux);
      m->auxResolved = 1;
    }
  }
  if (ModuloTarget(b) && m->moduloResolved == 0) {
    AxoFbMovableResolveDirection(m, b.ext.mode, b.ext.rangeStart, b.ext.rangeEnd, p.x, &b.targetPosition.x);
    RefreshFinalState(m);
    m->moduloResolved = 1;
  }
  if (circular) {
    b.startPosition = p;
    b.hasStart = 1;
  }
}

void AxoFbMovableResetRelativity(AxoFbMovableInterface* movable) {
  if (movable == nullptr) return;
  movable->targetResolved = 0;
  movable->startCaptured = 0;
  movable->moduloResolved = 0;
  movable->auxResolved = 0;
  if (movable->base.ext.movementType == AXOM_MOVEMENT_CIRCULAR) movable->base.hasStart = 0;
}

void AxoFbMovableSetAbsorbedFlag(AxoFbMovableInterface* movable, std::uint8_t absorbed) {
  if (movable != nullptr) movable->absorbed = absorbed;
}

void AxoFbMovableSetAbsorbedDoneFlag(AxoFbMovableInterface* movable, std::uint8_t done) {
  if (movable != nullptr) movable->absorbedDone = done;
}

AXO_BufferMode AxoFbMovableGetBufferMode(const AxoFbMovableInterface* movable) {
  return movable != nullptr ? movable->bufferMode : AXO_BUFFER_MODE_ABORTING;
}

AxoForwardStateOfMotion* AxoFbMovableGetForwardStateOfMotion(AxoFbMovableInterface* movable, std::uint32_t k) {
  if (movable == nullptr) return nullptr;
  AxoForwardStateOfMotion& f = movable->forwardState;
  AxoTransitionInterface* a = ActiveProcessor(movable);
  const std::int64_t size = a != nullptr ? a->size_(a) : 0;
  const AXO_StateOfMotion3d* state =
      size > static_cast<std::int64_t>(k) ? a->at_(a, static_cast<std::int32_t>(k)) : nullptr;
  if (state == nullptr) {
    f.valid = 0;
    return &f;
  }
  f.state = *state;
  f.valid = 1;
  f.remainingSamplesAfterLookAhead = static_cast<double>(size - static_cast<std::int64_t>(k));
  return &f;
}

const AXO_StateOfMotion3d* AxoFbMovableGetFinalStateOfMotion(const AxoFbMovableInterface* movable) {
  if (movable == nullptr) return nullptr;
  const std::uint32_t type = movable->base.ext.movementType;
  if (type != AXOM_MOVEMENT_LINEAR && type != AXOM_MOVEMENT_CIRCULAR) return nullptr;
  return AxoFbMovableIsRelativityResolved(movable) != 0 ? &movable->finalState : nullptr;
}

AxoCommandTransitionData* AxoFbMovableBaseTransition(AxoFbMovableInterface* movable) {
  return movable != nullptr ? &movable->base : nullptr;
}

void AxoFbMovableUpdateBaseTransition(AxoFbMovableInterface* movable, const tagInternalAxoCmbBufferCmdExtData* ext,
                                      const QelVector3R* aux, AXO_BufferMode bufferMode) {
  if (movable == nullptr) return;
  if (ext != nullptr) movable->base.ext = *ext;
  if (aux != nullptr) {
    movable->base.auxPoint = *aux;
    movable->auxRelative = 0;  // already absolute: never offset by a start
  }
  movable->bufferMode = bufferMode;
  movable->base.hasStart = 0;
}

std::uint8_t AxoFbMovableFirstBackOptTransition(AxoFbMovableInterface* movable, AxoCommandTransitionData* out) {
  if (movable == nullptr || out == nullptr) return 0;
  {
    const AxoSequenceLock guard(&movable->backOptimised, AxoSequenceLock::kGuarded);
    if (const AxoCommandTransitionData* t = AxoCommandSharedTransitionSequenceFront(&movable->backOptimised)) {
      *out = *t;
      return 1;
    }
  }
  const AxoCommandTransitionData* t = AxoCommandSharedTransitionSequenceFront(&movable->sequence);
  *out = t != nullptr ? *t : movable->base;
  return 1;
}

void AxoFbMovableGetBackOptFinalStateOfMotion(AxoFbMovableInterface* movable, AXO_StateOfMotion3d* out) {
  if (movable == nullptr || out == nullptr) return;
  auto copy = [out](const AxoCommandTransitionData* t) {
    *out = {t->targetPosition, t->endVelocity, t->endAcceleration};
  };
  {
    const AxoSequenceLock guard(&movable->backOptimised, AxoSequenceLock::kGuarded);
    if (const AxoCommandTransitionData* t = AxoCommandSharedTransitionSequenceBack(&movable->backOptimised)) {
      copy(t);
      return;
    }
  }
  const AxoCommandTransitionData* t = AxoCommandSharedTransitionSequenceBack(&movable->sequence);
  copy(t != nullptr ? t : &movable->base);
}

tagAxoCommandSharedTransitionSequence* AxoFbMovableTransitionSequence(AxoFbMovableInterface* movable) {
  return movable != nullptr ? &movable->sequence : nullptr;
}

tagAxoCommandSharedTransitionSequence* AxoFbMovableTransitionSequenceBackOpt(AxoFbMovableInterface* movable) {
  return movable != nullptr ? &movable->backOptimised : nullptr;
}

AxoCommandTransitionData* AxoFbMovableTransition(AxoFbMovableInterface* movable) {
  if (movable == nullptr) return nullptr;
  Sequence* s = &movable->sequence;
  {
    const AxoSequenceLock guard(s, AxoSequenceLock::kLocked);
    if (s->current >= 0) {
      if (AxoCommandTransitionData* t =
              AxoCommandSharedTransitionSequenceAt(s, static_cast<std::uint32_t>(s->current)))
        return t;
    }
  }
  return &movable->base;
}

void AxoFbMovableSwitchToBackup(AxoFbMovableInterface* movable) {
  if (movable == nullptr) return;
  AxoFbMovableInterface* m = movable;
  if (AxoCommandSharedTransitionSequenceIsValid(&m->backup)) {
    AxoCommandSharedTransitionSequenceCopyTo(&m->backup, &m->sequence);
    AxoCommandSharedTransitionSequenceInvalidate(&m->backup);
    AxoCommandSharedTransitionSequenceResetPerformedBlending(&m->backOptimised, kAxoBlendPathAcceleration);
    m->newTransition = 1;
    return;
  }
  InvalidateAll(m);
}

AxoFbMovableStep AxoFbMovableProcess(AxoFbMovableInterface* movable, const AXO_StateOfMotion3d* in,
                                     AXO_StateOfMotion3d* out) {
  if (movable == nullptr || in == nullptr || out == nullptr) return {AXO_FB_ERROR, AXO_E_NULL_ARGUMENT};
  AxoFbMovableInterface* m = movable;

  if (m->absorbed != 0) {
    if (m->absorbedDone != 0) return {AXO_FB_FINISHED, AXO_OK};
    const QelVector3R next = Plus(in->position, Scaled(in->velocity, m->cycleTime));
    const QelVector3R& target = m->base.targetPosition;
    const double ahead = (target.x - next.x) * in->velocity.x + (target.y - next.y) * in->velocity.y +
                         (target.z - next.z) * in->velocity.z;
    return {ahead < 0.0 ? AXO_FB_FINISHED : AXO_FB_RUNNING, AXO_OK};
  }

  for (int attempt = 0; m->newTransition != 0; ++attempt) {
    if (AxoFbMovableIsRelativityResolved(m) == 0) AxoFbMovableResolveRelativity(m, in->position);
    const bool standstill = Magnitude(in->velocity) <= kTolerance && Magnitude(in->acceleration) <= kTolerance;
    if (standstill && !AXO_TimingEnoughTimeToProcess(m->cycleTime * 1000000.0)) {
      *out = *in;
      Post(m, kAxoMovableNoTimeMessage, AXO_TimingGetElapsedCycles(), QEL_MESSAGE_POST_UNIQUE);
      return {AXO_FB_RUNNING, AXO_OK};
    }
    const AxoCommandTransitionData* t = AxoFbMovableTransition(m);
    AxoCommandTransitionData braking;
    if (BrakingPiece(*in, *t, &braking)) t = &braking;
    AXO_TimingSyncObjectMarkProcessingTrajectory();
    AXO_Result r = AxoApplyTransition(in, t, m->processor);
    if (t == &braking && t->blendSegment != 0 && KeepRunningPlan(m->processor, r)) r = AXO_OK;
    if (r != AXO_OK) {
      Post(m, kAxoMovableSetUpFailedMessage, r, 0);
      if (t->blended != 0 && attempt + 1 < kApplyAttempts) {
        AxoFbMovableSwitchToBackup(m);
        continue;
      }
      return {AXO_FB_ERROR, r};
    }
    m->appliedIdentity = t->identity;
    m->forwardState.identity = t->identity;
    AxoDumpAppliedTransition(in, t, m->name);
    AxoCommandSharedTransitionSequenceInvalidate(&m->backup);
    m->newTransition = 0;
  }

  AxoTransitionInterface* a = ActiveProcessor(m);
  if (a == nullptr) {
    Post(m, kAxoMovableSetUpFailedMessage, AXO_E_NULL_ARGUMENT, 0);
    return {AXO_FB_ERROR, AXO_E_NULL_ARGUMENT};
  }
  const std::int32_t size = a->size_(a);
  m->forwardState.remainingSamples = static_cast<double>(size);
  const AXO_StateOfMotion3d* front = size > 0 ? a->front_(a) : nullptr;
  if (front != nullptr) {
    *out = *front;
    a->pop_front_(a);
  } else {
    *out = *in;  // nothing left to deliver: hold
  }
  if (a->size_(a) > 0) return {AXO_FB_RUNNING, AXO_OK};
  // Exhausted: by a failed step (the processor keeps its code), or at the end.
  const AXO_Result failed = AxoCmdProcessorLastError(m->processor->current);
  if (failed != AXO_OK) return {AXO_FB_ERROR, failed};
  if (AxoCommandSharedTransitionSequenceSwitchToNext(&m->sequence) != 0) {
    m->newTransition = 1;
    return {AXO_FB_RUNNING, AXO_OK};
  }
  return {AXO_FB_FINISHED, AXO_OK};
}

std::uint32_t AxoFbMovableApplyOptimizedSequence(AxoFbMovableInterface* movable) {
  if (movable == nullptr) return kAxoAdoptTooLate;
  AxoFbMovableInterface* m = movable;
  Sequence* b = &m->backOptimised;
  Sequence* s = &m->sequence;
  Sequence* k = &m->backup;
  if ((AxoCommandSharedTransitionSequenceGetPerformedBlending(b) & kAxoBlendFailed) != 0) return kAxoAdoptNotNow;
  if (AxoCommandSharedTransitionSequenceGetFirstIdentityId(b, 1) ==
      AxoCommandSharedTransitionSequenceGetFirstIdentityId(s, 1)) {
    return AxoCommandSharedTransitionSequenceGetFirstIdentityId(k, 1) == 0 ? kAxoAdoptTaken : kAxoAdoptRunning;
  }
  AxoCommandSharedTransitionSequenceInvalidate(k);
  const std::uint64_t applied = m->appliedIdentity;
  if (applied != AxoFbMovableTransition(m)->identity) {
    // Nothing of the present transition runs yet: take the result as it is.
    AxoCommandSharedTransitionSequenceDumpSequenceShort(m->name, b, "Applied");
    AxoCommandSharedTransitionSequenceCopyTo(b, s);
    return kAxoAdoptTaken;
  }
  if (!AxoCommandSharedTransitionSequenceCanBeOptimized(s)) return kAxoAdoptNotNow;
  const std::uint64_t syncId = AxoCommandSharedTransitionSequenceGetSyncId(b);
  if (syncId != 0 && syncId == applied && m->forwardState.valid != 0) {
    // The result was planned from the point where syncExecutionTime samples
    // were left; it fits only when the running trajectory is there now.
    const double n = m->forwardState.remainingSamples;
    const double planned = AxoCommandSharedTransitionSequenceGetSyncExecutionTime(b);
    if (std::fabs(n - planned) > kTolerance) {
      if (n > planned) return kAxoAdoptNotNow;
      AxoCommandSharedTransitionSequenceResetPerformedBlending(b, kAxoBlendPathAcceleration);
      return kAxoAdoptTooLate;
    }
  }
  AxoCommandSharedTransitionSequenceDumpSequenceShort(m->name, b, "Applied");
  AxoCommandSharedTransitionSequenceCopyTo(s, k);
  AxoCommandSharedTransitionSequenceCopyTo(b, s);
  m->newTransition = 1;
  return kAxoAdoptRunning;
}

std::uint8_t AxoFbMovableIsOptimizationApplied(AxoFbMovableInterface* movable) {
  if (movable == nullptr) return 0;
  Sequence* b = &movable->backOptimised;
  if (b->shared.load(std::memory_order_acquire) != 0) return 0;
  const AxoSequenceLock guard(b, AxoSequenceLock::kGuarded);
  return b->identityWord == movable->sequence.identityWord ? 1 : 0;
}

std::uint8_t AxoFbMovableIsPastFirstPiece(const AxoFbMovableInterface* movable) {
  if (movable == nullptr) return 0;
  const Sequence* s = &movable->sequence;
  return s->current >= 0 && static_cast<std::uint32_t>(s->current) > s->begin ? 1 : 0;
}

std::uint8_t AxoFbMovableIsNewTransition(const AxoFbMovableInterface* movable) {
  return movable != nullptr ? movable->newTransition : 0;
}

QelVector3R AxoFbMovableTargetPosition(const AxoFbMovableInterface* movable) {
  if (movable == nullptr) return {0.0, 0.0, 0.0};
  const AxoCommandTransitionData* t = AxoCommandSharedTransitionSequenceBack(&movable->sequence);
  return t != nullptr ? t->targetPosition : movable->base.targetPosition;
}
