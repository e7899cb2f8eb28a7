// The bufferable record: the seven words through which a command buffer sees
// whoever queued a command (a motion function block, or an axis for its own
// maintain-velocity command). The requester owns it; the buffer calls its
// adapters from the cycle thread with the buffer's lock held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/axo_result.h"
#include "motion_engine_types/axo_types.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;
struct AxoFbBufferable;
struct AxoFbMovableInterface;

// What a process adapter answers.
enum AxoFbProcessingResult : std::uint32_t {
  AXO_FB_RUNNING = 0,
  AXO_FB_DONE = 1,      // at the goal, still producing set-points
  AXO_FB_FINISHED = 2,  // complete, leaves the buffer
  AXO_FB_ERROR = 3,     // so is any other value
};

// Which running command a new Aborting command may replace: a normal one by
// a normal or a stopping one, a homing one by homing or stopping, a stopping
// one only by stopping.
enum AxoFbAbortingPolicy : std::uint32_t {
  AXO_FB_POLICY_NORMAL = 0,
  AXO_FB_POLICY_HOMING = 1,    // the Home block
  AXO_FB_POLICY_STOPPING = 2,  // the Stop and GroupStop blocks
};

// Called once, in the first cycle the command runs; non-zero refuses the start.
using AxoFbActiveAdapter = std::uint32_t (*)(AxoFbBufferable* bufferable);
// Called every cycle while the command runs; writes the next set-point.
using AxoFbProcessAdapter = std::uint32_t (*)(AxoFbBufferable* bufferable, const AXO_StateOfMotion3d* in,
                                              AXO_StateOfMotion3d* out);
using AxoFbAbortAdapter = void (*)(AxoFbBufferable* bufferable);
using AxoFbErrorAdapter = void (*)(AxoFbBufferable* bufferable, AXO_Result code);

// A command id that names no slot.
inline constexpr std::uint32_t AXO_COMMAND_ID_NONE = 0xFFFF;

// Seven words on the 32-bit target.
struct AxoFbBufferable {
  QelRefRegistryEntity* registry;  // finds the environment when the command is released
  AxoFbActiveAdapter active;
  AxoFbProcessAdapter process;
  AxoFbAbortAdapter abort;
  AxoFbErrorAdapter error;
  std::uint32_t commandId;         // slot held in the buffer, AXO_COMMAND_ID_NONE for none
  AxoFbMovableInterface* movable;  // may be null
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AxoFbBufferable) == 28 && offsetof(AxoFbBufferable, commandId) == 20 &&
                  offsetof(AxoFbBufferable, movable) == 24,
              "seven words on the target");
#endif
