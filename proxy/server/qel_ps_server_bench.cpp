// Op-3 round trip over loopback (target under 200 µs on x86-64), the
// memory one open connection holds in Idle (target under 64 KiB): the
// host stand-in's live blocks and the heap bytes they and the server take,
// and a running state of 12 blocks at 1 ms: an input patch's round trip to
// the first output patch that reflects it (p50, p99), the state thread's
// block path per cycle and the host allocations made while running.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "echo_adapter.h"
#include "ps_sm_client.h"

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

// The running state's hooks time the block path of each cycle.
struct CyclePath {
  double begun = 0.0;
  double total = 0.0;
  uint64_t cycles = 0;
};
void CycleBegin(void* user) { static_cast<CyclePath*>(user)->begun = QelOsalTimeStampUs(); }
void CycleEnd(void* user) {
  auto* p = static_cast<CyclePath*>(user);
  p->total += QelOsalTimeStampUs() - p->begun;
  ++p->cycles;
}

constexpr uint32_t kBlocks = 12;

// A server with one state of kBlocks echo blocks and a client in it.
struct Running {
  QelProxyServer* server = nullptr;
  Qel::Proxy::Test::SmClient client;
  CyclePath path;

  bool Open() {
    QelProxySetLogCallback(Quiet);
    static const QelPsFbAdapter* const adapters[] = {&Qel::Proxy::Stub::kEcho};
    QelPsStateConfig config{};
    std::strcpy(config.name, "Run");
    config.adapters = adapters;
    config.adapterCount = 1;
    config.user = &path;
    config.OnCycleBegin = CycleBegin;
    config.OnCycleEnd = CycleEnd;
    const uint32_t port = Qel::Proxy::Test::FreePort();
    if (QelProxyServerCreate(&server, &config, 1, nullptr) != 0 ||
        QelProxyServerStart(server, ("tcp://any:" + std::to_string(port)).c_str(), 0) != 0) {
      return false;
    }
    const std::vector<Qel::Proxy::Test::ListEntry> entries(kBlocks, {Qel::Proxy::Stub::kEchoType, 4, 8});
    return client.Enter(port, 1, entries);
  }
  // Patches every counter to value; the µs until an output patch echoes it.
  double RoundTrip(uint32_t value) {
    for (uint32_t i = 0; i < kBlocks; ++i) std::memcpy(client.Input() + 4 + 4 * i, &value, 4);
    const double start = QelOsalTimeStampUs();
    if (!client.Send()) return -1.0;
    for (;;) {
      const uint8_t* out = client.NextOutput();
      if (out == nullptr) return -1.0;
      uint32_t echoed = 0;
      std::memcpy(&echoed, out + 8 * (kBlocks - 1), 4);
      if (echoed == value) return QelOsalTimeStampUs() - start;
    }
  }
  ~Running() {
    QelProxyServerStop(server);  // ends the state before the client goes
    client.Close();
    QelProxyServerRelease(server);
  }
};

void BM_InputPatchToEchoingOutputPatch(benchmark::State& state) {
  Running r;
  if (!r.Open()) {
    state.SkipWithError("no running state");
    return;
  }
  std::vector<double> trips;
  trips.reserve(100000);
  uint32_t value = 0;
  r.RoundTrip(++value);  // the first inputs start the run
  QelOsalTestMarkAllocations();
  const CyclePath before = r.path;
  for (auto _ : state) {
    const double us = r.RoundTrip(++value);
    if (us < 0) {
      state.SkipWithError("no echo");
      break;
    }
    if (trips.size() < trips.capacity()) trips.push_back(us);
  }
  state.counters["host_allocations"] = static_cast<double>(QelOsalTestAllocationsSinceMark());
  const uint64_t cycles = r.path.cycles - before.cycles;
  if (cycles != 0) state.counters["block_path_us"] = (r.path.total - before.total) / static_cast<double>(cycles);
  if (!trips.empty()) {
    std::sort(trips.begin(), trips.end());
    state.counters["p50_us"] = trips[trips.size() / 2];
    state.counters["p99_us"] = trips[trips.size() * 99 / 100];
  }
}
BENCHMARK(BM_InputPatchToEchoingOutputPatch)->UseRealTime()->Iterations(2000);

}  // namespace
