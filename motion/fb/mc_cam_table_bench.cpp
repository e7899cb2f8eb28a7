// Targets: reading a binary image of 10,000 segments and parsing and
// converting a CSV text of 10,000 rows (neither in the motion cycle);
// AXO_CamTableGetSlaveState per call under 200 ns on x86-64 (Release);
// AXO_CamTableComputeSlaveLimits (20,001 evaluations).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "cam_images.h"
#include "motion_engine/axo_cam_table.h"

namespace {

// The registry stand-in only checks the entity for null.
QelRefRegistryEntity* Entity() {
  static int entity;
  return reinterpret_cast<QelRefRegistryEntity*>(&entity);
}

// The release runs with the timer paused, so only creation is measured, and each table is gone
// before the next one is built.
void BM_CamRefCreateBinary10000(benchmark::State& state) {
  const std::vector<std::uint8_t> image = Qel::Axo::Test::LongCamImage(10000);
  for (auto _ : state) {
    std::uint32_t handle = 0;
    if (AXO_CamRefCreate(Entity(), image.data(), static_cast<std::uint32_t>(image.size()), &handle) != AXO_OK) {
      state.SkipWithError("image refused");
      return;
    }
    state.PauseTiming();
    AXO_CamRefRelease(Entity(), handle);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CamRefCreateBinary10000)->Unit(benchmark::kMillisecond);

// Masters are 1 apart and slaves rise by 0.5, so the inner rows' slope of 0.5 matches the line
// through them, while the two end rows have slope 0. Row 2 reads 2.0, 1.000000, POLYNOM, 0.500, 0.
// The 10,000 rows make 9,999 segments.
void BM_CamRefCreateFromCsv10000(benchmark::State& state) {
  std::string text = "# 10,000 rows\n0,2,0,0\n";
  for (int i = 0; i < 10000; ++i) {
    char row[96];
    const double slope = i == 0 || i == 9999 ? 0.0 : 0.5;
    std::snprintf(row, sizeof row, "%d.0, %.6f, POLYNOM, %.3f, 0\n", i, 0.5 * i, slope);
    text += row;
  }
  for (auto _ : state) {
    std::uint32_t handle = 0;
    if (AXO_CamRefCreateFromCsv(Entity(), text.data(), static_cast<std::uint32_t>(text.size()), &handle) != AXO_OK) {
      state.SkipWithError("text refused");
      return;
    }
    state.PauseTiming();
    AXO_CamRefRelease(Entity(), handle);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CamRefCreateFromCsv10000)->Unit(benchmark::kMillisecond);

// A table of 100 cubic segments.
struct Table {
  std::uint32_t handle = 0;
  // Built before the timed loop and released by the destructor after it, so neither counts in the
  // measurement.
  Table() {
    const std::vector<std::uint8_t> image = Qel::Axo::Test::LongCamImage(100);
    AXO_CamRefCreate(Entity(), image.data(), static_cast<std::uint32_t>(image.size()), &handle);
  }
  ~Table() { AXO_CamRefRelease(Entity(), handle); }
};

void BM_CamTableGetSlaveState(benchmark::State& state) {
  Table table;
  double master = -37.5;
  for (auto _ : state) {
    double p = 0, v = 0, a = 0;
    benchmark::DoNotOptimize(AXO_CamTableGetSlaveState(Entity(), table.handle, &p, &v, &a, master));
    benchmark::DoNotOptimize(p);
    // The master moves on with each call, so calls reach different segments. Once it has left the
    // table's range, each call also pays for the two end evaluations of the periodic extension.
    master += 0.731;
  }
}
BENCHMARK(BM_CamTableGetSlaveState);

// Asking for all three limits costs no extra evaluations, as each pass computes all three anyway.
void BM_CamTableComputeSlaveLimits(benchmark::State& state) {
  Table table;
  for (auto _ : state) {
    double v = 0, a = 0, j = 0;
    benchmark::DoNotOptimize(AXO_CamTableComputeSlaveLimits(Entity(), table.handle, &v, &a, &j, 10.0));
  }
}
BENCHMARK(BM_CamTableComputeSlaveLimits)->Unit(benchmark::kMicrosecond);

}  // namespace
