// Axes groups of the motion core as the host sees them: a group is a named
// object of the host's reference registry, reached by its 32-bit handle,
// made and filled by the group administration blocks.
//
// Threads: any thread may call these functions.
#pragma once

#include <stdint.h>

#include "motion_engine/api.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

extern "C" {

// 1 when groupHandle names a group, axisHandle names an axis, and a valid
// slot of the group holds an axis whose own handle is axisHandle; 0
// otherwise (a released member included).
AXO_API uint8_t AXO_IsAxisInAxesGroup(QelRefRegistryEntity* entity, uint32_t groupHandle, uint32_t axisHandle);

}  // extern "C"
