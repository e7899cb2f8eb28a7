// One handle lookup (target: under 100 nanoseconds).
#include <benchmark/benchmark.h>

#include "object_registry/qel_ref_registry.h"

namespace {

void BM_RegistryAt(benchmark::State& state) {
  int entity = 0;
  int object = 0;
  auto* registry = reinterpret_cast<QelRefRegistryEntity*>(&entity);
  uint32_t h = 0;
  if (QelRefRegistryAttachObject(registry, &object, "bench object", &h) != 0) {
    state.SkipWithError("attach failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(QelRefRegistryAt(registry, h));
  // The benchmark library may call this function several times; a name left attached would make
  // the next attach fail with E_NAME_TAKEN and skip the run.
  QelRefRegistryDetachObject(registry, h);
}
BENCHMARK(BM_RegistryAt);

}  // namespace
