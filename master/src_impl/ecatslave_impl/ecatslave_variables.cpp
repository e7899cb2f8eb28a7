/* A slave's process-image variables: its post-initialisation (state
 * variable, frame-size check, one variable per mapped PDO entry), and which
 * slave a variable handle belongs to. Runs after a load and in the
 * interface's listings, never in the cyclic path. */
#include <string.h>

#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatslave_impl/ecatslave_internal.h"

namespace {

constexpr char kStateVariableSuffix[] = ".InfoData.State";
constexpr uint32_t kStateVariableType = 8;  // UINT
constexpr uint32_t kStateVariableBits = 16;
// Smallest size asked for, so short names share one allocation: a 40-byte request gets 256 bytes,
// a 300-byte request gets exactly 300.
constexpr uint32_t kNameBufferStart = 256;
constexpr uint32_t kEntryVariableFlags = DESC_VAR_NAME | DESC_VAR_DATATYPE | DESC_VAR_BITSIZE | DESC_VAR_BITOFFS;
constexpr uint8_t kOutputsDirection = 0;
constexpr uint8_t kInputsDirection = 1;

// The name buffer with room for size bytes (at least 256); false when it
// cannot grow.
bool NameRoom(EcatSlave* slave, size_t size) {
  // The buffer only grows, so a slave with many entries builds name after name in the same memory.
  // Each use overwrites the previous name.
  if (size <= slave->nameBufferSize && slave->nameBuffer != nullptr) return true;
  const size_t capacity = size < kNameBufferStart ? kNameBufferStart : size;
  // The size is kept in 32 bits; a larger capacity would be cut off by the cast below and recorded
  // as too small.
  if (capacity > UINT32_MAX) return false;
  auto* grown = static_cast<char*>(EcatRealloc(slave->nameBuffer, capacity));
  // The result goes through a local pointer so that a failed growth leaves the slave's old buffer
  // and its recorded size as they were.
  if (grown == nullptr) return false;
  slave->nameBuffer = grown;
  slave->nameBufferSize = static_cast<uint32_t>(capacity);
  return true;
}

const EcatIniParams* Params(const EcatMaster* master) {
  return master->params != nullptr ? master->params : EcatGetINIParamsEx();
}

// Step 2: the state variable, when it is an input of type UINT and 16 bits
// that lies inside the input image.
void FindStateVariable(EcatSlave* slave) {
  EcatMaster* master = slave->master;
  const size_t length = strlen(slave->name);
  // Every early return here is silent: the slave just stays without a state variable, and
  // post-initialisation carries on.
  if (!NameRoom(slave, length + sizeof kStateVariableSuffix)) return;
  memcpy(slave->nameBuffer, slave->name, length);
  // sizeof counts the terminating zero of the suffix, so this copy also ends the string, and the
  // room requested above includes that byte.
  memcpy(slave->nameBuffer + length, kStateVariableSuffix, sizeof kStateVariableSuffix);
  EcatPiVariableInfo info{};
  if (EcatPiGetVariable(master->pi, slave->nameBuffer, &info) != ECAT_S_NOERROR) return;
  if (info.direction != ECAT_PI_INPUT || info.dataType != kStateVariableType || info.bitSize != kStateVariableBits)
    return;
  // inputSize is in bytes while offsets are in bits, hence the factor of 8 below. Without a
  // process image the size is 0 and no offset can pass.
  const uint32_t imageBits = master->processImage != nullptr ? master->processImage->inputSize : 0;
  // The sum is 64 bits wide so that an offset near the 32-bit limit cannot wrap to a small value.
  // With a 100-byte image (800 bits), offset 784 still fits because 784 + 16 = 800, while 785 is
  // refused.
  if (static_cast<uint64_t>(info.bitOffset) + kStateVariableBits > static_cast<uint64_t>(imageBits) * 8u) return;
  // The offset has meaning only while stateVariablePresent is 1, since post-initialisation resets
  // that flag but not the offset.
  slave->stateVariableOffset = info.bitOffset;
  slave->stateVariablePresent = 1;
  EcatMasterSetProcessImageInputVariable(master, kStateVariableBits, info.bitOffset, 0);
}

// Step 3: every init command must fit a frame of its own.
uint32_t CheckFrameSizes(EcatSlave* slave) {
  const EcatMaster* master = slave->master;
  // The smaller of the two configured limits wins, and 0 means not set: 1514 with a background
  // limit of 800 gives 800, and 1514 with 0 stays 1514.
  uint32_t limit = master->maxFrameSize != 0 ? master->maxFrameSize : ECAT_SLAVE_FRAME_LIMIT;
  const uint32_t background = Params(master)->busloadBgSizeLimit;
  if (background != 0 && background < limit) limit = background;
  for (uint16_t i = 0; i < slave->initCmds->count; ++i) {
    const uint32_t length = EcatCommandGetDataLength(slave->initCmds->commands[i]);
    // Added in 64 bits, so that a huge data length cannot wrap round and appear to fit.
    const uint64_t needed = static_cast<uint64_t>(length) + ECAT_SLAVE_FRAME_OVERHEAD;
    if (needed <= limit) continue;
    // The first command that is too long ends the check, so later ones are not reported. The
    // command number in the message counts from 0.
    EcatSlaveSetError(slave, ECAT_SEVERITY_TRACE, 0,
                      "Init Command No %u for Slave No %u contains %u bytes of data and requires EtherCAT frame size "
                      "%u bytes. Actual frame size limit is %u bytes. Please increase frame size limits.",
                      static_cast<unsigned>(i), static_cast<unsigned>(slave->slaveIndex), static_cast<unsigned>(length),
                      static_cast<unsigned>(needed), static_cast<unsigned>(limit));
    return ECAT_E_FRAMESIZELIMIT;
  }
  return ECAT_S_NOERROR;
}

// Linear search; if an index occurs twice, the first PDO is the one used.
DescRxTxPdo* FindPdo(DescRxTxPdo* pdos, uint16_t count, uint32_t index) {
  for (uint16_t i = 0; i < count; ++i)
    if (pdos[i].index == index) return &pdos[i];
  return nullptr;
}

// Step 5c: the variable of one entry, an existing one at its place or a new
// "<slave>.<pdo>.<entry>".
uint32_t EntryVariable(EcatSlave* slave, const DescRxTxPdo& pdo, DescPdoEntry& entry, uint8_t direction,
                       uint32_t offset) {
  EcatMaster* master = slave->master;
  const EcatPiVariableInfo* handle = nullptr;
  if (EcatPiCheckVariableExists(master->pi, direction, offset, entry.bitLen, &handle) != ECAT_S_NOERROR) {
    // "<slave>.<pdo>.<entry>"
    const char* parts[] = {slave->name, pdo.name != nullptr ? pdo.name : "", entry.name != nullptr ? entry.name : ""};
    size_t size = 0;
    // One extra byte per part covers the two dots and the terminator: "Box", "Out" and "Val" need
    // 3 * 4 = 12 bytes, which is "Box.Out.Val" with its final zero.
    for (const char* part : parts) size += strlen(part) + 1;
    if (!NameRoom(slave, size)) return ECAT_E_NOMEMORY;
    char* at = slave->nameBuffer;
    for (const char* part : parts) {
      const size_t length = strlen(part);
      memcpy(at, part, length);
      at[length] = '.';
      at += length + 1;
    }
    // The loop puts a dot after every part, and the last of these becomes the terminator.
    at[-1] = '\0';
    DescVariable desc{};
    desc.name = slave->nameBuffer;
    desc.dataType = entry.dataType;
    desc.bitSize = entry.bitLen;
    desc.bitOffs = offset;
    desc.flags = kEntryVariableFlags;
    EcatVariable* variable = EcatVariableCreate(&desc);
    if (variable == nullptr) return ECAT_E_NOMEMORY;
    uint32_t code = EcatMasterAddVariable(master, variable,
                                          direction == kInputsDirection ? ECAT_PI_KIND_INPUT : ECAT_PI_KIND_OUTPUT);
    if (code != ECAT_S_NOERROR) {
      // Until the master has accepted the variable it belongs to this function, which must destroy
      // it. After a successful add it is no longer destroyed here, even if the lookup below fails.
      EcatVariableDestroy(variable);
      return code;
    }
    // The new variable is looked up by name, so the name buffer must still hold the text built
    // above.
    code = EcatPiGetVariableHandle(master->pi, slave->nameBuffer, &handle);
    if (code != ECAT_S_NOERROR) return code;
  }
  // The entry keeps the key, not the pointer; EntryOf later compares keys to find the entry again.
  entry.varHandle = EcatPiVariableKey(handle);
  return ECAT_S_NOERROR;
}

// Step 5 for one sync manager.
uint32_t MapSyncManager(EcatSlave* slave, const DescSyncMgrSettings& sm, uint32_t* outputOffset,
                        uint32_t* inputOffset) {
  // A sync manager is accepted only if the slave has a region for its direction. A direction other
  // than 0 or 1 is refused as well.
  const bool outputs = sm.direction == kOutputsDirection && (slave->flags & ECAT_SLAVE_OUTPUT_REGION) != 0;
  if (!outputs && (sm.direction != kInputsDirection || (slave->flags & ECAT_SLAVE_INPUT_REGION) == 0))
    return ECAT_E_LOADCONFIGVERIFY;
  DescRxTxPdo* pdos = outputs ? slave->rxPdos : slave->txPdos;
  const uint16_t pdoCount = outputs ? slave->rxPdoCount : slave->txPdoCount;
  // The offset belongs to the caller, so a second sync manager of the same direction continues
  // right behind the bits of the first.
  uint32_t* offset = outputs ? outputOffset : inputOffset;
  // Wide arithmetic: start + length and offset + bit length may pass 32 bits.
  const uint64_t regionEnd = outputs ? uint64_t{slave->outputBitStart} + slave->outputBitLength
                                     : uint64_t{slave->inputBitStart} + slave->inputBitLength;
  for (uint16_t p = 0; p < sm.pdoCount; ++p) {
    DescRxTxPdo* pdo = FindPdo(pdos, pdoCount, sm.pdoIndices[p]);
    if (pdo == nullptr) return ECAT_E_LOADCONFIGVERIFY;
    for (uint16_t e = 0; e < pdo->entryCount; ++e) {
      DescPdoEntry& entry = pdo->entries[e];
      // Entries are packed without gaps. In a region starting at bit 160 with 32 bits, two 16-bit
      // entries land at 160 and 176, and any third one would pass the end at 192 and is refused.
      if ((entry.flags & DESC_ENTRY_INDEX) == 0 || entry.bitLen == 0 ||
          uint64_t{*offset} + entry.bitLen > regionEnd)
        return ECAT_E_XMLINVALID;
      const uint32_t code = EntryVariable(slave, *pdo, entry, outputs ? kOutputsDirection : kInputsDirection, *offset);
      // Nothing is undone on failure: variables and handles of the entries before this one remain.
      if (code != ECAT_S_NOERROR) return code;
      *offset += entry.bitLen;  // stays within regionEnd, so within 32 bits
    }
  }
  return ECAT_S_NOERROR;
}

// The entry of this slave whose variable handle is key, or null.
const DescPdoEntry* EntryOf(const EcatSlave* slave, uint32_t key) {
  const struct {
    const DescRxTxPdo* pdos;
    uint16_t count;
  } lists[] = {{slave->rxPdos, slave->rxPdoCount}, {slave->txPdos, slave->txPdoCount}};
  for (const auto& list : lists)
    for (uint16_t p = 0; p < list.count; ++p)
      for (uint16_t e = 0; e < list.pdos[p].entryCount; ++e)
        if (list.pdos[p].entries[e].varHandle == key) return &list.pdos[p].entries[e];
  return nullptr;
}

// Whether the variable's name is the slave's name, a dot and more. Read in
// place: the listings run on several client threads at once, so no scratch
// buffer of the slave is written here.
bool NamedAfterSlave(const EcatSlave* slave, const EcatPiVariableInfo* handle) {
  if (slave->name == nullptr || slave->master == nullptr) return false;
  const char* name = EcatPiVariableName(slave->master->pi, handle);
  if (name == nullptr) return false;
  // Only a variable name longer than the slave's has a character after it.
  const size_t own = strlen(slave->name);
  // The character at own is read only after the prefix matched, so a shorter name is never read
  // past its end. For slave "Box", "Box.Out" matches, but "Box2.Out" and "Box." do not.
  return strncmp(name, slave->name, own) == 0 && name[own] == '.' && name[own + 1] != '\0';
}

}  // namespace

extern "C" {

uint32_t EcatSlavePostInit(EcatSlave* slave) {
  if (slave == nullptr || slave->master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Cleared first so that a repeated run cannot keep a state variable from the run before.
  slave->stateVariablePresent = 0;
  // Set ahead of the checks, so a slave whose post-initialisation fails further down is still
  // marked online.
  __atomic_store_n(&slave->online, uint8_t{1}, __ATOMIC_RELEASE);
  if ((slave->flags & DESC_SLAVE_NAME) == 0 || slave->name == nullptr) return ECAT_E_LOADCONFIGVERIFY;
  FindStateVariable(slave);
  __atomic_store_n(&slave->statusWord, uint16_t{0}, __ATOMIC_RELEASE);
  uint32_t code = CheckFrameSizes(slave);
  if (code != ECAT_S_NOERROR || slave->syncManagers == nullptr) return code;
  // The 0 for a missing region is never used as an offset, because MapSyncManager refuses that
  // direction before reading it.
  uint32_t outputOffset = (slave->flags & ECAT_SLAVE_OUTPUT_REGION) != 0 ? slave->outputBitStart : 0;
  uint32_t inputOffset = (slave->flags & ECAT_SLAVE_INPUT_REGION) != 0 ? slave->inputBitStart : 0;
  for (uint32_t i = 0; i < ECAT_SLAVE_SYNC_MANAGERS && code == ECAT_S_NOERROR; ++i) {
    const DescSyncMgrSettings& sm = slave->syncManagers[i];
    // A disabled or empty sync manager is skipped without using up any bits of the region.
    if (sm.enable == 0 || sm.pdoIndices == nullptr || sm.pdoCount == 0) continue;
    code = MapSyncManager(slave, sm, &outputOffset, &inputOffset);
  }
  return code;
}

// A mapped entry takes precedence over a name match. Each output pointer may be null; for a mere
// name match index and subIndex are left untouched.
uint32_t EcatSlaveCheckPiVarHandle(EcatSlave* slave, const EcatPiVariableInfo* handle, uint16_t* index,
                                   uint16_t* subIndex, uint32_t* kind) {
  if (slave == nullptr || handle == nullptr) return ECAT_E_INVALIDPOINTER;
  if (const DescPdoEntry* entry = EntryOf(slave, EcatPiVariableKey(handle))) {
    if (index != nullptr) *index = entry->index;
    if (subIndex != nullptr) {
      // Reported only to callers that ask for the subindex; index has already been written by
      // then.
      if ((entry->flags & DESC_ENTRY_SUBINDEX) == 0) return ECAT_E_ODNOSUBOBJECT;
      *subIndex = entry->subIndex;
    }
    if (kind != nullptr) *kind = ECAT_SLAVE_VAR_PDO_ENTRY;
    return ECAT_S_NOERROR;
  }
  if (!NamedAfterSlave(slave, handle)) return ECAT_E_ODNOOBJECT;
  if (kind != nullptr) *kind = ECAT_SLAVE_VAR_NAMED;
  return ECAT_S_NOERROR;
}

// The first slave that claims the variable decides the result, and later slaves are not asked. A
// null fixedAddress or index switches that filter off, and subIndex counts only together with
// index.
uint32_t EcatSlaveFilterPiVarHandle(const EcatPiVariableInfo* handle, const uint16_t* fixedAddress,
                                    const uint16_t* index, uint8_t subIndex, uint32_t kindMask) {
  EcatMaster* master = nullptr;
  if (handle == nullptr || EcatMasterCreatorFindRelatedMaster(nullptr, EcatPiVariableKey(handle),
                                                              ECAT_STORAGE_PIVARIABLES, nullptr, &master) !=
                               ECAT_S_NOERROR ||
      master == nullptr)
    return ECAT_E_INVALIDARG;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatSlave* slave = master->slaves[i];
    uint32_t kind = 0;
    // Passing null for subIndex lets entries without a subindex match too. An empty slave slot
    // yields an error here and is skipped.
    if (EcatSlaveCheckPiVarHandle(slave, handle, nullptr, nullptr, &kind) != ECAT_S_NOERROR) continue;
    if (fixedAddress != nullptr && *fixedAddress != slave->fixedAddress) return ECAT_E_INVALIDARG;
    if (index != nullptr) {
      // A variable that matched only by name has no entry, so any index filter rejects it.
      const DescPdoEntry* entry = kind == ECAT_SLAVE_VAR_PDO_ENTRY ? EntryOf(slave, EcatPiVariableKey(handle)) : nullptr;
      if (entry == nullptr || entry->index != *index || entry->subIndex != subIndex) return ECAT_E_INVALIDARG;
    }
    return (kindMask & kind) != 0 ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
  }
  // No slave claimed the variable: it passes only without an index filter, with no address or
  // address 0, and if the mask includes named variables.
  const bool anyAddress = fixedAddress == nullptr || *fixedAddress == 0;
  return index == nullptr && anyAddress && (kindMask & ECAT_SLAVE_VAR_NAMED) != 0 ? ECAT_S_NOERROR
                                                                                 : ECAT_E_INVALIDARG;
}

}  // extern "C"
