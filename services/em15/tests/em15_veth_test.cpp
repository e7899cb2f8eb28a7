// The plug-in's bring-up and release of a master over a veth pair: the
// master's built-in driver on "qel_ec0" through the AF_PACKET stand-in
// (QEL_FRAME_DRIVER_STANDIN=1), the responder program on ec1 playing the
// segment of the ENI, inside a private network namespace the program enters
// before any thread starts (skipped where that is refused, and under the
// emulator, which cannot start the responder).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdarg>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"
#include "em15_fixture.h"
#include "file_store/qel_file_store.h"
#include "object_registry/qel_ref_registry.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "qel_test_support/ecat_netns.h"
#include "qel_test_support/threads.h"
#include "service_ecatmqel15/qel_fb_master.h"
#include "service_ecatmqel15/qel_service_em1.h"
#include "qel_test_support/test_paths.h"

// The system log, kept here: the plug-in's calls bind to this definition
// (exported from the program) instead of the C library's.
namespace {
std::mutex gLogLock;
std::string gLog;
}  // namespace

extern "C" __attribute__((visibility("default"))) void syslog(int, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(gLogLock);
  gLog += line;
}

namespace {

std::string gSkip;  // why the namespace or the link could not be made

#ifdef ECAT_SEGMENT_SIM_PROGRAM
const char* const kProgram = ECAT_SEGMENT_SIM_PROGRAM;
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
        kProgram, {"ecat_segment_sim", "--interface", "ec1", "--eni", eniPath_, "--description", base_ + ".overlay"});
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

// ---- Master control blocks on their own bring-up path ----

std::string TakeLog() {
  std::lock_guard<std::mutex> hold(gLogLock);
  return std::exchange(gLog, std::string());
}

// The blocks on a host cycle stepped by hand, the ENI in its file store.
class MasterBlocksOverVeth : public BringUpOverVeth {
 protected:
  static constexpr uint32_t kEniRef = 5;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BringUpOverVeth::SetUp());
    if (IsSkipped()) return;
    ASSERT_EQ(QelCycleProcInit(&entity_, 0, 0, 0), 0u);
    const std::string eni = ecat_e2e::ReadFile(eniPath_);
    ASSERT_EQ(QelFileTestRegister(Registry(), kEniRef, eni.data(), static_cast<uint32_t>(eni.size())), 0u);
    ASSERT_EQ(QelFbEcatmqel15CreateCreate(Registry(), &create_), 0u);
    ASSERT_EQ(QelFbEcatmqel15SetUpCreate(Registry(), &setUp_), 0u);
    ASSERT_EQ(QelFbEcatmqel15ReleaseCreate(Registry(), &release_), 0u);
    TakeLog();
    em15_test::DrainMessages();
  }
  void TearDown() override {
    if (!dir_.empty()) {
      QelFbEcatmqel15CreateRelease(create_);
      QelFbEcatmqel15SetUpRelease(setUp_);
      QelFbEcatmqel15ReleaseRelease(release_);
      QelFileTestUnregister(Registry(), kEniRef);
      QelCycleProcUninit(&entity_);
    }
    BringUpOverVeth::TearDown();
  }
  QelRefRegistryEntity* Registry() { return QelCycleProcToRefRegistry(&entity_); }

  // Runs the block with Execute high until it ends, within a bound only a
  // hang exceeds; each run after a cycle when cycles is set.
  template <class T>
  uint32_t RunToEnd(T* block, bool cycles = false) {
    block->Execute = 1;
    uint32_t runs = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (cycles) QelCycleProcStep(&entity_, 1);
      block->Run(block);
      ++runs;
      if (block->Busy == 0) return runs;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "still busy after " << runs << " runs";
    return runs;
  }
  template <class T>
  void Lower(T* block) {
    block->Execute = 0;
    block->Run(block);
  }

  // One life cycle: a master made and connected, a service published, the
  // ENI loaded and Operational, then all taken down again.
  void Round(const char* service) {
    std::snprintf(create_->adapterName, sizeof create_->adapterName, "qel_ec0");
    std::snprintf(create_->serviceName, sizeof create_->serviceName, "%s", service);
    EXPECT_EQ(RunToEnd(create_), 3u) << "one step per run";
    ASSERT_EQ(create_->Done, 1) << create_->ErrorID << TakeLog();
    uint32_t found = 0;
    ASSERT_EQ(QelRefRegistryFind(Registry(), service[0] != '\0' ? service : "ECATMQEL15", &found), 0u);
    EXPECT_EQ(found, create_->handle);
    setUp_->handle = release_->handle = create_->handle;
    setUp_->eniFile = kEniRef;
    setUp_->cycleTimeUs = 1000;
    RunToEnd(setUp_);
    ASSERT_EQ(setUp_->Done, 1) << setUp_->ErrorID;
    uint8_t state = 0;
    EXPECT_EQ(QELGetMasterState(QelEcatmqel15GetProcessImage(Registry(), create_->handle)->master, &state), 0u);
    EXPECT_EQ(state, 8);
    // The swap is taken by the cycle after the take-down.
    RunToEnd(release_, true);
    ASSERT_EQ(release_->Done, 1) << release_->ErrorID;
    EXPECT_EQ(release_->handle, 0u);
    EXPECT_EQ(QelRefRegistryAt(Registry(), found), nullptr);
    Lower(create_);
    Lower(setUp_);
    Lower(release_);
    EXPECT_EQ(create_->handle, 0u);
  }

  QelCycleProcEntity entity_{};
  QelFbEcatmqel15Create* create_ = nullptr;
  QelFbEcatmqel15SetUp* setUp_ = nullptr;
  QelFbEcatmqel15Release* release_ = nullptr;
};

// Create, set-up and release with their log lines; then 20 more rounds leave
// no thread, descriptor or host allocation behind (memory of the process
// is the sanitizer's to check).
TEST_F(MasterBlocksOverVeth, CreateSetUpAndReleaseTwentyTimes) {
  QelOsalTestRecordSleeps(1);
  ASSERT_NO_FATAL_FAILURE(Round(""));
  EXPECT_EQ(TakeLog(), "CREATE_MASTER\nCONNECT_MASTER\nadapter_name=[qel_ec0]\nCREATE_ECATMQEL15\n");
  const int64_t allocations = QelOsalTestLiveAllocations();
  const std::size_t threads = qel_test::ThreadCount();
  const std::size_t fds = ecat_e2e::Entries("/proc/self/fd");
  for (int round = 0; round < 20; ++round) {
    ASSERT_NO_FATAL_FAILURE(Round("EM15 veth")) << round;
  }
  EXPECT_EQ(QelOsalTestLiveAllocations(), allocations);
  qel_test::ThreadsBackTo(threads, std::chrono::seconds(5));
  EXPECT_EQ(qel_test::ThreadCount(), threads);
  EXPECT_EQ(ecat_e2e::Entries("/proc/self/fd"), fds);
}

// The create's failures: each its ErrorID, log lines and message, and the
// master given back (no host allocation left by the interface either).
TEST_F(MasterBlocksOverVeth, CreateFailuresGiveTheMasterBack) {
  EcatDrvChar** names = nullptr;
  uint16_t count = 0;
  ASSERT_EQ(QELGetAdapterList(nullptr, &names, &count), 0u);
  QelCycleProcEntity unregistered{};  // its cycle refuses a wait
  struct Row {
    const char* what;
    QelRefRegistryEntity* registry;
    const char* adapter;
    uint32_t index;
    uint32_t severity;
    uint32_t error;
    std::vector<std::string> log;
    uint32_t message;
  };
  const Row rows[] = {
      {"an index beyond the list", Registry(), "", count, QEL_MESSAGE_SEVERITY_MASK, 54,
       {"CREATE_MASTER\n", "CONNECT_MASTER\n", "QELGetAdapterList ecat_result=[0]\n", "nullptr == adapter_name\n"},
       0x30002026u},
      {"an adapter that is not there", Registry(), "qel_none", 0, QEL_MESSAGE_SEVERITY_MASK, 23,
       {"adapter_name=[qel_none]\n", "QELConnectMaster ecat_result=["}, 0x30002033u},
      {"the same, severity 3 not admitted", Registry(), "qel_none", 0, 0x20000000u, 23,
       {"QELConnectMaster ecat_result=["}, 0},
      {"a cycle that refuses the wait", QelCycleProcToRefRegistry(&unregistered), "qel_ec0", 0,
       QEL_MESSAGE_SEVERITY_MASK, 9, {"CREATE_ECATMQEL15\n", "QelCycleSetSyncEvent ecat_result=[2]\n"}, 0},
  };
  for (const Row& row : rows) {
    QelMessageBufferSetup(row.severity, QEL_MESSAGE_CATEGORY_MASK);
    const int64_t allocations = QelOsalTestLiveAllocations();
    QelFbEcatmqel15Create* create = nullptr;
    ASSERT_EQ(QelFbEcatmqel15CreateCreate(row.registry, &create), 0u);
    std::snprintf(create->adapterName, sizeof create->adapterName, "%s", row.adapter);
    create->adapterIndex = row.index;
    RunToEnd(create);
    EXPECT_EQ(create->Error, 1) << row.what;
    EXPECT_EQ(create->ErrorID, row.error) << row.what;
    EXPECT_EQ(create->handle, 0u) << row.what;
    QelFbEcatmqel15CreateRelease(create);
    EXPECT_EQ(QelOsalTestLiveAllocations(), allocations) << row.what;
    ExpectInOrder(TakeLog(), row.log);
    std::vector<QelMessageRecord> posted;
    QelMessageRecord record{};
    for (int batch = 0; batch < 2; ++batch) {
      while (QelMessageBufferGet(&record) == 1) {
        if (record.code == 0x30002026u || record.code == 0x30002033u) posted.push_back(record);
      }
    }
    if (row.message == 0) {
      EXPECT_TRUE(posted.empty()) << row.what;
      continue;
    }
    ASSERT_EQ(posted.size(), 1u) << row.what;
    EXPECT_EQ(posted[0].code, row.message) << row.what;
    if (row.message == 0x30002033u) {
      EXPECT_STREQ(reinterpret_cast<const char*>(posted[0].payload), "qel_none");
      EXPECT_NE(em15_test::Word(posted[0], 64), 0u);
    } else {
      EXPECT_STREQ(reinterpret_cast<const char*>(posted[0].payload), "QELGetAdapterList");
    }
  }
  em15_test::HostForTests();
}

}  // namespace

int main(int argc, char** argv) {
  // Before gtest, the broker or the library start threads.
  gSkip = EcatTestEnterVethNamespace("ec0", "ec1");
  setenv("QEL_FRAME_DRIVER_STANDIN", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
