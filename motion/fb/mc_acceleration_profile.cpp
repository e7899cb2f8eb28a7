// The AccelerationProfile block: the axis's acceleration follows a
// time-acceleration table, linear from point to point; the block integrates
// velocity and position itself. At the table's end the axis keeps its
// velocity.
#include <cmath>

#include "fb/mc_fb_group_move.h"
#include "fb/mc_fb_profile.h"

namespace Qel::Axo {

template <>
const AXO_FbAccelerationProfile fb_default<AXO_FbAccelerationProfile> = {
    0, 0, 0, 0, {}, 1.0, 1.0, 0.0, AXO_BUFFER_MODE_ABORTING, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<AXO_FbAccelerationProfile>};

class FbAccelerationProfilePrivate final : public ProfileFB<AXO_FbAccelerationProfile, AxoTimeAccelerationData> {
 public:
  using ProfileFB::ProfileFB;

  void OnExecute() override {
    const AXO_FbAccelerationProfile& r = record;
    if (!BindAxis()) return;
    if (!(r.TimeScale > 0.0)) return Fail(AXO_E_TIME_SCALE);
    if (!(r.AccelerationScale > 0.0)) return Fail(AXO_E_ACCELERATION_SCALE);
    handle_ = r.TimeAcceleration;
    timeScale_ = r.TimeScale;
    accelerationScale_ = r.AccelerationScale;
    offset_ = r.Offset;
    bufferMode_ = r.BufferMode;
    if (!HoldTable(handle_, AXO_E_NO_TIME_ACCELERATION)) return;
    const AXO_Result checked = CheckTable();
    if (checked != AXO_OK) return Fail(checked);
    const AXO_TA& first = table_.get()->entries[0];
    segmentStart_ = first.time;
    startAcceleration_ = first.acceleration;
    elapsed_ = 0.0;
    next_ = 1;
    if (bufferMode_ > AXO_BUFFER_MODE_BUFFERED) return Fail(AXO_E_NOT_SUPPORTED);
    AxoAxisKinematicState set{};
    {
      AxoAxisLockGuard lock(axis);
      set = axis->publishedSetPoint;
    }
    if (bufferMode_ == AXO_BUFFER_MODE_ABORTING && set.acceleration != 0.0) return Fail(AXO_E_PROFILE_ACCELERATION);
    AxoCommandCfgPart1 cfg =
        AxoFbMoveConfiguration(axis->maxVelocity, axis->maxAcceleration, axis->maxJerk, AXOM_MOVEMENT_VELOCITY);
    cfg.position = axis->actualPosition;
    cfg.endVelocity = axis->actualVelocity;
    const AXO_Result attached = AxoAxisAttachCommand(axis, &bufferable, bufferMode_, AXO_FB_POLICY_NORMAL, &cfg);
    if (attached != AXO_OK) return Fail(attached);
    SetCommandState(AXO_FB_CMD_QUEUED);
  }

  void ExecuteHandler() override {
    const AXO_FbAccelerationProfile& r = record;
    ShowProfileState(AXO_FB_CMD_ACTIVE, AXO_FB_CMD_GOAL_HELD, false,
                     {{r.TimeAcceleration != handle_, AXO_E_TIME_ACCELERATION_CHANGED},
                      {r.TimeScale != timeScale_, AXO_E_TIME_SCALE_CHANGED},
                      {r.AccelerationScale != accelerationScale_, AXO_E_ACCELERATION_SCALE_CHANGED},
                      {r.Offset != offset_, AXO_E_ACCELERATION_OFFSET_CHANGED},
                      {r.BufferMode != bufferMode_, AXO_E_BUFFER_MODE_CHANGED}});
  }

  AXO_Result CmdActiveHandler() override { return Activate(AxoAxisSetContinuousMotion); }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    if (!Processable(AXO_AXIS_STATE_CONTINUOUS_MOTION)) return AXO_FB_ERROR;
    *out = *in;
    if (CommandState() == AXO_FB_CMD_GOAL_HELD) return Coast(in, out);
    SetCommandState(AXO_FB_CMD_ACTIVE);
    const AxoTimeAccelerationData& table = *table_.get();
    const AXO_TA* points = table.entries;
    if (std::fabs(elapsed_ - points[next_].time * timeScale_) <= kFbTolerance) {
      segmentStart_ = points[next_].time;
      startAcceleration_ = points[next_].acceleration;
      if (++next_ == table.size) return End(in, out);
    } else if (elapsed_ > points[next_].time * timeScale_ + kFbTolerance) {
      // Points passed between two cycles: the segment towards the next point
      // not passed starts now (as a table time), at the table's acceleration
      // there, both unscaled as the integration takes them.
      while (next_ < table.size && elapsed_ > points[next_].time * timeScale_ + kFbTolerance) ++next_;
      if (next_ == table.size) return End(in, out);
      const AXO_TA& from = points[next_ - 1];
      const AXO_TA& to = points[next_];
      segmentStart_ = elapsed_ / timeScale_;
      startAcceleration_ =
          from.acceleration + (to.acceleration - from.acceleration) * (segmentStart_ - from.time) / (to.time - from.time);
    }
    const AXO_TA& target = points[next_];
    const double jerk =
        (target.acceleration - startAcceleration_) * accelerationScale_ / ((target.time - segmentStart_) * timeScale_);
    out->acceleration.x = in->acceleration.x + jerk * cycle_;
    out->velocity.x = in->velocity.x + out->acceleration.x * cycle_;
    out->position.x = in->position.x + out->velocity.x * cycle_;
    elapsed_ += cycle_;
    return AXO_FB_RUNNING;
  }

 private:
  // The table's points: 1078 fewer than 3; 1076 the first acceleration not
  // 0; 1090 the first time not 0; 1218 the last acceleration not 0; 1076 a
  // scaled acceleration above the axis's maximum; 1095 a change faster than
  // its maximum jerk. 1090 times not increasing (a table extended before
  // push-back checked them).
  AXO_Result CheckTable() const {
    const AxoTimeAccelerationData& table = *table_.get();
    const std::uint32_t n = table.size;
    if (n < 3) return AXO_E_PROFILE_POINT_COUNT;
    const AXO_TA* p = table.entries;
    if (p[0].acceleration != 0.0) return AXO_E_PROFILE_ACCELERATION;
    if (p[0].time != 0.0) return AXO_E_PROFILE_TIME;
    if (p[n - 1].acceleration != 0.0) return AXO_E_PROFILE_LAST_ACCELERATION;
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
      if (!(p[i + 1].time > p[i].time)) return AXO_E_PROFILE_TIME;
      if (std::fabs(p[i + 1].acceleration * accelerationScale_) > axis->maxAcceleration) {
        return AXO_E_PROFILE_ACCELERATION;
      }
      const double jerk = (p[i + 1].acceleration - p[i].acceleration) * accelerationScale_ /
                          ((p[i + 1].time - p[i].time) * timeScale_);
      if (std::fabs(jerk) > axis->maxJerk) return AXO_E_PROFILE_JERK;
    }
    return AXO_OK;
  }

  // The table has ended: the velocity is kept from now on.
  std::uint32_t End(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) {
    SetCommandState(AXO_FB_CMD_GOAL_HELD);
    out->acceleration.x = 0.0;
    return Coast(in, out);
  }
  std::uint32_t Coast(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) const {
    out->velocity.x = in->velocity.x;
    out->position.x = in->position.x + in->velocity.x * cycle_;
    return AXO_FB_DONE;
  }

  std::uint32_t handle_ = 0;
  double timeScale_ = 1.0;
  double accelerationScale_ = 1.0;
  double offset_ = 0.0;
  AXO_BufferMode bufferMode_ = AXO_BUFFER_MODE_ABORTING;
  double elapsed_ = 0.0;            // t, seconds since the start
  std::uint32_t next_ = 1;          // k, the point the segment runs to
  double segmentStart_ = 0.0;       // T0, a table time
  double startAcceleration_ = 0.0;  // A0, a table acceleration
};

}  // namespace Qel::Axo

AXO_FB_MOTION_EXPORTS(AccelerationProfile)
