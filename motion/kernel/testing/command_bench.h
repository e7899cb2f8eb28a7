// Test support for commands and command buffers: a requester that queues
// real commands (a small bufferable with its own movable, as a motion block
// has) and records every adapter call; a MoveAbsolute-like configuration; a
// group record with members on the bench's axes and a buffer built by the
// environment.
//
// The requester's adapters run in the cycle thread with the buffer's lock
// held; its counters are atomic, and its call log is read by the test thread
// between cycles (or under the buffer's lock). Nothing here allocates once
// made.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "kernel/mc_env.h"
#include "kernel/mc_group.h"

namespace Qel::Axo::Test {

enum class Adapter : std::uint8_t { kActive, kProcess, kAbort, kError };

// One adapter call.
struct AdapterCall {
  Adapter adapter;
  std::uint32_t value;         // active and process: the answer; error: the code
  std::uint8_t absorbed;       // the movable's flags during the call
  std::uint8_t absorbedDone;
  AXO_StateOfMotion3d in;      // process: the incoming state and the set-point written
  AXO_StateOfMotion3d out;
};

class TestRequester {
  // First: the adapters find the requester from it.
  AxoFbBufferable bufferable_{};

 public:
  static constexpr std::uint32_t kLog = 64;  // the first kLog calls are kept
  static constexpr std::uint32_t kScript = 16;

  // What the process adapter does: run the movable, answering Finished when
  // it finishes (Done with holdAtGoal, as a command that keeps its goal);
  // or answer the script, holding the incoming state.
  enum class Mode : std::uint8_t { kMovable, kScripted };

  // The registry is the environment's; a null environment gives a requester
  // whose releases find none. The movable is made with the cycle time.
  explicit TestRequester(AxoEnvEntity* env, double cycleTimeS = 0.001);
  ~TestRequester();
  TestRequester(const TestRequester&) = delete;
  TestRequester& operator=(const TestRequester&) = delete;

  bool Made() const { return bufferable_.movable != nullptr; }
  AxoFbBufferable* Bufferable() { return &bufferable_; }
  std::uint32_t CommandId() const { return bufferable_.commandId; }

  // The process adapter's answers in order; the last one repeats.
  void Script(std::initializer_list<std::uint32_t> answers);

  Mode mode = Mode::kMovable;
  bool holdAtGoal = false;
  // With holdAtGoal: once at its goal the command keeps moving at the
  // velocity it reached (position advanced by velocity x cycle time), as
  // the velocity block does while it holds its velocity.
  bool keepVelocity = false;
  // When set: a process call while *ownerState differs from requiredState
  // fails with 265 (holding the incoming state), as a motion block fails
  // when its axis left the state the block put it in (an ErrorStop, say).
  const std::uint32_t* ownerState = nullptr;
  std::uint32_t requiredState = 0;
  std::uint32_t activeAnswer = AXO_OK;

  std::atomic<std::uint32_t> actives{0};
  std::atomic<std::uint32_t> processes{0};
  std::atomic<std::uint32_t> aborts{0};
  std::atomic<std::uint32_t> errors{0};
  std::atomic<std::uint32_t> lastError{0};
  // The process call (counted from 1) that first answered Finished or Done;
  // 0 while none did.
  std::atomic<std::uint32_t> goalCall{0};
  AxoFbMovableStep lastStep{AXO_FB_RUNNING, AXO_OK};

  std::uint32_t Logged() const { return logged_ < kLog ? logged_ : kLog; }
  const AdapterCall& Call(std::uint32_t i) const { return log_[i]; }
  // Forgets the calls and counts (not the settings).
  void Clear();

 private:
  static TestRequester* From(AxoFbBufferable* b);
  static std::uint32_t OnActive(AxoFbBufferable* b);
  static std::uint32_t OnProcess(AxoFbBufferable* b, const AXO_StateOfMotion3d* in, AXO_StateOfMotion3d* out);
  static void OnAbort(AxoFbBufferable* b);
  static void OnError(AxoFbBufferable* b, AXO_Result code);
  void Log(Adapter adapter, std::uint32_t value, const AXO_StateOfMotion3d* in, const AXO_StateOfMotion3d* out);

  double cycleTimeS_;
  std::uint32_t script_[kScript]{};
  std::uint32_t scriptLength_ = 0;
  AdapterCall log_[kLog]{};
  std::uint32_t logged_ = 0;
};

// A MoveAbsolute-like single-axis command: an absolute position move.
AxoCommandCfgPart1 MoveTo(double position, double velocity = 50.0, double acceleration = 500.0,
                          double jerk = 5000.0);

// Holds a command buffer's lock for a scope.
class HoldBuffer {
 public:
  explicit HoldBuffer(const AxoCommandBuffer* buffer);
  ~HoldBuffer();
  HoldBuffer(const HoldBuffer&) = delete;
  HoldBuffer& operator=(const HoldBuffer&) = delete;

 private:
  QelOsalHandle handle_;
};

// Worker synchroniser: waits until no back-optimised sequence of the
// buffer's commands is in flight, i.e. every blend request pushed so far has
// been run (or dropped) and its pair handed back; each flag is read under
// its sequence's lock. True then; false after timeoutS (the caller fails;
// generous, as a loaded machine under the sanitizers can take seconds over
// one long request). Call it between cycles, with the commands' requesters
// alive: "step, wait idle, step" makes adoption deterministic.
bool WaitWorkerIdle(const AxoCommandBuffer* buffer, double timeoutS = 20.0);

// No command of the buffer still waits or runs (read under its lock).
bool CommandsEnded(const AxoCommandBuffer* buffer);
// Waits on the real clock until every buffer's commands have ended; false
// after timeoutS. For threaded tests, once nothing is queued any more.
bool WaitCommandsEnded(const std::vector<const AxoCommandBuffer*>& buffers, double timeoutS = 20.0);

// A group record with the given axes in its first slots (valid, group
// membership 2) and its buffer built by the environment, accepted by the
// environment. Its buffer reads the first three members' commanded states
// and writes their set-points: coordinate i is member i.
class BenchGroup {
 public:
  BenchGroup() = default;
  ~BenchGroup() { Release(); }
  BenchGroup(const BenchGroup&) = delete;
  BenchGroup& operator=(const BenchGroup&) = delete;

  // 0, or the buffer's or the environment's refusal (nothing is left then).
  std::uint32_t Make(AxoEnvEntity* env, std::initializer_list<AxoAxis*> members, const char* name = "BenchGroup");
  void Release();
  AxoAxesGroup* Group() { return &group_; }
  AxoCommandBuffer* Buffer() { return &buffer_; }

 private:
  static void GetState(void* owner, AXO_StateOfMotion3d* state);
  static void SetState(void* owner, const AXO_StateOfMotion3d* state);

  AxoEnvEntity* env_ = nullptr;
  AxoAxesGroup group_{};
  AxoAxesGroupMember members_[AXO_ENV_GROUP_MAX_AXES]{};
  AxoCommandBuffer buffer_{};
};

}  // namespace Qel::Axo::Test
