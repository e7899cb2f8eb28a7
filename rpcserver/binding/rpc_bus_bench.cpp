// Targets: bus requests through a server that created its own master in the
// real master library, connected to a simulated segment of three slaves
// and configured: code 24 reading 64 bytes of EEPROM from each slave,
// and code 76 fetching 100 frame records of the cycle of an Operational
// master; the resident size after 10,000 code-24 requests against that
// after the first 100 (nothing asserted).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/threaded_driver.h"
#include "qel_test_support/broker_fixture.h"
#include "rpc_test_server.h"
#include "server/ecat_simple_master_server.h"
#include "qel_test_support/test_paths.h"

namespace {

void* BusMasterLibrary() {
  static void* library = dlopen(ECATMRPC_BENCH_MASTER_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  return library;
}

struct Param {
  uint32_t type, direction, value;
  std::vector<uint8_t> bytes;
};

std::unique_ptr<CRPCCommand> Request(uint32_t code, const std::vector<Param>& params) {
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, kRpcTypeUInt32, kRpcDirIn, code);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, 0);
  request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, code == 0 ? kRpcDirOut : kRpcDirIn, 1);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    const uint32_t id = kRpcIdCustom + 3 + static_cast<uint32_t>(i);
    if (p.type == kRpcTypeUInt32)
      request.AddNumber(id, p.type, p.direction, p.value);
    else if (p.type == kRpcTypeWideText || p.type == kRpcTypeText)
      request.AddText(id, p.type, p.direction, p.bytes.data());
    else
      request.AddArray(id, p.type, p.direction, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()));
  }
  return rpc_test::ReceivedCommand(request.Frame());
}

Param Num(uint32_t value, uint32_t direction = kRpcDirIn) { return {kRpcTypeUInt32, direction, value, {}}; }

// The library started, a segment behind a threaded driver, a server whose
// own master is connected and configured (and running, Operational, when
// asked).
class BusBench {
 public:
  static constexpr uint32_t kOperational = 8;
  bool Up(bool running) {
    auto init = reinterpret_cast<decltype(&EcatMqelInit)>(
        BusMasterLibrary() != nullptr ? dlsym(BusMasterLibrary(), "EcatMqelInit") : nullptr);
    destroy_ = reinterpret_cast<decltype(&EcatMqelDestroy)>(
        BusMasterLibrary() != nullptr ? dlsym(BusMasterLibrary(), "EcatMqelDestroy") : nullptr);
    if (init == nullptr || destroy_ == nullptr || !broker_.Start()) return false;
    const std::string ini = "embedded://host/[QELMaster]\nResourceManager.Location=" + broker_.Location() + "\n";
    if (init(ini.c_str()) != 0) return false;
    started_ = true;
    std::ifstream file(ECATMRPC_BENCH_ENI);
    std::stringstream text;
    text << file.rdbuf();
    const std::string eni = text.str();
    ecatsim::Description description;
    if (ecatsim::ImportEni(eni, "", &description, nullptr, nullptr) != ecatsim::SimStatus::Ok) return false;
    segment_ = ecatsim::CreateSegment(description);
    if (segment_ == nullptr) return false;
    driver_ = std::make_unique<ecatsim::ThreadedDriver>(*segment_, std::chrono::microseconds(50));
    server_ = std::make_unique<CEcatSimpleMasterServer>(0, 0, 0, &driver_->Table());
    if (server_->StartServer() != 0 || Run(0, {}) != 0) return false;
    const std::vector<uint8_t> adapter = {'s', 0, 'i', 0, 'm', 0, 0, 0}, none = {0, 0};
    if (Run(3, {Num(0), {kRpcTypeWideText, kRpcDirIn, 0, adapter}, {kRpcTypeText, kRpcDirIn, 0, {'x', 0}},
                {kRpcTypeWideText, kRpcDirIn, 0, none}}) != 0)
      return false;
    const std::vector<uint8_t> bytes(eni.begin(), eni.end());
    if (Run(1, {{kRpcTypeBytes, kRpcDirIn, 0, bytes}, Num(1), Num(0), Num(0), Num(0, kRpcDirInOut)}) != 0)
      return false;
    if (!running) return true;
    // Operational: below PreOp the master sends no cyclic frame, only the
    // worker's few acyclic ones.
    if (Run(20, {Num(1000), Num(1000)}) != 0 || Run(7, {Num(kOperational)}) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto state = Request(8, {Num(0, kRpcDirOut)});
      server_->ProcessCommand(*state);
      if (state->GetRcvCustomParam(1)->value == 0 && state->GetRcvCustomParam(3)->value == kOperational) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~BusBench() {
    if (server_ != nullptr) {
      Run(21, {});
      Run(4, {});
      Run(2, {});
      server_.reset();
    }
    if (started_) destroy_();
    driver_.reset();
    broker_.Stop();
  }
  uint32_t Run(uint32_t code, const std::vector<Param>& params) {
    auto command = Request(code, params);
    server_->ProcessCommand(*command);
    return command->GetRcvCustomParam(1)->value;
  }
  CEcatSimpleMasterServer& Server() { return *server_; }

 private:
  qel_test::BrokerProcess broker_;
  decltype(&EcatMqelDestroy) destroy_ = nullptr;
  bool started_ = false;
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::ThreadedDriver> driver_;
  std::unique_ptr<CEcatSimpleMasterServer> server_;
};

// Code 24: bytes of SII from each slave of positions.
std::unique_ptr<CRPCCommand> ReadEeprom(std::vector<uint8_t> positions, uint32_t bytes) {
  const uint32_t slaves = static_cast<uint32_t>(positions.size() / 2);
  return Request(24, {Num(slaves), {kRpcTypeArray16, kRpcDirIn, 0, std::move(positions)}, Num(0), Num(bytes),
                      {kRpcTypeBytes, kRpcDirOut, 0, std::vector<uint8_t>(slaves * bytes)}});
}

void BM_ReadEepromOfThreeSlaves(benchmark::State& state) {
  BusBench bench;
  if (!bench.Up(false)) {
    state.SkipWithError("no master library, broker or segment");
    return;
  }
  auto command = ReadEeprom({0, 0, 1, 0, 2, 0}, 64);
  for (auto _ : state) {
    bench.Server().ProcessCommand(*command);
    benchmark::DoNotOptimize(command->GetRcvCustomParam(1)->value);
  }
  if (command->GetRcvCustomParam(1)->value != 0) state.SkipWithError("the read failed");
}
BENCHMARK(BM_ReadEepromOfThreeSlaves)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Code 24 reading 4 bytes (one group of the EEPROM interface, about 2.5 ms
// against the 64 bytes' 40 ms) from each of 3 slaves, a fresh command each
// time as the server receives them, 10,000 times: the resident size after
// the first 100 and after all (no growth expected); failed: requests
// answered with an error.
void BM_ResidentSizeOverEepromReads(benchmark::State& state) {
  BusBench bench;
  if (!bench.Up(false)) {
    state.SkipWithError("no master library, broker or segment");
    return;
  }
  long first = 0, after = 0;
  uint32_t failed = 0;
  for (auto _ : state) {
    for (int request = 1; request <= 10000; ++request) {
      auto command = ReadEeprom({0, 0, 1, 0, 2, 0}, 4);
      bench.Server().ProcessCommand(*command);
      failed += command->GetRcvCustomParam(1)->value != 0 ? 1 : 0;
      if (request == 100) first = rpc_test::ResidentKiB();
    }
    after = rpc_test::ResidentKiB();
  }
  state.counters["rss_first_100_kib"] = static_cast<double>(first);
  state.counters["rss_after_10000_kib"] = static_cast<double>(after);
  state.counters["failed"] = failed;
}
BENCHMARK(BM_ResidentSizeOverEepromReads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Code 76 fetching 100 records, gathered by the cycle at 1 ms between two
// requests (not timed); delivered: the records per request on average.
void BM_GetLastHundredFrames(benchmark::State& state) {
  BusBench bench;
  if (!bench.Up(true) || bench.Run(74, {Num(1), Num(0), Num(4096), Num(0, kRpcDirInOut)}) != 0) {
    state.SkipWithError("no master library, broker, segment or frame logger");
    return;
  }
  auto command = Request(76, {Num(100), Num(0, kRpcDirOut), {kRpcTypeBytes, kRpcDirOut, 0, std::vector<uint8_t>(7400)}});
  double delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    state.ResumeTiming();
    bench.Server().ProcessCommand(*command);
    delivered += command->GetRcvCustomParam(4)->value;
  }
  state.counters["delivered"] = benchmark::Counter(delivered, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GetLastHundredFrames)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
