// Twenty start/stop rounds of a master against the threaded segment while an
// application thread reads inputs, writes outputs and toggles forcing and
// another thread sends register reads: no race, no deadlock, no thread left.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart_fixture.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "tests/ecat_command_builder.h"

namespace {

using ecat_start_test::BenchOptions;
using ecat_start_test::RunBench;

// Start and stop rounds while an application thread reads inputs, writes
// outputs and toggles forcing, and another sends register reads.
TEST(MasterStartConcurrency, StartStopRoundsUnderLoad) {
  BenchOptions options;
  options.threaded = true;
  RunBench bench(options);
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  master->autoRecoveryPeriodMs = 5;
  std::atomic<bool> done{false};
  std::thread application([&] {
    uint8_t buffer[8] = {};
    const uint8_t forced = 0xA5;
    for (int i = 0; !done.load(); ++i) {
      EcatMasterGetProcessImageInputs(master, 0, buffer, sizeof buffer, 0);
      buffer[0] = static_cast<uint8_t>(i);
      EcatMasterSetProcessImageOutputs(master, 0, buffer, nullptr, sizeof buffer);
      if (i % 16 == 0) EcatProcessImageForceOutput(master->processImage, 8, &forced, 8);
      if (i % 16 == 8) EcatProcessImageUnforceOutput(master->processImage, 8, 8);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread registers([&] {
    auto read = ecat_test::InitCmd().Cmd(ECAT_CMD_FPRD).Adp(0x1001).Ado(0x130).DataLength(2)
                    .Build(ECAT_CMD_KIND_ACYCLIC);
    EcatCommand* command = read.get();
    while (!done.load()) {
      EcatMasterSendFrame(master, &command, 1, ECAT_PRIORITY_WORKER, 1, ECAT_ADAPTER_DEFAULT, nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int round = 0; round < 20; ++round) {
    bench.SetState(ECAT_STATE_OP);
    ASSERT_EQ(EcatMasterStart(master, 1000, 1000), 0u) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(EcatMasterStop(master), 0u) << round;
    EXPECT_FALSE(EcatMasterIsStarted(master)) << round;
    EXPECT_EQ(master->rtThread.os, nullptr) << round;
    EXPECT_EQ(master->mailboxThread.os, nullptr) << round;
    EXPECT_EQ(master->workerThread.os, nullptr) << round;
  }
  done.store(true);
  application.join();
  registers.join();
}

}  // namespace
