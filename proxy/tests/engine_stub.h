// A recording motion engine for the adapters' tests and fuzz target, linked
// only into them in place of libmotion_engine: every block create function
// makes a zeroed record whose run entry counts its runs; the axis, cam and
// environment functions record their arguments and answer what the test set.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "motion_engine/axo_axis.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

namespace Qel::Proxy::Stub {

struct Engine {
  // While server threads run, failCreates and liveBlocks are set and read
  // through std::atomic_ref.
  std::uint32_t failCreates = 0;  // the next this many block creates refuse (258)
  std::uint32_t runs = 0;         // run entries called
  const void* lastRun = nullptr;  // the record of the last run
  std::uint32_t liveBlocks = 0;

  std::uint32_t axisResult = 0;      // answer of AXO_AxisRefCreate
  std::uint32_t nextAxis = 0x401;    // handle it hands out
  std::uint32_t axisCreates = 0;
  bool configurationNull = false;
  AxoFullAxisConfiguration configuration{};
  std::vector<unsigned char> primaryData;  // what the primary link's data word addressed (32-bit builds)
  std::uint32_t releasedAxis = 0;
  std::uint32_t releaseResult = 0;

  std::uint32_t envResult = 0;
  std::int16_t commandSlots = 0;
  std::int16_t forwardCycles = 0;
  alignas(8) double cycleTimeS = 0.0;  // a running state reads it through std::atomic_ref
  // A registry that stands for the environment too (its cycle time above).
  QelRefRegistryEntity* environmentRegistry = nullptr;

  std::uint32_t camResult = 0;
  std::uint32_t camCreates = 0;
  bool camCsv = false;
  std::vector<unsigned char> camBytes;
  std::uint32_t camReleased = 0;
};

Engine& TheEngine();
// A clean engine for the next test.
void Reset();
// The motion environment as a registry entity (QelRefRegistryToAxoEnv knows
// it); any other entity is no environment.
QelRefRegistryEntity* Environment();
QelRefRegistryEntity* NoEnvironment();

}  // namespace Qel::Proxy::Stub
