/* Process-image variables: the loader's copy, the name table, the master's
 * lists and storage registration, and the layouts. */
#include "src_impl/ecatprocessimage_impl/ecatpi.h"

#include <string.h>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"

namespace {

// Keeps each loaded variable in two shapes: a bit size and offset in the master's input or output
// list, and a named entry in a hash table. A table entry owns its name and a separately allocated
// info block, and the address of that block is the handle callers and the storage work with.
// EcatMasterAddVariable feeds list and table from the loader's copy and registers new handles; the
// queries then hash a name or walk the buckets in order. The layout step moves commands, lists and
// table together, so it belongs after loading. Nothing here takes a lock itself.
constexpr uint32_t kDjb2Start = 5381;
constexpr uint32_t kLayoutShiftBytes = 10;
// The same distance in bits, 80, because commands and image sizes count bytes while variables
// count bits.
constexpr uint32_t kLayoutShiftBits = kLayoutShiftBytes * 8u;
// "auto" shifts only when both images start above this offset.
constexpr uint32_t kAutoMinOffset = 15;
constexpr size_t kLayoutNameSize = sizeof(EcatIniParams::piLayout);
// The code for a missing table.
constexpr uint32_t kNoTable = ECAT_E_NOTFOUND_DRVOP;

// Reads the bytes as unsigned so that names with bytes above 0x7F land in the same bucket whether
// char is signed or not. The sum may wrap, which is defined for uint32_t. "a" gives 5381 * 33 + 97
// = 177670 before the modulo.
uint32_t BucketOf(const char* name) {
  uint32_t hash = kDjb2Start;
  for (const auto* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) hash = hash * 33u + *c;
  return hash % ECAT_PI_BUCKETS;
}

// The copy belongs to the caller and goes back through EcatFreeEx. Text must not be null; a null
// result means no memory.
char* Duplicate(const char* text) {
  const size_t size = strlen(text) + 1;
  auto* copy = static_cast<char*>(EcatMallocEx(size));
  if (copy != nullptr) memcpy(copy, text, size);
  return copy;
}

// Compares the full name after hashing, since different names can share a bucket. The comparison
// is exact, case included. The returned entry sits in an array that AddToTable may reallocate, so
// keep entry->info rather than the entry across an add.
EcatPiEntry* Find(const EcatPi* table, const char* name) {
  const EcatPiBucket& bucket = table->buckets[BucketOf(name)];
  for (uint32_t i = 0; i < bucket.count; ++i)
    if (strcmp(bucket.entries[i].name, name) == 0) return &bucket.entries[i];
  return nullptr;
}

// The n-th entry in table order, or null.
const EcatPiEntry* EntryAt(const EcatPi* table, uint32_t n) {
  // Table order is bucket by bucket, and by insertion within a bucket. With bucket counts 2, 0, 3
  // and n = 3, n drops to 1 after the first bucket, stays 1 at the empty one and picks the second
  // entry of the third. A later add to an earlier bucket therefore shifts the numbers of the
  // entries behind it.
  if (n >= table->variableCount) return nullptr;
  for (uint32_t b = 0; b < table->bucketCount; ++b) {
    const EcatPiBucket& bucket = table->buckets[b];
    if (n < bucket.count) return &bucket.entries[n];
    n -= bucket.count;
  }
  return nullptr;
}

// Calls visit(entry) for every entry in table order until it returns true;
// returns that entry, or null.
template <class Visit>
const EcatPiEntry* Walk(const EcatPi* table, Visit visit) {
  // A visitor that always returns false sees the whole table, which is how listing and shifting
  // use it. The entry is const but its info pointer is not, so a visitor can change the info in
  // place; it must not add or remove entries.
  for (uint32_t b = 0; b < table->bucketCount; ++b) {
    const EcatPiBucket& bucket = table->buckets[b];
    for (uint32_t i = 0; i < bucket.count; ++i)
      if (visit(bucket.entries[i])) return &bucket.entries[i];
  }
  return nullptr;
}

// Ends the life of every handle given out from this table. Pointers and counts are reset while the
// bucket array itself stays, so the table can be filled again or freed afterwards.
void FreeEntries(EcatPi* table) {
  for (uint32_t b = 0; b < table->bucketCount; ++b) {
    EcatPiBucket& bucket = table->buckets[b];
    for (uint32_t i = 0; i < bucket.count; ++i) {
      EcatFreeEx(bucket.entries[i].name);
      EcatFreeEx(bucket.entries[i].info);
    }
    EcatFreeEx(bucket.entries);
    bucket.entries = nullptr;
    bucket.count = 0;
  }
  table->variableCount = 0;
}

// A field whose flag is missing becomes 0 instead of the variable's raw value. On a repeated name
// this also overwrites what an earlier variable had set.
void Fill(EcatPiVariableInfo* info, uint8_t direction, const EcatVariable* variable) {
  info->direction = direction;
  info->dataType = (variable->flags & DESC_VAR_DATATYPE) != 0 ? variable->dataType : 0u;
  info->bitSize = (variable->flags & DESC_VAR_BITSIZE) != 0 ? variable->bitSize : 0u;
  info->bitOffset = (variable->flags & DESC_VAR_BITOFFS) != 0 ? variable->bitOffset : 0u;
}

// EcatPiAddVariable with its handle and whether an entry was appended.
uint32_t AddToTable(EcatPi* table, uint8_t direction, const EcatVariable* variable, const EcatPiVariableInfo** handle,
                    bool* appended) {
  // The handle and appended outputs are written only on success, apart from appended, which is
  // already false when memory runs out; callers initialise both.
  if (table == nullptr || variable == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((variable->flags & DESC_VAR_NAME) == 0 || variable->name == nullptr) return ECAT_E_LOADCONFIGVERIFY;
  *appended = false;
  // A repeated name updates the info block in place, direction included. Handles already given out
  // stay valid and show the new values, and the variable count does not change.
  if (EcatPiEntry* existing = Find(table, variable->name)) {
    Fill(existing->info, direction, variable);
    *handle = existing->info;
    return ECAT_S_NOERROR;
  }
  // All three allocations are obtained before the table is touched, so running out of memory
  // leaves count and entries as they were. The array is grown only once name and info exist.
  EcatPiBucket& bucket = table->buckets[BucketOf(variable->name)];
  char* name = Duplicate(variable->name);
  auto* info = static_cast<EcatPiVariableInfo*>(EcatMallocEx(sizeof(EcatPiVariableInfo)));
  auto* grown = name != nullptr && info != nullptr
                    ? static_cast<EcatPiEntry*>(EcatReallocEx(bucket.entries, (bucket.count + 1u) * sizeof(EcatPiEntry)))
                    : nullptr;
  if (grown == nullptr) {
    EcatFreeEx(name);
    EcatFreeEx(info);
    return ECAT_E_NOMEMORY;
  }
  // Clears whatever Fill does not set, so no uninitialised bytes reach a caller that copies the
  // info.
  memset(info, 0, sizeof *info);
  Fill(info, direction, variable);
  bucket.entries = grown;
  // The name and info now belong to the bucket and are released by FreeEntries. Growing the array
  // later moves only these pointer pairs, not the info block, which is why a handle survives
  // further adds.
  bucket.entries[bucket.count++] = EcatPiEntry{name, info};
  ++table->variableCount;
  *handle = info;
  *appended = true;
  return ECAT_S_NOERROR;
}

// Must run once per info block, hence the appended flag in AddToTable. A master without a storage
// object answers ECAT_E_NOTIMPL.
uint32_t Register(EcatMaster* master, const EcatPiVariableInfo* handle) {
  if (master->object == nullptr) return ECAT_E_NOTIMPL;
  return EcatStorageCallAdd(master->object, EcatPiVariableKey(handle), ECAT_STORAGE_PIVARIABLES, master->handle);
}

// The variable-listing queries of both directions and widths.
template <class Value, class Count>
uint32_t ListVariables(const EcatMaster* master, bool inputs, uint8_t multiBit, uint32_t maximum, Value* bitOffsets,
                       Value* bitSizes, Count* count) {
  // The narrow and the Ex queries share this body; Value and Count are 16 bits wide for the former
  // and 32 for the latter.
  if (master == nullptr || count == nullptr) return ECAT_E_INVALIDARG;
  const EcatMasterVarEntry* entries = inputs ? master->inputVariables : master->outputVariables;
  const uint16_t entryCount = inputs ? master->inputVariableCount : master->outputVariableCount;
  // A non-zero multiBit leaves out variables of fewer than two bits; the same test serves
  // counting, checking and copying, so the three agree.
  auto matches = [&](const EcatMasterVarEntry& entry) { return multiBit == 0 || entry.bitSize >= 2; };
  // A maximum of 0 asks for the number of matches only, and the arrays may then be null. A caller
  // can size its arrays with this call first.
  if (maximum == 0) {
    Count number = 0;
    for (uint16_t i = 0; i < entryCount; ++i)
      if (matches(entries[i])) ++number;
    *count = number;
    return ECAT_S_NOERROR;
  }
  if (bitOffsets == nullptr || bitSizes == nullptr) return ECAT_E_INVALIDARG;
  // A narrow form refuses an entry it cannot hold, before writing anything:
  // a cut offset would point the caller at other bits.
  constexpr uint32_t kLargest = static_cast<Value>(~Value{0});
  // Looks at exactly the entries the copy loop will take, so a large offset beyond the maximum
  // does not spoil the call. In 16 bits, offset 70000 would be cut to 4464; the call is refused
  // instead. In the 32-bit form the test cannot fail.
  Count checked = 0;
  for (uint16_t i = 0; i < entryCount && checked < maximum; ++i) {
    if (!matches(entries[i])) continue;
    if (entries[i].bitOffset > kLargest || entries[i].bitSize > kLargest) return ECAT_E_INVALIDARG;
    ++checked;
  }
  // Entries come in list order, which is load order. With more matches than room the rest is left
  // out, the count says how many were copied and the code is still no error.
  Count copied = 0;
  for (uint16_t i = 0; i < entryCount && copied < maximum; ++i) {
    if (!matches(entries[i])) continue;
    bitOffsets[copied] = static_cast<Value>(entries[i].bitOffset);
    bitSizes[copied] = static_cast<Value>(entries[i].bitSize);
    ++copied;
  }
  *count = copied;
  return ECAT_S_NOERROR;
}

// ---- Layout ----

template <class Visit>
void EachCyclicCommand(EcatMaster* master, Visit visit) {
  // Visits in frame order, then command order within a frame, and AutoShifts depends on that
  // order. The visitor gets the cyclic part by reference, so Shift can edit it. Missing frames,
  // containers and commands are skipped, as are commands of other kinds.
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    const EcatFrame* frame = master->frames[f];
    if (frame == nullptr || frame->container == nullptr) continue;
    for (uint16_t c = 0; c < frame->container->count; ++c) {
      EcatCommand* command = frame->container->commands[c];
      if (command != nullptr && command->kind == ECAT_CMD_KIND_CYCLIC) visit(command->cyclic);
    }
  }
}

// "auto": no command starts inside the one before it in either image, and
// both images start above 15.
bool AutoShifts(EcatMaster* master) {
  struct Image {
    bool seen = false;
    // End of the latest command taken, not the highest end so far, kept in 64 bits so that offset
    // plus length cannot wrap.
    uint64_t previousEnd = 0;
    uint32_t smallest = UINT32_MAX;
    bool overlap = false;
    void Take(uint32_t offset, uint32_t length) {
      // Each offset below the previous end counts, even when the byte ranges are apart: after
      // offset 20 with length 10, offset 30 passes, while 25 and 16 both set overlap. Commands
      // must thus come in ascending order to pass.
      if (seen && offset < previousEnd) overlap = true;
      seen = true;
      previousEnd = static_cast<uint64_t>(offset) + length;
      if (offset < smallest) smallest = offset;
    }
  } inputs, outputs;
  // A command carrying both offsets is judged in both images with the same data length.
  EachCyclicCommand(master, [&](const EcatCommandCyclicPart& part) {
    if ((part.flags & DESC_CMD_INPUT_OFFS) != 0) inputs.Take(part.inputOffs, part.dataLength);
    if ((part.flags & DESC_CMD_OUTPUT_OFFS) != 0) outputs.Take(part.outputOffs, part.dataLength);
  });
  // An image that no command uses keeps smallest at UINT32_MAX and passes. The offset limit is
  // strict: 15 prevents the shift, 16 allows it.
  return !inputs.overlap && !outputs.overlap && inputs.smallest > kAutoMinOffset && outputs.smallest > kAutoMinOffset;
}

// Sizes in bytes, held in 64 bits so that Shift can see a result past 32 bits instead of a wrapped
// one.
struct Ends {
  uint64_t inputs = 0;
  uint64_t outputs = 0;
};

// The byte ends of every command and variable once shifted.
Ends ShiftedEnds(EcatMaster* master) {
  // Only measures and changes nothing, so Shift can still refuse afterwards.
  Ends ends;
  auto raise = [](uint64_t* end, uint64_t value) {
    if (value > *end) *end = value;
  };
  EachCyclicCommand(master, [&](const EcatCommandCyclicPart& part) {
    if ((part.flags & DESC_CMD_INPUT_OFFS) != 0)
      raise(&ends.inputs, static_cast<uint64_t>(part.inputOffs) + kLayoutShiftBytes + part.dataLength);
    if ((part.flags & DESC_CMD_OUTPUT_OFFS) != 0)
      raise(&ends.outputs, static_cast<uint64_t>(part.outputOffs) + kLayoutShiftBytes + part.dataLength);
  });
  // Rounds the last bit up to a whole byte. Bit offset 12 with size 3 becomes (12 + 80 + 3 + 7) /
  // 8 = 12: the moved bits 92 to 94 lie in byte 11, so the image needs 12 bytes.
  auto cover = [&](uint64_t* end, const EcatMasterVarEntry* entries, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i)
      raise(end, (static_cast<uint64_t>(entries[i].bitOffset) + kLayoutShiftBits + entries[i].bitSize + 7u) / 8u);
  };
  cover(&ends.inputs, master->inputVariables, master->inputVariableCount);
  cover(&ends.outputs, master->outputVariables, master->outputVariableCount);
  // The table is measured besides the lists because EcatPiAddVariable can put a variable into it
  // alone. A direction other than ECAT_PI_INPUT counts as output.
  if (master->pi != nullptr) {
    Walk(master->pi, [&](const EcatPiEntry& entry) {
      uint64_t* end = entry.info->direction == ECAT_PI_INPUT ? &ends.inputs : &ends.outputs;
      raise(end, (static_cast<uint64_t>(entry.info->bitOffset) + kLayoutShiftBits + entry.info->bitSize + 7u) / 8u);
      return false;
    });
  }
  return ends;
}

uint32_t Shift(EcatMaster* master) {
  const Ends ends = ShiftedEnds(master);
  EcatProcessImage* image = master->processImage;
  // The image never shrinks: a size of 100 stays for an end of 60 and becomes 104 for an end of
  // 104. Without an image the ends alone are checked.
  const uint64_t inputs = image != nullptr && image->inputSize > ends.inputs ? image->inputSize : ends.inputs;
  const uint64_t outputs = image != nullptr && image->outputSize > ends.outputs ? image->outputSize : ends.outputs;
  // Every moved offset ends below its image's end, so checking the ends
  // checks them all.
  if (inputs > UINT32_MAX || outputs > UINT32_MAX) return ECAT_E_INVALIDARG;
  // Each call adds another 10 bytes, as nothing records that the shift was done; applying the
  // layout twice to one configuration moves everything twice. Commands, lists and table have to
  // move together, or variables would no longer point at their command's data.
  EachCyclicCommand(master, [](EcatCommandCyclicPart& part) {
    if ((part.flags & DESC_CMD_INPUT_OFFS) != 0) part.inputOffs += kLayoutShiftBytes;
    if ((part.flags & DESC_CMD_OUTPUT_OFFS) != 0) part.outputOffs += kLayoutShiftBytes;
  });
  for (uint16_t i = 0; i < master->inputVariableCount; ++i) master->inputVariables[i].bitOffset += kLayoutShiftBits;
  for (uint16_t i = 0; i < master->outputVariableCount; ++i) master->outputVariables[i].bitOffset += kLayoutShiftBits;
  if (master->pi != nullptr) {
    Walk(master->pi, [](const EcatPiEntry& entry) {
      entry.info->bitOffset += kLayoutShiftBits;
      return false;
    });
  }
  // The image is created anew only when a size really changes; offsets that still fit leave it
  // untouched.
  if (image == nullptr || (inputs == image->inputSize && outputs == image->outputSize)) return ECAT_S_NOERROR;
  return EcatProcessImageCreateProcessImage(image, static_cast<uint32_t>(inputs), static_cast<uint32_t>(outputs)) != 0
             ? ECAT_S_NOERROR
             : ECAT_E_NOMEMORY;
}

}  // namespace

extern "C" {

// ---- Loader's copy ----

EcatVariable* EcatVariableCreate(const DescVariable* desc) {
  // Makes a deep copy, so the descriptor may go away afterwards. Flags are set one by one as parts
  // are taken over, so a set flag for name, comment or mapping means the data is there.
  if (desc == nullptr) return nullptr;
  auto* variable = static_cast<EcatVariable*>(EcatMallocEx(sizeof(EcatVariable)));
  if (variable == nullptr) return nullptr;
  // Zeroed pointers let the failure path hand a half-built variable to EcatVariableDestroy.
  memset(variable, 0, sizeof *variable);
  bool ok = true;
  if ((desc->flags & DESC_VAR_NAME) != 0 && desc->name != nullptr) {
    variable->name = Duplicate(desc->name);
    ok = variable->name != nullptr;
    if (ok) variable->flags |= DESC_VAR_NAME;
  }
  if (ok && (desc->flags & DESC_VAR_COMMENT) != 0 && desc->comment != nullptr) {
    variable->comment = Duplicate(desc->comment);
    ok = variable->comment != nullptr;
    if (ok) variable->flags |= DESC_VAR_COMMENT;
  }
  // A single mapping lives in the mapping field alone and mappings stays null; from two on, the
  // array holds all mappingCount pairs and the field is filled as well. A count above 1 without an
  // array fails the creation. The flag with a count of 0 is dropped.
  if (ok && (desc->flags & DESC_VAR_MAPPING) != 0 && desc->mappingCount > 0) {
    variable->mapping = desc->mapping;
    if (desc->mappingCount > 1) {
      const size_t size = desc->mappingCount * sizeof(DescMappingPair);
      variable->mappings = desc->mappings != nullptr ? static_cast<DescMappingPair*>(EcatMallocEx(size)) : nullptr;
      ok = variable->mappings != nullptr;
      if (ok) memcpy(variable->mappings, desc->mappings, size);
    }
    if (ok) {
      variable->mappingCount = desc->mappingCount;
      variable->flags |= DESC_VAR_MAPPING;
    }
  }
  if (!ok) {
    EcatVariableDestroy(variable);
    return nullptr;
  }
  // Copied whether flagged or not; the three flags taken over below tell which values the
  // descriptor really gave, and Fill goes by them.
  variable->dataType = desc->dataType;
  variable->bitSize = desc->bitSize;
  variable->bitOffset = desc->bitOffs;
  variable->flags |= desc->flags & (DESC_VAR_DATATYPE | DESC_VAR_BITSIZE | DESC_VAR_BITOFFS);
  return variable;
}

void EcatVariableDestroy(EcatVariable* variable) {
  if (variable == nullptr) return;
  EcatFreeEx(variable->name);
  EcatFreeEx(variable->comment);
  EcatFreeEx(variable->mappings);
  EcatFreeEx(variable);
}

// ---- Table ----

EcatPi* EcatPiCreate(void) {
  auto* table = static_cast<EcatPi*>(EcatMallocEx(sizeof(EcatPi)));
  if (table == nullptr) return nullptr;
  auto* buckets = static_cast<EcatPiBucket*>(EcatMallocEx(ECAT_PI_BUCKETS * sizeof(EcatPiBucket)));
  if (buckets == nullptr) {
    EcatFreeEx(table);
    return nullptr;
  }
  // Empty buckets need a null array and a zero count, since the first add passes that array to
  // EcatReallocEx.
  memset(buckets, 0, ECAT_PI_BUCKETS * sizeof(EcatPiBucket));
  table->bucketCount = ECAT_PI_BUCKETS;
  table->buckets = buckets;
  table->variableCount = 0;
  // The filter decides in EcatPiVariableList which entries belong to a given slave or object; a
  // null filter accepts all.
  table->filter = &EcatSlaveFilterPiVarHandle;
  return table;
}

uint32_t EcatPiDestroy(EcatPi* table) {
  if (table == nullptr) return ECAT_E_INVALIDPOINTER;
  // Entries go first, because they are reached through the bucket array freed next. Handles from
  // this table are dead afterwards.
  FreeEntries(table);
  EcatFreeEx(table->buckets);
  EcatFreeEx(table);
  return ECAT_S_NOERROR;
}

// Empties the table but keeps it usable with its filter. Handles obtained before must not be used
// again.
uint32_t EcatPiHookClean(EcatPi* table) {
  if (table == nullptr) return ECAT_E_INVALIDPOINTER;
  FreeEntries(table);
  return ECAT_S_NOERROR;
}

// Adds to the table only: the master's lists and the storage are not told. The variable stays the
// caller's, as its name and values are copied.
uint32_t EcatPiAddVariable(EcatPi* table, uint8_t direction, const EcatVariable* variable) {
  const EcatPiVariableInfo* handle = nullptr;
  bool appended = false;
  return AddToTable(table, direction, variable, &handle, &appended);
}

// Gives a snapshot that later adds or a layout shift do not change, unlike the handle. On an error
// info is left unwritten.
uint32_t EcatPiGetVariable(const EcatPi* table, const char* name, EcatPiVariableInfo* info) {
  if (table == nullptr) return kNoTable;
  if (info == nullptr) return ECAT_E_INVALIDPOINTER;
  const EcatPiVariableInfo* handle = nullptr;
  const uint32_t code = EcatPiGetVariableHandle(table, name, &handle);
  if (code == ECAT_S_NOERROR) *info = *handle;
  return code;
}

// The handle points into the table and stays valid until the table is cleaned or destroyed.
uint32_t EcatPiGetVariableHandle(const EcatPi* table, const char* name, const EcatPiVariableInfo** handle) {
  if (table == nullptr) return kNoTable;
  if (name == nullptr || handle == nullptr) return ECAT_E_INVALIDPOINTER;
  // Looked up in place: a shared scratch copy would race between the
  // callers' threads.
  const EcatPiEntry* entry = Find(table, name);
  if (entry == nullptr) return ECAT_E_ODNOOBJECT;
  *handle = entry->info;
  return ECAT_S_NOERROR;
}

uint32_t EcatPiGetVariableById(const EcatPi* table, uint32_t n, EcatPiVariableInfo* info, char* nameBuffer,
                               uint32_t bufferSize) {
  if (table == nullptr) return kNoTable;
  if (info == nullptr) return ECAT_E_INVALIDPOINTER;
  const EcatPiEntry* entry = EntryAt(table, n);
  if (entry == nullptr) return ECAT_E_NOSLAVEPIREGION;
  *info = *entry->info;
  // Copies at most bufferSize bytes. "Speed" needs 6 with its terminator; with a size of 4 the
  // buffer gets "Spee" and no terminator, and the code is still no error.
  if (nameBuffer != nullptr) {
    const size_t size = strlen(entry->name) + 1;
    memcpy(nameBuffer, entry->name, size < bufferSize ? size : bufferSize);
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatPiGetVariableHandleById(const EcatPi* table, uint32_t n, const EcatPiVariableInfo** handle,
                                     char* nameBuffer, uint8_t copyName) {
  if (table == nullptr) return kNoTable;
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  const EcatPiEntry* entry = EntryAt(table, n);
  if (entry == nullptr) return ECAT_E_NOSLAVEPIREGION;
  *handle = entry->info;
  // No size is passed, so the buffer must hold the longest name in the table with its terminator.
  if (copyName != 0 && nameBuffer != nullptr) memcpy(nameBuffer, entry->name, strlen(entry->name) + 1);
  return ECAT_S_NOERROR;
}

// A missing table counts as empty here, not as an error.
uint32_t EcatPiGetVariablesCount(const EcatPi* table, uint32_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  *count = table != nullptr ? table->variableCount : 0u;
  return ECAT_S_NOERROR;
}

// Finds the entry by the handle's address, so a copied info does not match even with equal
// contents. The handle is only compared and never read, which makes one from another table come
// back as null. The name remains the table's, and the search is linear.
const char* EcatPiVariableName(const EcatPi* table, const EcatPiVariableInfo* handle) {
  if (table == nullptr || handle == nullptr) return nullptr;
  const EcatPiEntry* entry = Walk(table, [&](const EcatPiEntry& candidate) { return candidate.info == handle; });
  return entry != nullptr ? entry->name : nullptr;
}

uint32_t EcatPiGetVariableName(const EcatPi* table, const EcatPiVariableInfo* handle, char* buffer, uint32_t* length) {
  if (table == nullptr) return kNoTable;
  if (handle == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  const char* name = EcatPiVariableName(table, handle);
  if (name == nullptr) return ECAT_E_INVALIDARG;
  const size_t needed = strlen(name) + 1;
  // The given size is read before the needed one replaces it. The needed size is reported on
  // success and on ECAT_E_BUFFERSIZE alike, so a call with a null buffer asks for it: "Speed"
  // reports 6.
  const uint32_t given = *length;
  *length = static_cast<uint32_t>(needed);
  if (buffer == nullptr || given < needed) return ECAT_E_BUFFERSIZE;
  memcpy(buffer, name, needed);
  return ECAT_S_NOERROR;
}

uint32_t EcatPiVariableGetInfo(const EcatPiVariableInfo* handle, EcatPiVariableInfo* info) {
  if (handle == nullptr || info == nullptr) return ECAT_E_INVALIDPOINTER;
  *info = *handle;
  return ECAT_S_NOERROR;
}

uint32_t EcatPiCheckVariableExists(const EcatPi* table, uint8_t direction, uint32_t bitOffset, uint32_t bitSize,
                                   const EcatPiVariableInfo** handle) {
  if (table == nullptr) return kNoTable;
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  // All three values must be equal; a variable that merely overlaps the range does not count. If
  // several match, the first in table order wins.
  const EcatPiEntry* entry = Walk(table, [&](const EcatPiEntry& candidate) {
    const EcatPiVariableInfo& info = *candidate.info;
    return info.direction == direction && info.bitOffset == bitOffset && info.bitSize == bitSize;
  });
  if (entry == nullptr) return ECAT_E_ENTRYEMPTY;
  *handle = entry->info;
  return ECAT_S_NOERROR;
}

uint32_t EcatPiVariableList(const EcatPi* table, const EcatPiVariableInfo** handles, uint32_t* count,
                            const uint16_t* fixedAddress, const uint16_t* index, uint8_t subIndex, uint32_t kind) {
  if (table == nullptr) return kNoTable;
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  // The master's own address owns no PDO entries.
  if (fixedAddress != nullptr && *fixedAddress == 0 && (kind & ECAT_PI_LIST_PDO_ENTRIES) != 0) {
    *count = 0;
    return ECAT_S_NOERROR;
  }
  // Directions and entry kinds are two separate groups of bits, and a group with none set means no
  // restriction. A kind of 0 thus lists everything the filter accepts.
  uint32_t directions = kind & (ECAT_PI_LIST_INPUTS | ECAT_PI_LIST_OUTPUTS);
  if (directions == 0) directions = ECAT_PI_LIST_INPUTS | ECAT_PI_LIST_OUTPUTS;
  uint32_t kinds = kind & ~(ECAT_PI_LIST_INPUTS | ECAT_PI_LIST_OUTPUTS);
  if ((kinds & (ECAT_PI_LIST_PDO_ENTRIES | ECAT_PI_LIST_SLAVE_NAMED)) == 0)
    kinds |= ECAT_PI_LIST_PDO_ENTRIES | ECAT_PI_LIST_SLAVE_NAMED;
  // Read before the count is overwritten at the end; without an array there is no room and the
  // call only counts.
  const uint32_t room = handles != nullptr ? *count : 0u;
  uint32_t found = 0;
  Walk(table, [&](const EcatPiEntry& entry) {
    const EcatPiVariableInfo* info = entry.info;
    const uint32_t direction = info->direction == ECAT_PI_INPUT ? ECAT_PI_LIST_INPUTS : ECAT_PI_LIST_OUTPUTS;
    if ((directions & direction) == 0) return false;
    if (table->filter != nullptr && table->filter(info, fixedAddress, index, subIndex, kinds) != ECAT_S_NOERROR)
      return false;
    // Counting goes on past the room, so the caller learns the full number: with room for 2 and 5
    // matches, two handles are written, the count becomes 5 and the code is ECAT_E_BUFFERSIZE.
    if (found < room) handles[found] = info;
    ++found;
    return false;
  });
  *count = found;
  return handles != nullptr && found > room ? ECAT_E_BUFFERSIZE : ECAT_S_NOERROR;
}

// Being weak, it yields to a normal definition of the same name at link time. It knows no slaves,
// so it accepts entries only when neither a non-zero address nor an index is asked for.
__attribute__((weak)) uint32_t EcatSlaveFilterPiVarHandle(const EcatPiVariableInfo*, const uint16_t* fixedAddress,
                                                          const uint16_t* index, uint8_t, uint32_t) {
  return (fixedAddress == nullptr || *fixedAddress == 0) && index == nullptr ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
}

// ---- Master ----

uint32_t EcatAddVariables(EcatMasterVarEntry** list, uint16_t* count, uint32_t bitSize, uint32_t bitOffset) {
  if (list == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  if (*count == ECAT_PI_MAX_VARIABLES) return ECAT_E_NOMEMORY;
  // The list keeps no capacity: it doubles whenever the count reaches a
  // power of two (from 4), so a load of n variables copies O(n) entries, not
  // O(n^2) as growing by one would.
  const uint32_t n = *count;
  // Capacity is derived from the count alone: 4 on the first add, 8 at count 4, 16 at count 8,
  // none in between. The list must therefore grow only through here. Taking back the last entry is
  // harmless, as a count back at 4 merely asks for 8 again.
  if (n == 0 || (n >= 4 && (n & (n - 1u)) == 0)) {
    const uint32_t capacity = n == 0 ? 4u : n * 2u;
    auto* grown = static_cast<EcatMasterVarEntry*>(EcatReallocEx(*list, capacity * sizeof(EcatMasterVarEntry)));
    if (grown == nullptr) return ECAT_E_NOMEMORY;
    *list = grown;
  }
  (*list)[n] = EcatMasterVarEntry{bitSize, bitOffset};
  ++*count;
  return ECAT_S_NOERROR;
}

// Takes the variable over on success only; on an error return it has not been freed here and the
// caller still owns it.
uint32_t EcatMasterAddVariable(EcatMaster* master, EcatVariable* variable, uint32_t kind) {
  if (master == nullptr || variable == nullptr) return ECAT_E_INVALIDARG;
  if (kind != ECAT_PI_KIND_INPUT && kind != ECAT_PI_KIND_OUTPUT) return ECAT_E_INVALIDARG;
  const bool input = kind == ECAT_PI_KIND_INPUT;
  EcatMasterVarEntry** list = input ? &master->inputVariables : &master->outputVariables;
  uint16_t* listCount = input ? &master->inputVariableCount : &master->outputVariableCount;
  uint32_t code = EcatAddVariables(list, listCount, variable->bitSize, variable->bitOffset);
  if (code != ECAT_S_NOERROR) return code;
  // Only inputs with mappings go this way, and before the table step, so a failure here adds no
  // named entry for the variable.
  if (input && (variable->flags & DESC_VAR_MAPPING) != 0) code = EcatS2SAddMappingOutputsVariables(master, variable);
  const EcatPiVariableInfo* handle = nullptr;
  bool appended = false;
  if (code == ECAT_S_NOERROR)
    code = AddToTable(master->pi, input ? ECAT_PI_INPUT : ECAT_PI_OUTPUT, variable, &handle, &appended);
  if (code != ECAT_S_NOERROR) {
    // Withdraws the list entry just added; its slot is overwritten by the next add. A null table
    // ends up here too, through AddToTable's ECAT_E_INVALIDPOINTER.
    --*listCount;
    return code;
  }
  // A name seen before kept its handle, which is registered already.
  if (appended) code = Register(master, handle);
  if (code != ECAT_S_NOERROR) return code;
  // List and table hold their own copies by now, so the loader's copy is no longer needed.
  EcatVariableDestroy(variable);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetInputVariables(EcatMaster* master, uint8_t multiBit, uint16_t maximum, uint16_t* bitOffsets,
                                     uint16_t* bitSizes, uint16_t* count) {
  return ListVariables(master, true, multiBit, maximum, bitOffsets, bitSizes, count);
}

uint32_t EcatMasterGetOutputVariables(EcatMaster* master, uint8_t multiBit, uint16_t maximum, uint16_t* bitOffsets,
                                      uint16_t* bitSizes, uint16_t* count) {
  return ListVariables(master, false, multiBit, maximum, bitOffsets, bitSizes, count);
}

uint32_t EcatMasterGetInputVariablesEx(EcatMaster* master, uint8_t multiBit, uint32_t maximum, uint32_t* bitOffsets,
                                       uint32_t* bitSizes, uint32_t* count) {
  return ListVariables(master, true, multiBit, maximum, bitOffsets, bitSizes, count);
}

uint32_t EcatMasterGetOutputVariablesEx(EcatMaster* master, uint8_t multiBit, uint32_t maximum, uint32_t* bitOffsets,
                                        uint32_t* bitSizes, uint32_t* count) {
  return ListVariables(master, false, multiBit, maximum, bitOffsets, bitSizes, count);
}

// ---- Layout ----

uint32_t EcatMasterApplyPiLayout(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // The master's own parameters go before the global ones.
  const EcatIniParams* params = master->params != nullptr ? master->params : EcatGetINIParams();
  // One byte longer than the field and zeroed, so a name filling the whole field is still
  // terminated for strcmp. Without parameters it matches neither layout name and nothing moves.
  char layout[kLayoutNameSize + 1] = {};
  if (params != nullptr) memcpy(layout, params->piLayout, kLayoutNameSize);
  return EcatMasterApplyPiLayoutNamed(master, layout);
}

uint32_t EcatMasterApplyPiLayoutNamed(EcatMaster* master, const char* layout) {
  if (master == nullptr || layout == nullptr) return ECAT_E_INVALIDPOINTER;
  // Names are matched exactly, case included; "complete" shifts unconditionally, "auto" only after
  // its check, and an unknown name is accepted without any change.
  bool shift = false;
  if (strcmp(layout, "complete") == 0) shift = true;
  if (strcmp(layout, "auto") == 0) shift = AutoShifts(master);
  return shift ? Shift(master) : ECAT_S_NOERROR;
}

}  // extern "C"
