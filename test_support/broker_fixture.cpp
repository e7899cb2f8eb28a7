// Test fixture: the stand-in resource broker as a child process.
#include "qel_test_support/broker_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "qel_test_support/test_paths.h"

namespace qel_test {

namespace {

// Only a hang takes a start this long: on a machine busy with other
// real-time work, under the emulator too, a broker may wait minutes for a
// core before it prints its port. A broker that ends is seen at once.
constexpr auto kStartBound = std::chrono::minutes(10);
// A child that has not reached its exec by then is taken to hang (it takes
// microseconds, or a second under the emulator on a busy machine).
constexpr auto kExecBound = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
// A controller's broker is a system service that answers within the
// master's 1 s. Where the tests may, the masters' threads run SCHED_FIFO
// (91-95), and a loaded machine leaves ordinary processes seconds-long
// gaps. Below the masters' threads the stand-in still waited past the 1 s
// behind the busy masters of the tests running beside it, so it runs ahead
// of them: it answers in microseconds and then sleeps.
constexpr int kBrokerPriority = 98;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

void BrokerProcess::ReadOutput(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool BrokerProcess::Start(const std::vector<std::string>& switches) {
  Stop();
  std::vector<std::string> args = Split(QEL_RESOURCE_BROKER_EMULATOR, '|');
  args.push_back(QEL_RESOURCE_BROKER_PATH);
  args.insert(args.end(), switches.begin(), switches.end());
  args.push_back("0");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  int fds[2];
  for (;;) {
    // `execed` closes in the child when its exec succeeds.
    int execed[2];
    if (pipe(fds) != 0) return false;
    if (pipe2(execed, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    // The broker goes when the test does, however the test ends: an orphan
    // would hold the test's output open, and the test runner waits on it.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    close(execed[1]);
    if (pid_ < 0) {
      pid_ = -1;
      close(fds[0]);
      close(execed[0]);
      return false;
    }
    // Under qemu-user a child forked from a threaded program can hang in
    // the emulator before its exec (an emulator lock another thread held at
    // the fork, taken in the child to translate code): such a child is
    // killed and the fork tried again. One that did exec is waited for.
    pollfd exec{execed[0], POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&exec, 1, static_cast<int>(std::chrono::milliseconds(kExecBound).count()));
    } while (ready < 0 && errno == EINTR);
    close(execed[0]);
    if (ready > 0) break;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close(fds[0]);
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  ended_ = false;
  reader_ = std::thread(&BrokerProcess::ReadOutput, this, fds[0]);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return !lines_.empty() || ended_; });
    if (!lines_.empty()) port_ = atoi(lines_.front().c_str());
  }
  if (port_ <= 0) {
    Stop();
    return false;
  }
  // Once it listens (a start under the emulator translates for a while).
  // Not permitted (not root): it stays an ordinary process.
  sched_param ahead{};
  ahead.sched_priority = kBrokerPriority;
  sched_setscheduler(pid_, SCHED_FIFO, &ahead);
  return true;
}

void BrokerProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Bounded: a broker that ignores the request is killed.
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      struct timespec pause = {0, 10000000};
      nanosleep(&pause, nullptr);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  lines_.clear();
  port_ = 0;
}

std::string BrokerProcess::Location() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> BrokerProcess::Requests(size_t minimum, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return lines_.size() >= minimum + 1 || ended_; });
  if (lines_.empty()) return {};
  return std::vector<std::string>(lines_.begin() + 1, lines_.end());
}

}  // namespace qel_test
