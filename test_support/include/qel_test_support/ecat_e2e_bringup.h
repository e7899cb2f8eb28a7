// The start-up of a master as a client sees it, without a test framework:
// the library's exported functions bound by name, a working folder and the
// stand-in broker, the library started from embedded INI text, a master
// created, connected to a threaded simulated segment built from the ENI (its
// slaves with a mailbox served by the simulator's mailbox servers), loaded
// in chunks, cycling at 1 ms and driven to Operational. The end-to-end test
// fixture (ecat_api_e2e_fixture.h) and the fuzz targets that run against a
// live master both start through these steps. Each step answers what failed
// ("" when nothing did).
#ifndef ECAT_E2E_BRINGUP_H
#define ECAT_E2E_BRINGUP_H

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/mailbox_server.h"
#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/threaded_driver.h"
#include "ecatmqel/ecatmqel.h"
#include "qel_test_support/broker_fixture.h"

namespace ecat_e2e {

constexpr EcatDrvChar kAdapter[] = {'s', 'i', 'm', 0};
constexpr uint8_t kOperational = 8;

// What a step failed at; empty when it did not.
using Failure = std::string;

// "" for 0, else the step and the code it answered.
inline Failure Check(const char* step, uint32_t code) {
  if (code == 0) return {};
  char text[24];
  std::snprintf(text, sizeof text, " answered 0x%X", code);
  return std::string(step) + text;
}

inline std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The library by name, as a client opens it. The emulator sets the loader's
// search path of its own, so the test names the set's folder apart too.
inline void* OpenLibrary() {
  void* library = dlopen("libecatmqel.so", RTLD_NOW | RTLD_LOCAL);
  const char* folder = getenv("ECAT_E2E_LIBRARY_DIR");
  if (library == nullptr && folder != nullptr) {
    library = dlopen((std::string(folder) + "/libecatmqel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  return library;
}

// The exported functions a client uses, bound by name from a library handle
// (or RTLD_DEFAULT: a program that links the master's objects and exports
// their names).
struct Api {
  decltype(&EcatMqelInit) init;
  decltype(&EcatMqelDestroy) destroy;
  decltype(&EcatCreateMaster) create;
  decltype(&EcatFreeMaster) free;
  decltype(&EcatLoadConfigFromString) load;
  decltype(&EcatLoadConfigFromFileA) loadFile;
  decltype(&EcatGetSlaveCount) slaveCount;
  decltype(&EcatConnectMaster) connect;
  decltype(&EcatDisconnectMaster) disconnect;
  decltype(&EcatStartCyclicOperation) start;
  decltype(&EcatStopCyclicOperation) stop;
  decltype(&EcatRequestMasterState) requestState;
  decltype(&EcatGetMasterState) masterState;
  decltype(&EcatGetSlaveState) slaveState;
  decltype(&EcatSetExtCtrlTaskHandler) setTask;
  decltype(&EcatResetExtCtrlTaskHandler) resetTask;
  decltype(&EcatGetStatistics) statistics;
  decltype(&EcatResetStatistics) resetStatistics;
  decltype(&EcatLockMasterEx) lockEx;
  decltype(&EcatGetActiveSlaveCount) activeSlaves;
  decltype(&EcatGetBusStatus) busStatus;
  decltype(&EcatSyncQueueCreate) queueCreate;
  decltype(&EcatSyncQueueDestroy) queueDestroy;
  decltype(&EcatSyncQueueWait) queueWait;
  decltype(&EcatMasterEventHandlerCreate) handlerCreate;
  decltype(&EcatMasterEventHandlerSetCapacity) handlerCapacity;
  decltype(&EcatMasterEventHandlerAddFilter) handlerFilter;
  decltype(&EcatMasterEventHandlerAttach) handlerAttach;
  decltype(&EcatMasterEventHandlerGetLastEvent) handlerEvent;
  decltype(&EcatMasterEventHandlerDetach) handlerDetach;
  decltype(&EcatMasterEventHandlerDestroy) handlerDestroy;

  // All bound; else the names the library lacks.
  Failure Bind(void* library) {
    Failure missing;
    auto one = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
      if (slot == nullptr) missing += std::string(missing.empty() ? "not exported:" : "") + " " + name;
    };
    one(init, "EcatMqelInit");
    one(destroy, "EcatMqelDestroy");
    one(create, "EcatCreateMaster");
    one(free, "EcatFreeMaster");
    one(load, "EcatLoadConfigFromString");
    one(loadFile, "EcatLoadConfigFromFileA");
    one(slaveCount, "EcatGetSlaveCount");
    one(connect, "EcatConnectMaster");
    one(disconnect, "EcatDisconnectMaster");
    one(start, "EcatStartCyclicOperation");
    one(stop, "EcatStopCyclicOperation");
    one(requestState, "EcatRequestMasterState");
    one(masterState, "EcatGetMasterState");
    one(slaveState, "EcatGetSlaveState");
    one(setTask, "EcatSetExtCtrlTaskHandler");
    one(resetTask, "EcatResetExtCtrlTaskHandler");
    one(statistics, "EcatGetStatistics");
    one(resetStatistics, "EcatResetStatistics");
    one(lockEx, "EcatLockMasterEx");
    one(activeSlaves, "EcatGetActiveSlaveCount");
    one(busStatus, "EcatGetBusStatus");
    one(queueCreate, "EcatSyncQueueCreate");
    one(queueDestroy, "EcatSyncQueueDestroy");
    one(queueWait, "EcatSyncQueueWait");
    one(handlerCreate, "EcatMasterEventHandlerCreate");
    one(handlerCapacity, "EcatMasterEventHandlerSetCapacity");
    one(handlerFilter, "EcatMasterEventHandlerAddFilter");
    one(handlerAttach, "EcatMasterEventHandlerAttach");
    one(handlerEvent, "EcatMasterEventHandlerGetLastEvent");
    one(handlerDetach, "EcatMasterEventHandlerDetach");
    one(handlerDestroy, "EcatMasterEventHandlerDestroy");
    return missing;
  }
};

// A fresh working folder in *folder and the broker running.
inline Failure PrepareHost(qel_test::BrokerProcess& broker, std::string* folder) {
  char pattern[] = "/tmp/ecat_e2e_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return "no working folder";
  *folder = pattern;
  return broker.Start() ? Failure{} : Failure{"the broker did not start"};
}

// The folder removed with whatever the library wrote there (its
// configuration copies, its log), or runs leave them behind in /tmp.
inline void RemoveFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The library's INI: the broker, the folder, and no per-cycle publish of the
// application's image over the bus-side image a task writes itself.
inline std::string IniText(const qel_test::BrokerProcess& broker, const std::string& folder) {
  return "embedded://host/[QELMaster]\nResourceManager.Location=" + broker.Location() + "\nDefaultFolder=" + folder +
         "\nmaster.runtime.forcepiconsistency=0\n";
}

// The library started from the INI and a master created.
inline Failure StartLibrary(const Api& api, const std::string& ini, uint32_t* master) {
  Failure failed = Check("library start", api.init(ini.c_str()));
  return failed.empty() ? Check("master creation", api.create(master)) : failed;
}

// The ENI in chunks of a size that splits elements and attributes.
inline uint32_t LoadInChunks(const Api& api, uint32_t master, const std::string& eni) {
  constexpr std::size_t kChunk = 777;
  uint32_t cookie = 0;
  uint32_t code = 0;
  for (std::size_t at = 0; at < eni.size() && code == 0; at += kChunk) {
    const std::size_t length = std::min(kChunk, eni.size() - at);
    const uint8_t last = at + length == eni.size() ? 1 : 0;
    code = api.load(master, eni.data() + at, static_cast<uint32_t>(length), last, &cookie);
  }
  return code;
}

// Cyclic operation started at 1 ms and Operational requested.
inline Failure StartCycle(const Api& api, uint32_t master) {
  Failure failed = Check("cycle start", api.start(master, 1000, 1000));
  return failed.empty() ? Check("Operational request", api.requestState(master, kOperational)) : failed;
}

// The master and its `slaves` slaves Operational.
inline bool AllOperational(const Api& api, uint32_t master, uint16_t slaves) {
  uint8_t state = 0;
  if (api.masterState(master, &state) != 0 || state != kOperational) return false;
  for (uint16_t slave = 0; slave < slaves; ++slave) {
    if (api.slaveState(master, slave, &state) != 0 || state != kOperational) return false;
  }
  return true;
}

// A segment built from the ENI and an overlay, behind a threaded driver in
// this process, with the mailbox servers of its slaves that have a mailbox
// (touched on the segment's thread only).
struct SimulatedLine {
  std::unique_ptr<ecatsim::Segment> segment;
  std::unique_ptr<ecatsim::ThreadedDriver> driver;
  std::unique_ptr<ecatsim::MailboxServers> servers;

  Failure Build(const std::string& eni, const char* overlay, const std::vector<ecatsim::FaultRule>& rules = {}) {
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    if (ecatsim::ImportEni(eni, overlay, &description, nullptr, &error) != ecatsim::SimStatus::Ok)
      return "ENI import: " + error.message;
    segment = ecatsim::CreateSegment(description, &error);
    if (segment == nullptr) return "segment: " + error.message;
    driver = std::make_unique<ecatsim::ThreadedDriver>(*segment, std::chrono::microseconds(50));
    driver->WithSegment([&](ecatsim::Segment& s) {
      servers = std::make_unique<ecatsim::MailboxServers>(s, description.slaves);
    });
    driver->SeedFaults(38);
    for (const ecatsim::FaultRule& rule : rules) {
      if (driver->AddFault(rule) != ecatsim::SimStatus::Ok) return "a fault rule was refused";
    }
    return {};
  }
  // The servers first, on the segment's thread: the driver's thread could
  // otherwise serve a message with them half gone. Only once the master
  // let go of the line (its library stopped) does the driver go.
  void ReleaseServers() {
    if (servers != nullptr && driver != nullptr) driver->WithSegment([&](ecatsim::Segment&) { servers.reset(); });
  }
  void Release() {
    ReleaseServers();
    driver.reset();
  }
};

// The whole start of a master without events or task: library, master, the
// line from the ENI file with the overlay, connected, loaded, cycling, and
// Operational with all `slaves` within the bound.
inline Failure UpToOperational(const Api& api, const std::string& ini, const char* eniPath, const char* overlay,
                               uint16_t slaves, SimulatedLine& line, uint32_t* master,
                               std::chrono::seconds bound = std::chrono::seconds(30)) {
  const std::string eni = ReadFile(eniPath);
  if (eni.empty()) return std::string("no ENI at ") + eniPath;
  Failure failed = StartLibrary(api, ini, master);
  if (failed.empty()) failed = line.Build(eni, overlay);
  if (failed.empty()) {
    tagEcatDriver* table = &line.driver->Table();
    failed = Check("connect", api.connect(*master, 0, kAdapter, nullptr, &table));
  }
  if (failed.empty()) failed = Check("load", LoadInChunks(api, *master, eni));
  if (failed.empty()) failed = StartCycle(api, *master);
  if (!failed.empty()) return failed;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!AllOperational(api, *master, slaves)) {
    if (std::chrono::steady_clock::now() > deadline) return "not Operational";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Stop, disconnect, free and library stop (their codes unchecked), then the
// line gone.
inline void ShutDown(const Api& api, uint32_t master, SimulatedLine& line) {
  if (api.destroy == nullptr) return;  // never bound: nothing started
  if (master != 0) {
    api.stop(master);
    api.disconnect(master);
    api.free(master);
  }
  api.destroy();
  line.Release();
}

}  // namespace ecat_e2e

#endif
