// Hostile clients against the real server, its master Operational over the
// simulated segment: large answers asked for and never read, idle
// connections past the cap, a client reading one byte a second, pipelined
// wrong passwords. Meanwhile a well-behaved client's code-8 round trips go
// on, the master's cycle runs and the server's resident memory stays within
// its answer budgets; afterwards descriptors and threads return to their
// counts. Then every mix that could exhaust the server's memory, lock others
// out or starve them (large in-out requests never read, frames never
// finished, idle connections and streams past the caps, pipelining
// non-readers, a guesser reconnecting per guess), each held against the
// server's resident memory bound and a well-behaved client's quiet p99.
// And a client that leaves a chunked configuration load unfinished (its
// master connected, not started): the load goes with it.
#include <dirent.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ecatmqel/ecat_bus.h"
#include "ecatmqel/ecatmqel.h"
#include "gateway/ecat_over_udp.h"
#include "handler_requests.h"
#include "rpc_test_server.h"
#include "server/ecat_simple_master_server.h"
#include "socket/fsocket.h"

namespace {

using namespace handler_test;
using Clock = std::chrono::steady_clock;

// A p99 far above the 1 ms pass of an idle job thread, far below the
// seconds the hostile rows cost before their bounds. The round trips are
// counted without the machine's stalls (PathWatch).
constexpr auto kWellBehavedP99 = std::chrono::milliseconds(500);
// A sanitizer build on a machine loaded far beyond its cores stalls the
// threads for a second and more: then a row's p99 is held against the
// largest p99 of the same client without hostile clients in this run up to
// the window right after the row (the windows bracket every row, as the
// load comes and goes), times this. The rows' own work (large answers built
// within their budgets) is stretched more than the idle round trips: 6 to
// 20 times their p99 was seen under load. Unloaded (a few ms) the bound
// stays kWellBehavedP99.
constexpr int kLoadedP99Factor = 16;
// The rows' window of round trips.
constexpr auto kWindow = std::chrono::milliseconds(1500);
constexpr int kSettleSeconds = 300;
// What gone clients held (pipes, descriptors, threads, memory) is back within
// this: a bound only a leak reaches (their queued commands run first, which
// a loaded machine stretches past half a minute).
constexpr auto kGoneBound = std::chrono::seconds(300);
// Resident growth allowed during a row: the answer budgets and slack for
// the sanitizers' own bookkeeping.
constexpr long kResidentGrowthKiB = 160 * 1024;

long long Us(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

size_t Entries(const char* folder) {
  size_t n = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

// The threads a round trip of the well-behaved client passes through: its
// own, the server's reactor and job thread. On a loaded machine the
// masters' real-time threads (SCHED_FIFO, and slow under emulation) can
// take the cores until the kernel's real-time throttling leaves the
// ordinary threads 50 ms of each second: these then wait for a core a
// second and more (their run-queue waits match such a trip). That is the
// machine, not the server's service, and is left out of a trip: the time
// both server threads waited for a core (either one alone may not be on
// the trip's path), or the client's own, whichever is longer. A server that
// holds a client back (a blocked write, a turn that never comes, a thread
// busy for another client) keeps one of its threads asleep or running, not
// waiting for a core: none of that is left out.
class PathWatch {
 public:
  PathWatch() : client_(nullptr), reactor_(kFsThreadName), job_(kRpcJobThreadName) {}
  // The run-queue waits so far (client, reactor, job); none when a thread
  // cannot be read.
  std::array<double, 3> Waits() const {
    std::array<double, 3> waits{};
    const rpc_test::ThreadWatch* const watches[] = {&client_, &reactor_, &job_};
    for (size_t i = 0; i < waits.size(); ++i) {
      rpc_test::ThreadWatch::Reading reading;
      if (!watches[i]->Read(&reading)) return {};
      waits[i] = reading.waitSeconds;
    }
    return waits;
  }
  // The machine's stall between two readings.
  static Clock::duration Stalled(const std::array<double, 3>& before, const std::array<double, 3>& after) {
    const double server = std::min(after[1] - before[1], after[2] - before[2]);
    const double stalled = std::max({after[0] - before[0], server, 0.0});
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stalled));
  }

 private:
  rpc_test::ThreadWatch client_, reactor_, job_;
};

class HostileClients : public Handlers {
 protected:
  // The master connected to the segment, loaded and Operational (else
  // neither loaded nor started), served on a free port.
  void Ready(bool operational = true, const std::string& more = "", uint16_t gatewayPort = 0) {
    eni_ = Eni();
    ASSERT_EQ(api_.init((Ini() + "[QELMasterRPC]\nRpcBindAddress=127.0.0.1\n" + more).c_str()), 0u);
    ASSERT_EQ(api_.create(&master_), 0u);
    ASSERT_NO_FATAL_FAILURE(Connect());
    if (operational) {
      ASSERT_EQ(LoadInChunks(master_, eni_), 0u);
      ASSERT_EQ(api_.start(master_, 1000, 1000), 0u);
      ASSERT_EQ(api_.requestState(master_, ecat_e2e::kOperational), 0u);
      ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, kOperationalBound));
    }
    port_ = rpc_test::FreeTcpPort();
    server_ = std::make_unique<RecordingServer>(port_, gatewayPort, master_, &driver_->Table());
    ASSERT_EQ(server_->StartServer(), 0u);
    auto created = Run(0, {});
    ASSERT_EQ(created->GetRcvCustomParam(1)->value, 0u);
    index_ = created->GetRcvCustomParam(2)->value;
  }
  // Code-8 round trips on an established connection for kWindow; their
  // 99th percentile, each without the machine's stalls within it
  // (PathWatch; their sum in stalled_), the largest resident size seen.
  // With settle, a first trip before the window: it waits behind what
  // hostile clients queued before it (the work their budgets allow, which a
  // loaded machine stretches past any bound); the window measures the
  // service while they go on. An answer at all is what that trip must show:
  // its bound is one only a hang reaches (ThreadSanitizer beside other work
  // took over 30 s for the 60 MiB commands ahead of it).
  Clock::duration WellBehaved(rpc_test::RpcTcpClient& client, long* residentKiB, bool settle = false) {
    const std::vector<uint8_t> state = RequestFrame(8, index_, {Num(0, kRpcDirOut)});
    if (path_ == nullptr) path_ = std::make_unique<PathWatch>();
    std::vector<Clock::duration> trips;
    stalled_ = {};
    const auto lost = [&](const char* trip, int seconds) {
      ADD_FAILURE() << "the well-behaved client's " << trip << " trip: "
                    << (client.Closed() ? "the server closed its connection"
                                        : "no answer within " + std::to_string(seconds) + " s");
      return Clock::duration::max();
    };
    rpc_test::RpcFrame first;
    if (settle && (!client.Send(state) || !client.Next(&first, kSettleSeconds))) return lost("first", kSettleSeconds);
    const auto end = Clock::now() + kWindow;
    while (Clock::now() < end) {
      const std::array<double, 3> waits = path_->Waits();
      const auto sent = Clock::now();
      rpc_test::RpcFrame frame;
      if (!client.Send(state) || !client.Next(&frame, 30)) return lost("measured", 30);
      const Clock::duration trip = Clock::now() - sent;
      const Clock::duration stalled = std::min(trip, PathWatch::Stalled(waits, path_->Waits()));
      trips.push_back(trip - stalled);
      stalled_ += stalled;
      *residentKiB = std::max(*residentKiB, rpc_test::ResidentKiB());
    }
    std::sort(trips.begin(), trips.end());
    return trips[trips.size() * 99 / 100];
  }
  long long StalledMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(stalled_).count(); }

  uint16_t port_ = 0;
  // Made with the server's threads, before the rows count descriptors.
  std::unique_ptr<PathWatch> path_;
  Clock::duration stalled_{};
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
  std::atomic<size_t> guessCount{0};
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
         threads.emplace_back([&stop, &guessAnswers, &guessCount, guesser] {
           rpc_test::RpcFrame frame;
           // A check hashes the password: seconds each under emulation.
           while (!stop.load() && guesser->Next(&frame, 120)) {
             guessAnswers.push_back(Clock::now());
             guessCount.store(guessAnswers.size());
           }
         });
       },
       [&](auto& held) {
         // The answers slow down: the fifth comes no sooner than the back-offs
         // of the four before it (50 + 100 + 200 + 400 ms).
         WaitFor([&] { return guessCount.load() >= 5; }, std::chrono::seconds(60));
         stop.store(true);
         shutdown(held.back()->Fd(), SHUT_RD);  // the guesser's wait ends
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
  Clock::duration quietP99 = WellBehaved(client, &residentKiB);
  ASSERT_NE(quietP99, Clock::duration::max());
  const size_t descriptors = Entries("/proc/self/fd"), tasks = Entries("/proc/self/task");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stop.store(false);
    std::vector<std::unique_ptr<rpc_test::RpcTcpClient>> held;
    const long residentBefore = rpc_test::ResidentKiB();
    const uint32_t cyclesBefore = Processed();
    ASSERT_NO_FATAL_FAILURE(row.start(held));
    long residentMost = residentBefore;
    const Clock::duration p99 = WellBehaved(client, &residentMost, true);
    printf("%s: p99 %lld us (%lld ms of machine stalls left out), resident +%ld KiB\n", row.name,
           static_cast<long long>(Us(p99)), StalledMs(), residentMost - residentBefore);
    EXPECT_LT(residentMost - residentBefore, kResidentGrowthKiB);
    EXPECT_GT(Processed() - cyclesBefore, 100u) << "the master's cycle runs";
    if (row.check) row.check(held);
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    held.clear();
    // Closed connections leave the server; its descriptors and threads go
    // back to their counts.
    EXPECT_TRUE(WaitFor([&] { return server_->PipeCount() == 1; }, kGoneBound)) << server_->PipeCount() << " pipes";
    EXPECT_TRUE(WaitFor([&] { return Entries("/proc/self/fd") <= descriptors; }, kGoneBound))
        << Entries("/proc/self/fd") << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(WaitFor([&] { return Entries("/proc/self/task") <= tasks; }, kGoneBound));
    // Without hostile clients again (after the last row, the guesses'
    // back-off ended with the connection: a right answer of the
    // well-behaved client comes at once).
    const Clock::duration quiet = WellBehaved(client, &residentKiB);
    ASSERT_NE(quiet, Clock::duration::max());
    quietP99 = std::max(quietP99, quiet);
    printf("  then without hostile clients: p99 %lld us (%lld ms of stalls)\n", static_cast<long long>(Us(quiet)),
           StalledMs());
    EXPECT_LT(p99, std::max<Clock::duration>(kWellBehavedP99, kLoadedP99Factor * quietP99))
        << Us(p99) << " us, " << Us(quietP99) << " us without hostile clients";
  }
}

// A client that sends a frame again and again (or a set number of times)
// from a thread of its own and never reads: a send the server's flow
// control holds back blocks until the row ends. It leaves with a reset, as
// a killed client with unread answers does: a graceful close would wait in
// its socket behind the megabytes the server holds back, and be seen only
// once the server has read them all.
class Pusher {
 public:
  Pusher(uint16_t port, const std::vector<uint8_t>& frame, int times)
      : client_(port), thread_([this, &frame, times] {
          for (int i = 0; times == 0 || i < times; ++i)
            if (!client_.Send(frame)) return;
        }) {}
  ~Pusher() {
    const linger reset{1, 0};
    setsockopt(client_.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    shutdown(client_.Fd(), SHUT_RDWR);  // a blocked send returns
    thread_.join();
  }
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

 private:
  rpc_test::RpcTcpClient client_;
  std::thread thread_;
};

// The server's resident memory bound (README): the request and answer pools,
// and per connection its allowances and channel buffers.
constexpr long kBoundKiB =
    static_cast<long>((kRpcRequestBytesTotal + kRpcAnswerBytesTotal +
                       (kRpcMaxConnections + kGatewayStreams) *
                           (kRpcRequestBytesFree + kRpcAnswerBytesFree + 3 * uint64_t{kFsMaxIo})) /
                      1024);
// What the test itself and the sanitizers' bookkeeping add to it.
constexpr long kSlackKiB = 48 * 1024;
// Short for the test, yet longer than a loaded machine stalls a client
// reading a large answer.
constexpr uint32_t kIdleSeconds = 10;
constexpr uint32_t kLarge = 60u << 20;
// Seconds one kLarge command alone may take (see its row).
constexpr int kAloneBound = 600;
#ifdef __SANITIZE_THREAD__
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Every mix of hostile clients, each beside a well-behaved client: its p99
// stays within 4 times its quiet p99 plus one large command's round trip,
// the server's resident memory within its bound, and the master's cycle
// runs.
TEST_F(HostileClients, NoMixExhaustsLocksOutOrStarves) {
  const uint16_t gatewayPort = rpc_test::FreeTcpPort();
  ASSERT_NO_FATAL_FAILURE(Ready(true, "RpcIdleTimeout=" + std::to_string(kIdleSeconds) + "\n", gatewayPort));
  ASSERT_EQ(server_->GetIdleTimeOut(), kIdleSeconds);
  // Made before the baseline: the test's own copies are not the server's.
  const std::vector<uint8_t> large = RequestFrame(116, index_, {rpc_requests::Bytes(kRpcDirInOut, kLarge)});
  std::vector<uint8_t> almost(kPipeHeaderSize + kPipeMaxBodySize - 1, 0);
  const EcatPipeHeader header{0, kPipeFrameData, 1, kPipeMaxBodySize};
  memcpy(almost.data(), &header, sizeof header);
  const std::vector<uint8_t> medium = RequestFrame(116, index_, {rpc_requests::Bytes(kRpcDirInOut, 16u << 10)});
  const std::vector<uint8_t> state = RequestFrame(8, index_, {Num(0, kRpcDirOut)});
  const std::vector<uint8_t> guess =
      RequestFrame(113, index_, {Arr(kRpcTypeBytes, kRpcDirIn, {'n', 'o'}), Num(2),
                                 Arr(kRpcTypeBytes, kRpcDirIn, {'g', 'u', 'e', 's', 's'}), Num(5)});
  // A fresh client's round trip within seconds, or none.
  auto freshTrip = [&](const std::vector<uint8_t>& frame, int seconds) {
    rpc_test::RpcTcpClient fresh(port_);
    rpc_test::RpcFrame answer;
    return fresh.Send(frame) && fresh.Next(&answer, seconds);
  };

  // Fresh clients turned away while the connections holding the cap are
  // younger than the idle time, one served once they have had it: no later
  // than that plus a margin from `begun`.
  auto servedAfterIdle = [&](Clock::time_point begun) {
    while (Clock::now() - begun < std::chrono::seconds(kIdleSeconds * 3)) {
      if (freshTrip(state, 2)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  // One large command alone, and the quiet p99. The alone client has the
  // default idle time: a sanitizer build on a loaded machine may read its
  // answer in slower stretches than the rows' short one.
  //
  // Its time is processor time: the reactor reading the request, the job
  // thread serialising the answer, then this client reading it, one after
  // the other, each running or waiting for a processor throughout (no wait
  // on a timer). Under ThreadSanitizer every byte copied into fresh pages
  // costs their shadow too: 6 s of processor time in all on a quiet
  // machine, 15-25 s on one loaded past its cores (5-9 s each for the
  // reactor and the job thread, 3-7 s for this client), where waits for a
  // processor stretched the trip to 185 s. The bound,
  // kAloneBound, is one only a hang reaches: 24 to 40 times that work,
  // beyond the 20 times real-time throttling makes of it (ordinary threads
  // get 5% of a core). The figures printed say which thread the time went
  // to.
  Clock::duration largeTrip;
  {
    server_->SetIdleTimeOut(0);
    rpc_test::RpcTcpClient alone(port_);
    rpc_test::RpcFrame answer;
    const rpc_test::ThreadWatch self(nullptr), reactor(kFsThreadName), job(kRpcJobThreadName);
    std::array<rpc_test::ThreadWatch::Reading, 3> before{}, after{};
    auto read = [&](std::array<rpc_test::ThreadWatch::Reading, 3>* readings) {
      (void)self.Read(&(*readings)[0]);
      (void)reactor.Read(&(*readings)[1]);
      (void)job.Read(&(*readings)[2]);
    };
    read(&before);
    const auto sent = Clock::now();
    ASSERT_TRUE(alone.Send(large) && alone.Next(&answer, kAloneBound));
    largeTrip = Clock::now() - sent;
    read(&after);
    const char* const names[] = {"client", "reactor", "job"};
    printf("one 60 MiB command %lld us; processor / waiting for one:", static_cast<long long>(Us(largeTrip)));
    for (size_t i = 0; i < after.size(); ++i)
      printf(" %s %.1f / %.1f s", names[i], after[i].cpuSeconds - before[i].cpuSeconds,
             after[i].waitSeconds - before[i].waitSeconds);
    printf("\n");
    EXPECT_GE(answer.body.size(), kLarge) << "the in-out array comes back";
    server_->SetIdleTimeOut(kIdleSeconds);
  }
  // Connected anew for each row and each quiet window: a client silent for
  // the idle time while a row's clients go is closed, as any would be.
  auto client = std::make_unique<rpc_test::RpcTcpClient>(port_);
  long residentKiB = 0;
  Clock::duration quietP99 = WellBehaved(*client, &residentKiB);
  ASSERT_NE(quietP99, Clock::duration::max());
  printf("quiet p99 %lld us\n", static_cast<long long>(Us(quietP99)));

  using Held = std::vector<std::unique_ptr<Pusher>>;
  struct Row {
    const char* name;
    std::function<void(Held&, std::vector<std::unique_ptr<rpc_test::RpcTcpClient>>&)> start;
    std::function<void()> check;  // while the hostile clients still hold on
  };
  std::vector<Clock::time_point> guessAnswers;
  std::thread guesser;
  const Row rows[] = {
      {"30 non-readers with 60 MiB in-out requests",
       [&](Held& held, auto&) {
         for (int c = 0; c < 30; ++c) held.push_back(std::make_unique<Pusher>(port_, large, 1));
       },
       {}},
      {"one connection pipelining 60 MiB requests without reading",
       [&](Held& held, auto&) { held.push_back(std::make_unique<Pusher>(port_, large, 0)); }, {}},
      {"31 connections each holding a 64 MiB frame less one byte",
       [&](Held& held, auto&) {
         for (int c = 0; c < 31; ++c) held.push_back(std::make_unique<Pusher>(port_, almost, 1));
       },
       {}},
      {"32 idle connections and 16 idle gateway streams, then new clients",
       [&](Held&, auto& idle) {
         for (size_t c = 0; c < kRpcMaxConnections; ++c) idle.push_back(std::make_unique<rpc_test::RpcTcpClient>(port_));
         for (size_t c = 0; c < kGatewayStreams; ++c)
           idle.push_back(std::make_unique<rpc_test::RpcTcpClient>(gatewayPort));
       },
       [&] {
         const auto begun = Clock::now();
         EXPECT_TRUE(servedAfterIdle(begun)) << "a new client is served within the idle time";
         bool kept = false;
         while (!kept && Clock::now() - begun < std::chrono::seconds(kIdleSeconds * 3)) {
           rpc_test::RpcTcpClient stream(gatewayPort);
           kept = !stream.WaitClosed(1);
         }
         EXPECT_TRUE(kept) << "a new gateway stream is kept within the idle time";
       }},
      {"32 connections stopped inside a frame, then new clients",
       [&](Held&, auto& stopped) {
         const std::vector<uint8_t> half(medium.begin(), medium.begin() + medium.size() / 2);
         // As many as the cap leaves (one past it is closed at once: its
         // send may fail).
         for (size_t c = 0; c < kRpcMaxConnections; ++c) {
           stopped.push_back(std::make_unique<rpc_test::RpcTcpClient>(port_));
           (void)stopped.back()->Send(half);
         }
       },
       [&] {
         EXPECT_TRUE(servedAfterIdle(Clock::now())) << "a new client is served within the idle time";
       }},
      {"9 pipelining non-readers",
       [&](Held& held, auto&) {
         for (int c = 0; c < 9; ++c) held.push_back(std::make_unique<Pusher>(port_, medium, 0));
       },
       [&] { EXPECT_TRUE(freshTrip(state, 30)) << "a fresh client is answered"; }},
      {"a guesser reconnecting per guess",
       [&](Held&, auto&) {
         guesser = std::thread([&] {
           while (guessAnswers.size() < 5 && freshTrip(guess, 30)) guessAnswers.push_back(Clock::now());
         });
       },
       [&] {
         guesser.join();
         ASSERT_GE(guessAnswers.size(), 5u) << "the guesses are answered";
         // The fifth no sooner than the back-offs of the four before it
         // (50 + 100 + 200 + 400 ms), over new connections all.
         EXPECT_GE(guessAnswers[4] - guessAnswers[0], std::chrono::milliseconds(750));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const long residentBefore = rpc_test::ResidentKiB();
    const uint32_t cyclesBefore = Processed();
    client = std::make_unique<rpc_test::RpcTcpClient>(port_);
    Held held;
    std::vector<std::unique_ptr<rpc_test::RpcTcpClient>> idle;
    ASSERT_NO_FATAL_FAILURE(row.start(held, idle));
    long residentMost = residentBefore;
    const Clock::duration p99 = WellBehaved(*client, &residentMost, true);
    if (row.check) row.check();
    residentMost = std::max(residentMost, rpc_test::ResidentKiB());
    printf("%s: p99 %lld us (%lld ms of machine stalls left out), resident +%ld KiB (bound %ld KiB)\n", row.name,
           static_cast<long long>(Us(p99)), StalledMs(), residentMost - residentBefore, kBoundKiB);
    // Under ThreadSanitizer the figure is the sanitizer's more than the
    // server's: the shadow of every byte the clients' buffers touched stays.
    if (!kThreadSanitizer) {
      EXPECT_LT(residentMost - residentBefore, kBoundKiB + kSlackKiB);
    }
    EXPECT_GT(Processed() - cyclesBefore, 100u) << "the master's cycle runs";
    held.clear();
    idle.clear();
    EXPECT_TRUE(WaitFor([&] { return server_->PipeCount() == 1; }, kGoneBound)) << server_->PipeCount() << " pipes";
    // What the gone clients held goes back to the system (not measured under
    // ThreadSanitizer, whose shadow stays resident after the free).
    if (!kThreadSanitizer) {
      EXPECT_TRUE(WaitFor([&] { return rpc_test::ResidentKiB() < residentBefore + kSlackKiB; }, kGoneBound))
          << rpc_test::ResidentKiB() - residentBefore << " KiB more than before";
    }
    client = std::make_unique<rpc_test::RpcTcpClient>(port_);
    const Clock::duration quiet = WellBehaved(*client, &residentKiB);
    ASSERT_NE(quiet, Clock::duration::max());
    quietP99 = std::max(quietP99, quiet);
    printf("  then without hostile clients: p99 %lld us (%lld ms of stalls)\n", static_cast<long long>(Us(quiet)),
           StalledMs());
    EXPECT_LT(p99, 4 * quietP99 + largeTrip) << Us(p99) << " us, quiet " << Us(quietP99) << " us";
  }
}

// What the master shows of its configuration.
struct Shown {
  uint32_t slavesCode = 0, imageCode = 0;
  uint16_t slaves = 0;
  uint32_t inputs = 0, outputs = 0;
  bool operator==(const Shown&) const = default;
  friend void PrintTo(const Shown& s, std::ostream* os) {
    *os << "slaves " << s.slaves << " (0x" << std::hex << s.slavesCode << "), image " << std::dec << s.inputs << "/"
        << s.outputs << " (0x" << std::hex << s.imageCode << ")" << std::dec;
  }
};

class HalfLoads : public HostileClients {
 protected:
  void Ready() {
    ASSERT_NO_FATAL_FAILURE(HostileClients::Ready(false));
    imageSize_ = reinterpret_cast<decltype(imageSize_)>(dlsym(library_, "EcatGetProcessImageSizeEx"));
    ASSERT_NE(imageSize_, nullptr);
  }
  Shown ShownNow() {
    Shown shown;
    shown.slavesCode = api_.slaveCount(master_, &shown.slaves);
    shown.imageCode = imageSize_(master_, &shown.inputs, &shown.outputs);
    return shown;
  }
  // The request of the ENI's chunk n.
  std::vector<uint8_t> Chunk(size_t n, bool final, uint32_t cookie) {
    const size_t at = n * kChunk, length = std::min(kChunk, eni_.size() - at);
    const std::vector<uint8_t> text(eni_.begin() + at, eni_.begin() + at + length);
    return RequestFrame(1, index_, {Arr(kRpcTypeBytes, kRpcDirIn, text), Num(final ? 1 : 0), Num(0), Num(0),
                                    Num(cookie, kRpcDirInOut)});
  }
  // The ENI's chunks [first, last) over the client, the final flag on the
  // last one when `final`; the result of the first refused, else 0.
  uint32_t Chunks(rpc_test::RpcTcpClient& client, size_t first, size_t last, bool final, uint32_t* cookie) {
    for (size_t n = first; n < last; ++n) {
      rpc_test::RpcFrame frame;
      CRPCCommand answer;
      if (!client.Send(Chunk(n, final && n + 1 == last, *cookie)) || !client.Next(&frame) ||
          !rpc_test::RpcReadResponse(answer, frame) ||
          answer.GetRcvCustomParam(1) == nullptr || answer.GetRcvCustomParam(7) == nullptr) {
        ADD_FAILURE() << "chunk " << n << " got no answer";
        return ECAT_E_NOTIMPL;
      }
      if (answer.GetRcvCustomParam(1)->value != 0) return answer.GetRcvCustomParam(1)->value;
      *cookie = answer.GetRcvCustomParam(7)->value;
    }
    return 0;
  }
  size_t ChunkCount() const { return (eni_.size() + kChunk - 1) / kChunk; }
  // The master's configuration loads the server asked for so far.
  size_t Loads() {
    std::lock_guard<std::mutex> guard(server_->callsLock);
    return static_cast<size_t>(
        std::count(server_->calls.begin(), server_->calls.end(), kBound_EcatLoadConfigFromString));
  }

  static constexpr size_t kChunk = 777;
  decltype(&EcatGetProcessImageSizeEx) imageSize_ = nullptr;
};

// A client opens a chunked load and goes; meanwhile another client's load is
// refused. Once the connection is gone (closed, or the server stopped) the
// load is dropped: the master shows what it had, and the other client's
// load is taken at once (the master alone refuses it for 30 s). A load the
// client finished is left alone.
TEST_F(HalfLoads, AnUnfinishedLoadGoesWithItsConnection) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  const Shown unloaded = ShownNow();
  ASSERT_NE(unloaded.slavesCode, 0u) << "not configured yet";
  ASSERT_EQ(LoadInChunks(master_, eni_), 0u);
  const Shown loaded = ShownNow();
  ASSERT_EQ(loaded.slaves, slaves_);
  ASSERT_GT(loaded.inputs, 0u);
  const size_t all = ChunkCount();
  ASSERT_GT(all, 2u);

  // Closed before the answer: the chunk may still wait in the queue when
  // the connection goes.
  enum class Gone { Closed, ClosedUnanswered, ServerStopped };
  struct Row {
    const char* name;
    size_t chunks;  // the first ones A sends
    bool final;     // the last of them with the final flag
    Gone gone;
  };
  const Row rows[] = {
      {"the first chunk, then gone", 1, false, Gone::Closed},
      {"the first chunk, gone before its answer", 1, false, Gone::ClosedUnanswered},
      {"the whole text without its final flag, then gone", all, false, Gone::Closed},
      {"finished, then gone", all, true, Gone::Closed},
      {"the first chunk, then the server stops", 1, false, Gone::ServerStopped},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Unconfigured again: a file load that fails clears the master.
    EXPECT_NE(api_.loadFile(master_, (dir_ + "/none.xml").c_str()), 0u);
    ASSERT_EQ(ShownNow(), unloaded);
    rpc_test::RpcTcpClient a(port_), b(port_);
    // Both served, the last row's gone: a count of 1 below means A went.
    ASSERT_TRUE(WaitFor([&] { return server_->PipeCount() == 2; }, std::chrono::seconds(30)));
    uint32_t cookieA = 0, cookieB = 0;
    size_t loadsBefore = Loads();
    if (row.gone == Gone::ClosedUnanswered) {
      // Its end of stream right behind it.
      ASSERT_TRUE(a.Send(Chunk(0, false, 0)));
      ASSERT_EQ(shutdown(a.Fd(), SHUT_WR), 0);
    } else {
      ASSERT_EQ(Chunks(a, 0, row.chunks, row.final, &cookieA), 0u);
      if (!row.final) {
        EXPECT_EQ(Chunks(b, 0, 1, false, &cookieB), ECAT_E_LOADCONFIGVERIFY) << "A's load is open";
        EXPECT_EQ(server_->OpenChunkLoads(), 1u);
        EXPECT_EQ(ShownNow(), unloaded) << "nothing of A's load shows";
      }
      loadsBefore = Loads();
    }
    if (row.gone != Gone::ServerStopped) {
      a.Close();
      // The reactor queues the drop behind A's commands before B's next
      // chunk can arrive; waited for here only to count the master's loads
      // (the open loads are read under the lock a running drop holds).
      ASSERT_TRUE(WaitFor([&] { return server_->PipeCount() == 1 && server_->QueuedCount() == 0; },
                          std::chrono::seconds(30)));
    } else {
      ASSERT_EQ(server_->StopServer(), 0u);
    }
    EXPECT_EQ(server_->OpenChunkLoads(), 0u);
    // The drop (and the unanswered chunk before it).
    const size_t loads = row.final ? 0u : row.gone == Gone::ClosedUnanswered ? 2u : 1u;
    EXPECT_EQ(Loads() - loadsBefore, loads) << "the master asked to drop A's load";
    EXPECT_EQ(ShownNow(), row.final ? loaded : unloaded);
    if (row.gone != Gone::ServerStopped) {
      cookieB = 0;
      EXPECT_EQ(Chunks(b, 0, all, true, &cookieB), 0u) << "B's load at once";
    } else {
      EXPECT_EQ(LoadInChunks(master_, eni_), 0u) << "the host's load at once";
    }
    EXPECT_EQ(ShownNow(), loaded);
    b.Close();
    ASSERT_TRUE(WaitFor([&] { return server_->PipeCount() == 0; }, std::chrono::seconds(30)));
  }
}

}  // namespace
