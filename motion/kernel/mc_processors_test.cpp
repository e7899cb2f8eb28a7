// Dispatch of transitions to the processors of a pair of sets: which
// processor a transition reaches, what it is handed, when the fall-back
// takes over, and when a set resumes a transition without a new set-up.
#include "kernel/mc_processors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "kernel/mc_transition_circ.h"
#include "kernel/mc_transition_fallback.h"
#include "kernel/mc_transition_lin.h"
#include "kernel/mc_transition_sync.h"
#include "kernel/mc_transition_vel.h"
#include "message_ring/message_ring.h"
#include "motion_engine/axo_timing.h"
#include "transition_test_support.h"
#include "test_values.h"

namespace {

using namespace transition_test;

using kernel_test::kS;

using kernel_test::kNaN;

// The tests read each outcome through pair_.current, because a dispatch can exchange the two sets
// of the pair. here_ is the state handed over as the current one; a test that needs another start
// assigns it before it calls Apply.
class Dispatch : public ::testing::Test {
 protected:
  // Both sets are created before the first check. If one creation fails the test body is skipped,
  // but gtest still runs TearDown, which then releases the set that was made and passes null for
  // the other.
  void SetUp() override {
    pair_.current = AxoCmdProcessorAuxilaryCreate(kCycle);
    pair_.standby = AxoCmdProcessorAuxilaryCreate(kCycle);
    ASSERT_NE(pair_.current, nullptr);
    ASSERT_NE(pair_.standby, nullptr);
  }
  // Dispatches only exchange the two pointers, so releasing both members frees both sets whichever
  // one is current at the end of a test.
  void TearDown() override {
    AxoCmdProcessorCommonRelease(pair_.current);
    AxoCmdProcessorCommonRelease(pair_.standby);
  }
  AXO_Result Apply(const AxoCommandTransitionData& t) { return AxoApplyTransition(&here_, &t, &pair_); }
  // Looks the processor up anew on each call: a pointer kept from before an Apply may belong to
  // the set that is now on standby.
  AxoTransitionInterface* Active() { return AxoCmdProcessorGetActive(pair_.current); }
  // The kind of the current set's active processor.
  std::string ActiveKind() {
    const AxoProcessorImpl& set = *pair_.current;
    const void* p = set.active;
    // Null has to be ruled out first, or an absent active processor would match the first field
    // that is null too.
    if (p == nullptr) return "none";
    if (p == set.linear) return "linear";
    if (p == set.circular) return "circular";
    if (p == set.circularMirror) return "mirrored circular";
    if (p == set.velocity) return "velocity";
    if (p == set.synchronised) return "synchronised";
    if (p == set.fallBack) return "fall-back";
    return "unknown";
  }
  // Consumes planned states as a motion cycle would. It needs an active processor with at least
  // this many states left; three pops take a fresh line's step counter k from 1 to 4.
  void Pop(int times) {
    for (int i = 0; i < times; ++i) Active()->pop_front_(Active());
  }

  AxoTrajectoryProcessor pair_{};
  AXO_StateOfMotion3d here_ = At({1.0, 0.0, 0.0});
};

// Each case edits one base transition and names the processor expected to be active afterwards
// together with the result. The two are checked apart, since the fall-back is active both when it
// succeeds in place of another kind and when the dispatch reports an error.
TEST_F(Dispatch, ChoosesTheProcessorByMovementType) {
  struct Case {
    const char* text;
    void (*change)(AxoCommandTransitionData& t);
    const char* chosen;
    AXO_Result want;
  };
  const Case cases[] = {
      {"line", [](AxoCommandTransitionData&) {}, "linear", 0},
      {"mirrored line", [](AxoCommandTransitionData& t) { t.mirrored = 1; }, "fall-back", 0},
      {"arc, border mode", [](AxoCommandTransitionData& t) { t.ext.movementType = 2; }, "circular", 0},
      {"arc, centre mode",
       [](AxoCommandTransitionData& t) {
         // The aux point is the centre here. From (1,0,0) about the origin to (0,1,0) is a quarter
         // circle, so the middle point can be worked out.
         t.ext.movementType = 2;
         t.ext.mode = 1;
         t.ext.choice = 1;
         t.auxPoint = {0.0, 0.0, 0.0};
         t.targetPosition = {0.0, 1.0, 0.0};
       },
       "circular", 0},
      {"arc, centre mode without a middle point",
       [](AxoCommandTransitionData& t) {
         // Start (1,0,0), centre and target (-1,0,0) lie on one line, so the three points fix no
         // plane for the half circle. The arc is refused with 279 and the fall-back is left
         // active.
         t.ext.movementType = 2;
         t.ext.mode = 1;
         t.auxPoint = {0.0, 0.0, 0.0};
         t.targetPosition = {-1.0, 0.0, 0.0};
       },
       "fall-back", 279},
      {"arc, circular mode 2",
       [](AxoCommandTransitionData& t) {
         t.ext.movementType = 2;
         t.ext.mode = 2;
       },
       "fall-back", 309},
      {"mirrored arc",
       [](AxoCommandTransitionData& t) {
         // Mode 7 does no harm on the mirrored path, whereas an unmirrored arc with mode 2 is
         // refused with 309 in the case above.
         t.ext.movementType = 2;
         t.ext.mode = 7;
         t.mirrored = 1;
       },
       "mirrored circular", 0},
      {"arc, mirrored flag 2",
       [](AxoCommandTransitionData& t) {
         // Flag 2 selects neither the plain nor the mirrored arc processor; the fall-back takes
         // the transition and succeeds.
         t.ext.movementType = 2;
         t.mirrored = 2;
       },
       "fall-back", 0},
      {"velocity",
       [](AxoCommandTransitionData& t) {
         // The end velocity has to differ from the current one. In the next case it does not, the
         // velocity processor has nothing to plan, and the fall-back takes over with result 0.
         t.ext.movementType = 4;
         t.endVelocity = {0.5, 0.0, 0.0};
       },
       "velocity", 0},
      {"velocity already reached", [](AxoCommandTransitionData& t) { t.ext.movementType = 4; }, "fall-back", 0},
      {"type 0", [](AxoCommandTransitionData& t) { t.ext.movementType = 0; }, "fall-back", 309},
      {"type 3", [](AxoCommandTransitionData& t) { t.ext.movementType = 3; }, "fall-back", 309},
      {"type 9", [](AxoCommandTransitionData& t) { t.ext.movementType = 9; }, "fall-back", 309},
  };
  // Raised before each case, so that no case carries an identity that a set already holds; a match
  // would resume the old plan instead of choosing a processor.
  std::uint64_t identity = 0x0000000900000100ull;
  for (const Case& c : cases) {
    // Type 1 makes the base a line to (0,1,0) that ignores the arc's aux point. The edit comes
    // last, so it can override the type.
    AxoCommandTransitionData t = ArcTo({kS, kS, 0.0}, {0.0, 1.0, 0.0});
    t.ext.movementType = 1;
    t.identity = ++identity;
    c.change(t);
    EXPECT_EQ(Apply(t), c.want) << c.text;
    EXPECT_EQ(ActiveKind(), c.chosen) << c.text;
    // A failed dispatch must leave the invalid identity in the set, not the transition's own, or a
    // repeat of the same transition would be resumed as if it were ready.
    const bool ready = c.want == AXO_OK;
    EXPECT_EQ(pair_.current->appliedIdentity, ready ? t.identity : kAxoInvalidTransitionIdentity) << c.text;
    if (ready) {
      EXPECT_GT(Active()->size_(Active()), 0) << c.text;
    }
  }
}

// One transition is changed step by step, so each step inherits the fields it does not set. The
// identity is raised every time to force a new set-up.
TEST_F(Dispatch, HandsArcLineAndVelocityArguments) {
  // Centre mode: the arc point is the middle of the arc about the centre.
  AxoCommandTransitionData t = ArcTo({0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, AXO_CIRCULAR_MODE_CENTER);
  t.ext.choice = AXO_PATHCHOICE_COUNTER_CLOCKWISE;
  ASSERT_EQ(Apply(t), AXO_OK);
  ASSERT_EQ(ActiveKind(), "circular");
  // Valid for this step only: the next Apply works in the other set, which is why a new reference
  // is taken after it.
  const AxoArc& arc = pair_.current->circular->arc;
  EXPECT_LT(Distance(arc.start, here_.position), 1e-15);
  EXPECT_LT(Distance(arc.middle, {kS, kS, 0.0}), 1e-12) << "the arc's middle";
  EXPECT_LT(Distance(arc.end, t.targetPosition), 1e-15);

  // Border mode with a start of its own, elsewhere on the circle.
  t.identity += 1;
  t.ext.mode = AXO_CIRCULAR_MODE_BORDER;
  t.auxPoint = {kS, kS, 0.0};
  t.hasStart = 1;
  // The arc now runs from -90 degrees through the aux point at 45 to the target at 90. Its middle
  // is at 0 degrees, (1,0,0), and so differs from the aux point, which shows that the middle is
  // calculated and not passed through.
  t.startPosition = {0.0, -1.0, 0.0};
  ASSERT_EQ(Apply(t), AXO_OK);
  ASSERT_EQ(ActiveKind(), "circular");
  const AxoArc& own = pair_.current->circular->arc;
  EXPECT_LT(Distance(own.start, t.startPosition), 1e-15) << "has-start";
  EXPECT_LT(Distance(own.middle, {1.0, 0.0, 0.0}), 1e-12) << "the middle of the arc through the aux point";

  t.identity += 1;
  // hasStart and the start (0,-1,0) are still set, yet the mirrored arc must begin at the current
  // position. From 0 to 90 degrees its middle is at 45, which gives (kS, kS, 0).
  t.mirrored = 1;
  ASSERT_EQ(Apply(t), AXO_OK);
  ASSERT_EQ(ActiveKind(), "mirrored circular");
  EXPECT_LT(Distance(pair_.current->circularMirror->arc.start, here_.position), 1e-15) << "the current state as start";
  EXPECT_LT(Distance(pair_.current->circularMirror->arc.middle, {kS, kS, 0.0}), 1e-12);

  t.identity += 1;
  t.mirrored = 0;
  t.ext.movementType = AXOM_MOVEMENT_VELOCITY;
  t.endVelocity = {0.1, 0.2, 0.3};
  ASSERT_EQ(Apply(t), AXO_OK);
  ASSERT_EQ(ActiveKind(), "velocity");
  // The last planned state has to carry the requested end velocity.
  EXPECT_LT(Distance(Active()->back_(Active())->velocity, t.endVelocity), 1e-12);

  t.identity += 1;
  t.ext.movementType = AXOM_MOVEMENT_LINEAR;
  t.targetPosition = {1.0, 0.5, -0.5};
  // Clears the end velocity left by the step before, so that the line comes to rest at its target.
  t.endVelocity = {0.0, 0.0, 0.0};
  ASSERT_EQ(Apply(t), AXO_OK);
  ASSERT_EQ(ActiveKind(), "linear");
  EXPECT_LT(Distance(Active()->back_(Active())->position, t.targetPosition), 1e-12);
}

// Covers the two ways to the fall-back. A line that plans no state, because start and target are
// equal and the axis rests, ends with result 0 and its identity recorded; a set-up that fails
// passes its error on and records the invalid identity.
TEST_F(Dispatch, ASetUpThatFailsOrPlansNothingFallsBack) {
  struct Case {
    const char* text;
    AXO_StateOfMotion3d from;
    QelVector3R target;
    const char* chosen;
    AXO_Result want;
  };
  const Case cases[] = {
      {"ready", At({1.0, 0.0, 0.0}), {2.0, 0.0, 0.0}, "linear", 0},
      {"no state planned", At({1.0, 0.0, 0.0}), {1.0, 0.0, 0.0}, "fall-back", 0},
      // A stop with less room than braking needs: the line brakes to rest
      // first and moves back, within the path's limits.
      {"stop without room", At({1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}), {1.001, 0.0, 0.0}, "linear", 0},
      {"target not finite", At({1.0, 0.0, 0.0}), {kNaN, 0.0, 0.0}, "fall-back", 1207},
      {"start not finite", At({1.0, kNaN, 0.0}), {2.0, 0.0, 0.0}, "fall-back", 1207},
  };
  std::uint64_t identity = 0x0000000900000100ull;
  for (const Case& c : cases) {
    AxoCommandTransitionData t = LineTo(c.target);
    t.identity = ++identity;
    // here_ outlives the loop pass, so each case must set its own start.
    here_ = c.from;
    EXPECT_EQ(Apply(t), c.want) << c.text;
    EXPECT_EQ(ActiveKind(), c.chosen) << c.text;
    EXPECT_EQ(pair_.current->appliedIdentity, c.want == AXO_OK ? t.identity : kAxoInvalidTransitionIdentity)
        << c.text;
  }
}

// Unlike a line, a synchronised arrival that fails stays the active processor and its result is
// returned as it is: no fall-back steps in, and no identity is recorded even on success.
TEST_F(Dispatch, SynchronisedArrivalReturnsItsOwnResult) {
  struct Case {
    const char* text;
    std::uint32_t cycles;
    AXO_Result want;
    // -1 stands for a plan longer than the cycles asked for, whose exact length is not fixed by
    // the test.
    std::int32_t size;
  };
  const Case cases[] = {
      {"cycles the limits allow", 400, 0, 400},
      {"too few cycles: a longer plan", 100, 297, -1},
      {"no cycles", 0, 1207, 0},
  };
  for (const Case& c : cases) {
    AxoCommandTransitionData t = LineTo({1.05, 0.0, 0.0});
    t.ext.movementType = AXOM_MOVEMENT_SYNCHRONISED;
    t.ext.mode = c.cycles;
    // Adds 400, 100 or 0 to the same base, which gives the three cases different identities.
    t.identity += c.cycles;
    // Taken from the standby set because that is the one the dispatch works in and makes current;
    // its identity must come through unchanged.
    const std::uint64_t before = pair_.standby->appliedIdentity;
    EXPECT_EQ(Apply(t), c.want) << c.text;
    EXPECT_EQ(ActiveKind(), "synchronised") << c.text;
    if (c.size >= 0) {
      EXPECT_EQ(Active()->size_(Active()), c.size) << c.text;
    } else {
      EXPECT_GT(Active()->size_(Active()), static_cast<std::int32_t>(c.cycles)) << c.text;
    }
    EXPECT_EQ(pair_.current->appliedIdentity, before) << c.text << ": identity not recorded";
    EXPECT_EQ(pair_.current->fallBack->firstStep, 0) << c.text << ": the fall-back is never set up";
  }
}

// A dispatch looks for the identity in the standby set. A goes into the first set and B into the
// other; the second A finds its plan on standby and resumes it at k = 4, while the third finds B
// there and is planned again from k = 1.
TEST_F(Dispatch, PairSwapsAndResumesWithoutANewSetUp) {
  AxoProcessorImpl* first = pair_.standby;
  const AxoCommandTransitionData a = LineTo({2.0, 0.0, 0.0});
  // Same path as A with another identity, so only the identity can tell the two apart.
  AxoCommandTransitionData b = a;
  b.identity += 1;
  ASSERT_EQ(Apply(a), AXO_OK);
  EXPECT_EQ(pair_.current, first);
  Pop(3);
  ASSERT_EQ(Apply(b), AXO_OK);
  EXPECT_NE(pair_.current, first);
  ASSERT_EQ(Apply(a), AXO_OK);
  EXPECT_EQ(pair_.current, first);
  EXPECT_EQ(ActiveKind(), "linear");
  EXPECT_EQ(first->linear->sequence.k, 4u) << "A resumed in its set, where it stood";
  ASSERT_EQ(Apply(a), AXO_OK);
  EXPECT_EQ(pair_.current->linear->sequence.k, 1u) << "the other set holds B: A is set up there";
}

// After two pops the first set stands at k = 3. The second dispatch uses the other set and the
// third returns to the first, where k = 1 proves a new set-up although both identities are 0.
TEST_F(Dispatch, IdentityZeroIsAlwaysSetUp) {
  AxoCommandTransitionData t = LineTo({2.0, 0.0, 0.0});
  t.identity = 0;
  ASSERT_EQ(Apply(t), AXO_OK);
  AxoProcessorImpl* first = pair_.current;
  Pop(2);
  ASSERT_EQ(Apply(t), AXO_OK);
  ASSERT_EQ(Apply(t), AXO_OK);
  ASSERT_EQ(pair_.current, first);
  EXPECT_EQ(first->linear->sequence.k, 1u) << "a new set carries identity 0, which must not match";
}

// The transition between the two failing ones moves the failed set to standby, where it would be
// found if it had kept the identity of t.
TEST_F(Dispatch, AFailedFallBackIsSetUpAnew) {
  AxoCommandTransitionData t = LineTo({2.0, 0.0, 0.0});
  t.ext.movementType = 3;
  AxoCommandTransitionData other = LineTo({1.0, 0.0, 0.0});
  other.identity += 1;
  EXPECT_EQ(Apply(t), 309u);
  EXPECT_EQ(pair_.current->appliedIdentity, kAxoInvalidTransitionIdentity);
  // The error belongs to a set, not to the pair: after the next dispatch the current set reports
  // AXO_OK.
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
  // The refused calls above must not have left a processor active either.
  EXPECT_EQ(AxoCmdProcessorGetActive(pair_.current), nullptr) << "none before the first dispatch";
}

TEST(ProcessorSet, CreationNeedsAUsableCycleTime) {
  EXPECT_EQ(AxoCmdProcessorAuxilaryCreate(0.0), nullptr);
  EXPECT_EQ(AxoCmdProcessorAuxilaryCreate(-1.0), nullptr);
  AxoProcessorImpl* set = AxoCmdProcessorAuxilaryCreate(0.002);
  ASSERT_NE(set, nullptr);
  // A new set already carries 0, the reason why a transition with identity 0 must not be matched
  // against it.
  EXPECT_EQ(set->appliedIdentity, 0u);
  EXPECT_EQ(set->cycleTime, 0.002);
  EXPECT_EQ(set->active, nullptr);
  // The casts give the differently typed fields one common type for the list. A kind whose
  // creation leaves its field null fails here.
  for (const void* p : {static_cast<const void*>(set->velocity), static_cast<const void*>(set->linear),
                        static_cast<const void*>(set->circular), static_cast<const void*>(set->circularMirror),
                        static_cast<const void*>(set->fallBack), static_cast<const void*>(set->synchronised)})
    EXPECT_NE(p, nullptr);
  EXPECT_EQ(set->fallBack->cycleTime, 0.002);
  AxoCmdProcessorCommonRelease(set);
}

// The 27 reals are all different, so a vector written to the wrong place or in the wrong order
// shows up as a wrong number.
TEST(AppliedTransitionMessage, PostedWhole) {
  AxoCommandTransitionData t = ArcTo({4.0, 5.0, 6.0}, {7.0, 8.0, 9.0});
  t.identity = 0x1122334455667788ull;
  t.appliedBlendingDistance = 0.25;
  t.startPosition = {10.0, 11.0, 12.0};
  t.endVelocity = {13.0, 14.0, 15.0};
  t.endAcceleration = {16.0, 17.0, 18.0};
  t.constraints = {19.0, 20.0, 21.0};
  const AXO_StateOfMotion3d now{{1.0, 2.0, 3.0}, {22.0, 23.0, 24.0}, {25.0, 26.0, 27.0}};

  // The message code begins with 0x6, so a threshold of 0x50000000 keeps it out and 0x60000000
  // lets it in.
  QelMessageBufferSetup(0x50000000u, 0x0FFFFF00u);
  TakeMessages();
  AxoDumpAppliedTransition(&now, &t, "grp");
  EXPECT_TRUE(TakeMessages().empty()) << "below the threshold";

  KeepAllMessages();
  QelMessageBufferSetup(0x60000000u, 0x0FFFFF00u);
  // The calls with a null state or a null transition must post nothing; one message is expected
  // from the three calls.
  AxoDumpAppliedTransition(nullptr, &t, "grp");
  AxoDumpAppliedTransition(&now, nullptr, "grp");
  AxoDumpAppliedTransition(&now, &t, "grp");
  const std::vector<QelMessageRecord> messages = TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  const QelMessageRecord& m = messages[0];
  EXPECT_EQ(m.code, 0x60000154u);
  EXPECT_STREQ(m.name, "grp");
  // 24 bytes of header and 27 doubles of 8 bytes: 24 + 216 = 240.
  ASSERT_EQ(m.length, 240u);
  auto word = [&m](std::size_t at) {
    std::uint32_t w;
    std::memcpy(&w, m.payload + at, 4);
    return w;
  };
  // Copied bytewise because the first real sits at offset 12, which is not a multiple of 8.
  auto real = [&m](std::size_t at) {
    double d;
    std::memcpy(&d, m.payload + at, 8);
    return d;
  };
  // Holds only if the cycle counter does not advance between the post and this check.
  EXPECT_EQ(word(0), AXO_TimingGetElapsedCycles());
  EXPECT_EQ(word(4), 0x11223344u);
  EXPECT_EQ(word(8), 0x55667788u);
  EXPECT_EQ(real(12), 0.25);
  EXPECT_EQ(word(20), 2u);
  // Nine vectors from 24 on: current position, target, aux, start, current
  // velocity, end velocity, current acceleration, end acceleration, limits.
  const double want[27] = {1, 2, 3, 7, 8, 9, 4, 5, 6, 10, 11, 12, 22, 23, 24, 13, 14, 15, 25, 26, 27, 16, 17, 18,
                           19, 20, 21};
  // The last real, i = 26, starts at 232 and ends at 240, the end of the payload.
  for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(real(24 + 8 * i), want[i]) << "real " << i;
}

}  // namespace
