// Test requester, command configurations and the bench group (see
// command_bench.h).
#include "command_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "kernel/mc_axis.h"

namespace Qel::Axo::Test {

// Does not throw when the movable cannot be made: the pointer is set to null and Made() answers
// false, so a test should ask it before queuing the requester.
TestRequester::TestRequester(AxoEnvEntity* env, double cycleTimeS) : cycleTimeS_(cycleTimeS) {
  bufferable_.registry = reinterpret_cast<QelRefRegistryEntity*>(env);
  bufferable_.active = OnActive;
  bufferable_.process = OnProcess;
  bufferable_.abort = OnAbort;
  bufferable_.error = OnError;
  bufferable_.commandId = AXO_COMMAND_ID_NONE;
  if (AxoFbMovableCreate(&bufferable_.movable, cycleTimeS) != AXO_OK) bufferable_.movable = nullptr;
}

TestRequester::~TestRequester() { AxoFbMovableRelease(bufferable_.movable); }

// Answers past the first 16 are dropped. The script is indexed by the process call count, which is
// not reset here: set after three calls, it would start at its fourth answer, so call Clear first
// to begin at the first.
void TestRequester::Script(std::initializer_list<std::uint32_t> answers) {
  scriptLength_ = 0;
  for (std::uint32_t a : answers) {
    if (scriptLength_ < kScript) script_[scriptLength_++] = a;
  }
  mode = Mode::kScripted;
}

// Old entries stay in log_ but Logged() no longer counts them. Since goalCall and the script
// position both follow processes, they restart together.
void TestRequester::Clear() {
  actives = processes = aborts = errors = lastError = goalCall = 0;
  logged_ = 0;
}

// Valid only while bufferable_ is the first member and the class has no virtual functions, so that
// both share one address.
TestRequester* TestRequester::From(AxoFbBufferable* b) { return reinterpret_cast<TestRequester*>(b); }

void TestRequester::Log(Adapter adapter, std::uint32_t value, const AXO_StateOfMotion3d* in,
                        const AXO_StateOfMotion3d* out) {
  // Once 64 calls are stored, further ones are only counted, so the earliest calls survive. A
  // missing state is stored as zeros, and so are the flags when there is no movable.
  if (logged_ < kLog) {
    AdapterCall& c = log_[logged_];
    c.adapter = adapter;
    c.value = value;
    const AxoFbMovableInterface* m = bufferable_.movable;
    c.absorbed = m != nullptr ? m->absorbed : 0;
    c.absorbedDone = m != nullptr ? m->absorbedDone : 0;
    c.in = in != nullptr ? *in : AXO_StateOfMotion3d{};
    c.out = out != nullptr ? *out : AXO_StateOfMotion3d{};
  }
  ++logged_;
}

std::uint32_t TestRequester::OnActive(AxoFbBufferable* b) {
  TestRequester* r = From(b);
  r->actives.fetch_add(1);
  r->Log(Adapter::kActive, r->activeAnswer, nullptr, nullptr);
  return r->activeAnswer;
}

std::uint32_t TestRequester::OnProcess(AxoFbBufferable* b, const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) {
  TestRequester* r = From(b);
  // fetch_add gives the old count, so adding 1 numbers the calls from 1, which leaves 0 free to
  // mean "no goal yet" in goalCall.
  const std::uint32_t call = r->processes.fetch_add(1) + 1;
  std::uint32_t answer = AXO_FB_ERROR;
  if (r->mode == Mode::kScripted) {
    *out = *in;
    // The index is held at the last answer: with two answers, call 1 takes entry 0, and calls 2
    // and 5 both take entry 1. An empty script keeps running.
    answer = r->scriptLength_ == 0 ? AXO_FB_RUNNING : r->script_[std::min(call, r->scriptLength_) - 1];
  } else if (r->ownerState != nullptr && *r->ownerState != r->requiredState) {
    *out = *in;
    // The movable is not stepped here, and answer keeps its initial AXO_FB_ERROR; lastStep carries
    // the code for the test to read.
    r->lastStep = {AXO_FB_ERROR, AXO_E_AXIS_NOT_IDLE};
  } else if (r->keepVelocity && r->holdAtGoal && r->goalCall.load() != 0 && !b->movable->newTransition) {
    *out = *in;
    // The copy above keeps the incoming velocity and acceleration, and only the position advances:
    // at velocity 50 and a cycle of 0.001 s, by 0.05 each call. A new transition on the movable
    // skips this branch, so the movable is processed again.
    out->position.x += in->velocity.x * r->cycleTimeS_;
    out->position.y += in->velocity.y * r->cycleTimeS_;
    out->position.z += in->velocity.z * r->cycleTimeS_;
    answer = AXO_FB_DONE;
  } else {
    r->lastStep = AxoFbMovableProcess(b->movable, in, out);
    if (r->lastStep.status == AXO_FB_FINISHED) {
      // Only the answer is turned into Done; lastStep still shows the movable's own Finished.
      answer = r->holdAtGoal ? AXO_FB_DONE : AXO_FB_FINISHED;
    } else {
      answer = r->lastStep.status;
    }
  }
  // Only the first arrival is kept; later Done answers of a holding command leave goalCall alone.
  if ((answer == AXO_FB_DONE || answer == AXO_FB_FINISHED) && r->goalCall.load() == 0) r->goalCall = call;
  // Logged last, so the entry holds the set-point as finally written to out.
  r->Log(Adapter::kProcess, answer, in, out);
  return answer;
}

void TestRequester::OnAbort(AxoFbBufferable* b) {
  TestRequester* r = From(b);
  r->aborts.fetch_add(1);
  r->Log(Adapter::kAbort, 0, nullptr, nullptr);
}

void TestRequester::OnError(AxoFbBufferable* b, AXO_Result code) {
  TestRequester* r = From(b);
  r->errors.fetch_add(1);
  r->lastError = code;
  r->Log(Adapter::kError, code, nullptr, nullptr);
}

AxoCommandCfgPart1 MoveTo(double position, double velocity, double acceleration, double jerk) {
  AxoCommandCfgPart1 c{};
  c.position = position;
  c.velocityLimit = velocity;
  c.accelerationLimit = acceleration;
  c.jerkLimit = jerk;
  c.ext.movementType = AXOM_MOVEMENT_LINEAR;
  return c;
}

// Copies the handle, so the destructor leaves the very lock that was entered; a null buffer or
// lock gives handle 0.
HoldBuffer::HoldBuffer(const AxoCommandBuffer* buffer)
    : handle_(buffer != nullptr && buffer->lock != nullptr ? *buffer->lock : 0) {
  QelOsalCSEnter(handle_);
}

HoldBuffer::~HoldBuffer() { QelOsalCSLeave(handle_); }

namespace {

// Slots without a command, bufferable or movable are skipped. Each sequence's lock is held for one
// pass of the loop only, and the buffer's own lock is not taken, so the slots must not change
// meanwhile.
bool AnyInFlight(const AxoCommandBuffer* b) {
  for (std::int32_t i = 0; i < b->slotCount && b->slots != nullptr; ++i) {
    const AxoCommand* c = b->slots[i];
    if (c == nullptr || c->bufferable == nullptr || c->bufferable->movable == nullptr) continue;
    tagAxoCommandSharedTransitionSequence* s = &c->bufferable->movable->backOptimised;
    const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
    if (s->inFlight != 0) return true;
  }
  return false;
}

}  // namespace

bool WaitWorkerIdle(const AxoCommandBuffer* buffer, double timeoutS) {
  if (buffer == nullptr) return true;
  // The real clock: tests may run the host layer's on a fake one.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
  // Idleness is tested before the deadline, so even a zero timeout gets one look.
  while (AnyInFlight(buffer)) {
    if (std::chrono::steady_clock::now() > end) return false;
    QelOsalSleep(100);
  }
  return true;
}

// Needs a non-null buffer with every slot filled, as neither is checked. Done counts as not ended,
// because a command that holds its goal is still being processed.
bool CommandsEnded(const AxoCommandBuffer* buffer) {
  HoldBuffer hold(buffer);
  for (std::int32_t i = 0; i < buffer->slotCount; ++i) {
    const std::uint32_t s = buffer->slots[i]->state;
    if (s == AXO_COMMAND_PENDING || s == AXO_COMMAND_BUSY || s == AXO_COMMAND_DONE) return false;
  }
  return true;
}

bool WaitCommandsEnded(const std::vector<const AxoCommandBuffer*>& buffers, double timeoutS) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
  for (;;) {
    // Locks one buffer at a time and stops at the first with a live command. The answer is
    // therefore not one common snapshot, and holds only if nothing more is queued.
    if (std::all_of(buffers.begin(), buffers.end(), CommandsEnded)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    QelOsalSleep(5000);
  }
}

std::uint32_t BenchGroup::Make(AxoEnvEntity* env, std::initializer_list<AxoAxis*> members, const char* name) {
  Release();
  group_ = AxoAxesGroup{};
  group_.kind = AXO_GROUP_KIND;
  group_.state = AXO_GROUP_STATE_STANDBY;
  group_.maxAxes = AXO_EnvGetGroupMaxAxesCount(env);
  // members_ is a fixed array of AXO_ENV_GROUP_MAX_AXES entries, so a larger count from the
  // environment is refused before the group points at it.
  if (group_.maxAxes > AXO_ENV_GROUP_MAX_AXES) return AXO_E_INVALID_VALUE;
  group_.members = members_;
  std::uint32_t slot = 0;
  for (AxoAxis* a : members) {
    // Axes beyond the environment's limit are left out without an error: with maxAxes 3, a fourth
    // axis is neither stored nor marked.
    if (slot == group_.maxAxes) break;
    members_[slot++] = {a, 1};
    a->groupMembership = 2;
  }
  group_.cycleTimeS = AXO_EnvGetCycleTimeS(env);
  std::snprintf(group_.name, sizeof group_.name, "%s", name);
  buffer_ = AxoCommandBuffer{};
  group_.commandBuffer = &buffer_;
  const AXO_Result built = AxoEnvInitCmdBuffer(env, &buffer_, group_.name);
  if (built != AXO_OK) return built;
  // The buffer keeps a raw pointer to this object for its state callbacks, so the bench must stay
  // at its address until Release.
  buffer_.owner = this;
  buffer_.getState = GetState;
  buffer_.setState = SetState;
  const AxoEnvResult accepted = AxoEnvAcceptGroup(env, &group_);
  if (accepted != AXO_ENV_OK) {
    AxoCommandBufferUninitialize(&buffer_);
    return accepted;
  }
  env_ = env;
  return AXO_OK;
}

void BenchGroup::Release() {
  // env_ is set only at the end of a successful Make, so it marks an accepted group; a second
  // Release does nothing.
  if (env_ == nullptr) return;
  // The group leaves the environment before its buffer is taken down, and the members are cleared
  // last.
  AxoEnvDiscardGroup(env_, &group_);
  AxoCommandBufferReset(&buffer_);
  AxoCommandBufferUninitialize(&buffer_);
  for (AxoAxesGroupMember& m : members_) {
    if (m.axis != nullptr && m.valid != 0) m.axis->groupMembership = 0;
    m = {};
  }
  env_ = nullptr;
}

void BenchGroup::GetState(void* owner, AXO_StateOfMotion3d* state) {
  const auto* g = static_cast<BenchGroup*>(owner);
  double* const p[3] = {&state->position.x, &state->position.y, &state->position.z};
  double* const v[3] = {&state->velocity.x, &state->velocity.y, &state->velocity.z};
  double* const a[3] = {&state->acceleration.x, &state->acceleration.y, &state->acceleration.z};
  // Bounded by the three coordinates and by the group's size; a coordinate without a member keeps
  // the value the caller put there.
  for (std::uint32_t i = 0; i < 3 && i < g->group_.maxAxes; ++i) {
    const AxoAxis* axis = g->members_[i].axis;
    if (axis == nullptr) continue;
    *p[i] = axis->commandedPosition;
    *v[i] = axis->commandedVelocity;
    *a[i] = axis->commandedAcceleration;
  }
}

// Writes the set-point fields, whereas GetState reads the commanded ones, so a state written here
// is not what GetState returns until something else updates the commanded values.
void BenchGroup::SetState(void* owner, const AXO_StateOfMotion3d* state) {
  auto* g = static_cast<BenchGroup*>(owner);
  const double p[3] = {state->position.x, state->position.y, state->position.z};
  const double v[3] = {state->velocity.x, state->velocity.y, state->velocity.z};
  const double a[3] = {state->acceleration.x, state->acceleration.y, state->acceleration.z};
  for (std::uint32_t i = 0; i < 3 && i < g->group_.maxAxes; ++i) {
    AxoAxis* axis = g->members_[i].axis;
    if (axis == nullptr) continue;
    axis->setPosition = p[i];
    axis->setVelocity = v[i];
    axis->setAcceleration = a[i];
  }
}

}  // namespace Qel::Axo::Test
