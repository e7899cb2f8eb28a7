// The environment and the timing object against a cycle that runs on the
// periodic runner's own thread: changes from another thread, readers of the
// timing, release during a slow cycle, and creates that race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "host_os/qel_osal.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_env.h"
#include "kernel/mc_group.h"
#include "motion_engine/axo_timing.h"

namespace {

using Clock = std::chrono::steady_clock;
// The waits below end once they have seen what they need, however slowly a
// loaded machine runs the cycle; only a hang reaches this bound.
constexpr auto kDeadline = std::chrono::minutes(3);

// A periodic environment at 1 ms, released at the end.
class PeriodicEnv : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AXO_EnvCreate(&env_, 1000, 4, 2, 0, 0, 0.001), AXO_ENV_OK); }
  void TearDown() override { AXO_EnvRelease(env_); }
  // Waits until the cycle has run cycles more times; false at the deadline.
  static bool WaitCycles(std::uint32_t cycles) {
    const std::uint32_t until = AXO_TimingGetElapsedCycles() + cycles;
    const auto end = Clock::now() + kDeadline;
    while (static_cast<std::int32_t>(AXO_TimingGetElapsedCycles() - until) < 0) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  AxoEnvEntity* env_ = nullptr;
};

void ReleaseNothing(void*) {}

TEST_F(PeriodicEnv, ChangesFromAnotherThreadLandBetweenCycles) {
  alignas(8) unsigned char storage[16];
  AxoAxesGroup group{};
  AxoAxis axes[8]{};
  std::atomic<bool> stop{false};
  std::atomic<unsigned> rounds{0};
  std::atomic<unsigned> failures{0};
  std::thread host([&] {
    while (!stop.load()) {
      const unsigned r = rounds.load();
      if (AXO_EnvReconfigure(env_, static_cast<std::int16_t>(4 + r % 3), 2, 0.001 * (1 + r % 2)) != AXO_ENV_OK) {
        ++failures;
      }
      for (unsigned i = 0; i < 8; ++i) {
        if (AxoEnvAcceptAxis(env_, &axes[i]) != AXO_ENV_OK) ++failures;
      }
      if (AxoEnvAcceptGroup(env_, &group) != AXO_ENV_OK) ++failures;
      AXO_EnvRegisterFb(env_, &storage[0], ReleaseNothing);
      for (unsigned i = 0; i < 8; i += 2) AxoEnvDiscardAxis(env_, &axes[i]);
      if (AxoEnvIsAxisExist(env_, &axes[1]) != 1) ++failures;
      for (unsigned i = 1; i < 8; i += 2) AxoEnvDiscardAxis(env_, &axes[i]);
      AxoEnvDiscardGroup(env_, &group);
      AXO_EnvReleaseRegisteredFb(env_);
      rounds.fetch_add(1);
    }
  });
  // Meanwhile this thread reads the cycle time without the lock, until both
  // sides have done enough.
  double seen = 0.0;
  const std::uint32_t until = AXO_TimingGetElapsedCycles() + 50;
  const auto end = Clock::now() + kDeadline;
  bool cycled = false;
  while (!(cycled && rounds.load() >= 200) && Clock::now() < end) {
    seen += AXO_EnvGetCycleTimeS(env_);
    cycled = static_cast<std::int32_t>(AXO_TimingGetElapsedCycles() - until) >= 0;
    std::this_thread::yield();
  }
  stop = true;
  host.join();
  EXPECT_TRUE(cycled);
  EXPECT_GT(seen, 0.0);
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(AxoEnvAxesExistCount(env_), 0);
  EXPECT_EQ(AxoEnvGroupsExistCount(env_), 0);
  EXPECT_EQ(env_->registeredFbs.count, 0u);
}

bool Within(double value, double low, double high) {
  const double slack = 1e-9 * std::fabs(high);
  return value >= low - slack && value <= high + slack;
}

// Whether the entry is one that a block can have: nothing measured, or a
// mean between minimum and maximum and a real deviation.
bool Sound(const AXO_TimingStatEntry& e) {
  if (e.maximum == 0 && e.minimum == 0 && e.mean == 0) return e.standardDeviation == 0;
  return Within(e.mean, e.minimum, e.maximum) && std::isfinite(e.standardDeviation) && e.standardDeviation >= 0;
}

TEST_F(PeriodicEnv, TimingReadersNeverSeeAHalfWrittenRecord) {
  ASSERT_TRUE(WaitCycles(2));
  const std::uint32_t until = AXO_TimingGetElapsedCycles() + 200;
  const auto end = Clock::now() + kDeadline;
  constexpr unsigned kReads = 200;
  unsigned reads = 0, bad = 0;
  std::string first;  // what the first bad read was
  auto check = [&](bool sound, const char* what, double a, double b) {
    if (sound) return;
    if (bad++ == 0) first = std::string(what) + ": " + std::to_string(a) + " " + std::to_string(b);
  };
  // Until the cycle has run 200 times and this thread has read as often.
  while ((static_cast<std::int32_t>(AXO_TimingGetElapsedCycles() - until) < 0 || reads <= kReads) &&
         Clock::now() < end) {
    AXO_TimingStat s;
    AXO_TimingGetStatistics(&s);
    for (const AXO_TimingStatEntry& e : s.blocks) check(Sound(e), "block", e.mean, e.maximum);

    AXO_TimingCycleInfo previous, current;
    AXO_TimingGetCycleInfo(&previous, &current);
    // A closed cycle's intervals add up to its period, and the running cycle
    // is the one after it.
    const double parts = previous.beginDuration + previous.beginToCommit + previous.commitDuration +
                         previous.commitToCompute + previous.computeDuration + previous.computeToNextBegin;
    check(std::fabs(parts - previous.period) <= 1e-6 * std::fabs(previous.period) + 1e-6, "period", parts,
          previous.period);
    check(current.cycle == previous.cycle + 1, "cycle", current.cycle, previous.cycle);

    tagAxoTimingServiceInfo info;
    AXO_TimingGetServiceInfo(&info);
    check(Sound(info.period), "service period", info.period.mean, info.period.maximum);
    check(Sound(info.commitTrajectory), "service commit", info.commitTrajectory.mean, info.commitTrajectory.maximum);
    // Resets from this thread, while the cycle writes.
    if (++reads % 50 == 0) AXO_TimingResetStatistics();
  }
  EXPECT_GT(reads, kReads);
  EXPECT_EQ(bad, 0u) << first;
}

// A subscriber whose commit-start hook holds the cycle for a while.
struct SlowHook {
  QelCycleSubscriberInterface hooks{nullptr, nullptr, &SlowHook::CommitStart, nullptr};
  std::atomic<bool> inside{false};
  std::atomic<bool> left{false};
  static void CommitStart(QelCycleSubscriberInterface* s) {
    auto* self = reinterpret_cast<SlowHook*>(s);
    if (self->left.load()) return;
    self->inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    self->left = true;
  }
};

TEST(EnvRelease, WaitsForTheRunningCycle) {
  AxoEnvEntity* env = nullptr;
  ASSERT_EQ(AXO_EnvCreate(&env, 2000, 4, 2, 0, 0, 0.002), AXO_ENV_OK);
  SlowHook slow;
  ASSERT_EQ(QelCycleProcSubscribe(AXO_EnvToCycleProc(env), &slow.hooks), QEL_CYCLE_PROC_OK);
  const auto end = Clock::now() + kDeadline;
  while (!slow.inside.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_TRUE(slow.inside.load());
  // The cycle still has its Commit and Compute to run on the record.
  AXO_EnvRelease(env);
  EXPECT_TRUE(slow.left.load()) << "released while the cycle ran";
  EXPECT_EQ(AXO_EnvGet(), nullptr);
}

TEST(EnvCreate, OneOfManyConcurrentCreatesWins) {
  constexpr unsigned kThreads = 8;
  AxoEnvEntity* out[kThreads] = {};
  AxoEnvResult results[kThreads] = {};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = AXO_EnvCreate(&out[i], 0, 4, 2, 0, 0, 0.001);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  unsigned created = 0, refused = 0;
  AxoEnvEntity* winner = nullptr;
  for (unsigned i = 0; i < kThreads; ++i) {
    if (results[i] == AXO_ENV_OK) {
      ++created;
      winner = out[i];
    } else if (results[i] == AXO_ENV_E_EXISTS) {
      ++refused;
    }
  }
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(refused, kThreads - 1);
  EXPECT_EQ(AXO_EnvGet(), winner);
  AXO_EnvRelease(winner);
}

}  // namespace
