// Path limits of a move, the same for every degree of freedom.
#pragma once

struct AxoConstraints {
  double maxVelocity;
  double maxAcceleration;
  double maxJerk;
};
static_assert(sizeof(AxoConstraints) == 24, "AxoConstraints is three 64-bit reals");
