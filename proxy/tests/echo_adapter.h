// A stand-in block for the tests and benchmarks of running states: its input
// record is a u32 counter, its output record that counter and the block's
// own u32 run count. Its state lives in a host allocation, as a block's does.
#pragma once

#include <cstdint>
#include <cstring>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_ps_adapter.h"

namespace Qel::Proxy::Stub {

struct Echo {
  std::uint32_t counter;
  std::uint32_t runs;
};

inline std::uint32_t EchoCreate(QelRefRegistryEntity*, void** handle) {
  auto* e = static_cast<Echo*>(QelOsalMemAlloc(sizeof(Echo)));
  if (e == nullptr) return 2;
  *e = Echo{};
  *handle = e;
  return 0;
}
inline void EchoRelease(void* handle) { QelOsalMemFree(handle); }
inline std::uint32_t EchoSetInput(void* handle, const void* input) {
  std::memcpy(&static_cast<Echo*>(handle)->counter, input, 4);
  return 0;
}
inline std::uint32_t EchoGetOutput(void* handle, void* output) {
  std::memcpy(output, handle, 8);
  return 0;
}
inline void EchoRun(void* handle) { ++static_cast<Echo*>(handle)->runs; }

constexpr std::uint32_t kEchoType = 90;
inline constexpr QelPsFbAdapter kEcho = {kEchoType, EchoCreate, EchoRelease, EchoSetInput, EchoGetOutput, EchoRun};

}  // namespace Qel::Proxy::Stub
