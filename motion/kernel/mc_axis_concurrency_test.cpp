// An axis released while another thread resolves its handle and reads and
// writes its parameters, and while the cycle runs on its own thread: nothing
// touches freed memory, and every lookup after the detach gives 1205.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "axis_bench.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo::Test {
namespace {

TEST(AxisConcurrency, ReleaseWhileAnotherThreadUsesTheHandle) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 2;
  config.createLock = 1;
  config.periodUs = 1000;
  ASSERT_EQ(bench.Start(config), 0u);
  QelRefRegistryEntity* const registry = bench.Registry();
  AxoAxis* const follower = bench.Axis(0);

  for (int round = 0; round < 4; ++round) {
    const AxoFullAxisConfiguration cfg = bench.Configuration("Victim", 8);
    std::uint32_t handle = 0;
    ASSERT_EQ(AXO_AxisRefCreate(&handle, &cfg, 1, registry), AXO_OK) << round;
    AxoAxis* const victim = AxoAxisFromObject(QelRefRegistryAt(registry, handle));
    ASSERT_EQ(AXO_EnvLinkAxes(bench.Env(), victim, follower), AXO_ENV_OK);

    std::atomic<unsigned> used{0};
    std::atomic<unsigned> unexpected{0};
    std::atomic<bool> sawGone{false};
    std::thread user([&] {
      // Until the release below, however late a loaded machine lets it
      // come; only a hang reaches the bound.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(3);
      for (unsigned i = 0; !sawGone.load() && std::chrono::steady_clock::now() < giveUp; ++i) {
        double v = 0;
        const AXO_Result read = AXO_ReadParameterAxisRef(registry, handle, AXO_PARAM_ActualPosition, &v);
        const AXO_Result wrote = AXO_WriteParameterAxisRef(registry, handle, AXO_PARAM_PositionLagValue, 1.0 + i % 3);
        if (read == AXO_E_NO_AXIS) {
          sawGone = true;
        } else if (read != AXO_OK || (wrote != AXO_OK && wrote != AXO_E_NO_AXIS)) {
          ++unexpected;
        } else {
          ++used;
        }
      }
    });
    while (used.load() < 200 && !sawGone.load()) std::this_thread::yield();
    ASSERT_EQ(AXO_AxisRefRelease(registry, handle), AXO_OK) << round;
    user.join();
    EXPECT_TRUE(sawGone.load()) << round;
    EXPECT_EQ(unexpected.load(), 0u) << round;
    double v = 0;
    EXPECT_EQ(AXO_ReadParameterAxisRef(registry, handle, AXO_PARAM_ActualPosition, &v), AXO_E_NO_AXIS) << round;
    EXPECT_EQ(follower->masterCount, 0u) << round;
  }
}

}  // namespace
}  // namespace Qel::Axo::Test
