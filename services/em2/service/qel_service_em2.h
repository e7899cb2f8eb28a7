// The plug-in's service object: the fieldbus service table (kind 2) on the
// base both plug-ins share, the PI update event that paces the host's cycle
// on the bus cycle, the cycle subscriber, and the master it adopted or
// brought up (include/service_ecatmqel2/qel_service_em2.h).
#ifndef SERVICES_EM2_SERVICE_QEL_SERVICE_EM2_H
#define SERVICES_EM2_SERVICE_QEL_SERVICE_EM2_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"
#include "host_os/qel_osal.h"
#include "qel_pdo_for_write.h"
#include "qel_service_fieldbus_base.h"
#include "service_ecatmqel15/qel_fieldbus_service.h"
#include "service_ecatmqel15/qel_queue.h"
#include "service_ecatmqel2/qel_service_em2.h"

namespace Qel {

struct SdoBlock;

// A process-image variable the service exchanges.
struct MappedPdoVariable {
  uint16_t slaveAddress;  // the variable's owner
  uint16_t pdoIndex;
  uint8_t isInput;
  uint32_t dataType;
  uint32_t bitSize;
  uint32_t bitOffset;
};

// The input image in two buffers: the bus cycle fills the back one and
// swaps, the host reads the front one. Buffers on the host's allocator.
class PiReaderEM2 {
 public:
  PiReaderEM2() = default;
  virtual ~PiReaderEM2();
  PiReaderEM2(const PiReaderEM2&) = delete;
  PiReaderEM2& operator=(const PiReaderEM2&) = delete;

  // Master thread: copies size() bytes of source into the back buffer and
  // makes it the front one. 0, or 0x8015 for a null source or buffer.
  uint32_t SavePiInputs(const unsigned char* source);
  // Set-up only (no bus cycle runs): two buffers of size bytes; 0, or 3
  // with no buffer and size 0.
  uint32_t SetNewBufferSize(uint32_t size);
  uint32_t size() const { return bufferSize_; }
  const unsigned char* front() const { return front_.load(); }

  // Host side: the input variable of header from the front buffer, widened
  // to 32 bits by its type. concurrent: called outside the host cycle. 0;
  // 1 null argument or no buffer; 5 a type outside 5-10, more than 128
  // bits or a variable past the image; 20 a UDINT above 2^31 - 1; 21 the
  // bit copy failed; 22 an output header.
  uint32_t GetPiVar(uint8_t concurrent, const QelBusVarHeader* header, int32_t* value) const;
  // bitSize bits at bitOffset of image into destination (byte copies when
  // both are whole bytes). 0, 1 null image, 21 the bit copy failed.
  static uint32_t GetRawPiVar(const unsigned char* image, const QelBusVarHeader* header, unsigned char* destination);

 private:
  void Free();
  uint32_t bufferSize_ = 0;
  std::atomic<unsigned char*> front_{nullptr};
  std::atomic<unsigned char*> back_{nullptr};
};

// Outputs the host sets: inside its cycle into the pending vector, from
// any other thread into the lock-free queue; the bus cycle writes both.
// The pending vector is touched only by the side that holds the service's
// cycle state (the host between its hooks, the bus cycle while it
// exchanges), so it needs no lock.
class PiWriterEM2 {
 public:
  // Pending writes one host cycle may set; reserved once.
  static constexpr uint32_t kPendingCapacity = 256;

  PiWriterEM2() = default;
  virtual ~PiWriterEM2() = default;
  PiWriterEM2(const PiWriterEM2&) = delete;
  PiWriterEM2& operator=(const PiWriterEM2&) = delete;

  // Set-up: reserves the pending vector. False when it could not be made.
  bool Prepare();
  // Set-up: the output image's bytes that writes may reach.
  void SetOutputSize(uint32_t bytes) { outputBits_ = uint64_t{bytes} * 8; }
  // Master thread: every queued write, then the pending ones, into
  // outputs. 0, or 21 when a queued write's bit copy failed.
  uint32_t WritePi(unsigned char* outputs);
  uint32_t WriteSettedPdoToPi(std::vector<PdoForWrite>& writes, unsigned char* outputs);
  bool QueueValid() const { return queue_.valid(); }
  // Host side: value into the output variable of header at the next
  // exchange; concurrent: from outside the host cycle (queued). 0; 1 null
  // argument; 6 a type outside 5-10, more than 32 bits or a variable past
  // the image; 15 no queue; 19 the queue or the pending vector is full (the
  // write is not taken); 20 outside the type's range; 22 an input header.
  uint32_t SetPiVar(uint8_t concurrent, const QelBusVarHeader* header, const int32_t* value);
  // The same for a write already checked. False when it was not taken.
  bool Set(bool concurrent, const PdoForWrite& write);

 private:
  std::vector<PdoForWrite> pending_;
  QueueStaticTSLF<PdoForWrite> queue_{6};
  uint64_t outputBits_ = 0;  // nothing writable before the set-up
};

// Writes bitSize bits of value (lowest first) into image at bitOffset:
// byte copies when both are whole bytes, else the master's bit copy. 0, or
// 21 (recorded in the message ring) when the bit copy failed.
uint32_t WriteValueToBuffer(unsigned char* image, const unsigned char* value, uint32_t bitOffset, uint32_t bitSize);

// The fixed address of the slave at position (the legacy call, whose
// declarations clash with the version-2 ones): the master's result.
uint32_t SlaveFixAddress(uint32_t master, uint16_t position, uint16_t* fixedAddress);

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

  // Brings up a master of the service's own in a thread processor: 0, 14
  // (after Destroy) or 0xFFFF (the adapter list failed; nothing started).
  uint32_t InitializeEcatMaster(QelServiceEMConfig& config);
  // Needs master and loop; runs in the loop's thread. Selects the
  // variables, sizes the reader and starts the PI processor: 0 (started,
  // or under way) or a master result with bit 15 set.
  uint32_t MasterStartProcessImageProcessor();
  void MasterStopProcessImageProcessor();

  // The table's members (installed by the constructor).
  uint32_t PdoConfigCreateByName(const char* name, QelBusVarHeader** out);
  uint32_t PdoConfigCreateByIndex(uint16_t slaveAddress, uint16_t pdoIndex, QelBusVarHeader** out);
  static void PdoConfigRelease(QelBusVarHeader* header);
  uint32_t GetPdo(uint8_t flag, QelBusVarHeader* header, QelProfileActualData* data);
  uint32_t SetPdo(uint8_t flag, QelBusVarHeader* header, QelProfileSetData* data);
  uint32_t FbReadSdoCreate(const char* ident, QelBusFbReadSdo** out);
  uint32_t FbWriteSdoCreate(const char* ident, QelBusFbWriteSdo** out);
  // Free the block, or, while its transfer runs, leave that to its end.
  static void FbReadSdoRelease(QelBusFbReadSdo* record);
  static void FbWriteSdoRelease(QelBusFbWriteSdo* record);
  // Any thread: queues a block's transfer start for the loop's thread.
  // False when the queue is full or not built.
  bool QueueSdoStart(SdoBlock* sdo);
  // Loop thread: starts (or, abandon, fails) the queued transfers.
  void StartQueuedSdos(bool abandon);
  // The subscription record whose hooks pace this service.
  QelCycleSubscriberInterface* CycleSubscriber() { return &subscriber_.record; }

  // Ends a service that is no longer registered: Destroy, then frees it,
  // or leaves that to the PI processor's OnDestroy while it is under way.
  static void Release(ServiceEM2* service);

  // The host cycle's wait: the next bus-cycle exchange (0), at once once the
  // service is being torn down (0), or QEL_OSAL_E_TIMEOUT after
  // QEL_SERVICE_EM2_SYNC_WAIT_BOUND_US without one.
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
  // The cycle state word: idle, the bus cycle exchanging, or the host
  // cycle busy between its begin and commit hooks. Each side claims it
  // from idle by compare-and-swap; the loser skips (the bus cycle) or waits
  // for the bounded exchange to end (the host's begin hook).
  static constexpr uint32_t kCycleIdle = 0;
  static constexpr uint32_t kCycleExchanging = 1;
  static constexpr uint32_t kCycleBusy = 2;
  std::atomic<uint32_t> cycleState{kCycleIdle};
  PiReaderEM2 reader;
  PiWriterEM2 writer;
  std::vector<MappedPdoVariable> pdoList;

 private:
  QelCycleProcEntity* Cycle() const;
  void InstallTable();
  // GetPdo's and SetPdo's common checks: 0 with *outside set, or 1 or 2.
  uint32_t CheckPdoCall(uint8_t flag, const QelBusVarHeader* header, const void* data, uint8_t* outside);

  // The hooks find their service through the record they are given.
  struct Subscriber {
    QelCycleSubscriberInterface record;
    ServiceEM2* owner;
  };
  // The service whose subscription record this is; null for any other.
  static ServiceEM2* OwnerOf(QelCycleSubscriberInterface* subscriber);
  friend void EM2CycleBeginStart(QelCycleSubscriberInterface* subscriber);
  friend void EM2CycleCommitDone(QelCycleSubscriberInterface* subscriber);
  friend uint32_t PIProcessorOnUpdate(QelEm2SyncLoop* loop, void* inputs, void* outputs, void* service);
  friend void PIProcessorOnInitComplete(QelEm2SyncLoop* loop, uint32_t result, void* service);
  friend void PIProcessorOnDestroy(QelEm2SyncLoop* loop, uint32_t result, void* service);

  // Waits (bounded) for the PI processor's OnInitComplete: its result, or
  // 0x8018 when it did not come.
  uint32_t WaitPiInitComplete();
  // Runs call in the thread of the loop when a thread processor runs it
  // (bounded wait), else in the caller's: call's result, or the failure to
  // hand it over.
  uint32_t RunInLoop(uint32_t (*call)(ServiceEM2*));

  QelRefRegistryEntity* registry_ = nullptr;
  Subscriber subscriber_{};
  QelOsalHandle piUpdate_ = 0;
  bool syncInstalled_ = false;
  bool subscribed_ = false;
  // Lets a cycle waiting on piUpdate_ go while the wait is being removed.
  std::atomic<bool> stopping_{false};
  // The PI processor's start-up: its OnInitComplete result once it came.
  QelOsalHandle piInit_ = 0;
  std::atomic<uint32_t> piInitResult_{0};
  // Set by Release and by the PI processor's OnDestroy once the stop is
  // under way: whichever comes second frees the service.
  std::atomic<uint8_t> piStopping_{0};
  std::atomic<uint8_t> releaseHandoff_{0};
  // Transfer starts of SDO blocks, taken by the bus cycle's callback.
  QueueStaticTSLF<SdoBlock*> sdoStarts_{6};
  // A call handed to the loop that did not end in time: never freed.
  std::atomic<uint8_t> keep_{0};
};

// The PI processor's callbacks (items 0x809, 0x80B, 0x80A), on the loop's
// thread, with the service as context.
void PIProcessorOnInitComplete(QelEm2SyncLoop* loop, uint32_t result, void* service);
uint32_t PIProcessorOnUpdate(QelEm2SyncLoop* loop, void* inputs, void* outputs, void* service);
void PIProcessorOnDestroy(QelEm2SyncLoop* loop, uint32_t result, void* service);

// The own master's callbacks (items 0x306, 0x308, 0x309, 0xB07).
void MasterOnCreate(QelEm2SyncLoop* loop, uint32_t master, uint32_t result, void* service);
void MasterOnInitComplete(QelEm2SyncLoop* loop, uint32_t master, uint32_t result, void* service);
void MasterOnStop(QelEm2SyncLoop* loop, uint32_t master, void* service);
void ThreadOnInitComplete(QelEm2SyncLoop* loop, uint32_t result, void* service);

// The key table of an axis section's 5984-byte record (50 rows and the
// null row).
const QelIniKeyRow* CiA402AxisVariables();
inline constexpr uint32_t kCiA402RecordSize = 5984;

// The cycle hooks (the subscriber's first and last slots).
void EM2CycleBeginStart(QelCycleSubscriberInterface* subscriber);
void EM2CycleCommitDone(QelCycleSubscriberInterface* subscriber);

}  // namespace Qel

#endif
