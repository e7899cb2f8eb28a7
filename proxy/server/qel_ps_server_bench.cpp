// Op-3 round trip over loopback (target under 200 µs on x86-64), and the
// memory one open connection holds in Idle (target under 64 KiB): the
// host stand-in's live blocks and the heap bytes they and the server take.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <string>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_proxy_server.h"

namespace {

int Quiet(const char*, va_list) { return 0; }

struct Served {
  QelProxyServer* server = nullptr;
  int fd = -1;

  bool Open() {
    QelProxySetLogCallback(Quiet);
    QelOsalHandle probe = 0;
    uint32_t port = 0;
    if (QelOsalSocketCreate(&probe) != 0 || QelOsalSocketBind(probe, 0) != 0 ||
        QelOsalSocketLocalPort(probe, &port) != 0) {
      return false;
    }
    QelOsalSocketRelease(probe);
    if (QelProxyServerCreate(&server, nullptr, 0, nullptr) != 0 ||
        QelProxyServerStart(server, ("tcp://any:" + std::to_string(port)).c_str(), 0) != 0) {
      return false;
    }
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && RoundTrip();
  }
  bool RoundTrip() {
    const uint32_t request[4] = {QEL_PS_MEM_CONTROL_CLIENT_TO_SERVER, 8, QEL_PS_OP_DESCRIPTION, 0};
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
    uint32_t answer[4];
    size_t got = 0;
    while (got < sizeof answer) {
      const ssize_t n = recv(fd, reinterpret_cast<char*>(answer) + got, sizeof answer - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return answer[2] == QEL_PS_OP_DESCRIPTION;
  }
  ~Served() {
    if (fd >= 0) close(fd);
    QelProxyServerRelease(server);
  }
};

void BM_DescriptionRequestRoundTrip(benchmark::State& state) {
  Served s;
  if (!s.Open()) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state) {
    if (!s.RoundTrip()) {
      state.SkipWithError("no answer");
      break;
    }
  }
}
BENCHMARK(BM_DescriptionRequestRoundTrip)->UseRealTime();

void BM_MemoryOfAnIdleConnection(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t blocks = QelOsalTestLiveAllocations();
    const size_t bytes = mallinfo2().uordblks;
    {
      Served s;
      if (!s.Open()) {
        state.SkipWithError("no server");
        break;
      }
      state.counters["host_blocks"] = static_cast<double>(QelOsalTestLiveAllocations() - blocks);
      state.counters["heap_bytes"] = static_cast<double>(mallinfo2().uordblks - bytes);
    }
  }
}
BENCHMARK(BM_MemoryOfAnIdleConnection)->Iterations(1);

}  // namespace
