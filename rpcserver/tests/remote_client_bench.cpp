// Targets: a remote client's requests against the real master, Operational
// at 1 ms over the simulated segment and served on a loopback port: the
// round trip of code 8 (master state) and of code 13 reading the whole
// input image (at most 1 KiB; counter: its bytes), commands per second
// when 64 requests are pipelined (the job thread's pace of one command per
// pass), the master's RT period (code 5: average, shortest, longest; a
// jitter of the 1 ms cycle) over 2 s with 0 and with 3 clients busy
// reading the inputs, the gateway's SDO upload round trip over UDP, one
// 16 MiB answer's throughput, and four clients' code-8 round trips alone
// and beside a client pulling 16 MiB answers.
// Reported, nothing asserted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ecatmqel/ecat_statistics.h"
#include "served_master_bench.h"
#include "qel_test_support/test_paths.h"

namespace {

constexpr uint32_t kServedMaster = 1;  // the index code 0 hands out for the served master
constexpr uint16_t kRemoteDriveAddress = 1002;  // the mailbox ENI's drive

// A request of code with the standard arguments, then numbers (input) or,
// for an array parameter, `bytes` output bytes at `arrayAt`.
std::vector<uint8_t> RemoteRequest(uint32_t code, const std::vector<uint32_t>& numbers = {}, uint32_t arrayAt = ~0u,
                                   uint32_t bytes = 0) {
  static std::vector<uint8_t> room(65536);
  rpc_test::RpcClientRequest request("Command");
  uint32_t n = 0;
  request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirIn, code);
  request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirOut, 0);
  request.AddNumber(kRpcIdCustom + n++, kRpcTypeObject, kRpcDirIn, kServedMaster);
  for (uint32_t i = 0; i < numbers.size(); ++i) {
    if (i == arrayAt) {
      request.AddArray(kRpcIdCustom + n++, kRpcTypeBytes, kRpcDirOut, room.data(), bytes);
    } else {
      request.AddNumber(kRpcIdCustom + n++, kRpcTypeUInt32, kRpcDirIn, numbers[i]);
    }
  }
  return request.Frame();
}

std::vector<uint8_t> StateRequest() {
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, kRpcTypeUInt32, kRpcDirIn, 8);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, 0);
  request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, kRpcDirIn, kServedMaster);
  request.AddNumber(kRpcIdCustom + 3, kRpcTypeUInt32, kRpcDirOut, 0);
  return request.Frame();
}

// Code 13 for the first `bytes` of the input image.
std::vector<uint8_t> InputsRequest(uint32_t bytes) { return RemoteRequest(13, {0, 0, bytes}, 1, bytes); }

// The input image's size (code 12), at most 1 KiB; 0 when not answered.
uint32_t InputBytes(served_bench::ServedMasterBench& bench) {
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, kRpcTypeUInt32, kRpcDirIn, 12);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, 0);
  request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, kRpcDirIn, kServedMaster);
  request.AddNumber(kRpcIdCustom + 3, kRpcTypeUInt32, kRpcDirOut, 0);
  request.AddNumber(kRpcIdCustom + 4, kRpcTypeUInt32, kRpcDirOut, 0);
  CRPCCommand answer;
  if (!bench.Call(request.Frame(), answer) || answer.GetRcvCustomParam(1)->value != 0) return 0;
  const uint32_t size = answer.GetRcvCustomParam(3)->value;
  return size < 1024 ? size : 1024;
}

// The master's statistics (code 5), then reset (code 6); false without them.
bool Statistics(served_bench::ServedMasterBench& bench, tagEcatStatistics* statistics) {
  static std::vector<uint8_t> room(sizeof(tagEcatStatistics));
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, kRpcTypeUInt32, kRpcDirIn, 5);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, 0);
  request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, kRpcDirIn, kServedMaster);
  request.AddArray(kRpcIdCustom + 3, kRpcTypeBytes, kRpcDirOut, room.data(), static_cast<uint32_t>(room.size()));
  CRPCCommand answer;
  if (!bench.Call(request.Frame(), answer) || answer.GetRcvCustomParam(1)->value != 0) return false;
  const _ECAT_VALUE* record = answer.GetRcvCustomParam(3);
  if (record == nullptr || record->pointer == nullptr || record->length < sizeof *statistics) return false;
  std::memcpy(statistics, record->pointer, sizeof *statistics);
  return bench.RoundTrip(RemoteRequest(6));
}

void BM_RemoteRoundTrip(benchmark::State& state) {
  served_bench::ServedMasterBench bench(ECATMRPC_BENCH_ENI);
  if (!bench.ok()) {
    state.SkipWithError(bench.error());
    return;
  }
  const uint32_t bytes = state.range(0) == 13 ? InputBytes(bench) : 0;
  const std::vector<uint8_t> frame = state.range(0) == 13 ? InputsRequest(bytes) : StateRequest();
  for (auto _ : state) {
    if (!bench.RoundTrip(frame)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.counters["bytes"] = bytes;
}
BENCHMARK(BM_RemoteRoundTrip)->Arg(8)->Arg(13)->UseRealTime()->Unit(benchmark::kMillisecond);

// 64 requests of code 8 sent at once, then their answers read.
void BM_RemoteCommandsPipelined(benchmark::State& state) {
  served_bench::ServedMasterBench bench(ECATMRPC_BENCH_ENI);
  if (!bench.ok()) {
    state.SkipWithError(bench.error());
    return;
  }
  constexpr int kPipelined = 64;
  std::vector<uint8_t> burst;
  for (int i = 0; i < kPipelined; ++i) {
    const std::vector<uint8_t> one = StateRequest();
    burst.insert(burst.end(), one.begin(), one.end());
  }
  rpc_test::RpcTcpClient client(bench.Port());
  for (auto _ : state) {
    rpc_test::RpcFrame answer;
    bool answered = client.Send(burst);
    for (int i = 0; i < kPipelined && answered; ++i) answered = client.Next(&answer);
    if (!answered) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPipelined);
}
BENCHMARK(BM_RemoteCommandsPipelined)->UseRealTime()->Unit(benchmark::kMillisecond);

// The RT period over 2 s while range(0) clients each read the inputs in a
// loop on their own connection (counters in microseconds; requests: theirs
// answered).
void BM_CycleWithBusyClients(benchmark::State& state) {
  served_bench::ServedMasterBench bench(ECATMRPC_BENCH_ENI);
  if (!bench.ok()) {
    state.SkipWithError(bench.error());
    return;
  }
  const std::vector<uint8_t> frame = InputsRequest(InputBytes(bench));
  tagEcatStatistics statistics{};
  std::atomic<uint64_t> requests{0};
  for (auto _ : state) {
    if (!Statistics(bench, &statistics)) {
      state.SkipWithError("no statistics");
      return;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int64_t i = 0; i < state.range(0); ++i) {
      clients.emplace_back([&] {
        rpc_test::RpcTcpClient client(bench.Port());
        rpc_test::RpcFrame answer;
        while (!stop.load() && client.Send(frame) && client.Next(&answer)) requests.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop.store(true);
    for (std::thread& client : clients) client.join();
    if (!Statistics(bench, &statistics)) {
      state.SkipWithError("no statistics");
      return;
    }
  }
  state.counters["rt_avg_us"] = statistics.rtPeriodAverageUs;
  state.counters["rt_min_us"] = statistics.rtPeriodShortestUs;
  state.counters["rt_max_us"] = statistics.rtPeriodLongestUs;
  state.counters["requests"] = static_cast<double>(requests.load());
}
BENCHMARK(BM_CycleWithBusyClients)->Arg(0)->Arg(3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Code 116 with an in/out array of `bytes`: the whole array comes back, an
// answer of that size.
std::vector<uint8_t> LargeAnswerRequest(uint32_t bytes) {
  static std::vector<uint8_t> room;
  room.assign(bytes, 0);
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, kRpcTypeUInt32, kRpcDirIn, 116);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, 0);
  request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, kRpcDirIn, kServedMaster);
  request.AddArray(kRpcIdCustom + 3, kRpcTypeBytes, kRpcDirInOut, room.data(), bytes);
  return request.Frame();
}

constexpr uint32_t kLargeAnswer = 16u << 20;

// One 16 MiB answer (code 116 echoing its array) per iteration over
// loopback; bytes/s counts the answer's bytes over the whole round trip.
// range(0) 1: beside a busy client doing code-8 round trips all the while.
void BM_RemoteLargeAnswer(benchmark::State& state) {
  served_bench::ServedMasterBench bench(ECATMRPC_BENCH_ENI);
  if (!bench.ok()) {
    state.SkipWithError(bench.error());
    return;
  }
  const std::vector<uint8_t> frame = LargeAnswerRequest(kLargeAnswer);
  std::atomic<bool> stop{false};
  std::thread busy;
  if (state.range(0) != 0) {
    busy = std::thread([&] {
      const std::vector<uint8_t> small = StateRequest();
      rpc_test::RpcTcpClient other(bench.Port());
      rpc_test::RpcFrame answer;
      while (!stop.load() && other.Send(small) && other.Next(&answer)) {
      }
    });
  }
  rpc_test::RpcTcpClient client(bench.Port());
  for (auto _ : state) {
    rpc_test::RpcFrame answer;
    if (!client.Send(frame) || !client.Next(&answer) || answer.body.size() < kLargeAnswer) {
      state.SkipWithError("no answer");
      break;
    }
  }
  stop.store(true);
  if (busy.joinable()) busy.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLargeAnswer);
}
BENCHMARK(BM_RemoteLargeAnswer)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Four clients doing code-8 round trips for 2 s (range(0) 1: while a fifth
// pulls 16 MiB answers in a loop): commands per second of the four, and
// their round trip's median and 99th percentile in microseconds.
void BM_RemoteFourClients(benchmark::State& state) {
  served_bench::ServedMasterBench bench(ECATMRPC_BENCH_ENI);
  if (!bench.ok()) {
    state.SkipWithError(bench.error());
    return;
  }
  const std::vector<uint8_t> frame = StateRequest();
  const std::vector<uint8_t> large = state.range(0) != 0 ? LargeAnswerRequest(kLargeAnswer) : std::vector<uint8_t>{};
  std::vector<double> roundTrips;
  std::atomic<uint64_t> largeAnswers{0};
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::mutex samplesLock;
    std::thread puller;
    if (!large.empty()) {
      puller = std::thread([&] {
        rpc_test::RpcTcpClient client(bench.Port());
        rpc_test::RpcFrame answer;
        while (!stop.load() && client.Send(large) && client.Next(&answer)) largeAnswers.fetch_add(1);
      });
    }
    std::vector<std::thread> clients;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        rpc_test::RpcTcpClient client(bench.Port());
        rpc_test::RpcFrame answer;
        std::vector<double> mine;
        while (!stop.load()) {
          const auto sent = std::chrono::steady_clock::now();
          if (!client.Send(frame) || !client.Next(&answer)) break;
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
        }
        std::lock_guard<std::mutex> guard(samplesLock);
        roundTrips.insert(roundTrips.end(), mine.begin(), mine.end());
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop.store(true);
    for (std::thread& client : clients) client.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (puller.joinable()) puller.join();
  }
  if (roundTrips.empty()) {
    state.SkipWithError("no answer");
    return;
  }
  std::sort(roundTrips.begin(), roundTrips.end());
  state.counters["commands_per_s"] = static_cast<double>(roundTrips.size()) / seconds;
  state.counters["p50_us"] = roundTrips[roundTrips.size() / 2];
  state.counters["p99_us"] = roundTrips[roundTrips.size() * 99 / 100];
  state.counters["large_answers"] = static_cast<double>(largeAnswers.load());
}
BENCHMARK(BM_RemoteFourClients)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// An expedited SDO upload of the drive's 0x1018:1 through the gateway on
// UDP, answer awaited (10 s at most).
void BM_GatewaySdoRoundTrip(benchmark::State& state) {
  const uint16_t port = rpc_test::FreeTcpPort();
  served_bench::ServedMasterBench bench(ECATMRPC_BENCH_MAILBOX_ENI, port);
  if (!bench.ok()) {
    state.SkipWithError(bench.error());
    return;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EtherCAT header (type 5), mailbox header (10 bytes of CoE), SDO upload.
  const uint8_t request[] = {0x10, 0x50, 0x0A, 0x00, static_cast<uint8_t>(kRemoteDriveAddress),
                             static_cast<uint8_t>(kRemoteDriveAddress >> 8), 0x00, 0x13, 0x00, 0x20, 0x40, 0x18,
                             0x10, 0x01, 0x00, 0x00, 0x00, 0x00};
  uint8_t answer[1500];
  for (auto _ : state) {
    pollfd wait{fd, POLLIN, 0};
    if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ||
        poll(&wait, 1, 10000) != 1 || recv(fd, answer, sizeof answer, 0) < 18) {
      state.SkipWithError("no answer");
      break;
    }
  }
  close(fd);
}
BENCHMARK(BM_GatewaySdoRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
