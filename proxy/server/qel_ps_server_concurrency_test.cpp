// The accept, receiver and state threads across client replacement (also
// under ThreadSanitizer): every new client is served after the old one's
// socket was released, and Stop returns with a silent client connected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "engine_stub.h"
#include "host_os/qel_osal.h"
#include "motion_gateway/qel_proxy_server.h"

namespace {

int Quiet(const char*, va_list) { return 0; }

uint32_t FreePort() {
  QelOsalHandle s = 0;
  uint32_t port = 0;
  EXPECT_EQ(QelOsalSocketCreate(&s), 0u);
  EXPECT_EQ(QelOsalSocketBind(s, 0), 0u);
  EXPECT_EQ(QelOsalSocketLocalPort(s, &port), 0u);
  QelOsalSocketRelease(s);
  return port;
}

int Connect(uint32_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool ReadAll(int fd, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size != 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the next control record, skipping other frames; {0xFF, 0} when none.
std::pair<uint32_t, uint32_t> NextAnswer(int fd) {
  for (;;) {
    uint32_t header[2] = {};
    if (!ReadAll(fd, header, sizeof header) || header[1] > 4096) return {0xFF, 0};
    uint8_t body[4096];
    if (!ReadAll(fd, body, header[1])) return {0xFF, 0};
    if (header[0] == QEL_PS_MEM_CONTROL_SERVER_TO_CLIENT && header[1] == 8) {
      uint32_t record[2];
      std::memcpy(record, body, 8);
      return {record[0] & 0xFFu, record[1]};
    }
  }
}

// Asks for the description's size; the answer's value, or 0 when none came.
// Frames of a state that ran before are skipped.
// The server closed fd (end of stream or reset): what it sent before, such
// as a running state's outputs, is read past; the receive time-out (only a
// hang reaches it) is not a close.
bool ClosedByServer(int fd) {
  uint8_t data[4096];
  for (;;) {
    const ssize_t n = recv(fd, data, sizeof data, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

uint32_t AskDescriptionSize(int fd) {
  const uint32_t request[4] = {QEL_PS_MEM_CONTROL_CLIENT_TO_SERVER, 8, QEL_PS_OP_DESCRIPTION, 0};
  if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return 0;
  const auto [op, value] = NextAnswer(fd);
  EXPECT_EQ(op, QEL_PS_OP_DESCRIPTION);
  return value;
}

// Sets the stop word of the running state's input image (18 bytes, five
// words) with a full patch.
void SendStopWord(int fd) {
  const uint32_t patch[2 + 1 + 5] = {QEL_PS_MEM_FB_INPUT, 4 + 20, 2, 1, 0, 0, 0, 0};
  send(fd, patch, sizeof patch, MSG_NOSIGNAL);
}

// Enters the state with two Power blocks: sizes, switch, list on {1, 0}.
void EnterHostState(int fd) {
  const uint32_t sizes[5] = {QEL_PS_MEM_FB_SIZES, 12, 24, 4 + 14, 16};
  const uint32_t request[4] = {QEL_PS_MEM_CONTROL_CLIENT_TO_SERVER, 8, QEL_PS_OP_ENTER_STATE, 1};
  send(fd, sizes, sizeof sizes, MSG_NOSIGNAL);
  send(fd, request, sizeof request, MSG_NOSIGNAL);
  ASSERT_EQ(NextAnswer(fd), std::make_pair(QEL_PS_OP_ANSWER, 0u));
  const uint32_t list[8] = {QEL_PS_MEM_FB_LIST, 24, 2, 7, 8, 2, 7, 8};
  send(fd, list, sizeof list, MSG_NOSIGNAL);
  ASSERT_EQ(NextAnswer(fd), std::make_pair(QEL_PS_OP_ENTER_STATE, 1u));
}

TEST(ProxyServerThreads, EachNewClientReplacesTheLastAndStopEndsTheSilentOne) {
  QelProxySetLogCallback(Quiet);
  QelProxyServer* server = nullptr;
  const QelPsFbAdapter* const adapters[] = {AXO_FbPowerAdapter()};
  QelPsStateConfig host{};
  std::strcpy(host.name, "Host");
  host.adapters = adapters;
  host.adapterCount = 1;
  ASSERT_EQ(QelProxyServerCreate(&server, &host, 1, nullptr), 0u);
  const uint32_t port = FreePort();
  ASSERT_EQ(QelProxyServerStart(server, ("tcp://any:" + std::to_string(port)).c_str(), 0), 0u);
  const uint32_t idleOnly = 8 + 68 + 68 + 1;
  for (int round = 0; round < 20; ++round) {
    const int first = Connect(port);
    // Even rounds enter a state: every other one stops it with the stop
    // word, the others leave it running for the next client to replace.
    if (round % 2 == 0) EnterHostState(first);
    if (round % 4 == 0) SendStopWord(first);
    if (round % 4 != 2) {
      ASSERT_EQ(AskDescriptionSize(first), idleOnly) << round;
    }
    const int second = Connect(port);
    ASSERT_EQ(AskDescriptionSize(second), idleOnly) << round;
    EXPECT_TRUE(ClosedByServer(first)) << "round " << round << ": the first client was let go";
    close(first);
    close(second);
  }
  const int silent = Connect(port);
  ASSERT_EQ(AskDescriptionSize(silent), idleOnly);
  // Answering requests allocates nothing (only a resized blob would).
  QelOsalTestMarkAllocations();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(AskDescriptionSize(silent), idleOnly);
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  EXPECT_EQ(QelProxyServerStop(server), 0u);
  EXPECT_TRUE(ClosedByServer(silent)) << "closed by Stop";
  close(silent);
  EXPECT_EQ(Qel::Proxy::Stub::TheEngine().liveBlocks, 0u) << "every block released";
  QelProxyServerRelease(server);
  QelProxySetLogCallback(vprintf);
}

}  // namespace
