// The event processor: one master event handler on a sync loop, configured
// from its pool, whose OnProcessing callbacks run in the loop's thread when
// the master reports events. Its key in the loop is the handler's handle.
#include <host_os/qel_osal.h>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "service_ecatmqel2/qel_binding.h"

namespace qel2 {
namespace {

constexpr uint32_t kCapacity = 0x601;
constexpr uint32_t kFilter = 0x602;
constexpr uint32_t kOnInitComplete = 0x603;
constexpr uint32_t kOnProcessing = 0x604;
constexpr uint32_t kOnDestroy = 0x605;
constexpr uint32_t kDefaultCapacity = 100;

constexpr uint32_t kAttached = 0x2;
constexpr uint32_t kDetaching = 0x4;
constexpr uint32_t kDetached = 0x8;
constexpr uint32_t kEventsWaiting = 0x10;

struct EventProcessor {
  uint32_t handler;
  QelCfgWord* pool;
  uint32_t owner;
  uint32_t status;
  uint32_t result;
  uint8_t inCallbacks;
  uint8_t stopAsked;  // a callback stopped its own processor
};

void* EventHandler_Attach(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* EventHandler_AttachComplete(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* EventHandler_Processing(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* EventHandler_Detach(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* EventHandler_Destroy(QelEm2SyncLoop* loop, uint32_t key, void* context);

void* Step(QELSyncLoopStep step) { return reinterpret_cast<void*>(step); }

// Reads the handler's status into the record: the read's own result.
uint32_t ReadStatus(EventProcessor* p) {
  const uint32_t read = QELMasterEventHandlerGetStatus(p->handler, &p->status, &p->result);
  if (read != ECAT_S_NOERROR) p->result = read;
  return read;
}

// Adds the filters in pool order, then the capacity: 0 or the first
// failure. Runs inside the start, so that a refused configuration fails it.
uint32_t EventHandler_Configure(EventProcessor* p) {
  uint32_t result = ECAT_S_NOERROR;
  for (uint32_t k = 0; result == ECAT_S_NOERROR; ++k) {
    auto* filter = reinterpret_cast<const QelCfgPairItem*>(CfgFind(p->pool, kFilter, k));
    if (filter == nullptr) break;
    result = QELMasterEventHandlerAddFilter(p->handler, static_cast<uint32_t>(filter->first),
                                            static_cast<uint32_t>(filter->second));
  }
  if (result != ECAT_S_NOERROR) return result;
  return QELMasterEventHandlerSetCapacity(p->handler,
                                          static_cast<uint32_t>(CfgValue(p->pool, kCapacity, kDefaultCapacity)));
}

void* EventHandler_Attach(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<EventProcessor*>(context);
  if (ReadStatus(p) == ECAT_S_NOERROR && (p->status & kAttached) == 0) {
    p->result = QELMasterEventHandlerAttach(p->handler);
  }
  return EventHandler_AttachComplete(loop, key, context);
}

void* EventHandler_AttachComplete(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<EventProcessor*>(context);
  NotifyAll(p->pool, kOnInitComplete, loop, p->result);
  // A refused attach leaves the loop; the record waits for the stop.
  return Failed(p->result) ? nullptr : Step(EventHandler_Processing);
}

void* EventHandler_Processing(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<EventProcessor*>(context);
  if (ReadStatus(p) != ECAT_S_NOERROR) return Step(EventHandler_Processing);
  if ((p->status & kEventsWaiting) != 0) {
    p->inCallbacks = 1;
    for (uint32_t k = 0; p->stopAsked == 0; ++k) {
      auto* item = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, kOnProcessing, k));
      if (item == nullptr) break;
      reinterpret_cast<OnProcessing>(item->function)(loop, p->handler, item->context);
    }
    p->inCallbacks = 0;
    // The stop goes on in this entry, once no callback runs on the record.
    if (p->stopAsked != 0) return EventHandler_Detach(loop, p->handler, p);
  }
  return (p->status & kDetached) != 0 ? nullptr : Step(EventHandler_Processing);
}

void* EventHandler_Detach(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<EventProcessor*>(context);
  if (ReadStatus(p) == ECAT_S_NOERROR && (p->status & kDetached) == 0 &&
      ((p->status & kDetaching) != 0 || QELMasterEventHandlerDetach(p->handler) == kUnderWay)) {
    return Step(EventHandler_Detach);
  }
  return EventHandler_Destroy(loop, key, context);
}

void* EventHandler_Destroy(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<EventProcessor*>(context);
  const uint32_t destroyed = QELMasterEventHandlerDestroy(p->handler);
  // A configuration failure is what OnDestroy reports, not the destroy's 0.
  if (!Failed(p->result) || destroyed != ECAT_S_NOERROR) p->result = destroyed;
  NotifyAll(p->pool, kOnDestroy, loop, p->result);
  QELConfigurationItemDestroy(p->pool);
  QelOsalMemFree(p);
  return nullptr;
}

}  // namespace

uint32_t EventProcessorStart(QelEm2SyncLoop* loop, uint32_t owner, QelCfgWord* pool, void** handle) {
  if (loop == nullptr || handle == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_INVALIDPOINTER;
  }
  *handle = nullptr;
  auto* p = static_cast<EventProcessor*>(QelOsalMemAlloc(sizeof(EventProcessor)));
  if (p == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_NOMEMORY;
  }
  *p = EventProcessor{0, pool, owner, 0, 0, 0, 0};
  const uint32_t created = QELMasterEventHandlerCreate(owner, QELSyncQueueLoopGetQueue(loop), &p->handler);
  if (created != ECAT_S_NOERROR) {
    QELConfigurationItemDestroy(pool);
    QelOsalMemFree(p);
    return created;
  }
  const uint32_t handler = p->handler;
  const uint32_t configured = EventHandler_Configure(p);
  if (configured != ECAT_S_NOERROR) {
    p->result = configured;
    EventHandler_Destroy(loop, handler, p);
    return configured;
  }
  // OnInitComplete runs here, inside the start.
  void* next = EventHandler_Attach(loop, handler, p);
  if (next != nullptr) {
    const uint32_t attached = QELSyncQueueLoopAttach(loop, handler, reinterpret_cast<QELSyncLoopStep>(next), p);
    if (attached != ECAT_S_NOERROR) {
      QELMasterEventHandlerDetach(handler);
      EventHandler_Destroy(loop, handler, p);
      return attached;
    }
  }
  *handle = p;
  return ECAT_S_NOERROR;
}

uint32_t EventProcessorStop(QelEm2SyncLoop* loop, void* handle) {
  if (loop == nullptr || handle == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* p = static_cast<EventProcessor*>(handle);
  if (p->inCallbacks != 0) {
    p->stopAsked = 1;
    return kUnderWay;
  }
  const uint32_t handler = p->handler;
  // The processing entry goes first: nothing may call the record once the
  // detach step has freed it.
  QELSyncQueueLoopDetach(loop, handler);
  void* next = EventHandler_Detach(loop, handler, p);
  if (next == nullptr) return ECAT_S_NOERROR;
  const uint32_t attached = QELSyncQueueLoopAttach(loop, handler, reinterpret_cast<QELSyncLoopStep>(next), p);
  if (attached != ECAT_S_NOERROR) {
    EventHandler_Destroy(loop, handler, p);
    return ECAT_S_NOERROR;
  }
  return kUnderWay;
}

uint32_t EventProcessorHandler(void* handle) {
  return handle != nullptr ? static_cast<EventProcessor*>(handle)->handler : 0;
}

}  // namespace qel2
