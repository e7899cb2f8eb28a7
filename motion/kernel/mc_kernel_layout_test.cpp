// The kernel's records as the host and the drive profiles see them, all in
// one program: every kernel header is included here, and on the 32-bit
// target every fixed size and offset is asserted (the host, the drive
// profiles and the message readers rely on them); on 64-bit builds the
// pointer-free records are asserted, the others only compile. At run time
// the kind words are read where a registry reader looks for them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "axis_bench.h"
#include "bench_messages.h"
#include "group_bench.h"
#include "kernel/busal.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_axis_cycle.h"
#include "kernel/mc_blend_request_queue.h"
#include "kernel/mc_blending.h"
#include "kernel/mc_blending_epsilon.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_bufferable.h"
#include "kernel/mc_command.h"
#include "kernel/mc_env.h"
#include "kernel/mc_fb_movable.h"
#include "kernel/mc_group.h"
#include "kernel/mc_path_velocity.h"
#include "kernel/mc_processors.h"
#include "kernel/mc_sequence.h"
#include "kernel/mc_transition.h"
#include "kernel/mc_transition_circ.h"
#include "kernel/mc_transition_fallback.h"
#include "kernel/mc_transition_lin.h"
#include "kernel/mc_transition_sampled.h"
#include "kernel/mc_transition_sync.h"
#include "kernel/mc_transition_vel.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_constraints.h"
#include "motion_engine/axo_drive.h"
#include "motion_engine/axo_env.h"
#include "motion_engine/axo_group.h"
#include "motion_engine/axo_move_point.h"
#include "motion_engine/axo_result.h"
#include "motion_engine/axo_timing.h"
#include "motion_engine_types/axo_types.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo::Test {
namespace {

// ---- Records without pointers: the same on every build ----
static_assert(sizeof(AxoFullAxisConfiguration) == 424);
static_assert(sizeof(AxoDriveProfileBinding) == 76);
static_assert(sizeof(AxoDriveItem) == 12);
static_assert(sizeof(AxoDriveInputRecord) == 168 && sizeof(AxoDriveInputRecord) == 14 * sizeof(AxoDriveItem));
static_assert(sizeof(AxoDriveOutputRecord) == 180 && sizeof(AxoDriveOutputRecord) == 15 * sizeof(AxoDriveItem));
static_assert(sizeof(AXO_TimingCycleInfo) == 88);
static_assert(sizeof(AXO_TimingStat) == 256);
static_assert(sizeof(tagAxoTimingServiceInfo) == 80);
static_assert(sizeof(tagInternalAxoCmbBufferCmdExtData) == 28 && alignof(tagInternalAxoCmbBufferCmdExtData) == 4,
              "packed to 4");
static_assert(sizeof(AXO_StateOfMotion3d) == 72);
static_assert(sizeof(AXO_MovePoint) == 108);
static_assert(sizeof(AxoConstraints) == 24);

// ---- Message payloads ----
static_assert(sizeof(AxoAppliedTransitionRecord) == 240, "0x60000154");
static_assert(sizeof(AxoSequenceShortRecord) == 148, "0x60000152");
static_assert(sizeof(AxoBlendRequestRecord) == 28, "0x60000151");
static_assert(sizeof(LimitReport) == 72, "0x20000135: nine 64-bit floats");

// ---- Records with pointers: the target's layout ----
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AxoEnvEntity) == 160 && offsetof(AxoEnvEntity, header.begin) == 40 &&
              offsetof(AxoEnvEntity, header.commit) == 44 && offsetof(AxoEnvEntity, header.compute) == 48 &&
              offsetof(AxoEnvEntity, header.priority) == 84 && offsetof(AxoEnvEntity, kind) == 88 &&
              offsetof(AxoEnvEntity, cycleTimeS) == 96 && offsetof(AxoEnvEntity, groups) == 116 &&
              offsetof(AxoEnvEntity, axes) == 128 && offsetof(AxoEnvEntity, registeredFbs) == 148 &&
              offsetof(AxoEnvEntity, groupsCapacity) == 140 && offsetof(AxoEnvEntity, axesCapacity) == 144);
// The axis: only its kind word's place is fixed for readers; its listed
// fields take 960 bytes on the target, so its size is not asserted.
static_assert(offsetof(AxoAxis, kind) == 16);
static_assert(sizeof(AxoAxesGroup) == 128 && offsetof(AxoAxesGroup, kind) == 0 &&
              offsetof(AxoAxesGroup, reserved) == 120 && sizeof(AxoAxesGroup::reserved) == 8);
static_assert(sizeof(AxoDriveBinding) == 28);
static_assert(sizeof(AxoDriveProfile) == 24 && sizeof(AxoDriveProfile) == 6 * sizeof(std::uint32_t));
static_assert(sizeof(AxoFbBufferable) == 28);
#endif

static_assert(AXO_ENV_KIND == 160 && AXO_AXIS_KIND == 952 && AXO_GROUP_KIND == 128 && AXO_DRIVE_PROFILE_KIND == 24);

std::uint32_t WordAt(const void* record, std::size_t offset) {
  std::uint32_t w = 0;
  std::memcpy(&w, static_cast<const unsigned char*>(record) + offset, sizeof w);
  return w;
}

TEST(KernelLayout, KindWordsSitWhereRegistryReadersLookForThem) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  OwnedGroup group;
  ASSERT_EQ(group.Make(), AXO_OK);
  EXPECT_EQ(WordAt(bench.Env(), offsetof(AxoEnvEntity, kind)), AXO_ENV_KIND);
  EXPECT_EQ(WordAt(bench.Axis(0), offsetof(AxoAxis, kind)), AXO_AXIS_KIND);
  EXPECT_EQ(WordAt(group.Group(), 0), AXO_GROUP_KIND);
  const void* profile = QelRefRegistryAt(bench.Registry(), bench.DriveHandle());
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(WordAt(profile, 0), AXO_DRIVE_PROFILE_KIND);
  RecordProperty("sizeof_AxoAxis", static_cast<int>(sizeof(AxoAxis)));
}

}  // namespace
}  // namespace Qel::Axo::Test
