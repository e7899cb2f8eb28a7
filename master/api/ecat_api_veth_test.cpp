// A master end to end over a veth pair, through the library opened by name:
// the library's own driver table on "qel_ec0" through the AF_PACKET
// stand-in (QEL_FRAME_DRIVER_STANDIN=1), the responder program on ec1
// playing the segment built from the same ENI, inside a private network
// namespace the program enters before any thread starts. Both ends capture:
// the responder writes its --pcap, this program every EtherCAT frame seen on
// ec0; tshark decodes both. The RT period over the link is printed with the
// run's counts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "ecat_segment_sim/pcap.h"
#include "qel_test_support/ecat_netns.h"
#include "qel_test_support/ecat_tshark.h"
#include "qel_test_support/test_paths.h"

namespace ecat_e2e {
namespace {

std::string gSkip;  // why the namespace or the link could not be made

#ifdef ECAT_SEGMENT_SIM_PROGRAM
const char* const kProgram = ECAT_SEGMENT_SIM_PROGRAM;
#else
constexpr const char* kProgram = nullptr;  // an emulated build cannot start it
#endif

constexpr EcatDrvChar kLinkAdapter[] = {'q', 'e', 'l', '_', 'e', 'c', '0', 0};
// The ENI's cyclic command: LRW at logical 0x10000, "Cnt" 6.
constexpr uint32_t kCyclicCommand = 0x0C, kCyclicAddress = 0x10000, kCyclicCnt = 6;

// Every EtherCAT frame on an interface, both ways, into a pcap file stamped
// with wall-clock time: the master's side of the link as a capture tool
// would see it.
class LinkCapture {
 public:
  ~LinkCapture() { Stop(); }
  bool Start(const char* interface, const std::string& path) {
    fd_ = EcatTestPacketSocket(interface);
    if (fd_ < 0 || !pcap_.Open(path.c_str())) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  // Takes what is still queued, then closes; false when a write failed.
  bool Stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
    if (fd_ >= 0) {
      while (Take()) {
      }
      close(fd_);
      fd_ = -1;
    }
    return !pcap_.IsOpen() || pcap_.Close();
  }

 private:
  void Run() {
    while (!stop_.load()) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 10) == 1) Take();
    }
  }
  bool Take() {
    const ssize_t n = recv(fd_, frame_, sizeof frame_, MSG_DONTWAIT);
    if (n <= 0) return false;
    // Only EtherCAT: the kernel's own IPv6 traffic on the link is no part of it.
    if (n >= 14 && frame_[12] == 0x88 && frame_[13] == 0xA4) pcap_.Write(WallNs(), frame_, static_cast<uint32_t>(n));
    return true;
  }

  int fd_ = -1;
  ecatsim::PcapWriter pcap_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  uint8_t frame_[2048];
};

class ApiOverVeth : public ApiEndToEnd {
 protected:
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    if (kProgram == nullptr) GTEST_SKIP() << "the responder program cannot be started under the emulator";
    ApiEndToEnd::SetUp();
    base_ = dir_ + "/veth";
  }
  void TearDown() override {
    if (dir_.empty()) return;  // skipped before anything was set up
    // A run cut short by a failure: nothing may outlive the test.
    StopResponder();
    capture_.Stop();
    for (const char* suffix : {".overlay", ".faults", "_master.pcap", "_responder.pcap"}) {
      if (!base_.empty()) unlink((base_ + suffix).c_str());
    }
    ApiEndToEnd::TearDown();
  }

  // The responder on ec1 with the ENI, the counter overlay, its capture and
  // faults_ (when given); this program's capture on ec0; the master on
  // "qel_ec0" with its built-in driver table.
  void Connect() override {
    ASSERT_TRUE(EcatTestWriteFile(base_ + ".overlay", kOverlay));
    std::vector<std::string> args = {"ecat_segment_sim", "--interface", "ec1",     "--eni",
                                     eniPath_,           "--description", base_ + ".overlay", "--pcap",
                                     base_ + "_responder.pcap"};
    if (!faults_.empty()) {
      ASSERT_TRUE(EcatTestWriteFile(base_ + ".faults", faults_));
      args.insert(args.end(), {"--faults", base_ + ".faults"});
    }
    ASSERT_TRUE(capture_.Start("ec0", base_ + "_master.pcap")) << "no capture on ec0";
    ASSERT_NO_FATAL_FAILURE(StartResponder(args));
    tagEcatDriver* table = nullptr;
    ASSERT_EQ(api_.connect(master_, 0, kLinkAdapter, nullptr, &table), 0u);
    EXPECT_NE(table, nullptr) << "the built-in table is not handed back";
  }
  void ReleaseSegment() override {
    EXPECT_EQ(StopResponder(), 0) << "the responder did not end cleanly";
    EXPECT_TRUE(capture_.Stop()) << "the master's capture is incomplete";
  }

  // The responder's rules take the slave off and back.
  void PowerOff(uint16_t, bool) override {}
  // Only a gap of 100 ms without frames lets a watchdog fire.
  bool WatchdogMayHaveFired() override {
    tagEcatStatistics statistics{};
    starved_ = api_.statistics(master_, &statistics) != 0 || statistics.rtPeriodLongestUs >= 100000;
    return starved_;
  }

  void StartResponder(std::vector<std::string> args) {
    const std::string why = responder_.Start(kProgram != nullptr ? kProgram : "", std::move(args));
    ASSERT_TRUE(why.empty()) << why;
    // The segment answers as hardware would, ahead of the master's threads,
    // where priorities can be set (root); a busy machine does not starve it.
    sched_param answerFirst{};
    answerFirst.sched_priority = 96;
    sched_setscheduler(responder_.Pid(), SCHED_FIFO, &answerFirst);
  }
  // Ends the responder by SIGTERM (it completes its capture); its exit
  // status, 0 when none runs.
  int StopResponder() {
    const int status = responder_.Stop(SIGTERM);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Both captures decoded by tshark: every frame EtherCAT, none malformed
  // or warned about. With `cntFrom` .. `cntTo` (wall-clock ns) the answers
  // of the cyclic command in that span carry the ENI's "Cnt".
  void CheckCaptures(uint64_t cntFrom = 0, uint64_t cntTo = 0) {
    struct Decoded {
      bool ran = false;
      std::vector<ecat_test::TsharkFrame> frames;
      std::string why;
    };
    // Both at once: tshark takes a second or more to start.
    auto decode = [&](const char* side) {
      return std::async(std::launch::async, [path = base_ + side] {
        Decoded d;
        d.ran = ecat_test::Tshark(path, {"frame.time_epoch", "eth.src.lg", "ecat.cmd", "ecat.lad", "ecat.cnt"},
                                  &d.frames, &d.why);
        return d;
      });
    };
    std::future<Decoded> master = decode("_master.pcap"), responder = decode("_responder.pcap");
    const std::pair<const char*, Decoded> sides[] = {{"_master.pcap", master.get()},
                                                     {"_responder.pcap", responder.get()}};
    for (const auto& [side, decoded] : sides) {
      if (!decoded.ran) {
        std::printf("tshark check skipped: %s\n", decoded.why.c_str());
        return;
      }
      const std::vector<ecat_test::TsharkFrame>& frames = decoded.frames;
      std::size_t bad = 0, cyclicAnswers = 0, wrongCnt = 0;
      std::string first;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const ecat_test::TsharkFrame& f = frames[i];
        if (f.malformed || f.expertWarning || f.fields[2].empty()) {
          if (bad++ == 0) first = "frame " + std::to_string(i + 1);
          continue;
        }
        const uint64_t at = static_cast<uint64_t>(std::stold(f.fields[0]) * 1e9L);
        // Answers: the first slave set the locally-administered bit of the source.
        if (cntTo == 0 || at < cntFrom || at > cntTo || f.fields[1] != "1") continue;
        const std::vector<uint32_t> commands = ecat_test::Numbers(f.fields[2]);
        const std::vector<uint32_t> addresses = ecat_test::Numbers(f.fields[3]);
        const std::vector<uint32_t> counters = ecat_test::Numbers(f.fields[4]);
        // Logical addresses are listed for the logical datagrams only.
        for (std::size_t d = 0, logical = 0; d < commands.size() && d < counters.size(); ++d) {
          const bool isLogical = commands[d] >= 0x0A && commands[d] <= 0x0C;
          const uint32_t address = isLogical && logical < addresses.size() ? addresses[logical++] : ~0u;
          if (commands[d] != kCyclicCommand || address != kCyclicAddress) continue;
          ++cyclicAnswers;
          if (counters[d] != kCyclicCnt && wrongCnt++ == 0) {
            std::printf("%s frame %zu: cnt %u\n", side, i + 1, counters[d]);
          }
        }
      }
      EXPECT_GT(frames.size(), 0u) << side;
      EXPECT_EQ(bad, 0u) << side << ": malformed, warned about or not EtherCAT, first " << first;
      if (cntTo != 0) {
        EXPECT_GT(cyclicAnswers, 0u) << side << ": no answer of the cyclic command while Operational";
        EXPECT_EQ(wrongCnt, 0u) << side << ": of " << cyclicAnswers << " answers of the cyclic command";
      }
      std::printf("%s: %zu frames decoded, %zu answers of the cyclic command while Operational\n", side,
                  frames.size(), cyclicAnswers);
    }
  }

  std::string base_;    // path prefix of the run's files
  std::string faults_;  // the responder's fault rules, set before UpToOperational
  bool starved_ = false;  // as WatchdogMayHaveFired found
  LinkCapture capture_;
  EcatTestReadyChild responder_;
};

// The run over the link: Operational, the exchange checked every cycle, the
// RT period printed; both captures decode, and while Operational every
// answer of the cyclic command has the ENI's working counter.
TEST_F(ApiOverVeth, ThreeSlavesReachOperationalAndExchangeEveryCycle) {
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(CyclesToRun()));
  EXPECT_GE(exchange_.Checked(), CyclesToRun());
  EXPECT_EQ(exchange_.Defaults(), 0u);
  EXPECT_TRUE(OperationalOrBack());
  ASSERT_NO_FATAL_FAILURE(ReportAndShutDown());
  CheckCaptures(operationalNs_, exchangedNs_);
}

// 1% of the answers lost by the responder's seeded rule: the run as in
// process; the answers that came have the ENI's working counter (unless a
// starved stretch let a watchdog fire).
TEST_F(ApiOverVeth, OnePercentOfAnswersLostKeepsOperationalAndInputsWhole) {
  faults_ = "seed 38\ndrop times always chance_ppm 10000\n";
  ASSERT_NO_FATAL_FAILURE(RunWithAnswersLost());
  if (starved_) {
    CheckCaptures();
  } else {
    CheckCaptures(operationalNs_, exchangedNs_);
  }
}

// The outputs-only slave off for 200 frames (about 200 ms) from the
// responder's 1500th frame, well after Operational (about 300 frames), and
// back.
TEST_F(ApiOverVeth, SlavePoweredOffAndBackIsReportedAndRecovered) {
  faults_ = "power_off slave 2 from 1500 times 200\n";
  leadInCycles_ = 0;
  ASSERT_NO_FATAL_FAILURE(RunWithSlavePoweredOffAndBack(2));
  CheckCaptures();
}

}  // namespace
}  // namespace ecat_e2e

int main(int argc, char** argv) {
  // Before gtest, the broker or the library start threads; the library
  // chooses its device layer when it first needs one.
  ecat_e2e::gSkip = EcatTestEnterVethNamespace("ec0", "ec1");
  setenv("QEL_FRAME_DRIVER_STANDIN", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
