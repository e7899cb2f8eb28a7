// The pacing bounds a connection holds now, for tests of the requests that
// change them (not exported).
#pragma once

#include <cstdint>

#include "motion_gateway/qel_sm_memory.h"

void QelSmConnectionBounds(const QelSmConnection* connection, std::uint32_t* lower, std::uint32_t* upper);
