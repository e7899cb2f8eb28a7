/*
 * Hands out, checks and withdraws numeric handles against one static slot array guarded by a spin
 * flag. Allocation picks a slot and composes its number and generation into the handle; resolving
 * and freeing both go through Find, which accepts a value only while slot number and generation
 * still match. The Guard is not recursive, so no function here may call another that takes it.
 */
#include "common/ecat_handles.h"

#include <atomic>

namespace {

struct Slot {
  void* object;
  uint16_t generation;
  uint8_t kind; /* 0: free */
};

// Static storage: handle lookups never allocate and need no set-up.
struct Table {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  Slot slots[ECAT_HANDLE_CAPACITY];
  uint16_t freeRing[ECAT_HANDLE_CAPACITY]; /* freed slots, oldest first */
  uint32_t freeHead;
  uint32_t freeCount;
  uint32_t used; /* slots ever handed out */
};

Table g_table;

class Guard {
 public:
  Guard() {
    while (g_table.busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Guard() { g_table.busy.clear(std::memory_order_release); }
};

// The slot number is stored plus one, so no handle is 0: slot 0 at generation 1 gives 0x00010001.
uint32_t Compose(uint32_t index, uint16_t generation) { return (static_cast<uint32_t>(generation) << 16) | (index + 1u); }

// The caller must hold the Guard, and the returned pointer is only good while it is held.
Slot* Find(uint32_t handle) {
  const uint32_t low = handle & 0xFFFFu;
  if (low == 0 || low > ECAT_HANDLE_CAPACITY) return nullptr;
  Slot* slot = &g_table.slots[low - 1u];
  if (slot->kind == 0 || slot->generation != (handle >> 16)) return nullptr;
  return slot;
}

}  // namespace

extern "C" {

uint32_t EcatHandleAlloc(EcatHandleKind kind, void* object, uint32_t* handle) {
  if (object == nullptr || handle == nullptr) return ECAT_E_INVALIDPOINTER;
  Guard guard;
  uint32_t index = 0;
  // Fresh slots first: a freed value then waits as long as possible.
  if (g_table.used < ECAT_HANDLE_CAPACITY) {
    index = g_table.used++;
    g_table.slots[index].generation = 1;
  } else if (g_table.freeCount > 0) {
    // Slots taken from the ring keep the generation that EcatHandleFree gave them.
    index = g_table.freeRing[g_table.freeHead];
    g_table.freeHead = (g_table.freeHead + 1u) % ECAT_HANDLE_CAPACITY;
    --g_table.freeCount;
  } else {
    return ECAT_E_NOMEMORY;
  }
  Slot& slot = g_table.slots[index];
  slot.object = object;
  slot.kind = static_cast<uint8_t>(kind);
  *handle = Compose(index, slot.generation);
  return ECAT_S_NOERROR;
}

void EcatHandleFree(uint32_t handle) {
  Guard guard;
  Slot* slot = Find(handle);
  if (slot == nullptr) return;
  slot->object = nullptr;
  slot->kind = 0;
  // Generation 0 never appears, so no handle reads 0 after a wrap.
  slot->generation = static_cast<uint16_t>(slot->generation == 0xFFFFu ? 1u : slot->generation + 1u);
  const uint32_t index = static_cast<uint32_t>(slot - g_table.slots);
  // With head 4090 and count 10 the entry goes to (4090 + 10) % 4096 = 4.
  g_table.freeRing[(g_table.freeHead + g_table.freeCount) % ECAT_HANDLE_CAPACITY] = static_cast<uint16_t>(index);
  ++g_table.freeCount;
}

void* EcatHandleResolve(uint32_t handle, EcatHandleKind kind) {
  Guard guard;
  const Slot* slot = Find(handle);
  return slot != nullptr && slot->kind == static_cast<uint8_t>(kind) ? slot->object : nullptr;
}

}  // extern "C"
