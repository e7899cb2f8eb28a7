// The socket reactor with real sockets on loopback and clients written here,
// hostile ones among them. The program enters a private network namespace
// first (the fixed ports of the server are free there); where that is
// refused the tests use ports the system picks, and those that need the
// namespace skip.
#include "socket/fsocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel_test_support/counting_allocator.h"
#include "qel_test_support/ecat_netns.h"
#include "recording_notify.h"

namespace {

std::string g_outsideNamespace;  // why the private namespace was refused; empty inside it

using Events = std::vector<FsEvent>;

// A socket of the test's own peers, closed with its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in Address(const char* host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

sockaddr* AsAddress(sockaddr_in* address) { return reinterpret_cast<sockaddr*>(address); }

// Reads and writes of the test's peers give up after a bound only a hang
// exceeds.
void Bound(int fd) {
  const timeval bound{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

// A connected TCP client, or none when the connection is refused.
Fd TcpClient(uint16_t port, const char* host = "127.0.0.1", int receiveBuffer = 0) {
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Bound(client.get());
  if (receiveBuffer != 0) setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address = Address(host, port);
  if (::connect(client.get(), AsAddress(&address), sizeof address) != 0) return Fd();
  return client;
}

Fd UdpClient() {
  Fd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Bound(client.get());
  sockaddr_in local = Address("127.0.0.1", 0);
  ::bind(client.get(), AsAddress(&local), sizeof local);
  return client;
}

bool SendAll(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t length) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (length > 0) {
    const ssize_t got = ::recv(fd, bytes, length, 0);
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

size_t Descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// A UDP port nobody uses now: the gateway's own in the namespace, else one
// the system hands out and takes back.
uint16_t UdpPortForTest() {
  if (g_outsideNamespace.empty()) return 34980;
  Fd probe = UdpClient();
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(probe.get(), AsAddress(&bound), &length);
  return ntohs(bound.sin_port);
}

std::string SocketErrorText() {
  char text[160];
  FCSGetSocketErrorText(text, sizeof text);
  return text;
}

size_t CountOf(const Events& events, FsEvent::Kind kind, uint32_t channel) {
  size_t count = 0;
  for (const FsEvent& e : events) count += e.kind == kind && e.channel == channel;
  return count;
}

bool HasEvent(const Events& events, FsEvent::Kind kind, uint32_t channel, uint64_t value) {
  for (const FsEvent& e : events)
    if (e.kind == kind && e.channel == channel && e.value == value) return true;
  return false;
}

class ReactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(reactor_.CreateWakeUpSocket(), kFsOk);
    reactor_.SetNotificationHandler(&sink_);
  }
  // Hooks of the sink are set before this.
  void Start() { ASSERT_EQ(reactor_.Start(), kFsOk); }
  // Everything posted before is handled once this returns.
  void Sync() {
    const int32_t marker = nextMarker_++;
    reactor_.PostOperation(marker, 0);
    ASSERT_TRUE(sink_.WaitForEvent(FsEvent::kOperation, static_cast<uint32_t>(marker)));
  }
  uint16_t Listen() {
    uint16_t port = 0;
    EXPECT_EQ(reactor_.OpenPort(&port), kFsOk);
    Sync();
    return port;
  }
  // A client of port and the id of its channel, which is in the map.
  uint32_t Accept(uint16_t port, Fd* client, int receiveBuffer = 0) {
    const size_t before = sink_.Count(FsEvent::kAccept, port);
    *client = TcpClient(port, "127.0.0.1", receiveBuffer);
    EXPECT_GE(client->get(), 0);
    uint32_t id = 0;
    EXPECT_TRUE(sink_.WaitFor([&](const Events& events) {
      size_t seen = 0;
      for (const FsEvent& e : events)
        if (e.kind == FsEvent::kAccept && e.channel == port && seen++ == before) id = static_cast<uint32_t>(e.value);
      return seen > before;
    }));
    Sync();
    return id;
  }
  // Waits for a read report of channel telling at least bytes waiting.
  bool WaitForWaiting(uint32_t channel, uint32_t bytes) {
    return sink_.WaitFor([&](const Events& events) {
      for (const FsEvent& e : events)
        if (e.kind == FsEvent::kRead && e.channel == channel && e.value >= bytes) return true;
      return false;
    });
  }
  // One 64-byte round trip through an echoing channel.
  void RoundTrip(int client, uint8_t seed) {
    uint8_t out[64];
    uint8_t back[64];
    for (size_t i = 0; i < sizeof out; ++i) out[i] = static_cast<uint8_t>(seed + i);
    ASSERT_TRUE(SendAll(client, out, sizeof out));
    ASSERT_TRUE(RecvAll(client, back, sizeof back));
    ASSERT_EQ(memcmp(out, back, sizeof out), 0);
  }
  // An onRead hook that sends back all that waits on channel (or on any
  // channel for ~0u); allocates nothing.
  std::function<void(uint32_t, uint32_t)> Echo(const std::atomic<uint32_t>* channel) {
    return [this, channel](uint32_t id, uint32_t waiting) {
      if (channel->load() != ~0u && id != channel->load()) return;
      while (waiting > 0) {
        const uint32_t piece = std::min<uint32_t>(waiting, sizeof echo_);
        if (reactor_.GetData(id, echo_, piece) != kFsOk) return;
        reactor_.PostData(id, echo_, piece);
        waiting -= piece;
      }
    };
  }

  // Hooks that capture a test's locals: the reactor thread, which reports
  // idle passes and reads until it is stopped, stops before they go (the
  // fixture's own stop comes after the test body's end).
  struct StopFirst {
    CFSocketThread* reactor;
    ~StopFirst() { reactor->Stop(); }
  };
  [[nodiscard]] StopFirst StopBeforeLocalsGo() { return StopFirst{&reactor_}; }

  RecordingNotify sink_;
  CFSocketThread reactor_;
  int32_t nextMarker_ = 1000;
  uint8_t echo_[4096];
};

TEST_F(ReactorTest, PortsBindWhereTheyAreToldAndReportBusyPorts) {
  Start();
  const uint16_t any = Listen();
  EXPECT_NE(any, 0) << "port 0 gives the port the system picked";
  uint16_t busy = any;
  EXPECT_EQ(reactor_.OpenPort(&busy), kFsFailed);
  EXPECT_EQ(busy, 0);

  EXPECT_EQ(reactor_.SetBindAddress("localhost"), kFsFailed) << "addresses only, no names";
  ASSERT_EQ(reactor_.SetBindAddress("127.0.0.1"), kFsOk);
  const uint16_t local = Listen();
  EXPECT_GE(TcpClient(any, "127.0.0.2").get(), 0) << "a port bound to any address answers on 127.0.0.2";
  EXPECT_LT(TcpClient(local, "127.0.0.2").get(), 0) << "a port bound to 127.0.0.1 does not";
  EXPECT_GE(TcpClient(local, "127.0.0.1").get(), 0);

  reactor_.ClosePort(local);
  Sync();
  EXPECT_LT(TcpClient(local).get(), 0) << "a closed port is gone";

  if (g_outsideNamespace.empty()) {
    uint16_t fixed = 5000;
    EXPECT_EQ(reactor_.OpenPort(&fixed), kFsOk);
    EXPECT_EQ(fixed, 5000);
  }
}

TEST_F(ReactorTest, BuffersTakeAllOrNothing) {
  std::atomic<uint32_t> target{0};
  std::atomic<int32_t> first{1};
  std::atomic<int32_t> second{1};
  std::vector<uint8_t> piece(40000);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7);
  const StopFirst stopFirst = StopBeforeLocalsGo();
  // Both posts from inside one report: the reactor cannot send in between.
  sink_.onRead = [&](uint32_t id, uint32_t waiting) {
    if (id != target.load() || waiting != 9 || first.load() != 1) return;
    first = reactor_.PostData(id, piece.data(), 40000);
    second = reactor_.PostData(id, piece.data(), 40000);
  };
  Start();
  const uint16_t port = Listen();
  Fd client;
  const uint32_t id = Accept(port, &client);
  target = id;

  std::vector<uint8_t> big(65537, 1);
  EXPECT_EQ(reactor_.PostData(id, big.data(), 65537), kFsTooLong);
  EXPECT_EQ(reactor_.GetData(id, big.data(), 65537), kFsTooLong);
  uint32_t length = 4;
  EXPECT_EQ(reactor_.PostData(id + 100, big.data(), 4), kFsNoChannel);
  EXPECT_EQ(reactor_.GetData(id + 100, big.data(), 4), kFsNoChannel);
  EXPECT_EQ(reactor_.PeekData(id + 100, big.data(), &length), kFsNoChannel);
  EXPECT_EQ(reactor_.ResetData(id + 100, 0), kFsNoChannel);

  ASSERT_TRUE(SendAll(client.get(), "123456789", 9));
  // The hook runs after the report is recorded; the posts bring a write report.
  ASSERT_TRUE(sink_.WaitFor([&](const Events&) { return second.load() != 1; }));
  EXPECT_EQ(first.load(), kFsOk);
  EXPECT_EQ(second.load(), kFsNoRoom) << "40,000 more do not fit behind 40,000";

  char text[16] = {};
  EXPECT_EQ(reactor_.GetData(id, text, 10), kFsNoRoom);
  length = 10;
  EXPECT_EQ(reactor_.PeekData(id, text, &length), kFsNoRoom);
  EXPECT_EQ(length, 9u);
  length = 0;
  EXPECT_EQ(reactor_.PeekData(id, nullptr, &length), kFsOk);
  EXPECT_EQ(length, 9u) << "nothing was taken";
  EXPECT_EQ(reactor_.ResetData(id, 4), kFsOk);
  EXPECT_EQ(reactor_.GetData(id, text, 5), kFsOk);
  EXPECT_EQ(std::string(text, 5), "56789");
  EXPECT_EQ(reactor_.PeekData(id, nullptr, &length), kFsOk);
  EXPECT_EQ(length, 0u);

  // Once the first piece has gone out, the second fits.
  ASSERT_TRUE(sink_.WaitFor([&](const Events& e) { return HasEvent(e, FsEvent::kWrite, id, 0); }));
  EXPECT_EQ(reactor_.PostData(id, piece.data(), 40000), kFsOk);
  std::vector<uint8_t> received(80000);
  ASSERT_TRUE(RecvAll(client.get(), received.data(), received.size()));
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), received.begin()));
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), received.begin() + 40000));
}

TEST_F(ReactorTest, EachCloseIsReportedOnceOnTheReactorThread) {
  struct Case {
    const char* name;
    void (*peer)(Fd& client);
    FsEvent::Kind report;
    uint64_t value;
  };
  const Case cases[] = {
      {"peer closes", [](Fd& fd) { ::shutdown(fd.get(), SHUT_WR); }, FsEvent::kClose, 1},
      // Only a read of 0 bytes is a close: the urgent byte leaves nothing to
      // read, and its exception condition is the report.
      {"urgent byte (exception condition)", [](Fd& fd) { ::send(fd.get(), "!", 1, MSG_OOB | MSG_NOSIGNAL); },
       FsEvent::kClose, 0},
      {"peer resets",
       [](Fd& fd) {
         const linger reset{1, 0};
         setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         fd.Reset();
       },
       FsEvent::kFail, ECONNRESET},
  };
  Start();
  const uint16_t port = Listen();
  for (const Case& c : cases) {
    Fd client;
    const uint32_t id = Accept(port, &client);
    c.peer(client);
    ASSERT_TRUE(sink_.WaitFor([&](const Events& events) {
      for (const FsEvent& e : events)
        if ((e.kind == FsEvent::kClose || e.kind == FsEvent::kFail) && e.channel == id) return true;
      return false;
    })) << c.name;
    Sync();
    uint32_t length = 0;
    EXPECT_EQ(reactor_.PeekData(id, nullptr, &length), kFsNoChannel) << c.name << ": the channel is removed";
    EXPECT_EQ(sink_.Count(FsEvent::kClose, id) + sink_.Count(FsEvent::kFail, id), 1u) << c.name;
    EXPECT_TRUE(HasEvent(sink_.Events(), c.report, id, c.value)) << c.name;
  }
  const Events events = sink_.Events();
  ASSERT_FALSE(events.empty());
  for (const FsEvent& e : events) {
    EXPECT_EQ(e.thread, events.front().thread) << "every report on the reactor thread";
    EXPECT_NE(e.thread, std::this_thread::get_id());
  }
}

TEST_F(ReactorTest, ConnectReportsTheConnectionOrItsRefusal) {
  std::atomic<uint32_t> echoed{0};
  const StopFirst stopFirst = StopBeforeLocalsGo();
  sink_.onRead = Echo(&echoed);
  Start();
  const uint16_t port = Listen();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const size_t accepts = sink_.Count(FsEvent::kAccept, port);
    uint32_t id = 0;
    ASSERT_EQ(reactor_.Connect(host, port, &id), kFsOk) << host;
    ASSERT_TRUE(sink_.WaitForEvent(FsEvent::kConnect, id)) << host;
    ASSERT_TRUE(sink_.WaitFor([&](const Events& e) { return CountOf(e, FsEvent::kAccept, port) > accepts; }));
    for (const FsEvent& e : sink_.Events())
      if (e.kind == FsEvent::kAccept) echoed = static_cast<uint32_t>(e.value);
    Sync();
    // The accepted side echoes, so the outgoing channel reads its own bytes back.
    ASSERT_EQ(reactor_.PostData(id, "ping", 4), kFsOk);
    ASSERT_TRUE(WaitForWaiting(id, 4)) << host;
    char back[4];
    ASSERT_EQ(reactor_.GetData(id, back, 4), kFsOk);
    EXPECT_EQ(std::string(back, 4), "ping");
  }
  reactor_.ClosePort(port);
  Sync();
  uint32_t refused = 0;
  ASSERT_EQ(reactor_.Connect("127.0.0.1", port, &refused), kFsOk);
  FsEvent failure{};
  ASSERT_TRUE(sink_.WaitForEvent(FsEvent::kFail, refused, &failure));
  EXPECT_EQ(failure.value, static_cast<uint64_t>(ECONNREFUSED));
  EXPECT_EQ(sink_.Count(FsEvent::kConnect, refused), 0u) << "a refused connect is no connection";
}

TEST_F(ReactorTest, OperationsAreServedWithoutSocketsAndTheEndIsPrinted) {
  Start();
  reactor_.PostOperation(kFsOpNone, 0);
  reactor_.PostOperation(7, 0x1122334455667788ull);
  Sync();
  EXPECT_TRUE(HasEvent(sink_.Events(), FsEvent::kOperation, 7, 0x1122334455667788ull))
      << "both argument words reach the sink";
  EXPECT_EQ(sink_.Count(FsEvent::kOperation, static_cast<uint32_t>(kFsOpNone)), 0u);

  const uint16_t port = Listen();
  FsEvent added{};
  ASSERT_TRUE(sink_.WaitForEvent(FsEvent::kOperation, static_cast<uint32_t>(kFsOpAddPort), &added));
  EXPECT_NE(added.value, 0u);
  reactor_.ClosePort(port);
  Sync();
  EXPECT_NE(SocketErrorText().find(": closed"), std::string::npos) << SocketErrorText();
  EXPECT_EQ(SocketErrorText().rfind("socket ", 0), 0u) << SocketErrorText();

  testing::internal::CaptureStdout();
  reactor_.Stop();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("\n\rSocket thread end"), std::string::npos) << printed;
  EXPECT_TRUE(sink_.WaitForEvent(FsEvent::kOperation, static_cast<uint32_t>(kFsOpEnd)));
}

TEST(SocketHelpers, AddressTextsAndStoppedHandles) {
  sockaddr_in address = Address("10.1.2.3", 5000);
  EXPECT_EQ(FCSAddrToString(address), "10.1.2.3:5000");
  address.sin_family = AF_UNSPEC;
  EXPECT_EQ(FCSAddrToString(address), "<unknown>");
  EXPECT_EQ(FCSGetSockName(-1), "<unknown>");
  Fd client = UdpClient();
  EXPECT_EQ(FCSGetPeerName(client.get()), "<unknown>") << "not connected";
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(client.get(), AsAddress(&bound), &length);
  EXPECT_EQ(FCSGetSockName(client.get()), "127.0.0.1:" + std::to_string(ntohs(bound.sin_port)));

  CFSPort port;
  ASSERT_TRUE(port.create_handle());
  port.port_ = 80;
  const int socket = port.socket_;
  port.StopListen();
  EXPECT_EQ(port.socket_, -1);
  EXPECT_EQ(port.port_, 0);
  EXPECT_EQ(port.state_, kFsCreated);
  char closed[32];
  snprintf(closed, sizeof closed, "socket %04u: closed", static_cast<unsigned>(socket));
  EXPECT_EQ(SocketErrorText(), closed);
  CFSUDPChannel channel(1);
  ASSERT_TRUE(channel.create_handle());
  channel.StopCommunication();
  EXPECT_EQ(channel.socket_, -1);
}

// A reactor whose wait never times out: only the wake-up socket ends it.
class NoTimeOutReactor : public CFSocketThread {
 public:
  int SocketSelect(int count, fd_set* read, fd_set* write, fd_set* except, timeval*) override {
    return CFSocketThread::SocketSelect(count, read, write, except, nullptr);
  }
};

TEST(ReactorWakeUp, PostDataEndsTheWaitAtOnce) {
  RecordingNotify sink;
  NoTimeOutReactor reactor;
  ASSERT_EQ(reactor.CreateWakeUpSocket(), kFsOk);
  reactor.SetNotificationHandler(&sink);
  uint16_t port = 0;
  ASSERT_EQ(reactor.OpenPort(&port), kFsOk);
  ASSERT_EQ(reactor.Start(), kFsOk);
  Fd client = TcpClient(port);  // the accept ends one wait
  FsEvent accepted{};
  ASSERT_TRUE(sink.WaitForEvent(FsEvent::kAccept, port, &accepted));
  ASSERT_TRUE(sink.WaitForEvent(FsEvent::kOperation, static_cast<uint32_t>(kFsOpAddChannel)));
  const auto id = static_cast<uint32_t>(accepted.value);
  // The reactor now waits without end on a quiet channel; only the post's
  // wake-up byte lets it send.
  for (uint8_t round = 0; round < 3; ++round) {
    ASSERT_EQ(reactor.PostData(id, &round, 1), kFsOk);
    uint8_t got = 0xFF;
    ASSERT_TRUE(RecvAll(client.get(), &got, 1)) << "round " << int(round);
    EXPECT_EQ(got, round);
  }
  reactor.Stop();  // Stop wakes the wait as well
}

// A reactor whose next wait fails once with the error the test sets.
class FailingSelectReactor : public CFSocketThread {
 public:
  int SocketSelect(int count, fd_set* read, fd_set* write, fd_set* except, timeval* timeOut) override {
    if (const int error = failWith.exchange(0); error != 0) {
      errno = error;
      return -1;
    }
    return CFSocketThread::SocketSelect(count, read, write, except, timeOut);
  }
  std::atomic<int> failWith{0};
};

TEST(ReactorSelect, AFailureEndsTheThreadAnInterruptionDoesNot) {
  for (const int error : {EINTR, EBADF}) {
    RecordingNotify sink;
    FailingSelectReactor reactor;
    ASSERT_EQ(reactor.CreateWakeUpSocket(), kFsOk);
    reactor.SetNotificationHandler(&sink);
    uint16_t port = 0;
    ASSERT_EQ(reactor.OpenPort(&port), kFsOk);  // a socket, so that the thread waits in select()
    ASSERT_EQ(reactor.Start(), kFsOk);
    ASSERT_TRUE(sink.WaitForEvent(FsEvent::kOperation, static_cast<uint32_t>(kFsOpAddPort)));
    reactor.failWith = error;
    if (error == EINTR) {
      // Two passes later the interrupted wait has come and gone.
      reactor.PostOperation(54, 0);
      ASSERT_TRUE(sink.WaitForEvent(FsEvent::kOperation, 54));
      reactor.PostOperation(55, 0);
      EXPECT_TRUE(sink.WaitForEvent(FsEvent::kOperation, 55)) << "the thread goes on after an interruption";
      EXPECT_EQ(reactor.failWith.load(), 0);
      EXPECT_EQ(sink.Count(FsEvent::kFail, 0), 0u);
    } else {
      FsEvent failure{};
      ASSERT_TRUE(sink.WaitForEvent(FsEvent::kFail, 0, &failure));
      EXPECT_EQ(failure.value, static_cast<uint64_t>(error));
      EXPECT_EQ(FCSGetLastSocketError(), error);
    }
    reactor.Stop();
  }
}

// Takes the front record of a UDP channel: its head and bytes.
bool TakeRecord(CSocketThread& reactor, uint32_t id, FSUdpRecordHead* head, std::string* bytes) {
  if (reactor.GetData(id, head, sizeof *head) != kFsOk) return false;
  bytes->assign(head->length, '\0');
  return head->length == 0 || reactor.GetData(id, bytes->data(), head->length) == kFsOk;
}

TEST_F(ReactorTest, DatagramsComeAndGoWithTheirRecordHead) {
  Start();
  const uint16_t port = UdpPortForTest();
  uint32_t id = 0;
  ASSERT_EQ(reactor_.OpenUDPPort(port, &id), kFsOk);
  Sync();
  Fd client = UdpClient();
  sockaddr_in server = Address("127.0.0.1", port);
  sockaddr_in self{};
  socklen_t length = sizeof self;
  getsockname(client.get(), AsAddress(&self), &length);

  // An empty datagram queues nothing: the real one behind it is delivered
  // intact and first.
  ASSERT_EQ(::sendto(client.get(), "", 0, 0, AsAddress(&server), sizeof server), 0);
  ASSERT_EQ(::sendto(client.get(), "abc", 3, 0, AsAddress(&server), sizeof server), 3);
  ASSERT_TRUE(WaitForWaiting(id, 27));
  EXPECT_EQ(sink_.Count(FsEvent::kRead, id), 1u);
  FSUdpRecordHead head{};
  std::string bytes;
  ASSERT_TRUE(TakeRecord(reactor_, id, &head, &bytes));
  EXPECT_EQ(head.length, 3u);
  EXPECT_EQ(head.sent, 0u);
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(head.peer.sin_port, self.sin_port);
  EXPECT_EQ(head.peer.sin_addr.s_addr, self.sin_addr.s_addr);

  // A reply goes to the record's address. A record whose head claims more
  // than was posted is dropped (with all behind it, which has no record
  // boundary to trust), and the channel sends the next one.
  struct Reply {
    uint32_t claimed;
    const char* text;
  };
  for (const Reply& reply : {Reply{100, "lie"}, Reply{5, "world"}}) {
    std::vector<uint8_t> record(sizeof head + strlen(reply.text));
    FSUdpRecordHead out{head.peer, reply.claimed, 0};
    memcpy(record.data(), &out, sizeof out);
    memcpy(record.data() + sizeof out, reply.text, strlen(reply.text));
    auto drainedReports = [id](const Events& e) {
      size_t reports = 0;
      for (const FsEvent& w : e) reports += w.kind == FsEvent::kWrite && w.channel == id && w.value == 0;
      return reports;
    };
    const size_t drained = drainedReports(sink_.Events());
    ASSERT_EQ(reactor_.PostData(id, record.data(), static_cast<uint32_t>(record.size())), kFsOk);
    ASSERT_TRUE(sink_.WaitFor([&](const Events& e) { return drainedReports(e) > drained; }))
        << "the send buffer drains";
  }
  char answer[16] = {};
  sockaddr_in from{};
  length = sizeof from;
  ASSERT_EQ(::recvfrom(client.get(), answer, sizeof answer, 0, AsAddress(&from), &length), 5);
  EXPECT_EQ(std::string(answer, 5), "world");
  EXPECT_EQ(ntohs(from.sin_port), port);

  // A flood that nobody reads fills the buffer with whole records only and
  // closes nothing; once it is read, datagrams come in again.
  std::vector<char> datagram(1000, 'x');
  for (int i = 0; i < 100; ++i)
    ::sendto(client.get(), datagram.data(), datagram.size(), 0, AsAddress(&server), sizeof server);
  ASSERT_TRUE(WaitForWaiting(id, kFsMaxIo));
  const std::string flood(datagram.begin(), datagram.end());
  for (uint32_t waiting = 1; waiting > 0;) {
    ASSERT_EQ(reactor_.PeekData(id, nullptr, &waiting), kFsOk);
    ASSERT_LT(waiting, 2 * kFsMaxIo);
    if (waiting == 0) break;
    ASSERT_TRUE(TakeRecord(reactor_, id, &head, &bytes));
    ASSERT_EQ(bytes, flood) << "whole records only";
  }
  ASSERT_EQ(::sendto(client.get(), "last", 4, 0, AsAddress(&server), sizeof server), 4);
  bool last = false;
  for (int records = 0; records < 300 && !last; ++records) {
    uint32_t waiting = 0;
    const size_t reads = sink_.Count(FsEvent::kRead, id);
    ASSERT_EQ(reactor_.PeekData(id, nullptr, &waiting), kFsOk);
    ASSERT_LT(waiting, 2 * kFsMaxIo);
    if (waiting == 0) {
      ASSERT_TRUE(sink_.WaitFor([&](const Events& e) { return CountOf(e, FsEvent::kRead, id) > reads; }));
      continue;
    }
    ASSERT_TRUE(TakeRecord(reactor_, id, &head, &bytes));
    ASSERT_TRUE(bytes == "last" || bytes == flood) << bytes.size();
    last = bytes == "last";
  }
  EXPECT_TRUE(last);
  EXPECT_EQ(sink_.Count(FsEvent::kClose, id) + sink_.Count(FsEvent::kFail, id), 0u);
}

TEST_F(ReactorTest, MulticastChannelsCarryBareDatagrams) {
  if (!g_outsideNamespace.empty()) GTEST_SKIP() << g_outsideNamespace;
  std::string output;
  ASSERT_EQ(EcatTestRun("ip link set lo multicast on && ip route replace 224.0.0.0/4 dev lo", &output), 0) << output;
  Start();
  uint32_t id = 0;
  EXPECT_EQ(reactor_.JoinMulticastGroup("no group", 34981, &id), kFsFailed);
  ASSERT_EQ(reactor_.JoinMulticastGroup("239.1.2.3", 34981, &id), kFsOk);
  Sync();
  Fd client = UdpClient();
  sockaddr_in group = Address("239.1.2.3", 34981);
  ASSERT_EQ(::sendto(client.get(), "hello", 5, 0, AsAddress(&group), sizeof group), 5);
  ASSERT_TRUE(WaitForWaiting(id, 5));
  char bytes[8] = {};
  uint32_t length = 0;
  ASSERT_EQ(reactor_.PeekData(id, nullptr, &length), kFsOk);
  EXPECT_EQ(length, 5u) << "no record head";
  ASSERT_EQ(reactor_.GetData(id, bytes, 5), kFsOk);
  EXPECT_EQ(std::string(bytes, 5), "hello");
  // The answer goes to the sender of the last datagram.
  ASSERT_EQ(reactor_.PostData(id, "back", 4), kFsOk);
  ASSERT_EQ(::recv(client.get(), bytes, sizeof bytes, 0), 4);
  EXPECT_EQ(std::string(bytes, 4), "back");
}

TEST_F(ReactorTest, FloodsLeaveNoDescriptorBehind) {
  std::atomic<uint32_t> drained{0};
  std::atomic<uint64_t> drainedBytes{0};
  const StopFirst stopFirst = StopBeforeLocalsGo();
  sink_.onRead = [&](uint32_t id, uint32_t waiting) {
    if (id != drained.load()) return;
    EXPECT_EQ(reactor_.ResetData(id, 0), kFsOk);
    drainedBytes += waiting;
  };
  Start();
  const uint16_t port = Listen();
  const size_t before = Descriptors();

  // Connections opened and dropped in a loop.
  constexpr size_t kConnections = 200;
  for (size_t i = 0; i < kConnections; ++i) ASSERT_GE(TcpClient(port).get(), 0);
  ASSERT_TRUE(sink_.WaitFor([&](const Events& events) {
    size_t closed = 0;
    for (const FsEvent& e : events) closed += e.kind == FsEvent::kClose || e.kind == FsEvent::kFail;
    return closed == kConnections;
  }));
  EXPECT_EQ(sink_.Count(FsEvent::kAccept, port), kConnections);

  // A client that sends without pause to a channel nobody reads: closed as
  // if by the peer once the buffer holds the maximum I/O size, and no read
  // goes past the buffer.
  {
    Fd client;
    const uint32_t id = Accept(port, &client);
    std::thread sender([fd = client.get()] {
      std::vector<uint8_t> chunk(16384, 0x5A);
      while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    ASSERT_TRUE(sink_.WaitForEvent(FsEvent::kClose, id));
    sender.join();
    EXPECT_TRUE(HasEvent(sink_.Events(), FsEvent::kClose, id, 1));
    uint64_t most = 0;
    for (const FsEvent& e : sink_.Events())
      if (e.kind == FsEvent::kRead && e.channel == id) most = std::max(most, e.value);
    EXPECT_GE(most, kFsMaxIo);
    EXPECT_LT(most, 2 * kFsMaxIo);
  }
  // The same flood read as it comes: all of it arrives.
  {
    Fd client;
    const uint32_t id = Accept(port, &client);
    drained = id;
    constexpr size_t kBytes = 4u << 20;
    std::vector<uint8_t> chunk(65536, 0xA5);
    for (size_t sent = 0; sent < kBytes; sent += chunk.size()) ASSERT_TRUE(SendAll(client.get(), chunk.data(), chunk.size()));
    client.Reset();
    ASSERT_TRUE(sink_.WaitForEvent(FsEvent::kClose, id));
    EXPECT_EQ(drainedBytes.load(), kBytes);
  }
  Sync();
  EXPECT_EQ(Descriptors(), before) << "every channel's descriptor is closed";
}

TEST_F(ReactorTest, AClientThatNeverReadsBlocksNoOtherChannel) {
  std::atomic<uint32_t> echoed{0};
  const StopFirst stopFirst = StopBeforeLocalsGo();
  sink_.onRead = Echo(&echoed);
  Start();
  const uint16_t port = Listen();
  Fd dead;
  const uint32_t deadId = Accept(port, &dead, 4096);
  Fd live;
  echoed = Accept(port, &live);

  // Fill the dead client's path: posts until the socket takes nothing more.
  std::vector<uint8_t> piece(40000, 0x33);
  size_t refused = 0;
  for (size_t posted = 0; posted < (64u << 20);) {
    if (reactor_.PostData(deadId, piece.data(), 40000) == kFsOk) {
      posted += piece.size();
      continue;
    }
    ++refused;
    const size_t writes = sink_.Count(FsEvent::kWrite, deadId);
    // No write report for a second: the socket is full. (Only a slower
    // machine makes this wait; nothing below depends on its length.)
    if (!sink_.WaitFor([&](const Events& e) { return CountOf(e, FsEvent::kWrite, deadId) > writes; }, 1)) break;
  }
  EXPECT_GT(refused, 0u) << "posts to a full channel give -4";
  for (uint8_t round = 0; round < 50; ++round) RoundTrip(live.get(), round);
  EXPECT_EQ(sink_.Count(FsEvent::kClose, deadId) + sink_.Count(FsEvent::kFail, deadId), 0u);
}

// A reactor held up in one channel's report (the connection server's lock
// taken by its job thread) past the idle time-out while another peer sends:
// that peer is not reported idle (the server would close it as silent and
// its request with it); its bytes are read in the next pass.
TEST_F(ReactorTest, BytesThatCameWhileTheReactorWasHeldUpAreNoSilence) {
  std::atomic<uint32_t> holder{~0u}, speaker{~0u};
  std::atomic<bool> holding{false}, released{false}, spoke{false}, idleWithBytesWaiting{false};
  const StopFirst stopFirst = StopBeforeLocalsGo();
  sink_.onRead = [&](uint32_t id, uint32_t waiting) {
    uint8_t bytes[64];
    reactor_.GetData(id, bytes, std::min<uint32_t>(waiting, sizeof bytes));
    if (id == speaker.load() && released.load()) spoke = true;
    if (id != holder.load() || holding.exchange(true)) return;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!released.load() && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  sink_.onIdle = [&](uint32_t id) {
    if (id == speaker.load() && released.load() && !spoke.load()) idleWithBytesWaiting = true;
  };
  reactor_.SetTimeOut(100000);  // 100 ms
  Start();
  const uint16_t port = Listen();
  Fd holderClient;
  holder = Accept(port, &holderClient);
  Fd speakerClient;
  speaker = Accept(port, &speakerClient);

  const uint8_t one = 1, request[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(SendAll(holderClient.get(), &one, 1));
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!holding.load() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool held = holding.load();
  if (held) {
    ASSERT_TRUE(SendAll(speakerClient.get(), request, sizeof request));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // three idle time-outs
  }
  released = true;
  ASSERT_TRUE(held) << "the holder's byte was never reported";
  ASSERT_TRUE(sink_.WaitFor([&](const Events&) { return spoke.load(); })) << "the speaker's bytes were not read";
  EXPECT_FALSE(idleWithBytesWaiting.load()) << "reported idle with its bytes waiting in the socket";
}

TEST_F(ReactorTest, DescriptorsSelectCannotWatchAreRefused) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " too low";
  const rlimit raised{FD_SETSIZE + 64, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  Start();
  const uint16_t port = Listen();
  Fd refusedClient(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Bound(refusedClient.get());

  // Every descriptor below FD_SETSIZE taken.
  std::vector<Fd> fillers;
  Fd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  while (fillers.empty() || fillers.back().get() < FD_SETSIZE) {
    const int copy = dup(devNull.get());
    ASSERT_GE(copy, 0);
    fillers.emplace_back(copy);
  }
  uint16_t another = 0;
  EXPECT_EQ(reactor_.OpenPort(&another), kFsFailed);
  EXPECT_EQ(SocketErrorText(), "Create socket failed [24]");
  uint32_t udp = 0;
  EXPECT_EQ(reactor_.OpenUDPPort(0, &udp), kFsFailed);
  sockaddr_in address = Address("127.0.0.1", port);
  ASSERT_EQ(::connect(refusedClient.get(), AsAddress(&address), sizeof address), 0);
  char byte;
  EXPECT_LE(::recv(refusedClient.get(), &byte, 1, 0), 0) << "the connection is closed at once";
  EXPECT_NE(errno, EAGAIN) << "not a time-out";
  fillers.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  Fd accepted;
  Accept(port, &accepted);
  EXPECT_EQ(sink_.Count(FsEvent::kAccept, port), 1u) << "the refused connection was not reported";
}

TEST_F(ReactorTest, PassesAllocateNothingOnceChannelsExist) {
  std::atomic<uint32_t> echoed{~0u};
  std::atomic<size_t> idlePasses{0};
  std::atomic<size_t> allocations{0};
  const StopFirst stopFirst = StopBeforeLocalsGo();
  sink_.onRead = Echo(&echoed);
  sink_.onIdle = [&](uint32_t id) {
    if (id != 0) return;
    allocations = qel_test::ThreadAllocationCount();
    ++idlePasses;
  };
  reactor_.SetTimeOut(1000);
  Start();
  const uint16_t port = Listen();
  Fd first;
  Accept(port, &first);
  Fd second;
  Accept(port, &second);
  // Buffers are made on a channel's first use.
  RoundTrip(first.get(), 1);
  RoundTrip(second.get(), 1);
  auto idleAfter = [&](size_t count) {
    const size_t target = idlePasses.load() + count;
    return sink_.WaitFor([&](const Events&) { return idlePasses.load() >= target; });
  };
  ASSERT_TRUE(idleAfter(2));
  const size_t before = allocations.load();
  for (uint8_t round = 0; round < 50; ++round) {
    RoundTrip(first.get(), round);
    RoundTrip(second.get(), round);
  }
  ASSERT_TRUE(idleAfter(2));
  EXPECT_EQ(allocations.load(), before) << "the reactor thread allocated while it served two channels";
}

// Channels closed from another thread while their peers keep sending: no
// use of a channel after its removal (ASan, TSan).
TEST_F(ReactorTest, CloseFromAnotherThreadWhileDataArrives) {
  sink_.onRead = [&](uint32_t id, uint32_t) { reactor_.ResetData(id, 0); };
  Start();
  const uint16_t port = Listen();
  for (int round = 0; round < 20; ++round) {
    Fd client;
    const uint32_t id = Accept(port, &client);
    std::thread sender([fd = client.get()] {
      std::vector<uint8_t> chunk(1024, 0x11);
      while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    std::thread closer([&, id] {
      uint8_t bytes[64] = {};
      for (int i = 0;; ++i) {
        if (i == 50) reactor_.CloseChannel(id);
        uint32_t length = sizeof bytes;
        reactor_.PeekData(id, bytes, &length);
        reactor_.GetData(id, bytes, 16);
        if (reactor_.PostData(id, bytes, sizeof bytes) == kFsNoChannel) break;
      }
    });
    closer.join();
    sender.join();
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1);
  // Before any thread: the namespace is the process's only while it has one.
  g_outsideNamespace = EcatTestEnterPrivateNetns();
  ::testing::InitGoogleTest(&argc, argv);
  if (!g_outsideNamespace.empty())
    printf("Outside a private network namespace (%s): ephemeral ports, fixed-port cases skipped\n",
           g_outsideNamespace.c_str());
  return RUN_ALL_TESTS();
}
