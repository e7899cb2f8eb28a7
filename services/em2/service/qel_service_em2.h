// The plug-in's service object: the fieldbus service table (kind 2) on the
// base both plug-ins share, the PI update event that paces the host's cycle
// on the bus cycle, the cycle subscriber, and the master it adopted or
// brought up (include/service_ecatmqel2/qel_service_em2.h).
#ifndef SERVICES_EM2_SERVICE_QEL_SERVICE_EM2_H
#define SERVICES_EM2_SERVICE_QEL_SERVICE_EM2_H

#include <atomic>
#include <cstdint>

#include "cycle_runner/qel_cycle_proc.h"
#include "host_os/qel_osal.h"
#include "qel_service_fieldbus_base.h"
#include "service_ecatmqel2/qel_service_em2.h"

namespace Qel {

// The ENI path item of the master's ENI-loader pool: tag 0x401, then the path.
struct EniPathItem {
  uintptr_t tag = 0x401;
  const char* path = nullptr;
};

// Set-up thread only (Create, Release, Initialize, Destroy), except the
// cycle hooks and the sync wait.
class ServiceEM2 : public ServiceFieldbus {
 public:
  ServiceEM2();
  virtual ~ServiceEM2();
  ServiceEM2(const ServiceEM2&) = delete;
  ServiceEM2& operator=(const ServiceEM2&) = delete;

  // A failure has undone everything it did (Destroy).
  uint32_t Initialize(QelRefRegistryEntity* registry, QelServiceEMConfig* config, tagQelIniSection* ini,
                      QelEm2SyncLoop* loop, void* master);
  // Undoes Initialize, each step once: repeatable. 0, or 4 when the
  // unsubscription failed.
  uint32_t Destroy();
  // 0: no CRC configured, or the master's equals it; 17 (after Destroy).
  uint32_t CheckEniCrc(QelServiceEMConfig& config);
  uint32_t AttachSubscriberToCycle();
  uint32_t DetachSubscriberFromCycle();

  // The host cycle's wait: the next bus-cycle exchange, or at once once the
  // service is being torn down.
  static uint32_t SyncWait(void* service);

  uint32_t sdoTimeoutMs = 0xFFFFFFFFu;
  EniPathItem eniPath;
  tagQelIniSection* ini = nullptr;
  uint32_t master = 0;
  QelEm2SyncLoop* loop = nullptr;
  void* threadProcessor = nullptr;
  void* piProcessor = nullptr;
  uint32_t inputSize = 0;
  uint32_t outputSize = 0;
  std::atomic<uint8_t> piFailed{0};
  std::atomic<uint8_t> busy{0};

 private:
  QelCycleProcEntity* Cycle() const;

  // The hooks find their service through the record they are given.
  struct Subscriber {
    QelCycleSubscriberInterface record;
    ServiceEM2* owner;
  };
  friend void EM2CycleBeginStart(QelCycleSubscriberInterface* subscriber);
  friend void EM2CycleCommitDone(QelCycleSubscriberInterface* subscriber);

  QelRefRegistryEntity* registry_ = nullptr;
  Subscriber subscriber_{};
  QelOsalHandle piUpdate_ = 0;
  bool syncInstalled_ = false;
  bool subscribed_ = false;
  // Lets a cycle waiting on piUpdate_ go while the wait is being removed.
  std::atomic<bool> stopping_{false};
};

// The cycle hooks (the subscriber's first and last slots).
void EM2CycleBeginStart(QelCycleSubscriberInterface* subscriber);
void EM2CycleCommitDone(QelCycleSubscriberInterface* subscriber);

}  // namespace Qel

#endif
