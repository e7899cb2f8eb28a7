// The slaves' state machine: the state order and next-state table, the
// requests, the transition unit's items (retries, validation time-outs,
// batches, the mailbox part), and whole passes of the worker against a
// simulated segment built from the same ENI as the master.
#include "src_impl/ecatstatemachine/ecatstatemachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ecat_segment_sim/faults.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_sm_test::BenchOptions;
using ecat_sm_test::Eni;
using ecat_sm_test::Event;
using ecat_sm_test::InitCmd;
using ecat_sm_test::Options;
using ecat_sm_test::PlainEni;
using ecat_sm_test::PlainSlave;
using ecat_sm_test::Sent;
using ecat_sm_test::SmBench;

// Virtual time is counted in nanoseconds by Advance and by the segment's Now(), so millisecond
// figures in the tests are multiplied by this: 49 * kMs is 49 ms.
constexpr uint64_t kMs = 1000000u;

// Matches a whole trace line exactly, so callers must give the complete text including its final
// full stop. For a part of a line the tests use LinesWith instead.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}


// Every datagram of the frames, in order.
std::vector<Sent> Flat(const std::vector<std::vector<Sent>>& frames) {
  // Frame boundaries are lost here. A test that cares which frame a datagram travelled in has to
  // index the frames itself, as the test of the broadcast copies does with frames[0].
  std::vector<Sent> all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// The AL control writes among them, as (station address, state).
std::vector<std::pair<uint16_t, uint8_t>> AlControls(const std::vector<std::vector<Sent>>& frames) {
  // Only writes addressed by station address (FPWR) to register 0x0120 count; a broadcast or
  // position-addressed write there would not appear. at(0) throws on a datagram without data
  // instead of reading past its end.
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  for (const Sent& d : Flat(frames))
    if (d.cmd == ECAT_CMD_FPWR && d.ado == 0x0120) writes.push_back({d.adp, d.data.at(0)});
  return writes;
}

// The unit keeps the code of its last transition after the step has ended, which is why the tests
// can call this after a pass to learn what that pass ran.
uint16_t UnitCode(EcatMaster* master, uint16_t slave) { return master->slaves[slave]->transitionUnit->transition; }

// ---- States ----

TEST(StateOrder, NextStateOfEveryRowAndColumn) {
  // Rows and columns in the order of the table: 3 1 2 4 8 0x81 0x82 0x84.
  const uint8_t states[] = {3, 1, 2, 4, 8, 0x81, 0x82, 0x84};
  // Rows are the current state, columns the target, and 0 means nothing to do. With target 8 the
  // way up from Init reads 1, 0x81, 2, 0x82, 4, 0x84, 8, then 0: each state below Op first takes
  // its same-state step, marked by 0x80, before the real change. Op has no such step. Going down
  // needs no marker: from 8 a target of 2 gives 2 at once.
  const uint8_t expected[8][8] = {
      {0, 1, 1, 1, 1, 1, 1, 1},
      {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81},
      {1, 1, 0x82, 0x82, 0x82, 1, 0x82, 0x82},
      {1, 1, 2, 0x84, 0x84, 1, 2, 0x84},
      {1, 1, 2, 4, 0, 1, 2, 4},
      {3, 0, 2, 2, 2, 0, 2, 2},
      {1, 1, 0, 4, 4, 1, 0, 4},
      {1, 1, 2, 0, 8, 1, 2, 0},
  };
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      EXPECT_EQ(EcatMasterGetNextTransitionState(states[r], states[c]), expected[r][c])
          << "current 0x" << std::hex << int{states[r]} << " target 0x" << int{states[c]};
  // Outside the table on either side: nothing to do.
  const uint8_t outside[] = {0, 5, 6, 7, 9, 15, 0x10, 0x12, 0x83, 0x88, 0xFF};
  // The table function takes the byte as it is, so a state with the AL error bit such as 0x12
  // finds no row. It must be reduced first, as EcatStateMachineTableState does: 0x12 becomes 0x02.
  // Each value is tried both as current state and as target.
  for (uint8_t o : outside) {
    for (uint8_t s : states) {
      EXPECT_EQ(EcatMasterGetNextTransitionState(o, s), 0) << std::hex << int{o} << " " << int{s};
      EXPECT_EQ(EcatMasterGetNextTransitionState(s, o), 0) << std::hex << int{s} << " " << int{o};
    }
  }
}

TEST(StateOrder, ComparisonAndNames) {
  struct Case {
    const char* text;
    uint8_t a;
    uint8_t b;
    int32_t expected;
  };
  // The order is Bootstrap, Init, Pre-Op, Safe-Op, Op, so comparing the numbers would be wrong for
  // 3 against 1. Only the low nibble counts: 0x84 and 0x14 are both 4 and compare equal, 0x12 is 2
  // and lies below 4. An unknown state also yields 0, so a result of 0 does not prove that two
  // states are the same.
  const Case cases[] = {
      {"Bootstrap before Init", 3, 1, -1},      {"Init before Pre-Op", 1, 2, -1},
      {"Pre-Op before Safe-Op", 2, 4, -1},      {"Safe-Op before Op", 4, 8, -1},
      {"Op after Bootstrap", 8, 3, 1},          {"equal", 4, 4, 0},
      {"only the low nibble", 0x84, 0x14, 0},   {"error bit ignored", 0x12, 4, -1},
      {"unknown 5 has no place", 5, 8, 0},      {"unknown 0 has no place", 1, 0, 0},
      {"unknown 9 against itself", 9, 9, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EcatMasterCompareStates(c.a, c.b), c.expected) << c.text;
  // Unlike the comparison, the name lookup uses the full byte: 0x81 is "Unknown" although its
  // nibble is Init. Callers that hold a marked state have to strip it before asking for a name.
  EXPECT_STREQ(EcatMasterGetStateString(1), "Init");
  EXPECT_STREQ(EcatMasterGetStateString(2), "Pre-Operational");
  EXPECT_STREQ(EcatMasterGetStateString(3), "Bootstrap");
  EXPECT_STREQ(EcatMasterGetStateString(4), "Safe-Operational");
  EXPECT_STREQ(EcatMasterGetStateString(8), "Operational");
  EXPECT_STREQ(EcatMasterGetStateString(0x81), "Unknown");
  EXPECT_STREQ(EcatMasterGetStateString(5), "Unknown");
}

// ---- Requests ----

TEST(Requests, BadStatesIndexesAndTimeouts) {
  // Cyclic operation is not started, because requests are only recorded here and no pass has to
  // carry them out.
  SmBench bench(Options(PlainEni(3), false));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  bench.TakeTrace();
  EXPECT_EQ(EcatMasterSetRequestState(master, 5), 0x8002u);
  EXPECT_TRUE(Contains(bench.TakeTrace(), "Transition failed! Invalid request state 5."));
  // With three slaves the valid indexes are 0 to 2, so slaveCount itself is the first one out of
  // range and the message names 3.
  EXPECT_EQ(EcatMasterSetRequestSlaveState(master, 2, master->slaveCount), 0x8002u);
  EXPECT_TRUE(Contains(bench.TakeTrace(), "Transition failed! Invalid Slave ID 3."));
  EXPECT_EQ(EcatMasterSetRequestSlaveState(master, 7, 0), 0x8002u);
  EXPECT_EQ(EcatMasterSetRequestState(nullptr, 2), 0x8015u);
  EXPECT_EQ(EcatMasterSetRequestSlaveState(nullptr, 2, 0), 0x8015u);
  EXPECT_EQ(master->requestedState, ECAT_STATE_INIT) << "refused requests change nothing";

  struct Case {
    uint32_t ms;
    uint32_t code;
  };
  // Both limits, 10 and 2000 ms, are inclusive. The order matters for the check after the loop:
  // 2000 is the last value accepted, and the refused 2001 and 0 that follow it must leave it in
  // place.
  const Case cases[] = {{9, 0x8040u}, {10, 0}, {2000, 0}, {2001, 0x8040u}, {0, 0x8040u}};
  EXPECT_EQ(EcatMasterSetAutoRecoveryTimeout(master, 250), 0u);
  for (const Case& c : cases) {
    EXPECT_EQ(EcatMasterSetAutoRecoveryTimeout(master, c.ms), c.code) << c.ms;
    if (c.code == 0) {
      EXPECT_EQ(EcatMasterGetAutoRecoveryTimeoutEx(master), c.ms);
    }
  }
  EXPECT_EQ(EcatMasterGetAutoRecoveryTimeoutEx(master), 2000u) << "a refused time-out keeps the last good one";
  EXPECT_EQ(EcatMasterSetAutoRecoveryTimeout(nullptr, 100), 0x8015u);
}

TEST(Requests, ASlaveRequestOverridesTheMastersUntilTheNextMasterRequest) {
  SmBench bench(Options(PlainEni(3), false));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  // The master's request is copied to every slave, so it has to come before the request for slave
  // 1. The later Safe-Op request then wipes out slave 1's own Pre-Op again.
  ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_OP), 0u);
  ASSERT_EQ(EcatMasterSetRequestSlaveState(master, ECAT_STATE_PREOP, 1), 0u);
  EXPECT_EQ(EcatSlaveGetReqStateEx(master->slaves[0]), ECAT_STATE_OP);
  EXPECT_EQ(EcatSlaveGetReqStateEx(master->slaves[1]), ECAT_STATE_PREOP);
  ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_SAFEOP), 0u);
  EXPECT_EQ(EcatSlaveGetReqStateEx(master->slaves[1]), ECAT_STATE_SAFEOP);
}

// ---- Master state ----

TEST(MasterState, FromTheActiveSlavesAndTheRequest) {
  struct Case {
    const char* text;
    std::vector<uint8_t> states;  // of the active slaves
    uint8_t requested;
    uint8_t expected;
  };
  // The expected values follow one rule: of the states not below the request the lowest wins, and
  // if all are below it the highest wins. "First" therefore means first in state order, not in
  // slave order: for {2, 8, 4} with 4 requested, both 8 and 4 qualify and the result is 4. Unknown
  // nibbles are skipped, and with nothing left the result is Init.
  const Case cases[] = {
      {"Pre-Op and Op, Op requested", {2, 8, 2}, 8, 8},
      {"Pre-Op and Safe-Op, Op requested", {2, 4, 4}, 8, 4},
      {"all below: the highest", {1, 2, 3}, 8, 2},
      {"the first not below the request", {2, 8, 4}, 4, 4},
      {"above the request", {8, 8, 2}, 4, 8},
      {"Bootstrap comes before Init", {3, 1, 1}, 1, 1},
      {"same-state markers count by their nibble", {0x82, 0x84, 0x12}, 8, 4},
      {"none active: Init", {}, 8, 1},
      {"an unknown state is left out", {5, 2, 0}, 8, 2},
      {"only unknown states: as none", {5, 6, 0x0F}, 8, 1},
  };
  for (const Case& c : cases) {
    // A new bench for each case, not started, so that no pass replaces the states written by hand
    // below.
    SmBench bench(Options(PlainEni(3), false));
    ASSERT_TRUE(bench.Ready());
    EcatMaster* master = bench.Master();
    // The number of active slaves limits which entries are looked at, so an empty list means no
    // active slave although three are configured. A case may list at most three states, one for
    // each slave of the ENI.
    master->activeSlaveCount = static_cast<uint16_t>(c.states.size());
    for (std::size_t i = 0; i < c.states.size(); ++i) master->slaves[i]->alState = c.states[i];
    master->requestedState = c.requested;
    EXPECT_EQ(EcatStateMachineCalculateMasterState(bench.Machine()), c.expected) << c.text;
  }
}

// ---- Transition unit ----

// A bench whose slave 1 (0x1002) sits in Pre-Op with Safe-Op requested, so
// its unit runs PS with the given init commands; not started, the clock is
// the segment's.
struct UnitBench {
  explicit UnitBench(const std::vector<InitCmd>& commands, uint32_t factor = 0)
      : bench(Options(Eni({PlainSlave(0x1001), commands}), false)) {
    // ASSERT macros cannot be used in a constructor, so a failed load just leaves slave and unit
    // null. Each test must therefore assert bench.Ready() before it uses them.
    if (!bench.Ready()) return;
    // Has to be set before the test starts the transition. The factor works in millionths of an
    // item's time-out: 500,000 on 100 ms gives 50 ms, which delays the first send and is also
    // added to the deadline.
    bench.Params().initCmdValidationTimeout = factor;
    slave = bench.Master()->slaves[1];
    // Pre-Op after its same-state step: PS is next.
    EcatSlaveSetState(slave, ECAT_STATE_SAME_DONE | ECAT_STATE_PREOP);
    // From 0x82 with target 4 the table gives 4, which is PS. Had the slave been left at plain 2,
    // the answer would be 0x82, so PP would run first and commands listed for PS would not be
    // picked.
    EcatMasterSetRequestState(bench.Master(), ECAT_STATE_SAFEOP);
    unit = slave->transitionUnit;
    // Drops the messages of loading and of the request, so that later checks see only what the
    // unit itself traces.
    bench.TakeTrace();
  }
  // Frees only the pointer array that Next let the unit grow; the commands it points to are not
  // freed here. The destructor body runs before the members are destroyed, so the bench still
  // exists at this point.
  ~UnitBench() { EcatFreeEx(commands); }
  // Next commands of the unit, the array emptied first.
  uint32_t Next() {
    // Only the count is reset. Array and capacity stay, so the next batch overwrites the old
    // pointers in the same memory. A pointer taken from commands must not be used for the previous
    // batch after this call.
    count = 0;
    return EcatSlaveTransitionUnitGetNextCmd(unit, &commands, &capacity, &count);
  }
  void Advance(uint64_t ns) { bench.Advance(ns); }
  // A good answer to every command handed out last.
  void AnswerAll() {
    // Echoes each command's own data back with a working counter of 1, the count that Read asks
    // for. An item with a Validate value is therefore satisfied only if its data was first changed
    // to that value. Call it right after Next, since it walks the batch of the last call.
    for (uint16_t i = 0; i < count; ++i) {
      EcatCommand* command = commands[i];
      uint8_t datagram[ECAT_DATAGRAM_HEADER_SIZE] = {command->init.cmd};
      EXPECT_EQ(EcatSlaveTransitionUnitParseCmd(unit, command, datagram, command->init.data,
                                                static_cast<uint16_t>(command->init.dataLength), 1),
                0u);
    }
  }
  // Result of the first failed init command of the slave: (index, result).
  std::pair<uint16_t, uint16_t> Failed() {
    // Index 0xFFFF with result 0 stands for "no failed command", as index 0 is a real one. The
    // search starts at the first init command.
    uint16_t found = 0, index = 0, transition = 0, result = 0;
    EcatSlaveGetFailInitCmdState(slave, 0, &found, &index, &transition, &result);
    return found != 0 ? std::make_pair(index, result) : std::make_pair(uint16_t{0xFFFF}, uint16_t{0});
  }
  SmBench bench;
  // Borrowed from the bench's master and valid only as long as the bench lives; null when the load
  // failed.
  EcatSlave* slave = nullptr;
  EcatSlaveTransitionUnit* unit = nullptr;
  EcatCommand** commands = nullptr;
  uint16_t capacity = 0;
  uint16_t count = 0;
};

// A two-byte read of the AL status of slave 0x1002 for the PS step. The time-out decides how the
// item can end: with 0 it has no validation and is bound by its retry count, otherwise it must
// read 0x04 0x00 (Safe-Op) before its deadline. A retries value of -1 and an empty requirement
// mean that the ENI gives none.
InitCmd Read(const char* comment, int retries = -1, uint32_t timeoutMs = 0, const char* what = "") {
  InitCmd command("PS", ECAT_CMD_FPRD, 0x1002, 0x0130, "0000", comment);
  command.Requires(what).Retries(retries).Cnt(1);
  if (timeoutMs != 0) command.Validate("0400", "", timeoutMs);
  return command;
}

TEST(TransitionUnit, RetryLimitOfItemsWithoutTimeout) {
  struct Case {
    const char* text;
    int retries;
    uint16_t tries;
  };
  // The number is the total of sends, not the repeats after the first: 5 gives five sends and 1
  // gives one. A missing value, 0 and 0xFFFF all fall back to three.
  const Case cases[] = {{"none given", -1, 3}, {"0", 0, 3}, {"0xFFFF", 0xFFFF, 3}, {"5", 5, 5}, {"1", 1, 1}};
  for (const Case& c : cases) {
    UnitBench u({Read("poll", c.retries)});
    ASSERT_TRUE(u.bench.Ready()) << c.text;
    ASSERT_EQ(EcatSlaveTransitionUnitInitTransition(u.unit), 0u);
    ASSERT_EQ(u.unit->transition, ECAT_TRANSITION_PS);
    uint16_t sent = 0;
    // Never answered: each call hands the command out again until the limit.
    while (u.Next() == 0 && sent < 100) {
      ASSERT_EQ(u.count, 1u) << c.text;
      ++sent;
    }
    EXPECT_EQ(sent, c.tries) << c.text;
    // Running out of retries does not fail the step, unlike a missed deadline, which puts the unit
    // into ECAT_UNIT_FAILED. What remains is the event, the trace line and the recorded result 4.
    EXPECT_EQ(u.unit->state, ECAT_UNIT_DONE) << c.text << ": the transition goes on";
    const std::vector<Event> events = u.bench.EventsOf(ECAT_EVENT_INITCMD_FAILED);
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0], (Event{ECAT_EVENT_INITCMD_FAILED, 0x1002, 0, 4})) << c.text;
    // The trace prints the station address in decimal: 4098 is 0x1002.
    EXPECT_TRUE(Contains(u.bench.TakeTrace(), "Fix.addr. 4098 Init command 'poll': Retries limit reached.")) << c.text;
    EXPECT_EQ(u.Failed(), std::make_pair(uint16_t{0}, uint16_t{4})) << c.text;
    // Decision: the slave keeps its flag although the transition went on.
    EcatSlaveTransitionUnitCompleteTransition(u.unit);
    EXPECT_NE(u.slave->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u) << c.text;
  }
}

TEST(TransitionUnit, AValidationTimeoutEndsAnItemByItsDeadlineNotByItsRetries) {
  // 100 ms with a factor of 500,000: not before 50 ms, deadline at 150 ms.
  UnitBench u({Read("check", 0, 100)}, 500000);
  ASSERT_TRUE(u.bench.Ready());
  ASSERT_EQ(EcatSlaveTransitionUnitInitTransition(u.unit), 0u);
  // No command is handed out before the delay has passed; the unit only asks to be called again.
  // After 49 ms the answer is the same, and at exactly 50 ms the first poll goes out.
  EXPECT_EQ(u.Next(), ECAT_UNIT_NEXT_WAIT_CYCLE) << "not before 50 ms";
  u.Advance(49 * kMs);
  EXPECT_EQ(u.Next(), ECAT_UNIT_NEXT_WAIT_CYCLE);
  u.Advance(1 * kMs);
  uint32_t polls = 0;
  // Polled once a millisecond from 50 to 149 ms, far beyond the three tries
  // of the retry rule.
  for (; polls < 100 && u.Next() == 0; ++polls) {
    EXPECT_EQ(u.count, 1u);
    u.Advance(kMs);
  }
  EXPECT_EQ(polls, 100u) << "149 ms is still before the deadline";
  EXPECT_EQ(u.unit->state, ECAT_UNIT_RUNNING);
  EXPECT_TRUE(u.bench.EventsOf(ECAT_EVENT_INITCMD_FAILED).empty());
  // The loop polled at 50, 51 and so on up to 149 ms and moved the clock on after each poll, so it
  // now stands at 150 ms. The deadline is inclusive: a call at exactly that time fails the step
  // and hands out nothing.
  EXPECT_EQ(u.Next(), ECAT_E_TRANSITION) << "150 ms";
  EXPECT_EQ(u.unit->state, ECAT_UNIT_FAILED);
  // The last value is the result: 2 for a missed deadline, where the retry limit reports 4.
  // Failed() reads the same number back from the slave.
  EXPECT_EQ(u.bench.EventsOf(ECAT_EVENT_INITCMD_FAILED),
            (std::vector<Event>{{ECAT_EVENT_INITCMD_FAILED, 0x1002, 0, 2}}));
  EXPECT_TRUE(Contains(u.bench.TakeTrace(), "Fix.addr. 4098 Init command 'check': Execution timeout elapsed."));
  EXPECT_EQ(u.Failed(), std::make_pair(uint16_t{0}, uint16_t{2}));
  EXPECT_NE(u.slave->diagnosticState & ECAT_SLAVE_DIAG_INITCMD_FAILED, 0u);
  // Completing a failed unit sets the slave's failure flag but must not advance the state. The
  // slave stays at 0x82, so it is still ready for PS and not taken for one in Safe-Op.
  EcatSlaveTransitionUnitCompleteTransition(u.unit);
  EXPECT_NE(u.slave->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u);
  EXPECT_EQ(u.slave->alState, ECAT_STATE_SAME_DONE | ECAT_STATE_PREOP) << "a failed step leaves the state";
}

TEST(TransitionUnit, TimeoutTraceWithoutComment) {
  // The factor is 0 here, so there is no delay before the first send and the deadline is exactly
  // 10 ms. With an empty comment the message leaves out the quoted name altogether.
  UnitBench u({Read("", -1, 10)});
  ASSERT_TRUE(u.bench.Ready());
  ASSERT_EQ(EcatSlaveTransitionUnitInitTransition(u.unit), 0u);
  ASSERT_EQ(u.Next(), 0u);
  u.Advance(10 * kMs);
  EXPECT_EQ(u.Next(), ECAT_E_TRANSITION);
  EXPECT_TRUE(Contains(u.bench.TakeTrace(), "Fix.addr. 4098 Init command: Execution timeout elapsed."));
}

TEST(TransitionUnit, GoodAnswersEndItemsAndTheLastOneTheStep) {
  UnitBench u({Read("a"), Read("b", -1, 100), Read("c", -1, 0, "frame")});
  ASSERT_TRUE(u.bench.Ready());
  ASSERT_EQ(EcatSlaveTransitionUnitInitTransition(u.unit), 0u);
  // "Requires frame" ends the first batch before "c".
  ASSERT_EQ(u.Next(), 0u);
  // Items without a requirement share one batch, so "a" and "b" go out together, while "c" asks
  // for a frame of its own and has to wait for both.
  ASSERT_EQ(u.count, 2u);
  EXPECT_STREQ(EcatCommandGetComment(u.commands[0]), "a");
  EXPECT_STREQ(EcatCommandGetComment(u.commands[1]), "b");
  // A wrong answer leaves its item pending: it goes out again.
  uint8_t datagram[ECAT_DATAGRAM_HEADER_SIZE] = {ECAT_CMD_FPRD};
  // Pre-Op (0x02) does not match the 0x04 that "b" validates against, so the parser reports an
  // error and the item is kept.
  const uint8_t wrong[2] = {0x02, 0};
  EXPECT_NE(EcatSlaveTransitionUnitParseCmd(u.unit, u.commands[1], datagram, wrong, 2, 1), 0u);
  const uint8_t good[2] = {0x04, 0};
  EXPECT_EQ(EcatSlaveTransitionUnitParseCmd(u.unit, u.commands[0], datagram, good, 2, 1), 0u);
  // "a" is finished and "b" still pending, so "b" goes out again alone. "c" may not overtake it,
  // because a new batch starts only when the earlier one is complete.
  ASSERT_EQ(u.Next(), 0u);
  ASSERT_EQ(u.count, 1u);
  EXPECT_STREQ(EcatCommandGetComment(u.commands[0]), "b");
  // AnswerAll echoes the command's data, so this changes the coming answer from 00 00 to 04 00.
  u.commands[0]->init.data[0] = 0x04;  // the poll's answer now validates
  u.AnswerAll();
  ASSERT_EQ(u.Next(), 0u);
  ASSERT_EQ(u.count, 1u);
  EXPECT_STREQ(EcatCommandGetComment(u.commands[0]), "c");
  u.AnswerAll();
  // The call that finds no item left is the one that ends the step and moves the slave on, so a
  // caller has to call once more after the last answer.
  EXPECT_EQ(u.Next(), ECAT_UNIT_NEXT_DONE);
  EXPECT_EQ(u.unit->state, ECAT_UNIT_DONE);
  EXPECT_EQ(u.slave->alState, ECAT_STATE_SAFEOP) << "the slave takes the next state";
  EXPECT_TRUE(u.bench.EventsOf(ECAT_EVENT_INITCMD_FAILED).empty());
  EXPECT_EQ(u.Failed().first, 0xFFFFu) << "good answers record no failure";
}

TEST(TransitionUnit, ACycleCommandWaitsForTheNextCycleAndSendsOncePerCycle) {
  UnitBench u({Read("first", -1, 0, "cycle"), Read("second", -1, 0, "cycle")});
  ASSERT_TRUE(u.bench.Ready());
  EcatMaster* master = u.bench.Master();
  ASSERT_EQ(EcatSlaveTransitionUnitInitTransition(u.unit), 0u);
  // The bench is not started, so the counter moves only where the test raises it. Counted from n,
  // both calls at n wait, "first" goes out at n+1, n+1 and n+2 only wait, and "second" goes out at
  // n+3.
  EXPECT_EQ(u.Next(), ECAT_UNIT_NEXT_WAIT_CYCLE) << "a batch starting with a cycle command waits";
  EXPECT_EQ(u.Next(), ECAT_UNIT_NEXT_WAIT_CYCLE) << "still the same cycle";
  ++master->cycleCounter;
  ASSERT_EQ(u.Next(), 0u);
  ASSERT_EQ(u.count, 1u);
  EXPECT_STREQ(EcatCommandGetComment(u.commands[0]), "first");
  u.AnswerAll();
  EXPECT_EQ(u.Next(), ECAT_UNIT_NEXT_WAIT_CYCLE) << "one send per cycle";
  ++master->cycleCounter;
  EXPECT_EQ(u.Next(), ECAT_UNIT_NEXT_WAIT_CYCLE) << "the next batch waits for a cycle of its own";
  ++master->cycleCounter;
  ASSERT_EQ(u.Next(), 0u);
  EXPECT_STREQ(EcatCommandGetComment(u.commands[0]), "second");
}

TEST(TransitionUnit, MailboxPartAfterTheEthercatPartOnlyForIpAndIb) {
  // A recording mailbox: its answers to "next transition command" in turn.
  static std::vector<uint32_t> script;
  // The hooks below are plain function pointers made from lambdas without captures, so what they
  // share with the test has to be static. Both lists are therefore reset for every case.
  static std::vector<std::string> calls;
  struct Case {
    const char* text;
    uint8_t from;
    uint8_t request;
    std::vector<uint32_t> mailbox;   // answers to addNextTransitionCmd
    std::vector<std::string> steps;  // "cmds" (added), "busy", "done", "failed"
  };
  // For IP the init commands come first and one busy step follows before the mailbox's answer
  // shows: a single scripted 0x8014 gives "cmds", "busy", "failed". For PS the mailbox is asked
  // first: its answers 4 and 4 appear as two busy steps, and the commands go out only after it has
  // finished. A failure there ends the step with no command sent.
  const Case cases[] = {
      {"IP: EtherCAT part first, then the mailbox", 0x81, 2, {4, 2}, {"cmds", "busy", "busy", "done"}},
      {"IP: a mailbox failure fails the step", 0x81, 2, {0x8014}, {"cmds", "busy", "failed"}},
      {"PS: the mailbox first", 0x82, 4, {4, 4, 2, 2}, {"busy", "busy", "cmds", "done"}},
      {"PS: a mailbox failure before any command", 0x82, 4, {0x8014}, {"failed"}},
  };
  for (const Case& c : cases) {
    UnitBench u({InitCmd("IP PS", ECAT_CMD_FPRD, 0x1002, 0x0130, "0000", "status").Cnt(1)});
    ASSERT_TRUE(u.bench.Ready());
    // Starts from the null table so that every entry is callable; only the two the transition unit
    // is tested with are replaced.
    EcatMailboxHooks mailbox = kEcatMailboxNullHooks;
    mailbox.prepareTransition = [](EcatMailBox*, uint32_t code) -> uint32_t {
      calls.push_back("prepare " + std::to_string(code));
      return 0;
    };
    mailbox.addNextTransitionCmd = [](EcatMailBox*, uint32_t) -> uint32_t {
      calls.push_back("next");
      // An exhausted script answers "done", so calls beyond the scripted ones cannot read from an
      // empty vector.
      if (script.empty()) return ECAT_UNIT_NEXT_DONE;
      const uint32_t code = script.front();
      script.erase(script.begin());
      return code;
    };
    u.bench.Hooks().mailbox = &mailbox;
    script = c.mailbox;
    calls.clear();
    static int box;
    // The two hooks ignore their mailbox argument, so only the address is used. The int behind it
    // must not be accessed as a mailbox.
    u.slave->mailbox = reinterpret_cast<EcatMailBox*>(&box);
    // Written directly because the IP cases need 0x81 while UnitBench left the slave at 0x82. From
    // 0x81 with target 2 the table gives IP, from 0x82 with target 4 it gives PS.
    __atomic_store_n(&u.slave->alState, c.from, __ATOMIC_RELEASE);
    EcatMasterSetRequestState(u.bench.Master(), c.request);
    ASSERT_EQ(EcatSlaveTransitionUnitInitTransition(u.unit), 0u) << c.text;
    // The calls were cleared before the transition was initialised, so the first entry shows that
    // the mailbox was prepared, with the unit's own code, before it was asked for any command.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "prepare " + std::to_string(u.unit->transition)) << c.text;
    std::vector<std::string> steps;
    // The bound keeps a unit that never finishes from hanging the test; the longest case takes
    // four steps.
    for (int i = 0; i < 10; ++i) {
      const uint32_t code = u.Next();
      if (code == 0) {
        steps.push_back("cmds");
        u.AnswerAll();
      } else if (code == ECAT_UNIT_NEXT_MAILBOX_BUSY) {
        steps.push_back("busy");
      } else if (code == ECAT_UNIT_NEXT_DONE) {
        steps.push_back("done");
        break;
      } else {
        steps.push_back(code == ECAT_E_TRANSITION ? "failed" : "code " + std::to_string(code));
        break;
      }
    }
    EXPECT_EQ(steps, c.steps) << c.text;
    if (c.steps.back() == "failed") {
      EXPECT_EQ(u.unit->state, ECAT_UNIT_FAILED) << c.text;
    }
    // The address is no real mailbox, so it is taken away again before the bench is destroyed at
    // the end of the iteration.
    u.slave->mailbox = nullptr;
  }
}

// ---- Passes of the worker against the segment ----

TEST(Passes, InitToOperationalStepByStep) {
  SmBench bench(Options(PlainEni(3)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_OP), 0u);
  bench.TakeEvents();
  bench.TakeSent();
  struct Step {
    uint16_t code;
    uint8_t slaveState;  // as the master holds it after the pass
    std::vector<uint8_t> alControl;  // states written to AL control
  };
  // One transition runs in each pass, so Op takes six of them. II, PP and SS only set the 0x80
  // marker and write nothing to AL control; IP, PS and SO each write their new state once to every
  // slave.
  const Step steps[] = {
      {ECAT_TRANSITION_II, 0x81, {}},    {ECAT_TRANSITION_IP, 2, {2}}, {ECAT_TRANSITION_PP, 0x82, {}},
      {ECAT_TRANSITION_PS, 4, {4}},      {ECAT_TRANSITION_SS, 0x84, {}}, {ECAT_TRANSITION_SO, 8, {8}},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(bench.Pass(), 0u) << std::hex << s.code;
    const std::vector<std::vector<Sent>> frames = bench.TakeSent();
    for (uint16_t k = 0; k < 3; ++k) {
      EXPECT_EQ(UnitCode(master, k), s.code) << k;
      EXPECT_EQ(bench.SlaveState(k), s.slaveState) << std::hex << s.code << " slave " << k;
      std::vector<uint8_t> written;
      // Collects every write to this slave, so a repeated AL control write fails the comparison as
      // well as a missing one.
      for (const auto& [address, state] : AlControls(frames))
        if (address == 0x1001 + k) written.push_back(state);
      EXPECT_EQ(written, s.alControl) << std::hex << s.code << " slave " << k;
    }
    const std::vector<Sent> all = Flat(frames);
    auto has = [&](uint8_t cmd, uint16_t ado) {
      return std::any_of(all.begin(), all.end(), [&](const Sent& d) { return d.cmd == cmd && d.ado == ado; });
    };
    // Each step's own init commands.
    if (s.code == ECAT_TRANSITION_II) {
      EXPECT_TRUE(has(ECAT_CMD_APRD, 0x0000));
    }
    if (s.code == ECAT_TRANSITION_IP) {
      // The station address is written by bus position, because a slave cannot be reached by
      // station address before it has been given one.
      EXPECT_TRUE(has(ECAT_CMD_APWR, 0x0010));
    }
    if (s.code == ECAT_TRANSITION_PP || s.code == ECAT_TRANSITION_SS) {
      EXPECT_TRUE(has(ECAT_CMD_FPRD, 0x0110));
    }
    if (s.code == ECAT_TRANSITION_PS) {
      EXPECT_TRUE(has(ECAT_CMD_FPWR, 0x0600));
    }
  }
  // Six passes raise only three master-state events, since the same-state steps leave the low
  // nibble unchanged. Each event carries the old state, the new state and the requested one.
  EXPECT_EQ(master->state, ECAT_STATE_OP);
  for (uint16_t k = 0; k < 3; ++k) EXPECT_EQ(bench.BusState(k), ECAT_STATE_OP) << k;
  // The master state followed: Init -> Pre-Op -> Safe-Op -> Op.
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_MASTER_STATE),
            (std::vector<Event>{{ECAT_EVENT_MASTER_STATE, 1, 2, 8},
                                {ECAT_EVENT_MASTER_STATE, 2, 4, 8},
                                {ECAT_EVENT_MASTER_STATE, 4, 8, 8}}));
  EXPECT_TRUE(bench.EventsOf(ECAT_EVENT_MASTER_MISSED).empty());
  EXPECT_TRUE(bench.EventsOf(ECAT_EVENT_SLAVE_MISSED_TARGET).empty());

  // Stable: fifty passes send no init command and raise nothing.
  bench.TakeEvents();
  // All slaves are in Op and the table gives 0 for 8 towards 8, so the passes find no transition
  // to run.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(bench.Pass(), 0u);
  EXPECT_TRUE(bench.TakeSent().empty());
  EXPECT_TRUE(bench.EventsOf(ECAT_EVENT_MASTER_STATE).empty());
  EXPECT_TRUE(bench.EventsOf(ECAT_EVENT_MASTER_MISSED).empty());
  // The shift binds tighter than the mask: this takes the upper 16 bits of the code without their
  // top four and checks that the result is not 7, the value of slave events.
  for (const Event& e : bench.TakeEvents()) EXPECT_NE(e.code >> 16 & 0x0FFF, 7u) << std::hex << e.code << " (slave)";
  EXPECT_EQ(master->state, ECAT_STATE_OP);

  // Down to Init at once.
  ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_INIT), 0u);
  // From 8 with target 1 the table gives 1 directly, so a single OI pass is enough and the states
  // in between are skipped.
  ASSERT_EQ(bench.Pass(), 0u);
  EXPECT_EQ(UnitCode(master, 0), ECAT_TRANSITION_OI);
  EXPECT_EQ(master->state, ECAT_STATE_INIT);
  EXPECT_EQ(bench.BusState(2), ECAT_STATE_INIT);
}

TEST(Passes, SafeOpToPreOpRunsSpDirectly) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_SAFEOP), 0u);
  // The way up takes II, IP, PP and PS. It stops before SS, so the slaves hold plain 4 when Pre-Op
  // is requested; from there target 2 gives 2 and no same-state step comes first.
  ASSERT_LE(bench.PassesUntil(ECAT_STATE_SAFEOP, 10), 5);
  ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_PREOP), 0u);
  ASSERT_EQ(bench.Pass(), 0u);
  EXPECT_EQ(UnitCode(master, 0), ECAT_TRANSITION_SP);
  EXPECT_EQ(master->state, ECAT_STATE_PREOP);
  EXPECT_EQ(bench.BusState(1), ECAT_STATE_PREOP);
}

TEST(Passes, MarkersSurviveTheWriteBackOfTheBusState) {
  SmBench bench(Options(PlainEni(1)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  ASSERT_EQ(EcatMasterSetRequestState(master, ECAT_STATE_PREOP), 0u);
  ASSERT_EQ(bench.Pass(), 0u);
  EXPECT_EQ(UnitCode(master, 0), ECAT_TRANSITION_II);
  EXPECT_EQ(bench.BusState(0), ECAT_STATE_INIT);
  // The bus still says Init; written back, it leaves the marker in place.
  EXPECT_EQ(EcatSlaveSetState(master->slaves[0], ECAT_STATE_INIT), ECAT_STATE_INIT);
  // Each pass writes the state read from the bus into the slave. If that cleared the marker, 0x81
  // would fall back to 1, the table would answer 0x81 again and II would repeat forever without
  // reaching IP.
  EXPECT_EQ(bench.SlaveState(0), 0x81);
  ASSERT_EQ(bench.Pass(), 0u);
  EXPECT_EQ(UnitCode(master, 0), ECAT_TRANSITION_IP) << "not II again";
  EXPECT_EQ(master->state, ECAT_STATE_PREOP);
  // Pre-Op requested and reached: PP, then nothing more.
  ASSERT_EQ(bench.Pass(), 0u);
  EXPECT_EQ(UnitCode(master, 0), ECAT_TRANSITION_PP);
  bench.TakeSent();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(bench.Pass(), 0u);
  EXPECT_TRUE(bench.TakeSent().empty());
  // At 0x82 with target 2 the table gives 0, which is what keeps a slave that has arrived quiet.
  EXPECT_EQ(bench.SlaveState(0), 0x82);
}

TEST(Passes, MasterInitCommandsBeforeAndAfterTheSlaves) {
  const std::vector<InitCmd> master = {
      InitCmd("IP", ECAT_CMD_BWR, 0, 0x0300, "00000000", "before").Before().Cnt(2),
      InitCmd("IP", ECAT_CMD_BRD, 0, 0x0130, "0000", "after").Cnt(2),
      // A wrong working counter is reported by its own validation and does
      // not stop the pass.
      InitCmd("IP", ECAT_CMD_BRD, 0, 0x0000, "00", "wrong count").Before().Requires("frame").Cnt(7),
  };
  // Two slaves answer a broadcast, so a count of 2 is right for "before" and "after" and the 7 can
  // never be met. The pass must still return 0.
  SmBench bench(Options(PlainEni(2, 500, master)));
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(EcatMasterSetRequestState(bench.Master(), ECAT_STATE_PREOP), 0u);
  ASSERT_EQ(bench.Pass(), 0u);  // II
  // The master commands are listed for IP only, so the frames of the II pass are dropped and the
  // order below covers the IP pass alone.
  bench.TakeSent();
  ASSERT_EQ(bench.Pass(), 0u);  // IP
  const std::vector<Sent> all = Flat(bench.TakeSent());
  std::vector<std::string> order;
  for (const Sent& d : all) {
    if (d.cmd == ECAT_CMD_BWR && d.ado == 0x0300) order.push_back("before");
    if (d.cmd == ECAT_CMD_BRD && d.ado == 0x0000) order.push_back("wrong count");
    if (d.cmd == ECAT_CMD_APWR && d.ado == 0x0010) order.push_back("station");
    if (d.cmd == ECAT_CMD_BRD && d.ado == 0x0130) order.push_back("after");
  }
  // "station" appears twice, once for each slave. Commands marked Before precede both in ENI
  // order, and the unmarked one follows when the slaves are through.
  EXPECT_EQ(order, (std::vector<std::string>{"before", "wrong count", "station", "station", "after"}));
  EXPECT_EQ(bench.Master()->state, ECAT_STATE_PREOP);
}

TEST(Passes, DifferentTransitionsGetPerSlaveCopiesOfBroadcasts) {
  const std::vector<InitCmd> master = {
      InitCmd("PS", ECAT_CMD_BWR, 0, 0x0300, "01020304", "clear counters").Before().Cnt(3),
      InitCmd("PS", ECAT_CMD_BRD, 0, 0x0000, "00", "types").Before().Cnt(3),
  };
  SmBench bench(Options(PlainEni(3, 500, master)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_PREOP), 0u);
  ASSERT_EQ(bench.PassesUntil(ECAT_STATE_PREOP, 5), 2);
  // The PP pass brings all slaves to 0x82, so that the next request leads straight to PS.
  ASSERT_EQ(bench.Pass(), 0u);  // PP
  // Slave 1 stays, the others go on to Safe-Op: PS for 0 and 2 only.
  ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_SAFEOP), 0u);
  // Has to follow the master's request, which would otherwise overwrite it. Slave 1 then stands at
  // 0x82 with target 2 and has no transition, so a broadcast would also reach a slave that takes
  // no part.
  ASSERT_EQ(EcatMasterSetRequestSlaveState(m, ECAT_STATE_PREOP, 1), 0u);
  bench.TakeSent();
  ASSERT_EQ(bench.Pass(), 0u);
  EXPECT_EQ(UnitCode(m, 0), ECAT_TRANSITION_PS);
  EXPECT_EQ(UnitCode(m, 2), ECAT_TRANSITION_PS);
  const std::vector<std::vector<Sent>> frames = bench.TakeSent();
  ASSERT_FALSE(frames.empty());
  // The first frame holds the copies, addressed to positions 0 and 2.
  std::vector<std::pair<uint8_t, uint16_t>> first;
  // Position addresses count down from zero: position 0 is 0x0000 and position 2 is -2, which is
  // 0xFFFE in 16 bits. The copies are grouped by command, so both writes come before both reads.
  for (const Sent& d : frames[0]) first.push_back({d.cmd, d.adp});
  EXPECT_EQ(first, (std::vector<std::pair<uint8_t, uint16_t>>{
                       {ECAT_CMD_APWR, 0x0000}, {ECAT_CMD_APWR, 0xFFFE}, {ECAT_CMD_APRD, 0x0000}, {ECAT_CMD_APRD, 0xFFFE}}));
  EXPECT_EQ(frames[0][0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
  for (const Sent& d : Flat(frames)) EXPECT_NE(d.cmd, ECAT_CMD_BWR) << "no broadcast goes out itself";
  EXPECT_EQ(bench.BusState(0), ECAT_STATE_SAFEOP);
  EXPECT_EQ(bench.BusState(1), ECAT_STATE_PREOP);
  EXPECT_EQ(m->state, ECAT_STATE_SAFEOP);
}

TEST(Passes, PerSlaveCopiesOnlyForSlavesWithABusPosition) {
  const std::vector<InitCmd> master = {
      InitCmd("PS", ECAT_CMD_BWR, 0, 0x0300, "00000000").Before().Cnt(3)};
  SmBench bench(Options(PlainEni(3, 500, master), false));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  // Only slaves 0 and 2 are in the list, as if slave 1 had no transition. Both are put at 0x82
  // with Safe-Op requested below, so their units prepare PS, the step the master command belongs
  // to.
  EcatSlave* listed[] = {m->slaves[0], m->slaves[2]};
  for (EcatSlave* s : listed) {
    __atomic_store_n(&s->alState, uint8_t{0x82}, __ATOMIC_RELEASE);
    s->requestedState = ECAT_STATE_SAFEOP;
    ASSERT_EQ(EcatSlaveTransitionUnitInitTransition(s->transitionUnit), 0u);
  }
  // A position address is derived from the place on the bus, so no copy can be addressed to a
  // slave without one. Only the copy for slave 0, with address 0, is left.
  m->slaves[2]->activePosition = ECAT_SLAVE_NOT_PLACED;
  // Not started: the one copy goes out at once, synchronously.
  bench.TakeSent();
  EXPECT_EQ(EcatStateMachineDoTransitMasterCommandsSeparately(bench.Machine(), listed, 2, 1), 0u);
  const std::vector<Sent> all = Flat(bench.TakeSent());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].cmd, ECAT_CMD_APWR);
  EXPECT_EQ(all[0].adp, 0u);
}

TEST(Passes, DistributedClocksVetoAndTheSync0StartTime) {
  // Static because the clock hooks are lambdas without captures, which can reach only static
  // variables of the test.
  static uint16_t refused;
  static uint64_t startTime;
  std::vector<InitCmd> second = PlainSlave(0x1002);
  second.push_back(InitCmd("PS", ECAT_CMD_FPWR, 0x1002, 0x0990, "1111111111111111", "SYNC0 start").Cnt(1));
  std::vector<InitCmd> third = PlainSlave(0x1003);
  third.push_back(InitCmd("PS", ECAT_CMD_FPWR, 0x1003, 0x0990, "22222222", "SYNC0 start, 32 bits").Cnt(1));
  struct Case {
    const char* text;
    bool dc;
    std::vector<uint8_t> eight;
    std::vector<uint8_t> four;
  };
  // Multi-byte values go out with the low byte first. The start time 0x010A0B0C0D0E0F00 plus the
  // shift 0x10 ends in 0x0F10 and is sent as 10 0F 0E and so on up to 01. The four-byte command
  // gets just the low half, here with the shift 0x20: 20 0F 0E 0D.
  const Case cases[] = {
      {"with DC: start time plus shift", true, {0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x01}, {0x20, 0x0F, 0x0E, 0x0D}},
      {"without DC: as configured", false, std::vector<uint8_t>(8, 0x11), std::vector<uint8_t>(4, 0x22)},
  };
  for (const Case& c : cases) {
    SmBench bench(Options(Eni({PlainSlave(0x1001), second, third})));
    ASSERT_TRUE(bench.Ready());
    EcatMaster* m = bench.Master();
    // Works on a copy of the table in use, so the entries that are not replaced keep their
    // behaviour and the original table is left unchanged.
    EcatDcHooks dc = *bench.Hooks().dc;
    static int block;
    if (c.dc) {
      dc.allowTransition = [](EcatDCSync*, EcatSlave* slave, uint8_t target, uint8_t* allowed) -> uint32_t {
        *allowed = slave->fixedAddress == refused && target == ECAT_STATE_SAFEOP ? 0 : 1;
        return 0;
      };
      dc.startTimeCyclicOperation = [](EcatDCSync*) { return startTime; };
      bench.Hooks().dc = &dc;
      // The sets without clocks have no block; the overrides ignore it.
      if (m->dc == nullptr) m->dc = reinterpret_cast<EcatDCSync*>(&block);
    }
    refused = 0x1001;
    startTime = 0x010A0B0C0D0E0F00ull;
    // A different shift for each slave shows that each start time is computed with the slave's own
    // value.
    m->slaves[1]->dcShiftTime = 0x10;
    m->slaves[2]->dcShiftTime = 0x20;
    ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_SAFEOP), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(bench.Pass(), 0u) << c.text;  // II, IP, PP
    bench.TakeSent();
    bench.TakeTrace();
    ASSERT_EQ(bench.Pass(), 0u) << c.text;  // PS
    std::vector<uint8_t> eight;
    std::vector<uint8_t> four;
    // The conditional chooses which vector is assigned to. The configured writes to 0x0990 belong
    // to 0x1002 and 0x1003, so whatever is not for 0x1002 is the four-byte one.
    for (const Sent& d : Flat(bench.TakeSent())) {
      if (d.ado != 0x0990) continue;
      (d.adp == 0x1002 ? eight : four) = d.data;
    }
    EXPECT_EQ(eight, c.eight) << c.text;
    EXPECT_EQ(four, c.four) << c.text;
    const std::vector<std::string> trace = bench.TakeTrace();
    EXPECT_EQ(Contains(trace, "Transition of 0x1001 slave from Pre-Operational state to Safe-Operational state was "
                              "rejected by DC module."),
              c.dc)
        << c.text;
    // The veto affects the refused slave alone: it stays in Pre-Op while the others reach Safe-Op,
    // and the pass still returns 0.
    EXPECT_EQ(bench.BusState(0), c.dc ? ECAT_STATE_PREOP : ECAT_STATE_SAFEOP) << c.text;
    EXPECT_EQ(bench.BusState(1), ECAT_STATE_SAFEOP) << c.text;
    // The address of block is no clock object, so it is removed before the bench and its master
    // are destroyed.
    if (m->dc == reinterpret_cast<EcatDCSync*>(&block)) m->dc = nullptr;
  }
}

TEST(Passes, ARefusedStepMissesItsTargetOnce) {
  // Every slave refuses Safe-Op -> Op (AL status 0x14, code 0x001D).
  const std::string overlay = "slave @0\nrefuse SO 0x001D\nslave @1\nrefuse SO 0x001D\n";
  // The short 30 ms time-out matters because a refused step ends only when the validated read of
  // the AL status runs into its deadline.
  SmBench bench(Options(PlainEni(2, 30), true, overlay));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_OP), 0u);
  ASSERT_EQ(bench.PassesUntil(ECAT_STATE_SAFEOP, 10), 4);
  bench.TakeEvents();
  // SS, then SO refused; the bus state 0x14 written back replaces the
  // marker, so SS comes again and the refused step is not retried.
  EXPECT_EQ(bench.Pass(), 0u);
  EXPECT_EQ(UnitCode(m, 0), ECAT_TRANSITION_SS);
  // The slaves report 0x14, which is Safe-Op with the error bit, so the read never validates as Op
  // and the pass fails at the deadline.
  EXPECT_EQ(bench.Pass(), ECAT_E_TRANSITION);
  EXPECT_EQ(UnitCode(m, 0), ECAT_TRANSITION_SO);
  EXPECT_NE(m->slaves[0]->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u);
  // Further passes must neither fail nor report again: over the six passes since the events were
  // cleared there is one missed-target event for each slave and one for the master.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bench.Pass(), 0u) << i;
  EXPECT_EQ(bench.BusState(0), 0x14);
  EXPECT_EQ(m->state, ECAT_STATE_SAFEOP) << "below the request";
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_SLAVE_MISSED_TARGET),
            (std::vector<Event>{{ECAT_EVENT_SLAVE_MISSED_TARGET, 0x1001, 0x0404, 8},
                                {ECAT_EVENT_SLAVE_MISSED_TARGET, 0x1002, 0x0404, 8}}));
  EXPECT_EQ(bench.EventsOf(ECAT_EVENT_MASTER_MISSED),
            (std::vector<Event>{{ECAT_EVENT_MASTER_MISSED, 4, 4, 8}}));
}

TEST(Passes, FaultsOfTheSegmentEndInTheFailurePathWithinTheDeadline) {
  struct Case {
    const char* text;
    ecatsim::FaultKind kind;
  };
  const Case cases[] = {{"stuck", ecatsim::FaultKind::Stuck}, {"removed mid-transition", ecatsim::FaultKind::Removed}};
  for (const Case& c : cases) {
    SmBench bench(Options(PlainEni(3, 40)));
    ASSERT_TRUE(bench.Ready());
    EcatMaster* m = bench.Master();
    ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_SAFEOP), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(bench.Pass(), 0u) << c.text;  // II, IP, PP
    ecatsim::FaultRule rule;
    rule.kind = c.kind;
    // The fault begins with the next frame, so the steps up to PP run undisturbed and only PS is
    // hit.
    rule.from = bench.Sim()->FramesSent();
    rule.times = ecatsim::kAlways;
    rule.slave = 1;
    ASSERT_EQ(bench.Sim()->AddFault(rule), ecatsim::SimStatus::Ok);
    bench.TakeEvents();
    const uint64_t before = bench.Segment().Now();
    EXPECT_EQ(bench.Pass(), ECAT_E_TRANSITION) << c.text;
    // The limit lies below the 500 ms that PlainEni uses by default, so a pass that ignored the
    // configured 40 ms would be noticed. The time measured is the segment's virtual time, not that
    // of the computer.
    EXPECT_LT(bench.Segment().Now() - before, 400 * kMs) << c.text << ": ended by the 40 ms deadline";
    EXPECT_EQ(m->slaves[1]->transitionUnit->state, ECAT_UNIT_FAILED) << c.text;
    const std::vector<Event> failed = bench.EventsOf(ECAT_EVENT_INITCMD_FAILED);
    ASSERT_FALSE(failed.empty()) << c.text;
    EXPECT_EQ(failed.back().a1, 0x1002u) << c.text;
    // Result 2 is the missed deadline; a 4 would mean that the retry limit had ended the item
    // instead.
    EXPECT_EQ(failed.back().a3, 2u) << c.text;
    // One failed slave makes the pass return an error but does not hold back the others. Slave 0
    // reaches Safe-Op, and that alone gives the master state.
    EXPECT_EQ(m->slaves[0]->transitionUnit->state, ECAT_UNIT_DONE) << c.text;
    EXPECT_EQ(m->state, ECAT_STATE_SAFEOP) << c.text;
  }
}

TEST(Passes, AlStatesOutsideTheOrderGetNoTransitionAndAreTracedOnce) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_PREOP), 0u);
  ASSERT_EQ(bench.PassesUntil(ECAT_STATE_PREOP, 5), 2);
  bench.TakeTrace();
  bench.TakeEvents();
  // 0x05 comes twice in a row and again after 0x0E, yet one trace line is expected for each value.
  // It is thus not enough to remember only the last state traced.
  const uint8_t values[] = {0x05, 0x05, 0x0E, 0x05, 0x00};
  for (uint8_t v : values) {
    bench.Segment().Write(1, 0x0130, std::vector<uint8_t>{v, 0});
    EXPECT_EQ(bench.Pass(), 0u) << int{v};
    EXPECT_EQ(bench.SlaveState(1), v);
    // Preset to a value that is no answer, so a call that succeeds without writing the code is
    // noticed.
    uint32_t code = 0xFFFF;
    EXPECT_EQ(EcatSlaveGetTransition(m->slaves[1], &code), 0u);
    EXPECT_EQ(code, 0u) << int{v};
    EXPECT_EQ(m->state, ECAT_STATE_PREOP) << "the other slave's state counts alone";
  }
  const std::vector<std::string> trace = bench.TakeTrace();
  EXPECT_EQ(ecat_test::LinesWith(trace, "reports AL state 0x05"), 1u);
  EXPECT_EQ(ecat_test::LinesWith(trace, "reports AL state 0x0E"), 1u);
  EXPECT_EQ(ecat_test::LinesWith(trace, "reports AL state 0x00"), 1u);
  // A known state again: the slave takes part at once.
  bench.Segment().Write(1, 0x0130, std::vector<uint8_t>{ECAT_STATE_PREOP, 0});
  // The unknown state replaced the marker, so the slave now holds plain 2 and the table gives
  // 0x82. PP therefore runs again although it had no reason to leave Pre-Op.
  EXPECT_EQ(bench.Pass(), 0u);
  EXPECT_EQ(UnitCode(m, 1), ECAT_TRANSITION_PP);
}

TEST(Passes, NoCycleStartWithinOneSecond) {
  const std::vector<InitCmd> commands = {
      InitCmd("II", ECAT_CMD_APRD, 0, 0, "00", "needs a cycle").Requires("cycle").Cnt(1)};
  // In step mode cycles run only when the test's thread drives them. That thread is itself inside
  // the hook below, so the awaited cycle cannot come.
  SmBench bench(Options(Eni({commands})));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_PREOP), 0u);
  bench.TakeTrace();
  // The worker's part alone: nobody runs a cycle.
  EXPECT_EQ(EcatStateMachineHookAutorecovery(bench.Machine()), ECAT_E_CALLTIMEOUT);
  EXPECT_TRUE(Contains(bench.TakeTrace(), "Next master cycle wait timeout while sending slave init commands."));
  // The wait runs out before anything is sent, and the unit still has to end as failed, so that
  // the slave is not left in a running transition.
  EXPECT_EQ(m->slaves[0]->transitionUnit->state, ECAT_UNIT_FAILED);
  EXPECT_NE(m->slaves[0]->statusWord & ECAT_SLAVE_STATUS_INITCMD_FAILED, 0u);
}

TEST(Passes, PreparedFramesFollowTheSlavesOfAPass) {
  // The cyclic read of slave 0x1002's AL status belongs to it alone and is
  // sent in Pre-Op: it goes out in the first cycle after that slave's own
  // step, although the master state stays Pre-Op.
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_PREOP), 0u);
  // Slave 1 is held in Init while slave 0 goes up. The master state is Pre-Op all the same, as
  // slave 0 alone meets the request.
  ASSERT_EQ(EcatMasterSetRequestSlaveState(m, ECAT_STATE_INIT, 1), 0u);
  ASSERT_EQ(bench.PassesUntil(ECAT_STATE_PREOP, 5), 2);
  // The prepared frames are brought up to date by a cycle, so one is run before the count is read,
  // here and again after the next pass.
  bench.Cycle();
  EcatSendScheduler* s = m->scheduler;
  ASSERT_EQ(s->preparedCount, 0u) << "its owner is in Init";
  ASSERT_EQ(EcatMasterSetRequestSlaveState(m, ECAT_STATE_PREOP, 1), 0u);
  // One pass is enough, because slave 1 already took its II step and stands at 0x81.
  ASSERT_EQ(bench.Pass(), 0u);
  EXPECT_EQ(UnitCode(m, 1), ECAT_TRANSITION_IP);
  EXPECT_EQ(m->state, ECAT_STATE_PREOP);
  bench.Cycle();
  EXPECT_EQ(s->preparedCount, 1u) << "rebuilt for the slave's new state";
}

}  // namespace
