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

#include <iterator>

#include "lo_capture.h"
#include "qel_test_support/ecat_netns.h"
#include "remote_client_fixture.h"
#include "qel_test_support/test_paths.h"

namespace {

std::string gSkip;  // why the namespace or the link could not be made

#ifdef ECAT_SEGMENT_SIM_PROGRAM
const char* const kProgram = ECAT_SEGMENT_SIM_PROGRAM;
#else
constexpr const char* kProgram = nullptr;  // an emulated build cannot start it
#endif

constexpr EcatDrvChar kLinkAdapter[] = {'q', 'e', 'l', '_', 'e', 'c', '0', 0};
// The gateway's default port, which tshark dissects; the mailbox ENI's drive.
constexpr uint16_t kGatewayPort = 34980;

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
        kProgram, {"ecat_segment_sim", "--interface", "ec1", "--eni", eniPath_, "--description", base_ + ".overlay"});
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

  // The host's master up over the link, served (the gateway on
  // `gatewayPort`, 0: a free one); the client's `steps`; `served` runs
  // once the server is deleted, before the shut-down counts what is left.
  void Serve(const char* steps, uint16_t gatewayPort = 0, const std::function<void()>& served = {}) {
    exchanging_ = false;
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
    ASSERT_NO_FATAL_FAILURE(CreateServer(master_, nullptr, gatewayPort));
    EXPECT_EQ(RunClient("hosted", steps), 0) << clientFailures_;
    StopAndDelete();
    if (served) served();
    ShutDown();
  }

  // tshark's reading of the gateway's traffic on lo (port 34980, which it
  // dissects as EtherCAT): the client's SDO download and upload of the
  // drive's 0x4000:3 over UDP and over TCP, each request and answer whole
  // with the value written; nothing malformed but the two requests whose
  // mailbox length lies on purpose (the gateway's rows, counters 4 and 6),
  // which the gateway drops.
  void CheckGatewayCapture(const std::string& path) {
    std::vector<ecat_test::TsharkFrame> frames;
    std::string why;
    if (!ecat_test::Tshark(path,
                           {"udp.dstport", "tcp.dstport", "ecat_mailbox.address", "ecat_mailbox.counter",
                            "ecat_mailbox.coe.sdoidx", "ecat_mailbox.coe.sdosub", "ecat_mailbox.coe.sdodata"},
                           &frames, &why, "ecat_mailbox")) {
      std::printf("gateway capture not checked: %s\n", why.c_str());
      return;
    }
    const auto one = [](const ecat_test::TsharkFrame& f, std::size_t field) {
      const std::vector<uint32_t> n = ecat_test::Numbers(f.fields[field]);
      return n.empty() ? ~0u : n[0];
    };
    // An answer carries the slave's own mailbox counter; ~0u: not compared.
    struct Want {
      bool tcp, toGateway;
      uint32_t counter, data;
    };
    constexpr uint32_t kUdpValue = 0x0BADCAFE, kTcpValue = 0x600DF00D, kAny = ~0u;
    const Want wanted[] = {{false, true, 1, kUdpValue}, {false, false, kAny, kAny}, {false, true, 2, kAny},
                           {false, false, kAny, kUdpValue}, {true, true, 1, kTcpValue}, {true, false, kAny, kAny},
                           {true, true, 2, kAny},         {true, false, kAny, kTcpValue}};
    std::size_t found = 0, lying = 0;
    for (const Want& w : wanted) {
      for (const ecat_test::TsharkFrame& f : frames) {
        const uint32_t port = one(f, w.tcp ? 1 : 0);
        if ((port == kGatewayPort) != w.toGateway || (w.tcp ? one(f, 0) : one(f, 1)) != ~0u) continue;
        if (one(f, 2) != kDriveAddress || one(f, 4) != 0x4000 || one(f, 5) != 3) continue;
        if ((w.counter != kAny && one(f, 3) != w.counter) || (w.data != kAny && one(f, 6) != w.data)) continue;
        EXPECT_FALSE(f.malformed || f.expertWarning) << "counter " << w.counter << (w.tcp ? " over tcp" : " over udp");
        ++found;
        break;
      }
    }
    for (const ecat_test::TsharkFrame& f : frames) {
      if (f.malformed || f.expertWarning) {
        ++lying;
        const uint32_t counter = one(f, 3);
        EXPECT_TRUE((counter == 4 || counter == 6) && one(f, f.fields[0].empty() ? 1 : 0) == kGatewayPort)
            << "a malformed frame of counter " << counter;
      }
    }
    EXPECT_EQ(found, std::size(wanted)) << "of the gateway's SDO requests and answers";
    std::printf("gateway capture: %zu mailbox frames, %zu of the SDO transfers, %zu with a lying length\n",
                frames.size(), found, lying);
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
  const std::string path = base_ + "_lo.pcap";
  LoCapture capture;
  ASSERT_TRUE(capture.Start(path));
  ASSERT_NO_FATAL_FAILURE(Serve("mailbox", kGatewayPort, [&] { capture.Stop(); }));
  CheckGatewayCapture(path);
  unlink(path.c_str());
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
