// Motion function blocks: the template of every block that queues one command
// on an axis or an axes group, the create and release pattern of this
// library's blocks, and the helpers the blocks share (handle lookup, the
// standard error report, the tolerance of parameter comparisons).
//
// A motion block reaches the command engine through its `bufferable`: four
// adapters that turn the bufferable's address back into the block and call
// its Cmd... handlers. The engine calls them from the motion cycle's thread
// with the command buffer's lock held (when the environment made buffers with
// locks); attach, update and detach take the same lock, so the handlers never
// overlap them. Run, OnExecute, ExecuteHandler and OnDisable run in the
// block's thread.
//
// Shared between the two threads without a lock, as std::atomic members:
// `commandState` and `commandError`. The engine's side stores commandError
// before commandState (release); Run reads commandState (acquire) before
// commandError, so an error state always comes with its code. Fields of a
// public record that a handler reads in the cycle go through std::atomic_ref,
// so the record layouts stay as they are. Every other member is written only
// while no command is attached (before the attach, whose lock publishes it,
// or after the detach) or only in one of the two threads.
//
// Neither Run, the handlers nor the adapters allocate: configurations are
// built on the stack; Create allocates the block and its movable.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

#include "kernel/mc_axis.h"
#include "kernel/mc_bufferable.h"
#include "kernel/mc_command.h"
#include "kernel/mc_env.h"
#include "kernel/mc_fb_movable.h"
#include "kernel/mc_group.h"
#include "motion_engine/axo_fb.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

namespace Qel::Axo {

// The record a block's Create starts from: zero but for `Run` unless the
// block says otherwise. Each block defines its own.
template <class T>
extern const T fb_default;

// Tolerance of the blocks' parameter comparisons.
inline constexpr double kFbTolerance = 1e-8;

// The axis (group) a registry handle names, or null when it names nothing or
// something else.
AxoAxis* AxoFbResolveAxis(QelRefRegistryEntity* registry, std::uint32_t handle);
AxoAxesGroup* AxoFbResolveGroup(QelRefRegistryEntity* registry, std::uint32_t handle);
// a and b differ by at most kFbTolerance.
inline bool AxoFbEqual(double a, double b) { return std::fabs(a - b) <= kFbTolerance; }

// `commandState` of a motion block.
enum AxoFbCommandState : std::uint32_t {
  AXO_FB_CMD_QUEUED = 0,
  AXO_FB_CMD_ACTIVE = 1,
  AXO_FB_CMD_DONE = 2,
  AXO_FB_CMD_GOAL_HELD = 3,  // at the goal, still producing set-points
  AXO_FB_CMD_ABORTED = 4,
  AXO_FB_CMD_ERROR = 5,      // commandError holds the code
  AXO_FB_CMD_IN_POSITION_WAIT = 6,
};

// `mainState` of a block.
inline constexpr std::uint32_t kFbBusy = 0;
inline constexpr std::uint32_t kFbDone = 1;
inline constexpr std::uint32_t kFbFailed = 2;

template <class T>
class MotionFB : public Qel::FunctionBlock<T> {
 public:
  ~MotionFB() override {
    DetachCommand();
    AxoFbMovableRelease(bufferable.movable);
  }

  void Run() override {
    T& r = this->record;
    const std::uint8_t execute = r.Execute;
    if (previousExecute == 0 && execute != 0) {
      if (running == 0) {
        OnExecute();
        running = 1;
      } else if (mainState == kFbBusy) {
        restartRequest = 1;
      } else {
        OnDisable();
        // Busy again: a new command that ends before this Run shows it
        // leaves Busy here, and must be given back like any other.
        mainState = previousMainState = kFbBusy;
        commandState.store(AXO_FB_CMD_QUEUED, std::memory_order_relaxed);
        OnExecute();
      }
      if constexpr (requires { r.ContinuousUpdate; }) {
        continuousUpdate = r.ContinuousUpdate;
      } else {
        continuousUpdate = 0;
      }
    } else if (running == 0) {
      return;
    }
    if (mainState == kFbBusy) {
      ExecuteHandler();
    } else if (execute == 0) {
      OnDisable();
      running = 0;
      mainState = kFbBusy;
      commandState.store(AXO_FB_CMD_QUEUED, std::memory_order_relaxed);
    }
    if (mainState != previousMainState) OnMainStateChanged();
    previousMainState = mainState;
    restartRequest = 0;
    previousExecute = execute;
  }

  virtual void OnExecute() {}
  virtual void OnDisable() { Qel::FbRecord::ClearOutputs(this->record); }
  virtual void ExecuteHandler() {}
  // Leaving busy gives the command back.
  virtual void OnMainStateChanged() {
    if (previousMainState == kFbBusy) DetachCommand();
  }
  virtual AXO_Result CmdActiveHandler() { return AXO_OK; }
  virtual std::uint32_t CmdProcessHandler(const AXO_StateOfMotion3d* /*in*/, AXO_StateOfMotion3d* /*out*/) {
    return AXO_FB_FINISHED;
  }
  virtual void CmdAbortHandler() { SetCommandState(AXO_FB_CMD_ABORTED); }
  virtual void CmdErrorHandler(AXO_Result code) {
    commandError.store(code, std::memory_order_relaxed);
    SetCommandState(AXO_FB_CMD_ERROR);
  }

  // Takes the command out of its axis's or group's buffer (nothing when
  // there is none, or the axis or group has left the environment).
  void DetachCommand() {
    AxoAxisDetachCommand(axis, &bufferable);
    AxoGroupReleaseCommandId(group, &bufferable);
  }
  // The standard error report: flags 0 but `Error`, `ErrorID` the code,
  // mainState 2 (Run then gives the command back).
  void Fail(AXO_Result code) {
    Qel::FbRecord::SetError(this->record, code);
    mainState = kFbFailed;
  }
  // The axis a handle names, kept with that handle (null when it names
  // none). Later tests go through the handle, never through the record of an
  // axis that may have been released since.
  AxoAxis* TakeAxis(std::uint32_t handle) {
    axis = AxoFbResolveAxis(registry, handle);
    axisHandle = handle;
    return axis;
  }
  // An update's test of the axis input: 1205 when the kept axis is gone (its
  // handle names it no more; one created again under its name is another
  // axis), `changed` when the input names another, else 0.
  AXO_Result KeptAxis(std::uint32_t input, AXO_Result changed = AXO_E_AXIS_CHANGED) const {
    if (axis == nullptr || AxoFbResolveAxis(registry, axisHandle) != axis) return AXO_E_NO_AXIS;
    return input != axisHandle ? changed : AXO_OK;
  }
  std::uint32_t CommandState() const { return commandState.load(std::memory_order_acquire); }
  void SetCommandState(std::uint32_t state) { commandState.store(state, std::memory_order_release); }

  // The outputs of a single-axis block from commandState (every flag not
  // named 0): 0 `Busy`; 1 and 6 `Busy`, `Active`; 2 `Done` (done); 4
  // `CommandAborted` (done); 5 `Error` with commandError (failed); other
  // values change nothing. True when the block has ended.
  bool ShowCommandState() {
    T& r = this->record;
    const std::uint32_t state = CommandState();
    switch (state) {
      case AXO_FB_CMD_QUEUED:
      case AXO_FB_CMD_ACTIVE:
      case AXO_FB_CMD_IN_POSITION_WAIT:
        Qel::FbRecord::ClearOutputs(r);
        r.Busy = 1;
        if constexpr (requires { r.Active; }) r.Active = state != AXO_FB_CMD_QUEUED ? 1 : 0;
        return false;
      case AXO_FB_CMD_DONE:
        Qel::FbRecord::ClearOutputs(r);
        r.Done = 1;
        mainState = kFbDone;
        return true;
      case AXO_FB_CMD_ABORTED:
        Qel::FbRecord::ClearOutputs(r);
        r.CommandAborted = 1;
        mainState = kFbDone;
        return true;
      case AXO_FB_CMD_ERROR:
        Fail(commandError.load(std::memory_order_relaxed));
        return true;
      default:
        return false;
    }
  }

  // The engine's adapters: the bufferable back to its block. A null
  // bufferable fails the start and the step, and is otherwise ignored.
  static std::uint32_t active_adapter(AxoFbBufferable* b) {
    return b != nullptr ? FromBufferable(b)->CmdActiveHandler() : AXO_FB_ERROR;
  }
  static std::uint32_t process_adapter(AxoFbBufferable* b, const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out) {
    return b != nullptr ? FromBufferable(b)->CmdProcessHandler(in, out) : AXO_FB_ERROR;
  }
  static void abort_adapter(AxoFbBufferable* b) {
    if (b != nullptr) FromBufferable(b)->CmdAbortHandler();
  }
  static void error_adapter(AxoFbBufferable* b, AXO_Result code) {
    if (b != nullptr) FromBufferable(b)->CmdErrorHandler(code);
  }

  std::uint8_t previousExecute = 0;
  std::uint8_t running = 0;
  std::uint8_t continuousUpdate = 0;
  std::uint8_t restartRequest = 0;
  AxoFbBufferable bufferable{};
  QelRefRegistryEntity* registry;
  AxoAxis* axis = nullptr;
  std::uint32_t axisHandle = 0;  // the handle `axis` was taken by
  AxoAxesGroup* group = nullptr;
  std::uint32_t mainState = kFbBusy;
  std::uint32_t previousMainState = kFbBusy;
  std::atomic<std::uint32_t> commandState{AXO_FB_CMD_QUEUED};
  std::atomic<AXO_Result> commandError{AXO_OK};

  // Create steps 4 to 6: the environment, the movable, the bufferable.
  AXO_Result Bind() {
    AxoEnvEntity* const env = QelRefRegistryToAxoEnv(registry);
    if (env == nullptr) return AXO_E_NOT_IN_REGISTRY;
    AxoFbMovableInterface* movable = nullptr;
    const AXO_Result made = AxoFbMovableCreate(&movable, AXO_EnvGetCycleTimeS(env));
    if (made != AXO_OK) return made;
    bufferable = {registry, active_adapter, process_adapter, abort_adapter, error_adapter, AXO_COMMAND_ID_NONE, movable};
    return AXO_OK;
  }

 protected:
  MotionFB(const T& seed, QelRefRegistryEntity* entity) : Qel::FunctionBlock<T>(seed), registry(entity) {}

 private:
  static MotionFB* FromBufferable(AxoFbBufferable* b) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    constexpr std::size_t at = offsetof(MotionFB, bufferable);
#pragma GCC diagnostic pop
    return reinterpret_cast<MotionFB*>(reinterpret_cast<unsigned char*>(b) - at);
  }
};

// The run entry of every motion block.
template <class T>
void FbMotionRun(T* r) {
  if (r != nullptr) Qel::FunctionBlock<T>::FromRecord(r)->Run();
}

// AXO_Fb<Name>Create of a motion block: 257 a null entity or out pointer,
// 258 no memory, 259 an entity that is no motion environment, or the
// movable's refusal; the record's address goes out only on success, and a
// failure frees what was made.
template <class Block>
AXO_Result AxoFbCreateMotion(QelRefRegistryEntity* entity, typename Block::Record** out) {
  if (entity == nullptr || out == nullptr) return AXO_E_NULL_ARGUMENT;
  Block* block = new (std::nothrow) Block(entity);
  if (block == nullptr) return AXO_E_NO_MEMORY;
  AXO_Result result = block->Bind();
  if (result == AXO_OK) result = block->record.ErrorID;
  if (result != AXO_OK) {
    delete block;
    return result;
  }
  *out = &block->record;
  return AXO_OK;
}

// AXO_Fb<Name>Create of an execute or enable block: no environment lookup (a
// wrong entity shows when the block resolves its handle).
template <class Block>
AXO_Result AxoFbCreate(QelRefRegistryEntity* entity, typename Block::Record** out) {
  if (entity == nullptr || out == nullptr) return AXO_E_NULL_ARGUMENT;
  Block* block = new (std::nothrow) Block(entity);
  if (block == nullptr) return AXO_E_NO_MEMORY;
  const AXO_Result result = block->record.ErrorID;
  if (result != AXO_OK) {
    delete block;
    return result;
  }
  *out = &block->record;
  return AXO_OK;
}

// AXO_Fb<Name>Release of a motion block: the command is withdrawn before the
// block's handlers go (the cycle may be about to call them), then the block
// is destroyed. Null is ignored.
template <class T>
void AxoFbReleaseMotion(T* r) {
  if (r == nullptr) return;
  auto* block = static_cast<MotionFB<T>*>(Qel::FunctionBlock<T>::FromRecord(r));
  block->DetachCommand();
  delete block;
}

// AXO_Fb<Name>Release of any other block. Null is ignored.
template <class T>
void AxoFbRelease(T* r) {
  if (r != nullptr) delete Qel::FunctionBlock<T>::FromRecord(r);
}

}  // namespace Qel::Axo
