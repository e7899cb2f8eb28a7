// What the five planning processors share: their creation codes, the entries
// of a null processor, and the sequence contract (size_ counting down, back_
// computed once per plan, at_(i) the front after i pops, nothing outside the
// plan).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "kernel/mc_transition_circ.h"
#include "kernel/mc_transition_lin.h"
#include "kernel/mc_transition_sync.h"
#include "kernel/mc_transition_vel.h"
#include "transition_test_support.h"
#include "test_values.h"

namespace {

using namespace transition_test;

using kernel_test::kS;
// Velocity, acceleration and jerk limit, in that order. Both variants of the synchronised kind
// must be reachable within them in the cycles they ask for, or its set-up would not answer AXO_OK.
constexpr AxoConstraints kLimits{1.0, 4.0, 40.0};
using kernel_test::kNaN;

template <typename P>
AxoTransitionInterface* Entries(P* p) {
  return reinterpret_cast<AxoTransitionInterface*>(p);
}

// One processor kind: creation and release through its interface, and two
// different plans (variant 0 and 1), each of several samples.
struct Kind {
  const char* text;
  // Creation and release go through the interface type, so that one table can hold processors of
  // unrelated types.
  AXO_Result (*create)(AxoTransitionInterface** out, double cycleTime);
  void (*release)(AxoTransitionInterface* p);
  // Both variants are expected to answer AXO_OK, so a new kind needs two targets that its limits
  // allow.
  AXO_Result (*setUp)(AxoTransitionInterface* p, int variant);
};

// Gives a typed creation function the common signature. The cast leaves the address of out as it
// is, so a null out and a preset pointer reach the real function unchanged, which CreationCodes
// relies on.
template <typename P, AXO_Result (*Create)(P**, double), void (*Release)(P*)>
AXO_Result CreateAs(AxoTransitionInterface** out, double cycleTime) {
  return Create(reinterpret_cast<P**>(out), cycleTime);
}
// Turns the interface pointer back into the processor it begins, so that the kind's own release
// gets the type it created.
template <typename P, void (*Release)(P*)>
void ReleaseAs(AxoTransitionInterface* p) {
  Release(reinterpret_cast<P*>(p));
}

// The tests below loop over this table, so a further kind gets the same checks by adding a row.
// The lambdas capture nothing, which is what lets them convert to plain function pointers.
const Kind kKinds[] = {
    {"linear", CreateAs<AxoTransitionLin, AxoTransitionLinCreate, AxoTransitionLinRelease>,
     ReleaseAs<AxoTransitionLin, AxoTransitionLinRelease>,
     [](AxoTransitionInterface* p, int v) {
       const AXO_StateOfMotion3d from = At({0.0, 0.0, 0.0});
       // Variant 1 leaves x at 0, so its back state cannot be mistaken for the 12345 that
       // SequenceContract leaves in x.
       const AXO_StateOfMotion3d to = At(v == 0 ? QelVector3R{0.05, 0.0, 0.0} : QelVector3R{0.0, -0.03, 0.02});
       return AxoTransitionLinSetUp(reinterpret_cast<AxoTransitionLin*>(p), &kLimits, &from, &to);
     }},
    {"velocity", CreateAs<AxoTransitionVel, AxoTransitionVelCreate, AxoTransitionVelRelease>,
     ReleaseAs<AxoTransitionVel, AxoTransitionVelRelease>,
     [](AxoTransitionInterface* p, int v) {
       // This kind is given a velocity instead of a target position; a start at x = 1 shows up in
       // the positions of its samples.
       const AXO_StateOfMotion3d from = At({1.0, 0.0, 0.0});
       const QelVector3R velocity = v == 0 ? QelVector3R{0.2, 0.0, 0.0} : QelVector3R{0.0, -0.1, 0.3};
       return AxoTransitionVelSetUp(reinterpret_cast<AxoTransitionVel*>(p), &kLimits, &from, &velocity);
     }},
    {"synchronised", CreateAs<AxoTransitionSync, AxoTransitionSyncCreate, AxoTransitionSyncRelease>,
     ReleaseAs<AxoTransitionSync, AxoTransitionSyncRelease>,
     [](AxoTransitionInterface* p, int v) {
       const AXO_StateOfMotion3d from = At({0.0, 0.0, 0.0});
       const AXO_StateOfMotion3d to = At({v == 0 ? 0.05 : -0.03, 0.0, 0.0});
       // The counts must be high enough for the distances: too few cycles would make the set-up
       // answer 297 instead of AXO_OK, although the plan would still be usable.
       return AxoTransitionSyncSetUp(reinterpret_cast<AxoTransitionSync*>(p), &kLimits, &from, &to,
                                     v == 0 ? 400u : 350u);
     }},
    {"circular", CreateAs<AxoTransitionCirc, AxoTransitionCircCreate, AxoTransitionCircRelease>,
     ReleaseAs<AxoTransitionCirc, AxoTransitionCircRelease>,
     [](AxoTransitionInterface* p, int v) {
       const AXO_StateOfMotion3d from = At({0.05, 0.0, 0.0});
       const AXO_StateOfMotion3d to = At(v == 0 ? QelVector3R{0.0, 0.05, 0.0} : QelVector3R{-0.05, 0.0, 0.0});
       // Start, end and this third point lie on one circle of radius 0.05 about the origin. In
       // variant 1 the start and end are opposite each other, and two such points alone leave the
       // plane of the circle open.
       const QelVector3R aux = v == 0 ? QelVector3R{0.05 * kS, 0.05 * kS, 0.0} : QelVector3R{0.0, -0.05, 0.0};
       return AxoTransitionCircSetUp(reinterpret_cast<AxoTransitionCirc*>(p), &kLimits, &from, &to, &from.position,
                                     &aux);
     }},
    {"mirrored circular", CreateAs<AxoTransitionCircMirror, AxoTransitionCircMirrorCreate, AxoTransitionCircMirrorRelease>,
     ReleaseAs<AxoTransitionCircMirror, AxoTransitionCircMirrorRelease>,
     [](AxoTransitionInterface* p, int v) {
       const AXO_StateOfMotion3d from = At({0.05, 0.0, 0.0});
       const AXO_StateOfMotion3d to = At(v == 0 ? QelVector3R{0.0, 0.05, 0.0} : QelVector3R{-0.05, 0.0, 0.0});
       const QelVector3R aux = v == 0 ? QelVector3R{0.05 * kS, 0.05 * kS, 0.0} : QelVector3R{0.0, -0.05, 0.0};
       // Same geometry as the circular kind, but this set-up takes a whole state where that one
       // takes a position.
       return AxoTransitionCircMirrorSetUp(reinterpret_cast<AxoTransitionCircMirror*>(p), &kLimits, &from, &to,
                                           &from, &aux);
     }},
};


TEST(PlanningProcessors, CreationCodes) {
  for (const Kind& k : kKinds) {
    EXPECT_EQ(k.create(nullptr, kCycle), AXO_E_NULL_ARGUMENT) << k.text;
    // Zero and the negative value fail the sign test; NaN and infinity fail the finiteness test.
    // NaN needs the latter, because comparing it with 0 is false.
    for (double cycle : {0.0, -0.001, kNaN, std::numeric_limits<double>::infinity()}) {
      // A non-null marker that is never dereferenced. With a null start value, an out left alone
      // could not be told from one that had null written to it.
      auto* sentinel = reinterpret_cast<AxoTransitionInterface*>(0x10);
      AxoTransitionInterface* out = sentinel;
      EXPECT_EQ(k.create(&out, cycle), AXO_E_INVALID_VALUE) << k.text << " " << cycle;
      EXPECT_EQ(out, sentinel) << k.text << ": untouched";
    }
    AxoTransitionInterface* p = nullptr;
    ASSERT_EQ(k.create(&p, kCycle), AXO_OK) << k.text;
    ASSERT_NE(p, nullptr);
    // Creation leaves k = 1 and n = 0, so nothing is left to deliver and even index 0 is out of
    // range.
    EXPECT_EQ(p->size_(p), 0) << k.text << ": nothing planned yet";
    EXPECT_EQ(p->at_(p, 0), nullptr) << k.text;
    k.release(p);
    k.release(nullptr);
  }
}

TEST(PlanningProcessors, EntriesOfANullProcessor) {
  for (const Kind& k : kKinds) {
    AxoTransitionInterface* p = nullptr;
    // The live processor is needed for its entry table; the calls below pass null in place of the
    // processor itself.
    ASSERT_EQ(k.create(&p, kCycle), AXO_OK) << k.text;
    EXPECT_EQ(p->front_(nullptr), nullptr) << k.text;
    EXPECT_EQ(p->back_(nullptr), nullptr) << k.text;
    EXPECT_EQ(p->at_(nullptr, 0), nullptr) << k.text;
    EXPECT_EQ(p->size_(nullptr), 0) << k.text;
    p->pop_front_(nullptr);
    EXPECT_EQ(k.setUp(nullptr, 0), AXO_E_NULL_ARGUMENT) << k.text;
    k.release(p);
  }
}

// With n samples planned, k starts at 1: at_(i) gives sample k + i, back_ gives sample n, and a
// pop raises k by one. For n = 400, at_(399) and back_ both reach sample 400 before the first pop.
TEST(PlanningProcessors, SequenceContract) {
  for (const Kind& k : kKinds) {
    AxoTransitionInterface* p = nullptr;
    ASSERT_EQ(k.create(&p, kCycle), AXO_OK) << k.text;
    ASSERT_EQ(k.setUp(p, 0), AXO_OK) << k.text;
    const std::int32_t n = p->size_(p);
    ASSERT_GT(n, 2) << k.text;
    EXPECT_EQ(p->at_(p, -1), nullptr) << k.text;
    EXPECT_EQ(p->at_(p, n), nullptr) << k.text << ": nothing beyond the plan";
    std::vector<AXO_StateOfMotion3d> ahead;
    // The states must be copied, since at_ returns the same buffer on each call and overwrites it.
    // Looking ahead does not move k, so the pops below still start from sample 1.
    for (std::int32_t i = 0; i < n; ++i) ahead.push_back(*p->at_(p, i));
    EXPECT_TRUE(Same(ahead[0], *p->front_(p))) << k.text << ": at_(0) is the front";

    // back_ is computed once per plan: a mark left in its state stays.
    AXO_StateOfMotion3d* back = p->back_(p);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(Same(*back, ahead.back())) << k.text;
    back->position.x = 12345.0;
    EXPECT_EQ(p->back_(p), back) << k.text;
    EXPECT_EQ(back->position.x, 12345.0) << k.text << ": not computed again";

    // After i pops the front is sample i + 1, which was read ahead as element i, and n - i samples
    // are left.
    for (std::int32_t i = 0; i < n; ++i) {
      ASSERT_EQ(p->size_(p), n - i) << k.text;
      ASSERT_TRUE(Same(*p->front_(p), ahead[static_cast<std::size_t>(i)])) << k.text << ", pop " << i;
      p->pop_front_(p);
    }
    EXPECT_EQ(p->size_(p), 0) << k.text;
    EXPECT_EQ(p->at_(p, 0), nullptr) << k.text;
    // k already stands at n + 1 here, and the entry returns without moving it.
    p->pop_front_(p);
    EXPECT_EQ(p->size_(p), 0) << k.text << ": a pop of an exhausted plan";

    // A new plan computes its back state afresh.
    ASSERT_EQ(k.setUp(p, 1), AXO_OK) << k.text;
    const std::int32_t m = p->size_(p);
    ASSERT_GT(m, 0) << k.text;
    // Sample m read through at_ is the reference for the new back state. Set-up has to clear
    // backValid, or back_ would return the old state with its mark.
    const AXO_StateOfMotion3d last = *p->at_(p, m - 1);
    EXPECT_TRUE(Same(*p->back_(p), last)) << k.text;
    EXPECT_NE(p->back_(p)->position.x, 12345.0) << k.text;
    k.release(p);
  }
}

}  // namespace
