// The blocks' public records as the host and the proxy server see them, all
// in one program: every block header is included here, and each asserts its
// record's offsets (and on the 32-bit target its size). At run time the
// record is found again from the block, where the templates put it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "axis_bench.h"
#include "block_runner.h"
#include "fb/mc_fb_motion.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_fb.h"
#include "motion_engine/axo_fb_admin.h"
#include "motion_engine/axo_fb_halt.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_continuous.h"
#include "motion_engine/axo_fb_move_relative.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_read.h"
#include "motion_engine/axo_fb_reset.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_read.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_group_trajectory.h"
#include "motion_engine/axo_fb_home.h"
#include "motion_engine/axo_fb_power.h"
#include "motion_engine/axo_fb_stop.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_unsync.h"
#include "motion_engine/axo_fb_combine_axes.h"
#include "motion_engine/axo_fb_cam.h"
#include "motion_engine/axo_fb_gear_in_pos.h"
#include "motion_engine/axo_fb_path.h"
#include "motion_engine/axo_fb_profile.h"
#include "motion_engine/axo_time_data.h"

namespace Qel::Axo::Test {
namespace {

#if UINTPTR_MAX == 0xFFFFFFFFu
// Checks the binary layout that callers of the block records rely on, partly while compiling and
// partly on live blocks. The static assertions fix record sizes on 32-bit targets and, on every
// build, that the `Run` pointer closes the listed records. The tests then create blocks on the
// registry of a started bench, go from the record back to its block and compare addresses. Most of
// that goes through one helper, which creates, checks and releases a single block, so the blocks
// do not depend on each other. Apart from the Halt test's look at its run entry, no block is run.
static_assert(sizeof(AXO_FbHalt) == 44 && offsetof(AXO_FbHalt, Run) == 40);
static_assert(sizeof(AxoFbBufferable) == 28);
static_assert(sizeof(AxoCamTableSelected) == 8);
// These sizes also bound the alignment. A size is a multiple of its type's alignment, and 68 is
// not a multiple of 8, so AXO_FbMoveRelative can be aligned to 4 at most. It therefore fits
// directly behind a 4-byte table pointer without padding.
static_assert(sizeof(AXO_FbMoveAbsolute) == 72 && sizeof(AXO_FbMoveRelative) == 68 &&
              sizeof(AXO_FbMoveVelocity) == 56 && sizeof(AXO_FbMoveContinuousAbsolute) == 72 &&
              sizeof(AXO_FbMoveContinuousRelative) == 68 && sizeof(AXO_FbReset) == 16);
// Together with the kRunLast check below, a size also fixes where `Run` sits: AXO_FbReadAxisError
// has 20 bytes, so its 4-byte pointer starts at 16. A field added, removed or widened in one of
// these records breaks the build on this target.
static_assert(sizeof(AXO_FbReadActualPosition) == 24 && sizeof(AXO_FbReadActualTorque) == 24 &&
              sizeof(AXO_FbReadActualVelocity) == 24 && sizeof(AXO_FbReadAxisError) == 20 &&
              sizeof(AXO_FbReadBoolParameter) == 28 && sizeof(AXO_FbReadParameter) == 32 &&
              sizeof(AXO_FbReadStatus) == 28 && sizeof(AXO_FbReadMotionState) == 32 &&
              sizeof(AXO_FbReadAxisInfo) == 20);
#endif

// Every record ends with its run entry, on every build.
template <class T>
constexpr bool kRunLast = offsetof(T, Run) + sizeof(void*) == sizeof(T);
// The sum fails for a field placed after `Run` and equally for padding behind it. With 4-byte
// pointers AXO_FbReset has 16 bytes, so `Run` must start at 12. The pointer size is taken from the
// build, so the same condition holds for 64-bit targets, where the fixed sizes above are not
// compiled.
static_assert(kRunLast<AXO_FbMoveAbsolute> && kRunLast<AXO_FbMoveRelative> && kRunLast<AXO_FbMoveVelocity> &&
              kRunLast<AXO_FbMoveContinuousAbsolute> && kRunLast<AXO_FbMoveContinuousRelative> &&
              kRunLast<AXO_FbReset> && kRunLast<AXO_FbReadActualPosition> && kRunLast<AXO_FbReadActualTorque> &&
              kRunLast<AXO_FbReadActualVelocity> && kRunLast<AXO_FbReadAxisError> &&
              kRunLast<AXO_FbReadBoolParameter> && kRunLast<AXO_FbReadParameter> && kRunLast<AXO_FbReadStatus> &&
              kRunLast<AXO_FbReadMotionState> && kRunLast<AXO_FbReadAxisInfo>);

// Follows one Halt block in detail: from its record to the block, back to the record member, and
// on to the run entry that Create stored. The other tests repeat only the address part, through
// the helper below.
TEST(FbLayout, RecordsFollowTheTablePointerAndRunIsLast) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  AXO_FbHalt* halt = nullptr;
  ASSERT_EQ(AXO_FbHaltCreate(bench.Registry(), &halt), AXO_OK);
  // FromRecord turns the caller's record pointer into the block that contains it. This works only
  // for a record that is embedded in a block, as one from Create is, not for a copy of the record.
  auto* block = Qel::FunctionBlock<AXO_FbHalt>::FromRecord(halt);
  // The distance is one pointer: 4 bytes on a 32-bit build, 8 on a 64-bit one. A record aligned
  // more strictly than the pointer would be pushed back by padding, for example to offset 8 behind
  // a 4-byte pointer, and this would fail.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(halt) - reinterpret_cast<unsigned char*>(block), sizeof(void*))
      << "the record is the first member, behind the table pointer";
  // The distance alone would also come out right if FromRecord merely subtracted a pointer's size.
  // Here the compiler supplies the member's real address, so the two ways of finding the record
  // must agree.
  EXPECT_EQ(&block->record, halt);
  // AXO_FbHalt is in none of the kRunLast lists, so this is its check on 64-bit builds, where the
  // assertion of 44 and 40 bytes is left out.
  EXPECT_EQ(offsetof(AXO_FbHalt, Run) + sizeof(halt->Run), sizeof(AXO_FbHalt)) << "Run is the last field";
  // Callers start the block through this pointer in the record, so Create must have filled it with
  // the instantiation for this very record type.
  EXPECT_EQ(halt->Run, &FbMotionRun<AXO_FbHalt>);
  // Comes last because `block` and `halt` both point into what is released here. The checks before
  // it are EXPECTs, so a mismatch is reported and the block is still released.
  AXO_FbHaltRelease(halt);
}

// A record handed out by Create is the block's, behind its table pointer,
// whatever the record's own alignment.
template <class T>
void ExpectRecordBehindTable(QelRefRegistryEntity* registry, AXO_Result (*create)(QelRefRegistryEntity*, T**),
                             void (*release)(T*)) {
  T* r = nullptr;
  // A failed ASSERT returns from this helper only. The calling test goes on with its next block,
  // and `r` is neither inspected nor released.
  ASSERT_EQ(create(registry, &r), AXO_OK);
  auto* block = Qel::FunctionBlock<T>::FromRecord(r);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(r) - reinterpret_cast<unsigned char*>(block), sizeof(void*));
  EXPECT_EQ(&block->record, r);
  release(r);
}

// Halt is absent from this list because the first test covers it. A new block type needs its own
// line in one of these tests, since nothing here enumerates the types.
TEST(FbLayout, EveryBlockHandsOutItsOwnRecord) {
  AxisBench bench;
  // Ends the test if the bench does not start, so that no block is created on its registry. The
  // bench is declared first and thus outlives every block made below.
  ASSERT_EQ(bench.Start(), 0u);
  QelRefRegistryEntity* const e = bench.Registry();
  // The record type is deduced from both function arguments. A Create paired with the Release of a
  // different record type therefore does not compile.
  ExpectRecordBehindTable(e, AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease);
  ExpectRecordBehindTable(e, AXO_FbMoveLinearAbsoluteCreate, AXO_FbMoveLinearAbsoluteRelease);
  ExpectRecordBehindTable(e, AXO_FbMoveLinearRelativeCreate, AXO_FbMoveLinearRelativeRelease);
  ExpectRecordBehindTable(e, AXO_FbMoveCircularAbsoluteCreate, AXO_FbMoveCircularAbsoluteRelease);
  ExpectRecordBehindTable(e, AXO_FbMoveCircularAbsoluteContCreate, AXO_FbMoveCircularAbsoluteContRelease);
  ExpectRecordBehindTable(e, AXO_FbMoveCircularRelativeCreate, AXO_FbMoveCircularRelativeRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupStopCreate, AXO_FbGroupStopRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupHaltCreate, AXO_FbGroupHaltRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupTrajectoryTraveledLengthCreate, AXO_FbGroupTrajectoryTraveledLengthRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupTrajectoryRemainingLengthCreate, AXO_FbGroupTrajectoryRemainingLengthRelease);
  ExpectRecordBehindTable(e, AXO_FbMoveRelativeCreate, AXO_FbMoveRelativeRelease);
  ExpectRecordBehindTable(e, AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
  ExpectRecordBehindTable(e, AXO_FbMoveContinuousAbsoluteCreate, AXO_FbMoveContinuousAbsoluteRelease);
  ExpectRecordBehindTable(e, AXO_FbMoveContinuousRelativeCreate, AXO_FbMoveContinuousRelativeRelease);
  ExpectRecordBehindTable(e, AXO_FbResetCreate, AXO_FbResetRelease);
  ExpectRecordBehindTable(e, AXO_FbReadActualPositionCreate, AXO_FbReadActualPositionRelease);
  ExpectRecordBehindTable(e, AXO_FbReadActualTorqueCreate, AXO_FbReadActualTorqueRelease);
  ExpectRecordBehindTable(e, AXO_FbReadActualVelocityCreate, AXO_FbReadActualVelocityRelease);
  ExpectRecordBehindTable(e, AXO_FbReadAxisErrorCreate, AXO_FbReadAxisErrorRelease);
  ExpectRecordBehindTable(e, AXO_FbReadBoolParameterCreate, AXO_FbReadBoolParameterRelease);
  ExpectRecordBehindTable(e, AXO_FbReadParameterCreate, AXO_FbReadParameterRelease);
  ExpectRecordBehindTable(e, AXO_FbReadStatusCreate, AXO_FbReadStatusRelease);
  ExpectRecordBehindTable(e, AXO_FbReadMotionStateCreate, AXO_FbReadMotionStateRelease);
  ExpectRecordBehindTable(e, AXO_FbReadAxisInfoCreate, AXO_FbReadAxisInfoRelease);
  ExpectRecordBehindTable(e, AXO_FbAddAxisToGroupCreate, AXO_FbAddAxisToGroupRelease);
  ExpectRecordBehindTable(e, AXO_FbRemoveAxisFromGroupCreate, AXO_FbRemoveAxisFromGroupRelease);
  ExpectRecordBehindTable(e, AXO_FbUngroupAllAxesCreate, AXO_FbUngroupAllAxesRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupEnableCreate, AXO_FbGroupEnableRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupDisableCreate, AXO_FbGroupDisableRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupResetCreate, AXO_FbGroupResetRelease);
  ExpectRecordBehindTable(e, AXO_FbSetKinTransformCreate, AXO_FbSetKinTransformRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupSetPositionCreate, AXO_FbGroupSetPositionRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupSetOverrideCreate, AXO_FbGroupSetOverrideRelease);
  // GroupReadValueFB allocates a value array and a joint array in its constructor and frees both
  // in its destructor. Create and Release must stay paired for these blocks even though nothing is
  // read here.
  ExpectRecordBehindTable(e, AXO_FbGroupReadActualPositionCreate, AXO_FbGroupReadActualPositionRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupReadActualVelocityCreate, AXO_FbGroupReadActualVelocityRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupReadActualAccelerationCreate, AXO_FbGroupReadActualAccelerationRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupReadStatusCreate, AXO_FbGroupReadStatusRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupReadConfigurationCreate, AXO_FbGroupReadConfigurationRelease);
  ExpectRecordBehindTable(e, AXO_FbGroupReadErrorCreate, AXO_FbGroupReadErrorRelease);
  ExpectRecordBehindTable(e, AXO_FbPathSelectCreate, AXO_FbPathSelectRelease);
  ExpectRecordBehindTable(e, AXO_FbAddLinearToPathCreate, AXO_FbAddLinearToPathRelease);
  ExpectRecordBehindTable(e, AXO_FbAddCircularToPathCreate, AXO_FbAddCircularToPathRelease);
  ExpectRecordBehindTable(e, AXO_FbMovePathCreate, AXO_FbMovePathRelease);
  ExpectRecordBehindTable(e, AXO_FbAccelerationProfileCreate, AXO_FbAccelerationProfileRelease);
  ExpectRecordBehindTable(e, AXO_FbPositionProfileCreate, AXO_FbPositionProfileRelease);
}

// The path and profile blocks and the time-table entries.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbPathSelect) == 32 && sizeof(AXO_FbAddLinearToPath) == 100 &&
              sizeof(AXO_FbAddCircularToPath) == 124 && sizeof(AXO_FbMovePath) == 44 &&
              sizeof(AXO_FbAccelerationProfile) == 56 && sizeof(AXO_FbPositionProfile) == 68);
#endif
// Stands outside the 32-bit condition, so both entries must keep the same size on every build. A
// pointer-sized member would be 4 bytes on one target and 8 on another, and could not satisfy that
// in general.
static_assert(sizeof(AXO_TA) == 16 && sizeof(AXO_TP) == 24);
static_assert(kRunLast<AXO_FbPathSelect> && kRunLast<AXO_FbAddLinearToPath> && kRunLast<AXO_FbAddCircularToPath> &&
              kRunLast<AXO_FbMovePath> && kRunLast<AXO_FbAccelerationProfile> && kRunLast<AXO_FbPositionProfile>);


#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbStop) == 36 && sizeof(AXO_FbHome) == 28 && sizeof(AXO_FbPower) == 20);
#endif
static_assert(kRunLast<AXO_FbStop> && kRunLast<AXO_FbHome> && kRunLast<AXO_FbPower>);

// The static assertions inside this body are evaluated when the file is compiled, so they hold
// even if the test is filtered out of a run. Only the helper calls need the bench.
TEST(FbLayout, StopHomeAndPowerHandOutTheirOwnRecords) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  QelRefRegistryEntity* const e = bench.Registry();
  ExpectRecordBehindTable(e, AXO_FbStopCreate, AXO_FbStopRelease);
  ExpectRecordBehindTable(e, AXO_FbHomeCreate, AXO_FbHomeRelease);
  ExpectRecordBehindTable(e, AXO_FbPowerCreate, AXO_FbPowerRelease);
  // Gearing, Unsync and combined axes.
  static_assert(kRunLast<AXO_FbGearIn> && kRunLast<AXO_FbUnsync> && kRunLast<AXO_FbCombineAxes>);
#if UINTPTR_MAX == 0xFFFFFFFFu
  static_assert(sizeof(AXO_FbGearIn) == 60 && sizeof(AXO_FbUnsync) == 16 && sizeof(AXO_FbCombineAxes) == 64);
#endif
  ExpectRecordBehindTable(e, AXO_FbGearInCreate, AXO_FbGearInRelease);
  ExpectRecordBehindTable(e, AXO_FbUnsyncCreate, AXO_FbUnsyncRelease);
  ExpectRecordBehindTable(e, AXO_FbCombineAxesCreate, AXO_FbCombineAxesRelease);
  // Cam blocks, gear-in-position and the synchronised arrival.
  static_assert(kRunLast<AXO_FbCamTableSelect> && kRunLast<AXO_FbCamIn> && kRunLast<AXO_FbGearInPos> &&
                kRunLast<Axo_FbMoveAbsoluteSync>);
#if UINTPTR_MAX == 0xFFFFFFFFu
  static_assert(sizeof(AXO_FbCamTableSelect) == 36 && sizeof(AXO_FbCamIn) == 92 && sizeof(AXO_FbGearInPos) == 96 &&
                sizeof(Axo_FbMoveAbsoluteSync) == 68);
#endif
  ExpectRecordBehindTable(e, AXO_FbCamTableSelectCreate, AXO_FbCamTableSelectRelease);
  ExpectRecordBehindTable(e, AXO_FbCamInCreate, AXO_FbCamInRelease);
  ExpectRecordBehindTable(e, AXO_FbGearInPosCreate, AXO_FbGearInPosRelease);
  ExpectRecordBehindTable(e, AXO_FbPrivateMoveAbsoluteSyncCreate, AXO_FbPrivateMoveAbsoluteSyncRelease);
}

// The axis administration blocks.
static_assert(kRunLast<AXO_FbDetach> && kRunLast<AXO_FbAttach> && kRunLast<AXO_FbSetPosition> &&
              kRunLast<AXO_FbSetOverride> && kRunLast<AXO_FbTouchProbe> && kRunLast<AXO_FbWriteParameter> &&
              kRunLast<AXO_FbWriteBoolParameter>);

// For these records the assertions above fix only that `Run` is last, and the calls here add that
// each record lies one pointer behind its block's start.
TEST(FbLayout, AdministrationBlocksHandOutTheirOwnRecords) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  QelRefRegistryEntity* const e = bench.Registry();
  ExpectRecordBehindTable(e, AXO_FbDetachCreate, AXO_FbDetachRelease);
  ExpectRecordBehindTable(e, AXO_FbAttachCreate, AXO_FbAttachRelease);
  ExpectRecordBehindTable(e, AXO_FbSetPositionCreate, AXO_FbSetPositionRelease);
  ExpectRecordBehindTable(e, AXO_FbSetOverrideCreate, AXO_FbSetOverrideRelease);
  ExpectRecordBehindTable(e, AXO_FbTouchProbeCreate, AXO_FbTouchProbeRelease);
  ExpectRecordBehindTable(e, AXO_FbWriteParameterCreate, AXO_FbWriteParameterRelease);
  ExpectRecordBehindTable(e, AXO_FbWriteBoolParameterCreate, AXO_FbWriteBoolParameterRelease);
}

}  // namespace
}  // namespace Qel::Axo::Test
