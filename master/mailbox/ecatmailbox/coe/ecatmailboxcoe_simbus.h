// Test support of the CoE init path on the simulated segment: a hand-written
// ENI of one slave with a 128-byte mailbox and CoE init commands, a CoE
// server whose object dictionary the overlay describes, and the master
// driven by the state machine's bench (mailbox thread at 1 ms).
#ifndef ECAT_MAILBOX_ECATMAILBOXCOE_SIMBUS_H
#define ECAT_MAILBOX_ECATMAILBOXCOE_SIMBUS_H

#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_client_record.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

namespace ecat_coe_sim {

using ecat_sm_test::InitCmd;
using ecat_sm_test::Sent;
using ecat_sm_test::SmBench;
using Bytes = std::vector<uint8_t>;
using ecat_coe_test::Client;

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

// pollMs: the master polls SM-in that often for messages of the slave's
// own (0: only when it waits for an answer).
inline std::string MailboxXml(const std::vector<Coe>& commands, uint32_t pollMs = 0) {
  const std::string poll = pollMs != 0 ? "<PollTime>" + std::to_string(pollMs) + "</PollTime>" : "";
  std::string xml = "<Mailbox><Send><Start>" + std::to_string(kOut) + "</Start><Length>" +
                    std::to_string(kMailboxSize) + "</Length></Send><Recv><Start>" + std::to_string(kIn) +
                    "</Start><Length>" + std::to_string(kMailboxSize) + "</Length>" + poll +
                    "</Recv><Protocol>CoE</Protocol><CoE><InitCmds>";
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
inline std::vector<InitCmd> SlaveCommands(uint16_t address = kAddress) {
  std::vector<InitCmd> commands = ecat_sm_test::PlainSlave(address);
  const std::string sm = HexOf(Le(kOut, 2)) + HexOf(Le(kMailboxSize, 2)) + "26000100" + HexOf(Le(kIn, 2)) +
                         HexOf(Le(kMailboxSize, 2)) + "22000100";
  commands.insert(commands.begin() + 2, InitCmd("IP", ECAT_CMD_FPWR, address, 0x0800, sm, "mailbox SMs").Cnt(1));
  return commands;
}

struct Setup {
  std::vector<Coe> commands;
  std::string dictionary;  // overlay lines of slave 0's objects
  uint8_t skipAbort = 0;
  uint32_t pollMs = 0;
  bool threaded = false;  // ThreadedDriver, real RT thread; Drive runs the worker's part here
  std::string mailbox{};  // a whole Mailbox element of the ENI in place of the CoE one
};

// A Mailbox element that declares CoE, AoE and SoE, with the given AoE and
// SoE InitCmd elements (the CoE server stays, since the bus waits for it).
inline std::string AoESoEMailboxXml(const std::string& aoe = "", const std::string& soe = "") {
  const std::string size = std::to_string(kMailboxSize);
  return "<Mailbox><Send><Start>" + std::to_string(kOut) + "</Start><Length>" + size +
         "</Length></Send><Recv><Start>" + std::to_string(kIn) + "</Start><Length>" + size +
         "</Length></Recv><Protocol>CoE</Protocol><Protocol>AoE</Protocol><Protocol>SoE</Protocol>"
         "<AoE><InitCmds>" + aoe + "</InitCmds></AoE><SoE><InitCmds>" + soe + "</InitCmds></SoE></Mailbox>";
}

// One slave with a CoE server; the test runs the mailbox periods.
class CoeBus {
 public:
  explicit CoeBus(const Setup& s) : threaded_(s.threaded), bench_(Options(s)) {}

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
      if (threaded_) {
        bench_.WorkerPass();
      } else {
        bench_.Pass();
      }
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
  // busy period), and the CoE bodies written, since the last take. A write
  // sent again whole (same counter: its answer came too late for a loaded
  // machine's receive time-out) is one message to the slave, counted once.
  std::size_t MailboxFrames(std::vector<Bytes>* bodies = nullptr, uint8_t type = ECAT_MBX_TYPE_COE) {
    std::size_t frames = 0;
    for (const auto& frame : bench_.TakeSent()) {
      bool mailbox = false;
      for (const Sent& d : frame) {
        if (d.adp != kAddress || (d.ado != kOut && d.ado != kIn)) continue;
        mailbox = true;
        if (d.cmd == ECAT_CMD_FPWR && d.ado == kOut) {
          if (d.data == lastWrite_) continue;
          lastWrite_ = d.data;
        }
        if (bodies != nullptr) AddBody(d, type, bodies);
      }
      frames += mailbox ? 1u : 0u;
    }
    return frames;
  }
  std::vector<Bytes> CoeWrites() { return Writes(ECAT_MBX_TYPE_COE); }
  std::vector<Bytes> Writes(uint8_t type) {
    std::vector<Bytes> bodies;
    MailboxFrames(&bodies, type);
    return bodies;
  }

 private:
  static void AddBody(const Sent& d, uint8_t type, std::vector<Bytes>* bodies) {
    if (d.cmd != ECAT_CMD_FPWR || d.ado != kOut || d.data.size() < ECAT_MBX_HEADER_SIZE) return;
    const std::size_t length = static_cast<std::size_t>(d.data[0] | d.data[1] << 8);
    if ((d.data[5] & 0x0F) != type || length + ECAT_MBX_HEADER_SIZE > d.data.size()) return;
    bodies->emplace_back(d.data.begin() + ECAT_MBX_HEADER_SIZE, d.data.begin() + ECAT_MBX_HEADER_SIZE + length);
  }
  static ecat_sm_test::BenchOptions Options(const Setup& s) {
    ecat_sm_test::BenchOptions options =
        ecat_sm_test::Options(ecat_sm_test::Eni({SlaveCommands()}, {},
                                                 {s.mailbox.empty() ? MailboxXml(s.commands, s.pollMs) : s.mailbox}),
                              true,
                              "slave @0\n" + s.dictionary);
    options.mailboxUs = 1000;
    options.threaded = s.threaded;
    const uint8_t skip = s.skipAbort;
    // The mailbox blocks read the process's INI values.
    options.configure = [skip](EcatIniParams&) {
      EcatGetINIParamsEx()->sdoExpeditedEnable = 1;
      EcatGetINIParamsEx()->sdoSkipAbort = skip;
    };
    return options;
  }

  bool threaded_ = false;
  SmBench bench_;
  Bytes lastWrite_;
};

// The tries of a transition that Drive's passes can hold, from Pre-Op to
// Safe-Op or Safe-Op to Op: each pass starts at most one try. Mostly the
// first pass takes the same-state step, but on a loaded machine the pass
// that reached the state before can have taken it already, and the first
// pass starts the try. The master gives a try up when one of its frames goes
// unanswered for the wait (65 mailbox periods) or no cycle starts for a
// second, as when a loaded machine holds the test's cycles back; the next
// pass starts the transition again, its mailbox init commands with it, so
// that each try writes all of them, in row order.
inline std::size_t MostTries(int passes) { return passes > 0 ? static_cast<std::size_t>(passes) : 0u; }

// How many whole tries of perTry writes each the writes are; 0 when they
// are none or not whole ones.
inline std::size_t WholeTries(std::size_t writes, std::size_t perTry) {
  return perTry != 0 && writes % perTry == 0 ? writes / perTry : 0u;
}

inline uint16_t IndexOf(const Bytes& body) { return static_cast<uint16_t>(body[3] | body[4] << 8); }

// ---- Client requests on the bus ----

// 0x2001..0x2004 of 1 to 4 bytes, 0x2006 of 6, 0x2010 a record of four
// UDINTs, 0x2100 of 1,000 bytes, 0x2200 of 12, 0x2300 of 10, 0x2400 of 400.
inline const char kClientDictionary[] =
    "object 0x2001 var\nentry 0 USINT 8 rw 0\n"
    "object 0x2002 var\nentry 0 UINT 16 rw 0\n"
    "object 0x2003 var\nentry 0 OCTETS 24 rw -\n"
    "object 0x2004 var\nentry 0 UDINT 32 rw 0\n"
    "object 0x2006 var\nentry 0 OCTETS 48 rw -\n"
    "object 0x2010 record\nentry 1 UDINT 32 rw 0\nentry 2 UDINT 32 rw 0\nentry 3 UDINT 32 rw 0\n"
    "entry 4 UDINT 32 rw 0\n"
    "object 0x2100 var\nentry 0 OCTETS 8000 rw -\n"
    "object 0x2200 var\nentry 0 OCTETS 96 rw -\n"
    "object 0x2300 var\nentry 0 OCTETS 80 rw -\n"
    "object 0x2400 var\nentry 0 OCTETS 3200 rw -\n";

inline Bytes Pattern(std::size_t n, uint8_t seed = 1) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed);
  return data;
}

// Cycles until done() holds: a cycle whenever a frame waits, else after a
// real pause of about 2 ms (the mailbox thread queues on its own clock; idle
// cycles only slow it down where the cycle is dear, as under an emulator).
// False after 60 s, a bound only a hang reaches (a mailbox round trip took
// over 10 s under ThreadSanitizer beside other work, and a starved mailbox
// thread left 4,000 cycles passing without its request), or, where a caller
// bounds the work instead (a benchmark), after limit cycles.
template <typename Done>
inline bool CycleUntil(CoeBus& bus, Done done, int limit = 0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int cycles = 0, idle = 0; (limit == 0 || cycles < limit) && std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    if (bus.Bench().FramePending() || ++idle >= 40) {
      bus.Bench().Cycle();
      ++cycles;
      idle = 0;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return done();
}

inline bool Fired(EcatSyncEvent* event) { return EcatSyncWaitEvent(event, ECAT_WAIT_TEST) == ECAT_S_NOERROR; }

// A bus in Pre-Operational with the mailbox ready for clients.
struct ClientBus : CoeBus {
  // mailbox: a whole Mailbox element of the ENI, empty for the CoE one.
  explicit ClientBus(uint32_t pollMs = 0, bool threaded = false, const std::string& dictionary = kClientDictionary,
                     const std::string& mailbox = "")
      : CoeBus({{}, dictionary, 0, pollMs, threaded, mailbox}) {}
  bool Up() {
    if (!Ready() || Drive(ECAT_STATE_PREOP) < 0) return false;
    CoeWrites();
    Bench().TakeTrace();
    Bench().TakeEvents();
    return EcatMailboxGetState(Mailbox()) == ECAT_MBX_STATE_READY;
  }
  EcatMailboxCoE* Block() { return static_cast<EcatMailboxCoE*>(EcatMailboxGetBlock(Mailbox(), ECAT_MBX_TYPE_COE)); }
  // Queued through the master and run to its confirmation.
  bool Run(Client& client) {
    if (EcatMasterAddCoEObject(Master(), &client.rec) != ECAT_S_QUEUED) return false;
    return CycleUntil(*this, [&] { return Fired(client.rec.event); });
  }
  bool TraceHas(const std::string& text) {
    for (const std::string& line : Bench().TakeTrace())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace ecat_coe_sim

#endif
