// Target: the master's CPU time per 1 ms cycle in Operational, and per
// slave, for 3 and 16 slaves exchanging process data with a threaded
// in-process segment; with the RT period the master's statistics report.
// Reported, not asserted: the process CPU time includes the simulated
// segment's thread, so the figures bound the master's share from above.
// Also, while such a master runs: one diagnostics query of 64 slaves, and
// one fetch of 256 frame-logger records (each holds the lock the cycle's
// steps share for one copy of its records).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/threaded_driver.h"
#include "ecatmqel/ecatmqel.h"
#include "qel_test_support/broker_fixture.h"

namespace {

constexpr EcatDrvChar kAdapter[] = {'s', 'i', 'm', 0};
constexpr uint8_t kOperational = 8;
constexpr uint32_t kImageStart = 26;  // first process-data byte in both images

std::string Hex16(uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x%02x", value & 0xFFu, (value >> 8) & 0xFFu);
  return text;
}
std::string Hex32(uint32_t value) { return Hex16(value & 0xFFFFu) + Hex16(value >> 16); }

std::string InitCmd(const char* transitions, int cmd, uint32_t adp, uint32_t ado, const std::string& data,
                    const std::string& validate = "") {
  std::string text = "<InitCmd>";
  for (const char* t = transitions; *t != 0; t += 2) text += "<Transition>" + std::string(t, 2) + "</Transition>";
  if (cmd == 5 && ado == 0x120) text += "<Requires>frame</Requires>";
  text += "<Cmd>" + std::to_string(cmd) + "</Cmd><Adp>" + std::to_string(adp) + "</Adp><Ado>" +
          std::to_string(ado) + "</Ado><Data>" + data + "</Data>";
  if (!validate.empty()) {
    text += "<Validate><Data>" + validate + "</Data><DataMask>1f00</DataMask><Timeout>3000</Timeout></Validate>";
  }
  return text + "<Cnt>1</Cnt></InitCmd>";
}

// AL control and status check of one state change.
std::string AlChange(const char* transitions, uint32_t station, uint32_t state) {
  return InitCmd(transitions, 5, station, 0x120, Hex16(state)) +
         InitCmd(transitions, 4, station, 0x130, "0000", Hex16(state));
}

// `slaves` slaves without mailboxes, each with 4 output and 8 input bytes,
// all in one LRW: outputs of every slave first, then their inputs.
std::string Eni(uint32_t slaves) {
  const uint32_t length = 12 * slaves;
  std::string eni =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EtherCATConfig Version=\"1.3\"><Config><Master><Info>"
      "<Name>bench</Name><Destination>ffffffffffff</Destination><Source>001122334455</Source>"
      "<EtherType>a488</EtherType></Info><MaxFrameSize>1514</MaxFrameSize></Master>";
  for (uint32_t i = 0; i < slaves; ++i) {
    const uint32_t station = 1001 + i;
    const uint32_t outputs = 0x10000 + 4 * i, inputs = 0x10000 + 4 * slaves + 8 * i;
    const uint32_t outBit = 8 * (kImageStart + 4 * i), inBit = 8 * (kImageStart + 4 * slaves + 8 * i);
    eni += "<Slave><Info><Name>S" + std::to_string(i) + "</Name><PhysAddr>" + std::to_string(station) +
           "</PhysAddr><AutoIncAddr>" + std::to_string((0x10000 - i) & 0xFFFFu) +
           "</AutoIncAddr><VendorId>#x00000E51</VendorId><ProductCode>#x00000101</ProductCode>"
           "<RevisionNo>1</RevisionNo></Info><ProcessData><Send><BitStart>" +
           std::to_string(outBit) + "</BitStart><BitLength>32</BitLength></Send><Recv><BitStart>" +
           std::to_string(inBit) +
           "</BitStart><BitLength>64</BitLength></Recv>"
           "<Sm2><Type>Outputs</Type><DefaultSize>4</DefaultSize><StartAddress>#x1100</StartAddress>"
           "<ControlByte>#x64</ControlByte><Enable>1</Enable></Sm2>"
           "<Sm3><Type>Inputs</Type><DefaultSize>8</DefaultSize><StartAddress>#x1180</StartAddress>"
           "<ControlByte>#x20</ControlByte><Enable>1</Enable></Sm3></ProcessData><InitCmds>" +
           InitCmd("IP", 2, (0x10000 - i) & 0xFFFFu, 0x10, Hex16(station)) +
           InitCmd("PS", 5, station, 0x810, "0011040064000100") +
           InitCmd("PS", 5, station, 0x818, "8011080020000100") +
           InitCmd("PS", 5, station, 0x600, Hex32(outputs) + "040000070011000201000000") +
           InitCmd("PS", 5, station, 0x610, Hex32(inputs) + "080000078011000101000000") +
           AlChange("IPSPOP", station, 2) + AlChange("PSOS", station, 4) + AlChange("SO", station, 8) +
           AlChange("PISIOI", station, 1) + "</InitCmds></Slave>";
  }
  const std::string size = std::to_string(kImageStart + length);
  return eni + "<Cyclic><CycleTime>1000</CycleTime><Frame><Cmd><State>SAFEOP</State><State>OP</State>"
               "<Cmd>12</Cmd><Addr>#x00010000</Addr><DataLength>" +
         std::to_string(length) + "</DataLength><Cnt>" + std::to_string(3 * slaves) + "</Cnt><InputOffs>" +
         std::to_string(kImageStart) + "</InputOffs><OutputOffs>" + std::to_string(kImageStart) +
         "</OutputOffs></Cmd></Frame></Cyclic><ProcessImage><Inputs><ByteSize>" + size +
         "</ByteSize></Inputs><Outputs><ByteSize>" + size +
         "</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>";
}

uint64_t ProcessCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A started library, one master loaded from the generated ENI, connected to
// a threaded segment built from it, started at 1 ms and Operational; the
// task counts the cycles.
struct Running {
  explicit Running(uint32_t slaves) : slaves(slaves) {
    if (!broker.Start()) return;
    const std::string ini = "embedded://bench/[QELMaster]\nResourceManager.Location=" + broker.Location() + "\n";
    if (EcatMqelInit(ini.c_str()) != 0 || EcatCreateMaster(&handle) != 0) return;
    const std::string eni = Eni(slaves);
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    if (ecatsim::ImportEni(eni, "", &description, nullptr, &error) != ecatsim::SimStatus::Ok) {
      std::fprintf(stderr, "ENI: %s\n", error.message.c_str());
      return;
    }
    segment = ecatsim::CreateSegment(description, &error);
    if (segment == nullptr) return;
    driver = std::make_unique<ecatsim::ThreadedDriver>(*segment, std::chrono::microseconds(50));
    tagEcatDriver* table = &driver->Table();
    uint32_t cookie = 0;
    if (EcatConnectMaster(handle, 0, kAdapter, nullptr, &table) != 0 ||
        EcatLoadConfigFromString(handle, eni.data(), static_cast<uint32_t>(eni.size()), 1, &cookie) != 0 ||
        EcatSetExtCtrlTaskHandler(handle, &Running::Task, this) != 0 || EcatStartCyclicOperation(handle, 1000, 1000) != 0 ||
        EcatRequestMasterState(handle, kOperational) != 0) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(ready = Operational()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Running() {
    if (handle != 0) {
      EcatStopCyclicOperation(handle);
      EcatDisconnectMaster(handle);
    }
    EcatMqelDestroy();
  }
  bool Operational() {
    uint8_t state = 0;
    if (EcatGetMasterState(handle, &state) != 0 || state != kOperational) return false;
    for (uint16_t slave = 0; slave < slaves; ++slave) {
      if (EcatGetSlaveState(handle, slave, &state) != 0 || state != kOperational) return false;
    }
    return true;
  }
  static uint32_t Task(void* user, uint8_t*, uint8_t*) {
    static_cast<Running*>(user)->cycles.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  const uint32_t slaves;
  qel_test::BrokerProcess broker;
  std::unique_ptr<ecatsim::Segment> segment;
  std::unique_ptr<ecatsim::ThreadedDriver> driver;
  std::atomic<uint32_t> cycles{0};
  uint32_t handle = 0;
  bool ready = false;
};

// Each iteration lets 100 cycles pass; the program's CPU time over the
// cycles that ran gives the figures (the waiting thread sleeps meanwhile).
void BM_OperationalCycle(benchmark::State& state) {
  Running master(static_cast<uint32_t>(state.range(0)));
  if (!master.ready) return state.SkipWithError("not Operational");
  EcatResetStatistics(master.handle);
  const uint32_t cycles0 = master.cycles.load();
  const uint64_t cpu0 = ProcessCpuNs();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t cpu = ProcessCpuNs() - cpu0;
  const uint32_t cycles = master.cycles.load() - cycles0;
  tagEcatStatistics statistics{};
  if (cycles == 0 || EcatGetStatistics(master.handle, &statistics) != 0) return state.SkipWithError("no cycles");
  const double perCycleUs = static_cast<double>(cpu) / 1000.0 / cycles;
  state.counters["cycles"] = cycles;
  state.counters["cpu_us_per_cycle"] = perCycleUs;
  state.counters["cpu_us_per_slave"] = perCycleUs / static_cast<double>(state.range(0));
  state.counters["rt_period_avg_us"] = statistics.rtPeriodAverageUs;
  state.counters["rt_period_min_us"] = statistics.rtPeriodShortestUs;
  state.counters["rt_period_max_us"] = statistics.rtPeriodLongestUs;
}
BENCHMARK(BM_OperationalCycle)->Arg(3)->Arg(16)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// EcatGetDiagnostics of every slave of a 64-slave line in Operational: the
// worker's passes and the cycle go on meanwhile.
void BM_GetDiagnostics(benchmark::State& state) {
  const auto slaves = static_cast<uint16_t>(state.range(0));
  Running master(slaves);
  if (!master.ready) return state.SkipWithError("not Operational");
  std::vector<uint16_t> indexes(slaves);
  for (uint16_t i = 0; i < slaves; ++i) indexes[i] = i;
  std::vector<ECAT_SLAVE_DIAGNOSTIC_INFO> records(slaves);
  ECAT_MASTER_DIAGNOSTIC_INFO record{};
  for (auto _ : state) {
    if (EcatGetDiagnostics(master.handle, &record, slaves, indexes.data(), records.data()) != 0)
      return state.SkipWithError("query failed");
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * slaves);
}
BENCHMARK(BM_GetDiagnostics)->Arg(64)->Unit(benchmark::kMicrosecond);

// EcatGetLastFrames of up to 256 finished records from a full ring (the
// cycle fills it again while the timing is paused).
void BM_GetLastFrames(benchmark::State& state) {
  constexpr uint32_t kFrames = 256;
  Running master(3);
  if (!master.ready) return state.SkipWithError("not Operational");
  uint32_t cookie = 0;
  if (EcatEnableFrameLogger(master.handle, 1, 0, kFrames, &cookie) != 0) return state.SkipWithError("no logger");
  std::vector<ECAT_FRAME_INFO> records(kFrames);
  uint64_t fetched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    state.ResumeTiming();
    uint32_t count = 0;
    const uint32_t code = EcatGetLastFrames(master.handle, kFrames, &count, records.data());
    if (ECAT_FAILED(code)) return state.SkipWithError("fetch failed");
    fetched += count;
    benchmark::DoNotOptimize(records.data());
  }
  EcatEnableFrameLogger(master.handle, 0, 0, 0, &cookie);
  state.counters["records_per_call"] = static_cast<double>(fetched) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetLastFrames)->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace
