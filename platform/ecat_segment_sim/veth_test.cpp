// The responder program on one end of a veth pair, the master's raw-socket
// frame driver on the other, inside a private user and network namespace the
// test enters before any thread starts.
#include <gtest/gtest.h>
#include <poll.h>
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
#include "qel_test_support/ecat_netns.h"
#include "qel_frame_driver.h"
#include "sim_test_frames.h"
#include "qel_test_support/test_paths.h"

namespace {

using namespace std::chrono_literals;
using ecatsim::test::Bytes;
using ecatsim::test::MakeFrame;
using ecatsim::test::WkcOf;

std::string gSkip;  // why the namespace or the link could not be made

#ifdef ECAT_SEGMENT_SIM_PROGRAM
const char* const kProgram = ECAT_SEGMENT_SIM_PROGRAM;
#else
constexpr const char* kProgram = nullptr;  // an emulated build cannot start it
#endif

std::string TempFile(const char* suffix) {
  static int serial = 0;
  return ::testing::TempDir() + "/ecatsim_veth_" + std::to_string(getpid()) + "_" + std::to_string(++serial) + "." +
         suffix;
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
    Begin();
  }
  // The responder on ec1 with args_, the master's driver on ec0.
  void Begin() {
    ASSERT_NO_FATAL_FAILURE(StartResponder());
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
    if (responder_.Pid() > 0) {
      const int status = responder_.Stop(SIGTERM);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "responder status " << status;
    }
  }

  void StartResponder() {
    std::vector<std::string> argv = {"ecat_segment_sim", "--interface", "ec1"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    const std::string why = responder_.Start(kProgram != nullptr ? kProgram : "", std::move(argv));
    ASSERT_TRUE(why.empty()) << why;
  }

  uint32_t Send(Bytes f) {
    return table_->SendFrame(table_->UserData, f.data(), static_cast<uint16_t>(f.size()), 0);
  }

  // One frame there and back: its answer, and the monotonic times just before
  // the send and just after the answer was seen.
  struct Trip {
    Bytes answer;
    std::chrono::steady_clock::time_point sent, back;
  };
  Trip RoundTrip(Bytes f) {
    std::size_t before = 0;
    {
      std::lock_guard<std::mutex> guard(answers_.lock);
      before = answers_.frames.size();
    }
    Trip t;
    t.sent = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(std::move(f)), ECAT_S_NOERROR);
    EXPECT_TRUE(answers_.WaitFor(before + 1));
    t.back = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(answers_.lock);
    if (answers_.frames.size() > before) t.answer = answers_.frames[before];
    return t;
  }
  // AL status (low byte) and code of the slave at station 0x1001.
  struct Al {
    uint8_t status = 0;
    uint16_t code = 0;
  };
  static Al AlOf(const Bytes& answer) {
    if (answer.size() < 32) return {};
    return {answer[26], static_cast<uint16_t>(answer[30] | (answer[31] << 8))};
  }
  static Bytes ReadAl() { return MakeFrame({{ecatsim::kFprd, 0x1001, ecatsim::kRegAlStatus, Bytes(6, 0)}}); }
  static Bytes RequestAl(uint8_t state) { return MakeFrame({{ecatsim::kFpwr, 0x1001, ecatsim::kRegAlControl, {state, 0}}}); }

  // Stops the responder with `signal`; its exit status.
  int StopResponder(int signal) { return responder_.Stop(signal); }

  tagEcatDriver* table_ = nullptr;
  std::vector<std::string> args_ = {"--slaves", "3"};  // how the responder learns its slaves
  EcatTestReadyChild responder_;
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
    path_ = TempFile("txt");
    args_ = {"--description", path_};
    ASSERT_TRUE(
        EcatTestWriteFile(path_, "slave Drive\n  vendor 0xABC\n  mailbox 0x1000 128 0x1080 128\n  protocols CoE\n"));
    Veth::SetUp();
  }
  void TearDown() override {
    Veth::TearDown();
    std::remove(path_.c_str());
  }
  std::string path_;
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

// Tests that choose the responder's command line themselves, then Begin().
class VethArranged : public Veth {
 protected:
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    if (kProgram == nullptr) GTEST_SKIP() << "the responder program cannot be started under the emulator";
  }
  void TearDown() override {
    Veth::TearDown();
    for (const std::string& f : files_) std::remove(f.c_str());
  }
  std::string File(const char* suffix, const std::string& text) {
    files_.push_back(TempFile(suffix));
    EXPECT_TRUE(EcatTestWriteFile(files_.back(), text));
    return files_.back();
  }
  std::vector<std::string> files_;
};

#ifdef ECAT_SEGMENT_SIM_TEST_ENI
TEST_F(VethArranged, EniDocumentGivesTheSlavesAndTheOverlayTheirTiming) {
  args_ = {"--eni", ECAT_SEGMENT_SIM_TEST_ENI, "--description", File("txt", "slave @1\n  transition_delay 1000000000\n")};
  ASSERT_NO_FATAL_FAILURE(Begin());
  // Three slaves as the document lists them; the second keeps an AL request
  // pending for a second, the others take theirs at once.
  const Trip count = RoundTrip(MakeFrame({{ecatsim::kBrd, 0, ecatsim::kRegType, {0, 0}}}));
  ASSERT_FALSE(count.answer.empty());
  EXPECT_EQ(WkcOf(count.answer), 3);
  RoundTrip(MakeFrame({{ecatsim::kApwr, 0xFFFF, ecatsim::kRegStationAddress, {0x01, 0x10}}}));
  RoundTrip(MakeFrame({{ecatsim::kBwr, 0, ecatsim::kRegAlControl, {ecatsim::kAlPreOp, 0}}}));
  const Trip states = RoundTrip(MakeFrame({{ecatsim::kAprd, 0, ecatsim::kRegAlStatus, {0, 0}},
                                           {ecatsim::kFprd, 0x1001, ecatsim::kRegAlStatus, {0, 0}},
                                           {ecatsim::kAprd, 0xFFFE, ecatsim::kRegAlStatus, {0, 0}}}));
  ASSERT_FALSE(states.answer.empty());
  EXPECT_EQ(states.answer[26], ecatsim::kAlPreOp);
  EXPECT_EQ(states.answer[26 + 14], ecatsim::kAlInit) << "the overlay's delay";
  EXPECT_EQ(states.answer[26 + 28], ecatsim::kAlPreOp);
}
#endif

// A request the application takes 50 ms for completes with the monotonic
// clock, whether frames come meanwhile or not. Each read is judged by what
// it can know: one sent 50 ms after the request was answered sees Pre-Op,
// one answered within 50 ms of the request being sent still sees Init.
TEST_F(VethArranged, DelayedTransitionCompletesOnTheMonotonicClock) {
  args_ = {"--description", File("txt", "slave Slow\n  transition_delay 50000000\n")};
  ASSERT_NO_FATAL_FAILURE(Begin());
  RoundTrip(MakeFrame({{ecatsim::kApwr, 0, ecatsim::kRegStationAddress, {0x01, 0x10}}}));
  const Trip request = RoundTrip(RequestAl(ecatsim::kAlPreOp));
  ASSERT_EQ(WkcOf(request.answer), 1);
  // Quiet first: only the idle clock moves the segment.
  std::this_thread::sleep_for(20ms);
  bool reached = false;
  for (int i = 0; i < 100 && !reached; ++i) {
    const Trip read = RoundTrip(ReadAl());
    ASSERT_FALSE(read.answer.empty());
    const uint8_t state = AlOf(read.answer).status;
    if (read.sent >= request.back + 50ms) {
      EXPECT_EQ(state, ecatsim::kAlPreOp) << "late";
    }
    if (read.back < request.sent + 50ms) {
      EXPECT_EQ(state, ecatsim::kAlInit) << "early";
    }
    reached = state == ecatsim::kAlPreOp;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(reached);
}

// The process-data watchdog (100 ms by default) runs on the monotonic clock:
// it has not fired on a read answered within 100 ms of the last output
// write being sent, and has on one sent 100 ms after that write came back.
TEST_F(VethArranged, ProcessDataWatchdogFiresOnTime) {
  args_ = {"--slaves", "1"};
  ASSERT_NO_FATAL_FAILURE(Begin());
  constexpr uint16_t kOutputs = 0x1100;
  const Bytes sm2 = {static_cast<uint8_t>(kOutputs), static_cast<uint8_t>(kOutputs >> 8), 4, 0,
                     ecatsim::kSmModeBuffered | ecatsim::kSmDirWrite | ecatsim::kSmWatchdogTrigger, 0, 1, 0};
  const std::vector<Bytes> setup = {
      MakeFrame({{ecatsim::kApwr, 0, ecatsim::kRegStationAddress, {0x01, 0x10}}}),
      MakeFrame({{ecatsim::kFpwr, 0x1001, static_cast<uint16_t>(ecatsim::kRegSyncManager + 2 * 8), sm2}}),
      RequestAl(ecatsim::kAlPreOp), RequestAl(ecatsim::kAlSafeOp),
      MakeFrame({{ecatsim::kFpwr, 0x1001, kOutputs, {1, 2, 3, 4}}}), RequestAl(ecatsim::kAlOp)};
  for (std::size_t i = 0; i < setup.size(); ++i) ASSERT_EQ(WkcOf(RoundTrip(setup[i]).answer), 1) << i;
  ASSERT_EQ(AlOf(RoundTrip(ReadAl()).answer).status, ecatsim::kAlOp);

  // The write that arms the watchdog, with the AL status read behind it in
  // the same frame: a machine slow enough to let the setup's write expire
  // first shows SafeOp there, and the slave is acknowledged and fed again.
  Trip write;
  bool armed = false;
  for (int attempt = 0; attempt < 20 && !armed; ++attempt) {
    write = RoundTrip(MakeFrame({{ecatsim::kFpwr, 0x1001, kOutputs, {5, 6, 7, 8}},
                                 {ecatsim::kFprd, 0x1001, ecatsim::kRegAlStatus, {0, 0}}}));
    ASSERT_EQ(WkcOf(write.answer), 1);
    armed = write.answer[26 + 4 + 12] == ecatsim::kAlOp;
    if (!armed) {
      RoundTrip(RequestAl(ecatsim::kAlSafeOp | ecatsim::kAlError));
      RoundTrip(RequestAl(ecatsim::kAlOp));
    }
  }
  ASSERT_TRUE(armed) << "never in Op with fresh outputs";
  bool fired = false;
  for (int i = 0; i < 200 && !fired; ++i) {
    const Trip read = RoundTrip(ReadAl());
    ASSERT_FALSE(read.answer.empty());
    const Al al = AlOf(read.answer);
    fired = al.status == (ecatsim::kAlSafeOp | ecatsim::kAlError);
    if (read.sent >= write.back + 100ms) {
      EXPECT_TRUE(fired) << "late: state " << int(al.status);
    }
    if (read.back < write.sent + 100ms) {
      EXPECT_EQ(al.status, ecatsim::kAlOp) << "early";
    }
    if (fired) {
      EXPECT_EQ(al.code, ecatsim::kAlCodeProcessDataWatchdog);
    }
    std::this_thread::sleep_for(i < 5 ? 30ms : 5ms);
  }
  EXPECT_TRUE(fired);
}

// Rules count the EtherCAT frames the responder receives: frames 2 to 4
// find slave 1 (and the one behind it) powered off; it is back, reset, from
// frame 5; frame 6's answer is dropped.
TEST_F(VethArranged, FaultRulesPowerOffAndDropAlongTheFramesReceived) {
  args_ = {"--slaves", "3", "--faults",
           File("txt", "# one slave off for three frames, one answer lost\nseed 7\n"
                       "power_off slave 1 from 2 times 3\ndrop from 6\n")};
  ASSERT_NO_FATAL_FAILURE(Begin());
  const uint16_t expected[] = {3, 3, 1, 1, 1, 3};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Trip t = RoundTrip(MakeFrame({{ecatsim::kBrd, 0, ecatsim::kRegType, {0, 0}}}, static_cast<uint8_t>(i)));
    ASSERT_FALSE(t.answer.empty()) << i;
    EXPECT_EQ(WkcOf(t.answer), expected[i]) << "frame " << i;
  }
  ASSERT_EQ(Send(MakeFrame({{ecatsim::kBrd, 0, ecatsim::kRegType, {0, 0}}}, 6)), ECAT_S_NOERROR);
  ASSERT_EQ(Send(MakeFrame({{ecatsim::kBrd, 0, ecatsim::kRegType, {0, 0}}}, 7)), ECAT_S_NOERROR);
  ASSERT_TRUE(answers_.WaitFor(std::size(expected) + 1));
  std::this_thread::sleep_for(50ms);  // room for a wrong answer to frame 6 to show
  std::lock_guard<std::mutex> guard(answers_.lock);
  ASSERT_EQ(answers_.frames.size(), std::size(expected) + 1);
  EXPECT_EQ(answers_.frames.back()[17], 7);
}

// Command lines the responder refuses before it listens, saying why.
TEST_F(VethArranged, BadFilesAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* option;
    const char* content;
    const char* said;
  };
  const Case cases[] = {
      {"unknown fault", "--faults", "seed 1\nmelt slave 0\n", ":2:1: unknown fault 'melt'"},
      {"delay needs a queue", "--faults", "delay value 1000\n", "cannot be played on a link"},
      {"slave past the line", "--faults", "power_off slave 3\n", "names a slave past the line"},
      {"malformed ENI", "--eni", "<EtherCATConfig><Config>", ":1:"},
  };
  // The fixture skips emulated builds, which have no program to start.
  const std::string program = kProgram != nullptr ? kProgram : "";
  for (const Case& c : cases) {
    const std::string path = File("txt", c.content);
    int errPipe[2];
    ASSERT_EQ(pipe(errPipe), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(errPipe[1], STDERR_FILENO);
      close(errPipe[0]);
      execl(program.c_str(), "ecat_segment_sim", "--interface", "ec1", "--slaves", "3", c.option, path.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(errPipe[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = read(errPipe[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    close(errPipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.text << ": status " << status;
    EXPECT_NE(said.find(path), std::string::npos) << c.text << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.text << ": " << said;
  }
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | (static_cast<uint32_t>(p[3]) << 24);
}

// Stopped by either signal, the capture holds every frame and its answer
// whole, stamped with wall-clock time.
TEST_F(VethArranged, CaptureIsWholeAfterASignalAndStampedWithWallClockTime) {
  struct Case {
    const char* text;
    int signal;
  };
  const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
  const std::string capture = TempFile("pcap");
  files_.push_back(capture);
  args_ = {"--slaves", "2", "--pcap", capture};
  ASSERT_NO_FATAL_FAILURE(Begin());
  std::size_t answered = 0;
  for (const Case& c : cases) {
    if (responder_.Pid() < 0) {
      ASSERT_NO_FATAL_FAILURE(StartResponder());
    }
    const auto before = std::chrono::system_clock::now();
    constexpr std::size_t kFrames = 5;
    for (std::size_t i = 0; i < kFrames; ++i) {
      ASSERT_EQ(Send(MakeFrame({{ecatsim::kBrd, 0, ecatsim::kRegType, {0, 0}}}, static_cast<uint8_t>(i))),
                ECAT_S_NOERROR);
    }
    answered += kFrames;
    ASSERT_TRUE(answers_.WaitFor(answered)) << c.text;
    const int status = StopResponder(c.signal);
    const auto after = std::chrono::system_clock::now();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text << ": status " << status;

    std::ifstream in(capture, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(file.size(), 24u) << c.text;
    EXPECT_EQ(Le32(file.data()), 0xA1B23C4Du) << c.text;
    const auto ns = [](std::chrono::system_clock::time_point t) {
      return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    std::size_t records = 0;
    std::size_t at = 24;
    while (at + 16 <= file.size()) {
      const uint64_t stamp = uint64_t{Le32(&file[at])} * 1000000000u + Le32(&file[at + 4]);
      EXPECT_GE(stamp, ns(before)) << c.text << " record " << records;
      EXPECT_LE(stamp, ns(after)) << c.text << " record " << records;
      const uint32_t kept = Le32(&file[at + 8]);
      EXPECT_EQ(kept, Le32(&file[at + 12])) << c.text;
      at += 16 + kept;
      ++records;
    }
    EXPECT_EQ(at, file.size()) << c.text << ": the last record is cut";
    EXPECT_EQ(records, 2 * kFrames) << c.text << ": each frame and its answer";
  }
}

}  // namespace

int main(int argc, char** argv) {
  gSkip = EcatTestEnterVethNamespace("ec0", "ec1");  // before gtest or the driver start threads
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
