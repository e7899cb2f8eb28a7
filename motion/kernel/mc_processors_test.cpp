// Dispatch of transitions to the processors of a pair of sets. The processor
// kinds that are not built yet are replaced here by fakes that record their
// set-ups and answer as a case asks; the fall-back is the real one.
#include "kernel/mc_processors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numbers>

#include "kernel/mc_transition_fallback.h"
#include "message_ring/message_ring.h"
#include "motion_engine/axo_timing.h"
#include "transition_test_support.h"

// ---- Fake processors of the kinds not built yet ----

namespace {

struct FakeProcessor {
  AxoTransitionInterface entries;
  AXO_StateOfMotion3d state;
};

// What every fake of one kind answers, and what its last set-up was given.
struct FakeKind {
  AXO_Result result = AXO_OK;
  std::int32_t size = 3;
  int setUps = 0;
  AXO_StateOfMotion3d target{};
  QelVector3R start{}, arcPoint{}, velocity{};
  std::uint32_t cycles = 0;
};

FakeKind g_linear, g_circular, g_mirror, g_velocity, g_sync;
std::int32_t g_size = 0;  // size_ of the fake set up last

AXO_StateOfMotion3d* FakeFront(AxoTransitionInterface* e) {
  return e != nullptr ? &reinterpret_cast<FakeProcessor*>(e)->state : nullptr;
}
AXO_StateOfMotion3d* FakeAt(AxoTransitionInterface* e, std::int32_t i) { return i == 0 ? FakeFront(e) : nullptr; }
std::int32_t FakeSize(AxoTransitionInterface* e) { return e != nullptr ? g_size : 0; }
void FakePop(AxoTransitionInterface*) {}

template <typename Kind>
AXO_Result FakeCreate(Kind** out, double cycleTime) {
  if (out == nullptr) return AXO_E_NULL_ARGUMENT;
  if (!(cycleTime > 0.0)) return AXO_E_INVALID_VALUE;
  auto* fake = new FakeProcessor{{FakeFront, FakeFront, FakeAt, FakeSize, FakePop}, {}};
  *out = reinterpret_cast<Kind*>(fake);
  return AXO_OK;
}

template <typename Kind>
void FakeRelease(Kind* p) {
  delete reinterpret_cast<FakeProcessor*>(p);
}

AXO_Result Answer(FakeKind& kind, const void* processor) {
  if (processor == nullptr) return AXO_E_NULL_ARGUMENT;
  ++kind.setUps;
  g_size = kind.size;
  return kind.result;
}

}  // namespace

AXO_Result AxoTransitionVelCreate(AxoTransitionVel** out, double cycleTime) { return FakeCreate(out, cycleTime); }
void AxoTransitionVelRelease(AxoTransitionVel* p) { FakeRelease(p); }
AXO_Result AxoTransitionVelSetUp(AxoTransitionVel* p, const AxoConstraints*, const AXO_StateOfMotion3d*,
                                 const QelVector3R* velocity) {
  g_velocity.velocity = *velocity;
  return Answer(g_velocity, p);
}
AXO_Result AxoTransitionLinCreate(AxoTransitionLin** out, double cycleTime) { return FakeCreate(out, cycleTime); }
void AxoTransitionLinRelease(AxoTransitionLin* p) { FakeRelease(p); }
AXO_Result AxoTransitionLinSetUp(AxoTransitionLin* p, const AxoConstraints*, const AXO_StateOfMotion3d*,
                                 const AXO_StateOfMotion3d* target) {
  g_linear.target = *target;
  return Answer(g_linear, p);
}
AXO_Result AxoTransitionCircCreate(AxoTransitionCirc** out, double cycleTime) { return FakeCreate(out, cycleTime); }
void AxoTransitionCircRelease(AxoTransitionCirc* p) { FakeRelease(p); }
AXO_Result AxoTransitionCircSetUp(AxoTransitionCirc* p, const AxoConstraints*, const AXO_StateOfMotion3d*,
                                  const AXO_StateOfMotion3d* target, const QelVector3R* start,
                                  const QelVector3R* arcPoint) {
  g_circular.target = *target;
  g_circular.start = *start;
  g_circular.arcPoint = *arcPoint;
  return Answer(g_circular, p);
}
AXO_Result AxoTransitionCircMirrorCreate(AxoTransitionCircMirror** out, double cycleTime) {
  return FakeCreate(out, cycleTime);
}
void AxoTransitionCircMirrorRelease(AxoTransitionCircMirror* p) { FakeRelease(p); }
AXO_Result AxoTransitionCircMirrorSetUp(AxoTransitionCircMirror* p, const AxoConstraints*, const AXO_StateOfMotion3d*,
                                        const AXO_StateOfMotion3d* target, const AXO_StateOfMotion3d* start,
                                        const QelVector3R* aux) {
  g_mirror.target = *target;
  g_mirror.start = start->position;
  g_mirror.arcPoint = *aux;
  return Answer(g_mirror, p);
}
AXO_Result AxoTransitionSyncCreate(AxoTransitionSync** out, double cycleTime) { return FakeCreate(out, cycleTime); }
void AxoTransitionSyncRelease(AxoTransitionSync* p) { FakeRelease(p); }
AXO_Result AxoTransitionSyncSetUp(AxoTransitionSync* p, const AxoConstraints*, const AXO_StateOfMotion3d*,
                                  const AXO_StateOfMotion3d* target, std::uint32_t cycles) {
  g_sync.target = *target;
  g_sync.cycles = cycles;
  return Answer(g_sync, p);
}

namespace {

using namespace transition_test;

constexpr double kS = std::numbers::sqrt2 / 2.0;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (FakeKind* k : {&g_linear, &g_circular, &g_mirror, &g_velocity, &g_sync}) *k = FakeKind{};
    pair_.current = AxoCmdProcessorAuxilaryCreate(kCycle);
    pair_.standby = AxoCmdProcessorAuxilaryCreate(kCycle);
    ASSERT_NE(pair_.current, nullptr);
    ASSERT_NE(pair_.standby, nullptr);
  }
  void TearDown() override {
    AxoCmdProcessorCommonRelease(pair_.current);
    AxoCmdProcessorCommonRelease(pair_.standby);
  }
  AXO_Result Apply(const AxoCommandTransitionData& t) { return AxoApplyTransition(&here_, &t, &pair_); }
  AxoTransitionInterface* Active() { return AxoCmdProcessorGetActive(pair_.current); }
  AxoTransitionInterface* FallBackOf(AxoProcessorImpl* set) { return &set->fallBack->entries; }

  AxoTrajectoryProcessor pair_{};
  AXO_StateOfMotion3d here_ = At({1.0, 0.0, 0.0});
};

TEST_F(Dispatch, ChoosesTheProcessorByMovementType) {
  struct Case {
    const char* text;
    void (*change)(AxoCommandTransitionData& t);
    const FakeKind* chosen;  // null: the fall-back
    AXO_Result want;
  };
  const Case cases[] = {
      {"line", [](AxoCommandTransitionData&) {}, &g_linear, 0},
      {"mirrored line", [](AxoCommandTransitionData& t) { t.mirrored = 1; }, nullptr, 0},
      {"arc, border mode", [](AxoCommandTransitionData& t) { t.ext.movementType = 2; }, &g_circular, 0},
      {"arc, centre mode",
       [](AxoCommandTransitionData& t) {
         t.ext.movementType = 2;
         t.ext.mode = 1;
         t.ext.choice = 1;
         t.auxPoint = {0.0, 0.0, 0.0};
         t.targetPosition = {0.0, 1.0, 0.0};
       },
       &g_circular, 0},
      {"arc, centre mode without a middle point",
       [](AxoCommandTransitionData& t) {
         t.ext.movementType = 2;
         t.ext.mode = 1;
         t.auxPoint = {0.0, 0.0, 0.0};
         t.targetPosition = {-1.0, 0.0, 0.0};
       },
       nullptr, 279},
      {"arc, circular mode 2",
       [](AxoCommandTransitionData& t) {
         t.ext.movementType = 2;
         t.ext.mode = 2;
       },
       nullptr, 309},
      {"mirrored arc",
       [](AxoCommandTransitionData& t) {
         t.ext.movementType = 2;
         t.ext.mode = 7;
         t.mirrored = 1;
       },
       &g_mirror, 0},
      {"arc, mirrored flag 2",
       [](AxoCommandTransitionData& t) {
         t.ext.movementType = 2;
         t.mirrored = 2;
       },
       nullptr, 0},
      {"velocity", [](AxoCommandTransitionData& t) { t.ext.movementType = 4; }, &g_velocity, 0},
      {"type 0", [](AxoCommandTransitionData& t) { t.ext.movementType = 0; }, nullptr, 309},
      {"type 3", [](AxoCommandTransitionData& t) { t.ext.movementType = 3; }, nullptr, 309},
      {"type 9", [](AxoCommandTransitionData& t) { t.ext.movementType = 9; }, nullptr, 309},
  };
  std::uint64_t identity = 0x0000000900000100ull;
  for (const Case& c : cases) {
    for (FakeKind* k : {&g_linear, &g_circular, &g_mirror, &g_velocity, &g_sync}) k->setUps = 0;
    AxoCommandTransitionData t = ArcTo({kS, kS, 0.0}, {0.0, 1.0, 0.0});
    t.ext.movementType = 1;
    t.identity = ++identity;
    c.change(t);
    EXPECT_EQ(Apply(t), c.want) << c.text;
    int setUps = 0;
    for (const FakeKind* k : {&g_linear, &g_circular, &g_mirror, &g_velocity, &g_sync}) {
      setUps += k->setUps;
      if (k == c.chosen) {
        EXPECT_EQ(k->setUps, 1) << c.text;
      }
    }
    EXPECT_EQ(setUps, c.chosen != nullptr ? 1 : 0) << c.text << ": no other processor set up";
    if (c.chosen == nullptr) {
      EXPECT_EQ(Active(), FallBackOf(pair_.current)) << c.text;
      EXPECT_EQ(pair_.current->appliedIdentity, c.want == AXO_OK ? t.identity : kAxoInvalidTransitionIdentity)
          << c.text;
    } else {
      EXPECT_NE(Active(), FallBackOf(pair_.current)) << c.text;
      EXPECT_EQ(pair_.current->appliedIdentity, t.identity) << c.text;
    }
  }
}

TEST_F(Dispatch, HandsArcAndVelocityArguments) {
  AxoCommandTransitionData t = ArcTo({0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, AXO_CIRCULAR_MODE_CENTER);
  t.ext.choice = AXO_PATHCHOICE_COUNTER_CLOCKWISE;
  t.endVelocity = {0.1, 0.2, 0.3};
  ASSERT_EQ(Apply(t), AXO_OK);
  EXPECT_LT(Distance(g_circular.start, here_.position), 1e-15);
  EXPECT_LT(Distance(g_circular.arcPoint, {kS, kS, 0.0}), 1e-12) << "the arc's middle";
  EXPECT_LT(Distance(g_circular.target.velocity, t.endVelocity), 1e-15);

  t.identity += 1;
  t.ext.mode = AXO_CIRCULAR_MODE_BORDER;
  t.auxPoint = {kS, kS, 0.0};
  t.hasStart = 1;
  t.startPosition = {1.0, 0.0, 0.0};
  ASSERT_EQ(Apply(t), AXO_OK);
  EXPECT_LT(Distance(g_circular.start, t.startPosition), 1e-15) << "has-start";
  EXPECT_LT(Distance(g_circular.arcPoint, t.auxPoint), 1e-15);

  t.identity += 1;
  t.mirrored = 1;
  ASSERT_EQ(Apply(t), AXO_OK);
  EXPECT_LT(Distance(g_mirror.start, here_.position), 1e-15) << "the current state as start";
  EXPECT_LT(Distance(g_mirror.arcPoint, t.auxPoint), 1e-15);

  t.identity += 1;
  t.ext.movementType = AXOM_MOVEMENT_VELOCITY;
  ASSERT_EQ(Apply(t), AXO_OK);
  EXPECT_LT(Distance(g_velocity.velocity, t.endVelocity), 1e-15);
}

TEST_F(Dispatch, ASetUpThatFailsOrPlansNothingFallsBack) {
  struct Case {
    const char* text;
    AXO_Result result;
    std::int32_t size;
    bool fallBack;
  };
  const Case cases[] = {
      {"ready", 0, 5, false},
      {"no state planned", 0, 0, true},
      {"set-up failed", 272, 5, true},
  };
  std::uint64_t identity = 0x0000000900000100ull;
  for (const Case& c : cases) {
    g_linear.result = c.result;
    g_linear.size = c.size;
    AxoCommandTransitionData t = LineTo({0.0, 0.0, 0.0});
    t.identity = ++identity;
    ASSERT_EQ(Apply(t), AXO_OK) << c.text;
    EXPECT_EQ(Active() == FallBackOf(pair_.current), c.fallBack) << c.text;
    EXPECT_EQ(pair_.current->appliedIdentity, t.identity) << c.text;
  }
}

TEST_F(Dispatch, SynchronisedArrivalReturnsItsOwnResult) {
  for (AXO_Result result : {0u, 297u, 257u}) {
    g_sync.result = result;
    AxoCommandTransitionData t = LineTo({2.0, 0.0, 0.0});
    t.ext.movementType = AXOM_MOVEMENT_SYNCHRONISED;
    t.ext.mode = 40;
    t.identity += result;
    const std::uint64_t before = pair_.standby->appliedIdentity;
    EXPECT_EQ(Apply(t), result);
    EXPECT_EQ(g_sync.cycles, 40u);
    EXPECT_EQ(Active(), reinterpret_cast<AxoTransitionInterface*>(pair_.current->synchronised));
    EXPECT_EQ(pair_.current->appliedIdentity, before) << "identity not recorded";
    EXPECT_EQ(pair_.current->fallBack->firstStep, 0) << "the fall-back is never set up";
  }
}

TEST_F(Dispatch, PairSwapsAndResumesWithoutANewSetUp) {
  AxoProcessorImpl* first = pair_.standby;
  const AxoCommandTransitionData a = LineTo({2.0, 0.0, 0.0});
  AxoCommandTransitionData b = a;
  b.identity += 1;
  ASSERT_EQ(Apply(a), AXO_OK);
  EXPECT_EQ(pair_.current, first);
  ASSERT_EQ(Apply(b), AXO_OK);
  EXPECT_NE(pair_.current, first);
  ASSERT_EQ(Apply(a), AXO_OK);
  EXPECT_EQ(pair_.current, first);
  EXPECT_EQ(g_linear.setUps, 2) << "A resumed in its set";
  ASSERT_EQ(Apply(a), AXO_OK);
  EXPECT_EQ(g_linear.setUps, 3) << "the other set holds B: A is set up there";
}

TEST_F(Dispatch, IdentityZeroIsAlwaysSetUp) {
  AxoCommandTransitionData t = LineTo({2.0, 0.0, 0.0});
  t.identity = 0;
  ASSERT_EQ(Apply(t), AXO_OK);
  EXPECT_EQ(g_linear.setUps, 1) << "a new set carries identity 0, which must not match";
  ASSERT_NE(Active(), nullptr);
  ASSERT_EQ(Apply(t), AXO_OK);
  ASSERT_EQ(Apply(t), AXO_OK);
  EXPECT_EQ(g_linear.setUps, 3);
}

TEST_F(Dispatch, AFailedFallBackIsSetUpAnew) {
  AxoCommandTransitionData t = LineTo({2.0, 0.0, 0.0});
  t.ext.movementType = 3;
  AxoCommandTransitionData other = LineTo({1.0, 0.0, 0.0});
  other.identity += 1;
  EXPECT_EQ(Apply(t), 309u);
  EXPECT_EQ(pair_.current->appliedIdentity, kAxoInvalidTransitionIdentity);
  EXPECT_EQ(AxoCmdProcessorLastError(pair_.current), 309u);
  ASSERT_EQ(Apply(other), AXO_OK);
  EXPECT_EQ(AxoCmdProcessorLastError(pair_.current), AXO_OK);
  EXPECT_EQ(Apply(t), 309u) << "not resumed as ready";
}

TEST_F(Dispatch, NullArguments) {
  const AxoCommandTransitionData t = LineTo({2.0, 0.0, 0.0});
  AxoProcessorImpl* current = pair_.current;
  EXPECT_EQ(AxoApplyTransition(&here_, &t, nullptr), 257u);
  EXPECT_EQ(AxoApplyTransition(&here_, nullptr, &pair_), 257u);
  EXPECT_EQ(AxoApplyTransition(nullptr, &t, &pair_), 257u);
  EXPECT_EQ(pair_.current, current) << "nothing changed";
  AxoTrajectoryProcessor empty{};
  EXPECT_EQ(AxoApplyTransition(&here_, &t, &empty), 257u);
  EXPECT_EQ(AxoCmdProcessorGetActive(nullptr), nullptr);
  EXPECT_EQ(AxoCmdProcessorLastError(nullptr), 257u);
  AxoCmdProcessorCommonRelease(nullptr);
  EXPECT_EQ(AxoCmdProcessorGetActive(pair_.current), nullptr) << "none before the first dispatch";
}

TEST(ProcessorSet, CreationNeedsAUsableCycleTime) {
  EXPECT_EQ(AxoCmdProcessorAuxilaryCreate(0.0), nullptr);
  EXPECT_EQ(AxoCmdProcessorAuxilaryCreate(-1.0), nullptr);
  AxoProcessorImpl* set = AxoCmdProcessorAuxilaryCreate(0.002);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->appliedIdentity, 0u);
  EXPECT_EQ(set->cycleTime, 0.002);
  EXPECT_EQ(set->active, nullptr);
  for (const void* p : {static_cast<const void*>(set->velocity), static_cast<const void*>(set->linear),
                        static_cast<const void*>(set->circular), static_cast<const void*>(set->circularMirror),
                        static_cast<const void*>(set->fallBack), static_cast<const void*>(set->synchronised)})
    EXPECT_NE(p, nullptr);
  EXPECT_EQ(set->fallBack->cycleTime, 0.002);
  AxoCmdProcessorCommonRelease(set);
}

TEST(AppliedTransitionMessage, PostedWhole) {
  AxoCommandTransitionData t = ArcTo({4.0, 5.0, 6.0}, {7.0, 8.0, 9.0});
  t.identity = 0x1122334455667788ull;
  t.appliedBlendingDistance = 0.25;
  t.startPosition = {10.0, 11.0, 12.0};
  t.endVelocity = {13.0, 14.0, 15.0};
  t.endAcceleration = {16.0, 17.0, 18.0};
  t.constraints = {19.0, 20.0, 21.0};
  const AXO_StateOfMotion3d now{{1.0, 2.0, 3.0}, {22.0, 23.0, 24.0}, {25.0, 26.0, 27.0}};

  QelMessageBufferSetup(0x50000000u, 0x0FFFFF00u);
  TakeMessages();
  AxoDumpAppliedTransition(&now, &t, "grp");
  EXPECT_TRUE(TakeMessages().empty()) << "below the threshold";

  KeepAllMessages();
  QelMessageBufferSetup(0x60000000u, 0x0FFFFF00u);
  AxoDumpAppliedTransition(nullptr, &t, "grp");
  AxoDumpAppliedTransition(&now, nullptr, "grp");
  AxoDumpAppliedTransition(&now, &t, "grp");
  const std::vector<QelMessageRecord> messages = TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  const QelMessageRecord& m = messages[0];
  EXPECT_EQ(m.code, 0x60000154u);
  EXPECT_STREQ(m.name, "grp");
  ASSERT_EQ(m.length, 240u);
  auto word = [&m](std::size_t at) {
    std::uint32_t w;
    std::memcpy(&w, m.payload + at, 4);
    return w;
  };
  auto real = [&m](std::size_t at) {
    double d;
    std::memcpy(&d, m.payload + at, 8);
    return d;
  };
  EXPECT_EQ(word(0), AXO_TimingGetElapsedCycles());
  EXPECT_EQ(word(4), 0x11223344u);
  EXPECT_EQ(word(8), 0x55667788u);
  EXPECT_EQ(real(12), 0.25);
  EXPECT_EQ(word(20), 2u);
  // Nine vectors from 24 on: current position, target, aux, start, current
  // velocity, end velocity, current acceleration, end acceleration, limits.
  const double want[27] = {1, 2, 3, 7, 8, 9, 4, 5, 6, 10, 11, 12, 22, 23, 24, 13, 14, 15, 25, 26, 27, 16, 17, 18,
                           19, 20, 21};
  for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(real(24 + 8 * i), want[i]) << "real " << i;
}

}  // namespace
