/*
 * Tests sync managers, watchdogs and the process-data applications through the Segment, mainly
 * with frames as a master would send them. Helpers configure four sync managers and request
 * states; two fixtures add FMMUs, so one LRW frame carries the outputs out and the inputs back.
 * The state steps have to go through PreOp and SafeOp to Op, and strict checks compare the
 * registers with the description on the way. Inputs answered by an application come back one cycle
 * later, which is why expected values trail the outputs sent. Time moves by Advance, so the
 * watchdog limits can be tested to the nanosecond.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "sm_test_support.h"

namespace ecatsim {
namespace {

using namespace smtest;

// Physical start addresses of the output and input buffers. The FMMU bytes in both fixtures repeat
// them and kLogical, so a change here has to be made there too.
constexpr uint16_t kOutputs = 0x1100, kInputs = 0x1180;
constexpr uint32_t kLogical = 0x10000;
constexpr uint64_t kMs = 1'000'000;

// The mailbox areas in the SII and the process-data SMs have to agree with ConfigureSms, because
// the strict checks are on and would refuse PreOp or SafeOp otherwise.
SlaveDescription ProcessDataSlave(uint8_t initial = kAlInit) {
  SlaveDescription d;
  d.siiImage = SiiWithMailbox(0x1000, 128, 0x1080, 128);
  d.processDataSms = {{2, kOutputs, 4, true}, {3, kInputs, 4, false}};
  d.strictSmChecks = true;
  d.initialState = initial;
  return d;
}

// All four SMs as the description wants them: mailbox SM0/SM1, outputs SM2
// (triggering the watchdog), inputs SM3.
void ConfigureSms(Segment& seg) {
  // The four configurations lie one after another in the registers, so one write starting at SM0
  // sets them all and counts once.
  Bytes all;
  for (const Bytes& sm : {SmConfig(0x1000, 128, kSmModeMailbox | kSmDirWrite), SmConfig(0x1080, 128, kSmModeMailbox | kSmDirRead),
                          SmConfig(kOutputs, 4, kSmModeBuffered | kSmDirWrite | kSmWatchdogTrigger),
                          SmConfig(kInputs, 4, kSmModeBuffered | kSmDirRead)}) {
    all.insert(all.end(), sm.begin(), sm.end());
  }
  EXPECT_EQ(Exchange(seg, {kApwr, At(0, kRegSyncManager), all}).wkc, 1);
}

// Returns the AL status read by a second frame. It does not check the state reached, so callers
// can use it for refused requests too.
uint8_t RequestState(Segment& seg, uint8_t state) {
  EXPECT_EQ(Exchange(seg, {kApwr, At(0, kRegAlControl), {state}}).wkc, 1);
  return ReadByte(seg, 0, kRegAlStatus);
}

Bytes Applied(const Segment& seg) {
  // The size of the vector is the number of bytes asked for.
  Bytes b(4);
  EXPECT_EQ(seg.AppliedOutputs(0, kOutputs, b), SimStatus::Ok);
  return b;
}

// One slave with process data mapped by two FMMUs: outputs at logical
// 0x10000, inputs behind them.
class ProcessData : public ::testing::Test {
 protected:
  // Also called by a test itself to start again with a fresh segment. The sync managers are set up
  // before the FMMUs and the inputs.
  void SetUp() override {
    const std::array<SlaveDescription, 1> d = {ProcessDataSlave()};
    seg = Segment::Create(d);
    ASSERT_NE(seg, nullptr);
    ConfigureSms(*seg);
    // One row for each FMMU, outputs first. The second logical address is the first plus the four
    // output bytes.
    const Bytes fmmus = {0x00, 0x00, 0x01, 0x00, 4, 0, 0, 7, 0x00, 0x11, 0, 2, 1, 0, 0, 0,
                         0x04, 0x00, 0x01, 0x00, 4, 0, 0, 7, 0x80, 0x11, 0, 1, 1, 0, 0, 0};
    ASSERT_EQ(Exchange(*seg, {kApwr, At(0, kRegFmmu), fmmus}).wkc, 1);
    // A known pattern, put in from the slave's side. No application runs here, so it stays for the
    // whole test.
    ASSERT_EQ(seg->Write(0, kInputs, Bytes{0x11, 0x22, 0x33, 0x44}), SimStatus::Ok);
  }
  Reply Cycle(const Bytes& outputs) {
    Bytes data = outputs;
    // The four bytes behind the outputs are sent as 0. If the inputs are not read, they come back
    // as 0.
    data.resize(8, 0);
    return Exchange(*seg, {kLrw, kLogical, data});
  }
  std::unique_ptr<Segment> seg;
};

// Walks up to Op and back down with one cycle in each state. It tells apart what reaches the SM's
// memory (from SafeOp on) and what the application applies (in Op).
TEST_F(ProcessData, ExchangedFromSafeOpAppliedOnlyInOp) {
  struct Step {
    uint8_t state;
    uint16_t wkc;
    Bytes inputs;
    Bytes memory;   // outputs SM's memory after the cycle
    Bytes applied;  // what the application drives
    uint8_t pdiDeactivated;
  };
  const Bytes none = {0, 0, 0, 0};
  const Bytes in = {0x11, 0x22, 0x33, 0x44};
  // A working counter of 3 is an LRW that was read (1) and written (2). In the last row the memory
  // still has the SafeOp bytes, since the deactivated SM refused 17 to 20.
  const std::vector<Step> steps = {
      {kAlPreOp, 0, none, none, none, kSmPdiDeactivate},
      {kAlSafeOp, 3, in, {5, 6, 7, 8}, none, 0},
      {kAlOp, 3, in, {9, 10, 11, 12}, {9, 10, 11, 12}, 0},
      {kAlSafeOp, 3, in, {13, 14, 15, 16}, none, 0},
      {kAlPreOp, 0, none, {13, 14, 15, 16}, none, kSmPdiDeactivate},
  };
  // Each step sends four new bytes, 1 to 4, then 5 to 8 and so on, so old data cannot pass for
  // new.
  uint8_t value = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.state));
    ASSERT_EQ(RequestState(*seg, s.state), s.state);
    for (unsigned sm : {2u, 3u}) EXPECT_EQ(ReadByte(*seg, 0, SmAddress(sm, 7)) & kSmPdiDeactivate, s.pdiDeactivated);
    EXPECT_EQ(ReadByte(*seg, 0, SmAddress(0, 7)) & kSmPdiDeactivate, 0) << "mailbox SMs stay active";
    const Bytes outputs = {value, static_cast<uint8_t>(value + 1), static_cast<uint8_t>(value + 2),
                           static_cast<uint8_t>(value + 3)};
    value = static_cast<uint8_t>(value + 4);
    const Reply r = Cycle(outputs);
    EXPECT_EQ(r.wkc, s.wkc);
    // The first four bytes of the frame belong to the outputs.
    EXPECT_EQ(Bytes(r.data.begin() + 4, r.data.end()), s.inputs);
    Bytes memory(4);
    ASSERT_EQ(seg->Read(0, kOutputs, memory), SimStatus::Ok);
    EXPECT_EQ(memory, s.memory);
    EXPECT_EQ(Applied(*seg), s.applied);
  }
}

// Splits one output buffer over two frames to show that the last byte, and not the first, hands it
// over.
TEST_F(ProcessData, OutputsApplyWhenTheLastByteArrives) {
  Cycle({0, 0, 0, 0});
  RequestState(*seg, kAlPreOp);
  RequestState(*seg, kAlSafeOp);
  // Puts 1, 1, 1, 1 into the memory in SafeOp. If entering Op applied it, the check for zeros
  // further down would fail.
  Cycle({1, 1, 1, 1});
  ASSERT_EQ(RequestState(*seg, kAlOp), kAlOp);
  EXPECT_EQ(Exchange(*seg, {kLwr, kLogical, {7, 8, 9}}).wkc, 1);
  EXPECT_EQ(Applied(*seg), (Bytes{0, 0, 0, 0})) << "the buffer is not complete";
  // Writes the fourth byte alone, by its physical address. The 7, 8, 9 come from memory, where the
  // first frame left them.
  EXPECT_EQ(Exchange(*seg, {kApwr, At(0, kOutputs + 3), {10}}).wkc, 1);
  EXPECT_EQ(Applied(*seg), (Bytes{7, 8, 9, 10}));
}

// Covers re-triggering, expiry, the fall back and the way out of the error.
TEST_F(ProcessData, WatchdogExpiryInOpFallsBackToSafeOp) {
  RequestState(*seg, kAlPreOp);
  RequestState(*seg, kAlSafeOp);
  Cycle({1, 2, 3, 4});
  ASSERT_EQ(RequestState(*seg, kAlOp), kAlOp);
  // Default watchdog: 100 ms from the last output write.
  seg->Advance(99 * kMs);
  Cycle({5, 6, 7, 8});
  // Now 198 ms after the first write but 99 ms after the second, so the slave is still in Op. The
  // next millisecond completes the 100.
  seg->Advance(99 * kMs);
  EXPECT_EQ(ReadByte(*seg, 0, kRegAlStatus), kAlOp) << "the write in between re-triggered it";
  EXPECT_EQ(ReadByte(*seg, 0, kRegWatchdogStatus) & 1, 1);
  seg->Advance(1 * kMs);
  EXPECT_EQ(ReadByte(*seg, 0, kRegAlStatus), kAlSafeOp | kAlError);
  EXPECT_EQ(ReadWord(*seg, 0, kRegAlStatusCode), kAlCodeProcessDataWatchdog);
  EXPECT_EQ(ReadByte(*seg, 0, kRegWatchdogStatus) & 1, 0);
  EXPECT_EQ(ReadByte(*seg, 0, kRegWatchdogCounterProcessData), 1);
  EXPECT_EQ(Applied(*seg), (Bytes{0, 0, 0, 0})) << "safe outputs";

  // Acknowledged and fed again, the slave returns to Op; writing a counter
  // clears both.
  EXPECT_EQ(RequestState(*seg, kAlSafeOp | kAlError), kAlSafeOp);
  Cycle({9, 9, 9, 9});
  EXPECT_EQ(RequestState(*seg, kAlOp), kAlOp);
  EXPECT_EQ(ReadByte(*seg, 0, kRegWatchdogStatus) & 1, 1);
  ASSERT_EQ(seg->Write(0, kRegWatchdogCounterPdi, Bytes{3}), SimStatus::Ok);
  EXPECT_EQ(Exchange(*seg, {kApwr, At(0, kRegWatchdogCounterPdi), {0x55}}).wkc, 1);
  // Reads both counters as one word. The 0x55 written is not stored; the write clears them.
  EXPECT_EQ(ReadWord(*seg, 0, kRegWatchdogCounterProcessData), 0);
}

// The limit is tested from both sides: alive one nanosecond before it and expired exactly on it.
TEST_F(ProcessData, WatchdogTimeFromDividerAndTime) {
  struct Case {
    std::string name;
    uint16_t divider;
    uint16_t time;
    uint64_t quiet;  // longest silence that keeps it alive
  };
  // With divider 0 a unit is (0 + 2) * 40 = 80 ns, and 1000 units give 80,000 ns. A quiet time of
  // 0 marks the case where the watchdog is off.
  const std::vector<Case> cases = {
      {"defaults: 100 us units, 100 ms", 0x09C2, 1000, 100 * kMs},
      {"divider 0: 80 ns units", 0, 1000, 80'000},
      {"time 0 disables it", 0x09C2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new segment for each case, so counters and time do not carry over.
    SetUp();
    const Bytes divider = {static_cast<uint8_t>(c.divider), static_cast<uint8_t>(c.divider >> 8)};
    const Bytes time = {static_cast<uint8_t>(c.time), static_cast<uint8_t>(c.time >> 8)};
    Exchange(*seg, {{kApwr, At(0, kRegWatchdogDivider), divider}, {kApwr, At(0, kRegWatchdogTimeProcessData), time}});
    RequestState(*seg, kAlPreOp);
    ASSERT_EQ(RequestState(*seg, kAlSafeOp), kAlSafeOp);
    // The write sets the trigger time from which the silence is measured.
    Cycle({1, 2, 3, 4});
    if (c.quiet == 0) {
      // One hour without a write.
      seg->Advance(3600'000 * kMs);
      EXPECT_EQ(ReadByte(*seg, 0, kRegWatchdogStatus) & 1, 1);
      continue;
    }
    seg->Advance(c.quiet - 1);
    EXPECT_EQ(ReadByte(*seg, 0, kRegWatchdogStatus) & 1, 1);
    seg->Advance(1);
    EXPECT_EQ(ReadByte(*seg, 0, kRegWatchdogStatus) & 1, 0);
    EXPECT_EQ(ReadByte(*seg, 0, kRegWatchdogCounterProcessData), 1);
    EXPECT_EQ(ReadByte(*seg, 0, kRegAlStatus), kAlSafeOp) << "below Op expiry only counts";
  }
}

// Each case starts from a good configuration, spoils at most one thing and asks for a state. It
// expects the state reached and the AL status code.
TEST(SyncManagerChecks, TransitionByConfiguration) {
  struct Case {
    std::string name;
    uint8_t from;
    uint8_t request;
    std::function<void(Segment&)> change;  // after the good configuration
    uint8_t status;
    uint16_t code;
    bool strict = true;
  };
  // Writes through Segment::Write and not by a frame, because the SMs are enabled and their
  // configuration registers are locked on the wire.
  auto write = [](uint16_t address, Bytes b) { return [address, b](Segment& s) { ASSERT_EQ(s.Write(0, address, b), SimStatus::Ok); }; };
  const std::vector<Case> cases = {
      {"IP with the SII's mailbox", kAlInit, kAlPreOp, nullptr, kAlPreOp, 0},
      {"IP with SM0 shorter", kAlInit, kAlPreOp, write(SmAddress(0, 2), {64, 0}), kAlInit | kAlError, kAlCodeInvalidMailboxConfig},
      {"IP with SM1 disabled", kAlInit, kAlPreOp, write(SmAddress(1, 6), {0}), kAlInit | kAlError, kAlCodeInvalidMailboxConfig},
      {"IP with SM0 buffered", kAlInit, kAlPreOp, write(SmAddress(0, 4), {kSmDirWrite}), kAlInit | kAlError, kAlCodeInvalidMailboxConfig},
      {"IP with SM1 moved", kAlInit, kAlPreOp, write(SmAddress(1, 0), {0x00, 0x14}), kAlInit | kAlError, kAlCodeInvalidMailboxConfig},
      {"IP unchecked without strict checks", kAlInit, kAlPreOp, write(SmAddress(0, 2), {64, 0}), kAlPreOp, 0, false},
      {"IP with identification", kAlInit, kAlPreOp | kAlIdentify, nullptr, kAlPreOp | kAlIdentify, 0},
      {"IP refused before identification", kAlInit, kAlPreOp | kAlIdentify, write(SmAddress(0, 2), {64, 0}), kAlInit | kAlError,
       kAlCodeInvalidMailboxConfig},
      {"PS with both process-data SMs", kAlPreOp, kAlSafeOp, nullptr, kAlSafeOp, 0},
      {"PS with the outputs moved", kAlPreOp, kAlSafeOp, write(SmAddress(2, 0), {0x00, 0x12}), kAlPreOp | kAlError, kAlCodeInvalidOutputConfig},
      {"PS with the inputs too short", kAlPreOp, kAlSafeOp, write(SmAddress(3, 2), {2, 0}), kAlPreOp | kAlError, kAlCodeInvalidInputConfig},
      {"PS with the inputs disabled", kAlPreOp, kAlSafeOp, write(SmAddress(3, 6), {0}), kAlPreOp | kAlError, kAlCodeInvalidInputConfig},
      {"PS reports the outputs first", kAlPreOp, kAlSafeOp,
       [](Segment& s) {
         // Both directions are wrong here, the outputs by their direction and the inputs by their
         // length, and the code has to be that of the outputs.
         s.Write(0, SmAddress(2, 4), Bytes{kSmDirRead});
         s.Write(0, SmAddress(3, 2), Bytes{2, 0});
       },
       kAlPreOp | kAlError, kAlCodeInvalidOutputConfig},
      {"PS unchecked without strict checks", kAlPreOp, kAlSafeOp, write(SmAddress(2, 0), {0x00, 0x12}), kAlSafeOp, 0, false},
      {"Init to SafeOp stays forbidden", kAlInit, kAlSafeOp, nullptr, kAlInit | kAlError, kAlCodeInvalidChange},
      {"SP checks nothing", kAlSafeOp, kAlPreOp, write(SmAddress(2, 6), {0}), kAlPreOp, 0},
      {"SO checks nothing", kAlSafeOp, kAlOp, write(SmAddress(0, 2), {64, 0}), kAlOp, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting in the state itself keeps the earlier transitions and their checks out of the case.
    SlaveDescription d = ProcessDataSlave(c.from);
    d.strictSmChecks = c.strict;
    const std::array<SlaveDescription, 1> list = {d};
    auto seg = Segment::Create(list);
    ASSERT_NE(seg, nullptr);
    ConfigureSms(*seg);
    // Comes after ConfigureSms, which would otherwise write over the change.
    if (c.change) c.change(*seg);
    Exchange(*seg, {kApwr, At(0, kOutputs), {0, 0, 0, 0}});  // outputs present before Op
    EXPECT_EQ(RequestState(*seg, c.request), c.status);
    EXPECT_EQ(ReadWord(*seg, 0, kRegAlStatusCode), c.code);
  }
}

// A corrected configuration is not enough to leave the error: the same request is refused again
// and the old code stays, until a request brings the acknowledge bit.
TEST(SyncManagerChecks, RefusalStaysUntilAcknowledgedWithAGoodConfiguration) {
  const std::array<SlaveDescription, 1> d = {ProcessDataSlave(kAlPreOp)};
  auto seg = Segment::Create(d);
  ASSERT_NE(seg, nullptr);
  ConfigureSms(*seg);
  // One byte shorter than described.
  ASSERT_EQ(seg->Write(0, SmAddress(2, 2), Bytes{3, 0}), SimStatus::Ok);
  EXPECT_EQ(RequestState(*seg, kAlSafeOp), kAlPreOp | kAlError);
  ASSERT_EQ(seg->Write(0, SmAddress(2, 2), Bytes{4, 0}), SimStatus::Ok);
  EXPECT_EQ(RequestState(*seg, kAlSafeOp), kAlPreOp | kAlError) << "not acknowledged";
  EXPECT_EQ(ReadWord(*seg, 0, kRegAlStatusCode), kAlCodeInvalidOutputConfig);
  // Acknowledge and request in one write: the slave goes straight on to SafeOp and the code is
  // cleared.
  EXPECT_EQ(RequestState(*seg, kAlSafeOp | kAlError), kAlSafeOp);
  EXPECT_EQ(ReadWord(*seg, 0, kRegAlStatusCode), 0);
  for (unsigned sm : {2u, 3u}) EXPECT_EQ(ReadByte(*seg, 0, SmAddress(sm, 7)) & kSmPdiDeactivate, 0);
}

TEST(SyncManagerRegisters, WhatTheWireMayChange) {
  struct Case {
    std::string name;
    bool enabled;
    uint16_t address;
    uint8_t value;
    bool taken;
  };
  // The values in the rows with `taken` false differ from what the register holds, for example
  // length 9 against 4, so a write that slipped through would show.
  const std::vector<Case> cases = {
      {"start of a disabled SM", false, SmAddress(2, 0), 0x40, true},
      {"start of an enabled SM", true, SmAddress(2, 0), 0x40, false},
      {"length of an enabled SM", true, SmAddress(2, 2), 0x09, false},
      {"control of an enabled SM", true, SmAddress(2, 4), 0x00, false},
      {"status, enabled or not", false, SmAddress(2, 5), 0x08, false},
      {"activate of an enabled SM", true, SmAddress(2, 6), 0x00, true},
      {"PDI control", false, SmAddress(2, 7), 0x01, false},
      {"watchdog status", true, kRegWatchdogStatus, 0x00, false},
      {"watchdog time", true, kRegWatchdogTimeProcessData, 0x10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<SlaveDescription, 1> d = {ProcessDataSlave(kAlOp)};
    auto seg = Segment::Create(d);
    ASSERT_NE(seg, nullptr);
    // Written as a whole with the activate byte, while the SM is still disabled. The lock begins
    // once that byte has been taken.
    EXPECT_EQ(Exchange(*seg, {kApwr, At(0, SmAddress(2)), SmConfig(kOutputs, 4, kSmDirWrite, c.enabled)}).wkc, 1);
    const uint8_t before = ReadByte(*seg, 0, c.address);
    EXPECT_EQ(Exchange(*seg, {kApwr, At(0, c.address), {c.value}}).wkc, 1) << "the access still counts";
    // A locked register drops the value without an error to the master, so reading it back is the
    // one way to see it.
    EXPECT_EQ(ReadByte(*seg, 0, c.address), c.taken ? c.value : before);
  }
}

// Stalls the application without any SM set up, hence the strict checks are off; with them PreOp
// would be refused.
TEST(SyncManagerPdi, StalledPdiLetsItsWatchdogExpire) {
  std::array<SlaveDescription, 1> d = {ProcessDataSlave()};
  d[0].strictSmChecks = false;
  auto seg = Segment::Create(d);
  ASSERT_NE(seg, nullptr);
  constexpr uint16_t kDlStatus = 0x0110;
  ASSERT_EQ(ReadByte(*seg, 0, kDlStatus) & 0x02, 0x02);
  ASSERT_EQ(seg->StallPdi(0, true), SimStatus::Ok);
  // The request is kept and not lost; the last check of the test sees it carried out.
  EXPECT_EQ(RequestState(*seg, kAlPreOp), kAlInit) << "the application does not run";
  // The stall began at StallPdi, and the frames in between take no simulated time, so expiry is
  // due at exactly 100 ms.
  seg->Advance(100 * kMs - 1);
  EXPECT_EQ(ReadByte(*seg, 0, kDlStatus) & 0x02, 0x02);
  seg->Advance(1);
  EXPECT_EQ(ReadByte(*seg, 0, kDlStatus) & 0x02, 0);
  EXPECT_EQ(ReadByte(*seg, 0, kRegWatchdogCounterPdi), 1);
  seg->Advance(500 * kMs);
  EXPECT_EQ(ReadByte(*seg, 0, kRegWatchdogCounterPdi), 1) << "counted once per expiry";
  ASSERT_EQ(seg->StallPdi(0, false), SimStatus::Ok);
  // Moves no time but lets the application run, which takes up the waiting request.
  seg->Advance(0);
  EXPECT_EQ(ReadByte(*seg, 0, kDlStatus) & 0x02, 0x02);
  EXPECT_EQ(ReadByte(*seg, 0, kRegAlStatus), kAlPreOp) << "the pending request is taken";
}

// The counter application: outputs of four bytes, inputs of `inputs` bytes
// mapped behind them at logical 0x10004.
class CounterApplication : public ::testing::Test {
 protected:
  // Sets up a slave with buffers of the given sizes and leaves it in Init. Description, SM
  // registers and FMMUs are made from the same sizes, since the strict checks compare the first
  // two. It may be called again for a new case.
  void Build(uint16_t inputs, ProcessDataApplication application, uint8_t outputs = 4, uint8_t driveLag = 0) {
    SlaveDescription d = ProcessDataSlave();
    d.processDataSms = {{2, kOutputs, outputs, true}, {3, kInputs, inputs, false}};
    d.application = application;
    d.driveLagCycles = driveLag;
    const std::array<SlaveDescription, 1> line = {d};
    seg = Segment::Create(line);
    ASSERT_NE(seg, nullptr);
    inputs_ = inputs;
    Bytes all;
    for (const Bytes& sm : {SmConfig(0x1000, 128, kSmModeMailbox | kSmDirWrite),
                            SmConfig(0x1080, 128, kSmModeMailbox | kSmDirRead),
                            SmConfig(kOutputs, outputs, kSmModeBuffered | kSmDirWrite),
                            SmConfig(kInputs, inputs, kSmModeBuffered | kSmDirRead)}) {
      all.insert(all.end(), sm.begin(), sm.end());
    }
    ASSERT_EQ(Exchange(*seg, {kApwr, At(0, kRegSyncManager), all}).wkc, 1);
    // Lengths go into single bytes here, so the inputs have to stay below 256.
    const Bytes fmmus = {0x00, 0x00, 0x01, 0x00, outputs, 0, 0, 7, 0x00, 0x11, 0, 2, 1, 0, 0, 0,
                         outputs, 0x00, 0x01, 0x00, static_cast<uint8_t>(inputs), 0, 0, 7, 0x80, 0x11, 0, 1, 1, 0, 0, 0};
    ASSERT_EQ(Exchange(*seg, {kApwr, At(0, kRegFmmu), fmmus}).wkc, 1);
    // 0xEE marks inputs which no application has written yet.
    ASSERT_EQ(seg->Write(0, kInputs, Bytes(inputs, 0xEE)), SimStatus::Ok);
    outputs_ = outputs;
  }
  // One LRW cycle; returns the inputs it brought back.
  Bytes Cycle(const Bytes& outputs) {
    Bytes data = outputs;
    // Makes the frame as long as both buffers together, with zeros in place of the inputs.
    data.resize(outputs_ + inputs_, 0);
    const Reply r = Exchange(*seg, {kLrw, kLogical, data});
    return Bytes(r.data.begin() + outputs_, r.data.end());
  }
  // Inputs as the counter application writes them: counter, checksum, zeros, cut at `length`.
  // Expected(1, safe, 6) is 1, 0, 0, 0 and the two low bytes of the checksum.
  static Bytes Expected(uint32_t counter, uint32_t checksum, uint16_t length) {
    Bytes b(length, 0);
    for (unsigned i = 0; i < 8 && i < length; ++i) b[i] = static_cast<uint8_t>((i < 4 ? counter : checksum) >> (8 * (i % 4)));
    return b;
  }
  std::unique_ptr<Segment> seg;
  uint16_t inputs_ = 0;
  uint8_t outputs_ = 4;
};

// Follows counter and checksum through the states. A cycle brings back what the application wrote
// after the cycle before it.
TEST_F(CounterApplication, InputsCountCyclesAndShowTheOutputsAppliedLast) {
  Build(12, ProcessDataApplication::CounterChecksum);
  const Bytes zero(4, 0);
  // The checksum over four zero bytes, which the application sees in any state but Op.
  const uint32_t safe = ProcessDataChecksum(zero);
  const Bytes untouched(12, 0xEE);
  struct Step {
    const char* text;
    uint8_t state;  // 0: stay
    Bytes outputs;
    Bytes inputs;   // what this cycle brings back
  };
  const Bytes a = {1, 2, 3, 4}, b = {5, 6, 7, 8}, c = {9, 10, 11, 12};
  // The counter first shows in the third row: the PreOp cycle is not counted, and the first SafeOp
  // cycle is answered one cycle later. It goes on counting when the state changes between SafeOp
  // and Op.
  const std::vector<Step> steps = {
      {"PreOp: the buffers are the PDI's, no cycle", kAlPreOp, a, Bytes(12, 0)},
      {"SafeOp: the first cycle still reads what was there", kAlSafeOp, a, untouched},
      {"SafeOp: counted, the outputs safe", 0, b, Expected(1, safe, 12)},
      {"Op: the outputs of the SafeOp cycle were not applied", kAlOp, a, Expected(2, safe, 12)},
      {"Op: the outputs of the cycle before", 0, b, Expected(3, ProcessDataChecksum(a), 12)},
      {"Op: and again", 0, c, Expected(4, ProcessDataChecksum(b), 12)},
      {"SafeOp: safe outputs again", kAlSafeOp, a, Expected(5, ProcessDataChecksum(c), 12)},
      {"SafeOp: counted on", 0, a, Expected(6, safe, 12)},
  };
  for (const Step& st : steps) {
    if (st.state != 0) {
      ASSERT_EQ(RequestState(*seg, st.state), st.state) << st.text;
    }
    EXPECT_EQ(Cycle(st.outputs), st.inputs) << st.text;
  }
  // A frame that hands over no process-data buffer is no cycle.
  EXPECT_EQ(Exchange(*seg, {kAprd, At(0, kRegAlStatus), {0, 0}}).wkc, 1);
  // The counter goes from 6 to 7, so the status read in between was not counted.
  EXPECT_EQ(Cycle(a), Expected(7, safe, 12));
}

// Asked to, a counter slave records each change of its applied outputs
// with the frame that brought it: frames one after another have numbers one
// apart, an unchanged output adds nothing.
TEST_F(CounterApplication, RecordsEachChangeOfTheAppliedOutputsWithItsFrame) {
  // Four output bytes are just what the log keeps, so each entry shows the whole buffer.
  Build(8, ProcessDataApplication::CounterChecksum);
  EXPECT_EQ(seg->RecordOutputs(1), SimStatus::NoSuchSlave);
  ASSERT_EQ(seg->RecordOutputs(0), SimStatus::Ok);
  RequestState(*seg, kAlPreOp);
  ASSERT_EQ(RequestState(*seg, kAlSafeOp), kAlSafeOp);
  const Bytes a = {1, 2, 3, 4}, b = {5, 6, 7, 8};
  // Logs the value 0 as the first entry, because a first value counts as a change. The frame
  // numbers below are relative to it.
  Cycle(a);  // SafeOp: the safe outputs
  ASSERT_EQ(RequestState(*seg, kAlOp), kAlOp);
  Cycle(a);
  Cycle(a);
  Cycle(b);
  std::vector<AppliedOutput> changes;
  // Starts at 1 so that the later 0 shows it was really written.
  uint32_t dropped = 1;
  ASSERT_EQ(seg->OutputChanges(0, &changes, &dropped), SimStatus::Ok);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].value, 0u);
  EXPECT_EQ(changes[1], (AppliedOutput{changes[0].cycle + 1, 0x04030201u}));
  // The second frame with `a` adds nothing, so `b` in the third frame after the first entry has a
  // distance of 3.
  EXPECT_EQ(changes[2], (AppliedOutput{changes[0].cycle + 3, 0x08070605u}));
  EXPECT_EQ(dropped, 0u);
  // Taken as they come: appended to what the taker has, each change once
  // (the same output after a take is still no change), the frames counted
  // on.
  std::vector<AppliedOutput> taken = {changes[0]};
  ASSERT_EQ(seg->TakeOutputChanges(0, &taken, &dropped), SimStatus::Ok);
  // The entry already there plus the three taken: the vector is added to and not replaced.
  EXPECT_EQ(taken.size(), 4u);
  // Frame 4 repeats the last value and is not recorded, although the record was emptied. Frame 5
  // changes it back.
  Cycle(b);
  Cycle(a);
  ASSERT_EQ(seg->TakeOutputChanges(0, &taken), SimStatus::Ok);
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_EQ(taken[4], (AppliedOutput{changes[0].cycle + 5, 0x04030201u}));
  EXPECT_EQ(seg->ProcessDataFrames(), taken[4].cycle);
  ASSERT_EQ(seg->OutputChanges(0, &changes), SimStatus::Ok);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(seg->TakeOutputChanges(1, &taken), SimStatus::NoSuchSlave);
}

// Inputs shorter than the eight bytes are cut off, and without an application the 0xEE stays.
TEST_F(CounterApplication, ShortInputsAndNoApplication) {
  struct Case {
    const char* text;
    uint16_t inputs;
    ProcessDataApplication application;
    Bytes second;  // inputs of the second SafeOp cycle
  };
  const uint32_t safe = ProcessDataChecksum(Bytes(4, 0));
  const Case cases[] = {
      {"counter only", 4, ProcessDataApplication::CounterChecksum, Expected(1, safe, 4)},
      {"counter and half the checksum", 6, ProcessDataApplication::CounterChecksum, Expected(1, safe, 6)},
      {"no application: the inputs stay", 8, ProcessDataApplication::None, Bytes(8, 0xEE)},
  };
  for (const Case& c : cases) {
    Build(c.inputs, c.application);
    RequestState(*seg, kAlPreOp);
    ASSERT_EQ(RequestState(*seg, kAlSafeOp), kAlSafeOp) << c.text;
    // The answer of the first cycle is just the old 0xEE, so it is ignored. The second one brings
    // what the application wrote.
    Cycle({1, 2, 3, 4});
    EXPECT_EQ(Cycle({1, 2, 3, 4}), c.second) << c.text;
  }
}

// The drive's outputs (control word, target) and the inputs it answers with
// (status word, actual position), each little-endian.
Bytes DriveBytes(uint16_t word, int32_t position) {
  // Shifting the unsigned form gives the two's complement bytes of a negative position: -400
  // becomes 70 FE FF FF.
  const auto p = static_cast<uint32_t>(position);
  return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(p),
          static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 24)};
}

// The enable sequence, the lag of two cycles, the record and the fall back
// when the outputs turn safe. Each step runs two frames: the second reads
// what the drive answered to the first.
TEST_F(CounterApplication, Cia402DriveFollowsItsControlWordAndLagsItsTarget) {
  // Six output bytes for control word and target, a lag of two cycles, and eight input bytes,
  // which leave two behind the answer.
  Build(8, ProcessDataApplication::Cia402, 6, 2);
  RequestState(*seg, kAlPreOp);
  ASSERT_EQ(RequestState(*seg, kAlSafeOp), kAlSafeOp);
  ASSERT_EQ(RequestState(*seg, kAlOp), kAlOp);
  struct Step {
    const char* text;
    uint16_t control;
    int32_t target;
    uint16_t status;  // answered by the next step
    int32_t actual;
  };
  // The lag in numbers: target 100 is applied in frames 1 and 2 of the enabling and the position
  // holds. In frame 3, the first with target 200, the target of frame 1 is reached, so 100 is read
  // back with frame 4.
  const std::vector<Step> steps = {
      {"switch on disabled: switch on is not taken", kDriveSwitchOn, 5, kDriveSwitchOnDisabled, 0},
      {"shutdown", kDriveShutdown, 5, kDriveReadyToSwitchOn, 0},
      {"switch on", kDriveSwitchOn, 5, kDriveSwitchedOn, 0},
      {"enable: the first target applied, the lag holds the position", kDriveEnableOperation, 100, kDriveOperationEnabled, 0},
      {"second target: the first reached two cycles after", kDriveEnableOperation, 200, kDriveOperationEnabled, 100},
      {"third", kDriveEnableOperation, 300, kDriveOperationEnabled, 200},
      {"fourth", kDriveEnableOperation, -400, kDriveOperationEnabled, 300},
      {"disable operation keeps the position", kDriveSwitchOn, 999, kDriveSwitchedOn, 300},
      {"enable again: the lag starts over", kDriveEnableOperation, 500, kDriveOperationEnabled, 300},
      {"", kDriveEnableOperation, 600, kDriveOperationEnabled, 500},
      {"", kDriveEnableOperation, 700, kDriveOperationEnabled, 600},
      {"quick stop", 0x000B, 800, kDriveSwitchOnDisabled, 600},
      {"enable from switch on disabled is not taken", kDriveEnableOperation, 800, kDriveSwitchOnDisabled, 600},
  };
  // A control word of 0 puts the drive into "switch on disabled" before the first step.
  Bytes answer = Cycle(DriveBytes(0, 0));
  for (const Step& st : steps) {
    Cycle(DriveBytes(st.control, st.target));
    // The same outputs again, so the state stays as the first frame set it while the answer is
    // fetched.
    answer = Cycle(DriveBytes(st.control, st.target));
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 6), DriveBytes(st.status, st.actual)) << st.text;
    EXPECT_EQ(Bytes(answer.begin() + 6, answer.end()), Bytes(2, 0)) << st.text << ": the rest of the inputs";
  }
  // Every target applied in "operation enabled", each on its own cycle.
  std::vector<DriveTarget> record;
  uint32_t dropped = 1;
  ASSERT_EQ(seg->DriveTargets(0, &record, &dropped), SimStatus::Ok);
  EXPECT_EQ(dropped, 0u);
  std::vector<int32_t> targets;
  for (std::size_t i = 0; i < record.size(); ++i) {
    targets.push_back(record[i].target);
    if (i > 0) {
      EXPECT_GT(record[i].cycle, record[i - 1].cycle) << i;
    }
  }
  // Each target is there twice because each step runs two frames. 999 and 800 are missing, as the
  // drive was not enabled in those steps.
  const std::vector<int32_t> expected = {100, 100, 200, 200, 300, 300, -400, -400,
                                         500, 500, 600, 600, 700, 700};
  // (The cycle that leaves takes its target no more; the switch-on cycle
  // broke the run of cycles once.)
  EXPECT_EQ(targets, expected);
  // Taken, the record starts anew and the next target (enabled once more
  // after the quick stop) follows on.
  std::vector<DriveTarget> taken;
  ASSERT_EQ(seg->TakeDriveTargets(0, &taken, &dropped), SimStatus::Ok);
  EXPECT_EQ(taken, record);
  // One frame for each command is enough here, since the answers are not read. After the quick
  // stop the drive needs the whole sequence again.
  for (const uint16_t word : {kDriveShutdown, kDriveSwitchOn}) Cycle(DriveBytes(word, 0));
  Cycle(DriveBytes(kDriveEnableOperation, 9));
  ASSERT_EQ(seg->TakeDriveTargets(0, &taken), SimStatus::Ok);
  // The take appends to the earlier entries, and the one enabled frame adds a single target.
  ASSERT_EQ(taken.size(), record.size() + 1);
  EXPECT_EQ(taken.back(), (DriveTarget{seg->ProcessDataFrames(), 9}));
  ASSERT_EQ(seg->DriveTargets(0, &record), SimStatus::Ok);
  EXPECT_TRUE(record.empty());
  // Safe outputs out of Op: the drive falls back.
  ASSERT_EQ(RequestState(*seg, kAlSafeOp), kAlSafeOp);
  // The control word would keep the drive enabled in Op, but in SafeOp the applied outputs are
  // zeros, and a control word of 0 disables it.
  Cycle(DriveBytes(kDriveEnableOperation, 1));
  uint16_t status = 0;
  ASSERT_EQ(seg->DriveStatus(0, &status), SimStatus::Ok);
  EXPECT_EQ(status, kDriveSwitchOnDisabled);
  EXPECT_EQ(seg->DriveTargets(1, &record), SimStatus::NoSuchSlave);
  EXPECT_EQ(seg->TakeDriveTargets(1, &record), SimStatus::NoSuchSlave);
  EXPECT_EQ(seg->DriveStatus(1, &status), SimStatus::NoSuchSlave);
}

// Chaining matters because the counter application feeds its output SMs in one by one and has to
// get the checksum of all their bytes in a row.
TEST(ProcessDataChecksumTest, ChainsAndSeesOrder) {
  const Bytes ab = {1, 2}, ba = {2, 1};
  EXPECT_EQ(ProcessDataChecksum({}), kProcessDataChecksumSeed);
  EXPECT_NE(ProcessDataChecksum(ab), ProcessDataChecksum(ba));
  const Bytes one = {1}, two = {2};
  EXPECT_EQ(ProcessDataChecksum(two, ProcessDataChecksum(one)), ProcessDataChecksum(ab));
}

TEST(SyncManagerApi, BadSlaveNumbersAndRanges) {
  const std::array<SlaveDescription, 1> d = {ProcessDataSlave()};
  auto seg = Segment::Create(d);
  ASSERT_NE(seg, nullptr);
  Bytes out(4);
  // The segment has one slave, so index 1 is the first that does not exist.
  EXPECT_EQ(seg->AppliedOutputs(1, 0x1000, out), SimStatus::NoSuchSlave);
  // Four bytes from 0x2FFE would end at 0x3002, past the end of the applied image.
  EXPECT_EQ(seg->AppliedOutputs(0, 0x2FFE, out), SimStatus::OutOfRange);
  EXPECT_EQ(seg->StallPdi(1, true), SimStatus::NoSuchSlave);
  EXPECT_EQ(seg->SetMailboxResponder(1, nullptr), SimStatus::NoSuchSlave);
}

}  // namespace
}  // namespace ecatsim
