// GroupStop and GroupHalt: the group's path braked to a standstill with
// `Deceleration` and `Jerk`. GroupStop aborts whatever runs, keeps the group
// Stopping and holds its command while `Execute` stays high; GroupHalt is an
// ordinary command that a later one may abort. The 4 bytes behind `Jerk` are
// never read.
#include <atomic>
#include <limits>

#include "fb/mc_fb_group_move.h"
#include "motion_engine/axo_fb_group_motion.h"

namespace Qel::Axo {

template <>
const AXO_FbGroupStop fb_default<AXO_FbGroupStop> = {0, 0, {}, 0.0, 0.0, {}, 0, 0, 0, 0, 0, {}, AXO_OK,
                                                     FbMotionRun<AXO_FbGroupStop>};
template <>
const AXO_FbGroupHalt fb_default<AXO_FbGroupHalt> = {0, 0, {}, 0.0, 0.0, {}, 0, 0, 0, 0, 0, {}, AXO_OK,
                                                     FbMotionRun<AXO_FbGroupHalt>};

// stop: GroupStop (aborting policy stopping, state Stopping, held while
// `Execute` is high), else GroupHalt (state Moving).
template <class T, bool stop>
class GroupBrakeFB : public GroupMoveFB<T> {
 public:
  explicit GroupBrakeFB(QelRefRegistryEntity* entity) : GroupMoveFB<T>(fb_default<T>, entity) {}

  void OnExecute() override {
    if (!this->BindGroup()) return;
    Keep();
    const AxoCommandCfgPart4 cfg = Configuration();
    const AXO_Result appended = AxoGroupAppendCommand(this->group, &this->bufferable, AXO_BUFFER_MODE_ABORTING,
                                                      stop ? AXO_FB_POLICY_STOPPING : AXO_FB_POLICY_NORMAL, &cfg);
    if (appended != AXO_OK) return this->Fail(appended);
    Qel::FbRecord::ClearOutputs(this->record);
    this->record.Busy = 1;
  }

  void ExecuteHandler() override {
    const T& r = this->record;
    if constexpr (stop) executeLevel_.store(r.Execute, std::memory_order_relaxed);
    if (this->ShowGroupState(true)) return;
    if (this->restartRequest == 0 || !this->SameGroup()) return;
    if (r.Deceleration == deceleration_ && r.Jerk == jerk_) return;
    Keep();
    const AxoCommandCfgPart4 cfg = Configuration();
    const AXO_Result updated = AxoGroupUpdateCommand(this->group, &this->bufferable, &cfg);
    if (updated != AXO_OK) this->Fail(updated);
  }

  AXO_Result CmdActiveHandler() override {
    const std::uint32_t state = this->group->state;
    if (state == AXO_GROUP_STATE_ERROR_STOP || state == AXO_GROUP_STATE_DISABLED) return AXO_E_AXIS_NOT_IDLE;
    if constexpr (stop) {
      AxoGroupSetStopping(this->group);
    } else {
      AxoGroupSetMoving(this->group);
    }
    return AXO_OK;
  }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    if (this->LeftState(stop ? AXO_GROUP_STATE_STOPPING : AXO_GROUP_STATE_MOVING)) return AXO_FB_ERROR;
    if constexpr (stop) {
      const std::uint32_t state = this->CommandState();
      if (state == AXO_FB_CMD_DONE || state == AXO_FB_CMD_GOAL_HELD) {
        *out = *in;  // the ramp is over
        return Ended();
      }
      const AxoFbMovableStep step = AxoFbMovableProcess(this->bufferable.movable, in, out);
      if (step.status == AXO_FB_FINISHED) return Ended();
      if (step.status != AXO_FB_RUNNING && step.status != AXO_FB_DONE) {
        this->CmdErrorHandler(step.code);
        return AXO_FB_ERROR;
      }
      this->SetCommandState(AXO_FB_CMD_ACTIVE);
      return AXO_FB_RUNNING;
    } else {
      this->SetCommandState(AXO_FB_CMD_ACTIVE);
      const std::uint32_t status = this->Step(in, out);
      if (status == AXO_FB_FINISHED) AxoGroupSetStandby(this->group);
      return status;
    }
  }

 private:
  // GroupStop at the end of its ramp: held in Stopping while `Execute` is
  // high, else Standby and done.
  std::uint32_t Ended() {
    if (executeLevel_.load(std::memory_order_relaxed) != 0) {
      this->SetCommandState(AXO_FB_CMD_GOAL_HELD);
      return AXO_FB_RUNNING;
    }
    AxoGroupSetStandby(this->group);
    this->SetCommandState(AXO_FB_CMD_DONE);
    return AXO_FB_FINISHED;
  }

  void Keep() {
    deceleration_ = this->record.Deceleration;
    jerk_ = this->record.Jerk;
  }

  // A velocity move to 0. Its velocity limit is the members' maximum (the
  // append cuts the largest double to it), as for the axis's Halt and Stop:
  // with a limit of 0 the movable refuses a group that already stands (1188).
  AxoCommandCfgPart4 Configuration() const {
    return AxoFbGroupConfiguration(std::numeric_limits<double>::max(), deceleration_, jerk_, AXOM_MOVEMENT_VELOCITY);
  }

  // `Execute` as the last ExecuteHandler saw it, read by the cycle.
  std::atomic<std::uint8_t> executeLevel_{0};
  double deceleration_ = 0.0;
  double jerk_ = 0.0;
};

class FbGroupStopPrivate final : public GroupBrakeFB<AXO_FbGroupStop, true> {
 public:
  using GroupBrakeFB::GroupBrakeFB;
};

class FbGroupHaltPrivate final : public GroupBrakeFB<AXO_FbGroupHalt, false> {
 public:
  using GroupBrakeFB::GroupBrakeFB;
};

}  // namespace Qel::Axo

AXO_FB_MOTION_EXPORTS(GroupStop)
AXO_FB_MOTION_EXPORTS(GroupHalt)
