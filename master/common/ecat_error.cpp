// Text lookup of the result codes, one binary search over the list of
// ecat_result.h.
#include "ecat_error.h"

#include <string.h>

namespace {

struct ErrorRow {
  uint32_t code;
  const char* text;
};

#define ECAT_ERROR_ROW(name, value, text) {name, text},
constexpr ErrorRow kRows[] = {ECAT_RESULT_CODES(ECAT_ERROR_ROW)};
#undef ECAT_ERROR_ROW
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

// Every named value, with a text or not, to prove that no value has two names.
#define ECAT_ERROR_VALUE(name, ...) name,
constexpr uint32_t kNamedValues[] = {ECAT_RESULT_CODES(ECAT_ERROR_VALUE) ECAT_RESULT_CODES_NO_TEXT(ECAT_ERROR_VALUE)};
#undef ECAT_ERROR_VALUE

// Strictly ascending: lookup is a binary search, and no value has two rows.
constexpr bool Sorted() {
  for (size_t i = 1; i < kRowCount; ++i)
    if (kRows[i - 1].code >= kRows[i].code) return false;
  return true;
}
static_assert(Sorted(), "the result code list must stay sorted by value");
static_assert(kRowCount == 154, "one row per documented code");

constexpr bool EveryTextSet() {
  for (const ErrorRow& row : kRows)
    if (row.text == nullptr || row.text[0] == '\0') return false;
  return true;
}
static_assert(EveryTextSet(), "every row of the result code list has a text");

constexpr bool NamedOnce() {
  for (size_t i = 0; i < sizeof kNamedValues / sizeof kNamedValues[0]; ++i)
    for (size_t j = 0; j < i; ++j)
      if (kNamedValues[i] == kNamedValues[j]) return false;
  return true;
}
static_assert(NamedOnce(), "a value has one name across both result code lists");

}  // namespace

extern "C" const char* EcatErrorGetErrorMessage(uint32_t code) {
  size_t lo = 0;
  size_t hi = kRowCount;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (kRows[mid].code == code) return kRows[mid].text;
    if (kRows[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  return (code >= 0x9000u && code <= 0x9FFFu) ? "Internal Error" : "Unknown";
}

extern "C" uint32_t EcatGetErrorMessage(uint32_t code, char* text, uint32_t size, uint32_t* length) {
  if (text == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (size == 0) return ECAT_E_INVALIDARG;
  const char* message = EcatErrorGetErrorMessage(code);
  const size_t n = strlen(message);
  // strncpy: zero-fills the rest of a longer buffer, no terminator when the
  // text has size characters or more.
  strncpy(text, message, size);
  *length = static_cast<uint32_t>(n);
  return ECAT_S_NOERROR;
}
