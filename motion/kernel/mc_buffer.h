// The command buffer: every axis and every group owns one. It holds the
// commands that blocks queue on its owner, selects each cycle the one to run,
// runs it and hands the set-point to the owner through the owner's
// callbacks. It owns the command slots, the order list, the pair of
// processor sets its commands execute with, and the objects the look-ahead
// computes with (the kit helper and the corner optimiser).
//
// Threads and locks: the cycle thread calls Process (the environment's
// Commit) and Compute; Process holds the buffer's lock for the whole call.
// Append, Update, SetOverride, Reset and ReleaseCommandId take no lock: the
// entry points of mc_command.h take it around them. Initialize and
// Uninitialize run between cycles (owner creation and release, the
// environment's reconfigure). A holder of the buffer's lock may take an
// axis's lock, never the other way round.
//
// Nothing but Initialize allocates: the slots, their absorbed lists and the
// order list are made there.
#pragma once

#include <cstdint>

#include "host_os/qel_osal.h"
#include "kernel/mc_bufferable.h"
#include "kernel/mc_command.h"
#include "kernel/mc_fb_movable.h"
#include "kernel/mc_processors.h"
#include "motion_engine/axo_result.h"
#include "motion_engine/planning/rml_reachability.h"
#include "motion_engine_types/axo_types.h"

struct AxoBlendRequestQueue;

using AxoBufferGetState = void (*)(void* owner, AXO_StateOfMotion3d* state);
using AxoBufferSetState = void (*)(void* owner, const AXO_StateOfMotion3d* state);
using AxoBufferLastFinished = void (*)(void* owner);

// An empty place of the order list.
inline constexpr std::int32_t kAxoOrderEmpty = static_cast<std::int32_t>(AXO_COMMAND_ID_NONE);

// Fields in their fixed order. Owner and callbacks are the owner's: set after
// the first Initialize, kept by Uninitialize and Initialize.
struct AxoCommandBuffer {
  std::int32_t slotCount;  // the environment's command slots + 1; 0 uninitialised
  AxoCommand** slots;
  std::int32_t activePosition;  // order position of the selected command; -1 select again
  std::int32_t orderCount;      // used positions
  std::int32_t orderCapacity;   // slotCount
  std::int32_t* order;          // slot indexes in execution order, kAxoOrderEmpty for none
  std::int32_t absorptionStart;
  AxoBlendRequestQueue* blendQueue;  // null: no look-ahead worker yet
  tagAxoReflexxesHelper kitHelper;
  char name[64];  // "cb_<owner>"
  AxoTrajectoryProcessor processor;  // handed to every command's movable
  void* owner;
  AxoBufferGetState getState;
  AxoBufferSetState setState;
  AxoBufferLastFinished lastFinished;
  AxoOverride override;  // 1.0 each after Initialize
  std::uint32_t forwardCycles;
  std::uint8_t finished;  // 1 after a Finished command, 0 after Pending or Busy
  QelOsalHandle* lock;    // null without a lock
};

// Builds the buffer: commandSlots + 1 slots, each able to absorb that many;
// the order list; the kit helper with an empty corner optimiser; the name
// (cut to 63 characters); the processor pair; factors 1.0; with withLock a
// lock "axo%03dG" numbered with the axes' counter. 257 a null buffer or
// name, 1207 commandSlots not above 0, 258 when any part cannot be made
// (what was made is freed and the buffer is left uninitialised).
AXO_Result AxoCommandBufferInitialize(AxoCommandBuffer* buffer, double cycleTimeS, std::int16_t commandSlots,
                                      std::uint32_t forwardCycles, std::int16_t priority, const char* name,
                                      std::uint8_t withLock);
// Frees what Initialize made; slot count 0, active position -1. Null or an
// uninitialised buffer does nothing.
void AxoCommandBufferUninitialize(AxoCommandBuffer* buffer);
// Every slot Free (no adapter is called), the order list emptied.
void AxoCommandBufferReset(AxoCommandBuffer* buffer);
// Queues a command in the first Free slot: its index, or AXO_COMMAND_ID_NONE
// when no slot or order position is free (nothing changes then). A slot the
// bufferable holds already in this buffer is released first.
std::uint32_t AxoCommandBufferAppend(AxoCommandBuffer* buffer, AxoFbBufferable* bufferable, AXO_BufferMode bufferMode,
                                     AxoFbAbortingPolicy policy, const AxoFbMovableCfg* cfg);
// 1 when the slot's configuration changed (it is selected and planned anew,
// the commands behind it resolved anew), else 0; 0 for an index that names
// no slot.
std::uint32_t AxoCommandBufferUpdate(AxoCommandBuffer* buffer, std::int32_t index, const AxoFbMovableCfg* cfg);
// Stores new factors and rescales the queued commands from the active one
// on. 257 a null argument; 1207 a velocity factor outside [0, 1] or an
// acceleration or jerk factor outside (0, 1]; 309 a velocity factor of 0; 0
// (nothing touched) for the stored factors.
AXO_Result AxoCommandBufferSetOverride(AxoCommandBuffer* buffer, const AxoOverride* override);
// Frees the bufferable's slot (its command id becomes AXO_COMMAND_ID_NONE);
// its order position stays and is dropped when reached. A slot that holds
// another requester's command is left alone.
void AxoCommandBufferReleaseCommandId(AxoCommandBuffer* buffer, AxoFbBufferable* bufferable);
// One execution cycle under the buffer's lock: selection when needed, one
// step of the active command from the owner's state, the set-point to the
// owner.
void AxoCommandBufferProcess(AxoCommandBuffer* buffer);
// The look-ahead: resolution of relative targets, absorption and blending.
// Not built yet: does nothing.
void AxoCommandBufferCompute(AxoCommandBuffer* buffer);
// The movable of the command at an order position, or null.
AxoFbMovableInterface* AxoActiveIndex2Movable(const AxoCommandBuffer* buffer, std::int32_t position);
