// Test support for function blocks: drives a block as a host does and checks
// its outputs.
//
// - BlockRunner<T> creates a block through its exported create function,
//   lets the test write inputs into the record, calls `Run` through the
//   record between cycles, and records per Run the `Execute` (or `Enable`)
//   level, every output flag the record has, `ErrorID` and, read from the
//   block object, `mainState` and (motion blocks) `commandState`.
// - CheckFlags (block_flags.h) goes over a runner's rows with the rules
//   every block keeps, unless its FlagRules declare the block's stated
//   exceptions.
// - DecodeWait reads the power block's wait message (0x40000160).
//
// One test thread creates, runs and reads a runner; the cycle may run on
// another thread between Runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "block_flags.h"
#include "fb/mc_fb_motion.h"
#include "message_ring/message_ring.h"
#include "motion_engine/axo_fb.h"
#include "motion_engine/axo_fb_group.h"

namespace Qel::Axo::Test {

// The two states a block keeps, read through the block object.
struct BlockStates {
  std::uint32_t mainState;
  std::uint32_t commandState;
};

template <class T>
BlockStates MotionStates(T* r) {
  const auto* b = static_cast<const MotionFB<T>*>(Qel::FunctionBlock<T>::FromRecord(r));
  return {b->mainState, b->CommandState()};
}

template <class T>
BlockStates ExecuteStates(T* r) {
  const auto* b = static_cast<const Qel::ExecuteFB<T, AXO_Result>*>(Qel::FunctionBlock<T>::FromRecord(r));
  return {b->mainState, 0};
}

template <class T>
BlockStates NoStates(T*) {
  return {0, 0};
}

template <class T>
class BlockRunner {
 public:
  using Create = AXO_Result (*)(QelRefRegistryEntity*, T**);
  using Release = void (*)(T*);
  using StatesReader = BlockStates (*)(T*);

  BlockRunner(Create create, Release release, StatesReader states = MotionStates<T>)
      : create_(create), release_(release), states_(states) {}
  ~BlockRunner() { Destroy(); }
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  // The create function's result; the record on success.
  AXO_Result Make(QelRefRegistryEntity* entity) {
    Destroy();
    return create_(entity, &record_);
  }
  // Releases the block (rows stay).
  void Destroy() {
    if (record_ != nullptr) release_(record_);
    record_ = nullptr;
  }
  T* Record() { return record_; }
  T& operator*() { return *record_; }
  T* operator->() { return record_; }

  // One Run through the record's entry, recorded.
  const RunRow& Run() {
    record_->Run(record_);
    rows_.push_back(Row());
    return rows_.back();
  }
  // Sets the input level, then Run.
  const RunRow& Run(std::uint8_t input) {
    if constexpr (requires { record_->Execute; }) {
      record_->Execute = input;
    } else {
      record_->Enable = input;
    }
    return Run();
  }
  // From now on a later command holds (or held) the block's axis.
  void NoteLaterCommand() { laterCommand_ = true; }

  BlockStates States() { return states_(record_); }
  const std::vector<RunRow>& Rows() const { return rows_; }
  void ClearRows() { rows_.clear(); }

 private:
  RunRow Row() {
    const T& r = *record_;
    RunRow row{};
    row.run = rows_.size();
    if constexpr (requires { r.Execute; }) row.input = r.Execute;
    if constexpr (requires { r.Enable; }) row.input = r.Enable;
    if constexpr (requires { r.Done; }) row.done = r.Done;
    if constexpr (requires { r.Busy; }) row.busy = r.Busy;
    if constexpr (requires { r.Active; }) row.active = r.Active;
    if constexpr (requires { r.CommandAborted; }) row.aborted = r.CommandAborted;
    if constexpr (requires { r.Error; }) row.error = r.Error;
    if constexpr (requires { r.Valid; }) row.valid = r.Valid;
    row.errorId = r.ErrorID;
    const BlockStates s = states_(record_);
    row.mainState = s.mainState;
    row.commandState = s.commandState;
    row.laterCommand = laterCommand_;
    return row;
  }

  Create create_;
  Release release_;
  StatesReader states_;
  T* record_ = nullptr;
  std::vector<RunRow> rows_;
  bool laterCommand_ = false;
};

// The power block's wait message (0x40000160, 136 bytes).
struct WaitReport {
  std::uint32_t axis;  // registry handle
  std::string text;
  std::uint32_t waitCycles;
};
std::optional<WaitReport> DecodeWait(const QelMessageRecord& m);

// Puts the axes, in their order (ident 0, 1, ...), into a new group and,
// with enable, enables it: the first failing block's ErrorID, or AXO_OK with
// the group's handle in *group.
inline AXO_Result MakeGroup(QelRefRegistryEntity* entity, std::initializer_list<std::uint32_t> axes,
                            std::uint32_t* group, bool enable = true) {
  *group = 0;
  std::uint32_t ident = 0;
  for (const std::uint32_t axis : axes) {
    BlockRunner<AXO_FbAddAxisToGroup> add(AXO_FbAddAxisToGroupCreate, AXO_FbAddAxisToGroupRelease,
                                          NoStates<AXO_FbAddAxisToGroup>);
    if (const AXO_Result made = add.Make(entity); made != AXO_OK) return made;
    add->AxesGroup = *group;
    add->Axis = axis;
    add->IdentInGroup = ident++;
    if (const AXO_Result result = add.Run(1).errorId; result != AXO_OK) return result;
    *group = add->AxesGroup;
  }
  if (!enable) return AXO_OK;
  BlockRunner<AXO_FbGroupEnable> on(AXO_FbGroupEnableCreate, AXO_FbGroupEnableRelease, NoStates<AXO_FbGroupEnable>);
  if (const AXO_Result made = on.Make(entity); made != AXO_OK) return made;
  on->AxesGroup = *group;
  return on.Run(1).errorId;
}

}  // namespace Qel::Axo::Test
