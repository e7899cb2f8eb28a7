// Propagation-delay arithmetic on hand-computed answers: port links, the
// incoming port, the bus tree of lines and branches, hop delays with their
// 250 ns defaults, sums relative to the reference, and the 0x9019 lines.
#include "src_impl/ecatdcsync/ecatdcdelay.h"

#include <gtest/gtest.h>

#include <vector>

#include "ecatmqel/ecat_result.h"

namespace {

constexpr uint16_t kNo = ECAT_DC_NO_SLAVE;
constexpr uint16_t kPort0 = 0x0010u;
constexpr uint16_t kPort1 = 0x0020u;
constexpr uint16_t kPort3 = 0x0080u;

TEST(DcPorts, LinkOrCommunicationBitConnectsAPort) {
  struct Case {
    const char* text;
    uint16_t dlStatus;
    uint8_t connected[4];
    uint8_t links;
  };
  const Case cases[] = {
      {"nothing", 0x0000, {0, 0, 0, 0}, 0},
      {"link bits", 0x00F0, {1, 1, 1, 1}, 4},
      {"communication bits", 0xAA00, {1, 1, 1, 1}, 4},
      {"port 0 by communication, port 3 by link", 0x0280, {1, 0, 0, 1}, 2},
      {"loop-closed bits alone are no link", 0x5500, {0, 0, 0, 0}, 0},
      {"port 2 by communication only", 0x2000, {0, 0, 1, 0}, 1},
  };
  for (const Case& c : cases) {
    for (uint8_t port = 0; port < 4; ++port)
      EXPECT_EQ(EcatSlaveIsPortConnected(c.dlStatus, port), c.connected[port]) << c.text << " port " << int{port};
    EXPECT_EQ(EcatSlaveIsPortConnected(c.dlStatus, 4), 0u) << c.text;
    EXPECT_EQ(EcatSlaveGetLinkCnt(c.dlStatus), c.links) << c.text;
  }
}

TEST(DcPorts, IncomingPortIsTheEarliestConnectedOne) {
  struct Case {
    const char* text;
    uint16_t dlStatus;
    uint32_t times[4];
    uint8_t incoming;
  };
  const Case cases[] = {
      {"line: port 0 first", kPort0 | kPort1, {100, 900, 0, 0}, 0},
      {"fed from port 1 (second segment)", kPort0 | kPort1, {900, 100, 0, 0}, 1},
      {"earlier time on a port without link is ignored", kPort0 | kPort1, {500, 900, 1, 0}, 0},
      {"ties: port 0", kPort0 | kPort1 | kPort3, {7, 7, 0, 7}, 0},
      {"no clock: all zero, port 0", kPort0 | kPort1, {0, 0, 0, 0}, 0},
      {"no connected port: port 0", 0, {5, 1, 2, 3}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EcatSlaveGetIncommingPort(c.dlStatus, c.times), c.incoming) << c.text;
}

TEST(DcDelays, HopDelayFormulaAndItsDefaults) {
  struct Case {
    const char* text;
    uint32_t tP, tI, tQ, loop;
    uint32_t hop;
  };
  const Case cases[] = {
      {"first port after the incoming one", 2140, 1000, 1000, 620, 260},
      {"behind an earlier branch (B = tQ - tI)", 3000, 1000, 2400, 1, 299},
      {"odd difference rounds down", 1011, 1000, 1000, 2, 4},
      {"child slower than the parent saw: absolute value", 1100, 1000, 1000, 400, 150},
      {"parent latched nothing on that port", 0, 1000, 1000, 620, 250},
      {"parent without clock", 2140, 0, 0, 620, 250},
      {"child without clock (loop 0)", 2140, 1000, 1000, 0, 250},
      {"times across the counter's top", 0xFFFFFFFFu, 1, 1, 1, 0x7FFFFFFEu},
  };
  for (const Case& c : cases) EXPECT_EQ(EcatDCSyncHopDelay(c.tP, c.tI, c.tQ, c.loop), c.hop) << c.text;
}

struct Topology {
  const char* text;
  std::vector<EcatDCPortRecord> ports;
  uint16_t reference;
  std::vector<uint16_t> parents;
  std::vector<uint32_t> hops;
  std::vector<uint32_t> delays;  // 0x0928 values relative to the reference
};

// A line S0 - S1 - S2: the frame reaches S1 310 ns after S0's port 0 and
// S2 310 ns after that; each turn back costs the tail 300 ns, each hop back
// 210 ns. Hops: (1140 - 620) / 2 = 260 and (620 - 1) / 2 = 309.
std::vector<EcatDCPortRecord> Line() {
  return {{{1000, 2140, 0, 0}, kPort0 | kPort1}, {{5000, 5620, 0, 0}, kPort0 | kPort1}, {{7000, 0, 0, 0}, kPort0}};
}

// S0 - S1, S1 with a branch of two on port 3 (S2 - S3) and S4 on port 1.
// S1 sees the branch come back after 1400 ns and port 1 after 2000 ns.
std::vector<EcatDCPortRecord> Tree() {
  return {{{100, 2700, 0, 0}, kPort0 | kPort1},
          {{1000, 3000, 0, 2400}, kPort0 | kPort1 | kPort3},
          {{2000, 2600, 0, 0}, kPort0 | kPort1},
          {{3000, 0, 0, 0}, kPort0},
          {{4000, 0, 0, 0}, kPort0}};
}

TEST(DcDelays, TopologiesGiveHandComputedDelays) {
  std::vector<EcatDCPortRecord> middleWithoutClock = Line();
  middleWithoutClock[1].receiveTime[0] = middleWithoutClock[1].receiveTime[1] = 0;
  std::vector<EcatDCPortRecord> firstWithoutClock = Line();
  firstWithoutClock[0].receiveTime[0] = firstWithoutClock[0].receiveTime[1] = 0;
  std::vector<EcatDCPortRecord> branchWithoutClock = Tree();
  branchWithoutClock[2].receiveTime[0] = branchWithoutClock[2].receiveTime[1] = 0;
  std::vector<EcatDCPortRecord> unusedPorts = Line();
  unusedPorts[2].dlStatus = kPort0 | 0x0040u | kPort3;  // links on 2 and 3, nothing behind them
  unusedPorts[2].receiveTime[3] = 7050;
  unusedPorts[2].receiveTime[2] = 7100;  // loop 100: hop (620 - 100) / 2
  const Topology cases[] = {
      {"line, reference first", Line(), 0, {kNo, 0, 1}, {0, 260, 309}, {0, 260, 569}},
      {"line, reference second: the first gets 0", Line(), 1, {kNo, 0, 1}, {0, 260, 309}, {0, 0, 309}},
      {"tree: S1's branch on port 3, then port 1", Tree(), 0, {kNo, 0, 1, 2, 1},
       {0, 300, 400, 299, 299}, {0, 300, 700, 999, 1999}},
      {"tree relative to the branch's head", Tree(), 2, {kNo, 0, 1, 2, 1},
       {0, 300, 400, 299, 299}, {0, 0, 0, 299, 1299}},
      {"middle slave without clock: 250 on both sides", middleWithoutClock, 0, {kNo, 0, 1},
       {0, 250, 250}, {0, 250, 500}},
      {"first slave without clock, reference second", firstWithoutClock, 1, {kNo, 0, 1}, {0, 250, 309},
       {0, 0, 309}},
      // S1 latched its ports, so the branch's time is measured even when
      // the branch's head has no clock.
      {"branch head without clock", branchWithoutClock, 0, {kNo, 0, 1, 2, 1}, {0, 300, 250, 250, 299},
       {0, 300, 550, 800, 1999}},
      {"links without slaves behind them", unusedPorts, 0, {kNo, 0, 1}, {0, 260, 260}, {0, 260, 520}},
  };
  for (const Topology& c : cases) {
    std::vector<EcatDCTopologyNode> nodes(c.ports.size());
    EcatDCDelayFault fault{};
    ASSERT_EQ(EcatDCSyncCalcPropDelays(static_cast<uint16_t>(c.ports.size()), c.ports.data(), 0, 0, 0, nodes.data(),
                                       &fault),
              0u)
        << c.text << " slave " << fault.slave;
    for (std::size_t k = 0; k < c.ports.size(); ++k) {
      EXPECT_EQ(nodes[k].parent, c.parents[k]) << c.text << " slave " << k;
      EXPECT_EQ(nodes[k].hop, c.hops[k]) << c.text << " slave " << k;
      EXPECT_EQ(EcatDCSyncDelayOf(nodes.data(), static_cast<uint16_t>(k), c.reference), c.delays[k])
          << c.text << " slave " << k;
    }
  }
}

TEST(DcDelays, TreeLinksAndBranchCounts) {
  const std::vector<EcatDCPortRecord> ports = Tree();
  std::vector<EcatDCTopologyNode> nodes(ports.size());
  ASSERT_EQ(EcatSlaveCalcSlavesOnPorts(5, ports.data(), 0, 0, nodes.data(), nullptr), 0u);
  EXPECT_EQ(nodes[0].child[1], 1u);
  EXPECT_EQ(nodes[1].child[3], 2u);
  EXPECT_EQ(nodes[1].child[1], 4u);
  EXPECT_EQ(nodes[2].child[1], 3u);
  EXPECT_EQ(nodes[1].child[2], kNo);
  const uint16_t behind[] = {4, 3, 1, 0, 0};
  for (uint16_t k = 0; k < 5; ++k) EXPECT_EQ(EcatSlaveCalcConnectedSlaves(nodes.data(), 5, k), behind[k]) << k;
  EXPECT_EQ(EcatSlaveCalcConnectedSlaves(nodes.data(), 5, 5), 0u);
}

// Cable redundancy, a ring of four broken between S1 and S2: the main side
// reaches S0 and S1. The second adapter's frames enter S3 by port 1, pass it
// unprocessed to S2 (only port 1 linked), turn there and are processed by S2,
// then by S3 through its port 0. S2 gets half the answer delay (4000 ns) as
// its hop; S3's own clock sees the round trip through S2 (950 ns), less S2's
// loop (1 with one port), halved.
TEST(DcDelays, SecondSegmentStartsAtTheSplitWithHalfTheAnswerDelay) {
  const std::vector<EcatDCPortRecord> ring = {{{1000, 1620, 0, 0}, kPort0 | kPort1},
                                              {{3000, 0, 0, 0}, kPort0},
                                              {{0, 5000, 0, 0}, kPort1},
                                              {{7950, 7000, 0, 0}, kPort0 | kPort1}};
  std::vector<EcatDCTopologyNode> nodes(4);
  ASSERT_EQ(EcatDCSyncCalcPropDelays(4, ring.data(), 0, 2, 4000, nodes.data(), nullptr), 0u);
  EXPECT_EQ(nodes[2].parent, kNo);
  EXPECT_EQ(nodes[2].incoming, 1u);
  EXPECT_EQ(nodes[3].parent, 2u);
  EXPECT_EQ(nodes[2].child[1], 3u);
  EXPECT_EQ(nodes[3].incoming, 1u);
  EXPECT_EQ(nodes[2].hop, 4000u);
  EXPECT_EQ(nodes[3].hop, (950u - 1u) / 2u);
  EXPECT_EQ(EcatDCSyncDelayOf(nodes.data(), 1, 0), (620u - 1u) / 2u);
  EXPECT_EQ(EcatDCSyncDelayOf(nodes.data(), 2, 0), 4000u);
  EXPECT_EQ(EcatDCSyncDelayOf(nodes.data(), 3, 0), 4000u + 474u);
  EXPECT_EQ(EcatSlaveCalcConnectedSlaves(nodes.data(), 4, 2), 1u);

  struct Case {
    const char* text;
    std::vector<EcatDCPortRecord> ports;
    uint16_t splitAt;
    uint32_t code;
    uint16_t slave;     // of the fault
    uint32_t lastHop;   // without a fault
  };
  std::vector<EcatDCPortRecord> noPort0 = ring;
  noPort0[3] = {{0, 7000, 0, 0}, kPort1};
  std::vector<EcatDCPortRecord> unlatched = ring;
  unlatched[3].receiveTime[0] = 0;
  const Case cases[] = {
      {"without the split S1 has no port left for S2", ring, 0, ECAT_E_DCDELAYCALC, 2, 0},
      {"behind the split a slave without link on port 0", noPort0, 2, ECAT_E_DCDELAYCALC, 3, 0},
      {"behind the split a port 0 that latched nothing", unlatched, 2, 0, 0, ECAT_DC_DEFAULT_HOP_NS},
  };
  for (const Case& c : cases) {
    EcatDCDelayFault fault{};
    ASSERT_EQ(EcatDCSyncCalcPropDelays(4, c.ports.data(), 0, c.splitAt, 4000, nodes.data(), &fault), c.code) << c.text;
    if (c.code != 0) {
      EXPECT_EQ(fault.slave, c.slave) << c.text;
      EXPECT_EQ(fault.connected, 0u) << c.text;
    } else {
      EXPECT_EQ(nodes[3].hop, c.lastHop) << c.text;
    }
  }
}

TEST(DcDelays, BadAnswersGiveTheFaultLineNeverAnIndexOutside) {
  struct Case {
    const char* text;
    std::vector<EcatDCPortRecord> ports;
    uint64_t cycleNs;
    uint16_t slave;
    uint8_t connected;
    uint32_t delta;
  };
  std::vector<EcatDCPortRecord> noLink = Line();
  noLink[1].dlStatus = 0;
  std::vector<EcatDCPortRecord> outOfOrder = Line();
  outOfOrder[1].receiveTime[1] = 0x90000000u;  // loop above 2^31
  std::vector<EcatDCPortRecord> tooManySlaves = Line();
  tooManySlaves[1].dlStatus = kPort0;  // the line ends at S1, yet S2 answered
  const Case cases[] = {
      {"slave without link", noLink, 0, 1, 0, 0},
      {"loop above twice a 500 ns cycle", Line(), 500, 0, 1, 1140},
      {"loop time at 2^31 and above, even without cycle", outOfOrder, 0, 1, 1, 0x90000000u - 5000u},
      {"more slaves than the links lead to", tooManySlaves, 0, 2, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<EcatDCTopologyNode> nodes(c.ports.size());
    EcatDCDelayFault fault{0xEEEE, 9, 9};
    EXPECT_EQ(EcatDCSyncCalcPropDelays(static_cast<uint16_t>(c.ports.size()), c.ports.data(), c.cycleNs, 0, 0,
                                       nodes.data(), &fault),
              ECAT_E_DCDELAYCALC)
        << c.text;
    EXPECT_EQ(fault.slave, c.slave) << c.text;
    EXPECT_EQ(fault.connected, c.connected) << c.text;
    EXPECT_EQ(fault.delta, c.delta) << c.text;
  }
  // The loop check is skipped without a cycle time; a loop of exactly twice
  // the cycle passes.
  std::vector<EcatDCTopologyNode> nodes(3);
  const std::vector<EcatDCPortRecord> line = Line();
  EXPECT_EQ(EcatDCSyncCalcPropDelays(3, line.data(), 0, 0, 0, nodes.data(), nullptr), 0u);
  EXPECT_EQ(EcatDCSyncCalcPropDelays(3, line.data(), 570, 0, 0, nodes.data(), nullptr), 0u);
  // Only the low 32 bits of the cycle count: 2^32 + 500 checks against 1000.
  EXPECT_EQ(EcatDCSyncCalcPropDelays(3, line.data(), 0x100000000ull + 500u, 0, 0, nodes.data(), nullptr),
            ECAT_E_DCDELAYCALC);
  EXPECT_EQ(EcatDCSyncCalcPropDelays(3, nullptr, 0, 0, 0, nodes.data(), nullptr), ECAT_E_INVALIDPOINTER);
}

}  // namespace
