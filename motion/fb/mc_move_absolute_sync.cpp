// The MoveAbsoluteSync block: a synchronised arrival after a given number of
// cycles, then constant velocity.
#include <atomic>
#include <cmath>

#include "fb/mc_fb_move.h"
#include "motion_engine/axo_fb_gear_in_pos.h"

namespace Qel::Axo {

// Brings an axis to a position at a set velocity after a number of cycles, then carries it on at
// that velocity. OnExecute builds and attaches the command, and CmdProcessHandler runs the
// trajectory until it finishes and sets arrived_. ExecuteHandler copies that flag to InSync and
// maps the command state to the outputs. From then on each step extends the position by itself,
// until an update or a new transition clears the flag and a trajectory runs again.
template <>
const Axo_FbMoveAbsoluteSync fb_default<Axo_FbMoveAbsoluteSync> = {
    0, 0, 0, {}, 0.0, 0.0, 0.0, 0.0, 1, 0, AXO_BUFFER_MODE_BUFFERED, 0, 0, 0, 0, 0, {}, AXO_OK,
    FbMotionRun<Axo_FbMoveAbsoluteSync>};

class FbMoveAbsoluteSyncPrivate final : public MoveFB<Axo_FbMoveAbsoluteSync> {
 public:
  explicit FbMoveAbsoluteSyncPrivate(QelRefRegistryEntity* entity)
      : MoveFB(fb_default<Axo_FbMoveAbsoluteSync>, entity) {
    // The cycle time in seconds turns a velocity into the distance of one cycle. Without an
    // environment cycle_ keeps its 0.0.
    AxoEnvEntity* const env = QelRefRegistryToAxoEnv(entity);
    if (env != nullptr) cycle_ = AXO_EnvGetCycleTimeS(env);
  }

  void OnExecute() override {
    const Axo_FbMoveAbsoluteSync& r = record;
    TakeAxis(r.Axis);
    if (axis == nullptr) return Fail(AXO_E_NO_AXIS);
    AxoCommandCfgPart1 cfg{};
    const AXO_Result built = Build(&cfg);
    if (built != AXO_OK) return Fail(built);
    const AXO_Result attached = AxoAxisAttachCommand(axis, &bufferable, r.BufferMode, AXO_FB_POLICY_NORMAL, &cfg);
    if (attached != AXO_OK) return Fail(attached);
    SetCommandState(AXO_FB_CMD_QUEUED);
    arrived_.store(0, std::memory_order_relaxed);
  }

  void OnDisable() override {
    MoveFB::OnDisable();
    record.InSync = 0;
    arrived_.store(0, std::memory_order_relaxed);
  }

  void ExecuteHandler() override {
    Axo_FbMoveAbsoluteSync& r = record;
    // Shown before the state is looked at, so that the queued, aborted and error cases can still
    // take it back to 0.
    r.InSync = arrived_.load(std::memory_order_relaxed);
    const std::uint32_t state = CommandState();
    switch (state) {
      case AXO_FB_CMD_QUEUED:
        Qel::FbRecord::ClearOutputs(r);
        r.Busy = 1;
        r.InSync = 0;
        arrived_.store(0, std::memory_order_relaxed);
        break;
      case AXO_FB_CMD_ACTIVE:
        Qel::FbRecord::ClearOutputs(r);
        r.Busy = 1;
        r.Active = 1;
        break;
      case AXO_FB_CMD_DONE:
        Qel::FbRecord::ClearOutputs(r);
        mainState = kFbDone;
        return;
      // The outputs stay as they are, and an update is still possible, as it is in the queued and
      // active states.
      case AXO_FB_CMD_GOAL_HELD:
        break;
      case AXO_FB_CMD_ABORTED:
        Qel::FbRecord::ClearOutputs(r);
        r.CommandAborted = 1;
        Lose();
        mainState = kFbDone;
        return;
      case AXO_FB_CMD_ERROR:
        Lose();
        return Fail(commandError.load(std::memory_order_relaxed));
      default:
        Lose();
        return Fail(AXO_E_UNKNOWN_COMMAND_STATE);
    }
    // Inputs are not compared with earlier ones here: while ContinuousUpdate is in effect, each
    // pass that gets this far builds and sends the command again.
    if (restartRequest == 0 && (continuousUpdate == 0 || r.ContinuousUpdate == 0)) return;
    AxoCommandCfgPart1 cfg{};
    AXO_Result code = Build(&cfg);
    if (code == AXO_OK) {
      // Cleared ahead of the update, so the next step leaves the constant-velocity branch and runs
      // the movable.
      arrived_.store(0, std::memory_order_relaxed);
      code = AxoAxisUpdateCommand(axis, &bufferable, &cfg);
    }
    if (code != AXO_OK) {
      Lose();
      Fail(code);
    }
  }

  AXO_Result CmdActiveHandler() override { return Activate(AxoAxisSetContinuousMotion); }

  std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) override {
    if (in == nullptr || out == nullptr || LeftState(AXO_AXIS_STATE_CONTINUOUS_MOTION)) return AXO_FB_ERROR;
    SetCommandState(AXO_FB_CMD_ACTIVE);
    // After arrival the movable is left alone unless it has a new transition. The state is copied
    // and only the position advances: at velocity 50 and a cycle of 0.001 s it grows by 0.05 per
    // call.
    if (arrived_.load(std::memory_order_relaxed) != 0 && AxoFbMovableIsNewTransition(bufferable.movable) == 0) {
      *out = *in;
      out->position.x += in->velocity.x * cycle_;
      out->position.y += in->velocity.y * cycle_;
      out->position.z += in->velocity.z * cycle_;
      return AXO_FB_DONE;
    }
    // Reached before arrival or on a new transition, so InSync stays low, or drops, until the
    // trajectory finishes.
    arrived_.store(0, std::memory_order_relaxed);
    const AxoFbMovableStep step = AxoFbMovableProcess(bufferable.movable, in, out);
    if (step.status == AXO_FB_ERROR) {
      CmdErrorHandler(step.code);
      return AXO_FB_ERROR;
    }
    if (step.status != AXO_FB_FINISHED) return AXO_FB_RUNNING;
    arrived_.store(1, std::memory_order_relaxed);
    return AXO_FB_DONE;
  }

 private:
  // The arrival command of the inputs: 1207 `Direction` above 1, 1280 a
  // position outside a modulo axis's range.
  AXO_Result Build(AxoCommandCfgPart1* cfg) const {
    const Axo_FbMoveAbsoluteSync& r = record;
    if (r.Direction > 1) return AXO_E_INVALID_VALUE;
    const AXO_Result range = AxoAxisCheckBeltOutOfRange(axis, r.Position);
    if (range != AXO_OK) return range;
    *cfg = AxoFbMoveConfiguration(std::fabs(axis->maxVelocity), r.Acceleration, r.Deceleration,
                                  AXOM_MOVEMENT_SYNCHRONISED);
    cfg->position = r.Position;
    // Velocity is the signed speed at arrival, not the limit, which comes from the axis's
    // maxVelocity. A Velocity of 20 gives an endVelocity of 20 with Direction 0 and -20 with
    // Direction 1.
    cfg->endVelocity = r.Direction == 1 ? -r.Velocity : r.Velocity;
    // For a synchronised movement the mode word carries the cycle count, where MoveAbsolute puts
    // its direction.
    cfg->ext.mode = r.ArrivalCycles;
    return AXO_OK;
  }

  // Takes back the arrival only; the caller still has to set mainState or call Fail.
  void Lose() {
    record.InSync = 0;
    arrived_.store(0, std::memory_order_relaxed);
  }

  double cycle_ = 0.0;
  // The block's thread also clears it. Relaxed order is enough because no other data is handed
  // over through this flag.
  std::atomic<std::uint8_t> arrived_{0};  // set by the cycle, read by the block's thread
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbPrivateMoveAbsoluteSyncCreate(QelRefRegistryEntity* entity, Axo_FbMoveAbsoluteSync** record) {
  return Qel::Axo::AxoFbCreateMotion<Qel::Axo::FbMoveAbsoluteSyncPrivate>(entity, record);
}

void AXO_FbPrivateMoveAbsoluteSyncRelease(Axo_FbMoveAbsoluteSync* record) { Qel::Axo::AxoFbReleaseMotion(record); }

}  // extern "C"
