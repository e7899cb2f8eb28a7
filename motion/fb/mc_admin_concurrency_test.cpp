// The axis administration blocks run on the test's thread, as the proxy
// server's state thread runs them, while the periodic cycle runs with buffer
// and axis locks: one axis is detached, attached, probed and shifted in
// turn; SetOverride rescales a running MoveVelocity on the other. The
// blocks read and write what the cycle touches only under the axis's lock
// (SetOverride under the buffer's first), so ThreadSanitizer sees no race;
// every block ends without an error and its outputs pass the flag checker.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "motion_engine/axo_fb_admin.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "threaded_bench.h"

namespace Qel::Axo::Test {
namespace {

TEST(FbConcurrency, AdministrationBlocksMeetThePeriodicCycle) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(ThreadedBenchConfig(2)), 0u);
  QelDriveSimDrive* const drive = bench.Drive(0);
  QelDriveSimItemScript mode{};
  mode.hasValue = 1;
  mode.value = AXO_APPLICATION_MODE_POSITION;
  QelDriveSimItemScript latch{};
  latch.hasValue = 1;
  latch.value = 2500;
  latch.confirmAfter = 2;
  {
    // The cycle exchanges with the drive under the axis's lock.
    const AxoAxisLockGuard lock(bench.Axis(0));
    ASSERT_EQ(QelDriveSimSetScripted(drive, 1), QEL_DRIVE_SIM_OK);
    ASSERT_EQ(QelDriveSimScriptInput(drive, 1, &mode), QEL_DRIVE_SIM_OK);
    ASSERT_EQ(QelDriveSimScriptInput(drive, 13, &latch), QEL_DRIVE_SIM_OK);
  }
  bench.PowerAll();

  BlockRunner<AXO_FbDetach> detach(AXO_FbDetachCreate, AXO_FbDetachRelease, ExecuteStates<AXO_FbDetach>);
  BlockRunner<AXO_FbAttach> attach(AXO_FbAttachCreate, AXO_FbAttachRelease, ExecuteStates<AXO_FbAttach>);
  BlockRunner<AXO_FbTouchProbe> probe(AXO_FbTouchProbeCreate, AXO_FbTouchProbeRelease,
                                      ExecuteStates<AXO_FbTouchProbe>);
  BlockRunner<AXO_FbSetPosition> set(AXO_FbSetPositionCreate, AXO_FbSetPositionRelease,
                                     ExecuteStates<AXO_FbSetPosition>);
  BlockRunner<AXO_FbSetOverride> override(AXO_FbSetOverrideCreate, AXO_FbSetOverrideRelease,
                                          NoStates<AXO_FbSetOverride>);
  BlockRunner<AXO_FbMoveVelocity> velocity(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  QelRefRegistryEntity* const e = bench.Registry();
  for (const AXO_Result made :
       {detach.Make(e), attach.Make(e), probe.Make(e), set.Make(e), override.Make(e), velocity.Make(e)}) {
    ASSERT_EQ(made, AXO_OK);
  }
  detach->Axis = attach->Axis = probe->Axis = set->Axis = bench.Handle(0);
  override->Axis = velocity->Axis = bench.Handle(1);
  set->Relative = 1;
  set->Position = 0.5;
  velocity->Velocity = 20.0;
  velocity->Acceleration = 500.0;
  velocity->Jerk = 5000.0;
  // The steps start on a powered axis.
  const auto powered = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (AxoAxisGetStateTS(bench.Axis(0)) != AXO_AXIS_STATE_STAND_STILL && std::chrono::steady_clock::now() < powered) {
    std::this_thread::yield();
  }
  ASSERT_EQ(AxoAxisGetStateTS(bench.Axis(0)), AXO_AXIS_STATE_STAND_STILL);

  // The four one-shot blocks in turn on axis 0: run until ended, then once
  // with Execute low.
  std::uint32_t turn = 0, ended = 0, errors = 0, loops = 0;
  // A loaded machine may pass the 1.5 s in a few cycles, before every block
  // had its turn: the turns then run on until each ended once, within a
  // bound only a hang exceeds.
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(1500);
  const auto bound = start + std::chrono::seconds(60);
  for (auto now = start; now < end || (ended < 4 && now < bound); now = std::chrono::steady_clock::now()) {
    ++loops;
    override->VelFactor = (loops / 64) % 2 == 0 ? 1.0 : 0.5;
    override.Run(1);
    velocity.Run(1);
    const RunRow row = turn == 0 ? detach.Run(1) : turn == 1 ? attach.Run(1) : turn == 2 ? probe.Run(1) : set.Run(1);
    if (row.mainState != kFbBusy) {
      errors += row.error;
      ++ended;
      if (turn == 0) detach.Run(0);
      if (turn == 1) attach.Run(0);
      if (turn == 2) probe.Run(0);
      if (turn == 3) set.Run(0);
      turn = (turn + 1) % 4;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(override->Error, 0u) << override->ErrorID;
  override.Run(0);
  // The blocks go before the environment (a busy probe gives its probe back).
  detach.Destroy();
  attach.Destroy();
  probe.Destroy();
  set.Destroy();
  override.Destroy();
  velocity.Destroy();
  bench.Stop();
  EXPECT_EQ(errors, 0u);
  EXPECT_GE(ended, 4u) << "every block ended at least once";
  for (const std::string& found : {CheckFlags(detach.Rows()), CheckFlags(attach.Rows()), CheckFlags(probe.Rows()),
                                   CheckFlags(set.Rows())}) {
    EXPECT_EQ(found, "");
  }
}

}  // namespace
}  // namespace Qel::Axo::Test
