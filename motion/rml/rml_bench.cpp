// Targets, reported and not asserted: a fresh time-synchronised plan of
// three DOFs in at most 2 us (median over 100,000 seeded cases, the slowest at
// most ten times that), a fresh one-DOF position plan in 0.5 us, a
// three-DOF velocity plan in 0.35 us, and a continued call (the next cycle
// of a plan) in 40 ns per DOF plus 20 ns. Seeded random cases; the per-case
// benchmarks time each case on its own and print the slowest input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "case_source.h"
#include "motion_engine/rml/rml_generators.h"
#include "profile1d.h"

namespace {

using Case = rml::test::Case1D;
using rml::test::Put;

std::vector<Case> Cases(int count, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0), lim(0.2, 5.0);
  std::vector<Case> cases;
  for (int i = 0; i < count; ++i) {
    Case c;
    c.V = lim(rng);
    c.A = lim(rng);
    c.J = lim(rng);
    c.p0 = 5.0 * u(rng);
    c.pt = 5.0 * u(rng);
    c.v0 = 0.9 * c.V * u(rng);
    c.a0 = 0.9 * c.A * u(rng);
    c.vt = 0.9 * c.V * u(rng);
    cases.push_back(c);
  }
  return cases;
}

// Cases as the tests draw them (without the change of units), and cruising
// at a velocity limit to a target just ahead.
std::vector<Case> MixedCases(int count, uint32_t seed) {
  rml::test::CaseSource source(seed);
  std::mt19937_64 rng(seed + 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Case> cases;
  cases.reserve(count);
  for (int i = 0; i < count; ++i) {
    Case c = source.Next(false);
    if (unit(rng) < 0.03) {
      c.v0 = c.vt = unit(rng) < 0.5 ? c.V : -c.V;
      c.a0 = 0.0;
      c.pt = c.p0 + std::copysign(0.1 * unit(rng), c.v0);
    }
    cases.push_back(c);
  }
  return cases;
}

// Median, 90th and 99th percentiles and maximum in microseconds of cases timed one by
// one (the least of a few runs each, which drops interruptions), and the
// slowest case.
struct PerCase {
  double median, p90, p99, max;
  size_t slowest;
};

template <typename Run>
PerCase TimeEachCase(size_t count, Run&& run) {
  std::vector<double> us(count);
  for (size_t i = 0; i < count; ++i) {
    double best = HUGE_VAL;
    for (int r = 0; r < 3; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      run(i);
      best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    us[i] = best;
  }
  const size_t slowest = static_cast<size_t>(std::max_element(us.begin(), us.end()) - us.begin());
  std::vector<double> sorted = us;
  std::sort(sorted.begin(), sorted.end());
  return {sorted[count / 2], sorted[count * 9 / 10], sorted[count * 99 / 100], sorted.back(), slowest};
}

void Report(benchmark::State& state, const PerCase& r) {
  state.counters["median_us"] = r.median;
  state.counters["p90_us"] = r.p90;
  state.counters["p99_us"] = r.p99;
  state.counters["max_us"] = r.max;
  state.counters["max_over_median"] = r.max / r.median;
}

void PrintCase(const char* name, const Case& c) { std::printf("%s %s\n", name, rml::test::Describe(c).c_str()); }

constexpr size_t kPerCaseCount = 100000;

const std::vector<Case>& Random() {
  static const std::vector<Case> cases = Cases(1024, 1213);
  return cases;
}

// Runs `plan(case, segments, duration)` over the random cases in turn.
template <typename Plan>
void OverRandomCases(benchmark::State& state, Plan plan) {
  const auto& cases = Random();
  TypeIVRMLMath::MotionPolynomials seg;
  double T;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(plan(cases[i++ & 1023], &seg, &T));
}

void BM_PositionPlan1D(benchmark::State& state) {
  OverRandomCases(state, [](const Case& c, TypeIVRMLMath::MotionPolynomials* seg, double* T) {
    return rml::core::PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, seg, T);
  });
}
BENCHMARK(BM_PositionPlan1D);

// The slowest case of a seeded search over many random cases, planned again.
void BM_PositionPlan1DSlowestCase(benchmark::State& state) {
  static const Case slowest = [] {
    const auto cases = Cases(20000, 77);
    TypeIVRMLMath::MotionPolynomials seg;
    double T;
    Case worst = cases[0];
    double worst_ns = 0.0;
    for (const Case& c : cases) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < 5; ++k) rml::core::PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &seg, &T);
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      if (ns > worst_ns) {
        worst_ns = ns;
        worst = c;
      }
    }
    return worst;
  }();
  TypeIVRMLMath::MotionPolynomials seg;
  double T;
  for (auto _ : state) {
    const Case& c = slowest;
    benchmark::DoNotOptimize(rml::core::PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &seg, &T));
  }
}
BENCHMARK(BM_PositionPlan1DSlowestCase);

void BM_VelocityPlan1D(benchmark::State& state) {
  OverRandomCases(state, [](const Case& c, TypeIVRMLMath::MotionPolynomials* seg, double* T) {
    return rml::core::PlanVelocity({c.p0, c.v0, c.a0}, c.vt, c.A, c.J, seg, T);
  });
}
BENCHMARK(BM_VelocityPlan1D);

void BM_Sample1D(benchmark::State& state) {
  const auto& cases = Random();
  std::vector<TypeIVRMLMath::MotionPolynomials> plans(64);
  std::vector<double> times(64);
  for (int k = 0; k < 64; ++k) {
    const Case& c = cases[k];
    rml::core::PlanPosition({c.p0, c.v0, c.a0}, c.pt, c.vt, c.V, c.A, c.J, &plans[k], &times[k]);
  }
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & 63;
    benchmark::DoNotOptimize(rml::core::Sample(plans[k], times[k] * 0.37));
  }
}
BENCHMARK(BM_Sample1D);

// A generator of three DOFs with its records and the given synchronisation.
struct Generator3Dof {
  explicit Generator3Dof(uint8_t sync) { flags.sync_behaviour = sync; }
  TypeIVRMLPosition gen{3, 0.001};
  rml::RMLPositionInputParameters in{3};
  rml::RMLPositionOutputParameters out{3};
  rml::RMLPositionFlags flags;
};

void Fill(rml::RMLPositionInputParameters& in, size_t i) {
  const auto& cases = Random();
  for (unsigned d = 0; d < 3; ++d) Put(in, d, cases[(i + d) & 1023]);
}

// The generator with its records, three DOFs per call; the argument is the
// synchronisation behaviour (1 time, 3 none).
void BM_PositionGenerator3Dof(benchmark::State& state) {
  Generator3Dof g(static_cast<uint8_t>(state.range(0)));
  auto& [gen, in, out, flags] = g;
  size_t i = 0;
  for (auto _ : state) {
    Fill(in, i);
    i += 3;
    benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
  }
}
BENCHMARK(BM_PositionGenerator3Dof)->Arg(rml::kSyncTimeOnly)->Arg(rml::kSyncNone);

// A fresh plan of three DOFs per case (a new calculation every time), each of
// 100,000 seeded cases timed on its own: median, 90th percentile, slowest and
// the slowest case's input. The argument is the synchronisation behaviour
// (1 time, 3 none).
void BM_PositionGenerator3DofPerCase(benchmark::State& state) {
  static const std::vector<Case> cases = MixedCases(3 * kPerCaseCount, 20261213);
  Generator3Dof g(static_cast<uint8_t>(state.range(0)));
  auto& [gen, in, out, flags] = g;
  PerCase r{};
  for (auto _ : state) {
    r = TimeEachCase(kPerCaseCount, [&](size_t i) {
      for (unsigned d = 0; d < 3; ++d) Put(in, d, cases[3 * i + d]);
      benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
    });
  }
  Report(state, r);
  std::printf("slowest case %zu of BM_PositionGenerator3DofPerCase/%d:\n", r.slowest, static_cast<int>(state.range(0)));
  for (unsigned d = 0; d < 3; ++d) PrintCase("  dof", cases[3 * r.slowest + d]);
}
BENCHMARK(BM_PositionGenerator3DofPerCase)->Arg(rml::kSyncTimeOnly)->Arg(rml::kSyncNone)->Iterations(1);

// A fresh one-DOF position plan through the generator, per case.
void BM_PositionGenerator1DofPerCase(benchmark::State& state) {
  static const std::vector<Case> cases = MixedCases(kPerCaseCount, 77);
  TypeIVRMLPosition gen(1, 0.001);
  rml::RMLPositionInputParameters in(1);
  rml::RMLPositionOutputParameters out(1);
  const rml::RMLPositionFlags flags;
  PerCase r{};
  for (auto _ : state) {
    r = TimeEachCase(kPerCaseCount, [&](size_t i) {
      Put(in, 0, cases[i]);
      benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
    });
  }
  Report(state, r);
  PrintCase("slowest case of BM_PositionGenerator1DofPerCase:", cases[r.slowest]);
}
BENCHMARK(BM_PositionGenerator1DofPerCase)->Iterations(1);

// A fresh three-DOF velocity plan (time synchronised), per case.
void BM_VelocityGenerator3DofPerCase(benchmark::State& state) {
  static const std::vector<Case> cases = MixedCases(3 * kPerCaseCount, 4711);
  TypeIVRMLVelocity gen(3, 0.001);
  rml::RMLVelocityInputParameters in(3);
  rml::RMLVelocityOutputParameters out(3);
  rml::RMLVelocityFlags flags;
  flags.sync_behaviour = rml::kSyncTimeOnly;
  PerCase r{};
  for (auto _ : state) {
    r = TimeEachCase(kPerCaseCount, [&](size_t i) {
      for (unsigned d = 0; d < 3; ++d) Put(in, d, cases[3 * i + d]);
      benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
    });
  }
  Report(state, r);
  std::printf("slowest case %zu of BM_VelocityGenerator3DofPerCase (target position and velocity limit unused):\n", r.slowest);
  for (unsigned d = 0; d < 3; ++d) PrintCase("  dof", cases[3 * r.slowest + d]);
}
BENCHMARK(BM_VelocityGenerator3DofPerCase)->Iterations(1);

// Phase synchronisation: collinear random cases along random directions.
void BM_PositionGeneratorPhase3Dof(benchmark::State& state) {
  const auto& cases = Random();
  Generator3Dof g(rml::kSyncPhaseOnly);
  auto& [gen, in, out, flags] = g;
  size_t i = 0;
  for (auto _ : state) {
    const Case& c = cases[i & 1023];
    const Case& dir = cases[(i + 1) & 1023];
    const double u[3] = {dir.p0, dir.pt, dir.vt + 0.1};
    for (unsigned d = 0; d < 3; ++d) {
      in.selection[d] = true;
      in.current_position[d] = c.p0;
      in.current_velocity[d] = c.v0 * u[d];
      in.current_acceleration[d] = c.a0 * u[d];
      in.target_position[d] = c.p0 + (c.pt - c.p0) * u[d];
      in.target_velocity[d] = c.vt * u[d] * 0.1;
      in.max_velocity[d] = c.V;
      in.max_acceleration[d] = c.A;
      in.max_jerk[d] = c.J;
    }
    ++i;
    benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
  }
}
BENCHMARK(BM_PositionGeneratorPhase3Dof);

// A continued online call: the new state fed back, the plan advanced by one
// cycle. The argument is the DOF count (the cost per DOF and the rest).
void BM_PositionGeneratorContinue(benchmark::State& state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  const auto& cases = Random();
  TypeIVRMLPosition gen(n, 0.001);
  rml::RMLPositionInputParameters in(n), start(n);
  rml::RMLPositionOutputParameters out(n);
  rml::RMLPositionFlags flags;
  flags.sync_behaviour = rml::kSyncTimeOnly;
  for (unsigned d = 0; d < n; ++d) Put(start, d, cases[d]);
  in = start;
  for (auto _ : state) {
    if (gen.GetNextStateOfMotion(in, &out, flags, false) != 0) {
      in = start;
      continue;
    }
    for (unsigned d = 0; d < n; ++d) {
      in.current_position[d] = out.new_position[d];
      in.current_velocity[d] = out.new_velocity[d];
      in.current_acceleration[d] = out.new_acceleration[d];
    }
  }
}
BENCHMARK(BM_PositionGeneratorContinue)->Arg(1)->Arg(3)->Arg(6);

void BM_VelocityGenerator3Dof(benchmark::State& state) {
  const auto& cases = Random();
  TypeIVRMLVelocity gen(3, 0.001);
  rml::RMLVelocityInputParameters in(3);
  rml::RMLVelocityOutputParameters out(3);
  rml::RMLVelocityFlags flags;
  flags.sync_behaviour = rml::kSyncTimeOnly;
  size_t i = 0;
  for (auto _ : state) {
    for (unsigned d = 0; d < 3; ++d) Put(in, d, cases[(i + d) & 1023]);
    i += 3;
    benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
  }
}
BENCHMARK(BM_VelocityGenerator3Dof);

// The slowest time-synchronised 3-DOF plan a seeded search finds, reported
// as a counter (microseconds) beside the repeated plan of that case.
void BM_PositionGeneratorTimeSyncSlowestCase(benchmark::State& state) {
  Generator3Dof g(rml::kSyncTimeOnly);
  auto& [gen, in, out, flags] = g;
  size_t worst = 0;
  double worst_time = 0.0;
  for (size_t i = 0; i < 1024; ++i) {
    Fill(in, i);
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < 3; ++r) benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 3;
    if (t > worst_time) {
      worst_time = t;
      worst = i;
    }
  }
  Fill(in, worst);
  for (auto _ : state) benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
  state.counters["case"] = static_cast<double>(worst);
}
BENCHMARK(BM_PositionGeneratorTimeSyncSlowestCase);

// The same search over another seed's cases, whose durations are blocked
// more often: non-zero start and target velocities on short moves.
void BM_PositionGeneratorTimeSyncSlowestShortMove(benchmark::State& state) {
  static const auto cases = Cases(3072, 4242);
  Generator3Dof g(rml::kSyncTimeOnly);
  auto& [gen, in, out, flags] = g;
  auto fill = [&](size_t i) {
    for (unsigned d = 0; d < 3; ++d) {
      const Case& c = cases[3 * i + d];
      in.selection[d] = true;
      in.current_position[d] = c.p0;
      in.current_velocity[d] = c.v0;
      in.current_acceleration[d] = c.a0;
      in.target_position[d] = c.p0 + 0.1 * (c.pt - c.p0);
      in.target_velocity[d] = c.vt;
      in.max_velocity[d] = c.V;
      in.max_acceleration[d] = c.A;
      in.max_jerk[d] = c.J;
    }
  };
  size_t worst = 0;
  double worst_time = 0.0;
  for (size_t i = 0; i < 1024; ++i) {
    fill(i);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t > worst_time) {
      worst_time = t;
      worst = i;
    }
  }
  fill(worst);
  for (auto _ : state) benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
  state.counters["case"] = static_cast<double>(worst);
}
BENCHMARK(BM_PositionGeneratorTimeSyncSlowestShortMove);

// A case that once took milliseconds: the first DOF is just past the end of
// a motion at full velocity and must turn back; the second releases its
// acceleration near the target. The other DOFs stretch to the first's time.
void BM_PositionGeneratorTimeSyncTurnBack(benchmark::State& state) {
  Generator3Dof g(rml::kSyncTimeOnly);
  auto& [gen, in, out, flags] = g;
  const double p[3] = {0.0192, -1.6e-7, 0.0}, v[3] = {-0.8, -3.2e-4, 0.0}, a[3] = {1.28e-4, -0.32, 0.0};
  const double pt[3] = {0.01, 0.0, 0.0}, vt[3] = {-0.8, 0.0, 0.0};
  for (unsigned d = 0; d < 3; ++d) {
    in.selection[d] = true;
    in.current_position[d] = p[d];
    in.current_velocity[d] = v[d];
    in.current_acceleration[d] = a[d];
    in.target_position[d] = pt[d];
    in.target_velocity[d] = vt[d];
    in.max_velocity[d] = 1.0;
    in.max_acceleration[d] = 10.0;
    in.max_jerk[d] = 100.0;
  }
  for (auto _ : state) benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
}
BENCHMARK(BM_PositionGeneratorTimeSyncTurnBack);

// Once 120 us, 55 times the median: the first DOF cruises exactly at -V with
// its target just ahead, the others start with the acceleration against the
// change of velocity.
void BM_PositionGeneratorTimeSyncCruiseAtTheLimit(benchmark::State& state) {
  Generator3Dof g(rml::kSyncTimeOnly);
  auto& [gen, in, out, flags] = g;
  const Case cases[3] = {{0.011514465574273092, -19.755787866090202, 0.0, 0.0087308675792996133, -19.755787866090202,
                          19.755787866090202, 0.23678567187888219, 7.8305129291293696},
                         {-0.97141976917217776, -1.1472520390301919, 3.9514384059973438, -0.14124864321654645,
                          1.0599231694564977, 8.5437355998887625, 4.6928729066699182, 8.5577336920225946},
                         {-0.12693443106160993, 5.6778538090596671, -0.79412703557783437, -0.19769776308398537,
                          3.3757677229189356, 9.98595247942038, 0.79412703557783437, 0.40432524229065919}};
  for (unsigned d = 0; d < 3; ++d) Put(in, d, cases[d]);
  for (auto _ : state) benchmark::DoNotOptimize(gen.GetNextStateOfMotion(in, &out, flags));
}
BENCHMARK(BM_PositionGeneratorTimeSyncCruiseAtTheLimit);

void BM_PositionGeneratorSample3Dof(benchmark::State& state) {
  TypeIVRMLPosition gen(3, 0.001);
  rml::RMLPositionInputParameters in(3);
  rml::RMLPositionOutputParameters out(3);
  for (unsigned d = 0; d < 3; ++d) {
    in.selection[d] = true;
    in.current_velocity[d] = 0.3;
    in.current_acceleration[d] = -0.2;
    in.target_position[d] = 1.0 + d;
    in.target_velocity[d] = 0.1;
    in.max_velocity[d] = in.max_acceleration[d] = in.max_jerk[d] = 1.0;
  }
  gen.GetNextStateOfMotion(in, &out, rml::RMLPositionFlags{});
  double t = 0.0;
  for (auto _ : state) {
    t = t > 5.0 ? 0.0 : t + 0.001;
    benchmark::DoNotOptimize(gen.GetNextStateOfMotionAtTime(t, &out));
  }
}
BENCHMARK(BM_PositionGeneratorSample3Dof);

}  // namespace
