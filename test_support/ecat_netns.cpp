// Private network namespace for tests.
#include "qel_test_support/ecat_netns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

// Gives network tests their surroundings: private namespaces, a veth pair, packet sockets, a
// temporary INI file and child programs that report when they are ready. The namespace helpers run
// command-line tools through the shell and return an empty string on success, or else the reason.
// Those commands inherit the caller's namespace, so it is entered before any link is set up in it.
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
  // Runs once per process; later calls return the stored result and do not unshare again. unshare
  // moves only the calling thread, and threads or children it creates afterwards inherit the
  // namespace.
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

std::string EcatTestEnterTapNamespace() {
  const std::string why = EcatTestEnterPrivateNetns();
  if (!why.empty()) return why;
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun here";
  if (EcatTestRun("ping -V") != 0) return "no ping tool (iputils-ping) here";
  return std::string();
}

std::string EcatTestPingBothSizes(const std::string& address) {
  struct Case {
    const char* text;
    const char* options;
  };
  // Five answers within the deadline (ping exits 0 only then). A tunnel is
  // Ethernet: a loaded machine may drop a frame, and ping sends another.
  // One ping in 0.2 s keeps a backlog from building up.
  const Case cases[] = {{"small pings", ""}, {"1,400-byte pings", "-s 1400 "}};
  std::string failed;
  for (const Case& c : cases) {
    std::string output;
    // The options carry their own trailing space, which keeps "1400" apart from the address.
    const int status = EcatTestRun(std::string("ping -n -c 5 -i 0.2 -w 20 ") + c.options + address, &output);
    if (status != 0)
      failed += std::string(c.text) + " (exit " + std::to_string(status) + "):\n" + output;
  }
  return failed;
}

EcatTestMasterIniFile::~EcatTestMasterIniFile() {
  if (path_.empty()) return;
  unsetenv("ECAT_MASTER_INI_FILE");
  unlink(path_.c_str());
}

bool EcatTestMasterIniFile::Write(const std::string& text) {
  if (path_.empty()) {
    char path[] = "/tmp/qel_master_ini_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    // Kept before the text is written, so that the destructor removes the file even when writing
    // fails. Later calls find the path set and overwrite the same file.
    path_ = path;
  }
  if (!EcatTestWriteFile(path_, text)) return false;
  return setenv("ECAT_MASTER_INI_FILE", path_.c_str(), 1) == 0;
}

bool EcatTestWriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The stream buffers the text, so a write the kernel refuses, as /proc files may, can show only
  // at the close; the state is read after it.
  out.close();
  return static_cast<bool>(out);
}

std::string EcatTestEnterVethNamespace(const char* end, const char* peer) {
  // Root keeps its rights (real-time priorities among them) in the
  // network namespace alone; others get them inside a user namespace.
  const uid_t uid = getuid();
  // Both ids are read before unshare: in a new user namespace they read as the overflow id until
  // the maps are written, and the maps need the outer ids.
  const gid_t gid = getgid();
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("private namespaces refused: ") + strerror(errno);
    // The kernel refuses an unprivileged gid_map until setgroups is denied, so this comes first. A
    // map of "0 1000 1" makes outer id 1000 root inside, for that one id.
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
  // SOCK_RAW keeps the Ethernet header in each frame, and ETH_P_ALL takes every protocol. The
  // caller owns the returned descriptor.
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

std::string EcatTestReadyChild::Start(const std::string& program, std::vector<std::string> argv, int timeoutMs) {
  Stop(SIGKILL);
  std::vector<char*> args;
  // These pointers lead into this call's own copy of argv, which must stay unchanged until the
  // exec. Its first entry becomes the program's argv[0].
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return std::string("no pipe: ") + strerror(errno);
  // The child goes when the test does, however the test ends: an orphan
  // would hold the test's output open, and the test runner waits on it.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return std::string("no fork: ") + strerror(errno);
  }
  if (pid_ == 0) {
    // The parent may have died before prctl took effect, and then no signal would come; the
    // changed parent pid shows that. The signal follows the thread that forked, so that thread
    // must outlive the child.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  // With the parent's write end closed, read can report end of file once the child is gone,
  // instead of waiting out the time limit.
  close(pipeFds[1]);
  out_ = pipeFds[0];
  // The line may come in pieces, and a signal may cut a wait short.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  const char* why = "no \"ready\" line";
  const size_t kLine = 6;  // "ready\n"
  while (line.size() < kLine) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{out_, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char piece[kLine];
    // Asks only for the bytes still missing: after "rea" it reads at most three, so the line never
    // grows past six and later output stays in the pipe.
    const ssize_t n = read(out_, piece, kLine - line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "it ended before its \"ready\" line";
      break;
    }
    line.append(piece, static_cast<size_t>(n));
  }
  if (line == "ready\n") return {};
  Stop(SIGKILL);
  return program + " did not start (" + (line.size() >= kLine ? "printed \"" + line + "\"" : why) + ")";
}

// Returns the raw wait status, or 0 when no child was running. The wait has no time limit, so the
// signal must be one that ends the child. Clearing both fields makes a repeated call harmless.
int EcatTestReadyChild::Stop(int signal) {
  int status = 0;
  if (pid_ > 0) {
    kill(pid_, signal);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
  return status;
}
