// The Power block: owns one axis while `Enable` is high and walks its drive
// through the power-up and power-down sequences, a state machine held as a
// pointer to the member operation of the current state. An internal Stop
// brakes a moving axis before power goes when the axis asks for it.
//
// Locks: every read and write of the owned axis happens with the axis held
// (AxoAxisAccess: a release cannot free it meanwhile, and one that came
// before shows as a handle that no longer names the axis) and under the
// axis's lock, which the cycle holds while it exchanges the same items with
// the drive. The internal Stop runs outside both: it takes the command
// buffer's lock, which comes before the axis's.
#include "fb/mc_power.h"

#include <cstring>
#include <iterator>
#include <new>

#include "fb/mc_fb_motion.h"
#include "fb/mc_stop.h"
#include "message_ring/message_ring.h"

namespace Qel::Axo {

template <>
const AXO_FbPower fb_default<AXO_FbPower> = {0, 0, 0, 0, 0, 0, 0, {}, AXO_OK, FbPowerRun};

namespace {

constexpr std::uint32_t kMsgWait = 0x40000160;
constexpr std::uint32_t kMsgBraking = 0x40000159;
constexpr std::uint32_t kMsgSeverity = 0x40000000;
constexpr std::uint32_t kWaitReported = 1000;  // the Run of a wait that posts its message
constexpr const char* kWaitSource = "AxoPower";

// stopStage
constexpr std::uint32_t kNoBraking = 0;
constexpr std::uint32_t kBraking = 1;
constexpr std::uint32_t kBrakingOver = 2;

constexpr std::uint32_t kStopPolicyBrake = 1;

#pragma pack(push, 4)
struct WaitMessage {
  std::uint32_t axis;
  char text[128];
  std::uint32_t waitCycles;
};
#pragma pack(pop)
static_assert(sizeof(WaitMessage) == 136);

bool Posting() { return QelMessageBufferSeverity() >= kMsgSeverity; }

}  // namespace

class FbPowerPrivate final : public Qel::FunctionBlock<AXO_FbPower> {
 public:
  using State = void (FbPowerPrivate::*)();

  explicit FbPowerPrivate(QelRefRegistryEntity* entity)
      : FunctionBlock(fb_default<AXO_FbPower>), registry(entity) {}

  ~FbPowerPrivate() override {
    ClearOutputs();
    attached = 0;
    if (axis != nullptr) {
      const AxoAxisAccess access(registry, handle_);
      if (access.axis() == axis) GiveUp();
    }
    axis = nullptr;
    stopStage = kNoBraking;
    waitCycles = 0;
    if (stopBlock != nullptr) {
      stopBlock->Execute = 0;
      AXO_FbStopRelease(stopBlock);
    }
  }

  AXO_Result MakeStop() {
    const AXO_Result made = AXO_FbStopCreate(registry, &stopBlock);
    if (made != AXO_OK) {
      stopBlock = nullptr;
      Report(made);
    }
    return made;
  }

  void Run() override {
    AXO_FbPower& r = record;
    if (attached == 0) {
      if (r.Enable == 0) return ClearOutputs();
      if (!Take()) return;
    }
    bool runStop = false;
    {
      const AxoAxisAccess access(registry, handle_);
      if (access.axis() != axis) return Drop();
      const AxoAxisLockGuard lock(axis);
      runStop = Exchange();
    }
    if (runStop) stopBlock->Run(stopBlock);
    if (r.Enable == 0 && r.Status == 0) Release();
  }

  QelRefRegistryEntity* registry;
  AxoAxis* axis = nullptr;
  AXO_FbStop* stopBlock = nullptr;
  State state = &FbPowerPrivate::Disabled;
  std::uint32_t stopStage = kNoBraking;
  std::uint32_t waitCycles = 0;
  std::uint8_t attached = 0;

 private:
  friend AxoFbPowerState AxoFbPowerStateOf(AXO_FbPower* record);

  void ClearOutputs() {
    AXO_FbPower& r = record;
    r.Status = r.Valid = r.Error = 0;
    r.ErrorID = AXO_OK;
  }
  void Report(AXO_Result code) {
    AXO_FbPower& r = record;
    r.Status = r.Valid = 0;
    r.Error = 1;
    r.ErrorID = code;
  }

  // Run step 1: the axis `Axis` names, when it is off or in error and no
  // other power block owns it.
  bool Take() {
    AXO_FbPower& r = record;
    {
      const AxoAxisAccess access(registry, r.Axis);
      AxoAxis* const a = access.axis();
      if (a == nullptr) {
        Report(AXO_E_NO_AXIS);
        return false;
      }
      const AxoAxisLockGuard lock(a);
      const std::uint32_t s = AxoAxisGetState(a);
      if (s != AXO_AXIS_STATE_ERROR_STOP && s != AXO_AXIS_STATE_DISABLED) {
        Report(AXO_E_AXIS_NOT_IDLE);
        return false;
      }
      if (a->powerAttached != 0) {
        Report(AXO_E_POWER_OWNED);
        return false;
      }
      axis = a;
      a->powerAttached = 1;
      handle_ = r.Axis;
    }
    // A Stop left from an earlier axis (one released meanwhile) starts anew.
    AxoFbStopForget(stopBlock);
    stopBlock->Axis = r.Axis;
    attached = 1;
    state = &FbPowerPrivate::Disabled;
    return true;
  }

  // Run steps 2 to 6, with the axis held and locked. True when the internal
  // Stop runs next.
  bool Exchange() {
    AXO_FbPower& r = record;
    axis->enablePositive = r.EnablePositive;
    axis->enableNegative = r.EnableNegative;
    if (__atomic_load_n(&axis->cycleStarted, __ATOMIC_ACQUIRE) == 0 || AxoAxisGetState(axis) == AXO_AXIS_STATE_DETACHED) {
      ClearOutputs();
      return false;
    }
    const AxoDriveItem& actual = axis->driveInput.actualPower;
    const AXO_Result failed = actual.status == AXO_DRIVE_ITEM_FAILED                               ? AXO_E_ACTUAL_POWER
                              : axis->driveOutput.targetPower.status == AXO_DRIVE_ITEM_FAILED ? AXO_E_TARGET_POWER
                                                                                              : AXO_OK;
    if (failed != AXO_OK) {
      AxoAxisSetErrorStop(axis, failed);
      state = &FbPowerPrivate::Disabled;
      Report(failed);
      return false;
    }
    if (r.Axis == axis->handle) {
      r.Valid = 1;
      r.Error = 0;
      r.ErrorID = AXO_OK;
    } else {
      Report(AXO_E_POWER_AXIS_CHANGED);
    }
    r.Status = static_cast<std::uint8_t>(actual.value & 0xFF);
    (this->*state)();
    return true;
  }

  // Run step 8: the axis given up, once `Enable` is low and the drive
  // reports no power.
  void Release() {
    ClearOutputs();
    attached = 0;
    {
      const AxoAxisAccess access(registry, handle_);
      if (access.axis() == axis) GiveUp();
    }
    Forget();
  }

  // The axis was released while the block owned it: nothing of it is
  // touched any more.
  void Drop() {
    attached = 0;
    Forget();
    AxoFbStopForget(stopBlock);
    state = &FbPowerPrivate::Disabled;
    Report(AXO_E_NO_AXIS);
  }

  void Forget() {
    axis = nullptr;
    handle_ = 0;
    stopStage = kNoBraking;
    stopBlock->Execute = 0;
    waitCycles = 0;
  }

  // The owned axis, still there, as no block owns it: no mode transfer
  // requested, no power.
  void GiveUp() {
    const AxoAxisLockGuard lock(axis);
    axis->driveOutput.applicationModeTarget.request = 0;
    axis->driveInput.applicationModeActual.request = 0;
    axis->driveOutput.targetPower.value = 0;
    axis->powerAttached = 0;
  }

  // One more Run of a wait; the 1000th posts the wait's message.
  void Wait(const char* text) {
    if (++waitCycles != kWaitReported || !Posting()) return;
    WaitMessage m{};
    m.axis = handle_;
    std::strncpy(m.text, text, sizeof m.text - 1);
    m.waitCycles = waitCycles;
    QelMessageBufferPost(kWaitSource, kMsgWait, &m, sizeof m, 0);
  }

  void Go(State next) { state = next; }

  // ---- States ----

  void Disabled() {
    AxoDriveItem& mode = axis->driveInput.applicationModeActual;
    if (mode.status != AXO_DRIVE_ITEM_IDLE) return Wait("waiting for control over application mode");
    waitCycles = 0;
    mode.request = 1;
    Go(&FbPowerPrivate::CheckAppMode);
  }

  void CheckAppMode() {
    AxoDriveItem& mode = axis->driveInput.applicationModeActual;
    if (mode.status == AXO_DRIVE_ITEM_FAILED) return Fault(AXO_E_MODE_READ);
    if (mode.status != AXO_DRIVE_ITEM_VALID) return Wait("reading drive's application mode");
    waitCycles = 0;
    mode.request = 0;
    const auto wanted = static_cast<std::int32_t>(axis->defaultApplicationMode);
    if (mode.value != wanted) {
      axis->driveOutput.applicationModeTarget.value = wanted;
      axis->driveOutput.applicationModeTarget.request = 1;
      return Go(&FbPowerPrivate::SetAppMode);
    }
    axis->driveOutput.targetPositionRaw.value = axis->driveInput.actualPositionRaw.value;
    Go(&FbPowerPrivate::CheckTargetPosition);
  }

  void SetAppMode() {
    AxoDriveItem& target = axis->driveOutput.applicationModeTarget;
    if (target.status == AXO_DRIVE_ITEM_FAILED) return Fault(AXO_E_MODE_WRITE);
    if (target.status != AXO_DRIVE_ITEM_VALID) return Wait("setting application mode");
    waitCycles = 0;
    target.request = 0;
    axis->driveInput.applicationModeActual.request = 1;  // read back
    Go(&FbPowerPrivate::CheckAppMode);
  }

  void CheckTargetPosition() {
    if (axis->driveOutput.targetPositionRaw.status != AXO_DRIVE_ITEM_VALID) {
      Wait("setting target position");
      return Report(AXO_E_TARGET_POSITION_WAIT);
    }
    waitCycles = 0;
    Go(&FbPowerPrivate::Enabling);
  }

  void Enabling() {
    axis->driveOutput.targetPower.value = record.Enable;
    const AxoDriveItem& actual = axis->driveInput.actualPower;
    if (actual.status != AXO_DRIVE_ITEM_VALID) {
      Wait("reading drive's actual power");
      return Report(AXO_E_ACTUAL_POWER);
    }
    waitCycles = 0;
    if (actual.value != 1) {
      waitCycles = 1;
      return;
    }
    Go(&FbPowerPrivate::Enabled);
    Enabled();
  }

  void Enabled() {
    if (record.Enable != 0 && axis->driveInput.actualPower.value != 0) {
      axis->driveOutput.targetPower.value = 1;
      return;
    }
    Go(&FbPowerPrivate::Disabling);
    Disabling();
  }

  void Disabling() {
    const AxoDriveItem& actual = axis->driveInput.actualPower;
    if (axis->stopPolicy == kStopPolicyBrake && actual.value != 0 && stopStage != kBrakingOver && !Braked()) return;
    axis->driveOutput.targetPower.value = 0;
    if (actual.status != AXO_DRIVE_ITEM_VALID) {
      Wait("reading drive's actual power");
      return Report(AXO_E_ACTUAL_POWER);
    }
    waitCycles = 0;
    if (actual.value != 0) {
      waitCycles = 1;
      return;
    }
    stopBlock->Execute = 0;
    stopStage = kNoBraking;
    Go(&FbPowerPrivate::Disabled);
  }

  // The braking before power off: true when power may go now.
  bool Braked() {
    AXO_FbStop& stop = *stopBlock;
    if (stopStage == kNoBraking && AxoIsMovingState(AxoAxisGetState(axis))) {
      if (Posting()) {
        AxoPostText(axis->name, kMsgBraking, "Disabling power while moving detected! Enabling stopping sequence.");
      }
      stop.Execute = 1;
      stop.Deceleration = axis->maxAcceleration;
      stop.Jerk = axis->maxJerk;
      stopStage = kBraking;
    }
    if (stop.Error != 0) {
      if (Posting()) AxoPostText(axis->name, kMsgBraking, "An error occured while stopping. Disabling power.");
      stopStage = kBrakingOver;
      return true;
    }
    if (stopStage != kBraking) return true;
    if (stop.Done != 1) {
      Wait("attempting to stop axis before power off");
      return false;
    }
    waitCycles = 0;
    // The set-point as the last Commit published it: the buffer writes the
    // live fields without the axis's lock.
    if (AxoIsPublishedSetPointMoving(axis)) {
      Wait("attempting to stop axis before power off");
      return false;
    }
    if (record.Enable == 0) {
      stopStage = kBrakingOver;
      return true;
    }
    // Enabled again while braking: power stays, the block goes through
    // Enabling again.
    stop.Execute = 0;
    stopStage = kNoBraking;
    Go(&FbPowerPrivate::Enabling);
    return false;
  }

  // A failed mode transfer: the axis into ErrorStop, the state stays.
  void Fault(AXO_Result code) {
    AxoAxisSetErrorStop(axis, code);
    Report(code);
  }

  std::uint32_t handle_ = 0;  // the owned axis's handle, to find it again
};

void FbPowerRun(AXO_FbPower* record) {
  if (record != nullptr) Qel::FunctionBlock<AXO_FbPower>::FromRecord(record)->Run();
}

namespace {

FbPowerPrivate* PowerOf(AXO_FbPower* record) {
  return static_cast<FbPowerPrivate*>(Qel::FunctionBlock<AXO_FbPower>::FromRecord(record));
}

}  // namespace

AxoFbPowerState AxoFbPowerStateOf(AXO_FbPower* record) {
  using P = FbPowerPrivate;
  static constexpr P::State kStates[] = {&P::Disabled, &P::CheckAppMode, &P::SetAppMode, &P::CheckTargetPosition,
                                         &P::Enabling, &P::Enabled,      &P::Disabling};
  const P::State state = PowerOf(record)->state;
  std::uint32_t i = 0;
  while (i + 1 < std::size(kStates) && kStates[i] != state) ++i;
  return static_cast<AxoFbPowerState>(i);
}

AXO_FbStop* AxoFbPowerStopOf(AXO_FbPower* record) { return PowerOf(record)->stopBlock; }

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbPowerCreate(QelRefRegistryEntity* entity, AXO_FbPower** record) {
  if (entity == nullptr || record == nullptr) return AXO_E_NULL_ARGUMENT;
  auto* block = new (std::nothrow) Qel::Axo::FbPowerPrivate(entity);
  if (block == nullptr) return AXO_E_NO_MEMORY;
  AXO_Result result = block->MakeStop();
  if (result == AXO_OK) result = block->record.ErrorID;
  if (result != AXO_OK) {
    delete block;
    return result;
  }
  *record = &block->record;
  return AXO_OK;
}

void AXO_FbPowerRelease(AXO_FbPower* record) { Qel::Axo::AxoFbRelease(record); }

}  // extern "C"
