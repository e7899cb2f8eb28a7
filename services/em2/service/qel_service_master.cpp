// The service's own master: a master-processor pool built from the service
// configuration, run by a thread processor in a thread of its own, and the
// callbacks through which the master reports back (see qel_service_em2.h).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "service/qel_service_em2.h"
#include "service_ecatmqel2/qel_binding.h"

namespace Qel {

namespace {

constexpr uint32_t kAdapterListFailed = 0xFFFF;
constexpr uint32_t kAdapterNameField = 256;

// An item {tag, text of 256 bytes}: the adapter name, cut to the field.
QelCfgWord* NewNameItem(uint32_t id, const char* name) {
  auto* item = static_cast<QelCfgWord*>(QelOsalMemAlloc(sizeof(QelCfgWord) + kAdapterNameField));
  if (item == nullptr) return nullptr;
  item[0] = id | QEL_CFG_HEAP_FLAG;
  std::snprintf(reinterpret_cast<char*>(item + 1), kAdapterNameField, "%s", name);
  return item;
}

// The ENI loader's pool, laid out as a static one, around the service's own
// path item (not on the heap: the pool never frees it).
QelCfgWord* NewEniPool(EniPathItem* path) {
  auto* pool = static_cast<QelCfgStaticPool*>(QelOsalMemAlloc(sizeof(QelCfgStaticPool)));
  if (pool == nullptr) return nullptr;
  std::memset(static_cast<void*>(pool), 0, sizeof *pool);
  pool->tag = 0x400 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG;
  pool->items[0] = reinterpret_cast<QelCfgWord*>(path);
  return &pool->tag;
}

// Appends the items in order: 0, or 0x8001 (the rest freed).
uint32_t AppendItems(QelCfgWord** pool, std::initializer_list<QelCfgWord*> items) {
  uint32_t result = 0;
  for (QelCfgWord* item : items) {
    if (result == 0 && (item == nullptr || qel2::CfgAppend(pool, item) != 0)) result = 0x8001;
    if (result != 0) QELConfigurationItemDestroy(item);
  }
  return result;
}

QelCfgWord* Callback(uint32_t id, void* function, ServiceEM2* service) {
  return qel2::NewCallbackItem(id, function, service);
}

}  // namespace

uint32_t ServiceEM2::InitializeEcatMaster(QelServiceEMConfig& config) {
  std::printf("\n*********************Initialize master 2 start****************************");
  QelCfgWord* masterPool = qel2::NewPool(0x300 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG);
  QelCfgWord* threadPool = qel2::NewPool(0xB00 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG);
  uint32_t built = masterPool != nullptr && threadPool != nullptr ? 0 : 0x8001;
  if (built == 0) built = AppendItems(&masterPool, {qel2::NewValueItem(0x30B, 6)});
  const bool named = config.adapterName != nullptr && config.adapterName[0] != '\0';
  if (built == 0 && named) {
    const char* const* names = nullptr;
    uint16_t count = 0;
    const uint32_t listed = QELGetAdapterList(nullptr, &names, &count);
    if ((listed & 0x8000u) != 0) {
      qel2::PrintCode("Can't get adapters list: 0x%04X (%s)\n", listed);
      QELConfigurationItemDestroy(masterPool);
      QELConfigurationItemDestroy(threadPool);
      return kAdapterListFailed;
    }
  }
  if (built == 0) {
    built = AppendItems(&masterPool, {named ? NewNameItem(0x30D, config.adapterName)
                                            : qel2::NewValueItem(0x301, config.adapterIndex & 0xFFFFu)});
  }
  if (built == 0) {
    eniPath.path = config.eniPath;
    built = AppendItems(&masterPool,
                        {qel2::NewValueItem(0x303, config.autoRecoveryTimeoutMs), qel2::NewValueItem(0x302, config.cycleTimeUs),
                         qel2::NewValueItem(0x305, 8), Callback(0x306, reinterpret_cast<void*>(&MasterOnCreate), this),
                         Callback(0x308, reinterpret_cast<void*>(&MasterOnInitComplete), this),
                         Callback(0x309, reinterpret_cast<void*>(&MasterOnStop), this), NewEniPool(&eniPath)});
  }
  if (built == 0) {
    // The thread processor finds the master's pool by its item tag.
    masterPool[0] = 0xB05 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG;
    built = AppendItems(&threadPool, {qel2::NewPool(0xB10 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG),
                                      Callback(0xB07, reinterpret_cast<void*>(&ThreadOnInitComplete), this)});
    if (built == 0) {
      built = AppendItems(&threadPool, {masterPool});
      masterPool = nullptr;  // the thread pool's, also when it failed
    }
  }
  if (built != 0) {
    QELConfigurationItemDestroy(masterPool);
    QELConfigurationItemDestroy(threadPool);
    qel2::PrintCode("Can't start Thread Processor 0x%04X (%s)\n", built);
    Destroy();
    return QEL_FIELDBUS_E_INTERFACE;
  }
  std::printf("Start Thread Processor ...");
  const uint32_t started = qel2::ThreadProcessorStart(nullptr, 0, threadPool, &threadProcessor);
  if ((started & 0x8000u) != 0) {
    threadProcessor = nullptr;
    Destroy();
    qel2::PrintCode("Can't start Thread Processor 0x%04X (%s)\n", started);
    return QEL_FIELDBUS_E_INTERFACE;
  }
  std::printf("\n*********************Initialize master 2 finish****************************");
  return 0;
}

void MasterOnCreate(QelEm2SyncLoop*, uint32_t, uint32_t result, void*) {
  if ((result & 0x8000u) != 0) {
    qel2::PrintCode("Master creation failed : 0x%04X (%s)\n", result);
  } else {
    std::printf("Master was created successfully.");
  }
}

void MasterOnInitComplete(QelEm2SyncLoop* loop, uint32_t master, uint32_t result, void* context) {
  if ((result & 0x8000u) != 0) {
    qel2::PrintCode("Master initialization failed : 0x%04X (%s)\n", result);
    return;
  }
  std::printf("Master initialization completed");
  auto* service = static_cast<ServiceEM2*>(context);
  // Once: a later run of the master processor finds the PI processor up.
  if (service->piProcessor != nullptr) return;
  service->loop = loop;
  service->master = master;
  // The loader thread reads them once ThreadProcessorStart has returned,
  // after the thread processor's start event.
  if ((service->MasterStartProcessImageProcessor() & 0x8000u) != 0) service->piFailed.store(1);
}

void MasterOnStop(QelEm2SyncLoop*, uint32_t, void* context) {
  if (context == nullptr) return;
  static_cast<ServiceEM2*>(context)->MasterStopProcessImageProcessor();
}

void ThreadOnInitComplete(QelEm2SyncLoop*, uint32_t result, void*) {
  if ((result & 0x8000u) != 0) {
    qel2::PrintCode("Thread Processor initialization failed: 0x%04X (%s)\n", result);
  } else {
    std::printf("Thread Processor initialization completed");
  }
}

}  // namespace Qel
