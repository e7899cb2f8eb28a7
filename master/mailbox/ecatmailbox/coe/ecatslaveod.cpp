// The object-dictionary cache: records, SDO-information bodies and answers,
// complete-access layout and values (see the header).
#include "mailbox/ecatmailbox/coe/ecatslaveod.h"

#include <string.h>

#include "ecatmqel/ecat_result.h"
#include "osal/ecat_osal.h"

namespace {

constexpr uint8_t kCoEInfoService = 0x80u;  // service 8 in the high nibble of the CoE header
// Body sizes of the requests: the six header bytes plus a 16-bit list type or index make 8, and an
// entry request adds a subindex and a value-info byte to make 10.
constexpr uint16_t kListBody = 8u;
constexpr uint16_t kObjectBody = 8u;
constexpr uint16_t kEntryBody = 10u;
constexpr uint32_t kObjectHead = 6u;  // index, data type, max subindex, object code
constexpr uint32_t kEntryHead = 10u;  // index, subindex, value info, data type, bit length, access
// The upload buffer carries two spare bytes and its size is 16 bits wide.
constexpr uint32_t kMaxCABytes = 0xFFFFu - 2u;

// Little-endian, byte by byte, so p needs no alignment. The caller must have checked that both
// bytes are there.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Rounds up to whole bytes: 1 and 8 bits take one byte, 9 bits take two.
uint32_t Bytes(uint32_t bits) { return (bits + 7u) / 8u; }
// Valid for 0 to 8 bits: 3 gives 0x07, and 8 gives 0xFF because the shift is done in 32 bits
// before narrowing.
uint8_t LowMask(uint32_t bits) { return static_cast<uint8_t>((1u << bits) - 1u); }

// The SDO-information header of a request: CoE header, opcode, reserved,
// no fragments left.
void InfoHead(uint8_t* body, uint8_t opcode) {
  // Writes six bytes without a check; each builder has made sure of the space first.
  body[0] = 0;
  body[1] = kCoEInfoService;
  body[2] = opcode;
  body[3] = 0;
  body[4] = 0;
  body[5] = 0;
}

// A zero-terminated copy of length bytes (null on no memory).
char* CopyText(const uint8_t* text, uint32_t length) {
  auto* copy = static_cast<char*>(EcatMallocEx(length + 1u));
  if (copy == nullptr) return nullptr;
  if (length > 0) memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Length 0 still allocates one byte, so a null result means no memory and nothing else.
uint8_t* CopyBytes(const uint8_t* data, uint32_t length) {
  auto* copy = static_cast<uint8_t*>(EcatMallocEx(length > 0 ? length : 1u));
  if (copy != nullptr && length > 0) memcpy(copy, data, length);
  return copy;
}

// Where an entry of bitLength bits goes at *position: entries longer than
// 7 bits with a data type start on a byte boundary. Advances the position.
uint32_t Place(uint32_t* position, const EcatSlaveODEntryDesc* entry) {
  // From position 3, a typed 16-bit entry moves to bit 8 and leaves the position at 24. A 3-bit
  // entry, or one of data type 0, would stay at bit 3.
  if (entry->bitLength > 7u && entry->dataType != 0u && (*position % 8u) != 0u) *position = (*position + 7u) & ~7u;
  const uint32_t at = *position;
  *position += entry->bitLength;
  return at;
}

// The array is indexed by the subindex itself, so entryCount includes slot 0. Null stands for an
// entry outside the array as well as for a slot not filled yet.
const EcatSlaveODEntryDesc* EntryOf(const EcatSlaveODObjectDesc* desc, uint8_t subIndex) {
  if (desc->entries == nullptr || subIndex >= desc->entryCount) return nullptr;
  return desc->entries[subIndex];
}

}  // namespace

extern "C" {

// ---- Records ----

uint32_t EcatSlaveODCreate(uint16_t slaveIndex, uint16_t listType, EcatSlaveOD** od) {
  if (od == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* created = static_cast<EcatSlaveOD*>(EcatMallocEx(sizeof(EcatSlaveOD)));
  if (created == nullptr) return ECAT_E_NOMEMORY;
  memset(created, 0, sizeof(*created));
  created->slaveIndex = slaveIndex;
  created->listType = listType;
  // The first reference is the creator's. The out pointer is set only on success.
  created->references = 1;
  *od = created;
  return ECAT_S_NOERROR;
}

// With free at 0 the call does nothing. The reference count is not looked at here, so the caller
// must know that no one still uses the cache or a description from it.
void EcatSlaveODDestroy(EcatSlaveOD* od, uint8_t free) {
  if (od == nullptr || free == 0) return;
  if (od->descriptions != nullptr) {
    for (uint16_t i = 0; i < od->count; ++i) EcatSlaveODescDestroy(od->descriptions[i]);
  }
  // Descriptions dropped by earlier list updates were kept for clients that might hold them; this
  // is where they are finally freed.
  for (uint16_t i = 0; i < od->retiredCount; ++i) EcatSlaveODescDestroy(od->retired[i]);
  EcatFreeEx(od->descriptions);
  EcatFreeEx(od->retired);
  EcatFreeEx(od->indexes);
  EcatFreeEx(od);
}

// Frees the complete-access buffers too, so no transfer may still point at them.
void EcatSlaveODescDestroy(EcatSlaveODObjectDesc* desc) {
  if (desc == nullptr) return;
  EcatSlaveODEntryDescriptionsDestroy(desc);
  EcatFreeEx(desc->name);
  EcatFreeEx(desc->upload);
  EcatFreeEx(desc->download);
  EcatFreeEx(desc);
}

// The description itself stays usable: with the array cleared, value calls report an incomplete
// description and entries can be read anew. A second call finds nothing to free.
void EcatSlaveODEntryDescriptionsDestroy(EcatSlaveODObjectDesc* desc) {
  if (desc == nullptr) return;
  EcatSlaveODEntryDesc** entries = desc->entries;
  if (entries != nullptr) {
    for (uint16_t i = 0; i < desc->entryCount; ++i) EcatSlaveOEntryDescDestroy(entries[i]);
  }
  EcatFreeEx(entries);
  desc->entries = nullptr;
  desc->entryCount = 0;
}

uint32_t EcatSlaveOEntryDescCreate(EcatSlaveODEntryDesc** entry) {
  if (entry == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* created = static_cast<EcatSlaveODEntryDesc*>(EcatMallocEx(sizeof(EcatSlaveODEntryDesc)));
  if (created == nullptr) return ECAT_E_NOMEMORY;
  memset(created, 0, sizeof(*created));
  // Bit 0 is a real position, so an entry without a place needs a marker of its own.
  created->uploadBitOffset = ECAT_OD_NO_OFFSET;
  created->downloadBitOffset = ECAT_OD_NO_OFFSET;
  *entry = created;
  return ECAT_S_NOERROR;
}

void EcatSlaveOEntryDescDestroy(EcatSlaveODEntryDesc* entry) {
  if (entry == nullptr) return;
  EcatFreeEx(entry->name);
  EcatFreeEx(entry->defaultValue);
  EcatFreeEx(entry->minimum);
  EcatFreeEx(entry->maximum);
  EcatFreeEx(entry);
}

// ---- SDO-information bodies ----

uint32_t EcatCoEMasterODListBuild(uint16_t listType, uint8_t* body, uint16_t space, uint16_t* length) {
  // As in the other two builders, all checks come before the first byte is written, and length is
  // set only on success.
  if (body == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (space < kListBody) return ECAT_E_INVALIDARG;
  InfoHead(body, ECAT_COE_INFO_LIST_REQUEST);
  Put16(body + 6, listType);
  *length = kListBody;
  return ECAT_S_NOERROR;
}

uint32_t EcatCoEMasterODescriptionBuild(uint16_t index, uint8_t* body, uint16_t space, uint16_t* length) {
  if (body == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (space < kObjectBody) return ECAT_E_INVALIDARG;
  InfoHead(body, ECAT_COE_INFO_OBJECT_REQUEST);
  Put16(body + 6, index);
  *length = kObjectBody;
  return ECAT_S_NOERROR;
}

uint32_t EcatCoEMasterOEntryDescriptionBuild(uint16_t index, uint8_t subIndex, uint8_t valueInfo, uint8_t* body,
                                             uint16_t space, uint16_t* length) {
  if (body == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (space < kEntryBody) return ECAT_E_INVALIDARG;
  InfoHead(body, ECAT_COE_INFO_ENTRY_REQUEST);
  Put16(body + 6, index);
  body[8] = subIndex;
  // This is only what is asked for. The parser goes by the value-info byte in the answer, which
  // may announce less.
  body[9] = valueInfo;
  *length = kEntryBody;
  return ECAT_S_NOERROR;
}

// Joins the fragments of one answer. Call it for each fragment until complete is 1, parse the
// collected data, then reset before the next answer. On an error the data gathered so far stays in
// collect, and the reset frees it.
uint32_t EcatCoEMasterODInfoCollect(EcatCoEInfoCollect* collect, const uint8_t* body, uint16_t length,
                                    uint8_t* complete) {
  if (collect == nullptr || body == nullptr || complete == nullptr) return ECAT_E_INVALIDPOINTER;
  // Must come first: the opcode and the fragment count are read from the header below.
  if (length < ECAT_COE_INFO_HEADER) return ECAT_E_MBXINVALIDSIZE;
  const uint16_t left = Get16(body + 4);
  // Fragments must count down, or a slave could keep an answer open for
  // ever (each fragment refreshes the deadline).
  if (collect->started != 0 && left >= collect->fragmentsLeft) return ECAT_COE_INFO_INTERNAL;
  const uint32_t part = length - ECAT_COE_INFO_HEADER;
  // Bounds the memory one answer can take, however many fragments arrive. It is checked before the
  // buffer grows.
  if (collect->length + part > ECAT_COE_INFO_MAX_COLLECT) return ECAT_E_NOMEMORY;
  if (part > 0) {
    // The result goes to a local first: if the realloc fails, collect still owns its old buffer.
    auto* grown = static_cast<uint8_t*>(EcatReallocEx(collect->data, collect->length + part));
    if (grown == nullptr) return ECAT_E_NOMEMORY;
    memcpy(grown + collect->length, body + ECAT_COE_INFO_HEADER, part);
    collect->data = grown;
    collect->length += part;
  }
  // Remembered for the next call: counts of 2, 1, 0 are accepted, while 2 followed by 2 is
  // refused. Whether the answer is complete is decided by the opcode's incomplete bit, not by this
  // count.
  collect->fragmentsLeft = left;
  collect->started = 1;
  *complete = (body[2] & ECAT_COE_INFO_INCOMPLETE) == 0 ? 1 : 0;
  return ECAT_S_NOERROR;
}

// Zeroing also clears started, so the next answer may begin with any fragment count.
void EcatCoEMasterODInfoCollectReset(EcatCoEInfoCollect* collect) {
  if (collect == nullptr) return;
  EcatFreeEx(collect->data);
  memset(collect, 0, sizeof(*collect));
}

// Replaces the index list while keeping the descriptions already read: they move to their index in
// the new list, or to the retired array if it is gone. On failure the list and its descriptions
// are unchanged.
uint32_t EcatCoEMasterODListParse(EcatSlaveOD* od, const uint8_t* data, uint32_t length) {
  if (od == nullptr || (data == nullptr && length > 0)) return ECAT_E_INVALIDPOINTER;
  if (length < 2u) return ECAT_E_MBXINVALIDSIZE;
  // The first two bytes are skipped and each index takes two: 8 bytes give three indexes, and so
  // do 9, as an odd last byte is ignored.
  const uint32_t count = (length - 2u) / 2u;
  if (count > UINT16_MAX) return ECAT_E_MBXINVALIDSIZE;
  // Everything is allocated before the old list is touched, so that a
  // failure leaves the cache as it was.
  const size_t slots = count > 0 ? count : 1u;
  auto* indexes = static_cast<uint16_t*>(EcatMallocEx(slots * sizeof(uint16_t)));
  auto* descriptions = static_cast<EcatSlaveODObjectDesc**>(EcatMallocEx(slots * sizeof(EcatSlaveODObjectDesc*)));
  // Counts every description in the old list, the most that could need retiring. Reserving for all
  // of them means that nothing can fail once the moving starts.
  uint32_t dropped = 0;
  for (uint16_t i = 0; i < od->count; ++i) {
    if (od->descriptions != nullptr && od->descriptions[i] != nullptr) ++dropped;
  }
  EcatSlaveODObjectDesc** retired = od->retired;
  // retiredCount has 16 bits, so a total beyond that is treated like a failed allocation.
  if (dropped > 0 && od->retiredCount + dropped <= UINT16_MAX) {
    retired = static_cast<EcatSlaveODObjectDesc**>(
        EcatReallocEx(od->retired, (od->retiredCount + dropped) * sizeof(EcatSlaveODObjectDesc*)));
  } else if (dropped > 0) {
    retired = nullptr;
  }
  // A grown retired array is kept even when the rest failed: the realloc
  // has already let go of the old one.
  if (retired != nullptr) od->retired = retired;
  // A null retired array is an error only if there is something to retire; a cache that never
  // retired anything has none.
  if (indexes == nullptr || descriptions == nullptr || (dropped > 0 && retired == nullptr)) {
    EcatFreeEx(indexes);
    EcatFreeEx(descriptions);
    return ECAT_E_NOMEMORY;
  }
  for (uint32_t i = 0; i < count; ++i) {
    indexes[i] = Get16(data + 2u + 2u * i);
    descriptions[i] = nullptr;
  }
  // A description moves to the new list under its index; what the new list
  // no longer holds is retired, as a client may still hold it.
  for (uint16_t i = 0; i < od->count; ++i) {
    EcatSlaveODObjectDesc* desc = od->descriptions != nullptr ? od->descriptions[i] : nullptr;
    if (desc == nullptr) continue;
    // Looks for the first slot with the same index that is still free. If an index stood twice in
    // the old list but stands once in the new one, the first description moves and the second is
    // retired.
    uint32_t at = 0;
    while (at < count && (indexes[at] != od->indexes[i] || descriptions[at] != nullptr)) ++at;
    if (at < count) {
      descriptions[at] = desc;
    } else {
      // Stays within the array, since room for every old description was reserved above.
      od->retired[od->retiredCount++] = desc;
    }
  }
  // Only the arrays are freed; the descriptions they pointed to have all been moved.
  EcatFreeEx(od->indexes);
  EcatFreeEx(od->descriptions);
  od->indexes = indexes;
  od->descriptions = descriptions;
  od->count = static_cast<uint16_t>(count);
  return ECAT_S_NOERROR;
}

uint32_t EcatCoEMasterODescriptionParse(EcatSlaveODObjectDesc* desc, const uint8_t* data, uint32_t length) {
  if (desc == nullptr || (data == nullptr && length > 0)) return ECAT_E_INVALIDPOINTER;
  if (length < kObjectHead) return ECAT_COE_INFO_INTERNAL;
  // A name marks the object as described. A repeated answer changes nothing, so a name pointer
  // that a client holds stays valid.
  if (desc->name != nullptr) return ECAT_S_NOERROR;
  // An object without a name is still described: its name is empty.
  char* name = CopyText(data + kObjectHead, length - kObjectHead);
  if (name == nullptr) return ECAT_E_NOMEMORY;
  // Written only once the name has been copied, so running out of memory leaves the object
  // undescribed and the answer can be parsed again.
  desc->maxSubIndex = data[4];
  desc->objectCode = data[5];
  desc->name = name;
  return ECAT_S_NOERROR;
}

// After the fixed head come the optional fields in a fixed order: unit type, default, minimum,
// maximum; whatever remains is the name. All copies are made before the entry is touched.
uint32_t EcatCoEMasterOEntryDescriptionParse(EcatSlaveODEntryDesc* entry, const uint8_t* data, uint32_t length) {
  if (entry == nullptr || (data == nullptr && length > 0)) return ECAT_E_INVALIDPOINTER;
  if (length < kEntryHead) return ECAT_E_MBXINVALIDSIZE;
  if (entry->name != nullptr) return ECAT_S_NOERROR;
  const uint8_t info = data[3];
  const uint16_t bitLength = Get16(data + 6);
  const uint32_t size = Bytes(bitLength);
  uint32_t at = kEntryHead;
  // Collects what was really found: the unit and value bits are added only when their bytes are
  // present, even if the answer announced them.
  uint8_t held = static_cast<uint8_t>(info & ECAT_OD_VALUEINFO_RECEIVED);
  uint32_t unitType = 0;
  // The subtraction cannot wrap: the head was checked, and at moves on only by bytes known to be
  // there.
  if ((info & ECAT_OD_VALUEINFO_UNIT) != 0 && length - at >= 4u) {
    unitType = Get32(data + at);
    held |= ECAT_OD_VALUEINFO_UNIT;
    at += 4u;
  }
  uint8_t* values[3] = {nullptr, nullptr, nullptr};
  const uint8_t flags[3] = {ECAT_OD_VALUEINFO_DEFAULT, ECAT_OD_VALUEINFO_MINIMUM, ECAT_OD_VALUEINFO_MAXIMUM};
  bool failed = false;
  for (uint32_t v = 0; v < 3u && !failed; ++v) {
    // A field that does not fit is skipped and its bytes fall to the name. With a 16-bit entry
    // announcing default and minimum but only 3 bytes left, the default takes 2, the minimum is
    // skipped and the last byte becomes the name.
    if ((info & flags[v]) == 0 || length - at < size) continue;
    values[v] = CopyBytes(data + at, size);
    failed = values[v] == nullptr;
    held |= flags[v];
    at += size;
  }
  char* name = failed ? nullptr : CopyText(data + at, length - at);
  if (name == nullptr) {
    // Covers a failed value as well as a failed name; values not copied are still null.
    for (uint8_t* value : values) EcatFreeEx(value);
    return ECAT_E_NOMEMORY;
  }
  entry->dataType = Get16(data + 4);
  entry->bitLength = bitLength;
  entry->access = Get16(data + 8);
  entry->valueInfo = held;
  entry->unitType = unitType;
  // The low half of the unit type: 0x00010203 is kept here as 0x0203.
  entry->unitType16 = static_cast<uint16_t>(unitType);
  entry->defaultValue = values[0];
  entry->minimum = values[1];
  entry->maximum = values[2];
  entry->name = name;  // last: the name marks the entry described
  return ECAT_S_NOERROR;
}

// ---- Complete access ----

uint32_t EcatSlaveODPrepareCABuffers(EcatSlaveODObjectDesc* desc, uint8_t count) {
  // Works in two passes: the first measures both directions, the second gives the entries their
  // offsets. Between them the buffers are obtained, so any failure leaves the offsets and buffers
  // as they were.
  if (desc == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0 || count > desc->maxSubIndex) return ECAT_E_INVALIDARG;
  uint32_t upBits = 0;
  uint32_t downBits = 0;
  // The counter is wider than count, as an 8-bit one would wrap at 255 and never end the loop.
  for (uint32_t sub = 1; sub <= count; ++sub) {
    const EcatSlaveODEntryDesc* entry = EntryOf(desc, static_cast<uint8_t>(sub));
    // Every subindex up to count must be described, because one unknown length would shift all
    // entries after it.
    if (entry == nullptr || entry->name == nullptr) return ECAT_E_COEINCOMPLETEDESC;
    if (entry->bitLength == 0) continue;
    // Each direction has its own position. For typed entries of 1 bit read-write, 16 bits
    // read-only and 8 bits read-write, the upload places them at 0, 8 and 24 and takes 4 bytes;
    // the download places the first and third at 0 and 8 and takes 2.
    if ((entry->access & ECAT_OD_ACCESS_WRITE) != 0) Place(&downBits, entry);
    if ((entry->access & ECAT_OD_ACCESS_READ) != 0) Place(&upBits, entry);
  }
  const uint32_t upSize = Bytes(upBits);
  const uint32_t downSize = Bytes(downBits);
  if (upSize > kMaxCABytes || downSize > kMaxCABytes) return ECAT_E_INVALIDARG;
  // Buffers of the same size are kept with what they hold: another client
  // may be between its upload and its reads, or its writes and its
  // download, and a transfer may point at them.
  const bool keepUp = desc->upload != nullptr && desc->uploadSize == upSize;
  const bool keepDown = desc->download != nullptr && desc->downloadSize == downSize;
  // Three outcomes for each direction: the kept buffer, a new one, or null when no entry goes that
  // way.
  uint8_t* upload = keepUp ? desc->upload : upSize > 0 ? static_cast<uint8_t*>(EcatMallocEx(upSize + 2u)) : nullptr;
  uint8_t* download =
      keepDown ? desc->download : downSize > 0 ? static_cast<uint8_t*>(EcatMallocEx(downSize)) : nullptr;
  if ((upSize > 0 && upload == nullptr) || (downSize > 0 && download == nullptr)) {
    // Only a buffer allocated in this call is freed; a kept one still belongs to the description.
    if (!keepUp) EcatFreeEx(upload);
    if (!keepDown) EcatFreeEx(download);
    return ECAT_E_NOMEMORY;
  }
  if (upload != nullptr && !keepUp) memset(upload, 0, upSize + 2u);
  // Setting a value changes only that entry's own bits, so the gaps left by alignment keep the
  // zeros written here.
  if (download != nullptr && !keepDown) memset(download, 0, downSize);
  // The second pass must place entries by the same rules and in the same order as the first, or
  // offsets could run past the measured sizes.
  upBits = 0;
  downBits = 0;
  // Goes through all entries, not just the first count: those beyond it lose the offsets of an
  // earlier, larger layout.
  for (uint32_t sub = 1; sub < desc->entryCount; ++sub) {
    EcatSlaveODEntryDesc* entry = desc->entries[sub];
    if (entry == nullptr) continue;
    entry->uploadBitOffset = ECAT_OD_NO_OFFSET;
    entry->downloadBitOffset = ECAT_OD_NO_OFFSET;
    if (sub > count) continue;
    if ((entry->access & ECAT_OD_ACCESS_WRITE) != 0) entry->downloadBitOffset = Place(&downBits, entry);
    if ((entry->access & ECAT_OD_ACCESS_READ) != 0) entry->uploadBitOffset = Place(&upBits, entry);
  }
  // The old buffers go only now, when nothing can fail any more.
  if (!keepUp) EcatFreeEx(desc->upload);
  if (!keepDown) EcatFreeEx(desc->download);
  desc->upload = upload;
  desc->uploadSize = static_cast<uint16_t>(upSize);
  desc->download = download;
  desc->downloadSize = static_cast<uint16_t>(downSize);
  desc->caEntryCount = count;
  return ECAT_S_NOERROR;
}

// Puts one value into the download buffer at the place the prepare call gave it. No length is
// passed: value must hold the entry's bit length rounded up to bytes.
uint32_t EcatSlaveODSetCDValue(EcatSlaveODObjectDesc* desc, uint8_t subIndex, const uint8_t* value) {
  if (desc == nullptr || value == nullptr) return ECAT_E_INVALIDPOINTER;
  if (subIndex == 0 || subIndex > desc->maxSubIndex) return ECAT_E_INVALIDARG;
  const EcatSlaveODEntryDesc* entry = EntryOf(desc, subIndex);
  if (entry == nullptr || entry->name == nullptr) return ECAT_E_COEINCOMPLETEDESC;
  // Access first: a read-only entry has no download offset either, and the
  // caller must learn why.
  if ((entry->access & ECAT_OD_ACCESS_WRITE) == 0) return ECAT_E_COEREADONLY;
  if (entry->bitLength == 0) return ECAT_S_NOERROR;
  // Either the buffers were not prepared, or this subindex lies beyond the count they were
  // prepared for.
  if (desc->download == nullptr || entry->downloadBitOffset == ECAT_OD_NO_OFFSET) return ECAT_E_COEINCOMPLETEDESC;
  CASetValue(desc->download, value, entry->bitLength, entry->downloadBitOffset);
  return ECAT_S_NOERROR;
}

// On entry length is the room in buffer, on success the bytes written. Errors leave it unchanged.
uint32_t EcatSlaveODGetCAValue(const EcatSlaveODObjectDesc* desc, uint8_t subIndex, uint8_t* buffer,
                               uint32_t* length) {
  if (desc == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  // The limit is the prepared count, which is 0 in a zeroed description, so a read before any
  // prepare call ends here.
  if (subIndex == 0 || subIndex > desc->caEntryCount || *length == 0) return ECAT_E_INVALIDARG;
  const EcatSlaveODEntryDesc* entry = EntryOf(desc, subIndex);
  if (entry == nullptr || entry->name == nullptr) return ECAT_E_COEINCOMPLETEDESC;
  if ((entry->access & ECAT_OD_ACCESS_READ) == 0) return ECAT_E_COEWRITEONLY;
  if (entry->bitLength == 0) {
    *length = 0;
    return ECAT_S_NOERROR;
  }
  if (entry->uploadBitOffset == ECAT_OD_NO_OFFSET) return ECAT_E_COEINCOMPLETEDESC;
  const uint32_t bytes = Bytes(entry->bitLength);
  // A 12-bit entry needs two bytes of room. Too small a buffer is reported with the same code as
  // an upload buffer that does not exist.
  if (desc->upload == nullptr || *length < bytes) return ECAT_E_NOMEMORY;
  *length = bytes;
  CAGetValue(desc->upload, buffer, entry->bitLength, entry->uploadBitOffset);
  return ECAT_S_NOERROR;
}

// Copies a bit field down to bit 0 of value. For 10 bits at offset 6, the first byte takes the top
// 2 bits of byte 0 and the low 6 of byte 1; the second takes the top 2 bits of byte 1, and byte 2
// is not read.
void CAGetValue(const uint8_t* buffer, uint8_t* value, uint32_t bitLength, uint32_t bitOffset) {
  const uint8_t* from = buffer + bitOffset / 8u;
  const uint32_t shift = bitOffset % 8u;
  if (shift == 0 && bitLength % 8u == 0) {
    memcpy(value, from, bitLength / 8u);
    return;
  }
  const uint32_t bytes = Bytes(bitLength);
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint32_t bits = i + 1u < bytes ? 8u : bitLength - 8u * i;
    uint32_t v = from[i] >> shift;
    // The next byte only when the value reaches into it: the buffer may end.
    if (shift + bits > 8u) v |= static_cast<uint32_t>(from[i + 1u]) << (8u - shift);
    // Clears the bits of the following entry that the shift brought along in the last byte.
    value[i] = static_cast<uint8_t>(v & LowMask(bits));
  }
}

// The reverse of CAGetValue. Writing the 4 bits 0xB at offset 6 puts its low two bits, 11, at the
// top of byte 0 and the other two, 10, at the bottom of byte 1.
void CASetValue(uint8_t* buffer, const uint8_t* value, uint32_t bitLength, uint32_t bitOffset) {
  uint8_t* to = buffer + bitOffset / 8u;
  const uint32_t shift = bitOffset % 8u;
  if (shift == 0 && bitLength % 8u == 0) {
    memcpy(to, value, bitLength / 8u);
    return;
  }
  const uint32_t bytes = Bytes(bitLength);
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint32_t bits = i + 1u < bytes ? 8u : bitLength - 8u * i;
    // Bits of value above the entry's length are dropped, or they would spill into the next entry.
    const uint32_t v = value[i] & LowMask(bits);
    const uint32_t first = bits < 8u - shift ? bits : 8u - shift;
    const uint32_t firstMask = static_cast<uint32_t>(LowMask(first)) << shift;
    // Bits outside the mask are written back as they were, since neighbouring entries may share
    // this byte.
    to[i] = static_cast<uint8_t>((to[i] & ~firstMask) | ((v << shift) & firstMask));
    // The next byte is touched only when the value reaches into it, so an entry that ends the
    // buffer writes nothing past it.
    if (bits > first) {
      const uint32_t rest = bits - first;
      to[i + 1u] = static_cast<uint8_t>((to[i + 1u] & ~LowMask(rest)) | (v >> first));
    }
  }
}

}  // extern "C"
