// A sync loop with a master of the version-2 stand-in, dispatched by hand in
// the test's thread, and pools of recording callbacks: the bed of the
// processor tests. The tear-down checks that every master object, pool and
// loop entry went back to its starting count.
#ifndef SERVICES_EM2_TESTS_EM2_PROCESSOR_FIXTURE_H
#define SERVICES_EM2_TESTS_EM2_PROCESSOR_FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <ecatmqel_v2/v2sim_control.h>
#include <host_os/qel_osal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "qel_test_support/stacks.h"
#include "qel_test_support/threads.h"
#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "runtime/qel_transaction.h"
#include "service_ecatmqel2/qel_binding.h"
#include "service_ecatmqel2/qel_runtime.h"

namespace em2_proc {

// The stand-in's function of that name while its library is loaded. Each
// lookup by the library would open and close it, which under ThreadSanitizer
// rereads the list of loaded modules (some twenty mmap and munmap calls):
// thousands of lookups made a test program outlast its time-out on a busy
// machine. An address found once is used again for as long as it still
// names that function (the library may have been closed and opened again
// elsewhere meanwhile).
inline void* V2simLookup(const char* name) {
  static std::mutex mutex;
  static std::map<std::string, void*, std::less<>> found;
  std::lock_guard lock(mutex);
  auto known = found.find(name);
  Dl_info info{};
  if (known != found.end() && dladdr(known->second, &info) != 0 && info.dli_saddr == known->second &&
      info.dli_sname != nullptr && std::strcmp(info.dli_sname, name) == 0) {
    return known->second;
  }
  void* library = dlopen("libecatmqel.so", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  void* function = dlsym(library, name);
  dlclose(library);
  if (function != nullptr) found[name] = function;
  return function;
}

template <typename F>
F* V2simCall(const char* name) {
  return reinterpret_cast<F*>(V2simLookup(name));
}

#define V2P(name) (*em2_proc::V2simCall<decltype(::name)>(#name))

using Log = std::vector<std::string>;

// The context of a recording callback: its name and the shared log.
struct Tap {
  std::string name;
  Log* log;
};

inline void Record(void* context, const std::string& what) {
  auto* tap = static_cast<Tap*>(context);
  tap->log->push_back(tap->name + ":" + what);
}

inline std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

using qel_test::ThreadCount;

// Whether the process is back to count threads within a bound only a leak
// exceeds (seen still listed under qemu on a loaded machine).
inline bool ThreadsBackTo(std::size_t count) { return qel_test::ThreadsBackTo(count, std::chrono::seconds(10)); }

// OnInitComplete / OnDestroy / OnComplete: "<name>:<result in hex>".
inline void TapNotify(QelEm2SyncLoop*, uint32_t result, void* context) { Record(context, Hex(result)); }

// A heap pool {processor << 8} holding items (heap items, owned).
inline QelCfgWord* MakePool(uint32_t processor, std::initializer_list<QelCfgWord*> items) {
  QelCfgWord* pool = qel2::NewPool(processor << 8 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG);
  for (QelCfgWord* item : items) EXPECT_EQ(qel2::CfgAppend(&pool, item), ECAT_S_NOERROR);
  return pool;
}

inline QelCfgWord* Callback(uint32_t id, auto function, Tap* tap) {
  return qel2::NewCallbackItem(id, reinterpret_cast<void*>(function), tap);
}

// Every wait of a test runs under this time-out: a hang aborts the test
// program naming the test, the phase it stood in and every thread's stack,
// instead of stalling the run. A test marks its phases (and counts its steps
// in each, such as host cycles): how long each took is printed at the end,
// so that a row found slow on a loaded machine says where the time went.
// A hang is the limit passing without a step or a new phase: a starved
// machine slows every step, and a bound on the whole test ended rows that
// were still moving (1,290 host cycles in 175 s under ThreadSanitizer
// beside other work).
class TestTimeout {
 public:
  explicit TestTimeout(std::chrono::seconds limit)
      : name_(::testing::UnitTest::GetInstance()->current_test_info()->name()),
        start_(std::chrono::steady_clock::now()),
        progress_(start_.time_since_epoch().count()),
        watch_([this, limit] {
          std::unique_lock lock(mutex_);
          for (;;) {
            const auto last = std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(progress_.load(std::memory_order_relaxed)));
            const auto quiet = std::chrono::steady_clock::now() - last;
            if (quiet < limit) {
              if (ended_.wait_for(lock, limit - quiet, [this] { return done_; })) return;
              continue;
            }
            std::fprintf(stderr, "\n%s: no step for %lld s; %s\n", name_.c_str(),
                         static_cast<long long>(limit.count()), PhasesLocked().c_str());
            lock.unlock();
            qel_test::PrintThreadStacks();
            std::abort();
          }
        }) {}
  ~TestTimeout() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      if (!phases_.empty()) std::printf("%s: %s\n", name_.c_str(), PhasesLocked().c_str());
    }
    ended_.notify_one();
    watch_.join();
  }
  // From here on the test is in this phase.
  void Phase(const char* what) {
    lastStep_.store(0, std::memory_order_relaxed);
    progress_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    phases_.push_back({what, std::chrono::steady_clock::now(), steps_.load(std::memory_order_relaxed)});
  }
  // One more step in the current phase, called by the test's thread (not
  // locked: called each cycle); the longest time from one step to the next
  // tells a slow machine (each step slow) from a wait that ran to its bound.
  void Step() {
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t last = lastStep_.exchange(now, std::memory_order_relaxed);
    progress_.store(now, std::memory_order_relaxed);
    if (last != 0 && now - last > longestStep_.load(std::memory_order_relaxed)) {
      longestStep_.store(now - last, std::memory_order_relaxed);
    }
    steps_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  struct Mark {
    const char* what;
    std::chrono::steady_clock::time_point since;
    uint64_t stepsBefore;
  };
  static long long Ms(std::chrono::steady_clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  // "phases: <what> from <ms> ms for <ms> ms (<n> steps), ...; longest step
  // <ms> ms; now in <what>" (the longest of the whole test, within a phase).
  std::string PhasesLocked() {
    if (phases_.empty()) return "no phase marked";
    const auto now = std::chrono::steady_clock::now();
    const uint64_t steps = steps_.load(std::memory_order_relaxed);
    std::string text = "phases:";
    for (size_t k = 0; k < phases_.size(); ++k) {
      const bool last = k + 1 == phases_.size();
      const auto until = last ? now : phases_[k + 1].since;
      const uint64_t stepped = (last ? steps : phases_[k + 1].stepsBefore) - phases_[k].stepsBefore;
      text += std::string(k == 0 ? " " : ", ") + phases_[k].what + " from " + std::to_string(Ms(phases_[k].since - start_)) +
              " ms for " + std::to_string(Ms(until - phases_[k].since)) + " ms";
      if (stepped != 0) text += " (" + std::to_string(stepped) + " steps)";
    }
    const auto longest = std::chrono::steady_clock::duration(longestStep_.load(std::memory_order_relaxed));
    return text + "; longest step " + std::to_string(Ms(longest)) + " ms; now in " + phases_.back().what;
  }

  std::string name_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::vector<Mark> phases_;
  std::atomic<uint64_t> steps_{0};
  std::atomic<int64_t> lastStep_{0};     // steady clock ticks; 0: none in this phase yet
  std::atomic<int64_t> longestStep_{0};  // ticks
  std::atomic<int64_t> progress_;        // ticks of the last step or phase
  std::thread watch_;
};

struct Em2ProcessorBed : ::testing::Test {
  static constexpr uint32_t kFamilies[] = {V2SIM_CONTEXT,   V2SIM_QUEUE,     V2SIM_MASTER,     V2SIM_HANDLER,
                                           V2SIM_PROVIDER,  V2SIM_MAILBOX,   V2SIM_PI_CLIENT,  V2SIM_PI_REQUEST};
  void SetUp() override {
    ASSERT_EQ(QELMasterLoadAPI(), ECAT_S_NOERROR);
    V2P(v2sim_reset)();
    for (uint32_t family : kFamilies) live.push_back(V2P(v2sim_live)(family));
    allocations = QelOsalTestLiveAllocations();
    ASSERT_EQ(QELSyncLoopCreate(0, 0, &loop), ECAT_S_NOERROR);
    ASSERT_NE(QELSyncQueueLoopGetContext(loop), 0u);
    ASSERT_EQ(QELMasterCreateMaster(QELSyncQueueLoopGetContext(loop), nullptr, 0, &master), ECAT_S_NOERROR);
  }
  void TearDown() override {
    V2P(v2sim_reset)();
    if (master != 0) {
      EXPECT_EQ(QELMasterDestroyMaster(master, 0), ECAT_S_NOERROR);
    }
    EXPECT_EQ(QELSyncLoopDestroy(loop), ECAT_S_NOERROR);
    for (size_t i = 0; i < live.size(); ++i) {
      EXPECT_EQ(V2P(v2sim_live)(kFamilies[i]), live[i]) << "family " << kFamilies[i];
    }
    if (checkHostMemory) {
      EXPECT_EQ(QelOsalTestLiveAllocations(), allocations) << "the plug-in's own memory";
    }
  }
  static std::string ReadFile(const char* path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Configures the master from an ENI document.
  void LoadEni(const std::string& document) {
    uint32_t configurator = 0;
    ASSERT_EQ(QELMasterConfiguratorCreate(master, 0, &configurator), 0u);
    ASSERT_EQ(QELMasterConfiguratorAttach(configurator), 0u);
    ASSERT_EQ(QELMasterConfiguratorLoadENI(configurator, document.data(), static_cast<uint32_t>(document.size())), 0u);
    ASSERT_EQ(QELMasterConfiguratorDetach(configurator), 0u);
    ASSERT_EQ(QELMasterConfiguratorDestroy(configurator), 0u);
  }
  // Dispatches every key queued, in the calling thread; never blocks.
  uint32_t Drain() { return QELSyncLoopST(loop, 0, ~0u, ~0ull); }
  void Tick(uint32_t cycles = 1) {
    ASSERT_EQ(V2P(v2sim_tick)(cycles), ECAT_S_NOERROR);
    Drain();
  }
  void Post(uint32_t key) {
    ASSERT_EQ(V2P(v2sim_post)(QELSyncQueueLoopGetQueue(loop), key), ECAT_S_NOERROR);
    Drain();
  }
  Log Take() { return std::exchange(log, {}); }
  Tap* NewTap(const std::string& name) {
    taps.push_back(new Tap{name, &log});
    return taps.back();
  }
  // Generous: the slowest processor test takes a few seconds under qemu-arm.
  explicit Em2ProcessorBed(std::chrono::seconds limit = std::chrono::seconds(120)) : timeout(limit) {}
  ~Em2ProcessorBed() override {
    for (Tap* tap : taps) delete tap;
  }

  TestTimeout timeout;
  QelEm2SyncLoop* loop = nullptr;
  uint32_t master = 0;
  Log log;
  std::vector<Tap*> taps;
  std::vector<uint32_t> live;
  int64_t allocations = 0;
  // Off only where other libraries' heap blocks join the count (see the
  // test that turns it off).
  bool checkHostMemory = true;
};

}  // namespace em2_proc

#endif
