// Axes of the motion core, as the host and the motion proxy server see them:
// the configuration record an axis is created from, the record that names a
// drive profile, and the exported axis functions. An axis is a named object of
// the host's reference registry, reached by its 32-bit handle.
//
// Threads: any thread may call these functions. Create, release and the
// profile and parameter functions resolve the handle under one process-wide
// section ("Axis handles"), so a release that detaches the handle waits for a
// call that still uses the axis, and a call that starts after the detach gets
// 1205 (259 for a release). The parameter functions and the profile swap also
// hold the axis's own lock when it has one. Parameter reads allocate nothing.
//
// A lost command: when the command that moves an axis goes without ending
// (its block released while busy, or its block ended by a failed update such
// as a CamIn whose new edge fails its input check with 1134), the axis brakes
// with its stopping ramp and is put into ErrorStop with 269, which only a
// Reset leaves. An axis at rest is put into StandStill.
//
// Results are AXO_Result codes (axo_result.h), 0 for success.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"
#include "motion_engine/axo_timing.h"
#include "motion_engine_types/axo_types.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

// Longest name, without its terminator; longer names are cut.
inline constexpr uint32_t AXO_AXIS_NAME_MAX = 63;

// Names a drive profile: 76 bytes.
struct AxoDriveProfileBinding {
  uint32_t reserved;
  char name[64];    // only copied into messages
  uint32_t handle;  // registry handle of the drive-profile object
  uint32_t data;    // handed to the profile's attach
};
static_assert(sizeof(AxoDriveProfileBinding) == 76 && offsetof(AxoDriveProfileBinding, name) == 4 &&
                  offsetof(AxoDriveProfileBinding, handle) == 68 && offsetof(AxoDriveProfileBinding, data) == 72,
              "profile binding record");

// Drive operating modes of an axis.
enum AxoApplicationModes : uint32_t {
  AXO_APPLICATION_MODE_DEFAULT = 0,  // taken as position
  AXO_APPLICATION_MODE_TORQUE = 1,
  AXO_APPLICATION_MODE_VELOCITY = 2,
  AXO_APPLICATION_MODE_POSITION = 3,
};

// The configuration an axis is created from: 424 bytes, little-endian, its
// 64-bit floats on 4-byte boundaries on every build.
#pragma pack(push, 4)
struct AxoFullAxisConfiguration {
  char name[64];             // 0: axis and registry name
  double positionScale;      // 64: drive increments per user unit, > 0
  double velocityScale;      // 72: drive velocity units per user unit per second, > 0
  double maxVelocity;        // 80: > 0
  double maxAcceleration;    // 88: > 0
  double maxJerk;            // 96: > 0
  uint32_t softLimitsMode;   // 104: 2 turns the software limits on
  double softLimitNegative;  // 108
  double softLimitPositive;  // 116
  uint8_t dynamicsCheckOff;  // 124
  uint8_t moduloEnabled;     // 125
  uint8_t reserved0[2];
  double moduloStart;        // 128
  double moduloEnd;          // 136
  uint8_t lagMonitoring;     // 144
  uint8_t reserved1[3];
  double lagLimit;           // 148
  uint32_t lagTimeoutCycles; // 156
  uint8_t windowMonitoring;  // 160
  uint8_t reserved2[3];
  double windowSize;         // 164
  uint32_t windowCycles;     // 172
  double syncTolerance;      // 176: 0 selects 0.0001
  uint8_t velocityFeedForward;       // 184
  uint8_t reserved3[3];
  double velocityFeedForwardValue;   // 188
  uint8_t torqueFeedForward;         // 196
  uint8_t reserved4[3];
  double feedConstant;       // 200
  double loadInertia;        // 208
  double torqueDivisor1;     // 216
  double torqueDivisor2;     // 224
  double torqueFactor;       // 232
  uint32_t applicationMode;  // 240: AxoApplicationModes
  double torqueKp;           // 244
  double torqueKi;           // 252
  double torqueKd;           // 260
  uint32_t stopPolicy;       // 268
  AxoDriveProfileBinding primaryProfile;    // 272
  AxoDriveProfileBinding secondaryProfile;  // 348
};
#pragma pack(pop)
static_assert(sizeof(AxoFullAxisConfiguration) == 424 && offsetof(AxoFullAxisConfiguration, positionScale) == 64 &&
                  offsetof(AxoFullAxisConfiguration, velocityScale) == 72 &&
                  offsetof(AxoFullAxisConfiguration, maxVelocity) == 80 &&
                  offsetof(AxoFullAxisConfiguration, maxAcceleration) == 88 &&
                  offsetof(AxoFullAxisConfiguration, maxJerk) == 96 &&
                  offsetof(AxoFullAxisConfiguration, softLimitsMode) == 104 &&
                  offsetof(AxoFullAxisConfiguration, softLimitNegative) == 108 &&
                  offsetof(AxoFullAxisConfiguration, softLimitPositive) == 116 &&
                  offsetof(AxoFullAxisConfiguration, dynamicsCheckOff) == 124 &&
                  offsetof(AxoFullAxisConfiguration, moduloEnabled) == 125 &&
                  offsetof(AxoFullAxisConfiguration, moduloStart) == 128 &&
                  offsetof(AxoFullAxisConfiguration, moduloEnd) == 136 &&
                  offsetof(AxoFullAxisConfiguration, lagMonitoring) == 144 &&
                  offsetof(AxoFullAxisConfiguration, lagLimit) == 148 &&
                  offsetof(AxoFullAxisConfiguration, lagTimeoutCycles) == 156 &&
                  offsetof(AxoFullAxisConfiguration, windowMonitoring) == 160 &&
                  offsetof(AxoFullAxisConfiguration, windowSize) == 164 &&
                  offsetof(AxoFullAxisConfiguration, windowCycles) == 172 &&
                  offsetof(AxoFullAxisConfiguration, syncTolerance) == 176 &&
                  offsetof(AxoFullAxisConfiguration, velocityFeedForward) == 184 &&
                  offsetof(AxoFullAxisConfiguration, velocityFeedForwardValue) == 188 &&
                  offsetof(AxoFullAxisConfiguration, torqueFeedForward) == 196 &&
                  offsetof(AxoFullAxisConfiguration, feedConstant) == 200 &&
                  offsetof(AxoFullAxisConfiguration, loadInertia) == 208 &&
                  offsetof(AxoFullAxisConfiguration, torqueDivisor1) == 216 &&
                  offsetof(AxoFullAxisConfiguration, torqueDivisor2) == 224 &&
                  offsetof(AxoFullAxisConfiguration, torqueFactor) == 232 &&
                  offsetof(AxoFullAxisConfiguration, applicationMode) == 240 &&
                  offsetof(AxoFullAxisConfiguration, torqueKp) == 244 &&
                  offsetof(AxoFullAxisConfiguration, torqueKi) == 252 &&
                  offsetof(AxoFullAxisConfiguration, torqueKd) == 260 &&
                  offsetof(AxoFullAxisConfiguration, stopPolicy) == 268 &&
                  offsetof(AxoFullAxisConfiguration, primaryProfile) == 272 &&
                  offsetof(AxoFullAxisConfiguration, secondaryProfile) == 348,
              "axis configuration record");

#ifdef __cplusplus
extern "C" {
#endif

// Validates the configuration, builds the axis, binds its drive profiles,
// applies the configuration and attaches the axis under its name (cut to 63
// characters) to the registry of environment; writes the handle last. With
// createLock non-zero the axis gets a lock of its own. Results, in this
// order: 257 a null handle pointer, configuration or environment (also an
// entity that is no motion environment); 1210 torque mode (1) with torqueKp
// 0; 1202 velocity feed-forward with |value| <= 1e-8; with torque
// feed-forward, a factor, feedConstant, loadInertia, divisor 1 or divisor 2
// of |x| <= 1e-8: 1203, 1197, 1198, 1199, 1200; 258 no memory or host
// section; 784 the primary profile cannot be bound; 283 the environment is
// full or holds the axis; 1207 a positionScale, velocityScale, maxVelocity,
// maxAcceleration or maxJerk that is not a finite value above 0, or a
// configuration value the parameters refuse (also 402, 403, 404, 405);
// 1120 the name is attached already; 259 another refusal of the registry.
// A failure leaves nothing behind.
AXO_API AXO_Result AXO_AxisRefCreate(uint32_t* handle, const AxoFullAxisConfiguration* configuration,
                                     uint8_t createLock, QelRefRegistryEntity* environment);
// Detaches the handle, takes the axis out of the environment (between two
// cycles), ends its drive bindings and frees it. 257 a null environment, 259
// a handle that names nothing or no axis. Every command queued or running on
// the axis ends through its block: the block shows `Error` with 1205 and
// `Busy` 0 at its next Run and answers every later edge with 1205; it never
// reads the freed axis. An axis created again under the same name has a new
// handle and is a new axis to a block that held the old one.
AXO_API AXO_Result AXO_AxisRefRelease(QelRefRegistryEntity* environment, uint32_t handle);
// Binds a copy of the axis's binding to the named profile; on success ends the
// old binding of that profile and puts the copy in its place. 257 a null
// environment or binding, 1205 no axis, 784 the binding failed (the old one
// stays in force).
AXO_API AXO_Result AXO_AxisRefSetPrimaryProfile(uint32_t handle, const AxoDriveProfileBinding* binding,
                                                QelRefRegistryEntity* environment);
AXO_API AXO_Result AXO_AxisRefSetSecondaryProfile(uint32_t handle, const AxoDriveProfileBinding* binding,
                                                  QelRefRegistryEntity* environment);

// Axis parameters by number (AXO_ParameterId). 257 a null entity or out
// pointer, 1205 no axis, otherwise the parameter's own result: 309 for 0 to
// 3, 401 for 25 to 32, 400 writing a read-only one, 1207 for 46, 47, above 50
// or a value out of range, 265 a write that needs StandStill or Disabled, 402
// to 405 the monitoring, modulo and limit orders, 786 and 787 an unbound
// profile or an unusable profile context (39 to 44).
AXO_API AXO_Result AXO_ReadParameterAxisRef(QelRefRegistryEntity* entity, uint32_t handle, AXO_ParameterId number,
                                            double* value);
AXO_API AXO_Result AXO_WriteParameterAxisRef(QelRefRegistryEntity* entity, uint32_t handle, AXO_ParameterId number,
                                             double value);
// The flags 2, 3, 4, 7, 31, 32, 35 and 36 only; every other number is 1207
// without touching the axis. Read stores the value truncated to 8 bits (0
// when the read failed) and returns the read's result.
AXO_API AXO_Result AXO_ReadBoolParameterAxisRef(QelRefRegistryEntity* entity, uint32_t handle,
                                                AXO_ParameterId number, uint8_t* value);
AXO_API AXO_Result AXO_WriteBoolParameterAxisRef(QelRefRegistryEntity* entity, uint32_t handle,
                                                 AXO_ParameterId number, uint32_t value);

// Library version: 0x00010011 (1.17) and 0x77F10000 (build 30705, revision
// 0). 257 for a null pointer.
AXO_API AXO_Result AXO_Version(uint32_t* version, uint32_t* build);

// The timing functions in the axis interface's form; entity is not used.
// Both copy as AXO_TimingGetCycleInfo and AXO_TimingGetStatistics do; the
// statistics form gives 257 for a null pointer.
AXO_API AXO_Result AXO_TimingReadCycleInfoAxis(QelRefRegistryEntity* entity, AXO_TimingCycleInfo* previous,
                                               AXO_TimingCycleInfo* current);
AXO_API AXO_Result AXO_TimingReadStatisticsAxis(QelRefRegistryEntity* entity, AXO_TimingStat* statistics);

// Most axes AXO_ResolveAxesLinksRatio takes.
inline constexpr int32_t AXO_LINK_RATIO_MAX_AXES = 64;

// Completes an n x n matrix of link ratios in place: m[i][j] != 0 links axis
// j to axis i. Row by row, every non-zero m[i][j] sets m[j][i] := 1 /
// m[i][j]; in a row with more than two non-zero entries every pair of them
// but the first gets its mutual ratios. Later rows see what earlier rows
// wrote, so the result depends on the row order. 0 (also for n <= 0), 257 a
// null matrix or row, 1207 for n above AXO_LINK_RATIO_MAX_AXES.
AXO_API AXO_Result AXO_ResolveAxesLinksRatio(double** m, int32_t n);

#ifdef __cplusplus
}
#endif
