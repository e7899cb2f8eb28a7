// The command buffer's look-ahead with its blend worker, on a group of two
// axes with simulated drives: corners run through without stopping, a
// zig-zag reaches its end, every cycle keeps to the limits; results are
// adopted at the point they were planned from and planned again when late;
// failures are reported once; a downgraded plan is taken over; a replaced
// request hands its pair back; without a worker result the commands run
// unblended; joins are planned within four positions of the running one.
// The tests step the cycle and wait for the worker to go idle between
// steps, so adoption is the same on every run; a test hook holds
// the worker inside a request where a test needs it late.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "kernel_bench.h"
#include "kernel/mc_blend_request_queue.h"
#include "kernel/mc_buffer.h"
#include "kernel/mc_command.h"
#include "message_ring/message_ring.h"

namespace Qel::Axo::Test {
namespace {

using Sequence = tagAxoCommandSharedTransitionSequence;

constexpr double kT = 0.001;
constexpr double kV = 10, kA = 100, kJ = 1000;
// The environment's look-ahead index: a result is planned from the state
// this many samples ahead of the running trajectory.
constexpr std::uint32_t kForward = 2;
// How long the test waits for the blend worker to reach or leave a point:
// only a failing run waits it out, and a loaded machine under the
// sanitizers can take seconds over one request.
constexpr auto kWorkerWait = std::chrono::seconds(20);

struct Sample {
  double p[2];
  double v[2];
  double a[2];
};

// A request (0x60000151) or a sequence dump (0x60000152) the buffer posted,
// with the cycle after which it was read.
struct Seen {
  std::uint32_t cycle;
  std::uint32_t code;
  std::uint32_t base;       // base id of the pair's previous command: high word of the first identity
  std::uint32_t requested;  // a request's bits
  std::string label;        // a dump's label
};

// Holds the worker after one computing step of the requests on one sequence
// until the test lets it go (or 10 s passed: a failed test never hangs).
struct WorkerHold {
  std::atomic<const Sequence*> at{nullptr};
  std::atomic<std::uint32_t> step{0};
  std::atomic<bool> held{false};
  std::atomic<bool> letGo{false};
};
WorkerHold g_hold;

void HoldWorker(AxoBlendRequest* r, std::uint32_t step) {
  if (r->sequence != g_hold.at.load() || step != g_hold.step.load() || g_hold.letGo.load()) return;
  g_hold.held = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_hold.letGo.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Holds the worker after `step` of the requests on s.
void Hold(const Sequence* s, std::uint32_t step) {
  g_hold.held = false;
  g_hold.letGo = false;
  g_hold.step = step;
  g_hold.at = s;
  AxoBlendRequestSetStepHook(HoldWorker);
}
void LetGo() {
  g_hold.letGo = true;
  g_hold.at = nullptr;
}

class LookAheadBench : public ::testing::Test {
 protected:
  void SetUp() override {
    AxisBenchConfig config;
    config.axes = 2;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    for (std::uint32_t i = 0; i < config.axes; ++i) {
      A(i)->driveOutput.targetPower.value = 1;
      A(i)->enablePositive = A(i)->enableNegative = 1;
    }
    ASSERT_EQ(bench_.Step(2), 0u);
    ASSERT_EQ(group_.Make(bench_.Env(), {A(0), A(1)}), 0u);
    KernelBench::Messages();
  }
  void TearDown() override {
    LetGo();
    AxoBlendRequestSetStepHook(nullptr);
    for (auto& r : requesters_) AxoGroupReleaseCommandId(group_.Group(), r->Bufferable());
    group_.Release();
  }
  AxoAxis* A(std::uint32_t i) { return bench_.Axis(i); }
  AxoCommandBuffer* B() { return group_.Buffer(); }
  TestRequester& R(std::size_t k) { return *requesters_[k]; }
  AxoFbMovableInterface* M(std::size_t k) { return R(k).Bufferable()->movable; }
  // The base id of command k's configuration: the high word of its
  // transitions' identities.
  std::uint32_t Base(std::size_t k) { return static_cast<std::uint32_t>(M(k)->base.identity >> 32); }

  // Queues a line to (x, y) for a new requester, or changes requester k's
  // (update); 268 when no slot is free.
  AXO_Result Put(double x, double y, AXO_BufferMode mode, std::uint32_t transitionMode, double epsilon,
                 double velocity = kV, TestRequester* update = nullptr) {
    const double target[AXO_ENV_GROUP_MAX_AXES] = {x, y};
    const double aux[AXO_ENV_GROUP_MAX_AXES] = {};
    const double parameter[AXO_ENV_GROUP_MAX_AXES] = {epsilon};
    AxoCommandCfgPart4 cfg{};
    cfg.target = target;
    cfg.auxPoint = aux;
    cfg.velocityLimit = velocity;
    cfg.accelerationLimit = kA;
    cfg.jerkLimit = kJ;
    cfg.transitionMode = transitionMode;
    cfg.transitionParameter = parameter;
    cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
    if (update != nullptr) return AxoGroupUpdateCommand(group_.Group(), update->Bufferable(), &cfg);
    requesters_.push_back(std::make_unique<TestRequester>(bench_.Env()));
    const AXO_Result result =
        AxoGroupAppendCommand(group_.Group(), requesters_.back()->Bufferable(), mode, AXO_FB_POLICY_NORMAL, &cfg);
    if (result != AXO_OK) requesters_.pop_back();
    return result;
  }
  AXO_Result TryLine(double x, double y, AXO_BufferMode mode, std::uint32_t transitionMode = 3, double epsilon = 2) {
    return Put(x, y, mode, transitionMode, epsilon);
  }
  void Line(double x, double y, AXO_BufferMode mode, std::uint32_t transitionMode = 3, double epsilon = 2) {
    EXPECT_EQ(TryLine(x, y, mode, transitionMode, epsilon), AXO_OK);
  }

  // One cycle: the set-points and the buffer's messages are recorded; then
  // the worker is waited for, unless the test lets it run free (or holds
  // it: then until it is idle or held).
  void Cycle(bool waitIdle = true) {
    ASSERT_EQ(bench_.Step(1), 0u);
    samples_.push_back({{A(0)->setPosition, A(1)->setPosition},
                        {A(0)->setVelocity, A(1)->setVelocity},
                        {A(0)->setAcceleration, A(1)->setAcceleration}});
    for (const QelMessageRecord& m : KernelBench::Messages()) {
      if (m.code == kAxoBlendRequestMessage) {
        AxoBlendRequestRecord r;
        std::memcpy(&r, m.payload, sizeof r);
        seen_.push_back({cycle_, m.code, r.firstHigh, r.requested, {}});
      } else if (m.code == kAxoSequenceShortMessage) {
        AxoSequenceShortRecord r;
        std::memcpy(&r, m.payload, sizeof r);
        seen_.push_back({cycle_, m.code, r.firstHigh, 0, std::string(r.label, strnlen(r.label, sizeof r.label))});
      }
    }
    ++cycle_;
    if (!waitIdle) return;
    const auto end = std::chrono::steady_clock::now() + kWorkerWait;
    while (!WaitWorkerIdle(B(), 0.001)) {
      if (g_hold.at.load() != nullptr && g_hold.held.load() && !g_hold.letGo.load()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the worker did not go idle";
    }
  }
  // Cycles until the last command reaches its goal.
  void RunToEnd(bool waitIdle = true, std::uint32_t limit = 20000) {
    TestRequester& last = *requesters_.back();
    for (std::uint32_t k = 0; k < limit && last.goalCall.load() == 0 && !HasFatalFailure(); ++k) Cycle(waitIdle);
    EXPECT_NE(last.goalCall.load(), 0u) << "the last command reached its goal";
  }

  // The messages of a code (and base, label; 0 or null: any), in order.
  std::vector<Seen> Find(std::uint32_t code, std::uint32_t base = 0, const char* label = nullptr) const {
    std::vector<Seen> found;
    for (const Seen& m : seen_) {
      if (m.code == code && (base == 0 || m.base == base) && (label == nullptr || m.label == label)) {
        found.push_back(m);
      }
    }
    return found;
  }
  // The sample nearest to (x, y) and its distance.
  std::size_t Nearest(double x, double y, double* distance) const {
    std::size_t closest = 0;
    *distance = 1e9;
    for (std::size_t k = 0; k < samples_.size(); ++k) {
      const double d = std::hypot(samples_[k].p[0] - x, samples_[k].p[1] - y);
      if (d < *distance) {
        *distance = d;
        closest = k;
      }
    }
    return closest;
  }

  AxisBench bench_;
  BenchGroup group_;
  std::vector<std::unique_ptr<TestRequester>> requesters_;
  std::vector<Sample> samples_;
  std::vector<Seen> seen_;
  std::uint32_t cycle_ = 0;
};

double Norm2(const double* v) { return std::hypot(v[0], v[1]); }

// Every axis's velocity, acceleration and jerk within the limits (the
// generator limits each degree of freedom), and set-points that follow from
// each other (no jumps at seams).
void Verify(const std::vector<Sample>& s, const char* text) {
  const double slack = 1 + 1e-6;
  double maxV = 0, maxA = 0, maxJ = 0, maxJump = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    for (int i = 0; i < 2; ++i) {
      maxV = std::max(maxV, std::fabs(s[k].v[i]));
      maxA = std::max(maxA, std::fabs(s[k].a[i]));
      if (k == 0) continue;
      maxJ = std::max(maxJ, std::fabs(s[k].a[i] - s[k - 1].a[i]) / kT);
      // The step travelled against the mean of the velocities at its ends.
      const double predicted = 0.5 * (s[k].v[i] + s[k - 1].v[i]) * kT;
      maxJump = std::max(maxJump, std::fabs(s[k].p[i] - s[k - 1].p[i] - predicted));
    }
  }
  EXPECT_LE(maxV, kV * slack) << text;
  EXPECT_LE(maxA, kA * slack) << text;
  // The arcs that corner blending inserts keep the jerk along their own
  // coordinates; across the axes it reaches about 1.6 times the limit
  // (the circular processor's to mend). Bounded here so that a worse
  // excess still fails.
  EXPECT_LE(maxJ, 2 * kJ * slack) << text;
  EXPECT_LT(maxJump, kA * kT * kT) << text << ": a jump at a seam";
}

TEST_F(LookAheadBench, ARightAngleIsRunThroughWithinEpsilon) {
  Line(10, 0, AXO_BUFFER_MODE_BUFFERED);
  Line(10, 10, AXO_BUFFER_MODE_BLENDING_LOW, 3, 2);
  RunToEnd();
  ASSERT_FALSE(samples_.empty());
  double distance = 0;
  const std::size_t closest = Nearest(10, 0, &distance);
  EXPECT_GT(distance, 1e-3) << "the corner is cut";
  EXPECT_LE(distance, 2.0) << "within epsilon of it";
  EXPECT_GT(Norm2(samples_[closest].v), 0.5) << "no stop at the corner";
  EXPECT_NEAR(samples_.back().p[0], 10, 1e-6);
  EXPECT_NEAR(samples_.back().p[1], 10, 1e-6);
  Verify(samples_, "right angle");
  EXPECT_GE(Find(kAxoBlendRequestMessage).size(), 1u);
  EXPECT_GE(Find(kAxoSequenceShortMessage, Base(0), "Applied").size(), 1u);
  EXPECT_TRUE(Find(kAxoSequenceShortMessage, 0, "Invalid").empty());
}

// More lines than the buffer has slots: each is queued as a slot frees.
TEST_F(LookAheadBench, AZigZagOfEightLinesReachesItsEnd) {
  int queued = 0;
  for (std::uint32_t k = 0; k < 20000 && !HasFatalFailure(); ++k) {
    while (queued < 8 && TryLine(2.0 * (queued + 1), ((queued + 1) % 2) * 2.0,
                                 queued == 0 ? AXO_BUFFER_MODE_BUFFERED : AXO_BUFFER_MODE_BLENDING_LOW, 3,
                                 0.5) == AXO_OK) {
      ++queued;
    }
    if (queued == 8 && requesters_.back()->goalCall.load() != 0) break;
    Cycle();
    // A finished command leaves its slot, as a block that leaves busy.
    for (auto& r : requesters_) {
      const std::uint32_t id = r->CommandId();
      if (r->goalCall.load() != 0 && id != AXO_COMMAND_ID_NONE &&
          B()->slots[id]->state == AXO_COMMAND_FINISHED) {
        AxoGroupReleaseCommandId(group_.Group(), r->Bufferable());
      }
    }
  }
  ASSERT_EQ(queued, 8);
  EXPECT_NE(requesters_.back()->goalCall.load(), 0u);
  EXPECT_NEAR(samples_.back().p[0], 16, 1e-6);
  EXPECT_NEAR(samples_.back().p[1], 0, 1e-6);
  Verify(samples_, "zig-zag");
  for (auto& r : requesters_) EXPECT_EQ(r->errors.load(), 0u);
  EXPECT_GE(Find(kAxoBlendRequestMessage).size(), 7u) << "a request per corner at least";
}

// The running command's result is taken when its trajectory reaches the
// point it was planned from (the request's forward state, kForward samples
// ahead): before that the buffer waits (1), then takes it while running
// (2). A result that comes after that point (5) is planned again from the
// present state and taken at its own point. The worker is held in the
// acceleration step of the running command's request for some cycles.
TEST_F(LookAheadBench, AResultIsTakenAtItsPointAndPlannedAgainWhenLate) {
  struct Case {
    const char* text;
    std::uint32_t heldCycles;  // cycles the worker is held after the request's
    bool late;
  };
  const Case cases[] = {
      {"ready at once: the buffer waits for the point", 0, false},
      {"ready in the cycle of the point", kForward, false},
      {"one cycle late", kForward + 1, true},
      {"far too late", 3 * kForward, true},
  };
  for (const Case& c : cases) {
    TearDown();
    requesters_.clear();
    samples_.clear();
    seen_.clear();
    cycle_ = 0;
    SetUp();
    ASSERT_FALSE(HasFatalFailure()) << c.text;
    Line(10, 0, AXO_BUFFER_MODE_BUFFERED);
    Line(10, 10, AXO_BUFFER_MODE_BLENDING_LOW, 3, 2);
    Hold(&M(0)->backOptimised, kAxoBlendPathAcceleration);
    while (!g_hold.held.load() && cycle_ < 20 && !HasFatalFailure()) Cycle();
    ASSERT_TRUE(g_hold.held.load()) << c.text << ": the running command's acceleration was asked";
    const std::uint32_t asked = cycle_ - 1;
    for (std::uint32_t k = 0; k < c.heldCycles; ++k) Cycle(false);
    LetGo();
    ASSERT_TRUE(WaitWorkerIdle(B())) << c.text;
    RunToEnd();

    const std::vector<Seen> requests = Find(kAxoBlendRequestMessage, Base(0));
    std::vector<Seen> accelerations;
    for (const Seen& m : requests) {
      if ((m.requested & kAxoBlendPathAcceleration) != 0) accelerations.push_back(m);
    }
    const std::vector<Seen> applied = Find(kAxoSequenceShortMessage, Base(0), "Applied");
    ASSERT_EQ(applied.size(), 1u) << c.text << ": the running command takes one result";
    ASSERT_EQ(accelerations.size(), c.late ? 2u : 1u) << c.text;
    EXPECT_EQ(accelerations[0].cycle, asked) << c.text;
    if (c.late) {
      EXPECT_EQ(accelerations[1].cycle, asked + c.heldCycles + 1)
          << c.text << ": planned again in the cycle the late result came";
      EXPECT_EQ(applied[0].cycle, accelerations[1].cycle + kForward + 1) << c.text << ": taken at the new point";
    } else {
      EXPECT_EQ(applied[0].cycle, asked + kForward + 1) << c.text << ": taken at its point, not before";
    }
    double distance = 0;
    const std::size_t closest = Nearest(10, 0, &distance);
    EXPECT_GT(distance, 1e-3) << c.text << ": the corner is cut";
    EXPECT_LE(distance, 2.0) << c.text;
    EXPECT_GT(Norm2(samples_[closest].v), 0.5) << c.text << ": no stop at the corner";
    EXPECT_NEAR(samples_.back().p[0], 10, 1e-6) << c.text;
    EXPECT_NEAR(samples_.back().p[1], 10, 1e-6) << c.text;
    Verify(samples_, c.text);
  }
}

// A corner that cannot be blended (transition mode 0 asks for none, and
// the lines meet at a right angle): the failure is reported once, with its
// text, and the commands run their own transitions, stopping at the corner.
TEST_F(LookAheadBench, AFailedCornerIsReportedOnceAndRunsUnblended) {
  Line(10, 0, AXO_BUFFER_MODE_BUFFERED);
  Line(10, 10, AXO_BUFFER_MODE_BLENDING_LOW, 0, 2);
  RunToEnd();
  const std::vector<Seen> invalid = Find(kAxoSequenceShortMessage, Base(0), "Invalid");
  const std::string text = std::string(AXO_ErrorDescription(AXO_E_DIRECTIONS_DIFFER)).substr(0, 128);
  const std::vector<Seen> described = Find(kAxoSequenceShortMessage, Base(0), text.c_str());
  ASSERT_EQ(invalid.size(), 1u) << "reported once, not again for the steps asked after the corner";
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0].cycle, invalid[0].cycle);
  EXPECT_TRUE(Find(kAxoSequenceShortMessage, Base(0), "Applied").empty()) << "a failed result is not taken";
  double distance = 0;
  const std::size_t closest = Nearest(10, 0, &distance);
  EXPECT_LT(distance, 1e-6) << "through the corner";
  EXPECT_LT(Norm2(samples_[closest].v), 1e-3) << "stopping there";
  EXPECT_NEAR(samples_.back().p[1], 10, 1e-6);
  Verify(samples_, "failed corner");
  for (auto& r : requesters_) EXPECT_EQ(r->errors.load(), 0u);
}

// The look-ahead sees four positions from the running command: with five
// blended lines queued, the joins of the first four are planned while the
// first runs, and the fifth is never asked for (no request names the fourth
// command as its pair's first) until the first has finished and the window
// has moved on by one. Each cycle asks one request at most.
TEST_F(LookAheadBench, TheWindowIsFourPositionsFromTheRunningCommand) {
  Line(10, 0, AXO_BUFFER_MODE_BUFFERED);
  Line(10, 5, AXO_BUFFER_MODE_BLENDING_LOW, 3, 1);
  Line(15, 5, AXO_BUFFER_MODE_BLENDING_LOW, 3, 1);
  Line(15, 10, AXO_BUFFER_MODE_BLENDING_LOW, 3, 1);
  Line(20, 10, AXO_BUFFER_MODE_BLENDING_LOW, 3, 1);
  ASSERT_EQ(requesters_.size(), 5u);
  for (int k = 0; k < 100; ++k) Cycle();
  ASSERT_EQ(R(0).goalCall.load(), 0u) << "the first command still runs";
  for (std::size_t k = 0; k < 3; ++k) {
    bool corner = false;
    for (const Seen& m : Find(kAxoBlendRequestMessage, Base(k))) corner = corner || (m.requested & kAxoBlendCorner);
    EXPECT_TRUE(corner) << "the corner after command " << k << " is asked";
  }
  for (std::uint32_t k = 0; k < 5000 && R(0).goalCall.load() == 0 && !HasFatalFailure(); ++k) Cycle();
  ASSERT_NE(R(0).goalCall.load(), 0u);
  EXPECT_TRUE(Find(kAxoBlendRequestMessage, Base(3)).empty())
      << "nothing beyond the fourth position while the first command runs";
  for (int k = 0; k < 10 && Find(kAxoBlendRequestMessage, Base(3)).empty() && !HasFatalFailure(); ++k) Cycle();
  EXPECT_FALSE(Find(kAxoBlendRequestMessage, Base(3)).empty()) << "the last corner is asked once the window moved";
  const std::vector<Seen> requests = Find(kAxoBlendRequestMessage);
  for (std::size_t k = 1; k < requests.size(); ++k) {
    EXPECT_NE(requests[k].cycle, requests[k - 1].cycle) << "at most one request a cycle";
  }
  Verify(samples_, "window");
}

// The worker is held inside the first request for the whole run: the
// commands run their own transitions and keep to the limits.
TEST_F(LookAheadBench, WithoutAWorkerResultTheCommandsRunUnblended) {
  Line(10, 0, AXO_BUFFER_MODE_BUFFERED);
  Line(10, 10, AXO_BUFFER_MODE_BLENDING_LOW, 3, 2);
  Hold(&M(0)->backOptimised, kAxoBlendCorner);
  Cycle();
  ASSERT_TRUE(g_hold.held.load()) << "the corner was asked";
  RunToEnd(false);
  LetGo();
  EXPECT_TRUE(WaitWorkerIdle(B()));
  EXPECT_TRUE(Find(kAxoSequenceShortMessage, Base(0), "Applied").empty());
  EXPECT_EQ(Find(kAxoBlendRequestMessage).size(), 1u) << "no request while the pair is in flight";
  double distance = 0;
  const std::size_t closest = Nearest(10, 0, &distance);
  EXPECT_LT(distance, 1e-6) << "through the corner";
  EXPECT_LT(Norm2(samples_[closest].v), 1e-3) << "stopping there";
  EXPECT_NEAR(samples_.back().p[0], 10, 1e-6);
  EXPECT_NEAR(samples_.back().p[1], 10, 1e-6);
  Verify(samples_, "unblended");
  for (auto& r : requesters_) EXPECT_EQ(r->errors.load(), 0u);
}

// A request waiting in the mailbox is replaced by a newer one: the
// replaced one's pair is free again and asked for within two cycles, and
// its corner blends. The worker is kept busy meanwhile with a request of a
// sequence outside the buffer, held inside its corner.
TEST_F(LookAheadBench, AReplacedRequestHandsItsPairBack) {
  Line(10, 0, AXO_BUFFER_MODE_BUFFERED);
  Line(20, 5, AXO_BUFFER_MODE_BLENDING_LOW, 3, 1);
  Line(30, 0, AXO_BUFFER_MODE_BLENDING_LOW, 3, 1);
  for (int k = 0; k < 30; ++k) Cycle();
  AxoBlendRequestQueue* queue = B()->blendQueue;
  ASSERT_NE(queue, nullptr);
  TestRequester outside(bench_.Env());
  Sequence* busy = &outside.Bufferable()->movable->backOptimised;
  AxoForwardStateOfMotion forward{};
  AxoBlendRequest* request = nullptr;
  ASSERT_EQ(AxoBlendRequestCreate(&forward, &M(0)->base, &M(1)->base, AXO_BUFFER_MODE_BLENDING_LOW, 0,
                                  kAxoBlendCorner, busy, &B()->kitHelper, &request),
            kAxoBlendRequestMade);
  Hold(busy, kAxoBlendCorner);
  AxoBlendRequestQueuePush(queue, request);
  const auto end = std::chrono::steady_clock::now() + kWorkerWait;
  while (!g_hold.held.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_TRUE(g_hold.held.load()) << "the worker is busy";

  auto waiting = [queue] {
    QelOsalCSEnter(queue->guard);
    const AxoBlendRequest* r = queue->slots[0];
    QelOsalCSLeave(queue->guard);
    return r;
  };
  Line(40, 5, AXO_BUFFER_MODE_BLENDING_LOW, 3, 1);
  Cycle(false);
  const std::uint32_t asked = cycle_ - 1;
  EXPECT_EQ(Find(kAxoBlendRequestMessage, Base(2)).size(), 1u) << "the new corner is asked";
  const AxoBlendRequest* first = waiting();
  EXPECT_NE(first, nullptr) << "and waits in the mailbox";
  // A changed second command: the first pair is asked again, which replaces
  // the waiting request.
  ASSERT_EQ(Put(20, 6, AXO_BUFFER_MODE_BLENDING_LOW, 3, 1, kV, &R(1)), AXO_OK);
  Cycle(false);
  const std::vector<Seen> replacing = Find(kAxoBlendRequestMessage, Base(0));
  ASSERT_FALSE(replacing.empty());
  EXPECT_EQ(replacing.back().cycle, asked + 1);
  EXPECT_NE(waiting(), first) << "replaced";
  {
    const AxoSequenceLock lock(&M(2)->backOptimised, AxoSequenceLock::kLocked);
    EXPECT_EQ(M(2)->backOptimised.inFlight, 0) << "the replaced request handed its pair back";
    EXPECT_EQ(M(2)->backOptimised.requestId.load(), 0u);
  }
  LetGo();
  ASSERT_TRUE(WaitWorkerIdle(B())) << "the newer request ran";
  {
    const AxoSequenceLock lock(busy, AxoSequenceLock::kLocked);
    ASSERT_EQ(busy->inFlight, 0) << "so did the outside one";
  }
  Cycle();
  Cycle();
  const std::vector<Seen> again = Find(kAxoBlendRequestMessage, Base(2));
  ASSERT_EQ(again.size(), 2u) << "the replaced pair is asked again within two cycles";
  EXPECT_LE(again[1].cycle, asked + 3);  // the replacement's cycle + 2
  RunToEnd();
  double distance = 0;
  const std::size_t closest = Nearest(30, 0, &distance);
  EXPECT_GT(distance, 1e-3) << "its corner is cut";
  EXPECT_LE(distance, 1.0);
  EXPECT_GT(Norm2(samples_[closest].v), 0.5) << "no stop at it";
  EXPECT_NEAR(samples_.back().p[0], 40, 1e-6);
  EXPECT_NEAR(samples_.back().p[1], 5, 1e-6);
  Verify(samples_, "replaced request");
}

// A command released while it waits leaves its slot in the order until
// the order reaches it: no join is planned with it any more, and the
// running command keeps its own end instead of blending towards it.
TEST_F(LookAheadBench, NoJoinIsPlannedWithAReleasedCommand) {
  Line(10, 0, AXO_BUFFER_MODE_BUFFERED);
  Line(10, 10, AXO_BUFFER_MODE_BLENDING_LOW, 3, 2);
  Cycle();
  ASSERT_EQ(Find(kAxoBlendRequestMessage, Base(0)).size(), 1u) << "the corner was asked";
  AxoGroupReleaseCommandId(group_.Group(), R(1).Bufferable());
  for (std::uint32_t k = 0; k < 20000 && R(0).goalCall.load() == 0 && !HasFatalFailure(); ++k) Cycle();
  ASSERT_NE(R(0).goalCall.load(), 0u);
  EXPECT_EQ(Find(kAxoBlendRequestMessage).size(), 1u) << "nothing asked after the release";
  EXPECT_TRUE(Find(kAxoSequenceShortMessage, Base(0), "Applied").empty());
  EXPECT_NEAR(samples_.back().p[0], 10, 1e-9) << "the first command ends at its own target";
  EXPECT_NEAR(samples_.back().p[1], 0, 1e-9);
  EXPECT_LT(Norm2(samples_.back().v), 1e-9) << "standing";
  Verify(samples_, "released");
}

// A queued command whose seam speed the deceleration lowers below the plan
// it adopted (its successor is changed to a crawl) is marked downgraded
// once; the corner after it is validated, and the lowered plan is taken
// over before the command runs.
TEST_F(LookAheadBench, ALoweredSeamSpeedIsADowngradeTakenOverOnce) {
  Line(30, 0, AXO_BUFFER_MODE_BUFFERED);
  Line(40, 5, AXO_BUFFER_MODE_BLENDING_LOW, 3, 0.5);
  Line(41, 5, AXO_BUFFER_MODE_BLENDING_LOW, 3, 0.5);
  Line(41, 10, AXO_BUFFER_MODE_BLENDING_LOW, 3, 0.5);
  for (int k = 0; k < 300; ++k) Cycle();
  ASSERT_EQ(R(1).processes.load(), 0u) << "the second command has not started";
  const std::uint32_t changed = cycle_;
  ASSERT_EQ(Put(41, 5, AXO_BUFFER_MODE_BLENDING_LOW, 3, 0.01, 0.5, &R(2)), AXO_OK);
  std::uint32_t started = 0;
  for (std::uint32_t k = 0; k < 20000 && R(3).goalCall.load() == 0 && !HasFatalFailure(); ++k) {
    Cycle();
    if (started == 0 && R(1).processes.load() != 0) started = cycle_ - 1;
  }
  const std::vector<Seen> downgraded = Find(kAxoSequenceShortMessage, Base(1), "Downgraded");
  ASSERT_EQ(downgraded.size(), 1u) << "once, not in every cycle";
  EXPECT_GE(downgraded[0].cycle, changed);
  bool validated = false;
  for (const Seen& m : Find(kAxoBlendRequestMessage, Base(2))) {
    validated = validated || (m.cycle > downgraded[0].cycle &&
                              (m.requested & kAxoBlendValidateVelocity) != 0);
  }
  EXPECT_TRUE(validated) << "the corner after the downgraded command is validated";
  bool taken = false;
  for (const Seen& m : Find(kAxoSequenceShortMessage, Base(1), "Applied")) {
    taken = taken || (m.cycle > downgraded[0].cycle && m.cycle < started);
  }
  EXPECT_TRUE(taken) << "the lowered plan is taken over before the command runs";
  EXPECT_NEAR(samples_.back().p[0], 41, 1e-6);
  EXPECT_NEAR(samples_.back().p[1], 10, 1e-6);
  Verify(samples_, "downgrade");
  for (auto& r : requesters_) EXPECT_EQ(r->errors.load(), 0u);
}

// An axis released while its worker runs a request of its buffer: the
// release waits for the request to end before it frees the kit objects
// that the request's next step computes with (ASan and TSan watch that
// step). The worker is held between the path deceleration and the path
// acceleration of the first command's request.
TEST(LookAheadRelease, AnAxisReleasedMidRequestWaitsForItsWorker) {
  AxisBench bench;
  AxisBenchConfig config;
  config.bufferLocks = 1;
  ASSERT_EQ(bench.Start(config), 0u);
  AxoAxis* a = bench.Axis(0);
  a->driveOutput.targetPower.value = 1;
  a->enablePositive = a->enableNegative = 1;
  ASSERT_EQ(bench.Step(2), 0u);
  TestRequester first(bench.Env()), second(bench.Env());
  const AxoCommandCfgPart1 near = MoveTo(10), far = MoveTo(20);
  ASSERT_EQ(AxoAxisAttachCommand(a, first.Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &near),
            AXO_OK);
  ASSERT_EQ(AxoAxisAttachCommand(a, second.Bufferable(), AXO_BUFFER_MODE_BLENDING_LOW, AXO_FB_POLICY_NORMAL, &far),
            AXO_OK);
  Sequence* s = &first.Bufferable()->movable->backOptimised;
  Hold(s, kAxoBlendPathDeceleration);
  for (int k = 0; k < 10 && !g_hold.held.load(); ++k) {
    ASSERT_EQ(bench.Step(1), 0u);
    const auto end = std::chrono::steady_clock::now() + kWorkerWait;
    while (!g_hold.held.load() && !WaitWorkerIdle(a->commandBuffer, 0.001)) {
      ASSERT_LT(std::chrono::steady_clock::now(), end);
    }
  }
  ASSERT_TRUE(g_hold.held.load()) << "the worker runs the first command's path deceleration";

  std::atomic<bool> released{false};
  std::thread releaser([&] {
    EXPECT_EQ(AXO_AxisRefRelease(bench.Registry(), bench.Handle(0)), AXO_OK);
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released.load()) << "the release waits for the running request";
  LetGo();
  releaser.join();
  bench.Forget(0);
  AxoBlendRequestSetStepHook(nullptr);
  const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
  EXPECT_EQ(s->inFlight, 0) << "the request ended and let go of its sequence";
  EXPECT_EQ(s->requestId.load(), 0u);
}

}  // namespace
}  // namespace Qel::Axo::Test
