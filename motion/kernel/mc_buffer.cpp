// The command buffer: building and freeing it, queueing, overrides, and the
// execution cycle with its selection (see mc_buffer.h).
#include "kernel/mc_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "kernel/mc_axis.h"
#include "kernel/mc_blend_request_queue.h"
#include "message_ring/message_ring.h"
#include "motion_engine/axo_timing.h"
#include "motion_engine/planning/rml_geometry.h"
#include "planning/path_data_processor.h"

namespace {

using Sequence = tagAxoCommandSharedTransitionSequence;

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
// refused one, and one in another buffer mode behind a stop, gets 265.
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
    const AxoFbAbortingPolicy next = c->abortingPolicy;
    // A stop refuses other motion while it runs or holds: a command queued
    // behind it would otherwise start by itself once the stop's Execute
    // falls, moving an axis the host had stopped.
    if (c->bufferMode != AXO_BUFFER_MODE_ABORTING) {
      if (policy == AXO_FB_POLICY_STOPPING && next != AXO_FB_POLICY_STOPPING) {
        c->SetError(AXO_E_AXIS_NOT_IDLE);
        Drop(b, q);
      }
      continue;
    }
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
AXO_Result Build(AxoCommandBuffer* b, double cycleTimeS, std::int32_t slots, std::int16_t priority,
                 std::uint8_t withLock) {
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

  // Without its worker the buffer would never blend, and nothing would say
  // so.
  if (AxoBlendRequestQueueCreate(&b->blendQueue, slots, priority) != 1) {
    b->blendQueue = nullptr;
    return AXO_E_NO_MEMORY;
  }

  if (RML_CreateReflexxesHelper(&b->kitHelper, cycleTimeS) != AXO_OK) return AXO_E_NO_MEMORY;
  void* optimiser = QelOsalMemAlloc(sizeof(CPathDataProcessor));
  if (optimiser == nullptr) return AXO_E_NO_MEMORY;
  b->kitHelper.cornerOptimizer = new (optimiser) CPathDataProcessor();

  b->processor.current = AxoCmdProcessorAuxilaryCreate(cycleTimeS);
  b->processor.standby = AxoCmdProcessorAuxilaryCreate(cycleTimeS);
  if (b->processor.current == nullptr || b->processor.standby == nullptr) return AXO_E_NO_MEMORY;

  return withLock != 0 ? AxoCreateNumberedLock(&b->lock) : AXO_OK;
}

// Releases what Initialize made; the lock too unless keepLock.
void Release(AxoCommandBuffer& b, bool keepLock) {
  // The worker goes first (a request it runs ends), so that nothing uses the
  // kit objects or the commands' sequences any more.
  AxoBlendRequestQueueRelease(b.blendQueue);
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
  if (b.lock != nullptr && !keepLock) {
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

// Initialize's work. With keepLock the buffer's lock (entered by the
// caller) stays as it is and no other is made: its field never changes.
AXO_Result Make(AxoCommandBuffer* buffer, double cycleTimeS, std::int16_t commandSlots, std::uint32_t forwardCycles,
                std::int16_t priority, const char* name, std::uint8_t withLock, bool keepLock) {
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
  if (!keepLock) b.lock = nullptr;
  b.forwardCycles = forwardCycles;
  b.override = {1.0, 1.0, 1.0};
  b.finished = 0;
  b.driving = 0;
  std::memset(b.name, 0, sizeof b.name);
  std::memcpy(b.name, name, strnlen(name, sizeof b.name - 1));

  AXO_Result result = AXO_E_NO_MEMORY;
  try {
    result = Build(buffer, cycleTimeS, commandSlots + 1, priority, keepLock ? 0 : withLock);
  } catch (const std::bad_alloc&) {
    result = AXO_E_NO_MEMORY;
  }
  if (result != AXO_OK) Release(b, keepLock);
  return result;
}

}  // namespace

AXO_Result AxoCommandBufferInitialize(AxoCommandBuffer* buffer, double cycleTimeS, std::int16_t commandSlots,
                                      std::uint32_t forwardCycles, std::int16_t priority, const char* name,
                                      std::uint8_t withLock) {
  if (buffer == nullptr || name == nullptr) return AXO_E_NULL_ARGUMENT;
  if (commandSlots <= 0) return AXO_E_INVALID_VALUE;
  return Make(buffer, cycleTimeS, commandSlots, forwardCycles, priority, name, withLock, false);
}

AXO_Result AxoCommandBufferRebuild(AxoCommandBuffer* buffer, double cycleTimeS, std::int16_t commandSlots,
                                   std::uint32_t forwardCycles, std::int16_t priority, const char* name,
                                   std::uint8_t withLock) {
  if (buffer == nullptr || name == nullptr) return AXO_E_NULL_ARGUMENT;
  if (commandSlots <= 0) return AXO_E_INVALID_VALUE;
  // Blocks enter the lock from their own threads at any time; they wait
  // here and then meet the rebuilt buffer under the same lock.
  QelOsalHandle* const lock = buffer->lock;
  if (lock != nullptr) QelOsalCSEnter(*lock);
  Release(*buffer, lock != nullptr);
  const AXO_Result result =
      Make(buffer, cycleTimeS, commandSlots, forwardCycles, priority, name, withLock, lock != nullptr);
  if (lock != nullptr) QelOsalCSLeave(*lock);
  return result;
}

void AxoCommandBufferUninitialize(AxoCommandBuffer* buffer) {
  if (buffer == nullptr) return;
  Release(*buffer, false);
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

void AxoCommandBufferEndCommands(AxoCommandBuffer* buffer, AXO_Result code) {
  if (buffer == nullptr) return;
  AxoCommandBuffer& b = *buffer;
  // Under the lock: a block attaching or detaching from its own thread
  // finishes first, and afterwards meets an empty buffer.
  const QelOsalHandle lock = b.lock != nullptr ? *b.lock : 0;
  QelOsalCSEnter(lock);
  for (std::int32_t i = 0; i < b.slotCount && b.slots != nullptr; ++i) {
    AxoCommand* const slot = b.slots[i];
    if (slot == nullptr || slot->bufferable == nullptr) continue;
    const std::uint32_t state = slot->state;
    AxoFbBufferable* const requester = slot->bufferable;
    // Finished and failed commands have told their blocks already.
    const bool live = state == AXO_COMMAND_PENDING || state == AXO_COMMAND_BUSY || state == AXO_COMMAND_DONE;
    if (live && requester->error != nullptr) requester->error(requester, code);
    requester->commandId = AXO_COMMAND_ID_NONE;
  }
  AxoCommandBufferReset(buffer);
  QelOsalCSLeave(lock);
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
  // A released slot may still be listed: the new command is the newest and
  // goes behind every other, never into that old place, where an older
  // Aborting command behind it would supersede it. With the old place
  // emptied the slot is listed at most once, so the push finds room.
  if (const std::int32_t old = PositionOf(buffer, index); old >= 0) b.order[old] = kAxoOrderEmpty;
  if (!Push(buffer, index)) {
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
  if (slot->bufferable == bufferable) {
    // The commands it absorbed left the order: with their absorber gone
    // nothing would run or end them.
    for (std::int32_t p = slot->absorbedBegin; p < slot->absorbedEnd; ++p) {
      AxoCommand* c = slot->absorbed[p];
      slot->absorbed[p] = nullptr;
      if (c != nullptr) c->Abort();
    }
    slot->absorbedBegin = slot->absorbedEnd = 0;
    slot->Uninitialize();
  }
  bufferable->commandId = AXO_COMMAND_ID_NONE;
}

void AxoCommandBufferProcess(AxoCommandBuffer* buffer) {
  if (buffer == nullptr) return;
  AxoCommandBuffer& b = *buffer;
  const QelOsalHandle lock = b.lock != nullptr ? *b.lock : 0;
  QelOsalCSEnter(lock);
  // Each failed command empties its entry before the next round, so the
  // rounds end within the order list.
  bool ran = false;
  for (std::int32_t round = 0; round <= b.orderCapacity && !ran; ++round) {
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
    b.driving = 1;
    if (state == AXO_COMMAND_PENDING || state == AXO_COMMAND_BUSY) {
      b.finished = 0;
    } else if (state == AXO_COMMAND_DONE) {
      // Gives way to what follows at the next selection.
      if (b.activePosition != -1 && b.orderCount - b.activePosition > 1) b.activePosition = -1;
    } else {
      if (b.activePosition != -1 && b.orderCount - b.activePosition == 1) {
        b.driving = 0;
        if (b.lastFinished != nullptr) b.lastFinished(b.owner);
      }
      if (position >= 0) b.order[position] = kAxoOrderEmpty;
      b.activePosition = -1;
      b.finished = 1;
    }
    if (b.setState != nullptr) b.setState(b.owner, &out);
    ran = true;
  }
  // The command that drove the owner was released or failed, or a finished
  // one's successor was: without a set-point the owner would keep the last
  // one for ever.
  if (!ran && b.driving != 0) {
    b.driving = 0;
    if (b.commandLost != nullptr) b.commandLost(b.owner);
  }
  QelOsalCSLeave(lock);
}

void AxoCommandBufferCompute(AxoCommandBuffer* buffer) {
  if (buffer == nullptr) return;
  {
    // The blocks' thread appends, updates and releases under this lock;
    // absorption compacts the same list and the look-ahead reads it and the
    // commands' movables. The worker never takes it.
    const QelOsalHandle lock = buffer->lock != nullptr ? *buffer->lock : 0;
    QelOsalCSEnter(lock);
    AxoResolveRelativeCommands(buffer);
    AxoAbsorbBufferedCommands(buffer);
    AxoOptimizeBufferedCommands(buffer);
    QelOsalCSLeave(lock);
  }
}

void AxoResolveRelativeCommands(AxoCommandBuffer* buffer) {
  if (buffer == nullptr || buffer->activePosition < 0) return;
  AxoCommandBuffer& b = *buffer;
  for (std::int32_t p = b.activePosition; p < b.orderCount && p < b.orderCapacity; ++p) {
    AxoFbMovableInterface* m = MovableAt(buffer, p);
    if (m == nullptr || AxoFbMovableIsRelativityResolved(m) != 0) continue;
    const AXO_StateOfMotion3d* final = AxoFbMovableGetFinalStateOfMotion(MovableAt(buffer, p - 1));
    if (final != nullptr) AxoFbMovableResolveRelativity(m, final->position);
  }
}

namespace {

constexpr double kUnreachable = 1e6;
constexpr double kAbsorbTolerance = 0.003;
constexpr double kLimitTolerance = 1e-8;

QelVector3R Sub(const QelVector3R& a, const QelVector3R& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double Dot(const QelVector3R& a, const QelVector3R& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
QelVector3R Cross(const QelVector3R& a, const QelVector3R& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Norm(const QelVector3R& v) { return std::sqrt(Dot(v, v)); }
double ComponentSum(const QelVector3R& v) { return v.x + v.y + v.z; }

// A queued command that absorption may read: the requester of a released,
// finished or failed slot may be gone.
bool Live(const AxoCommand* c) {
  return c != nullptr && c->bufferable != nullptr && c->bufferable->movable != nullptr &&
         (c->state == AXO_COMMAND_PENDING || c->state == AXO_COMMAND_BUSY || c->state == AXO_COMMAND_DONE);
}
bool Live(const AxoCommandBuffer* b, std::int32_t position) { return Live(CommandAt(b, position)); }

AxoCommandTransitionData* BaseOf(const AxoCommand* c) {
  return Live(c) ? AxoFbMovableBaseTransition(c->bufferable->movable) : nullptr;
}

std::int32_t AbsorbedCount(const AxoCommand* c) {
  std::int32_t n = 0;
  for (std::int32_t p = c->absorbedBegin; p < c->absorbedEnd; ++p) n += c->absorbed[p] != nullptr ? 1 : 0;
  return n;
}

// Positions of the window: valid, with a final state of motion.
bool Absorbable(AxoCommandBuffer* b, std::int32_t position) {
  return Live(b, position) && AxoFbMovableGetFinalStateOfMotion(MovableAt(b, position)) != nullptr;
}

// A corner blend asked for or made on the command's back-optimised
// sequence fixes its geometry: it cannot anchor a merge.
bool CornerBlended(AxoCommandBuffer* b, std::int32_t position) {
  tagAxoCommandSharedTransitionSequence* s = AxoFbMovableTransitionSequenceBackOpt(MovableAt(b, position));
  if (s == nullptr) return false;
  const AxoSequenceLock guard(s, AxoSequenceLock::kGuarded);
  return ((s->performedBlending | s->requestedBlending) & kAxoBlendCorner) != 0;
}

bool SameLimits(const AxoCommandTransitionData* a, const AxoCommandTransitionData* b) {
  return a != nullptr && b != nullptr &&
         std::fabs(a->constraints.maxVelocity - b->constraints.maxVelocity) <= kLimitTolerance &&
         std::fabs(a->constraints.maxAcceleration - b->constraints.maxAcceleration) <= kLimitTolerance &&
         std::fabs(a->constraints.maxJerk - b->constraints.maxJerk) <= kLimitTolerance;
}

// Pieces that merging positions s + 1 .. j - 1 into j would leave in j's
// list.
std::int32_t MergedPieces(const AxoCommandBuffer* b, std::int32_t s, std::int32_t j) {
  std::int32_t n = AbsorbedCount(CommandAt(b, j));
  for (std::int32_t k = s + 1; k < j; ++k) n += AbsorbedCount(CommandAt(b, k)) + 1;
  return n;
}

// The command at position a takes the pieces of s + 1 .. a - 1 ahead of its
// own absorbed commands, in path order. The caller made sure they fit.
void CloseGroup(AxoCommandBuffer* b, std::int32_t s, std::int32_t a, const AxoAbsorbtionSpec& spec) {
  AxoCommand* absorber = CommandAt(b, a);
  const std::int32_t own = AbsorbedCount(absorber);
  const std::int32_t added = MergedPieces(b, s, a) - own;
  // Its own list, compacted to the back of the new one.
  std::int32_t to = added + own;
  for (std::int32_t p = absorber->absorbedEnd - 1; p >= absorber->absorbedBegin; --p) {
    AxoCommand* c = absorber->absorbed[p];
    absorber->absorbed[p] = nullptr;
    if (c != nullptr) absorber->absorbed[--to] = c;
  }
  to = 0;
  for (std::int32_t k = s + 1; k < a; ++k) {
    AxoCommand* piece = CommandAt(b, k);
    for (std::int32_t p = piece->absorbedBegin; p < piece->absorbedEnd; ++p) {
      if (piece->absorbed[p] != nullptr) absorber->absorbed[to++] = piece->absorbed[p];
      piece->absorbed[p] = nullptr;
    }
    piece->absorbedBegin = piece->absorbedEnd = 0;
    absorber->absorbed[to++] = piece;
    Drop(b, k);
  }
  absorber->absorbedBegin = 0;
  absorber->absorbedEnd = added + own;

  tagInternalAxoCmbBufferCmdExtData ext{};
  ext.movementType = spec.movementType;
  if (spec.movementType == AXOM_MOVEMENT_CIRCULAR) {
    ext.mode = AXO_CIRCULAR_MODE_BORDER;
    ext.choice = AXO_PATHCHOICE_UNSPECIFIED;
  }
  AxoFbMovableUpdateBaseTransition(absorber->bufferable->movable, &ext, &spec.auxPoint,
                                   absorber->absorbed[0]->bufferMode);
}

// Valid entries from `from` on moved to the front in their order, the rest
// emptied; the active position goes when an entry moved onto or before it.
void CompactFrom(AxoCommandBuffer* b, std::int32_t from) {
  std::int32_t kept = from;
  std::int32_t firstMoved = -1;
  for (std::int32_t p = from; p < b->orderCapacity; ++p) {
    if (CommandAt(b, p) == nullptr) continue;
    if (p != kept) {
      if (firstMoved < 0) firstMoved = kept;
      b->order[kept] = b->order[p];
    }
    ++kept;
  }
  for (std::int32_t p = kept; p < b->orderCapacity; ++p) b->order[p] = kAxoOrderEmpty;
  b->orderCount = kept;
  if (firstMoved >= 0 && b->activePosition >= firstMoved) b->activePosition = -1;
}

}  // namespace

void AxoAbsorbBufferedCommands(AxoCommandBuffer* buffer) {
  if (buffer == nullptr || buffer->activePosition < 0 || buffer->order == nullptr) return;
  AxoCommandBuffer& b = *buffer;
  const std::int32_t count = std::min(b.orderCount, b.orderCapacity);
  std::int32_t s0 = std::max(b.absorptionStart, 0);
  while (s0 < count && !(Absorbable(buffer, s0) && !CornerBlended(buffer, s0))) ++s0;
  std::int32_t e = s0 + 1;
  while (e < count && Absorbable(buffer, e)) ++e;
  if (e <= s0 + 2) return;

  bool absorbed = false;
  std::int32_t s = s0;
  AxoAbsorbtionSpec spec{AXOM_MOVEMENT_LINEAR, {0.0, 0.0, 0.0}};
  for (std::int32_t j = s0 + 2; j < e; ++j) {
    const AxoCommand* c = CommandAt(buffer, j);
    AxoAbsorbtionSpec candidate{};
    const bool joins = c->bufferMode != AXO_BUFFER_MODE_BUFFERED &&
                       SameLimits(BaseOf(CommandAt(buffer, j - 1)), BaseOf(c)) &&
                       MergedPieces(buffer, s, j) <= c->absorbedCapacity &&
                       InternalAxoTryToAbsorbCommand(buffer, s, j, &candidate) == 1;
    if (joins) spec = candidate;
    if (!joins || j == e - 1) {
      const std::int32_t a = joins ? j : j - 1;
      if (a - s > 1) {
        CloseGroup(buffer, s, a, spec);
        absorbed = true;
      }
      if (!joins) {
        b.absorptionStart = j - 1;
        s = j - 1;
      }
    }
  }
  if (absorbed) CompactFrom(buffer, s0);
}

std::int32_t InternalAxoComputeCircleAbsorbtion(std::uint8_t dims, const double* p0, const double* p1,
                                                const double* p2, std::int32_t* pathChoice, double* centre,
                                                double* radius) {
  if (p0 == nullptr || p1 == nullptr || p2 == nullptr || pathChoice == nullptr || centre == nullptr ||
      radius == nullptr || (dims != 2 && dims != 3)) {
    return 0;
  }
  auto load = [dims](const double* p) { return QelVector3R{p[0], p[1], dims == 3 ? p[2] : 0.0}; };
  const QelVector3R a = load(p0), m = load(p1), c = load(p2);
  // The middle point must lie between the ends (a NaN fails this too).
  if (!(Dot(Sub(c, m), Sub(a, m)) <= 0.0)) return 0;
  double r = 0.0;
  double centreOut[3] = {0.0, 0.0, 0.0};
  if (RML_ComputeCircleCenterAndRadius(dims, p0, p1, p2, centreOut, &r) != AXO_OK) return 0;
  if (!(r <= kUnreachable) || !(r > 0.0)) return 0;
  *pathChoice = ComponentSum(Cross(Sub(a, m), Sub(c, m))) < 0.0 ? 1 : 0;
  for (std::uint8_t i = 0; i < dims; ++i) centre[i] = centreOut[i];
  *radius = r;
  return 1;
}

namespace {

// Middle point of t run from S, or false.
bool MiddleOf(const AxoCommandTransitionData* t, const QelVector3R& S, QelVector3R* m) {
  if (t == nullptr) return false;
  const double start[3] = {S.x, S.y, S.z};
  double out[3];
  if (t->TransitionCenterPosition(start, out) != AXO_OK) return false;
  *m = {out[0], out[1], out[2]};
  return true;
}

double Bounded(double d) { return d >= 0.0 && d <= kUnreachable ? d : kUnreachable; }

}  // namespace

double AxoDistanceSegmentToLine(const QelVector3R& P, const QelVector3R& Q, const QelVector3R& S,
                                const AxoCommandTransitionData* t) {
  QelVector3R m;
  if (!MiddleOf(t, S, &m)) return kUnreachable;
  if (Dot(Sub(Q, S), Sub(P, S)) > 0.0 || Dot(Sub(Q, m), Sub(P, m)) > 0.0) return kUnreachable;
  const QelVector3R line = Sub(Q, P);
  const double fromS = Dot(Cross(Sub(P, S), line), Cross(Sub(P, S), line));
  const double fromM = Dot(Cross(Sub(P, m), line), Cross(Sub(P, m), line));
  return Bounded(std::sqrt(std::max(fromS, fromM) / Dot(line, line)));
}

namespace {

// Distance of X from the circle about C of radius R in the plane of unit
// normal N: the radial offset within the plane and the offset from it.
double FromCircle(const QelVector3R& C, const QelVector3R& N, double R, const QelVector3R& X) {
  const QelVector3R d = Sub(X, C);
  const double off = Dot(d, N);
  const QelVector3R within{d.x - off * N.x, d.y - off * N.y, d.z - off * N.z};
  return std::hypot(Norm(within) - R, off);
}

}  // namespace

double AxoDistanceSegmentToArc(const QelVector3R& C, double R, const QelVector3R& S,
                               const AxoCommandTransitionData* t, const QelVector3R& N) {
  QelVector3R m;
  if (!MiddleOf(t, S, &m)) return kUnreachable;
  return Bounded(std::max(FromCircle(C, N, R, S), FromCircle(C, N, R, m)));
}

std::int32_t InternalAxoTryToAbsorbCommand(AxoCommandBuffer* buffer, std::int32_t s, std::int32_t j,
                                           AxoAbsorbtionSpec* spec) {
  if (buffer == nullptr || spec == nullptr || j <= s || s < 0) return 0;
  for (std::int32_t k = s; k <= j; ++k) {
    if (!Live(buffer, k)) return 0;
  }
  std::int32_t n = 0;
  for (std::int32_t k = s + 1; k <= j; ++k) n += AbsorbedCount(CommandAt(buffer, k)) + 1;
  if (n < 2) return 0;
  const QelVector3R P = BaseOf(CommandAt(buffer, s))->targetPosition;
  const QelVector3R Q = BaseOf(CommandAt(buffer, j))->targetPosition;
  if (Norm(Sub(Q, P)) < kLimitTolerance) return 0;

  // The middle piece, in path order: each position's absorbed commands, then
  // its own.
  const std::int32_t middle = (n - 1) / 2;
  const AxoCommandTransitionData* M = nullptr;
  for (std::int32_t k = s + 1, i = 0; k <= j && M == nullptr; ++k) {
    const AxoCommand* c = CommandAt(buffer, k);
    for (std::int32_t p = c->absorbedBegin; p < c->absorbedEnd && M == nullptr; ++p) {
      if (c->absorbed[p] == nullptr) continue;
      if (i++ == middle) M = BaseOf(c->absorbed[p]);
    }
    if (M == nullptr && i++ == middle) M = BaseOf(c);
  }
  AxoAbsorbtionSpec found{AXOM_MOVEMENT_LINEAR, spec->auxPoint};
  bool arc = false;
  std::int32_t choice = 0;
  double centre[3] = {0.0, 0.0, 0.0};
  double radius = 0.0;
  if (M != nullptr) {
    found.auxPoint = M->targetPosition;
    const double p0[3] = {P.x, P.y, P.z};
    const double p1[3] = {M->targetPosition.x, M->targetPosition.y, M->targetPosition.z};
    const double p2[3] = {Q.x, Q.y, Q.z};
    arc = InternalAxoComputeCircleAbsorbtion(3, p0, p1, p2, &choice, centre, &radius) == 1;
  }
  const QelVector3R C{centre[0], centre[1], centre[2]};
  // The circle's plane: a piece off it (a helix's next turn) is off the
  // circle, however close to the sphere through it.
  QelVector3R N{0.0, 0.0, 1.0};
  if (arc) {
    const QelVector3R n = Cross(Sub(P, M->targetPosition), Sub(Q, M->targetPosition));
    const double length = Norm(n);
    arc = length > 0.0;
    if (arc) N = {n.x / length, n.y / length, n.z / length};
  }

  double lineDeviation = 0.0;
  double arcDeviation = 0.0;
  // firstFromP: the measurements from P at position s + 1, which cannot tell
  // the side of the chord.
  auto measure = [&](const QelVector3R& from, const AxoCommandTransitionData* t, bool firstFromP) {
    lineDeviation = std::max(lineDeviation, AxoDistanceSegmentToLine(P, Q, from, t));
    if (!arc) return;
    arcDeviation = std::max(arcDeviation, AxoDistanceSegmentToArc(C, radius, from, t, N));
    const bool negative = ComponentSum(Cross(Sub(P, from), Sub(Q, from))) < 0.0;
    if (!firstFromP && negative != (choice == 1)) arcDeviation = kUnreachable;
  };
  QelVector3R S = P;
  for (std::int32_t k = s + 1; k <= j; ++k) {
    const AxoCommand* c = CommandAt(buffer, k);
    const bool atFirst = k == s + 1;
    measure(S, BaseOf(c), atFirst);
    QelVector3R from = S;
    bool first = true;
    for (std::int32_t p = c->absorbedBegin; p < c->absorbedEnd; ++p) {
      const AxoCommandTransitionData* t = BaseOf(c->absorbed[p]);
      if (t == nullptr) continue;
      measure(from, t, atFirst && first);
      from = t->targetPosition;
      first = false;
    }
    S = BaseOf(c)->targetPosition;
  }

  if (!arc) {
    if (!(lineDeviation <= kAbsorbTolerance)) return 0;
  } else {
    if (lineDeviation > kAbsorbTolerance && arcDeviation > kAbsorbTolerance) return 0;
    if (arcDeviation < lineDeviation) found.movementType = AXOM_MOVEMENT_CIRCULAR;
  }
  *spec = found;
  return 1;
}

namespace {

// One look-ahead pass over a buffer's window.
class LookAhead {
 public:
  explicit LookAhead(AxoCommandBuffer* b) : b_(b) {}

  void Run();

 private:
  // How a pair came out: no request needed, a request pushed, or the
  // look-ahead must end.
  enum class Pair { kNoRequest, kPushed, kEnd };

  // A released slot left in the order keeps its requester's link but holds
  // no command: no join is planned with it, and none adopted towards it.
  AxoFbMovableInterface* M(std::int32_t p) const { return HoldsCommand(b_, p) ? MovableAt(b_, p) : nullptr; }
  Sequence* Back(std::int32_t p) const { return AxoFbMovableTransitionSequenceBackOpt(M(p)); }
  bool Buffered(std::int32_t p) const { return AxoFbMovableGetBufferMode(M(p)) == AXO_BUFFER_MODE_BUFFERED; }
  // The join of the window's first pair is fixed once the running command
  // has left its first piece: a request there could never be adopted, and
  // re-planned from a point on the running blend it would refuse.
  bool Fixed(std::int32_t prev) const { return prev == w0_ && AxoFbMovableIsPastFirstPiece(M(prev)) != 0; }
  static bool Shared(Sequence* s) { return s != nullptr && s->shared.load(std::memory_order_acquire) != 0; }
  static std::uint32_t Performed(Sequence* s) { return AxoCommandSharedTransitionSequenceGetPerformedBlending(s); }

  // The forward state of the pair (prev, prev + 1): the executing
  // trajectory's for the window's first pair, else a zeroed one at the end
  // of the given command.
  const AxoForwardStateOfMotion* Forward(std::int32_t prev, std::int32_t endOf) {
    if (prev == w0_) return AxoFbMovableGetForwardStateOfMotion(M(prev), b_->forwardCycles);
    zeroed_ = AxoForwardStateOfMotion{};
    AxoFbMovableGetBackOptFinalStateOfMotion(M(endOf), &zeroed_.state);
    return &zeroed_;
  }
  // The pair's following identity matches the next command's first
  // back-optimised transition.
  bool FollowsNext(std::int32_t prev) const {
    AxoCommandTransitionData next;
    return AxoFbMovableFirstBackOptTransition(M(prev + 1), &next) == 0 ||
           AxoCommandSharedTransitionSequenceGetFollowingIdentityId(Back(prev), 0) == next.identity;
  }
  Pair Request(std::int32_t prev, std::uint32_t requested, const AxoForwardStateOfMotion* forward);
  // A failed request, once: "Invalid", then the error's text.
  void ReportFailure(std::int32_t prev);
  // -1: the look-ahead ends; else the position the deceleration starts at.
  std::int32_t CornerPass();
  // -1: the look-ahead ends; else the next position of the pair the
  // acceleration starts with.
  std::int32_t DecelerationPass(std::int32_t start);
  void AccelerationPass(std::int32_t from, std::int32_t to);

  AxoCommandBuffer* b_;
  std::int32_t w0_ = 0;
  std::int32_t kk_ = 0;
  AxoForwardStateOfMotion zeroed_{};
};

void LookAhead::Run() {
  const std::int32_t active = b_->activePosition;
  if (active < 0 || b_->order == nullptr) return;
  const std::int32_t limit = std::min({active + 4, b_->orderCount, b_->orderCapacity});
  w0_ = active;
  while (w0_ < limit && AxoFbMovableIsRelativityResolved(M(w0_)) == 0) ++w0_;
  if (w0_ >= limit) return;
  std::int32_t w1 = w0_ + 1;
  while (w1 < limit && AxoFbMovableIsRelativityResolved(M(w1)) != 0) ++w1;
  // Buffered commands at the end of the window have no join to plan.
  kk_ = w0_;
  for (std::int32_t p = w0_; p < w1; ++p) {
    if (!Buffered(p)) kk_ = p + 1;
  }
  if (kk_ - w0_ < 2) return;

  // Adoption: a pair whose worker finished is free again, and finished
  // results are taken over from the front.
  for (std::int32_t p = w0_; p < kk_; ++p) {
    Sequence* s = Back(p);
    if (!Shared(s)) continue;
    const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
    s->shared.store(s->inFlight, std::memory_order_release);
  }
  for (std::int32_t i = w0_; i < kk_; ++i) {
    if (M(i + 1) == nullptr || Buffered(i + 1) || (Performed(Back(i)) & kAxoBlendPathAcceleration) != 0) {
      if (AxoFbMovableApplyOptimizedSequence(M(i)) != kAxoAdoptTaken) break;
    } else {
      AxoCommandSharedTransitionSequenceResetPerformedBlending(Back(i + 1), kAxoBlendPathAcceleration);
    }
  }

  const std::int32_t decelerationStart = CornerPass();
  if (decelerationStart < 0) return;
  const std::int32_t accelerationFrom = DecelerationPass(decelerationStart);
  if (accelerationFrom < 0) return;
  AccelerationPass(accelerationFrom, decelerationStart);
}

LookAhead::Pair LookAhead::Request(std::int32_t prev, std::uint32_t requested,
                                   const AxoForwardStateOfMotion* forward) {
  AxoFbMovableInterface* previous = M(prev);
  AxoFbMovableInterface* next = M(prev + 1);
  Sequence* s = Back(prev);
  AxoBlendRequest* request = nullptr;
  // A copy: the next command's back-optimised items may be rewritten by the
  // worker once their lock is left.
  AxoCommandTransitionData first;
  const bool hasNext = AxoFbMovableFirstBackOptTransition(next, &first) != 0;
  const std::uint32_t made = AxoBlendRequestCreate(
      forward, AxoFbMovableBaseTransition(previous), hasNext ? &first : nullptr,
      AxoFbMovableGetBufferMode(next), Performed(Back(prev + 1)), requested, s, &b_->kitHelper, &request);
  if (made == 1 || made == kAxoBlendRequestNothingToDo) return Pair::kNoRequest;
  if (made != kAxoBlendRequestMade) return Pair::kEnd;
  if (prev == w0_) {
    // The running piece's own plan: the worker keeps its end speed where no
    // other can be reached from the running state.
    const AxoCommandTransitionData* running = AxoFbMovableTransition(previous);
    if (running != nullptr && running->identity == forward->identity && running->identity != 0) {
      request->hasRunningEnd = 1;
      request->runningEndSpeed = Norm(running->endVelocity);
      request->runningTarget = running->targetPosition;
    }
  }
  if (QelMessageBufferSeverity() >= (kAxoBlendRequestMessage & QEL_MESSAGE_SEVERITY_MASK)) {
    std::uint64_t first = AxoCommandSharedTransitionSequenceGetFirstIdentityId(s, 0);
    if (first == 0) first = request->transition->identity;
    const std::uint64_t following = AxoCommandSharedTransitionSequenceGetFollowingIdentityId(s, 0);
    AxoBlendRequestRecord record{};
    record.elapsedCycles = AXO_TimingGetElapsedCycles();
    record.firstHigh = static_cast<std::uint32_t>(first >> 32);
    record.firstLow = static_cast<std::uint32_t>(first);
    record.followingHigh = static_cast<std::uint32_t>(following >> 32);
    record.followingLow = static_cast<std::uint32_t>(following);
    {
      const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
      record.requested = s->requestedBlending;
    }
    record.requestId = request->id;
    QelMessageBufferPost(b_->name, kAxoBlendRequestMessage, &record, sizeof record, 0);
  }
  AxoBlendRequestQueuePush(b_->blendQueue, request);
  return Pair::kPushed;
}

void LookAhead::ReportFailure(std::int32_t prev) {
  Sequence* s = Back(prev);
  if (s == nullptr || (Performed(s) & kAxoBlendFailed) == 0) return;
  const AXO_Result result = AxoCommandSharedTransitionSequenceGetProcessingResult(s);
  if (result == AXO_OK || AxoCommandSharedTransitionSequenceGetProcessingResultAck(s) != 0) return;
  AxoCommandSharedTransitionSequenceDumpSequenceShort(b_->name, s, "Invalid");
  AxoCommandSharedTransitionSequenceDumpSequenceShort(b_->name, s, AXO_ErrorDescription(result));
  AxoCommandSharedTransitionSequenceSetProcessingResultAck(s, 1);
}

std::int32_t LookAhead::CornerPass() {
  bool tested = false;
  for (std::int32_t i = w0_; i <= kk_ - 2; ++i) {
    if (Fixed(i)) continue;
    const std::uint32_t performed = Performed(Back(i));
    if (tested || ((performed & (kAxoBlendPathDeceleration | kAxoBlendPathAcceleration)) != 0 &&
                   AxoFbMovableIsOptimizationApplied(M(i)) == 0)) {
      tested = true;
      if ((performed & kAxoBlendCorner) == 0) return i > w0_ ? i : -1;
    }
    if (Buffered(i + 1)) {
      ReportFailure(i);
      continue;
    }
    // The end of command i - 1 starts the pair: while the worker writes it,
    // the look-ahead ends for this cycle.
    if (M(i) == nullptr || M(i + 1) == nullptr || Shared(Back(i)) || Shared(Back(i + 1)) ||
        (i > w0_ && Shared(Back(i - 1))))
      return -1;
    std::uint32_t requested = kAxoBlendCorner;
    if (i > w0_ && (Performed(Back(i - 1)) & kAxoBlendDowngraded) != 0) requested |= kAxoBlendValidateVelocity;
    if (!(FollowsNext(i) && (requested & ~performed) == 0)) {
      const Pair pair = Request(i, requested, Forward(i, i - 1));
      if (pair != Pair::kNoRequest) return -1;
    }
    ReportFailure(i);
  }
  return kk_ - 1;
}

std::int32_t LookAhead::DecelerationPass(std::int32_t start) {
  for (std::int32_t p = start; p >= w0_ + 1; --p) {
    const std::int32_t prev = p - 1;
    if (Fixed(prev)) return p;
    if (!Buffered(p)) {
      if (M(prev) == nullptr || M(p) == nullptr || Shared(Back(prev)) || Shared(Back(p))) return -1;
      const std::uint32_t requested =
          prev == w0_ ? kAxoBlendPathDeceleration | kAxoBlendPathAcceleration : kAxoBlendPathDeceleration;
      if (!(FollowsNext(prev) && (requested & ~Performed(Back(prev))) == 0)) {
        if (Request(prev, requested, Forward(prev, prev)) != Pair::kNoRequest) return -1;
      }
    }
    ReportFailure(prev);
    const std::uint32_t performed = Performed(Back(prev));
    if ((performed & kAxoBlendPathAcceleration) != 0) return p;
    // Once per deceleration result: a pair marked downgraded goes on, so
    // that the acceleration pass completes it and the lowered plan is
    // adopted. (Marking it again every cycle would end every look-ahead
    // here.) A new deceleration drops the mark with the other bits.
    if ((performed & kAxoBlendPathDeceleration) != 0 && (performed & kAxoBlendDowngraded) == 0) {
      Sequence* executed = AxoFbMovableTransitionSequence(M(prev));
      const AxoCommandTransitionData* backFirst = AxoCommandSharedTransitionSequenceFront(Back(prev));
      const AxoCommandTransitionData* runFirst = AxoCommandSharedTransitionSequenceFront(executed);
      const bool downgraded = executed == nullptr || backFirst == nullptr ||
                              (runFirst != nullptr && Norm(backFirst->endVelocity) + kLimitTolerance <=
                                                          Norm(runFirst->endVelocity));
      if (downgraded) {
        AxoCommandSharedTransitionSequenceDumpSequenceShort(b_->name, Back(prev), "Downgraded");
        AxoCommandSharedTransitionSequenceSetPerformedBlending(Back(prev), kAxoBlendDowngraded);
        return -1;
      }
    }
  }
  return w0_ + 1;
}

void LookAhead::AccelerationPass(std::int32_t from, std::int32_t to) {
  for (std::int32_t p = from; p <= to; ++p) {
    const std::int32_t prev = p - 1;
    if (Buffered(p) || Fixed(prev)) continue;
    if (M(prev) == nullptr || M(p) == nullptr || Shared(Back(prev)) || Shared(Back(p)) ||
        (prev > w0_ && Shared(Back(prev - 1))))
      return;
    if ((Performed(Back(prev)) & kAxoBlendPathAcceleration) != 0 && FollowsNext(prev)) continue;
    if (Request(prev, kAxoBlendPathAcceleration, Forward(prev, prev - 1)) != Pair::kNoRequest) return;
  }
}

}  // namespace

void AxoOptimizeBufferedCommands(AxoCommandBuffer* buffer) {
  if (buffer == nullptr) return;
  LookAhead(buffer).Run();
}

AxoFbMovableInterface* AxoActiveIndex2Movable(const AxoCommandBuffer* buffer, std::int32_t position) {
  return buffer != nullptr ? MovableAt(buffer, position) : nullptr;
}
