// A point of a path as the host sees it. Arrays of it cross the exported
// interface, so its layout is fixed to the byte: 108 bytes, every field on a
// 4-byte boundary (reals included), little-endian, no gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#pragma pack(push, 4)
struct AXO_MovePoint {
  double position[3];              // end point of the move (x, y, z)
  std::uint32_t pointType;         // 1 linear move to position; 2 arc through auxPoint to position
  double auxPoint[3];              // arcs: a point of the arc between the previous point and position
  double velocity;                 // path velocity, units per second
  double acceleration;             // units per second squared
  // The path blocks read this field as the jerk limit of the move.
  double deceleration;
  std::uint32_t bufferMode;        // AXO_BufferMode, 0 to 5
  std::uint32_t transitionMode;    // 0 to 5: how the move before this one is joined to it
  double transitionParameter[3];   // modes 3 to 5: first = corner distance
};
#pragma pack(pop)

static_assert(sizeof(AXO_MovePoint) == 108);
static_assert(alignof(AXO_MovePoint) == 4);
static_assert(std::is_trivially_copyable_v<AXO_MovePoint>);
static_assert(std::is_standard_layout_v<AXO_MovePoint>);
static_assert(offsetof(AXO_MovePoint, position) == 0);
static_assert(offsetof(AXO_MovePoint, pointType) == 24);
static_assert(offsetof(AXO_MovePoint, auxPoint) == 28);
static_assert(offsetof(AXO_MovePoint, velocity) == 52);
static_assert(offsetof(AXO_MovePoint, acceleration) == 60);
static_assert(offsetof(AXO_MovePoint, deceleration) == 68);
static_assert(offsetof(AXO_MovePoint, bufferMode) == 76);
static_assert(offsetof(AXO_MovePoint, transitionMode) == 80);
static_assert(offsetof(AXO_MovePoint, transitionParameter) == 84);
