// libFuzzer target: any INI text, fed in any chunks, only ever writes inside
// the attached storage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparser.h"

namespace {

constexpr uint8_t kGuard = 0xA5;

// Targets sit between guard arrays, so a write just past either end of one shows up as a changed
// guard byte.
struct Storage {
  uint8_t before[8];
  char text[5];
  uint8_t gap1[8];
  int16_t narrow;
  uint8_t gap2[8];
  int32_t wide;
  uint8_t gap3[8];
  uint8_t flag;
  uint8_t gap4[8];
  uint8_t byte;
  uint8_t after[8];
};

bool GuardsIntact(const Storage& s) {
  const uint8_t* gaps[] = {s.before, s.gap1, s.gap2, s.gap3, s.gap4, s.after};
  for (const uint8_t* g : gaps)
    for (size_t i = 0; i < 8; ++i)
      if (g[i] != kGuard) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks a chunk length from 1 to 64 and is not parsed itself. A length of 0 would
  // keep the feeding loop below from advancing.
  const size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  Storage s;
  std::memset(&s, kGuard, sizeof s);
  EcatIniParserEx* engine = EcatIniParserExCreate();
  if (engine == nullptr) return 0;
  // Short keys and sections so that random text meets them.
  const char* sections[] = {"", "s", "QELMaster"};
  // The three sections share the same five targets, so a match in any of them exercises the same
  // storage.
  for (const char* sec : sections) {
    EcatIniParserExAttachLookUpVariable(engine, sec, "a", ECAT_INI_KIND_STRING, s.text, sizeof s.text);
    EcatIniParserExAttachLookUpVariable(engine, sec, "b", ECAT_INI_KIND_INT, &s.narrow, sizeof s.narrow);
    EcatIniParserExAttachLookUpVariable(engine, sec, "c", ECAT_INI_KIND_INT, &s.wide, sizeof s.wide);
    EcatIniParserExAttachLookUpVariable(engine, sec, "d", ECAT_INI_KIND_BOOL, &s.flag, 1);
    EcatIniParserExAttachLookUpVariable(engine, sec, "e", ECAT_INI_KIND_BYTE, &s.byte, 1);
  }
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    EcatIniParserExParse(engine, reinterpret_cast<const char*>(data + at), static_cast<uint32_t>(n));
  }
  // The same bytes as an embedded source (never a file), up to the first
  // zero byte.
  char* source = static_cast<char*>(std::malloc(size + 14));
  std::memcpy(source, "embedded://h/", 13);
  std::memcpy(source + 13, data, size);
  source[13 + size] = '\0';
  EcatIniParserParse(source, engine);
  std::free(source);
  EcatIniParserExDestroy(engine);

  bool untouched = true;
  for (char c : s.text) untouched = untouched && c == static_cast<char>(kGuard);
  // Text that was never stored is all guard bytes and has no zero; once stored, it must hold its
  // zero within the 5 bytes.
  if (!GuardsIntact(s) || (!untouched && std::memchr(s.text, '\0', sizeof s.text) == nullptr)) std::abort();
  return 0;
}
