// What the tests and diagnostics read of a power block beyond its record.
#pragma once

#include <cstdint>

#include "motion_engine/axo_fb_power.h"
#include "motion_engine/axo_fb_stop.h"

namespace Qel::Axo {

enum AxoFbPowerState : std::uint32_t {
  AXO_FB_POWER_DISABLED,
  AXO_FB_POWER_CHECK_APP_MODE,
  AXO_FB_POWER_SET_APP_MODE,
  AXO_FB_POWER_CHECK_TARGET_POSITION,
  AXO_FB_POWER_ENABLING,
  AXO_FB_POWER_ENABLED,
  AXO_FB_POWER_DISABLING,
};

// The block's run entry (the record's `Run`).
void FbPowerRun(AXO_FbPower* record);

// The state the block's next Run starts in.
AxoFbPowerState AxoFbPowerStateOf(AXO_FbPower* record);
// The block's internal Stop.
AXO_FbStop* AxoFbPowerStopOf(AXO_FbPower* record);

}  // namespace Qel::Axo
