// The blocks as a host runs them, under load from three block threads at
// once, against the periodic cycle at 1 ms: six axes created with their own
// lock and buffer locks on, three of them in a group. The motion thread runs
// Power on every axis, moves on a master (blended, so the blend workers
// plan), GearIn and CamIn on two slaves and a blended MovePath on the group,
// and resets what a power-off left in ErrorStop. The read thread starts and
// stops read and length blocks on every axis and on the group. The third
// thread creates and releases blocks of its own, cam tables and time tables.
// Each block is run by one thread only; axes are released by the test's
// thread after every block thread has been joined. ThreadSanitizer and ASan
// watch: no race, no deadlock, no leak; every block's outputs pass the flag
// checker and every command ends once the threads stop.
//
// The soak runs 10 s under ThreadSanitizer and 5 s otherwise (QEL_SOAK_SECONDS
// asks for less); 32-bit ARM runs under emulation and gets a second. The
// cycle thread asks for SCHED_FIFO; where that is refused it runs at normal
// priority, which the test says and accepts.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "cam_images.h"
#include "command_bench.h"
#include "fb/mc_fb_group.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_group.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_fb_cam.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_group_read.h"
#include "motion_engine/axo_fb_group_trajectory.h"
#include "motion_engine/axo_fb_halt.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_path.h"
#include "motion_engine/axo_fb_power.h"
#include "motion_engine/axo_fb_read.h"
#include "motion_engine/axo_fb_reset.h"
#include "motion_engine/axo_path_data.h"
#include "motion_engine/axo_time_data.h"
#include "motion_engine/axo_timing.h"
#include "soak_support.h"
#include "threaded_bench.h"

namespace Qel::Axo::Test {
namespace {

constexpr std::uint32_t kSoakAxes = 6;
constexpr std::uint32_t kMaster = 0, kGearSlave = 1, kCamSlave = 2, kFirstMember = 3;

// Faults found on one thread, handed over at its end.
struct Faults {
  std::vector<std::string> found;
  template <class Runner>
  void Check(Runner& r) {
    const std::string f = CheckFlags(r.Rows());
    if (!f.empty()) found.push_back(f);
    r.ClearRows();  // the rows of a long soak are checked as they come
  }
};

template <class T>
using Runner = std::unique_ptr<BlockRunner<T>>;
template <class T>
Runner<T> MakeRunner(QelRefRegistryEntity* e, AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*),
                     BlockStates (*states)(T*), Faults& faults) {
  auto r = std::make_unique<BlockRunner<T>>(create, release, states);
  if (const AXO_Result made = r->Make(e); made != AXO_OK) faults.found.push_back("create " + std::to_string(made));
  return r;
}
#define SOAK_RUNNER(Name, states) \
  MakeRunner<AXO_Fb##Name>(e, AXO_Fb##Name##Create, AXO_Fb##Name##Release, states<AXO_Fb##Name>, faults)

AXO_MovePoint Point(double x, double y, double z, AXO_BufferMode mode) {
  AXO_MovePoint p{};
  p.position[0] = x;
  p.position[1] = y;
  p.position[2] = z;
  p.pointType = 1;
  p.velocity = 20.0;
  p.acceleration = 200.0;
  p.deceleration = 2000.0;
  p.bufferMode = mode;
  return p;
}

TEST(FbSoak, ThreeBlockThreadsMeetThePeriodicCycleWithoutRaceOrDeadlock) {
  const double seconds = SoakSeconds();
  const bool fifo = RealtimePermitted();
  if (!fifo) std::printf("SCHED_FIFO refused: the cycle thread runs at normal priority\n");
  AxisBench bench;
  ASSERT_EQ(bench.Start(ThreadedBenchConfig(kSoakAxes, fifo ? 50 : 0)), 0u);
  ASSERT_TRUE(ScriptPowerAttained(bench, 5));
  QelRefRegistryEntity* const e = bench.Registry();
  const std::uint32_t cyclesBefore = AXO_TimingGetElapsedCycles();
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> group{0};  // published by the motion thread once made
  auto ready = [](AxoAxis* a) { return AxoAxisGetStateTS(a) == AXO_AXIS_STATE_STAND_STILL; };

  Faults motionFaults, readFaults, adminFaults;
  std::uint32_t inGear = 0, inSync = 0, pathsDone = 0;
  std::atomic<std::uint32_t> moves{0};
  std::thread motion([&] {
    Faults& faults = motionFaults;
    std::mt19937 random(84);
    std::vector<Runner<AXO_FbPower>> power;
    std::vector<Runner<AXO_FbReset>> reset;
    for (std::uint32_t a = 0; a < kSoakAxes; ++a) {
      power.push_back(SOAK_RUNNER(Power, NoStates));
      reset.push_back(SOAK_RUNNER(Reset, ExecuteStates));
      (*power[a])->Axis = (*reset[a])->Axis = bench.Handle(a);
      (*power[a])->EnablePositive = (*power[a])->EnableNegative = 1;
    }
    // Power on, bounded by a limit only a hang reaches.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool all = false; !all && std::chrono::steady_clock::now() < bound;) {
      all = true;
      for (std::uint32_t a = 0; a < kSoakAxes; ++a) {
        power[a]->Run(1);
        all = all && ready(bench.Axis(a));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The group of the last three axes, enabled.
    auto add = SOAK_RUNNER(AddAxisToGroup, ExecuteStates);
    std::uint32_t g = 0;
    for (std::uint32_t i = 0; i < 3; ++i) {
      (*add)->AxesGroup = g;
      (*add)->Axis = bench.Handle(kFirstMember + i);
      (*add)->IdentInGroup = i;
      add->Run(1);
      if ((*add)->ErrorID != AXO_OK) faults.found.push_back("add " + std::to_string((*add)->ErrorID));
      g = (*add)->AxesGroup;
      add->Run(0);
    }
    auto enable = SOAK_RUNNER(GroupEnable, ExecuteStates);
    (*enable)->AxesGroup = g;
    enable->Run(1);
    if ((*enable)->ErrorID != AXO_OK) faults.found.push_back("enable " + std::to_string((*enable)->ErrorID));
    group.store(g);
    // A closed path of blended lines.
    std::uint32_t path = 0;
    if (AXO_PathRefCreate(e, &path, 8) != AXO_OK) faults.found.push_back("path");
    const AXO_MovePoint corners[] = {Point(4, 0, 1, AXO_BUFFER_MODE_ABORTING),
                                     Point(4, 4, 2, AXO_BUFFER_MODE_BLENDING_PREVIOUS),
                                     Point(0, 4, 1, AXO_BUFFER_MODE_BLENDING_PREVIOUS),
                                     Point(0, 0, 0, AXO_BUFFER_MODE_BLENDING_PREVIOUS)};
    for (const AXO_MovePoint& p : corners) AXO_PathRefPushBack(e, path, &p);
    auto movePath = SOAK_RUNNER(MovePath, MotionStates);
    (*movePath)->AxesGroup = g;
    (*movePath)->Path = path;
    // The master's moves; the slaves' couplings.
    auto velocity = SOAK_RUNNER(MoveVelocity, MotionStates);
    auto absolute = SOAK_RUNNER(MoveAbsolute, MotionStates);
    (*velocity)->Axis = (*absolute)->Axis = bench.Handle(kMaster);
    (*velocity)->Acceleration = (*absolute)->Acceleration = (*absolute)->Deceleration = 300.0;
    (*velocity)->Jerk = (*absolute)->Jerk = 3000.0;
    (*absolute)->Velocity = 30.0;
    auto gear = SOAK_RUNNER(GearIn, MotionStates);
    (*gear)->Master = bench.Handle(kMaster);
    (*gear)->Slave = bench.Handle(kGearSlave);
    (*gear)->Acceleration = 1000.0;
    (*gear)->Deceleration = 10000.0;
    (*gear)->ContinuousUpdate = 1;
    const char text[] = "0,2,0,0\n0,0,POLYNOM,0,0\n5,2,POLYNOM,0,0\n10,4,POLYNOM,0,0\n";
    std::uint32_t table = 0;
    if (AXO_CamRefCreateFromCsv(e, text, sizeof text - 1, &table) != AXO_OK) faults.found.push_back("cam table");
    auto select = SOAK_RUNNER(CamTableSelect, ExecuteStates);
    (*select)->Master = bench.Handle(kMaster);
    (*select)->Slave = bench.Handle(kCamSlave);
    (*select)->CamTable = table;
    (*select)->Periodic = (*select)->MasterAbsolute = (*select)->SlaveAbsolute = 1;
    select->Run(1);
    auto cam = SOAK_RUNNER(CamIn, MotionStates);
    (*cam)->Master = bench.Handle(kMaster);
    (*cam)->Slave = bench.Handle(kCamSlave);
    (*cam)->CamTableID = (*select)->CamTableID;

    while (!stop.load()) {
      // Inputs mostly high: the couplings get their slaves in step.
      const std::uint8_t level = random() % 24 != 0 ? 1 : 0;
      switch (random() % 10) {
        case 0:
          // The master changes its motion now and then only: a master that
          // keeps accelerating lets no slave ramp into step.
          if (random() % 16 != 0) break;
          if ((*velocity)->Execute == 0) absolute->NoteLaterCommand();
          (*velocity)->Velocity = 5.0 + random() % 15;
          (*velocity)->BufferMode = random() % 2 ? AXO_BUFFER_MODE_ABORTING : AXO_BUFFER_MODE_BLENDING_LOW;
          velocity->Run(level);
          moves += level;
          break;
        case 1: {
          if (random() % 16 != 0) break;
          if ((*absolute)->Execute == 0) velocity->NoteLaterCommand();
          AxoAxisLockGuard lock(bench.Axis(kMaster));
          (*absolute)->Position = bench.Axis(kMaster)->commandedPosition + static_cast<double>(random() % 20) - 5.0;
          (*absolute)->BufferMode = random() % 2 ? AXO_BUFFER_MODE_ABORTING : AXO_BUFFER_MODE_BLENDING_PREVIOUS;
        }
          absolute->Run(level);
          break;
        case 2:
          if (random() % 64 == 0) (*gear)->RatioNumerator = 1 + static_cast<std::int32_t>(random() % 2);
          gear->Run(level);
          inGear += (*gear)->InGear;
          break;
        case 3:
          std::atomic_ref<std::uint8_t>((*cam)->Execute).store(level, std::memory_order_relaxed);
          if ((*cam)->Busy == 0) {
            // Sync one table period ahead of the master.
            AxoAxisLockGuard lock(bench.Axis(kMaster));
            (*cam)->MasterOffset = 10.0 * std::ceil(bench.Axis(kMaster)->commandedPosition / 10.0);
          }
          cam->Run();
          inSync += (*cam)->InSync;
          break;
        case 4:
          // The path runs to its end and starts again.
          if ((*movePath)->Done != 0) ++pathsDone;
          movePath->Run((*movePath)->Done != 0 || (*movePath)->Error != 0 ? 0 : 1);
          break;
        case 5:
          if (random() % 64 == 0) {
            // A power cut on the master or a slave, now and then: ErrorStop
            // where it moved, Reset and Power bring it back.
            const std::uint32_t a = random() % 3;
            power[a]->Run(0);
          }
          break;
        case 6: {
          const std::uint32_t a = random() % kSoakAxes;
          reset[a]->Run(AxoAxisGetStateTS(bench.Axis(a)) == AXO_AXIS_STATE_ERROR_STOP ? 1 : 0);
          break;
        }
        default:
          for (auto& p : power) p->Run(1);
          break;
      }
      if (random() % 256 == 0) {
        faults.Check(*velocity);
        faults.Check(*absolute);
        faults.Check(*gear);
        faults.Check(*cam);
        faults.Check(*movePath);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
    }
    // Released while they may run: couplings, the path's block, the
    // master's moves; then the path, the selection and the table.
    velocity->Run(0);
    absolute->Run(0);
    // The group stopped (the path aborted) before its block goes, as a host
    // ends a path: a group command taken away mid-path leaves the group
    // without set-points, which puts it into ErrorStop 269 with its moving
    // members braking, and UngroupAllAxes would need a GroupReset first.
    auto groupStop = SOAK_RUNNER(GroupStop, MotionStates);
    (*groupStop)->AxesGroup = g;
    (*groupStop)->Deceleration = 2000.0;
    (*groupStop)->Jerk = 20000.0;
    movePath->NoteLaterCommand();
    groupStop->Run(1);
    for (std::uint32_t k = 0; k < 3000 && (*groupStop)->Done == 0 && (*groupStop)->Error == 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      groupStop->Run(1);
      movePath->Run();
    }
    if ((*groupStop)->Done == 0) faults.found.push_back("GroupStop " + std::to_string((*groupStop)->ErrorID));
    groupStop->Run(0);
    // Execute low lets the group go to Standby, but the cycle makes that
    // step: UngroupAllAxes before it would find the group still Stopping.
    auto groupStatus = SOAK_RUNNER(GroupReadStatus, NoStates);
    (*groupStatus)->AxesGroup = g;
    groupStatus->Run(1);
    for (std::uint32_t k = 0; k < 3000 && (*groupStatus)->GroupStopping != 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      groupStatus->Run(1);
    }
    if ((*groupStatus)->GroupStandby == 0) {
      auto& st = *groupStatus;
      faults.found.push_back("the group did not come to Standby: moving " + std::to_string(st->GroupMoving) +
                             " errorstop " + std::to_string(st->GroupErrorStop) + " stopping " +
                             std::to_string(st->GroupStopping) + " disabled " + std::to_string(st->GroupDisabled) +
                             " valid " + std::to_string(st->Valid) + " error " + std::to_string(st->ErrorID));
    }
    groupStatus.reset();
    faults.Check(*groupStop);
    faults.Check(*velocity);
    faults.Check(*absolute);
    faults.Check(*gear);
    faults.Check(*cam);
    faults.Check(*movePath);
    for (auto& r : reset) faults.Check(*r);
    for (auto& p : power) faults.Check(*p);
    cam.reset();
    gear.reset();
    movePath.reset();
    velocity.reset();
    absolute.reset();
    if (const AXO_Result r = AXO_PathRefRelease(e, path); r != AXO_OK) {
      faults.found.push_back("path release " + std::to_string(r));
    }
    select.reset();
    if (const AXO_Result r = AXO_CamRefRelease(e, table); r != AXO_OK) {
      faults.found.push_back("cam release " + std::to_string(r));
    }
    group.store(0);  // the read thread has stopped before this
    auto runToEnd = [&](auto& r, const char* name) {
      r.Run(1);
      for (std::uint32_t k = 0; k < 3000 && r->Done == 0 && r->Error == 0; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r.Run(1);
      }
      if (r->Done == 0) faults.found.push_back(name + (" " + std::to_string(r->ErrorID)));
      r.Run(0);
    };
    auto ungroup = SOAK_RUNNER(UngroupAllAxes, ExecuteStates);
    (*ungroup)->AxesGroup = g;
    runToEnd(*ungroup, "UngroupAllAxes");
    power.clear();
    reset.clear();
  });

  std::atomic<bool> readsStop{false};
  std::atomic<std::uint32_t> reads{0};
  std::thread readThread([&] {
    Faults& faults = readFaults;
    std::mt19937 random(85);
    std::vector<Runner<AXO_FbReadStatus>> status;
    std::vector<Runner<AXO_FbReadActualPosition>> position;
    for (std::uint32_t a = 0; a < kSoakAxes; ++a) {
      status.push_back(SOAK_RUNNER(ReadStatus, NoStates));
      position.push_back(SOAK_RUNNER(ReadActualPosition, NoStates));
      (*status[a])->Axis = (*position[a])->Axis = bench.Handle(a);
    }
    auto groupStatus = SOAK_RUNNER(GroupReadStatus, NoStates);
    auto remaining = SOAK_RUNNER(GroupTrajectoryRemainingLength, NoStates);
    auto traveled = SOAK_RUNNER(GroupTrajectoryTraveledLength, NoStates);
    while (!readsStop.load()) {
      const std::uint32_t a = random() % kSoakAxes;
      const std::uint8_t level = random() % 8 != 0 ? 1 : 0;
      switch (random() % 5) {
        case 0:
          status[a]->Run(level);
          break;
        case 1:
          position[a]->Run(level);
          break;
        case 2:
          (*groupStatus)->AxesGroup = group.load();
          groupStatus->Run(level);
          break;
        case 3:
          (*remaining)->AxesGroup = group.load();
          remaining->Run(level);
          break;
        default:
          (*traveled)->AxesGroup = group.load();
          traveled->Run(level);
          break;
      }
      ++reads;
      if (random() % 512 == 0) {
        // Released and made again while reading.
        faults.Check(*position[a]);
        position[a]->Make(e);
        (*position[a])->Axis = bench.Handle(a);
      }
      if (random() % 256 == 0) {
        for (auto& s : status) faults.Check(*s);
        faults.Check(*groupStatus);
        faults.Check(*remaining);
        faults.Check(*traveled);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
    }
  });

  std::atomic<std::uint32_t> made{0};
  std::thread admin([&] {
    Faults& faults = adminFaults;
    std::mt19937 random(86);
    const std::vector<std::uint8_t> image = RisingCamImage();
    while (!stop.load()) {
      switch (random() % 4) {
        case 0: {
          // Blocks of its own: made, a read run a few times, released.
          auto halt = SOAK_RUNNER(Halt, MotionStates);
          auto gear = SOAK_RUNNER(GearIn, MotionStates);
          auto read = SOAK_RUNNER(ReadActualVelocity, NoStates);
          (*read)->Axis = bench.Handle(random() % kSoakAxes);
          for (int k = 0; k < 3; ++k) read->Run(1);
          read->Run(0);
          faults.Check(*read);
          break;
        }
        case 1: {
          std::uint32_t t = 0;
          if (AXO_CamRefCreate(e, image.data(), static_cast<std::uint32_t>(image.size()), &t) != AXO_OK) {
            faults.found.push_back("binary cam");
          } else if (AXO_CamRefRelease(e, t) != AXO_OK) {
            faults.found.push_back("binary cam release");
          }
          break;
        }
        case 2: {
          AXO_DataRefCreateDesc d{4, {}};
          std::uint32_t t = 0;
          const AXO_TA start{0, 0}, next{0.5, 1};
          if (AXO_TimeAccelerationDataRefCreate(e, &t, &d) != AXO_OK || AXO_TimeAccelerationRefPushBack(e, t, &start) ||
              AXO_TimeAccelerationRefPushBack(e, t, &next) || AXO_TimeAccelerationDataRefRelease(e, t)) {
            faults.found.push_back("time-acceleration table");
          }
          break;
        }
        default: {
          AXO_DataRefCreateDesc d{4, {}};
          std::uint32_t t = 0;
          const AXO_TP start{0, 0, 0};
          if (AXO_TimePositionDataRefCreate(e, &t, &d) != AXO_OK || AXO_TimePositionRefPushBack(e, t, &start) ||
              AXO_TimePositionDataRefRelease(e, t)) {
            faults.found.push_back("time-position table");
          }
          break;
        }
      }
      ++made;
      std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 300));
    }
  });

  // The soak's time, and on until each thread did some of its work: other
  // real-time work on the machine can hold the cycle back for seconds (a
  // 10 s soak beside it saw one period of 9.96 s and no move); the bound
  // is one only a hang reaches.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto workBound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((moves.load() == 0 || reads.load() <= 100 || made.load() <= 10 ||
          AXO_TimingGetElapsedCycles() - cyclesBefore <= 100) &&
         std::chrono::steady_clock::now() < workBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The reads stop first: the motion thread dissolves the group after.
  readsStop.store(true);
  readThread.join();
  stop.store(true);
  admin.join();
  motion.join();
  for (const Faults* f : {&motionFaults, &readFaults, &adminFaults}) {
    for (const std::string& s : f->found) ADD_FAILURE() << s;
  }
  EXPECT_GT(moves.load(), 0u);
  EXPECT_GT(reads.load(), 100u);
  EXPECT_GT(made.load(), 10u);
  EXPECT_GT(AXO_TimingGetElapsedCycles() - cyclesBefore, 100u) << "the cycle ran alongside";
  std::vector<const AxoCommandBuffer*> buffers;
  for (std::uint32_t a = 0; a < kSoakAxes; ++a) buffers.push_back(bench.Axis(a)->commandBuffer);
  EXPECT_TRUE(WaitCommandsEnded(buffers)) << "every command ends";

  AXO_TimingStat s;
  AXO_TimingGetStatistics(&s);
  const AXO_TimingStatEntry& period = s.blocks[AXO_TIMING_PERIOD];
  std::printf("%.1f s block soak (%s): %u moves, %u runs in gear, %u in sync, %u paths done, %u reads, %u made; "
              "period min/mean/max %.0f/%.0f/%.0f us\n",
              seconds, fifo ? "SCHED_FIFO" : "normal priority", moves.load(), inGear, inSync, pathsDone, reads.load(),
              made.load(), period.minimum, period.mean, period.maximum);
  bench.Stop();
}

}  // namespace
}  // namespace Qel::Axo::Test
