// How long one wrong-password lock attempt holds ECAT_MASTER_LOCK_EX (target:
// under 50 us on x86-64): "held" as the interface ran the check before
// (the whole call under the lock), "split" as it runs now (the user found and
// copied under the lock, the hash checked outside, nothing committed). The
// counters give the longest and the mean time the lock was held per attempt.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "ecatmqel/ecat_ini.h"
#include "osal/ecat_osal_internal.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"

namespace {

using Clock = std::chrono::steady_clock;

// Entries and exits of one lock by one thread, outermost only.
struct HoldWatch {
  const EcatCriticalSection* lock = nullptr;
  std::thread::id thread;
  int depth = 0;
  Clock::time_point since;
  Clock::duration longest{};
  Clock::duration total{};
  uint64_t holds = 0;

  static void Observe(void* context, ecat_osal::LockEvent event, const EcatCriticalSection* lock, const char*) {
    auto* self = static_cast<HoldWatch*>(context);
    if (lock != self->lock || std::this_thread::get_id() != self->thread) return;
    if (event == ecat_osal::LockEvent::Entered && self->depth++ == 0) self->since = Clock::now();
    if (event == ecat_osal::LockEvent::Left && --self->depth == 0) {
      const Clock::duration held = Clock::now() - self->since;
      self->longest = std::max(self->longest, held);
      self->total += held;
      ++self->holds;
    }
  }
};

std::string Masked(const char* clear) {
  std::string out = clear;
  for (char& c : out) c = static_cast<char>(c ^ ECAT_USER_MASK_DEFAULT);
  return out;
}

void BM_WrongPasswordHoldsLockEx(benchmark::State& state, bool heldAround) {
  EcatMaster* master = EcatMasterCreate(nullptr);
  DescUser desc{};
  char name[] = "Operator";
  char password[] = "op-secret";
  desc.name = name;
  desc.password = password;
  desc.flags = DESC_USER_NAME;
  EcatUser* user = master != nullptr ? EcatUserCreate(&desc) : nullptr;
  if (user == nullptr || EcatMasterAddUser(master, user) != 1) {
    EcatUserDestroy(user);
    EcatMasterDestroy(master);
    state.SkipWithError("no master with a user");
    return;
  }
  const std::string n = Masked("Operator"), wrong = Masked("guess");
  HoldWatch watch;
  watch.lock = master->lockEx;
  watch.thread = std::this_thread::get_id();
  ecat_osal::SetLockObserver(&HoldWatch::Observe, &watch);
  for (auto _ : state) {
    if (heldAround) EcatMasterLockEnter(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
    benchmark::DoNotOptimize(EcatUserLock(master, n.data(), static_cast<uint32_t>(n.size()), wrong.data(),
                                          static_cast<uint32_t>(wrong.size())));
    if (heldAround) EcatMasterLockLeave(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  }
  ecat_osal::SetLockObserver(nullptr, nullptr);
  const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  state.counters["held_max_us"] = us(watch.longest);
  state.counters["held_mean_us"] = watch.holds != 0 ? us(watch.total) / static_cast<double>(state.iterations()) : 0.0;
  EcatMasterDestroy(master);
}
BENCHMARK_CAPTURE(BM_WrongPasswordHoldsLockEx, held, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WrongPasswordHoldsLockEx, split, false)->Unit(benchmark::kMillisecond);

}  // namespace
