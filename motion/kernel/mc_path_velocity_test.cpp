// Path deceleration and acceleration: speeds written into transitions, the
// state advanced past a seam, one seam decelerated, and the walks backwards
// and forwards over a sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kernel/mc_path_velocity.h"
#include "kernel/mc_sequence.h"
#include "kernel/mc_processors.h"
#include "kernel/mc_transition_lin.h"
#include "movable_test_support.h"
#include "test_values.h"

namespace {

using namespace movable_test;

using kernel_test::kNaN;

class Kit {
 public:
  Kit() { made_ = RML_CreateReflexxesHelper(&kit, kCycle) == AXO_OK; }
  ~Kit() { RML_FreeReflexxesHelper(&kit); }
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;
  bool Made() const { return made_; }
  tagAxoReflexxesHelper kit{};

 private:
  bool made_ = false;
};

TEST(PathVelocity, SpeedsWrittenAlongADirection) {
  QelVector3R v{7, 7, 7}, a{7, 7, 7};
  InternalAxoApplyVelocityByCsAtPoint({0, 0.5, 0}, {1, 1, 1}, {0, 2, 0}, 3.0, &v, &a);
  EXPECT_EQ(v.y, 3.0);
  EXPECT_EQ(v.x, 0.0);
  EXPECT_EQ(a.y, 4.5) << "curvature times the squared speed";
  InternalAxoApplyVelocityByCsAtPoint({0, 0.5, 0}, {1, 1, 1}, {0, 1e-9, 0}, 3.0, &v, &a);
  EXPECT_EQ(v.y, 3.0) << "no direction: nothing written";
  AxoCommandTransitionData t = LineTo({0, 1, 0});
  t.targetCurvature = {1, 0, 0};
  InternalAxoApplyVelocityToTransition({0, 1, 0}, 2.0, &t);
  EXPECT_EQ(t.endVelocity.y, 2.0);
  EXPECT_EQ(t.endAcceleration.x, 4.0);
}

TEST(PathVelocity, StatesAdvancePastASeam) {
  struct Case {
    const char* text;
    std::uint8_t dims;
    QelVector3R v;
    QelVector3R a;
    AXO_Result result;
    bool straight;
  };
  const Case cases[] = {
      {"velocity below 1e-6: straight", 3, {5e-7, 0, 0}, {0, 2, 0}, AXO_OK, true},
      {"acceleration below 1e-6: straight", 3, {1, 0, 0}, {0, 5e-7, 0}, AXO_OK, true},
      {"centripetal: on its circle", 3, {1, 0, 0}, {0, 2, 0}, AXO_OK, false},
      {"turning the other way", 2, {1, 0, 0}, {0, -2, 0}, AXO_OK, false},
      {"braking passes", 3, {1, 0, 0}, {-1, 2, 0}, AXO_OK, false},
      {"forward acceleration", 3, {1, 0, 0}, {0.001, 2, 0}, AXO_E_CANNOT_ADVANCE, false},
      {"four dims", 4, {1, 0, 0}, {0, 2, 0}, AXO_E_CANNOT_ADVANCE, false},
  };
  const double tau = 0.01;
  for (const Case& c : cases) {
    QelVector3R p{1, 1, 0}, v = c.v, a = c.a;
    ASSERT_EQ(InternalAxoAdvanceStateOfMotion(c.dims, tau, &p, &v, &a), c.result) << c.text;
    if (c.result != AXO_OK) continue;
    if (c.straight) {
      EXPECT_NEAR(p.x, 1 + c.v.x * tau + c.a.x * tau * tau / 2, 1e-15) << c.text;
      EXPECT_NEAR(p.y, 1 + c.v.y * tau + c.a.y * tau * tau / 2, 1e-15) << c.text;
      EXPECT_NEAR(v.y, c.v.y + c.a.y * tau, 1e-15) << c.text;
      continue;
    }
    // On the circle of radius |v|^2/|a| about the centre the acceleration
    // points to, at the same speed.
    const double r = Length(c.v) * Length(c.v) / Length(c.a);
    const QelVector3R centre{1 + c.a.x / Length(c.a) * r, 1 + c.a.y / Length(c.a) * r, 0};
    EXPECT_NEAR(Distance(p, centre), r, 1e-12) << c.text;
    EXPECT_NEAR(Length(v), Length(c.v), 1e-12) << c.text;
    EXPECT_GT(Distance(p, {1, 1, 0}), 0.5 * Length(c.v) * tau) << c.text << ": it moved";
  }
}

TEST(PathVelocity, OneSeamDecelerated) {
  Kit kit;
  ASSERT_TRUE(kit.Made());
  struct Case {
    const char* text;
    double arrival;
    double out;
    double length;
    bool unchanged;
  };
  const Case cases[] = {
      {"a follower faster than the arrival", 0.5, 0.8, 1.0, true},
      {"a long follower", 1.0, 0.0, 2.0, false},
      {"a short follower to a stop", 1.0, 0.0, 0.02, false},
      {"a short follower ending slower", 1.0, 0.2, 0.02, false},
  };
  const AxoConstraints limits{1.0, 4.0, 40.0};
  for (const Case& c : cases) {
    const QelVector3R seam{1, 0, 0}, target{1 + c.length, 0, 0};
    QelVector3R v{c.arrival, 0, 0}, a{0, 0, 0};
    const QelVector3R middle{1 + c.length / 2, 0, 0};
    ASSERT_EQ(InternalAxoProcessDeceleration(3, &kit.kit, AXOM_MOVEMENT_LINEAR, 0.0, seam, &v, &a, {0, 0, 0}, seam,
                                             middle, target, {c.out, 0, 0}, {0, 0, 0}, c.length, limits),
              AXO_OK)
        << c.text;
    if (c.unchanged) {
      EXPECT_EQ(v.x, c.arrival) << c.text;
      continue;
    }
    const double bound = std::sqrt(c.out * c.out + 2 * limits.maxAcceleration * c.length);
    EXPECT_LE(v.x, std::min(c.arrival, bound) + 1e-12) << c.text;
    EXPECT_GE(v.x, 0.0) << c.text;
    EXPECT_EQ(v.y, 0.0) << c.text << ": the direction stays";
  }
  // A seam curvature with a part along the direction (taken at another
  // point than the direction) is turned across it: the state is advanced on
  // its curvature circle, not refused as one that speeds up.
  QelVector3R v{1, 0, 0}, a{0.5, 0, 0};
  EXPECT_EQ(InternalAxoProcessDeceleration(3, &kit.kit, AXOM_MOVEMENT_LINEAR, 0.0, {0, 0, 0}, &v, &a, {0.5, 0.1, 0},
                                           {0, 0, 0}, {0.5, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}, 1.0, limits),
            AXO_OK);
  EXPECT_EQ(a.x, 0.0) << "the seam's acceleration lies across the direction";
  EXPECT_NEAR(a.y, 0.1 * v.x * v.x, 1e-12);
  // Arriving from an arc at the speed the follower ends with, up to
  // rounding (two pieces given one seam speed): nothing to decelerate,
  // though the line could not take the arc's acceleration at that speed
  // (the search between two equal speeds refused it).
  const double arrival = std::nextafter(1.0, 2.0);
  QelVector3R rv{arrival, 0, 0}, ra{0, 5, 0};
  EXPECT_EQ(InternalAxoProcessDeceleration(3, &kit.kit, AXOM_MOVEMENT_LINEAR, 0.0, {1, 0, 0}, &rv, &ra, {0, 5, 0},
                                           {1, 0, 0}, {1.005, 0, 0}, {1.01, 0, 0}, {1, 0, 0}, {0, 0, 0}, 0.01, limits),
            AXO_OK);
  EXPECT_EQ(rv.x, arrival);
  // Arriving on an arc of radius 2 at a short line that ends slower (an
  // arc's end blended into a chord): the state one step past the seam has
  // turned on the arc, and its curvature with it; the search took the
  // seam's own curvature and refused the turned acceleration (1057).
  const AxoConstraints path{10.0, 100.0, 1000.0};
  QelVector3R cv{0.872, 0, 0}, ca{0, 0, 0};
  ASSERT_EQ(InternalAxoProcessDeceleration(3, &kit.kit, AXOM_MOVEMENT_LINEAR, 0.0, {0, 0, 0}, &cv, &ca, {0, 0.5, 0},
                                           {0, 0, 0}, {0.005, 0, 0}, {0.01, 0, 0}, {0.451, 0, 0}, {0, 0, 0}, 0.01,
                                           path),
            AXO_OK);
  EXPECT_LT(cv.x, 0.872) << "the arrival is lowered";
  EXPECT_GT(cv.x, 0.451);
  EXPECT_NEAR(ca.y, 0.5 * cv.x * cv.x, 1e-12) << "with the arc's acceleration at the lowered speed";
  QelVector3R nv{kNaN, 0, 0}, na{0, 0, 0};
  EXPECT_NE(InternalAxoProcessDeceleration(3, &kit.kit, AXOM_MOVEMENT_LINEAR, 0.0, {0, 0, 0}, &nv, &na, {0, 0, 0},
                                           {0, 0, 0}, {0.5, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}, kNaN, limits),
            AXO_OK);
}

TEST(PathVelocity, PairDecelerationRefusals) {
  Kit kit;
  ASSERT_TRUE(kit.Made());
  AxoCommandTransitionData previous = LineTo({1, 0, 0}, {1, 4, 40}, {1, 0, 0});
  AxoCommandTransitionData zero = LineTo({1, 0, 0});
  EXPECT_EQ(InternalAxoProcessTransitionDeceleration(&previous, &zero, &kit.kit), AXO_E_ZERO_LENGTH);
  AxoCommandTransitionData mirrored = LineTo({2, 0, 0});
  mirrored.mirrored = 1;
  EXPECT_EQ(InternalAxoProcessTransitionDeceleration(&previous, &mirrored, &kit.kit), AXO_E_NOT_SUPPORTED);
  EXPECT_EQ(InternalAxoProcessTransitionDeceleration(nullptr, &zero, &kit.kit), AXO_E_NULL_ARGUMENT);
  const AxoCommandTransitionData stop = LineTo({1.01, 0, 0});
  ASSERT_EQ(InternalAxoProcessTransitionDeceleration(&previous, &stop, &kit.kit), AXO_OK);
  EXPECT_LE(previous.endVelocity.x, std::sqrt(2 * 4 * 0.01) + 1e-12) << "slows for the short stop";
  EXPECT_EQ(previous.endVelocity.y, 0.0);
}

// A sequence as the corner blending leaves it: the shortened first, a
// blend segment, and the next command's transition to follow.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kit_.Made());
    ASSERT_EQ(AxoCommandSharedTransitionSequenceInitialize(&s_, 1), AXO_OK);
    request_ = {1, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, nullptr, &s_, &kit_.kit};
  }
  void TearDown() override { AxoCommandSharedTransitionSequenceUninitialize(&s_); }
  void Fill(std::initializer_list<AxoCommandTransitionData> items, const AxoCommandTransitionData& following) {
    AxoCommandSharedTransitionSequenceClear(&s_);
    for (const AxoCommandTransitionData& t : items) AxoCommandSharedTransitionSequencePushBack(&s_, &t);
    *s_.following = following;
  }
  AxoCommandTransitionData* At(std::uint32_t k) { return AxoCommandSharedTransitionSequenceAt(&s_, k); }
  Kit kit_;
  tagAxoCommandSharedTransitionSequence s_;
  AxoBlendRequest request_{};
};

// A short line with a kept kink at both of its ends, at the limits of the
// slowest chord stream: entered at full speed with a speed across it, it is
// to end slower along itself, or as fast. At its end speed no seam speed
// lets the line take the speed across back within its length (its plan
// would run back along it): the walk lowers its end speed with the seam's.
// Entered as fast as it ends, nothing brakes into it, yet from that seam
// speed the forward pass finds no end speed for it (416 at its own, 420
// below): the walk lowers the seam speed until it does. The forward pass
// then plans the line from the seam, and the line's own processor runs it.
TEST_F(Walk, DecelerationIntoAShortLineAcrossAKink) {
  const AxoConstraints slow{1.0, 100.0, 1000.0};
  struct Case {
    const char* text;
    QelVector3R entry, target;
    double end;
  };
  const Case cases[] = {
      {"traced: 0.0172 after a kink of 0.027, ending at 0.81", {-0.08763377934323234, -0.99615275973016393, 0},
       {-0.0010455357309888669, -0.017204440915318031, 0}, 0.81},
      {"0.013 after a kink of 0.029, ending at 0.9", {std::cos(0.029), -std::sin(0.029), 0}, {0.013, 0, 0}, 0.9},
      {"0.01 after a kink of 0.05, ending at 0.5", {std::cos(0.05), std::sin(0.05), 0}, {0.01, 0, 0}, 0.5},
      {"traced: 0.0299 after a kink of 0.0325, entered and ending at 1",
       {0.96835042385517889, 0.24959458451556105, 0}, {0.028695495277256677, 0.0083993154955746, 0}, 1.0},
  };
  AxoTransitionLin* line = nullptr;
  ASSERT_EQ(AxoTransitionLinCreate(&line, kCycle), AXO_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const double length = std::hypot(c.target.x, c.target.y);
    const QelVector3R along{c.target.x / length, c.target.y / length, 0};
    AxoCommandTransitionData following = LineTo(c.target, slow, {c.end * along.x, c.end * along.y, 0});
    following.appliedBlendingDistance = 0.005;
    Fill({LineTo({0, 0, 0}, slow, c.entry)}, following);
    const AXO_Result r = InternalAxoProcessPathDeceleration(&request_);
    EXPECT_EQ(r, AXO_OK) << "a seam speed is found";
    if (r != AXO_OK) continue;
    const QelVector3R seam = At(0)->endVelocity, end = s_.following->endVelocity;
    EXPECT_GT(std::hypot(seam.x, seam.y), 0.05) << "no stop at the seam";
    EXPECT_LE(std::hypot(end.x, end.y), c.end + 1e-12);
    EXPECT_NEAR(end.x * along.y - end.y * along.x, 0.0, 1e-12) << "the end speed keeps its direction";
    AxoCommandTransitionData planned = *s_.following;
    const AXO_Result forward =
        InternalAxoProcessTransitionAcceleration({0, 0, 0}, seam, At(0)->endAcceleration, 1, &planned, &kit_.kit);
    EXPECT_EQ(forward, AXO_OK) << "the forward pass plans the line from the seam at " << std::hypot(seam.x, seam.y);
    if (forward != AXO_OK) continue;
    AXO_StateOfMotion3d from{}, to{};
    from.velocity = seam;
    to.position = c.target;
    to.velocity = planned.endVelocity;
    ASSERT_EQ(AxoTransitionLinSetUp(line, &slow, &from, &to), AXO_OK);
    AxoTransitionInterface* plan = &line->sequence.entries;
    for (int k = 0; k < plan->size_(plan); ++k) {
      const QelVector3R v = plan->at_(plan, k)->velocity;
      ASSERT_GE(v.x * along.x + v.y * along.y, 0.0) << "runs back along the line at sample " << k;
    }
  }
  AxoTransitionLinRelease(line);
}

TEST_F(Walk, DecelerationBackwards) {
  const AxoConstraints limits{1.0, 4.0, 40.0};
  // Two pieces at full speed into a short stop.
  Fill({LineTo({1, 0, 0}, limits, {1, 0, 0}), LineTo({1.5, 0, 0}, limits, {1, 0, 0})}, LineTo({1.52, 0, 0}, limits));
  ASSERT_EQ(InternalAxoProcessPathDeceleration(&request_), AXO_OK);
  const double last = At(1)->endVelocity.x;
  EXPECT_LE(last, std::sqrt(2 * 4 * 0.02) + 1e-12);
  EXPECT_LE(At(0)->endVelocity.x, std::sqrt(last * last + 2 * 4 * 0.5) + 1e-12);
  EXPECT_LE(At(0)->endVelocity.x, 1.0);

  // A following velocity move needs nothing.
  AxoCommandTransitionData velocity = LineTo({5, 0, 0});
  velocity.ext.movementType = AXOM_MOVEMENT_VELOCITY;
  Fill({LineTo({1, 0, 0}, limits, {1, 0, 0})}, velocity);
  ASSERT_EQ(InternalAxoProcessPathDeceleration(&request_), AXO_OK);
  EXPECT_EQ(At(0)->endVelocity.x, 1.0);

  // Before a mirrored blend segment: its limit becomes its end speed and the
  // piece before ends no faster.
  AxoCommandTransitionData blend = LineTo({2, 0, 0}, limits, {0.3, 0, 0});
  blend.mirrored = 1;
  blend.blendSegment = 1;
  Fill({LineTo({1, 0, 0}, limits, {0.9, 0, 0}), blend}, LineTo({4, 0, 0}, limits));
  ASSERT_EQ(InternalAxoProcessPathDeceleration(&request_), AXO_OK);
  const double blendEnd = At(1)->endVelocity.x;
  EXPECT_EQ(At(1)->constraints.maxVelocity, blendEnd + 1e-8);
  EXPECT_EQ(At(0)->endVelocity.x, blendEnd);

  EXPECT_EQ(InternalAxoProcessPathDeceleration(nullptr), AXO_E_NULL_DECELERATION_REQUEST);
  // A zero-length follower ends the walk with 425.
  Fill({LineTo({1, 0, 0}, limits, {1, 0, 0})}, LineTo({1, 0, 0}, limits));
  EXPECT_EQ(InternalAxoProcessPathDeceleration(&request_), AXO_E_ZERO_LENGTH);
}

TEST_F(Walk, AccelerationForwards) {
  const AxoConstraints limits{1.0, 4.0, 40.0};
  // From rest, a short first piece cannot reach its end speed of 1.
  Fill({LineTo({0.01, 0, 0}, limits, {1, 0, 0}), LineTo({1, 0, 0}, limits, {1, 0, 0})}, LineTo({2, 0, 0}, limits));
  s_.syncId = 5;
  ASSERT_EQ(InternalAxoProcessPathAcceleration(&request_), AXO_OK);
  EXPECT_LE(At(0)->endVelocity.x, std::sqrt(2 * 4 * 0.01) + 1e-9);
  EXPECT_GT(At(0)->endVelocity.x, 0.0);
  EXPECT_LE(At(1)->endVelocity.x, 1.0);

  // End speeds at most 1e-8 are left alone.
  Fill({LineTo({1, 0, 0}, limits, {1e-9, 0, 0})}, LineTo({2, 0, 0}, limits));
  ASSERT_EQ(InternalAxoProcessPathAcceleration(&request_), AXO_OK);
  EXPECT_EQ(At(0)->endVelocity.x, 1e-9);

  // A motion faster than the limit (an override lowered it): on a line
  // long enough to brake on, the planned end speed stands; one too short to
  // brake on still refuses it.
  AxoCommandTransitionData lowered = LineTo({5, 0, 0}, limits, {0.5, 0, 0});
  EXPECT_EQ(InternalAxoProcessTransitionAcceleration({0, 0, 0}, {2, 0, 0}, {0, 0, 0}, 1, &lowered, &kit_.kit), AXO_OK);
  EXPECT_NEAR(lowered.endVelocity.x, 0.5, 1e-12);
  lowered = LineTo({0.05, 0, 0}, limits, {0.5, 0, 0});
  EXPECT_EQ(InternalAxoProcessTransitionAcceleration({0, 0, 0}, {2, 0, 0}, {0, 0, 0}, 1, &lowered, &kit_.kit),
            AXO_E_CANNOT_SETTLE);

  // The running motion (sync id set) at 1 braking to 0.5 with jerk 1000
  // needs 1.5 sqrt(0.5 / J): 0.03354 within the command's own limits,
  // 0.03388 within the derated ones. Between the two the end speed stands,
  // since the motion planned at full jerk gets there; below both it cannot
  // settle, unless the running piece's own plan ends there no faster than
  // the end speed asked (its end speed then stands, as the motion gets it),
  // and not at rest (that stop is refused as before).
  struct Brake {
    double length;
    bool running;            // the running piece's own end is known
    double runningEnd;       // its end speed
    double runningTarget;    // and where it ends
    AXO_Result result;
    double end;              // the end speed planned
  };
  for (const Brake& b : {Brake{0.0337, false, 0, 0, AXO_OK, 0.5}, Brake{0.0333, false, 0, 0, AXO_E_CANNOT_SETTLE, 0},
                         Brake{0.0333, true, 0.5, 0.0333, AXO_OK, 0.5}, Brake{0.0333, true, 0.45, 0.0333, AXO_OK, 0.45},
                         Brake{0.0333, true, 0.6, 0.0333, AXO_E_CANNOT_SETTLE, 0},
                         Brake{0.0333, true, 0.0, 0.0333, AXO_E_CANNOT_SETTLE, 0},
                         Brake{0.0333, true, 0.5, 0.05, AXO_E_CANNOT_SETTLE, 0}}) {
    const AxoConstraints full{10.0, 100.0, 1000.0};
    Fill({LineTo({b.length, 0, 0}, full, {0.5, 0, 0})}, LineTo({1, 0, 0}, full));
    s_.syncId = 5;
    request_.velocity = {1, 0, 0};
    request_.hasRunningEnd = b.running ? 1 : 0;
    request_.runningEndSpeed = b.runningEnd;
    request_.runningTarget = {b.runningTarget, 0, 0};
    const std::string row = "length " + std::to_string(b.length) + ", running end " + std::to_string(b.runningEnd);
    EXPECT_EQ(InternalAxoProcessPathAcceleration(&request_), b.result) << row;
    if (b.result == AXO_OK) {
      EXPECT_NEAR(At(0)->endVelocity.x, b.end, 1e-12) << row;
    }
  }
  // A predicted state (no sync id) is not the running motion's.
  s_.syncId = 0;
  Fill({LineTo({0.0333, 0, 0}, {10.0, 100.0, 1000.0}, {0.5, 0, 0})}, LineTo({1, 0, 0}, {10.0, 100.0, 1000.0}));
  request_.hasRunningEnd = 1;
  request_.runningEndSpeed = 0.5;
  request_.runningTarget = {0.0333, 0, 0};
  EXPECT_NE(InternalAxoProcessPathAcceleration(&request_), AXO_OK);
  request_.hasRunningEnd = 0;
  request_.velocity = {0, 0, 0};

  // Entered across a kink a little below an end speed it cannot reach: the
  // speeds in between lie too close to search, and the motion's own speed
  // is planned instead of none.
  {
    const AxoConstraints slow{1.0, 100.0, 1000.0};
    const double turn = 0.0288, speed = 0.99882;
    AxoCommandTransitionData kinked = LineTo({0.0647, 0, 0}, slow, {1, 0, 0});
    const QelVector3R entry{speed * std::cos(turn), speed * std::sin(turn), 0};
    EXPECT_EQ(InternalAxoProcessTransitionAcceleration({0, 0, 0}, entry, {0, 0, 0}, 1, &kinked, &kit_.kit), AXO_OK);
    EXPECT_GT(kinked.endVelocity.x, 0.99);
    EXPECT_LE(kinked.endVelocity.x, speed + 1e-12);
  }

  AxoCommandTransitionData mirrored = LineTo({1, 0, 0}, limits, {1, 0, 0});
  mirrored.mirrored = 1;
  EXPECT_EQ(InternalAxoProcessTransitionAcceleration({0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 1, &mirrored, &kit_.kit),
            AXO_E_NOT_SUPPORTED);
  EXPECT_EQ(InternalAxoProcessTransitionAcceleration({0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 1, nullptr, &kit_.kit),
            AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(InternalAxoProcessPathAcceleration(nullptr), AXO_E_NULL_ACCELERATION_REQUEST);
  AxoCommandSharedTransitionSequenceClear(&s_);
  EXPECT_EQ(InternalAxoProcessPathAcceleration(&request_), AXO_E_EMPTY_SEQUENCE);
}

}  // namespace
