// The description reader from arbitrary text; what it accepts must build a
// segment that answers a frame.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ecat_segment_sim/description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ecatsim;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Reading files named by the input is not this target's business.
  if (text.find("sii_file") != std::string_view::npos) return 0;
  Description d;
  DescriptionError error;
  if (ReadDescription(text, &d, &error) != SimStatus::Ok || d.slaves.size() > 16) return 0;
  auto segment = CreateSegment(d, &error);
  if (segment == nullptr) __builtin_trap();  // checked descriptions always build
  // A broadcast read of the DL information through every slave.
  uint8_t frame[14 + 2 + 10 + 10 + 2] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x88, 0xA4,
                                         22, 0x10, kBrd, 1, 0, 0, 0, 0, 10, 0, 0, 0};
  segment->Process(frame);
  return 0;
}
