// The built-in driver over the stand-in layer, on a veth pair in a private
// network namespace: qel_ec0 is the master's side, ec1 the peer.
#include "qel_frame_driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qel_test_support/ecat_netns.h"

namespace {

using Clock = std::chrono::steady_clock;

// Widens each char on its own, so the result is correct UTF-16 only for ASCII text such as the
// adapter names used here.
std::u16string U16(const char* text) { return std::u16string(text, text + strlen(text)); }
// Points into the string's own buffer. With a temporary, as in Name(U16("qel_ec0")), the pointer
// is valid only until the end of the statement that contains the call.
const EcatDrvChar* Name(const std::u16string& text) { return reinterpret_cast<const EcatDrvChar*>(text.c_str()); }

// Builds a whole Ethernet frame: 12 address bytes, the EtherType with its high byte first (0x88A4
// becomes 0x88, 0xA4), then the fill byte up to length. The length must be at least 14, because
// the header bytes are written without a check.
std::vector<uint8_t> Frame(uint16_t etherType, size_t length, uint8_t fill) {
  std::vector<uint8_t> frame(length, fill);
  for (int i = 0; i < 12; ++i) frame[i] = static_cast<uint8_t>(0x10 + i);
  frame[12] = static_cast<uint8_t>(etherType >> 8);
  frame[13] = static_cast<uint8_t>(etherType);
  return frame;
}

// Collects what the driver hands to its receive callback. The lock guards both vectors, and
// entries with the same index belong to the same frame.
struct Received {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint16_t> channels;

  // Copies the frame under the lock, so the test compares its own bytes whatever becomes of the
  // driver's buffer after the return.
  static void On(void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
    auto* self = static_cast<Received*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->frames.emplace_back(frame, frame + length);
    self->channels.push_back(channel);
    self->arrived.notify_all();
  }
  // The condition is tested before the first sleep, so frames that came in before the call count
  // too. It asks for at least count frames; a caller that needs an exact number must check the
  // size afterwards.
  bool WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, limit, [&] { return frames.size() >= count; });
  }
};

class StandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = EcatTestEnterPrivateNetns();
    if (!skip_.empty()) return;
    std::string output;
    // The MTU of 3000 lets the peer send the 2100-byte frame of the oversize check, which the
    // usual Ethernet MTU of 1500 would refuse.
    if (EcatTestRun("ip link add ec0 type veth peer name ec1 && ip link set ec0 mtu 3000 && "
                    "ip link set ec1 mtu 3000 && ip link set ec0 up && ip link set ec1 up",
                    &output) != 0)
      skip_ = "cannot make a veth pair: " + output;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    EcatDrvSetDeviceLayer(QelFrameDriverStandInLayer());
    ASSERT_EQ(EcatDrvLookup(42, &table_), ECAT_S_NOERROR);
    user_ = table_->UserData;
    peer_ = EcatTestPacketSocket("ec1");
    ASSERT_GE(peer_, 0) << strerror(errno);
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp as well, and then there is no instance to
    // delete.
    if (!skip_.empty()) return;
    if (peer_ >= 0) close(peer_);
    // The instance goes first, while the layer that opened its sockets is still installed.
    EXPECT_EQ(EcatDrvDelete(user_), ECAT_S_NOERROR);
    EcatDrvSetDeviceLayer(nullptr);
  }

  // The frame is sent as it stands, header included. A failed ASSERT here leaves only this helper,
  // not the test that called it.
  void PeerSend(const std::vector<uint8_t>& frame) {
    ASSERT_EQ(send(peer_, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size())) << strerror(errno);
  }
  // Next frame of EtherType 0x88A4 that the peer sees (the kernel may add its
  // own traffic, e.g. IPv6 router solicitations).
  std::vector<uint8_t> PeerReceive() {
    // Polls in slices of 100 ms for 5 seconds at most. On timeout the result is an empty vector,
    // which the caller notices as a wrong size.
    const auto end = Clock::now() + std::chrono::seconds(5);
    uint8_t buffer[4096];
    while (Clock::now() < end) {
      struct pollfd wait = {peer_, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      struct sockaddr_ll from;
      socklen_t size = sizeof from;
      const ssize_t got = recvfrom(peer_, buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr*>(&from), &size);
      // The length is tested first, so bytes 12 and 13 are read only when a full 14-byte header
      // arrived. The packet type keeps out frames sent from ec1 itself.
      if (got >= 14 && from.sll_pkttype != PACKET_OUTGOING && buffer[12] == 0x88 && buffer[13] == 0xA4)
        return std::vector<uint8_t>(buffer, buffer + got);
    }
    return {};
  }

  static std::string skip_;
  tagEcatDriver* table_ = nullptr;
  void* user_ = nullptr;
  int peer_ = -1;
};
std::string StandInTest::skip_;

TEST_F(StandInTest, ListsInterfacesAndOpensOnlyExistingOnes) {
  EcatDrvChar** names = nullptr;
  uint16_t count = 0;
  ASSERT_EQ(table_->GetAdaptersList(table_, &names, &count), ECAT_S_NOERROR);
  std::vector<std::u16string> listed;
  for (uint16_t i = 0; i < count; ++i) listed.emplace_back(reinterpret_cast<const char16_t*>(names[i]));
  EXPECT_NE(std::find(listed.begin(), listed.end(), U16("qel_ec0")), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), U16("qel_ec1")), listed.end());
  // The failure goes to stderr, where the operator looks, naming the adapter.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(table_->Open(user_, Name(U16("qel_nosuch")), 0), ECAT_E_SYSCALL);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Searching backwards from position 0 can match only at the start, so this tests that the output
  // begins with the line.
  EXPECT_EQ(said.rfind("open /dev/qel_nosuch fail, -1\n", 0), 0u) << said;
  EXPECT_NE(said.find("Adapter 'qel_nosuch' does not exist"), std::string::npos) << said;
  // The failed open must leave channel 0 free for a later one.
  ASSERT_EQ(table_->Open(user_, Name(U16("qel_ec0")), 0), ECAT_S_NOERROR);
}

TEST_F(StandInTest, FramesTravelBothWaysAndOnlyEtherCatFramesArrive) {
  ASSERT_EQ(table_->Open(user_, Name(U16("qel_ec0")), 0), ECAT_S_NOERROR);
  Received received;
  ASSERT_EQ(table_->SetCallback(user_, Received::On, &received), ECAT_S_NOERROR);

  // Master to peer: byte-identical except the address rewrite.
  std::vector<uint8_t> frame = Frame(0x88A4, 60, 0x3C);
  // SendFrame rewrites the addresses, so the comparison needs a copy taken before the call.
  const std::vector<uint8_t> original = frame;
  ASSERT_EQ(table_->SendFrame(user_, frame.data(), static_cast<uint16_t>(frame.size()), 0), ECAT_S_NOERROR);
  const std::vector<uint8_t> seen = PeerReceive();
  ASSERT_EQ(seen.size(), original.size());
  // The driver replaces the 0x10 to 0x1B address bytes with a broadcast destination and an
  // all-zero source.
  EXPECT_EQ(std::vector<uint8_t>(seen.begin(), seen.begin() + 6), std::vector<uint8_t>(6, 0xFF));
  EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 6, seen.begin() + 12), std::vector<uint8_t>(6, 0x00));
  EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 12, seen.end()),
            std::vector<uint8_t>(original.begin() + 12, original.end()));

  // Peer to master: other EtherTypes and frames longer than the receive
  // buffer are dropped; the next EtherCAT frame arrives on channel 0, and the
  // frame the master sent itself never does.
  PeerSend(Frame(0x0800, 60, 1));
  PeerSend(Frame(0x88A4, 2100, 2));
  PeerSend(Frame(0x88A4, 64, 3));
  ASSERT_TRUE(received.WaitFor(1, std::chrono::seconds(5)));
  received.WaitFor(2, std::chrono::milliseconds(200));  // anything more would be wrong
  // The callback can still run on the driver's side, so the vectors are read under the lock.
  std::lock_guard<std::mutex> guard(received.lock);
  ASSERT_EQ(received.frames.size(), 1u);
  EXPECT_EQ(received.frames[0], Frame(0x88A4, 64, 3));
  EXPECT_EQ(received.channels[0], 0);
  tagEcatDriverStatistics statistics;
  ASSERT_EQ(table_->GetStatistics(user_, &statistics), ECAT_S_NOERROR);
  EXPECT_EQ(statistics.framesSent, 1u);
  EXPECT_EQ(statistics.framesReceived, 1u);
}

// One instance opens both ends of the pair, so it can receive its own traffic without the peer
// socket.
TEST_F(StandInTest, PolledReceiveAndPromptClose) {
  ASSERT_EQ(table_->Open(user_, Name(U16("qel_ec0")), 0), ECAT_S_NOERROR);
  ASSERT_EQ(table_->Open(user_, Name(U16("qel_ec1")), 1), ECAT_S_NOERROR);
  // Channel 1 (ec1) hears what channel 0 (ec0) sends.
  std::vector<uint8_t> frame = Frame(0x88A4, 60, 7);
  ASSERT_EQ(table_->SendFrame(user_, frame.data(), 60, 0), ECAT_S_NOERROR);
  uint8_t buffer[1514];
  uint16_t length = 0, channel = 1;
  uint32_t rc = ECAT_E_CANTRECVFRAME;
  // The frame may not be there yet. Up to 500 tries with 1 ms between them give it at least half a
  // second before the test fails.
  for (int i = 0; i < 500 && rc != ECAT_S_NOERROR; ++i) {
    rc = table_->RecvFrame(user_, buffer, sizeof buffer, &length, &channel);
    if (rc != ECAT_S_NOERROR) usleep(1000);
  }
  ASSERT_EQ(rc, ECAT_S_NOERROR);
  EXPECT_EQ(length, 60);
  // Byte 59 is the last of the 60, so the fill value there shows that the frame was copied to its
  // end.
  EXPECT_EQ(buffer[59], 7);

  Received received;
  ASSERT_EQ(table_->SetCallback(user_, Received::On, &received), ECAT_S_NOERROR);
  // Waiting reads end within their bound, so close never hangs on a quiet link.
  const auto start = Clock::now();
  ASSERT_EQ(table_->Close(user_), ECAT_S_NOERROR);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
