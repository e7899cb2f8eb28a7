// The plug-in as a host runs it, end to end: the plug-in opened by name,
// the master started from INI text against the stand-in broker and brought
// to Operational on the in-process segment (a CiA 402 drive beside an I/O
// slave), the host's cycle runner in periodic mode at the bus cycle, a
// service on the master's interface, and a drive profile that enables the
// drive and moves it along a ramp through the service table. The drive
// records every target it applied: each must be one the profile wrote, in
// the order written; the position read back is never fresher than the lag
// allows; the host's cycle never runs ahead of the bus; the four hooks
// allocate nothing. Then other threads beside the motion, and the service
// destroyed while the periodic cycle runs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"
#include "em15_drive_profile.h"
#include "em15_fixture.h"
#include "object_registry/qel_ref_registry.h"
#include "service_ecatmqel15/qel_binding.h"
#include "service_ecatmqel15/qel_ecatmqel15.h"
#include "service_ecatmqel15/qel_fb_pi.h"
#include "service_ecatmqel15/qel_fb_sdo.h"
#include "service_ecatmqel15/qel_service_em1.h"

namespace {

using em15_test::DriveProfileStandIn;

// The drive (slave 0, 1001) lags its target by two cycles and has the mode
// objects in its dictionary; the I/O slave (1, 1002) counts cycles.
constexpr char kDriveOverlay[] =
    "slave @0\n"
    "application cia402 lag 2\n"
    "object 0x6060 var \"Modes of operation\" SINT\n"
    "entry 0 SINT 8 rw 0\n"
    "object 0x6061 var \"Modes of operation display\" SINT\n"
    "entry 0 SINT 8 ro 0\n"
    "object 0x607A var \"Target position\" DINT\n"
    "entry 0 DINT 32 rw 0\n"
    "slave @1\n"
    "application counter\n";
constexpr uint8_t kLag = 2;
constexpr uint16_t kDriveAddress = 1001;
constexpr std::size_t kDrive = 0, kIo = 1;
// The I/O slave's 32 output bits in the output image of each ENI.
constexpr uint32_t kIoOutputBit = 32 * 8, kIoOutputBitLarge = 8206 * 8;

// Motion cycles of a run once the drive is enabled: fewer under the
// emulator, where one cycle of the whole program takes far longer.
uint32_t MotionCycles() {
#if defined(__arm__)
  return 400;
#else
  return 5000;
#endif
}

// A bound that only a hang exceeds, on a loaded machine and under the
// emulator.
constexpr auto kHang = std::chrono::seconds(120);

template <typename F>
bool Within(F done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The plug-in's entry points as the host binds them.
struct Plugin {
  void* handle = nullptr;
  decltype(&QelEcatmqel15ProcessImageCreate) piCreate = nullptr;
  decltype(&QelEcatmqel15ProcessImageRelease) piRelease = nullptr;
  decltype(&QelEcatmqel15CreateService) createService = nullptr;
  decltype(&QelEcatmqel15DestroyService) destroyService = nullptr;
  decltype(&QelEcatmqel15GetProcessImage) getProcessImage = nullptr;
  decltype(&QELMqelDestroy) mqelDestroy = nullptr;
  decltype(&QelFbReadSdoCreate) readSdoCreate = nullptr;
  decltype(&QelFbReadSdoRelease) readSdoRelease = nullptr;
  decltype(&QelFbWriteSdoCreate) writeSdoCreate = nullptr;
  decltype(&QelFbWriteSdoRelease) writeSdoRelease = nullptr;
  decltype(&QelFbReadPiBlobCreate) readBlobCreate = nullptr;
  decltype(&QelFbReadPiBlobRelease) readBlobRelease = nullptr;
  decltype(&QelFbWritePiBlobCreate) writeBlobCreate = nullptr;
  decltype(&QelFbWritePiBlobRelease) writeBlobRelease = nullptr;

  // By name, as the host opens it; under the emulator the loader's search
  // path is its own, and the file is opened where the build put it.
  std::string Open() {
    handle = dlopen("libservice_ecatmqel15_core.so", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) handle = dlopen(EM15_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return dlerror();
    std::string missing;
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
      if (slot == nullptr) missing += std::string(" ") + name;
    };
    bind(piCreate, "QelEcatmqel15ProcessImageCreate");
    bind(piRelease, "QelEcatmqel15ProcessImageRelease");
    bind(createService, "QelEcatmqel15CreateService");
    bind(destroyService, "QelEcatmqel15DestroyService");
    bind(getProcessImage, "QelEcatmqel15GetProcessImage");
    bind(mqelDestroy, "QELMqelDestroy");
    bind(readSdoCreate, "QelFbReadSdoCreate");
    bind(readSdoRelease, "QelFbReadSdoRelease");
    bind(writeSdoCreate, "QelFbWriteSdoCreate");
    bind(writeSdoRelease, "QelFbWriteSdoRelease");
    bind(readBlobCreate, "QelFbReadPiBlobCreate");
    bind(readBlobRelease, "QelFbReadPiBlobRelease");
    bind(writeBlobCreate, "QelFbWritePiBlobCreate");
    bind(writeBlobRelease, "QelFbWritePiBlobRelease");
    return missing.empty() ? "" : "not exported:" + missing;
  }
};

// The host: one entity of the cycle runner, periodic at the bus cycle and
// the registry of the run. Its wait is the interface's own (counted); Begin
// and Commit run the profile when one is set.
struct Host {
  QelCycleProcEntity entity{};  // first: the runner hands the entity back
  std::atomic<DriveProfileStandIn*> profile{nullptr};
  QelEcatmqel15ProcessImageInterface* pi = nullptr;
  std::atomic<uint32_t> waits{0}, cycles{0};

  static uint32_t Wait(void* argument) {
    auto* self = static_cast<Host*>(argument);
    self->waits.fetch_add(1, std::memory_order_relaxed);
    return self->pi->syncWait(self->pi);
  }
  static void Begin(QelCycleProcEntity* entity) {
    auto* self = reinterpret_cast<Host*>(entity);
    if (DriveProfileStandIn* p = self->profile.load(std::memory_order_acquire)) p->Read();
  }
  static void Commit(QelCycleProcEntity* entity) {
    auto* self = reinterpret_cast<Host*>(entity);
    if (DriveProfileStandIn* p = self->profile.load(std::memory_order_acquire)) p->Write();
    self->cycles.fetch_add(1, std::memory_order_release);
  }
};

class DriveEndToEnd : public ecat_e2e::ApiEndToEnd {
 protected:
  void SetUp() override {
    em15_test::HostForTests();
    overlay_ = kDriveOverlay;
    slaves_ = 2;
    exchanging_ = false;  // the plug-in's sync hook is the master's task
    eniPath_ = driveEni_;
    ASSERT_NO_FATAL_FAILURE(ApiEndToEnd::SetUp());
    rpc_ = dlopen(EM15_RPC_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(rpc_, nullptr) << dlerror();
    ASSERT_EQ(plugin_.Open(), "");
    em15_test::DrainMessages();
  }
  void TearDown() override {
    // A test that stopped early: the cycle first, then what it used.
    if (hostUp_) QelCycleProcUninit(&host_.entity);
    if (profileId_ != 0) QelRefRegistryDetachObject(Registry(), profileId_);
    if (id_ != 0) plugin_.destroyService(Registry(), id_);
    if (pi_ != nullptr) plugin_.piRelease(pi_);
    ApiEndToEnd::TearDown();
  }

  QelRefRegistryEntity* Registry() { return QelCycleProcToRefRegistry(&host_.entity); }

  // Operational, the interface on the master, the host cycling on its wait.
  void StartHost() {
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
    ASSERT_EQ(plugin_.piCreate(&pi_, master_), 0u);
    ASSERT_EQ(QelCycleProcInit(&host_.entity, 1000, 0, 0), 0u);
    hostUp_ = true;
    host_.pi = pi_;
    __atomic_store_n(&host_.entity.begin, &Host::Begin, __ATOMIC_RELEASE);
    __atomic_store_n(&host_.entity.commit, &Host::Commit, __ATOMIC_RELEASE);
    ASSERT_EQ(QelCycleSetSyncEvent(&host_.entity, &Host::Wait, &host_), 0u);
  }
  // A service on the interface, published as ECATMQEL15.
  void CreateService() {
    QelEcatmqel15ServiceConfig record{};
    record.size = QEL_ECATMQEL15_SERVICE_CONFIG_SIZE;
    std::snprintf(record.registryName, sizeof record.registryName, "%s", QEL_ECATMQEL15_DEFAULT_NAME);
    ASSERT_EQ(plugin_.createService(Registry(), &record, pi_, &id_), 0u);
    ASSERT_EQ(plugin_.getProcessImage(Registry(), id_), pi_);
  }
  // The profile published beside the service, its variables resolved, and
  // run by the host's cycle.
  void RunProfile(DriveProfileStandIn& profile) {
    if (profileId_ == 0) {
      ASSERT_EQ(QelRefRegistryAttachObject(Registry(), &profile, "Drive profile", &profileId_), 0u);
      ASSERT_EQ(*static_cast<uint32_t*>(QelRefRegistryAt(Registry(), profileId_)), em15_test::kDriveProfileKind);
    }
    ASSERT_EQ(profile.Resolve(Registry(), id_, kDriveAddress), "");
    host_.profile.store(&profile, std::memory_order_release);
  }
  // The profile no longer runs: once the wait is set again, no cycle that
  // could still see it runs (the runner's cycle lock).
  void StopProfile() {
    host_.profile.store(nullptr, std::memory_order_release);
    ASSERT_EQ(QelCycleSetSyncEvent(&host_.entity, &Host::Wait, &host_), 0u);
  }

  std::vector<ecatsim::DriveTarget> DriveRecord(uint32_t* dropped = nullptr) {
    std::vector<ecatsim::DriveTarget> record;
    driver_->WithSegment([&](ecatsim::Segment& s) { s.DriveTargets(kDrive, &record, dropped); });
    return record;
  }
  // The drive's last applied cycle and target (0, 0 before the first).
  ecatsim::DriveTarget LastApplied() {
    const std::vector<ecatsim::DriveTarget> record = DriveRecord();
    return record.empty() ? ecatsim::DriveTarget{} : record.back();
  }

  // The drive enabled, then `cycles` ramp steps: the host never runs ahead
  // of the bus, the hooks allocate nothing; then the ramp held until the
  // drive applied its last target, and the profile stopped.
  void Move(DriveProfileStandIn& profile, uint32_t cycles) {
    ASSERT_TRUE(Within([&] { return profile.Moved() > 50; }, std::chrono::seconds(30)))
        << "the drive was not enabled; status " << profile.Status() << ", failures " << profile.Failures();
    profile.MeasureAllocations();
    const uint32_t hostFrom = profile.Cycles(), movedFrom = profile.Moved();
    const uint32_t busFrom = LastApplied().cycle;
    ASSERT_TRUE(Within([&] { return profile.Moved() - movedFrom >= cycles; }, kHang));
    const uint32_t busTo = LastApplied().cycle, hostTo = profile.Cycles();
    // Each host cycle takes one signal of the bus cycle (one may stand at
    // either end of the span).
    EXPECT_LE(hostTo - hostFrom, busTo - busFrom + 2) << "the host's cycle ran ahead of the bus";
    profile.Move(false);
    const uint32_t held = profile.Cycles();
    ASSERT_TRUE(Within([&] { return profile.Cycles() - held >= 3; }, kHang));
    const int32_t last = em15_test::kRampStep * static_cast<int32_t>(profile.Moved());
    EXPECT_TRUE(Within([&] { return LastApplied().target == last; }, std::chrono::seconds(30)))
        << "the last target " << last << " was not applied";
    driver_->WithSegment([&](ecatsim::Segment& s) {
      std::vector<ecatsim::DriveTarget> record;
      std::array<uint8_t, 4> count{};
      s.DriveTargets(kDrive, &record);
      s.Read(kIo, 0x1180, count);
      countOffset_ = ecat_e2e::Load32(count.data()) - (record.empty() ? 0 : record.back().cycle);
    });
    ASSERT_NO_FATAL_FAILURE(StopProfile());
    std::printf("host cycles %u over %u bus cycles\n", hostTo - hostFrom, busTo - busFrom);
  }

  // What the drive applied against what the profile wrote and read.
  void CheckMotion(const DriveProfileStandIn& profile) {
    uint32_t dropped = 0;
    const std::vector<ecatsim::DriveTarget> record = DriveRecord(&dropped);
    EXPECT_EQ(dropped, 0u);
    const std::vector<int32_t>& written = profile.Written();
    ASSERT_TRUE(std::is_sorted(written.begin(), written.end()));
    // Each target applied is one written (never corrupted, never mixed with
    // another), and they come in the order written.
    std::vector<int32_t> applied;
    for (const ecatsim::DriveTarget& t : record) {
      if (applied.empty() || applied.back() != t.target) applied.push_back(t.target);
    }
    ASSERT_FALSE(applied.empty());
    uint32_t foreign = 0, backwards = 0;
    for (std::size_t i = 0; i < applied.size(); ++i) {
      if (!std::binary_search(written.begin(), written.end(), applied[i])) ++foreign;
      if (i > 0 && applied[i] < applied[i - 1]) ++backwards;
    }
    EXPECT_EQ(foreign, 0u) << "targets applied that the profile never wrote";
    EXPECT_EQ(backwards, 0u) << "targets applied out of their order";
    const auto first = std::lower_bound(written.begin(), written.end(), applied.front());
    const auto end = std::upper_bound(written.begin(), written.end(), applied.back());
    const auto missing = static_cast<uint32_t>(end - first) - static_cast<uint32_t>(applied.size());
    // Each position read back is the target the drive applied lag + 1 bus
    // cycles before the frame that brought it: the I/O slave's count read
    // from the same image names that frame (both slaves count the same
    // frames; the snapshot gives the difference of their counts).
    uint32_t matched = 0, mismatched = 0, unknown = 0;
    for (const DriveProfileStandIn::PositionRead& r : profile.Reads()) {
      const uint32_t applied = r.busCycle - countOffset_ - kLag;  // the frame before brought it
      const auto at = std::lower_bound(record.begin(), record.end(), applied,
                                       [](const ecatsim::DriveTarget& t, uint32_t c) { return t.cycle < c; });
      if (at == record.end() || at->cycle != applied) {
        ++unknown;  // not enabled then: the drive held its position
      } else if (at->target == r.actual) {
        ++matched;
      } else if (mismatched++ == 0) {
        ADD_FAILURE() << "bus cycle " << r.busCycle << ": position " << r.actual << ", applied " << at->target;
      }
    }
    EXPECT_EQ(mismatched, 0u) << "positions read back that the drive did not hold then";
    EXPECT_GT(matched, 0u);
    std::printf("targets written %zu, applied %zu, missing %u; late host cycles %u; positions read back %u "
                "as applied lag + 1 cycles before, %u while the drive held\n",
                written.size(), applied.size(), missing, profile.Late(), matched, unknown);
    EXPECT_EQ(profile.Failures(), 0u);
    // A starved stretch can let a slave's process-data watchdog fire: the
    // drive falls with its safe outputs and the profile enables it again.
    if (!WatchdogMayHaveFired()) {
      EXPECT_EQ(profile.Falls(), 0u) << "the drive left operation enabled in bus cycle " << profile.FirstFall().busCycle
                                     << ", status " << profile.FirstFall().actual;
    } else {
      std::printf("a process-data watchdog fired; the drive fell %u times, first in bus cycle %u (status %04X)\n",
                  profile.Falls(), profile.FirstFall().busCycle, static_cast<unsigned>(profile.FirstFall().actual));
    }
    EXPECT_EQ(profile.Allocations(), 0u) << "the cycle allocated";
  }

  // The service destroyed (as the host does, while its cycle runs), the
  // host's entity, the interface, then the master; the plug-in's shutdown
  // unloads the library: no thread and no descriptor is left.
  void ShutDownAll() {
    if (id_ != 0) {
      EXPECT_EQ(plugin_.destroyService(Registry(), id_), 0u);
      id_ = 0;
    }
    if (profileId_ != 0) QelRefRegistryDetachObject(Registry(), profileId_);
    profileId_ = 0;
    ASSERT_EQ(QelCycleProcUninit(&host_.entity), 0u);
    hostUp_ = false;
    plugin_.piRelease(pi_);
    pi_ = nullptr;
    EXPECT_EQ(api_.stop(master_), 0u);
    EXPECT_EQ(api_.disconnect(master_), 0u);
    down_ = true;
    const uint32_t detach = api_.handlerDetach(handler_);
    EXPECT_TRUE(detach == 0u || detach == 7u) << detach;
    uint32_t destroyed = 0;
    for (int i = 0; i < 200 && (destroyed = api_.handlerDestroy(handler_)) != 0; ++i) {
      uint32_t result = 0;
      api_.queueWait(queue_, 10, &result);
    }
    EXPECT_EQ(destroyed, 0u);
    EXPECT_EQ(api_.queueDestroy(queue_), 0u);
    EXPECT_EQ(api_.free(master_), 0u);
    EXPECT_EQ(plugin_.mqelDestroy(), 0u);
    ReleaseSegment();
    broker_.Stop();
    ExpectNothingLeft();
  }

  const char* driveEni_ = ECAT_E2E_DRIVE_ENI;  // set before SetUp
  Plugin plugin_;
  Host host_;
  QelEcatmqel15ProcessImageInterface* pi_ = nullptr;
  uint32_t id_ = 0, profileId_ = 0;
  bool hostUp_ = false;
  void* rpc_ = nullptr;
  uint32_t countOffset_ = 0;  // the I/O slave's count of cycles less the drive's
};

// ---- The service on the interface the host made ----

class InterfaceSupplied : public DriveEndToEnd, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    driveEni_ = GetParam();
    DriveEndToEnd::SetUp();
  }
};

// The drive enabled and moved along the ramp through the service table, on
// the image of two slaves and on one larger than 8 KiB whose variables all
// lie beyond bit 65535.
TEST_P(InterfaceSupplied, AHostMotionCycleMovesTheDrive) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(CreateService());
  DriveProfileStandIn profile(MotionCycles() + 1000);
  ASSERT_NO_FATAL_FAILURE(RunProfile(profile));
  if (std::string(GetParam()) == ECAT_E2E_DRIVE_LARGE_ENI) {
    EXPECT_GT(profile.Header(DriveProfileStandIn::kTarget)->bitOffset, 65535u);
    EXPECT_GT(profile.Header(DriveProfileStandIn::kActual)->bitOffset, 65535u);
  }
  ASSERT_NO_FATAL_FAILURE(Move(profile, MotionCycles()));
  CheckMotion(profile);
  profile.Release();
  ASSERT_NO_FATAL_FAILURE(ShutDownAll());
}

INSTANTIATE_TEST_SUITE_P(Images, InterfaceSupplied, testing::Values(ECAT_E2E_DRIVE_ENI, ECAT_E2E_DRIVE_LARGE_ENI),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == ECAT_E2E_DRIVE_ENI ? "TwoSlaves" : "LargeImage";
                         });

// ---- Shutdown ----

// The service destroyed from the test's thread while the periodic cycle
// runs its hooks, twenty times over: nothing used after it is freed
// (AddressSanitizer), nothing hangs. Then the master stops cycling under
// the waiting host: its wait ends within its bound and the host's cycle
// goes on; the last release and the plug-in's shutdown leave nothing.
TEST_F(DriveEndToEnd, DestroyWhileThePeriodicCycleRunsTwentyTimes) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  DriveProfileStandIn profile(64);
  for (int round = 0; round < 20; ++round) {
    ASSERT_NO_FATAL_FAILURE(CreateService()) << round;
    ASSERT_NO_FATAL_FAILURE(RunProfile(profile)) << round;
    const uint32_t from = host_.cycles.load();
    ASSERT_TRUE(Within([&] { return host_.cycles.load() - from >= 3; }, kHang)) << round;
    ASSERT_NO_FATAL_FAILURE(StopProfile());
    profile.Release();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(plugin_.destroyService(Registry(), id_), 0u) << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHang) << round;
    EXPECT_EQ(plugin_.getProcessImage(Registry(), id_), nullptr) << round;
    id_ = 0;
  }
  EXPECT_EQ(profile.Failures(), 0u);
  // The bus stops: every wait ends at its bound, the host's cycle goes on.
  ASSERT_EQ(api_.stop(master_), 0u);
  const uint32_t waits = host_.waits.load();
  EXPECT_TRUE(Within([&] { return host_.waits.load() - waits >= 3; }, kHang)) << "the host's cycle hangs";
  ASSERT_NO_FATAL_FAILURE(ShutDownAll());
}

}  // namespace
