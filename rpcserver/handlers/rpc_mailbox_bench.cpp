// Targets: a 4-byte CoE upload over RPC (TCP loopback, code 31) against the
// drive of the mailbox segment (counter: round trip in mailbox periods of
// 1 ms), FoE writes over RPC (code 64, 4 KiB a request, bytes per second),
// and the resident size after 10,000 code-31 requests against after the
// first 100 (nothing kept per request). The master of the full set's
// library runs the simulated segment with its mailbox servers, Operational.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/mailbox_server.h"
#include "ecat_segment_sim/threaded_driver.h"
#include "ecatmqel/ecat_mailbox.h"
#include "ecatmqel/ecatmqel.h"
#include "qel_test_support/broker_fixture.h"
#include "rpc_test_server.h"
#include "server/ecat_simple_master_server.h"

namespace {

const bool kNoMemoryLock = setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1) == 0;

constexpr uint16_t kGateway = 0, kDrive = 1;
constexpr uint32_t kMailboxPeriodUs = 1000;
constexpr EcatDrvChar kAdapter[] = {'s', 'i', 'm', 0};

// The master's calls the set-up needs, bound from the library by name.
struct Master {
  decltype(&EcatMqelInit) init;
  decltype(&EcatMqelDestroy) destroy;
  decltype(&EcatCreateMaster) create;
  decltype(&EcatFreeMaster) free;
  decltype(&EcatConnectMaster) connect;
  decltype(&EcatDisconnectMaster) disconnect;
  decltype(&EcatLoadConfigFromString) load;
  decltype(&EcatStartCyclicOperation) start;
  decltype(&EcatStopCyclicOperation) stop;
  decltype(&EcatRequestMasterState) requestState;
  decltype(&EcatGetMasterState) state;

  bool Bind(void* library) {
    bool ok = library != nullptr;
    auto one = [&](auto& slot, const char* name) {
      slot = ok ? reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name)) : nullptr;
      ok = ok && slot != nullptr;
    };
    one(init, "EcatMqelInit");
    one(destroy, "EcatMqelDestroy");
    one(create, "EcatCreateMaster");
    one(free, "EcatFreeMaster");
    one(connect, "EcatConnectMaster");
    one(disconnect, "EcatDisconnectMaster");
    one(load, "EcatLoadConfigFromString");
    one(start, "EcatStartCyclicOperation");
    one(stop, "EcatStopCyclicOperation");
    one(requestState, "EcatRequestMasterState");
    one(state, "EcatGetMasterState");
    return ok;
  }
};

std::string ReadText(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mailbox segment Operational under a master of the library, served by
// a server on a loopback port with a client connected; ok() false with the
// reason in error().
class MailboxBench {
 public:
  MailboxBench() { error_ = Start(); }
  const char* Start() {
    library_ = dlopen(ECATMRPC_BENCH_MASTER_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (!api_.Bind(library_)) return ("no master library");
    if (!broker_.Start()) return ("no broker");
    char folder[] = "/tmp/ecatmrpc_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) return ("no folder");
    folder_ = folder;
    const std::string ini = "embedded://host/[QELMaster]\nResourceManager.Location=" + broker_.Location() +
                            "\nDefaultFolder=" + folder_ + "\n";
    if (api_.init(ini.c_str()) != 0) return ("library start");
    started_ = true;
    const std::string eni = ReadText(ECATMRPC_BENCH_MAILBOX_ENI);
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    if (ecatsim::ImportEni(eni, "", &description, nullptr, &error) != ecatsim::SimStatus::Ok) return ("ENI");
    segment_ = ecatsim::CreateSegment(description, &error);
    if (segment_ == nullptr) return ("segment");
    driver_ = std::make_unique<ecatsim::ThreadedDriver>(*segment_, std::chrono::microseconds(50));
    driver_->WithSegment([&](ecatsim::Segment& s) {
      servers_ = std::make_unique<ecatsim::MailboxServers>(s, description.slaves);
    });
    tagEcatDriver* table = &driver_->Table();
    if (api_.create(&master_) != 0 || api_.connect(master_, 0, kAdapter, nullptr, &table) != 0 ||
        api_.load(master_, eni.data(), static_cast<uint32_t>(eni.size()), 1, &cookie_) != 0 ||
        api_.start(master_, 1000, kMailboxPeriodUs) != 0 || api_.requestState(master_, 8) != 0)
      return ("master bring-up");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint8_t state = 0;
    while ((api_.state(master_, &state) != 0 || state != 8) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (state != 8) return ("not Operational");
    server_ = std::make_unique<CEcatSimpleMasterServer>(rpc_test::FreeTcpPort(), 0, master_, nullptr);
    if (server_->StartServer() != 0) return ("server start");
    client_ = std::make_unique<rpc_test::RpcTcpClient>(server_->GetPort());
    rpc_test::RpcFrame answer;
    if (!client_->Send(rpc_test::MakeRequest(0).frame) || !client_->Next(&answer)) return ("no master index");
    return nullptr;
  }
  ~MailboxBench() {
    client_.reset();
    server_.reset();
    if (master_ != 0) {
      api_.stop(master_);
      api_.disconnect(master_);
      api_.free(master_);
    }
    if (started_) api_.destroy();
    if (driver_ != nullptr) driver_->WithSegment([&](ecatsim::Segment&) { servers_.reset(); });
    driver_.reset();
    broker_.Stop();
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  bool ok() const { return error_ == nullptr; }
  const char* error() const { return error_; }

  // One request answered; false without an answer.
  bool RoundTrip(const std::vector<uint8_t>& frame) {
    rpc_test::RpcFrame answer;
    return client_->Send(frame) && client_->Next(&answer);
  }

 private:
  void* library_ = nullptr;
  Master api_{};
  qel_test::BrokerProcess broker_;
  std::string folder_;
  bool started_ = false;
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::ThreadedDriver> driver_;
  std::unique_ptr<ecatsim::MailboxServers> servers_;
  uint32_t master_ = 0, cookie_ = 0;
  std::unique_ptr<CEcatSimpleMasterServer> server_;
  std::unique_ptr<rpc_test::RpcTcpClient> client_;
  const char* error_ = nullptr;
};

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
  MailboxBench bench;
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
  MailboxBench bench;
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
  MailboxBench bench;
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
