// Test fixture: runs the stand-in resource broker (platform/resource_broker)
// as a child process, for the master's tests and benchmarks that talk to a
// broker. The program's path is built in.
#ifndef QEL_TEST_SUPPORT_BROKER_FIXTURE_H
#define QEL_TEST_SUPPORT_BROKER_FIXTURE_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel_test {

class BrokerProcess {
 public:
  BrokerProcess() = default;
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;
  ~BrokerProcess() { Stop(); }

  // Starts the broker with the given switches on an ephemeral port and
  // waits for the port it prints once it listens; false when it ends first
  // or prints none within a bound that only a hang reaches.
  bool Start(const std::vector<std::string>& switches = {});
  // Stops it by its pid and reaps it.
  void Stop();

  int port() const { return port_; }
  // "127.0.0.1:<port>", the value of ResourceManager.Location.
  std::string Location() const;
  // Parses a test INI into the library's parameters: the library-wide keys
  // at their defaults, ResourceManager.Location pointing at this broker and
  // the extra "key=value" lines of section "QELMaster".
  bool ApplyIni(const std::string& extraLines = "") const { return ApplyIniFor(Location(), extraLines); }
  // The same for any broker location.
  static bool ApplyIniFor(const std::string& location, const std::string& extraLines = "");
  // Request lines ("request CODE INSTANCE NAME") written so far; waits up
  // to timeoutMs for at least minimum lines.
  std::vector<std::string> Requests(size_t minimum = 0, int timeoutMs = 0);

 private:
  // Reads the broker's output for as long as it runs, so that it never
  // blocks on a full pipe.
  void ReadOutput(int fd);

  pid_t pid_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::vector<std::string> lines_;  // the port line first
};

}  // namespace qel_test

#endif
