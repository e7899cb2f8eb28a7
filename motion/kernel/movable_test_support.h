// Test support for sequences and movables: configurations built from a few
// values, the buffer's processor pair, motion cycles on the fake clock, and
// back-optimised sequences filled by hand the way the blend worker fills them.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "host_os/qel_osal.h"
#include "kernel/mc_fb_movable.h"
#include "motion_engine/axo_timing.h"
#include "transition_test_support.h"

namespace movable_test {

using namespace transition_test;

inline AxoFbMovableCfg LineCfg(QelVector3R target, AxoConstraints limits = {1.0, 4.0, 40.0},
                               QelVector3R endVelocity = {0.0, 0.0, 0.0}) {
  AxoFbMovableCfg c{};
  c.targetPosition = target;
  c.endVelocity = endVelocity;
  c.velocityLimit = limits.maxVelocity;
  c.accelerationLimit = limits.maxAcceleration;
  c.jerkLimit = limits.maxJerk;
  c.ext.movementType = AXOM_MOVEMENT_LINEAR;
  return c;
}

inline AxoFbMovableCfg ArcCfg(QelVector3R aux, QelVector3R target, AxoConstraints limits = {1.0, 4.0, 40.0}) {
  AxoFbMovableCfg c = LineCfg(target, limits);
  c.ext.movementType = AXOM_MOVEMENT_CIRCULAR;
  c.ext.mode = AXO_CIRCULAR_MODE_BORDER;
  c.ext.choice = AXO_PATHCHOICE_UNSPECIFIED;
  c.auxPoint = aux;
  return c;
}

// A command buffer's pair of processor sets.
struct Pair {
  Pair() : pair{AxoCmdProcessorAuxilaryCreate(kCycle), AxoCmdProcessorAuxilaryCreate(kCycle)} {}
  ~Pair() {
    AxoCmdProcessorCommonRelease(pair.current);
    AxoCmdProcessorCommonRelease(pair.standby);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  bool Made() const { return pair.current != nullptr && pair.standby != nullptr; }
  AxoTrajectoryProcessor pair;
};

// A movable of its own pair, queued with a line (aborting, factors 1.0);
// Movable() is null when either could not be made.
class QueuedLine {
 public:
  explicit QueuedLine(QelVector3R target) {
    if (!pair_.Made() || AxoFbMovableCreate(&m_, kCycle) != AXO_OK) return;
    const AxoFbMovableCfg cfg = LineCfg(target);
    AxoFbMovableInitialize(m_, AXO_BUFFER_MODE_ABORTING, &cfg, nullptr, &pair_.pair, "Axis1");
  }
  ~QueuedLine() { AxoFbMovableRelease(m_); }
  QueuedLine(const QueuedLine&) = delete;
  QueuedLine& operator=(const QueuedLine&) = delete;
  AxoFbMovableInterface* Movable() const { return m_; }

 private:
  Pair pair_;
  AxoFbMovableInterface* m_ = nullptr;
};

// Motion cycles on the fake clock. Open starts a new cycle (not marked as
// computing a trajectory, statistics reset) whose Commit starts
// commitAfterBeginUs after its Begin; the movable's budget is the cycle time.
class FakeCycles {
 public:
  ~FakeCycles() { QelOsalTestSetClock(nullptr, 0); }
  void Open(double commitAfterBeginUs) {
    now_ += 10000.0;
    stamp_ = now_;
    QelOsalTestSetClock(&stamp_, 1);
    // Whatever phase the timing is in, this closes the cycle it runs.
    AXO_TimingSyncObjectBeginStart();
    AXO_TimingSyncObjectBeginEnd();
    AXO_TimingSyncObjectCommitStart();
    AXO_TimingSyncObjectCommitEnd();
    AXO_TimingSyncObjectComputeStart();
    AXO_TimingSyncObjectComputeEnd();
    AXO_TimingResetStatistics();
    AXO_TimingSyncObjectBeginStart();
    AXO_TimingSyncObjectBeginEnd();
    stamp_ = now_ + commitAfterBeginUs;
    AXO_TimingSyncObjectCommitStart();
  }

 private:
  double now_ = 1e6;
  double stamp_ = 0.0;
};

// Identity of a hand-made transition: base id `base`, index in the low byte.
inline AxoCommandTransitionData Numbered(AxoCommandTransitionData t, std::uint32_t base) {
  t.identity = static_cast<std::uint64_t>(base) << 32;
  return t;
}

// Fills a sequence as the blend worker does, under its lock: the items (their
// positions go into their identities), the identity word, performed mask and
// current position.
inline void Fill(tagAxoCommandSharedTransitionSequence* s, std::initializer_list<AxoCommandTransitionData> items,
                 std::int32_t current = 0, std::uint32_t performed = 0, std::uint32_t identityWord = 0x01000000) {
  const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
  AxoCommandSharedTransitionSequenceClear(s);
  for (const AxoCommandTransitionData& t : items) AxoCommandSharedTransitionSequencePushBack(s, &t);
  s->identityWord = identityWord;
  AxoCommandSharedTransitionSequenceUpdateIdentity(s);
  s->performedBlending = performed;
  s->current = current;
}

// Runs Process from `from` until it leaves running (at most `limit` cycles);
// every set-point delivered, the last step.
struct ProcessRun {
  std::vector<AXO_StateOfMotion3d> outs;
  AxoFbMovableStep last{AXO_FB_RUNNING, AXO_OK};
};

inline ProcessRun RunProcess(AxoFbMovableInterface* m, AXO_StateOfMotion3d from, std::size_t limit = 20000) {
  ProcessRun run;
  while (run.outs.size() < limit) {
    AXO_StateOfMotion3d out{};
    run.last = AxoFbMovableProcess(m, &from, &out);
    if (run.last.status == AXO_FB_ERROR) break;
    run.outs.push_back(out);
    from = out;
    if (run.last.status != AXO_FB_RUNNING) break;
  }
  return run;
}

}  // namespace movable_test
