// Hostile clients against the real server, its master Operational over the
// simulated segment: large answers asked for and never read, idle
// connections past the cap, a client reading one byte a second, pipelined
// wrong passwords. Meanwhile a well-behaved client's code-8 round trips go
// on, the master's cycle runs and the server's resident memory stays within
// its answer budgets; afterwards descriptors and threads return to their
// counts.
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ecatmqel/ecat_bus.h"
#include "handler_requests.h"
#include "rpc_test_server.h"

namespace {

using namespace handler_test;
using Clock = std::chrono::steady_clock;

// A p99 far above the 1 ms pass of an idle job thread, far below the
// seconds the hostile rows cost before their bounds (a loaded sanitizer
// build stays well within it).
constexpr auto kWellBehavedP99 = std::chrono::milliseconds(500);
// The rows' window of round trips.
constexpr auto kWindow = std::chrono::milliseconds(1500);
// Resident growth allowed during a row: the answer budgets and slack for
// the sanitizers' own bookkeeping.
constexpr long kResidentGrowthKiB = 160 * 1024;

size_t Entries(const char* folder) {
  size_t n = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

class HostileClients : public Handlers {
 protected:
  void Ready() {
    eni_ = Eni();
    ASSERT_EQ(api_.init((Ini() + "[QELMasterRPC]\nRpcBindAddress=127.0.0.1\n").c_str()), 0u);
    ASSERT_EQ(api_.create(&master_), 0u);
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(LoadInChunks(master_, eni_), 0u);
    ASSERT_EQ(api_.start(master_, 1000, 1000), 0u);
    ASSERT_EQ(api_.requestState(master_, ecat_e2e::kOperational), 0u);
    ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, std::chrono::seconds(30)));
    port_ = rpc_test::FreeTcpPort();
    server_ = std::make_unique<RecordingServer>(port_, 0, master_, &driver_->Table());
    ASSERT_EQ(server_->StartServer(), 0u);
    auto created = Run(0, {});
    ASSERT_EQ(created->GetRcvCustomParam(1)->value, 0u);
    index_ = created->GetRcvCustomParam(2)->value;
  }
  uint32_t Processed() {
    uint32_t processed = 0;
    driver_->WithSegment([&](ecatsim::Segment& s) { processed = s.Counters().processed; });
    return processed;
  }
  // Code-8 round trips on an established connection for kWindow; their
  // 99th percentile, the largest resident size seen.
  Clock::duration WellBehaved(rpc_test::RpcTcpClient& client, long* residentKiB) {
    const std::vector<uint8_t> state = RequestFrame(8, index_, {Num(0, kRpcDirOut)});
    std::vector<Clock::duration> trips;
    const auto end = Clock::now() + kWindow;
    while (Clock::now() < end) {
      const auto sent = Clock::now();
      rpc_test::RpcFrame frame;
      if (!client.Send(state) || !client.Next(&frame, 30)) {
        ADD_FAILURE() << "the well-behaved client lost its connection";
        return Clock::duration::max();
      }
      trips.push_back(Clock::now() - sent);
      *residentKiB = std::max(*residentKiB, rpc_test::ResidentKiB());
    }
    std::sort(trips.begin(), trips.end());
    return trips[trips.size() * 99 / 100];
  }

  uint16_t port_ = 0;
};

TEST_F(HostileClients, OthersStayServed) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  // A datagram whose answer is kept (2 bytes), for code 123.
  auto made = Run(121, {Num(0x01300000u | 1001), Num(4), Num(2), Num(ECAT_RAW_KEEP_ANSWER),
                        P{kRpcTypeObject, kRpcDirOut, 0, {}}});
  ASSERT_EQ(made->GetRcvCustomParam(1)->value, 0u);
  const uint32_t datagram = made->GetRcvCustomParam(7)->value;
  const P server32 = Arr(kRpcTypeArray32 | kRpcTypeServerArray, kRpcDirOut, {});
  const P serverBytes = Arr(kRpcTypeBytes | kRpcTypeServerArray, kRpcDirOut, {});
  auto words = [](std::vector<uint32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return Arr(kRpcTypeArray32, kRpcDirIn, bytes);
  };
  const uint32_t quarter = static_cast<uint32_t>(kRpcAnswerBytesPerConnection / 4);
  // The largest lengths each code took: arrays as large as a frame's body
  // (120, 123), 4 MiB of room (127).
  const std::vector<std::vector<uint8_t>> large = {
      RequestFrame(120, index_, {Num(0), server32, server32, server32, Num(kPipeMaxBodySize / 12, kRpcDirInOut)}),
      RequestFrame(123, index_, {P{kRpcTypeObject, kRpcDirIn, datagram, {}}, serverBytes, Num(kPipeMaxBodySize, kRpcDirInOut),
                                 Num(ECAT_RAW_ANSWER | ECAT_RAW_DATA)}),
      RequestFrame(127, index_, {Num(4), words({0, 0, 0, 0}), words({quarter, quarter, quarter, quarter}), server32,
                                 serverBytes, server32, Num(0), server32}),
  };
  const std::vector<uint8_t> guess =
      RequestFrame(113, index_, {Arr(kRpcTypeBytes, kRpcDirIn, {'n', 'o'}), Num(2),
                                 Arr(kRpcTypeBytes, kRpcDirIn, {'g', 'u', 'e', 's', 's'}), Num(5)});
  const std::vector<uint8_t> echo = RequestFrame(116, index_, {rpc_requests::Bytes(kRpcDirInOut, 2u << 20)});

  struct Row {
    const char* name;
    // Starts the clients (kept in `held` until the row ends).
    std::function<void(std::vector<std::unique_ptr<rpc_test::RpcTcpClient>>& held)> start;
    // Checks once the window has passed.
    std::function<void(std::vector<std::unique_ptr<rpc_test::RpcTcpClient>>& held)> check;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<Clock::time_point> guessAnswers;
  const Row rows[] = {
      {"codes 120, 123, 127 at their largest, 16 of each never read, 4 clients",
       [&](auto& held) {
         for (int c = 0; c < 4; ++c) {
           held.push_back(std::make_unique<rpc_test::RpcTcpClient>(port_));
           for (int i = 0; i < 16; ++i)
             for (const auto& frame : large) ASSERT_TRUE(held.back()->Send(frame));
         }
       },
       {}},
      {"2000 idle connections",
       [&](auto& held) {
         for (int c = 0; c < 2000; ++c) held.push_back(std::make_unique<rpc_test::RpcTcpClient>(port_));
       },
       [&](auto& held) {
         EXPECT_LE(server_->PipeCount(), kRpcMaxConnections);
         // The last one is past the cap: closed at once.
         EXPECT_TRUE(held.back()->WaitClosed(30));
       }},
      {"a client reading one byte a second",
       [&](auto& held) {
         held.push_back(std::make_unique<rpc_test::RpcTcpClient>(port_));
         for (int i = 0; i < 4; ++i) ASSERT_TRUE(held.back()->Send(echo));
         const int fd = held.back()->Fd();
         threads.emplace_back([&stop, fd] {
           while (!stop.load()) {
             uint8_t byte;
             (void)recv(fd, &byte, 1, MSG_DONTWAIT);
             for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
           }
         });
       },
       {}},
      {"256 pipelined wrong passwords",
       [&](auto& held) {
         held.push_back(std::make_unique<rpc_test::RpcTcpClient>(port_));
         std::vector<uint8_t> burst;
         for (int i = 0; i < 256; ++i) burst.insert(burst.end(), guess.begin(), guess.end());
         ASSERT_TRUE(held.back()->Send(burst));
         rpc_test::RpcTcpClient* guesser = held.back().get();
         threads.emplace_back([&stop, &guessAnswers, guesser] {
           rpc_test::RpcFrame frame;
           while (!stop.load() && guesser->Next(&frame, 5)) guessAnswers.push_back(Clock::now());
         });
       },
       [&](auto&) {
         // The answers slow down: the fifth comes no sooner than the back-offs
         // of the four before it (50 + 100 + 200 + 400 ms).
         stop.store(true);
         for (std::thread& thread : threads) thread.join();
         threads.clear();
         ASSERT_GE(guessAnswers.size(), 2u) << "the guesses are answered";
         if (guessAnswers.size() >= 5) {
           EXPECT_GE(guessAnswers[4] - guessAnswers[0], std::chrono::milliseconds(750));
         }
       }},
  };

  rpc_test::RpcTcpClient client(port_);
  long residentKiB = 0;
  ASSERT_NE(WellBehaved(client, &residentKiB), Clock::duration::max());
  const size_t descriptors = Entries("/proc/self/fd"), tasks = Entries("/proc/self/task");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stop.store(false);
    std::vector<std::unique_ptr<rpc_test::RpcTcpClient>> held;
    const long residentBefore = rpc_test::ResidentKiB();
    const uint32_t cyclesBefore = Processed();
    ASSERT_NO_FATAL_FAILURE(row.start(held));
    long residentMost = residentBefore;
    const Clock::duration p99 = WellBehaved(client, &residentMost);
    EXPECT_LT(p99, kWellBehavedP99) << std::chrono::duration_cast<std::chrono::microseconds>(p99).count() << " us";
    printf("%s: p99 %lld us, resident +%ld KiB\n", row.name,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(p99).count()),
           residentMost - residentBefore);
    EXPECT_LT(residentMost - residentBefore, kResidentGrowthKiB);
    EXPECT_GT(Processed() - cyclesBefore, 100u) << "the master's cycle runs";
    if (row.check) row.check(held);
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    held.clear();
    // Closed connections leave the server; its descriptors and threads go
    // back to their counts.
    EXPECT_TRUE(WaitFor([&] { return server_->PipeCount() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(WaitFor([&] { return Entries("/proc/self/fd") <= descriptors; }, std::chrono::seconds(30)))
        << Entries("/proc/self/fd") << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(WaitFor([&] { return Entries("/proc/self/task") <= tasks; }, std::chrono::seconds(30)));
  }
  // The guesses' back-off ended with the connection: a right answer of the
  // well-behaved client comes at once.
  ASSERT_NE(WellBehaved(client, &residentKiB), Clock::duration::max());
}

}  // namespace
