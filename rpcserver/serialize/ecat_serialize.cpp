// RPC parameter lists and command records (ecat_serialize.h).
#include "serialize/ecat_serialize.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>

namespace {

uint32_t Load32(const uint8_t* at) {
  uint32_t word;
  memcpy(&word, at, sizeof word);
  return word;
}

void Store32(uint8_t* at, uint32_t word) { memcpy(at, &word, sizeof word); }

// Reverses each whole element of width bytes; a tail shorter than one
// element stays as it is.
void ReverseElements(uint8_t* data, uint32_t length, uint32_t width) {
  for (uint32_t at = 0; length - at >= width; at += width) std::reverse(data + at, data + at + width);
}

// Bytes before the 16-bit NUL at an even offset, or length when there is
// none inside the data.
uint32_t WideTextBytes(const uint8_t* text, uint32_t length) {
  for (uint32_t at = 0; length - at >= 2; at += 2)
    if (text[at] == 0 && text[at + 1] == 0) return at;
  return length;
}

uint32_t ElementWidth(uint32_t type) {
  switch (type & kRpcTypeMask) {
    case kRpcTypeArray16:
      return 2;
    case kRpcTypeArray32:
      return 4;
    case kRpcTypeArray64:
      return 8;
    default:
      return 1;
  }
}

bool IsArray(uint32_t type) {
  const uint32_t low = type & kRpcTypeMask;
  return low >= kRpcTypeBytes && low <= kRpcTypeArray64;
}

// The data bytes a value puts on the wire (types 1-3: 4; texts with their
// NUL; arrays their length; others none).
uint64_t DataBytes(const _ECAT_VALUE& value) {
  switch (value.type & kRpcTypeMask) {
    case kRpcTypeUInt32:
    case kRpcTypeHeader:
    case kRpcTypeObject:
      return 4;
    case kRpcTypeText:
      return value.text == nullptr ? 0 : strlen(value.text) + 1;
    case kRpcTypeWideText: {
      if (value.text == nullptr) return 0;
      uint64_t characters = 0;
      for (const char* at = value.text; at[0] != 0 || at[1] != 0; at += 2) ++characters;
      return (characters + 1) * 2;
    }
    case kRpcTypeBytes:
    case kRpcTypeArray16:
    case kRpcTypeArray32:
    case kRpcTypeArray64:
      return value.length;
    default:
      return 0;
  }
}

// One item's header words in this list's byte order, read from the body.
struct ItemHead {
  uint32_t id;
  uint32_t type;
  uint32_t direction;
  uint32_t size;
  bool swapped;
};

// Reads the item at offset (below bodySize); false when it lies: a header
// or size running past the body, a size below 20 (0 would never advance),
// or a text without its NUL inside the item.
bool ReadItem(const uint8_t* body, uint32_t bodySize, uint32_t offset, uint32_t marker, ItemHead* head) {
  if (bodySize - offset < kRpcItemHeaderSize) return false;
  const uint8_t* item = body + offset;
  head->swapped = Load32(item + 12) != marker;
  const auto word = [&](uint32_t at) {
    const uint32_t raw = Load32(item + at);
    return head->swapped ? __builtin_bswap32(raw) : raw;
  };
  head->id = word(0);
  head->type = word(4) & ~kRpcTypeLocalFlags;
  head->direction = word(8);
  head->size = word(16);
  if (head->size < kRpcItemHeaderSize || head->size > bodySize - offset) return false;
  const uint8_t* data = item + kRpcItemHeaderSize;
  const uint32_t length = head->size - kRpcItemHeaderSize;
  if (length == 0) return true;
  switch (head->type & kRpcTypeMask) {
    case kRpcTypeText:
      return memchr(data, 0, length) != nullptr;
    case kRpcTypeWideText:
      return WideTextBytes(data, length) != length;
    default:
      return true;
  }
}

// The entry of a checked item; converts its data in place when swapped.
_ECAT_VALUE_EX EntryOf(const ItemHead& head, uint8_t* data) {
  _ECAT_VALUE_EX entry{};
  entry.id = head.id;
  entry.value.type = head.type;
  entry.value.direction = head.direction;
  const uint32_t length = head.size - kRpcItemHeaderSize;
  switch (head.type & kRpcTypeMask) {
    case kRpcTypeUInt32:
    case kRpcTypeHeader:
    case kRpcTypeObject:
      if (length >= 4) entry.value.value = head.swapped ? __builtin_bswap32(Load32(data)) : Load32(data);
      break;
    case kRpcTypeText:
      if (length != 0) entry.value.text = reinterpret_cast<char*>(data);
      break;
    case kRpcTypeWideText:
      if (length != 0) {
        if (head.swapped) ReverseElements(data, WideTextBytes(data, length), 2);
        entry.value.text = reinterpret_cast<char*>(data);
      }
      break;
    case kRpcTypeBytes:
    case kRpcTypeArray16:
    case kRpcTypeArray32:
    case kRpcTypeArray64:
      entry.value.value = length;
      entry.value.length = length;
      if (length != 0) entry.value.pointer = data;
      if (head.swapped) ReverseElements(data, length, ElementWidth(head.type));
      break;
    default:
      entry.value.type = kRpcTypeNone;
      break;
  }
  return entry;
}

std::mutex g_idLock;
uint32_t g_lastId = 0;

}  // namespace

uint32_t RPCGenerateId() {
  std::lock_guard<std::mutex> guard(g_idLock);
  return ++g_lastId;
}

// ---- CEcatBlob ----

CEcatBlob* CEcatBlob::Create(uint32_t capacity) {
  CEcatBlob* blob = new (std::nothrow) CEcatBlob;
  if (blob == nullptr) return nullptr;
  if (capacity != 0 && !blob->SetCapacity(capacity)) {
    delete blob;
    return nullptr;
  }
  blob->refCount_.store(1);
  return blob;
}

CEcatBlob* CEcatBlob::FromBytes(const void* bytes, uint32_t size) {
  CEcatBlob* blob = Create(size);
  if (blob == nullptr) return nullptr;
  if (size != 0) memcpy(blob->data_, bytes, size);
  blob->size_ = size;
  return blob;
}

CEcatBlob* CEcatBlob::Adopt(uint8_t* data, uint32_t size) {
  CEcatBlob* blob = Create(0);
  if (blob == nullptr) return nullptr;
  blob->data_ = data;
  blob->capacity_ = size;
  blob->size_ = size;
  return blob;
}

CEcatBlob::~CEcatBlob() { EcatRPCFree(data_); }

void CEcatBlob::Release() {
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool CEcatBlob::SetCapacity(uint32_t capacity) {
  if (capacity == capacity_) return true;
  if (capacity == 0) {
    EcatRPCFree(data_);
    data_ = nullptr;
  } else {
    uint8_t* data = static_cast<uint8_t*>(EcatRPCRealloc(data_, capacity));
    if (data == nullptr) return false;
    data_ = data;
  }
  capacity_ = capacity;
  if (size_ > capacity) size_ = capacity;
  return true;
}

// ---- CSerialize ----

CSerialize::CSerialize() : blob_(CEcatBlob::Create(kRpcListBlobCapacity)) {}

CSerialize::~CSerialize() {
  ReleaseValues();
  if (blob_ != nullptr) blob_->Release();
}

void CSerialize::AddValue(const _ECAT_VALUE_EX& entry) {
  if (count_ == capacity_) {
    // Grows by half again (at least 8) so that a long received list is
    // built in linear time.
    const int32_t grown = capacity_ + std::max(kRpcListGrowth, capacity_ / 2);
    if (grown < capacity_ || static_cast<size_t>(grown) > SIZE_MAX / sizeof(_ECAT_VALUE_EX)) return;
    auto* entries = static_cast<_ECAT_VALUE_EX*>(EcatRPCRealloc(entries_, grown * sizeof(_ECAT_VALUE_EX)));
    if (entries == nullptr) return;
    entries_ = entries;
    capacity_ = grown;
  }
  entries_[count_++] = entry;
}

_ECAT_VALUE_EX* CSerialize::GetValue(int32_t index) {
  return index >= 0 && index < count_ ? &entries_[index] : nullptr;
}

_ECAT_VALUE_EX* CSerialize::Find(uint32_t id) {
  for (int32_t i = 0; i < count_; ++i)
    if (entries_[i].id == id) return &entries_[i];
  return nullptr;
}

void CSerialize::GetSerializedData(const uint8_t** data, uint32_t* size) const {
  if (data != nullptr) *data = blob_ != nullptr ? blob_->Data() : nullptr;
  if (size != nullptr) *size = blob_ != nullptr ? blob_->Size() : 0;
}

void CSerialize::SetSerializedData(CEcatBlob* blob) {
  if (blob != nullptr) blob->AddRef();
  if (blob_ != nullptr) blob_->Release();
  blob_ = blob;
}

uint32_t CSerialize::SerializeData() {
  if (blob_ == nullptr) return 0;
  blob_->SetSize(0);
  if (count_ == 0) return 1;
  uint64_t total = 0;
  for (int32_t i = 0; i < count_; ++i) {
    total += kRpcItemHeaderSize + DataBytes(entries_[i].value);
    if (total > UINT32_MAX) return 0;
  }
  if (!blob_->SetCapacity(static_cast<uint32_t>(total))) return 0;
  uint8_t* out = blob_->Data();
  for (int32_t i = 0; i < count_; ++i) {
    const _ECAT_VALUE& value = entries_[i].value;
    const uint32_t length = static_cast<uint32_t>(DataBytes(value));
    Store32(out, entries_[i].id);
    Store32(out + 4, value.type & ~kRpcTypeLocalFlags);
    Store32(out + 8, value.direction);
    Store32(out + 12, marker_);
    Store32(out + 16, kRpcItemHeaderSize + length);
    uint8_t* data = out + kRpcItemHeaderSize;
    if (IsArray(value.type)) {
      if (value.pointer == nullptr)
        memset(data, 0, length);  // a length without an array: zeros, never stale bytes
      else if (length != 0)
        memcpy(data, value.pointer, length);
    } else if ((value.type & kRpcTypeMask) <= kRpcTypeObject && length == 4) {
      Store32(data, value.value);
    } else if (length != 0) {
      memcpy(data, value.text, length);
    }
    out = data + length;
  }
  blob_->SetSize(static_cast<uint32_t>(total));
  return 1;
}

int32_t CSerialize::DeSerializeData() {
  if (blob_ == nullptr || blob_->Data() == nullptr) return count_;
  ReleaseValues();
  swapped_ = false;
  uint8_t* body = blob_->Data();
  const uint32_t size = blob_->Size();
  // Every item is checked before any is taken: a lying item drops the whole
  // body, so no command ever runs on the front half of a request.
  ItemHead head{};
  int32_t items = 0;
  for (uint32_t offset = 0; offset < size; offset += head.size) {
    if (!ReadItem(body, size, offset, marker_, &head)) return 0;
    ++items;
  }
  if (items == 0) return 0;
  if (static_cast<size_t>(items) > SIZE_MAX / sizeof(_ECAT_VALUE_EX)) return 0;
  entries_ = static_cast<_ECAT_VALUE_EX*>(EcatRPCMalloc(items * sizeof(_ECAT_VALUE_EX)));
  if (entries_ == nullptr) return 0;
  capacity_ = items;
  for (uint32_t offset = 0; offset < size; offset += head.size) {
    ReadItem(body, size, offset, marker_, &head);
    uint8_t* item = body + offset;
    entries_[count_++] = EntryOf(head, item + kRpcItemHeaderSize);
    if (head.swapped) {
      swapped_ = true;
      // The item now reads in this list's order throughout, so reading the
      // body again does not turn its converted data back.
      const uint32_t words[5] = {head.id, head.type, head.direction, marker_, head.size};
      memcpy(item, words, sizeof words);
      const uint32_t low = head.type & kRpcTypeMask;
      if (low >= kRpcTypeUInt32 && low <= kRpcTypeObject && head.size - kRpcItemHeaderSize >= 4)
        Store32(item + kRpcItemHeaderSize, entries_[count_ - 1].value.value);
    }
  }
  return count_;
}

void CSerialize::ReleaseValues() {
  for (int32_t i = 0; i < count_; ++i) {
    _ECAT_VALUE& value = entries_[i].value;
    if ((value.type & kRpcTypeOwned) != 0 && IsArray(value.type)) EcatRPCFree(value.pointer);
  }
  EcatRPCFree(entries_);
  entries_ = nullptr;
  count_ = 0;
  capacity_ = 0;
}

// ---- CRPCCommand ----

CRPCCommand::CRPCCommand() : id_(RPCGenerateId()) {}

_ECAT_VALUE* CRPCCommand::GetRcvCmdParam(uint32_t id) {
  _ECAT_VALUE_EX* entry = rcvList_.Find(id);
  return entry != nullptr ? &entry->value : nullptr;
}

_ECAT_VALUE* CRPCCommand::GetRcvCustomParam(uint32_t n) {
  return n <= UINT32_MAX - kRpcIdCustom ? GetRcvCmdParam(kRpcIdCustom + n) : nullptr;
}

uint32_t CRPCCommand::CreateRequest(const char* name) {
  sendList_.ReleaseValues();
  _ECAT_VALUE_EX entry{};
  entry.id = kRpcIdName;
  entry.value.type = kRpcTypeText;
  entry.value.direction = kRpcDirInOut;
  entry.value.text = const_cast<char*>(name);
  sendList_.AddValue(entry);
  const uint32_t headerWords[][2] = {
      {kRpcIdCmdType, kRpcCmdTypeRequest}, {kRpcIdCmdId, id_}, {kRpcIdTimeout, executionTimeout_}};
  for (const auto& word : headerWords) {
    entry = {};
    entry.id = word[0];
    entry.value.type = kRpcTypeHeader;
    entry.value.direction = kRpcDirInOut;
    entry.value.value = word[1];
    sendList_.AddValue(entry);
  }
  return 1;
}

void CRPCCommand::SetFailed() {
  _ECAT_VALUE_EX entry{};
  entry.id = kRpcIdReturn;
  entry.value.type = kRpcTypeUInt32;
  entry.value.direction = kRpcDirOut;
  entry.value.value = kRpcNoResponse;
  rcvList_.AddValue(entry);
}

void CRPCCommand::AppendCustom(_ECAT_VALUE_EX entry) {
  // A server array the handler never provided (a refused or failed call)
  // answers with no data, not with the length the client asked for.
  if ((entry.value.type & kRpcTypeServerArray) != 0 && IsArray(entry.value.type) && entry.value.pointer == nullptr) {
    entry.value.length = 0;
    entry.value.value = 0;
  }
  entry.value.type &= ~kRpcTypeLocalFlags;
  sendList_.AddValue(entry);
}

uint32_t CRPCCommand::CreateResponseFromRcvData(uint32_t result) {
  sendList_.ReleaseValues();
  for (uint32_t id : {kRpcIdName, kRpcIdCmdType, kRpcIdCmdId}) {
    const _ECAT_VALUE_EX* entry = rcvList_.Find(id);
    if (entry == nullptr) return 0;
    sendList_.AddValue(*entry);
    if (id == kRpcIdCmdId) id_ = entry->value.value;
  }
  _ECAT_VALUE_EX entry{};
  entry.id = kRpcIdReturn;
  entry.value.type = kRpcTypeUInt32;
  entry.value.direction = kRpcDirInOut;
  entry.value.value = result;
  sendList_.AddValue(entry);

  // Custom parameters 0, 1, ... up to the first missing one, by one pass
  // over the request: a request of many items must not cost a search each.
  const int32_t count = rcvList_.GetSize();
  auto* first = static_cast<int32_t*>(EcatRPCMalloc(count * sizeof(int32_t) + 1));
  if (first == nullptr) {
    for (uint32_t n = 0; rcvList_.Find(kRpcIdCustom + n) != nullptr; ++n)
      AppendCustom(*rcvList_.Find(kRpcIdCustom + n));
    return 1;
  }
  std::fill(first, first + count, -1);
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t n = rcvList_.GetValue(i)->id - kRpcIdCustom;
    if (rcvList_.GetValue(i)->id >= kRpcIdCustom && n < static_cast<uint32_t>(count) && first[n] < 0) first[n] = i;
  }
  for (int32_t n = 0; n < count && first[n] >= 0; ++n) {
    AppendCustom(*rcvList_.GetValue(first[n]));
  }
  EcatRPCFree(first);
  return 1;
}
