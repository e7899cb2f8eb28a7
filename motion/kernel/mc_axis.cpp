// The axis: creation and release, states, predicates, positions, the
// kinematic helpers, links and the callbacks it gives its command buffer (see
// mc_axis.h and axo_axis.h).
#include "kernel/mc_axis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "kernel/mc_env.h"
#include "kernel/mc_buffer.h"
#include "message_ring/message_ring.h"
#include "object_registry/qel_ref_registry.h"

namespace {

constexpr std::uint32_t kMsgStateChange = 0x60000116u;
constexpr std::uint32_t kMsgErrorStop = 0x20000117u;
constexpr std::uint32_t kMsgApplicationMode = 0x70000156u;
constexpr std::uint32_t kMsgApplicationModeHint = 0x70000157u;
constexpr std::uint32_t kMsgBeyondLimits = 0x5FFFFFFFu;
constexpr double kTolerance = 1e-8;
constexpr std::uint32_t kRegistryNameTaken = 9;

// The "Axis handles" section: made when the library is loaded (handle 0, which
// locks nothing, if that fails). Resolving a handle and using the axis happen
// under it, and so does the release's detach, so an axis is never freed under
// a call that found it.
class HandleSection {
 public:
  HandleSection() {
    if (QelOsalCSInitialize(&handle_, "Axis handles") != QEL_OSAL_OK) handle_ = 0;
  }
  ~HandleSection() {
    if (handle_ != 0) QelOsalCSDestroy(handle_);
  }
  HandleSection(const HandleSection&) = delete;
  HandleSection& operator=(const HandleSection&) = delete;
  QelOsalHandle handle() const { return handle_; }

 private:
  QelOsalHandle handle_ = 0;
};

HandleSection g_handles;
// Number in the name of the next axis or command-buffer lock; 8 bits, so it
// wraps after 255.
std::atomic<std::uint8_t> g_lock_counter{0};

bool Severity(std::uint32_t code) { return QelMessageBufferSeverity() >= (code & QEL_MESSAGE_SEVERITY_MASK); }

bool Tiny(double value) { return !(std::fabs(value) > kTolerance); }

bool Moving(double velocity, double acceleration) { return !Tiny(velocity) || !Tiny(acceleration); }

AxoAxis* AxisOf(AxoFbBufferable* bufferable) {
  return reinterpret_cast<AxoAxis*>(reinterpret_cast<char*>(bufferable) - offsetof(AxoAxis, maintainVelocity));
}

// Builds the parts of the axis; the first failure is the result, and what was
// made stays for Destroy.
AXO_Result Construct(AxoAxis* axis, AxoEnvEntity* env, const AxoFullAxisConfiguration& cfg, std::uint8_t createLock) {
  axis->kind = AXO_AXIS_KIND;
  axis->state = axis->previousState = axis->detachState = AXO_AXIS_STATE_DISABLED;
  axis->cycleTimeS = AXO_EnvGetCycleTimeS(env);
  AxoCopyName(axis->name, cfg.name);

  void* history = QelOsalMemAlloc(sizeof(AxoPositionHistory));
  if (history == nullptr) return AXO_E_NO_MEMORY;
  axis->positionHistory = new (history) AxoPositionHistory;
  axis->positionHistory->Clear();
  void* buffer = QelOsalMemAlloc(sizeof(AxoCommandBuffer));
  if (buffer == nullptr) return AXO_E_NO_MEMORY;
  axis->commandBuffer = new (buffer) AxoCommandBuffer{};

  AXO_Result result = AxoEnvInitCmdBuffer(env, axis->commandBuffer, axis->name);
  if (result != AXO_OK) return result;
  AxoCommandBuffer& b = *axis->commandBuffer;
  b.owner = axis;
  b.getState = AxoGetStateFromAxis;
  b.setState = AxoSetStateToAxis;
  b.lastFinished = AxoAxisOnLastActiveFinish;
  b.commandLost = AxoAxisOnActiveCommandLost;
  b.override = {1.0, 1.0, 1.0};

  AxoFbBufferable& mv = axis->maintainVelocity;
  mv.registry = nullptr;
  mv.active = AxoMaintainVelocitySetup;
  mv.process = AxoMaintainVelocityProcessor;
  mv.abort = AxoMaintainVelocityAbort;
  mv.error = AxoMaintainVelocitySetError;
  // No slot held: an id of 0 would name another command's slot.
  mv.commandId = AXO_COMMAND_ID_NONE;
  axis->maintainVelocityCycleS = axis->cycleTimeS;
  axis->maintainVelocityCoasting = 0;
  result = AxoFbMovableCreate(&mv.movable, axis->cycleTimeS);
  if (result != AXO_OK) return result;

  axis->movementThreshold = axis->cycleTimeS * 250000.0;
  QelRefRegistryEntity* const registry = AXO_EnvToRefRegistry(env);
  if (AxoCreatePrimaryDriveRef(&axis->driveBinding, registry, cfg.primaryProfile, axis->name) != 0) {
    return AXO_E_PRIMARY_PROFILE;
  }
  (void)AxoCreateSecondaryDriveRef(&axis->driveBinding, registry, cfg.secondaryProfile, axis->name);

  if (createLock != 0 && axis->lock == nullptr) {
    result = AxoCreateNumberedLock(&axis->lock);
    if (result != AXO_OK) return result;
  }
  const AxoEnvResult accepted = AxoEnvAcceptAxis(env, axis);
  if (accepted == AXO_ENV_E_NO_MEMORY) return AXO_E_NO_MEMORY;
  return accepted == AXO_ENV_OK ? AXO_OK : AXO_E_ENV_REFUSED;
}

AXO_Result Write(AxoAxis* axis, AXO_Result previous, std::uint32_t number, double value) {
  return previous != AXO_OK ? previous : InternalAxoWriteParameterAxis(axis, number, value);
}

// Sets a scale or limit that later steps divide by or compare with.
AXO_Result SetPositive(double& field, double value, AXO_Result previous) {
  if (previous != AXO_OK) return previous;
  if (!AxoIsPositiveFinite(value)) return AXO_E_INVALID_VALUE;
  field = value;
  return AXO_OK;
}

AXO_Result Configure(AxoAxis* axis, const AxoFullAxisConfiguration& cfg, std::uint32_t mode) {
  AXO_Result r = AXO_OK;
  r = Write(axis, r, AXO_PARAM_PositionLagValue, cfg.lagLimit);
  r = Write(axis, r, AXO_PARAM_PositionLagTimeout, cfg.lagTimeoutCycles);
  r = Write(axis, r, AXO_PARAM_PositionLagMonitoring, cfg.lagMonitoring);
  r = SetPositive(axis->positionScale, cfg.positionScale, r);
  r = SetPositive(axis->velocityScale, cfg.velocityScale, r);
  r = Write(axis, r, AXO_PARAM_PositionWindowValue, cfg.windowSize);
  r = Write(axis, r, AXO_PARAM_PositionWindowTime, cfg.windowCycles);
  r = Write(axis, r, AXO_PARAM_PositionWindowMonitoring, cfg.windowMonitoring);
  if (cfg.syncTolerance != 0.0) {
    r = Write(axis, r, AXO_PARAM_SyncTolerance, cfg.syncTolerance);
  } else {
    axis->syncTolerance = 0.0001;
  }
  if (r != AXO_OK) return r;
  axis->softLimitNegative = cfg.softLimitNegative;
  axis->softLimitPositive = cfg.softLimitPositive;
  r = Write(axis, r, AXO_PARAM_POSITIONAL_LIMITS, cfg.softLimitsMode == 2 ? 2.0 : 0.0);
  r = SetPositive(axis->maxVelocity, cfg.maxVelocity, r);
  r = SetPositive(axis->maxAcceleration, cfg.maxAcceleration, r);
  r = SetPositive(axis->maxJerk, cfg.maxJerk, r);
  if (r != AXO_OK) return r;
  axis->dynamicsCheckOff = cfg.dynamicsCheckOff;
  axis->moduloEnd = cfg.moduloEnd;
  axis->moduloStart = cfg.moduloStart;
  r = Write(axis, r, AXO_PARAM_Modulo, cfg.moduloEnabled);
  if (r != AXO_OK) return r;

  axis->feedConstant = cfg.feedConstant;
  axis->loadInertia = cfg.loadInertia;
  axis->torqueDivisor1 = cfg.torqueDivisor1;
  axis->torqueDivisor2 = cfg.torqueDivisor2;
  axis->torqueFactor = cfg.torqueFactor;
  axis->defaultApplicationMode = axis->detachApplicationMode = mode;
  axis->torqueFeedForward = cfg.torqueFeedForward;
  QelMessageBufferPost(axis->name, kMsgApplicationMode, &mode, sizeof mode, 0);
  if (Severity(kMsgApplicationModeHint)) AxoPostText(axis->name, kMsgApplicationModeHint, "See enum AxoApplicationModes");
  axis->torqueKp = cfg.torqueKp;
  axis->torqueKi = cfg.torqueKi;
  axis->torqueKd = cfg.torqueKd;
  axis->velocityError = axis->velocityErrorPrevious = axis->torqueCommand = axis->torqueCommandPrevious = 0.0;
  axis->stopPolicy = cfg.stopPolicy;
  axis->velocityFeedForwardValue = cfg.velocityFeedForwardValue;
  axis->velocityFeedForward = cfg.velocityFeedForward;
  return AXO_OK;
}

AXO_Result Attach(AxoAxis* axis, AxoEnvEntity* env) {
  // Under the section, so no call resolves the handle before the axis knows it.
  AxoAxisAccess::Section section;
  std::uint32_t handle = 0;
  const std::uint32_t result = QelRefRegistryAttachObject(AXO_EnvToRefRegistry(env), axis, axis->name, &handle);
  if (result == kRegistryNameTaken) return AXO_E_NAME_TAKEN;
  if (result != 0) return AXO_E_NOT_IN_REGISTRY;
  axis->handle = handle;
  return AXO_OK;
}

// Takes apart whatever Construct made, after the handle is detached: out of
// the environment's lists (between two cycles), out of the groups, then the
// drive bindings, and the memory.
void Destroy(AxoAxis* axis) {
  AxoEnvEntity* const env = AXO_EnvGet();
  AxoEnvDiscardAxis(env, axis);
  if (axis->groupMembership != 0) AxoEnvInvalidateAxisInGroups(env, axis);
  (void)AxoTerminatePrimaryDriveRef(&axis->driveBinding);
  (void)AxoTerminateSecondaryDriveRef(&axis->driveBinding);
  if (axis->lock != nullptr) {
    QelOsalCSDestroy(*axis->lock);
    QelOsalMemFree(axis->lock);
  }
  AxoFbMovableRelease(axis->maintainVelocity.movable);
  if (axis->commandBuffer != nullptr) {
    // Each block whose command is lost reports 1205 and leaves Busy, and
    // holds no id into the freed buffer.
    AxoCommandBufferEndCommands(axis->commandBuffer, AXO_E_NO_AXIS);
    AxoCommandBufferUninitialize(axis->commandBuffer);
    QelOsalMemFree(axis->commandBuffer);
  }
  QelOsalMemFree(axis->positionHistory);
  QelOsalMemFree(axis);
}

}  // namespace

// ---- Helpers ----

void AxoCopyName(char (&out)[64], const char* name) {
  std::memset(out, 0, sizeof out);
  if (name != nullptr) std::memcpy(out, name, strnlen(name, AXO_AXIS_NAME_MAX));
}

AXO_Result AxoCreateNumberedLock(QelOsalHandle** lock) {
  auto* made = static_cast<QelOsalHandle*>(QelOsalMemAlloc(sizeof(QelOsalHandle)));
  if (made == nullptr) return AXO_E_NO_MEMORY;
  *made = 0;
  char name[16];
  AxoAxisLockName(static_cast<std::uint8_t>(g_lock_counter.fetch_add(1, std::memory_order_relaxed) + 1), name);
  if (QelOsalCSInitialize(made, name) != QEL_OSAL_OK) {
    QelOsalMemFree(made);
    return AXO_E_NO_MEMORY;
  }
  *lock = made;
  return AXO_OK;
}

void AxoAxisLockName(std::uint8_t number, char (&name)[16]) {
  std::snprintf(name, sizeof name, "axo%03uG", static_cast<unsigned>(number));
}

void AxoPostText(const char* source, std::uint32_t code, const char* text) {
  char padded[128] = {};
  std::memcpy(padded, text, strnlen(text, sizeof padded - 1));
  QelMessageBufferPost(source, code, padded, sizeof padded, 0);
}

bool AxoIsPositiveFinite(double value) { return value > 0.0 && std::isfinite(value); }

AxoAxis* AxoAxisFromObject(void* object) {
  auto* axis = static_cast<AxoAxis*>(object);
  return axis != nullptr && axis->kind == AXO_AXIS_KIND ? axis : nullptr;
}

AxoAxisAccess::Section::Section() { QelOsalCSEnter(g_handles.handle()); }
AxoAxisAccess::Section::~Section() { QelOsalCSLeave(g_handles.handle()); }

AxoAxisAccess::AxoAxisAccess(QelRefRegistryEntity* registry, std::uint32_t handle)
    : axis_(AxoAxisFromObject(QelRefRegistryAt(registry, handle))) {}

// ---- States ----

std::uint32_t AxoAxisGetState(const AxoAxis* axis) { return axis->state; }

std::uint32_t AxoAxisGetStateTS(AxoAxis* axis) {
  AxoAxisLockGuard lock(axis);
  return axis->state;
}

void AxoAxisSetState(AxoAxis* axis, std::uint32_t state) {
  if (axis == nullptr || axis->state == state) return;
  const std::uint8_t change[4] = {static_cast<std::uint8_t>(axis->state), static_cast<std::uint8_t>(state), 0, 0};
  QelMessageBufferPost(axis->name, kMsgStateChange, change, sizeof change, 0);
  axis->stateCycles = 0;
  axis->state = state;
}

void AxoAxisSetDisabled(AxoAxis* axis) { AxoAxisSetState(axis, AXO_AXIS_STATE_DISABLED); }
void AxoAxisSetStandStill(AxoAxis* axis) { AxoAxisSetState(axis, AXO_AXIS_STATE_STAND_STILL); }
void AxoAxisSetStopping(AxoAxis* axis) { AxoAxisSetState(axis, AXO_AXIS_STATE_STOPPING); }
void AxoAxisSetHoming(AxoAxis* axis) { AxoAxisSetState(axis, AXO_AXIS_STATE_HOMING); }
void AxoAxisSetDiscreteMotion(AxoAxis* axis) { AxoAxisSetState(axis, AXO_AXIS_STATE_DISCRETE_MOTION); }
void AxoAxisSetContinuousMotion(AxoAxis* axis) { AxoAxisSetState(axis, AXO_AXIS_STATE_CONTINUOUS_MOTION); }
void AxoAxisSetSynchronizedMotion(AxoAxis* axis) { AxoAxisSetState(axis, AXO_AXIS_STATE_SYNCHRONIZED_MOTION); }
void AxoAxisSetDetached(AxoAxis* axis) { AxoAxisSetState(axis, AXO_AXIS_STATE_DETACHED); }

void AxoAxisSetErrorStop(AxoAxis* axis, std::uint32_t code) {
  if (axis == nullptr || axis->state == AXO_AXIS_STATE_ERROR_STOP) return;
  QelMessageBufferPost(axis->name, kMsgErrorStop, &code, sizeof code, 0);
  AxoAxisSetState(axis, AXO_AXIS_STATE_ERROR_STOP);
  axis->errorId = code;
}

// ---- Predicates ----

bool AxoIsMovingState(std::uint32_t state) {
  return state == AXO_AXIS_STATE_STOPPING || state == AXO_AXIS_STATE_DISCRETE_MOTION ||
         state == AXO_AXIS_STATE_CONTINUOUS_MOTION || state == AXO_AXIS_STATE_SYNCHRONIZED_MOTION;
}

bool AxoIsAxisMoving(const AxoAxis* axis) { return Moving(axis->setVelocity, axis->setAcceleration); }

bool AxoIsPublishedSetPointMoving(const AxoAxis* axis) {
  return Moving(axis->publishedSetPoint.velocity, axis->publishedSetPoint.acceleration);
}

std::uint32_t AxoIsAxisMovingActual(const AxoAxis* axis, std::uint32_t minimum) {
  constexpr std::uint32_t kSpan = 10;
  const AxoPositionHistory* h = axis->positionHistory;
  const std::uint32_t n = h != nullptr ? h->count : 0;
  if (minimum > n || n <= kSpan) return 2;
  double oldest = 0.0;
  double newest = 0.0;
  for (std::uint32_t i = 0; i < kSpan; ++i) {
    oldest += h->At(i);
    newest += h->At(n - kSpan + i);
  }
  const double moved = std::fabs(newest * axis->positionScale / kSpan - oldest * axis->positionScale / kSpan);
  return moved >= axis->movementThreshold * n / 100.0 ? 1 : 0;
}

AXO_Result AxoIsMasterAxisValidState(AxoAxis* axis) {
  const std::uint32_t s = AxoAxisGetStateTS(axis);
  return s == AXO_AXIS_STATE_HOMING || s == AXO_AXIS_STATE_DETACHED || s == AXO_AXIS_STATE_ERROR_STOP ||
                 s == AXO_AXIS_STATE_DISABLED
             ? AXO_E_MASTER_AXIS_STATE
             : AXO_OK;
}

AXO_Result AxoIsSlaveAxisValidState(AxoAxis* axis) {
  const std::uint32_t s = AxoAxisGetStateTS(axis);
  return s == AXO_AXIS_STATE_ERROR_STOP || s == AXO_AXIS_STATE_DETACHED || s == AXO_AXIS_STATE_DISABLED ||
                 s == AXO_AXIS_STATE_STOPPING || s == AXO_AXIS_STATE_HOMING
             ? AXO_E_SLAVE_AXIS_STATE
             : AXO_OK;
}

bool AxoIsAxisOverrided(const AxoAxis* axis) {
  const AxoCommandBuffer* b = axis->commandBuffer;
  if (b == nullptr) return false;
  return b->override.velocity != 1.0 || b->override.acceleration != 1.0 || b->override.jerk != 1.0;
}

std::uint8_t AxoAxisIsModulo(const AxoAxis* axis) { return axis != nullptr && axis->moduloEnabled != 0 ? 1 : 0; }

// ---- Positions ----

AXO_Result AxoAxisCheckBeltOutOfRange(const AxoAxis* axis, double position) {
  if (axis == nullptr) return AXO_E_NULL_ARGUMENT;
  if (axis->moduloEnabled == 0) return AXO_OK;
  return position < axis->moduloStart || position > axis->moduloEnd ? AXO_E_MODULO_POSITION : AXO_OK;
}

void AxoRecalculatePositionAccordingBelt(const AxoAxis* axis, double* position) {
  if (axis == nullptr || position == nullptr) return;
  const double range = axis->moduloEnd - axis->moduloStart;
  double r = std::fmod(*position - axis->moduloStart, range);
  if (r < 0.0) r += range;
  *position = r + axis->moduloStart;
}

std::uint32_t AxoAxisInPositionWindow(AxoAxis* axis) {
  if (axis == nullptr) return 0;
  if (axis->windowMonitoring == 0) return 1;
  if (std::fabs(axis->setVelocity) <= kTolerance && std::fabs(axis->setAcceleration) <= kTolerance) {
    if (std::fabs(axis->actualPosition - axis->setPosition) > axis->windowSize) {
      axis->windowCounter = 0;
      return 0;
    }
    ++axis->windowCounter;
    if (axis->windowCounter >= axis->windowCycles) {
      axis->windowCounter = 0;
      return 1;
    }
    return 0;
  }
  axis->windowCounter = 0;
  return 0;
}

// ---- Kinematics ----

double AxoAxisBrakingDistance(double T, double v, double a, double A, double J) {
  double t1 = std::fabs(a) / J;
  double vr = v + t1 * a / 2.0;
  // Acceleration against the velocity that does not reverse it: the ramp to
  // zero acceleration is counted backwards.
  if (a * v < 0.0 && v * vr > 0.0) {
    t1 = -t1;
    vr = v + t1 * a / 2.0;
  }
  const double s1 = (v + t1 * a / 3.0) * t1;
  const double rest = std::fabs(vr);
  const double duration = rest <= A * A / J ? 2.0 * std::sqrt(rest / J) : A / J + rest / A;
  const double stop = T * std::ceil(duration / T);
  return s1 + stop * vr / 2.0;
}

AxoAxisKinematicState AxoAxisStoppingState(const AxoAxisLimits* limits, const AxoAxisKinematicState* state,
                                           double T) {
  const double A = limits->maxAcceleration;
  const double J = limits->maxJerk;
  const double p = state->position;
  const double v = state->velocity;
  const double a = state->acceleration;
  const double t1 = std::fabs(a) / J;
  const double vr = v + a * t1 / 2.0;
  const double t2 = 2.0 * std::sqrt(std::fabs(vr) / J);
  if (t1 + t2 < T) return {p + (v + a * t1 / 3.0) * t1 + vr * t2 / 2.0, 0.0, 0.0};

  const double target = vr < -kTolerance ? A : (vr > kTolerance ? -A : 0.0);
  const double change = target - a;
  double da = std::copysign(std::min(std::fabs(change), J * T), change >= 0.0 ? 1.0 : -1.0);
  double a1 = a + da;
  double v1 = v + (a + da / 2.0) * T;
  if ((v1 + a1 * std::fabs(a1) / (2.0 * J)) * vr < 0.0) {
    // Ramping a1 to zero would carry the velocity past zero: a softer jerk.
    double j = J;
    double sign = a >= 0.0 ? -1.0 : 1.0;
    if (Tiny(a)) {
      // Slow, and no deceleration yet (a^2 / 2|v| would be no jerk at all,
      // and the axis would creep on for ever): down and back up over two
      // cycles takes the velocity to zero.
      j = std::min(J, std::fabs(v) / (T * T));
      sign = v > 0.0 ? -1.0 : 1.0;
    } else if (std::fabs(v) > kTolerance) {
      j = std::min(J, a * a / (2.0 * std::fabs(v)));
    }
    da = sign * j * T;
    a1 = a + da;
    v1 = v + (a + da / 2.0) * T;
  }
  return {p + v * T + (a / 2.0 + da / 6.0) * T * T, v1, a1};
}

AXO_Result SetAxisPosition(AxoAxis* axis, QelRefRegistryEntity* entity, std::uint8_t relative,
                           std::uint32_t executionMode, std::uint8_t shiftLimits, double position) {
  if (axis == nullptr) return AXO_E_NULL_ARGUMENT;
  const std::uint32_t state = AxoAxisGetStateTS(axis);
  if (state != AXO_AXIS_STATE_DISABLED && state != AXO_AXIS_STATE_STAND_STILL) return AXO_E_AXIS_NOT_IDLE;
  std::uint8_t isMaster = 0;
  if (AXO_EnvIsAxisLinked(QelRefRegistryToAxoEnv(entity), axis, &isMaster) != AXO_ENV_OK) return AXO_E_INVALID_VALUE;
  if (isMaster != 0) return AXO_E_AXIS_IS_MASTER;
  if (!std::isfinite(position)) return AXO_E_INVALID_VALUE;
  if (relative == 0) {
    const AXO_Result belt = AxoAxisCheckBeltOutOfRange(axis, position);
    if (belt != AXO_OK) return belt;
  }
  if (executionMode != 0) return AXO_E_NOT_SUPPORTED;

  AxoAxisLockGuard lock(axis);
  const double d = relative != 0 ? position : position - axis->actualPosition;
  axis->setPosition += d;
  axis->positionOffset += d;
  axis->previousActualPosition += d;
  axis->commandedPosition += d;
  axis->actualPosition += d;
  AxoAxisPublishSetPoint(axis);
  if (shiftLimits != 0) {
    axis->softLimitNegative += d;
    axis->softLimitPositive += d;
  } else if (axis->softLimitsMode != 0 &&
             (axis->setPosition <= axis->softLimitNegative || axis->setPosition >= axis->softLimitPositive) &&
             Severity(kMsgBeyondLimits)) {
    AxoPostText(axis->name, kMsgBeyondLimits, "FbSetPosition resulted in position that is beyond axis limits.");
  }
  return AXO_OK;
}

// ---- Links ----

bool AxoAxis::IsMyMaster(const AxoAxis* axis) const {
  const std::uint32_t n = std::min(masterCount, AXO_AXIS_MAX_MASTERS);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (masters[i] == axis) return true;
  }
  return false;
}

bool AxoAxis::IsMySlave(const AxoAxis* other) const {
  // Depth-first over the masters of other, each axis once. The links form no
  // loop, but the walk is bounded anyway: more axes than an environment holds
  // count as a link.
  constexpr std::uint32_t kMaxSeen = AXO_ENV_AXES_CAPACITY + 1;
  const AxoAxis* seen[kMaxSeen];
  const AxoAxis* pending[kMaxSeen + 1];
  std::uint32_t seenCount = 0;
  std::uint32_t pendingCount = 0;
  if (other == nullptr) return false;
  pending[pendingCount++] = other;
  while (pendingCount > 0) {
    const AxoAxis* a = pending[--pendingCount];
    const std::uint32_t n = std::min(a->masterCount, AXO_AXIS_MAX_MASTERS);
    for (std::uint32_t i = 0; i < n; ++i) {
      const AxoAxis* m = a->masters[i];
      if (m == this) return true;
      if (m == nullptr || std::find(seen, seen + seenCount, m) != seen + seenCount) continue;
      if (seenCount == kMaxSeen) return true;
      seen[seenCount++] = m;
      pending[pendingCount++] = m;
    }
  }
  return false;
}

bool AxoAxis::AddMaster(AxoAxis* master) {
  if (master == nullptr || master == this) return false;
  if (IsMySlave(master)) return false;
  if (IsMyMaster(master)) return true;
  if (masterCount >= AXO_AXIS_MAX_MASTERS) return false;
  masters[masterCount++] = master;
  return true;
}

void AxoAxis::RemoveAllMasters() {
  for (AxoAxis*& m : masters) m = nullptr;
  masterCount = 0;
}

// ---- Command-buffer callbacks ----

void AxoGetStateFromAxis(void* owner, AXO_StateOfMotion3d* state) {
  const auto* axis = static_cast<const AxoAxis*>(owner);
  if (axis == nullptr || state == nullptr) return;
  *state = {};
  state->position.x = axis->commandedPosition;
  state->velocity.x = axis->commandedVelocity;
  state->acceleration.x = axis->commandedAcceleration;
}

void AxoSetStateToAxis(void* owner, const AXO_StateOfMotion3d* state) {
  auto* axis = static_cast<AxoAxis*>(owner);
  if (axis == nullptr || state == nullptr) return;
  axis->setPosition = state->position.x;
  axis->setVelocity = state->velocity.x;
  axis->setAcceleration = state->acceleration.x;
}

void AxoAxisPublishSetPoint(AxoAxis* axis) {
  axis->publishedSetPoint = {axis->setPosition, axis->setVelocity, axis->setAcceleration};
}

// Under the axis's lock: blocks on other threads read and change the state
// under it (the buffer's lock, held here, may take the axis's).
void AxoAxisOnLastActiveFinish(void* owner) {
  auto* axis = static_cast<AxoAxis*>(owner);
  if (axis == nullptr) return;
  AxoAxisLockGuard lock(axis);
  // A command that runs on through an error stop (a requester that does not
  // watch the axis's state) must not end it: StandStill would drop the
  // error and let the next Commit write the command's end unchecked, a
  // jump from where the stopping ramp has the axis. Nor may one that ran on
  // while the drive had no power report the axis standing still powered:
  // only the drive's power leaves Disabled.
  if (axis->state == AXO_AXIS_STATE_ERROR_STOP || axis->state == AXO_AXIS_STATE_DISABLED) return;
  AxoAxisSetStandStill(axis);
}

// ---- Maintain-velocity adapters ----

std::uint32_t AxoMaintainVelocitySetup(AxoFbBufferable* bufferable) {
  if (bufferable == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoAxis* const axis = AxisOf(bufferable);
  // Every start runs the movable first. The flag of an earlier
  // maintain-velocity command outlives it (an abort, a buffer reset or a
  // release ends it without a word to the axis); kept, the new command would
  // coast at once with whatever acceleration it found.
  // Under the axis's lock, as every activation: blocks on other threads read
  // the state under it (the buffer's lock, held here, may take the axis's).
  AxoAxisLockGuard lock(axis);
  axis->maintainVelocityCoasting = 0;
  AxoAxisSetContinuousMotion(axis);
  return AXO_OK;
}

std::uint32_t AxoMaintainVelocityProcessor(AxoFbBufferable* bufferable, const AXO_StateOfMotion3d* in,
                                           AXO_StateOfMotion3d* out) {
  if (bufferable == nullptr || in == nullptr || out == nullptr) return AXO_FB_ERROR;
  AxoAxis* const axis = AxisOf(bufferable);
  if (axis->maintainVelocityCoasting != 0) {
    const double T = axis->maintainVelocityCycleS;
    *out = *in;
    out->position.x += T * in->velocity.x;
    out->position.y += T * in->velocity.y;
    out->position.z += T * in->velocity.z;
    return AXO_FB_DONE;
  }
  const AxoFbMovableStep step = AxoFbMovableProcess(bufferable->movable, in, out);
  if (step.status == AXO_FB_ERROR) {
    bufferable->error(bufferable, step.code);
    return AXO_FB_ERROR;
  }
  if (step.status == AXO_FB_FINISHED) {
    axis->maintainVelocityCoasting = 1;
    return AXO_FB_DONE;
  }
  return step.status;
}

void AxoMaintainVelocityAbort(AxoFbBufferable* bufferable) {
  if (bufferable == nullptr) return;
  AxoCommandBuffer* const buffer = AxisOf(bufferable)->commandBuffer;
  if (buffer == nullptr) return;
  const QelOsalHandle lock = buffer->lock != nullptr ? *buffer->lock : 0;
  QelOsalCSEnter(lock);
  AxoCommandBufferReleaseCommandId(buffer, bufferable);
  QelOsalCSLeave(lock);
}

void AxoMaintainVelocitySetError(AxoFbBufferable*, AXO_Result) {}

// ---- Exported ----

extern "C" {

AXO_Result AXO_AxisRefCreate(uint32_t* handle, const AxoFullAxisConfiguration* configuration, uint8_t createLock,
                             QelRefRegistryEntity* environment) {
  AxoEnvEntity* const env = QelRefRegistryToAxoEnv(environment);
  if (handle == nullptr || configuration == nullptr || env == nullptr) return AXO_E_NULL_ARGUMENT;
  const AxoFullAxisConfiguration& c = *configuration;
  const std::uint32_t mode = c.applicationMode == AXO_APPLICATION_MODE_DEFAULT ? AXO_APPLICATION_MODE_POSITION
                                                                               : c.applicationMode;
  if (mode == AXO_APPLICATION_MODE_TORQUE && c.torqueKp == 0.0) return AXO_E_TORQUE_GAIN;
  if (c.velocityFeedForward != 0 && Tiny(c.velocityFeedForwardValue)) return AXO_E_VELOCITY_FEED_FORWARD;
  if (c.torqueFeedForward != 0) {
    if (Tiny(c.torqueFactor)) return AXO_E_TORQUE_FACTOR;
    if (Tiny(c.feedConstant)) return AXO_E_FEED_CONSTANT;
    if (Tiny(c.loadInertia)) return AXO_E_LOAD_INERTIA;
    if (Tiny(c.torqueDivisor1)) return AXO_E_TORQUE_DIVISOR_1;
    if (Tiny(c.torqueDivisor2)) return AXO_E_TORQUE_DIVISOR_2;
  }

  void* const memory = QelOsalMemAlloc(sizeof(AxoAxis));
  if (memory == nullptr) return AXO_E_NO_MEMORY;
  AxoAxis* const axis = new (memory) AxoAxis{};
  // Once accepted, the axis runs in the environment's Begin and Commit: it
  // joins a running cycle configured, never half way (the lock is re-entrant,
  // and nothing in the two takes an axis's or the handles' section).
  QelOsalCSEnter(env->cycleLock);
  axis->constructionResult = Construct(axis, env, c, createLock);
  AXO_Result result = axis->constructionResult;
  if (result == AXO_OK) result = Configure(axis, c, mode);
  QelOsalCSLeave(env->cycleLock);
  if (result == AXO_OK) result = Attach(axis, env);
  if (result != AXO_OK) {
    Destroy(axis);
    return result;
  }
  *handle = axis->handle;
  return AXO_OK;
}

AXO_Result AXO_AxisRefRelease(QelRefRegistryEntity* environment, uint32_t handle) {
  if (environment == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoAxis* axis = nullptr;
  {
    AxoAxisAccess access(environment, handle);
    axis = access.axis();
    if (axis == nullptr) return AXO_E_NOT_IN_REGISTRY;
    // First out of reach: once detached, no call finds the axis any more.
    QelRefRegistryDetachObject(environment, handle);
    axis->handle = 0;
  }
  Destroy(axis);
  return AXO_OK;
}

AXO_Result AXO_Version(uint32_t* version, uint32_t* build) {
  if (version == nullptr || build == nullptr) return AXO_E_NULL_ARGUMENT;
  *version = 0x00010011u;
  *build = 0x77F10000u;
  return AXO_OK;
}

AXO_Result AXO_TimingReadCycleInfoAxis(QelRefRegistryEntity*, AXO_TimingCycleInfo* previous,
                                       AXO_TimingCycleInfo* current) {
  AXO_TimingGetCycleInfo(previous, current);
  return AXO_OK;
}

AXO_Result AXO_TimingReadStatisticsAxis(QelRefRegistryEntity*, AXO_TimingStat* statistics) {
  if (statistics == nullptr) return AXO_E_NULL_ARGUMENT;
  AXO_TimingGetStatistics(statistics);
  return AXO_OK;
}

AXO_Result AXO_ResolveAxesLinksRatio(double** m, int32_t n) {
  if (n <= 0) return AXO_OK;
  if (n > AXO_LINK_RATIO_MAX_AXES) return AXO_E_INVALID_VALUE;
  if (m == nullptr) return AXO_E_NULL_ARGUMENT;
  for (int32_t i = 0; i < n; ++i) {
    if (m[i] == nullptr) return AXO_E_NULL_ARGUMENT;
  }
  std::int32_t column[AXO_LINK_RATIO_MAX_AXES];
  double ratio[AXO_LINK_RATIO_MAX_AXES];
  for (int32_t i = 0; i < n; ++i) {
    std::int32_t k = 0;
    for (int32_t j = 0; j < n; ++j) {
      const double v = m[i][j];
      if (v == 0.0) continue;
      m[j][i] = 1.0 / v;
      column[k] = j;
      ratio[k] = v;
      ++k;
    }
    if (k <= 2) continue;
    // Every pair of the recorded entries but the first.
    for (std::int32_t a = 1; a <= k - 2; ++a) {
      for (std::int32_t b = a; b <= k - 1; ++b) {
        m[column[a]][column[b]] = ratio[b] / ratio[a];
        m[column[b]][column[a]] = ratio[a] / ratio[b];
      }
    }
  }
  return AXO_OK;
}

}  // extern "C"
