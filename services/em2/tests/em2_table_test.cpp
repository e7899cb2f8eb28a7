// The service table of the plug-in for interface 2 and its exchange: typed
// reads and writes with their checks, bit copies, the hand-over between the
// bus cycle and a late host cycle, headers by name or index, and the SDO
// blocks over the stand-in's CoE slaves.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"
#include "drive_ds402/drive_ds402.h"
#include "em2_processor_fixture.h"
#include "message_ring/message_ring.h"
#include "object_registry/qel_ref_registry.h"
#include "service/qel_service_em2.h"
#include "service/qel_service_sdo.h"
#include "service_ecatmqel2/qel_service_em2.h"
#include "qel_test_support/test_paths.h"

namespace em2_proc {
namespace table_tests {
namespace {

// The records the ring holds now (and empties it).
std::vector<QelMessageRecord> TakeRecords() {
  std::vector<QelMessageRecord> records;
  QelMessageRecord record{};
  while (QelMessageBufferGet(&record) != 0 || QelMessageBufferGet(&record) != 0) records.push_back(record);
  return records;
}

int CountText(const std::vector<QelMessageRecord>& records, uint32_t code, const char* text) {
  int count = 0;
  for (const QelMessageRecord& r : records) {
    count += r.code == code && std::strncmp(reinterpret_cast<const char*>(r.payload), text, 32) == 0;
  }
  return count;
}

QelBusVarHeader Header(uint32_t type, uint32_t bitSize, uint32_t bitOffset, bool input) {
  return QelBusVarHeader{QEL_BUS_VAR_HEADER_SIZE, bitOffset, bitSize, type, static_cast<uint8_t>(input ? 1 : 0),
                         {0, 0, 0}};
}

// A service object without a master: the test is its bus cycle, calling the
// update callback with images of its own.
struct Em2ServiceExchange : ::testing::Test {
  static constexpr uint32_t kBytes = 32;
  void SetUp() override {
    ASSERT_EQ(QELMasterLoadAPI(), 0u) << "the bit copies are the master's";
    ASSERT_EQ(service.reader.SetNewBufferSize(kBytes), 0u);
    ASSERT_TRUE(service.writer.Prepare());
    service.writer.SetOutputSize(kBytes);
    TakeRecords();
  }
  void TearDown() override { QelMessageBufferSetup(0x30000000, 0x0FFFFF00); }
  // One bus cycle: inputs in, outputs out.
  uint32_t Exchange() { return Qel::PIProcessorOnUpdate(nullptr, inputs, outputs, &service); }
  void Begin() { Qel::EM2CycleBeginStart(service.CycleSubscriber()); }
  void Commit() { Qel::EM2CycleCommitDone(service.CycleSubscriber()); }
  QelFieldbusService* Table() { return &service.table; }

  Qel::ServiceEM2 service;
  unsigned char inputs[kBytes] = {};
  unsigned char outputs[kBytes] = {};
};

// Each data type's range, on writes and reads; a refused write or read
// gives status 3 and its record.
TEST_F(Em2ServiceExchange, EachTypeKeepsItsRange) {
  const struct {
    uint32_t type;
    uint32_t bits;
    int32_t value;
    uint32_t result;
  } writes[] = {
      {QEL_BUS_TYPE_USINT, 8, -1, 20},          {QEL_BUS_TYPE_USINT, 8, 255, 0},
      {QEL_BUS_TYPE_USINT, 8, 256, 20},         {QEL_BUS_TYPE_SINT, 8, -128, 0},
      {QEL_BUS_TYPE_SINT, 8, 127, 0},           {QEL_BUS_TYPE_SINT, 8, 128, 20},
      {QEL_BUS_TYPE_SINT, 8, -129, 20},         {QEL_BUS_TYPE_INT, 16, -32768, 0},
      {QEL_BUS_TYPE_INT, 16, 32767, 0},         {QEL_BUS_TYPE_INT, 16, 32768, 20},
      {QEL_BUS_TYPE_INT, 16, -32769, 20},       {QEL_BUS_TYPE_UINT, 16, 65535, 0},
      {QEL_BUS_TYPE_UINT, 16, 65536, 20},       {QEL_BUS_TYPE_UINT, 16, -1, 20},
      {QEL_BUS_TYPE_DINT, 32, INT32_MIN, 0},    {QEL_BUS_TYPE_UDINT, 32, INT32_MIN, 0},
      {QEL_BUS_TYPE_UDINT, 32, INT32_MAX, 0},   {4, 32, 0, 6},  // a type outside 5-10
      {QEL_BUS_TYPE_DINT, 33, 0, 6},            // wider than a write's value
      {QEL_BUS_TYPE_DINT, 32, 0, 6},            // past the output image (row's offset below)
  };
  for (const auto& w : writes) {
    const bool past = &w == &writes[std::size(writes) - 1];
    QelBusVarHeader header = Header(w.type, w.bits, past ? (kBytes - 2) * 8 : 64, false);
    QelProfileSetData data{w.value, 0};
    Begin();
    EXPECT_EQ(Table()->SetPdo(Table(), 0, &header, &data), w.result) << w.type << " " << w.value;
    Commit();
    EXPECT_EQ(data.status, w.result == 0 ? 1u : 3u);
    const auto records = TakeRecords();
    if (w.result == 20) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].code, 0x30003004u);
      int64_t fields[3];
      std::memcpy(fields, records[0].payload, sizeof fields);
      EXPECT_EQ(fields[0], w.value) << "sign-extended";
    }
    if (w.result == 0) {
      ASSERT_EQ(Exchange(), 0u);
      int32_t landed = 0;
      std::memcpy(&landed, outputs + 8, w.bits / 8);
      const int32_t mask = w.bits == 32 ? -1 : (1 << w.bits) - 1;
      EXPECT_EQ(landed & mask, w.value & mask) << w.type << " " << w.value;
    }
  }
  // USINT 256: the limits of its type.
  QelBusVarHeader usint = Header(QEL_BUS_TYPE_USINT, 8, 0, false);
  QelProfileSetData big{256, 0};
  ASSERT_EQ(Table()->SetPdo(Table(), 1, &usint, &big), 20u);
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  int64_t fields[3];
  std::memcpy(fields, records[0].payload, sizeof fields);
  EXPECT_EQ(fields[1], 0);
  EXPECT_EQ(fields[2], 255);

  // Reads: an input image of 0x80000000 at byte 4 (and 0x80 at byte 8).
  const uint32_t word = 0x80000000u;
  std::memcpy(inputs + 4, &word, sizeof word);
  inputs[8] = 0x80;
  inputs[9] = 0x01;
  ASSERT_EQ(Exchange(), 0u);
  const struct {
    uint32_t type;
    uint32_t bits;
    uint32_t offset;
    int32_t value;
    uint32_t result;
  } reads[] = {
      {QEL_BUS_TYPE_UDINT, 32, 32, 0, 20},
      {QEL_BUS_TYPE_DINT, 32, 32, INT32_MIN, 0},
      {QEL_BUS_TYPE_SINT, 8, 64, -128, 0},
      {QEL_BUS_TYPE_USINT, 8, 64, 128, 0},
      {QEL_BUS_TYPE_INT, 16, 64, 0x0180, 0},
      {QEL_BUS_TYPE_INT, 16, 48, -32768, 0},
      {QEL_BUS_TYPE_UINT, 16, 48, 0x8000, 0},
      {QEL_BUS_TYPE_UINT, 1, 72, 1, 0},  // a single bit through the master's copy
      {11, 32, 32, 0, 5},                  // REAL: not a type of the exchange
      {QEL_BUS_TYPE_DINT, 129, 0, 0, 5},   // wider than the read's temporary
      {QEL_BUS_TYPE_DINT, 32, (kBytes - 2) * 8, 0, 5},  // past the image
  };
  for (const auto& r : reads) {
    QelBusVarHeader header = Header(r.type, r.bits, r.offset, true);
    QelProfileActualData data{0x5A5A, 0};
    EXPECT_EQ(Table()->GetPdo(Table(), 1, &header, &data), r.result) << r.type << " at " << r.offset;
    EXPECT_EQ(data.status, r.result == 0 ? 1u : 3u);
    if (r.result == 0) {
      EXPECT_EQ(data.value, r.value) << r.type << " at " << r.offset;
    }
  }
  const auto readRecords = TakeRecords();
  ASSERT_FALSE(readRecords.empty());
  EXPECT_EQ(readRecords[0].code, 0x30003004u);
  int64_t udint[3];
  std::memcpy(udint, readRecords[0].payload, sizeof udint);
  EXPECT_EQ(udint[0], int64_t{1} << 31);
  EXPECT_EQ(udint[1], -(int64_t{1} << 31));
  EXPECT_EQ(udint[2], (int64_t{1} << 31) - 1);
  EXPECT_EQ(readRecords.back().code, 0x30003002u) << "a refused type names its direction";

  // Directions, null arguments and headers of another size.
  QelBusVarHeader output = Header(QEL_BUS_TYPE_UINT, 16, 0, false);
  QelBusVarHeader input = Header(QEL_BUS_TYPE_UINT, 16, 0, true);
  QelProfileActualData actual{};
  QelProfileSetData set{1, 0};
  EXPECT_EQ(Table()->GetPdo(Table(), 1, &output, &actual), 22u);
  EXPECT_EQ(actual.status, 3u);
  EXPECT_EQ(Table()->SetPdo(Table(), 1, &input, &set), 22u);
  EXPECT_EQ(set.status, 3u);
  EXPECT_EQ(Table()->GetPdo(nullptr, 1, &input, &actual), 1u);
  EXPECT_EQ(Table()->GetPdo(Table(), 1, nullptr, &actual), 1u);
  EXPECT_EQ(Table()->SetPdo(Table(), 1, &output, nullptr), 1u);
  TakeRecords();
  QelBusVarHeader odd = Header(QEL_BUS_TYPE_UINT, 16, 0, true);
  odd.size = 24;
  EXPECT_EQ(Table()->GetPdo(Table(), 1, &odd, &actual), 2u);
  const auto sizeRecords = TakeRecords();
  ASSERT_EQ(sizeRecords.size(), 1u);
  EXPECT_EQ(sizeRecords[0].code, 0x30003001u);
  EXPECT_STREQ(reinterpret_cast<const char*>(sizeRecords[0].payload), "QelPdoConfig");
  uint32_t sizes[2];
  std::memcpy(sizes, sizeRecords[0].payload + 32, sizeof sizes);
  EXPECT_EQ(sizes[0], 20u);
  EXPECT_EQ(sizes[1], 24u);
}

// Queued writes first, then the host cycle's pending ones in their order;
// a full queue refuses the write instead of losing it.
TEST_F(Em2ServiceExchange, WritesLandInOrderAndAFullQueueRefuses) {
  QelBusVarHeader word = Header(QEL_BUS_TYPE_UINT, 16, 8, false);
  QelBusVarHeader bit = Header(QEL_BUS_TYPE_USINT, 1, 3, false);
  QelProfileSetData first{1, 0}, second{2, 0}, one{1, 0};
  Begin();
  EXPECT_EQ(Table()->SetPdo(Table(), 0, &word, &first), 0u);
  EXPECT_EQ(Table()->SetPdo(Table(), 0, &word, &second), 0u);
  EXPECT_EQ(Table()->SetPdo(Table(), 0, &bit, &one), 0u);
  Commit();
  ASSERT_EQ(Exchange(), 0u);
  EXPECT_EQ(outputs[1], 2u) << "the later pending write";
  EXPECT_EQ(outputs[0], 0x08u) << "bit 3 alone";

  // Hooks given no record, or a record of no service, change nothing.
  QelCycleSubscriberInterface foreign{[](QelCycleSubscriberInterface*) {}, nullptr, nullptr, nullptr};
  Qel::EM2CycleBeginStart(nullptr);
  Qel::EM2CycleBeginStart(&foreign);
  EXPECT_EQ(service.cycleState.load(), Qel::ServiceEM2::kCycleIdle);
  Begin();
  Qel::EM2CycleCommitDone(nullptr);
  Qel::EM2CycleCommitDone(&foreign);
  EXPECT_EQ(service.cycleState.load(), Qel::ServiceEM2::kCycleBusy);
  Commit();

  // 64 writes fill the queue; the 65th is refused and says so.
  for (int i = 0; i < 64; ++i) {
    QelProfileSetData data{i, 0};
    ASSERT_EQ(Table()->SetPdo(Table(), 1, &word, &data), 0u) << i;
  }
  QelProfileSetData lost{65, 0};
  EXPECT_EQ(Table()->SetPdo(Table(), 1, &word, &lost), 19u);
  EXPECT_EQ(lost.status, 3u);
  ASSERT_EQ(Exchange(), 0u);
  EXPECT_EQ(outputs[1], 63u) << "the last write the queue took";
  EXPECT_EQ(Table()->SetPdo(Table(), 1, &word, &lost), 0u) << "room again after the exchange";

  // The pending vector has its bound too: never grown inside the cycle.
  Begin();
  uint32_t refused = 0;
  for (uint32_t i = 0; i <= Qel::PiWriterEM2::kPendingCapacity; ++i) {
    QelProfileSetData data{1, 0};
    refused = Table()->SetPdo(Table(), 0, &word, &data);
  }
  Commit();
  EXPECT_EQ(refused, 19u);
  ASSERT_EQ(Exchange(), 0u);
}

// Bit copies in and out agree with a per-bit reference at every offset and
// size the exchange takes; bits around the variable stay as they were.
TEST_F(Em2ServiceExchange, BitCopiesMatchAPerBitReference) {
  std::mt19937 random(108);
  for (uint32_t offset = 0; offset < 128; ++offset) {
    for (uint32_t size = 1; size <= 32; ++size) {
      unsigned char image[24], expected[24];
      for (unsigned char& b : image) b = static_cast<unsigned char>(random());
      std::memcpy(expected, image, sizeof image);
      const uint32_t value = static_cast<uint32_t>(random());
      for (uint32_t b = 0; b < size; ++b) {
        const uint32_t at = offset + b;
        const unsigned char mask = static_cast<unsigned char>(1u << (at % 8));
        expected[at / 8] = ((value >> b) & 1u) != 0 ? (expected[at / 8] | mask) : (expected[at / 8] & ~mask);
      }
      ASSERT_EQ(Qel::WriteValueToBuffer(image, reinterpret_cast<const unsigned char*>(&value), offset, size), 0u);
      ASSERT_EQ(std::memcmp(image, expected, sizeof image), 0) << "write at " << offset << " size " << size;
      unsigned char read[16] = {};
      const QelBusVarHeader header = Header(QEL_BUS_TYPE_UDINT, size, offset, true);
      ASSERT_EQ(Qel::PiReaderEM2::GetRawPiVar(image, &header, read), 0u);
      uint32_t back = 0;
      std::memcpy(&back, read, sizeof back);
      const uint32_t mask = size == 32 ? ~0u : (1u << size) - 1;
      ASSERT_EQ(back, value & mask) << "read at " << offset << " size " << size;
    }
  }
}

// A host cycle that runs past the bus cycle holds the image: the exchange
// skips (once reported per skipped cycle) and never swaps the buffer the
// host reads nor touches the writes it is making.
TEST_F(Em2ServiceExchange, ALateHostCycleAndTheExchangeNeverShare) {
  QelMessageBufferSetup(0x40000000, 0x0FFFFF00);
  QelBusVarHeader in = Header(QEL_BUS_TYPE_UDINT, 32, 0, true);
  QelBusVarHeader out = Header(QEL_BUS_TYPE_UDINT, 32, 0, false);
  // A large image makes each exchange long enough for a late host to meet.
  constexpr uint32_t kLarge = 1u << 18;
  ASSERT_EQ(service.reader.SetNewBufferSize(kLarge), 0u);
  std::atomic<bool> hostDone{false};
  std::atomic<int> skipped{0};
  std::thread bus([&] {
    uint8_t n = 0;
    std::vector<unsigned char> image(kLarge);
    unsigned char written[kBytes] = {};
    while (!hostDone.load()) {
      ++n;
      std::memset(image.data(), n & 0x7F, image.size());
      Qel::PIProcessorOnUpdate(nullptr, image.data(), written, &service);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  int torn = 0, moved = 0;
  for (int cycle = 0; cycle < 60; ++cycle) {
    Begin();
    QelProfileActualData first{}, later{};
    EXPECT_EQ(Table()->GetPdo(Table(), 0, &in, &first), 0u);
    const uint32_t bytes = static_cast<uint32_t>(first.value);
    torn += (bytes & 0xFF) * 0x01010101u != bytes;
    // The host's cycle overruns several bus cycles.
    for (int i = 0; i < 4; ++i) {
      QelProfileSetData data{cycle, 0};
      EXPECT_EQ(Table()->SetPdo(Table(), 0, &out, &data), 0u);
      std::this_thread::sleep_for(std::chrono::microseconds(400));
    }
    EXPECT_EQ(Table()->GetPdo(Table(), 0, &in, &later), 0u);
    moved += later.value != first.value;
    Commit();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  hostDone = true;
  bus.join();
  for (const QelMessageRecord& r : TakeRecords()) skipped += r.code == 0x4FFFFFFFu;
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(moved, 0) << "the front buffer stays while the host cycle runs";
  EXPECT_GT(skipped.load(), 0) << "the overrun was seen";
}

// ---- Over the stand-in's master and its two CoE drives ----

void* MasterArg(uint32_t master) { return reinterpret_cast<void*>(static_cast<uintptr_t>(master)); }

struct Em2ServiceTable : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    config.adapterIndex = 1;
    config.sdoTimeoutMs = 500;
    ASSERT_EQ(QELAttachMaster(master, "v2sim0", 0), 0u);
    LoadEni(ReadFile(EM2_TWO_AXES_ENI));
    ASSERT_EQ(QELStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
    ASSERT_EQ(QelCycleProcInit(&cycle, 0, 0, 0), 0u);
    registry = QelCycleProcToRefRegistry(&cycle);
    testing::internal::CaptureStdout();
    const uint32_t created = QelServiceEM2Create(registry, &config, nullptr, loop, MasterArg(master), &id);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(created, QEL_FIELDBUS_OK);
    table = static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, id));
    service = static_cast<Qel::ServiceEM2*>(Qel::ServiceFieldbus::From(table));
    TakeRecords();
  }
  void TearDown() override {
    if (table != nullptr) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(QelServiceEM2Release(registry, id), QEL_FIELDBUS_OK);
      testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(QelCycleProcUninit(&cycle), 0u);
    QelMessageBufferSetup(0x30000000, 0x0FFFFF00);
    Em2ProcessorBed::TearDown();
  }
  // Runs the block's step, with bus cycles between, until its state is
  // done or failed (a bound only a hang reaches).
  template <class Record>
  void RunUntilEnd(Record* record) {
    for (int i = 0; i < 50; ++i) {
      record->run(record);
      if ((record->state & 0xFF) == QEL_BUS_SDO_DONE || (record->state & 0xFF) == QEL_BUS_SDO_FAILED) return;
      Tick();
    }
  }

  QelCycleProcEntity cycle{};
  QelRefRegistryEntity* registry = nullptr;
  QelServiceEMConfig config{};
  uint32_t id = 0;
  QelFieldbusService* table = nullptr;
  Qel::ServiceEM2* service = nullptr;
};

// Headers by name follow the master's variable; by index the service's
// PDO list; a miss prints its line and gives 12; release frees only a
// header with its size word.
TEST_F(Em2ServiceTable, HeadersByNameOrIndex) {
  QelBusVarHeader* header = nullptr;
  ASSERT_EQ(table->PdoConfigCreateByName(table, "Axis1.Inputs.Position actual value", &header), 0u);
  EcatV2PiVariableRecord info{};
  ASSERT_EQ(QELMasterPiGetVariableEx(master, "Axis1.Inputs.Position actual value", &info), 0u);
  EXPECT_EQ(header->size, 20u);
  EXPECT_EQ(header->bitOffset, info.bitOffset);
  EXPECT_EQ(header->bitSize, info.bitSize);
  EXPECT_EQ(header->dataType, info.dataType);
  EXPECT_EQ(header->isInput, 1u);
  QelBusVarHeader* output = nullptr;
  ASSERT_EQ(table->PdoConfigCreateByName(table, "Axis1.Outputs.Target position", &output), 0u);
  EXPECT_EQ(output->isInput, 0u);
  QelProfileActualData actual{};
  EXPECT_EQ(table->GetPdo(table, 1, output, &actual), 22u);
  EXPECT_EQ(actual.status, 3u);

  ASSERT_FALSE(service->pdoList.empty());
  const Qel::MappedPdoVariable& first = service->pdoList.front();
  QelBusVarHeader* byIndex = nullptr;
  ASSERT_EQ(table->PdoConfigCreateByIndex(table, first.slaveAddress, first.pdoIndex, &byIndex), 0u);
  EXPECT_EQ(byIndex->bitOffset, first.bitOffset);
  EXPECT_EQ(byIndex->isInput, first.isInput);

  const struct {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t result;
    const char* printed;
  } misses[] = {
      {"no such name", [&] { QelBusVarHeader* h = nullptr; return table->PdoConfigCreateByName(table, "Nope", &h); }, 12,
       "Can't find PDO variable (Nope): 0x"},
      {"no such PDO", [&] { QelBusVarHeader* h = nullptr; return table->PdoConfigCreateByIndex(table, 1001, 0x1234, &h); },
       12, "Slave(physical address: 1001) don't has PDO (index: 0x1234).\n"},
      {"null name", [&] { QelBusVarHeader* h = nullptr; return table->PdoConfigCreateByName(table, nullptr, &h); }, 1, ""},
      {"null out", [&] { return table->PdoConfigCreateByIndex(table, 1001, 0x1A00, nullptr); }, 1, ""},
      {"null table", [&] { QelBusVarHeader* h = nullptr; return table->PdoConfigCreateByName(nullptr, "x", &h); }, 1, ""},
  };
  for (const auto& m : misses) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.call(), m.result) << m.what;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(m.printed), std::string::npos) << m.what << ": " << printed;
  }

  // A header whose size word was overwritten is left alone.
  const int64_t held = QelOsalTestLiveAllocations();
  header->size = 7;
  table->PdoConfigRelease(header);
  EXPECT_EQ(QelOsalTestLiveAllocations(), held);
  header->size = 20;
  for (QelBusVarHeader* h : {header, output, byIndex}) table->PdoConfigRelease(h);
  table->PdoConfigRelease(nullptr);
  EXPECT_EQ(QelOsalTestLiveAllocations(), held - 3);
}

// A read block: busy, then done with its data while Execute stays high,
// idle with size 0 once it falls; an abort ends it in state 3.
TEST_F(Em2ServiceTable, AReadBlockHoldsItsResultWhileExecuteStaysHigh) {
  QelMessageBufferSetup(0x70000000, 0x0FFFFF00);
  uint8_t mode = 8;
  uint32_t size = 1;
  ASSERT_EQ(V2P(v2sim_sdo_entry)(master, 1001, 0x6061, 0, &mode, &size, 1), 0u);
  QelBusFbReadSdo* block = nullptr;
  ASSERT_EQ(table->FbReadSdoCreate(table, "addr:1001/0x6061:00", &block), 0u);
  block->Execute = 1;
  block->run(block);
  EXPECT_EQ(block->state, QEL_BUS_SDO_BUSY);
  RunUntilEnd(block);
  ASSERT_EQ(block->state, QEL_BUS_SDO_DONE);
  EXPECT_EQ(block->size, 1u);
  EXPECT_EQ(block->data[0], 8u);
  for (int i = 0; i < 3; ++i) {
    Tick();
    block->run(block);
    EXPECT_EQ(block->state, QEL_BUS_SDO_DONE) << "held while Execute stays high";
    EXPECT_EQ(block->data[0], 8u);
  }
  auto records = TakeRecords();
  EXPECT_EQ(CountText(records, 0x70003001u, "Start reading CoE SDO"), 1);
  EXPECT_EQ(CountText(records, 0x70003001u, "Done reading CoE SDO"), 1);
  block->Execute = 0;
  block->run(block);
  EXPECT_EQ(block->state, QEL_BUS_SDO_IDLE);
  EXPECT_EQ(block->size, 0u);

  // The slave aborts the next upload.
  ASSERT_EQ(V2P(v2sim_sdo_abort)(master, 1001, 0x6061, 0, 0x06020000u), 0u);
  block->Execute = 1;
  RunUntilEnd(block);
  EXPECT_EQ(block->state, QEL_BUS_SDO_FAILED);
  records = TakeRecords();
  EXPECT_EQ(CountText(records, 0x30003005u, "SDOUploadOnComplete error"), 1);
  block->Execute = 0;
  block->run(block);
  EXPECT_EQ(block->state, QEL_BUS_SDO_IDLE);
  table->FbReadSdoRelease(block);
}

// A write block downloads its bytes; more than 8 fail at the first step.
TEST_F(Em2ServiceTable, AWriteBlockDownloadsAtMostEightBytes) {
  QelBusFbWriteSdo* block = nullptr;
  ASSERT_EQ(table->FbWriteSdoCreate(table, "addr:1002/0x6060:00", &block), 0u);
  block->data[0] = 6;
  block->size = 1;
  block->Execute = 1;
  RunUntilEnd(block);
  ASSERT_EQ(block->state, QEL_BUS_SDO_DONE);
  uint8_t mode = 0;
  uint32_t size = 1;
  ASSERT_EQ(V2P(v2sim_sdo_entry)(master, 1002, 0x6060, 0, &mode, &size, 0), 0u);
  EXPECT_EQ(mode, 6u);
  block->Execute = 0;
  block->run(block);
  EXPECT_EQ(block->state, QEL_BUS_SDO_IDLE);
  block->size = 9;
  block->Execute = 1;
  block->run(block);
  EXPECT_EQ(block->state, QEL_BUS_SDO_FAILED) << "at the first step";
  table->FbWriteSdoRelease(block);
}

// Idents: one that does not parse gives 7 and no block; a slave named by
// its position is resolved to its fixed address.
TEST_F(Em2ServiceTable, SdoIdentsNameOneSlave) {
  const int64_t held = QelOsalTestLiveAllocations();
  const struct {
    const char* ident;
    uint32_t result;
    uint16_t fixedAddress;
  } rows[] = {
      {"pos:1/0x6061:00", 0, 1002},
      {"addr:1001/0x6061:0", 0, 1001},
      {"pos:7/0x6061:00", 7, 0},  // no slave there
      {"0x6061", 7, 0},
      {"", 7, 0},
  };
  for (const auto& row : rows) {
    QelBusFbReadSdo* block = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(table->FbReadSdoCreate(table, row.ident, &block), row.result) << row.ident;
    const std::string printed = testing::internal::GetCapturedStdout();
    if (row.result != 0) {
      EXPECT_EQ(block, nullptr);
      EXPECT_FALSE(printed.empty()) << row.ident;
      continue;
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<Qel::QelEM2FbReadSdo*>(block)->sdo.ident.fixedAddress, row.fixedAddress) << row.ident;
    table->FbReadSdoRelease(block);
  }
  QelBusFbWriteSdo* write = nullptr;
  EXPECT_EQ(table->FbWriteSdoCreate(table, nullptr, &write), 1u);
  EXPECT_EQ(table->FbWriteSdoCreate(nullptr, "pos:1/0x6060:00", &write), 1u);
  EXPECT_EQ(QelOsalTestLiveAllocations(), held);
}

// A block given back while its transfer is queued or runs stays until the
// transfer has ended, then goes.
TEST_F(Em2ServiceTable, ABlockReleasedMidTransferGoesWithItsEnd) {
  const int64_t held = QelOsalTestLiveAllocations();
  for (int ticksBeforeRelease : {0, 1}) {
    QelBusFbReadSdo* read = nullptr;
    QelBusFbWriteSdo* write = nullptr;
    ASSERT_EQ(table->FbReadSdoCreate(table, "addr:1001/0x6061:00", &read), 0u);
    ASSERT_EQ(table->FbWriteSdoCreate(table, "addr:1002/0x6060:00", &write), 0u);
    read->Execute = 1;
    write->Execute = 1;
    write->size = 1;
    read->run(read);
    write->run(write);
    ASSERT_EQ(read->state, QEL_BUS_SDO_BUSY);
    if (ticksBeforeRelease != 0) Tick();
    table->FbReadSdoRelease(read);
    table->FbWriteSdoRelease(write);
    EXPECT_GT(QelOsalTestLiveAllocations(), held) << "kept for the transfers";
    for (int i = 0; i < 20 && QelOsalTestLiveAllocations() != held; ++i) Tick();
    EXPECT_EQ(QelOsalTestLiveAllocations(), held) << ticksBeforeRelease;
  }
}

// The CiA 402 profile stand-in over the service: it enables both modelled
// drives through the enable sequence, and every target it writes reaches
// its drive, in order, none lost.
TEST_F(Em2ServiceTable, ADs402ProfileEnablesAndMovesTheModelledDrives) {
  QelDriveDs402* profile = nullptr;
  EXPECT_EQ(QelDriveDs402Create(registry, id + 100, &profile), QEL_DRIVE_DS402_E_NOT_A_SERVICE);
  ASSERT_EQ(QelDriveDs402Create(registry, id, &profile), QEL_DRIVE_DS402_OK);
  AxoDriveProfile* drive = QelDriveDs402Profile(profile);
  ASSERT_EQ(drive->kind, AXO_DRIVE_PROFILE_KIND);
  void* unknown = nullptr;
  EXPECT_EQ(drive->attach(drive, &unknown, 7), QEL_DRIVE_DS402_E_VARIABLE) << "no Axis7";
  EXPECT_EQ(unknown, nullptr);
  void* axes[2] = {};
  const uint16_t addresses[2] = {1001, 1002};
  for (uint32_t a = 0; a < 2; ++a) {
    ASSERT_EQ(drive->attach(drive, &axes[a], a + 1), QEL_DRIVE_DS402_OK);
    ASSERT_EQ(V2P(v2sim_set_drive)(master, addresses[a], 1, 1), 0u);
  }
  // The drives follow their control words in Operational.
  const uint16_t operational = 8;
  EXPECT_EQ(V2P(v2sim_set_variable)(master, "Master.Control.RequestedState", &operational, sizeof operational), 0u);
  std::vector<int32_t> written[2], actual[2];
  bool enabled[2] = {};
  for (int cycle = 0; cycle < 200; ++cycle) {
    Tick();
    Qel::EM2CycleBeginStart(service->CycleSubscriber());
    for (uint32_t a = 0; a < 2; ++a) {
      AxoDriveInputRecord in{};
      in.actualPositionRaw.request = in.actualPower.request = in.faultState.request = 1;
      EXPECT_EQ(drive->read(drive->argument, axes[a], &in), 0u);
      EXPECT_EQ(in.faultState.value, 0);
      enabled[a] = in.actualPower.value == 1;
      if (enabled[a] && !written[a].empty()) actual[a].push_back(in.actualPositionRaw.value);
      AxoDriveOutputRecord out{};
      out.targetPower = {1, 0, {}, 1, 1, {}};
      // Once enabled, a new target every cycle (the two drives apart).
      if (enabled[a] && cycle < 150) {
        written[a].push_back(1000 * static_cast<int32_t>(a + 1) + 7 * cycle);
        out.targetPositionRaw = {written[a].back(), 0, {}, 1, 1, {}};
      }
      EXPECT_EQ(drive->write(drive->argument, axes[a], &out), 0u);
    }
    Qel::EM2CycleCommitDone(service->CycleSubscriber());
  }
  for (uint32_t a = 0; a < 2; ++a) {
    SCOPED_TRACE(a);
    EXPECT_TRUE(enabled[a]) << "operation enabled";
    EXPECT_GT(written[a].size(), 100u);
    // Each target shows as the actual position, in order.
    size_t next = 0;
    for (int32_t position : actual[a]) {
      if (next < written[a].size() && position == written[a][next]) ++next;
    }
    EXPECT_EQ(next, written[a].size()) << "targets seen in order";
    if (!written[a].empty() && !actual[a].empty()) {
      EXPECT_EQ(actual[a].back(), written[a].back());
    }
    EXPECT_EQ(drive->release(&axes[a]), 0u);
    EXPECT_EQ(axes[a], nullptr);
  }
  QelDriveDs402Release(profile);
}

// Once up, the bus cycles' exchange and the host cycles' reads and writes
// allocate nothing from the host.
TEST_F(Em2ServiceTable, ReadsAndWritesAllocateNothing) {
  QelBusVarHeader* in = nullptr;
  QelBusVarHeader* out = nullptr;
  ASSERT_EQ(table->PdoConfigCreateByName(table, "Axis1.Inputs.Status word", &in), 0u);
  ASSERT_EQ(table->PdoConfigCreateByName(table, "Axis1.Outputs.Control word", &out), 0u);
  Tick();
  const int64_t held = QelOsalTestLiveAllocations();
  QelOsalTestMarkAllocations();
  for (int cycle = 0; cycle < 20; ++cycle) {
    Qel::EM2CycleBeginStart(service->CycleSubscriber());
    QelProfileActualData actual{};
    QelProfileSetData set{cycle, 0};
    EXPECT_EQ(table->GetPdo(table, 0, in, &actual), 0u);
    EXPECT_EQ(table->SetPdo(table, 0, out, &set), 0u);
    EXPECT_EQ(table->SetPdo(table, 1, out, &set), 0u);
    Qel::EM2CycleCommitDone(service->CycleSubscriber());
    Tick();
  }
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u) << "bus cycles and host cycles alike";
  EXPECT_EQ(QelOsalTestLiveAllocations(), held);
  uint32_t landed = 0;
  for (int i = 0; i < 5 && (landed & 0xFFFF) != 19; ++i) {
    Tick();
    ASSERT_EQ(V2P(v2sim_get_variable)(master, "Axis1.Outputs.Control word", &landed, sizeof landed), 0u);
  }
  EXPECT_EQ(landed & 0xFFFF, 19u);
  table->PdoConfigRelease(in);
  table->PdoConfigRelease(out);
}

}  // namespace
}  // namespace table_tests
}  // namespace em2_proc
