// The output side of the probes behind the Python reference clients: the
// server's log lines as "LOG <text>" and command answers as "OK <text>",
// each a whole line (the server logs from its own threads).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace Qel::Proxy::Test {

// Held while a line is written.
inline std::mutex& ProbeOutput() {
  static std::mutex output;
  return output;
}

// The log callback.
inline int LogLine(const char* format, va_list arguments) {
  char text[512];
  const int n = std::vsnprintf(text, sizeof text, format, arguments);
  std::lock_guard<std::mutex> hold(ProbeOutput());
  std::printf("LOG %s", text);
  if (n <= 0 || text[std::strlen(text) - 1] != '\n') std::printf("\n");
  std::fflush(stdout);
  return n;
}

inline void Answer(const std::string& text) {
  std::lock_guard<std::mutex> hold(ProbeOutput());
  std::printf("OK %s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace Qel::Proxy::Test
