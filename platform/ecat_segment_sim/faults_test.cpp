// Faults on slaves of the line and on the answers the drivers hand back.
#include "ecat_segment_sim/faults.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <utility>
#include <string>

#include "ecat_segment_sim/sim_driver.h"
#include "sim_test_frames.h"

namespace ecatsim {
namespace {

using test::Bytes;
using test::Dg;
using test::MakeFrame;
using test::WkcOf;

// Goes through Segment::Read and not through a frame, so a check does not disturb the line or its
// counters. A failed read is reported and yields 0.
uint8_t Reg8(const Segment& s, std::size_t slave, uint16_t address) {
  uint8_t b = 0;
  EXPECT_EQ(s.Read(slave, address, std::span(&b, 1)), SimStatus::Ok);
  return b;
}
// Registers are little-endian: the low byte is at the lower address.
uint16_t Reg16(const Segment& s, std::size_t slave, uint16_t address) {
  return static_cast<uint16_t>(Reg8(s, slave, address) | (Reg8(s, slave, address + 1) << 8));
}

// Three slaves with station addresses 0x1001..0x1003, all in Pre-Op.
class FaultyLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<SlaveDescription, 3> d{};
    for (auto& s : d) s.initialState = kAlPreOp;
    d[1].alias = 0x0707;
    seg = Segment::Create(d);
    ASSERT_NE(seg, nullptr);
    for (std::size_t k = 0; k < 3; ++k) {
      // Low byte first: for k = 1 the bytes 0x02, 0x10 make station address 0x1002.
      const uint8_t address[2] = {static_cast<uint8_t>(k + 1), 0x10};
      ASSERT_EQ(seg->Write(k, kRegStationAddress, address), SimStatus::Ok);
    }
  }
  // Working counter of a BRD of the AL status: how many slaves the frame met.
  uint16_t Reached(FrameOutcome expected = FrameOutcome::Processed) {
    Bytes f = MakeFrame({{kBrd, 0, kRegAlStatus, {0, 0}}});
    EXPECT_EQ(seg->Process(f), expected);
    return WkcOf(f);
  }
  FrameOutcome Run(Bytes& f) { return seg->Process(f); }
  void RequestState(std::size_t slave, uint8_t state) {
    // Addressed by station address, so the request finds the same slave whatever its place on the
    // line. The state goes into the low byte, with kAlError added by callers that acknowledge an
    // error.
    Bytes f = MakeFrame({{kFpwr, static_cast<uint16_t>(0x1001 + slave), kRegAlControl, {state, 0}}});
    ASSERT_EQ(seg->Process(f), FrameOutcome::Processed);
  }
  std::unique_ptr<Segment> seg;
};

// Each case must leave the line whole again, because the next one starts on the same segment. A
// slave without power ends the line in front of it, while a removed one is bridged: at slave 1 the
// first leaves one slave reached, the second two.
TEST_F(FaultyLine, PowerCablingAndRemovalCutTheLine) {
  struct Case {
    SlaveFault fault;
    std::size_t slave;
    uint16_t reachedWhileOn;
  };
  for (const Case& c : {Case{SlaveFault::PowerOff, 1, 1}, Case{SlaveFault::CableBreak, 2, 2},
                        Case{SlaveFault::Removed, 1, 2}, Case{SlaveFault::Removed, 2, 2},
                        Case{SlaveFault::PowerOff, 0, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    ASSERT_EQ(seg->SetSlaveFault(c.slave, c.fault, true), SimStatus::Ok);
    // With slave 0 dark nobody is left to send the frame back, so it counts as lost instead of
    // coming back with a counter of 0.
    EXPECT_EQ(Reached(c.reachedWhileOn == 0 ? FrameOutcome::Lost : FrameOutcome::Processed), c.reachedWhileOn);
    ASSERT_EQ(seg->SetSlaveFault(c.slave, c.fault, false), SimStatus::Ok);
    EXPECT_EQ(Reached(), 3);
  }
  // Only the last case, power off at slave 0, loses its frame; the others come back shortened.
  EXPECT_EQ(seg->Counters().lost, 1u);
  // Index 3 is one past the end of the three slaves.
  EXPECT_EQ(seg->SetSlaveFault(3, SlaveFault::PowerOff, true), SimStatus::NoSuchSlave);
  EXPECT_EQ(seg->SlaveFaults(3), nullptr);
}

TEST_F(FaultyLine, RemovedSlaveShiftsAutoIncrementPositions) {
  ASSERT_EQ(seg->SetSlaveFault(1, SlaveFault::Removed, true), SimStatus::Ok);
  // Each slave raises the position as the frame passes, and the one that sees 0 answers. 0xFFFF
  // becomes 0 at the first slave, so the second one on the line answers.
  Bytes f = MakeFrame({{kAprd, 0xFFFF, kRegStationAddress, {0, 0}}});
  ASSERT_EQ(Run(f), FrameOutcome::Processed);
  EXPECT_EQ(f[26] | (f[27] << 8), 0x1003);  // the second slave on the line now is the third
  EXPECT_EQ(f[18] | (f[19] << 8), 1);       // two slaves incremented the position
  EXPECT_EQ(WkcOf(f), 1);
}

TEST_F(FaultyLine, PowerOnIsAnEscResetButTheEepromKeepsItsWrites) {
  // Overwrite the alias in the EEPROM, then cut the power of slave 1.
  std::vector<uint16_t> sii;
  ASSERT_EQ(seg->Sii(1, &sii), SimStatus::Ok);
  // The word address is 32 bits, low byte first; word 4 of the EEPROM holds the station alias.
  const uint8_t address[4] = {4, 0, 0, 0};
  ASSERT_EQ(seg->Write(1, kRegEepromAddress, address), SimStatus::Ok);
  // Datagrams run in order, so the data is in its register before the command starts. In the
  // control word 0x0201, bit 0 enables writing and the 2 in the high byte is the write command.
  Bytes f = MakeFrame({{kFpwr, 0x1002, kRegEepromData, {0x34, 0x12}},
                       {kFpwr, 0x1002, kRegEepromControl, {0x01, 0x02}}});
  ASSERT_EQ(Run(f), FrameOutcome::Processed);
  ASSERT_EQ(seg->Sii(1, &sii), SimStatus::Ok);
  ASSERT_EQ(sii[4], 0x1234);
  ASSERT_EQ(seg->SetSlaveFault(1, SlaveFault::PowerOff, true), SimStatus::Ok);
  ASSERT_EQ(seg->SetSlaveFault(1, SlaveFault::PowerOff, false), SimStatus::Ok);
  EXPECT_EQ(Reg16(*seg, 1, kRegStationAddress), 0);
  // The description starts this slave in Pre-Op, yet after power on it is in Init, because PowerOn
  // writes the state over the copied registers.
  EXPECT_EQ(Reg8(*seg, 1, kRegAlStatus), kAlInit);
  ASSERT_EQ(seg->Sii(1, &sii), SimStatus::Ok);
  EXPECT_EQ(sii[4], 0x1234);
  // The reload found a checksum that no longer matches: no alias.
  EXPECT_EQ(Reg16(*seg, 1, kRegEepromControl) & kEepromChecksumError, kEepromChecksumError);
  EXPECT_EQ(Reg16(*seg, 1, kRegStationAlias), 0);
  // The neighbours kept their addresses.
  EXPECT_EQ(Reg16(*seg, 2, kRegStationAddress), 0x1003);
}

TEST_F(FaultyLine, ApplicationFaults) {
  // Stuck: the request is swallowed, no error.
  ASSERT_EQ(seg->SetSlaveFault(0, SlaveFault::Stuck, true), SimStatus::Ok);
  // The request is dropped and not kept, so the slave does not move once the fault ends. That is
  // why the same request is sent again below.
  RequestState(0, kAlSafeOp);
  EXPECT_EQ(Reg8(*seg, 0, kRegAlStatus), kAlPreOp);
  ASSERT_EQ(seg->SetSlaveFault(0, SlaveFault::Stuck, false), SimStatus::Ok);
  RequestState(0, kAlSafeOp);
  EXPECT_EQ(Reg8(*seg, 0, kRegAlStatus), kAlSafeOp);

  // Refusal with a code; staying where it is remains allowed.
  ASSERT_EQ(seg->SetSlaveFault(1, SlaveFault::Refuse, true, 0x001D), SimStatus::Ok);
  RequestState(1, kAlSafeOp);
  EXPECT_EQ(Reg8(*seg, 1, kRegAlStatus), kAlPreOp | kAlError);
  EXPECT_EQ(Reg16(*seg, 1, kRegAlStatusCode), 0x001D);
  // With the error flag the request is an acknowledgement. It asks for the state the slave is
  // already in, so Refuse lets it through and the error clears.
  RequestState(1, kAlPreOp | kAlError);
  EXPECT_EQ(Reg8(*seg, 1, kRegAlStatus), kAlPreOp);

  // A spontaneous error stays until acknowledged.
  ASSERT_EQ(seg->SetSlaveFault(2, SlaveFault::AlError, true, 0x0050), SimStatus::Ok);
  EXPECT_EQ(Reg8(*seg, 2, kRegAlStatus), kAlPreOp | kAlError);
  EXPECT_EQ(Reg16(*seg, 2, kRegAlStatusCode), 0x0050);
  // Without the acknowledge flag the request has no effect while the error stands.
  RequestState(2, kAlSafeOp);
  EXPECT_EQ(Reg8(*seg, 2, kRegAlStatus), kAlPreOp | kAlError);
  // The same request with the flag clears error and code and changes the state in one step.
  RequestState(2, kAlSafeOp | kAlError);
  EXPECT_EQ(Reg8(*seg, 2, kRegAlStatus), kAlSafeOp);
  EXPECT_EQ(Reg16(*seg, 2, kRegAlStatusCode), 0);
}

TEST_F(FaultyLine, PdiStallHoldsRequestsUntilTheApplicationResumes) {
  const uint8_t wdOk = 0x02;
  // Bit 1 of 0x0110 is the PDI watchdog status; it is set first so that its fall can be seen
  // later.
  ASSERT_EQ(seg->Write(0, 0x0110, std::span(&wdOk, 1)), SimStatus::Ok);
  ASSERT_EQ(seg->SetSlaveFault(0, SlaveFault::PdiStall, true), SimStatus::Ok);
  RequestState(0, kAlInit);
  // Times are in nanoseconds, so this is 1 ms, well within the watchdog time.
  seg->Advance(1000000);
  EXPECT_EQ(Reg8(*seg, 0, kRegAlStatus), kAlPreOp);
  EXPECT_EQ(Reg8(*seg, 0, 0x0110) & 0x02, 0x02);  // within the PDI watchdog time
  seg->Advance(200000000);                        // past the default 100 ms
  RequestState(0, kAlInit);
  EXPECT_EQ(Reg8(*seg, 0, 0x0110) & 0x02, 0);    // PDI watchdog expired
  // 0x0443 counts the expiries of the PDI watchdog; the long stall is counted once.
  EXPECT_EQ(Reg8(*seg, 0, 0x0443), 1);
  EXPECT_EQ(Reg8(*seg, 0, kRegAlStatus), kAlPreOp);
  ASSERT_EQ(seg->SetSlaveFault(0, SlaveFault::PdiStall, false), SimStatus::Ok);
  EXPECT_EQ(Reg8(*seg, 0, 0x0110) & 0x02, 0x02);
  // No new request is sent here: the one left pending during the stall is carried out as soon as
  // time moves on.
  seg->Advance(1);
  EXPECT_EQ(Reg8(*seg, 0, kRegAlStatus), kAlInit);
}

TEST_F(FaultyLine, EepromFaults) {
  // Sets the word address and then the command in one frame. The code is the high byte of the
  // control word, where 0x01 is a read.
  auto command = [&](uint16_t word, uint8_t code) {
    Bytes f = MakeFrame({{kFpwr, 0x1001, kRegEepromAddress, {static_cast<uint8_t>(word), 0, 0, 0}},
                         {kFpwr, 0x1001, kRegEepromControl, {0x00, code}}});
    ASSERT_EQ(Run(f), FrameOutcome::Processed);
  };
  // Busy: stays busy however often it is polled, and takes no command.
  ASSERT_EQ(seg->SetSlaveFault(0, SlaveFault::EepromBusy, true), SimStatus::Ok);
  command(8, 0x01);
  for (int i = 0; i < 5; ++i) {
    Bytes f = MakeFrame({{kFprd, 0x1001, kRegEepromControl, {0, 0}}});
    ASSERT_EQ(Run(f), FrameOutcome::Processed);
    // Byte 27 is the high byte of the control word in the answer, and 0x80 there is bit 15, the
    // busy flag.
    EXPECT_EQ(f[27] & 0x80, 0x80);
  }
  ASSERT_EQ(seg->SetSlaveFault(0, SlaveFault::EepromBusy, false), SimStatus::Ok);
  // No command was taken while the fault held, so nothing is left to finish and busy falls at
  // once.
  EXPECT_EQ(Reg16(*seg, 0, kRegEepromControl) & kEepromBusy, 0);

  // Failing: a read ends with the command error and no data.
  ASSERT_EQ(seg->SetSlaveFault(0, SlaveFault::EepromFail, true), SimStatus::Ok);
  command(8, 0x01);
  EXPECT_EQ(Reg16(*seg, 0, kRegEepromControl) & kEepromCommandError, kEepromCommandError);
  ASSERT_EQ(seg->SetSlaveFault(0, SlaveFault::EepromFail, false), SimStatus::Ok);

  // Held by the PDI: the wire's command is ignored.
  ASSERT_EQ(seg->SetSlaveFault(0, SlaveFault::EepromHeld, true), SimStatus::Ok);
  // Bit 0 of the second configuration byte says that the PDI owns the EEPROM.
  EXPECT_EQ(Reg8(*seg, 0, kRegEepromConfig + 1) & 0x01, 0x01);
  command(4, 0x01);
  EXPECT_EQ(Reg16(*seg, 0, kRegEepromData), 0);
  ASSERT_EQ(seg->SetSlaveFault(0, SlaveFault::EepromHeld, false), SimStatus::Ok);
  command(4, 0x01);
  EXPECT_EQ(Reg16(*seg, 0, kRegEepromControl) & kEepromCommandError, 0);
  EXPECT_EQ(Reg16(*seg, 0, kRegEepromData), 0);  // slave 0 has no alias: word 4 is 0
  ASSERT_EQ(seg->SetSlaveFault(0, SlaveFault::SilentMailbox, true), SimStatus::Ok);
  // Only the flag is looked at here, not how a mailbox behaves under it.
  EXPECT_TRUE(seg->SlaveFaults(0)->silentMailbox);
}

TEST_F(FaultyLine, FrameLossCountsErrorsAndOnlyTheSlavesBeforeActed) {
  ASSERT_EQ(seg->SetSlaveFault(1, SlaveFault::FrameLoss, true), SimStatus::Ok);
  // A broadcast write to RAM leaves a mark in every slave that acted on it, so the registers show
  // how far the frame came: slave 0 wrote, slave 1 lost the frame.
  Bytes f = MakeFrame({{kBwr, 0, 0x1000, {0xAB}}});
  EXPECT_EQ(Run(f), FrameOutcome::Lost);
  EXPECT_EQ(Reg8(*seg, 0, 0x1000), 0xAB);
  EXPECT_EQ(Reg8(*seg, 1, 0x1000), 0);
  EXPECT_EQ(Reg8(*seg, 2, 0x1000), 0);
  EXPECT_EQ(Reg8(*seg, 1, 0x0300), 1);  // invalid frame, port 0
  EXPECT_EQ(Reg8(*seg, 2, 0x0308), 1);  // forwarded error, port 0
  EXPECT_EQ(Reg8(*seg, 0, 0x0309), 1);  // forwarded error, port 1 on the way back
  // One frame only.
  EXPECT_EQ(Reached(), 3);
}

// The step driver over a fresh two-slave segment, deferred delivery.
class FaultyDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<SlaveDescription, 2> d{};
    seg = Segment::Create(d);
    ASSERT_NE(seg, nullptr);
    // With deferred delivery the answers wait for DeliverPending, so a test decides when they
    // arrive.
    driver = std::make_unique<SimDriver>(*seg, Delivery::Deferred);
    t = &driver->Table();
    const EcatDrvChar name[] = {'x', 0};
    ASSERT_EQ(t->Open(t->UserData, name, 0), ECAT_S_NOERROR);
    // The second channel is open too, so that an answer moved there by WrongChannel has somewhere
    // to go.
    ASSERT_EQ(t->Open(t->UserData, name, 1), ECAT_S_NOERROR);
    ASSERT_EQ(t->SetCallback(t->UserData, &FaultyDriver::On, this), ECAT_S_NOERROR);
  }
  static void On(void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
    auto* self = static_cast<FaultyDriver*>(user);
    // The frame is copied, so the checks can look at it after the callback has returned.
    self->answers.emplace_back(frame, frame + length);
    self->channels.push_back(channel);
  }
  // A BRD and an APWR to RAM: four bytes of data to corrupt, marked by index.
  static Bytes Probe(uint8_t index) {
    // The first datagram starts at byte 16 and the second at byte 30. The index argument lands in
    // byte 17, where several tests read it back.
    return MakeFrame({{kBrd, 0, kRegType, {0, 0}}, {kApwr, 0, 0x1000, {1, 2, 3, 4}}}, index);
  }
  uint32_t Send(const Bytes& f, uint16_t channel = 0) {
    // SendFrame is given a buffer it could write to, so the caller's frame is kept apart.
    Bytes copy = f;
    return t->SendFrame(t->UserData, copy.data(), static_cast<uint16_t>(copy.size()), channel);
  }
  std::unique_ptr<Segment> seg;
  std::unique_ptr<SimDriver> driver;
  tagEcatDriver* t = nullptr;
  std::vector<Bytes> answers;
  std::vector<uint16_t> channels;
};

// Compares only the length both have in common; a difference in size does not count.
int BitsDiffering(const Bytes& a, const Bytes& b) {
  int n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += __builtin_popcount(a[i] ^ b[i]);
  return n;
}

TEST_F(FaultyDriver, AnswerFaultsChangeWhatArrives) {
  // The clean answer, from a twin segment.
  std::array<SlaveDescription, 2> d{};
  // Built from the same descriptions, the twin gives the answer the driver would deliver without a
  // fault, so the checks can compare whole frames.
  auto twin = Segment::Create(d);
  Bytes clean = Probe(0);
  ASSERT_EQ(twin->Process(clean), FrameOutcome::Processed);
  // Both slaves counted the broadcast read, which shows that the reference itself is good.
  ASSERT_EQ(WkcOf(clean, 0), 2);

  struct Case {
    std::string name;
    FaultRule rule;
    std::function<void(const std::vector<Bytes>&, const std::vector<uint16_t>&)> check;
  };
  const std::vector<Case> cases = {
      {"drop", {.kind = FaultKind::Drop}, [](auto& a, auto&) { EXPECT_TRUE(a.empty()); }},
      {"duplicate", {.kind = FaultKind::Duplicate},
       [&](auto& a, auto&) {
         ASSERT_EQ(a.size(), 2u);
         EXPECT_EQ(a[0], clean);
         EXPECT_EQ(a[1], clean);
       }},
      {"truncate", {.kind = FaultKind::Truncate, .value = 20},
       [&](auto& a, auto&) {
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a[0], Bytes(clean.begin(), clean.begin() + 20));
       }},
      {"ethertype", {.kind = FaultKind::CorruptEtherType},
       [&](auto& a, auto&) {
         ASSERT_EQ(a.size(), 1u);
         EXPECT_NE((a[0][12] << 8) | a[0][13], 0x88A4);
         EXPECT_EQ(Bytes(a[0].begin() + 14, a[0].end()), Bytes(clean.begin() + 14, clean.end()));
       }},
      {"datagram length", {.kind = FaultKind::CorruptLength, .datagram = 1},
       [&](auto& a, auto&) {
         ASSERT_EQ(a.size(), 1u);
         const std::size_t at = test::DatagramAt(clean, 1) + 6;
         // The low byte alone is enough: the length is 4 and grows by 1 to 16, so it ends between
         // 5 and 20 and the high byte stays as it was.
         EXPECT_NE(a[0][at], clean[at]);
         Bytes rest = a[0];
         // With the length word put back the answer must equal the clean one, so nothing else was
         // touched.
         rest[at] = clean[at];
         rest[at + 1] = clean[at + 1];
         EXPECT_EQ(rest, clean);
       }},
      {"frame length", {.kind = FaultKind::CorruptLength, .datagram = -1},
       [&](auto& a, auto&) {
         ASSERT_EQ(a.size(), 1u);
         EXPECT_NE(a[0][14] | (a[0][15] << 8), clean[14] | (clean[15] << 8));
         EXPECT_EQ(a[0][15] >> 4, 1);  // still type 1
       }},
      {"data bit", {.kind = FaultKind::CorruptData, .datagram = 1},
       [&](auto& a, auto&) {
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(BitsDiffering(a[0], clean), 1);
         // The data starts behind the 10 header bytes. Everything before it is compared as equal,
         // so the one changed bit cannot lie in a header.
         const std::size_t data = test::DatagramAt(clean, 1) + 10;
         EXPECT_EQ(Bytes(a[0].begin(), a[0].begin() + static_cast<long>(data)),
                   Bytes(clean.begin(), clean.begin() + static_cast<long>(data)));
       }},
      {"wkc", {.kind = FaultKind::CorruptWkc, .datagram = 1, .value = 5},
       [&](auto& a, auto&) {
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(WkcOf(a[0], 1), WkcOf(clean, 1) + 5);
         // The first counter stays, which shows that the fault hit the chosen datagram alone.
         EXPECT_EQ(WkcOf(a[0], 0), WkcOf(clean, 0));
       }},
      {"circulating", {.kind = FaultKind::Circulating, .datagram = 0},
       [&](auto& a, auto&) {
         ASSERT_EQ(a.size(), 1u);
         // Byte 23 is 16 + 7, the high byte of the first length word, and 0x40 there is bit 14,
         // the circulating flag.
         EXPECT_EQ(a[0][23] & 0x40, 0x40);
         EXPECT_EQ(BitsDiffering(a[0], clean), 1);
       }},
      {"wrong channel", {.kind = FaultKind::WrongChannel},
       [&](auto& a, auto& c) {
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a[0], clean);
         EXPECT_EQ(c[0], 1);
       }},
      {"datagram past the end", {.kind = FaultKind::CorruptData, .datagram = 7},
       [&](auto& a, auto&) {
         // There is no eighth datagram, so FindDatagram returns null and the rule fires without
         // changing a byte.
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a[0], clean);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new segment and driver for each case, so that no rule, frame count or register
    // carries over from the one before.
    SetUp();
    answers.clear();
    channels.clear();
    ASSERT_EQ(driver->AddFault(c.rule), SimStatus::Ok);
    ASSERT_EQ(Send(Probe(0)), ECAT_S_NOERROR);
    driver->DeliverPending();
    c.check(answers, channels);
  }
}

TEST_F(FaultyDriver, RulesPickFramesByStartStepAndCount) {
  // The step matches frames 2, 4 and 6, but two hits are used up at 4, so 6 arrives.
  ASSERT_EQ(driver->AddFault({.kind = FaultKind::Drop, .from = 2, .times = 2, .every = 2}), SimStatus::Ok);
  for (uint8_t i = 0; i < 8; ++i) ASSERT_EQ(Send(Probe(i)), ECAT_S_NOERROR);
  driver->DeliverPending();
  std::vector<uint8_t> indices;
  // Byte 17 is the datagram index, which is the frame number here.
  for (const Bytes& a : answers) indices.push_back(a[17]);
  EXPECT_EQ(indices, (std::vector<uint8_t>{0, 1, 3, 5, 6, 7}));
}

TEST_F(FaultyDriver, DelayedAndLateAnswers) {
  // `times` is left at its default, so only frame 0 is delayed; frame 1 would otherwise be late
  // for two reasons.
  ASSERT_EQ(driver->AddFault({.kind = FaultKind::Delay, .value = 5000}), SimStatus::Ok);
  // Holds frame 1 back for one further frame, so its answer comes out when the next one is sent.
  ASSERT_EQ(driver->AddFault({.kind = FaultKind::LateReuse, .from = 1, .value = 1}), SimStatus::Ok);
  ASSERT_EQ(Send(Probe(0)), ECAT_S_NOERROR);
  ASSERT_EQ(Send(Probe(1)), ECAT_S_NOERROR);
  EXPECT_EQ(driver->DeliverPending(), 0u);  // 0 not due yet, 1 held for the next frame
  Bytes again = Probe(1);  // the index comes round again; marked in the source address
  // Byte 11 is the last byte of the source address, which the slaves' answer leaves as it was set
  // here.
  again[11] = 0x99;
  ASSERT_EQ(Send(again), ECAT_S_NOERROR);
  // The fresh answer and the held one; frame 0 still waits for the clock.
  EXPECT_EQ(driver->DeliverPending(), 2u);
  // Exactly the delay of the first rule, in nanoseconds: an answer is due once its time is
  // reached.
  seg->Advance(5000);
  EXPECT_EQ(driver->DeliverPending(), 1u);
  std::vector<std::pair<uint8_t, uint8_t>> seen;  // index, marker
  for (const Bytes& a : answers) seen.emplace_back(a[17], a[11]);
  // The stale answer comes behind the fresh one of the same index.
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 0x99}, {1, 0x01}, {0, 0x01}}));
}

// A refused send still counts as a frame. Frames 1 and 2 fail on the link, and the power rule
// therefore starts with the fourth send, which is frame 3.
TEST_F(FaultyDriver, LinkDownAndSlaveRulesLastTheirFrames) {
  ASSERT_EQ(driver->AddFault({.kind = FaultKind::LinkDown, .from = 1, .times = 2}), SimStatus::Ok);
  ASSERT_EQ(driver->AddFault({.kind = FaultKind::PowerOff, .from = 3, .times = 2, .slave = 1}), SimStatus::Ok);
  std::vector<uint32_t> results;
  std::vector<uint8_t> links;
  for (uint8_t i = 0; i < 6; ++i) {
    uint8_t up = 9;
    // Asked before the send, so it must tell about the coming frame and not the last one;
    // FaultEngine::LinkDownAt can answer that without changing a rule.
    ASSERT_EQ(t->GetLinkState(t->UserData, &up), ECAT_S_NOERROR);
    links.push_back(up);
    results.push_back(Send(Probe(i)));
  }
  EXPECT_EQ(results, (std::vector<uint32_t>{0, ECAT_E_CANTSENDFRAME, ECAT_E_CANTSENDFRAME, 0, 0, 0}));
  EXPECT_EQ(links, (std::vector<uint8_t>{1, 0, 0, 1, 1, 1}));  // whether the next frame can go
  driver->DeliverPending();
  std::vector<uint16_t> reached;
  for (const Bytes& a : answers) reached.push_back(WkcOf(a, 0));
  // Four answers for frames 0, 3, 4 and 5: slave 1 is dark in 3 and 4 and back in 5.
  EXPECT_EQ(reached, (std::vector<uint16_t>{2, 1, 1, 2}));
  EXPECT_EQ(Reg8(*seg, 1, kRegAlStatus), kAlInit);
}

TEST_F(FaultyDriver, BadRulesAreRefused) {
  // The segment has two slaves, so index 2 is the first one refused.
  EXPECT_EQ(driver->AddFault({.kind = FaultKind::Stuck, .slave = 2}), SimStatus::NoSuchSlave);
  // A step of 0 would divide by zero when the rule is tested against a frame.
  EXPECT_EQ(driver->AddFault({.kind = FaultKind::Drop, .every = 0}), SimStatus::OutOfRange);
  for (std::size_t i = 0; i < FaultEngine::kMaxRules; ++i) {
    // Equal rules are not merged: each takes a place of its own until all are filled.
    ASSERT_EQ(driver->AddFault({.kind = FaultKind::Drop, .from = 1000}), SimStatus::Ok);
  }
  EXPECT_EQ(driver->AddFault({.kind = FaultKind::Drop}), SimStatus::OutOfRange);
  driver->ClearFaults();
  // Clearing frees the places, so the same rule that was refused above is now taken.
  EXPECT_EQ(driver->AddFault({.kind = FaultKind::Drop}), SimStatus::Ok);
}

TEST_F(FaultyDriver, ClearingTheRulesEndsTheSlaveFaultsTheyStarted) {
  // Lasting for ever, this fault can end only through ClearFaults.
  ASSERT_EQ(driver->AddFault({.kind = FaultKind::CableBreak, .times = kAlways, .slave = 1}), SimStatus::Ok);
  ASSERT_EQ(Send(Probe(0)), ECAT_S_NOERROR);
  // The break takes effect when the first frame is sent, not when the rule is added.
  EXPECT_TRUE(seg->SlaveFaults(1)->cableBroken);
  driver->ClearFaults();
  EXPECT_FALSE(seg->SlaveFaults(1)->cableBroken);
  ASSERT_EQ(Send(Probe(1)), ECAT_S_NOERROR);
  driver->DeliverPending();
  ASSERT_EQ(answers.size(), 2u);
  // The first frame met slave 0 alone, the second both slaves.
  EXPECT_EQ(WkcOf(answers[0], 0), 1);
  EXPECT_EQ(WkcOf(answers[1], 0), 2);
}

// The rule file of the responder: every field read into its place, the
// defaults kept where a field is not given, every name of a kind taken.
TEST(FaultPlanText, ReadsEveryFieldAndKeepsTheDefaults) {
  FaultPlan plan;
  DescriptionError error;
  const char* text =
      "# a comment line\n"
      "seed 0x2A\n"
      "\n"
      "power_off slave 1 from 3000 times 200   # off for 200 frames\n"
      "drop chance_ppm 10000 times always every 2 datagram -1\n"
      "clock_jump slave 2 value -5000\n"
      "al_error value 0xFFFFFFFF\n";
  ASSERT_EQ(ReadFaultPlan(text, &plan, &error), SimStatus::Ok) << error.line << ": " << error.message;
  // 0x2A is 42: a seed may be written in hex like any other number.
  EXPECT_EQ(plan.seed, 42u);
  ASSERT_EQ(plan.rules.size(), 4u);
  const FaultRule& off = plan.rules[0];
  EXPECT_EQ(off.kind, FaultKind::PowerOff);
  EXPECT_EQ(off.slave, 1);
  EXPECT_EQ(off.from, 3000u);
  EXPECT_EQ(off.times, 200u);
  // This line and the next check fields the rule did not name, so they hold their defaults: every
  // frame, and a chance of a million in a million.
  EXPECT_EQ(off.every, 1u);
  EXPECT_EQ(off.chancePpm, 1000000u);
  const FaultRule& drop = plan.rules[1];
  EXPECT_EQ(drop.kind, FaultKind::Drop);
  EXPECT_EQ(drop.chancePpm, 10000u);
  EXPECT_EQ(drop.times, kAlways);
  EXPECT_EQ(drop.every, 2u);
  EXPECT_EQ(drop.datagram, -1);
  // The field is unsigned, so a negative value is stored wrapped and is read back through int32_t.
  EXPECT_EQ(static_cast<int32_t>(plan.rules[2].value), -5000);
  // The largest positive value fits as well, so the field takes both the signed and the unsigned
  // 32-bit range.
  EXPECT_EQ(plan.rules[3].value, 0xFFFFFFFFu);

  // Each kind by its name, in order.
  for (unsigned k = 0; k <= static_cast<unsigned>(FaultKind::EoeWrongOffset); ++k) {
    const auto kind = static_cast<FaultKind>(k);
    const std::string name(FaultKindName(kind));
    ASSERT_FALSE(name.empty()) << k;
    ASSERT_EQ(ReadFaultPlan(name + " slave 0\n", &plan, &error), SimStatus::Ok) << name;
    // The plan is used again for each kind, so a size of 1 shows that reading replaces the old
    // rules and does not add to them.
    ASSERT_EQ(plan.rules.size(), 1u) << name;
    EXPECT_EQ(plan.rules[0].kind, kind) << name;
    // The text gives no seed, so the default of 1 comes back in place of the 42 read earlier.
    EXPECT_EQ(plan.seed, 1u) << name;
  }
}

TEST(FaultPlanText, RefusesBadLinesAtTheirPlaceAndChangesNothing) {
  struct Case {
    const char* text;
    const char* input;
    // Both count from 1. In "drop from ten" the bad word starts at column 11; a missing value is
    // reported at the field that lacks it.
    uint32_t line, column;
    const char* said;
  };
  std::string full;
  for (int i = 0; i < 33; ++i) full += "drop\n";
  const Case cases[] = {
      {"unknown kind", "drop\npower_of slave 1\n", 2, 1, "unknown fault"},
      {"unknown field", "drop sometimes 3\n", 1, 6, "unknown field"},
      {"field without a value", "drop from\n", 1, 6, "without a value"},
      {"not a number", "drop from ten\n", 1, 11, "expected a number"},
      {"negative frame", "drop from -1\n", 1, 11, "expected a number"},
      {"frame past 32 bits", "drop from 4294967296\n", 1, 11, "expected a number"},
      {"chance over a million", "drop chance_ppm 1000001\n", 1, 17, "expected a number"},
      {"every 0", "drop every 0\n", 1, 12, "at least 1"},
      {"datagram past 16 bits", "drop datagram 32768\n", 1, 15, "expected a number"},
      {"value below int32", "clock_jump value -2147483649\n", 1, 18, "below"},
      {"slave past 16 bits", "power_off slave 65536\n", 1, 17, "expected a number"},
      {"hex without digits", "drop from 0x\n", 1, 11, "expected a number"},
      {"two seeds", "seed 1\nseed 2\n", 2, 1, "second seed"},
      {"seed without number", "seed\n", 1, 1, "one number"},
      {"33 rules", full.c_str(), 33, 1, "more than 32"},
  };
  for (const Case& c : cases) {
    FaultPlan plan;
    // A seed and a rule that no case contains, to show afterwards that the refused text left the
    // plan alone.
    plan.seed = 99;
    plan.rules.push_back({});
    DescriptionError error;
    EXPECT_EQ(ReadFaultPlan(c.input, &plan, &error), SimStatus::BadDescription) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_EQ(error.column, c.column) << c.text;
    // Only a part of the message is compared, so the rest of its wording may change.
    EXPECT_NE(error.message.find(c.said), std::string::npos) << c.text << ": " << error.message;
    EXPECT_EQ(plan.seed, 99u) << c.text;
    EXPECT_EQ(plan.rules.size(), 1u) << c.text;
  }
  // The missing plan is refused before the text is read, and no error object is needed for it.
  EXPECT_EQ(ReadFaultPlan("drop\n", nullptr, nullptr), SimStatus::OutOfRange);
}

}  // namespace
}  // namespace ecatsim
