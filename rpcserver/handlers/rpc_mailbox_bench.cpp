// Targets: a 4-byte CoE upload over RPC (TCP loopback, code 31) against the
// drive of the mailbox segment (counter: round trip in mailbox periods of
// 1 ms), FoE writes over RPC (code 64, 4 KiB a request, bytes per second),
// and the resident size after 10,000 code-31 requests against after the
// first 100 (nothing kept per request). The master of the full set's
// library runs the simulated segment with its mailbox servers, Operational.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "ecatmqel/ecat_mailbox.h"
#include "served_master_bench.h"
#include "qel_test_support/test_paths.h"

namespace {

const bool kNoMemoryLock = setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1) == 0;

constexpr uint16_t kGateway = 0, kDrive = 1;
using served_bench::kMailboxPeriodUs;

// Code 31: upload of the drive's 0x1018:1 (its 4-byte vendor id); the
// master index is the first one (1).
std::vector<uint8_t> CoEUpload() {
  static std::vector<uint8_t> data(4);
  rpc_test::RpcClientRequest request("Command");
  uint32_t n = 0;
  request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirIn, 31);
  request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirOut, 0);
  request.AddNumber(kRpcIdCustom + n++, kRpcTypeObject, kRpcDirIn, 1);
  for (uint32_t value : {uint32_t{kDrive}, 0x1018u, 1u, 2u, 5000u})
    request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirIn, value);
  request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirInOut, 4);
  request.AddArray(kRpcIdCustom + n++, kRpcTypeBytes, kRpcDirInOut, data.data(), 4);
  return request.Frame();
}

void BM_CoEUploadOverRpc(benchmark::State& state) {
  served_bench::ServedMasterBench bench(ECATMRPC_BENCH_MAILBOX_ENI);
  if (!bench.ok()) {
    state.SkipWithError(bench.error());
    return;
  }
  const std::vector<uint8_t> frame = CoEUpload();
  for (auto _ : state) {
    if (!bench.RoundTrip(frame)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.counters["mailbox_periods"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kMailboxPeriodUs * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CoEUploadOverRpc)->UseRealTime()->Unit(benchmark::kMillisecond);

// Code 62, then 4 KiB per code 64 (the master waits for each piece), then
// code 63: a 64 KiB file to the gateway per iteration.
std::vector<uint8_t> FoEFrame(uint32_t code, const std::vector<uint8_t>* data, uint32_t mode) {
  static const char name[] = "bench.bin";
  rpc_test::RpcClientRequest request("Command");
  uint32_t n = 0;
  request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirIn, code);
  request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirOut, 0);
  request.AddNumber(kRpcIdCustom + n++, kRpcTypeObject, kRpcDirIn, 1);
  request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirIn, kGateway);
  if (code == 62) {
    request.AddText(kRpcIdCustom + n++, kRpcTypeText, kRpcDirIn, name);
    request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirIn, 0);
    request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirIn, mode);
  } else if (code == 64) {
    request.AddArray(kRpcIdCustom + n++, kRpcTypeBytes, kRpcDirIn, data->data(), static_cast<uint32_t>(data->size()));
    request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirInOut, static_cast<uint32_t>(data->size()));
  }
  return request.Frame();
}

void BM_FoEWriteOverRpc(benchmark::State& state) {
  served_bench::ServedMasterBench bench(ECATMRPC_BENCH_MAILBOX_ENI);
  if (!bench.ok()) {
    state.SkipWithError(bench.error());
    return;
  }
  constexpr uint32_t kPieces = 16;
  const std::vector<uint8_t> piece(4096, 0x5A);
  const std::vector<uint8_t> open = FoEFrame(62, nullptr, ECAT_FOE_FLAG_WRITE), write = FoEFrame(64, &piece, 0),
                             close = FoEFrame(63, nullptr, 0);
  for (auto _ : state) {
    bool answered = bench.RoundTrip(open);
    for (uint32_t i = 0; i < kPieces && answered; ++i) answered = bench.RoundTrip(write);
    if (!answered || !bench.RoundTrip(close)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPieces * piece.size());
}
BENCHMARK(BM_FoEWriteOverRpc)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident size after the first 100 uploads and after 10,000 more.
void BM_ResidentAfterCoERequests(benchmark::State& state) {
  served_bench::ServedMasterBench bench(ECATMRPC_BENCH_MAILBOX_ENI);
  if (!bench.ok()) {
    state.SkipWithError(bench.error());
    return;
  }
  const std::vector<uint8_t> frame = CoEUpload();
  long first = 0, after = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < 10100; ++i) {
      if (!bench.RoundTrip(frame)) {
        state.SkipWithError("no answer");
        return;
      }
      if (i == 99) first = rpc_test::ResidentKiB();
    }
    after = rpc_test::ResidentKiB();
  }
  state.counters["rss_first_100_kib"] = static_cast<double>(first);
  state.counters["rss_after_10000_kib"] = static_cast<double>(after);
}
BENCHMARK(BM_ResidentAfterCoERequests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
