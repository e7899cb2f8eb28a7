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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"
#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/slave_fault.h"
#include "em15_drive_profile.h"
#include "em15_fixture.h"
#include "file_store/qel_file_store.h"
#include "object_registry/qel_ref_registry.h"
#include "service_ecatmqel15/qel_binding.h"
#include "service_ecatmqel15/qel_ecatmqel15.h"
#include "service_ecatmqel15/qel_fb_master.h"
#include "service_ecatmqel15/qel_fb_pi.h"
#include "service_ecatmqel15/qel_fb_sdo.h"
#include "service_ecatmqel15/qel_fb_status.h"
#include "service_ecatmqel15/qel_service_em1.h"
#include "qel_test_support/test_paths.h"

namespace {

using em15_test::DriveProfileStandIn;
using em15_test::MotionCycles;
using em15_test::CycleBlock;
using em15_test::Host;
using em15_test::Plugin;

// The I/O slave (0, 1001) counts cycles; the drive behind it (1, 1002) lags
// its target by two cycles and has the mode objects in its dictionary.
constexpr char kDriveOverlay[] =
    "slave @0\n"
    "application counter\n"
    "slave @1\n"
    "application cia402 lag 2\n"
    "object 0x6060 var \"Modes of operation\" SINT\n"
    "entry 0 SINT 8 rw 0\n"
    "object 0x6061 var \"Modes of operation display\" SINT\n"
    "entry 0 SINT 8 ro 0\n"
    "object 0x607A var \"Target position\" DINT\n"
    "entry 0 DINT 32 rw 0\n";
constexpr uint8_t kLag = 2;
constexpr uint16_t kDriveAddress = 1002;
constexpr std::size_t kIo = 0, kDrive = 1;

// A bound that only a hang exceeds, on a loaded machine and under the
// emulator.
constexpr auto kHang = std::chrono::seconds(120);

using em15_test::Within;

// A write taken from another thread: its value, and how many ramp targets
// the profile had written when it was made.
struct TakenWrite {
  uint32_t value;
  uint32_t moved;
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
    StopTaking();
    // A test that stopped early: the cycle first, then what it used.
    if (hostUp_) QelCycleProcUninit(&host_.entity);
    // The profile's headers go back while the service that lent them is
    // still there, and only once no cycle reads them any more.
    profile_.reset();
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
    // The segment's records taken every few milliseconds from now on,
    // whatever the test's thread waits on.
    taker_ = std::thread([this] {
      while (!stopTaking_.load(std::memory_order_acquire)) {
        TakeRecord();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void StopTaking() {
    stopTaking_.store(true, std::memory_order_release);
    if (taker_.joinable()) taker_.join();
  }
  void ReleaseSegment() override {
    StopTaking();
    ApiEndToEnd::ReleaseSegment();
  }
  // A service on the interface, published as ECATMQEL15 (sdoTimeoutMs 0:
  // the service's own).
  void CreateService(uint32_t sdoTimeoutMs = 0) {
    QelEcatmqel15ServiceConfig record{};
    record.size = QEL_ECATMQEL15_SERVICE_CONFIG_SIZE;
    record.sdoTimeoutMs = sdoTimeoutMs;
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
    TakeRecord();  // the counts of its first reads have a span to fall in
    host_.profile.store(&profile, std::memory_order_release);
  }
  // The test's profile, owned by the fixture: a test that stops early leaves
  // it to the tear-down, which stops the host's cycle before releasing it.
  DriveProfileStandIn& NewProfile(std::size_t capacity) {
    profile_ = std::make_unique<DriveProfileStandIn>(capacity);
    return *profile_;
  }
  // The profile no longer runs: once the wait is set again, no cycle that
  // could still see it runs (the runner's cycle lock).
  void StopProfile() {
    host_.profile.store(nullptr, std::memory_order_release);
    ASSERT_EQ(QelCycleSetSyncEvent(&host_.entity, &Host::Wait, &host_), 0u);
  }

  // What the segment recorded since the last take, added to the run's
  // records (the segment keeps only that much, so a run of any length fits),
  // and the I/O slave's count beside the bus's: where the count moved on
  // with every bus cycle, it names the cycle of the inputs it came with.
  void TakeRecord() {
    std::lock_guard<std::mutex> lock(recordLock_);
    uint32_t count = 0;
    driver_->WithSegment([&](ecatsim::Segment& s) {
      s.TakeDriveTargets(kDrive, &record_, &dropped_);
      s.TakeOutputChanges(kIo, &ioChanges_, &ioDropped_);
      std::array<uint8_t, 4> bytes{};
      s.Read(kIo, 0x1180, bytes);
      count = ecat_e2e::Load32(bytes.data());
      frames_ = s.ProcessDataFrames();
    });
    // The count only ever falls behind the bus (a cycle the slave does not
    // count, below Safe-Operational): the same difference at both ends of a
    // span means it counted every cycle between.
    const uint32_t offset = count - frames_;
    if (!spans_.empty() && spans_.back().offset == offset) {
      spans_.back().last = count;
    } else {
      spans_.push_back({count, count, offset});
    }
  }
  // The bus cycle whose inputs carried the I/O slave's `count`; false where
  // the record cannot tell.
  bool BusCycleOf(uint32_t count, uint32_t* cycle) const {  // under recordLock_
    for (const CountSpan& span : spans_) {
      // (The first count of a span may have been written cycles before it
      // was sampled.)
      if (count - span.first - 1 < span.last - span.first) {
        *cycle = count - span.offset;
        return true;
      }
    }
    return false;
  }
  // The drive's last applied cycle and target (0, 0 before the first).
  ecatsim::DriveTarget LastApplied() {
    TakeRecord();
    std::lock_guard<std::mutex> lock(recordLock_);
    return record_.empty() ? ecatsim::DriveTarget{} : record_.back();
  }
  uint32_t Frames() {
    TakeRecord();
    std::lock_guard<std::mutex> lock(recordLock_);
    return frames_;
  }
  // Whether `done` comes to hold while the profile moves on: only a profile
  // that stops moving for the hang bound fails, however slow the host's
  // cycle is on a loaded machine.
  template <class F>
  bool WhileMoving(const DriveProfileStandIn& profile, F done) {
    uint32_t moved = profile.Moved();
    auto since = std::chrono::steady_clock::now();
    while (!done()) {
      if (profile.Moved() != moved) {
        moved = profile.Moved();
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > kHang) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The drive enabled, then `cycles` ramp steps: the host never runs ahead
  // of the bus, the hooks allocate nothing; then the ramp held until the
  // drive applied its last target, and the profile stopped.
  void Move(DriveProfileStandIn& profile, uint32_t cycles) {
    profile.Move(true);
    ASSERT_TRUE(Within([&] { return profile.Moved() > 50; }, kHang))
        << "the drive was not enabled; status " << profile.Status() << ", failures " << profile.Failures();
    profile.MeasureAllocations();
    const uint32_t hostFrom = profile.Cycles(), movedFrom = profile.Moved(), defaultsFrom = profile.Defaults();
    const uint32_t busFrom = Frames();
    ASSERT_TRUE(WhileMoving(profile, [&] { return profile.Moved() - movedFrom >= cycles; }))
        << "the profile stopped moving after " << profile.Moved() - movedFrom << " targets; status "
        << profile.Status() << ", falls " << profile.Falls() << ", watchdog firings " << WatchdogFirings();
    const uint32_t busTo = Frames(), hostTo = profile.Cycles(), defaultsTo = profile.Defaults();
    // Each host cycle takes one signal of the bus cycle (one may stand at
    // either end of the span). A cycle whose frame never reached the segment
    // (lost on a starved machine) still ends the master's cycle, on the
    // ENI's defaults, without a bus cycle the drive counts.
    EXPECT_LE(hostTo - hostFrom, busTo - busFrom + 2 + (defaultsTo - defaultsFrom))
        << "the host's cycle ran ahead of the bus";
    profile.Move(false);
    const uint32_t held = profile.Cycles();
    ASSERT_TRUE(Within([&] { return profile.Cycles() - held >= 3; }, kHang));
    const int32_t last = em15_test::kRampStep * static_cast<int32_t>(profile.Moved());
    EXPECT_TRUE(Within([&] { return LastApplied().target == last; }, kHang))
        << "the last target " << last << " was not applied";
    ASSERT_NO_FATAL_FAILURE(StopProfile());
    std::printf("host cycles %u over %u bus cycles, %u of them on the ENI's defaults\n", hostTo - hostFrom,
                busTo - busFrom, defaultsTo - defaultsFrom);
  }

  // What the drive applied against what the profile wrote and read.
  void CheckMotion(const DriveProfileStandIn& profile, bool fallsExpected = false) {
    TakeRecord();
    std::unique_lock<std::mutex> lock(recordLock_);
    const std::vector<ecatsim::DriveTarget>& record = record_;
    EXPECT_EQ(dropped_, 0u) << "targets the drive applied that its record lost";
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
    // Each position read back is the target the drive applied lag cycles
    // before the bus cycle that wrote the inputs read: the I/O slave's count
    // read from the same image names that cycle (one datagram carries both
    // slaves), however many bus cycles the host's cycle spans.
    uint32_t matched = 0, mismatched = 0, unknown = 0, shifted = 0, uncounted = 0;
    const auto cycleOf = [&](uint32_t cycle) {
      return std::lower_bound(record.begin(), record.end(), cycle,
                              [](const ecatsim::DriveTarget& t, uint32_t c) { return t.cycle < c; });
    };
    for (const DriveProfileStandIn::PositionRead& r : profile.Reads()) {
      uint32_t bus = 0;
      if (!BusCycleOf(r.busCycle, &bus)) {
        ++uncounted;  // a stretch where the count fell behind the bus
        continue;
      }
      const uint32_t due = bus - kLag;
      const auto at = cycleOf(due);
      if (at == record.end() || at->cycle != due) {
        ++unknown;  // not enabled then: the drive held its position
        continue;
      }
      if (at->target == r.actual) {
        ++matched;
        continue;
      }
      // Where the drive did hold that position: the nearest cycle, before or
      // after, that applied it (lag cycles earlier).
      std::ptrdiff_t off = 0;
      for (std::ptrdiff_t d = 1; off == 0 && d < 1000; ++d) {
        const std::ptrdiff_t i = at - record.begin();
        if (i - d >= 0 && record[i - d].target == r.actual) off = -d;
        else if (i + d < static_cast<std::ptrdiff_t>(record.size()) && record[i + d].target == r.actual) off = d;
      }
      if (off == 1 || off == -1) {
        ++shifted;  // the count from one bus cycle, the position from the next or the one before
      } else if (mismatched++ == 0) {
        ADD_FAILURE() << "I/O count " << r.busCycle << " names bus cycle " << bus << ", when the drive held "
                      << at->target << "; the position read beside it, " << r.actual << ", "
                      << (off == 0 ? std::string("the drive never held")
                                   : "it held " + std::to_string(off < 0 ? -off : off) + " bus cycles " +
                                         (off < 0 ? "earlier (an image older than its count)"
                                                  : "later (an image newer than its count)"));
      }
    }
    EXPECT_EQ(mismatched, 0u) << "positions read back that the drive did not hold then";
    EXPECT_GT(matched, 0u);
    EXPECT_EQ(shifted, 0u) << "inputs read mixed from two bus cycles";
    std::printf("targets written %zu, applied %zu, missing %u; late host cycles %u; positions read back %u "
                "as applied lag + 1 cycles before, %u while the drive held, %u a bus cycle apart, %u where the "
                "I/O count fell behind (spans of the count %zu); cycles on the ENI's defaults %u\n",
                written.size(), applied.size(), missing, profile.Late(), matched, unknown, shifted, uncounted,
                spans_.size(), profile.Defaults());
    EXPECT_EQ(profile.Failures(), 0u);
    // A starved stretch can let a slave's process-data watchdog fire: the
    // drive falls with its safe outputs and the profile enables it again.
    if (fallsExpected) {
      EXPECT_GT(profile.Falls(), 0u);
    } else if (!WatchdogMayHaveFired()) {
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
    EndEvents();
    EXPECT_EQ(api_.free(master_), 0u);
    EXPECT_EQ(plugin_.mqelDestroy(), 0u);
    ReleaseSegment();
    broker_.Stop();
    ExpectNothingLeft();
  }

  // Whether the I/O slave comes to apply `value` (a bound only a hang
  // exceeds).
  bool IoOutputLands(uint32_t value) {
    return Within(
        [&] {
          std::array<uint8_t, 4> bytes{};
          driver_->WithSegment([&](ecatsim::Segment& s) { s.AppliedOutputs(kIo, 0x1100, bytes); });
          return ecat_e2e::Load32(bytes.data()) == value;
        },
        std::chrono::seconds(30));
  }

  // Each write taken from another thread lands within one host cycle: a
  // write made when the profile had written m targets is drained by the
  // commit that writes target m + 1 or, when that commit had drained the
  // queue already, by the next one; both go out in one image. So the I/O
  // slave applies it (or a later write) no later than the bus cycle in
  // which the drive applied target m + 2, or the first one after it that it
  // applied (a host cycle late to the bus sends two commits' targets at
  // once). Both records count the same frames. Writes made when the ramp
  // was about to stop have no such target and are left out.
  void CheckWritesLandWithinACycle(const std::vector<TakenWrite>& taken) {
    TakeRecord();
    std::lock_guard<std::mutex> lock(recordLock_);
    const std::vector<ecatsim::AppliedOutput>& changes = ioChanges_;
    EXPECT_EQ(ioDropped_, 0u);
    const std::vector<ecatsim::DriveTarget>& record = record_;
    uint32_t checked = 0, late = 0, unbounded = 0;
    std::size_t landing = 0, bound = 0;
    for (const TakenWrite& w : taken) {
      const int32_t due = em15_test::kRampStep * static_cast<int32_t>(w.moved + 2);
      while (bound < record.size() && record[bound].target < due) ++bound;
      while (landing < changes.size() && changes[landing].value < w.value) ++landing;
      if (bound == record.size()) {
        ++unbounded;
        continue;
      }
      ++checked;
      if (landing == changes.size() || changes[landing].cycle > record[bound].cycle) {
        if (late++ == 0) {
          ADD_FAILURE() << "write " << w.value << " (made after target " << w.moved << ") landed in bus cycle "
                        << (landing == changes.size() ? 0u : changes[landing].cycle) << ", target " << w.moved + 2
                        << " went out in bus cycle " << record[bound].cycle;
        }
      }
    }
    EXPECT_EQ(late, 0u) << "writes that did not land within one cycle";
    EXPECT_GT(checked, 0u);
    std::printf("writes landed within one cycle: %u checked, %u after the ramp\n", checked, unbounded);
  }

  const char* driveEni_ = ECAT_E2E_DRIVE_ENI;  // set before SetUp
  Plugin plugin_;
  Host host_;
  QelEcatmqel15ProcessImageInterface* pi_ = nullptr;
  uint32_t id_ = 0, profileId_ = 0;
  bool hostUp_ = false;
  std::unique_ptr<DriveProfileStandIn> profile_;
  void* rpc_ = nullptr;
  // The run's records, taken from the segment as it goes (TakeRecord, on
  // the taker's thread and the test's).
  std::thread taker_;
  std::atomic<bool> stopTaking_{false};
  std::mutex recordLock_;
  std::vector<ecatsim::DriveTarget> record_;
  std::vector<ecatsim::AppliedOutput> ioChanges_;
  uint32_t dropped_ = 0, ioDropped_ = 0;
  uint32_t frames_ = 0;  // the bus cycles at the last take
  // Counts first + 1 .. last of the I/O slave came with the inputs of bus
  // cycle count - offset.
  struct CountSpan {
    uint32_t first, last, offset;
  };
  std::vector<CountSpan> spans_;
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
  DriveProfileStandIn& profile = NewProfile(MotionCycles() + 1000);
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

// ---- Other threads beside the motion ----

// What a thread beside the cycle found.
struct ThreadCounts {
  std::atomic<uint32_t> done{0}, refused{0}, failed{0}, torn{0}, again{0};
  std::string firstFailure;  // written by its thread only, read after the join
  void Fail(const std::string& what) {
    if (failed.fetch_add(1) == 0) firstFailure = what;
  }
};

// An I/O output written from another thread with flag 1 every 300 us, and
// in bursts that fill the write queue: every write is taken (0, status 1)
// or refused (19, status 3); what the slave applies only moves on, and the
// last write taken lands. Each write taken is noted with the profile's
// count of targets.
void WriteIoOutput(QelFieldbusService* table, QelBusVarHeader* header, ecatsim::ThreadedDriver& driver,
                   const DriveProfileStandIn& profile, const std::atomic<bool>& stop, ThreadCounts& counts,
                   std::vector<TakenWrite>* taken) {
  uint32_t value = 0, applied = 0, lastTaken = 0;
  for (uint32_t round = 1; !stop.load(std::memory_order_acquire); ++round) {
    const uint32_t burst = round % 100 == 0 ? 200 : 1;
    for (uint32_t i = 0; i < burst; ++i) {
      QelProfileSetData data{static_cast<int32_t>(++value), 0};
      const uint32_t result = table->SetPdo(table, 1, header, &data);
      // Counted once the write is queued: counted before, a commit between
      // the count and the queueing (the thread preempted) made it look a
      // cycle late.
      const uint32_t moved = profile.Moved();
      if (result == QEL_FIELDBUS_OK && data.status == QEL_PROFILE_STATUS_OK) {
        counts.done.fetch_add(1, std::memory_order_relaxed);
        lastTaken = value;
        taken->push_back({value, moved});
      } else if (result == QEL_FIELDBUS_E_QUEUE_FULL && data.status == QEL_PROFILE_STATUS_FAILED) {
        counts.refused.fetch_add(1, std::memory_order_relaxed);
      } else {
        counts.Fail("write " + std::to_string(value) + ": result " + std::to_string(result));
      }
    }
    std::array<uint8_t, 4> bytes{};
    driver.WithSegment([&](ecatsim::Segment& s) { s.AppliedOutputs(kIo, 0x1100, bytes); });
    const uint32_t now = ecat_e2e::Load32(bytes.data());
    // Zero: the slave's safe outputs after a watchdog in a starved stretch.
    if (now != 0 && (now < applied || now > lastTaken)) {
      counts.Fail("applied " + std::to_string(now) + " after " + std::to_string(applied) + ", last taken " +
                  std::to_string(lastTaken));
    }
    if (now != 0) applied = now;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

// The blob blocks on a block cycle of their own (1 ms): the drive's inputs
// read whole (a status word of the enable sequence, a position on the
// ramp), and writes into the output image answered by the cycle.
void RunBlobBlocks(const Plugin& plugin, QelRefRegistryEntity* registry, uint32_t service, uint32_t driveInputBit,
                   const std::atomic<bool>& stop, ThreadCounts& reads, ThreadCounts& writes) {
  QelFbReadPiBlob* read = nullptr;
  QelFbWritePiBlob* write = nullptr;
  if (plugin.readBlobCreate(registry, &read) != 0 || plugin.writeBlobCreate(registry, &write) != 0) {
    reads.Fail("create");
    plugin.readBlobRelease(read);
    return;
  }
  read->handle = service;
  read->bitOffset = static_cast<uint16_t>(driveInputBit);
  read->bitSize = 48;
  read->Enable = 1;
  write->handle = service;
  write->bitOffset = 0;  // before the cyclic command's bytes: the image only
  write->bitSize = 32;
  write->Enable = 1;
  uint32_t pattern = 1;
  while (!stop.load(std::memory_order_acquire)) {
    read->Run(read);
    if (read->Valid) {
      const auto status = static_cast<uint16_t>((read->data[0] | read->data[1] << 8) & 0x6F);
      const auto position = static_cast<int32_t>(ecat_e2e::Load32(read->data + 2));
      const bool known = status == em15_test::kSwitchOnDisabled || status == em15_test::kReadyToSwitchOn ||
                         status == em15_test::kSwitchedOn || status == em15_test::kOperationEnabled ||
                         (status == 0 && position == 0);  // the ENI's defaults after cycles without an answer
      if (!known || position % em15_test::kRampStep != 0) reads.torn.fetch_add(1);
      reads.done.fetch_add(1, std::memory_order_relaxed);
    } else if (read->Error) {
      reads.Fail("read ErrorID " + std::to_string(read->ErrorID));
    }
    ecat_e2e::Store32(write->data, pattern);
    write->Run(write);
    if (write->Done) {
      writes.done.fetch_add(1, std::memory_order_relaxed);
      ++pattern;  // the next run queues anew
    } else if (write->Error) {
      writes.Fail("write ErrorID " + std::to_string(write->ErrorID));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Disabled once its request is answered, then given back.
  for (int i = 0; i < 10000 && write->Busy; ++i) {
    write->Run(write);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  read->Enable = 0;
  read->Run(read);
  write->Enable = 0;
  write->Run(write);
  plugin.readBlobRelease(read);
  plugin.writeBlobRelease(write);
}

// SDO blocks on a block cycle of their own: the drive's mode of operation
// written (0x6060) and the mode shown read back (0x6061), alternating. A
// transfer that fails while a slave's process-data watchdog fires or the
// drive falls (a starved stretch: while the master brings the slave back,
// its mailbox refuses requests) is run again, once per such event, and
// counted; the motion's check reports the falls. `events` counts them.
void RunSdoBlocks(const Plugin& plugin, QelRefRegistryEntity* registry, uint32_t service, uint32_t transfers,
                  const std::function<uint32_t()>& events, ThreadCounts& counts) {
  QelFbWriteSdo* write = nullptr;
  QelFbReadSdo* read = nullptr;
  if (plugin.writeSdoCreate(registry, &write) != 0 || plugin.readSdoCreate(registry, &read) != 0) {
    counts.Fail("create");
    plugin.writeSdoRelease(write);
    return;
  }
  write->service = service;
  std::snprintf(write->ident, sizeof write->ident, "addr:%u/0x6060:00", kDriveAddress);
  write->size = 1;
  read->service = service;
  std::snprintf(read->ident, sizeof read->ident, "addr:%u/0x6061:00", kDriveAddress);
  // Until the block ends (Done or Error), then Execute low for one run.
  auto once = [](auto* block) {
    block->Execute = 1;
    for (int i = 0; i < 60000; ++i) {
      block->Run(block);
      if (block->Done || block->Error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool done = block->Done != 0;
    const uint32_t error = block->ErrorID;
    block->Execute = 0;
    block->Run(block);
    return done ? 0u : (error != 0 ? error : 0xFFFFFFFFu);
  };
  auto transfer = [&](auto* block) {
    uint32_t seen = events();
    uint32_t e = once(block);
    while (e != 0 && events() != seen) {
      seen = events();
      counts.again.fetch_add(1);
      e = once(block);
    }
    return e;
  };
  constexpr int8_t kModes[] = {1, 8, 9, -1};
  for (uint32_t n = 0; n < transfers; ++n) {
    const int8_t mode = kModes[n % 4];
    write->data[0] = static_cast<uint8_t>(mode);
    if (const uint32_t e = transfer(write); e != 0) {
      counts.Fail("write of mode " + std::to_string(mode) + ": ErrorID " + std::to_string(e));
      continue;
    }
    if (const uint32_t e = transfer(read); e != 0) {
      counts.Fail("read after mode " + std::to_string(mode) + ": ErrorID " + std::to_string(e));
    } else if (read->size != 1 || static_cast<int8_t>(read->data[0]) != mode) {
      counts.Fail("mode " + std::to_string(mode) + " read back as " + std::to_string(static_cast<int8_t>(read->data[0])) +
                  " (" + std::to_string(read->size) + " bytes)");
    } else {
      counts.done.fetch_add(1);
    }
  }
  plugin.writeSdoRelease(write);
  plugin.readSdoRelease(read);
}

// While the drive moves: an I/O output written from another thread, the
// blob blocks and the SDO blocks each on a block cycle of their own. Each
// does its work and the motion keeps its checks.
TEST_F(DriveEndToEnd, OtherThreadsBesideTheMotion) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // The SDO steps' time-out a bound only a hang exceeds: a machine that
  // starves the master's and the segment's threads stretches one step past
  // the service's second without losing it.
  ASSERT_NO_FATAL_FAILURE(CreateService(10000));
  DriveProfileStandIn& profile = NewProfile(MotionCycles() + 1000);
  ASSERT_NO_FATAL_FAILURE(RunProfile(profile));
  auto* table = static_cast<QelFieldbusService*>(QelRefRegistryAt(Registry(), id_));
  QelBusVarHeader* io = nullptr;
  ASSERT_EQ(table->PdoConfigCreateByName(table, "IO.Outputs.Value", &io), 0u);
  // The drive moving (so the cycle has filled the inputs the blocks read).
  ASSERT_TRUE(Within([&] { return profile.Moved() > 50; }, std::chrono::seconds(30)));

  std::atomic<bool> stop{false};
  ThreadCounts ioWrites, blobReads, blobWrites, sdo;
  std::vector<TakenWrite> taken;
  taken.reserve(200000);
  driver_->WithSegment([&](ecatsim::Segment& s) { s.RecordOutputs(kIo); });
#if defined(__arm__)
  constexpr uint32_t kTransfers = 4;
#else
  constexpr uint32_t kTransfers = 20;
#endif
  std::thread writer(WriteIoOutput, table, io, std::ref(*driver_), std::cref(profile), std::cref(stop),
                     std::ref(ioWrites), &taken);
  std::thread blobs(RunBlobBlocks, std::cref(plugin_), Registry(), id_,
                    profile.Header(DriveProfileStandIn::kStatus)->bitOffset, std::cref(stop), std::ref(blobReads),
                    std::ref(blobWrites));
  const std::function<uint32_t()> events = [&] { return WatchdogFirings() + profile.Falls(); };
  std::thread sdos(RunSdoBlocks, std::cref(plugin_), Registry(), id_, kTransfers, std::cref(events), std::ref(sdo));
  ASSERT_NO_FATAL_FAILURE(Move(profile, MotionCycles()));
  sdos.join();  // its transfers are counted, not timed
  stop.store(true, std::memory_order_release);
  writer.join();
  blobs.join();
  CheckMotion(profile);

  EXPECT_EQ(ioWrites.failed.load(), 0u) << ioWrites.firstFailure;
  EXPECT_GT(ioWrites.done.load(), 0u);
  EXPECT_GT(ioWrites.refused.load(), 0u) << "no burst found the queue full";
  ASSERT_FALSE(taken.empty());
  const uint32_t lastTaken = taken.back().value;
  EXPECT_TRUE(IoOutputLands(lastTaken)) << "the last write taken, " << lastTaken << ", did not land";
  CheckWritesLandWithinACycle(taken);
  EXPECT_EQ(blobReads.failed.load(), 0u) << blobReads.firstFailure;
  EXPECT_EQ(blobReads.torn.load(), 0u) << "drive inputs read torn from another thread";
  EXPECT_GT(blobReads.done.load(), 0u);
  EXPECT_EQ(blobWrites.failed.load(), 0u) << blobWrites.firstFailure;
  EXPECT_GT(blobWrites.done.load(), 0u);
  EXPECT_EQ(sdo.failed.load(), 0u) << sdo.firstFailure;
  EXPECT_EQ(sdo.done.load(), kTransfers);
  std::printf("I/O writes taken %u, refused %u; blob reads %u, writes %u; SDO mode round trips %u (%u transfers "
              "run again after a watchdog fired or the drive fell)\n",
              ioWrites.done.load(), ioWrites.refused.load(), blobReads.done.load(), blobWrites.done.load(),
              sdo.done.load(), sdo.again.load());
  table->PdoConfigRelease(io);
  profile.Release();
  ASSERT_NO_FATAL_FAILURE(ShutDownAll());
}

// A write the cycle could not take is not later reported done: with the
// host's cycle held, 64 blob writes fill the request queue and one more is
// refused (ErrorID 19); once the cycle runs again the same block with the
// same inputs queues its request anew (Busy, not Done at once), and its
// value reaches the I/O slave.
TEST_F(DriveEndToEnd, AWriteRefusedIsQueuedAgainNotReportedDone) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(CreateService());
  auto* table = static_cast<QelFieldbusService*>(QelRefRegistryAt(Registry(), id_));
  QelBusVarHeader* io = nullptr;
  ASSERT_EQ(table->PdoConfigCreateByName(table, "IO.Outputs.Value", &io), 0u);
  const uint32_t ioBit = io->bitOffset;
  table->PdoConfigRelease(io);

  host_.held.store(true, std::memory_order_release);
  ASSERT_TRUE(Within([&] { return host_.parked.load(std::memory_order_acquire); }, kHang));
  constexpr uint32_t kQueueEntries = 64;
  std::vector<QelFbWritePiBlob*> fillers(kQueueEntries, nullptr);
  for (uint32_t i = 0; i < kQueueEntries; ++i) {
    ASSERT_EQ(plugin_.writeBlobCreate(Registry(), &fillers[i]), 0u);
    fillers[i]->handle = id_;
    fillers[i]->bitOffset = 0;  // before the cyclic command's bytes: the image only
    fillers[i]->bitSize = 32;
    ecat_e2e::Store32(fillers[i]->data, i + 1);
    fillers[i]->Enable = 1;
    fillers[i]->Run(fillers[i]);
    ASSERT_EQ(fillers[i]->Busy, 1) << i;
  }
  constexpr uint32_t kValue = 0xC0FFEE;
  QelFbWritePiBlob* write = nullptr;
  ASSERT_EQ(plugin_.writeBlobCreate(Registry(), &write), 0u);
  write->handle = id_;
  write->bitOffset = static_cast<uint16_t>(ioBit);
  write->bitSize = 32;
  ecat_e2e::Store32(write->data, kValue);
  write->Enable = 1;
  write->Run(write);
  EXPECT_EQ(write->Error, 1);
  EXPECT_EQ(write->ErrorID, 19u);
  EXPECT_EQ(write->Done, 0);

  host_.held.store(false, std::memory_order_release);
  // The fillers answered by the cycle.
  for (uint32_t i = 0; i < kQueueEntries; ++i) {
    EXPECT_TRUE(Within(
        [&] {
          fillers[i]->Run(fillers[i]);
          return fillers[i]->Busy == 0;
        },
        kHang))
        << i;
    EXPECT_EQ(fillers[i]->Done, 1) << i;
  }
  write->Run(write);
  EXPECT_EQ(write->Done, 0) << "a refused write reported done";
  EXPECT_EQ(write->Busy, 1) << "ErrorID " << write->ErrorID;
  EXPECT_TRUE(Within(
      [&] {
        write->Run(write);
        return write->Busy == 0;
      },
      kHang));
  EXPECT_EQ(write->Done, 1) << "ErrorID " << write->ErrorID;
  EXPECT_TRUE(IoOutputLands(kValue)) << "the write queued again did not reach the I/O slave";
  for (QelFbWritePiBlob* filler : fillers) {
    filler->Enable = 0;
    filler->Run(filler);
    plugin_.writeBlobRelease(filler);
  }
  write->Enable = 0;
  write->Run(write);
  plugin_.writeBlobRelease(write);
  ASSERT_NO_FATAL_FAILURE(ShutDownAll());
}

// ---- Bus faults ----

// The drive powered off for 200 ms while it moves: the bus-status and
// diagnosis blocks report it, the inputs fall to the ENI's defaults (all zero), and once it
// is back the profile finds it disabled and enables it again; the motion's
// checks hold throughout.
TEST_F(DriveEndToEnd, ADrivePoweredOffIsEnabledAgainAfterItsReturn) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(CreateService());
  DriveProfileStandIn& profile = NewProfile(2 * MotionCycles() + 2000);
  ASSERT_NO_FATAL_FAILURE(RunProfile(profile));
  ASSERT_TRUE(Within([&] { return profile.Moved() > 200; }, std::chrono::seconds(30)));
  QelFbEcatmqel15GetSlaveDiagnosticState* diagnosis = nullptr;
  ASSERT_EQ(plugin_.diagnosisCreate(Registry(), &diagnosis), 0u);
  diagnosis->handle = id_;
  diagnosis->slave = kDrive;
  diagnosis->Enable = 1;
  diagnosis->Run(diagnosis);
  EXPECT_EQ(diagnosis->Valid, 1);
  EXPECT_EQ(diagnosis->slaveBits & 0x1u, 0u);
  // The bus-status block: bit 0 says it read, bit 1 that a slave is not in
  // the state asked of it.
  QelFbEcatmqel15GetBusStatus* bus = nullptr;
  ASSERT_EQ(plugin_.busStatusCreate(Registry(), &bus), 0u);
  bus->handle = id_;
  bus->Enable = 1;
  bus->Run(bus);
  EXPECT_EQ(bus->Valid, 1) << "ErrorID " << bus->ErrorID;
  EXPECT_EQ(bus->status, 0x01) << "a slave out of its state before the power-off";

  PowerOff(kDrive, true);
  const auto off = std::chrono::steady_clock::now();
  const uint32_t defaults = profile.Defaults();
  uint32_t seen = 0;
  uint8_t busSeen = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        diagnosis->Run(diagnosis);
        seen |= diagnosis->Valid ? diagnosis->slaveBits : 0;
        bus->Run(bus);
        busSeen |= bus->Valid ? bus->status : 0;
        return std::chrono::steady_clock::now() - off >= std::chrono::milliseconds(200) && (seen & 0x1u) != 0 &&
               profile.Defaults() > defaults;
      },
      std::chrono::seconds(30)))
      << "slave bits " << seen << ", cycles on the ENI's defaults " << profile.Defaults() - defaults;
  // The drive comes back in Init, held there until the bus-status block
  // reported it out of its state (a block run only now and then, as on a
  // starved machine, would miss a quick bring-up), then brought up again.
  // Held in the same step as the power returns: the ESC reset clears the
  // slave's faults, and no frame comes between. (The master counts a slave
  // off the bus apart, in a bit the block does not carry.)
  driver_->WithSegment([&](ecatsim::Segment& s) {
    s.SetSlaveFault(kDrive, ecatsim::SlaveFault::PowerOff, false);
    s.SetSlaveFault(kDrive, ecatsim::SlaveFault::Stuck, true);
  });
  EXPECT_TRUE(WaitFor(
      [&] {
        bus->Run(bus);
        busSeen |= bus->Valid ? bus->status : 0;
        return (busSeen & 0x2u) != 0;
      },
      std::chrono::seconds(30)))
      << "the bus-status block never reported the drive out of its state";
  driver_->WithSegment([&](ecatsim::Segment& s) { s.SetSlaveFault(kDrive, ecatsim::SlaveFault::Stuck, false); });
  ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, std::chrono::seconds(30)));
  diagnosis->Enable = 0;
  diagnosis->Run(diagnosis);
  plugin_.diagnosisRelease(diagnosis);
  // Back: the bus status clears again (the master's worker looks once in a
  // while, so within a bound).
  EXPECT_TRUE(WaitFor(
      [&] {
        bus->Run(bus);
        return bus->Valid == 1 && bus->status == 0x01;
      },
      std::chrono::seconds(30)))
      << "bus status " << unsigned{bus->status} << " after the drive's return";
  bus->Enable = 0;
  bus->Run(bus);
  EXPECT_EQ(bus->status, 0u);
  plugin_.busStatusRelease(bus);

  // Back and disabled (the profile saw it fall), enabled again, and on
  // along the ramp.
  ASSERT_NO_FATAL_FAILURE(Move(profile, MotionCycles() / 2));
  // Enabled at the end, or again soon after: on a machine whose cores are
  // busy elsewhere a lost stretch of answers may take the drive back a step
  // of its sequence just then (the profile enables it again).
  EXPECT_TRUE(Within([&] { return profile.Status() == em15_test::kOperationEnabled; }, std::chrono::seconds(30)))
      << "status " << profile.Status();
  CheckMotion(profile, true);
  profile.Release();
  ASSERT_NO_FATAL_FAILURE(ShutDownAll());
}

// The master's cyclic operation stopped under the running service (as a
// remote client's StopCyclicOperation does): the master answers "not
// started" for its state, and the release block still takes it down and
// removes the service, from the set-up thread while the host's cycle waits
// within its bound. Once on a service on the host's interface (the block
// gives interface and master back), once on a service that made its own
// interface around the master handed in (the service gives them back; the
// block must not a second time).
class ReleaseStopped : public DriveEndToEnd, public testing::WithParamInterface<bool> {};

TEST_P(ReleaseStopped, TheReleaseBlockCompletes) {
  const bool ownInterface = GetParam();
  if (ownInterface) {
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
    ASSERT_EQ(QelCycleProcInit(&host_.entity, 1000, 0, 0), 0u);
    hostUp_ = true;
    __atomic_store_n(&host_.entity.commit, &Host::Commit, __ATOMIC_RELEASE);
    QelServiceEMConfig config{};
    ASSERT_EQ(plugin_.serviceEM1Create(Registry(), &config, master_, &id_), 0u);
  } else {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_NO_FATAL_FAILURE(CreateService());
  }
  ASSERT_TRUE(Within([&] { return host_.cycles.load() > 20; }, kHang));
  ASSERT_EQ(api_.stop(master_), 0u);
  uint8_t state = 0;
  EXPECT_EQ(api_.masterState(master_, &state), 0x803Au);
  QelFbEcatmqel15Release* release = nullptr;
  ASSERT_EQ(plugin_.releaseCreate(Registry(), &release), 0u);
  release->handle = id_;
  release->Execute = 1;
  QelOsalTestRecordSleeps(1);  // the own master's release settles at once
  EXPECT_TRUE(Within(
      [&] {
        release->Run(release);
        return release->Done != 0 || release->Error != 0;
      },
      kHang));
  QelOsalTestRecordSleeps(0);
  EXPECT_EQ(release->Done, 1) << "ErrorID " << release->ErrorID;
  EXPECT_EQ(QelRefRegistryAt(Registry(), id_), nullptr);
  if (release->Done == 1) {
    id_ = 0;
    pi_ = nullptr;  // given back, with the master
    master_ = 0;
  }
  ASSERT_EQ(QelCycleProcUninit(&host_.entity), 0u);
  hostUp_ = false;
  plugin_.releaseRelease(release);
  ASSERT_EQ(master_, 0u);
  EXPECT_EQ(plugin_.mqelDestroy(), 0u);
  down_ = true;
  ReleaseSegment();
  broker_.Stop();
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Services, ReleaseStopped, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "ServiceOwnsItsInterface" : "HostInterface";
                         });

// ---- The PLC path: set-up and release blocks run from the cycle ----

// While the drive moves, the set-up block run from the host's cycle loads
// the ENI with the larger image into the running master (a blob block on
// another thread reading the inputs all along); the profile resolves its
// variables again, now beyond bit 65535, enables the drive once more and
// the motion goes on. Then the release block, from the cycle too, takes the
// master down and leaves the host's cycle on its 100 ms sleep.
TEST_F(DriveEndToEnd, SetUpAndReleaseFromTheCycle) {
  host_.cycleWithoutBus = true;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(CreateService());
  DriveProfileStandIn& profile = NewProfile(2 * MotionCycles() + 2000);
  ASSERT_NO_FATAL_FAILURE(RunProfile(profile));
  ASSERT_NO_FATAL_FAILURE(Move(profile, MotionCycles() / 2));
  CheckMotion(profile);
  ASSERT_NO_FATAL_FAILURE(RunProfile(profile));
  profile.Move(true);

  constexpr uint32_t kEniRef = 4711;
  const std::string large = ecat_e2e::ReadFile(ECAT_E2E_DRIVE_LARGE_ENI);
  ASSERT_EQ(QelFileTestRegister(Registry(), kEniRef, large.data(), static_cast<uint32_t>(large.size())), 0u);
  QelFbEcatmqel15SetUp* setUp = nullptr;
  ASSERT_EQ(plugin_.setUpCreate(Registry(), &setUp), 0u);
  setUp->handle = id_;
  setUp->eniFile = kEniRef;
  setUp->cycleTimeUs = 1000;
  // A reader of the inputs on another thread throughout: the set-up
  // replaces the buffers it reads.
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> valid{0};
  std::thread reader([&] {
    QelFbReadPiBlob* read = nullptr;
    if (plugin_.readBlobCreate(Registry(), &read) != 0) return;
    read->handle = id_;
    read->bitSize = 64;
    read->Enable = 1;
    while (!stop.load(std::memory_order_acquire)) {
      read->bitOffset = static_cast<uint16_t>(read->bitOffset == 0 ? 26 * 8 : 0);
      read->Run(read);
      if (read->Valid) valid.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    read->Enable = 0;
    read->Run(read);
    plugin_.readBlobRelease(read);
  });
  CycleBlock<QelFbEcatmqel15SetUp> inCycle{setUp};
  host_.taskArgument = &inCycle;
  host_.task.store(&CycleBlock<QelFbEcatmqel15SetUp>::Run, std::memory_order_release);
  const bool ended = Within([&] { return inCycle.ended.load(std::memory_order_acquire); }, kHang);
  host_.task.store(nullptr, std::memory_order_release);
  ASSERT_NO_FATAL_FAILURE(StopProfile());
  stop.store(true, std::memory_order_release);
  reader.join();
  ASSERT_TRUE(ended) << "the set-up did not end";
  EXPECT_EQ(setUp->Done, 1) << "ErrorID " << setUp->ErrorID;
  EXPECT_EQ(setUp->Error, 0);
  EXPECT_GT(valid.load(), 0u);
  plugin_.setUpRelease(setUp);
  QelFileTestUnregister(Registry(), kEniRef);
  ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, kOperationalBound));

  // The same drive, its variables now beyond bit 65535. (Both slaves went
  // through Init: the positions are checked against this second run's
  // difference of their counts.)
  profile.ForgetReads();
  ASSERT_NO_FATAL_FAILURE(RunProfile(profile));
  EXPECT_GT(profile.Header(DriveProfileStandIn::kTarget)->bitOffset, 65535u);
  EXPECT_GT(profile.Header(DriveProfileStandIn::kStatus)->bitOffset, 65535u);
  const uint32_t before = profile.Moved();
  ASSERT_NO_FATAL_FAILURE(Move(profile, MotionCycles()));
  EXPECT_GE(profile.Moved() - before, MotionCycles());
  CheckMotion(profile, true);
  profile.Release();

  // The release block from the cycle: Init, stop, disconnect, the service
  // destroyed, the host's wait swapped for the sleep; then interface and
  // master given back.
  QelFbEcatmqel15Release* release = nullptr;
  ASSERT_EQ(plugin_.releaseCreate(Registry(), &release), 0u);
  release->handle = id_;
  CycleBlock<QelFbEcatmqel15Release> releasing{release};
  host_.taskArgument = &releasing;
  host_.task.store(&CycleBlock<QelFbEcatmqel15Release>::Run, std::memory_order_release);
  ASSERT_TRUE(Within([&] { return releasing.ended.load(std::memory_order_acquire); }, kHang));
  EXPECT_EQ(release->Done, 1) << "ErrorID " << release->ErrorID;
  EXPECT_EQ(release->handle, 0u);
  EXPECT_EQ(QelRefRegistryAt(Registry(), id_), nullptr);
  id_ = 0;
  pi_ = nullptr;  // given back by the block, with the master
  master_ = 0;
  // The host's cycle runs on, on the block's sleep instead of the bus.
  QelOsalTestRecordSleeps(1);
  EXPECT_TRUE(Within([&] { return QelOsalTestSleepCount() >= 3; }, kHang));
  host_.task.store(nullptr, std::memory_order_release);
  ASSERT_EQ(QelCycleProcUninit(&host_.entity), 0u);
  hostUp_ = false;
  plugin_.releaseRelease(release);
  EXPECT_GE(QelOsalTestSleepCount(), 3u);
  for (uint32_t i = 0; i < QelOsalTestSleepCount(); ++i) EXPECT_EQ(QelOsalTestSleepAt(i), 100000u) << i;
  QelOsalTestRecordSleeps(0);
  if (profileId_ != 0) QelRefRegistryDetachObject(Registry(), profileId_);
  profileId_ = 0;
  EXPECT_EQ(plugin_.mqelDestroy(), 0u);
  down_ = true;
  ReleaseSegment();
  broker_.Stop();
  ExpectNothingLeft();
}

// ---- Shutdown ----

// The service destroyed from the test's thread while the periodic cycle
// runs its hooks, twenty times over: nothing used after it is freed
// (AddressSanitizer), nothing hangs. Then the master stops cycling under
// the waiting host: its wait ends within its bound and the host's cycle
// goes on; the last release and the plug-in's shutdown leave nothing.
TEST_F(DriveEndToEnd, DestroyWhileThePeriodicCycleRunsTwentyTimes) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  DriveProfileStandIn& profile = NewProfile(64);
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
