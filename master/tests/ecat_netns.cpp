// Private network namespace for tests.
#include "tests/ecat_netns.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// Returns the exit code, or -1 when the shell cannot be started or the command ends by a signal.
// In the first case output is left untouched.
int EcatTestRun(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char chunk[256];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string EcatTestEnterPrivateNetns() {
  // Runs once per process, so later calls get the first outcome, failure included. unshare moves
  // the calling thread; threads it starts afterwards inherit the namespace.
  static const std::string reason = [] {
    if (geteuid() != 0) return std::string("needs root (CAP_NET_ADMIN) for a private network namespace");
    if (unshare(CLONE_NEWNET) != 0)
      return std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
    std::string output;
    // Loopback is down in a new namespace.
    if (EcatTestRun("ip link set lo up", &output) != 0)
      return "the ip tool (iproute2) does not work here: " + output;
    return std::string();
  }();
  return reason;
}
