// The kernel as the host runs it, under load from four threads at once: the
// periodic runner at 1 ms with eight axes (five on their own, three in a
// group) and every buffer locked; a blocks' thread queuing random command
// streams (attach, update, detach, group append and release) in blended
// modes, so the blend workers run; a host thread writing parameters and
// reading the timing statistics; an administration thread creating and
// releasing a spare axis and rebuilding the buffers once. ThreadSanitizer
// and ASan watch; nothing may race, deadlock or leak, every thread is
// joined and every command ends once the streams stop.
//
// The soak runs 10 s under ThreadSanitizer and 5 s otherwise (QEL_SOAK_SECONDS
// asks for less); 32-bit ARM runs under emulation and gets a second. The cycle thread asks for SCHED_FIFO; where that is
// refused it runs at normal priority, which the test says and accepts.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "group_bench.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "kernel/mc_group.h"
#include "motion_engine/axo_timing.h"
#include "soak_support.h"

namespace Qel::Axo::Test {
namespace {

constexpr std::uint32_t kSingle = 5;      // axes 0..4 on their own
constexpr std::uint32_t kMembers = 3;     // axes 5..7 in the group
constexpr std::uint32_t kSpareDrive = 8;  // the administration thread's spare axis
constexpr std::uint32_t kRequesters = 3;  // per axis and for the group

TEST(KernelSoak, FourThreadsMeetThePeriodicCycleWithoutRaceOrDeadlock) {
  const double seconds = SoakSeconds();
  const bool fifo = RealtimePermitted();
  if (!fifo) std::printf("SCHED_FIFO refused: the cycle thread runs at normal priority\n");
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = kSingle + kMembers;
  config.createLock = 1;
  config.bufferLocks = 1;
  config.periodUs = 1000;
  config.priority = fifo ? 50 : 0;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  QelRefRegistryEntity* registry = bench.Registry();
  OwnedGroup owned;
  ASSERT_EQ(owned.Make(), AXO_OK);
  AxoAxesGroup* g = owned.Group();
  for (std::uint32_t i = 0; i < kMembers; ++i) ASSERT_EQ(AxoAxesGroupAddAxis(g, bench.Axis(kSingle + i), i), AXO_OK);
  AxoGroupSetStandby(g);
  AxoGroupSetMoving(g);
  std::vector<std::unique_ptr<TestRequester>> requesters;
  for (std::uint32_t k = 0; k < (kSingle + 1) * kRequesters; ++k) {
    requesters.push_back(std::make_unique<TestRequester>(bench.Env()));
  }
  const std::uint32_t cyclesBefore = AXO_TimingGetElapsedCycles();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto running = [&end] { return std::chrono::steady_clock::now() < end; };

  std::atomic<unsigned> unexpected{0};
  unsigned calls = 0, parameters = 0, spares = 0;
  AxoEnvResult reconfigured = AXO_ENV_OK;
  std::thread blocks([&] {
    std::mt19937 random(62);
    const AXO_BufferMode modes[] = {AXO_BUFFER_MODE_ABORTING, AXO_BUFFER_MODE_BUFFERED, AXO_BUFFER_MODE_BLENDING_LOW,
                                    AXO_BUFFER_MODE_BLENDING_NEXT};
    const double none[AXO_ENV_GROUP_MAX_AXES] = {};
    const double epsilon[AXO_ENV_GROUP_MAX_AXES] = {0.5};
    while (running()) {
      const std::uint32_t target = random() % (kSingle + 1);
      TestRequester& r = *requesters[target * kRequesters + random() % kRequesters];
      const AXO_BufferMode mode = modes[random() % 4];
      const auto policy = static_cast<AxoFbAbortingPolicy>(random() % 3);
      const double position = static_cast<double>(random() % 100) - 50.0;
      const std::uint32_t op = random() % 3;
      AXO_Result result = AXO_OK;
      if (target < kSingle) {
        AxoAxis* a = bench.Axis(target);
        const AxoCommandCfgPart1 cfg = MoveTo(position, 20 + random() % 60);
        if (op == 0) {
          {
            AxoAxisLockGuard lock(a);
            if (a->state == AXO_AXIS_STATE_STAND_STILL) AxoAxisSetDiscreteMotion(a);
          }
          result = AxoAxisAttachCommand(a, r.Bufferable(), mode, policy, &cfg);
        }
        if (op == 1) result = AxoAxisUpdateCommand(a, r.Bufferable(), &cfg);
        if (op == 2) AxoAxisDetachCommand(a, r.Bufferable());
        if (result != AXO_OK && result != AXO_E_COMMAND_NOT_ACTIVE && result != AXO_E_NO_COMMAND_SLOT) ++unexpected;
      } else {
        const double where[AXO_ENV_GROUP_MAX_AXES] = {position, -position, position / 2};
        AxoCommandCfgPart4 cfg{};
        cfg.target = where;
        cfg.auxPoint = none;
        cfg.velocityLimit = 30;
        cfg.accelerationLimit = 300;
        cfg.jerkLimit = 3000;
        cfg.transitionMode = 3;
        cfg.transitionParameter = epsilon;
        cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
        if (op == 0) result = AxoGroupAppendCommand(g, r.Bufferable(), mode, policy, &cfg);
        if (op == 1) result = AxoGroupUpdateCommand(g, r.Bufferable(), &cfg);
        if (op == 2) AxoGroupReleaseCommandId(g, r.Bufferable());
        if (result != AXO_OK && result != AXO_E_NO_COMMAND_SLOT) ++unexpected;
      }
      ++calls;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
    }
  });
  std::thread host([&] {
    std::mt19937 random(63);
    while (running()) {
      const std::uint32_t h = bench.Handle(random() % (kSingle + kMembers));
      const AXO_Result lag = AXO_WriteParameterAxisRef(registry, h, AXO_PARAM_PositionLagValue, 1.0 + random() % 3);
      double value = 0;
      const AXO_Result read = AXO_ReadParameterAxisRef(registry, h, AXO_PARAM_ActualPosition, &value);
      if (lag != AXO_OK || read != AXO_OK) ++unexpected;
      AXO_TimingStat statistics;
      AXO_TimingGetStatistics(&statistics);
      AXO_TimingCycleInfo previous, current;
      AXO_TimingGetCycleInfo(&previous, &current);
      ++parameters;
      std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 300));
    }
  });
  std::thread administration([&] {
    const AxoFullAxisConfiguration spare = bench.Configuration("Spare", kSpareDrive);
    bool rebuilt = false;
    const auto halfway = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds / 2);
    while (running()) {
      std::uint32_t handle = 0;
      const AXO_Result made = AXO_AxisRefCreate(&handle, &spare, 1, registry);
      if (made != AXO_OK) {
        ++unexpected;
      } else {
        double value = 0;
        if (AXO_ReadParameterAxisRef(registry, handle, AXO_PARAM_ActualPosition, &value) != AXO_OK) ++unexpected;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (AXO_AxisRefRelease(registry, handle) != AXO_OK) ++unexpected;
        ++spares;
      }
      if (!rebuilt && std::chrono::steady_clock::now() > halfway) {
        reconfigured = AXO_EnvReconfigure(bench.Env(), 4, 2, 0.001);
        rebuilt = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  blocks.join();
  host.join();
  administration.join();
  EXPECT_EQ(unexpected.load(), 0u);
  EXPECT_EQ(reconfigured, AXO_ENV_OK);
  EXPECT_GT(calls, 100u);
  EXPECT_GT(parameters, 100u);
  EXPECT_GT(spares, 10u);
  EXPECT_GT(AXO_TimingGetElapsedCycles() - cyclesBefore, 100u) << "the cycle ran alongside";

  // An axis or group in ErrorStop (a command that drove it went away while
  // it moved) brakes on its own and runs no command to its end: its blocks
  // end with Error and give their commands back, as the requesters do here.
  const bool groupStopped = [g] {
    HoldBuffer hold(g->commandBuffer);
    return g->state == AXO_GROUP_STATE_ERROR_STOP;
  }();
  for (std::uint32_t k = 0; k < requesters.size(); ++k) {
    const std::uint32_t target = k / kRequesters;
    if (target < kSingle && AxoAxisGetStateTS(bench.Axis(target)) == AXO_AXIS_STATE_ERROR_STOP) {
      AxoAxisDetachCommand(bench.Axis(target), requesters[k]->Bufferable());
    } else if (target == kSingle && groupStopped) {
      AxoGroupReleaseCommandId(g, requesters[k]->Bufferable());
    }
  }
  // Once nothing is queued any more, every command ends within a bounded time.
  std::vector<const AxoCommandBuffer*> buffers;
  for (std::uint32_t i = 0; i < kSingle; ++i) buffers.push_back(bench.Axis(i)->commandBuffer);
  buffers.push_back(g->commandBuffer);
  EXPECT_TRUE(WaitCommandsEnded(buffers)) << "every command ends";
  std::uint32_t started = 0;
  for (const auto& r : requesters) started += r->actives.load();
  EXPECT_GT(started, 10u) << "commands ran";

  // Reported, not asserted: how the 1 ms cycle kept time under the load.
  AXO_TimingStat s;
  AXO_TimingGetStatistics(&s);
  const AXO_TimingStatEntry& period = s.blocks[AXO_TIMING_PERIOD];
  std::printf("%.1f s soak (%s): %u block calls, %u host calls, %u spare axes; period min/mean/max %.0f/%.0f/%.0f us, "
              "Commit mean %.0f us\n",
              seconds, fifo ? "SCHED_FIFO" : "normal priority", calls, parameters, spares, period.minimum,
              period.mean, period.maximum, s.blocks[AXO_TIMING_COMMIT].mean);

  for (std::uint32_t k = 0; k < requesters.size(); ++k) {
    const std::uint32_t target = k / kRequesters;
    if (target < kSingle) {
      AxoAxisDetachCommand(bench.Axis(target), requesters[k]->Bufferable());
    } else {
      AxoGroupReleaseCommandId(g, requesters[k]->Bufferable());
    }
  }
  owned.Release();
  bench.Stop();
}

}  // namespace
}  // namespace Qel::Axo::Test
