// Targets: a master function through its bound wrapper against the same
// export called directly; a QELSyncSet to the wake-up of a waiting thread
// (there and back: two hand-overs per iteration); a copying wrapper of the
// whole input image of a master cycling over the simulated segment; the
// memory of one interface (record, images, event) and the allocations of
// its per-cycle functions (none); the lock-free queue's push and pop; the
// four exchange hooks with 64 queued writes and 64 requests on a 1.5 KiB
// image; GetPdo and SetPdo of a 16-bit variable; one run of an SDO record
// whose transfer is pending (and its allocations: none of the plug-in's), a
// 4-byte upload's round trip in bus cycles, and the bytes of an SDO record
// and of a service; one run of the bus status block on a cycling master and
// one 1024-bit read of the process-image blob block (allocations: none).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"
#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/mailbox_server.h"
#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/threaded_driver.h"
#include "host_os/qel_osal.h"
#include "object_registry/qel_ref_registry.h"
#include "qel_test_support/broker_fixture.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "exchange/qel_exchange.h"
#include "service/qel_service_em1.h"
#include "service/qel_service_fieldbus.h"
#include "service_ecatmqel15/qel_ecatmqel15.h"
#include "service_ecatmqel15/qel_fb_pi.h"
#include "service_ecatmqel15/qel_fb_status.h"
#include "service_ecatmqel15/qel_queue.h"
#include "qel_test_support/test_paths.h"

namespace {

void* MasterLibrary() {
  // The server library beside it: the interface asks it to stop a server.
  static void* server = dlopen(EM15_BENCH_RPC_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  static void* library = dlopen(EM15_BENCH_MASTER_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  (void)server;
  return library;
}

void BM_DirectCall(benchmark::State& state) {
  auto version = reinterpret_cast<decltype(&EcatGetMasterVersion)>(
      MasterLibrary() != nullptr ? dlsym(MasterLibrary(), "EcatGetMasterVersion") : nullptr);
  if (version == nullptr) {
    state.SkipWithError("no master library");
    return;
  }
  uint32_t value = 0, build = 0;
  for (auto _ : state) benchmark::DoNotOptimize(version(&value, &build));
}
BENCHMARK(BM_DirectCall);

void BM_BoundWrapperCall(benchmark::State& state) {
  uint32_t value = 0, build = 0;
  if (MasterLibrary() == nullptr || QELGetMasterVersion(&value, &build) != 0) {
    state.SkipWithError("no master library");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(QELGetMasterVersion(&value, &build));
}
BENCHMARK(BM_BoundWrapperCall);

// Events without the master's hook (master value never called).
QelSyncEvent* Event() {
  QelSyncOptions options{};
  QelSyncEvent* event = nullptr;
  return QELSyncCreate(1, &options, &event) == 0 ? event : nullptr;
}

void BM_SyncSetToWake(benchmark::State& state) {
  QelSyncEvent* there = Event();
  QelSyncEvent* back = Event();
  if (there == nullptr || back == nullptr) {
    state.SkipWithError("no event");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (QELSyncWait(there, UINT64_MAX) == 0 && !stop.load()) QELSyncSet(back);
  });
  for (auto _ : state) {
    QELSyncSet(there);
    QELSyncWait(back, UINT64_MAX);
  }
  stop.store(true);
  QELSyncSet(there);
  waiter.join();
  QELSyncDestroy(1, there);
  QELSyncDestroy(1, back);
}
BENCHMARK(BM_SyncSetToWake)->UseRealTime();

// A master cycling at 1 ms over a threaded segment (the three-slave ENI, or
// another with its overlay; the slaves with a mailbox answer it).
class CyclingMaster {
 public:
  bool Up(const char* eniPath = ECAT_E2E_ENI, const char* overlay = ecat_e2e::kOverlay) {
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(MasterLibrary(), name));
      return slot != nullptr;
    };
    if (MasterLibrary() == nullptr || !bind(init_, "EcatMqelInit") || !bind(destroy_, "EcatMqelDestroy") ||
        !broker_.Start()) {
      return false;
    }
    const std::string eni = ecat_e2e::ReadFile(eniPath);
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    if (ecatsim::ImportEni(eni, overlay, &description, nullptr, &error) != ecatsim::SimStatus::Ok) {
      return false;
    }
    segment_ = ecatsim::CreateSegment(description, &error);
    if (segment_ == nullptr) return false;
    driver_ = std::make_unique<ecatsim::ThreadedDriver>(*segment_, std::chrono::microseconds(50));
    driver_->WithSegment([&](ecatsim::Segment& s) {
      servers_ = std::make_unique<ecatsim::MailboxServers>(s, description.slaves);
    });
    const std::string ini =
        "embedded://host/[QELMaster]\nResourceManager.Location=" + broker_.Location() + "\n";
    if (init_(ini.c_str()) != 0 || QELCreateMaster(&master_) != 0) return false;
    tagEcatDriver* table = &driver_->Table();
    uint32_t cookie = 0;
    if (QELConnectMaster(master_, 0, ecat_e2e::kAdapter, nullptr, &table) != 0 ||
        QELLoadConfigFromString(master_, eni.data(), static_cast<uint32_t>(eni.size()), 1, &cookie) != 0 ||
        QELStartCyclicOperation(master_, 1000, 1000) != 0 || QELRequestMasterState(master_, 8) != 0) {
      return false;
    }
    // The process data (and the hook after each input update) run from
    // Safe-Operational on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint8_t state = 0;
    while (QELGetMasterState(master_, &state) == 0 && state != 8 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return state == 8;
  }
  ~CyclingMaster() {
    if (master_ != 0) {
      QELStopCyclicOperation(master_);
      QELDisconnectMaster(master_);
      QELFreeMaster(master_);
    }
    if (destroy_ != nullptr) destroy_();
    if (driver_ != nullptr) driver_->WithSegment([&](ecatsim::Segment&) { servers_.reset(); });
    driver_.reset();
    broker_.Stop();
  }
  uint32_t Master() const { return master_; }
  template <typename F>
  void OnSegment(F f) {
    driver_->WithSegment(f);
  }

 private:
  qel_test::BrokerProcess broker_;
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::ThreadedDriver> driver_;
  std::unique_ptr<ecatsim::MailboxServers> servers_;  // touched on the segment's thread only
  decltype(&EcatMqelInit) init_ = nullptr;
  decltype(&EcatMqelDestroy) destroy_ = nullptr;
  uint32_t master_ = 0;
};

void BM_CopyingWrapperInputs(benchmark::State& state) {
  CyclingMaster bus;
  uint16_t inputs = 0, outputs = 0;
  if (!bus.Up() || QELGetProcessImageSize(bus.Master(), &inputs, &outputs) != 0) {
    state.SkipWithError("no master");
    return;
  }
  std::vector<uint8_t> buffer(inputs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(QELStartReadInputs(bus.Master(), buffer.data(), inputs));
    QELDoneReadInputs(bus.Master());
  }
  state.counters["image_bytes"] = inputs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * inputs);
}
BENCHMARK(BM_CopyingWrapperInputs);

// One interface: its allocations and bytes (record, both images, event),
// and what a cycle of its functions allocates.
void BM_InterfaceMemoryAndCycle(benchmark::State& state) {
  CyclingMaster bus;
  if (!bus.Up()) {
    state.SkipWithError("no master");
    return;
  }
  const int64_t live = QelOsalTestLiveAllocations();
  QelEcatmqel15ProcessImageInterface* pi = nullptr;
  if (QelEcatmqel15ProcessImageCreate(&pi, bus.Master()) != 0) {
    state.SkipWithError("no interface");
    return;
  }
  state.counters["blocks"] = static_cast<double>(QelOsalTestLiveAllocations() - live);
  state.counters["record_bytes"] = sizeof *pi;
  state.counters["image_bytes"] = pi->inputSize + pi->outputSize;
  const uint64_t allocations = QelOsalTestThreadAllocations();
  for (auto _ : state) {
    pi->syncWait(pi);
    pi->inputLock(pi);
    pi->inputUnlock(pi);
    pi->outputLock(pi);
    pi->outputUnlock(pi);
  }
  state.counters["allocations_per_cycle"] =
      static_cast<double>(QelOsalTestThreadAllocations() - allocations) / static_cast<double>(state.iterations());
  QelEcatmqel15ProcessImageRelease(pi);
}
BENCHMARK(BM_InterfaceMemoryAndCycle)->Iterations(200)->UseRealTime();

void BM_QueuePushPop(benchmark::State& state) {
  Qel::QueueStaticTSLF<Qel::PdoForWrite> queue(Qel::kQueueOrder);
  Qel::PdoForWrite write{8, 16, 1}, out{};
  for (auto _ : state) {
    queue.TryPush(write);
    queue.TryPop(&out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_QueuePushPop);

// An exchange over an interface of plain buffers (no lock functions): the
// bit functions are the master's, bound by name.
struct PlainExchange {
  explicit PlainExchange(uint16_t size) : inputs(size, 0x5A), outputs(size) {
    record.inputBuffer = inputs.data();
    record.inputSize = size;
    record.outputBuffer = outputs.data();
    record.outputSize = size;
    exchange.pi = &record;
  }
  void Cycle() {
    QelCycleSubscriberInterface* hooks = &exchange.hooks.record;
    Qel::EM1CycleBeginStart(hooks);
    Qel::EM1CycleBeginDone(hooks);
    Qel::EM1CycleCommitStart(hooks);
    Qel::EM1CycleCommitDone(hooks);
  }
  std::vector<uint8_t> inputs, outputs;
  QelEcatmqel15ProcessImageInterface record{};
  Qel::ExchangeEM1 exchange;
  Qel::FieldbusEM1 service{&exchange};
};

void BM_ExchangeHooks64Writes64Requests(benchmark::State& state) {
  if (MasterLibrary() == nullptr) {
    state.SkipWithError("no master library");
    return;
  }
  PlainExchange bus(1536);
  bus.Cycle();
  std::vector<Qel::PIRequest<128>> requests(64);
  const uint64_t allocations = QelOsalTestThreadAllocations();
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 0; i < 64; ++i) {
      bus.exchange.writer.SetVariable(true, {i * 16 + 3, 16, static_cast<int32_t>(i)});
      requests[i] = {{}, 0, 1, 16, 8000 + i * 16, Qel::kRequestQueued};
      bus.exchange.writer.SetRequest(&requests[i]);
    }
    state.ResumeTiming();
    bus.Cycle();
  }
  state.counters["allocations_per_cycle"] =
      static_cast<double>(QelOsalTestThreadAllocations() - allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExchangeHooks64Writes64Requests);

void BM_GetPdoSetPdo16Bit(benchmark::State& state) {
  if (MasterLibrary() == nullptr) {
    state.SkipWithError("no master library");
    return;
  }
  PlainExchange bus(1536);
  bus.Cycle();
  QelFieldbusService* table = &bus.service.table;
  QelBusVarHeader input{QEL_BUS_VAR_HEADER_SIZE, 1003, 16, QEL_BUS_TYPE_INT, 1, {}};
  QelBusVarHeader output{QEL_BUS_VAR_HEADER_SIZE, 1003, 16, QEL_BUS_TYPE_INT, 0, {}};
  const uint8_t flag = static_cast<uint8_t>(state.range(0));
  QelProfileActualData actual{};
  QelProfileSetData set{1234, 0};
  uint32_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->GetPdo(table, flag, &input, &actual));
    benchmark::DoNotOptimize(table->SetPdo(table, flag, &output, &set));
    if (++n % 64 == 0) {  // keeps the queue and the pending list from filling
      state.PauseTiming();
      bus.Cycle();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_GetPdoSetPdo16Bit)->Arg(0)->Arg(1);

// ---- A host cycle with the drive beside the I/O slave ----

constexpr char kDriveOverlay[] = "slave @0\napplication counter\nslave @1\napplication cia402 lag 2\n";

// A service on the interface of a master cycling over the drive's segment,
// in a manual host entity: its cycles run on the caller's thread.
class DriveHost {
 public:
  bool Up(bool largeImage) {
    if (!bus_.Up(largeImage ? ECAT_E2E_DRIVE_LARGE_ENI : ECAT_E2E_DRIVE_ENI, kDriveOverlay)) return false;
    if (QelEcatmqel15ProcessImageCreate(&pi_, bus_.Master()) != 0) return false;
    if (QelCycleProcInit(&host_.entity, 0, 0, 0) != 0) return false;
    up_ = true;
    QelEcatmqel15ServiceConfig record{};
    record.size = QEL_ECATMQEL15_SERVICE_CONFIG_SIZE;
    std::snprintf(record.registryName, sizeof record.registryName, "drive bench");
    if (QelEcatmqel15CreateService(Registry(), &record, pi_, &id_) != 0) return false;
    host_.table = static_cast<QelFieldbusService*>(QelRefRegistryAt(Registry(), id_));
    const char* names[4] = {"Drive.Inputs.Statusword", "Drive.Inputs.Position actual value",
                            "Drive.Outputs.Controlword", "Drive.Outputs.Target position"};
    for (int i = 0; i < 4; ++i) {
      if (host_.table->PdoConfigCreateByName(host_.table, names[i], &host_.headers[i]) != 0) return false;
    }
    return true;
  }
  ~DriveHost() {
    if (up_) QelCycleProcUninit(&host_.entity);
    for (QelBusVarHeader* h : host_.headers) {
      if (host_.table != nullptr) host_.table->PdoConfigRelease(h);
    }
    if (id_ != 0) QelEcatmqel15DestroyService(Registry(), id_);
    if (pi_ != nullptr) QelEcatmqel15ProcessImageRelease(pi_);
  }
  QelRefRegistryEntity* Registry() { return QelCycleProcToRefRegistry(&host_.entity); }
  QelCycleProcEntity* Entity() { return &host_.entity; }
  QelEcatmqel15ProcessImageInterface* Pi() { return pi_; }
  uint32_t Master() const { return bus_.Master(); }
  // The profile's part of a cycle: two reads in Begin, two writes in Commit.
  void Profile() {
    __atomic_store_n(&host_.entity.begin, &Host::Begin, __ATOMIC_RELEASE);
    __atomic_store_n(&host_.entity.commit, &Host::Commit, __ATOMIC_RELEASE);
  }

 private:
  struct Host {
    QelCycleProcEntity entity{};  // first: the runner hands it back
    QelFieldbusService* table = nullptr;
    QelBusVarHeader* headers[4] = {};
    int32_t target = 0;
    static void Begin(QelCycleProcEntity* e) {
      auto* self = reinterpret_cast<Host*>(e);
      QelProfileActualData data{};
      self->table->GetPdo(self->table, 0, self->headers[0], &data);
      self->table->GetPdo(self->table, 0, self->headers[1], &data);
    }
    static void Commit(QelCycleProcEntity* e) {
      auto* self = reinterpret_cast<Host*>(e);
      QelProfileSetData control{0x0F, 0}, target{self->target += 37, 0};
      self->table->SetPdo(self->table, 0, self->headers[2], &control);
      self->table->SetPdo(self->table, 0, self->headers[3], &target);
    }
  };
  CyclingMaster bus_;
  Host host_;
  QelEcatmqel15ProcessImageInterface* pi_ = nullptr;
  uint32_t id_ = 0;
  bool up_ = false;
};

// One host cycle without the bus wait: the four hooks (the whole input and
// output images copied through the master's lock) and the profile's four
// variables; argument 1 takes the image above 8 KiB.
void BM_HostCycleDriveImage(benchmark::State& state) {
  DriveHost host;
  if (!host.Up(state.range(0) != 0)) {
    state.SkipWithError("no master with the drive");
    return;
  }
  host.Profile();
  QelCycleProcStep(host.Entity(), 2);  // the reader's buffers built
  const uint64_t allocations = QelOsalTestThreadAllocations();
  for (auto _ : state) QelCycleProcStep(host.Entity(), 1);
  state.counters["allocations_per_cycle"] =
      static_cast<double>(QelOsalTestThreadAllocations() - allocations) / static_cast<double>(state.iterations());
  state.counters["image_bytes"] = host.Pi()->inputSize + host.Pi()->outputSize;
}
BENCHMARK(BM_HostCycleDriveImage)->Arg(0)->Arg(1);

// From the master's post-read step (its task, stamped before it sets the
// event) to the host's Begin on the waiting cycle thread.
struct Stamp {
  QelSyncEvent* sync = nullptr;
  std::atomic<int64_t> at{0};
  static uint32_t Task(void* user, uint8_t* inputs, uint8_t* outputs) {
    auto* self = static_cast<Stamp*>(user);
    self->at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    return QELSyncExtCtrlTaskHandler(self->sync, inputs, outputs);
  }
};
Stamp gStamp;
std::atomic<int64_t> gWake{0};

void BM_PostReadToHostBegin(benchmark::State& state) {
  DriveHost host;
  if (!host.Up(false)) {
    state.SkipWithError("no master with the drive");
    return;
  }
  gStamp.sync = host.Pi()->sync;
  if (QELSetExtCtrlTaskHandler(host.Master(), &Stamp::Task, &gStamp) != 0 ||
      QelCycleSetSyncEvent(host.Entity(), host.Pi()->syncWait, host.Pi()) != 0) {
    state.SkipWithError("no task");
    return;
  }
  __atomic_store_n(&host.Entity()->begin, +[](QelCycleProcEntity*) {
    gWake.store(std::chrono::steady_clock::now().time_since_epoch().count() -
                    gStamp.at.load(std::memory_order_acquire),
                std::memory_order_release);
  }, __ATOMIC_RELEASE);
  QelCycleProcStep(host.Entity(), 2);
  double sum = 0, longest = 0;
  for (auto _ : state) {
    QelCycleProcStep(host.Entity(), 1);
    const double us = static_cast<double>(gWake.load(std::memory_order_acquire)) / 1000.0;
    sum += us;
    longest = us > longest ? us : longest;
  }
  state.counters["wake_us_avg"] = sum / static_cast<double>(state.iterations());
  state.counters["wake_us_max"] = longest;
  QelCycleSetSyncEvent(host.Entity(), nullptr, nullptr);
}
BENCHMARK(BM_PostReadToHostBegin)->Iterations(1000)->UseRealTime();

// A 1024-bit read of the input front buffer, through the table found in
// the registry.
void BM_ReadPiBlob1024Bits(benchmark::State& state) {
  if (MasterLibrary() == nullptr) {
    state.SkipWithError("no master library");
    return;
  }
  PlainExchange bus(1536);
  bus.Cycle();
  QelCycleProcEntity entity{};
  uint32_t id = 0;
  QelFbReadPiBlob* read = nullptr;
  if (QelCycleProcInit(&entity, 0, 0, 0) != 0) {
    state.SkipWithError("no cycle entity");
    return;
  }
  QelRefRegistryEntity* registry = QelCycleProcToRefRegistry(&entity);
  if (QelRefRegistryAttachObject(registry, &bus.service.table, "EM15 blob bench", &id) != 0 ||
      QelFbReadPiBlobCreate(registry, &read) != 0) {
    state.SkipWithError("no service");
  } else {
    read->handle = id;
    read->bitOffset = 3;
    read->bitSize = 1024;
    read->Enable = 1;
    read->Run(read);
    const uint64_t allocations = QelOsalTestThreadAllocations();
    for (auto _ : state) {
      read->Run(read);
      benchmark::DoNotOptimize(read->data[127]);
    }
    state.counters["allocations_per_run"] =
        static_cast<double>(QelOsalTestThreadAllocations() - allocations) / static_cast<double>(state.iterations());
    if (read->Valid != 1) state.SkipWithError("the read failed");
  }
  QelFbReadPiBlobRelease(read);
  if (id != 0) QelRefRegistryDetachObject(registry, id);
  QelCycleProcUninit(&entity);
}
BENCHMARK(BM_ReadPiBlob1024Bits);

// A service on the interface-supplied path over a master of the mailbox ENI
// (the drive at position 1 holds a 4-byte object), with a manual cycle whose
// wait is the interface's: one step is one bus cycle.
class SdoBus {
 public:
  bool Up(uint32_t sdoTimeoutMs) {
    if (!bus_.Up(ECAT_E2E_MAILBOX_ENI, "slave @1\nobject 0x2004 var Long\nentry 0 UDINT 32 rw 305419896\n") ||
        QelEcatmqel15ProcessImageCreate(&pi_, bus_.Master()) != 0 || QelCycleProcInit(&entity_, 0, 0, 0) != 0) {
      return false;
    }
    registered_ = true;
    QelEcatmqel15ServiceConfig record{};
    record.size = QEL_ECATMQEL15_SERVICE_CONFIG_SIZE;
    std::snprintf(record.registryName, sizeof record.registryName, "EM15 bench");
    record.sdoTimeoutMs = sdoTimeoutMs;
    const int64_t live = QelOsalTestLiveAllocations();
    if (QelCycleSetSyncEvent(&entity_, pi_->syncWait, pi_) != 0 ||
        QelEcatmqel15CreateService(Registry(), &record, pi_, &id_) != 0) {
      return false;
    }
    serviceBlocks_ = QelOsalTestLiveAllocations() - live;
    table_ = static_cast<QelFieldbusService*>(QelRefRegistryAt(Registry(), id_));
    return table_ != nullptr;
  }
  ~SdoBus() {
    if (id_ != 0) QelEcatmqel15DestroyService(Registry(), id_);
    if (registered_) QelCycleProcUninit(&entity_);
    QelEcatmqel15ProcessImageRelease(pi_);
  }
  QelRefRegistryEntity* Registry() { return QelCycleProcToRefRegistry(&entity_); }
  bool Step() { return QelCycleProcStep(&entity_, 1) == 0; }
  QelFieldbusService* Table() const { return table_; }
  uint32_t Id() const { return id_; }
  int64_t ServiceBlocks() const { return serviceBlocks_; }
  CyclingMaster& Bus() { return bus_; }

 private:
  CyclingMaster bus_;
  QelEcatmqel15ProcessImageInterface* pi_ = nullptr;
  QelCycleProcEntity entity_{};
  bool registered_ = false;
  uint32_t id_ = 0;
  QelFieldbusService* table_ = nullptr;
  int64_t serviceBlocks_ = 0;
};

// A run step while the slave has not answered (its mailbox silent): the
// request polled without waiting, nothing allocated by the plug-in.
void BM_SdoRecordRunWhilePending(benchmark::State& state) {
  SdoBus sdo;
  QelBusFbReadSdo* read = nullptr;
  if (!sdo.Up(3600000) || sdo.Table()->FbReadSdoCreate(sdo.Table(), "pos:1/0x2004:00", &read) != 0) {
    state.SkipWithError("no service");
    return;
  }
  sdo.Bus().OnSegment([](ecatsim::Segment& s) { s.SetSlaveFault(1, ecatsim::SlaveFault::SilentMailbox, true); });
  read->Execute = 1;
  read->run(read);
  const uint64_t allocations = QelOsalTestThreadAllocations();
  for (auto _ : state) {
    read->run(read);
    benchmark::DoNotOptimize(read->state);
  }
  state.counters["allocations_per_run"] =
      static_cast<double>(QelOsalTestThreadAllocations() - allocations) / static_cast<double>(state.iterations());
  if (read->state != QEL_BUS_SDO_BUSY) state.SkipWithError("the transfer ended");
  state.counters["read_record_bytes"] = static_cast<double>(Qel::SdoRecordBytes(false));
  state.counters["write_record_bytes"] = static_cast<double>(Qel::SdoRecordBytes(true));
  state.counters["service_object_bytes"] = sizeof(Qel::ServiceEM1);
  state.counters["service_blocks"] = static_cast<double>(sdo.ServiceBlocks());
  sdo.Table()->FbReadSdoRelease(read);
  sdo.Bus().OnSegment([](ecatsim::Segment& s) { s.SetSlaveFault(1, ecatsim::SlaveFault::SilentMailbox, false); });
}
BENCHMARK(BM_SdoRecordRunWhilePending);

// One run of the bus status block on the cycling master: one master call.
void BM_BusStatusBlockRun(benchmark::State& state) {
  SdoBus sdo;
  QelFbEcatmqel15GetBusStatus* bus = nullptr;
  if (!sdo.Up(0) || QelFbEcatmqel15GetBusStatusCreate(sdo.Registry(), &bus) != 0) {
    state.SkipWithError("no service");
    return;
  }
  bus->handle = sdo.Id();
  bus->Enable = 1;
  bus->Run(bus);
  const uint64_t allocations = QelOsalTestThreadAllocations();
  for (auto _ : state) {
    bus->Run(bus);
    benchmark::DoNotOptimize(bus->status);
  }
  state.counters["allocations_per_run"] =
      static_cast<double>(QelOsalTestThreadAllocations() - allocations) / static_cast<double>(state.iterations());
  if (bus->Valid != 1) state.SkipWithError("the block failed");
  QelFbEcatmqel15GetBusStatusRelease(bus);
}
BENCHMARK(BM_BusStatusBlockRun);

// A 4-byte upload from Execute to done, one run per bus cycle.
void BM_SdoUpload4BytesRoundTrip(benchmark::State& state) {
  SdoBus sdo;
  QelBusFbReadSdo* read = nullptr;
  if (!sdo.Up(0) || sdo.Table()->FbReadSdoCreate(sdo.Table(), "pos:1/0x2004:00", &read) != 0) {
    state.SkipWithError("no service");
    return;
  }
  uint64_t cycles = 0;
  for (auto _ : state) {
    read->Execute = 1;
    do {
      if (!sdo.Step()) break;
      ++cycles;
      read->run(read);
    } while (read->state == QEL_BUS_SDO_BUSY);
    if (read->state != QEL_BUS_SDO_DONE || read->size != 4) {
      state.SkipWithError("the upload failed");
      break;
    }
    read->Execute = 0;
    read->run(read);
  }
  state.counters["bus_cycles"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kAvgIterations);
  sdo.Table()->FbReadSdoRelease(read);
}
BENCHMARK(BM_SdoUpload4BytesRoundTrip)->Iterations(50)->UseRealTime();

}  // namespace
