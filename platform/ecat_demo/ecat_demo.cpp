// Demonstration of the master library as a client uses it: opens
// libecatmqel.so by name, starts the stand-in broker on an ephemeral port,
// starts the library from INI text, loads a hand-written ENI of three slaves,
// connects to a simulated segment built from the same ENI (in this process,
// behind a client driver table), starts the cycle at 1 ms, requests
// Operational and exchanges process data for five seconds, printing the
// states and the cycle statistics. Exit code 0 once Operational was reached
// and the slaves answered the outputs; 1 otherwise.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "ecat_demo_eni.h"
#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/threaded_driver.h"
#include "ecatmqel/ecatmqel.h"
#include "qel_test_support/broker_fixture.h"

namespace {

constexpr EcatDrvChar kAdapter[] = {'s', 'i', 'm', 0};
constexpr uint8_t kOperational = 8;
constexpr char kOverlay[] = "slave @0\napplication counter\nslave @1\napplication counter\n";
// InOut's outputs and inputs in the process image (bytes).
constexpr uint32_t kOutputs = 26, kInputs = 34;
constexpr int kSeconds = 5;

void* g_library = nullptr;

// An exported function by name; exits when the library lacks it.
template <class Fn>
Fn Bound(const char* name) {
  void* symbol = dlsym(g_library, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "ecat_demo: %s is not exported\n", name);
    std::exit(1);
  }
  return reinterpret_cast<Fn>(symbol);
}
#define ECAT_DEMO_CALL(name) Bound<decltype(&name)>(#name)

const char* StateName(uint8_t state) {
  switch (state & 0x0F) {
    case 1: return "Init";
    case 2: return "Pre-Operational";
    case 3: return "Bootstrap";
    case 4: return "Safe-Operational";
    case 8: return "Operational";
    default: return "unknown";
  }
}

uint32_t Load32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3]) << 24;
}

// The application's cycle, called by the master after each input update:
// writes a running pattern into InOut's outputs of the bus-side image it is
// handed and counts the cycles in which InOut's answer names one it applied.
// It calls nothing of the library (it may run inside the driver's receive
// callback).
struct Application {
  std::atomic<uint32_t> cycles{0}, answered{0};
  uint32_t recent[4] = {};

  static uint32_t Task(void* user, uint8_t* inputs, uint8_t* outputs) {
    auto* app = static_cast<Application*>(user);
    const uint32_t cycle = app->cycles.load(std::memory_order_relaxed) + 1;
    const uint32_t checksum = Load32(inputs + kInputs + 4);
    for (const uint32_t sent : app->recent) {
      if (sent == checksum) {
        app->answered.fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
    uint8_t* pattern = outputs + kOutputs;
    pattern[0] = static_cast<uint8_t>(cycle);
    pattern[1] = static_cast<uint8_t>(cycle >> 8);
    pattern[2] = static_cast<uint8_t>(cycle >> 16);
    pattern[3] = 0xA5;
    app->recent[cycle % 4] = ecatsim::ProcessDataChecksum({pattern, 4});
    app->cycles.store(cycle, std::memory_order_release);
    return 0;
  }
};

}  // namespace

int main() {
  g_library = dlopen("libecatmqel.so", RTLD_NOW | RTLD_LOCAL);
  if (g_library == nullptr) {
    std::fprintf(stderr, "ecat_demo: %s (set LD_LIBRARY_PATH to the library's folder)\n", dlerror());
    return 1;
  }
  qel_test::BrokerProcess broker;
  if (!broker.Start()) {
    std::fprintf(stderr, "ecat_demo: the broker stand-in did not start\n");
    return 1;
  }
  std::printf("broker stand-in on %s\n", broker.Location().c_str());

  ecatsim::Description description;
  ecatsim::DescriptionError error;
  if (ecatsim::ImportEni(kDemoEni, kOverlay, &description, nullptr, &error) != ecatsim::SimStatus::Ok) {
    std::fprintf(stderr, "ecat_demo: ENI: %s\n", error.message.c_str());
    return 1;
  }
  std::unique_ptr<ecatsim::Segment> segment = ecatsim::CreateSegment(description, &error);
  if (segment == nullptr) return 1;
  auto driver = std::make_unique<ecatsim::ThreadedDriver>(*segment, std::chrono::microseconds(50));

  char folder[] = "/tmp/ecat_demo_XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string ini = "embedded://host/[QELMaster]\nResourceManager.Location=" + broker.Location() +
                          "\nDefaultFolder=" + folder + "\nmaster.runtime.forcepiconsistency=0\n";
  uint32_t code = ECAT_DEMO_CALL(EcatMqelInit)(ini.c_str());
  std::printf("library start: 0x%X\n", code);
  uint32_t master = 0;
  code = code != 0 ? code : ECAT_DEMO_CALL(EcatCreateMaster)(&master);
  tagEcatDriver* table = &driver->Table();
  if (code == 0) code = ECAT_DEMO_CALL(EcatConnectMaster)(master, 0, kAdapter, nullptr, &table);
  if (code == 0) {
    uint32_t cookie = 0;
    code = ECAT_DEMO_CALL(EcatLoadConfigFromString)(master, kDemoEni, sizeof kDemoEni - 1, 1, &cookie);
  }
  uint16_t slaves = 0;
  if (code == 0) code = ECAT_DEMO_CALL(EcatGetSlaveCount)(master, &slaves);
  std::printf("connected and configured: 0x%X, %u slaves\n", code, slaves);
  Application app;
  if (code == 0) code = ECAT_DEMO_CALL(EcatSetExtCtrlTaskHandler)(master, &Application::Task, &app);
  if (code == 0) code = ECAT_DEMO_CALL(EcatStartCyclicOperation)(master, 1000, 1000);
  if (code == 0) code = ECAT_DEMO_CALL(EcatRequestMasterState)(master, kOperational);
  std::printf("started at 1 ms, Operational requested: 0x%X\n", code);

  bool reached = false;
  const auto getState = ECAT_DEMO_CALL(EcatGetMasterState);
  const auto slaveState = ECAT_DEMO_CALL(EcatGetSlaveState);
  const auto statistics = ECAT_DEMO_CALL(EcatGetStatistics);
  uint8_t last = 0;
  for (int tick = 0; code == 0 && tick < 100 * kSeconds + 1000; ++tick) {
    uint8_t state = 0;
    if (getState(master, &state) == 0 && state != last) {
      std::printf("master state: %s\n", StateName(state));
      last = state;
    }
    if (state == kOperational && !reached) {
      reached = true;
      tick = 1000;  // five seconds of exchange from here
      for (uint16_t s = 0; s < slaves; ++s) {
        uint8_t one = 0;
        slaveState(master, s, &one);
        std::printf("  slave %u: %s%s\n", s, StateName(one), (one & 0x10) != 0 ? " (error)" : "");
      }
    }
    if (reached && tick % 100 == 0) {
      tagEcatStatistics s{};
      statistics(master, &s);
      std::printf("cycles %u, answered with the outputs %u; RT period avg %u us (min %u, max %u), frames sent %u\n",
                  app.cycles.load(), app.answered.load(), s.rtPeriodAverageUs, s.rtPeriodShortestUs,
                  s.rtPeriodLongestUs, s.driver.framesSent);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reached) std::printf("Operational reached\n");

  ECAT_DEMO_CALL(EcatResetExtCtrlTaskHandler)(master);
  ECAT_DEMO_CALL(EcatStopCyclicOperation)(master);
  ECAT_DEMO_CALL(EcatDisconnectMaster)(master);
  ECAT_DEMO_CALL(EcatFreeMaster)(master);
  ECAT_DEMO_CALL(EcatMqelDestroy)();
  driver.reset();
  broker.Stop();
  for (const char* file : {"/cfgmqel.xml", "/prjmqel.xml"}) unlink((std::string(folder) + file).c_str());
  rmdir(folder);
  return reached && app.answered.load() > 0 ? 0 : 1;
}
