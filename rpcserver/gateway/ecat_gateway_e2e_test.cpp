// The mailbox gateway of a server over the real master (opened by name) and
// the simulated segment with its mailbox servers, in a private network
// namespace: ETG.8200 clients on UDP and TCP, every request and answer
// captured on lo and read back by tshark, which must find nothing malformed
// and the mailbox and CoE fields the test expects. The segment's own
// capture shows what reached the slaves. Under the emulator these skip (no
// namespace there).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ecat_segment_sim/pcap.h"
#include "ecatmrpc/ecatmrpc.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "qel_test_support/ecat_mailbox_capture.h"
#include "qel_test_support/ecat_netns.h"
#include "qel_test_support/ecat_tshark.h"
#include "lo_capture.h"
#include "rpc_test_server.h"
#include "server/ecat_server.h"
#include "qel_test_support/test_paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kGatewaySlave = 1001, kDrive = 1002, kOutputs = 1003;
constexpr uint16_t kDrivePosition = 1;  // its place on the line
constexpr uint16_t kDriveSmOut = 0x1000;
constexpr uint16_t kRpcPort = 6000;
constexpr uint16_t kSettings = 0x3000, kSmall = 0x2001, kMissing = 0x5555;
constexpr uint8_t kUpload = 0x40, kDownload4 = 0x23;
constexpr uint32_t kNoObject = 0x06020000;
constexpr int kAnswerMs = 10000;  // a bound only a hang exceeds

constexpr char kOverlay[] =
    "slave @1\n"
    "object 0x2001 var Small\n"
    "entry 0 OCTETS 320 rw\n"
    "object 0x3000 record Settings\n"
    "entry 0 USINT 8 ro 2\n"
    "entry 1 UINT 16 rw 0 Speed\n"
    "entry 2 UDINT 32 rw 0 Position\n";

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }

// An ETG.8200 frame with one CoE SDO request: command, index, subindex and
// four data bytes.
Bytes SdoFrame(uint16_t station, uint8_t counter, uint8_t command, uint16_t index, uint8_t subIndex,
               uint32_t data = 0) {
  const Bytes mailbox = {0x00, 0x20, command, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), subIndex,
                         static_cast<uint8_t>(data), static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data >> 16),
                         static_cast<uint8_t>(data >> 24)};
  const uint16_t follows = static_cast<uint16_t>(6 + mailbox.size());
  Bytes frame = {static_cast<uint8_t>(follows), static_cast<uint8_t>(0x50 | follows >> 8),
                 static_cast<uint8_t>(mailbox.size()), 0, static_cast<uint8_t>(station),
                 static_cast<uint8_t>(station >> 8), 0, static_cast<uint8_t>(counter << 4 | 3)};
  frame.insert(frame.end(), mailbox.begin(), mailbox.end());
  return frame;
}

// What the test expects tshark to read from one captured mailbox.
struct Seen {
  uint16_t address;
  uint8_t counter;
  bool answer;
  uint8_t command;
  uint16_t index;
  uint8_t subIndex;
  uint32_t data;  // the four bytes behind the subindex
};

Seen Expect(const Bytes& frame, bool answer) {
  const uint8_t* m = frame.data() + 2;
  return Seen{Le16(m + 2), static_cast<uint8_t>(m[5] >> 4), answer, m[8], Le16(m + 9), m[11], Le32(m + 12)};
}

class Udp {
 public:
  Udp() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~Udp() { close(fd_); }
  bool Send(const Bytes& datagram, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
  }
  // The next datagram within ms; empty when none came.
  Bytes Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    Bytes buffer(2048);
    const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buffer;
  }

 private:
  int fd_ = -1;
};

class Tcp {
 public:
  explicit Tcp(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Tcp() { close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(const Bytes& bytes) { return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // One frame within ms; empty when none came (or the peer closed).
  Bytes Receive(int ms) {
    while (!(pending_.size() >= 2 && pending_.size() >= 2u + (Le16(pending_.data()) & 0x7FF))) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return {};
      uint8_t chunk[2048];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        closed_ = true;
        return {};
      }
      pending_.insert(pending_.end(), chunk, chunk + got);
    }
    const size_t length = 2u + (Le16(pending_.data()) & 0x7FF);
    Bytes frame(pending_.begin(), pending_.begin() + static_cast<long>(length));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(length));
    return frame;
  }
  bool Closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  Bytes pending_;
};

class GatewayEndToEnd : public ecat_e2e::ApiEndToEnd {
 protected:
  void SetUp() override {
#if defined(ECAT_E2E_UNDER_EMULATOR) || defined(__arm__)
    GTEST_SKIP() << "the emulator gives no private network namespace";
#endif
    const std::string why = EcatTestEnterPrivateNetns();
    if (!why.empty()) GTEST_SKIP() << why;
    eniPath_ = ECAT_E2E_MAILBOX_ENI;
    overlay_ = kOverlay;
    slaves_ = 4;
    exchanging_ = false;
    ASSERT_NO_FATAL_FAILURE(ApiEndToEnd::SetUp());
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
  }
  void TearDown() override {
    capture_.Stop();
    if (server_ != nullptr) EcatMasterServerDelete(server_);
    ApiEndToEnd::TearDown();
  }
  // A server for the master with the gateway on port (0: none).
  void Serve(uint32_t gatewayPort) {
    ASSERT_EQ(EcatMasterServerCreateEx(&server_, 0, 1, kRpcPort, gatewayPort, master_, nullptr), 0u);
  }
  void Capture() {
    path_ = ::testing::TempDir() + "/ecatmrpc_gateway_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
    ASSERT_TRUE(capture_.Start(path_));
  }
  template <typename F>
  void OnServer(uint16_t position, F f) {
    driver_->WithSegment([&](ecatsim::Segment&) { f(*servers_->Slave(position)); });
  }
  // The messages the drive dropped as repeats so far.
  uint32_t repeats() {
    ecatsim::MailboxStats stats{};
    driver_->WithSegment([&](ecatsim::Segment& s) { s.MailboxCounters(kDrivePosition, &stats); });
    return stats.repeats;
  }

  // tshark's reading of the capture: nothing malformed or warned about,
  // and the mailboxes as expected, in order.
  void CheckCapture(const std::vector<Seen>& expected) {
    capture_.Stop();
    const std::vector<std::string> fields = {"ecat_mailbox.address", "ecat_mailbox.type", "ecat_mailbox.counter",
                                             "ecat_mailbox.coe.sdoreq", "ecat_mailbox.coe.sdores",
                                             "ecat_mailbox.coe.sdoidx", "ecat_mailbox.coe.sdosub",
                                             "ecat_mailbox.coe.sdodata", "ecat_mailbox.coe.abortcode"};
    std::vector<ecat_test::TsharkFrame> frames;
    std::string why;
    if (!ecat_test::Tshark(path_, fields, &frames, &why, "ecat_mailbox")) GTEST_SKIP() << why;
    std::string read;
    for (const ecat_test::TsharkFrame& f : frames) {
      for (const std::string& field : f.fields) read += field + "|";
      read += "\n";
    }
    ASSERT_EQ(frames.size(), expected.size()) << read;
    for (size_t i = 0; i < frames.size(); ++i) {
      const ecat_test::TsharkFrame& f = frames[i];
      const Seen& e = expected[i];
      EXPECT_FALSE(f.malformed) << i;
      EXPECT_FALSE(f.expertWarning) << i;
      const auto one = [&](size_t field) {
        const std::vector<uint32_t> n = ecat_test::Numbers(f.fields[field]);
        return n.empty() ? ~0u : n[0];
      };
      EXPECT_EQ(one(0), e.address) << i;
      EXPECT_EQ(one(1), 3u) << i;
      EXPECT_EQ(one(2), e.counter) << i;
      if (e.command == 0x80) {
        // tshark reads an abort's code alone.
        EXPECT_EQ(one(8), e.data) << i;
        continue;
      }
      EXPECT_EQ(one(e.answer ? 4 : 3), static_cast<uint32_t>(e.command >> 5)) << i;
      EXPECT_EQ(one(5), e.index) << i;
      EXPECT_EQ(one(6), e.subIndex) << i;
      if (e.command == 0x43 || e.command == 0x23) {
        EXPECT_EQ(one(7), e.data) << i;
      }
    }
    if (!HasFailure()) unlink(path_.c_str());
  }

  void* server_ = nullptr;
  LoCapture capture_;
  std::string path_;
};

// SDO download and upload of a 4-byte object over UDP and over TCP, a
// 40-byte upload, and a missing object's abort, each answer checked as the
// client reads it and as tshark reads the capture.
TEST_F(GatewayEndToEnd, SdoTransfersOverUdpAndTcp) {
  ASSERT_NO_FATAL_FAILURE(Serve(kGatewayDefaultPort));
  ASSERT_NO_FATAL_FAILURE(Capture());
  Bytes small(40);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(0xA0 + i);
  OnServer(kDrivePosition, [&](ecatsim::MailboxServer& s) { EXPECT_TRUE(s.Dictionary().SetValue(kSmall, 0, small)); });

  Udp udp;
  Tcp tcp(kGatewayDefaultPort);
  ASSERT_TRUE(tcp.Connected());
  std::vector<Seen> seen;
  uint8_t counter = 1;
  // One exchange: the answer's SDO command and first data word.
  const auto exchange = [&](bool overTcp, const Bytes& request) {
    const bool sent = overTcp ? tcp.Send(request) : udp.Send(request, kGatewayDefaultPort);
    EXPECT_TRUE(sent);
    Bytes answer = overTcp ? tcp.Receive(kAnswerMs) : udp.Receive(kAnswerMs);
    EXPECT_GE(answer.size(), 18u) << "no answer";
    if (answer.size() < 18) return Bytes{};
    EXPECT_EQ(Le16(answer.data()) & 0x7FF, answer.size() - 2) << "header length";
    EXPECT_EQ(answer[1] >> 4, 5);
    EXPECT_EQ(Le16(answer.data() + 2) + 8u, answer.size()) << "mailbox length";
    seen.push_back(Expect(request, false));
    seen.push_back(Expect(answer, true));
    counter = static_cast<uint8_t>(counter % 7 + 1);
    return answer;
  };
  for (bool overTcp : {false, true}) {
    const uint32_t value = overTcp ? 0xCAFE0002u : 0x12345678u;
    Bytes a = exchange(overTcp, SdoFrame(kDrive, counter, kDownload4, kSettings, 2, value));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[10], 0x60) << "download response";
    a = exchange(overTcp, SdoFrame(kDrive, counter, kUpload, kSettings, 2));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[10], 0x43) << "expedited upload of 4 bytes";
    EXPECT_EQ(Le32(a.data() + 14), value);
  }
  Bytes a = exchange(false, SdoFrame(kDrive, counter, kUpload, kSmall, 0));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[10], 0x41) << "normal upload with size";
  EXPECT_EQ(Le32(a.data() + 14), 40u);
  EXPECT_EQ(Bytes(a.begin() + 18, a.end()), small);
  seen.back().data = 40;
  a = exchange(true, SdoFrame(kDrive, counter, kUpload, kMissing, 0));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[10], 0x80) << "abort";
  EXPECT_EQ(Le32(a.data() + 14), kNoObject);
  CheckCapture(seen);
}

// The Python client (written from the frame format alone) downloads and
// uploads a 4-byte object over UDP and over TCP.
TEST_F(GatewayEndToEnd, PythonClientOverUdpAndTcp) {
  ASSERT_NO_FATAL_FAILURE(Serve(kGatewayDefaultPort));
  for (const char* kind : {"udp", "tcp"}) {
    const std::string command = std::string(ECATMRPC_PYTHON) + " " + ECATMRPC_GATEWAY_CLIENT + " " + kind + " " +
                                std::to_string(kGatewayDefaultPort) + " " + std::to_string(kDrive) +
                                " 0x3000 2 " + (kind[0] == 'u' ? "0x0BADF00D" : "0x600DCAFE") + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[256];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << kind << ": " << output;
  }
}

// Requests that get no answer: station 0 (the built library registers no
// master dictionary: the feature check answers 0x8004), a slave without a
// mailbox, a frame of type 1; a frame claiming 200 mailbox bytes with 10
// there never reaches the segment; an empty datagram leaves the next
// request whole; a 1499-byte datagram is dropped, a TCP frame split after
// two bytes answered once complete; two datagrams in a burst and two frames
// in one write are all answered.
TEST_F(GatewayEndToEnd, DroppedUnitsAndWholeReads) {
  ASSERT_NO_FATAL_FAILURE(Serve(kGatewayDefaultPort));
  const std::string segmentPath = ::testing::TempDir() + "/ecatmrpc_gateway_segment_" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(driver_->Capture(segmentPath.c_str()));
  Udp udp;
  Bytes lie = SdoFrame(kDrive, 1, kUpload, 0x3000, 1);
  lie[2] = 200;
  Bytes typeOne = SdoFrame(kDrive, 1, kUpload, kSettings, 1);
  typeOne[1] = static_cast<uint8_t>((typeOne[1] & 0x0F) | 0x10);
  Bytes oversized(1499, 0);
  oversized[0] = 0xD9;  // 1497
  oversized[1] = 0x55;
  for (const Bytes& dropped : {SdoFrame(0, 1, kUpload, 0x1000, 0), SdoFrame(kOutputs, 1, kUpload, 0x1000, 0), typeOne,
                               lie, Bytes{}, oversized}) {
    ASSERT_TRUE(udp.Send(dropped, kGatewayDefaultPort) || dropped.empty());
    ASSERT_TRUE(udp.Send(SdoFrame(kDrive, 2, kUpload, kSettings, 2), kGatewayDefaultPort));
    const Bytes answer = udp.Receive(kAnswerMs);
    ASSERT_GE(answer.size(), 18u) << "the request behind a dropped unit";
    EXPECT_EQ(Le16(answer.data() + 11), kSettings);
    EXPECT_EQ(answer[13], 2) << "answer to the dropped unit";
  }
  EXPECT_TRUE(udp.Receive(200).empty());
  ASSERT_TRUE(driver_->StopCapture());
  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  if (ecat_test::Tshark(segmentPath, {"ecat_mailbox.coe.sdoidx", "ecat_mailbox.coe.sdosub"}, &frames, &why,
                        "ecat_mailbox.coe.sdoreq && ecat_mailbox.coe.sdoidx == 0x3000 && ecat_mailbox.coe.sdosub == 1")) {
    EXPECT_EQ(frames.size(), 0u) << "the short frame's mailbox reached a slave";
  } else {
    std::printf("segment capture not checked: %s\n", why.c_str());
  }
  unlink(segmentPath.c_str());

  Tcp tcp(kGatewayDefaultPort);
  ASSERT_TRUE(tcp.Connected());
  const Bytes request = SdoFrame(kDrive, 3, kUpload, kSettings, 2);
  ASSERT_TRUE(tcp.Send(Bytes(request.begin(), request.begin() + 2)));
  EXPECT_TRUE(tcp.Receive(100).empty());
  ASSERT_TRUE(tcp.Send(Bytes(request.begin() + 2, request.end())));
  EXPECT_FALSE(tcp.Receive(kAnswerMs).empty()) << "split frame";
  Bytes two = SdoFrame(kDrive, 4, kUpload, kSettings, 1);
  const Bytes second = SdoFrame(kDrive, 5, kUpload, kSettings, 2);
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(tcp.Send(two));
  const Bytes first = tcp.Receive(kAnswerMs), next = tcp.Receive(kAnswerMs);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(next.empty()) << "the second frame of one write";
  EXPECT_EQ(first[13], 1);
  EXPECT_EQ(next[13], 2);

  ASSERT_TRUE(udp.Send(SdoFrame(kDrive, 6, kUpload, kSettings, 1), kGatewayDefaultPort));
  ASSERT_TRUE(udp.Send(SdoFrame(kGatewaySlave, 7, kUpload, 0x1000, 0), kGatewayDefaultPort));
  EXPECT_FALSE(udp.Receive(kAnswerMs).empty());
  EXPECT_FALSE(udp.Receive(kAnswerMs).empty()) << "the second datagram of a burst";

  // A stream frame above 1498 bytes closes its connection.
  Tcp hostile(kGatewayDefaultPort);
  ASSERT_TRUE(hostile.Connected());
  ASSERT_TRUE(hostile.Send({0xD9, 0x55, 0, 0}));
  EXPECT_TRUE(hostile.Receive(kAnswerMs).empty());
  EXPECT_TRUE(hostile.Closed());
}

// Mailboxes of 0 to 10 data bytes over UDP and TCP: those too short for a
// CoE message are dropped at the gateway, the 6-byte one (no whole SDO in
// it) and the 10-byte upload are answered by the slave; none is written to
// the slave again and again under its counter, and the upload sent right
// after each is answered.
TEST_F(GatewayEndToEnd, ShortMailboxesNeverSilenceTheSlave) {
  ASSERT_NO_FATAL_FAILURE(Serve(kGatewayDefaultPort));
  Udp udp;
  Tcp tcp(kGatewayDefaultPort);
  ASSERT_TRUE(tcp.Connected());
  const uint32_t repeatsBefore = repeats();
  uint8_t counter = 1;
  for (bool overTcp : {false, true}) {
    for (uint16_t length : {0, 1, 4, 5, 6, 10}) {
      const std::string row = std::string(overTcp ? "TCP" : "UDP") + ", mailbox of " + std::to_string(length);
      Bytes frame = SdoFrame(kDrive, counter, kUpload, kSettings, 2);
      frame.resize(8u + length);
      frame[0] = static_cast<uint8_t>(6 + length);
      frame[2] = static_cast<uint8_t>(length);
      const auto send = [&](const Bytes& f) { return overTcp ? tcp.Send(f) : udp.Send(f, kGatewayDefaultPort); };
      const auto receive = [&](int ms) { return overTcp ? tcp.Receive(ms) : udp.Receive(ms); };
      counter = static_cast<uint8_t>(counter % 7 + 1);
      ASSERT_TRUE(send(frame)) << row;
      if (length < 6) {
        EXPECT_TRUE(receive(200).empty()) << row << ": answered";
      } else {
        const Bytes answer = receive(kAnswerMs);
        ASSERT_GE(answer.size(), 8u) << row;
        EXPECT_EQ(answer[7] & 0x0F, 3) << row << ": the slave's CoE answer";
        if (length == 10) {
          EXPECT_EQ(answer[10], 0x43) << row;
        }
      }
      ASSERT_TRUE(send(SdoFrame(kDrive, counter, kUpload, kSettings, 2))) << row;
      counter = static_cast<uint8_t>(counter % 7 + 1);
      const Bytes answer = receive(kAnswerMs);
      ASSERT_GE(answer.size(), 18u) << row << ": the upload behind it";
      EXPECT_EQ(answer[10], 0x43) << row;
      EXPECT_EQ(Le16(answer.data() + 11), kSettings) << row;
    }
  }
  // A telegram left pending goes again under its counter about once a
  // millisecond; a starved machine may repeat a few messages whose answer
  // came late.
  EXPECT_LT(repeats() - repeatsBefore, 200u) << "a telegram written again and again under its counter";
}

// A slave answering 300 ms late gets its request once (segment capture) and
// the client one answer; a silent slave gets none, and once it speaks again
// the next request is answered; meanwhile a UDP peer sending to the silent
// slave every 100 ms holds up no RPC round trip (latency reported).
TEST_F(GatewayEndToEnd, SlowAndSilentSlavesHoldNothingUp) {
  ASSERT_NO_FATAL_FAILURE(Serve(kGatewayDefaultPort));
  OnServer(kDrivePosition, [](ecatsim::MailboxServer& s) { EXPECT_TRUE(s.Dictionary().ScriptDelay(kSettings, 300000000u)); });
  const std::string segmentPath = ::testing::TempDir() + "/ecatmrpc_gateway_slow_" + std::to_string(getpid()) + ".pcap";
  const uint32_t repeatsBefore = repeats();
  ASSERT_TRUE(driver_->Capture(segmentPath.c_str()));
  Udp udp;
  ASSERT_TRUE(udp.Send(SdoFrame(kDrive, 1, kUpload, kSettings, 2), kGatewayDefaultPort));
  EXPECT_FALSE(udp.Receive(kAnswerMs).empty());
  EXPECT_TRUE(udp.Receive(1500).empty()) << "a second answer";
  ASSERT_TRUE(driver_->StopCapture());
  // Counted per datagram (a frame's other datagrams say nothing of the
  // write); a copy sent again after a lost answer goes under the request's
  // counter, and the drive drops it.
  std::vector<ecat_test::TakenWrite> taken;
  std::string why;
  ASSERT_TRUE(ecat_test::TakenMailboxWrites(segmentPath, kDrive, kDrivePosition, kDriveSmOut, &taken, &why)) << why;
  const ecat_test::SdoRequestsTaken count = ecat_test::CountSdoRequests(taken, kSettings);
  EXPECT_EQ(count.requests, 1u) << "the request went to the slave more than once";
  EXPECT_LE(count.repeats, repeats() - repeatsBefore) << "copies the drive did not drop";
  unlink(segmentPath.c_str());
  OnServer(kDrivePosition, [](ecatsim::MailboxServer& s) { s.Dictionary().ScriptDelay(kSettings, 0); });

  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kDrivePosition, ecatsim::SlaveFault::SilentMailbox, true); });
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    Udp peer;
    while (!stop.load()) {
      peer.Send(SdoFrame(kDrive, 1, kUpload, kSettings, 2), kGatewayDefaultPort);
      EXPECT_TRUE(peer.Receive(100).empty()) << "an answer from a silent slave";
    }
  });
  double worstMs = 0, totalMs = 0;
  constexpr int kTrips = 20;
  for (int i = 0; i < kTrips; ++i) {
    rpc_test::RpcTcpClient client(kRpcPort);
    const auto request = rpc_test::MakeRequest(8);
    rpc_test::RpcFrame frame;
    rpc_test::RpcAnswer answer;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Connected() && client.Send(request.frame) && client.Next(&frame, 30) &&
                rpc_test::ReadAnswer(frame, &answer))
        << "RPC round trip " << i;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    worstMs = std::max(worstMs, ms);
    totalMs += ms;
  }
  stop.store(true);
  flood.join();
  std::printf("RPC round trips during the gateway flood: mean %.2f ms, worst %.2f ms\n", totalMs / kTrips, worstMs);
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kDrivePosition, ecatsim::SlaveFault::SilentMailbox, false); });
  // The last request given up, the slave speaks again: answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(udp.Send(SdoFrame(kDrive, 2, kUpload, kSettings, 2), kGatewayDefaultPort));
  EXPECT_FALSE(udp.Receive(kAnswerMs).empty()) << "the slot after a silent slave";
}

// Reported, not asserted: the round trip of a 4-byte upload over UDP (the
// master's mailbox period is 1 ms), the answers per second with both
// mailbox slaves asked at once, one client each, and the resident size
// before and after a second of that.
TEST_F(GatewayEndToEnd, RoundTripAndThroughputReported) {
  ASSERT_NO_FATAL_FAILURE(Serve(kGatewayDefaultPort));
  Udp udp;
  constexpr int kTrips = 100;
  double totalMs = 0, worstMs = 0;
  // The gateway gives a request up after a second without the slave's
  // answer; a starved machine takes longer now and then, and the client asks
  // again, as ETG.8200 clients do, for up to a minute (only a hang).
  const auto ask = [](Udp& client, uint16_t station, uint16_t index, uint8_t subIndex) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      if (!client.Send(SdoFrame(station, 1, kUpload, index, subIndex), kGatewayDefaultPort)) return false;
      if (!client.Receive(static_cast<int>(2 * kGatewayAnswerMs)).empty()) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  };
  for (int i = 0; i < kTrips; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ask(udp, kDrive, kSettings, 2)) << "round trip " << i;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    totalMs += ms;
    worstMs = std::max(worstMs, ms);
  }
  const long before = rpc_test::ResidentKiB();
  std::atomic<uint32_t> answers{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const auto client = [&](uint16_t station) {
    Udp own;
    while (std::chrono::steady_clock::now() < until) {
      if (ask(own, station, 0x1000, 0)) answers.fetch_add(1);
    }
  };
  std::thread first(client, kGatewaySlave), second(client, kDrive);
  first.join();
  second.join();
  EXPECT_GT(answers.load(), 0u);
  std::printf("gateway: 4-byte upload round trip mean %.2f ms, worst %.2f ms (mailbox period 1 ms); "
              "two slaves in parallel %u answers/s; resident %ld -> %ld KiB\n",
              totalMs / kTrips, worstMs, answers.load(), before, rpc_test::ResidentKiB());
}

// With port 40000 given to CreateEx, UDP and TCP 40000 serve; a busy
// gateway port fails the start.
TEST_F(GatewayEndToEnd, GatewayPortOfCreateEx) {
  ASSERT_NO_FATAL_FAILURE(Serve(40000));
  Udp udp;
  ASSERT_TRUE(udp.Send(SdoFrame(kDrive, 1, kUpload, kSettings, 2), 40000));
  EXPECT_FALSE(udp.Receive(kAnswerMs).empty());
  Tcp tcp(40000);
  ASSERT_TRUE(tcp.Connected());
  ASSERT_TRUE(tcp.Send(SdoFrame(kDrive, 2, kUpload, kSettings, 2)));
  EXPECT_FALSE(tcp.Receive(kAnswerMs).empty());

  void* second = nullptr;
  ASSERT_EQ(EcatMasterServerCreateEx(&second, 0, 0, kRpcPort + 100, 40000, master_, nullptr), 0u);
  EXPECT_EQ(EcatMasterServerStart(second), 0x8205u) << "the gateway's port is taken";
  EcatMasterServerDelete(second);
}

}  // namespace
