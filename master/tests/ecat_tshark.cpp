/*
 * Runs tshark on a capture file and turns its tab-separated output into one record per line. The
 * malformed mark and the expert severities are requested ahead of the caller's fields, and the
 * parsing relies on that order. The caller's frames are replaced only once tshark has exited with
 * 0; before that, a failure sets just the reason.
 */
#include "qel_test_support/ecat_tshark.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace ecat_test {

namespace {
// Expert severities from "warning" (0x00600000) up.
constexpr unsigned long kWarning = 0x00600000ul;

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (std::size_t next; (next = line.find(separator, at)) != std::string::npos; at = next + 1)
    parts.push_back(line.substr(at, next - at));
  // The rest is added even when empty, so "a,," split at commas gives three parts and empty
  // columns keep their place.
  parts.push_back(line.substr(at));
  return parts;
}
}  // namespace

bool Tshark(const std::string& path, const std::vector<std::string>& fields, std::vector<TsharkFrame>* frames,
            std::string* why, const std::string& filter) {
  // tshark runs natively, also for the ARM tests under the emulator, which
  // starts host programs as they are.
  std::string command = "tshark -n -r '" + path + "'";
  if (!filter.empty()) command += " -Y '" + filter + "'";
  command += " -T fields -E separator=/t -e _ws.malformed -e _ws.expert.severity";
  for (const std::string& field : fields) command += " -e " + field;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) {
    *why = "no shell to start tshark from";
    return false;
  }
  std::string output;
  char chunk[512];
  // Reading to the end comes before pclose, which waits for the exit: tshark could otherwise block
  // on a full pipe.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "tshark is not installed"
                                                            : "tshark failed on " + path;
    return false;
  }
  frames->clear();
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> parts = Split(line, '\t');
    parts.resize(2 + fields.size());
    TsharkFrame frame;
    frame.malformed = !parts[0].empty();
    // One frame can carry several severities, comma-separated; a single one at or above the
    // threshold marks it.
    for (const std::string& severity : Split(parts[1], ','))
      if (!severity.empty() && std::stoul(severity, nullptr, 0) >= kWarning) frame.expertWarning = true;
    frame.fields.assign(parts.begin() + 2, parts.end());
    frames->push_back(std::move(frame));
  }
  return true;
}

std::vector<uint32_t> Numbers(const std::string& field) {
  std::vector<uint32_t> values;
  // Split would return one empty part here, and stoul throws on that. Otherwise "0x10,3" gives 16
  // and 3.
  if (field.empty()) return values;
  for (const std::string& value : Split(field, ','))
    values.push_back(static_cast<uint32_t>(std::stoul(value, nullptr, 0)));
  return values;
}

}  // namespace ecat_test
