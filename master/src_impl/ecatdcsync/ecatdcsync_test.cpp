/*
 * Exercises the distributed-clock block of the master with gtest, from the choice of mode to the
 * status events. The usual path is to build slaves and frames on a DcMaster, let
 * EcatDCSyncHookPostInit pick the mode and find the commands, then let EcatDCSyncHookMasterStart
 * derive the update period T and the shift. EcatDCSyncRestartTracking sets the time from which
 * answers are followed, and the parse hook moves it on. Tests that go beyond the mode choice keep
 * to that order, because later calls use what earlier ones stored. Two pieces of state are shared
 * between tests: the stepped clock g_now and the recorded host adjustments in g_adjusted.
 */
#include "src_impl/ecatdcsync/ecatdcsync.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "modules/ecatobject/src/ecatobject/ecatobject.h"
#include "src_impl/ecatdcsync/ecatdcsync_testmaster.h"
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"

namespace {

using ecat_dc_test::DcCmd;
using ecat_dc_test::DcMaster;
using ecat_dc_test::g_now;
using ecat_dc_test::kMs;

// What the parse hands to the host-clock steering.
std::vector<uint64_t> g_adjusted;
// The adjuster callback takes just the reference time and no user pointer, so the record has to
// live at namespace scope. Tests clear it before the answers they want to count.
void RecordAdjust(uint64_t reference) { g_adjusted.push_back(reference); }

// ---- Mode selection ----

TEST(DcPostInit, TheConfigurationChoosesTheMode) {
  // Input half: which slaves support DC, whether one of them is the reference, the two master
  // flags and the cyclic frames. Expected half: return code, mode, one trace line, and whether
  // post init had to add an update command itself.
  struct Case {
    const char* text;
    bool dcSlaves;
    bool referenceSlave;
    bool masterReference;
    bool masterTimeAsRef;
    // One inner vector per cyclic frame, each entry a command code and a register offset. An empty
    // outer vector means the master has no cyclic frame.
    std::vector<std::vector<DcCmd>> frames;
    uint32_t code;
    uint8_t mode;
    const char* line;
    bool created;
  };
  // Command 8 on 0x0910 gives MASTER mode, command 13 gives SLAVE mode, and 13 followed by 2 gives
  // EXTERNAL MASTER. The master-time flag changes the trace line of that last pair but not its
  // mode. Having no DC slave is a valid configuration with code 0 and mode OFF, while a DC slave
  // without a frame or without a usable reference ends in 0x802B.
  const Case cases[] = {
      {"BWR on the system time", true, false, false, false, {{{8, 0x0910}}}, 0, ECAT_DC_MODE_MASTER,
       "DC post init. MASTER mode enabled.", false},
      {"ARMW at a reference slave", true, true, false, false, {{{13, 0x0910}}}, 0, ECAT_DC_MODE_SLAVE,
       "DC post init. SLAVE mode enabled.", false},
      {"master as reference, no update command", true, false, true, false, {{{7, 0x1000}}}, 0,
       ECAT_DC_MODE_MASTER, "A new cyclic command for DC update has been created", true},
      {"reference slave, no update command", true, true, false, false, {{{7, 0x1000}}, {{7, 0x1100}}}, 0,
       ECAT_DC_MODE_SLAVE, "A new cyclic command for DC update has been created", true},
      {"correct command, master time as reference", true, true, false, true, {{{13, 0x0910}, {2, 0x0910}}}, 0,
       ECAT_DC_MODE_EXTERNAL_MASTER, "DC post init. EXTERNAL MASTER mode enabled.", false},
      {"correct command, no terminal", true, true, false, false, {{{13, 0x0910}, {2, 0x0910}}}, 0,
       ECAT_DC_MODE_EXTERNAL_MASTER, "DC post init. DC correct command has been found.", false},
      {"no DC slave", false, false, false, false, {{{13, 0x0910}}}, 0, ECAT_DC_MODE_OFF,
       "DC post init. No DC slaves found. DC is disabled", false},
      {"no cyclic frame", true, true, false, false, {}, 0x802B, ECAT_DC_MODE_OFF,
       "Can't initialize DC configuration. Can't find frame for update DC cmd", false},
      {"no reference", true, false, false, false, {{{13, 0x0910}}}, 0x802B, ECAT_DC_MODE_OFF,
       "Invalid configuration. Reference clock device is not found", false},
  };
  for (const Case& c : cases) {
    DcMaster m;
    m.Slave(1001, c.dcSlaves, false);
    // Slave 1002 takes the reference role when the row asks for one, so the reference is not
    // simply the first slave in the list.
    m.Slave(1002, c.dcSlaves, c.referenceSlave);
    m.master()->dcReferenceClock = c.masterReference ? 1 : 0;
    m.master()->dcMasterTimeAsRef = c.masterTimeAsRef ? 1 : 0;
    for (const auto& frame : c.frames) m.Frame(frame);
    // Size of the last frame before post init, kept to prove later that exactly one command was
    // appended. With no frame the index frameCount - 1 would be out of range, hence the fallback
    // to 0.
    const uint16_t lastCount =
        m.master()->frameCount != 0 ? m.master()->frames[m.master()->frameCount - 1]->container->count : 0;
    // Drops what was traced during setup, so the check below looks at the lines of post init
    // alone.
    m.Lines();
    EXPECT_EQ(EcatDCSyncHookPostInit(m.dc()), c.code) << c.text;
    EXPECT_EQ(m.dc()->mode, c.mode) << c.text;
    const auto lines = m.Lines();
    EXPECT_TRUE(m.Traced(lines, c.line)) << c.text;
    if (c.created) {
      // A created update command goes to the end of the last frame. The row with two frames shows
      // that it is not the first one.
      const EcatCommandContainer* last = m.master()->frames[m.master()->frameCount - 1]->container;
      ASSERT_EQ(last->count, lastCount + 1) << c.text;
      const EcatCommand* update = last->commands[last->count - 1];
      EXPECT_EQ(update, m.dc()->updateCmd) << c.text;
      // The created command matches the reference: 8 when the master is the reference, 13 when a
      // slave is.
      EXPECT_EQ(update->cyclic.cmd, c.masterReference ? 8 : 13) << c.text;
      // Bytes 2 and 3 of the address hold the register offset, low byte first: 0x10 | (0x09 << 8)
      // = 0x0910.
      EXPECT_EQ(update->cyclic.address[2] | (update->cyclic.address[3] << 8), 0x0910) << c.text;
      EXPECT_EQ(update->cyclic.dataLength, 8u) << c.text;
    }
  }
}

// Of three slaves, the two with DC get a descriptor. The query answers 0x901A for a slave without
// one, so the same code for the follower after the clean shows that its descriptor is gone.
TEST(DcPostInit, DescriptorsFollowTheDcSlavesAndCleanForgetsThem) {
  DcMaster m;
  EcatSlave* plain = m.Slave(1001, false, false);
  EcatSlave* reference = m.Slave(1002, true, true);
  EcatSlave* follower = m.Slave(1003, true, false);
  m.Frame({{13, 0x0910}});
  ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u);
  ASSERT_EQ(m.dc()->slaveCount, 2u);
  // The reference field indexes the block's own descriptor array, not the master's slave list. The
  // descriptor's slaveIndex leads back to the slave.
  EXPECT_EQ(m.dc()->slaves[m.dc()->reference].slaveIndex, reference->slaveIndex);
  // Starts at 9, which is neither answer, so the checks for 1 and then 0 prove that the query
  // wrote the value, on its error path too.
  uint8_t configured = 9;
  EXPECT_EQ(EcatDCSyncIsDcConfigured(m.dc(), follower, &configured), 0u);
  EXPECT_EQ(configured, 1);
  EXPECT_EQ(EcatDCSyncIsDcConfigured(m.dc(), plain, &configured), 0x901Au);
  EXPECT_EQ(configured, 0);
  // The clean also has to drop the user shift flag on the master, otherwise a shift set for one
  // configuration would still count for the next one.
  m.master()->dcUserShiftTime = 7000;
  m.master()->configFlags |= ECAT_MASTER_CFG_DC_USER_SHIFT;
  EcatDCSyncHookClean(m.dc());
  EXPECT_EQ(m.dc()->slaveCount, 0u);
  EXPECT_EQ(m.dc()->mode, ECAT_DC_MODE_OFF);
  EXPECT_EQ(m.master()->configFlags & ECAT_MASTER_CFG_DC_USER_SHIFT, 0u);
  EXPECT_EQ(EcatDCSyncIsDcConfigured(m.dc(), follower, &configured), 0x901Au);
}

// ---- Master start: T, shift, the timer resource ----

TEST(DcMasterStart, TimeoutAndShiftComeFromTheCycleInUse) {
  // T is the cycle time multiplied by factor + 1, so 500 us with factor 3 gives 2000 us. The
  // derived shift is a tenth of the cycle, not of T, and is capped at 100 us: the same row gives
  // 50 us, and a 2 ms cycle gives 100 us instead of 200 us.
  struct Case {
    const char* text;
    // The three cycle sources are tried in the order own, external, configuration. An own or
    // configured cycle of 0 counts as not set, while the external one has a separate marker for
    // that.
    uint64_t ownNs;
    uint64_t externalNs;  // ECAT_MASTER_CYCLE_NOT_SET: none
    uint32_t configUs;
    uint16_t factor;
    bool userShift;
    // Taken as it is when userShift is set. The 300 us row lies above the 100 us cap to show that
    // the cap applies to derived shifts alone.
    uint64_t userShiftNs;
    uint64_t timeout;
    uint64_t shift;
    const char* source;
    const char* timeoutLine;
    const char* shiftLine;
  };
  const char* const own = "DC update timeout has been recalculated based on master cycle time.";
  const char* const external = "DC update timeout has been recalculated based on external cycle time.";
  const char* const config = "DC update timeout has been recalculated based on cycle time from configuration.";
  const Case cases[] = {
      {"1 ms, factor 0", 1 * kMs, ECAT_MASTER_CYCLE_NOT_SET, 0, 0, false, 0, 1 * kMs, 100000, own,
       "DC update timeout is 1000 us.", "DC user shift is 100 us."},
      {"2 ms: shift capped", 2 * kMs, ECAT_MASTER_CYCLE_NOT_SET, 0, 0, false, 0, 2 * kMs, 100000, own,
       "DC update timeout is 2000 us.", "DC user shift is 100 us."},
      {"500 us, factor 3", 500000, ECAT_MASTER_CYCLE_NOT_SET, 0, 3, false, 0, 2 * kMs, 50000, own,
       "DC update timeout is 2000 us.", "DC user shift is 50 us."},
      {"external cycle only", 0, 250000, 0, 0, false, 0, 250000, 25000, external, "DC update timeout is 250 us.",
       "DC user shift is 25 us."},
      {"configuration cycle only", 0, ECAT_MASTER_CYCLE_NOT_SET, 4000, 0, false, 0, 4 * kMs, 100000, config,
       "DC update timeout is 4000 us.", "DC user shift is 100 us."},
      {"user shift", 1 * kMs, ECAT_MASTER_CYCLE_NOT_SET, 0, 0, true, 300000, 1 * kMs, 300000, own,
       "DC update timeout is 1000 us.", "DC user shift is 300 us."},
      {"no cycle at all", 0, ECAT_MASTER_CYCLE_NOT_SET, 0, 0, false, 0, 0, 0, nullptr, "DC update timeout is 0 us.",
       "DC user shift is 0 us."},
  };
  for (const Case& c : cases) {
    DcMaster m;
    // No slave is the reference and the frame carries command 8, which gives MASTER mode. Master
    // start then asks for no timer resource, so the test needs no broker.
    m.Slave(1001, true, false);
    EcatFrame* frame = m.Frame({{8, 0x0910}});
    // The factor belongs to the frame that carries the update command, and that frame's period is
    // the one T describes.
    frame->cycleTimeFactor = c.factor;
    ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u) << c.text;
    // The cycle times are set after post init on purpose: master start is the call that reads
    // them.
    m.master()->cycleTimeNs = c.ownNs;
    m.master()->externalCycleTimeNs = c.externalNs;
    m.master()->configCycleTimeUs = c.configUs;
    m.master()->dcUserShiftTime = c.userShiftNs;
    if (c.userShift) m.master()->configFlags |= ECAT_MASTER_CFG_DC_USER_SHIFT;
    m.Lines();
    ASSERT_EQ(EcatDCSyncHookMasterStart(m.dc()), 0u) << c.text;
    EXPECT_EQ(EcatDCSyncGetDCCycleTime(m.dc()), c.timeout) << c.text;
    EXPECT_EQ(m.dc()->quarter, c.timeout / 4) << c.text;
    // Three quarters is T less the rounded quarter, not 3 * T / 4, so the zones at both boundaries
    // are equally wide. For T = 3 the limits are 0 and 3, where 3 * 3 / 4 would give 2.
    EXPECT_EQ(m.dc()->threeQuarter, c.timeout - c.timeout / 4) << c.text;
    EXPECT_EQ(m.dc()->shift, c.shift) << c.text;
    EXPECT_EQ(m.dc()->step, ECAT_DC_STEP_PRESET) << c.text;
    const auto lines = m.Lines();
    if (c.source != nullptr) {
      EXPECT_TRUE(m.Traced(lines, c.source)) << c.text;
    }
    EXPECT_TRUE(m.Traced(lines, c.timeoutLine)) << c.text;
    EXPECT_TRUE(m.Traced(lines, c.shiftLine)) << c.text;
    // The recalculation line has to be absent when the user set the shift. It is still expected
    // when there is no cycle and the derived shift is 0.
    EXPECT_EQ(m.Traced(lines, "DC update shift has been recalculated."), !c.userShift) << c.text;
    // Every state reset: the status word holds all three bits.
    EXPECT_EQ(EcatDCSyncGetStatus(m.dc(), nullptr), ECAT_DC_STATUS_ALL) << c.text;
  }
}

// A shift set through the master after the load replaces the derived one at
// the next start, whole up to the largest 32-bit value.
TEST(DcMasterStart, AUserShiftSetOnTheMasterCountsAtTheNextStart) {
  // 250000 exceeds the cap for derived shifts. 0 is a real user value: with a 1 ms cycle the
  // derived shift would be 100000, so a start that took 0 for "not set" would fail here. The last
  // value is the largest the setter's argument can hold.
  const uint32_t shifts[] = {250000u, 0u, 0xFFFFFFFFu};
  for (const uint32_t shift : shifts) {
    DcMaster m;
    m.Slave(1001, true, false);
    m.Frame({{8, 0x0910}});
    ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u) << shift;
    m.master()->cycleTimeNs = kMs;
    m.master()->dcUserShiftTime = 0xFFFFFFFF00000000ull;  // an upper half left from before
    ASSERT_EQ(EcatMasterSetDCUserShiftTime(m.master(), shift), 0u) << shift;
    EXPECT_EQ(m.master()->dcUserShiftTime, uint64_t{shift}) << shift;
    ASSERT_EQ(EcatDCSyncHookMasterStart(m.dc()), 0u) << shift;
    EXPECT_EQ(m.dc()->shift, uint64_t{shift}) << shift;
  }
  // A null master is answered with a code and not dereferenced.
  EXPECT_EQ(EcatMasterSetDCUserShiftTime(nullptr, 1), 0x8015u);
}

// The resource broker's stand-in: the master object's bind and unbind
// services, recording what they are asked.
struct Broker {
  // Bind and unbind share one list, so a comparison checks their order as well as their number.
  std::vector<std::string> calls;
  // Returned by Bind, which lets a row play a refusing broker.
  uint32_t bindResult = 0;
  // Static because the object stores plain function pointers. The broker comes back through the
  // user pointer given at attach, so it has to outlive the attached object.
  static uint32_t Bind(void* user, const char* resource) {
    auto* broker = static_cast<Broker*>(user);
    broker->calls.push_back(std::string("bind ") + resource);
    return broker->bindResult;
  }
  static uint32_t Unbind(void* user, const char* resource) {
    static_cast<Broker*>(user)->calls.push_back(std::string("unbind ") + resource);
    return 0;
  }
};

// SLAVE and EXTERNAL UNIT are the modes here in which the host clock follows the DC time, and they
// alone bind the timer. A refused bind makes master start return the broker's code, and the later
// stop must not unbind what was never obtained. With synchronisation skipped, SLAVE mode starts
// without asking at all.
TEST(DcMasterStart, TheTimerResourceIsBoundOnlyWhereTheHostFollows) {
  struct Case {
    const char* text;
    std::vector<DcCmd> frame;
    uint8_t mode;  // 0: as the configuration chose
    bool broker;
    uint32_t bindResult;
    uint8_t skip;
    uint32_t code;
    std::vector<std::string> calls;  // bind at start, then unbind at stop
  };
  const std::vector<std::string> both = {"bind DCAdjustment", "unbind DCAdjustment"};
  const Case cases[] = {
      {"SLAVE mode", {{13, 0x0910}}, 0, true, 0, 0, 0, both},
      {"EXTERNAL UNIT mode", {{13, 0x0910}, {2, 0x0910}}, ECAT_DC_MODE_EXTERNAL_UNIT, true, 0, 0, 0, both},
      {"SLAVE mode, refused", {{13, 0x0910}}, 0, true, ECAT_E_BUSY, 0, ECAT_E_BUSY, {"bind DCAdjustment"}},
      {"SLAVE mode, no broker", {{13, 0x0910}}, 0, false, 0, 0, 0x8004, {}},
      {"SLAVE mode, synchronisation skipped", {{13, 0x0910}}, 0, true, 0, 1, 0, {}},
      {"MASTER mode", {{8, 0x0910}}, 0, true, 0, 0, 0, {}},
      {"EXTERNAL MASTER mode", {{13, 0x0910}, {2, 0x0910}}, 0, true, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    DcMaster m;
    m.Slave(1001, true, true);
    m.Frame(c.frame);
    ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u) << c.text;
    // Commands 13 and 2 make post init choose EXTERNAL MASTER, so the EXTERNAL UNIT row sets its
    // mode by hand. It has to happen between post init and start, because start decides on the
    // binding from the mode.
    if (c.mode != 0) m.dc()->mode = c.mode;
    // A private copy, so that changing the skip flag does not alter the parameters that other
    // tests get from EcatGetINIParams.
    EcatIniParams params = *EcatGetINIParams();
    params.skipMasterSynchronization = c.skip;
    m.master()->params = &params;
    m.master()->cycleTimeNs = kMs;
    Broker broker;
    broker.bindResult = c.bindResult;
    EcatObject* object = nullptr;
    if (c.broker) {
      ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &object), 0u);
      // Each service is registered on the object first and then given its callback; the identifier
      // is the same in both calls.
      EcatObjectRegCallback(object, ECAT_RESOURCEBROKER_ONBINDRESOURCE);
      EcatObjectAttach(object, ECAT_RESOURCEBROKER_ONBINDRESOURCE, EcatObjectCallbackOf(&Broker::Bind), &broker,
                       ECAT_OBJECT_DEFAULT_PRIORITY);
      EcatObjectRegCallback(object, ECAT_RESOURCEBROKER_ONUNBINDRESOURCE);
      EcatObjectAttach(object, ECAT_RESOURCEBROKER_ONUNBINDRESOURCE, EcatObjectCallbackOf(&Broker::Unbind), &broker,
                       ECAT_OBJECT_DEFAULT_PRIORITY);
      m.master()->object = object;
    }
    m.Lines();
    EXPECT_EQ(EcatDCSyncHookMasterStart(m.dc()), c.code) << c.text;
    // The trace line and a non-zero code go together: both appear for the refused bind and for the
    // absent broker, and neither appears in the other rows.
    EXPECT_EQ(m.Traced(m.Lines(), "DC: can't capture timer adjustment resource"), c.code != 0) << c.text;
    // Stop is called even after a failed start and has to succeed then too.
    EXPECT_EQ(EcatDCSyncHookMasterStop(m.dc()), 0u) << c.text;
    EXPECT_EQ(broker.calls, c.calls) << c.text;
    // The locals params and object end before m does, so the master must let go of both pointers
    // while they are still valid.
    m.master()->object = nullptr;
    m.master()->params = nullptr;
    if (object != nullptr) EcatObjectDestroy(object);
  }
}

// ---- The parse arithmetic ----

// The cycle start as a person would work it out: the multiples of T below
// and above, and which one the rules pick.
uint64_t ReferenceCycleStart(uint64_t time, uint64_t t, int64_t previous) {
  // Needs a t above 0. The multiples enclose the time as below <= time < above, so a time exactly
  // on a multiple has toBelow = 0 and toAbove = t.
  const uint64_t below = (time / t) * t;
  const uint64_t above = below + t;
  const uint64_t toBelow = time - below;
  const uint64_t toAbove = above - time;
  // Both limits are inclusive. With T = 1,000,000, distances up to 250,000 and from 750,000 count
  // as near a boundary, and 250,001 to 749,999 form the middle half.
  const bool nearBoundary = toBelow <= t / 4 || toBelow >= t - t / 4;
  // Near a boundary, or without a previous deviation, the closer multiple wins. Exactly half way
  // the comparison is false, so the upper one is taken.
  if (nearBoundary || previous == 0) return toBelow < toAbove ? below : above;
  // In the middle half the sign of the previous deviation is kept, so a growing deviation does not
  // flip from one multiple to the other. At 300,000 past the lower multiple, a previous -20,000
  // picks the upper one and gives -700,000.
  return previous > 0 ? below : above;
}

// Runs the block's function against the plain model above for each pair of offset and previous
// deviation.
TEST(DcParseArithmetic, CycleStartAroundTheQuarterBoundaries) {
  const uint64_t t = 1000000;
  // A whole multiple of T, so each offset d below is exactly the distance to the lower multiple.
  const uint64_t base = 7777 * t;
  // One step before, on and after each point where the choice can change: the quarter, the half
  // and three quarters, plus both ends of the cycle.
  const int64_t offsets[] = {0,       1,       t / 4 - 1, t / 4, t / 4 + 1, t / 2 - 1, t / 2,
                             t / 2 + 1, 3 * t / 4 - 1, 3 * t / 4, 3 * t / 4 + 1, t - 1};
  // The model uses just the sign of the previous deviation. The two sizes per sign, one below and
  // one above T/4, check that the block does not let the size decide.
  const int64_t previous[] = {-30000, 0, 30000, 400000, -400000};
  for (const int64_t d : offsets)
    for (const int64_t p : previous) {
      const uint64_t time = base + static_cast<uint64_t>(d);
      EXPECT_EQ(EcatDCSyncCycleStart(time, t, p), ReferenceCycleStart(time, t, p)) << "d " << d << " prev " << p;
    }
  // T of 3 ns: quarters round down to 0.
  for (uint64_t time = 30; time < 36; ++time)
    for (const int64_t p : previous)
      EXPECT_EQ(EcatDCSyncCycleStart(time, 3, p), ReferenceCycleStart(time, 3, p)) << time;
}

// A synchronised SLAVE-mode block with T = 1 ms, its update command's answer
// fed by the test.
class DcParse : public ::testing::Test {
 protected:
  // Command 13 with a reference slave gives SLAVE mode, which would need a broker at start, so
  // synchronisation is skipped through the parameters. Tracking is not started here: each test
  // calls EcatDCSyncRestartTracking with the time it wants.
  void SetUp() override {
    m_.Slave(1001, true, true);
    m_.Slave(1002, true, false);
    m_.Frame({{13, 0x0910}});
    ASSERT_EQ(EcatDCSyncHookPostInit(m_.dc()), 0u);
    EcatIniParams params = *EcatGetINIParams();
    params.skipMasterSynchronization = 1;
    // The master keeps a pointer to the parameters, so they are copied from the local into a
    // member that lives as long as the test.
    params_ = params;
    m_.master()->params = &params_;
    m_.master()->cycleTimeNs = kMs;
    ASSERT_EQ(EcatDCSyncHookMasterStart(m_.dc()), 0u);
    // The adjuster is set for the whole process, not per block. The previous one is kept so that
    // TearDown can put it back.
    previous_ = EcatDCSyncSetClockAdjuster(RecordAdjust);
    g_adjusted.clear();
  }
  // Also clears the master's pointer, because params_ is declared after m_ and therefore destroyed
  // before it.
  void TearDown() override {
    EcatDCSyncSetClockAdjuster(previous_);
    m_.master()->params = nullptr;
  }

  // A length of 8 feeds a 64-bit system time, a length of 4 just its low half.
  uint32_t Answer(uint64_t time, uint16_t length = 8) { return m_.Answer(time, length); }

  DcMaster m_;
  EcatIniParams params_{};
  EcatDCSyncClockAdjustFn previous_ = nullptr;
};

// Before tracking starts an answer gets 0x9017; afterwards a bad length or null data gets 0x9018.
// A rejected answer must leave the DC time alone, and the accepted one at the end shows that the
// block still works after the rejections.
TEST_F(DcParse, BadAnswersGetTheirCodes) {
  EXPECT_EQ(Answer(1000), 0x9017u);  // not synchronised yet
  EcatDCSyncRestartTracking(m_.dc(), 100 * kMs);
  m_.Lines();
  // Lengths too short for a 32-bit time. 4 is accepted below, and 8 is the fixture's default.
  const uint16_t lengths[] = {0, 1, 3};
  for (const uint16_t length : lengths) {
    EXPECT_EQ(Answer(100 * kMs + 5, length), 0x9018u) << length;
    EXPECT_TRUE(m_.Traced(m_.Lines(), "DC command data size is invalid")) << length;
  }
  EXPECT_EQ(EcatDCSyncHookParseCmd(m_.dc(), m_.dc()->updateCmd, nullptr, 8, 1), 0x9018u);
  EXPECT_EQ(m_.dc()->dcTime, 100 * kMs);
  EXPECT_EQ(Answer(100 * kMs + 5, 4), 0u);
  EXPECT_EQ(m_.dc()->dcTime, 100 * kMs + 5);
}

TEST_F(DcParse, DcTimeFollowsAThirtyTwoBitReferenceAcrossItsWrap) {
  // A 32-bit reference 10 ms before its wrap; the block's 64-bit time goes on.
  const uint64_t start = 0xFFFFFFFFull - 10 * kMs;
  EcatDCSyncRestartTracking(m_.dc(), start);
  uint64_t previous = start;
  for (uint64_t cycle = 1; cycle <= 25; ++cycle) {
    // The true 64-bit time, 37 ns off the cycle grid. In cycle 10 it is 0xFFFFFFFF + 37, so the
    // low half that is fed has wrapped to 36 while the expected time simply goes on.
    const uint64_t truth = start + cycle * kMs + 37;
    ASSERT_EQ(Answer(truth & 0xFFFFFFFFu, 4), 0u) << cycle;
    EXPECT_EQ(m_.dc()->dcTime, truth) << cycle;
    // If the wrap were taken as a step backwards, the time would fall by about 4.29 s here.
    EXPECT_GT(m_.dc()->dcTime, previous) << cycle;
    previous = m_.dc()->dcTime;
  }
}

TEST_F(DcParse, DeviationSyncErrorAndHostSteering) {
  // Each row depends on the one before it, since the previous deviation decides both the multiple
  // in the middle half and the sync error. The rows cannot be reordered or run alone.
  struct Step {
    int64_t offset;  // DC time minus the current multiple of T
    int64_t deviation;
    // Set when the sign changes and the previous deviation was larger than T/4. From -700,000 to
    // 200,000 is an error, from 10,000 to -20,000 is not; the next row without such a change
    // clears it.
    bool syncError;
  };
  const uint64_t t = kMs;
  // Each row's time is a multiple of T plus offset; the previous row's
  // deviation decides in the middle half.
  const Step steps[] = {
      {10000, 10000, false},       // near the lower boundary
      {-20000, -20000, false},     // sign change within T/4: no error
      {300000, -700000, false},    // middle half after a negative deviation: the upper multiple
      {200000, 200000, true},      // sign change after more than T/4
      {400000, 400000, false},     // middle half after a positive one: the lower multiple; cleared
      {-300000, 700000, false},    // middle half, positive before: lower
      {-100000, -100000, true},    // near the upper boundary, sign change after 700,000
      {-5000, -5000, false},
  };
  uint64_t base = 1000 * t;
  EcatDCSyncRestartTracking(m_.dc(), base);
  // SetUp skipped the binding, so the block is told by hand that it holds the timer. Without this
  // it would not steer the host clock.
  m_.dc()->adjustmentBound = 1;
  for (const Step& s : steps) {
    // Ten periods per row keep the fed times rising even when a row goes from a positive to a
    // negative offset.
    base += 10 * t;
    g_adjusted.clear();
    // A negative offset becomes a large unsigned value, and the sum wraps modulo 2^64 to base
    // minus its size, so -20000 gives base - 20000.
    ASSERT_EQ(Answer(base + static_cast<uint64_t>(s.offset)), 0u) << s.offset;
    int64_t deviation = 0;
    ASSERT_EQ(EcatDCSyncGetError(m_.dc(), &deviation), 0u) << s.offset;
    EXPECT_EQ(deviation, s.deviation) << s.offset;
    int64_t shift = 0;
    ASSERT_EQ(EcatMasterGetDCMasterShiftTime(m_.master(), &shift), 0u) << s.offset;
    EXPECT_EQ(shift, s.deviation) << s.offset;
    // The chosen multiple is the time less the deviation. In the third row that is base + 300,000
    // + 700,000, one whole T above base.
    EXPECT_EQ(m_.dc()->cycleStart, base + static_cast<uint64_t>(s.offset) - static_cast<uint64_t>(s.deviation));
    EXPECT_EQ((EcatDCSyncGetStatus(m_.dc(), nullptr) & ECAT_DC_STATUS_SYNC) != 0, s.syncError) << s.offset;
    ASSERT_EQ(g_adjusted.size(), 1u) << s.offset;
    // The host gets its own synchronisation time moved by the deviation, not the DC time itself.
    // The equality needs that time to stand still between the parse and this line.
    EXPECT_EQ(g_adjusted[0], EcatGetTimeForSynchronization() + static_cast<uint64_t>(s.deviation)) << s.offset;
  }
  // Unbound: the host clock is left alone.
  m_.dc()->adjustmentBound = 0;
  g_adjusted.clear();
  ASSERT_EQ(Answer(base + 10 * t), 0u);
  EXPECT_TRUE(g_adjusted.empty());
}

TEST_F(DcParse, OneAnswerPerMasterCycle) {
  EcatDCSyncRestartTracking(m_.dc(), 1000 * kMs);
  ASSERT_EQ(Answer(1001 * kMs), 0u);
  // Zeros differ clearly from the time just taken. The hook is called directly, without moving the
  // cycle counter on, which is what makes this a second answer in the same cycle.
  uint8_t data[8] = {};
  // The same cycle's answer again (a resend): ignored.
  EXPECT_EQ(EcatDCSyncHookParseCmd(m_.dc(), m_.dc()->updateCmd, data, 8, 1), 0u);
  EXPECT_EQ(m_.dc()->dcTime, 1001 * kMs);
}

// With T = 0 there are no multiples to compare with. The DC time must still follow the answers,
// while deviation, steering and start time stay idle, even though the timer counts as bound.
TEST_F(DcParse, NoCycleTimeMeansNoCycleStart) {
  m_.master()->cycleTimeNs = 0;
  // A second start, because T from SetUp was derived from 1 ms and changes when start runs again.
  ASSERT_EQ(EcatDCSyncHookMasterStart(m_.dc()), 0u);
  ASSERT_EQ(EcatDCSyncGetDCCycleTime(m_.dc()), 0u);
  EcatDCSyncRestartTracking(m_.dc(), 1000 * kMs);
  m_.dc()->adjustmentBound = 1;
  g_adjusted.clear();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Answer(1000 * kMs + i * 777), 0u) << i;
  EXPECT_EQ(m_.dc()->dcTime, 1000 * kMs + 3 * 777);
  EXPECT_EQ(m_.dc()->deviation, 0);
  EXPECT_TRUE(g_adjusted.empty());
  EXPECT_EQ(EcatDCSyncGetStartTimeCyclicOperation(m_.dc()), 0u);
}

TEST_F(DcParse, ImplausibleTimesAgainstTheHostClockAreIgnored) {
  // The reference follows the host clock; after 3,000 answers the check is on.
  const uint64_t first = EcatGetSystemTimeNs();
  EcatDCSyncRestartTracking(m_.dc(), first);
  // Answers taken from the host clock itself are plausible, so they build up the run that turns
  // the check on.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(Answer(EcatGetSystemTimeNs()), 0u) << i;
  ASSERT_EQ(m_.dc()->plausibilityOn, 1);
  const uint64_t kept = m_.dc()->dcTime;
  const uint32_t keptLow = m_.dc()->lastLow;
  ASSERT_EQ(Answer(EcatGetSystemTimeNs() + 50 * kMs), 0u);
  // An ignored answer returns 0 just like an accepted one. Only the unchanged time, the unchanged
  // low word and the counter tell the two apart.
  EXPECT_EQ(m_.dc()->dcTime, kept);
  EXPECT_EQ(m_.dc()->lastLow, keptLow);
  EXPECT_EQ(m_.dc()->ignoredTotal, 1u);
  ASSERT_EQ(Answer(EcatGetSystemTimeNs()), 0u);
  // Not an equality, because the host clock may have moved on since the kept time.
  EXPECT_GE(m_.dc()->dcTime, kept);
  EXPECT_EQ(m_.dc()->ignoredTotal, 1u);
  // A thousand in a row switch the check off; the next one is taken.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Answer(EcatGetSystemTimeNs() + 50 * kMs), 0u);
  EXPECT_EQ(m_.dc()->plausibilityOn, 0);
  // Read once and kept, since a second reading of the clock could differ from the value that was
  // fed.
  const uint64_t far = EcatGetSystemTimeNs() + 50 * kMs;
  ASSERT_EQ(Answer(far), 0u);
  EXPECT_EQ(m_.dc()->lastLow, static_cast<uint32_t>(far));
}

// Between answers the query adds the elapsed clock time to the last one, so a new answer can lie
// behind a value already returned. After 1001 ms and a 0.4 ms step it has returned 1001.4 ms, and
// the next answer of 1001.0001 ms must not pull it back.
TEST_F(DcParse, TimeQueryNeverGoesBackwards) {
  EcatDCSyncRestartTracking(m_.dc(), 1000 * kMs);
  uint64_t last = 0;
  const struct {
    uint64_t answer;  // 0: no answer, only the clock moves
    uint64_t clockStep;
  } steps[] = {{0, 300000}, {1001 * kMs, 0}, {0, 400000}, {1001 * kMs + 100, 0}, {0, 2 * kMs}, {1002 * kMs, 0}};
  for (const auto& s : steps) {
    // Moves the clock that the query extrapolates with. A row either moves it or feeds an answer,
    // so the two effects stay apart.
    g_now += s.clockStep;
    if (s.answer != 0) {
      ASSERT_EQ(Answer(s.answer), 0u);
    }
    uint64_t time = 0;
    ASSERT_EQ(EcatDCSyncGetDCTime(m_.dc(), &time), 0u);
    EXPECT_GE(time, last) << s.answer;
    last = time;
  }
  // The last answer (1002 ms) lies behind what was returned already.
  EXPECT_EQ(last, 1001 * kMs + 100 + 2 * kMs);
}

// ---- Fill and the safety-frame hooks ----

TEST(DcFill, UpdateAndCorrectCommandsCarryTheirData) {
  // The update command carries the master's time in MASTER mode and zeros in the other rows. The
  // correct command exists in the EXTERNAL MASTER rows and carries the next cycle's time, nudged
  // by at most one step.
  struct Case {
    const char* text;
    std::vector<DcCmd> frame;
    bool masterTimeAsRef;
    bool extSync;
    uint32_t steps;
    int64_t correction;
  };
  const Case cases[] = {
      {"MASTER: the master's time", {{8, 0x0910}}, false, false, 0, 0},
      {"SLAVE: zeros", {{13, 0x0910}}, false, false, 0, 0},
      {"EXTERNAL MASTER before external sync", {{13, 0x0910}, {2, 0x0910}}, true, false, 0, 0},
      {"EXTERNAL MASTER, one step up", {{13, 0x0910}, {2, 0x0910}}, true, true, 1, 500},
      {"EXTERNAL MASTER, one step down", {{13, 0x0910}, {2, 0x0910}}, true, true, 1, -500},
      {"EXTERNAL MASTER, no steps left", {{13, 0x0910}, {2, 0x0910}}, true, true, 0, 500},
  };
  for (const Case& c : cases) {
    DcMaster m;
    m.Slave(1001, true, true);
    m.master()->dcMasterTimeAsRef = c.masterTimeAsRef ? 1 : 0;
    m.Frame(c.frame);
    ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u) << c.text;
    m.master()->cycleTimeNs = kMs;
    // Master start in SLAVE mode would fail without a broker, so the mode is changed for that one
    // call and set back two lines below, before anything is filled.
    m.dc()->mode = m.dc()->mode == ECAT_DC_MODE_SLAVE ? ECAT_DC_MODE_MASTER : m.dc()->mode;  // no broker here
    ASSERT_EQ(EcatDCSyncHookMasterStart(m.dc()), 0u) << c.text;
    if (c.frame[0].cmd == 13 && c.frame.size() == 1) m.dc()->mode = ECAT_DC_MODE_SLAVE;
    EcatDCSyncRestartTracking(m.dc(), 4000 * kMs);
    EcatDCSyncSetExtSyncState(m.dc(), c.extSync ? 1 : 0);
    // Arguments are the signed correction and then the number of steps left. The sign gives the
    // direction, and with 0 steps the 500 has no effect.
    EcatDCSyncSetExtUnitCfg(m.dc(), c.correction, c.steps);
    // A datagram has a 10-byte header whose first byte is the command, followed here by 8 data
    // bytes. dataPosition points past the header, so the hook can reach the command byte 10 bytes
    // before it.
    uint8_t update[10 + 8];
    // A non-zero pattern, so that zeros found later must have been written by the fill.
    memset(update, 0xAA, sizeof update);
    m.dc()->updateCmd->dataPosition = update + 10;
    // The fill reads the clock itself, so its exact value cannot be known. A reading on each side
    // gives the limits.
    const uint64_t before = EcatGetSystemTimeNs();
    ASSERT_EQ(EcatDCSyncHookIsOwnedCmd(m.dc(), m.dc()->updateCmd), 1u) << c.text;
    EXPECT_EQ(EcatDCSyncHookFillCmd(m.dc(), m.dc()->updateCmd), 0u) << c.text;
    const uint64_t after = EcatGetSystemTimeNs();
    uint64_t value = 0;
    // Puts the value together from the highest byte down, as the data is stored low byte first.
    for (int i = 7; i >= 0; --i) value = (value << 8) | update[10 + i];
    if (m.dc()->mode == ECAT_DC_MODE_MASTER) {
      EXPECT_GE(value, before) << c.text;
      EXPECT_LE(value, after) << c.text;
    } else {
      EXPECT_EQ(value, 0u) << c.text;
    }
    // MASTER and SLAVE rows have no correct command, so they end here.
    if (m.dc()->correctCmd == nullptr) continue;
    uint8_t correct[10 + 8];
    memset(correct, 0xAA, sizeof correct);
    // Stands for the command byte of a prepared frame, so that the checks can tell a parked
    // command (0) from one left active (2).
    correct[0] = 2;
    m.dc()->correctCmd->dataPosition = correct + 10;
    EXPECT_EQ(EcatDCSyncHookFillCmd(m.dc(), m.dc()->correctCmd), 0u) << c.text;
    value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | correct[10 + i];
    if (!c.extSync) {
      // Until external sync is reached the command byte is set to 0, a no-operation that slaves do
      // not act on, so no unfounded time gets written.
      EXPECT_EQ(correct[0], 0) << c.text;
      continue;
    }
    EXPECT_EQ(correct[0], 2) << c.text;
    const int64_t step = c.steps == 0 ? 0 : (c.correction < 0 ? -ECAT_DC_STEP_PRESET : ECAT_DC_STEP_PRESET);
    // Tracked time plus one period plus the step. With T = 1 ms that is 4001 ms, moved by one
    // ECAT_DC_STEP_PRESET up or down, or not moved when no steps are left.
    EXPECT_EQ(value, 4000 * kMs + kMs + static_cast<uint64_t>(step)) << c.text;
  }
}

// While a frame is sent again the update command must not act a second time, so resendBegin sets
// its command byte to 0 and resendEnd puts it back. Using both 8 and 13 shows that the restored
// value is the command's own and not a constant.
TEST(DcFill, SafetyFrameHooksParkAndRestoreTheCommandByte) {
  const struct {
    uint8_t cmd;
  } cases[] = {{8}, {13}};
  for (const auto& c : cases) {
    DcMaster m;
    m.Slave(1001, true, true);
    m.Frame({{c.cmd, 0x0910}});
    ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u);
    EcatDCSyncRestartTracking(m.dc(), 4000 * kMs);
    uint8_t frame[10 + 8] = {c.cmd};
    m.dc()->updateCmd->dataPosition = frame + 10;
    m.master()->hooks->dc->resendBegin(m.dc());
    EXPECT_EQ(frame[0], 0) << int{c.cmd};
    m.master()->hooks->dc->resendEnd(m.dc());
    EXPECT_EQ(frame[0], c.cmd) << int{c.cmd};
  }
}

// ---- Queries ----

TEST(DcQueries, OffOrUnsynchronisedBlocksAnswerWithCodes) {
  // Without a DC slave the mode is OFF. The time query then answers 0x8004 and the deviation query
  // 0x8043, and the calls through the hook table or the master give the same codes as the direct
  // ones.
  DcMaster m;
  m.Slave(1001, false, false);
  ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u);
  uint64_t time = 0;
  EXPECT_EQ(EcatDCSyncGetDCTime(m.dc(), &time), 0x8004u);
  EXPECT_EQ(m.master()->hooks->dc->getDcTime(m.dc(), &time), 0x8004u);
  int64_t deviation = 0;
  EXPECT_EQ(EcatDCSyncGetError(m.dc(), &deviation), 0x8043u);
  EXPECT_EQ(EcatMasterGetDCMasterShiftTime(m.master(), &deviation), 0x8043u);
  EXPECT_EQ(EcatMasterGetDCMasterShiftTime(m.master(), nullptr), 0x8015u);

  DcMaster master;
  master.Slave(1001, true, false);
  master.Frame({{8, 0x0910}});
  ASSERT_EQ(EcatDCSyncHookPostInit(master.dc()), 0u);
  master.master()->cycleTimeNs = kMs;
  ASSERT_EQ(EcatDCSyncHookMasterStart(master.dc()), 0u);
  EcatDCSyncRestartTracking(master.dc(), 4000 * kMs);
  uint8_t frame[18] = {};
  master.dc()->updateCmd->dataPosition = frame + 10;
  EcatDCSyncHookFillCmd(master.dc(), master.dc()->updateCmd);
  EXPECT_EQ(EcatDCSyncGetError(master.dc(), &deviation), 0u);
  // One fill without an answer is normal, since the frame may still be under way. A second one
  // means that an answer did not come, and the deviation no longer counts as valid.
  EcatDCSyncHookFillCmd(master.dc(), master.dc()->updateCmd);
  EXPECT_EQ(EcatDCSyncGetError(master.dc(), &deviation), 0x8043u);  // two fills, no answer
  // The block takes one answer per master cycle, so the counter has to move before the parse hook
  // is called directly.
  ++master.master()->cycleCounter;
  // Feeds back the bytes that the fill wrote. The accepted answer makes the deviation valid again.
  ASSERT_EQ(EcatDCSyncHookParseCmd(master.dc(), master.dc()->updateCmd, frame + 10, 8, 1), 0u);
  EXPECT_EQ(EcatDCSyncGetError(master.dc(), &deviation), 0u);
}

TEST(DcQueries, StartTimeOfCyclicOperation) {
  DcMaster m;
  m.Slave(1001, true, true);
  m.Frame({{13, 0x0910}});
  ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u);
  m.dc()->mode = ECAT_DC_MODE_EXTERNAL_MASTER;  // binds nothing
  m.master()->cycleTimeNs = kMs;
  ASSERT_EQ(EcatDCSyncHookMasterStart(m.dc()), 0u);
  EcatDCSyncRestartTracking(m.dc(), 4000 * kMs);
  ++m.master()->cycleCounter;
  // 2000 ns past a multiple of T is near the lower boundary, so the cycle start is 4001 ms.
  const uint64_t answer = 4001 * kMs + 2000;
  uint8_t data[8];
  // Writes the time low byte first, the order in which the parse reads it.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(answer >> (8 * i));
  ASSERT_EQ(EcatDCSyncHookParseCmd(m.dc(), m.dc()->updateCmd, data, 8, 1), 0u);
  // Cycle start plus the derived shift of 100 us plus a lead of 100 ms: 4001 + 0.1 + 100 = 4101.1
  // ms. The 2000 ns of the answer must not show up in it.
  EXPECT_EQ(EcatDCSyncGetStartTimeCyclicOperation(m.dc()), 4001 * kMs + 100000 + 100 * kMs);
  EXPECT_EQ(m.master()->hooks->dc->startTimeCyclicOperation(m.dc()), 4001 * kMs + 100000 + 100 * kMs);
}

// ---- Transition gate ----

TEST(DcGate, RefusesUntilTheDeadlinesPass) {
  // The gate holds a DC slave back on the way to Safe-Operational or Operational until the clocks
  // are ready or a deadline of 1 s has passed. With dcType 1 the wait for the propagation delays
  // comes first with its own second, so the refusal lasts 2 s.
  struct Case {
    const char* text;
    bool dcSlave;
    uint16_t dcType;
    bool synchronised;
    uint8_t target;
    uint64_t refusedForNs;  // 0: allowed at once
    std::vector<const char*> lines;
  };
  const uint64_t s = 1000 * kMs;
  const Case cases[] = {
      {"not a DC slave", false, 0, false, ECAT_STATE_OP, 0, {}},
      {"to Pre-Operational", true, 0, false, ECAT_STATE_PREOP, 0, {}},
      {"not synchronised", true, 0, false, ECAT_STATE_OP, s, {"DC Sync: internal sync init timeout elapsed."}},
      {"delays and sync", true, 1, false, ECAT_STATE_SAFEOP, 2 * s,
       {"DC Sync: propagation delay init timeout elapsed.", "DC Sync: internal sync init timeout elapsed."}},
      {"synchronised", true, 0, true, ECAT_STATE_OP, 0, {}},
  };
  for (const Case& c : cases) {
    DcMaster m;
    EcatSlave* reference = m.Slave(1001, true, true);
    EcatSlave* slave = m.Slave(1002, c.dcSlave, false);
    m.Frame({{8, 0x0910}});
    m.master()->dcType = c.dcType;
    ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u) << c.text;
    if (c.synchronised) EcatDCSyncRestartTracking(m.dc(), 4000 * kMs);
    (void)reference;
    m.Lines();
    // The clock is shared and not reset between cases, so times are measured from here.
    const uint64_t begin = g_now;
    uint64_t refusedUntil = begin;
    // Ask every 100 ms for 3 s.
    for (int i = 0; i <= 30; ++i) {
      uint8_t allowed = 9;
      ASSERT_EQ(EcatDCSyncAllowTransition(m.dc(), slave, c.target, &allowed), 0u) << c.text;
      if (allowed == 0) refusedUntil = g_now;
      // Each case stops at the first permission, so refusedUntil keeps the time of the last
      // refusal.
      if (allowed == 1) break;
      g_now += 100 * kMs;
    }
    // The last refusal is one polling step before the deadline: with 1000 ms, the asks at 0 to 900
    // ms are refused and the one at 1000 ms is allowed.
    EXPECT_EQ(refusedUntil - begin, c.refusedForNs == 0 ? 0 : c.refusedForNs - 100 * kMs) << c.text;
    const auto lines = m.Lines();
    // Comparing the number of lines shows that a deadline is reported once and that waiting traces
    // nothing.
    EXPECT_EQ(lines.size(), c.lines.size()) << c.text;
    for (const char* line : c.lines) EXPECT_TRUE(m.Traced(lines, line)) << c.text << ": " << line;
  }
}

// ---- Resets ----

TEST(DcResets, FlagsSetTheirStatusBitsAndCodes) {
  // Each flag bit resets one state: 1 the internal sync, 2 the external sync, 4 the delay
  // measurement. It raises the matching status bit with its own code and leaves the other two
  // states as they were.
  struct Case {
    uint32_t flags;
    uint32_t bits;
    uint32_t code;
  };
  const Case cases[] = {{1, ECAT_DC_STATUS_SYNC, 0x9012},
                        {2, ECAT_DC_STATUS_EXTERNAL, 0x9013},
                        {4, ECAT_DC_STATUS_DELAY, 0x9014}};
  for (const Case& c : cases) {
    DcMaster m;
    m.Slave(1001, true, true);
    m.Frame({{8, 0x0910}});
    ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u);
    EcatDCSyncRestartTracking(m.dc(), 4000 * kMs);
    EcatDCSyncSetExtSyncState(m.dc(), 1);
    m.dc()->delaysMeasured = 1;
    // All three states are on and the status word is empty, so any bit found afterwards comes from
    // this one reset.
    m.dc()->status = 0;
    ASSERT_EQ(EcatDCSyncReset(m.dc(), c.flags), 0u);
    uint32_t code = 0;
    EXPECT_EQ(EcatDCSyncGetStatus(m.dc(), &code), c.bits) << c.flags;
    EXPECT_EQ(code, c.code) << c.flags;
    EXPECT_EQ(EcatDCSyncGetSyncState(m.dc()), (c.flags & 1) != 0 ? 0 : 1) << c.flags;
    EXPECT_EQ(EcatDCSyncGetExtSyncState(m.dc()), (c.flags & 2) != 0 ? 0 : 1) << c.flags;
    EXPECT_EQ(EcatDCSyncGetPropDelayInitState(m.dc()), (c.flags & 4) != 0 ? 0 : 1) << c.flags;
    // Losing the internal sync also marks the slave descriptors, which the other two resets are
    // not checked for.
    if ((c.flags & 1) != 0) {
      EXPECT_EQ(m.dc()->slaves[0].status, 0x9011u);
    }
  }
}

TEST(DcResets, SlaveResetsAndTheReferenceFallingToInit) {
  DcMaster m;
  EcatSlave* reference = m.Slave(1001, true, true);
  EcatSlave* follower = m.Slave(1002, true, false);
  m.Frame({{13, 0x0910}});
  ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u);
  EcatDCSyncRestartTracking(m.dc(), 4000 * kMs);
  // Set by hand, since no initialisation commands run here. The resets below need something to
  // clear.
  for (uint16_t i = 0; i < m.dc()->slaveCount; ++i) m.dc()->slaves[i].initialised = 1;

  // Resetting a follower touches its own descriptor alone, and the block stays synchronised.
  // Descriptor 1 is the follower because it was added second.
  ASSERT_EQ(EcatDCSyncResetSlaveDC(m.dc(), follower, 1), 0u);
  EXPECT_EQ(m.dc()->slaves[1].initialised, 0);
  EXPECT_EQ(m.dc()->slaves[1].status, 0x8043u);
  EXPECT_EQ(m.dc()->slaves[0].initialised, 1);
  EXPECT_EQ(EcatDCSyncGetSyncState(m.dc()), 1);

  // Without the reference no slave has a clock to follow, so its reset marks both descriptors and
  // ends the synchronisation of the whole block.
  ASSERT_EQ(EcatDCSyncResetSlaveDC(m.dc(), reference, 1), 0u);
  EXPECT_EQ(m.dc()->slaves[0].status, 0x9015u);
  EXPECT_EQ(m.dc()->slaves[1].status, 0x9015u);
  EXPECT_EQ(EcatDCSyncGetSyncState(m.dc()), 0);
  uint32_t code = 0;
  EXPECT_EQ(EcatDCSyncGetStatus(m.dc(), &code) & ECAT_DC_STATUS_SYNC, ECAT_DC_STATUS_SYNC);
  EXPECT_EQ(code, 0x9016u);

  // Added after post init and without DC, so it has no descriptor and the reset is refused with
  // 0x901A.
  EcatSlave* plain = m.Slave(1003, false, false);
  EXPECT_EQ(EcatDCSyncResetSlaveDC(m.dc(), plain, 1), 0x901Au);

  // The reference falling to Init resets everything.
  EcatDCSyncRestartTracking(m.dc(), 4000 * kMs);
  EcatDCSyncSetExtSyncState(m.dc(), 1);
  m.dc()->delaysMeasured = 1;
  // The three states were switched on again just above, so this one call has to clear each of them
  // and leave the full status word.
  ASSERT_EQ(EcatDCSyncHookSlaveStateChange(m.dc(), reference, ECAT_STATE_INIT), 0u);
  EXPECT_EQ(EcatDCSyncGetSyncState(m.dc()), 0);
  EXPECT_EQ(EcatDCSyncGetExtSyncState(m.dc()), 0);
  EXPECT_EQ(EcatDCSyncGetPropDelayInitState(m.dc()), 0);
  EXPECT_EQ(EcatDCSyncGetStatus(m.dc(), nullptr), ECAT_DC_STATUS_ALL);
}

// Keeps the event code and its first argument, which is the slave address for slave events and the
// status word for status events. The other two arguments are dropped.
struct Event {
  uint32_t code;
  uint32_t a1;
  // Lets EXPECT_EQ compare whole vectors of events, so order and number are checked along with the
  // content.
  bool operator==(const Event&) const = default;
};

uint32_t RecordEvent(void* user, uint32_t code, uint32_t a1, uint32_t, uint32_t) {
  static_cast<std::vector<Event>*>(user)->push_back({code, a1});
  return 0;
}

TEST(DcResets, StatusChangesRaiseTheirEvents) {
  DcMaster m;
  // These addresses come back as the first argument of the slave events, which tells the two
  // slaves apart.
  EcatSlave* reference = m.Slave(0x1001, true, true);
  EcatSlave* follower = m.Slave(0x1002, true, false);
  m.Frame({{13, 0x0910}});
  ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u);
  std::vector<Event> events;
  EcatObject* object = nullptr;
  ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &object), 0u);
  EcatObjectRegCallback(object, ECAT_EVENTHANDLER_EVENTSEND);
  EcatObjectAttach(object, ECAT_EVENTHANDLER_EVENTSEND, EcatObjectCallbackOf(&RecordEvent), &events,
                   ECAT_OBJECT_DEFAULT_PRIORITY);
  m.master()->object = object;
  struct Step {
    const char* text;
    // A plain function pointer, so the lambdas capture nothing and get the block and both slaves
    // as arguments.
    void (*act)(EcatDCSync*, EcatSlave* reference, EcatSlave* follower);
    std::vector<Event> events;
  };
  // The steps run on one block, each starting from the state the last one left. The first clears
  // the delay bit too, otherwise the status word could not fall to 0 when sync returns, which is
  // the value the cleared event carries. The reference reset reports both slaves first and the
  // block's status after them.
  const Step steps[] = {
      {"synchronised, external sync: no event",
       [](EcatDCSync* dc, EcatSlave*, EcatSlave*) {
         EcatDCSyncRestartTracking(dc, 4000 * kMs);
         EcatDCSyncSetExtSyncState(dc, 1);
         // What the delay measurement leaves behind.
         __atomic_and_fetch(&dc->status, ~ECAT_DC_STATUS_DELAY, __ATOMIC_ACQ_REL);
       },
       {}},
      {"follower reset", [](EcatDCSync* dc, EcatSlave*, EcatSlave* f) { EcatDCSyncResetSlaveDC(dc, f, 1); },
       {{ECAT_EVENT_DC_SLAVE_NOT_SYNC, 0x1002}}},
      {"reference reset",
       [](EcatDCSync* dc, EcatSlave* r, EcatSlave*) { EcatDCSyncResetSlaveDC(dc, r, 1); },
       {{ECAT_EVENT_DC_SLAVE_ERROR, 0x1001}, {ECAT_EVENT_DC_SLAVE_ERROR, 0x1002}, {ECAT_EVENT_DC_STATUS_ERROR, 1}}},
      {"synchronised again: cleared", [](EcatDCSync* dc, EcatSlave*, EcatSlave*) {
         EcatDCSyncRestartTracking(dc, 5000 * kMs);
       },
       {{ECAT_EVENT_DC_STATUS_CLEARED, 0}}},
      {"external sync lost", [](EcatDCSync* dc, EcatSlave*, EcatSlave*) { EcatDCSyncReset(dc, 2); },
       {{ECAT_EVENT_DC_STATUS_EXT_LOST, ECAT_DC_STATUS_EXTERNAL}}},
  };
  for (const Step& s : steps) {
    // Forgets the events of the previous step, so each step is compared with its own.
    events.clear();
    s.act(m.dc(), reference, follower);
    EXPECT_EQ(events, s.events) << s.text;
  }
  // The master lets go of the object before it is destroyed, so nothing done later can raise an
  // event through a dead pointer.
  m.master()->object = nullptr;
  EcatObjectDestroy(object);
}

}  // namespace
