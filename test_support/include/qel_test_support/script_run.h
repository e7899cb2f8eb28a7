// Runs a test's client script: its output passes through to the test's log,
// and its "FAIL" lines are kept for the failure message, which a log cut
// down to its failures still shows.
#pragma once

#include <cstdio>
#include <string>

namespace qel_test {

// The script's exit status as std::system gives it (-1: not started);
// *failures := its lines that begin with "FAIL".
inline int RunScript(const std::string& command, std::string* failures) {
  failures->clear();
  FILE* script = popen((command + " 2>&1").c_str(), "r");
  if (script == nullptr) return -1;
  char line[4096];
  while (std::fgets(line, sizeof line, script) != nullptr) {
    std::fputs(line, stdout);
    if (std::string(line).rfind("FAIL", 0) == 0) *failures += line;
  }
  std::fflush(stdout);
  return pclose(script);
}

}  // namespace qel_test
