// One simulated-drive read and write, as an axis does per cycle (target: under 200 nanoseconds).
#include <benchmark/benchmark.h>

#include "drive_simulation/drive_sim.h"

namespace {

// Creation and attach run once before the timed loop, so an iteration costs one read followed by
// one write on a single attached drive.
void BM_DriveReadWrite(benchmark::State& state) {
  QelDriveSim* sim = nullptr;
  void* context = nullptr;
  if (QelDriveSimCreate(1, 64, &sim) != 0) {
    state.SkipWithError("no drive object");
    return;
  }
  AxoDriveProfile* p = QelDriveSimProfile(sim);
  // The object exists by now, so this exit has to release it; the exit above has nothing to free.
  if (p->attach(p, &context, 0) != 0) {
    QelDriveSimRelease(sim);
    state.SkipWithError("attach refused");
    return;
  }
  AxoDriveInputRecord in{};
  for (AxoDriveItem* item : {&in.faultState, &in.errorState, &in.powerInhibit, &in.input4, &in.powerOnReadiness,
                             &in.actualPower, &in.actualPositionRaw, &in.actualVelocityRaw, &in.input11, &in.input12}) {
    item->request = item->request2 = 1;
  }
  AxoDriveOutputRecord out{};
  out.targetPositionRaw.request = out.targetVelocityRaw.request = out.targetPower.request = 1;
  std::int32_t target = 0;
  for (auto _ : state) {
    // A new target in each pass keeps the position moving, so the derived velocity comes from a
    // real change.
    out.targetPositionRaw.value = ++target;
    benchmark::DoNotOptimize(p->read(p->argument, context, &in));
    benchmark::DoNotOptimize(p->write(p->argument, context, &out));
  }
  QelDriveSimRelease(sim);
}
BENCHMARK(BM_DriveReadWrite);

}  // namespace
