/* The mailbox init commands of the configuration: the four record kinds,
 * filled from the parsed ENI commands by their descriptors' flags, the lists
 * of a mailbox and their release. Each setter prepares its copies first and
 * changes the record only when all of them succeeded. */
#include <string.h>

#include "mailbox/ecatmailbox/ecatmailbox.h"

namespace {

// Zeroing the record matters to the setters below. They write most fields only when the matching
// flag is set, so a field that was never flagged reads 0. The comment and data pointers start out
// null, which marks them as not owned yet.
template <typename T>
T* NewRecord(uint32_t type) {
  auto* record = static_cast<T*>(EcatMallocEx(sizeof(T)));
  if (record == nullptr) return nullptr;
  memset(record, 0, sizeof(T));
  record->head.type = type;
  return record;
}

// Null comes back both for a null text and for a failed allocation. CopyOwned tests the text
// first, so there a null result can only mean that memory ran out.
char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  // The terminator is counted, so "mode" takes 5 bytes.
  const size_t length = strlen(text) + 1;
  auto* copy = static_cast<char*>(EcatMallocEx(length));
  if (copy != nullptr) memcpy(copy, text, length);
  return copy;
}

// The copies a setter needs, made before the record changes.
struct Owned {
  char* comment = nullptr;
  uint8_t* data = nullptr;
  bool ok = true;
  void Release() {
    EcatFreeEx(comment);
    EcatFreeEx(data);
    comment = nullptr;
    data = nullptr;
  }
};

// Makes both copies or none. Owned has no destructor, so the caller takes over the pointers in the
// result: the setters pass the comment to CopyHead and the data to TakeData, which store them in
// the record. A text or data block that is not flagged or not present is no failure; its pointer
// stays null and ok stays true.
Owned CopyOwned(const DescMbxInitCmdHead& head, uint32_t flags, const uint8_t* data, uint16_t length,
                uint32_t dataBit) {
  Owned owned;
  if ((flags & DESC_MBXCMD_COMMENT) != 0 && head.comment != nullptr) {
    owned.comment = CopyText(head.comment);
    owned.ok = owned.comment != nullptr;
  }
  if (owned.ok && (flags & dataBit) != 0 && data != nullptr && length > 0) {
    owned.data = static_cast<uint8_t*>(EcatMallocEx(length));
    owned.ok = owned.data != nullptr;
    if (owned.ok) memcpy(owned.data, data, length);
  }
  // When the comment was copied but the data could not be, the comment is freed here, so a setter
  // can return at once without cleaning up.
  if (!owned.ok) owned.Release();
  return owned;
}

// Transitions with their state words cleared; without any, the single
// Pre-Operational to Safe-Operational transition.
void CopyHead(EcatMailboxInitCmdHead& head, const DescMbxInitCmdHead& desc, uint32_t flags, char* comment) {
  // The whole array is cleared, so a shorter list set later leaves no entries of the earlier one
  // behind.
  memset(head.transitions, 0, sizeof head.transitions);
  uint8_t count = (flags & DESC_MBXCMD_TRANSITION) != 0 ? desc.transitionCount : 0;
  // Transitions beyond the size of the record's array are dropped without an error.
  if (count > ECAT_MBX_INITCMD_TRANSITIONS) count = ECAT_MBX_INITCMD_TRANSITIONS;
  for (uint8_t i = 0; i < count; ++i) head.transitions[i].transition = desc.transitions[i].transition;
  // This covers a missing flag as well as a flagged list with zero entries, so a filled record has
  // at least one transition.
  if (count == 0) {
    head.transitions[0].transition = ECAT_MBX_DEFAULT_TRANSITION;
    count = 1;
  }
  head.transitionCount = count;
  // The old text goes even when the new one is null: setting a record again without a comment
  // removes the earlier comment.
  EcatFreeEx(head.comment);
  head.comment = comment;
}

// Data of a record replaced by an owned copy (or none).
template <typename T>
void TakeData(T* command, uint8_t* data, uint16_t length) {
  // Pointer and length are kept in step. A descriptor with dataLength 2 but no data flag yields a
  // null pointer, and the length becomes 0 instead of 2.
  EcatFreeEx(command->data);
  command->data = data;
  command->dataLength = data != nullptr ? length : 0;
}

// Works for the four record kinds because each has head.comment and data under the same names. The
// record itself goes last, since its members are read first. It is not taken out of a mailbox list
// here, so destroying a listed record leaves a dangling pointer in that list.
template <typename T>
void DestroyRecord(T* command) {
  if (command == nullptr) return;
  EcatFreeEx(command->head.comment);
  EcatFreeEx(command->data);
  EcatFreeEx(command);
}

// The list stores the bare pointer, not a copy. On an error nothing was added and the caller still
// owns the command. The pointer loses its type here, so kind must match the record; the typed Add
// functions below see to that.
uint32_t Append(EcatMailBox* mailbox, EcatMailboxInitCmdKind kind, void* command) {
  if (mailbox == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMailboxInitCmdList& list = mailbox->initCmds[kind];
  // Checked before count is raised, as the 16-bit count would otherwise wrap to 0.
  if (list.count == UINT16_MAX) return ECAT_E_NOMEMORY;
  if (list.count == list.capacity) {
    // Capacity runs 4, 8, 16 and so on up to 32768. Doubling that gives 65536, which would become
    // 0 in 16 bits, so the last step is 65535.
    const uint32_t capacity = list.capacity == 0 ? 4u : (list.capacity * 2u > UINT16_MAX ? UINT16_MAX : list.capacity * 2u);
    auto** grown = static_cast<void**>(EcatReallocEx(list.items, sizeof(void*) * capacity));
    // The list's fields are written only after this check, so a failed growth does not overwrite
    // items with null.
    if (grown == nullptr) return ECAT_E_NOMEMORY;
    list.items = grown;
    list.capacity = static_cast<uint16_t>(capacity);
  }
  list.items[list.count++] = command;
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

EcatMailboxCoEInitCmd* EcatMailboxCoEInitCmdCreate(void) {
  return NewRecord<EcatMailboxCoEInitCmd>(ECAT_MBX_TYPE_COE);
}
EcatMailboxEoEInitCmd* EcatMailboxEoEInitCmdCreate(void) {
  return NewRecord<EcatMailboxEoEInitCmd>(ECAT_MBX_TYPE_EOE);
}
EcatMailboxAoEInitCmd* EcatMailboxAoEInitCmdCreate(void) {
  return NewRecord<EcatMailboxAoEInitCmd>(ECAT_MBX_TYPE_AOE);
}
EcatMailboxSoEInitCmd* EcatMailboxSoEInitCmdCreate(void) {
  return NewRecord<EcatMailboxSoEInitCmd>(ECAT_MBX_TYPE_SOE);
}

uint32_t EcatMailboxCoEInitCmdSetParams(EcatMailboxCoEInitCmd* command, const DescCanInitCmd* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  // A disabled command is never queued, so it keeps nothing else.
  command->disabled = desc->disabled;
  if (desc->disabled != 0) return ECAT_S_NOERROR;
  const uint32_t flags = desc->flags;
  Owned owned = CopyOwned(desc->head, flags, desc->data, desc->dataLength, DESC_COE_DATA);
  if (!owned.ok) return ECAT_E_NOMEMORY;
  CopyHead(command->head, desc->head, flags, owned.comment);
  if ((flags & DESC_COE_TIMEOUT) != 0) command->timeoutMs = desc->timeout;
  // Taken without a flag and reduced to 0 or 1. It has to be set before the specifier below, which
  // depends on it.
  command->completeAccess = desc->completeAccess != 0 ? 1 : 0;
  // With complete access 1 becomes 5 and 2 becomes 6; other values, and all values without
  // complete access, are stored unchanged.
  if ((flags & DESC_COE_CCS) != 0) {
    uint8_t ccs = desc->ccs;
    // Complete access has its own download and upload specifiers.
    if (command->completeAccess != 0 && ccs == 1) ccs = 5;
    if (command->completeAccess != 0 && ccs == 2) ccs = 6;
    command->ccs = ccs;
  }
  if ((flags & DESC_COE_INDEX) != 0) command->index = desc->index;
  if ((flags & DESC_COE_SUBINDEX) != 0) command->subIndex = desc->subIndex;
  TakeData(command, owned.data, desc->dataLength);
  command->flags = flags;
  command->queued = 0;
  return ECAT_S_NOERROR;
}

uint32_t EcatMailboxEoEInitCmdSetParams(EcatMailboxEoEInitCmd* command, const DescEoEInitCmd* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t flags = desc->flags;
  Owned owned = CopyOwned(desc->head, flags, desc->data, desc->dataLength, DESC_EOE_DATA);
  if (!owned.ok) return ECAT_E_NOMEMORY;
  CopyHead(command->head, desc->head, flags, owned.comment);
  // Without the flag the type is set to 2 on each call, so a type from an earlier call is not
  // kept.
  command->eoeType = (flags & DESC_EOE_TYPE) != 0 ? desc->type : 2;
  TakeData(command, owned.data, desc->dataLength);
  command->flags = flags;
  command->queued = 0;
  return ECAT_S_NOERROR;
}

uint32_t EcatMailboxAoEInitCmdSetParams(EcatMailboxAoEInitCmd* command, const DescAoEInitCmd* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t flags = desc->flags;
  Owned owned = CopyOwned(desc->head, flags, desc->data, desc->dataLength, DESC_AOE_DATA);
  if (!owned.ok) return ECAT_E_NOMEMORY;
  CopyHead(command->head, desc->head, flags, owned.comment);
  if ((flags & DESC_AOE_TIMEOUT) != 0) command->timeoutMs = desc->timeout;
  TakeData(command, owned.data, desc->dataLength);
  command->flags = flags;
  command->queued = 0;
  return ECAT_S_NOERROR;
}

uint32_t EcatMailboxSoEInitCmdSetParams(EcatMailboxSoEInitCmd* command, const DescSoEInitCmd* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t flags = desc->flags;
  Owned owned = CopyOwned(desc->head, flags, desc->data, desc->dataLength, DESC_SOE_DATA);
  if (!owned.ok) return ECAT_E_NOMEMORY;
  CopyHead(command->head, desc->head, flags, owned.comment);
  // Each field below changes only if its flag is set; otherwise it keeps the value of an earlier
  // call, or 0 from creation.
  if ((flags & DESC_SOE_TIMEOUT) != 0) command->timeoutMs = desc->timeout;
  if ((flags & DESC_SOE_OPCODE) != 0) command->opCode = desc->opCode;
  if ((flags & DESC_SOE_DRIVE_NO) != 0) command->driveNo = desc->driveNo;
  if ((flags & DESC_SOE_IDN) != 0) command->idn = desc->idn;
  if ((flags & DESC_SOE_ELEMENTS) != 0) command->elements = desc->elements;
  if ((flags & DESC_SOE_ATTRIBUTE) != 0) command->attribute = desc->attribute;
  TakeData(command, owned.data, desc->dataLength);
  command->flags = flags;
  command->queued = 0;
  return ECAT_S_NOERROR;
}

uint32_t EcatMailboxAddCoEInitCmd(EcatMailBox* mailbox, EcatMailboxCoEInitCmd* command) {
  return Append(mailbox, ECAT_MBX_INITCMD_COE, command);
}
uint32_t EcatMailboxAddEoEInitCmd(EcatMailBox* mailbox, EcatMailboxEoEInitCmd* command) {
  return Append(mailbox, ECAT_MBX_INITCMD_EOE, command);
}
uint32_t EcatMailboxAddAoEInitCmd(EcatMailBox* mailbox, EcatMailboxAoEInitCmd* command) {
  return Append(mailbox, ECAT_MBX_INITCMD_AOE, command);
}
uint32_t EcatMailboxAddSoEInitCmd(EcatMailBox* mailbox, EcatMailboxSoEInitCmd* command) {
  return Append(mailbox, ECAT_MBX_INITCMD_SOE, command);
}

void EcatMailboxCoECmdDestroy(EcatMailboxCoEInitCmd* command) { DestroyRecord(command); }
void EcatMailboxEoECmdDestroy(EcatMailboxEoEInitCmd* command) { DestroyRecord(command); }
void EcatMailboxAoECmdDestroy(EcatMailboxAoEInitCmd* command) { DestroyRecord(command); }
void EcatMailboxSoECmdDestroy(EcatMailboxSoEInitCmd* command) { DestroyRecord(command); }

}  // extern "C"
