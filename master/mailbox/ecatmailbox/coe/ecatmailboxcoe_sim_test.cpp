// CoE init commands end to end: a master loaded from a hand-written ENI
// (mailbox of 128 bytes, CoE init commands) and driven Init -> PreOp ->
// SafeOp -> Op by the real state machine, its mailbox engine and CoE block
// talking to the simulator's CoE server, whose object dictionary the test
// reads back. In step mode the test plays the worker (passes) and runs the
// cycles; the master's mailbox thread runs at 1 ms and its frames go out
// with the cycles, so virtual time runs only as the cycles go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"
#include "qel_test_support/ecat_tshark.h"

namespace {

using ecat_coe_sim::Bytes;
using ecat_coe_sim::Coe;
using ecat_coe_sim::CoeBus;
using ecat_coe_sim::IndexOf;
using ecat_coe_sim::kAddress;
using ecat_coe_sim::Le;
using ecat_coe_sim::MostTries;
using ecat_coe_sim::WholeTries;
using ecat_sm_test::Event;
using ecat_sm_test::SmBench;

constexpr uint64_t kMs = 1000000u;

// Objects 0x2000 (a record of UINT, UDINT, USINT), 0x2001 and 0x2002
// (UDINT), 0x2100 (1,000 octets), 0x2200 (an array of twelve UDINTs).
const char kDictionary[] =
    "object 0x2000 record\n"
    "entry 1 UINT 16 rw 0\n"
    "entry 2 UDINT 32 rw 0\n"
    "entry 3 USINT 8 rw 0\n"
    "object 0x2001 var\n"
    "entry 0 UDINT 32 rw 0\n"
    "object 0x2002 var\n"
    "entry 0 UDINT 32 rw 0\n";

struct Download {
  uint32_t command, index, subIndex;
  bool operator==(const Download&) const = default;
};

// The dissector's view of a capture: nothing malformed or warned about, and
// the initiated downloads in order (each frame seen as sent and as answered),
// once per try of the transition.
void ExpectDissectedDownloads(const std::string& path, const std::vector<Download>& expected, std::size_t tries) {
  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  const bool ran = ecat_test::Tshark(path, {"ecat_mailbox.coe.sdoccsid", "ecat_mailbox.coe.sdoidx",
                                            "ecat_mailbox.coe.sdosub"},
                                     &frames, &why);
  std::remove(path.c_str());
  if (!ran) {
    std::printf("dissector's view not checked: %s\n", why.c_str());
    return;
  }
  std::vector<Download> seen;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_FALSE(frames[i].malformed) << "frame " << i + 1;
    EXPECT_FALSE(frames[i].expertWarning) << "frame " << i + 1;
    if (frames[i].fields[0].empty()) continue;
    const Download d{ecat_test::Numbers(frames[i].fields[0]).at(0), ecat_test::Numbers(frames[i].fields[1]).at(0),
                     ecat_test::Numbers(frames[i].fields[2]).at(0)};
    seen.push_back(d);
  }
  std::vector<Download> twice;
  for (std::size_t t = 0; t < tries; ++t)
    for (const Download& d : expected) twice.insert(twice.end(), {d, d});
  EXPECT_EQ(seen, twice);
}

TEST(CoEInitOnTheBus, PsCommandsRunInRowOrderAndReachSafeOp) {
  const std::vector<Coe> commands = {
      {"PS", 0x2000, 3, {0x5A}},
      {"PS", 0x2000, 1, {0x34, 0x12}},
      {"PS", 0x2000, 2, {0xEF, 0xBE, 0xAD, 0xDE}},
      {"", 0x2001, 0, {1, 2, 3, 4}},              // no transition listed: runs at PS
      {"PS", 0x2002, 0, {9, 9, 9, 9}, true},      // disabled: never runs
      {"SO", 0x2002, 0, {7, 7, 7, 7}},            // another transition
  };
  CoeBus bus({commands, kDictionary});
  ASSERT_TRUE(bus.Ready());
  ASSERT_GE(bus.Drive(ECAT_STATE_PREOP), 0);
  EXPECT_EQ(EcatMailboxGetState(bus.Mailbox()), ECAT_MBX_STATE_READY);
  bus.CoeWrites();
  const std::string path = ::testing::TempDir() + "/coe_init_ps_" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(bus.Bench().Sim()->Capture(path.c_str()));
  const int passes = bus.Drive(ECAT_STATE_SAFEOP);
  ASSERT_GE(passes, 0);
  ASSERT_TRUE(bus.Bench().Sim()->StopCapture());
  struct Expected {
    uint8_t command;
    uint16_t index;
    uint8_t subIndex;
  };
  const Expected expected[] = {{0x2F, 0x2000, 3}, {0x2B, 0x2000, 1}, {0x23, 0x2000, 2}, {0x23, 0x2001, 0}};
  // Once, or once more for each try that a loaded machine made the master
  // give up: never a command twice within one try.
  const std::vector<Bytes> writes = bus.CoeWrites();
  const std::size_t tries = WholeTries(writes.size(), std::size(expected));
  ASSERT_GE(tries, 1u) << writes.size() << " writes";
  ASSERT_LE(tries, MostTries(passes)) << passes << " passes";
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Expected& e = expected[i % std::size(expected)];
    EXPECT_EQ(writes[i].size(), 10u) << i;
    EXPECT_EQ(writes[i][1] >> 4, ECAT_COE_SERVICE_SDO_REQUEST) << i;
    EXPECT_EQ(writes[i][2], e.command) << i;
    EXPECT_EQ(IndexOf(writes[i]), e.index) << i;
    EXPECT_EQ(writes[i][5], e.subIndex) << i;
  }
  EXPECT_EQ(bus.Value(0x2000, 3), Bytes({0x5A}));
  EXPECT_EQ(bus.Value(0x2000, 1), Bytes({0x34, 0x12}));
  EXPECT_EQ(bus.Value(0x2000, 2), Bytes({0xEF, 0xBE, 0xAD, 0xDE}));
  EXPECT_EQ(bus.Value(0x2001, 0), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(bus.Value(0x2002, 0), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(bus.Bench().BusState(0) & 0x0F, ECAT_STATE_SAFEOP);
  ExpectDissectedDownloads(path, {{0x2F, 0x2000, 3}, {0x2B, 0x2000, 1}, {0x23, 0x2000, 2}, {0x23, 0x2001, 0}},
                           tries);
  EXPECT_EQ(bus.Slave()->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u);
  // On to Op: the SO command alone.
  const int toOp = bus.Drive(ECAT_STATE_OP);
  ASSERT_GE(toOp, 0);
  const std::vector<Bytes> so = bus.CoeWrites();
  ASSERT_GE(so.size(), 1u);
  ASSERT_LE(so.size(), MostTries(toOp)) << toOp << " passes";
  for (const Bytes& w : so) EXPECT_EQ(IndexOf(w), 0x2002);
  EXPECT_EQ(bus.Value(0x2002, 0), Bytes({7, 7, 7, 7}));
}

// A worker pass that gets no cycle start for a second (a machine that holds
// the application's cycles back) gives the transition up; the next pass
// starts it again. Each try writes the commands whole and in row order (the
// first try's, queued already, still run to their answers) and the slave
// ends with the values written.
TEST(CoEInitOnTheBus, ATransitionGivenUpForWantOfCyclesIsTriedAgainWhole) {
  const std::vector<Coe> commands = {{"PS", 0x2000, 3, {0x5A}}, {"PS", 0x2001, 0, {1, 2, 3, 4}}};
  CoeBus bus({commands, kDictionary});
  ASSERT_TRUE(bus.Ready());
  ASSERT_GE(bus.Drive(ECAT_STATE_PREOP), 0);
  ASSERT_EQ(EcatMasterSetRequestState(bus.Master(), ECAT_STATE_SAFEOP), 0u);
  bus.Bench().Pass();  // PP
  bus.CoeWrites();
  bus.Bench().TakeTrace();
  // PS without a single cycle.
  EXPECT_EQ(bus.Bench().Pass(0), ECAT_E_CALLTIMEOUT);
  EXPECT_EQ(bus.Slave()->transitionUnit->state, ECAT_UNIT_FAILED);
  const std::vector<std::string> trace = bus.Bench().TakeTrace();
  EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const std::string& line) {
    return line.find("Next master cycle wait timeout while sending slave init commands.") != std::string::npos;
  }));
  const int passes = bus.Drive(ECAT_STATE_SAFEOP);
  ASSERT_GE(passes, 0);
  // The given-up try's and each later one's; no same-state step comes first.
  const std::vector<Bytes> writes = bus.CoeWrites();
  const std::size_t tries = WholeTries(writes.size(), 2);
  ASSERT_GE(tries, 2u) << writes.size() << " writes";
  ASSERT_LE(tries, 1u + static_cast<std::size_t>(passes)) << passes << " passes";
  for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(IndexOf(writes[i]), i % 2 == 0 ? 0x2000 : 0x2001) << i;
  EXPECT_EQ(bus.Value(0x2000, 3), Bytes({0x5A}));
  EXPECT_EQ(bus.Value(0x2001, 0), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(bus.Slave()->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u);
}

TEST(CoEInitOnTheBus, ThousandBytesThroughA128ByteMailbox) {
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  CoeBus bus({{{"PS", 0x2100, 0, data}}, "object 0x2100 var\nentry 0 OCTETS 8000 rw -\n"});
  ASSERT_TRUE(bus.Ready());
  ASSERT_GE(bus.Drive(ECAT_STATE_PREOP), 0);
  bus.CoeWrites();
  const int passes = bus.Drive(ECAT_STATE_SAFEOP);
  ASSERT_GE(passes, 0);
  const std::vector<Bytes> all = bus.CoeWrites();
  // The initiate carries 112 bytes, seven segments 119, the last 55: nine
  // writes a try.
  const std::size_t tries = WholeTries(all.size(), 9);
  ASSERT_GE(tries, 1u) << all.size() << " writes";
  ASSERT_LE(tries, MostTries(passes)) << passes << " passes";
  for (std::size_t t = 0; t < tries; ++t) {
    const std::vector<Bytes> writes(all.begin() + static_cast<std::ptrdiff_t>(9 * t),
                                    all.begin() + static_cast<std::ptrdiff_t>(9 * t + 9));
    EXPECT_EQ(writes[0][2], 0x21) << t;
    EXPECT_EQ(IndexOf(writes[0]), 0x2100) << t;
    EXPECT_EQ(writes[0][5], 0) << t;
    EXPECT_EQ(Bytes(writes[0].begin() + 6, writes[0].begin() + 10), Le(1000, 4)) << t;
    EXPECT_EQ(writes[0].size(), 10u + 112u) << t;
    Bytes sent(writes[0].begin() + 10, writes[0].end());
    for (std::size_t i = 1; i < writes.size(); ++i) {
      const bool last = i == writes.size() - 1;
      const uint8_t toggle = static_cast<uint8_t>((i - 1) & 1);
      EXPECT_EQ(writes[i][2], static_cast<uint8_t>(toggle << 4 | (last ? 1 : 0))) << i;
      EXPECT_EQ(writes[i].size(), last ? 3u + 55u : 3u + 119u) << i;
      sent.insert(sent.end(), writes[i].begin() + 3, writes[i].end());
    }
    EXPECT_EQ(sent, data) << t;
  }
  EXPECT_EQ(bus.Value(0x2100, 0), data);
}

TEST(CoEInitOnTheBus, TwelveCommandsInOneTransitionAllRunInOrder) {
  std::vector<Coe> commands;
  std::string dictionary = "object 0x2200 array\n";
  for (uint8_t i = 1; i <= 12; ++i) {
    commands.push_back({"PS", 0x2200, i, Le(0x01010101u * i, 4)});
    dictionary += "entry " + std::to_string(i) + " UDINT 32 rw 0\n";
  }
  CoeBus bus({commands, dictionary});
  ASSERT_TRUE(bus.Ready());
  ASSERT_GE(bus.Drive(ECAT_STATE_PREOP), 0);
  bus.CoeWrites();
  const int passes = bus.Drive(ECAT_STATE_SAFEOP);
  ASSERT_GE(passes, 0);
  const std::vector<Bytes> writes = bus.CoeWrites();
  const std::size_t tries = WholeTries(writes.size(), 12);
  ASSERT_GE(tries, 1u) << writes.size() << " writes";
  ASSERT_LE(tries, MostTries(passes)) << passes << " passes";
  for (std::size_t w = 0; w < writes.size(); ++w) EXPECT_EQ(writes[w][5], w % 12 + 1) << w;
  for (uint8_t i = 1; i <= 12; ++i) EXPECT_EQ(bus.Value(0x2200, i), Le(0x01010101u * i, 4)) << int{i};
  EXPECT_EQ(bus.Slave()->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u);
}

TEST(CoEInitOnTheBus, AnAbortStopsTheTransitionUnlessSkipped) {
  struct Case {
    const char* text;
    uint8_t skipAbort;
    bool safeOp;
    Bytes third;          // 0x2000:2 afterwards
    uint16_t stateWord;   // of the second command
  };
  const Case cases[] = {
      {"the abort ends the transition", 0, false, {0, 0, 0, 0}, ECAT_MBX_INITCMD_ABORTED},
      {"skipped: the third runs", 1, true, {0xEF, 0xBE, 0xAD, 0xDE}, ECAT_MBX_INITCMD_FAILED},
  };
  for (const Case& c : cases) {
    const std::vector<Coe> commands = {
        {"PS", 0x2000, 1, {0x34, 0x12}},
        {"PS", 0x2FFF, 0, {1, 0, 0, 0}},  // no such object: 0x06020000
        {"PS", 0x2000, 2, {0xEF, 0xBE, 0xAD, 0xDE}},
    };
    CoeBus bus({commands, kDictionary, c.skipAbort});
    ASSERT_TRUE(bus.Ready()) << c.text;
    ASSERT_GE(bus.Drive(ECAT_STATE_PREOP), 0) << c.text;
    bus.Bench().TakeTrace();
    bus.Bench().TakeEvents();
    int passes = 0;
    if (c.safeOp) {
      passes = bus.Drive(ECAT_STATE_SAFEOP);
      ASSERT_GE(passes, 0) << c.text;
    } else {
      EXPECT_EQ(bus.Drive(ECAT_STATE_SAFEOP, 2), -1) << c.text;
      EXPECT_EQ(bus.Bench().BusState(0) & 0x0F, ECAT_STATE_PREOP) << c.text;
      EXPECT_EQ(bus.Bench().SlaveState(0) & 0x0F, ECAT_STATE_PREOP) << c.text;
      EXPECT_EQ(EcatMailboxGetState(bus.Mailbox()), ECAT_MBX_STATE_FAILED) << c.text;
      EXPECT_EQ(bus.Slave()->transitionUnit->state, ECAT_UNIT_FAILED) << c.text;
      EXPECT_NE(bus.Slave()->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u) << c.text;
    }
    EXPECT_EQ(bus.Value(0x2000, 1), Bytes({0x34, 0x12})) << c.text;
    EXPECT_EQ(bus.Value(0x2000, 2), c.third) << c.text;
    // Without the skip the state machine tries the transition again: each
    // try ends at the same abort. With it, one abort a try.
    const std::vector<std::string> trace = bus.Bench().TakeTrace();
    const std::vector<Event> aborts = bus.Bench().EventsOf(ECAT_EVENT_COE_ABORT);
    ASSERT_FALSE(aborts.empty()) << c.text;
    if (c.safeOp) {
      EXPECT_LE(aborts.size(), MostTries(passes)) << c.text;
    }
    for (const Event& e : aborts)
      EXPECT_EQ(e, (Event{ECAT_EVENT_COE_ABORT, kAddress, 0x2FFF0100u, 0x06020000u})) << c.text;
    const std::vector<Event> states = bus.Bench().EventsOf(ECAT_EVENT_MBX_INITCMD_STATE);
    const Event failed{ECAT_EVENT_MBX_INITCMD_STATE, kAddress, 1u | 3u << 16, c.stateWord};
    EXPECT_NE(std::find(states.begin(), states.end(), failed), states.end()) << c.text;
    bool warned = false;
    for (const std::string& line : trace)
      warned = warned ||
               line.find("Transition aborted: 0x2fff:0: The object does not exist in the object directory.") !=
                   std::string::npos;
    EXPECT_TRUE(warned) << c.text;
    // The slave's failed-init-command query names the row, the state word and PS.
    uint16_t found = 0, row = 0, transition = 0, result = 0;
    ASSERT_EQ(EcatSlaveGetFailInitCmdState(bus.Slave(), 0, &found, &row, &transition, &result), 0u) << c.text;
    EXPECT_EQ(found, 1u) << c.text;
    EXPECT_EQ(row, 1u) << c.text;
    EXPECT_EQ(result, c.stateWord) << c.text;
    EXPECT_EQ(transition, 0x0204u) << c.text;
  }
}

// One worker pass with the cycles run here: with no frame waiting, 10 ms of
// virtual time go by before the next cycle, so that a second passes quickly.
void FastPass(SmBench& bench) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    bench.WorkerPass();
    done.store(true);
  });
  for (int idle = 0, cycles = 0; !done.load() && cycles < 5000;) {
    if (bench.FramePending() || ++idle >= 20) {
      if (idle >= 20) bench.Advance(9 * kMs);
      bench.Cycle();
      ++cycles;
      idle = 0;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  worker.join();
}

TEST(CoEInitOnTheBus, ASilentServerTimesOutAfterASecondOfVirtualTime) {
  CoeBus bus({{{"PS", 0x2001, 0, {1, 2, 3, 4}}}, kDictionary});
  ASSERT_TRUE(bus.Ready());
  ASSERT_GE(bus.Drive(ECAT_STATE_PREOP), 0);
  // The server holds its answer far beyond the init command's time-out.
  ASSERT_TRUE(bus.Bench().Server(0)->Dictionary().ScriptDelay(0x2001, 60000 * kMs));
  bus.Bench().TakeTrace();
  EcatMasterSetRequestState(bus.Master(), ECAT_STATE_SAFEOP);
  const uint64_t start = bus.Bench().Segment().Now();
  const std::string line = "SdoDownload: 0x2001:0: Remove timeout init object. Slave's Fix.Addr: 0x1001.";
  // The line shows after the pass in which the time-out fired: that pass
  // began before 1.2 s (a loaded machine may stretch a pass in virtual time,
  // so the end of it bounds nothing).
  uint64_t seen = 0;
  uint64_t began = 0;
  for (int pass = 0; pass < 200 && seen == 0 && bus.Bench().Segment().Now() - start < 1500 * kMs; ++pass) {
    began = bus.Bench().Segment().Now();
    FastPass(bus.Bench());
    for (const std::string& l : bus.Bench().TakeTrace())
      if (l.find(line) != std::string::npos) seen = bus.Bench().Segment().Now();
  }
  ASSERT_NE(seen, 0u);
  EXPECT_GE(seen - start, 1000 * kMs);
  EXPECT_LT(began - start, 1200 * kMs);
  EXPECT_EQ(EcatMailboxGetState(bus.Mailbox()), ECAT_MBX_STATE_FAILED);
  EXPECT_EQ(bus.Bench().SlaveState(0) & 0x0F, ECAT_STATE_PREOP);
  EXPECT_NE(bus.Slave()->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u);
}

}  // namespace
