// The axis's Begin and Commit: drive read, monitoring, set-point checks,
// stopping ramp and output conversion (see mc_axis_cycle.h).
#include "kernel/mc_axis_cycle.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "message_ring/message_ring.h"

namespace {

constexpr std::uint32_t kMsgLimit = 0x20000135u;
constexpr std::uint32_t kMsgPowerLost = 0x40000159u;
constexpr std::uint32_t kMsgLag = 0x30000149u;

// A 32-bit position counter repeats every 2^32 increments.
constexpr double kCounterPeriod = 4294967296.0;
constexpr double kCounterHalf = 2147483648.0;
// Halved, the counts read before and after a wrap lie about half a period
// apart; more than a quarter period is taken as a wrap, as no real move
// between two reads comes near it.
constexpr std::int64_t kWrapJump = 1073741823;
constexpr double kDirectionDeadBand = 0.0001;
constexpr double kMargin = 1.01;
constexpr double kTiny = 1e-8;
// The velocity feed-forward is in revolutions per minute of a motor that
// moves feedConstant x 1e-7 user units per revolution.
constexpr double kFeedUnit = 1e-7;
constexpr double kMilli = 0.001;
constexpr double kSecondsPerMinute = 60;
// The torque feed-forward scales by 0.001 as a single-precision float, the
// factor its drive units are defined with; the velocity one by exactly 0.001.
constexpr double kTorqueMilli = 0.0010000000474974513;

bool Severity(std::uint32_t code) { return QelMessageBufferSeverity() >= (code & QEL_MESSAGE_SEVERITY_MASK); }

void Request(AxoDriveItem& item, std::uint8_t on) { item.request = item.request2 = on; }

bool Valid(const AxoDriveItem& item) { return item.status == AXO_DRIVE_ITEM_VALID; }

std::int32_t Saturate(double value) {
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  if (std::isnan(value)) return 0;
  if (value >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (value <= kMin) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::int32_t RawPosition(const AxoAxis& a) {
  double r = std::fmod((a.setPosition - a.positionOffset) * a.positionScale + kCounterHalf, kCounterPeriod);
  if (r < 0.0) r += kCounterPeriod;
  // A tiny negative remainder rounds up to the full period.
  if (r >= kCounterPeriod) r = 0.0;
  return static_cast<std::int32_t>(r - kCounterHalf);
}

// A set-point that converts into drive units: finite, and so are its
// increments. Anything else is never written.
bool Writable(const AxoAxis& a) {
  return std::isfinite(a.setPosition) && std::isfinite(a.setVelocity) && std::isfinite(a.setAcceleration) &&
         std::isfinite((a.setPosition - a.positionOffset) * a.positionScale);
}

// After a set-point that could not be written: the last one that was, or the
// actual position at rest, so the stopping ramp starts from a finite state.
void FallBackToWritten(AxoAxis& a) {
  a.setPosition = a.commandedPosition;
  a.setVelocity = a.commandedVelocity;
  a.setAcceleration = a.commandedAcceleration;
  if (Writable(a)) return;
  a.setPosition = a.actualPosition;
  a.setVelocity = a.setAcceleration = 0.0;
}

void Violation(AxoAxis* a, AXO_Result code) {
  if (Severity(kMsgLimit)) {
    const double report[9] = {a->setPosition,     a->setVelocity,     a->setAcceleration,
                              a->commandedPosition, a->commandedVelocity, a->commandedAcceleration,
                              a->maxVelocity,     a->maxAcceleration, a->maxJerk};
    QelMessageBufferPost(a->name, kMsgLimit, report, sizeof report, 0);
  }
  AxoAxisSetErrorStop(a, code);
}

// Each comparison is strict and written so that NaN fails it.
bool DynamicsHold(const AxoAxis& a) {
  const double T = a.cycleTimeS;
  const double step = a.setPosition - a.commandedPosition;
  return std::fabs(a.setVelocity) < kMargin * a.maxVelocity &&
         std::fabs(a.setVelocity - step / T) < T * a.maxAcceleration &&
         std::fabs(step) < kMargin * T * a.maxVelocity &&
         std::fabs(a.setAcceleration) < kMargin * a.maxAcceleration &&
         std::fabs(a.setAcceleration - (a.setVelocity - a.commandedVelocity) / T) < T * a.maxJerk &&
         std::fabs(a.setAcceleration - a.commandedAcceleration) < kMargin * T * a.maxJerk;
}

// Where the axis would come to rest lies strictly inside the limits, or the
// axis is outside already and heads back.
bool WithinSoftLimits(const AxoAxis& a) {
  const double stop = a.setPosition + AxoAxisBrakingDistance(a.cycleTimeS, a.setVelocity, a.setAcceleration,
                                                             a.maxAcceleration, a.maxJerk);
  if (a.softLimitNegative < stop && stop < a.softLimitPositive) return true;
  return (a.setPosition < a.softLimitNegative && a.setVelocity > 0.0) ||
         (a.setPosition > a.softLimitPositive && a.setVelocity < 0.0);
}

// In a moving state (now or at the start of the cycle) the first failing
// check, with its message, puts the axis into ErrorStop.
void CheckSetPoint(AxoAxis* a) {
  if (!AxoIsMovingState(a->state) && !AxoIsMovingState(a->previousState)) return;
  if (AxoDirectionIsEnabled(a) == 0) {
    Violation(a, AXO_E_DIRECTION_DISABLED);
  } else if (a->dynamicsCheckOff == 0 && !DynamicsHold(*a)) {
    Violation(a, AXO_E_DYNAMICS_LIMIT);
  } else if (a->softLimitsMode == 2 && !WithinSoftLimits(*a)) {
    Violation(a, AXO_E_POSITION_LIMIT);
  }
}

// One cycle of a jerk-limited stop from where the drive was sent last.
void Brake(AxoAxis& a) {
  const AxoAxisLimits limits{a.maxVelocity, a.maxAcceleration, a.maxJerk};
  const AxoAxisKinematicState from{a.commandedPosition, a.commandedVelocity, a.commandedAcceleration};
  const AxoAxisKinematicState next = AxoAxisStoppingState(&limits, &from, a.cycleTimeS);
  a.setPosition = next.position;
  a.setVelocity = next.velocity;
  a.setAcceleration = next.acceleration;
}

// Counts a run of failed exchanges; see the header.
void Watch(AxoAxis* a, std::uint8_t& failures, AXO_Result result) {
  if (result == AXO_OK) {
    failures = 0;
    return;
  }
  if (failures == 0) QelMessageBufferPost(a->name, AXO_MSG_DRIVE_EXCHANGE_FAILED, &result, sizeof result, 0);
  if (failures < AXO_DRIVE_FAILURE_LIMIT) ++failures;
  if (failures >= AXO_DRIVE_FAILURE_LIMIT) AxoAxisSetErrorStop(a, result);
}

void TorqueController(AxoAxis& a) {
  const double e = a.setVelocity - a.actualVelocity;
  const double u = a.torqueCommand + a.torqueKp * (e - a.velocityError) + a.torqueKi * e +
                   a.torqueKd * (e - 2.0 * a.velocityError + a.velocityErrorPrevious);
  a.torqueCommandPrevious = a.torqueCommand;
  a.velocityErrorPrevious = a.velocityError;
  a.velocityError = e;
  a.torqueCommand = u;
  a.driveOutput.targetTorqueRaw.value = Saturate(u);
  Request(a.driveOutput.targetTorqueRaw, 1);
}

void VelocityFeedForward(AxoAxis& a) {
  AxoDriveItem& item = a.driveOutput.velocityFeedForwardRaw;
  if (a.velocityFeedForward == 0) {
    Request(item, 0);
    return;
  }
  const double feed = a.feedConstant * kFeedUnit;
  item.value = std::fabs(feed) <= kTiny ? 0 : Saturate(a.setVelocity * kMilli * kSecondsPerMinute / feed);
  Request(item, 1);
}

void TorqueFeedForward(AxoAxis& a) {
  AxoDriveItem& item = a.driveOutput.torqueFeedForwardRaw;
  if (a.torqueFeedForward == 0) {
    Request(item, 0);
    return;
  }
  const double feed = a.feedConstant * kFeedUnit;
  const double inertia =
      std::fabs(feed) <= kTiny ? 0.0
                               : a.setAcceleration * kTorqueMilli * (2.0 * std::numbers::pi) * a.loadInertia / feed;
  const bool divisible = std::fabs(a.torqueDivisor1) > kTiny && std::fabs(a.torqueDivisor2) > kTiny;
  const double factor = divisible ? a.torqueFactor / (a.torqueDivisor1 * a.torqueDivisor2) : 0.0;
  item.value = Saturate(inertia * factor);
  Request(item, 1);
}

}  // namespace

std::uint8_t AxoDirectionIsEnabled(const AxoAxis* axis) {
  if (axis == nullptr) return 0;
  if (axis->defaultApplicationMode == AXO_APPLICATION_MODE_TORQUE) return 1;
  if (axis->setVelocity > kDirectionDeadBand) return axis->enablePositive != 0 ? 1 : 0;
  if (axis->setVelocity < -kDirectionDeadBand) return axis->enableNegative != 0 ? 1 : 0;
  return 1;
}

AXO_Result InternalAxoSyncObjectReadPi(AxoAxis* axis) {
  AxoDriveInputRecord& in = axis->driveInput;
  axis->previousActualTorque = axis->actualTorque;
  for (std::uint32_t item : {0u, 2u, 3u, 4u, 5u, 6u, 9u, 10u, 11u, 12u}) Request(AxoDriveInputItem(in, item), 1);
  Request(axis->driveOutput.targetPower, 1);
  axis->previousActualPosition = axis->actualPosition;
  axis->previousActualVelocity = axis->actualVelocity;
  axis->previousActualAcceleration = axis->actualAcceleration;
  const std::int32_t oldRaw = in.actualPositionRaw.value;

  if (AxoGetGenericProfileBusal(&axis->driveBinding, &in) != 0) return AXO_E_DRIVE_READ;

  const double T = axis->cycleTimeS;
  if (Valid(in.actualPositionRaw)) {
    const std::int32_t raw = in.actualPositionRaw.value;
    if (std::llabs(std::int64_t{oldRaw / 2} - std::int64_t{raw / 2}) > kWrapJump) {
      axis->wrapOffset += (oldRaw > raw ? kCounterPeriod : -kCounterPeriod) / axis->positionScale;
    }
    axis->actualPosition = static_cast<double>(raw) / axis->positionScale + axis->positionOffset + axis->wrapOffset;
    axis->actualVelocity = Valid(in.actualVelocityRaw)
                               ? static_cast<double>(in.actualVelocityRaw.value) / axis->velocityScale
                               : (axis->actualPosition - axis->previousActualPosition) / T;
  } else if (Valid(in.actualVelocityRaw)) {
    axis->actualVelocity = static_cast<double>(in.actualVelocityRaw.value) / axis->velocityScale;
    axis->actualPosition = axis->previousActualPosition + axis->actualVelocity * T;
  } else {
    AxoAxisSetErrorStop(axis, AXO_E_NO_ACTUAL_VALUES);
  }
  axis->actualAcceleration = (axis->actualVelocity - axis->previousActualVelocity) / T;

  if (Valid(in.actualPower) && in.actualPower.value == 0) {
    axis->actualVelocity = axis->actualAcceleration = 0.0;
    axis->setPosition = axis->actualPosition;
    axis->setVelocity = axis->setAcceleration = 0.0;
  }
  return AXO_OK;
}

void InternalAxoSyncObjectUpdateProfileBegin(AxoAxis* axis, bool wasMoving) {
  const AxoDriveInputRecord& in = axis->driveInput;
  axis->previousState = axis->state;
  if (Valid(in.faultState) && in.faultState.value != 0) AxoAxisSetErrorStop(axis, AXO_E_DRIVE_FAULT);
  if (Valid(in.errorState) && in.errorState.value != 0) AxoAxisSetErrorStop(axis, AXO_E_DRIVE_ERROR);

  if (in.actualPower.value == 0 || in.powerInhibit.value != 0) {
    if (axis->state != AXO_AXIS_STATE_ERROR_STOP) {
      if (AxoIsMovingState(axis->state) && wasMoving && Severity(kMsgPowerLost)) {
        AxoPostText(axis->name, kMsgPowerLost, "Disabling power while moving detected!");
      }
      AxoAxisSetDisabled(axis);
    }
  } else if (axis->state == AXO_AXIS_STATE_DISABLED) {
    AxoAxisSetStandStill(axis);
  }

  if (axis->lagMonitoring != 0 && AxoIsMovingState(axis->state)) {
    if (std::fabs(axis->commandedPosition - axis->actualPosition) <= axis->lagLimit) {
      axis->lagCounter = 0;
    } else {
      if (axis->lagCounter < std::numeric_limits<std::uint32_t>::max()) ++axis->lagCounter;
      if (axis->lagCounter >= axis->lagTimeoutCycles) {
        const std::uint32_t code = AXO_E_POSITION_LAG;
        QelMessageBufferPost(axis->name, kMsgLag, &code, sizeof code, 0);
        AxoAxisSetErrorStop(axis, code);
      }
    }
  }

  axis->commandedPosition = axis->setPosition;
  axis->commandedVelocity = axis->setVelocity;
  axis->commandedAcceleration = axis->setAcceleration;
}

void ApplyTargetStateToGenericProfile(AxoAxis* axis) {
  AxoAxis& a = *axis;
  AxoDriveOutputRecord& out = a.driveOutput;
  Request(out.targetPositionRaw, 0);
  Request(out.targetVelocityRaw, 0);
  Request(out.targetTorqueRaw, 0);
  switch (a.defaultApplicationMode) {
    case AXO_APPLICATION_MODE_POSITION:
      out.targetPositionRaw.value = RawPosition(a);
      Request(out.targetPositionRaw, 1);
      [[fallthrough]];
    case AXO_APPLICATION_MODE_VELOCITY:
      out.targetVelocityRaw.value = Saturate(a.setVelocity * a.velocityScale);
      Request(out.targetVelocityRaw, 1);
      VelocityFeedForward(a);
      break;
    case AXO_APPLICATION_MODE_TORQUE:
      TorqueController(a);
      Request(out.velocityFeedForwardRaw, 0);
      break;
    default:
      return;
  }
  TorqueFeedForward(a);
}

// Here rather than beside the other buffer callbacks: it starts the same
// stopping ramp as Commit's ErrorStop, so the set-point check of this
// cycle's Commit sees a step within the limits, not the frozen set-point.
void AxoAxisOnActiveCommandLost(void* owner) {
  auto* axis = static_cast<AxoAxis*>(owner);
  if (axis == nullptr) return;
  AxoAxisLockGuard lock(axis);
  if (AxoIsAxisMoving(axis)) {
    AxoAxisSetErrorStop(axis, AXO_E_COMMAND_NOT_ACTIVE);
    if (axis->driveInput.actualPower.value != 0) Brake(*axis);
  } else {
    // A trace left by the last sample would be held for ever.
    axis->setVelocity = axis->setAcceleration = 0.0;
    if (AxoIsMovingState(axis->state)) AxoAxisSetStandStill(axis);
  }
}

AXO_Result AxoAxisBegin(AxoAxis* axis) {
  if (axis == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoAxisLockGuard lock(axis);
  // Before the read, which puts the set-point of an unpowered axis at rest.
  const bool wasMoving = AxoIsAxisMoving(axis);
  const AXO_Result result = InternalAxoSyncObjectReadPi(axis);
  if (axis->state != AXO_AXIS_STATE_DETACHED) {
    Watch(axis, axis->readFailures, result);
    InternalAxoSyncObjectUpdateProfileBegin(axis, wasMoving);
  }
  __atomic_store_n(&axis->cycleStarted, std::uint8_t{1}, __ATOMIC_RELEASE);  // read by blocks on their threads
  if (axis->positionHistory != nullptr) axis->positionHistory->Add(axis->actualPosition);
  return result;
}

AXO_Result AxoAxisCommit(AxoAxis* axis) {
  if (axis == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoAxisLockGuard lock(axis);
  AXO_Result result = AXO_OK;
  if (axis->state != AXO_AXIS_STATE_DETACHED) {
    // A set-point without a value in drive units is never converted, in any
    // state: the target items keep their last values, the rest of the record
    // still goes out, and the stop starts from there in the next cycle.
    bool writable = Writable(*axis);
    if (!writable) {
      Violation(axis, AXO_E_DYNAMICS_LIMIT);
    } else {
      CheckSetPoint(axis);
      if (axis->state == AXO_AXIS_STATE_ERROR_STOP && axis->driveInput.actualPower.value != 0) {
        Brake(*axis);
        writable = Writable(*axis);
      }
    }
    if (writable) {
      ApplyTargetStateToGenericProfile(axis);
    } else {
      FallBackToWritten(*axis);
    }
    if (AxoSetGenericProfileBusal(&axis->driveBinding, &axis->driveOutput) != 0) result = AXO_E_DRIVE_WRITE;
    Watch(axis, axis->writeFailures, result);
  }
  AxoAxisPublishSetPoint(axis);
  ++axis->stateCycles;
  return result;
}
