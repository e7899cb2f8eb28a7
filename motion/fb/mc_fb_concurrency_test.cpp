// Halt blocks run on their own thread, as the proxy server's state thread
// runs them, while the periodic cycle runs with buffer and axis locks:
// edges, updates, aborting moves and releases of busy blocks meet the
// engine's calls into the blocks. ThreadSanitizer sees no race (the command
// state and its code are atomics, the rest is published by the buffer's
// lock), nothing deadlocks, every block's outputs pass the flag checker, and
// a released block gets no call; an axis released under busy blocks ends
// them. Cam tables created from several threads at once each get a name of
// their own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "cam_images.h"
#include "command_bench.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_fb_halt.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_continuous.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_read.h"
#include "motion_engine/axo_fb_reset.h"
#include "fb/mc_fb_group.h"
#include "group_bench.h"
#include "threaded_bench.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_read.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_group_trajectory.h"
#include "motion_engine/axo_fb_home.h"
#include "motion_engine/axo_fb_power.h"
#include "motion_engine/axo_fb_stop.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_unsync.h"
#include "motion_engine/axo_fb_combine_axes.h"
#include "motion_engine/axo_fb_cam.h"
#include "motion_engine/axo_fb_gear_in_pos.h"

namespace Qel::Axo::Test {
namespace {

constexpr std::uint32_t kAxes = 2;
constexpr auto kStream = std::chrono::milliseconds(1500);

// A stream of block calls lasts kStream. A loaded machine may pass that in a
// few hundred steps and cycles, before what the stream must show was seen
// (a block that ended, a coupling): it then runs on until it was, within a
// bound only a hang exceeds.
class Stream {
 public:
  bool On(bool seen) const {
    const auto now = std::chrono::steady_clock::now();
    return now < end_ || (!seen && now < bound_);
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const std::chrono::steady_clock::time_point end_ = start_ + kStream;
  const std::chrono::steady_clock::time_point bound_ = start_ + std::chrono::seconds(60);
};

bool Ended(const RunRow& r) { return r.done != 0 || r.aborted != 0; }

// A coupling block released while its slave moves takes the slave's command
// with it: the slave stops in ErrorStop with 269 and refuses every coupling
// after (a starved cycle may leave the slaves so before any coupling). The
// streams reset such a slave, as a program would; any other stop of a slave
// is a fault.
class SlaveResets {
 public:
  SlaveResets(AxisBench& bench, std::initializer_list<std::uint32_t> slaves) : bench_(bench) {
    for (std::uint32_t i : slaves) {
      auto reset = std::make_unique<BlockRunner<AXO_FbReset>>(AXO_FbResetCreate, AXO_FbResetRelease,
                                                              ExecuteStates<AXO_FbReset>);
      reset->Make(bench.Registry());
      (**reset).Axis = bench.Handle(i);
      slaves_.push_back({i, std::move(reset)});
    }
  }

  // One step: a stopped slave's Reset gets its edge, the Reset of a slave
  // no longer stopped its fall.
  void Run(std::vector<std::string>& faults) {
    for (Slave& s : slaves_) {
      AxoAxis* const axis = bench_.Axis(s.index);
      BlockRunner<AXO_FbReset>& reset = *s.reset;
      bool stopped = false;
      {
        AxoAxisLockGuard lock(axis);
        stopped = axis->state == AXO_AXIS_STATE_ERROR_STOP;
        // Once a stop: the Reset's edge comes next.
        if (stopped && reset->Done == 0 && reset->Busy == 0 && axis->errorId != AXO_E_COMMAND_NOT_ACTIVE) {
          faults.push_back("slave " + std::to_string(s.index) + " stopped with " + std::to_string(axis->errorId));
        }
      }
      reset.Run(stopped && reset->Done == 0 ? 1 : 0);
    }
  }

 private:
  struct Slave {
    std::uint32_t index;
    std::unique_ptr<BlockRunner<AXO_FbReset>> reset;
  };
  AxisBench& bench_;
  std::vector<Slave> slaves_;
};

TEST(FbConcurrency, BlocksOnTheirOwnThreadMeetThePeriodicCycle) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(ThreadedBenchConfig(kAxes)), 0u);
  bench.PowerAll();

  using HaltRunner = BlockRunner<AXO_FbHalt>;
  std::vector<std::unique_ptr<TestRequester>> moves;
  for (std::uint32_t a = 0; a < kAxes; ++a) moves.push_back(std::make_unique<TestRequester>(bench.Env()));
  std::vector<std::string> faults;
  std::uint32_t releases = 0;
  std::uint32_t ends = 0;
  std::thread blocks([&] {
    std::mt19937 random(74);
    std::vector<std::unique_ptr<HaltRunner>> halts;
    auto make = [&](std::uint32_t i) {
      auto h = std::make_unique<HaltRunner>(AXO_FbHaltCreate, AXO_FbHaltRelease);
      if (h->Make(bench.Registry()) != AXO_OK) return h;
      (*h)->Axis = bench.Handle(i % kAxes);
      (*h)->Deceleration = 200.0 + 100.0 * (random() % 3);
      (*h)->Jerk = 4000.0;
      (*h)->BufferMode = static_cast<AXO_BufferMode>(random() % 3);
      return h;
    };
    for (std::uint32_t i = 0; i < 2 * kAxes; ++i) halts.push_back(make(i));
    auto check = [&](HaltRunner& h) {
      const std::string found = CheckFlags(h.Rows());
      if (!found.empty()) faults.push_back(found);
      for (const RunRow& r : h.Rows()) ends += r.done + r.aborted;
    };
    const Stream stream;
    bool ended = false;
    while (stream.On(ended)) {
      const std::uint32_t i = random() % halts.size();
      const std::uint32_t axis = i % kAxes;
      switch (random() % 8) {
        case 0: {
          // A move that takes the axis from every Halt on it. Taking a running
          // move away lets the axis queue its own maintain-velocity command,
          // which takes the axis too.
          for (std::uint32_t k = axis; k < halts.size(); k += kAxes) halts[k]->NoteLaterCommand();
          AxoAxisDetachCommand(bench.Axis(axis), moves[axis]->Bufferable());
          const AxoCommandCfgPart1 cfg = MoveTo(static_cast<double>(random() % 20));
          AxoAxisAttachCommand(bench.Axis(axis), moves[axis]->Bufferable(), AXO_BUFFER_MODE_ABORTING,
                               AXO_FB_POLICY_NORMAL, &cfg);
          break;
        }
        case 1:
          // Released, busy or not, and made again.
          check(*halts[i]);
          halts[i] = make(i);
          ++releases;
          break;
        case 2:
          (*halts[i])->Deceleration += 10.0;
          [[fallthrough]];
        default: {
          HaltRunner& h = *halts[i];
          const std::uint8_t execute = random() % 4 == 0 ? static_cast<std::uint8_t>(!h->Execute) : h->Execute;
          if (h->Execute == 0 && execute != 0) {
            // The others on the axis; the starting block's command goes
            // behind every older one, so none of them supersedes it.
            for (std::uint32_t k = axis; k < halts.size(); k += kAxes) {
              if (k != i) halts[k]->NoteLaterCommand();
            }
          }
          ended = Ended(h.Run(execute)) || ended;
          break;
        }
      }
      std::this_thread::yield();
    }
    for (auto& h : halts) check(*h);
    halts.clear();
  });
  blocks.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_GT(releases, 0u);
  EXPECT_GT(ends, 0u);
  bench.Stop();  // the cycle ends before the requesters go
}

// A number shared by two creators would make the second attach fail (259).
TEST(FbConcurrency, CamTablesCreatedInSeveralThreadsGetNamesOfTheirOwn) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  const std::vector<std::uint8_t> image = RisingCamImage();
  const std::string text = "0,2,0,0\n0,0,POLYNOM,0,0\n1,1,POLYNOM,0,0\n2,2,POLYNOM,0,0\n";
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::vector<std::uint32_t>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::uint32_t h = 0;
        const AXO_Result r =
            i % 2 == 0
                ? AXO_CamRefCreate(bench.Registry(), image.data(), static_cast<std::uint32_t>(image.size()), &h)
                : AXO_CamRefCreateFromCsv(bench.Registry(), text.data(), static_cast<std::uint32_t>(text.size()), &h);
        if (r == AXO_OK) handles[t].push_back(h);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& own : handles) {
    EXPECT_EQ(own.size(), static_cast<std::size_t>(kEach));
    for (std::uint32_t h : own) EXPECT_EQ(AXO_CamRefRelease(bench.Registry(), h), AXO_OK);
  }
}

// The moves on their own thread: edges, inputs changed while busy (sent
// every Run by ContinuousUpdate), releases of busy blocks, and the read
// blocks, which read what the cycle writes under the axis lock, while the
// periodic cycle runs the commands and their updates.
TEST(FbConcurrency, MovesOnTheirOwnThreadMeetThePeriodicCycle) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(ThreadedBenchConfig(kAxes)), 0u);
  bench.PowerAll();
  std::vector<std::string> faults;
  std::uint32_t ends = 0, releases = 0;
  std::thread blocks([&] {
    std::mt19937 random(75);
    struct Axis {
      std::unique_ptr<BlockRunner<AXO_FbMoveAbsolute>> absolute;
      std::unique_ptr<BlockRunner<AXO_FbMoveVelocity>> velocity;
      std::unique_ptr<BlockRunner<AXO_FbMoveContinuousAbsolute>> continuous;
      std::unique_ptr<BlockRunner<AXO_FbReadStatus>> status;
      std::unique_ptr<BlockRunner<AXO_FbReadAxisError>> error;
      std::unique_ptr<BlockRunner<AXO_FbReadActualVelocity>> actualVelocity;
      std::unique_ptr<BlockRunner<AXO_FbReadMotionState>> motionState;
      std::unique_ptr<BlockRunner<AXO_FbReadAxisInfo>> info;
    };
    auto fill = [&](auto& h, std::uint32_t axis) {
      h->Make(bench.Registry());
      (**h).Axis = bench.Handle(axis);
      if constexpr (requires { (**h).Jerk; }) {
        (**h).Velocity = 20.0;
        (**h).Acceleration = 400.0;
        (**h).Jerk = 4000.0;
        (**h).ContinuousUpdate = 1;
      }
    };
    auto check = [&](const std::vector<RunRow>& rows) {
      const std::string found = CheckFlags(rows);
      if (!found.empty()) faults.push_back(found);
      for (const RunRow& r : rows) ends += r.done + r.aborted;
    };
    std::vector<Axis> axes(kAxes);
    for (std::uint32_t a = 0; a < kAxes; ++a) {
      Axis& x = axes[a];
      x.absolute = std::make_unique<BlockRunner<AXO_FbMoveAbsolute>>(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
      x.velocity = std::make_unique<BlockRunner<AXO_FbMoveVelocity>>(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
      x.continuous = std::make_unique<BlockRunner<AXO_FbMoveContinuousAbsolute>>(
          AXO_FbMoveContinuousAbsoluteCreate, AXO_FbMoveContinuousAbsoluteRelease);
      x.status = std::make_unique<BlockRunner<AXO_FbReadStatus>>(AXO_FbReadStatusCreate, AXO_FbReadStatusRelease,
                                                                 NoStates<AXO_FbReadStatus>);
      x.error = std::make_unique<BlockRunner<AXO_FbReadAxisError>>(AXO_FbReadAxisErrorCreate,
                                                                   AXO_FbReadAxisErrorRelease,
                                                                   NoStates<AXO_FbReadAxisError>);
      x.actualVelocity = std::make_unique<BlockRunner<AXO_FbReadActualVelocity>>(
          AXO_FbReadActualVelocityCreate, AXO_FbReadActualVelocityRelease, NoStates<AXO_FbReadActualVelocity>);
      x.motionState = std::make_unique<BlockRunner<AXO_FbReadMotionState>>(
          AXO_FbReadMotionStateCreate, AXO_FbReadMotionStateRelease, NoStates<AXO_FbReadMotionState>);
      x.info = std::make_unique<BlockRunner<AXO_FbReadAxisInfo>>(AXO_FbReadAxisInfoCreate, AXO_FbReadAxisInfoRelease,
                                                                NoStates<AXO_FbReadAxisInfo>);
      fill(x.absolute, a);
      fill(x.velocity, a);
      fill(x.continuous, a);
      fill(x.status, a);
      fill(x.error, a);
      fill(x.actualVelocity, a);
      fill(x.motionState, a);
      fill(x.info, a);
    }
    const Stream stream;
    bool ended = false;
    while (stream.On(ended)) {
      Axis& x = axes[random() % kAxes];
      const double target = static_cast<double>(random() % 20);
      const std::uint8_t execute = random() % 3 == 0 ? 1 : 0;
      switch (random() % 6) {
        case 0:
          (*x.absolute)->Position = target;
          if (execute != 0 && (*x.absolute)->Execute == 0) {
            x.velocity->NoteLaterCommand();
            x.continuous->NoteLaterCommand();
          }
          ended = Ended(x.absolute->Run(execute)) || ended;
          break;
        case 1:
          (*x.velocity)->Velocity = 5.0 + target;
          if (execute != 0 && (*x.velocity)->Execute == 0) {
            x.absolute->NoteLaterCommand();
            x.continuous->NoteLaterCommand();
          }
          ended = Ended(x.velocity->Run(execute)) || ended;
          break;
        case 2:
          (*x.continuous)->Position = target;
          (*x.continuous)->EndVelocity = static_cast<double>(random() % 3);
          if (execute != 0 && (*x.continuous)->Execute == 0) {
            x.absolute->NoteLaterCommand();
            x.velocity->NoteLaterCommand();
          }
          ended = Ended(x.continuous->Run(execute)) || ended;
          break;
        case 3: {
          // A busy move released and made again.
          check(x.velocity->Rows());
          const std::uint32_t axis = (*x.velocity)->Axis == bench.Handle(0) ? 0 : 1;
          x.velocity->Destroy();
          x.velocity->ClearRows();
          fill(x.velocity, axis);
          ++releases;
          break;
        }
        default:
          x.status->Run(1);
          x.error->Run(1);
          x.actualVelocity->Run(1);
          (*x.motionState)->Source = random() % 2;  // actual or commanded values
          x.motionState->Run(1);
          x.info->Run(1);
          break;
      }
      std::this_thread::yield();
    }
    for (Axis& x : axes) {
      check(x.absolute->Rows());
      check(x.velocity->Rows());
      check(x.continuous->Rows());
      check(x.status->Rows());
      check(x.actualVelocity->Rows());
      check(x.motionState->Rows());
      check(x.info->Rows());
    }
    axes.clear();
  });
  blocks.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_GT(releases, 0u);
  EXPECT_GT(ends, 0u);
  bench.Stop();
}

// An axis released from the blocks' thread while the periodic cycle runs
// its commands, then made again under its name, round after round: the
// running and the buffered block end with 1205 in their next Run and answer
// their next edges with 1205; ThreadSanitizer sees no race between the
// release's ending of the commands and the cycle.
TEST(FbConcurrency, AnAxisReleasedUnderBusyBlocksWhileTheCycleRuns) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(ThreadedBenchConfig(1)), 0u);
  const auto standing = [&bench] {
    for (int k = 0; k < 20000; ++k) {
      {
        const AxoAxisLockGuard lock(bench.Axis(0));
        if (bench.Axis(0)->state == AXO_AXIS_STATE_STAND_STILL) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    bench.PowerAll();
    ASSERT_TRUE(standing());
    BlockRunner<AXO_FbMoveAbsolute> running(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
    BlockRunner<AXO_FbMoveVelocity> buffered(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
    ASSERT_EQ(running.Make(bench.Registry()), AXO_OK);
    ASSERT_EQ(buffered.Make(bench.Registry()), AXO_OK);
    running->Axis = buffered->Axis = bench.Handle(0);
    running->Position = 1000.0;
    running->Deceleration = buffered->Acceleration = running->Acceleration = 400.0;
    running->Velocity = buffered->Velocity = 20.0;
    running->Jerk = buffered->Jerk = 4000.0;
    buffered->BufferMode = AXO_BUFFER_MODE_BUFFERED;
    // Moving for a varying while (the cycle's own pace).
    for (int k = 0; k < 20000 && running->Active == 0 && running->Error == 0; ++k) {
      running.Run(1);
      buffered.Run(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(running->Active, 1u) << running->ErrorID;
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    ASSERT_EQ(buffered.Run(1).busy, 1u) << buffered->ErrorID;
    ASSERT_EQ(AXO_AxisRefRelease(bench.Registry(), bench.Handle(0)), AXO_OK);
    bench.Forget(0);
    for (const RunRow& row : {running.Run(1), buffered.Run(1)}) {
      EXPECT_EQ(row.errorId, AXO_E_NO_AXIS);
      EXPECT_EQ(row.busy, 0u);
    }
    running.Run(0);
    buffered.Run(0);
    for (const RunRow& row : {running.Run(1), buffered.Run(1)}) {
      EXPECT_EQ(row.errorId, AXO_E_NO_AXIS) << "new edge";
      EXPECT_EQ(row.busy, 0u) << "new edge";
    }
    const AxoFullAxisConfiguration c = bench.Configuration("Axis0", 0);
    std::uint32_t handle = 0;
    ASSERT_EQ(AXO_AxisRefCreate(&handle, &c, 1, bench.Registry()), AXO_OK);
    bench.Replace(0, handle);
  }
  bench.Stop();
}

// Group blocks on their own thread while the periodic cycle runs: the group
// is made, filled, given a transform, enabled, moved and overridden, put
// into ErrorStop, reset, disabled (a member then moves on its own, its
// buffer writing its set-point) and dissolved through the blocks, the read
// blocks reading all along. ThreadSanitizer sees no race, nothing
// deadlocks, and every block's flags pass the checker.
TEST(FbConcurrency, GroupBlocksMeetThePeriodicCycle) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(ThreadedBenchConfig(3)), 0u);
  bench.PowerAll();
  QelRefRegistryEntity* const e = bench.Registry();
  std::vector<std::string> faults;
  std::uint32_t rounds = 0, resets = 0;
  std::thread blocks([&] {
    auto check = [&faults](const auto& rows) {
      const std::string found = CheckFlags(rows);
      if (!found.empty()) faults.push_back(found);
    };
    // Groups take StandStill axes only: the cycle powers them first (a
    // bound only a hang reaches; past it the adds below fail with 265).
    const auto powered = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::uint32_t i = 0; i < 3; ++i) {
      while (AxoAxisGetStateTS(bench.Axis(i)) != AXO_AXIS_STATE_STAND_STILL &&
             std::chrono::steady_clock::now() < powered) {
        std::this_thread::yield();
      }
    }
#define RUNNER_(var, Name, states) BlockRunner<AXO_Fb##Name> var(AXO_Fb##Name##Create, AXO_Fb##Name##Release, states<AXO_Fb##Name>)
    RUNNER_(add, AddAxisToGroup, ExecuteStates);
    RUNNER_(enable, GroupEnable, ExecuteStates);
    RUNNER_(disable, GroupDisable, ExecuteStates);
    RUNNER_(reset, GroupReset, ExecuteStates);
    RUNNER_(kin, SetKinTransform, ExecuteStates);
    RUNNER_(ungroup, UngroupAllAxes, ExecuteStates);
    RUNNER_(override, GroupSetOverride, NoStates);
    RUNNER_(velocity, GroupReadActualVelocity, NoStates);
    RUNNER_(status, GroupReadStatus, NoStates);
    RUNNER_(error, GroupReadError, NoStates);
#undef RUNNER_
    for (auto made : {add.Make(e), enable.Make(e), disable.Make(e), reset.Make(e), kin.Make(e), ungroup.Make(e),
                      override.Make(e), velocity.Make(e), status.Make(e), error.Make(e)}) {
      if (made != AXO_OK) faults.push_back("create " + std::to_string(made));
    }
    BenchTransform identity;
    velocity->CoordSystem = 1;
    kin->KinTransform = identity.Table();
    TestRequester move(bench.Env());
    // Runs a block until it ends (bounded), then lowers its input.
    auto edge = [](auto& h, std::uint32_t limit = 3000) {
      h.Run(1);
      for (std::uint32_t k = 0; k < limit && h.States().mainState == 0; ++k) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        h.Run(1);
      }
      const AXO_Result code = h->ErrorID;
      h.Run(0);
      return code;
    };
    auto reads = [&](std::uint32_t group) {
      velocity->AxesGroup = status->AxesGroup = error->AxesGroup = override->AxesGroup = group;
      velocity.Run(1);
      status.Run(1);
      error.Run(1);
    };
    const auto end = std::chrono::steady_clock::now() + kStream;
    while (std::chrono::steady_clock::now() < end) {
      std::uint32_t group = 0;
      for (std::uint32_t i = 0; i < 3; ++i) {
        add->AxesGroup = group;
        add->Axis = bench.Handle(i);
        add->IdentInGroup = i;
        if (const AXO_Result code = edge(add); code != AXO_OK) faults.push_back("add " + std::to_string(code));
        group = add->AxesGroup;
      }
      enable->AxesGroup = disable->AxesGroup = reset->AxesGroup = kin->AxesGroup = ungroup->AxesGroup = group;
      if (const AXO_Result code = edge(kin); code != AXO_OK) faults.push_back("transform " + std::to_string(code));
      if (const AXO_Result code = edge(enable); code != AXO_OK) faults.push_back("enable " + std::to_string(code));
      AxoAxesGroup* const g = AxoFbResolveGroup(e, group);
      if (g == nullptr) {
        faults.push_back("no group");
        break;
      }
      const double target[AXO_ENV_GROUP_MAX_AXES] = {1.0 + rounds % 3, 2.0, -1.0};
      AxoCommandCfgPart4 cfg{};
      cfg.target = target;
      cfg.velocityLimit = 20.0;
      cfg.accelerationLimit = 400.0;
      cfg.jerkLimit = 4000.0;
      cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
      AxoGroupSetMoving(g);
      if (AxoGroupAppendCommand(g, move.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg) != AXO_OK) {
        faults.push_back("move in state " + std::to_string(AxoFbGroupState(g)));
      }
      override->VelFactor = 0.5 + 0.1 * (rounds % 5);
      // Reads while the move runs (overridden), until it ends.
      for (std::uint32_t k = 0; k < 5000 && AxoFbGroupState(g) == AXO_GROUP_STATE_MOVING; ++k) {
        override.Run(1);
        reads(group);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      override.Run(0);
      AxoGroupReleaseCommandId(g, move.Bufferable());
      // A stop as a member fault would give (the members' own resets are
      // the unit tests'), then the group reset.
      AxoGroupSetErrorstop(g, AXO_E_DRIVE_FAULT);
      reads(group);
      if (const AXO_Result code = edge(reset); code == AXO_OK) {
        ++resets;
      } else {
        faults.push_back("reset " + std::to_string(code));
      }
      reads(group);
      if (const AXO_Result code = edge(disable); code != AXO_OK) {
        faults.push_back("disable " + std::to_string(code));
      }
      {
        // A member of the Disabled group moves on its own, to its end.
        TestRequester own(bench.Env());
        const AxoCommandCfgPart1 cfg = MoveTo(rounds % 2 == 0 ? 0.5 : 1.5);
        if (AxoAxisAttachCommand(bench.Axis(0), own.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL,
                                 &cfg) != AXO_OK) {
          faults.push_back("member move");
        }
        for (std::uint32_t k = 0; k < 5000 && (own.goalCall.load() == 0 ||
                                                AxoAxisGetStateTS(bench.Axis(0)) != AXO_AXIS_STATE_STAND_STILL);
             ++k) {
          reads(group);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (own.goalCall.load() == 0) faults.push_back("member move never ended");
        AxoAxisDetachCommand(bench.Axis(0), own.Bufferable());
      }
      if (const AXO_Result code = edge(ungroup); code != AXO_OK) faults.push_back("ungroup " + std::to_string(code));
      reads(group);
      ++rounds;
    }
    velocity.Run(0);
    status.Run(0);
    error.Run(0);
    check(add.Rows());
    check(enable.Rows());
    check(reset.Rows());
    check(kin.Rows());
    check(ungroup.Rows());
    check(velocity.Rows());
    check(status.Rows());
    check(error.Rows());
  });
  blocks.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_GT(rounds, 0u);
  EXPECT_GT(resets, 0u);
  bench.Stop();
}


// Power, Stop and Home on their own thread while the periodic cycle runs:
// Power's exchange with the axis under its lock against the cycle's, the
// internal Stop braking a moving axis before power off, Stop holding and
// letting go, homings started and aborted. ThreadSanitizer sees no race and
// nothing deadlocks.
TEST(FbConcurrency, PowerStopAndHomeOnTheirOwnThreadMeetThePeriodicCycle) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(ThreadedBenchConfig(kAxes)), 0u);
  ASSERT_TRUE(ScriptPowerAttained(bench, 30));
  for (std::uint32_t a = 0; a < kAxes; ++a) {
    AxoAxisLockGuard lock(bench.Axis(a));  // the running cycle reads the policy
    bench.Axis(a)->stopPolicy = 1;
  }
  std::uint32_t powered = 0, ends = 0;
  std::thread blocks([&] {
    std::mt19937 random(79);
    struct Axis {
      std::unique_ptr<BlockRunner<AXO_FbPower>> power;
      std::unique_ptr<BlockRunner<AXO_FbStop>> stop;
      std::unique_ptr<BlockRunner<AXO_FbHome>> home;
      std::unique_ptr<BlockRunner<AXO_FbMoveVelocity>> velocity;
    };
    std::vector<Axis> axes(kAxes);
    for (std::uint32_t a = 0; a < kAxes; ++a) {
      Axis& x = axes[a];
      x.power = std::make_unique<BlockRunner<AXO_FbPower>>(AXO_FbPowerCreate, AXO_FbPowerRelease,
                                                           NoStates<AXO_FbPower>);
      x.stop = std::make_unique<BlockRunner<AXO_FbStop>>(AXO_FbStopCreate, AXO_FbStopRelease);
      x.home = std::make_unique<BlockRunner<AXO_FbHome>>(AXO_FbHomeCreate, AXO_FbHomeRelease);
      x.velocity = std::make_unique<BlockRunner<AXO_FbMoveVelocity>>(AXO_FbMoveVelocityCreate,
                                                                     AXO_FbMoveVelocityRelease);
      x.power->Make(bench.Registry());
      x.stop->Make(bench.Registry());
      x.home->Make(bench.Registry());
      x.velocity->Make(bench.Registry());
      (**x.power).Axis = (**x.stop).Axis = (**x.home).Axis = (**x.velocity).Axis = bench.Handle(a);
      (**x.power).EnablePositive = (**x.power).EnableNegative = 1;
      (**x.stop).Deceleration = 500.0;
      (**x.stop).Jerk = 5000.0;
      (**x.velocity).Velocity = 10.0;
      (**x.velocity).Acceleration = 200.0;
      (**x.velocity).Jerk = 2000.0;
    }
    const Stream stream;
    bool ended = false;
    while (stream.On(ended)) {
      Axis& x = axes[random() % kAxes];
      const std::uint8_t level = random() % 4 != 0 ? 1 : 0;
      switch (random() % 8) {
        case 0:
          x.power->Run(random() % 16 != 0 ? 1 : 0);  // mostly on
          powered += (**x.power).Valid;
          break;
        case 1:
          ended = x.stop->Run(random() % 3 == 0 ? level : 0).done != 0 || ended;
          break;
        case 2:
          ended = Ended(x.home->Run(level)) || ended;
          break;
        case 3:
          x.velocity->Run(level);
          break;
        default:
          x.power->Run();  // as it is
          break;
      }
      std::this_thread::yield();
    }
    for (Axis& x : axes) {
      for (const RunRow& r : x.stop->Rows()) ends += r.done;
      for (const RunRow& r : x.home->Rows()) ends += r.done + r.aborted;
    }
    axes.clear();
  });
  blocks.join();
  EXPECT_GT(powered, 0u);
  EXPECT_GT(ends, 0u);
  bench.Stop();
}

// The coupling blocks on their own thread: GearIn (edges, ratio updates by
// ContinuousUpdate, releases while coupled), CombineAxes (mode updates by
// edges) and Unsync on both slaves, while the periodic cycle runs the
// couplings and the masters. A slave stops only when a released GearIn took
// its command, however the block's calls and the late cycles interleave.
TEST(FbConcurrency, CouplingsOnTheirOwnThreadMeetThePeriodicCycle) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(ThreadedBenchConfig(4)), 0u);
  bench.PowerAll();
  std::vector<std::string> faults;
  std::uint32_t coupled = 0, releases = 0;
  bool timedOut = false;
  std::thread blocks([&] {
    std::mt19937 random(78);
    auto check = [&](const std::vector<RunRow>& rows) {
      const std::string found = CheckFlags(rows);
      if (!found.empty()) faults.push_back(found);
    };
    // Masters 0 and 3 at constant velocities, once the cycle has powered
    // them; the couplings start on masters at constant velocity.
    const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto waiting = [&] {
      std::this_thread::yield();
      if (std::chrono::steady_clock::now() < ready) return true;
      timedOut = true;
      return false;
    };
    while (AxoAxisGetStateTS(bench.Axis(0)) != AXO_AXIS_STATE_STAND_STILL ||
           AxoAxisGetStateTS(bench.Axis(3)) != AXO_AXIS_STATE_STAND_STILL) {
      if (!waiting()) return;
    }
    BlockRunner<AXO_FbMoveVelocity> m0(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
    BlockRunner<AXO_FbMoveVelocity> m3(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
    for (auto* m : {&m0, &m3}) {
      m->Make(bench.Registry());
      (**m).Axis = bench.Handle(m == &m0 ? 0 : 3);
      (**m).Velocity = m == &m0 ? 10.0 : 4.0;
      (**m).Acceleration = 500.0;
      (**m).Jerk = 5000.0;
      (**m).Execute = 1;
    }
    // Through the records: the runners' rows would grow while waiting.
    while ((*m0).InVelocity == 0 || (*m3).InVelocity == 0) {
      (*m0).Run(m0.Record());
      (*m3).Run(m3.Record());
      if (!waiting()) return;
    }
    auto gear = std::make_unique<BlockRunner<AXO_FbGearIn>>(AXO_FbGearInCreate, AXO_FbGearInRelease);
    auto makeGear = [&] {
      gear->Make(bench.Registry());
      (**gear).Master = bench.Handle(0);
      (**gear).Slave = bench.Handle(1);
      (**gear).Acceleration = 500.0;
      (**gear).Deceleration = 5000.0;
      (**gear).ContinuousUpdate = 1;
    };
    makeGear();
    BlockRunner<AXO_FbCombineAxes> combine(AXO_FbCombineAxesCreate, AXO_FbCombineAxesRelease);
    combine.Make(bench.Registry());
    (*combine).Master1 = bench.Handle(0);
    (*combine).Master2 = bench.Handle(3);
    (*combine).Slave = bench.Handle(2);
    BlockRunner<AXO_FbUnsync> unsync(AXO_FbUnsyncCreate, AXO_FbUnsyncRelease, ExecuteStates<AXO_FbUnsync>);
    unsync.Make(bench.Registry());
    SlaveResets resets(bench, {1, 2});
    // In slots of 300 ms: a new ratio and mode at the start of each (a ramp
    // of about 150 ms, then coupled), Unsync in its last 50 ms on one slave.
    const auto start = std::chrono::steady_clock::now();
    const Stream stream;
    std::uint32_t releasedIn = 0;
    while (stream.On(releases != 0 && coupled != 0)) {
      resets.Run(faults);
      const auto into = std::chrono::steady_clock::now() - start;
      const auto slot = static_cast<std::uint32_t>(into / std::chrono::milliseconds(300));
      const bool unsyncing = into % std::chrono::milliseconds(300) > std::chrono::milliseconds(250);
      const std::uint8_t execute = random() % 3 != 0 ? 1 : 0;
      switch (random() % 6) {
        case 0:
          (**gear).RatioNumerator = 1 + static_cast<std::int32_t>(slot % 3);
          gear->Run(execute);
          coupled += (**gear).InGear;
          break;
        case 1:
          (*combine).CombineMode = slot % 2;
          combine.Run(execute);
          coupled += (*combine).InSync;
          break;
        case 2:
          (*unsync).Axis = bench.Handle(slot % 2 == 0 ? 1 : 2);
          if (unsyncing && (*unsync).Execute == 0) {
            gear->NoteLaterCommand();
            combine.NoteLaterCommand();
          }
          unsync.Run(unsyncing ? 1 : 0);
          break;
        case 3:
          if (slot != releasedIn && random() % 64 == 0) {
            // Once a slot, a GearIn released, coupled or not, and made again.
            releasedIn = slot;
            check(gear->Rows());
            gear->Destroy();
            gear->ClearRows();
            makeGear();
            ++releases;
          }
          break;
        default:
          m0.Run(1);
          m3.Run(1);
          break;
      }
      std::this_thread::yield();
    }
    check(gear->Rows());
    check(combine.Rows());
    check(unsync.Rows());
  });
  blocks.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_FALSE(timedOut) << "the masters never reached their velocities";
  EXPECT_GT(releases, 0u);
  EXPECT_GT(coupled, 0u);
  bench.Stop();
}

// CamIn and GearInPos on their own thread: edges (the cycle reads CamIn's
// Execute), waits, approaches, following and releases while coupled, as the
// periodic cycle runs the masters and the couplings.
TEST(FbConcurrency, CamAndGearInPosOnTheirOwnThreadMeetThePeriodicCycle) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(ThreadedBenchConfig(4)), 0u);
  bench.PowerAll();
  const char text[] = "0,2,0,0\n0,0,POLYNOM,0,0\n5,2,POLYNOM,0,0\n10,4,POLYNOM,0,0\n";
  std::uint32_t table = 0;
  ASSERT_EQ(AXO_CamRefCreateFromCsv(bench.Registry(), text, sizeof text - 1, &table), AXO_OK);
  std::vector<std::string> faults;
  std::uint32_t following = 0, releases = 0;
  bool timedOut = false;
  std::thread blocks([&] {
    std::mt19937 random(81);
    const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (AxoAxisGetStateTS(bench.Axis(0)) != AXO_AXIS_STATE_STAND_STILL ||
           AxoAxisGetStateTS(bench.Axis(2)) != AXO_AXIS_STATE_STAND_STILL) {
      std::this_thread::yield();
      if (std::chrono::steady_clock::now() > ready) {
        timedOut = true;
        return;
      }
    }
    BlockRunner<AXO_FbMoveVelocity> m0(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
    BlockRunner<AXO_FbMoveVelocity> m2(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
    for (auto* m : {&m0, &m2}) {
      m->Make(bench.Registry());
      (**m).Axis = bench.Handle(m == &m0 ? 0 : 2);
      (**m).Velocity = 10.0;
      (**m).Acceleration = 500.0;
      (**m).Jerk = 5000.0;
      (**m).Execute = 1;
    }
    BlockRunner<AXO_FbCamTableSelect> select(AXO_FbCamTableSelectCreate, AXO_FbCamTableSelectRelease,
                                             ExecuteStates<AXO_FbCamTableSelect>);
    select.Make(bench.Registry());
    (*select).Master = bench.Handle(0);
    (*select).Slave = bench.Handle(1);
    (*select).CamTable = table;
    (*select).Periodic = 1;
    (*select).MasterAbsolute = (*select).SlaveAbsolute = 1;
    select.Run(1);
    auto cam = std::make_unique<BlockRunner<AXO_FbCamIn>>(AXO_FbCamInCreate, AXO_FbCamInRelease);
    auto gear = std::make_unique<BlockRunner<AXO_FbGearInPos>>(AXO_FbGearInPosCreate, AXO_FbGearInPosRelease);
    auto make = [&] {
      cam->Make(bench.Registry());
      (**cam).Master = bench.Handle(0);
      (**cam).Slave = bench.Handle(1);
      (**cam).CamTableID = (*select).CamTableID;
      gear->Make(bench.Registry());
      (**gear).Master = bench.Handle(2);
      (**gear).Slave = bench.Handle(3);
      (**gear).MasterStartDistance = 1.0;
      (**gear).Velocity = 100.0;
      (**gear).Acceleration = 1000.0;
      (**gear).Deceleration = 10000.0;
    };
    make();
    SlaveResets resets(bench, {1, 3});
    const auto start = std::chrono::steady_clock::now();
    const Stream stream;
    std::uint32_t releasedIn = 0;
    while (stream.On(releases != 0 && following != 0)) {
      resets.Run(faults);
      const auto slot = static_cast<std::uint32_t>((std::chrono::steady_clock::now() - start) /
                                                   std::chrono::milliseconds(400));
      // Execute mostly high; the cycle reads CamIn's, so it is written as
      // the cycle reads it.
      const std::uint8_t execute = random() % 8 != 0 ? 1 : 0;
      switch (random() % 4) {
        case 0: {
          std::atomic_ref<std::uint8_t>((**cam).Execute).store(execute, std::memory_order_relaxed);
          // Sync positions ahead of the master: one table period on.
          {
            AxoAxisLockGuard lock(bench.Axis(0));
            (**cam).MasterOffset = 10.0 * std::ceil(bench.Axis(0)->commandedPosition / 10.0);
          }
          cam->Run();
          following += (**cam).InSync;
          break;
        }
        case 1:
          (**gear).MasterSyncPosition = 5.0 * (slot + 2);
          (**gear).SlaveSyncPosition = (**gear).MasterSyncPosition;
          gear->Run(execute);
          following += (**gear).InSync;
          break;
        case 2:
          if (slot != releasedIn && random() % 64 == 0) {
            // Once a slot, both released wherever they are, and made again.
            releasedIn = slot;
            cam->Destroy();
            gear->Destroy();
            make();
            ++releases;
          }
          break;
        default:
          m0.Run(1);
          m2.Run(1);
          break;
      }
      std::this_thread::yield();
    }
    // A starved machine may end the stream before either block got its
    // slave in step: both then run with Execute held until one does
    // (bounded; only a block that never couples takes that long).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (following == 0 && std::chrono::steady_clock::now() < bound) {
      resets.Run(faults);
      // A block that failed (on a slave in ErrorStop) starts again on an edge.
      std::atomic_ref<std::uint8_t>((**cam).Execute).store((**cam).Error == 0 ? 1 : 0, std::memory_order_relaxed);
      if ((**cam).Busy == 0) {
        AxoAxisLockGuard lock(bench.Axis(0));
        (**cam).MasterOffset = 10.0 * std::ceil(bench.Axis(0)->commandedPosition / 10.0);
      }
      cam->Run();
      gear->Run((**gear).Error == 0 ? 1 : 0);
      following += (**cam).InSync + (**gear).InSync;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cam->Destroy();
    gear->Destroy();
  });
  blocks.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_FALSE(timedOut) << "the axes never stood still";
  EXPECT_GT(releases, 0u);
  EXPECT_GT(following, 0u);
  EXPECT_EQ(AXO_CamRefRelease(bench.Registry(), table), AXO_OK);
  bench.Stop();
}

// The remaining length on the blocks' thread while blended squares run on
// the periodic cycle and its blend worker: the block reads the buffer, the
// movables and their executed sequences under the group buffer's lock.
// ThreadSanitizer sees no race; every reading is a length on the square.
TEST(FbConcurrency, RemainingLengthReadsWhileBlendedMovesRun) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(ThreadedBenchConfig(2)), 0u);
  bench.PowerAll();
  QelRefRegistryEntity* const e = bench.Registry();
  std::vector<std::string> faults;
  std::uint32_t readings = 0;
  std::thread blocks([&] {
    const auto powered = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::uint32_t i = 0; i < 2; ++i) {
      while (AxoAxisGetStateTS(bench.Axis(i)) != AXO_AXIS_STATE_STAND_STILL &&
             std::chrono::steady_clock::now() < powered) {
        std::this_thread::yield();
      }
    }
    std::uint32_t group = 0;
    if (const AXO_Result made = MakeGroup(e, {bench.Handle(0), bench.Handle(1)}, &group); made != AXO_OK) {
      faults.push_back("group " + std::to_string(made));
    }
    BlockRunner<AXO_FbGroupTrajectoryRemainingLength> remaining(
        AXO_FbGroupTrajectoryRemainingLengthCreate, AXO_FbGroupTrajectoryRemainingLengthRelease,
        NoStates<AXO_FbGroupTrajectoryRemainingLength>);
    remaining.Make(e);
    remaining->AxesGroup = group;
    const double corners[4][2] = {{4, 0}, {4, 4}, {0, 4}, {0, 0}};
    std::vector<std::unique_ptr<BlockRunner<AXO_FbMoveLinearAbsolute>>> moves;
    for (std::uint32_t i = 0; i < 4; ++i) {
      moves.push_back(std::make_unique<BlockRunner<AXO_FbMoveLinearAbsolute>>(AXO_FbMoveLinearAbsoluteCreate,
                                                                             AXO_FbMoveLinearAbsoluteRelease));
      auto& m = *moves.back();
      m.Make(e);
      m->AxesGroup = group;
      m->Position[0] = corners[i][0];
      m->Position[1] = corners[i][1];
      m->Velocity = 40.0;
      m->Acceleration = 400.0;
      m->Jerk = 4000.0;
      m->BufferMode = i == 0 ? AXO_BUFFER_MODE_ABORTING : AXO_BUFFER_MODE_BLENDING_PREVIOUS;
      m->TransitionMode = 3;
      m->TransitionParameter[0] = 0.5;
    }
    const auto end = std::chrono::steady_clock::now() + kStream;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& m : moves) m->Run(0);
      for (auto& m : moves) m->Run(1);
      for (std::uint32_t k = 0; k < 5000 && (*moves.back())->Done == 0 && (*moves.back())->Error == 0; ++k) {
        for (auto& m : moves) m->Run();
        remaining.Run(1);
        ++readings;
        if (remaining->Error != 0 || remaining->RemainingLength < 0.0 || remaining->RemainingLength > 16.0 + 1e-6) {
          faults.push_back("remaining " + std::to_string(remaining->RemainingLength) + " error " +
                           std::to_string(remaining->ErrorID));
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      for (auto& m : moves) {
        if ((*m)->Error != 0) faults.push_back("move " + std::to_string((*m)->ErrorID));
      }
      if (!faults.empty()) break;
    }
    remaining.Run(0);
    const std::string found = CheckFlags(remaining.Rows());
    if (!found.empty()) faults.push_back(found);
    for (auto& m : moves) m->Run(0);
    AxoGroupSetDisabled(AxoFbResolveGroup(e, group));
  });
  blocks.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_GT(readings, 0u);
  bench.Stop();
}

}  // namespace
}  // namespace Qel::Axo::Test
