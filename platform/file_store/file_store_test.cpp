// The file store stand-in: references per registry, reads in pieces at an
// offset (short at the end, none beyond it), sizes and the CRC-32.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "file_store/qel_file_store.h"

namespace {

// Two distinct registries: only their addresses matter to the store.
std::array<char, 2> registries;
// The pointers serve as map keys and are never dereferenced, so the address of a char is enough.
// The index must be 0 or 1.
QelRefRegistryEntity* Registry(int i) { return reinterpret_cast<QelRefRegistryEntity*>(&registries[i]); }

TEST(FileStore, ReferencesAreFoundPerRegistryUntilUnregistered) {
  const char text[] = "abc";
  EXPECT_EQ(QelFileTestRegister(Registry(0), 7, text, 3), QEL_FILE_OK);
  EXPECT_EQ(QelFileTestRegister(Registry(0), 7, text, 3), QEL_FILE_E_EXISTS);
  EXPECT_EQ(QelFileTestRegister(Registry(0), 0, text, 3), QEL_FILE_E_NULL);
  EXPECT_EQ(QelFileTestRegister(nullptr, 8, text, 3), QEL_FILE_E_NULL);
  EXPECT_EQ(QelFileTestRegister(Registry(0), 8, nullptr, 3), QEL_FILE_E_NULL);
  // Null data is accepted here because the size is 0, while the same null with size 3 is refused
  // above.
  EXPECT_EQ(QelFileTestRegister(Registry(0), 9, nullptr, 0), QEL_FILE_OK) << "an empty file";

  QelFile* file = QelFileResolveRef(Registry(0), 7);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(QelFileSize(file), 3u);
  EXPECT_EQ(QelFileResolveRef(Registry(1), 7), nullptr) << "another registry's store";
  EXPECT_EQ(QelFileResolveRef(Registry(0), 6), nullptr);
  QelFile* empty = QelFileResolveRef(Registry(0), 9);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(QelFileSize(empty), 0u);
  // With no bytes to process, the start value 0xFFFFFFFF is simply inverted, which gives 0.
  EXPECT_EQ(QelFileCrc32(empty), 0u);

  QelFileTestUnregister(Registry(0), 7);
  QelFileTestUnregister(Registry(0), 9);
  QelFileTestUnregister(Registry(0), 7);  // unknown: nothing
  EXPECT_EQ(QelFileResolveRef(Registry(0), 7), nullptr);
  EXPECT_EQ(QelFileSize(nullptr), 0u);
  EXPECT_EQ(QelFileCrc32(nullptr), 0u);
}

TEST(FileStore, ReadsCopyWhatLiesBetweenOffsetAndEnd) {
  const std::string text = "0123456789";
  ASSERT_EQ(QelFileTestRegister(Registry(1), 1, text.data(), static_cast<uint32_t>(text.size())), QEL_FILE_OK);
  QelFile* file = QelFileResolveRef(Registry(1), 1);
  ASSERT_NE(file, nullptr);
  struct Row {
    uint32_t n, offset;
    const char* expected;
  };
  // The row at offset 8 asks for 4 bytes where 2 remain. In the last row, offset plus n would wrap
  // to 3 in 32 bits, so a bounds check built on that sum would wrongly let the read through.
  const Row rows[] = {
      {4, 0, "0123"}, {4, 8, "89"}, {10, 0, "0123456789"}, {0, 3, ""}, {4, 10, ""}, {4, 0xFFFFFFFFu, ""},
  };
  for (const Row& row : rows) {
    char buffer[16];
    // The filler exposes a write past the count. The longest read is 10 bytes, so buffer[count]
    // stays inside the 16.
    std::memset(buffer, '#', sizeof buffer);
    const uint32_t count = QelFileRead(file, buffer, row.n, row.offset);
    EXPECT_EQ(std::string(buffer, count), row.expected) << row.n << " at " << row.offset;
    EXPECT_EQ(buffer[count], '#') << "nothing written past the bytes read";
  }
  char buffer[4];
  EXPECT_EQ(QelFileRead(nullptr, buffer, 4, 0), 0u);
  EXPECT_EQ(QelFileRead(file, nullptr, 4, 0), 0u);
  // The store lives as long as the process, so an entry left behind would make a repeated run of
  // this test fail with QEL_FILE_E_EXISTS.
  QelFileTestUnregister(Registry(1), 1);
}

TEST(FileStore, Crc32IsTheIeeeChecksumOfTheWholeFile) {
  struct Row {
    const char* text;
    uint32_t crc;
  };
  const Row rows[] = {
      {"123456789", 0xCBF43926u},
      {"a", 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  uint32_t reference = 100;
  for (const Row& row : rows) {
    // strlen leaves out the terminating zero, which would otherwise change the checksum.
    ASSERT_EQ(QelFileTestRegister(Registry(0), reference, row.text, static_cast<uint32_t>(std::strlen(row.text))),
              QEL_FILE_OK);
    EXPECT_EQ(QelFileCrc32(QelFileResolveRef(Registry(0), reference)), row.crc) << row.text;
    // The post-increment removes the current reference and then moves on, so the next row
    // registers under a fresh one.
    QelFileTestUnregister(Registry(0), reference++);
  }
}

}  // namespace
