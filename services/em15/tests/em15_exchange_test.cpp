// The per-cycle exchange on the host's cycle processor (one step, one
// cycle) with an interface of the test's own: the input double buffer,
// the order of writes, requests, the messages that stop a cycle, locks
// that fail, full and missing queues, no allocation once sizes are stable,
// and readers on other threads across resizes and refills.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "em15_exchange_bench.h"

namespace {

using em15_test::ExchangeBench;
using em15_test::Messages;
using em15_test::Word;

std::string TextOf(const QelMessageRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.payload), strnlen(reinterpret_cast<const char*>(record.payload), record.length));
}

// The texts the exchange posted under 0x3FFFFFFF from "ServiceEM1".
std::vector<std::string> ResourceTexts() {
  std::vector<std::string> texts;
  for (const QelMessageRecord& record : Messages(Qel::kMsgResource)) {
    EXPECT_STREQ(record.name, "ServiceEM1");
    EXPECT_EQ(record.length, 128u);
    texts.push_back(TextOf(record));
  }
  return texts;
}

using Exchange = ExchangeBench;

TEST_F(Exchange, BeginStartCopiesTheInputsAndSwaps) {
  QelBusVarHeader header = Header(8, 16, QEL_BUS_TYPE_UINT, 1);
  QelProfileActualData data{};
  EXPECT_EQ(Table()->GetPdo(Table(), 0, &header, &data), QEL_FIELDBUS_E_NULL) << "no cycle yet: no buffers";
  EXPECT_EQ(data.status, QEL_PROFILE_STATUS_FAILED);
  for (uint16_t value : {0x1234, 0xBEEF}) {
    pi_.inputs[1] = static_cast<uint8_t>(value);
    pi_.inputs[2] = static_cast<uint8_t>(value >> 8);
    Step();
    EXPECT_EQ(exchange_.reader.Size(), 64u);
    for (uint8_t flag : {0, 1}) {
      data = {};
      EXPECT_EQ(Table()->GetPdo(Table(), flag, &header, &data), 0u);
      EXPECT_EQ(data.value, value) << int{flag};
      EXPECT_EQ(data.status, QEL_PROFILE_STATUS_OK);
    }
  }
  EXPECT_EQ(pi_.inputUnlocks, 2);
  EXPECT_TRUE(ResourceTexts().empty());
}

// The blob read of the process-image blocks: whole bytes copied, other
// ranges through the bit path, ranges beyond the image refused.
TEST_F(Exchange, BlobsReadWholeBytesOrBitsOfTheFrontBuffer) {
  uint8_t out[4] = {};
  EXPECT_EQ(exchange_.reader.GetBlob(out, 0, 8), 3u) << "no buffer yet";
  pi_.inputs[2] = 0xA5;
  pi_.inputs[3] = 0x3C;
  Step();
  EXPECT_EQ(exchange_.reader.GetBlob(out, 16, 16), 0u);
  EXPECT_EQ(out[0] | out[1] << 8, 0x3CA5);
  out[0] = 0;
  EXPECT_EQ(exchange_.reader.GetBlob(out, 20, 8), 0u);
  EXPECT_EQ(out[0], 0xCA);
  EXPECT_EQ(exchange_.reader.GetBlob(out, 64 * 8 - 8, 16), 3u);
  EXPECT_EQ(exchange_.reader.GetBlob(out, UINT32_MAX, 8), 3u);
  EXPECT_EQ(exchange_.reader.GetBlob(nullptr, 0, 8), 3u);
}

// A write from another thread and one of the cycle thread to the same bits
// in one cycle: the cycle thread's lands last.
TEST_F(Exchange, TheCycleThreadsWriteLandsLast) {
  QelBusVarHeader header = Header(16, 16, QEL_BUS_TYPE_INT, 0);
  QelProfileSetData other{-2, 0}, own{0x1357, 0};
  std::thread([&] { EXPECT_EQ(Table()->SetPdo(Table(), 1, &header, &other), 0u); }).join();
  EXPECT_EQ(Table()->SetPdo(Table(), 0, &header, &own), 0u);
  EXPECT_EQ(other.status, QEL_PROFILE_STATUS_OK);
  EXPECT_EQ(own.status, QEL_PROFILE_STATUS_OK);
  Step();
  EXPECT_EQ(pi_.outputs[2] | pi_.outputs[3] << 8, 0x1357);
  EXPECT_EQ(pi_.outputUnlocks, 1);
  // The queue alone in the next cycle.
  std::thread([&] { EXPECT_EQ(Table()->SetPdo(Table(), 1, &header, &other), 0u); }).join();
  Step();
  EXPECT_EQ(pi_.outputs[2] | pi_.outputs[3] << 8, 0xFFFE);
}

TEST_F(Exchange, RequestsAreAnsweredWithinTheOutputImage) {
  struct Row {
    const char* what;
    uint32_t state, direction, bitOffset, bitSize;
    uint32_t answeredState, result;
    std::vector<uint8_t> image;  // the first bytes of the output image afterwards
  };
  const uint32_t bits = 64 * 8;
  const Row rows[] = {
      {"bits 3..7, bit path", 1, 1, 3, 5, 2, 0, {0xF8, 0, 0}},
      {"two bytes from byte 1", 1, 1, 8, 16, 2, 0, {0, 0xFF, 0x1F}},
      {"up to the last bit", 1, 1, bits - 8, 8, 2, 0, {0, 0, 0}},
      {"one bit beyond", 1, 1, bits - 8, 9, 3, Qel::kRequestRefused, {0, 0, 0}},
      {"not queued", 2, 1, 8, 16, 3, Qel::kRequestRefused, {0, 0, 0}},
      {"unknown direction", 1, 7, 8, 16, 3, Qel::kRequestRefused, {0, 0, 0}},
  };
  for (const Row& row : rows) {
    std::fill(pi_.outputs.begin(), pi_.outputs.end(), 0);
    Qel::PIRequest<128> request{};
    std::memset(request.data, 0xFF, sizeof request.data);
    request.data[1] = 0x1F;
    request.state = row.state;
    request.direction = row.direction;
    request.bitOffset = row.bitOffset;
    request.bitSize = row.bitSize;
    ASSERT_EQ(exchange_.writer.SetRequest(&request), 0u);
    Step();
    EXPECT_EQ(request.state, row.answeredState) << row.what;
    EXPECT_EQ(request.result, row.result) << row.what;
    EXPECT_EQ(std::vector<uint8_t>(pi_.outputs.begin(), pi_.outputs.begin() + 3), row.image) << row.what;
    const bool lastByte = row.bitOffset == bits - 8 && row.answeredState == 2;
    EXPECT_EQ(pi_.outputs[63], lastByte ? 0xFF : 0) << row.what;
  }
  // Reads: byte-aligned and bit-level, from the image the cycle hands back.
  pi_.outputs[4] = 0xA5;
  pi_.outputs[5] = 0x3C;
  Qel::PIRequest<128> aligned{}, bitwise{};
  aligned = {{}, 0, 0, /*bitSize*/ 16, /*bitOffset*/ 32, 1};
  bitwise = {{}, 0, 0, 8, 36, 1};
  ASSERT_EQ(exchange_.writer.SetRequest(&aligned), 0u);
  ASSERT_EQ(exchange_.writer.SetRequest(&bitwise), 0u);
  Step();
  EXPECT_EQ(aligned.state, 2u);
  EXPECT_EQ(aligned.data[0] | aligned.data[1] << 8, 0x3CA5);
  EXPECT_EQ(bitwise.state, 2u);
  EXPECT_EQ(bitwise.data[0], 0xCA) << "bits 36..43";
}

TEST_F(Exchange, MissingImagesPostTheirTextAndStopThatStep) {
  pi_.Resize(0, 64);
  Step();
  EXPECT_EQ(ResourceTexts(), std::vector<std::string>{"Buffer for PI inputs is null pointer"});
  QelBusVarHeader input = Header(0, 8, QEL_BUS_TYPE_USINT, 1);
  QelProfileActualData data{};
  const uint32_t read = Table()->GetPdo(Table(), 1, &input, &data);
  EXPECT_TRUE(read == QEL_FIELDBUS_E_INTERFACE || read == QEL_FIELDBUS_E_NULL) << read;

  // Outputs: a missing buffer and a size of 0 stop the commit; the queued
  // write stays for a cycle that can take it.
  QelBusVarHeader output = Header(0, 8, QEL_BUS_TYPE_USINT, 0);
  QelProfileSetData set{0x42, 0};
  ASSERT_EQ(Table()->SetPdo(Table(), 1, &output, &set), 0u);
  uint8_t* buffer = pi_.record.outputBuffer;
  pi_.record.outputBuffer = nullptr;
  Step();
  EXPECT_EQ(ResourceTexts(), (std::vector<std::string>{"Buffer for PI inputs is null pointer",
                                                        "PI output data is null pointer"}));
  pi_.record.outputBuffer = buffer;
  pi_.record.outputSize = 0;
  Step();
  EXPECT_EQ(ResourceTexts(),
            (std::vector<std::string>{"Buffer for PI inputs is null pointer", "PI output size is null"}));
  pi_.record.outputSize = 64;
  Step();
  EXPECT_EQ(pi_.outputs[0], 0x42);
}

// A failing write posts 0x30002024 naming QELSetVariable, and the writes
// after it still land.
TEST_F(Exchange, AFailedWritePostsAndTheDrainGoesOn) {
  const Qel::PdoForWrite writes[] = {{64 * 8 - 8, 16, 1}, {0, 8, 0x11}, {8, 40, 2}, {16, 8, 0x22}};
  for (const auto& write : writes) ASSERT_EQ(exchange_.writer.SetVariable(true, write), 0u);
  Step();
  EXPECT_EQ(pi_.outputs[0], 0x11);
  EXPECT_EQ(pi_.outputs[2], 0x22);
  const auto failures = Messages(Qel::kMsgAccessFailed);
  ASSERT_EQ(failures.size(), 2u);
  for (const QelMessageRecord& record : failures) {
    EXPECT_EQ(record.length, 48u);
    EXPECT_EQ(TextOf(record), "QELSetVariable");
    EXPECT_TRUE(ECAT_FAILED(Word(record, 32)));
  }
  EXPECT_EQ(Word(failures[0], 40), 16u);
  EXPECT_EQ(Word(failures[0], 44), 64u * 8 - 8);
  EXPECT_EQ(Word(failures[1], 40), 40u);
}

// The unlock follows only a lock that held; a commit whose lock failed
// writes nothing, and its writes land in the next cycle that locks.
TEST_F(Exchange, UnlocksFollowOnlyLocksThatHeld) {
  QelBusVarHeader output = Header(0, 8, QEL_BUS_TYPE_USINT, 0);
  QelProfileSetData set{0x5A, 0};
  ASSERT_EQ(Table()->SetPdo(Table(), 0, &output, &set), 0u);
  pi_.failInputLock = pi_.failOutputLock = 0x8003;
  Step();
  EXPECT_EQ(pi_.inputUnlocks, 0);
  EXPECT_EQ(pi_.outputUnlocks, 0);
  EXPECT_EQ(pi_.record.outputBuffer[0], 0) << "nothing written after a failed output lock";
  pi_.failInputLock = pi_.failOutputLock = 0;
  Step();
  EXPECT_EQ(pi_.inputUnlocks, 1);
  EXPECT_EQ(pi_.outputUnlocks, 1);
  EXPECT_EQ(pi_.outputs[0], 0x5A);
}

// Writes from other threads are refused, not dropped: the 65th between two
// cycles gives 19, and a writer without its queue gives 15.
TEST_F(Exchange, WritesBeyondTheQueueAreRefused) {
  QelBusVarHeader output = Header(0, 8, QEL_BUS_TYPE_USINT, 0);
  std::thread([&] {
    for (int i = 0; i < 64; ++i) {
      QelProfileSetData set{i, 0};
      EXPECT_EQ(Table()->SetPdo(Table(), 1, &output, &set), 0u) << i;
    }
    QelProfileSetData refused{99, 0};
    EXPECT_EQ(Table()->SetPdo(Table(), 1, &output, &refused), QEL_FIELDBUS_E_QUEUE_FULL);
    EXPECT_EQ(refused.status, QEL_PROFILE_STATUS_FAILED);
  }).join();
  Step();
  EXPECT_EQ(pi_.outputs[0], 63) << "the 64 accepted writes landed in order";

  QelOsalTestFailNextAllocations(1);  // the write queue's storage
  Qel::ExchangeEM1 broken;
  Qel::FieldbusEM1 service(&broken);
  EXPECT_FALSE(broken.writer.Valid());
  QelProfileSetData set{1, 0};
  EXPECT_EQ(service.table.SetPdo(&service.table, 1, &output, &set), QEL_FIELDBUS_E_QUEUES);
  EXPECT_EQ(set.status, QEL_PROFILE_STATUS_FAILED);
}

// Once the sizes are stable, a cycle with 64 queued writes, 64 requests and
// cycle-thread writes within the reserve allocates nothing.
TEST_F(Exchange, CyclesAllocateNothingOnceSizesAreStable) {
  Step();
  std::vector<Qel::PIRequest<128>> requests(64);
  QelBusVarHeader output = Header(8, 16, QEL_BUS_TYPE_UINT, 0);
  QelBusVarHeader input = Header(8, 16, QEL_BUS_TYPE_UINT, 1);
  const uint64_t before = QelOsalTestThreadAllocations();
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int i = 0; i < 64; ++i) {
      QelProfileSetData set{i, 0};
      ASSERT_EQ(Table()->SetPdo(Table(), 1, &output, &set), 0u);
      ASSERT_EQ(Table()->SetPdo(Table(), 0, &output, &set), 0u);
      requests[i] = {{}, 0, 1, 16, static_cast<uint32_t>(i), 1};
      ASSERT_EQ(exchange_.writer.SetRequest(&requests[i]), 0u);
    }
    Step();
    QelProfileActualData data{};
    EXPECT_EQ(Table()->GetPdo(Table(), 0, &input, &data), 0u);
  }
  EXPECT_EQ(QelOsalTestThreadAllocations(), before);
}

// Readers on two threads while the cycle refills the buffers and new
// configurations change the input size: every read gives a whole value of
// one cycle (each cycle fills every byte with its number), or 14 while the
// sizes differ; no buffer is freed under a reader.
TEST_F(Exchange, OtherThreadReadersSurviveResizesAndNeverSeeATornValue) {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> reads{0}, torn{0}, other{0};
  auto reader = [&] {
    QelBusVarHeader header = Header(0, 32, QEL_BUS_TYPE_DINT, 1);
    while (!stop.load(std::memory_order_relaxed)) {
      QelProfileActualData data{};
      const uint32_t code = Table()->GetPdo(Table(), 1, &header, &data);
      if (code == 0) {
        const uint32_t v = static_cast<uint32_t>(data.value);
        if ((v & 0xFF) * 0x01010101u != v) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      } else if (code != QEL_FIELDBUS_E_INTERFACE && code != QEL_FIELDBUS_E_NULL) {
        other.fetch_add(1);
      }
    }
  };
  std::thread readers[2] = {std::thread(reader), std::thread(reader)};
#if defined(__arm__)
  constexpr uint32_t kCycles = 3000;
#else
  constexpr uint32_t kCycles = 20000;
#endif
  for (uint32_t cycle = 1; cycle <= kCycles; ++cycle) {
    if (cycle % 100 == 0) pi_.Resize(static_cast<uint16_t>(cycle % 200 == 0 ? 64 : 1500), 64);
    std::fill(pi_.inputs.begin(), pi_.inputs.end(), static_cast<uint8_t>(cycle));
    Step();
  }
  stop = true;
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(other.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
