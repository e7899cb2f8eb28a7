// What the two profile blocks share beyond MoveFB: the table they hold, the
// cycle time, the outputs of their command states, the refusal of changed
// inputs while busy and the override check of their process handlers.
//
// Threads: as mc_fb_motion.h. The table's entries are read in the cycle; its
// in-use mark, raised and lowered in the block's thread, keeps the host from
// clearing, extending or releasing it meanwhile.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "fb/mc_data_table.h"
#include "fb/mc_fb_move.h"
#include "motion_engine/axo_fb_profile.h"

namespace Qel::Axo {

// One watched input: changed (compared exactly) gives code.
struct AxoFbWatched {
  bool changed;
  AXO_Result code;
};

template <class T, class Table>
class ProfileFB : public MoveFB<T> {
 public:
  explicit ProfileFB(QelRefRegistryEntity* entity) : MoveFB<T>(fb_default<T>, entity) {
    AxoEnvEntity* const env = QelRefRegistryToAxoEnv(entity);
    if (env != nullptr) cycle_ = AXO_EnvGetCycleTimeS(env);
  }

 protected:
  // The start's checks of the axis and `BufferMode`: 1205, 1224.
  bool BindAxis() {
    this->TakeAxis(this->record.Axis);
    if (this->axis == nullptr) return Refuse(AXO_E_NO_AXIS);
    if (this->record.BufferMode > AXO_BUFFER_MODE_BLENDING_HIGH) return Refuse(AXO_E_BUFFER_MODE);
    return true;
  }
  // Holds the table a handle names; false (notFound reported) when it names
  // none of the kind.
  bool HoldTable(std::uint32_t handle, AXO_Result notFound) {
    Table* table = AxoDataResolve<Table>(this->registry, handle);
    if (table == nullptr) return Refuse(notFound);
    table_.Take(table);
    return true;
  }
  bool Refuse(AXO_Result code) {
    this->Fail(code);
    return false;
  }

  // The outputs from commandState, `Done` cleared first: 0 `Busy`; 1 and
  // `active` `Busy`, `Active`; `held` (AccelerationProfile's 3) `Done`,
  // `Busy`, `Active`; 2 `Done` with `doneAtEnd`, else nothing (done either
  // way); 4 `CommandAborted`; 5 `Error`; others 267. Then, while busy, on a
  // new edge or with `ContinuousUpdate`, the first changed input ends the
  // block.
  void ShowProfileState(std::uint32_t active, std::uint32_t held, bool doneAtEnd,
                        std::initializer_list<AxoFbWatched> watched) {
    T& r = this->record;
    r.Done = 0;
    const std::uint32_t state = this->CommandState();
    if (state == AXO_FB_CMD_QUEUED || state == AXO_FB_CMD_ACTIVE || state == active || state == held) {
      Qel::FbRecord::ClearOutputs(r);
      r.Busy = 1;
      r.Active = state != AXO_FB_CMD_QUEUED ? 1 : 0;
      r.Done = state == held ? 1 : 0;
    } else if (state == AXO_FB_CMD_DONE) {
      Qel::FbRecord::ClearOutputs(r);
      r.Done = doneAtEnd ? 1 : 0;
      this->mainState = kFbDone;
      return;
    } else if (state == AXO_FB_CMD_ABORTED) {
      Qel::FbRecord::ClearOutputs(r);
      r.CommandAborted = 1;
      this->mainState = kFbDone;
      return;
    } else if (state == AXO_FB_CMD_ERROR) {
      return this->Fail(this->commandError.load(std::memory_order_relaxed));
    } else {
      return this->Fail(AXO_E_COMMAND_STATE);
    }
    if (this->restartRequest == 0 && (this->continuousUpdate == 0 || r.ContinuousUpdate == 0)) return;
    // Through the handle taken at the start: the axis's record may be gone.
    if (const AXO_Result kept = this->KeptAxis(r.Axis); kept != AXO_OK) return this->Fail(kept);
    for (const AxoFbWatched& w : watched) {
      if (w.changed) return this->Fail(w.code);
    }
  }

  // The process handler's first checks: the axis in `state` (265) and no
  // override (1124); false (the command failed) otherwise.
  bool Processable(std::uint32_t state) {
    if (this->LeftState(state)) return false;
    if (AxoIsAxisOverrided(this->axis)) {
      this->CmdErrorHandler(AXO_E_AXIS_OVERRIDDEN);
      return false;
    }
    return true;
  }

  void OnDisable() override {
    Qel::FbRecord::ClearOutputs(this->record);
    table_.Drop();
  }

  AxoDataHold<Table> table_;
  double cycle_ = 0.0;
};

}  // namespace Qel::Axo
