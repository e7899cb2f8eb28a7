// AoE and SoE on a master loaded from a hand-written ENI whose slave
// declares both, started and driven by the real state machine, its mailbox
// engine and the two blocks talking to the simulator's AMS server and SoE
// IDN store: init commands at PS, and SoE mailbox requests in PreOp. The
// test plays the worker; virtual time runs with the cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxrequest.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_coe_sim::Bytes;
using ecat_coe_sim::ClientBus;
using ecat_coe_sim::CoeBus;
using ecat_coe_sim::HexOf;
using ecat_coe_sim::kAddress;
using ecat_coe_sim::Pattern;
using ecat_sm_test::Event;

uint32_t Le32(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}

bool TraceHas(const std::vector<std::string>& trace, const std::string& text) {
  return ecat_test::LinesWith(trace, text) > 0;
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
    setup.mailbox = ecat_coe_sim::AoESoEMailboxXml(init, "");
    CoeBus bus(setup);
    ASSERT_TRUE(bus.Ready()) << c.text;
    ASSERT_NE(bus.Bench().Server(0)->Aoe(), nullptr) << c.text;
    ASSERT_GE(bus.Drive(ECAT_STATE_PREOP), 0) << c.text;
    ASSERT_TRUE(bus.Writes(ECAT_MBX_TYPE_AOE).empty()) << c.text;  // nothing at IP
    bus.Bench().TakeTrace();
    bus.Bench().TakeEvents();
    const int passes = 3;
    EXPECT_EQ(bus.Drive(ECAT_STATE_SAFEOP, passes), -1) << c.text;
    const std::vector<Bytes> writes = bus.Writes(ECAT_MBX_TYPE_AOE);
    // The state machine tries the transition again: every try sends the same.
    ASSERT_FALSE(writes.empty()) << c.text;
    EXPECT_LE(writes.size(), ecat_coe_sim::MostTries(passes)) << c.text;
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
    // Each try's command ends once: refused by the answer, or given up by
    // the master (a loaded machine held its cycles back), which removes it
    // with a trace line. At least one try got its answer.
    const std::size_t refused = ecat_test::LinesWith(trace, "Write failed. Result: 0x702");
    const std::size_t givenUp = ecat_test::LinesWith(trace, "Remove timeout object");
    EXPECT_GE(refused, 1u) << c.text;
    EXPECT_LE(refused + givenUp, ecat_coe_sim::MostTries(passes))
        << c.text << ": " << refused << " refused, " << givenUp << " given up";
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
    setup.mailbox = ecat_coe_sim::AoESoEMailboxXml("", init);
    CoeBus bus(setup);
    ASSERT_TRUE(bus.Ready()) << c.text;
    ecatsim::SoeServer* server = bus.Bench().Server(0)->Soe();
    ASSERT_NE(server, nullptr) << c.text;
    server->AddIdn({0, 0x0002, 0, {0, 0}, "Cycle time", "", {}, {}});
    ASSERT_GE(bus.Drive(ECAT_STATE_PREOP), 0) << c.text;
    bus.Writes(ECAT_MBX_TYPE_SOE);
    bus.Bench().TakeTrace();
    int passes = 0;
    if (c.safeOp) {
      passes = bus.Drive(ECAT_STATE_SAFEOP);
      ASSERT_GE(passes, 0) << c.text;
      EXPECT_EQ(EcatMailboxGetState(bus.Mailbox()), ECAT_MBX_STATE_READY) << c.text;
      EXPECT_EQ(bus.Slave()->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u) << c.text;
    } else {
      EXPECT_EQ(bus.Drive(ECAT_STATE_SAFEOP, 3), -1) << c.text;
      EXPECT_EQ(bus.Bench().SlaveState(0) & 0x0F, ECAT_STATE_PREOP) << c.text;
    }
    const std::vector<Bytes> writes = bus.Writes(ECAT_MBX_TYPE_SOE);
    const std::vector<std::string> trace = bus.Bench().TakeTrace();
    ASSERT_EQ(!writes.empty(), c.sent) << c.text;
    if (c.safeOp) {
      // One write a try: more than one only where the master gave a try up.
      EXPECT_LE(writes.size(), ecat_coe_sim::MostTries(passes)) << c.text;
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
      EXPECT_TRUE(TraceHas(trace, c.line)) << c.text;
      EXPECT_EQ(EcatMailboxGetState(bus.Mailbox()), ECAT_MBX_STATE_FAILED) << c.text;
      EXPECT_NE(bus.Slave()->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u) << c.text;
    }
  }
}

// Writes the request, runs the cycles until its event fired, waits for it.
uint32_t WriteAndWait(ClientBus& bus, EcatMailboxRequest* request, uint32_t* result) {
  uint32_t written = 0;
  const uint32_t code = EcatMailboxRequestWrite(bus.Master(), request, nullptr, 0, &written);
  if (code != ECAT_S_QUEUED) return code;
  // The event resets when polled: set again for Wait once seen.
  if (ecat_coe_sim::CycleUntil(bus, [&] { return ecat_coe_sim::Fired(request->event); })) {
    EcatSyncSetEvent(request->event);
  }
  return EcatMailboxRequestWait(bus.Master(), &request, 0, result);
}

TEST(SoERequestsOnTheBus, ReadCancelErrorCodeAndGetters) {
  ClientBus bus(0, false, ecat_coe_sim::kClientDictionary, ecat_coe_sim::AoESoEMailboxXml());
  ASSERT_TRUE(bus.Ready());
  ecatsim::SoeServer* server = bus.Bench().Server(0)->Soe();
  ASSERT_NE(server, nullptr);
  server->AddIdn({0, 0x0020, 0x00060000, Pattern(300, 5), "Long list", "", {}, {}});
  ASSERT_TRUE(bus.Up());
  EcatMaster* m = bus.Master();
  EcatMailboxRequest* request = nullptr;
  EXPECT_EQ(EcatMailboxRequestSoERequestCreate(m, kAddress, 0, 6, 0x40, 0x20, 0, 8, &request), 0x8002u);
  EXPECT_EQ(EcatMailboxRequestSoERequestCreate(m, kAddress, 0, ECAT_SOE_OP_READ, 0x40, 0x20, 0, 0, &request),
            0x8002u);
  EXPECT_EQ(EcatMailboxRequestSoERequestCreate(m, 0x2001, 0, ECAT_SOE_OP_READ, 0x40, 0x20, 0, 8, &request), 0x8002u);

  // A read into the request's buffer, read back through Read.
  ASSERT_EQ(EcatMailboxRequestSoERequestCreate(m, kAddress, 0, ECAT_SOE_OP_READ, 0x40, 0x20, 0, 400, &request), 0u);
  uint32_t result = 0xEEEEEEEEu;
  ASSERT_EQ(WriteAndWait(bus, request, &result), 0u);
  EXPECT_EQ(result, 0u);
  Bytes back(400);
  uint32_t length = 0;
  EXPECT_EQ(EcatMailboxRequestRead(m, request, back.data(), 400, &length), 0u);
  ASSERT_EQ(length, 300u);
  back.resize(300);
  EXPECT_EQ(back, Pattern(300, 5));
  uint8_t drive = 9, flags = 0;
  uint16_t idn = 0, error = 1;
  EXPECT_EQ(EcatMailboxRequestSoEGetDriveNumber(m, request, &drive), 0u);
  EXPECT_EQ(EcatMailboxRequestSoEGetIDN(m, request, &idn), 0u);
  EXPECT_EQ(EcatMailboxRequestSoEGetElementFlags(m, request, &flags), 0u);
  EXPECT_EQ(EcatMailboxRequestSoEGetErrorCode(m, request, &error), 0u);
  EXPECT_EQ(drive, 0u);
  EXPECT_EQ(idn, 0x20u);
  EXPECT_EQ(flags, 0x40u);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(EcatMailboxRequestSoEGetIDN(m, request, nullptr), 0x8015u);
  EXPECT_EQ(EcatMailboxRequestDestroy(m, request), 0u);

  // Operation 3 sends the value given at creation.
  ASSERT_EQ(EcatMailboxRequestSoERequestCreate(m, kAddress, 0, ECAT_SOE_OP_CANCEL, 0x40, 0x20, 0x1234, 0, &request),
            0u);
  ASSERT_EQ(WriteAndWait(bus, request, &result), 0u);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(server->Find(0, 0x20)->value, (Bytes{0x34, 0x12}));
  EXPECT_EQ(EcatMailboxRequestDestroy(m, request), 0u);

  // The drive's error code.
  server->ScriptError(0, 0x20, 0x7004);
  ASSERT_EQ(EcatMailboxRequestSoERequestCreate(m, kAddress, 0, ECAT_SOE_OP_READ, 0x40, 0x20, 0, 8, &request), 0u);
  ASSERT_EQ(WriteAndWait(bus, request, &result), 0u);
  EXPECT_EQ(result, 0x8311u);
  EXPECT_EQ(EcatMailboxRequestSoEGetErrorCode(m, request, &error), 0u);
  EXPECT_EQ(error, 0x7004u);
  EXPECT_EQ(EcatMailboxRequestDestroy(m, request), 0u);

  // Getters refuse a CoE request.
  ASSERT_EQ(EcatMailboxRequestCoERequestCreate(m, kAddress, 0x2004, 0, 2, &request), 0u);
  EXPECT_EQ(EcatMailboxRequestSoEGetIDN(m, request, &idn), 0x8002u);
  EXPECT_EQ(EcatMailboxRequestDestroy(m, request), 0u);
}

}  // namespace
