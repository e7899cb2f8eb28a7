// Feeds an arbitrary byte stream through a socket pair to a connection's
// receiver with three memories attached (whole of 10 bytes as id 1, patched
// of 12 and 130 bytes as ids 2 and 3): it must end on the stream's end or a
// refused frame, never crash, write out of bounds or hang, and close cleanly.
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_sm_memory.h"

namespace {
// Every way out of the receiver logs a line.
std::atomic<bool> g_ended{false};
int Ended(const char* format, va_list) {
  if (std::strncmp(format, "Recieve ", 8) == 0 || std::strncmp(format, "Patch ", 6) == 0) g_ended = true;
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QelProxySetLogCallback(Ended);
  g_ended = false;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) __builtin_trap();
  QelOsalHandle socket = 0;
  QelSmConnection* connection = nullptr;
  QelSmMemory* memories[3] = {};
  const uint32_t kinds[3] = {QEL_SM_RECEIVE_WHOLE, QEL_SM_RECEIVE_PATCH, QEL_SM_RECEIVE_PATCH};
  const uint32_t sizes[3] = {10, 12, 130};
  if (QelOsalTestSocketAdopt(ends[0], &socket) != 0 || QelSmConnectionOpen(&connection, socket, 0) != 0) {
    __builtin_trap();
  }
  for (uint32_t i = 0; i < 3; ++i) {
    if (QelSmMemoryCreate(kinds[i], sizes[i], &memories[i]) != 0 ||
        QelSmConnectionAttachMemory(connection, memories[i], i + 1) != 0) {
      __builtin_trap();
    }
  }
  if (QelSmConnectionStart(connection, 0) != 0) __builtin_trap();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = send(ends[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the receiver refused a frame and is gone
    done += static_cast<size_t>(n);
  }
  shutdown(ends[1], SHUT_WR);
  while (!g_ended) QelOsalSleep(100);
  QelSmConnectionClose(connection);
  for (QelSmMemory* m : memories) QelSmMemoryRelease(m);
  close(ends[1]);
  return 0;
}
