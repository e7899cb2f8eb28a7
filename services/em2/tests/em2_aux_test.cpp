// The plug-in's texts, bit helpers and file wrappers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service_ecatmqel2/qel_aux.h"

namespace {

// The text functions share one signature, so a single table can mix them.
struct TextRow {
  const char* (*function)(uint32_t);
  uint32_t code;
  const char* text;
};

// The rows sit on the edges of each table: 45 is the last data type and 46 the fallback, 63 is
// unknown, 64 to 95 vendor specific, 96 and above profile specific. Access texts are put together
// bit by bit: 0x290 is 0x10 (W:S), 0x80 (PDO:TX) and 0x200 (STNG), and bits above these add
// nothing.
TEST(Em2Texts, EveryTableGivesItsTextAndItsFallBack) {
  const TextRow rows[] = {
      {QELAUXGetBoolString, 0, "FALSE"},
      {QELAUXGetBoolString, 0x100, "TRUE"},
      {QELAUXGetStateString, 0, "Undefined"},
      {QELAUXGetStateString, 2, "Pre-Operational"},
      {QELAUXGetStateString, 4, "Safe-Operational"},
      {QELAUXGetStateString, 8, "Operational"},
      {QELAUXGetStateString, 5, "Invalid state"},
      {QELAUXGetStateString, 0x12, "Invalid state"},
      {QELAUXGetDataTypeString, 0, "UNKNOWN"},
      {QELAUXGetDataTypeString, 17, "DATE_AND_TIME"},
      {QELAUXGetDataTypeString, 35, "UINT64"},
      {QELAUXGetDataTypeString, 45, "BITARR32"},
      {QELAUXGetDataTypeString, 46, "Invalid data type"},
      {QELAUXGetODObjectCodeString, 0, "NOT SET"},
      {QELAUXGetODObjectCodeString, 9, "RECORD"},
      {QELAUXGetODObjectCodeString, 1, "UNKNOWN"},
      {QELAUXGetODObjectCodeString, 10, "UNKNOWN"},
      {QELAUXGetODDataTypeString, 0, "NOT SET"},
      {QELAUXGetODDataTypeString, 13, "TIME DIFFERENCE"},
      {QELAUXGetODDataTypeString, 14, "UNKNOWN"},
      {QELAUXGetODDataTypeString, 40, "ENUM DATA TTYPE"},
      {QELAUXGetODDataTypeString, 48, "BIT1"},
      {QELAUXGetODDataTypeString, 55, "BIT8"},
      {QELAUXGetODDataTypeString, 56, "UNKNOWN"},
      {QELAUXGetODDataTypeString, 63, "UNKNOWN"},
      {QELAUXGetODDataTypeString, 64, "VENDOR SPECIFIC"},
      {QELAUXGetODDataTypeString, 95, "VENDOR SPECIFIC"},
      {QELAUXGetODDataTypeString, 96, "DEVICE PROFILE SPECIFIC"},
      {QELAUXGetODDataTypeString, 0xFFFFFFFF, "DEVICE PROFILE SPECIFIC"},
      {QELAUXGetODObjectAccessString, 0, ""},
      {QELAUXGetODObjectAccessString, 0x3F, "R:P,S,O W:P,S,O "},
      {QELAUXGetODObjectAccessString, 0x1C0, "PDO:RX,TX BCKP "},
      {QELAUXGetODObjectAccessString, 0x3FF, "R:P,S,O W:P,S,O PDO:RX,TX BCKP STNG "},
      {QELAUXGetODObjectAccessString, 0x5, "R:P,O "},
      {QELAUXGetODObjectAccessString, 0x290, "W:S PDO:TX STNG "},
      {QELAUXGetODObjectAccessString, 0xFC00, ""},
  };
  for (const TextRow& row : rows) {
    EXPECT_STREQ(row.function(row.code), row.text) << "code " << row.code;
  }
}

// Each thread keeps its own access text: another thread's calls never
// change it while it is read.
TEST(Em2Texts, AccessTextIsOneBufferPerThread) {
  constexpr uint32_t kAccess[] = {0x3F, 0x1C0, 0x3FF, 0x5};
  std::vector<std::string> expected;
  // Copied into strings at once, because the next call on this thread rewrites the buffer.
  for (uint32_t access : kAccess) expected.emplace_back(QELAUXGetODObjectAccessString(access));
  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed; they are read after the joins.
  std::array<int, std::size(kAccess)> garbled{};
  for (std::size_t t = 0; t < std::size(kAccess); ++t) {
    // The index is captured by value, since the loop moves on while the thread runs. The rest is
    // shared by reference and outlives the threads because of the joins.
    threads.emplace_back([&, t] {
      const char* text = QELAUXGetODObjectAccessString(kAccess[t]);
      for (int i = 0; i < 2000; ++i) {
        // Compares the text of the previous call before asking again, which leaves other threads
        // time to overwrite it if the buffer were shared.
        if (expected[t] != text) ++garbled[t];
        text = QELAUXGetODObjectAccessString(kAccess[t]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : garbled) EXPECT_EQ(count, 0);
}

// The bit at `offset` of `bytes`, the reference of the helpers.
bool BitAt(const uint8_t* bytes, uint32_t offset) { return (bytes[offset / 8] >> (offset % 8) & 1u) != 0; }

// Each round loads a random bit field and saves another at the same place, checking every bit
// against BitAt.
TEST(Em2Bits, LoadAndSaveAgreeWithABitByBitReference) {
  // A fixed seed gives the same rounds each time, so a failure can be repeated.
  std::mt19937 random(102);
  for (int round = 0; round < 4000; ++round) {
    // 25 bytes are 200 bits, and the furthest field ends at 127 + 64 = 191, so each call is in
    // range.
    std::array<uint8_t, 25> buffer{};
    for (auto& b : buffer) b = static_cast<uint8_t>(random());
    const uint32_t offset = random() % 128;
    const uint32_t size = 1 + random() % 64;
    std::array<uint8_t, 10> loaded;
    // The filler shows how far the load wrote. A 64-bit value takes bytes 0 to 7 and leaves byte 8
    // to be checked.
    loaded.fill(0xEE);
    ASSERT_EQ(QELAUXLoadVarFromBuff(buffer.data(), buffer.size(), loaded.data(), size, offset), ECAT_S_NOERROR);
    // Rounded up to whole bytes: for size 12, 16 bits are checked, and bits 12 to 15 must be zero.
    for (uint32_t bit = 0; bit < (size + 7) / 8 * 8; ++bit) {
      const bool want = bit < size && BitAt(buffer.data(), offset + bit);
      ASSERT_EQ(BitAt(loaded.data(), bit), want) << "load offset " << offset << " size " << size << " bit " << bit;
    }
    EXPECT_EQ(loaded[(size + 7) / 8], 0xEE) << "written past the value";

    std::array<uint8_t, 10> source;
    for (auto& b : source) b = static_cast<uint8_t>(random());
    auto saved = buffer;
    ASSERT_EQ(QELAUXSaveVarToBuff(saved.data(), saved.size(), source.data(), size, offset), ECAT_S_NOERROR);
    // Goes over the whole buffer and not just the field, so a changed neighbouring bit is caught
    // too.
    for (uint32_t bit = 0; bit < saved.size() * 8; ++bit) {
      const bool inside = bit >= offset && bit < offset + size;
      const bool want = inside ? BitAt(source.data(), bit - offset) : BitAt(buffer.data(), bit);
      ASSERT_EQ(BitAt(saved.data(), bit), want) << "save offset " << offset << " size " << size << " bit " << bit;
    }
  }
}

TEST(Em2Bits, ExamplesAndByteAlignedCopiesOfAnySize) {
  const uint8_t ab_cd[] = {0xAB, 0xCD};
  uint8_t out[2] = {0xFF, 0xFF};
  // Read low byte first, the buffer is 0xCDAB. Dropping the lowest 4 bits leaves 0xCDA, stored as
  // 0xDA, 0x0C.
  ASSERT_EQ(QELAUXLoadVarFromBuff(ab_cd, 2, out, 12, 4), ECAT_S_NOERROR);
  EXPECT_EQ(out[0], 0xDA);
  EXPECT_EQ(out[1], 0x0C);

  uint8_t buffer[3] = {};
  const uint8_t one = 1;
  // Bit 9 is bit 1 of byte 1, hence 0x02 there and nothing in its neighbours.
  ASSERT_EQ(QELAUXSaveVarToBuff(buffer, 3, &one, 1, 9), ECAT_S_NOERROR);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0x02);
  EXPECT_EQ(buffer[2], 0);

  // 80 bits, byte-aligned: copied whole both ways.
  uint8_t large[16];
  // Multiples of 17 run from 0x00 to 0xFF and all differ, so a copy shifted by a byte would show.
  for (int i = 0; i < 16; ++i) large[i] = static_cast<uint8_t>(i * 17);
  uint8_t copy[10] = {};
  // Offset 48 is byte 6 and 80 bits are 10 bytes, so the copy ends exactly at the buffer's 16th
  // byte.
  ASSERT_EQ(QELAUXLoadVarFromBuff(large, 16, copy, 80, 48), ECAT_S_NOERROR);
  EXPECT_EQ(std::memcmp(copy, large + 6, 10), 0);
  uint8_t back[16] = {};
  ASSERT_EQ(QELAUXSaveVarToBuff(back, 16, copy, 80, 48), ECAT_S_NOERROR);
  EXPECT_EQ(std::memcmp(back + 6, copy, 10), 0);
  EXPECT_EQ(back[5], 0);
}

TEST(Em2Bits, BadArgumentsWriteNothing) {
  struct Row {
    const char* what;
    bool nullBuffer, nullValue;
    uint32_t bufferSize, bitSize, bitOffset;
  };
  // The sizes miss narrowly: 5 + 12 = 17 bits in a 16-bit buffer, 9 bytes in 8. A size of 68 at
  // offset 8 counts as unaligned because it is no whole number of bytes. 0xFFFFFFF8 + 8 wraps to 0
  // in 32 bits and would then seem to fit.
  const Row rows[] = {
      {"null buffer", true, false, 8, 8, 0},
      {"null value", false, true, 8, 8, 0},
      {"size 0", false, false, 8, 0, 0},
      {"last bit in the byte after the buffer", false, false, 2, 12, 5},
      {"byte-aligned, one byte too long", false, false, 8, 72, 0},
      {"unaligned above 64 bits", false, false, 16, 65, 3},
      {"unaligned size above 64 bits", false, false, 16, 68, 8},
      {"offset near the top of the range", false, false, 8, 8, 0xFFFFFFF8},
  };
  for (const Row& row : rows) {
    uint8_t buffer[16];
    // The two fill patterns differ, so a stray copy in either direction changes a byte.
    std::memset(buffer, 0x5A, sizeof buffer);
    uint8_t value[16];
    std::memset(value, 0xA5, sizeof value);
    uint8_t* b = row.nullBuffer ? nullptr : buffer;
    uint8_t* v = row.nullValue ? nullptr : value;
    EXPECT_EQ(QELAUXLoadVarFromBuff(b, row.bufferSize, v, row.bitSize, row.bitOffset), ECAT_E_INVALIDARG)
        << row.what;
    EXPECT_EQ(QELAUXSaveVarToBuff(b, row.bufferSize, v, row.bitSize, row.bitOffset), ECAT_E_INVALIDARG)
        << row.what;
    for (uint8_t byte : value) ASSERT_EQ(byte, 0xA5) << row.what;
    for (uint8_t byte : buffer) ASSERT_EQ(byte, 0x5A) << row.what;
  }
}

TEST(Em2Files, WrappersForwardAndSeekAndRemoveGiveOneOnSuccess) {
  // A writable array, because mkstemp puts the real name in place of the X's.
  char path[] = "/tmp/em2_files_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the name is needed; the wrapper opens the file itself.
  close(fd);

  FILE* stream = QELFileOpen(path, "w+b");
  ASSERT_NE(stream, nullptr);
  const char text[] = "0123456789";
  // Five items of 2 bytes: the ten digits without the terminator, and the result counts items.
  EXPECT_EQ(QELFileWrite(stream, text, 2, 5), 5u);
  // C requires a reposition between writing and reading on an update stream, so this seek is more
  // than a test.
  EXPECT_EQ(QELFileSeek(stream, 4, SEEK_SET), 1);
  EXPECT_EQ(QELFileTell(stream), 4);
  char read[8] = {};
  // Six bytes remain after offset 4. Asking for 8 runs into the end and sets the mark that the
  // next Eof check relies on.
  EXPECT_EQ(QELFileRead(stream, read, 1, sizeof read), 6u);
  EXPECT_STREQ(std::string(read, 6).c_str(), "456789");
  EXPECT_EQ(QELFileEof(stream), 1);
  EXPECT_EQ(QELFileSeek(stream, -20, SEEK_SET), 0) << "fseek fails before the start";
  EXPECT_EQ(QELFileSeek(stream, 0, 99), 0) << "fseek fails for an unknown origin";
  EXPECT_EQ(QELFileSeek(stream, 0, SEEK_SET), 1);
  // A successful seek clears the end-of-file mark.
  EXPECT_EQ(QELFileEof(stream), 0);
  EXPECT_EQ(QELFileClose(stream), 0);

  EXPECT_EQ(QELFileOpen("/nonexistent-dir/none", "rb"), nullptr);
  EXPECT_EQ(QELFileRemove(path), 1);
  EXPECT_EQ(QELFileRemove(path), 0) << "already removed";
}

}  // namespace
