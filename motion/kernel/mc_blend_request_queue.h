// The blend request: what the command buffer's look-ahead hands to its blend
// worker for one seam between two commands (the state at the look-ahead
// point, a copy of the previous command's transition, the previous command's
// back-optimised sequence that receives the result, and the buffer's kit
// helper), and the test that tells the worker its request went stale.
// AxoForwardStateOfMotion, which the request's state is copied from, is the
// movable's (mc_fb_movable.h).
//
// Threads: a request is computed in the worker's thread; the sequence it
// points to is shared with the cycle and read here under its lock.
#pragma once

#include <cstdint>

#include "kernel/mc_sequence.h"
#include "kernel/mc_transition.h"
#include "motion_engine/planning/rml_reachability.h"

struct AxoBlendRequest {
  std::uint32_t id;  // request number, never 0
  // The state of motion at the look-ahead point.
  QelVector3R position;
  QelVector3R velocity;
  QelVector3R acceleration;
  AxoCommandTransitionData* transition;             // owned copy of the previous command's base transition
  tagAxoCommandSharedTransitionSequence* sequence;  // the previous command's back-optimised one; borrowed
  tagAxoReflexxesHelper* kitHelper;                 // the command buffer's; borrowed
};

// 1 when the sequence no longer carries the request's id (read under the
// sequence's lock): a newer request took it, the movable invalidated it or
// the request was destroyed. 1 for a null request or sequence.
std::uint8_t AxoBlendRequestIsObsolete(const AxoBlendRequest* request);
