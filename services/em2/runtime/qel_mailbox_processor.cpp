// The mailbox processor: drives one mailbox request of the master to its
// end on a sync loop, under the request's handle. Outgoing data comes from
// OnWriteStart buffers, incoming data (and a slave's error data) goes to
// OnReadStart buffers; OnComplete reports the end.
#include <host_os/qel_osal.h>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "service_ecatmqel2/qel_binding.h"

namespace qel2 {
namespace {

// Moves one mailbox request through prepare, write, read and destroy steps. The start runs the
// first steps in the caller's thread; a step that must wait returns the step to run at the next
// message for the request. A null step means that the run is over and the record is freed, so
// nothing may touch the record after it. The write, read and destroy steps read the request's
// flags anew on entry, and the first failure is kept in the record's status until the completion
// reports it.
constexpr uint32_t kTimeout = 0x501;
constexpr uint32_t kChannel = 0x502;
constexpr uint32_t kPriority = 0x503;
constexpr uint32_t kOnWriteStart = 0x504;
constexpr uint32_t kOnWriteDone = 0x505;
constexpr uint32_t kOnReadStart = 0x506;
constexpr uint32_t kOnReadDone = 0x507;
constexpr uint32_t kOnComplete = 0x508;

constexpr uint32_t kTakesData = 0x10;
constexpr uint32_t kResponse = 0x20;
constexpr uint32_t kErrorData = 0x40;
constexpr uint32_t kFinished = 0x80;
// Data to read: a response, or a slave's error data, which may come without
// the response flag; left unread, an SDO abort would end as a success.
constexpr uint32_t kReadable = kResponse | kErrorData;

// The start and done callbacks of a direction work only as a pair; Mailbox_Prepare ends the
// request with this code when one lacks the other.
constexpr uint32_t kMissingCallback = ECAT_E_LOADCONFIGVERIFY;

struct Callback {
  void* function;
  void* context;
};

// Owns the pool and the request from the start until Mailbox_Destroy releases both together with
// the record.
struct Mailbox {
  uint32_t request;
  QelCfgWord* pool;
  uint32_t owner;
  uint32_t errorFlags;  // the flags seen when error data began
  uint32_t status;
  Callback writeStart, writeDone;
  void* writeBuffer;
  // Both belong to the current buffer: writeBuffer + written is the next byte to send, and a new
  // buffer starts again at 0.
  uint32_t writeLength, written;
  Callback readStart, readDone;
  void* readBuffer;
  uint32_t readSize, read;
  // Stays set once error data was announced: reads then use QELMailboxRequestReadErrorData, and an
  // otherwise successful end turns into ECAT_E_MBXERRORDATA.
  bool errorData;
};

void* Mailbox_Write(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* Mailbox_Read(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* Mailbox_Destroy(QelEm2SyncLoop* loop, uint32_t key, void* context);

void* Step(QELSyncLoopStep step) { return reinterpret_cast<void*>(step); }

Callback Take(const QelCfgWord* pool, uint32_t id) {
  auto* item = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(pool, id));
  return item != nullptr ? Callback{item->function, item->context} : Callback{nullptr, nullptr};
}

// Does not test the function, so callers check it for null first.
uint32_t Start(QelEm2SyncLoop* loop, const Callback& callback, void** buffer, uint32_t* length) {
  return reinterpret_cast<MailboxStart>(callback.function)(loop, buffer, length, callback.context);
}

// Relies on Mailbox_Prepare having refused a start callback without its done callback;
// Mailbox_Destroy, which may run before that check, tests for null itself.
void Done(QelEm2SyncLoop* loop, const Callback& callback, uint32_t bytes, uint32_t result) {
  reinterpret_cast<MailboxDone>(callback.function)(loop, bytes, result, callback.context);
}

// Reads the request's status: false (status set, printed) when the read
// failed or the request reports an error.
bool ReadStatus(Mailbox* m, uint32_t* flags) {
  uint32_t result = 0;
  const uint32_t read = QELMailboxRequestGetStatus(m->request, &result, flags);
  if (read != ECAT_S_NOERROR) {
    m->status = read;
    PrintCode("Mailbox Request get status failed: 0x%04X (%s)\r\n", read);
    return false;
  }
  if (Failed(result)) {
    m->status = result;
    PrintCode("Mailbox Request failed: 0x%04X (%s)\r\n", result);
    return false;
  }
  return true;
}

void* SendingFailed(QelEm2SyncLoop* loop, uint32_t key, Mailbox* m, uint32_t code) {
  m->status = code;
  PrintCode("Mailbox Request data sending failed: 0x%04X (%s)\r\n", code);
  return Mailbox_Destroy(loop, key, m);
}

// Where a phase goes once its data is through: reading, the end, or waiting.
void* AfterData(QelEm2SyncLoop* loop, uint32_t key, Mailbox* m, uint32_t flags, QELSyncLoopStep stay) {
  // The flags are those read when the step began, so a request that finishes while data is being
  // moved is noticed only when the waiting step runs again.
  if ((flags & kFinished) != 0) return Mailbox_Destroy(loop, key, m);
  return Step(stay);
}

void* Mailbox_Prepare(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* m = static_cast<Mailbox*>(context);
  struct Setting {
    uint32_t id;
    uint32_t (*apply)(uint32_t, uint32_t);
    const char* refused;
  };
  static constexpr Setting kSettings[] = {
      {kTimeout, QELMailboxRequestSetTimeout, "Can't set timeout for the Mailbox Request : 0x%04X (%s)\r\n"},
      {kChannel, QELMailboxRequestSetChannel, "Can't set channel for the Mailbox Request : 0x%04X (%s)\r\n"},
      {kPriority, QELMailboxRequestSetPriority, "Can't set priority for the Mailbox Request : 0x%04X (%s)\r\n"},
  };
  // The first refused setting ends the request; a setting without an item is not applied at all.
  for (const Setting& setting : kSettings) {
    auto* item = reinterpret_cast<const QelCfgValueItem*>(CfgFind(m->pool, setting.id));
    if (item == nullptr) continue;
    // Channel and priority are bytes of their word.
    const auto value = static_cast<uint32_t>(setting.id == kTimeout ? item->value : item->value & 0xFF);
    // A channel word of 0x1234 arrives here as 0x34, while a timeout keeps its low 32 bits.
    const uint32_t applied = setting.apply(m->request, value);
    if (applied != ECAT_S_NOERROR) {
      m->status = applied;
      PrintCode(setting.refused, applied);
      return Mailbox_Destroy(loop, key, m);
    }
  }
  m->writeStart = Take(m->pool, kOnWriteStart);
  m->writeDone = Take(m->pool, kOnWriteDone);
  m->readStart = Take(m->pool, kOnReadStart);
  m->readDone = Take(m->pool, kOnReadDone);
  const char* missing = nullptr;
  if (m->writeStart.function != nullptr && m->writeDone.function == nullptr) {
    missing = "OnWriteDone notification callback is not specified for the Mailbox Request : 0x%04X (%s)\r\n";
  } else if (m->readStart.function != nullptr && m->readDone.function == nullptr) {
    missing = "OnReadDone notification callback is not specified for the Mailbox Request : 0x%04X (%s)\r\n";
  } else if (m->readDone.function != nullptr && m->readStart.function == nullptr) {
    missing = "OnReadStart notification callback is not specified for the Mailbox Request : 0x%04X (%s)\r\n";
  } else if (m->writeDone.function != nullptr && m->writeStart.function == nullptr) {
    // Only the status is set in this case: missing stays null, so no line is printed.
    m->status = kMissingCallback;
  }
  if (missing != nullptr) {
    m->status = kMissingCallback;
    PrintCode(missing, kMissingCallback);
  }
  if (Failed(m->status)) {
    // Nothing of the request's data may reach callbacks it lacks.
    m->readDone = Callback{nullptr, nullptr};
    // The end calls no write callback, so clearing readDone is enough.
    return Mailbox_Destroy(loop, key, m);
  }
  return Mailbox_Write(loop, key, m);
}

// Pulls buffers from OnWriteStart until it gives none, then closes the outgoing data. With no
// write callbacks it goes straight to the closing write.
void* Mailbox_Write(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* m = static_cast<Mailbox*>(context);
  uint32_t flags = 0;
  if (!ReadStatus(m, &flags)) return Mailbox_Destroy(loop, key, m);
  // The request wants no data from us now: a response may already be there, otherwise the step
  // ends or waits.
  if ((flags & kTakesData) == 0) {
    if ((flags & kReadable) != 0) return Mailbox_Read(loop, key, m);
    return AfterData(loop, key, m, flags, Mailbox_Write);
  }
  while (m->writeStart.function != nullptr) {
    m->writeBuffer = nullptr;
    m->writeLength = 0;
    m->written = 0;
    const uint32_t started = Start(loop, m->writeStart, &m->writeBuffer, &m->writeLength);
    if (Failed(started)) return SendingFailed(loop, key, m, started);
    if (m->writeBuffer == nullptr || m->writeLength == 0) break;
    uint32_t last = ECAT_S_NOERROR, chunk = 0;
    // Partial writes are normal. If a 100-byte buffer is taken as 60 and 40, written reaches 100
    // and the outer loop asks for the next buffer; if it is taken as 60 and 0, OnWriteDone gets 60
    // and the step waits. The unsent rest is not kept, so the next OnWriteStart has to supply it
    // again.
    do {
      chunk = 0;
      last = QELMailboxRequestWrite(m->request, static_cast<const uint8_t*>(m->writeBuffer) + m->written,
                                    m->writeLength - m->written, 0, &chunk);
      m->written += chunk;
    } while (!Failed(last) && chunk != 0 && m->written < m->writeLength);
    Done(loop, m->writeDone, m->written, last);
    if (Failed(last)) return SendingFailed(loop, key, m, last);
    // The request takes no more now: the next message asks again.
    if (chunk == 0) return Step(Mailbox_Write);
  }
  uint32_t written = 0;
  // An empty write whose fourth argument is 1, where the data writes pass 0, marks the end of the
  // outgoing data.
  const uint32_t closed = QELMailboxRequestWrite(m->request, nullptr, 0, 1, &written);
  if (Failed(closed)) return SendingFailed(loop, key, m, closed);
  if ((flags & kReadable) != 0) return Mailbox_Read(loop, key, m);
  return AfterData(loop, key, m, flags, Mailbox_Write);
}

void* CannotRead(QelEm2SyncLoop* loop, uint32_t key, Mailbox* m) {
  PrintCode("Can't read incoming data: 0x%04X (%s)\r\n", m->status);
  return Mailbox_Destroy(loop, key, m);
}

void* Mailbox_Read(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* m = static_cast<Mailbox*>(context);
  uint32_t flags = 0;
  if (!ReadStatus(m, &flags)) return Mailbox_Destroy(loop, key, m);
  // Without OnReadStart there is nowhere to put the data: the step leaves it unread and waits for
  // the finished flag.
  if ((flags & kReadable) == 0 || m->readStart.function == nullptr) {
    return AfterData(loop, key, m, flags, Mailbox_Read);
  }
  for (;;) {
    m->readBuffer = nullptr;
    m->readSize = 0;
    m->read = 0;
    const uint32_t started = Start(loop, m->readStart, &m->readBuffer, &m->readSize);
    if (Failed(started)) {
      m->status = started;
      return CannotRead(loop, key, m);
    }
    // A callback that gives no buffer postpones the read to the next message, unless the request
    // has already finished.
    if (m->readBuffer == nullptr || m->readSize == 0) return AfterData(loop, key, m, flags, Mailbox_Read);
    // With error data the order is OnReadStart, OnReadDone with 0 bytes and ECAT_E_MBXERRORDATA,
    // then OnReadStart again for the buffer that is filled. The errorData test keeps this
    // announcement from repeating.
    if ((flags & kErrorData) != 0 && !m->errorData) {
      // The buffer just given waits: the next OnReadStart supplies the one
      // for the error data.
      m->errorFlags = flags;
      m->errorData = true;
      Done(loop, m->readDone, 0, ECAT_E_MBXERRORDATA);
      continue;
    }
    uint32_t last = ECAT_S_NOERROR, chunk = 0;
    do {
      chunk = 0;
      auto* at = static_cast<uint8_t*>(m->readBuffer) + m->read;
      last = m->errorData ? QELMailboxRequestReadErrorData(m->request, at, m->readSize - m->read, &chunk)
                          : QELMailboxRequestRead(m->request, at, m->readSize - m->read, &chunk);
      m->read += chunk;
    } while (!Failed(last) && chunk != 0 && m->read < m->readSize);
    // Called on failure too, with the bytes read so far, so a buffer that was handed over is given
    // back to its owner.
    Done(loop, m->readDone, m->read, last);
    if (Failed(last)) {
      m->status = last;
      return CannotRead(loop, key, m);
    }
    // Zero bytes mean that the request is drained for now; a buffer that was filled completely
    // leads to another OnReadStart instead.
    if (chunk == 0) return AfterData(loop, key, m, flags, Mailbox_Read);
  }
}

// Ends the request and frees the record. It can run more than once: while the request is
// unfinished it aborts it and waits for the next message as a step of its own.
void* Mailbox_Destroy(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* m = static_cast<Mailbox*>(context);
  uint32_t result = 0, flags = 0;
  if (QELMailboxRequestGetStatus(m->request, &result, &flags) == ECAT_S_NOERROR && (flags & kFinished) == 0) {
    const uint32_t aborted = QELMailboxRequestAbort(m->request);
    if (aborted != ECAT_S_NOERROR) PrintCode("Mailbox Request abortion failed: 0x%04X (%s)\r\n", aborted);
    // A master that ends the request within the abort posts nothing more:
    // waiting for its key would never end.
    if (QELMailboxRequestGetStatus(m->request, &result, &flags) == ECAT_S_NOERROR && (flags & kFinished) == 0) {
      return Step(Mailbox_Destroy);
    }
  }
  // The first failure is the one to report, not the abort it caused.
  if (Failed(result) && !Failed(m->status)) m->status = result;
  // A last OnReadDone with 0 bytes and result 0 closes the read side; after error data it is left
  // out.
  if (!m->errorData && m->readDone.function != nullptr) Done(loop, m->readDone, 0, 0);
  const uint32_t status = !Failed(m->status) && m->errorData ? ECAT_E_MBXERRORDATA : m->status;
  // The callbacks are items of the pool, so they must run before the pool is destroyed.
  NotifyAll(m->pool, kOnComplete, loop, status);
  QELMailboxRequestDestroy(m->request);
  QELConfigurationItemDestroy(m->pool);
  QelOsalMemFree(m);
  return nullptr;
}

}  // namespace

// Takes over the pool on every path. The request is taken over only once the record exists; the
// two early returns leave it as it is.
uint32_t MailboxProcessorStart(QelEm2SyncLoop* loop, uint32_t owner, QelCfgWord* pool, uint32_t request) {
  if (loop == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_INVALIDPOINTER;
  }
  auto* m = static_cast<Mailbox*>(QelOsalMemAlloc(sizeof(Mailbox)));
  if (m == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_NOMEMORY;
  }
  *m = Mailbox{};
  m->request = request;
  m->owner = owner;
  m->pool = pool;
  void* next = Mailbox_Prepare(loop, request, m);
  // The request ended inside the call and the record is gone. Its outcome, even a failure, went to
  // OnComplete, so the start itself returns success.
  if (next == nullptr) return ECAT_S_NOERROR;
  const uint32_t attached = QELSyncQueueLoopAttach(loop, request, reinterpret_cast<QELSyncLoopStep>(next), m);
  if (attached != ECAT_S_NOERROR) {
    // Nothing would ever call the step: end the request here.
    m->status = attached;
    QELMailboxRequestAbort(m->request);
    Mailbox_Destroy(loop, request, m);
  }
  return attached;
}

}  // namespace qel2
