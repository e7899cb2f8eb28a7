// Explicit identification: the command sets the configuration asks for, and
// the identification of simulated slaves through the worker's full scan (step
// mode: the scan runs on a thread of the bench while this thread drives the
// cycles whose starts the identification waits for).
#include "src_impl/ecatexplicit/ecatexplicit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_sm_test::InitCmd;
using ecat_sm_test::Options;
using ecat_sm_test::Sent;
using ecat_sm_test::SmBench;

// What the configuration adds to slave 1 of three plain slaves.
struct SlaveConfig {
  std::string attributes;     // of the Slave element, e.g. Alias="7"
  std::string identification; // inside Info
  int alControlRetries = -1;  // of its own AL-control write at IP; -1 none
};

// Starts from three plain slaves with station addresses 0x1001 to 0x1003 and edits the finished
// XML text of the middle one, because attributes and Info content are passed as raw text. With an
// empty config the slave carries no identification of its own.
std::string ConfiguredEni(const SlaveConfig& config) {
  std::vector<std::vector<InitCmd>> slaves;
  for (uint16_t k = 0; k < 3; ++k) slaves.push_back(ecat_sm_test::PlainSlave(static_cast<uint16_t>(0x1001 + k)));
  // Only the slave's own AL-control write at IP is touched. A negative value leaves the generated
  // command as it is, so those cases show the default of 3 retries.
  if (config.alControlRetries >= 0) {
    for (InitCmd& c : slaves[1])
      if (c.cmd == ECAT_CMD_FPWR && c.ado == 0x0120 && c.transitions.starts_with("IP")) c.Retries(config.alControlRetries);
  }
  std::string xml = ecat_sm_test::Eni(slaves);
  const std::string name = "<Slave><Info><Name>S2</Name>";
  // The whole opening up to the name is matched, so only the second slave is hit. The text must
  // equal what Eni() writes: without a match, at is npos and the replace below throws
  // std::out_of_range.
  const std::size_t at = xml.find(name);
  const std::string open = "<Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\" " + config.attributes + ">";
  xml.replace(at, name.size(), open + "<Info>" + config.identification + "<Name>S2</Name>");
  return xml;
}

// Both arguments go into the XML verbatim, so the caller chooses the notation: "7" is decimal,
// "#x134" hexadecimal.
std::string Identification(const char* value, const char* ado) {
  return std::string("<Identification Value=\"") + value + "\"><Ado>" + ado + "</Ado></Identification>";
}

// One row of a command set. Empty data skips that check, which suits reads, while empty validate
// and mask are still compared and demand that the command has none.
struct Expected {
  uint8_t cmd;
  uint16_t ado;
  uint32_t length;
  int retries;          // -1: none
  uint32_t timeoutMs;   // 0: none
  bool cycle;
  std::vector<uint8_t> data;     // empty: not checked
  std::vector<uint8_t> validate; // empty: none
  std::vector<uint8_t> mask;
};

TEST(ExplicitIdentification, CommandSetsPerConfiguration) {
  struct Case {
    const char* text;
    SlaveConfig config;
    std::vector<Expected> commands;
  };
  const std::vector<uint8_t> none;
  // Multi-byte values lie low byte first. In the first case the six bytes from 0x0130 reach up to
  // 0x0135, so identity 0x1234 becomes 0x34, 0x12 at offsets 4 and 5, and the zero mask at offsets
  // 2 and 3 ignores what lies between status and status code. The mask 0x3F covers the state, the
  // error bit and the identification bit: a status of 0x31 is no match for 0x21. In the alias case
  // 0x0305 comes back as 0x05, 0x03 behind the word address.
  const Case cases[] = {
      {"AL status code register: request, ready bit, identity",
       {"", Identification("#x1234", "#x134")},
       {{ECAT_CMD_APWR, 0x0120, 2, 3, 0, true, {0x21, 0x00}, none, none},
        {ECAT_CMD_APRD, 0x0130, 2, 3, 3000, true, none, {0x21, 0x00}, {0x3F, 0x00}},
        {ECAT_CMD_APRD, 0x0130, 6, 3, 0, false, none, {0x21, 0x00, 0, 0, 0x34, 0x12},
         {0x3F, 0x00, 0, 0, 0xFF, 0xFF}}}},
      {"the request takes the retries of the slave's own AL control at IP",
       {"", Identification("7", "#x134"), 9},
       {{ECAT_CMD_APWR, 0x0120, 2, 9, 0, true, {0x21, 0x00}, none, none},
        {ECAT_CMD_APRD, 0x0130, 2, 3, 3000, true, none, {0x21, 0x00}, {0x3F, 0x00}},
        {ECAT_CMD_APRD, 0x0130, 6, 3, 0, false, none, {0x21, 0x00, 0, 0, 7, 0}, {0x3F, 0x00, 0, 0, 0xFF, 0xFF}}}},
      {"another register: one validated read",
       {"", Identification("#x0102", "#x1000")},
       {{ECAT_CMD_APRD, 0x1000, 2, 3, 0, false, none, {0x02, 0x01}, {0xFF, 0xFF}}}},
      {"EEPROM alias: read request of word 4 and the alias",
       {"Alias=\"#x0305\"", ""},
       {{ECAT_CMD_APWR, 0x0502, 6, 4, 0, false, {0x00, 0x01, 0x04, 0x00, 0x00, 0x00}, none, none},
        {ECAT_CMD_APRD, 0x0502, 8, 6, 25, true, none, {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x03},
         {0x00, 0xA1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}},
      {"alias 0: nothing to identify by", {"Alias=\"0\"", ""}, {}},
  };
  for (const Case& c : cases) {
    auto options = Options(ConfiguredEni(c.config), false);
    // Three different values, so a row can tell which parameter reached which command: 4 must show
    // up on the EEPROM request, 6 and 25 on the validated read.
    options.configure = [](EcatIniParams& p) {
      p.eepromWriteRetries = 4;
      p.eepromReadRetries = 6;
      p.eepromValidateTimeout = 25;
    };
    SmBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* m = bench.Master();
    // Slave 0 has neither an identification nor an alias, so it must get no block whatever its
    // neighbour is configured with.
    EXPECT_EQ(m->slaves[0]->explicitBlock, nullptr) << c.text;
    EcatSlaveExplicit* block = m->slaves[1]->explicitBlock;
    if (c.commands.empty()) {
      EXPECT_EQ(block, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(block, nullptr) << c.text;
    // Must stop the test on a difference, since the loop below indexes the container by the
    // expected count.
    ASSERT_EQ(block->commands->count, c.commands.size()) << c.text;
    for (std::size_t k = 0; k < c.commands.size(); ++k) {
      const Expected& e = c.commands[k];
      const EcatCommandInitPart& p = block->commands->commands[k]->init;
      const std::string row = std::string(c.text) + " #" + std::to_string(k);
      EXPECT_EQ(p.cmd, e.cmd) << row;
      // The register is in the upper half of the address, low byte first: 0x0130 is stored as
      // 0x30, 0x01. The lower half is the position, which is set only when the command runs and is
      // therefore not compared.
      EXPECT_EQ(p.address[2] | p.address[3] << 8, e.ado) << row;
      EXPECT_EQ(p.dataLength, e.length) << row;
      // The retries field counts only with its flag set; -1 stands for a command without one. The
      // time-out below is read the same way, with 0 for none.
      EXPECT_EQ((p.flags & DESC_INITCMD_RETRIES) != 0 ? static_cast<int>(p.retries) : -1, e.retries) << row;
      EXPECT_EQ((p.flags & DESC_INITCMD_VALIDATE_TIMEOUT) != 0 ? p.validateTimeout : 0u, e.timeoutMs) << row;
      // Both parts are needed: the flag says that the command requires something, and the value 2
      // that it is a cycle start.
      EXPECT_EQ((p.flags & DESC_INITCMD_REQUIRES) != 0 && p.requiresWhat == 2, e.cycle) << row;
      if (!e.data.empty()) {
        EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + p.dataLength), e.data) << row;
      }
      EXPECT_EQ(std::vector<uint8_t>(p.validateData, p.validateData + p.validateDataLength), e.validate) << row;
      EXPECT_EQ(std::vector<uint8_t>(p.validateMask, p.validateMask + p.validateMaskLength), e.mask) << row;
    }
  }
}

// One worker pass with a full identification; the scan's validation runs
// the identification.
void FullScan(SmBench& bench) {
  EcatMaster* m = bench.Master();
  // A failing ASSERT here leaves only this helper, not the test that called it; the caller then
  // runs on and fails in its own checks on the master.
  ASSERT_EQ(EcatMasterSetRescanTimeout(m, 1), 0u);
  bench.Advance(2000000);
  EcatMasterRescanRequest(m);
  // The worker blocks until cycle starts arrive, so it has to go through Run, which leaves this
  // thread free to drive the cycles.
  bench.Run([&] { return EcatMasterProcessWorkerTasks(m); });
}

// Here adp is the auto-increment address, the negated bus position in 16 bits: position 0 is
// 0x0000, position 1 is 0xFFFF, position 2 is 0xFFFE.
bool SentTo(const std::vector<std::vector<Sent>>& frames, uint8_t cmd, uint16_t adp, uint16_t ado) {
  for (const auto& frame : frames)
    for (const Sent& s : frame)
      if (s.cmd == cmd && s.adp == adp && s.ado == ado) return true;
  return false;
}

// Takes the trace out of the bench, so a second call sees only lines written after the first.
bool Traced(SmBench& bench, const std::string& text) { return ecat_test::LinesWith(bench.TakeTrace(), text) > 0; }

TEST(ExplicitIdentification, SimulatedSlavesIdentifyThemselves) {
  struct Case {
    const char* text;
    SlaveConfig config;
    std::string overlay;     // for slave 1
    uint8_t busState;        // 0: the slaves stay in Init
    bool accepted;
    bool requestSent;        // the AL-control identification request went to position 1
  };
  // The requestSent column separates the methods: only the AL-status-code method writes AL control
  // at the position. In the last case the simulated value would fail the identification, so
  // acceptance without a request shows that the commands were not run at all.
  const Case cases[] = {
      {"the value in 0x0134 after AL control 0x21", {"", Identification("#x1234", "#x134")},
       "identification 0x1234", 0, true, true},
      {"a wrong value in 0x0134", {"", Identification("#x1234", "#x134")}, "identification 0x4321", 0, false, true},
      // The ready bit comes 40 cycles late: 40 mismatches inside the 3,000 ms,
      // far more than the 3 retries.
      {"a late answer inside the ready time-out", {"", Identification("#x1234", "#x134")},
       "identification 0x1234\ntransition_delay 40000000", 0, true, true},
      {"the configured register holds the value", {"", Identification("#x0055", "#x1000")},
       "identification 0x55 0x1000", 0, true, false},
      {"the configured register holds another value", {"", Identification("#x0055", "#x1000")},
       "identification 0x56 0x1000", 0, false, false},
      {"the SII alias", {"Alias=\"7\"", ""}, "alias 7", 0, true, false},
      {"another SII alias", {"Alias=\"7\"", ""}, "alias 8", 0, false, false},
      {"above Init only the station address counts", {"", Identification("#x1234", "#x134")},
       "identification 0x4321", ECAT_STATE_PREOP, true, false},
  };
  for (const Case& c : cases) {
    auto options = Options(ConfiguredEni(c.config), true, "slave @1\n" + c.overlay + "\n");
    options.configure = [](EcatIniParams& p) {
      p.eepromWriteRetries = 3;
      p.eepromReadRetries = 3;
      p.eepromValidateTimeout = 100;
    };
    SmBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    if (c.busState != 0) bench.PlaceBusIn(c.busState);
    // Drops what start-up and the state change have sent, so the request looked for below can only
    // come from this scan.
    bench.TakeSent();
    FullScan(bench);
    EcatMaster* m = bench.Master();
    EXPECT_EQ(m->busOnline, c.accepted ? 1u : 0u) << c.text;
    // All or nothing: one slave that fails to identify itself empties the active list, although
    // the other two are in order.
    EXPECT_EQ(m->activeSlaveCount, c.accepted ? 3u : 0u) << c.text;
    EXPECT_EQ(SentTo(bench.TakeSent(), ECAT_CMD_APWR, 0xFFFF, 0x0120), c.requestSent) << c.text;
    if (c.accepted) {
      for (uint16_t k = 0; k < 3; ++k) EXPECT_EQ(m->slaves[k]->activePosition, k) << c.text;
    }
  }
}

// The product decides, the revision is only reported.
TEST(ExplicitIdentification, WrongProductStopsTheValidationWithItsLine) {
  struct Case {
    const char* text;
    const char* overlay;
    bool accepted;
  };
  const Case cases[] = {
      {"another product", "slave @1\nproduct 999\n", false},
      {"another revision", "slave @1\nrevision 5\n", true},
  };
  for (const Case& c : cases) {
    SmBench bench(Options(ecat_sm_test::PlainEni(3), true, c.overlay));
    ASSERT_TRUE(bench.Ready()) << c.text;
    // Discards the lines of the start-up, so that a match below belongs to the scan that follows.
    bench.TakeTrace();
    FullScan(bench);
    EcatMaster* m = bench.Master();
    EXPECT_EQ(m->busOnline, c.accepted ? 1u : 0u) << c.text;
    EXPECT_EQ(Traced(bench, "Wrong slave at position #1. Expected (V:2; P:101; R:0). Received (V:2; P:999; R:0)."),
              !c.accepted)
        << c.text;
    // A mismatch places nobody.
    EXPECT_EQ(m->slaves[0]->activePosition, c.accepted ? 0u : ECAT_SLAVE_NOT_PLACED) << c.text;
  }
}

TEST(ExplicitIdentification, ActiveListIsSortedByPosition) {
  SmBench bench(Options(ecat_sm_test::PlainEni(3), false));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  // Table order and bus order are reversed on purpose, with an unplaced slave between: the
  // expected list is slave 2 (position 0), then slave 0 (position 2).
  const uint16_t positions[3] = {2, ECAT_SLAVE_NOT_PLACED, 0};
  for (uint16_t k = 0; k < 3; ++k) m->slaves[k]->activePosition = positions[k];
  ASSERT_EQ(EcatMasterStoreActiveSlaves(m, 1), 0u);
  ASSERT_EQ(m->activeSlaveCount, 2u);
  EXPECT_EQ(m->activeSlaves[0], m->slaves[2]);
  EXPECT_EQ(m->activeSlaves[1], m->slaves[0]);
  // The slaves keep their positions here; the zero argument alone has to empty the list.
  ASSERT_EQ(EcatMasterStoreActiveSlaves(m, 0), 0u);
  EXPECT_EQ(m->activeSlaveCount, 0u);
}

// The mailbox-state read command expects an answer from every active slave
// past Init whose mailbox is polled through the bits: a store recounts them,
// an invalid one expects none.
TEST(ExplicitIdentification, StoredListSetsTheMailboxStateAnswers) {
  // Bits from 8 x 0x100 on, read by one LRD in Pre-Operational; slaves 1
  // and 2 are polled through bits 1 and 2, slave 3 has no mailbox.
  std::string eni = ecat_sm_test::PlainEni(3);
  // The ASSERT leaves only the lambda, but it does so before the replace, so a missing text is
  // reported instead of throwing.
  auto replace = [&](const std::string& from, const std::string& to) {
    const std::size_t at = eni.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    eni.replace(at, from.size(), to);
  };
  replace("<MaxFrameSize>", "<MailboxStates><StartAddr>#x100</StartAddr><Count>8</Count></MailboxStates><MaxFrameSize>");
  for (const char* slave : {"S1", "S2"}) {
    // Bit addresses count from logical address 0, so byte 0x100 begins at bit 0x800 and slave S1
    // gets bit 1 of that byte. The character at index 1 is the digit of the name.
    const std::string bit = slave[1] == '1' ? "#x801" : "#x802";
    const std::string name = std::string("<Name>") + slave + "</Name>";
    // Searching from the name on finds the end of this slave's own Info; the 7 added below is the
    // length of "</Info>", which puts the mailbox right behind it.
    const std::size_t info = eni.find("</Info>", eni.find(name));
    ASSERT_NE(info, std::string::npos);
    eni.insert(info + 7, "<Mailbox><Send><Start>4096</Start><Length>128</Length></Send><Recv><Start>4224</Start>"
                         "<Length>128</Length><StatusBitAddr>" + bit + "</StatusBitAddr></Recv>"
                         "<Protocol>CoE</Protocol></Mailbox>");
  }
  replace("<Cyclic><Frame>",
          "<Cyclic><Frame><Cmd><State>PREOP</State><Cmd>10</Cmd><Addr>#x100</Addr><DataLength>1</DataLength>"
          "<InputOffs>8</InputOffs></Cmd>");
  SmBench bench(Options(eni, false));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  // The cases below write through this pointer, so the test must end here if the read was not
  // recognised as the mailbox-state command.
  ASSERT_NE(m->mailboxStateCommand, nullptr);
  struct Case {
    const char* text;
    uint8_t states[3];
    uint16_t positions[3];
    uint8_t valid;
    uint16_t expected;
  };
  // States are AL states: 1 Init, 2 Pre-Operational, 4 Safe-Operational, 8 Operational. A slave
  // counts when it is placed, above Init and polled. In the fourth case slave 0 is not placed and
  // slave 2 has no mailbox, which leaves slave 1 and an expected count of 1.
  const Case cases[] = {
      {"all in Init", {1, 1, 1}, {0, 1, 2}, 1, 0},
      {"both polled slaves up", {2, 4, 8}, {0, 1, 2}, 1, 2},
      {"no valid list", {2, 4, 8}, {0, 1, 2}, 0, 0},
      {"one polled slave not placed", {2, 4, 8}, {ECAT_SLAVE_NOT_PLACED, 1, 0}, 1, 1},
      {"one polled slave in Init", {2, 1, 8}, {0, 1, 2}, 1, 1},
      {"only the slave without mailbox up", {1, 1, 8}, {0, 1, 2}, 1, 0},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a store that leaves the counter untouched fails even where 0 is
    // expected.
    m->mailboxStateCommand->cyclic.cnt = 77;
    for (uint16_t k = 0; k < 3; ++k) {
      // Written directly, because EcatSlaveSetState adjusts the count itself and would hide
      // whether the store recounts.
      m->slaves[k]->alState = c.states[k];
      m->slaves[k]->activePosition = c.positions[k];
    }
    ASSERT_EQ(EcatMasterStoreActiveSlaves(m, c.valid), 0u) << c.text;
    EXPECT_EQ(m->mailboxStateCommand->cyclic.cnt, c.expected) << c.text;
    EXPECT_EQ(m->mailboxPolledSlaves, c.expected) << c.text;
  }
  // From there the slaves' state changes keep the count.
  EcatSlaveSetState(m->slaves[0], ECAT_STATE_INIT);
  // The last case left slave 0 in Init with a count of 0, so setting Init again must not count it
  // down a second time.
  EXPECT_EQ(m->mailboxStateCommand->cyclic.cnt, 0u);
  EcatSlaveSetState(m->slaves[0], ECAT_STATE_PREOP);
  EXPECT_EQ(m->mailboxStateCommand->cyclic.cnt, 1u);
}

// The fast re-check: a slave whose station address differs four times in a
// row is set to Init; a match in between starts the count anew.
TEST(ExplicitIdentification, FourStationAddressMismatchesSetTheSlaveToInit) {
  SmBench bench(Options(ecat_sm_test::PlainEni(3)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterStoreActiveSlaves(m, 0), 0u);
  // Called without Run: an empty list is answered before anything is sent, so no cycles are
  // needed. The same holds for the call in Init further down.
  EXPECT_EQ(EcatMasterFastValidateActiveSlaves(m), ECAT_E_NOACTIVESLAVES);
  bench.PlaceBusIn(ECAT_STATE_PREOP);
  FullScan(bench);
  ASSERT_EQ(m->activeSlaveCount, 3u);
  m->state = ECAT_STATE_INIT;
  EXPECT_EQ(EcatMasterFastValidateActiveSlaves(m), 0u);  // nothing read in Init
  m->state = ECAT_STATE_PREOP;
  EcatSlaveSetState(m->slaves[1], ECAT_STATE_PREOP);
  // Low byte first: 0x0999 against the configured 0x1002 of the second slave.
  const uint8_t wrong[2] = {0x99, 0x09};
  const uint8_t right[2] = {0x02, 0x10};
  auto check = [&] { return bench.Run([&] { return EcatMasterFastValidateActiveSlaves(m); }); };
  bench.Segment().Write(1, 0x0010, wrong);
  // Three mismatches in a row are still tolerated, as the limit must be exceeded, not reached.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(check(), 0u) << k;
  bench.Segment().Write(1, 0x0010, right);
  EXPECT_EQ(check(), 0u);
  EXPECT_EQ(m->slaves[1]->addressMismatches, 0u);
  bench.Segment().Write(1, 0x0010, wrong);
  // Together with the first three this makes six mismatches; the call still gives 0 only because
  // the match in between cleared the counter.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(check(), 0u) << k;
  // The low four bits hold the state; the mask keeps flags above them, such as the error bit 0x10,
  // out of the comparison.
  EXPECT_EQ(m->slaves[1]->alState & 0x0F, ECAT_STATE_PREOP);
  // The fourth in a row takes the counter above 3, and the slave is set to Init within this same
  // call.
  EXPECT_EQ(check(), ECAT_E_SLAVEADDRMISMATCH);
  EXPECT_EQ(m->slaves[1]->alState & 0x0F, ECAT_STATE_INIT);
  EXPECT_EQ(m->slaves[0]->addressMismatches, 0u);
}

}  // namespace
