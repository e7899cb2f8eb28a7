// The proxy's fixed records as the host and the client see them, in one
// program: the adapter descriptor (24 bytes on the target), the 680-byte
// axis record with its two links, the service-configuration fields the INI
// schema fills, and each adapter's wire record sizes. Sizes that hold pointers
// are asserted on the 32-bit target only.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "adapters/qel_axis_ini_schema.h"
#include "adapters/qel_fb_adapter_info.h"
#include "motion_engine/axo_axis.h"
#include "motion_gateway/qel_ps_adapter.h"
#include "service_ecatmqel15/qel_service_em1.h"

namespace Qel::Proxy {
namespace {

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(QelPsFbAdapter) == 24 && offsetof(QelPsFbAdapter, Create) == 4 &&
                  offsetof(QelPsFbAdapter, Release) == 8 && offsetof(QelPsFbAdapter, SetInputParam) == 12 &&
                  offsetof(QelPsFbAdapter, GetOutputParam) == 16 && offsetof(QelPsFbAdapter, Run) == 20,
              "adapter descriptor on the target");
static_assert(sizeof(QelEcatmqel15ServiceConfig) == 356, "ECATMQEL15 section record");
#endif
static_assert(offsetof(QelPsFbAdapter, type) == 0);

// The axis record: the kernel's configuration and four names; the links
// {size word, name, registry id, data word} at 272 and 348.
static_assert(sizeof(AxoFullAxisConfiguration) == kConfigurationSize && kAxisRecordSize == 424 + 4 * 64);
static_assert(offsetof(AxoFullAxisConfiguration, primaryProfile) == kPrimaryLinkAt &&
              offsetof(AxoFullAxisConfiguration, secondaryProfile) == kSecondaryLinkAt);
static_assert(offsetof(AxoDriveProfileBinding, reserved) == kLinkSizeAt &&
              offsetof(AxoDriveProfileBinding, name) == kLinkNameAt &&
              offsetof(AxoDriveProfileBinding, handle) == kLinkIdAt &&
              offsetof(AxoDriveProfileBinding, data) == kLinkDataAt && sizeof(AxoDriveProfileBinding) == 76);
static_assert(sizeof(AxoDriveProfileBinding::data) == 4, "the link's data word holds a target address");
static_assert(kPrimaryServiceAt == kConfigurationSize && kPrimaryServiceDataAt == kPrimaryServiceAt + kNameSize &&
              kSecondaryServiceAt == kPrimaryServiceDataAt + kNameSize &&
              kSecondaryServiceDataAt == kSecondaryServiceAt + kNameSize);
// The schema's ECATMQEL15 rows fill these fields.
static_assert(offsetof(QelEcatmqel15ServiceConfig, masterName) == 68 &&
              offsetof(QelEcatmqel15ServiceConfig, eniCrc) == 196);

// Every key of the axis section fills the kernel's field of that name.
#define QEL_FIELD(position, field) static_assert(AxisField::position == offsetof(AxoFullAxisConfiguration, field))
QEL_FIELD(kPositionScale, positionScale);
QEL_FIELD(kVelocityScale, velocityScale);
QEL_FIELD(kMaxVelocity, maxVelocity);
QEL_FIELD(kMaxAcceleration, maxAcceleration);
QEL_FIELD(kMaxJerk, maxJerk);
QEL_FIELD(kSoftLimitsMode, softLimitsMode);
QEL_FIELD(kSoftLimitNegative, softLimitNegative);
QEL_FIELD(kSoftLimitPositive, softLimitPositive);
QEL_FIELD(kDynamicsCheckOff, dynamicsCheckOff);
QEL_FIELD(kModuloEnabled, moduloEnabled);
QEL_FIELD(kModuloStart, moduloStart);
QEL_FIELD(kModuloEnd, moduloEnd);
QEL_FIELD(kLagMonitoring, lagMonitoring);
QEL_FIELD(kLagLimit, lagLimit);
QEL_FIELD(kLagTimeoutCycles, lagTimeoutCycles);
QEL_FIELD(kWindowMonitoring, windowMonitoring);
QEL_FIELD(kWindowSize, windowSize);
QEL_FIELD(kWindowCycles, windowCycles);
QEL_FIELD(kSyncTolerance, syncTolerance);
QEL_FIELD(kVelocityFeedForward, velocityFeedForward);
QEL_FIELD(kVelocityFeedForwardValue, velocityFeedForwardValue);
QEL_FIELD(kTorqueFeedForward, torqueFeedForward);
QEL_FIELD(kFeedConstant, feedConstant);
QEL_FIELD(kLoadInertia, loadInertia);
QEL_FIELD(kTorqueDivisor1, torqueDivisor1);
QEL_FIELD(kTorqueDivisor2, torqueDivisor2);
QEL_FIELD(kTorqueFactor, torqueFactor);
QEL_FIELD(kApplicationMode, applicationMode);
QEL_FIELD(kTorqueKp, torqueKp);
QEL_FIELD(kTorqueKi, torqueKi);
QEL_FIELD(kTorqueKd, torqueKd);
QEL_FIELD(kStopPolicy, stopPolicy);
#undef QEL_FIELD

TEST(ProxyAdapterLayout, WireRecordSizesPerType) {
  struct Case {
    std::uint32_t type, input, output;
  };
  // Input: the prefix of the block's public record (or the own block's
  // record); output: up to the last byte any output field writes.
  const Case cases[] = {
      {1, 5, 8},    {2, 7, 8},    {3, 12, 12},  {4, 56, 12},  {5, 5, 16},   {6, 5, 16},   {7, 5, 12},
      {13, 16, 12}, {14, 5, 8},   {45, 136, 12}, {46, 8, 8},  {47, 16, 8},  {48, 40, 12}, {49, 52, 12},
      {50, 24, 8},  {51, 28, 12}, {52, 5, 16},  {57, 48, 24}, {58, 56, 12}, {59, 52, 12}, {60, 24, 8},
      {61, 44, 12}, {62, 80, 12}, {63, 5, 8},   {64, 5, 8},   {65, 5, 8},   {66, 72, 12}, {67, 5, 8},
      {68, 20, 12}, {69, 9, 12},  {70, 5, 8},   {71, 5, 8},   {72, 12, 32}, {73, 12, 32}, {74, 12, 32},
      {75, 92, 12}, {76, 92, 12}, {91, 12, 16}, {92, 24, 8},  {93, 5, 8},   {94, 12, 376},
  };
  const QelPsFbAdapterInfo* byType[QEL_PS_FB_TYPES] = {};
  for (auto list : {QelPsWrappedAdapters, QelPsOwnAdapters}) {
    std::uint32_t count = 0;
    const QelPsFbAdapterInfo* const* infos = list(&count);
    for (std::uint32_t i = 0; i < count; ++i) byType[infos[i]->adapter.type] = infos[i];
  }
  for (const Case& c : cases) {
    ASSERT_NE(byType[c.type], nullptr) << c.type;
    EXPECT_EQ(byType[c.type]->inputSize, c.input) << c.type;
    EXPECT_EQ(byType[c.type]->outputSize, c.output) << c.type;
  }
}

}  // namespace
}  // namespace Qel::Proxy
