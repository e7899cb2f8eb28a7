// Commands: configurations and their conversion, the command slot's state
// machine, and the entry points of the blocks (see mc_command.h).
#include "kernel/mc_command.h"

#include <algorithm>
#include <cmath>

#include "host_os/qel_osal.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_env.h"
#include "kernel/mc_group.h"

namespace {

// At most three group axes reach an AxoFbMovableCfg, as x, y and z. ConvertAxoCommandCfgPart4 cuts
// its axis count to this, so with maxAxes 6 only the first three members supply coordinates and
// limits.
constexpr std::uint32_t kGroupCoordinates = 3;

// Holds a buffer's lock for a scope; a buffer without one locks nothing.
class BufferLock {
 public:
  explicit BufferLock(const AxoCommandBuffer* buffer)
      : handle_(buffer != nullptr && buffer->lock != nullptr ? *buffer->lock : 0) {
    // The handle is copied into handle_, so the destructor leaves the same one that was entered
    // even if the buffer's lock pointer changes meanwhile.
    QelOsalCSEnter(handle_);
  }
  ~BufferLock() { QelOsalCSLeave(handle_); }
  // A copy would leave the same critical section a second time.
  BufferLock(const BufferLock&) = delete;
  BufferLock& operator=(const BufferLock&) = delete;

 private:
  QelOsalHandle handle_;
};

// 1188, 1189, 1190 for limits not above 0 (NaN included); a movement type of
// 0 is not checked and a velocity move needs no velocity limit.
AXO_Result CheckLimits(std::uint32_t movementType, double velocity, double acceleration, double jerk) {
  if (movementType == AXOM_MOVEMENT_NONE) return AXO_OK;
  // Written as a negated > because every comparison with NaN is false: velocity <= 0.0 would let
  // NaN through. The first bad limit decides the code, so a zero velocity hides a zero jerk.
  if (movementType != AXOM_MOVEMENT_VELOCITY && !(velocity > 0.0)) return AXO_E_VELOCITY_LIMIT;
  if (!(acceleration > 0.0)) return AXO_E_ACCELERATION_LIMIT;
  if (!(jerk > 0.0)) return AXO_E_JERK_LIMIT;
  return AXO_OK;
}

AXO_Result CheckAxisCommand(const AxoAxis* axis, const AxoFbBufferable* bufferable, const AxoCommandCfgPart1* cfg) {
  if (axis == nullptr || bufferable == nullptr || cfg == nullptr) return AXO_E_NULL_ARGUMENT;
  // Blocks both attaching and updating. Detaching does not come through this check, so a slot
  // already held can still be given back.
  if (axis->groupMembership == 2) return AXO_E_AXIS_NOT_IDLE;
  return CheckLimits(cfg->ext.movementType, cfg->velocityLimit, cfg->accelerationLimit, cfg->jerkLimit);
}

// Only the configured limits are checked here; those of the member axes are applied later, in the
// conversion under the lock.
AXO_Result CheckGroupCommand(const AxoAxesGroup* group, const AxoFbBufferable* bufferable,
                             const AxoCommandCfgPart4* cfg) {
  if (group == nullptr || bufferable == nullptr || cfg == nullptr) return AXO_E_NULL_ARGUMENT;
  return CheckLimits(cfg->ext.movementType, cfg->velocityLimit, cfg->accelerationLimit, cfg->jerkLimit);
}

// The result of a queue attempt, the slot index written as command id.
AXO_Result Queued(AxoFbBufferable* bufferable, std::uint32_t slot) {
  // Written on failure too, so a refused requester holds AXO_COMMAND_ID_NONE and not the id of an
  // earlier command.
  bufferable->commandId = slot;
  return slot == AXO_COMMAND_ID_NONE ? AXO_E_NO_COMMAND_SLOT : AXO_OK;
}

// A null array leaves the coordinates as they were, which is zero for the value-initialized
// configurations passed in. n must not exceed 3, the size of the pointer table, and values must
// hold at least n numbers.
void CopyCoordinates(QelVector3R& out, const double* values, std::uint32_t n) {
  if (values == nullptr) return;
  double* const to[kGroupCoordinates] = {&out.x, &out.y, &out.z};
  for (std::uint32_t i = 0; i < n; ++i) *to[i] = values[i];
}

// The requester's movable, or null.
AxoFbMovableInterface* MovableOf(const AxoCommand* command) {
  return command->bufferable != nullptr ? command->bufferable->movable : nullptr;
}

}  // namespace

// ---- Conversions ----

AxoFbMovableCfg AxoCommandCfgPart1ToAxoFbMovableCfg(const AxoCommandCfgPart1* cfg, const AxoAxis* axis) {
  AxoFbMovableCfg out{};
  if (cfg == nullptr || axis == nullptr) return out;
  out.relative = cfg->relative;
  out.targetPosition.x = cfg->position;
  out.extraLimit = cfg->extraLimit;
  out.ext = cfg->ext;
  const double sign = cfg->endVelocity < 0.0 ? -1.0 : 1.0;
  // The magnitude is limited and the sign put back, so the direction survives: -50 on an axis with
  // maxVelocity 20 becomes -20. A plain min would leave -50 untouched.
  out.endVelocity.x = sign * std::min(std::fabs(cfg->endVelocity), axis->maxVelocity);
  out.velocityLimit = std::min(cfg->velocityLimit, axis->maxVelocity);
  out.accelerationLimit = std::min(cfg->accelerationLimit, axis->maxAcceleration);
  out.jerkLimit = std::min(cfg->jerkLimit, axis->maxJerk);
  if (cfg->ext.movementType == AXOM_MOVEMENT_LINEAR && cfg->relative == 0) {
    // Only absolute linear moves take the modulo setting and range from the axis; others keep what
    // the configuration holds. The low byte of choice is replaced and the higher bits stay: 0x0302
    // becomes 0x0301 when AxoAxisIsModulo returns 1.
    out.ext.choice = (out.ext.choice & ~0xFFu) | AxoAxisIsModulo(axis);
    out.ext.rangeStart = axis->moduloStart;
    out.ext.rangeEnd = axis->moduloEnd;
  }
  return out;
}

AxoFbMovableCfg ConvertAxoCommandCfgPart4(const AxoAxesGroup* group, const AxoCommandCfgPart4* cfg) {
  AxoFbMovableCfg out{};
  if (group == nullptr || cfg == nullptr) return out;
  const std::uint32_t n = std::min(group->maxAxes, kGroupCoordinates);
  CopyCoordinates(out.targetPosition, cfg->target, n);
  CopyCoordinates(out.auxPoint, cfg->auxPoint, n);
  CopyCoordinates(out.transitionParameter, cfg->transitionParameter, n);
  out.velocityLimit = cfg->velocityLimit;
  out.accelerationLimit = cfg->accelerationLimit;
  out.jerkLimit = cfg->jerkLimit;
  out.relative = cfg->relative;
  out.extraLimit = cfg->extraLimit;
  out.transitionMode = cfg->transitionMode;
  out.ext = cfg->ext;
  // The slowest valid member sets the limit for the whole group: a configured velocity of 100 with
  // members at 80 and 120 gives 80. Without a member table the configured limits stand.
  for (std::uint32_t i = 0; i < n && group->members != nullptr; ++i) {
    const AxoAxesGroupMember& m = group->members[i];
    if (m.axis == nullptr || m.valid == 0) continue;
    out.velocityLimit = std::min(out.velocityLimit, m.axis->maxVelocity);
    out.accelerationLimit = std::min(out.accelerationLimit, m.axis->maxAcceleration);
    out.jerkLimit = std::min(out.jerkLimit, m.axis->maxJerk);
  }
  return out;
}

// ---- AxoCommand ----

AxoCommand::AxoCommand(std::int32_t capacity)
    : state(AXO_COMMAND_FREE),
      bufferMode(AXO_BUFFER_MODE_ABORTING),
      abortingPolicy(AXO_FB_POLICY_NORMAL),
      bufferable(nullptr),
      absorbedBegin(0),
      absorbedEnd(0),
      absorbedCapacity(0),
      absorbed(nullptr) {
  // With no capacity, or when the allocation fails, absorbed stays null and absorbedCapacity 0.
  // The loops over the list then run zero times, so the command still works without absorbing.
  if (capacity <= 0) return;
  void* list = QelOsalMemAlloc(sizeof(AxoCommand*) * static_cast<std::uint32_t>(capacity));
  if (list == nullptr) return;
  absorbed = static_cast<AxoCommand**>(list);
  absorbedCapacity = capacity;
  ClearAbsorbed();
}

AxoCommand::~AxoCommand() {
  // Frees the pointer array only. The commands it points to are not owned here and are neither
  // destroyed nor aborted.
  QelOsalMemFree(absorbed);
  absorbed = nullptr;
  absorbedCapacity = 0;
  absorbedBegin = absorbedEnd = 0;
  Uninitialize();
}

void AxoCommand::Initialize(AxoFbBufferable* requester, AXO_BufferMode mode, AxoFbAbortingPolicy policy,
                            const AxoFbMovableCfg* cfg, const AxoOverride* override,
                            AxoTrajectoryProcessor* processor, const char* name) {
  state = AXO_COMMAND_PENDING;
  bufferMode = mode;
  abortingPolicy = policy;
  bufferable = requester;
  // Drops entries left from the slot's previous use without telling them anything; whoever must be
  // told has to be aborted before this.
  ClearAbsorbed();
  // Must come after bufferable is set, since MovableOf reads the movable through it.
  if (AxoFbMovableInterface* m = MovableOf(this)) AxoFbMovableInitialize(m, mode, cfg, override, processor, name);
}

// A Free slot names no requester: its order entry may stay behind after the
// requester (a released block) is gone, and nothing may reach it from there.
void AxoCommand::Uninitialize() {
  state = AXO_COMMAND_FREE;
  bufferable = nullptr;
}

std::uint32_t AxoCommand::Update(const AxoFbMovableCfg* cfg) {
  AxoFbMovableInterface* m = MovableOf(this);
  // Only a return of exactly 1 counts as accepted; a requester without a movable gives 0.
  return m != nullptr && AxoFbMovableUpdate(m, cfg) == 1 ? 1 : 0;
}

// One cycle of the command: absorbed commands run first, then a Pending command is activated, then
// the process adapter's answer becomes the new state. Absorbed commands pass through this same
// method, so nested absorption is handled by recursion.
void AxoCommand::Process(const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) {
  // A Free slot was released by its requester while its order entry stayed:
  // it stays Free (the buffer drops the entry), since an Error slot would
  // be held by nobody and never become free again.
  if (state == AXO_COMMAND_FREE) return;
  // A Finished command must not be run again; doing so turns it into an Error without calling any
  // adapter.
  if (state == AXO_COMMAND_FINISHED || bufferable == nullptr) {
    state = AXO_COMMAND_ERROR;
    return;
  }
  // The absorbed commands see the same incoming state; the absorber's
  // set-point, written last, is the one that counts.
  for (std::int32_t p = absorbedBegin; p < absorbedEnd; ++p) {
    AxoCommand* c = absorbed[p];
    if (c == nullptr) continue;
    // The flag is raised only around the nested call, so the movable can tell an absorbed cycle
    // from one of its own.
    AxoFbMovableSetAbsorbedFlag(MovableOf(c), 1);
    c->Process(in, out);
    AxoFbMovableSetAbsorbedFlag(MovableOf(c), 0);
    // Only a command that is still Busy stays absorbed; Done, Finished and Error all drop out. The
    // entry is just nulled here, so the indexes of the running loop stay valid, and the gaps are
    // closed afterwards.
    if (c->state != AXO_COMMAND_BUSY) absorbed[p] = nullptr;
  }
  CompactAbsorbed();

  if (state == AXO_COMMAND_PENDING) {
    // Runs once per command, because every path below leaves Pending. A missing active adapter
    // counts as consent, whereas a missing process adapter counts as an error.
    const std::uint32_t refused = bufferable->active != nullptr ? bufferable->active(bufferable) : AXO_OK;
    if (refused != AXO_OK) {
      if (bufferable->error != nullptr) bufferable->error(bufferable, refused);
      state = AXO_COMMAND_ERROR;
      return;
    }
  }
  const std::uint32_t result =
      bufferable->process != nullptr ? bufferable->process(bufferable, in, out) : std::uint32_t{AXO_FB_ERROR};
  switch (result) {
    case AXO_FB_RUNNING:
      state = AXO_COMMAND_BUSY;
      break;
    case AXO_FB_DONE:
      // Done is not final: the next cycle calls the process adapter again, and an answer of
      // AXO_FB_RUNNING takes the command back to Busy.
      state = AXO_COMMAND_DONE;
      break;
    case AXO_FB_FINISHED: {
      state = AXO_COMMAND_FINISHED;
      for (std::int32_t p = absorbedBegin; p < absorbedEnd; ++p) {
        AxoCommand* c = absorbed[p];
        if (c == nullptr) continue;
        // Absorbed commands get one last cycle with the done flag raised. Their set-points go to a
        // scratch state, because the absorber has already written out and must not be overwritten.
        AXO_StateOfMotion3d scratch{};
        AxoFbMovableSetAbsorbedDoneFlag(MovableOf(c), 1);
        c->Process(in, &scratch);
        AxoFbMovableSetAbsorbedDoneFlag(MovableOf(c), 0);
      }
      ClearAbsorbed();
      break;
    }
    default:
      state = AXO_COMMAND_ERROR;
      for (std::int32_t p = absorbedBegin; p < absorbedEnd; ++p) {
        AxoCommand* c = absorbed[p];
        if (c != nullptr && c->bufferable != nullptr && c->bufferable->error != nullptr) {
          c->bufferable->error(c->bufferable, AXO_E_ABSORBER_FAILED);
        }
      }
      ClearAbsorbed();
      break;
  }
}

// The state changes before the adapter runs, so the adapter already sees Error. Absorbed commands
// are aborted after their absorber.
void AxoCommand::Abort() {
  // A released slot has nobody to tell and stays free for the next command.
  if (state != AXO_COMMAND_FREE) state = AXO_COMMAND_ERROR;
  if (bufferable != nullptr && bufferable->abort != nullptr) bufferable->abort(bufferable);
  AbortAbsorbed();
}

void AxoCommand::SetError(AXO_Result code) {
  if (bufferable != nullptr && bufferable->error != nullptr) bufferable->error(bufferable, code);
  // The state is tested after the adapter has run, so a slot that the adapter released stays Free.
  // Absorbed commands get an abort, not this error code.
  if (state != AXO_COMMAND_FREE) state = AXO_COMMAND_ERROR;
  AbortAbsorbed();
}

void AxoCommand::AbortAbsorbed() {
  for (std::int32_t p = absorbedBegin; p < absorbedEnd; ++p) {
    AxoCommand* c = absorbed[p];
    // The entry is removed before the call, so the list no longer names a command whose abort
    // adapter is running.
    absorbed[p] = nullptr;
    if (c != nullptr) c->Abort();
  }
  ClearAbsorbed();
}

// Closes gaps while keeping the order. With begin 0, end 4 and entries null, A, null, B, begin
// moves to 1, A stays at 1, B moves to 2 and end becomes 3. If all entries are null, begin meets
// end and the list is empty.
void AxoCommand::CompactAbsorbed() {
  if (absorbedEnd <= absorbedBegin) return;
  while (absorbedBegin < absorbedEnd && absorbed[absorbedBegin] == nullptr) ++absorbedBegin;
  std::int32_t to = absorbedBegin;
  for (std::int32_t p = absorbedBegin; p < absorbedEnd; ++p) {
    AxoCommand* c = absorbed[p];
    if (c == nullptr) continue;
    // Nulled before the write below because to may equal p; the other way round would erase the
    // entry just kept.
    absorbed[p] = nullptr;
    absorbed[to++] = c;
  }
  absorbedEnd = to;
}

void AxoCommand::ClearAbsorbed() {
  // Clears the whole capacity, not just the range in use, so no old pointer remains outside begin
  // and end.
  for (std::int32_t p = 0; p < absorbedCapacity; ++p) absorbed[p] = nullptr;
  absorbedBegin = absorbedEnd = 0;
}

// ---- Entry points ----

AXO_Result AxoAxisAttachCommand(AxoAxis* axis, AxoFbBufferable* bufferable, AXO_BufferMode bufferMode,
                                AxoFbAbortingPolicy policy, const AxoCommandCfgPart1* cfg) {
  const AXO_Result checked = CheckAxisCommand(axis, bufferable, cfg);
  if (checked != AXO_OK) return checked;
  AxoCommandBuffer* const buffer = axis->commandBuffer;
  // Held until Queued has stored the command id. The cycle thread calls adapters under this lock,
  // so it cannot run the new command before its requester knows the slot.
  const BufferLock lock(buffer);
  const AxoFbMovableCfg movable = AxoCommandCfgPart1ToAxoFbMovableCfg(cfg, axis);
  return Queued(bufferable, AxoCommandBufferAppend(buffer, bufferable, bufferMode, policy, &movable));
}

AXO_Result AxoAxisUpdateCommand(AxoAxis* axis, AxoFbBufferable* bufferable, const AxoCommandCfgPart1* cfg) {
  const AXO_Result checked = CheckAxisCommand(axis, bufferable, cfg);
  if (checked != AXO_OK) return checked;
  AxoCommandBuffer* const buffer = axis->commandBuffer;
  if (buffer == nullptr) return AXO_E_COMMAND_NOT_ACTIVE;
  const BufferLock lock(buffer);
  // An id that names no slot is no command to update (0xFFFF included).
  const std::uint32_t id = bufferable->commandId;
  // A negative slotCount is raised to 0 before the cast; otherwise it would become a huge unsigned
  // bound and let bad ids through.
  if (id >= static_cast<std::uint32_t>(std::max(buffer->slotCount, 0)) || buffer->slots == nullptr ||
      buffer->slots[id] == nullptr) {
    return AXO_E_COMMAND_NOT_ACTIVE;
  }
  const std::uint32_t state = buffer->slots[id]->state;
  if (state == AXO_COMMAND_FREE || state == AXO_COMMAND_ERROR) return AXO_E_COMMAND_NOT_ACTIVE;
  // A finished command has nothing left to change, so a late update succeeds without effect.
  // Pending, Busy and Done commands go on to the buffer.
  if (state == AXO_COMMAND_FINISHED) return AXO_OK;
  const AxoFbMovableCfg movable = AxoCommandCfgPart1ToAxoFbMovableCfg(cfg, axis);
  (void)AxoCommandBufferUpdate(buffer, static_cast<std::int32_t>(id), &movable);
  return AXO_OK;
}

void AxoAxisDetachCommand(AxoAxis* axis, AxoFbBufferable* bufferable) {
  if (bufferable == nullptr) return;
  AxoEnvEntity* const env = QelRefRegistryToAxoEnv(bufferable->registry);
  // The order matters: the axis may already be gone when its requester lets go, so the environment
  // must confirm that it exists before commandBuffer is read through the pointer.
  if (env == nullptr || AxoEnvIsAxisExist(env, axis) == 0 || axis->commandBuffer == nullptr) return;
  const BufferLock lock(axis->commandBuffer);
  AxoCommandBufferReleaseCommandId(axis->commandBuffer, bufferable);
}

AXO_Result AxoGroupAppendCommand(AxoAxesGroup* group, AxoFbBufferable* bufferable, AXO_BufferMode bufferMode,
                                 AxoFbAbortingPolicy policy, const AxoCommandCfgPart4* cfg) {
  const AXO_Result checked = CheckGroupCommand(group, bufferable, cfg);
  if (checked != AXO_OK) return checked;
  AxoCommandBuffer* const buffer = group->commandBuffer;
  // The members' limits are read under the lock that guards the slots.
  const BufferLock lock(buffer);
  const AxoFbMovableCfg movable = ConvertAxoCommandCfgPart4(group, cfg);
  return Queued(bufferable, AxoCommandBufferAppend(buffer, bufferable, bufferMode, policy, &movable));
}

// Unlike the axis update, this does not look at the slot's state: once the arguments and limits
// pass, it returns AXO_OK whatever the buffer answers. Capping the id at 0xFFFF keeps the signed
// cast positive, as 0xFFFFFFFF would otherwise turn into -1.
AXO_Result AxoGroupUpdateCommand(AxoAxesGroup* group, AxoFbBufferable* bufferable, const AxoCommandCfgPart4* cfg) {
  const AXO_Result checked = CheckGroupCommand(group, bufferable, cfg);
  if (checked != AXO_OK) return checked;
  AxoCommandBuffer* const buffer = group->commandBuffer;
  const BufferLock lock(buffer);
  const AxoFbMovableCfg movable = ConvertAxoCommandCfgPart4(group, cfg);
  // Ids beyond the slots (0xFFFF included) are ignored by the buffer.
  (void)AxoCommandBufferUpdate(buffer, static_cast<std::int32_t>(std::min<std::uint32_t>(bufferable->commandId, 0xFFFF)),
                               &movable);
  return AXO_OK;
}

void AxoGroupReleaseCommandId(AxoAxesGroup* group, AxoFbBufferable* bufferable) {
  if (bufferable == nullptr) return;
  AxoEnvEntity* const env = QelRefRegistryToAxoEnv(bufferable->registry);
  // As for an axis, existence is confirmed before the group pointer is followed. A group that is
  // gone, or has no buffer, makes the release a no-op.
  if (env == nullptr || AxoEnvIsGroupExist(env, group) == 0 || group->commandBuffer == nullptr) return;
  const BufferLock lock(group->commandBuffer);
  AxoCommandBufferReleaseCommandId(group->commandBuffer, bufferable);
}
