// The service's SDO blocks: one CoE upload (read block) or download (write
// block) of at most 8 bytes per Execute edge, carried by a mailbox
// processor on the service's loop.
//
// Threads: the host creates, steps and releases a block on its threads;
// the transfer starts and ends on the loop's (master) thread. A step does
// not start the transfer itself (the loop's entry table has no lock): it
// queues the block on its service, whose bus-cycle callback starts the
// queued transfers on the loop's thread. The two sides share the internal
// state (the completion stores it last, after the data) and the life word:
// a block released while its transfer runs is freed by the transfer's end.
#ifndef SERVICES_EM2_SERVICE_QEL_SERVICE_SDO_H
#define SERVICES_EM2_SERVICE_QEL_SERVICE_SDO_H

#include <atomic>
#include <cstdint>

#include "host_services/qel_host_services.h"
#include "service_ecatmqel15/qel_fieldbus_service.h"
#include "service_ecatmqel2/qel_runtime.h"

namespace Qel {

class ServiceEM2;

// What both blocks carry behind the host's record.
struct SdoBlock {
  static constexpr uint8_t kInFlight = 1;  // queued, or its transfer runs
  static constexpr uint8_t kReleased = 2;  // the host has given it back

  QelSdoConfig ident;
  uint32_t master;
  QelEm2SyncLoop* loop;
  uint32_t sdoTimeout;
  uint32_t request;
  uint8_t answer[8];
  uint32_t received;
  std::atomic<uint8_t> state;  // QEL_BUS_SDO_*
  std::atomic<uint8_t> life;
  bool write;
  bool starting;   // loop thread: a start is under way
  bool completed;  // loop thread: the transfer's OnComplete came
  ServiceEM2* service;
  void* block;  // the whole block this part belongs to
};

struct QelEM2FbReadSdo {
  QelBusFbReadSdo record;
  SdoBlock sdo;
};

struct QelEM2FbWriteSdo {
  QelBusFbWriteSdo record;
  SdoBlock sdo;
  uint8_t dataCopy[8];
  uint32_t written;
  uint32_t sizeToWrite;
};

// The step functions (the blocks' run field).
void EM2FbReadSdoRun(QelBusFbReadSdo* record);
void EM2FbWriteSdoRun(QelBusFbWriteSdo* record);

// Loop thread: starts a queued block's transfer; a failure ends the block
// in state 3.
void StartQueuedSdo(SdoBlock* sdo);
// Loop thread: a queued block whose transfer will never start (its service
// goes) ends in state 3.
void AbandonQueuedSdo(SdoBlock* sdo);

// The transfers' starts: 0, or the failure (recorded in the message ring).
uint32_t MasterStartMailboxSDOUploadProcessor(QelEM2FbReadSdo* block);
uint32_t MasterStartMailboxSDODownloadProcessor(QelEM2FbWriteSdo* block);

// The mailbox processor's callbacks, with the block as context.
uint32_t MailboxSDOUploadOnWriteStart(QelEm2SyncLoop* loop, void** data, uint32_t* length, void* block);
void MailboxSDOUploadOnWriteDone(QelEm2SyncLoop* loop, uint32_t count, uint32_t result, void* block);
uint32_t MailboxSDOUploadOnReadStart(QelEm2SyncLoop* loop, void** buffer, uint32_t* length, void* block);
void MailboxSDOUploadOnReadDone(QelEm2SyncLoop* loop, uint32_t count, uint32_t result, void* block);
void MailboxSDOUploadOnComplete(QelEm2SyncLoop* loop, uint32_t result, void* block);
uint32_t MailboxSDODownloadOnWriteStart(QelEm2SyncLoop* loop, void** data, uint32_t* length, void* block);
void MailboxSDODownloadOnWriteDone(QelEm2SyncLoop* loop, uint32_t count, uint32_t result, void* block);
uint32_t MailboxSDODownloadOnReadStart(QelEm2SyncLoop* loop, void** buffer, uint32_t* length, void* block);
void MailboxSDODownloadOnReadDone(QelEm2SyncLoop* loop, uint32_t count, uint32_t result, void* block);
void MailboxSDODownloadOnComplete(QelEm2SyncLoop* loop, uint32_t result, void* block);

}  // namespace Qel

#endif
