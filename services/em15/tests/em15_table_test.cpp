// The fieldbus service table: defaults, header and argument checks, value
// conversions and range checks of every data type with their messages (on
// the exchange bench), then lookups and variables end to end on the master
// cycling over the simulated segment.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "em15_exchange_bench.h"

namespace {

using em15_test::Em15Master;
using em15_test::ExchangeBench;
using em15_test::Messages;
using em15_test::Word;

// The copy goes through memcpy because a payload offset need not be aligned for a 64-bit integer.
// The caller must pick an offset with eight bytes left in the payload; nothing is checked here.
int64_t Signed64(const QelMessageRecord& record, std::size_t at) {
  int64_t value = 0;
  std::memcpy(&value, record.payload + at, sizeof value);
  return value;
}

// strnlen stops at the first zero byte or at the field width, so a text that fills its whole field
// without a terminator is still read within the field. With a width of 32, "QelPdoConfig" comes
// back as its 12 characters without the padding.
std::string Text(const QelMessageRecord& record, std::size_t at, std::size_t length) {
  const char* text = reinterpret_cast<const char*>(record.payload + at);
  return std::string(text, strnlen(text, length));
}

TEST(ServiceTable, DefaultsRefuseEverythingAndNullTablesGiveOne) {
  Qel::ServiceFieldbus base;
  QelFieldbusService* table = &base.table;
  EXPECT_EQ(table->size, QEL_FIELDBUS_SERVICE_SIZE);
  EXPECT_EQ(table->kind, QEL_FIELDBUS_KIND_BASE);
  QelBusVarHeader header{};
  QelBusVarHeader* out = nullptr;
  QelProfileActualData actual{};
  QelProfileSetData set{};
  QelBusFbWriteSdo* writeSdo = nullptr;
  QelBusFbReadSdo* readSdo = nullptr;
  // The entries are taken from the real table on both passes and just the self argument changes.
  // The null pass therefore reaches each entry's own null check instead of dereferencing a null
  // table.
  for (QelFieldbusService* t : {table, static_cast<QelFieldbusService*>(nullptr)}) {
    const uint32_t expected = t == nullptr ? QEL_FIELDBUS_E_NULL : QEL_FIELDBUS_E_UNSUPPORTED;
    EXPECT_EQ(table->PdoConfigCreateByName(t, "x", &out), expected);
    EXPECT_EQ(table->PdoConfigCreateByIndex(t, 1, 2, &out), expected);
    EXPECT_EQ(table->GetPdo(t, 0, &header, &actual), expected);
    EXPECT_EQ(table->SetPdo(t, 0, &header, &set), expected);
    EXPECT_EQ(table->FbWriteSdoCreate(t, "x", &writeSdo), expected);
    EXPECT_EQ(table->FbReadSdoCreate(t, "x", &readSdo), expected);
  }
  // The releases return nothing to compare, so the check is that they come back. The header lives
  // on the stack, so a base release that tried to free it would corrupt the heap.
  table->PdoConfigRelease(&header);
  table->FbWriteSdoRelease(nullptr);
  table->FbReadSdoRelease(nullptr);

  // This plug-in's entries: kind 1, nulls give 1.
  Qel::ExchangeEM1 exchange;
  // The service is given the exchange's address, so the exchange is declared first and destroyed
  // last.
  Qel::FieldbusEM1 service(&exchange);
  table = &service.table;
  EXPECT_EQ(table->size, QEL_FIELDBUS_SERVICE_SIZE);
  EXPECT_EQ(table->kind, QEL_FIELDBUS_KIND_EM15);
  // Each call has one null argument and valid ones otherwise, so a missing check cannot hide
  // behind another argument's refusal.
  EXPECT_EQ(table->PdoConfigCreateByName(nullptr, "x", &out), 1u);
  EXPECT_EQ(table->PdoConfigCreateByName(table, nullptr, &out), 1u);
  EXPECT_EQ(table->PdoConfigCreateByName(table, "x", nullptr), 1u);
  EXPECT_EQ(table->PdoConfigCreateByIndex(nullptr, 1, 2, &out), 1u);
  EXPECT_EQ(table->PdoConfigCreateByIndex(table, 1, 2, nullptr), 1u);
  EXPECT_EQ(table->GetPdo(nullptr, 0, &header, &actual), 1u);
  EXPECT_EQ(table->GetPdo(table, 0, nullptr, &actual), 1u);
  EXPECT_EQ(table->GetPdo(table, 0, &header, nullptr), 1u);
  EXPECT_EQ(table->SetPdo(nullptr, 0, &header, &set), 1u);
  EXPECT_EQ(table->SetPdo(table, 0, nullptr, &set), 1u);
  EXPECT_EQ(table->SetPdo(table, 0, &header, nullptr), 1u);
  table->PdoConfigRelease(nullptr);
}

using FieldbusTable = ExchangeBench;

// A header of another kind gives 2 with its message; the release frees only
// headers of size 20.
TEST_F(FieldbusTable, HeadersOfAnotherKindAreRefusedAndNotFreed) {
  // The header describes a valid 8-bit input in every other field; the size alone makes it another
  // kind.
  QelBusVarHeader header = Header(0, 8, QEL_BUS_TYPE_USINT, 1);
  header.size = 16;
  QelProfileActualData actual{};
  QelProfileSetData set{};
  EXPECT_EQ(Table()->GetPdo(Table(), 0, &header, &actual), QEL_FIELDBUS_E_HEADER_KIND);
  EXPECT_EQ(actual.status, QEL_PROFILE_STATUS_FAILED);
  // This header is also an input, which SetPdo refuses with a direction error when the size is
  // right. Getting the header-kind result shows that the size is checked before the direction.
  EXPECT_EQ(Table()->SetPdo(Table(), 1, &header, &set), QEL_FIELDBUS_E_HEADER_KIND);
  EXPECT_EQ(set.status, QEL_PROFILE_STATUS_FAILED);
  const auto posted = Messages(Qel::kMsgHeaderKind);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_STREQ(posted[0].name, "");
  // The 40 bytes are a 32-byte text, then the expected size 20 and the size found, 16, as 32-bit
  // words.
  EXPECT_EQ(posted[0].length, 40u);
  EXPECT_EQ(Text(posted[0], 0, 32), "QelPdoConfig");
  EXPECT_EQ(Word(posted[0], 32), 20u);
  EXPECT_EQ(Word(posted[0], 36), 16u);

  // The count is taken before the two allocations. They raise it by two and the one effective
  // release lowers it by one, which leaves live + 1.
  const int64_t live = QelOsalTestLiveAllocations();
  auto* other = static_cast<QelBusVarHeader*>(QelOsalMemAlloc(sizeof(QelBusVarHeader)));
  auto* own = static_cast<QelBusVarHeader*>(QelOsalMemAlloc(sizeof(QelBusVarHeader)));
  *other = header;
  *own = Header(0, 8, QEL_BUS_TYPE_USINT, 1);
  Table()->PdoConfigRelease(other);
  Table()->PdoConfigRelease(own);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live + 1) << "only the size-20 header was freed";
  // The refused header still belongs to the test, which frees it after the count so that nothing
  // leaks into later tests.
  QelOsalMemFree(other);
}

TEST_F(FieldbusTable, SetPdoChecksEachTypesRange) {
  struct Row {
    uint32_t type, bits;
    int32_t value;
    uint32_t result;
    // These two are read just for rows with a non-zero result; accepted rows leave them at zero.
    int64_t minimum, maximum;  // of the range message
  };
  // Each narrow type is tried at both limits and one step beyond them. The 32-bit types have no
  // refused rows, because the set value is itself a signed 32-bit number: for UDINT, -1 is
  // accepted and goes out as the bits 0xFFFFFFFF.
  const Row rows[] = {
      {QEL_BUS_TYPE_SINT, 8, -128, 0, 0, 0},       {QEL_BUS_TYPE_SINT, 8, 127, 0, 0, 0},
      {QEL_BUS_TYPE_SINT, 8, -129, 20, -128, 127}, {QEL_BUS_TYPE_SINT, 8, 128, 20, -128, 127},
      {QEL_BUS_TYPE_USINT, 8, 255, 0, 0, 0},       {QEL_BUS_TYPE_USINT, 8, 0, 0, 0, 0},
      {QEL_BUS_TYPE_USINT, 8, 256, 20, 0, 255},    {QEL_BUS_TYPE_USINT, 8, -1, 20, 0, 255},
      {QEL_BUS_TYPE_INT, 16, -32768, 0, 0, 0},     {QEL_BUS_TYPE_INT, 16, 32767, 0, 0, 0},
      {QEL_BUS_TYPE_INT, 16, -32769, 20, -32768, 32767},
      {QEL_BUS_TYPE_INT, 16, 32768, 20, -32768, 32767},
      {QEL_BUS_TYPE_UINT, 16, 65535, 0, 0, 0},     {QEL_BUS_TYPE_UINT, 16, 65536, 20, 0, 65535},
      {QEL_BUS_TYPE_UINT, 16, -1, 20, 0, 65535},   {QEL_BUS_TYPE_DINT, 32, INT32_MIN, 0, 0, 0},
      {QEL_BUS_TYPE_DINT, 32, INT32_MAX, 0, 0, 0}, {QEL_BUS_TYPE_UDINT, 32, -1, 0, 0, 0},
  };
  for (const Row& row : rows) {
    QelBusVarHeader header = Header(8, row.bits, row.type, 0);
    QelProfileSetData set{row.value, 0};
    EXPECT_EQ(Table()->SetPdo(Table(), 0, &header, &set), row.result) << row.type << " " << row.value;
    EXPECT_EQ(set.status, row.result == 0 ? QEL_PROFILE_STATUS_OK : QEL_PROFILE_STATUS_FAILED);
    // Consecutive refused rows each expect exactly one message, so this relies on Messages handing
    // over just those posted since the previous call.
    const auto posted = Messages(Qel::kMsgRange);
    ASSERT_EQ(posted.size(), row.result == 0 ? 0u : 1u) << row.type << " " << row.value;
    if (row.result == 0) {
      Step();
      // Shifting a 32-bit one by 32 is undefined, hence the separate case for full width. For SINT
      // -128 the mask is 0xFF, and 0xFFFFFF80 & 0xFF gives the expected 0x80.
      const uint32_t mask = row.bits == 32 ? 0xFFFFFFFFu : (1u << row.bits) - 1;
      uint32_t written = 0;
      // The header's bit offset of 8 is byte 1 of the image. Copying just the type's own bytes
      // into a zeroed word leaves the upper bytes zero, which suits the masked comparison on a
      // little-endian host.
      std::memcpy(&written, pi_.outputs.data() + 1, row.bits / 8);
      EXPECT_EQ(written, static_cast<uint32_t>(row.value) & mask) << row.type << " " << row.value;
    } else {
      EXPECT_EQ(posted[0].length, 24u);
      // Value, minimum and maximum are sent as signed 64-bit numbers, so one layout serves signed
      // and unsigned types.
      EXPECT_EQ(Signed64(posted[0], 0), row.value);
      EXPECT_EQ(Signed64(posted[0], 8), row.minimum);
      EXPECT_EQ(Signed64(posted[0], 16), row.maximum);
    }
  }
}

TEST_F(FieldbusTable, GetPdoConvertsEachType) {
  struct Row {
    uint32_t type, bitOffset, bitSize;
    // Bytes a row does not list are zero, so copying all four also clears what the row before left
    // behind.
    std::array<uint8_t, 4> bytes;  // from byte 0
    uint32_t result;
    int32_t value;
  };
  // The row at bit offset 4 is not byte-aligned: bytes 50 34 02 read little-endian as 0x023450,
  // and shifting right by 4 gives 0x2345. The last two rows sit on either side of the largest
  // UDINT that fits the signed 32-bit result, 0x7FFFFFFF and 0x80000000.
  const Row rows[] = {
      {QEL_BUS_TYPE_SINT, 0, 8, {0x80}, 0, -128},
      {QEL_BUS_TYPE_USINT, 0, 8, {0xFF}, 0, 255},
      {QEL_BUS_TYPE_INT, 0, 16, {0x00, 0x80}, 0, -32768},
      {QEL_BUS_TYPE_UINT, 0, 16, {0xFF, 0xFF}, 0, 65535},
      {QEL_BUS_TYPE_UINT, 4, 16, {0x50, 0x34, 0x02}, 0, 0x2345},
      {QEL_BUS_TYPE_DINT, 0, 32, {0xFF, 0xFF, 0xFF, 0xFF}, 0, -1},
      {QEL_BUS_TYPE_UDINT, 0, 32, {0xFF, 0xFF, 0xFF, 0x7F}, 0, INT32_MAX},
      {QEL_BUS_TYPE_UDINT, 0, 32, {0x00, 0x00, 0x00, 0x80}, 20, 0},
  };
  for (const Row& row : rows) {
    std::copy(row.bytes.begin(), row.bytes.end(), pi_.inputs.begin());
    // The new input bytes have to pass through a cycle before GetPdo is asked for them.
    Step();
    QelBusVarHeader header = Header(row.bitOffset, row.bitSize, row.type, 1);
    // Both values of the flag must give the same value and status for the same cycle.
    for (uint8_t flag : {0, 1}) {
      QelProfileActualData data{};
      EXPECT_EQ(Table()->GetPdo(Table(), flag, &header, &data), row.result) << row.type;
      EXPECT_EQ(data.value, row.result == 0 ? row.value : 0) << row.type;
      EXPECT_EQ(data.status, row.result == 0 ? QEL_PROFILE_STATUS_OK : QEL_PROFILE_STATUS_FAILED);
    }
  }
  const auto posted = Messages(Qel::kMsgRange);
  ASSERT_EQ(posted.size(), 2u) << "the UDINT of 2^31, once per read";
  // The refused value is reported as positive 2147483648, not as the negative number its bits
  // would be in 32 bits. The limits are those of the signed result, not of UDINT.
  EXPECT_EQ(Signed64(posted[0], 0), 0x80000000ll);
  EXPECT_EQ(Signed64(posted[0], 8), INT32_MIN);
  EXPECT_EQ(Signed64(posted[0], 16), INT32_MAX);
}

TEST_F(FieldbusTable, WrongDirectionsTypesSizesAndRangesAreRefused) {
  Step();
  QelProfileActualData actual{};
  // The value 1 fits each type used here, so no refusal below can come from the range check. The
  // status starts at 0, so a failed status must have been written by the call.
  QelProfileSetData set{1, 0};
  QelBusVarHeader output = Header(0, 8, QEL_BUS_TYPE_USINT, 0);
  QelBusVarHeader input = Header(0, 8, QEL_BUS_TYPE_USINT, 1);
  EXPECT_EQ(Table()->GetPdo(Table(), 0, &output, &actual), QEL_FIELDBUS_E_DIRECTION);
  EXPECT_EQ(Table()->SetPdo(Table(), 0, &input, &set), QEL_FIELDBUS_E_DIRECTION);
  EXPECT_EQ(set.status, QEL_PROFILE_STATUS_FAILED);

  // A data type outside 5..10: 5 on a read, 6 on a write, each with its
  // message {direction, type, bit offset}.
  QelBusVarHeader realIn = Header(16, 32, 11, 1), realOut = Header(24, 32, 4, 0);
  EXPECT_EQ(Table()->GetPdo(Table(), 0, &realIn, &actual), QEL_FIELDBUS_E_READ);
  EXPECT_EQ(Table()->SetPdo(Table(), 0, &realOut, &set), QEL_FIELDBUS_E_WRITE_TYPE);
  // The read was made first, so its message is the first of the two. The payload is an 8-byte text
  // followed by two 32-bit words, 16 bytes in all.
  const auto types = Messages(Qel::kMsgDataType);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].length, 16u);
  EXPECT_EQ(Text(types[0], 0, 8), "input");
  EXPECT_EQ(Word(types[0], 8), 11u);
  EXPECT_EQ(Word(types[0], 12), 16u);
  EXPECT_EQ(Text(types[1], 0, 8), "output");
  EXPECT_EQ(Word(types[1], 8), 4u);
  EXPECT_EQ(Word(types[1], 12), 24u);

  // The interface's size differs from the reader's (a new configuration
  // before the next cycle): 14. A range beyond the image: 14.
  std::atomic_ref<uint16_t>(pi_.record.inputSize).store(63);
  EXPECT_EQ(Table()->GetPdo(Table(), 0, &input, &actual), QEL_FIELDBUS_E_INTERFACE);
  EXPECT_EQ(Table()->GetPdo(Table(), 1, &input, &actual), QEL_FIELDBUS_E_INTERFACE);
  // The size is put back first; otherwise the range checks below would get the same result 14 from
  // the size mismatch and prove nothing.
  std::atomic_ref<uint16_t>(pi_.record.inputSize).store(64);
  // The range starts at bit 504, in the last byte of the 64-byte image, and its 16 bits end at
  // 520, one byte past the 512 available.
  QelBusVarHeader beyond = Header(64 * 8 - 8, 16, QEL_BUS_TYPE_UINT, 1);
  EXPECT_EQ(Table()->GetPdo(Table(), 0, &beyond, &actual), QEL_FIELDBUS_E_INTERFACE);
  // Adding 16 to this offset in 32 bits wraps round to 11, which would look like a range inside
  // the image. The refusal shows that the bounds check is not fooled by the overflow.
  QelBusVarHeader huge = Header(UINT32_MAX - 4, 16, QEL_BUS_TYPE_UINT, 1);
  EXPECT_EQ(Table()->GetPdo(Table(), 1, &huge, &actual), QEL_FIELDBUS_E_INTERFACE);
  // This range lies inside the image, so it gets past the bounds check and is refused for its
  // width, with the read error instead of 14.
  QelBusVarHeader wide = Header(0, 65, QEL_BUS_TYPE_UINT, 1);
  EXPECT_EQ(Table()->GetPdo(Table(), 1, &wide, &actual), QEL_FIELDBUS_E_READ);
  // The same header that failed at size 63 now reads, so the refusals left the service usable.
  EXPECT_EQ(Table()->GetPdo(Table(), 0, &input, &actual), 0u);
}

// ---- On the master cycling over the simulated segment ----

// The exchange on a manual cycle entity whose sync wait is the interface's
// (each step waits for a bus cycle), over the real master.
class TableOnMaster : public Em15Master {
 protected:
  void SetUp() override {
    exchanging_ = false;
    // A fatal assertion inside a called function returns from that function alone. The wrapper
    // ends this SetUp as well, so the steps below do not run on a master that failed to start.
    ASSERT_NO_FATAL_FAILURE(Em15Master::SetUp());
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
    ASSERT_EQ(QelEcatmqel15ProcessImageCreate(&pi_, master_), 0u);
    // The exchange needs the image before the entity's first step runs its hooks, so it is set
    // before the subscription.
    exchange_.pi = pi_;
    ASSERT_EQ(QelCycleProcInit(&entity_, 0, 0, 0), 0u);
    ASSERT_EQ(QelCycleProcSubscribe(&entity_, &exchange_.hooks.record), 0u);
    ASSERT_EQ(QelCycleSetSyncEvent(&entity_, pi_->syncWait, pi_), 0u);
    // Messages posted while the master came up are discarded, so the tests can count exactly their
    // own.
    em15_test::DrainMessages();
  }
  void TearDown() override {
    // The entity refers to the exchange's hooks and waits on the master's image, so it is taken
    // down before the base fixture.
    QelCycleProcUninit(&entity_);
    Em15Master::TearDown();
  }
  QelFieldbusService* Table() { return &service_.table; }
  // The caller owns the returned header and must hand it to PdoConfigRelease. A failed lookup is
  // recorded without ending the test and gives null, so callers check the pointer before using it.
  QelBusVarHeader* ByName(const char* name) {
    QelBusVarHeader* header = nullptr;
    EXPECT_EQ(Table()->PdoConfigCreateByName(Table(), name, &header), 0u) << name;
    return header;
  }

  QelCycleProcEntity entity_{};
  Qel::ExchangeEM1 exchange_;
  // Members are initialised in declaration order, so this has to stay below the exchange whose
  // address it takes.
  Qel::FieldbusEM1 service_{&exchange_};
};

TEST_F(TableOnMaster, LookupsByNameAndByIndex) {
  struct Row {
    const char* name;
    uint32_t bitOffset;
    uint8_t isInput;
  };
  for (const Row& row : {Row{"InOut.Outputs.Pattern", 208, 0}, Row{"InOut.Inputs.Checksum", 304, 1}}) {
    QelBusVarHeader* header = ByName(row.name);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->size, 20u);
    EXPECT_EQ(header->bitOffset, row.bitOffset);
    EXPECT_EQ(header->bitSize, 32u);
    EXPECT_EQ(header->dataType, QEL_BUS_TYPE_UDINT);
    EXPECT_EQ(header->isInput, row.isInput);
    Table()->PdoConfigRelease(header);
  }

  // Unknown: 12, and the name cut at 127 characters, zero-padded.
  const std::string unknown(200, 'q');
  QelBusVarHeader* header = nullptr;
  EXPECT_EQ(Table()->PdoConfigCreateByName(Table(), unknown.c_str(), &header), QEL_FIELDBUS_E_NOT_FOUND);
  EXPECT_EQ(header, nullptr);
  const auto posted = Messages(Qel::kMsgNotFound);
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_EQ(posted[0].length, 128u);
  // The 128-byte payload holds 127 of the 200 characters and a closing zero, which is checked
  // separately below.
  EXPECT_EQ(Text(posted[0], 0, 128), unknown.substr(0, 127));
  EXPECT_EQ(posted[0].payload[127], 0);

  // By slave address and object index: other owners and indexes are
  // skipped, and the subindex is not compared (either entry of 0x6000 of
  // the inputs-only slave matches).
  struct IndexRow {
    uint16_t slave, index;
    uint32_t result;
    // Any offset in the list is accepted, so the test does not fix which of two entries with the
    // same index the lookup returns first. It is empty for rows that expect no match.
    std::vector<uint32_t> bitOffsets;
    uint8_t isInput;
  };
  const IndexRow rows[] = {
      {1002, 0x6000, 0, {336, 368}, 1},
      {1003, 0x7000, 0, {240}, 0},
      {1001, 0x7000, 0, {208}, 0},
      {1001, 0x7001, QEL_FIELDBUS_E_NOT_FOUND, {}, 0},
      {1004, 0x6000, QEL_FIELDBUS_E_NOT_FOUND, {}, 0},
  };
  for (const IndexRow& row : rows) {
    header = nullptr;
    EXPECT_EQ(Table()->PdoConfigCreateByIndex(Table(), row.slave, row.index, &header), row.result)
        << row.slave << " " << row.index;
    if (row.result != 0) {
      EXPECT_EQ(header, nullptr);
      continue;
    }
    ASSERT_NE(header, nullptr);
    EXPECT_NE(std::find(row.bitOffsets.begin(), row.bitOffsets.end(), header->bitOffset), row.bitOffsets.end())
        << row.slave << " " << header->bitOffset;
    EXPECT_EQ(header->isInput, row.isInput) << row.slave;
    Table()->PdoConfigRelease(header);
  }
}

// An input image beyond 8 KiB: a variable from byte 9000 on is found with
// its 32-bit offset (the 16-bit record cannot hold it), and the variables
// below 8 KiB give the same headers as before.
class TableOnLargeImage : public TableOnMaster {
 protected:
  std::string Eni() const override {
    std::string eni = TableOnMaster::Eni();
    const std::string inputs = "<Inputs>\n        <ByteSize>50</ByteSize>";
    const std::size_t at = eni.find(inputs);
    // If the expected text is missing, no configuration is returned, rather than an unpatched one
    // without the far variable.
    if (at == std::string::npos) return {};
    // The input image grows from 50 to 9100 bytes, and the new variable's bit offset 72000 is byte
    // 9000, so its two bytes lie inside the image.
    eni.replace(at, inputs.size(),
                "<Inputs>\n        <ByteSize>9100</ByteSize>\n        <Variable>\n          <Name>Far.Inputs.Word</Name>\n"
                "          <DataType>UINT</DataType>\n          <BitSize>16</BitSize>\n"
                "          <BitOffs>72000</BitOffs>\n        </Variable>");
    return eni;
  }
};

TEST_F(TableOnLargeImage, VariablesBeyondEightKilobytesAreFound) {
  // This confirms that the patched configuration is in use before the lookups depend on it.
  ASSERT_EQ(pi_->inputSize, 9100u);
  QelBusVarHeader* far = ByName("Far.Inputs.Word");
  ASSERT_NE(far, nullptr);
  // Cut to 16 bits, 72000 would become 6464, which is byte 808, so a truncated offset shows up
  // here.
  EXPECT_EQ(far->bitOffset, 72000u);
  EXPECT_EQ(far->bitSize, 16u);
  EXPECT_EQ(far->dataType, QEL_BUS_TYPE_UINT);
  EXPECT_EQ(far->isInput, 1u);
  QelBusVarHeader* near = ByName("InOut.Inputs.Checksum");
  ASSERT_NE(near, nullptr);
  EXPECT_EQ(near->bitOffset, 304u);
  EXPECT_EQ(near->bitSize, 32u);
  ASSERT_EQ(QelCycleProcStep(&entity_, 1), 0u);
  QelProfileActualData data{};
  EXPECT_EQ(Table()->GetPdo(Table(), 1, far, &data), 0u) << "read at byte 9000";
  EXPECT_EQ(data.value, 0);
  Table()->PdoConfigRelease(far);
  Table()->PdoConfigRelease(near);
}

// A set-point written in the cycle reaches the slave in the next bus
// cycles, and the slave's answer (its checksum over the outputs it applied)
// reads back through GetPdo.
TEST_F(TableOnMaster, AVariableWrittenInTheCycleReachesTheSlaveAndItsEchoReadsBack) {
  QelBusVarHeader* pattern = ByName("InOut.Outputs.Pattern");
  QelBusVarHeader* checksum = ByName("InOut.Inputs.Checksum");
  ASSERT_NE(pattern, nullptr);
  ASSERT_NE(checksum, nullptr);
  // A value whose checksum fits a signed 32-bit reading.
  uint32_t value = 0x12345600;
  // The same function picks the value and predicts the slave's answer. The search steps past
  // checksums above INT32_MAX, because GetPdo refuses such a UDINT and the echo could then never
  // be seen.
  auto checksumOf = [](uint32_t v) {
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &v, 4);
    return ecatsim::ProcessDataChecksum(bytes);
  };
  while (checksumOf(value) > uint32_t{INT32_MAX}) ++value;

  QelProfileSetData set{static_cast<int32_t>(value), 0};
  ASSERT_EQ(Table()->SetPdo(Table(), 0, pattern, &set), 0u);
  bool applied = false, echoed = false;
  // The set-point was written once, before the loop. The loop ends when both conditions hold, and
  // the limit of 2000 steps turns a value that never arrives into the failures reported below
  // instead of a hang.
  for (int cycle = 0; cycle < 2000 && !(applied && echoed); ++cycle) {
    ASSERT_EQ(QelCycleProcStep(&entity_, 1), 0u);
    std::array<uint8_t, 4> bytes{};
    driver_->WithSegment([&](ecatsim::Segment& s) { s.AppliedOutputs(0, 0x1100, bytes); });
    // Once seen, this stays true, whereas echoed is worked out afresh in each cycle. A failed read
    // or an older checksum just counts as not echoed yet.
    applied = applied || ecat_e2e::Load32(bytes.data()) == value;
    QelProfileActualData data{};
    echoed = Table()->GetPdo(Table(), 0, checksum, &data) == 0 && static_cast<uint32_t>(data.value) == checksumOf(value);
  }
  EXPECT_TRUE(applied) << "the segment never applied the value";
  EXPECT_TRUE(echoed) << "the slave's checksum never read back";
  QelProfileActualData data{};
  // No step runs between the loop's last read and this one, so the other flag value must give the
  // same checksum.
  EXPECT_EQ(Table()->GetPdo(Table(), 1, checksum, &data), 0u) << "from another thread's path too";
  EXPECT_EQ(static_cast<uint32_t>(data.value), checksumOf(value));
  Table()->PdoConfigRelease(pattern);
  Table()->PdoConfigRelease(checksum);
}

}  // namespace
