// Diagnostics of a started master against a simulated segment in step mode:
// latching, the pass's slave checks and their traces, the error counters,
// the records and the cached-or-direct DL queries; and the scan's forced
// identification, counted per master.
#include "src_impl/ecatmaster_impl/ecatmasterdiag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_sm_test::Eni;
using ecat_sm_test::Event;
using ecat_sm_test::InitCmd;
using ecat_sm_test::Options;
using ecat_sm_test::PlainEni;
using ecat_sm_test::PlainSlave;
using ecat_sm_test::Sent;
using ecat_sm_test::SmBench;

// One worker pass with a full identification, on virtual time.
void FullPass(SmBench& bench) {
  EcatMaster* m = bench.Master();
  EcatMasterSetRescanTimeout(m, 1);
  // Two milliseconds in nanoseconds, which is more than the rescan timeout of 1 ms set above, so
  // the scan is due when the worker's tasks run.
  bench.Advance(2000000);
  EcatMasterRescanRequest(m);
  // The worker's tasks wait for frames, so they run through the bench, which drives the simulated
  // segment meanwhile.
  bench.Run([&] { return EcatMasterProcessWorkerTasks(m); });
}



// Reading has a side effect: the first call after a pass uses up the result bit. The tests below
// therefore count their calls of this helper.
uint32_t Query(EcatMaster* m) {
  uint32_t bits = 0;
  EXPECT_EQ(EcatMasterGetDiagnosticState(m, &bits), 0u);
  return bits;
}

TEST(EcatMasterDiag, APassResultIsHandedOutOnceThenLatched) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  FullPass(bench);
  // Set by hand after the pass, as the cycle would do it, so that the result contains one more bit
  // to follow through the latch.
  __atomic_fetch_or(&m->diagnosticBits, ECAT_MASTER_DIAG_CYCLIC_ERROR, __ATOMIC_ACQ_REL);
  const uint32_t first = Query(m);
  EXPECT_EQ(first, ECAT_MASTER_DIAG_RESULT | ECAT_MASTER_DIAG_CYCLIC_ERROR);
  // Asked twice to show that the latched bit does not wear off with reading; just the result bit
  // is gone.
  EXPECT_EQ(Query(m), ECAT_MASTER_DIAG_CYCLIC_ERROR);
  EXPECT_EQ(Query(m), ECAT_MASTER_DIAG_CYCLIC_ERROR);
  // Bits of the cycle meanwhile add to the latched ones.
  __atomic_fetch_or(&m->diagnosticBits, ECAT_MASTER_DIAG_DEFAULTS, __ATOMIC_ACQ_REL);
  EXPECT_EQ(Query(m), ECAT_MASTER_DIAG_CYCLIC_ERROR | ECAT_MASTER_DIAG_DEFAULTS);
  // The next pass hands out its own result; the old latched bits go.
  FullPass(bench);
  // The query before this pass had no result to hand out and so left the live word alone.
  // ECAT_MASTER_DIAG_DEFAULTS is therefore still live and joins the new result, while the cyclic
  // error existed in the latch alone and is replaced.
  EXPECT_EQ(Query(m), ECAT_MASTER_DIAG_RESULT | ECAT_MASTER_DIAG_DEFAULTS);
  EXPECT_EQ(Query(m), ECAT_MASTER_DIAG_DEFAULTS);
  EXPECT_EQ(EcatMasterGetDiagnosticState(m, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST(EcatMasterDiag, QueryBitsJoinTheResult) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  // Gives the lock holder a non-null address; there is no real user object behind it.
  int holder = 0;
  struct Case {
    const char* text;
    std::function<void()> set;
    std::function<void()> undo;
    uint32_t bit;
  };
  const Case cases[] = {
      {"bus not online with a result", [&] { m->busOnline = 0; }, [&] { m->busOnline = 1; },
       ECAT_MASTER_DIAG_BUS_MISMATCH},
      {"outputs-not-sent warning", [&] { m->outputsNotSentWarning = 1; }, [&] { m->outputsNotSentWarning = 0; },
       ECAT_MASTER_DIAG_OUTPUTS_NOT_SENT},
      {"locked by a user", [&] { m->lockHolder = reinterpret_cast<EcatUser*>(&holder); },
       [&] { m->lockHolder = nullptr; }, ECAT_MASTER_DIAG_USER_LOCKED},
  };
  for (const Case& c : cases) {
    // Each case starts with a pass of its own. The mismatch bit needs a waiting result, and a
    // query that hands out a result ignores the latch, so bits of the case before cannot leak in.
    FullPass(bench);
    ASSERT_EQ(m->busOnline, 1u) << c.text;
    c.set();
    EXPECT_EQ(Query(m) & ~ECAT_MASTER_DIAG_RESULT, c.bit) << c.text;
    // Undone before the next pass, because the cases share one bench and the next one expects its
    // own bit alone.
    c.undo();
  }
}

// The three faults reach the three findings of the slave check. The printed addresses are decimal:
// 4098 is 0x1002, the slave at index 1, and 4099 is 0x1003, the one at index 2.
TEST(EcatMasterDiag, SlaveFaultsAreTracedOnceUntilRead) {
  struct Case {
    // The index in slave is the one queried for its bits; line is the exact trace text expected
    // from it.
    const char* text;
    std::function<void(SmBench&)> fault;
    uint16_t slave;
    uint32_t bits;
    const char* line;
  };
  const Case cases[] = {
      {"wrong vendor id", [](SmBench& b) { b.Master()->slaves[1]->vendorId = 7; }, 1, ECAT_SLAVE_DIAG_WRONG_CONFIG,
       "Wrong slave 4098(fix. address.) configuration."},
      {"a slave in another state",
       [](SmBench& b) {
         const uint8_t preop[1] = {ECAT_STATE_PREOP};
         b.Segment().Write(1, 0x0130, preop);
       },
       1, ECAT_SLAVE_DIAG_WRONG_STATE, "Wrong slave 4098(fix. address.) state."},
      {"the last slave powered off", [](SmBench& b) { b.Segment().SetPowered(2, false); }, 2, ECAT_SLAVE_DIAG_OFFLINE,
       "Slave 4099(fix. address.) offline."},
  };
  for (const Case& c : cases) {
    SmBench bench(Options(PlainEni(3)));
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* m = bench.Master();
    bench.Params().autoscanSii = 1;
    bench.RefuseTransitions();
    // A pass on the healthy bus first. Its bits stay unread, so the trace expected later comes
    // from a bit that was not there before, not from a read mark.
    FullPass(bench);
    c.fault(bench);
    // Drops what start-up and the first pass have traced, so the counts below cover the fault
    // alone.
    bench.TakeTrace();
    for (int pass = 0; pass < 3; ++pass) FullPass(bench);
    // Three passes see the same fault but give one line: from the second pass on, the bit is
    // already in the slave's unread word.
    EXPECT_EQ(ecat_test::LinesWith(bench.TakeTrace(), c.line), 1u) << c.text;
    uint32_t bits = 0;
    uint32_t identity[4] = {};
    ASSERT_EQ(EcatMasterGetSlaveDiagnosticStates(m, nullptr, 1, &c.slave, &bits, identity), 0u) << c.text;
    // Compared through the mask, since a fault may bring other findings with it and unread bits
    // pile up over the passes.
    EXPECT_EQ(bits & c.bits, c.bits) << c.text;
    // Read: the next pass reports it anew.
    FullPass(bench);
    EXPECT_EQ(ecat_test::LinesWith(bench.TakeTrace(), c.line), 1u) << c.text;
  }
}

TEST(EcatMasterDiag, IdentityComesFromTheBusOrTheConfiguration) {
  SmBench bench(Options(PlainEni(2)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  // The serial number is the one field that differs between configuration and bus, so it shows
  // which source answered: 0x55 or 0.
  m->slaves[1]->serialNo = 0x55;  // the configuration's; the bus has none
  bench.Params().autoscanSii = 1;
  FullPass(bench);
  struct Case {
    const char* text;
    uint8_t sii;
    uint16_t index;
    uint32_t bits;
    uint32_t identity[4];
  };
  const Case cases[] = {
      {"from the scan record", 1, 1, 0, {2, 101, 0, 0}},
      {"configured", 0, 1, 0, {2, 101, 0, 0x55}},
      {"invalid index", 1, 2, ECAT_SLAVE_DIAG_INVALID_INDEX, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    bench.Params().autoscanSii = c.sii;
    // Filled with values that no case expects, so an entry the query failed to write would show.
    uint32_t bits = 0xFF;
    uint32_t identity[4] = {9, 9, 9, 9};
    ASSERT_EQ(EcatMasterGetSlaveDiagnosticStates(m, nullptr, 1, &c.index, &bits, identity), 0u) << c.text;
    // The state bit is left out of the comparison, as this test is about identities and not about
    // the slaves' states.
    EXPECT_EQ(bits & ~ECAT_SLAVE_DIAG_WRONG_STATE, c.bits) << c.text;
    EXPECT_EQ(std::vector<uint32_t>(identity, identity + 4), std::vector<uint32_t>(c.identity, c.identity + 4))
        << c.text;
  }
  ECAT_SLAVE_DIAGNOSTIC_INFO records[2];
  // One valid and one invalid index in the same call: the invalid one must not stop the call or
  // spoil the record beside it.
  const uint16_t indexes[2] = {1, 5};
  ECAT_MASTER_DIAGNOSTIC_INFO info;
  ASSERT_EQ(EcatMasterGetDiagnostics(m, &info, 2, indexes, records), 0u);
  EXPECT_EQ(records[0].vendorId, 2u);
  EXPECT_EQ(records[0].productCode, 101u);
  EXPECT_EQ(records[1].diagnosticBits, ECAT_SLAVE_DIAG_INVALID_INDEX);
  EXPECT_EQ(records[1].vendorId, 0u);
  EXPECT_EQ(info.networkState, 0u);
  EXPECT_EQ(info.mainSideCount, 2u);
  EXPECT_EQ(info.redundantSideCount, 0u);
  EXPECT_EQ(EcatMasterGetDiagnostics(m, nullptr, 1, nullptr, records), ECAT_E_INVALIDPOINTER);
}

// The 20 bytes of 0x0300 as the slave's counters, the record's bytes and
// the counter events.
TEST(EcatMasterDiag, ErrorCountersLandInTheirPlaces) {
  // The record bytes follow from the layout: the identity ends at byte 19, the port counters start
  // at 20 with three bytes per port, the forwarded errors at 32, and the last two counters sit at
  // 36 and 37. Lost link of port 3 is register byte 16 + 3 = 19 and record byte 20 + 3 * 3 + 2 =
  // 31.
  struct Case {
    const char* text;
    uint16_t reg;        // offset in 0x0300..0x0313
    std::size_t record;  // byte of the 40-byte record
    uint32_t event;      // 0: none checked
    // The four counters of a port as the event carries them, from the low byte up: RX error,
    // invalid frame, lost link, forwarded RX error. The two cases with 0 do not check this
    // argument.
    uint32_t packed;
  };
  const Case cases[] = {
      {"port 0 RX error", 1, 20, 0x20070008u, 0x5u},
      {"port 0 invalid frame", 0, 21, 0x20070008u, 0x5u << 8},
      {"port 1 RX error", 3, 23, 0x20070009u, 0x5u},
      {"port 3 invalid frame", 6, 30, 0x2007000Bu, 0x5u << 8},
      {"port 2 forwarded RX error", 10, 34, 0x2007000Au, 0x5u << 24},
      {"port 0 lost link", 16, 22, 0x20070008u, 0x5u << 16},
      {"port 3 lost link", 19, 31, 0x2007000Bu, 0x5u << 16},
      {"processing unit", 12, 36, 0x2007000Cu, 0},
      {"PDI", 13, 37, 0x2007000Du, 0},
  };
  for (const Case& c : cases) {
    SmBench bench(Options(PlainEni(2)));
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* m = bench.Master();
    const uint8_t value[1] = {5};
    bench.Segment().Write(1, static_cast<uint16_t>(0x0300 + c.reg), value);
    // Empties the event list, so what is found below was caused by the register read.
    bench.TakeEvents();
    EXPECT_EQ(bench.Run([&] { return EcatMasterReadSlavesDiagnosticRegisters(m); }), 0u) << c.text;
    ECAT_SLAVE_DIAGNOSTIC_INFO record;
    const uint16_t index = 1;
    ASSERT_EQ(EcatMasterGetDiagnostics(m, nullptr, 1, &index, &record), 0u) << c.text;
    uint8_t bytes[sizeof record];
    std::memcpy(bytes, &record, sizeof record);
    // Starts behind the diagnostic bits. Demanding zero in all the other counter bytes catches a
    // value that lands in the right place and in a wrong one too.
    for (std::size_t b = 4; b < sizeof bytes; ++b) {
      if (b >= 4 && b < 20) continue;  // identity
      EXPECT_EQ(bytes[b], b == c.record ? 5u : 0u) << c.text << " byte " << b;
    }
    const std::vector<Event> events = bench.EventsOf(c.event);
    // Exactly one event: the other slave's counters read 0 and must not raise it as well.
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].a1, m->slaves[1]->fixedAddress) << c.text;
    if (c.packed != 0) {
      EXPECT_EQ(events[0].a2, c.packed) << c.text;
    }
  }
}

TEST(EcatMasterDiag, DlStatusFromTheCacheOrTheBus) {
  SmBench bench(Options(PlainEni(3)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  // Station addresses are set on the way to Pre-Op.
  ASSERT_EQ(EcatMasterSetRequestState(m, ECAT_STATE_PREOP), 0u);
  bench.PassesUntil(ECAT_STATE_PREOP, 50);
  // The expected values are read from the segment itself, low byte first, so the test does not
  // depend on how the simulated links are set.
  std::vector<uint16_t> onBus(3);
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<uint8_t> bytes(2);
    bench.Segment().Read(k, 0x0110, bytes);
    onBus[k] = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  }
  // Empties the caches and then fills one with a value the bus does not hold. An answer of 0xBEEF
  // can only come from the cache, the other two only from the bus.
  for (uint16_t i = 0; i < 3; ++i) EcatSlaveResetDLStatus(m->slaves[i]);
  EcatSlaveSetDLStatus(m->slaves[1], 0xBEEF);
  const uint16_t positions[3] = {0, 1, 2};
  uint16_t statuses[3] = {};
  EXPECT_EQ(bench.Run([&] { return EcatMasterGetDLStatus(m, 3, positions, statuses); }), 0u);
  // The cached answer lies between two direct ones, which checks that the values read for
  // positions 0 and 2 go back to slots 0 and 2.
  EXPECT_EQ(std::vector<uint16_t>(statuses, statuses + 3), (std::vector<uint16_t>{onBus[0], 0xBEEF, onBus[2]}));
  // By fixed address, 0xFFFF left out.
  const uint16_t addresses[3] = {0x1003, 0xFFFF, 0x1002};
  EXPECT_EQ(bench.Run([&] { return EcatMasterGetDLStatusByFixAddress(m, 3, addresses, statuses); }), 0u);
  EXPECT_EQ(std::vector<uint16_t>(statuses, statuses + 3), (std::vector<uint16_t>{onBus[2], 0, 0xBEEF}));
  EXPECT_EQ(EcatMasterGetDLStatus(m, 0, positions, statuses), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetDLStatus(m, 3, nullptr, statuses), ECAT_E_INVALIDPOINTER);
  EcatDLInfo info[3];
  EXPECT_EQ(bench.Run([&] { return EcatMasterGetDLInfo(m, 3, positions, info); }), 0u);
}

TEST(EcatMasterDiag, PositionsAndCounts) {
  SmBench bench(Options(PlainEni(3)));
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  // Taken off the bus by hand; its position must come back as 0xFFFF while the call still
  // succeeds.
  EcatSlaveSetActiveIndexPos(m->slaves[2], ECAT_SLAVE_NOT_PLACED);
  const uint16_t indexes[3] = {0, 1, 2};
  uint16_t positions[3] = {};
  ASSERT_EQ(EcatMasterGetSlaveActiveIndexPos(m, 3, indexes, positions), 0u);
  EXPECT_EQ(std::vector<uint16_t>(positions, positions + 3), (std::vector<uint16_t>{0, 1, 0xFFFF}));
  const uint16_t beyond = 3;
  EXPECT_EQ(EcatMasterGetSlaveActiveIndexPos(m, 1, &beyond, positions), ECAT_E_INVALIDARG);
  // The last scan's count with "ss.autoscan.count", else a fresh one.
  m->mainSideCount = 9;
  bench.Params().autoscanCount = 1;
  uint16_t count = 0;
  EXPECT_EQ(EcatMasterScanSlaveCount(m, &count), 0u);
  EXPECT_EQ(count, 9u);
  bench.Params().autoscanCount = 0;
  EXPECT_EQ(bench.Run([&] { return EcatMasterScanSlaveCount(m, &count); }), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(EcatMasterScanSlaveCount(m, nullptr), ECAT_E_INVALIDPOINTER);
}

// Station-address reads are the mark of a full identification.
std::size_t Identifications(SmBench& bench) {
  std::size_t reads = 0;
  // Taking the frames also empties the list, so a call counts what was sent since the call before.
  for (const auto& frame : bench.TakeSent())
    for (const Sent& d : frame)
      if (d.cmd == ECAT_CMD_APRD && d.ado == 0x0010) ++reads;
  return reads;
}

// Unchanged DL statuses end a scan early; every 102nd such scan of a master
// runs the full identification. Another master's scans do not count.
TEST(EcatMasterDiag, ForcedIdentificationCountsPerMaster) {
  // Runs scans without a rescan request, so the early end stays possible, and returns how many of
  // them identified. A scan counts once however many slaves it read.
  auto quickScans = [](SmBench& bench, int scans) {
    EcatMaster* m = bench.Master();
    EcatMasterSetRescanTimeout(m, 1);
    std::size_t identified = 0;
    for (int k = 0; k < scans; ++k) {
      bench.Advance(2000000);
      bench.Run([&] { return EcatMasterScanActiveSlaves(m); });
      identified += Identifications(bench) > 0 ? 1 : 0;
    }
    return identified;
  };
  {
    SmBench first(Options(PlainEni(1)));
    ASSERT_TRUE(first.Ready());
    // The full pass gives the scans something to compare with; its own identification frames are
    // then thrown away.
    FullPass(first);
    first.TakeSent();
    // 60 early-ended scans on a master that is gone before the second one starts. Were the counter
    // shared, the second master's 42nd scan would be the 102nd overall and the check for 101 scans
    // below would fail.
    EXPECT_EQ(quickScans(first, 60), 0u);
  }
  SmBench second(Options(PlainEni(1)));
  ASSERT_TRUE(second.Ready());
  FullPass(second);
  second.TakeSent();
  // The two checks enclose the limit: none of the first 101 scans identifies, and the very next
  // one does.
  EXPECT_EQ(quickScans(second, 101), 0u);
  EXPECT_EQ(quickScans(second, 1), 1u);
}

}  // namespace
