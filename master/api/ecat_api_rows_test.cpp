// Rows of the exported process-image families worth naming: the covering
// bytes of the output variables, the application watchdog, the 16-bit forms,
// snapshots, lists and entries, the copies' needed lengths and offsets beyond
// the image.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "api/ecat_api_fixture.h"
#include "ecatmqel/ecatmqel.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Fixture of the rows. The tests drive the exported calls through handle_ and read or patch the
// same master's fields through master_, so each begins with Ready(). A test that changes a master
// field by hand has to put it back before later calls depend on it.
class ApiRows : public ecat_api_test::ApiMasterTest {
 protected:
  // Publishes bytes as the whole output image: application and send side.
  void PublishOutputs(const std::vector<uint8_t>& bytes) {
    // The start call hands out the image pointer and its size, the bytes are written in place, and
    // the done call with null and 0 ends the write without passing data of its own. A failed
    // ASSERT leaves only this helper, not the test that called it.
    uint8_t* image = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(EcatStartWriteOutputsDw(handle_, &image, &size), 0u);
    ASSERT_EQ(size, bytes.size());
    memcpy(image, bytes.data(), size);
    ASSERT_EQ(EcatDoneWriteOutputsDw(handle_, nullptr, 0), 0u);
  }
  // Reads the send side back through the exported call, from offset 0 over the whole image. The
  // checks here are EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  std::vector<uint8_t> SentOutputs() {
    std::vector<uint8_t> bytes(master_->processImage->outputSize);
    EXPECT_EQ(EcatGetOutputs(handle_, 0, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    return bytes;
  }
};

// Reference reader the calls are compared with: bit n is bit n % 8 of byte n / 8, lowest first.
// Bytes {0x80, 0x01} at offset 7, size 2, give 3: the top bit of the first byte, then the low bit
// of the second. The range is not checked, so offset + size must stay within the bytes and size
// within 64.
uint64_t Bits(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t size) {
  uint64_t value = 0;
  for (uint32_t bit = 0; bit < size; ++bit)
    value |= static_cast<uint64_t>((bytes[(offset + bit) / 8] >> ((offset + bit) % 8)) & 1u) << bit;
  return value;
}

TEST_F(ApiRows, OutputVariablesReadTheCoveringBytesAndWriteExactlyTheirBits) {
  Ready();
  const uint32_t size = master_->processImage->outputSize;
  ASSERT_EQ(size, 33u);
  std::vector<uint8_t> pattern(size);
  // The factor is odd, so the 33 bytes modulo 256 all differ (0x3D, 0x7A, 0xB7 and so on) and a
  // read from the wrong byte shows up as a wrong value.
  for (uint32_t i = 0; i < size; ++i) pattern[i] = static_cast<uint8_t>(0x3D * (i + 1));
  PublishOutputs(pattern);

  uint32_t value = 0xA5A5A5A5u;
  // Sizes just outside the accepted 1 to 32 bits, at an offset that is itself valid, so only the
  // size can cause the refusal.
  for (uint32_t bad : {0u, 33u}) {
    EXPECT_EQ(EcatGetOutputVariable(handle_, bad, 0, &value), ECAT_E_INVALIDARG) << bad;
    EXPECT_EQ(EcatSetOutputVariable(handle_, bad, 0, 1), ECAT_E_INVALIDARG) << bad;
  }
  EXPECT_EQ(value, 0xA5A5A5A5u) << "written on failure";

  struct Read {
    const char* text;
    uint32_t bits, offset;
    uint32_t code;
  };
  // The image ends at bit 263. 32 bits at 8 * 28 + 7 = 231 cover bits 231 to 262, whose fifth byte
  // is byte 32, the last one. At 239 they would reach bit 270 in byte 33, which does not exist. 13
  // bits at 85 end at bit 97 and so touch bytes 10, 11 and 12.
  const Read reads[] = {
      {"32 bits at 7: five bytes", 32, 7, 0},
      {"32 bits at 0: four bytes", 32, 0, 0},
      {"one bit at the last", 1, 8 * 33 - 1, 0},
      {"five bytes ending on the last", 32, 8 * 28 + 7, 0},
      {"five bytes, one past the image", 32, 8 * 29 + 7, ECAT_E_INVALIDARG},
      {"13 bits across three bytes", 13, 5 + 8 * 10, 0},
  };
  for (const Read& c : reads) {
    // Set again for each row, so a refused read is checked against the marker and not against the
    // previous row's result.
    value = 0xA5A5A5A5u;
    EXPECT_EQ(EcatGetOutputVariable(handle_, c.bits, c.offset, &value), c.code) << c.text;
    if (c.code == 0) EXPECT_EQ(value, Bits(pattern, c.offset, c.bits)) << c.text;
    else EXPECT_EQ(value, 0xA5A5A5A5u) << c.text;
  }

  struct Write {
    const char* text;
    uint32_t bits, offset, value;
    uint8_t background;
  };
  // The background is the opposite of the bits written where possible, so both setting and
  // clearing are seen. The first row passes more ones than its 13 bits hold: the excess must be
  // dropped and not spill into bit 18 and beyond.
  const Write writes[] = {
      {"ones into zeros, 13 bits at 5", 13, 5, 0xFFFFFFFFu, 0x00},
      {"zeros into ones, 13 bits at 5", 13, 5, 0, 0xFF},
      {"32 bits at 7 over five bytes", 32, 7, 0x12345678u, 0x00},
      {"32 bits at 7 into ones", 32, 7 + 8 * 20, 0x0F0F0F0Fu, 0xFF},
      {"one bit at the last", 1, 8 * 33 - 1, 1, 0x00},
  };
  for (const Write& c : writes) {
    const std::vector<uint8_t> background(size, c.background);
    PublishOutputs(background);
    ASSERT_EQ(EcatSetOutputVariable(handle_, c.bits, c.offset, c.value), 0u) << c.text;
    // The argument is evaluated before the call, so the application image is copied out before the
    // new write begins. Publishing that copy brings the variable's bits to the send side, where
    // SentOutputs reads them.
    PublishOutputs([&] {
      // The application image as the write left it.
      std::vector<uint8_t> now(size);
      memcpy(now.data(), master_->processImage->outputs, size);
      return now;
    }());
    const std::vector<uint8_t> sent = SentOutputs();
    // 13 bits give the mask 0x1FFF, so a value of 0xFFFFFFFF is expected back as 0x1FFF.
    const uint64_t mask = c.bits == 32 ? 0xFFFFFFFFull : (1ull << c.bits) - 1;
    EXPECT_EQ(Bits(sent, c.offset, c.bits), c.value & mask) << c.text;
    // Walks all 264 bits and skips the written range; a neighbour that differs from the background
    // means the write touched more than its own bits.
    for (uint32_t bit = 0; bit < 8 * size; ++bit) {
      if (bit >= c.offset && bit < c.offset + c.bits) continue;
      ASSERT_EQ(Bits(sent, bit, 1), Bits(background, bit, 1)) << c.text << ": bit " << bit << " changed";
    }
  }
  EXPECT_EQ(EcatSetOutputVariable(handle_, 32, 8 * 29 + 7, 1), ECAT_E_INVALIDARG) << "past the image";
}

TEST_F(ApiRows, ApplicationWritesReArmTheWatchdog) {
  Ready();
  ASSERT_EQ(EcatEnableWatchdog(handle_, 1, 60000), 0u);
  uint8_t* image = nullptr;
  uint16_t size16 = 0;
  uint32_t size32 = 0;
  uint8_t byte = 0;
  // One call with what has to surround it. An empty before or after means that the call needs no
  // partner.
  struct Case {
    const char* text;
    std::function<void()> before;  // begins what the call ends
    std::function<uint32_t()> call;
    std::function<void()> after;   // ends what the call began
    // Whether the call must leave a new watchdog deadline behind.
    bool rearms;
  };
  const uint32_t h = handle_;
  // The plain start calls are paired with a done call, and the done calls with a start. The Ex and
  // shadow rows stand alone; the counts checked after the loop show that they leave no reader or
  // writer open.
  const Case cases[] = {
      {"StartWriteOutputs", nullptr, [&] { return EcatStartWriteOutputs(h, &image, &size16); },
       [&] { EcatDoneWriteOutputs(h, nullptr, 0); }, true},
      {"StartWriteOutputsDw", nullptr, [&] { return EcatStartWriteOutputsDw(h, &image, &size32); },
       [&] { EcatDoneWriteOutputs(h, nullptr, 0); }, true},
      {"DoneWriteOutputs", [&] { EcatStartWriteOutputsDw(h, &image, &size32); },
       [&] { return EcatDoneWriteOutputs(h, &byte, 1); }, nullptr, true},
      {"DoneWriteOutputsDw", [&] { EcatStartWriteOutputsDw(h, &image, &size32); },
       [&] { return EcatDoneWriteOutputsDw(h, nullptr, 0); }, nullptr, true},
      {"StartWriteOutputsEx", nullptr, [&] { return EcatStartWriteOutputsEx(h, &image, nullptr); }, nullptr, true},
      {"StartWriteOutputsExDw", nullptr, [&] { return EcatStartWriteOutputsExDw(h, &image, &size32); }, nullptr,
       true},
      {"DoneWriteOutputsEx", nullptr, [&] { return EcatDoneWriteOutputsEx(h, &byte, 1); }, nullptr, true},
      {"DoneWriteOutputsExDw", nullptr, [&] { return EcatDoneWriteOutputsExDw(h, nullptr, 0); }, nullptr, true},
      {"GetOutputsShadow", nullptr, [&] { return EcatGetOutputsShadow(h, &image, nullptr); }, nullptr, true},
      {"GetOutputsShadowDw", nullptr, [&] { return EcatGetOutputsShadowDw(h, &image, &size32); }, nullptr, true},
      {"reads do not: StartReadInputs", nullptr, [&] { return EcatStartReadInputs(h, &image, &size16); },
       [&] { EcatDoneReadInputs(h); }, false},
      {"reads do not: GetInputsShadow", nullptr, [&] { return EcatGetInputsShadow(h, &image, nullptr); }, nullptr,
       false},
      {"reads do not: GetOutputs", nullptr, [&] { return EcatGetOutputs(h, 0, &byte, 1); }, nullptr, false},
  };
  for (const Case& c : cases) {
    if (c.before) c.before();
    // Cleared after before() has run, because the start call made there sets a deadline itself and
    // would hide a done call that does not. Any non-zero value afterwards was therefore stored by
    // the call under test.
    __atomic_store_n(&master_->watchdogDeadlineMs, 0u, __ATOMIC_RELEASE);
    EXPECT_FALSE(ECAT_FAILED(c.call())) << c.text;
    EXPECT_EQ(__atomic_load_n(&master_->watchdogDeadlineMs, __ATOMIC_ACQUIRE) != 0, c.rearms) << c.text;
    if (c.after) c.after();
  }
  // Each access begun in the table was ended, so neither count may be left above zero.
  EXPECT_EQ(master_->processImage->writerCount, 0u);
  EXPECT_EQ(master_->processImage->readerCount, 0u);
}

TEST_F(ApiRows, SixteenBitFormsCopyThroughThirtyTwoBitsOrRefuse) {
  Ready();
  EcatProcessImage* image = master_->processImage;
  uint16_t inputs = 0, outputs = 0;
  ASSERT_EQ(EcatGetProcessImageSize(handle_, &inputs, &outputs), 0u);
  EXPECT_EQ(inputs, 40u);
  EXPECT_EQ(outputs, 33u);
  uint8_t* data = nullptr;
  uint16_t size = 0;
  ASSERT_EQ(EcatStartReadInputs(handle_, &data, &size), 0u);
  EXPECT_EQ(data, image->inputs);
  EXPECT_EQ(size, 40u);
  ASSERT_EQ(EcatDoneReadInputs(handle_), 0u);
  size = 0;
  // The shadow call hands out the send side's buffer itself, not a copy, which the pointer
  // comparison checks.
  ASSERT_EQ(EcatGetOutputsShadow(handle_, &data, &size), 0u);
  EXPECT_EQ(data, image->sendOutputs);
  EXPECT_EQ(size, 33u);

  // Sizes 16 bits cannot hold: refused before any read or write begins.
  const uint32_t realInputs = image->inputSize;
  const uint32_t realOutputs = image->outputSize;
  // Cut to 16 bits these sizes would read as 0 and 1, which look valid. Only the numbers change,
  // the buffers do not grow, so no call that walks the whole image may run until the real sizes
  // are back.
  image->inputSize = 0x10000;
  image->outputSize = 0x10001;
  // A marker that neither the real sizes nor the truncated ones can produce.
  inputs = outputs = size = 0x5555;
  data = nullptr;
  struct Case {
    const char* text;
    std::function<uint32_t()> call;
  };
  const uint32_t h = handle_;
  const Case cases[] = {
      {"GetProcessImageSize", [&] { return EcatGetProcessImageSize(h, &inputs, &outputs); }},
      {"StartReadInputs", [&] { return EcatStartReadInputs(h, &data, &size); }},
      {"StartReadInputsEx", [&] { return EcatStartReadInputsEx(h, &data, &size); }},
      {"StartWriteOutputs", [&] { return EcatStartWriteOutputs(h, &data, &size); }},
      {"StartWriteOutputsEx", [&] { return EcatStartWriteOutputsEx(h, &data, &size); }},
      {"GetInputsShadow", [&] { return EcatGetInputsShadow(h, &data, &size); }},
      {"GetOutputsShadow", [&] { return EcatGetOutputsShadow(h, &data, &size); }},
      {"GetInputsMask", [&] { return EcatGetInputsMask(h, &data, &size); }},
      {"GetOutputsMask", [&] { return EcatGetOutputsMask(h, &data, &size); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), ECAT_E_INVALIDARG) << c.text;
    EXPECT_EQ(inputs, 0x5555u) << c.text;
    EXPECT_EQ(size, 0x5555u) << c.text;
    EXPECT_EQ(data, nullptr) << c.text;
    // A refusal that came after the access had begun would leave a count at 1, with no done call
    // to follow it.
    EXPECT_EQ(image->readerCount, 0u) << c.text;
    EXPECT_EQ(image->writerCount, 0u) << c.text;
  }
  // The 32-bit form reports the same size that the 16-bit forms refuse.
  uint32_t wide = 0, wideOut = 0;
  EXPECT_EQ(EcatGetProcessImageSizeEx(handle_, &wide, &wideOut), 0u);
  EXPECT_EQ(wide, 0x10000u);
  // The checks since the sizes were changed are all EXPECT, so a failing row still reaches this
  // restore.
  image->inputSize = realInputs;
  image->outputSize = realOutputs;

  // The short variable record: offsets beyond 16 bits are refused too.
  EcatPiVariableShortInfo info{};
  ASSERT_EQ(EcatMasterPiGetVariable(handle_, "Drive.Inputs.Status word", &info), 0u);
  EXPECT_EQ(info.direction, 1u);
  // Bit 224 is the start of byte 28 (8 * 28).
  EXPECT_EQ(info.bitOffset, 224u);
  EXPECT_EQ(info.bitSize, 16u);
  EcatPiVariableHandle variable = nullptr;
  ASSERT_EQ(EcatMasterPiVariableFind(handle_, "Drive.Inputs.Status word", &variable), 0u);
  // The handle is the address of the variable's record, so the cast gives access to the record the
  // look-ups by name and by handle both read.
  auto* record = const_cast<EcatPiVariableInfo*>(static_cast<const EcatPiVariableInfo*>(variable));
  // The first offset that 16 bits cannot hold; truncated it would become 0.
  record->bitOffset = 0x10000;
  info = EcatPiVariableShortInfo{};
  EXPECT_EQ(EcatMasterPiGetVariable(handle_, "Drive.Inputs.Status word", &info), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterPiVariableGetInfo(variable, &info), ECAT_E_INVALIDARG);
  EXPECT_EQ(info.bitOffset, 0u);
  EcatPiVariableRecord full{};
  ASSERT_EQ(EcatMasterPiVariableGetInfoEx(variable, &full), 0u);
  EXPECT_EQ(full.bitOffset, 0x10000u);
  // Back to the offset read above.
  record->bitOffset = 224;
}

TEST_F(ApiRows, SnapshotsListsAndEntries) {
  Ready();
  uint32_t samples[2] = {};
  uint64_t wide[2] = {};
  // The arguments are in range, so the refusal comes from the master not being started.
  EXPECT_EQ(EcatGetPIInputsSnapshot(handle_, 1, 0, 8, 0, 2, samples), ECAT_E_TRANSITIONFORBIDDEN);
  EXPECT_EQ(EcatGetProcessImageSnapshot(handle_, 1, 0, 8, 0, 2, wide), ECAT_E_TRANSITIONFORBIDDEN);
  MarkStarted(true);
  // One bit more than a sample can hold: 32 bits in the first form, 64 in the wide one.
  EXPECT_EQ(EcatGetPIInputsSnapshot(handle_, 1, 0, 33, 0, 2, samples), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatGetProcessImageSnapshot(handle_, 1, 0, 65, 0, 2, wide), ECAT_E_INVALIDARG);
  MarkStarted(false);

  EcatPiVariableHandle handles[8] = {};
  // On input the count is the room in the array. With a null array the call only reports how many
  // variables there are, while an array with a count of 0 is refused.
  uint32_t count = 8;
  EXPECT_EQ(EcatMasterPiVariableListFilterSlave(handle_, handles, &count, 0x4242, 0), ECAT_E_NOSLAVEPIREGION);
  count = 0;
  EXPECT_EQ(EcatMasterPiVariableList(handle_, handles, &count, 0), ECAT_E_INVALIDARG) << "an array without room";
  ASSERT_EQ(EcatMasterPiVariableList(handle_, nullptr, &count, 0), 0u);
  EXPECT_GE(count, 2u);

  EcatPiVariableHandle variable = nullptr;
  ASSERT_EQ(EcatMasterPiVariableFind(handle_, "Drive.Outputs.Control word", &variable), 0u);
  uint16_t owner = 0xFFFF;
  ASSERT_EQ(EcatMasterPiVariableGetOwner(variable, &owner), 0u);
  EXPECT_EQ(owner, 1002u);
  uint16_t entry = 0xEEEE;
  uint8_t sub = 0xEE;
  const uint16_t slaves = master_->slaveCount;
  // Hides the slaves without freeing them. The owner then reads as 0 with a success code, while
  // the entry look-up fails and leaves its outputs alone, so the owner is looked up on each call.
  // The count is put back before the master is freed.
  master_->slaveCount = 0;
  EXPECT_EQ(EcatMasterPiVariableGetEntryInfo(variable, &entry, &sub), ECAT_E_ODNOOBJECT) << "no slaves";
  ASSERT_EQ(EcatMasterPiVariableGetOwner(variable, &owner), 0u);
  EXPECT_EQ(owner, 0u) << "no owner";
  master_->slaveCount = slaves;
  EXPECT_EQ(entry, 0xEEEEu);

  // Variable handles: null, foreign, and one of a master that is gone.
  EcatPiVariableShortInfo info{};
  // A well-formed record that belongs to no master: being readable is not enough for a handle to
  // be accepted.
  const EcatPiVariableInfo foreign{};
  EXPECT_EQ(EcatMasterPiVariableGetInfo(nullptr, &info), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterPiVariableGetInfo(&foreign, &info), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterPiVariableGetInfo(variable, nullptr), ECAT_E_INVALIDPOINTER);

  uint32_t length = 0;
  EXPECT_EQ(EcatMasterGetCRC(handle_, nullptr, &length), ECAT_S_NOMOREITEMS) << "no CRC";
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(EcatFreeMaster(handle_), 0u);
  EXPECT_EQ(EcatMasterPiVariableGetInfo(variable, &info), ECAT_E_INVALIDARG) << "its master is gone";
  // The pointer refers to the freed master and must not be used again.
  master_ = nullptr;
}

TEST_F(ApiRows, CopiesReportTheNeededLengthAndWriteNothingElse) {
  Ready(EniWith("<Config>", "<CRC>0badcafe</CRC>"));
  char buffer[32];
  memset(buffer, '#', sizeof buffer);
  uint32_t length = 0;
  // A null buffer asks for the length only: eight characters and the terminating null make 9.
  ASSERT_EQ(EcatMasterGetCRC(handle_, nullptr, &length), 0u);
  EXPECT_EQ(length, 9u);

  EcatPiVariableHandle variable = nullptr;
  ASSERT_EQ(EcatMasterPiVariableFind(handle_, "Drive.Outputs.Control word", &variable), 0u);
  struct Case {
    const char* text;
    std::function<uint32_t(char*, uint32_t*)> copy;
    std::string expected;
  };
  const uint32_t h = handle_;
  // The lambdas bring three different signatures to one form. The longest text needs 27 bytes with
  // its null, so a longer row would need a larger buffer than 32.
  const Case cases[] = {
      {"MasterGetCRC", [&](char* b, uint32_t* l) { return EcatMasterGetCRC(h, b, l); }, "0badcafe"},
      {"PiVariableGetName", [&](char* b, uint32_t* l) { return EcatMasterPiVariableGetName(variable, b, l); },
       "Drive.Outputs.Control word"},
      {"MasterGetSlaveName", [&](char* b, uint32_t* l) { return EcatMasterGetSlaveName(h, 1002, b, l); }, "Drive"},
  };
  for (const Case& c : cases) {
    const uint32_t needed = static_cast<uint32_t>(c.expected.size() + 1);
    memset(buffer, '#', sizeof buffer);
    // One byte short: "Drive" needs 6 and is offered 5. The call must report 6 and leave the whole
    // buffer as it was, with no partial text; the second call then succeeds with exactly that
    // length.
    length = needed - 1;
    EXPECT_EQ(c.copy(buffer, &length), ECAT_E_BUFFERSIZE) << c.text;
    EXPECT_EQ(length, needed) << c.text;
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#')) << c.text << ": written";
    length = needed;
    ASSERT_EQ(c.copy(buffer, &length), 0u) << c.text;
    EXPECT_EQ(length, needed) << c.text;
    EXPECT_STREQ(buffer, c.expected.c_str()) << c.text;
  }
}

TEST_F(ApiRows, InputVariableOffsetsBeyondTheImageAreRefused) {
  Ready();
  MarkStarted(true);
  uint32_t value = 0xA5A5A5A5u;
  EXPECT_EQ(EcatGetInputVariable(handle_, 1, 0xFFFF, &value), ECAT_E_INVALIDARG);
  // The input image has 320 bits. Eight bits at 313 would end at bit 320, one past the last, while
  // at 312 they are exactly the last byte and are accepted below.
  EXPECT_EQ(EcatGetInputVariable(handle_, 8, 8 * 40 - 7, &value), ECAT_E_INVALIDARG);
  EXPECT_EQ(value, 0xA5A5A5A5u);
  ASSERT_EQ(EcatGetInputVariable(handle_, 8, 8 * 40 - 8, &value), 0u);
}

}  // namespace
