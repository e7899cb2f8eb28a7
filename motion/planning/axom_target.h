// Target record of the path corner optimiser and the enumerations that go with
// it. The record never leaves the library, but the optimiser passes it through
// C varargs, so it stays a trivially copyable block of 108 bytes with 4-byte
// alignment and no gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

enum AXOM_EnMovementType : std::uint32_t {
  AXOM_MOVEMENT_NONE = 0,
  AXOM_MOVEMENT_LINEAR = 1,
  AXOM_MOVEMENT_CIRCULAR = 2,
  // The same moves, executed without mirrored transitions.
  AXOM_MOVEMENT_LINEAR_UNMIRRORED = 3,
  AXOM_MOVEMENT_CIRCULAR_UNMIRRORED = 4,
  // What the kernel's transitions mean by 4 and 5; 3 has no processor there.
  AXOM_MOVEMENT_VELOCITY = 4,
  AXOM_MOVEMENT_SYNCHRONISED = 5,
};

enum AXOM_EnOptimizationType : std::uint32_t {
  AXOM_OPTIMIZATION_INSIDE = 0,   // the blend stays inside the corner's neighbourhood
  AXOM_OPTIMIZATION_OUTSIDE = 1,
};

#pragma pack(push, 4)
struct _AXOM_TARGET_POSITION_DATA {
  bool processed;            // set in every target the optimiser returns
  double position[3];        // end point of the segment ending here
  double startPoint[3];      // start point of that segment, where set
  double auxPoint[3];        // arcs: a point strictly between start and position
  std::uint32_t movementType;  // AXOM_EnMovementType
  double reserved[3];
  std::uint32_t tag;
};
#pragma pack(pop)

static_assert(sizeof(AXOM_EnMovementType) == 4);
static_assert(sizeof(AXOM_EnOptimizationType) == 4);
static_assert(sizeof(_AXOM_TARGET_POSITION_DATA) == 108);
static_assert(alignof(_AXOM_TARGET_POSITION_DATA) == 4);
static_assert(std::is_trivially_copyable_v<_AXOM_TARGET_POSITION_DATA>);
static_assert(std::is_standard_layout_v<_AXOM_TARGET_POSITION_DATA>);
static_assert(offsetof(_AXOM_TARGET_POSITION_DATA, processed) == 0);
static_assert(offsetof(_AXOM_TARGET_POSITION_DATA, position) == 4);
static_assert(offsetof(_AXOM_TARGET_POSITION_DATA, startPoint) == 28);
static_assert(offsetof(_AXOM_TARGET_POSITION_DATA, auxPoint) == 52);
static_assert(offsetof(_AXOM_TARGET_POSITION_DATA, movementType) == 76);
static_assert(offsetof(_AXOM_TARGET_POSITION_DATA, reserved) == 80);
static_assert(offsetof(_AXOM_TARGET_POSITION_DATA, tag) == 104);
