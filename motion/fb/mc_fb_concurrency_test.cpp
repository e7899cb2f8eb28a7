// Halt blocks run on their own thread, as the proxy server's state thread
// runs them, while the periodic cycle runs with buffer and axis locks:
// edges, updates, aborting moves and releases of busy blocks meet the
// engine's calls into the blocks. ThreadSanitizer sees no race (the command
// state and its code are atomics, the rest is published by the buffer's
// lock), nothing deadlocks, every block's outputs pass the flag checker, and
// a released block gets no call. Cam tables created from several threads at
// once each get a name of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "cam_images.h"
#include "command_bench.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_fb_halt.h"

namespace Qel::Axo::Test {
namespace {

constexpr std::uint32_t kAxes = 2;
constexpr auto kStream = std::chrono::milliseconds(1500);

TEST(FbConcurrency, BlocksOnTheirOwnThreadMeetThePeriodicCycle) {
  AxisBench bench;
  AxisBenchConfig config;
  config.axes = kAxes;
  config.createLock = 1;
  config.bufferLocks = 1;
  config.periodUs = 1000;
  ASSERT_EQ(bench.Start(config), 0u);
  bench.PowerAll();

  using HaltRunner = BlockRunner<AXO_FbHalt>;
  std::vector<std::unique_ptr<TestRequester>> moves;
  for (std::uint32_t a = 0; a < kAxes; ++a) moves.push_back(std::make_unique<TestRequester>(bench.Env()));
  std::vector<std::string> faults;
  std::uint32_t releases = 0;
  std::uint32_t ends = 0;
  std::thread blocks([&] {
    std::mt19937 random(74);
    std::vector<std::unique_ptr<HaltRunner>> halts;
    auto make = [&](std::uint32_t i) {
      auto h = std::make_unique<HaltRunner>(AXO_FbHaltCreate, AXO_FbHaltRelease);
      if (h->Make(bench.Registry()) != AXO_OK) return h;
      (*h)->Axis = bench.Handle(i % kAxes);
      (*h)->Deceleration = 200.0 + 100.0 * (random() % 3);
      (*h)->Jerk = 4000.0;
      (*h)->BufferMode = static_cast<AXO_BufferMode>(random() % 3);
      return h;
    };
    for (std::uint32_t i = 0; i < 2 * kAxes; ++i) halts.push_back(make(i));
    auto check = [&](HaltRunner& h) {
      const std::string found = CheckFlags(h.Rows());
      if (!found.empty()) faults.push_back(found);
      for (const RunRow& r : h.Rows()) ends += r.done + r.aborted;
    };
    const auto end = std::chrono::steady_clock::now() + kStream;
    while (std::chrono::steady_clock::now() < end) {
      const std::uint32_t i = random() % halts.size();
      const std::uint32_t axis = i % kAxes;
      switch (random() % 8) {
        case 0: {
          // A move that takes the axis from every Halt on it. Taking a running
          // move away lets the axis queue its own maintain-velocity command,
          // which takes the axis too.
          for (std::uint32_t k = axis; k < halts.size(); k += kAxes) halts[k]->NoteLaterCommand();
          AxoAxisDetachCommand(bench.Axis(axis), moves[axis]->Bufferable());
          const AxoCommandCfgPart1 cfg = MoveTo(static_cast<double>(random() % 20));
          AxoAxisAttachCommand(bench.Axis(axis), moves[axis]->Bufferable(), AXO_BUFFER_MODE_ABORTING,
                               AXO_FB_POLICY_NORMAL, &cfg);
          break;
        }
        case 1:
          // Released, busy or not, and made again.
          check(*halts[i]);
          halts[i] = make(i);
          ++releases;
          break;
        case 2:
          (*halts[i])->Deceleration += 10.0;
          [[fallthrough]];
        default: {
          HaltRunner& h = *halts[i];
          const std::uint8_t execute = random() % 4 == 0 ? static_cast<std::uint8_t>(!h->Execute) : h->Execute;
          if (h->Execute == 0 && execute != 0) {
            // The starting block too: a command queued into a released slot
            // takes that slot's old place in the order, which may lie ahead
            // of an older Aborting command that then supersedes it.
            for (std::uint32_t k = axis; k < halts.size(); k += kAxes) halts[k]->NoteLaterCommand();
          }
          h.Run(execute);
          break;
        }
      }
      std::this_thread::yield();
    }
    for (auto& h : halts) check(*h);
    halts.clear();
  });
  blocks.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_GT(releases, 0u);
  EXPECT_GT(ends, 0u);
  bench.Stop();  // the cycle ends before the requesters go
}

// A number shared by two creators would make the second attach fail (259).
TEST(FbConcurrency, CamTablesCreatedInSeveralThreadsGetNamesOfTheirOwn) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  const std::vector<std::uint8_t> image = RisingCamImage();
  const std::string text = "0,2,0,0\n0,0,POLYNOM,0,0\n1,1,POLYNOM,0,0\n2,2,POLYNOM,0,0\n";
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::vector<std::uint32_t>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::uint32_t h = 0;
        const AXO_Result r =
            i % 2 == 0
                ? AXO_CamRefCreate(bench.Registry(), image.data(), static_cast<std::uint32_t>(image.size()), &h)
                : AXO_CamRefCreateFromCsv(bench.Registry(), text.data(), static_cast<std::uint32_t>(text.size()), &h);
        if (r == AXO_OK) handles[t].push_back(h);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& own : handles) {
    EXPECT_EQ(own.size(), static_cast<std::size_t>(kEach));
    for (std::uint32_t h : own) EXPECT_EQ(AXO_CamRefRelease(bench.Registry(), h), AXO_OK);
  }
}

}  // namespace
}  // namespace Qel::Axo::Test
