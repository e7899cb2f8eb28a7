// Targets: one request's round trip on loopback through the connection
// server, the command queue and the 1 ms job thread (C++ client), and
// requests per second when a client pipelines 64 at a time. The job thread
// runs one command per pass, so both are bound by its millisecond.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "rpc_job_thread.h"
#include "rpc_test_server.h"
#include "server/ecat_server.h"

namespace {

// The test objects' memory lock is off: the benchmark's memory is not locked.
const bool kNoMemoryLock = setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1) == 0;

struct Served {
  Served() {
    server.SetCommandSink(&executor);
    server.SetPort(rpc_test::FreeTcpPort());
    started = server.Start() == 0;
    job.Start();
  }
  ~Served() {
    job.Stop();
    server.Stop();
  }
  CRPCExecutor executor;
  CEcatServer server;
  rpc_test::RpcJobThread job{executor, server};
  bool started = false;
};

void BM_RoundTrip(benchmark::State& state) {
  Served served;
  rpc_test::RpcTcpClient client(served.server.GetPort());
  if (!served.started || !client.Connected()) {
    state.SkipWithError("no server");
    return;
  }
  const std::vector<uint8_t> frame = rpc_test::MakeRequest(7).frame;
  rpc_test::RpcFrame answer;
  for (auto _ : state) {
    if (!client.Send(frame) || !client.Next(&answer)) {
      state.SkipWithError("no answer");
      return;
    }
    benchmark::DoNotOptimize(answer.tag);
  }
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pipelined64(benchmark::State& state) {
  Served served;
  rpc_test::RpcTcpClient client(served.server.GetPort());
  if (!served.started || !client.Connected()) {
    state.SkipWithError("no server");
    return;
  }
  const std::vector<uint8_t> frame = rpc_test::MakeRequest(7).frame;
  std::vector<uint8_t> batch;
  for (int i = 0; i < 64; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  rpc_test::RpcFrame answer;
  for (auto _ : state) {
    if (!client.Send(batch)) {
      state.SkipWithError("send failed");
      return;
    }
    for (int i = 0; i < 64; ++i) {
      if (!client.Next(&answer)) {
        state.SkipWithError("no answer");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Pipelined64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
