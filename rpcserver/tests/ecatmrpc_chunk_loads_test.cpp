// Chunked configuration loads (code 1) through the real server against the
// real master, connected to the simulated segment and not started: a load
// whose chunks pass 64 MiB ends at that chunk and the master keeps the
// configuration it had; a chunk under the cookie of a load the master
// dropped (abandoned past its 30 s, or past the bound) is refused and opens
// no load; a fresh load goes on at once.
//
// The master's clock is this program's: the library's own calls of
// EcatTimerNsGetCurTimeStamp bind here (exported, see
// ecatmrpc_clock_host.list), so a row moves the master's time past the
// drop of an abandoned load instead of waiting for it.
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ecatmqel/ecat_bus.h"
#include "ecatmqel/ecatmqel.h"
#include "handler_requests.h"
#include "rpc_test_server.h"

namespace {

// The server's threads lock no memory here (sanitizer shadow, the
// emulator's mappings).
const bool kNoMemoryLock = setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1) == 0;

using TimeStampFn = int32_t (*)(uint64_t*);
std::atomic<TimeStampFn> g_libraryClock{nullptr};
std::atomic<uint64_t> g_clockShiftNs{0};

}  // namespace

// The master's time stamp, moved on by what a row asks.
extern "C" __attribute__((visibility("default"))) int32_t EcatTimerNsGetCurTimeStamp(uint64_t* stamp) {
  const TimeStampFn library = g_libraryClock.load();
  if (library != nullptr) {
    const int32_t done = library(stamp);
    if (done != 0) *stamp += g_clockShiftNs.load();
    return done;
  }
  timespec now{};
  if (stamp == nullptr || clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  *stamp = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec) +
           g_clockShiftNs.load();
  return 1;
}

namespace {

using namespace handler_test;

constexpr uint32_t kLoadBound = 64u << 20;
// Past the 30 s after which the master drops a load without chunks.
constexpr uint64_t kPastTheDropNs = 31'000'000'000ull;

// The answer to one chunk: its result and the cookie it carries back.
struct ChunkAnswer {
  bool answered = false;
  uint32_t result = 0, cookie = 0;
};

class ChunkLoads : public Handlers {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Handlers::SetUp());
    g_libraryClock.store(reinterpret_cast<TimeStampFn>(dlsym(library_, "EcatTimerNsGetCurTimeStamp")));
    ASSERT_NE(g_libraryClock.load(), nullptr);
    imageSize_ = reinterpret_cast<decltype(imageSize_)>(dlsym(library_, "EcatGetProcessImageSizeEx"));
    ASSERT_NE(imageSize_, nullptr);
  }
  void TearDown() override {
    g_clockShiftNs.store(0);
    Handlers::TearDown();
  }

  // The master connected and loaded, not started, served on a free port.
  // The server's idle time is set past the client's own silences: a row
  // stages most of its load through the host's calls while its client
  // waits, which a loaded machine stretches past the default 60 s.
  void Ready() {
    eni_ = Eni();
    ASSERT_EQ(api_.init((Ini() + "[QELMasterRPC]\nRpcBindAddress=127.0.0.1\nRpcIdleTimeout=3600\n").c_str()), 0u);
    ASSERT_EQ(api_.create(&master_), 0u);
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(LoadInChunks(master_, eni_), 0u);
    loaded_ = Shown();
    uint16_t slaves = 0;
    ASSERT_EQ(api_.slaveCount(master_, &slaves), 0u);
    ASSERT_NE(slaves, 0u);
    port_ = rpc_test::FreeTcpPort();
    ASSERT_NO_FATAL_FAILURE(Serve(master_, port_));
  }
  // What the master shows of its configuration: its slaves and image
  // sizes, with the codes of the calls.
  std::string Shown() {
    uint16_t slaves = 0;
    uint32_t inputs = 0, outputs = 0;
    const uint32_t slavesCode = api_.slaveCount(master_, &slaves);
    const uint32_t imageCode = imageSize_(master_, &inputs, &outputs);
    return "slaves " + std::to_string(slaves) + " (" + std::to_string(slavesCode) + "), image " +
           std::to_string(inputs) + "/" + std::to_string(outputs) + " (" + std::to_string(imageCode) + ")";
  }

  // One chunk of text over the client under cookie.
  ChunkAnswer Chunk(rpc_test::RpcTcpClient& client, const char* text, size_t length, bool final, uint32_t cookie) {
    const std::vector<uint8_t> bytes(text, text + length);
    const std::vector<uint8_t> request = RequestFrame(
        1, index_, {Arr(kRpcTypeBytes, kRpcDirIn, bytes), Num(final ? 1 : 0), Num(0), Num(0), Num(cookie, kRpcDirInOut)});
    ChunkAnswer answer;
    rpc_test::RpcFrame frame;
    CRPCCommand command;
    if (!client.Send(request) || !client.Next(&frame) || !rpc_test::RpcReadResponse(command, frame) ||
        command.GetRcvCustomParam(1) == nullptr || command.GetRcvCustomParam(7) == nullptr)
      return answer;
    answer.answered = true;
    answer.result = command.GetRcvCustomParam(1)->value;
    answer.cookie = command.GetRcvCustomParam(7)->value;
    return answer;
  }
  // The whole ENI in chunks under a fresh cookie; the first refusal, else 0.
  uint32_t WholeLoad(rpc_test::RpcTcpClient& client) {
    constexpr size_t kPiece = 4096;
    uint32_t cookie = 0;
    for (size_t at = 0; at < eni_.size(); at += kPiece) {
      const size_t length = std::min(kPiece, eni_.size() - at);
      const ChunkAnswer answer = Chunk(client, eni_.data() + at, length, at + length == eni_.size(), cookie);
      if (!answer.answered) return ECAT_E_NOTIMPL;
      if (answer.result != 0) return answer.result;
      cookie = answer.cookie;
    }
    return 0;
  }

  decltype(&EcatGetProcessImageSizeEx) imageSize_ = nullptr;
  std::string loaded_;
  uint16_t port_ = 0;
};

// Each row opens a load, ends it its own way, then sends the document's
// rest under the load's cookie: refused (0x802B) with the cookie unchanged,
// the master as it was, and the same client's fresh load (cookie 0) taken
// at once.
TEST_F(ChunkLoads, ADroppedLoadEndsAndItsCookieIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  // The first chunk: the document up to its root element's start tag.
  const size_t head = eni_.find('>', eni_.find("<EtherCATConfig")) + 1;
  ASSERT_GT(head, 0u);
  const std::string rest = eni_.substr(head);
  struct Row {
    const char* name;
    // After the first chunk under cookie: ends the load as the row says.
    std::function<void(rpc_test::RpcTcpClient&, uint32_t cookie)> end;
  };
  const Row rows[] = {
      {"past 64 MiB",
       [&](rpc_test::RpcTcpClient& client, uint32_t cookie) {
         // Up to one piece below the bound through the host's own calls
         // under the client's cookie (an answer echoes its piece: 64 MiB
         // over the wire and back would cost minutes on a loaded machine),
         // then pieces of 64 KiB over the client: the one that reaches the
         // bound is taken, the next refused, and the load ends.
         constexpr uint32_t kPiece = 64u << 10;
         const std::string pad(4u << 20, ' ');
         for (uint32_t held = static_cast<uint32_t>(head); held < kLoadBound - kPiece;) {
           const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(pad.size()), kLoadBound - kPiece - held);
           ASSERT_EQ(api_.load(master_, pad.data(), length, 0, &cookie), 0u) << held;
           held += length;
         }
         const ChunkAnswer atTheBound = Chunk(client, pad.data(), kPiece, false, cookie);
         ASSERT_TRUE(atTheBound.answered);
         EXPECT_EQ(atTheBound.result, 0u) << "64 MiB in all";
         const ChunkAnswer past = Chunk(client, pad.data(), kPiece, false, cookie);
         ASSERT_TRUE(past.answered);
         EXPECT_EQ(past.result, ECAT_E_LOADCONFIGVERIFY) << "64 MiB and 64 KiB";
       }},
      {"abandoned past its 30 s",
       [&](rpc_test::RpcTcpClient&, uint32_t) { g_clockShiftNs.fetch_add(kPastTheDropNs); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rpc_test::RpcTcpClient client(port_);
    const ChunkAnswer opened = Chunk(client, eni_.data(), head, false, 0);
    ASSERT_TRUE(opened.answered);
    ASSERT_EQ(opened.result, 0u);
    ASSERT_NE(opened.cookie, 0u);
    ASSERT_NO_FATAL_FAILURE(row.end(client, opened.cookie));
    const ChunkAnswer stale = Chunk(client, rest.data(), rest.size(), true, opened.cookie);
    ASSERT_TRUE(stale.answered);
    EXPECT_EQ(stale.result, ECAT_E_LOADCONFIGVERIFY) << "the rest under the dropped load's cookie";
    EXPECT_EQ(stale.cookie, opened.cookie) << "no new load, no new cookie";
    EXPECT_EQ(Shown(), loaded_) << "the master as it was";
    // Another client's load, then this client's own, each at once.
    rpc_test::RpcTcpClient other(port_);
    EXPECT_EQ(WholeLoad(other), 0u);
    EXPECT_EQ(WholeLoad(client), 0u);
    EXPECT_EQ(Shown(), loaded_);
  }
}

}  // namespace
