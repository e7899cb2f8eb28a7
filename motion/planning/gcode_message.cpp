/*
 * Packs a line number and a clipped piece of text into a fixed-size payload and posts it, unless
 * the code's severity bits exceed the level the ring reports.
 */
#include "gcode_message.h"

#include <algorithm>
#include <cstring>

#include "message_ring/message_ring.h"

namespace gpr::detail {

bool GcodeMessageAdmitted(std::uint32_t code) {
  return (code & QEL_MESSAGE_SEVERITY_MASK) <= QelMessageBufferSeverity();
}

void PostGcodeMessage(std::uint32_t code, std::uint32_t line, const char* text, std::size_t length) {
  if (!GcodeMessageAdmitted(code)) return;
  unsigned char payload[sizeof(std::uint32_t) + kGcodeTextBytes] = {};
  std::memcpy(payload, &line, sizeof line);
  // With a zero length, text is never read.
  if (length != 0) std::memcpy(payload + sizeof line, text, std::min(length, kGcodeTextBytes));
  QelMessageBufferPost(kGcodeSource, code, payload, sizeof payload, 0);
}

}  // namespace gpr::detail
