// The axes group: construction, members, states, the cycle and the command
// buffer's callbacks (see mc_group.h).
#include "kernel/mc_group.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "host_os/qel_osal.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_env.h"
#include "message_ring/message_ring.h"
#include "motion_engine/axo_group.h"
#include "object_registry/qel_ref_registry.h"

namespace {

constexpr std::uint32_t kMsgStateChange = 0x60000118u;
constexpr std::uint32_t kMsgErrorStop = 0x20000119u;
constexpr std::uint32_t kMsgAdded = 0x60000120u;
constexpr std::uint32_t kMsgRemoved = 0x60000121u;
constexpr std::uint32_t kCoordinates = 3;

// Numbers the groups' names for the life of the process.
std::atomic<unsigned long long> g_group_counter{0};

// The record the add message carries.
struct AddedRecord {
  std::uint32_t slot;
  char name[64];
};
static_assert(sizeof(AddedRecord) == 68, "the add message's payload");

// Holds the group buffer's lock for a scope (nothing without one).
class GroupLock {
 public:
  explicit GroupLock(const AxoAxesGroup* group)
      : handle_(group->commandBuffer != nullptr && group->commandBuffer->lock != nullptr ? *group->commandBuffer->lock
                                                                                        : 0) {
    QelOsalCSEnter(handle_);
  }
  ~GroupLock() { QelOsalCSLeave(handle_); }
  GroupLock(const GroupLock&) = delete;
  GroupLock& operator=(const GroupLock&) = delete;

 private:
  QelOsalHandle handle_;
};

bool Valid(const AxoAxesGroupMember& m) { return m.axis != nullptr && m.valid != 0; }

void Post(const AxoAxesGroup* g, std::uint32_t code, const void* data, std::uint32_t size) {
  QelMessageBufferPost(g->name, code, data, size, 0);
}

// A member follows the group's new state.
void Follow(AxoAxis* axis, std::uint32_t state) {
  const AxoAxisLockGuard lock(axis);
  axis->groupMembership = state == AXO_GROUP_STATE_DISABLED ? 1 : 2;
  // Only a Reset takes an axis out of ErrorStop (the group's own reset
  // runs one on every member first).
  if (axis->state == AXO_AXIS_STATE_ERROR_STOP) return;
  switch (state) {
    case AXO_GROUP_STATE_DISABLED:
    case AXO_GROUP_STATE_STANDBY:
      AxoAxisSetStandStill(axis);
      break;
    case AXO_GROUP_STATE_STOPPING:
    case AXO_GROUP_STATE_HOMING:
    case AXO_GROUP_STATE_MOVING:
      AxoAxisSetSynchronizedMotion(axis);
      break;
    default:
      break;
  }
}

// A member that its group's command drove, outside the cycle: as for a lost
// command, one that moves goes into ErrorStop 269 (until a Reset) and brakes;
// the next Commit starts the ramp from what the drive was sent last, since a
// ramp step taken here would be stepped on once more there. One at rest
// drops the trace of its last sample.
void LoseDriver(AxoAxis* axis) {
  const AxoAxisLockGuard lock(axis);
  if (AxoIsAxisMoving(axis)) {
    AxoAxisSetErrorStop(axis, AXO_E_COMMAND_NOT_ACTIVE);
  } else {
    axis->setVelocity = axis->setAcceleration = 0.0;
  }
}

AxoGroupJoint JointOf(const QelVector3R& p, const QelVector3R& v, const QelVector3R& a, std::uint32_t i) {
  const double QelVector3R::*const c[kCoordinates] = {&QelVector3R::x, &QelVector3R::y, &QelVector3R::z};
  return {p.*c[i], v.*c[i], a.*c[i]};
}

void SetCoordinate(AXO_StateOfMotion3d* s, std::uint32_t i, const AxoGroupJoint& j) {
  double QelVector3R::*const c[kCoordinates] = {&QelVector3R::x, &QelVector3R::y, &QelVector3R::z};
  s->position.*c[i] = j.position;
  s->velocity.*c[i] = j.velocity;
  s->acceleration.*c[i] = j.acceleration;
}

// Builds the parts; the first failure is the result, and what was made
// stays for the destructor.
AXO_Result Build(AxoAxesGroup* g, AxoEnvEntity* env) {
  const std::size_t slots = g->maxAxes;
  if (slots > SIZE_MAX / sizeof(AxoGroupJoint)) return AXO_E_NO_MEMORY;
  g->members = static_cast<AxoAxesGroupMember*>(QelOsalMemAlloc(slots * sizeof(AxoAxesGroupMember)));
  if (g->members == nullptr && slots != 0) return AXO_E_NO_MEMORY;
  for (std::size_t i = 0; i < slots; ++i) g->members[i] = {};
  g->jointsCurrent = static_cast<AxoGroupJoint*>(QelOsalMemAlloc(slots * sizeof(AxoGroupJoint)));
  g->jointsPrevious = static_cast<AxoGroupJoint*>(QelOsalMemAlloc(slots * sizeof(AxoGroupJoint)));
  void* buffer = QelOsalMemAlloc(sizeof(AxoCommandBuffer));
  if (buffer != nullptr) g->commandBuffer = new (buffer) AxoCommandBuffer{};
  if (slots != 0 && (g->jointsCurrent == nullptr || g->jointsPrevious == nullptr)) return AXO_E_NO_MEMORY;
  if (g->commandBuffer == nullptr) return AXO_E_NO_MEMORY;
  for (std::size_t i = 0; i < slots; ++i) g->jointsCurrent[i] = g->jointsPrevious[i] = {};

  const AXO_Result built = AxoEnvInitCmdBuffer(env, g->commandBuffer, g->name);
  if (built != AXO_OK) return built;
  AxoCommandBuffer& b = *g->commandBuffer;
  b.owner = g;
  b.getState = AxoGetStateFromGroup;
  b.setState = AxoSetStateToGroup;
  b.lastFinished = AxoAxesGroupOnLastActiveFinish;
  b.commandLost = AxoAxesGroupOnActiveCommandLost;
  b.override = {1.0, 1.0, 1.0};

  const AxoEnvResult accepted = AxoEnvAcceptGroup(env, g);
  if (accepted == AXO_ENV_E_NO_MEMORY) return AXO_E_NO_MEMORY;
  return accepted == AXO_ENV_OK ? AXO_OK : AXO_E_ENV_REFUSED;
}

}  // namespace

// ---- Record ----

bool AxoAxesGroup::InvalidateAxis(const AxoAxis* axis) {
  if (axis == nullptr) return false;
  const GroupLock lock(this);
  for (std::uint32_t i = 0; i < maxAxes && members != nullptr; ++i) {
    if (members[i].axis == axis) {
      members[i].valid = 0;
      return true;
    }
  }
  return false;
}

bool AxoAxesGroup::ContainsReleasedAxis() const {
  for (std::uint32_t i = 0; i < maxAxes && members != nullptr; ++i) {
    if (members[i].axis != nullptr && members[i].valid == 0) return true;
  }
  return false;
}

// ---- Construction ----

AXO_Result AxoAxesGroupConstruct(AxoAxesGroup* group) {
  if (group == nullptr) return AXO_E_NULL_ARGUMENT;
  *group = AxoAxesGroup{};
  group->kind = AXO_GROUP_KIND;
  group->state = AXO_GROUP_STATE_DISABLED;
  AxoEnvEntity* const env = AXO_EnvGet();
  group->maxAxes = AXO_EnvGetGroupMaxAxesCount(env);
  std::snprintf(group->name, sizeof group->name, "Group_%llu", g_group_counter.fetch_add(1));
  group->cycleTimeS = AXO_EnvGetCycleTimeS(env);
  group->constructionResult = Build(group, env);
  return group->constructionResult;
}

void AxoAxesGroupDestruct(AxoAxesGroup* group) {
  if (group == nullptr) return;
  // Out of the lists first: the cycle that may be running ends, and no later
  // one reaches the group while it is taken apart.
  AxoEnvDiscardGroup(AXO_EnvGet(), group);
  // The members' own buffers are empty while the group's drives them: one
  // left moving would keep its last set-point velocity for ever.
  {
    const GroupLock lock(group);
    const bool driving = group->commandBuffer != nullptr && group->commandBuffer->driving != 0;
    for (std::uint32_t i = 0; driving && group->members != nullptr && i < group->maxAxes; ++i) {
      if (Valid(group->members[i])) LoseDriver(group->members[i].axis);
    }
  }
  AxoGroupSetDisabled(group);
  if (group->commandBuffer != nullptr) {
    // Each block whose command is lost reports 1206 and leaves Busy.
    AxoCommandBufferEndCommands(group->commandBuffer, AXO_E_NO_GROUP);
    AxoCommandBufferUninitialize(group->commandBuffer);
    QelOsalMemFree(group->commandBuffer);
    group->commandBuffer = nullptr;
  }
  QelOsalMemFree(group->jointsCurrent);
  QelOsalMemFree(group->jointsPrevious);
  QelOsalMemFree(group->members);
  group->jointsCurrent = group->jointsPrevious = nullptr;
  group->members = nullptr;
}

// ---- States ----

void AxoGroupSetState(AxoAxesGroup* group, std::uint32_t state) {
  if (group == nullptr) return;
  const GroupLock lock(group);
  if (group->state == state) return;
  const std::uint8_t change[4] = {static_cast<std::uint8_t>(group->state), static_cast<std::uint8_t>(state), 0, 0};
  Post(group, kMsgStateChange, change, sizeof change);
  group->errorId = 0;
  group->state = state;
  for (std::uint32_t i = 0; i < group->maxAxes && group->members != nullptr; ++i) {
    if (Valid(group->members[i])) Follow(group->members[i].axis, state);
  }
}

void AxoGroupSetDisabled(AxoAxesGroup* group) { AxoGroupSetState(group, AXO_GROUP_STATE_DISABLED); }
void AxoGroupSetStopping(AxoAxesGroup* group) { AxoGroupSetState(group, AXO_GROUP_STATE_STOPPING); }
void AxoGroupSetHoming(AxoAxesGroup* group) { AxoGroupSetState(group, AXO_GROUP_STATE_HOMING); }
void AxoGroupSetStandby(AxoAxesGroup* group) { AxoGroupSetState(group, AXO_GROUP_STATE_STANDBY); }
void AxoGroupSetMoving(AxoAxesGroup* group) { AxoGroupSetState(group, AXO_GROUP_STATE_MOVING); }

void AxoGroupSetErrorstop(AxoAxesGroup* group, std::uint32_t code) {
  if (group == nullptr) return;
  const GroupLock lock(group);
  if (group->state == AXO_GROUP_STATE_ERROR_STOP) return;
  Post(group, kMsgErrorStop, &code, sizeof code);
  const std::uint8_t change[4] = {static_cast<std::uint8_t>(group->state), AXO_GROUP_STATE_ERROR_STOP, 0, 0};
  Post(group, kMsgStateChange, change, sizeof change);
  group->state = AXO_GROUP_STATE_ERROR_STOP;
  group->errorId = code;
}

// ---- Members ----

AXO_Result AxoAxesGroupAddAxis(AxoAxesGroup* group, AxoAxis* axis, std::uint32_t slot) {
  if (group == nullptr || axis == nullptr) return AXO_E_NULL_ARGUMENT;
  const GroupLock lock(group);
  if (slot >= group->maxAxes || group->members == nullptr || group->members[slot].axis != nullptr) {
    return AXO_E_GROUP_SLOT;
  }
  for (std::uint32_t i = 0; i < group->maxAxes; ++i) {
    if (Valid(group->members[i]) && group->members[i].axis->handle == axis->handle) return AXO_E_AXIS_IN_GROUP;
  }
  group->members[slot] = {axis, 1};
  if (QelMessageBufferSeverity() >= (kMsgAdded & QEL_MESSAGE_SEVERITY_MASK)) {
    AddedRecord record{slot, {}};
    AxoCopyName(record.name, axis->name);
    Post(group, kMsgAdded, &record, sizeof record);
  }
  const AxoAxisLockGuard axisLock(axis);
  axis->groupMembership = group->state == AXO_GROUP_STATE_DISABLED ? 1 : 2;
  return AXO_OK;
}

AXO_Result AxoAxesGroupRemoveAxis(AxoAxesGroup* group, std::uint32_t slot) {
  if (group == nullptr) return AXO_E_NULL_ARGUMENT;
  const GroupLock lock(group);
  if (slot >= group->maxAxes || group->members == nullptr || group->members[slot].axis == nullptr) {
    return AXO_E_GROUP_SLOT;
  }
  AxoAxesGroupMember& m = group->members[slot];
  char text[64] = {};
  if (m.valid != 0) {
    AxoCopyName(text, m.axis->name);
  } else {
    // A released axis's memory is gone: only its slot can be named.
    std::snprintf(text, sizeof text, "Some axis with axis id in group = %u", static_cast<unsigned>(slot));
  }
  Post(group, kMsgRemoved, text, sizeof text);
  if (m.valid != 0) {
    const AxoAxisLockGuard axisLock(m.axis);
    m.axis->groupMembership = 0;
  }
  m = {};
  return AXO_OK;
}

std::uint32_t AxoAxesGroupSize(const AxoAxesGroup* group) {
  if (group == nullptr || group->members == nullptr) return 0;
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < group->maxAxes; ++i) n += group->members[i].axis != nullptr ? 1 : 0;
  return n;
}

// ---- Cycle ----

void AxoAxesGroupBegin(AxoAxesGroup* group) {
  if (group == nullptr) return;
  const GroupLock lock(group);
  if (group->state == AXO_GROUP_STATE_DISABLED) return;
  if (group->ContainsReleasedAxis()) {
    AxoGroupSetErrorstop(group, AXO_E_MEMBER_RELEASED);
    return;
  }
  for (std::uint32_t i = 0; i < group->maxAxes && group->members != nullptr; ++i) {
    const AxoAxesGroupMember& m = group->members[i];
    if (Valid(m) && m.axis->state == AXO_AXIS_STATE_ERROR_STOP) {
      AxoGroupSetErrorstop(group, m.axis->errorId);
      return;
    }
  }
}

void AxoAxesGroupCommit(AxoAxesGroup*) {}

// ---- Command-buffer callbacks ----

void AxoGetStateFromGroup(void* owner, AXO_StateOfMotion3d* state) {
  auto* g = static_cast<AxoAxesGroup*>(owner);
  if (g == nullptr || state == nullptr || g->members == nullptr) return;
  for (std::uint32_t i = 0; i < g->maxAxes; ++i) {
    const AxoAxesGroupMember& m = g->members[i];
    if (Valid(m)) g->jointsCurrent[i] = {m.axis->setPosition, m.axis->setVelocity, m.axis->setAcceleration};
  }
  if (g->kinTransform == nullptr) {
    for (std::uint32_t i = 0; i < std::min(g->maxAxes, kCoordinates); ++i) SetCoordinate(state, i, g->jointsCurrent[i]);
    return;
  }
  AxoKinTransformResult result{};
  g->kinTransform->forward(&result, g->kinTransform, g->maxAxes, g->jointsCurrent, state);
  if (result.valid == 0) AxoGroupSetErrorstop(g, AXO_E_FORWARD_TRANSFORM);
}

void AxoSetStateToGroup(void* owner, const AXO_StateOfMotion3d* setPoint) {
  auto* g = static_cast<AxoAxesGroup*>(owner);
  if (g == nullptr || setPoint == nullptr || g->members == nullptr) return;
  std::swap(g->jointsPrevious, g->jointsCurrent);
  AxoGroupJoint* const now = g->jointsCurrent;
  const AxoGroupJoint* const before = g->jointsPrevious;
  // Slots driven: every slot through a transform, else the coordinates'.
  std::uint32_t driven = g->maxAxes;
  if (g->kinTransform == nullptr) {
    driven = std::min(g->maxAxes, kCoordinates);
    for (std::uint32_t i = 0; i < driven; ++i) {
      now[i] = JointOf(setPoint->position, setPoint->velocity, setPoint->acceleration, i);
    }
    // No coordinate drives the slots above: their joints hold still (the
    // array would otherwise hand on the values of two cycles ago).
    for (std::uint32_t i = driven; i < g->maxAxes; ++i) now[i] = before[i];
  } else {
    AxoKinTransformResult result{};
    g->kinTransform->inverse(&result, g->kinTransform, setPoint, g->maxAxes, before, now);
    if (result.valid == 0) {
      // Whatever the failed transform wrote must not reach an axis: the last
      // joints stay current and the members keep their set-points.
      std::swap(g->jointsPrevious, g->jointsCurrent);
      AxoGroupSetErrorstop(g, AXO_E_INVERSE_TRANSFORM);
      return;
    }
    if (result.valid == AXO_KIN_POSITIONS) {
      for (std::uint32_t i = 0; i < g->maxAxes; ++i) {
        now[i].velocity = (now[i].position - before[i].position) / g->cycleTimeS;
        now[i].acceleration = (now[i].velocity - before[i].velocity) / g->cycleTimeS;
      }
    }
  }
  double squares = 0.0;
  for (std::uint32_t i = 0; i < g->maxAxes; ++i) {
    const AxoAxesGroupMember& m = g->members[i];
    if (i < driven && Valid(m)) {
      m.axis->setPosition = now[i].position;
      m.axis->setVelocity = now[i].velocity;
      m.axis->setAcceleration = now[i].acceleration;
    }
    const double step = now[i].position - before[i].position;
    squares += step * step;
  }
  g->traveledLength += std::sqrt(squares);
}

void AxoAxesGroupOnLastActiveFinish(void* owner) {
  auto* g = static_cast<AxoAxesGroup*>(owner);
  if (g == nullptr) return;
  const GroupLock lock(g);
  // Only a reset leaves ErrorStop, and only an enable Disabled: a command
  // that ran on through either must not leave it by finishing.
  if (g->state == AXO_GROUP_STATE_ERROR_STOP || g->state == AXO_GROUP_STATE_DISABLED) return;
  AxoGroupSetStandby(g);
}

void AxoAxesGroupOnActiveCommandLost(void* owner) {
  auto* g = static_cast<AxoAxesGroup*>(owner);
  if (g == nullptr || g->members == nullptr) return;
  const GroupLock lock(g);
  // The set-points are written by this thread only: read without the
  // members' locks, as the state callbacks do.
  auto moving = [](const AxoAxesGroupMember& m) { return Valid(m) && AxoIsAxisMoving(m.axis); };
  bool anyMoving = false;
  for (std::uint32_t i = 0; i < g->maxAxes; ++i) anyMoving = anyMoving || moving(g->members[i]);
  // The members' own buffers are empty while the group drives them: each
  // one that moves brakes on its own in ErrorStop, and the group stops with
  // them. At rest the group is where its last command would have left it.
  if (anyMoving) {
    for (std::uint32_t i = 0; i < g->maxAxes; ++i) {
      if (moving(g->members[i])) AxoAxisOnActiveCommandLost(g->members[i].axis);
    }
    AxoGroupSetErrorstop(g, AXO_E_COMMAND_NOT_ACTIVE);
    return;
  }
  if (g->state == AXO_GROUP_STATE_ERROR_STOP || g->state == AXO_GROUP_STATE_DISABLED) return;
  for (std::uint32_t i = 0; i < g->maxAxes; ++i) {
    if (Valid(g->members[i])) AxoAxisOnActiveCommandLost(g->members[i].axis);
  }
  AxoGroupSetStandby(g);
}

// ---- Exported ----

extern "C" uint8_t AXO_IsAxisInAxesGroup(QelRefRegistryEntity* entity, uint32_t groupHandle, uint32_t axisHandle) {
  auto* group = static_cast<AxoAxesGroup*>(QelRefRegistryAt(entity, groupHandle));
  if (group == nullptr || group->kind != AXO_GROUP_KIND) return 0;
  // Holds the handles' section: the axis cannot be released meanwhile.
  const AxoAxisAccess access(entity, axisHandle);
  if (access.axis() == nullptr) return 0;
  const GroupLock lock(group);
  for (std::uint32_t i = 0; i < group->maxAxes && group->members != nullptr; ++i) {
    const AxoAxesGroupMember& m = group->members[i];
    if (Valid(m) && m.axis->handle == axisHandle) return 1;
  }
  return 0;
}
