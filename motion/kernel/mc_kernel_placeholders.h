// Stand-ins, inside the kernel, for the command buffer and the movable
// command interface, which are not built yet. They keep the contracts the
// axis relies on: Initialize and Create allocate what Uninitialize and
// Release free (so allocation failures and leaks show in the axis's tests),
// the buffer carries its owner callbacks and override factors, and the
// movable has nothing to run. The real pieces replace this header and its
// source.
#pragma once

#include <cstdint>

#include "host_os/qel_osal.h"
#include "kernel/mc_bufferable.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

// Velocity, acceleration and jerk factors; 1.0 leaves a command unchanged.
struct AxoOverride {
  double velocity;
  double acceleration;
  double jerk;
};

using AxoBufferGetState = void (*)(void* owner, AXO_StateOfMotion3d* state);
using AxoBufferSetState = void (*)(void* owner, const AXO_StateOfMotion3d* state);
using AxoBufferLastFinished = void (*)(void* owner);

struct AxoCommandBuffer {
  std::int32_t slotCount;  // the environment's command slots + 1
  std::int32_t* order;     // slotCount entries, made by Initialize
  void* owner;
  AxoBufferGetState getState;
  AxoBufferSetState setState;
  AxoBufferLastFinished lastFinished;
  AxoOverride override;
  QelOsalHandle* lock;     // the buffer's own lock, or null
};

// Builds the buffer: 0, 257 a null buffer or name, 1207 slots not above 0,
// 258 no memory or host section (nothing is left made).
AXO_Result AxoCommandBufferInitialize(AxoCommandBuffer* buffer, double cycleTimeS, std::int16_t commandSlots,
                                      std::uint32_t forwardCycles, std::int16_t priority, const char* name,
                                      std::uint8_t withLock);
// Frees what Initialize made; null or an uninitialised buffer does nothing.
void AxoCommandBufferUninitialize(AxoCommandBuffer* buffer);
// Drops every queued command (none are kept yet).
void AxoCommandBufferReset(AxoCommandBuffer* buffer);
// Frees the bufferable's slot: its command id becomes AXO_COMMAND_ID_NONE.
void AxoCommandBufferReleaseCommandId(AxoCommandBuffer* buffer, AxoFbBufferable* bufferable);

// One step of a movable: status 0 running, 2 finished, 3 failed with code.
struct AxoFbMovableStep {
  std::uint32_t status;
  AXO_Result code;
};

// Creates a movable into *movable: 0, 257 a null pointer, 1207 a cycle time
// that is not a finite value above 0, 258 no memory.
AXO_Result AxoFbMovableCreate(AxoFbMovableInterface** movable, double cycleTimeS);
// Frees it; null does nothing.
void AxoFbMovableRelease(AxoFbMovableInterface* movable);
// Nothing to run: out := in, finished.
AxoFbMovableStep AxoFbMovableProcess(AxoFbMovableInterface* movable, const AXO_StateOfMotion3d* in,
                                     AXO_StateOfMotion3d* out);
