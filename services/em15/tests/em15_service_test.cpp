// The service object, its entry points and the SDO transfers: the result
// conversion tables, the start's failures on a test interface, the SDO
// blocks over a scripted service table, then SDO records, blocks and
// services end to end on the master over the simulated segment with CoE
// slaves, and the release of a service whose own event the host's periodic
// cycle waits on.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"
#include "em15_exchange_bench.h"
#include "file_store/qel_file_store.h"
#include "object_registry/qel_ref_registry.h"
#include "qel_test_support/ecat_failing_memory.h"
#include "service/qel_service_em1.h"
#include "service_ecatmqel15/qel_fb_master.h"
#include "service_ecatmqel15/qel_fb_pi.h"
#include "service_ecatmqel15/qel_fb_sdo.h"
#include "service_ecatmqel15/qel_fb_status.h"
#include "service_ecatmqel15/qel_service_em1.h"
#include "qel_test_support/test_paths.h"

namespace {

using em15_test::Em15Master;
using em15_test::Messages;
using em15_test::Word;

std::string PayloadText(const QelMessageRecord& record, std::size_t at, std::size_t length) {
  const char* text = reinterpret_cast<const char*>(record.payload + at);
  return std::string(text, strnlen(text, length));
}

// Every queued message, in order.
std::vector<QelMessageRecord> TakeMessages() {
  std::vector<QelMessageRecord> all;
  QelMessageRecord record{};
  for (int batch = 0; batch < 2; ++batch) {
    while (QelMessageBufferGet(&record) == 1) all.push_back(record);
  }
  return all;
}
std::vector<QelMessageRecord> WithCode(const std::vector<QelMessageRecord>& all, uint32_t code) {
  std::vector<QelMessageRecord> found;
  for (const QelMessageRecord& m : all) {
    if (m.code == code) found.push_back(m);
  }
  return found;
}

uint16_t Half(const QelMessageRecord& record, std::size_t at) {
  uint16_t value = 0;
  std::memcpy(&value, record.payload + at, sizeof value);
  return value;
}

QelEcatmqel15ServiceConfig ServiceRecord(const char* name) {
  QelEcatmqel15ServiceConfig record{};
  record.size = QEL_ECATMQEL15_SERVICE_CONFIG_SIZE;
  std::snprintf(record.registryName, sizeof record.registryName, "%s", name);
  return record;
}

// ---- Result conversion ----

TEST(ResultConversion, FourteenPairsAreExactInversesAndEverythingElseHasNone) {
  const std::array<std::pair<uint32_t, uint32_t>, 14> pairs = {{{0, 0},
                                                                {1, 1},
                                                                {2, 6},
                                                                {3, 2},
                                                                {4, 9},
                                                                {5, 38},
                                                                {6, 40},
                                                                {7, 41},
                                                                {8, 48},
                                                                {9, 49},
                                                                {17, 8},
                                                                {18, 57},
                                                                {20, 39},
                                                                {21, 56}}};
  std::vector<uint32_t> toPlugin(Qel::kServiceResults, 0xFFFF), toService(Qel::kEcatmqel15Results, 0xFFFF);
  for (const auto& [service, plugin] : pairs) {
    toPlugin[service] = plugin;
    toService[plugin] = service;
  }
  EXPECT_EQ(Qel::kServiceResults, 22u);
  EXPECT_EQ(Qel::kEcatmqel15Results, 58u);
  // Every code of both tables, and the first ones beyond them.
  for (uint32_t code = 0; code <= Qel::kEcatmqel15Results + 1; ++code) {
    const uint32_t plugin = code < toPlugin.size() ? toPlugin[code] : 0xFFFF;
    const uint32_t service = code < toService.size() ? toService[code] : 0xFFFF;
    EXPECT_EQ(Qel::ConvertResultServiceToEcatmqel1(code), plugin) << code;
    EXPECT_EQ(Qel::ConvertResultEcatmqel1ToService(code), service) << code;
    if (plugin != 0xFFFF) {
      EXPECT_EQ(Qel::ConvertResultEcatmqel1ToService(plugin), code) << "inverse of " << code;
    }
  }
  for (uint32_t code : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(Qel::ConvertResultServiceToEcatmqel1(code), 0xFFFFu);
    EXPECT_EQ(Qel::ConvertResultEcatmqel1ToService(code), 0xFFFFu);
  }
}

// ---- The start on a test interface (no master started: its CRC query fails
// and is skipped) ----

using ServiceStart = em15_test::ExchangeBench;

TEST_F(ServiceStart, StartFailuresLeaveNothingSubscribedAndDestroyStopsTheHooks) {
  QelServiceEMConfig config{};
  {
    Qel::ServiceEM1 service(&pi_.record);
    EXPECT_EQ(service.Initialize(nullptr, &config, 0), QEL_FIELDBUS_E_NULL);
    EXPECT_EQ(service.Initialize(QelCycleProcToRefRegistry(&entity_), nullptr, 0), QEL_FIELDBUS_E_NULL);
    // An entity the cycle processor does not know: the subscription fails.
    QelCycleProcEntity unknown{};
    EXPECT_EQ(service.Initialize(reinterpret_cast<QelRefRegistryEntity*>(&unknown), &config, 0),
              QEL_FIELDBUS_E_REGISTRY);
  }
  {
    // The write queue's storage (the first allocation of the exchange).
    QelOsalTestFailNextAllocations(1);
    Qel::ServiceEM1 service(&pi_.record);
    QelOsalTestFailNextAllocations(0);
    EXPECT_EQ(service.Initialize(QelCycleProcToRefRegistry(&entity_), &config, 0), QEL_FIELDBUS_E_QUEUES);
    const int unlocks = pi_.inputUnlocks;
    Step();
    EXPECT_EQ(pi_.inputUnlocks, unlocks + 1) << "only the bench's own exchange ran";
  }
  {
    config.sdoTimeoutMs = 250;
    Qel::ServiceEM1 service(&pi_.record);
    EXPECT_EQ(service.sdoTimeoutMs, 1000u) << "until configured";
    ASSERT_EQ(service.Initialize(QelCycleProcToRefRegistry(&entity_), &config, 0), QEL_FIELDBUS_OK);
    EXPECT_EQ(service.sdoTimeoutMs, 250u);
    EXPECT_EQ(service.Interface(), &pi_.record);
    int unlocks = pi_.inputUnlocks;
    Step();
    EXPECT_EQ(pi_.inputUnlocks, unlocks + 2) << "the bench's exchange and the service's";
    EXPECT_EQ(service.Destroy(), QEL_FIELDBUS_OK);
    unlocks = pi_.inputUnlocks;
    Step();
    EXPECT_EQ(pi_.inputUnlocks, unlocks + 1) << "no hook of the service after Destroy";
    EXPECT_EQ(service.Interface(), &pi_.record) << "a supplied interface stays the caller's";
  }
}

// The entry points' own checks, the allocation failures, refused attaches
// and the registry's kinds, with a service around the test interface.
TEST_F(ServiceStart, EntryPointsCheckTheirArgumentsAndTheEntriesTheyFind) {
  QelRefRegistryEntity* registry = QelCycleProcToRefRegistry(&entity_);
  QelServiceEMConfig config{};
  QelEcatmqel15ServiceConfig record = ServiceRecord("EM15 start");
  uint32_t id = 0;
  EXPECT_EQ(QelServiceEM1Create(nullptr, &config, 0, &id), 1u);
  EXPECT_EQ(QelServiceEM1Create(registry, nullptr, 0, &id), 1u);
  EXPECT_EQ(QelServiceEM1Create(registry, &config, 0, nullptr), 1u);
  EXPECT_EQ(QelEcatmqel15CreateService(nullptr, &record, &pi_.record, &id), 1u);
  EXPECT_EQ(QelEcatmqel15CreateService(registry, nullptr, &pi_.record, &id), 1u);
  EXPECT_EQ(QelEcatmqel15CreateService(registry, &record, &pi_.record, nullptr), 1u);
  EXPECT_EQ(QelEcatmqel15CreateServiceById(nullptr, &record, &pi_.record, 1025), 1u);
  EXPECT_EQ(QelEcatmqel15CreateServiceById(registry, nullptr, &pi_.record, 1025), 6u);
  EXPECT_EQ(QelServiceEM1Release(nullptr, 1), 1u);

  // A size word of 352 (the record without its pointer): 6, nothing made.
  const int64_t live = QelOsalTestLiveAllocations();
  record.size = 352;
  EXPECT_EQ(QelEcatmqel15CreateService(registry, &record, &pi_.record, &id), 6u);
  EXPECT_EQ(QelEcatmqel15CreateServiceById(registry, &record, &pi_.record, 1025), 6u);
  record.size = QEL_ECATMQEL15_SERVICE_CONFIG_SIZE;
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(QelServiceEM1Create(registry, &config, 0, &id), 3u);
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(QelEcatmqel15CreateService(registry, &record, &pi_.record, &id), 2u);
  QelOsalTestFailNextAllocations(0);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
  uint32_t found = 0;
  EXPECT_EQ(QelRefRegistryFind(registry, "EM15 start", &found), QEL_REF_REGISTRY_E_NOT_ATTACHED);

  // Published, found, refused a second time under its name, then released.
  ASSERT_EQ(QelEcatmqel15CreateService(registry, &record, &pi_.record, &id), 0u);
  ASSERT_EQ(QelRefRegistryFind(registry, "EM15 start", &found), 0u);
  EXPECT_EQ(found, id);
  EXPECT_EQ(QelEcatmqel15GetProcessImage(registry, id), &pi_.record);
  uint32_t second = 0;
  EXPECT_EQ(QelEcatmqel15CreateService(registry, &record, &pi_.record, &second), 9u) << "name taken";
  EXPECT_EQ(QelEcatmqel15CreateServiceById(registry, &record, &pi_.record, id), 9u) << "id taken";
  ASSERT_EQ(QelEcatmqel15DestroyService(registry, id), 0u);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live) << "a refused attach or a release leaves nothing";

  // Published again at the id its clients held.
  ASSERT_EQ(QelEcatmqel15CreateServiceById(registry, &record, &pi_.record, id), 0u);
  EXPECT_EQ(QelEcatmqel15GetProcessImage(registry, id), &pi_.record);
  EXPECT_EQ(QelServiceEM1Release(registry, id), 0u);
  EXPECT_EQ(QelEcatmqel15GetProcessImage(registry, id), nullptr);

  // Entries that are no service of this plug-in.
  Qel::FieldbusEM1 other(nullptr);
  other.table.kind = QEL_FIELDBUS_KIND_EM2;
  uint32_t otherId = 0, smallId = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(registry, &other.table, "EM15 kind 2", &otherId), 0u);
  uint32_t small[11] = {16};
  ASSERT_EQ(QelRefRegistryAttachObject(registry, small, "EM15 size 16", &smallId), 0u);
  struct Row {
    uint32_t id;
    uint32_t release, destroy;
  };
  for (const Row& row : {Row{otherId, 2, 6}, Row{smallId, 4, 9}, Row{0, 4, 9}, Row{id, 4, 9}}) {
    EXPECT_EQ(QelServiceEM1Release(registry, row.id), row.release) << row.id;
    EXPECT_EQ(QelEcatmqel15DestroyService(registry, row.id), row.destroy) << row.id;
    EXPECT_EQ(QelEcatmqel15GetProcessImage(registry, row.id), nullptr) << row.id;
  }
  EXPECT_EQ(QelRefRegistryAt(registry, otherId), &other.table) << "another kind stays";
  EXPECT_EQ(QelRefRegistryDetachObject(registry, otherId), 0u);
  EXPECT_EQ(QelRefRegistryDetachObject(registry, smallId), 0u);
}

// ---- SDO blocks over a scripted service table ----

// A fieldbus service of the other plug-in's kind whose SDO records end after
// a set number of runs, done or failed; it counts what it hands out.
struct ScriptedService {
  struct WriteRecord {
    QelBusFbWriteSdo head;
    ScriptedService* owner;
    uint32_t left;
  };
  struct ReadRecord {
    QelBusFbReadSdo head;
    ScriptedService* owner;
    uint32_t left;
  };

  QelFieldbusService table{};
  uint32_t kind = QEL_FIELDBUS_KIND_EM2;
  uint32_t createResult = 0;
  uint32_t runsToEnd = 3;
  uint32_t endState = QEL_BUS_SDO_DONE;
  int created = 0, released = 0, runs = 0;
  std::string lastIdent;
  uint8_t written[8] = {};
  uint32_t writtenSize = 0;

  static ScriptedService& Of(QelFieldbusService* t) { return *reinterpret_cast<ScriptedService*>(t); }

  template <class R>
  static void Step(R& r) {
    ++r.owner->runs;
    if (r.head.Execute == 0) return;
    if (r.head.state == QEL_BUS_SDO_IDLE) {
      r.head.state = QEL_BUS_SDO_BUSY;
      r.left = r.owner->runsToEnd;
    }
    if (r.head.state == QEL_BUS_SDO_BUSY && --r.left == 0) r.head.state = static_cast<uint8_t>(r.owner->endState);
  }
  static void RunWrite(QelBusFbWriteSdo* head) {
    auto& r = *reinterpret_cast<WriteRecord*>(head);
    Step(r);
    std::memcpy(r.owner->written, head->data, 8);
    r.owner->writtenSize = head->size;
  }
  static void RunRead(QelBusFbReadSdo* head) {
    auto& r = *reinterpret_cast<ReadRecord*>(head);
    Step(r);
    if (head->state == QEL_BUS_SDO_DONE) {
      for (uint8_t i = 0; i < 8; ++i) head->data[i] = static_cast<uint8_t>(0xA0 + i);
      head->size = 5;
    }
  }
  template <class R, class Head>
  static QelFieldbusServiceResult Create(QelFieldbusService* t, const char* ident, Head** out, void (*run)(Head*)) {
    ScriptedService& self = Of(t);
    self.lastIdent = ident;
    if (self.createResult != 0) return self.createResult;
    auto* r = new R{};
    r->head.run = run;
    r->owner = &self;
    ++self.created;
    *out = &r->head;
    return 0;
  }
  static QelFieldbusServiceResult CreateWrite(QelFieldbusService* t, const char* ident, QelBusFbWriteSdo** out) {
    return Create<WriteRecord>(t, ident, out, &RunWrite);
  }
  static QelFieldbusServiceResult CreateRead(QelFieldbusService* t, const char* ident, QelBusFbReadSdo** out) {
    return Create<ReadRecord>(t, ident, out, &RunRead);
  }
  static void ReleaseWrite(QelBusFbWriteSdo* head) {
    auto* r = reinterpret_cast<WriteRecord*>(head);
    ++r->owner->released;
    delete r;
  }
  static void ReleaseRead(QelBusFbReadSdo* head) {
    auto* r = reinterpret_cast<ReadRecord*>(head);
    ++r->owner->released;
    delete r;
  }

  ScriptedService() {
    table.size = QEL_FIELDBUS_SERVICE_SIZE;
    table.FbWriteSdoCreate = &CreateWrite;
    table.FbWriteSdoRelease = &ReleaseWrite;
    table.FbReadSdoCreate = &CreateRead;
    table.FbReadSdoRelease = &ReleaseRead;
    table.kind = kind;
  }
};

class SdoBlocks : public testing::Test {
 protected:
  void SetUp() override {
    em15_test::HostForTests();
    ASSERT_EQ(QelRefRegistryAttachObject(Registry(), &service_.table, "EM15 scripted", &id_), 0u);
    ASSERT_EQ(QelFbWriteSdoCreate(Registry(), &write_), 0u);
    ASSERT_EQ(QelFbReadSdoCreate(Registry(), &read_), 0u);
  }
  void TearDown() override {
    QelFbWriteSdoRelease(write_);
    QelFbReadSdoRelease(read_);
    QelRefRegistryDetachObject(Registry(), id_);
  }
  QelRefRegistryEntity* Registry() { return reinterpret_cast<QelRefRegistryEntity*>(&anchor_); }

  int anchor_ = 0;  // the registry looks at nothing of its entity
  ScriptedService service_;
  uint32_t id_ = 0;
  QelFbWriteSdo* write_ = nullptr;
  QelFbReadSdo* read_ = nullptr;
};

TEST_F(SdoBlocks, CreateAndReleaseCheckTheirArguments) {
  QelFbWriteSdo* write = nullptr;
  QelFbReadSdo* read = nullptr;
  EXPECT_EQ(QelFbWriteSdoCreate(nullptr, &write), 1u);
  EXPECT_EQ(QelFbWriteSdoCreate(Registry(), nullptr), 1u);
  EXPECT_EQ(QelFbReadSdoCreate(nullptr, &read), 1u);
  EXPECT_EQ(QelFbReadSdoCreate(Registry(), nullptr), 1u);
  const int64_t live = QelOsalTestLiveAllocations();
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(QelFbWriteSdoCreate(Registry(), &write), 2u);
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(QelFbReadSdoCreate(Registry(), &read), 2u);
  QelOsalTestFailNextAllocations(0);
  EXPECT_EQ(write, nullptr);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
  QelFbWriteSdoRelease(nullptr);
  QelFbReadSdoRelease(nullptr);
  EXPECT_NE(write_->Run, nullptr);
  EXPECT_NE(read_->Run, nullptr);
}

// Every ErrorID a block sets, on one rising edge each, and what it made.
TEST_F(SdoBlocks, ErrorIdsOfTheRisingEdgeAndTheTransfer) {
  ScriptedService noEntry;
  noEntry.table.FbWriteSdoCreate = nullptr;
  noEntry.table.FbReadSdoCreate = nullptr;
  uint32_t noEntryId = 0, smallId = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(Registry(), &noEntry.table, "EM15 no entry", &noEntryId), 0u);
  uint32_t small[11] = {36};
  ASSERT_EQ(QelRefRegistryAttachObject(Registry(), small, "EM15 small", &smallId), 0u);

  struct Row {
    const char* text;
    uint32_t id;
    uint32_t size;          // of the write block
    uint32_t createResult;  // of the service
    uint32_t endState;      // of the record
    uint32_t errorId;       // of both blocks (the read block has no size check)
    uint32_t readErrorId;
    int created;            // records both blocks made
  };
  const Row rows[] = {
      {"no entry at the id", 0xFFFFFC00u, 4, 0, QEL_BUS_SDO_DONE, 3, 3, 0},
      {"an entry of another size", smallId, 4, 0, QEL_BUS_SDO_DONE, 3, 3, 0},
      {"no create entry", noEntryId, 4, 0, QEL_BUS_SDO_DONE, 4, 4, 0},
      {"write size 0", id_, 0, 0, QEL_BUS_SDO_DONE, 7, 0, 1},
      {"write size 9", id_, 9, 0, QEL_BUS_SDO_DONE, 7, 0, 1},
      {"the service refuses the record", id_, 4, 7, QEL_BUS_SDO_DONE, 5, 5, 0},
      {"the transfer fails", id_, 4, 0, QEL_BUS_SDO_FAILED, 6, 6, 2},
      {"done (any kind of service)", id_, 8, 0, QEL_BUS_SDO_DONE, 0, 0, 2},
  };
  for (const Row& row : rows) {
    service_.createResult = row.createResult;
    service_.endState = row.endState;
    service_.created = service_.released = 0;
    write_->service = read_->service = row.id;
    write_->size = row.size;
    for (uint8_t i = 0; i < 8; ++i) write_->data[i] = static_cast<uint8_t>(i + 1);
    std::snprintf(write_->ident, sizeof write_->ident, "addr:1002/0x2004:00");
    std::memcpy(read_->ident, write_->ident, sizeof read_->ident);
    write_->Execute = read_->Execute = 1;
    for (int cycle = 0; cycle < 5; ++cycle) {
      write_->Run(write_);
      read_->Run(read_);
    }
    EXPECT_EQ(service_.created, row.created) << row.text;
    EXPECT_EQ(write_->Error, row.errorId != 0 ? 1 : 0) << row.text;
    EXPECT_EQ(write_->ErrorID, row.errorId) << row.text;
    EXPECT_EQ(write_->Done, row.errorId == 0 ? 1 : 0) << row.text;
    EXPECT_EQ(write_->Busy, 0) << row.text;
    EXPECT_EQ(read_->ErrorID, row.readErrorId) << row.text;
    EXPECT_EQ(read_->Done, row.readErrorId == 0 ? 1 : 0) << row.text;
    if (row.errorId == 0) {
      EXPECT_EQ(service_.writtenSize, 8u);
      EXPECT_EQ(service_.written[7], 8);
      EXPECT_EQ(read_->size, 5u);
      EXPECT_EQ(read_->data[4], 0xA4);
      EXPECT_EQ(service_.lastIdent, "addr:1002/0x2004:00");
    }
    write_->Execute = read_->Execute = 0;
    write_->Run(write_);
    read_->Run(read_);
    EXPECT_EQ(service_.released, service_.created) << "given back at the falling edge: " << row.text;
    EXPECT_EQ(write_->Error + write_->Done + write_->Busy + write_->ErrorID, 0u) << row.text;
    EXPECT_EQ(read_->Error + read_->Done + read_->Busy + read_->ErrorID, 0u) << row.text;
  }
  QelRefRegistryDetachObject(Registry(), noEntryId);
  QelRefRegistryDetachObject(Registry(), smallId);
}

TEST_F(SdoBlocks, BusyUntilTheRecordEndsWhateverExecuteDoes) {
  service_.runsToEnd = 6;
  write_->service = id_;
  write_->size = 2;
  write_->Execute = 1;
  write_->Run(write_);
  EXPECT_EQ(write_->Busy, 1);
  EXPECT_EQ(service_.created, 1);
  // Execute lowered while Busy: the transfer goes on to its end.
  write_->Execute = 0;
  for (int cycle = 0; cycle < 4; ++cycle) {
    write_->Run(write_);
    EXPECT_EQ(write_->Busy, 1) << cycle;
    EXPECT_EQ(service_.released, 0) << cycle;
  }
  write_->Run(write_);
  EXPECT_EQ(write_->Done, 1) << "ended in the sixth run";
  EXPECT_EQ(service_.released, 0) << "shown for one run";
  write_->Run(write_);
  EXPECT_EQ(write_->Done, 0);
  EXPECT_EQ(service_.released, 1) << "given back once Execute is low after completion";

  // A block released while its transfer runs gives its record back.
  write_->Execute = 1;
  write_->Run(write_);
  EXPECT_EQ(service_.created, 2);
  QelFbWriteSdoRelease(write_);
  write_ = nullptr;
  EXPECT_EQ(service_.released, 2);
}

// ---- End to end: the master over the simulated segment with CoE slaves ----

// The drive (slave 1, fixed address 1002) has one object per transfer size;
// the inputs-only slave counts cycles.
constexpr char kSdoOverlay[] =
    "slave @1\n"
    "object 0x2001 var Byte\n"
    "entry 0 USINT 8 rw 0\n"
    "object 0x2002 var Word\n"
    "entry 0 UINT 16 rw 0\n"
    "object 0x2004 var Long\n"
    "entry 0 UDINT 32 rw 0\n"
    "object 0x2008 var Huge\n"
    "entry 0 ULINT 64 rw 0\n"
    "slave @3\n"
    "application counter\n";
constexpr uint16_t kDrive = 1, kDriveAddress = 1002;
// Cycles (each waits for a bus cycle of 1 ms) that only a hang exceeds, on a
// loaded machine and under the emulator.
constexpr uint32_t kHangCycles = 30000;

// A drive profile as the host's would be: the entity's Commit step reads the
// inputs slave's counter and writes it back doubled to the outputs slave.
struct DriveProfile {
  QelCycleProcEntity entity{};  // first: the runner hands the entity back
  QelFieldbusService* table = nullptr;
  QelBusVarHeader* input = nullptr;
  QelBusVarHeader* output = nullptr;
  uint32_t cycles = 0, failures = 0;
  int32_t lastRead = 0;

  static void Commit(QelCycleProcEntity* entity) {
    auto& self = *reinterpret_cast<DriveProfile*>(entity);
    if (self.input == nullptr || self.output == nullptr) return;
    ++self.cycles;
    QelProfileActualData actual{};
    if (self.table->GetPdo(self.table, 0, self.input, &actual) != 0) ++self.failures;
    self.lastRead = actual.value;
    QelProfileSetData set{actual.value & 0x3FFFFFFF, 0};
    if (self.table->SetPdo(self.table, 0, self.output, &set) != 0) ++self.failures;
  }
};

// The master of the mailbox ENI Operational on the segment; a master
// release's settle time passes at once.
class MailboxMaster : public Em15Master {
 protected:
  void SetUp() override {
    eniPath_ = ECAT_E2E_MAILBOX_ENI;
    overlay_ = kSdoOverlay;
    slaves_ = 4;
    exchanging_ = false;
    ASSERT_NO_FATAL_FAILURE(Em15Master::SetUp());
    QelOsalTestRecordSleeps(1);
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
  }
  void TearDown() override {
    QelOsalTestRecordSleeps(0);
    Em15Master::TearDown();
  }
};

// Its interface made by the test and the cycle's wait set to it; a service
// on the interface-supplied path.
class ServiceOnMaster : public MailboxMaster {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MailboxMaster::SetUp());
    ASSERT_EQ(QelEcatmqel15ProcessImageCreate(&pi_, master_), 0u);
    ASSERT_EQ(QelCycleProcInit(&profile_.entity, 0, 0, 0), 0u);
    ASSERT_EQ(QelCycleSetSyncEvent(&profile_.entity, pi_->syncWait, pi_), 0u);
    const QelEcatmqel15ServiceConfig record = ServiceRecord(QEL_ECATMQEL15_DEFAULT_NAME);
    ASSERT_EQ(QelEcatmqel15CreateService(Registry(), &record, pi_, &id_), 0u);
    table_ = static_cast<QelFieldbusService*>(QelRefRegistryAt(Registry(), id_));
    ASSERT_NE(table_, nullptr);
    em15_test::DrainMessages();
  }
  void TearDown() override {
    if (id_ != 0) QelEcatmqel15DestroyService(Registry(), id_);
    QelCycleProcUninit(&profile_.entity);
    MailboxMaster::TearDown();
  }

  QelRefRegistryEntity* Registry() { return QelCycleProcToRefRegistry(&profile_.entity); }
  void Step() { ASSERT_EQ(QelCycleProcStep(&profile_.entity, 1), 0u); }

  // Runs the record once per cycle from a raised Execute until it ends:
  // its state; *cycles the cycles it took.
  template <class Sdo>
  uint32_t RunToEnd(Sdo* sdo, uint32_t* cycles = nullptr) {
    sdo->Execute = 1;
    for (uint32_t n = 1; n <= kHangCycles; ++n) {
      Step();
      sdo->run(sdo);
      if (sdo->state != QEL_BUS_SDO_BUSY) {
        if (cycles != nullptr) *cycles = n;
        return sdo->state;
      }
    }
    return sdo->state;
  }
  std::vector<uint8_t> Held(uint16_t index) {
    std::vector<uint8_t> value;
    driver_->WithSegment([&](ecatsim::Segment&) { EXPECT_TRUE(servers_->Slave(kDrive)->Dictionary().Value(index, 0, &value)); });
    return value;
  }
  template <typename F>
  void OnDictionary(F f) {
    driver_->WithSegment([&](ecatsim::Segment&) { f(servers_->Slave(kDrive)->Dictionary()); });
  }

  DriveProfile profile_;
  uint32_t id_ = 0;
  QelFieldbusService* table_ = nullptr;
};

// Downloads of each size land in the dictionary and upload back, each
// record running 0 -> 2 -> 1 -> 0; the debug messages carry the request.
TEST_F(ServiceOnMaster, SdoRecordsDownloadAndUploadEverySize) {
  struct Row {
    const char* ident;
    uint16_t index;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"pos:1/0x2001:00", 0x2001, {0x5A}},
      {"addr:1002/0x2002:0", 0x2002, {0x34, 0x12}},
      {"pos:1/0x2004:00", 0x2004, {0x78, 0x56, 0x34, 0x12}},
      {"addr:1002/0x2008:00", 0x2008, {1, 2, 3, 4, 5, 6, 7, 0x88}},
  };
  for (const Row& row : rows) {
    QelBusFbWriteSdo* write = nullptr;
    ASSERT_EQ(table_->FbWriteSdoCreate(table_, row.ident, &write), 0u) << row.ident;
    std::memcpy(write->data, row.bytes.data(), row.bytes.size());
    write->size = static_cast<uint32_t>(row.bytes.size());
    write->Execute = 1;
    write->run(write);
    // The master's mailbox may end the transfer before this thread looks
    // (a slow emulated machine): busy, or done already.
    EXPECT_TRUE(write->state == QEL_BUS_SDO_BUSY || write->state == QEL_BUS_SDO_DONE)
        << row.ident << ": state " << write->state;
    EXPECT_EQ(RunToEnd(write), QEL_BUS_SDO_DONE) << row.ident;
    EXPECT_EQ(Held(row.index), row.bytes) << row.ident;
    write->run(write);
    EXPECT_EQ(write->state, QEL_BUS_SDO_DONE) << "while Execute stays high";
    write->Execute = 0;
    write->run(write);
    EXPECT_EQ(write->state, QEL_BUS_SDO_IDLE) << row.ident;
    table_->FbWriteSdoRelease(write);

    QelBusFbReadSdo* read = nullptr;
    ASSERT_EQ(table_->FbReadSdoCreate(table_, row.ident, &read), 0u) << row.ident;
    EXPECT_EQ(RunToEnd(read), QEL_BUS_SDO_DONE) << row.ident;
    EXPECT_EQ(read->size, row.bytes.size()) << row.ident;
    EXPECT_EQ(std::vector<uint8_t>(read->data, read->data + read->size), row.bytes) << row.ident;
    read->Execute = 0;
    read->run(read);
    EXPECT_EQ(read->state, QEL_BUS_SDO_IDLE);
    EXPECT_EQ(read->size, 0u) << "cleared with the state";
    table_->FbReadSdoRelease(read);
  }

  // The debug messages of the last download and upload, byte for byte.
  const auto all = TakeMessages();
  const auto debug = WithCode(all, Qel::kMsgSdoDebug);
  ASSERT_EQ(debug.size(), 4u * 4u) << "create and read, download and upload, per row";
  struct Expected {
    const char* function;
    uint8_t kind;
    uint32_t data;
  };
  const Expected expected[] = {{"QELMailboxCoERequestCreate", 1, 0x04030201},
                               {"QELMailboxRead", 1, 0x04030201},
                               {"QELMailboxCoERequestCreate", 2, 0},
                               {"QELMailboxRead", 2, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    const QelMessageRecord& m = debug[12 + i];
    EXPECT_STREQ(m.name, "");
    ASSERT_EQ(m.length, 44u);
    EXPECT_EQ(PayloadText(m, 0, 32), expected[i].function);
    for (std::size_t at = std::strlen(expected[i].function); at < 32; ++at) EXPECT_EQ(m.payload[at], 0) << at;
    EXPECT_EQ(Half(m, 32), 0x2008);
    EXPECT_EQ(m.payload[34], 0);
    EXPECT_EQ(m.payload[35], expected[i].kind);
    EXPECT_EQ(Word(m, 36), kDriveAddress);
    EXPECT_EQ(Word(m, 40), expected[i].data);
  }
  EXPECT_TRUE(WithCode(all, Qel::kMsgSdoFailed).empty());
}

// An abort names the failing call; failed submissions give their request
// back at once, so a good transfer follows 40 of them; idents the service
// cannot use give 7 with their messages.
TEST_F(ServiceOnMaster, SdoFailuresPostTheFailingCallAndKeepNothing) {
  OnDictionary([](ecatsim::ObjectDictionary& d) { EXPECT_TRUE(d.ScriptAbort(0x2004, ecatsim::SdoDirection::Download, 0x06010002)); });
  QelBusFbWriteSdo* write = nullptr;
  ASSERT_EQ(table_->FbWriteSdoCreate(table_, "addr:1002/0x2004:00", &write), 0u);
  write->size = 4;
  EXPECT_EQ(RunToEnd(write), QEL_BUS_SDO_FAILED);
  auto failed = Messages(Qel::kMsgSdoFailed);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed[0].length, 44u);
  EXPECT_EQ(PayloadText(failed[0], 0, 32), "QELMailboxWait");
  EXPECT_TRUE(ECAT_FAILED(Word(failed[0], 32))) << std::hex << Word(failed[0], 32);
  EXPECT_EQ(Half(failed[0], 36), 0x2004);
  EXPECT_EQ(failed[0].payload[38], 0);
  EXPECT_EQ(failed[0].payload[39], 1);
  EXPECT_EQ(Word(failed[0], 40), kDriveAddress);
  table_->FbWriteSdoRelease(write);

  // The outputs slave has no mailbox: each submission fails, and its
  // request is freed by the master (counted) before the next start.
  QelBusFbWriteSdo* refused = nullptr;
  ASSERT_EQ(table_->FbWriteSdoCreate(table_, "addr:1003/0x2004:00", &refused), 0u);
  refused->size = 4;
  static std::atomic<uint32_t> frees{0};
  frees = 0;
  EcatTestObserveFrees([](const void*, size_t) { frees.fetch_add(1, std::memory_order_relaxed); });
  for (int i = 0; i < 40; ++i) {
    refused->Execute = 1;
    refused->run(refused);
    ASSERT_EQ(refused->state, QEL_BUS_SDO_FAILED) << i;
    refused->Execute = 0;
    refused->run(refused);
  }
  EcatTestObserveFrees(nullptr);
  EXPECT_GE(frees.load(), 40u) << "every refused request freed at once";
  failed = Messages(Qel::kMsgSdoFailed);
  ASSERT_EQ(failed.size(), 40u);
  EXPECT_EQ(PayloadText(failed[0], 0, 32), "QELMailboxWrite");
  EXPECT_EQ(Word(failed[0], 40), 1003u);
  table_->FbWriteSdoRelease(refused);
  QelBusFbReadSdo* read = nullptr;
  ASSERT_EQ(table_->FbReadSdoCreate(table_, "addr:1002/0x2002:00", &read), 0u);
  EXPECT_EQ(RunToEnd(read), QEL_BUS_SDO_DONE) << "a good transfer after the refused ones";
  table_->FbReadSdoRelease(read);

  // Idents: unparsable (cut at 127 characters in the message), and a
  // position without a slave.
  const std::string overlong = "pos:1/0x2004:00" + std::string(200, 'x');
  struct Row {
    std::string ident;
    uint32_t code;  // of the message
  };
  for (const Row& row : {Row{"drive/0x2004", Qel::kMsgSdoIdent}, Row{overlong, Qel::kMsgSdoIdent},
                         Row{"pos:9/0x2004:00", Qel::kMsgSdoSlave}}) {
    QelBusFbReadSdo* none = nullptr;
    QelBusFbWriteSdo* noWrite = nullptr;
    EXPECT_EQ(table_->FbReadSdoCreate(table_, row.ident.c_str(), &none), QEL_FIELDBUS_E_SDO_IDENT) << row.ident;
    EXPECT_EQ(table_->FbWriteSdoCreate(table_, row.ident.c_str(), &noWrite), QEL_FIELDBUS_E_SDO_IDENT) << row.ident;
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(noWrite, nullptr);
    const auto posted = Messages(row.code);
    ASSERT_EQ(posted.size(), 2u) << row.ident;
    const std::string cut = row.ident.substr(0, 127);
    if (row.code == Qel::kMsgSdoIdent) {
      ASSERT_EQ(posted[0].length, 128u);
      EXPECT_EQ(PayloadText(posted[0], 0, 128), cut);
      EXPECT_EQ(posted[0].payload[127], 0);
    } else {
      ASSERT_EQ(posted[0].length, 136u);
      EXPECT_TRUE(ECAT_FAILED(Word(posted[0], 0)));
      EXPECT_EQ(Half(posted[0], 4), 9);
      EXPECT_EQ(PayloadText(posted[0], 6, 128), cut);
      EXPECT_EQ(posted[0].payload[134] + posted[0].payload[135], 0);
    }
  }
  QelBusFbReadSdo* none = nullptr;
  EXPECT_EQ(table_->FbReadSdoCreate(nullptr, "pos:1/0x2004:00", &none), 1u);
  EXPECT_EQ(table_->FbReadSdoCreate(table_, nullptr, &none), 1u);
  EXPECT_EQ(table_->FbReadSdoCreate(table_, "pos:1/0x2004:00", nullptr), 1u);
  table_->FbReadSdoRelease(nullptr);
  table_->FbWriteSdoRelease(nullptr);
}

// A slave that never answers: the record stays busy, cycle after cycle,
// until the mailbox's time-out, then fails. A record released while its
// transfer runs leaves the late end to the master.
TEST_F(ServiceOnMaster, AStuckTransferStaysBusyUntilTheMailboxTimeOut) {
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kDrive, ecatsim::SlaveFault::SilentMailbox, true); });
  QelBusFbReadSdo* read = nullptr;
  ASSERT_EQ(table_->FbReadSdoCreate(table_, "pos:1/0x2004:00", &read), 0u);
  // Busy on every cycle until the time-out; never before it, however slowly
  // the cycles come.
  const auto started = std::chrono::steady_clock::now();
  uint32_t cycles = 0;
  EXPECT_EQ(RunToEnd(read, &cycles), QEL_BUS_SDO_FAILED);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_GT(cycles, 1u);
  const auto failed = Messages(Qel::kMsgSdoFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(PayloadText(failed[0], 0, 32), "QELMailboxWait");

  read->Execute = 0;
  read->run(read);
  read->Execute = 1;
  read->run(read);
  ASSERT_EQ(read->state, QEL_BUS_SDO_BUSY);
  table_->FbReadSdoRelease(read);
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kDrive, ecatsim::SlaveFault::SilentMailbox, false); });
  // The master's side of the released transfer ends on its own; transfers
  // go on meanwhile.
  QelBusFbWriteSdo* write = nullptr;
  ASSERT_EQ(table_->FbWriteSdoCreate(table_, "pos:1/0x2002:00", &write), 0u);
  write->size = 2;
  write->data[0] = 0x11;
  EXPECT_EQ(RunToEnd(write), QEL_BUS_SDO_DONE);
  table_->FbWriteSdoRelease(write);
}

// The blocks through the registry id on the real service: a write and its
// read back, and an ident the service refuses.
TEST_F(ServiceOnMaster, SdoBlocksWriteAndReadThroughTheRegistry) {
  QelFbWriteSdo* write = nullptr;
  QelFbReadSdo* read = nullptr;
  ASSERT_EQ(QelFbWriteSdoCreate(Registry(), &write), 0u);
  ASSERT_EQ(QelFbReadSdoCreate(Registry(), &read), 0u);
  write->service = read->service = id_;
  std::snprintf(write->ident, sizeof write->ident, "pos:1/0x2004:00");
  std::memcpy(read->ident, write->ident, sizeof read->ident);
  const uint8_t value[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  std::memcpy(write->data, value, 4);
  write->size = 4;
  write->Execute = 1;
  for (uint32_t n = 0; n < kHangCycles && write->Done == 0 && write->Error == 0; ++n) {
    Step();
    write->Run(write);
  }
  EXPECT_EQ(write->Done, 1);
  EXPECT_EQ(write->ErrorID, 0u);
  EXPECT_EQ(Held(0x2004), std::vector<uint8_t>(value, value + 4));
  read->Execute = 1;
  for (uint32_t n = 0; n < kHangCycles && read->Done == 0 && read->Error == 0; ++n) {
    Step();
    read->Run(read);
  }
  EXPECT_EQ(read->Done, 1);
  EXPECT_EQ(read->size, 4u);
  EXPECT_EQ(std::memcmp(read->data, value, 4), 0);

  // A position without a slave: the table refuses with its message, the
  // block reports 5.
  write->Execute = 0;
  write->Run(write);
  em15_test::DrainMessages();
  std::snprintf(write->ident, sizeof write->ident, "pos:7/0x2004:00");
  write->Execute = 1;
  write->Run(write);
  EXPECT_EQ(write->Error, 1);
  EXPECT_EQ(write->ErrorID, 5u);
  EXPECT_EQ(Messages(Qel::kMsgSdoSlave).size(), 1u);
  QelFbWriteSdoRelease(write);
  QelFbReadSdoRelease(read);
}

// The interface-supplied path: the cycle follows the bus cycle through the
// caller's interface, a drive profile exchanges two variables every cycle,
// and destroying the service leaves the caller's master running.
TEST_F(ServiceOnMaster, ADriveProfileExchangesEveryCycleAndDestroyLeavesTheMaster) {
  EXPECT_EQ(QelEcatmqel15GetProcessImage(Registry(), id_), pi_);
  ASSERT_EQ(table_->PdoConfigCreateByName(table_, "Inputs.Inputs.Value", &profile_.input), 0u);
  ASSERT_EQ(table_->PdoConfigCreateByName(table_, "Outputs.Outputs.Value", &profile_.output), 0u);
  profile_.table = table_;
  __atomic_store_n(&profile_.entity.commit, &DriveProfile::Commit, __ATOMIC_RELEASE);

  // The counter read in one cycle comes back from the outputs slave.
  bool applied = false;
  int32_t previous = -1;
  uint32_t rising = 0;
  for (uint32_t n = 0; n < kHangCycles && !(applied && rising > 20); ++n) {
    Step();
    if (profile_.lastRead > previous) ++rising;
    previous = profile_.lastRead;
    std::array<uint8_t, 4> bytes{};
    driver_->WithSegment([&](ecatsim::Segment& s) { s.AppliedOutputs(2, 0x1100, bytes); });
    const uint32_t out = ecat_e2e::Load32(bytes.data());
    applied = applied || (out != 0 && out <= static_cast<uint32_t>(profile_.lastRead));
  }
  EXPECT_TRUE(applied) << "the outputs slave never applied a value the profile wrote";
  EXPECT_GT(rising, 20u) << "the inputs did not move with the bus cycles";
  EXPECT_EQ(profile_.failures, 0u);

  __atomic_store_n(&profile_.entity.commit, nullptr, __ATOMIC_RELEASE);
  table_->PdoConfigRelease(profile_.input);
  table_->PdoConfigRelease(profile_.output);
  ASSERT_EQ(QelEcatmqel15DestroyService(Registry(), id_), 0u);
  EXPECT_EQ(QelEcatmqel15GetProcessImage(Registry(), id_), nullptr);
  id_ = 0;
  uint8_t state = 0;
  EXPECT_EQ(api_.masterState(master_, &state), 0u);
  EXPECT_EQ(state, ecat_e2e::kOperational) << "the caller's master runs on";
  Step();  // the caller's interface and wait still serve the cycle
}

// QelServiceEM1Create on a master handed in: its own interface, the name
// with the adapter index; release takes the master down with it.
TEST_F(ServiceOnMaster, ServiceEM1CreatePublishesByAdapterIndexAndReleasesTheMaster) {
  QelServiceEMConfig config{};
  config.adapterIndex = 3;
  uint32_t id = 0;
  ASSERT_EQ(QelServiceEM1Create(Registry(), &config, master_, &id), 0u);
  uint32_t found = 0;
  EXPECT_EQ(QelRefRegistryFind(Registry(), "QEL ServiceEM1, adapter index: 3", &found), 0u);
  EXPECT_EQ(found, id);
  QelEcatmqel15ProcessImageInterface* own = QelEcatmqel15GetProcessImage(Registry(), id);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, pi_);
  EXPECT_EQ(own->master, master_);
  for (int cycle = 0; cycle < 5; ++cycle) Step();
  EXPECT_EQ(QelServiceEM1Release(Registry(), id), 0u);
  uint8_t state = 0;
  EXPECT_NE(api_.masterState(master_, &state), 0u) << "the service's master is freed";
  EXPECT_EQ(QelRefRegistryAt(Registry(), id), nullptr);
  master_ = 0;
}

// A name the registry already holds: 4, and the started service (its
// interface, hooks and the master handed in) goes again.
TEST_F(ServiceOnMaster, ServiceEM1CreateUnderATakenNameLeavesNothing) {
  int holder = 0;
  uint32_t taken = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(Registry(), &holder, "QEL ServiceEM1, adapter index: 4", &taken), 0u);
  QelServiceEMConfig config{};
  config.adapterIndex = 4;
  uint32_t id = 0;
  EXPECT_EQ(QelServiceEM1Create(Registry(), &config, master_, &id), 4u);
  EXPECT_EQ(id, 0u);
  uint8_t state = 0;
  EXPECT_NE(api_.masterState(master_, &state), 0u) << "released with the service";
  master_ = 0;
  EXPECT_EQ(QelRefRegistryAt(Registry(), taken), &holder);
  EXPECT_EQ(QelRefRegistryDetachObject(Registry(), taken), 0u);
}

// Start failures of QelServiceEM1Create, each with its line on standard
// output; the ones after the interface release the master handed in.
TEST_F(ServiceOnMaster, AStartFailureReleasesTheMasterHandedIn) {
  QelServiceEMConfig config{};
  uint32_t id = 0;
  struct Row {
    uint32_t master;
    uint32_t result;
    const char* line;
  };
  for (const Row& row : {Row{0, 13, "Failed to initialize master. Error code: 0x8002.\n"},
                         Row{0x7777, 14, "Failed topology init. Error code: 0x"}}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(QelServiceEM1Create(Registry(), &config, row.master, &id), row.result);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(row.line), std::string::npos) << out;
  }
  // A registry entity that is no cycle entity: its sync wait is refused.
  QelCycleProcEntity unknown{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(QelServiceEM1Create(reinterpret_cast<QelRefRegistryEntity*>(&unknown), &config, master_, &id), 16u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("QelCycleSetSyncEvent() failed. Error code: 0x0002.\n"), std::string::npos) << out;
  uint8_t state = 0;
  EXPECT_NE(api_.masterState(master_, &state), 0u) << "released with the failed start";
  master_ = 0;
}

// The configured ENI CRC against the master's.
class ServiceWithCrc : public ServiceOnMaster {
 protected:
  std::string Eni() const override {
    std::string eni = ServiceOnMaster::Eni();
    const std::size_t at = eni.find("<Config>");
    if (at == std::string::npos) return {};
    eni.insert(at, "<CRC>0badcafe</CRC>\n  ");
    return eni;
  }
};

TEST_F(ServiceWithCrc, ADifferentCrcRefusesTheServiceAndAnEmptyOneSkipsTheCheck) {
  struct Row {
    const char* crc;
    uint32_t result;
  };
  for (const Row& row : {Row{"", 0}, Row{"0badcafe", 0}, Row{"0badcaf", 8}, Row{"0badcafe0", 8}, Row{"1badcafe", 8}}) {
    QelEcatmqel15ServiceConfig record = ServiceRecord("EM15 crc");
    std::snprintf(record.eniCrc, sizeof record.eniCrc, "%s", row.crc);
    uint32_t id = 0;
    EXPECT_EQ(QelEcatmqel15CreateService(Registry(), &record, pi_, &id), row.result) << row.crc;
    if (row.result == 0) {
      EXPECT_EQ(QelEcatmqel15DestroyService(Registry(), id), 0u);
    }
  }
  // On the path that owns its master: 17, and the master it brought in goes.
  QelServiceEMConfig config{};
  std::snprintf(config.eniCrc, sizeof config.eniCrc, "%s", "cafe0bad");
  uint32_t id = 0;
  EXPECT_EQ(QelServiceEM1Create(Registry(), &config, master_, &id), 17u);
  uint8_t state = 0;
  EXPECT_NE(api_.masterState(master_, &state), 0u);
  master_ = 0;
}

// ---- Release while the host's periodic cycle waits on the service's event ----

// The runner's own thread at 1 ms waits on the interface's event of a
// service that owns its interface and master; another thread releases it.
// The cycle's wait goes first, then the hooks, then the event and the
// master: no cycle runs on freed memory and none waits for ever. A master
// takes about a second to release and bring up again, so the 100 rounds run
// with the slow tests (as a process of their own, under the sanitizers too).
class ServiceReleaseSlow : public MailboxMaster {
 protected:
  void TearDown() override {
    QelCycleProcUninit(&entity_);
    MailboxMaster::TearDown();
  }
  // A further master on the same segment, cycling (its cyclic frames, and
  // with them its task, run from Safe-Operational on).
  void NextMaster() {
    ASSERT_EQ(api_.create(&master_), 0u);
    tagEcatDriver* table = &driver_->Table();
    ASSERT_EQ(api_.connect(master_, 0, ecat_e2e::kAdapter, nullptr, &table), 0u);
    ASSERT_EQ(LoadInChunks(master_, eni_), 0u);
    ASSERT_EQ(api_.start(master_, 1000, 1000), 0u);
    constexpr uint8_t kSafeOperational = 4;
    ASSERT_EQ(api_.requestState(master_, kSafeOperational), 0u);
    ASSERT_TRUE(WaitFor(
        [&] {
          uint8_t state = 0;
          return api_.masterState(master_, &state) == 0 && state == kSafeOperational;
        },
        std::chrono::seconds(30)));
  }
  static void Commit(QelCycleProcEntity*) { cycles_.fetch_add(1, std::memory_order_relaxed); }
  // Whether count more cycles ran within a bound only a hang exceeds.
  static bool CyclesRun(uint32_t count) {
    const uint32_t from = cycles_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cycles_.load() - from < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  QelCycleProcEntity entity_{};
  static inline std::atomic<uint32_t> cycles_{0};
};

TEST_F(ServiceReleaseSlow, ReleaseFromAnotherThreadWhileThePeriodicCycleWaits) {
  ASSERT_EQ(QelCycleProcInit(&entity_, 1000, 0, 0), 0u);
  __atomic_store_n(&entity_.commit, &ServiceReleaseSlow::Commit, __ATOMIC_RELEASE);
  QelRefRegistryEntity* registry = QelCycleProcToRefRegistry(&entity_);
  QelServiceEMConfig config{};
  for (int round = 0; round < 100; ++round) {
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(NextMaster()) << round;
    }
    uint32_t id = 0;
    ASSERT_EQ(QelServiceEM1Create(registry, &config, master_, &id), 0u) << round;
    // A few cycles on the service's event, so the release meets one waiting.
    ASSERT_TRUE(CyclesRun(3)) << round;
    uint32_t result = 0xFFFFFFFFu;
    std::thread releaser([&] { result = QelServiceEM1Release(registry, id); });
    releaser.join();
    ASSERT_EQ(result, 0u) << round;
    master_ = 0;  // freed with the service
  }
  // The cycle runs on, on its own period.
  EXPECT_TRUE(CyclesRun(3));
}

// ---- Process-image blocks on the master ----

// What a write block puts into the output image is what the output slave
// (its 32 bits at bit 208, its sync manager at 0x1100) applies from the bus:
// the cycle that answers the request hands the image to the master, whose
// next bus cycle carries it.
TEST_F(ServiceOnMaster, AWriteBlockReachesTheSlaveOnTheBus) {
  constexpr uint16_t kOutputSlave = 2, kOutputBit = 208;
  constexpr uint32_t kPattern = 0xC3A5'5A3Cu;
  ASSERT_GE(pi_->outputSize * 8u, kOutputBit + 32u);
  QelFbWritePiBlob* write = nullptr;
  ASSERT_EQ(QelFbWritePiBlobCreate(Registry(), &write), 0u);
  write->handle = id_;
  write->bitOffset = kOutputBit;
  write->bitSize = 32;
  std::memcpy(write->data, &kPattern, sizeof kPattern);
  write->Enable = 1;
  write->Run(write);
  EXPECT_EQ(write->Busy, 1) << "queued for the next cycle";
  Step();
  write->Run(write);
  EXPECT_EQ(write->Done, 1);
  EXPECT_EQ(write->ErrorID, 0u);
  std::array<uint8_t, 4> applied{};
  EXPECT_TRUE(WaitFor(
      [&] {
        Step();
        driver_->WithSegment([&](ecatsim::Segment& s) { s.AppliedOutputs(kOutputSlave, 0x1100, applied); });
        return ecat_e2e::Load32(applied.data()) == kPattern;
      },
      std::chrono::seconds(30)))
      << std::hex << ecat_e2e::Load32(applied.data());
  QelFbWritePiBlobRelease(write);
}

// ---- Status blocks ----

// On the Operational master: the bus status byte keeps bit 7 and follows
// the master's bit 0; a handle without a service gives 36 and a changed
// handle is looked up again; the status flags name Operational.
TEST_F(ServiceOnMaster, StatusBlocksReportTheRunningMaster) {
  QelFbEcatmqel15GetBusStatus* bus = nullptr;
  QelFbEcatmqel15ReadStatistics* statistics = nullptr;
  QelFbEcatmqel15ReadStatus* status = nullptr;
  ASSERT_EQ(QelFbEcatmqel15GetBusStatusCreate(Registry(), &bus), 0u);
  ASSERT_EQ(QelFbEcatmqel15ReadStatisticsCreate(Registry(), &statistics), 0u);
  ASSERT_EQ(QelFbEcatmqel15ReadStatusCreate(Registry(), &status), 0u);
  EXPECT_EQ(QelFbEcatmqel15GetBusStatusCreate(nullptr, &bus), 1u);
  EXPECT_EQ(QelFbEcatmqel15ReadStatusCreate(Registry(), nullptr), 1u);

  bus->Enable = 1;
  bus->handle = id_ + 50;
  bus->status = 0xFE;
  bus->Run(bus);
  EXPECT_EQ(bus->Error, 1);
  EXPECT_EQ(bus->ErrorID, 36u);
  bus->handle = id_;
  bus->Run(bus);
  uint32_t raw = 0;
  ASSERT_EQ(QELGetBusStatus(master_, &raw), 0u);
  EXPECT_EQ(bus->Valid, 1);
  EXPECT_EQ(bus->Error, 0);
  EXPECT_EQ(bus->ErrorID, 0u);
  EXPECT_EQ(bus->status, 0x80 | 0x01 | (raw & 1u) << 1) << "bits 2 to 6 cleared, bit 7 kept";
  bus->handle = id_ + 50;
  bus->Run(bus);
  EXPECT_EQ(bus->ErrorID, 36u) << "a changed handle is looked up again";
  bus->Enable = 0;
  bus->Run(bus);
  EXPECT_EQ(bus->Error, 0);
  EXPECT_EQ(bus->ErrorID, 0u);
  EXPECT_EQ(bus->status, 0x80);

  status->handle = id_;
  status->Enable = 1;
  status->Run(status);
  EXPECT_EQ(status->Valid, 1);
  const uint8_t operational[6] = {0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(status->flags, operational, sizeof operational), 0)
      << int{status->flags[0]} << int{status->flags[1]} << int{status->flags[2]} << int{status->flags[3]}
      << int{status->flags[4]} << int{status->flags[5]};

  // The words are the record's RT periods (average, shortest, longest), its
  // first three trace counters and the answer delay: the average lies
  // between the extremes, and a read after the block's finds no counter
  // smaller and no extreme narrower.
  statistics->handle = id_;
  statistics->Enable = 1;
  statistics->Run(statistics);
  EXPECT_EQ(statistics->Valid, 1);
  EXPECT_EQ(statistics->ErrorID, 0u);
  tagEcatStatistics after{};
  ASSERT_EQ(QELGetStatistics(master_, &after), 0u);
  const uint32_t* words = statistics->statistics;
  EXPECT_GT(words[1], 0u) << "the RT thread has run";
  EXPECT_LE(words[1], words[0]);
  EXPECT_LE(words[0], words[2]);
  EXPECT_LE(after.rtPeriodShortestUs, words[1]);
  EXPECT_GE(after.rtPeriodLongestUs, words[2]);
  for (int i = 0; i < 3; ++i) EXPECT_GE(after.traceCounters[i], words[3 + i]) << "trace counter " << i;

  QelFbEcatmqel15GetBusStatusRelease(bus);
  QelFbEcatmqel15ReadStatisticsRelease(statistics);
  QelFbEcatmqel15ReadStatusRelease(status);
  QelFbEcatmqel15ReadStatusRelease(nullptr);
}

// The device blocks at the rising edge of Execute, against the four slaves
// of the mailbox ENI: counts and identities from the bus and from the ENI,
// and each failing step's own ErrorID. The answer stays until Execute
// falls, which clears it.
TEST_F(ServiceOnMaster, DeviceBlocksCountAndNameTheSlaves) {
  QelFbGetDevCount* count = nullptr;
  QelFbGetDevInfo* info = nullptr;
  ASSERT_EQ(QelFbGetDevCountCreate(Registry(), &count), 0u);
  ASSERT_EQ(QelFbGetDevInfoCreate(Registry(), &info), 0u);
  EXPECT_EQ(QelFbGetDevInfoCreate(nullptr, &info), 1u);
  EXPECT_EQ(QelFbGetDevCountCreate(Registry(), nullptr), 1u);

  struct CountRow {
    const char* what;
    uint32_t handle, source, errorId, count;
  };
  const CountRow counts[] = {
      {"found on the bus", id_, QEL_FB_DEV_SOURCE_BUS, 0, 4},
      {"configured in the ENI", id_, QEL_FB_DEV_SOURCE_ENI, 0, 4},
      {"an unknown source", id_, 2, 8, 0},
      {"no service at the handle", id_ + 50, QEL_FB_DEV_SOURCE_BUS, 7, 0},
  };
  for (const CountRow& row : counts) {
    count->handle = row.handle;
    count->source = row.source;
    count->count = 99;
    count->Execute = 1;
    count->Run(count);
    EXPECT_EQ(count->Done, row.errorId == 0) << row.what;
    EXPECT_EQ(count->Error, row.errorId != 0) << row.what;
    EXPECT_EQ(count->ErrorID, row.errorId) << row.what;
    EXPECT_EQ(count->count, row.count) << row.what;
    count->Run(count);
    EXPECT_EQ(count->count, row.count) << row.what << ": kept while Execute stays high";
    count->Execute = 0;
    count->Run(count);
    EXPECT_EQ(count->Done | count->Error, 0) << row.what;
    EXPECT_EQ(count->count, 0u) << row.what;
  }

  struct InfoRow {
    const char* what;
    uint32_t source, position, errorId, vendor, product;
  };
  const InfoRow infos[] = {
      {"the drive from the bus", QEL_FB_DEV_SOURCE_BUS, 1, 0, 0xE51, 0x202},
      {"the drive from the ENI", QEL_FB_DEV_SOURCE_ENI, 1, 0, 0xE51, 0x202},
      {"the last slave from the ENI", QEL_FB_DEV_SOURCE_ENI, 3, 0, 0xE51, 0x102},
      {"beyond the last slave on the bus", QEL_FB_DEV_SOURCE_BUS, 4, 4, 0, 0},
      {"beyond the last slave in the ENI", QEL_FB_DEV_SOURCE_ENI, 4, 6, 0, 0},
      {"a position no slave address holds", QEL_FB_DEV_SOURCE_BUS, 0x10001, 4, 0, 0},
      {"an unknown source", 7, 1, 8, 0, 0},
  };
  for (const InfoRow& row : infos) {
    info->handle = id_;
    info->source = row.source;
    info->position = row.position;
    info->vendorId = info->productCode = info->revision = 99;
    info->Execute = 1;
    info->Run(info);
    // A read from the bus is asked again (at most three times) when a
    // loaded machine starved the master's EEPROM access (a frame given up,
    // or the slave not ready within the retries: the block's 4), a failure
    // of the load, not of the block.
    for (int again = 0; again < 3 && row.errorId == 0 && row.source == QEL_FB_DEV_SOURCE_BUS && info->ErrorID == 4;
         ++again) {
      info->Execute = 0;
      info->Run(info);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      info->Execute = 1;
      info->Run(info);
    }
    EXPECT_EQ(info->Done, row.errorId == 0) << row.what;
    EXPECT_EQ(info->ErrorID, row.errorId) << row.what;
    EXPECT_EQ(info->vendorId, row.vendor) << row.what;
    EXPECT_EQ(info->productCode, row.product) << row.what;
    EXPECT_EQ(info->revision, row.errorId == 0 ? 1u : 0u) << row.what;
    info->Execute = 0;
    info->Run(info);
    EXPECT_EQ(info->vendorId | info->productCode | info->revision, 0u) << row.what;
  }
  QelFbGetDevCountRelease(count);
  QelFbGetDevInfoRelease(info);
  QelFbGetDevInfoRelease(nullptr);
}

// A slave the segment powers off shows in the slave diagnosis (offline bit);
// the master's "slave missing" bit stays out of the bus status byte. A slave
// that stays in Operational when asked for Pre-Operational sets the master's
// bit 0, which the byte shows as bit 1. Before that the diagnosis names the
// slave found on the bus; an index beyond the slaves is the master's bit 4,
// still valid.
TEST_F(ServiceOnMaster, SlaveFaultsShowInDiagnosisAndBusStatus) {
  constexpr uint16_t kLast = 3;
  constexpr uint8_t kPreOperational = 2, kOperationalState = 8;
  QelFbEcatmqel15GetSlaveDiagnosticState* diagnosis = nullptr;
  QelFbEcatmqel15GetBusStatus* bus = nullptr;
  ASSERT_EQ(QelFbEcatmqel15GetSlaveDiagnosticStateCreate(Registry(), &diagnosis), 0u);
  ASSERT_EQ(QelFbEcatmqel15GetBusStatusCreate(Registry(), &bus), 0u);
  EXPECT_EQ(QelFbEcatmqel15GetSlaveDiagnosticStateCreate(Registry(), nullptr), 1u);

  diagnosis->handle = id_ + 50;
  diagnosis->Enable = 1;
  diagnosis->Run(diagnosis);
  EXPECT_EQ(diagnosis->ErrorID, 36u);
  diagnosis->handle = id_;
  diagnosis->slave = kDrive;
  diagnosis->Run(diagnosis);
  EXPECT_EQ(diagnosis->Valid, 1);
  EXPECT_EQ(diagnosis->vendorId, 0xE51u);
  EXPECT_EQ(diagnosis->productCode, 0x202u);
  EXPECT_EQ(diagnosis->revision, 1u);
  diagnosis->slave = 7;
  diagnosis->Run(diagnosis);
  EXPECT_EQ(diagnosis->Valid, 1);
  EXPECT_EQ(diagnosis->slaveBits, 4u) << "no slave at that index";

  bus->handle = id_;
  bus->Enable = 1;
  bus->Run(bus);
  ASSERT_EQ(bus->Valid, 1);
  EXPECT_EQ(bus->status, 0x01) << "all slaves where they were asked to be";

  diagnosis->slave = kLast;
  PowerOff(kLast, true);
  uint32_t seen = 0, raw = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        diagnosis->Run(diagnosis);
        seen |= diagnosis->slaveBits;
        return diagnosis->Valid == 1 && (seen & 0x1u) != 0 && QELGetBusStatus(master_, &raw) == 0 &&
               (raw & 0x2u) != 0;
      },
      std::chrono::seconds(30)))
      << "slave bits " << seen << ", master's bus status " << raw;
  bus->Run(bus);
  EXPECT_EQ(bus->status, 0x01 | (raw & 1u) << 1) << "only the master's bit 0 shows";

  diagnosis->Enable = 0;
  diagnosis->Run(diagnosis);
  EXPECT_EQ(diagnosis->Valid, 0);
  EXPECT_EQ(diagnosis->slave, 0) << "the position input is cleared too";
  EXPECT_EQ(diagnosis->slaveBits | diagnosis->vendorId, 0u);
  PowerOff(kLast, false);
  ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, kOperationalBound));

  driver_->WithSegment([&](ecatsim::Segment& s) { s.SetSlaveFault(kLast, ecatsim::SlaveFault::Stuck, true); });
  ASSERT_EQ(QELRequestSlaveState(master_, kLast, kPreOperational), 0u);
  EXPECT_TRUE(WaitFor(
      [&] {
        bus->Run(bus);
        return bus->status == 0x03;
      },
      std::chrono::seconds(30)))
      << "bus status " << int{bus->status};
  driver_->WithSegment([&](ecatsim::Segment& s) { s.SetSlaveFault(kLast, ecatsim::SlaveFault::Stuck, false); });
  ASSERT_EQ(QELRequestSlaveState(master_, kLast, kOperationalState), 0u);
  QelFbEcatmqel15GetSlaveDiagnosticStateRelease(diagnosis);
  QelFbEcatmqel15GetBusStatusRelease(bus);
}

// A master handle that names no master: statistics give the master's own
// result, status and slave diagnosis 23 with the failing calls posted. A
// master without configuration: the status is valid with only flag 1, the
// diagnosis valid.
TEST_F(ServiceOnMaster, StatusBlocksOnAMissingMaster) {
  QelRefRegistryEntity* registry = Registry();
  // The default master is shared (the running one): a named master is a
  // new one, without configuration.
  uint32_t bare = 0;
  ASSERT_EQ(QELCreateMaster(&bare), 0u);
  uint32_t unconfigured = 0;
  ASSERT_EQ(QELCreateMasterEx("EM15 unconfigured", &unconfigured), 0u);
  ASSERT_NE(unconfigured, master_);
  struct Row {
    const char* what;
    uint32_t master;
    uint8_t statusValid;
    uint32_t statusError;
    bool statisticsFail;
  };
  const Row rows[] = {
      {"no master at the handle", bare + 1000, 0, 23, true},
      {"a master without configuration", unconfigured, 1, 0, false},
  };
  for (const Row& row : rows) {
    em15_test::TestInterface pi(8, 8);
    pi.record.master = row.master;
    QelEcatmqel15ServiceConfig record = ServiceRecord("EM15 status");
    uint32_t id = 0;
    ASSERT_EQ(QelEcatmqel15CreateService(registry, &record, &pi.record, &id), 0u) << row.what;
    em15_test::DrainMessages();
    QelFbEcatmqel15ReadStatus* status = nullptr;
    QelFbEcatmqel15ReadStatistics* statistics = nullptr;
    QelFbEcatmqel15GetSlaveDiagnosticState* diagnosis = nullptr;
    ASSERT_EQ(QelFbEcatmqel15ReadStatusCreate(registry, &status), 0u);
    ASSERT_EQ(QelFbEcatmqel15ReadStatisticsCreate(registry, &statistics), 0u);
    ASSERT_EQ(QelFbEcatmqel15GetSlaveDiagnosticStateCreate(registry, &diagnosis), 0u);
    status->handle = statistics->handle = diagnosis->handle = id;
    status->Enable = statistics->Enable = diagnosis->Enable = 1;
    status->Run(status);
    statistics->Run(statistics);
    diagnosis->Run(diagnosis);
    EXPECT_EQ(status->Valid, row.statusValid) << row.what;
    EXPECT_EQ(status->ErrorID, row.statusError) << row.what;
    EXPECT_EQ(diagnosis->Valid, row.statusValid) << row.what;
    EXPECT_EQ(diagnosis->ErrorID, row.statusError) << row.what;
    const uint8_t onlyFirst[6] = {1, 0, 0, 0, 0, 0};
    if (row.statusValid != 0) {
      EXPECT_EQ(std::memcmp(status->flags, onlyFirst, 6), 0) << row.what;
    }
    const auto posted = Messages(0x30002026u);
    if (row.statusError != 0) {
      ASSERT_EQ(posted.size(), 2u) << row.what;
      EXPECT_EQ(PayloadText(posted[0], 0, 32), "QELGetMasterState");
      uint8_t state = 0;
      EXPECT_EQ(Word(posted[0], 32), QELGetMasterState(row.master, &state));
      EXPECT_EQ(PayloadText(posted[1], 0, 32), "QELGetSlaveDiagnosticStates");
      uint32_t bits = 0;
      EcatSlaveIdentity identity{};
      const uint16_t first = 0;
      EXPECT_EQ(Word(posted[1], 32), QELGetSlaveDiagnosticStates(row.master, &bits, 1, &first, &bits, &identity));
    } else {
      EXPECT_TRUE(posted.empty()) << row.what;
    }
    if (row.statisticsFail) {
      tagEcatStatistics direct{};
      const uint32_t code = QELGetStatistics(row.master, &direct);
      EXPECT_NE(code, 0u);
      EXPECT_EQ(statistics->Error, 1) << row.what;
      EXPECT_EQ(statistics->ErrorID, code) << "the master's own result";
    }
    QelFbEcatmqel15ReadStatusRelease(status);
    QelFbEcatmqel15ReadStatisticsRelease(statistics);
    QelFbEcatmqel15GetSlaveDiagnosticStateRelease(diagnosis);
    ASSERT_EQ(QelEcatmqel15DestroyService(registry, id), 0u);
  }
  EXPECT_EQ(QELFreeMaster(unconfigured), 0u);
  EXPECT_EQ(QELFreeMaster(bare), 0u);
}

// ---- Master control blocks on the running master ----

// One master block of an edge-triggered kind, released with the test.
template <class T>
struct ControlBlock {
  using Create = uint32_t (*)(QelRefRegistryEntity*, T**);
  using Release = void (*)(T*);
  ControlBlock(QelRefRegistryEntity* registry, Create create, Release release) : release_(release) {
    EXPECT_EQ(create(registry, &r), 0u);
  }
  ~ControlBlock() { release_(r); }
  T* operator->() { return r; }
  void Run() {
    r->Execute = 1;
    r->Run(r);
  }
  T* r = nullptr;
  Release release_;
};

struct SetUpBlock : ControlBlock<QelFbEcatmqel15SetUp> {
  explicit SetUpBlock(QelRefRegistryEntity* registry)
      : ControlBlock(registry, &QelFbEcatmqel15SetUpCreate, &QelFbEcatmqel15SetUpRelease) {}
};
struct ReleaseBlock : ControlBlock<QelFbEcatmqel15Release> {
  explicit ReleaseBlock(QelRefRegistryEntity* registry)
      : ControlBlock(registry, &QelFbEcatmqel15ReleaseCreate, &QelFbEcatmqel15ReleaseRelease) {}
};

// The ENI files a set-up loads, registered under references of the
// service's registry.
class MasterControl : public ServiceOnMaster {
 protected:
  static constexpr uint32_t kEniRef = 77;
  static constexpr uint32_t kEniBytes = 25000;

  void TearDown() override {
    QelOsalTestSetClock(nullptr, 0);
    QelFileTestUnregister(Registry(), kEniRef);
    ServiceOnMaster::TearDown();
  }
  // The running ENI padded with line ends to size bytes, text put in at
  // each of the given offsets of the padding.
  std::string Padded(std::size_t size, std::initializer_list<std::pair<std::size_t, const char*>> puts = {}) {
    std::string text = eni_;
    EXPECT_LE(text.size(), size);
    text.resize(size, '\n');
    for (const auto& [at, what] : puts) text.replace(at, std::strlen(what), what);
    return text;
  }
  void Register(const std::string& text) {
    QelFileTestUnregister(Registry(), kEniRef);
    ASSERT_EQ(QelFileTestRegister(Registry(), kEniRef, text.data(), static_cast<uint32_t>(text.size())), 0u);
  }
  // The master and every slave in Init before the block starts, so that its
  // first run finds Init, stops the cycle and loads.
  void ToInit() {
    uint8_t now = 0;
    if (api_.masterState(master_, &now) == 0x8007) return;  // a failed load left it without configuration
    // A failed chunked load leaves the configuration the master had, without
    // the cycle the block stopped before loading: started again, as before.
    uint32_t request = api_.requestState(master_, 1);
    if (request == 0x803Au) {
      ASSERT_EQ(api_.start(master_, 1000, 1000), 0u);
      request = api_.requestState(master_, 1);
    }
    ASSERT_EQ(request, 0u);
    ASSERT_TRUE(WaitFor(
        [&] {
          uint8_t state = 0;
          if (api_.masterState(master_, &state) != 0 || state != 1) return false;
          for (uint16_t slave = 0; slave < slaves_; ++slave) {
            if (api_.slaveState(master_, slave, &state) != 0 || state != 1) return false;
          }
          return true;
        },
        std::chrono::seconds(30)));
  }
  // Runs the block until it ends (a bound only a hang exceeds): its runs.
  template <class Block>
  uint32_t RunToEnd(Block& block, bool stepCycles = false) {
    uint32_t runs = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      block.Run();
      ++runs;
      if (block->Busy == 0) return runs;
      if (stepCycles) Step();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "still busy after " << runs << " runs";
    return runs;
  }
  uint8_t MasterState() {
    uint8_t state = 0;
    EXPECT_EQ(api_.masterState(master_, &state), 0u);
    return state;
  }
};

// The inputs checked at the rising edge, before any master call: each with
// its ErrorID and, for a missing object, what 0x30002034 names.
TEST_F(MasterControl, SetUpChecksItsInputsAtTheRisingEdge) {
  Register(eni_);
  struct Row {
    const char* what;
    uint32_t handle, file, cycle;
    uint32_t error;
    const char* missing;
  };
  const Row rows[] = {
      {"no service at the handle", 999, kEniRef, 1000, 36, "QelEcatmqel15Service"},
      {"no file under the reference", 0, 78, 1000, 35, "QelFile"},
      {"cycle time 0", 0, kEniRef, 0, 37, nullptr},
  };
  for (const Row& row : rows) {
    SetUpBlock block(Registry());
    block->handle = row.handle != 0 ? row.handle : id_;
    block->eniFile = row.file;
    block->cycleTimeUs = row.cycle;
    block.Run();
    EXPECT_EQ(block->Error, 1) << row.what;
    EXPECT_EQ(block->Busy, 0) << row.what;
    EXPECT_EQ(block->ErrorID, row.error) << row.what;
    const auto missing = Messages(0x30002034u);
    if (row.missing == nullptr) {
      EXPECT_TRUE(missing.empty()) << row.what;
      continue;
    }
    ASSERT_EQ(missing.size(), 1u) << row.what;
    EXPECT_EQ(Word(missing[0], 0), row.handle != 0 ? row.handle : row.file) << row.what;
    EXPECT_EQ(PayloadText(missing[0], 4, 32), row.missing) << row.what;
  }
  EXPECT_EQ(MasterState(), 8) << "nothing asked of the master";
}

// From Init: at most 10,240 bytes per run in pieces of 1024, so a file of
// 25,000 bytes takes three runs; a piece the master refuses ends the block
// in the run that sends it, with the piece and the file in 0x30002035 (35
// for a broken one, 2 for a master out of memory). A cycle time the master
// refuses ends the third run with 37.
TEST_F(MasterControl, SetUpLoadsTenKilobytesPerRun) {
  struct Row {
    const char* what;
    std::string text;
    uint32_t cycle;
    uint32_t runs;  // the run that ends the block
    uint32_t error;
    uint32_t failedOffset, failedLength, result;  // of 0x30002035
    bool noMemory;  // the master's allocations fail in the last run
  };
  const Row rows[] = {
      {"a broken piece sent in the second run", Padded(kEniBytes, {{20000, "<junk"}}), 1000, 2, 35, 19456, 1024,
       0x8006, false},
      {"a broken piece sent in the third run", Padded(kEniBytes, {{24700, "<junk"}}), 1000, 3, 35, 24576, 424,
       0x8006, false},
      {"the master out of memory", Padded(kEniBytes), 1000, 1, 2, 0, 1024, 0x8001, true},
      {"an empty file", std::string(), 1000, 1, 35, 0, 0, 0, false},
      {"a cycle time the master refuses", Padded(kEniBytes), 3000, 3, 37, 0, 0, 0, false},
  };
  for (const Row& row : rows) {
    ASSERT_NO_FATAL_FAILURE(ToInit()) << row.what;
    ASSERT_NO_FATAL_FAILURE(Register(row.text));
    em15_test::DrainMessages();
    SetUpBlock block(Registry());
    block->handle = id_;
    block->eniFile = kEniRef;
    block->cycleTimeUs = row.cycle;
    for (uint32_t run = 1; run < row.runs; ++run) {
      block.Run();
      ASSERT_EQ(block->Busy, 1) << row.what << ", run " << run;
    }
    if (row.noMemory) EcatTestFailAllocations(0, 1u << 30);
    block.Run();
    EcatTestFailAllocations(0, 0);
    EXPECT_EQ(block->Busy, 0) << row.what;
    EXPECT_EQ(block->Error, 1) << row.what;
    EXPECT_EQ(block->ErrorID, row.error) << row.what;
    const auto posted = TakeMessages();
    const auto loads = WithCode(posted, 0x30002035u);
    if (row.failedLength != 0) {
      ASSERT_EQ(loads.size(), 1u) << row.what;
      EXPECT_EQ(Word(loads[0], 0), row.failedOffset) << row.what;
      EXPECT_EQ(Word(loads[0], 4), row.failedLength) << row.what;
      EXPECT_EQ(Word(loads[0], 8), row.result) << row.what;
      QelFile* file = QelFileResolveRef(Registry(), kEniRef);
      EXPECT_EQ(Word(loads[0], 12), QelFileCrc32(file)) << row.what;
      EXPECT_EQ(Word(loads[0], 16), kEniBytes) << row.what;
    } else {
      EXPECT_TRUE(loads.empty()) << row.what;
    }
    if (row.error == 37) {
      const auto calls = WithCode(posted, 0x30002026u);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(PayloadText(calls[0], 0, 32), "QELStartCyclicOperation");
      EXPECT_EQ(Word(calls[0], 32), 0x8040u);
    }
  }
}

// The whole set-up from Operational back to Operational: Init requested,
// the state changes posted, the file loaded, the cycle started and the
// statistics reset; the ENI's CRC against the service's, and a cycle time
// that divides the ENI's.
class MasterControlWithCrc : public MasterControl {
 protected:
  std::string Eni() const override {
    std::string eni = MasterControl::Eni();
    const std::size_t at = eni.find("<Config>");
    if (at == std::string::npos) return {};
    eni.insert(at, "<CRC>0badcafe</CRC>\n  ");
    return eni;
  }
};

TEST_F(MasterControlWithCrc, SetUpBringsTheMasterBackToOperational) {
  struct Row {
    const char* what;
    const char* serviceCrc;
    const char* fileCrc;
    const char* cycleTime;  // the file's
    uint32_t cycle;
    uint32_t error;
  };
  const Row rows[] = {
      {"the same CRC", "0badcafe", "0badcafe", "1000", 1000, 0},
      {"no CRC of the service's, a 4 ms cycle", "", "0badcafe", "4000", 4000, 0},
      {"another CRC in the file", "0badcafe", "1badcafe", "1000", 1000, 8},
  };
  for (const Row& row : rows) {
    QelEcatmqel15ServiceConfig record = ServiceRecord("EM15 set-up");
    std::snprintf(record.eniCrc, sizeof record.eniCrc, "%s", row.serviceCrc);
    uint32_t id = 0;
    ASSERT_EQ(QelEcatmqel15CreateService(Registry(), &record, pi_, &id), 0u) << row.what;
    std::string text = eni_;
    const std::size_t at = text.find("<CycleTime>1000</CycleTime>");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 27, std::string("<CycleTime>") + row.cycleTime + "</CycleTime>");
    text.replace(text.find("<CRC>0badcafe"), 13, std::string("<CRC>") + row.fileCrc);
    ASSERT_NO_FATAL_FAILURE(Register(text));
    em15_test::DrainMessages();
    const uint8_t before = MasterState();
    SetUpBlock block(Registry());
    block->handle = id;
    block->eniFile = kEniRef;
    block->cycleTimeUs = row.cycle;
    RunToEnd(block);
    EXPECT_EQ(block->ErrorID, row.error) << row.what;
    EXPECT_EQ(block->Done, row.error == 0 ? 1 : 0) << row.what;
    const auto states = Messages(0x60002002u);
    ASSERT_FALSE(states.empty()) << row.what;
    EXPECT_EQ(states.front().payload[0], before) << row.what;
    if (row.error == 0) {
      EXPECT_EQ(MasterState(), 8) << row.what;
      EXPECT_EQ(states.back().payload[1], 8) << row.what;
      // Each change once, from the state seen last.
      for (std::size_t i = 1; i < states.size(); ++i) {
        EXPECT_EQ(states[i].payload[0], states[i - 1].payload[1]) << row.what;
      }
      // The exchange runs on with the images the new configuration gives.
      uint16_t inputs = 0, outputs = 0;
      ASSERT_EQ(QELGetProcessImageSize(master_, &inputs, &outputs), 0u);
      EXPECT_EQ(pi_->inputSize, inputs);
      EXPECT_EQ(pi_->outputSize, outputs);
    }
    // Execute low clears the outputs.
    block->Execute = 0;
    block->Run(block.r);
    EXPECT_EQ(block->Done + block->Busy + block->Error, 0) << row.what;
    ASSERT_EQ(QelEcatmqel15DestroyService(Registry(), id), 0u);
  }
}

// The Operational wait gives up after 100 s of the host's clock: on the fake
// clock at once, in the run that requested Operational.
TEST_F(MasterControl, SetUpGivesUpOnOperationalAfterAHundredSeconds) {
  ASSERT_NO_FATAL_FAILURE(ToInit());
  ASSERT_NO_FATAL_FAILURE(Register(Padded(kEniBytes)));
  SetUpBlock block(Registry());
  block->handle = id_;
  block->eniFile = kEniRef;
  block->cycleTimeUs = 1000;
  block.Run();
  block.Run();
  ASSERT_EQ(block->Busy, 1);
  const double stamps[] = {5e6, 5e6 + 99999999.0, 5e6 + 1e8};
  QelOsalTestSetClock(stamps, 3);
  block.Run();  // started at 5 s; 99.999999 s later still waiting
  EXPECT_EQ(block->Busy, 1);
  block.Run();
  EXPECT_EQ(block->Error, 1);
  EXPECT_EQ(block->ErrorID, 23u);
}

// A master without configuration answers 0x8007: no Init wait and no stop,
// the first piece goes to the master in the first run. That master is not
// connected either: it refuses the piece with 0x8008, which gives 23.
TEST_F(MasterControl, SetUpOnAnUnconfiguredMasterSkipsTheStop) {
  uint32_t unconfigured = 0;
  ASSERT_EQ(QELCreateMasterEx("EM15 set-up unconfigured", &unconfigured), 0u);
  QelEcatmqel15ProcessImageInterface* pi = nullptr;
  ASSERT_EQ(QelEcatmqel15ProcessImageCreate(&pi, unconfigured), 0u);
  QelEcatmqel15ServiceConfig record = ServiceRecord("EM15 unconfigured");
  uint32_t id = 0;
  ASSERT_EQ(QelEcatmqel15CreateService(Registry(), &record, pi, &id), 0u);
  ASSERT_NO_FATAL_FAILURE(Register(eni_));
  em15_test::DrainMessages();
  {
    SetUpBlock block(Registry());
    block->handle = id;
    block->eniFile = kEniRef;
    block->cycleTimeUs = 1000;
    block.Run();
    EXPECT_EQ(block->Error, 1);
    EXPECT_EQ(block->ErrorID, 23u);
    const auto posted = TakeMessages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].code, 0x30002035u);
    EXPECT_EQ(Word(posted[0], 0), 0u);
    EXPECT_EQ(Word(posted[0], 4), 1024u);
    EXPECT_EQ(Word(posted[0], 8), 0x8008u);
    EXPECT_EQ(Word(posted[0], 16), eni_.size());
  }
  ASSERT_EQ(QelEcatmqel15DestroyService(Registry(), id), 0u);
  QelEcatmqel15ProcessImageRelease(pi);
  EXPECT_EQ(QELFreeMaster(unconfigured), 0u);
}

// Release on the test's thread with the host's cycle stepped by hand: Init
// requested until reached, then stop, disconnect and the service destroyed;
// the interface and master stay until a cycle took the swapped wait, which
// then sleeps 100 ms per cycle.
TEST_F(MasterControl, ReleaseTakesTheMasterDownAfterTheCycleTookTheSleep) {
  ReleaseBlock block(Registry());
  block->handle = id_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (QelRefRegistryAt(Registry(), id_) != nullptr && std::chrono::steady_clock::now() < deadline) {
    block.Run();
    ASSERT_EQ(block->Busy, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(QelRefRegistryAt(Registry(), id_), nullptr) << "the service destroyed";
  id_ = 0;
  const auto states = Messages(0x60002002u);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front().payload[0], 8);
  EXPECT_EQ(states.back().payload[1], 1);
  EXPECT_EQ(pi_->master, master_) << "the interface is kept until the cycle took the sleep";
  block.Run();
  EXPECT_EQ(block->Busy, 1);
  QelOsalTestRecordSleeps(1);
  Step();
  block.Run();
  EXPECT_EQ(block->Done, 1);
  EXPECT_EQ(block->handle, 0u);
  uint8_t state = 0;
  EXPECT_NE(api_.masterState(master_, &state), 0u) << "freed";
  pi_ = nullptr;
  master_ = 0;
  Step();
  Step();
  ASSERT_EQ(QelOsalTestSleepCount(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(QelOsalTestSleepAt(i), 100000u);
  // A handle that names no service: 36 at the rising edge.
  block->Execute = 0;
  block->Run(block.r);
  em15_test::DrainMessages();
  block->handle = 999;
  block.Run();
  EXPECT_EQ(block->ErrorID, 36u);
  const auto missing = Messages(0x30002034u);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(Word(missing[0], 0), 999u);
  EXPECT_EQ(PayloadText(missing[0], 4, 32), "QelEcatmqel15Service");
}

// Run from the cycle's own commit: each step applies at once, and the cycle
// after the take-down takes the sleep. The cycle runs without a wait: the
// master's event stops once its cycle is below Safe-Operational, and a
// timed-out wait skips the cycle's hooks, so whether the block ever saw Init
// would depend on how fast the master got there.
TEST_F(MasterControl, ReleaseFromInsideTheCycle) {
  static QelFbEcatmqel15Release* inCycle = nullptr;
  ASSERT_EQ(QelCycleSetSyncEvent(&profile_.entity, nullptr, nullptr), 0u);
  ReleaseBlock block(Registry());
  block->handle = id_;
  block->Execute = 1;
  inCycle = block.r;
  __atomic_store_n(&profile_.entity.commit, +[](QelCycleProcEntity*) { inCycle->Run(inCycle); }, __ATOMIC_RELEASE);
  QelOsalTestRecordSleeps(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (block->Done == 0 && block->Error == 0 && std::chrono::steady_clock::now() < deadline) {
    Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  __atomic_store_n(&profile_.entity.commit, nullptr, __ATOMIC_RELEASE);
  ASSERT_EQ(block->Done, 1) << block->ErrorID;
  id_ = 0;
  pi_ = nullptr;
  master_ = 0;
  EXPECT_EQ(QelOsalTestSleepCount(), 1u);
  EXPECT_EQ(QelOsalTestSleepAt(0), 100000u);
}

// A block released while its swap is pending puts the sleep in place
// itself: the cycle never calls into the freed block.
TEST_F(MasterControl, ABlockReleasedBeforeTheSwapLeavesTheSleep) {
  {
    ReleaseBlock block(Registry());
    block->handle = id_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (QelRefRegistryAt(Registry(), id_) != nullptr && std::chrono::steady_clock::now() < deadline) {
      block.Run();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(QelRefRegistryAt(Registry(), id_), nullptr);
    id_ = 0;
  }
  QelOsalTestRecordSleeps(1);
  Step();
  EXPECT_EQ(QelOsalTestSleepCount(), 1u);
  EXPECT_EQ(QelOsalTestSleepAt(0), 100000u);
}

// ---- Master release while the host's periodic cycle waits on its event ----

// The runner's own thread at 1 ms waits on the interface's event; the block
// runs on another thread (as the proxy server runs it). Its calls that wait
// for the cycle (the destroy's unsubscription, the swap) end through the
// bounded wait once the master stopped: the block ends, and the cycle runs
// on its sleep.
TEST_F(ServiceReleaseSlow, ReleaseBlockFromAnotherThreadEndsWithinTheBound) {
  ASSERT_EQ(QelCycleProcInit(&entity_, 1000, 0, 0), 0u);
  __atomic_store_n(&entity_.commit, &ServiceReleaseSlow::Commit, __ATOMIC_RELEASE);
  QelRefRegistryEntity* registry = QelCycleProcToRefRegistry(&entity_);
  QelEcatmqel15ProcessImageInterface* pi = nullptr;
  ASSERT_EQ(QelEcatmqel15ProcessImageCreate(&pi, master_), 0u);
  ASSERT_EQ(QelCycleSetSyncEvent(&entity_, pi->syncWait, pi), 0u);
  QelEcatmqel15ServiceConfig record = ServiceRecord(QEL_ECATMQEL15_DEFAULT_NAME);
  uint32_t id = 0;
  ASSERT_EQ(QelEcatmqel15CreateService(registry, &record, pi, &id), 0u);
  ASSERT_TRUE(CyclesRun(3));
  std::atomic<bool> done{false};
  uint32_t error = 0;
  std::thread releaser([&] {
    QelFbEcatmqel15Release* block = nullptr;
    if (QelFbEcatmqel15ReleaseCreate(registry, &block) != 0) return;
    block->handle = id;
    block->Execute = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (block->Done == 0 && block->Error == 0 && std::chrono::steady_clock::now() < deadline) {
      block->Run(block);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    error = block->ErrorID;
    done = block->Done == 1;
    QelFbEcatmqel15ReleaseRelease(block);
  });
  releaser.join();
  ASSERT_TRUE(done) << error;
  master_ = 0;
  EXPECT_TRUE(CyclesRun(3)) << "the cycle runs on its sleep";
}

}  // namespace
