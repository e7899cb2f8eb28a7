// libFuzzer target of the G-code parser: any text either parses into one
// block per line, every real address finite, or fails cleanly, leaving the
// caller's blocks as they were.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "motion_engine/gcode_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<gpr::Block> blocks(1);
  const unsigned status = gpr::ParseGcode(text, &blocks);
  if (status == 1298) {
    if (blocks.size() != 1) std::abort();
    return 0;
  }
  if (status != 0) std::abort();
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < text.size(); ++lines) {
    const std::size_t end = text.find('\n', pos);
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  if (blocks.size() != lines + 1) std::abort();
  std::ostringstream out;
  for (const gpr::Block& b : blocks) {
    if (!b.has_line_number && &b != &blocks[0]) std::abort();
    for (const gpr::Chunk& c : b.chunks) {
      if (c.kind() == gpr::ChunkKind::WordAddress && c.address().kind == gpr::AddressKind::Real &&
          !std::isfinite(c.address().double_value())) {
        std::abort();
      }
    }
    out << b;
  }
  return 0;
}
