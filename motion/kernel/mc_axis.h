// The axis record of the motion kernel and the kernel's operations on it:
// states, predicates, the modulo image, the in-position window, the
// braking distance and stopping ramp, position redefinition, links to master
// axes, the command-buffer callbacks and the maintain-velocity adapters.
// Function blocks read and write the record's fields directly.
//
// An axis is a registry object: after a lookup, the word `kind` (byte offset
// 16 on the 32-bit target) holding AXO_AXIS_KIND tells it is one. Axes are
// made by AXO_AxisRefCreate and freed by AXO_AxisRefRelease (axo_axis.h).
//
// Locking: `lock` exists only for axes created with createLock. The parameter
// functions, AxoAxisGetStateTS, SetAxisPosition (around the change) and the
// cycle's Begin and Commit (mc_axis_cycle.h) take it; the setters, the predicates and the other functions here do not, so
// their callers hold it where they need it. The set-point fields are the
// exception: the command buffers write them under their own lock, so other
// threads read `publishedSetPoint` (under the axis's lock) instead. The
// links (masters) change only under the environment's cycle lock
// (mc_env_links.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_os/qel_osal.h"
#include "kernel/busal.h"
#include "kernel/mc_bufferable.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_drive.h"
#include "motion_engine/axo_env.h"
#include "motion_engine_types/axo_types.h"

struct AxoCommandBuffer;

inline constexpr std::uint32_t AXO_AXIS_KIND = 952;
// Master axes an axis can follow at once.
inline constexpr std::uint32_t AXO_AXIS_MAX_MASTERS = 2;
inline constexpr std::uint32_t AXO_AXIS_HISTORY = 100;

namespace qel::utils {

// The last N values added; the oldest is dropped when full. No allocation.
template <class T, std::uint32_t N>
struct RingBuffer {
  T values[N];
  std::uint32_t oldest;
  std::uint32_t next;
  std::uint32_t capacity;
  std::uint32_t count;

  void Clear() {
    for (T& v : values) v = T{};
    oldest = next = count = 0;
    capacity = N;
  }
  void Add(T value) {
    if (count == capacity) oldest = (oldest + 1) % count;
    values[next] = value;
    next = (next + 1) % capacity;
    if (count < capacity) ++count;
  }
  // The i-th oldest value held, i < count.
  T At(std::uint32_t i) const { return values[(oldest + i) % capacity]; }
};

}  // namespace qel::utils

using AxoPositionHistory = qel::utils::RingBuffer<double, AXO_AXIS_HISTORY>;

struct AxoAxisKinematicState {
  double position;
  double velocity;
  double acceleration;
};

// The axis record, fields in their fixed order. A plain record: zeroed by
// value-initialisation, no virtual operations.
struct AxoAxis {
  std::uint32_t constructionResult;  // 0 when construction succeeded
  AxoAxis* masters[AXO_AXIS_MAX_MASTERS];  // in the order they were linked
  std::uint32_t masterCount;
  std::uint32_t kind;  // AXO_AXIS_KIND
  AxoDriveBinding driveBinding;
  AxoDriveInputRecord driveInput;
  AxoDriveOutputRecord driveOutput;
  std::uint8_t enablePositive;
  std::uint8_t enableNegative;
  std::uint32_t groupMembership;  // 0 none, 1 in a Disabled group, 2 in a group in another state
  std::uint32_t state;            // AXO_AxisState
  std::uint32_t previousState;
  std::uint32_t detachState;
  std::uint32_t stateCycles;
  std::uint32_t errorId;
  AxoCommandBuffer* commandBuffer;
  AxoFbBufferable maintainVelocity;  // right behind commandBuffer: its adapters find the axis by it
  double maintainVelocityCycleS;
  std::uint8_t maintainVelocityCoasting;
  double actualPosition, actualVelocity, actualAcceleration;
  double setPosition, setVelocity, setAcceleration;
  double previousActualPosition, previousActualVelocity, previousActualAcceleration;
  double commandedPosition, commandedVelocity, commandedAcceleration;
  double actualTorque, previousActualTorque;
  double maxVelocity, maxAcceleration, maxJerk;
  std::uint8_t dynamicsCheckOff;
  std::uint32_t softLimitsMode;  // 0 off, 2 on
  double softLimitPositive, softLimitNegative;
  double wrapOffset;
  double positionOffset;
  double positionScale;  // drive increments per user unit
  double velocityScale;  // drive velocity units per user unit per second
  std::uint8_t moduloEnabled;
  double moduloStart, moduloEnd;
  double feedConstant;
  double loadInertia;
  double torqueDivisor1, torqueDivisor2, torqueFactor;
  double velocityFeedForwardValue;
  std::uint32_t defaultApplicationMode;  // AxoApplicationModes, 1 to 3
  std::uint32_t detachApplicationMode;
  double torqueKp, torqueKi, torqueKd;
  double velocityError, velocityErrorPrevious, torqueCommand, torqueCommandPrevious;
  std::uint8_t powerAttached;
  std::uint8_t cycleStarted;
  std::uint8_t lagMonitoring;
  // Failed drive reads and writes in a row (mc_axis_cycle.h); they sit in
  // the padding before lagLimit, so no listed field moves.
  std::uint8_t readFailures;
  std::uint8_t writeFailures;
  double lagLimit;
  std::uint32_t lagTimeoutCycles;
  std::uint32_t lagCounter;
  double syncTolerance;
  std::uint8_t windowMonitoring;
  double windowSize;
  std::uint32_t windowCycles;
  std::uint32_t windowCounter;
  std::uint8_t torqueFeedForward;
  std::uint8_t velocityFeedForward;
  std::uint32_t stopPolicy;
  double cycleTimeS;  // the environment's at construction
  QelOsalHandle* lock;
  double movementThreshold;  // cycleTimeS x 250000
  AxoPositionHistory* positionHistory;
  char name[64];
  std::uint32_t handle;  // 0 until attached
  // The set-point as the last Commit (or SetAxisPosition) left it, written
  // and read under the axis's lock. The buffers' Process writes
  // setPosition, setVelocity and setAcceleration under the buffer's lock
  // only (a group's under the group buffer's), so blocks on other threads
  // read this copy instead; it sits behind the listed fields.
  AxoAxisKinematicState publishedSetPoint;

  // Links. AddMaster refuses (false) a null master, the axis itself, a master
  // that follows this axis directly or through its own masters (a loop) and a
  // third master; a master already linked gives true and changes nothing.
  bool AddMaster(AxoAxis* master);
  bool IsMyMaster(const AxoAxis* axis) const;
  // This axis is a master of other, directly or through other's masters.
  bool IsMySlave(const AxoAxis* other) const;
  void RemoveAllMasters();
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(AxoAxis, masters) == 4 && offsetof(AxoAxis, masterCount) == 12 &&
                  offsetof(AxoAxis, kind) == 16 && offsetof(AxoAxis, driveBinding) == 20 &&
                  offsetof(AxoAxis, driveInput) == 48 && offsetof(AxoAxis, driveOutput) == 216 &&
                  offsetof(AxoAxis, maintainVelocity) == offsetof(AxoAxis, commandBuffer) + 4,
              "head of the target's axis record");
#endif
// The fields in their fixed order, on every build.
static_assert(offsetof(AxoAxis, kind) < offsetof(AxoAxis, driveBinding) &&
              offsetof(AxoAxis, enableNegative) < offsetof(AxoAxis, groupMembership) &&
              offsetof(AxoAxis, errorId) < offsetof(AxoAxis, commandBuffer) &&
              offsetof(AxoAxis, maintainVelocityCoasting) < offsetof(AxoAxis, actualPosition) &&
              offsetof(AxoAxis, actualTorque) < offsetof(AxoAxis, maxVelocity) &&
              offsetof(AxoAxis, softLimitsMode) < offsetof(AxoAxis, softLimitPositive) &&
              offsetof(AxoAxis, softLimitPositive) < offsetof(AxoAxis, softLimitNegative) &&
              offsetof(AxoAxis, velocityScale) < offsetof(AxoAxis, moduloEnabled) &&
              offsetof(AxoAxis, velocityFeedForwardValue) < offsetof(AxoAxis, defaultApplicationMode) &&
              offsetof(AxoAxis, torqueCommandPrevious) < offsetof(AxoAxis, powerAttached) &&
              offsetof(AxoAxis, syncTolerance) < offsetof(AxoAxis, windowMonitoring) &&
              offsetof(AxoAxis, stopPolicy) < offsetof(AxoAxis, cycleTimeS) &&
              offsetof(AxoAxis, lock) < offsetof(AxoAxis, movementThreshold) &&
              offsetof(AxoAxis, positionHistory) < offsetof(AxoAxis, name) &&
              offsetof(AxoAxis, name) < offsetof(AxoAxis, handle),
              "axis fields in their fixed order");

// The axis an object of the registry is, or null (also for null).
AxoAxis* AxoAxisFromObject(void* object);

// ---- States ----

std::uint32_t AxoAxisGetState(const AxoAxis* axis);
// The same under the axis's lock.
std::uint32_t AxoAxisGetStateTS(AxoAxis* axis);
// A changed state posts 0x60000116 {old, new, 0, 0} under the axis name and
// restarts stateCycles; the same state does nothing. Null does nothing.
void AxoAxisSetState(AxoAxis* axis, std::uint32_t state);
void AxoAxisSetDisabled(AxoAxis* axis);
void AxoAxisSetStandStill(AxoAxis* axis);
void AxoAxisSetStopping(AxoAxis* axis);
void AxoAxisSetHoming(AxoAxis* axis);
void AxoAxisSetDiscreteMotion(AxoAxis* axis);
void AxoAxisSetContinuousMotion(AxoAxis* axis);
void AxoAxisSetSynchronizedMotion(AxoAxis* axis);
void AxoAxisSetDetached(AxoAxis* axis);
// Enters ErrorStop with code: posts 0x20000117 {code}, then the state change.
// An axis in ErrorStop keeps its first code and posts nothing.
void AxoAxisSetErrorStop(AxoAxis* axis, std::uint32_t code);

// ---- Predicates ----

// Stopping, DiscreteMotion, ContinuousMotion, SynchronizedMotion.
bool AxoIsMovingState(std::uint32_t state);
// |setVelocity| or |setAcceleration| above 1e-8 (the cycle's own test).
bool AxoIsAxisMoving(const AxoAxis* axis);
// The same test on publishedSetPoint: for blocks, under the axis's lock.
bool AxoIsPublishedSetPointMoving(const AxoAxis* axis);
// From the position history: 2 when it holds fewer than minimum or at most 10
// values; 1 when the mean of the newest 10 in drive increments is at least
// movementThreshold x held / 100 from the mean of the oldest 10; else 0.
std::uint32_t AxoIsAxisMovingActual(const AxoAxis* axis, std::uint32_t minimum);
// 261 when the state is Homing, Detached, ErrorStop or Disabled, else 0.
AXO_Result AxoIsMasterAxisValidState(AxoAxis* axis);
// 264 when the state is ErrorStop, Detached, Disabled, Stopping or Homing, else 0.
AXO_Result AxoIsSlaveAxisValidState(AxoAxis* axis);
// Any override factor of the axis's command buffer other than 1.0.
bool AxoIsAxisOverrided(const AxoAxis* axis);
std::uint8_t AxoAxisIsModulo(const AxoAxis* axis);

// ---- Positions ----

// 257 a null axis; 1280 a position outside [moduloStart, moduloEnd] of a
// modulo axis; else 0.
AXO_Result AxoAxisCheckBeltOutOfRange(const AxoAxis* axis, double position);
// Replaces *position by its image in [moduloStart, moduloEnd).
void AxoRecalculatePositionAccordingBelt(const AxoAxis* axis, double* position);
// Once per cycle: 1 when the axis has stood inside the window for
// windowCycles cycles (and the count restarts), else 0; 1 when the window is
// off; 0 for null.
std::uint32_t AxoAxisInPositionWindow(AxoAxis* axis);

// ---- Kinematics ----

struct AxoAxisLimits {
  double maxVelocity;
  double maxAcceleration;
  double maxJerk;
};

// Signed distance a jerk-limited stop from velocity v and acceleration a
// covers, its duration rounded up to whole cycles of T. A and J above 0.
double AxoAxisBrakingDistance(double T, double v, double a, double A, double J);
// The state one cycle T further along a jerk-limited stop from state.
AxoAxisKinematicState AxoAxisStoppingState(const AxoAxisLimits* limits, const AxoAxisKinematicState* state,
                                           double T);

// Redefines the axis position without moving it: absolute (relative 0) or by
// a distance. Results, in this order: 257 a null axis; 265 the axis is
// neither StandStill nor Disabled; 1207 the entity is no environment or the
// position is not finite; 266 the axis is a master of another; 1280 an
// absolute position outside the modulo range; 309 executionMode other than
// 0; else 0. Set, actual, previous and commanded positions and the offset
// shift by the same distance; shiftLimits moves the software limits with
// them, otherwise a result beyond an active limit posts 0x5FFFFFFF.
AXO_Result SetAxisPosition(AxoAxis* axis, QelRefRegistryEntity* entity, std::uint8_t relative,
                           std::uint32_t executionMode, std::uint8_t shiftLimits, double position);

// ---- Command-buffer callbacks ----

// The commanded state as the first coordinate, zeros for the others.
void AxoGetStateFromAxis(void* axis, AXO_StateOfMotion3d* state);
// The first coordinate becomes the set-point (not published: Commit does).
void AxoSetStateToAxis(void* axis, const AXO_StateOfMotion3d* state);
// Copies the set-point into publishedSetPoint; the caller holds the lock.
void AxoAxisPublishSetPoint(AxoAxis* axis);
// The last command finished: StandStill, except from ErrorStop, which only a
// reset leaves (the axis keeps braking and its error).
void AxoAxisOnLastActiveFinish(void* axis);
// The command that drove the axis went away with nothing behind it (its
// block released it or failed): a moving set-point puts the axis into
// ErrorStop 269 with the first cycle of its stopping ramp (Commit brakes on
// from there); a set-point at rest is made exactly 0 (velocity and
// acceleration) and a moving state becomes StandStill. Takes the axis's
// lock. Also used by a group for its members.
void AxoAxisOnActiveCommandLost(void* axis);

// ---- Maintain-velocity adapters (installed in maintainVelocity) ----

// The start: ContinuousMotion, and maintainVelocityCoasting cleared, so each
// command runs its movable before it coasts.
std::uint32_t AxoMaintainVelocitySetup(AxoFbBufferable* bufferable);
std::uint32_t AxoMaintainVelocityProcessor(AxoFbBufferable* bufferable, const AXO_StateOfMotion3d* in,
                                           AXO_StateOfMotion3d* out);
void AxoMaintainVelocityAbort(AxoFbBufferable* bufferable);
void AxoMaintainVelocitySetError(AxoFbBufferable* bufferable, AXO_Result code);

// ---- Parameters (mc_axis_params.cpp) ----

// Read and write by number, without the lock and without resolving a handle;
// the write's state check applies once the axis is attached.
AXO_Result InternalAxoReadParameterAxis(const AxoAxis* axis, std::uint32_t number, double* value);
AXO_Result InternalAxoWriteParameterAxis(AxoAxis* axis, std::uint32_t number, double value);

// ---- Helpers shared by the axis sources ----

// Holds the axis's lock for a scope (nothing for an axis without one).
class AxoAxisLockGuard {
 public:
  explicit AxoAxisLockGuard(const AxoAxis* axis) : handle_(axis->lock != nullptr ? *axis->lock : 0) {
    QelOsalCSEnter(handle_);
  }
  ~AxoAxisLockGuard() { QelOsalCSLeave(handle_); }
  AxoAxisLockGuard(const AxoAxisLockGuard&) = delete;
  AxoAxisLockGuard& operator=(const AxoAxisLockGuard&) = delete;

 private:
  QelOsalHandle handle_;
};

// Resolves a handle to an axis (null when it names none) and keeps the axis
// from being freed while the object lives: it holds the process-wide "Axis
// handles" section, under which AXO_AxisRefRelease detaches. Lock order: this
// section before the axis's lock; the environment's cycle lock is never taken
// inside it.
class AxoAxisAccess {
 public:
  class Section {
   public:
    Section();
    ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
  };

  AxoAxisAccess(QelRefRegistryEntity* registry, std::uint32_t handle);
  AxoAxis* axis() const { return axis_; }

 private:
  Section section_;
  AxoAxis* axis_;
};

// Name of the lock with the given number: "axo%03uG". Axis locks are numbered
// 1, 2, ... by an 8-bit counter that wraps to 0 after 255.
void AxoAxisLockName(std::uint8_t number, char (&name)[16]);
// A new lock named with the next number of that counter, which the axes and
// the command buffers share; AXO_E_NO_MEMORY leaves *lock untouched.
AXO_Result AxoCreateNumberedLock(QelOsalHandle** lock);
// Copies a name, cut to AXO_AXIS_NAME_MAX characters and terminated; the rest
// of out is zeroed (so records posted as messages carry no stray bytes).
void AxoCopyName(char (&out)[64], const char* name);
// Posts a text zero-padded to 128 bytes.
void AxoPostText(const char* source, std::uint32_t code, const char* text);
// A finite value above 0.
bool AxoIsPositiveFinite(double value);
