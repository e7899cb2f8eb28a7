/* EtherCAT commands: parameters, datagram building and answer validation.
 * Buffers of a command come from EcatMalloc; small ones stay in the record so
 * that the common register commands allocate nothing. */
#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"

#include <string.h>

#include "src_impl/ecatmaster_impl/ecatframe.h"

namespace {

// Init and acyclic commands both live in the init part of the record. Functions that touch that
// part test the kind first, since a cyclic command keeps its parameters in the cyclic part.
bool IsInitKind(int32_t kind) { return kind == ECAT_CMD_KIND_INIT || kind == ECAT_CMD_KIND_ACYCLIC; }

// The top byte is widened to unsigned before the shift, because as an int a value of 0x80 or more
// would be shifted into the sign bit. The bytes 01 00 00 80 give 0x80000001.
uint32_t Le32(const uint8_t* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Writes byte by byte, so the target may be unaligned, as fields inside a datagram often are, and
// the result does not depend on the host's byte order.
void PutLe16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* bytes, uint32_t value) {
  PutLe16(bytes, static_cast<uint16_t>(value));
  PutLe16(bytes + 2, static_cast<uint16_t>(value >> 16));
}

// Gives the %s of the error messages an empty text for a command without a comment, as a null
// pointer is not allowed there.
const char* CommentText(const EcatCommand* command) {
  const char* comment = EcatCommandGetComment(command);
  return comment != nullptr ? comment : "";
}

// Copies text into *owned, sized to it. False (old text kept) without memory.
bool CopyText(char** owned, const char* text) {
  // The text must not lie in *owned itself, since the reallocation may move that block before the
  // copy is made.
  const size_t size = strlen(text) + 1;
  auto* copy = static_cast<char*>(EcatRealloc(*owned, size));
  if (copy == nullptr) return false;
  memcpy(copy, text, size);
  *owned = copy;
  return true;
}

// Copies length bytes into a buffer that is the record's inline one while
// that suffices and an allocation sized to the bytes otherwise. False (old
// buffer kept) without memory.
bool CopyBytes(uint8_t** buffer, uint8_t* inlineBuffer, uint32_t inlineSize, const uint8_t* bytes, uint32_t length) {
  uint8_t* target = inlineBuffer;
  if (length > inlineSize) {
    // The inline buffer is part of the record and must not reach EcatRealloc, so leaving it starts
    // from a null pointer, as a new allocation.
    uint8_t* heap = *buffer != inlineBuffer ? *buffer : nullptr;
    target = static_cast<uint8_t*>(EcatRealloc(heap, length));
    if (target == nullptr) return false;
  } else if (*buffer != inlineBuffer) {
    // The bytes fit inline again, so the allocation is given back. The source must therefore not
    // point into the old buffer.
    EcatFree(*buffer);
  }
  // A length of 0 may come with a null source, which memcpy does not accept.
  if (length > 0) memcpy(target, bytes, length);
  *buffer = target;
  return true;
}

// Only allocations go to EcatFree; the inline buffer goes with the record.
void FreeBytes(uint8_t* buffer, const uint8_t* inlineBuffer) {
  if (buffer != inlineBuffer) EcatFree(buffer);
}

// One optional byte field of a descriptor: copied when its presence bit is
// given, left unset (bit clear in *flags) when its buffer cannot be had.
// Returns 0 or 0x8001.
template <typename Length>
uint32_t CopyField(uint32_t given, uint32_t bit, const uint8_t* from, Length length, uint8_t** to, Length* toLength,
                   uint8_t* inlineBuffer, uint32_t inlineSize, uint32_t* flags) {
  // A field that is not given, or has a length but no bytes, is passed over without an error and
  // leaves buffer, length and bit as they were.
  if ((given & bit) == 0 || (from == nullptr && length > 0)) return ECAT_S_NOERROR;
  // In a new, zeroed record the pointer is still null. Pointing it at the inline buffer first lets
  // CopyBytes tell inline storage from an allocation.
  if (*to == nullptr) *to = inlineBuffer;
  if (!CopyBytes(to, inlineBuffer, inlineSize, from, length)) {
    *flags &= ~bit;
    // The old bytes and their length remain in the record here, but with the bit cleared the build
    // and validation code no longer uses them.
    return ECAT_E_NOMEMORY;
  }
  *toLength = length;
  *flags |= bit;
  return ECAT_S_NOERROR;
}

// The data pointer itself is not freed: it refers to the inline bytes, to ownedData or to a buffer
// that belongs to the caller.
void FreeInitPart(EcatCommandInitPart& part) {
  EcatFree(part.ownedData);
  FreeBytes(part.validateData, part.inlineValidateData);
  FreeBytes(part.validateMask, part.inlineValidateMask);
  EcatFree(part.comment);
}

void FreeCyclicPart(EcatCommandCyclicPart& part) {
  EcatFree(part.comment);
  FreeBytes(part.inputDefault, part.inlineInputDefault);
  FreeBytes(part.outputDefault, part.inlineOutputDefault);
  FreeBytes(part.inputDefaultMask, part.inlineInputDefaultMask);
  FreeBytes(part.outputDefaultMask, part.inlineOutputDefaultMask);
  EcatFree(part.inputWork);
  EcatFree(part.owners);
}

// Points the data at the command's own buffer with room for length bytes:
// the inline one, or the allocation, which only grows and is kept.
bool UseOwnData(EcatCommandInitPart& part, uint32_t length) {
  // The inline buffer is used only as long as nothing was allocated. Once ownedData exists, even a
  // short length stays there: with a capacity of 200, a request for 50 keeps the block and one for
  // 300 grows it to 300.
  if (part.ownedData == nullptr && length <= ECAT_CMD_INLINE_DATA) {
    part.data = part.inlineData;
    part.dataCapacity = ECAT_CMD_INLINE_DATA;
    return true;
  }
  if (part.ownedData == nullptr || length > part.ownedCapacity) {
    auto* grown = static_cast<uint8_t*>(EcatRealloc(part.ownedData, length));
    // On failure the part is unchanged, so data may still point at an earlier buffer; the caller
    // has to reset it.
    if (grown == nullptr) return false;
    part.ownedData = grown;
    part.ownedCapacity = length;
  }
  part.data = part.ownedData;
  part.dataCapacity = part.ownedCapacity;
  return true;
}

// A logical address fills all four bytes; the physical one is adp in bytes 0 and 1 and ado in
// bytes 2 and 3. Each half is written only if its bit is given, so an update can change one and
// keep the other. If logical and physical bits come together, the physical halves overwrite the
// logical bytes.
void SetAddress(uint8_t* address, uint32_t flags, uint32_t logicalBit, uint32_t adpBit, uint32_t adoBit,
                const DescAddress& from) {
  if ((flags & logicalBit) != 0) PutLe32(address, from.logical);
  if ((flags & adpBit) != 0) PutLe16(address, from.physical.adp);
  if ((flags & adoBit) != 0) PutLe16(address + 2, from.physical.ado);
}

// Half a physical address does not count: either the logical bit or both adp and ado must be
// there.
bool HasAddress(uint32_t flags, uint32_t logicalBit, uint32_t adpBit, uint32_t adoBit) {
  return (flags & logicalBit) != 0 || ((flags & adpBit) != 0 && (flags & adoBit) != 0);
}

// The header, built once and cached; later builds copy it and rewrite only
// the index and the more-follows bit.
void PutHeader(EcatCommand* command, uint8_t code, const uint8_t* address, uint32_t length, uint8_t index,
               uint32_t isLast, uint8_t* datagram) {
  // Whatever changes the code, address or length must clear headerCached, as both SetParams
  // functions do; otherwise the old header would be sent on.
  if (command->headerCached == 0) {
    EcatCommandBuildEthercatHeader(reinterpret_cast<uint8_t*>(&command->header), code, index, address, length, isLast);
    command->headerCached = 1;
  }
  memcpy(datagram, &command->header, ECAT_DATAGRAM_HEADER_SIZE);
  datagram[1] = index;
  // Byte 7 is the high byte of the little-endian length word, and its top bit says that another
  // datagram follows. A length of 0x0102 is stored as 02 01 in the last datagram and as 02 81 in
  // an earlier one.
  datagram[7] = static_cast<uint8_t>((datagram[7] & 0x7Fu) | (isLast != 0 ? 0u : 0x80u));
}

// The space is compared with the overhead before the subtraction. With only 5 bytes left, the
// unsigned difference would wrap to a huge number and every length would seem to fit.
bool Fits(uint32_t length, uint32_t space) {
  return length <= ECAT_DATAGRAM_LENGTH_MASK && space >= ECAT_DATAGRAM_OVERHEAD &&
         length <= space - ECAT_DATAGRAM_OVERHEAD;
}

// Output data of a cyclic command: the send side of the image, or while the
// watchdog has expired the safe values. Missing bytes are zeros.
void FillOutputs(const EcatCommandCyclicPart& part, EcatMaster* master, uint8_t* data) {
  const uint32_t length = part.dataLength;
  const EcatFrameHooks* hooks = master != nullptr ? master->frameHooks : nullptr;
  // The acquire load makes what the setter of the flag wrote before a releasing store visible
  // here.
  const bool expired = master != nullptr && __atomic_load_n(&master->watchdogExpired, __ATOMIC_ACQUIRE) != 0;
  const bool hasDefault = (part.flags & DESC_CMD_OUTPUT_DEFAULT) != 0;
  const bool hasMask = (part.flags & DESC_CMD_OUTPUT_DEFAULT_MASK) != 0;
  // When the watchdog has expired and there is no mask, every byte is replaced below, so the image
  // need not be read.
  if (!expired || hasMask) {
    // A failed read may have filled part of the buffer, so the whole of it is zeroed, just as when
    // there is no hook.
    if (hooks == nullptr || hooks->readOutputs == nullptr ||
        hooks->readOutputs(master, part.outputOffs, data, length) != ECAT_S_NOERROR) {
      memset(data, 0, length);
    }
    if (!expired) return;
  }
  const uint32_t defaults = hasDefault ? part.outputDefaultLength : 0;
  const uint32_t mask = hasMask ? part.outputDefaultMaskLength : 0;
  // The mask selects the image bits that survive and the default is or-ed in. Image 0xAB with mask
  // 0xF0 and default 0x05 gives 0xA0 | 0x05 = 0xA5; without a mask the byte is simply 0x05. Past
  // the end of the mask nothing of the image is kept, and past the end of the defaults the value
  // is 0.
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t value = i < defaults ? part.outputDefault[i] : 0;
    const uint8_t kept = i < mask ? static_cast<uint8_t>(data[i] & part.outputDefaultMask[i]) : 0;
    data[i] = hasMask ? static_cast<uint8_t>(kept | value) : value;
  }
}

uint32_t BuildCyclic(EcatCommand* command, EcatMaster* master, uint8_t index, uint8_t* buffer, uint32_t space,
                     uint32_t* length, uint32_t isLast) {
  const EcatCommandCyclicPart& part = command->cyclic;
  // Checked before anything is written, so a command that does not fit leaves buffer, length and
  // dataPosition alone and the caller gets 0.
  if (!Fits(part.dataLength, space)) return 0;
  PutHeader(command, part.cmd, part.address, part.dataLength, index, isLast, buffer);
  uint8_t* data = buffer + ECAT_DATAGRAM_HEADER_SIZE;
  // Points into the caller's frame buffer, so it holds only as long as that buffer does and moves
  // with each build.
  command->dataPosition = data;
  // A command without an output offset sends zeros, which leaves room for the slaves to fill in
  // their data.
  if ((part.flags & DESC_CMD_OUTPUT_OFFS) != 0) {
    FillOutputs(part, master, data);
  } else {
    memset(data, 0, part.dataLength);
  }
  // The working counter behind the data starts at 0; the slaves that process the datagram count it
  // up, and the validation compares the result.
  PutLe16(data + part.dataLength, 0);
  *length = part.dataLength + ECAT_DATAGRAM_OVERHEAD;
  return 1;
}

uint32_t BuildInit(EcatCommand* command, uint8_t index, uint8_t* buffer, uint32_t space, uint32_t* length,
                   uint32_t isLast) {
  const EcatCommandInitPart& part = command->init;
  if (!Fits(part.dataLength, space)) return 0;
  // An index fixed in the descriptor wins over the one passed in for this frame.
  const uint8_t used = (part.flags & DESC_INITCMD_IDX) != 0 ? part.idx : index;
  PutHeader(command, part.cmd, part.address, part.dataLength, used, isLast, buffer);
  uint8_t* data = buffer + ECAT_DATAGRAM_HEADER_SIZE;
  command->dataPosition = data;
  // With a caller buffer the bytes are read at each build, so what it holds at that moment is
  // sent. A command given only a length sends zeros.
  if ((part.flags & (DESC_INITCMD_DATA | DESC_INITCMD_CALLER_BUFFER)) != 0 && part.data != nullptr) {
    memcpy(data, part.data, part.dataLength);
  } else {
    memset(data, 0, part.dataLength);
  }
  PutLe16(data + part.dataLength, 0);
  *length = part.dataLength + ECAT_DATAGRAM_OVERHEAD;
  return 1;
}

// The answer's command code must be the command's own.
bool SameCode(EcatCommand* command, const char* kind, uint8_t expected, uint8_t received) {
  // The first byte of the returned datagram is its command code. It is checked before the counter
  // and the length, which mean nothing for an answer to some other command.
  if (received == expected) return true;
  EcatCommandSetError(command, ECAT_SEVERITY_ERROR, ECAT_CMD_CLASS_DATA,
                      "Process frame error: invalid received command type(value is %d) for %s command (Cmd: %d, %s).",
                      received, kind, expected, CommentText(command));
  return false;
}

// Validation bytes against the answer, for init and acyclic commands with
// validation data.
uint32_t ValidateBytes(EcatCommand* command, const char* kind, const uint8_t* data, uint16_t length) {
  const EcatCommandInitPart& part = command->init;
  if ((part.flags & DESC_INITCMD_VALIDATE_DATA) == 0) return ECAT_S_NOERROR;
  const uint32_t address = Le32(part.address);
  // Missing data counts as 0 available bytes, so validation bytes then fail as a wrong length and
  // no null pointer is read.
  const uint32_t available = data != nullptr ? length : 0;
  // The answer must have exactly the command's length, while the validation bytes may be fewer:
  // they are compared with the start of the data.
  if (length != part.dataLength || part.validateDataLength > available) {
    EcatCommandSetError(command, ECAT_SEVERITY_ERROR, ECAT_CMD_CLASS_DATA,
                        "Process frame error: invalid data size for %s command (Cmd: %d, Addr: 0x%08X, %s).", kind,
                        part.cmd, address, CommentText(command));
    return ECAT_E_INVALIDLENGTH;
  }
  const uint32_t mask = (part.flags & DESC_INITCMD_VALIDATE_MASK) != 0 ? part.validateMaskLength : 0;
  for (uint32_t i = 0; i < part.validateDataLength; ++i) {
    const uint8_t received = data[i];
    // Only the received byte is masked, so the expected byte must already have its masked-out bits
    // at 0. Received 0x1F with mask 0x0F becomes 0x0F and matches an expected 0x0F. Bytes past the
    // end of the mask are compared in full.
    const uint8_t compared = i < mask ? static_cast<uint8_t>(received & part.validateMask[i]) : received;
    if (compared != part.validateData[i]) {
      EcatCommandSetError(command, ECAT_SEVERITY_ERROR, ECAT_CMD_CLASS_DATA,
                          "Process frame error: invalid byte at position #%d (received value is 0x%02X) for %s "
                          "command (Cmd: %d, Addr: 0x%08X, %s).",
                          static_cast<int>(i), received, kind, part.cmd, address, CommentText(command));
      return ECAT_E_INVALIDDATA;
    }
  }
  return ECAT_S_NOERROR;
}

// Checks code, working counter and length in that order and stops at the first mismatch. The data
// itself is not looked at, and a command without an expected counter accepts any counter.
uint32_t ValidateCyclic(EcatCommand* command, const uint8_t* datagram, uint16_t length, uint16_t workingCounter) {
  EcatCommandCyclicPart& part = command->cyclic;
  const uint32_t address = Le32(part.address);
  if (!SameCode(command, "cyclic", part.cmd, datagram[0])) return ECAT_E_INVALIDCMDTYPE;
  if ((part.flags & DESC_CMD_CNT) != 0 && workingCounter != part.cnt) {
    // The count stops at 0xFFFF, because wrapping to 0 would make a long-failing command look
    // healthy. Load and store are separate steps: other threads may read the count, but it is
    // exact only if one thread at a time validates the command.
    const uint16_t errors = __atomic_load_n(&command->wkcErrorCount, __ATOMIC_RELAXED);
    if (errors < 0xFFFFu)
      __atomic_store_n(&command->wkcErrorCount, static_cast<uint16_t>(errors + 1u), __ATOMIC_RELAXED);
    EcatCommandSetError(command, ECAT_SEVERITY_ERROR, ECAT_CMD_CLASS_COUNTER,
                        "Process frame error: invalid working counter for cyclic command # (Cmd: %d, Addr: 0x%08X, "
                        "%s) (received value is #%d).",
                        part.cmd, address, CommentText(command), workingCounter);
    return ECAT_E_INVALIDWKC;
  }
  if (length != part.dataLength) {
    EcatCommandSetError(command, ECAT_SEVERITY_ERROR, ECAT_CMD_CLASS_DATA,
                        "Process frame error: validate data error: invalid data size cyclic command # (Cmd: %d, "
                        "Addr: 0x%08X, %s).",
                        part.cmd, address, CommentText(command));
    return ECAT_E_INVALIDLENGTH;
  }
  return ECAT_S_NOERROR;
}

uint32_t ValidateInit(EcatCommand* command, const uint8_t* datagram, const uint8_t* data, uint16_t length,
                      uint16_t workingCounter) {
  const EcatCommandInitPart& part = command->init;
  if (!SameCode(command, "init", part.cmd, datagram[0])) return ECAT_E_INVALIDCMDTYPE;
  // A counter of 0 means that no slave processed the command, so an init command fails on it even
  // when no expected counter was given.
  if (workingCounter == 0 || ((part.flags & DESC_INITCMD_CNT) != 0 && workingCounter != part.cnt)) {
    EcatCommandSetError(command, ECAT_SEVERITY_ERROR, ECAT_CMD_CLASS_COUNTER,
                        "Process frame error: invalid working counter for init command (Cmd: %d, Addr: 0x%08X, %s) "
                        "(received value is #%d).",
                        part.cmd, Le32(part.address), CommentText(command), workingCounter);
    return ECAT_E_INVALIDWKC;
  }
  return ValidateBytes(command, "init", data, length);
}

uint32_t ValidateAcyclic(EcatCommand* command, const uint8_t* datagram, const uint8_t* data, uint16_t length,
                         uint16_t workingCounter) {
  EcatCommandInitPart& part = command->init;
  if (!SameCode(command, "acyclic", part.cmd, datagram[0])) return ECAT_E_INVALIDCMDTYPE;
  // Stored before the comparison, so the requester can read the counter even when it is the reason
  // for the failure. Unlike for an init command, 0 is no error here unless an expected counter
  // says so.
  part.receivedWkc = workingCounter;
  if ((part.flags & DESC_INITCMD_CNT) != 0 && workingCounter != part.cnt) {
    EcatCommandSetError(command, ECAT_SEVERITY_ERROR, ECAT_CMD_CLASS_COUNTER,
                        "Process frame error: invalid working counter for acyclic command (Addr: %d, Cmd: %d, "
                        "Phy.Addr: 0x%08X, %s) (received value is #%d).",
                        part.address[0] | (part.address[1] << 8), part.cmd, Le32(part.address), CommentText(command),
                        workingCounter);
    return ECAT_E_INVALIDWKC;
  }
  return ValidateBytes(command, "acyclic", data, length);
}

uint32_t NewCommand(int32_t kind, EcatCommand** command) {
  if (command == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* fresh = static_cast<EcatCommand*>(EcatMalloc(sizeof(EcatCommand)));
  if (fresh == nullptr) return ECAT_E_NOMEMORY;
  // Zeroing makes the owned pointers null, the flags empty and the header uncached, which the
  // later copy, build and free steps rely on.
  memset(fresh, 0, sizeof *fresh);
  // The first reference belongs to the caller, who gives it back with EcatCommandDestroy.
  fresh->refCount = 1;
  fresh->kind = kind;
  fresh->slaveIndex = ECAT_CMD_SLAVE_MASTER;
  *command = fresh;
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

// A command of this kind has no parameters in use: the SetParams functions refuse it, building
// returns 0 and destroying it frees just the record.
uint32_t EcatCommandCreate(EcatCommand** command) { return NewCommand(ECAT_CMD_KIND_NONE, command); }

uint32_t EcatCommandCyclicCreate(EcatCommand** command) { return NewCommand(ECAT_CMD_KIND_CYCLIC, command); }

uint32_t EcatCommandInitCreate(int32_t kind, const DescInitCmd* desc, EcatCommand** command) {
  if (desc == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!IsInitKind(kind)) return ECAT_E_INVALIDARG;
  EcatCommand* fresh = nullptr;
  uint32_t code = NewCommand(kind, &fresh);
  if (code == ECAT_S_NOERROR) code = EcatCommandInitSetParams(fresh, desc);
  if (code != ECAT_S_NOERROR) {
    // Frees whatever SetParams had already copied. If the record itself could not be allocated,
    // fresh is still null and the call does nothing. The caller's pointer is written only on
    // success.
    EcatCommandDestroy(fresh);
    return code;
  }
  *command = fresh;
  return ECAT_S_NOERROR;
}

void EcatCommandAddRef(EcatCommand* command) {
  // Relaxed order is enough, because the caller must already hold a reference and so the record
  // cannot go away meanwhile.
  if (command != nullptr) __atomic_add_fetch(&command->refCount, 1u, __ATOMIC_RELAXED);
}

void EcatCommandDestroy(EcatCommand* command) {
  if (command == nullptr) return;
  // Release hands this holder's writes over, and acquire lets the last holder see all of them
  // before it frees the parts.
  if (__atomic_sub_fetch(&command->refCount, 1u, __ATOMIC_ACQ_REL) != 0) return;
  if (command->kind == ECAT_CMD_KIND_CYCLIC) {
    FreeCyclicPart(command->cyclic);
  } else if (IsInitKind(command->kind)) {
    FreeInitPart(command->init);
  }
  EcatFree(command);
}

// Merges the descriptor into the command: a field whose bit is not given keeps its value and its
// bit, so several calls add up. This differs from EcatCommandInitSetParams, which starts its flags
// anew. Running out of memory for one field does not stop the others; it shows in the returned
// code.
uint32_t EcatCommandCyclicSetParams(EcatCommand* command, const DescCyclicCmd* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  if (command->kind != ECAT_CMD_KIND_CYCLIC) return ECAT_E_INVALIDCMDTYPE;
  EcatCommandCyclicPart& part = command->cyclic;
  const uint32_t given = desc->flags;
  uint32_t code = ECAT_S_NOERROR;
  command->headerCached = 0;
  if ((given & DESC_CMD_STATE) != 0) {
    // A larger count is cut to the size of the array, so the loop stays inside both lists.
    part.stateCount = desc->stateCount < ECAT_DESC_MAX_CYCLIC_STATES ? desc->stateCount : ECAT_DESC_MAX_CYCLIC_STATES;
    part.stateMask = 0;
    for (uint32_t i = 0; i < part.stateCount; ++i) {
      part.states[i] = desc->states[i];
      // The states are combined into one mask for EcatCommandCyclicIsOwnerOnline: 0x04 and 0x08
      // become 0x0C.
      part.stateMask = static_cast<uint8_t>(part.stateMask | desc->states[i]);
    }
    part.flags |= DESC_CMD_STATE;
  }
  if ((given & DESC_CMD_COMMENT) != 0 && desc->comment != nullptr) {
    if (CopyText(&part.comment, desc->comment)) {
      part.flags |= DESC_CMD_COMMENT;
    } else {
      // The old text is still in memory, but clearing the bit hides it, so the command does not
      // show a comment that no longer applies.
      part.flags &= ~DESC_CMD_COMMENT;
      code = ECAT_E_NOMEMORY;
    }
  }
  if ((given & DESC_CMD_CMD) != 0) part.cmd = desc->cmd;
  SetAddress(part.address, given, DESC_CMD_ADDR, DESC_CMD_ADP, DESC_CMD_ADO, desc->address);
  if ((given & DESC_CMD_DATA_LENGTH) != 0) part.dataLength = desc->dataLength;
  if ((given & DESC_CMD_CNT) != 0) part.cnt = desc->cnt;
  if ((given & DESC_CMD_MAX_ERRORS) != 0) part.maxErrors = desc->maxErrors;
  if ((given & DESC_CMD_INPUT_OFFS) != 0) part.inputOffs = desc->inputOffs;
  if ((given & DESC_CMD_OUTPUT_OFFS) != 0) part.outputOffs = desc->outputOffs;
  // Only fields that cannot fail take their bits over here; those that need memory set or clear
  // their own bit.
  part.flags |= given & (DESC_CMD_CMD | DESC_CMD_ADDR | DESC_CMD_ADP | DESC_CMD_ADO | DESC_CMD_DATA_LENGTH |
                         DESC_CMD_CNT | DESC_CMD_MAX_ERRORS | DESC_CMD_INPUT_OFFS | DESC_CMD_OUTPUT_OFFS);

  // The codes are 0 or 0x8001, so or-ing keeps any failure.
  const uint32_t size = ECAT_CMD_INLINE_DEFAULTS;
  code |= CopyField(given, DESC_CMD_INPUT_DEFAULT, desc->inputDefaultData, desc->inputDefaultDataLength,
                    &part.inputDefault, &part.inputDefaultLength, part.inlineInputDefault, size, &part.flags);
  code |= CopyField(given, DESC_CMD_OUTPUT_DEFAULT, desc->outputDefaultData, desc->outputDefaultDataLength,
                    &part.outputDefault, &part.outputDefaultLength, part.inlineOutputDefault, size, &part.flags);
  code |=
      CopyField(given, DESC_CMD_INPUT_DEFAULT_MASK, desc->inputDefaultDataMask, desc->inputDefaultDataMaskLength,
                &part.inputDefaultMask, &part.inputDefaultMaskLength, part.inlineInputDefaultMask, size, &part.flags);
  code |= CopyField(given, DESC_CMD_OUTPUT_DEFAULT_MASK, desc->outputDefaultDataMask, desc->outputDefaultDataMaskLength,
                    &part.outputDefaultMask, &part.outputDefaultMaskLength, part.inlineOutputDefaultMask, size,
                    &part.flags);
  // An empty or missing list leaves the earlier owners in place.
  if ((given & DESC_CMD_OWNER) != 0 && desc->ownerCount > 0 && desc->ownerPhysAddrs != nullptr) {
    auto* owners = static_cast<uint16_t*>(EcatRealloc(part.owners, desc->ownerCount * sizeof(uint16_t)));
    if (owners != nullptr) {
      memcpy(owners, desc->ownerPhysAddrs, desc->ownerCount * sizeof(uint16_t));
      part.owners = owners;
      part.ownerCount = desc->ownerCount;
      part.flags |= DESC_CMD_OWNER;
    } else {
      part.flags &= ~DESC_CMD_OWNER;
      code = ECAT_E_NOMEMORY;
    }
  }
  return code;
}

// Besides checking, this fills in the default error limit when none was given, without setting its
// bit, so the default is applied again at each call. The result is 1 only with at least one state,
// a command code, a usable address and a data length.
uint32_t EcatCommandCyclicVerifyParams(EcatCommand* command) {
  if (command == nullptr || command->kind != ECAT_CMD_KIND_CYCLIC) return 0;
  EcatCommandCyclicPart& part = command->cyclic;
  if ((part.flags & DESC_CMD_MAX_ERRORS) == 0) part.maxErrors = ECAT_CMD_DEFAULT_MAX_ERRORS;
  const uint32_t flags = part.flags;
  return (flags & DESC_CMD_STATE) != 0 && part.stateCount > 0 && (flags & DESC_CMD_CMD) != 0 &&
                 HasAddress(flags, DESC_CMD_ADDR, DESC_CMD_ADP, DESC_CMD_ADO) && (flags & DESC_CMD_DATA_LENGTH) != 0
             ? 1u
             : 0u;
}

uint32_t EcatCommandCyclicIsOwnerOnline(const EcatCommand* command, uint32_t activeCount,
                                        const EcatCommandOwnerState* active) {
  if (command == nullptr || command->kind != ECAT_CMD_KIND_CYCLIC) return 0;
  const EcatCommandCyclicPart& part = command->cyclic;
  // A command without owners depends on no particular slave and counts as online.
  if ((part.flags & DESC_CMD_OWNER) == 0 || part.ownerCount == 0) return 1;
  if (active == nullptr) return 0;
  for (uint32_t s = 0; s < activeCount; ++s) {
    // The slave must be in one of the command's states: with a mask of 0x0C, one in state 0x02 is
    // passed over. A single matching owner is enough.
    if ((active[s].alState & part.stateMask) == 0) continue;
    for (uint32_t o = 0; o < part.ownerCount; ++o) {
      if (part.owners[o] == active[s].fixedAddress) return 1;
    }
  }
  return 0;
}

// Replaces the presence flags as a whole: they are gathered from 0 in a local variable and stored
// at the end. A field that is not given may keep its old value in the record, but without its bit
// it counts as unset. As in the cyclic case, a failed allocation does not stop the remaining
// fields.
uint32_t EcatCommandInitSetParams(EcatCommand* command, const DescInitCmd* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!IsInitKind(command->kind)) return ECAT_E_INVALIDCMDTYPE;
  EcatCommandInitPart& part = command->init;
  const uint32_t given = desc->flags;
  uint32_t flags = 0;
  uint32_t code = ECAT_S_NOERROR;
  command->headerCached = 0;
  if ((given & DESC_INITCMD_TRANSITION) != 0) {
    part.transitionCount =
        desc->transitionCount < ECAT_DESC_MAX_TRANSITIONS ? desc->transitionCount : ECAT_DESC_MAX_TRANSITIONS;
    // Copies the full array whatever the count; only the first transitionCount entries are
    // searched later.
    memcpy(part.transitions, desc->transitions, sizeof part.transitions);
    // The cursor may stand at the count, meaning that nothing is left to read, but not beyond it.
    part.resultCursor = desc->resultCursor < part.transitionCount ? desc->resultCursor : part.transitionCount;
    flags |= DESC_INITCMD_TRANSITION;
  }
  if ((given & DESC_INITCMD_BEFORE_SLAVE) != 0) part.beforeSlave = desc->beforeSlave;
  if ((given & DESC_INITCMD_COMMENT) != 0 && desc->comment != nullptr) {
    if (CopyText(&part.comment, desc->comment)) {
      flags |= DESC_INITCMD_COMMENT;
    } else {
      code = ECAT_E_NOMEMORY;
    }
  }
  if ((given & DESC_INITCMD_REQUIRES) != 0) part.requiresWhat = desc->requiresWhat;
  if ((given & DESC_INITCMD_CMD) != 0) part.cmd = desc->cmd;
  if ((given & DESC_INITCMD_IDX) != 0) part.idx = desc->idx;
  SetAddress(part.address, given, DESC_INITCMD_ADDR, DESC_INITCMD_ADP, DESC_INITCMD_ADO, desc->address);
  if ((given & DESC_INITCMD_VALIDATE_TIMEOUT) != 0) part.validateTimeout = desc->validateTimeout;
  if ((given & DESC_INITCMD_CNT) != 0) part.cnt = desc->cnt;
  if ((given & DESC_INITCMD_RETRIES) != 0) part.retries = desc->retries;
  flags |= given & (DESC_INITCMD_BEFORE_SLAVE | DESC_INITCMD_REQUIRES | DESC_INITCMD_CMD | DESC_INITCMD_IDX |
                    DESC_INITCMD_ADDR | DESC_INITCMD_ADP | DESC_INITCMD_ADO | DESC_INITCMD_VALIDATE_TIMEOUT |
                    DESC_INITCMD_CNT | DESC_INITCMD_RETRIES);

  const uint32_t dataBits =
      DESC_INITCMD_DATA | DESC_INITCMD_DATA_LENGTH | DESC_INITCMD_CALLER_BUFFER | DESC_INITCMD_LENGTH_ONLY;
  // The buffer is referenced and not copied, so it must outlive the command or the next SetParams
  // call. A null pointer is accepted only with length 0; otherwise the command's own zeroed buffer
  // is used if one of the other data bits is given.
  if ((given & DESC_INITCMD_CALLER_BUFFER) != 0 && (desc->data != nullptr || desc->dataLength == 0)) {
    part.data = desc->data;
    part.dataLength = desc->dataLength;
    part.dataCapacity = desc->dataLength;
    flags |= given & dataBits;
  } else if ((given & (DESC_INITCMD_DATA | DESC_INITCMD_DATA_LENGTH | DESC_INITCMD_LENGTH_ONLY)) != 0) {
    if (UseOwnData(part, desc->dataLength)) {
      if ((given & DESC_INITCMD_DATA) != 0 && desc->data != nullptr) {
        memcpy(part.data, desc->data, desc->dataLength);
      } else {
        memset(part.data, 0, desc->dataLength);
      }
      part.dataLength = desc->dataLength;
      flags |= given & (DESC_INITCMD_DATA | DESC_INITCMD_DATA_LENGTH | DESC_INITCMD_LENGTH_ONLY);
    } else {
      // Length 0 needs no allocation and cannot fail. It takes the data pointer away from a caller
      // buffer set by an earlier call.
      UseOwnData(part, 0);
      part.dataLength = 0;
      code = ECAT_E_NOMEMORY;
    }
  } else {
    // No data was described, so an earlier caller buffer must be dropped here too.
    UseOwnData(part, 0);
    part.dataLength = 0;
  }

  code |= CopyField(given, DESC_INITCMD_VALIDATE_DATA, desc->validateData, desc->validateDataLength, &part.validateData,
                    &part.validateDataLength, part.inlineValidateData, ECAT_CMD_INLINE_DATA, &flags);
  code |= CopyField(given, DESC_INITCMD_VALIDATE_MASK, desc->validateMask, desc->validateMaskLength, &part.validateMask,
                    &part.validateMaskLength, part.inlineValidateMask, ECAT_CMD_INLINE_DATA, &flags);
  part.flags = flags;
  return code;
}

// Rebuilds a descriptor from the source and applies it with EcatCommandInitSetParams, so the
// target gets its own copies of comment, data and validation bytes. The exception is a caller
// buffer: its flag is copied too, and both commands then refer to the same memory.
uint32_t EcatCommandInitCopyParams(EcatCommand* target, const EcatCommand* source) {
  if (target == nullptr || source == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!IsInitKind(target->kind) || !IsInitKind(source->kind)) return ECAT_E_INVALIDCMDTYPE;
  // Copying onto itself would reallocate or overwrite the very buffers being read.
  if (target == source) return ECAT_S_NOERROR;
  const EcatCommandInitPart& from = source->init;
  DescInitCmd desc;
  memset(&desc, 0, sizeof desc);
  memcpy(desc.transitions, from.transitions, sizeof desc.transitions);
  desc.transitionCount = from.transitionCount;
  desc.resultCursor = from.resultCursor;
  desc.beforeSlave = from.beforeSlave;
  desc.comment = from.comment;
  desc.requiresWhat = from.requiresWhat;
  desc.cmd = from.cmd;
  desc.idx = from.idx;
  // Fills the form of the address that SetAddress will read for these flags.
  if ((from.flags & DESC_INITCMD_ADDR) != 0) {
    desc.address.logical = Le32(from.address);
  } else {
    desc.address.physical.adp = static_cast<uint16_t>(from.address[0] | (from.address[1] << 8));
    desc.address.physical.ado = static_cast<uint16_t>(from.address[2] | (from.address[3] << 8));
  }
  desc.data = from.data;
  desc.dataLength = from.dataLength;
  desc.validateData = from.validateData;
  desc.validateDataLength = from.validateDataLength;
  desc.validateMask = from.validateMask;
  desc.validateMaskLength = from.validateMaskLength;
  desc.validateTimeout = from.validateTimeout;
  desc.cnt = from.cnt;
  desc.retries = from.retries;
  desc.flags = from.flags;
  return EcatCommandInitSetParams(target, &desc);
}

// Any one of the four data bits is enough, so a command with an explicit length of 0 passes.
// Unlike the cyclic check, this changes nothing in the command.
uint32_t EcatCommandInitVerifyParams(const EcatCommand* command) {
  if (command == nullptr || !IsInitKind(command->kind)) return 0;
  const uint32_t flags = command->init.flags;
  const uint32_t dataBits =
      DESC_INITCMD_DATA | DESC_INITCMD_DATA_LENGTH | DESC_INITCMD_CALLER_BUFFER | DESC_INITCMD_LENGTH_ONLY;
  return (flags & DESC_INITCMD_CMD) != 0 && HasAddress(flags, DESC_INITCMD_ADDR, DESC_INITCMD_ADP, DESC_INITCMD_ADO) &&
                 (flags & DESC_INITCMD_TRANSITION) != 0 && command->init.transitionCount > 0 && (flags & dataBits) != 0
             ? 1u
             : 0u;
}

uint32_t EcatCommandInitIsAvaliableTransition(const EcatCommand* command, uint32_t code) {
  if (command == nullptr || !IsInitKind(command->kind)) return 0;
  for (uint32_t i = 0; i < command->init.transitionCount; ++i) {
    if (command->init.transitions[i].transition == code) return 1;
  }
  return 0;
}

uint32_t EcatCommandInitSetError(EcatCommand* command, uint32_t code, uint16_t result) {
  if (command == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!IsInitKind(command->kind)) return ECAT_E_INVALIDARG;
  for (uint32_t i = 0; i < command->init.transitionCount; ++i) {
    // Only the first entry with this transition gets the result; an unknown transition is reported
    // as an invalid argument.
    if (command->init.transitions[i].transition == code) {
      command->init.transitions[i].result = result;
      return ECAT_S_NOERROR;
    }
  }
  return ECAT_E_INVALIDARG;
}

uint32_t EcatCommandInitGetNextError(EcatCommand* command, uint32_t* code, uint16_t* result) {
  if (command == nullptr || code == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!IsInitKind(command->kind)) return ECAT_E_ENTRYEMPTY;
  EcatCommandInitPart& part = command->init;
  while (part.resultCursor < part.transitionCount) {
    // The cursor moves past every entry it looks at, so each call goes on where the last one
    // stopped. Results 0, 5, 0, 7 are returned as 5, then 7, then ECAT_E_ENTRYEMPTY.
    // EcatCommandInitResetError starts the walk again with the results kept, and
    // EcatCommandInitCleanupErrors clears them as well.
    const DescTransition& entry = part.transitions[part.resultCursor++];
    if (entry.result != 0) {
      *code = entry.transition;
      *result = entry.result;
      return ECAT_S_NOERROR;
    }
  }
  return ECAT_E_ENTRYEMPTY;
}

uint32_t EcatCommandInitResetError(EcatCommand* command) {
  if (command == nullptr) return ECAT_E_INVALIDPOINTER;
  if (IsInitKind(command->kind)) command->init.resultCursor = 0;
  return ECAT_S_NOERROR;
}

uint32_t EcatCommandInitCleanupErrors(EcatCommand* command) {
  if (command == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!IsInitKind(command->kind)) return ECAT_S_NOERROR;
  // Goes over the whole array and not just the used entries, so no old result shows up if the
  // count grows later.
  for (DescTransition& entry : command->init.transitions) entry.result = 0;
  command->init.resultCursor = 0;
  return ECAT_S_NOERROR;
}

// The presence bit decides, not the pointer, as an old text may remain after a failed copy. The
// returned text belongs to the command and may go away with the next SetParams call or the last
// reference.
const char* EcatCommandGetComment(const EcatCommand* command) {
  if (command == nullptr) return nullptr;
  if (command->kind == ECAT_CMD_KIND_CYCLIC) {
    return (command->cyclic.flags & DESC_CMD_COMMENT) != 0 ? command->cyclic.comment : nullptr;
  }
  if (IsInitKind(command->kind)) {
    return (command->init.flags & DESC_INITCMD_COMMENT) != 0 ? command->init.comment : nullptr;
  }
  return nullptr;
}

uint32_t EcatCommandGetDataLength(const EcatCommand* command) {
  if (command == nullptr) return 0;
  if (command->kind == ECAT_CMD_KIND_CYCLIC) return command->cyclic.dataLength;
  return IsInitKind(command->kind) ? command->init.dataLength : 0;
}

uint32_t EcatCommandBuildEthercatHeader(uint8_t* datagram, uint8_t command, uint8_t index, const uint8_t* address,
                                        uint32_t dataLength, uint32_t isLast) {
  if (datagram == nullptr || address == nullptr) return ECAT_E_INVALIDPOINTER;
  // A longer length would spill into the flag bits that share its word. On an error nothing is
  // written to the datagram.
  if (dataLength > ECAT_DATAGRAM_LENGTH_MASK) return ECAT_E_INVALIDARG;
  datagram[0] = command;
  datagram[1] = index;
  memcpy(datagram + 2, address, 4);
  PutLe16(datagram + 6, static_cast<uint16_t>(dataLength | (isLast != 0 ? 0u : ECAT_DATAGRAM_MORE_FOLLOWS)));
  // The last two header bytes, the interrupt field, go out as 0 for the slaves to fill in.
  PutLe16(datagram + 8, 0);
  return ECAT_S_NOERROR;
}

// Returns 1 with the number of bytes written in *length, or 0 if the command has no buildable
// kind, does not fit or a pointer is missing. The master is needed only for cyclic output data and
// may be null, in which case zeros are sent.
uint32_t EcatCommandBuildEthercatTelegram(EcatCommand* command, EcatMaster* master, uint8_t index, uint8_t* buffer,
                                          uint32_t space, uint32_t* length, uint32_t isLast) {
  if (command == nullptr || buffer == nullptr || length == nullptr) return 0;
  if (command->kind == ECAT_CMD_KIND_CYCLIC) return BuildCyclic(command, master, index, buffer, space, length, isLast);
  if (IsInitKind(command->kind)) return BuildInit(command, index, buffer, space, length, isLast);
  return 0;
}

uint32_t EcatCommandValidateEthercatTelegram(EcatCommand* command, const uint8_t* datagram, const uint8_t* data,
                                             uint16_t length, uint16_t workingCounter) {
  if (command == nullptr || datagram == nullptr) return ECAT_E_INVALIDPOINTER;
  switch (command->kind) {
    case ECAT_CMD_KIND_CYCLIC:
      return ValidateCyclic(command, datagram, length, workingCounter);
    case ECAT_CMD_KIND_INIT:
      return ValidateInit(command, datagram, data, length, workingCounter);
    case ECAT_CMD_KIND_ACYCLIC:
      return ValidateAcyclic(command, datagram, data, length, workingCounter);
    default:
      return ECAT_E_INVALIDCMDTYPE;
  }
}

uint32_t EcatCommandSetError(EcatCommand* command, uint32_t severity, uint32_t errorClass, const char* format, ...) {
  // Without a sink the message is dropped and 0 returned; the validation functions still report
  // the failure through their own return codes.
  if (command == nullptr || command->errorSink == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t stored =
      EcatErrorSetErrorV(command->errorSink, severity, ECAT_LOCATION_FRAME, errorClass, format, args);
  va_end(args);
  return stored;
}

}  // extern "C"
