// The process image: the read and write protocol with its stamps, waiting
// writers, forcing in both directions, bulk access and its ranges, the
// master's wrappers, the image's variables and the snapshot.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "src_impl/ecatmaster_impl/ecatbitfield.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage_fixture.h"

namespace {

using ecat_test::ImageTest;
using Bytes = std::vector<uint8_t>;

// Send and Receive copy a whole buffer so that one expectation compares all its bytes. They take
// no lock, so use them while no other thread is writing the image.
Bytes Send(const EcatProcessImage* image) { return Bytes(image->sendOutputs, image->sendOutputs + image->outputSize); }
Bytes Receive(const EcatProcessImage* image) {
  return Bytes(image->receiveInputs, image->receiveInputs + image->inputSize);
}

// A read is judged by how far the cycle counter has moved since the previous read: one step gives
// 0, no step 0x220, more than one 0x210. The codes are warnings, as the inputs are copied in all
// three cases.
TEST_F(ImageTest, ReadsTellWhetherCyclesWereMissedOrRepeated) {
  enum Step { kRead, kCycle, kNewRun };
  struct Case {
    const char* text;
    std::vector<Step> steps;
    std::vector<uint32_t> codes;  // of the reads, in order
  };
  const Case cases[] = {
      {"first read of a run", {kCycle, kCycle, kRead}, {0}},
      {"read, one cycle stored, read", {kRead, kCycle, kRead}, {0, 0}},
      {"two reads in one cycle", {kRead, kCycle, kRead, kRead}, {0, 0, 0x220}},
      {"read after three stored cycles", {kRead, kCycle, kCycle, kCycle, kRead}, {0, 0x210}},
      {"a new run reads without a warning", {kRead, kCycle, kCycle, kCycle, kNewRun, kRead}, {0, 0}},
      {"nothing stored since", {kRead, kRead}, {0, 0x220}},
  };
  for (const Case& c : cases) {
    Size(4, 4);
    // The cases share one image and a running counter, so without this the first read of a case
    // would be judged against the last read of the case before.
    image_->firstReadDone = 0;
    std::vector<uint32_t> codes;
    // Counts the stored cycles and doubles as their input value, so the final comparison shows
    // which cycle was copied. It stays 0 in the last case, which expects the zeros of new buffers.
    uint8_t value = 0;
    for (Step step : c.steps) {
      if (step == kRead) codes.push_back(Read());
      if (step == kCycle) Cycle(++value);
      // Clearing the mark makes the next read a first read, which has no predecessor to compare
      // with; three stored cycles then give 0 instead of 0x210.
      if (step == kNewRun) image_->firstReadDone = 0;
    }
    EXPECT_EQ(codes, c.codes) << c.text;
    // Each outermost read copied the last stored inputs.
    EXPECT_EQ(Bytes(image_->inputs, image_->inputs + 4), Bytes(4, value)) << c.text;
  }
}

TEST_F(ImageTest, ANestedReaderGetsAWarningAndNoCopy) {
  Size(4, 4);
  Cycle(1);
  uint8_t* data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(EcatProcessImageStartReadInputs(image_, &data, &size), 0u);
  EXPECT_EQ(data, image_->inputs);
  EXPECT_EQ(size, 4u);
  // A new cycle is stored while the outer reader is active, so the 0x220 below comes from the
  // nesting and not from a repeated read of the same cycle.
  Cycle(2);
  EXPECT_EQ(EcatProcessImageStartReadInputs(image_, nullptr, nullptr), 0x220u);
  EXPECT_EQ(data[0], 1);  // the outer reader's inputs stay
  EcatProcessImageDoneReadInputs(image_);
  EcatProcessImageDoneReadInputs(image_);
  EcatProcessImageDoneReadInputs(image_);  // not below 0
  EXPECT_EQ(image_->readerCount, 0);
  // With the count back at 0 this read is an outermost one again and copies the inputs of the
  // second cycle. The pointer from the first start still refers to the same buffer.
  EXPECT_EQ(Read(), 0u);
  EXPECT_EQ(data[0], 2);
}

// The stamps are compared by their 32-bit difference, so 0 after 0xFFFFFFFF is one cycle later and
// gives 0. A step of 2 gives 0x210, a stamp one behind gives 0x220, and a done without data gives
// no warning even four cycles later.
TEST_F(ImageTest, DoneWriteComparesTheCycleWithThePreviousWrite) {
  struct Case {
    const char* text;
    uint32_t first, second;
    bool data;
    uint32_t code;
  };
  const Case cases[] = {
      {"same cycle", 5, 5, true, 0},
      {"next cycle", 5, 6, true, 0},
      {"two later", 5, 7, true, 0x210},
      {"stamp before the last", 5, 4, true, 0x220},
      {"counter wrapped", 0xFFFFFFFFu, 0, true, 0},
      {"without data", 5, 9, false, 0},
  };
  Size(4, 4);
  const Bytes one(4, 0x11), two(4, 0x22);
  for (const Case& c : cases) {
    // The counter is set directly because the cases need exact stamps, including the wrap.
    master_->cycleCounter = c.first;
    ASSERT_EQ(EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr), 0u);
    // The code is not checked here: this write is compared with the last one of the previous case,
    // which has nothing to do with this case. Its job is to set the stamp and fill the image with
    // 0x11.
    EcatProcessImageDoneWriteOutputs(image_, one.data(), 4, 0);
    EXPECT_EQ(Send(image_), one) << c.text;
    master_->cycleCounter = c.second;
    ASSERT_EQ(EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr), 0u);
    EXPECT_EQ(EcatProcessImageDoneWriteOutputs(image_, c.data ? two.data() : nullptr, 4, 0), c.code) << c.text;
    EXPECT_EQ(Send(image_), c.data ? two : one) << c.text;
    EXPECT_EQ(image_->writerCount, 0) << c.text;
  }
  // Data longer than the image: only the image's bytes.
  const Bytes longer(9, 0x33);
  EcatProcessImageDoneWriteOutputsEx(image_, longer.data(), 9);
  EXPECT_EQ(Send(image_), Bytes(4, 0x33));
}

TEST_F(ImageTest, AWaitingWriterReturnsOnlyAfterTheOtherWritersDone) {
  Size(4, 4);
  const Bytes mine(4, 0xA1);
  // Two starts bring the writer count to 2. One stands for the other writer; the second is closed
  // by the thread below, whose last argument, 1, asks it to wait.
  ASSERT_EQ(EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr), 0u);  // the other writer
  ASSERT_EQ(EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr), 0u);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EcatProcessImageDoneWriteOutputs(image_, mine.data(), 4, 1);
    returned = true;
  });
  // The waiter has counted itself out once the count is 1.
  while (Writers() != 1) std::this_thread::yield();
  // Gives a done that does not wait the time to return and set the flag. The sleep cannot make a
  // correct run fail, since only the other writer's done releases the waiter.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(Send(image_), Bytes(4, 0));
  // The other writer's done brings no data but takes the count to 0, which lets the waiter go on;
  // after the join its bytes must be in the send image.
  EcatProcessImageDoneWriteOutputs(image_, nullptr, 0, 0);
  waiter.join();
  EXPECT_EQ(Send(image_), mine);

  // Without waiting the data stays for the last writer, which publishes it.
  const Bytes other(4, 0xB2);
  EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr);
  EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr);
  EXPECT_EQ(EcatProcessImageDoneWriteOutputs(image_, other.data(), 4, 0), 0u);
  EXPECT_EQ(Send(image_), mine);
  EcatProcessImageDoneWriteOutputs(image_, nullptr, 0, 0);
  EXPECT_EQ(Send(image_), other);
}

// The Ex starts leave the reader count at 0, so a second start is not taken for a nested one and
// copies again. The cycle comparison still applies: with no cycle in between, the third start
// gives 0x220.
TEST_F(ImageTest, ExFormsCopyAndPublishWithoutCounting) {
  Size(4, 4);
  Cycle(7);
  uint8_t* data = nullptr;
  EXPECT_EQ(EcatProcessImageStartReadInputsEx(image_, &data, nullptr), 0u);
  Cycle(8);
  EXPECT_EQ(EcatProcessImageStartReadInputsEx(image_, nullptr, nullptr), 0u);
  EXPECT_EQ(data[0], 8);  // every start copies
  EXPECT_EQ(EcatProcessImageStartReadInputsEx(image_, nullptr, nullptr), 0x220u);
  EXPECT_EQ(EcatProcessImageDoneReadInputsEx(image_), 0u);
  EXPECT_EQ(image_->readerCount, 0);
  // A counted writer does not hold back an unsynchronised write.
  EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr);
  EXPECT_EQ(EcatProcessImageStartWriteOutputsEx(image_, nullptr, nullptr), 0u);
  const Bytes value(4, 0x5A);
  // The counted writer is still open, and its done would be needed before a counted write is
  // published. This form publishes at once and leaves the count at 1.
  EcatProcessImageDoneWriteOutputsEx(image_, value.data(), 4);
  EXPECT_EQ(Send(image_), value);
  EXPECT_EQ(image_->writerCount, 1);
}

TEST_F(ImageTest, ForcingSpansBytesAndSurvivesTheCycle) {
  Size(4, 4);
  // Four bits from bit 6 cover bits 6 to 9, which are the top two bits of byte 0 (0xC0) and the
  // low two of byte 1 (0x03).
  const uint8_t all = 0x0F;
  ASSERT_EQ(EcatProcessImageForceInput(image_, 6, &all, 4), 0u);
  ASSERT_EQ(EcatProcessImageForceOutput(image_, 6, &all, 4), 0u);
  uint8_t mask[8] = {};
  // The length goes in as the room in the buffer and comes back as the bytes copied: 8 becomes 4,
  // the image's size, while the 2 passed further down stays 2 and cuts the mask short.
  uint32_t length = sizeof mask;
  ASSERT_EQ(EcatProcessImageGetInputsMask(image_, mask, &length), 0u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(Bytes(mask, mask + 4), (Bytes{0xC0, 0x03, 0, 0}));
  length = 2;
  ASSERT_EQ(EcatProcessImageGetOutputsMask(image_, mask, &length), 0u);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(Bytes(mask, mask + 2), (Bytes{0xC0, 0x03}));
  // Applied at once in both directions.
  EXPECT_EQ(Receive(image_), (Bytes{0xC0, 0x03, 0, 0}));
  EXPECT_EQ(Send(image_), (Bytes{0xC0, 0x03, 0, 0}));

  // Inputs: (data AND NOT mask) OR (mask AND forced).
  const uint8_t zero = 0;
  ASSERT_EQ(EcatProcessImageForceInput(image_, 7, &zero, 1), 0u);  // bit 7 now forced to 0
  const Bytes stored{0x5A, 0xA5, 0x3C, 0xFF};
  ASSERT_EQ(EcatProcessImageSetInputs(image_, 0, stored.data(), 4), 1u);
  // Byte 0 has mask 0xC0 and forced value 0x40, giving 0x1A | 0x40 = 0x5A; byte 1 gives 0xA4 |
  // 0x03 = 0xA7. The last two bytes have no mask bits and pass unchanged.
  EXPECT_EQ(Receive(image_), (Bytes{(0x5A & 0x3F) | 0x40, (0xA5 & 0xFC) | 0x03, 0x3C, 0xFF}));

  // Outputs: an application write of zeros keeps the forced bits in the send
  // image; the write pointer shows them too.
  uint8_t* data = nullptr;
  ASSERT_EQ(EcatProcessImageStartWriteOutputs(image_, &data, nullptr), 0u);
  // The zeros go straight into the application image through the pointer and over the forced bits.
  // The done gets no data and publishes that image, so the forced bits have to be put back on the
  // way.
  memset(data, 0, 4);
  EcatProcessImageDoneWriteOutputs(image_, nullptr, 0, 0);
  EXPECT_EQ(Send(image_), (Bytes{0xC0, 0x03, 0, 0}));
  // Something wrote over a forced bit: the cycle's update restores it on both
  // sides and leaves the unforced bits as the application has them.
  image_->outputs[0] = 0x05;
  // One forced bit group is lost on each side, byte 0 in the application image and byte 1 in the
  // send image, so a repair of only one buffer would show.
  image_->sendOutputs[1] = 0x00;
  ASSERT_EQ(EcatProcessImageUpdateWithForcedOutputs(master_), 0u);
  // 0x05 from the application plus the forced 0xC0. The send image held 0xC0 in this byte before,
  // so 0xC5 there shows that the update carried the unforced bits across as well.
  EXPECT_EQ(image_->outputs[0], 0xC5);
  EXPECT_EQ(Send(image_), (Bytes{0xC5, 0x03, 0, 0}));
  ASSERT_EQ(EcatProcessImageStartWriteOutputs(image_, &data, nullptr), 0u);
  EXPECT_EQ(data[1], 0x03);
  EcatProcessImageDoneWriteOutputs(image_, nullptr, 0, 0);
}

// The offsets are chosen for an update that works in 8-byte words: the start of the image, the
// last bits of both words (61 and 125), a field across bytes 8 and 9 (70), and the final three
// bits of the 4-byte tail (157).
TEST_F(ImageTest, TheForcedOutputUpdateReachesEveryByte) {
  Size(4, 20);  // two words of mask bytes and four more
  const uint8_t ones = 0x07;
  const uint32_t offsets[] = {0, 61, 70, 125, 157};
  for (uint32_t offset : offsets) ASSERT_EQ(EcatProcessImageForceOutput(image_, offset, &ones, 3), 0u) << offset;
  // The expected image is built bit by bit, independently of the code under test.
  Bytes expected(20, 0);
  for (uint32_t offset : offsets)
    for (uint32_t bit = offset; bit < offset + 3; ++bit) expected[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  // Forcing already wrote the bits into both buffers. They are wiped here so that only the update
  // can bring them back.
  memset(image_->outputs, 0, 20);
  memset(image_->sendOutputs, 0, 20);
  ASSERT_EQ(EcatProcessImageUpdateWithForcedOutputs(master_), 0u);
  EXPECT_EQ(Send(image_), expected);
  EXPECT_EQ(Bytes(image_->outputs, image_->outputs + 20), expected);
}

TEST_F(ImageTest, UnforcingTheLastBitClearsTheFlag) {
  Size(4, 4);
  const uint64_t value = 0xFFFFFFFFFFFFFFFFull;
  // Nine bits from bit 3 reach up to bit 11. Removing eight leaves bit 11 alone, which is 0x08 in
  // mask byte 1, and the flag has to stay set for it.
  ASSERT_EQ(EcatProcessImageForceOutput(image_, 3, &value, 9), 0u);
  ASSERT_EQ(EcatProcessImageForceInput(image_, 0, &value, 32), 0u);
  EXPECT_EQ(EcatProcessImageUnforceOutput(image_, 3, 8), 0u);
  EXPECT_EQ(image_->outputsForced, 1);
  EXPECT_EQ(image_->outputMask[1], 0x08);
  // Outside the image: nothing happens, and that is no error.
  EXPECT_EQ(EcatProcessImageUnforceOutput(image_, 11, 30), 0u);
  EXPECT_EQ(image_->outputMask[1], 0x08);
  EXPECT_EQ(EcatProcessImageUnforceOutput(image_, 11, 1), 0u);
  EXPECT_EQ(image_->outputsForced, 0);
  EXPECT_EQ(EcatProcessImageUnforceInput(image_, 0, 32), 0u);
  EXPECT_EQ(image_->inputsForced, 0);
  // The cycle stores the inputs as they come again.
  const Bytes stored{1, 2, 3, 4};
  EcatProcessImageSetInputs(image_, 0, stored.data(), 4);
  EXPECT_EQ(Receive(image_), stored);
}

// A bad count is refused by all four calls with 0x8002. A bad range is an error only when forcing,
// with 0x8042; unforcing outside the image returns 0. The largest field is 64 bits, and offset
// plus count may equal the image's 32 bits but not exceed them.
TEST_F(ImageTest, ForcingRefusesBadCountsAndRanges) {
  Size(4, 4);
  const uint64_t value = 0;
  struct Case {
    const char* text;
    uint32_t offset, count, force, unforce;
  };
  // In the last case 0xFFFFFFF8 + 16 wraps to 8 in 32 bits and would look like a field inside the
  // image, so the check must not rely on a 32-bit sum.
  const Case cases[] = {
      {"count 0", 0, 0, 0x8002, 0x8002},
      {"count 65", 0, 65, 0x8002, 0x8002},
      {"last bit", 31, 1, 0, 0},
      {"one bit past the image", 32, 1, 0x8042, 0},
      {"field ending past the image", 1, 32, 0x8042, 0},
      {"offset near 32 bits", 0xFFFFFFF8u, 16, 0x8042, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EcatProcessImageForceInput(image_, c.offset, &value, c.count), c.force) << c.text;
    EXPECT_EQ(EcatProcessImageForceOutput(image_, c.offset, &value, c.count), c.force) << c.text;
    EXPECT_EQ(EcatProcessImageUnforceInput(image_, c.offset, c.count), c.unforce) << c.text;
    EXPECT_EQ(EcatProcessImageUnforceOutput(image_, c.offset, c.count), c.unforce) << c.text;
  }
  EXPECT_EQ(EcatProcessImageForceInput(image_, 0, nullptr, 8), 0x8015u);
  uint32_t length = 4;
  EXPECT_EQ(EcatProcessImageGetInputsMask(image_, nullptr, &length), 0x8015u);
  // The address of length only serves as a non-null buffer argument here; the null length is what
  // gets refused.
  EXPECT_EQ(EcatProcessImageGetOutputsMask(image_, &length, nullptr), 0x8015u);
}

// These calls return 1 for done and 0 for refused, unlike the forcing calls, where 0 is success.
TEST_F(ImageTest, BulkAccessStaysInsideTheImage) {
  Size(8, 8);
  uint8_t buffer[16] = {};
  struct Case {
    const char* text;
    uint32_t offset, length, result;
  };
  // A range is good when offset plus length is at most 8, so an empty range at 8 passes and one at
  // 9 does not. 0xFFFFFFFC + 8 wraps to 4 in 32 bits and must still be refused.
  const Case cases[] = {
      {"whole image", 0, 8, 1},
      {"last byte", 7, 1, 1},
      {"empty at the end", 8, 0, 1},
      {"one byte past", 1, 8, 0},
      {"offset past", 9, 0, 0},
      {"offset plus length wraps 32 bits", 0xFFFFFFFCu, 8, 0},
  };
  for (const Case& c : cases) {
    // Both values of the last argument are tried, because the range rule must hold for either one.
    EXPECT_EQ(EcatProcessImageGetInputs(image_, c.offset, buffer, c.length, 1), c.result) << c.text;
    EXPECT_EQ(EcatProcessImageGetInputs(image_, c.offset, buffer, c.length, 0), c.result) << c.text;
    EXPECT_EQ(EcatProcessImageSetInputs(image_, c.offset, buffer, c.length), c.result) << c.text;
    EXPECT_EQ(EcatProcessImageGetOutputs(image_, c.offset, buffer, c.length, 1), c.result) << c.text;
    EXPECT_EQ(EcatProcessImageGetOutputs(image_, c.offset, buffer, c.length, 0), c.result) << c.text;
    EXPECT_EQ(EcatProcessImageSetOutputs(image_, c.offset, buffer, nullptr, c.length), c.result) << c.text;
  }
  // A mask keeps the application's bits where it is clear.
  const Bytes ones(8, 0xFF);
  ASSERT_EQ(EcatProcessImageSetOutputs(image_, 0, ones.data(), nullptr, 8), 1u);
  const uint8_t data[2] = {0x00, 0x0F};
  const uint8_t mask[2] = {0xF0, 0xFF};
  // Byte 3 takes only its high half from the data: (0xFF & 0x0F) | (0x00 & 0xF0) = 0x0F. Byte 4
  // has a full mask and becomes the data byte 0x0F.
  ASSERT_EQ(EcatProcessImageSetOutputs(image_, 3, data, mask, 2), 1u);
  EXPECT_EQ(Send(image_), (Bytes{0xFF, 0xFF, 0xFF, 0x0F, 0x0F, 0xFF, 0xFF, 0xFF}));
  ASSERT_EQ(EcatProcessImageGetOutputs(image_, 3, buffer, 2, 0), 1u);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0x0F, 0x0F}));
  // The take stamps the cycle.
  master_->cycleCounter = 77;
  ASSERT_EQ(EcatProcessImageGetOutputs(image_, 0, buffer, 8, 1), 1u);
  EXPECT_EQ(image_->takeStamp, 77u);
  // Without buffers nothing is read or written.
  Size(0, 0);
  // The empty range at offset 0 would fit, but without buffers even that is refused.
  EXPECT_EQ(EcatProcessImageSetInputs(image_, 0, buffer, 0), 0u);
  EXPECT_EQ(EcatProcessImageGetOutputs(image_, 0, buffer, 1, 1), 0u);
}

// Runs through the master's states in order: not configured (0x8007), configured by Size, then
// started. The same calls are repeated because the state decides the answer and the buffer that is
// read.
TEST_F(ImageTest, MasterWrappersCheckTheConfigurationAndTheRange) {
  uint32_t inputs = 0, outputs = 0;
  uint8_t buffer[8] = {};
  uint32_t value = 0;
  EXPECT_EQ(EcatMasterGetProcessImageSize(master_, &inputs, &outputs), 0x8007u);
  EXPECT_EQ(EcatMasterGetProcessImageInputs(master_, 0, buffer, 1, 0), 0x8007u);
  EXPECT_EQ(EcatMasterSetProcessImageOutputs(master_, 0, buffer, nullptr, 1), 0x8007u);
  Size(6, 4);
  // Either size pointer may be null, but not both.
  EXPECT_EQ(EcatMasterGetProcessImageSize(master_, nullptr, nullptr), 0x8015u);
  EXPECT_EQ(EcatMasterGetProcessImageSize(master_, nullptr, &outputs), 0u);
  EXPECT_EQ(outputs, 4u);
  EXPECT_EQ(EcatMasterGetProcessImageSize(master_, &inputs, &outputs), 0u);
  EXPECT_EQ(inputs, 6u);
  EXPECT_EQ(EcatMasterGetProcessImageInputs(master_, 5, buffer, 2, 0), 0x8002u);
  EXPECT_EQ(EcatMasterSetProcessImageOutputs(master_, 3, buffer, nullptr, 2), 0x8002u);
  // Reading a variable also needs a started master; being configured is not enough, hence 0x803A.
  EXPECT_EQ(EcatMasterGetProcessImageInputVariable(master_, 8, 0, &value), 0x803Au);

  // Not started: the receive image. Started: the application image after a
  // read protocol, or the receive image when asked for.
  Cycle(0x42);
  EXPECT_EQ(EcatMasterGetProcessImageInputs(master_, 0, buffer, 6, 0), 0u);
  EXPECT_EQ(buffer[5], 0x42);
  // The application image is still 0, which proves that the bytes came from the receive image and
  // that no read protocol ran.
  EXPECT_EQ(image_->inputs[5], 0);
  Started(true);
  EXPECT_EQ(EcatMasterGetProcessImageInputs(master_, 0, buffer, 6, 0), 0u);
  // Now the call went through the read protocol: it copied the inputs into the application image
  // and closed the read again, so the reader count is back at 0.
  EXPECT_EQ(image_->inputs[5], 0x42);
  EXPECT_EQ(image_->readerCount, 0);
  const uint8_t written[2] = {0xAB, 0xCD};
  EXPECT_EQ(EcatMasterSetProcessImageOutputs(master_, 2, written, nullptr, 2), 0u);
  EXPECT_EQ(Send(image_), (Bytes{0, 0, 0xAB, 0xCD}));

  uint8_t* shadow = nullptr;
  uint32_t size = 0;
  // The shadow calls hand out the buffers themselves and not copies, so the pointers stop being
  // valid when the image is created anew or cleared.
  EXPECT_EQ(EcatMasterGetPIShadowInputData(master_, &shadow), 0u);
  EXPECT_EQ(shadow, image_->receiveInputs);
  EXPECT_EQ(EcatMasterGetPIShadowOutputData(master_, &shadow), 0u);
  EXPECT_EQ(shadow, image_->sendOutputs);
  // The code for a null argument differs between these calls: 0x8002 here and for the missing size
  // of the output shadow, 0x8015 for the missing pointer of the input shadow.
  EXPECT_EQ(EcatMasterGetPIShadowInputData(master_, nullptr), 0x8002u);
  EXPECT_EQ(EcatProcessImageReadInputsShadow(image_, &shadow, &size), 0u);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(EcatProcessImageReadOutputsShadow(image_, &shadow, &size), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(EcatProcessImageReadInputsShadow(image_, nullptr, &size), 0x8015u);
  EXPECT_EQ(EcatProcessImageReadOutputsShadow(image_, &shadow, nullptr), 0x8002u);
}

// The three variable functions used to take any bit offset, and remote clients
// reach them with 16-bit offsets: every field must end inside the image.
TEST_F(ImageTest, ImageVariablesEndInsideTheImage) {
  Size(8, 8);
  Started(true);
  struct Case {
    const char* text;
    uint32_t count, offset, result;
  };
  // The image has 64 bits and a field may be 1 to 32 bits wide. 56 + 8 = 64 just fits and 57 + 8
  // does not. 32 bits at bit 31 end at bit 62 and are good, although they touch five bytes, 3 to
  // 7.
  const Case cases[] = {
      {"last byte", 8, 56, 0},
      {"one bit past", 8, 57, 0x8002},
      {"32 bits over the end", 32, 40, 0x8002},
      {"largest 16-bit offset", 1, 0xFFFF, 0x8002},
      {"count 0", 0, 0, 0x8002},
      {"count 33", 33, 0, 0x8002},
      {"32 bits at bit 31", 32, 31, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(EcatMasterGetProcessImageInputVariable(master_, c.count, c.offset, &value), c.result) << c.text;
    EXPECT_EQ(EcatMasterSetProcessImageInputVariable(master_, c.count, c.offset, 0xFFFFFFFFu), c.result) << c.text;
    EXPECT_EQ(EcatMasterSetProcessImageOutputVariable(master_, c.count, c.offset, 0xFFFFFFFFu), c.result) << c.text;
  }
  EXPECT_EQ(EcatMasterGetProcessImageInputVariable(master_, 8, 0, nullptr), 0x8002u);
  // Refused and successful reads alike must leave no open reader behind.
  EXPECT_EQ(image_->readerCount, 0);

  // The writers touch only their field; the reader reads the application
  // image after a read protocol.
  Size(8, 8);
  Started(true);
  // 0xABC shifted up by 10 is 0x2AF000, so bytes 1 and 2 become 0xF0 and 0x2A. In the next line
  // only the low 3 bits of 0xFF are used: 7 shifted up by 7 is 0x380, or 0x80 and 0x03.
  EXPECT_EQ(EcatMasterSetProcessImageInputVariable(master_, 12, 10, 0xABCu), 0u);
  EXPECT_EQ(EcatMasterSetProcessImageOutputVariable(master_, 3, 7, 0xFFu), 0u);
  EXPECT_EQ(Receive(image_), (Bytes{0, 0xF0, 0x2A, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Send(image_), (Bytes{0x80, 0x03, 0, 0, 0, 0, 0, 0}));
  // Starts with all bits set so that a read which clears the upper 20 bits would be noticed.
  uint32_t value = 0xFFFFFFFFu;
  EXPECT_EQ(EcatMasterGetProcessImageInputVariable(master_, 12, 10, &value), 0u);
  EXPECT_EQ(value, 0xFFFFFABCu);  // bits above the count keep their values
}

// Each direction gets the larger of the descriptor's byte size and the bytes its variables need,
// rounded up. 4 bits at 30 end at bit 34 and need 5 bytes despite a byte size of 2; 1 bit at 79 is
// the last bit of byte 9 and still fits 10.
TEST_F(ImageTest, ImageSizeCoversEveryVariable) {
  struct Var {
    uint32_t size, offset;
  };
  struct Case {
    const char* text;
    bool desc;
    uint32_t inputBytes, outputBytes;
    std::vector<Var> inputs, outputs;
    uint32_t inputSize, outputSize;
  };
  const Case cases[] = {
      {"byte sizes alone", true, 10, 3, {}, {}, 10, 3},
      {"variables inside", true, 10, 3, {{8, 0}, {1, 79}}, {{16, 8}}, 10, 3},
      {"variables past the byte sizes", true, 2, 1, {{4, 30}}, {{1, 8}}, 5, 2},
      {"without byte sizes", false, 0, 0, {{8, 40}}, {}, 6, 0},
  };
  for (const Case& c : cases) {
    // Removes the variables of the previous case, which would otherwise still count towards the
    // size. The image record itself stays, so image_ remains usable.
    EcatMasterClear(master_);
    for (const Var& v : c.inputs)
      ASSERT_EQ(EcatAddVariables(&master_->inputVariables, &master_->inputVariableCount, v.size, v.offset), 0u);
    for (const Var& v : c.outputs)
      ASSERT_EQ(EcatAddVariables(&master_->outputVariables, &master_->outputVariableCount, v.size, v.offset), 0u);
    DescProcessImage desc{};
    desc.inputByteSize = c.inputBytes;
    desc.outputByteSize = c.outputBytes;
    desc.flags = DESC_PI_INPUT_BYTE_SIZE | DESC_PI_OUTPUT_BYTE_SIZE;
    // A null descriptor is allowed; the variables alone then set the sizes.
    ASSERT_EQ(EcatMasterCreateProcessImage(master_, c.desc ? &desc : nullptr), 0u) << c.text;
    EXPECT_EQ(image_->inputSize, c.inputSize) << c.text;
    EXPECT_EQ(image_->outputSize, c.outputSize) << c.text;
  }
  // Clearing frees the buffers.
  EcatMasterClear(master_);
  EXPECT_EQ(image_->inputs, nullptr);
  EXPECT_EQ(image_->inputSize, 0u);
}

// A snapshot call blocks its caller until the cycle has served it, so the request runs on
// requester_ while the test's own thread plays the cycle. A test goes Begin, then cycles or a
// cancel, then End, and the result may be read only after End has joined the thread.
class Snapshot : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    Size(4, 4);
    Started(true);
    master_->cycleTimeNs = 100000;
  }
  // Runs the request on its own thread; the test plays the cycle.
  template <class Request>
  void Begin(Request request) {
    // Returns only when the request is pending, so the first cycle played afterwards already
    // counts. A request that gets refused would leave the loop below waiting for good; use Refused
    // for those.
    done_ = false;
    // The thread has its own copy of the callable, but what that refers to, such as the sample
    // buffer, must live until End.
    requester_ = std::thread([this, request] {
      result_ = request();
      done_ = true;
    });
    while (__atomic_load_n(&master_->snapshotPending, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
  }
  // A request that must be refused at once; one that is taken instead is
  // cancelled and reported.
  template <class Request>
  uint32_t Refused(Request request, const char* text) {
    done_ = false;
    requester_ = std::thread([this, request] {
      result_ = request();
      done_ = true;
    });
    while (!done_ && __atomic_load_n(&master_->snapshotPending, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
    // The request was accepted by mistake and its thread is now blocked; cancelling releases it so
    // that the join in End can return.
    if (!done_) {
      ADD_FAILURE() << text << ": taken";
      EcatMasterSnapshotCancel(master_);
    }
    return End();
  }
  // Must follow each Begin, because a std::thread destroyed while still joinable ends the whole
  // program. Served, cancelled or refused, the request must be gone from the master by now.
  uint32_t End() {
    requester_.join();
    EXPECT_EQ(master_->snapshotRequest, nullptr);
    EXPECT_EQ(master_->snapshotPending, 0);
    return result_;
  }
  // Cycles from cycle_ on, each storing its number as the inputs and
  // sampling calls times; returns how many cycles ran until the request was
  // served.
  uint32_t PlayUntilServed(uint32_t calls) {
    // The limit of 1000 cycles turns a request that is not served into a failed count instead of
    // an endless loop.
    uint32_t cycles = 0;
    while (__atomic_load_n(&master_->snapshotPending, __ATOMIC_ACQUIRE) != 0 && cycles < 1000) {
      ++cycle_;
      ++cycles;
      Cycle(static_cast<uint8_t>(cycle_));
      for (uint32_t i = 0; i < calls; ++i) {
        // The sampler is told the cycle number, so it can tell a repeated call in one cycle from
        // the next cycle.
        EcatMasterSnapshotSample(master_, cycle_);
        Cycle(0xEE);  // a second call in this cycle would sample this
      }
    }
    return cycles;
  }

  std::thread requester_;
  std::atomic<bool> done_{false};
  uint32_t result_ = 0;
  uint32_t cycle_ = 0;
};

// With interval 2 the samples fall in cycles 1, 4, 7 and 10, so four samples take ten cycles, and
// no wait follows the last one. The first sample is taken in the first cycle in all cases.
TEST_F(Snapshot, SamplesEveryIntervalPlusOneCycles) {
  struct Case {
    const char* text;
    uint16_t interval;
    uint32_t calls, samples, cycles;
    std::vector<uint32_t> values;
  };
  const Case cases[] = {
      {"interval 0", 0, 1, 10, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"interval 2", 2, 1, 4, 10, {1, 4, 7, 10}},
      {"two calls a cycle sample once", 0, 2, 3, 3, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    // The filler makes a sample that was not written stand out, and it shows that the bits above
    // the 8-bit field are cleared in a result.
    std::vector<uint32_t> values(c.samples, 0xDEADBEEF);
    // The numbers start again at 1 for each case, below those of the previous request, so nothing
    // remembered from that request may hold back the new one.
    cycle_ = 0;
    Begin([&] { return EcatMasterGetPIInputsSnapshot(master_, 1, 8, 8, c.interval, c.samples, values.data()); });
    EXPECT_EQ(PlayUntilServed(c.calls), c.cycles) << c.text;
    EXPECT_EQ(End(), 0u) << c.text;
    EXPECT_EQ(values, c.values) << c.text;
  }
}

// Source 0 is the send image, read with the low byte first as 0x44332211. Leaving out the lowest 4
// bits gives the 28-bit value 0x4433221, the same in both samples since the outputs do not change.
TEST_F(Snapshot, SixtyFourBitSamplesOfTheSendImage) {
  const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
  ASSERT_EQ(EcatProcessImageSetOutputs(image_, 0, data, nullptr, 4), 1u);
  std::vector<uint64_t> values(2, ~0ull);
  Begin([&] { return EcatMasterGetProcessImageSnapshot(master_, 0, 4, 28, 0, 2, values.data()); });
  PlayUntilServed(1);
  EXPECT_EQ(End(), 0u);
  EXPECT_EQ(values, (std::vector<uint64_t>{0x4433221u, 0x4433221u}));
  // Without a cycle time the wait steps by 1 ms and still ends.
  master_->cycleTimeNs = 0;
  Begin([&] { return EcatMasterGetProcessImageSnapshot(master_, 0, 0, 32, 0, 1, values.data()); });
  PlayUntilServed(1);
  EXPECT_EQ(End(), 0u);
  EXPECT_EQ(values[0], 0x44332211u);
}

TEST_F(Snapshot, AStopOrALinklessCycleCancels) {
  std::vector<uint32_t> values(5, 0);
  Begin([&] { return EcatMasterGetPIInputsSnapshot(master_, 1, 0, 8, 0, 5, values.data()); });
  // One of the five samples has been taken, so the cancel hits a request that is partly done; the
  // caller still gets 0x9067.
  EcatMasterSnapshotSample(master_, 1);
  EcatMasterSnapshotCancel(master_);
  EXPECT_EQ(End(), 0x9067u);
  // A master that stops without cancelling does not leave the caller waiting.
  Begin([&] { return EcatMasterGetPIInputsSnapshot(master_, 1, 0, 8, 0, 5, values.data()); });
  // There is no cancel here, so the waiting caller has to notice by itself that the master is no
  // longer started and withdraw its request.
  Started(false);
  EXPECT_EQ(End(), 0x9067u);
  EcatMasterSnapshotCancel(master_);  // nothing pending: nothing happens
}

TEST_F(Snapshot, RefusesBadRequests) {
  Size(8, 8);
  uint32_t values32[2] = {};
  uint64_t values64[2] = {};
  struct Case {
    const char* text;
    uint8_t source;
    uint16_t offset, count;
    uint32_t samples, result32, result64;
  };
  const Case cases[] = {
      {"count 0", 1, 0, 0, 1, 0x8002, 0x8002},
      {"count 33 and 65", 1, 0, 33, 1, 0x8002, 0x8002},
      {"no samples wanted", 1, 0, 8, 0, 0x8002, 0x8002},
      // (offset + count) / 8 is 8 here, yet the field needs byte 8.
      {"offset 61 count 4 of 8 bytes", 1, 61, 4, 1, 0x8002, 0x8002},
      {"outputs past the end", 0, 57, 8, 1, 0x8002, 0x8002},
  };
  // The requests go through Refused because one accepted by mistake would block the test's thread.
  for (const Case& c : cases) {
    // 33 bits are too many for the 32-bit call but fine for the 64-bit one, so that one gets 65
    // instead.
    const uint16_t count64 = c.count == 33 ? 65 : c.count;
    EXPECT_EQ(Refused([&] { return EcatMasterGetPIInputsSnapshot(master_, c.source, c.offset, c.count, 0, c.samples,
                                                                  values32); },
                      c.text),
              c.result32)
        << c.text;
    EXPECT_EQ(Refused([&] { return EcatMasterGetProcessImageSnapshot(master_, c.source, c.offset, count64, 0,
                                                                      c.samples, values64); },
                      c.text),
              c.result64)
        << c.text;
  }
  // Called directly on the test's thread, which works because the refusal comes before any
  // waiting.
  EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master_, 1, 0, 8, 0, 1, nullptr), 0x8015u);
  Started(false);
  // The same request for the last four bits is accepted further down, so only the stopped master
  // is the reason for 0x8017.
  EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master_, 1, 60, 4, 0, 1, values32), 0x8017u);
  EXPECT_EQ(EcatMasterGetProcessImageSnapshot(master_, 1, 0, 8, 0, 1, values64), 0x8017u);
  Started(true);
  // One request at a time; the last bits of the image are fine.
  Begin([&] { return EcatMasterGetPIInputsSnapshot(master_, 1, 60, 4, 0, 1, values32); });
  // The first request is still pending, so this one is turned away with 0x803F at once instead of
  // queueing, and the first must stay intact.
  EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master_, 1, 0, 8, 0, 1, values32 + 1), 0x803Fu);
  // One sample is wanted, so a single serve completes the request and lets End join.
  EcatMasterSnapshotServe(master_);
  EXPECT_EQ(End(), 0u);
}

}  // namespace
