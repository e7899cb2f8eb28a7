// Result codes of the motion core: 0 success, otherwise the number of what
// went wrong.
#pragma once

#include <cstdint>

typedef std::uint32_t AXO_Result;
