// Private network namespace for tests that put frames on veth pairs or TAP
// interfaces: nothing they send can leave the test process's own namespace.
#ifndef QEL_TEST_SUPPORT_ECAT_NETNS_H
#define QEL_TEST_SUPPORT_ECAT_NETNS_H

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Moves the process into a namespace of its own (once; call before threads
// are started) with loopback up. Empty on success, else why it is impossible,
// for GTEST_SKIP.
std::string EcatTestEnterPrivateNetns();

// Moves the process into a network namespace of its own (root) or a user
// and network namespace (others, where that is allowed), with loopback up and a veth pair `end`-`peer` up. Once;
// call before threads are started. Empty on success, else why it is
// impossible, for GTEST_SKIP.
std::string EcatTestEnterVethNamespace(const char* end, const char* peer);

// The private namespace above for a test that pings through a TAP device:
// empty when the namespace is entered and /dev/net/tun and the ping tool
// are there, else why not, for GTEST_SKIP. Call before threads are started.
std::string EcatTestEnterTapNamespace();

// Pings address 5 times with the default payload and 5 times with 1,400
// bytes (a frame that goes in fragments over a mailbox); empty when every
// ping is answered, else the size that failed and ping's output.
std::string EcatTestPingBothSizes(const std::string& address);

// The master's INI file (ECAT_MASTER_INI_FILE, which the OS layer reads for
// the tunnel's address) with the given text for the object's life. Make
// and drop it while no thread runs: it changes the environment.
class EcatTestMasterIniFile {
 public:
  EcatTestMasterIniFile() = default;
  ~EcatTestMasterIniFile();
  EcatTestMasterIniFile(const EcatTestMasterIniFile&) = delete;
  EcatTestMasterIniFile& operator=(const EcatTestMasterIniFile&) = delete;
  // False when the file cannot be written.
  bool Write(const std::string& text);

 private:
  std::string path_;
};

// Writes text into the file at path, made or emptied first; false when
// that fails.
bool EcatTestWriteFile(const std::string& path, const std::string& text);

// Runs a shell command (ip, for example) inside the namespace; its exit
// status, standard output in *output when given.
int EcatTestRun(const std::string& command, std::string* output = nullptr);

// A raw packet socket for every EtherType bound to interface name, or -1.
int EcatTestPacketSocket(const char* name);

// A program run beside the test (a responder on the far end of a link),
// its standard output on a pipe; it is ready once it prints "ready".
class EcatTestReadyChild {
 public:
  EcatTestReadyChild() = default;
  ~EcatTestReadyChild() { Stop(SIGKILL); }
  EcatTestReadyChild(const EcatTestReadyChild&) = delete;
  EcatTestReadyChild& operator=(const EcatTestReadyChild&) = delete;

  // Starts program with argv (argv[0] its name) and waits for its "ready"
  // line, or for it to end, up to timeoutMs: by default a bound only a hang
  // reaches (a sanitized program on a loaded machine took over 10 s). Empty
  // when it is ready, else why not (then it is stopped again).
  static constexpr int kReadyBoundMs = 120000;
  std::string Start(const std::string& program, std::vector<std::string> argv, int timeoutMs = kReadyBoundMs);
  // Sends signal and waits for the program to end: its wait status, 0 when
  // none runs.
  int Stop(int signal);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

#endif
