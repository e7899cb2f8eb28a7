// The environment's side of the kernel: the cycle callbacks that the
// environment installs in its entity header, and the operations through which
// axes, groups and command buffers join and leave it.
//
// Locking: every function here that reads or changes a list holds the
// environment's cycle lock while it does, so it waits for a running cycle and
// lands between two cycles. The lock is re-entrant: a callback (or anything it
// calls) may call these functions on its own thread. The cycle lock comes
// before the sections of axes, groups and command buffers (the callbacks take
// those under it): a thread that holds one of them must not call a function
// here. The lists hold pointers only; of the axes the environment reads their
// links (to reorder them and to drop links to a leaving axis) and rebuilds
// their command buffers on reconfigure.
#pragma once

#include <cstdint>

#include "motion_engine/axo_env.h"
#include "motion_engine/axo_result.h"

struct AxoCommandBuffer;

// The three callbacks, installed by AXO_EnvCreate; entity is the environment
// record. Begin: Begin of every axis, then of every group. Commit: the
// command buffers of every group, then of every axis, then the Commit of
// every group and axis. Compute: the look-ahead of every buffer, groups
// first. Each is framed by its timing stamps. They allocate nothing.
void AxoEnvBegin(QelCycleProcEntity* entity);
void AxoEnvCommit(QelCycleProcEntity* entity);
void AxoEnvCompute(QelCycleProcEntity* entity);

// Longest command-buffer name, without its terminator.
inline constexpr std::uint32_t kAxoEnvBufferNameMax = 63;

// Writes "cb_<owner>" cut to kAxoEnvBufferNameMax characters.
void AxoEnvCommandBufferName(const char* owner, char (&name)[kAxoEnvBufferNameMax + 1]);

// Builds buffer with the environment's settings under the name
// AxoEnvCommandBufferName gives for owner. 257 when an argument is null,
// else the buffer's own result.
AXO_Result AxoEnvInitCmdBuffer(AxoEnvEntity* environment, AxoCommandBuffer* buffer, const char* owner);

// A node of the axes and groups lists.
struct AxoEnvElementNode {
  AxoEnvListLink link;
  void* element;
};

// Puts the axes list in processing order: walking from the last node to the
// first, the masters of each axis found after it move to just before it, and
// the walk goes on from the last one moved, so every master comes before the
// axes that follow it. Called by Commit when a link was added; the caller
// holds the cycle lock.
void ReorderAxesBuffers(AxoEnvEntity* environment);

// Appends the axis (group) to its list. 1 for a null argument, 4 (5) when
// the list holds its capacity, 15 when the object is in the list already, 2
// when no memory is left for the node; 0 otherwise.
AxoEnvResult AxoEnvAcceptAxis(AxoEnvEntity* environment, AxoAxis* axis);
AxoEnvResult AxoEnvAcceptGroup(AxoEnvEntity* environment, AxoAxesGroup* group);

// Removes the object's node; nothing for a null argument or an object that is
// not in the list.
void AxoEnvDiscardAxis(AxoEnvEntity* environment, AxoAxis* axis);
void AxoEnvDiscardGroup(AxoEnvEntity* environment, AxoAxesGroup* group);

// Asks the groups, in list order, to drop the axis, until one held it.
void AxoEnvInvalidateAxisInGroups(AxoEnvEntity* environment, AxoAxis* axis);

// 1 when the object is in the list, 0 otherwise or for a null argument.
std::uint8_t AxoEnvIsAxisExist(AxoEnvEntity* environment, AxoAxis* axis);
std::uint8_t AxoEnvIsGroupExist(AxoEnvEntity* environment, AxoAxesGroup* group);

// Number of accepted axes (groups), -1 for a null environment.
std::int32_t AxoEnvAxesExistCount(AxoEnvEntity* environment);
std::int32_t AxoEnvGroupsExistCount(AxoEnvEntity* environment);
