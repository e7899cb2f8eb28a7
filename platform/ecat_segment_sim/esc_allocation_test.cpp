// Frames through the segment run in the master's cycle: no path of the wire
// side or the clocks may touch the heap.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "esc_test_frame.h"
#include "qel_test_support/counting_allocator.h"

namespace ecatsim {
namespace {

using esctest::Bytes;
using esctest::TestFrame;

TEST(EscAllocation, FramesOfEveryKindAllocateNothing) {
  std::vector<SlaveDescription> d(64);
  for (std::size_t k = 0; k < d.size(); ++k) {
    d[k].driftPpm = static_cast<double>(k) - 32;
    d[k].dc32 = k % 3 == 1;
    d[k].dc64 = k % 3 == 0;
  }
  // A branch: slave 49 alone on slave 48's port 3, the line going on from
  // its port 1; slave 30 hangs on slave 29's port 2.
  d[49].upstreamPort = 3;
  d[50].upstreamSlave = 48;
  d[30].upstreamPort = 2;
  auto segment = Segment::Create(d, TopologyDescription{.ring = true});
  ASSERT_NE(segment, nullptr);
  TestFrame lrw;
  lrw.Add(kLrw, 0, 0, Bytes(1400, 0x5A));
  TestFrame clocks;
  clocks.Add(kBwr, 0, kRegDcReceiveTime, Bytes(4, 0))
      .Add(kArmw, 0, kRegDcSystemTime, Bytes(8, 0))
      .Add(kBwr, 0, kRegDlLoopControl, {0})
      .Add(kBwr, 0, kRegRxErrorCounters, {0});
  TestFrame invalid;
  invalid.Add(kBrd, 0, 0, {0});
  invalid.Span()[14] = 0xFF;
  std::vector<std::vector<uint8_t>> frames = {lrw.All(), clocks.All(), invalid.All()};
  std::vector<uint8_t> work(kMaxFrameSize);
  FrameRoute route;
  const std::size_t before = qel_test::AllocationCount();
  ASSERT_GT(before, 0u) << "the counter sees the segment being built";
  for (int round = 0; round < 4; ++round) {
    if (round == 2) segment->SetCable(20, false);
    if (round == 3) segment->SetPowered(40, false);
    for (const auto& f : frames) {
      for (uint16_t channel = 0; channel < 2; ++channel) {
        std::copy(f.begin(), f.end(), work.begin());
        segment->Process(std::span(work.data(), f.size()), channel, &route);
        segment->Advance(10000);
        // The clock model's test queries and the clock-jump fault too.
        int64_t delay = 0;
        uint64_t system = 0;
        segment->PropagationDelay(63, &delay);
        segment->SystemTimeAt(63, segment->Now(), &system);
        segment->StepClock(63, -5);
      }
    }
  }
  EXPECT_EQ(qel_test::AllocationCount() - before, 0u);
  EXPECT_GT(segment->Counters().processed, 0u);
  EXPECT_GT(segment->Counters().invalid, 0u);
}

}  // namespace
}  // namespace ecatsim
