// Command buffers with locks on the periodic cycle while another thread
// attaches, updates and releases commands on four axes and a group in a
// random stream: every entry point and Process meet under the buffer's lock,
// so ThreadSanitizer sees no race, nothing deadlocks, and once the stream
// stops every command ends (Finished, or Error when it failed or was
// aborted). The same with blended streams and the buffers' blend workers
// running free: every command finishes and no request holds a sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "axis_bench.h"
#include "command_bench.h"
#include "kernel/mc_blend_request_queue.h"
#include "kernel/mc_buffer.h"
#include "kernel_bench.h"
#include "message_ring/message_ring.h"

namespace Qel::Axo::Test {
namespace {

constexpr std::uint32_t kBufferAxes = 4;
constexpr std::uint32_t kRequesters = 3;  // per axis and for the group
using Clock = std::chrono::steady_clock;
// Long enough for a few thousand cycles of the 1 ms runner on a quiet
// machine; a loaded one runs fewer cycles and calls in that time, so each
// stream goes on until it has also seen what its checks need.
constexpr auto kStream = std::chrono::milliseconds(1500);
// Only a hang reaches it: a stream that never sees enough, a command that
// never ends, a request that never comes back.
constexpr auto kHang = std::chrono::minutes(3);
constexpr double kHangS = 180.0;

std::uint32_t Started(const std::vector<std::unique_ptr<TestRequester>>& requesters) {
  std::uint32_t started = 0;
  for (const auto& r : requesters) started += r->actives.load();
  return started;
}

TEST(BufferConcurrency, EntryPointsFromAnotherThreadMeetTheCycleUnderTheBufferLock) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = kBufferAxes + 2;  // the last two are the group's members
  config.createLock = 1;
  config.bufferLocks = 1;
  config.periodUs = 1000;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  BenchGroup group;
  ASSERT_EQ(group.Make(bench.Env(), {bench.Axis(kBufferAxes), bench.Axis(kBufferAxes + 1)}), 0u);

  std::vector<std::unique_ptr<TestRequester>> requesters;
  for (std::uint32_t k = 0; k < (kBufferAxes + 1) * kRequesters; ++k) {
    requesters.push_back(std::make_unique<TestRequester>(bench.Env()));
  }
  constexpr unsigned kCalls = 100;
  constexpr std::uint32_t kStarted = 10;
  unsigned calls = 0;
  unsigned unexpected = 0;
  std::thread blocks([&] {
    std::mt19937 random(57);
    const AXO_BufferMode modes[] = {AXO_BUFFER_MODE_ABORTING, AXO_BUFFER_MODE_BUFFERED, AXO_BUFFER_MODE_BLENDING_LOW};
    const double coordinates[AXO_ENV_GROUP_MAX_AXES] = {};
    const auto start = Clock::now();
    for (;;) {
      const auto now = Clock::now();
      const bool enough = now >= start + kStream && calls > kCalls && Started(requesters) > kStarted;
      if (enough || now >= start + kHang) break;
      const std::uint32_t target = random() % (kBufferAxes + 1);
      TestRequester& r = *requesters[target * kRequesters + random() % kRequesters];
      const AXO_BufferMode mode = modes[random() % 3];
      const auto policy = static_cast<AxoFbAbortingPolicy>(random() % 3);
      const double position = static_cast<double>(random() % 100) - 50.0;
      const std::uint32_t op = random() % 3;
      AXO_Result result = AXO_OK;
      if (target < kBufferAxes) {
        AxoAxis* a = bench.Axis(target);
        const AxoCommandCfgPart1 cfg = MoveTo(position, 20 + random() % 60);
        if (op == 0) result = AxoAxisAttachCommand(a, r.Bufferable(), mode, policy, &cfg);
        if (op == 1) result = AxoAxisUpdateCommand(a, r.Bufferable(), &cfg);
        if (op == 2) AxoAxisDetachCommand(a, r.Bufferable());
        if (result != AXO_OK && result != AXO_E_COMMAND_NOT_ACTIVE && result != AXO_E_NO_COMMAND_SLOT) ++unexpected;
      } else {
        double where[AXO_ENV_GROUP_MAX_AXES] = {position, -position};
        AxoCommandCfgPart4 cfg{};
        cfg.target = where;
        cfg.auxPoint = coordinates;
        cfg.velocityLimit = 30;
        cfg.accelerationLimit = 300;
        cfg.jerkLimit = 3000;
        cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
        if (op == 0) result = AxoGroupAppendCommand(group.Group(), r.Bufferable(), mode, policy, &cfg);
        if (op == 1) result = AxoGroupUpdateCommand(group.Group(), r.Bufferable(), &cfg);
        if (op == 2) AxoGroupReleaseCommandId(group.Group(), r.Bufferable());
        if (result != AXO_OK && result != AXO_E_NO_COMMAND_SLOT) ++unexpected;
      }
      ++calls;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
    }
  });
  blocks.join();
  EXPECT_EQ(unexpected, 0u);
  EXPECT_GT(calls, kCalls);

  // Once nothing is queued any more, everything ends, however slowly the
  // cycle runs.
  std::vector<const AxoCommandBuffer*> buffers;
  for (std::uint32_t i = 0; i < kBufferAxes; ++i) buffers.push_back(bench.Axis(i)->commandBuffer);
  buffers.push_back(group.Buffer());
  EXPECT_TRUE(WaitCommandsEnded(buffers, kHangS)) << "every command ends";
  EXPECT_GT(Started(requesters), kStarted) << "commands ran";

  // Released before the bench takes the cycle down.
  for (std::uint32_t k = 0; k < requesters.size(); ++k) {
    const std::uint32_t target = k / kRequesters;
    if (target < kBufferAxes) {
      AxoAxisDetachCommand(bench.Axis(target), requesters[k]->Bufferable());
    } else {
      AxoGroupReleaseCommandId(group.Group(), requesters[k]->Bufferable());
    }
  }
  group.Release();
  bench.Stop();
}

// Absorption compacts the order list and moves commands into absorbed lists
// in Compute, while the blocks' thread appends and releases: both under the
// buffer's lock, so no command is lost or doubled and ThreadSanitizer sees
// no race.
TEST(BufferConcurrency, AppendAndReleaseMeetAbsorptionUnderTheBufferLock) {
  AxisBench bench;
  AxisBenchConfig config;
  config.createLock = 1;
  config.bufferLocks = 1;
  config.periodUs = 1000;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  AxoAxis* a = bench.Axis(0);
  // Three that merge at once, then a stream of two more (the buffer has 5
  // slots) appended behind them and released at random.
  constexpr std::uint32_t kFirst = 3, kMovers = 5;
  std::vector<std::unique_ptr<TestRequester>> r;
  for (std::uint32_t k = 0; k < kMovers; ++k) r.push_back(std::make_unique<TestRequester>(bench.Env()));
  // The first three run forwards to 3; the stream runs back from there, so
  // it merges among itself but never takes the first run's absorber.
  double target = 0.0;
  double step = 1.0;
  auto attach = [&](TestRequester& q) {
    target += step;
    const AxoCommandCfgPart1 cfg = MoveTo(target);
    return AxoAxisAttachCommand(a, q.Bufferable(), AXO_BUFFER_MODE_BLENDING_LOW, AXO_FB_POLICY_NORMAL, &cfg);
  };
  unsigned unexpected = 0;
  {
    // The first three on one line land before any Compute: they merge.
    HoldBuffer hold(a->commandBuffer);
    for (std::uint32_t k = 0; k < kFirst; ++k) unexpected += attach(*r[k]) != AXO_OK ? 1 : 0;
  }
  step = -0.01;
  std::thread blocks([&] {
    std::mt19937 random(58);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end) {
      TestRequester& q = *r[kFirst + random() % (kMovers - kFirst)];
      if (random() % 4 == 0) {
        AxoAxisDetachCommand(a, q.Bufferable());
      } else {
        const AXO_Result result = attach(q);
        if (result != AXO_OK && result != AXO_E_NO_COMMAND_SLOT) ++unexpected;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 800));
    }
  });
  blocks.join();
  EXPECT_EQ(unexpected, 0u);

  EXPECT_TRUE(WaitCommandsEnded({a->commandBuffer}, kHangS)) << "every command ends";
  {
    HoldBuffer hold(a->commandBuffer);
    // Each slot stands at most once in the order and in absorbed lists.
    const AxoCommandBuffer* b = a->commandBuffer;
    std::vector<int> seen(static_cast<std::size_t>(b->slotCount), 0);
    for (std::int32_t p = 0; p < b->orderCount; ++p) {
      if (b->order[p] >= 0 && b->order[p] < b->slotCount) ++seen[static_cast<std::size_t>(b->order[p])];
    }
    for (int n : seen) EXPECT_LE(n, 1);
    std::uint32_t absorbedCalls = 0;
    for (std::uint32_t i = 0; i < r[1]->Logged(); ++i) absorbedCalls += r[1]->Call(i).absorbed;
    EXPECT_GT(absorbedCalls, 0u) << "commands ran through their absorber";
  }
  for (const auto& q : r) AxoAxisDetachCommand(a, q->Bufferable());
  bench.Stop();
}

// The blended stream's length: short in the suite; QEL_BLEND_SOAK_MS asks
// for a longer soak (10,000 for the full one).
std::chrono::milliseconds BlendSoak() {
  const char* ms = std::getenv("QEL_BLEND_SOAK_MS");
  return std::chrono::milliseconds(ms != nullptr ? std::atol(ms) : 300);
}

// Four axes and a group on the 1 ms cycle; the blocks' thread keeps each
// requester's command queued with a random blending mode (and sometimes
// changes a waiting one) and takes back those that finished. The look-ahead
// pushes requests and the five workers run them as they come.
TEST(BufferConcurrency, BlendedStreamsMeetTheWorkers) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = kBufferAxes + 2;  // the last two are the group's members
  config.createLock = 1;
  config.bufferLocks = 1;
  config.periodUs = 1000;
  ASSERT_EQ(bench.Start(config), 0u);
  for (std::uint32_t i = 0; i < config.axes; ++i) {
    AxoAxis* a = bench.Axis(i);
    AxoAxisLockGuard lock(a);
    a->driveOutput.targetPower.value = 1;
    a->enablePositive = a->enableNegative = 1;
  }
  BenchGroup group;
  ASSERT_EQ(group.Make(bench.Env(), {bench.Axis(kBufferAxes), bench.Axis(kBufferAxes + 1)}), 0u);
  std::vector<AxoCommandBuffer*> buffers;
  for (std::uint32_t i = 0; i < kBufferAxes; ++i) buffers.push_back(bench.Axis(i)->commandBuffer);
  buffers.push_back(group.Buffer());

  std::vector<std::unique_ptr<TestRequester>> requesters;
  for (std::uint32_t k = 0; k < (kBufferAxes + 1) * kRequesters; ++k) {
    requesters.push_back(std::make_unique<TestRequester>(bench.Env()));
  }
  constexpr unsigned kQueued = 10;
  unsigned queued = 0;
  unsigned requests = 0;
  auto countRequests = [&requests] {
    for (const QelMessageRecord& m : KernelBench::Messages()) requests += m.code == kAxoBlendRequestMessage ? 1 : 0;
  };
  unsigned unexpected = 0;
  std::thread blocks([&] {
    std::mt19937 random(59);
    const AXO_BufferMode modes[] = {AXO_BUFFER_MODE_BUFFERED, AXO_BUFFER_MODE_BLENDING_LOW,
                                    AXO_BUFFER_MODE_BLENDING_PREVIOUS, AXO_BUFFER_MODE_BLENDING_NEXT,
                                    AXO_BUFFER_MODE_BLENDING_HIGH};
    const double aux[AXO_ENV_GROUP_MAX_AXES] = {};
    // The soak's time, and on until enough commands were queued (a command
    // is queued again only once its last one finished, in cycles) and the
    // look-ahead has asked its workers.
    const auto start = Clock::now();
    const auto soak = BlendSoak();
    for (;;) {
      if (requests == 0) countRequests();
      const auto now = Clock::now();
      if ((now >= start + soak && queued > kQueued && requests > 0) || now >= start + kHang) break;
      const std::uint32_t target = random() % (kBufferAxes + 1);
      TestRequester& r = *requesters[target * kRequesters + random() % kRequesters];
      AxoCommandBuffer* b = buffers[target];
      std::uint32_t state = AXO_COMMAND_FREE;
      {
        HoldBuffer hold(b);
        if (r.CommandId() != AXO_COMMAND_ID_NONE) state = b->slots[r.CommandId()]->state;
      }
      const bool take = state == AXO_COMMAND_FREE || state == AXO_COMMAND_FINISHED;
      const bool change = state == AXO_COMMAND_PENDING && random() % 4 == 0;
      const AXO_BufferMode mode = modes[random() % 5];
      const double position = static_cast<double>(random() % 40) / 10.0 - 2.0;
      AXO_Result result = AXO_OK;
      if (target < kBufferAxes) {
        AxoAxis* a = bench.Axis(target);
        const AxoCommandCfgPart1 cfg = MoveTo(position, 20 + random() % 60);
        if (take) {
          AxoAxisDetachCommand(a, r.Bufferable());
          result = AxoAxisAttachCommand(a, r.Bufferable(), mode, AXO_FB_POLICY_NORMAL, &cfg);
        } else if (change) {
          result = AxoAxisUpdateCommand(a, r.Bufferable(), &cfg);
        }
      } else {
        const double where[AXO_ENV_GROUP_MAX_AXES] = {position, static_cast<double>(random() % 40) / 10.0 - 2.0};
        const double epsilon[AXO_ENV_GROUP_MAX_AXES] = {0.1 + static_cast<double>(random() % 10) / 10.0};
        AxoCommandCfgPart4 cfg{};
        cfg.target = where;
        cfg.auxPoint = aux;
        cfg.velocityLimit = 30;
        cfg.accelerationLimit = 300;
        cfg.jerkLimit = 3000;
        cfg.transitionMode = 3;
        cfg.transitionParameter = epsilon;
        cfg.ext.movementType = AXOM_MOVEMENT_LINEAR;
        if (take) {
          AxoGroupReleaseCommandId(group.Group(), r.Bufferable());
          result = AxoGroupAppendCommand(group.Group(), r.Bufferable(), mode, AXO_FB_POLICY_NORMAL, &cfg);
        } else if (change) {
          result = AxoGroupUpdateCommand(group.Group(), r.Bufferable(), &cfg);
        }
      }
      if (take && result == AXO_OK) ++queued;
      if (result != AXO_OK && result != AXO_E_NO_COMMAND_SLOT && result != AXO_E_COMMAND_NOT_ACTIVE) ++unexpected;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
    }
  });
  blocks.join();
  EXPECT_EQ(unexpected, 0u);
  EXPECT_GT(queued, kQueued);

  EXPECT_TRUE(WaitCommandsEnded({buffers.begin(), buffers.end()}, kHangS)) << "every command ends";
  for (const auto& r : requesters) EXPECT_EQ(r->errors.load(), 0u) << "and finishes";
  // Once the last worker is idle, no request holds a sequence.
  for (const AxoCommandBuffer* b : buffers) {
    HoldBuffer hold(b);
    EXPECT_TRUE(WaitWorkerIdle(b, kHangS));
  }
  // The shared flag is the look-ahead's copy of the in-flight flag, taken
  // in each pass over the window: a command that finished before its last
  // request ended leaves it set until its requester's next command enters a
  // window (whose first pass frees it). Counted, not required to be 0.
  unsigned shared = 0;
  for (const auto& r : requesters) {
    tagAxoCommandSharedTransitionSequence* s = &r->Bufferable()->movable->backOptimised;
    const AxoSequenceLock lock(s, AxoSequenceLock::kLocked);
    EXPECT_EQ(s->requestId.load(), 0u);
    EXPECT_EQ(s->inFlight, 0);
    shared += s->shared.load();
  }
  countRequests();
  EXPECT_GT(requests, 0u) << "the look-ahead asked its workers";
  std::printf("blended soak: %u commands queued, %u requests seen, %u shared flags left\n", queued, requests,
              shared);

  for (std::uint32_t k = 0; k < requesters.size(); ++k) {
    const std::uint32_t target = k / kRequesters;
    if (target < kBufferAxes) {
      AxoAxisDetachCommand(bench.Axis(target), requesters[k]->Bufferable());
    } else {
      AxoGroupReleaseCommandId(group.Group(), requesters[k]->Bufferable());
    }
  }
  group.Release();
  bench.Stop();
}

// A block inside a buffer entry point holds the buffer's lock while the host
// rebuilds every buffer with AXO_EnvReconfigure from a third thread: the
// rebuild waits for the block (the cycle lock it holds does not stop
// blocks) and the buffer keeps the very lock the block holds, so the block
// never leaves a destroyed section nor works on freed slots; once it leaves,
// the rebuild ends and the new buffer takes commands.
TEST(BufferConcurrency, ReconfigureRebuildsEachBufferUnderItsOwnLockAndKeepsIt) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = 3;
  config.createLock = 1;
  config.bufferLocks = 1;
  config.periodUs = 1000;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();
  BenchGroup group;
  ASSERT_EQ(group.Make(bench.Env(), {bench.Axis(1), bench.Axis(2)}), 0u);
  struct Case {
    const char* text;
    AxoCommandBuffer* buffer;
  };
  const Case cases[] = {
      {"an axis's buffer", bench.Axis(0)->commandBuffer},
      {"a group's buffer", group.Buffer()},
  };
  for (const Case& c : cases) {
    QelOsalHandle* const lock = c.buffer->lock;
    ASSERT_NE(lock, nullptr) << c.text;
    std::atomic<bool> done{false};
    AxoEnvResult result = AXO_ENV_E_NULL;
    std::thread host;
    {
      HoldBuffer block(c.buffer);
      host = std::thread([&] {
        result = AXO_EnvReconfigure(bench.Env(), 4, 2, 0.001);
        done = true;
      });
      // However long the block stays, the rebuild waits for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(done.load()) << c.text << ": the rebuild waited for the block in the buffer";
    }
    host.join();
    EXPECT_EQ(result, AXO_ENV_OK) << c.text;
    EXPECT_EQ(c.buffer->lock, lock) << c.text << ": the buffer kept its lock";
    EXPECT_GT(c.buffer->slotCount, 0) << c.text << ": rebuilt";
  }
  TestRequester r(bench.Env());
  const AxoCommandCfgPart1 move = MoveTo(1);
  EXPECT_EQ(AxoAxisAttachCommand(bench.Axis(0), r.Bufferable(), AXO_BUFFER_MODE_BUFFERED, AXO_FB_POLICY_NORMAL, &move),
            AXO_OK);
  AxoAxisDetachCommand(bench.Axis(0), r.Bufferable());
  group.Release();
  bench.Stop();
}

}  // namespace
}  // namespace Qel::Axo::Test
