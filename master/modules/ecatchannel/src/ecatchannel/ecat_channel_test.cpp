/*
 * Drives the socket, client and service layers of the channel over real loopback connections,
 * usually with a bare socket-layer channel as the other end, so that exact wire bytes can be sent
 * and compared. A wrapper round the whole-message send records sizes and can cut a send short; its
 * two globals outlive a test, so a test clears or resets them around the call it watches. Client
 * tests start from a link whose connect is answered by a helper thread. The service fixture runs
 * on the test's own thread, so a client there sees a reply after the service has been pumped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modules/ecatchannel/src/ecatchannel/ecat_channel.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

// The channel calls take their time-outs in nanoseconds, so 200 * kMs is 200,000,000.
constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSecond = 1000 * kMs;

// Sizes are pushed before the send is tried, so a send that fails is recorded too. An empty list
// after a call therefore means that the call gave up before it reached the socket layer.
std::vector<uint32_t> g_sendSizes;
// When non-zero, a whole-message send of the channels puts only this many
// bytes on the wire and fails as a socket that took only part would.
uint32_t g_partialSend = 0;

}  // namespace

// Every whole-message send of the client and service channels, recorded.
extern "C" uint32_t __real_EcatChannelSendFullMessage(EcatChannel*, const void*, uint32_t, uint64_t);
// The two names follow the linker's --wrap option: calls from other objects to
// EcatChannelSendFullMessage arrive here, and the __real_ name reaches the wrapped function. The
// test must be linked with that option for the recording to work.
extern "C" uint32_t __wrap_EcatChannelSendFullMessage(EcatChannel* channel, const void* data, uint32_t size,
                                                      uint64_t timeout) {
  g_sendSizes.push_back(size);
  // The cut applies to messages longer than the limit: with g_partialSend at 100, a 528-byte
  // message puts 100 bytes on the wire and fails, while a 9-byte one goes out whole.
  if (g_partialSend != 0 && g_partialSend < size) {
    uint32_t sent = 0;
    EcatChannelSend(channel, data, g_partialSend, &sent);
    return ECAT_E_BUFFERSIZE;
  }
  return __real_EcatChannelSendFullMessage(channel, data, size, timeout);
}

namespace {

std::string Address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A listening socket on an ephemeral port of the loopback.
struct Listener {
  EcatChannel* channel = nullptr;
  uint16_t port = 0;
  Listener() {
    // Port 0 leaves the choice to the system, so the number has to be read back from the bound
    // socket before a peer can connect.
    EXPECT_EQ(EcatChannelCreate("127.0.0.1:0", nullptr, &channel), 0u);
    port = EcatChannelGetLocalPort(channel);
  }
  ~Listener() { EcatChannelClose(channel); }
  // A listening socket turns readable when a connection is pending, so the wait comes before the
  // accept. Returns null when nothing connects within the time-out; callers check for that.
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
  // Declared first so that it is listening before the constructor body connects to it, and is
  // closed after both ends.
  Listener listener;
  EcatChannel* near = nullptr;
  EcatChannel* far = nullptr;
  RawPair() {
    // The system completes the connection from the listen queue, so one thread can open first and
    // accept afterwards without blocking itself.
    EXPECT_EQ(EcatChannelOpen(Address(listener.port).c_str(), &near), 0u);
    far = listener.Accept();
  }
  ~RawPair() {
    EcatChannelClose(near);
    EcatChannelClose(far);
  }
};

// Calls the __real_ function, so what a test sends as the peer is neither recorded in g_sendSizes
// nor cut by g_partialSend. The assertion returns from this helper, not from the calling test.
void SendRaw(EcatChannel* channel, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(__real_EcatChannelSendFullMessage(channel, bytes.data(), static_cast<uint32_t>(bytes.size()), kSecond),
            0u);
}

// Collects up to count bytes, since TCP may deliver one message in several pieces. It asks for no
// more than is still missing, so later bytes stay in the socket for the next call. A second of
// silence, an error or the end of the connection gives a shorter result, which callers notice by
// its size or content.
std::vector<uint8_t> ReadRaw(EcatChannel* channel, size_t count) {
  std::vector<uint8_t> bytes(count);
  size_t got = 0;
  for (int round = 0; round < 1000 && got < count; ++round) {
    // The wait writes its result into state, so the request has to be set again in each round.
    uint8_t state = ECAT_CHANNEL_WAIT_READ;
    if (EcatChannelWaitStateChange(&channel, 1, &state, kSecond) != 0) break;
    uint32_t n = 0;
    if (EcatChannelReceive(channel, bytes.data() + got, static_cast<uint32_t>(count - got), &n) != 0 || n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

// Reads until the peer ends the connection; false when it stays open for a
// second without sending. *bytes counts what came before the end.
bool SeesEnd(EcatChannel* channel, size_t* bytes = nullptr) {
  std::vector<uint8_t> sink(ECAT_CHANNEL_BUFFER_SIZE);
  size_t total = 0;
  bool ended = false;
  for (int round = 0; round < 100000 && !ended; ++round) {
    uint8_t state = ECAT_CHANNEL_WAIT_READ;
    if (EcatChannelWaitStateChange(&channel, 1, &state, kSecond) != 0) break;
    uint32_t n = 0;
    const uint32_t rc = EcatChannelReceive(channel, sink.data(), static_cast<uint32_t>(sink.size()), &n);
    // An error counts as the end as well as a read of zero bytes: a socket closed with unread data
    // resets the connection, and the other side then gets an error instead of an orderly end.
    ended = rc != 0 || n == 0;
    total += n;
  }
  if (bytes != nullptr) *bytes = total;
  return ended;
}

// Builds the eight-byte header: type, id, then a 16-bit sequence and a 32-bit length, both low
// byte first. Header(0x40, 2, 1, 9000) gives 40 02 01 00 28 23 00 00, as 9000 is 0x2328. In a
// connect reply (type 0x12) the last four bytes hold a result code instead of a length.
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
  // 251 letters and five more characters make 256, which together with the terminator no longer
  // fits in 256 bytes.
  const std::string tooLong = std::string(251, 'a') + ":5100";
  // An empty host stands for the loopback address, but a missing or empty port is refused.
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
  // The low bits stand for stale results of an earlier wait. The call has to clear them and keep
  // the request bits, even when nothing happened.
  uint8_t state = ECAT_CHANNEL_WAIT_READ | ECAT_CHANNEL_WAIT_ERROR | 0x0F;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EcatChannelWaitStateChange(&pair.near, 1, &state, 0), ECAT_E_BUSY);
  // A time-out of zero is a poll, so the busy result has to come back without blocking.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(state, ECAT_CHANNEL_WAIT_READ | ECAT_CHANNEL_WAIT_ERROR);

  // Neither entry can be waited on, and a list without a usable channel is an argument error, not
  // a quiet one that reports busy.
  EcatChannel none{-1, 0};
  EcatChannel* unusable[] = {nullptr, &none};
  uint8_t states[2] = {ECAT_CHANNEL_WAIT_READ, ECAT_CHANNEL_WAIT_READ};
  EXPECT_EQ(EcatChannelWaitStateChange(unusable, 2, states, 0), ECAT_E_INVALIDARG);

  // Starts as a non-null value to show that the call clears its output when no connection is
  // pending. The pair's own connection was already taken from the queue by its constructor.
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
  // Eight header bytes and three of payload: a full receive reports the whole message, 11 bytes,
  // not the payload alone.
  std::vector<uint8_t> data = Header(0x40, 2, 1, 3);
  data.insert(data.end(), {'a', 'b', 'c'});
  // The type decides how long the header is: the disconnect is complete after four bytes, while
  // data and the connect reply need eight. A peer that closes after part of a header gives a
  // different error from one that closes between messages. The length 0xFFFFFFFF matters because
  // adding the 8 header bytes in 32 bits wraps to 7, which would pass a check made on the sum.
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
      // Cleared because the destructor of the pair closes both ends again.
      pair.far = nullptr;
    }
    // Guard bytes behind the room show that nothing is written past it.
    std::vector<uint8_t> buffer(ECAT_CHANNEL_BUFFER_SIZE + 16, 0xA5);
    // Any value but an expected one will do: a success has to overwrite it.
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
struct ClientLink {
  Listener listener;
  EcatClientChannel* client = nullptr;
  EcatChannel* peer = nullptr;

  // The deleted copy constructor suppresses the implicit default one, so it is asked for here. A
  // copy would close the same channels twice.
  ClientLink() = default;
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;
  ~ClientLink() {
    EcatClientChannelClose(client);
    EcatChannelClose(peer);
  }
  // The client's open blocks until its connect is answered, so the peer's side has to run in a
  // second thread. The peer checks the four-byte request, which carries id 0 because none is
  // assigned yet, and hands out id 7. Returns true when the client has taken over that id.
  bool Open() {
    std::thread server([this] {
      peer = listener.Accept();
      if (peer == nullptr) return;
      std::vector<uint8_t> request = ReadRaw(peer, 4);
      EXPECT_EQ(request, (std::vector<uint8_t>{0x11, 0, 0, 0}));
      SendRaw(peer, Header(0x12, 7, 0, 0));
    });
    const uint32_t rc = EcatClientChannelOpen(Address(listener.port).c_str(), &client);
    // Joined before anything is checked: peer is written by the thread, and a std::thread
    // destroyed while still joinable ends the process.
    server.join();
    EXPECT_EQ(rc, 0u);
    EXPECT_NE(peer, nullptr);
    return rc == 0 && peer != nullptr && client->clientId == 7;
  }
  // Offers a buffer of 64 bytes and then shrinks payload to the size reported, so an empty payload
  // means a message without data or a failed call.
  uint32_t Receive(std::vector<uint8_t>* payload, uint32_t* transaction, uint64_t timeout = kSecond) {
    payload->assign(64, 0);
    uint32_t size = 0;
    const uint32_t rc = EcatClientChannelReceive(client, payload->data(), 64, &size, transaction, timeout);
    payload->resize(size);
    return rc;
  }
};

struct ClientFixture : ::testing::Test, ClientLink {
  // A fatal failure in SetUp keeps the test body from running on a link that did not open.
  void SetUp() override { ASSERT_TRUE(Open()); }
};

TEST_F(ClientFixture, SequenceSkipsZeroAfterWrap) {
  // The send advances the sequence first, so 65534 makes the next message 65535. The following
  // step would give 0 in 16 bits, which is skipped, and the numbers go on with 1 and 2.
  client->sequence = 65534;
  for (uint16_t expected : {65535, 1, 2}) {
    uint32_t transaction = 0;
    ASSERT_EQ(EcatClientChannelSend(client, "x", 1, &transaction, kSecond), 0u);
    EXPECT_EQ(ReadRaw(peer, 9), (std::vector<uint8_t>{0x40, 7, static_cast<uint8_t>(expected),
                                                      static_cast<uint8_t>(expected >> 8), 1, 0, 0, 0, 'x'}));
    // The transaction packs the first four header bytes, low byte first: type, id, sequence. The
    // first round gives 0xFFFF0740.
    EXPECT_EQ(transaction, 0x40u | 7u << 8 | static_cast<uint32_t>(expected) << 16);
  }
}

// Both receivers take at most 8184 payload bytes: more is refused before a
// byte goes out, and the stream stays in step.
TEST_F(ClientFixture, PayloadOverTheReceiversLimitIsRefusedBeforeSending) {
  struct Case {
    uint32_t size;
    uint32_t rc;
  };
  // 8184 bytes of payload and the 8-byte header make 8192; one byte more is already refused.
  const Case cases[] = {{8184, 0}, {8185, ECAT_E_INVALIDARG}, {9000, ECAT_E_INVALIDARG}};
  uint16_t sequence = 0;
  for (const Case& c : cases) {
    std::vector<uint8_t> payload(c.size);
    // The pattern repeats after 256 bytes, so data that is shifted or swapped by less than that
    // shows in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    g_sendSizes.clear();
    uint32_t transaction = 0;
    ASSERT_EQ(EcatClientChannelSend(client, payload.data(), c.size, &transaction, kSecond), c.rc) << c.size;
    if (c.rc != 0) {
      EXPECT_TRUE(g_sendSizes.empty()) << c.size;
      continue;
    }
    // Counts successful sends, because a refused one must not use up a sequence number: the check
    // after the loop expects the number right after the single message that went out.
    ++sequence;
    // A single entry shows that header and payload go to the socket layer in one call, so a
    // failure cannot fall between two sends.
    EXPECT_EQ(g_sendSizes, (std::vector<uint32_t>{c.size + 8})) << c.size;
    const std::vector<uint8_t> wire = ReadRaw(peer, c.size + 8);
    ASSERT_EQ(wire.size(), c.size + 8u) << c.size;
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 8), Header(0x40, 7, sequence, c.size));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire.begin() + 8)) << c.size;
  }
  // The next message is the next thing on the wire.
  uint32_t transaction = 0;
  ASSERT_EQ(EcatClientChannelSend(client, "x", 1, &transaction, kSecond), 0u);
  std::vector<uint8_t> next = Header(0x40, 7, static_cast<uint16_t>(sequence + 1), 1);
  next.push_back('x');
  EXPECT_EQ(ReadRaw(peer, 9), next);
}

TEST_F(ClientFixture, ReceiveReassemblesAndKeepsWhatFollows) {
  // One reply byte by byte.
  std::vector<uint8_t> reply = Header(0x40, 7, 5, 2);
  reply.insert(reply.end(), {'h', 'i'});
  // Ten bytes with pauses between them, so the receive has to gather even the header from several
  // reads within its one time-out.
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
  // Read from the right: type 0x40, id 7, sequence 5.
  EXPECT_EQ(transaction, 0x00050740u);

  // Two messages and a control record in one segment.
  std::vector<uint8_t> both = Header(0x40, 9, 6, 1);
  both.push_back('a');
  const std::vector<uint8_t> second = Header(0x40, 9, 7, 1);
  both.insert(both.end(), second.begin(), second.end());
  both.push_back('b');
  both.insert(both.end(), {0x21, 9, 0, 0});
  // 9 + 9 + 4 = 22 bytes arrive together. Each receive below must hand out one message and leave
  // the bytes behind it for the next call.
  SendRaw(peer, both);
  EXPECT_EQ(Receive(&payload, &transaction), 0u);
  EXPECT_EQ(payload, (std::vector<uint8_t>{'a'}));
  // The client was opened with id 7 and takes over the id of a message it receives.
  EXPECT_EQ(client->clientId, 9);
  EXPECT_EQ(Receive(&payload, &transaction), 0u);
  EXPECT_EQ(payload, (std::vector<uint8_t>{'b'}));
  EXPECT_EQ(transaction, 0x00070940u);
  // A control record is handed up as a success without payload; the caller tells it from empty
  // data by the type in the transaction, here 0x21.
  EXPECT_EQ(Receive(&payload, &transaction), 0u);
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(transaction, 0x00000921u);
  // A time-out between messages is harmless: the receives below still work on the same connection.
  // A time-out within a message is not, as BrokenStreamIsClosed shows.
  EXPECT_EQ(Receive(&payload, &transaction, 50 * kMs), ECAT_E_BUSY);

  // A message longer than the caller's buffer: the buffer's worth is kept
  // and the next message is still framed.
  std::vector<uint8_t> longer = Header(0x40, 9, 8, 100);
  // Eight header bytes and 100 of payload. The caller gets 64 of them, and the other 36 have to be
  // read and dropped, or they would be taken for the next header.
  longer.resize(108, 'L');
  const std::vector<uint8_t> after = Header(0x40, 9, 9, 0);
  longer.insert(longer.end(), after.begin(), after.end());
  SendRaw(peer, longer);
  EXPECT_EQ(Receive(&payload, &transaction), 0u);
  EXPECT_EQ(payload, std::vector<uint8_t>(64, 'L'));
  EXPECT_EQ(Receive(&payload, &transaction), 0u);
  EXPECT_EQ(transaction, 0x00090940u);
}

// A stream out of step fails every later call and is closed, so the peer
// never reads the rest of one message as the start of the next.
TEST(EcatClientChannelTest, BrokenStreamIsClosed) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t rc;
  };
  // The header announces ten bytes and three follow. After the time-out the rest could still
  // arrive and be mistaken for a header, so the channel cannot go on.
  std::vector<uint8_t> half = Header(0x40, 7, 1, 10);
  half.insert(half.end(), {1, 2, 3});
  const Case cases[] = {
      {"type without data or control bits", {0x80, 7, 0, 0}, ECAT_E_INVALIDDATA},
      {"length 9000", Header(0x40, 7, 1, 9000), ECAT_E_BUFFERSIZE},
      {"length 0xFFFFFFFF", Header(0x40, 7, 1, 0xFFFFFFFFu), ECAT_E_BUFFERSIZE},
      {"half a message, then silence", half, ECAT_E_BUSY},
  };
  for (const Case& c : cases) {
    ClientLink link;
    ASSERT_TRUE(link.Open()) << c.what;
    SendRaw(link.peer, c.bytes);
    std::vector<uint8_t> payload;
    uint32_t transaction = 0;
    // The first call names the cause; the ones after it report ECAT_E_ABORTED whatever the cause
    // was.
    EXPECT_EQ(link.Receive(&payload, &transaction, 200 * kMs), c.rc) << c.what;
    EXPECT_EQ(link.Receive(&payload, &transaction), ECAT_E_ABORTED) << c.what;
    g_sendSizes.clear();
    EXPECT_EQ(EcatClientChannelSend(link.client, "x", 1, &transaction, kSecond), ECAT_E_ABORTED) << c.what;
    // The send must fail before it reaches the socket layer, so the wrapper sees nothing.
    EXPECT_TRUE(g_sendSizes.empty()) << c.what;
    EXPECT_TRUE(SeesEnd(link.peer)) << c.what;
  }
}

TEST_F(ClientFixture, ClosedPeerIsReported) {
  EcatChannelClose(peer);
  // Cleared so that the link's destructor does not close it a second time.
  peer = nullptr;
  std::vector<uint8_t> payload;
  uint32_t transaction = 0;
  EXPECT_EQ(Receive(&payload, &transaction), ECAT_E_ABORTED);
}

// A message that went out only in part leaves the peer out of step: the
// connection is closed and nothing more is sent.
TEST_F(ClientFixture, PartlySentMessageClosesTheConnection) {
  const std::vector<uint8_t> payload(520, 'p');
  uint32_t transaction = 0;
  // The message is 520 + 8 = 528 bytes long, of which 100 reach the peer.
  g_partialSend = 100;
  EXPECT_EQ(EcatClientChannelSend(client, payload.data(), 520, &transaction, kSecond), ECAT_E_BUFFERSIZE);
  // Reset at once, since the global would otherwise cut the sends of later tests.
  g_partialSend = 0;
  g_sendSizes.clear();
  EXPECT_EQ(EcatClientChannelSend(client, "x", 1, &transaction, kSecond), ECAT_E_ABORTED);
  EXPECT_TRUE(g_sendSizes.empty());
  size_t bytes = 0;
  EXPECT_TRUE(SeesEnd(peer, &bytes));
  // The peer gets the 100 bytes of the cut message and then the end, with nothing of the second
  // send in between.
  EXPECT_EQ(bytes, 100u);
}

TEST(EcatClientChannelTest, OpenFailsWithoutListener) {
  uint16_t freePort = 0;
  {
    // Borrows a port that was free a moment ago. The inner scope closes the listener before the
    // open is tried, so the connect finds nobody there.
    Listener probe;
    freePort = probe.port;
  }
  // A non-null start value shows that a failed open clears the pointer.
  EcatClientChannel* client = reinterpret_cast<EcatClientChannel*>(1);
  EXPECT_EQ(EcatClientChannelOpen(Address(freePort).c_str(), &client), ECAT_E_FILEOPEN);
  EXPECT_EQ(client, nullptr);
}

// The open waits for the server's connect reply, however late it comes on a
// busy machine; a server that ends the connection before it has answered
// whole fails the open at once, and one that never answers, at the bound.
TEST(EcatClientChannelTest, OpenWaitsForTheConnectReply) {
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;  // after the pause; empty: none
    int pauseMs;
    bool closeAfter;  // the server ends the connection after its answer
    uint32_t rc;
  };
  // The short reply has three of its eight bytes, so it must not be taken for an answer even
  // though its type is right.
  const Case cases[] = {
      {"a reply 1.5 s late", Header(0x12, 5, 0, 0), 1500, false, 0},
      {"a short reply, then the end", {0x12, 2, 0}, 0, true, ECAT_E_FILEOPEN},
      {"the end without a reply", {}, 0, true, ECAT_E_FILEOPEN},
      {"no reply ever", {}, 0, false, ECAT_E_FILEOPEN},
  };
  for (const Case& c : cases) {
    Listener listener;
    EcatChannel* peer = nullptr;
    // Tells the server thread that the open has returned. Until then the thread keeps the
    // connection up, so that in the silent case the open ends by its own time-out and not because
    // the peer went away.
    std::atomic<bool> opened{false};
    std::thread server([&] {
      peer = listener.Accept();
      if (peer == nullptr) return;
      EXPECT_EQ(ReadRaw(peer, 4), (std::vector<uint8_t>{0x11, 0, 0, 0})) << c.what;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      if (!c.answer.empty()) SendRaw(peer, c.answer);
      if (c.closeAfter) {
        EcatChannelClose(peer);
        peer = nullptr;
      }
      // The silent server holds the connection until the open gives up.
      while (!c.closeAfter && !opened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    EcatClientChannel* client = reinterpret_cast<EcatClientChannel*>(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EcatClientChannelOpen(Address(listener.port).c_str(), &client), c.rc) << c.what;
    const auto took = std::chrono::steady_clock::now() - start;
    // Has to be set before the join: a server thread that holds its connection loops until it sees
    // this, and the join would wait for it without end.
    opened = true;
    server.join();
    if (c.rc == 0) {
      ASSERT_NE(client, nullptr) << c.what;
      EXPECT_EQ(client->clientId, 5u) << c.what;
      EcatClientChannelClose(client);
    } else {
      EXPECT_EQ(client, nullptr) << c.what;
    }
    // Picks the silent case, where the open may not give up before the full handshake time has
    // passed.
    if (c.answer.empty() && !c.closeAfter) {
      EXPECT_GE(took, std::chrono::nanoseconds(ECAT_CHANNEL_HANDSHAKE_TIMEOUT_NS)) << c.what;
    }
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
    // A refusal has id 0 and a non-zero result in the last four bytes, which the open returns
    // unchanged as its own result.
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
  // Takes the channel off the list before closing it, so that TearDown does not close it again.
  // The channel must come from Connect: erasing a position that was not found is undefined.
  void Drop(EcatChannel* c) {
    clients.erase(std::find(clients.begin(), clients.end(), c));
    EcatChannelClose(c);
  }
  // Serves the service until count bytes came to c or it ended.
  std::vector<uint8_t> Await(EcatChannel* c, size_t count) {
    std::vector<uint8_t> bytes(count);
    size_t got = 0;
    // Serving and reading share one thread, so each round pumps the service once and then polls
    // the client without waiting. A hundred rounds of up to 20 ms bound the wait at about 2 s. A
    // data message that the pump hands out here is discarded, so this suits moments when no
    // request is expected.
    for (int round = 0; round < 100 && got < count; ++round) {
      std::vector<uint8_t> data;
      uint32_t transaction = 0;
      uint32_t handle = 0;
      Pump(&data, &transaction, &handle, 1);
      uint8_t state = ECAT_CHANNEL_WAIT_READ;
      if (EcatChannelWaitStateChange(&c, 1, &state, 0) != 0) continue;
      uint32_t n = 0;
      if (EcatChannelReceive(c, bytes.data() + got, static_cast<uint32_t>(count - got), &n) != 0 || n == 0) break;
      got += n;
    }
    bytes.resize(got);
    return bytes;
  }
  // A new connection that asked for an id; *reply gets the connect reply.
  EcatChannel* Handshake(std::vector<uint8_t>* reply) {
    EcatChannel* c = Connect();
    SendRaw(c, {0x11, 0, 0, 0});
    *reply = Await(c, 8);
    return c;
  }
  // Repeats while the service reports ECAT_S_NOMOREITEMS, because accepting a connection or
  // answering a connect hands out no data and may take a call of its own. The five default rounds
  // wait 20 ms each at most. A result of ECAT_S_NOMOREITEMS means that no request got through.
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
  // These rounds have to accept both connections and answer the connect. Ids start at 2.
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
  // Sequence 1, id 3, type 0x40: the service builds the transaction from the header, and that is
  // what a reply is addressed by.
  EXPECT_EQ(transaction, 0x00010340u);
  uint32_t named = 0;
  EXPECT_EQ(EcatServiceChannelGetClientId(service, transaction, &named), 0u);
  EXPECT_EQ(named, handle);

  // The reply takes id and sequence from the transaction, so the client can match it to its
  // request.
  ASSERT_EQ(EcatServiceChannelSend(service, "ok", 2, transaction, kSecond), 0u);
  std::vector<uint8_t> reply = Header(0x40, 3, 1, 2);
  reply.insert(reply.end(), {'o', 'k'});
  EXPECT_EQ(ReadRaw(b, 10), reply);
  // This transaction names id 9, which no client holds, so there is nobody to send to.
  EXPECT_EQ(EcatServiceChannelSend(service, "ok", 2, 0x00010940u, kSecond), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatServiceChannelGetClientId(service, 0x00010940u, &named), ECAT_E_INVALIDARG);

  uint32_t alive = 0;
  EXPECT_EQ(EcatServiceChannelCheckClientIsAlive(service, handle, &alive), 0u);
  EXPECT_EQ(alive, 1u);
  SendRaw(b, {0x21, 3, 0, 0});
  Pump(&data, &transaction, &handle);
  // Asking about a client that has gone is not an error: the call succeeds and answers 0.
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
    // This client sends no connect request. That alone does not cost it the connection, as
    // HeaderNamingAnotherClientIsDropped shows, so the drop below is due to the bad length or
    // type.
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

// Ids are never shared: a client keeps its id while others come and go, a
// connect with every id taken is refused and traced, and a freed id is given
// out again.
TEST_F(ServiceFixture, ClientIdsAreNeverShared) {
  EcatErrorTrace ring;
  ASSERT_EQ(EcatErrorCreate(&ring), 0u);
  ASSERT_EQ(EcatErrorSetTraceMode(&ring, ECAT_TRACE_MODE_ON, 1), 0u);
  EcatErrorSetTraceCategories(&ring, 0xFFFF, 0xFFFF);
  service->trace = &ring;

  std::vector<uint8_t> reply;
  Handshake(&reply);
  ASSERT_EQ(reply, Header(0x12, 2, 0, 0));
  // 254 clients come and go, so the counter passes the id that is held.
  for (int i = 0; i < 254; ++i) {
    EcatChannel* passing = Handshake(&reply);
    ASSERT_EQ(reply.size(), 8u) << i;
    ASSERT_NE(reply[1], 2) << i;
    // The service handles this disconnect while it serves the next handshake, which frees the id.
    SendRaw(passing, {0x21, reply[1], 0, 0});
    Drop(passing);
  }
  EcatChannel* third = Handshake(&reply);
  ASSERT_EQ(reply, Header(0x12, 3, 0, 0));

  std::set<uint8_t> held = {2, 3};
  // One byte without 0 leaves 255 ids. The insert fails on an id that was given out before, so a
  // full set proves that they all differ.
  while (held.size() < 255) {
    Handshake(&reply);
    ASSERT_EQ(reply.size(), 8u) << held.size();
    ASSERT_EQ(EcatChannelGetLe32(reply.data() + 4), 0u) << held.size();
    ASSERT_TRUE(held.insert(reply[1]).second) << "id " << int{reply[1]} << " given twice";
  }
  EXPECT_EQ(held.count(0), 0u);

  // The refused client still gets a whole reply, with id 0 and the reason as its result, before
  // its connection ends.
  EcatChannel* refused = Handshake(&reply);
  EXPECT_EQ(reply, Header(0x12, 0, 0, ECAT_E_BUSY));
  EXPECT_TRUE(SeesEnd(refused));
  char line[ECAT_TRACE_LINE_SIZE] = {};
  uint32_t length = 0;
  // One byte is held back, so the zeroed buffer stays terminated even when the text fills it.
  ASSERT_EQ(EcatErrorGetErrorDesc(&ring, nullptr, nullptr, line, sizeof line - 1, &length), 0u);
  EXPECT_NE(std::string(line).find("client ids in use, connection refused"), std::string::npos) << line;

  // With 254 ids held, the one just freed is the only answer left, so the search has to come round
  // to it.
  SendRaw(third, {0x21, 3, 0, 0});
  Drop(third);
  Handshake(&reply);
  EXPECT_EQ(reply, Header(0x12, 3, 0, 0));
  // The trace ring lives on this test's stack, while TearDown destroys the service later, so the
  // service must let go of it first.
  service->trace = nullptr;
  EcatErrorDestroy(&ring);
}

// Replies go to the client that the header names, so data is taken only
// from a connected client whose header names itself.
TEST_F(ServiceFixture, HeaderNamingAnotherClientIsDropped) {
  std::vector<uint8_t> reply;
  EcatChannel* a = Handshake(&reply);
  ASSERT_EQ(reply, Header(0x12, 2, 0, 0));
  EcatChannel* b = Handshake(&reply);
  ASSERT_EQ(reply, Header(0x12, 3, 0, 0));
  EcatChannel* unconnected = Connect();
  struct Case {
    const char* what;
    EcatChannel* from;
    uint8_t named;
  };
  const Case cases[] = {
      {"names another client", a, 3},
      {"names a free id", a, 77},
      {"names no client", a, 0},
      {"before its connect", unconnected, 0},
      {"before its connect, naming a client", unconnected, 3},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> forged = Header(0x40, c.named, 1, 3);
    forged.insert(forged.end(), {'a', 'b', 'c'});
    SendRaw(c.from, forged);
    std::vector<uint8_t> data;
    uint32_t transaction = 0;
    uint32_t handle = 0;
    // The message is read in full and then dropped, with no data handed out.
    EXPECT_EQ(Pump(&data, &transaction, &handle), ECAT_S_NOMOREITEMS) << c.what;
  }
  uint8_t state = ECAT_CHANNEL_WAIT_READ;
  EXPECT_EQ(EcatChannelWaitStateChange(&b, 1, &state, 100 * kMs), ECAT_E_BUSY);
  // A wrong id does not end the connection: the framing was sound, so all three clients stay.
  EXPECT_EQ(ClientCount(), 3u);

  // The stream stays in step: the client's own request comes through and
  // its reply goes back to it.
  std::vector<uint8_t> request = Header(0x40, 2, 2, 2);
  request.insert(request.end(), {'h', 'i'});
  SendRaw(a, request);
  std::vector<uint8_t> data;
  uint32_t transaction = 0;
  uint32_t handle = 0;
  ASSERT_EQ(Pump(&data, &transaction, &handle), 0u);
  EXPECT_EQ(data, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(transaction, 0x00020240u);
  ASSERT_EQ(EcatServiceChannelSend(service, "ok", 2, transaction, kSecond), 0u);
  std::vector<uint8_t> answer = Header(0x40, 2, 2, 2);
  answer.insert(answer.end(), {'o', 'k'});
  EXPECT_EQ(ReadRaw(a, 10), answer);
}

// Peers that stop in the middle of a message hold up nobody: a request behind
// four of them is handed out while they are still connected, and each of them
// is closed after its own time-out.
TEST_F(ServiceFixture, StallingPeersDelayNobody) {
  std::vector<uint8_t> reply;
  std::vector<EcatChannel*> stallers;
  for (int i = 0; i < 4; ++i) {
    stallers.push_back(Handshake(&reply));
    ASSERT_EQ(reply.size(), 8u);
  }
  EcatChannel* honest = Handshake(&reply);
  ASSERT_EQ(reply.size(), 8u);
  const uint8_t id = reply[1];
  // One byte of an eight-byte header: the service knows that a message has begun and cannot finish
  // it. These bytes go out before the honest request, so it waits behind all four.
  for (EcatChannel* staller : stallers) SendRaw(staller, {0x40});
  std::vector<uint8_t> request = Header(0x40, id, 1, 3);
  request.insert(request.end(), {'r', 'e', 'q'});
  SendRaw(honest, request);

  std::vector<uint8_t> data;
  uint32_t transaction = 0;
  uint32_t handle = 0;
  const auto start = std::chrono::steady_clock::now();
  uint32_t rc = ECAT_S_NOMOREITEMS;
  // The ten-second limit turns a service that hangs on the stallers into a failed test instead of
  // an endless one.
  while (rc == ECAT_S_NOMOREITEMS && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    rc = Pump(&data, &transaction, &handle, 1);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(data, (std::vector<uint8_t>{'r', 'e', 'q'}));
  // Serving the stallers one after another, 1 s each, took 4 s.
  EXPECT_LT(took, std::chrono::seconds(3));

  // Up to 500 rounds of 20 ms give the stallers about 10 s to time out. The honest client is idle
  // but not within a message, so it must be the one that remains.
  for (int round = 0; round < 500 && ClientCount() > 1; ++round) Pump(&data, &transaction, &handle, 1);
  EXPECT_EQ(ClientCount(), 1u);
  for (EcatChannel* staller : stallers) EXPECT_TRUE(SeesEnd(staller));
}

// A reply over the client's limit is refused before a byte goes out; the
// client's stream stays in step.
TEST_F(ServiceFixture, ReplyOverTheClientsLimitIsRefusedBeforeSending) {
  std::vector<uint8_t> reply;
  EcatChannel* a = Handshake(&reply);
  ASSERT_EQ(reply, Header(0x12, 2, 0, 0));
  // As long as the largest size tried, so that even a send that failed to refuse it would read
  // within the vector.
  const std::vector<uint8_t> payload(9000, 'r');
  for (uint32_t size : {8185u, 9000u}) {
    g_sendSizes.clear();
    // The transaction is put together by hand: sequence 1, id 2, type 0x40. The service has had no
    // such request, and the send goes by the id alone.
    EXPECT_EQ(EcatServiceChannelSend(service, payload.data(), size, 0x00010240u, kSecond), ECAT_E_INVALIDARG)
        << size;
    EXPECT_TRUE(g_sendSizes.empty()) << size;
  }
  ASSERT_EQ(EcatServiceChannelSend(service, "ok", 2, 0x00010240u, kSecond), 0u);
  std::vector<uint8_t> answer = Header(0x40, 2, 1, 2);
  answer.insert(answer.end(), {'o', 'k'});
  EXPECT_EQ(ReadRaw(a, 10), answer);
  EXPECT_EQ(ClientCount(), 1u);
}

// A reply that went out only in part closes that client.
TEST_F(ServiceFixture, PartlySentReplyClosesTheClient) {
  std::vector<uint8_t> reply;
  EcatChannel* a = Handshake(&reply);
  ASSERT_EQ(reply, Header(0x12, 2, 0, 0));
  const std::vector<uint8_t> payload(520, 'r');
  g_partialSend = 100;
  EXPECT_EQ(EcatServiceChannelSend(service, payload.data(), 520, 0x00010240u, kSecond), ECAT_E_BUFFERSIZE);
  g_partialSend = 0;
  // No pump comes between the send and this check, so the failed send itself must take the client
  // off the list.
  EXPECT_EQ(ClientCount(), 0u);
  size_t bytes = 0;
  EXPECT_TRUE(SeesEnd(a, &bytes));
  EXPECT_EQ(bytes, 100u);
}

// A client that stops reading: replies go out whole or not at all (the
// stream stays in step), or the first one that goes out in part closes it.
TEST_F(ServiceFixture, ClientThatStopsReading) {
  std::vector<uint8_t> reply;
  EcatChannel* lazy = Handshake(&reply);
  ASSERT_EQ(reply, Header(0x12, 2, 0, 0));
  // Small buffers on both ends fill after a few replies.
  const int small = 4096;
  ASSERT_EQ(setsockopt(EcatChannelGetSysId(lazy), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // The handshake above is the only one in this test, so the first entry is the service's end of
  // this client.
  auto* served = static_cast<EcatServiceChannelClient*>(service->clients->first->data);
  ASSERT_EQ(setsockopt(EcatChannelGetSysId(served->channel), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  const std::vector<uint8_t> payload(ECAT_CHANNEL_MAX_FIRST_PAYLOAD, 'r');
  uint32_t rc = 0;
  uint16_t sent = 0;
  // Sends full-size replies, numbered from 1, until one fails. The limit of 5000 keeps the count
  // within 16 bits.
  while (rc == 0 && sent < 5000) {
    const uint32_t transaction = 0x0240u | static_cast<uint32_t>(sent + 1) << 16;
    rc = EcatServiceChannelSend(service, payload.data(), ECAT_CHANNEL_MAX_FIRST_PAYLOAD, transaction, 100 * kMs);
    if (rc == 0) ++sent;
  }
  ASSERT_TRUE(rc == ECAT_E_BUSY || rc == ECAT_E_BUFFERSIZE) << std::hex << rc;
  // Busy means that nothing of the last reply went out, so the client is kept; ECAT_E_BUFFERSIZE
  // means that part of it did, so the client must be gone.
  EXPECT_EQ(ClientCount(), rc == ECAT_E_BUSY ? 1u : 0u);

  // The replies that reported success must arrive whole and in order, even when the service has
  // closed the connection since: bytes queued before the close are still delivered.
  for (uint16_t i = 1; i <= sent; ++i) {
    const std::vector<uint8_t> message = ReadRaw(lazy, ECAT_CHANNEL_BUFFER_SIZE);
    ASSERT_EQ(message.size(), ECAT_CHANNEL_BUFFER_SIZE) << i;
    ASSERT_EQ(std::vector<uint8_t>(message.begin(), message.begin() + 8), Header(0x40, 2, i, 8184)) << i;
  }
  if (rc == ECAT_E_BUFFERSIZE) {
    EXPECT_TRUE(SeesEnd(lazy));
  } else {
    // The reply that came back busy left no bytes behind, so its sequence number is used again and
    // the short answer follows right after the last full message.
    const uint32_t transaction = 0x0240u | static_cast<uint32_t>(sent + 1) << 16;
    ASSERT_EQ(EcatServiceChannelSend(service, "ok", 2, transaction, kSecond), 0u);
    std::vector<uint8_t> answer = Header(0x40, 2, static_cast<uint16_t>(sent + 1), 2);
    answer.insert(answer.end(), {'o', 'k'});
    EXPECT_EQ(ReadRaw(lazy, 10), answer);
  }
}

// Waits on more channels than fit on the stack take memory: without it the
// service receive fails with 0x8001 and keeps its clients.
TEST_F(ServiceFixture, ReceiveWithoutMemoryKeepsTheClients) {
  std::vector<uint8_t> reply;
  // Twenty clients, and the listening socket besides, make the wait long enough to need memory.
  for (int i = 0; i < 20; ++i) {
    Handshake(&reply);
    ASSERT_EQ(reply.size(), 8u);
  }
  // The wait list first, then the poll entries.
  for (uint32_t skip : {0u, 1u}) {
    std::vector<uint8_t> data(520);
    uint32_t size = 0;
    uint32_t transaction = 0;
    uint32_t handle = 0;
    EcatTestFailAllocations(skip, 1);
    EXPECT_EQ(EcatServiceChannelReceive(service, data.data(), 520, &size, &transaction, &handle, 20 * kMs),
              ECAT_E_NOMEMORY)
        << skip;
    // Switches the failures off again, so that they do not reach later allocations.
    EcatTestFailAllocations(0, 0);
    EXPECT_EQ(ClientCount(), 20u) << skip;
  }
  Handshake(&reply);
  // The twenty clients hold ids 2 to 21, and the failed receives used none up, so the next one is
  // 22.
  EXPECT_EQ(reply, Header(0x12, 22, 0, 0));
}

// Channels work with descriptors from 1024 on, as in a process with many
// files open.
TEST(EcatChannelTest, ChannelsWorkAboveDescriptor1024) {
  // A new descriptor gets the lowest free number, so once 1100 files are open the sockets made
  // below lie above 1024, the usual limit of select().
  constexpr int kFiles = 1100;
  // Cleans up in a destructor because a failed assertion or a skip leaves the test early. The
  // files are closed before the old limit is put back.
  struct Files {
    struct rlimit saved = {};
    std::vector<int> fds;
    ~Files() {
      for (int fd : fds) close(fd);
      setrlimit(RLIMIT_NOFILE, &saved);
    }
  } files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files.saved), 0);
  // The 256 on top leave room for the sockets of the test and what the process already has open.
  const rlim_t needed = kFiles + 256;
  if (files.saved.rlim_cur != RLIM_INFINITY && files.saved.rlim_cur < needed) {
    if (files.saved.rlim_max != RLIM_INFINITY && files.saved.rlim_max < needed) {
      GTEST_SKIP() << "the hard limit allows " << files.saved.rlim_max << " descriptors";
    }
    struct rlimit raised = files.saved;
    // The soft limit may be raised as far as the hard one without privileges. The hard limit stays
    // as it was, since lowering it could not be undone.
    raised.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  for (int i = 0; i < kFiles; ++i) {
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0) << i;
    files.fds.push_back(fd);
  }

  EcatServiceChannel* service = nullptr;
  ASSERT_EQ(EcatServiceChannelCreate(nullptr, "127.0.0.1:0", &service), 0u);
  EXPECT_GE(EcatChannelGetSysId(service->listening), 1024);
  std::vector<uint8_t> data(520);
  uint32_t size = 0;
  uint32_t transaction = 0;
  uint32_t handle = 0;
  EcatClientChannel* client = nullptr;
  std::atomic<bool> opened{false};
  uint32_t openRc = 0;
  // The open blocks until the service answers, and the service is served by the loop below, so the
  // open needs a thread of its own. The loop watches the atomic flag; openRc and client are plain
  // variables and are read after the join.
  std::thread opener([&] {
    openRc = EcatClientChannelOpen(Address(EcatChannelGetLocalPort(service->listening)).c_str(), &client);
    opened = true;
  });
  // Serves for about 5 s at most, then goes on to the join even if the open has not returned.
  for (int round = 0; round < 250 && !opened; ++round) {
    EcatServiceChannelReceive(service, data.data(), 520, &size, &transaction, &handle, 20 * kMs);
  }
  opener.join();
  ASSERT_EQ(openRc, 0u);
  EXPECT_EQ(client->clientId, 2);

  uint32_t sent = 0;
  ASSERT_EQ(EcatClientChannelSend(client, "ping", 4, &sent, kSecond), 0u);
  uint32_t rc = ECAT_S_NOMOREITEMS;
  for (int round = 0; round < 100 && rc == ECAT_S_NOMOREITEMS; ++round) {
    rc = EcatServiceChannelReceive(service, data.data(), 520, &size, &transaction, &handle, 20 * kMs);
  }
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(std::string(data.begin(), data.begin() + size), "ping");
  ASSERT_EQ(EcatServiceChannelSend(service, "pong", 4, transaction, kSecond), 0u);
  char answer[8] = {};
  uint32_t received = 0;
  EXPECT_EQ(EcatClientChannelReceive(client, answer, sizeof answer, &size, &received, kSecond), 0u);
  EXPECT_EQ(std::string(answer, size), "pong");
  // The client gets back the transaction of its own request, which is how it knows what the reply
  // belongs to.
  EXPECT_EQ(received, sent);
  EcatClientChannelClose(client);
  EcatServiceChannelDestroy(service);
}

}  // namespace
