// Stand-in, inside the kernel, for the command buffer, which is not built
// yet. It keeps the contracts the axis relies on: Initialize allocates what
// Uninitialize frees (so allocation failures and leaks show in the axis's
// tests), and the buffer carries its owner callbacks and override factors.
// The real buffer replaces this header and its source.
#pragma once

#include <cstdint>

#include "host_os/qel_osal.h"
#include "kernel/mc_bufferable.h"
#include "kernel/mc_fb_movable.h"
#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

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
