// The movable command interface driven directly, with a buffer's processor
// pair and the fake clock: configuration changes and overrides, relative,
// modulo and arc resolution, the cycle step with its refusals and fall-backs,
// the look-ahead index, and the adoption of hand-filled look-ahead results.
#include "kernel/mc_fb_movable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>

#include "host_os/qel_osal.h"
#include "movable_test_support.h"
#include "test_values.h"

namespace {

using namespace movable_test;

using kernel_test::kNaN;
using kernel_test::kInf;
constexpr const char* kName = "Axis1";

// The high word of an identity is the base id, which tells which configuration or sequence a
// transition came from. The low word is 0 for a base transition; in the sequences filled here it
// holds the identity word plus the item's index.
std::uint32_t High(std::uint64_t identity) { return static_cast<std::uint32_t>(identity >> 32); }

// A state no step writes: out untouched.
AXO_StateOfMotion3d Untouched() {
  // Filling the bytes with 0x5A makes each double a large finite number. Such a value equals
  // itself, unlike a NaN, so a comparison with a second Untouched() shows whether a step wrote
  // anything.
  AXO_StateOfMotion3d s;
  std::memset(&s, 0x5A, sizeof s);
  return s;
}

std::vector<QelMessageRecord> WithCode(const std::vector<QelMessageRecord>& all, std::uint32_t code) {
  std::vector<QelMessageRecord> out;
  for (const QelMessageRecord& m : all) {
    if (m.code == code) out.push_back(m);
  }
  return out;
}

std::uint32_t Word(const QelMessageRecord& m) {
  std::uint32_t v = 0;
  std::memcpy(&v, m.payload, sizeof v);
  return v;
}

// Gives each test a movable of its own, a processor pair and a clock set early in a cycle. A test
// configures the movable with Init, steps it with Process and reads its fields directly; nothing
// is applied before the first Process.
class Movables : public ::testing::Test {
 protected:
  void SetUp() override {
    KeepAllMessages();
    ASSERT_TRUE(pair_.Made());
    ASSERT_EQ(AxoFbMovableCreate(&m_, kCycle), AXO_OK);
    // 10 microseconds into the cycle leaves time for a set-up at standstill. With a late clock and
    // a trajectory already marked as computed, as in the standstill test, the first Process would
    // only hold its state.
    cycles_.Open(10.0);
  }
  void TearDown() override { AxoFbMovableRelease(m_); }

  // Calling it again starts the same movable afresh: what was applied and resolved is forgotten
  // and a new transition becomes due. The loops below depend on that to keep one case from leaking
  // into the next.
  void Init(const AxoFbMovableCfg& cfg, AxoOverride o = {1.0, 1.0, 1.0}) {
    AxoFbMovableInitialize(m_, AXO_BUFFER_MODE_ABORTING, &cfg, &o, &pair_.pair, kName);
  }
  // The movable executes what it applied last (A equals T).
  void Executing() { m_->appliedIdentity = AxoFbMovableTransition(m_)->identity; }

  AxoFbMovableStep Process(const AXO_StateOfMotion3d& in, AXO_StateOfMotion3d* out) {
    return AxoFbMovableProcess(m_, &in, out);
  }

  Pair pair_;
  AxoFbMovableInterface* m_ = nullptr;
  FakeCycles cycles_;
};

// ---- Creation ----

TEST_F(Movables, CreateRefusesAndLeavesNothing) {
  EXPECT_EQ(AxoFbMovableCreate(nullptr, kCycle), AXO_E_NULL_ARGUMENT);
  for (double cycle : {0.0, -0.001, kNaN, kInf}) {
    AxoFbMovableInterface* out = reinterpret_cast<AxoFbMovableInterface*>(0x10);
    EXPECT_EQ(AxoFbMovableCreate(&out, cycle), AXO_E_INVALID_VALUE) << cycle;
    EXPECT_EQ(out, reinterpret_cast<AxoFbMovableInterface*>(0x10)) << cycle;
  }
  // Each host allocation in turn, then the lock.
  const std::int64_t live = QelOsalTestLiveAllocations();
  std::uint32_t skip = 0;
  for (; skip < 10; ++skip) {
    AxoFbMovableInterface* out = nullptr;
    QelOsalTestFailAllocationAfter(skip);
    const AXO_Result r = AxoFbMovableCreate(&out, kCycle);
    QelOsalTestFailNextAllocations(0);
    if (r == AXO_OK) {
      AxoFbMovableRelease(out);
      break;
    }
    EXPECT_EQ(r, AXO_E_NO_MEMORY) << skip;
    EXPECT_EQ(out, nullptr) << skip;
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << skip;
  }
  // A block per sequence; where the host allocator also serves operator new
  // (the curve library's operators on the target), the records too.
  EXPECT_GE(skip, 3u);
  EXPECT_LT(skip, 10u);
  AxoFbMovableInterface* out = nullptr;
  // The host allocations now succeed and the creation of the section fails, so this goes through
  // the undoing of a movable whose memory was already obtained.
  QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, 0);
  EXPECT_EQ(AxoFbMovableCreate(&out, kCycle), AXO_E_NO_MEMORY) << "the back-optimised sequence's lock";
  QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, QEL_OSAL_TEST_DISARM);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
}

TEST_F(Movables, CreatedState) {
  EXPECT_EQ(m_->cycleTime, kCycle);
  EXPECT_EQ(m_->moduloResolved, 1);
  EXPECT_EQ(m_->relative, 0u);
  EXPECT_EQ(m_->absorbed, 0);
  EXPECT_EQ(m_->processor, nullptr);
  EXPECT_EQ(m_->sequence.lock, 0u);
  EXPECT_EQ(m_->backup.lock, 0u);
  EXPECT_NE(m_->backOptimised.lock, 0u);
  EXPECT_FALSE(AxoCommandSharedTransitionSequenceIsValid(&m_->sequence));
  AxoFbMovableRelease(nullptr);
}

// ---- Configuration and override ----

TEST_F(Movables, UpdateKeepsAnUnchangedConfiguration) {
  const AxoFbMovableCfg cfg = LineCfg({1, 2, 3}, {1, 4, 40}, {0.5, 0, 0});
  Init(cfg);
  const std::uint64_t first = m_->base.identity;
  EXPECT_NE(High(first), 0u);
  EXPECT_EQ(first & 0xFFFFFFFFu, 0u) << "low word 0";
  // Init left the flag set. Clearing it makes a wrongly announced change visible after the Update
  // that must report 0.
  m_->newTransition = 0;
  EXPECT_EQ(AxoFbMovableUpdate(m_, &cfg), 0u);
  EXPECT_EQ(m_->base.identity, first);
  EXPECT_EQ(m_->newTransition, 0);

  // Under a factor other than 1 the scaled values never equal the
  // configuration's: every Update is a change with the next base id.
  Init(cfg, {0.5, 1.0, 1.0});
  const std::uint64_t scaled = m_->base.identity;
  EXPECT_EQ(High(scaled), High(first) + 1);
  // With a factor of 0.5 the stored velocity limit is 0.5 against the configured 1, and the stored
  // end velocity 0.25 against 0.5, so the same configuration compares as different.
  EXPECT_EQ(AxoFbMovableUpdate(m_, &cfg), 1u);
  EXPECT_EQ(High(m_->base.identity), High(scaled) + 1);
  EXPECT_EQ(m_->base.identity & 0xFFFFFFFFu, 0u);

  EXPECT_EQ(AxoFbMovableUpdate(m_, nullptr), 0u);
  EXPECT_EQ(AxoFbMovableUpdate(nullptr, &cfg), 0u);
}

// Each case alters one value of the same starting configuration and expects one new base id, a due
// transition and three invalid sequences. The functions capture nothing, so plain pointers are
// enough. A value added to the configuration needs a row here, or a comparison that misses it goes
// unnoticed.
TEST_F(Movables, EveryConfiguredValueCountsAsAChange) {
  struct Case {
    const char* text;
    void (*change)(AxoFbMovableCfg& c);
  };
  const Case cases[] = {
      {"target", [](AxoFbMovableCfg& c) { c.targetPosition.z = 4; }},
      {"end velocity", [](AxoFbMovableCfg& c) { c.endVelocity.y = 0.1; }},
      {"aux point", [](AxoFbMovableCfg& c) { c.auxPoint.x = 1; }},
      {"velocity limit", [](AxoFbMovableCfg& c) { c.velocityLimit = 2; }},
      {"acceleration limit", [](AxoFbMovableCfg& c) { c.accelerationLimit = 5; }},
      {"jerk limit", [](AxoFbMovableCfg& c) { c.jerkLimit = 50; }},
      {"transition mode", [](AxoFbMovableCfg& c) { c.transitionMode = 3; }},
      {"transition parameter", [](AxoFbMovableCfg& c) { c.transitionParameter.x = 0.1; }},
      {"extra limit", [](AxoFbMovableCfg& c) { c.extraLimit = 0.2; }},
      {"movement type", [](AxoFbMovableCfg& c) { c.ext.movementType = AXOM_MOVEMENT_CIRCULAR; }},
      {"range end", [](AxoFbMovableCfg& c) { c.ext.rangeEnd = 360; }},
      {"relative", [](AxoFbMovableCfg& c) { c.relative = 1; }},
      {"a NaN target", [](AxoFbMovableCfg& c) { c.targetPosition.x = kNaN; }},
  };
  const AxoFbMovableCfg cfg = LineCfg({1, 2, 3});
  for (const Case& c : cases) {
    Init(cfg);
    Fill(&m_->sequence, {Numbered(LineTo({1, 0, 0}), 3)});
    Fill(&m_->backup, {Numbered(LineTo({1, 0, 0}), 3)});
    Fill(&m_->backOptimised, {Numbered(LineTo({1, 0, 0}), 3)});
    m_->newTransition = 0;
    const std::uint64_t before = m_->base.identity;
    AxoFbMovableCfg changed = cfg;
    c.change(changed);
    EXPECT_EQ(AxoFbMovableUpdate(m_, &changed), 1u) << c.text;
    EXPECT_EQ(High(m_->base.identity), High(before) + 1) << c.text;
    EXPECT_EQ(m_->newTransition, 1) << c.text;
    for (tagAxoCommandSharedTransitionSequence* s : {&m_->sequence, &m_->backup, &m_->backOptimised}) {
      EXPECT_FALSE(AxoCommandSharedTransitionSequenceIsValid(s)) << c.text;
    }
    // The same changed configuration again: unchanged, unless it holds a NaN.
    const std::uint32_t again = AxoFbMovableUpdate(m_, &changed);
    // A NaN is unequal even to itself, so a configuration that holds one counts as changed on each
    // Update, although nothing in it is different from the call before.
    EXPECT_EQ(again, std::isnan(changed.targetPosition.x) ? 1u : 0u) << c.text;
  }
}

TEST_F(Movables, UpdateOverrideRescalesByTheRatioOfTheFactors) {
  Init(LineCfg({1, 0, 0}, {1, 4, 40}, {0.4, 0.2, 0}));
  // Set on the base transition directly, because the configuration has no end acceleration field
  // next to its end velocity.
  m_->base.endAcceleration = {0.2, 0, 0};
  Fill(&m_->sequence, {Numbered(LineTo({1, 0, 0}), 3)});
  m_->newTransition = 0;
  struct Case {
    const char* text;
    AxoOverride factors;
    double velocity;  // of the scaled values, relative to the configuration's
    double acceleration;
    double jerk;
    bool taken;
  };
  const Case cases[] = {
      {"half speed, quarter acceleration, double jerk", {0.5, 0.25, 2.0}, 0.5, 0.25, 2.0, true},
      {"back to 1", {1.0, 1.0, 1.0}, 1.0, 1.0, 1.0, true},
      {"velocity factor 0", {0.0, 1.0, 1.0}, 1.0, 1.0, 1.0, false},
      {"NaN acceleration factor", {1.0, kNaN, 1.0}, 1.0, 1.0, 1.0, false},
      {"infinite jerk factor", {1.0, 1.0, kInf}, 1.0, 1.0, 1.0, false},
      {"negative velocity factor", {-1.0, 1.0, 1.0}, 1.0, 1.0, 1.0, false},
      {"three quarters", {0.75, 1.0, 1.0}, 0.75, 1.0, 1.0, true},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = m_->base.identity;
    AxoFbMovableUpdateOverride(m_, &c.factors);
    const AxoCommandTransitionData& b = m_->base;
    EXPECT_DOUBLE_EQ(b.endVelocity.x, 0.4 * c.velocity) << c.text;
    EXPECT_DOUBLE_EQ(b.endVelocity.y, 0.2 * c.velocity) << c.text;
    EXPECT_DOUBLE_EQ(b.endAcceleration.x, 0.2 * c.acceleration) << c.text;
    EXPECT_DOUBLE_EQ(b.constraints.maxVelocity, 1.0 * c.velocity) << c.text;
    EXPECT_DOUBLE_EQ(b.constraints.maxAcceleration, 4.0 * c.acceleration) << c.text;
    EXPECT_DOUBLE_EQ(b.constraints.maxJerk, 40.0 * c.jerk) << c.text;
    EXPECT_DOUBLE_EQ(m_->finalState.velocity.x, b.endVelocity.x) << c.text;
    EXPECT_DOUBLE_EQ(m_->finalState.acceleration.x, b.endAcceleration.x) << c.text;
    EXPECT_EQ(High(b.identity), c.taken ? High(before) + 1 : High(before)) << c.text;
    EXPECT_EQ(m_->newTransition, c.taken ? 1 : 0) << c.text;
    EXPECT_FALSE(AxoCommandSharedTransitionSequenceIsValid(&m_->sequence)) << c.text;
    m_->newTransition = 0;
  }
  EXPECT_EQ(m_->override.velocity, 0.75);
  AxoFbMovableUpdateOverride(m_, nullptr);
  AxoFbMovableUpdateOverride(nullptr, &m_->override);
}

// A command already past its first piece keeps its pieces' geometry under a
// new override (re-planned from the base, the rest of the path would start
// from a point off it). A running blend segment is planned again when the
// factor is lowered (the slowing acts at once, along the blend) and keeps
// its plan when it is raised; the pieces after it take the factor. The
// rescaled pieces take the override's base id, so that no plan made before
// it is resumed.
TEST_F(Movables, UpdateOverridePastTheFirstPieceKeepsTheGeometry) {
  // current picks the running piece of three. scaledFrom is the first index whose speeds change: 1
  // includes the running piece, 2 leaves it alone, and 3 lies past the end, as the whole sequence
  // is dropped in that case.
  struct Case {
    const char* text;
    std::int32_t current;
    bool blendRuns;            // the running piece is a blend segment
    double from, to;           // the velocity factors before and after
    bool replanned;            // the running piece is planned again
    std::uint32_t scaledFrom;  // first piece whose speeds take the factor
  };
  const Case cases[] = {
      {"first piece running: everything re-planned from the base", 0, false, 1.0, 0.5, true, 3},
      {"blend segment running, factor lowered: re-planned along it", 1, true, 1.0, 0.5, true, 1},
      {"blend segment running, factor raised: its plan kept", 1, true, 0.5, 1.0, false, 2},
      {"later line running: re-planned with the factor", 1, false, 1.0, 0.5, true, 1},
  };
  for (const Case& c : cases) {
    Init(LineCfg({3, 0, 0}, {10, 100, 1000}));
    // Written straight into the field, so the pieces filled below count as planned under the old
    // factor without a new base id or a due transition being produced.
    m_->override = {c.from, 1.0, 1.0};
    AxoCommandTransitionData blend = LineTo({2, 1, 0}, {10, 100, 1000});
    blend.blendSegment = c.blendRuns ? 1 : 0;
    // The end acceleration is the one that belongs to this speed and curvature: 4 * 4 * -0.5 = -8.
    // The three values must fit together for the scaling check below.
    blend.endVelocity = {0, 4, 0};
    blend.targetCurvature = {-0.5, 0, 0};
    blend.endAcceleration = {-8, 0, 0};
    AxoCommandTransitionData first = LineTo({2, 0, 0}, {10, 100, 1000});
    first.endVelocity = {4, 0, 0};
    AxoCommandTransitionData last = LineTo({2, 3, 0}, {10, 100, 1000});
    Fill(&m_->sequence, {Numbered(first, 5), Numbered(blend, 5), Numbered(last, 5)}, c.current);
    const std::uint64_t before = AxoCommandSharedTransitionSequenceAt(&m_->sequence, 1)->identity;
    m_->newTransition = 0;
    const AxoOverride factors{c.to, 1.0, 1.0};
    AxoFbMovableUpdateOverride(m_, &factors);
    EXPECT_EQ(m_->newTransition, c.replanned ? 1 : 0) << c.text;
    if (c.current == 0) {
      EXPECT_FALSE(AxoCommandSharedTransitionSequenceIsValid(&m_->sequence)) << c.text;
      continue;
    }
    ASSERT_TRUE(AxoCommandSharedTransitionSequenceIsValid(&m_->sequence)) << c.text;
    EXPECT_EQ(m_->sequence.current, c.current) << c.text;
    ASSERT_EQ(AxoCommandSharedTransitionSequenceSize(&m_->sequence), 3u) << c.text;
    const AxoCommandTransitionData* kept = AxoCommandSharedTransitionSequenceAt(&m_->sequence, 1);
    EXPECT_EQ(kept->targetPosition.x, 2) << c.text;
    EXPECT_EQ(kept->targetPosition.y, 1) << c.text;
    // Raising 0.5 to 1 gives ratio 2: the running blend keeps its limit of 10 while the line after
    // it goes to 20. Lowering 1 to 0.5 gives 5 for both.
    const double ratio = c.to / c.from, f = c.scaledFrom <= 1 ? ratio : 1.0;
    EXPECT_DOUBLE_EQ(kept->constraints.maxVelocity, 10 * f) << c.text;
    EXPECT_DOUBLE_EQ(kept->endVelocity.y, 4 * f) << c.text;
    // The acceleration follows the square of the speed because the curvature stays. At half speed
    // it is 2 * 2 * -0.5 = -2, which is -8 * 0.25; scaling by the plain ratio would give -4 and no
    // longer fit the path.
    EXPECT_DOUBLE_EQ(kept->endAcceleration.x, -8 * f * f) << c.text << ": v^2 times the curvature";
    EXPECT_DOUBLE_EQ(AxoCommandSharedTransitionSequenceAt(&m_->sequence, 2)->constraints.maxVelocity, 10 * ratio)
        << c.text;
    const std::uint64_t high = m_->base.identity >> 32;
    EXPECT_EQ(kept->identity >> 32 == high, c.scaledFrom <= 1) << c.text << ": the override's base id";
    EXPECT_EQ(kept->identity & 0xFFFFFFFFu, before & 0xFFFFFFFFu) << c.text << ": its place in the sequence";
    EXPECT_EQ(AxoCommandSharedTransitionSequenceAt(&m_->sequence, 2)->identity >> 32, high) << c.text;
    EXPECT_EQ(AxoFbMovableIsPastFirstPiece(m_), 1) << c.text;
  }
}

// ---- Resolution ----

TEST_F(Movables, RelativeTargetFromTheCapturedStart) {
  // The target becomes start plus distance: 3 + 10 = 13. The distance is kept apart from the
  // resolved target, so after a reset a start of 5 gives 15 and not 13 + 5 = 18.
  AxoFbMovableCfg cfg = LineCfg({10, 0, 0});
  cfg.relative = 1;
  Init(cfg);
  EXPECT_EQ(AxoFbMovableIsRelativityResolved(m_), 0);
  EXPECT_EQ(AxoFbMovableGetFinalStateOfMotion(m_), nullptr);
  AxoFbMovableResolveRelativity(m_, {3, 0, 0});
  EXPECT_EQ(m_->base.targetPosition.x, 13);
  EXPECT_EQ(AxoFbMovableIsRelativityResolved(m_), 1);
  ASSERT_NE(AxoFbMovableGetFinalStateOfMotion(m_), nullptr);
  EXPECT_EQ(AxoFbMovableGetFinalStateOfMotion(m_)->position.x, 13);
  AxoFbMovableResolveRelativity(m_, {4, 0, 0});
  EXPECT_EQ(m_->base.targetPosition.x, 13) << "resolved once per captured start";

  AxoFbMovableResetRelativity(m_);
  EXPECT_EQ(AxoFbMovableIsRelativityResolved(m_), 0);
  AxoFbMovableResolveRelativity(m_, {5, 0, 0});
  EXPECT_EQ(m_->base.targetPosition.x, 15);
  EXPECT_EQ(AxoFbMovableTargetPosition(m_).x, 15);
  EXPECT_EQ(AxoFbMovableUpdate(m_, &cfg), 0u) << "the configured distance is what is compared";
}

// The expected target is absolute and may lie outside the range, since the range only defines the
// period. From 350 to 10 the positive way is 20 long, giving 370. From 90 to 90 the negative way
// is a whole period, giving -270. From 725, which is 5 within the range, to -350, which is 10, the
// way is 5, giving 730.
TEST_F(Movables, ResolveDirectionOnAModuloRange) {
  struct Case {
    const char* text;
    std::uint32_t direction;
    double lo, hi, x, target, want;
  };
  const Case cases[] = {
      {"positive across the wrap", 0, 0, 360, 350, 10, 370},
      {"negative", 1, 0, 360, 350, 10, 10},
      {"shortest across the wrap", 2, 0, 360, 350, 10, 370},
      {"negative when already there: a full period", 1, 0, 360, 90, 90, -270},
      {"positive when already there: no motion", 0, 0, 360, 90, 90, 90},
      {"shortest backwards", 2, 0, 360, 10, 350, -10},
      {"shortest forwards", 2, 0, 360, 10, 100, 100},
      {"positive, target behind", 0, 0, 360, 100, 10, 370},
      {"negative, target ahead", 1, 0, 360, 10, 100, -260},
      {"targets outside the range count modulo", 0, 0, 360, 725, -350, 730},
      {"an offset range", 0, -180, 180, 170, -170, 190},
      {"another direction", 3, 0, 360, 350, 10, 10},
      {"a range below 1e-8", 0, 5, 5 + 1e-9, 350, 10, 10},
      {"a NaN range", 0, 0, kNaN, 350, 10, 10},
  };
  for (const Case& c : cases) {
    double target = c.target;
    AxoFbMovableResolveDirection(m_, c.direction, c.lo, c.hi, c.x, &target);
    EXPECT_NEAR(target, c.want, 1e-9) << c.text;
  }
  AxoFbMovableResolveDirection(m_, 0, 0, 360, 0, nullptr);
}

// A start of 350 and a target of 10 in the positive direction give 370. The second call from 0
// would give 10 if it resolved again, so an unchanged 370 shows that the target stays fixed until
// the resolution is forgotten.
TEST_F(Movables, ModuloTargetResolvedFromTheStart) {
  AxoFbMovableCfg cfg = LineCfg({10, 0, 0});
  cfg.ext.choice = 1;  // modulo flag
  cfg.ext.mode = 0;    // positive
  cfg.ext.rangeStart = 0;
  cfg.ext.rangeEnd = 360;
  Init(cfg);
  EXPECT_EQ(AxoFbMovableIsRelativityResolved(m_), 0);
  AxoFbMovableResolveRelativity(m_, {350, 0, 0});
  EXPECT_EQ(AxoFbMovableIsRelativityResolved(m_), 1);
  EXPECT_DOUBLE_EQ(m_->base.targetPosition.x, 370);
  EXPECT_DOUBLE_EQ(AxoFbMovableGetFinalStateOfMotion(m_)->position.x, 370);
  AxoFbMovableResolveRelativity(m_, {0, 0, 0});
  EXPECT_DOUBLE_EQ(m_->base.targetPosition.x, 370) << "resolved once";
}

TEST_F(Movables, RelativeArcPassesThroughStartPlusAuxPoint) {
  AxoFbMovableCfg cfg = ArcCfg({1, 1, 0}, {2, 0, 0});
  cfg.relative = 1;
  Init(cfg);
  struct Case {
    QelVector3R start;
  };
  // The second start tells a fresh resolution from an accumulating one. From the configured aux
  // point it gives {11, 6, 0}; adding {10, 5, 0} to the {4, 1, 0} resolved before would give {14,
  // 6, 0}.
  const Case cases[] = {{{3, 0, 0}}, {{10, 5, 0}}};
  for (const Case& c : cases) {
    AxoFbMovableResetRelativity(m_);
    AxoFbMovableResolveRelativity(m_, c.start);
    const AxoCommandTransitionData& b = m_->base;
    EXPECT_EQ(Distance(b.auxPoint, {c.start.x + 1, c.start.y + 1, 0}), 0.0) << c.start.x;
    EXPECT_EQ(Distance(b.targetPosition, {c.start.x + 2, c.start.y, 0}), 0.0) << c.start.x;
    EXPECT_EQ(Distance(b.startPosition, c.start), 0.0) << c.start.x;
    EXPECT_EQ(AxoFbMovableIsRelativityResolved(m_), 1) << c.start.x;
    AxoFbMovableResolveRelativity(m_, c.start);
    EXPECT_EQ(Distance(b.auxPoint, {c.start.x + 1, c.start.y + 1, 0}), 0.0) << c.start.x << ": once";
  }
  EXPECT_EQ(AxoFbMovableUpdate(m_, &cfg), 0u) << "the configured aux point is compared, not the resolved one";

  // The arc that runs passes through start + configured aux point.
  const ProcessRun run = RunProcess(m_, At({10, 5, 0}));
  ASSERT_EQ(run.last.status, AXO_FB_FINISHED) << run.last.code;
  double closest = 1e9;
  for (const AXO_StateOfMotion3d& s : run.outs) closest = std::min(closest, Distance(s.position, {11, 6, 0}));
  EXPECT_LT(closest, 1e-3) << "one cycle of travel at most";
  EXPECT_LT(Distance(run.outs.back().position, {12, 5, 0}), 1e-6);

  // An absorption's aux point is absolute: a new start does not offset it.
  const tagInternalAxoCmbBufferCmdExtData ext = m_->base.ext;
  const QelVector3R absorbed{20, 20, 0};
  AxoFbMovableUpdateBaseTransition(m_, &ext, &absorbed, AXO_BUFFER_MODE_BLENDING_LOW);
  EXPECT_EQ(m_->base.hasStart, 0);
  EXPECT_EQ(AxoFbMovableGetBufferMode(m_), AXO_BUFFER_MODE_BLENDING_LOW);
  // Were the absorbed point taken for a distance, this start would move it to {21, 21, 0}, and the
  // one after the reset to {22, 22, 0}.
  AxoFbMovableResolveRelativity(m_, {1, 1, 0});
  EXPECT_EQ(Distance(m_->base.auxPoint, absorbed), 0.0);
  AxoFbMovableResetRelativity(m_);
  AxoFbMovableResolveRelativity(m_, {2, 2, 0});
  EXPECT_EQ(Distance(m_->base.auxPoint, absorbed), 0.0);
}

// ---- One cycle ----

TEST_F(Movables, AbsorbedCommandFinishesWithoutWriting) {
  // The prediction is position plus velocity times the cycle of 1 ms. From 1 at speed 1 it reaches
  // 1.001, so a target of 1.0005 is behind. At speed 1000 it reaches 2, and a target on that point
  // is not yet behind. A standing axis has no direction, so even a target at 0 does not count as
  // passed.
  struct Case {
    const char* text;
    std::uint8_t done;
    double target;
    AXO_StateOfMotion3d in;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"absorber finishing", 1, 5.0, At({1, 0, 0}, {1, 0, 0}), AXO_FB_FINISHED},
      {"target behind the predicted next position", 0, 1.0005, At({1, 0, 0}, {1, 0, 0}), AXO_FB_FINISHED},
      {"target ahead", 0, 2.0, At({1, 0, 0}, {1, 0, 0}), AXO_FB_RUNNING},
      {"target at the predicted next position", 0, 2.0, At({1, 0, 0}, {1000, 0, 0}), AXO_FB_RUNNING},
      {"moving backwards, target ahead", 0, 0.5, At({1, 0, 0}, {-1, 0, 0}), AXO_FB_RUNNING},
      {"standing", 0, 0.0, At({1, 0, 0}), AXO_FB_RUNNING},
  };
  for (const Case& c : cases) {
    Init(LineCfg({c.target, 0, 0}));
    AxoFbMovableSetAbsorbedFlag(m_, 1);
    AxoFbMovableSetAbsorbedDoneFlag(m_, c.done);
    AXO_StateOfMotion3d out = Untouched();
    const AxoFbMovableStep step = Process(c.in, &out);
    EXPECT_EQ(step.status, c.want) << c.text;
    EXPECT_EQ(step.code, AXO_OK) << c.text;
    EXPECT_TRUE(Same(out, Untouched())) << c.text;
    EXPECT_EQ(m_->newTransition, 1) << c.text << ": nothing applied";
  }
}

TEST_F(Movables, StandstillWithoutTimeLeftHoldsUntilALaterCycle) {
  Init(LineCfg({1, 0, 0}));
  // Commit starts 2 ms into a 1 ms cycle that already computed a trajectory.
  cycles_.Open(2000.0);
  AXO_TimingSyncObjectMarkProcessingTrajectory();
  TakeMessages();
  const AXO_StateOfMotion3d in = At({0.5, 0, 0});
  // Two cycles are needed to show that a repeated hold does not queue the message a second time.
  for (int cycle = 0; cycle < 2; ++cycle) {
    AXO_StateOfMotion3d out = Untouched();
    const AxoFbMovableStep step = Process(in, &out);
    EXPECT_EQ(step.status, AXO_FB_RUNNING);
    EXPECT_EQ(step.code, AXO_OK);
    EXPECT_TRUE(Same(out, in)) << "holds its state";
    EXPECT_EQ(m_->newTransition, 1);
  }
  std::vector<QelMessageRecord> messages = TakeMessages();
  const std::vector<QelMessageRecord> held = WithCode(messages, kAxoMovableNoTimeMessage);
  ASSERT_EQ(held.size(), 1u) << "posted with flags 1: one while it is queued";
  EXPECT_EQ(held[0].length, 4u);
  EXPECT_EQ(Word(held[0]), AXO_TimingGetElapsedCycles());
  EXPECT_STREQ(held[0].name, kName);
  EXPECT_TRUE(WithCode(messages, kAxoAppliedTransitionMessage).empty());

  // The next cycle has time: the transition is applied.
  cycles_.Open(10.0);
  AXO_StateOfMotion3d out = Untouched();
  EXPECT_EQ(Process(in, &out).status, AXO_FB_RUNNING);
  EXPECT_GT(out.position.x, 0.5);
  EXPECT_EQ(m_->newTransition, 0);
  messages = TakeMessages();
  EXPECT_EQ(WithCode(messages, kAxoAppliedTransitionMessage).size(), 1u);
  EXPECT_TRUE(WithCode(messages, kAxoMovableNoTimeMessage).empty());

  // A moving command does not wait.
  Init(LineCfg({1, 0, 0}));
  cycles_.Open(2000.0);
  AXO_TimingSyncObjectMarkProcessingTrajectory();
  // The clock is as late as before, but the axis now has a speed of 0.5. Returning the input state
  // again would break its motion, so the transition is applied despite the late cycle.
  EXPECT_EQ(Process(At({0.5, 0, 0}, {0.5, 0, 0}), &out).status, AXO_FB_RUNNING);
  EXPECT_EQ(m_->newTransition, 0);
  EXPECT_GT(out.position.x, 0.5);
}

// Init accepts each of these values; they are refused only when Process sets the transition up.
// The code must come out twice, as the step's result and in the message payload, and no set-point
// may be written.
TEST_F(Movables, RefusedSetUpFailsWithItsCode) {
  struct Case {
    const char* text;
    void (*change)(AxoFbMovableCfg& c);
    AXO_Result want;
  };
  const Case cases[] = {
      {"velocity limit 0", [](AxoFbMovableCfg& c) { c.velocityLimit = 0; }, AXO_E_VELOCITY_LIMIT},
      {"NaN target", [](AxoFbMovableCfg& c) { c.targetPosition.y = kNaN; }, AXO_E_INVALID_VALUE},
      {"infinite jerk limit", [](AxoFbMovableCfg& c) { c.jerkLimit = kInf; }, AXO_E_INVALID_VALUE},
      {"NaN end velocity", [](AxoFbMovableCfg& c) { c.endVelocity.x = kNaN; }, AXO_E_INVALID_VALUE},
      {"movement type 3", [](AxoFbMovableCfg& c) { c.ext.movementType = 3; }, AXO_E_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    AxoFbMovableCfg cfg = LineCfg({1, 0, 0});
    c.change(cfg);
    Init(cfg);
    TakeMessages();
    AXO_StateOfMotion3d out = Untouched();
    const AxoFbMovableStep step = Process(At({0, 0, 0}), &out);
    EXPECT_EQ(step.status, AXO_FB_ERROR) << c.text;
    EXPECT_EQ(step.code, c.want) << c.text;
    EXPECT_TRUE(Same(out, Untouched())) << c.text << ": no set-point";
    const std::vector<QelMessageRecord> failed = WithCode(TakeMessages(), kAxoMovableSetUpFailedMessage);
    ASSERT_EQ(failed.size(), 1u) << c.text;
    EXPECT_EQ(failed[0].length, 4u) << c.text;
    EXPECT_EQ(Word(failed[0]), c.want) << c.text;
  }
}

// Each candidate points along its own axis: the refused transition along x, the backup along y and
// the base along z. The set-point therefore shows which one really ran. Velocity limit 0 makes the
// set-up refuse the first, and its blended flag decides whether there is a way on.
TEST_F(Movables, RefusedBlendedTransitionGoesOnFromTheBackup) {
  AxoCommandTransitionData refused = Numbered(LineTo({1, 0, 0}, {0.0, 4, 40}), 900);
  refused.blended = 1;
  const AxoCommandTransitionData good = Numbered(LineTo({0, 1, 0}), 901);
  struct Case {
    const char* text;
    std::uint8_t blended;
    bool backup;
    std::uint32_t status;
    std::uint32_t appliedBase;  // 0: the movable's own base transition
  };
  const Case cases[] = {
      {"blended, with a backup", 1, true, AXO_FB_RUNNING, 901},
      {"blended, without a backup: the base transition", 1, false, AXO_FB_RUNNING, 0},
      {"not blended: fails", 0, true, AXO_FB_ERROR, 0},
  };
  for (const Case& c : cases) {
    Init(LineCfg({0, 0, 1}));
    AxoCommandTransitionData t = refused;
    t.blended = c.blended;
    Fill(&m_->sequence, {t});
    if (c.backup) Fill(&m_->backup, {good});
    // Mask 0x7 is set so that the loss of bit 0x4 can be seen: falling back to the backup leaves
    // 0x3, while the case without a backup invalidates the sequence altogether.
    Fill(&m_->backOptimised, {t}, 0, 0x7);
    TakeMessages();
    AXO_StateOfMotion3d out{};
    const AxoFbMovableStep step = Process(At({0, 0, 0}), &out);
    EXPECT_EQ(step.status, c.status) << c.text;
    const std::vector<QelMessageRecord> messages = TakeMessages();
    const std::vector<QelMessageRecord> failed = WithCode(messages, kAxoMovableSetUpFailedMessage);
    ASSERT_EQ(failed.size(), 1u) << c.text;
    EXPECT_EQ(Word(failed[0]), AXO_E_VELOCITY_LIMIT) << c.text;
    if (c.status == AXO_FB_ERROR) {
      EXPECT_EQ(step.code, AXO_E_VELOCITY_LIMIT) << c.text;
      EXPECT_TRUE(AxoCommandSharedTransitionSequenceIsValid(&m_->backup)) << c.text << ": backup untouched";
      continue;
    }
    EXPECT_EQ(WithCode(messages, kAxoAppliedTransitionMessage).size(), 1u) << c.text;
    // A sequence filled without an identity word of its own is numbered from 0x01000000, so the
    // backup's only item has base id 901 in the high word and that value in the low word. The base
    // transition carries its own identity instead.
    const std::uint64_t applied = c.appliedBase != 0 ? (std::uint64_t{c.appliedBase} << 32) | 0x01000000
                                                     : m_->base.identity;
    EXPECT_EQ(m_->appliedIdentity, applied) << c.text;
    EXPECT_FALSE(AxoCommandSharedTransitionSequenceIsValid(&m_->backup)) << c.text;
    if (c.backup) {
      EXPECT_GT(out.position.y, 0.0) << c.text << ": towards the backup's target";
      EXPECT_EQ(m_->backOptimised.performedBlending, 0x3u) << c.text << ": path acceleration to redo";
    } else {
      EXPECT_GT(out.position.z, 0.0) << c.text << ": towards the base target";
      EXPECT_FALSE(AxoCommandSharedTransitionSequenceIsValid(&m_->sequence)) << c.text;
      EXPECT_FALSE(AxoCommandSharedTransitionSequenceIsValid(&m_->backOptimised)) << c.text;
    }
  }
}

TEST_F(Movables, LineOfKnownDurationEndsExactlyAtItsTarget) {
  // 1 unit at 1 / 4 / 40 from rest to rest: 0.35 s up, 0.65 s at speed,
  // 0.35 s down.
  const AxoConstraints limits{1, 4, 40};
  // The ramp to speed 1 takes 1 / 4 + 4 / 40 = 0.35 s and covers 0.175, and so does the one down.
  // The remaining 0.65 is run at speed 1 in 0.65 s. Together that is 1.35 s, or 1350 cycles of 1
  // ms.
  Init(LineCfg({1, 0, 0}, limits));
  TakeMessages();
  const AXO_StateOfMotion3d start = At({0, 0, 0});
  AXO_StateOfMotion3d in = start;
  std::vector<AXO_StateOfMotion3d> outs;
  AxoFbMovableStep step{AXO_FB_RUNNING, AXO_OK};
  while (step.status == AXO_FB_RUNNING && outs.size() < 3000) {
    AXO_StateOfMotion3d out{};
    step = Process(in, &out);
    // Counted before the front is popped and compared before the new state is stored, so the value
    // is 1350 in the first cycle and 1 in the last.
    EXPECT_EQ(m_->forwardState.remainingSamples, 1350.0 - static_cast<double>(outs.size()))
        << "the linear processor holds the whole plan";
    outs.push_back(out);
    in = out;
  }
  EXPECT_EQ(step.status, AXO_FB_FINISHED);
  EXPECT_EQ(step.code, AXO_OK);
  EXPECT_EQ(outs.size(), 1350u);
  EXPECT_EQ(Verify(start, outs, limits, kMachineAxes), "");
  // The plan sampled at its end: the target within rounding.
  auto atTarget = [](const AXO_StateOfMotion3d& s) {
    return Distance(s.position, {1.0, 0.0, 0.0}) < 1e-12 && Length(s.velocity) < 1e-12 &&
           Length(s.acceleration) < 1e-12;
  };
  EXPECT_TRUE(atTarget(outs.back()));
  ASSERT_GE(outs.size(), 2u);
  EXPECT_FALSE(atTarget(outs[outs.size() - 2])) << "finished the cycle the target state was reached";
  const std::vector<QelMessageRecord> messages = TakeMessages();
  const std::vector<QelMessageRecord> dumps = WithCode(messages, kAxoAppliedTransitionMessage);
  ASSERT_EQ(dumps.size(), 1u) << "one dump per applied transition";
  EXPECT_EQ(dumps[0].length, 240u);
  EXPECT_STREQ(dumps[0].name, kName);
  EXPECT_TRUE(WithCode(messages, kAxoMovableSetUpFailedMessage).empty());
  EXPECT_EQ(m_->appliedIdentity, m_->base.identity);
  EXPECT_EQ(m_->forwardState.identity, m_->base.identity);
}

// The base target {9, 9, 9} is not approached, because a valid sequence goes before the base
// transition. When a piece is exhausted, Process still returns its last state, moves to the next
// index and sets the due flag; the following cycle applies the next piece.
TEST_F(Movables, TransitionsOfTheSequenceRunInTurn) {
  Init(LineCfg({9, 9, 9}));
  Fill(&m_->sequence, {Numbered(LineTo({0.1, 0, 0}), 800), Numbered(LineTo({0.1, 0.1, 0}), 800),
                       Numbered(LineTo({0, 0.1, 0}), 800)});
  TakeMessages();
  AXO_StateOfMotion3d in = At({0, 0, 0});
  std::vector<QelVector3R> corners;
  AxoFbMovableStep step{AXO_FB_RUNNING, AXO_OK};
  for (int cycle = 0; cycle < 5000 && step.status == AXO_FB_RUNNING; ++cycle) {
    AXO_StateOfMotion3d out{};
    step = Process(in, &out);
    // The flag was cleared when the piece was applied, so it is set again only in the cycle that
    // ends a piece. The last piece ends with status finished and adds no corner, which leaves two
    // for three pieces.
    if (step.status == AXO_FB_RUNNING && m_->newTransition != 0) corners.push_back(out.position);
    in = out;
  }
  EXPECT_EQ(step.status, AXO_FB_FINISHED) << step.code;
  ASSERT_EQ(corners.size(), 2u) << "a switch at the end of each but the last";
  EXPECT_LT(Distance(corners[0], {0.1, 0, 0}), 1e-9);
  EXPECT_LT(Distance(corners[1], {0.1, 0.1, 0}), 1e-9);
  EXPECT_LT(Distance(in.position, {0, 0.1, 0}), 1e-9);
  EXPECT_EQ(m_->sequence.current, 2);
  EXPECT_EQ(m_->appliedIdentity, (std::uint64_t{800} << 32) | 0x01000002);
  EXPECT_EQ(WithCode(TakeMessages(), kAxoAppliedTransitionMessage).size(), 3u);
}

// Three ways to have no active processor must give the same error and message instead of a call
// through a null pointer. Each case makes its own movable, because the first one needs a movable
// that was never initialised.
TEST_F(Movables, NoActiveProcessorFails) {
  struct Case {
    const char* text;
    bool initialise;
    bool withPair;
  };
  const Case cases[] = {
      {"created, never initialised", false, false},
      {"initialised without a processor pair", true, false},
      {"a pair that has dispatched nothing", false, true},
  };
  for (const Case& c : cases) {
    AxoFbMovableInterface* m = nullptr;
    ASSERT_EQ(AxoFbMovableCreate(&m, kCycle), AXO_OK);
    Pair fresh;
    const AxoFbMovableCfg cfg = LineCfg({1, 0, 0});
    if (c.initialise) AxoFbMovableInitialize(m, AXO_BUFFER_MODE_ABORTING, &cfg, nullptr, nullptr, kName);
    // Set directly, without Initialize, so that the pair is there but no dispatch has chosen an
    // active processor.
    if (c.withPair) m->processor = &fresh.pair;
    TakeMessages();
    const AXO_StateOfMotion3d in = At({0, 0, 0});
    AXO_StateOfMotion3d out = Untouched();
    const AxoFbMovableStep step = AxoFbMovableProcess(m, &in, &out);
    EXPECT_EQ(step.status, AXO_FB_ERROR) << c.text;
    EXPECT_EQ(step.code, AXO_E_NULL_ARGUMENT) << c.text;
    const std::vector<QelMessageRecord> failed = WithCode(TakeMessages(), kAxoMovableSetUpFailedMessage);
    ASSERT_EQ(failed.size(), 1u) << c.text;
    EXPECT_EQ(Word(failed[0]), AXO_E_NULL_ARGUMENT) << c.text;
    AxoFbMovableRelease(m);
  }
  AXO_StateOfMotion3d out{};
  const AXO_StateOfMotion3d in{};
  EXPECT_EQ(AxoFbMovableProcess(nullptr, &in, &out).code, AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoFbMovableProcess(m_, nullptr, &out).status, AXO_FB_ERROR);
  EXPECT_EQ(AxoFbMovableProcess(m_, &in, nullptr).status, AXO_FB_ERROR);
}

TEST_F(Movables, AFailedStepEndsTheCommandWithItsCode) {
  // An approach whose braking distance is taken away ends so close to the
  // target that the final move overshoots: the fall-back's step fails (296)
  // and its sequence ends short of the target. The line is mirrored, which
  // only the fall-back takes.
  Init(LineCfg({1, 0, 0}, {1, 4, 40}, {1.5, 0, 0}));
  AxoFbMovableBaseTransition(m_)->mirrored = 1;
  AXO_StateOfMotion3d out{};
  ASSERT_EQ(Process(At({0, 0, 0}), &out).status, AXO_FB_RUNNING);
  AxoTransitionFallBack* fallBack = pair_.pair.current->fallBack;
  // Checked before its fields are changed: altering a processor that is not running would leave
  // the step unaffected, and the expected failure would not occur.
  ASSERT_EQ(AxoCmdProcessorGetActive(pair_.pair.current), &fallBack->entries);
  fallBack->brakingDistance[0] = fallBack->brakingDistance[1] = fallBack->brakingDistance[2] = 0.0;
  const ProcessRun run = RunProcess(m_, out);
  EXPECT_EQ(run.last.status, AXO_FB_ERROR);
  EXPECT_EQ(run.last.code, AXO_E_OVERSHOOT);
  ASSERT_FALSE(run.outs.empty());
  EXPECT_GT(Distance(run.outs.back().position, {1, 0, 0}), 1e-6) << "short of its target";
}

// A processor of three planned states, for the look-ahead index.
struct ThreeStates {
  // Must stay the first member: the functions receive a pointer to the entries and cast it back to
  // the whole object. The assertion below the struct holds this in place.
  AxoTransitionInterface entries;
  AXO_StateOfMotion3d states[3];
  std::int32_t size;

  static ThreeStates* Of(AxoTransitionInterface* e) { return reinterpret_cast<ThreeStates*>(e); }
  static AXO_StateOfMotion3d* At(AxoTransitionInterface* e, std::int32_t i) {
    ThreeStates* p = Of(e);
    // Pops lower the size and leave the array alone, so the front moves up: at size 2 index 0 is
    // states[1], at size 1 it is states[2]. A null entry pointer or an index outside the remaining
    // states gives null.
    return p != nullptr && i >= 0 && i < p->size ? &p->states[3 - p->size + i] : nullptr;
  }
  static AXO_StateOfMotion3d* Front(AxoTransitionInterface* e) { return At(e, 0); }
  static AXO_StateOfMotion3d* Back(AxoTransitionInterface* e) { return At(e, Size(e) - 1); }
  static std::int32_t Size(AxoTransitionInterface* e) { return e != nullptr ? Of(e)->size : 0; }
  static void Pop(AxoTransitionInterface* e) {
    if (Size(e) > 0) --Of(e)->size;
  }
};
static_assert(offsetof(ThreeStates, entries) == 0);

TEST_F(Movables, ForwardStateAtTheLookAheadIndex) {
  ThreeStates three{{ThreeStates::Front, ThreeStates::Back, ThreeStates::At, ThreeStates::Size, ThreeStates::Pop},
                    {At({1, 0, 0}), At({2, 0, 0}), At({3, 0, 0})},
                    3};
  AxoProcessorImpl set{};
  set.active = &three.entries;
  AxoTrajectoryProcessor pair{&set, &set};
  const AxoFbMovableCfg cfg = LineCfg({3, 0, 0});
  AxoFbMovableInitialize(m_, AXO_BUFFER_MODE_ABORTING, &cfg, nullptr, &pair, kName);
  // Assigned after Initialize, because that is where the base gets its new id. With equal ids the
  // first Process keeps the three given states instead of planning the line anew.
  set.appliedIdentity = m_->base.identity;  // the dispatch resumes this set

  struct Case {
    std::uint32_t k;
    bool valid;
    double x;
    double after;
  };
  // Index k needs k + 1 states, so with three of them 2 is the last valid index and 3 is already
  // invalid. The samples from index k on number 3 - k.
  const Case cases[] = {{0, true, 1, 3}, {1, true, 2, 2}, {2, true, 3, 1}, {3, false, 0, 0}, {100, false, 0, 0}};
  for (const Case& c : cases) {
    const AxoForwardStateOfMotion* f = AxoFbMovableGetForwardStateOfMotion(m_, c.k);
    ASSERT_EQ(f, &m_->forwardState) << c.k;
    EXPECT_EQ(f->valid, c.valid ? 1 : 0) << c.k;
    if (!c.valid) continue;
    EXPECT_EQ(f->state.position.x, c.x) << c.k;
    EXPECT_EQ(f->remainingSamplesAfterLookAhead, c.after) << c.k;
  }

  // Each cycle delivers the front, pops it and keeps the remaining samples.
  AXO_StateOfMotion3d in = At({0, 0, 0});
  for (int cycle = 0; cycle < 3; ++cycle) {
    AXO_StateOfMotion3d out{};
    const AxoFbMovableStep step = Process(in, &out);
    EXPECT_EQ(out.position.x, cycle + 1.0) << cycle;
    // The count is taken before the pop and so includes the state just delivered: 3, 2, 1. Popping
    // the last one ends the command in that same cycle, as no next transition waits in the
    // sequence.
    EXPECT_EQ(m_->forwardState.remainingSamples, 3.0 - cycle) << cycle;
    EXPECT_EQ(step.status, cycle < 2 ? AXO_FB_RUNNING : AXO_FB_FINISHED) << cycle;
    in = out;
  }
  EXPECT_EQ(AxoFbMovableGetForwardStateOfMotion(m_, 0)->valid, 0) << "exhausted";
  set.active = nullptr;
  EXPECT_EQ(AxoFbMovableGetForwardStateOfMotion(m_, 0)->valid, 0) << "no active processor";
  EXPECT_EQ(AxoFbMovableGetForwardStateOfMotion(nullptr, 0), nullptr);
}

// ---- Adoption of look-ahead results ----

class Adoption : public Movables {
 protected:
  // Base ids 500, 600 and the 400 used for old backups tell afterwards which content a sequence
  // holds, whatever was moved between them.
  static constexpr std::uint32_t kRunning = 500;  // base id of the executed sequence
  static constexpr std::uint32_t kResult = 600;   // of the look-ahead result
  static constexpr std::uint32_t kResultWord = 0x03000000;  // its identity word: three passes
  static constexpr std::uint64_t kResultFirst = (std::uint64_t{kResult} << 32) | kResultWord;

  // Starts each test with a two-piece executed sequence at y = 0 and a complete result at y = 1
  // that differs in base id and identity word. The due flag is cleared so that an adoption that
  // sets it can be told from one that does not. Nothing counts as applied until a test calls
  // Executing.
  void SetUp() override {
    Movables::SetUp();
    Init(LineCfg({5, 0, 0}));
    Fill(&m_->sequence, {Numbered(LineTo({1, 0, 0}), kRunning), Numbered(LineTo({2, 0, 0}), kRunning)});
    Fill(&m_->backOptimised, {Numbered(LineTo({1, 1, 0}), kResult), Numbered(LineTo({2, 1, 0}), kResult)}, 0,
         0x7, kResultWord);
    m_->newTransition = 0;
  }
  static std::uint32_t FirstBase(tagAxoCommandSharedTransitionSequence* s) {
    return High(AxoCommandSharedTransitionSequenceGetFirstIdentityId(s, 1));
  }
  // The executing transition's sync values in the result, and the forward
  // state at n samples left.
  void Synchronised(double n, double m) {
    // Executing comes first because the sync id is copied from the applied identity that it sets.
    // Only with equal ids do the samples left and the samples planned from decide between too
    // early and too late.
    Executing();
    m_->backOptimised.syncId = m_->appliedIdentity;
    m_->backOptimised.syncExecutionTime = m;
    m_->forwardState.valid = 1;
    m_->forwardState.remainingSamples = n;
  }
};

// The result is planned for the moment when syncExecutionTime samples are left. With 10 left
// against 5 it is too early and nothing is lost; with 3 the moment has passed and bit 0x4 is
// cleared so that it is planned again. 5 against 5 + 1e-9 counts as in time, so the comparison has
// a tolerance.
TEST_F(Adoption, ResultsOverHandFilledSequences) {
  struct Case {
    const char* text;
    std::function<void()> arrange;
    std::uint32_t want;
    std::uint32_t sequenceBase;  // first base id of the executed sequence afterwards
    std::uint32_t backupBase;    // of the backup (0: invalid)
    std::uint8_t newTransition;
    std::uint32_t performed;  // of the result afterwards
    std::size_t dumps;        // 0x60000152
  };
  const Case cases[] = {
      {"failed look-ahead",
       [this] {
         // Made to run first, so that the failed bit 0x8000 in the mask is what stops the adoption
         // and not the state of the command.
         Executing();
         m_->backOptimised.performedBlending = 0x8007;
         Fill(&m_->backup, {Numbered(LineTo({0, 0, 0}), 400)});
       },
       kAxoAdoptNotNow, kRunning, 400, 0, 0x8007, 0},
      {"already adopted, no backup",
       [this] { Fill(&m_->sequence, {Numbered(LineTo({1, 1, 0}), kResult)}, 0, 0, kResultWord); },
       kAxoAdoptTaken, kResult, 0, 0, 0x7, 0},
      {"already adopted, with a backup",
       [this] {
         Fill(&m_->sequence, {Numbered(LineTo({1, 1, 0}), kResult)}, 0, 0, kResultWord);
         Fill(&m_->backup, {Numbered(LineTo({0, 0, 0}), kRunning)});
       },
       kAxoAdoptRunning, kResult, kRunning, 0, 0x7, 0},
      {"nothing applied yet: taken as it is",
       [this] { Fill(&m_->backup, {Numbered(LineTo({0, 0, 0}), 400)}); }, kAxoAdoptTaken, kResult, 0, 0,
       0x7, 1},
      {"the executed sequence is consumed",
       [this] {
         // The index is moved first, because Executing takes the identity from the transition at
         // the current position. The result would replace a path whose first piece is already
         // done.
         m_->sequence.current = 1;
         Executing();
       },
       kAxoAdoptNotNow, kRunning, 0, 0, 0x7, 0},
      {"too early: more samples left than planned from", [this] { Synchronised(10, 5); },
       kAxoAdoptNotNow, kRunning, 0, 0, 0x7, 0},
      {"too late: fewer samples left", [this] { Synchronised(3, 5); }, kAxoAdoptTooLate, kRunning, 0, 0,
       0x3, 0},
      {"in time", [this] { Synchronised(5, 5 + 1e-9); }, kAxoAdoptRunning, kResult, kRunning, 1, 0x7, 1},
      {"no sync id", [this] {
         // 10 against 5 would be too early if the ids matched. Without a sync id the sample counts
         // say nothing about this result, and it is adopted at once.
         Synchronised(10, 5);
         m_->backOptimised.syncId = 0;
       },
       kAxoAdoptRunning, kResult, kRunning, 1, 0x7, 1},
      {"sync id of another transition", [this] {
         Synchronised(10, 5);
         m_->backOptimised.syncId += 1;
       },
       kAxoAdoptRunning, kResult, kRunning, 1, 0x7, 1},
      {"no forward state", [this] {
         Synchronised(10, 5);
         m_->forwardState.valid = 0;
       },
       kAxoAdoptRunning, kResult, kRunning, 1, 0x7, 1},
  };
  for (const Case& c : cases) {
    // The explicit calls release the movable of the case before and build a new one with fresh
    // sequences. The framework's own TearDown after the loop releases the last one.
    TearDown();  // a movable of its own for each case
    SetUp();
    c.arrange();
    TakeMessages();
    EXPECT_EQ(AxoFbMovableApplyOptimizedSequence(m_), c.want) << c.text;
    EXPECT_EQ(FirstBase(&m_->sequence), c.sequenceBase) << c.text;
    EXPECT_EQ(FirstBase(&m_->backup), c.backupBase) << c.text;
    EXPECT_EQ(m_->newTransition, c.newTransition) << c.text;
    EXPECT_EQ(m_->backOptimised.performedBlending, c.performed) << c.text;
    const std::vector<QelMessageRecord> dumps = WithCode(TakeMessages(), kAxoSequenceShortMessage);
    ASSERT_EQ(dumps.size(), c.dumps) << c.text;
    if (c.dumps != 0) {
      EXPECT_STREQ(reinterpret_cast<const char*>(dumps[0].payload) + 20, "Applied") << c.text;
      EXPECT_STREQ(dumps[0].name, kName) << c.text;
    }
  }
  EXPECT_EQ(AxoFbMovableApplyOptimizedSequence(nullptr), kAxoAdoptTooLate);
}

TEST_F(Adoption, AdoptedResultRunsAndBackupIsDroppedOnceApplied) {
  // Without this the movable counts as not yet started, and the result would be taken with code 4
  // and no backup, leaving nothing to drop later.
  Executing();
  ASSERT_EQ(AxoFbMovableApplyOptimizedSequence(m_), kAxoAdoptRunning);
  // The result is current as soon as it is adopted, but the applied identity follows only with the
  // next Process. Between the two the backup is still needed, since the set-up can be refused.
  EXPECT_EQ(AxoFbMovableTransition(m_)->identity, kResultFirst);
  AXO_StateOfMotion3d out{};
  EXPECT_EQ(Process(At({0, 0, 0}), &out).status, AXO_FB_RUNNING);
  EXPECT_EQ(m_->appliedIdentity, kResultFirst);
  EXPECT_FALSE(AxoCommandSharedTransitionSequenceIsValid(&m_->backup)) << "no longer needed";
}

// With a valid backup the switch moves it into the executed sequence and clears only bit 0x4 of
// the mask, from 0x7 to 0x3, so the other two bits stay. The due flag makes the next Process apply
// the old path.
TEST_F(Adoption, SwitchToBackup) {
  Fill(&m_->backup, {Numbered(LineTo({7, 0, 0}), 400)});
  AxoFbMovableSwitchToBackup(m_);
  EXPECT_EQ(FirstBase(&m_->sequence), 400u);
  EXPECT_FALSE(AxoCommandSharedTransitionSequenceIsValid(&m_->backup));
  EXPECT_EQ(m_->backOptimised.performedBlending, 0x3u);
  EXPECT_EQ(m_->newTransition, 1);

  // Without a valid backup every sequence is invalidated; a request in
  // flight keeps its items.
  m_->newTransition = 0;
  // Makes the sequence look held by a blend request. Its validity goes, but its two items must
  // stay, because a worker could still be reading them; the executed sequence is emptied at once.
  m_->backOptimised.requestId = 9;
  m_->backOptimised.inFlight = 1;
  AxoFbMovableSwitchToBackup(m_);
  for (tagAxoCommandSharedTransitionSequence* s : {&m_->sequence, &m_->backup, &m_->backOptimised}) {
    EXPECT_FALSE(AxoCommandSharedTransitionSequenceIsValid(s));
  }
  EXPECT_EQ(AxoCommandSharedTransitionSequenceSize(&m_->backOptimised), 2u);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceSize(&m_->sequence), 0u);
  EXPECT_EQ(m_->newTransition, 0);
  // Needed before TearDown: the release waits while a request is in flight, and with no worker in
  // this test it would wait for ever.
  m_->backOptimised.inFlight = 0;  // the request let go
  AxoFbMovableSwitchToBackup(nullptr);
}

// The sources have different last targets, {2, 1, 0} for the result, {2, 0, 0} for the executed
// sequence and x = 5 for the base, so invalidating the first two in turn shows the order of
// preference. AxoFbMovableTransition and AxoFbMovableTargetPosition leave the result out, because
// it has no effect on the running command until it is adopted.
TEST_F(Adoption, ReadsPreferTheResultThenTheSequenceThenTheBase) {
  EXPECT_EQ(AxoFbMovableIsOptimizationApplied(m_), 0) << "identity words differ";
  m_->sequence.identityWord = m_->backOptimised.identityWord;
  EXPECT_EQ(AxoFbMovableIsOptimizationApplied(m_), 1);
  m_->backOptimised.shared = 1;
  EXPECT_EQ(AxoFbMovableIsOptimizationApplied(m_), 0) << "while shared with the worker";
  m_->backOptimised.shared = 0;

  AXO_StateOfMotion3d last{};
  AxoCommandTransitionData first;
  ASSERT_EQ(AxoFbMovableFirstBackOptTransition(m_, &first), 1);
  EXPECT_EQ(High(first.identity), kResult);
  AxoFbMovableGetBackOptFinalStateOfMotion(m_, &last);
  EXPECT_EQ(Distance(last.position, {2, 1, 0}), 0.0);
  EXPECT_EQ(High(AxoFbMovableTransition(m_)->identity), kRunning);
  EXPECT_EQ(AxoFbMovableTargetPosition(m_).x, 2);

  AxoCommandSharedTransitionSequenceInvalidate(&m_->backOptimised);
  ASSERT_EQ(AxoFbMovableFirstBackOptTransition(m_, &first), 1);
  EXPECT_EQ(High(first.identity), kRunning);
  AxoFbMovableGetBackOptFinalStateOfMotion(m_, &last);
  EXPECT_EQ(Distance(last.position, {2, 0, 0}), 0.0);
  m_->sequence.current = 1;
  EXPECT_EQ(AxoFbMovableTransition(m_)->targetPosition.x, 2);

  AxoCommandSharedTransitionSequenceInvalidate(&m_->sequence);
  ASSERT_EQ(AxoFbMovableFirstBackOptTransition(m_, &first), 1);
  EXPECT_EQ(first.identity, m_->base.identity);
  EXPECT_EQ(first.targetPosition.x, m_->base.targetPosition.x);
  EXPECT_EQ(AxoFbMovableTransition(m_), &m_->base);
  AxoFbMovableGetBackOptFinalStateOfMotion(m_, &last);
  EXPECT_EQ(last.position.x, 5);
  EXPECT_EQ(AxoFbMovableTargetPosition(m_).x, 5);
  AxoFbMovableGetBackOptFinalStateOfMotion(m_, nullptr);
}

TEST_F(Movables, NullMovable) {
  EXPECT_EQ(AxoFbMovableIsRelativityResolved(nullptr), 0);
  EXPECT_EQ(AxoFbMovableGetFinalStateOfMotion(nullptr), nullptr);
  EXPECT_EQ(AxoFbMovableBaseTransition(nullptr), nullptr);
  AxoCommandTransitionData first;
  // A marker value, since an identity left uninitialised could not show whether out was written.
  first.identity = 7;
  EXPECT_EQ(AxoFbMovableFirstBackOptTransition(nullptr, &first), 0);
  EXPECT_EQ(first.identity, 7u) << "untouched";
  EXPECT_EQ(AxoFbMovableTransition(nullptr), nullptr);
  EXPECT_EQ(AxoFbMovableTransitionSequence(nullptr), nullptr);
  EXPECT_EQ(AxoFbMovableTransitionSequenceBackOpt(nullptr), nullptr);
  EXPECT_EQ(AxoFbMovableIsOptimizationApplied(nullptr), 0);
  EXPECT_EQ(AxoFbMovableIsNewTransition(nullptr), 0);
  EXPECT_EQ(AxoFbMovableGetBufferMode(nullptr), AXO_BUFFER_MODE_ABORTING);
  EXPECT_EQ(AxoFbMovableTargetPosition(nullptr).x, 0);
  const AxoFbMovableCfg cfg = LineCfg({1, 0, 0});
  AxoFbMovableInitialize(nullptr, AXO_BUFFER_MODE_ABORTING, &cfg, nullptr, nullptr, kName);
  AxoFbMovableResolveRelativity(nullptr, {0, 0, 0});
  AxoFbMovableResetRelativity(nullptr);
  AxoFbMovableSetAbsorbedFlag(nullptr, 1);
  AxoFbMovableSetAbsorbedDoneFlag(nullptr, 1);
  AxoFbMovableUpdateBaseTransition(nullptr, nullptr, nullptr, AXO_BUFFER_MODE_ABORTING);
  // A null configuration leaves the movable as it is.
  AxoFbMovableInitialize(m_, AXO_BUFFER_MODE_BLENDING_LOW, nullptr, nullptr, &pair_.pair, kName);
  EXPECT_EQ(m_->processor, nullptr);
  EXPECT_EQ(AxoFbMovableGetBufferMode(m_), AXO_BUFFER_MODE_ABORTING);
}

}  // namespace
