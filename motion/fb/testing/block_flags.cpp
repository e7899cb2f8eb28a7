// The flag checker of the block test support (see block_flags.h).
#include "block_flags.h"

#include <sstream>

namespace Qel::Axo::Test {

namespace {

std::string Broken(const RunRow& r, const char* rule) {
  std::ostringstream s;
  // The int conversions make the flags print as numbers even where their type is a character-sized
  // integer.
  s << "run " << r.run << " (input " << int{r.input} << ", Done " << int{r.done} << ", Busy " << int{r.busy}
    << ", Active " << int{r.active} << ", CommandAborted " << int{r.aborted} << ", Error " << int{r.error}
    << ", ErrorID " << r.errorId << ", mainState " << r.mainState << ", commandState " << r.commandState
    << "): " << rule;
  return s.str();
}

bool Ended(const RunRow& r) { return r.done != 0 || r.aborted != 0 || r.error != 0; }

// An error counts as waiting only with one of the two codes in the rules. The test for 0 keeps an
// unset code from matching.
bool Waiting(const RunRow& r, const FlagRules& rules) {
  return r.error != 0 && r.errorId != 0 && (r.errorId == rules.waitError || r.errorId == rules.otherWaitError);
}

bool SameOutputs(const RunRow& a, const RunRow& b) {
  return a.done == b.done && a.busy == b.busy && a.active == b.active && a.aborted == b.aborted &&
         a.error == b.error && a.valid == b.valid && a.errorId == b.errorId;
}

}  // namespace

// Returns the text of the first broken rule, or an empty string when all rows pass or there are
// none. Each row is judged alone first, then against the row before it.
std::string CheckFlags(const std::vector<RunRow>& rows, const FlagRules& rules) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RunRow& r = rows[i];
    if (r.error != 0 && (r.errorId == 0 || r.done || r.busy || r.active || r.aborted || r.valid)) {
      return Broken(r, "Error without ErrorID or with another flag");
    }
    if (r.error == 0 && r.errorId != 0) return Broken(r, "ErrorID without Error");
    if ((r.done != 0) + (r.aborted != 0) + (r.error != 0) > 1) {
      return Broken(r, "Done, CommandAborted and Error together");
    }
    if (rules.neverDone && r.done != 0) return Broken(r, "Done from a block that never ends by itself");
    // Done may stand beside Busy only while mainState is 0 and the rules allow it. Done with
    // Active but without Busy is never excused.
    const bool holding = r.done != 0 && r.mainState == 0 &&
                         ((rules.doneWithBusy && r.active == 0) || (rules.doneWithActive && r.busy != 0));
    if (Ended(r) && !holding && (r.busy != 0 || r.active != 0)) return Broken(r, "Busy or Active after the end");
    if (r.mainState != 0 && (r.busy != 0 || r.active != 0)) return Broken(r, "Busy or Active with mainState not 0");
    if (r.aborted != 0 && !r.laterCommand) return Broken(r, "CommandAborted while no later command took the axis");
    if (i == 0) continue;
    const RunRow& p = rows[i - 1];
    // The rules below apply only after a row that had ended with mainState not 0; a waiting error
    // is exempt.
    if (p.mainState == 0 || !Ended(p) || Waiting(p, rules)) continue;
    const bool doneAlone = r.done != 0 && r.busy == 0 && r.active == 0 && r.errorId == 0;
    // Done alone may outlast the input by two rows: with inputs 1, 0, 0, 0 it is tolerated in the
    // second and third, and the fourth must be clear.
    const bool endsNow = rules.doneUntilInputFalls && doneAlone &&
                         (p.input != 0 || (i >= 2 && rows[i - 2].input != 0));
    if (r.input == 0 && !endsNow) {
      if (r.done || r.busy || r.active || r.aborted || r.error || r.valid || r.errorId != 0) {
        return Broken(r, "outputs not cleared in the first Run with the input low after the end");
      }
    } else if (p.input != 0 && !SameOutputs(p, r)) {
      return Broken(r, "outputs changed after the end while the input stayed high");
    }
  }
  return "";
}

}  // namespace Qel::Axo::Test
