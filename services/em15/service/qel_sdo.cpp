// The SDO records of the plug-in's service table: FbWriteSdoCreate and
// FbReadSdoCreate parse the ident and hand out a record that runs one CoE
// transfer over the master's mailbox requests, polled once per call.
//
// A record holds at most one master request. It is destroyed as soon as the
// transfer ended, also when its submission failed (so failed starts do not
// pile up requests in the master), and when the record is released while
// the transfer runs: the master then frees it once its answer came, and
// never writes into the record (the request owns its buffers).
#include <cstring>
#include <type_traits>

#include "host_os/qel_osal.h"
#include "host_services/qel_host_services.h"
#include "message_ring/message_ring.h"
#include "service/qel_service_fieldbus.h"

namespace Qel {

namespace {

// The value serves twice: as the direction given to the master's request and as the kind byte in
// the posted messages.
constexpr uint8_t kDownload = 1, kUpload = 2;

template <class Head>
struct SdoRecord {
  // Run and Release cast the client's Head pointer straight back to the whole record, so nothing
  // may be placed before this field.
  Head head;  // first: the client's part
  QelSdoConfig ident;
  uint32_t master;
  uint32_t timeoutMs;
  // Null whenever no request exists; Release relies on that to decide whether there is something
  // to destroy.
  EcatMailboxRequest* request;
  // Run decides by this copy and only publishes it to head.state, so a client that overwrites
  // head.state does not disturb the transfer.
  uint32_t state;  // QEL_BUS_SDO_*
};
using WriteRecord = SdoRecord<QelBusFbWriteSdo>;
using ReadRecord = SdoRecord<QelBusFbReadSdo>;

// Cuts the text at N - 1 characters so that a zero always ends it, and zeroes the rest so that no
// stray stack bytes get into a message.
template <std::size_t N>
void CopyPadded(char (&to)[N], const char* text) {
  std::memset(to, 0, N);
  std::memcpy(to, text, strnlen(text, N - 1));
}

template <class Head>
constexpr uint8_t KindOf() {
  return std::is_same_v<Head, QelBusFbWriteSdo> ? kDownload : kUpload;
}

// The first four data bytes of a download, 0 for an upload.
uint32_t FirstWord(const WriteRecord& r) {
  uint32_t word = 0;
  // Copies four bytes whatever head.size says. For a one-byte download the message also shows the
  // three bytes that follow it in the client's buffer.
  std::memcpy(&word, r.head.data, sizeof word);
  return word;
}
uint32_t FirstWord(const ReadRecord&) { return 0; }

template <class Head>
void PostDebug(const char* function, const SdoRecord<Head>& r) {
  struct {
    char name[32];
    uint16_t index;
    uint8_t subIndex;
    uint8_t kind;
    uint32_t fixedAddress;
    uint32_t data;
  } payload{};
  // The payload goes out as raw bytes, so its layout is fixed without padding: 32 + 2 + 1 + 1 + 4
  // + 4 = 44.
  static_assert(sizeof payload == 44);
  CopyPadded(payload.name, function);
  payload.index = r.ident.index;
  payload.subIndex = r.ident.subIndex;
  payload.kind = KindOf<Head>();
  payload.fixedAddress = r.ident.fixedAddress;
  payload.data = FirstWord(r);
  QelMessageBufferPost(nullptr, kMsgSdoDebug, &payload, sizeof payload, 0);
}

template <class Head>
void PostError(const char* function, uint32_t result, const SdoRecord<Head>& r) {
  struct {
    char name[32];
    uint32_t result;
    uint16_t index;
    uint8_t subIndex;
    uint8_t kind;
    uint32_t fixedAddress;
  } payload{};
  static_assert(sizeof payload == 44);
  CopyPadded(payload.name, function);
  payload.result = result;
  payload.index = r.ident.index;
  payload.subIndex = r.ident.subIndex;
  payload.kind = KindOf<Head>();
  payload.fixedAddress = r.ident.fixedAddress;
  QelMessageBufferPost(nullptr, kMsgSdoFailed, &payload, sizeof payload, 0);
}

// The caller must hold a request. The pointer is dropped even when the master reports a failure,
// so the same request is never destroyed a second time.
template <class Head>
void DestroyRequest(SdoRecord<Head>& r) {
  const uint32_t code = QELMailboxDestroy(r.master, r.request);
  if (ECAT_FAILED(code)) PostError("QELMailboxDestroy", code, r);
  r.request = nullptr;
}

// The two overloads let Start stay common: a download sends the client's bytes, an upload has
// nothing to send because the request already names index and subindex.
uint32_t Submit(WriteRecord& r) {
  uint16_t written = 0;
  return QELMailboxWrite(r.master, r.request, r.head.data, r.head.size, &written);
}
uint32_t Submit(ReadRecord& r) { return QELMailboxWrite(r.master, r.request, nullptr, 0, nullptr); }

// Idle with Execute high: the request created and submitted.
template <class Head>
uint32_t Start(SdoRecord<Head>& r) {
  if constexpr (KindOf<Head>() == kDownload) {
    // Refused before a request exists, so there is nothing to undo. A size of 8 passes, 9 fails,
    // and the record stays failed until Execute falls.
    if (r.head.size > 8) return QEL_BUS_SDO_FAILED;
  }
  PostDebug("QELMailboxCoERequestCreate", r);
  uint32_t code = QELMailboxCoERequestCreate(r.master, r.ident.fixedAddress, r.ident.index, r.ident.subIndex,
                                             KindOf<Head>(), 0, &r.request);
  if (ECAT_FAILED(code)) {
    // Whatever the failed call left in the pointer is discarded, or Release would try to destroy
    // it.
    r.request = nullptr;
    PostError("QELMailboxCoERequestCreate", code, r);
    return QEL_BUS_SDO_FAILED;
  }
  // Set before the submission, so the time limit is in place when the transfer begins.
  QELMailboxSetTimeout(r.master, r.request, r.timeoutMs);
  code = Submit(r);
  if (ECAT_FAILED(code)) {
    PostError("QELMailboxWrite", code, r);
    DestroyRequest(r);
    return QEL_BUS_SDO_FAILED;
  }
  return QEL_BUS_SDO_BUSY;
}

void Take(WriteRecord&, const uint8_t*, uint16_t) {}
// Copies the full data field, not just length bytes. The answer buffer starts zeroed, so bytes the
// read did not fill arrive as 0, and size tells how many count.
void Take(ReadRecord& r, const uint8_t* answer, uint16_t length) {
  std::memcpy(r.head.data, answer, sizeof r.head.data);
  r.head.size = length;
}

// Busy: one look at the request, without waiting.
template <class Head>
uint32_t Poll(SdoRecord<Head>& r) {
  uint32_t status = 0;
  // The wait time of 0 makes this a plain query. A time-out therefore means that the transfer is
  // still running, and the request is kept for the next call.
  const uint32_t waited = QELMailboxWait(r.master, &r.request, 0, &status);
  if (waited == ECAT_E_CALLTIMEOUT) return QEL_BUS_SDO_BUSY;
  uint32_t state = QEL_BUS_SDO_FAILED;
  if (ECAT_FAILED(waited) || ECAT_FAILED(status)) {
    // Two results can fail: the wait itself and the transfer it reports on. The wait's code takes
    // precedence in the message.
    PostError("QELMailboxWait", ECAT_FAILED(waited) ? waited : status, r);
  } else {
    uint8_t answer[8] = {};
    uint16_t length = 0;
    const uint32_t code = QELMailboxRead(r.master, r.request, answer, sizeof answer, &length);
    if (ECAT_FAILED(code)) {
      PostError("QELMailboxRead", code, r);
    } else {
      Take(r, answer, length);
      PostDebug("QELMailboxRead", r);
      state = QEL_BUS_SDO_DONE;
    }
  }
  // Reached on success and on failure alike; only the busy return above keeps the request.
  DestroyRequest(r);
  return state;
}

// Moves the record through idle, busy and done or failed. The order of the steps lets one call
// start a transfer and poll it at once. If Execute falls while busy, the transfer still runs to
// its end, and the result shows for one call before the record returns to idle.
template <class Head>
void Run(Head* head) {
  if (head == nullptr) return;
  auto& r = *reinterpret_cast<SdoRecord<Head>*>(head);
  // A finished record restarts only after a call that saw Execute at 0; keeping Execute high does
  // not repeat the transfer.
  if ((r.state == QEL_BUS_SDO_DONE || r.state == QEL_BUS_SDO_FAILED) && r.head.Execute == 0) {
    r.state = QEL_BUS_SDO_IDLE;
    if constexpr (KindOf<Head>() == kUpload) r.head.size = 0;
  }
  if (r.head.Execute != 0 && r.state == QEL_BUS_SDO_IDLE) r.state = Start(r);
  if (r.state == QEL_BUS_SDO_BUSY) r.state = Poll(r);
  r.head.state = static_cast<decltype(r.head.state)>(r.state);
}

void PostIdent(const char* ident) {
  char payload[128];
  CopyPadded(payload, ident);
  QelMessageBufferPost(nullptr, kMsgSdoIdent, payload, sizeof payload, 0);
}

void PostSlave(uint32_t result, uint16_t position, const char* ident) {
  struct {
    uint32_t result;
    uint16_t position;
    char ident[128];
    uint8_t zero[2];
  } payload{};
  static_assert(sizeof payload == 136);
  payload.result = result;
  payload.position = position;
  CopyPadded(payload.ident, ident);
  QelMessageBufferPost(nullptr, kMsgSdoSlave, &payload, sizeof payload, 0);
}

template <class Head>
QelFieldbusServiceResult Create(QelFieldbusService* table, const char* ident, Head** out) {
  if (table == nullptr || ident == nullptr || out == nullptr) return QEL_FIELDBUS_E_NULL;
  QelSdoConfig parsed{};
  if (EcatParseSdoIdent(ident, &parsed) == 0) {
    PostIdent(ident);
    return QEL_FIELDBUS_E_SDO_IDENT;
  }
  auto* service = static_cast<FieldbusEM1*>(ServiceFieldbus::From(table));
  const uint32_t master = service->Master();
  // An address of 0 means that the slave is given by its position. It is resolved once here, so
  // the record keeps this address for its whole life.
  if (parsed.fixedAddress == 0) {
    const uint32_t code = QELGetSlaveFixAddress(master, parsed.devicePosition, &parsed.fixedAddress);
    if (ECAT_FAILED(code)) {
      PostSlave(code, parsed.devicePosition, ident);
      return QEL_FIELDBUS_E_SDO_IDENT;
    }
  }
  auto* r = static_cast<SdoRecord<Head>*>(QelOsalMemAlloc(sizeof(SdoRecord<Head>)));
  if (r == nullptr) return QEL_FIELDBUS_E_NO_MEMORY;
  // Leaves request null, which Release needs if the record is freed without ever having run.
  std::memset(r, 0, sizeof *r);
  r->head.run = &Run<Head>;
  r->ident = parsed;
  r->master = master;
  // A copy: a later change of the service's time-out reaches only records created after it.
  r->timeoutMs = service->sdoTimeoutMs;
  *out = &r->head;
  return QEL_FIELDBUS_OK;
}

// Must be the instance for the type that Create used, as the cast back depends on it.
template <class Head>
void Release(Head* head) {
  if (head == nullptr) return;
  auto* r = reinterpret_cast<SdoRecord<Head>*>(head);
  if (r->request != nullptr) DestroyRequest(*r);
  QelOsalMemFree(r);
}

}  // namespace

void FieldbusEM1::InstallSdoEntries() {
  table.FbWriteSdoCreate = &Create<QelBusFbWriteSdo>;
  table.FbWriteSdoRelease = &Release<QelBusFbWriteSdo>;
  table.FbReadSdoCreate = &Create<QelBusFbReadSdo>;
  table.FbReadSdoRelease = &Release<QelBusFbReadSdo>;
}

// The record types are local to this unit, so their sizes are given out through this function.
std::size_t SdoRecordBytes(bool write) { return write ? sizeof(WriteRecord) : sizeof(ReadRecord); }

}  // namespace Qel
