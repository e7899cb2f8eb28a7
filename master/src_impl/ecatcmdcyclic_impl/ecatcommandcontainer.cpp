/* Command containers. Lists grow by doubling at configuration time; the
 * reserved lists are filled every cycle and never allocate. */
#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"

#include <string.h>

namespace {

// Counts are stored as uint16_t, so 65535 is the largest list length they can hold. Sums are
// formed in 32 bits and checked against this before being narrowed.
constexpr uint32_t kMaxCount = 0xFFFFu;

// Room for at least needed entries in *list (capacity in *capacity).
uint32_t Reserve(EcatCommand*** list, uint16_t* capacity, uint32_t needed) {
  if (needed > kMaxCount) return ECAT_E_INVALIDARG;
  if (needed <= *capacity) return ECAT_S_NOERROR;
  // Capacity runs 4, 8, 16 and so on. A bulk request may outrun the doubling: 100 entries on an
  // empty list give 4, raised to 100. Doubling 40000 gives 80000, cut to 65535, which still covers
  // needed because larger requests were refused above.
  uint32_t grown = *capacity != 0 ? *capacity * 2u : 4u;
  if (grown < needed) grown = needed;
  if (grown > kMaxCount) grown = kMaxCount;
  // The result goes into a local first, so a failure leaves *list and *capacity at their old
  // values and the caller still holds the old array.
  auto* entries = static_cast<EcatCommand**>(EcatReallocEx(*list, grown * sizeof(EcatCommand*)));
  if (entries == nullptr) return ECAT_E_NOMEMORY;
  *list = entries;
  *capacity = static_cast<uint16_t>(grown);
  return ECAT_S_NOERROR;
}

uint32_t Append(EcatCommand*** list, uint16_t* count, uint16_t* capacity, EcatCommand* command) {
  // The sum is 32 bits wide: a full list asks for 65536 and is refused instead of wrapping to 0.
  const uint32_t code = Reserve(list, capacity, *count + 1u);
  if (code != ECAT_S_NOERROR) return code;
  (*list)[(*count)++] = command;
  return ECAT_S_NOERROR;
}

// Destroys (kind 1) or releases (kind 0) the listed commands: both give back
// the container's reference.
void ReleaseAll(EcatCommandContainer* container) {
  for (uint32_t i = 0; i < container->count; ++i) EcatCommandDestroy(container->commands[i]);
  // With the count at 0, a later Destroy cannot give the same references back twice, which matters
  // after the out-of-memory path of AddCmds.
  container->count = 0;
}

uint32_t AddReserved(EcatCommand** list, uint16_t* count, uint16_t capacity, EcatCommand* command) {
  // Before InitVector the reserved capacity is 0, so 0 >= 0 refuses the command before the null
  // list is touched.
  if (command == nullptr || *count >= capacity) return ECAT_E_ADDRESERVEDCMD;
  list[(*count)++] = command;
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

uint32_t EcatCommandContainerCreate(int32_t kind, EcatCommandContainer** container) {
  if (container == nullptr) return ECAT_E_INVALIDPOINTER;
  if (kind != ECAT_CONTAINER_REFERS && kind != ECAT_CONTAINER_OWNS) return ECAT_E_INVALIDARG;
  auto* fresh = static_cast<EcatCommandContainer*>(EcatMallocEx(sizeof(EcatCommandContainer)));
  if (fresh == nullptr) return ECAT_E_NOMEMORY;
  // Null lists with zero capacities are the empty state that Reserve grows from and that
  // InitVector requires.
  memset(fresh, 0, sizeof *fresh);
  fresh->kind = kind;
  *container = fresh;
  return ECAT_S_NOERROR;
}

void EcatCommandContainerDestroy(EcatCommandContainer* container) {
  if (container == nullptr) return;
  ReleaseAll(container);
  EcatFreeEx(container->commands);
  // Only the array is freed here, because the read and write lists hold no references.
  EcatFreeEx(container->readList);
  EcatFreeEx(container->writeList);
  EcatFreeEx(container);
}

uint32_t EcatCommandContainerAddCmd(EcatCommandContainer* container, EcatCommand* command) {
  if (container == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  // Taken before Append, which raises the count.
  const uint16_t position = container->count;
  const uint32_t code = Append(&container->commands, &container->count, &container->capacity, command);
  if (code != ECAT_S_NOERROR) return code;
  // The reference and the position follow a successful append, so a failed call leaves the command
  // unchanged.
  if (container->kind == ECAT_CONTAINER_REFERS) EcatCommandAddRef(command);
  command->position = position;
  return ECAT_S_NOERROR;
}

uint32_t EcatCommandContainerAddCmdRead(EcatCommandContainer* container, EcatCommand* command) {
  if (container == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  return Append(&container->readList, &container->readCount, &container->readCapacity, command);
}

uint32_t EcatCommandContainerAddCmdWrite(EcatCommandContainer* container, EcatCommand* command) {
  if (container == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  return Append(&container->writeList, &container->writeCount, &container->writeCapacity, command);
}

uint32_t EcatCommandContainerAddCmds(EcatCommandContainer* container, EcatCommand* const* commands, uint32_t count) {
  if (container == nullptr || (count > 0 && commands == nullptr)) return ECAT_E_INVALIDPOINTER;
  // The whole array is checked before anything changes, so a null entry in the middle leaves no
  // part of it added.
  for (uint32_t i = 0; i < count; ++i) {
    if (commands[i] == nullptr) return ECAT_E_INVALIDPOINTER;
  }
  // Subtracting avoids overflow for a huge count. With 65530 commands listed, 5 more fit and 6 are
  // refused.
  if (count > kMaxCount - container->count) return ECAT_E_INVALIDARG;
  const uint32_t code = Reserve(&container->commands, &container->capacity, container->count + count);
  // Only lack of memory empties the list; the other codes leave it as it was. Pointer and capacity
  // are reset together so that the next Reserve starts again from an empty list.
  if (code == ECAT_E_NOMEMORY) {
    ReleaseAll(container);
    EcatFreeEx(container->commands);
    container->commands = nullptr;
    container->capacity = 0;
  }
  if (code != ECAT_S_NOERROR) return code;
  // Room for the whole array is already reserved. Two commands added to a list of three get
  // positions 3 and 4.
  for (uint32_t i = 0; i < count; ++i) {
    if (container->kind == ECAT_CONTAINER_REFERS) EcatCommandAddRef(commands[i]);
    commands[i]->position = container->count;
    container->commands[container->count++] = commands[i];
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatCommandContainerInitVector(EcatCommandContainer* container, uint16_t capacity) {
  if (container == nullptr) return ECAT_E_INVALIDPOINTER;
  // The flag is needed besides the pointers, since a run with capacity 0 leaves them all null. The
  // pointer checks keep lists already grown by the Add functions from being overwritten.
  if (container->vectorReady != 0 || container->commands != nullptr || container->readList != nullptr ||
      container->writeList != nullptr) {
    return ECAT_E_INVALIDARG;
  }
  if (capacity > 0) {
    const size_t bytes = capacity * sizeof(EcatCommand*);
    auto* commands = static_cast<EcatCommand**>(EcatMallocEx(bytes));
    auto* reads = static_cast<EcatCommand**>(EcatMallocEx(bytes));
    auto* writes = static_cast<EcatCommand**>(EcatMallocEx(bytes));
    // The container is assigned only once all three arrays exist, so after a failure InitVector
    // can be called again.
    if (commands == nullptr || reads == nullptr || writes == nullptr) {
      EcatFreeEx(commands);
      EcatFreeEx(reads);
      EcatFreeEx(writes);
      return ECAT_E_NOMEMORY;
    }
    container->commands = commands;
    container->readList = reads;
    container->writeList = writes;
  }
  container->capacity = capacity;
  container->readCapacity = capacity;
  container->writeCapacity = capacity;
  // Kept apart from readCapacity and writeCapacity, which AddCmdRead and AddCmdWrite may raise;
  // the reserved limit stays fixed.
  container->reservedCapacity = capacity;
  container->vectorReady = 1;
  return ECAT_S_NOERROR;
}

uint32_t EcatCommandContainerAddReservedCmdRead(EcatCommandContainer* container, EcatCommand* command) {
  if (container == nullptr) return ECAT_E_INVALIDPOINTER;
  // The count is shared with AddCmdRead: at capacity 2, one command added there leaves one
  // reserved slot.
  return AddReserved(container->readList, &container->readCount, container->reservedCapacity, command);
}

uint32_t EcatCommandContainerAddReservedCmdWrite(EcatCommandContainer* container, EcatCommand* command) {
  if (container == nullptr) return ECAT_E_INVALIDPOINTER;
  return AddReserved(container->writeList, &container->writeCount, container->reservedCapacity, command);
}

}  // extern "C"
