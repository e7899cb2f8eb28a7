// Test support: trace lines read back.
#include "tests/ecat_trace_reader.h"

#include <algorithm>

namespace ecat_test {

void TraceEverything(EcatErrorTrace* ring) {
  EcatErrorSetTraceMode(ring, ECAT_TRACE_MODE_ON, 1);
  EcatErrorSetTraceCategories(ring, 0xFFFF, 0xFFFF);
}

std::vector<TraceLine> TakeTrace(EcatErrorTrace* ring) {
  std::vector<TraceLine> lines;
  char buffer[ECAT_TRACE_LINE_SIZE];
  for (;;) {
    TraceLine line;
    uint32_t length = 0;
    // A nonzero result ends the loop, so the ring is read until it yields no further line. The
    // returned length bounds the text.
    if (EcatErrorGetErrorDesc(ring, &line.severity, &line.location, buffer, sizeof buffer, &length) != 0) break;
    const std::string text(buffer, length);
    // The prefix ends with the location's name, a colon and a blank.
    const std::string name = EcatErrorGetLocationStrById(line.location);
    // Bracket, name, colon and blank are matched together, so an earlier bracket alone does not
    // end the prefix. For a location named Bus, 3 + 3 skips the six characters of "]Bus: ".
    // Without a match the whole text is kept.
    const size_t at = text.find("]" + name + ": ");
    line.message = at == std::string::npos ? text : text.substr(at + name.size() + 3);
    lines.push_back(line);
  }
  return lines;
}

std::size_t LinesWith(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

}  // namespace ecat_test
