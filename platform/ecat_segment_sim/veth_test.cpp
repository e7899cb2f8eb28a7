// The responder program on one end of a veth pair, the master's raw-socket
// frame driver on the other, inside a private user and network namespace the
// test enters before any thread starts.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "qel_frame_driver.h"
#include "sim_test_frames.h"

namespace {

using namespace std::chrono_literals;
using ecatsim::test::Bytes;
using ecatsim::test::MakeFrame;
using ecatsim::test::WkcOf;

std::string gSkip;  // why the namespace or the link could not be made

#ifdef ECAT_SEGMENT_SIM_PROGRAM
constexpr const char* kProgram = ECAT_SEGMENT_SIM_PROGRAM;
#else
constexpr const char* kProgram = nullptr;  // an emulated build cannot start it
#endif

bool WriteFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A user namespace of our own (where that is allowed) gives the rights for
// a network namespace without being root; root may go straight to the latter.
std::string EnterNamespaces() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user into its namespace";
    }
  } else if (const int error = errno; geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    return std::string("private namespaces refused: ") + std::strerror(error);
  }
  if (std::system("ip link set lo up >/dev/null 2>&1") != 0) return "the ip tool (iproute2) does not work here";
  if (std::system("ip link add ec0 type veth peer name ec1 >/dev/null 2>&1 && ip link set ec0 up && "
                  "ip link set ec1 up") != 0) {
    return "cannot make a veth pair";
  }
  return {};
}

std::u16string U16(const char* text) { return std::u16string(text, text + std::strlen(text)); }

struct Answers {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<Bytes> frames;
  static void On(void* user, uint8_t* frame, uint16_t length, uint16_t) {
    auto* self = static_cast<Answers*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->frames.emplace_back(frame, frame + length);
    self->arrived.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, 5s, [&] { return frames.size() >= n; });
  }
};

class Veth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    if (kProgram == nullptr) GTEST_SKIP() << "the responder program cannot be started under the emulator";
    StartResponder();
    EcatDrvSetDeviceLayer(QelFrameDriverStandInLayer());
    ASSERT_EQ(EcatDrvLookup(18, &table_), ECAT_S_NOERROR);
    const std::u16string name = U16("qel_ec0");
    ASSERT_EQ(table_->Open(table_->UserData, reinterpret_cast<const EcatDrvChar*>(name.c_str()), 0), ECAT_S_NOERROR);
    ASSERT_EQ(table_->SetCallback(table_->UserData, &Answers::On, &answers_), ECAT_S_NOERROR);
  }
  void TearDown() override {
    if (table_ != nullptr) {
      EXPECT_EQ(EcatDrvDelete(table_->UserData), ECAT_S_NOERROR);
      EcatDrvSetDeviceLayer(nullptr);
    }
    if (child_ > 0) {
      kill(child_, SIGTERM);
      int status = 0;
      ASSERT_EQ(waitpid(child_, &status, 0), child_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "responder status " << status;
    }
    if (out_ >= 0) close(out_);
  }

  void StartResponder() {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string program = kProgram;
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      dup2(pipeFds[1], STDOUT_FILENO);
      close(pipeFds[0]);
      execl(program.c_str(), "ecat_segment_sim", "--interface", "ec1", option_, value_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipeFds[1]);
    out_ = pipeFds[0];
    pollfd wait{out_, POLLIN, 0};
    char line[16] = {};
    ASSERT_EQ(poll(&wait, 1, 5000), 1) << "the responder did not start";
    ASSERT_GT(read(out_, line, sizeof line - 1), 0);
    ASSERT_STREQ(line, "ready\n");
  }

  uint32_t Send(Bytes f) {
    return table_->SendFrame(table_->UserData, f.data(), static_cast<uint16_t>(f.size()), 0);
  }

  tagEcatDriver* table_ = nullptr;
  const char* option_ = "--slaves";  // how the responder learns its slaves
  std::string value_ = "3";
  pid_t child_ = -1;
  int out_ = -1;
  Answers answers_;
};

TEST_F(Veth, SlavesAnswerAcrossTheLink) {
  const uint8_t station[2] = {0x01, 0x10};
  ASSERT_EQ(Send(MakeFrame({{ecatsim::kApwr, 0xFFFE, ecatsim::kRegStationAddress, {station[0], station[1]}},
                            {ecatsim::kBrd, 0, ecatsim::kRegType, {0, 0}}})),
            ECAT_S_NOERROR);
  ASSERT_TRUE(answers_.WaitFor(1));
  const Bytes& first = answers_.frames[0];
  EXPECT_EQ(first[6] & 0x02, 0x02);  // passed the slaves
  EXPECT_EQ(WkcOf(first, 0), 1);
  EXPECT_EQ(first[18] | (first[19] << 8), 1);  // ADP back: -2 + 3
  EXPECT_EQ(WkcOf(first, 1), 3);
  ASSERT_EQ(Send(MakeFrame({{ecatsim::kFprd, 0x1001, ecatsim::kRegStationAddress, {0, 0}}})), ECAT_S_NOERROR);
  ASSERT_TRUE(answers_.WaitFor(2));
  EXPECT_EQ(WkcOf(answers_.frames[1]), 1);
  EXPECT_EQ(answers_.frames[1][26] | (answers_.frames[1][27] << 8), 0x1001);
}

TEST_F(Veth, EachFrameIsAnsweredOnceAndOwnSendsAreNotTakenAgain) {
  for (uint8_t i = 0; i < 10; ++i) {
    ASSERT_EQ(Send(MakeFrame({{ecatsim::kBrd, 0, ecatsim::kRegType, {0, 0}}}, i)), ECAT_S_NOERROR);
  }
  ASSERT_TRUE(answers_.WaitFor(10));
  std::this_thread::sleep_for(100ms);  // room for any extra answer to show
  std::lock_guard<std::mutex> guard(answers_.lock);
  ASSERT_EQ(answers_.frames.size(), 10u);
  for (uint8_t i = 0; i < 10; ++i) {
    EXPECT_EQ(answers_.frames[i][17], i);
    EXPECT_EQ(WkcOf(answers_.frames[i]), 3);
  }
}

// The described slave's mailbox servers answer across the link.
class VethDescribed : public Veth {
 protected:
  void SetUp() override {
    option_ = "--description";
    value_ = ::testing::TempDir() + "/ecatsim_veth_" + std::to_string(getpid()) + ".txt";
    ASSERT_TRUE(WriteFile(value_.c_str(), "slave Drive\n  vendor 0xABC\n  mailbox 0x1000 128 0x1080 128\n  protocols CoE\n"));
    Veth::SetUp();
  }
  void TearDown() override {
    Veth::TearDown();
    std::remove(value_.c_str());
  }
};

TEST_F(VethDescribed, MailboxServersAnswerFromTheDescription) {
  Bytes upload(128, 0);
  const uint8_t request[16] = {10, 0, 0, 0, 0, 0x13, 0x00, 0x20, 0x40, 0x18, 0x10, 0x01};
  std::memcpy(upload.data(), request, sizeof request);
  const std::vector<Bytes> frames = {
      MakeFrame({{ecatsim::kApwr, 0, ecatsim::kRegStationAddress, {0x01, 0x10}}}),
      MakeFrame({{ecatsim::kFpwr, 0x1001, ecatsim::kRegSyncManager,
                  {0x00, 0x10, 128, 0, 0x06, 0, 1, 0, 0x80, 0x10, 128, 0, 0x02, 0, 1, 0}}}),
      MakeFrame({{ecatsim::kFpwr, 0x1001, ecatsim::kRegAlControl, {ecatsim::kAlPreOp}}}),
      MakeFrame({{ecatsim::kFpwr, 0x1001, 0x1000, upload}}),
      MakeFrame({{ecatsim::kFprd, 0x1001, 0x1080, Bytes(128, 0)}}),
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(Send(frames[i]), ECAT_S_NOERROR);
    ASSERT_TRUE(answers_.WaitFor(i + 1)) << i;
    EXPECT_EQ(WkcOf(answers_.frames[i]), 1) << i;
  }
  // The expedited answer with the vendor id.
  const Bytes& answer = answers_.frames.back();
  const Bytes expected = {10, 0, 0, 0, 0, 0x13, 0x00, 0x30, 0x43, 0x18, 0x10, 0x01, 0xBC, 0x0A, 0x00, 0x00};
  EXPECT_EQ(Bytes(answer.begin() + 26, answer.begin() + 42), expected);
}

}  // namespace

int main(int argc, char** argv) {
  gSkip = EnterNamespaces();  // before gtest or the driver start threads
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
