// A group moving on the periodic cycle while another thread adds and
// removes a member and reads the group's membership: Add and Remove take the
// group buffer's lock, which the cycle holds around the group's Begin and
// its buffer callbacks, so ThreadSanitizer sees no race on the slots.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "axis_bench.h"
#include "command_bench.h"
#include "group_bench.h"
#include "motion_engine/axo_group.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo::Test {
namespace {

// The group's travelled length, read under its buffer's lock.
double Travelled(AxoAxesGroup* g) {
  HoldBuffer hold(g->commandBuffer);
  return g->traveledLength;
}

TEST(GroupConcurrency, MembersChangeFromAnotherThreadWhileTheGroupMoves) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 3;
  config.createLock = 1;
  config.bufferLocks = 1;
  config.periodUs = 1000;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  OwnedGroup group;
  ASSERT_EQ(group.Make(), AXO_OK);
  AxoAxesGroup* g = group.Group();
  std::uint32_t handle = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(bench.Registry(), g, g->name, &handle), 0u);
  for (std::uint32_t i = 0; i < 2; ++i) ASSERT_EQ(AxoAxesGroupAddAxis(g, bench.Axis(i), i), AXO_OK);
  AxoGroupSetStandby(g);

  TestRequester requester(bench.Env());
  const double target[AXO_ENV_GROUP_MAX_AXES] = {100, 50};
  AxoCommandCfgPart4 cfg{};
  cfg.target = target;
  cfg.velocityLimit = 10;
  cfg.accelerationLimit = 100;
  cfg.jerkLimit = 1000;
  cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
  ASSERT_EQ(AxoGroupAppendCommand(g, requester.Bufferable(), AXO_BUFFER_MODE_ABORTING, AXO_FB_POLICY_NORMAL, &cfg),
            AXO_OK);
  AxoGroupSetMoving(g);

  std::uint32_t changes = 0, refused = 0;
  std::thread blocks([&] {
    // Until the group has moved for a while, however the cycle is scheduled;
    // the time-out only ends a hung test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while ((changes < 200 || Travelled(g) < 0.05) && std::chrono::steady_clock::now() < end) {
      if (AxoAxesGroupAddAxis(g, bench.Axis(2), 2) != AXO_OK) ++refused;
      if (AXO_IsAxisInAxesGroup(bench.Registry(), handle, bench.Handle(2)) != 1) ++refused;
      if (AxoAxesGroupRemoveAxis(g, 2) != AXO_OK) ++refused;
      ++changes;
    }
  });
  blocks.join();
  EXPECT_EQ(refused, 0u);
  EXPECT_GE(Travelled(g), 0.05);
  EXPECT_EQ(AxoAxesGroupSize(g), 2u);
  // Taken apart while the cycle runs and the command still moves it.
  ASSERT_EQ(QelRefRegistryDetachObject(bench.Registry(), handle), 0u);
  group.Release();
  EXPECT_EQ(AxoEnvGroupsExistCount(bench.Env()), 0);
}

}  // namespace
}  // namespace Qel::Axo::Test
