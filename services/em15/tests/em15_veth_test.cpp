// The plug-in's bring-up and release of a master over a veth pair: the
// master's built-in driver on "qel_ec0" through the AF_PACKET stand-in
// (QEL_FRAME_DRIVER_STANDIN=1), the responder program on ec1 playing the
// segment of the ENI, inside a private network namespace the program enters
// before any thread starts (skipped where that is refused, and under the
// emulator, which cannot start the responder).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "em15_fixture.h"
#include "qel_test_support/ecat_netns.h"

namespace {

std::string gSkip;  // why the namespace or the link could not be made

#ifdef ECAT_SEGMENT_SIM_PROGRAM
constexpr const char* kProgram = ECAT_SEGMENT_SIM_PROGRAM;
#else
constexpr const char* kProgram = nullptr;
#endif

class BringUpOverVeth : public em15_test::Em15Master {
 protected:
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    if (kProgram == nullptr) GTEST_SKIP() << "the responder program cannot be started under the emulator";
    ASSERT_NO_FATAL_FAILURE(Em15Master::SetUp());
    ASSERT_EQ(api_.init(Ini().c_str()), 0u);
    base_ = dir_ + "/veth";
    ASSERT_TRUE(EcatTestWriteFile(base_ + ".overlay", ecat_e2e::kOverlay));
    const std::string why = responder_.Start(
        kProgram, {"ecat_segment_sim", "--interface", "ec1", "--eni", eniPath_, "--description", base_ + ".overlay"},
        10000);
    ASSERT_TRUE(why.empty()) << why;
    sched_param answerFirst{};
    answerFirst.sched_priority = 96;
    sched_setscheduler(responder_.Pid(), SCHED_FIFO, &answerFirst);
  }
  void TearDown() override {
    if (dir_.empty()) return;  // skipped
    QelOsalTestRecordSleeps(0);
    if (brought_ != 0) {
      testing::internal::CaptureStdout();
      Ecatmqel15MasterRelease(brought_);
      testing::internal::GetCapturedStdout();
    }
    responder_.Stop(SIGTERM);
    for (const char* suffix : {".overlay", ".xml"}) unlink((base_ + suffix).c_str());
    Em15Master::TearDown();
  }

  // The ENI with white space after its root element up to size bytes.
  std::string PaddedEni(std::size_t size) {
    std::string text = ecat_e2e::ReadFile(eniPath_);
    EXPECT_LE(text.size(), size);
    text.resize(size, '\n');
    const std::string path = base_ + ".xml";
    EXPECT_TRUE(EcatTestWriteFile(path, text));
    return path;
  }

  QelServiceEMConfig Config(const std::string& eni, uint32_t autoRecovery) {
    QelServiceEMConfig config{};
    config.autoRecoveryTimeoutMs = autoRecovery;
    config.cycleTimeUs = 1000;
    config.subCycleTimeUs = 2000;
    config.adapterName = "qel_ec0";
    eni_ = eni;
    config.eniPath = eni_.c_str();
    return config;
  }

  std::string base_, eni_;
  EcatTestReadyChild responder_;
  uint32_t brought_ = 0;  // a master brought up, released by TearDown
};

// Lines in this order in out (each found after the one before).
void ExpectInOrder(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << line << "\" in\n" << out;
    at = found + line.size();
  }
}

// The whole bring-up to Operational, the ENI in pieces of 512 bytes (its
// size a multiple of 512: the last whole piece is the flagged one, or the
// master would never be configured), then the release with its 3 s after
// the Init request, and a release of a master that is gone.
TEST_F(BringUpOverVeth, ReachesOperationalAndReleasesInFourSteps) {
  const std::string eni = PaddedEni(37 * 512);
  const QelServiceEMConfig config = Config(eni, 60);
  uint32_t version = 0, build = 0;
  ASSERT_EQ(QELGetMasterVersion(&version, &build), 0u);
  testing::internal::CaptureStdout();
  const uint32_t code = Ecatmqel15MasterCreate(&brought_, &config);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(code, 0u) << out;
  ASSERT_NE(brought_, 0u);
  char versionLine[64];
  std::snprintf(versionLine, sizeof versionLine, "Master version %u.%u.%u.%u\n", version >> 16, version & 0xFFFFu,
                build >> 16, build & 0xFFFFu);
  ExpectInOrder(out, {"\n*********************Initialize master 1 start****************************\n",
                      "Check Master version\n", versionLine, "Connect master using: qel_ec0 NIC\n",
                      "Read master configuration(xml): " + eni + " \n",
                      "Master configuration was loaded successfully.\n", "\nStart cyclic exchange...\n",
                      "Set autorecovery timeout\n", "EtherCAT Master cycle time: \t\t  1000us.\n",
                      "EtherCAT Master subcycle time: \t\t  2000us.\n",
                      "EtherCAT Master autorecovery timeout: \t    60ms.\n", "Request master state: Operational...\n",
                      "Wait for master state...\n", "Master state: Operational\n",
                      "\n*********************Initialize master 1 finish****************************\n"});
  uint8_t state = 0;
  EXPECT_EQ(QELGetMasterState(brought_, &state), 0u);
  EXPECT_EQ(state, 8u);

  QelOsalTestRecordSleeps(1);
  testing::internal::CaptureStdout();
  Ecatmqel15MasterRelease(brought_);
  std::string released = testing::internal::GetCapturedStdout();
  EXPECT_EQ(released,
            "Request master state: Init...complete\nStop cyclic operation...complete\n"
            "Disconnect master...complete\nRelease master resources...complete\n");
  ASSERT_EQ(QelOsalTestSleepCount(), 1u);
  EXPECT_EQ(QelOsalTestSleepAt(0), 3000000u);

  // Gone: every step runs whatever the one before gave (the master frees a
  // freed handle without complaint); no sleep.
  QelOsalTestRecordSleeps(1);
  testing::internal::CaptureStdout();
  Ecatmqel15MasterRelease(brought_);
  released = testing::internal::GetCapturedStdout();
  brought_ = 0;
  ExpectInOrder(released, {"Request master state: Init...\nCan't request master state: ",
                           "Stop cyclic operation...\nCan't stop cyclic operation: ",
                           "Disconnect master...\nCan't disconnect master: ",
                           "Release master resources..."});
  EXPECT_EQ(QelOsalTestSleepCount(), 0u);
  Ecatmqel15MasterRelease(0);
}

// The master refuses an auto-recovery time-out of 0: the bring-up ends at
// that step (the ENI as it is, its last piece short, was loaded whole, or
// the cycle would not have started), and no state is polled.
TEST_F(BringUpOverVeth, AnAutoRecoveryTimeOutOfZeroEndsTheBringUp) {
  QelOsalTestRecordSleeps(1);
  const QelServiceEMConfig config = Config(eniPath_, 0);
  uint32_t master = 0;
  testing::internal::CaptureStdout();
  const uint32_t code = Ecatmqel15MasterCreate(&master, &config);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0x8040u) << out;
  EXPECT_EQ(master, 0u);
  ExpectInOrder(out, {"Master configuration was loaded successfully.\n", "Set autorecovery timeout\n",
                      "Can't set autorecovery timeout: 8040(Invalid time)"});
  EXPECT_EQ(out.find("Wait for master state"), std::string::npos);
  EXPECT_EQ(QelOsalTestSleepCount(), 0u);
}

// A configuration the master cannot read: its error and the bytes not yet
// passed.
TEST_F(BringUpOverVeth, ABrokenEniIsReportedWithItsError) {
  const std::string path = base_ + ".xml";
  ASSERT_TRUE(EcatTestWriteFile(path, "<EtherCATConfig><Config><Slave></Config>"));
  const QelServiceEMConfig config = Config(path, 10);
  uint32_t master = 0;
  testing::internal::CaptureStdout();
  const uint32_t code = Ecatmqel15MasterCreate(&master, &config);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ECAT_FAILED(code)) << code;
  EXPECT_EQ(master, 0u);
  char line[160];
  std::snprintf(line, sizeof line, "Read master configuration(xml) failed with error: %04X(%s)", code,
                Qel::EcatMQEL15GetErrorDescription(code));
  ExpectInOrder(out, {"Connect master using: qel_ec0 NIC\n", line, "Remaining file size: 0"});
}

}  // namespace

int main(int argc, char** argv) {
  // Before gtest, the broker or the library start threads.
  gSkip = EcatTestEnterVethNamespace("ec0", "ec1");
  setenv("QEL_FRAME_DRIVER_STANDIN", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
