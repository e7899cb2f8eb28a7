// The cycle timing object, stamped by hand under the fake clock. Every test
// starts in a cycle whose Begin started at kStart and statistics that are
// reset; the stamps that follow are chosen so that every interval differs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host_os/qel_osal.h"
#include "motion_engine/axo_timing.h"

namespace {

// Not zero, so that a stored Begin start can be told from a cleared record.
constexpr double kStart = 1000.0;
// Stamps of one cycle after its Begin start at b: Begin end, Commit start,
// Commit end, Compute start, Compute end, and the next Begin start.
// Intervals 3, 5, 7, 11, 13, 17; period 56.
std::vector<double> CycleAfter(double b) { return {b + 3, b + 8, b + 15, b + 26, b + 39, b + 56}; }

// Takes five stamps and leaves the cycle open. A caller that wants it closed and counted has to
// call BeginStart afterwards, which takes the sixth stamp of CycleAfter.
void Phases() {
  AXO_TimingSyncObjectBeginEnd();
  AXO_TimingSyncObjectCommitStart();
  AXO_TimingSyncObjectCommitEnd();
  AXO_TimingSyncObjectComputeStart();
  AXO_TimingSyncObjectComputeEnd();
}

// Filled with a pattern first, so a field the getter leaves out shows up as a wrong value and not
// as a lucky zero.
AXO_TimingStat Statistics() {
  AXO_TimingStat s;
  std::memset(&s, 0xA5, sizeof s);
  AXO_TimingGetStatistics(&s);
  return s;
}

AXO_TimingCycleInfo Current() {
  AXO_TimingCycleInfo c;
  AXO_TimingGetCycleInfo(nullptr, &c);
  return c;
}

AXO_TimingCycleInfo Previous() {
  AXO_TimingCycleInfo p;
  AXO_TimingGetCycleInfo(&p, nullptr);
  return p;
}

// The deviation comes out of squares and a root, so it gets an absolute tolerance; the other three
// need only the few units in the last place that EXPECT_DOUBLE_EQ allows.
void ExpectEntry(const AXO_TimingStatEntry& e, double max, double min, double mean, double sd, const char* what) {
  EXPECT_DOUBLE_EQ(e.maximum, max) << what;
  EXPECT_DOUBLE_EQ(e.minimum, min) << what;
  EXPECT_DOUBLE_EQ(e.mean, mean) << what;
  EXPECT_NEAR(e.standardDeviation, sd, 1e-9) << what;
}

// Also fits several samples of the same value: maximum, minimum and mean coincide and the
// deviation is 0.
void ExpectSingle(const AXO_TimingStatEntry& e, double x, const char* what) { ExpectEntry(e, x, x, x, 0.0, what); }

void ExpectEmpty(const AXO_TimingStatEntry& e, const char* what) { ExpectEntry(e, 0, 0, 0, 0, what); }

// The timing object is shared by all tests in the program and keeps its cycle count and stamps
// between them. SetUp therefore brings it to a known point, and the tests compare the count with
// cycles_ and not with a fixed number.
class Timing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever ran before: close it at kStart, open the test's cycle there.
    prime_ = kStart;
    // One stamp serves all the calls below: the tests count on the clock staying at kStart when
    // the list is used up.
    QelOsalTestSetClock(&prime_, 1);
    // Without a Commit in the running cycle this call has no effect. Phases then supplies a
    // Commit, so the second Begin start is certain to close a cycle and open a new one.
    AXO_TimingSyncObjectBeginStart();
    Phases();
    AXO_TimingSyncObjectBeginStart();
    // Has to follow the second Begin start, which closes the priming cycle and would otherwise
    // leave its zero-length samples in the statistics.
    AXO_TimingResetStatistics();
    // The reset does not touch the cycle count, so its value here is the base for the test.
    cycles_ = AXO_TimingGetElapsedCycles();
  }
  // The stamps belong to the fixture, so the clock must let go of them before the fixture is
  // destroyed.
  void TearDown() override { QelOsalTestSetClock(nullptr, 0); }

  // The fake clock's next stamps; they live in the fixture.
  void Clock(std::vector<double> stamps) {
    // The move comes first, so that the pointer handed over is the one to the fixture's own
    // storage. A further call replaces the list, and stamps not yet used are dropped.
    clock_ = std::move(stamps);
    QelOsalTestSetClock(clock_.data(), static_cast<std::uint32_t>(clock_.size()));
  }

  // A member and not a local of SetUp, because the clock holds its address after SetUp has
  // returned.
  double prime_ = 0;
  std::vector<double> clock_;
  std::uint32_t cycles_ = 0;
};

TEST_F(Timing, OneCycleFillsTheRecordsAndEveryBlock) {
  Clock(CycleAfter(kStart));
  Phases();
  // Taken before the closing Begin, to show which fields are known while the cycle runs.
  const AXO_TimingCycleInfo running = Current();
  EXPECT_EQ(running.cycle, cycles_);
  EXPECT_DOUBLE_EQ(running.beginStart, kStart);
  EXPECT_DOUBLE_EQ(running.beginDuration, 3);
  EXPECT_DOUBLE_EQ(running.beginToCommit, 5);
  EXPECT_DOUBLE_EQ(running.commitStart, kStart + 8);
  EXPECT_DOUBLE_EQ(running.commitDuration, 7);
  EXPECT_DOUBLE_EQ(running.commitToCompute, 11);
  EXPECT_DOUBLE_EQ(running.computeStamp, kStart + 26) << "Compute start while the cycle runs";
  // With rising stamps none of the three can be negative, so a sum of 0 means that each is 0.
  EXPECT_EQ(running.computeDuration + running.computeToNextBegin + running.period, 0.0);
  AXO_TimingStat s = Statistics();
  // The first block stays empty because the cycle is not marked. The other three get their samples
  // at the next Begin start, Compute too, although its end has already been stamped.
  for (unsigned b : {AXO_TIMING_COMMIT_TRAJECTORY, AXO_TIMING_COMPUTE, AXO_TIMING_COMPUTE_TO_NEXT_BEGIN,
                     AXO_TIMING_PERIOD}) {
    ExpectEmpty(s.blocks[b], "not measured while the cycle runs");
  }
  EXPECT_EQ(AXO_TimingGetElapsedCycles(), cycles_) << "counted only when the next Begin starts";

  AXO_TimingSyncObjectBeginStart();
  EXPECT_EQ(AXO_TimingGetElapsedCycles(), cycles_ + 1);
  const AXO_TimingCycleInfo closed = Previous();
  // Closing adds to the record and keeps what was there. Only the Compute stamp is replaced: it
  // moves from the start at 1026 to the end at 1039.
  AXO_TimingCycleInfo expected = running;
  expected.computeStamp = kStart + 39;
  expected.computeDuration = 13;
  expected.computeToNextBegin = 17;
  expected.period = 56;
  // A bytewise comparison also catches a field that the expectations above do not name.
  EXPECT_EQ(std::memcmp(&closed, &expected, sizeof closed), 0);
  const AXO_TimingCycleInfo next = Current();
  // Right after its Begin start the new cycle shows nothing but its number; even beginStart still
  // reads 0 at this point.
  AXO_TimingCycleInfo cleared{};
  cleared.cycle = cycles_ + 1;
  EXPECT_EQ(std::memcmp(&next, &cleared, sizeof next), 0);

  s = Statistics();
  struct Case {
    const char* text;
    unsigned block;
    double value;  // 0: nothing measured
  };
  const Case cases[] = {
      {"Begin", AXO_TIMING_BEGIN, 3},
      {"Begin to Commit", AXO_TIMING_BEGIN_TO_COMMIT, 5},
      {"Commit with trajectory", AXO_TIMING_COMMIT_TRAJECTORY, 0},
      {"Commit", AXO_TIMING_COMMIT, 7},
      {"Commit to Compute", AXO_TIMING_COMMIT_TO_COMPUTE, 11},
      {"Compute", AXO_TIMING_COMPUTE, 13},
      {"Compute to next Begin", AXO_TIMING_COMPUTE_TO_NEXT_BEGIN, 17},
      {"period", AXO_TIMING_PERIOD, 56},
  };
  for (const Case& c : cases) {
    if (c.value == 0) {
      ExpectEmpty(s.blocks[c.block], c.text);
    } else {
      ExpectSingle(s.blocks[c.block], c.value, c.text);
    }
  }
}

TEST_F(Timing, SecondBeginWithoutCommitChangesNothing) {
  Clock(CycleAfter(kStart));
  // A clock read here would use up kStart + 3 and shift every later stamp by one place, which the
  // duration of 3 and the period of 56 below would reveal.
  AXO_TimingSyncObjectBeginStart();  // must not read the clock either
  Phases();
  // This Begin counts, because a Commit has run since the last one.
  AXO_TimingSyncObjectBeginStart();
  const AXO_TimingCycleInfo first = Previous();
  const AXO_TimingStat before = Statistics();
  const AXO_TimingCycleInfo current = Current();
  EXPECT_DOUBLE_EQ(first.beginStart, kStart);
  EXPECT_DOUBLE_EQ(first.beginDuration, 3);
  EXPECT_DOUBLE_EQ(first.period, 56);

  // The cycle just opened has no Commit yet, so this call must leave the count, both records and
  // the statistics as they are.
  AXO_TimingSyncObjectBeginStart();
  const AXO_TimingCycleInfo again = Previous();
  const AXO_TimingStat after = Statistics();
  const AXO_TimingCycleInfo currentAgain = Current();
  EXPECT_EQ(AXO_TimingGetElapsedCycles(), cycles_ + 1);
  EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);
  EXPECT_EQ(std::memcmp(&current, &currentAgain, sizeof current), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(Timing, CommitGoesToTheBlockOfItsCycleAndSums) {
  struct Case {
    const char* text;
    bool marked;
    unsigned block, other;
  };
  const Case cases[] = {
      {"marked cycle", true, AXO_TIMING_COMMIT_TRAJECTORY, AXO_TIMING_COMMIT},
      {"unmarked cycle", false, AXO_TIMING_COMMIT, AXO_TIMING_COMMIT_TRAJECTORY},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh cycle and empty statistics, so the fixture's steps are run by hand.
    // Running SetUp again is harmless: its own Phases gives the open cycle the Commit it needs to
    // be closed.
    SetUp();
    // Two Commits in one cycle: 7 and then 10.
    Clock({kStart + 3, kStart + 8, kStart + 15, kStart + 20, kStart + 30, kStart + 40, kStart + 50});
    AXO_TimingSyncObjectBeginEnd();
    if (c.marked) AXO_TimingSyncObjectMarkProcessingTrajectory();
    // The Commits run from 8 to 15 and from 20 to 30 after the Begin start; the last two stamps
    // are not used.
    for (int i = 0; i < 2; ++i) {
      AXO_TimingSyncObjectCommitStart();
      AXO_TimingSyncObjectCommitEnd();
    }
    const AXO_TimingCycleInfo info = Current();
    EXPECT_EQ(info.trajectory, c.marked ? 1 : 0) << c.text;
    // The record adds up the Commits of a cycle, 7 + 10, while the statistics below take each one
    // as a sample of its own.
    EXPECT_DOUBLE_EQ(info.commitDuration, 17) << c.text;
    EXPECT_DOUBLE_EQ(info.commitStart, kStart + 8) << c.text << ": the first Commit start";
    const AXO_TimingStat s = Statistics();
    // The mean is (7 + 10) / 2 = 8.5 and both samples lie 1.5 away from it. Dividing by the number
    // of samples gives 1.5; dividing by one less would give about 2.12.
    ExpectEntry(s.blocks[c.block], 10, 7, 8.5, 1.5, c.text);
    ExpectEmpty(s.blocks[c.other], c.text);
    ExpectSingle(s.blocks[AXO_TIMING_BEGIN], 3, c.text);
    // Only the first Commit counts here. The second starts 17 after the Begin end and would have
    // raised the maximum.
    ExpectSingle(s.blocks[AXO_TIMING_BEGIN_TO_COMMIT], 5, c.text);
    TearDown();
  }
}

TEST_F(Timing, EnoughTimeToProcess) {
  // Unmarked: always.
  for (double budget : {-1e9, 0.0, 1e9}) EXPECT_TRUE(AXO_TimingEnoughTimeToProcess(budget)) << budget;

  // A marked cycle: Commit starts 8 after Begin; no marked Commit has ended
  // yet, so the mean is 0 and the boundary is 8.
  Clock({kStart + 3, kStart + 8, kStart + 15});
  AXO_TimingSyncObjectBeginEnd();
  AXO_TimingSyncObjectMarkProcessingTrajectory();
  AXO_TimingSyncObjectCommitStart();
  struct Case {
    const char* text;
    double budget;
    bool enough;
  };
  // The budget has to be strictly greater than the time from Begin start to Commit start plus the
  // mean of the marked Commits: 8 + 0 at this point.
  const Case before[] = {
      {"nothing measured, at the boundary", 8.0, false},
      {"nothing measured, above it", 8.5, true},
  };
  for (const Case& c : before) EXPECT_EQ(AXO_TimingEnoughTimeToProcess(c.budget), c.enough) << c.text;

  // With one marked Commit of 7, the mean takes its share: boundary 15.
  AXO_TimingSyncObjectCommitEnd();
  // The ended Commit moves the boundary to 8 + 7 = 15. Equality still means not enough, so the
  // smallest step above it is tried as well.
  const Case after[] = {
      {"below the boundary", 14.0, false},
      {"at the boundary", 15.0, false},
      {"just above it", 15.0 + 1e-9, true},
      {"well above it", 100.0, true},
  };
  for (const Case& c : after) EXPECT_EQ(AXO_TimingEnoughTimeToProcess(c.budget), c.enough) << c.text;
}

TEST_F(Timing, MeanAndStandardDeviation) {
  // Three cycles with Commit durations 7, 9 and 14 (unmarked).
  const double durations[] = {7, 9, 14};
  // One list for three cycles of 60 each: the last stamp of a cycle is the Begin start b of the
  // next.
  std::vector<double> stamps;
  double b = kStart;
  for (double d : durations) {
    // Only the Commit end moves with d. At most it is b + 22, which keeps it before the Compute
    // start at b + 30.
    stamps.insert(stamps.end(), {b + 3, b + 8, b + 8 + d, b + 30, b + 40, b + 60});
    b += 60;
  }
  Clock(stamps);
  for (int i = 0; i < 3; ++i) {
    Phases();
    AXO_TimingSyncObjectBeginStart();
  }
  const double mean = 10.0;
  // The deviations from 10 are -3, -1 and 4, so the squares sum to 26 and the result is the root
  // of 26 / 3, about 2.944. The divisor is the number of samples.
  const double sd = std::sqrt(((7 - mean) * (7 - mean) + (9 - mean) * (9 - mean) + (14 - mean) * (14 - mean)) / 3);
  const AXO_TimingStat s = Statistics();
  ExpectEntry(s.blocks[AXO_TIMING_COMMIT], 14, 7, mean, sd, "Commit");
  // The period does not depend on d, so three cycles leave three equal samples.
  ExpectSingle(s.blocks[AXO_TIMING_PERIOD], 60, "period");
}

TEST_F(Timing, EqualValuesHaveNoDeviationNotNaN) {
  // Three equal Commit durations whose squares, summed, fall a hair short of
  // three times the squared mean.
  Clock({kStart + 3, 1008.0, 1008.6, 1008.0, 1008.6, 1008.0, 1008.6});
  // The clock steps back to 1008.0 between the Commits so that each duration is the same double.
  // Rising stamps would round differently and the samples would no longer be equal.
  AXO_TimingSyncObjectBeginEnd();
  for (int i = 0; i < 3; ++i) {
    AXO_TimingSyncObjectCommitStart();
    AXO_TimingSyncObjectCommitEnd();
  }
  // Computed by the same subtraction as the durations, since 0.6 written out is not the same
  // double.
  const double d = 1008.6 - 1008.0;
  double sum = 0, squares = 0;
  for (int i = 0; i < 3; ++i) {
    sum += d;
    squares += d * d;
  }
  // Guards the test itself: if the variance were not below zero here, the expectation on the
  // deviation would pass without reaching the case it is meant for.
  ASSERT_LT(squares / 3 - (sum / 3) * (sum / 3), 0.0) << "the durations no longer show the rounding";
  const AXO_TimingStatEntry e = Statistics().blocks[AXO_TIMING_COMMIT];
  // An exact comparison on purpose. The root of a negative number is NaN, which equals nothing and
  // would fail here.
  EXPECT_EQ(e.standardDeviation, 0.0);
  EXPECT_DOUBLE_EQ(e.mean, d);
}

TEST_F(Timing, ResetClearsOnlyTheStatistics) {
  Clock(CycleAfter(kStart));
  Phases();
  AXO_TimingSyncObjectBeginStart();
  const AXO_TimingCycleInfo previous = Previous();
  const AXO_TimingCycleInfo current = Current();
  const std::uint32_t cycles = AXO_TimingGetElapsedCycles();
  // Makes sure there is something to clear, and that the old minimum is smaller than the Commit
  // measured after the reset.
  ASSERT_DOUBLE_EQ(Statistics().blocks[AXO_TIMING_COMMIT].minimum, 7);

  EXPECT_EQ(AXO_TimingResetStatistics(), AXO_OK);
  const AXO_TimingStat s = Statistics();
  for (const AXO_TimingStatEntry& e : s.blocks) ExpectEmpty(e, "after reset");
  EXPECT_EQ(AXO_TimingGetElapsedCycles(), cycles);
  const AXO_TimingCycleInfo p = Previous(), c = Current();
  EXPECT_EQ(std::memcmp(&p, &previous, sizeof p), 0);
  EXPECT_EQ(std::memcmp(&c, &current, sizeof c), 0);

  // A longer Commit after the reset is the new minimum: the minimum went back
  // to its start value, not to 0, and the old 7 is gone.
  Clock({kStart + 59, kStart + 64, kStart + 84, kStart + 90, kStart + 95});
  // The cycle opened at kStart + 56 goes on over the reset. Its Commit runs from 64 to 84, so it
  // lasts 20.
  Phases();
  const AXO_TimingStatEntry commit = Statistics().blocks[AXO_TIMING_COMMIT];
  ExpectSingle(commit, 20, "first Commit after the reset");
  // The stamps stayed: the Begin of this cycle is still the one before the reset.
  EXPECT_DOUBLE_EQ(Current().beginStart, kStart + 56);
}

TEST_F(Timing, ReadersTakeNullPointers) {
  Clock(CycleAfter(kStart));
  Phases();
  AXO_TimingSyncObjectBeginStart();
  // There is no result to check in these three calls; the test is that they return.
  AXO_TimingGetStatistics(nullptr);
  AXO_TimingGetServiceInfo(nullptr);
  AXO_TimingGetCycleInfo(nullptr, nullptr);

  // Both records read together serve as the reference for reading them one at a time.
  AXO_TimingCycleInfo both[2];
  AXO_TimingGetCycleInfo(&both[0], &both[1]);
  struct Case {
    const char* text;
    bool previous, current;
  };
  const Case cases[] = {{"previous only", true, false}, {"current only", false, true}};
  for (const Case& c : cases) {
    AXO_TimingCycleInfo p, q;
    std::memset(&p, 0x5A, sizeof p);
    std::memset(&q, 0x5A, sizeof q);
    // One copy is enough for both, as p and q hold the same pattern.
    const AXO_TimingCycleInfo untouched = p;
    AXO_TimingGetCycleInfo(c.previous ? &p : nullptr, c.current ? &q : nullptr);
    // The record asked for must match the reference, and the one whose pointer was null must still
    // hold the pattern.
    EXPECT_EQ(std::memcmp(&p, c.previous ? &both[0] : &untouched, sizeof p), 0) << c.text;
    EXPECT_EQ(std::memcmp(&q, c.current ? &both[1] : &untouched, sizeof q), 0) << c.text;
  }
}

TEST_F(Timing, ServiceInfo) {
  // A marked cycle, closed; then a marked cycle up to its Commit start.
  std::vector<double> stamps = CycleAfter(kStart);
  // The second cycle begins at kStart + 56, so these are its Begin end and its Commit start.
  stamps.insert(stamps.end(), {kStart + 60, kStart + 66});
  Clock(stamps);
  // The mark is set before the Begin end here and after it in the tests above; the cycle counts as
  // marked in both cases.
  AXO_TimingSyncObjectMarkProcessingTrajectory();
  Phases();
  AXO_TimingSyncObjectBeginStart();
  AXO_TimingSyncObjectMarkProcessingTrajectory();
  AXO_TimingSyncObjectBeginEnd();
  AXO_TimingSyncObjectCommitStart();

  tagAxoTimingServiceInfo info;
  std::memset(&info, 0xA5, sizeof info);
  AXO_TimingGetServiceInfo(&info);
  EXPECT_EQ(info.trajectory, 1);
  // Measured from the Begin start, 66 - 56 = 10. From the Begin end at 60, as beginToCommit is
  // measured, it would be 6.
  EXPECT_DOUBLE_EQ(info.commitAfterBegin, 10.0) << "Commit start - Begin start of the running cycle";
  ExpectSingle(info.period, 56, "period");
  // The running cycle's Commit has started but not ended, so only the 7 of the closed cycle is in
  // the block.
  ExpectSingle(info.commitTrajectory, 7, "Commit with trajectory");
  const AXO_TimingStat s = Statistics();
  EXPECT_EQ(std::memcmp(&info.period, &s.blocks[AXO_TIMING_PERIOD], sizeof info.period), 0);
  EXPECT_EQ(std::memcmp(&info.commitTrajectory, &s.blocks[AXO_TIMING_COMMIT_TRAJECTORY], sizeof info.period), 0);
}

}  // namespace
