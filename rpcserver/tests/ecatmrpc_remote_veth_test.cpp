// The remote client's conversation over a veth pair: the host program serves
// its master (a), whose built-in driver runs on "qel_ec0" through the
// AF_PACKET stand-in (QEL_FRAME_DRIVER_STANDIN=1), while the responder
// program plays the ENI's segment on ec1, inside a private network namespace
// the program enters before any thread starts. The scripted client runs the
// start-up, the process image and the forced bit on the three slaves, and the
// SDO, gateway and file steps on the mailbox ENI. Skipped where the
// namespace is refused, and under the emulator, which cannot start the
// responder.
#include <signal.h>
#include <sys/wait.h>

#include "qel_test_support/ecat_netns.h"
#include "remote_client_fixture.h"

namespace {

std::string gSkip;  // why the namespace or the link could not be made

#ifdef ECAT_SEGMENT_SIM_PROGRAM
constexpr const char* kProgram = ECAT_SEGMENT_SIM_PROGRAM;
#else
constexpr const char* kProgram = nullptr;  // an emulated build cannot start it
#endif

constexpr EcatDrvChar kLinkAdapter[] = {'q', 'e', 'l', '_', 'e', 'c', '0', 0};

class RemoteOverVeth : public RemoteClient {
 protected:
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    if (kProgram == nullptr) GTEST_SKIP() << "the responder program cannot be started under the emulator";
    ASSERT_NO_FATAL_FAILURE(RemoteClient::SetUp());
    base_ = dir_ + "/veth";
  }
  void TearDown() override {
    if (dir_.empty()) return;  // skipped before anything was set up
    responder_.Stop(SIGTERM);
    unlink((base_ + ".overlay").c_str());
    RemoteClient::TearDown();
  }

  // The responder on ec1 playing the ENI with the overlay; the master on
  // "qel_ec0" with its built-in driver table.
  void Connect() override {
    ASSERT_TRUE(EcatTestWriteFile(base_ + ".overlay", overlay_));
    const std::string why = responder_.Start(
        kProgram, {"ecat_segment_sim", "--interface", "ec1", "--eni", eniPath_, "--description", base_ + ".overlay"},
        10000);
    ASSERT_TRUE(why.empty()) << why;
    // The segment answers as hardware would, ahead of the master's threads
    // (where priorities can be set).
    sched_param answerFirst{};
    answerFirst.sched_priority = 96;
    sched_setscheduler(responder_.Pid(), SCHED_FIFO, &answerFirst);
    tagEcatDriver* table = nullptr;
    ASSERT_EQ(api_.connect(master_, 0, kLinkAdapter, nullptr, &table), 0u);
  }
  void ReleaseSegment() override {
    const int status = responder_.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the responder did not end cleanly: " << status;
  }

  // The host's master up over the link, served; the client's `steps`.
  void Serve(const char* steps) {
    exchanging_ = false;
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
    ASSERT_NO_FATAL_FAILURE(CreateServer(master_, nullptr));
    EXPECT_EQ(RunClient("hosted", steps), 0);
    StopAndDelete();
    ShutDown();
  }

  std::string base_;
  EcatTestReadyChild responder_;
};

// Start-up, 1,000 rounds of outputs written and inputs read (the
// responder's counter application echoes the checksum of what it applied),
// and a bit forced and released.
TEST_F(RemoteOverVeth, ProcessImageOfThreeSlaves) { Serve("link"); }

// CoE uploads and downloads, the drive's dictionary, a batch of uploads,
// the gateway on UDP and TCP and a 64 KiB file through FoE, the mailbox
// servers in the responder.
TEST_F(RemoteOverVeth, MailboxesOfTheGatewayAndTheDrive) {
  eniPath_ = ECAT_E2E_MAILBOX_ENI;
  overlay_ = kMailboxOverlay;
  slaves_ = 4;
  Serve("mailbox");
}

}  // namespace

int main(int argc, char** argv) {
  // Before gtest, the broker or the library start threads; the library
  // chooses its device layer when it first needs one.
  gSkip = EcatTestEnterVethNamespace("ec0", "ec1");
  setenv("QEL_FRAME_DRIVER_STANDIN", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
