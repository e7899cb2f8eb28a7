// Target: one EcatGetInputs or EcatSetOutputs call through handle resolution
// under 500 ns on x86-64 (a configured three-slave master, 8 bytes).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/sim_driver.h"
#include "ecatmqel/ecatmqel.h"
#include "qel_test_support/broker_fixture.h"
#include "qel_test_support/test_paths.h"

namespace {

// Measures how long one process-image read and one write take when the master runs against a
// simulated segment instead of real hardware. Each benchmark builds its own fixture, whose
// constructor brings up broker, library, master, segment and driver in turn, and gives up with an
// error if that chain did not complete. Setup and teardown lie outside the timed loops.
constexpr EcatDrvChar kAdapter[] = {'s', 'i', 'm', 0};

// A started library with one master loaded from the three-slave ENI, bound
// to a segment built from it.
struct Configured {
  // Any failing step returns early and leaves ready false, so callers must test it before using
  // handle.
  Configured() {
    if (!broker.Start()) return;
    const std::string ini = "embedded://bench/[QELMaster]\nResourceManager.Location=" + broker.Location() + "\n";
    if (EcatMqelInit(ini.c_str()) != 0 || EcatCreateMaster(&handle) != 0) return;
    std::stringstream text;
    text << std::ifstream(ECAT_THREE_SLAVES_ENI).rdbuf();
    const std::string eni = text.str();
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    if (ecatsim::ImportEni(eni, "", &description, nullptr, &error) != ecatsim::SimStatus::Ok) return;
    segment = ecatsim::CreateSegment(description, &error);
    if (segment == nullptr) return;
    driver = std::make_unique<ecatsim::SimDriver>(*segment, ecatsim::Delivery::Immediate);
    tagEcatDriver* table = &driver->Table();
    if (EcatConnectMaster(handle, 0, kAdapter, nullptr, &table) != 0) return;
    uint32_t cookie = 0;
    // The load comes after the connect because loading a configuration needs an adapter.
    ready = EcatLoadConfigFromString(handle, eni.data(), static_cast<uint32_t>(eni.size()), 1, &cookie) == 0;
  }
  // Runs before the members are destroyed, so the library shuts down while driver, segment and
  // broker still exist.
  ~Configured() { EcatMqelDestroy(); }
  qel_test::BrokerProcess broker;
  // Declared ahead of driver, which is built on it: reverse destruction order removes the driver
  // first.
  std::unique_ptr<ecatsim::Segment> segment;
  std::unique_ptr<ecatsim::SimDriver> driver;
  uint32_t handle = 0;
  bool ready = false;
};

void BM_GetInputs(benchmark::State& state) {
  Configured master;
  if (!master.ready) return state.SkipWithError("no configured master");
  uint8_t bytes[8];
  for (auto _ : state) {
    const uint32_t code = EcatGetInputs(master.handle, 0, bytes, sizeof bytes);
    // Keeps the compiler from discarding the result as unused.
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_GetInputs);

void BM_SetOutputs(benchmark::State& state) {
  Configured master;
  if (!master.ready) return state.SkipWithError("no configured master");
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t mask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (auto _ : state) {
    const uint32_t code = EcatSetOutputs(master.handle, 0, data, mask, sizeof data);
    benchmark::DoNotOptimize(code);
  }
}
BENCHMARK(BM_SetOutputs);

}  // namespace
