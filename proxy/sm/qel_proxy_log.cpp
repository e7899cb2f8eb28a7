// The proxy server's log sink: every line of the server goes through it, so a
// host can route the lines elsewhere or drop them.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "motion_gateway/qel_sm_memory.h"

namespace {
std::atomic<QelProxyLogCallback> g_sink{vprintf};
}  // namespace

extern "C" {

void QelProxySetLogCallback(QelProxyLogCallback callback) { g_sink.store(callback, std::memory_order_release); }

void QelProxyLogMessage(const char* format, ...) {
  const QelProxyLogCallback sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || format == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  sink(format, arguments);
  va_end(arguments);
}

}  // extern "C"
