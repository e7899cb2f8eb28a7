// Reads arbitrary binary cam images (with QEL_CAM_FUZZ_CSV: arbitrary CSV text
// without a terminating zero): nothing is read outside the input, and a table
// that is created has finite positions within its master range, and
// positions that are finite or refused one period beyond it on both sides.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fb/mc_cam_table.h"
#include "object_registry/qel_ref_registry.h"

namespace {

// The registry stand-in only checks the entity for null.
QelRefRegistryEntity* Entity() {
  static int entity;
  return reinterpret_cast<QelRefRegistryEntity*>(&entity);
}

void CheckAndRelease(std::uint32_t handle) {
  double front = 0, back = 0;
  if (AXO_CamTableGetMasterFront(Entity(), handle, &front) != AXO_OK ||
      AXO_CamTableGetMasterBack(Entity(), handle, &back) != AXO_OK || !(front < back)) {
    __builtin_trap();
  }
  for (int k = -10; k <= 20; ++k) {
    const double x = front + (back - front) * k / 10.0;
    double p = 0;
    if (!std::isfinite(x)) continue;
    const AXO_Result r = AXO_CamTableGetSlaveState(Entity(), handle, &p, nullptr, nullptr, x);
    // Only further periods may leave the range of a double.
    if ((r != AXO_OK && k >= 0 && k <= 10) || (r == AXO_OK && !std::isfinite(p))) __builtin_trap();
  }
  if (AXO_CamRefRelease(Entity(), handle) != AXO_OK) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > UINT32_MAX) return 0;
  const auto length = static_cast<std::uint32_t>(size);
  std::uint32_t handle = 0;
#ifdef QEL_CAM_FUZZ_CSV
  const AXO_Result created = AXO_CamRefCreateFromCsv(Entity(), reinterpret_cast<const char*>(data), length, &handle);
#else
  const AXO_Result created = AXO_CamRefCreate(Entity(), data, length, &handle);
#endif
  if (created == AXO_OK) CheckAndRelease(handle);
  return 0;
}
