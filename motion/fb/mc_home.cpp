// The Home block: a command without a trajectory that walks the drive
// through its homing procedure, one table of steps over the axis's drive
// items, and then holds the axis at its new actual position.
#include "motion_engine/axo_fb_home.h"

#include "fb/mc_fb_motion.h"

namespace Qel::Axo {

// Homes an axis by exchanging requests and answers with its drive, one cycle at a time. A rising
// edge attaches a command without a trajectory; when the engine activates it, the axis enters
// Homing and the step machine restarts, and each processing call then moves the steps as far as
// the drive's answers allow. The host's Run does not touch the drive: it only turns the command
// state left by the engine into outputs. The steps and the drive items are worked on under the
// axis's lock.
template <>
const AXO_FbHome fb_default<AXO_FbHome> = {0, 0, 0, {}, AXO_BUFFER_MODE_ABORTING, 0, 0, 0, 0, 0, {}, AXO_OK,
                                           FbMotionRun<AXO_FbHome>};

namespace {

// Values of the drive items the block writes and compares.
constexpr std::int32_t kHomingMode = 4;
constexpr std::int32_t kHomingStart = 2;
constexpr std::int32_t kHomingEnd = 1;
// Equal to kHomingEnd but used on another item: this one is compared with the status read from the
// drive, the other is written as a command.
constexpr std::int32_t kHomingAttained = 1;
// Repetitions of the method write after a mismatch.
constexpr std::int32_t kMethodRetries = 3;
// Cycles at the new actual position after the first.
constexpr std::int32_t kHoldCycles = 3;

// The steps of the procedure in order. kDone and kFailed are the two ends: Advance does nothing in
// them, and CmdProcessHandler turns them into its result.
enum HomingStep : std::uint32_t {
  kStart = 0,
  kWriteMethod = 1,
  kMethodWritten = 2,
  kReadMethod = 3,
  kMethodRead = 4,
  kCompareMethod = 5,
  kWriteMode = 6,
  kModeWritten = 7,
  kReadMode = 8,
  kModeRead = 9,
  kCompareMode = 10,
  kStartHoming = 11,
  kHomingStarted = 12,
  kReadStatus = 13,
  kStatusRead = 14,
  kEndHoming = 15,
  kHomingEnded = 16,
  kHold = 17,
  kRestoreMode = 18,
  kModeRestored = 19,
  kReadRestoredMode = 20,
  kRestoredModeRead = 21,
  kDone = 22,
  kFailed = 23,
};

void Request(AxoDriveItem& item) { item.request = 1; }
void Request(AxoDriveItem& item, std::int32_t value) {
  item.value = value;
  item.request = 1;
}
// Withdraws only the request. The value stays in the item, and the comparing steps rely on that
// when they check what was read against what was written.
void Clear(AxoDriveItem& item) { item.request = 0; }

}  // namespace

class FbHomePrivate final : public MotionFB<AXO_FbHome> {
 public:
  explicit FbHomePrivate(QelRefRegistryEntity* entity) : MotionFB(fb_default<AXO_FbHome>, entity) {}

  void OnExecute() override {
    const AXO_FbHome& r = record;
    TakeAxis(r.Axis);
    if (axis == nullptr) return Fail(AXO_E_NO_AXIS);
    // A number beyond the known modes is a bad input, while a known mode other than Aborting is
    // refused as unsupported, so Buffered gives AXO_E_NOT_SUPPORTED.
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return Fail(AXO_E_BUFFER_MODE);
    if (r.BufferMode != AXO_BUFFER_MODE_ABORTING) return Fail(AXO_E_NOT_SUPPORTED);
    const std::uint32_t state = AxoAxisGetStateTS(axis);
    if (state != AXO_AXIS_STATE_HOMING && state != AXO_AXIS_STATE_STAND_STILL) return Fail(AXO_E_AXIS_NOT_IDLE);
    // Only the low byte counts and it is signed, so an input byte of 255 becomes method -1. It is
    // set before the command is attached because the engine may start processing right after that.
    homingMethod_ = static_cast<std::int8_t>(r.HomingMethod);
    const AxoCommandCfgPart1 cfg{};  // no trajectory: the block holds the set-point itself
    const AXO_Result attached =
        AxoAxisAttachCommand(axis, &bufferable, AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_HOMING, &cfg);
    if (attached != AXO_OK) Fail(attached);
  }

  // No updates: a second edge while busy changes nothing.
  void ExecuteHandler() override {
    AXO_FbHome& r = record;
    // Read once, so that the chosen branch and the Active output come from the same state even if
    // the engine changes it meanwhile.
    const std::uint32_t state = CommandState();
    switch (state) {
      case AXO_FB_CMD_QUEUED:
      case AXO_FB_CMD_ACTIVE:
        Qel::FbRecord::ClearOutputs(r);
        r.Busy = 1;
        r.Active = state == AXO_FB_CMD_ACTIVE ? 1 : 0;
        return;
      case AXO_FB_CMD_DONE:
        Qel::FbRecord::ClearOutputs(r);
        r.Done = 1;
        mainState = kFbDone;
        return;
      case AXO_FB_CMD_ABORTED:
        Qel::FbRecord::ClearOutputs(r);
        r.CommandAborted = 1;
        mainState = kFbDone;
        homingStep_ = kFailed;
        return;
      case AXO_FB_CMD_ERROR:
        return Fail(commandError.load(std::memory_order_relaxed));
      // Homing has no wait for a position window, so this state cannot belong to a valid course of
      // the command and ends the block with an error.
      case AXO_FB_CMD_IN_POSITION_WAIT:
        return Fail(AXO_E_UNKNOWN_COMMAND_STATE);
      default:
        return;
    }
  }

  AXO_Result CmdActiveHandler() override {
    AxoAxisLockGuard lock(axis);
    const std::uint32_t state = AxoAxisGetState(axis);
    // Checked again although OnExecute did so, because the axis may have changed its state between
    // the edge and the activation.
    if (state != AXO_AXIS_STATE_STAND_STILL && state != AXO_AXIS_STATE_HOMING) return AXO_E_AXIS_NOT_IDLE;
    AxoAxisSetHoming(axis);
    // Without this reset a block used a second time would start at the end its last homing
    // reached.
    homingStep_ = kStart;
    return AXO_OK;
  }

  // The whole step under the axis's lock: the cycle exchanges the same items
  // with the drive.
  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    AxoAxisLockGuard lock(axis);
    if (AxoAxisGetState(axis) != AXO_AXIS_STATE_HOMING) {
      CmdErrorHandler(AXO_E_AXIS_NOT_IDLE);
      return AXO_FB_ERROR;
    }
    // Has to come before Advance, whose last step sets the command state to DONE; the other order
    // would overwrite that with ACTIVE.
    SetCommandState(AXO_FB_CMD_ACTIVE);
    *out = *in;  // the set-point stays while the drive homes
    Advance(out);
    if (homingStep_ == kDone) return AXO_FB_FINISHED;
    if (homingStep_ == kFailed) return AXO_FB_ERROR;
    return AXO_FB_RUNNING;
  }

 private:
  // Runs the steps until one waits (or the homing ends).
  void Advance(AXO_StateOfMotion3d* out) {
    AxoDriveOutputRecord& o = axis->driveOutput;
    AxoDriveInputRecord& i = axis->driveInput;
    // In this loop a break goes on with the next step in the same cycle, while a return gives the
    // drive exchange a cycle before the step is looked at again.
    for (;;) {
      switch (homingStep_) {
        case kStart:
          retries_ = kMethodRetries;
          homingStep_ = kWriteMethod;
          break;
        case kWriteMethod:
          Request(o.homingMethodTarget, homingMethod_);
          homingStep_ = kMethodWritten;
          break;
        case kMethodWritten:
          if (Failed(o.homingMethodTarget, AXO_E_HOMING_METHOD_WRITE)) return;
          // Neither failed nor valid means that the transfer is still under way, so the step is
          // simply tried again in the next cycle.
          if (o.homingMethodTarget.status != AXO_DRIVE_ITEM_VALID) return;
          Clear(o.homingMethodTarget);
          Request(i.homingMethodActual);
          homingStep_ = kMethodRead;
          return;
        case kReadMethod:
          Request(i.homingMethodActual);
          homingStep_ = kMethodRead;
          return;
        case kMethodRead:
          if (Failed(i.homingMethodActual, AXO_E_HOMING_METHOD_READ)) return;
          if (i.homingMethodActual.status != AXO_DRIVE_ITEM_VALID) return;
          Clear(i.homingMethodActual);
          homingStep_ = kCompareMethod;
          break;
        case kCompareMethod:
          if (i.homingMethodActual.value == o.homingMethodTarget.value) {
            homingStep_ = kWriteMode;
            break;
          }
          // With 3 retries the first three mismatches bring the count to 2, 1 and 0 and write the
          // method again; the fourth ends the homing. The method is thus written at most four
          // times.
          if (retries_ <= 0) return Abandon(AXO_E_HOMING_METHOD_READ);
          --retries_;
          homingStep_ = kWriteMethod;
          return;
        case kWriteMode:
          // Another writer's mode transfer (not 4) still confirmed: wait.
          if (o.applicationModeTarget.value != kHomingMode && o.applicationModeTarget.status == AXO_DRIVE_ITEM_VALID) {
            return;
          }
          Request(o.applicationModeTarget, kHomingMode);
          homingStep_ = kModeWritten;
          break;
        case kModeWritten:
          if (Failed(o.applicationModeTarget, AXO_E_MODE_WRITE)) return;
          if (o.applicationModeTarget.status != AXO_DRIVE_ITEM_VALID) return;
          Clear(o.applicationModeTarget);
          Request(i.applicationModeActual);
          homingStep_ = kModeRead;
          break;
        case kReadMode:
          Request(i.applicationModeActual);
          homingStep_ = kModeRead;
          break;
        case kModeRead:
          if (Failed(i.applicationModeActual, AXO_E_MODE_READ)) return;
          if (i.applicationModeActual.status != AXO_DRIVE_ITEM_VALID) return;
          Clear(i.applicationModeActual);
          homingStep_ = kCompareMode;
          break;
        case kCompareMode:
          if (i.applicationModeActual.value != o.applicationModeTarget.value) {
            // Only the read is repeated, one cycle later, until the drive reports the mode that
            // was written; retries_ is not used here.
            homingStep_ = kReadMode;
            return;
          }
          [[fallthrough]];
        case kStartHoming:
          Request(o.homingCommand, kHomingStart);
          homingStep_ = kHomingStarted;
          return;
        case kHomingStarted:
          if (Failed(o.homingCommand, AXO_E_HOMING_COMMAND)) return;
          if (o.homingCommand.status != AXO_DRIVE_ITEM_VALID) return;
          Clear(o.homingCommand);
          Request(i.homingStatus);
          homingStep_ = kStatusRead;
          return;
        case kReadStatus:
          Request(i.homingStatus);
          homingStep_ = kStatusRead;
          return;
        case kStatusRead:
          if (Failed(i.homingStatus, AXO_E_HOMING_STATUS)) return;
          // Until homing is attained the read stays requested.
          if (i.homingStatus.status != AXO_DRIVE_ITEM_VALID || i.homingStatus.value != kHomingAttained) return;
          Clear(i.homingStatus);
          [[fallthrough]];
        case kEndHoming:
          Request(o.homingCommand, kHomingEnd);
          homingStep_ = kHomingEnded;
          return;
        case kHomingEnded:
          if (Failed(o.homingCommand, AXO_E_HOMING_COMMAND)) return;
          if (o.homingCommand.status != AXO_DRIVE_ITEM_VALID) return;
          Clear(o.homingCommand);
          holdCycles_ = kHoldCycles;
          homingStep_ = kHold;
          break;
        case kHold:
          // The axis at its freshly referenced position, at rest.
          out->position.x = axis->actualPosition;
          out->velocity.x = 0.0;
          out->acceleration.x = 0.0;
          axis->wrapOffset = 0.0;
          // Starting from 3, the count goes to 2, 1 and 0, each ending the cycle, and then to -1,
          // which goes on. The position is therefore taken over in four cycles, the fourth of
          // which also requests the mode change.
          if (--holdCycles_ >= 0) return;
          homingStep_ = kRestoreMode;
          break;
        case kRestoreMode:
          // Gives the drive back the axis's normal mode, after the set-point has settled at the
          // new position.
          Request(o.applicationModeTarget, static_cast<std::int32_t>(axis->defaultApplicationMode));
          homingStep_ = kModeRestored;
          break;
        case kModeRestored:
          if (Failed(o.applicationModeTarget, AXO_E_MODE_WRITE)) return;
          if (o.applicationModeTarget.status != AXO_DRIVE_ITEM_VALID) return;
          Clear(o.applicationModeTarget);
          Request(i.applicationModeActual);
          homingStep_ = kRestoredModeRead;
          return;
        case kReadRestoredMode:
          Request(i.applicationModeActual);
          homingStep_ = kRestoredModeRead;
          return;
        case kRestoredModeRead:
          if (Failed(i.applicationModeActual, AXO_E_HOMING_METHOD_READ)) return;
          if (i.applicationModeActual.status != AXO_DRIVE_ITEM_VALID) return;
          Clear(i.applicationModeActual);
          // The Done output comes from this state at the host's next Run, while kDone makes
          // CmdProcessHandler report the command as finished in the same cycle.
          SetCommandState(AXO_FB_CMD_DONE);
          homingStep_ = kDone;
          return;
        default:  // done or failed
          return;
      }
    }
  }

  // A failed transfer of the item ends the homing with code.
  bool Failed(const AxoDriveItem& item, AXO_Result code) {
    if (item.status != AXO_DRIVE_ITEM_FAILED) return false;
    Abandon(code);
    return true;
  }
  // Stores the error for the host's side first, then moves to the end step, which makes
  // CmdProcessHandler return AXO_FB_ERROR in the same call.
  void Abandon(AXO_Result code) {
    CmdErrorHandler(code);
    homingStep_ = kFailed;
  }

  std::int32_t homingMethod_ = 0;  // sign-extended at the edge
  std::uint32_t homingStep_ = kStart;
  // Signed because the hold ends only when the count drops below zero.
  std::int32_t holdCycles_ = 0;
  std::int32_t retries_ = 0;
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbHomeCreate(QelRefRegistryEntity* entity, AXO_FbHome** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbHomePrivate>(entity, record);
}

// Expects a record made by AXO_FbHomeCreate, since that builds the whole block to which the record
// belongs.
void AXO_FbHomeRelease(AXO_FbHome* record) { Qel::Axo::AxoFbReleaseMotion(record); }

}  // extern "C"
