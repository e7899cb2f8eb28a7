// The server's log lines kept in memory for a test thread to look for; the
// callback may run on any of the server's threads.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace Qel::Proxy::Test {

class KeptLog {
 public:
  // The callback for QelProxySetLogCallback.
  static int Keep(const char* format, va_list args) {
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    const std::lock_guard<std::mutex> lock(mutex_);
    text_ += line;
    return n;
  }
  static bool Has(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_.find(line) != std::string::npos;
  }
  static std::string Text() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  static void Clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 private:
  static inline std::mutex mutex_;
  static inline std::string text_;
};

}  // namespace Qel::Proxy::Test
