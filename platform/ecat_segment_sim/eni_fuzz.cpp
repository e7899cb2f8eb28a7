// The ENI import from arbitrary documents: what it accepts must build a
// segment.
#include <cstdint>
#include <string_view>

#include "ecat_segment_sim/eni_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ecatsim;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  Description d;
  EniCommands commands;
  DescriptionError error;
  if (ImportEni(xml, {}, &d, &commands, &error) != SimStatus::Ok || d.slaves.size() > 16) return 0;
  if (CreateSegment(d, &error) == nullptr) __builtin_trap();  // checked descriptions always build
  return 0;
}
