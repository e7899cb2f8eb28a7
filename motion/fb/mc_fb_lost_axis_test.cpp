// Motion blocks whose axis or group is released under them: while the block
// is busy, while its command waits buffered behind another, and after it is
// done. The next Run and a new edge answer 1205 (1206 for a group) with
// `Busy` 0, nothing of the freed record is read (ASan), nothing hangs; an
// axis created again under the released one's name is a new axis to a block
// that held the old one.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "fb/mc_fb_group.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_fb_cam.h"
#include "motion_engine/axo_fb_combine_axes.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_gear_in_pos.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_halt.h"
#include "motion_engine/axo_fb_home.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_continuous.h"
#include "motion_engine/axo_fb_move_relative.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_stop.h"

// Its own namespace: the test programs are built as unity files.
namespace Qel::Axo::Test::lost_axis {
namespace {

struct Out {
  std::uint8_t busy, done, error;
  AXO_Result errorId;
};

// A block of any record type, driven through its record.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual Out Run(std::uint8_t execute) = 0;
  virtual void Buffered() = 0;
  // Points the field of the axis (the slave) or group at handle.
  virtual void Target(std::uint32_t handle) = 0;
};

template <class T>
class TypedProbe final : public Probe {
 public:
  TypedProbe(AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*),
             BlockStates (*states)(T*) = MotionStates<T>)
      : runner(create, release, states) {}
  Out Run(std::uint8_t execute) override {
    const RunRow& r = runner.Run(execute);
    return {r.busy, r.done, r.error, r.errorId};
  }
  void Buffered() override {
    if constexpr (requires { runner->BufferMode; }) runner->BufferMode = AXO_BUFFER_MODE_BUFFERED;
  }
  void Target(std::uint32_t handle) override {
    if constexpr (requires { runner->Slave; }) {
      runner->Slave = handle;
    } else if constexpr (requires { runner->AxesGroup; }) {
      runner->AxesGroup = handle;
    } else {
      runner->Axis = handle;
    }
  }
  BlockRunner<T> runner;
};

// Axes 0 and 2 are masters, axis 1 (or the group of axes 1 and 2) is what
// the block commands and what is released.
constexpr std::uint32_t kMaster = 0, kAxis = 1, kMaster2 = 2;

class LostAxis;
using Setup = std::function<std::unique_ptr<Probe>(LostAxis&, bool shortMove)>;

enum Traits : unsigned {
  kMoving = 1,     // the axis must move before the block starts (Halt, Stop)
  kCoupled = 2,    // the master axes move first
  kBuffers = 4,    // accepts the buffered mode
  kCompletes = 8,  // ends with `Done` on a short move
  kGroup = 16,     // commands the group
};

struct Row {
  const char* name;
  Setup make;
  unsigned traits;
};

class LostAxis : public ::testing::Test {
 public:
  void Start(bool group) {
    Clear();
    AxisBenchConfig config;
    config.axes = 3;
    config.createLock = 1;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(30), 0u);
    group_ = 0;
    if (group) {
      ASSERT_EQ(MakeGroup(R(), {bench_.Handle(kAxis), bench_.Handle(kMaster2)}, &group_), AXO_OK);
    }
  }
  void TearDown() override { Clear(); }
  // The blocks and tables of the last bench, before it goes.
  void Clear() {
    runs_.clear();
    drivers_.clear();
    select_.reset();
    for (const std::uint32_t t : tables_) EXPECT_EQ(AXO_CamRefRelease(R(), t), AXO_OK);
    tables_.clear();
  }
  QelRefRegistryEntity* R() { return bench_.Registry(); }
  std::uint32_t H(std::uint32_t i) const { return bench_.Handle(i); }
  std::uint32_t Group() const { return group_; }

  template <class T>
  TypedProbe<T>& Make(AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*),
                      std::unique_ptr<Probe>& into) {
    auto probe = std::make_unique<TypedProbe<T>>(create, release);
    EXPECT_EQ(probe->runner.Make(R()), AXO_OK);
    TypedProbe<T>& made = *probe;
    into = std::move(probe);
    return made;
  }

  // The other blocks, then one cycle.
  void Cycle() {
    for (auto& run : runs_) run();
    ASSERT_EQ(bench_.Step(1), 0u);
  }
  // A MoveVelocity holding axis i at 10, run every cycle from now on.
  void Drive(std::uint32_t i) {
    auto v = std::make_unique<TypedProbe<AXO_FbMoveVelocity>>(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease);
    ASSERT_EQ(v->runner.Make(R()), AXO_OK);
    v->runner->Axis = H(i);
    v->runner->Velocity = 10.0;
    v->runner->Acceleration = 500.0;
    v->runner->Jerk = 5000.0;
    Probe* p = v.get();
    runs_.push_back([p] { p->Run(1); });
    drivers_.push_back(std::move(v));
    auto& r = static_cast<TypedProbe<AXO_FbMoveVelocity>*>(p)->runner;
    for (int k = 0; k < 2000 && r->InVelocity == 0; ++k) Cycle();
    ASSERT_EQ(r->InVelocity, 1u) << r->ErrorID;
  }
  // A long move the block's command is buffered behind.
  std::unique_ptr<Probe> First(bool group) {
    std::unique_ptr<Probe> first;
    if (group) {
      auto& m = Make(AXO_FbMoveLinearRelativeCreate, AXO_FbMoveLinearRelativeRelease, first).runner;
      m->AxesGroup = group_;
      m->Distance[0] = 1000.0;
      m->Velocity = 10.0;
      m->Acceleration = 500.0;
      m->Jerk = 5000.0;
    } else {
      auto& m = Make(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease, first).runner;
      m->Axis = H(kAxis);
      m->Position = 1000.0;
      m->Velocity = 10.0;
      m->Acceleration = 500.0;
      m->Deceleration = 500.0;
      m->Jerk = 5000.0;
    }
    return first;
  }
  // A cam table rising by 50 over 100, selected for master 0 and slave 1.
  std::uint32_t SelectedCam() {
    const char text[] = "0,2,0,0\n0,0,POLYNOM,0,0\n100,50,POLYNOM,0,0\n200,100,POLYNOM,0,0\n";
    std::uint32_t table = 0;
    EXPECT_EQ(AXO_CamRefCreateFromCsv(R(), text, sizeof text - 1, &table), AXO_OK);
    tables_.push_back(table);
    select_ = std::make_unique<TypedProbe<AXO_FbCamTableSelect>>(
        AXO_FbCamTableSelectCreate, AXO_FbCamTableSelectRelease, ExecuteStates<AXO_FbCamTableSelect>);
    EXPECT_EQ(select_->runner.Make(R()), AXO_OK);
    select_->runner->Master = H(kMaster);
    select_->runner->Slave = H(kAxis);
    select_->runner->CamTable = table;
    select_->runner->Periodic = 1;
    EXPECT_EQ(select_->Run(1).errorId, AXO_OK);
    return select_->runner->CamTableID;
  }
  // The axis or the group goes.
  void Release(bool group) {
    if (group) {
      BlockRunner<AXO_FbUngroupAllAxes> ungroup(AXO_FbUngroupAllAxesCreate, AXO_FbUngroupAllAxesRelease,
                                                ExecuteStates<AXO_FbUngroupAllAxes>);
      ASSERT_EQ(ungroup.Make(R()), AXO_OK);
      ungroup->AxesGroup = group_;
      ASSERT_EQ(ungroup.Run(1).errorId, AXO_OK);
      return;
    }
    ASSERT_EQ(AXO_AxisRefRelease(R(), H(kAxis)), AXO_OK);
    bench_.Forget(kAxis);
  }
  // The axis again under its old name, powered: its handle.
  std::uint32_t Recreate() {
    const AxoFullAxisConfiguration c = bench_.Configuration("Axis1", kAxis);
    std::uint32_t handle = 0;
    EXPECT_EQ(AXO_AxisRefCreate(&handle, &c, 1, R()), AXO_OK);
    bench_.Replace(kAxis, handle);
    bench_.PowerAll();
    for (int k = 0; k < 30; ++k) Cycle();
    return handle;
  }
  // After the release: the next Run fails with code and leaves Busy (with
  // `Execute` high, or fallen first: the failure shows for that one Run),
  // the cycle goes on, and a new edge fails again.
  void ExpectLost(Probe& b, AXO_Result code, const std::string& what, bool fallFirst = false) {
    Out o = b.Run(fallFirst ? 0 : 1);
    EXPECT_EQ(o.error, 1u) << what;
    EXPECT_EQ(o.errorId, code) << what;
    EXPECT_EQ(o.busy, 0u) << what;
    Cycle();
    o = b.Run(0);
    EXPECT_EQ(o.busy + o.done + o.error, 0u) << what;
    o = b.Run(1);
    EXPECT_EQ(o.error, 1u) << what << " (new edge)";
    EXPECT_EQ(o.errorId, code) << what << " (new edge)";
    EXPECT_EQ(o.busy, 0u) << what << " (new edge)";
    Cycle();
    EXPECT_EQ(b.Run(1).errorId, code) << what;
  }

  AxisBench bench_;
  std::uint32_t group_ = 0;
  std::vector<std::function<void()>> runs_;
  std::vector<std::unique_ptr<Probe>> drivers_;
  std::unique_ptr<TypedProbe<AXO_FbCamTableSelect>> select_;
  std::vector<std::uint32_t> tables_;
};

// A block on axis 1 (the slave; the group) and the masters, with the
// dynamics where its record has them; then set(record, shortMove) fills its
// own inputs, the long or short form.
template <class T, class Set>
Setup Block(AXO_Result (*create)(QelRefRegistryEntity*, T**), void (*release)(T*), Set set) {
  return [create, release, set](LostAxis& f, bool shortMove) {
    std::unique_ptr<Probe> p;
    T& r = *f.Make(create, release, p).runner;
    if constexpr (requires { r.Axis; }) r.Axis = f.H(kAxis);
    if constexpr (requires { r.Slave; }) r.Slave = f.H(kAxis);
    if constexpr (requires { r.Master; }) r.Master = f.H(kMaster);
    if constexpr (requires { r.Master2; }) {
      r.Master1 = f.H(kMaster);
      r.Master2 = f.H(kMaster2);
    }
    if constexpr (requires { r.AxesGroup; }) r.AxesGroup = f.Group();
    if constexpr (requires { r.Velocity; }) r.Velocity = 10.0;
    if constexpr (requires { r.Acceleration; }) r.Acceleration = 500.0;
    if constexpr (requires { r.Deceleration; }) r.Deceleration = 500.0;
    if constexpr (requires { r.Jerk; }) r.Jerk = 5000.0;
    set(r, shortMove);
    return p;
  };
}

#define BLOCK(Name, set) Block(AXO_Fb##Name##Create, AXO_Fb##Name##Release, set)

// Every single-axis and group motion block (axis 1 at 0, the masters at 10
// when coupled).
std::vector<Row> Rows() {
  const auto none = [](auto&, bool) {};
  const auto length = [](bool shortMove) { return shortMove ? 0.5 : 1000.0; };
  const auto brake = [](auto& r, bool) {
    r.Deceleration = 5.0;  // two seconds of braking from 10
    r.Jerk = 50.0;
  };
  const auto circle = [length](auto& r, bool shortMove) {
    r.AuxPoint[0] = r.AuxPoint[1] = length(shortMove) / 2;
    r.EndPoint[0] = length(shortMove);
  };
  return {
      {"MoveAbsolute", BLOCK(MoveAbsolute, [length](auto& r, bool s) { r.Position = length(s); }),
       kBuffers | kCompletes},
      {"MoveRelative", BLOCK(MoveRelative, [length](auto& r, bool s) { r.Distance = length(s); }),
       kBuffers | kCompletes},
      {"MoveVelocity", BLOCK(MoveVelocity, none), kBuffers},
      {"MoveContinuousAbsolute", BLOCK(MoveContinuousAbsolute,
                                       [](auto& r, bool) {
                                         r.Position = 1000.0;
                                         r.EndVelocity = 5.0;
                                       }),
       kBuffers},
      {"MoveContinuousRelative", BLOCK(MoveContinuousRelative,
                                       [](auto& r, bool) {
                                         r.Distance = 1000.0;
                                         r.EndVelocity = 5.0;
                                       }),
       kBuffers},
      {"Halt", BLOCK(Halt, brake), kMoving | kBuffers | kCompletes},
      {"Stop", BLOCK(Stop, brake), kMoving},
      {"Home", BLOCK(Home, [](auto& r, bool) { r.HomingMethod = 0xFE; }), 0},
      {"GearIn", BLOCK(GearIn, none), kCoupled | kBuffers},
      {"GearInPos", BLOCK(GearInPos,
                          [](auto& r, bool) {
                            r.MasterSyncPosition = 1e6;  // far ahead: the slave keeps approaching
                            r.SlaveSyncPosition = 100.0;
                            r.Velocity = 100.0;
                          }),
       kCoupled},
      {"CamIn",
       [](LostAxis& f, bool shortMove) {
         const std::uint32_t selected = f.SelectedCam();
         return BLOCK(CamIn, [selected](auto& r, bool) { r.CamTableID = selected; })(f, shortMove);
       },
       kCoupled},
      {"CombineAxes", BLOCK(CombineAxes, none), kCoupled},
      {"MoveLinearAbsolute", BLOCK(MoveLinearAbsolute,
                                   [length](auto& r, bool s) { r.Position[0] = r.Position[1] = length(s); }),
       kGroup | kBuffers | kCompletes},
      {"MoveLinearRelative", BLOCK(MoveLinearRelative, [length](auto& r, bool s) { r.Distance[0] = length(s); }),
       kGroup | kBuffers | kCompletes},
      {"MoveCircularAbsolute", BLOCK(MoveCircularAbsolute, circle), kGroup | kBuffers | kCompletes},
      {"MoveCircularRelative", BLOCK(MoveCircularRelative, circle), kGroup | kBuffers | kCompletes},
  };
}

#undef BLOCK

TEST_F(LostAxis, ABusyBlockEndsWithTheLostCodeAndAnAxisMadeAgainIsANewOne) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const bool group = (row.traits & kGroup) != 0;
    const AXO_Result code = group ? AXO_E_NO_GROUP : AXO_E_NO_AXIS;
    Start(group);
    if ((row.traits & kCoupled) != 0) {
      Drive(kMaster);
      Drive(kMaster2);
    }
    if ((row.traits & kMoving) != 0) Drive(kAxis);
    std::unique_ptr<Probe> b = row.make(*this, false);
    ASSERT_NE(b, nullptr);
    Out o = b->Run(1);
    // A group is released only while it stands: its block is queued.
    for (int k = 0; k < 5 && !group; ++k) {
      Cycle();
      o = b->Run(1);
    }
    ASSERT_EQ(o.busy, 1u) << o.errorId;
    ASSERT_EQ(o.error, 0u) << o.errorId;
    Release(group);
    ExpectLost(*b, code, std::string(row.name) + " busy");
    if (group) continue;
    // The name again: the block's old handle names nothing; the new handle
    // starts it on the new axis.
    const std::uint32_t again = Recreate();
    ASSERT_NE(again, 0u);
    b->Run(0);
    EXPECT_EQ(b->Run(1).errorId, code) << "the old handle";
    b->Run(0);
    b->Target(again);
    if ((row.traits & kMoving) != 0) Drive(kAxis);
    o = b->Run(1);
    Cycle();
    o = b->Run(1);
    EXPECT_EQ(o.error, 0u) << "on the new axis: " << o.errorId;
    EXPECT_EQ(o.busy + o.done, 1u) << "on the new axis";
    b.reset();
  }
}

TEST_F(LostAxis, ABufferedBlockAndTheCommandItWaitsForBothEnd) {
  for (const Row& row : Rows()) {
    if ((row.traits & kBuffers) == 0) continue;
    SCOPED_TRACE(row.name);
    const bool group = (row.traits & kGroup) != 0;
    const AXO_Result code = group ? AXO_E_NO_GROUP : AXO_E_NO_AXIS;
    Start(group);
    if ((row.traits & kCoupled) != 0) Drive(kMaster);
    std::unique_ptr<Probe> first = First(group);
    Out o = first->Run(1);
    for (int k = 0; k < 5 && !group; ++k) {
      Cycle();
      o = first->Run(1);
    }
    ASSERT_EQ(o.busy, 1u) << o.errorId;
    std::unique_ptr<Probe> b = row.make(*this, false);
    b->Buffered();
    o = b->Run(1);
    if (!group) {
      Cycle();
      first->Run(1);
      o = b->Run(1);
    }
    ASSERT_EQ(o.busy, 1u) << o.errorId;
    ASSERT_EQ(o.error, 0u) << o.errorId;
    Release(group);
    ExpectLost(*first, code, std::string(row.name) + " ahead");
    ExpectLost(*b, code, std::string(row.name) + " buffered", true);
  }
}

TEST_F(LostAxis, ADoneBlockKeepsDoneAndItsNextEdgeFinds) {
  for (const Row& row : Rows()) {
    if ((row.traits & kCompletes) == 0) continue;
    SCOPED_TRACE(row.name);
    const bool group = (row.traits & kGroup) != 0;
    const AXO_Result code = group ? AXO_E_NO_GROUP : AXO_E_NO_AXIS;
    Start(group);
    std::unique_ptr<Probe> b = row.make(*this, true);
    Out o = b->Run(1);
    for (int k = 0; k < 5000 && o.done == 0 && o.error == 0; ++k) {
      Cycle();
      o = b->Run(1);
    }
    ASSERT_EQ(o.done, 1u) << o.errorId;
    Release(group);
    o = b->Run(1);
    EXPECT_EQ(o.done, 1u);
    EXPECT_EQ(o.busy + o.error, 0u);
    Cycle();
    o = b->Run(0);
    EXPECT_EQ(o.busy + o.done + o.error, 0u);
    o = b->Run(1);
    EXPECT_EQ(o.error, 1u);
    EXPECT_EQ(o.errorId, code);
    EXPECT_EQ(o.busy, 0u);
  }
}

}  // namespace
}  // namespace Qel::Axo::Test::lost_axis
