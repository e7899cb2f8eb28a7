// Patch build over 256 and 4,096 words with 1 %, 10 % and 100 % changed
// (target: under 5 µs for 4,096 words at 1 % on x86-64), its apply, and a
// loopback round trip of one patched memory, Set to Get (target: under
// 100 µs).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_sm_memory.h"

namespace {

// Old and new words with every step-th word changed.
struct Change {
  std::vector<uint32_t> before, after;
  Change(uint32_t words, uint32_t percent) : before(words, 0), after(words, 0) {
    const uint32_t step = 100 / percent;
    for (uint32_t i = 0; i < words; i += step) after[i] = i + 1;
  }
};

void BM_PatchBuild(benchmark::State& state) {
  const auto words = static_cast<uint32_t>(state.range(0));
  Change c(words, static_cast<uint32_t>(state.range(1)));
  QelSmPatch patch{};
  if (QelSmPatchCreate(&patch, 4 * words) != 0) {
    state.SkipWithError("no patch area");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(QelSmPatchGet(&patch, c.before.data(), c.after.data()));
    benchmark::DoNotOptimize(patch.buffer);
  }
  QelSmPatchRelease(&patch);
}

void BM_PatchApply(benchmark::State& state) {
  const auto words = static_cast<uint32_t>(state.range(0));
  Change c(words, static_cast<uint32_t>(state.range(1)));
  QelSmPatch built{}, received{};
  if (QelSmPatchCreate(&built, 4 * words) != 0 || QelSmPatchCreate(&received, 4 * words) != 0 ||
      QelSmPatchGet(&built, c.before.data(), c.after.data()) != 0) {
    state.SkipWithError("no patch");
    return;
  }
  std::vector<uint32_t> shadow(words, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(QelSmPatchParse(&received, built.buffer, built.length));
    benchmark::DoNotOptimize(QelSmPatchApply(&received, shadow.data()));
  }
  QelSmPatchRelease(&built);
  QelSmPatchRelease(&received);
}

#define PATCH_ARGS ->ArgsProduct({{256, 4096}, {1, 10, 100}})
BENCHMARK(BM_PatchBuild) PATCH_ARGS;
BENCHMARK(BM_PatchApply) PATCH_ARGS;

// A connected pair over loopback TCP: a from the layer's accept, b from a
// plain connect.
bool LoopbackPair(QelOsalHandle* a, QelOsalHandle* b) {
  QelOsalHandle listener = 0;
  uint32_t port = 0;
  if (QelOsalSocketCreate(&listener) != 0 || QelOsalSocketBind(listener, 0) != 0 ||
      QelOsalSocketLocalPort(listener, &port) != 0) {
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  QelOsalSocketAccept(listener, a) == 0 && QelOsalTestSocketAdopt(fd, b) == 0;
  QelOsalSocketRelease(listener);
  return ok;
}

// One patched memory of 64 words, a word changed per round, sent by one
// connection and received by another over loopback TCP.
void BM_RoundTrip(benchmark::State& state) {
  QelOsalHandle a = 0, b = 0;
  QelSmConnection *sender = nullptr, *receiver = nullptr;
  QelSmMemory *out = nullptr, *in = nullptr;
  if (!LoopbackPair(&a, &b) || QelSmConnectionOpen(&sender, a, 0) != 0 ||
      QelSmConnectionOpen(&receiver, b, 0) != 0 || QelSmMemoryCreate(QEL_SM_SEND_PATCH, 256, &out) != 0 ||
      QelSmMemoryCreate(QEL_SM_RECEIVE_PATCH, 256, &in) != 0 || QelSmConnectionAttachMemory(sender, out, 3) != 0 ||
      QelSmConnectionAttachMemory(receiver, in, 3) != 0 || QelSmConnectionStart(receiver, 0) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  QelSmConnectionSetCommunicationLowerBound(sender, 0);
  QelProxySetLogCallback(nullptr);  // the receiver's line at the close
  auto* words = static_cast<uint32_t*>(QelSmMemoryData(out));
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    words[n % 64] = n;
    void* data = nullptr;
    if (QelSmMemorySet(out) != 0 || QelSmMemoryGet(in, QEL_OSAL_WAIT_FOREVER, &data) != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  QelSmConnectionClose(sender);
  QelSmConnectionClose(receiver);
  QelSmMemoryRelease(out);
  QelSmMemoryRelease(in);
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

}  // namespace
