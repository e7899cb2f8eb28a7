// External synchronisation: the terminal recognition and the correction and
// offset arithmetic in tables, then the step machine against two terminals
// on the simulated segment, whose status objects a test-side model computes
// from two clocks with a chosen drift. The master loads an ENI with DC and a
// correct command, so the DC block picks EXTERNAL UNIT mode through the
// terminal hook; the test runs the step as the worker's auto-recovery does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "src_impl/ecatdcsync/ecatdcsync.h"
#include "src_impl/ecatel6688/ecatel6688.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

TEST(ExternalSyncArithmetic, TerminalsAreRecognisedByVendorAndProduct) {
  struct Case {
    const char* text;
    uint32_t vendor;
    uint32_t product;
    uint8_t terminal;
  };
  const Case cases[] = {
      {"the terminal", 2, 0x1A273052, 1},
      {"its family", 2, 0x1A203052, 1},
      {"the family with bit 0x40000", 2, 0x1A243052, 1},
      {"another bit of the family", 2, 0x1A213052, 0},
      {"another vendor", 3, 0x1A273052, 0},
      {"another vendor's family", 0x100, 0x1A203052, 0},
      {"another product", 2, 0x1A273053, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EcatEL6688IsTerminal(c.vendor, c.product), c.terminal) << c.text;
}

TEST(ExternalSyncArithmetic, CorrectionFromDriftAndOffsetError) {
  constexpr int64_t kSecond = 1000000000;
  struct Case {
    const char* text;
    int64_t di, de, e;
    uint8_t computed;
    int32_t offsetTerm, correction;
  };
  const Case cases[] = {
      {"+10 ppm, no offset error", kSecond + 10000, kSecond, 0, 1, 0, -20},
      {"-10 ppm, no offset error", kSecond - 10000, kSecond, 0, 1, 0, 20},
      {"-10 ppm rounds down", kSecond - 10001, kSecond, 0, 1, 0, 22},
      {"1 ms offset error", kSecond, kSecond, 1000000, 1, 100, 200},
      {"offset term at its upper limit", kSecond, kSecond, 500000, 1, 100, 200},
      {"offset term just inside", kSecond, kSecond, 499999, 1, 99, 198},
      {"offset term at its lower limit", kSecond, kSecond, -700000, 1, -100, -200},
      {"correction at its upper limit", kSecond - 2000000, kSecond, 0, 1, 0, 3000},
      {"correction at its lower limit", kSecond + 2000000, kSecond, 0, 1, 0, -3000},
      {"both terms", kSecond + 20000, kSecond, 50000, 1, 10, -20},
      // The external stamp did not move: no ratio, no correction.
      {"de = 0", kSecond, 0, 0, 0, 0, 0},
      {"de < 0", kSecond, -5, 0, 0, 0, 0},
      {"di = 0", 0, kSecond, 0, 0, 0, 0},
      {"di < 0", -1, kSecond, 0, 0, 0, 0},
      {"largest di", INT64_MAX, 1, INT64_MAX, 1, 100, -3000},
      {"largest de", 1, INT64_MAX, INT64_MIN, 1, -100, 3000},
  };
  for (const Case& c : cases) {
    int32_t o = -7;
    int32_t correction = -7;
    EXPECT_EQ(EcatEL6688Correction(c.di, c.de, c.e, &o, &correction), c.computed) << c.text;
    EXPECT_EQ(o, c.computed != 0 ? c.offsetTerm : -7) << c.text;
    EXPECT_EQ(correction, c.computed != 0 ? c.correction : -7) << c.text;
  }
}

TEST(ExternalSyncArithmetic, OffsetIsAWholeNumberOfCycles) {
  constexpr uint64_t kMs = 1000000;
  struct Case {
    const char* text;
    uint64_t external, internal, cycle;
    uint8_t computed;
    int64_t offset;
  };
  const Case cases[] = {
      {"external ahead", 5 * kMs + 300, 2 * kMs + 900, kMs, 1, 3 * static_cast<int64_t>(kMs)},
      {"external behind", 2 * kMs + 10, 7 * kMs + 20, kMs, 1, -5 * static_cast<int64_t>(kMs)},
      {"within one cycle", 7 * kMs + 999999, 7 * kMs, kMs, 1, 0},
      {"2 ms cycle", 9 * kMs, 4 * kMs, 2 * kMs, 1, 4 * static_cast<int64_t>(kMs)},
      {"far apart, modulo 2^64", UINT64_MAX, 0, 1, 1, -1},
      // No DC cycle: nothing to count in.
      {"T = 0", 5 * kMs, 2 * kMs, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t offset = -7;
    EXPECT_EQ(EcatEL6688SystemTimeOffset(c.external, c.internal, c.cycle, &offset), c.computed) << c.text;
    EXPECT_EQ(offset, c.computed != 0 ? c.offset : -7) << c.text;
  }
}

// ---- The terminals on the segment ----

using ecat_coe_sim::Bytes;
using ecat_sm_test::SmBench;

constexpr uint64_t kSecond = 1000000000;
constexpr uint16_t kSlaves = 2;

void Replace(std::string& text, const std::string& from, const std::string& to, bool all) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    if (!all) return;
  }
}

// Two terminals with CoE mailboxes and clocks, the first the reference; the
// cyclic frame carries the DC update (ARMW) and correct command on 0x0910.
std::string TerminalEni() {
  std::string eni = ecat_sm_test::Eni({ecat_coe_sim::SlaveCommands(0x1001), ecat_coe_sim::SlaveCommands(0x1002)}, {},
                                      {ecat_coe_sim::MailboxXml({}), ecat_coe_sim::MailboxXml({})});
  Replace(eni, "<ProductCode>100</ProductCode>", "<ProductCode>" + std::to_string(ECAT_EL6688_PRODUCT) + "</ProductCode>",
          false);
  Replace(eni, "<ProductCode>101</ProductCode>",
          "<ProductCode>" + std::to_string(ECAT_EL6688_PRODUCT_FAMILY | ECAT_EL6688_PRODUCT_VARIANT_BIT) +
              "</ProductCode>",
          false);
  Replace(eni, "</ProductCode></Info>", "</ProductCode></Info><DC>\n<ReferenceClock>0</ReferenceClock>1</DC>", true);
  Replace(eni, "<ReferenceClock>0</ReferenceClock>", "<ReferenceClock>1</ReferenceClock>", false);
  const std::string dc = "<State>PREOP</State><State>SAFEOP</State><State>OP</State>";
  Replace(eni, "<Cyclic><Frame>",
          "<Cyclic><Frame><Cmd>" + dc + "<Cmd>13</Cmd><Adp>0</Adp><Ado>#x910</Ado><DataLength>8</DataLength></Cmd><Cmd>" +
              dc + "<Cmd>2</Cmd><Adp>0</Adp><Ado>#x910</Ado><DataLength>8</DataLength></Cmd>",
          false);
  return eni;
}

// The terminal's status object (complete access from subindex 0: 2 + 2 + 8
// + 8 + 4 bytes) and its system-time offset.
constexpr char kTerminalDictionary[] =
    "object 0x10F4 record\nentry 1 UINT 16 ro 0\nentry 2 ULINT 64 ro 0\nentry 3 ULINT 64 ro 0\n"
    "entry 4 UDINT 32 ro 0\n"
    "object 0x10F5 record\nentry 18 LINT 64 rw 0\n";

// Two clocks seen by a terminal: internal = t + internalBase, external =
// t x (1 + ppm / 10^6) + externalBase, t the segment's time. The toggle
// changes with every upload unless frozen.
struct TerminalModel {
  std::mutex mutex;
  int64_t ppm = 0;
  uint64_t internalBase = 7 * kSecond;
  uint64_t externalBase = 12 * kSecond + 250000;
  bool freezeToggle = false;
  bool invalid = false;
  uint8_t toggle = 0;
  uint64_t internal = 0;  // the stamps of the last upload
  uint64_t external = 0;

  void Fill(uint8_t subIndex, uint64_t now, std::span<uint8_t> value) {
    std::lock_guard<std::mutex> lock(mutex);
    std::fill(value.begin(), value.end(), uint8_t{0});
    if (subIndex == 1) {  // comes first in every upload
      if (!freezeToggle) toggle ^= 1;
      internal = now + internalBase;
      external = now + externalBase + static_cast<uint64_t>(static_cast<int64_t>(now) / 1000000 * ppm);
      value[0] = 1;  // sync mode
      value[1] = static_cast<uint8_t>((toggle != 0 ? 0x20 : 0) | (invalid ? 0x80 : 0));
    } else if (subIndex == 2 || subIndex == 3) {
      const uint64_t stamp = subIndex == 2 ? internal : external;
      for (std::size_t i = 0; i < 8 && i < value.size(); ++i) value[i] = static_cast<uint8_t>(stamp >> (8 * i));
    }
  }
};

class Terminals {
 public:
  Terminals() : bench_(Options()) {
    if (!bench_.Ready()) return;
    for (std::size_t k = 0; k < kSlaves; ++k) {
      if (bench_.Server(k) == nullptr || bench_.Server(k)->Coe() == nullptr) return;
      bench_.Server(k)->Dictionary().SetComputed(
          ECAT_EL6688_STATUS_INDEX, [this, k](uint16_t, uint8_t sub, uint64_t now, std::span<uint8_t> value) {
            models_[k].Fill(sub, now, value);
          });
    }
    ready_ = true;
  }

  // Pre-Operational, with the terminals' clocks set and the DC block
  // tracking the reference, as the DC auto-recovery leaves them.
  bool Up() {
    EcatMaster* m = Master();
    if (!ready_ || m->dc == nullptr || m->dc->mode != ECAT_DC_MODE_EXTERNAL_UNIT || m->dc->slaveCount != kSlaves)
      return false;
    EcatMasterSetRequestState(m, ECAT_STATE_PREOP);
    for (int pass = 0; pass < 20 && m->state != ECAT_STATE_PREOP; ++pass) bench_.Pass();
    if (m->state != ECAT_STATE_PREOP) return false;
    for (uint16_t i = 0; i < kSlaves; ++i) m->dc->slaves[i].initialised = 1;
    EcatDCSyncRestartTracking(m->dc, bench_.Segment().Now());
    return EcatDCSyncGetDCCycleTime(m->dc) == 1000000u;
  }

  EcatMaster* Master() { return bench_.Master(); }
  EcatEL6688ExtSync* Block() { return Master()->el6688; }
  EcatDCSync* Dc() { return Master()->dc; }
  EcatSlave* Slave(uint16_t i) { return Master()->slaves[i]; }
  TerminalModel& Model(std::size_t k) { return models_[k]; }
  ecatsim::ObjectDictionary& Dictionary(std::size_t k) { return bench_.Server(k)->Dictionary(); }
  int64_t OffsetValue(std::size_t k) {
    Bytes value;
    Dictionary(k).Value(ECAT_EL6688_OFFSET_INDEX, ECAT_EL6688_OFFSET_SUBINDEX, &value);
    int64_t offset = 0;
    for (std::size_t i = 0; i < value.size() && i < 8; ++i) offset |= static_cast<int64_t>(value[i]) << (8 * i);
    return offset;
  }

  // One auto-recovery call, and while it waits for the terminal, cycles
  // and calls again until it has the answer: the step it named last.
  uint8_t Step() {
    EcatEL6688ExtSyncHookDCSyncAutorecovery(Block());
    const auto waiting = [&] {
      const uint8_t step = Block()->step;
      return step == ECAT_EL6688_STEP_CHECK_CONFIG_WAIT || step == ECAT_EL6688_STEP_SET_OFFSET_WAIT ||
             Block()->pending != 0;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int idle = 0; waiting() && std::chrono::steady_clock::now() < end;) {
      if (bench_.FramePending() || ++idle >= 40) {
        bench_.Cycle();
        idle = 0;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      EcatEL6688ExtSyncHookDCSyncAutorecovery(Block());
    }
    return Block()->step;
  }
  // Steps until the machine names `step` (true) or stops; at most limit.
  bool StepUntil(uint8_t step, int limit = 12) {
    for (int i = 0; i < limit; ++i) {
      const uint8_t next = Step();
      if (next == step) return true;
      if (next == ECAT_EL6688_STEP_NONE) return false;
      bench_.Cycle();
    }
    return false;
  }
  // Established external sync from a fresh start: the first answer only
  // records the stamps, the second leads to the offset download.
  bool Established() {
    return StepUntil(ECAT_EL6688_STEP_SET_OFFSET_PARSE) && Step() == ECAT_EL6688_STEP_CHECK_CONFIG &&
           EcatDCSyncGetExtSyncState(Dc()) != 0;
  }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) bench_.Cycle();
  }

 private:
  static ecat_sm_test::BenchOptions Options() {
    ecat_sm_test::BenchOptions options = ecat_sm_test::Options(
        TerminalEni(), true,
        std::string("slave @0\n") + kTerminalDictionary + "slave @1\n" + kTerminalDictionary);
    options.configure = [](EcatIniParams& params) {
      params.skipMasterSynchronization = 1;
      EcatGetINIParamsEx()->sdoExpeditedEnable = 1;
    };
    return options;
  }

  SmBench bench_;
  TerminalModel models_[kSlaves];
  bool ready_ = false;
};

TEST(ExternalSyncTerminals, OffsetInWholeCyclesThenCorrectionFromTheDrift) {
  Terminals t;
  ASSERT_TRUE(t.Up());
  EXPECT_EQ(t.Block()->configured, 1u);
  EXPECT_EQ(t.Block()->terminalCount, kSlaves);
  // Before the offset is set the correct command is a no-operation.
  EXPECT_EQ(EcatDCSyncGetExtSyncState(t.Dc()), 0u);
  t.Model(0).ppm = -10;  // the internal clock runs 10 ppm faster than the external one
  ASSERT_TRUE(t.Established());
  const TerminalModel& model = t.Model(0);
  const int64_t offset = t.OffsetValue(0);
  EXPECT_EQ(offset, t.Block()->offset);
  EXPECT_EQ(offset % 1000000, 0);
  EXPECT_EQ(offset, static_cast<int64_t>((model.external / 1000000 - model.internal / 1000000) * 1000000));
  EXPECT_EQ(t.OffsetValue(1), 0);

  // With the offset applied the error left is below one cycle: its offset
  // term, less twice the drift of 10 ppm.
  t.Cycles(50);
  EXPECT_TRUE(t.StepUntil(ECAT_EL6688_STEP_RESET_DC_TIME_OFFSET));
  const int64_t e = static_cast<int64_t>(model.external - static_cast<uint64_t>(offset) - model.internal);
  const int32_t expected = static_cast<int32_t>(2 * (std::clamp<int64_t>(e / 5000, -100, 100) - 10));
  EXPECT_EQ(t.Block()->correction, expected);
  EXPECT_EQ(t.Step(), ECAT_EL6688_STEP_CHECK_CONFIG);
  EXPECT_EQ(t.Dc()->extCorrection, expected);
  EXPECT_EQ(t.Dc()->extSteps, static_cast<uint32_t>(expected < 0 ? -expected : expected));
}

// Answers that must not move the correction: the toggle did not change, bit
// 7 says the stamps are not valid, or the external clock stands still (no
// ratio of the two clocks: no division by a zero difference).
TEST(ExternalSyncTerminals, StaleOrInvalidAnswersChangeNothing) {
  struct Case {
    const char* text;
    bool freeze;
    bool invalid;
    int64_t ppm;
  };
  const Case cases[] = {{"toggle unchanged", true, false, 40},
                        {"bit 7 set", false, true, 40},
                        {"external stamp stuck", false, false, -1000000}};
  for (const Case& c : cases) {
    Terminals t;
    ASSERT_TRUE(t.Up()) << c.text;
    t.Model(0).ppm = 40;
    ASSERT_TRUE(t.Established()) << c.text;
    t.Model(0).freezeToggle = c.freeze;
    t.Model(0).invalid = c.invalid;
    t.Model(0).ppm = c.ppm;
    EcatDCSyncSetExtUnitCfg(t.Dc(), 1234, 1);
    t.Cycles(20);
    EXPECT_FALSE(t.StepUntil(ECAT_EL6688_STEP_RESET_DC_TIME_OFFSET, 8)) << c.text;
    EXPECT_EQ(t.Dc()->extCorrection, 1234) << c.text;
    EXPECT_EQ(t.Block()->correction, 0) << c.text;
  }
}

TEST(ExternalSyncTerminals, RefusedUploadMovesToTheNextTerminal) {
  Terminals t;
  ASSERT_TRUE(t.Up());
  ASSERT_TRUE(t.Dictionary(0).ScriptAbort(ECAT_EL6688_STATUS_INDEX, ecatsim::SdoDirection::Upload, 0x06020000));
  ASSERT_TRUE(t.Established());
  EXPECT_EQ(t.Block()->current, 1u);
  EXPECT_NE(t.OffsetValue(1), 0);
  EXPECT_EQ(t.OffsetValue(0), 0);
  // Both refuse: the machine stops at the first terminal until the next
  // auto-recovery call starts it again.
  ASSERT_TRUE(t.Dictionary(1).ScriptAbort(ECAT_EL6688_STATUS_INDEX, ecatsim::SdoDirection::Upload, 0x06020000));
  EXPECT_FALSE(t.StepUntil(ECAT_EL6688_STEP_RESET_DC_TIME_OFFSET));
  EXPECT_EQ(t.Block()->step, ECAT_EL6688_STEP_NONE);
  EXPECT_EQ(t.Block()->current, 0u);
}

// Without a DC cycle the offset cannot be counted in cycles: nothing is
// downloaded and the machine goes on reading until there is one.
TEST(ExternalSyncTerminals, NoDcCycleSetsNoOffset) {
  Terminals t;
  ASSERT_TRUE(t.Up());
  t.Dc()->timeout = 0;
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(t.Step(), ECAT_EL6688_STEP_SET_OFFSET_WAIT);
    t.Cycles(5);
  }
  EXPECT_EQ(t.OffsetValue(0), 0);
  EXPECT_EQ(EcatDCSyncGetExtSyncState(t.Dc()), 0u);
  t.Dc()->timeout = 1000000;
  EXPECT_TRUE(t.Established());
  EXPECT_NE(t.OffsetValue(0), 0);
}

// The current terminal falling to Init (the DC block's slave-state hook)
// resets the external sync; the other terminal does not.
TEST(ExternalSyncTerminals, CurrentTerminalToInitResetsExternalSync) {
  Terminals t;
  ASSERT_TRUE(t.Up());
  ASSERT_TRUE(t.Established());
  ASSERT_EQ(t.Block()->current, 0u);
  const EcatDcHooks* dc = t.Master()->hooks->dc;
  dc->slaveStateChange(t.Dc(), t.Slave(1), ECAT_STATE_INIT);
  EXPECT_EQ(EcatDCSyncGetExtSyncState(t.Dc()), 1u);
  dc->slaveStateChange(t.Dc(), t.Slave(0), ECAT_STATE_PREOP);
  EXPECT_EQ(EcatDCSyncGetExtSyncState(t.Dc()), 1u);
  dc->slaveStateChange(t.Dc(), t.Slave(0), ECAT_STATE_INIT);
  EXPECT_EQ(EcatDCSyncGetExtSyncState(t.Dc()), 0u);
  EXPECT_EQ(t.Dc()->status & ECAT_DC_STATUS_EXTERNAL, ECAT_DC_STATUS_EXTERNAL);
}

// A stop drops the step while the upload is still queued: the record stays
// valid, and the restarted machine waits for its confirmation before it
// queues it again.
TEST(ExternalSyncTerminals, StopWithARequestInFlightKeepsTheRecord) {
  Terminals t;
  ASSERT_TRUE(t.Up());
  EcatEL6688ExtSyncHookDCSyncAutorecovery(t.Block());
  ASSERT_EQ(t.Block()->step, ECAT_EL6688_STEP_CHECK_CONFIG_WAIT);
  EXPECT_EQ(EcatEL6688ExtSyncHookMasterStop(t.Block()), 0u);
  EXPECT_EQ(EcatEL6688ExtSyncHookMasterStart(t.Block()), 0u);
  EXPECT_EQ(t.Block()->step, ECAT_EL6688_STEP_NONE);
  EXPECT_EQ(t.Block()->pending, 1u);
  EcatEL6688ExtSyncHookDCSyncAutorecovery(t.Block());
  EXPECT_EQ(t.Block()->step, ECAT_EL6688_STEP_CHECK_CONFIG);
  EXPECT_TRUE(t.Established());
}

}  // namespace
