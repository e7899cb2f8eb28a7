// The synchronised memory of the proxy server behind a line protocol on
// standard input and output, for the Python reference client
// (sm_client_test.py). It listens on a free loopback port and prints
// "PORT <n>"; log lines of the server come out as "LOG <text>".
//
// Commands, one per line; each answer is one "OK ..." line:
//   mem <id> <kind> <size>    create a memory (attached once connected)
//   accept                    take the next client: open the connection, or
//                             reconnect it to the new socket
//   bounds <lower> <upper>    pacing of patched sends, µs
//   set <id> <hex>            write the data (hex of size bytes), Set -> OK <result>
//   get <id> <timeout µs>     Get -> OK <result> <hex of the data>
//   quit                      close everything -> OK quit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_sm_memory.h"
#include "probe_lines.h"

namespace {

using Qel::Proxy::Test::Answer;
using Qel::Proxy::Test::LogLine;

std::string Hex(const void* data, uint32_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  const auto* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < size; ++i) {
    text += digits[p[i] >> 4];
    text += digits[p[i] & 15];
  }
  return text;
}

}  // namespace

int main() {
  QelProxySetLogCallback(LogLine);
  QelOsalHandle listener = 0;
  uint32_t port = 0;
  if (QelOsalSocketCreate(&listener) != 0 || QelOsalSocketBind(listener, 0) != 0 ||
      QelOsalSocketLocalPort(listener, &port) != 0) {
    std::fprintf(stderr, "no listening socket\n");
    return 1;
  }
  {
    std::lock_guard<std::mutex> hold(Qel::Proxy::Test::ProbeOutput());
    std::printf("PORT %u\n", port);
    std::fflush(stdout);
  }
  QelSmMemory* memories[256] = {};
  QelSmConnection* connection = nullptr;
  char line[1 << 16];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char command[16] = {};
    unsigned id = 0, a = 0, b = 0;
    std::sscanf(line, "%15s", command);
    const std::string verb = command;
    if (verb == "mem" && std::sscanf(line, "mem %u %u %u", &id, &a, &b) == 3 && id < 256) {
      Answer(std::to_string(QelSmMemoryCreate(a, b, &memories[id])));
    } else if (verb == "accept") {
      QelOsalHandle socket = 0;
      uint32_t code = QelOsalSocketAccept(listener, &socket);
      if (code == 0 && connection == nullptr) {
        code = QelSmConnectionOpen(&connection, socket, 0);
        for (unsigned i = 1; code == 0 && i < 256; ++i) {
          if (memories[i] != nullptr) code = QelSmConnectionAttachMemory(connection, memories[i], i);
        }
        if (code == 0) code = QelSmConnectionStart(connection, 0);
      } else if (code == 0) {
        code = QelSmConnectionReconnect(connection, socket);
      }
      Answer(std::to_string(code));
    } else if (verb == "bounds" && connection != nullptr && std::sscanf(line, "bounds %u %u", &a, &b) == 2) {
      QelSmConnectionSetCommunicationLowerBound(connection, a);
      QelSmConnectionSetCommunicationUpperBound(connection, b);
      Answer("0");
    } else if (verb == "set" && std::sscanf(line, "set %u", &id) == 1 && id < 256 && memories[id] != nullptr) {
      const char* hex = std::strchr(line + 4, ' ');
      auto* data = static_cast<uint8_t*>(QelSmMemoryData(memories[id]));
      const uint32_t size = QelSmMemorySize(memories[id]);
      for (uint32_t i = 0; hex != nullptr && i < size && std::strlen(hex + 1) >= 2 * i + 2; ++i) {
        const char pair[3] = {hex[1 + 2 * i], hex[2 + 2 * i], 0};
        data[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
      }
      Answer(std::to_string(QelSmMemorySet(memories[id])));
    } else if (verb == "get" && std::sscanf(line, "get %u %u", &id, &a) == 2 && id < 256 &&
               memories[id] != nullptr) {
      void* data = nullptr;
      const uint32_t code = QelSmMemoryGet(memories[id], a, &data);
      Answer(std::to_string(code) + " " + Hex(QelSmMemoryData(memories[id]), QelSmMemorySize(memories[id])));
    } else if (verb == "quit") {
      break;
    } else {
      Answer("?");
    }
  }
  QelSmConnectionClose(connection);
  for (QelSmMemory* m : memories) QelSmMemoryRelease(m);
  QelOsalSocketRelease(listener);
  Answer("quit");
  return 0;
}
