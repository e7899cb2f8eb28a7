// Hot connect: groups from loaded ENIs (HotConnect sections, or segments),
// the choice between groups and the sliding search over scan records written
// by hand into a loaded master, and the validation around them.
#include "src_impl/ecathotconnect/ecathotconnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src_impl/ecatexplicit/ecatexplicit.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_sm_test::Options;
using ecat_sm_test::SmBench;

// Per slave of a plain ENI: the Slave element's attributes and what goes
// inside it after the init commands.
struct SlaveXml {
  std::string attributes;
  std::string inside;
};

std::string GroupEni(const std::vector<SlaveXml>& slaves) {
  std::string xml = ecat_sm_test::PlainEni(slaves.size());
  std::size_t at = 0;
  for (std::size_t k = 0; k < slaves.size(); ++k) {
    at = xml.find("<Slave><Info>", at);
    xml.replace(at, 7, "<Slave " + slaves[k].attributes + ">");
    at = xml.find("</Slave>", at);
    xml.insert(at, slaves[k].inside);
    at += slaves[k].inside.size() + 8;
  }
  return xml;
}

std::string Segment(int segment, int sub, int hotPlug, int alias = 0) {
  return "HotPlug=\"" + std::to_string(hotPlug) + "\" Segment=\"" + std::to_string(segment) + "\" SegmentSubIndex=\"" +
         std::to_string(sub) + "\" Alias=\"" + std::to_string(alias) + "\"";
}

std::string Group(int members) {
  return "<HotConnect><GroupMemberCnt>" + std::to_string(members) + "</GroupMemberCnt></HotConnect>";
}

bool Traced(SmBench& bench, const std::string& text) { return ecat_test::LinesWith(bench.TakeTrace(), text) > 0; }

// Through the loader: the ENI's HotConnect section, and segments.
TEST(HotConnectGroups, LoadedFromTheEni) {
  struct Case {
    const char* text;
    std::vector<SlaveXml> slaves;
    std::vector<int> members;  // per slave: its group's member count, 0 none
    uint16_t aliasCommands;    // of the one group
  };
  const std::string base = Segment(0, 0, 0);
  const Case cases[] = {
      {"an ENI group of two from the second slave",
       {{base, ""}, {base, Group(2)}, {base, ""}, {base, ""}}, {0, 2, 0, 0}, 0},
      {"segments 0,0,1,1,1 with HotPlug on segment 1: one group of three",
       {{Segment(0, 0, 0), ""}, {Segment(0, 1, 0), ""}, {Segment(1, 0, 1, 7), ""}, {Segment(1, 1, 1), ""},
        {Segment(1, 2, 1), ""}},
       {0, 0, 3, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    auto options = Options(GroupEni(c.slaves), false);
    options.configure = [](EcatIniParams& p) { p.eepromValidateTimeout = 25; };
    SmBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* m = bench.Master();
    ASSERT_EQ(m->slaveCount, c.members.size()) << c.text;
    for (uint16_t k = 0; k < m->slaveCount; ++k) {
      const EcatSlaveHotConnectGroup* g = m->slaves[k]->hotConnectGroup;
      EXPECT_EQ(g != nullptr ? g->memberCount : 0, c.members[k]) << c.text << " slave " << k;
      if (g == nullptr) continue;
      for (uint16_t i = 0; i < g->memberCount; ++i) EXPECT_EQ(g->members[i], m->slaves[k + i]) << c.text;
      ASSERT_EQ(g->commands->count, c.aliasCommands) << c.text;
      if (c.aliasCommands == 0) continue;
      // The EEPROM read of the alias word, without working counter, retries
      // or cycle wait; the answer validated until the EEPROM time-out.
      const EcatCommandInitPart& request = g->commands->commands[0]->init;
      const EcatCommandInitPart& answer = g->commands->commands[1]->init;
      const uint32_t unchecked = DESC_INITCMD_CNT | DESC_INITCMD_RETRIES | DESC_INITCMD_REQUIRES;
      EXPECT_EQ(request.cmd, ECAT_CMD_APWR) << c.text;
      EXPECT_EQ(request.address[2] | request.address[3] << 8, 0x0502) << c.text;
      EXPECT_EQ(std::vector<uint8_t>(request.data, request.data + request.dataLength),
                (std::vector<uint8_t>{0x00, 0x01, 0x04, 0x00, 0x00, 0x00}))
          << c.text;
      EXPECT_EQ(request.validateDataLength, 0u) << c.text;
      EXPECT_EQ(request.flags & unchecked, 0u) << c.text;
      EXPECT_EQ(answer.cmd, ECAT_CMD_APRD) << c.text;
      EXPECT_EQ(answer.address[2] | answer.address[3] << 8, 0x0502) << c.text;
      EXPECT_EQ(answer.dataLength, 8u) << c.text;
      EXPECT_EQ(std::vector<uint8_t>(answer.validateData, answer.validateData + answer.validateDataLength),
                (std::vector<uint8_t>{0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00}))
          << c.text;
      EXPECT_EQ(std::vector<uint8_t>(answer.validateMask, answer.validateMask + answer.validateMaskLength),
                (std::vector<uint8_t>{0x00, 0xA1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))
          << c.text;
      EXPECT_EQ((answer.flags & DESC_INITCMD_VALIDATE_TIMEOUT) != 0 ? answer.validateTimeout : 0u, 25u) << c.text;
      EXPECT_EQ(answer.flags & unchecked, 0u) << c.text;
    }
  }
}

// The checks of EcatHotConnectInitialize on slave fields set by hand (a
// refused configuration fails the load, which clears the master).
TEST(HotConnectGroups, ConfigurationsAndTheirRefusals) {
  struct Slave {
    uint16_t segment;
    uint16_t sub;
    uint16_t hotPlug;
    uint16_t eniGroup;  // an ENI group of that many members, 0 none
  };
  struct Case {
    const char* text;
    std::vector<Slave> slaves;
    uint32_t result;
    std::vector<int> members;
    std::string line;
  };
  const Case cases[] = {
      {"no groups and no HotPlug", {{0, 0, 0, 0}, {0, 1, 0, 0}}, ECAT_S_NOMOREITEMS, {0, 0}, ""},
      {"an ENI group longer than the rest of the table",
       {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 2, 0, 3}, {0, 3, 0, 0}}, ECAT_E_LOADCONFIGVERIFY, {0, 0, 3, 0},
       "Invalid configuration. HotConnect group contains invalid number of slaves starting with slave 'S3'"},
      {"an ENI group whose member owns a group",
       {{0, 0, 0, 2}, {0, 1, 0, 1}, {0, 2, 0, 0}}, ECAT_E_LOADCONFIGVERIFY, {2, 1, 0},
       "Invalid configuration. HotConnect group contains invalid number of slaves starting with slave 'S1'"},
      {"a numbering from segment 1 is tolerated", {{1, 0, 1, 0}, {1, 1, 1, 0}, {2, 0, 0, 0}}, 0, {2, 0, 0}, ""},
      {"SegmentSubIndex 0, 2", {{0, 0, 1, 0}, {0, 2, 1, 0}}, ECAT_E_LOADCONFIGVERIFY, {0, 0},
       "Invalid configuration. Wrong 'SegmentSubIndex' value is used for the slave 'S2'"},
      {"segment 0, then 2", {{0, 0, 1, 0}, {2, 0, 1, 0}}, ECAT_E_LOADCONFIGVERIFY, {0, 0},
       "Invalid configuration. Wrong 'Segment' value is used for the slave 'S2'"},
      {"a first segment above 1", {{2, 0, 1, 0}}, ECAT_E_LOADCONFIGVERIFY, {0},
       "Invalid configuration. Wrong 'Segment' value is used for the slave 'S1'"},
      {"HotPlug changes inside a segment", {{0, 0, 1, 0}, {0, 1, 0, 0}}, ECAT_E_LOADCONFIGVERIFY, {0, 0},
       "Invalid configuration. Wrong 'HotPlug' value is used for the slave 'S2'"},
  };
  for (const Case& c : cases) {
    SmBench bench(Options(ecat_sm_test::PlainEni(c.slaves.size()), false));
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* m = bench.Master();
    for (uint16_t k = 0; k < m->slaveCount; ++k) {
      EcatSlave* slave = m->slaves[k];
      slave->segment = c.slaves[k].segment;
      slave->segmentSubIndex = c.slaves[k].sub;
      slave->hotPlugGroup = c.slaves[k].hotPlug;
      if (c.slaves[k].eniGroup == 0) continue;
      ASSERT_EQ(EcatSlaveHotConnectGroupCreate(&slave->hotConnectGroup), 0u);
      ASSERT_EQ(EcatSlaveHotConnectGroupSetMembersCnt(slave->hotConnectGroup, c.slaves[k].eniGroup), 0u);
    }
    bench.TakeTrace();
    EXPECT_EQ(EcatHotConnectInitialize(m), c.result) << c.text;
    if (!c.line.empty()) {
      EXPECT_TRUE(Traced(bench, c.line)) << c.text;
    }
    for (uint16_t k = 0; k < m->slaveCount; ++k) {
      const EcatSlaveHotConnectGroup* g = m->slaves[k]->hotConnectGroup;
      EXPECT_EQ(g != nullptr ? g->memberCount : 0, c.members[k]) << c.text << " slave " << k;
    }
  }
}

// A loaded master whose slaves are given products (and so the identities
// scanned) by the test: groups built by hand, scan records from a string of
// letters, one position each.
class Search {
 public:
  explicit Search(std::size_t slaves) : bench_(Options(ecat_sm_test::PlainEni(slaves), false)) {}
  EcatMaster* M() { return bench_.Master(); }
  // Slave k's product is the letter.
  void Products(const std::string& letters) {
    for (std::size_t k = 0; k < letters.size(); ++k) M()->slaves[k]->productCode = static_cast<uint8_t>(letters[k]);
  }
  // A group owned by slave first over count slaves; with commands it gets
  // one (never sent: the positions are above Init).
  void Group(uint16_t first, uint16_t count, bool commands) {
    EcatSlaveHotConnectGroup* g = nullptr;
    ASSERT_EQ(EcatSlaveHotConnectGroupCreate(&g), 0u);
    ASSERT_EQ(EcatSlaveHotConnectGroupSetMembersCnt(g, count), 0u);
    for (uint16_t k = 0; k < count; ++k) g->members[k] = M()->slaves[first + k];
    if (commands) {
      EcatCommand* c = nullptr;
      DescInitCmd desc{};
      desc.cmd = ECAT_CMD_APRD;
      desc.flags = DESC_INITCMD_CMD;
      ASSERT_EQ(EcatCommandInitCreate(ECAT_CMD_KIND_INIT, &desc, &c), 0u);
      ASSERT_EQ(EcatSlaveHotConnectGroupAddIdentifyCmd(g, c), 0u);
    }
    M()->slaves[first]->hotConnectGroup = g;
  }
  // Positions in Pre-Operational with these products; station addresses
  // those of the slaves listed (by default the first slave's, so that a
  // group with commands identifies itself anywhere).
  void Bus(const std::string& letters, uint16_t station = 0x1001) {
    ASSERT_EQ(EcatMasterScanResize(M(), static_cast<uint16_t>(letters.size())), 0u);
    for (std::size_t p = 0; p < letters.size(); ++p) {
      EcatScanRecord& r = M()->scanRecords[p];
      r = EcatScanRecord{};
      r.flags = ECAT_SCAN_SII_IDENTITY | ECAT_SCAN_AL_STATUS | ECAT_SCAN_ADDRESS_USABLE;
      r.vendorId = 2;
      r.productCode = static_cast<uint8_t>(letters[p]);
      r.alStatus = ECAT_STATE_PREOP;
      r.stationAddress = station;
      r.slaveIndex = ECAT_SCAN_NO_SLAVE;
    }
    for (uint16_t k = 0; k < M()->slaveCount; ++k) EcatSlaveSetActiveIndexPos(M()->slaves[k], ECAT_SLAVE_NOT_PLACED);
  }
  uint16_t Run() {
    uint16_t found = 0xFFFF;
    EXPECT_EQ(EcatHotConnectRunIdentification(M(), &found), 1u);
    return found;
  }
  uint16_t Position(uint16_t slave) { return M()->slaves[slave]->activePosition; }

 private:
  SmBench bench_;
};

constexpr uint16_t kNone = ECAT_SLAVE_NOT_PLACED;

// The examples of the choice: the chosen group takes the positions both
// could have.
TEST(HotConnectSearch, TheGroupChosenFirstTakesThePlace) {
  struct Case {
    const char* text;
    uint16_t firstCount;
    bool firstCommands;
    uint16_t secondCount;
    bool secondCommands;
    const char* bus;
    uint16_t firstAt;
    uint16_t secondAt;
  };
  const Case cases[] = {
      {"A (2, commands) before B (5, none): B", 2, true, 5, false, "XXXXX", kNone, 0},
      {"A (5, none) before B (2, commands): B", 5, false, 2, true, "XXXXX", kNone, 0},
      {"A (3, none) before B (3, none): A", 3, false, 3, false, "XXX", 0, kNone},
  };
  for (const Case& c : cases) {
    Search s(7);
    s.Products("XXXXXXX");
    s.Group(0, c.firstCount, c.firstCommands);
    s.Group(c.firstCount, c.secondCount, c.secondCommands);
    // The group with commands identifies itself by its first slave's address.
    s.Bus(c.bus, static_cast<uint16_t>(0x1001 + (c.firstCommands ? 0 : c.firstCount)));
    const uint16_t placed = s.Run();
    EXPECT_EQ(s.Position(0), c.firstAt) << c.text;
    EXPECT_EQ(s.Position(c.firstCount), c.secondAt) << c.text;
    EXPECT_EQ(placed, (c.firstAt != kNone ? c.firstCount : 0) + (c.secondAt != kNone ? c.secondCount : 0)) << c.text;
  }
}

TEST(HotConnectSearch, SlidesOnePositionAtATime) {
  struct Case {
    const char* text;
    const char* products;  // of the group's three slaves
    const char* bus;
    uint16_t at;
  };
  const Case cases[] = {
      {"at the start", "ABC", "ABCZ", 0},
      {"at positions 4-6 after partial matches", "ABC", "ABZAABC", 4},
      // Advancing by the number matched would jump from 0 to 2 and miss it.
      {"[X, X, Y] behind another X", "XXY", "XXXY", 1},
      {"not on the bus", "ABC", "ABZABZ", kNone},
      {"a bus shorter than the group", "ABC", "AB", kNone},
  };
  for (const Case& c : cases) {
    Search s(3);
    s.Products(c.products);
    s.Group(0, 3, false);
    s.Bus(c.bus);
    EXPECT_EQ(s.Run(), c.at != kNone ? 3u : 0u) << c.text;
    for (uint16_t k = 0; k < 3; ++k)
      EXPECT_EQ(s.Position(k), c.at != kNone ? c.at + k : kNone) << c.text << " member " << k;
  }
}

TEST(HotConnectSearch, AGroupAlreadyPlacedIsNotSearchedAgain) {
  Search s(3);
  s.Products("ABC");
  s.Group(0, 3, false);
  s.Bus("ABCABC");
  EcatSlaveSetActiveIndexPos(s.M()->slaves[0], 3);
  EXPECT_EQ(s.Run(), 0u);
  EXPECT_EQ(s.Position(1), kNone);
}

// The whole validation: groups first, then the mandatory slaves in table
// order on the positions left.
TEST(HotConnectSearch, ValidationAroundTheGroups) {
  struct Case {
    const char* text;
    const char* bus;
    uint32_t valid;
    uint16_t placed;
    std::vector<uint16_t> positions;  // of the four slaves
  };
  // Table: mandatory M, group [G, H], mandatory N.
  const Case cases[] = {
      {"in the configured order", "MGHN", 1, 4, {0, 1, 2, 3}},
      {"the group elsewhere than configured", "GHMN", 1, 4, {2, 0, 1, 3}},
      {"the group absent", "MN", 1, 2, {0, kNone, kNone, 1}},
      {"a mandatory slave absent", "GHM", 0, 2, {kNone, 0, 1, kNone}},
  };
  for (const Case& c : cases) {
    Search s(4);
    s.Products("MGHN");
    s.Group(1, 2, false);
    s.Bus(c.bus);
    uint16_t placed = 0;
    EXPECT_EQ(EcatMasterValidateActiveSlaves(s.M(), &placed), c.valid) << c.text;
    EXPECT_EQ(placed, c.placed) << c.text;
    for (uint16_t k = 0; k < 4; ++k) EXPECT_EQ(s.Position(k), c.positions[k]) << c.text << " slave " << k;
  }
}

}  // namespace
