// The stand-in's ENI reading from arbitrary documents: a document it takes
// has every variable inside its image.
#include <cstdint>
#include <string_view>

#include "v2sim_eni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  v2sim::EniConfig config;
  if (v2sim::ReadEni(std::string_view(reinterpret_cast<const char*>(data), size), &config) != 0) return 0;
  v2sim::AddMasterVariables(&config);
  for (const v2sim::EniVariable& v : config.variables) {
    const uint64_t bits = uint64_t{v.direction == v2sim::kDirectionIn ? config.inputBytes : config.outputBytes} * 8;
    if (v.name.empty() || v.name.size() > v2sim::kMaxVariableName || uint64_t{v.bitOffset} + v.bitSize > bits)
      __builtin_trap();
  }
  return 0;
}
