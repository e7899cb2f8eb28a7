/*
 * Measures polynomial evaluation, root solving and lookup in a piecewise function, and fails a run
 * whose loop allocates. Each benchmark builds its data first and only then creates the guard,
 * which compares the host allocator's count at its start with the one at its end. Inputs vary or
 * are hidden from the optimizer, so the work is repeated in every pass.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "curve_math/multi_function.h"
#include "curve_math/polynom.h"
#include "qel_test_support/host_alloc_counter.h"

namespace {

using qel::math::MultiFunction;
using qel::math::Polynom;

// Marks the run as failed when the measured loop touched the heap.
class NoHeap {
 public:
  explicit NoHeap(benchmark::State& state) : state_(state), start_(qel_test::HostAllocCount()) {}
  ~NoHeap() {
    if (qel_test::HostAllocCount() != start_) state_.SkipWithError("heap allocation in the measured loop");
  }

 private:
  benchmark::State& state_;
  std::size_t start_;
};

void BM_PolynomValWithDerivatives(benchmark::State& state) {
  const Polynom p(std::vector<double>{1, -2, 0.5, 3, -0.25, 0.125}, 0.3);
  double x = 0.1;
  NoHeap guard(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.val(x));
    benchmark::DoNotOptimize(p.derivative_first_val(x));
    benchmark::DoNotOptimize(p.derivative_second_val(x));
    x += 1e-6;
  }
}
BENCHMARK(BM_PolynomValWithDerivatives);

// 6 - 11x + 6x^2 - x^3 = (1 - x)(2 - x)(3 - x), with the roots 1, 2 and 3.
void BM_SolveCubic(benchmark::State& state) {
  std::array<double, 4> c{6, -11, 6, -1};
  NoHeap guard(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(Polynom::solve(c, 1e-9));
  }
}
BENCHMARK(BM_SolveCubic);

void BM_SolveQuartic(benchmark::State& state) {
  // (x + 1.5)(x - 0.25)(x - 2)(x - 7)
  std::array<double, 5> c{-5.25, 17.125, -3.625, -7.75, 1};
  NoHeap guard(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(Polynom::solve(c, 1e-9));
  }
}
BENCHMARK(BM_SolveQuartic);

void BM_MultiFunctionValCamTable(benchmark::State& state) {
  std::vector<double> xs;
  std::vector<double> ys;
  for (int i = 0; i <= 1000; ++i) {
    xs.push_back(i * 0.01);
    ys.push_back((i % 7) * 0.1);
  }
  const MultiFunction cam(xs, ys);
  double x = 0.0;
  NoHeap guard(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cam.val(x));
    x += 0.0037;
    // Wraps back into the table's range of 0 to 10. A step of 0.0037 against a spacing of 0.01
    // visits each piece two or three times per round.
    if (x > 10.0) x -= 10.0;
  }
}
BENCHMARK(BM_MultiFunctionValCamTable);

}  // namespace
