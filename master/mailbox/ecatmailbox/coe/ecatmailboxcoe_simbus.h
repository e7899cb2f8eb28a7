// Test support of the CoE init path on the simulated segment: a hand-written
// ENI of one slave with a 128-byte mailbox and CoE init commands, a CoE
// server whose object dictionary the overlay describes, and the master
// driven by the state machine's bench (mailbox thread at 1 ms).
#ifndef ECAT_MAILBOX_ECATMAILBOXCOE_SIMBUS_H
#define ECAT_MAILBOX_ECATMAILBOXCOE_SIMBUS_H

#include <cstdio>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace ecat_coe_sim {

using ecat_sm_test::InitCmd;
using ecat_sm_test::Sent;
using ecat_sm_test::SmBench;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kAddress = 0x1001;
constexpr uint16_t kOut = 0x1000;
constexpr uint16_t kIn = 0x1080;
constexpr uint16_t kMailboxSize = 128;
// Worker passes a test waits for a state at most.
constexpr int kPassLimit = 20;

// A CoE init command of the ENI.
struct Coe {
  std::string transitions;  // "PS", "" for none
  uint16_t index;
  uint8_t subIndex;
  Bytes data;
  bool disabled = false;
};

inline std::string HexOf(const Bytes& data) {
  std::string hex;
  char two[3];
  for (uint8_t b : data) {
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  return hex;
}

inline Bytes Le(uint32_t value, std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

inline std::string MailboxXml(const std::vector<Coe>& commands) {
  std::string xml = "<Mailbox><Send><Start>" + std::to_string(kOut) + "</Start><Length>" +
                    std::to_string(kMailboxSize) + "</Length></Send><Recv><Start>" + std::to_string(kIn) +
                    "</Start><Length>" + std::to_string(kMailboxSize) +
                    "</Length></Recv><Protocol>CoE</Protocol><CoE><InitCmds>";
  for (const Coe& c : commands) {
    xml += "<InitCmd>";
    std::size_t at = 0;
    while (at < c.transitions.size()) {
      std::size_t end = c.transitions.find(' ', at);
      if (end == std::string::npos) end = c.transitions.size();
      xml += "<Transition>" + c.transitions.substr(at, end - at) + "</Transition>";
      at = end + 1;
    }
    if (c.disabled) xml += "<Disabled>true</Disabled>";
    xml += "<Ccs>1</Ccs><Index>" + std::to_string(c.index) + "</Index><SubIndex>" + std::to_string(c.subIndex) +
           "</SubIndex><Data>" + HexOf(c.data) + "</Data></InitCmd>";
  }
  return xml + "</InitCmds></CoE></Mailbox>";
}

// A plain slave's EtherCAT commands with the mailbox's sync managers set up
// at IP, ahead of the AL control write.
inline std::vector<InitCmd> SlaveCommands() {
  std::vector<InitCmd> commands = ecat_sm_test::PlainSlave(kAddress);
  const std::string sm = HexOf(Le(kOut, 2)) + HexOf(Le(kMailboxSize, 2)) + "26000100" + HexOf(Le(kIn, 2)) +
                         HexOf(Le(kMailboxSize, 2)) + "22000100";
  commands.insert(commands.begin() + 2, InitCmd("IP", ECAT_CMD_FPWR, kAddress, 0x0800, sm, "mailbox SMs").Cnt(1));
  return commands;
}

struct Setup {
  std::vector<Coe> commands;
  std::string dictionary;  // overlay lines of slave 0's objects
  uint8_t skipAbort = 0;
};

// One slave with a CoE server; the test runs the mailbox periods.
class CoeBus {
 public:
  explicit CoeBus(const Setup& s) : bench_(Options(s)) {}

  bool Ready() { return bench_.Ready() && bench_.Server(0) != nullptr && bench_.Server(0)->Coe() != nullptr; }
  SmBench& Bench() { return bench_; }
  EcatMaster* Master() { return bench_.Master(); }
  EcatSlave* Slave() { return bench_.Master()->slaves[0]; }
  EcatMailBox* Mailbox() { return Slave()->mailbox; }
  uint8_t MasterState() { return __atomic_load_n(&Master()->state, __ATOMIC_ACQUIRE); }

  // Worker passes until the master is in state; the passes run, -1 when it
  // did not get there.
  int Drive(uint8_t state, int limit = kPassLimit) {
    EcatMasterSetRequestState(Master(), state);
    for (int passes = 1; passes <= limit; ++passes) {
      bench_.Pass();
      if (MasterState() == state) return passes;
    }
    return -1;
  }

  Bytes Value(uint16_t index, uint8_t subIndex) {
    Bytes value;
    bench_.Server(0)->Dictionary().Value(index, subIndex, &value);
    return value;
  }

  // Frames of the mailbox thread that carried the slave's mailbox (one per
  // busy period), and the CoE bodies written, since the last take.
  std::size_t MailboxFrames(std::vector<Bytes>* bodies = nullptr) {
    std::size_t frames = 0;
    for (const auto& frame : bench_.TakeSent()) {
      bool mailbox = false;
      for (const Sent& d : frame) {
        if (d.adp != kAddress || (d.ado != kOut && d.ado != kIn)) continue;
        mailbox = true;
        if (bodies != nullptr) AddBody(d, bodies);
      }
      frames += mailbox ? 1u : 0u;
    }
    return frames;
  }
  std::vector<Bytes> CoeWrites() {
    std::vector<Bytes> bodies;
    MailboxFrames(&bodies);
    return bodies;
  }

 private:
  static void AddBody(const Sent& d, std::vector<Bytes>* bodies) {
    if (d.cmd != ECAT_CMD_FPWR || d.ado != kOut || d.data.size() < ECAT_MBX_HEADER_SIZE) return;
    const std::size_t length = static_cast<std::size_t>(d.data[0] | d.data[1] << 8);
    if ((d.data[5] & 0x0F) != ECAT_MBX_TYPE_COE || length + ECAT_MBX_HEADER_SIZE > d.data.size()) return;
    bodies->emplace_back(d.data.begin() + ECAT_MBX_HEADER_SIZE, d.data.begin() + ECAT_MBX_HEADER_SIZE + length);
  }
  static ecat_sm_test::BenchOptions Options(const Setup& s) {
    ecat_sm_test::BenchOptions options =
        ecat_sm_test::Options(ecat_sm_test::Eni({SlaveCommands()}, {}, {MailboxXml(s.commands)}), true,
                              "slave @0\n" + s.dictionary);
    options.mailboxUs = 1000;
    const uint8_t skip = s.skipAbort;
    // The mailbox blocks read the process's INI values.
    options.configure = [skip](EcatIniParams&) {
      EcatGetINIParamsEx()->sdoExpeditedEnable = 1;
      EcatGetINIParamsEx()->sdoSkipAbort = skip;
    };
    return options;
  }

  SmBench bench_;
};

inline uint16_t IndexOf(const Bytes& body) { return static_cast<uint16_t>(body[3] | body[4] << 8); }

}  // namespace ecat_coe_sim

#endif
