// A drive profile as the host's would use the plug-in's service table, for
// the end-to-end runs: a registry object of the drive-profile kind that
// finds the service table by registry id (its size word 40, kind 1 behind
// the functions), resolves the drive's four
// variables by name and by slave address and index, and every motion cycle
// reads the status word and actual position, steps the CiA 402 enable
// sequence and writes the control word and a ramp target, all with flag 0 on
// the host's cycle thread. It tests the contract of the table, not a real
// CiA 402 profile. Beside it the host: the plug-in's entry points bound by
// name, and the host's entity that waits for the bus cycle and runs the
// profile.
#ifndef SERVICES_EM15_TESTS_EM15_DRIVE_PROFILE_H
#define SERVICES_EM15_TESTS_EM15_DRIVE_PROFILE_H

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"
#include "host_os/qel_osal.h"
#include "object_registry/qel_ref_registry.h"
#include "ecatmqel/ecat_driver.h"
#include "service_ecatmqel15/qel_binding.h"
#include "service_ecatmqel15/qel_ecatmqel15.h"
#include "service_ecatmqel15/qel_fb_master.h"
#include "service_ecatmqel15/qel_fb_pi.h"
#include "service_ecatmqel15/qel_fb_sdo.h"
#include "service_ecatmqel15/qel_fb_status.h"
#include "drive_ds402/ds402_enable.h"
#include "service_ecatmqel15/qel_fieldbus_service.h"
#include "service_ecatmqel15/qel_service_em1.h"
#include "qel_test_support/test_paths.h"
#include "qel_test_support/within.h"

namespace em15_test {

using qel_test::Within;

// Status words of the drive (lower byte, as a profile masks them); the
// control words follow the profile stand-in's enable sequence.
using qel_ds402::kOperationEnabled;
using qel_ds402::kReadyToSwitchOn;
using qel_ds402::kSwitchedOn;
using qel_ds402::kSwitchOnDisabled;
// Registry kind word of a drive profile.
constexpr uint32_t kDriveProfileKind = 24;
// The ramp: every enabled cycle the target moves on by this much.
constexpr int32_t kRampStep = 37;

// Motion cycles of a run once the drive is enabled: fewer under the
// emulator, where one cycle of the whole program takes far longer.
inline uint32_t MotionCycles() {
#if defined(__arm__)
  return 400;
#else
  return 5000;
#endif
}

// The four variables of the drive: (name, object index).
struct DriveVariable {
  const char* name;
  uint16_t index;
};
// The I/O slave counts the bus cycles in its inputs: the profile reads the
// count beside the drive's inputs to know which bus cycle they came from.
inline constexpr char kBusCycleVariable[] = "IO.Inputs.Value";
inline constexpr DriveVariable kDriveVariables[4] = {
    {"Drive.Inputs.Statusword", 0x6041},
    {"Drive.Inputs.Position actual value", 0x6064},
    {"Drive.Outputs.Controlword", 0x6040},
    {"Drive.Outputs.Target position", 0x607A},
};

class DriveProfileStandIn {
 public:
  // The registry word that makes this object a drive profile (first, as
  // every registry object's kind word).
  const uint32_t kind = kDriveProfileKind;

  enum Variable { kStatus, kActual, kControl, kTarget };

  // One read of the drive's position with the bus cycle count of the I/O
  // slave from the same image.
  struct PositionRead {
    uint32_t busCycle;
    int32_t actual;
  };

  explicit DriveProfileStandIn(std::size_t capacity) {
    written_.reserve(capacity + 16);
    reads_.reserve(capacity + 16);
  }
  DriveProfileStandIn(const DriveProfileStandIn&) = delete;
  DriveProfileStandIn& operator=(const DriveProfileStandIn&) = delete;
  ~DriveProfileStandIn() { Release(); }

  // The table at `id` (size word 40, kind 1), then the variables
  // by name, each checked against the one found by the drive's address and
  // object index. "" or the step that failed.
  std::string Resolve(QelRefRegistryEntity* registry, uint32_t id, uint16_t driveAddress) {
    Release();
    auto* entry = static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, id));
    if (entry == nullptr) return "no registry entry";
    if (entry->size != QEL_FIELDBUS_SERVICE_SIZE || entry->kind != QEL_FIELDBUS_KIND_EM15) {
      return "not a service of kind 1";
    }
    table_ = entry;
    for (int v = 0; v < 4; ++v) {
      QelBusVarHeader* byIndex = nullptr;
      if (table_->PdoConfigCreateByName(table_, kDriveVariables[v].name, &headers_[v]) != QEL_FIELDBUS_OK) {
        return std::string("by name: ") + kDriveVariables[v].name;
      }
      if (table_->PdoConfigCreateByIndex(table_, driveAddress, kDriveVariables[v].index, &byIndex) !=
          QEL_FIELDBUS_OK) {
        return std::string("by index: ") + kDriveVariables[v].name;
      }
      const bool same = byIndex->bitOffset == headers_[v]->bitOffset &&
                        byIndex->bitSize == headers_[v]->bitSize &&
                        byIndex->dataType == headers_[v]->dataType &&
                        byIndex->isInput == headers_[v]->isInput;
      table_->PdoConfigRelease(byIndex);
      if (!same) return std::string("by name and by index differ: ") + kDriveVariables[v].name;
    }
    if (table_->PdoConfigCreateByName(table_, kBusCycleVariable, &busCycle_) != QEL_FIELDBUS_OK) {
      return std::string("by name: ") + kBusCycleVariable;
    }
    return "";
  }
  void Release() {
    for (QelBusVarHeader*& h : headers_) {
      if (table_ != nullptr) table_->PdoConfigRelease(h);
      h = nullptr;
    }
    if (table_ != nullptr) table_->PdoConfigRelease(busCycle_);
    busCycle_ = nullptr;
    table_ = nullptr;
  }
  const QelBusVarHeader* Header(Variable v) const { return headers_[v]; }

  // Begin of the motion cycle: the drive's inputs.
  void Read() {
    QelProfileActualData status{}, actual{}, busCycle{};
    if (table_->GetPdo(table_, 0, headers_[kStatus], &status) != QEL_FIELDBUS_OK ||
        table_->GetPdo(table_, 0, headers_[kActual], &actual) != QEL_FIELDBUS_OK ||
        table_->GetPdo(table_, 0, busCycle_, &busCycle) != QEL_FIELDBUS_OK ||
        status.status != QEL_PROFILE_STATUS_OK || actual.status != QEL_PROFILE_STATUS_OK) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Inputs all zero are the ENI's defaults, which the master puts in
    // after cycles without a whole answer (a slave gone, or a starved
    // machine): no news from the drive, so the profile holds its course.
    const auto bus = static_cast<uint32_t>(busCycle.value);
    if (status.value == 0 && bus == 0) {
      defaults_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // A host cycle is late when the bus did not move on by exactly one
    // cycle since the one before (the same inputs again, or cycles passed).
    if (haveBus_ && bus - lastBus_ != 1) late_.fetch_add(1, std::memory_order_relaxed);
    haveBus_ = true;
    lastBus_ = bus;
    lastBusSeen_.store(bus, std::memory_order_relaxed);
    const auto word = static_cast<uint16_t>(status.value & 0x6F);
    if (enabled_ && word != kOperationEnabled && falls_.fetch_add(1, std::memory_order_relaxed) == 0) {
      firstFall_ = {bus, static_cast<int32_t>(status.value)};
    }
    enabled_ = word == kOperationEnabled;
    status_.store(word, std::memory_order_relaxed);
    if (enabled_ && reads_.size() < reads_.capacity()) reads_.push_back({bus, actual.value});
  }
  // Commit of the motion cycle: the next control word and target.
  void Write() {
    if (measureFromHere_.exchange(false, std::memory_order_acq_rel)) {
      allocationsFrom_ = QelOsalTestThreadAllocations();
      measuring_ = true;
    }
    const uint16_t control = qel_ds402::NextControlWord(status_.load(std::memory_order_relaxed), true);
    if (enabled_) {
      if (moving_.load(std::memory_order_acquire) && written_.size() < written_.capacity()) {
        target_ += kRampStep;
        written_.push_back(target_);
        moved_.fetch_add(1, std::memory_order_release);
      }
    }
    if (written_.empty()) written_.push_back(target_);  // the position held before the ramp
    QelProfileSetData set{control, 0}, target{target_, 0};
    if (table_->SetPdo(table_, 0, headers_[kControl], &set) != QEL_FIELDBUS_OK ||
        table_->SetPdo(table_, 0, headers_[kTarget], &target) != QEL_FIELDBUS_OK ||
        set.status != QEL_PROFILE_STATUS_OK || target.status != QEL_PROFILE_STATUS_OK) {
      failures_.fetch_add(1, std::memory_order_relaxed);
    }
    if (measuring_) {
      allocations_.store(QelOsalTestThreadAllocations() - allocationsFrom_, std::memory_order_release);
    }
    cycles_.fetch_add(1, std::memory_order_release);
  }

  // Whether the ramp moves on (off: the last target is held).
  void Move(bool on) { moving_.store(on, std::memory_order_release); }
  // From the next cycle on: the host allocations of the cycle thread
  // (counted anew at each call).
  void MeasureAllocations() {
    allocations_.store(0, std::memory_order_release);
    measureFromHere_.store(true, std::memory_order_release);
  }
  // The positions read so far forgotten; while the cycle does not run the
  // profile.
  void ForgetReads() { reads_.clear(); }

  uint32_t Cycles() const { return cycles_.load(std::memory_order_acquire); }
  uint32_t Moved() const { return moved_.load(std::memory_order_acquire); }
  uint16_t Status() const { return status_.load(std::memory_order_relaxed); }
  uint32_t Failures() const { return failures_.load(); }
  uint32_t Falls() const { return falls_.load(); }
  uint32_t Late() const { return late_.load(); }
  uint32_t Defaults() const { return defaults_.load(); }
  // The I/O slave's count of bus cycles in the inputs last read.
  uint32_t LastBusCycle() const { return lastBusSeen_.load(std::memory_order_relaxed); }
  // The bus cycle and status word of the first fall.
  PositionRead FirstFall() const { return firstFall_; }
  uint64_t Allocations() const { return allocations_.load(std::memory_order_acquire); }
  // Read once the cycle no longer runs the profile.
  const std::vector<int32_t>& Written() const { return written_; }
  const std::vector<PositionRead>& Reads() const { return reads_; }

 private:
  QelFieldbusService* table_ = nullptr;
  QelBusVarHeader* headers_[4] = {};  // set and released while the cycle does not run the profile
  // Touched by the cycle thread only while it runs the profile.
  QelBusVarHeader* busCycle_ = nullptr;
  bool enabled_ = false;
  bool haveBus_ = false;
  uint32_t lastBus_ = 0;
  PositionRead firstFall_{};
  int32_t target_ = 0;
  uint64_t allocationsFrom_ = 0;
  bool measuring_ = false;
  std::vector<int32_t> written_;    // every target written, from the held one on
  std::vector<PositionRead> reads_;        // per enabled cycle
  std::atomic<uint16_t> status_{0};
  std::atomic<bool> moving_{true}, measureFromHere_{false};
  std::atomic<uint32_t> cycles_{0}, moved_{0}, failures_{0}, falls_{0}, late_{0}, defaults_{0}, lastBusSeen_{0};
  std::atomic<uint64_t> allocations_{0};
};

// The plug-in's entry points as the host binds them.
struct Plugin {
  void* handle = nullptr;
  decltype(&QelEcatmqel15ProcessImageCreate) piCreate = nullptr;
  decltype(&QelEcatmqel15ProcessImageRelease) piRelease = nullptr;
  decltype(&QelEcatmqel15CreateService) createService = nullptr;
  decltype(&QelServiceEM1Create) serviceEM1Create = nullptr;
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
  decltype(&QelFbEcatmqel15CreateCreate) createCreate = nullptr;
  decltype(&QelFbEcatmqel15CreateRelease) createRelease = nullptr;
  decltype(&QelFbEcatmqel15SetUpCreate) setUpCreate = nullptr;
  decltype(&QelFbEcatmqel15SetUpRelease) setUpRelease = nullptr;
  decltype(&QelFbEcatmqel15ReleaseCreate) releaseCreate = nullptr;
  decltype(&QelFbEcatmqel15ReleaseRelease) releaseRelease = nullptr;
  decltype(&QelFbEcatmqel15GetSlaveDiagnosticStateCreate) diagnosisCreate = nullptr;
  decltype(&QelFbEcatmqel15GetSlaveDiagnosticStateRelease) diagnosisRelease = nullptr;
  decltype(&QelFbEcatmqel15GetBusStatusCreate) busStatusCreate = nullptr;
  decltype(&QelFbEcatmqel15GetBusStatusRelease) busStatusRelease = nullptr;
  decltype(&EcatGetAdapterList) adapterList = nullptr;
  decltype(&QELStartMasterServer) startServer = nullptr;
  decltype(&QELMasterServerSetCmdCallback) serverCallback = nullptr;
  decltype(&QELMasterServerDelete) deleteServer = nullptr;  // QELGetAdapterList: the same parameters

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
    bind(serviceEM1Create, "QelServiceEM1Create");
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
    bind(createCreate, "QelFbEcatmqel15CreateCreate");
    bind(createRelease, "QelFbEcatmqel15CreateRelease");
    bind(setUpCreate, "QelFbEcatmqel15SetUpCreate");
    bind(setUpRelease, "QelFbEcatmqel15SetUpRelease");
    bind(releaseCreate, "QelFbEcatmqel15ReleaseCreate");
    bind(releaseRelease, "QelFbEcatmqel15ReleaseRelease");
    bind(diagnosisCreate, "QelFbEcatmqel15GetSlaveDiagnosticStateCreate");
    bind(diagnosisRelease, "QelFbEcatmqel15GetSlaveDiagnosticStateRelease");
    bind(busStatusCreate, "QelFbEcatmqel15GetBusStatusCreate");
    bind(busStatusRelease, "QelFbEcatmqel15GetBusStatusRelease");
    bind(adapterList, "QELGetAdapterList");
    bind(startServer, "QELStartMasterServer");
    bind(serverCallback, "QELMasterServerSetCmdCallback");
    bind(deleteServer, "QELMasterServerDelete");
    return missing.empty() ? "" : "not exported:" + missing;
  }
};

// The host: one entity of the cycle runner, periodic at the bus cycle and
// the registry of the run. Its wait is the interface's own (counted); Begin
// and Commit run the profile when one is set, Commit then a PLC task. A
// host whose PLC brings the bus back cycles on when a wait times out.
struct Host {
  QelCycleProcEntity entity{};  // first: the runner hands the entity back
  std::atomic<DriveProfileStandIn*> profile{nullptr};
  std::atomic<void (*)(void*)> task{nullptr};
  void* taskArgument = nullptr;  // set before the task
  QelEcatmqel15ProcessImageInterface* pi = nullptr;
  bool cycleWithoutBus = false;  // set before the wait is installed
  std::atomic<uint32_t> waits{0}, cycles{0};
  // Held: the cycle stays in its wait (no hook runs) until let go; parked
  // tells that it got there.
  std::atomic<bool> held{false}, parked{false};

  static uint32_t Wait(void* argument) {
    auto* self = static_cast<Host*>(argument);
    while (self->held.load(std::memory_order_acquire)) {
      self->parked.store(true, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    self->parked.store(false, std::memory_order_release);
    self->waits.fetch_add(1, std::memory_order_relaxed);
    const uint32_t result = self->pi->syncWait(self->pi);
    return self->cycleWithoutBus ? 0 : result;
  }
  static void Begin(QelCycleProcEntity* entity) {
    auto* self = reinterpret_cast<Host*>(entity);
    if (DriveProfileStandIn* p = self->profile.load(std::memory_order_acquire)) p->Read();
  }
  static void Commit(QelCycleProcEntity* entity) {
    auto* self = reinterpret_cast<Host*>(entity);
    if (DriveProfileStandIn* p = self->profile.load(std::memory_order_acquire)) p->Write();
    if (void (*task)(void*) = self->task.load(std::memory_order_acquire)) task(self->taskArgument);
    self->cycles.fetch_add(1, std::memory_order_release);
  }
};

// A block run by the host's cycle (Execute high) until it is done or fails.
template <class Block>
struct CycleBlock {
  Block* block = nullptr;
  std::atomic<bool> ended{false};
  static void Run(void* argument) {
    auto* self = static_cast<CycleBlock*>(argument);
    if (self->ended.load(std::memory_order_relaxed)) return;
    self->block->Execute = 1;
    self->block->Run(self->block);
    if (self->block->Done || self->block->Error) self->ended.store(true, std::memory_order_release);
  }
};

}  // namespace em15_test

#endif
