// SDO over AoE and the AoE object-dictionary driver of slot 2 (see
// ecatmailboxaoe.h).
#include <string.h>

#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"
#include "mailbox/ecatmailbox/od/ecatunifiedod.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// The command record of one SDO request, freed before its callback runs.
struct SdoRecord {
  // The block works with this command until it completes, so the record has to stay allocated
  // until SdoDone runs.
  EcatAoECommand command;
  uint32_t amsError;
  uint32_t adsResult;
  uint32_t writeLength;
  // Owned by the requester and read again in SdoDone, so it must stay valid until then.
  EcatAoESdoRequest* request;
};

// Completion of the queued command. The request pointer is taken out before the record is freed,
// and the record goes first so that the callback may free the request itself, as the driver's done
// functions do. The result is already stored through the command's result pointer by this time.
void SdoDone(EcatAoECommand*, void* user, uint32_t result) {
  auto* record = static_cast<SdoRecord*>(user);
  EcatAoESdoRequest* request = record->request;
  EcatFreeEx(record);
  if (request->callback != nullptr) request->callback(request, result);
}

// Turns an SDO request into one ADS read or write. Data, length, result and event are the
// requester's own, so the block fills them directly; the AMS and ADS error codes land in the
// record and go away with it. Only ECAT_S_QUEUED leads to a callback; with any other code the
// request is finished on return.
uint32_t SdoAdd(EcatMailboxAoE* block, EcatAoESdoRequest* request, uint32_t command, uint32_t group,
                uint32_t offset) {
  if (block == nullptr || request == nullptr || request->address == nullptr || request->data == nullptr ||
      request->length == nullptr || request->result == nullptr)
    return ECAT_E_INVALIDPOINTER;
  auto* record = static_cast<SdoRecord*>(EcatMallocEx(sizeof(SdoRecord)));
  if (record == nullptr) return ECAT_E_NOMEMORY;
  memset(record, 0, sizeof *record);
  EcatAoECommand& c = record->command;
  c.targetNetId = const_cast<uint8_t*>(request->address->targetNetId);  // only read
  c.targetPort = request->address->targetPort;
  c.sourceNetId = const_cast<uint8_t*>(request->address->sourceNetId);
  c.sourcePort = request->address->sourcePort;
  c.command = command;
  c.indexGroup = group;
  c.indexOffset = offset;
  // On a read this is the room on entry and the number of bytes received at completion.
  c.readLength = request->length;
  c.writeLength = command == ECAT_AOE_CMD_WRITE ? *request->length : 0u;
  c.data = request->data;
  c.amsError = &record->amsError;
  c.adsResult = &record->adsResult;
  c.timeoutMs = request->timeoutMs;
  c.result = request->result;
  c.event = request->event;
  c.callback = SdoDone;
  c.user = record;
  record->request = request;
  const uint32_t code = EcatMailboxAoECommandAdd(block, &c);
  // Once queued, the record belongs to SdoDone and must not be touched here; a refused command
  // gets no callback, so it is freed now.
  if (code != ECAT_S_QUEUED) EcatFreeEx(record);
  return code;
}

// Packs the object address into the index offset: index in the upper 16 bits, subindex in the low
// byte, plus the complete access flag. Index 0x1018 with subindex 1 gives 0x10180001.
uint32_t SdoOffset(const EcatAoESdoRequest* r) {
  return static_cast<uint32_t>(r->index) << 16 | r->subIndex | (r->completeAccess != 0 ? ECAT_AOE_SDO_COMPLETE_ACCESS : 0u);
}

// ---- Driver ----

struct OdHandle {
  // Kept as an index, not a pointer: BlockOf looks the slave up again on each call.
  uint16_t slaveIndex;
  // Requests point at this address, so the handle has to stay open until its calls have completed.
  EcatAoEAddress address;
};

// One driver call in flight: the request, its temporary answer buffer and
// the caller's outputs.
struct OdCall {
  // Its user pointer leads back to this call, which is how CallOf finds it.
  EcatAoESdoRequest request;
  // Size of the buffer when queued, bytes answered when done.
  uint32_t length;
  // The same variable the request reports to, kept so that a done function can turn a success into
  // a malformed answer error.
  uint32_t* callerResult;
  uint16_t listType;
  uint32_t* size;
  uint16_t* list;
  uint32_t* count;
  uint16_t* dataType;
  uint8_t* maxSubIndex;
  uint8_t* objectCode;
  char* name;
  // The caller's room on entry, the number of characters copied on return; dataLength below works
  // the same way for data.
  uint32_t* nameLength;
  uint16_t* bitLength;
  uint16_t* access;
  uint8_t* data;
  uint32_t* dataLength;
  uint8_t buffer[];  // the answer
};

// Reads byte by byte, so neither the alignment of the answer nor the host's byte order matters.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Common entry check of the driver calls: resolves the handle to the slave's block and sets *block
// only on success.
uint32_t BlockOf(EcatMaster* master, void* handle, EcatMailboxAoE** block) {
  if (master == nullptr || handle == nullptr) return ECAT_E_INVALIDARG;
  const auto* h = static_cast<const OdHandle*>(handle);
  EcatSlave* slave = h->slaveIndex < master->slaveCount && master->slaves != nullptr ? master->slaves[h->slaveIndex]
                                                                                    : nullptr;
  if (slave == nullptr || slave->mailbox == nullptr) return ECAT_E_INVALIDARG;
  auto* b = static_cast<EcatMailboxAoE*>(EcatMailboxGetBlock(slave->mailbox, ECAT_MBX_TYPE_AOE));
  // The block pointer is cast from an untyped one, so it is used only if the slot runs this
  // build's own AoE block.
  if (b == nullptr || EcatMailboxBlockOpsOf(slave->mailbox, ECAT_MBX_BLOCK_AOE) != EcatMailboxAoEBlockOfBuild())
    return ECAT_E_AOENOTSUPPORTED;
  // The mask drops the error bit above the state: 0x12 counts as PREOP and passes, 0x11 counts as
  // INIT and is refused.
  if ((__atomic_load_n(&slave->alState, __ATOMIC_RELAXED) & 0x0Fu) < ECAT_STATE_PREOP)
    return ECAT_E_INVALIDSLAVESTATE;
  *block = b;
  return ECAT_S_NOERROR;
}

// A call with room for an answer of bufferSize bytes; its request asks for
// all of them.
OdCall* NewCall(void* handle, uint32_t bufferSize, uint32_t* result, EcatSyncEvent* event, EcatAoESdoCallback done) {
  // The extra byte means the buffer has at least one byte even when bufferSize is 0.
  auto* call = static_cast<OdCall*>(EcatMallocEx(sizeof(OdCall) + bufferSize + 1u));
  if (call == nullptr) return nullptr;
  // Clears the fixed fields only. The buffer stays uninitialised, so the done functions must check
  // the answered length before they read it.
  memset(call, 0, sizeof(OdCall));
  call->length = bufferSize;
  call->callerResult = result;
  EcatAoESdoRequest& r = call->request;
  r.address = &static_cast<const OdHandle*>(handle)->address;
  r.data = call->buffer;
  r.length = &call->length;
  r.result = result;
  r.event = event;
  r.callback = done;
  r.user = call;
  return call;
}

// Settles who frees the call: its done function if it was queued, this function if it was refused,
// since no callback follows then.
uint32_t Queue(OdCall* call, uint32_t code) {
  if (code != ECAT_S_QUEUED) EcatFreeEx(call);
  return code;
}

OdCall* CallOf(EcatAoESdoRequest* request) { return static_cast<OdCall*>(request->user); }

// The answer did not have the shape asked for.
void Malformed(OdCall* call) { *call->callerResult = ECAT_E_AOEHEADER; }

// The answer holds a 16-bit list type and then one 16-bit count per list. For list 3 the count is
// at byte 2 + 2 * 2 = 6, so at least 8 bytes must have come. The subtraction relies on
// EcatAoEODGetListSize having refused list type 0.
void ListSizeDone(EcatAoESdoRequest* request, uint32_t result) {
  OdCall* call = CallOf(request);
  const uint32_t at = 2u + 2u * (call->listType - 1u);
  if (result == ECAT_S_NOERROR) {
    if (call->length >= at + 2u) *call->size = Le16(call->buffer + at); else Malformed(call);
  }
  EcatFreeEx(call);
}

// Skips the leading 16-bit list type and copies the indexes after it: an answer of 10 bytes holds
// (10 - 2) / 2 = 4. The caller's room is read from *count only now, so it must stay valid and
// unchanged while the call runs. An answer shorter than 2 bytes gives an empty list, not an error.
void ListDone(EcatAoESdoRequest* request, uint32_t result) {
  OdCall* call = CallOf(request);
  if (result == ECAT_S_NOERROR) {
    const uint32_t n = call->length >= 2u ? (call->length - 2u) / 2u : 0u;
    const uint32_t room = *call->count;
    const uint32_t copied = n < room ? n : room;
    for (uint32_t i = 0; i < copied; ++i) call->list[i] = Le16(call->buffer + 2u + 2u * i);
    *call->count = copied;
  }
  EcatFreeEx(call);
}

// The answer has a fixed head of 6 bytes, and the rest is the name: 14 bytes leave 8 characters.
// No terminator is added, so the caller must go by *nameLength. Data type, highest subindex and
// object code are optional outputs and may be null.
void ObjectDone(EcatAoESdoRequest* request, uint32_t result) {
  OdCall* call = CallOf(request);
  if (result == ECAT_S_NOERROR) {
    if (call->length < 6u) {
      Malformed(call);
    } else {
      const uint8_t* b = call->buffer;
      if (call->dataType != nullptr) *call->dataType = Le16(b + 2);
      if (call->maxSubIndex != nullptr) *call->maxSubIndex = b[4];
      if (call->objectCode != nullptr) *call->objectCode = b[5];
      const uint32_t n = call->length - 6u;
      const uint32_t copied = n < *call->nameLength ? n : *call->nameLength;
      memcpy(call->name, b + 6, copied);
      *call->nameLength = copied;
    }
  }
  EcatFreeEx(call);
}

// Works like ObjectDone with a head of 10 bytes, whose first four are not read here; what follows
// the head goes to the caller's data, cut to the room in *dataLength.
void EntryDone(EcatAoESdoRequest* request, uint32_t result) {
  OdCall* call = CallOf(request);
  if (result == ECAT_S_NOERROR) {
    if (call->length < 10u) {
      Malformed(call);
    } else {
      const uint8_t* b = call->buffer;
      if (call->dataType != nullptr) *call->dataType = Le16(b + 4);
      if (call->bitLength != nullptr) *call->bitLength = Le16(b + 6);
      if (call->access != nullptr) *call->access = Le16(b + 8);
      const uint32_t n = call->length - 10u;
      const uint32_t copied = n < *call->dataLength ? n : *call->dataLength;
      memcpy(call->data, b + 10, copied);
      *call->dataLength = copied;
    }
  }
  EcatFreeEx(call);
}

// Nothing to copy: the transfer used the caller's data and length, so only the call is left to
// free.
void TransferDone(EcatAoESdoRequest* request, uint32_t) { EcatFreeEx(CallOf(request)); }

// Takes the slave index in a and the AMS address packed in b and c, low byte first. With b =
// 0x04030201 and c = 0x03530605 the net id is 1.2.3.4.5.6 and the port 0x0353. The source address
// stays zero. Whether the slave has an AoE block is not checked here but on each later call.
uint32_t EcatAoEODOpen(EcatMaster* master, uint32_t a, uint32_t b, uint32_t c, void** handle) {
  if (handle == nullptr || master == nullptr || master->slaves == nullptr || master->slaveCount == 0)
    return ECAT_E_INVALIDARG;
  if (a >= master->slaveCount) return ECAT_E_INVALIDSLAVEINDEX;
  const EcatSlave* slave = master->slaves[a];
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  if (slave->mailbox == nullptr) return ECAT_E_MBXNOTSUPPORTED;
  auto* h = static_cast<OdHandle*>(EcatMallocEx(sizeof(OdHandle)));
  if (h == nullptr) return ECAT_E_NOMEMORY;
  memset(h, 0, sizeof *h);
  h->slaveIndex = static_cast<uint16_t>(a);
  for (int i = 0; i < 4; ++i) h->address.targetNetId[i] = static_cast<uint8_t>(b >> (8 * i));
  h->address.targetNetId[4] = static_cast<uint8_t>(c);
  h->address.targetNetId[5] = static_cast<uint8_t>(c >> 8);
  h->address.targetPort = static_cast<uint16_t>(c >> 16);
  *handle = h;
  return ECAT_S_NOERROR;
}

uint32_t EcatAoEODGetListSize(EcatMaster* master, void* handle, uint16_t listType, uint32_t* size, EcatSyncEvent* event,
                              uint32_t* result) {
  EcatMailboxAoE* block = nullptr;
  uint32_t code = BlockOf(master, handle, &block);
  if (code != ECAT_S_NOERROR) return code;
  // The range 1 to 5 keeps the offset computed in ListSizeDone inside the 12-byte answer.
  if (size == nullptr || result == nullptr || listType == 0 || listType > 5) return ECAT_E_INVALIDARG;
  // 12 bytes are the list type and five counts, 2 + 5 * 2.
  OdCall* call = NewCall(handle, 12u, result, event, ListSizeDone);
  if (call == nullptr) return ECAT_E_NOMEMORY;
  call->listType = listType;
  call->size = size;
  call->request.listType = 0;  // the counts of every list
  return Queue(call, EcatMailboxAoESdoGetOdListAdd(block, &call->request));
}

uint32_t EcatAoEODGetList(EcatMaster* master, void* handle, uint16_t listType, uint16_t* list, uint32_t* count,
                          EcatSyncEvent* event, uint32_t* result) {
  EcatMailboxAoE* block = nullptr;
  uint32_t code = BlockOf(master, handle, &block);
  if (code != ECAT_S_NOERROR) return code;
  // The limit bounds the buffer: 0x7FFF indexes need 2 + 2 * 32767 = 65536 bytes.
  if (list == nullptr || count == nullptr || result == nullptr || *count > 0x7FFFu) return ECAT_E_INVALIDARG;
  OdCall* call = NewCall(handle, 2u + 2u * *count, result, event, ListDone);
  if (call == nullptr) return ECAT_E_NOMEMORY;
  call->list = list;
  call->count = count;
  call->request.listType = listType;
  return Queue(call, EcatMailboxAoESdoGetOdListAdd(block, &call->request));
}

uint32_t EcatAoEODGetObjectDescription(EcatMaster* master, void* handle, uint16_t index, uint16_t* dataType,
                                       uint8_t* maxSubIndex, uint8_t* objectCode, char* name, uint32_t* nameLength,
                                       EcatSyncEvent* event, uint32_t* result) {
  EcatMailboxAoE* block = nullptr;
  uint32_t code = BlockOf(master, handle, &block);
  if (code != ECAT_S_NOERROR) return code;
  // The three pointers not tested here are optional. The limit on the name also keeps the sum for
  // the buffer size from wrapping.
  if (name == nullptr || nameLength == nullptr || result == nullptr || *nameLength > 0xFFFFu) return ECAT_E_INVALIDARG;
  OdCall* call = NewCall(handle, 6u + *nameLength, result, event, ObjectDone);
  if (call == nullptr) return ECAT_E_NOMEMORY;
  call->dataType = dataType;
  call->maxSubIndex = maxSubIndex;
  call->objectCode = objectCode;
  call->name = name;
  call->nameLength = nameLength;
  call->request.index = index;
  return Queue(call, EcatMailboxAoESdoGetObjectDescriptionAdd(block, &call->request));
}

uint32_t EcatAoEODGetEntryDescription(EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex,
                                      uint8_t valueInfo, uint16_t* dataType, uint16_t* bitLength, uint16_t* access,
                                      uint8_t* data, uint32_t* dataLength, EcatSyncEvent* event, uint32_t* result) {
  EcatMailboxAoE* block = nullptr;
  uint32_t code = BlockOf(master, handle, &block);
  if (code != ECAT_S_NOERROR) return code;
  if (data == nullptr || dataLength == nullptr || result == nullptr || *dataLength > 0xFFFFu) return ECAT_E_INVALIDARG;
  // Room for the fixed head that EntryDone takes apart, plus as much data as the caller can hold.
  OdCall* call = NewCall(handle, 10u + *dataLength, result, event, EntryDone);
  if (call == nullptr) return ECAT_E_NOMEMORY;
  call->dataType = dataType;
  call->bitLength = bitLength;
  call->access = access;
  call->data = data;
  call->dataLength = dataLength;
  call->request.index = index;
  call->request.subIndex = subIndex;
  call->request.valueInfo = valueInfo;
  return Queue(call, EcatMailboxAoESdoGetEntryDescriptionAdd(block, &call->request));
}

// Download and upload use the caller's data and length directly.
uint32_t OdTransfer(EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex, uint8_t flags, uint8_t* data,
                    uint32_t* length, EcatSyncEvent* event, uint32_t* result, bool download) {
  EcatMailboxAoE* block = nullptr;
  uint32_t code = BlockOf(master, handle, &block);
  if (code != ECAT_S_NOERROR) return code;
  if (data == nullptr || length == nullptr || result == nullptr) return ECAT_E_INVALIDARG;
  // No answer buffer is needed: the data and length that NewCall sets are replaced by the caller's
  // just below. Both must therefore stay valid until the call completes.
  OdCall* call = NewCall(handle, 0u, result, event, TransferDone);
  if (call == nullptr) return ECAT_E_NOMEMORY;
  call->request.data = data;
  call->request.length = length;
  call->request.index = index;
  call->request.subIndex = subIndex;
  // Only bit 0 of the flags is used, as the request for complete access.
  call->request.completeAccess = static_cast<uint8_t>(flags & 1u);
  return Queue(call, download ? EcatMailboxAoESdoDownloadAdd(block, &call->request)
                              : EcatMailboxAoESdoUploadAdd(block, &call->request));
}

uint32_t EcatAoEODDownload(EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex, uint8_t flags,
                           const uint8_t* data, uint32_t* length, EcatSyncEvent* event, uint32_t* result) {
  // Only read: the write's data go out as they are.
  return OdTransfer(master, handle, index, subIndex, flags, const_cast<uint8_t*>(data), length, event, result, true);
}

// *length is the room in data on entry and the number of bytes received once the call has
// completed.
uint32_t EcatAoEODUpload(EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex, uint8_t flags,
                         uint8_t* data, uint32_t* length, EcatSyncEvent* event, uint32_t* result) {
  return OdTransfer(master, handle, index, subIndex, flags, data, length, event, result, false);
}

// Frees the handle at once without waiting for calls in flight, so these must have completed
// before.
uint32_t EcatAoEODClose(EcatMaster*, void* handle) {
  EcatFreeEx(handle);
  return ECAT_S_NOERROR;
}

// Filled by position, so the order must follow the members of EcatUnifiedODDriver.
const EcatUnifiedODDriver kAoEDriver = {EcatAoEODOpen,
                                        EcatAoEODGetListSize,
                                        EcatAoEODGetList,
                                        EcatAoEODGetObjectDescription,
                                        EcatAoEODGetEntryDescription,
                                        EcatAoEODDownload,
                                        EcatAoEODUpload,
                                        EcatAoEODClose};

uint32_t Install(EcatMaster* master) { return EcatUnifiedODAddDriver(master, ECAT_OD_SLOT_AOE, &kAoEDriver); }
void Remove(EcatMaster* master) { EcatUnifiedODAddDriver(master, ECAT_OD_SLOT_AOE, nullptr); }
const EcatAoeOdHooks kAoeOdHooks = {Install, Remove};

}  // namespace

extern "C" {

uint32_t EcatMailboxAoESdoDownloadAdd(EcatMailboxAoE* block, EcatAoESdoRequest* request) {
  // Tested here as well as in SdoAdd, because SdoOffset reads the request before SdoAdd is
  // entered.
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  return SdoAdd(block, request, ECAT_AOE_CMD_WRITE, ECAT_AOE_GROUP_SDO, SdoOffset(request));
}

uint32_t EcatMailboxAoESdoUploadAdd(EcatMailboxAoE* block, EcatAoESdoRequest* request) {
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  return SdoAdd(block, request, ECAT_AOE_CMD_READ, ECAT_AOE_GROUP_SDO, SdoOffset(request));
}

// The list type goes into the upper 16 bits, so list 2 gives 0x00020000; type 0 asks for the
// counts of the lists.
uint32_t EcatMailboxAoESdoGetOdListAdd(EcatMailboxAoE* block, EcatAoESdoRequest* request) {
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  return SdoAdd(block, request, ECAT_AOE_CMD_READ, ECAT_AOE_GROUP_OD_LIST,
                static_cast<uint32_t>(request->listType) << 16);
}

// Only the index is sent, in the upper 16 bits: 0x1018 gives 0x10180000.
uint32_t EcatMailboxAoESdoGetObjectDescriptionAdd(EcatMailboxAoE* block, EcatAoESdoRequest* request) {
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  return SdoAdd(block, request, ECAT_AOE_CMD_READ, ECAT_AOE_GROUP_OBJECT_DESC,
                static_cast<uint32_t>(request->index) << 16);
}

// Index, value info and subindex share the offset: 0x1018, 0x08 and 1 give 0x10180801.
uint32_t EcatMailboxAoESdoGetEntryDescriptionAdd(EcatMailboxAoE* block, EcatAoESdoRequest* request) {
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  return SdoAdd(block, request, ECAT_AOE_CMD_READ, ECAT_AOE_GROUP_ENTRY_DESC,
                static_cast<uint32_t>(request->index) << 16 | static_cast<uint32_t>(request->valueInfo) << 8 |
                    request->subIndex);
}

const EcatUnifiedODDriver* EcatAoEODDriver(void) { return &kAoEDriver; }

const EcatAoeOdHooks* EcatMasterAoeOdHooksOfBuild(void) { return &kAoeOdHooks; }

}  // extern "C"
