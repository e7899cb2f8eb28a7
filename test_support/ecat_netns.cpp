// Private network namespace for tests.
#include "qel_test_support/ecat_netns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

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
  static const std::string reason = [] {
    if (geteuid() != 0) return std::string("needs root (CAP_NET_ADMIN) for a private network namespace");
    if (unshare(CLONE_NEWNET) != 0)
      return std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
    std::string output;
    if (EcatTestRun("ip link set lo up", &output) != 0)
      return "the ip tool (iproute2) does not work here: " + output;
    return std::string();
  }();
  return reason;
}

bool EcatTestWriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

std::string EcatTestEnterVethNamespace(const char* end, const char* peer) {
  // Root keeps its rights (real-time priorities among them) in the
  // network namespace alone; others get them inside a user namespace.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("private namespaces refused: ") + strerror(errno);
    if (!EcatTestWriteFile("/proc/self/setgroups", "deny") ||
        !EcatTestWriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !EcatTestWriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user into its namespace";
    }
  }
  std::string output;
  if (EcatTestRun("ip link set lo up", &output) != 0) return "the ip tool (iproute2) does not work here: " + output;
  const std::string e = end, p = peer;
  if (EcatTestRun("ip link add " + e + " type veth peer name " + p + " && ip link set " + e + " up && ip link set " +
                      p + " up",
                  &output) != 0) {
    return "cannot make a veth pair: " + output;
  }
  return std::string();
}

int EcatTestPacketSocket(const char* name) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  struct sockaddr_ll address;
  memset(&address, 0, sizeof address);
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(if_nametoindex(name));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
