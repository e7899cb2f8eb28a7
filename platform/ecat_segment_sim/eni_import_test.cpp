/*
 * Feeds one three-slave EtherCAT configuration document, held as a string, through the importer
 * and checks the result in three ways. The first test compares the parsed description and command
 * lists field by field. The second builds a simulated segment from the description and drives it
 * from Init to Op with the document's own commands, so both halves of the import have to agree
 * with each other. The third gives the importer broken documents and overlays and checks the
 * reported line, column and message, and that the outputs keep their earlier contents.
 */
#include "ecat_segment_sim/eni_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ecat_segment_sim/sii_image.h"
#include "test_exchange.h"

namespace ecatsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Per transition: request the state, then read AL status until it shows.
std::string AlCommands(int station) {
  // Each step packs a transition and a state: "IP02" splits into "IP" and "02". Appending "00"
  // gives the bytes 02 00, the little-endian word 0x0002. Command 5 writes it to AL control
  // (0x120) by station address and command 4 reads AL status (0x130) back. The mask 1f00 keeps the
  // four state bits and the error bit, so a slave that reports 0x12 does not pass as having
  // reached state 2.
  std::string out;
  for (const char* step : {"IP02", "PS04", "SO08"}) {
    const std::string t(step, 2), state(step + 2, 2);
    out += "<InitCmd><Transition>" + t + "</Transition><Cmd>5</Cmd><Adp>" + std::to_string(station) +
           "</Adp><Ado>#x120</Ado><Data>" + state + "00</Data><Cnt>1</Cnt></InitCmd>\n";
    out += "<InitCmd><Transition>" + t + "</Transition><Cmd>4</Cmd><Adp>" + std::to_string(station) +
           "</Adp><Ado>#x130</Ado><DataLength>2</DataLength><Cnt>1</Cnt><Validate><Data>" + state +
           "00</Data><DataMask>1f00</DataMask><Timeout>1000</Timeout></Validate></InitCmd>\n";
  }
  return out;
}

// A coupler, four digital outputs on SM0 at 0x0F00 and a drive with a
// mailbox, DC and PDOs whose sync-manager sizes come from the PDOs. The
// InitCmds set addresses, sync managers and FMMUs per transition, check the
// alias and the vendor id through the EEPROM, and step the AL states.
const std::string kEni = R"(<?xml version="1.0" encoding="utf-8"?>
<EtherCATConfig>
  <Config>
    <Master>
      <Info><Name>Main</Name></Info>
      <InitCmds>
        <InitCmd>
          <Transition>IP</Transition>
          <BeforeSlave>true</BeforeSlave>
          <Comment>clear FMMUs</Comment>
          <Cmd>8</Cmd><Adp>0</Adp><Ado>#x0600</Ado><DataLength>256</DataLength><Cnt>3</Cnt>
        </InitCmd>
        <InitCmd>
          <Transition>PS</Transition>
          <Comment>slave count</Comment>
          <Cmd>7</Cmd><Adp>0</Adp><Ado>0</Ado><DataLength>1</DataLength><Cnt>3</Cnt>
        </InitCmd>
      </InitCmds>
    </Master>
    <Slave>
      <Info>
        <Name>Coupler</Name><PhysAddr>1001</PhysAddr><AutoIncAddr>0</AutoIncAddr>
        <VendorId>2</VendorId><ProductCode>#x044C2C52</ProductCode><RevisionNo>-1</RevisionNo>
      </Info>
      <InitCmds>
        <InitCmd><Transition>IP</Transition><Cmd>2</Cmd><Adp>0</Adp><Ado>#x10</Ado><Data>e903</Data><Cnt>1</Cnt></InitCmd>
)" + AlCommands(1001) + R"(      </InitCmds>
    </Slave>
    <Slave>
      <Info>
        <Name>Outputs 4x</Name><PhysAddr>1002</PhysAddr>
        <VendorId>2</VendorId><ProductCode>#x07D43052</ProductCode>
      </Info>
      <ProcessData>
        <Sm0><Type>Outputs</Type><DefaultSize>1</DefaultSize><StartAddress>#x0f00</StartAddress>
          <ControlByte>#x44</ControlByte><Enable>true</Enable><Pdo>#x1600</Pdo></Sm0>
        <RxPdo Fixed="true" Sm="0"><Index>#x1600</Index><Name>Channel 1</Name>
          <Entry><Index>#x7000</Index><SubIndex>1</SubIndex><BitLen>1</BitLen><Name>Output</Name><DataType>BOOL</DataType></Entry>
        </RxPdo>
      </ProcessData>
      <InitCmds>
        <InitCmd><Transition>IP</Transition><Cmd>2</Cmd><Adp>65535</Adp><Ado>#x10</Ado><Data>ea03</Data><Cnt>1</Cnt></InitCmd>
        <InitCmd><Transition>PS</Transition><Comment>SM0</Comment>
          <Cmd>5</Cmd><Adp>1002</Adp><Ado>#x800</Ado><Data>000f010044000100</Data><Cnt>1</Cnt></InitCmd>
        <InitCmd><Transition>PS</Transition><Comment>FMMU0 outputs, 4 bits</Comment>
          <Cmd>5</Cmd><Adp>1002</Adp><Ado>#x600</Ado><Data>0000000001000003000f000201000000</Data><Cnt>1</Cnt></InitCmd>
)" + AlCommands(1002) + R"(      </InitCmds>
    </Slave>
    <Slave Alias="7">
      <Info>
        <Name>Drive</Name><PhysAddr>1003</PhysAddr>
        <VendorId>#xABC</VendorId><ProductCode>4660</ProductCode><SerialNo>#x10</SerialNo>
        <Identification Value="#x0777"/>
      </Info>
      <Mailbox>
        <Send><Start>#x1000</Start><Length>128</Length></Send>
        <Recv><Start>#x1080</Start><Length>128</Length></Recv>
        <Protocol>CoE</Protocol>
        <Protocol>FoE</Protocol>
        <CoE><InitCmds><InitCmd><Transition>PS</Transition><Index>#x1c12</Index></InitCmd></InitCmds></CoE>
      </Mailbox>
      <ProcessData>
        <Send><BitStart>8</BitStart><BitLength>48</BitLength></Send>
        <Sm2><Type>Outputs</Type><StartAddress>#x1100</StartAddress><ControlByte>#x64</ControlByte><Enable>1</Enable></Sm2>
        <Sm3><Type>Inputs</Type><StartAddress>#x1180</StartAddress><ControlByte>#x20</ControlByte><Enable>1</Enable></Sm3>
        <RxPdo Sm="2"><Index>#x1600</Index><Name>Outputs</Name>
          <Entry><Index>#x7010</Index><SubIndex>1</SubIndex><BitLen>16</BitLen><DataType>UINT</DataType></Entry>
          <Entry><Index>#x7010</Index><SubIndex>2</SubIndex><BitLen>32</BitLen><DataType>DINT</DataType></Entry>
        </RxPdo>
        <TxPdo Sm="3"><Index>#x1A00</Index><Name>Inputs</Name>
          <Entry><Index>#x6010</Index><SubIndex>1</SubIndex><BitLen>16</BitLen><DataType>UINT</DataType></Entry>
          <Entry><Index>#x6010</Index><SubIndex>2</SubIndex><BitLen>32</BitLen><DataType>DINT</DataType></Entry>
        </TxPdo>
      </ProcessData>
      <DC><ReferenceClock>true</ReferenceClock><CycleTime0>1000000</CycleTime0></DC>
      <InitCmds>
        <InitCmd><Transition>IP</Transition><Cmd>2</Cmd><Adp>-2</Adp><Ado>#x10</Ado><Data>eb03</Data><Cnt>1</Cnt></InitCmd>
        <InitCmd><Transition>IP</Transition><Comment>alias from the SII</Comment>
          <Cmd>4</Cmd><Adp>1003</Adp><Ado>#x12</Ado><DataLength>2</DataLength><Cnt>1</Cnt>
          <Validate><Data>0700</Data><Timeout>100</Timeout></Validate></InitCmd>
        <InitCmd><Transition>IP</Transition><Comment>read vendor id</Comment>
          <Cmd>5</Cmd><Adp>1003</Adp><Ado>#x502</Ado><Data>000108000000</Data><Cnt>1</Cnt></InitCmd>
        <InitCmd><Transition>IP</Transition><Comment>check vendor id</Comment>
          <Cmd>4</Cmd><Adp>1003</Adp><Ado>#x502</Ado><DataLength>10</DataLength><Cnt>1</Cnt>
          <Validate><Data>000008000000bc0a0000</Data><DataMask>00a1ffffffffffffffff</DataMask><Timeout>100</Timeout></Validate></InitCmd>
        <InitCmd><Transition>IP</Transition><Comment>mailbox SMs</Comment>
          <Cmd>5</Cmd><Adp>1003</Adp><Ado>#x800</Ado><Data>00108000260001008010800022000100</Data><Cnt>1</Cnt></InitCmd>
        <InitCmd><Transition>PS</Transition><Comment>process-data SMs</Comment>
          <Cmd>5</Cmd><Adp>1003</Adp><Ado>#x810</Ado><Data>00110600640001008011060020000100</Data><Cnt>1</Cnt></InitCmd>
        <InitCmd><Transition>PS</Transition><Comment>FMMUs</Comment>
          <Cmd>5</Cmd><Adp>1003</Adp><Ado>#x600</Ado>
          <Data>0100000006000007001100020100000007000000060000078011000101000000</Data><Cnt>1</Cnt></InitCmd>
)" + AlCommands(1003) + R"(      </InitCmds>
    </Slave>
    <Cyclic>
      <CycleTime>1000000</CycleTime>
      <Frame>
        <Cmd><State>SAFEOP</State><State>OP</State><Cmd>12</Cmd><Addr>0</Addr><DataLength>13</DataLength><Cnt>5</Cnt>
          <InputOffs>26</InputOffs><OutputOffs>26</OutputOffs></Cmd>
        <Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State><Cmd>7</Cmd><Adp>0</Adp><Ado>#x130</Ado>
          <DataLength>2</DataLength><Cnt>3</Cnt></Cmd>
        <Cmd><State>OP</State><Cmd>10</Cmd><Addr>#x7</Addr><DataLength>6</DataLength><Cnt>1</Cnt></Cmd>
      </Frame>
    </Cyclic>
  </Config>
</EtherCATConfig>
)";

// Plays the master's part with the document's commands: InitCmds per
// transition (the master's before-slave ones first, then each slave's, then
// the master's others), each sent until it validates or its time or
// retries run out; the virtual clock moves 1 ms per attempt.
class TestMaster {
 public:
  // Keeps references to both arguments, so the segment and the commands must outlive this object.
  TestMaster(Segment& segment, const EniCommands& commands) : segment_(segment), commands_(commands) {}

  // Empty when every command of the transition succeeded; else which failed.
  std::string Transition(uint16_t transition) {
    // The order matters: the before-slave command clears the FMMUs, and that has to precede the
    // slaves' own setup. The first failure ends the transition, so later commands are not sent to
    // a segment that is half configured.
    for (const EniInitCmd& c : commands_.master) {
      if (c.beforeSlave && Has(c, transition) && !Run(c)) return "master: " + c.comment;
    }
    // Slaves are handled one after another in document order, each finishing its commands for the
    // transition before the next begins. The failure text carries the zero-based index, so the
    // drive is reported as "slave 2".
    for (std::size_t s = 0; s < commands_.slaves.size(); ++s) {
      for (const EniInitCmd& c : commands_.slaves[s].initCmds) {
        if (Has(c, transition) && !Run(c)) return "slave " + std::to_string(s) + ": " + c.comment;
      }
    }
    for (const EniInitCmd& c : commands_.master) {
      if (!c.beforeSlave && Has(c, transition) && !Run(c)) return "master: " + c.comment;
    }
    return {};
  }

  // Counts exchanges over the object's whole life, first tries and repeats alike; it is not reset
  // between transitions.
  uint64_t attempts = 0;

 private:
  // A transition code holds the old state in the high byte and the new one in the low byte, so
  // "PS" is 0x0204. One command may list several transitions and runs in each of them.
  static bool Has(const EniInitCmd& c, uint16_t transition) {
    for (uint16_t t : c.transitions) {
      if (t == transition) return true;
    }
    return false;
  }

  // Sends one command until its answer is accepted. The answer must have been processed, must
  // match the expected working counter if the document gave one, and must match the validation
  // data under its mask.
  bool Run(const EniInitCmd& c) {
    // The clock counts nanoseconds. The cast widens the value before the multiplication, because a
    // timeout of 5000 ms gives 5,000,000,000, which does not fit in 32 bits.
    const uint64_t deadline = segment_.Now() + static_cast<uint64_t>(c.validateTimeoutMs) * 1000000u;
    for (uint32_t tries = 0;; ++tries) {
      ++attempts;
      const test::Answer a = test::Exchange(segment_, c.command, c.address, c.data);
      bool ok = a.processed && (!c.hasCount || a.wkc == c.count);
      // The comparison covers the bytes that both sides have, and a byte without a mask is
      // compared in full. In the vendor check the mask 00a1 ignores the first byte and tests bits
      // 7, 5 and 0 of the second. Bit 7 is the EEPROM busy flag, so the command keeps failing, and
      // is repeated, until the read has finished.
      for (std::size_t i = 0; ok && i < c.validateData.size() && i < a.data.size(); ++i) {
        const uint8_t mask = i < c.validateMask.size() ? c.validateMask[i] : 0xFF;
        ok = (a.data[i] & mask) == (c.validateData[i] & mask);
      }
      if (ok) return true;
      // Time moves after a failed attempt and not after a success. Delays inside the simulated
      // slaves run on this clock, so repeating a command without advancing it would not bring a
      // waiting slave any closer to its new state.
      segment_.Advance(1000000);
      // Giving up takes both conditions: the deadline has passed and the retries are used up. With
      // a timeout of 0 and no retries, a command fails after its first attempt, since the clock
      // has already moved past the deadline.
      if (segment_.Now() > deadline && tries >= c.retries) return false;
    }
  }

  Segment& segment_;
  const EniCommands& commands_;
};

// Imports with an empty overlay, so the values checked here come from the document or from the
// importer's defaults. The size checks are assertions because the lines after them index into the
// vectors.
TEST(EniImport, ReadsSlavesInOrder) {
  Description d;
  EniCommands commands;
  DescriptionError e;
  ASSERT_EQ(ImportEni(kEni, "", &d, &commands, &e), SimStatus::Ok) << e.line << ":" << e.column << " " << e.message;
  ASSERT_EQ(d.slaves.size(), 3u);
  EXPECT_EQ(d.slaves[0].name, "Coupler");
  EXPECT_EQ(d.slaves[0].productCode, 0x044C2C52u);
  // Signed input is kept as its 32-bit two's complement pattern.
  EXPECT_EQ(d.slaves[0].revision, 0xFFFFFFFFu);  // -1 as signed
  EXPECT_TRUE(d.slaves[0].processDataSms.empty());

  const SlaveDescription& io = d.slaves[1];
  ASSERT_EQ(io.processDataSms.size(), 1u);
  EXPECT_EQ(io.processDataSms[0].index, 0);
  EXPECT_EQ(io.processDataSms[0].start, 0x0F00);
  EXPECT_EQ(io.processDataSms[0].length, 1);
  EXPECT_TRUE(io.processDataSms[0].outputs);
  ASSERT_EQ(io.pdos.size(), 1u);
  EXPECT_EQ(io.pdos[0].entries[0].dataType, 0x01);

  const SlaveDescription& drive = d.slaves[2];
  EXPECT_EQ(drive.vendorId, 0xABCu);
  // This code is written in plain decimal in the document, while its neighbour VendorId uses the
  // "#x" form; both notations have to be read.
  EXPECT_EQ(drive.productCode, 4660u);
  EXPECT_EQ(drive.serial, 16u);
  EXPECT_EQ(drive.alias, 7);
  EXPECT_EQ(drive.identification, 0x0777);
  // The document gives an identification value but no register for it, so this is the default the
  // importer fills in.
  EXPECT_EQ(drive.identificationAddress, kRegAlStatusCode);
  EXPECT_EQ(drive.mailboxOut.start, 0x1000);
  EXPECT_EQ(drive.mailboxIn.size, 128);
  EXPECT_EQ(drive.mailboxProtocols, kMailboxCoE | kMailboxFoE);
  EXPECT_TRUE(drive.dc64);
  // Sizes from the PDOs: 16 + 32 bits each way.
  ASSERT_EQ(drive.processDataSms.size(), 2u);
  // The vector is indexed by position, not by sync manager number: entry 0 is Sm2 and entry 1 is
  // Sm3.
  EXPECT_TRUE(drive.processDataSms[0].outputs);
  EXPECT_EQ(drive.processDataSms[0].length, 6);
  EXPECT_EQ(drive.processDataSms[1].start, 0x1180);
  EXPECT_EQ(drive.processDataSms[1].length, 6);

  ASSERT_EQ(commands.master.size(), 2u);
  EXPECT_TRUE(commands.master[0].beforeSlave);
  // The command has a DataLength of 256 and no Data, which has to become 256 zero bytes to send.
  EXPECT_EQ(commands.master[0].data, Bytes(256, 0));
  ASSERT_EQ(commands.slaves.size(), 3u);
  EXPECT_EQ(commands.slaves[2].physAddr, 1003);
  // The address packs the register into the upper 16 bits and the slave address into the lower.
  // Adp 65535 with Ado 0x10 gives 0x0010FFFF. The drive writes its auto-increment address as -2,
  // which wraps to 0xFFFE.
  EXPECT_EQ(commands.slaves[1].initCmds[0].address, 0x0010FFFFu);
  EXPECT_EQ(commands.slaves[2].initCmds[0].address, 0x0010FFFEu);
  // The coupler's list is one address command followed by a write and a read per transition, so
  // index 2 is the status read for IP and index 3 the state request for PS.
  EXPECT_EQ(commands.slaves[0].initCmds[3].transitions, (std::vector<uint16_t>{0x0204}));
  EXPECT_EQ(commands.slaves[0].initCmds[2].validateMask, (Bytes{0x1F, 0x00}));
  ASSERT_EQ(commands.frames.size(), 1u);
  ASSERT_EQ(commands.frames[0].size(), 3u);
  EXPECT_EQ(commands.frames[0][0].states, (std::vector<uint8_t>{kAlSafeOp, kAlOp}));
}

// Takes the imported data through a complete start-up and then one cycle of process data.
TEST(EniImport, RoundTripWithoutAMaster) {
  Description d;
  EniCommands commands;
  DescriptionError e;
  // The overlay slows the drive's application and its EEPROM, so the
  // validating commands have to wait.
  ASSERT_EQ(ImportEni(kEni, "slave @2\n  transition_delay 3000000\n  eeprom_busy 2\n", &d, &commands, &e),
            SimStatus::Ok)
      << e.line << ":" << e.column << " " << e.message;
  auto segment = CreateSegment(d, &e);
  ASSERT_NE(segment, nullptr) << e.message;

  TestMaster master(*segment, commands);
  // The codes must run in this order, since each starts in the state where the one before ended.
  // The first also writes the station addresses 1001 to 1003 by position, and the later commands
  // address the slaves by those numbers.
  for (uint16_t transition : {0x0102, 0x0204, 0x0408}) {
    SCOPED_TRACE(transition);
    EXPECT_EQ(master.Transition(static_cast<uint16_t>(transition)), "");
  }
  EXPECT_GT(master.attempts, 20u);  // some commands needed repeating

  // In Op every cyclic command returns its "Cnt".
  Bytes lrw(13, 0);
  lrw[0] = 0x0A;  // four output bits, of which the upper nibble is not mapped
  // The logical image follows the FMMUs in the document: byte 0 is the digital outputs, bytes 1 to
  // 6 the drive's outputs and bytes 7 to 12 its inputs. These six bytes become 0x11 to 0x16.
  for (std::size_t i = 1; i < 7; ++i) lrw[i] = static_cast<uint8_t>(0x10 + i);
  // Puts the inputs straight into the drive's memory, before the loop, so the first cyclic command
  // already has them to return.
  ASSERT_EQ(segment->Write(2, 0x1180, Bytes{1, 2, 3, 4, 5, 6}), SimStatus::Ok);  // the drive's inputs
  for (const EniCyclicCmd& c : commands.frames[0]) {
    SCOPED_TRACE(static_cast<int>(c.command));
    Bytes data(c.dataLength, 0);
    // The other two commands are reads and go out with zeros.
    if (c.command == kLrw) data = lrw;
    const test::Answer a = test::Exchange(*segment, c.command, c.address, data);
    ASSERT_TRUE(c.hasCount);
    // For the LRW the count is 5: a slave adds 2 for a write and 1 for a read, so the digital
    // outputs give 2 and the drive gives 3. The broadcast read gets 1 from each of the three
    // slaves.
    EXPECT_EQ(a.wkc, c.count);
    if (c.command == kLrw) {
      // Offset 7 is where the drive's input FMMU starts in the logical image.
      EXPECT_EQ(Bytes(a.data.begin() + 7, a.data.end()), (Bytes{1, 2, 3, 4, 5, 6}));
    }
  }
  Bytes outputs(1);
  ASSERT_EQ(segment->Read(1, 0x0F00, outputs), SimStatus::Ok);
  EXPECT_EQ(outputs[0], 0x0A);
  Bytes driveOutputs(6);
  ASSERT_EQ(segment->Read(2, 0x1100, driveOutputs), SimStatus::Ok);
  EXPECT_EQ(driveOutputs, (Bytes{0x11, 0x12, 0x13, 0x14, 0x15, 0x16}));
  // The SII carries what the document said.
  std::vector<uint16_t> sii;
  // The image is a vector of 16-bit words, so the offsets below count words, not bytes.
  ASSERT_EQ(segment->Sii(2, &sii), SimStatus::Ok);
  EXPECT_EQ(sii[kSiiStandardMailbox + 1], 128);
  EXPECT_EQ(sii[kSiiMailboxProtocols], kMailboxCoE | kMailboxFoE);
}

// One refused import. The line and column are 1-based and refer to the overlay when the message
// starts with "overlay:", otherwise to the document; 0 and 0 mean the error has no place. The
// field says needs to hold just a part of the message.
struct EniErrorCase {
  const char* name;
  std::string xml;
  std::string overlay;
  uint32_t line;
  uint32_t column;
  const char* says;
};

std::string Slave(const std::string& body, const std::string& attributes = "") {
  return "<EtherCATConfig><Config>\n<Slave" + attributes + ">\n" + body + "\n</Slave>\n</Config></EtherCATConfig>";
}

TEST(EniImport, ErrorsNameTheirPlaceAndBuildNothing) {
  // Valid pieces shared by several cases. The two mailbox areas touch without overlapping, 0x1000
  // to 0x103F and 0x1040 to 0x107F, so a case built on them fails for the fault it adds.
  const std::string info = "<Info><Name>A</Name></Info>";
  const std::string mailbox =
      "<Mailbox><Send><Start>#x1000</Start><Length>64</Length></Send>"
      "<Recv><Start>#x1040</Start><Length>64</Length></Recv></Mailbox>";
  const std::string high =
      "<ProcessData><Sm2><Type>Outputs</Type><StartAddress>#x3000</StartAddress><DefaultSize>2</DefaultSize></Sm2>"
      "</ProcessData>";
  // An expected column is that of the tag which opens the refused element. In "bad SM type",
  // ProcessData takes 13 characters and Sm2 five more, so Type starts at 19. For the overlapping
  // pair, 0x1100 to 0x1107 and 0x1104 onwards, the later one is named.
  const std::vector<EniErrorCase> cases = {
      {"syntax", "<EtherCATConfig><Config>\n<Slave></Config>", "", 2, 10, "XML: mismatched tag"},
      {"not an ENI", "<Config/>", "", 1, 1, "root is not EtherCATConfig"},
      {"no slaves", "<EtherCATConfig><Config/></EtherCATConfig>", "", 0, 0, "no slaves"},
      {"bad vendor", Slave("<Info>\n  <VendorId>12x</VendorId></Info>"), "", 4, 3, "invalid VendorId '12x'"},
      {"vendor too large", Slave("<Info><VendorId>4294967296</VendorId></Info>"), "", 3, 7, "invalid VendorId"},
      {"bad alias", Slave(info, " Alias=\"x\""), "", 2, 1, "invalid Alias"},
      {"identification without value", Slave("<Info><Identification/></Info>"), "", 3, 7, "without a Value"},
      {"SM0 shorter than a header",
       Slave("<Mailbox><Send><Start>#x1000</Start><Length>4</Length></Send>"
             "<Recv><Start>#x1040</Start><Length>64</Length></Recv></Mailbox>"),
       "", 3, 1, "SM0 is shorter"},
      {"unknown protocol", Slave(mailbox + "\n<Mailbox><Protocol>XoE</Protocol></Mailbox>"), "", 4, 10,
       "unknown mailbox protocol"},
      {"overlapping SMs",
       Slave("<ProcessData>\n<Sm2><Type>Outputs</Type><StartAddress>#x1100</StartAddress><DefaultSize>8</DefaultSize></Sm2>\n"
             "<Sm3><Type>Inputs</Type><StartAddress>#x1104</StartAddress><DefaultSize>8</DefaultSize></Sm3>\n</ProcessData>"),
       "", 5, 1, "overlapping"},
      {"SM without type", Slave("<ProcessData><Sm2><StartAddress>#x1100</StartAddress></Sm2></ProcessData>"), "", 3,
       14, "without a Type"},
      {"bad SM type", Slave("<ProcessData><Sm2><Type>Both</Type></Sm2></ProcessData>"), "", 3, 19, "Inputs or Outputs"},
      {"odd hex data",
       Slave(info + "<InitCmds><InitCmd><Cmd>5</Cmd><Data>abc</Data></InitCmd></InitCmds>"), "", 3, 59, "hex digits"},
      {"bad transition",
       Slave(info + "<InitCmds><InitCmd><Transition>XY</Transition></InitCmd></InitCmds>"), "", 3, 47,
       "unknown Transition"},
      {"overlay", Slave(info), "slave @0\n  bogus 1\n", 2, 3, "overlay: unknown key 'bogus'"},
      // The check names the part it refuses, wherever that was described.
      {"overlay shrinks the RAM", Slave(mailbox), "slave @0\n  ram 0\n", 3, 1, "mailbox outside"},
      {"overlay adds a bad SM", Slave(mailbox), "slave @0\n  sm 2 0x1030 4 out\n", 2, 3, "overlay: sync manager overlaps"},
      {"RAM left at its default", Slave(high), "", 3, 14, "outside the process memory"},
  };
  for (const EniErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Description d;
    // Fills both outputs with sizes that none of the cases would produce, so that a partial write
    // or a clearing on failure shows up in the checks at the end of the loop.
    d.slaves.resize(2);
    EniCommands commands;
    commands.frames.resize(4);
    DescriptionError e;
    EXPECT_EQ(ImportEni(c.xml, c.overlay, &d, &commands, &e), SimStatus::BadDescription);
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.column, c.column);
    EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
    EXPECT_EQ(d.slaves.size(), 2u);
    EXPECT_EQ(commands.frames.size(), 4u);
  }
  // What the document leaves to the defaults the overlay can set.
  Description d;
  DescriptionError e;
  // The document refused above for its address 0x3000 is accepted once the overlay enlarges the
  // memory, so the range check has to run after the overlay is applied. Passing a null pointer for
  // the commands is allowed when just the description is wanted.
  ASSERT_EQ(ImportEni(Slave(high), "slave @0\n  ram 16\n", &d, nullptr, &e), SimStatus::Ok) << e.message;
  EXPECT_EQ(d.slaves[0].processDataSms[0].start, 0x3000);
}

}  // namespace
}  // namespace ecatsim
