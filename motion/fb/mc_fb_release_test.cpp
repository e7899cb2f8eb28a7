// The blocks and their data objects against wrong handles and releases, as a
// host may get them wrong: every handle field of every block given a handle
// of every other registry type (and one that names nothing) ends the block
// with `Error` and a code; a coupling, a cam table in use and a running
// MovePath released in every order of their parts while the cycle runs (ASan
// sees any stale use, its leak check anything held); an axis released under
// its Power; a master standing still where an arrival time depends on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "kinematic_verifier.h"
#include "fb/mc_fb_group.h"
#include "kernel/mc_axis.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_fb_admin.h"
#include "motion_engine/axo_fb_cam.h"
#include "motion_engine/axo_fb_combine_axes.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_gear_in_pos.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_group_read.h"
#include "motion_engine/axo_fb_group_trajectory.h"
#include "motion_engine/axo_fb_halt.h"
#include "motion_engine/axo_fb_home.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_continuous.h"
#include "motion_engine/axo_fb_move_relative.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_path.h"
#include "motion_engine/axo_fb_power.h"
#include "motion_engine/axo_fb_profile.h"
#include "motion_engine/axo_fb_read.h"
#include "motion_engine/axo_fb_reset.h"
#include "motion_engine/axo_fb_stop.h"
#include "motion_engine/axo_fb_unsync.h"
#include "motion_engine/axo_path_data.h"
#include "motion_engine/axo_time_data.h"

namespace Qel::Axo::Test {
namespace {

// The registry objects a handle field may name.
enum Kind : unsigned {
  kAxis,
  kGroup,
  kCamTable,
  kCamSelected,
  kPath,
  kTimeAcceleration,
  kTimePosition,
  kDrive,
  kNone,
  kKinds
};
const char* const kKindNames[kKinds] = {"axis",     "group",    "cam table", "selected cam", "path",
                                        "TA table", "TP table", "drive",     "nothing"};

struct HandleField {
  const char* name;
  std::uint32_t* field;
  Kind kind;  // what it must name
};

// Every handle field a record has, with the kind it must name.
template <class T>
std::vector<HandleField> HandleFields(T& r) {
  std::vector<HandleField> f;
#define HANDLE_FIELD(name, kind) \
  if constexpr (requires { r.name; }) f.push_back({#name, &r.name, kind});
  // GroupReadConfiguration's Axis is its output.
  if constexpr (!std::is_same_v<T, AXO_FbGroupReadConfiguration>) HANDLE_FIELD(Axis, kAxis)
  HANDLE_FIELD(Master, kAxis)
  HANDLE_FIELD(Slave, kAxis)
  HANDLE_FIELD(Master1, kAxis)
  HANDLE_FIELD(Master2, kAxis)
  HANDLE_FIELD(AxesGroup, kGroup)
  HANDLE_FIELD(CamTable, kCamTable)
  // CamTableSelect's CamTableID is its output.
  constexpr bool kSelectsCam = requires { r.CamTable; };
  if constexpr (requires { r.CamTableID; } && !kSelectsCam) {
    f.push_back({"CamTableID", &r.CamTableID, kCamSelected});
  }
  HANDLE_FIELD(Path, kPath)
  HANDLE_FIELD(SourcePath, kPath)
  HANDLE_FIELD(TimeAcceleration, kTimeAcceleration)
  HANDLE_FIELD(TimePosition, kTimePosition)
#undef HANDLE_FIELD
  return f;
}

// A bench of four powered axes, a group of axes 2 and 3, a cam table and
// its selection for axes 0 and 1, a path and both time tables: one handle
// of every kind.
class WrongHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    AxisBenchConfig config;
    config.axes = 4;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(30), 0u);
    QelRefRegistryEntity* const e = R();
    ASSERT_EQ(MakeGroup(e, {bench_.Handle(2), bench_.Handle(3)}, &of_[kGroup], false), AXO_OK);
    const char text[] = "0,2,0,0\n0,0,POLYNOM,0,0\n5,2,POLYNOM,0,0\n10,4,POLYNOM,0,0\n";
    ASSERT_EQ(AXO_CamRefCreateFromCsv(e, text, sizeof text - 1, &of_[kCamTable]), AXO_OK);
    BlockRunner<AXO_FbCamTableSelect>& select = select_;
    ASSERT_EQ(select.Make(e), AXO_OK);
    select->Master = bench_.Handle(0);
    select->Slave = bench_.Handle(1);
    select->CamTable = of_[kCamTable];
    ASSERT_EQ(select.Run(1).errorId, AXO_OK);
    of_[kCamSelected] = select->CamTableID;
    ASSERT_EQ(AXO_PathRefCreate(e, &of_[kPath], 4), AXO_OK);
    AXO_DataRefCreateDesc d{4, {}};
    ASSERT_EQ(AXO_TimeAccelerationDataRefCreate(e, &of_[kTimeAcceleration], &d), AXO_OK);
    d = {4, {}};
    ASSERT_EQ(AXO_TimePositionDataRefCreate(e, &of_[kTimePosition], &d), AXO_OK);
    of_[kAxis] = bench_.Handle(0);
    of_[kDrive] = bench_.DriveHandle();
    of_[kNone] = 0xBEEF0BADu;
  }
  void TearDown() override {
    select_.Destroy();
    AXO_CamRefRelease(R(), of_[kCamTable]);
    AXO_PathRefRelease(R(), of_[kPath]);
    AXO_TimeAccelerationDataRefRelease(R(), of_[kTimeAcceleration]);
    AXO_TimePositionDataRefRelease(R(), of_[kTimePosition]);
    if (AxoAxesGroup* g = AxoFbResolveGroup(R(), of_[kGroup]); g != nullptr) AxoGroupSetDisabled(g);
  }
  QelRefRegistryEntity* R() { return bench_.Registry(); }

  // A valid handle for every field (the masters and the slave on axes 0 and
  // 1, a single axis on 1), then each field in turn given each other kind:
  // the block ends with `Error` and a code within a few Runs, and none of
  // its outputs claims success.
  template <class T>
  void Check(const char* block, AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*)) {
    T* probe = nullptr;
    ASSERT_EQ(create(R(), &probe), AXO_OK) << block;
    const std::size_t fields = HandleFields(*probe).size();
    release(probe);
    ASSERT_GT(fields, 0u) << block;
    for (std::size_t k = 0; k < fields; ++k) {
      for (unsigned wrong = 0; wrong < kKinds; ++wrong) {
        BlockRunner<T> b(create, release, NoStates<T>);
        ASSERT_EQ(b.Make(R()), AXO_OK) << block;
        std::vector<HandleField> f = HandleFields(*b);
        for (const HandleField& h : f) *h.field = of_[h.kind];
        // Master and slave apart; a single axis not yet in the group.
        if constexpr (requires { b->Slave; }) b->Slave = bench_.Handle(1);
        if constexpr (requires { b->Master2; }) b->Master2 = bench_.Handle(1);
        if constexpr (requires { b->AxesGroup; }) {
          if constexpr (requires { b->Axis; }) b->Axis = bench_.Handle(1);
        }
        if (f[k].kind == wrong) continue;
        *f[k].field = of_[wrong];
        const std::string what = std::string(block) + "." + f[k].name + " = " + kKindNames[wrong];
        bool ended = false;
        for (int run = 0; run < 5 && !ended; ++run) {
          ended = b.Run(1).error != 0;
          ASSERT_EQ(bench_.Step(1), 0u) << what;
        }
        EXPECT_TRUE(ended) << what;
        EXPECT_NE(b->ErrorID, AXO_OK) << what;
        if constexpr (requires { b->Done; }) {
          EXPECT_EQ(b->Done, 0) << what;
        }
        if constexpr (requires { b->Valid; }) {
          EXPECT_EQ(b->Valid, 0) << what;
        }
        b.Run(0);
      }
    }
  }

  AxisBench bench_;
  std::uint32_t of_[kKinds] = {};
  BlockRunner<AXO_FbCamTableSelect> select_{AXO_FbCamTableSelectCreate, AXO_FbCamTableSelectRelease,
                                            ExecuteStates<AXO_FbCamTableSelect>};
};

#define CHECK_BLOCK(Name) Check<AXO_Fb##Name>(#Name, AXO_Fb##Name##Create, AXO_Fb##Name##Release)

TEST_F(WrongHandles, SingleAxisBlocks) {
  CHECK_BLOCK(Halt);
  CHECK_BLOCK(MoveAbsolute);
  CHECK_BLOCK(MoveRelative);
  CHECK_BLOCK(MoveVelocity);
  CHECK_BLOCK(MoveContinuousAbsolute);
  CHECK_BLOCK(MoveContinuousRelative);
  CHECK_BLOCK(Reset);
  CHECK_BLOCK(Stop);
  CHECK_BLOCK(Home);
  CHECK_BLOCK(Power);
  CHECK_BLOCK(AccelerationProfile);
  CHECK_BLOCK(PositionProfile);
  Check<Axo_FbMoveAbsoluteSync>("PrivateMoveAbsoluteSync", AXO_FbPrivateMoveAbsoluteSyncCreate,
                                AXO_FbPrivateMoveAbsoluteSyncRelease);
}

TEST_F(WrongHandles, ReadAndAdministrationBlocks) {
  CHECK_BLOCK(ReadActualPosition);
  CHECK_BLOCK(ReadActualTorque);
  CHECK_BLOCK(ReadActualVelocity);
  CHECK_BLOCK(ReadAxisError);
  CHECK_BLOCK(ReadBoolParameter);
  CHECK_BLOCK(ReadParameter);
  CHECK_BLOCK(ReadStatus);
  CHECK_BLOCK(ReadMotionState);
  CHECK_BLOCK(ReadAxisInfo);
  CHECK_BLOCK(Detach);
  CHECK_BLOCK(Attach);
  CHECK_BLOCK(SetPosition);
  CHECK_BLOCK(SetOverride);
  CHECK_BLOCK(TouchProbe);
  CHECK_BLOCK(WriteParameter);
  CHECK_BLOCK(WriteBoolParameter);
}

TEST_F(WrongHandles, CouplingBlocks) {
  CHECK_BLOCK(GearIn);
  CHECK_BLOCK(Unsync);
  Check<AXO_FbUnsync>("GearOut", AXO_FbGearOutCreate, AXO_FbGearOutRelease);
  Check<AXO_FbUnsync>("CamOut", AXO_FbCamOutCreate, AXO_FbCamOutRelease);
  CHECK_BLOCK(CamTableSelect);
  CHECK_BLOCK(CamIn);
  CHECK_BLOCK(GearInPos);
  CHECK_BLOCK(CombineAxes);
}

TEST_F(WrongHandles, GroupBlocks) {
  CHECK_BLOCK(AddAxisToGroup);
  CHECK_BLOCK(RemoveAxisFromGroup);
  CHECK_BLOCK(UngroupAllAxes);
  CHECK_BLOCK(GroupEnable);
  CHECK_BLOCK(GroupDisable);
  CHECK_BLOCK(GroupReset);
  CHECK_BLOCK(SetKinTransform);
  CHECK_BLOCK(GroupSetPosition);
  CHECK_BLOCK(GroupSetOverride);
  CHECK_BLOCK(GroupReadActualPosition);
  CHECK_BLOCK(GroupReadActualVelocity);
  CHECK_BLOCK(GroupReadActualAcceleration);
  CHECK_BLOCK(GroupReadStatus);
  CHECK_BLOCK(GroupReadConfiguration);
  CHECK_BLOCK(GroupReadError);
  CHECK_BLOCK(MoveLinearAbsolute);
  CHECK_BLOCK(MoveLinearRelative);
  CHECK_BLOCK(MoveCircularAbsolute);
  CHECK_BLOCK(MoveCircularAbsoluteCont);
  CHECK_BLOCK(MoveCircularRelative);
  CHECK_BLOCK(GroupStop);
  CHECK_BLOCK(GroupHalt);
  CHECK_BLOCK(GroupTrajectoryTraveledLength);
  CHECK_BLOCK(GroupTrajectoryRemainingLength);
  CHECK_BLOCK(PathSelect);
  CHECK_BLOCK(AddLinearToPath);
  CHECK_BLOCK(AddCircularToPath);
  CHECK_BLOCK(MovePath);
}

// The cam table functions given a handle of every other kind answer 259 and
// read nothing of the object.
TEST_F(WrongHandles, CamTableFunctions) {
  for (unsigned k = 0; k < kKinds; ++k) {
    if (k == kCamTable) continue;
    double v = 0, a = 0, j = 0;
    EXPECT_EQ(AXO_CamTableGetMasterFront(R(), of_[k], &v), AXO_E_NOT_IN_REGISTRY) << kKindNames[k];
    EXPECT_EQ(AXO_CamTableGetMasterBack(R(), of_[k], &v), AXO_E_NOT_IN_REGISTRY) << kKindNames[k];
    EXPECT_EQ(AXO_CamTableGetSlaveState(R(), of_[k], &v, &a, &j, 0), AXO_E_NOT_IN_REGISTRY) << kKindNames[k];
    EXPECT_EQ(AXO_CamRefRelease(R(), of_[k]), AXO_E_NOT_IN_REGISTRY) << kKindNames[k];
  }
}

#undef CHECK_BLOCK

// ---- Releases in every order while commands run ----

// One thing the host may release: its release (a result code), the code it
// may refuse with while something else holds it (0: never refused), and
// whether it has been released.
struct Part {
  const char* name;
  std::function<AXO_Result()> release;
  AXO_Result refusal;
  bool gone = false;
};

// A bench of five powered axes stepped by the test: axis 0 a master moving
// at velocity 10, 1 and 2 slaves, 3 and 4 a group. Each scenario couples
// or starts what it needs; every cycle runs the blocks not yet released.
class ReleaseOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    AxisBenchConfig config;
    config.axes = 5;
    config.createLock = 1;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
  }
  // Every axis there and powered, the master moving.
  void Begin() {
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(30), 0u);
    ASSERT_EQ(master_.Make(R()), AXO_OK);
    master_->Axis = bench_.Handle(0);
    master_->Velocity = 10.0;
    master_->Acceleration = 500.0;
    master_->Jerk = 5000.0;
    master_.Run(1);
    Cycles(100);
  }
  // The blocks left go; each released axis is made again under a new
  // handle, and its old handle names nothing any more.
  void End() {
    gear_.Destroy();
    cam_.Destroy();
    select_.Destroy();
    path_.Destroy();
    master_.Destroy();
    for (std::uint32_t i = 0; i < bench_.Axes(); ++i) {
      if (bench_.Handle(i) != 0) continue;
      const AxoFullAxisConfiguration c = bench_.Configuration(("Again" + std::to_string(i)).c_str(), i);
      std::uint32_t h = 0;
      ASSERT_EQ(AXO_AxisRefCreate(&h, &c, 1, R()), AXO_OK);
      bench_.Replace(i, h);
    }
    for (const std::uint32_t old : released_) {
      double v = 0;
      EXPECT_EQ(AXO_ReadParameterAxisRef(R(), old, AXO_PARAM_ActualPosition, &v), AXO_E_NO_AXIS);
      BlockRunner<AXO_FbReadStatus> status(AXO_FbReadStatusCreate, AXO_FbReadStatusRelease, NoStates<AXO_FbReadStatus>);
      ASSERT_EQ(status.Make(R()), AXO_OK);
      status->Axis = old;
      EXPECT_EQ(status.Run(1).error, 1u) << "a released axis's handle";
    }
    released_.clear();
    // Every axis at rest for the next order. A move block released while
    // it runs leaves its axis without a command: the axis goes into
    // ErrorStop 269 and brakes within its limits. Out of ErrorStop through
    // Reset, powered, brought to a halt.
    ASSERT_EQ(bench_.Step(100), 0u);
    for (std::uint32_t i = 0; i < bench_.Axes(); ++i) {
      if (AxoAxisGetStateTS(bench_.Axis(i)) == AXO_AXIS_STATE_ERROR_STOP) {
        BlockRunner<AXO_FbReset> reset(AXO_FbResetCreate, AXO_FbResetRelease, ExecuteStates<AXO_FbReset>);
        ASSERT_EQ(reset.Make(R()), AXO_OK);
        reset->Axis = bench_.Handle(i);
        for (int k = 0; k < 500 && reset.Run(1).done == 0; ++k) ASSERT_EQ(bench_.Step(1), 0u);
      }
    }
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(30), 0u);
    for (std::uint32_t i = 0; i < bench_.Axes(); ++i) {
      if (AxoAxisGetStateTS(bench_.Axis(i)) == AXO_AXIS_STATE_STAND_STILL) continue;
      BlockRunner<AXO_FbHalt> halt(AXO_FbHaltCreate, AXO_FbHaltRelease);
      ASSERT_EQ(halt.Make(R()), AXO_OK);
      halt->Axis = bench_.Handle(i);
      halt->Deceleration = 1000.0;
      halt->Jerk = 10000.0;
      for (int k = 0; k < 1000 && halt.Run(1).done == 0; ++k) ASSERT_EQ(bench_.Step(1), 0u);
      ASSERT_EQ(bench_.Step(2), 0u);
      ASSERT_EQ(AxoAxisGetStateTS(bench_.Axis(i)), AXO_AXIS_STATE_STAND_STILL)
          << "axis " << i << " halt " << halt->ErrorID;
    }
  }
  // A group of axes 3 and 4, enabled, with MovePath running along a path
  // of three points; axis 4 travels `slope` times axis 3's way.
  void StartPath(std::uint32_t& group, std::uint32_t& path, double slope = 0.5) {
    ASSERT_EQ(MakeGroup(R(), {bench_.Handle(3), bench_.Handle(4)}, &group), AXO_OK);
    ASSERT_EQ(AXO_PathRefCreate(R(), &path, 4), AXO_OK);
    for (double x : {5.0, 10.0, 15.0}) {
      AXO_MovePoint p{};
      p.position[0] = x;
      p.position[1] = x * slope;
      p.pointType = 1;
      p.velocity = 20.0;
      p.acceleration = 200.0;
      p.deceleration = 2000.0;
      p.bufferMode = AXO_BUFFER_MODE_BUFFERED;
      ASSERT_EQ(AXO_PathRefPushBack(R(), path, &p), AXO_OK);
    }
    ASSERT_EQ(path_.Make(R()), AXO_OK);
    path_->AxesGroup = group;
    path_->Path = path;
    path_.Run(1);
    Cycles(100, [&] { return path_->Active != 0; });
    Cycles(20);
    ASSERT_EQ(path_->Active, 1u) << path_->ErrorID;
  }
  QelRefRegistryEntity* R() { return bench_.Registry(); }
  // A cycle: the blocks still there run, then the motion cycle; n of them,
  // or fewer once `until` holds.
  void Cycles(std::uint32_t n, const std::function<bool()>& until = nullptr) {
    for (std::uint32_t k = 0; k < n && !(until && until()); ++k) {
      if (master_.Record() != nullptr) master_.Run();
      if (gear_.Record() != nullptr) gear_.Run();
      if (cam_.Record() != nullptr) cam_.Run();
      if (path_.Record() != nullptr) path_.Run();
      ASSERT_EQ(bench_.Step(1), 0u);
      if (recorder_ != nullptr) recorder_->Record();
    }
  }
  Part ReleaseAxis(const char* name, std::uint32_t i) {
    return {name,
            [this, i] {
              const std::uint32_t h = bench_.Handle(i);
              const AXO_Result r = AXO_AxisRefRelease(R(), h);
              if (r == AXO_OK) {
                bench_.Forget(i);
                released_.push_back(h);
              }
              return r;
            },
            AXO_OK};
  }
  template <class T>
  Part ReleaseBlock(const char* name, BlockRunner<T>& b) {
    return {name,
            [&b] {
              b.Destroy();
              return AXO_OK;
            },
            AXO_OK};
  }

  // Releases the parts in the order given, 20 cycles after each; a part
  // refused with its code is released again once the others are gone.
  void ReleaseAll(std::vector<Part> parts, const std::string& order) {
    for (Part& p : parts) {
      const AXO_Result r = p.release();
      if (r == AXO_OK) {
        p.gone = true;
      } else {
        EXPECT_EQ(r, p.refusal) << order << ": " << p.name;
      }
      Cycles(20);
    }
    for (Part& p : parts) {
      if (!p.gone) {
        EXPECT_EQ(p.release(), AXO_OK) << order << ": " << p.name << " once the others are gone";
      }
    }
    Cycles(20);
  }

  // Every order of the parts the scenario makes, one after the other on the
  // same bench.
  // A scenario that leaves a group behind takes a fresh bench for each.
  void EveryOrder(const std::function<void()>& start, const std::function<std::vector<Part>()>& parts,
                  bool freshBench = false) {
    std::vector<std::size_t> order(parts().size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      Begin();
      start();
      std::vector<Part> all = parts(), ordered;
      std::string text;
      for (std::size_t i : order) {
        ordered.push_back(all[i]);
        text += std::string(all[i].name) + " ";
      }
      ReleaseAll(ordered, text);
      End();
      if (HasFatalFailure()) return;
      if (freshBench) {
        bench_.Stop();
        SetUp();
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }

  AxisBench bench_;
  CycleRecorder* recorder_ = nullptr;  // takes every cycle when set
  std::vector<std::uint32_t> released_;
  BlockRunner<AXO_FbMoveVelocity> master_{AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease};
  BlockRunner<AXO_FbGearIn> gear_{AXO_FbGearInCreate, AXO_FbGearInRelease};
  BlockRunner<AXO_FbCamTableSelect> select_{AXO_FbCamTableSelectCreate, AXO_FbCamTableSelectRelease,
                                            ExecuteStates<AXO_FbCamTableSelect>};
  BlockRunner<AXO_FbCamIn> cam_{AXO_FbCamInCreate, AXO_FbCamInRelease};
  BlockRunner<AXO_FbMovePath> path_{AXO_FbMovePathCreate, AXO_FbMovePathRelease};
};

// A slave in gear on the moving master: the coupling block, the master axis
// and the slave axis released in every order.
TEST_F(ReleaseOrder, CoupledMasterGearBlockAndSlave) {
  EveryOrder(
      [&] {
        ASSERT_EQ(gear_.Make(R()), AXO_OK);
        gear_->Master = bench_.Handle(0);
        gear_->Slave = bench_.Handle(1);
        gear_->Acceleration = 1000.0;
        gear_->Deceleration = 10000.0;
        gear_.Run(1);
        Cycles(300, [&] { return gear_->InGear != 0; });
        ASSERT_EQ(gear_->InGear, 1u) << gear_->ErrorID;
      },
      [&] {
        return std::vector<Part>{ReleaseBlock("GearIn", gear_), ReleaseAxis("master", 0), ReleaseAxis("slave", 1)};
      });
}

// A slave following a cam on the moving master: CamIn, the selection that
// holds its copy, the source table and the master released in every order.
TEST_F(ReleaseOrder, CamInUseSelectionTableAndMaster) {
  std::uint32_t table = 0;
  EveryOrder(
      [&] {
        const char text[] = "0,2,0,0\n0,0,POLYNOM,0,0\n5,2,POLYNOM,0,0\n10,4,POLYNOM,0,0\n";
        ASSERT_EQ(AXO_CamRefCreateFromCsv(R(), text, sizeof text - 1, &table), AXO_OK);
        ASSERT_EQ(select_.Make(R()), AXO_OK);
        select_->Master = bench_.Handle(0);
        select_->Slave = bench_.Handle(2);
        select_->CamTable = table;
        select_->Periodic = select_->MasterAbsolute = select_->SlaveAbsolute = 1;
        ASSERT_EQ(select_.Run(1).errorId, AXO_OK);
        ASSERT_EQ(cam_.Make(R()), AXO_OK);
        cam_->Master = bench_.Handle(0);
        cam_->Slave = bench_.Handle(2);
        cam_->CamTableID = select_->CamTableID;
        cam_->MasterOffset = 10.0 * std::ceil(bench_.Axis(0)->commandedPosition / 10.0 + 0.5);
        cam_.Run(1);
        Cycles(3000, [&] { return cam_->InSync != 0; });
        ASSERT_EQ(cam_->InSync, 1u) << cam_->ErrorID;
      },
      [&] {
        return std::vector<Part>{ReleaseBlock("CamIn", cam_),
                                 ReleaseBlock("CamTableSelect", select_),
                                 {"cam table", [&] { return AXO_CamRefRelease(R(), table); }, AXO_OK},
                                 ReleaseAxis("master", 0)};
      });
}

// A MovePath running on the group of axes 3 and 4: the block, its path and
// a member axis released in every order. The path is refused while the
// running block holds it.
TEST_F(ReleaseOrder, RunningMovePathItsPathAndAMember) {
  std::uint32_t path = 0;
  EveryOrder(
      [&] {
        std::uint32_t group = 0;
        StartPath(group, path);
      },
      [&] {
        return std::vector<Part>{ReleaseBlock("MovePath", path_),
                                 {"path", [&] { return AXO_PathRefRelease(R(), path); }, AXO_E_PATH_IN_USE},
                                 ReleaseAxis("member", 3)};
      },
      true);
}

// MovePath released while its group moves along x, axis 4 moving at a share
// of axis 3's rate (the same rate, a slow one, none). Its command leaves the
// group's buffer with nothing behind it, and no set-point comes any more: in
// that cycle every member that moves goes into ErrorStop 269 and brakes
// within its limits to a set-point at rest, a standing member stays as it
// is, and the group goes into ErrorStop 269 with them. (A slow member used
// to pass the set-point check with its frozen velocity, keep it through the
// GroupReset into StandStill and hand it to the drive; with every member
// slow the group stayed Moving for ever.) One GroupReset, as soon as the
// cycle after the release or once all stand, takes the group to Standby
// and every member to StandStill at rest; the group stays there and moves
// again.
TEST_F(ReleaseOrder, GroupResetAfterARunningMovePathReleased) {
  constexpr std::uint32_t kErrorStop = AXO_AXIS_STATE_ERROR_STOP;
  struct Case {
    const char* text;
    double slope;                 // axis 4's share of the path
    std::uint32_t cyclesToReset;  // after the release
    std::uint32_t member;         // axis 4's state after the release
  };
  const Case cases[] = {
      {"both members fast", 0.5, 300, kErrorStop},
      {"axis 4 standing", 0.0, 300, AXO_AXIS_STATE_SYNCHRONIZED_MOTION},
      {"axis 4 slow", 0.01, 300, kErrorStop},
      {"reset in the cycle after the release", 0.01, 1, kErrorStop},
  };
  bool first = true;
  for (const Case& c : cases) {
    if (!first) {  // a fresh bench: the group stays behind
      master_.Destroy();
      bench_.Stop();
      SetUp();
    }
    first = false;
    Begin();
    std::uint32_t group = 0, path = 0;
    StartPath(group, path, c.slope);
    if (HasFatalFailure()) return;
    AxoAxesGroup* const g = AxoFbResolveGroup(R(), group);
    ASSERT_NE(g, nullptr) << c.text;
    CycleRecorder rec(bench_);
    recorder_ = &rec;
    Cycles(100);  // well under way
    path_.Destroy();
    Cycles(1);
    EXPECT_EQ(AxoAxisGetStateTS(bench_.Axis(3)), kErrorStop) << c.text;
    EXPECT_EQ(bench_.Axis(3)->errorId, AXO_E_COMMAND_NOT_ACTIVE) << c.text;
    EXPECT_EQ(AxoAxisGetStateTS(bench_.Axis(4)), c.member) << c.text;
    if (c.member == kErrorStop) {
      EXPECT_EQ(bench_.Axis(4)->errorId, AXO_E_COMMAND_NOT_ACTIVE) << c.text;
    }
    EXPECT_EQ(g->state, AXO_GROUP_STATE_ERROR_STOP) << c.text;
    EXPECT_EQ(g->errorId, AXO_E_COMMAND_NOT_ACTIVE) << c.text;
    Cycles(c.cyclesToReset - 1);

    BlockRunner<AXO_FbGroupReset> reset(AXO_FbGroupResetCreate, AXO_FbGroupResetRelease,
                                        ExecuteStates<AXO_FbGroupReset>);
    ASSERT_EQ(reset.Make(R()), AXO_OK);
    reset->AxesGroup = group;
    for (int k = 0; k < 500 && reset.Run(1).done == 0 && reset->Error == 0; ++k) Cycles(1);
    ASSERT_EQ(reset->Done, 1u) << c.text << ": " << reset->ErrorID;
    reset.Run(0);
    EXPECT_EQ(CheckFlags(reset.Rows()), "") << c.text;
    Cycles(5);
    EXPECT_EQ(g->state, AXO_GROUP_STATE_STANDBY) << c.text;
    for (std::uint32_t i : {3u, 4u}) {
      AxoAxis* const a = bench_.Axis(i);
      EXPECT_EQ(AxoAxisGetStateTS(a), AXO_AXIS_STATE_STAND_STILL) << c.text << ": axis " << i;
      EXPECT_EQ(a->setVelocity, 0.0) << c.text << ": axis " << i;
      EXPECT_EQ(a->setAcceleration, 0.0) << c.text << ": axis " << i;
      // The path, the seam at the release and the braking.
      EXPECT_EQ(VerifyAxis(rec.Samples(i), {a->maxVelocity, a->maxAcceleration, a->maxJerk}, a->cycleTimeS, 0.0), "")
          << c.text << ": axis " << i;
    }
    recorder_ = nullptr;
    Cycles(100);
    EXPECT_EQ(g->state, AXO_GROUP_STATE_STANDBY) << c.text << ": 100 cycles after the reset";

    // The group moves again to the path's end.
    ASSERT_EQ(path_.Make(R()), AXO_OK);
    path_->AxesGroup = group;
    path_->Path = path;
    path_.Run(1);
    Cycles(3000, [&] { return path_->Done != 0 || path_->Error != 0; });
    EXPECT_EQ(path_->Done, 1u) << c.text << ": " << path_->ErrorID;
    path_.Destroy();
    Cycles(2);
    EXPECT_EQ(g->state, AXO_GROUP_STATE_STANDBY) << c.text;
    ASSERT_EQ(AXO_PathRefRelease(R(), path), AXO_OK);
  }
}

// What a host may also get wrong, on the same bench.
using HostFaults = ReleaseOrder;

// An axis released while its Power block is enabled: the next Runs end the
// block with the no-axis code and take `Valid` away; nothing reads the
// freed axis (ASan).
TEST_F(HostFaults, AxisReleasedUnderItsPower) {
  BlockRunner<AXO_FbPower> power(AXO_FbPowerCreate, AXO_FbPowerRelease, NoStates<AXO_FbPower>);
  ASSERT_EQ(power.Make(R()), AXO_OK);
  power->Axis = bench_.Handle(1);
  power->EnablePositive = power->EnableNegative = 1;
  for (int k = 0; k < 100 && power.Run(1).valid == 0; ++k) ASSERT_EQ(bench_.Step(1), 0u);
  ASSERT_EQ(power->Valid, 1u);
  ASSERT_EQ(AXO_AxisRefRelease(R(), bench_.Handle(1)), AXO_OK);
  bench_.Forget(1);
  for (int k = 0; k < 5; ++k) {
    power.Run(1);
    ASSERT_EQ(bench_.Step(1), 0u);
  }
  EXPECT_EQ(power->Valid, 0u);
  EXPECT_EQ(power->Error, 1u);
  EXPECT_EQ(power->ErrorID, AXO_E_NO_AXIS);
  power.Run(0);
  EXPECT_EQ(CheckFlags(power.Rows()), "");
}

// GearInPos against a master standing still, where the slave's arrival
// count would divide by the master's velocity: the slave is positioned
// (its set-point stays finite) and the block waits without an error.
TEST_F(HostFaults, ArrivalAgainstAStandingMaster) {
  bench_.PowerAll();
  ASSERT_EQ(bench_.Step(30), 0u);
  BlockRunner<AXO_FbGearInPos> gear(AXO_FbGearInPosCreate, AXO_FbGearInPosRelease);
  ASSERT_EQ(gear.Make(R()), AXO_OK);
  gear->Master = bench_.Handle(0);
  gear->Slave = bench_.Handle(1);
  gear->MasterSyncPosition = gear->SlaveSyncPosition = 5.0;
  gear->MasterStartDistance = 2.0;
  gear->Velocity = 100.0;
  gear->Acceleration = 1000.0;
  gear->Deceleration = 10000.0;
  for (int k = 0; k < 300; ++k) {
    gear.Run(1);
    ASSERT_EQ(bench_.Step(1), 0u);
    ASSERT_TRUE(std::isfinite(bench_.Axis(1)->setPosition)) << "cycle " << k;
    ASSERT_TRUE(std::isfinite(bench_.Axis(1)->setVelocity)) << "cycle " << k;
  }
  EXPECT_EQ(gear->Error, 0u) << gear->ErrorID;
  EXPECT_EQ(gear->Busy, 1u);
  EXPECT_EQ(gear->InSync, 0u);
  EXPECT_EQ(CheckFlags(gear.Rows()), "");
}

}  // namespace
}  // namespace Qel::Axo::Test
