#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modules/ecatchannel/src/ecatchannel/ecat_channel.h"

namespace {

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSecond = 1000 * kMs;

std::vector<uint32_t> g_sendSizes;

}  // namespace

// Every whole-message send of the client and service channels, recorded.
extern "C" uint32_t __real_EcatChannelSendFullMessage(EcatChannel*, const void*, uint32_t, uint64_t);
extern "C" uint32_t __wrap_EcatChannelSendFullMessage(EcatChannel* channel, const void* data, uint32_t size,
                                                      uint64_t timeout) {
  g_sendSizes.push_back(size);
  return __real_EcatChannelSendFullMessage(channel, data, size, timeout);
}

namespace {

std::string Address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A listening socket on an ephemeral port of the loopback.
struct Listener {
  EcatChannel* channel = nullptr;
  uint16_t port = 0;
  Listener() {
    EXPECT_EQ(EcatChannelCreate("127.0.0.1:0", nullptr, &channel), 0u);
    port = EcatChannelGetLocalPort(channel);
  }
  ~Listener() { EcatChannelClose(channel); }
  EcatChannel* Accept(uint64_t timeout = 2 * kSecond) {
    uint8_t state = ECAT_CHANNEL_WAIT_READ;
    EcatChannel* accepted = nullptr;
    if (EcatChannelWaitStateChange(&channel, 1, &state, timeout) != 0) return nullptr;
    EXPECT_EQ(EcatChannelCheckIncomingConnections(channel, &accepted), 0u);
    return accepted;
  }
};

// Two ends of one connection on the socket layer alone.
struct RawPair {
  Listener listener;
  EcatChannel* near = nullptr;
  EcatChannel* far = nullptr;
  RawPair() {
    EXPECT_EQ(EcatChannelOpen(Address(listener.port).c_str(), &near), 0u);
    far = listener.Accept();
  }
  ~RawPair() {
    EcatChannelClose(near);
    EcatChannelClose(far);
  }
};

void SendRaw(EcatChannel* channel, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(__real_EcatChannelSendFullMessage(channel, bytes.data(), static_cast<uint32_t>(bytes.size()), kSecond),
            0u);
}

std::vector<uint8_t> ReadRaw(EcatChannel* channel, size_t count) {
  std::vector<uint8_t> bytes(count);
  size_t got = 0;
  for (int round = 0; round < 1000 && got < count; ++round) {
    uint8_t state = ECAT_CHANNEL_WAIT_READ;
    if (EcatChannelWaitStateChange(&channel, 1, &state, kSecond) != 0) break;
    uint32_t n = 0;
    if (EcatChannelReceive(channel, bytes.data() + got, static_cast<uint32_t>(count - got), &n) != 0 || n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

std::vector<uint8_t> Header(uint8_t type, uint8_t id, uint16_t sequence, uint32_t length) {
  return {type, id, static_cast<uint8_t>(sequence), static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

TEST(EcatChannelTest, ParseIpPort) {
  struct Case {
    const char* text;
    uint32_t rc;
    const char* host;
    const char* port;
  };
  const std::string tooLong = std::string(251, 'a') + ":5100";
  const Case cases[] = {
      {":5100", 0, "127.0.0.1", "5100"},
      {"10.0.0.1:80", 0, "10.0.0.1", "80"},
      {"10.0.0.1", ECAT_E_INVALIDARG, nullptr, nullptr},
      {"10.0.0.1:", ECAT_E_INVALIDARG, nullptr, nullptr},
      {tooLong.c_str(), ECAT_E_INVALIDARG, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    char host[256] = {};
    char port[256] = {};
    EXPECT_EQ(EcatChannelParseIpPort(c.text, host, port), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_STREQ(host, c.host);
      EXPECT_STREQ(port, c.port);
    }
  }
}

TEST(EcatChannelTest, WaitAndAcceptWithoutEvents) {
  RawPair pair;
  ASSERT_NE(pair.far, nullptr);
  uint8_t state = ECAT_CHANNEL_WAIT_READ | ECAT_CHANNEL_WAIT_ERROR | 0x0F;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EcatChannelWaitStateChange(&pair.near, 1, &state, 0), ECAT_E_BUSY);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(state, ECAT_CHANNEL_WAIT_READ | ECAT_CHANNEL_WAIT_ERROR);

  EcatChannel none{-1, 0};
  EcatChannel* unusable[] = {nullptr, &none};
  uint8_t states[2] = {ECAT_CHANNEL_WAIT_READ, ECAT_CHANNEL_WAIT_READ};
  EXPECT_EQ(EcatChannelWaitStateChange(unusable, 2, states, 0), ECAT_E_INVALIDARG);

  EcatChannel* accepted = reinterpret_cast<EcatChannel*>(&none);
  EXPECT_EQ(EcatChannelCheckIncomingConnections(pair.listener.channel, &accepted), ECAT_S_NOMOREITEMS);
  EXPECT_EQ(accepted, nullptr);
}

TEST(EcatChannelTest, ReceiveFullMessageResults) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool closeAfter;
    uint32_t rc;
    uint32_t size;
  };
  std::vector<uint8_t> data = Header(0x40, 2, 1, 3);
  data.insert(data.end(), {'a', 'b', 'c'});
  const Case cases[] = {
      {"data", data, false, 0, 11},
      {"connect reply", Header(0x12, 2, 0, 0), false, 0, 8},
      {"disconnect", {0x21, 2, 0, 0}, false, 0, 4},
      {"unknown type", {0x33, 2, 0, 0}, false, ECAT_E_INVALIDCMDTYPE, 0},
      {"partial header", {0x40, 2}, true, ECAT_E_INVALIDLENGTH, 0},
      {"closed peer", {}, true, ECAT_E_ABORTED, 0},
      {"silent peer", {}, false, ECAT_E_BUSY, 0},
      {"oversize length", Header(0x40, 2, 1, 9000), false, ECAT_E_BUFFERSIZE, 0},
      {"length 0xFFFFFFFF", Header(0x40, 2, 1, 0xFFFFFFFFu), false, ECAT_E_BUFFERSIZE, 0},
  };
  for (const Case& c : cases) {
    RawPair pair;
    ASSERT_NE(pair.far, nullptr);
    if (!c.bytes.empty()) SendRaw(pair.far, c.bytes);
    if (c.closeAfter) {
      EcatChannelClose(pair.far);
      pair.far = nullptr;
    }
    // Guard bytes behind the room show that nothing is written past it.
    std::vector<uint8_t> buffer(ECAT_CHANNEL_BUFFER_SIZE + 16, 0xA5);
    uint32_t size = 99;
    EXPECT_EQ(EcatChannelReceiveFullMessage(pair.near, buffer.data(), ECAT_CHANNEL_BUFFER_SIZE, &size, 200 * kMs), c.rc)
        << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(size, c.size) << c.what;
    }
    for (size_t i = ECAT_CHANNEL_BUFFER_SIZE; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << c.what;
  }
}

// A client channel connected to a raw peer that answered its connect.
struct ClientFixture : ::testing::Test {
  Listener listener;
  EcatClientChannel* client = nullptr;
  EcatChannel* peer = nullptr;

  void SetUp() override {
    std::thread server([this] {
      peer = listener.Accept();
      if (peer == nullptr) return;
      std::vector<uint8_t> request = ReadRaw(peer, 4);
      EXPECT_EQ(request, (std::vector<uint8_t>{0x11, 0, 0, 0}));
      SendRaw(peer, Header(0x12, 7, 0, 0));
    });
    const uint32_t rc = EcatClientChannelOpen(Address(listener.port).c_str(), &client);
    server.join();
    ASSERT_EQ(rc, 0u);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(client->clientId, 7);
  }
  void TearDown() override {
    EcatClientChannelClose(client);
    EcatChannelClose(peer);
  }
  uint32_t Receive(std::vector<uint8_t>* payload, uint32_t* transaction, uint64_t timeout = kSecond) {
    payload->assign(64, 0);
    uint32_t size = 0;
    const uint32_t rc = EcatClientChannelReceive(client, payload->data(), 64, &size, transaction, timeout);
    payload->resize(size);
    return rc;
  }
};

TEST_F(ClientFixture, SequenceSkipsZeroAfterWrap) {
  client->sequence = 65534;
  for (uint16_t expected : {65535, 1, 2}) {
    uint32_t transaction = 0;
    ASSERT_EQ(EcatClientChannelSend(client, "x", 1, &transaction, kSecond), 0u);
    EXPECT_EQ(ReadRaw(peer, 9), (std::vector<uint8_t>{0x40, 7, static_cast<uint8_t>(expected),
                                                      static_cast<uint8_t>(expected >> 8), 1, 0, 0, 0, 'x'}));
    EXPECT_EQ(transaction, 0x40u | 7u << 8 | static_cast<uint32_t>(expected) << 16);
  }
}

TEST_F(ClientFixture, LongPayloadLeavesInTwoSends) {
  std::vector<uint8_t> payload(8185);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  g_sendSizes.clear();
  uint32_t transaction = 0;
  ASSERT_EQ(EcatClientChannelSend(client, payload.data(), 8185, &transaction, kSecond), 0u);
  EXPECT_EQ(g_sendSizes, (std::vector<uint32_t>{8192, 1}));
  const std::vector<uint8_t> wire = ReadRaw(peer, 8193);
  ASSERT_EQ(wire.size(), 8193u);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 8), Header(0x40, 7, 1, 8185));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire.begin() + 8));
}

TEST_F(ClientFixture, ReceiveReassemblesAndKeepsWhatFollows) {
  // One reply byte by byte.
  std::vector<uint8_t> reply = Header(0x40, 7, 5, 2);
  reply.insert(reply.end(), {'h', 'i'});
  std::thread slow([&] {
    for (uint8_t byte : reply) {
      SendRaw(peer, {byte});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<uint8_t> payload;
  uint32_t transaction = 0;
  EXPECT_EQ(Receive(&payload, &transaction), 0u);
  slow.join();
  EXPECT_EQ(payload, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(transaction, 0x00050740u);

  // Two messages and a control record in one segment.
  std::vector<uint8_t> both = Header(0x40, 9, 6, 1);
  both.push_back('a');
  const std::vector<uint8_t> second = Header(0x40, 9, 7, 1);
  both.insert(both.end(), second.begin(), second.end());
  both.push_back('b');
  both.insert(both.end(), {0x21, 9, 0, 0});
  SendRaw(peer, both);
  EXPECT_EQ(Receive(&payload, &transaction), 0u);
  EXPECT_EQ(payload, (std::vector<uint8_t>{'a'}));
  EXPECT_EQ(client->clientId, 9);
  EXPECT_EQ(Receive(&payload, &transaction), 0u);
  EXPECT_EQ(payload, (std::vector<uint8_t>{'b'}));
  EXPECT_EQ(transaction, 0x00070940u);
  EXPECT_EQ(Receive(&payload, &transaction), 0u);
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(transaction, 0x00000921u);
  EXPECT_EQ(Receive(&payload, &transaction, 50 * kMs), ECAT_E_BUSY);

  // A message longer than the caller's buffer: the buffer's worth is kept
  // and the next message is still framed.
  std::vector<uint8_t> longer = Header(0x40, 9, 8, 100);
  longer.resize(108, 'L');
  const std::vector<uint8_t> after = Header(0x40, 9, 9, 0);
  longer.insert(longer.end(), after.begin(), after.end());
  SendRaw(peer, longer);
  EXPECT_EQ(Receive(&payload, &transaction), 0u);
  EXPECT_EQ(payload, std::vector<uint8_t>(64, 'L'));
  EXPECT_EQ(Receive(&payload, &transaction), 0u);
  EXPECT_EQ(transaction, 0x00090940u);
}

TEST_F(ClientFixture, BrokenStreamFailsLaterCalls) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t rc;
  };
  const Case cases[] = {
      {"type without data or control bits", {0x80, 7, 0, 0}, ECAT_E_INVALIDDATA},
      {"length 9000", Header(0x40, 7, 1, 9000), ECAT_E_BUFFERSIZE},
      {"length 0xFFFFFFFF", Header(0x40, 7, 1, 0xFFFFFFFFu), ECAT_E_BUFFERSIZE},
  };
  for (const Case& c : cases) {
    client->broken = 0;
    SendRaw(peer, c.bytes);
    std::vector<uint8_t> payload;
    uint32_t transaction = 0;
    EXPECT_EQ(Receive(&payload, &transaction), c.rc) << c.what;
    EXPECT_EQ(Receive(&payload, &transaction), ECAT_E_ABORTED) << c.what;
    EXPECT_EQ(EcatClientChannelSend(client, "x", 1, &transaction, kSecond), ECAT_E_ABORTED) << c.what;
  }
}

TEST_F(ClientFixture, ClosedPeerIsReported) {
  EcatChannelClose(peer);
  peer = nullptr;
  std::vector<uint8_t> payload;
  uint32_t transaction = 0;
  EXPECT_EQ(Receive(&payload, &transaction), ECAT_E_ABORTED);
}

TEST(EcatClientChannelTest, OpenFailsWithoutListenerOrReply) {
  uint16_t freePort = 0;
  {
    Listener probe;
    freePort = probe.port;
  }
  EcatClientChannel* client = reinterpret_cast<EcatClientChannel*>(1);
  EXPECT_EQ(EcatClientChannelOpen(Address(freePort).c_str(), &client), ECAT_E_FILEOPEN);
  EXPECT_EQ(client, nullptr);

  // A listener that accepts and answers short: the open gives up after 1 s.
  for (bool answerShort : {false, true}) {
    Listener listener;
    EcatChannel* peer = nullptr;
    std::thread server([&] {
      peer = listener.Accept();
      if (peer != nullptr && answerShort) SendRaw(peer, {0x12, 2, 0});
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EcatClientChannelOpen(Address(listener.port).c_str(), &client), ECAT_E_FILEOPEN);
    const auto took = std::chrono::steady_clock::now() - start;
    server.join();
    EXPECT_EQ(client, nullptr);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    EcatChannelClose(peer);
  }
}

TEST(EcatClientChannelTest, RefusedConnectGivesTheReplyResult) {
  Listener listener;
  EcatChannel* peer = nullptr;
  std::thread server([&] {
    peer = listener.Accept();
    if (peer == nullptr) return;
    ReadRaw(peer, 4);
    SendRaw(peer, Header(0x12, 0, 0, 0x8045));
  });
  EcatClientChannel* client = nullptr;
  EXPECT_EQ(EcatClientChannelOpen(Address(listener.port).c_str(), &client), 0x8045u);
  server.join();
  EXPECT_EQ(client, nullptr);
  EcatChannelClose(peer);
}

// A service channel and raw clients; Pump serves it until it hands out a data
// message or the rounds run out.
struct ServiceFixture : ::testing::Test {
  EcatServiceChannel* service = nullptr;
  uint16_t port = 0;
  std::vector<EcatChannel*> clients;

  void SetUp() override {
    ASSERT_EQ(EcatServiceChannelCreate(nullptr, "127.0.0.1:0", &service), 0u);
    port = EcatChannelGetLocalPort(service->listening);
  }
  void TearDown() override {
    for (EcatChannel* c : clients) EcatChannelClose(c);
    EcatServiceChannelDestroy(service);
  }
  EcatChannel* Connect() {
    EcatChannel* c = nullptr;
    EXPECT_EQ(EcatChannelOpen(Address(port).c_str(), &c), 0u);
    clients.push_back(c);
    return c;
  }
  uint32_t Pump(std::vector<uint8_t>* data, uint32_t* transaction, uint32_t* handle, int rounds = 5) {
    uint32_t rc = ECAT_S_NOMOREITEMS;
    for (int i = 0; i < rounds && rc == ECAT_S_NOMOREITEMS; ++i) {
      data->assign(520, 0);
      uint32_t size = 0;
      rc = EcatServiceChannelReceive(service, data->data(), 520, &size, transaction, handle, 20 * kMs);
      data->resize(size);
    }
    return rc;
  }
  uint32_t ClientCount() const { return service->clients->count; }
};

TEST_F(ServiceFixture, ConnectsDataRepliesAndDisconnects) {
  std::vector<uint8_t> data;
  uint32_t transaction = 0;
  uint32_t handle = 0;
  EcatChannel* a = Connect();
  EcatChannel* b = Connect();
  SendRaw(a, {0x11, 0, 0, 0});
  Pump(&data, &transaction, &handle);
  EXPECT_EQ(ReadRaw(a, 8), Header(0x12, 2, 0, 0));
  SendRaw(b, {0x11, 0, 0, 0});
  Pump(&data, &transaction, &handle);
  EXPECT_EQ(ReadRaw(b, 8), Header(0x12, 3, 0, 0));

  // A second connect from a client with an id is not answered.
  SendRaw(a, {0x11, 0, 0, 0});
  Pump(&data, &transaction, &handle);
  uint8_t state = ECAT_CHANNEL_WAIT_READ;
  EXPECT_EQ(EcatChannelWaitStateChange(&a, 1, &state, 100 * kMs), ECAT_E_BUSY);

  std::vector<uint8_t> request = Header(0x40, 3, 1, 3);
  request.insert(request.end(), {'r', 'e', 'q'});
  SendRaw(b, request);
  ASSERT_EQ(Pump(&data, &transaction, &handle), 0u);
  EXPECT_EQ(data, (std::vector<uint8_t>{'r', 'e', 'q'}));
  EXPECT_EQ(transaction, 0x00010340u);
  uint32_t named = 0;
  EXPECT_EQ(EcatServiceChannelGetClientId(service, transaction, &named), 0u);
  EXPECT_EQ(named, handle);

  ASSERT_EQ(EcatServiceChannelSend(service, "ok", 2, transaction, kSecond), 0u);
  std::vector<uint8_t> reply = Header(0x40, 3, 1, 2);
  reply.insert(reply.end(), {'o', 'k'});
  EXPECT_EQ(ReadRaw(b, 10), reply);
  EXPECT_EQ(EcatServiceChannelSend(service, "ok", 2, 0x00010940u, kSecond), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatServiceChannelGetClientId(service, 0x00010940u, &named), ECAT_E_INVALIDARG);

  uint32_t alive = 0;
  EXPECT_EQ(EcatServiceChannelCheckClientIsAlive(service, handle, &alive), 0u);
  EXPECT_EQ(alive, 1u);
  SendRaw(b, {0x21, 3, 0, 0});
  Pump(&data, &transaction, &handle);
  EXPECT_EQ(EcatServiceChannelCheckClientIsAlive(service, handle, &alive), 0u);
  EXPECT_EQ(alive, 0u);
  EXPECT_EQ(ClientCount(), 1u);
}

TEST_F(ServiceFixture, OutOfStepClientIsDropped) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"length 9000", Header(0x40, 2, 1, 9000)},
      {"length 0xFFFFFFFF", Header(0x40, 2, 1, 0xFFFFFFFFu)},
      {"type 0x33", {0x33, 2, 0, 0}},
      {"type 0x80", {0x80, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    EcatChannel* client = Connect();
    std::vector<uint8_t> data;
    uint32_t transaction = 0;
    uint32_t handle = 0;
    Pump(&data, &transaction, &handle);
    ASSERT_EQ(ClientCount(), 1u) << c.what;
    SendRaw(client, c.bytes);
    EXPECT_EQ(Pump(&data, &transaction, &handle), ECAT_S_NOMOREITEMS) << c.what;
    EXPECT_EQ(ClientCount(), 0u) << c.what;
    EXPECT_EQ(ReadRaw(client, 1).size(), 0u) << c.what;
  }
}

}  // namespace
