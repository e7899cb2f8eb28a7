// The service object and the plug-in's entry points (see qel_service_em2.h).
#include "service/qel_service_em2.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "object_registry/qel_ref_registry.h"
#include "qel_host_new.h"
#include "service_ecatmqel2/qel_aux.h"
#include "runtime/qel_processor.h"
#include "service_ecatmqel2/qel_binding.h"

namespace Qel {

namespace {

constexpr char kRegistryPrefix[] = "QEL ServiceEM2, adapter index: ";

QelFieldbusService* EntryAt(QelRefRegistryEntity* registry, uint32_t id) {
  auto* entry = static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, id));
  return entry != nullptr && entry->size == QEL_FIELDBUS_SERVICE_SIZE ? entry : nullptr;
}

}  // namespace

ServiceEM2* ServiceEM2::OwnerOf(QelCycleSubscriberInterface* subscriber) {
  // Only a record this plug-in subscribed carries its hooks.
  if (subscriber == nullptr || subscriber->beginStart != &EM2CycleBeginStart) return nullptr;
  return reinterpret_cast<Subscriber*>(subscriber)->owner;
}

void EM2CycleBeginStart(QelCycleSubscriberInterface* subscriber) {
  ServiceEM2* service = ServiceEM2::OwnerOf(subscriber);
  if (service == nullptr) return;
  uint32_t expected = ServiceEM2::kCycleIdle;
  while (!service->cycleState.compare_exchange_weak(expected, ServiceEM2::kCycleBusy)) {
    if (expected == ServiceEM2::kCycleBusy) return;  // held already
    // An exchange under way: it ends within its bounded copy and writes.
    expected = ServiceEM2::kCycleIdle;
    std::this_thread::yield();
  }
}

void EM2CycleCommitDone(QelCycleSubscriberInterface* subscriber) {
  ServiceEM2* service = ServiceEM2::OwnerOf(subscriber);
  if (service == nullptr) return;
  uint32_t expected = ServiceEM2::kCycleBusy;
  service->cycleState.compare_exchange_strong(expected, ServiceEM2::kCycleIdle);
}

ServiceEM2::ServiceEM2() {
  table.kind = QEL_FIELDBUS_KIND_EM2;
  InstallTable();
  subscriber_.owner = this;
  subscriber_.record = {&EM2CycleBeginStart, nullptr, nullptr, &EM2CycleCommitDone};
}

ServiceEM2::~ServiceEM2() {
  Destroy();
  // No bus cycle calls the service any more: starts still queued fail.
  StartQueuedSdos(true);
}

QelCycleProcEntity* ServiceEM2::Cycle() const {
  return registry_ != nullptr ? QelRefRegistryToCycleProc(registry_) : nullptr;
}

uint32_t ServiceEM2::SyncWait(void* argument) {
  auto* service = static_cast<ServiceEM2*>(argument);
  if (service->stopping_.load()) return 0;
  // Bounded (QEL_SERVICE_EM2_SYNC_WAIT_BOUND_US): a time-out skips the cycle.
  return QelOsalEventWait(service->piUpdate_, QEL_SERVICE_EM2_SYNC_WAIT_BOUND_US);
}

uint32_t ServiceEM2::Initialize(QelRefRegistryEntity* registry, QelServiceEMConfig* config, tagQelIniSection* section,
                                QelEm2SyncLoop* givenLoop, void* givenMaster) {
  ini = section;
  if (config == nullptr || registry == nullptr) return QEL_FIELDBUS_E_NULL;
  registry_ = registry;
  sdoTimeoutMs = config->sdoTimeoutMs;
  if (!writer.QueueValid() || !writer.Prepare() || !sdoStarts_.valid()) {
    Destroy();
    return QEL_FIELDBUS_E_QUEUES;
  }
  if (QelOsalEventInitialize(&piUpdate_, "ServiceEM2 event pi update", 0) != 0) {
    piUpdate_ = 0;
    Destroy();
    return QEL_FIELDBUS_E_QUEUES;
  }
  // Set by the PI processor's OnInitComplete, which Initialize waits for.
  if (QelOsalEventInitialize(&piInit_, "ServiceEM2 event pi init", 0) != 0) {
    piInit_ = 0;
    Destroy();
    return QEL_FIELDBUS_E_QUEUES;
  }
  stopping_.store(false);
  const uint32_t sync = QelCycleSetSyncEvent(Cycle(), &ServiceEM2::SyncWait, this);
  if (sync != 0) {
    std::printf("QelCycleSetSyncEvent() failed. Error code: 0x%04X.\n", sync);
    Destroy();
    return QEL_FIELDBUS_E_SYNC_EVENT;
  }
  syncInstalled_ = true;
  const uint32_t attached = AttachSubscriberToCycle();
  if (attached != QEL_FIELDBUS_OK) {
    Destroy();
    return attached;
  }
  if ((givenLoop == nullptr) != (givenMaster == nullptr)) {
    Destroy();
    return QEL_FIELDBUS_E_NULL;
  }
  if (givenLoop == nullptr) {
    const uint32_t brought = InitializeEcatMaster(*config);
    if (brought != 0) {
      Destroy();
      return brought;
    }
  } else {
    loop = givenLoop;
    master = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(givenMaster));
    // In the loop's own thread: a loop's processors run on one thread.
    const uint32_t started = RunInLoop([](ServiceEM2* service) { return service->MasterStartProcessImageProcessor(); });
    if ((started & 0x8000u) != 0) {
      Destroy();
      return QEL_FIELDBUS_E_INTERFACE;
    }
  }
  // Set by the master thread when the PI processor failed to start.
  if (piFailed.load() != 0) {
    Destroy();
    return QEL_FIELDBUS_E_INTERFACE;
  }
  // A PI processor whose start-up fails later, or never ends, would leave a
  // registered service whose cycle nobody paces.
  if (piProcessor == nullptr || (WaitPiInitComplete() & 0x8000u) != 0) {
    std::printf("Process Image Processor did not come up.\n");
    Destroy();
    return QEL_FIELDBUS_E_INTERFACE;
  }
  return CheckEniCrc(*config);
}

uint32_t ServiceEM2::CheckEniCrc(QelServiceEMConfig& config) {
  if (config.eniCrc[0] == '\0') {
    std::printf("Crc verification is disabled ((QelServiceEMConfig*)config->crc[0] == '\\0')\n");
    return QEL_FIELDBUS_OK;
  }
  char bus[128] = {};
  uint32_t length = sizeof bus;
  const uint32_t code = QELMasterGetCRC(master, bus, &length);
  if ((code & 0x8000u) != 0) {
    std::printf("Can't get crc. QELMasterGetCRC() failed 0x%04X (%s).\n", code, QELAUXGetErrorDescription(code));
    Destroy();
    return QEL_FIELDBUS_E_ENI_CRC;
  }
  // The master's text is not terminated: compare within the buffer only.
  if (strnlen(bus, sizeof bus) == sizeof bus ||
      std::strncmp(bus, config.eniCrc, sizeof config.eniCrc) != 0) {
    std::printf("Failed crc verification (config crc and bus crc doesn't match).\n");
    Destroy();
    return QEL_FIELDBUS_E_ENI_CRC;
  }
  return QEL_FIELDBUS_OK;
}

uint32_t ServiceEM2::AttachSubscriberToCycle() {
  if (registry_ == nullptr) return QEL_FIELDBUS_E_NULL;
  QelCycleProcEntity* cycle = Cycle();
  if (cycle == nullptr) return QEL_FIELDBUS_E_REGISTRY;
  subscriber_.record = {&EM2CycleBeginStart, nullptr, nullptr, &EM2CycleCommitDone};
  if (QelCycleProcSubscribe(cycle, &subscriber_.record) != QEL_CYCLE_PROC_OK) return QEL_FIELDBUS_E_REGISTRY;
  subscribed_ = true;
  return QEL_FIELDBUS_OK;
}

uint32_t ServiceEM2::DetachSubscriberFromCycle() {
  if (!subscribed_) return QEL_FIELDBUS_OK;
  subscribed_ = false;
  return QelCycleProcUnsubscribe(Cycle(), &subscriber_.record) != QEL_CYCLE_PROC_OK ? QEL_FIELDBUS_E_REGISTRY
                                                                                      : QEL_FIELDBUS_OK;
}

uint32_t ServiceEM2::Destroy() {
  // A cycle waiting on the event holds the runner's cycle lock, which the
  // removal of the wait takes: release that cycle and every later one first.
  if (piUpdate_ != 0) {
    stopping_.store(true);
    QelOsalEventSet(piUpdate_);
  }
  if (syncInstalled_) {
    const uint32_t code = QelCycleSetSyncEvent(Cycle(), nullptr, nullptr);
    if (code != 0) std::printf("QelCycleSetSyncEvent() failed, cycle event reset failed. Error code: 0x%04X.\n", code);
    syncInstalled_ = false;
  }
  const uint32_t detached = DetachSubscriberFromCycle();
  // The master sets the event every bus cycle: it stops before the event
  // goes.
  if (threadProcessor == nullptr && piProcessor != nullptr) {
    const uint32_t stopped = RunInLoop([](ServiceEM2* service) {
      service->MasterStopProcessImageProcessor();
      return 0u;
    });
    // Not handed over: the PI processor keeps calling the service.
    if (stopped != 0) keep_.store(1);
  }
  if (threadProcessor != nullptr) {
    // Stops the master, whose stop callback stops the PI processor; the
    // call returns once the master thread has ended.
    const uint32_t stopped = qel2::ThreadProcessorStop(nullptr, threadProcessor);
    if ((stopped & 0x8000u) != 0) {
      qel2::PrintCode("Can't stop Thread Processor 0x%04X (%s)\n", stopped);
      // Its master keeps calling the service: never freed under it.
      keep_.store(1);
    } else {
      threadProcessor = nullptr;
    }
  }
  // No cycle waits on the event any more: the wait is gone and the runner
  // no longer calls it.
  if (piUpdate_ != 0 && threadProcessor == nullptr && piProcessor == nullptr) {
    QelOsalEventDestroy(piUpdate_);
    piUpdate_ = 0;
  }
  if (piInit_ != 0 && threadProcessor == nullptr && piProcessor == nullptr) {
    QelOsalEventDestroy(piInit_);
    piInit_ = 0;
  }
  if (threadProcessor == nullptr && piProcessor == nullptr) {
    loop = nullptr;
    master = 0;
  }
  return detached;
}

void ServiceEM2::Release(ServiceEM2* service) {
  if (service == nullptr) return;
  service->Destroy();
  // A stop under way ends with the PI processor's OnDestroy, which still
  // reaches the service: the later of the two frees it.
  if (service->keep_.load() != 0) return;
  if (service->piStopping_.load() != 0 && service->releaseHandoff_.fetch_add(1) == 0) return;
  HostDelete(service);
}

}  // namespace Qel

extern "C" {

QelFieldbusServiceResult QelServiceEM2Create(QelRefRegistryEntity* registry, QelServiceEMConfig* config,
                                             tagQelIniSection* ini, QelEm2SyncLoop* loop, void* master,
                                             uint32_t* id) {
  if (registry == nullptr || config == nullptr || id == nullptr) return QEL_FIELDBUS_E_NULL;
  auto* service = Qel::HostNew<Qel::ServiceEM2>();
  if (service == nullptr) return QEL_FIELDBUS_E_NO_MEMORY;
  const uint32_t code = service->Initialize(registry, config, ini, loop, master);
  if (code != QEL_FIELDBUS_OK) {
    Qel::ServiceEM2::Release(service);
    return code;
  }
  char name[64];
  std::snprintf(name, sizeof name, "%s%u", Qel::kRegistryPrefix, static_cast<unsigned>(config->adapterIndex));
  if (QelRefRegistryAttachObject(registry, &service->table, name, id) != QEL_REF_REGISTRY_OK) {
    Qel::ServiceEM2::Release(service);
    return QEL_FIELDBUS_E_REGISTRY;
  }
  return QEL_FIELDBUS_OK;
}

QelFieldbusServiceResult QelServiceEM2Release(QelRefRegistryEntity* registry, uint32_t id) {
  if (registry == nullptr) return QEL_FIELDBUS_E_NULL;
  QelFieldbusService* entry = Qel::EntryAt(registry, id);
  if (entry == nullptr) return QEL_FIELDBUS_E_REGISTRY;
  if (entry->kind != QEL_FIELDBUS_KIND_EM2) return QEL_FIELDBUS_E_HEADER_KIND;
  QelRefRegistryDetachObject(registry, id);
  Qel::ServiceEM2::Release(static_cast<Qel::ServiceEM2*>(Qel::ServiceFieldbus::From(entry)));
  return QEL_FIELDBUS_OK;
}

}  // extern "C"
