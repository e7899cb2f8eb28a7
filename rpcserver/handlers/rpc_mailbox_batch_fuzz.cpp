// Property: a batch of mailbox requests (code 126) with any frames at the
// cursor, lengths and indexes, against a live master, is either refused with
// 0x8002 before any master function is reached and with nothing stored, or
// answers every entry: a failed one has index 0 (its request ended with its
// entry), a stored one names a live mailbox request, none wrote more than its
// length. The requests an input leaves stored are destroyed by code 128 (a
// second destroy answers 0x8002), the master lets go of all of them, and the
// handle table holds what it held before the input.
//
// The master is started once per process, on the first input, through the
// end-to-end start-up (qel_test_support/ecat_e2e_bringup.h): its objects
// linked into this program and bound by the names the program exports, the
// stand-in broker, a threaded simulated segment of the mailbox ENI with its
// mailbox servers, Operational; the server object serves it on this thread
// (no listener, no job thread). It is torn down at exit, before the leak
// check there. Each input waits until the master has let go of its requests,
// so the master's threads hold nothing of it afterwards: libFuzzer's
// per-input leak check (allocations against frees, of every thread) sees the
// input's own work only.
//
// Input: byte 0 the count N (0 to 128; 0xFF: 0x80000001), byte 1 bit 0 a
// second batch of the same entries (then N is at most 64: at most 128
// requests an input); per entry, as far as the input goes, a selector (bits
// 0-1: 0 a frame at the cursor; 1 in the second batch a request the first
// stored, else a frame too; 2 an unknown index; 3 the master's own index, of
// another kind; the bits above pick) and a 16-bit length (0xFFFF:
// 0xFFFFFFFF); the rest, up to kMaxData bytes, is the mailbox data.
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ecatmqel/ecat_mailbox.h"
#include "ecatmqel/ecat_result.h"
#include "qel_test_support/ecat_e2e_bringup.h"
#include "rpc_requests.h"
#include "rpc_test_server.h"
#include "qel_test_support/test_paths.h"

namespace {

using namespace rpc_requests;
using Octets = std::vector<uint8_t>;

constexpr uint16_t kSlaves = 4;
constexpr uint32_t kMaxRequests = 128;
constexpr size_t kMaxData = 4096;
// A request the master has not let go of within this is a hang (a
// request's own time-out is 5 s).
constexpr auto kLetGoBound = std::chrono::seconds(20);
// The drive's settings: a record to upload and download.
constexpr char kOverlay[] =
    "slave @1\n"
    "object 0x3000 record Settings\n"
    "entry 0 USINT 8 ro 2\n"
    "entry 1 UINT 16 rw 0 Speed\n"
    "entry 2 UDINT 32 rw 0 Position\n";

bool Failed(uint32_t code) { return (code & 0x8000u) != 0; }

// The server object of the live master, its master functions bound by the
// names this program exports; notes whether a batch reached any.
class InProcessServer : public CEcatSimpleMasterServer {
 public:
  explicit InProcessServer(uint32_t master) : CEcatSimpleMasterServer(0, 0, master, nullptr) {}
  ~InProcessServer() override { StopServer(); }
  void* BoundFunction(EcatRpcBound id) override {
    reached = true;
    return id < kBoundCount ? dlsym(RTLD_DEFAULT, kEcatRpcBoundNames[id]) : nullptr;
  }
  bool reached = false;
};

struct Bench {
  qel_test::BrokerProcess broker;
  std::string folder;
  ecat_e2e::Api api{};
  ecat_e2e::SimulatedLine line;
  uint32_t master = 0;
  std::unique_ptr<InProcessServer> server;
  uint32_t index = 0;  // the master's index in the handle table
  bool up = false;

  Bench() {
    ecat_e2e::Failure failed = api.Bind(RTLD_DEFAULT);
    if (failed.empty()) failed = ecat_e2e::PrepareHost(broker, &folder);
    if (failed.empty())
      failed = ecat_e2e::UpToOperational(api, ecat_e2e::IniText(broker, folder), ECATMRPC_FUZZ_MAILBOX_ENI, kOverlay,
                                         kSlaves, line, &master);
    if (failed.empty()) {
      server = std::make_unique<InProcessServer>(master);
      // No listener and no job thread: the inputs run on this thread.
      failed = ecat_e2e::Check("server start", server->StartServer(0, 0, master, nullptr));
    }
    if (failed.empty()) {
      auto created = rpc_test::ReceivedCommand(RequestFrame(0, 0, {}));
      server->ProcessCommand(*created);
      index = created->GetRcvCustomParam(2)->value;
      failed = ecat_e2e::Check("code 0", created->GetRcvCustomParam(1)->value);
    }
    if (!failed.empty()) {
      fprintf(stderr, "bench: %s\n", failed.c_str());
      return;
    }
    up = true;
  }
  // Torn down at exit, so that the leak check then finds the master gone.
  ~Bench() {
    server.reset();
    ecat_e2e::ShutDown(api, master, line);
    broker.Stop();
    ecat_e2e::RemoveFolder(folder);
  }
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

Octets WordsOf(const std::vector<uint32_t>& words) {
  Octets bytes(words.size() * 4);
  if (!words.empty()) memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

uint32_t WordAt(CRPCCommand& command, uint32_t n, uint32_t i) {
  const _ECAT_VALUE* value = command.GetRcvCustomParam(n);
  uint32_t word = 0;
  if (value == nullptr || value->pointer == nullptr || value->length < (i + 1) * 4) __builtin_trap();
  memcpy(&word, static_cast<const uint8_t*>(value->pointer) + i * 4, 4);
  return word;
}

bool Stored(Bench& bench, uint32_t index) {
  return index != 0 && bench.server->Objects().Index2Handle(index, kEcatObjectMailboxRequest) != 0;
}

struct Entry {
  uint8_t selector;
  uint32_t length;
};

// One batch; the indexes it left stored go to `stored`. `named`: the
// requests a selector 1 names (none in the first batch).
void Batch(Bench& bench, uint32_t n, const std::vector<Entry>& entries, const Octets& data,
           const std::vector<uint32_t>& named, std::set<uint32_t>& stored) {
  std::vector<uint32_t> indexes, lengths;
  for (const Entry& e : entries) {
    const uint32_t pick = e.selector >> 2;
    switch (e.selector & 3u) {
      case 0: indexes.push_back(0); break;
      case 1: indexes.push_back(named.empty() ? 0 : named[pick % named.size()]); break;
      case 2: indexes.push_back(0x7FFF0000u | pick); break;
      default: indexes.push_back(bench.index); break;
    }
    lengths.push_back(e.length);
  }
  const P server = Arr(kRpcTypeArray32 | kRpcTypeServerArray, kRpcDirOut, {});
  auto command = rpc_test::ReceivedCommand(RequestFrame(
      126, bench.index,
      {Num(n), Arr(kRpcTypeArray32, kRpcDirIn, WordsOf(indexes)), Arr(kRpcTypeBytes, kRpcDirIn, data),
       Arr(kRpcTypeArray32, kRpcDirIn, WordsOf(lengths)), server, server, server}));
  const uint32_t before = bench.server->Objects().Count();
  bench.server->reached = false;
  if (bench.server->ProcessCommand(*command) != 0) __builtin_trap();
  const uint32_t result = command->GetRcvCustomParam(1)->value;
  if (result == ECAT_E_INVALIDARG) {
    if (bench.server->reached || bench.server->Objects().Count() != before) __builtin_trap();
    return;
  }
  if (result == ECAT_E_NOMEMORY) return;
  if (result != ECAT_S_NOERROR || n > entries.size()) __builtin_trap();
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t index = WordAt(*command, 7, i), written = WordAt(*command, 8, i), code = WordAt(*command, 9, i);
    if (written > lengths[i]) __builtin_trap();
    if (Failed(code)) {
      if (index != 0) __builtin_trap();
      // A named request whose write failed is ended with its entry.
      if (indexes[i] != 0 && Stored(bench, indexes[i])) __builtin_trap();
      continue;
    }
    // Accepted: a frame's new request or the named one, stored.
    if (!Stored(bench, index) || (indexes[i] != 0 && index != indexes[i])) __builtin_trap();
    stored.insert(index);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bench& bench = TheBench();
  if (!bench.up) __builtin_trap();
  if (size < 2) return 0;
  const bool twice = (data[1] & 1u) != 0;
  const uint32_t limit = twice ? kMaxRequests / 2 : kMaxRequests;
  const uint32_t n = data[0] == 0xFF ? 0x80000001u : data[0] % (limit + 1);
  size_t at = 2;
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < n && i < kMaxRequests && size - at >= 3; ++i, at += 3) {
    const uint32_t length = data[at + 1] | data[at + 2] << 8;
    entries.push_back({data[at], length == 0xFFFF ? 0xFFFFFFFFu : length});
  }
  const Octets mailbox(data + at, data + std::min(size, at + kMaxData));

  const uint32_t tableBefore = bench.server->Objects().Count();
  std::set<uint32_t> stored;
  Batch(bench, n, entries, mailbox, {}, stored);
  if (twice) {
    const std::vector<uint32_t> named(stored.begin(), stored.end());
    Batch(bench, n, entries, mailbox, named, stored);
  }

  // Every request still stored destroyed; a second destroy finds none.
  for (const uint32_t index : stored) {
    const uint32_t expected = Stored(bench, index) ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
    for (const uint32_t answer : {expected, ECAT_E_INVALIDARG}) {
      auto destroy =
          rpc_test::ReceivedCommand(RequestFrame(128, bench.index, {P{kRpcTypeObject, kRpcDirIn, index, {}}}));
      if (bench.server->ProcessCommand(*destroy) != 0 || destroy->GetRcvCustomParam(1)->value != answer)
        __builtin_trap();
    }
  }
  if (bench.server->Objects().Count() != tableBefore) __builtin_trap();

  // The master lets go of the destroyed requests as their answers come:
  // none is left for the next input (nor for the leak check).
  const auto deadline = std::chrono::steady_clock::now() + kLetGoBound;
  for (;;) {
    EcatMailboxRequest* any = nullptr;
    uint32_t result = 0;
    const uint32_t code = EcatMailboxWait(bench.master, &any, 0, &result);
    if (code == ECAT_E_QUEUEEMPTY) break;
    if (code != ECAT_E_CALLTIMEOUT || std::chrono::steady_clock::now() > deadline) __builtin_trap();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
