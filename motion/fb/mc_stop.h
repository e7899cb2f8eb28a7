// What the power block needs of its internal Stop beyond the exported
// interface.
#pragma once

#include "motion_engine/axo_fb_stop.h"

namespace Qel::Axo {

// Brings a Stop back to the state of a new block: its command withdrawn
// (nothing for an axis that has left the environment), its axis forgotten,
// `Execute` and every output 0. Run in the block's thread.
void AxoFbStopForget(AXO_FbStop* record);

}  // namespace Qel::Axo
