#include "broker_fixture.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "modules/ecatiniprovider/src/ecatiniparams.h"

extern char** environ;

namespace qel_test {

namespace {

constexpr int kStartTimeoutMs = 10000;

// Empty parts are dropped: "a||b" gives "a" and "b", and an empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool BrokerProcess::Start(const std::vector<std::string>& switches) {
  Stop();
  std::vector<std::string> args = Split(QEL_RESOURCE_BROKER_EMULATOR, '|');
  args.push_back(QEL_RESOURCE_BROKER_PATH);
  args.insert(args.end(), switches.begin(), switches.end());
  args.push_back("0");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this close the pipe would keep a writer in this process, and a child that dies early
  // would cost the full start timeout instead of an immediate end of file.
  close(fds[1]);
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified, and Stop signals any pid above 0.
    pid_ = -1;
    close(fds[0]);
    return false;
  }
  output_ = fds[0];
  std::string line;
  if (!ReadLine(&line, kStartTimeoutMs)) {
    Stop();
    return false;
  }
  port_ = atoi(line.c_str());
  return port_ > 0;
}

void BrokerProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Bounded: a broker that ignores the request is killed.
    const int64_t deadline = NowMs() + 5000;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (NowMs() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      struct timespec pause = {0, 10000000};
      nanosleep(&pause, nullptr);
    }
    pid_ = -1;
  }
  if (output_ >= 0) close(output_);
  output_ = -1;
  // Leftover text would otherwise be taken for the port line by the next Start.
  pending_.clear();
  lines_.clear();
  port_ = 0;
}

std::string BrokerProcess::Location() const { return "127.0.0.1:" + std::to_string(port_); }

bool BrokerProcess::ApplyIniFor(const std::string& location, const std::string& extraLines) {
  EcatIniParserEx* engine = EcatIniParserExCreate();
  if (engine == nullptr) return false;
  const std::string text = "[QELMaster]\nResourceManager.Location=" + location + "\n" + extraLines;
  const bool ok = EcatIniParserInitDefaultExParameters(engine) == 0 &&
                  EcatIniParserExParse(engine, text.data(), static_cast<uint32_t>(text.size())) == 0;
  EcatIniParserExDestroy(engine);
  return ok;
}

// Hands out one line without its newline; an unfinished line stays in pending_ for the next call.
// A timeout of 0 still delivers a line that is buffered or can be read at once.
bool BrokerProcess::ReadLine(std::string* line, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (output_ < 0) return false;
    struct pollfd entry = {output_, POLLIN, 0};
    const int64_t left = deadline - NowMs();
    const int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(output_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// Waits only until minimum lines are held, then takes what is ready without waiting. The result is
// cumulative since Start: with one line held and a minimum of 2, one more is waited for and both
// are returned.
std::vector<std::string> BrokerProcess::Requests(size_t minimum, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  std::string line;
  for (;;) {
    const int64_t left = deadline - NowMs();
    const bool more = lines_.size() < minimum;
    if (!ReadLine(&line, more && left > 0 ? static_cast<int>(left) : 0)) break;
    lines_.push_back(line);
  }
  return lines_;
}

}  // namespace qel_test
