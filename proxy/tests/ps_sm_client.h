// A client of the proxy server on a synchronised-memory connection of its
// own, for C++ tests and benchmarks: it enters a state with a block list and
// then patches the input image and receives the output patches.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_proxy_server.h"

namespace Qel::Proxy::Test {

// A block-list entry: type, input record bytes, output record bytes.
struct ListEntry {
  std::uint32_t type;
  std::uint32_t input;
  std::uint32_t output;
};

class SmClient {
 public:
  ~SmClient() { Close(); }

  // Connects to the server on port, sets the watchdog, enters the state at
  // index with the entries (images sized by their records); false on any
  // failure. The default watchdog is one only a hang reaches: a loaded
  // machine (a sanitized build beside other work) stalled threads for
  // seconds.
  bool Enter(std::uint32_t port, std::uint32_t index, const std::vector<ListEntry>& entries,
             std::uint32_t watchdogUs = 60000000) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QelOsalHandle sock = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || QelOsalTestSocketAdopt(fd, &sock) != 0 ||
        QelSmConnectionOpen(&client_, sock, 0) != 0) {
      return false;
    }
    std::uint32_t in = 4, out = 0;
    for (const ListEntry& e : entries) {
      in += e.input;
      out += e.output;
    }
    const auto listBytes = static_cast<std::uint32_t>(12 * entries.size());
    control_ = Attach(QEL_SM_SEND_WHOLE, 8, QEL_PS_MEM_CONTROL_CLIENT_TO_SERVER);
    answer_ = Attach(QEL_SM_RECEIVE_WHOLE, 8, QEL_PS_MEM_CONTROL_SERVER_TO_CLIENT);
    sizes_ = Attach(QEL_SM_SEND_WHOLE, 12, QEL_PS_MEM_FB_SIZES);
    list_ = Attach(QEL_SM_SEND_WHOLE, listBytes, QEL_PS_MEM_FB_LIST);
    input_ = Attach(QEL_SM_SEND_PATCH, in, QEL_PS_MEM_FB_INPUT);
    output_ = Attach(QEL_SM_RECEIVE_PATCH, out, QEL_PS_MEM_FB_OUTPUT);
    if (output_ == nullptr || QelSmConnectionStart(client_, 0) != 0) return false;
    QelSmConnectionSetCommunicationLowerBound(client_, 0);
    watchdog_ = watchdogUs;
    if (!Request(QEL_PS_OP_WATCHDOG, watchdogUs) || !Answer(QEL_PS_OP_ANSWER, 0)) return false;
    const std::uint32_t announced[3] = {listBytes, in, out};
    std::memcpy(QelSmMemoryData(sizes_), announced, sizeof announced);
    QelSmMemorySet(sizes_);
    if (!Request(QEL_PS_OP_ENTER_STATE, index) || !Answer(QEL_PS_OP_ANSWER, 0)) return false;
    auto* words = static_cast<std::uint32_t*>(QelSmMemoryData(list_));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      words[3 * i] = entries[i].type;
      words[3 * i + 1] = entries[i].input;
      words[3 * i + 2] = entries[i].output;
    }
    QelSmMemorySet(list_);
    return Answer(QEL_PS_OP_ENTER_STATE, index);
  }

  // The input image (stop word first) to fill before Send.
  std::uint8_t* Input() { return static_cast<std::uint8_t*>(QelSmMemoryData(input_)); }
  bool Send() { return QelSmMemorySet(input_) == 0; }
  // Waits up to timeout µs for the next output patch; null when none came.
  const std::uint8_t* NextOutput(std::uint32_t timeout = 60000000) {
    void* data = nullptr;
    return QelSmMemoryGet(output_, timeout, &data) == 0 ? static_cast<const std::uint8_t*>(data) : nullptr;
  }

  // Back in Idle: a watchdog request (the same time again) is answered,
  // which no running state does.
  bool Idle() { return Request(QEL_PS_OP_WATCHDOG, watchdog_) && Answer(QEL_PS_OP_ANSWER, 0); }

  void Close() {
    if (client_ != nullptr) QelSmConnectionClose(client_);
    client_ = nullptr;
    for (QelSmMemory*& m : {std::ref(control_), std::ref(answer_), std::ref(sizes_), std::ref(list_),
                             std::ref(input_), std::ref(output_)}) {
      QelSmMemoryRelease(m);
      m = nullptr;
    }
  }

 private:
  QelSmMemory* Attach(std::uint32_t kind, std::uint32_t size, std::uint32_t id) {
    QelSmMemory* m = nullptr;
    if (QelSmMemoryCreate(kind, size, &m) != 0) return nullptr;
    QelSmConnectionAttachMemory(client_, m, id);
    return m;
  }
  bool Request(std::uint32_t op, std::uint32_t value) {
    const std::uint32_t record[2] = {op, value};
    std::memcpy(QelSmMemoryData(control_), record, sizeof record);
    return QelSmMemorySet(control_) == 0;
  }
  bool Answer(std::uint32_t op, std::uint32_t value) {
    void* data = nullptr;
    // A bound only a hang exceeds: a loaded machine can hold the server's
    // connection thread for seconds.
    if (QelSmMemoryGet(answer_, 60000000, &data) != 0) return false;
    std::uint32_t record[2];
    std::memcpy(record, data, 8);
    return (record[0] & 0xFFu) == op && record[1] == value;
  }

  QelSmConnection* client_ = nullptr;
  QelSmMemory* control_ = nullptr;  // 15, to the server
  QelSmMemory* answer_ = nullptr;   // 16
  QelSmMemory* sizes_ = nullptr;
  QelSmMemory* list_ = nullptr;
  QelSmMemory* input_ = nullptr;
  QelSmMemory* output_ = nullptr;
  std::uint32_t watchdog_ = 0;
};

// A free loopback port.
inline std::uint32_t FreePort() {
  QelOsalHandle probe = 0;
  std::uint32_t port = 0;
  if (QelOsalSocketCreate(&probe) != 0) return 0;
  if (QelOsalSocketBind(probe, 0) != 0 || QelOsalSocketLocalPort(probe, &port) != 0) port = 0;
  QelOsalSocketRelease(probe);
  return port;
}

// A server of one host state named name with the adapters (and the hook at
// the start of each of its cycles), on registry, started on a free loopback
// port (written to *port): 0, or the failing call's result (1 for no free
// port).
inline std::uint32_t StartServer(QelProxyServer** server, const char* name, const QelPsFbAdapter* const* adapters,
                                 std::uint32_t count, QelRefRegistryEntity* registry, std::uint32_t* port,
                                 void (*onCycleBegin)(void*) = nullptr, void* user = nullptr) {
  QelPsStateConfig state{};
  std::strncpy(state.name, name, sizeof state.name - 1);
  state.adapters = adapters;
  state.adapterCount = count;
  state.OnCycleBegin = onCycleBegin;
  state.user = user;
  if (const std::uint32_t created = QelProxyServerCreate(server, &state, 1, registry); created != 0) return created;
  *port = FreePort();
  if (*port == 0) return 1;
  return QelProxyServerStart(*server, ("tcp://any:" + std::to_string(*port)).c_str(), 0);
}

}  // namespace Qel::Proxy::Test
