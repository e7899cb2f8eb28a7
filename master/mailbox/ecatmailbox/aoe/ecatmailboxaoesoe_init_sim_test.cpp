// AoE and SoE init commands end to end: a master loaded from a hand-written
// ENI whose slave declares AoE and SoE with init commands at PS, driven from
// Pre-Operational to Safe-Operational by the real state machine, its mailbox
// engine and the two blocks talking to the simulator's AMS server and SoE
// IDN store. The test plays the worker; virtual time runs with the cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"

namespace {

using ecat_coe_sim::Bytes;
using ecat_coe_sim::CoeBus;
using ecat_coe_sim::HexOf;
using ecat_coe_sim::kAddress;
using ecat_coe_sim::kIn;
using ecat_coe_sim::kMailboxSize;
using ecat_coe_sim::kOut;
using ecat_sm_test::Event;

// The slave's mailbox with the given AoE and SoE InitCmds elements (the
// CoE server stays, since the bus waits for it).
std::string MailboxXml(const std::string& aoe, const std::string& soe) {
  const std::string size = std::to_string(kMailboxSize);
  return "<Mailbox><Send><Start>" + std::to_string(kOut) + "</Start><Length>" + size +
         "</Length></Send><Recv><Start>" + std::to_string(kIn) + "</Start><Length>" + size +
         "</Length></Recv><Protocol>CoE</Protocol><Protocol>AoE</Protocol><Protocol>SoE</Protocol>"
         "<AoE><InitCmds>" + aoe + "</InitCmds></AoE><SoE><InitCmds>" + soe + "</InitCmds></SoE></Mailbox>";
}

uint32_t Le32(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}

bool TraceHas(const std::vector<std::string>& trace, const std::string& text) {
  return std::any_of(trace.begin(), trace.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The init data: target NetId 5.1.2.3.1.1 port 851, source NetId
// 192.168.0.1.1.1 port 0x8000, filler up to byte 44, then the 6 bytes sent.
Bytes AoEInitData() {
  Bytes data = {5, 1, 2, 3, 1, 1, 0x53, 0x03, 192, 168, 0, 1, 1, 1, 0x00, 0x80};
  data.resize(ECAT_AOE_INIT_DATA_AT, 0xCC);
  for (uint8_t b : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}) data.push_back(b);
  return data;
}

TEST(AoESoEInitOnTheBus, AnAoEInitCommandWritesItsSixBytesDuringPs) {
  // The simulator's AMS server knows no index group 1 and answers with ADS
  // 0x702: the command fails and the transition must stop at PreOp. Without
  // a configured time-out the command waits the mailbox period / 128 (7 ms
  // at 1 ms), which the answer beats.
  struct Case {
    const char* text;
    const char* timeout;  // the Timeout element, empty for none
  };
  const Case cases[] = {
      {"configured time-out of 500 ms", "<Timeout>500</Timeout>"},
      {"no time-out: the mailbox period / 128", ""},
  };
  const Bytes data = AoEInitData();
  for (const Case& c : cases) {
    const std::string init =
        std::string("<InitCmd><Transition>PS</Transition>") + c.timeout + "<Data>" + HexOf(data) + "</Data></InitCmd>";
    ecat_coe_sim::Setup setup{};
    setup.mailbox = MailboxXml(init, "");
    CoeBus bus(setup);
    ASSERT_TRUE(bus.Ready()) << c.text;
    ASSERT_NE(bus.Bench().Server(0)->Aoe(), nullptr) << c.text;
    ASSERT_GE(bus.Drive(ECAT_STATE_PREOP), 0) << c.text;
    ASSERT_TRUE(bus.Writes(ECAT_MBX_TYPE_AOE).empty()) << c.text;  // nothing at IP
    bus.Bench().TakeTrace();
    bus.Bench().TakeEvents();
    EXPECT_EQ(bus.Drive(ECAT_STATE_SAFEOP, 3), -1) << c.text;
    const std::vector<Bytes> writes = bus.Writes(ECAT_MBX_TYPE_AOE);
    // The state machine tries the transition again: every try sends the same.
    ASSERT_FALSE(writes.empty()) << c.text;
    for (const Bytes& w : writes) {
      ASSERT_EQ(w.size(), 32u + 12u + 6u) << c.text;
      EXPECT_EQ(Bytes(w.begin(), w.begin() + 8), Bytes(data.begin(), data.begin() + 8)) << c.text;
      EXPECT_EQ(Bytes(w.begin() + 8, w.begin() + 16), Bytes(data.begin() + 8, data.begin() + 16)) << c.text;
      EXPECT_EQ(w[16] | w[17] << 8, ECAT_AOE_CMD_WRITE) << c.text;
      EXPECT_EQ(Le32(w, 20), 12u + 6u) << c.text;
      EXPECT_EQ(Le32(w, 32), ECAT_AOE_INIT_GROUP) << c.text;
      EXPECT_EQ(Le32(w, 36), ECAT_AOE_INIT_OFFSET) << c.text;
      EXPECT_EQ(Le32(w, 40), 6u) << c.text;
      EXPECT_EQ(Bytes(w.begin() + 44, w.end()), Bytes(data.begin() + 44, data.end())) << c.text;
    }
    const std::vector<std::string> trace = bus.Bench().TakeTrace();
    EXPECT_TRUE(TraceHas(trace, "Write failed. Result: 0x702")) << c.text;
    EXPECT_FALSE(TraceHas(trace, "Remove timeout object")) << c.text;
    EXPECT_EQ(bus.Bench().SlaveState(0) & 0x0F, ECAT_STATE_PREOP) << c.text;
    EXPECT_EQ(EcatMailboxGetState(bus.Mailbox()), ECAT_MBX_STATE_FAILED) << c.text;
    EXPECT_NE(bus.Slave()->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u) << c.text;
    const std::vector<Event> states = bus.Bench().EventsOf(ECAT_EVENT_MBX_INITCMD_STATE);
    const Event failed{ECAT_EVENT_MBX_INITCMD_STATE, kAddress, 0u | ECAT_MBX_TYPE_AOE << 16, ECAT_MBX_INITCMD_FAILED};
    EXPECT_NE(std::find(states.begin(), states.end(), failed), states.end()) << c.text;
  }
}

TEST(AoESoEInitOnTheBus, SoEInitCommandsWriteTheirIdnOrStopTheTransition) {
  struct Case {
    const char* text;
    uint8_t opCode;
    uint16_t idn;
    bool safeOp;
    bool sent;             // the write went out (once per try of the transition)
    const char* line;      // in the trace, or empty
  };
  const Case cases[] = {
      {"a write of a known IDN", ECAT_SOE_WRITE_REQUEST, 0x0002, true, true, ""},
      {"an unknown IDN: the error bit", ECAT_SOE_WRITE_REQUEST, 0x0099, false, true,
       "DriveNo: 0, IDN: 153 Error bit is set. ErrorCode: 0x1001"},
      {"a read op code is refused before it is sent", 1, 0x0002, false, false, ""},
  };
  for (const Case& c : cases) {
    const std::string init = "<InitCmd><Transition>PS</Transition><OpCode>" + std::to_string(c.opCode) +
                             "</OpCode><DriveNo>0</DriveNo><IDN>" + std::to_string(c.idn) +
                             "</IDN><Elements>64</Elements><Attribute>0</Attribute><Data>E803</Data></InitCmd>";
    ecat_coe_sim::Setup setup{};
    setup.mailbox = MailboxXml("", init);
    CoeBus bus(setup);
    ASSERT_TRUE(bus.Ready()) << c.text;
    ecatsim::SoeServer* server = bus.Bench().Server(0)->Soe();
    ASSERT_NE(server, nullptr) << c.text;
    server->AddIdn({0, 0x0002, 0, {0, 0}, "Cycle time", "", {}, {}});
    ASSERT_GE(bus.Drive(ECAT_STATE_PREOP), 0) << c.text;
    bus.Writes(ECAT_MBX_TYPE_SOE);
    bus.Bench().TakeTrace();
    if (c.safeOp) {
      ASSERT_GE(bus.Drive(ECAT_STATE_SAFEOP), 0) << c.text;
      EXPECT_EQ(EcatMailboxGetState(bus.Mailbox()), ECAT_MBX_STATE_READY) << c.text;
      EXPECT_EQ(bus.Slave()->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u) << c.text;
    } else {
      EXPECT_EQ(bus.Drive(ECAT_STATE_SAFEOP, 3), -1) << c.text;
      EXPECT_EQ(bus.Bench().SlaveState(0) & 0x0F, ECAT_STATE_PREOP) << c.text;
    }
    const std::vector<Bytes> writes = bus.Writes(ECAT_MBX_TYPE_SOE);
    ASSERT_EQ(!writes.empty(), c.sent) << c.text;
    if (c.safeOp) {
      EXPECT_EQ(writes.size(), 1u) << c.text;
    }
    for (const Bytes& w : writes) {
      ASSERT_EQ(w.size(), 4u + 2u) << c.text;
      EXPECT_EQ(w[0] & 0x07, ECAT_SOE_WRITE_REQUEST) << c.text;
      EXPECT_EQ(w[0] >> 5, 0) << c.text;  // drive number
      EXPECT_EQ(w[1], 0x40) << c.text;    // the value element
      EXPECT_EQ(w[2] | w[3] << 8, c.idn) << c.text;
      EXPECT_EQ(Bytes(w.begin() + 4, w.end()), Bytes({0xE8, 0x03})) << c.text;
    }
    EXPECT_EQ(server->Find(0, 0x0002)->value, c.safeOp ? Bytes({0xE8, 0x03}) : Bytes({0, 0})) << c.text;
    if (*c.line != '\0') {
      EXPECT_TRUE(TraceHas(bus.Bench().TakeTrace(), c.line)) << c.text;
      EXPECT_EQ(EcatMailboxGetState(bus.Mailbox()), ECAT_MBX_STATE_FAILED) << c.text;
      EXPECT_NE(bus.Slave()->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u) << c.text;
    }
  }
}

}  // namespace
