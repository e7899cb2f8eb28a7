// The object dictionary behind the CoE and AoE servers.
#include "ecat_segment_sim/object_dictionary.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "sm_bytes.h"

namespace ecatsim {

using sm_bytes::Put16;
using sm_bytes::Put32;

namespace {

// This is the three read bits 0x01, 0x02 and 0x04 from ReadBit plus the PreOp write bit 0x08, so
// in SafeOp or Op a download to these entries ends in kAbortReadOnly.
constexpr uint16_t kAccessPdoObject = 0x000F;  // read always, write in PreOp (mapping changes)
constexpr uint16_t kDtPdoMapping = 0x0021, kDtIdentity = 0x0023;
constexpr uint16_t kListCounts = 0, kListAll = 1, kListSettings = 5;

std::size_t Bytes(const OdEntry& e) { return (static_cast<std::size_t>(e.bitLength) + 7u) / 8u; }

// Strings, octet strings and domains may hold less than their size.
bool IsVariable(uint16_t dataType) {
  return dataType == kDtVisibleString || dataType == kDtOctetString || dataType == kDtUnicodeString ||
         dataType == kDtDomain;
}

uint16_t ReadBit(uint8_t alState) {
  switch (alState & 0x0F) {
    case kAlSafeOp: return 0x02;
    case kAlOp: return 0x04;
    default: return 0x01;  // PreOp, and Bootstrap or Init where a mailbox runs at all
  }
}
bool ReadableNow(const OdEntry& e, uint8_t alState) { return (e.access & ReadBit(alState)) != 0; }
// Each write bit sits three places above the read bit of its state: PreOp 0x01 becomes 0x08,
// SafeOp 0x02 becomes 0x10 and Op 0x04 becomes 0x20.
bool WritableNow(const OdEntry& e, uint8_t alState) { return (e.access & (ReadBit(alState) << 3)) != 0; }

// Lowest byte first: 0x1234 in 2 bytes becomes 34 12. The size must not exceed 8, because shifting
// by 64 or more is undefined.
std::vector<uint8_t> Le(uint64_t value, std::size_t bytes) {
  std::vector<uint8_t> b(bytes);
  for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return b;
}

OdEntry Number(uint8_t sub, uint16_t type, uint16_t bits, uint16_t access, uint64_t value, std::string name) {
  return OdEntry{sub, type, bits, access, Le(value, bits / 8u), std::move(name)};
}

std::string SubName(unsigned sub) {
  std::string s = "SubIndex 000";
  s[9] = static_cast<char>('0' + sub / 100 % 10);
  s[10] = static_cast<char>('0' + sub / 10 % 10);
  s[11] = static_cast<char>('0' + sub % 10);
  return s;
}

// Keeps the last match, so of two entries with the same subindex the later one is used. The
// pointer leads into the object's entry vector and dies when that vector grows; null means no such
// subindex.
template <typename Object>
auto* EntryOf(Object& o, uint8_t sub) {
  decltype(&o.entries[0]) found = nullptr;
  for (auto& e : o.entries) {
    if (e.subIndex == sub) found = &e;
  }
  return found;
}

// Bits copied least significant first, as the complete-access layout packs
// them.
void CopyBits(const uint8_t* from, std::size_t fromBit, uint8_t* to, std::size_t toBit, std::size_t bits) {
  if (fromBit % 8 == 0 && toBit % 8 == 0 && bits % 8 == 0) {
    std::memcpy(to + toBit / 8, from + fromBit / 8, bits / 8);
    return;
  }
  // Bits are set or cleared one at a time, so neighbours in a shared target byte survive: 3 bits
  // copied to offset 2 touch only bits 2 to 4.
  for (std::size_t i = 0; i < bits; ++i) {
    const std::size_t f = fromBit + i, t = toBit + i;
    const auto mask = static_cast<uint8_t>(1u << (t % 8));
    if ((from[f / 8] >> (f % 8)) & 1u) {
      to[t / 8] |= mask;
    } else {
      to[t / 8] = static_cast<uint8_t>(to[t / 8] & ~mask);
    }
  }
}

// The entries a complete access moves, from subindex 1 up to the count in
// subindex 0, each with its bit offset: readable entries for an upload,
// writable ones for a download; entries longer than 7 bits (but padding)
// start on a byte. Returns the bits after subindex 0's 16.
template <typename Object, typename F>
std::size_t Laid(Object& o, bool upload, F each) {
  // The limit is the current value of subindex 0, not the number of entries described: with 2
  // stored there, subindexes 3 and up are left out.
  const OdEntry* count = EntryOf(o, 0);
  const unsigned last = count != nullptr && !count->value.empty() ? count->value[0] : 255u;
  std::size_t bit = 0;
  for (auto& e : o.entries) {
    if (e.subIndex == 0 || e.subIndex > last || e.bitLength == 0) continue;
    // The AL state plays no part here, so offsets are the same in each state; CompleteLayout
    // checks the state through its callback.
    if ((e.access & (upload ? kAccessRead : kAccessWrite)) == 0) continue;
    // A 1-bit entry followed by a 16-bit one puts the second at bit 8, for 24 bits in all.
    if (e.bitLength > 7 && bit % 8 != 0 && e.dataType != 0) bit = (bit + 7) / 8 * 8;
    if (!each(e, bit)) return SIZE_MAX;
    bit += e.bitLength;
  }
  return bit;
}

// Appends a visible string without its terminator.
std::size_t PutName(const std::string& name, std::span<uint8_t> out, std::size_t at) {
  // A name that does not fit is cut. The inner min keeps the subtraction from wrapping when the
  // position lies past the end.
  const std::size_t n = std::min(name.size(), out.size() - std::min(at, out.size()));
  if (n != 0) std::memcpy(out.data() + at, name.data(), n);
  return at + n;
}

}  // namespace

// Described objects come first, then generated ones for the indexes still free, then sorting and
// sizing. The methods below change values and scripts but add no object or entry, which keeps
// positions and pointers valid.
ObjectDictionary::ObjectDictionary(const SlaveDescription& d) {
  objects_ = d.mailboxSetup.objects;
  auto add = [this](OdObject o) {
    // The first object with an index wins: a described 0x1018 displaces the generated one, and of
    // two PDOs with one index the earlier stays.
    const bool described =
        std::any_of(objects_.begin(), objects_.end(), [&o](const OdObject& x) { return x.index == o.index; });
    if (!described) objects_.push_back(std::move(o));
  };
  add({0x1000, kObjectVar, 0, "Device type", {Number(0, kDtUint32, 32, kAccessRead, 0, "Device type")}});
  add({0x1018, kObjectRecord, kDtIdentity, "Identity",
       {Number(0, kDtUint8, 8, kAccessRead, 4, "Number of entries"),
        Number(1, kDtUint32, 32, kAccessRead, d.vendorId, "Vendor ID"),
        Number(2, kDtUint32, 32, kAccessRead, d.productCode, "Product code"),
        Number(3, kDtUint32, 32, kAccessRead, d.revision, "Revision"),
        Number(4, kDtUint32, 32, kAccessRead, d.serial, "Serial number")}});
  // PDO mapping: subindex n holds index << 16 | subindex << 8 | bit length.
  for (const Pdo& p : d.pdos) {
    OdObject o{p.index, kObjectRecord, kDtPdoMapping, p.name.empty() ? (p.output ? "RxPDO mapping" : "TxPDO mapping") : p.name,
               {Number(0, kDtUint8, 8, kAccessPdoObject, p.entries.size(), "Number of entries")}};
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
      const PdoEntry& e = p.entries[i];
      // Index 0x6040, subindex 0 and 16 bits give 0x60400010.
      const uint32_t mapping = static_cast<uint32_t>(e.index) << 16 | static_cast<uint32_t>(e.subIndex) << 8 | e.bitLength;
      o.entries.push_back(Number(static_cast<uint8_t>(i + 1), kDtUint32, 32, kAccessPdoObject, mapping, SubName(static_cast<unsigned>(i + 1))));
    }
    add(std::move(o));
  }
  // Sync-manager types (1 mailbox out, 2 mailbox in, 3 outputs, 4 inputs)
  // and, per process-data sync manager, the PDOs assigned to it.
  const bool mailbox = d.mailboxOut.size != 0;
  if (mailbox || !d.processDataSms.empty()) {
    // The mailbox takes sync managers 0 and 1. With process data on 2 and 3 the count becomes 4
    // and the types 1, 2, 3, 4; an unused index in between keeps type 0.
    unsigned count = mailbox ? 2u : 0u;
    for (const ProcessDataSm& s : d.processDataSms) count = std::max(count, s.index + 1u);
    count = std::min(count, 32u);
    std::vector<uint8_t> types(count, 0);
    if (mailbox) {
      types[0] = 1;
      types[1] = 2;
    }
    for (const ProcessDataSm& s : d.processDataSms) {
      if (s.index < count) types[s.index] = s.outputs ? 3 : 4;
    }
    OdObject o{0x1C00, kObjectArray, 0, "Sync manager type", {Number(0, kDtUint8, 8, kAccessRead, count, "Number of entries")}};
    for (unsigned n = 0; n < count; ++n) {
      o.entries.push_back(Number(static_cast<uint8_t>(n + 1), kDtUint8, 8, kAccessRead, types[n], SubName(n + 1)));
    }
    add(std::move(o));
    for (const ProcessDataSm& s : d.processDataSms) {
      if (s.index >= 32) continue;
      OdObject a{static_cast<uint16_t>(0x1C10 + s.index), kObjectArray, 0, s.outputs ? "RxPDO assign" : "TxPDO assign", {}};
      std::vector<uint16_t> assigned;
      for (const Pdo& p : d.pdos) {
        if (p.sm == s.index) assigned.push_back(p.index);
      }
      a.entries.push_back(Number(0, kDtUint8, 8, kAccessPdoObject, assigned.size(), "Number of entries"));
      for (std::size_t i = 0; i < assigned.size() && i < 254; ++i) {
        a.entries.push_back(Number(static_cast<uint8_t>(i + 1), kDtUint16, 16, kAccessPdoObject, assigned[i], SubName(static_cast<unsigned>(i + 1))));
      }
      add(std::move(a));
    }
  }

  std::sort(objects_.begin(), objects_.end(), [](const OdObject& a, const OdObject& b) { return a.index < b.index; });
  // scripts_[i] belongs to objects_[i], so it is sized only after the last add and the sort.
  // Position's binary search needs the index order too.
  scripts_.resize(objects_.size());
  for (OdObject& o : objects_) {
    // Laid packs entries in this order, and back() is taken as the highest subindex here and in
    // ObjectDescription.
    std::sort(o.entries.begin(), o.entries.end(), [](const OdEntry& a, const OdEntry& b) { return a.subIndex < b.subIndex; });
    // An array or record described without subindex 0 counts its entries there.
    if (o.objectCode != kObjectVar && !o.entries.empty() && o.entries[0].subIndex != 0) {
      // Inserted before the loop below so that this entry gets its room as well. Entries 1, 2 and
      // 5 give a count of 5.
      o.entries.insert(o.entries.begin(), Number(0, kDtUint8, 8, kAccessRead, o.entries.back().subIndex, "Number of entries"));
    }
    for (OdEntry& e : o.entries) {
      // Fixed types always hold their size; every value keeps its room so
      // downloads never allocate.
      if (!IsVariable(e.dataType) || e.value.size() > Bytes(e)) e.value.resize(Bytes(e), 0);
      e.value.reserve(Bytes(e));
      largest_ = std::max(largest_, Bytes(e));
    }
    if (o.objectCode != kObjectVar) {
      // Readable and writable entries may differ, so each direction is measured. Uploading the
      // generated identity object takes 2 + 16 = 18 bytes.
      for (const bool upload : {true, false}) {
        const std::size_t bits = Laid(o, upload, [](const OdEntry&, std::size_t) { return true; });
        largest_ = std::max(largest_, 2 + (bits + 7) / 8);
      }
    }
  }
}

// Returns objects_.size() when the index is absent, so callers must compare before using the
// result as a subscript.
std::size_t ObjectDictionary::Position(uint16_t index) const {
  const auto it = std::lower_bound(objects_.begin(), objects_.end(), index,
                                   [](const OdObject& o, uint16_t i) { return o.index < i; });
  return it != objects_.end() && it->index == index ? static_cast<std::size_t>(it - objects_.begin()) : objects_.size();
}

const OdObject* ObjectDictionary::Find(uint16_t index) const {
  const std::size_t at = Position(index);
  return at < objects_.size() ? &objects_[at] : nullptr;
}

const OdEntry* ObjectDictionary::Find(uint16_t index, uint8_t subIndex) const {
  const OdObject* o = Find(index);
  return o != nullptr ? EntryOf(*o, subIndex) : nullptr;
}

// Copies the stored value without checking access rights or calling the compute function, so a
// computed entry shows what was last stored.
bool ObjectDictionary::Value(uint16_t index, uint8_t subIndex, std::vector<uint8_t>* out) const {
  const OdEntry* e = Find(index, subIndex);
  if (e == nullptr || out == nullptr) return false;
  *out = e->value;
  return true;
}

// Ignores access rights and scripted aborts; Download calls it only after CheckDownload has
// passed. A value longer than the entry is refused and changes nothing.
bool ObjectDictionary::SetValue(uint16_t index, uint8_t subIndex, std::span<const uint8_t> value) {
  const std::size_t at = Position(index);
  OdEntry* e = at < objects_.size() ? EntryOf(objects_[at], subIndex) : nullptr;
  if (e == nullptr || value.size() > Bytes(*e)) return false;
  if (IsVariable(e->dataType)) {
    e->value.assign(value.begin(), value.end());
  } else {
    // A shorter value is extended with zeros: 34 12 in a 4-byte entry becomes 34 12 00 00. The
    // copy relies on the constructor having given fixed types their whole size.
    std::fill(e->value.begin(), e->value.end(), uint8_t{0});
    std::copy(value.begin(), value.end(), e->value.begin());
  }
  return true;
}

// A direction other than Upload or Download sets both codes, since each test excludes only the
// opposite one. Code 0 lifts the abort.
bool ObjectDictionary::ScriptAbort(uint16_t index, SdoDirection direction, uint32_t code) {
  const std::size_t at = Position(index);
  if (at == objects_.size()) return false;
  if (direction != SdoDirection::Download) scripts_[at].abortUpload = code;
  if (direction != SdoDirection::Upload) scripts_[at].abortDownload = code;
  return true;
}

// The delay is only stored here and handed back by Delay; Upload and Download do not wait.
bool ObjectDictionary::ScriptDelay(uint16_t index, uint64_t ns) {
  const std::size_t at = Position(index);
  if (at == objects_.size()) return false;
  scripts_[at].delayNs = ns;
  return true;
}

bool ObjectDictionary::SetComputed(uint16_t index, OdCompute compute) {
  const std::size_t at = Position(index);
  if (at == objects_.size()) return false;
  scripts_[at].compute = std::move(compute);
  return true;
}

uint64_t ObjectDictionary::Delay(uint16_t index) const {
  const std::size_t at = Position(index);
  return at < objects_.size() ? scripts_[at].delayNs : 0;
}

// Access is checked before compute runs, so a refused read leaves the value alone. kAbortWriteOnly
// also answers an entry that is readable only in another state. On an abort the length is not set.
uint32_t ObjectDictionary::UploadEntry(std::size_t object, OdEntry& e, const SdoAccess& a, std::span<uint8_t> out,
                                       std::size_t* length) {
  if (!ReadableNow(e, a.alState)) return kAbortWriteOnly;
  if (scripts_[object].compute) {
    e.value.resize(Bytes(e), 0);  // within the reserved room
    scripts_[object].compute(objects_[object].index, e.subIndex, a.nowNs, e.value);
  }
  if (e.value.size() > out.size()) return kAbortOutOfMemory;
  std::copy(e.value.begin(), e.value.end(), out.begin());
  *length = e.value.size();
  return 0;
}

// Finds the size of a complete access and whether it is allowed, without moving data. One entry
// closed in the current state refuses the whole access. Four 32-bit entries take 18 bytes from
// subindex 0 and 16 from subindex 1.
uint32_t ObjectDictionary::CompleteLayout(const OdObject& o, const SdoAccess& a, bool upload, std::size_t* bytes) const {
  if (o.objectCode == kObjectVar || a.subIndex > 1) return kAbortUnsupportedAccess;
  uint32_t refused = 0;
  const std::size_t bits = Laid(o, upload, [&](const OdEntry& e, std::size_t) {
    if (upload ? ReadableNow(e, a.alState) : WritableNow(e, a.alState)) return true;
    refused = upload ? kAbortWriteOnly : kAbortReadOnly;
    return false;
  });
  // This has to come before the bit count is used, which is SIZE_MAX after a refusal.
  if (refused != 0) return refused;
  // Subindex 0 travels as 16 bits when the access starts there.
  *bytes = (bits + 7) / 8 + (a.subIndex == 0 ? 2u : 0u);
  return 0;
}

// A scripted abort comes before the subindex and access checks, so it hides their codes.
uint32_t ObjectDictionary::Upload(const SdoAccess& a, std::span<uint8_t> out, std::size_t* length) {
  const std::size_t at = Position(a.index);
  if (at == objects_.size()) return kAbortNoObject;
  if (scripts_[at].abortUpload != 0) return scripts_[at].abortUpload;
  OdObject& o = objects_[at];
  if (!a.completeAccess) {
    OdEntry* e = EntryOf(o, a.subIndex);
    return e == nullptr ? kAbortNoSubIndex : UploadEntry(at, *e, a, out, length);
  }
  std::size_t bytes = 0;
  if (const uint32_t code = CompleteLayout(o, a, true, &bytes); code != 0) return code;
  if (bytes > out.size()) return kAbortOutOfMemory;
  // Alignment gaps and the high byte of subindex 0 are not written below and rely on these zeros.
  std::fill_n(out.begin(), bytes, uint8_t{0});
  const std::size_t base = a.subIndex == 0 ? 16u : 0u;
  if (a.subIndex == 0) {
    const OdEntry* count = EntryOf(o, 0);
    if (count != nullptr && ReadableNow(*count, a.alState) && !count->value.empty()) out[0] = count->value[0];
  }
  // This is the same walk as in CompleteLayout, so the offsets fit the checked size. It skips
  // subindex 0, so compute is not asked for the count.
  Laid(o, true, [&](OdEntry& e, std::size_t bit) {
    if (scripts_[at].compute) {
      e.value.resize(Bytes(e), 0);
      scripts_[at].compute(o.index, e.subIndex, a.nowNs, e.value);
    }
    // A variable value shorter than its size reads zero past its end.
    const std::size_t bits = std::min<std::size_t>(e.bitLength, e.value.size() * 8u);
    CopyBits(e.value.data(), 0, out.data(), base + bit, bits);
    return true;
  });
  *length = bytes;
  return 0;
}

// Changes nothing and needs only the length, so it can run before the data is there.
uint32_t ObjectDictionary::CheckDownload(const SdoAccess& a, std::size_t length) const {
  const std::size_t at = Position(a.index);
  if (at == objects_.size()) return kAbortNoObject;
  if (scripts_[at].abortDownload != 0) return scripts_[at].abortDownload;
  const OdObject& o = objects_[at];
  if (!a.completeAccess) {
    const OdEntry* e = EntryOf(o, a.subIndex);
    if (e == nullptr) return kAbortNoSubIndex;
    if (!WritableNow(*e, a.alState)) return kAbortReadOnly;
    if (IsVariable(e->dataType)) return length <= Bytes(*e) ? 0 : kAbortLengthTooHigh;
    return length == Bytes(*e) ? 0 : kAbortLength;
  }
  std::size_t bytes = 0;
  if (const uint32_t code = CompleteLayout(o, a, false, &bytes); code != 0) return code;
  return length == bytes ? 0 : kAbortLength;
}

// The check covers the whole access before anything is stored, so a refused download leaves the
// values as they were. It also ensures that Position finds the object.
uint32_t ObjectDictionary::Download(const SdoAccess& a, std::span<const uint8_t> data) {
  if (const uint32_t code = CheckDownload(a, data.size()); code != 0) return code;
  OdObject& o = objects_[Position(a.index)];
  if (!a.completeAccess) {
    SetValue(a.index, a.subIndex, data);
    return 0;
  }
  const std::size_t base = a.subIndex == 0 ? 16u : 0u;
  Laid(o, false, [&](OdEntry& e, std::size_t bit) {
    // Starting from zeros clears the unused high bits of an entry that does not fill its last
    // byte. A variable value takes its full size here, since the layout carries no length for it.
    e.value.assign(Bytes(e), 0);
    CopyBits(data.data(), base + bit, e.value.data(), 0, e.bitLength);
    return true;
  });
  // Written last because Laid takes its limit from this value: storing a new count first would
  // give a layout other than the one just checked. A count not writable now is skipped without an
  // abort.
  if (a.subIndex == 0) {
    OdEntry* count = EntryOf(o, 0);
    if (count != nullptr && WritableNow(*count, a.alState) && !count->value.empty()) count->value[0] = data[0];
  }
  return 0;
}

// An upper bound on the answers of the three methods below. Describing a 4-byte entry with a
// 12-letter name takes at most 10 + 4 + 12 + 12 = 38 bytes, and this returns at least 48.
std::size_t ObjectDictionary::ServiceDataLimit() const {
  std::size_t longest = 0;
  for (const OdObject& o : objects_) {
    longest = std::max(longest, o.name.size());
    for (const OdEntry& e : o.entries) longest = std::max(longest, e.name.size() + 4 + 3 * Bytes(e));
  }
  return std::max(2 + 2 * objects_.size(), 10 + longest) + 10;
}

uint32_t ObjectDictionary::ObjectList(uint16_t listType, std::span<uint8_t> out, std::size_t* length) const {
  if (listType > kListSettings) return kAbortValueRange;
  // Indexed by list type, which the check above keeps at 5 or below. The first two slots are not
  // consulted: type 1 returns earlier and type 0 is not passed to the lambda.
  static constexpr uint16_t kFlags[] = {0, 0, kAccessRxPdo, kAccessTxPdo, kAccessBackup, kAccessSettings};
  auto listed = [](const OdObject& o, uint16_t type) {
    if (type == kListAll) return true;
    return std::any_of(o.entries.begin(), o.entries.end(), [type](const OdEntry& e) { return (e.access & kFlags[type]) != 0; });
  };
  std::size_t at = 0;
  auto put = [&](uint16_t v) {
    if (at + 2 > out.size()) return false;
    Put16(out.data() + at, v);
    at += 2;
    return true;
  };
  if (!put(listType)) return kAbortOutOfMemory;
  if (listType == kListCounts) {
    for (uint16_t type = kListAll; type <= kListSettings; ++type) {
      const auto n = std::count_if(objects_.begin(), objects_.end(), [&](const OdObject& o) { return listed(o, type); });
      if (!put(static_cast<uint16_t>(n))) return kAbortOutOfMemory;
    }
  } else {
    for (const OdObject& o : objects_) {
      if (listed(o, listType) && !put(o.index)) return kAbortOutOfMemory;
    }
  }
  *length = at;
  return 0;
}

uint32_t ObjectDictionary::ObjectDescription(uint16_t index, std::span<uint8_t> out, std::size_t* length) const {
  const OdObject* o = Find(index);
  if (o == nullptr) return kAbortNoObject;
  if (out.size() < 6) return kAbortOutOfMemory;
  uint16_t type = o->dataType;
  if (type == 0 && !o->entries.empty()) {
    // A variable's own type, an array's element type.
    const OdEntry* e = o->objectCode == kObjectArray && o->entries.size() > 1 ? &o->entries[1] : &o->entries[0];
    type = e->dataType;
  }
  Put16(out.data(), index);
  Put16(out.data() + 2, type);
  out[4] = o->entries.empty() ? 0 : o->entries.back().subIndex;
  out[5] = o->objectCode;
  *length = PutName(o->name, out, 6);
  return 0;
}

uint32_t ObjectDictionary::EntryDescription(uint16_t index, uint8_t subIndex, std::span<uint8_t> out,
                                            std::size_t* length, uint8_t valueInfo) const {
  const OdObject* o = Find(index);
  if (o == nullptr) return kAbortNoObject;
  const OdEntry* e = EntryOf(*o, subIndex);
  if (e == nullptr) return kAbortNoSubIndex;
  const std::vector<uint8_t>* const values[] = {&e->defaultValue, &e->minimum, &e->maximum};
  const uint8_t valueFlags[] = {kValueInfoDefault, kValueInfoMinimum, kValueInfoMaximum};
  // Collects the parts that were both asked for and present, and goes out in byte 3 to tell the
  // reader what follows. Asking for everything on a 16-bit entry that has just a default gives
  // that one flag and a need of 12.
  uint8_t given = (valueInfo & kValueInfoUnit) != 0 && e->hasUnit ? kValueInfoUnit : 0;
  std::size_t need = 10 + (given != 0 ? 4 : 0);
  for (std::size_t i = 0; i < 3; ++i) {
    if ((valueInfo & valueFlags[i]) == 0 || values[i]->empty()) continue;
    given = static_cast<uint8_t>(given | valueFlags[i]);
    need += Bytes(*e);
  }
  // The name is not part of the need, so a small buffer shortens it instead of causing an abort.
  if (out.size() < need) return kAbortOutOfMemory;
  Put16(out.data(), index);
  out[2] = subIndex;
  out[3] = given;
  Put16(out.data() + 4, e->dataType);
  Put16(out.data() + 6, e->bitLength);
  Put16(out.data() + 8, e->access);
  std::size_t at = 10;
  if ((given & kValueInfoUnit) != 0) {
    Put32(out.data() + at, e->unitType);
    at += 4;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if ((given & valueFlags[i]) == 0) continue;
    // Shorter values are zero-filled to the entry's size, as stored values are.
    std::fill_n(out.begin() + static_cast<long>(at), Bytes(*e), uint8_t{0});
    std::copy_n(values[i]->begin(), std::min(values[i]->size(), Bytes(*e)), out.begin() + static_cast<long>(at));
    at += Bytes(*e);
  }
  *length = PutName(e->name, out, at);
  return 0;
}

}  // namespace ecatsim
