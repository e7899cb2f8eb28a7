// Blending computations on hand-built requests for a seam between two
// commands: the seam speed of the buffer mode, the transition modes, the
// epsilon search (over optimisers scripted per case and over the buffer's
// own), its bounds, and blended pairs run into set-points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "kernel/mc_blending.h"
#include "kernel/mc_blending_epsilon.h"
#include "kernel/mc_path_velocity.h"
#include "kernel/mc_sequence.h"
#include "movable_test_support.h"
#include "planning/path_data_processor.h"
#include "test_values.h"

namespace {

using namespace movable_test;

using kernel_test::kNaN;
constexpr std::uint32_t kRequestId = 7;

QelVector3R Sub(const QelVector3R& a, const QelVector3R& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

AxoCommandTransitionData Line(QelVector3R target, double velocity = 1.0, std::uint32_t mode = 3,
                              double epsilon = 1.0) {
  AxoCommandTransitionData t = LineTo(target, {velocity, 4.0, 40.0});
  t.transitionMode = mode;
  t.transitionParameter = {epsilon, 0.0, 0.0};
  return t;
}

bool Finite(const AxoCommandTransitionData& t) { return axo_blend::Finite(t); }

// One seam: the previous command's back-optimised sequence refilled with a
// copy of its transition, the next command's transition as the following
// one, the request of the worker, the buffer's kit helper and optimiser.
class Seam {
 public:
  Seam(const AxoCommandTransitionData& first, const AxoCommandTransitionData& second,
       AXO_BufferMode mode = AXO_BUFFER_MODE_BLENDING_LOW, std::uint32_t requested = kAxoBlendCorner,
       QelVector3R from = {0, 0, 0}) {
    made_ = RML_CreateReflexxesHelper(&kit, kCycle) == AXO_OK &&
            AxoCommandSharedTransitionSequenceInitialize(&sequence, 1) == AXO_OK;
    if (!made_) return;
    kit.cornerOptimizer = &optimizer;
    copy = first;
    *sequence.following = second;
    sequence.bufferMode = mode;
    sequence.requestedBlending = requested;
    sequence.requestId = kRequestId;
    AxoCommandSharedTransitionSequencePushBack(&sequence, &first);
    request = {kRequestId, from, {0, 0, 0}, {0, 0, 0}, &copy, &sequence, &kit};
  }
  ~Seam() {
    sequence.requestId = 0;
    if (made_) AxoCommandSharedTransitionSequenceUninitialize(&sequence);
    kit.cornerOptimizer = nullptr;
    RML_FreeReflexxesHelper(&kit);
  }
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;
  bool Made() const { return made_; }
  std::uint32_t Size() { return AxoCommandSharedTransitionSequenceSize(&sequence); }
  AxoCommandTransitionData* At(std::uint32_t k) { return AxoCommandSharedTransitionSequenceAt(&sequence, k); }
  bool AllFinite() {
    for (std::uint32_t k = 0; k < Size(); ++k) {
      if (!Finite(*At(k))) return false;
    }
    return true;
  }

  tagAxoReflexxesHelper kit{};
  CPathDataProcessor optimizer;
  tagAxoCommandSharedTransitionSequence sequence;
  AxoCommandTransitionData copy;
  AxoBlendRequest request{};

 private:
  bool made_ = false;
};

// ---- Buffer mode ----

TEST(Blending, BufferModesChooseTheSeamSpeed) {
  struct Case {
    const char* text;
    std::uint32_t mode;
    double first;
    double second;
    AXO_Result result;
    double speed;
  };
  const Case cases[] = {
      {"2: the lower, the second's", 2, 1.0, 0.5, AXO_OK, 0.5},
      {"2: the lower, the first's", 2, 0.5, 1.0, AXO_OK, 0.5},
      {"2: equal", 2, 0.75, 0.75, AXO_OK, 0.75},
      {"3: the first's", 3, 0.5, 1.0, AXO_OK, 0.5},
      {"4: the second's", 4, 0.5, 1.0, AXO_OK, 1.0},
      {"5: the higher, the second's", 5, 0.5, 1.0, AXO_OK, 1.0},
      {"5: the higher, the first's", 5, 1.0, 0.5, AXO_OK, 1.0},
      {"0 is no blend", 0, 1.0, 1.0, AXO_E_BLEND_BUFFER_MODE, 0},
      {"1 is no blend", 1, 1.0, 1.0, AXO_E_BLEND_BUFFER_MODE, 0},
      {"6", 6, 1.0, 1.0, AXO_E_BLEND_BUFFER_MODE, 0},
      {"not a number", 4, 1.0, kNaN, AXO_E_INVALID_VALUE, 0},
  };
  for (const Case& c : cases) {
    Seam seam(Line({0, 2, 0}, c.first), Line({2, 2, 0}, c.second), static_cast<AXO_BufferMode>(c.mode));
    ASSERT_TRUE(seam.Made());
    ASSERT_EQ(InternalAxoProcessBlendingMode(&seam.request), c.result) << c.text;
    const AxoCommandTransitionData* back = seam.At(0);
    if (c.result != AXO_OK) {
      EXPECT_EQ(back->blended, 0) << c.text;
      EXPECT_TRUE(Finite(*back)) << c.text;
      continue;
    }
    EXPECT_EQ(back->blended, 1) << c.text;
    EXPECT_EQ(back->endVelocity.x, 0.0) << c.text;
    EXPECT_DOUBLE_EQ(back->endVelocity.y, c.speed - 1e-8) << c.text << ": just under, along the first";
  }
  EXPECT_EQ(InternalAxoProcessBlendingMode(nullptr), AXO_E_NULL_BLEND_REQUEST);
  Seam empty(Line({0, 2, 0}), Line({2, 2, 0}));
  AxoCommandSharedTransitionSequenceClear(&empty.sequence);
  EXPECT_EQ(InternalAxoProcessBlendingMode(&empty.request), AXO_E_MISSING_TRANSITION);
  EXPECT_EQ(InternalAxoProcessTransitionMode(&empty.request), AXO_E_MISSING_TRANSITION);
}

// ---- Transition mode ----

TEST(Blending, TransitionModesJoinOrRefuse) {
  struct Case {
    const char* text;
    QelVector3R second;  // the target of a line, the velocity of a velocity move
    std::uint32_t mode;
    AXO_Result result;
    bool velocityMove = false;
  };
  const Case cases[] = {
      {"0: collinear", {0, 5, 0}, 0, AXO_OK},
      {"0: a kink just above 0.0001", {0.000101 * 3, 5, 0}, 0, AXO_E_DIRECTIONS_DIFFER},
      {"0: a right angle", {3, 2, 0}, 0, AXO_E_DIRECTIONS_DIFFER},
      {"0: a velocity move on along the line", {0, 30, 0}, 0, AXO_OK, true},
      {"0: a velocity move turning back", {0, -30, 0}, 0, AXO_E_DIRECTIONS_DIFFER, true},
      {"0: a velocity move of 0", {0, 0, 0}, 0, AXO_E_DIRECTIONS_DIFFER, true},
      {"1: by velocity", {3, 2, 0}, 1, AXO_E_NOT_SUPPORTED},
      {"2: by velocity", {3, 2, 0}, 2, AXO_E_NOT_SUPPORTED},
      {"6", {3, 2, 0}, 6, AXO_E_TRANSITION_MODE},
  };
  for (const Case& c : cases) {
    AxoCommandTransitionData first = Line({0, 2, 0});
    first.endVelocity = {0, 0.5, 0};
    AxoCommandTransitionData second = Line(c.second, 1.0, c.mode);
    if (c.velocityMove) {
      second.ext.movementType = AXOM_MOVEMENT_VELOCITY;
      second.endVelocity = c.second;
    }
    Seam seam(first, second);
    ASSERT_TRUE(seam.Made());
    EXPECT_EQ(InternalAxoProcessTransitionMode(&seam.request), c.result) << c.text;
    EXPECT_EQ(seam.Size(), 1u) << c.text;
    EXPECT_EQ(seam.At(0)->backupEndVelocity.y, 0.5) << c.text << ": the targets are saved whatever the result";
  }
  EXPECT_EQ(InternalAxoProcessTransitionMode(nullptr), AXO_E_NULL_CONNECTION_REQUEST);
  EXPECT_EQ(InternalAxoMakeSmoothConnectionBasedOnVelocity(nullptr, 0), AXO_E_NULL_VELOCITY_REQUEST);
}

// Seams whose directions agree but whose curvature changes: accepted in
// mode 0 and, with no corner to cut, in the blending modes without a blend
// segment; the seam speed is lowered until the step of the acceleration
// across the path (v^2 times the change of curvature) stays within half of
// one cycle's jerk. An arc whose look-ahead point lies past its aux point
// is judged by its own start (from there through the aux point the arc
// would run round the other way, and the seam looked like a kink).
TEST(Blending, TangentSeamsJoinAtTheSpeedOfTheirCurvature) {
  const double kS = std::sqrt(0.5);
  // A quarter circle of radius 1 from (0,2) turning left: centre (-1,2).
  AxoCommandTransitionData arc = Line({-1, 3, 0}, 1.0, 0);
  arc.ext.movementType = AXOM_MOVEMENT_CIRCULAR;
  arc.auxPoint = {-1 + kS, 2 + kS, 0};
  // The same quarter circle as a first piece that started at (0,2).
  AxoCommandTransitionData started = arc;
  started.hasStart = 1;
  started.startPosition = {0, 2, 0};
  // Turning right out of the arc's end: centre (-1,4).
  AxoCommandTransitionData right = arc;
  right.targetPosition = {-2, 4, 0};
  right.auxPoint = {-1 - kS, 4 - kS, 0};
  struct Case {
    const char* text;
    AxoCommandTransitionData first, second;
    QelVector3R from;  // the look-ahead point
    std::uint32_t mode;
    double curvatureStep;  // 1/length
  };
  const Case cases[] = {
      {"line into a tangent arc", Line({0, 2, 0}, 1.0, 0), arc, {0, 0, 0}, 0, 1.0},
      {"tangent arc into a line, seen from past its aux point", started, Line({-3, 3, 0}, 1.0, 0),
       {-1 + 0.5, 2 + std::sqrt(0.75), 0}, 0, 1.0},
      {"S of two arcs", started, right, {0, 2, 0}, 0, 2.0},
      {"S of two arcs in mode 3", started, right, {0, 2, 0}, 3, 2.0},
      {"line into a tangent arc in mode 4", Line({0, 2, 0}, 1.0, 0), arc, {0, 0, 0}, 4, 1.0},
  };
  for (const Case& c : cases) {
    AxoCommandTransitionData second = c.second;
    second.transitionMode = c.mode;
    second.transitionParameter = {0.1, 0, 0};
    Seam seam(c.first, second, AXO_BUFFER_MODE_BLENDING_LOW, kAxoBlendCorner, c.from);
    ASSERT_TRUE(seam.Made());
    ASSERT_EQ(InternalAxoProcessBlendingMode(&seam.request), AXO_OK) << c.text;
    ASSERT_EQ(InternalAxoProcessTransitionMode(&seam.request), AXO_OK) << c.text;
    EXPECT_EQ(seam.Size(), 1u) << c.text << ": no blend segment";
    const double bound = std::sqrt(0.5 * 40.0 * kCycle / c.curvatureStep);
    const QelVector3R end = seam.At(0)->endVelocity;
    const double speed = std::sqrt(end.x * end.x + end.y * end.y + end.z * end.z);
    EXPECT_LE(speed, bound * (1 + 1e-9)) << c.text;
    EXPECT_GE(speed, 0.99 * bound) << c.text << ": no slower than the curvature needs";
    // Along the first piece's direction at the seam.
    QelVector3R along;
    ASSERT_EQ(c.first.TransitionDirectionAtPosition(c.first.hasStart ? c.first.startPosition : c.from,
                                                    c.first.targetPosition, &along),
              AXO_OK);
    EXPECT_NEAR((end.x * along.x + end.y * along.y + end.z * along.z) / speed, 1.0, 1e-9) << c.text;
  }
}

// ---- The epsilon search over scripted optimisers ----

// Answers like the corner optimiser for the corner of two straight lines:
// the first shortened by the epsilon it is set up with, and a straight blend
// segment (unmirrored, so that it is validated) across the corner; or what a
// case asks for instead.
class ScriptedOptimizer {
 public:
  using Target = _AXOM_TARGET_POSITION_DATA;
  void Reset() { input_.clear(); }
  void PushTargetsForOptimizing(int n, Target a, Target b, Target c) {
    if (n == 3) input_ = {a, b, c};
  }
  AXO_Result SetupSettings(double corner, double epsilon, AXOM_EnOptimizationType type) {
    epsilons.push_back(epsilon);
    types.push_back(type);
    (void)corner;
    epsilon_ = epsilon;
    return AXO_OK;
  }
  AXO_Result DoOptimizeTargets() {
    ++calls;
    if (onOptimize) onOptimize(calls);
    const QelVector3R start = Load(input_[0].position), corner = Load(input_[1].position);
    const QelVector3R end = Load(input_[2].position);
    const QelVector3R in = Unit(Sub(corner, start)), out = Unit(Sub(end, corner));
    const double cut = fixedCut > 0 ? fixedCut : epsilon_;
    Target p1 = input_[1], p2 = input_[2];
    Store(p1.startPoint, start);
    Store(p1.position, {corner.x - cut * in.x, corner.y - cut * in.y, corner.z - cut * in.z});
    Store(p2.startPoint, Load(p1.position));
    Store(p2.position, {corner.x + cut * out.x, corner.y + cut * out.y, corner.z + cut * out.z});
    p2.movementType = AXOM_MOVEMENT_LINEAR_UNMIRRORED;
    results_ = {input_[0], p1, p2, input_[2]};
    if (count == 3) results_.pop_back();
    if (count == 5) results_.push_back(input_[2]);
    ++id_;
    return AXO_OK;
  }
  AXO_Result EnumOptimizedTargetsID(unsigned& id) const {
    id = id_;
    return AXO_OK;
  }
  AXO_Result EnumOptimizedTargetsAmount(unsigned, unsigned& amount) const {
    amount = static_cast<unsigned>(results_.size());
    return AXO_OK;
  }
  AXO_Result EnumOptimizedTargetsReset(unsigned) {
    cursor_ = 0;
    return AXO_OK;
  }
  AXO_Result EnumOptimizedTargetsSkip(unsigned) {
    ++cursor_;
    return AXO_OK;
  }
  AXO_Result EnumOptimizedTargetsNext(unsigned, Target& t) {
    if (cursor_ >= results_.size()) return AXO_E_UNEXPECTED;
    t = results_[cursor_++];
    return AXO_OK;
  }
  double GetOptimizedCornerDistance() const { return cornerFactor * epsilon_; }

  int count = 4;              // results: 3 leaves the corner, 4 blends
  double cornerFactor = 1.0;  // the corner distance it reports, per epsilon
  double fixedCut = 0.0;      // > 0: the same cut whatever the epsilon
  std::function<void(int)> onOptimize;
  int calls = 0;
  std::vector<double> epsilons;
  std::vector<AXOM_EnOptimizationType> types;

 private:
  // The records are packed: their reals are copied.
  static QelVector3R Load(const double* p) { return axo_blend::Load(p); }
  static void Store(double* p, const QelVector3R& v) {
    const double values[3] = {v.x, v.y, v.z};
    std::memcpy(static_cast<void*>(p), values, sizeof values);
  }
  static QelVector3R Unit(const QelVector3R& v) {
    const double n = Length(v);
    return {v.x / n, v.y / n, v.z / n};
  }
  std::vector<Target> input_;
  std::vector<Target> results_;
  double epsilon_ = 0.0;
  unsigned id_ = 0;
  unsigned cursor_ = 0;
};

TEST(Blending, EpsilonSearchOverScriptedOptimizers) {
  struct Case {
    const char* text;
    int count;
    double cornerFactor;
    double epsilon;
    AXOM_EnOptimizationType type;
    bool obsoleteAfterFirst;
    AXO_Result result;
    int calls;         // optimiser calls; 0: not checked
    std::uint32_t size;  // transitions in the sequence afterwards
  };
  const Case cases[] = {
      {"three results leave the corner", 3, 1.0, 0.5, AXOM_OPTIMIZATION_INSIDE, false, AXO_OK, 1, 1},
      {"a corner distance above epsilon on the first pass", 4, 1.5, 0.5, AXOM_OPTIMIZATION_OUTSIDE, false,
       AXO_E_CORNER_DISTANCE, 1, 1},
      {"five results", 5, 1.0, 0.5, AXOM_OPTIMIZATION_INSIDE, false, AXO_E_OPTIMISED_TARGETS, 1, 1},
      {"a blend segment shorter than 0.001", 4, 1.0, 0.0004, AXOM_OPTIMIZATION_INSIDE, false, AXO_E_NOT_SUPPORTED,
       1, 1},
      {"obsolete after the first optimisation: 424 at the next step", 4, 1.0, 0.5, AXOM_OPTIMIZATION_INSIDE, true,
       AXO_E_REQUEST_OBSOLETE, 1, 1},
      {"inside: a blend", 4, 1.0, 0.5, AXOM_OPTIMIZATION_INSIDE, false, AXO_OK, 0, 2},
      {"outside: a blend", 4, 1.0, 0.5, AXOM_OPTIMIZATION_OUTSIDE, false, AXO_OK, 0, 2},
      {"not a number", 4, 1.0, kNaN, AXOM_OPTIMIZATION_INSIDE, false, AXO_E_INVALID_VALUE, 0, 1},
  };
  for (const Case& c : cases) {
    Seam seam(Line({0, 2, 0}), Line({2, 2, 0}, 1.0, 3, c.epsilon));
    ASSERT_TRUE(seam.Made());
    ScriptedOptimizer optimizer;
    optimizer.count = c.count;
    optimizer.cornerFactor = c.cornerFactor;
    if (c.obsoleteAfterFirst) optimizer.onOptimize = [&](int) { seam.sequence.requestId = kRequestId + 1; };
    EXPECT_EQ(axo_blend::EpsilonSearch(&seam.request, c.type, optimizer), c.result) << c.text;
    if (c.calls != 0) {
      EXPECT_EQ(optimizer.calls, c.calls) << c.text;
    }
    ASSERT_EQ(seam.Size(), c.size) << c.text;
    EXPECT_TRUE(seam.AllFinite()) << c.text;
    const AxoCommandTransitionData* first = seam.At(0);
    if (c.size == 1) {
      EXPECT_EQ(first->targetPosition.y, 2.0) << c.text << ": the corner stays";
      if (c.result == AXO_OK) {
        EXPECT_EQ(first->appliedBlendingDistance, 1.0) << c.text << ": its own parameter";
        EXPECT_NEAR(first->endVelocity.y, 1.0, 1e-12) << c.text << ": its own velocity";
      }
      continue;
    }
    const AxoCommandTransitionData* blend = seam.At(1);
    EXPECT_EQ(first->blended, 1) << c.text;
    EXPECT_EQ(first->blendSegment, 0) << c.text;
    EXPECT_EQ(blend->blendSegment, 1) << c.text;
    EXPECT_EQ(blend->mirrored, 0) << c.text;
    const double seamSpeed = Length(first->endVelocity);
    EXPECT_GT(seamSpeed, 0.0) << c.text;
    // 1 % above the seam speed, but never above the command's limit.
    EXPECT_NEAR(blend->constraints.maxVelocity, std::min(1.01 * seamSpeed, first->constraints.maxVelocity), 1e-12)
        << c.text;
    EXPECT_GE(blend->constraints.maxVelocity, seamSpeed) << c.text;
  }
}

// The search's work per request is fixed by its passes, not by how the
// ratio behaves: inside the corner, or with a corner distance that already
// equals epsilon, one pass and the last; outside with a seam speed that
// never settles, all five adjusted passes and then the last one, which
// repeats the settings of a pass before it instead of searching on.
TEST(Blending, EpsilonSearchPassesAreFiveAdjustedAndOneLastAtMost) {
  struct Case {
    const char* text;
    double velocity;  // of both lines: slow enough, the seam speed is at the limit on every pass
    double cornerFactor;
    AXOM_EnOptimizationType type;
    int passes;
    QelVector3R end = {2, 2, 0};  // of the second line
  };
  const Case cases[] = {
      {"inside: one pass and the last", 1.0, 0.5, AXOM_OPTIMIZATION_INSIDE, 2},
      {"outside, corner distance equal to epsilon: one pass and the last", 1.0, 1.0, AXOM_OPTIMIZATION_OUTSIDE, 2},
      // Straight on: a straight blend segment across a kink takes the speed
      // across it out of its limit along, which keeps the seam below it.
      {"outside, seam speed at its limit: epsilon halved on each of five passes, then the last", 0.1, 0.5,
       AXOM_OPTIMIZATION_OUTSIDE, 6, {0, 4, 0}},
      {"outside, seam speed rising: epsilon widened on each of five passes, then the last", 5.0, 0.5,
       AXOM_OPTIMIZATION_OUTSIDE, 6},
  };
  for (const Case& c : cases) {
    Seam seam(Line({0, 2, 0}, c.velocity), Line(c.end, c.velocity, 3, 0.5));
    ASSERT_TRUE(seam.Made());
    ScriptedOptimizer optimizer;
    optimizer.cornerFactor = c.cornerFactor;
    EXPECT_EQ(axo_blend::EpsilonSearch(&seam.request, c.type, optimizer), AXO_OK) << c.text;
    EXPECT_EQ(optimizer.calls, c.passes) << c.text;
    ASSERT_EQ(optimizer.epsilons.size(), static_cast<std::size_t>(c.passes)) << c.text;
    bool repeated = false;
    for (int k = 0; k + 1 < c.passes; ++k) repeated = repeated || optimizer.epsilons[k] == optimizer.epsilons.back();
    EXPECT_TRUE(repeated) << c.text << ": the last pass takes the settings of an earlier one";
    EXPECT_EQ(seam.Size(), 2u) << c.text;
  }
}

// A corner reached at full speed, into a second line too short to stop in.
// The scripted blend segment is straight: it turns at both its ends.
std::pair<AxoCommandTransitionData, AxoCommandTransitionData> SharpCornerAtFullSpeed() {
  AxoCommandTransitionData first = Line({0, 2, 0}, 5.0);
  first.constraints = {5.0, 10.0, 100.0};
  AxoCommandTransitionData second = Line({-0.05, 2.1, 0}, 5.0, 3, 0.05);
  second.constraints = first.constraints;
  return {first, second};
}

// The first pass finds no speed at all: 419, nothing appended.
TEST(Blending, ZeroSeamSpeed) {
  Seam seam(Line({0, 2, 0}, 0.0), Line({2, 2, 0}));
  ASSERT_TRUE(seam.Made());
  ScriptedOptimizer optimizer;
  EXPECT_EQ(axo_blend::EpsilonSearch(&seam.request, AXOM_OPTIMIZATION_INSIDE, optimizer), AXO_E_SEAM_SPEED_ZERO);
  EXPECT_EQ(seam.Size(), 1u);
}

// A validation that fails halves the epsilon and repeats the pass; the
// optimiser calls stay within five passes, the last one and the halvings
// down to the shortest segment.
TEST(Blending, FailedValidationHalvesEpsilonWithinItsBound) {
  // Near the corner at full speed: through a sharp blend the look-ahead
  // point must slow down more than for a stop at the corner.
  const auto [first, second] = SharpCornerAtFullSpeed();
  Seam seam(first, second, AXO_BUFFER_MODE_BLENDING_LOW, kAxoBlendCorner | kAxoBlendValidateVelocity,
            {0, 1.8, 0});
  ASSERT_TRUE(seam.Made());
  // The unblended first was to pass its corner at full speed; the blend
  // leads into a second too short to stop from that speed.
  seam.copy.endVelocity = {0, 5.0, 0};
  seam.request.velocity = {0, 5.0, 0};
  ScriptedOptimizer optimizer;
  axo_blend::EpsilonSearch(&seam.request, AXOM_OPTIMIZATION_INSIDE, optimizer);
  ASSERT_GE(optimizer.epsilons.size(), 2u);
  EXPECT_DOUBLE_EQ(optimizer.epsilons[1], optimizer.epsilons[0] / 2) << "the pass repeated with half the epsilon";
  EXPECT_EQ(optimizer.types[1], optimizer.types[0]);
  const int bound = 6 + static_cast<int>(std::ceil(std::log2(0.05 / 0.001))) + 1;
  EXPECT_LE(optimizer.calls, bound);
  EXPECT_TRUE(seam.AllFinite());

  // A look-ahead point already slower than the blend lets it pass is not
  // slowed down by it: the seam blends at once (judged at the first's full
  // speed instead, no epsilon passed and the corner fell back to a stop).
  Seam slow(first, second, AXO_BUFFER_MODE_BLENDING_LOW, kAxoBlendCorner | kAxoBlendValidateVelocity,
            {0, 1.8, 0});
  slow.copy.endVelocity = seam.copy.endVelocity;
  slow.request.velocity = {0, 1.0, 0};
  ScriptedOptimizer slower;
  EXPECT_EQ(axo_blend::EpsilonSearch(&slow.request, AXOM_OPTIMIZATION_INSIDE, slower), AXO_OK);
  EXPECT_EQ(slow.Size(), 2u);
  ASSERT_FALSE(slower.epsilons.empty());
  EXPECT_EQ(slower.epsilons.front(), optimizer.epsilons.front());
  EXPECT_EQ(slower.epsilons.back(), optimizer.epsilons.front()) << "no halving";

  // Without validation the same seam blends at once.
  Seam plain(first, second, AXO_BUFFER_MODE_BLENDING_LOW, kAxoBlendCorner, {0, 1.8, 0});
  plain.copy.endVelocity = seam.copy.endVelocity;
  ScriptedOptimizer again;
  EXPECT_EQ(axo_blend::EpsilonSearch(&plain.request, AXOM_OPTIMIZATION_INSIDE, again), AXO_OK);
  EXPECT_EQ(plain.Size(), 2u);
}

// The worst case: every validation fails. An optimiser that keeps its blend
// whatever the epsilon cannot hold the worker: the halvings are bounded.
// Here they end once the deviation the halved epsilon allows leaves no
// usable seam speed for the straight blend segment's kinks.
TEST(Blending, AnOptimizerThatIgnoresEpsilonEndsTheHalving) {
  const auto [first, second] = SharpCornerAtFullSpeed();
  Seam seam(first, second, AXO_BUFFER_MODE_BLENDING_LOW, kAxoBlendCorner | kAxoBlendValidateVelocity,
            {0, 1.8, 0});
  ASSERT_TRUE(seam.Made());
  seam.copy.endVelocity = {0, 5.0, 0};
  ScriptedOptimizer optimizer;
  optimizer.fixedCut = 0.05;
  const AXO_Result r = axo_blend::EpsilonSearch(&seam.request, AXOM_OPTIMIZATION_INSIDE, optimizer);
  EXPECT_EQ(r, AXO_E_NO_VELOCITY_FOUND);
  EXPECT_GE(optimizer.calls, 3) << "validations failed and halved epsilon";
  EXPECT_LE(optimizer.calls, 6 + 64 + 1);
  EXPECT_TRUE(seam.AllFinite());
}

// ---- The buffer's own optimiser ----

TEST(Blending, PerpendicularLinesBlendWithinEpsilonOfTheCorner) {
  const QelVector3R corner{10, 0, 0};
  Seam seam(Line(corner), Line({10, 10, 0}, 1.0, 3, 1.0));
  ASSERT_TRUE(seam.Made());
  unsigned before = 0;
  seam.optimizer.EnumOptimizedTargetsID(before);
  ASSERT_EQ(InternalAxoProcessTransitionMode(&seam.request), AXO_OK);
  unsigned after = 0;
  seam.optimizer.EnumOptimizedTargetsID(after);
  EXPECT_GE(after - before, 1u);
  EXPECT_LE(after - before, 6u) << "five adjusted passes and the last";
  ASSERT_EQ(seam.Size(), 2u);
  const AxoCommandTransitionData* first = seam.At(0);
  const AxoCommandTransitionData* blend = seam.At(1);
  // The optimiser's arc is run by the mirrored processor: the last pass
  // cuts one more cycle's travel at the seam speed (at most 1 x 0.001).
  const double reach = 1.0 + 1.0 * kCycle + 1e-9;
  EXPECT_LE(Distance(first->targetPosition, corner), reach);
  EXPECT_LE(Distance(blend->startPosition, corner), reach);
  EXPECT_EQ(blend->mirrored, 1);
  EXPECT_LE(Distance(blend->startPosition, first->targetPosition), 1e-9) << "the blend starts where the first ends";
  QelVector3R atStart{}, atEnd{};
  ASSERT_EQ(blend->TransitionDirectionAtPosition(blend->startPosition, blend->startPosition, &atStart), AXO_OK);
  ASSERT_EQ(blend->TransitionDirectionAtPosition(blend->startPosition, blend->targetPosition, &atEnd), AXO_OK);
  EXPECT_LE(Distance(atStart, {1, 0, 0}), 1e-6);
  EXPECT_LE(Distance(atEnd, {0, 1, 0}), 1e-6);
  EXPECT_TRUE(seam.AllFinite());
}

TEST(Blending, DegenerateCornersGiveNoBlend) {
  struct Case {
    const char* text;
    QelVector3R from;
    QelVector3R second;
    double epsilon;
    AXO_Result result;
  };
  const Case cases[] = {
      {"the look-ahead point at the corner", {10, 0, 0}, {10, 10, 0}, 1.0, AXO_E_NOT_SUPPORTED},
      {"a second of zero length", {0, 0, 0}, {10, 0, 0}, 1.0, AXO_E_NOT_SUPPORTED},
      {"epsilon not a number", {0, 0, 0}, {10, 10, 0}, kNaN, AXO_E_INVALID_VALUE},
      {"epsilon infinite", {0, 0, 0}, {10, 10, 0}, std::numeric_limits<double>::infinity(), AXO_E_INVALID_VALUE},
      {"a point not a number", {kNaN, 0, 0}, {10, 10, 0}, 1.0, AXO_E_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    Seam seam(Line({10, 0, 0}), Line(c.second, 1.0, 3, c.epsilon), AXO_BUFFER_MODE_BLENDING_LOW, kAxoBlendCorner,
              c.from);
    ASSERT_TRUE(seam.Made());
    EXPECT_EQ(InternalAxoMakeSmoothConnectionBasedOnEpsilon(&seam.request, AXOM_OPTIMIZATION_INSIDE), c.result)
        << c.text;
    EXPECT_EQ(seam.Size(), 1u) << c.text;
    EXPECT_TRUE(seam.AllFinite()) << c.text;
  }
  EXPECT_EQ(InternalAxoMakeSmoothConnectionBasedOnEpsilon(nullptr, AXOM_OPTIMIZATION_INSIDE),
            AXO_E_NULL_VALIDATION_REQUEST);
  double ratio = 5;
  EXPECT_EQ(InternalAxoObtainMaxVelocityForSmoothExecution(nullptr, nullptr, nullptr, &ratio),
            AXO_E_NULL_SMOOTH_ARGUMENT);
  EXPECT_EQ(ratio, 0.0);
}

TEST(Blending, MovementTypesOfBlendSegments) {
  struct Case {
    std::uint32_t type;
    std::uint32_t movement;
    std::uint8_t mirrored;
  };
  const Case cases[] = {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 1, 0}, {4, 2, 0}, {5, 0, 1}};
  for (const Case& c : cases) {
    const tagInternalAxoCmbBufferCmdExtData ext = AxomMovementTypeToAxoCmbBufferCmdExtData(c.type);
    EXPECT_EQ(ext.movementType, c.movement) << c.type;
    EXPECT_EQ(ext.mode + ext.choice, 0u) << c.type;
    const double rangeStart = ext.rangeStart;  // packed: copied before it is bound
    EXPECT_EQ(rangeStart, 0.0) << c.type;
    EXPECT_EQ(isAxomMovementTypeWithMirroringUsage(c.type), c.mirrored) << c.type;
  }
}

// ---- Blended pairs into set-points ----

// The path limits are judged along the path, as for single arcs: arc length,
// path speed and tangential acceleration.
std::vector<AXO_StateOfMotion3d> AlongPath(const AXO_StateOfMotion3d& start,
                                           const std::vector<AXO_StateOfMotion3d>& states) {
  std::vector<AXO_StateOfMotion3d> out;
  double travelled = 0.0;
  QelVector3R previous = start.position;
  for (const AXO_StateOfMotion3d& s : states) {
    travelled += Distance(s.position, previous);
    previous = s.position;
    const double speed = Length(s.velocity);
    const double along = speed > 0.0
                             ? (s.acceleration.x * s.velocity.x + s.acceleration.y * s.velocity.y +
                                s.acceleration.z * s.velocity.z) / speed
                             : Length(s.acceleration);
    out.push_back({{travelled, 0, 0}, {speed, 0, 0}, {along, 0, 0}});
  }
  return out;
}

// Each transition of the blended sequence, then the second, applied from
// the end of the one before through the dispatch and delivered to its end.
std::vector<AXO_StateOfMotion3d> RunBlended(Seam& seam, AXO_StateOfMotion3d state, std::string* failure) {
  Pair pair;
  std::vector<AXO_StateOfMotion3d> stream;
  std::vector<AxoCommandTransitionData> pieces;
  for (std::uint32_t k = 0; k < seam.Size(); ++k) pieces.push_back(*seam.At(k));
  pieces.push_back(*seam.sequence.following);
  // Each piece a transition of its own, as the movable applies them.
  for (std::size_t k = 0; k < pieces.size(); ++k) pieces[k].identity = (std::uint64_t{k + 1} << 32) | k;
  for (const AxoCommandTransitionData& piece : pieces) {
    const AxoCommandTransitionData* t = &piece;
    const AXO_Result r = AxoApplyTransition(&state, t, &pair.pair);
    if (r != AXO_OK) {
      *failure = "set-up refused with " + std::to_string(r);
      return stream;
    }
    const Delivery run = Deliver(AxoCmdProcessorGetActive(pair.pair.current));
    stream.insert(stream.end(), run.states.begin(), run.states.end());
    if (!run.states.empty()) state = run.states.back();
  }
  return stream;
}

TEST(Blending, BlendedPairsRunWithoutAStopAtTheSeam) {
  struct Case {
    const char* text;
    QelVector3R corner;
    QelVector3R end;
    std::uint32_t mode;
    double epsilon;
  };
  const Case cases[] = {
      {"a right angle, inside", {2, 0, 0}, {2, 2, 0}, 3, 0.2},
      {"a right angle, outside", {2, 0, 0}, {2, 2, 0}, 4, 0.2},
      {"a wide angle", {2, 0, 0}, {4, 1, 0}, 3, 0.3},
      {"a sharp angle", {2, 0, 0}, {0.5, 1, 0}, 3, 0.1},
  };
  const AxoConstraints limits{1.0, 4.0, 40.0};
  for (const Case& c : cases) {
    Seam seam(Line(c.corner), Line(c.end, 1.0, c.mode, c.epsilon), AXO_BUFFER_MODE_BLENDING_LOW,
              kAxoBlendCorner | kAxoBlendPathDeceleration | kAxoBlendPathAcceleration);
    ASSERT_TRUE(seam.Made());
    ASSERT_EQ(InternalAxoProcessBlendingMode(&seam.request), AXO_OK) << c.text;
    ASSERT_EQ(InternalAxoProcessTransitionMode(&seam.request), AXO_OK) << c.text;
    ASSERT_EQ(InternalAxoProcessPathDeceleration(&seam.request), AXO_OK) << c.text;
    ASSERT_EQ(InternalAxoProcessPathAcceleration(&seam.request), AXO_OK) << c.text;
    ASSERT_EQ(seam.Size(), 2u) << c.text;
    EXPECT_TRUE(seam.AllFinite()) << c.text;
    std::string failure;
    const AXO_StateOfMotion3d start = At({0, 0, 0});
    const std::vector<AXO_StateOfMotion3d> stream = RunBlended(seam, start, &failure);
    ASSERT_EQ(failure, "") << c.text;
    ASSERT_FALSE(stream.empty()) << c.text;
    // Along the path within the command's limits, but for what the blend
    // arc still takes (open: entering the arc from the line, its plan takes
    // the jump in curvature up off the circle, and the path speed and jerk
    // pass the limits by up to these factors; before the blend segment's
    // limit was capped and the arcs kept their limits, 1.01 x 1.01 and 1.25).
    constexpr double speedFactor = 1.0005, jerkFactor = 1.05;
    EXPECT_EQ(Verify(AlongPath(start, {start}).front(), AlongPath(start, stream),
                     {speedFactor * limits.maxVelocity, limits.maxAcceleration, jerkFactor * limits.maxJerk}),
              "")
        << c.text;
    EXPECT_LE(Distance(stream.back().position, c.end), 1e-6) << c.text;
    // No stop between leaving the start and arriving at the end.
    double slowest = 1e9;
    for (const AXO_StateOfMotion3d& s : stream) {
      if (Distance(s.position, {0, 0, 0}) > 0.2 && Distance(s.position, c.end) > 0.2) {
        slowest = std::min(slowest, Length(s.velocity));
      }
    }
    EXPECT_GT(slowest, 0.05) << c.text;
  }
}

}  // namespace
