// What the group motion blocks share beyond MotionFB: their coordinate
// arrays, the output table of their command states, the start and process
// handlers of the moves, and the re-check of `AxesGroup` on an update.
//
// Threads: as mc_fb_motion.h. The Cmd... helpers run in the cycle's thread
// with the group buffer's lock held (so the group state is read there
// directly); the others in the block's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fb/mc_fb_motion.h"
#include "host_os/qel_osal.h"
#include "motion_engine/axo_env.h"

namespace Qel::Axo {

// An array of doubles from the host allocator, zero-filled, freed with its
// owner.
class FbCoordinates {
 public:
  FbCoordinates() = default;
  ~FbCoordinates() { QelOsalMemFree(data_); }
  FbCoordinates(const FbCoordinates&) = delete;
  FbCoordinates& operator=(const FbCoordinates&) = delete;
  // False when the allocation failed; n 0 allocates nothing.
  bool Make(std::uint32_t n) {
    if (n == 0) return true;
    data_ = static_cast<double*>(QelOsalMemAlloc(sizeof(double) * n));
    if (data_ == nullptr) return false;
    std::fill_n(data_, n, 0.0);
    return true;
  }
  double* data() const { return data_; }

 private:
  double* data_ = nullptr;
};

template <class T>
class GroupMoveFB : public MotionFB<T> {
 protected:
  GroupMoveFB(const T& seed, QelRefRegistryEntity* entity) : MotionFB<T>(seed, entity) {
    AxoEnvEntity* const env = QelRefRegistryToAxoEnv(entity);
    slots_ = env != nullptr ? AXO_EnvGetGroupMaxAxesCount(env) : 0;
  }

  // Allocates one array of slots_ doubles; 258 in `ErrorID` (Create's
  // result) when that fails.
  double* Allocate(FbCoordinates& array) {
    if (!array.Make(slots_)) this->record.ErrorID = AXO_E_NO_MEMORY;
    return array.data();
  }

  // The start: the group `AxesGroup` names is bound; false (1206 reported)
  // when it names none.
  bool BindGroup() {
    this->group = AxoFbResolveGroup(this->registry, this->record.AxesGroup);
    groupHandle_ = this->record.AxesGroup;
    if (this->group == nullptr) this->Fail(AXO_E_NO_GROUP);
    return this->group != nullptr;
  }

  // An update: false (1206 or 1104 reported) unless `AxesGroup` still names
  // the bound group. Handles are compared: the registry never hands one out
  // twice, and the bound group's record may be gone (1206 then, whatever
  // `AxesGroup` names now).
  bool SameGroup() {
    if (AxoFbResolveGroup(this->registry, groupHandle_) != this->group ||
        AxoFbResolveGroup(this->registry, this->record.AxesGroup) == nullptr) {
      this->Fail(AXO_E_NO_GROUP);
      return false;
    }
    if (this->record.AxesGroup != groupHandle_) {
      this->Fail(AXO_E_GROUP_CHANGED);
      return false;
    }
    return true;
  }

  // The outputs from commandState (flags not named 0): 0 `Busy`; 1 `Busy`,
  // `Active`; 2 `Done` (done); 3 `Done` while busy for the brakes, nothing
  // for the moves; 4 `CommandAborted` (done); 5 `Error` with commandError;
  // others 270. True when the update check is skipped.
  bool ShowGroupState(bool brake) {
    T& r = this->record;
    const std::uint32_t state = this->CommandState();
    switch (state) {
      case AXO_FB_CMD_QUEUED:
      case AXO_FB_CMD_ACTIVE:
        Qel::FbRecord::ClearOutputs(r);
        r.Busy = 1;
        r.Active = state == AXO_FB_CMD_ACTIVE ? 1 : 0;
        return false;
      case AXO_FB_CMD_DONE:
        Qel::FbRecord::ClearOutputs(r);
        r.Done = 1;
        this->mainState = kFbDone;
        return true;
      case AXO_FB_CMD_GOAL_HELD:
        if (!brake) return false;
        Qel::FbRecord::ClearOutputs(r);
        r.Done = 1;
        return true;
      case AXO_FB_CMD_ABORTED:
        Qel::FbRecord::ClearOutputs(r);
        r.CommandAborted = 1;
        this->mainState = kFbDone;
        return true;
      case AXO_FB_CMD_ERROR:
        this->Fail(this->commandError.load(std::memory_order_relaxed));
        return true;
      default:
        this->Fail(AXO_E_UNKNOWN_COMMAND_STATE);
        return true;
    }
  }

  // The start of a move's command: 265 in ErrorStop, Disabled, Stopping or
  // Homing, else the group goes Moving.
  AXO_Result ActivateMove() {
    switch (this->group->state) {
      case AXO_GROUP_STATE_ERROR_STOP:
      case AXO_GROUP_STATE_DISABLED:
      case AXO_GROUP_STATE_STOPPING:
      case AXO_GROUP_STATE_HOMING:
        return AXO_E_AXIS_NOT_IDLE;
      default:
        AxoGroupSetMoving(this->group);
        return AXO_OK;
    }
  }

  // The group left the state its command needs: 265 and the command ends.
  bool LeftState(std::uint32_t required) {
    if (this->group->state == required) return false;
    this->CmdErrorHandler(AXO_E_AXIS_NOT_IDLE);
    return true;
  }

  // One step of the trajectory: its status, commandState 2 at its end; an
  // error reported.
  std::uint32_t Step(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) {
    const AxoFbMovableStep step = AxoFbMovableProcess(this->bufferable.movable, in, out);
    if (step.status == AXO_FB_FINISHED) {
      this->SetCommandState(AXO_FB_CMD_DONE);
    } else if (step.status != AXO_FB_RUNNING && step.status != AXO_FB_DONE) {
      this->CmdErrorHandler(step.code);
      return AXO_FB_ERROR;
    }
    return step.status;
  }

  // The moves' process handler: Moving required; no in-position wait.
  std::uint32_t ProcessMove(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) {
    if (LeftState(AXO_GROUP_STATE_MOVING)) return AXO_FB_ERROR;
    this->SetCommandState(AXO_FB_CMD_ACTIVE);
    return Step(in, out);
  }

  std::uint32_t slots_ = 0;
  std::uint32_t groupHandle_ = 0;
};

// The configuration of a group command: the limits and the movement type,
// the rest zero.
inline AxoCommandCfgPart4 AxoFbGroupConfiguration(double velocity, double acceleration, double jerk,
                                                  std::uint32_t movementType) {
  AxoCommandCfgPart4 cfg{};
  cfg.velocityLimit = velocity;
  cfg.accelerationLimit = acceleration;
  cfg.jerkLimit = jerk;
  cfg.ext.movementType = movementType;
  return cfg;
}

// The largest `TransitionMode`, `CircMode`, `PathChoice` and `CoordSystem`.
inline constexpr std::uint32_t kFbTransitionModeMax = 5;
inline constexpr std::uint32_t kFbCircularChoiceMax = 2;

// What the linear and circular moves share: the record's and the kept
// transition parameters, the kept dynamics, `CoordSystem`,
// `TransitionMode` and `BufferMode`, the start's and the update's common
// checks, the append and the update of the command built by Configuration.
template <class T>
class GroupPathMoveFB : public GroupMoveFB<T> {
 public:
  AXO_Result CmdActiveHandler() override { return this->ActivateMove(); }
  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    return this->ProcessMove(in, out);
  }

 protected:
  explicit GroupPathMoveFB(QelRefRegistryEntity* entity) : GroupMoveFB<T>(fb_default<T>, entity) {
    this->record.TransitionParameter = this->Allocate(parameter_);
    this->Allocate(keptParameter_);
  }

  // The command of the kept inputs.
  virtual AxoCommandCfgPart4 Configuration() const = 0;

  // The start's first checks: 1206, 1224, 1227; false when one failed.
  bool StartChecks() {
    const T& r = this->record;
    if (!this->BindGroup()) return false;
    if (r.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return this->Refuse(AXO_E_BUFFER_MODE);
    if (r.TransitionMode > kFbTransitionModeMax) return this->Refuse(AXO_E_FB_TRANSITION_MODE);
    return true;
  }
  // Appends the command of the kept inputs; `Busy` or the refusal.
  void Append() {
    const AxoCommandCfgPart4 cfg = Configuration();
    const AXO_Result appended =
        AxoGroupAppendCommand(this->group, &this->bufferable, bufferMode_, AXO_FB_POLICY_NORMAL, &cfg);
    if (appended != AXO_OK) return this->Fail(appended);
    Qel::FbRecord::ClearOutputs(this->record);
    this->record.Busy = 1;
  }
  // The outputs, then whether this Run checks for changed inputs: on a new
  // edge, or every Run while `ContinuousUpdate` is set (and was at the
  // edge); 1206, 1104 and 1113 end the block.
  bool UpdateWanted() {
    if (this->ShowGroupState(false)) return false;
    const T& r = this->record;
    bool continuous = false;
    if constexpr (requires { r.ContinuousUpdate; }) continuous = this->continuousUpdate != 0 && r.ContinuousUpdate != 0;
    if (this->restartRequest == 0 && !continuous) return false;
    if (!this->SameGroup()) return false;
    if (r.BufferMode != bufferMode_) return this->Refuse(AXO_E_BUFFER_MODE_CHANGED);
    return true;
  }
  void Update() {
    const AxoCommandCfgPart4 cfg = Configuration();
    const AXO_Result updated = AxoGroupUpdateCommand(this->group, &this->bufferable, &cfg);
    if (updated != AXO_OK) this->Fail(updated);
  }
  bool Refuse(AXO_Result code) {
    this->Fail(code);
    return false;
  }

  void KeepCommon() {
    const T& r = this->record;
    KeepArray(keptParameter_, r.TransitionParameter);
    velocity_ = r.Velocity;
    acceleration_ = r.Acceleration;
    jerk_ = r.Jerk;
    coordSystem_ = r.CoordSystem;
    transitionMode_ = r.TransitionMode;
    bufferMode_ = r.BufferMode;
  }
  void KeepArray(FbCoordinates& kept, const double* now) {
    if (this->slots_ != 0) std::memcpy(kept.data(), now, sizeof(double) * this->slots_);
  }
  // The array equals the kept one within 1e-8 (exactly: bytewise).
  bool Near(const double* now, const FbCoordinates& kept) const {
    for (std::uint32_t i = 0; i < this->slots_; ++i) {
      if (!AxoFbEqual(now[i], kept.data()[i])) return false;
    }
    return true;
  }
  bool Same(const double* now, const FbCoordinates& kept) const {
    return this->slots_ == 0 || std::memcmp(now, kept.data(), sizeof(double) * this->slots_) == 0;
  }
  bool SameDynamics() const {
    const T& r = this->record;
    return AxoFbEqual(r.Velocity, velocity_) && AxoFbEqual(r.Acceleration, acceleration_) && AxoFbEqual(r.Jerk, jerk_);
  }

  // The kept limits, transition and coordinate system; the rest the block's.
  AxoCommandCfgPart4 CommonConfiguration(std::uint32_t movementType, std::uint8_t relative) const {
    AxoCommandCfgPart4 cfg = AxoFbGroupConfiguration(velocity_, acceleration_, jerk_, movementType);
    cfg.coordinateSystem = coordSystem_;
    cfg.relative = relative;
    cfg.transitionMode = transitionMode_;
    cfg.transitionParameter = keptParameter_.data();
    return cfg;
  }

  FbCoordinates parameter_;  // the record's transition parameters
  FbCoordinates keptParameter_;
  double velocity_ = 0.0;
  double acceleration_ = 0.0;
  double jerk_ = 0.0;
  std::uint32_t coordSystem_ = 0;
  std::uint32_t transitionMode_ = 0;
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
};

}  // namespace Qel::Axo

// AXO_Fb<Name>Create and Release of a group motion block.
#define AXO_FB_MOTION_EXPORTS(Name)                                                                \
  extern "C" AXO_Result AXO_Fb##Name##Create(QelRefRegistryEntity* entity, AXO_Fb##Name** record) { \
    return Qel::Axo::AxoFbCreateMotion<Qel::Axo::Fb##Name##Private>(entity, record);             \
  }                                                                                                \
  extern "C" void AXO_Fb##Name##Release(AXO_Fb##Name* record) { Qel::Axo::AxoFbReleaseMotion(record); }
