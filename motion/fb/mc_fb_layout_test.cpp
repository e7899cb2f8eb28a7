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
#include "motion_engine/axo_fb_halt.h"

namespace Qel::Axo::Test {
namespace {

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbHalt) == 44 && offsetof(AXO_FbHalt, Run) == 40);
static_assert(sizeof(AxoFbBufferable) == 28);
static_assert(sizeof(AxoCamTableSelected) == 8);
#endif

TEST(FbLayout, RecordsFollowTheTablePointerAndRunIsLast) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  AXO_FbHalt* halt = nullptr;
  ASSERT_EQ(AXO_FbHaltCreate(bench.Registry(), &halt), AXO_OK);
  auto* block = Qel::FunctionBlock<AXO_FbHalt>::FromRecord(halt);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(halt) - reinterpret_cast<unsigned char*>(block), sizeof(void*))
      << "the record is the first member, behind the table pointer";
  EXPECT_EQ(&block->record, halt);
  EXPECT_EQ(offsetof(AXO_FbHalt, Run) + sizeof(halt->Run), sizeof(AXO_FbHalt)) << "Run is the last field";
  EXPECT_EQ(halt->Run, &FbMotionRun<AXO_FbHalt>);
  AXO_FbHaltRelease(halt);
}

}  // namespace
}  // namespace Qel::Axo::Test
