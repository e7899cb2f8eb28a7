// The PositionProfile block: the axis moves to a time-position table's first
// point, then reaches each later point at its time through one
// synchronised-arrival command per point; equal neighbouring positions hold
// the axis (a dwell) until the second one's time.
#include <cmath>

#include "fb/mc_fb_group_move.h"
#include "fb/mc_fb_profile.h"
#include "motion_engine/axo_axis.h"

namespace Qel::Axo {

template <>
const AXO_FbPositionProfile fb_default<AXO_FbPositionProfile> = {
    0, 0, 0, 0, {}, 1.0, 1.0, 1.0, 0.0, 0, {}, AXO_BUFFER_MODE_ABORTING, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<AXO_FbPositionProfile>};

class FbPositionProfilePrivate final : public ProfileFB<AXO_FbPositionProfile, AxoTimePositionData> {
 public:
  using ProfileFB::ProfileFB;

  void OnExecute() override {
    const AXO_FbPositionProfile& r = record;
    Restart();
    if (!BindAxis()) return;
    base_ = 0.0;
    if (r.Absolute == 0) {
      const AXO_Result read = AXO_ReadParameterAxisRef(registry, r.Axis, AXO_PARAM_CommandedPosition, &base_);
      if (read != AXO_OK) return Fail(read);
    }
    if (!(r.TimeScale > 0.0)) return Fail(AXO_E_TIME_SCALE);
    if (!(r.PositionScale > 0.0)) return Fail(AXO_E_POSITION_SCALE);
    if (!(r.VelocityScale > 0.0)) return Fail(AXO_E_VELOCITY_SCALE);
    handle_ = r.TimePosition;
    timeScale_ = r.TimeScale;
    positionScale_ = r.PositionScale;
    velocityScale_ = r.VelocityScale;
    offset_ = r.Offset;
    absolute_ = r.Absolute;
    bufferMode_ = r.BufferMode;
    if (!HoldTable(handle_, AXO_E_NO_TIME_POSITION)) return;
    const AXO_Result checked = CheckTable();
    if (checked != AXO_OK) return Fail(checked);
    AxoCommandCfgPart1 cfg = Command(0, AXOM_MOVEMENT_LINEAR);
    const AXO_Result attached = AxoAxisAttachCommand(axis, &bufferable, bufferMode_, AXO_FB_POLICY_NORMAL, &cfg);
    if (attached != AXO_OK) return Fail(attached);
    SetCommandState(AXO_FB_CMD_QUEUED);
  }

  void ExecuteHandler() override {
    const AXO_FbPositionProfile& r = record;
    ShowProfileState(AXO_FB_CMD_IN_POSITION_WAIT, AXO_FB_CMD_IN_POSITION_WAIT, true,
                     {{r.TimePosition != handle_, AXO_E_TIME_POSITION_CHANGED},
                      {r.TimeScale != timeScale_, AXO_E_TIME_SCALE_CHANGED},
                      {r.PositionScale != positionScale_, AXO_E_POSITION_SCALE_CHANGED},
                      {r.VelocityScale != velocityScale_, AXO_E_VELOCITY_SCALE_CHANGED},
                      {r.Offset != offset_, AXO_E_POSITION_OFFSET_CHANGED},
                      {r.Absolute != absolute_, AXO_E_ABSOLUTE_CHANGED},
                      {r.BufferMode != bufferMode_, AXO_E_BUFFER_MODE_CHANGED}});
  }

  void OnDisable() override {
    ProfileFB::OnDisable();
    Restart();
  }

  AXO_Result CmdActiveHandler() override { return Activate(AxoAxisSetDiscreteMotion); }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    if (!Processable(AXO_AXIS_STATE_DISCRETE_MOTION)) return AXO_FB_ERROR;
    if (AxoFbMovableIsNewTransition(bufferable.movable) != 0) SetCommandState(AXO_FB_CMD_ACTIVE);
    if (following_ != 0) ++elapsed_;
    if (elapsed_ < dwellUntil_) {
      *out = *in;
      return AXO_FB_RUNNING;
    }
    const std::uint32_t state = CommandState();
    if (state == AXO_FB_CMD_IN_POSITION_WAIT) {
      HoldAtRest(in, out);
      return EndCheck();
    }
    if (state > AXO_FB_CMD_ACTIVE) {
      *out = *in;
      SetCommandState(AXO_FB_CMD_ACTIVE);
      return AXO_FB_RUNNING;
    }
    const AxoFbMovableStep step = AxoFbMovableProcess(bufferable.movable, in, out);
    if (step.status == AXO_FB_ERROR) {
      CmdErrorHandler(step.code);
      return AXO_FB_ERROR;
    }
    SetCommandState(AXO_FB_CMD_ACTIVE);
    if (step.status != AXO_FB_FINISHED) return AXO_FB_RUNNING;
    const AxoTimePositionData& table = *table_.get();
    if (next_ >= table.size) return EndCheck();
    following_ = 1;
    const AXO_TP* p = table.entries;
    if (p[next_ - 1].position == p[next_].position) {
      dwellUntil_ = DueCycle(next_);
      ++next_;
      return AXO_FB_RUNNING;
    }
    AxoCommandCfgPart1 cfg = Command(next_, AXOM_MOVEMENT_SYNCHRONISED);
    // A point already due (its time passed while the axis was on its way)
    // is reached in the next cycle rather than after a wrapped count.
    const std::uint64_t due = DueCycle(next_);
    cfg.ext.mode = due > elapsed_ ? static_cast<std::uint32_t>(due - elapsed_) : 1u;
    ++next_;
    const AXO_Result updated = AxoAxisUpdateCommand(axis, &bufferable, &cfg);
    if (updated != AXO_OK) {
      CmdErrorHandler(updated);
      return AXO_FB_ERROR;
    }
    return AXO_FB_RUNNING;
  }

 private:
  void Restart() {
    next_ = 1;
    elapsed_ = 0;
    dwellUntil_ = 0;
    following_ = 0;
  }

  // 1093 an empty table; 1090 the first time not 0, or times not
  // increasing; 1280 a position outside a modulo axis's range; 1091 equal
  // neighbouring positions with a velocity not 0; 1092 a scaled velocity
  // above the axis's maximum, either way; 1217 the last velocity not 0.
  AXO_Result CheckTable() const {
    const AxoTimePositionData& table = *table_.get();
    const std::uint32_t n = table.size;
    if (n == 0) return AXO_E_PROFILE_EMPTY;
    const AXO_TP* p = table.entries;
    if (p[0].time != 0.0) return AXO_E_PROFILE_TIME;
    for (std::uint32_t i = 0; i < n; ++i) {
      const AXO_Result range = AxoAxisCheckBeltOutOfRange(axis, p[i].position);
      if (range != AXO_OK) return range;
      if (i + 1 == n) break;
      if (p[i].position == p[i + 1].position && (p[i].velocity != 0.0 || p[i + 1].velocity != 0.0)) {
        return AXO_E_PROFILE_DWELL_VELOCITY;
      }
      if (!(p[i + 1].time > p[i].time)) return AXO_E_PROFILE_TIME;
      if (std::fabs(p[i].velocity * velocityScale_) > axis->maxVelocity) return AXO_E_PROFILE_VELOCITY;
    }
    if (p[n - 1].velocity != 0.0) return AXO_E_PROFILE_LAST_VELOCITY;
    return AXO_OK;
  }

  // The command to point k.
  AxoCommandCfgPart1 Command(std::uint32_t k, std::uint32_t movementType) const {
    const AXO_TP& p = table_.get()->entries[k];
    AxoCommandCfgPart1 cfg =
        AxoFbMoveConfiguration(axis->maxVelocity, axis->maxAcceleration, axis->maxJerk, movementType);
    cfg.position = base_ + (p.position + offset_) * positionScale_;
    cfg.endVelocity = p.velocity * velocityScale_;
    return cfg;
  }

  // The cycle, counted from the first point's arrival, at which point k is
  // due (truncated; the small term keeps 0.3 s / 1 ms at 300).
  std::uint64_t DueCycle(std::uint32_t k) const {
    return static_cast<std::uint64_t>(table_.get()->entries[k].time / cycle_ * timeScale_ + 1e-6);
  }

  // After the last point: done, with `BufferMode` 0 or 1 once the axis is in
  // its in-position window.
  std::uint32_t EndCheck() {
    if (bufferMode_ <= AXO_BUFFER_MODE_BUFFERED && AxoAxisInPositionWindow(axis) == 0) {
      SetCommandState(AXO_FB_CMD_IN_POSITION_WAIT);
      return AXO_FB_RUNNING;
    }
    SetCommandState(AXO_FB_CMD_DONE);
    return AXO_FB_FINISHED;
  }

  static void HoldAtRest(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) {
    *out = AXO_StateOfMotion3d{};
    out->position = in->position;
  }

  std::uint32_t handle_ = 0;
  double timeScale_ = 1.0;
  double positionScale_ = 1.0;
  double velocityScale_ = 1.0;
  double offset_ = 0.0;
  std::uint8_t absolute_ = 0;
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
  double base_ = 0.0;
  std::uint32_t next_ = 1;        // k, the next point
  std::uint64_t elapsed_ = 0;     // cycles since the first point was reached
  std::uint64_t dwellUntil_ = 0;  // a dwell holds until this cycle
  std::uint8_t following_ = 0;    // the first point was reached
};

}  // namespace Qel::Axo

AXO_FB_MOTION_EXPORTS(PositionProfile)
