// Targets: a 64-byte loopback round trip through two reactor channels (an
// outgoing one and the one accepted for it, which echoes), and the time from
// PostData on a quiet channel until its peer has the byte (the wake-up of a
// waiting select()).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "socket/fsocket.h"

namespace {

// The test objects' memory lock is off: the benchmark's memory is not locked.
const bool kNoMemoryLock = setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1) == 0;

// Echoes what the accepted channel reads; counts what the outgoing one reads.
class EchoSink : public CSocketThreadNotify {
 public:
  explicit EchoSink(CSocketThread& reactor) : reactor_(reactor) {}
  void OnFail(uint32_t, int32_t) override {}
  void OnIdle(uint32_t) override {}
  void OnOperation(int32_t, uint64_t) override {}
  void OnAccept(uint16_t, uint32_t channel, const sockaddr_in&) override { accepted = channel; }
  void OnConnect(uint32_t) override { connected = true; }
  void OnRead(uint32_t channel, uint32_t waiting) override {
    uint8_t bytes[256];
    if (waiting > sizeof bytes || reactor_.GetData(channel, bytes, waiting) != kFsOk) return;
    if (channel == accepted.load())
      reactor_.PostData(channel, bytes, waiting);
    else
      received += waiting;
  }
  void OnWrite(uint32_t, uint32_t) override {}
  void OnCloseChannel(uint32_t, uint8_t) override {}

  std::atomic<uint32_t> accepted{0};
  std::atomic<bool> connected{false};
  std::atomic<uint64_t> received{0};

 private:
  CSocketThread& reactor_;
};

template <typename Done>
bool SpinUntil(Done done) {
  for (int i = 0; i < 10000000; ++i) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return false;
}

void BM_RoundTrip64(benchmark::State& state) {
  CFSocketThread reactor;
  EchoSink sink(reactor);
  uint16_t port = 0;
  uint32_t outgoing = 0;
  reactor.SetNotificationHandler(&sink);
  if (!kNoMemoryLock || reactor.CreateWakeUpSocket() != kFsOk || reactor.OpenPort(&port) != kFsOk ||
      reactor.Start() != kFsOk || reactor.Connect("127.0.0.1", port, &outgoing) != kFsOk ||
      !SpinUntil([&] { return sink.connected.load() && sink.accepted.load() != 0; })) {
    state.SkipWithError("no connection through the reactor");
    return;
  }
  uint8_t message[64] = {};
  uint64_t expected = 0;
  for (auto _ : state) {
    // The accepted channel is in the map after the pass that accepted it.
    while (reactor.PostData(outgoing, message, sizeof message) != kFsOk) std::this_thread::yield();
    expected += sizeof message;
    while (sink.received.load() < expected) std::this_thread::yield();
  }
  reactor.Stop();
}
BENCHMARK(BM_RoundTrip64)->UseRealTime();

void BM_PostDataToWakeUp(benchmark::State& state) {
  CFSocketThread reactor;
  EchoSink sink(reactor);
  uint16_t port = 0;
  reactor.SetNotificationHandler(&sink);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (reactor.CreateWakeUpSocket() != kFsOk || reactor.OpenPort(&port) != kFsOk || reactor.Start() != kFsOk ||
      (address.sin_port = htons(port), ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address)) != 0 ||
      !SpinUntil([&] { return sink.accepted.load() != 0; })) {
    state.SkipWithError("no connection to the reactor");
    ::close(client);
    return;
  }
  const uint32_t channel = sink.accepted.load();
  uint8_t byte = 0;
  for (auto _ : state) {
    while (reactor.PostData(channel, &byte, 1) != kFsOk) std::this_thread::yield();
    benchmark::DoNotOptimize(::recv(client, &byte, 1, 0));
  }
  reactor.Stop();
  ::close(client);
}
BENCHMARK(BM_PostDataToWakeUp)->UseRealTime();

}  // namespace
