// The command buffer: every axis and every group owns one. It holds the
// commands that blocks queue on its owner, selects each cycle the one to run,
// runs it and hands the set-point to the owner through the owner's
// callbacks. It owns the command slots, the order list, the pair of
// processor sets its commands execute with, and the objects the look-ahead
// computes with (the kit helper and the corner optimiser).
//
// Threads and locks: the cycle thread calls Process (the environment's
// Commit) and Compute; both hold the buffer's lock for the whole call
// (Compute's resolution, absorption and look-ahead rewrite or read the order
// list and the movables, which the entry points change from the blocks'
// thread). The look-ahead takes sequence locks under it; the blend worker
// takes only sequence locks, never the buffer's.
// Append, Update, SetOverride, Reset and ReleaseCommandId take no lock: the
// entry points of mc_command.h take it around them. Initialize and
// Uninitialize run between cycles (owner creation and release, the
// environment's reconfigure). A holder of the buffer's lock may take an
// axis's lock, never the other way round.
//
// Nothing but Initialize allocates: the slots, their absorbed lists and the
// order list are made there. Resolution and absorption examine the order
// list from the active position on, never more than its capacity.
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
using AxoBufferCommandLost = void (*)(void* owner);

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
  AxoBlendRequestQueue* blendQueue;  // the look-ahead worker; null only while uninitialised
  tagAxoReflexxesHelper kitHelper;
  char name[64];  // "cb_<owner>"
  AxoTrajectoryProcessor processor;  // handed to every command's movable
  void* owner;
  AxoBufferGetState getState;
  AxoBufferSetState setState;
  AxoBufferLastFinished lastFinished;
  // Called when the command that drove the owner went away (released, or
  // failed) and nothing follows it: no set-point comes any more, so the
  // owner must bring itself to rest. Null: nothing is called.
  AxoBufferCommandLost commandLost;
  AxoOverride override;  // 1.0 each after Initialize
  std::uint32_t forwardCycles;
  std::uint8_t finished;  // 1 after a Finished command, 0 after Pending or Busy
  // 1 while the owner is driven by a command: its set-point came from a
  // command that has not finished, or one that finished with a successor
  // still listed; 0 once the owner was told the last one finished or went.
  std::uint8_t driving;
  QelOsalHandle* lock;    // null without a lock
};

// Builds the buffer: commandSlots + 1 slots, each able to absorb that many;
// the order list; the kit helper with an empty corner optimiser; the name
// (cut to 63 characters); the processor pair; factors 1.0; with withLock a
// lock "axo%03dG" numbered with the axes' counter. 257 a null buffer or
// name, 1207 commandSlots not above 0, 258 when any part cannot be made,
// the blend queue with its worker (scheduled at priority) included (what
// was made is freed and the buffer is left uninitialised).
AXO_Result AxoCommandBufferInitialize(AxoCommandBuffer* buffer, double cycleTimeS, std::int16_t commandSlots,
                                      std::uint32_t forwardCycles, std::int16_t priority, const char* name,
                                      std::uint8_t withLock);
// Uninitialize and Initialize in one, for a buffer whose blocks may call
// its entry points from other threads meanwhile: it runs under the buffer's
// lock (when it has one) and keeps that lock, so a block waiting on it meets
// the rebuilt buffer, never a destroyed section or freed slots. Without a
// lock it makes one when withLock asks. Results as for Initialize; after a
// failure the buffer is uninitialised but keeps its lock.
AXO_Result AxoCommandBufferRebuild(AxoCommandBuffer* buffer, double cycleTimeS, std::int16_t commandSlots,
                                   std::uint32_t forwardCycles, std::int16_t priority, const char* name,
                                   std::uint8_t withLock);
// Frees what Initialize made, the blend queue first (its worker is joined
// after the request it runs); slot count 0, active position -1. Null or an
// uninitialised buffer does nothing.
void AxoCommandBufferUninitialize(AxoCommandBuffer* buffer);
// Every slot Free (no adapter is called), the order list emptied.
void AxoCommandBufferReset(AxoCommandBuffer* buffer);
// The owner goes: every queued or running command (absorbed ones included)
// ends through its requester's error adapter with code (finished and failed
// ones have ended already), no requester holds a command id any more, then
// Reset; under the buffer's lock.
void AxoCommandBufferEndCommands(AxoCommandBuffer* buffer, AXO_Result code);
// Queues a command in the first Free slot at the end of the order (a place
// the released slot still had is emptied): its index, or AXO_COMMAND_ID_NONE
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
// its order position stays and is dropped when reached; the commands it had
// absorbed are aborted. A slot that holds another requester's command is
// left alone.
void AxoCommandBufferReleaseCommandId(AxoCommandBuffer* buffer, AxoFbBufferable* bufferable);
// One execution cycle under the buffer's lock: selection when needed, one
// step of the active command from the owner's state, the set-point to the
// owner. A cycle that finds no command to run while the owner was driven
// calls commandLost once.
void AxoCommandBufferProcess(AxoCommandBuffer* buffer);
// The look-ahead, once per cycle after Process, under the buffer's lock:
// resolution of relative targets, absorption, then blending. Allocates
// at most the one blend request it pushes.
void AxoCommandBufferCompute(AxoCommandBuffer* buffer);

// ---- Resolution and absorption (the caller holds the buffer's lock) ----

// From the active position on (nothing when it is -1), every command whose
// relativity is not resolved is resolved from its predecessor's final state,
// when the predecessor has one.
void AxoResolveRelativeCommands(AxoCommandBuffer* buffer);
// Merges runs of three or more queued commands that lie on one line or arc
// (within 0.003) into the last of the run: the pieces in between move into
// its absorbed list and leave the order; the merged movable takes a line or
// an arc through the middle piece's target and the buffer mode of the run's
// earliest piece. A command whose list could not take the run is not
// absorbed (the run closes before it). Nothing when the active position is
// -1.
void AxoAbsorbBufferedCommands(AxoCommandBuffer* buffer);
// Blending of neighbouring commands over a window of at most four positions
// from the active one (Buffered commands at its end dropped): finished
// worker results are adopted from the front; then a corner pass forward, a
// path-deceleration pass backward and a path-acceleration pass forward look
// for the first pair whose planning is missing or out of date. At most one
// request is made and pushed per call, announced by 0x60000151; a pair
// whose request is in flight ends the walk. A failed result is reported
// once (two 0x60000152 records, "Invalid" and the error's text); a
// deceleration that lowered the seam speed of a command's adopted plan marks
// it downgraded once (0x200, "Downgraded") so that the next corner is
// validated.
// Nothing when the active position is -1.
void AxoOptimizeBufferedCommands(AxoCommandBuffer* buffer);

// Shape of a merged run: movement type 1 line, 2 arc through auxPoint.
struct AxoAbsorbtionSpec {
  std::uint32_t movementType;
  QelVector3R auxPoint;
};
// 1 when the pieces of positions s + 1 .. j (each position's absorbed
// commands, then its own) lie on the line or an arc from the target of s to
// the target of j, with spec filled; else 0 (j <= s, fewer than two pieces,
// coincident ends, a deviation above 0.003, positions without commands).
std::int32_t InternalAxoTryToAbsorbCommand(AxoCommandBuffer* buffer, std::int32_t s, std::int32_t j,
                                           AxoAbsorbtionSpec* spec);
// Distance of the piece t, run from S, from the line PQ: the larger of the
// distances of S and of t's middle point; 1e6 when either lies outside P..Q,
// t has no middle point, or the result is not finite.
double AxoDistanceSegmentToLine(const QelVector3R& P, const QelVector3R& Q, const QelVector3R& S,
                                const AxoCommandTransitionData* t);
// Distance of the piece t, run from S, from the circle (C, R) in the plane
// of unit normal N (the xy plane's by default): the larger of those of S and
// t's middle point, each the hypotenuse of its radial offset within the
// plane and its offset from the plane; 1e6 as above.
double AxoDistanceSegmentToArc(const QelVector3R& C, double R, const QelVector3R& S, const AxoCommandTransitionData* t,
                               const QelVector3R& N = {0.0, 0.0, 1.0});
// 1 with the circle through p0, p1, p2 (dims 2 or 3) and its path choice (1
// when the sum of the components of (p0 - p1) x (p2 - p1) is negative, else 0) when p1 lies
// between p0 and p2 and the radius is at most 1e6; else 0.
std::int32_t InternalAxoComputeCircleAbsorbtion(std::uint8_t dims, const double* p0, const double* p1,
                                                const double* p2, std::int32_t* pathChoice, double* centre,
                                                double* radius);
// The movable of the command at an order position, or null.
AxoFbMovableInterface* AxoActiveIndex2Movable(const AxoCommandBuffer* buffer, std::int32_t position);
