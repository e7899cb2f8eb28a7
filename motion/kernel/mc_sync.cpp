// The process-wide timing object of the motion cycle (see axo_timing.h).
//
// The cycle's thread is the only writer. Each write is framed by a sequence
// counter (odd while a write runs); readers copy under it and retry. Every
// field is a relaxed atomic, so a reader that overlaps a write reads
// well-defined (if mixed) values, which the counter then makes it throw
// away (the orders are spelled out below). A reset from another thread is a request that the next stamp carries
// out; until then the readers show the statistics as reset.
#include <atomic>
#include <cmath>

#include "host_os/qel_osal.h"
#include "motion_engine/axo_timing.h"

namespace {

// Orders of the sequence protocol. Normally the fields are relaxed and two
// fences order them against the counter. ThreadSanitizer does not model
// fences (GCC refuses them under it), so there the fields carry the order
// themselves: each store releases, each load acquires.
#if defined(__SANITIZE_THREAD__)
constexpr std::memory_order kFieldStore = std::memory_order_release;
constexpr std::memory_order kFieldLoad = std::memory_order_acquire;
void WriteFence() {}
void ReadFence() {}
#else
constexpr std::memory_order kFieldStore = std::memory_order_relaxed;
constexpr std::memory_order kFieldLoad = std::memory_order_relaxed;
void WriteFence() { std::atomic_thread_fence(std::memory_order_release); }
void ReadFence() { std::atomic_thread_fence(std::memory_order_acquire); }
#endif

// A field of the shared state. Default initialisation is constant, so the
// object is ready before any code of the library runs.
template <class T>
class Field {
 public:
  constexpr Field() = default;
  constexpr explicit Field(T value) : value_(value) {}
  T get() const { return value_.load(kFieldLoad); }
  void set(T value) { value_.store(value, kFieldStore); }

 private:
  std::atomic<T> value_{};
};
static_assert(std::atomic<double>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "the cycle must never wait on a field");

// One second: above any interval a working cycle has.
constexpr double kMinimumStart = 1000000.0;

// A block's fields as a reader copies them.
struct BlockCopy {
  std::uint32_t count;
  double sum, sumSquares, maximum, minimum;

  AXO_TimingStatEntry Entry() const {
    if (count == 0) return {};
    const double mean = sum / count;
    // Rounding can leave the variance of equal values a hair below 0.
    const double variance = sumSquares / count - mean * mean;
    return {maximum, minimum, mean, variance > 0.0 ? std::sqrt(variance) : 0.0};
  }
};

struct Block {
  Field<std::uint32_t> count;
  Field<double> sum, sumSquares, maximum;
  Field<double> minimum{kMinimumStart};

  void Add(double x) {
    count.set(count.get() + 1);
    sum.set(sum.get() + x);
    sumSquares.set(sumSquares.get() + x * x);
    if (!(x < maximum.get())) maximum.set(x);
    if (!(x > minimum.get())) minimum.set(x);
  }
  void Clear() {
    count.set(0);
    sum.set(0.0);
    sumSquares.set(0.0);
    maximum.set(0.0);
    minimum.set(kMinimumStart);
  }
  BlockCopy Copy() const { return {count.get(), sum.get(), sumSquares.get(), maximum.get(), minimum.get()}; }
};

// The times of a cycle record, in the order of AXO_TimingCycleInfo.
enum Time : unsigned {
  kBeginStart,
  kBeginDuration,
  kBeginToCommit,
  kCommitStart,
  kCommitDuration,
  kCommitToCompute,
  kComputeStamp,
  kComputeDuration,
  kComputeToNextBegin,
  kPeriod,
  kTimes
};
constexpr double AXO_TimingCycleInfo::*kTimeFields[kTimes] = {
    &AXO_TimingCycleInfo::beginStart,      &AXO_TimingCycleInfo::beginDuration,
    &AXO_TimingCycleInfo::beginToCommit,   &AXO_TimingCycleInfo::commitStart,
    &AXO_TimingCycleInfo::commitDuration,  &AXO_TimingCycleInfo::commitToCompute,
    &AXO_TimingCycleInfo::computeStamp,    &AXO_TimingCycleInfo::computeDuration,
    &AXO_TimingCycleInfo::computeToNextBegin, &AXO_TimingCycleInfo::period};

struct Record {
  Field<std::uint32_t> cycle;
  Field<std::uint8_t> trajectory;
  Field<double> times[kTimes];

  void Set(Time t, double value) { times[t].set(value); }
  double Get(Time t) const { return times[t].get(); }
  void Clear(std::uint32_t cycleNumber) {
    cycle.set(cycleNumber);
    trajectory.set(0);
    for (auto& t : times) t.set(0.0);
  }
  void CopyFrom(const Record& other) {
    cycle.set(other.cycle.get());
    trajectory.set(other.trajectory.get());
    for (unsigned i = 0; i < kTimes; ++i) times[i].set(other.times[i].get());
  }
  void CopyTo(AXO_TimingCycleInfo* info) const {
    *info = {};
    info->cycle = cycle.get();
    info->trajectory = trajectory.get();
    for (unsigned i = 0; i < kTimes; ++i) info->*kTimeFields[i] = times[i].get();
  }
};

// The six phase stamps.
enum Stamp : unsigned { kBeginStarted, kBeginEnded, kCommitStarted, kCommitEnded, kComputeStarted, kComputeEnded, kStamps };

// 0 before the first Begin, then the phase that started last.
enum Phase : std::uint32_t { kPhaseNone = 0, kPhaseBegin = 1, kPhaseCommit = 2, kPhaseCompute = 3 };

struct TimingObject {
  std::atomic<std::uint32_t> sequence{0};
  Field<std::uint32_t> cycleCount;
  Block blocks[AXO_TIMING_BLOCKS];
  Record current;
  Record previous;
  Field<double> stamps[kStamps];
  Field<std::uint32_t> phase;
  // Resets asked for (any thread) and carried out (the cycle).
  std::atomic<std::uint32_t> resetsAsked{0};
  Field<std::uint32_t> resetsDone;
};

constinit TimingObject g_timing;

// Frames one write of the cycle; carries out an outstanding reset first.
class Write {
 public:
  Write() : start_(g_timing.sequence.load(std::memory_order_relaxed)) {
    g_timing.sequence.store(start_ + 1, std::memory_order_relaxed);
    WriteFence();
    const std::uint32_t asked = g_timing.resetsAsked.load(std::memory_order_acquire);
    if (asked != g_timing.resetsDone.get()) {
      for (Block& b : g_timing.blocks) b.Clear();
      g_timing.resetsDone.set(asked);
    }
  }
  ~Write() { g_timing.sequence.store(start_ + 2, std::memory_order_release); }
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;

 private:
  std::uint32_t start_;
};

// A write lasts well under a microsecond, so a reader that keeps meeting one
// is racing a writer that was preempted mid-write: it spins a little, then
// yields, then sleeps to let the writer finish; about 10 ms at most. Only
// host threads wait here: the cycle's own reads never meet a write.
constexpr unsigned kReadSpins = 16;
constexpr unsigned kReadYields = 64;
constexpr unsigned kReadAttempts = 256;
constexpr std::uint32_t kReadSleepUs = 50;

// Runs copy until it ran without a write in between, at most kReadAttempts
// times; should a writer stay stuck in the middle for longer, the last copy
// stands.
template <class Copy>
void Read(Copy&& copy) {
  for (unsigned attempt = 0; attempt < kReadAttempts; ++attempt) {
    const std::uint32_t before = g_timing.sequence.load(std::memory_order_acquire);
    copy();
    ReadFence();
    if ((before & 1u) == 0 && g_timing.sequence.load(std::memory_order_relaxed) == before) return;
    if (attempt >= kReadYields) {
      QelOsalSleep(kReadSleepUs);
    } else if (attempt >= kReadSpins) {
      QelOsalThreadYield();
    }
  }
}

// Whether a reset is asked for that the cycle has not carried out; the
// statistics read under the same Read must then show as reset.
bool ResetOutstanding(std::uint32_t done) { return g_timing.resetsAsked.load(std::memory_order_acquire) != done; }

void CopyBlocks(BlockCopy (&out)[AXO_TIMING_BLOCKS], std::uint32_t* done) {
  for (unsigned i = 0; i < AXO_TIMING_BLOCKS; ++i) out[i] = g_timing.blocks[i].Copy();
  *done = g_timing.resetsDone.get();
}

double Now() { return QelOsalTimeStampUs(); }

}  // namespace

extern "C" {

void AXO_TimingSyncObjectBeginStart(void) {
  TimingObject& t = g_timing;
  const std::uint32_t phase = t.phase.get();
  if (phase == kPhaseBegin) return;
  const double now = Now();
  Write write;
  t.phase.set(kPhaseBegin);
  if (phase == kPhaseNone) {
    t.stamps[kBeginStarted].set(now);
    return;
  }
  // Close the running cycle.
  const double computeEnd = t.stamps[kComputeEnded].get();
  const double computeDuration = computeEnd - t.stamps[kComputeStarted].get();
  t.current.Set(kComputeDuration, computeDuration);
  t.blocks[AXO_TIMING_COMPUTE].Add(computeDuration);
  t.current.Set(kComputeStamp, computeEnd);
  const double period = now - t.stamps[kBeginStarted].get();
  const double gap = now - computeEnd;
  t.stamps[kBeginStarted].set(now);
  t.current.Set(kPeriod, period);
  t.current.Set(kComputeToNextBegin, gap);
  t.blocks[AXO_TIMING_PERIOD].Add(period);
  t.blocks[AXO_TIMING_COMPUTE_TO_NEXT_BEGIN].Add(gap);
  const std::uint32_t cycles = t.cycleCount.get() + 1;
  t.cycleCount.set(cycles);
  t.previous.CopyFrom(t.current);
  t.current.Clear(cycles);
}

void AXO_TimingSyncObjectBeginEnd(void) {
  const double now = Now();
  Write write;
  g_timing.stamps[kBeginEnded].set(now);
}

void AXO_TimingSyncObjectCommitStart(void) {
  TimingObject& t = g_timing;
  const double now = Now();
  Write write;
  t.stamps[kCommitStarted].set(now);
  if (t.phase.get() != kPhaseBegin) return;
  const double beginStart = t.stamps[kBeginStarted].get();
  const double beginEnd = t.stamps[kBeginEnded].get();
  const double beginDuration = beginEnd - beginStart;
  const double beginToCommit = now - beginEnd;
  t.current.Set(kBeginDuration, beginDuration);
  t.current.Set(kBeginToCommit, beginToCommit);
  t.blocks[AXO_TIMING_BEGIN].Add(beginDuration);
  t.blocks[AXO_TIMING_BEGIN_TO_COMMIT].Add(beginToCommit);
  t.current.Set(kBeginStart, beginStart);
  t.current.Set(kCommitStart, now);
  t.phase.set(kPhaseCommit);
}

void AXO_TimingSyncObjectCommitEnd(void) {
  TimingObject& t = g_timing;
  const double now = Now();
  Write write;
  t.stamps[kCommitEnded].set(now);
  const double d = now - t.stamps[kCommitStarted].get();
  t.current.Set(kCommitDuration, t.current.Get(kCommitDuration) + d);
  t.blocks[t.current.trajectory.get() != 0 ? AXO_TIMING_COMMIT_TRAJECTORY : AXO_TIMING_COMMIT].Add(d);
}

void AXO_TimingSyncObjectComputeStart(void) {
  TimingObject& t = g_timing;
  const double now = Now();
  Write write;
  if (t.phase.get() != kPhaseCompute) {
    t.phase.set(kPhaseCompute);
    const double gap = now - t.stamps[kCommitEnded].get();
    t.current.Set(kComputeStamp, now);
    t.current.Set(kCommitToCompute, gap);
    t.blocks[AXO_TIMING_COMMIT_TO_COMPUTE].Add(gap);
  }
  t.stamps[kComputeStarted].set(now);
}

void AXO_TimingSyncObjectComputeEnd(void) {
  const double now = Now();
  Write write;
  g_timing.stamps[kComputeEnded].set(now);
}

void AXO_TimingSyncObjectMarkProcessingTrajectory(void) {
  Write write;
  g_timing.current.trajectory.set(1);
}

bool AXO_TimingEnoughTimeToProcess(double budgetUs) {
  bool marked = false;
  BlockCopy commit{};
  std::uint32_t done = 0;
  double commitAfterBegin = 0.0;
  Read([&] {
    marked = g_timing.current.trajectory.get() != 0;
    commit = g_timing.blocks[AXO_TIMING_COMMIT_TRAJECTORY].Copy();
    done = g_timing.resetsDone.get();
    commitAfterBegin = g_timing.stamps[kCommitStarted].get() - g_timing.stamps[kBeginStarted].get();
  });
  if (!marked) return true;
  const double mean = commit.count == 0 || ResetOutstanding(done) ? 0.0 : commit.sum / commit.count;
  return mean < budgetUs - commitAfterBegin;
}

void AXO_TimingGetServiceInfo(tagAxoTimingServiceInfo* info) {
  if (info == nullptr) return;
  BlockCopy blocks[AXO_TIMING_BLOCKS];
  std::uint32_t done = 0;
  std::uint8_t trajectory = 0;
  double commitAfterBegin = 0.0;
  Read([&] {
    CopyBlocks(blocks, &done);
    trajectory = g_timing.current.trajectory.get();
    commitAfterBegin = g_timing.stamps[kCommitStarted].get() - g_timing.stamps[kBeginStarted].get();
  });
  const bool reset = ResetOutstanding(done);
  *info = {};
  info->trajectory = trajectory;
  info->commitAfterBegin = commitAfterBegin;
  if (!reset) {
    info->period = blocks[AXO_TIMING_PERIOD].Entry();
    info->commitTrajectory = blocks[AXO_TIMING_COMMIT_TRAJECTORY].Entry();
  }
}

void AXO_TimingGetStatistics(AXO_TimingStat* statistics) {
  if (statistics == nullptr) return;
  BlockCopy blocks[AXO_TIMING_BLOCKS];
  std::uint32_t done = 0;
  Read([&] { CopyBlocks(blocks, &done); });
  const bool reset = ResetOutstanding(done);
  for (unsigned i = 0; i < AXO_TIMING_BLOCKS; ++i) {
    statistics->blocks[i] = reset ? AXO_TimingStatEntry{} : blocks[i].Entry();
  }
}

AXO_Result AXO_TimingResetStatistics(void) {
  g_timing.resetsAsked.fetch_add(1, std::memory_order_release);
  return AXO_OK;
}

uint32_t AXO_TimingGetElapsedCycles(void) { return g_timing.cycleCount.get(); }

void AXO_TimingGetCycleInfo(AXO_TimingCycleInfo* previous, AXO_TimingCycleInfo* current) {
  if (previous == nullptr && current == nullptr) return;
  AXO_TimingCycleInfo p{}, c{};
  Read([&] {
    g_timing.previous.CopyTo(&p);
    g_timing.current.CopyTo(&c);
  });
  if (previous != nullptr) *previous = p;
  if (current != nullptr) *current = c;
}

}  // extern "C"
