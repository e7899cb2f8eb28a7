// Targets: a master function called through its bound slot (cached after
// the first call) against the same function called directly, and one
// request's loopback round trip (code 8) through a server that created its
// own master in the real master library. The library is opened from the
// full set's folder first; the binding then finds it loaded under its name.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "binding/rpc_executor_user.h"
#include "qel_test_support/broker_fixture.h"
#include "rpc_test_server.h"
#include "server/ecat_simple_master_server.h"

namespace {

const bool kNoMemoryLock = setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1) == 0;

void* MasterLibrary() {
  static void* library = dlopen(ECATMRPC_BENCH_MASTER_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  return library;
}

void BM_DirectCall(benchmark::State& state) {
  auto version = reinterpret_cast<decltype(&EcatGetMasterVersion)>(
      MasterLibrary() != nullptr ? dlsym(MasterLibrary(), "EcatGetMasterVersion") : nullptr);
  if (version == nullptr) {
    state.SkipWithError("no master library");
    return;
  }
  uint32_t value = 0, build = 0;
  for (auto _ : state) benchmark::DoNotOptimize(version(&value, &build));
}
BENCHMARK(BM_DirectCall);

void BM_BoundSlotCall(benchmark::State& state) {
  CRPCExecutorUserToUser binding;
  uint32_t value = 0, build = 0;
  if (MasterLibrary() == nullptr || binding.CallMaster<kBound_EcatGetMasterVersion>(&value, &build) != 0) {
    state.SkipWithError("no master library");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(binding.CallMaster<kBound_EcatGetMasterVersion>(&value, &build));
}
BENCHMARK(BM_BoundSlotCall);

void BM_RoundTripWithRealMaster(benchmark::State& state) {
  qel_test::BrokerProcess broker;
  auto init = reinterpret_cast<decltype(&EcatMqelInit)>(
      MasterLibrary() != nullptr ? dlsym(MasterLibrary(), "EcatMqelInit") : nullptr);
  auto destroy = reinterpret_cast<decltype(&EcatMqelDestroy)>(
      MasterLibrary() != nullptr ? dlsym(MasterLibrary(), "EcatMqelDestroy") : nullptr);
  if (init == nullptr || destroy == nullptr || !broker.Start()) {
    state.SkipWithError("no master library or broker");
    return;
  }
  const std::string ini = "embedded://host/[QELMaster]\nResourceManager.Location=" + broker.Location() + "\n";
  if (init(ini.c_str()) != 0) {
    state.SkipWithError("library start failed");
    return;
  }
  {
    CEcatSimpleMasterServer server(rpc_test::FreeTcpPort(), 0, 0, nullptr);
    if (server.StartServer() != 0) {
      state.SkipWithError("server start failed");
    } else {
      rpc_test::RpcTcpClient client(server.GetPort());
      const std::vector<uint8_t> frame = rpc_test::MakeRequest(8).frame;
      rpc_test::RpcFrame answer;
      for (auto _ : state) {
        if (!client.Send(frame) || !client.Next(&answer)) {
          state.SkipWithError("no answer");
          break;
        }
        benchmark::DoNotOptimize(answer.tag);
      }
    }
  }
  destroy();
  broker.Stop();
}
BENCHMARK(BM_RoundTripWithRealMaster)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
