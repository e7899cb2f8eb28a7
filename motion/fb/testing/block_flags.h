// Test support: the rules every block's outputs keep, checked over the rows
// of its Runs. Free of block and kernel objects, so that a suite that reaches
// the blocks only through the shared library uses it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "motion_engine/axo_result.h"

namespace Qel::Axo::Test {

// One Run of a block; flags the record lacks read 0.
struct RunRow {
  std::uint64_t run;
  std::uint8_t input;  // Execute or Enable as the Run saw it
  std::uint8_t done, busy, active, aborted, error, valid;
  AXO_Result errorId;
  std::uint32_t mainState;
  std::uint32_t commandState;  // motion blocks; 0 otherwise
  bool laterCommand;           // a later command had been queued on the block's axis before this Run
};

// A block's stated exceptions to the common rules.
struct FlagRules {
  // `Done` and `Busy` together while the block holds its goal (Stop).
  bool doneWithBusy = false;
  // `Done`, `Busy` and `Active` together while the block keeps the axis
  // (AccelerationProfile at its table's end).
  bool doneWithActive = false;
  // `Done` with `Busy` 0 while the block still holds its goal; it ends in
  // the cycle after the input falls, so `Done` alone may show in the Run
  // that sees the fall and in the next (GroupStop).
  bool doneUntilInputFalls = false;
  // The block never reports `Done` (MoveVelocity, the continuous moves).
  bool neverDone = false;
  // An `Error` with this code (not 0) reports a wait, not an end: it may
  // clear while the input stays high (Power waiting for its drive).
  AXO_Result waitError = 0;
  AXO_Result otherWaitError = 0;
};

// The first row that breaks a rule, as text naming the row and the rule; ""
// when none does. Rules: `Error` comes with `ErrorID` != 0 and no other
// flag; `Done`, `CommandAborted` and `Error` never together; `Busy` and
// `Active` are 0 once the block has ended (mainState not 0); `CommandAborted`
// rises only once a later command took the axis; after an end the outputs
// stay while the input stays high and are all 0 (`ErrorID` too) in the first
// Run that sees it low.
std::string CheckFlags(const std::vector<RunRow>& rows, const FlagRules& rules = {});

}  // namespace Qel::Axo::Test
