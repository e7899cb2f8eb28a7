// The EoE block against the simulator's EoE server through real frames, the
// host's side played by the in-memory TAP: a 1,500-byte frame of the host
// reaches a slave in its fragments byte-identical, a slave's frame for the
// host is reassembled by the master, and a slave's broadcast reaches the
// other slave and the host; IP settings go as init data of a transition and
// their answer ends or reports them. As root, in a private network
// namespace, the host pings the simulated slave's IP host through a real TAP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/eoe/ecateoe_simline.h"
#include "qel_test_support/ecat_netns.h"
#include "qel_test_support/ecat_tshark.h"

namespace {

using namespace ecat_eoe_test;

TEST(EoEOnTheBus, ALargeHostFrameArrivesWholeInItsFragments) {
  Line line(2);
  ASSERT_TRUE(line.bus.Ready());
  EXPECT_EQ(line.tap->Counts().ups, 1);
  const Bytes behindFirst = Mac(0x41);
  EcatEoEAddMacAddress(EcatEoEBlockOfSlave(line.bus.Master()->slaves[0]), behindFirst.data(), 0);
  const Bytes frame = Frame(behindFirst, Bytes(kTapMac.begin(), kTapMac.end()), 1500, 9);
  ASSERT_TRUE(line.tap->Inject(frame));
  // 16 fragments, one per period.
  line.Run(20);
  ASSERT_EQ(line.heard[0].size(), 1u);
  EXPECT_EQ(line.heard[0][0], frame);
  EXPECT_TRUE(line.heard[1].empty());
}

TEST(EoEOnTheBus, ASlaveFrameForTheHostIsReassembled) {
  Line line(2);
  ASSERT_TRUE(line.bus.Ready());
  const Bytes frame = Frame(Bytes(kTapMac.begin(), kTapMac.end()), Mac(0x42), 1500, 5);
  ASSERT_TRUE(line.Server(1)->SendFrame(frame, 1));
  line.Run(40);
  EXPECT_EQ(line.tap->TakeWritten(), std::vector<Bytes>{frame});
  EXPECT_TRUE(line.heard[0].empty()) << "a frame for the host goes nowhere else";
  EXPECT_EQ(EcatEoEFindMACAddress(EcatEoEBlockOfSlave(line.bus.Master()->slaves[1]), Mac(0x42).data()), 1);
}

TEST(EoEOnTheBus, ASlaveBroadcastReachesTheOtherSlaveAndTheHost) {
  Line line(2);
  ASSERT_TRUE(line.bus.Ready());
  const Bytes frame = Frame(kBroadcastMac, Mac(0x43), 300, 2);
  ASSERT_TRUE(line.Server(0)->SendFrame(frame, 0));
  line.Run(20);
  EXPECT_EQ(line.tap->TakeWritten(), std::vector<Bytes>{frame});
  ASSERT_EQ(line.heard[1].size(), 1u);
  EXPECT_EQ(line.heard[1][0], frame);
  EXPECT_TRUE(line.heard[0].empty());
}

// One EoE fragment as a dissector shows it.
struct Decoded {
  uint32_t mailboxLength, type, port, fragmentNo, offset, frameNo, last;
  bool operator==(const Decoded&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Decoded& d) {
  return out << "{length " << d.mailboxLength << " type " << d.type << " port " << d.port << " fragment "
             << d.fragmentNo << " offset " << d.offset << " frame " << d.frameNo << " last " << d.last << "}";
}

// A 1,500-byte frame through space 122 as the dissector shows it: 16
// fragments of 96 bytes, the first announcing 47 units (1,504 bytes), the
// last of 60 bytes with the last bit.
std::vector<Decoded> LargeFrameFragments(uint32_t port, uint32_t frameNo) {
  std::vector<Decoded> out;
  for (uint32_t i = 0; i < 16; ++i)
    out.push_back({i < 15 ? 100u : 64u, 0, port, i, i == 0 ? 1504u : 96u * i, frameNo, i == 15 ? 1u : 0u});
  return out;
}

// Both directions are captured; a standard dissector decodes every fragment
// header without a warning and shows what was sent.
TEST(EoEOnTheBus, EveryFragmentHeaderDecodesInADissector) {
  Line line(1);
  ASSERT_TRUE(line.bus.Ready());
  const Bytes tapMac(kTapMac.begin(), kTapMac.end()), behind = Mac(0x41);
  EcatEoEAddMacAddress(line.Block(0), behind.data(), 3);
  // A local experimental EtherType: the dissector shows the payload as data.
  auto plain = [](Bytes f) {
    f[12] = 0x88;
    f[13] = 0xB5;
    return f;
  };
  const std::string path = ::testing::TempDir() + "/eoe_fragments_" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(line.bus.Driver().Capture(path.c_str()));
  ASSERT_TRUE(line.tap->Inject(plain(Frame(behind, tapMac, 1500, 9))));
  line.Run(20);
  ASSERT_TRUE(line.Server(0)->SendFrame(plain(Frame(tapMac, Mac(0x42), 1500, 5)), 1));
  line.Run(20);
  ASSERT_TRUE(line.bus.Driver().StopCapture());
  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  const bool ran = ecat_test::Tshark(path,
                                     {"ecat_mailbox.length", "ecat_mailbox.eoe.fraghead", "ecat_mailbox.eoe.type",
                                      "ecat_mailbox.eoe.fragno", "ecat_mailbox.eoe.offset", "ecat_mailbox.eoe.frame",
                                      "ecat_mailbox.eoe.last"},
                                     &frames, &why, "ecat_mailbox.eoe");
  std::remove(path.c_str());
  if (!ran) GTEST_SKIP() << "dissector's view not checked: " << why;
  std::vector<Decoded> seen;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const ecat_test::TsharkFrame& f = frames[i];
    EXPECT_FALSE(f.malformed) << "frame " << i;
    EXPECT_FALSE(f.expertWarning) << "frame " << i;
    auto at = [&](std::size_t k) { return ecat_test::Numbers(f.fields[k]).at(0); };
    // The header's four bytes in wire order: the port is the first byte's
    // high half.
    const uint32_t head = static_cast<uint32_t>(std::stoul(f.fields[1], nullptr, 16));
    const Decoded d{at(0), at(2), head >> 28, at(3), at(4), at(5), at(6)};
    // A write is captured as sent and as answered.
    if (seen.empty() || !(seen.back() == d)) seen.push_back(d);
  }
  std::vector<Decoded> expected = LargeFrameFragments(3, 0);
  const std::vector<Decoded> back = LargeFrameFragments(1, 0);
  expected.insert(expected.end(), back.begin(), back.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(line.tap->TakeWritten().size(), 1u);
  EXPECT_EQ(line.heard[0].size(), 1u);
}

TEST(EoEOnTheBus, IpSettingsGoAsInitDataAndTheirAnswerIsRead) {
  struct Case {
    const char* text;
    uint16_t result;  // the simulated slave's answer
    bool taken;
  };
  const Case cases[] = {{"accepted", 0, true}, {"refused with result 1", 1, false}};
  const std::array<uint8_t, 4> ip = {192, 168, 10, 2}, mask = {255, 255, 255, 0};
  for (const Case& c : cases) {
    Line line(1);
    ASSERT_TRUE(line.bus.Ready()) << c.text;
    line.Server(0)->ScriptIpResult(c.result);
    ASSERT_TRUE(QueueIpInit(line, 0, SetIpParameters(ip, mask))) << c.text;
    EXPECT_EQ(line.State(0), ECAT_MBX_STATE_INITCMDS) << c.text;
    EXPECT_EQ(EcatMailBoxEoEIsInitData(line.Block(0)), 1u) << c.text;
    // One fragment: its returned write empties the ring and ends init.
    EXPECT_EQ(line.RunUntilReady(0, 10), 1) << c.text;
    EXPECT_EQ(EcatMailBoxEoEIsInitData(line.Block(0)), 0u) << c.text;
    line.Run(4);  // the answer read
    EXPECT_EQ(line.Server(0)->Settings().ip == ip, c.taken) << c.text;
    const std::vector<std::string> trace = line.Trace();
    const bool written = std::find(trace.begin(), trace.end(), "Slave: 4097: EoE: IP settings error response 1.") !=
                         trace.end();
    EXPECT_EQ(written, !c.taken) << c.text << ::testing::PrintToString(trace);
  }
}

TEST(EoEOnTheBus, ASlaveThatNeverTakesItsMailboxDropsTheFrameOnThe30thAttempt) {
  Line line(1);
  ASSERT_TRUE(line.bus.Ready());
  // The slave's application stops: the first fragment fills its SM-out and
  // stays there, every later write finds it full.
  ASSERT_EQ(line.bus.Segment().StallPdi(0, true), ecatsim::SimStatus::Ok);
  const Bytes tapMac(kTapMac.begin(), kTapMac.end());
  ASSERT_TRUE(line.tap->Inject(Frame(Mac(0x61), tapMac, 60, 1)));
  ASSERT_TRUE(line.tap->Inject(Frame(Mac(0x62), tapMac, 60, 2)));
  line.Run(1);  // the first frame, taken by the sync manager
  line.Trace();
  // The second frame's attempts: 29 writes that fail, the 30th drops it.
  int periods = 0;
  std::vector<std::string> trace;
  while (periods < 40 && trace.empty()) {
    line.Run(1);
    ++periods;
    trace = line.Trace();
  }
  EXPECT_EQ(periods, 30);
  EXPECT_EQ(trace, std::vector<std::string>{"Slave: 4097: EoE: RetryCount exceeded"});
  EXPECT_EQ(EcatMailboxEoEGetPriority(line.Block(0)), ECAT_MBX_PRIORITY_IDLE) << "the ring is empty";
}

// As root in a private network namespace: the tunnel is a real TAP with the
// gateway's address, the simulated slave's IP host gets its address as init
// data, and the host's ping reaches it across fragments (1,400 bytes too),
// learning and switching, while a thread plays the mailbox thread.
TEST(EoEThroughTheTunnel, PingReachesTheSimulatedSlavesHost) {
  const std::string why = EcatTestEnterTapNamespace();
  if (!why.empty()) GTEST_SKIP() << why;
  EcatTestMasterIniFile ini;
  ASSERT_TRUE(ini.Write("[QELMaster]\neoe.gateway.ip=192.168.10.1\neoe.gateway.mask=255.255.255.0\n"));
  Line line(1, true);
  ASSERT_TRUE(line.bus.Ready());
  ASSERT_EQ(EcatEoETunnelIsReady(line.bus.Master()->eoeTunnel), 1u) << ::testing::PrintToString(line.Trace());
  ASSERT_TRUE(QueueIpInit(line, 0, SetIpParameters({192, 168, 10, 2}, {255, 255, 255, 0})));
  // The host's own first frames may wait in the ring before the settings.
  ASSERT_LT(line.RunUntilReady(0, 20), 20);
  std::atomic<bool> stop{false};
  std::thread mailboxThread([&] {
    while (!stop.load()) {
      line.Run(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  EXPECT_EQ(EcatTestPingBothSizes("192.168.10.2"), "");
  stop.store(true);
  mailboxThread.join();
  const auto& hostMac = line.Server(0)->Settings().mac;
  EXPECT_EQ(EcatEoEFindMACAddress(line.Block(0), hostMac.data()), 0u) << "the host's MAC learnt behind the slave";
}

}  // namespace
