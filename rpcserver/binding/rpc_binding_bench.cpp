// Targets: a master function called through its bound slot (cached after
// the first call) against the same function called directly, one request's
// loopback round trip (code 8, and code 13 reading 64 bytes of the input
// image) through a server that created its own master in the real master
// library, and the argument check of a request of ten parameters that is
// refused at the last one checked (counters: allocations per request, C
// heap and operator new). The library is opened from the
// full set's folder first; the binding then finds it loaded under its name.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "binding/rpc_executor_user.h"
#include "qel_test_support/counting_allocator.h"
#include "rpc_alloc_switch.h"
#include "qel_test_support/broker_fixture.h"
#include "rpc_test_server.h"
#include "server/ecat_simple_master_server.h"
#include "qel_test_support/test_paths.h"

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

// The request of a round trip: code 8, or code 13 for 64 bytes at 0.
std::vector<uint8_t> RoundTripFrame(int64_t code) {
  if (code == 8) return rpc_test::MakeRequest(8).frame;
  static std::vector<uint8_t> data(64);
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, kRpcTypeUInt32, kRpcDirIn, 13);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, 0);
  request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, kRpcDirIn, 1);
  request.AddNumber(kRpcIdCustom + 3, kRpcTypeUInt32, kRpcDirIn, 0);
  request.AddArray(kRpcIdCustom + 4, kRpcTypeBytes, kRpcDirOut, data.data(), 64);
  request.AddNumber(kRpcIdCustom + 5, kRpcTypeUInt32, kRpcDirIn, 64);
  return request.Frame();
}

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
      const std::vector<uint8_t> frame = RoundTripFrame(state.range(0));
      rpc_test::RpcFrame answer;
      // Code 0 hands out the master's index (1).
      if (!client.Send(rpc_test::MakeRequest(0).frame) || !client.Next(&answer)) state.SkipWithError("no master");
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
BENCHMARK(BM_RoundTripWithRealMaster)->Arg(8)->Arg(13)->UseRealTime()->Unit(benchmark::kMillisecond);

// Code 115 (six arguments) sent with ten, the sixth of the wrong direction:
// every check runs and the request is refused.
void BM_RefusedTenParameterRequest(benchmark::State& state) {
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, kRpcTypeUInt32, kRpcDirIn, 115);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, 0);
  request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, kRpcDirIn, 1);
  for (uint32_t n = 3; n < 13; ++n)
    request.AddNumber(kRpcIdCustom + n, kRpcTypeUInt32, n < 5 ? kRpcDirIn : n == 8 ? kRpcDirIn : kRpcDirOut, 0);
  auto command = rpc_test::ReceivedCommand(request.Frame());
  CRPCExecutor executor;
  const std::size_t heap = rpc_test::AllocationCount(), news = qel_test::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(executor.ProcessCommand(*command));
    if (command->GetRcvCustomParam(1)->value != 0x8002u) {
      state.SkipWithError("not refused");
      break;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["heap_allocs"] = static_cast<double>(rpc_test::AllocationCount() - heap) / runs;
  state.counters["new_allocs"] = static_cast<double>(qel_test::AllocationCount() - news) / runs;
}
BENCHMARK(BM_RefusedTenParameterRequest);

}  // namespace
