// A group of bench axes running a queue of path commands end to end, cycle
// by cycle with every cycle recorded: the runner the kernel's path tests
// share (motion/kernel/mc_kernel_path_test.cpp, mc_kernel_helix_test.cpp,
// mc_kernel_override_test.cpp; the group fixture of mc_kernel_e2e_test.cpp
// queues through AppendGroupPath). Single-threaded: the test's thread steps
// the cycle and waits for the look-ahead worker to go idle after each one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "group_bench.h"
#include "kinematic_verifier.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "kernel/mc_group.h"
#include "motion_engine/axo_group.h"

namespace Qel::Axo::Test {

// One path command of a group: a line, or an arc through (border mode) or
// about (centre mode) `aux`.
struct GroupPathCommand {
  std::uint32_t type;  // AXOM_MOVEMENT_LINEAR or AXOM_MOVEMENT_CIRCULAR
  QelVector3R target;
  QelVector3R aux;
  AXO_BufferMode mode;
  std::uint32_t transitionMode;
  double epsilon;  // the transition parameter
  std::uint32_t circularMode = AXO_CIRCULAR_MODE_BORDER;
  std::uint32_t choice = AXO_PATHCHOICE_UNSPECIFIED;
};

// Queues `c` on group `g` with the path limits `limits` through a new
// requester of `env`, kept in `requesters` when the group accepts it.
// Returns the group's result (nothing is kept on a refusal).
inline AXO_Result AppendGroupPath(AxoAxesGroup* g, AxoEnvEntity* env,
                                  std::vector<std::unique_ptr<TestRequester>>* requesters,
                                  const GroupPathCommand& c, const KinematicLimits& limits) {
  const double target[AXO_ENV_GROUP_MAX_AXES] = {c.target.x, c.target.y, c.target.z};
  const double aux[AXO_ENV_GROUP_MAX_AXES] = {c.aux.x, c.aux.y, c.aux.z};
  const double parameter[AXO_ENV_GROUP_MAX_AXES] = {c.epsilon};
  AxoCommandCfgPart4 cfg{};
  cfg.target = target;
  cfg.auxPoint = aux;
  cfg.velocityLimit = limits.velocity;
  cfg.accelerationLimit = limits.acceleration;
  cfg.jerkLimit = limits.jerk;
  cfg.transitionMode = c.transitionMode;
  cfg.transitionParameter = parameter;
  cfg.ext.movementType = c.type;
  if (c.type == AXOM_MOVEMENT_CIRCULAR) {
    cfg.ext.mode = c.circularMode;
    cfg.ext.choice = c.choice;
  }
  requesters->push_back(std::make_unique<TestRequester>(env));
  const AXO_Result r = AxoGroupAppendCommand(g, requesters->back()->Bufferable(), c.mode, AXO_FB_POLICY_NORMAL, &cfg);
  if (r != AXO_OK) requesters->pop_back();
  return r;
}

// Folds one run's ratios into the worst seen so far.
inline void KeepWorst(PathRatios* worst, const PathRatios& p) {
  worst->speed = std::max(worst->speed, p.speed);
  worst->acceleration = std::max(worst->acceleration, p.acceleration);
  worst->jerk = std::max(worst->jerk, p.jerk);
  worst->cartesianAcceleration = std::max(worst->cartesianAcceleration, p.cartesianAcceleration);
  worst->cartesianJerk = std::max(worst->cartesianJerk, p.cartesianJerk);
}
inline void KeepWorst(KinematicLimits* worst, const KinematicLimits& a) {
  worst->velocity = std::max(worst->velocity, a.velocity);
  worst->acceleration = std::max(worst->acceleration, a.acceleration);
  worst->jerk = std::max(worst->jerk, a.jerk);
}

// The run of one row: a test derives from it, names its commands
// (Commands, Append) and may act at three moments of the run (Standby,
// Cycle, Idle); Run steps the group until its last command reached its goal
// with the members at rest, a member went to ErrorStop, a command failed
// (when `stopOnFailure`), or `maxCycles` ran. Judging is the test's.
class GroupPathRun {
 public:
  struct Config {
    std::uint32_t axes;         // the group's members, 1 to 3
    KinematicLimits members;    // each member's maxima
    std::int16_t commandSlots;  // the group's command slots
    std::uint32_t maxCycles;
    bool stopOnFailure;  // a failed command ends the run
  };

  GroupPathRun() = default;
  GroupPathRun(const GroupPathRun&) = delete;
  GroupPathRun& operator=(const GroupPathRun&) = delete;
  virtual ~GroupPathRun() {
    for (auto& r : requesters_) {
      if (owned_.Group() != nullptr) AxoGroupReleaseCommandId(owned_.Group(), r->Bufferable());
    }
    requesters_.clear();
    owned_.Release();
  }

  // Fatal failures (a bench that does not start, a worker that does not go
  // idle) end it; the caller checks HasFatalFailure().
  void Run(const Config& config) {
    axes_ = config.axes;
    AxisBenchConfig bench;
    bench.axes = config.axes;
    bench.bufferLocks = 1;
    bench.commandSlots = config.commandSlots;
    ASSERT_EQ(bench_.Start(bench), 0u);
    for (std::uint32_t i = 0; i < axes_; ++i) {
      AxoAxis* a = bench_.Axis(i);
      a->maxVelocity = config.members.velocity;
      a->maxAcceleration = config.members.acceleration;
      a->maxJerk = config.members.jerk;
    }
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(2), 0u);
    ASSERT_EQ(owned_.Make(), AXO_OK);
    for (std::uint32_t i = 0; i < axes_; ++i) ASSERT_EQ(AxoAxesGroupAddAxis(G(), bench_.Axis(i), i), AXO_OK);
    AxoGroupSetStandby(G());
    recorder_ = std::make_unique<CycleRecorder>(bench_);
    Standby();
    AxoGroupSetMoving(G());
    std::size_t queued = 0;
    const std::size_t commands = Commands();
    for (std::uint32_t k = 0; k < config.maxCycles; ++k) {
      while (queued < commands && Append(queued) == AXO_OK) ++queued;
      ASSERT_TRUE(recorder_->Run(1));
      Cycle(k);
      ASSERT_TRUE(WaitWorkerIdle(G()->commandBuffer)) << "the worker went idle";
      Idle(queued == commands);
      for (auto& r : requesters_) {
        const std::uint32_t id = r->CommandId();
        if (r->goalCall.load() != 0 && id != AXO_COMMAND_ID_NONE &&
            G()->commandBuffer->slots[id]->state == AXO_COMMAND_FINISHED) {
          AxoGroupReleaseCommandId(G(), r->Bufferable());
        }
      }
      if (AnyErrorStop() || (config.stopOnFailure && Failure() != AXO_OK)) break;
      if (queued == commands && requesters_.back()->goalCall.load() != 0 && AtRest()) break;
    }
    queued_ = queued;
  }

 protected:
  // The row's number of commands, and queuing its command i (through
  // AppendPath); a refused command is offered again the next cycle.
  virtual std::size_t Commands() const = 0;
  virtual AXO_Result Append(std::size_t i) = 0;
  // With the group in standby and the recorder made, before it moves.
  virtual void Standby() {}
  // After cycle k ran, before waiting for the worker.
  virtual void Cycle(std::uint32_t /*k*/) {}
  // With the worker idle after a cycle, before finished commands are
  // released; `allQueued` once every command was accepted.
  virtual void Idle(bool /*allQueued*/) {}

  AXO_Result AppendPath(const GroupPathCommand& c, const KinematicLimits& limits) {
    return AppendGroupPath(G(), bench_.Env(), &requesters_, c, limits);
  }

  AxoAxesGroup* G() const { return owned_.Group(); }
  AxisBench& Bench() { return bench_; }
  const CycleRecorder& Recorder() const { return *recorder_; }
  std::vector<const std::vector<AxisSample>*> Members() const {
    std::vector<const std::vector<AxisSample>*> members;
    for (std::uint32_t i = 0; i < axes_; ++i) members.push_back(&recorder_->Samples(i));
    return members;
  }
  std::size_t Samples() const { return recorder_->Samples(0).size(); }
  // The path speed at sample k.
  double Speed(std::size_t k) const {
    double sum = 0;
    for (std::uint32_t i = 0; i < axes_; ++i) {
      const double v = recorder_->Samples(i)[k].velocity;
      sum += v * v;
    }
    return std::sqrt(sum);
  }
  // The commands the group accepted, and whether the last of them reached
  // its goal.
  std::size_t Queued() const { return queued_; }
  bool LastReachedGoal() const { return requesters_.back()->goalCall.load() != 0; }
  // The code of the first command that failed (its error adapter called,
  // or its process step refused), 0 when none did.
  AXO_Result Failure() const {
    for (const auto& r : requesters_) {
      if (r->errors.load() != 0) return r->lastError.load();
      if (r->lastStep.status == AXO_FB_ERROR) return r->lastStep.code;
    }
    return AXO_OK;
  }
  // Each member against its own maxima, and none in ErrorStop.
  void ExpectMembers(const std::string& text, const KinematicLimits& maxima, double cycle) {
    for (std::uint32_t i = 0; i < axes_; ++i) {
      EXPECT_EQ(VerifyAxis(recorder_->Samples(i), maxima, cycle, bench_.Axis(i)->positionScale), "")
          << text << ": member " << i;
      EXPECT_NE(bench_.Axis(i)->state, AXO_AXIS_STATE_ERROR_STOP)
          << text << ": member " << i << " ErrorStop " << bench_.Axis(i)->errorId << " at sample "
          << recorder_->Samples(i).size();
    }
  }
  // The worst ratios of the members against `maxima`.
  KinematicLimits MeasureMembers(const KinematicLimits& maxima, double cycle) const {
    KinematicLimits worst{0, 0, 0};
    for (std::uint32_t i = 0; i < axes_; ++i) KeepWorst(&worst, MeasureAxis(recorder_->Samples(i), maxima, cycle));
    return worst;
  }

 private:
  bool AnyErrorStop() {
    for (std::uint32_t i = 0; i < axes_; ++i) {
      if (bench_.Axis(i)->state == AXO_AXIS_STATE_ERROR_STOP) return true;
    }
    return false;
  }
  bool AtRest() {
    for (std::uint32_t i = 0; i < axes_; ++i) {
      if (bench_.Axis(i)->setVelocity != 0.0) return false;
    }
    return true;
  }

  AxisBench bench_;
  OwnedGroup owned_;
  std::unique_ptr<CycleRecorder> recorder_;
  std::vector<std::unique_ptr<TestRequester>> requesters_;
  std::uint32_t axes_ = 0;
  std::size_t queued_ = 0;
};

}  // namespace Qel::Axo::Test
