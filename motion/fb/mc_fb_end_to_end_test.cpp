// The blocks as a host uses them: only public headers, only the shared
// library's exported calls. The environment, a simulated drive object and
// the axes are set up with AXO_EnvCreate, QelRefRegistryAttachObject and
// AXO_AxisRefCreate; every command goes through a block's Create, its
// record's Run and its Release. After every cycle each axis is sampled
// through the interface (commanded position, velocity and acceleration by
// AXO_ReadParameterAxisRef, the state by a ReadStatus block) and the whole
// run is checked: the kinematic limits, the allowed state changes and the
// rules of every block's outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "bench_messages.h"
#include "block_flags.h"
#include "cycle_runner/qel_cycle_proc.h"
#include "drive_simulation/drive_sim.h"
#include "kinematic_checks.h"
#include "message_ring/message_ring.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_env.h"
#include "motion_engine/axo_fb_cam.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_group_read.h"
#include "motion_engine/axo_fb_group_trajectory.h"
#include "motion_engine/axo_fb_halt.h"
#include "motion_engine/axo_fb_home.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_relative.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_path.h"
#include "motion_engine/axo_fb_power.h"
#include "motion_engine/axo_fb_read.h"
#include "motion_engine/axo_fb_reset.h"
#include "motion_engine/axo_fb_stop.h"
#include "motion_engine/axo_fb_unsync.h"
#include "motion_engine/axo_path_data.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo::Test {
namespace {

constexpr double kCycleS = 0.001;
constexpr KinematicLimits kAxisLimits{100.0, 1000.0, 10000.0};
constexpr const char *kDrives = "EndToEndDrives";
// Item numbers in the drive's records.
constexpr std::uint32_t kActualPowerItem = 6, kHomingStatusItem = 7;  // input
constexpr std::uint32_t kTargetPositionItem = 7;                      // output

// What drove a state change in a cycle.
enum Cause : unsigned {
  kByNothing = 0,
  kByPower = 1u << 0,     // a Power block enabled on the axis
  kByMove = 1u << 1,      // a motion block executing on the axis or group
  kByReset = 1u << 2,     // a Reset executing on the axis or group
  kByFault = 1u << 3,     // the test made the drive report a fault
  kByStop = 1u << 4,      // a Stop (GroupStop) with Execute high
  kByHome = 1u << 5,      // a Home executing on the axis
  kByCoupling = 1u << 6,  // a gear or cam block executing with the axis as slave
  kByPowerOff = 1u << 7,  // a Power block on the axis with Enable low
  kByEnable = 1u << 8,    // a GroupEnable executing on the group
  kByDisable = 1u << 9,   // a GroupDisable executing on the group
  kInGroup = 1u << 10,    // the axis is a member of a group (whose state it follows)
};

enum Subject : unsigned { kAxis, kGroup };

// The state changes allowed, with what must be at work for each and what
// must not. Any change not in the table, or without its cause, breaks the
// state diagram.
struct Transition {
  Subject subject;
  std::uint32_t from, to;
  unsigned cause;          // one of these must be present (kByNothing: none needed)
  unsigned forbidden = 0;  // none of these may be present in the cycle that made the change
};
constexpr std::uint32_t kDisabled = AXO_AXIS_STATE_DISABLED, kStandStill = AXO_AXIS_STATE_STAND_STILL,
                        kDiscrete = AXO_AXIS_STATE_DISCRETE_MOTION, kContinuous = AXO_AXIS_STATE_CONTINUOUS_MOTION,
                        kSynchronized = AXO_AXIS_STATE_SYNCHRONIZED_MOTION, kStopping = AXO_AXIS_STATE_STOPPING,
                        kHoming = AXO_AXIS_STATE_HOMING, kErrorStop = AXO_AXIS_STATE_ERROR_STOP;
constexpr std::uint32_t kGroupDisabled = AXO_GROUP_STATE_DISABLED, kStandby = AXO_GROUP_STATE_STANDBY,
                        kMoving = AXO_GROUP_STATE_MOVING, kGroupStopping = AXO_GROUP_STATE_STOPPING,
                        kGroupErrorStop = AXO_GROUP_STATE_ERROR_STOP;
constexpr Transition kAllowed[] = {
    // Power on and off; a moving axis with stop policy 1 brakes in Stopping first.
    {kAxis, kDisabled, kStandStill, kByPower},
    {kAxis, kStandStill, kDisabled, kByPowerOff},
    {kAxis, kStopping, kDisabled, kByPowerOff},
    // Motion commands.
    {kAxis, kStandStill, kDiscrete, kByMove},
    {kAxis, kStandStill, kContinuous, kByMove},
    {kAxis, kDiscrete, kStandStill, kByNothing},
    {kAxis, kDiscrete, kContinuous, kByMove},
    {kAxis, kContinuous, kDiscrete, kByMove},
    // Couplings; Unsync leaves them in ContinuousMotion, Halt in DiscreteMotion.
    {kAxis, kStandStill, kSynchronized, kByCoupling},
    {kAxis, kDiscrete, kSynchronized, kByCoupling},
    {kAxis, kContinuous, kSynchronized, kByCoupling},
    {kAxis, kSynchronized, kContinuous, kByMove},
    {kAxis, kSynchronized, kDiscrete, kByMove},
    // A group's member axes follow it: SynchronizedMotion while it moves,
    // StandStill in Standby.
    {kAxis, kStandStill, kSynchronized, kInGroup},
    {kAxis, kSynchronized, kStandStill, kInGroup},
    // Homing only through Home.
    {kAxis, kStandStill, kHoming, kByHome},
    {kAxis, kHoming, kStandStill, kByNothing},
    // Stop (or Power's braking) from any enabled state; out of Stopping
    // only once no Stop holds the axis.
    {kAxis, kStandStill, kStopping, kByStop | kByPowerOff},
    {kAxis, kDiscrete, kStopping, kByStop | kByPowerOff},
    {kAxis, kContinuous, kStopping, kByStop | kByPowerOff},
    {kAxis, kSynchronized, kStopping, kByStop | kByPowerOff},
    {kAxis, kHoming, kStopping, kByStop | kByPowerOff},
    {kAxis, kStopping, kStandStill, kByNothing, kByStop},
    // Faults; out of ErrorStop only through Reset.
    {kAxis, kStandStill, kErrorStop, kByFault},
    {kAxis, kDiscrete, kErrorStop, kByFault},
    {kAxis, kContinuous, kErrorStop, kByFault},
    {kAxis, kSynchronized, kErrorStop, kByFault},
    {kAxis, kStopping, kErrorStop, kByFault},
    {kAxis, kHoming, kErrorStop, kByFault},
    {kAxis, kDisabled, kErrorStop, kByFault},
    {kAxis, kErrorStop, kDisabled, kByReset},
    // Groups.
    {kGroup, kGroupDisabled, kStandby, kByEnable},
    {kGroup, kStandby, kGroupDisabled, kByDisable},
    {kGroup, kStandby, kMoving, kByMove},
    {kGroup, kMoving, kStandby, kByNothing},
    {kGroup, kStandby, kGroupStopping, kByStop},
    {kGroup, kMoving, kGroupStopping, kByStop},
    {kGroup, kGroupStopping, kStandby, kByNothing, kByStop},
    {kGroup, kStandby, kGroupErrorStop, kByFault},
    {kGroup, kMoving, kGroupErrorStop, kByFault},
    {kGroup, kGroupStopping, kGroupErrorStop, kByFault},
    {kGroup, kGroupErrorStop, kStandby, kByReset},
};

// required: the causes of the cycle that made the change and of the one
// that showed it; made: those of the cycle that made it.
std::string CheckTransition(Subject subject, std::uint32_t from, std::uint32_t to, unsigned required, unsigned made) {
  if (from == to) return "";
  for (const Transition &t : kAllowed) {
    if (t.subject != subject || t.from != from || t.to != to) continue;
    if ((t.cause == kByNothing || (t.cause & required) != 0) && (t.forbidden & made) == 0) return "";
  }
  return std::string(subject == kAxis ? "axis" : "group") + " state " + std::to_string(from) + " -> " +
         std::to_string(to) + " with causes " + std::to_string(required) + " (" + std::to_string(made) + ")";
}

AXO_AxisState StateOf(const AXO_FbReadStatus &s) {
  if (s.ErrorStop) return AXO_AXIS_STATE_ERROR_STOP;
  if (s.Disabled) return AXO_AXIS_STATE_DISABLED;
  if (s.Stopping) return AXO_AXIS_STATE_STOPPING;
  if (s.Homing) return AXO_AXIS_STATE_HOMING;
  if (s.StandStill) return AXO_AXIS_STATE_STAND_STILL;
  if (s.DiscreteMotion) return AXO_AXIS_STATE_DISCRETE_MOTION;
  if (s.ContinuousMotion) return AXO_AXIS_STATE_CONTINUOUS_MOTION;
  if (s.SynchronizedMotion) return AXO_AXIS_STATE_SYNCHRONIZED_MOTION;
  return AXO_AXIS_STATE_DETACHED;
}

std::uint32_t GroupStateOf(const AXO_FbGroupReadStatus &s) {
  if (s.GroupErrorStop) return kGroupErrorStop;
  if (s.GroupDisabled) return kGroupDisabled;
  if (s.GroupStopping) return kGroupStopping;
  if (s.GroupHoming) return AXO_GROUP_STATE_HOMING;
  if (s.GroupStandby) return kStandby;
  if (s.GroupMoving) return kMoving;
  return 0;
}

// One row of a block's Run as the flag checker takes it. From outside, a
// block has ended once it shows Done, CommandAborted or Error and neither
// Busy nor Active: that stands for its internal end state (a block holding
// its goal shows Done with Busy, which its rules allow or refuse).
template <class T>
RunRow RowOf(const T &r, std::uint64_t run, bool laterCommand) {
  RunRow row{};
  row.run = run;
  if constexpr (requires { r.Execute; }) row.input = r.Execute;
  if constexpr (requires { r.Enable; }) row.input = r.Enable;
  if constexpr (requires { r.Done; }) row.done = r.Done;
  if constexpr (requires { r.Busy; }) row.busy = r.Busy;
  if constexpr (requires { r.Active; }) row.active = r.Active;
  if constexpr (requires { r.CommandAborted; }) row.aborted = r.CommandAborted;
  if constexpr (requires { r.Error; }) row.error = r.Error;
  if constexpr (requires { r.Valid; }) row.valid = r.Valid;
  row.errorId = r.ErrorID;
  row.mainState = (row.done || row.aborted || row.error) && !row.busy && !row.active ? 1u : 0u;
  row.laterCommand = laterCommand;
  return row;
}

// A block on the host's side: made by its exported Create, run through its
// record's entry once per cycle, released by its exported Release.
class Block {
 public:
  virtual ~Block() = default;
  virtual void Run() = 0;
  virtual std::uint32_t Axis() const = 0;   // the axis it commands (a coupling's slave), or 0
  virtual std::uint32_t Group() const = 0;  // the group it commands, or 0
  virtual bool InputHigh() const = 0;
  unsigned cause = kByNothing;     // what it drives while its input is high
  unsigned causeLow = kByNothing;  // ... and while it is low (Power: power off)
  // The axis states an Active block's command requires (0: not checked).
  std::uint32_t activeStates = 0;
  FlagRules rules;
  bool laterCommand = false;  // a later command took its axis (CommandAborted allowed)
  std::vector<RunRow> rows;
  std::string name;
};

template <class T>
class HostBlock final : public Block {
 public:
  HostBlock(AXO_Result (*create)(QelRefRegistryEntity *, T **), void (*release)(T *), QelRefRegistryEntity *registry)
      : release_(release) {
    created = create(registry, &record_);
  }
  ~HostBlock() override {
    if (record_ != nullptr) release_(record_);
  }
  void Run() override {
    record_->Run(record_);
    rows.push_back(RowOf(*record_, rows.size(), laterCommand));
  }
  std::uint32_t Axis() const override {
    if constexpr (requires { record_->Slave; }) {
      return record_->Slave;
    } else if constexpr (requires { record_->Axis; }) {
      return record_->Axis;
    } else {
      return 0;
    }
  }
  std::uint32_t Group() const override {
    if constexpr (requires { record_->AxesGroup; }) {
      return record_->AxesGroup;
    } else {
      return 0;
    }
  }
  bool InputHigh() const override {
    if constexpr (requires { record_->Execute; }) {
      return record_->Execute != 0;
    } else {
      return record_->Enable != 0;
    }
  }
  T *operator->() { return record_; }
  AXO_Result created = 0;

 private:
  void (*release_)(T *);
  T *record_ = nullptr;
};

class EndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    StopProxy();
    Stop();
  }

  // From now on the blocks run on a proxy thread of their own, as the proxy
  // server runs a client's blocks: the test thread hands the cycle's Runs to
  // it and steps the motion cycle once they are done, never both at once.
  void StartProxy() {
    proxy_ = std::thread([this] {
      for (;;) {
        go_.acquire();
        if (quit_) return;
        RunBlocks();
        done_.release();
      }
    });
  }
  void StopProxy() {
    if (!proxy_.joinable()) return;
    quit_ = true;
    go_.release();
    proxy_.join();
  }

  void Start(std::uint32_t axes) {
    QelMessageBufferSetup(0x70000000u, 0x0FFFFF00u);
    ASSERT_EQ(AXO_EnvCreate(&env_, 0, 4, forwardCycles_, 0, 0, kCycleS), AXO_ENV_OK);
    registry_ = AXO_EnvToRefRegistry(env_);
    ASSERT_NE(registry_, nullptr);
    ASSERT_EQ(QelDriveSimCreate(8, 4, &sim_), QEL_DRIVE_SIM_OK);
    ASSERT_EQ(QelRefRegistryAttachObject(registry_, QelDriveSimProfile(sim_), kDrives, &driveHandle_),
              QEL_REF_REGISTRY_OK);
    for (std::uint32_t i = 0; i < axes; ++i) {
      AxoFullAxisConfiguration c{};
      std::snprintf(c.name, sizeof c.name, "E2E%u", i);
      c.positionScale = 1000.0;
      c.velocityScale = 1000.0;
      c.maxVelocity = kAxisLimits.velocity;
      c.maxAcceleration = kAxisLimits.acceleration;
      c.maxJerk = kAxisLimits.jerk;
      c.applicationMode = AXO_APPLICATION_MODE_POSITION;
      std::snprintf(c.primaryProfile.name, sizeof c.primaryProfile.name, "%s", kDrives);
      c.primaryProfile.handle = driveHandle_;
      c.primaryProfile.data = i;
      if (configure_) configure_(i, c);
      std::uint32_t handle = 0;
      ASSERT_EQ(AXO_AxisRefCreate(&handle, &c, 0, registry_), AXO_OK);
      handles_.push_back(handle);
      // The drive answers the items Power checks as a real drive does.
      ASSERT_EQ(QelDriveSimSetScripted(QelDriveSimFind(sim_, i), 1), QEL_DRIVE_SIM_OK);
      auto *status = Add(AXO_FbReadStatusCreate, AXO_FbReadStatusRelease, "ReadStatus", kByNothing);
      (*status)->Axis = handle;
      (*status)->Enable = 1;
      status_.push_back(status);
    }
    samples_.assign(axes, {});
    states_.assign(axes, {});
    belt_.assign(axes, 0.0);
  }

  // Two or more axes made one group by AddAxisToGroup blocks (the first asks
  // for a new group), enabled by GroupEnable; its state sampled from then on.
  std::uint32_t MakeGroup(const std::vector<std::uint32_t> &axes) {
    std::uint32_t group = 0;
    for (std::uint32_t slot = 0; slot < axes.size(); ++slot) {
      auto *add = Add(AXO_FbAddAxisToGroupCreate, AXO_FbAddAxisToGroupRelease, "AddAxisToGroup", kByNothing);
      (*add)->AxesGroup = group;
      (*add)->Axis = handles_[axes[slot]];
      (*add)->IdentInGroup = slot;
      (*add)->Execute = 1;
      Cycle();
      EXPECT_EQ((*add)->Done, 1u) << (*add)->ErrorID;
      group = (*add)->AxesGroup;
    }
    auto *status = Add(AXO_FbGroupReadStatusCreate, AXO_FbGroupReadStatusRelease, "GroupReadStatus", kByNothing);
    (*status)->AxesGroup = group;
    (*status)->Enable = 1;
    groups_.push_back({group, status, axes, {}});
    auto *enable = Add(AXO_FbGroupEnableCreate, AXO_FbGroupEnableRelease, "GroupEnable", kByEnable);
    (*enable)->AxesGroup = group;
    (*enable)->Execute = 1;
    Cycles(10, [&] { return (*enable)->Done != 0; });
    EXPECT_EQ((*enable)->Done, 1u) << (*enable)->ErrorID;
    Cycle();  // the group's state read after the enable
    return group;
  }

  void Stop() {
    groups_.clear();
    blocks_.clear();
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
    cleanups_.clear();
    differenced_.clear();
    activeFaults_.clear();
    status_.clear();
    power_.clear();
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) AXO_AxisRefRelease(registry_, *it);
    handles_.clear();
    if (driveHandle_ != 0) QelRefRegistryDetachObject(registry_, driveHandle_);
    driveHandle_ = 0;
    QelDriveSimRelease(sim_);
    sim_ = nullptr;
    if (env_ != nullptr) AXO_EnvRelease(env_);
    env_ = nullptr;
  }

  template <class T>
  HostBlock<T> *Add(AXO_Result (*create)(QelRefRegistryEntity *, T **), void (*release)(T *), const char *name,
                    unsigned cause, std::uint32_t activeStates = 0, FlagRules rules = {}) {
    auto b = std::make_unique<HostBlock<T>>(create, release, registry_);
    EXPECT_EQ(b->created, AXO_OK) << name;
    b->cause = cause;
    b->activeStates = activeStates;
    b->rules = rules;
    b->name = name;
    HostBlock<T> *raw = b.get();
    blocks_.push_back(std::move(b));
    return raw;
  }

  // One host cycle: every block's Run in creation order, one motion cycle,
  // then each axis and group sampled through the interface. A block that
  // shows Active finds the axis in a state its command requires.
  void Cycle() {
    std::vector<unsigned> causes(handles_.size(), kByNothing), groupCauses(groups_.size(), kByNothing);
    for (auto &b : blocks_) {
      b->Run();
      const unsigned cause = b->InputHigh() ? b->cause : b->causeLow;
      for (std::size_t i = 0; i < handles_.size(); ++i) {
        if (handles_[i] != b->Axis()) continue;
        causes[i] |= cause;
        if (b->activeStates != 0 && b->rows.back().active != 0 && (State(i) & b->activeStates) == 0) {
          activeFaults_.push_back(b->name + " Active in axis state " + std::to_string(State(i)) + " at run " +
                                  std::to_string(b->rows.size() - 1));
        }
      }
      for (std::size_t g = 0; g < groups_.size(); ++g) {
        if (groups_[g].handle != b->Group() || b->Group() == 0) continue;
        groupCauses[g] |= cause;
        // A group's command moves its member axes.
        for (const std::uint32_t a : groups_[g].axes) causes[a] |= cause;
      }
    }
    ASSERT_EQ(QelCycleProcStep(AXO_EnvToCycleProc(env_), 1), 0u);
    if (paceS_ > 0) std::this_thread::sleep_for(std::chrono::duration<double>(paceS_));
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      double p = 0, v = 0, a = 0;
      ASSERT_EQ(AXO_ReadParameterAxisRef(registry_, handles_[i], AXO_PARAM_CommandedPosition, &p), AXO_OK);
      ASSERT_EQ(AXO_ReadParameterAxisRef(registry_, handles_[i], AXO_PARAM_CommandedVelocity, &v), AXO_OK);
      ASSERT_EQ(AXO_ReadParameterAxisRef(registry_, handles_[i], AXO_PARAM_CommandedAcceleration, &a), AXO_OK);
      // The ReadStatus ran before this cycle: its state is the one the
      // cycle started from.
      const AXO_AxisState s = State(i);
      samples_[i].push_back({p, v, a, s, false, 0});
      states_[i].push_back({s, causes[i] | faultCause_});
    }
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      for (const std::uint32_t a : groups_[g].axes) states_[a].back().causes |= kInGroup;
      groups_[g].states.push_back({GroupStateOf(*groups_[g].status->operator->()), groupCauses[g] | faultCause_});
    }
  }

  void RunBlocks() {
    for (auto &b : blocks_) b->Run();
  }

  void Cycles(std::uint32_t n, const std::function<bool()> &until = nullptr) {
    for (std::uint32_t k = 0; k < n; ++k) {
      Cycle();
      if (until && until()) return;
    }
  }

  // Every recorded cycle against the limits, the state diagram and the
  // block output rules; each group's path speed against pathSpeed_.
  void CheckRun() {
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      // The limits hold while the axis is commanded: a faulted or disabled
      // drive takes its set-point back to where it stands. A sample holds
      // the state its cycle started from (the next one the state it left).
      const auto enabled = [&](std::size_t k) {
        return k >= samples_[i].size() || (states_[i][k].state != AXO_AXIS_STATE_ERROR_STOP &&
                                           states_[i][k].state != AXO_AXIS_STATE_DISABLED);
      };
      // A modulo axis's position is taken off its belt first.
      std::vector<AxisSample> unwrapped = samples_[i];
      for (std::size_t k = 1, turns = 0; belt_[i] > 0 && k < unwrapped.size(); ++k) {
        const double step = samples_[i][k].position - samples_[i][k - 1].position;
        if (step < -belt_[i] / 2) ++turns;
        if (step > belt_[i] / 2) --turns;
        unwrapped[k].position += static_cast<double>(turns) * belt_[i];
      }
      const auto differenced = [&](std::size_t k) {
        return std::any_of(differenced_.begin(), differenced_.end(),
                           [&](const Differenced &d) { return d.axis == i && k >= d.from && k < d.to; });
      };
      for (const Differenced &d : differenced_) {
        if (d.axis == i) {
          EXPECT_EQ(VerifyDifferenced(unwrapped, d.from, d.to), "") << "axis " << i;
        }
      }
      std::vector<AxisSample> commanded;
      for (std::size_t k = 0; k <= samples_[i].size(); ++k) {
        const bool held = k < samples_[i].size() && (states_[i][k].causes & kByFault) == 0 && enabled(k) &&
                          enabled(k + 1) && !differenced(k);
        if (held) {
          commanded.push_back(unwrapped[k]);
          continue;
        }
        EXPECT_EQ(VerifyAxis(commanded, kAxisLimits, kCycleS, 0), "") << "axis " << i << " up to sample " << k;
        commanded.clear();
      }
      CheckStates(kAxis, states_[i], "axis " + std::to_string(i));
    }
    for (const GroupTrack &g : groups_) {
      CheckStates(kGroup, g.states, "group " + std::to_string(g.handle));
      if (pathSpeed_ <= 0) continue;
      std::vector<const std::vector<AxisSample> *> members;
      for (const std::uint32_t a : g.axes) members.push_back(&samples_[a]);
      EXPECT_EQ(VerifyPathSpeed(members, pathSpeed_), "") << "group " << g.handle;
    }
    for (const auto &b : blocks_) EXPECT_EQ(CheckFlags(b->rows, b->rules), "") << b->name;
    for (const std::string &f : activeFaults_) ADD_FAILURE() << f;
  }

  // A cam slave's set-point: velocity and acceleration are the backward
  // differences of its positions over the cycle (so they trail the position
  // by half a cycle, which the constant-jerk seam test of VerifyAxis does not
  // model); all three within the axis's limits, entered without a jump.
  static std::string VerifyDifferenced(const std::vector<AxisSample> &s, std::size_t from, std::size_t to) {
    const KinematicLimits l{kAxisLimits.velocity * kLimitSlack, kAxisLimits.acceleration * kLimitSlack,
                            kAxisLimits.jerk * kLimitSlack};
    for (std::size_t k = std::max<std::size_t>(from, 1); k < to && k < s.size(); ++k) {
      const AxisSample &p = s[k - 1], &c = s[k];
      const std::string at = " at sample " + std::to_string(k);
      if (std::fabs(c.velocity) > l.velocity || std::fabs(c.acceleration) > l.acceleration) return "limit" + at;
      if (std::fabs(c.velocity - p.velocity) > l.acceleration * kCycleS + 1e-9) return "velocity step" + at;
      if (std::fabs(c.acceleration - p.acceleration) > l.jerk * kCycleS + 1e-6) return "acceleration step" + at;
      if (k == from) continue;
      if (std::fabs(c.position - p.position - c.velocity * kCycleS) > 1e-9) return "velocity off the step" + at;
      if (std::fabs(c.velocity - p.velocity - c.acceleration * kCycleS) > 1e-9) return "acceleration off" + at;
    }
    return "";
  }

  struct StateSample {
    std::uint32_t state;
    unsigned causes;
    bool operator==(std::uint32_t s) const { return state == s; }
  };
  // A change shown by sample k was made in cycle k - 1.
  static void CheckStates(Subject subject, const std::vector<StateSample> &states, const std::string &what) {
    for (std::size_t k = 1; k < states.size(); ++k) {
      const unsigned made = states[k - 1].causes;
      EXPECT_EQ(CheckTransition(subject, states[k - 1].state, states[k].state, made | states[k].causes, made), "")
          << what << " sample " << k;
    }
  }

  AXO_AxisState State(std::uint32_t axis) { return StateOf(*status_[axis]->operator->()); }
  double Commanded(std::uint32_t axis) { return samples_[axis].back().position; }
  QelDriveSimDrive *Drive(std::uint32_t axis) { return QelDriveSimFind(sim_, axis); }

  void PowerOn(std::uint32_t axis) {
    // Power shows its waits for the drive as errors that clear by themselves.
    auto *p = Add(AXO_FbPowerCreate, AXO_FbPowerRelease, "Power", kByPower, 0,
                  {.waitError = AXO_E_TARGET_POSITION_WAIT, .otherWaitError = AXO_E_ACTUAL_POWER});
    p->causeLow = kByPowerOff;
    (*p)->Axis = handles_[axis];
    (*p)->EnablePositive = (*p)->EnableNegative = 1;
    (*p)->Enable = 1;
    power_.push_back(p);
  }

  struct GroupTrack {
    std::uint32_t handle;
    HostBlock<AXO_FbGroupReadStatus> *status;
    std::vector<std::uint32_t> axes;  // indices of its members
    std::vector<StateSample> states;
  };
  AxoEnvEntity *env_ = nullptr;
  QelRefRegistryEntity *registry_ = nullptr;
  QelDriveSim *sim_ = nullptr;
  std::uint32_t driveHandle_ = 0;
  std::vector<std::uint32_t> handles_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<HostBlock<AXO_FbReadStatus> *> status_;
  std::vector<HostBlock<AXO_FbPower> *> power_;
  std::vector<std::vector<AxisSample>> samples_;
  std::vector<std::vector<StateSample>> states_;
  std::vector<GroupTrack> groups_;
  std::vector<std::string> activeFaults_;
  double pathSpeed_ = 0;  // the groups' path velocity limit (0: not checked)
  std::function<void(std::uint32_t, AxoFullAxisConfiguration &)> configure_;
  std::vector<std::function<void()>> cleanups_;  // data objects to release after the blocks
  std::vector<double> belt_;                     // per axis: the modulo length (0: none)
  // Samples [from, to) of an axis whose velocity and acceleration are
  // backward differences of its positions (a cam slave on the cam).
  struct Differenced {
    std::size_t axis, from, to;
  };
  std::vector<Differenced> differenced_;
  unsigned faultCause_ = kByNothing;
  // How many cycles ahead the blend worker plans its joins, and the real
  // time a cycle takes (0: back to back) so that the worker can keep up.
  std::int16_t forwardCycles_ = 2;
  double paceS_ = 0;
  std::thread proxy_;
  std::binary_semaphore go_{0}, done_{0};
  bool quit_ = false;  // written before go_ is released
};

class ThreeAxes : public EndToEnd {
 protected:
  void PowerAndMove(bool proxy) {
    Start(3);
    if (proxy) StartProxy();
    for (std::uint32_t i = 0; i < 3; ++i) PowerOn(i);
    Cycles(100, [&] {
      return State(0) == AXO_AXIS_STATE_STAND_STILL && State(1) == AXO_AXIS_STATE_STAND_STILL &&
             State(2) == AXO_AXIS_STATE_STAND_STILL;
    });
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(State(i), AXO_AXIS_STATE_STAND_STILL) << "axis " << i;
    // Each drive runs its homing procedure and reports it attained a little
    // later; the axes are homed one after the other.
    for (std::uint32_t i = 0; i < 3; ++i) {
      QelDriveSimItemScript attained{};
      attained.hasValue = 1;
      attained.value = 1;
      attained.valueAfter = 20;
      ASSERT_EQ(QelDriveSimScriptInput(Drive(i), kHomingStatusItem, &attained), QEL_DRIVE_SIM_OK);
      auto *home = Add(AXO_FbHomeCreate, AXO_FbHomeRelease, "Home", kByHome, kHoming);
      (*home)->Axis = handles_[i];
      (*home)->HomingMethod = 0xFE;
      (*home)->Execute = 1;
      Cycles(500, [&] { return (*home)->Done != 0 || (*home)->Error != 0; });
      ASSERT_EQ((*home)->Done, 1u) << "axis " << i << ": " << (*home)->ErrorID;
      Cycles(1);
      EXPECT_EQ(State(i), AXO_AXIS_STATE_STAND_STILL) << "axis " << i;
    }
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_NE(std::find(states_[i].begin(), states_[i].end(), kHoming), states_[i].end()) << "axis " << i;
    }
    const double targets[3][3] = {{5, -3, 10}, {-8, 2, 0.5}, {1, 1, -4}};
    std::vector<HostBlock<AXO_FbMoveAbsolute> *> moves;
    for (std::uint32_t i = 0; i < 3; ++i) {
      for (const double target : targets[i]) {
        auto *m = Add(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease, "MoveAbsolute", kByMove, kDiscrete);
        (*m)->Axis = handles_[i];
        (*m)->Position = target;
        (*m)->Velocity = 50;
        (*m)->Acceleration = (*m)->Deceleration = 500;
        (*m)->Jerk = 5000;
        (*m)->BufferMode = AXO_BUFFER_MODE_BUFFERED;
        (*m)->Execute = 1;
        moves.push_back(m);
      }
    }
    Cycles(5000, [&] {
      for (auto *m : moves) {
        if (!(*m)->Done) return false;
      }
      return true;
    });
    Cycles(3);
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(Commanded(i), targets[i][2], 1e-9) << "axis " << i;
      EXPECT_EQ(State(i), AXO_AXIS_STATE_STAND_STILL) << "axis " << i;
    }
    for (auto *m : moves) {
      EXPECT_EQ((*m)->Done, 1u);
      EXPECT_EQ((*m)->ErrorID, AXO_OK);
    }
    CheckRun();
  }
};

TEST_F(ThreeAxes, PowerAndThreeBufferedMovesEach) { PowerAndMove(false); }

// The same run with the blocks on a proxy thread: every cycle passes the same
// checks, each axis goes through the same states and ends at the same
// set-point. Cycle-exact equality with the first run is not asked: the
// planning worker is asynchronous, and on a slow machine a move may start one
// cycle later when its plan comes late, as the kernel intends.
TEST_F(ThreeAxes, ProxyThreadRunsTheBlocksWithTheSameResult) {
  PowerAndMove(false);
  const auto single = samples_;
  StopProxy();
  Stop();
  PowerAndMove(true);
  ASSERT_EQ(samples_.size(), single.size());
  const auto visited = [](const auto &axis) {
    std::vector<decltype(axis.front().state)> states;
    for (const auto &s : axis) {
      if (states.empty() || states.back() != s.state) states.push_back(s.state);
    }
    return states;
  };
  for (std::size_t i = 0; i < single.size(); ++i) {
    ASSERT_FALSE(samples_[i].empty()) << "axis " << i;
    EXPECT_EQ(visited(samples_[i]), visited(single[i])) << "axis " << i;
    EXPECT_NEAR(samples_[i].back().position, single[i].back().position, 1e-9) << "axis " << i;
    EXPECT_NEAR(samples_[i].back().velocity, single[i].back().velocity, 1e-9) << "axis " << i;
  }
}

// A drive fault in the middle of a move: ErrorStop and the move's Error;
// Reset takes the axis to Disabled, Power brings it to StandStill again and
// a new move reaches its target.
TEST_F(EndToEnd, DriveFaultMidMoveThenResetPowerAndMoveAgain) {
  Start(1);
  PowerOn(0);
  Cycles(100, [&] { return State(0) == AXO_AXIS_STATE_STAND_STILL; });
  ASSERT_EQ(State(0), AXO_AXIS_STATE_STAND_STILL);
  auto *first = Add(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease, "MoveAbsolute", kByMove, kDiscrete);
  (*first)->Axis = handles_[0];
  (*first)->Position = 30;
  (*first)->Velocity = 50;
  (*first)->Acceleration = (*first)->Deceleration = 500;
  (*first)->Jerk = 5000;
  (*first)->Execute = 1;
  Cycles(200);
  ASSERT_EQ((*first)->Active, 1u);

  QelDriveSimFaults fault{};
  fault.faultState = 1;
  ASSERT_EQ(QelDriveSimSetFaults(Drive(0), &fault), QEL_DRIVE_SIM_OK);
  faultCause_ = kByFault;
  Cycles(50, [&] { return State(0) == AXO_AXIS_STATE_ERROR_STOP && (*first)->Error != 0; });
  EXPECT_EQ(State(0), AXO_AXIS_STATE_ERROR_STOP);
  EXPECT_EQ((*first)->Error, 1u);
  EXPECT_NE((*first)->ErrorID, AXO_OK);

  const QelDriveSimFaults healthy{};
  ASSERT_EQ(QelDriveSimSetFaults(Drive(0), &healthy), QEL_DRIVE_SIM_OK);
  faultCause_ = kByNothing;
  (*first)->Execute = 0;
  (*power_[0])->Enable = 0;
  auto *reset = Add(AXO_FbResetCreate, AXO_FbResetRelease, "Reset", kByReset);
  (*reset)->Axis = handles_[0];
  (*reset)->Execute = 1;
  Cycles(100, [&] { return (*reset)->Done != 0 && State(0) == AXO_AXIS_STATE_DISABLED; });
  EXPECT_EQ((*reset)->Done, 1u) << (*reset)->ErrorID;
  EXPECT_EQ(State(0), AXO_AXIS_STATE_DISABLED);
  (*reset)->Execute = 0;

  (*power_[0])->Enable = 1;
  Cycles(100, [&] { return State(0) == AXO_AXIS_STATE_STAND_STILL; });
  ASSERT_EQ(State(0), AXO_AXIS_STATE_STAND_STILL);
  auto *again = Add(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease, "MoveAbsolute", kByMove, kDiscrete);
  (*again)->Axis = handles_[0];
  (*again)->Position = -5;
  (*again)->Velocity = 50;
  (*again)->Acceleration = (*again)->Deceleration = 500;
  (*again)->Jerk = 5000;
  (*again)->Execute = 1;
  Cycles(3000, [&] { return (*again)->Done != 0; });
  EXPECT_EQ((*again)->Done, 1u) << (*again)->ErrorID;
  Cycles(2);
  EXPECT_NEAR(Commanded(0), -5, 1e-9);
  EXPECT_EQ(State(0), AXO_AXIS_STATE_STAND_STILL);
  CheckRun();
}

// Five relative moves blended into each other, a MoveVelocity blended after
// them and, once its velocity is held, a MoveAbsolute aborting it.
// The joins come from the blend worker's thread, planned a number of cycles
// ahead of the running move and dropped when they arrive later than that:
// cycles stepped back to back would outrun the worker and leave every seam
// unblended. The look-ahead is bounded by the moves (a join is planned
// while the move before it still runs), so the cycles are paced instead:
// 5 ms each gives the worker 250 ms for a join, more than a loaded or
// emulated machine stalls it.
class BlendedMoves : public EndToEnd {
 protected:
  BlendedMoves() {
    forwardCycles_ = 50;
    paceS_ = 0.005;
  }

  // Runs up to the held velocity; the velocity block.
  HostBlock<AXO_FbMoveVelocity> *RunToVelocity() {
    Start(1);
    PowerOn(0);
    Cycles(100, [&] { return State(0) == AXO_AXIS_STATE_STAND_STILL; });
    EXPECT_EQ(State(0), AXO_AXIS_STATE_STAND_STILL);
    std::vector<HostBlock<AXO_FbMoveRelative> *> steps;
    for (int k = 0; k < 5; ++k) {
      auto *m = Add(AXO_FbMoveRelativeCreate, AXO_FbMoveRelativeRelease, "MoveRelative", kByMove, kDiscrete);
      (*m)->Axis = handles_[0];
      (*m)->Distance = 2;
      (*m)->Velocity = 40;
      (*m)->Acceleration = (*m)->Deceleration = 500;
      (*m)->Jerk = 5000;
      (*m)->BufferMode = k == 0 ? AXO_BUFFER_MODE_ABORTING : AXO_BUFFER_MODE_BLENDING_PREVIOUS;
      (*m)->Execute = 1;
      steps.push_back(m);
    }
    auto *velocity = Add(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease, "MoveVelocity", kByMove, kContinuous, {.neverDone = true});
    (*velocity)->Axis = handles_[0];
    (*velocity)->Velocity = 30;
    (*velocity)->Acceleration = 500;
    (*velocity)->Jerk = 5000;
    (*velocity)->BufferMode = AXO_BUFFER_MODE_BLENDING_PREVIOUS;
    // Four commands wait in a buffer beside the running one: the velocity
    // move is queued once the first step has made room.
    Cycles(1000, [&] { return (*steps[0])->Done != 0; });
    (*velocity)->Execute = 1;
    Cycles(3000, [&] { return (*velocity)->InVelocity != 0; });
    EXPECT_EQ((*velocity)->InVelocity, 1u);
    for (auto *m : steps) EXPECT_EQ((*m)->Done, 1u);
    EXPECT_NEAR(samples_[0].back().velocity, 30, 1e-9);
    return velocity;
  }
};

TEST_F(BlendedMoves, VelocityReachedThenAbortedByAnAbsoluteMoveThatReachesItsTarget) {
  HostBlock<AXO_FbMoveVelocity> *velocity = RunToVelocity();
  ASSERT_EQ((*velocity)->InVelocity, 1u);

  velocity->laterCommand = true;
  auto *absolute = Add(AXO_FbMoveAbsoluteCreate, AXO_FbMoveAbsoluteRelease, "MoveAbsolute", kByMove, kDiscrete);
  (*absolute)->Axis = handles_[0];
  (*absolute)->Position = Commanded(0) + 20;
  (*absolute)->Velocity = 50;
  (*absolute)->Acceleration = (*absolute)->Deceleration = 500;
  (*absolute)->Jerk = 5000;
  (*absolute)->BufferMode = AXO_BUFFER_MODE_ABORTING;
  (*absolute)->Execute = 1;
  const double target = (*absolute)->Position;
  Cycles(3000, [&] { return (*absolute)->Done != 0; });
  EXPECT_EQ((*absolute)->Done, 1u);
  EXPECT_EQ((*velocity)->CommandAborted, 1u);
  Cycles(2);
  EXPECT_NEAR(Commanded(0), target, 1e-9);
  EXPECT_EQ(State(0), AXO_AXIS_STATE_STAND_STILL);
  CheckRun();
}

// No stop at a blended seam: once moving, the axis keeps moving forward
// until the velocity is held, also into the MoveVelocity.
TEST_F(BlendedMoves, NoStopAtTheSeams) {
  RunToVelocity();
  const auto &s = samples_[0];
  std::size_t first = 0;
  while (first < s.size() && s[first].velocity == 0) ++first;
  for (std::size_t k = first; k < s.size(); ++k) ASSERT_GT(s[k].velocity, 0) << "sample " << k;
}

// Couplings and stops on a master running at constant velocity.
class Coupled : public EndToEnd {
 protected:
  // Axes 0 (master) and 1 (slave) powered; the master cruising at
  // masterVelocity; the slave geared 2:1 and locked.
  void GearedAtSpeed(double masterVelocity) {
    Start(2);
    PowerOn(0);
    PowerOn(1);
    Cycles(100, [&] { return State(0) == kStandStill && State(1) == kStandStill; });
    ASSERT_EQ(State(1), AXO_AXIS_STATE_STAND_STILL);
    master_ = Add(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease, "MoveVelocity", kByMove,
                  kContinuous | kStopping, {.neverDone = true});
    (*master_)->Axis = handles_[0];
    (*master_)->Velocity = masterVelocity;
    (*master_)->Acceleration = 500;
    (*master_)->Jerk = 5000;
    (*master_)->Execute = 1;
    Cycles(1000, [&] { return (*master_)->InVelocity != 0; });
    ASSERT_EQ((*master_)->InVelocity, 1u);
    gear_ = Add(AXO_FbGearInCreate, AXO_FbGearInRelease, "GearIn", kByCoupling, kSynchronized);
    (*gear_)->Master = handles_[0];
    (*gear_)->Slave = handles_[1];
    (*gear_)->RatioNumerator = 2;
    (*gear_)->RatioDenominator = 1;
    (*gear_)->Acceleration = 500;
    (*gear_)->Deceleration = 5000;
    (*gear_)->Execute = 1;
    Cycles(1000, [&] { return (*gear_)->InGear != 0; });
    ASSERT_EQ((*gear_)->InGear, 1u) << (*gear_)->ErrorID;
    locked_ = samples_[0].size();
    Cycles(100);
  }
  // The lock law from the lock on: every cycle the slave moves twice as far
  // as the master did (the master's set-point of the cycle before).
  void ExpectLockedFrom(std::size_t from, std::size_t to) {
    const auto &m = samples_[0], &sl = samples_[1];
    for (std::size_t k = from + 2; k < to; ++k) {
      ASSERT_NEAR(sl[k].position - sl[k - 1].position, 2 * (m[k - 1].position - m[k - 2].position), 1e-9)
          << "sample " << k;
    }
  }
  HostBlock<AXO_FbMoveVelocity> *master_ = nullptr;
  HostBlock<AXO_FbGearIn> *gear_ = nullptr;
  std::size_t locked_ = 0;
};

// GearIn 2:1 on a moving master: the slave ramps and locks; Unsync leaves it
// in ContinuousMotion at the velocity it had; Halt brings both to rest.
TEST_F(Coupled, GearInOnAMovingMasterUnsyncThenHalt) {
  GearedAtSpeed(20);
  ExpectLockedFrom(locked_, samples_[1].size());
  EXPECT_EQ(State(1), AXO_AXIS_STATE_SYNCHRONIZED_MOTION);
  EXPECT_NEAR(samples_[1].back().velocity, 40, 1e-9);

  gear_->laterCommand = true;
  auto *unsync = Add(AXO_FbUnsyncCreate, AXO_FbUnsyncRelease, "Unsync", kByMove);
  (*unsync)->Axis = handles_[1];
  (*unsync)->Execute = 1;
  Cycles(5, [&] { return (*unsync)->Done != 0; });
  EXPECT_EQ((*unsync)->Done, 1u) << (*unsync)->ErrorID;
  Cycles(50);
  EXPECT_EQ((*gear_)->CommandAborted, 1u);
  EXPECT_EQ(State(1), AXO_AXIS_STATE_CONTINUOUS_MOTION);
  for (std::size_t k = samples_[1].size() - 45; k < samples_[1].size(); ++k) {
    ASSERT_NEAR(samples_[1][k].velocity, 40, 1e-9) << "the slave keeps its velocity, sample " << k;
  }

  std::vector<HostBlock<AXO_FbHalt> *> halts;
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto *halt = Add(AXO_FbHaltCreate, AXO_FbHaltRelease, "Halt", kByMove, kDiscrete);
    (*halt)->Axis = handles_[i];
    (*halt)->Deceleration = 500;
    (*halt)->Jerk = 5000;
    (*halt)->Execute = 1;
    halts.push_back(halt);
  }
  master_->laterCommand = true;
  Cycles(2000, [&] { return (*halts[0])->Done != 0 && (*halts[1])->Done != 0; });
  Cycles(2);
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*halts[i])->Done, 1u) << (*halts[i])->ErrorID;
    EXPECT_EQ(State(i), AXO_AXIS_STATE_STAND_STILL) << "axis " << i;
    EXPECT_EQ(samples_[i].back().velocity, 0) << "axis " << i;
  }
  EXPECT_EQ((*master_)->CommandAborted, 1u);
  CheckRun();
}

// Stop held on the master of a coupling: the master brakes within the
// Stop's limits and stays Stopping while Execute is high; the slave follows
// by the ratio all along; once Execute falls the master stands still and
// both are at rest.
TEST_F(Coupled, StopHeldOnAGearedMasterThenReleased) {
  GearedAtSpeed(20);
  master_->laterCommand = true;
  auto *stop = Add(AXO_FbStopCreate, AXO_FbStopRelease, "Stop", kByStop, 0, {.doneWithBusy = true});
  (*stop)->Axis = handles_[0];
  (*stop)->Deceleration = 200;
  (*stop)->Jerk = 2000;
  (*stop)->Execute = 1;
  const std::size_t braking = samples_[0].size();
  Cycles(1000, [&] { return (*stop)->Done != 0; });
  ASSERT_EQ((*stop)->Done, 1u) << (*stop)->ErrorID;
  Cycles(100);
  EXPECT_EQ((*stop)->Busy, 1u) << "Done and Busy while held";
  EXPECT_EQ(State(0), AXO_AXIS_STATE_STOPPING);
  EXPECT_EQ((*master_)->CommandAborted, 1u);
  const std::vector<AxisSample> ramp(samples_[0].begin() + braking, samples_[0].end());
  EXPECT_EQ(VerifyAxis(ramp, {20, 200, 2000}, kCycleS, 0), "") << "the master within the Stop's limits";

  (*stop)->Execute = 0;
  Cycles(10);
  EXPECT_EQ(State(0), AXO_AXIS_STATE_STAND_STILL);
  EXPECT_EQ((*stop)->Done, 0u) << "cleared once Execute fell";
  ExpectLockedFrom(locked_, samples_[1].size());
  EXPECT_EQ(State(1), AXO_AXIS_STATE_SYNCHRONIZED_MOTION) << "still coupled";
  for (std::uint32_t i = 0; i < 2; ++i) EXPECT_EQ(samples_[i].back().velocity, 0) << "axis " << i;
  EXPECT_EQ((*gear_)->InGear, 1u);
  CheckRun();
}

// Power off while moving, stop policy 1: the axis brakes within its limits
// in Stopping, then loses power; the braking is announced once.
TEST_F(EndToEnd, PowerOffWhileMovingBrakesFirstWithStopPolicy1) {
  configure_ = [](std::uint32_t, AxoFullAxisConfiguration &c) { c.stopPolicy = 1; };
  Start(1);
  // A drive slow to confirm the target position and the power: Power shows
  // its waits as errors that clear by themselves.
  QelDriveSimItemScript slow{};
  slow.confirmAfter = 10;
  ASSERT_EQ(QelDriveSimScriptOutput(Drive(0), kTargetPositionItem, &slow), QEL_DRIVE_SIM_OK);
  ASSERT_EQ(QelDriveSimScriptInput(Drive(0), kActualPowerItem, &slow), QEL_DRIVE_SIM_OK);
  PowerOn(0);
  Cycles(100, [&] { return State(0) == AXO_AXIS_STATE_STAND_STILL; });
  ASSERT_EQ(State(0), AXO_AXIS_STATE_STAND_STILL);
  const auto &powerRows = power_[0]->rows;
  EXPECT_TRUE(std::any_of(powerRows.begin(), powerRows.end(), [](const RunRow &r) { return r.error != 0; }))
      << "Power waited";
  EXPECT_EQ((*power_[0])->Error, 0u) << (*power_[0])->ErrorID;
  auto *velocity = Add(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease, "MoveVelocity", kByMove,
                       kContinuous, {.neverDone = true});
  (*velocity)->Axis = handles_[0];
  (*velocity)->Velocity = 60;
  (*velocity)->Acceleration = 500;
  (*velocity)->Jerk = 5000;
  (*velocity)->Execute = 1;
  Cycles(1000, [&] { return (*velocity)->InVelocity != 0; });
  ASSERT_EQ((*velocity)->InVelocity, 1u);
  Cycles(10);
  std::vector<QelMessageRecord> messages;
  QelMessageRecord m;
  const auto drain = [&] {
    // A batch ends with one 0; a second 0 means the ring is empty.
    while (QelMessageBufferGet(&m) == 1 || QelMessageBufferGet(&m) == 1) messages.push_back(m);
  };
  drain();
  messages.clear();

  velocity->laterCommand = true;
  (*power_[0])->Enable = 0;
  Cycles(2000, [&] { return State(0) == AXO_AXIS_STATE_DISABLED; });
  Cycles(2);
  EXPECT_EQ(State(0), AXO_AXIS_STATE_DISABLED);
  EXPECT_EQ((*power_[0])->Status, 0u);
  EXPECT_NE(std::find(states_[0].begin(), states_[0].end(), kStopping), states_[0].end()) << "braked in Stopping";
  EXPECT_EQ((*velocity)->CommandAborted, 1u);
  drain();
  std::uint32_t braking = 0;
  for (const QelMessageRecord &r : messages) {
    if (r.code != 0x40000159) continue;
    const auto text = DecodeText(r);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "Disabling power while moving detected! Enabling stopping sequence.");
    ++braking;
  }
  EXPECT_EQ(braking, 1u);
  CheckRun();
}

// A CSV cam, selected periodic with absolute positions, on a master with a
// modulo axis of 360 running at 90 units/s: the slave couples by a
// synchronised arrival at the sync position, follows the cam (each period
// adds the table's rise) through the master's wrap and an end of profile,
// and CamOut leaves it moving with the velocity it had.
TEST_F(Coupled, CsvCamPeriodicOnAModuloMasterThenCamOut) {
  constexpr double kBelt = 360;
  configure_ = [](std::uint32_t axis, AxoFullAxisConfiguration &c) {
    if (axis != 0) return;
    c.moduloEnabled = 1;
    c.moduloStart = 0;
    c.moduloEnd = kBelt;
  };
  Start(2);
  belt_[0] = kBelt;
  PowerOn(0);
  PowerOn(1);
  Cycles(100, [&] { return State(0) == kStandStill && State(1) == kStandStill; });
  ASSERT_EQ(State(1), AXO_AXIS_STATE_STAND_STILL);
  // Rest to rest: 0 to 50 over the first half, to 100 over the second.
  const std::string csv = "0,2,0,0\n0,0,POLYNOM,0,0\n180,50,POLYNOM,0,0\n360,100,POLYNOM,0,0\n";
  std::uint32_t table = 0;
  ASSERT_EQ(AXO_CamRefCreateFromCsv(registry_, csv.data(), static_cast<std::uint32_t>(csv.size()), &table), AXO_OK);
  cleanups_.push_back([this, table] { EXPECT_EQ(AXO_CamRefRelease(registry_, table), AXO_OK); });
  master_ = Add(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease, "MoveVelocity", kByMove, kContinuous,
                {.neverDone = true});
  (*master_)->Axis = handles_[0];
  (*master_)->Velocity = 90;
  (*master_)->Acceleration = 500;
  (*master_)->Jerk = 5000;
  (*master_)->Execute = 1;
  Cycles(1000, [&] { return (*master_)->InVelocity != 0; });
  ASSERT_EQ((*master_)->InVelocity, 1u);

  auto *select = Add(AXO_FbCamTableSelectCreate, AXO_FbCamTableSelectRelease, "CamTableSelect", kByNothing);
  (*select)->Master = handles_[0];
  (*select)->Slave = handles_[1];
  (*select)->CamTable = table;
  (*select)->Periodic = 1;
  (*select)->MasterAbsolute = 1;
  (*select)->SlaveAbsolute = 1;
  (*select)->Execute = 1;
  Cycle();
  ASSERT_EQ((*select)->Done, 1u) << (*select)->ErrorID;
  auto *cam = Add(AXO_FbCamInCreate, AXO_FbCamInRelease, "CamIn", kByCoupling, kSynchronized);
  (*cam)->Master = handles_[0];
  (*cam)->Slave = handles_[1];
  (*cam)->CamTableID = (*select)->CamTableID;
  (*cam)->Execute = 1;
  Cycles(5000, [&] { return (*cam)->InSync != 0 || (*cam)->Error != 0; });
  ASSERT_EQ((*cam)->InSync, 1u) << (*cam)->ErrorID;
  // InSync shows in the Run after the cycle that put the slave on the cam:
  // that cycle's master position is at the sync position (the belt's 0),
  // within one cycle's travel.
  const std::size_t synced = samples_[0].size() - 2;
  const double arrival = samples_[0][synced].position;
  EXPECT_TRUE(arrival <= 90 * kCycleS + 1e-9 || arrival >= kBelt - 90 * kCycleS - 1e-9) << arrival;
  Cycles(6000, [&] { return (*cam)->EndOfProfile != 0; });
  ASSERT_EQ((*cam)->EndOfProfile, 1u);
  // On into the rise of the next period, where the slave moves.
  Cycles(2000, [&] { return samples_[0].back().position > 90; });
  const std::size_t out = samples_[1].size();
  for (std::size_t k = synced; k < out; ++k) {
    double onCam = 0;
    ASSERT_EQ(AXO_CamTableGetSlaveState(registry_, table, &onCam, nullptr, nullptr, samples_[0][k].position), AXO_OK);
    const double offset = samples_[1][k].position - onCam;
    ASSERT_NEAR(offset, 100 * std::round(offset / 100), 1e-6) << "the slave on the cam, sample " << k;
  }
  EXPECT_GE(samples_[1][out - 1].position, 100) << "a second period";
  EXPECT_EQ(State(1), AXO_AXIS_STATE_SYNCHRONIZED_MOTION);

  cam->laterCommand = true;
  auto *camOut = Add(AXO_FbCamOutCreate, AXO_FbCamOutRelease, "CamOut", kByMove);
  (*camOut)->Axis = handles_[1];
  (*camOut)->Execute = 1;
  const double leaving = samples_[1].back().velocity;
  EXPECT_GT(leaving, 1);
  differenced_.push_back({1, synced, out});
  Cycles(100);
  EXPECT_EQ((*camOut)->Done, 1u) << (*camOut)->ErrorID;
  EXPECT_EQ((*cam)->CommandAborted, 1u);
  EXPECT_EQ(State(1), AXO_AXIS_STATE_CONTINUOUS_MOTION);
  for (std::size_t k = out; k < samples_[1].size(); ++k) {
    ASSERT_NEAR(samples_[1][k].velocity, leaving, 1e-9) << "the velocity held, sample " << k;
  }
  CheckRun();
}

// Two axes grouped by AddAxisToGroup blocks and enabled; a path of lines and
// arcs built point by point with the add blocks, copied by PathSelect and run
// by MovePath: more segments than MovePath has inner blocks of a kind, each
// reached in turn, the last the end; never more than four segments in
// flight; the remaining length falls to 0; the path speed stays within the
// points' velocity. Then the path once more, stopped by GroupStop.
TEST_F(EndToEnd, GroupPathOfLinesAndArcsByMovePathThenGroupStop) {
  Start(2);
  PowerOn(0);
  PowerOn(1);
  Cycles(100, [&] { return State(0) == kStandStill && State(1) == kStandStill; });
  ASSERT_EQ(State(1), AXO_AXIS_STATE_STAND_STILL);
  const std::uint32_t group = MakeGroup({0, 1});
  ASSERT_NE(group, 0u);
  ASSERT_EQ(groups_[0].states.back().state, kStandby);
  std::uint32_t source = 0, run = 0;
  AXO_DataRefCreateDesc desc{16, "EndToEndSource"};
  ASSERT_EQ(AXO_PathRefCreate_Ex(registry_, &source, &desc), AXO_OK);
  cleanups_.push_back([this, source] { EXPECT_EQ(AXO_PathRefRelease(registry_, source), AXO_OK); });
  std::snprintf(desc.name, sizeof desc.name, "%s", "EndToEndRun");
  ASSERT_EQ(AXO_PathRefCreate_Ex(registry_, &run, &desc), AXO_OK);
  cleanups_.push_back([this, run] { EXPECT_EQ(AXO_PathRefRelease(registry_, run), AXO_OK); });

  constexpr double kSpeed = 20;
  pathSpeed_ = kSpeed;
  struct Point {
    double x, y;
    bool arc;
    double ax, ay;  // a point on the arc
  };
  const double r = 10 / std::sqrt(2.0);
  const Point points[] = {{10, 0, false, 0, 0}, {0, 10, true, r, r}, {0, 0, false, 0, 0}, {5, 0, false, 0, 0},
                          {5, 5, false, 0, 0},  {0, 5, false, 0, 0}, {0, 0, false, 0, 0}, {0, 10, true, 5, 5},
                          {3, 10, false, 0, 0}};
  auto *line = Add(AXO_FbAddLinearToPathCreate, AXO_FbAddLinearToPathRelease, "AddLinearToPath", kByNothing);
  auto *arc = Add(AXO_FbAddCircularToPathCreate, AXO_FbAddCircularToPathRelease, "AddCircularToPath", kByNothing);
  for (const Point &p : points) {
    if (p.arc) {
      (*arc)->Path = source;
      (*arc)->EndPoint[0] = p.x;
      (*arc)->EndPoint[1] = p.y;
      (*arc)->AuxPoint[0] = p.ax;
      (*arc)->AuxPoint[1] = p.ay;
      (*arc)->Velocity = kSpeed;
      (*arc)->Acceleration = 200;
      (*arc)->Jerk = 2000;
      (*arc)->Execute = 1;
    } else {
      (*line)->Path = source;
      (*line)->Position[0] = p.x;
      (*line)->Position[1] = p.y;
      (*line)->Velocity = kSpeed;
      (*line)->Acceleration = 200;
      (*line)->Jerk = 2000;
      (*line)->Execute = 1;
    }
    Cycle();
    ASSERT_EQ(p.arc ? (*arc)->Done : (*line)->Done, 1u) << (p.arc ? (*arc)->ErrorID : (*line)->ErrorID);
    (*arc)->Execute = (*line)->Execute = 0;
    Cycle();
  }
  auto *select = Add(AXO_FbPathSelectCreate, AXO_FbPathSelectRelease, "PathSelect", kByNothing);
  (*select)->AxesGroup = group;
  (*select)->Path = run;
  (*select)->SourcePath = source;
  (*select)->Execute = 1;
  Cycle();
  ASSERT_EQ((*select)->Done, 1u) << (*select)->ErrorID;
  std::uint32_t size = 0;
  ASSERT_EQ(AXO_PathRefSize(registry_, run, &size), AXO_OK);
  ASSERT_EQ(size, std::size(points));

  // It cannot measure a stop: its Error then clears in the next Run that can.
  auto *remaining = Add(AXO_FbGroupTrajectoryRemainingLengthCreate, AXO_FbGroupTrajectoryRemainingLengthRelease,
                        "GroupTrajectoryRemainingLength", kByNothing, 0, {.waitError = AXO_E_INVALID_VALUE});
  (*remaining)->AxesGroup = group;
  (*remaining)->Enable = 1;
  auto *move = Add(AXO_FbMovePathCreate, AXO_FbMovePathRelease, "MovePath", kByMove);
  (*move)->AxesGroup = group;
  (*move)->Path = run;
  (*move)->Execute = 1;
  double longest = 0;
  const std::size_t from = samples_[0].size();
  Cycles(20000, [&] {
    longest = std::max(longest, (*remaining)->RemainingLength);
    return (*move)->Done != 0 || (*move)->Error != 0 || (*move)->CommandAborted != 0;
  });
  ASSERT_EQ((*move)->Done, 1u) << (*move)->ErrorID;
  Cycles(3);
  // The remaining length counts the running segment and those queued behind
  // it: at most four in flight, and four queued before the first has gone
  // far (lines 10, the quarter arc 5 pi, 10, 5).
  const double firstFour = 10 + 5 * std::numbers::pi + 10 + 5;
  EXPECT_LE(longest, firstFour + 1e-6);
  EXPECT_GT(longest, firstFour - 0.01);
  EXPECT_EQ((*remaining)->Valid, 1u) << (*remaining)->ErrorID;
  EXPECT_EQ((*remaining)->RemainingLength, 0.0);
  // Every point reached in path order (the moves are buffered: the group
  // stands at each), the last one the end.
  std::size_t k = from;
  for (const Point &p : points) {
    while (k < samples_[0].size() &&
           (std::fabs(samples_[0][k].position - p.x) > 1e-6 || std::fabs(samples_[1][k].position - p.y) > 1e-6)) {
      ++k;
    }
    ASSERT_LT(k, samples_[0].size()) << "point " << p.x << ", " << p.y << " not reached in turn";
  }
  EXPECT_NEAR(Commanded(0), points[std::size(points) - 1].x, 1e-9);
  EXPECT_NEAR(Commanded(1), points[std::size(points) - 1].y, 1e-9);
  EXPECT_EQ(groups_[0].states.back().state, kStandby);
  // While MovePath runs the path its points are its own.
  EXPECT_EQ(AXO_PathRefRelease(registry_, run), AXO_E_PATH_IN_USE);
  (*move)->Execute = 0;
  Cycle();

  // The path again, stopped on its way by a GroupStop held high: MovePath
  // loses the group, the group brakes and stays Stopping with the stop's
  // Done (Busy 0) until Execute falls, then stands by.
  (*move)->Execute = 1;
  Cycles(300);
  ASSERT_EQ((*move)->Active, 1u) << (*move)->ErrorID;
  move->laterCommand = true;
  auto *stop = Add(AXO_FbGroupStopCreate, AXO_FbGroupStopRelease, "GroupStop", kByStop, 0,
                   {.doneUntilInputFalls = true});
  (*stop)->AxesGroup = group;
  (*stop)->Deceleration = 200;
  (*stop)->Jerk = 2000;
  (*stop)->Execute = 1;
  Cycles(1000, [&] { return (*stop)->Done != 0 || (*stop)->Error != 0; });
  ASSERT_EQ((*stop)->Done, 1u) << (*stop)->ErrorID;
  Cycles(50);
  EXPECT_EQ((*stop)->Busy, 0u);
  EXPECT_EQ((*move)->CommandAborted, 1u);
  EXPECT_EQ(groups_[0].states.back().state, kGroupStopping);
  (*stop)->Execute = 0;
  (*move)->Execute = 0;
  Cycles(5);
  EXPECT_EQ(groups_[0].states.back().state, kStandby);
  for (std::uint32_t i = 0; i < 2; ++i) EXPECT_EQ(samples_[i].back().velocity, 0) << "axis " << i;
  CheckRun();
}

}  // namespace
}  // namespace Qel::Axo::Test
