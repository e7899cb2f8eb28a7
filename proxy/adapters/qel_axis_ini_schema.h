// The INI schema of axis creation: four modules (Axis, CiA402, ECATMQEL15,
// VREP) with their sections, record sizes and key rows, handed to the INI
// reader; the layout of the 680-byte axis record the "Axis" section fills;
// and the steps from a file to a filled kernel configuration.
//
// Free of the motion engine's headers (its planning types need a compiler
// with <expected>, which the fuzzing compiler lacks): the record is bytes at
// the target's positions, which the layout test ties to the kernel's
// AxoFullAxisConfiguration and AxoDriveProfileBinding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ini_reader/qel_ini_reader.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

namespace Qel::Proxy {

inline constexpr std::uint32_t kAxisModules = 4;
// The modules in order: Axis, CiA402, ECATMQEL15, VREP.
const QelIniModule* AxisIniModules();

// The axis record: the kernel's 424-byte configuration, then four names.
inline constexpr std::uint32_t kAxisRecordSize = 680;
inline constexpr std::uint32_t kConfigurationSize = 424;
inline constexpr std::uint32_t kNameSize = 64;
inline constexpr std::uint32_t kPrimaryLinkAt = 272;
inline constexpr std::uint32_t kSecondaryLinkAt = 348;
inline constexpr std::uint32_t kPrimaryServiceAt = 424;
inline constexpr std::uint32_t kPrimaryServiceDataAt = 488;
inline constexpr std::uint32_t kSecondaryServiceAt = 552;
inline constexpr std::uint32_t kSecondaryServiceDataAt = 616;
// A link: size word of the data record, service name, registry id, data word.
inline constexpr std::uint32_t kLinkSizeAt = 0;
inline constexpr std::uint32_t kLinkNameAt = 4;
inline constexpr std::uint32_t kLinkIdAt = 68;
inline constexpr std::uint32_t kLinkDataAt = 72;

// The axis configuration's positions the keys fill.
namespace AxisField {
inline constexpr std::uint32_t kPositionScale = 64, kVelocityScale = 72, kMaxVelocity = 80, kMaxAcceleration = 88,
                               kMaxJerk = 96, kSoftLimitsMode = 104, kSoftLimitNegative = 108,
                               kSoftLimitPositive = 116, kDynamicsCheckOff = 124, kModuloEnabled = 125,
                               kModuloStart = 128, kModuloEnd = 136, kLagMonitoring = 144, kLagLimit = 148,
                               kLagTimeoutCycles = 156, kWindowMonitoring = 160, kWindowSize = 164,
                               kWindowCycles = 172, kSyncTolerance = 176, kVelocityFeedForward = 184,
                               kVelocityFeedForwardValue = 188, kTorqueFeedForward = 196, kFeedConstant = 200,
                               kLoadInertia = 208, kTorqueDivisor1 = 216, kTorqueDivisor2 = 224,
                               kTorqueFactor = 232, kApplicationMode = 240, kTorqueKp = 244, kTorqueKi = 252,
                               kTorqueKd = 260, kStopPolicy = 268;
}  // namespace AxisField

// The whole file of reference file (read in 512-byte pieces) as a tree, or
// null: reference 0, no such file, a parse failure, no section.
tagQelIniSection* ParseAxisFile(QelRefRegistryEntity* registry, std::uint32_t file);

// A kernel configuration built from an axis section.
struct AxisBuild {
  alignas(8) unsigned char configuration[kConfigurationSize];
  bool linked;  // the primary service is in the registry
  void* data;   // the copies of the linked data records (for KeepAxisData), or null
};

// Fills out from the section named section (a terminated name) of tree:
// the record, the name, and when the primary service is found the links
// with copies of their data records. 0; 6 no such section or no axis
// section; 258 no memory for the copies.
std::uint32_t BuildAxis(QelRefRegistryEntity* registry, tagQelIniSection* tree, const char* section, AxisBuild* out);

// The copies stay until the axis-release adapter releases that axis.
// Thread-safe. KeepAxisData takes the data of a build whose axis was
// created; FreeAxisData the data of one that was not.
void KeepAxisData(std::uint32_t axis, void* data);
void FreeAxisData(void* data);
void ForgetAxisData(std::uint32_t axis);
std::uint32_t KeptAxisDataCount();

}  // namespace Qel::Proxy
