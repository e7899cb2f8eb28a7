// The INI schema of axis creation: four modules (Axis, CiA402, ECATMQEL15,
// VREP) with their sections, record sizes and key rows, handed to the INI
// reader; and the 680-byte axis record the "Axis" section fills.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ini_reader/qel_ini_reader.h"
#include "motion_engine/axo_axis.h"

namespace Qel::Proxy {

inline constexpr std::uint32_t kAxisNameSize = 64;

// The axis section's record: the kernel's configuration followed by the
// four link names the section gives.
#pragma pack(push, 4)
struct AxisIniRecord {
  AxoFullAxisConfiguration configuration;  // 0
  char primaryService[kAxisNameSize];        // 424 ("PrimaryService", "PrimaryProfile")
  char primaryServiceData[kAxisNameSize];    // 488
  char secondaryService[kAxisNameSize];      // 552
  char secondaryServiceData[kAxisNameSize];  // 616
};
#pragma pack(pop)
static_assert(sizeof(AxisIniRecord) == 680 && offsetof(AxisIniRecord, primaryService) == 424 &&
                  offsetof(AxisIniRecord, primaryServiceData) == 488 &&
                  offsetof(AxisIniRecord, secondaryService) == 552 &&
                  offsetof(AxisIniRecord, secondaryServiceData) == 616,
              "axis record");

inline constexpr std::uint32_t kAxisModules = 4;
// The modules in order: Axis, CiA402, ECATMQEL15, VREP.
const QelIniModule* AxisIniModules();

}  // namespace Qel::Proxy
