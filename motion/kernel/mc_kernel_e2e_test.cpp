// The kernel end to end, as the host runs it: the environment on the manual
// cycle runner, axes on simulated drives, commands queued by the bench's
// requester as the motion blocks queue them. Every run passes the kinematic
// verifier at every cycle; each scenario checks where it ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "bench_messages.h"
#include "command_bench.h"
#include "group_bench.h"
#include "group_path_run.h"
#include "kernel_bench.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_group.h"
#include "object_registry/qel_ref_registry.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "kernel/mc_group.h"

namespace Qel::Axo::Test {
namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
constexpr double kT = 0.001;
constexpr std::uint32_t kMaxCycles = 20000;

// Reads the ring empty, checking every message: a kernel code, its stated
// length, accepted by the bench's decoder of its kind. The bench keeps every
// severity (threshold 0x70000000).
struct MessageCheck {
  std::uint64_t seen = 0;
  std::vector<std::string> bad;
  void Drain() {
    for (const QelMessageRecord& m : KernelBench::Messages()) {
      ++seen;
      const std::string e = CheckKernelMessage(m);
      if (!e.empty() && bad.size() < 10) bad.push_back(e);
    }
  }
  void Expect(const char* text) {
    Drain();
    EXPECT_GT(seen, 0u) << text;
    for (const std::string& e : bad) ADD_FAILURE() << text << ": " << e;
    *this = {};
  }
};

AxoCommandCfgPart1 Relative(double distance, double v, double a, double j) {
  AxoCommandCfgPart1 c = MoveTo(distance, v, a, j);
  c.relative = 1;
  return c;
}
AxoCommandCfgPart1 Velocity(double velocity, double a, double j) {
  AxoCommandCfgPart1 c = MoveTo(0, std::fabs(velocity) + 1, a, j);
  c.endVelocity = velocity;
  c.ext.movementType = AXOM_MOVEMENT_VELOCITY;
  return c;
}
AxoCommandCfgPart1 Synchronised(double position, std::uint32_t cycles) {
  AxoCommandCfgPart1 c = MoveTo(position, 50, 500, 5000);
  c.ext.movementType = AXOM_MOVEMENT_SYNCHRONISED;
  c.ext.mode = cycles;
  return c;
}

// One command of a scenario, queued before the cycle `at` (0: before the run).
struct Command {
  std::uint32_t axis;
  AxoCommandCfgPart1 cfg;
  AXO_BufferMode mode;
  AxoFbAbortingPolicy policy;
  std::uint32_t at;
  AXO_AxisState state;  // the state the block sets as it queues
  double goal;          // where its final state lies (from the axis's start); kNone: no goal of its own
};

// One axis of a scenario: its start on the drive's counter and what the
// verifier holds it to.
struct AxisSetUp {
  std::int32_t startRaw;
  KinematicLimits limits;
  double end;           // its last set-point, from its start
  AXO_AxisState state;  // at the end
  AXO_Result error;
};

// How the drive of axis 0 fails mid-move.
enum class Failure : std::uint8_t { kFault, kReads, kWrites };

class EndToEnd : public ::testing::Test {
 protected:
  // Starts the bench with the axes of a scenario, powered on at their
  // counters, StandStill.
  void Start(const std::vector<AxisSetUp>& axes) {
    requesters_.clear();
    bench_.Stop();
    AxisBenchConfig config;
    config.axes = static_cast<std::uint32_t>(axes.size());
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    for (std::uint32_t i = 0; i < config.axes; ++i) {
      const QelDriveSimModel model{axes[i].startRaw, 0, kT, 1};
      ASSERT_EQ(QelDriveSimSetModel(bench_.Drive(i), &model), QEL_DRIVE_SIM_OK);
    }
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(2), 0u);
    recorder_ = std::make_unique<CycleRecorder>(bench_);
    for (std::uint32_t i = 0; i < config.axes; ++i) {
      ASSERT_EQ(A(i)->state, AXO_AXIS_STATE_STAND_STILL) << i;
      start_.push_back(A(i)->setPosition);
    }
    messages_.Drain();
  }
  void TearDown() override {
    for (std::size_t k = 0; k < requesters_.size() && k < commands_.size(); ++k) {
      if (A(commands_[k].axis) != nullptr) AxoAxisDetachCommand(A(commands_[k].axis), requesters_[k]->Bufferable());
    }
    requesters_.clear();
    commands_.clear();
    start_.clear();
    goals_.clear();
    recorder_.reset();
  }
  AxoAxis* A(std::uint32_t i) { return bench_.Axis(i); }

  // Queues the commands due before cycle k; false when one is refused.
  bool Queue(std::uint32_t k) {
    for (std::size_t n = 0; n < commands_.size(); ++n) {
      const Command& c = commands_[n];
      if (c.at != k) continue;
      AxoAxisSetState(A(c.axis), c.state);
      if (AxoAxisAttachCommand(A(c.axis), requesters_[n]->Bufferable(), c.mode, c.policy, &c.cfg) != AXO_OK) {
        return false;
      }
    }
    return true;
  }
  bool Settled() const {
    for (const auto& r : requesters_) {
      const bool failed = r->errors.load() != 0 || r->lastStep.status == AXO_FB_ERROR;
      if (r->goalCall.load() == 0 && r->aborts.load() == 0 && !failed) return false;
    }
    return true;
  }
  // Runs the commands until each has reached its goal, been aborted or failed
  // and the axes came to rest, then `after` cycles more; every sample a
  // command reached its goal in is kept. The drive of axis 0 fails as
  // failure_ says from cycle faultAt_ on (0: never).
  void Run(const std::vector<Command>& commands, std::uint32_t after = 20) {
    commands_ = commands;
    for (const Command& c : commands) {
      requesters_.push_back(std::make_unique<TestRequester>(bench_.Env()));
      // A velocity block is done at its velocity and keeps producing it; a
      // Stop holds the axis until its Execute falls; a Halt finishes.
      requesters_.back()->holdAtGoal = c.cfg.ext.movementType == AXOM_MOVEMENT_VELOCITY &&
                                       (c.cfg.endVelocity != 0.0 || c.policy == AXO_FB_POLICY_STOPPING);
      requesters_.back()->keepVelocity = requesters_.back()->holdAtGoal;
      requesters_.back()->ownerState = &A(c.axis)->state;
      requesters_.back()->requiredState = c.state;
    }
    goals_.assign(commands.size(), -1);
    std::uint32_t rest = 0;
    for (std::uint32_t k = 0; k < kMaxCycles && rest < after; ++k) {
      ASSERT_TRUE(Queue(k)) << "a command refused before cycle " << k;
      if (faultAt_ != 0 && k == faultAt_) {
        QelDriveSimFaults f{};
        f.actualPower = 1;
        f.faultState = failure_ == Failure::kFault ? 1 : 0;
        f.readResult = failure_ == Failure::kReads ? 6 : 0;
        f.writeResult = failure_ == Failure::kWrites ? 6 : 0;
        ASSERT_EQ(QelDriveSimSetFaults(bench_.Drive(0), &f), QEL_DRIVE_SIM_OK);
      }
      ASSERT_TRUE(recorder_->Run(1));
      messages_.Drain();
      // The blend worker's results are taken on the same cycle in every run.
      for (std::uint32_t i = 0; i < bench_.Axes(); ++i) {
        ASSERT_TRUE(WaitWorkerIdle(A(i)->commandBuffer)) << "the worker of axis " << i << " went idle";
      }
      for (std::size_t n = 0; n < commands.size(); ++n) {
        if (goals_[n] < 0 && requesters_[n]->goalCall.load() != 0) {
          goals_[n] = static_cast<std::int64_t>(recorder_->Samples(commands[n].axis).size()) - 1;
        }
      }
      bool still = true;
      for (std::uint32_t i = 0; i < bench_.Axes(); ++i) still = still && A(i)->setVelocity == 0.0;
      rest = Settled() && still && k > LastQueue() ? rest + 1 : 0;
    }
    ASSERT_EQ(rest, after) << "the run did not settle within " << kMaxCycles << " cycles: velocity "
                           << A(0)->setVelocity << ", first command's goal " << requesters_[0]->goalCall.load()
                           << ", aborts " << requesters_[0]->aborts.load() << ", errors "
                           << requesters_[0]->errors.load() << ", processes " << requesters_[0]->processes.load();
  }
  std::uint32_t LastQueue() const {
    std::uint32_t last = 0;
    for (const Command& c : commands_) last = std::max(last, c.at);
    return last;
  }
  // The verifier over every axis, each command's final state, the messages.
  void Verify(const std::vector<AxisSetUp>& axes, const char* text) {
    messages_.Expect(text);
    for (std::uint32_t i = 0; i < axes.size(); ++i) {
      const std::vector<AxisSample>& s = recorder_->Samples(i);
      ASSERT_FALSE(s.empty()) << text;
      EXPECT_EQ(VerifyAxis(s, axes[i].limits, kT, A(i)->positionScale), "") << text << ": axis " << i;
      EXPECT_NEAR(s.back().position - start_[i], axes[i].end, 1e-9) << text << ": axis " << i;
      EXPECT_EQ(A(i)->state, axes[i].state) << text << ": axis " << i;
      EXPECT_EQ(A(i)->errorId, axes[i].error) << text << ": axis " << i;
    }
    for (std::size_t n = 0; n < commands_.size(); ++n) {
      if (std::isnan(commands_[n].goal)) continue;
      ASSERT_GE(goals_[n], 0) << text << ": command " << n << " reached its goal";
      // A command that ran its own trajectory ends on its target in the cycle
      // it reports its goal; one absorbed into the next reports it in the
      // cycle after the set-point passed its target, so its final state is
      // the one before.
      const std::vector<AxisSample>& s = recorder_->Samples(commands_[n].axis);
      const std::size_t g = static_cast<std::size_t>(goals_[n]);
      const double origin = start_[commands_[n].axis];
      const double at = std::fabs(s[g].position - origin - commands_[n].goal);
      const double before = g > 0 ? std::fabs(s[g - 1].position - origin - commands_[n].goal) : at;
      EXPECT_LE(std::min(at, before), 1e-9) << text << ": command " << n << " ends on its target";
      EXPECT_EQ(requesters_[n]->errors.load(), 0u) << text << ": command " << n;
    }
  }

  AxisBench bench_;
  std::unique_ptr<CycleRecorder> recorder_;
  std::vector<std::unique_ptr<TestRequester>> requesters_;
  std::vector<Command> commands_;
  std::vector<double> start_;
  std::vector<std::int64_t> goals_;  // sample index of each command's goal; -1: none
  std::uint32_t faultAt_ = 0;
  Failure failure_ = Failure::kFault;
  MessageCheck messages_;
};

constexpr auto kBuffered = AXO_BUFFER_MODE_BUFFERED;
constexpr auto kAborting = AXO_BUFFER_MODE_ABORTING;
constexpr auto kNormal = AXO_FB_POLICY_NORMAL;
constexpr auto kDiscrete = AXO_AXIS_STATE_DISCRETE_MOTION;
constexpr auto kStandStill = AXO_AXIS_STATE_STAND_STILL;
constexpr KinematicLimits kAxisLimits{100, 1000, 10000};  // the bench's axis maxima

TEST_F(EndToEnd, SingleAxisScenariosEndWhereTheyShouldWithinTheLimitsAtEveryCycle) {
  struct Case {
    const char* text;
    std::vector<AxisSetUp> axes;
    std::vector<Command> commands;
    bool seamsMoving;      // speed above 0 where one command hands over to the next
    std::uint32_t arrival = 0;  // the first command's process call that reaches its goal (0: any)
    std::uint32_t faultAt = 0;  // the drive of axis 0 fails from this cycle on (0: never)
    bool modulo = false;        // axis 0 is a modulo axis over [0, 360)
    Failure failure = Failure::kFault;
  };
  const Case cases[] = {
      {"4 axes, 3 buffered absolute moves each, different limits",
       {{0, {10, 100, 1000}, -5, kStandStill, AXO_OK},
        {0, {20, 200, 2000}, 30, kStandStill, AXO_OK},
        {0, {40, 400, 4000}, 0, kStandStill, AXO_OK},
        {0, {80, 800, 8000}, 7.5, kStandStill, AXO_OK}},
       {{0, MoveTo(5, 10, 100, 1000), kBuffered, kNormal, 0, kDiscrete, 5},
        {0, MoveTo(-3, 10, 100, 1000), kBuffered, kNormal, 0, kDiscrete, -3},
        {0, MoveTo(-5, 10, 100, 1000), kBuffered, kNormal, 0, kDiscrete, -5},
        {1, MoveTo(10, 20, 200, 2000), kBuffered, kNormal, 0, kDiscrete, 10},
        {1, MoveTo(20, 20, 200, 2000), kBuffered, kNormal, 0, kDiscrete, 20},
        {1, MoveTo(30, 20, 200, 2000), kBuffered, kNormal, 0, kDiscrete, 30},
        {2, MoveTo(-40, 40, 400, 4000), kBuffered, kNormal, 0, kDiscrete, -40},
        {2, MoveTo(40, 40, 400, 4000), kBuffered, kNormal, 0, kDiscrete, 40},
        {2, MoveTo(0, 40, 400, 4000), kBuffered, kNormal, 0, kDiscrete, 0},
        {3, MoveTo(2.5, 80, 800, 8000), kBuffered, kNormal, 0, kDiscrete, 2.5},
        {3, MoveTo(60, 80, 800, 8000), kBuffered, kNormal, 0, kDiscrete, 60},
        {3, MoveTo(7.5, 80, 800, 8000), kBuffered, kNormal, 0, kDiscrete, 7.5}},
       false},
      {"1 axis, 5 relative moves of 10 blended at the next command's velocity",
       {{0, {20, 200, 2000}, 50, kStandStill, AXO_OK}},
       {{0, Relative(10, 20, 200, 2000), kBuffered, kNormal, 0, kDiscrete, 10},
        {0, Relative(10, 20, 200, 2000), AXO_BUFFER_MODE_BLENDING_NEXT, kNormal, 0, kDiscrete, 20},
        {0, Relative(10, 20, 200, 2000), AXO_BUFFER_MODE_BLENDING_NEXT, kNormal, 0, kDiscrete, 30},
        {0, Relative(10, 20, 200, 2000), AXO_BUFFER_MODE_BLENDING_NEXT, kNormal, 0, kDiscrete, 40},
        {0, Relative(10, 20, 200, 2000), AXO_BUFFER_MODE_BLENDING_NEXT, kNormal, 0, kDiscrete, 50}},
       true},
      {"raw counter started 1000 increments below 2^31, a long move across the wrap",
       {{std::numeric_limits<std::int32_t>::max() - 999, {100, 1000, 10000}, 30, kStandStill, AXO_OK}},
       {{0, Relative(30, 100, 1000, 10000), kBuffered, kNormal, 0, kDiscrete, 30}},
       false},
      {"Stop (policy 2) during a move decelerates and ends at rest",
       {{0, {50, 500, 5000}, kNone, AXO_AXIS_STATE_STOPPING, AXO_OK}},
       {{0, MoveTo(100, 50, 500, 5000), kBuffered, kNormal, 0, kDiscrete, kNone},
        {0, Velocity(0, 500, 5000), kAborting, AXO_FB_POLICY_STOPPING, 600, AXO_AXIS_STATE_STOPPING, kNone}},
       false},
      {"velocity move reaches its velocity, then a Halt-like stop brings it to rest",
       {{0, {31, 300, 3000}, kNone, kStandStill, AXO_OK}},
       {{0, Velocity(30, 300, 3000), kBuffered, kNormal, 0, AXO_AXIS_STATE_CONTINUOUS_MOTION, kNone},
        {0, Velocity(0, 300, 3000), kAborting, kNormal, 500, kDiscrete, kNone}},
       false},
      {"synchronised move of 200 cycles arrives in cycle 200",
       {{0, {50, 500, 5000}, 1, kStandStill, AXO_OK}},
       {{0, Synchronised(1, 200), kBuffered, kNormal, 0, AXO_AXIS_STATE_SYNCHRONIZED_MOTION, 1}},
       false, 200},
      {"drive fault mid-move: ErrorStop 781 and the stopping ramp within the axis limits",
       {{0, kAxisLimits, kNone, AXO_AXIS_STATE_ERROR_STOP, AXO_E_DRIVE_FAULT}},
       {{0, MoveTo(100, 80, 800, 8000), kBuffered, kNormal, 0, kDiscrete, kNone}},
       false, 0, 300},
      {"drive reads failing mid-move: ErrorStop 782 after three, the ramp within the axis limits",
       {{0, kAxisLimits, kNone, AXO_AXIS_STATE_ERROR_STOP, AXO_E_DRIVE_READ}},
       {{0, MoveTo(100, 80, 800, 8000), kBuffered, kNormal, 0, kDiscrete, kNone}},
       false, 0, 300, false, Failure::kReads},
      {"drive writes failing mid-move: ErrorStop 783 after three, the ramp within the axis limits",
       {{0, kAxisLimits, kNone, AXO_AXIS_STATE_ERROR_STOP, AXO_E_DRIVE_WRITE}},
       {{0, MoveTo(100, 80, 800, 8000), kBuffered, kNormal, 0, kDiscrete, kNone}},
       false, 0, 300, false, Failure::kWrites},
      {"modulo axis [0, 360): to 350, then to 10 in the positive direction, through 360",
       {{0, {100, 1000, 10000}, 370, kStandStill, AXO_OK}},
       {{0, MoveTo(350, 100, 1000, 10000), kBuffered, kNormal, 0, kDiscrete, 350},
        {0, MoveTo(10, 100, 1000, 10000), kBuffered, kNormal, 0, kDiscrete, 370}},
       false, 0, 0, true},
  };
  for (const Case& c : cases) {
    Start(c.axes);
    ASSERT_FALSE(HasFatalFailure()) << c.text;
    if (c.modulo) {
      ASSERT_EQ(InternalAxoWriteParameterAxis(A(0), AXO_PARAM_ModuloStart, 0), AXO_OK) << c.text;
      ASSERT_EQ(InternalAxoWriteParameterAxis(A(0), AXO_PARAM_ModuloEnd, 360), AXO_OK) << c.text;
      ASSERT_EQ(InternalAxoWriteParameterAxis(A(0), AXO_PARAM_Modulo, 1), AXO_OK) << c.text;
    }
    faultAt_ = c.faultAt;
    failure_ = c.failure;
    Run(c.commands);
    ASSERT_FALSE(HasFatalFailure()) << c.text;
    // The end of a stopped run is where the stop brought it: only its rest
    // and state are checked.
    std::vector<AxisSetUp> expected = c.axes;
    for (std::uint32_t i = 0; i < expected.size(); ++i) {
      if (std::isnan(expected[i].end)) expected[i].end = recorder_->Samples(i).back().position - start_[i];
    }
    Verify(expected, c.text);
    if (c.seamsMoving) {
      for (std::size_t n = 0; n + 1 < commands_.size(); ++n) {
        ASSERT_GE(goals_[n], 0) << c.text;
        EXPECT_GT(std::fabs(recorder_->Samples(0)[static_cast<std::size_t>(goals_[n])].velocity), 0.1)
            << c.text << ": a stop at seam " << n;
      }
    }
    if (c.modulo) {
      EXPECT_NEAR(A(0)->actualPosition - start_[0], 370, 1e-9) << c.text << ": forward through 360";
      double image = 0;
      ASSERT_EQ(InternalAxoReadParameterAxis(A(0), AXO_PARAM_ActualPosition, &image), AXO_OK) << c.text;
      EXPECT_NEAR(image, 10, 1e-9) << c.text;
    }
    if (c.faultAt != 0) {
      ASSERT_GE(recorder_->Samples(0).size(), c.faultAt + 2u) << c.text;
      EXPECT_GT(std::fabs(recorder_->Samples(0)[c.faultAt].velocity), 1) << c.text << ": the fault came mid-move";
      EXPECT_EQ(recorder_->Samples(0).back().velocity, 0.0) << c.text << ": the ramp ends at rest";
    }
    if (c.arrival != 0) {
      EXPECT_EQ(requesters_[0]->goalCall.load(), c.arrival) << c.text;
    }
    TearDown();
  }
}

// ---- Release and recreate ----

// Axes and a group released while their commands run, then new ones made in
// their place: the old handles name nothing (1205 for an axis, 0 for the
// membership), the new ones run moves, and nothing leaks (ASan).
TEST(ReleaseAndRecreate, ReleasedWhileRunningLeavesNoStaleHandle) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 3;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  ASSERT_EQ(bench.Step(2), 0u);
  QelRefRegistryEntity* registry = bench.Registry();
  for (int round = 0; round < 3; ++round) {
    const std::string at = "round " + std::to_string(round);
    // A group of axes 0 and 1 in the registry, as the group block keeps it,
    // running a line; axis 2 running a move of its own.
    auto owned = std::make_unique<OwnedGroup>();
    ASSERT_EQ(owned->Make(), AXO_OK) << at;
    AxoAxesGroup* g = owned->Group();
    for (std::uint32_t i = 0; i < 2; ++i) ASSERT_EQ(AxoAxesGroupAddAxis(g, bench.Axis(i), i), AXO_OK) << at;
    AxoGroupSetStandby(g);
    std::uint32_t groupHandle = 0;
    ASSERT_EQ(QelRefRegistryAttachObject(registry, g, "E2EGroup", &groupHandle), QEL_REF_REGISTRY_OK) << at;
    ASSERT_EQ(AXO_IsAxisInAxesGroup(registry, groupHandle, bench.Handle(0)), 1) << at;
    TestRequester line(bench.Env()), move(bench.Env());
    const double target[AXO_ENV_GROUP_MAX_AXES] = {round % 2 == 0 ? 5.0 : 0.0, 5};
    AxoCommandCfgPart4 cfg{};
    cfg.target = target;
    cfg.velocityLimit = 10;
    cfg.accelerationLimit = 100;
    cfg.jerkLimit = 1000;
    cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
    AxoGroupSetMoving(g);
    ASSERT_EQ(AxoGroupAppendCommand(g, line.Bufferable(), kBuffered, kNormal, &cfg), AXO_OK) << at;
    const AxoCommandCfgPart1 far = MoveTo(bench.Axis(2)->setPosition + 50, 20, 200, 2000);
    AxoAxisSetDiscreteMotion(bench.Axis(2));
    ASSERT_EQ(AxoAxisAttachCommand(bench.Axis(2), move.Bufferable(), kBuffered, kNormal, &far), AXO_OK) << at;
    ASSERT_EQ(bench.Step(100), 0u) << at;
    ASSERT_NE(bench.Axis(0)->setVelocity, 0.0) << at << ": the group moves";
    ASSERT_NE(bench.Axis(2)->setVelocity, 0.0) << at << ": axis 2 moves";

    // Released mid-move: the group as its block releases it, axis 2 through
    // the kernel's release.
    const std::uint32_t oldAxis = bench.Handle(2);
    ASSERT_EQ(QelRefRegistryDetachObject(registry, groupHandle), QEL_REF_REGISTRY_OK) << at;
    owned.reset();
    ASSERT_EQ(AXO_AxisRefRelease(registry, oldAxis), AXO_OK) << at;
    bench.Forget(2);
    ASSERT_EQ(bench.Step(5), 0u) << at << ": the cycle runs on without them";
    double v = 0;
    EXPECT_EQ(AXO_ReadParameterAxisRef(registry, oldAxis, AXO_PARAM_ActualPosition, &v), AXO_E_NO_AXIS) << at;
    EXPECT_EQ(AXO_IsAxisInAxesGroup(registry, groupHandle, bench.Handle(0)), 0) << at;
    EXPECT_EQ(AXO_IsAxisInAxesGroup(registry, groupHandle, oldAxis), 0) << at;
    // The group's moving members lost their command with it: they brake to
    // rest in ErrorStop 269, and a reset as the Reset block makes it readies
    // them for the next round.
    for (std::uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(bench.Axis(i)->state, AXO_AXIS_STATE_ERROR_STOP) << at << ": member " << i;
      EXPECT_EQ(bench.Axis(i)->errorId, AXO_E_COMMAND_NOT_ACTIVE) << at << ": member " << i;
    }
    for (int k = 0; k < 5000 && (bench.Axis(0)->setVelocity != 0.0 || bench.Axis(1)->setVelocity != 0.0); ++k) {
      ASSERT_EQ(bench.Step(1), 0u) << at;
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(bench.Axis(i)->setVelocity, 0.0) << at << ": member " << i << " at rest";
      const AxoAxisLockGuard lock(bench.Axis(i));
      AxoAxisSetDisabled(bench.Axis(i));
    }

    // A new axis on the same drive: a handle of its own, and it moves.
    const AxoFullAxisConfiguration c = bench.Configuration("Axis2", 2);
    std::uint32_t fresh = 0;
    ASSERT_EQ(AXO_AxisRefCreate(&fresh, &c, 0, registry), AXO_OK) << at;
    EXPECT_NE(fresh, oldAxis) << at << ": the old handle does not name the new axis";
    EXPECT_EQ(AXO_ReadParameterAxisRef(registry, oldAxis, AXO_PARAM_ActualPosition, &v), AXO_E_NO_AXIS) << at;
    EXPECT_EQ(AXO_ReadParameterAxisRef(registry, fresh, AXO_PARAM_ActualPosition, &v), AXO_OK) << at;
    AxoAxis* a = AxoAxisFromObject(QelRefRegistryAt(registry, fresh));
    ASSERT_NE(a, nullptr) << at;
    a->driveOutput.targetPower.value = 1;
    a->enablePositive = a->enableNegative = 1;
    ASSERT_EQ(bench.Step(2), 0u) << at;
    ASSERT_EQ(a->state, AXO_AXIS_STATE_STAND_STILL) << at;
    TestRequester again(bench.Env());
    const AxoCommandCfgPart1 near = MoveTo(a->setPosition + 1, 20, 200, 2000);
    AxoAxisSetDiscreteMotion(a);
    ASSERT_EQ(AxoAxisAttachCommand(a, again.Bufferable(), kBuffered, kNormal, &near), AXO_OK) << at;
    for (int k = 0; k < 1000 && again.goalCall.load() == 0; ++k) ASSERT_EQ(bench.Step(1), 0u) << at;
    EXPECT_NE(again.goalCall.load(), 0u) << at << ": the new axis ran its move";
    AxoAxisDetachCommand(a, again.Bufferable());
    ASSERT_EQ(AXO_AxisRefRelease(registry, fresh), AXO_OK) << at;
    ASSERT_EQ(AXO_AxisRefCreate(&fresh, &c, 0, registry), AXO_OK) << at;
    bench.Replace(2, fresh);
  }
}

// ---- The verifier ----

// A constant-jerk start from rest sampled every cycle (counts near the wrap),
// then one fault put into it: the verifier names each fault and passes the
// clean run, the wrap included.
TEST(KinematicVerifier, NamesEachFaultAndPassesACleanRun) {
  constexpr double J = 1000, scale = 1000;
  constexpr std::int64_t origin = (std::int64_t{1} << 31) - 3;  // wraps in the first cycles
  auto clean = [&] {
    std::vector<AxisSample> s;
    for (int k = 0; k < 50; ++k) {
      const double t = k * kT;
      AxisSample a{J * t * t * t / 6, J * t * t / 2, J * t, 0, true, 0};
      const double raw = static_cast<double>(origin) + a.position * scale;
      a.targetRaw = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(raw)));
      s.push_back(a);
    }
    return s;
  };
  struct Case {
    const char* text;
    void (*spoil)(std::vector<AxisSample>&);
    const char* found;  // the start of the verdict; "" for none
  };
  const Case cases[] = {
      {"clean, across the counter's wrap", [](std::vector<AxisSample>&) {}, ""},
      {"a position jump at a seam", [](std::vector<AxisSample>& s) {
         for (std::size_t k = 30; k < s.size(); ++k) s[k].position += 1e-4;
       }, "jump"},
      {"a velocity above its limit", [](std::vector<AxisSample>& s) { s[40].velocity = 2; }, "velocity"},
      {"an acceleration step above the jerk", [](std::vector<AxisSample>& s) { s[20].acceleration += 2; },
       "acceleration step"},
      {"a non-finite set-point", [](std::vector<AxisSample>& s) { s[10].acceleration = kNone; }, "a non-finite"},
      {"the drive's count two increments off", [](std::vector<AxisSample>& s) { s[45].targetRaw += 2; },
       "raw target"},
  };
  for (const Case& c : cases) {
    std::vector<AxisSample> s = clean();
    c.spoil(s);
    const std::string verdict = VerifyAxis(s, {1.5, 100, J}, kT, scale);
    EXPECT_EQ(verdict.substr(0, std::strlen(c.found)), c.found) << c.text << ": " << verdict;
    if (*c.found == '\0') {
      EXPECT_EQ(verdict, "") << c.text;
    }
  }
  const std::vector<AxisSample> x = clean(), y = clean();
  EXPECT_EQ(VerifyPathSpeed({&x, &y}, 1.25 * std::sqrt(2.0)), "");
  EXPECT_NE(VerifyPathSpeed({&x, &y}, 1.2 * std::sqrt(2.0)), "") << "both members at 1.225 exceed it";
}

// Two members along a circle of radius 1, the speed a constant-jerk start
// at the path's jerk limit: the path verifier passes it (the members'
// centripetal acceleration is no path acceleration) and names each planted
// fault.
TEST(KinematicVerifier, PathLimitsNameEachFaultAndPassACleanRun) {
  constexpr double J = 1000;
  constexpr KinematicLimits path{1.8, 60, J};
  using Members = std::vector<std::vector<AxisSample>>;
  auto clean = [&] {
    Members m(2);
    for (int k = 0; k < 60; ++k) {
      const double t = k * kT, s = J * t * t * t / 6, v = J * t * t / 2, a = J * t;
      const double c = std::cos(s), n = std::sin(s);
      m[0].push_back({c, -n * v, -n * a - c * v * v, 0, false, 0});
      m[1].push_back({n, c * v, c * a - n * v * v, 0, false, 0});
    }
    return m;
  };
  auto verdict = [&](const Members& m, const KinematicLimits& limits) {
    return VerifyPath({&m[0], &m[1]}, limits, kT);
  };
  auto scale = [](Members& m, std::size_t from, std::size_t to, double factor) {
    for (auto& member : m) {
      for (std::size_t k = from; k < to; ++k) member[k].velocity *= factor;
    }
  };
  const Members c = clean();
  EXPECT_EQ(verdict(c, path), "");
  EXPECT_NEAR(MeasurePath({&c[0], &c[1]}, path, kT).jerk, 1.0, 1e-5)
      << "the jerk limit is met, less the noise allowance";
  EXPECT_EQ(verdict(c, {1.7, 60, J}).rfind("path speed", 0), 0u) << "a speed above the limit";
  Members m = clean();
  scale(m, 50, 52, 1.05);
  EXPECT_EQ(verdict(m, path).rfind("path acceleration", 0), 0u) << "a speed step";
  m = clean();
  scale(m, 30, 31, 1.001);
  EXPECT_EQ(verdict(m, path).rfind("path jerk", 0), 0u) << "one speed off by 0.1 %";
}

// ---- Groups ----

// One path command of a group scenario, queued as soon as a slot is free.
struct PathCommand {
  std::uint32_t movementType;
  double target[2];
  double aux[2];  // arcs: a point on the arc
  AXO_BufferMode mode;
  std::uint32_t transitionMode;
  double epsilon;
};

constexpr double kPathV = 10, kPathA = 100, kPathJ = 1000;

class GroupEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    AxisBenchConfig config;
    config.axes = 2;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(2), 0u);
    ASSERT_EQ(owned_.Make(), AXO_OK);
    for (std::uint32_t i = 0; i < 2; ++i) ASSERT_EQ(AxoAxesGroupAddAxis(G(), bench_.Axis(i), i), AXO_OK);
    AxoGroupSetStandby(G());
    recorder_ = std::make_unique<CycleRecorder>(bench_);
    messages_.Drain();
  }
  void TearDown() override {
    for (auto& r : requesters_) AxoGroupReleaseCommandId(G(), r->Bufferable());
    requesters_.clear();
    owned_.Release();
  }
  AxoAxesGroup* G() { return owned_.Group(); }

  AXO_Result Append(const PathCommand& c) {
    return AppendGroupPath(G(), bench_.Env(), &requesters_,
                           {c.movementType, {c.target[0], c.target[1], 0}, {c.aux[0], c.aux[1], 0}, c.mode,
                            c.transitionMode, c.epsilon},
                           {kPathV, kPathA, kPathJ});
  }

  // Queues the commands as slots free (a block leaves busy when its command
  // finished), steps with the worker idle between cycles, until the last
  // reached its goal and the members are at rest.
  void Run(const std::vector<PathCommand>& commands) {
    std::size_t queued = 0;
    AxoGroupSetMoving(G());
    for (std::uint32_t k = 0; k < kMaxCycles; ++k) {
      while (queued < commands.size() && Append(commands[queued]) == AXO_OK) ++queued;
      ASSERT_TRUE(recorder_->Run(1));
      messages_.Drain();
      ASSERT_TRUE(WaitWorkerIdle(G()->commandBuffer)) << "the worker went idle";
      for (auto& r : requesters_) {
        const std::uint32_t id = r->CommandId();
        if (r->goalCall.load() != 0 && id != AXO_COMMAND_ID_NONE &&
            G()->commandBuffer->slots[id]->state == AXO_COMMAND_FINISHED) {
          AxoGroupReleaseCommandId(G(), r->Bufferable());
        }
      }
      if (queued == commands.size() && requesters_.back()->goalCall.load() != 0 &&
          bench_.Axis(0)->setVelocity == 0.0 && bench_.Axis(1)->setVelocity == 0.0) {
        break;
      }
    }
    ASSERT_EQ(queued, commands.size());
    ASSERT_NE(requesters_.back()->goalCall.load(), 0u) << "the last command reached its goal";
    for (auto& r : requesters_) EXPECT_EQ(r->errors.load(), 0u);
  }
  double X(std::size_t k) const { return recorder_->Samples(0)[k].position; }
  double Y(std::size_t k) const { return recorder_->Samples(1)[k].position; }
  double Speed(std::size_t k) const {
    return std::hypot(recorder_->Samples(0)[k].velocity, recorder_->Samples(1)[k].velocity);
  }
  std::size_t Nearest(double x, double y, double* distance) const {
    std::size_t closest = 0;
    *distance = 1e9;
    for (std::size_t k = 0; k < recorder_->Samples(0).size(); ++k) {
      const double d = std::hypot(X(k) - x, Y(k) - y);
      if (d < *distance) {
        *distance = d;
        closest = k;
      }
    }
    return closest;
  }
  // Every member within its own limits; the path within the command's.
  void Verify(const char* text) {
    messages_.Expect(text);
    for (std::uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(VerifyAxis(recorder_->Samples(i), kAxisLimits, kT, bench_.Axis(i)->positionScale), "")
          << text << ": member " << i;
    }
    EXPECT_EQ(VerifyPath({&recorder_->Samples(0), &recorder_->Samples(1)}, {kPathV, kPathA, kPathJ}, kT), "") << text;
  }

  AxisBench bench_;
  OwnedGroup owned_;
  std::unique_ptr<CycleRecorder> recorder_;
  std::vector<std::unique_ptr<TestRequester>> requesters_;
  MessageCheck messages_;
};

constexpr auto kLinear = AXOM_MOVEMENT_LINEAR;
constexpr auto kLow = AXO_BUFFER_MODE_BLENDING_LOW;

TEST_F(GroupEndToEnd, ASquareOfFourLinesRoundsEachCornerWithinEpsilonAndEndsAtItsStart) {
  const std::vector<PathCommand> square = {{kLinear, {10, 0}, {}, kBuffered, 3, 1},
                                           {kLinear, {10, 10}, {}, kLow, 3, 1},
                                           {kLinear, {0, 10}, {}, kLow, 3, 1},
                                           {kLinear, {0, 0}, {}, kLow, 3, 1}};
  Run(square);
  ASSERT_FALSE(HasFatalFailure());
  Verify("square");
  const double corners[3][2] = {{10, 0}, {10, 10}, {0, 10}};
  for (const auto& c : corners) {
    double distance = 0;
    const std::size_t k = Nearest(c[0], c[1], &distance);
    EXPECT_GT(distance, 1e-3) << c[0] << "," << c[1] << ": the corner is rounded";
    EXPECT_LE(distance, 1.0 + 1e-9) << c[0] << "," << c[1] << ": within epsilon";
    EXPECT_GT(Speed(k), 0.5) << c[0] << "," << c[1] << ": no stop at the corner";
  }
  const std::size_t last = recorder_->Samples(0).size() - 1;
  EXPECT_NEAR(X(last), 0, 1e-9);
  EXPECT_NEAR(Y(last), 0, 1e-9);
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_STANDBY);
}

// The inverse transform failing mid-path: the group stops with ErrorStop
// and writes its members nothing more; they keep the last good set-point,
// find it no longer moves as it says, and brake from their commanded state
// within their own limits to rest, without a jump.
TEST_F(GroupEndToEnd, AFailedInverseMidPathHoldsTheMembersAndTheyBrakeToRest) {
  BenchTransform t;
  G()->kinTransform = t.Table();
  AxoGroupSetMoving(G());
  ASSERT_EQ(Append({kLinear, {10, 10}, {}, kBuffered, 0, 0}), AXO_OK);
  for (int k = 0; k < 400; ++k) {
    if (k == 200) t.inverse = BenchTransform::Inject::kFail;
    ASSERT_TRUE(recorder_->Run(1));
  }
  EXPECT_EQ(G()->state, AXO_GROUP_STATE_ERROR_STOP);
  EXPECT_EQ(G()->errorId, AXO_E_INVERSE_TRANSFORM);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::vector<AxisSample>& s = recorder_->Samples(i);
    EXPECT_GT(std::fabs(s[199].velocity), 1) << "member " << i << " was moving";
    EXPECT_EQ(VerifyAxis(s, kAxisLimits, kT, bench_.Axis(i)->positionScale), "") << "member " << i;
    EXPECT_EQ(s.back().velocity, 0.0) << "member " << i << " at rest";
    EXPECT_EQ(bench_.Axis(i)->state, AXO_AXIS_STATE_ERROR_STOP) << "member " << i;
  }
  messages_.Expect("a failed inverse");
}

TEST_F(GroupEndToEnd, AnArcBlendedIntoALineStaysOnItsCircleUntilTheBlend) {
  // A half circle about (5, 0) through (5, 5) to (10, 0), then a line on to
  // (20, 0): a right angle at the seam.
  const std::vector<PathCommand> path = {{AXOM_MOVEMENT_CIRCULAR, {10, 0}, {5, 5}, kBuffered, 0, 0},
                                         {kLinear, {20, 0}, {}, kLow, 3, 1}};
  Run(path);
  ASSERT_FALSE(HasFatalFailure());
  Verify("arc then line");
  const double epsilon = 1.0;
  std::size_t k = 0;
  double slowestNearSeam = 1e9;
  for (; k < recorder_->Samples(0).size() && std::hypot(X(k) - 10, Y(k)) > epsilon; ++k) {
    EXPECT_NEAR(std::hypot(X(k) - 5, Y(k)), 5, 1e-6) << "sample " << k << " on the circle";
  }
  for (; k < recorder_->Samples(0).size() && std::hypot(X(k) - 10, Y(k)) <= epsilon + 1e-9; ++k) {
    slowestNearSeam = std::min(slowestNearSeam, Speed(k));
  }
  EXPECT_LT(slowestNearSeam, 1e9) << "the path came near the seam";
  EXPECT_GT(slowestNearSeam, 0.5) << "no stop at the seam";
  double cut = 0;
  Nearest(10, 0, &cut);
  EXPECT_GT(cut, 1e-3) << "the seam is blended";
  EXPECT_LE(cut, epsilon + 1e-9) << "within epsilon";
  const std::size_t last = recorder_->Samples(0).size() - 1;
  EXPECT_NEAR(X(last), 20, 1e-9);
  EXPECT_NEAR(Y(last), 0, 1e-9);
}

}  // namespace
}  // namespace Qel::Axo::Test
