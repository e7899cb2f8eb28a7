// Paths, time tables and their blocks: the data functions' tables (with a
// handle of every other registry type on every lookup), the add and select
// blocks, MovePath on 2- and 3-axis groups recorded every cycle and checked
// against the axes' limits and the path speed, and both profile blocks on a
// bench axis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "command_bench.h"
#include "fb/mc_data_table.h"
#include "fb/mc_fb_group.h"
#include "host_os/qel_osal.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_fb_admin.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_halt.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_path.h"
#include "motion_engine/axo_fb_profile.h"
#include "motion_engine/axo_path_data.h"
#include "motion_engine/axo_time_data.h"

namespace Qel::Axo::Test {
namespace {

#define PATH_RUNNER(var, Name) BlockRunner<AXO_Fb##Name> var(AXO_Fb##Name##Create, AXO_Fb##Name##Release)
#define PATH_EXEC_RUNNER(var, Name) \
  BlockRunner<AXO_Fb##Name> var(AXO_Fb##Name##Create, AXO_Fb##Name##Release, ExecuteStates<AXO_Fb##Name>)

// A handle that names nothing (registry handles only grow in the process).
constexpr std::uint32_t kPathNoHandle = 0xBEEF0BADu;

AXO_DataRefCreateDesc Desc(std::uint32_t capacity, const char* name) {
  AXO_DataRefCreateDesc d{capacity, {}};
  std::strncpy(d.name, name, sizeof d.name - 1);
  return d;
}

AXO_MovePoint Line(double x, double y, double z = 0.0, double v = 50.0) {
  AXO_MovePoint p{};
  p.position[0] = x;
  p.position[1] = y;
  p.position[2] = z;
  p.pointType = 1;
  p.velocity = v;
  p.acceleration = 500.0;
  p.deceleration = 5000.0;
  p.bufferMode = AXO_BUFFER_MODE_BUFFERED;
  return p;
}

AXO_MovePoint Arc(double ax, double ay, double x, double y) {
  AXO_MovePoint p = Line(x, y);
  p.pointType = 2;
  p.auxPoint[0] = ax;
  p.auxPoint[1] = ay;
  return p;
}

// A path (table) of the given points under a fresh name.
std::uint32_t MakePath(QelRefRegistryEntity* r, const std::vector<AXO_MovePoint>& points, std::uint32_t capacity = 0) {
  static int serial = 0;
  const std::string name = "test_path_" + std::to_string(serial++);
  AXO_DataRefCreateDesc d = Desc(capacity != 0 ? capacity : std::max<std::uint32_t>(1, points.size()), name.c_str());
  std::uint32_t h = 0;
  EXPECT_EQ(AXO_PathRefCreate_Ex(r, &h, &d), AXO_OK);
  for (const AXO_MovePoint& p : points) EXPECT_EQ(AXO_PathRefPushBack(r, h, &p), AXO_OK);
  return h;
}

std::uint32_t MakeTA(QelRefRegistryEntity* r, const std::vector<AXO_TA>& entries) {
  AXO_DataRefCreateDesc d = Desc(4, "");
  std::uint32_t h = 0;
  EXPECT_EQ(AXO_TimeAccelerationDataRefCreate(r, &h, &d), AXO_OK);
  for (const AXO_TA& e : entries) EXPECT_EQ(AXO_TimeAccelerationRefPushBack(r, h, &e), AXO_OK);
  return h;
}

std::uint32_t MakeTP(QelRefRegistryEntity* r, const std::vector<AXO_TP>& entries) {
  AXO_DataRefCreateDesc d = Desc(4, "");
  std::uint32_t h = 0;
  EXPECT_EQ(AXO_TimePositionDataRefCreate(r, &h, &d), AXO_OK);
  for (const AXO_TP& e : entries) EXPECT_EQ(AXO_TimePositionRefPushBack(r, h, &e), AXO_OK);
  return h;
}

std::uint32_t PathSize(QelRefRegistryEntity* r, std::uint32_t h) {
  std::uint32_t n = 0;
  EXPECT_EQ(AXO_PathRefSize(r, h, &n), AXO_OK);
  return n;
}

// ---- The data functions ----

class PathData : public ::testing::Test {
 protected:
  void SetUp() override {
    AxisBenchConfig config;
    config.axes = 2;
    ASSERT_EQ(bench_.Start(config), 0u);
  }
  QelRefRegistryEntity* R() { return bench_.Registry(); }
  AxisBench bench_;
};

TEST_F(PathData, CapacityIndexGrowthAndClear) {
  std::uint32_t h = 7;
  EXPECT_EQ(AXO_PathDataRefCreate(R(), &h, 0), AXO_E_INVALID_VALUE);
  EXPECT_EQ(h, 7u) << "nothing written";
  std::uint32_t found = 0;
  EXPECT_NE(QelRefRegistryFind(R(), "path_data", &found), QEL_REF_REGISTRY_OK) << "nothing attached";
  ASSERT_EQ(AXO_PathDataRefCreate(R(), &h, 2), AXO_OK);
  AXO_MovePoint p{};
  EXPECT_EQ(AXO_PathRefAt(R(), h, &p, 0), AXO_E_INVALID_VALUE) << "index = size (0)";
  for (int i = 0; i < 5; ++i) {
    const AXO_MovePoint q = Line(i, 2.0 * i);
    ASSERT_EQ(AXO_PathRefPushBack(R(), h, &q), AXO_OK) << "grows beyond the capacity of 2";
  }
  EXPECT_EQ(PathSize(R(), h), 5u);
  EXPECT_EQ(AXO_PathRefAt(R(), h, &p, 5), AXO_E_INVALID_VALUE);
  ASSERT_EQ(AXO_PathRefAt(R(), h, &p, 4), AXO_OK);
  EXPECT_EQ(std::memcmp(&p, &(const AXO_MovePoint&)Line(4, 8), sizeof p), 0);
  // Clear keeps the grown capacity: five points go back in without the
  // allocator.
  ASSERT_EQ(AXO_PathRefClear(R(), h), AXO_OK);
  EXPECT_EQ(PathSize(R(), h), 0u);
  QelOsalTestFailNextAllocations(1000);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(AXO_PathRefPushBack(R(), h, &p), AXO_OK);
  // Once full again, growth is refused and the path stays as it was.
  std::uint32_t held = 5;
  while (held < 64 && AXO_PathRefPushBack(R(), h, &p) == AXO_OK) ++held;
  QelOsalTestFailNextAllocations(0);
  EXPECT_LT(held, 64u);
  EXPECT_EQ(AXO_PathRefPushBack(R(), h, &p), AXO_OK) << "and grows once the allocator gives";
  EXPECT_EQ(PathSize(R(), h), held + 1);
  // The fixed name is taken while the first path is attached.
  std::uint32_t second = 0;
  EXPECT_EQ(AXO_PathDataRefCreate(R(), &second, 2), AXO_E_NOT_IN_REGISTRY);
  EXPECT_EQ(AXO_PathDataRefRelease(R(), h), AXO_OK);
  EXPECT_EQ(AXO_PathDataRefCreate(R(), &second, 2), AXO_OK);
  EXPECT_EQ(AXO_PathRefRelease(R(), second), AXO_OK);
  // From an array: a copy of the points; a failed allocation leaves nothing.
  const AXO_MovePoint pts[3] = {Line(1, 1), Arc(2, 3, 4, 0), Line(5, 5)};
  AXO_DataRefCreateDesc d = Desc(0, "from_array");
  const std::int64_t live = QelOsalTestLiveAllocations();
  for (std::uint32_t skip = 0; skip < 2; ++skip) {
    QelOsalTestFailAllocationAfter(skip);
    EXPECT_EQ(AXO_PathRefCreateFromArray(R(), &h, &d, pts, 3), AXO_E_NO_MEMORY) << skip;
    QelOsalTestFailNextAllocations(0);
    EXPECT_EQ(QelOsalTestLiveAllocations(), live);
  }
  ASSERT_EQ(AXO_PathRefCreateFromArray(R(), &h, &d, pts, 3), AXO_OK);
  ASSERT_EQ(AXO_PathRefAt(R(), h, &p, 1), AXO_OK);
  EXPECT_EQ(std::memcmp(&p, &pts[1], sizeof p), 0);
  EXPECT_EQ(AXO_PathRefRelease(R(), h), AXO_OK);
}

TEST_F(PathData, TimeTablesCheckTheirEntriesAndNameThemselves) {
  const std::uint32_t ta = MakeTA(R(), {});
  struct Row {
    const char* text;
    AXO_TA entry;
    AXO_Result code;
  };
  for (const Row& c : {Row{"first acceleration not 0", {0.0, 1.0}, AXO_E_PROFILE_ACCELERATION},
                       Row{"first time not 0", {0.5, 0.0}, AXO_E_PROFILE_TIME},
                       Row{"first (0, 0)", {0.0, 0.0}, AXO_OK}, Row{"time equal", {0.0, 1.0}, AXO_E_PROFILE_TIME},
                       Row{"time back", {-1.0, 1.0}, AXO_E_PROFILE_TIME}, Row{"later", {1.0, 2.0}, AXO_OK}}) {
    EXPECT_EQ(AXO_TimeAccelerationRefPushBack(R(), ta, &c.entry), c.code) << c.text;
  }
  const std::uint32_t tp = MakeTP(R(), {});
  struct PRow {
    const char* text;
    AXO_TP entry;
    AXO_Result code;
  };
  for (const PRow& c : {PRow{"first time not 0", {1.0, 0.0, 0.0}, AXO_E_PROFILE_TIME},
                        PRow{"first", {0.0, 0.0, 0.0}, AXO_OK}, PRow{"(1 s, 5, 0)", {1.0, 5.0, 0.0}, AXO_OK},
                        PRow{"(2 s, 5, 1): a dwell that moves", {2.0, 5.0, 1.0}, AXO_E_PROFILE_DWELL_VELOCITY},
                        PRow{"time equal", {1.0, 6.0, 0.0}, AXO_E_PROFILE_TIME},
                        PRow{"(2 s, 5, 0): a dwell", {2.0, 5.0, 0.0}, AXO_OK}}) {
    EXPECT_EQ(AXO_TimePositionRefPushBack(R(), tp, &c.entry), c.code) << c.text;
  }
  std::uint32_t n = 0;
  EXPECT_EQ(AXO_TimePositionRefSize(R(), tp, &n), AXO_OK);
  EXPECT_EQ(n, 3u);
  AXO_TP e{};
  EXPECT_EQ(AXO_TimePositionRefAt(R(), tp, &e, 3), AXO_E_INVALID_VALUE);
  EXPECT_EQ(AXO_TimePositionRefAt(R(), tp, &e, 2), AXO_OK);
  EXPECT_EQ(+e.time, 2.0);
  // Generated names: the time-acceleration counter runs on by one, the
  // time-position counter apart from it; a given name is kept.
  AXO_DataRefCreateDesc a1 = Desc(1, ""), p1 = Desc(1, ""), a2 = Desc(1, ""), named = Desc(1, "mine");
  std::uint32_t h[4] = {};
  ASSERT_EQ(AXO_TimeAccelerationDataRefCreate(R(), &h[0], &a1), AXO_OK);
  ASSERT_EQ(AXO_TimePositionDataRefCreate(R(), &h[1], &p1), AXO_OK);
  ASSERT_EQ(AXO_TimeAccelerationDataRefCreate(R(), &h[2], &a2), AXO_OK);
  ASSERT_EQ(AXO_TimePositionDataRefCreate(R(), &h[3], &named), AXO_OK);
  const std::string prefix = "__qel_genegated_time_acceleration_data_";
  ASSERT_EQ(std::string(a1.name).rfind(prefix, 0), 0u) << a1.name;
  ASSERT_EQ(std::string(a2.name).rfind(prefix, 0), 0u) << a2.name;
  EXPECT_EQ(std::stoul(a2.name + prefix.size()), std::stoul(a1.name + prefix.size()) + 1);
  EXPECT_EQ(std::string(p1.name).rfind("__qel_genegated_time_position_data_", 0), 0u) << p1.name;
  EXPECT_STREQ(named.name, "mine");
  std::uint32_t found = 0;
  ASSERT_EQ(QelRefRegistryFind(R(), a2.name, &found), QEL_REF_REGISTRY_OK);
  EXPECT_EQ(found, h[2]);
  EXPECT_EQ(AXO_TimeAccelerationDataRefRelease(R(), h[0]), AXO_OK);
  EXPECT_EQ(AXO_TimePositionDataRefRelease(R(), h[1]), AXO_OK);
  EXPECT_EQ(AXO_TimePositionDataRefRelease(nullptr, h[3]), AXO_E_NULL_ARGUMENT) << "not a release done";
  EXPECT_EQ(AXO_TimePositionDataRefRelease(R(), h[3]), AXO_OK);
  // Capacity 0, and a capacity the allocator cannot give.
  AXO_DataRefCreateDesc zero = Desc(0, "");
  EXPECT_EQ(AXO_TimeAccelerationDataRefCreate(R(), &h[0], &zero), AXO_E_INVALID_VALUE);
  EXPECT_EQ(zero.name[0], '\0') << "no name spent on a refusal";
  AXO_DataRefCreateDesc big = Desc(1000, "big");
  QelOsalTestFailAllocationAfter(1);
  EXPECT_EQ(AXO_TimePositionDataRefCreate(R(), &h[0], &big), AXO_E_NO_MEMORY);
  QelOsalTestFailNextAllocations(0);
  EXPECT_NE(QelRefRegistryFind(R(), "big", &found), QEL_REF_REGISTRY_OK);
}

// Every function given a handle of every other registry type answers its
// not-found code and reads nothing of the object (ASan sees any read past a
// smaller object).
TEST_F(PathData, EveryLookupRefusesAHandleOfAnotherType) {
  const std::uint32_t path = MakePath(R(), {Line(1, 1)});
  const std::uint32_t ta = MakeTA(R(), {{0, 0}});
  const std::uint32_t tp = MakeTP(R(), {{0, 0, 0}});
  const std::uint32_t axis = bench_.Handle(0);
  struct Row {
    const char* kind;
    std::uint32_t handle;
    bool path, ta, tp;  // the functions of this kind are meant for it
  };
  for (const Row& c : {Row{"path", path, true, false, false}, Row{"time-acceleration", ta, false, true, false},
                       Row{"time-position", tp, false, false, true}, Row{"axis", axis, false, false, false},
                       Row{"nothing", kPathNoHandle, false, false, false}}) {
    const AXO_MovePoint mp = Line(0, 0);
    const AXO_TA tae{0, 0};
    const AXO_TP tpe{0, 0, 0};
    AXO_MovePoint mpo{};
    AXO_TA tao{};
    AXO_TP tpo{};
    std::uint32_t n = 0;
    const AXO_Result nf = AXO_E_NOT_IN_REGISTRY;
    if (!c.path) {
      EXPECT_EQ(AXO_PathRefAt(R(), c.handle, &mpo, 0), nf) << c.kind;
      EXPECT_EQ(AXO_PathRefSize(R(), c.handle, &n), nf) << c.kind;
      EXPECT_EQ(AXO_PathRefClear(R(), c.handle), nf) << c.kind;
      EXPECT_EQ(AXO_PathRefPushBack(R(), c.handle, &mp), nf) << c.kind;
      EXPECT_EQ(AXO_PathRefRelease(R(), c.handle), nf) << c.kind;
      EXPECT_EQ(AXO_PathDataRefRelease(R(), c.handle), nf) << c.kind;
    }
    if (!c.ta) {
      EXPECT_EQ(AXO_TimeAccelerationRefAt(R(), c.handle, &tao, 0), nf) << c.kind;
      EXPECT_EQ(AXO_TimeAccelerationRefSize(R(), c.handle, &n), nf) << c.kind;
      EXPECT_EQ(AXO_TimeAccelerationRefClear(R(), c.handle), nf) << c.kind;
      EXPECT_EQ(AXO_TimeAccelerationRefPushBack(R(), c.handle, &tae), nf) << c.kind;
      EXPECT_EQ(AXO_TimeAccelerationDataRefRelease(R(), c.handle), nf) << c.kind;
    }
    if (!c.tp) {
      EXPECT_EQ(AXO_TimePositionRefAt(R(), c.handle, &tpo, 0), nf) << c.kind;
      // Size and clear answer 257 for a handle that names no table of theirs.
      EXPECT_EQ(AXO_TimePositionRefSize(R(), c.handle, &n), AXO_E_NULL_ARGUMENT) << c.kind;
      EXPECT_EQ(AXO_TimePositionRefClear(R(), c.handle), AXO_E_NULL_ARGUMENT) << c.kind;
      EXPECT_EQ(AXO_TimePositionRefPushBack(R(), c.handle, &tpe), nf) << c.kind;
      EXPECT_EQ(AXO_TimePositionDataRefRelease(R(), c.handle), nf) << c.kind;
    }
  }
  // Nothing was detached or freed by the refusals.
  EXPECT_NE(bench_.Axis(0), nullptr);
  EXPECT_EQ(PathSize(R(), path), 1u);
  EXPECT_EQ(AXO_PathRefRelease(R(), path), AXO_OK);
  EXPECT_EQ(AXO_TimeAccelerationDataRefRelease(R(), ta), AXO_OK);
  EXPECT_EQ(AXO_TimePositionDataRefRelease(R(), tp), AXO_OK);
}

// ---- The add and select blocks ----

TEST_F(PathData, AddBlocksAppendAndAnAbortingPointStartsANewPath) {
  const std::uint32_t path = MakePath(R(), {Line(1, 0), Line(2, 0), Line(3, 0)}, 4);
  PATH_EXEC_RUNNER(add, AddLinearToPath);
  ASSERT_EQ(add.Make(R()), AXO_OK);
  EXPECT_EQ(add->BufferMode, AXO_BUFFER_MODE_BUFFERED) << "default";
  add->Path = path;
  add->Position[0] = 7.0;
  add->Position[1] = 8.0;
  add->Velocity = 10.0;
  add->Acceleration = 20.0;
  add->Jerk = 30.0;
  add->BufferMode = AXO_BUFFER_MODE_ABORTING;
  add->TransitionMode = 3;
  add->TransitionParameter[0] = 0.5;
  add.Run(1);
  EXPECT_EQ(add->Done, 1);
  EXPECT_EQ(PathSize(R(), path), 1u) << "emptied first, then appended";
  AXO_MovePoint p{};
  ASSERT_EQ(AXO_PathRefAt(R(), path, &p, 0), AXO_OK);
  EXPECT_EQ(+p.position[0], 7.0);
  EXPECT_EQ(p.pointType, 1u);
  EXPECT_EQ(+p.deceleration, 30.0) << "the jerk's field";
  EXPECT_EQ(p.transitionMode, 3u);
  EXPECT_EQ(+p.transitionParameter[0], 0.5);
  add.Run(0);
  // A circular point: aux point and end point.
  PATH_EXEC_RUNNER(arc, AddCircularToPath);
  ASSERT_EQ(arc.Make(R()), AXO_OK);
  arc->Path = path;
  arc->EndPoint[0] = 4.0;
  arc->AuxPoint[1] = 2.0;
  arc.Run(1);
  EXPECT_EQ(arc->Done, 1);
  ASSERT_EQ(AXO_PathRefAt(R(), path, &p, 1), AXO_OK);
  EXPECT_EQ(p.pointType, 2u);
  EXPECT_EQ(+p.position[0], 4.0);
  EXPECT_EQ(+p.auxPoint[1], 2.0);
  EXPECT_EQ(p.bufferMode, 1u);
  arc.Run(0);
  EXPECT_EQ(CheckFlags(add.Rows()), "");
  EXPECT_EQ(CheckFlags(arc.Rows()), "");
  // Fill to the capacity of 4: then 369, aborting or not, and the path
  // stays as it was.
  arc.Run(1);
  arc.Run(0);
  arc.Run(1);
  EXPECT_EQ(PathSize(R(), path), 4u);
  arc.Run(0);
  struct Row {
    const char* text;
    std::uint32_t path;
    AXO_BufferMode mode;
    std::uint32_t transition;
    AXO_Result code;
  };
  for (const Row& c : {Row{"full", path, AXO_BUFFER_MODE_BUFFERED, 0, AXO_E_PATH_FULL},
                       Row{"full, aborting", path, AXO_BUFFER_MODE_ABORTING, 0, AXO_E_PATH_FULL},
                       Row{"no path (an axis)", bench_.Handle(0), AXO_BUFFER_MODE_BUFFERED, 0, AXO_E_NO_PATH},
                       Row{"buffer mode 6", MakePath(R(), {}, 2), static_cast<AXO_BufferMode>(6), 0,
                           AXO_E_BUFFER_MODE},
                       Row{"transition mode 6", MakePath(R(), {}, 2), AXO_BUFFER_MODE_BUFFERED, 6,
                           AXO_E_FB_TRANSITION_MODE}}) {
    add->Path = c.path;
    add->BufferMode = c.mode;
    add->TransitionMode = c.transition;
    add.Run(1);
    EXPECT_EQ(add->Error, 1) << c.text;
    EXPECT_EQ(add->ErrorID, c.code) << c.text;
    add.Run(0);
  }
  EXPECT_EQ(PathSize(R(), path), 4u);
}

TEST_F(PathData, PathSelectCopiesWhatFits) {
  std::uint32_t group = 0;
  bench_.PowerAll();
  ASSERT_EQ(bench_.Step(30), 0u);
  {
    PATH_EXEC_RUNNER(add, AddAxisToGroup);
    ASSERT_EQ(add.Make(R()), AXO_OK);
    add->Axis = bench_.Handle(0);
    add.Run(1);
    ASSERT_EQ(add->ErrorID, AXO_OK);
    group = add->AxesGroup;
  }
  std::vector<AXO_MovePoint> five;
  for (int i = 0; i < 5; ++i) five.push_back(i % 2 == 0 ? Line(i, -i) : Arc(i, 1, i, 2));
  const std::uint32_t source = MakePath(R(), five);
  const std::uint32_t four = MakePath(R(), {Line(9, 9)}, 4);
  const std::uint32_t fiveRoom = MakePath(R(), {}, 5);
  PATH_EXEC_RUNNER(sel, PathSelect);
  ASSERT_EQ(sel.Make(R()), AXO_OK);
  struct Row {
    const char* text;
    std::uint32_t group, path, source;
    AXO_Result code;
  };
  for (const Row& c : {Row{"capacity 4", group, four, source, AXO_E_PATH_FULL},
                       Row{"no group", bench_.Handle(1), fiveRoom, source, AXO_E_NO_GROUP},
                       Row{"source no path", group, fiveRoom, group, AXO_E_NO_PATH},
                       Row{"target no path", group, kPathNoHandle, source, AXO_E_NO_PATH},
                       Row{"capacity 5", group, fiveRoom, source, AXO_OK}}) {
    sel->AxesGroup = c.group;
    sel->Path = c.path;
    sel->SourcePath = c.source;
    sel.Run(1);
    EXPECT_EQ(sel->ErrorID, c.code) << c.text;
    EXPECT_EQ(sel->Done, c.code == AXO_OK ? 1 : 0) << c.text;
    sel.Run(0);
  }
  EXPECT_EQ(PathSize(R(), four), 1u) << "a refusal leaves the path";
  ASSERT_EQ(PathSize(R(), fiveRoom), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    AXO_MovePoint p{};
    ASSERT_EQ(AXO_PathRefAt(R(), fiveRoom, &p, i), AXO_OK);
    EXPECT_EQ(std::memcmp(&p, &five[i], sizeof p), 0) << i;
  }
  EXPECT_EQ(CheckFlags(sel.Rows()), "");
}

}  // namespace
}  // namespace Qel::Axo::Test

namespace Qel::Axo::Test {
namespace {

const KinematicLimits kPathAxisLimits{100.0, 1000.0, 10000.0};

// MovePath on an enabled group of bench axes; every cycle recorded and, at
// the end, checked against the axes' limits and the path speed 50.
class PathRun : public ::testing::Test {
 protected:
  void Make(std::uint32_t axes) {
    AxisBenchConfig config;
    config.axes = 4;
    config.createLock = 1;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(30), 0u);
    for (std::uint32_t i = 0; i < axes; ++i) {
      PATH_EXEC_RUNNER(add, AddAxisToGroup);
      ASSERT_EQ(add.Make(R()), AXO_OK);
      add->AxesGroup = group_;
      add->Axis = bench_.Handle(i);
      add->IdentInGroup = i;
      add.Run(1);
      ASSERT_EQ(add->ErrorID, AXO_OK);
      group_ = add->AxesGroup;
    }
    PATH_EXEC_RUNNER(en, GroupEnable);
    ASSERT_EQ(en.Make(R()), AXO_OK);
    en->AxesGroup = group_;
    en.Run(1);
    ASSERT_EQ(en->ErrorID, AXO_OK);
    axes_ = axes;
    recorder_ = std::make_unique<CycleRecorder>(bench_);
    ASSERT_EQ(move_.Make(R()), AXO_OK);
    move_->AxesGroup = group_;
  }
  void TearDown() override {
    if (recorder_ == nullptr) return;
    std::vector<const std::vector<AxisSample>*> members;
    for (std::uint32_t i = 0; i < axes_; ++i) {
      EXPECT_EQ(VerifyAxis(recorder_->Samples(i), kPathAxisLimits, 0.001, 1000.0), "") << "axis " << i;
      members.push_back(&recorder_->Samples(i));
    }
    EXPECT_EQ(VerifyPathSpeed(members, 50.0), "");
    move_.Destroy();
    if (G() != nullptr) AxoGroupSetDisabled(G());
  }
  QelRefRegistryEntity* R() { return bench_.Registry(); }
  AxoAxesGroup* G() { return AxoFbResolveGroup(R(), group_); }
  std::int32_t Queued() {
    const AxoGroupLockGuard lock(G());
    return G()->commandBuffer->orderCount;
  }
  // The group's commands started and not finished (pending, running or
  // still producing set-points at their goal), absorbed ones too.
  std::int32_t InFlight() {
    const AxoGroupLockGuard lock(G());
    const AxoCommandBuffer& b = *G()->commandBuffer;
    std::int32_t n = 0;
    const auto unfinished = [](const AxoCommand* c) {
      return c->state == AXO_COMMAND_PENDING || c->state == AXO_COMMAND_BUSY || c->state == AXO_COMMAND_DONE;
    };
    for (std::int32_t i = 0; i < b.orderCount; ++i) {
      if (b.order[i] == kAxoOrderEmpty) continue;
      const AxoCommand* c = b.slots[b.order[i]];
      if (!unfinished(c)) continue;
      ++n;
      for (std::int32_t a = c->absorbedBegin; a < c->absorbedEnd; ++a) n += c->absorbed[a] != nullptr ? 1 : 0;
    }
    return n;
  }
  // Runs MovePath once per cycle until it ends; each cycle the commands in
  // the group's buffer not finished (at most four, at most one more than
  // before).
  void RunToEnd() {
    std::int32_t before = InFlight();
    for (std::uint32_t k = 0; k < 20000; ++k) {
      move_.Run();
      const std::int32_t queued = InFlight();
      ASSERT_LE(queued, 4) << "cycle " << k;
      ASSERT_LE(queued, before + 1) << "one segment per cycle, cycle " << k;
      before = queued;
      if (move_->Done != 0 || move_->Error != 0 || move_->CommandAborted != 0) return;
      ASSERT_TRUE(recorder_->Run(1));
      ASSERT_TRUE(WaitWorkerIdle(G()->commandBuffer));
    }
    FAIL() << "MovePath did not end";
  }
  double P(std::uint32_t axis) { return bench_.Axis(axis)->setPosition; }
  // The cycles at which the group stood at each point, in path order.
  void ExpectVisitedInOrder(const std::vector<AXO_MovePoint>& points) {
    std::size_t from = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
      bool found = false;
      for (std::size_t i = from; i < recorder_->Samples(0).size() && !found; ++i) {
        bool at = true;
        for (std::uint32_t a = 0; a < axes_; ++a) {
          at = at && std::fabs(recorder_->Samples(a)[i].position - points[k].position[a]) < 1e-6;
        }
        if (at) {
          found = true;
          from = i;
        }
      }
      ASSERT_TRUE(found) << "point " << k << " not reached after sample " << from;
    }
  }

  AxisBench bench_;
  std::uint32_t group_ = 0;
  std::uint32_t axes_ = 0;
  std::unique_ptr<CycleRecorder> recorder_;
  BlockRunner<AXO_FbMovePath> move_{AXO_FbMovePathCreate, AXO_FbMovePathRelease};
};

class PathRunAxes : public PathRun, public ::testing::WithParamInterface<std::uint32_t> {};

// Ten buffered lines: the segments reach the buffer in path order, never
// more than four at once, and the group stops at every point in turn and
// ends at the last. The first point's own blending is not used (MovePath's
// is); while the path runs it cannot be changed or released.
TEST_P(PathRunAxes, TenLinesInPathOrder) {
  const std::uint32_t axes = GetParam();
  Make(axes);
  std::vector<AXO_MovePoint> points;
  for (int i = 1; i <= 10; ++i) points.push_back(Line(2.0 * i, (i % 2) * 3.0, axes == 3 ? i * 0.5 : 0.0));
  points[0].bufferMode = 6;  // refused if MovePath passed it on
  points[0].transitionMode = 6;
  const std::uint32_t path = MakePath(R(), points);
  move_->Path = path;
  move_->BufferMode = AXO_BUFFER_MODE_ABORTING;
  move_.Run(1);
  ASSERT_EQ(move_->ErrorID, AXO_OK);
  PATH_EXEC_RUNNER(add, AddLinearToPath);
  ASSERT_EQ(add.Make(R()), AXO_OK);
  add->Path = path;
  add.Run(1);
  EXPECT_EQ(add->ErrorID, AXO_E_PATH_IN_USE);
  add.Run(0);
  EXPECT_EQ(AXO_PathRefRelease(R(), path), AXO_E_PATH_IN_USE);
  RunToEnd();
  ASSERT_EQ(move_->Done, 1) << move_->ErrorID;
  ExpectVisitedInOrder(points);
  for (std::uint32_t a = 0; a < axes; ++a) EXPECT_NEAR(P(a), points.back().position[a], 1e-9);
  move_.Run();
  EXPECT_EQ(move_->Done, 1) << "while Execute stays high";
  add.Run(1);
  EXPECT_EQ(add->ErrorID, AXO_E_PATH_IN_USE);
  add.Run(0);
  move_.Run(0);
  EXPECT_EQ(CheckFlags(move_.Rows()), "");
  add.Run(1);
  EXPECT_EQ(add->ErrorID, AXO_E_PATH_FULL) << "free again (and full)";
  add.Run(0);
  EXPECT_EQ(AXO_PathRefRelease(R(), path), AXO_OK);
}

INSTANTIATE_TEST_SUITE_P(Groups, PathRunAxes, ::testing::Values(2u, 3u),
                         [](const auto& info) { return std::to_string(info.param) + "Axes"; });

// Lines and arcs joined by blends: the path never stops between its start
// and its end, and ends at the last point.
TEST_F(PathRun, LinesAndArcsBlendedWithoutAStop) {
  Make(2);
  std::vector<AXO_MovePoint> points = {Line(10, 0), Arc(15, 5, 20, 0), Line(20, -10), Arc(10, -15, 0, -10),
                                       Line(0, 0)};
  for (std::size_t i = 1; i < points.size(); ++i) {
    points[i].bufferMode = AXO_BUFFER_MODE_BLENDING_LOW;
    points[i].transitionMode = 3;
    points[i].transitionParameter[0] = 0.5;
  }
  move_->Path = MakePath(R(), points);
  move_.Run(1);
  ASSERT_EQ(move_->ErrorID, AXO_OK);
  RunToEnd();
  ASSERT_EQ(move_->Done, 1) << move_->ErrorID;
  EXPECT_NEAR(P(0), 0.0, 1e-9);
  EXPECT_NEAR(P(1), 0.0, 1e-9);
  const auto& x = recorder_->Samples(0);
  const auto& y = recorder_->Samples(1);
  // Between the first and the last cycle of speed the path never slows to a
  // standstill (the ramps at both ends pass below any threshold).
  const auto speed = [&](std::size_t k) { return std::hypot(x[k].velocity, y[k].velocity); };
  std::size_t first = 0, last = x.size();
  while (first < last && speed(first) < 1e-3) ++first;
  while (last > first && speed(last - 1) < 1e-3) --last;
  ASSERT_GT(last - first, 1000u);
  for (std::size_t k = first; k < last; ++k) {
    ASSERT_GT(speed(k), 1e-3) << "stopped at sample " << k << " at " << x[k].position << ", " << y[k].position;
  }
  move_.Run(0);
  EXPECT_EQ(CheckFlags(move_.Rows()), "");
}

// Refusals at the edge queue nothing and leave the path free; an inner
// block's refusal comes out as MovePath's error.
TEST_F(PathRun, BadPathsAndInputsAreRefused) {
  Make(2);
  std::vector<AXO_MovePoint> third = {Line(1, 1), Line(2, 2)};
  third[1].pointType = 3;
  std::vector<AXO_MovePoint> negative = {Line(1, 1), Line(2, 2)};
  negative[1].deceleration = -1.0;
  std::vector<AXO_MovePoint> slow = {Line(1, 1), Line(2, 2, 0.0, 0.0)};
  const std::uint32_t good = MakePath(R(), {Line(1, 1)});
  struct Row {
    const char* text;
    std::uint32_t group, path;
    AXO_BufferMode mode;
    std::uint32_t transition, coord;
    AXO_Result code;
  };
  const AXO_BufferMode b = AXO_BUFFER_MODE_BUFFERED;
  for (const Row& c : {Row{"empty path", group_, MakePath(R(), {}), b, 0, 0, AXO_E_INVALID_VALUE},
                       Row{"movement type 3", group_, MakePath(R(), third), b, 0, 0, AXO_E_INVALID_VALUE},
                       Row{"negative jerk", group_, MakePath(R(), negative), b, 0, 0, AXO_E_INVALID_VALUE},
                       Row{"Path names nothing", group_, kPathNoHandle, b, 0, 0, AXO_E_NOT_IN_REGISTRY},
                       Row{"Path names a group", group_, group_, b, 0, 0, AXO_E_NOT_IN_REGISTRY},
                       Row{"AxesGroup names an axis", bench_.Handle(0), good, b, 0, 0, AXO_E_NO_GROUP},
                       Row{"buffer mode 6", group_, good, static_cast<AXO_BufferMode>(6), 0, 0, AXO_E_BUFFER_MODE},
                       Row{"transition mode 6", group_, good, b, 6, 0, AXO_E_FB_TRANSITION_MODE},
                       Row{"coordinate system 3", group_, good, b, 0, 3, AXO_E_COORD_SYSTEM}}) {
    move_->AxesGroup = c.group;
    move_->Path = c.path;
    move_->BufferMode = c.mode;
    move_->TransitionMode = c.transition;
    move_->CoordSystem = c.coord;
    move_.Run(1);
    EXPECT_EQ(move_->Error, 1) << c.text;
    EXPECT_EQ(move_->ErrorID, c.code) << c.text;
    ASSERT_TRUE(recorder_->Run(1));
    EXPECT_EQ(Queued(), 0) << c.text;
    move_.Run(0);
  }
  EXPECT_EQ(AXO_PathRefRelease(R(), good), AXO_OK) << "no mark left behind";
  // Velocity 0 on the second point: its block's append is refused (1188).
  move_->AxesGroup = group_;
  move_->BufferMode = b;
  move_->TransitionMode = 0;
  move_->CoordSystem = 0;
  move_->Path = MakePath(R(), slow);
  move_.Run(1);
  RunToEnd();
  EXPECT_EQ(move_->Error, 1);
  EXPECT_EQ(move_->ErrorID, AXO_E_VELOCITY_LIMIT);
  move_.Run(0);
  EXPECT_EQ(CheckFlags(move_.Rows()), "");
}

// A MovePath released while it runs gives its path free.
TEST_F(PathRun, ReleasedWhileRunningGivesThePathFree) {
  Make(2);
  const std::uint32_t path = MakePath(R(), {Line(5, 5), Line(10, 0)});
  move_->Path = path;
  move_.Run(1);
  ASSERT_EQ(move_->ErrorID, AXO_OK);
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(recorder_->Run(1));
    move_.Run();
  }
  EXPECT_EQ(move_->Active, 1);
  EXPECT_EQ(AXO_PathRefRelease(R(), path), AXO_E_PATH_IN_USE);
  move_.Destroy();
  EXPECT_EQ(AXO_PathRefRelease(R(), path), AXO_OK);
  ASSERT_TRUE(recorder_->Run(2000));
}

}  // namespace
}  // namespace Qel::Axo::Test

namespace Qel::Axo::Test {
namespace {

// A profile block on bench axis 0, every cycle recorded and checked against
// the axis's limits.
class ProfileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bench_.Start(), 0u);
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(30), 0u);
    recorder_ = std::make_unique<CycleRecorder>(bench_);
  }
  void TearDown() override {
    EXPECT_EQ(VerifyAxis(recorder_->Samples(0), kPathAxisLimits, 0.001, 1000.0), "");
  }
  QelRefRegistryEntity* R() { return bench_.Registry(); }
  AxoAxis* A() { return bench_.Axis(0); }
  template <class T>
  bool RunUntil(BlockRunner<T>& b, const std::function<bool()>& pred, std::uint32_t limit = 20000) {
    for (std::uint32_t k = 0; k < limit; ++k) {
      b.Run();
      if (pred()) return true;
      if (!recorder_->Run(1)) return false;
    }
    return false;
  }
  // Brakes the axis with a Halt, which aborts a running profile.
  template <class T>
  void Halt(BlockRunner<T>& profile) {
    PATH_RUNNER(halt, Halt);
    ASSERT_EQ(halt.Make(R()), AXO_OK);
    halt->Axis = bench_.Handle(0);
    halt->Deceleration = 500.0;
    halt->Jerk = 5000.0;
    halt.Run(1);
    ASSERT_TRUE(RunUntil(halt, [&] {
      profile.Run();
      return halt->Done != 0;
    }));
  }

  AxisBench bench_;
  std::unique_ptr<CycleRecorder> recorder_;
};

// (0,0), (1,2), (2,0): the acceleration ramps to 2 and back, the velocity
// reaches the table's integral 2; from then on `Done`, `Busy` and `Active`
// with the velocity held. The table is held until the block has ended and
// `Execute` fell.
TEST_F(ProfileRun, AccelerationTableIntegratesToItsVelocityAndHoldsIt) {
  const std::uint32_t table = MakeTA(R(), {{0, 0}, {1, 2}, {2, 0}});
  PATH_RUNNER(p, AccelerationProfile);
  ASSERT_EQ(p.Make(R()), AXO_OK);
  EXPECT_EQ(+p->TimeScale, 1.0) << "default";
  EXPECT_EQ(+p->AccelerationScale, 1.0);
  p->Axis = bench_.Handle(0);
  p->TimeAcceleration = table;
  p.Run(1);
  ASSERT_EQ(p->ErrorID, AXO_OK);
  const AXO_TA more{3, 0};
  EXPECT_EQ(AXO_TimeAccelerationRefPushBack(R(), table, &more), AXO_E_TIME_ACCELERATION_IN_USE);
  EXPECT_EQ(AXO_TimeAccelerationRefClear(R(), table), AXO_E_TIME_ACCELERATION_IN_USE);
  EXPECT_EQ(AXO_TimeAccelerationDataRefRelease(R(), table), AXO_E_TIME_ACCELERATION_IN_USE);
  ASSERT_TRUE(RunUntil(p, [&] { return p->Done != 0 || p->Error != 0; }));
  ASSERT_EQ(p->Error, 0) << p->ErrorID;
  EXPECT_EQ(p->Busy, 1);
  EXPECT_EQ(p->Active, 1);
  EXPECT_EQ(A()->setAcceleration, 0.0);
  // The integral of the piecewise-linear acceleration, 2 units/s; the
  // position the exact integral of the velocity, within the cycles' steps.
  EXPECT_NEAR(A()->setVelocity, 2.0, 1e-6);
  const auto& s = recorder_->Samples(0);
  double peak = 0.0;
  for (const AxisSample& x : s) peak = std::max(peak, x.acceleration);
  EXPECT_NEAR(peak, 2.0, 1e-6);
  ASSERT_TRUE(recorder_->Run(100));
  p.Run();
  EXPECT_EQ(p->Done, 1);
  EXPECT_NEAR(A()->setVelocity, 2.0, 1e-6);
  EXPECT_NEAR(s.back().position - s[s.size() - 101].position, 0.2, 1e-6) << "100 cycles at 2 units/s";
  // Execute falls: the profile goes on; a Halt ends it, then the table is
  // free.
  p.Run(0);
  EXPECT_EQ(p->Busy, 1);
  EXPECT_EQ(AXO_TimeAccelerationRefClear(R(), table), AXO_E_TIME_ACCELERATION_IN_USE);
  p.NoteLaterCommand();
  Halt(p);
  p.Run();
  EXPECT_TRUE(std::any_of(p.Rows().begin(), p.Rows().end(), [](const RunRow& w) { return w.aborted != 0; }));
  EXPECT_EQ(AXO_TimeAccelerationRefClear(R(), table), AXO_OK);
  EXPECT_EQ(CheckFlags(p.Rows(), FlagRules{.doneWithActive = true}), "");
}

// A table point between two cycles (at 1.0005 s) is passed, not waited for:
// the ramp turns there and the table still ends at about its velocity.
TEST_F(ProfileRun, AccelerationPointBetweenTwoCyclesIsPassed) {
  PATH_RUNNER(p, AccelerationProfile);
  ASSERT_EQ(p.Make(R()), AXO_OK);
  p->Axis = bench_.Handle(0);
  p->TimeAcceleration = MakeTA(R(), {{0, 0}, {1.0005, 2}, {2, 0}});
  p.Run(1);
  ASSERT_TRUE(RunUntil(p, [&] { return p->Done != 0 || p->Error != 0; }, 3000));
  ASSERT_EQ(p->Error, 0) << p->ErrorID;
  EXPECT_NEAR(A()->setVelocity, 2.0, 5e-3);
  Halt(p);
}

// Released while it runs, the block gives its table free.
TEST_F(ProfileRun, ReleasedProfileGivesItsTableFree) {
  const std::uint32_t table = MakeTP(R(), {{0, 0, 0}, {1, 5, 0}});
  PATH_RUNNER(p, PositionProfile);
  ASSERT_EQ(p.Make(R()), AXO_OK);
  p->Axis = bench_.Handle(0);
  p->TimePosition = table;
  p.Run(1);
  ASSERT_EQ(p->ErrorID, AXO_OK);
  EXPECT_EQ(AXO_TimePositionRefClear(R(), table), AXO_E_TIME_POSITION_IN_USE);
  p.Destroy();
  EXPECT_EQ(AXO_TimePositionRefClear(R(), table), AXO_OK);
  EXPECT_EQ(AXO_TimePositionDataRefRelease(R(), table), AXO_OK);
}

// From commanded position 100 (`Absolute` 0): first to 100 + `Offset` x
// `PositionScale`, then each point at its cycle counted from there (within
// one cycle), a dwell held in place until the next point's cycle; `Done`
// with the last. A second run starts normally from where the first ended.
TEST_F(ProfileRun, PositionTableReachesEachPointAtItsCycle) {
  {
    PATH_RUNNER(m, MoveAbsolute);
    ASSERT_EQ(m.Make(R()), AXO_OK);
    m->Axis = bench_.Handle(0);
    m->Position = 100.0;
    m->Velocity = 100.0;
    m->Acceleration = 1000.0;
    m->Deceleration = 1000.0;
    m->Jerk = 10000.0;
    m.Run(1);
    ASSERT_TRUE(RunUntil(m, [&] { return m->Done != 0; }));
  }
  const std::uint32_t table = MakeTP(R(), {{0, 0, 0}, {0.5, 10, 0}, {1.0, 10, 0}, {1.5, 20, 0}});
  PATH_RUNNER(p, PositionProfile);
  ASSERT_EQ(p.Make(R()), AXO_OK);
  p->Axis = bench_.Handle(0);
  p->TimePosition = table;
  p->Offset = 1.0;
  p->PositionScale = 2.0;
  for (int run = 0; run < 2; ++run) {
    const double base = run == 0 ? 100.0 : 142.0;
    recorder_->Clear();
    p.Run(1);
    ASSERT_EQ(p->ErrorID, AXO_OK);
    ASSERT_TRUE(RunUntil(p, [&] { return p->Done != 0 || p->Error != 0; }));
    ASSERT_EQ(p->Error, 0) << p->ErrorID;
    const auto& s = recorder_->Samples(0);
    // Standing at the target: the synchronised arrival lands within a few
    // 1e-6 of it.
    const auto reached = [&](double target, std::size_t from) {
      for (std::size_t i = from; i < s.size(); ++i) {
        if (std::fabs(s[i].position - target) < 1e-5 && std::fabs(s[i].velocity) < 1e-9) return i;
      }
      return s.size();
    };
    const std::size_t first = reached(base + 2.0, 0);
    ASSERT_LT(first, s.size()) << "positioned to " << base + 2.0;
    const std::size_t second = reached(base + 22.0, first);
    ASSERT_LT(second, s.size());
    EXPECT_NEAR(static_cast<double>(second - first), 500.0, 1.0);
    std::size_t left = second;
    while (left < s.size() && std::fabs(s[left].velocity) <= 1e-9) ++left;  // the dwell
    EXPECT_NEAR(static_cast<double>(left - first), 1000.0, 1.0) << "the dwell held until the next point's cycle";
    const std::size_t third = reached(base + 42.0, left);
    ASSERT_LT(third, s.size());
    EXPECT_NEAR(static_cast<double>(third - first), 1500.0, 1.0);
    EXPECT_NEAR(A()->setPosition, base + 42.0, 1e-5);
    EXPECT_EQ(AXO_TimePositionRefClear(R(), table), AXO_E_TIME_POSITION_IN_USE);
    p.Run(0);
  }
  EXPECT_EQ(CheckFlags(p.Rows()), "");
  EXPECT_EQ(AXO_TimePositionRefClear(R(), table), AXO_OK);
}

// A point whose cycle has already come when the axis reaches the point
// before it (1.0005 s truncates to the cycle of 1 s) is reached in the next
// cycle, passing through at 10 units/s: the arrival count does not wrap
// around into a standstill of four billion cycles.
TEST_F(ProfileRun, PositionPointAlreadyDueIsReachedNextCycle) {
  PATH_RUNNER(p, PositionProfile);
  ASSERT_EQ(p.Make(R()), AXO_OK);
  p->Axis = bench_.Handle(0);
  p->Absolute = 1;
  p->TimePosition = MakeTP(R(), {{0, 0, 0}, {1, 10, 10}, {1.0005, 10.01, 10}, {2, 20, 0}});
  p.Run(1);
  ASSERT_TRUE(RunUntil(p, [&] { return p->Done != 0 || p->Error != 0; }, 3000));
  ASSERT_EQ(p->Error, 0) << p->ErrorID;
  EXPECT_NEAR(A()->setPosition, 20.0, 1e-5);
  const auto& s = recorder_->Samples(0);
  std::size_t at10 = 0;
  while (at10 < s.size() && s[at10].position < 10.0 - 1e-5) ++at10;
  ASSERT_LT(at10 + 1, s.size());
  EXPECT_NEAR(s[at10 + 1].position, 10.01, 1e-5) << "the next cycle";
}

struct ProfileCase {
  const char* text;
  std::vector<AXO_TA> ta;  // AccelerationProfile when not empty
  std::vector<AXO_TP> tp;
  double scales[3];  // time, acceleration or position, velocity
  std::uint32_t bufferMode;
  int handle;  // 0 the table, 1 an axis in place of the table, 2 a path in place of the axis
  AXO_Result code;
};

class ProfileRefusals : public ProfileRun, public ::testing::WithParamInterface<ProfileCase> {};

// Refused at the edge: nothing is queued, the table is free again once
// `Execute` fell.
TEST_P(ProfileRefusals, AtTheEdge) {
  const ProfileCase& c = GetParam();
  const bool acceleration = !c.ta.empty();
  const std::uint32_t table = acceleration ? MakeTA(R(), c.ta) : MakeTP(R(), c.tp);
  const std::uint32_t path = MakePath(R(), {Line(1, 1)});
  const std::uint32_t axis = c.handle == 2 ? path : bench_.Handle(0);
  const std::uint32_t data = c.handle == 1 ? bench_.Handle(0) : table;
  if (acceleration) {
    PATH_RUNNER(p, AccelerationProfile);
    ASSERT_EQ(p.Make(R()), AXO_OK);
    p->Axis = axis;
    p->TimeAcceleration = data;
    p->TimeScale = c.scales[0];
    p->AccelerationScale = c.scales[1];
    p->BufferMode = static_cast<AXO_BufferMode>(c.bufferMode);
    p.Run(1);
    EXPECT_EQ(p->Error, 1);
    EXPECT_EQ(p->ErrorID, c.code);
    p.Run(0);
    EXPECT_EQ(AXO_TimeAccelerationRefClear(R(), table), AXO_OK);
  } else {
    PATH_RUNNER(p, PositionProfile);
    ASSERT_EQ(p.Make(R()), AXO_OK);
    p->Axis = axis;
    p->TimePosition = data;
    p->TimeScale = c.scales[0];
    p->PositionScale = c.scales[1];
    p->VelocityScale = c.scales[2];
    p->BufferMode = static_cast<AXO_BufferMode>(c.bufferMode);
    p.Run(1);
    EXPECT_EQ(p->Error, 1);
    EXPECT_EQ(p->ErrorID, c.code);
    p.Run(0);
    EXPECT_EQ(AXO_TimePositionRefClear(R(), table), AXO_OK);
  }
  ASSERT_TRUE(recorder_->Run(2));
  EXPECT_EQ(A()->setVelocity, 0.0) << "nothing queued";
}

const std::vector<AXO_TA> kRamp = {{0, 0}, {1, 2}, {2, 0}};
const std::vector<AXO_TP> kTwo = {{0, 0, 0}, {1, 5, 0}};

INSTANTIATE_TEST_SUITE_P(
    Tables, ProfileRefusals,
    ::testing::Values(
        ProfileCase{"AccAxis", kRamp, {}, {1, 1, 1}, 0, 2, AXO_E_NO_AXIS},
        ProfileCase{"AccBufferMode6", kRamp, {}, {1, 1, 1}, 6, 0, AXO_E_BUFFER_MODE},
        ProfileCase{"AccTimeScale", kRamp, {}, {0, 1, 1}, 0, 0, AXO_E_TIME_SCALE},
        ProfileCase{"AccScale", kRamp, {}, {1, -1, 1}, 0, 0, AXO_E_ACCELERATION_SCALE},
        ProfileCase{"AccNoTable", kRamp, {}, {1, 1, 1}, 0, 1, AXO_E_NO_TIME_ACCELERATION},
        ProfileCase{"AccTwoPoints", {{0, 0}, {1, 0}}, {}, {1, 1, 1}, 0, 0, AXO_E_PROFILE_POINT_COUNT},
        ProfileCase{"AccLastNotZero", {{0, 0}, {1, 2}, {2, 1}}, {}, {1, 1, 1}, 0, 0, AXO_E_PROFILE_LAST_ACCELERATION},
        ProfileCase{"AccAboveMaximum", kRamp, {}, {1, 600, 1}, 0, 0, AXO_E_PROFILE_ACCELERATION},
        ProfileCase{"AccJerk", kRamp, {}, {1e-4, 1, 1}, 0, 0, AXO_E_PROFILE_JERK},
        ProfileCase{"AccBufferMode2", kRamp, {}, {1, 1, 1}, 2, 0, AXO_E_NOT_SUPPORTED},
        ProfileCase{"PosAxis", {}, kTwo, {1, 1, 1}, 0, 2, AXO_E_NO_AXIS},
        ProfileCase{"PosBufferMode6", {}, kTwo, {1, 1, 1}, 6, 0, AXO_E_BUFFER_MODE},
        ProfileCase{"PosTimeScale", {}, kTwo, {-1, 1, 1}, 0, 0, AXO_E_TIME_SCALE},
        ProfileCase{"PosPositionScale", {}, kTwo, {1, 0, 1}, 0, 0, AXO_E_POSITION_SCALE},
        ProfileCase{"PosVelocityScale", {}, kTwo, {1, 1, 0}, 0, 0, AXO_E_VELOCITY_SCALE},
        ProfileCase{"PosNoTable", {}, kTwo, {1, 1, 1}, 0, 1, AXO_E_NO_TIME_POSITION},
        ProfileCase{"PosEmpty", {}, {}, {1, 1, 1}, 0, 0, AXO_E_PROFILE_EMPTY},
        ProfileCase{"PosLastVelocity", {}, {{0, 0, 0}, {1, 5, 1}}, {1, 1, 1}, 0, 0, AXO_E_PROFILE_LAST_VELOCITY},
        ProfileCase{"PosVelocityAboveMaximum", {}, {{0, 0, 0}, {1, 5, -200}, {2, 9, 0}}, {1, 1, 1}, 0, 0,
                    AXO_E_PROFILE_VELOCITY}),
    [](const auto& info) { return std::string(info.param.text); });

// An aborting AccelerationProfile is refused while the axis accelerates
// (1076): it would take over with an acceleration it does not know.
TEST_F(ProfileRun, AcceleratingAxisRefusesAnAbortingAccelerationProfile) {
  PATH_RUNNER(v, MoveVelocity);
  ASSERT_EQ(v.Make(R()), AXO_OK);
  v->Axis = bench_.Handle(0);
  v->Velocity = 10.0;
  v->Acceleration = 100.0;
  v->Jerk = 1000.0;
  v.Run(1);
  ASSERT_TRUE(RunUntil(v, [&] { return std::fabs(A()->setAcceleration) > 1.0; }));
  ASSERT_TRUE(recorder_->Run(1));
  PATH_RUNNER(p, AccelerationProfile);
  ASSERT_EQ(p.Make(R()), AXO_OK);
  p->Axis = bench_.Handle(0);
  p->TimeAcceleration = MakeTA(R(), kRamp);
  p.Run(1);
  EXPECT_EQ(p->ErrorID, AXO_E_PROFILE_ACCELERATION);
  p.Run(0);
  ASSERT_TRUE(RunUntil(v, [&] { return v->InVelocity != 0; }));
  PATH_RUNNER(h, Halt);
  ASSERT_EQ(h.Make(R()), AXO_OK);
  h->Axis = bench_.Handle(0);
  h->Deceleration = 100.0;
  h->Jerk = 1000.0;
  v.NoteLaterCommand();
  h.Run(1);
  ASSERT_TRUE(RunUntil(h, [&] {
    v.Run();
    return h->Done != 0;
  }));
  h.Run(0);
  EXPECT_EQ(CheckFlags(p.Rows()), "");
}

// A running profile takes no new inputs: any input changed at a new edge
// ends it with that input's code (checked before the axis moves); an
// override of the axis ends it in the cycle (1124).
TEST_F(ProfileRun, ChangedInputsAndOverridesEndAProfile) {
  const std::uint32_t otherTa = MakeTA(R(), kRamp);
  const std::uint32_t otherTp = MakeTP(R(), kTwo);
  struct AccRow {
    const char* text;
    std::function<void(AXO_FbAccelerationProfile&)> change;
    AXO_Result code;
  };
  for (const AccRow& c : {AccRow{"Axis", [&](auto& r) { r.Axis = bench_.Handle(0) + 1000; }, AXO_E_AXIS_CHANGED},
                          AccRow{"table", [&](auto& r) { r.TimeAcceleration = otherTa; },
                                 AXO_E_TIME_ACCELERATION_CHANGED},
                          AccRow{"TimeScale", [](auto& r) { r.TimeScale = 2.0; }, AXO_E_TIME_SCALE_CHANGED},
                          AccRow{"AccelerationScale", [](auto& r) { r.AccelerationScale = 0.5; },
                                 AXO_E_ACCELERATION_SCALE_CHANGED},
                          AccRow{"Offset", [](auto& r) { r.Offset = 1.0; }, AXO_E_ACCELERATION_OFFSET_CHANGED},
                          AccRow{"BufferMode", [](auto& r) { r.BufferMode = AXO_BUFFER_MODE_BUFFERED; },
                                 AXO_E_BUFFER_MODE_CHANGED}}) {
    PATH_RUNNER(p, AccelerationProfile);
    ASSERT_EQ(p.Make(R()), AXO_OK);
    p->Axis = bench_.Handle(0);
    p->TimeAcceleration = MakeTA(R(), kRamp);
    p.Run(1);
    ASSERT_EQ(p->ErrorID, AXO_OK) << c.text;
    p.Run(0);
    c.change(*p);
    p.Run(1);
    EXPECT_EQ(p->ErrorID, c.code) << c.text;
    p.Run(0);
    EXPECT_EQ(CheckFlags(p.Rows()), "") << c.text;
  }
  struct PosRow {
    const char* text;
    std::function<void(AXO_FbPositionProfile&)> change;
    AXO_Result code;
  };
  for (const PosRow& c : {PosRow{"Axis", [&](auto& r) { r.Axis = bench_.Handle(0) + 1000; }, AXO_E_AXIS_CHANGED},
                          PosRow{"table", [&](auto& r) { r.TimePosition = otherTp; }, AXO_E_TIME_POSITION_CHANGED},
                          PosRow{"TimeScale", [](auto& r) { r.TimeScale = 2.0; }, AXO_E_TIME_SCALE_CHANGED},
                          PosRow{"PositionScale", [](auto& r) { r.PositionScale = 2.0; },
                                 AXO_E_POSITION_SCALE_CHANGED},
                          PosRow{"VelocityScale", [](auto& r) { r.VelocityScale = 2.0; },
                                 AXO_E_VELOCITY_SCALE_CHANGED},
                          PosRow{"Offset", [](auto& r) { r.Offset = 1.0; }, AXO_E_POSITION_OFFSET_CHANGED},
                          PosRow{"Absolute", [](auto& r) { r.Absolute = 0; }, AXO_E_ABSOLUTE_CHANGED},
                          PosRow{"BufferMode", [](auto& r) { r.BufferMode = AXO_BUFFER_MODE_BUFFERED; },
                                 AXO_E_BUFFER_MODE_CHANGED}}) {
    PATH_RUNNER(p, PositionProfile);
    ASSERT_EQ(p.Make(R()), AXO_OK);
    p->Axis = bench_.Handle(0);
    p->TimePosition = MakeTP(R(), kTwo);
    p->Absolute = 1;
    p.Run(1);
    ASSERT_EQ(p->ErrorID, AXO_OK) << c.text;
    p.Run(0);
    c.change(*p);
    p.Run(1);
    EXPECT_EQ(p->ErrorID, c.code) << c.text;
    p.Run(0);
    EXPECT_EQ(CheckFlags(p.Rows()), "") << c.text;
  }
  BlockRunner<AXO_FbSetOverride> o(AXO_FbSetOverrideCreate, AXO_FbSetOverrideRelease, NoStates<AXO_FbSetOverride>);
  ASSERT_EQ(o.Make(R()), AXO_OK);
  o->Axis = bench_.Handle(0);
  o->VelFactor = 0.5;
  o.Run(1);
  ASSERT_EQ(o->ErrorID, AXO_OK);
  PATH_RUNNER(q, PositionProfile);
  ASSERT_EQ(q.Make(R()), AXO_OK);
  q->Axis = bench_.Handle(0);
  q->TimePosition = MakeTP(R(), kTwo);
  q.Run(1);
  ASSERT_TRUE(RunUntil(q, [&] { return q->Error != 0; }, 10));
  EXPECT_EQ(q->ErrorID, AXO_E_AXIS_OVERRIDDEN);
  q.Run(0);
  o->VelFactor = 1.0;
  o.Run(1);
  EXPECT_EQ(CheckFlags(q.Rows()), "");
}

}  // namespace
}  // namespace Qel::Axo::Test
