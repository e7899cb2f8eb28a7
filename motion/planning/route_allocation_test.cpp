// Routes, plans, iterators and measurements live in fixed storage: once a
// builder exists, nothing touches the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "motion_engine/planning/route_builder.h"
#include "motion_engine/planning/route_math.h"

namespace {
// Only ever goes up, so a block that is allocated and freed again still shows as a difference.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// These operators pair malloc with free by design; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1);
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qel::axo;

TEST(RouteAllocation, PlansRoutesAndSamplingStayOffTheHeap) {
  Route1DProc builder(0.001);
  const Constraints limits{1.0, 2.0, 10.0};
  const std::size_t before = g_allocations.load();
  ASSERT_GT(before, 0u) << "the builder's generators allocate: the counter must have seen them";
  // Repeating the calls on one builder also covers the reuse of its generators and records after
  // earlier successes and a failure.
  for (int i = 0; i < 3; ++i) {
    // The ramp from the limit 1 to the target speed 2 covers about 1.05, so the approach aims at
    // about 8.95.
    auto to_pos = builder.BuildRouteToPos({0, 0, 0}, {10, 2, 0}, limits, 0);  // with the join
    ASSERT_TRUE(to_pos);
    auto to_vel = builder.BuildRouteToVel({0, 0, 0}, {0, 1, 0}, limits, 0);
    ASSERT_TRUE(to_vel);
    // Slowing from 5 to 1 alone covers about 1.5, far beyond 0.01, so this takes the overshoot
    // exit, which must not allocate either.
    EXPECT_FALSE(builder.BuildRouteToPos({0, 5, 0}, {0.01, 1, 0}, {10, 10, 100}, 0));
    Route1D copy = *to_pos;
    EXPECT_TRUE(copy.IsValid());
    auto it = Route1D::Iterator::Create(copy, 0.001, 0.0);
    ASSERT_TRUE(it);
    EXPECT_TRUE(it->StateAtTime(0.5, true));
    EXPECT_FALSE(it->StateAtTime(-1.0, false));
    const auto m = math::CalculateMaxAccJerkBasedOnBuiltPolynoms(1.0, 10.0, *to_pos);
    EXPECT_GT(m.first, 0.0);
  }
  EXPECT_EQ(g_allocations.load(), before);
}

}  // namespace
