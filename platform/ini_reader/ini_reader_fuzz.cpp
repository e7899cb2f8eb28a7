// Property: any text, fed in pieces of any split, fails or fills records
// only inside their fields (ASan traps a write past a record), and every
// section found is one of the schema's with its record size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "ini_reader/qel_ini_reader.h"
#include "ini_reader_test_schema.h"

using namespace ini_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  tagQelIniParser* parser = nullptr;
  if (QelIniParserCreate(kModules, 2, &parser) != QEL_INI_OK) __builtin_trap();
  // The first byte picks the piece size.
  const size_t piece = 1 + data[0] % 64;
  const char* text = reinterpret_cast<const char*>(data + 1);
  for (size_t at = 0; at + 1 < size; at += piece) {
    const size_t n = size - 1 - at < piece ? size - 1 - at : piece;
    if (QelIniParserParse(parser, text + at, static_cast<uint32_t>(n)) != QEL_INI_OK) break;
  }
  tagQelIniSection* root = nullptr;
  QelIniParserRelease(parser, &root);
  if (root == nullptr) return 0;
  for (const char* name : {"Axis", "Axis1", "D1", "Drive"}) {
    const tagQelIniSection* found = QelIniSectionFindByFullName(root, name);
    if (found != nullptr && found->size != sizeof(AxisRecord) && found->size != sizeof(DriveRecord)) __builtin_trap();
  }
  QelIniSectionRelease(root);
  return 0;
}
