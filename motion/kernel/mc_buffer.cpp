// The command buffer: building and freeing it, queueing, overrides, and the
// execution cycle with its selection (see mc_buffer.h).
#include "kernel/mc_buffer.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "kernel/mc_axis.h"
#include "planning/path_data_processor.h"

namespace {

bool Empty(std::int32_t entry) { return entry == kAxoOrderEmpty; }

// The command at an order position: the position lies in the list, holds a
// slot index and that slot exists; else null.
AxoCommand* CommandAt(const AxoCommandBuffer* b, std::int32_t position) {
  if (b->order == nullptr || position < 0 || position >= b->orderCapacity) return nullptr;
  const std::int32_t index = b->order[position];
  if (Empty(index) || index < 0 || index >= b->slotCount || b->slots == nullptr) return nullptr;
  return b->slots[index];
}

AxoFbMovableInterface* MovableAt(const AxoCommandBuffer* b, std::int32_t position) {
  const AxoCommand* c = CommandAt(b, position);
  return c != nullptr && c->bufferable != nullptr ? c->bufferable->movable : nullptr;
}

// A released slot left in the order holds no command: it neither supersedes
// the running command nor makes a holding one give way.
bool HoldsCommand(const AxoCommandBuffer* b, std::int32_t position) {
  const AxoCommand* c = CommandAt(b, position);
  return c != nullptr && c->state != AXO_COMMAND_FREE;
}

std::int32_t PositionOf(const AxoCommandBuffer* b, std::int32_t index) {
  for (std::int32_t p = 0; p < b->orderCount; ++p) {
    if (b->order[p] == index) return p;
  }
  return -1;
}

void ResetRelativityAfter(AxoCommandBuffer* b, std::int32_t position) {
  for (std::int32_t q = position + 1; q < b->orderCount; ++q) AxoFbMovableResetRelativity(MovableAt(b, q));
}

// Empties an order entry; the active position goes when it pointed there.
void Drop(AxoCommandBuffer* b, std::int32_t position) {
  b->order[position] = kAxoOrderEmpty;
  if (b->activePosition == position) b->activePosition = -1;
}

// Appends a slot index, compacting a full list first. False when no place is
// left.
bool Push(AxoCommandBuffer* b, std::int32_t index) {
  if (b->order == nullptr) return false;
  if (b->orderCount >= b->orderCapacity) {
    std::int32_t kept = 0;
    std::int32_t firstMoved = -1;
    for (std::int32_t p = 0; p < b->orderCapacity; ++p) {
      if (CommandAt(b, p) == nullptr) continue;
      if (p != kept) {
        if (firstMoved < 0) firstMoved = kept;
        b->order[kept] = b->order[p];
      }
      ++kept;
    }
    for (std::int32_t p = kept; p < b->orderCount; ++p) b->order[p] = kAxoOrderEmpty;
    b->orderCount = kept;
    if (firstMoved >= 0 && b->activePosition >= firstMoved) b->activePosition = -1;
  }
  if (b->orderCount >= b->orderCapacity) return false;
  b->order[b->orderCount++] = index;
  return true;
}

// Chooses the command to run when the active position is -1: the first
// command in the order (a holding Done command gives way to a later one),
// replaced by a later Aborting command that its policy lets through; a
// refused one gets 265.
void Select(AxoCommandBuffer* b) {
  const std::int32_t count = b->orderCount;
  std::int32_t candidate = -1;
  for (std::int32_t p = 0; p < count && candidate < 0; ++p) {
    AxoCommand* c = CommandAt(b, p);
    if (c == nullptr) continue;
    if (c->state == AXO_COMMAND_DONE) {
      bool followed = false;
      for (std::int32_t q = p + 1; q < count && !followed; ++q) followed = HoldsCommand(b, q);
      if (followed) {
        c->Abort();
        Drop(b, p);
        continue;
      }
    }
    candidate = p;
  }
  if (candidate < 0) return;
  AxoFbAbortingPolicy policy = CommandAt(b, candidate)->abortingPolicy;
  for (std::int32_t q = candidate + 1; q < count; ++q) {
    if (!HoldsCommand(b, q)) continue;
    AxoCommand* c = CommandAt(b, q);
    if (c->bufferMode != AXO_BUFFER_MODE_ABORTING) continue;
    const AxoFbAbortingPolicy next = c->abortingPolicy;
    if (next < policy || (policy == AXO_FB_POLICY_NORMAL && next == AXO_FB_POLICY_HOMING)) {
      c->SetError(AXO_E_AXIS_NOT_IDLE);
      Drop(b, q);
      continue;
    }
    for (std::int32_t r = candidate; r < q; ++r) {
      if (AxoCommand* superseded = CommandAt(b, r)) {
        superseded->Abort();
        Drop(b, r);
      }
    }
    candidate = q;
    policy = next;
  }
  b->activePosition = candidate;
  b->absorptionStart = candidate;
}

// The buffer's parts, in the order Initialize makes them; the first failure
// is the result and what was made stays for Uninitialize.
AXO_Result Build(AxoCommandBuffer* b, double cycleTimeS, std::int32_t slots, std::uint8_t withLock) {
  void* array = QelOsalMemAlloc(sizeof(AxoCommand*) * static_cast<std::uint32_t>(slots));
  if (array == nullptr) return AXO_E_NO_MEMORY;
  b->slots = static_cast<AxoCommand**>(array);
  for (std::int32_t i = 0; i < slots; ++i) b->slots[i] = nullptr;
  b->slotCount = slots;
  for (std::int32_t i = 0; i < slots; ++i) {
    void* memory = QelOsalMemAlloc(sizeof(AxoCommand));
    if (memory == nullptr) return AXO_E_NO_MEMORY;
    b->slots[i] = new (memory) AxoCommand(slots);
    // A command that cannot absorb would drop the commands merged into it.
    if (b->slots[i]->absorbedCapacity != slots) return AXO_E_NO_MEMORY;
  }

  void* order = QelOsalMemAlloc(sizeof(std::int32_t) * static_cast<std::uint32_t>(slots));
  if (order == nullptr) return AXO_E_NO_MEMORY;
  b->order = static_cast<std::int32_t*>(order);
  for (std::int32_t p = 0; p < slots; ++p) b->order[p] = kAxoOrderEmpty;
  b->orderCapacity = slots;

  if (RML_CreateReflexxesHelper(&b->kitHelper, cycleTimeS) != AXO_OK) return AXO_E_NO_MEMORY;
  void* optimiser = QelOsalMemAlloc(sizeof(CPathDataProcessor));
  if (optimiser == nullptr) return AXO_E_NO_MEMORY;
  b->kitHelper.cornerOptimizer = new (optimiser) CPathDataProcessor();

  b->processor.current = AxoCmdProcessorAuxilaryCreate(cycleTimeS);
  b->processor.standby = AxoCmdProcessorAuxilaryCreate(cycleTimeS);
  if (b->processor.current == nullptr || b->processor.standby == nullptr) return AXO_E_NO_MEMORY;

  return withLock != 0 ? AxoCreateNumberedLock(&b->lock) : AXO_OK;
}

}  // namespace

AXO_Result AxoCommandBufferInitialize(AxoCommandBuffer* buffer, double cycleTimeS, std::int16_t commandSlots,
                                      std::uint32_t forwardCycles, std::int16_t, const char* name,
                                      std::uint8_t withLock) {
  if (buffer == nullptr || name == nullptr) return AXO_E_NULL_ARGUMENT;
  if (commandSlots <= 0) return AXO_E_INVALID_VALUE;
  AxoCommandBuffer& b = *buffer;
  // Whatever a former life left: only the owner's fields are kept.
  b.slotCount = 0;
  b.slots = nullptr;
  b.order = nullptr;
  b.orderCapacity = 0;
  b.orderCount = 0;
  b.activePosition = -1;
  b.absorptionStart = 0;
  b.blendQueue = nullptr;
  b.kitHelper = tagAxoReflexxesHelper{};
  b.processor = {nullptr, nullptr};
  b.lock = nullptr;
  b.forwardCycles = forwardCycles;
  b.override = {1.0, 1.0, 1.0};
  b.finished = 0;
  std::memset(b.name, 0, sizeof b.name);
  std::memcpy(b.name, name, strnlen(name, sizeof b.name - 1));

  AXO_Result result = AXO_E_NO_MEMORY;
  try {
    result = Build(buffer, cycleTimeS, commandSlots + 1, withLock);
  } catch (const std::bad_alloc&) {
    result = AXO_E_NO_MEMORY;
  }
  if (result != AXO_OK) AxoCommandBufferUninitialize(buffer);
  return result;
}

void AxoCommandBufferUninitialize(AxoCommandBuffer* buffer) {
  if (buffer == nullptr) return;
  AxoCommandBuffer& b = *buffer;
  // The look-ahead worker would go first, so that nothing uses the kit
  // objects any more; none runs yet.
  b.blendQueue = nullptr;
  AxoCmdProcessorCommonRelease(b.processor.current);
  AxoCmdProcessorCommonRelease(b.processor.standby);
  b.processor = {nullptr, nullptr};
  if (CPathDataProcessor* optimiser = b.kitHelper.cornerOptimizer) {
    optimiser->~CPathDataProcessor();
    QelOsalMemFree(optimiser);
  }
  b.kitHelper.cornerOptimizer = nullptr;
  RML_FreeReflexxesHelper(&b.kitHelper);
  if (b.lock != nullptr) {
    QelOsalCSDestroy(*b.lock);
    QelOsalMemFree(b.lock);
    b.lock = nullptr;
  }
  b.activePosition = -1;
  b.orderCount = 0;
  b.orderCapacity = 0;
  QelOsalMemFree(b.order);
  b.order = nullptr;
  if (b.slots != nullptr) {
    for (std::int32_t i = 0; i < b.slotCount; ++i) {
      if (b.slots[i] == nullptr) continue;
      b.slots[i]->~AxoCommand();
      QelOsalMemFree(b.slots[i]);
    }
  }
  QelOsalMemFree(b.slots);
  b.slots = nullptr;
  b.slotCount = 0;
}

void AxoCommandBufferReset(AxoCommandBuffer* buffer) {
  if (buffer == nullptr) return;
  AxoCommandBuffer& b = *buffer;
  for (std::int32_t i = 0; i < b.slotCount && b.slots != nullptr; ++i) {
    if (b.slots[i] != nullptr && b.slots[i]->state != AXO_COMMAND_FREE) b.slots[i]->Uninitialize();
  }
  for (std::int32_t p = 0; p < b.orderCount; ++p) b.order[p] = kAxoOrderEmpty;
  b.orderCount = 0;
}

std::uint32_t AxoCommandBufferAppend(AxoCommandBuffer* buffer, AxoFbBufferable* bufferable, AXO_BufferMode bufferMode,
                                     AxoFbAbortingPolicy policy, const AxoFbMovableCfg* cfg) {
  if (buffer == nullptr || bufferable == nullptr || buffer->slotCount < 1 || buffer->slots == nullptr) {
    return AXO_COMMAND_ID_NONE;
  }
  AxoCommandBuffer& b = *buffer;
  // A requester holds one command: its old slot would stay Pending forever.
  AxoCommandBufferReleaseCommandId(buffer, bufferable);
  std::int32_t index = -1;
  for (std::int32_t i = 0; i < b.slotCount && index < 0; ++i) {
    if (b.slots[i] != nullptr && b.slots[i]->state == AXO_COMMAND_FREE) index = i;
  }
  if (index < 0) return AXO_COMMAND_ID_NONE;
  AxoCommand* const slot = b.slots[index];
  slot->Initialize(bufferable, bufferMode, policy, cfg, &b.override, &b.processor, b.name);
  b.activePosition = -1;
  const std::int32_t kept = PositionOf(buffer, index);
  if (kept >= 0) {
    ResetRelativityAfter(buffer, kept);
  } else if (!Push(buffer, index)) {
    slot->Uninitialize();
    return AXO_COMMAND_ID_NONE;
  }
  return static_cast<std::uint32_t>(index);
}

std::uint32_t AxoCommandBufferUpdate(AxoCommandBuffer* buffer, std::int32_t index, const AxoFbMovableCfg* cfg) {
  if (buffer == nullptr || index < 0 || index >= buffer->slotCount || buffer->slots == nullptr ||
      buffer->slots[index] == nullptr) {
    return 0;
  }
  const std::uint32_t changed = buffer->slots[index]->Update(cfg);
  if (changed != 1) return changed;
  buffer->activePosition = -1;
  const std::int32_t position = PositionOf(buffer, index);
  if (position >= 0) {
    ResetRelativityAfter(buffer, position);
  } else if (!Push(buffer, index)) {
    return 0;
  }
  return 1;
}

AXO_Result AxoCommandBufferSetOverride(AxoCommandBuffer* buffer, const AxoOverride* override) {
  if (buffer == nullptr || override == nullptr) return AXO_E_NULL_ARGUMENT;
  const AxoOverride o = *override;
  // Written so that a NaN fails each test.
  if (!(o.velocity >= 0.0 && o.velocity <= 1.0)) return AXO_E_INVALID_VALUE;
  if (!(o.acceleration > 0.0 && o.acceleration <= 1.0)) return AXO_E_INVALID_VALUE;
  if (!(o.jerk > 0.0 && o.jerk <= 1.0)) return AXO_E_INVALID_VALUE;
  if (o.velocity == 0.0) return AXO_E_NOT_SUPPORTED;
  AxoCommandBuffer& b = *buffer;
  if (o.velocity == b.override.velocity && o.acceleration == b.override.acceleration && o.jerk == b.override.jerk) {
    return AXO_OK;
  }
  b.override = o;
  for (std::int32_t p = b.activePosition < 0 ? 0 : b.activePosition; p < b.orderCount; ++p) {
    AxoFbMovableInterface* m = MovableAt(buffer, p);
    AxoFbMovableUpdateOverride(m, &b.override);
    if (p > b.activePosition) AxoFbMovableResetRelativity(m);
  }
  return AXO_OK;
}

void AxoCommandBufferReleaseCommandId(AxoCommandBuffer* buffer, AxoFbBufferable* bufferable) {
  if (buffer == nullptr || bufferable == nullptr) return;
  const std::uint32_t id = bufferable->commandId;
  if (buffer->slots == nullptr || buffer->slotCount < 1 || id >= static_cast<std::uint32_t>(buffer->slotCount) ||
      buffer->slots[id] == nullptr) {
    return;
  }
  AxoCommand* const slot = buffer->slots[id];
  if (slot->bufferable == bufferable) slot->Uninitialize();
  bufferable->commandId = AXO_COMMAND_ID_NONE;
}

void AxoCommandBufferProcess(AxoCommandBuffer* buffer) {
  if (buffer == nullptr) return;
  AxoCommandBuffer& b = *buffer;
  const QelOsalHandle lock = b.lock != nullptr ? *b.lock : 0;
  QelOsalCSEnter(lock);
  // Each failed command empties its entry before the next round, so the
  // rounds end within the order list.
  for (std::int32_t round = 0; round <= b.orderCapacity; ++round) {
    if (b.activePosition == -1) Select(buffer);
    const std::int32_t active = b.activePosition;
    AxoCommand* const command = CommandAt(buffer, active);
    if (command == nullptr) break;
    const std::int32_t index = b.order[active];
    AXO_StateOfMotion3d in{};
    if (b.getState != nullptr) b.getState(b.owner, &in);
    AXO_StateOfMotion3d out{};
    command->Process(&in, &out);
    // An adapter may have queued a command meanwhile (the order may have
    // been compacted): the command's entry is looked up again.
    const std::int32_t position = b.order[active] == index ? active : PositionOf(buffer, index);
    const std::uint32_t state = command->state;
    if (state == AXO_COMMAND_FREE || state == AXO_COMMAND_ERROR) {
      if (position >= 0) b.order[position] = kAxoOrderEmpty;
      b.activePosition = -1;
      continue;
    }
    if (state == AXO_COMMAND_PENDING || state == AXO_COMMAND_BUSY) {
      b.finished = 0;
    } else if (state == AXO_COMMAND_DONE) {
      // Gives way to what follows at the next selection.
      if (b.activePosition != -1 && b.orderCount - b.activePosition > 1) b.activePosition = -1;
    } else {
      if (b.activePosition != -1 && b.orderCount - b.activePosition == 1 && b.lastFinished != nullptr) {
        b.lastFinished(b.owner);
      }
      if (position >= 0) b.order[position] = kAxoOrderEmpty;
      b.activePosition = -1;
      b.finished = 1;
    }
    if (b.setState != nullptr) b.setState(b.owner, &out);
    break;
  }
  QelOsalCSLeave(lock);
}

void AxoCommandBufferCompute(AxoCommandBuffer*) {}

AxoFbMovableInterface* AxoActiveIndex2Movable(const AxoCommandBuffer* buffer, std::int32_t position) {
  return buffer != nullptr ? MovableAt(buffer, position) : nullptr;
}
