// The CoE block: init and client rings, request bodies, response parsing,
// emergencies (see the header).
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"

#include <stdarg.h>
#include <string.h>

#include "modules/ecateh/src/ecateh/ecateh.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

constexpr uint64_t kNsPerMs = 1000000u;
// Body layout behind the mailbox header: CoE header, command, index,
// subindex, 4 bytes of data or size, then the data of a normal initiate.
constexpr uint16_t kInitiateBody = 10u;
// Two bytes of CoE header and the command byte; the data of a segment start right behind them.
constexpr uint16_t kSegmentHead = 3u;
// A segment message of the minimum body size has room for 10 - 3 = 7 data bytes. With fewer, bits
// 1-3 of the command tell how many of the seven are unused.
constexpr uint8_t kSegmentMaxShort = 7u;

// Internal codes of responses that do not fit the head.
constexpr uint32_t kWrongObject = 0x90C0u;     // another index or subindex
constexpr uint32_t kWrongToggle = 0x90C1u;     // a segment with the wrong toggle
constexpr uint32_t kSecondConfirm = 0x90C2u;   // the same write confirmed twice
constexpr uint32_t kWrongSpecifier = 0x90C3u;  // a response of the wrong kind
constexpr uint32_t kNotWaiting = 0x90C4u;      // a response while nothing was sent
constexpr uint32_t kShortBody = 0x90C5u;       // a body too short for its command
constexpr uint32_t kNotSdo = 0x90C6u;          // an abort asked for a message that is no SDO
// Abort code of the bridge's answer: unsupported access.
constexpr uint32_t kBridgeAbortCode = 0x06010000u;
// Emergency body: CoE header, error code, register, 5 data bytes.
constexpr uint16_t kEmergencyBody = 10u;

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters. Bytes
// 0x18 0x10 give 0x1018.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened to 32 bits unsigned before its shift; a plain int would shift the top
  // byte into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool IsDownload(uint8_t type) { return (type == ECAT_COE_TYPE_DOWNLOAD || type == ECAT_COE_TYPE_CA_DOWNLOAD); }
bool IsUpload(uint8_t type) { return (type == ECAT_COE_TYPE_UPLOAD || type == ECAT_COE_TYPE_CA_UPLOAD); }
bool IsComplete(uint8_t type) { return type == ECAT_COE_TYPE_CA_DOWNLOAD || type == ECAT_COE_TYPE_CA_UPLOAD; }
bool IsInfo(uint8_t type) {
  return type == ECAT_COE_TYPE_INFO_LIST || type == ECAT_COE_TYPE_INFO_OBJECT || type == ECAT_COE_TYPE_INFO_ENTRY;
}

// The cast keeps the low 32 bits, so the value wraps after about 49.7 days. Deadlines built from
// it must therefore be compared through Passed, not with a plain less-than.
uint32_t NowMs(const EcatMailboxCoE* block) {
  return static_cast<uint32_t>(EcatMailboxNowNs(block->mailbox) / kNsPerMs);
}
// Wrap-safe on the 32-bit millisecond clock.
bool Passed(uint32_t now, uint32_t deadline) { return static_cast<int32_t>(now - deadline) >= 0; }

// A ring is empty when head equals tail, so one slot has to stay free to tell a full ring from an
// empty one. The add functions refuse an entry when the advanced tail would meet the head.
uint16_t Next(uint16_t i) { return static_cast<uint16_t>((i + 1u) % ECAT_COE_INIT_RING); }
uint16_t NextClient(uint16_t i) { return static_cast<uint16_t>((i + 1u) % ECAT_COE_CLIENT_RING); }
bool InitEmpty(const EcatMailboxCoE* b) { return b->initHead == b->initTail; }
bool ClientEmpty(const EcatMailboxCoE* b) { return b->clientHead == b->clientTail; }

// Depends on the ring that EcatMailboxCoEGetPriority chose last. The ring is tested for entries
// again because a completion or a timeout may have emptied it since then.
EcatMailboxCoEEntry* ActiveHead(EcatMailboxCoE* b) {
  if (b->activeRing == ECAT_COE_RING_INIT && !InitEmpty(b)) return &b->init[b->initHead];
  if (b->activeRing == ECAT_COE_RING_CLIENT && !ClientEmpty(b)) return &b->client[b->clientHead];
  return nullptr;
}

EcatSlave* SlaveOf(const EcatMailboxCoE* b) { return b->mailbox != nullptr ? b->mailbox->slave : nullptr; }
uint16_t FixedAddress(const EcatMailboxCoE* b) {
  const EcatSlave* slave = SlaveOf(b);
  return slave != nullptr ? slave->fixedAddress : 0u;
}

// Without a mailbox, a master or the master's object there is nobody to notify, and the event is
// dropped silently.
void RaiseEvent(const EcatMailboxCoE* b, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  const EcatMaster* master = b->mailbox != nullptr ? b->mailbox->master : nullptr;
  if (master == nullptr || master->object == nullptr) return;
  EcatEventHandlerCallSend(master->object, code, a1, a2, a3);
}

const char* Direction(uint8_t type) { return IsUpload(type) ? "upload" : "download"; }

// Logs and returns the code but leaves the head as it is, so it goes on waiting for a fitting
// response until its deadline removes it.
uint32_t WrongSpecifier(EcatMailboxCoE* b, const EcatMailboxCoEEntry* e, uint8_t scs) {
  EcatCoESetError(b, ECAT_SEVERITY_WARNING, 0, "%s: %s: 0x%x:%d: Wrong command specifier responce(%d) for %s request.",
                  "EcatMailBoxCoEParseTelegram", EcatMailboxCoEGetCommandTypeName(e->type), e->index, e->subIndex,
                  scs, Direction(e->type));
  return kWrongSpecifier;
}

// The response asks for the next message of the same transfer.
void NextSegment(EcatMailboxCoE* b, EcatMailboxCoEEntry* e) {
  // Segment 0 is the initiate message and data segments count from 1. The toggle is (segment - 1)
  // & 1, so the first segment has toggle 0, the second 1, the third 0.
  ++e->segment;
  // Back to the sending state, so that the next EcatMailboxCoEGetNextCommand builds a request
  // instead of asking for another read.
  e->state = ECAT_COE_ENTRY_TO_SEND;
  // The timeout applies to each message and not to the whole transfer; a long segmented transfer
  // stays alive as long as it makes progress.
  e->deadlineMs = NowMs(b) + e->timeoutMs;
}

// The init ring ends as a whole when its head expired.
void RemoveTimeoutInit(EcatMailboxCoE* block, uint8_t force) {
  if (InitEmpty(block)) return;
  const EcatMailboxCoEEntry& e = block->init[block->initHead];
  // The head alone is checked, as the entries behind it cannot run before it. A forced call skips
  // the clock.
  if (force == 0 && !Passed(NowMs(block), e.deadlineMs)) return;
  EcatCoESetError(block, ECAT_SEVERITY_WARNING, 0, "%s: %s: 0x%x:%d: Remove timeout init object. Slave's Fix.Addr: 0x%x.",
                  "EcatMailboxCoERemoveTimeoutObjects", EcatMailboxCoEGetCommandTypeName(e.type), e.index, e.subIndex,
                  FixedAddress(block));
  // Moving the head to the tail drops the remaining commands too. Their data belong to whoever
  // queued them, so nothing is freed here.
  block->initHead = block->initTail;
  EcatSlave* slave = SlaveOf(block);
  if (slave != nullptr) EcatSlaveSetStatusFlags(slave, ECAT_SLAVE_STATUS_INITCMD_FAILED);
  // In the failed state EcatMailboxCoEGetPriority reports idle, so client entries are not sent
  // either until the state changes.
  if (block->mailbox != nullptr) EcatMailboxSetState(block->mailbox, ECAT_MBX_STATE_FAILED);
}

// Confirms the client head with result and advances; the next head's time
// starts now. The data of an upload go to the caller; a buffer allocated
// here is freed unless the caller gets data in it.
void CompleteClientHead(EcatMailboxCoE* b, uint32_t result) {
  // The slot is zeroed and the head advanced before the caller is notified. Whoever calls this,
  // directly or through EcatMailboxCoECompleteRemove, must not read the entry afterwards.
  EcatMailboxCoEEntry& e = b->client[b->clientHead];
  if (IsInfo(e.type)) {
    EcatCoEInfoObject* info = e.info;
    // Has to run before the memset, which would wipe the collected data's pointer and length
    // without the collector knowing.
    EcatCoEMasterODInfoCollectReset(&e.collect);
    memset(&e, 0, sizeof e);
    b->clientHead = NextClient(b->clientHead);
    if (!ClientEmpty(b)) b->client[b->clientHead].deadlineMs = NowMs(b) + b->client[b->clientHead].timeoutMs;
    EcatSyncConfirmMailBoxCoEAddSdoInfoObject(info, result);
    return;
  }
  uint8_t* data = nullptr;
  uint32_t length = 0;
  if (IsUpload(e.type)) {
    // The not-started marker is no byte count; an upload that fails before its first response
    // reports length 0.
    length = e.done == ECAT_COE_UPLOAD_NOT_STARTED ? 0u : e.done;
    data = e.buffer;
    // A buffer of the caller is handed back even on failure, with the bytes received so far: an
    // abort after 118 of 300 bytes reports 118. A buffer allocated by UploadBuffer is freed
    // instead and the caller gets null and 0.
    if (e.allocated != 0 && ECAT_FAILED(result)) {
      EcatFreeEx(e.buffer);
      data = nullptr;
      length = 0;
    }
  } else {
    // Counts the bytes whose messages were seen as sent, so an aborted download shows how far it
    // got.
    length = e.done;
  }
  // Saved first, because the memset clears the pointer that the confirmation below needs.
  EcatCoEObject* record = e.object;
  memset(&e, 0, sizeof e);
  b->clientHead = NextClient(b->clientHead);
  // This deadline was set when the request was queued; without the restart the time spent behind
  // other requests would count against it.
  if (!ClientEmpty(b)) b->client[b->clientHead].deadlineMs = NowMs(b) + b->client[b->clientHead].timeoutMs;
  EcatSyncConfirmMailBoxCoEAddObject(record, result, data, length);
}

// ---- Request bodies ----

uint32_t BuildDownload(const EcatMailboxCoE* b, EcatMailboxCoEEntry* e, uint8_t* body, uint16_t space,
                       uint16_t* length) {
  // Complete access is bit 4 of the initiate command. In a data segment the same bit is the
  // toggle, so this value is used in the initiate forms alone.
  const uint8_t complete = IsComplete(e->type) ? 0x10u : 0u;
  if (e->segment == 0) {
    if (space < kInitiateBody) return ECAT_E_INVALIDARG;
    Put16(body + 3, e->index);
    body[5] = e->subIndex;
    memset(body + 6, 0, 4);
    // A download without data goes as a normal one of size 0: the expedited
    // form has no code for zero bytes.
    if (e->total >= 1 && e->total <= 4 && b->expedited != 0) {
      // Bits 2-3 hold the number of unused data bytes: 4 bytes give 0x23, 2 bytes give 0x23 | 2 <<
      // 2 = 0x2B, 1 byte gives 0x2F. Complete access adds 0x10.
      body[2] = static_cast<uint8_t>(0x23u | (4u - e->total) << 2 | complete);
      if (e->data != nullptr) memcpy(body + 6, e->data, e->total);
      // Remembered apart from done: the bytes count once EcatMailBoxCoEParseTelegram sees the
      // written message. If the message is built again before that, it carries the same bytes.
      e->sending = e->total;
      *length = kInitiateBody;
      return ECAT_S_NOERROR;
    }
    // The normal form announces the full size in the four bytes behind the subindex and carries as
    // much data as fits.
    body[2] = static_cast<uint8_t>(0x21u | complete);
    Put32(body + 6, e->total);
    uint32_t n = e->total;
    // With a space of 128, a download of 300 bytes sends 118 here, then segments of 125 and 57.
    if (n > static_cast<uint32_t>(space - kInitiateBody)) n = space - kInitiateBody;
    if (n > 0 && e->data != nullptr) memcpy(body + kInitiateBody, e->data, n);
    e->sending = n;
    *length = static_cast<uint16_t>(kInitiateBody + n);
    return ECAT_S_NOERROR;
  }
  if (space < kInitiateBody) return ECAT_E_INVALIDARG;
  // Cannot underflow: done grows by sending, and sending is limited to what is left of total.
  const uint32_t remaining = e->total - e->done;
  uint32_t n = remaining;
  if (n > static_cast<uint32_t>(space - kSegmentHead)) n = space - kSegmentHead;
  // Segment 1 gives 0x00 and segment 2 gives 0x10; ParseDownloadResponse expects the same toggle
  // back.
  uint8_t command = static_cast<uint8_t>(((e->segment - 1u) & 1u) << 4);
  // Three remaining bytes leave four unused, which gives 4 << 1 = 0x08; with the last-segment bit
  // the command becomes 0x09.
  if (n < kSegmentMaxShort) command = static_cast<uint8_t>(command | (kSegmentMaxShort - n) << 1);
  // Bit 0 marks the last segment and tells the slave that the data are complete.
  if (n == remaining) command |= 0x01u;
  body[2] = command;
  // Clears the seven data bytes of the smallest message, so that the unused ones go out as zeros
  // and not as old buffer contents.
  memset(body + kSegmentHead, 0, kInitiateBody - kSegmentHead);
  if (n > 0 && e->data != nullptr) memcpy(body + kSegmentHead, e->data + e->done, n);
  e->sending = n;
  // A short segment is padded to the minimum body: 3 data bytes would need 6 bytes, yet 10 are
  // sent.
  const uint32_t used = n + kSegmentHead;
  *length = static_cast<uint16_t>(used < kInitiateBody ? kInitiateBody : used);
  return ECAT_S_NOERROR;
}

uint32_t BuildUpload(EcatMailboxCoEEntry* e, uint8_t* body, uint16_t space, uint16_t* length) {
  if (space < kInitiateBody) return ECAT_E_INVALIDARG;
  // The first two bytes are spared because EcatMailboxCoEGetNextCommand has already put the CoE
  // header there.
  memset(body + 2, 0, kInitiateBody - 2);
  // The marker in done, not the segment number, tells an initiate request from a segment request;
  // the first accepted response replaces it with a byte count.
  if (e->done == ECAT_COE_UPLOAD_NOT_STARTED) {
    body[2] = IsComplete(e->type) ? 0x50u : 0x40u;
    Put16(body + 3, e->index);
    body[5] = e->subIndex;
  } else {
    // Segment requests carry no access bit: bit 4 is their toggle.
    body[2] = static_cast<uint8_t>(0x60u | ((e->segment - 1u) & 1u) << 4);
  }
  // An upload request carries no data, so nothing is added to done when it is sent.
  e->sending = 0;
  *length = kInitiateBody;
  return ECAT_S_NOERROR;
}

// Unlike the SDO builders, these get a body without a CoE header: the caller branches off before
// writing one. The caller also makes sure that the type is an SDO-information type, so the default
// stands for the entry description.
uint32_t BuildInfo(const EcatMailboxCoEEntry* e, uint8_t* body, uint16_t space, uint16_t* length) {
  switch (e->type) {
    case ECAT_COE_TYPE_INFO_LIST: return EcatCoEMasterODListBuild(e->listType, body, space, length);
    case ECAT_COE_TYPE_INFO_OBJECT: return EcatCoEMasterODescriptionBuild(e->index, body, space, length);
    default: return EcatCoEMasterOEntryDescriptionBuild(e->index, e->subIndex, e->valueInfo, body, space, length);
  }
}

// ---- Responses ----

// The request type an SDO-information opcode answers (0 for none).
uint8_t InfoTypeOf(uint8_t opcode) {
  switch (opcode) {
    case ECAT_COE_INFO_LIST_REQUEST:
    case ECAT_COE_INFO_LIST_RESPONSE: return ECAT_COE_TYPE_INFO_LIST;
    case ECAT_COE_INFO_OBJECT_REQUEST:
    case ECAT_COE_INFO_OBJECT_RESPONSE: return ECAT_COE_TYPE_INFO_OBJECT;
    case ECAT_COE_INFO_ENTRY_REQUEST:
    case ECAT_COE_INFO_ENTRY_RESPONSE: return ECAT_COE_TYPE_INFO_ENTRY;
    default: return 0;
  }
}

// The complete answer into the head's target.
uint32_t TakeInfo(const EcatMailboxCoEEntry* e) {
  // The target is an untyped pointer. Its real type follows from the entry's type, because the
  // public add functions queue the two as a fixed pair.
  const uint8_t* data = e->collect.data;
  const uint32_t length = e->collect.length;
  switch (e->type) {
    case ECAT_COE_TYPE_INFO_LIST: return EcatCoEMasterODListParse(static_cast<EcatSlaveOD*>(e->target), data, length);
    case ECAT_COE_TYPE_INFO_OBJECT:
      return EcatCoEMasterODescriptionParse(static_cast<EcatSlaveODObjectDesc*>(e->target), data, length);
    default: return EcatCoEMasterOEntryDescriptionParse(static_cast<EcatSlaveODEntryDesc*>(e->target), data, length);
  }
}

// An SDO-information message (service 8) for an SDO-information head.
uint32_t ParseInfo(EcatMailboxCoE* b, EcatMailboxCoEEntry* e, const uint8_t* body, uint16_t n, bool write) {
  // The head is a plain SDO transfer, so the message is no answer to it; it is ignored and the
  // transfer goes on.
  if (!IsInfo(e->type)) return ECAT_S_NOERROR;
  if (write) {
    // Our own request came back: it counts as sent.
    if (e->state != ECAT_COE_ENTRY_TO_SEND) return kSecondConfirm;
    e->state = ECAT_COE_ENTRY_SENT;
    e->deadlineMs = NowMs(b) + e->timeoutMs;
    return ECAT_S_NOERROR;
  }
  if (e->state != ECAT_COE_ENTRY_SENT) return kNotWaiting;
  if (n < ECAT_COE_INFO_HEADER) return kShortBody;
  // The flag for further fragments shares the byte with the opcode and has to be masked off before
  // comparing.
  const uint8_t opcode = static_cast<uint8_t>(body[2] & ~ECAT_COE_INFO_INCOMPLETE);
  if (opcode == 0 || opcode > ECAT_COE_INFO_ERROR) {
    EcatCoESetError(b, ECAT_SEVERITY_WARNING, 0,
                    "%s: %s: 0x%x:%d: Unknown mailbox CoE SDO info opcode. Received value : %u.",
                    "EcatMailBoxCoEParseTelegram", EcatMailboxCoEGetCommandTypeName(e->type), e->index, e->subIndex,
                    opcode);
    return ECAT_COE_INFO_INTERNAL;
  }
  if (opcode == ECAT_COE_INFO_ERROR) {
    // An error answer that is too short to hold a code is still an error and is reported with code
    // 0.
    const uint32_t code = n >= ECAT_COE_INFO_HEADER + 4u ? Le32(body + ECAT_COE_INFO_HEADER) : 0u;
    const uint16_t index = e->index;
    const uint8_t subIndex = e->subIndex;
    RaiseEvent(b, ECAT_EVENT_COE_SDO_INFO, FixedAddress(b), static_cast<uint32_t>(index) << 16 | subIndex, code);
    EcatCoESetError(b, ECAT_SEVERITY_WARNING, 0,
                    "%s: %s: 0x%x:%d: SDO information error responce. ErrorCode : %u.", "EcatMailBoxCoEParseTelegram",
                    EcatMailboxCoEGetCommandTypeName(e->type), index, subIndex, code);
    // Ends the request with a failure for the caller. The parse itself returns no error, as the
    // message was understood and dealt with.
    EcatMailboxCoECompleteRemove(b, b->activeRing, ECAT_E_COESDOINFO);
    return ECAT_S_NOERROR;
  }
  // An answer to another kind of information request is skipped without touching the head or its
  // deadline.
  if (InfoTypeOf(opcode) != e->type) return ECAT_S_NOERROR;
  uint8_t complete = 0;
  // An answer may be spread over several messages. The collector gathers them in the entry and
  // sets complete when the answer is whole; any other result than success ends the request with
  // that code.
  const uint32_t collected = EcatCoEMasterODInfoCollect(&e->collect, body, n, &complete);
  if (collected != ECAT_S_NOERROR) {
    EcatMailboxCoECompleteRemove(b, b->activeRing, collected);
    return ECAT_S_NOERROR;
  }
  // Each accepted fragment restarts the wait, so a long object list is not cut off while fragments
  // keep arriving.
  e->deadlineMs = NowMs(b) + e->timeoutMs;
  if (complete == 0) return ECAT_S_NOERROR;
  // TakeInfo runs before the call, while the collected data still exist; completing the head then
  // resets the collector. The parser's result becomes the result of the request.
  EcatMailboxCoECompleteRemove(b, b->activeRing, TakeInfo(e));
  return ECAT_S_NOERROR;
}

uint32_t ParseDownloadResponse(EcatMailboxCoE* b, EcatMailboxCoEEntry* e, const uint8_t* body, uint16_t n) {
  const uint8_t command = body[2];
  const uint8_t scs = static_cast<uint8_t>(command >> 5);
  // Segment 0 is the initiate, whose response names the object. Segment responses carry no index,
  // so they are matched by their toggle.
  if (e->segment == 0) {
    if (scs != 3) return WrongSpecifier(b, e, scs);
    if (n < 6) return kShortBody;
    if (Le16(body + 3) != e->index || body[5] != e->subIndex) return kWrongObject;
  } else {
    if (scs != 1) return WrongSpecifier(b, e, scs);
    // For segment 2 the request had toggle 1, so command 0x30 is accepted and 0x20, a repeated
    // answer to segment 1, is refused.
    if (((command >> 4) & 1u) != ((e->segment - 1u) & 1u)) return kWrongToggle;
  }
  // Here done already includes the message being confirmed, since its bytes were added when it was
  // seen as sent. In the 300-byte example 118 and 243 ask for another segment and 300 ends the
  // transfer.
  if (e->done < e->total) {
    NextSegment(b, e);
    return ECAT_S_NOERROR;
  }
  EcatMailboxCoECompleteRemove(b, b->activeRing, ECAT_S_NOERROR);
  return ECAT_S_NOERROR;
}

// Where a client upload's data go, once the slave announced total bytes:
// the caller's buffer, or one of that size allocated here. False when the
// head had to be completed (too big to count, no memory).
bool UploadBuffer(EcatMailboxCoE* b, EcatMailboxCoEEntry* e) {
  // The size comes from the slave, so it is limited before it is used for an allocation.
  if (e->total > ECAT_COE_MAX_TRANSFER) {
    EcatMailboxCoECompleteRemove(b, b->activeRing, ECAT_E_NOMEMORY);
    return false;
  }
  // Init uploads have no record and keep no data; a client that brought its own buffer uses that
  // one.
  if (e->object == nullptr || e->buffer != nullptr) return true;
  // A request for zero bytes may return null, which would look like a lack of memory; an empty
  // upload therefore gets one byte.
  const uint32_t size = e->total > 0 ? e->total : 1u;
  e->buffer = static_cast<uint8_t*>(EcatMallocEx(size));
  if (e->buffer == nullptr) {
    EcatCoESetError(b, ECAT_SEVERITY_ERROR, 0, "%s: %s: 0x%x:%d: Can't allocate input buffer %u.",
                    "EcatCoEMasterUploadParse", EcatMailboxCoEGetCommandTypeName(e->type), e->index, e->subIndex,
                    e->total);
    EcatMailboxCoECompleteRemove(b, b->activeRing, ECAT_E_NOMEMORY);
    return false;
  }
  // The announced size and not the allocated one, so that Keep compares against the real length of
  // the data.
  e->bufferSize = e->total;
  // Makes CompleteClientHead free the buffer on failure. On success the pointer goes into the
  // record and the caller owns it.
  e->allocated = 1;
  return true;
}

// got bytes of data at src, already bounded by the message and the
// announced size, kept at the bytes done (init uploads only count them).
// False when the caller's buffer was too small: what fits is kept and the
// head completed with 1.
bool Keep(EcatMailboxCoE* b, EcatMailboxCoEEntry* e, uint32_t done, const uint8_t* src, uint32_t got) {
  if (e->object == nullptr) {
    e->done = done + got;
    return true;
  }
  // Avoids an underflow when done has reached the end of the buffer.
  const uint32_t room = e->bufferSize > done ? e->bufferSize - done : 0u;
  const uint32_t n = got < room ? got : room;
  if (n > 0) memcpy(e->buffer + done, src, n);
  e->done = done + n;
  // The buffer must also hold the whole announced size. With 200 bytes of buffer, 300 announced
  // and 118 arrived, the piece fits, but the upload ends here with 118 bytes instead of fetching
  // segments that cannot be kept.
  if (n == got && e->bufferSize >= e->total) return true;
  EcatCoESetError(b, ECAT_SEVERITY_WARNING, 0,
                  "COE SDO upload error (SlaveIdx: %d, Index: 0x%04X:%u): Too small input buffer. Allocated: %u, "
                  "Required: %u.",
                  e->object->slaveIndex, e->index, e->subIndex, e->bufferSize, e->total);
  // Not a failure code: the caller keeps its buffer and gets the number of stored bytes as length.
  EcatMailboxCoECompleteRemove(b, b->activeRing, ECAT_S_MORECALLS);
  return false;
}

uint32_t ParseUploadResponse(EcatMailboxCoE* b, EcatMailboxCoEEntry* e, const uint8_t* body, uint16_t n) {
  const uint8_t command = body[2];
  const uint8_t scs = static_cast<uint8_t>(command >> 5);
  if (e->done == ECAT_COE_UPLOAD_NOT_STARTED) {
    if (scs != 2) return WrongSpecifier(b, e, scs);
    if (n < kInitiateBody) return kShortBody;
    if (Le16(body + 3) != e->index || body[5] != e->subIndex) return kWrongObject;
    // Bit 1 marks the expedited form. Bits 2-3 then count the unused bytes: 0x4B has two unused,
    // so total becomes 2.
    if ((command & 0x02u) != 0) {
      // Expedited: the data sit in bytes 12-15.
      e->total = 4u - ((command >> 2) & 3u);
      // False from either call means that the head is already completed and its slot cleared, so
      // the entry must not be used any more.
      if (!UploadBuffer(b, e) || !Keep(b, e, 0, body + 6, e->total)) return ECAT_S_NOERROR;
      EcatMailboxCoECompleteRemove(b, b->activeRing, ECAT_S_NOERROR);
      return ECAT_S_NOERROR;
    }
    // Must be stored before UploadBuffer and Keep, which both work with the announced size.
    e->total = Le32(body + 6);
    if (!UploadBuffer(b, e)) return ECAT_S_NOERROR;
    // Never more than the message holds, nor than announced.
    uint32_t arrived = static_cast<uint32_t>(n - kInitiateBody);
    if (arrived > e->total) arrived = e->total;
    // Keep also sets done, which replaces the not-started marker; from here on BuildUpload sends
    // segment requests.
    if (!Keep(b, e, 0, body + kInitiateBody, arrived)) return ECAT_S_NOERROR;
  } else {
    if (scs != 0) return WrongSpecifier(b, e, scs);
    if (((command >> 4) & 1u) != ((e->segment - 1u) & 1u)) return kWrongToggle;
    // Nonzero means a short segment: 4 unused leave 3 data bytes. Zero means that everything
    // behind the command byte is data.
    const uint8_t unused = static_cast<uint8_t>((command >> 1) & 7u);
    uint32_t got = unused != 0 ? kSegmentMaxShort - unused : static_cast<uint32_t>(n - kSegmentHead);
    // The caller has checked that the body has at least 3 bytes, so the subtraction cannot go
    // below zero. This limit keeps a short message from being read past its end.
    if (got > static_cast<uint32_t>(n - kSegmentHead)) got = n - kSegmentHead;
    // Bytes beyond the announced size are cut off, so done cannot pass total and the allocated
    // buffer is not overrun.
    if (got > e->total - e->done) got = e->total - e->done;
    if (!Keep(b, e, e->done, body + kSegmentHead, got)) return ECAT_S_NOERROR;
    // The slave's last-segment bit ends the upload even when fewer bytes came than announced; the
    // caller then sees the real count as length.
    if ((command & 0x01u) != 0) {
      EcatMailboxCoECompleteRemove(b, b->activeRing, ECAT_S_NOERROR);
      return ECAT_S_NOERROR;
    }
  }
  if (e->done < e->total) {
    NextSegment(b, e);
    return ECAT_S_NOERROR;
  }
  EcatMailboxCoECompleteRemove(b, b->activeRing, ECAT_S_NOERROR);
  return ECAT_S_NOERROR;
}

uint32_t ParseAbort(EcatMailboxCoE* b, EcatMailboxCoEEntry* e, const uint8_t* body, uint16_t n) {
  if (n < kInitiateBody) return kShortBody;
  // An abort for another object is not ours.
  if (Le16(body + 3) != e->index || body[5] != e->subIndex) return ECAT_S_NOERROR;
  // Code, index and subindex are copied out first, because completing a client head zeroes the
  // entry and the log lines below still need them.
  const uint32_t code = Le32(body + 6);
  const uint16_t index = e->index;
  const uint8_t subIndex = e->subIndex;
  // Object lists and object descriptions concern no single subindex, so the event reports 0 for
  // them.
  const bool info = e->type == ECAT_COE_TYPE_INFO_LIST || e->type == ECAT_COE_TYPE_INFO_OBJECT;
  // Packed as index, type, subindex from the top: index 0x1018 with subindex 1 gives 0x1018 in the
  // upper half, the type in bits 8-15 and 0x01 in the lowest byte.
  const uint32_t object = static_cast<uint32_t>(info ? 0u : subIndex) | static_cast<uint32_t>(e->type) << 8 |
                          static_cast<uint32_t>(index) << 16;
  RaiseEvent(b, ECAT_EVENT_COE_ABORT, FixedAddress(b), object, code);
  // For a client the result goes to its record. For an init command ECAT_E_COEABORTED is the one
  // result that may stop the whole init ring.
  EcatMailboxCoECompleteRemove(b, b->activeRing, ECAT_E_COEABORTED);
  const char* text = EcatCoEAbortText(code);
  if (text != nullptr) {
    EcatCoESetError(b, ECAT_SEVERITY_WARNING, 0, "Transition aborted: 0x%x:%d: %s", index, subIndex, text);
  } else {
    EcatCoESetError(b, ECAT_SEVERITY_WARNING, 0, "Transition aborted: 0x%x:%d: UnSpesiffed error code 0x%X.", index,
                    subIndex, code);
  }
  return ECAT_S_NOERROR;
}

struct AbortText {
  uint32_t code;
  const char* text;
};
// Searched from the front by EcatCoEAbortText. For a code that is not listed here, ParseAbort logs
// the number instead of a text.
const AbortText kAbortTexts[] = {
    {0x05030000u, "Toggle bit not changed."},
    {0x05040000u, "SDO protocol timeout."},
    {0x05040001u, "Client/Server command specifier not valid or unknown."},
    {0x05040005u, "Out of memory."},
    {0x06010000u, "Unsupported access to an object."},
    {0x06010001u, "Attempt to read to write only object."},
    {0x06010002u, "Attempt to write to read only object."},
    {0x06010003u, "Subindex can not be written, SI0 must be 0 for write access."},
    {0x06010004u, "SDO Complete Access not supported fro objects of variable length such as ENUM object types."},
    {0x06010005u, "Object length exceeds mailbox size."},
    {0x06010006u, "Object mapped to RxPDO, SDO download blocked."},
    {0x06020000u, "The object does not exist in the object directory."},
    {0x06040041u, "The object can not be mapped into the PDO."},
    {0x06040042u, "The number and length of the objects to be mapped would exceed the PDO length."},
    {0x06040043u, "General parameter incompatibility reason."},
    {0x06040047u, "General internal incompatibility in the device."},
    {0x06060000u, "Access failed due to a hardware error."},
    {0x06070010u, "Data type does not math, length of service parameter does not math."},
    {0x06070012u, "Data type does not math, length of service parameter too high."},
    {0x06070013u, "Data type does not math, length of service parameter too low."},
    {0x06090011u, "SubIndex does not exist."},
    {0x06090030u, "Value range of parameter exceeded (only for write access)."},
    {0x06090031u, "Value of parameter written to high."},
    {0x06090032u, "Value of parameter written to low."},
    {0x06090033u, "Configured module list does not match detected module list. It shall be used if Object 0xF03x is "
                   "written but does not fit to object 0xF05x."},
    {0x06090036u, "Maximum value is less then minimum."},
    {0x08000000u, "General error."},
    {0x08000020u, "Data can not be read or stored from/to the application."},
    {0x08000021u, "Data can not be read or stored from/to the application because of local control."},
    {0x08000022u, "Data can not be read or stored from/to the application because of the present device state."},
    {0x08000023u, "Object dictionary dunamic generation fails or no object dictionary is present."},
};

// ---- Block table of the engine ----

uint32_t OpsCreate(EcatMailBox* mailbox, const EcatIniParams* params, void** block) {
  EcatMailboxCoE* created = EcatMailboxCoECreate();
  if (created == nullptr) return ECAT_E_NOMEMORY;
  // Without parameters the values of EcatMailboxCoECreate stay: expedited downloads on, aborts not
  // skipped.
  if (params != nullptr) {
    created->expedited = params->sdoExpeditedEnable;
    created->skipAbort = params->sdoSkipAbort;
  }
  EcatMailboxCoESetOwner(created, mailbox);
  *block = created;
  return ECAT_S_NOERROR;
}
void OpsDestroy(void* block) { EcatMailboxCoEDestroy(static_cast<EcatMailboxCoE*>(block)); }
uint32_t OpsInit(void* block) {
  auto* b = static_cast<EcatMailboxCoE*>(block);
  // Takes the trace from the mailbox again, so that one set after the block was created is used.
  b->trace = b->mailbox != nullptr ? b->mailbox->trace : nullptr;
  return ECAT_S_NOERROR;
}
uint8_t OpsPriority(void* block) { return EcatMailboxCoEGetPriority(static_cast<EcatMailboxCoE*>(block)); }
uint32_t OpsNext(void* block, uint8_t* body, uint16_t space, uint16_t* length, uint8_t* flags) {
  return EcatMailboxCoEGetNextCommand(static_cast<EcatMailboxCoE*>(block), body, space, length, flags);
}
uint32_t OpsParse(void* block, const uint8_t* message, uint16_t length, uint8_t flags) {
  return EcatMailBoxCoEParseTelegram(static_cast<EcatMailboxCoE*>(block), message, length, flags);
}
// The time handed in is not used; deadlines are checked against the block's own millisecond clock,
// the one they were made with.
void OpsTimeouts(void* block, uint64_t, uint8_t force) {
  EcatMailboxCoEProcessTimeoutObjects(static_cast<EcatMailboxCoE*>(block), force);
}
uint8_t OpsHasInit(void* block) { return EcatMailBoxCoEIsInitObject(static_cast<EcatMailboxCoE*>(block)); }
// The record arrives untyped from the engine. Its ccs serves as the entry type, so a value that is
// neither a download nor an upload is refused by EcatMailBoxCoEAddInitObject.
uint32_t OpsAddInit(void* block, const void* record, uint16_t row) {
  const auto* c = static_cast<const EcatMailboxCoEInitCmd*>(record);
  return EcatMailBoxCoEAddInitObject(static_cast<EcatMailboxCoE*>(block), c->index, static_cast<uint8_t>(c->subIndex),
                                     c->ccs, c->timeoutMs, c->dataLength, c->data, row);
}

// The engine reaches this block through the table, each function casting the void pointer back to
// EcatMailboxCoE. The null stopTransfer means that the block offers no such call.
const EcatMailboxBlockOps kCoEOps = {.create = OpsCreate,
                                     .destroy = OpsDestroy,
                                     .init = OpsInit,
                                     .priority = OpsPriority,
                                     .nextCommand = OpsNext,
                                     .parse = OpsParse,
                                     .processTimeouts = OpsTimeouts,
                                     .hasInitObjects = OpsHasInit,
                                     .addInitCmd = OpsAddInit,
                                     .stopTransfer = nullptr};

}  // namespace

extern "C" {

const EcatMailboxBlockOps* EcatMailboxCoEBlockOfBuild(void) { return &kCoEOps; }

EcatMailboxCoE* EcatMailboxCoECreate(void) {
  auto* block = static_cast<EcatMailboxCoE*>(EcatMallocEx(sizeof(EcatMailboxCoE)));
  if (block == nullptr) return nullptr;
  memset(block, 0, sizeof *block);
  // Default for a block that is created without parameters; small downloads then travel inside the
  // initiate message.
  block->expedited = 1;
  return block;
}

void EcatMailboxCoESetOwner(EcatMailboxCoE* block, EcatMailBox* mailbox) {
  if (block == nullptr) return;
  block->mailbox = mailbox;
  block->trace = mailbox != nullptr ? mailbox->trace : nullptr;
}

// Waiting clients are confirmed with ECAT_E_ABORTED first, so that their events are set and their
// allocated buffers freed. This reads the mailbox's clock when more than one entry waits, so the
// owner must still exist.
void EcatMailboxCoEDestroy(EcatMailboxCoE* block) {
  if (block == nullptr) return;
  while (!ClientEmpty(block)) EcatMailboxCoECompleteRemove(block, ECAT_COE_RING_CLIENT, ECAT_E_ABORTED);
  EcatFreeEx(block);
}

// Queues a pointer to the caller's record without copying it: the record and its data must live
// until it is confirmed. When an error is returned nothing was queued, and no confirmation
// follows.
uint32_t EcatMailBoxCoEAddObject(EcatMailboxCoE* block, EcatCoEObject* record) {
  if (block == nullptr || record == nullptr) return ECAT_E_INVALIDPOINTER;
  if (block->mailbox != nullptr && block->mailbox->bootstrap != 0) return ECAT_E_INVALIDSLAVESTATE;
  const uint8_t type = record->type;
  if (!IsDownload(type) && !IsUpload(type)) return ECAT_E_INVALIDARG;
  uint32_t* length = record->length;
  // Needed for both directions: a download reads its size from it, and the confirmation writes the
  // transferred length to it.
  if (length == nullptr || (IsDownload(type) && record->data == nullptr)) return ECAT_E_INVALIDPOINTER;
  // Complete access starts at subindex 0 or 1; other starting points are refused.
  if (IsComplete(type) && record->subIndex > 1) return ECAT_E_INVALIDARG;
  if (IsDownload(type) && *length > ECAT_COE_MAX_TRANSFER) return ECAT_E_INVALIDARG;
  if (NextClient(block->clientTail) == block->clientHead) return ECAT_E_ARRAYBOUNDS;
  EcatMailboxCoEEntry& e = block->client[block->clientTail];
  memset(&e, 0, sizeof e);
  const uint32_t timeout = record->timeoutMs;
  e.timeoutMs = timeout != 0 ? timeout : ECAT_COE_DEFAULT_TIMEOUT_MS;
  e.type = type;
  e.index = record->index;
  e.subIndex = record->subIndex;
  e.object = record;
  if (IsDownload(type)) {
    e.data = record->data;
    e.total = *length;
    e.done = 0;
  } else {
    e.buffer = record->data;
    // Without a buffer of the caller the size is 0 and UploadBuffer allocates one when the slave
    // has announced the length.
    e.bufferSize = record->data != nullptr ? record->bufferSize : 0u;
    e.done = ECAT_COE_UPLOAD_NOT_STARTED;
  }
  e.priority = ECAT_COE_CLIENT_PRIORITY;
  e.deadlineMs = NowMs(block) + e.timeoutMs;
  e.state = ECAT_COE_ENTRY_TO_SEND;
  record->state = 0;
  // The entry becomes part of the ring with this step, after all its fields are set.
  block->clientTail = NextClient(block->clientTail);
  return ECAT_S_QUEUED;
}

// For use in operation: it accepts requests in the ready state alone, while
// EcatMailBoxCoEAddObject also queues them while init commands still run.
uint32_t EcatSyncMailBoxCoEAddObject(EcatMailboxCoE* block, EcatCoEObject* record) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  if (EcatMailboxGetState(block->mailbox) != ECAT_MBX_STATE_READY) return ECAT_E_TRANSITIONFORBIDDEN;
  return EcatMailBoxCoEAddObject(block, record);
}

// Result, length and data are written before the event is set, so a caller woken by it finds them
// complete. A download keeps its data pointer; an upload gets the buffer, or null if an allocated
// one was freed.
void EcatSyncConfirmMailBoxCoEAddObject(EcatCoEObject* record, uint32_t result, uint8_t* data, uint32_t length) {
  if (record == nullptr) return;
  record->result = result;
  record->state = ECAT_COE_OBJECT_DONE;
  if (record->length != nullptr) *record->length = length;
  // Complete-access uploads hand their data back as plain ones do, or an
  // allocated buffer would be lost.
  if (IsUpload(record->type)) record->data = data;
  if (record->event != nullptr) EcatSyncSetEvent(record->event);
}

namespace {

// One SDO-information entry for the record, filling target.
uint32_t AddInfo(EcatMailboxCoE* block, EcatCoEInfoObject* record, uint8_t type, void* target) {
  if (block->mailbox != nullptr && block->mailbox->bootstrap != 0) return ECAT_E_INVALIDSLAVESTATE;
  if (NextClient(block->clientTail) == block->clientHead) return ECAT_E_NOMEMORY;
  EcatMailboxCoEEntry& e = block->client[block->clientTail];
  memset(&e, 0, sizeof e);
  const uint32_t timeout = record->timeoutMs;
  e.timeoutMs = timeout != 0 ? timeout : ECAT_COE_DEFAULT_TIMEOUT_MS;
  e.type = type;
  e.index = record->index;
  e.subIndex = record->subIndex;
  e.valueInfo = static_cast<uint8_t>(record->valueInfo);
  // An information entry carries its record here and leaves object null; CompleteClientHead picks
  // the confirmation by the entry type.
  e.info = record;
  e.target = target;
  // Copied at queueing time, because BuildInfo takes the list type from the entry and not from the
  // target.
  if (type == ECAT_COE_TYPE_INFO_LIST) e.listType = static_cast<EcatSlaveOD*>(target)->listType;
  e.priority = ECAT_COE_CLIENT_PRIORITY;
  e.deadlineMs = NowMs(block) + e.timeoutMs;
  e.state = ECAT_COE_ENTRY_TO_SEND;
  record->state = 0;
  block->clientTail = NextClient(block->clientTail);
  return ECAT_S_QUEUED;
}

// The record the request's description pointer points at (null when none).
void* DescriptionOf(const EcatCoEInfoObject* record) {
  // The description field holds the address of a pointer, so two steps are needed; null at either
  // step gives null and the add functions refuse the request.
  void* description = record->description;
  return description != nullptr ? *static_cast<void**>(description) : nullptr;
}

}  // namespace

uint32_t EcatMailBoxCoEAddSdoODLoadObject(EcatMailboxCoE* block, EcatCoEInfoObject* record) {
  if (block == nullptr || record == nullptr || record->od == nullptr) return ECAT_E_INVALIDPOINTER;
  if (record->type != ECAT_COE_TYPE_INFO_LIST) return ECAT_E_INVALIDARG;
  return AddInfo(block, record, ECAT_COE_TYPE_INFO_LIST, record->od);
}

uint32_t EcatMailBoxCoEAddSdoODescriptionObject(EcatMailboxCoE* block, EcatCoEInfoObject* record) {
  if (block == nullptr || record == nullptr || DescriptionOf(record) == nullptr) return ECAT_E_INVALIDPOINTER;
  if (record->type != ECAT_COE_TYPE_INFO_OBJECT) return ECAT_E_INVALIDARG;
  return AddInfo(block, record, ECAT_COE_TYPE_INFO_OBJECT, DescriptionOf(record));
}

uint32_t EcatMailBoxCoEAddSdoOEntryDescriptionObject(EcatMailboxCoE* block, EcatCoEInfoObject* record) {
  if (block == nullptr || record == nullptr || DescriptionOf(record) == nullptr) return ECAT_E_INVALIDPOINTER;
  if (record->type != ECAT_COE_TYPE_INFO_ENTRY) return ECAT_E_INVALIDARG;
  return AddInfo(block, record, ECAT_COE_TYPE_INFO_ENTRY, DescriptionOf(record));
}

uint32_t EcatSyncMailBoxCoEAddSdoODLoadObject(EcatMailboxCoE* block, EcatCoEInfoObject* record) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  if (EcatMailboxGetState(block->mailbox) != ECAT_MBX_STATE_READY) return ECAT_E_TRANSITIONFORBIDDEN;
  return EcatMailBoxCoEAddSdoODLoadObject(block, record);
}

uint32_t EcatSyncMailBoxCoEAddSdoODescriptionObject(EcatMailboxCoE* block, EcatCoEInfoObject* record) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  if (EcatMailboxGetState(block->mailbox) != ECAT_MBX_STATE_READY) return ECAT_E_TRANSITIONFORBIDDEN;
  return EcatMailBoxCoEAddSdoODescriptionObject(block, record);
}

uint32_t EcatSyncMailBoxCoEAddSdoOEntryDescriptionObject(EcatMailboxCoE* block, EcatCoEInfoObject* record) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  if (EcatMailboxGetState(block->mailbox) != ECAT_MBX_STATE_READY) return ECAT_E_TRANSITIONFORBIDDEN;
  return EcatMailBoxCoEAddSdoOEntryDescriptionObject(block, record);
}

void EcatSyncConfirmMailBoxCoEAddSdoInfoObject(EcatCoEInfoObject* record, uint32_t result) {
  if (record == nullptr) return;
  record->result = result;
  record->state = ECAT_COE_OBJECT_DONE;
  if (record->event != nullptr) EcatSyncSetEvent(record->event);
}

// The data are not copied and must stay valid until the command is done. There is no record to
// confirm: results show in the mailbox state, the init command state and the slave's status flags.
uint32_t EcatMailBoxCoEAddInitObject(EcatMailboxCoE* block, uint16_t index, uint8_t subIndex, uint8_t type,
                                     uint32_t timeoutMs, uint32_t length, const uint8_t* data, uint16_t row) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!IsDownload(type) && !IsUpload(type)) return ECAT_E_INVALIDARG;
  // A download of zero bytes may come without data; BuildDownload sends it in the normal form with
  // size 0.
  if (IsDownload(type) && length > 0 && data == nullptr) return ECAT_E_INVALIDPOINTER;
  if (Next(block->initTail) == block->initHead) return ECAT_E_NOMEMORY;
  EcatMailboxCoEEntry& e = block->init[block->initTail];
  memset(&e, 0, sizeof e);
  e.timeoutMs = timeoutMs != 0 ? timeoutMs : ECAT_COE_DEFAULT_TIMEOUT_MS;
  e.type = type;
  e.index = index;
  e.subIndex = subIndex;
  e.data = IsDownload(type) ? data : nullptr;
  e.total = IsDownload(type) ? length : 0u;
  e.done = IsUpload(type) ? ECAT_COE_UPLOAD_NOT_STARTED : 0u;
  e.priority = 0;
  e.deadlineMs = NowMs(block) + e.timeoutMs;
  e.state = ECAT_COE_ENTRY_TO_SEND;
  // Kept to report which init command failed or finished the run.
  e.row = row;
  block->initTail = Next(block->initTail);
  return ECAT_S_NOERROR;
}

uint8_t EcatMailBoxCoEIsInitObject(const EcatMailboxCoE* block) {
  return block != nullptr && !InitEmpty(block) ? 1u : 0u;
}

// Besides returning the priority it selects the ring that EcatMailboxCoEGetNextCommand and
// EcatMailBoxCoEParseTelegram work on, so it has to run before them. Outside the ready and init
// states no ring is selected.
uint8_t EcatMailboxCoEGetPriority(EcatMailboxCoE* block) {
  if (block == nullptr) return ECAT_MBX_PRIORITY_IDLE;
  block->activeRing = ECAT_COE_RING_NONE;
  const uint8_t state = block->mailbox != nullptr ? block->mailbox->state : 0u;
  if (state != ECAT_MBX_STATE_READY && state != ECAT_MBX_STATE_INITCMDS) return ECAT_MBX_PRIORITY_IDLE;
  uint8_t priority = ECAT_MBX_PRIORITY_IDLE;
  if (!InitEmpty(block)) {
    block->activeRing = ECAT_COE_RING_INIT;
    priority = block->init[block->initHead].priority;
  }
  // Client requests wait while init commands run.
  if (state != ECAT_MBX_STATE_READY || ClientEmpty(block)) return priority;
  const uint8_t client = block->client[block->clientHead].priority;
  // The lower number wins and a tie goes to the client ring.
  if (block->activeRing == ECAT_COE_RING_NONE || client <= priority) {
    block->activeRing = ECAT_COE_RING_CLIENT;
    priority = client;
  }
  return priority;
}

// Builds the message but leaves the entry's state alone; the entry counts as sent once
// EcatMailBoxCoEParseTelegram gets the message back with the write flag. Until then each call
// builds the same message again.
uint32_t EcatMailboxCoEGetNextCommand(EcatMailboxCoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags) {
  if (block == nullptr || body == nullptr || length == nullptr || flags == nullptr) return ECAT_E_INVALIDPOINTER;
  *length = 0;
  *flags = 0;
  EcatMailboxCoEEntry* e = ActiveHead(block);
  if (e == nullptr) return ECAT_S_NOMOREITEMS;
  // The request is out and its answer pending, so the engine is asked to read; no body is built.
  if (e->state == ECAT_COE_ENTRY_SENT) {
    *flags = ECAT_MBX_NEXT_READ;
    return ECAT_S_NOERROR;
  }
  if (e->state != ECAT_COE_ENTRY_TO_SEND) return ECAT_S_NOMOREITEMS;
  if (space < kInitiateBody) return ECAT_E_INVALIDARG;
  if (IsInfo(e->type)) {
    const uint32_t built = BuildInfo(e, body, space, length);
    if (ECAT_FAILED(built)) return built;
    *flags = ECAT_MBX_NEXT_WRITE;
    return ECAT_S_NOERROR;
  }
  // CoE header with number 0; the service sits in the upper four bits of the second byte.
  body[0] = 0;
  body[1] = static_cast<uint8_t>(ECAT_COE_SERVICE_SDO_REQUEST << 4);
  const uint32_t built =
      IsDownload(e->type) ? BuildDownload(block, e, body, space, length) : BuildUpload(e, body, space, length);
  if (ECAT_FAILED(built)) return built;
  *flags = ECAT_MBX_NEXT_WRITE;
  return ECAT_S_NOERROR;
}

uint32_t EcatMailBoxCoEParseTelegram(EcatMailboxCoE* block, const uint8_t* message, uint16_t length, uint8_t flags) {
  if (block == nullptr || message == nullptr) return ECAT_E_INVALIDPOINTER;
  // The mailbox header and the two bytes of CoE header must be there before the service can be
  // read.
  if (length < ECAT_MBX_HEADER_SIZE + 2u) return ECAT_E_INVALIDFRAMESIZE;
  const uint8_t* body = message + ECAT_MBX_HEADER_SIZE;
  const uint16_t n = static_cast<uint16_t>(length - ECAT_MBX_HEADER_SIZE);
  const uint8_t service = static_cast<uint8_t>(body[1] >> 4);
  // Emergencies are taken without an active head; our own message seen
  // again is no emergency.
  if (service == ECAT_COE_SERVICE_EMERGENCY) {
    if ((flags & ECAT_MBX_PARSE_WRITE) != 0) return ECAT_S_NOERROR;
    EcatCoEMasterEmergencyMessageParse(block, message, length);
    return ECAT_S_NOERROR;
  }
  // Messages carry no link to an entry, so they are matched against the head of the selected ring.
  EcatMailboxCoEEntry* e = ActiveHead(block);
  if (e == nullptr) return ECAT_S_NOMOREITEMS;
  const bool write = (flags & ECAT_MBX_PARSE_WRITE) != 0;
  switch (service) {
    case ECAT_COE_SERVICE_SDO_REQUEST:
      if (write) {
        // Our own request came back: it counts as sent.
        if (e->state != ECAT_COE_ENTRY_TO_SEND) return kSecondConfirm;
        e->state = ECAT_COE_ENTRY_SENT;
        e->deadlineMs = NowMs(block) + e->timeoutMs;
        // The bytes of a download count from here on. An initiate of 118 bytes moves done from 0
        // to 118, and ParseDownloadResponse compares this with total.
        if (IsDownload(e->type)) e->done += e->sending;
        e->sending = 0;
        return ECAT_S_NOERROR;
      }
      if (e->state != ECAT_COE_ENTRY_SENT) return kNotWaiting;
      // An abort from the slave comes with the request service and specifier 4, which means a
      // command from 0x80 to 0x9F. Other commands under this service do not fit a waiting head.
      if (n < 3 || body[2] < 0x80u || body[2] > 0x9Fu) return WrongSpecifier(block, e, n < 3 ? 0u : body[2] >> 5);
      return ParseAbort(block, e, body, n);
    case ECAT_COE_SERVICE_SDO_RESPONSE:
      // After a completion the next head is still to be sent, so a late answer to its predecessor
      // is refused here and not taken for its own.
      if (write || e->state != ECAT_COE_ENTRY_SENT) return kNotWaiting;
      // Guarantees the command byte that both response parsers read without a further check.
      if (n < 3) return kShortBody;
      return IsDownload(e->type) ? ParseDownloadResponse(block, e, body, n) : ParseUploadResponse(block, e, body, n);
    case ECAT_COE_SERVICE_SDO_INFO:
      return ParseInfo(block, e, body, n, write);
    default:
      EcatCoESetError(block, ECAT_SEVERITY_WARNING, 0, "%s: %s: 0x%x:%d: Unknown mailbox CoE service. Received value : %u.",
                      "EcatMailBoxCoEParseTelegram", EcatMailboxCoEGetCommandTypeName(e->type), e->index, e->subIndex,
                      service);
      return ECAT_S_NOERROR;
  }
}

// The one way by which parsed messages end an entry. A client gets its record confirmed; an init
// command moves the ring on and may change the mailbox state.
void EcatMailboxCoECompleteRemove(EcatMailboxCoE* block, uint32_t ring, uint32_t result) {
  if (block == nullptr) return;
  if (ring == ECAT_COE_RING_CLIENT) {
    if (ClientEmpty(block)) return;
    CompleteClientHead(block, result);
    return;
  }
  if (ring != ECAT_COE_RING_INIT || InitEmpty(block)) return;
  EcatMailBox* mailbox = block->mailbox;
  // Read before the head moves, since afterwards it would belong to another command.
  const uint16_t row = block->init[block->initHead].row;
  if (!ECAT_FAILED(result)) {
    block->initHead = Next(block->initHead);
    // The last command succeeded: the mailbox becomes ready, and from then on client requests are
    // served.
    if (InitEmpty(block)) {
      EcatMailboxSetInitCmdState(mailbox, ECAT_MBX_TYPE_COE, row, 0);
      EcatMailboxSetState(mailbox, ECAT_MBX_STATE_READY);
    }
    return;
  }
  EcatSlave* slave = SlaveOf(block);
  if (slave != nullptr) EcatSlaveSetStatusFlags(slave, ECAT_SLAVE_STATUS_INITCMD_FAILED);
  // An abort stops the init run unless skipAbort is set. With three commands and the second
  // aborted, the third is dropped and the mailbox fails; with skipAbort the third still runs.
  if (result == ECAT_E_COEABORTED && block->skipAbort == 0) {
    block->initHead = block->initTail;
    EcatMailboxSetInitCmdState(mailbox, ECAT_MBX_TYPE_COE, row, ECAT_MBX_INITCMD_ABORTED);
    EcatMailboxSetState(mailbox, ECAT_MBX_STATE_FAILED);
    return;
  }
  // Other failures, and aborts that are skipped, are recorded and the run continues. The mailbox
  // can thus become ready while the slave's status flag shows that a command failed.
  EcatMailboxSetInitCmdState(mailbox, ECAT_MBX_TYPE_COE, row, ECAT_MBX_INITCMD_FAILED);
  block->initHead = Next(block->initHead);
  if (InitEmpty(block)) EcatMailboxSetState(mailbox, ECAT_MBX_STATE_READY);
}

void EcatMailboxCoEProcessTimeoutObjects(EcatMailboxCoE* block, uint8_t force) {
  EcatMailboxCoERemoveTimeoutObjects(block, force);
}

uint32_t EcatMailboxAddCoEObject(EcatMailboxCoE* block, EcatCoEObject* record) {
  return EcatSyncMailBoxCoEAddObject(block, record);
}

void EcatMailboxCoERemoveTimeoutObjects(EcatMailboxCoE* block, uint8_t force) {
  if (block == nullptr) return;
  RemoveTimeoutInit(block, force);
  // One expired client entry per pass; a forced pass (stop, clear, the slave
  // leaving) drains the ring so that no caller waits for ever. Bounded by
  // the ring's size.
  for (uint32_t i = 0; i < ECAT_COE_CLIENT_RING && !ClientEmpty(block); ++i) {
    // A reference into the ring: the log lines must come before CompleteClientHead, which clears
    // the entry.
    const EcatMailboxCoEEntry& e = block->client[block->clientHead];
    if (force == 0 && !Passed(NowMs(block), e.deadlineMs)) return;
    if (e.type == ECAT_COE_TYPE_INFO_LIST) {
      EcatCoESetError(block, ECAT_SEVERITY_WARNING, 0,
                      "%s: %s: 0x%x:%d: Remove timeout object: Slave %d(fix address) objects list",
                      "EcatMailboxCoERemoveTimeoutObjects", EcatMailboxCoEGetCommandTypeName(e.type), e.index,
                      e.subIndex, FixedAddress(block));
    } else if (IsInfo(e.type)) {
      EcatCoESetError(block, ECAT_SEVERITY_WARNING, 0, "%s: %s: 0x%x:%d: Remove timeout object.",
                      "EcatMailboxCoERemoveTimeoutObjects", EcatMailboxCoEGetCommandTypeName(e.type), e.index,
                      e.subIndex);
    } else {
      EcatCoESetError(block, ECAT_SEVERITY_WARNING, 0, "%s: %s: 0x%x:%d: Remove timeout object",
                      "EcatMailboxCoERemoveTimeoutObjects", EcatMailboxCoEGetCommandTypeName(e.type), e.index,
                      e.subIndex);
    }
    // A forced removal also reports a timeout, even when the deadline has not passed yet.
    CompleteClientHead(block, ECAT_E_CALLTIMEOUT);
    // The next head has just been given a fresh deadline, so there is nothing more to check in
    // this pass.
    if (force == 0) return;
  }
}

const char* EcatMailboxCoEGetCommandTypeName(uint8_t type) {
  switch (type) {
    case ECAT_COE_TYPE_DOWNLOAD: return "SdoDownload";
    case ECAT_COE_TYPE_UPLOAD: return "SdoUpload";
    case ECAT_COE_TYPE_CA_DOWNLOAD: return "SdoCADownload";
    case ECAT_COE_TYPE_CA_UPLOAD: return "SdoCAUpload";
    case ECAT_COE_TYPE_INFO_LIST: return "SdoInfoOdList";
    case ECAT_COE_TYPE_INFO_OBJECT: return "SdoInfoOdDescription";
    case ECAT_COE_TYPE_INFO_ENTRY: return "SdoInfoOdEntryDescription";
    default: return "Unknown!!!";
  }
}

// Returns 0 and formats nothing when the block has no trace; callers need no check of their own.
uint32_t EcatCoESetError(EcatMailboxCoE* block, uint32_t severity, uint32_t counter, const char* format, ...) {
  if (block == nullptr || block->trace == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t code = EcatErrorSetErrorV(block->trace, severity, ECAT_LOCATION_COE, counter, format, args);
  va_end(args);
  return code;
}

const char* EcatCoEAbortText(uint32_t code) {
  for (const AbortText& a : kAbortTexts)
    if (a.code == code) return a.text;
  return nullptr;
}

}  // extern "C"

extern "C" {

// Each well-formed emergency raises an event, even when the list is full or already holds it. The
// list then keeps one copy of each code and data pair for EcatCoEEmergencyNext.
uint32_t EcatCoEMasterEmergencyMessageParse(EcatMailboxCoE* block, const uint8_t* message, uint16_t length) {
  if (block == nullptr || message == nullptr) return ECAT_E_INVALIDPOINTER;
  if (length < ECAT_MBX_HEADER_SIZE + kEmergencyBody) return ECAT_E_INVALIDFRAMESIZE;
  const uint8_t* body = message + ECAT_MBX_HEADER_SIZE;
  const uint16_t code = Le16(body + 2);
  // A zero high byte makes it an information and not an error: 0x0012 is reported as information,
  // 0x8130 as an error.
  const uint32_t event = (code >> 8) != 0 ? ECAT_EVENT_COE_EMERGENCY_ERROR : ECAT_EVENT_COE_EMERGENCY_INFO;
  // The last two arguments carry the remaining six bytes: the register and the first three data
  // bytes, then the other two.
  RaiseEvent(block, event, static_cast<uint32_t>(FixedAddress(block)) | static_cast<uint32_t>(code) << 16,
             Le32(body + 4), Le16(body + 8));
  const uint8_t* data = body + 5;
  // When the list is full the older entries stay and the new one is not stored.
  if (block->emergencyCount >= ECAT_COE_EMERGENCIES) return ECAT_S_NOERROR;
  for (uint16_t i = 0; i < block->emergencyCount; ++i) {
    const EcatCoEEmergency& stored = block->emergencies[i];
    // Register and time are not compared, so a repeat keeps the time of its first arrival.
    if (stored.code == code && memcmp(stored.data, data, ECAT_COE_EMERGENCY_DATA) == 0) return ECAT_S_NOERROR;
  }
  EcatCoEEmergency& entry = block->emergencies[block->emergencyCount++];
  entry.code = code;
  memcpy(entry.data, data, ECAT_COE_EMERGENCY_DATA);
  entry.timeNs = EcatMailboxNowNs(block->mailbox);
  return ECAT_S_NOERROR;
}

uint32_t EcatCoEEmergencyCount(const EcatMailboxCoE* block, uint16_t* count) {
  if (block == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  *count = block->emergencyCount;
  return ECAT_S_NOERROR;
}

// Copies the oldest entry out. With pop 0 it stays in the list, and the next call returns the same
// one again.
uint32_t EcatCoEEmergencyNext(EcatMailboxCoE* block, uint8_t pop, uint16_t* code, uint8_t* data, uint64_t* timeNs) {
  if (block == nullptr || code == nullptr || data == nullptr || timeNs == nullptr) return ECAT_E_INVALIDPOINTER;
  if (block->emergencyCount == 0) return ECAT_S_NOMOREITEMS;
  // This refers to slot 0 itself, so its fields have to be copied out before the memmove
  // overwrites them.
  const EcatCoEEmergency& oldest = block->emergencies[0];
  *code = oldest.code;
  memcpy(data, oldest.data, ECAT_COE_EMERGENCY_DATA);
  *timeNs = oldest.timeNs;
  if (pop != 0) {
    // With three entries, two move down by one and slot 2 is zeroed, which keeps the list dense
    // and in order of arrival.
    const uint16_t left = static_cast<uint16_t>(block->emergencyCount - 1u);
    memmove(&block->emergencies[0], &block->emergencies[1], left * sizeof(EcatCoEEmergency));
    memset(&block->emergencies[left], 0, sizeof(EcatCoEEmergency));
    block->emergencyCount = left;
  }
  return ECAT_S_NOERROR;
}

// Answers an SDO message with an abort for the same object. The body must have room for 10 bytes.
// All reads of the request come before the first write, so both may be the same buffer.
uint32_t EcatCoEMasterAbortAnswerBuild(const uint8_t* request, uint16_t length, uint8_t* body, uint16_t* bodyLength) {
  if (request == nullptr || body == nullptr || bodyLength == nullptr) return ECAT_E_INVALIDPOINTER;
  // CoE header, command, index and subindex at least.
  if (length < 6) return kNotSdo;
  const uint8_t service = static_cast<uint8_t>(request[1] >> 4);
  // Specifiers above 2 get no answer. An abort has specifier 4, so an abort is not answered with
  // another abort.
  const uint8_t specifier = static_cast<uint8_t>(request[2] >> 5);
  if ((service != ECAT_COE_SERVICE_SDO_REQUEST && service != ECAT_COE_SERVICE_SDO_RESPONSE) || specifier > 2)
    return kNotSdo;
  const uint16_t index = Le16(request + 3);
  const uint8_t subIndex = request[5];
  body[0] = 0;
  body[1] = static_cast<uint8_t>(ECAT_COE_SERVICE_SDO_REQUEST << 4);
  body[2] = 0x80u;
  Put16(body + 3, index);
  body[5] = subIndex;
  Put32(body + 6, kBridgeAbortCode);
  *bodyLength = kInitiateBody;
  return ECAT_S_NOERROR;
}

}  // extern "C"
