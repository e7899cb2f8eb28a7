#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qel_test_support/broker_fixture.h"

namespace {

using qel_test::BrokerProcess;
using Lines = std::vector<std::string>;

// A broker with the given switches and a client connected to it.
struct SrbTest : ::testing::Test {
  BrokerProcess broker;
  EcatMasterSRB* client = nullptr;

  void TearDown() override {
    EcatMasterSRBDestroy(client);
    broker.Stop();
  }
  void StartBroker(const std::vector<std::string>& switches = {}, const std::string& ini = "") {
    ASSERT_TRUE(broker.Start(switches));
    ASSERT_TRUE(broker.ApplyIni(ini));
  }
  void Connect(const std::vector<std::string>& switches = {}, const std::string& ini = "") {
    ASSERT_NO_FATAL_FAILURE(StartBroker(switches, ini));
    ASSERT_EQ(EcatMasterSRBCreate(&client), 0u);
  }
  // Request lines after the first skip ones.
  Lines Requests(size_t skip, size_t minimum) {
    Lines all = broker.Requests(skip + minimum, 10000);
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end());
  }
  std::string Get(uint32_t id, const char* name) {
    char value[ECAT_SRB_TEXT_SIZE] = "unset";
    EXPECT_EQ(EcatMasterSRBGetProperty(client, id, name, value, sizeof value), 0u);
    return value;
  }
};

TEST_F(SrbTest, RegisterBindsPerformanceMeasureOnce) {
  Connect();
  int master = 0;
  uint32_t first = 0;
  ASSERT_EQ(EcatMasterSRBRegister(client, &master, 1, &first), 0u);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(Requests(0, 2), (Lines{"request 1 0 1", "request 3 1 PerformanceMeasure"}));

  // The second master's bind is refused and ignored.
  uint32_t second = 0;
  ASSERT_EQ(EcatMasterSRBRegister(client, &master, 1, &second), 0u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(Requests(2, 2), (Lines{"request 1 0 1", "request 3 2 PerformanceMeasure"}));

  // Only the holder gives it back.
  EXPECT_EQ(EcatMasterSRBUnregister(client, second), 0u);
  EXPECT_EQ(Requests(4, 1), (Lines{"request 7 2 "}));
  EXPECT_EQ(EcatMasterSRBUnregister(client, first), 0u);
  EXPECT_EQ(Requests(5, 2), (Lines{"request 5 1 PerformanceMeasure", "request 7 1 "}));
  EXPECT_EQ(EcatMasterSRBUnregister(client, first), ECAT_E_ENTRYEMPTY);
}

TEST_F(SrbTest, DisabledPerformanceMeasureSendsNoBind) {
  Connect({}, "DisablePerformanceMeasure=1\n");
  uint32_t id = 0;
  ASSERT_EQ(EcatMasterSRBRegister(client, nullptr, 1, &id), 0u);
  EXPECT_EQ(Requests(0, 1), (Lines{"request 1 0 1"}));
  EXPECT_EQ(EcatMasterSRBUnregister(client, id), 0u);
  EXPECT_EQ(Requests(1, 1), (Lines{"request 7 1 "}));
}

TEST_F(SrbTest, PropertiesAndResources) {
  Connect({}, "DisablePerformanceMeasure=1\n");
  uint32_t id = 0;
  ASSERT_EQ(EcatMasterSRBRegister(client, nullptr, 1, &id), 0u);
  EXPECT_EQ(Get(id, "CHANNEL_ID"), "1");
  EXPECT_EQ(EcatMasterSRBSetProperty(client, id, "MASTER_CONFIG", "cfgA"), 0u);
  // Set twice: the broker refuses, the call still returns 0, the first stays.
  EXPECT_EQ(EcatMasterSRBSetProperty(client, id, "MASTER_CONFIG", "cfgB"), 0u);
  EXPECT_EQ(Get(id, "MASTER_CONFIG"), "cfgA");
  EXPECT_EQ(EcatMasterSRBDeleteProperty(client, id, "MASTER_CONFIG"), 0u);
  EXPECT_EQ(Get(id, "MASTER_CONFIG"), "unset");
  // A value that does not fit the caller's buffer is not copied.
  char small[4] = "old";
  EXPECT_EQ(EcatMasterSRBSetProperty(client, id, "MASTER_CONFIG", "long value"), 0u);
  EXPECT_EQ(EcatMasterSRBGetProperty(client, id, "MASTER_CONFIG", small, sizeof small), 0u);
  EXPECT_STREQ(small, "old");

  EXPECT_EQ(EcatMasterSRBBind(client, id, "NIC:qel_eth0"), 0u);
  EXPECT_EQ(EcatMasterSRBBind(client, id, "NIC:qel_eth0"), ECAT_E_BUSY);
  EXPECT_EQ(EcatMasterSRBUnBind(client, id, "NIC:qel_eth0"), 0u);
  EXPECT_EQ(EcatMasterSRBUnBind(client, id, "NIC:qel_eth0"), ECAT_E_ENTRYEMPTY);

  // Texts without room for their terminator are not sent.
  // Thirteen requests so far.
  const size_t before = broker.Requests(13, 2000).size();
  ASSERT_EQ(before, 13u);
  const std::string longName(256, 'n');
  EXPECT_EQ(EcatMasterSRBBind(client, id, longName.c_str()), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterSRBUnBind(client, id, longName.c_str()), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterSRBSetProperty(client, id, "P", longName.c_str()), 0u);
  EXPECT_EQ(EcatMasterSRBSetProperty(client, id, longName.c_str(), "v"), 0u);
  EXPECT_EQ(EcatMasterSRBDeleteProperty(client, id, longName.c_str()), 0u);
  EXPECT_EQ(EcatMasterSRBBind(client, id, std::string(255, 'r').c_str()), 0u);
  EXPECT_EQ(Requests(before, 1), (Lines{"request 3 1 " + std::string(255, 'r')}));
}

// An error reply is a refusal whatever its word: a word with the error bit is
// the result, any other word gives 0x8003.
TEST_F(SrbTest, ErrorReplyIsAFailureWhateverItsWord) {
  struct Case {
    const char* word;
    uint32_t rc;
  };
  const Case cases[] = {{"0x8045", 0x8045}, {"0", ECAT_E_FAIL}, {"0x0002", ECAT_E_FAIL}};
  for (const Case& c : cases) {
    Connect({"--fail", std::string("3:") + c.word});
    EXPECT_EQ(EcatMasterSRBBind(client, 1, "DCAdjustment"), c.rc) << c.word;
    uint32_t id = 0;
    // The refused "PerformanceMeasure" bind does not fail the registration.
    EXPECT_EQ(EcatMasterSRBRegister(client, nullptr, 1, &id), 0u) << c.word;
    EXPECT_EQ(EcatMasterSRBGetPerformanceHolder(), 0u) << c.word;
    EcatMasterSRBDestroy(client);
    client = nullptr;
    broker.Stop();
  }
}

// A register answered after its time-out registered a master that the caller
// gave up: the late reply's instance id is unregistered again, whether it
// comes while the register still waits or during the next exchange.
TEST_F(SrbTest, LateRegistrationIsTakenBack) {
  for (const char* late : {"1500", "2500"}) {
    Connect({"--late", std::string("1:") + late});
    uint32_t id = 0;
    EXPECT_EQ(EcatMasterSRBRegister(client, nullptr, 1, &id), ECAT_E_BUSY) << late;
    EXPECT_EQ(id, 0u) << late;
    uint32_t next = 0;
    ASSERT_EQ(EcatMasterSRBRegister(client, nullptr, 1, &next), 0u) << late;
    EXPECT_EQ(next, 2u) << late;
    EXPECT_EQ(EcatMasterSRBGetPerformanceHolder(), 2u) << late;
    // At the broker master 1 is gone and master 2 is there.
    EXPECT_EQ(Get(1, "CHANNEL_ID"), "unset") << late;
    EXPECT_EQ(Get(2, "CHANNEL_ID"), "1") << late;
    const Lines lines = Requests(0, 6);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "request 7 1 "), lines.end()) << late;
    EXPECT_EQ(EcatMasterSRBUnregister(client, next), 0u) << late;
    EcatMasterSRBDestroy(client);
    client = nullptr;
    broker.Stop();
  }
}

TEST_F(SrbTest, RegisterNeedsTheRegisteredReply) {
  Connect({"--fail", "1:0x8001"});
  uint32_t id = 77;
  EXPECT_EQ(EcatMasterSRBRegister(client, nullptr, 1, &id), ECAT_E_INVALIDARG);
  EXPECT_EQ(id, 77u);
}

TEST_F(SrbTest, StaleReplyIsDropped) {
  Connect({"--stale-reply"});
  uint32_t id = 0;
  ASSERT_EQ(EcatMasterSRBRegister(client, nullptr, 1, &id), 0u);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(EcatMasterSRBGetPerformanceHolder(), 1u);
  EXPECT_EQ(Get(id, "CHANNEL_ID"), "1");
  EXPECT_EQ(EcatMasterSRBUnregister(client, id), 0u);
  EXPECT_EQ(EcatMasterSRBGetPerformanceHolder(), 0u);
}

TEST_F(SrbTest, UnansweredRequestTimesOutAndTheNextOneWorks) {
  Connect({"--ignore", "3"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EcatMasterSRBBind(client, 1, "DCAdjustment"), ECAT_E_BUSY);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  uint32_t id = 0;
  EXPECT_EQ(EcatMasterSRBRegister(client, nullptr, 1, &id), 0u);
  EXPECT_EQ(EcatMasterSRBGetPerformanceHolder(), 0u);
}

// The connect waits for the broker's answer, however late it comes on a
// busy machine (the bound is one only a hung broker reaches); a refusal, or
// a broker that ends before it answers, fails the create at once.
TEST_F(SrbTest, CreateWaitsForTheBrokersAnswer) {
  struct Case {
    std::vector<std::string> switches;
    int stopAfterMs;  // the broker ended this long after the create began (0: never)
    uint32_t rc;
  };
  const Case cases[] = {
      {{"--late-connect", "2500"}, 0, 0},
      {{"--silent"}, 2500, ECAT_E_FILEOPEN},
      {{"--refuse-connects"}, 0, 0x8045},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(StartBroker(c.switches));
    std::thread stopper;
    if (c.stopAfterMs != 0) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
        broker.Stop();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EcatMasterSRBCreate(&client), c.rc) << c.switches[0];
    const auto took = std::chrono::steady_clock::now() - start;
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(client != nullptr, c.rc == 0) << c.switches[0];
    if (c.rc == 0) {
      // Served like any other client once it answers.
      EXPECT_GE(took, std::chrono::milliseconds(2400)) << c.switches[0];
      uint32_t id = 0;
      EXPECT_EQ(EcatMasterSRBRegister(client, nullptr, 1, &id), 0u) << c.switches[0];
      EXPECT_EQ(id, 1u) << c.switches[0];
    }
    if (c.stopAfterMs != 0) {
      EXPECT_GE(took, std::chrono::milliseconds(c.stopAfterMs - 100)) << c.switches[0];
    }
    EcatMasterSRBDestroy(client);
    client = nullptr;
    broker.Stop();
  }
  // Nothing listens on the port any more.
  EXPECT_EQ(EcatMasterSRBCreate(&client), ECAT_E_FILEOPEN);
}

TEST_F(SrbTest, DroppedConnectionFailsLaterExchanges) {
  Connect({"--drop-after", "1"}, "DisablePerformanceMeasure=1\n");
  uint32_t id = 0;
  ASSERT_EQ(EcatMasterSRBRegister(client, nullptr, 1, &id), 0u);
  for (int i = 0; i < 3; ++i) {
    const uint32_t rc = EcatMasterSRBBind(client, id, "NIC:qel_eth0");
    EXPECT_TRUE(rc == ECAT_E_ABORTED || rc == ECAT_E_BUSY || rc == ECAT_E_SUBSYSTEM) << std::hex << rc;
  }
  EXPECT_EQ(EcatMasterSRBSetProperty(client, id, "P", "v"), 0u);
}

}  // namespace

namespace {

// A raw broker that answers each get-property request with a hand-made
// reply: the value field without a terminator, then a reply longer than the
// record.
TEST(SrbRawBrokerTest, RepliesAreReadWithinTheirFields) {
  EcatChannel* listening = nullptr;
  ASSERT_EQ(EcatChannelCreate("127.0.0.1:0", nullptr, &listening), 0u);
  ASSERT_TRUE(BrokerProcess::ApplyIniFor("127.0.0.1:" + std::to_string(EcatChannelGetLocalPort(listening))));
  std::thread server([&] {
    EcatChannel* peer = nullptr;
    uint8_t state = ECAT_CHANNEL_WAIT_READ;
    if (EcatChannelWaitStateChange(&listening, 1, &state, 2000000000ull) != 0 ||
        EcatChannelCheckIncomingConnections(listening, &peer) != 0) {
      return;
    }
    std::vector<uint8_t> message(ECAT_CHANNEL_BUFFER_SIZE);
    uint32_t size = 0;
    if (EcatChannelReceiveFullMessage(peer, message.data(), 8, &size, 2000000000ull) == 0) {
      const uint8_t accept[8] = {0x12, 4, 0, 0, 0, 0, 0, 0};
      EcatChannelSendFullMessage(peer, accept, sizeof accept, 1000000000ull);
    }
    for (uint32_t extra : {0u, 80u}) {
      if (EcatChannelReceiveFullMessage(peer, message.data(), ECAT_CHANNEL_BUFFER_SIZE, &size, 2000000000ull) != 0) {
        break;
      }
      std::vector<uint8_t> reply(8 + 520 + extra, 'x');
      memcpy(reply.data(), message.data(), 4);
      EcatChannelPutLe32(reply.data() + 4, 520 + extra);
      EcatChannelPutLe32(reply.data() + 8, ECAT_SRB_REPLY_PROPERTY);
      EcatChannelPutLe32(reply.data() + 12, 1);
      if (extra != 0) memcpy(reply.data() + 8 + 264, "ok", 3);
      EcatChannelSendFullMessage(peer, reply.data(), static_cast<uint32_t>(reply.size()), 1000000000ull);
    }
    EcatChannelClose(peer);
  });
  EcatMasterSRB* client = nullptr;
  ASSERT_EQ(EcatMasterSRBCreate(&client), 0u);
  char value[600];
  strcpy(value, "before");
  EXPECT_EQ(EcatMasterSRBGetProperty(client, 1, "P", value, sizeof value), 0u);
  EXPECT_STREQ(value, "before");
  EXPECT_EQ(EcatMasterSRBGetProperty(client, 1, "P", value, sizeof value), 0u);
  EXPECT_STREQ(value, "ok");
  server.join();
  EcatMasterSRBDestroy(client);
  EcatChannelClose(listening);
}

}  // namespace
