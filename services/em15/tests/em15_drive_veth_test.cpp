// The plug-in as a host runs it with its own bring-up: the host creates the
// service without an interface, from the ENI's path and an adapter index;
// the master runs on "qel_ec0" through the frame-driver stand-in
// (QEL_FRAME_DRIVER_STANDIN=1) over a veth pair, with the segment's
// responder program on the peer (the drive beside the I/O slave), inside a
// private network namespace the program enters before any thread starts
// (skipped where that is refused, and under the emulator, which cannot start
// the responder). The service reaches Operational, publishes its table, and
// the drive profile enables the drive and moves it along the ramp.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "cycle_runner/qel_cycle_proc.h"
#include "em15_drive_profile.h"
#include "em15_fixture.h"
#include "file_store/qel_file_store.h"
#include "object_registry/qel_ref_registry.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "qel_test_support/ecat_netns.h"
#include "qel_test_support/test_paths.h"

namespace {

using em15_test::CycleBlock;
using em15_test::DriveProfileStandIn;
using em15_test::Host;
using em15_test::Plugin;

std::string gSkip;  // why the namespace or the link could not be made

#ifdef ECAT_SEGMENT_SIM_PROGRAM
const char* const kProgram = ECAT_SEGMENT_SIM_PROGRAM;
#else
constexpr const char* kProgram = nullptr;
#endif

// The responder's overlay: the I/O slave counts cycles, the drive lags two.
constexpr char kOverlay[] = "slave @0\napplication counter\nslave @1\napplication cia402 lag 2\n";
constexpr uint16_t kDriveAddress = 1002;
// The remote-access server's port in the private namespace.
constexpr uint32_t kServerPort = 5000;

using em15_test::Within;

// Every position read back is a target the profile wrote (or the one held
// before the ramp), and they follow the ramp's order; the profile's calls
// all succeeded and its cycles allocated nothing.
void CheckPositions(const DriveProfileStandIn& profile) {
  const std::vector<int32_t>& written = profile.Written();
  uint32_t foreign = 0, backwards = 0;
  int32_t last = 0;
  for (const DriveProfileStandIn::PositionRead& r : profile.Reads()) {
    if (!std::binary_search(written.begin(), written.end(), r.actual)) ++foreign;
    if (r.actual < last) ++backwards;
    last = r.actual;
  }
  EXPECT_EQ(foreign, 0u) << "positions read back that the profile never wrote";
  EXPECT_EQ(backwards, 0u) << "positions read back out of the ramp's order";
  EXPECT_EQ(profile.Failures(), 0u);
  EXPECT_EQ(profile.Allocations(), 0u) << "the cycle allocated";
}

class DriveOverVeth : public ecat_e2e::ApiEndToEnd {
 protected:
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    if (kProgram == nullptr) GTEST_SKIP() << "the responder program cannot be started under the emulator";
    em15_test::HostForTests();
    eniPath_ = ECAT_E2E_DRIVE_ENI;
    ASSERT_NO_FATAL_FAILURE(ApiEndToEnd::SetUp());
    rpc_ = dlopen(EM15_RPC_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(rpc_, nullptr) << dlerror();
    ASSERT_EQ(plugin_.Open(), "");
    // The one task library a remote client may start.
    iniSections_ = std::string("[QELMasterRPC]\nProcessTaskList=\"") + EM15_TEST_TASK + "\"\n";
    ASSERT_EQ(api_.init(Ini().c_str()), 0u);
    overlay_ = dir_ + "/drive.overlay";
    ASSERT_TRUE(EcatTestWriteFile(overlay_, kOverlay));
    const std::string why = responder_.Start(
        kProgram, {"ecat_segment_sim", "--interface", "ec1", "--eni", eniPath_, "--description", overlay_});
    ASSERT_TRUE(why.empty()) << why;
    sched_param answerFirst{};
    answerFirst.sched_priority = 96;
    sched_setscheduler(responder_.Pid(), SCHED_FIFO, &answerFirst);
  }
  void TearDown() override {
    if (dir_.empty()) return;  // skipped
    QelOsalTestRecordSleeps(1);  // the release's settle time passes at once
    if (hostUp_) QelCycleProcUninit(&host_.entity);
    // The profile's headers go back while the service that lent them is
    // still there, and only once no cycle reads them any more.
    profile_.reset();
    if (id_ != 0) plugin_.destroyService(Registry(), id_);
    QelOsalTestRecordSleeps(0);
    responder_.Stop(SIGTERM);
    unlink(overlay_.c_str());
    ApiEndToEnd::TearDown();
  }
  QelRefRegistryEntity* Registry() { return QelCycleProcToRefRegistry(&host_.entity); }
  // The test's profile, owned by the fixture: a test that stops early leaves
  // it to the tear-down, which stops the host's cycle before releasing it.
  DriveProfileStandIn& NewProfile(std::size_t capacity) {
    profile_ = std::make_unique<DriveProfileStandIn>(capacity);
    return *profile_;
  }

  // The record a host hands the plug-in: its own master on "qel_ec0" at 1 ms.
  QelEcatmqel15ServiceConfig ServiceRecord() {
    QelEcatmqel15ServiceConfig record{};
    record.size = QEL_ECATMQEL15_SERVICE_CONFIG_SIZE;
    std::snprintf(record.registryName, sizeof record.registryName, "%s", QEL_ECATMQEL15_DEFAULT_NAME);
    record.autoRecoveryTimeoutMs = 60;
    record.cycleTimeUs = 1000;
    record.subCycleTimeUs = 2000;
    record.adapterIndex = AdapterIndex();
    record.eniPath = eniPath_;
    return record;
  }

  // The index of "qel_ec0" in the plug-in's adapter list.
  uint32_t AdapterIndex() {
    EcatDrvChar** names = nullptr;
    uint16_t count = 0;
    EXPECT_EQ(plugin_.adapterList(nullptr, &names, &count), 0u);
    for (uint16_t i = 0; i < count; ++i) {
      std::string name;
      for (const EcatDrvChar* c = names[i]; c != nullptr && *c != 0; ++c) name += static_cast<char>(*c);
      if (name == "qel_ec0") return i;
    }
    ADD_FAILURE() << "qel_ec0 is not among the " << count << " adapters";
    return count;
  }

  // The host's entity, and on it the service with its own master (what the
  // plug-in printed meanwhile in *out).
  void CreateOwnService(std::string* out) {
    ASSERT_EQ(QelCycleProcInit(&host_.entity, 1000, 0, 0), 0u);
    hostUp_ = true;
    QelEcatmqel15ServiceConfig record = ServiceRecord();
    testing::internal::CaptureStdout();
    const uint32_t created = plugin_.createService(Registry(), &record, nullptr, &id_);
    *out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(created, 0u) << *out;
  }
  // The host's service with its own master, Operational, and the host
  // cycling: its wait counts its calls around the interface's own, its
  // Commit the cycles.
  void StartCountedHost() {
    std::string out;
    ASSERT_NO_FATAL_FAILURE(CreateOwnService(&out));
    host_.pi = plugin_.getProcessImage(Registry(), id_);
    __atomic_store_n(&host_.entity.commit, &Host::Commit, __ATOMIC_RELEASE);
    ASSERT_EQ(QelCycleSetSyncEvent(&host_.entity, &Host::Wait, &host_), 0u);
    ASSERT_TRUE(Within([&] { return host_.cycles.load() > 50; }, std::chrono::seconds(60)));
    em15_test::DrainMessages();
  }
  // The remote client run to its end with `arguments`: what it said (its
  // exit status checked).
  std::string RemoteClient(const std::string& arguments) {
    const std::string command =
        std::string("python3 ") + EM15_REMOTE_CLIENT + " " + std::to_string(kServerPort) + " " + arguments + " 2>&1";
    FILE* remote = popen(command.c_str(), "r");
    EXPECT_NE(remote, nullptr);
    if (remote == nullptr) return "";
    std::string said;
    char line[256];
    while (std::fgets(line, sizeof line, remote) != nullptr) said += line;
    EXPECT_EQ(pclose(remote), 0) << said;
    return said;
  }
  // The service destroyed while the host cycles, then the host and the
  // library: nothing left.
  void ShutDown() {
    QelOsalTestRecordSleeps(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(plugin_.destroyService(Registry(), id_), 0u);
    testing::internal::GetCapturedStdout();
    QelOsalTestRecordSleeps(0);
    id_ = 0;
    ASSERT_EQ(QelCycleProcUninit(&host_.entity), 0u);
    hostUp_ = false;
    EXPECT_EQ(plugin_.mqelDestroy(), 0u);
    down_ = true;
    broker_.Stop();
    responder_.Stop(SIGTERM);
    ExpectNothingLeft();
  }

  // The drive enabled, then `cycles` ramp steps: the host's cycle never
  // runs ahead of the bus (the I/O slave's count of cycles read beside the
  // drive's inputs); the ramp then held.
  void MoveAndCheck(DriveProfileStandIn& profile, uint32_t cycles) {
    profile.Move(true);
    ASSERT_TRUE(Within([&] { return profile.Moved() > 50; }, std::chrono::seconds(60)))
        << "the drive was not enabled; status " << profile.Status() << ", failures " << profile.Failures();
    profile.MeasureAllocations();
    const uint32_t hostFrom = profile.Cycles(), movedFrom = profile.Moved(), busFrom = profile.LastBusCycle();
    // Bounded by the drive's progress, not by a total time: beside other
    // work the host's cycle runs once in several bus cycles (2,500 steps
    // took over 120 s under ThreadSanitizer); only a drive that stops
    // moving fails.
    auto lastStep = std::chrono::steady_clock::now();
    for (uint32_t seen = movedFrom; profile.Moved() - movedFrom < cycles;) {
      if (profile.Moved() != seen) {
        seen = profile.Moved();
        lastStep = std::chrono::steady_clock::now();
      }
      ASSERT_LT(std::chrono::steady_clock::now() - lastStep, std::chrono::seconds(60))
          << "the drive stopped moving after " << seen - movedFrom << " of " << cycles << " steps";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const uint32_t hostTo = profile.Cycles(), busTo = profile.LastBusCycle();
    EXPECT_LE(hostTo - hostFrom, busTo - busFrom + 2) << "the host's cycle ran ahead of the bus";
    profile.Move(false);
    std::printf("host cycles %u over %u bus cycles (motion cycles missed: %d); late host cycles %u; drive falls %u; "
                "cycles on the ENI's defaults %u\n",
                hostTo - hostFrom, busTo - busFrom,
                static_cast<int>(busTo - busFrom) - static_cast<int>(hostTo - hostFrom), profile.Late(),
                profile.Falls(), profile.Defaults());
  }
  // The block run by the host's cycle until it ends (a bound only a hang
  // exceeds): whether it ended.
  template <class Block>
  bool RunFromTheCycle(Block* block) {
    CycleBlock<Block> inCycle{block};
    host_.taskArgument = &inCycle;
    host_.task.store(&CycleBlock<Block>::Run, std::memory_order_release);
    const bool ended = Within([&] { return inCycle.ended.load(std::memory_order_acquire); }, std::chrono::seconds(120));
    host_.task.store(nullptr, std::memory_order_release);
    // Set again: no cycle that could still run the block runs after this.
    QelCycleSetSyncEvent(&host_.entity, wait_, waitArgument_);
    return ended;
  }
  QelCycleSyncWait wait_ = nullptr;  // the host's wait while a block runs
  void* waitArgument_ = nullptr;

  // The profile no longer runs: once the wait is set again, no cycle that
  // could still see it runs (the runner's cycle lock).
  void StopProfile(QelCycleSyncWait wait, void* argument) {
    host_.profile.store(nullptr, std::memory_order_release);
    ASSERT_EQ(QelCycleSetSyncEvent(&host_.entity, wait, argument), 0u);
  }

  Plugin plugin_;
  Host host_;
  EcatTestReadyChild responder_;
  std::string overlay_;
  uint32_t id_ = 0, profileId_ = 0;
  bool hostUp_ = false;
  std::unique_ptr<DriveProfileStandIn> profile_;
  void* rpc_ = nullptr;
};

// The service brings its master up on the adapter's index, reaches
// Operational and publishes its table; the drive profile enables the drive
// and moves it: every position read back is a target the profile wrote (or
// the one held before the ramp), never ahead of the ramp; the host's cycle
// never runs ahead of the bus (the I/O slave's count of cycles); the hooks
// allocate nothing. A remote client reads the drive's targets over the
// server that shares the master. Destroyed while the periodic cycle runs, the service
// takes its master down; nothing is left.
TEST_F(DriveOverVeth, AHostCreatedServiceMovesTheDrive) {
  std::string out;
  ASSERT_NO_FATAL_FAILURE(CreateOwnService(&out));
  EXPECT_NE(out.find("Connect master using: qel_ec0 NIC\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Master state: Operational\n"), std::string::npos) << out;
  ASSERT_NE(plugin_.getProcessImage(Registry(), id_), nullptr);

  DriveProfileStandIn& profile = NewProfile(em15_test::MotionCycles() + 1000);
  ASSERT_EQ(profile.Resolve(Registry(), id_, kDriveAddress), "");
  __atomic_store_n(&host_.entity.begin, &Host::Begin, __ATOMIC_RELEASE);
  __atomic_store_n(&host_.entity.commit, &Host::Commit, __ATOMIC_RELEASE);
  host_.profile.store(&profile, std::memory_order_release);
  // A remote client beside the motion, on the server sharing the master:
  // it reads the drive's target from the outputs; the host's command
  // callback refuses a task start (its task would replace the plug-in's
  // hook on the master).
  QelEcatmqel15ProcessImageInterface* pi = plugin_.getProcessImage(Registry(), id_);
  void* server = nullptr;
  ASSERT_EQ(plugin_.startServer(&server, 0, kServerPort, 0, pi->master), 0u);
  ASSERT_EQ(plugin_.serverCallback(server, +[](uint16_t code) -> uint8_t { return code == 45 ? 0 : 1; }), 0u);
  const uint32_t targetByte = profile.Header(DriveProfileStandIn::kTarget)->bitOffset / 8;
  std::string remote;
  int remoteStatus = -1;
  std::thread client([&] {
    const std::string command = std::string("python3 ") + EM15_REMOTE_CLIENT + " " + std::to_string(kServerPort) +
                                " reads " + std::to_string(targetByte) + " 200 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return;
    char line[256];
    while (std::fgets(line, sizeof line, out) != nullptr) remote += line;
    remoteStatus = pclose(out);
  });
  ASSERT_NO_FATAL_FAILURE(MoveAndCheck(profile, em15_test::MotionCycles()));
  client.join();
  EXPECT_EQ(plugin_.deleteServer(server), 0u);
  ASSERT_NO_FATAL_FAILURE(StopProfile(pi->syncWait, pi));
  EXPECT_EQ(remoteStatus, 0) << remote;
  EXPECT_NE(remote.find("refused 0x8201"), std::string::npos) << remote;
  // Both reads of the outputs (code 15, and the copy of code 40) give
  // targets the profile wrote; code 12 the interface's image sizes.
  for (const std::string word : {"target ", "copy "}) {
    uint32_t targets = 0, foreign = 0;
    for (std::size_t at = remote.find("\n" + word); at != std::string::npos; at = remote.find("\n" + word, at + 1)) {
      const int32_t value = static_cast<int32_t>(std::strtol(remote.c_str() + at + 1 + word.size(), nullptr, 10));
      ++targets;
      if (!std::binary_search(profile.Written().begin(), profile.Written().end(), value)) ++foreign;
    }
    EXPECT_EQ(targets, 200u) << word << remote;
    EXPECT_EQ(foreign, 0u) << "the remote client read " << word << "values the profile never wrote:\n" << remote;
  }
  const std::string sizes = "sizes " + std::to_string(pi->inputSize) + " " + std::to_string(pi->outputSize) + "\n";
  EXPECT_EQ(remote.rfind(sizes, 0), 0u) << sizes << remote;
  CheckPositions(profile);
  profile.Release();
  ASSERT_NO_FATAL_FAILURE(ShutDown());
}

// A remote client stops the master's cyclic operation under the running
// host: the host's cycle goes on within the wait's bound, the plug-in
// posts the timed-out wait, and a release block still takes the master
// down and removes the service.
TEST_F(DriveOverVeth, ARemoteStopLeavesTheHostCycling) {
  ASSERT_NO_FATAL_FAILURE(StartCountedHost());
  void* server = nullptr;
  ASSERT_EQ(plugin_.startServer(&server, 0, kServerPort, 0, host_.pi->master), 0u);
  RemoteClient("stop");
  EXPECT_EQ(plugin_.deleteServer(server), 0u);
  const uint32_t waits = host_.waits.load();
  EXPECT_TRUE(Within([&] { return host_.waits.load() - waits >= 3; }, std::chrono::seconds(120)))
      << "the host's cycle hangs";
  const auto timedOut = em15_test::Messages(QEL_ECATMQEL15_MSG_PI_FAILURE);
  ASSERT_FALSE(timedOut.empty()) << "no message of the timed-out wait";
  EXPECT_STREQ(reinterpret_cast<const char*>(timedOut[0].payload), "SyncWait");
  EXPECT_EQ(em15_test::Word(timedOut[0], 24), 0x8018u);

  // The release block, from the set-up thread: the stopped master answers
  // "not started" (0x803A) for its state, which counts as Init as "not
  // configured" does (no cycle would meet an Init request); stop,
  // disconnect, the service destroyed, the host's wait swapped for the
  // sleep, interface and master given back.
  uint8_t state = 0;
  EXPECT_EQ(api_.masterState(host_.pi->master, &state), 0x803Au);
  QelFbEcatmqel15Release* release = nullptr;
  ASSERT_EQ(plugin_.releaseCreate(Registry(), &release), 0u);
  release->handle = id_;
  release->Execute = 1;
  EXPECT_TRUE(Within(
      [&] {
        release->Run(release);
        return release->Done != 0 || release->Error != 0;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(release->Done, 1) << "ErrorID " << release->ErrorID;
  id_ = 0;
  ASSERT_EQ(QelCycleProcUninit(&host_.entity), 0u);
  hostUp_ = false;
  plugin_.releaseRelease(release);
  EXPECT_EQ(plugin_.mqelDestroy(), 0u);
  down_ = true;
  broker_.Stop();
  responder_.Stop(SIGTERM);
  ExpectNothingLeft();
}

// The master's output watchdog on (200 ms) while the host's cycle is held:
// a remote client that only reads the outputs (codes 15, 40 and 12) for a
// second does not keep it alive, so it fires (the master's diagnosis bit
// 0x80); once the host cycles again its writes clear it.
TEST_F(DriveOverVeth, RemoteReadsDoNotReArmTheWatchdog) {
  ASSERT_NO_FATAL_FAILURE(StartCountedHost());
  void* server = nullptr;
  ASSERT_EQ(plugin_.startServer(&server, 0, kServerPort, 0, host_.pi->master), 0u);
  QelFbEcatmqel15GetSlaveDiagnosticState* diagnosis = nullptr;
  ASSERT_EQ(plugin_.diagnosisCreate(Registry(), &diagnosis), 0u);
  diagnosis->handle = id_;
  diagnosis->Enable = 1;
  constexpr uint32_t kWatchdogFired = 0x80;
  auto masterBits = [&] {
    diagnosis->Run(diagnosis);
    return diagnosis->Valid ? diagnosis->masterBits : 0u;
  };

  host_.held.store(true, std::memory_order_release);
  ASSERT_TRUE(Within([&] { return host_.parked.load(std::memory_order_acquire); }, std::chrono::seconds(60)));
  const std::string said = RemoteClient("watchdog 1");
  EXPECT_NE(said.find("polls "), std::string::npos) << said;
  EXPECT_NE(masterBits() & kWatchdogFired, 0u) << "reads of the outputs kept the watchdog alive; " << said;
  host_.held.store(false, std::memory_order_release);
  EXPECT_TRUE(Within([&] { return (masterBits() & kWatchdogFired) == 0; }, std::chrono::seconds(60)))
      << "the host's writes did not clear the watchdog";
  diagnosis->Enable = 0;
  diagnosis->Run(diagnosis);
  plugin_.diagnosisRelease(diagnosis);
  EXPECT_EQ(plugin_.deleteServer(server), 0u);
  ASSERT_NO_FATAL_FAILURE(ShutDown());
}

// Without the host's refusal a remote task start (code 45, a task library
// the master's settings list) takes the master's one control-task hook
// from the plug-in: the sync event is no longer set, and the host's cycle
// only stalls within the wait's bound (the plug-in posts the timed-out
// wait) while the task runs every bus cycle; it never hangs, and the
// service is still destroyed under it.
TEST_F(DriveOverVeth, ARemoteTaskStallsTheHostOnlyWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(StartCountedHost());
  void* server = nullptr;
  ASSERT_EQ(plugin_.startServer(&server, 0, kServerPort, 0, host_.pi->master), 0u);
  // Opened here too, so that its count outlives the server's unload.
  void* task = dlopen(EM15_TEST_TASK, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(task, nullptr) << dlerror();
  auto calls = reinterpret_cast<uint32_t (*)()>(dlsym(task, "QelTestTaskCalls"));
  ASSERT_NE(calls, nullptr);
  const uint32_t waits = host_.waits.load(), callsBefore = calls();
  const std::string said = RemoteClient(std::string("task ") + EM15_TEST_TASK + " 3");
  EXPECT_NE(said.find("task ran"), std::string::npos) << said;
  EXPECT_GT(calls() - callsBefore, 100u) << "the task did not run in the bus cycle";
  dlclose(task);
  EXPECT_GE(host_.waits.load() - waits, 2u) << "the host's cycle hangs";
  const auto timedOut = em15_test::Messages(QEL_ECATMQEL15_MSG_PI_FAILURE);
  ASSERT_FALSE(timedOut.empty()) << "no message of the timed-out wait";
  EXPECT_STREQ(reinterpret_cast<const char*>(timedOut[0].payload), "SyncWait");
  EXPECT_EQ(em15_test::Word(timedOut[0], 24), 0x8018u);
  // Removed, the task leaves the master without a hook: the host goes on
  // cycling on the bound.
  const uint32_t after = host_.waits.load();
  EXPECT_TRUE(Within([&] { return host_.waits.load() - after >= 2; }, std::chrono::seconds(120)))
      << "the host's cycle hangs";
  EXPECT_EQ(plugin_.deleteServer(server), 0u);
  ASSERT_NO_FATAL_FAILURE(ShutDown());
}

// The PLC path over the link: the create block (adapter by name) from the
// host's cycle publishes a service; the set-up block, from the cycle too,
// loads the drive's ENI and brings the master to Operational; the profile
// moves the drive. A second set-up loads the ENI with the image above
// 8 KiB while the cycle runs; the profile resolves its variables again
// (beyond bit 65535) and the motion goes on. The release block ends with
// the host's cycle on its 100 ms sleep.
TEST_F(DriveOverVeth, CreateSetUpAndReleaseBlocksFromTheCycle) {
  ASSERT_EQ(QelCycleProcInit(&host_.entity, 1000, 0, 0), 0u);
  hostUp_ = true;
  __atomic_store_n(&host_.entity.begin, &Host::Begin, __ATOMIC_RELEASE);
  __atomic_store_n(&host_.entity.commit, &Host::Commit, __ATOMIC_RELEASE);
  QelFbEcatmqel15Create* create = nullptr;
  ASSERT_EQ(plugin_.createCreate(Registry(), &create), 0u);
  std::snprintf(create->adapterName, sizeof create->adapterName, "qel_ec0");
  create->cycleTimeUs = 1000;
  ASSERT_TRUE(RunFromTheCycle(create));
  ASSERT_EQ(create->Done, 1) << "ErrorID " << create->ErrorID;
  id_ = create->handle;
  // The create block set the interface's wait; the host cycles on when it
  // times out (its PLC brings the bus up).
  host_.pi = plugin_.getProcessImage(Registry(), id_);
  ASSERT_NE(host_.pi, nullptr);
  host_.cycleWithoutBus = true;
  wait_ = &Host::Wait;
  waitArgument_ = &host_;
  ASSERT_EQ(QelCycleSetSyncEvent(&host_.entity, wait_, waitArgument_), 0u);

  constexpr uint32_t kEni = 11, kLargeEni = 12;
  const std::string small = ecat_e2e::ReadFile(ECAT_E2E_DRIVE_ENI), large = ecat_e2e::ReadFile(ECAT_E2E_DRIVE_LARGE_ENI);
  ASSERT_EQ(QelFileTestRegister(Registry(), kEni, small.data(), static_cast<uint32_t>(small.size())), 0u);
  ASSERT_EQ(QelFileTestRegister(Registry(), kLargeEni, large.data(), static_cast<uint32_t>(large.size())), 0u);
  QelFbEcatmqel15SetUp* setUp = nullptr;
  ASSERT_EQ(plugin_.setUpCreate(Registry(), &setUp), 0u);
  setUp->handle = id_;
  setUp->eniFile = kEni;
  setUp->cycleTimeUs = 1000;
  ASSERT_TRUE(RunFromTheCycle(setUp));
  ASSERT_EQ(setUp->Done, 1) << "ErrorID " << setUp->ErrorID;

  DriveProfileStandIn& profile = NewProfile(2 * em15_test::MotionCycles() + 2000);
  ASSERT_EQ(profile.Resolve(Registry(), id_, kDriveAddress), "");
  host_.profile.store(&profile, std::memory_order_release);
  ASSERT_NO_FATAL_FAILURE(MoveAndCheck(profile, em15_test::MotionCycles() / 2));
  profile.Move(true);

  // The larger image while the drive moves: Execute low for one run, then
  // the new file.
  setUp->Execute = 0;
  setUp->Run(setUp);
  setUp->eniFile = kLargeEni;
  ASSERT_TRUE(RunFromTheCycle(setUp));
  ASSERT_EQ(setUp->Done, 1) << "ErrorID " << setUp->ErrorID;
  ASSERT_NO_FATAL_FAILURE(StopProfile(wait_, waitArgument_));
  ASSERT_EQ(profile.Resolve(Registry(), id_, kDriveAddress), "");
  EXPECT_GT(profile.Header(DriveProfileStandIn::kTarget)->bitOffset, 65535u);
  host_.profile.store(&profile, std::memory_order_release);
  ASSERT_NO_FATAL_FAILURE(MoveAndCheck(profile, em15_test::MotionCycles() / 2));
  ASSERT_NO_FATAL_FAILURE(StopProfile(wait_, waitArgument_));
  CheckPositions(profile);
  profile.Release();
  plugin_.setUpRelease(setUp);
  plugin_.createRelease(create);

  QelFbEcatmqel15Release* release = nullptr;
  ASSERT_EQ(plugin_.releaseCreate(Registry(), &release), 0u);
  release->handle = id_;
  CycleBlock<QelFbEcatmqel15Release> releasing{release};
  host_.taskArgument = &releasing;
  host_.task.store(&CycleBlock<QelFbEcatmqel15Release>::Run, std::memory_order_release);
  ASSERT_TRUE(Within([&] { return releasing.ended.load(std::memory_order_acquire); }, std::chrono::seconds(120)));
  EXPECT_EQ(release->Done, 1) << "ErrorID " << release->ErrorID;
  id_ = 0;
  QelOsalTestRecordSleeps(1);
  EXPECT_TRUE(Within([&] { return QelOsalTestSleepCount() >= 3; }, std::chrono::seconds(120)));
  host_.task.store(nullptr, std::memory_order_release);
  ASSERT_EQ(QelCycleProcUninit(&host_.entity), 0u);
  hostUp_ = false;
  EXPECT_GE(QelOsalTestSleepCount(), 3u);
  for (uint32_t i = 0; i < QelOsalTestSleepCount(); ++i) EXPECT_EQ(QelOsalTestSleepAt(i), 100000u) << i;
  QelOsalTestRecordSleeps(0);
  plugin_.releaseRelease(release);
  QelFileTestUnregister(Registry(), kEni);
  QelFileTestUnregister(Registry(), kLargeEni);
  EXPECT_EQ(plugin_.mqelDestroy(), 0u);
  down_ = true;
  broker_.Stop();
  responder_.Stop(SIGTERM);
  ExpectNothingLeft();
}

}  // namespace

int main(int argc, char** argv) {
  // Before gtest, the broker or the library start threads.
  gSkip = EcatTestEnterVethNamespace("ec0", "ec1");
  setenv("QEL_FRAME_DRIVER_STANDIN", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
