// The circular processors: their set-up codes, a quarter circle against the
// closed-form time with every sample on the circle, target velocity
// components planned as 0, and the mirrored arc's two halves (counts,
// remainder, the samples that begin and end the second half, an arc that
// ends with its first half).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "kernel/mc_transition_circ.h"
#include "motion_engine/planning/rml_geometry.h"
#include "transition_test_support.h"
#include "test_values.h"

namespace {

using namespace transition_test;

using kernel_test::kNaN;
using kernel_test::kS;

QelVector3R OnCircle(double radius, double angle) { return {radius * std::cos(angle), radius * std::sin(angle), 0.0}; }

// A state on the circle of the given radius about the origin in the xy
// plane, as its arc length from the x axis (x only), by which the path
// limits are judged.
AXO_StateOfMotion3d AlongArc(const AXO_StateOfMotion3d& s, double radius) {
  const QelVector3R& p = s.position;
  const double angle = std::atan2(p.y, p.x);
  const double speed = (p.x * s.velocity.y - p.y * s.velocity.x) / radius;
  const double acceleration = (p.x * s.acceleration.y - p.y * s.acceleration.x) / radius;
  return {{radius * angle, 0.0, 0.0}, {speed, 0.0, 0.0}, {acceleration, 0.0, 0.0}};
}

std::vector<AXO_StateOfMotion3d> AlongArc(const std::vector<AXO_StateOfMotion3d>& states, double radius) {
  std::vector<AXO_StateOfMotion3d> out;
  for (const AXO_StateOfMotion3d& s : states) out.push_back(AlongArc(s, radius));
  return out;
}

class Arcs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AxoTransitionCircCreate(&circ_, kCycle), AXO_OK);
    ASSERT_EQ(AxoTransitionCircMirrorCreate(&mirror_, kCycle), AXO_OK);
  }
  void TearDown() override {
    AxoTransitionCircRelease(circ_);
    AxoTransitionCircMirrorRelease(mirror_);
  }
  AXO_Result Circ(const AXO_StateOfMotion3d& from, const AXO_StateOfMotion3d& to, const QelVector3R& aux,
                  const AxoConstraints& limits) {
    return AxoTransitionCircSetUp(circ_, &limits, &from, &to, &from.position, &aux);
  }
  AXO_Result Mirror(const AXO_StateOfMotion3d& from, const AXO_StateOfMotion3d& to, const QelVector3R& aux,
                    const AxoConstraints& limits) {
    return AxoTransitionCircMirrorSetUp(mirror_, &limits, &from, &to, &from, &aux);
  }
  AxoTransitionInterface* C() { return &circ_->sequence.entries; }
  AxoTransitionInterface* M() { return &mirror_->sequence.entries; }

  // The mirrored arc's second half at time t from its start (the target),
  // as delivered: in machine coordinates with the velocity turned.
  AXO_StateOfMotion3d SecondHalfAt(double t) {
    RMLPositionOutputParameters out(3);
    EXPECT_GE(mirror_->kit->second.GetNextStateOfMotionAtTime(t, &out), 0);
    const AxoArc& a = mirror_->arc;
    AXO_StateOfMotion3d s{};
    double centre[3];
    EXPECT_EQ(RML_CylinderToCartCoordinates_BorderSpec(3, &a.start.x, &a.middle.x, &a.end.x, out.new_position.data(),
                                                       out.new_velocity.data(), out.new_acceleration.data(),
                                                       &s.position.x, &s.velocity.x, &s.acceleration.x, centre),
              AXO_OK);
    s.velocity = {-s.velocity.x, -s.velocity.y, -s.velocity.z};
    return s;
  }

  AxoTransitionCirc* circ_ = nullptr;
  AxoTransitionCircMirror* mirror_ = nullptr;
};

TEST_F(Arcs, SetUpCodes) {
  const AxoConstraints ok{1.0, 4.0, 40.0};
  const AXO_StateOfMotion3d here = At({1.0, 0.0, 0.0});
  const AXO_StateOfMotion3d there = At({0.0, 1.0, 0.0});
  const QelVector3R aux{kS, kS, 0.0};
  EXPECT_EQ(AxoTransitionCircSetUp(nullptr, &ok, &here, &there, &here.position, &aux), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionCircSetUp(circ_, &ok, &here, &there, nullptr, &aux), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionCircSetUp(circ_, &ok, &here, &there, &here.position, nullptr), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionCircMirrorSetUp(nullptr, &ok, &here, &there, &here, &aux), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionCircMirrorSetUp(mirror_, nullptr, &here, &there, &here, &aux), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionCircMirrorSetUp(mirror_, &ok, &here, &there, nullptr, &aux), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoTransitionCircMirrorSetUp(mirror_, &ok, &here, &there, &here, nullptr), AXO_E_NULL_ARGUMENT);

  struct Case {
    const char* text;
    AxoConstraints limits;
    AXO_StateOfMotion3d from;
    AXO_StateOfMotion3d to;
    QelVector3R aux;
    AXO_Result want;
  };
  const Case cases[] = {
      {"velocity limit 0", {0.0, 0.0, 0.0}, here, there, aux, 1188},
      {"acceleration limit negative", {1.0, -4.0, 0.0}, here, there, aux, 1189},
      {"jerk limit 0", {1.0, 4.0, 0.0}, here, there, aux, 1190},
      {"jerk limit not a number", {1.0, 4.0, kNaN}, here, there, aux, 1207},
      {"start not a number", ok, At({kNaN, 0.0, 0.0}), there, aux, 1207},
      {"target acceleration not a number", ok, here, {{0.0, 1.0, 0.0}, {}, {kNaN, 0.0, 0.0}}, aux, 1207},
      {"aux point not a number", ok, here, there, {kNaN, 0.0, 0.0}, 1207},
      {"collinear points", ok, here, At({3.0, 0.0, 0.0}), {2.0, 0.0, 0.0}, 279},
      {"radius below 1e-6", ok, At({9e-7, 0.0, 0.0}), At({-9e-7, 0.0, 0.0}), {0.0, 9e-7, 0.0}, 282},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Circ(here, there, aux, ok), AXO_OK) << c.text;
    ASSERT_EQ(Mirror(here, there, aux, ok), AXO_OK) << c.text;
    EXPECT_EQ(Circ(c.from, c.to, c.aux, c.limits), c.want) << c.text;
    EXPECT_EQ(C()->size_(C()), 0) << c.text;
    EXPECT_EQ(Mirror(c.from, c.to, c.aux, c.limits), c.want) << c.text << ", mirrored";
    EXPECT_EQ(M()->size_(M()), 0) << c.text << ", mirrored";
  }
}

// The angle's limits on a circle of radius r: velocity, acceleration, jerk.
AxoConstraints Angular(const AxoConstraints& path, double r) {
  double v[3], a[3], j[3];
  EXPECT_EQ(RML_CartToCylinderCoordinates_Constrains(3, &path, r, v, a, j), AXO_OK);
  return {v[0], a[0], j[0]};
}

TEST_F(Arcs, QuarterCircleOfRadius10) {
  const AxoConstraints limits{5.0, 20.0, 200.0};
  const AXO_StateOfMotion3d from = At({10.0, 0.0, 0.0});
  const QelVector3R target{0.0, 10.0, 0.0};
  ASSERT_EQ(Circ(from, At(target), OnCircle(10.0, std::numbers::pi / 4.0), limits), AXO_OK);
  const AxoConstraints w = Angular(limits, 10.0);
  const double T = RestToRestTime(std::numbers::pi / 2.0, w.maxVelocity, w.maxAcceleration, w.maxJerk);
  const Delivery run = Deliver(C());
  EXPECT_EQ(run.states.size(), Samples(T));
  double worst = 0.0;
  for (const AXO_StateOfMotion3d& s : run.states) {
    worst = std::max(worst, std::fabs(Length(s.position) - 10.0));
    worst = std::max(worst, std::fabs(s.position.z));
  }
  EXPECT_LT(worst, 1e-9) << "off the circle";
  EXPECT_EQ(Verify(AlongArc(from, 10.0), AlongArc(run.states, 10.0), limits), "");
  const AXO_StateOfMotion3d& last = run.states.back();
  EXPECT_LT(Distance(last.position, target), 1e-9);
  EXPECT_LT(Length(last.velocity), 1e-9);
}

TEST_F(Arcs, TargetVelocityComponentsAtMost1e8ArePlannedAs0) {
  const AxoConstraints limits{5.0, 20.0, 200.0};
  const AXO_StateOfMotion3d to = At({0.0, 10.0, 0.0}, {-1e-9, 0.0, 5e-9});
  ASSERT_EQ(Circ(At({10.0, 0.0, 0.0}), to, OnCircle(10.0, 0.5), limits), AXO_OK);
  const Delivery run = Deliver(C());
  ASSERT_FALSE(run.states.empty());
  EXPECT_LT(Length(run.states.back().velocity), 1e-12) << "the arc ends at rest";
}

TEST_F(Arcs, MirroredArcCountsItsHalves) {
  // Radius 1 at 1 / 4 / 40: the angle reaches its velocity and acceleration
  // limits w, a (limit j of its jerk), so from rest to rest each half of
  // angle phi takes T = phi / w + w / a + a / j, the first stopping at the
  // middle, so the second is the first mirrored.
  const AxoConstraints limits{1.0, 4.0, 40.0};
  const AxoConstraints w = Angular(limits, 1.0);
  struct Case {
    const char* text;
    double cycles;  // of each half
    std::uint32_t c2;
    double r;
  };
  const Case cases[] = {
      {"second half of 1000 cycles", 1000.0, 1000, 0.0},
      {"second half of 1000.4 cycles", 1000.4, 1000, 0.4 * kCycle},
  };
  for (const Case& c : cases) {
    const double T = c.cycles * kCycle;
    const double phi =
        (T - w.maxVelocity / w.maxAcceleration - w.maxAcceleration / w.maxJerk) * w.maxVelocity;
    ASSERT_NEAR(RestToRestTime(phi, w.maxVelocity, w.maxAcceleration, w.maxJerk), T, 1e-12);
    const AXO_StateOfMotion3d from = At(OnCircle(1.0, 0.0));
    const QelVector3R target = OnCircle(1.0, 2.0 * phi);
    ASSERT_EQ(Mirror(from, At(target), OnCircle(1.0, phi), limits), AXO_OK) << c.text;
    EXPECT_EQ(mirror_->c1, Samples(T)) << c.text;
    EXPECT_EQ(mirror_->c2, c.c2) << c.text;
    EXPECT_NEAR(mirror_->r, c.r, 1e-12) << c.text;
    const std::uint32_t c1 = mirror_->c1;
    ASSERT_EQ(M()->size_(M()), static_cast<std::int32_t>(c1 + c.c2)) << c.text;

    // Sample c1 + 1: the second half r + (c2 - 1) cycles from its start;
    // the last: r from it.
    const AXO_StateOfMotion3d afterMiddle = *M()->at_(M(), static_cast<std::int32_t>(c1));
    const AXO_StateOfMotion3d want = SecondHalfAt(c.r + (c.c2 - 1) * kCycle);
    EXPECT_LT(Distance(afterMiddle.position, want.position), 1e-15) << c.text;
    EXPECT_LT(Distance(afterMiddle.velocity, want.velocity), 1e-15) << c.text;
    const AXO_StateOfMotion3d last = *M()->back_(M());
    EXPECT_LT(Distance(last.position, SecondHalfAt(c.r).position), 1e-15) << c.text;

    const Delivery run = Deliver(M());
    ASSERT_EQ(run.states.size(), c1 + c.c2) << c.text;
    EXPECT_EQ(Verify(AlongArc(from, 1.0), AlongArc(run.states, 1.0), limits), "") << c.text;
    double worst = 0.0;
    for (const AXO_StateOfMotion3d& s : run.states) worst = std::max(worst, std::fabs(Length(s.position) - 1.0));
    EXPECT_LT(worst, 1e-9) << c.text << ": off the circle";
    // r before the end of a move that ends at rest under jerk 40: j r^2 / 2
    // from rest, j r^3 / 6 from the target.
    EXPECT_LT(Distance(run.states.back().position, target), 40.0 * std::pow(c.r, 3.0) / 6.0 + 1e-12) << c.text;
    EXPECT_NEAR(Length(run.states.back().velocity), w.maxJerk * c.r * c.r / 2.0, 1e-12) << c.text;
    if (c.r == 0.0) {
      EXPECT_LT(Distance(run.states.back().position, target), 1e-12) << c.text << ": the target state itself";
      EXPECT_LT(Length(run.states.back().velocity), 1e-12) << c.text;
    }
  }
}

TEST_F(Arcs, MirroredArcWithoutASecondHalfSampleEndsWithTheFirstHalf) {
  // Radius 10, angular speed 1 (the limit), an arc of 1.5 cycles: the first
  // half lasts 0.75 cycles (c1 = 1, its sample 0.25 cycles past the middle),
  // the second 0.5 (c2 = 0, r = 0.5 cycles).
  const AxoConstraints limits{10.0, 40.0, 400.0};
  auto moving = [](double angle) {
    return AXO_StateOfMotion3d{OnCircle(10.0, angle), OnCircle(10.0, angle + std::numbers::pi / 2.0),
                               OnCircle(-10.0, angle)};
  };
  const double angle = 1.5 * kCycle;
  ASSERT_EQ(Mirror(moving(0.0), moving(angle), OnCircle(10.0, angle / 2.0), limits), AXO_OK);
  EXPECT_EQ(mirror_->c1, 1u);
  EXPECT_EQ(mirror_->c2, 0u);
  EXPECT_NEAR(mirror_->r, 0.5 * kCycle, 1e-12);
  ASSERT_EQ(M()->size_(M()), 1);
  const AXO_StateOfMotion3d only = *M()->front_(M());
  EXPECT_LT(Distance(only.position, OnCircle(10.0, kCycle)), 1e-10) << "the first half, on at its end speed";
  EXPECT_LT(Distance(M()->back_(M())->position, only.position), 1e-15);
}

}  // namespace
