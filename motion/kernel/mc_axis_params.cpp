// The axis parameters by number: the internal read and write, and the
// exported functions that resolve a handle and take the axis lock around
// them (see mc_axis.h and axo_axis.h). Reads allocate nothing.
#include <cmath>
#include <cstring>

#include "kernel/mc_axis.h"
#include "message_ring/message_ring.h"

namespace {

// Carries axis settings and live values in and out as doubles, selected by a number, so flags,
// counts and limits share one call shape. An exported call first pins the axis through its handle,
// then locks it, and only then enters the internal switch, which takes no lock itself. The byte
// variants filter the number first and then go through the double versions. Write cases check
// before they store, so a refused write leaves the old setting in place. Some settings depend on
// others, so the order of writes matters: a lag limit before lag monitoring, a modulo range before
// modulo, ordered soft limits before their mode.
constexpr std::uint32_t kMsgRejected = 0x30000135u;
constexpr std::uint32_t kMsgLimits = 0x60000136u;

// True when the buffer's current level reaches the severity bits of the code. Rejected asks this
// first, so a filtered message costs no record.
bool Severity(std::uint32_t code) { return QelMessageBufferSeverity() >= (code & QEL_MESSAGE_SEVERITY_MASK); }

// Parameters whose rejected values are reported by name.
const char* RejectedName(std::uint32_t number) {
  switch (number) {
    case AXO_PARAM_PositionLagValue: return "AXO_PARAM_PositionLagValue";
    case AXO_PARAM_PositionLagTimeout: return "AXO_PARAM_PositionLagTimeout";
    case AXO_PARAM_PositionWindowValue: return "AXO_PARAM_PositionWindowValue";
    case AXO_PARAM_PositionWindowTime: return "AXO_PARAM_PositionWindowTime";
    case AXO_PARAM_POSITIONAL_LIMITS: return "AXO_PARAM_POSITIONAL_LIMITS";
    default: return "";
  }
}

// Gives one result for a refused value whether or not a message goes out; the severity level
// affects only the message, never the return code.
AXO_Result Rejected(const AxoAxis& a, std::uint32_t number) {
  if (Severity(kMsgRejected)) {
    // The zero fill also terminates the name, because strlen leaves the terminator out of the
    // copy. The longest name in RejectedName has 29 characters; a new one must stay below 72.
    char record[72] = {};
    const char* name = RejectedName(number);
    std::memcpy(record, name, std::strlen(name));
    QelMessageBufferPost(a.name, kMsgRejected, record, sizeof record, 0);
  }
  return AXO_E_INVALID_VALUE;
}

// {word zero-padded to 16 bytes, negative limit, positive limit}.
void PostLimits(const AxoAxis& a, const char* word, double negative, double positive) {
  // The layout is fixed: 16 bytes of text, then two 8-byte doubles at offsets 16 and 24, which
  // fill the 32 bytes exactly. The longest word passed in is "disabled" with 8 characters; one
  // over 16 would run into the limits.
  unsigned char record[32] = {};
  std::memcpy(record, word, std::strlen(word));
  std::memcpy(record + 16, &negative, sizeof negative);
  std::memcpy(record + 24, &positive, sizeof positive);
  QelMessageBufferPost(a.name, kMsgLimits, record, sizeof record, 0);
}

// Writes that need a still axis: free before the axis is attached.
bool Idle(const AxoAxis& a) {
  // A handle of 0 counts as idle whatever the state field holds, so configuration before
  // attachment passes every idle check.
  return a.handle == 0 || a.state == AXO_AXIS_STATE_STAND_STILL || a.state == AXO_AXIS_STATE_DISABLED;
}

// Counts truncate toward zero into 32 bits; a value without an integer part
// in range (NaN, infinite) gives 0.
std::uint32_t Count(double value) {
  const double t = std::trunc(value);
  // Written as a negated comparison so that NaN, which compares false, also lands here. The bound
  // lies just under 2^63, which keeps the cast to int64 defined.
  if (!(std::fabs(t) < 9.2e18)) return 0;
  // Going through int64 makes negative and large values wrap to the low 32 bits instead of being
  // undefined: 3.9 gives 3, -1.5 gives 4294967295 and 4294967296.0 gives 0.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(t));
}

// Keeps the low 8 bits of the count, so 257.0 gives 1 and 256.0 gives 0.
std::uint8_t Byte(double value) { return static_cast<std::uint8_t>(Count(value)); }

// Works on its own copy of the position, so a read never alters the axis field. With modulo off
// the result equals the raw position.
double Image(const AxoAxis& a, double position) {
  if (a.moduloEnabled != 0) AxoRecalculatePositionAccordingBelt(&a, &position);
  return position;
}

// The context record of a profile for parameters 39 to 44, or null with the
// code in *result.
AxoDriveProfileContext* ProfileContext(const AxoAxis& a, bool secondary, AXO_Result* result) {
  const AxoDriveBinding& b = a.driveBinding;
  const AxoDriveProfile* profile = secondary ? b.secondary : b.primary;
  auto* context = static_cast<AxoDriveProfileContext*>(secondary ? b.secondaryContext : b.primaryContext);
  if (profile == nullptr) {
    *result = AXO_E_PROFILE_NOT_BOUND;
    return nullptr;
  }
  // The cast above checks nothing, so the kind tag has to match before any field of the context is
  // used.
  if (context == nullptr || context->kind != AXO_DRIVE_CONTEXT_KIND) {
    *result = AXO_E_PROFILE_CONTEXT;
    return nullptr;
  }
  return context;
}

// Picks the side of the drive binding; a number outside these three selects the primary one, so
// call it only for the six profile parameters.
bool Secondary(std::uint32_t number) {
  return number == AXO_PARAM_SecondaryProfileFlag || number == AXO_PARAM_SecondaryProfileSelector ||
         number == AXO_PARAM_SecondaryProfileValue;
}

// A monitored value (lag limit, window size): above 0 while its monitoring is
// on, then only on a still axis.
AXO_Result WriteMonitoredValue(AxoAxis& a, std::uint32_t number, bool monitoring, double& field, double value) {
  if (monitoring) {
    // NaN fails this test too. The value is judged before the motion state, so a bad value on a
    // moving axis is reported as rejected, not as an axis that is not idle.
    if (!(value > 0.0)) return Rejected(a, number);
    if (!Idle(a)) return AXO_E_AXIS_NOT_IDLE;
  }
  // With monitoring off the value is stored unchecked, even on a moving axis.
  field = value;
  return AXO_OK;
}

// A monitored count (lag timeout, window cycles): not negative.
AXO_Result WriteMonitoredCount(AxoAxis& a, std::uint32_t number, bool monitoring, std::uint32_t& field, double value) {
  // Applies with monitoring on or off, and refuses NaN as well. An accepted 2.9 is stored as 2.
  if (!(value >= 0.0)) return Rejected(a, number);
  if (monitoring && !Idle(a)) return AXO_E_AXIS_NOT_IDLE;
  field = Count(value);
  return AXO_OK;
}

// A limit or scale that is divided by or compared with: finite and above 0.
AXO_Result WritePositive(const AxoAxis& a, double& field, double value) {
  // Here the motion state comes first, so a moving axis answers not idle even for a bad value. A
  // refusal posts no message, unlike the monitored values.
  if (!Idle(a)) return AXO_E_AXIS_NOT_IDLE;
  if (!AxoIsPositiveFinite(value)) return AXO_E_INVALID_VALUE;
  field = value;
  return AXO_OK;
}

// Gate for the byte-sized calls. 2, 3, 31 and 32 pass it although the internal functions refuse
// them, so the caller gets their specific not-supported codes instead of an invalid value.
bool IsBoolParameter(std::uint32_t number) {
  switch (number) {
    case 2: case 3: case AXO_PARAM_PositionLagMonitoring: case AXO_PARAM_PositionWindowMonitoring:
    case 31: case 32: case AXO_PARAM_Modulo: case AXO_PARAM_OwnLock:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Expects the caller to hold the axis lock. The result is collected in a local and stored only at
// the end, so every error return leaves *value untouched.
AXO_Result InternalAxoReadParameterAxis(const AxoAxis* axis, std::uint32_t number, double* value) {
  if (axis == nullptr || value == nullptr) return AXO_E_NULL_ARGUMENT;
  if (number <= 3) return AXO_E_NOT_SUPPORTED;
  if (number >= 25 && number <= 32) return AXO_E_PARAMETER_UNSUPPORTED;
  const AxoAxis& a = *axis;
  double v = 0.0;
  switch (number) {
    case AXO_PARAM_PositionLagMonitoring: v = a.lagMonitoring != 0 ? 1.0 : 0.0; break;
    case AXO_PARAM_PositionLagValue: v = a.lagLimit; break;
    case AXO_PARAM_PositionLagTimeout: v = a.lagTimeoutCycles; break;
    case AXO_PARAM_PositionWindowMonitoring: v = a.windowMonitoring != 0 ? 1.0 : 0.0; break;
    case AXO_PARAM_PositionWindowValue: v = a.windowSize; break;
    case AXO_PARAM_PositionWindowTime: v = a.windowCycles; break;
    case AXO_PARAM_StateCycles: v = a.stateCycles; break;
    case AXO_PARAM_CommandedPosition: v = Image(a, a.commandedPosition); break;
    case AXO_PARAM_CommandedVelocity: v = a.commandedVelocity; break;
    case AXO_PARAM_CommandedAcceleration: v = a.commandedAcceleration; break;
    case AXO_PARAM_ActualPosition: v = Image(a, a.actualPosition); break;
    case AXO_PARAM_ActualVelocity: v = a.actualVelocity; break;
    case AXO_PARAM_ActualAcceleration: v = a.actualAcceleration; break;
    case AXO_PARAM_MaxVelocity: v = a.maxVelocity; break;
    case AXO_PARAM_MaxAcceleration: v = a.maxAcceleration; break;
    case AXO_PARAM_MaxJerk: v = a.maxJerk; break;
    // Deviations are taken from the set values, not the commanded ones, and without the modulo
    // image: set 10.0 and actual 9.5 give 0.5.
    case AXO_PARAM_PositionDeviation: v = a.setPosition - a.actualPosition; break;
    case AXO_PARAM_VelocityDeviation: v = a.setVelocity - a.actualVelocity; break;
    // Reported as the stored number, not reduced to 0 or 1 like the switches above.
    case AXO_PARAM_POSITIONAL_LIMITS: v = a.softLimitsMode; break;
    case AXO_PARAM_SoftLimitNegative: v = a.softLimitNegative; break;
    case AXO_PARAM_SoftLimitPositive: v = a.softLimitPositive; break;
    case AXO_PARAM_ModuloEnd: v = a.moduloEnd; break;
    case AXO_PARAM_ModuloStart: v = a.moduloStart; break;
    case AXO_PARAM_Modulo: v = a.moduloEnabled != 0 ? 1.0 : 0.0; break;
    // Tells whether the axis has a lock object attached, not whether that lock is currently held.
    case AXO_PARAM_OwnLock: v = a.lock != nullptr ? 1.0 : 0.0; break;
    case AXO_PARAM_CommandedPositionRaw: v = a.commandedPosition; break;
    case AXO_PARAM_ActualPositionRaw: v = a.actualPosition; break;
    case AXO_PARAM_PrimaryProfileFlag: case AXO_PARAM_SecondaryProfileFlag:
    case AXO_PARAM_PrimaryProfileSelector: case AXO_PARAM_SecondaryProfileSelector:
    case AXO_PARAM_PrimaryProfileValue: case AXO_PARAM_SecondaryProfileValue: {
      AXO_Result result = AXO_OK;
      const AxoDriveProfileContext* c = ProfileContext(a, Secondary(number), &result);
      if (c == nullptr) return result;
      if (number == AXO_PARAM_PrimaryProfileFlag || number == AXO_PARAM_SecondaryProfileFlag) {
        v = c->flag;
      } else if (number == AXO_PARAM_PrimaryProfileSelector || number == AXO_PARAM_SecondaryProfileSelector) {
        v = c->selector;
      } else {
        v = c->value;
      }
      break;
    }
    case AXO_PARAM_DynamicsCheckOff: v = a.dynamicsCheckOff; break;
    case AXO_PARAM_PositionScale: v = a.positionScale; break;
    case AXO_PARAM_VelocityScale: v = a.velocityScale; break;
    case AXO_PARAM_SyncTolerance: v = a.syncTolerance; break;
    default: return AXO_E_INVALID_VALUE;
  }
  *value = v;
  return AXO_OK;
}

// Expects the caller to hold the axis lock, since several cases compare one field with another
// before storing.
AXO_Result InternalAxoWriteParameterAxis(AxoAxis* axis, std::uint32_t number, double value) {
  if (axis == nullptr) return AXO_E_NULL_ARGUMENT;
  if (number <= 3) return AXO_E_NOT_SUPPORTED;
  if (number >= 25 && number <= 32) return AXO_E_PARAMETER_UNSUPPORTED;
  AxoAxis& a = *axis;
  // Any non-zero value switches on, so 0.5 does too, and so does NaN because it compares unequal
  // to 0.
  const bool on = value != 0.0;
  switch (number) {
    case AXO_PARAM_PositionLagMonitoring:
      // The limit must be written first; this test also catches a negative or NaN limit that was
      // stored while monitoring was off. Switching off skips it but still needs an idle axis.
      if (on && !(a.lagLimit > 0.0)) return AXO_E_LAG_LIMIT_MISSING;
      if (!Idle(a)) return AXO_E_AXIS_NOT_IDLE;
      a.lagMonitoring = on ? 1 : 0;
      return AXO_OK;
    case AXO_PARAM_PositionLagValue:
      return WriteMonitoredValue(a, number, a.lagMonitoring != 0, a.lagLimit, value);
    case AXO_PARAM_PositionLagTimeout:
      return WriteMonitoredCount(a, number, a.lagMonitoring != 0, a.lagTimeoutCycles, value);
    case AXO_PARAM_PositionWindowMonitoring:
      // Switching on with a size of 0 is refused, so the window size has to be written beforehand.
      if (on && a.windowSize == 0.0) return AXO_E_WINDOW_SIZE_MISSING;
      if (!Idle(a)) return AXO_E_AXIS_NOT_IDLE;
      a.windowMonitoring = on ? 1 : 0;
      return AXO_OK;
    case AXO_PARAM_PositionWindowValue:
      return WriteMonitoredValue(a, number, a.windowMonitoring != 0, a.windowSize, value);
    case AXO_PARAM_PositionWindowTime:
      return WriteMonitoredCount(a, number, a.windowMonitoring != 0, a.windowCycles, value);
    // Live or derived values and the lock indicator; refused whatever the value or the axis state.
    case AXO_PARAM_StateCycles: case AXO_PARAM_CommandedPosition: case AXO_PARAM_CommandedVelocity:
    case AXO_PARAM_CommandedAcceleration: case AXO_PARAM_ActualPosition: case AXO_PARAM_ActualVelocity:
    case AXO_PARAM_ActualAcceleration: case AXO_PARAM_PositionDeviation: case AXO_PARAM_VelocityDeviation:
    case AXO_PARAM_OwnLock: case AXO_PARAM_CommandedPositionRaw: case AXO_PARAM_ActualPositionRaw:
      return AXO_E_PARAMETER_READ_ONLY;
    case AXO_PARAM_MaxVelocity: return WritePositive(a, a.maxVelocity, value);
    case AXO_PARAM_MaxAcceleration: return WritePositive(a, a.maxAcceleration, value);
    case AXO_PARAM_MaxJerk: return WritePositive(a, a.maxJerk, value);
    case AXO_PARAM_POSITIONAL_LIMITS:
      // Switching the limits off has no precondition and works during motion. The stored limits
      // are kept and go out with the message.
      if (value == 0.0) {
        a.softLimitsMode = 0;
        PostLimits(a, "disabled", a.softLimitNegative, a.softLimitPositive);
        return AXO_OK;
      }
      // The modes are 0 and 2 only; 1 is rejected and reported by name.
      if (value != 2.0) return Rejected(a, number);
      // Catches limits written in the wrong order while the mode was 0. Equal limits and NaN are
      // refused too.
      if (!(a.softLimitNegative < a.softLimitPositive)) return AXO_E_SOFT_LIMITS_ORDER;
      a.softLimitsMode = 2;
      PostLimits(a, "enabled", a.softLimitNegative, a.softLimitPositive);
      return AXO_OK;
    case AXO_PARAM_SoftLimitNegative:
      // While the limits are active they must stay ordered after each single write. To move from
      // -10..10 to 20..30, write the positive limit 30 first; writing 20 first fails because 20 is
      // not below 10. With mode 0 the order is free.
      if (a.softLimitsMode != 0 && !(value < a.softLimitPositive)) return AXO_E_SOFT_LIMITS_ORDER;
      a.softLimitNegative = value;
      if (a.softLimitsMode == 2) PostLimits(a, "updated", value, a.softLimitPositive);
      return AXO_OK;
    case AXO_PARAM_SoftLimitPositive:
      // Mirror of the negative limit: moving from -10..10 down to -30..-20 needs the negative
      // limit written first.
      if (a.softLimitsMode != 0 && !(value > a.softLimitNegative)) return AXO_E_SOFT_LIMITS_ORDER;
      a.softLimitPositive = value;
      if (a.softLimitsMode == 2) PostLimits(a, "updated", a.softLimitNegative, value);
      return AXO_OK;
    case AXO_PARAM_ModuloEnd:
      // The range must stay non-empty: the image divides by its length.
      if (a.moduloEnabled != 0) {
        if (!Idle(a)) return AXO_E_AXIS_NOT_IDLE;
        // The end must lie above both the start and the negative soft limit, whatever the soft
        // limit mode is. With start 0 and negative limit -100, an end of 360 passes and an end of
        // 0 is refused.
        if (!(value > a.softLimitNegative) || !(a.moduloStart < value)) return AXO_E_MODULO_RANGE;
      }
      a.moduloEnd = value;
      return AXO_OK;
    case AXO_PARAM_ModuloStart:
      if (a.moduloEnabled != 0) {
        if (!Idle(a)) return AXO_E_AXIS_NOT_IDLE;
        // The start is held below the positive soft limit as well as the end: with end 360 and
        // positive limit 250, a start of 300 is refused.
        if (!(value < a.softLimitPositive) || !(value < a.moduloEnd)) return AXO_E_MODULO_RANGE;
      }
      a.moduloStart = value;
      return AXO_OK;
    case AXO_PARAM_Modulo:
      if (!Idle(a)) return AXO_E_AXIS_NOT_IDLE;
      // Start and end can be written freely while modulo is off, so their order is checked at this
      // point.
      if (on && !(a.moduloStart < a.moduloEnd)) return AXO_E_MODULO_RANGE;
      a.moduloEnabled = on ? 1 : 0;
      return AXO_OK;
    case AXO_PARAM_PrimaryProfileFlag: case AXO_PARAM_SecondaryProfileFlag:
    case AXO_PARAM_PrimaryProfileSelector: case AXO_PARAM_SecondaryProfileSelector:
    case AXO_PARAM_PrimaryProfileValue: case AXO_PARAM_SecondaryProfileValue: {
      AXO_Result result = AXO_OK;
      // Points into the context held by the drive binding, so the stores below change that record
      // and not the axis itself. None of them needs an idle axis.
      AxoDriveProfileContext* c = ProfileContext(a, Secondary(number), &result);
      if (c == nullptr) return result;
      if (number == AXO_PARAM_PrimaryProfileFlag || number == AXO_PARAM_SecondaryProfileFlag) {
        c->flag = Byte(value);
      } else if (number == AXO_PARAM_PrimaryProfileSelector || number == AXO_PARAM_SecondaryProfileSelector) {
        // Tested before truncation, so 2.9 becomes 2, while 3.0 and -0.5 are refused and Count
        // cannot wrap.
        if (!(value >= 0.0 && value < 3.0)) return AXO_E_INVALID_VALUE;
        c->selector = Count(value);
      } else {
        if (!(value > 0.0)) return AXO_E_INVALID_VALUE;
        c->value = value;
      }
      return AXO_OK;
    }
    case AXO_PARAM_DynamicsCheckOff:
      // Truncated rather than tested for non-zero: 0.5 stores 0 here, although it would switch
      // modulo on.
      a.dynamicsCheckOff = Byte(value);
      return AXO_OK;
    case AXO_PARAM_PositionScale: return WritePositive(a, a.positionScale, value);
    case AXO_PARAM_VelocityScale: return WritePositive(a, a.velocityScale, value);
    case AXO_PARAM_SyncTolerance:
      if (!(value >= 0.0 && std::isfinite(value))) return AXO_E_INVALID_VALUE;
      // A tolerance of 0 is replaced, so reading the parameter back after writing 0 returns
      // 0.0001.
      a.syncTolerance = value == 0.0 ? 0.0001 : value;
      return AXO_OK;
    default:
      return AXO_E_INVALID_VALUE;
  }
}

extern "C" {

AXO_Result AXO_ReadParameterAxisRef(QelRefRegistryEntity* entity, uint32_t handle, AXO_ParameterId number,
                                    double* value) {
  if (entity == nullptr || value == nullptr) return AXO_E_NULL_ARGUMENT;
  // Declared before the lock guard so that it is destroyed after it: the lock is released while
  // the axis is still held by the access object.
  AxoAxisAccess access(entity, handle);
  AxoAxis* const axis = access.axis();
  if (axis == nullptr) return AXO_E_NO_AXIS;
  AxoAxisLockGuard lock(axis);
  return InternalAxoReadParameterAxis(axis, number, value);
}

AXO_Result AXO_WriteParameterAxisRef(QelRefRegistryEntity* entity, uint32_t handle, AXO_ParameterId number,
                                     double value) {
  if (entity == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoAxisAccess access(entity, handle);
  AxoAxis* const axis = access.axis();
  if (axis == nullptr) return AXO_E_NO_AXIS;
  // Taken only after the null check, and held until the internal write has returned, so its checks
  // and its store happen under one lock.
  AxoAxisLockGuard lock(axis);
  return InternalAxoWriteParameterAxis(axis, number, value);
}

AXO_Result AXO_ReadBoolParameterAxisRef(QelRefRegistryEntity* entity, uint32_t handle, AXO_ParameterId number,
                                        uint8_t* value) {
  // The number is checked before the pointer, so a parameter that is not boolean gives an invalid
  // value even when value is null.
  if (!IsBoolParameter(number)) return AXO_E_INVALID_VALUE;
  if (value == nullptr) return AXO_E_NULL_ARGUMENT;
  double v = 0.0;
  // A null entity is caught inside this call. On failure the caller's byte is set to 0, whereas
  // the double version leaves its output alone.
  const AXO_Result result = AXO_ReadParameterAxisRef(entity, handle, number, &v);
  *value = result == AXO_OK ? Byte(v) : 0;
  return result;
}

AXO_Result AXO_WriteBoolParameterAxisRef(QelRefRegistryEntity* entity, uint32_t handle, AXO_ParameterId number,
                                         uint32_t value) {
  if (!IsBoolParameter(number)) return AXO_E_INVALID_VALUE;
  // A uint32 converts to double exactly, and the switches compare with 0, so 256 turns one on just
  // as 1 does.
  return AXO_WriteParameterAxisRef(entity, handle, number, static_cast<double>(value));
}

}  // extern "C"
