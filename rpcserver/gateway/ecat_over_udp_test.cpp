// The mailbox gateway over a socketless reactor and a bridge of simulated
// slaves with the built bridge's rules: what is taken, handed over once,
// answered to whom, and what a hostile peer gets (nothing, and nothing
// stuck behind it).
#include "gateway/ecat_over_udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway_test_bridge.h"

namespace {

using gateway_test::Frame;
using gateway_test::Record;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kUdp = 1, kTcp = 2;
constexpr uint16_t kSlave = 1001, kOther = 1002, kNoMailbox = 1003, kLarge = 1004;

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The frames of a stream, or the records of a datagram channel, in order.
std::vector<Bytes> Units(const Bytes& sent, bool datagram) {
  std::vector<Bytes> units;
  for (size_t at = 0; at < sent.size();) {
    size_t length = 0;
    if (datagram) {
      FSUdpRecordHead head{};
      memcpy(&head, sent.data() + at, sizeof head);
      length = sizeof head + head.length;
    } else {
      length = 2 + ((sent[at] | sent[at + 1] << 8) & 0x7FF);
    }
    units.emplace_back(sent.begin() + static_cast<long>(at), sent.begin() + static_cast<long>(at + length));
    at += length;
  }
  return units;
}

Bytes Data(size_t n, uint8_t seed) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_.Add(kSlave);
    bridge_.Add(kOther);
    bridge_.Add(kNoMailbox).mailbox = false;
    bridge_.Add(kLarge).size = 1500;
    const MasterApiUdpMailbox table = gateway_test::Bridge::Table();
    ASSERT_EQ(gateway_.SetApi(&table), 0u);
    gateway_.SetMaster(gateway_test::kMaster);
    reactor_.Open(kUdp);
    reactor_.Open(kTcp);
    gateway_.SetSocketThread(&reactor_);
  }

  void Udp(const Bytes& datagram, uint16_t port = 4321) {
    const Bytes record = Record(datagram, port);
    gateway_.ProcessInputData(kUdp, reactor_.Feed(kUdp, record.data(), record.size()), 1);
  }
  void Tcp(const Bytes& bytes, uint32_t channel = kTcp) {
    gateway_.ProcessInputData(channel, reactor_.Feed(channel, bytes.data(), bytes.size()), 0);
  }
  bool Answered(uint32_t channel, size_t n) {
    return WaitFor([&] { return reactor_.Posts(channel) >= n; });
  }

  gateway_test::Bridge bridge_;
  gateway_test::LockedReactor reactor_;
  CEcatOverUDP gateway_;  // after what it uses: it goes first
};

// The answer goes to the sender's address and port, in a record whose
// length is the answer's, the EtherCAT header's length is N with its upper
// five bits kept, and the mailbox is the slave's answer.
TEST_F(Gateway, DatagramAnswerGoesBackToItsSender) {
  Bytes request = Frame(kSlave, Data(10, 0x40));
  request[1] |= 0x08;  // the reserved bit travels back
  Udp(request, 5555);
  ASSERT_TRUE(Answered(kUdp, 1));
  const std::vector<Bytes> answers = Units(reactor_.Sent(kUdp), true);
  ASSERT_EQ(answers.size(), 1u);
  FSUdpRecordHead head{};
  memcpy(&head, answers[0].data(), sizeof head);
  EXPECT_EQ(ntohs(head.peer.sin_port), 5555);
  EXPECT_EQ(ntohl(head.peer.sin_addr.s_addr), 0x0A000009u);
  EXPECT_EQ(head.sent, 0u);
  const Bytes telegram(request.begin() + 2, request.end());
  const Bytes expected = gateway_test::AnswerTo(telegram);
  ASSERT_EQ(head.length, 2 + expected.size());
  const uint8_t* frame = answers[0].data() + sizeof head;
  EXPECT_EQ(frame[0] | frame[1] << 8, 0x5800 | static_cast<int>(expected.size()));
  EXPECT_EQ(Bytes(frame + 2, frame + head.length), expected);
  EXPECT_EQ(bridge_.Inits(kSlave), 1u);
}

// Units that are no request a slave can take (mailboxes too short for a
// message among them) are dropped without answer
// and without reaching the bridge; the request right behind each is
// answered (nothing is left stuck or mixed into it).
TEST_F(Gateway, DroppedUnitsLeaveTheNextRequestWhole) {
  struct Row {
    const char* what;
    Bytes unit;
    uint16_t station;
  };
  Bytes oversized(1499, 0);
  oversized[0] = static_cast<uint8_t>(1497);
  oversized[1] = static_cast<uint8_t>(0x50 | 1497 >> 8);
  const Row rows[] = {
      {"empty datagram", {}, kSlave},
      {"one byte", {0x05}, kSlave},
      {"header only", {0x00, 0x50}, kSlave},
      {"type 1", Frame(kSlave, Data(10, 1), 1), kSlave},
      {"mailbox claims 200 bytes, 10 there", Frame(kSlave, Data(10, 2), 5, 200), kSlave},
      {"mailbox claims 11 bytes, 10 there", Frame(kSlave, Data(10, 2), 5, 11), kSlave},
      {"mailbox of 0 bytes", Frame(kSlave, {}), kSlave},
      {"mailbox of 1 byte", Frame(kSlave, Data(1, 2)), kSlave},
      {"mailbox of 4 bytes", Frame(kSlave, Data(4, 2)), kSlave},
      {"mailbox of 5 bytes", Frame(kSlave, Data(5, 2)), kSlave},
      {"slave without mailbox", Frame(kNoMailbox, Data(10, 3)), kNoMailbox},
      {"no such slave", Frame(999, Data(10, 4)), 999},
      {"station 0 (no master dictionary)", Frame(0, Data(10, 5)), 0},
      {"1499-byte datagram", oversized, kLarge},
  };
  size_t answers = 0;
  for (const Row& row : rows) {
    Udp(row.unit);
    const Bytes good = Frame(kOther, Data(8, static_cast<uint8_t>(answers)), 5, -1,
                             static_cast<uint8_t>(answers % 7 + 1));
    Udp(good);
    ++answers;
    ASSERT_TRUE(Answered(kUdp, answers)) << row.what;
    EXPECT_EQ(bridge_.Inits(row.station == kOther ? 0 : row.station), 0u) << row.what;
    const Bytes last = Units(reactor_.Sent(kUdp), true).back();
    EXPECT_EQ(Bytes(last.begin() + 26, last.end()), gateway_test::AnswerTo(Bytes(good.begin() + 2, good.end())))
        << row.what;
    EXPECT_EQ(reactor_.Waiting(kUdp), 0u) << row.what;
  }
  EXPECT_EQ(reactor_.Posts(kUdp), answers) << "an answer to a dropped unit";
}

// The largest datagram (1498 bytes) is handed over whole.
TEST_F(Gateway, LargestDatagramIsHandled) {
  const Bytes request = Frame(kLarge, Data(1490, 9));
  ASSERT_EQ(request.size(), kGatewayFrameMax);
  Udp(request);
  ASSERT_EQ(bridge_.Inits(kLarge), 1u);
  bridge_.With(kLarge, [&](gateway_test::Slave& s) { EXPECT_EQ(s.telegram, Bytes(request.begin() + 2, request.end())); });
}

// Every complete unit of one read is taken: two datagrams, and two frames
// in one TCP write, all for one slave (the second waits its turn), are all
// answered in order; a frame split after its two header bytes is answered
// once the rest is there.
TEST_F(Gateway, EveryCompleteUnitIsTakenAndSplitFramesWait) {
  const Bytes a = Frame(kSlave, Data(8, 1), 5, -1, 1), b = Frame(kSlave, Data(8, 2), 5, -1, 2);
  Bytes burst = Record(a);
  const Bytes second = Record(b);
  burst.insert(burst.end(), second.begin(), second.end());
  gateway_.ProcessInputData(kUdp, reactor_.Feed(kUdp, burst.data(), burst.size()), 1);
  ASSERT_TRUE(Answered(kUdp, 2));
  std::vector<Bytes> answers = Units(reactor_.Sent(kUdp), true);
  EXPECT_EQ(answers[0][26 + 5] >> 4, 1);
  EXPECT_EQ(answers[1][26 + 5] >> 4, 2);

  Bytes write = a;
  write.insert(write.end(), b.begin(), b.end());
  Tcp(write);
  ASSERT_TRUE(Answered(kTcp, 2));
  answers = Units(reactor_.Sent(kTcp), false);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(Bytes(answers[0].begin() + 2, answers[0].end()), gateway_test::AnswerTo(Bytes(a.begin() + 2, a.end())));
  EXPECT_EQ(Bytes(answers[1].begin() + 2, answers[1].end()), gateway_test::AnswerTo(Bytes(b.begin() + 2, b.end())));

  Tcp(Bytes(a.begin(), a.begin() + 2));
  EXPECT_EQ(gateway_.RequestsHeld(), 0u);
  Tcp(Bytes(a.begin() + 2, a.end()));
  ASSERT_TRUE(Answered(kTcp, 3));
  EXPECT_EQ(bridge_.Inits(kSlave), 5u);
}

// A request the bridge accepted is never handed over again, however long
// the slave takes (its state reads 0 once it took the telegram); a silent
// slave gets no answer, and after the give-up time its slot takes the next
// request; an answer nobody fetched is cleared before a new request.
TEST_F(Gateway, HandedOverOnceAndGivenUpAfterASecond) {
  bridge_.With(kSlave, [](gateway_test::Slave& s) {
    s.takeMs = 20;
    s.answerMs = 300;
  });
  Udp(Frame(kSlave, Data(8, 1)));
  ASSERT_TRUE(Answered(kUdp, 1));
  EXPECT_EQ(bridge_.Inits(kSlave), 1u);

  bridge_.With(kOther, [](gateway_test::Slave& s) { s.silent = true; });
  const auto sent = std::chrono::steady_clock::now();
  Udp(Frame(kOther, Data(8, 2)));
  ASSERT_TRUE(WaitFor([&] { return gateway_.RequestsHeld() == 0; }));
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(waited, std::chrono::milliseconds(kGatewayAnswerMs));
  EXPECT_EQ(reactor_.Posts(kUdp), 1u);
  EXPECT_EQ(bridge_.Inits(kOther), 1u);
  bridge_.With(kOther, [](gateway_test::Slave& s) { s.silent = false; });
  Udp(Frame(kOther, Data(8, 3)));
  ASSERT_TRUE(Answered(kUdp, 2));
  EXPECT_EQ(bridge_.Inits(kOther), 2u);

  bridge_.With(kSlave, [](gateway_test::Slave& s) {
    s.state = 5;  // a late answer nobody fetched
    s.takeMs = s.answerMs = 0;
  });
  Udp(Frame(kSlave, Data(8, 4)));
  ASSERT_TRUE(Answered(kUdp, 3));
  EXPECT_EQ(bridge_.Inits(kSlave), 2u);
}

// Streams: a frame longer than 1498 bytes closes its connection unread; one
// left unfinished is closed after kGatewayPartialFrameMs; more connections
// than kGatewayStreams close the least recently used.
TEST_F(Gateway, HostileStreamsAreClosed) {
  Bytes header = {static_cast<uint8_t>(1497 & 0xFF), static_cast<uint8_t>(0x50 | 1497 >> 8)};
  Tcp(header);
  EXPECT_TRUE(reactor_.Closed(kTcp));
  EXPECT_EQ(bridge_.Inits(kSlave), 0u);

  constexpr uint32_t kSlow = 3;
  reactor_.Open(kSlow);
  const Bytes a = Frame(kSlave, Data(8, 1));
  Tcp(Bytes(a.begin(), a.begin() + 5), kSlow);
  EXPECT_FALSE(reactor_.Closed(kSlow));
  EXPECT_TRUE(WaitFor([&] { return reactor_.Closed(kSlow); }, std::chrono::milliseconds(10 * kGatewayPartialFrameMs)));

  for (uint32_t channel = 100; channel < 200; ++channel) {
    reactor_.Open(channel);
    gateway_.AcceptStream(channel);
  }
  uint32_t open = 0;
  for (uint32_t channel = 100; channel < 200; ++channel) open += reactor_.Closed(channel) ? 0 : 1;
  EXPECT_EQ(open, kGatewayStreams);
  EXPECT_FALSE(reactor_.Closed(199));
}

// A flood holds bounded requests: kGatewayQueuedPerSlave behind the one in
// flight for one slave, kGatewayRequests in all.
TEST_F(Gateway, FloodsAreBounded) {
  for (uint16_t station = 2000; station < 2100; ++station) bridge_.Add(station).silent = true;
  bridge_.With(kSlave, [](gateway_test::Slave& s) { s.silent = true; });
  for (int i = 0; i < 100; ++i) Udp(Frame(kSlave, Data(8, static_cast<uint8_t>(i))));
  EXPECT_EQ(gateway_.RequestsHeld(), 1 + kGatewayQueuedPerSlave);
  EXPECT_EQ(bridge_.Inits(kSlave), 1u);
  for (uint16_t station = 2000; station < 2100; ++station) Udp(Frame(station, Data(8, 0)));
  EXPECT_EQ(gateway_.RequestsHeld(), kGatewayRequests);
  EXPECT_EQ(reactor_.Waiting(kUdp), 0u);
}

// Without a master, or over a master whose bridge functions answer 0x8004,
// every byte is dropped unanswered.
TEST_F(Gateway, WithoutMasterOrBridgeEverythingIsDropped) {
  gateway_.SetMaster(0);
  Udp(Frame(kSlave, Data(8, 1)));
  Tcp(Frame(kSlave, Data(8, 1)));
  EXPECT_EQ(reactor_.Waiting(kUdp), 0u);
  EXPECT_EQ(reactor_.Waiting(kTcp), 0u);
  gateway_.SetMaster(gateway_test::kMaster);
  bridge_.notImplemented = true;
  Udp(Frame(kSlave, Data(8, 1)));
  Tcp(Frame(kSlave, Data(8, 1)));
  EXPECT_EQ(gateway_.RequestsHeld(), 0u);
  EXPECT_EQ(bridge_.Inits(kSlave), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reactor_.Posts(kUdp) + reactor_.Posts(kTcp), 0u);
}

}  // namespace
